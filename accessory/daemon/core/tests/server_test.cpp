// Client server: packet reading, dispatch tables, iAP1 serialisation,
// connection ends, the payload bound and broken pipes.
#include <android/log.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <hu/clock.h>
#include <hu/logcapture.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "../core_internal.h"
#include "daemon_fixture.h"

namespace appledevd::test {
namespace {

// Test operations in the iAP1 table: "hold" waits for a device result,
// "note" answers at once. Both record the order in which they ran.
std::mutex g_order_mu;
std::vector<std::pair<uint32_t, uint16_t>> g_order;  // (client id, tid)

constexpr int kHold = 8;
constexpr int kNote = 12;

ipod_packet* hold_op(ipod_client* c, ipod_packet* req, serialize_value*) {
  {
    std::lock_guard<std::mutex> lk(g_order_mu);
    g_order.emplace_back(c->id, req->tid);
  }
  client_prepare_reply(c, req, kHold);
  return nullptr;
}

ipod_packet* note_op(ipod_client* c, ipod_packet* req, serialize_value*) {
  {
    std::lock_guard<std::mutex> lk(g_order_mu);
    g_order.emplace_back(c->id, req->tid);
  }
  return client_reply_new(req, serialize_int(static_cast<int>(req->tid)), 1);
}

class ServerTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    {
      std::lock_guard<std::mutex> lk(g_order_mu);
      g_order.clear();
    }
    old_hold_ = client_dispatch_register(1, kHold, hold_op);
    old_note_ = client_dispatch_register(1, kNote, note_op);
    ASSERT_TRUE(start());
  }
  void TearDown() override {
    DaemonTest::TearDown();
    client_dispatch_register(1, kHold, old_hold_);
    client_dispatch_register(1, kNote, old_note_);
  }
  ipod_client_handler old_hold_ = nullptr, old_note_ = nullptr;
  std::vector<std::pair<uint32_t, uint16_t>> order() {
    std::lock_guard<std::mutex> lk(g_order_mu);
    return g_order;
  }
  // The daemon's id of the newest client.
  uint32_t newest_client_id() {
    uint32_t id = 0;
    on_loop([&] { id = ctx_->clients ? ctx_->clients->id : 0; });
    return id;
  }
  // Waits until the device is busy with n requests queued behind.
  bool wait_queued(ipod_device_session* d, size_t n) {
    return wait_loop([&] { return d->busy && (d->queue ? d->queue->entries.size() : 0) == n; });
  }
  void open(RawClient& c, int index) {
    Tree t = c.call(IPOD_FN_OPEN_SESSION, serialize_int(index));
    ASSERT_EQ(t.i("result"), 1);
  }
};

TEST_F(ServerTest, PacketInPiecesIsDispatchedOnce) {
  RawClient c;
  ASSERT_TRUE(c.ok());
  std::vector<uint8_t> p =
      RawClient::packet(7, IPOD_FN_GET_CONFIG, texts({"acc_model"}));
  for (size_t i = 0; i < p.size(); i++) {
    ASSERT_TRUE(c.send_bytes({p[i]}));
    if (i % 5 == 0) usleep(2000);
  }
  RawClient::Packet r;
  ASSERT_TRUE(c.reply(&r));
  EXPECT_EQ(r.tid, 7);
  EXPECT_EQ(r.kind, 0xFD);
  EXPECT_EQ(r.code, IPOD_FN_RETURN);
  EXPECT_EQ(r.tree.s("config_val"), "");
  EXPECT_EQ(r.tree.i("config_val_errorcode"), 0);
  EXPECT_FALSE(c.reply(&r, 100)) << "a second reply for one request";
}

