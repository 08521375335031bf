// Socket link: frames in and out of a running service over real sockets.
#include <btservice/records/hf.h>
#include <cutils/properties.h>
#include <hu/clock.h>
#include <hu/cmdclients.h>
#include <hu/forkserver.h>
#include <hu/logcapture.h>
#include <hu/shortage.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include "link_fixture.h"

namespace {

using bttest::Deliveries;
using btipc::Bytes;
using btipc::Client;

const Bytes kRequest = btipc::Payload(0x0016, 0x4000);

std::vector<uint16_t> DeliveredTypes() {
  std::vector<uint16_t> t;
  for (auto& d : Deliveries::get().all()) t.push_back(d.type);
  return t;
}

class LinkTest : public bttest::LinkFixture {};

// Processes that start the link afresh (no earlier start in them).
hu::test::ForkServer g_forks;

// Until the log holds n lines with the text.
bool WaitLog(const hu::LogCapture& log, const char* text, size_t n, int timeoutMs = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (log.find(text).size() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST_F(LinkTest, FramesOfOneWriteArriveInOrder) {
  Client c = Connect();
  Bytes all;
  for (uint16_t type : {0x0016, 0x0017, 0x0003}) {
    Bytes f = btipc::EncodeFrame(0, 0, 0, 0x0520, btipc::Payload(type, 0x4000));
    all.insert(all.end(), f.begin(), f.end());
  }
  ASSERT_TRUE(c.sendRaw(all));
  ASSERT_TRUE(Deliveries::get().waitCount(3));
  EXPECT_EQ((std::vector<uint16_t>{0x0016, 0x0017, 0x0003}), DeliveredTypes());
  for (auto& d : Deliveries::get().all()) {
    EXPECT_EQ(OvkAndroidDeviceServiceQueue, d.queue);
    EXPECT_EQ(0x0520, d.primClass);
    EXPECT_EQ(0x4000, d.answerQueue);
  }
}

// A message that holds its type only reaches the task whole, and nothing
// reads past it.
TEST_F(LinkTest, TypeOnlyMessagesReachTheTask) {
  Client c = Connect();
  ASSERT_TRUE(c.sendPayload(0, 0x0520, btipc::Payload(0x802D)));
  ASSERT_TRUE(Deliveries::get().waitCount(1));
  auto d = Deliveries::get().all()[0];
  EXPECT_EQ(0x802D, d.type);
  EXPECT_EQ(0xFFFF, d.answerQueue);
}

TEST_F(LinkTest, FrameCutAtEveryByteArrivesWhole) {
  Client c = Connect();
  Bytes frame = btipc::EncodeFrame(0, 0, 0, 0x0520, kRequest);
  for (size_t cut = 1; cut < frame.size(); cut++) {
    ASSERT_TRUE(c.sendRaw(frame, cut)) << cut;
    ASSERT_TRUE(Deliveries::get().waitCount(cut)) << "cut at " << cut;
  }
  EXPECT_EQ(frame.size() - 1, Deliveries::get().all().size());
}

TEST_F(LinkTest, BadHeaderDropsWhatCameWithItAndTheNextFrameWorks) {
  struct Case {
    const char* name;
    size_t at;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"magic", 0, {'M', 'A', 'F', 'X'}},
      {"task id 30", 6, {30, 0}},
      {"direction 2", 4, {2, 0}},
      {"prim type 3", 8, {3, 0}},
      {"payload offset 24", 16, {24, 0, 0, 0}},
  };
  Client c = Connect();
  Bytes good = btipc::EncodeFrame(0, 0, 0, 0x0520, kRequest);
  hu::LogCapture log;
  size_t delivered = 0;
  for (const Case& k : cases) {
    Bytes bad = good;
    std::copy(k.bytes.begin(), k.bytes.end(), bad.begin() + (long)k.at);
    Bytes both = bad;
    both.insert(both.end(), good.begin(), good.end());  // dropped with the bad one
    ASSERT_TRUE(c.sendRaw(both)) << k.name;
    ASSERT_TRUE(WaitLog(log, "[IPC] Fail to parse socket msg", delivered + 1)) << k.name;
    ASSERT_TRUE(c.sendRaw(good)) << k.name;
    ASSERT_TRUE(Deliveries::get().waitCount(++delivered)) << k.name;
    EXPECT_EQ(delivered, Deliveries::get().all().size()) << k.name;
  }
  EXPECT_EQ(std::size(cases), log.find("[IPC] Fail to parse socket msg").size());
}

TEST_F(LinkTest, TaskId20ReachesTheDeviceServiceAsItsClass) {
  Client c = Connect();
  ASSERT_TRUE(c.sendPayload(20, 0x0599, kRequest));
  ASSERT_TRUE(Deliveries::get().waitCount(1));
  auto d = Deliveries::get().all()[0];
  EXPECT_EQ(OvkAndroidDeviceServiceQueue, d.queue);
  EXPECT_EQ(0x0520, d.primClass);
  EXPECT_EQ(0x0016, d.type);
}

TEST_F(LinkTest, FramesThatDoNotDecodeOrHaveNoTaskAreDroppedWithALogLine) {
  Client c = Connect();
  hu::LogCapture log;
  ASSERT_TRUE(c.sendPayload(0, 0x0520, btipc::Payload(0x7ABC)));  // no row
  ASSERT_TRUE(c.sendPayload(0, 0x0777, kRequest));                // no class
  ASSERT_TRUE(c.sendPayload(0, 0x0520, {0x16}));                  // one byte
  ASSERT_TRUE(c.sendPayload(5, 0x0520, kRequest));                // task id without a task
  ASSERT_TRUE(c.sendPayload(27, 0x053a, btipc::Payload(0x0002, 0x401a)));
  ASSERT_TRUE(Deliveries::get().waitCount(1));
  auto all = Deliveries::get().all();
  ASSERT_EQ(1u, all.size());
  EXPECT_EQ(OvkAndroidHfQueue, all[0].queue);
  EXPECT_EQ(3u, log.find("does not decode", "ovk_android_peer_com").size());
  EXPECT_EQ(1u, log.find("task id 5 has no task", "ovk_android_peer_com").size());
}

// Task id 21's queue belongs to no task: its frames come straight back out.
TEST_F(LinkTest, TaskId21LeadsBackToTheAndroidSide) {
  Client c = Connect();
  ASSERT_TRUE(c.registerFor(0, 0, 0x0520));
  ASSERT_TRUE(c.sendPayload(21, 0x0520, btipc::Payload(0x8016)));
  auto f = c.receive();
  ASSERT_TRUE(f);
  EXPECT_EQ(0x8016, f->type());
  EXPECT_EQ(0x0520, f->primClass);
  EXPECT_TRUE(Deliveries::get().all().empty());
}

// Who gets a task's message, and with which header task id and prim type.
TEST_F(LinkTest, RoutingOfTasksMessages) {
  struct Reg {
    uint16_t task, type, cls;
  };
  const std::map<std::string, Reg> regs = {
      {"dev", {0, 0, 0x0520}},     {"c531", {3, 0, 0x0531}},   {"sync", {28, 0, 0x0599}},
      {"ct", {14, 0, 0x0598}},     {"tg", {15, 0, 0x0597}},    {"c211", {9, 0, 0x0211}},
      {"hid", {10, 0, 0x0530}},    {"opc", {11, 0, 0x0524}},   {"ops", {12, 0, 0x0528}},
      {"did", {13, 0, 0x053b}},    {"c52f", {17, 0, 0x052f}},  {"t16", {16, 0, 0x0596}},
      {"gatt1", {19, 1, 0x0532}},  {"gatt2", {24, 2, 0x0532}}, {"t7", {7, 0, 0x0595}},
      {"hf1", {27, 1, 0x053a}},    {"hf2", {26, 2, 0x053a}},   {"idle", {25, 0, 0x0777}},
  };
  std::map<std::string, Client> clients;
  for (auto& [name, r] : regs) {
    clients[name] = Connect();
    ASSERT_TRUE(clients[name].registerFor(r.task, r.type, r.cls));
    Sync(clients[name]);
  }
  struct Out {
    std::string client;
    uint16_t task, type;
  };
  struct Row {
    uint16_t cls, queue, type;
    std::vector<Out> to;
  } rows[] = {
      {0x0520, 0x4000, 0x8016, {{"dev", 0, 0}}},
      {0x0520, 0xB601, 0x8016, {{"sync", 0, 0}, {"dev", 0, 0}}},
      {0x0520, 0xB600, 0x804c, {{"c531", 3, 0}, {"dev", 0, 0}}},
      {0x0520, 0xB601, 0x8039, {{"dev", 0, 0}}},
      {0x0520, 0x400e, 0x8045, {{"c531", 3, 0}}},
      {0x0521, 0x4000, 0x8000, {{"dev", 0, 0}}},
      {0x053e, 0x4000, 0x8001, {{"dev", 0, 0}}},
      {0x0523, 0xB400, 0x8001, {{"c211", 9, 0}}},
      {0x0523, 0x4002, 0x8033, {{"ct", 0, 0}}},
      {0x0211, 0x4002, 0x8004, {{"tg", 0, 0}}},
      {0x0211, 0xFFFF, 0x0001, {{"c211", 9, 0}}},
      {0x0523, 0xFFFF, 0x0001, {{"dev", 0, 0}}},
      {0x0523, 0x4002, 0x8020, {{"tg", 0, 0}}},
      {0x0523, 0x4002, 0x8001, {{"dev", 0, 0}}},
      {0x0530, 0x4000, 0x8005, {{"hid", 10, 0}}},
      {0x0530, 0x4000, 0x8001, {{"dev", 0, 0}}},
      {0x0524, 0x4000, 0x8001, {{"opc", 11, 0}}},
      {0x0528, 0x4000, 0x8001, {{"ops", 12, 0}}},
      {0x053b, 0x4000, 0x8001, {{"did", 13, 0}}},
      {0x052f, 0x4000, 0x8000, {{"c52f", 17, 0}}},
      {0x052f, 0x4000, 0x8007, {{"t16", 0, 0}}},
      {0x0532, 0xB201, 0x8001, {{"gatt1", 19, 0}}},
      {0x0532, 0x4012, 0x8001, {{"gatt2", 24, 0}}},
      {0x0538, 0x4003, 0x8001, {{"t7", 0, 0}}},
      {0x053a, 0x401a, 0x8008, {{"hf1", 27, 1}, {"hf2", 26, 2}}},
      {0x0538, 0x4018, 0x8001, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << "class 0x" << row.cls << " queue 0x"
                                    << row.queue << " type 0x" << row.type);
    void* m = btipc::NewMessage(row.cls, row.type);
    ASSERT_NE(nullptr, m);
    EXPECT_EQ(row.to.empty() ? 0 : 1, peer_put_message_by_socket(row.queue, row.cls, m));
    // The hook sends at once while a socket has room: every frame is there now.
    std::map<std::string, std::vector<btipc::Frame>> got;
    for (auto& [name, c] : clients)
      while (auto f = c.receive(0)) got[name].push_back(*f);
    std::map<std::string, int> want;
    for (const Out& o : row.to) want[o.client]++;
    for (auto& [name, frames] : got)
      EXPECT_EQ(want[name], (int)frames.size()) << name;
    for (const Out& o : row.to) {
      ASSERT_FALSE(got[o.client].empty()) << o.client;
      const btipc::Frame& f = got[o.client].front();
      EXPECT_EQ(1, f.direction);
      EXPECT_EQ(o.task, f.taskId) << o.client;
      EXPECT_EQ(o.type, f.primType) << o.client;
      EXPECT_EQ(row.cls, f.primClass);
      EXPECT_EQ(row.type, f.type());
      void* back = f.decode();
      EXPECT_NE(nullptr, back);
      ConverterFreeMessage(row.cls, back);
    }
  }
  uint16_t task = 0;
  int sock = -1;
  EXPECT_EQ(1, get_ipc_socket_info(2, &task, &sock));
  EXPECT_EQ(24, task);
  EXPECT_EQ(0, get_ipc_socket_info(0, &task, &sock));
}

TEST_F(LinkTest, UnregisteredClientGetsNothingAndReRegistrationMovesIt) {
  Client a = Connect(), b = Connect();
  Sync(a);
  EXPECT_EQ(0, peer_put_message_by_socket(0x4000, 0x0520, btipc::NewMessage(0x0520, 0x8016)));
  EXPECT_FALSE(a.receive(0));
  ASSERT_TRUE(a.registerFor(0, 0, 0x0520));
  ASSERT_TRUE(b.registerFor(0, 0, 0x0520));
  Sync(a);
  Sync(b);
  ASSERT_TRUE(a.registerFor(6, 0, 0x0526));  // a now serves the socket manager class
  Sync(a);
  EXPECT_EQ(1, peer_put_message_by_socket(0x4000, 0x0520, btipc::NewMessage(0x0520, 0x8016)));
  EXPECT_EQ(1, peer_put_message_by_socket(0x4000, 0x0526, btipc::NewMessage(0x0526, 0x8000)));
  auto fb = b.receive(0);
  ASSERT_TRUE(fb);
  EXPECT_EQ(0x0520, fb->primClass);
  auto fa = a.receive(0);
  ASSERT_TRUE(fa);
  EXPECT_EQ(0x0526, fa->primClass);
  EXPECT_EQ(6, fa->taskId);
}

// A phone's play position once a second to the controller client, as while
// it streams: the lines of the message's way out are written for the first
// and counted after, their repeats summed up once a minute; a controller
// back on another socket has the lines that name it written again; with
// "bt_host_service.debug" every line is.
TEST_F(LinkTest, RepeatedDeliveriesLogTheirLinesOnceAndASummaryAMinute) {
  hu::VirtualClock clock;
  hu::LogCapture log;
  auto position = [&](Client& ct) {
    if (peer_put_message_by_socket(0x4002, 0x0523, btipc::NewMessage(0x0523, 0x8051)) != 1) return false;
    auto f = ct.receive(5000);
    return f && f->type() == 0x8051 && f->primClass == 0x0523;
  };
  auto lines = [&](const char* text) {  // the summary set aside
    size_t n = 0;
    for (const hu::LogEntry& e : log.find(text, "ovk_android_peer_com"))
      n += e.text.find(" unchanged in the last ") == std::string::npos;
    return n;
  };
  auto dump = [&] {
    std::string out;
    for (const hu::LogEntry& e : log.find("", "ovk_android_peer_com")) out += "  " + e.text + "\n";
    return out;
  };
  {
    Client ct = Connect();
    ASSERT_TRUE(ct.registerFor(14, 0, 0x0598));
    Sync(ct);
    for (int i = 0; i < 62; i++) {
      ASSERT_TRUE(position(ct)) << i;
      clock.advance_ms(1000);
    }
    EXPECT_EQ(1u, lines("Enter peer_put_message_by_socket")) << dump();
    EXPECT_EQ(1u, lines("[IPC] peer_put_message_by_socket prim_base:1315  Qid:0x4002  event:0x8051")) << dump();
    EXPECT_EQ(1u, lines("task_id=14, sock_fd=")) << dump();
    EXPECT_EQ(1u, lines("OvkAndroidIPCSocketMsgConstruct sockfd:")) << dump();
    std::vector<hu::LogEntry> sums = log.find(" unchanged in the last ", "ovk_android_peer_com");
    ASSERT_EQ(1u, sums.size()) << dump();
    EXPECT_NE(std::string::npos, sums[0].text.find("60 more lines of kind 0x0523/0x8051 to 0x4002 put unchanged in "
                                                   "the last 60 s ([IPC] peer_put_message_by_socket prim_base:1315"))
        << sums[0].text;
  }
  // The controller comes back on another socket: only the lines that name
  // its socket say something new.
  Client b = Connect();
  Client ct = Connect();
  ASSERT_TRUE(ct.registerFor(14, 0, 0x0598));
  Sync(ct);
  ASSERT_TRUE(position(ct));
  EXPECT_EQ(1u, lines("Enter peer_put_message_by_socket")) << dump();
  EXPECT_EQ(2u, lines("task_id=14, sock_fd=")) << dump();
  EXPECT_EQ(2u, lines("OvkAndroidIPCSocketMsgConstruct sockfd:")) << dump();
  ASSERT_EQ(0, property_set("bt_host_service.debug", "1"));
  ASSERT_TRUE(position(ct));
  EXPECT_EQ(2u, lines("Enter peer_put_message_by_socket")) << dump();
  EXPECT_EQ(2u, lines("[IPC] peer_put_message_by_socket prim_base:1315")) << dump();
  EXPECT_EQ(3u, lines("task_id=14, sock_fd=")) << dump();
  EXPECT_EQ(3u, lines("OvkAndroidIPCSocketMsgConstruct sockfd:")) << dump();
}

TEST_F(LinkTest, ThirtyFirstAndRefusedClientsAreClosed) {
  std::vector<Client> clients;
  for (int i = 0; i < IPC_MAX_CLIENTS; i++) {
    clients.push_back(Connect());
    Sync(clients.back());  // accepted and served
  }
  Client extra = Connect();
  EXPECT_TRUE(extra.closedByPeer());
  clients.pop_back();  // a row frees up
  Client next = Connect();
  size_t n = Deliveries::get().all().size();
  // The freed row is taken again once the server saw the close.
  bool served = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!served && std::chrono::steady_clock::now() < end) {
    if (next.closedByPeer(0)) next = Connect();
    if (!next.sendPayload(0, 0x0520, kRequest)) continue;
    served = Deliveries::get().waitCount(n + 1, 200);
  }
  EXPECT_TRUE(served);
  clients.clear();

  hu::LogCapture log;
  property_set("bt_host_service.allowed_uids", "4242");
  Client refused = Connect();
  EXPECT_TRUE(refused.closedByPeer());
  EXPECT_TRUE(log.contains("refused", "ovk_android_peer_com"));
  property_set("bt_host_service.allowed_uids", "");
  Client allowed = Connect();
  Sync(allowed);
}

Hf8008 BigIndication(uint32_t tag, size_t textLength, std::string& text) {
  text.assign(textLength, 'x');
  Hf8008 m{0x8008, tag, text.data()};
  return m;
}

TEST_F(LinkTest, ClientThatNeverReadsStallsNoOneAndIsDroppedOnOverflow) {
  Client slow = Connect(), reader = Connect();
  ASSERT_TRUE(slow.registerFor(27, 1, 0x053a));
  ASSERT_TRUE(reader.registerFor(26, 1, 0x053a));
  Sync(slow);
  Sync(reader);
  constexpr int kFrames = 600;  // 4 KiB each: well past 1 MiB and the socket's own buffer
  std::atomic<int> read{0};
  std::atomic<bool> inOrder{true};
  std::thread t([&] {
    for (int i = 0; i < kFrames; i++) {
      auto f = reader.receive(10000);
      if (!f) return;
      auto* m = static_cast<Hf8008*>(f->decode());
      if (!m || m->connection != (uint32_t)i) inOrder = false;
      ConverterFreeMessage(0x053a, m);
      read++;
    }
  });
  hu::LogCapture log;
  std::string text;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (int i = 0; i < kFrames; i++) {
    // The reader's backlog stays far below the limit however slowly its
    // thread runs; the other client's grows past it.
    while (i - read.load() > 64 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    Hf8008 m = BigIndication((uint32_t)i, 4000, text);
    auto* copy = static_cast<Hf8008*>(OvkMemAlloc(sizeof(Hf8008)));
    *copy = m;
    copy->text = OvkStrDup(text.c_str());
    peer_put_message_by_socket(0x401a, 0x053a, copy);
  }
  t.join();
  EXPECT_EQ(kFrames, read.load());
  EXPECT_TRUE(inOrder);
  EXPECT_TRUE(log.contains("output buffer overflow", "ovk_android_peer_com"));
  // The slow client finds whole frames, then the end.
  int got = 0;
  while (auto f = slow.receive(5000)) {
    EXPECT_EQ(0x8008, f->type());
    got++;
  }
  EXPECT_GT(got, 0);
  EXPECT_LT(got, kFrames);
  EXPECT_TRUE(slow.closedByPeer());
}

TEST_F(LinkTest, ClientVanishingMidSendLeavesTheServiceRunning) {
  Client gone = Connect();
  ASSERT_TRUE(gone.registerFor(27, 1, 0x053a));
  Sync(gone);
  std::string text;
  std::thread sender([&] {
    for (int i = 0; i < 300; i++) {
      Hf8008 m = BigIndication((uint32_t)i, 4000, text);
      auto* copy = static_cast<Hf8008*>(OvkMemAlloc(sizeof(Hf8008)));
      *copy = m;
      copy->text = OvkStrDup(text.c_str());
      peer_put_message_by_socket(0x401a, 0x053a, copy);
    }
  });
  gone.receive(5000);  // part of a send has gone out
  gone.close();
  sender.join();
  Client next = Connect();
  ASSERT_TRUE(next.registerFor(27, 1, 0x053a));
  Sync(next);
  EXPECT_EQ(1, peer_put_message_by_socket(0x401a, 0x053a, btipc::NewMessage(0x053a, 0x8001)));
  EXPECT_TRUE(next.receive(5000));
}

// Clients keep sending and receiving while the service stops.
TEST_F(LinkTest, ShutdownDuringTraffic) {
  std::atomic<bool> clientsGo{true}, tasksGo{true};
  std::vector<std::thread> threads;
  for (int i = 0; i < IPC_MAX_CLIENTS; i++)
    threads.emplace_back([&, i] {
      Client c;
      if (!c.connect()) return;
      c.registerFor(27, 0, 0x053a);
      while (clientsGo) {
        if (!c.sendPayload(i % 2 ? 0 : 27, i % 2 ? 0x0520 : 0x053a,
                           i % 2 ? kRequest : btipc::Payload(0x0002, 0x401a)))
          break;
        c.receive(0);
      }
    });
  // Stands for the tasks: it stops with the scheduler, as they do.
  std::thread tasks([&] {
    while (tasksGo) OvkSchedMessagePut(0x401a, 0x053a, btipc::NewMessage(0x053a, 0x8001));
  });
  ASSERT_TRUE(Deliveries::get().waitCount(200));
  runner_->stop();
  tasksGo = false;
  tasks.join();
  StopLink();
  clientsGo = false;
  for (auto& t : threads) t.join();
}

// ---- A2DP sink socket ---------------------------------------------------------

// Exactly n bytes within the time-out.
bool RecvAll(int fd, uint8_t* buf, size_t n, int timeoutMs = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  size_t got = 0;
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, (int)left.count()) <= 0) return false;
    ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r <= 0) return false;
    got += (size_t)r;
  }
  return true;
}

