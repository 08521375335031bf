// The accessory stack end to end: clients (raw and the library) → appledevd
// → a simulated iAP2 phone on the Bluetooth socket, and back.
#include <appledevd/devices.h>
#include <iap2control/codec.h>

#include "daemon_fixture.h"
#include "iap2sim/phone.h"
#include "library_phone.h"

#include <atomic>
#include <thread>
#include <tuple>

namespace appledevd::test {
namespace {

using namespace iap2sim::devmsg;

class Iap2EndToEnd : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    config("[General]\nmax_iap_version=2\n[Plugins]\nartwork_path=/data/art\n");
  }
  void TearDown() override {
    if (phone_) phone_->stop();
    phone_.reset();
    if (fd_ >= 0) close(fd_);
    DaemonTest::TearDown();
  }
  // A phone on the Bluetooth socket, identified and with its features started.
  void connect_phone() {
    phone_ = bluetooth_phone(&fd_);
    ASSERT_NE(phone_, nullptr);
  }
  // Waits for an event with this name; its data.
  Tree event(RawClient& c, const std::string& name) {
    RawClient::Packet p;
    while (c.read(&p, 10000))
      if (p.code == IPOD_FN_EVENT && p.tree.s("event") == name) return std::move(p.tree);
    ADD_FAILURE() << "no event " << name;
    return Tree();
  }
  // Waits until the phone has every message identification makes the daemon
  // send: the link is quiet afterwards, so counts read from here hold.
  bool startup_sent(bool bluetooth_component, bool media_library) {
    if (bluetooth_component && !phone_->waitFor(iap2msg::StartBluetoothConnectionUpdates.id))
      return false;
    if (media_library && !phone_->waitFor(iap2msg::StartMediaLibraryInformation.id)) return false;
    return phone_->waitFor(iap2msg::StartUSBDeviceModeAudio.id);
  }
  // Ids of the messages the phone got from index `from` on.
  std::vector<uint16_t> ids_from(size_t from) {
    std::vector<uint16_t> ids;
    auto all = phone_->messages();
    for (size_t k = from; k < all.size(); k++) ids.push_back(all[k].id);
    return ids;
  }

  std::unique_ptr<iap2sim::Phone> phone_;
  int fd_ = -1;
};

