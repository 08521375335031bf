// Client connection against the fake daemon: packets, ids, reassembly,
// waits, sessions, reconnecting and the event thread.
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <hu/timestill.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "client_fixture.h"

#include <hu/clockpump.h>
#include <hu/failalloc.h>
#include <hu/testproc.h>

namespace appledev::test {
namespace {

TEST_F(ClientTest, ConnectSaysHelloAndKeepsTheDeviceList) {
  serialize_value* list = serialize_array();
  serialize_array_add(list, make_device("USB-1", 1, 0, 1, 4));
  serialize_array_add(list, make_device("BT-2", 2, 2, -1, -1));
  daemon.set_devices(list);
  connect();
  ASSERT_TRUE(daemon.wait_requests(1));
  Request hello = daemon.requests()[0];
  EXPECT_EQ(hello.code, JXQIPOD_FN_HELLO);
  // A request without a tree is a bare 12-byte header.
  const uint8_t expect[12] = {0xFE, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(memcmp(hello.header, expect, 12), 0);
  EXPECT_TRUE(hello.payload.empty());

  EXPECT_EQ(jxq_ipod_is_remote(client), 0);
  EXPECT_EQ(jxq_ipod_is_ready(client), 0);
  ASSERT_EQ(jxq_ipod_device_count(client), 2);
  EXPECT_STREQ(jxq_ipod_device_serial(client, 0), "USB-1");
  EXPECT_EQ(jxq_ipod_device_transport_mode(client, 0), 0);
  EXPECT_EQ(jxq_ipod_device_usb_bus(client, 0), 1);
  EXPECT_EQ(jxq_ipod_device_usb_address(client, 0), 4);
  EXPECT_EQ(jxq_ipod_device_rfcomm_id(client, 0), -1);
  EXPECT_EQ(jxq_ipod_device_protocol(client, 1), 2);
  EXPECT_EQ(jxq_ipod_device_transport_mode(client, 1), 2);
  // Invalid indexes.
  EXPECT_EQ(jxq_ipod_device_serial(client, 2), nullptr);
  EXPECT_EQ(jxq_ipod_device_transport_mode(client, -1), 0);
  EXPECT_EQ(jxq_ipod_device_protocol(client, -1), -1);
  EXPECT_EQ(jxq_ipod_device_used(client, 7), 0);

  int a = -1, b = -1, c = -1;
  getReleaseVersion(&a, &b, &c);
  EXPECT_EQ(a * 10000 + b * 100 + c, 20010);
}

TEST(ClientConnect, NoDaemonGivesNoHandle) {
  hu::test::TempRoot root;
  hu::LogCapture log;
  EXPECT_EQ(jxq_ipod_connect(nullptr), nullptr);
  EXPECT_TRUE(log.contains("connect_android_socket: Client connect error"));
  EXPECT_TRUE(log.contains("Could not connect appledevd."));
}

TEST_F(ClientTest, TransactionIdsSkipZeroAndFFFF) {
  connect();
  daemon.set_handler([](FakeDaemon&, const Request&) { return true; });  // never answers
  struct {
    uint16_t last, next;
  } cases[] = {{0, 1}, {1, 2}, {65533, 65534}, {65534, 1}, {65535, 1}};
  for (auto& c : cases) {
    client->last_tid = c.last;
    EXPECT_EQ(jxq_ipod_keep_alive(client), c.next) << c.last;
  }
  ASSERT_TRUE(daemon.wait_requests(1 + std::size(cases)));
  auto reqs = daemon.requests();
  for (size_t i = 0; i < std::size(cases); i++) {
    EXPECT_EQ(reqs[i + 1].tid, cases[i].next);
    EXPECT_EQ(reqs[i + 1].code, JXQIPOD_FN_KEEP_ALIVE);
  }
  // A full cycle never sends 0 or 65535.
  client->last_tid = 0;
  for (int i = 0; i < 65534; i++) jxq_ipod_keep_alive(client);
  EXPECT_EQ(client->last_tid, 65534);
  EXPECT_EQ(jxq_ipod_keep_alive(client), 1);
}

TEST_F(ClientTest, TwoPacketsInOneReadAreBothQueued) {
  connect();
  std::vector<uint8_t> both = make_packet(0xFD, 7, 3, nullptr);
  serialize_value* v = serialize_int(5);
  std::vector<uint8_t> second = make_packet(0xFD, 8, 3, v);
  serialize_free(v);
  both.insert(both.end(), second.begin(), second.end());
  daemon.send_raw(daemon.last_conn(), both);
  EXPECT_EQ(jxq_ipod_receive(client), 2);
  EXPECT_EQ(client->count.load(), 2);
}

TEST_F(ClientTest, SplitPacketIsQueuedOnceWhenComplete) {
  connect();
  serialize_value* v = serialize_string("a payload split across reads");
  std::vector<uint8_t> pkt = make_packet(0xFD, 9, 3, v);
  serialize_free(v);
  int conn = daemon.last_conn();
  // Header only partly, then the rest of header and part of payload, then the tail.
  std::vector<size_t> cuts = {5, 20, pkt.size()};
  size_t from = 0;
  int queued = 0;
  for (size_t cut : cuts) {
    daemon.send_raw(conn, std::vector<uint8_t>(pkt.begin() + from, pkt.begin() + cut));
    from = cut;
    int n = jxq_ipod_receive(client);
    EXPECT_EQ(n, cut == pkt.size() ? 1 : 0);
    queued += n;
  }
  EXPECT_EQ(queued, 1);
  _IPodClientPacket* p = jxq_ipod_wait_for_tid(client, 9);
  ASSERT_NE(p, nullptr);
  serialize_value* t = unserialize(p->data, p->length);
  EXPECT_STREQ(serialize_get_string(t), "a payload split across reads");
  serialize_free(t);
  jxq_ipod_packet_free(p);
}

TEST_F(ClientTest, ErrorCodeReplyReachesTheWaiterAndIsLogged) {
  connect();
  daemon.set_handler([](FakeDaemon& d, const Request& r) {
    if (r.code != JXQIPOD_FN_KEEP_ALIVE) return false;
    d.reply(r.conn, r.tid, serialize_int(-7), JXQIPOD_FN_ERROR);
    return true;
  });
  hu::LogCapture log;
  int tid = jxq_ipod_keep_alive(client);
  _IPodClientPacket* p = jxq_ipod_wait_for_tid(client, static_cast<uint16_t>(tid));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->opcode, JXQIPOD_FN_ERROR);
  jxq_ipod_packet_free(p);
  char text[64];
  snprintf(text, sizeof text, "Packet error: transaction id 0x%04x", tid);
  EXPECT_TRUE(log.contains(text));
}

TEST_F(ClientTest, SyncRepliesDecodeIntsAndErrors) {
  connect();
  std::atomic<int> mode{0};
  daemon.set_handler([&](FakeDaemon& d, const Request& r) {
    if (r.code != JXQIPOD_FN_KEEP_ALIVE) return false;
    if (mode == 0) d.reply(r.conn, r.tid, serialize_int(42));
    if (mode == 1) {
      serialize_value* h = serialize_hash();
      serialize_hash_add(h, "error", serialize_string("busy device"));
      serialize_hash_add(h, "errorno", serialize_int(-1));
      d.reply(r.conn, r.tid, h);
    }
    if (mode == 2) d.reply(r.conn, r.tid, nullptr);
    if (mode == 3) d.reply(r.conn, r.tid, serialize_string("odd"));
    return true;
  });
  EXPECT_EQ(jxq_ipod_keep_alive_sync(client), 42);
  mode = 1;
  EXPECT_EQ(jxq_ipod_keep_alive_sync(client), -1);
  EXPECT_STREQ(jxq_ipod_get_error_message(client), "busy device");
  mode = 2;
  EXPECT_EQ(jxq_ipod_keep_alive_sync(client), -1);
  mode = 3;
  EXPECT_EQ(jxq_ipod_keep_alive_sync(client), -1);
}

TEST_F(ClientTest, DefaultTimeoutFailsAfterSixToSevenSeconds) {
  connect();
  daemon.set_handler([](FakeDaemon&, const Request&) { return true; });
  hu::LogCapture log;
  hu::VirtualClock clock;
  int64_t start = hu_clock_monotonic_ns();
  std::atomic<bool> done{false};
  std::atomic<int> result{0};
  std::thread waiter([&] {
    result = jxq_ipod_keep_alive_sync(client);
    done = true;
  });
  // Steps of 100 ms, each once the waiter sits in the clock seam and has
  // looked at the time of the step before (60 s of real time at most).
  int64_t observed = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done && std::chrono::steady_clock::now() < end) {
    if (!clock.wait_sleepers(1, 1000) || done) continue;
    clock.advance_ms(100);
  }
  if (done) observed = hu_clock_monotonic_ns() - start;
  waiter.join();
  ASSERT_TRUE(done);
  EXPECT_EQ(result, -1);
  EXPECT_GT(observed, 6000000000LL);
  EXPECT_LE(observed, 7500000000LL);
  EXPECT_TRUE(log.contains("Transaction timeout tid: 2"));
  EXPECT_TRUE(log.contains("timeout: 5"));
}

TEST_F(ClientTest, SessionOpenAndClose) {
  serialize_value* list = serialize_array();
  serialize_array_add(list, make_device("ONE", 1));
  serialize_array_add(list, make_device("TWO", 2));
  daemon.set_devices(list);
  connect();

  EXPECT_EQ(jxq_ipod_open_session_sync(client, 0), 1);
  EXPECT_EQ(jxq_ipod_is_session_opened(client), 1);
  EXPECT_EQ(jxq_ipod_is_ready(client), 1);
  EXPECT_EQ(client->protocol.load(), 0);
  auto reqs = daemon.requests();
  serialize_value* sent = reqs.back().tree();
  EXPECT_EQ(reqs.back().code, JXQIPOD_FN_OPEN_SESSION);
  EXPECT_EQ(serialize_type(sent), SERIALIZE_TYPE_INT);
  EXPECT_EQ(serialize_get_int(sent), 0);
  serialize_free(sent);

  EXPECT_EQ(jxq_ipod_close_session_sync(client), 1);
  EXPECT_EQ(jxq_ipod_is_session_opened(client), 0);
  EXPECT_EQ(jxq_ipod_is_ready(client), 0);
  EXPECT_EQ(client->ready.load(), 0);

  // A refused open of an iAP2 device: not opened, but the device speaks iAP2.
  daemon.set_handler([](FakeDaemon& d, const Request& r) {
    if (r.code != JXQIPOD_FN_OPEN_SESSION) return false;
    serialize_value* h = serialize_hash();
    serialize_value* l = serialize_array();
    serialize_array_add(l, make_device("ONE", 1));
    serialize_array_add(l, make_device("TWO", 2));
    serialize_hash_add(h, "devices", l);
    serialize_hash_add(h, "result", serialize_int(0));
    d.reply(r.conn, r.tid, h);
    return true;
  });
  EXPECT_EQ(jxq_ipod_open_session_sync(client, 1), 0);
  EXPECT_EQ(jxq_ipod_is_session_opened(client), 0);
  EXPECT_EQ(client->protocol.load(), 2);
  EXPECT_EQ(client->ready.load(), 1);
  EXPECT_EQ(jxq_ipod_current_session(client), 1);

  // An error reply keeps its text and clears the flags.
  daemon.set_handler([](FakeDaemon& d, const Request& r) {
    if (r.code != JXQIPOD_FN_OPEN_SESSION) return false;
    serialize_value* h = serialize_hash();
    serialize_hash_add(h, "error", serialize_string("No such ipod item"));
    serialize_hash_add(h, "errorno", serialize_int(-1));
    d.reply(r.conn, r.tid, h);
    return true;
  });
  EXPECT_EQ(jxq_ipod_open_session_sync(client, 0), -1);
  EXPECT_STREQ(jxq_ipod_get_error_message(client), "No such ipod item");
  EXPECT_EQ(jxq_ipod_is_session_opened(client), 0);
  EXPECT_EQ(client->ready.load(), 0);
}

struct Replies {
  std::mutex mu;
  std::vector<std::tuple<uint16_t, int, std::string>> got;
  static void cb(jxq_ipod_client*, uint16_t tid, int result, const char* err, void* user) {
    auto* self = static_cast<Replies*>(user);
    std::lock_guard<std::mutex> lk(self->mu);
    self->got.emplace_back(tid, result, err ? err : "");
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(mu);
    return got.size();
  }
};

TEST_F(ClientTest, ReplyCallbackDecodesSessionAndOtherReplies) {
  connect();
  daemon.set_handler([](FakeDaemon& d, const Request& r) {
    if (r.code == JXQIPOD_FN_NOTIFY_ATTACHED) {
      serialize_value* h = serialize_hash();
      serialize_hash_add(h, "error", serialize_string("nope"));
      d.reply(r.conn, r.tid, h);
      return true;
    }
    if (r.code == JXQIPOD_FN_KEEP_ALIVE && r.tid % 2 == 0) {
      d.reply(r.conn, r.tid, nullptr);
      return true;
    }
    return false;
  });
  Replies replies;
  jxq_ipod_set_reply_cb(client, Replies::cb, &replies);
  int open = jxq_ipod_open_session(client, 0);
  int keep1 = jxq_ipod_keep_alive(client);   // odd id: int 1
  int keep2 = jxq_ipod_keep_alive(client);   // even id: no payload
  EXPECT_GT(jxq_ipod_notify_attached(client), 0);
  ASSERT_TRUE(pump_until([&] { return replies.size() >= 4; }));
  std::lock_guard<std::mutex> lk(replies.mu);
  EXPECT_EQ(replies.got[0], std::make_tuple(static_cast<uint16_t>(open), 1, std::string()));
  EXPECT_EQ(replies.got[1], std::make_tuple(static_cast<uint16_t>(keep1), 1, std::string()));
  EXPECT_EQ(replies.got[2], std::make_tuple(static_cast<uint16_t>(keep2), 0, std::string()));
  EXPECT_EQ(std::get<1>(replies.got[3]), 0);
  EXPECT_EQ(std::get<2>(replies.got[3]), "nope");
  EXPECT_EQ(jxq_ipod_is_session_opened(client), 1);
}

// The daemon's current connection breaks; the next pass must reconnect and
// say HELLO on a new connection that then answers requests.
void expect_reconnect(jxq_ipod_client* c, FakeDaemon& d, int conns_before) {
  ASSERT_TRUE(d.wait_connections(conns_before + 1));
  EXPECT_GE(jxq_ipod_fd(c), 0);
  EXPECT_EQ(jxq_ipod_keep_alive_sync(c), 1);
}

TEST_F(ClientTest, OrderlyCloseReconnects) {
  connect();
  daemon.close_conn(daemon.last_conn());
  EXPECT_EQ(jxq_ipod_receive(client), -1);
  expect_reconnect(client, daemon, 1);
}

TEST_F(ClientTest, ResetReconnects) {
  connect();
  daemon.pause_reading(true);
  jxq_ipod_keep_alive(client);  // unread data makes the close a reset
  usleep(20000);
  daemon.reset(daemon.last_conn());
  daemon.pause_reading(false);
  EXPECT_EQ(jxq_ipod_receive(client), -1);
  expect_reconnect(client, daemon, 1);
}

TEST_F(ClientTest, FailedSendForgetsTheSocketAndReconnects) {
  connect();
  daemon.close_conn(daemon.last_conn());
  hu::LogCapture log;
  // Writes into a closed peer fail at once (without a signal).
  int written = 0;
  for (int i = 0; i < 5 && written >= 0; i++) {
    _IPodClientPacket* p = jxq_ipod_packet_new();
    p->opcode = JXQIPOD_FN_KEEP_ALIVE;
    written = jxq_ipod_send_packet(client, p);
    jxq_ipod_packet_free(p);
  }
  EXPECT_EQ(written, -1);
  EXPECT_TRUE(log.contains("send error:"));
  EXPECT_EQ(jxq_ipod_fd(client), -1);
  EXPECT_EQ(jxq_ipod_is_ready(client), -1);
  EXPECT_EQ(jxq_ipod_receive(client), -1);
  expect_reconnect(client, daemon, 1);
}

TEST_F(ClientTest, OverlongAnnouncementDropsTheConnection) {
  connect();
  std::vector<uint8_t> header = {0xFD, 0, 0, 5, 3, 0, 0, 0, 0x01, 0x00, 0x00, 0x01};
  hu::LogCapture log;
  daemon.send_raw(daemon.last_conn(), header);
  EXPECT_EQ(jxq_ipod_receive(client), -1);
  EXPECT_TRUE(log.contains("too long"));
  expect_reconnect(client, daemon, 1);
}

TEST_F(ClientTest, ReconnectToFilesystemPath) {
  FakeDaemon by_path;
  std::string path = root.dir() + "/appledevd.sock";
  ASSERT_TRUE(by_path.listen_path(path));
  connect(path.c_str());
  daemon.close_conn(daemon.last_conn());
  EXPECT_EQ(jxq_ipod_receive(client), -1);
  ASSERT_TRUE(by_path.wait_requests(1));
  EXPECT_EQ(by_path.requests()[0].code, JXQIPOD_FN_HELLO);
  EXPECT_EQ(jxq_ipod_is_remote(client), 0);
  EXPECT_EQ(jxq_ipod_keep_alive_sync(client), 1);

  // A path that does not exist: logged, no socket.
  hu::LogCapture log;
  free(client->address);
  client->address = strdup((root.dir() + "/missing.sock").c_str());
  by_path.close_conn(by_path.last_conn());
  EXPECT_EQ(jxq_ipod_receive(client), -1);
  EXPECT_TRUE(log.contains("Could not find to " + root.dir() + "/missing.sock"));
  EXPECT_EQ(jxq_ipod_fd(client), -1);
}

TEST_F(ClientTest, ReconnectThroughEnvironmentToTcp) {
  FakeDaemon tcp;
  ASSERT_TRUE(tcp.listen_tcp(0));
  std::string addr = "127.0.0.1:" + std::to_string(tcp.port());
  setenv(JXQIPOD_DAEMON_ENV, addr.c_str(), 1);
  connect();
  EXPECT_EQ(jxq_ipod_is_remote(client), 0);
  daemon.close_conn(daemon.last_conn());
  EXPECT_EQ(jxq_ipod_receive(client), -1);
  unsetenv(JXQIPOD_DAEMON_ENV);
  ASSERT_TRUE(tcp.wait_requests(1));
  EXPECT_EQ(jxq_ipod_is_remote(client), 1);
  EXPECT_EQ(jxq_ipod_keep_alive_sync(client), 1);
}

TEST_F(ClientTest, NonBlockingSendWaitsForRoom) {
  FakeDaemon tcp;
  ASSERT_NO_FATAL_FAILURE(reconnect_over_tcp(tcp));

  // Far more than the socket buffers hold while the daemon is not reading.
  tcp.pause_reading(true);
  tcp.set_handler([](FakeDaemon&, const Request&) { return true; });
  std::vector<uint8_t> big(8 << 20, 0xAB);
  serialize_value* blob = serialize_bytes(big.data(), static_cast<uint32_t>(big.size()));
  std::atomic<int> written{0};
  std::thread sender([&] {
    _IPodClientPacket* p = jxq_ipod_packet_new();
    p->opcode = 107;
    p->data = blob;
    written = jxq_ipod_send_packet(client, p);
    p->data = nullptr;
    jxq_ipod_packet_free(p);
  });
  usleep(100000);
  tcp.pause_reading(false);
  sender.join();
  serialize_free(blob);
  EXPECT_EQ(written, 12 + 5 + static_cast<int>(big.size()));
  ASSERT_TRUE(tcp.wait_requests(2, 10000));
  EXPECT_EQ(tcp.requests()[1].payload.size(), 5 + big.size());
  EXPECT_GE(jxq_ipod_fd(client), 0);
}

// A peer that stops reading: the send gives up once the reply time-out has
// passed on the clock seam, and the next pass reconnects.
TEST_F(ClientTest, NonBlockingSendGivesUpAfterTheTimeoutOnTheClockSeam) {
  FakeDaemon tcp;
  ASSERT_NO_FATAL_FAILURE(reconnect_over_tcp(tcp));

  hu::LogCapture log;
  hu::VirtualClock clock;
  tcp.pause_reading(true);
  std::vector<uint8_t> big(8 << 20, 0xCD);
  serialize_value* blob = serialize_bytes(big.data(), static_cast<uint32_t>(big.size()));
  auto sent = std::async(std::launch::async, [&] {
    _IPodClientPacket* p = jxq_ipod_packet_new();
    p->opcode = 107;
    p->data = blob;
    int n = jxq_ipod_send_packet(client, p);
    p->data = nullptr;
    jxq_ipod_packet_free(p);
    return n;
  });
  ASSERT_TRUE(clock.wait_sleepers(1)) << "the send waits for room in the clock seam";
  clock.advance_ms(5000 + 1);
  ASSERT_EQ(sent.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_EQ(sent.get(), -1);
  EXPECT_TRUE(log.contains("send error: Connection timed out"));
  EXPECT_EQ(jxq_ipod_fd(client), -1);
  serialize_free(blob);
  tcp.pause_reading(false);
}

struct Events {
  std::mutex mu;
  std::vector<std::pair<uint32_t, std::string>> got;
  static void cb(jxq_ipod_client*, jxq_ipod_event* ev, void* user) {
    auto* self = static_cast<Events*>(user);
    std::lock_guard<std::mutex> lk(self->mu);
    self->got.emplace_back(ev->type, ev->serial);
  }
  size_t size() {
    std::lock_guard<std::mutex> lk(mu);
    return got.size();
  }
};

TEST_F(ClientTest, EventsWithoutCallbackAreDropped) {
  connect();
  daemon.push_event("play_state_changed", "SERIAL-A", serialize_int(1));
  EXPECT_EQ(jxq_ipod_read(client), 0);
  EXPECT_EQ(client->count.load(), 0);
  EXPECT_EQ(client->play_state, -1);

  Events events;
  jxq_ipod_set_event_cb(client, Events::cb, &events);
  daemon.push_event("play_state_changed", "SERIAL-A", serialize_int(2));
  ASSERT_TRUE(pump_until([&] { return events.size() == 1; }));
  EXPECT_EQ(client->play_state, 2);
}

TEST_F(ClientTest, EventsDuringSyncWaitAreDispatchedAndRepliesKept) {
  connect();
  Events events;
  jxq_ipod_set_event_cb(client, Events::cb, &events);
  daemon.set_handler([](FakeDaemon& d, const Request& r) {
    if (r.code != JXQIPOD_FN_KEEP_ALIVE) return false;
    d.push_event("media_changed", "SERIAL-A", nullptr);
    d.reply(r.conn, r.tid, serialize_int(3));
    return true;
  });
  EXPECT_EQ(jxq_ipod_keep_alive_sync(client), 3);
  EXPECT_TRUE(pump_until([&] { return events.size() == 1; }));
}

// An event thread that cannot start: the call answers -1 with the error
// message set and the handle goes on (its requests answered); once threads
// start again the next call starts it and events arrive.
TEST_F(ClientTest, EventThreadThatCannotStartIsRefusedNotFatal) {
  connect();
  Events events;
  jxq_ipod_set_event_cb(client, Events::cb, &events);
  hu::test::fail_thread_start_at(1);
  const int r = jxq_ipod_set_loopthread(client, 1);
  const bool failed = hu::test::thread_start_failed();
  hu::test::fail_thread_start_at(0);
  ASSERT_TRUE(failed);
  EXPECT_EQ(-1, r);
  ASSERT_NE(nullptr, jxq_ipod_get_error_message(client));
  EXPECT_STREQ("cannot create the event thread", jxq_ipod_get_error_message(client));
  daemon.set_handler([](FakeDaemon& d, const Request& q) {
    if (q.code != JXQIPOD_FN_KEEP_ALIVE) return false;
    d.reply(q.conn, q.tid, serialize_int(1));
    return true;
  });
  EXPECT_EQ(1, jxq_ipod_keep_alive_sync(client));
  daemon.set_handler(nullptr);
  EXPECT_EQ(0, jxq_ipod_set_loopthread(client, 1));
  daemon.push_event("fail_to_detect", "SERIAL-A", nullptr);
  EXPECT_TRUE(hu::test::wait_started([&] { return events.size() > 0; }, 10000));
  EXPECT_EQ(0, jxq_ipod_set_loopthread(client, 0));
}

TEST_F(ClientTest, EventThreadDeliversAndStopsPromptly) {
  connect();
  // From here virtual time stands still: a _sync request or a stop that
  // waited for a receive pass, the answer's time-out or any other time would
  // never return, whatever the load. The real times are only reported.
  hu::VirtualClock clock;
  Events events;
  jxq_ipod_set_event_cb(client, Events::cb, &events);
  jxq_ipod_set_loopthread(client, 1);
  daemon.push_event("fail_to_detect", "SERIAL-A", nullptr);
  const auto delivered = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (events.size() == 0 && std::chrono::steady_clock::now() < delivered)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(events.size(), 1u);
  // _sync requests work beside the thread, each answer behind an event: the
  // thread may queue the answer and end its pass just as the request's wait
  // begins (a quarter of a second of them at most).
  daemon.set_handler([](FakeDaemon& d, const Request& r) {
    if (r.code != JXQIPOD_FN_KEEP_ALIVE) return false;
    d.push_event("media_changed", "SERIAL-A", nullptr);
    d.reply(r.conn, r.tid, serialize_int(1));
    return true;
  });
  int answered = 0, asked = 0;
  int64_t ms[4] = {};
  EXPECT_TRUE(hu::test::returns_with_time_still(clock, [&] {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
    do {
      asked++;
      answered += jxq_ipod_keep_alive_sync(client) == 1;
    } while (asked < 200 && std::chrono::steady_clock::now() < end);
  }, &ms[3]));
  EXPECT_EQ(answered, asked);
  daemon.set_handler(nullptr);
  EXPECT_TRUE(hu::test::returns_with_time_still(clock, [&] { jxq_ipod_set_loopthread(client, 0); }, &ms[0]));
  // Stopping while the thread waits for the HELLO of a reconnect.
  daemon.set_handler([](FakeDaemon&, const Request& r) { return r.code == JXQIPOD_FN_HELLO; });
  size_t before = daemon.requests().size();
  daemon.close_conn(daemon.last_conn());
  jxq_ipod_set_loopthread(client, 1);
  ASSERT_TRUE(daemon.wait_requests(before + 1));
  EXPECT_EQ(daemon.requests().back().code, JXQIPOD_FN_HELLO);
  EXPECT_TRUE(hu::test::returns_with_time_still(clock, [&] { jxq_ipod_set_loopthread(client, 0); }, &ms[1]))
      << "waited for the HELLO's answer";
  // Closing with the thread running stops it too.
  jxq_ipod_set_loopthread(client, 1);
  EXPECT_TRUE(hu::test::returns_with_time_still(clock, [&] { jxq_ipod_close(client); }, &ms[2]));
  client = nullptr;
  printf("%d requests in %lld ms, stops in %lld, %lld and %lld ms\n", asked, (long long)ms[3],
         (long long)ms[0], (long long)ms[1], (long long)ms[2]);
}

// Lost wake-ups between a wait and the thread that reads for it. The
// library's receive hook holds a pass at its start (before it looks for
// what it waits for) until the reading thread has queued that and ended its
// pass; virtual time stands still, so a pass that then waits on the socket
// for what is already queued never ends.
bool wait_real(const std::function<bool()>& pred, int timeout_ms = 10000) {
  auto call = [](void* f) { return (*static_cast<const std::function<bool()>*>(f))() ? 1 : 0; };
  return hu_clock_wait_real(call, const_cast<std::function<bool()>*>(&pred), timeout_ms) == 0;
}

bool reply_queued(jxq_ipod_client* c, int tid) {
  pthread_mutex_lock(&c->send_lock);
  bool found = false;
  for (_IPodClientPacket* p = c->head.next; p; p = p->next)
    found |= p->transfer_id == tid && p->opcode != JXQIPOD_FN_EVENT;
  pthread_mutex_unlock(&c->send_lock);
  return found;
}

bool event_queued(jxq_ipod_client* c) {
  pthread_mutex_lock(&c->send_lock);
  bool found = false;
  for (_IPodClientPacket* p = c->head.next; p; p = p->next) found |= p->opcode == JXQIPOD_FN_EVENT;
  pthread_mutex_unlock(&c->send_lock);
  return found;
}

struct ReadRole {
  bool reading;
  uint64_t pass;
};
ReadRole read_role(jxq_ipod_client* c) {
  pthread_mutex_lock(&c->read_lock);
  ReadRole r{c->reading, c->read_pass};
  pthread_mutex_unlock(&c->read_lock);
  return r;
}

enum class Hold {
  kNone,
  // The wait's first pass: until another thread reads again after the pass
  // that queued the reply.
  kReaderAgain,
  // The wait's first pass: until the event thread, having queued the reply,
  // is held at its next turn (nobody reads).
  kEventThreadHeld,
  // The event thread's turn: until a wait's pass queued an event and the
  // wait reads again.
  kTurnUntilEventQueued,
};
std::atomic<Hold> g_hold{Hold::kNone};
thread_local bool t_hold_wait = false;  // this thread's next wait is held
std::atomic<bool> g_hold_turn{false};   // the event thread's next turn is held
FakeDaemon* g_daemon = nullptr;
std::atomic<int> g_conn{-1};
std::atomic<int> g_tid{-1};  // the reply the held wait looks for
std::atomic<bool> g_turn_held{false};
std::atomic<bool> g_release{false};
std::atomic<bool> g_hold_done{false};

void hold_hook(jxq_ipod_client* c, int want) {
  const Hold h = g_hold.load();
  if (want >= 0 && t_hold_wait) {
    t_hold_wait = false;
    const uint64_t pass = read_role(c).pass;
    g_tid = want;
    g_daemon->reply(g_conn, static_cast<uint16_t>(want), serialize_int(1));
    if (h == Hold::kReaderAgain)
      g_hold_done = wait_real([&] {
        ReadRole r = read_role(c);
        return reply_queued(c, want) && r.reading && r.pass > pass;
      });
    else if (h == Hold::kEventThreadHeld)
      g_hold_done = wait_real([] { return g_turn_held.load(); });
    return;
  }
  if (want != -1) return;
  if (h == Hold::kEventThreadHeld && !g_turn_held && g_tid >= 0 && reply_queued(c, g_tid)) {
    g_turn_held = true;
    wait_real([] { return g_release.load(); }, 30000);
  } else if (h == Hold::kTurnUntilEventQueued && g_hold_turn.exchange(false)) {
    const uint64_t pass = read_role(c).pass;
    g_turn_held = true;
    g_hold_done = wait_real([&] {
      ReadRole r = read_role(c);
      return event_queued(c) && r.reading && r.pass > pass;
    });
  }
}

// Sets the hook for a test and takes it away, holds let go, at its end.
struct HoldHook {
  HoldHook(FakeDaemon& d, Hold h) {
    g_daemon = &d;
    g_conn = d.last_conn();
    g_tid = -1;
    g_turn_held = false;
    g_release = false;
    g_hold_done = false;
    g_hold_turn = false;
    g_hold = h;
    jxq_test_receive_hook = hold_hook;
  }
  ~HoldHook() {
    g_release = true;
    jxq_test_receive_hook = nullptr;
    g_hold = Hold::kNone;
  }
};

// Answers of KEEP_ALIVE wait for the hook (or the test) to send them.
bool hold_keep_alive(FakeDaemon&, const Request& r) { return r.code == JXQIPOD_FN_KEEP_ALIVE; }

// The event thread queues the reply, ends its pass and reads again before
// the wait looks: the wait finds the reply rather than waiting for the
// event thread's pass.
TEST_F(ClientTest, EventThreadReadingAgainLeavesAWaitTheReplyItQueued) {
  connect();
  hu::VirtualClock clock;
  daemon.set_handler(hold_keep_alive);
  HoldHook hook(daemon, Hold::kReaderAgain);
  jxq_ipod_set_loopthread(client, 1);
  int answer = 0;
  EXPECT_TRUE(hu::test::returns_with_time_still(clock, [&] {
    t_hold_wait = true;
    answer = jxq_ipod_keep_alive_sync(client);
  })) << "the wait waited for the event thread's pass";
  EXPECT_TRUE(g_hold_done.load());
  EXPECT_EQ(answer, 1);
  EXPECT_TRUE(hu::test::returns_with_time_still(clock, [&] { jxq_ipod_set_loopthread(client, 0); }));
}

// The event thread queues the reply, ends its pass and reads no more for a
// while: the wait finds the reply rather than reading for it.
TEST_F(ClientTest, EventThreadHeldAfterItsPassLeavesAWaitTheReplyItQueued) {
  connect();
  hu::VirtualClock clock;
  daemon.set_handler(hold_keep_alive);
  {
    HoldHook hook(daemon, Hold::kEventThreadHeld);
    jxq_ipod_set_loopthread(client, 1);
    int answer = 0;
    EXPECT_TRUE(hu::test::returns_with_time_still(clock, [&] {
      t_hold_wait = true;
      answer = jxq_ipod_keep_alive_sync(client);
    })) << "the wait read for a reply already queued";
    EXPECT_TRUE(g_hold_done.load());
    EXPECT_EQ(answer, 1);
  }
  EXPECT_TRUE(hu::test::returns_with_time_still(clock, [&] { jxq_ipod_set_loopthread(client, 0); }));
}

// A wait's pass queues an event (its reply is still to come) and the wait
// reads on, just as the event thread's turn begins: the turn hands the
// event out rather than waiting for the wait's pass, which ends only with
// the reply.
TEST_F(ClientTest, EventThreadHandsOutAnEventAWaitQueuedAsItsTurnBegins) {
  connect();
  hu::VirtualClock clock;
  Events events;
  jxq_ipod_set_event_cb(client, Events::cb, &events);
  daemon.set_handler([](FakeDaemon& d, const Request& r) {
    if (r.code != JXQIPOD_FN_KEEP_ALIVE) return false;
    g_tid = r.tid;
    d.push_event("media_changed", "SERIAL-A", nullptr);
    return true;
  });
  HoldHook hook(daemon, Hold::kTurnUntilEventQueued);
  g_hold_turn = true;
  jxq_ipod_set_loopthread(client, 1);
  ASSERT_TRUE(wait_real([] { return g_turn_held.load(); }));
  std::future<int> answer = std::async(std::launch::async, [&] { return jxq_ipod_keep_alive_sync(client); });
  EXPECT_TRUE(wait_real([&] { return events.size() == 1; })) << "the event waited for the reply";
  EXPECT_TRUE(g_hold_done.load());
  EXPECT_TRUE(wait_real([] { return g_tid >= 0; }));
  daemon.reply(g_conn, static_cast<uint16_t>(g_tid.load()), serialize_int(1));
  // Failed, the wait still ends: at its time-out, virtual time moving on.
  while (answer.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) clock.advance_ms(3600 * 1000);
  EXPECT_EQ(answer.get(), 1);
  EXPECT_TRUE(hu::test::returns_with_time_still(clock, [&] { jxq_ipod_set_loopthread(client, 0); }));
}

// Two waits, no event thread: the first reads, queues the second's reply
// and reads on for its own before the second looks. The second finds its
// reply rather than waiting for the first's pass.
std::atomic<int> g_first_tid{-1};

TEST_F(ClientTest, SyncWaitFindsTheReplyAnotherWaitQueued) {
  connect();
  hu::VirtualClock clock;
  g_first_tid = -1;
  daemon.set_handler([](FakeDaemon&, const Request& r) {
    if (r.code != JXQIPOD_FN_KEEP_ALIVE) return false;
    int none = -1;
    g_first_tid.compare_exchange_strong(none, r.tid);
    return true;
  });
  HoldHook hook(daemon, Hold::kReaderAgain);
  std::future<int> first = std::async(std::launch::async, [&] { return jxq_ipod_keep_alive_sync(client); });
  EXPECT_TRUE(wait_real([&] { return g_first_tid >= 0 && read_role(client).reading; }));
  int answer = 0;
  EXPECT_TRUE(hu::test::returns_with_time_still(clock, [&] {
    t_hold_wait = true;
    answer = jxq_ipod_keep_alive_sync(client);
  })) << "the second wait waited for the first one's pass";
  EXPECT_TRUE(g_hold_done.load());
  EXPECT_EQ(answer, 1);
  daemon.reply(g_conn, static_cast<uint16_t>(g_first_tid.load()), serialize_int(1));
  while (first.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready) clock.advance_ms(3600 * 1000);
  EXPECT_EQ(first.get(), 1);
}

}  // namespace
}  // namespace appledev::test