int SinkClientAfter(int old, int timeoutMs = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < deadline) {
    int fd = peer_a2dpsink_client();
    if (fd >= 0 && fd != old) return fd;
    std::this_thread::yield();
  }
  return -1;
}

// The Android side's clients run under other uids: both sockets are open
// to everyone (each client is checked when it is accepted), the mode set on
// the socket this service bound.
TEST_F(LinkTest, BothSocketsAreOpenToTheAndroidSidesUsers) {
  for (const char* path : {IPC_SOCKET_PATH, IPC_A2DP_SINK_SOCKET_PATH}) {
    SCOPED_TRACE(path);
    Client c;
    ASSERT_TRUE(c.connect(path));
    // The mode is set once the socket listens.
    struct stat st {};
    EXPECT_TRUE(hu::test::eventually_true(
        [&] { return lstat(hu::path(path).c_str(), &st) == 0 && (st.st_mode & 07777) == 0666u; }));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(0666u, st.st_mode & 07777);
    EXPECT_EQ(geteuid(), st.st_uid);
  }
}

TEST_F(LinkTest, A2dpSinkSecondClientTakesOver) {
  EXPECT_EQ(0, peer_a2dpsink_write_packet("h", 1, "b", 1));  // nobody there
  Client first;
  ASSERT_TRUE(first.connect(IPC_A2DP_SINK_SOCKET_PATH));
  int fd1 = SinkClientAfter(-1);
  ASSERT_GE(fd1, 0);
  const uint32_t head[4] = {2, 7, 3, 0};
  ASSERT_EQ(1, peer_a2dpsink_write_packet(head, sizeof head, "abc", 3));
  uint8_t buf[64];
  ASSERT_TRUE(RecvAll(first.fd(), buf, 19));
  EXPECT_EQ(0, memcmp(buf, head, 16));
  EXPECT_EQ(0, memcmp(buf + 16, "abc", 3));

  Client second;
  ASSERT_TRUE(second.connect(IPC_A2DP_SINK_SOCKET_PATH));
  ASSERT_GE(SinkClientAfter(fd1), 0);
  EXPECT_TRUE(first.closedByPeer());
  ASSERT_EQ(1, peer_a2dpsink_write_packet(head, sizeof head, "xyz", 3));
  ASSERT_TRUE(RecvAll(second.fd(), buf, 19));
  EXPECT_EQ(0, memcmp(buf + 16, "xyz", 3));
}