TEST_F(Iap2EndToEnd, ClientsDriveAPhoneOverBluetooth) {
  ASSERT_TRUE(start({"-b", "AA:BB:CC:DD:EE:FF", "-m", APPLEDEVMEDIALIB}));
  RawClient c;
  Tree hello = c.call(IPOD_FN_HELLO);
  connect_phone();
  Tree opened = c.call(IPOD_FN_OPEN_SESSION, serialize_int(0));
  ASSERT_EQ(opened.i("result"), 1);

  // PLAY: answered at once, the phone receives nothing: the next message it
  // gets is the one a later power-source request sends.
  jxq_ipod_client* lib = jxq_ipod_connect(nullptr);
  ASSERT_NE(lib, nullptr);
  ASSERT_EQ(jxq_ipod_open_session_sync(lib, 0), 1);
  ASSERT_TRUE(startup_sent(true, true));
  size_t before = phone_->messages().size();
  EXPECT_EQ(jxq_ipod_play_sync(lib), -1);
  EXPECT_STREQ(jxq_ipod_get_error_message(lib), "Feature not supported for protocol IAP2");
  EXPECT_EQ(c.call(IPOD_FN_KEEP_ALIVE).i("result"), 1);
  size_t sources = phone_->messagesWithId(iap2msg::PowerSourceUpdate.id).size();
  serialize_value* power = serialize_array();
  serialize_array_add(power, serialize_int(1000));
  serialize_array_add(power, serialize_int(1));
  EXPECT_EQ(serialize_get_int(c.call(49, power).v), 1);
  ASSERT_TRUE(phone_->waitFor(iap2msg::PowerSourceUpdate.id, sources + 1));
  EXPECT_EQ(ids_from(before), std::vector<uint16_t>{iap2msg::PowerSourceUpdate.id});

  // GET_PLAY_STATE after a NowPlayingUpdate; artwork after its transfer.
  NowPlaying n;
  n.hasItem = true;
  n.title = "Song";
  n.artist = "Band";
  n.album = "Album";
  n.durationMs = 180000;
  n.artworkBuffer = 5;
  n.hasPlayback = true;
  n.status = 2;
  n.elapsedMs = 42000;
  phone_->send(nowPlaying(n));
  std::vector<uint8_t> jpeg = {0xFF, 0xD8, 0xFF, 0xC0, 0x00, 0x11, 0x08, 0x00, 0x40, 0x00, 0x80};
  jpeg.resize(600, 0x11);
  phone_->sendFile(5, jpeg);
  event(c, "artwork_transfer_done");
  Tree state = c.call(46);
  EXPECT_EQ(state.i("current_play_status"), 2);
  EXPECT_EQ(state.i("length"), 180000);
  Tree art = c.call(43);
  EXPECT_EQ(art.i("width"), 0x80);
  EXPECT_EQ(art.i("height"), 0x40);
  EXPECT_EQ(art.i("data_length"), 600);
  Tree info = c.call(39);
  EXPECT_EQ(info.s("title"), "Song");

  // The phone's library, written through the plug-in.
  phone_->send(mediaLibraryInformation({{"Library", "ML1"}}));
  ASSERT_TRUE(phone_->waitFor(iap2msg::StartMediaLibraryUpdates.id));
  LibraryUpdate u;
  u.uid = "ML1";
  u.revision = "rev-1";
  u.progress = 100;
  for (auto [id, title, artist] : {std::tuple{11, "One", "Ann"}, {12, "Two", "Bob"}}) {
    MediaItem m;
    m.id = static_cast<uint64_t>(id);
    m.title = title;
    m.artist = artist;
    m.artistId = static_cast<uint64_t>(id) + 100;
    m.types = {0};
    u.items.push_back(m);
  }
  phone_->send(mediaLibraryUpdate(u));
  event(c, "medialibrary_update");

  // A message operation: answered once the link sent it.
  size_t starts = phone_->messagesWithId(iap2msg::StartMediaLibraryUpdates.id).size();
  Tree lib_update = c.call(22, serialize_string("ML1"));
  EXPECT_EQ(serialize_get_int(lib_update.v), 1);
  ASSERT_TRUE(phone_->waitFor(iap2msg::StartMediaLibraryUpdates.id, starts + 1));
  EXPECT_EQ(phone_->messagesWithId(iap2msg::StartMediaLibraryUpdates.id).back().find(0)->asText(),
            "ML1");

  // Browsing answers from the plug-in's database.
  serialize_value* q = serialize_array();
  for (int v : {1, 0, 10}) serialize_array_add(q, serialize_int(v));
  serialize_array_add(q, serialize_string("ARTIST"));
  Tree artists = c.call(IPOD_FN_GET_ITEMS_CURRENT_CATEGORY, q);
  std::vector<std::string> names;
  for (uint32_t k = 1; k < artists.count(); k++)
    names.push_back(serialize_get_string(artists.at(k)));
  EXPECT_EQ(names, (std::vector<std::string>{"Ann", "Bob"}));
  serialize_value* qc = serialize_array();
  serialize_array_add(qc, serialize_int(1));
  serialize_array_add(qc, serialize_string("ARTIST"));
  Tree count = c.call(IPOD_FN_COUNT_ITEMS_CURRENT_CATEGORY, qc);
  EXPECT_EQ(count.i("count_items_category"), 2);

  // PLAYITEMS: the ids reach the phone as 64-bit values.
  serialize_value* items = serialize_array();
  serialize_array_add(items, serialize_int(2));
  serialize_array_add(items, serialize_int(1));
  uint8_t id5[8] = {0, 0, 0, 0, 0, 0, 0, 5}, id256[8] = {0, 0, 0, 0, 0, 0, 1, 0};
  serialize_array_add(items, serialize_bytes(id5, 8));
  serialize_array_add(items, serialize_bytes(id256, 8));
  Tree played = c.call(18, items);
  EXPECT_EQ(played.i("items_played"), 1);
  ASSERT_TRUE(phone_->waitFor(iap2msg::PlayMediaLibraryItems.id));
  auto pm = phone_->messagesWithId(iap2msg::PlayMediaLibraryItems.id).back();
  std::vector<uint8_t> want = {0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 0, 1, 0};
  EXPECT_EQ(pm.find(0)->data, want);
  EXPECT_EQ(pm.find(2)->asText(), "ML1");

  // Wi-Fi information: 1 once sent, then the event, with the passphrase for
  // a client allowed to change state (this process's uid is).
  Tree wifi = c.call(90);
  EXPECT_EQ(serialize_get_int(wifi.v), 1);
  ASSERT_TRUE(phone_->waitFor(iap2msg::RequestWiFiInformation.id));
  phone_->send(wifiInformation(0, 1, "CarNet", "secret"));
  Tree w = event(c, "wifi_information");
  EXPECT_EQ(std::string(serialize_get_string(serialize_hash_get(w.get("data"), "ssid"))), "CarNet");
  EXPECT_EQ(std::string(serialize_get_string(serialize_hash_get(w.get("data"), "passphrase"))),
            "secret");

  // Bluetooth component: on since identification; 0 turns it off and the
  // Bluetooth devices go.
  Tree same = c.call(103, serialize_int(1));
  EXPECT_EQ(same.i("errorno"), 1);
  EXPECT_EQ(same.s("error"), "BT component has already the requested state");
  Tree off = c.call(103, serialize_int(0));
  EXPECT_EQ(serialize_get_int(off.v), 1);
  event(c, "disconnected_ipod");
  EXPECT_EQ(c.call(46).s("error"), "session is not opened");
  Tree list = c.call(IPOD_FN_HELLO);
  on_loop([&] { EXPECT_EQ(ctx_->devices, nullptr); });
  jxq_ipod_close(lib);
}

