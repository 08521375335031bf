// What the simulators keep of what they see: the newest entries only, or
// none, while they go on answering and counting; the bench's installs keep
// none. And a capture that waits for packets sleeps.
#include <husim/clockctrl.h>
#include <husim/dsp.h>
#include <husim/dspboard.h>
#include <husim/miscctrl.h>
#include <husim/wfdsink.h>
#include <iap2sim/device.h>
#include <iap2sim/wire.h>
#include <vlinksim/micomsim.h>
#include <vlinksim/peers.h>

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hu/devfile.h>
#include <hu/testproc.h>
#include <hu/testroot.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Sends one write message (flags 0) through I2C_RDWR, which returns the number of messages
// transferred, so 1 means success. The bytes come by value because i2c_msg needs a writable buffer
// that lasts until the call returns.
int i2c_write(int fd, uint16_t addr, Bytes bytes) {
  i2c_msg m{addr, 0, (uint16_t)bytes.size(), bytes.data()};
  i2c_rdwr_ioctl_data rq{&m, 1};
  return hu_dev_ioctl(fd, I2C_RDWR, &rq);
}

// One simulator as a row: `see(i)` makes it see entry i through its real
// entry point (a device request, a frame on its line); `kept()` names the
// entries its record holds, oldest first; `counted()` is what its count or
// wait says came in all (-1: it has none).
struct Sim {
  // Sets how many entries the record keeps. The test calls it with 3, 1 and 0 in turn on the same
  // simulator.
  std::function<void(size_t)> limit;
  std::function<void(int)> see;
  // The default suits device requests, which are recorded by the time the ioctl returns.
  // Simulators fed through a line or a message need a real wait here, or kept() would be read too
  // early.
  std::function<bool(int)> arrived = [](int) { return true; };  // n seen, for the asynchronous ones
  std::function<std::vector<int>()> kept;
  std::function<int(int)> tag = [](int i) { return i; };  // what kept() shows of entry i
  // A row that leaves this at -1 skips the count checks; it doesn't fail them.
  std::function<long()> counted = [] { return -1L; };
  std::function<void()> end = [] {};
};

// The table is built before main() runs, so it holds only functions. Simulators and descriptors
// come into being when make() is called inside the test, under that row's own TempRoot.
struct Row {
  const char* name;
  std::function<Sim(std::shared_ptr<void>&)> make;  // holds what it made
};

// Gives the test a share of the simulator without naming its type; shared_ptr<void> still destroys
// it as a T. The typed pointer returned is what the row's lambdas capture.
template <class T>
std::shared_ptr<T> hold(std::shared_ptr<void>& keep, std::shared_ptr<T> p) {
  keep = p;
  return p;
}