TEST_F(ServerTest, UnsupportedCodesAnswerMinusTwoByProtocol) {
  add_device({.serial = "A1", .protocol = 1});
  add_device({.serial = "A2", .protocol = 2});
  struct Case {
    int bind;  // -1 unbound, else device index
    int code;
    const char* text;
  } cases[] = {
      {-1, 200, "Unable to process operation"},
      {-1, 133 + 2, "Unable to process operation"},  // past the common table
      {0, 33, "Feature not supported for protocol IAP1"},
      {0, 109, "Feature not supported for protocol IAP1"},
      {0, 59, "Feature not supported for protocol IAP1"},  // no operation in either table
      {1, 59, "Feature not supported for protocol IAP2"},
      {1, 250, "Feature not supported for protocol IAP2"},
  };
  for (const Case& k : cases) {
    RawClient c;
    if (k.bind >= 0) open(c, k.bind);
    Tree t = c.call(static_cast<uint8_t>(k.code));
    EXPECT_EQ(t.i("errorno"), -2) << k.code;
    EXPECT_EQ(t.s("error"), k.text) << k.code;
  }
}

TEST_F(ServerTest, OpenSessionErrors) {
  add_device({.serial = "A1"});
  add_device({.serial = "A2"});
  RawClient c;
  Tree none = c.call(IPOD_FN_OPEN_SESSION);
  EXPECT_EQ(none.i("errorno"), -1);
  EXPECT_EQ(none.s("error"), "invalid argument");
  Tree text = c.call(IPOD_FN_OPEN_SESSION, serialize_string("0"));
  EXPECT_EQ(text.s("error"), "invalid argument");
  Tree far = c.call(IPOD_FN_OPEN_SESSION, serialize_int(5));
  EXPECT_EQ(far.s("error"), "No such ipod item");
  Tree neg = c.call(IPOD_FN_OPEN_SESSION, serialize_int(-1));
  EXPECT_EQ(neg.s("error"), "No such ipod item");
  Tree closed = c.call(IPOD_FN_CLOSE_SESSION);
  EXPECT_EQ(closed.s("error"), "session is not opened");
}

TEST_F(ServerTest, TwoClientsOnOneIap1DeviceAreServedInOrder) {
  ipod_device_session* d = add_device({.serial = "I1", .protocol = 1});
  RawClient a;
  open(a, 0);
  uint32_t a_id = newest_client_id();
  RawClient b;
  open(b, 0);
  uint32_t b_id = newest_client_id();

  ASSERT_TRUE(a.send(1, kHold));
  // The device is busy until the held request is answered: these queue,
  // each after the one before has reached the queue.
  ASSERT_TRUE(wait_queued(d, 0));
  ASSERT_TRUE(b.send(1, kNote));
  ASSERT_TRUE(wait_queued(d, 1));
  ASSERT_TRUE(a.send(2, kNote));
  ASSERT_TRUE(wait_queued(d, 2));
  ASSERT_TRUE(b.send(2, kNote));
  ASSERT_TRUE(wait_queued(d, 3));
  RawClient::Packet p;
  EXPECT_FALSE(b.reply(&p, 150)) << "answered while the device was busy " << int(p.code) << " tid " << p.tid << " kind " << int(p.kind);
  ASSERT_EQ(order().size(), 1u);

  on_loop([&] {
    Tree v(serialize_int(99));
    reply_client(d->session, kHold, v.v);  // the value stays the caller's
  });
  ASSERT_TRUE(a.reply(&p));
  EXPECT_EQ(p.tid, 1);
  EXPECT_EQ(serialize_get_int(p.tree.v), 99);
  ASSERT_TRUE(b.reply(&p));
  EXPECT_EQ(p.tid, 1);
  ASSERT_TRUE(a.reply(&p));
  EXPECT_EQ(p.tid, 2);
  ASSERT_TRUE(b.reply(&p));
  EXPECT_EQ(p.tid, 2);
  std::vector<std::pair<uint32_t, uint16_t>> want = {
      {a_id, 1}, {b_id, 1}, {a_id, 2}, {b_id, 2}};
  EXPECT_EQ(order(), want);
  on_loop([&] { EXPECT_EQ(d->busy, 0); EXPECT_EQ(d->tid_in_progress, -1); });
}