// Whatever text the phone sends, clients get valid UTF-8: a malformed
// sequence as U+FFFD, a character the phone cut off at the end left out, a
// name too long for the device record cut between characters.
TEST_F(Iap2EndToEnd, BrokenTextFromThePhoneReachesClientsRepaired) {
  ASSERT_TRUE(start({"-b", "AA:BB:CC:DD:EE:FF", "-m", APPLEDEVMEDIALIB}));
  RawClient c;
  c.call(IPOD_FN_HELLO);
  connect_phone();
  ASSERT_EQ(c.call(IPOD_FN_OPEN_SESSION, serialize_int(0)).i("result"), 1);
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD

  NowPlaying n;
  n.hasItem = true;
  n.title = "T2 Bad \xC3\x28 \xFF end";
  n.artist = "A2 \xED\xA0\x80 x";
  n.album = "L2 \xE6\x97";
  phone_->send(nowPlaying(n));
  phone_->send(deviceName("N3 \xF0\x9F\x93 \xC0\xAF end"));
  Tree name = event(c, "ipod_device_name");
  EXPECT_EQ(std::string(serialize_get_string(name.get("data"))), "N3 " + R + " " + R + R + " end");
  Tree info = c.call(39);
  EXPECT_EQ(info.s("title"), "T2 Bad " + R + "( " + R + " end");
  EXPECT_EQ(info.s("artist"), "A2 " + R + R + R + " x");
  EXPECT_EQ(info.s("album"), "L2 ");

  // The device record holds 255 bytes of a name: the last character of
  // each of these starts inside those 255. The event has all of it.
  struct Row {
    std::string last, sent_as;
  };
  for (const Row& r : {Row{"\xC3\xA9", "\xC3\xA9"}, Row{"\xE2\x82\xAC", "\xE2\x82\xAC"},
                       Row{"\xF0\x9F\x8E\xB5", "\xF0\x9F\x8E\xB5"}, Row{"\xFF\xFF", R + R}}) {
    std::string keep(256 - r.last.size(), 'n');
    phone_->send(deviceName(keep + r.last));
    Tree whole = event(c, "ipod_device_name");
    EXPECT_EQ(std::string(serialize_get_string(whole.get("data"))), keep + r.sent_as);
    Tree hello = c.call(IPOD_FN_HELLO);
    ASSERT_EQ(hello.count(), 1u);
    Tree device(serialize_dup(hello.at(0)));
    EXPECT_EQ(device.s("name"), keep) << r.sent_as.size() << " bytes at the end";
  }

  // Library items: their texts are stored repaired.
  phone_->send(mediaLibraryInformation({{"Library", "ML1"}}));
  ASSERT_TRUE(phone_->waitFor(iap2msg::StartMediaLibraryUpdates.id));
  LibraryUpdate u;
  u.uid = "ML1";
  u.revision = "rev-1";
  u.progress = 100;
  for (auto [id, artist] : {std::pair{11, "Bad \xC3\x28 \xED\xBF\xBF"}, {12, "Cut \xE2\x82"}}) {
    MediaItem m;
    m.id = static_cast<uint64_t>(id);
    m.title = "t";
    m.artist = artist;
    m.artistId = static_cast<uint64_t>(id) + 100;
    m.types = {0};
    u.items.push_back(m);
  }
  phone_->send(mediaLibraryUpdate(u));
  event(c, "medialibrary_update");
  serialize_value* q = serialize_array();
  for (int v : {1, 0, 10}) serialize_array_add(q, serialize_int(v));
  serialize_array_add(q, serialize_string("ARTIST"));
  Tree artists = c.call(IPOD_FN_GET_ITEMS_CURRENT_CATEGORY, q);
  std::vector<std::string> names;
  for (uint32_t k = 1; k < artists.count(); k++)
    names.push_back(serialize_get_string(artists.at(k)));
  EXPECT_EQ(names, (std::vector<std::string>{"Bad " + R + "( " + R + R + R, "Cut "}));
}

