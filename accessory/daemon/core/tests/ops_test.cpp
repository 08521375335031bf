// Client operations: configuration, diagnostics, the peer check, CarPlay
// start, accessory Wi-Fi, media-library queries, sessions and quit.
#include <dlfcn.h>
#include <hu/storagefault.h>
#include <hu/clock.h>
#include <hu/logcapture.h>

#include "daemon_fixture.h"

namespace appledevd::test {
namespace {

// Runs the daemon in the test process and speaks to it through raw client connections, comparing
// the answer trees with the daemon's own state. That state is read and changed inside on_loop(),
// because it belongs to the daemon's loop thread. Operations without an answer are followed by one
// that has an answer, or by an event, before their effect is checked. Tests about time use a
// virtual clock made before the daemon starts. The role switch tests add simulated devices, a
// bound and an unbound client, and a record of the service requests.
const char kFile[] =
    "[General]\n"
    "log_level=3\n"
    "max_number_of_connected_devices=4\n"
    "[System Info]\n"
    "acc_name=Bench car\n"
    "acc_firmware_version=3.1.4\n"
    "acc_model=\n"
    "[Connectivity]\n"
    "app_match_team_id=ABCDEFGHIJ\n";

class OpsTest : public DaemonTest {};

TEST_F(OpsTest, GetConfigAnswers) {
  config(kFile);
  ASSERT_TRUE(start());
  RawClient c;
  struct Case {
    // Built when the table is set up and handed over to call() in the loop; a null one sends the
    // operation without a request.
    serialize_value* request;
    const char* val;  // expected "config_val", or none
    int errorcode;    // expected "config_val_errorcode" when val is none
  } cases[] = {
      {texts({"acc_name"}), "Bench car", 0},
      {texts({"acc_usb_vendor_id"}), "0", 0},  // not in the file: decimal reading 0
      {texts({"max_number_of_connected_devices"}), "4", 0},
      {texts({"acc_model"}), nullptr, 0},       // empty value
      {texts({"acc_serialnum"}), nullptr, 0},   // absent text key
      {texts({"log_level"}), nullptr, -1},      // stored, not readable
      {texts({"app_match_team_id"}), nullptr, -1},
      {texts({"client_allowed_uids"}), nullptr, -1},
      {texts({"no_such_key"}), nullptr, -1},
      {serialize_string("acc_name"), nullptr, -1},  // not an array
      {nullptr, nullptr, -1},
  };
  for (Case& k : cases) {
    Tree t = c.call(IPOD_FN_GET_CONFIG, k.request);
    if (k.val) {
      EXPECT_EQ(t.s("config_val"), k.val);
      // An answer carries either the value or the error code, never both. Code 0 says that the key
      // is readable but has no value, -1 that it is refused or the request is malformed.
      EXPECT_FALSE(t.has("config_val_errorcode"));
    } else {
      EXPECT_FALSE(t.has("config_val"));
      EXPECT_EQ(t.i("config_val_errorcode"), k.errorcode);
    }
  }
  // The file says 3.1.4 and the text answer puts the minor number first, giving "1, 3, 4". The
  // named fields are checked as well, since they show which number is which.
  Tree v = c.call(IPOD_FN_GET_CONFIG, texts({"acc_firmware_version"}));
  EXPECT_EQ(v.s("config_val"), "1, 3, 4") << "minor, major, revision";
  EXPECT_EQ(v.i("config_val_major"), 3);
  EXPECT_EQ(v.i("config_val_minor"), 1);
  EXPECT_EQ(v.i("config_val_revision"), 4);
  // The key is not in the file, yet a version still answers with zeros and not with an error code.
  Tree hw = c.call(IPOD_FN_GET_CONFIG, texts({"acc_hardware_version"}));
  EXPECT_EQ(hw.s("config_val"), "0, 0, 0");
}

TEST_F(OpsTest, SetConfigAnswers) {
  config(kFile);
  ASSERT_TRUE(start({"-e", "cmd.line"}));
  RawClient c;
  // Returns the two results as a pair: first what happened to the stored configuration, then what
  // happened to the running context.
  auto set = [&](serialize_value* req) {
    Tree t = c.call(IPOD_FN_SET_CONFIG, req);
    return std::make_pair(t.i("config_updated_cfg"), t.i("config_updated_ctx"));
  };
  using P = std::pair<int, int>;
  // An empty model is not stored, and the identity keeps the model it had.
  EXPECT_EQ(set(texts({"acc_model", ""})), P(0, -1));
  EXPECT_STREQ(g_accessory_identity.model, "BKM MODEL 1");
  EXPECT_EQ(set(texts({"acc_model", "Model X"})), P(1, -1));
  EXPECT_STREQ(g_accessory_identity.model, "Model X");
  EXPECT_EQ(set(texts({"acc_name", "New name"})), P(1, -1));
  EXPECT_STREQ(g_accessory_identity.name, "New name");
  EXPECT_EQ(set(texts({"max_number_of_connected_devices", "12"})), P(1, -1));
  // A text that is not a number stores nothing (it would read as another number).
  EXPECT_EQ(set(texts({"max_number_of_connected_devices", "12abc"})), P(0, -1));
  // The refused "12abc" must leave the earlier 12 in place, not clear it.
  EXPECT_EQ(std::string(daemon_config_value("max_number_of_connected_devices")), "12");
  // The comma-separated text is split for the context, and both results are 1 because the key is
  // stored and applied.
  EXPECT_EQ(set(texts({"eap_protocol", "com.a,com.b"})), P(1, 1));
  on_loop([&] {
    ASSERT_EQ(ctx_->eap_protocol_count, 2);
    EXPECT_STREQ(ctx_->eap_protocols[1], "com.b");
  });
  // The two results are independent: the configuration takes the text while the context turns it
  // down with 0.
  EXPECT_EQ(set(texts({"app_match_team_id", "SHORT"})), P(1, 0));
  // Unbound: stored, the context setter not applied.
  EXPECT_EQ(set(texts({"artwork_path", "/data/art"})), P(1, -1));
  on_loop([&] { EXPECT_STREQ(ctx_->artwork_path, ""); });
  add_device({.serial = "B1"});
  ASSERT_EQ(c.call(IPOD_FN_OPEN_SESSION, serialize_int(0)).i("result"), 1);
  // The answer is the same P(1, -1) as before the session was opened, so only the context's
  // artwork_path shows that the setter ran this time.
  EXPECT_EQ(set(texts({"artwork_path", "/data/art"})), P(1, -1));
  on_loop([&] { EXPECT_STREQ(ctx_->artwork_path, "/data/art"); });

  hu::LogCapture log;
  // log_level is a real key and stands in the file, but a client gets the same answer for it as
  // for an unknown one.
  EXPECT_EQ(set(texts({"log_level", "5"})), P(-1, -1));
  EXPECT_EQ(set(texts({"no_such_key", "5"})), P(-1, -1));
  EXPECT_TRUE(log.contains("Config key no_such_key is not valid and cannot be set."));
  // This list decides which clients may change things, so a client must not be able to set it; the
  // stored value has to stay empty.
  EXPECT_EQ(set(texts({"client_allowed_uids", "0,1,2"})), P(-1, -1));
  EXPECT_EQ(std::string(daemon_config_value("client_allowed_uids")), "");
  // Malformed requests.
  EXPECT_EQ(set(texts({"acc_model"})), P(-1, -1));
  EXPECT_EQ(set(serialize_string("acc_model")), P(-1, -1));
  EXPECT_EQ(set(nullptr), P(-1, -1));
}

TEST_F(OpsTest, PluginKeysCannotBeSetAndNothingIsLoaded) {
  ASSERT_TRUE(start());
  RawClient c;
  // The value is the path of a library that does load when given at start, so the refusal comes
  // from the key and not from a missing file.
  for (const char* key : {"usb_host_plugin", "media_library_persistence_plugin"}) {
    Tree t = c.call(IPOD_FN_SET_CONFIG, texts({key, APPLEDEVD_TEST_MEDIALIB}));
    EXPECT_EQ(t.i("config_updated_cfg"), -10) << key;
    EXPECT_EQ(t.i("config_updated_ctx"), -10) << key;
    EXPECT_EQ(std::string(daemon_config_value(key)), "") << key;
  }
  // A bound client gets the same answer.
  add_device({.serial = "P1"});
  c.call(IPOD_FN_OPEN_SESSION, serialize_int(0));
  Tree t = c.call(IPOD_FN_SET_CONFIG,
                  texts({"media_library_persistence_plugin", APPLEDEVD_TEST_MEDIALIB}));
  EXPECT_EQ(t.i("config_updated_cfg"), -10);
  on_loop([&] {
    // A null handle proves that the daemon did not load the library in spite of the answer.
    EXPECT_EQ(ctx_->media_library.handle, nullptr);
    EXPECT_EQ(ctx_->usb_host.handle, nullptr);
  });
}

TEST_F(OpsTest, RefusedPeerChangesNothing) {
  // Only uid 424242 is allowed. The test assumes it runs under another one, so its own client is
  // the refused peer.
  config("[General]\nclient_allowed_uids=424242\n");
  ASSERT_TRUE(start());
  RawClient c;
  hu::LogCapture log;
  Tree set = c.call(IPOD_FN_SET_CONFIG, texts({"acc_model", "X"}));
  EXPECT_EQ(set.i("config_updated_cfg"), -10);
  EXPECT_EQ(set.i("config_updated_ctx"), -10);
  // The answer alone is not enough; the stored value must be untouched too.
  EXPECT_EQ(std::string(daemon_config_value("acc_model")), "");
  serialize_value* wifi = serialize_array();
  serialize_array_add(wifi, serialize_string("car-ap"));
  serialize_array_add(wifi, serialize_string("secret-pass"));
  serialize_array_add(wifi, serialize_int(2));
  serialize_array_add(wifi, serialize_int(6));
  // These four requests get no answer when refused, so they are sent without waiting. The
  // GET_CONFIG call after them on the same connection is the point at which the test takes them as
  // dealt with.
  ASSERT_TRUE(c.send(50, IPOD_FN_ACCESSORY_WIFI_CONFIGURATION, wifi));
  ASSERT_TRUE(c.send(51, IPOD_FN_NOTIFY_ATTACHED));
  ASSERT_TRUE(c.send(52, IPOD_FN_HEALTH_EXAMINE, texts({"quit"})));
  ASSERT_TRUE(c.send(53, IPOD_FN_HEALTH_EXAMINE, texts({"usb-submit"})));
  // Reading stays open to everyone; the refused ones answered nothing.
  Tree get = c.call(IPOD_FN_GET_CONFIG, texts({"acc_model"}));
  EXPECT_EQ(get.i("config_val_errorcode"), 0);
  EXPECT_FALSE(c.closed());
  on_loop([&] { EXPECT_STREQ(ctx_->accessory_wifi_ssid, ""); });
  EXPECT_FALSE(log.contains("tryToRoleSwitch"));
  // One line for the refused SET_CONFIG and one for each of the four requests sent after it.
  EXPECT_EQ(log.find("is not allowed to", "client").size(), 5u);
  std::string who = "(uid " + std::to_string(getuid()) + ")";
  EXPECT_TRUE(log.contains(who, "client"));
  // The refused "quit" must not have begun to end the daemon.
  EXPECT_TRUE(running());
}

TEST_F(OpsTest, AccessoryWifiConfigurationKeepsThePassphraseOutOfTheLog) {
  ASSERT_TRUE(start());
  RawClient c;
  hu::LogCapture log;
  serialize_value* wifi = serialize_array();
  // The order is fixed: network name, passphrase, security type, channel.
  serialize_array_add(wifi, serialize_string("car-ap"));
  serialize_array_add(wifi, serialize_string("secret-pass"));
  serialize_array_add(wifi, serialize_int(2));
  serialize_array_add(wifi, serialize_int(6));
  ASSERT_TRUE(c.send(1, IPOD_FN_ACCESSORY_WIFI_CONFIGURATION, wifi));
  // The configuration has no answer to wait for; this answered call on the same connection makes
  // sure it was handled before the context is read.
  c.call(IPOD_FN_KEEP_ALIVE);
  on_loop([&] {
    EXPECT_STREQ(ctx_->accessory_wifi_ssid, "car-ap");
    EXPECT_STREQ(ctx_->accessory_wifi_passphrase, "secret-pass");
    EXPECT_EQ(ctx_->accessory_wifi_security_type, 2);
    EXPECT_EQ(ctx_->accessory_wifi_channel, 6);
  });
  EXPECT_TRUE(log.contains("accessory_wifi_ssid=car-ap"));
  EXPECT_TRUE(log.contains("accessory_wifi_passphrase set"));
  // The log may say that a passphrase was set but must not contain it, so the check looks for the
  // text itself.
  EXPECT_FALSE(log.contains("secret-pass"));
  // A malformed one stores nothing.
  ASSERT_TRUE(c.send(2, IPOD_FN_ACCESSORY_WIFI_CONFIGURATION, texts({"other", "x"})));
  c.call(IPOD_FN_KEEP_ALIVE);
  on_loop([&] { EXPECT_STREQ(ctx_->accessory_wifi_ssid, "car-ap"); });
  EXPECT_TRUE(log.contains("malformed accessory Wi-Fi configuration"));
}

TEST_F(OpsTest, HelloAndIapState) {
  ASSERT_TRUE(start());
  ipod_device_session* a = add_device({.serial = "H1", .name = "One", .protocol = 1,
                                       .transport = IPOD_TRANSPORT_USB, .bus = 2, .address = 7});
  add_device({.serial = "H2", .name = "Two", .transport = IPOD_TRANSPORT_CARPLAY});
  // Set on the loop thread, which owns these fields, and before the client asks for them.
  on_loop([&] {
    a->iap_state = 5;
    a->session->extended = 1;
  });
  RawClient c;
  Tree hello = c.call(IPOD_FN_HELLO);
  ASSERT_EQ(hello.count(), 2u);
  // The element still belongs to hello, so the second Tree gets a copy of its own.
  Tree h0(serialize_dup(hello.at(0)));
  EXPECT_EQ(h0.s("serial"), "H1");
  EXPECT_EQ(h0.i("used"), 1);
  EXPECT_EQ(h0.i("extended"), 1);
  EXPECT_EQ(h0.i("protocolinuse"), 1);
  EXPECT_EQ(h0.i("transport"), 0);
  EXPECT_EQ(h0.i("bus"), 2);
  EXPECT_EQ(h0.i("address"), 7);
  // The device was added without an RFCOMM number, and -1 stands for none.
  EXPECT_EQ(h0.i("rfcommId"), -1);
  Tree h1(serialize_dup(hello.at(1)));
  EXPECT_EQ(h1.i("transport"), 3);
  // Without a USB position the bus is left out altogether, while the address is present as -1.
  EXPECT_FALSE(h1.has("bus"));
  EXPECT_EQ(h1.i("address"), -1);

  Tree st = c.call(IPOD_FN_HEALTH_EXAMINE, texts({"iap-state"}));
  ASSERT_EQ(st.count(), 2u);
  Tree s0(serialize_dup(st.at(0)));
  EXPECT_EQ(s0.s("name"), "One");
  EXPECT_EQ(s0.s("serial"), "H1");
  EXPECT_EQ(s0.i("iap-state"), 5);
  // Session numbers are given out by the daemon, so the expected one is read from the device and
  // not written down here.
  EXPECT_EQ(s0.i("session-id"), static_cast<int>(a->session->number));
  EXPECT_EQ(s0.i("used"), 1);
  EXPECT_EQ(s0.i("extended"), 1);
}

TEST_F(OpsTest, QuitEndsTheDaemonAfterOneSecondOfSeamTime) {
  // Made before start(), so the daemon's one-second wait runs on this clock and does not pass by
  // itself.
  hu::VirtualClock clock;
  ASSERT_TRUE(start());
  RawClient other, c;
  // A longer word that begins with "quit" must not count as it; otherwise the second request would
  // not be the one that ends the daemon.
  ASSERT_TRUE(c.send(1, IPOD_FN_HEALTH_EXAMINE, texts({"quitx"})));  // not "quit"
  ASSERT_TRUE(c.send(2, IPOD_FN_HEALTH_EXAMINE, texts({"quit"})));
  EXPECT_TRUE(c.wait_closed()) << "the asking client's connection is closed";
  EXPECT_EQ(other.call(IPOD_FN_KEEP_ALIVE).i("result"), 1) << "still serving before the second";
  clock.advance_ms(999);
  // At 999 ms the daemon still runs, which wait_exit() reports as -1 after 100 ms; the one
  // millisecond below completes the second and the exit status is 0.
  EXPECT_EQ(wait_exit(100), -1);
  clock.advance_ms(1);
  EXPECT_EQ(wait_exit(), 0);
}

TEST_F(OpsTest, MediaLibraryQueriesThroughThePlugin) {
  ASSERT_TRUE(start({"-m", APPLEDEVD_TEST_MEDIALIB}));
  add_device({.serial = "M1", .ml_uid = "ML1"});
  add_device({.serial = "M2"});  // no media library yet
  // RTLD_NOLOAD gives a handle only if the library is already loaded. It proves that the daemon
  // loaded it, and it reaches the same g_last that the daemon's calls fill.
  void* h = dlopen(APPLEDEVD_TEST_MEDIALIB, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(h, nullptr) << "the daemon loaded the plug-in";
  auto last = reinterpret_cast<const char* (*)(int*, int*, int*, int*, const char**)>(
      dlsym(h, "test_ml_last"));
  ASSERT_NE(last, nullptr);

  RawClient c;
  ASSERT_EQ(c.call(IPOD_FN_OPEN_SESSION, serialize_int(0)).i("result"), 1);
  // Builds a query: the integers first, then the filters. The first integer is the number of
  // filters; offset and limit follow where the operation has them, and the track query adds an
  // ids-only flag.
  auto req = [](std::initializer_list<int> ints, std::initializer_list<const char*> filters) {
    serialize_value* a = serialize_array();
    for (int v : ints) serialize_array_add(a, serialize_int(v));
    for (const char* f : filters) serialize_array_add(a, serialize_string(f));
    return a;
  };
  // One filter, offset 1, limit 5: the answer is the count 2 followed by the two names left after
  // Alpha.
  Tree items = c.call(IPOD_FN_GET_ITEMS_CURRENT_CATEGORY, req({1, 1, 5}, {"ARTIST"}));
  ASSERT_EQ(items.count(), 3u);
  EXPECT_EQ(serialize_get_int(items.at(0)), 2);
  EXPECT_STREQ(serialize_get_string(items.at(1)), "Beta");
  EXPECT_STREQ(serialize_get_string(items.at(2)), "Gamma");
  int offset, limit, flag, ids_only;
  const char* filters;
  EXPECT_STREQ(last(&offset, &limit, &flag, &ids_only, &filters), "ML1");
  EXPECT_EQ(offset, 1);
  EXPECT_EQ(limit, 5);
  EXPECT_EQ(flag, 1);
  EXPECT_STREQ(filters, "ARTIST");

  Tree count = c.call(IPOD_FN_COUNT_ITEMS_CURRENT_CATEGORY, req({3}, {"GENRE", "Rock", "ALBUM"}));
  EXPECT_EQ(count.i("count_items_category"), 3);
  last(&offset, &limit, &flag, &ids_only, &filters);
  // 0 shows that the plug-in was asked to count only and not to build a list.
  EXPECT_EQ(flag, 0);
  EXPECT_STREQ(filters, "GENRE|Rock|ALBUM");

  // One filter, offset 0, limit 2, full records. The answer is a count and then six texts for each
  // track, 1 + 2 * 6 = 13 elements.
  Tree full = c.call(IPOD_FN_GET_ITEMS_IDENTIFIER_CURRENT_FILTER, req({1, 0, 2, 0}, {"TRACK"}));
  ASSERT_EQ(full.count(), 1u + 2 * 6);
  EXPECT_EQ(serialize_get_int(full.at(0)), 2);
  // Order for a track: id, name, duration, artist, album, genre. Numbers travel as text, so the
  // full 64-bit ids survive, and empty fields keep their place as empty texts.
  const char* want[] = {"18446744073709551615", "Alpha", "1000", "Artist", "Album", "",
                        "18446744073709551614", "Beta",  "2000", "",       "Album", ""};
  for (uint32_t k = 0; k < 12; k++) EXPECT_STREQ(serialize_get_string(full.at(k + 1)), want[k]) << k;
  // Offset 2 leaves only the third track, and the ids-only flag reduces it to one text: a count
  // and an id, 2 elements.
  Tree ids = c.call(IPOD_FN_GET_ITEMS_IDENTIFIER_CURRENT_FILTER, req({1, 2, 9, 1}, {"TRACK"}));
  ASSERT_EQ(ids.count(), 2u);
  EXPECT_STREQ(serialize_get_string(ids.at(1)), "18446744073709551613");
  last(&offset, &limit, &flag, &ids_only, &filters);
  EXPECT_EQ(ids_only, 1);

  Tree tcount = c.call(IPOD_FN_COUNT_ITEMS_IDENTIFIER_CURRENT_FILTER, req({1}, {"TRACK"}));
  EXPECT_EQ(tcount.i("count_item_identifiers"), 3);
  // The request names only category and index; the "ML1" in the answer comes from the device the
  // client is bound to.
  serialize_value* coll = serialize_array();
  serialize_array_add(coll, serialize_string("PLAYLIST"));
  serialize_array_add(coll, serialize_int(4));
  Tree cid = c.call(IPOD_FN_GET_COLLECTION_ID, coll);
  EXPECT_EQ(cid.s("collection_id"), "ML1:PLAYLIST:4");

  // A negative limit asks for everything (the plug-in is asked for one more
  // than an answer carries, so that a longer list is refused, not cut), a
  // negative offset starts at the first item: never a negative count.
  struct Window {
    uint8_t code;
    int offset, limit;
    // Includes the leading count: all three entries make 4 elements, a limit of 2 makes 3.
    uint32_t answer_count;
  } windows[] = {
      {IPOD_FN_GET_ITEMS_CURRENT_CATEGORY, 0, -1, 4},
      {IPOD_FN_GET_ITEMS_CURRENT_CATEGORY, -5, 2, 3},
      {IPOD_FN_GET_ITEMS_IDENTIFIER_CURRENT_FILTER, 0, -1, 4},
      {IPOD_FN_GET_ITEMS_IDENTIFIER_CURRENT_FILTER, -1, -1, 4},
  };
  for (const Window& w : windows) {
    SCOPED_TRACE(testing::Message() << int(w.code) << " " << w.offset << " " << w.limit);
    bool tracks = w.code == IPOD_FN_GET_ITEMS_IDENTIFIER_CURRENT_FILTER;
    // Asks for ids only, so a track adds one element and the same expected size fits both
    // operations.
    Tree t = c.call(w.code, tracks ? req({1, w.offset, w.limit, 1}, {"TRACK"})
                                   : req({1, w.offset, w.limit}, {"ARTIST"}));
    ASSERT_EQ(t.count(), w.answer_count);
    EXPECT_EQ(serialize_get_int(t.at(0)), static_cast<int>(w.answer_count) - 1);
    last(&offset, &limit, &flag, &ids_only, &filters);
    EXPECT_EQ(offset, w.offset < 0 ? 0 : w.offset);
    // 8193 is one more than the 8192 entries an answer may hold; a limit that is not negative is
    // passed on as it came.
    EXPECT_EQ(limit, w.limit < 0 ? 8193 : w.limit);
  }

  // Malformed requests answer an empty result.
  struct Bad {
    uint8_t code;
    serialize_value* request;
  } bad[] = {
      {IPOD_FN_GET_ITEMS_CURRENT_CATEGORY, req({3, 0, 5}, {"ARTIST"})},  // n past the end
      {IPOD_FN_GET_ITEMS_CURRENT_CATEGORY, req({-1, 0, 5}, {})},
      {IPOD_FN_GET_ITEMS_CURRENT_CATEGORY, serialize_int(1)},
      {IPOD_FN_GET_ITEMS_IDENTIFIER_CURRENT_FILTER, req({1, 0}, {})},
      {IPOD_FN_GET_ITEMS_CURRENT_CATEGORY, nullptr},
  };
  for (Bad& b : bad) {
    // An empty result is still an array, holding the single element 0, so a client can read the
    // count without a special case.
    Tree t = c.call(b.code, b.request);
    ASSERT_EQ(t.count(), 1u);
    EXPECT_EQ(serialize_get_int(t.at(0)), 0);
  }
  Tree badcount = c.call(IPOD_FN_COUNT_ITEMS_CURRENT_CATEGORY, texts({"x"}));
  EXPECT_EQ(badcount.i("count_items_category"), 0);

  // A device without a media library answers count 0.
  ASSERT_EQ(c.call(IPOD_FN_OPEN_SESSION, serialize_int(1)).i("result"), 1);
  Tree none = c.call(IPOD_FN_GET_ITEMS_CURRENT_CATEGORY, req({1, 0, 5}, {"ARTIST"}));
  ASSERT_EQ(none.count(), 1u);
  EXPECT_EQ(serialize_get_int(none.at(0)), 0);
  // Gives back only the reference taken by the dlopen above.
  dlclose(h);
}

// CarPlay start: the waiting devices start, then the USB role switch.
class RoleSwitchTest : public DaemonTest {
 protected:
  void SetUp() override {
    // The base fixture has to be ready first, since start() and add_device() build on it.
    DaemonTest::SetUp();
    // The real role switch on the simulated bus, with a plug-in that
    // supports host mode.
    ASSERT_TRUE(start({"-l", APPLEDEVD_TEST_USBHOST_OK}));
    // Reaches the copy that the daemon has loaded, because settings made in another copy would not
    // affect it. The dlclose below drops only this extra reference.
    void* plugin = dlopen(APPLEDEVD_TEST_USBHOST_OK, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(plugin, nullptr);
    auto set = reinterpret_cast<void (*)(int, int)>(dlsym(plugin, "usbhost_test_set"));
    ASSERT_NE(set, nullptr);
    set(1, 0);
    dlclose(plugin);
    // The only one of the three that waits for CarPlay; the tests expect a start for it and none
    // for the other two.
    bt_ = add_device({.serial = "BT1", .protocol = 1, .transport = IPOD_TRANSPORT_BLUETOOTH,
                      .rfcomm = 2});
    usb_ = add_device({.serial = "USB1", .protocol = 2, .link = true});
    host_ = add_device({.serial = "HOST1", .protocol = 2, .host_mode = 1, .link = true});
    bound_ = std::make_unique<RawClient>();
    unbound_ = std::make_unique<RawClient>();
    bound_->call(IPOD_FN_OPEN_SESSION, serialize_int(0));
    // An answered call, so the daemon knows this connection before an event is sent out to its
    // clients.
    unbound_->call(IPOD_FN_KEEP_ALIVE);
    // The hook may run on another thread than the test, hence the lock here and in ctl().
    hu::set_ctl_hook([this](const hu::CtlRequest& r) {
      std::lock_guard<std::mutex> lk(ctl_mu_);
      ctl_.push_back(r.action + " " + r.service);
    });
  }
  void TearDown() override {
    // The hook holds this fixture's pointer, so it is removed before the daemon is torn down and
    // the members go away.
    hu::set_ctl_hook(nullptr);
    DaemonTest::TearDown();
  }
  std::vector<std::string> ctl() {
    std::lock_guard<std::mutex> lk(ctl_mu_);
    return ctl_;
  }
  // The next "role_switched" event at a client: (session, data), or none.
  static bool role_event(RawClient& c, int* session, int* data, int timeout_ms = 2000) {
    RawClient::Packet p;
    // Other packets are read and dropped until the event comes. The timeout applies to one read,
    // not to the whole search.
    while (c.read(&p, timeout_ms)) {
      if (p.code == IPOD_FN_EVENT && p.tree.s("event") == "role_switched") {
        *session = p.tree.i("session");
        *data = serialize_get_int(p.tree.get("data"));
        EXPECT_EQ(p.tree.s("serial"), "unknown");
        // Kind 0 and tid 0 mark an event that answers no request of the client.
        EXPECT_EQ(p.kind, 0);
        EXPECT_EQ(p.tid, 0);
        return true;
      }
    }
    return false;
  }
  int carplay() {
    int v = -1;
    on_loop([&] { v = ctx_->carplay_active; });
    return v;
  }

  ipod_device_session *bt_ = nullptr, *usb_ = nullptr, *host_ = nullptr;
  std::unique_ptr<RawClient> bound_, unbound_;
  std::mutex ctl_mu_;
  std::vector<std::string> ctl_;
};

TEST_F(RoleSwitchTest, WithoutUsbStartsTheWaitingDevicesOnly) {
  hu::LogCapture log;
  on_loop([&] { role_switched(ctx_, 0); });
  EXPECT_EQ(carplay(), 1);
  EXPECT_FALSE(log.contains("tryToRoleSwitch"));
  auto starts = Recorder::get().iap1_of_type(5);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].length, 23u);
  // The length is given because the text ends in a zero that counts: 22 characters and the
  // terminator make 23.
  EXPECT_EQ(starts[0].data, std::string("type=2;dal=1;product=0\0", 23));
  EXPECT_EQ(starts[0].session, bt_->session->number);
  EXPECT_EQ(starts[0].device, bt_->id);
  int s, d;
  // Waits only 200 ms, because here the whole wait is spent whenever the test passes.
  EXPECT_FALSE(role_event(*unbound_, &s, &d, 200)) << "no event without USB";
  EXPECT_TRUE(ctl().empty());
}

// Every Bluetooth connection runs the sequence again: a device it started
// before keeps running (the iAP1 engine is not told to start it over); one
// that arrived meanwhile starts once.
TEST_F(RoleSwitchTest, ARunningDeviceIsNotStartedAgain) {
  on_loop([&] { role_switched(ctx_, 0); });
  // The second run finds the Bluetooth device already started, so there is still one start message
  // below.
  on_loop([&] { role_switched(ctx_, 0); });
  auto starts = Recorder::get().iap1_of_type(5);
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].device, bt_->id);
  ipod_device_session* late =
      add_device({.serial = "LATE", .protocol = 1, .transport = IPOD_TRANSPORT_BLUETOOTH});
  // The CarPlay flag is already 1 when LATE arrives; running the sequence once more must not add a
  // second start, so the total is two.
  on_loop([&] { role_switched(ctx_, 0); });
  starts = Recorder::get().iap1_of_type(5);
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].device, late->id);
}