TEST_F(ServerTest, ClientLeavingMidRequestLetsTheNextRun) {
  ipod_device_session* d = add_device({.serial = "I1", .protocol = 1});
  RawClient a, b;
  open(a, 0);
  open(b, 0);
  hu::LogCapture log;
  // Each request reaches the device's queue before the next is sent: the
  // daemon reads two clients in no fixed order.
  ASSERT_TRUE(a.send(1, kHold));
  ASSERT_TRUE(wait_queued(d, 0));
  ASSERT_TRUE(a.send(2, kNote));  // queued behind its own held request, dropped with it
  ASSERT_TRUE(wait_queued(d, 1));
  ASSERT_TRUE(b.send(5, kNote));
  ASSERT_TRUE(wait_queued(d, 2));
  RawClient::Packet p;
  EXPECT_FALSE(b.reply(&p, 100));
  a.close_now();
  ASSERT_TRUE(b.reply(&p));
  EXPECT_EQ(p.tid, 5);
  EXPECT_TRUE(log.contains("client removed while command in progress.", "client"));
  EXPECT_EQ(order().size(), 2u) << "the leaving client's queued request must not run";
}

TEST_F(ServerTest, RequestsWithoutReplyReleaseTheIap1Device) {
  add_device({.serial = "I1", .protocol = 1});
  RawClient c;
  open(c, 0);
  // Nothing answers these; the device must not stay busy.
  ASSERT_TRUE(c.send(1, IPOD_FN_NOTIFY_ATTACHED));
  ASSERT_TRUE(c.send(2, IPOD_FN_ACCESSORY_WIFI_CONFIGURATION, serialize_int(3)));
  serialize_value* unknown = texts({"no-such-command"});
  ASSERT_TRUE(c.send(3, IPOD_FN_HEALTH_EXAMINE, unknown));
  Tree t = c.call(IPOD_FN_KEEP_ALIVE);
  EXPECT_EQ(t.i("result"), 1);
}

TEST_F(ServerTest, OverlongHeaderDropsOnlyThatClient) {
  RawClient bad, good;
  ASSERT_TRUE(good.ok());
  hu::LogCapture log;
  ASSERT_TRUE(bad.send_bytes(RawClient::header(1, IPOD_FN_KEEP_ALIVE, 1024 * 1024 + 1)));
  EXPECT_TRUE(bad.wait_closed());
  EXPECT_TRUE(log.contains("dropping the connection", "client"));
  Tree t = good.call(IPOD_FN_KEEP_ALIVE);
  EXPECT_EQ(t.i("result"), 1);
  // Exactly the limit is still read.
  RawClient edge;
  ASSERT_TRUE(edge.send_bytes(RawClient::header(2, IPOD_FN_KEEP_ALIVE, 1024 * 1024)));
  ASSERT_TRUE(edge.send_bytes(std::vector<uint8_t>(1024 * 1024, 0)));
  RawClient::Packet p;
  ASSERT_TRUE(edge.reply(&p));
  EXPECT_EQ(p.tree.i("result"), 1);
}

TEST_F(ServerTest, SessionUseCountWithTwoClients) {
  add_device({.serial = "U1"});
  RawClient a, b;
  Tree ra = a.call(IPOD_FN_OPEN_SESSION, serialize_int(0));
  Tree rb = b.call(IPOD_FN_OPEN_SESSION, serialize_int(0));
  EXPECT_EQ(ra.i("result"), 1);
  EXPECT_EQ(rb.i("result"), 1);
  ipod_device_session* d = nullptr;
  on_loop([&] { d = ctx_->devices; });
  int count = -1, entries = 0;
  on_loop([&] {
    count = d->session->use_count;
    for (ipod_session_client* e = d->session->clients; e; e = e->next) entries++;
  });
  EXPECT_EQ(count, 1);
  EXPECT_EQ(entries, 2);
  Tree closed = a.call(IPOD_FN_CLOSE_SESSION);
  EXPECT_EQ(closed.i("result"), 1);
  Tree dev0(serialize_dup(serialize_array_get(closed.get("devices"), 0)));
  EXPECT_EQ(dev0.i("used"), 0) << "the count drops although the second client stays";
  entries = 0;
  on_loop([&] {
    for (ipod_session_client* e = d->session->clients; e; e = e->next) entries++;
  });
  EXPECT_EQ(entries, 1);
  // A second OPEN_SESSION moves the client to the other device.
  add_device({.serial = "U2"});
  Tree moved = b.call(IPOD_FN_OPEN_SESSION, serialize_int(1));
  EXPECT_EQ(moved.i("result"), 1);
  on_loop([&] { EXPECT_EQ(d->session->clients, nullptr); });
}