// One device, one waiting client: another client's message operation is
// refused while the first waits; state queries are not.
TEST_F(Iap2EndToEnd, SecondClientIsRefusedWhileTheFirstWaits) {
  ASSERT_TRUE(start());
  connect_phone();
  RawClient a;
  ASSERT_EQ(a.call(IPOD_FN_OPEN_SESSION, serialize_int(0)).i("result"), 1);
  ipod_client* first = nullptr;
  on_loop([&] { first = ctx_->clients; });
  RawClient b;
  ASSERT_EQ(b.call(IPOD_FN_OPEN_SESSION, serialize_int(0)).i("result"), 1);
  // The first client waits for a message the link has not sent yet.
  on_loop([&] {
    ipod_device_session* d = ctx_->devices;
    pthread_mutex_lock(&d->mutex);
    client_prepare_reply(first, nullptr, 109);
    d->current_client = first;
    pthread_mutex_unlock(&d->mutex);
  });
  Tree refused = b.call(124);
  EXPECT_EQ(refused.i("errorno"), -1);
  EXPECT_EQ(refused.s("error"), "session status is not ready");
  EXPECT_TRUE(b.call(46).has("current_play_status"));
  EXPECT_TRUE(phone_->messagesWithId(iap2msg::StopCommunicationsUpdates.id).empty());
  // Once it is answered, the second client's message goes through.
  on_loop([&] {
    ipod_device_session* d = ctx_->devices;
    pthread_mutex_lock(&d->mutex);
    send_client_reply(first, serialize_int(1));
    d->current_client = nullptr;
    pthread_mutex_unlock(&d->mutex);
  });
  RawClient::Packet p;
  ASSERT_TRUE(a.reply(&p));
  EXPECT_EQ(serialize_get_int(p.tree.v), 1);
  EXPECT_EQ(serialize_get_int(b.call(124).v), 1);
  EXPECT_TRUE(phone_->waitFor(iap2msg::StopCommunicationsUpdates.id));
  EXPECT_EQ(serialize_get_int(a.call(123).v), 1);
}

// A client removed while it waits for a message (the daemon's stop removes
// every client while the link threads still run): the device no longer
// names it, so a link thread finishing the message answers nobody freed.
TEST_F(Iap2EndToEnd, ClientRemovedWhileItWaitsIsForgottenByTheDevice) {
  ASSERT_TRUE(start());
  connect_phone();
  RawClient a;
  ASSERT_EQ(a.call(IPOD_FN_OPEN_SESSION, serialize_int(0)).i("result"), 1);
  bool still_named = true;
  on_loop([&] {
    ipod_client* first = ctx_->clients;
    ipod_device_session* d = ctx_->devices;
    pthread_mutex_lock(&d->mutex);
    client_prepare_reply(first, nullptr, 109);
    d->current_client = first;
    pthread_mutex_unlock(&d->mutex);
    client_remove(ctx_, first);
    pthread_mutex_lock(&d->mutex);
    still_named = d->current_client != nullptr;
    pthread_mutex_unlock(&d->mutex);
  });
  EXPECT_FALSE(still_named);
  // The daemon goes on: another client is served.
  RawClient b;
  EXPECT_EQ(b.call(IPOD_FN_OPEN_SESSION, serialize_int(0)).i("result"), 1);
}

// A client not allowed to change state hears of the Wi-Fi information
// without its passphrase.
TEST_F(Iap2EndToEnd, WifiPassphraseOnlyForAllowedClients) {
  config("[General]\nmax_iap_version=2\nclient_allowed_uids=424242\n");
  ASSERT_TRUE(start());
  RawClient c;
  c.call(IPOD_FN_HELLO);
  connect_phone();
  ASSERT_EQ(c.call(IPOD_FN_OPEN_SESSION, serialize_int(0)).i("result"), 1);
  EXPECT_EQ(serialize_get_int(c.call(90).v), 1);
  ASSERT_TRUE(phone_->waitFor(iap2msg::RequestWiFiInformation.id));
  phone_->send(wifiInformation(0, 1, "CarNet", "secret"));
  Tree w = event(c, "wifi_information");
  EXPECT_EQ(std::string(serialize_get_string(serialize_hash_get(w.get("data"), "ssid"))), "CarNet");
  EXPECT_EQ(std::string(serialize_get_string(serialize_hash_get(w.get("data"), "passphrase"))), "");
  // Without a media-library plug-in the sender queues nothing: the client
  // is answered at once instead of waiting for a completion.
  EXPECT_EQ(serialize_get_int(c.call(22, serialize_string("ML1")).v), 1);
  EXPECT_TRUE(phone_->messagesWithId(iap2msg::StartMediaLibraryUpdates.id).empty());
  EXPECT_TRUE(c.call(46).has("current_play_status"));
}