TEST_F(RoleSwitchTest, SuccessfulSwitchStartsTheBonjourService) {
  usbsim::Bus::get().add({});  // an Apple device that completes the switch
  // Init's file of requests cannot be written: the request is still handed
  // on (init's hook), and its failure said.
  ASSERT_TRUE(hu::test::block_property(".ctl"));
  hu::LogCapture log;
  // Through the client operation, as an application asks for it.
  ASSERT_TRUE(unbound_->send(9, IPOD_FN_NOTIFY_ATTACHED));
  int s, d;
  ASSERT_TRUE(role_event(*unbound_, &s, &d));
  // A client without a session gets -1, while the bound one below gets its own session number; the
  // result 1 is the same for both.
  EXPECT_EQ(s, -1);
  EXPECT_EQ(d, 1);
  ASSERT_TRUE(role_event(*bound_, &s, &d));
  EXPECT_EQ(s, static_cast<int>(bt_->session->number));
  EXPECT_EQ(d, 1);
  EXPECT_EQ(carplay(), 1);
  EXPECT_EQ(ctl(), std::vector<std::string>{"start mdnsd_carplay"});
  // Init's file of requests took none of it: that is said.
  EXPECT_TRUE(log.contains("[CARPLAY_CONNECT] cannot ask for mdnsd_carplay's start: "));
  // Lifted again so that the block does not reach the tests that follow.
  hu::test::unblock_property(".ctl");
}