TEST_F(ServerTest, LibraryClientHelloAndKeepAlive) {
  add_device({.serial = "L1", .name = "Lib phone", .transport = IPOD_TRANSPORT_BLUETOOTH,
              .rfcomm = 3});
  jxq_ipod_client* c = jxq_ipod_connect(nullptr);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(jxq_ipod_device_count(c), 1);
  EXPECT_STREQ(jxq_ipod_device_serial(c, 0), "L1");
  EXPECT_EQ(jxq_ipod_device_transport_mode(c, 0), 2);
  EXPECT_EQ(jxq_ipod_device_rfcomm_id(c, 0), 3);
  EXPECT_EQ(jxq_ipod_open_session_sync(c, 0), 1);
  EXPECT_EQ(jxq_ipod_is_session_opened(c), 1);
  EXPECT_EQ(jxq_ipod_close_session_sync(c), 1);
  jxq_ipod_close(c);
}

TEST_F(ServerTest, DeviceRemovalUnbindsItsClients) {
  ipod_device_session* d = add_device({.serial = "R1", .protocol = 1});
  RawClient c;
  open(c, 0);
  ASSERT_TRUE(c.send(1, kHold));
  remove_device(d);
  RawClient::Packet ev;
  bool saw = false;
  while (c.read(&ev, 1000)) {
    if (ev.code == IPOD_FN_EVENT && ev.tree.s("event") == "disconnected_ipod") {
      saw = true;
      EXPECT_EQ(std::string(serialize_get_string(ev.tree.get("data"))), "R1");
      break;
    }
  }
  EXPECT_TRUE(saw);
  Tree t = c.call(IPOD_FN_CLOSE_SESSION);
  EXPECT_EQ(t.s("error"), "session is not opened") << "the client is unbound";
  auto msgs = Recorder::get().iap1_of_type(53);
  ASSERT_EQ(msgs.size(), 1u);
}

// The device goes with one request in progress and others queued behind
// it: every one of them is answered, the queued ones too.
TEST_F(ServerTest, DeviceRemovalAnswersEveryWaitingRequest) {
  ipod_device_session* d = add_device({.serial = "R1", .protocol = 1});
  RawClient a, b, c;
  open(a, 0);
  open(b, 0);
  open(c, 0);
  ASSERT_TRUE(a.send(11, kHold));
  ASSERT_TRUE(wait_queued(d, 0));
  ASSERT_TRUE(b.send(12, kNote));
  ASSERT_TRUE(wait_queued(d, 1));
  ASSERT_TRUE(c.send(13, IPOD_FN_KEEP_ALIVE));
  ASSERT_TRUE(wait_queued(d, 2));
  ASSERT_TRUE(c.send(14, kNote));
  ASSERT_TRUE(wait_queued(d, 3));
  remove_device(d);
  struct Want {
    RawClient* client;
    std::vector<uint16_t> tids;
  } wants[] = {{&a, {11}}, {&b, {12}}, {&c, {13, 14}}};
  for (Want& w : wants) {
    for (uint16_t tid : w.tids) {
      RawClient::Packet p;
      ASSERT_TRUE(w.client->reply(&p)) << "no answer to " << tid;
      EXPECT_EQ(p.tid, tid);
      EXPECT_EQ(p.tree.i("errorno"), -1) << tid;
      EXPECT_EQ(p.tree.s("error"), "session is not opened") << tid;
    }
  }
  EXPECT_EQ(order().size(), 1u) << "a queued request ran";
}