const Row kRows[] = {
    {"I2C adapter transcript",
     [](std::shared_ptr<void>& keep) {
       auto board = hold(keep, std::make_shared<hu::sim::Board>());
       int fd = hu_dev_open("/dev/i2c-0", O_RDWR);
       Sim s;
       s.limit = [board](size_t n) { board->dsp_bus.set_record_limit(n); };
       s.see = [fd](int i) { i2c_write(fd, 0x1C, {0x10, (uint8_t)i}); };
       s.kept = [board] {
         std::vector<int> out;
         // Each write is {0x10, i}, so the second byte of the first message identifies the entry.
         // at() throws on a shorter entry where [] would read past it.
         for (const auto& t : board->dsp_bus.transcript()) out.push_back(t.msgs.at(0).data.at(1));
         return out;
       };
       s.counted = [board] { return (long)board->dsp_bus.requests(); };
       s.end = [fd] { hu_dev_close(fd); };
       return s;
     }},
    {"DSP register writes",
     [](std::shared_ptr<void>& keep) {
       auto board = hold(keep, std::make_shared<hu::sim::Board>());
       int fd = hu_dev_open("/dev/i2c-0", O_RDWR);
       Sim s;
       s.limit = [board](size_t n) { board->dsp.set_record_limit(n); };
       // The same write as in the row above, but read back from the record of the DSP itself, not
       // from that of its bus. The two have separate limits.
       s.see = [fd](int i) { i2c_write(fd, 0x1C, {0x10, (uint8_t)i}); };
       s.kept = [board] {
         std::vector<int> out;
         for (const auto& r : board->dsp.registers()) out.push_back(r.at(1));
         return out;
       };
       s.end = [fd] { hu_dev_close(fd); };
       return s;
     }},
    {"pre-amplifier writes",
     [](std::shared_ptr<void>& keep) {
       auto board = hold(keep, std::make_shared<hu::sim::Board>());
       int fd = hu_dev_open("/dev/i2c-1", O_RDWR);
       Sim s;
       s.limit = [board](size_t n) { board->preamp.set_record_limit(n); };
       s.see = [fd](int i) { i2c_write(fd, 0x40, {0x33, (uint8_t)i}); };
       s.kept = [board] {
         std::vector<int> out;
         for (const auto& w : board->preamp.writes()) out.push_back(w.at(1));
         return out;
       };
       s.end = [fd] { hu_dev_close(fd); };
       return s;
     }},
    {"settings store requests",
     [](std::shared_ptr<void>& keep) {
       auto store = hold(keep, std::make_shared<hu::sim::SettingsStore>());
       int fd = hu_dev_open("/dev/fts", O_RDWR);
       Sim s;
       s.limit = [store](size_t n) { store->set_record_limit(n); };
       // The request's number carries nothing of i: odd ones read the record.
       s.see = [fd](int i) {
         hu::sim::SettingsStore::Record r;
         int v = 0;
         if (i % 2) hu_dev_ioctl(fd, hu::sim::SettingsStore::kRead, r.data());
         else hu_dev_ioctl(fd, hu::sim::SettingsStore::kHwVersion, &v);
       };
       s.kept = [store] {
         std::vector<int> out;
         // Only the kind of request can be told apart, so entries 7, 8 and 9 show as 1, 0, 1. The
         // tag below maps i the same way.
         for (unsigned long r : store->requests()) out.push_back(r == hu::sim::SettingsStore::kRead ? 1 : 0);
         return out;
       };
       s.tag = [](int i) { return i % 2; };
       s.end = [fd] { hu_dev_close(fd); };
       return s;
     }},
    {"board control calls",
     [](std::shared_ptr<void>& keep) {
       auto misc = hold(keep, std::make_shared<hu::sim::MiscCtrl>());
       int fd = hu_dev_open("/dev/ruv_misc_ctrl", O_RDWR);
       Sim s;
       s.limit = [misc](size_t n) { misc->set_record_limit(n); };
       s.see = [fd](int i) {
         uint32_t rec[4] = {};
         // The pin travels in the low bits of the request number, not in rec, and pins_read()
         // gives it back.
         hu_dev_ioctl(fd, hu::sim::MiscCtrl::kPinRead | (unsigned long)i, rec);
       };
       s.kept = [misc] {
         std::vector<int> out;
         for (unsigned pin : misc->pins_read()) out.push_back((int)pin);
         return out;
       };
       s.end = [fd] { hu_dev_close(fd); };
       return s;
     }},
    {"clock control requests",
     [](std::shared_ptr<void>& keep) {
       auto clk = hold(keep, std::make_shared<hu::sim::ClockCtrl>());
       int fd = hu_dev_open("/dev/clockctrl", O_RDWR);
       Sim s;
       s.limit = [clk](size_t n) { clk->set_record_limit(n); };
       // The number itself is the ioctl argument, not the address of one. The cast through
       // uintptr_t only widens it to the size of a pointer.
       s.see = [fd](int i) { hu_dev_ioctl(fd, hu::sim::ClockCtrl::kRaise, (void*)(uintptr_t)i); };
       s.kept = [clk] {
         std::vector<int> out;
         for (const auto& c : clk->calls()) out.push_back((int)c.arg);
         return out;
       };
       s.end = [fd] { hu_dev_close(fd); };
       return s;
     }},
    {"display DMA requests",
     [](std::shared_ptr<void>& keep) {
       auto wdma = hold(keep, std::make_shared<hu::sim::WdmaStandIn>(1920, 720));
       int fd = hu_dev_open("/dev/wdma", O_RDWR);
       Sim s;
       s.limit = [wdma](size_t n) { wdma->set_record_limit(n); };
       s.see = [fd](int i) {
         // The third word carries i and comes back as the first member of the recorded request.
         uint32_t w[8] = {0, 0, (uint32_t)i, 480};
         hu_dev_ioctl(fd, hu::sim::WdmaStandIn::kCapture, w);
       };
       s.kept = [wdma] {
         std::vector<int> out;
         for (const auto& r : wdma->requests()) out.push_back((int)r.first);
         return out;
       };
       s.end = [fd] { hu_dev_close(fd); };
       return s;
     }},
    {"external key device",
     [](std::shared_ptr<void>& keep) {
       auto keys = hold(keep, std::make_shared<vlinksim::ExternalInput>());
       int fd = hu_dev_open("/dev/external-input", O_RDWR);
       Sim s;
       s.limit = [keys](size_t n) { keys->setRecordLimit(n); };
       s.see = [fd](int i) {
         unsigned char rec[2] = {(unsigned char)i, 1};
         hu_dev_ioctl(fd, 0x1000, rec);
       };
       // Has to count the keys seen, not those kept: the test asks for 14 at a time when the limit
       // is 0 and the record is empty.
       s.arrived = [keys](int n) { return keys->waitKeys((size_t)n, 0); };
       s.kept = [keys] {
         std::vector<int> out;
         for (const auto& k : keys->keys()) out.push_back(k.first);
         return out;
       };
       s.end = [fd] { hu_dev_close(fd); };
       return s;
     }},
    {"micro-controller frames",
     [](std::shared_ptr<void>& keep) {
       auto sim = hold(keep, std::make_shared<vlinksim::MicomSim>());
       // Started before the open below, which needs the path of the simulator's line. O_NOCTTY
       // there keeps that line from becoming the test's controlling terminal.
       sim->start();
       int fd = open(sim->slavePath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
       Sim s;
       s.limit = [sim](size_t n) { sim->setRecordLimit(n); };
       s.see = [fd](int i) {
         vlinksim::Frame f = vlinksim::makeFrame(0x20, (uint8_t)i);
         ssize_t w = write(fd, f.data(), f.size());
         (void)w;
       };
       // Waits on the counts summed over the kinds of frame. Waiting for received() to reach n
       // would never end well, as it stops growing at the limit of 3 while n is 10.
       s.arrived = [sim](int n) {
         return sim->waitUntil(
             [&] {
               size_t all = 0;
               for (const auto& c : sim->counts()) all += c.second;
               return all >= (size_t)n;
             },
             20000);
       };
       s.kept = [sim] {
         std::vector<int> out;
         // The second byte of a frame is the one makeFrame() was given i for.
         for (const auto& f : sim->received()) out.push_back(f[1]);
         return out;
       };
       s.counted = [sim] {
         long all = 0;
         for (const auto& c : sim->counts()) all += (long)c.second;
         return all;
       };
       // The simulator stops before the test's end of the line closes, so it doesn't see the line
       // drop while it is still running.
       s.end = [sim, fd] {
         sim->stop();
         close(fd);
       };
       return s;
     }},
    {"iAP2 device frames",
     [](std::shared_ptr<void>& keep) {
       // A connected pair stands in for the transport: the device gets sv[1] and the test writes
       // frames into sv[0].
       int sv[2] = {-1, -1};
       socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
       iap2sim::Config cfg;
       cfg.behaviour = iap2sim::Behaviour::Silent;  // takes frames, answers none
       auto dev = hold(keep, std::make_shared<iap2sim::Device>(sv[1], cfg));
       dev->start();
       const int fd = sv[0], other = sv[1];
       Sim s;
       s.limit = [dev](size_t n) { dev->setRecordLimit(n); };
       s.see = [fd](int i) {
         // The sequence number carries i, so an acknowledgement without a payload is enough to
         // tell the entries apart.
         Bytes b = iap2sim::encodeFrame(iap2sim::kAck, (uint8_t)i, 0, 0, {});
         ssize_t w = write(fd, b.data(), b.size());
         (void)w;
       };
       s.arrived = [dev](int n) { return dev->waitChange([&] { return dev->receivedCount() >= (uint64_t)n; }, 20000); };
       s.kept = [dev] {
         std::vector<int> out;
         for (const auto& f : dev->received()) out.push_back(f.seq);
         return out;
       };
       s.counted = [dev] { return (long)dev->receivedCount(); };
       // The device stops before either descriptor closes. Closing sv[1] under a running device
       // would leave it using a number that the next open may reuse.
       s.end = [dev, fd, other] {
         dev->stop();
         close(fd);
         close(other);
       };
       return s;
     }},
    {"notification receiver messages",
     [](std::shared_ptr<void>& keep) {
       auto node = hold(keep, std::make_shared<vlinksim::FakeNotifyNode>("hutest.record.notify"));
       node->start();
       Sim s;
       s.limit = [node](size_t n) { node->setRecordLimit(n); };
       s.see = [](int i) {
         // The number goes as decimal text without a terminating zero, since size() doesn't count
         // it. kept() turns it back with stoi, which throws if the text is not a number.
         const std::string text = std::to_string(i);
         NodeNetwork::sendNodeMessage("hutest.record.notify", text.data(), (unsigned)text.size(), 14);
       };
       s.arrived = [node](int n) { return node->waitCount((size_t)n); };
       s.kept = [node] {
         std::vector<int> out;
         for (const auto& t : node->texts()) out.push_back(std::stoi(t));
         return out;
       };
       s.end = [node] { node->stop(); };
       return s;
     }},
};

// Each keeps the newest entries up to its limit, and none at limit 0,
// while it goes on answering; its count and waits take in every entry.
TEST(SimulatorRecords, KeepTheNewestOrNoneAndCountEveryOne) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // Declared before keep and sim, so it is destroyed after them: the simulator is gone before
    // its root is.
    hu::test::TempRoot root;
    std::shared_ptr<void> keep;
    Sim sim = row.make(keep);
    sim.limit(3);
    // Ten entries against a limit of 3 leave 7, 8 and 9.
    for (int i = 0; i < 10; i++) sim.see(i);
    ASSERT_TRUE(sim.arrived(10));
    EXPECT_EQ((std::vector<int>{sim.tag(7), sim.tag(8), sim.tag(9)}), sim.kept()) << "the newest three, oldest first";
    if (sim.counted() >= 0) {
      EXPECT_EQ(10, sim.counted());
    }
    sim.limit(1);
    EXPECT_EQ((std::vector<int>{sim.tag(9)}), sim.kept()) << "a lower limit drops the older ones at once";
    sim.limit(0);
    EXPECT_TRUE(sim.kept().empty());
    // Numbering goes on from 10, so the total seen is 14 although the record has been emptied on
    // the way.
    for (int i = 10; i < 14; i++) sim.see(i);
    ASSERT_TRUE(sim.arrived(14)) << "it still answers";
    EXPECT_TRUE(sim.kept().empty()) << "limit 0 keeps none";
    if (sim.counted() >= 0) {
      EXPECT_EQ(14, sim.counted());
    }
    sim.end();
  }
}