namespace appledev::test {
namespace {

// The connect with each of its allocations failing and with 0 to 5
// descriptors free: a handle (then closed) or null; never an exception,
// no descriptor kept, and the next connect works.
TEST_F(ClientTest, ConnectShortOfMemoryOrDescriptorsKeepsNothing) {
  hu::test::start_hang_guard();
  const int fds = hu::test::process_fds(getpid());
  const auto open = [] { return jxq_ipod_connect(nullptr); };
  const auto check = [&](const std::string& at, jxq_ipod_client* c) {
    if (c) jxq_ipod_close(c);
    EXPECT_TRUE(hu::test::wait_started([&] { return hu::test::process_fds(getpid()) == fds; }, 10000))
        << at << ": " << hu::test::process_fd_targets(getpid());
  };
  {
    // A reply lost for want of memory is waited for up to the time-out.
    hu::VirtualClock clock;
    hu::test::ClockPump pump(clock);
    const long made = hu::test::walk_failing_allocations(
        "jxq_ipod_connect", open, [&](long n, bool, jxq_ipod_client* c) { check("allocation " + std::to_string(n), c); });
    EXPECT_GT(made, 0);
  }
  hu::test::walk_descriptor_limits("jxq_ipod_connect", open,
                                   [&](int extra, jxq_ipod_client* c) { check(std::to_string(extra) + " free", c); });
  connect();
}

}  // namespace
}  // namespace appledev::test
