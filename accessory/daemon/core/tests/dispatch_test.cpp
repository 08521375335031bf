// Results of the iAP1 engine to the clients of a session: deferred replies
// by pending code, session events and session state.
#include <appledevd/devices.h>
#include <gtest/gtest.h>
#include <hu/logcapture.h>
#include <iap1/iap1.h>
#include <iap1/iap1_host.h>

#include <memory>
#include <string>

#include "daemon_fixture.h"

// Feeds hand-built result trees to the session dispatcher on the daemon's loop and checks what a
// real client then reads from its connection. The fixture starts the daemon, adds one device and
// binds a client to it by opening a session. Tests of deferred replies first put that client into
// a waiting state with a code and a request tid, then dispatch a tree and compare the packet that
// arrives. Event tests dispatch without a waiting client and read the broadcasts instead.
extern "C" void session_dispatch(ipod_session* session, serialize_value* tree);

namespace appledevd::test {
namespace {

class DispatchTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    ASSERT_TRUE(start());
    d_ = add_device({.serial = "D1", .protocol = 2});
    client_ptr_ = std::make_unique<RawClient>();  // the daemon is up now
    Tree t = client().call(IPOD_FN_OPEN_SESSION, serialize_int(0));
    ASSERT_EQ(t.i("result"), 1);
  }
  // The bound client waits with `code` for a reply to request `tid`.
  void wait_with(int code, uint16_t tid) {
    // Client state is changed on the loop thread. A failed ASSERT in here leaves only the lambda,
    // so the calling test still goes on.
    on_loop([&] {
      ipod_client* c = ctx_->clients;
      ASSERT_NE(c, nullptr);
      ipod_packet req{};
      req.tid = tid;
      // The reply prepared for an earlier wait is released before its pointer is overwritten.
      ipod_packet_free(c->prepared);
      c->prepared = client_reply_new(&req, nullptr, 0);
      c->pending = code;
    });
  }
  // Takes over `tree`: it is freed here once the dispatcher has run, so callers must not use it
  // afterwards.
  void dispatch(serialize_value* tree) {
    on_loop([&] { session_dispatch(d_->session, tree); });
    serialize_free(tree);
  }
  static serialize_value* one(const char* key, int value) {
    serialize_value* h = serialize_hash();
    serialize_hash_add(h, key, serialize_int(value));
    return h;
  }
  ipod_device_session* d_ = nullptr;
  // Held by pointer because a plain member would be constructed before SetUp has started the
  // daemon.
  std::unique_ptr<RawClient> client_ptr_;
  RawClient& client() { return *client_ptr_; }
};

TEST_F(DispatchTest, ResultKeysAnswerTheClientWaitingWithTheirCode) {
  // The last row stands for keys the dispatcher has no entry for: they go whole to a client
  // waiting with 25.
  struct Row {
    const char* key;
    int code;
    bool whole;  // the whole hash, else the key's value
  } rows[] = {
      {"played", 2, false},          {"went_next", 7, false},
      {"current_track_info", 24, true}, {"current_track_index", 32, false},
      {"sample_rate", 89, true},     {"chapter_index", 111, false},
      {"send_eap_datagram", 95, false}, {"request_lingo_version", 70, true},
      {"no_such_key", 25, true},
  };
  uint16_t tid = 1000;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.key);
    // Each row gets its own tid, from 1001 on, so a late reply to an earlier row cannot pass for
    // this one.
    wait_with(r.code, ++tid);
    dispatch(one(r.key, 42));
    RawClient::Packet p;
    ASSERT_TRUE(client().reply(&p));
    EXPECT_EQ(p.tid, tid);
    if (r.whole)
      EXPECT_EQ(p.tree.i(r.key), 42);
    else
      EXPECT_EQ(serialize_get_int(p.tree.v), 42);
  }
}