// The bench's installs live as long as the daemon they are preloaded into:
// they answer and log, and keep nothing.
TEST(SimulatorRecords, BenchInstallsKeepNone) {
  // The threadsafe style runs the test binary afresh for the child instead of only forking, so
  // threads left by earlier tests can't upset it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Runs in a child process because the installs last as long as their process and would otherwise
  // stay for later tests. The exit code tells what went wrong: 2 for a failed install, 3 for a
  // request not answered, 1 for a record that kept something.
  auto none_kept = [] {
    hu::test::TempRoot root;
    if (hu_sim_dsp_install(nullptr) != 0) return 2;
    hu::sim::MiscCtrl* misc = hu_sim_miscctrl_install(nullptr);
    vlinksim::ExternalInput* keys = vlinksim_keys_install(nullptr);
    int dsp = hu_dev_open("/dev/i2c-0", O_RDWR), pre = hu_dev_open("/dev/i2c-1", O_RDWR);
    int fts = hu_dev_open("/dev/fts", O_RDWR), ctl = hu_dev_open("/dev/ruv_misc_ctrl", O_RDWR);
    int key = hu_dev_open("/dev/external-input", O_RDWR);
    // &= does not short-circuit, so each request is still sent after an earlier one has failed.
    bool answered = true;
    for (int i = 0; i < 5; i++) {
      answered &= i2c_write(dsp, 0x1C, {0x10, (uint8_t)i}) == 1;
      answered &= i2c_write(dsp, 0x1C, {0xF4, 0x00, 0x93, 0x00, 0x00, 0xDC}) == 1;  // a command
      answered &= i2c_write(pre, 0x40, {0x33, (uint8_t)i}) == 1;
      int v = 0;
      answered &= hu_dev_ioctl(fts, hu::sim::SettingsStore::kHwVersion, &v) == 0;
      uint32_t rec[4] = {};
      answered &= hu_dev_ioctl(ctl, hu::sim::MiscCtrl::kPinRead | 5ul, rec) >= 0;
      unsigned char k[2] = {(unsigned char)i, 1};
      answered &= hu_dev_ioctl(key, 0x1000, k) == 0;
    }
    // Without this check the empty records below would prove nothing, as they would also be empty
    // if no request had arrived.
    if (!answered || !keys->waitKeys(5, 0)) return 3;
    hu::sim::Board* board = hu_sim_dsp_board();
    const bool none = board->dsp_bus.transcript().empty() && board->preamp_bus.transcript().empty() &&
                      board->dsp.registers().empty() && board->dsp.commands().empty() &&
                      board->preamp.writes().empty() && hu_sim_dsp_store()->requests().empty() &&
                      misc->calls().empty() && keys->keys().empty();
    return none ? 0 : 1;
  };
  // _exit leaves the child without running static destructors or exit handlers, so the code it
  // reports is that of none_kept() alone.
  EXPECT_EXIT(_exit(none_kept()), ::testing::ExitedWithCode(0), "");
}