TEST_F(RoleSwitchTest, FailedSwitchClearsTheCarplayFlag) {
  // No Apple device on the bus.
  on_loop([&] { role_switched(ctx_, 1); });
  int s, d;
  ASSERT_TRUE(role_event(*unbound_, &s, &d));
  EXPECT_EQ(d, -1);
  EXPECT_EQ(carplay(), 0);
  EXPECT_TRUE(ctl().empty());
  // A device arriving later waits while the flag is 0 ...
  Recorder::get().reset();
  add_device({.serial = "LATE", .protocol = 1, .transport = IPOD_TRANSPORT_BLUETOOTH});
  EXPECT_TRUE(Recorder::get().iap1_of_type(5).empty());
  // ... and starts at once while it is 1.
  on_loop([&] { ctx_->carplay_active = 1; });
  add_device({.serial = "LATE2", .protocol = 1, .transport = IPOD_TRANSPORT_BLUETOOTH});
  // One and not two: raising the flag by itself does not start LATE, which arrived while it was 0.
  EXPECT_EQ(Recorder::get().iap1_of_type(5).size(), 1u);
}

TEST_F(OpsTest, SessionTimerFiresOnceAfterTheLastArming) {
  hu::VirtualClock clock;
  ASSERT_TRUE(start());
  ipod_device_session* d = add_device({.serial = "T1", .protocol = 1});
  // Due at 3000 ms. The second arming, made at 1000 ms, moves that to 1000 + 10000 = 11000 ms and
  // replaces the first.
  on_loop([&] { ipod_session_arm_timer(d->session, 3000); });
  clock.advance_ms(1000);
  on_loop([&] { ipod_session_arm_timer(d->session, 10000); });
  // Now at 10000 ms: well past the first due time and 1000 ms short of the second, so a timer that
  // kept the old one would have fired.
  clock.advance_ms(9000);
  // The timer thread has looked at the new time (it waits for the second
  // arming), and the loop has run what it was handed.
  ASSERT_TRUE(clock.wait_sleepers(1, 30000));
  // An empty task returns only after the loop has reached it, so a message queued earlier would
  // already be recorded.
  on_loop([] {});
  EXPECT_TRUE(Recorder::get().iap1_of_type(48).empty());
  // Reaches 11000 ms exactly. The timer runs on another thread, so the message is polled for and
  // not expected at once.
  clock.advance_ms(1000);
  EXPECT_TRUE(hu::test::eventually_true([] { return !Recorder::get().iap1_of_type(48).empty(); }));
  auto modes = Recorder::get().iap1_of_type(48);
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_EQ(modes[0].data, std::string("mode=1\0", 7));
  EXPECT_EQ(modes[0].session, d->session->number);
  // Far enough for a repeat at either interval, 3000 or 10000 ms, to show as a second message.
  clock.advance_ms(20000);
  ASSERT_TRUE(clock.wait_sleepers(0, 30000));  // a timer due again would have run
  on_loop([] {});
  EXPECT_EQ(Recorder::get().iap1_of_type(48).size(), 1u);
}

}  // namespace
}  // namespace appledevd::test