// Clients come and go while the phone reports its state and messages are
// sent on its link: every request is answered once, the daemon stays up.
TEST_F(Iap2EndToEnd, ClientsComingAndGoingDuringTraffic) {
  ASSERT_TRUE(start());
  connect_phone();
  std::atomic<bool> stop{false};
  std::thread updates([&] {
    NowPlaying n;
    n.hasPlayback = true;
    for (int i = 0; !stop; i++) {
      n.status = i % 3;
      n.elapsedMs = i * 10;
      phone_->send(nowPlaying(n));
      std::this_thread::yield();
    }
  });
  std::atomic<int> lost{0}, answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; t++) {
    clients.emplace_back([&, t] {
      for (int round = 0; round < 5; round++) {
        RawClient c;
        Tree o = c.call(IPOD_FN_OPEN_SESSION, serialize_int(0));
        if (o.i("result") != 1) {
          lost++;
          continue;
        }
        for (int k = 0; k < 6; k++) {
          int code = k % 3 == 0 ? 46 : k % 3 == 1 ? 39 : (t % 2 ? 123 : 124);
          Tree r = c.call(static_cast<uint8_t>(code));
          if (!r.v) {
            lost++;
          } else {
            answered++;
          }
        }
        // Some leave with a request outstanding.
        if (round % 2) c.send(999, 123);
      }
    });
  }
  for (auto& th : clients) th.join();
  stop = true;
  updates.join();
  EXPECT_EQ(lost, 0);
  EXPECT_EQ(answered, 4 * 5 * 6);
  RawClient last;
  EXPECT_TRUE(last.call(IPOD_FN_OPEN_SESSION, serialize_int(0)).has("result"));
  EXPECT_TRUE(last.call(46).has("current_play_status"));
}

// The two threads that take both locks, at once: the link thread (run loop,
// then device and context: the device asks for the accessory's Wi-Fi
// configuration and reports what plays) and the loop thread (device, then
// the run loop: message operations of a client, which also changes the
// Wi-Fi configuration). Every request is answered, and the ThreadSanitizer
// run of this test sees one lock order and no race.
TEST_F(Iap2EndToEnd, LinkAndLoopThreadsTakeTheLocksInOneOrder) {
  ASSERT_TRUE(start());
  connect_phone();
  RawClient c;
  ASSERT_EQ(c.call(IPOD_FN_OPEN_SESSION, serialize_int(0)).i("result"), 1);
  auto wifi = [](const std::string& ssid) {
    serialize_value* a = texts({ssid.c_str(), "pass phrase"});
    serialize_array_add(a, serialize_int(4));
    serialize_array_add(a, serialize_int(6));
    return a;
  };
  ASSERT_TRUE(c.send(1, IPOD_FN_ACCESSORY_WIFI_CONFIGURATION, wifi("Car-0")));
  std::atomic<bool> stop{false};
  std::thread device([&] {
    NowPlaying n;
    n.hasPlayback = true;
    for (int i = 0; !stop; i++) {
      phone_->send(message(kRequestAccessoryWiFiConfiguration));
      n.status = i % 3;
      phone_->send(nowPlaying(n));
      std::this_thread::yield();
    }
  });
  int answered = 0;
  for (int round = 0; round < 20; round++) {
    ASSERT_TRUE(c.send(static_cast<uint16_t>(100 + round), IPOD_FN_ACCESSORY_WIFI_CONFIGURATION,
                       wifi("Car-" + std::to_string(round))));
    for (uint8_t code : {uint8_t(123), uint8_t(46), uint8_t(124)})
      if (c.call(code).v) answered++;
  }
  stop = true;
  device.join();
  EXPECT_EQ(answered, 20 * 3);
  // The configuration the device gets is the last one the client set,
  // whole (answers to earlier requests may still be on their way).
  const uint16_t id = iap2msg::AccessoryWiFiConfigurationInformation.id;
  size_t k = phone_->messagesWithId(id).size();
  phone_->send(message(kRequestAccessoryWiFiConfiguration));
  std::string ssid;
  while (ssid != "Car-19" && phone_->waitFor(id, ++k)) {
    auto answer = phone_->messagesWithId(id)[k - 1];
    ssid = answer.find(1)->asText();
    EXPECT_EQ(answer.find(2)->asText(), "pass phrase");
  }
  EXPECT_EQ(ssid, "Car-19");
}

// A phone offering a library of 10,000 tracks, synced once for the suite
// (the checks leave the library as it is); the library client is bound to it.
class BigLibraryEndToEnd : public testing::Test {
 protected:
  static constexpr int kTracks = 10000;

  static void SetUpTestSuite() {
    rig_ = new LibraryRig;
    failed_ = rig_->start(APPLEDEVMEDIALIB, kTracks);
  }
  static void TearDownTestSuite() {
    delete rig_;
    rig_ = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(failed_, nullptr) << failed_;
    lib_ = rig_->client();
    phone_ = &rig_->phone();
    plays_ = phone_->messagesWithId(iap2msg::PlayMediaLibraryItems.id).size();
  }

