// Events of the device callbacks to real clients of the running daemon.
#include <appledevd/devices.h>
#include <gtest/gtest.h>
#include <hu/logcapture.h>
#include <iap2link/iAP2LinkRunLoop.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "daemon_fixture.h"

namespace appledevd::test {
namespace {

using Events = std::vector<std::pair<std::string, std::string>>;

// Flattens an event's data so that expected events can be written as plain text pairs. A value
// without content becomes "-", which keeps it apart from an empty string. Every type other than
// int, string and none collapses to "tree", so tests that care about the fields must look at the
// tree itself.
std::string text_of(serialize_value* v) {
  switch (serialize_type(v)) {
    case SERIALIZE_TYPE_INT: return std::to_string(serialize_get_int(v));
    case SERIALIZE_TYPE_STRING: return serialize_get_string(v);
    case SERIALIZE_TYPE_NONE: return "-";
    default: return "tree";
  }
}

class BroadcastTest : public DaemonTest {
 protected:
  // The extra text is appended while the [General] section is still open. A bare line such as
  // client_allowed_uids=424242 therefore lands in [General], while text that starts with its own
  // header, such as [Connectivity], opens another section.
  void begin(const std::string& cfg = "") {
    config("[General]\nmax_iap_version=2\n" + cfg);
    ASSERT_TRUE(start());
  }
  ipod_device_session* add(const char* serial) {
    ipod_device_session* d = nullptr;
    // The device list changes only on the loop thread, so the record is created there. The lambda
    // fills the local d by reference, so on_loop has to finish before d is returned.
    on_loop([&] {
      d = ipod_device_add(ctx_);
      snprintf(d->serial, sizeof d->serial, "%s", serial);
      d->transport = IPOD_TRANSPORT_BLUETOOTH;
      ipod_device_install_callbacks(d);
    });
    return d;
  }
  // Events up to a marker broadcast after them: what was sent, in order.
  Events events_until_marker(RawClient& c, std::vector<Tree>* trees = nullptr) {
    // Sent from the loop thread after the events under test, so a client that has read the marker
    // has already read those events.
    on_loop([&] { ipod_broadcast_device_event(ctx_, "marker", nullptr, 0); });
    Events out;
    RawClient::Packet p;
    while (c.read(&p, 5000)) {
      // Replies to calls may share the connection with events; they are skipped and do not count
      // as a mismatch.
      if (p.code != IPOD_FN_EVENT) continue;
      std::string name = p.tree.s("event");
      if (name == "marker") return out;
      // The text is taken before the tree is moved away on the next step. Both vectors grow
      // together, so trees[i] belongs to out[i].
      out.emplace_back(name, text_of(p.tree.get("data")));
      if (trees) trees->push_back(std::move(p.tree));
    }
    ADD_FAILURE() << "no marker";
    return out;
  }
};

// Two clients see the same two events. Only connected_ipod carries the device's session number,
// and only for the client that opened the session; play_state_changed has -1 for both.
TEST_F(BroadcastTest, SessionNumberOnlyForTheBoundClientsDeviceEvents) {
  begin();
  ipod_device_session* d = add("S7");
  RawClient bound, unbound;
  Tree t = bound.call(IPOD_FN_OPEN_SESSION, serialize_int(0));
  ASSERT_EQ(t.i("result"), 1);
  unbound.call(IPOD_FN_HELLO);  // accepted by the daemon before any event
  on_loop([&] { connected_ipod(ctx_, d); });
  ipod_set_play_state(nullptr, d, 1);
  int number = static_cast<int>(d->session->number);
  struct Expect {
    RawClient* client;
    int connected_session;
  } cases[] = {{&bound, number}, {&unbound, -1}};
  // Each round broadcasts a marker to both clients. The unbound client stops at the one from the
  // first round, which already follows both events; the second marker stays unread.
  for (const Expect& e : cases) {
    std::vector<Tree> trees;
    Events got = events_until_marker(*e.client, &trees);
    // Must stop the test on a mismatch, because trees[0] and trees[1] are indexed below.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(trees[0].s("event"), "connected_ipod");
    EXPECT_EQ(trees[0].i("session"), e.connected_session);
    EXPECT_EQ(trees[0].s("serial"), "unknown");
    EXPECT_EQ(trees[1].s("event"), "play_state_changed");
    EXPECT_EQ(trees[1].i("session"), -1);
    EXPECT_EQ(trees[1].s("serial"), "S7");
  }
}

// The rows share one device and run in order, so state carries over: a row's expected events can
// depend on values set by an earlier one. Moving or removing a row can change what later rows
// should expect.
TEST_F(BroadcastTest, SlotRows) {
  begin("[Connectivity]\neap_protocol=com.example.one\n");
  ipod_device_session* d = add("S1");
  RawClient c;
  c.call(IPOD_FN_HELLO);  // accepted by the daemon before any event
  struct Row {
    const char* what;
    std::function<void()> act;
    Events expect;
  } rows[] = {
      {"title: index announced though unchanged",
       [&] { ipod_set_track_title(nullptr, d, "Song"); }, {{"track_index_changed", "0"}}},
      {"artist, album, draw, charge: silent",
       [&] {
         ipod_set_track_artist(nullptr, d, "A");
         ipod_set_track_album(nullptr, d, "B");
         ipod_set_current_draw(nullptr, d, 500);
         ipod_set_if_charge(nullptr, d, 1);
       },
       {}},
      {"position only on change",
       [&] {
         // The first call changes the position to 5 and is announced; the repeat leaves it at 5
         // and is silent.
         ipod_set_track_position(nullptr, d, 5);
         ipod_set_track_position(nullptr, d, 5);
       },
       {{"track_position_changed", "5"}}},
      {"track index always",
       [&] {
         ipod_set_track_index(nullptr, d, 4);
         // Leaves the index at 4, which is the value the length row below expects to be announced.
         ipod_set_track_index(nullptr, d, 4);
       },
       {{"track_index_changed", "4"}, {"track_index_changed", "4"}}},
      {"length announces the index", [&] { ipod_set_track_length(nullptr, d, 9000); },
       {{"track_index_changed", "4"}}},
      {"shuffle, repeat, play state on change",
       [&] {
         ipod_set_shuffle_mode(nullptr, d, 1);
         ipod_set_shuffle_mode(nullptr, d, 1);
         ipod_set_repeat_mode(nullptr, d, 2);
         ipod_set_play_state(nullptr, d, 1);
         ipod_set_play_state(nullptr, d, 1);
       },
       {{"shuffle_mode_changed", "1"}, {"repeat_mode_changed", "2"}, {"play_state_changed", "1"}}},
      {"sample rate by index, unknown index 0",
       [&] {
         // Index 7 gives 44100 once, since the repeat changes nothing. Index 9 has no rate, so the
         // value drops to 0, and that change is announced.
         ipod_set_sample_rate(nullptr, d, 7);
         ipod_set_sample_rate(nullptr, d, 7);
         ipod_set_sample_rate(nullptr, d, 9);
       },
       {{"samplerate_retrived", "44100"}, {"samplerate_retrived", "0"}}},
      {"protocol and init state always",
       [&] {
         ipod_set_protocol_in_use(nullptr, d, 2);
         ipod_set_protocol_in_use(nullptr, d, 2);
         ipod_set_init_state(nullptr, d, 1);
       },
       {{"protocolinuse", "2"}, {"protocolinuse", "2"}, {"init_state", "1"}}},
      {"library update, name, bluetooth text",
       [&] {
         ipod_set_medialibrary_update(nullptr, d, 3);
         ipod_set_current_device_name(nullptr, d, "Bob");
         // A null text reaches the client as an empty string, not as a value of type none, which
         // would read "-" here.
         ipod_set_bluetooth_connection(nullptr, d, nullptr);
       },
       {{"medialibrary_update", "3"}, {"ipod_device_name", "Bob"},
        {"bluetooth_connection_update", ""}}},
      {"artwork only for a positive flag",
       [&] {
         const uint8_t img[] = {1, 2, 3};
         // Flag 0 sends nothing, so only y.jpg is announced by the next call. Its three bytes are
         // what artwork_size is checked against after the rows.
         ipod_set_current_track_artwork(nullptr, d, 0, "x.jpg", img, 3);
         ipod_set_current_track_artwork(nullptr, d, 1, "y.jpg", img, 3);
       },
       {{"artwork_transfer_done", "y.jpg"}}},
      {"chapter, location, vehicle, wireless carplay: trees",
       [&] {
         ipod_set_chapter_index(nullptr, d, 2);
         ipod_set_chapter_index(nullptr, d, 2);
         ipod_set_location_information(nullptr, d, 0);
         ipod_set_vehicle_status_updates(nullptr, d, 0, 0);
         wireless_carplay_update_status(nullptr, d, 1);
       },
       {{"chapter_index_changed", "tree"}, {"location_information", "tree"},
        {"vehicle_status_updates", "tree"}, {"wireless_carplay_update", "tree"}}},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.what);
    r.act();
    // Reading up to a fresh marker after each row drains the client, so a surplus event fails the
    // row that caused it and does not leak into the next.
    EXPECT_EQ(events_until_marker(c), r.expect);
  }
  EXPECT_STREQ(d->name, "Bob");
  EXPECT_EQ(d->artwork_size, 3u);