TEST_F(LinkTest, A2dpSinkWritesFromManyPacketsStayWholeAcrossAHandOver) {
  Client first;
  ASSERT_TRUE(first.connect(IPC_A2DP_SINK_SOCKET_PATH));
  int fd1 = SinkClientAfter(-1);
  ASSERT_GE(fd1, 0);
  std::atomic<bool> go{true};
  std::thread writer([&] {
    const uint32_t head[4] = {2, 1, 8, 0};
    while (go) peer_a2dpsink_write_packet(head, sizeof head, "payload!", 8);
  });
  Client second;
  ASSERT_TRUE(second.connect(IPC_A2DP_SINK_SOCKET_PATH));
  ASSERT_GE(SinkClientAfter(fd1), 0);
  // Everything the new client gets is whole packets from the start.
  uint8_t buf[24 * 4];
  ASSERT_TRUE(RecvAll(second.fd(), buf, sizeof buf));
  go = false;
  writer.join();
  for (size_t at = 0; at < sizeof buf; at += 24) {
    uint32_t kind;
    memcpy(&kind, buf + at, 4);
    EXPECT_EQ(2u, kind);
    EXPECT_EQ(0, memcmp(buf + at + 16, "payload!", 8));
  }
}

// Out of descriptors for a while, each listener of the link says so once,
// rests rather than spins while a client waits in its backlog, and takes
// that client once descriptors are back (one line as the shortage ends).
TEST_F(LinkTest, ListenersRestWhileOutOfDescriptorsAndTakeTheWaitingClientAfter) {
  Client ipcFirst = Connect();  // once it connects the server's listener is there
  ipcFirst.close();
  Client sinkFirst;  // once it is taken the sink's listener is there
  ASSERT_TRUE(sinkFirst.connect(IPC_A2DP_SINK_SOCKET_PATH));
  const int sinkFd = SinkClientAfter(-1);
  ASSERT_GE(sinkFd, 0);
  // The scheduler's threads are under way: the sanitizer's first check of a
  // new thread's state probes memory through a pipe, which a process with
  // no descriptor left cannot make (a false report ends the program).
  ASSERT_TRUE(ovk::test::KitWaitIdle());
  struct Row {
    const char* path;
    const char* what;  // how its lines begin
    std::function<bool(int fd)> taken;
  } rows[] = {
      {IPC_SOCKET_PATH, "[IPC] socket server",
       [](int fd) {
         // A frame it sends reaches the device service.
         size_t n = Deliveries::get().all().size();
         Bytes f = btipc::EncodeFrame(0, 0, 0, 0x0520, btipc::Payload(0x0016, 0x4000));
         return send(fd, f.data(), f.size(), MSG_NOSIGNAL) == (ssize_t)f.size() &&
                Deliveries::get().waitCount(n + 1);
       }},
      {IPC_A2DP_SINK_SOCKET_PATH, "a2dp sink socket",
       [&](int) { return SinkClientAfter(sinkFd) >= 0 && sinkFirst.closedByPeer(); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Nothing of the service closes meanwhile, or the lowest free descriptor
    // would move: the server has closed its ends of the clients that left
    // (its listening sockets, and the sink's client, stay).
    ASSERT_TRUE(hu::test::wait_for([] {
      return hu::test::socket_connections(hu::path(IPC_SOCKET_PATH)) == 1 &&
             hu::test::socket_connections(hu::path(IPC_A2DP_SINK_SOCKET_PATH)) == 2;
    }));
    hu::LogCapture log;
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = hu::path(r.path);
    memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    rlimit old{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    // Every descriptor below the lowest free one is taken: with that as the
    // limit no new one can be made in this process.
    int lowest = dup(fd);
    ASSERT_GE(lowest, 0);
    close(lowest);
    rlimit none = old;
    none.rlim_cur = (rlim_t)lowest;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &none));
    int rc = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    const std::string began = std::string(r.what) + ": " + hu::test::kShortageBegins;
    bool logged = rc == 0 && WaitLog(log, began.c_str(), 1);
    // The connection waits all along: a listener that polled it again at
    // once would use a core.
    const int64_t cpu = logged ? hu::test::cpu_used_over(getpid(), 1000) : -1;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &old));
    ASSERT_EQ(0, rc);
    EXPECT_TRUE(logged);
    EXPECT_LT(cpu, 150 * 1000000LL);
    EXPECT_TRUE(r.taken(fd));
    const std::string ended = std::string(r.what) + ": " + hu::test::kShortageEnds;
    EXPECT_TRUE(WaitLog(log, ended.c_str(), 1));
    EXPECT_EQ(log.find(began.c_str()).size(), 1u);
    EXPECT_EQ(log.find(ended.c_str()).size(), 1u);
    close(fd);
  }
}