  // The texts of a new array, which is freed.
  static std::vector<std::string> take(char** a) {
    std::vector<std::string> out;
    for (char** p = a; a && *p; p++) {
      out.emplace_back(*p);
      free(*p);
    }
    free(a);
    return out;
  }
  static std::vector<std::string> titles(const std::vector<int>& tracks) {
    std::vector<std::string> out;
    for (int i : tracks) out.push_back(BigLibrary::title(i));
    return out;
  }
  // The next PlayMediaLibraryItems the phone gets.
  PlayedItems next_played() {
    PlayedItems p;
    EXPECT_TRUE(played_items(*phone_, ++plays_, &p)) << "play " << plays_;
    return p;
  }
  // The TRACK category on top, below the genre "Jazz & Blues" when `jazz`.
  void select_tracks(bool jazz) {
    ASSERT_EQ(jxq_ipod_media_lib_reset_selection(lib_, JXQIPOD_HIERARCHY_AUDIO), 1);
    if (jazz) {
      ASSERT_EQ(jxq_ipod_media_lib_select_category(lib_, JXQIPOD_CATEGORY_GENRE), 1);
      ASSERT_EQ(jxq_ipod_media_lib_get_items_count(lib_), 2);
      ASSERT_EQ(take(jxq_ipod_media_lib_get_items(lib_, 0, 2)),
                (std::vector<std::string>{"Jazz & Blues", "Rock"}));
      ASSERT_EQ(jxq_ipod_media_lib_select_item(lib_, 0), 1);
    }
    ASSERT_EQ(jxq_ipod_media_lib_select_category(lib_, JXQIPOD_CATEGORY_TRACK), 1);
    ASSERT_EQ(jxq_ipod_media_lib_get_items_count(lib_),
              jazz ? BigLibrary::jazz_count(kTracks) : kTracks);
  }

  static LibraryRig* rig_;
  static const char* failed_;
  jxq_ipod_client* lib_ = nullptr;
  iap2sim::Phone* phone_ = nullptr;
  size_t plays_ = 0;
};
LibraryRig* BigLibraryEndToEnd::rig_ = nullptr;
const char* BigLibraryEndToEnd::failed_ = nullptr;

serialize_value* play_items_request(const std::vector<uint64_t>& ids, int start) {
  serialize_value* a = serialize_array();
  serialize_array_add(a, serialize_int(static_cast<int>(ids.size())));
  serialize_array_add(a, serialize_int(start));
  for (uint64_t id : ids) {
    uint8_t be[8];
    for (int k = 0; k < 8; k++) be[k] = static_cast<uint8_t>(id >> (56 - 8 * k));
    serialize_array_add(a, serialize_bytes(be, 8));
  }
  return a;
}