TEST_F(DispatchTest, WrongCodeLogsClientGoneAndLocationDataIsDropped) {
  wait_with(25, 7);
  {
    hu::LogCapture log;
    dispatch(one("played", 1));  // nobody waits with 2
    EXPECT_TRUE(log.contains("client gone. cannot reply"));
    dispatch(one("send_location_data", 1));
    EXPECT_TRUE(log.contains("send_location_data result dropped"));
  }
  // The client waiting with 25 gets the next artwork answer, not the above.
  dispatch(one("image_track", 3));
  RawClient::Packet p;
  // The mismatched result left the wait intact: tid 7 is still answered, and by the first reply
  // read.
  ASSERT_TRUE(client().reply(&p));
  EXPECT_EQ(p.tid, 7);
  EXPECT_EQ(p.tree.i("image_track"), 3);
}

TEST_F(DispatchTest, ModeChangedAndArrays) {
  dispatch(one("mode_changed", 2));  // only arms the timer
  on_loop([&] { EXPECT_EQ(d_->session->extended, 0); });
  // 1 comes first because the session starts at 0, so both passes change `extended`; the tids are
  // 51 and 50.
  for (int mode : {1, 0}) {
    SCOPED_TRACE(mode);
    wait_with(1, static_cast<uint16_t>(50 + mode));
    dispatch(one("mode_changed", mode));
    RawClient::Packet p;
    ASSERT_TRUE(client().reply(&p));
    EXPECT_EQ(p.tid, 50 + mode);
    EXPECT_EQ(p.tree.i("result"), mode);
    EXPECT_TRUE(p.tree.has("devices"));
    on_loop([&] { EXPECT_EQ(d_->session->extended, mode); });
  }
  // An array is matched by the name in its first element, and the client gets it with that name
  // included, hence two elements.
  wait_with(66, 80);
  serialize_value* a = serialize_array();
  serialize_array_add(a, serialize_string("get_db_track_info"));
  serialize_array_add(a, serialize_int(9));
  dispatch(a);
  RawClient::Packet p;
  ASSERT_TRUE(client().reply(&p));
  EXPECT_EQ(p.tid, 80);
  EXPECT_EQ(p.tree.count(), 2u);
}

TEST_F(DispatchTest, EventsOfTheEngine) {
  struct Row {
    std::vector<std::pair<const char*, int>> keys;  // after "event"
    const char* event;
    const char* broadcast;
  } rows[] = {
      // Both present: only the play state is announced.
      {{{"play_state", 1}, {"track_index", 4}}, "play_status_changed", "play_state_changed"},
      {{{"track_index", 4}}, "play_status_changed", "track_index_changed"},
      {{{"sample_rate", 44100}}, "digital_audio_lingo", "samplerate_retrived"},
      {{{"wifi_status", 1}}, "wifi_information", "wifi_information"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.broadcast);
    serialize_value* h = serialize_hash();
    serialize_hash_add(h, "event", serialize_string(r.event));
    for (auto& k : r.keys) serialize_hash_add(h, k.first, serialize_int(k.second));
    dispatch(h);
    // The marker is broadcast after the dispatch, so whatever is read before it came from the
    // dispatch. This proves that exactly one event was sent without waiting for a timeout.
    on_loop([&] { ipod_broadcast_device_event(ctx_, "marker", nullptr, 0); });
    std::vector<std::string> seen;
    RawClient::Packet p;
    while (client().read(&p) && p.tree.s("event") != "marker") seen.push_back(p.tree.s("event"));
    EXPECT_EQ(seen, std::vector<std::string>{r.broadcast});
  }
  // The rate from the third row is kept in the session, and the later Wi-Fi event leaves it alone.
  on_loop([&] { EXPECT_EQ(d_->session->sample_rate, 44100); });
}

// A result for a session no device has is logged and freed.
TEST_F(DispatchTest, ResultForAnUnknownSession) {
  auto c = std::make_unique<iap1_context>();
  c->session = d_;
  // The session pointer is valid, but no device has this handle, and the handle decides the
  // lookup.
  c->handle = 987654;
  hu::LogCapture log;
  on_loop([&] { sendReturnValue(c.get(), one("played", 1)); });
  EXPECT_TRUE(log.contains("Could not found dst: dst(987654)"));
}

}  // namespace
}  // namespace appledevd::test