// The lowest limit under which n new descriptors can still be made (a
// limit bounds the numbers, and a number above a free one may be in use).
int LimitLeaving(int n) {
  for (int fd = 0, spare = 0;; fd++) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    if (spare++ == n) return fd;
  }
}

// Short of descriptors as the link starts: a listening socket that cannot
// be made (its socket, name lock, probe, folder or mode, in turn) is no
// reason to end the service. Each listener says so once, rests rather than
// spins, and is made, open to every user, once descriptors are back.
TEST_F(LinkTest, ListenersThatCannotBeMadeForWantOfDescriptorsAreMadeOnceTheyAreBack) {
  struct Listener {
    const char* path;
    const char* what;  // how its shortage lines begin
    const char* made;  // its line once it listens
  } listeners[] = {
      {IPC_SOCKET_PATH, "[IPC] socket server", "[IPC] Socket server thread listen .."},
      {IPC_A2DP_SINK_SOCKET_PATH, "a2dp sink socket", "a2dp sink socket thread: socket returned: "},
  };
  // The link started again (the scheduler runs on): its own start needs its
  // two wake pipes; past those, `extra` descriptors for the two listeners to
  // share.
  for (int extra = 0; extra <= 8; extra++) {
    SCOPED_TRACE("descriptors past the wake pipes: " + std::to_string(extra));
    peer_com_deinit();
    // The scheduler's threads are under way and idle: nothing but the link
    // takes a descriptor under the limit (the sanitizer's first check of a
    // new thread makes a pipe).
    ASSERT_TRUE(ovk::test::KitWaitIdle());
    hu::LogCapture log;
    rlimit old{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &old));
    rlimit few = old;
    few.rlim_cur = (rlim_t)LimitLeaving(4 + extra);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &few));
    const int started = peer_com_init();
    // Each listener is made, or says why not, before descriptors come back
    // (or the link gave up).
    auto began = [&](const Listener& l) {
      return std::string(l.what) + ": cannot make its listening socket: Too many open files";
    };
    const bool settled = hu::test::wait_for([&] {
      if (started != 0 || peer_com_unbound()) return true;
      for (const Listener& l : listeners)
        if (!log.contains(began(l)) && !log.contains(l.made)) return false;
      return true;
    });
    int64_t cpu = 0;
    if (extra == 0 && settled) cpu = hu::test::cpu_used_over(getpid(), 1000);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &old));
    ASSERT_EQ(0, started);
    EXPECT_TRUE(settled);
    if (extra == 0) {
      // Neither can make even its socket: both rest meanwhile.
      for (const Listener& l : listeners) EXPECT_TRUE(log.contains(began(l))) << l.what;
      EXPECT_GE(cpu, 0);
      EXPECT_LT(cpu, 150 * 1000000LL);
    }
    ASSERT_EQ(0, peer_com_unbound()) << "the link gave up, the service would end";
    // Both serve: a frame reaches the device service, a sink client is taken.
    Client c;
    ASSERT_TRUE(c.connect(IPC_SOCKET_PATH, 30000));
    Sync(c);
    Client sink;
    ASSERT_TRUE(sink.connect(IPC_A2DP_SINK_SOCKET_PATH, 30000));
    EXPECT_GE(SinkClientAfter(-1, 30000), 0);
    for (const Listener& l : listeners) {
      SCOPED_TRACE(l.what);
      struct stat st {};
      ASSERT_EQ(0, stat(hu::path(l.path).c_str(), &st));
      EXPECT_EQ(0666u, st.st_mode & 0777);
      // One line as its shortage began (if it had one), one as it ended.
      const size_t begins = log.find(began(l)).size();
      EXPECT_LE(begins, 1u);
      EXPECT_EQ(begins, log.find(std::string(l.what) + ": " + hu::test::kShortageEnds).size());
    }
  }
}

// A new process's link stopped as soon as it started.
int StartAndStopAtOnce(intptr_t, const std::vector<int>&) {
  if (hu_mkdirs("/data/meridal", 0775) != 0 || peer_com_init() != 0) return 2;
  peer_com_deinit();
  return 0;
}

// A stop right after the start (a stop signal as the service starts) wakes
// the link's threads with a signal, perhaps before they have run a line: it
// ends them, never the process.
TEST(LinkStart, StopRightAfterTheStartEndsTheThreadsOnly) {
  hu::test::TempRoot root;
  for (int i = 0; i < 20; i++) {
    SCOPED_TRACE(i);
    const pid_t child = g_forks.start(StartAndStopAtOnce);
    ASSERT_GT(child, 0);
    ASSERT_EQ(0, g_forks.wait(child));
  }
}

TEST_F(LinkTest, StopsWithNoA2dpSinkClient) {
  hu::LogCapture log;
  StopLink();
  EXPECT_TRUE(log.contains("a2dpSink socket thread: exit"));
  EXPECT_TRUE(log.contains("[IPC] Exit socket_server_thread"));
}

}  // namespace