// Play replies are the hashes the client library reads: a play the device
// performs is reported as done, on the wire and through the library, and the
// device gets exactly the ids and the index chosen.
TEST_F(BigLibraryEndToEnd, PlayRepliesAreTheHashesTheLibraryReads) {
  RawClient c;
  ASSERT_EQ(c.call(IPOD_FN_OPEN_SESSION, serialize_int(0)).i("result"), 1);
  Tree items = c.call(18, play_items_request(library_ids(5, 2), 1));
  ASSERT_EQ(serialize_type(items.v), SERIALIZE_TYPE_HASH);
  EXPECT_EQ(items.i("items_played"), 1);
  PlayedItems p = next_played();
  EXPECT_EQ(p.ids, library_ids(5, 2));
  EXPECT_EQ(p.start, 1u);
  EXPECT_EQ(p.library, "ML1");

  const uint16_t kCollection = iap2msg::PlayMediaLibraryCollection.id;
  size_t collections = phone_->messagesWithId(kCollection).size();
  uint8_t s[144] = {};
  s[0] = 3;                                  // start index, little-endian
  s[4] = 4;                                  // collection type: genre
  memcpy(s + 5, "ML1", 3);
  for (int k = 0; k < 8; k++) s[136 + k] = static_cast<uint8_t>(BigLibrary::kJazzId >> (8 * k));
  Tree collection = c.call(19, serialize_struct(s, sizeof s));
  ASSERT_EQ(serialize_type(collection.v), SERIALIZE_TYPE_HASH);
  EXPECT_EQ(collection.i("collection_played"), 1);
  ASSERT_TRUE(phone_->waitFor(kCollection, collections + 1));

  // The library's `_sync` forms decode the same answers.
  std::vector<uint64_t> uids = library_ids(100, 3);
  EXPECT_EQ(jxq_play_items_sync(lib_, uids.data(), 3, 2), 1);
  p = next_played();
  EXPECT_EQ(p.ids, uids);
  EXPECT_EQ(p.start, 2u);
  EXPECT_EQ(jxq_ipod_media_lib_play_items(lib_, uids.data(), 3, 0), 1);
  p = next_played();
  EXPECT_EQ(p.ids, uids);
  EXPECT_EQ(p.start, 0u);
  EXPECT_EQ(jxq_play_collection_sync(lib_, BigLibrary::kRockId, 4, 7, "ML1"), 1);
  ASSERT_TRUE(phone_->waitFor(kCollection, collections + 2));

  // A selected genre plays as a collection: its id, the genre's type, from the start.
  ASSERT_EQ(jxq_ipod_media_lib_reset_selection(lib_, JXQIPOD_HIERARCHY_AUDIO), 1);
  ASSERT_EQ(jxq_ipod_media_lib_select_category(lib_, JXQIPOD_CATEGORY_GENRE), 1);
  ASSERT_EQ(jxq_ipod_media_lib_get_items_count(lib_), 2);
  ASSERT_EQ(take(jxq_ipod_media_lib_get_items(lib_, 0, 2)),
            (std::vector<std::string>{"Jazz & Blues", "Rock"}));
  ASSERT_EQ(jxq_ipod_media_lib_select_item(lib_, 0), 1);
  EXPECT_EQ(jxq_ipod_media_lib_play_current_selection(lib_, 0), 1);
  ASSERT_TRUE(phone_->waitFor(kCollection, collections + 3));
  auto sent = phone_->messagesWithId(kCollection);
  struct Want {
    uint64_t id;
    uint8_t start;
  } want[] = {{BigLibrary::kJazzId, 3}, {BigLibrary::kRockId, 7}, {BigLibrary::kJazzId, 0}};
  for (size_t k = 0; k < 3; k++) {
    SCOPED_TRACE(k);
    const iap2sim::ControlMessage& m = sent[collections + k];
    std::vector<uint8_t> id(8);
    for (int b = 0; b < 8; b++) id[b] = static_cast<uint8_t>(want[k].id >> (56 - 8 * b));
    EXPECT_EQ(m.find(0)->data, id);
    EXPECT_EQ(m.find(1)->data, std::vector<uint8_t>{4});
    EXPECT_EQ(m.find(2)->data, (std::vector<uint8_t>{0, 0, 0, want[k].start}));
    EXPECT_EQ(m.find(3)->asText(), "ML1");
  }
}

// A list is answered whole or refused: the library fetches a long one in
// windows, every name right; on the wire a list longer than one answer
// carries is refused, never cut.
TEST_F(BigLibraryEndToEnd, ListsAreAnsweredWholeOrRefused) {
  ASSERT_NO_FATAL_FAILURE(select_tracks(false));
  testing::internal::CaptureStdout();
  std::vector<std::string> names = take(jxq_ipod_media_lib_get_items(lib_, 0, kTracks));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("Err:"), std::string::npos);
  ASSERT_EQ(names.size(), static_cast<size_t>(kTracks));
  int wrong = 0;
  for (int i = 0; i < kTracks; i++) wrong += names[i] != BigLibrary::title(i);
  EXPECT_EQ(wrong, 0);
  EXPECT_STREQ(jxq_ipod_record(lib_, 9999), BigLibrary::title(9999).c_str());

  // Track identifiers of the whole list, likewise.
  void* list = jxq_ipod_media_lib_get_tracks_info(lib_, 1, 0, kTracks);
  ASSERT_NE(list, nullptr);
  wrong = 0;
  for (int i = 0; i < kTracks; i++) {
    uint64_t uid = 0;
    wrong += jxq_ipod_media_lib_get_track_uid(lib_, list, i, &uid) != 1 || uid != BigLibrary::id(i);
  }
  EXPECT_EQ(wrong, 0);
  free(list);

  RawClient c;
  ASSERT_EQ(c.call(IPOD_FN_OPEN_SESSION, serialize_int(0)).i("result"), 1);
  struct Row {
    uint8_t code;
    int offset, limit;
    int answered;  // -1: refused
  } rows[] = {
      {IPOD_FN_GET_ITEMS_CURRENT_CATEGORY, 0, 10000, -1},
      {IPOD_FN_GET_ITEMS_CURRENT_CATEGORY, 0, -1, -1},
      {IPOD_FN_GET_ITEMS_CURRENT_CATEGORY, 1807, 8194, -1},
      {IPOD_FN_GET_ITEMS_CURRENT_CATEGORY, 0, 8192, 8192},
      {IPOD_FN_GET_ITEMS_CURRENT_CATEGORY, 1808, 9000, 8192},
      {IPOD_FN_GET_ITEMS_CURRENT_CATEGORY, 9000, 5000, 1000},
      {IPOD_FN_GET_ITEMS_IDENTIFIER_CURRENT_FILTER, 0, 10000, -1},
      {IPOD_FN_GET_ITEMS_IDENTIFIER_CURRENT_FILTER, 2000, 8000, 8000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << int(row.code) << " " << row.offset << " " << row.limit);
    bool ids = row.code == IPOD_FN_GET_ITEMS_IDENTIFIER_CURRENT_FILTER;
    serialize_value* q = serialize_array();
    serialize_array_add(q, serialize_int(1));
    serialize_array_add(q, serialize_int(row.offset));
    serialize_array_add(q, serialize_int(row.limit));
    if (ids) serialize_array_add(q, serialize_int(1));
    serialize_array_add(q, serialize_string("TRACK"));
    Tree t = c.call(row.code, q);
    if (row.answered < 0) {
      EXPECT_EQ(t.s("error"), "list longer than 8192 items: ask for it in windows");
      continue;
    }
    ASSERT_EQ(t.count(), static_cast<uint32_t>(row.answered) + 1);
    EXPECT_EQ(serialize_get_int(t.at(0)), row.answered);
    wrong = 0;
    for (int k = 0; k < row.answered; k++) {
      std::string want = ids ? std::to_string(BigLibrary::id(row.offset + k))
                             : BigLibrary::title(row.offset + k);
      wrong += serialize_get_string(t.at(static_cast<uint32_t>(k) + 1)) != want;
    }
    EXPECT_EQ(wrong, 0);
  }
}