// Unread answers of a client that sends requests and never reads. Each
// GET_CONFIG answer carries a 1,000-character value.
class SlowReaderTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    RawClient setup;
    Tree t = setup.call(IPOD_FN_SET_CONFIG, texts({"acc_manuf", std::string(1000, 'm').c_str()}));
    ASSERT_EQ(t.i("config_updated_cfg"), 1);
    request_ = RawClient::packet(1, IPOD_FN_GET_CONFIG, texts({"acc_manuf"}));
  }
  // Sends requests without blocking until the socket takes no more; how many.
  size_t flood(RawClient& c) {
    size_t n = 0;
    while (::send(c.fd(), request_.data(), request_.size(), MSG_DONTWAIT | MSG_NOSIGNAL) ==
           static_cast<ssize_t>(request_.size()))
      n++;
    return n;
  }
  // Floods until the daemon stops reading the client (its log line says so),
  // 30 s of real time at most.
  bool flood_until_paused(RawClient& c, hu::LogCapture& log) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!log.contains("bytes of answers unread, its requests wait until they drain", "client")) {
      if (std::chrono::steady_clock::now() > end) return false;
      flood(c);
      pollfd p{c.fd(), POLLOUT, 0};
      poll(&p, 1, 1);
    }
    return true;
  }
  // What the daemon holds for a client: unread answers, requests not read.
  std::pair<size_t, size_t> held(uint32_t id) {
    std::pair<size_t, size_t> out{0, 0};
    on_loop([&] {
      for (ipod_client* c = ctx_->clients; c; c = c->next) {
        if (c->id != id || !c->bev) continue;
        out = {evbuffer_get_length(bufferevent_get_output(c->bev)),
               evbuffer_get_length(bufferevent_get_input(c->bev))};
      }
    });
    return out;
  }
  bool connected(uint32_t id) {
    bool found = false;
    on_loop([&] {
      for (ipod_client* c = ctx_->clients; c; c = c->next) found = found || c->id == id;
    });
    return found;
  }
  std::vector<uint8_t> request_;
};

// Past 1 MB of unread answers the client's requests are no longer read, so
// what it sends cannot grow the daemon; other clients are served all along;
// after 10 s over the bound it is closed with a log line.
TEST_F(SlowReaderTest, ClientThatNeverReadsIsHeldThenClosed) {
  hu::VirtualClock clock;
  RawClient x;
  ASSERT_EQ(x.call(IPOD_FN_KEEP_ALIVE).i("result"), 1);  // the daemon has it
  uint32_t x_id = newest_client_id();
  RawClient y;
  hu::LogCapture log;
  ASSERT_TRUE(flood_until_paused(x, log)) << "the daemon kept reading";
  // The socket fills: nothing more goes in, and the daemon holds at most the
  // bound and one answer, and what one read brought.
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    size_t n = flood(x);
    pollfd p{x.fd(), POLLOUT, 0};
    if ((poll(&p, 1, 2) == 0 && n == 0) || std::chrono::steady_clock::now() > end) break;
  }
  auto [unread, unparsed] = held(x_id);
  EXPECT_GT(unread, IPOD_CLIENT_UNSENT_PAUSE / 2);
  EXPECT_LE(unread, IPOD_CLIENT_UNSENT_PAUSE + 2048);
  EXPECT_LE(unparsed, 64u * 1024);
  EXPECT_EQ(flood(x), 0u) << "the daemon still reads the client";
  EXPECT_LE(held(x_id).first, IPOD_CLIENT_UNSENT_PAUSE + 2048) << "it grew";
  EXPECT_EQ(held(x_id).second, unparsed) << "it read more";
  // Others are served meanwhile.
  EXPECT_EQ(y.call(IPOD_FN_KEEP_ALIVE).i("result"), 1);
  EXPECT_EQ(y.call(IPOD_FN_GET_CONFIG, texts({"acc_manuf"})).s("config_val"),
            std::string(1000, 'm'));
  // Just before the time-out it is still there; at the time-out it goes.
  clock.advance_ms(IPOD_CLIENT_UNSENT_TIMEOUT_MS - 1);
  EXPECT_TRUE(connected(x_id));
  clock.advance_ms(1);
  // Gone before the test reads anything of it: reading would drain what it
  // left unread, and a drained client is not closed.
  EXPECT_TRUE(wait_loop([&] {
    for (ipod_client* c = ctx_->clients; c; c = c->next)
      if (c->id == x_id) return false;
    return true;
  }));
  EXPECT_TRUE(x.wait_closed());
  EXPECT_TRUE(log.contains("bytes of answers unread for 10000 ms, closing the connection", "client"));
  EXPECT_EQ(y.call(IPOD_FN_KEEP_ALIVE).i("result"), 1);
}