  // Accessory data of the link reaches clients through slot 26.
  on_loop([&] { ipod_device_create_link(d); });
  ASSERT_NE(d->link_run_loop, nullptr);
  // The first two bytes are the session id in big-endian order, 0x12 0x34 giving 0x1234; the bytes
  // of "hi" after them are the payload.
  uint8_t ea[] = {0x12, 0x34, 'h', 'i'};
  ipod_iap_transport_iap2link_data_ready_callback(
      static_cast<iAP2LinkRunLoop*>(d->link_run_loop)->link, ea, sizeof ea, 3);
  std::vector<Tree> trees;
  ASSERT_EQ(events_until_marker(c, &trees), (Events{{"data_session", "tree"}}));
  serialize_value* data = trees[0].get("data");
  EXPECT_EQ(serialize_get_int(serialize_hash_get(data, "session_id")), 0x1234);
  EXPECT_EQ(serialize_hash_get(data, "protocol_index"), nullptr);
  EXPECT_EQ(serialize_type(serialize_hash_get(data, "data")), SERIALIZE_TYPE_BYTES);
}

// Runs the daemon once without a uid list and once with a list that admits only 424242, so the
// second case relies on the test process running under another uid. The ssid arrives in both
// cases; the passphrase is blanked in the second, though its key is still present.
TEST_F(BroadcastTest, PassphraseOnlyToAllowedClients) {
  struct Case {
    const char* cfg;
    const char* passphrase;
  } cases[] = {{"", "secret-pass"}, {"client_allowed_uids=424242\n", ""}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cfg);
    // The configuration is written before a start, so each case gets its own daemon, and the
    // device and client are made anew after it.
    stop();
    begin(k.cfg);
    ipod_device_session* d = add("W1");
    RawClient c;
    c.call(IPOD_FN_HELLO);
    // Created per case and before the first Wi-Fi call, so the log checks below cover both calls
    // of this case only.
    hu::LogCapture log;
    ipod_set_wifi_information(nullptr, d, 1, 2, "car-ap", "secret-pass");
    std::vector<Tree> trees;
    ASSERT_EQ(events_until_marker(c, &trees).size(), 1u);
    serialize_value* data = trees[0].get("data");
    EXPECT_STREQ(serialize_get_string(serialize_hash_get(data, "ssid")), "car-ap");
    EXPECT_STREQ(serialize_get_string(serialize_hash_get(data, "passphrase")), k.passphrase);
    on_loop([&] {
      snprintf(ctx_->accessory_wifi_ssid, sizeof ctx_->accessory_wifi_ssid, "acc-ap");
      snprintf(ctx_->accessory_wifi_passphrase, sizeof ctx_->accessory_wifi_passphrase, "acc-pass");
    });
    ipod_get_accessory_wifi_information(nullptr, d);
    // Finding the ssid line shows that the capture works, which gives the two absence checks below
    // their meaning. They hold in both cases, even where the client itself receives the
    // passphrase.
    EXPECT_TRUE(log.contains("Accessory Wi-Fi information : ssid = acc-ap"));
    EXPECT_FALSE(log.contains("secret-pass"));
    EXPECT_FALSE(log.contains("acc-pass"));
  }
}

}  // namespace
}  // namespace appledevd::test