// A window anywhere in a list plays the chosen track: the device gets the
// window's ids with the chosen track's place among them, whether the TRACK
// category or a track of the window is on top.
TEST_F(BigLibraryEndToEnd, WindowsAtSeveralOffsetsPlayTheChosenTrack) {
  struct Row {
    bool jazz;
    int start, count, index, again;  // again: a second play with the track on top
  } rows[] = {
      {false, 0, 10, 3, 9},        {false, 20, 30, 25, 20},  {false, 9990, 10, 9995, 9999},
      {true, 20, 30, 25, 49},      {true, 3000, 334, 3333, 3001},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << (row.jazz ? "jazz " : "all ") << row.start << "+"
                                    << row.count << " " << row.index);
    ASSERT_NO_FATAL_FAILURE(select_tracks(row.jazz));
    auto track = [&](int i) { return row.jazz ? BigLibrary::jazz_track(i) : i; };
    std::vector<int> window;
    std::vector<uint64_t> ids;
    for (int i = row.start; i < row.start + row.count; i++) {
      window.push_back(track(i));
      ids.push_back(BigLibrary::id(track(i)));
    }
    ASSERT_EQ(take(jxq_ipod_media_lib_get_items(lib_, row.start, row.count)), titles(window));
    for (int index : {row.index, row.again}) {
      SCOPED_TRACE(index);
      ASSERT_EQ(jxq_ipod_media_lib_play_current_selection(lib_, index), 1);
      PlayedItems p = next_played();
      EXPECT_EQ(p.ids, ids);
      EXPECT_EQ(p.start, static_cast<uint32_t>(index - row.start));
      ASSERT_LT(p.start, p.ids.size());
      EXPECT_EQ(p.ids[p.start], BigLibrary::id(track(index)));
    }
    auto path = take(jxq_ipod_media_lib_get_current_selection(lib_));
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path.back(), BigLibrary::title(track(row.again)));
  }
}

// A list longer than one message carries: the device gets the 8,000 ids
// around the chosen track, with the start index on it.
TEST_F(BigLibraryEndToEnd, TrackNineThousandOfTenThousandPlays) {
  ASSERT_NO_FATAL_FAILURE(select_tracks(false));
  ASSERT_EQ(take(jxq_ipod_media_lib_get_items(lib_, 0, kTracks)).size(),
            static_cast<size_t>(kTracks));
  ASSERT_EQ(jxq_ipod_media_lib_play_current_selection(lib_, 9000), 1);
  PlayedItems p = next_played();
  EXPECT_EQ(p.ids, library_ids(2000, 8000));
  EXPECT_EQ(p.start, 7000u);

  // The same through the library's play of a list of ids.
  std::vector<uint64_t> all = library_ids(0, kTracks);
  struct Row {
    int start;
    int first;  // of the ids sent
  } rows[] = {{9000, 2000}, {10, 0}, {4000, 0}, {5000, 1000}, {9999, 2000}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.start);
    ASSERT_EQ(jxq_ipod_media_lib_play_items(lib_, all.data(), kTracks, row.start), 1);
    p = next_played();
    EXPECT_EQ(p.ids, library_ids(row.first, 8000));
    EXPECT_EQ(p.start, static_cast<uint32_t>(row.start - row.first));
  }
}

}  // namespace
}  // namespace appledevd::test