// The voluntary context switches of this process's thread tid.
long thread_wakeups(const std::string& tid) {
  std::ifstream in("/proc/self/task/" + tid + "/status");
  std::string line;
  // rfind with position 0 matches only at the start of the line, which keeps out
  // nonvoluntary_ctxt_switches. The label is 24 characters long, and atol skips the blank after
  // it. A thread that has ended has no file, which gives -1.
  while (std::getline(in, line))
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return atol(line.c_str() + 24);
  return -1;
}

// The ids of this process's threads, as the names of their directories; the test filter drops "."
// and "..".
std::set<std::string> threads() {
  std::set<std::string> out;
  if (DIR* d = opendir("/proc/self/task")) {
    while (struct dirent* e = readdir(d))
      if (e->d_name[0] != '.') out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

// The source's first three messages, enough for the sink to open its RTP
// port, then the source goes.
void source_until_m3(int listen_fd) {
  int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  // MSG_NOSIGNAL turns a write to a sink that has gone into an error; the default SIGPIPE would
  // kill the whole test program. A short write counts as a failure too.
  auto say = [fd](const std::string& m) { return send(fd, m.data(), m.size(), MSG_NOSIGNAL) == (ssize_t)m.size(); };
  std::string got;
  // The argument is a running total, because got is never emptied. One recv may bring several
  // messages or part of one, so the blank lines are counted again after each. False means the sink
  // closed or the read failed.
  auto heard = [&](size_t messages) {  // whole header blocks so far
    char buf[1024];
    for (;;) {
      size_t n = 0;
      for (size_t at = got.find("\r\n\r\n"); at != std::string::npos; at = got.find("\r\n\r\n", at + 4)) n++;
      if (n >= messages) return true;
      ssize_t r = recv(fd, buf, sizeof buf, 0);
      if (r <= 0) return false;
      got.append(buf, (size_t)r);
    }
  };
  // The length sent with M3 is taken from this string, here 22 bytes with its line end, so the two
  // can't drift apart.
  const std::string m3_body = "wfd_client_rtp_ports\r\n";
  // The && chain is the order of the exchange, and the first step that fails skips the rest.
  // heard(2) covers the sink's answer to the OPTIONS and the sink's own OPTIONS request, which the
  // 200 OK then answers.
  if (say("OPTIONS * RTSP/1.0\r\nCSeq: 1\r\nRequire: org.wfa.wfd1.0\r\n\r\n") && heard(2) &&
      say("RTSP/1.0 200 OK\r\nCSeq: 1\r\nPublic: org.wfa.wfd1.0, GET_PARAMETER, SET_PARAMETER\r\n\r\n") &&
      say("GET_PARAMETER rtsp://localhost/wfd1.0 RTSP/1.0\r\nCSeq: 2\r\nContent-Type: text/parameters\r\n"
          "Content-Length: " + std::to_string(m3_body.size()) + "\r\n\r\n" + m3_body))
    heard(3);  // the sink's answer to M3: its port is open
  // Closing here is what makes the sink's negotiate() return false in the test below.
  close(fd);
}

// A sink capturing a stream that sends nothing (paused) sleeps until a
// packet or its stop comes.
TEST(WfdSinkCapture, SleepsWhileNoPacketComes) {
  hu::test::TempRoot root;
  hu::sim::WfdSinkScript script;
  script.timeout_ms = 5000;
  hu::sim::WfdSink sink(script);
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed address leaves the port at 0, so the kernel picks a free one and getsockname reads
  // it back for connect().
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(0, bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a));
  // Listening starts before the source thread does, so the sink can connect even if that thread
  // has not reached accept4 yet.
  ASSERT_EQ(0, listen(lfd, 1));
  ASSERT_EQ(0, getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len));
  std::thread source(source_until_m3, lfd);
  ASSERT_TRUE(sink.connect(ntohs(a.sin_port)));
  EXPECT_FALSE(sink.negotiate()) << "the source leaves after M3";
  source.join();
  close(lfd);
  // Taken after the source thread is joined. Were it still running, its end or its id could blur
  // which thread is the capture's.
  const std::set<std::string> before = threads();
  ASSERT_TRUE(sink.start_capture(root.dir() + "/capture.ts"));
  std::string capture;
  // The new thread may not be listed as soon as start_capture() returns, so this looks again until
  // an id appears that was not there before.
  ASSERT_TRUE(hu::test::wait_started([&] {
    for (const std::string& t : threads())
      if (!before.count(t)) capture = t;
    return !capture.empty();
  }));
  const long at_start = thread_wakeups(capture);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  // Read before stop_capture(), whose own wake-up would otherwise count. If the thread ended
  // during the second, its count reads -1 and the difference drops below zero, which the check for
  // at least 0 reports.
  const long woke = thread_wakeups(capture) - at_start;
  sink.stop_capture();  // at once
  EXPECT_GE(woke, 0);
  // A poll every 100 ms makes 10; idle it makes none.
  EXPECT_LE(woke, 4) << "wake-ups in an idle second";
}

}  // namespace