// A client that stops reading and then reads again gets every answer, in
// order: the requests held back meanwhile are read once it has caught up.
TEST_F(SlowReaderTest, ReadingAgainServesEveryRequest) {
  RawClient x;
  hu::LogCapture log;
  constexpr uint16_t kRequests = 3000;  // about 3 MB of answers
  std::thread sender([&] {
    for (uint16_t tid = 1; tid <= kRequests; tid++)
      if (!x.send(tid, IPOD_FN_GET_CONFIG, texts({"acc_manuf"}))) return;
  });
  ASSERT_TRUE(hu_clock_wait_real(
                  [](void* l) {
                    return static_cast<hu::LogCapture*>(l)->contains(
                               "its requests wait until they drain", "client")
                               ? 1
                               : 0;
                  },
                  &log, 20000) == 0);
  uint16_t next = 1;
  RawClient::Packet p;
  while (next <= kRequests && x.reply(&p)) {
    ASSERT_EQ(p.tid, next);
    ASSERT_EQ(p.tree.s("config_val").size(), 1000u);
    next++;
  }
  sender.join();
  EXPECT_EQ(next, kRequests + 1) << "answers missing";
}

// Unread events past the second bound: the client is closed at once, with
// a log line; a new client is served.
TEST_F(SlowReaderTest, ClientPastTheSecondBoundIsClosedAtOnce) {
  RawClient z;
  ASSERT_EQ(z.call(IPOD_FN_KEEP_ALIVE).i("result"), 1);  // the daemon has it
  uint32_t z_id = newest_client_id();
  ASSERT_NE(z_id, 0u);
  hu::LogCapture log;
  std::vector<uint8_t> bulk(64 * 1024, 0x42);
  for (int i = 0; i < 100; i++)
    ipod_broadcast_device_event(ctx_, "bulk", serialize_bytes(bulk.data(), bulk.size()), 1);
  EXPECT_TRUE(z.wait_closed());
  EXPECT_TRUE(log.contains("would pass 4194304 bytes, closing the connection", "client"));
  EXPECT_FALSE(connected(z_id));
  RawClient n;
  EXPECT_EQ(n.call(IPOD_FN_KEEP_ALIVE).i("result"), 1);
}

// The daemon stopped by the program's stop descriptor (its stop signals)
// while a client has more answers waiting than its socket holds: every one
// still reaches the client, which reads on, before the connection closes.
class StopTest : public SlowReaderTest {
 protected:
  void SetUp() override {
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ASSERT_GE(stop_fd_, 0);
    appledevd_set_stop_fd(stop_fd_);
    SlowReaderTest::SetUp();
  }
  void TearDown() override {
    SlowReaderTest::TearDown();
    appledevd_set_stop_fd(-1);
    if (stop_fd_ >= 0) close(stop_fd_);
  }
  int stop_fd_ = -1;
};

TEST_F(StopTest, AStopWritesWhatWaitsForAClient) {
  RawClient x;
  ASSERT_EQ(x.call(IPOD_FN_KEEP_ALIVE).i("result"), 1);
  const uint32_t x_id = newest_client_id();
  constexpr uint16_t kRequests = 600;  // about 600 kB of answers, below the first bound
  for (uint16_t tid = 1; tid <= kRequests; tid++) ASSERT_TRUE(x.send(tid, IPOD_FN_GET_CONFIG, texts({"acc_manuf"})));
  // Every request read and answered, the socket full: answers wait.
  ASSERT_TRUE(wait_loop([&] {
    for (ipod_client* c = ctx_->clients; c; c = c->next) {
      if (c->id != x_id || !c->bev) continue;
      int unread = -1;
      ioctl(bufferevent_getfd(c->bev), FIONREAD, &unread);
      return unread == 0 && evbuffer_get_length(bufferevent_get_input(c->bev)) == 0 &&
             evbuffer_get_length(bufferevent_get_output(c->bev)) > 0;
    }
    return false;
  }));
  const uint64_t one = 1;
  ASSERT_EQ(static_cast<ssize_t>(sizeof one), write(stop_fd_, &one, sizeof one));
  uint16_t next = 1;
  RawClient::Packet p;
  while (next <= kRequests && x.read(&p)) {
    ASSERT_EQ(p.tid, next);
    next++;
  }
  EXPECT_EQ(next, kRequests + 1) << "answers lost at the stop";
  EXPECT_TRUE(x.wait_closed());
  EXPECT_EQ(0, wait_exit());
}

// Writes that raise SIGPIPE while another thread logs on: answers to
// clients that shut their reading side (one each, on the loop thread), a
// write of a test thread to a pipe whose reader is gone and, in the second
// case, every log line once whoever read standard error is gone. The
// daemon logs "Broken PIPE" and its location line folded to a line now and
// then however many come (its own lines raise more), the writes keep their
// EPIPE, and it serves on.
class BrokenPipeTest : public DaemonTest {
 protected:
  // Standard error a pipe whose reader is gone, the log writing there.
  class LogReaderGone {
   public:
    LogReaderGone() {
      int p[2];
      if (pipe2(p, O_CLOEXEC) != 0) return;
      close(p[0]);
      fflush(stderr);
      saved_ = fcntl(2, F_DUPFD_CLOEXEC, 3);
      dup2(p[1], 2);
      close(p[1]);
      hu::log_set_stderr(true);
    }
    ~LogReaderGone() {
      hu::log_set_stderr(getenv("HU_LOG_QUIET") == nullptr);
      if (saved_ < 0) return;
      dup2(saved_, 2);
      close(saved_);
    }
    bool ok() const { return saved_ >= 0; }

   private:
    int saved_ = -1;
  };
};

TEST_F(BrokenPipeTest, ManyAreLoggedFoldedAndServingGoesOn) {
  constexpr int kClients = 200;
  struct Case {
    const char* what;
    bool log_reader_gone;
  } cases[] = {{"clients that stopped reading", false}, {"and the log's reader gone", true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    hu::LogCapture log;
    const auto began = std::chrono::steady_clock::now();
    ASSERT_TRUE(start());
    std::optional<LogReaderGone> gone;
    if (k.log_reader_gone) {
      ASSERT_TRUE(gone.emplace().ok());
    }
    std::jthread other([](std::stop_token stop) {
      for (int i = 0; !stop.stop_requested(); i++) {
        __android_log_print(ANDROID_LOG_INFO, "another", "line %d of another thread", i);
        poll(nullptr, 0, 1);
      }
    });
    for (int i = 0; i < kClients; i++) {
      RawClient c;
      ASSERT_TRUE(c.ok());
      ASSERT_EQ(0, shutdown(c.fd(), SHUT_RD));
      ASSERT_TRUE(c.send(1, IPOD_FN_KEEP_ALIVE));
      // Its answer failed: the daemon closed it.
      pollfd p{c.fd(), 0, 0};
      ASSERT_EQ(1, poll(&p, 1, 30000));
      ASSERT_TRUE(p.revents & POLLHUP) << i;
    }
    int q[2];
    ASSERT_EQ(0, pipe2(q, O_CLOEXEC));
    close(q[0]);
    errno = 0;
    EXPECT_EQ(-1, write(q[1], "x", 1));
    EXPECT_EQ(EPIPE, errno);
    close(q[1]);
    EXPECT_TRUE(hu::test::eventually_true([&] { return log.contains("  broken_pipe:", "appledevd"); }, 30000));
    RawClient served;
    EXPECT_EQ(served.call(IPOD_FN_KEEP_ALIVE).i("result"), 1);
    other.request_stop();
    other.join();
    const auto lines = log.find("Broken PIPE", "appledevd");
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began).count() + 1;
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().priority, ANDROID_LOG_ERROR);
    // A run's first line, its count once a second and its end.
    EXPECT_LE(lines.size(), size_t(3 * (seconds + 1))) << "in " << seconds << " s";
    // The callers saw the write's own error.
    EXPECT_TRUE(log.contains("Got an error on the connection: Broken pipe"));
    gone.reset();
    stop();
  }
}

}  // namespace
}  // namespace appledevd::test
