// The program bt_host_service itself: options, rfkill, start-up and the
// shutdown on signals, a second copy beside a running one, run as a child
// process in its own root.
#include <btservice/peer_com.h>

#include <btservice/records/hf.h>
#include <btservice/secdb.h>
#include <gtest/gtest.h>
#include <hu/forkserver.h>
#include <hu/pathroot.h>
#include <hu/secondcopy.h>
#include <hu/shortage.h>
#include <hu/sqlshell.h>
#include <hu/storagefault.h>
#include <hu/testroot.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ipc_client.h"

namespace {

class ServiceProcess {
 public:
  // asanExtra: options added to the sanitizer's for the child.
  // env: NAME=VALUE settings added for the child.
  ServiceProcess(const std::vector<std::string>& args, const std::string& logPath,
                 const std::string& asanExtra = "", const std::vector<std::string>& env = {})
      : log_(logPath) {
    // Emptied before the child exists: a wait for a line must not find the
    // one of a program started before with the same log.
    int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = fork();
    if (pid_ == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      unsetenv("HU_LOG_QUIET");  // the test reads the log
      if (!asanExtra.empty()) {
        const char* old = getenv("ASAN_OPTIONS");
        std::string opts = (old && *old ? std::string(old) + ":" : "") + asanExtra;
        setenv("ASAN_OPTIONS", opts.c_str(), 1);
      }
      for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
      dup2(fd, 1);
      dup2(fd, 2);
      std::vector<char*> argv{const_cast<char*>(BT_HOST_SERVICE_BIN)};
      for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      execv(BT_HOST_SERVICE_BIN, argv.data());
      _exit(127);
    }
    if (fd >= 0) close(fd);
    pidfd_ = (int)syscall(SYS_pidfd_open, pid_, 0);
  }
  ~ServiceProcess() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (pidfd_ >= 0) close(pidfd_);
  }
  pid_t pid() const { return pid_; }
  // Exit status, or -1 when it did not end within the time-out.
  int wait(int timeoutMs = 120000) {
    if (status_ >= 0) return status_;
    pollfd p{pidfd_, POLLIN, 0};
    if (poll(&p, 1, timeoutMs) <= 0) return -1;
    int st = 0;
    waitpid(pid_, &st, 0);
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status_;
  }
  bool running() {
    pollfd p{pidfd_, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }
  std::string log() const {
    std::stringstream s;
    s << std::ifstream(log_).rdbuf();
    return s.str();
  }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int status_ = -1;
};

bool Has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

btipc::Bytes Hex(const std::string& hex) {
  btipc::Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back((uint8_t)std::stoul(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The phone's hands-free connected: 8 frames (the answer, its indicators,
// the ring and the caller). The task takes requests once the switch-on has
// reached it, after the switch-on's own answer: a request before is
// answered "off" (result 1) and is made again.
bool ConnectHandsFree(btipc::Client& hf) {
  static ConverterRegistry* const registry = RegisterInterfaceConverters();  // to read the answers
  if (!registry) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hu::test::kStartMs);
  while (std::chrono::steady_clock::now() < deadline) {
    if (!hf.sendPayload(27, 0x053A, Hex("000000005634120042020101"))) return false;
    auto f = hf.receive(hu::test::kStartMs);
    if (!f) return false;
    bool off = false;
    if (void* m = f->decode()) {
      off = f->type() == 0x8000 && static_cast<Hf8000*>(m)->result == 1;
      ConverterFreeMessage(f->primClass, m);
    }
    if (off) continue;
    for (int i = 1; i < 8; i++)
      if (!hf.receive(hu::test::kStartMs)) return false;
    return true;
  }
  return false;
}

// Sends the payload and reads n frames.
bool Exchange(btipc::Client& c, uint16_t task, uint16_t primClass, const std::string& hex, int n) {
  if (!c.sendPayload(task, primClass, Hex(hex))) return false;
  for (int i = 0; i < n; i++)
    if (!c.receive(hu::test::kStartMs)) return false;
  return true;
}

class ServiceBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    hu_mkdirs("/etc/firmware/bt", 0755);
    logPath_ = root_.dir() + "/service.log";
  }
  void WritePsFiles() {
    for (const char* f : {"ps-default.psr", "ps-host_qlnk.psr", "qs_b05_rom.psr", "qs_b05_rf.psr"})
      std::ofstream(hu::path(std::string("/etc/firmware/bt/") + f)) << "&0100 = 0001\n";
  }
  std::unique_ptr<ServiceProcess> Start(const std::vector<std::string>& args,
                                        const std::string& asanExtra = "") {
    return std::make_unique<ServiceProcess>(args, logPath_, asanExtra);
  }
  // With the bench's kit rules preloaded: the stand-in kit answers as a
  // controller, a phone and an RFCOMM remote do (the rules' library starts a
  // thread of its own before main, with no signal blocked).
  std::unique_ptr<ServiceProcess> StartWithPhone() {
    WritePsFiles();
    return std::make_unique<ServiceProcess>(std::vector<std::string>{}, logPath_, "verify_asan_link_order=0",
                                            std::vector<std::string>{std::string("LD_PRELOAD=") + BT_KIT_RULES_LIB});
  }
  // Switched on through the device service.
  void SwitchOn(ServiceProcess& p) {
    btipc::Client c;
    ASSERT_TRUE(c.connect(IPC_SOCKET_PATH, hu::test::kStartMs)) << p.log();
    ASSERT_TRUE(c.registerFor(0, 0, 0x0520));
    ASSERT_TRUE(c.sendPayload(0, 0x0520, btipc::Payload(0x0000, 0x4000)));
    ASSERT_TRUE(c.receive(hu::test::kStartMs)) << p.log();
  }
  // What stops as the service must: status 0 after its shutdown steps.
  void ExpectCleanStop(ServiceProcess& p) {
    ASSERT_EQ(0, kill(p.pid(), SIGTERM));
    EXPECT_EQ(0, p.wait()) << p.log();
    std::string log = p.log();
    EXPECT_TRUE(Has(log, "terminationHandler::++++++++++signum=0xf+++++++++++")) << log;
    EXPECT_TRUE(Has(log, "[bt_host_service]: exit normally")) << log;
    EXPECT_EQ("no", Property("OvkMeridal.stack.ready"));
  }
  // Serving once a client's frame reaches a task (its delivery is logged).
  bool Ready(ServiceProcess& p) {
    btipc::Client c;
    if (!c.connect(IPC_SOCKET_PATH, hu::test::kStartMs)) return false;
    if (!c.sendPayload(0, 0x0520, btipc::Payload(0x0016, 0x4000))) return false;
    return Logged(p, "[IPC] put message to task_table");
  }
  // The log holds text, or the service ended first.
  bool Logged(ServiceProcess& p, const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(hu::test::kStartMs);
    while (std::chrono::steady_clock::now() < deadline) {
      if (p.log().find(text) != std::string::npos) return true;
      if (!p.running()) return false;
      std::this_thread::yield();
    }
    return false;
  }
  std::string Property(const std::string& key) {
    std::stringstream s;
    s << std::ifstream(hu::path("/dev/__properties__/" + key)).rdbuf();
    return s.str();
  }
  hu::test::TempRoot root_;
  std::string logPath_;
};

TEST_F(ServiceBinary, OptionErrorsPrintTheUsage) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;
  } cases[] = {
      {{"-K", "3"}, 2,
       "Option 'K'/'k' - Invalid rfkill parameter format, use K <rfkill_device_number> to power up "
       "chip before stack startup"},
      {{"-B115200"}, 2, "Command line error: No white space after option: -B"},
      {{"-T", "usb"}, 2, "Command line error: Invalid transport specified"},
      {{"-U", "fast"}, 2, "Invalid 'U'/'u' argument"},
      {{"-j"}, 2, "Command line error: unknown option: j"},
      {{"x"}, 2, "Command line error: Missing option specifier '-'"},
      {{"-C"}, 2, "Command line error: argument required for option -C"},
      {{"-W", "x"}, 2, "Command line error: option -W does not take an argument"},
      {{"-H"}, 0, "Usage:\n"},
      {{"-h"}, 0, "[-C <dev>] [-B <baud>] "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    auto p = Start(c.args);
    EXPECT_EQ(c.status, p->wait());
    std::string log = p->log();
    EXPECT_TRUE(Has(log, c.text)) << log;
    EXPECT_TRUE(Has(log, "Usage:\n  ")) << log;
  }
}

TEST_F(ServiceBinary, H4TransportOpensThePortThenExits) {
  auto p = Start({"-T", "H4"});
  EXPECT_EQ(1, p->wait());
  std::string log = p->log();
  EXPECT_TRUE(Has(log, "UART open /dev/ttyS2 baud 115200")) << log;
  EXPECT_TRUE(Has(log, "***Unhandled transport type: 7")) << log;
}

TEST_F(ServiceBinary, MissingPsKeyFileEndsTheService) {
  auto p = Start({});
  EXPECT_EQ(1, p->wait());
  EXPECT_TRUE(Has(p->log(), "PANIC: Could not open PSR file for reading")) << p->log();
}

// A thread the service cannot start as it starts (its stop-signal thread,
// the link's threads, the scheduler's waker or segment): it ends with status
// 1 and a line saying why, never with "exit normally" and 0 as if stopped,
// nor serving without that thread. Walked over the thread starts of its
// start; one that comes after it is up leaves it serving and stopping as
// ever.
TEST_F(ServiceBinary, ThreadThatCannotStartEndsTheServiceWithStatus1) {
  WritePsFiles();
  int ended = 0;
  for (int n = 1; n <= 6; n++) {
    SCOPED_TRACE("thread start " + std::to_string(n));
    ServiceProcess p({}, logPath_, "verify_asan_link_order=0",
                     {std::string("LD_PRELOAD=") + THREADFAIL_LIB, "HU_TEST_THREAD_FAIL_AT=" + std::to_string(n)});
    // Up once the controller's start-up task ran: every task has started.
    if (Logged(p, "TARNVIK BUILDID=")) {
      ExpectCleanStop(p);
      continue;
    }
    ended++;
    EXPECT_EQ(1, p.wait()) << p.log();
    const std::string log = p.log();
    EXPECT_TRUE(Has(log, "threadfail: thread start " + std::to_string(n) + " failed")) << log;
    EXPECT_FALSE(Has(log, "exit normally")) << log;
  }
  EXPECT_GE(ended, 4);
}

// A security database the service cannot use (here not a database at
// all): it serves without it, and says so at its start rather than lose
// every pairing without a word.
TEST_F(ServiceBinary, UnusableSecurityDatabaseIsNamedAtTheStart) {
  WritePsFiles();
  hu_mkdirs("/data/meridal", 0775);
  const std::string garbage(4096, 'x');
  {
    std::ofstream out(hu::path(SECDB_PATH), std::ios::binary);
    out << garbage;
  }
  chmod(hu::path(SECDB_PATH).c_str(), 0600);
  auto p = Start({});
  ASSERT_TRUE(Ready(*p)) << p->log();
  EXPECT_TRUE(Has(p->log(), std::string("security database ") + SECDB_PATH +
                                " cannot be used (error 26): pairings and settings are not kept"))
      << p->log();
  ExpectCleanStop(*p);
}

// Another program holds a read transaction on the security database (the
// plain sqlite3 shell, a diagnostic tool) for a second while a new local
// name comes: the service, on the real clock, waits for it rather than
// refusing the name; the controller gets the name, it is answered as set,
// and the next start finds it stored.
TEST_F(ServiceBinary, ALocalNameWaitsForAnotherProgramReadingTheDatabase) {
  hu_mkdirs("/data/meridal", 0775);
  ASSERT_EQ(1, SecDbOpen(SECDB_PATH));
  ASSERT_EQ(1, SecDbWriteStorageString("/bluetooth/ads/localname", "Before"));
  SecDbClose();
  auto p = StartWithPhone();
  ASSERT_NO_FATAL_FAILURE(SwitchOn(*p));
  btipc::Client c;
  ASSERT_TRUE(c.connect(IPC_SOCKET_PATH, hu::test::kStartMs)) << p->log();
  ASSERT_TRUE(c.registerFor(0, 0, 0x0520));
  // The answer of this type: its result byte, or -1 when none came in time.
  auto answer = [&](uint16_t type, int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    for (auto now = std::chrono::steady_clock::now(); now < end; now = std::chrono::steady_clock::now()) {
      auto f = c.receive((int)std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count());
      if (f && f->type() == type) return f->payload.size() > 2 ? (int)f->payload[2] : 0;
    }
    return -1;
  };
  hu::test::ShellSession reader(hu::path(SECDB_PATH));
  ASSERT_TRUE(reader.run("BEGIN; SELECT * FROM storage;")) << reader.errors();
  const std::string text = std::string("\x06\x00\x00\x40\x00\x00\x00\x00", 8) + "Car Day One" + '\0';
  ASSERT_TRUE(c.sendPayload(0, 0x0520, btipc::Bytes(text.begin(), text.end())));
  // The reader holds on for a second; nothing is answered meanwhile.
  EXPECT_EQ(-1, answer(0x8006, 1000)) << p->log();
  ASSERT_TRUE(reader.run("COMMIT;")) << reader.errors();
  EXPECT_EQ(1, answer(0x8006, hu::test::kStartMs)) << p->log();
  EXPECT_TRUE(Logged(*p, "bench controller: local name \"Car Day One\"")) << p->log();
  EXPECT_FALSE(Has(p->log(), "local name not stored")) << p->log();
  EXPECT_EQ(0, reader.finish());
  ExpectCleanStop(*p);
  ASSERT_EQ(1, SecDbOpen(SECDB_PATH));
  char* stored = nullptr;
  ASSERT_EQ(1, SecDbReadStorageString("/bluetooth/ads/localname", &stored));
  EXPECT_STREQ("Car Day One", stored);
  OvkMemFree(stored);
  SecDbClose();
}

TEST_F(ServiceBinary, RunsUntilSigtermWithUnsupportedOption) {
  WritePsFiles();
  auto p = Start({"-W", "-B", "921600"});
  ASSERT_TRUE(Ready(*p)) << p->log();
  ASSERT_EQ(0, kill(p->pid(), SIGTERM));
  EXPECT_EQ(0, p->wait());
  std::string log = p->log();
  EXPECT_TRUE(Has(log, "Argument \"-W\" is not supported in log disabled mode\n")) << log;
  EXPECT_TRUE(Has(log, "bt_host_service will run without it\n")) << log;
  EXPECT_TRUE(Has(log, "UART open /dev/ttyS2 baud 115200")) << log;  // -B without -C
  EXPECT_TRUE(Has(log, "terminationHandler::++++++++++signum=0xf+++++++++++")) << log;
  EXPECT_TRUE(Has(log, "[bt_host_service]: exit normally")) << log;
  EXPECT_EQ("no", Property("OvkMeridal.stack.ready"));
  std::ifstream addr(hu::path("/data/meridal/bt_addr.txt"));
  EXPECT_TRUE(addr.good());
}

// The stack reports itself ready after its controller's start-up, with no
// client there and nothing asked of it: "OvkMeridal.stack.ready" reads
// "yes" while the service runs, "no" once it stopped.
TEST_F(ServiceBinary, StackReadyAfterItsStartAndNoAfterItsStop) {
  WritePsFiles();
  auto p = Start({});
  EXPECT_TRUE(hu::test::wait_started([&] { return Property("OvkMeridal.stack.ready") == "yes" || !p->running(); }));
  EXPECT_EQ("yes", Property("OvkMeridal.stack.ready")) << p->log();
  EXPECT_TRUE(p->running()) << p->log();
  ExpectCleanStop(*p);
}

// A readiness the property store cannot take (a folder stands where its
// value goes) is logged and written again until it holds: clients waiting
// for "yes" get it once the store takes it. A "no" it still cannot take at
// the stop is written again for a bounded while, then the service ends
// with status 1 and says so, never "exit normally" under a "yes".
TEST_F(ServiceBinary, StackReadyIsWrittenAgainUntilItHolds) {
  WritePsFiles();
  ASSERT_TRUE(hu::test::block_property("OvkMeridal.stack.ready"));
  auto p = Start({});
  ASSERT_TRUE(Logged(*p, "cannot set OvkMeridal.stack.ready to yes: ")) << p->log();
  hu::test::unblock_property("OvkMeridal.stack.ready");
  EXPECT_TRUE(hu::test::wait_started([&] { return Property("OvkMeridal.stack.ready") == "yes" || !p->running(); }));
  EXPECT_EQ("yes", Property("OvkMeridal.stack.ready")) << p->log();
  EXPECT_TRUE(Logged(*p, "OvkMeridal.stack.ready set to yes at last")) << p->log();

  ASSERT_TRUE(hu::test::block_property("OvkMeridal.stack.ready"));
  const auto stop = std::chrono::steady_clock::now();
  ASSERT_EQ(0, kill(p->pid(), SIGTERM));
  EXPECT_EQ(1, p->wait()) << p->log();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(30)) << "the stop has no bound";
  const std::string log = p->log();
  EXPECT_TRUE(Has(log, "cannot set OvkMeridal.stack.ready to no: ")) << log;
  EXPECT_TRUE(Has(log, "OvkMeridal.stack.ready left unset (should be no)")) << log;
  EXPECT_TRUE(Has(log, "[bt_host_service]: OvkMeridal.stack.ready cannot be set to no: exit")) << log;
  EXPECT_FALSE(Has(log, "exit normally")) << log;
}

// A stop signal while the service starts its threads: one that lands on a
// thread being created must still stop it.
TEST_F(ServiceBinary, RunsUntilSigtermAtAnyPointOfItsStart) {
  WritePsFiles();
  for (const char* when : {"Configuration:", "Init sched 0", " Starting service",
                           "a2dpSink socket thread: starting", "[IPC] Socket server thread listen",
                           "TARNVIK BUILDID="}) {
    SCOPED_TRACE(when);
    auto p = Start({});
    ASSERT_TRUE(Logged(*p, when)) << p->log();
    ASSERT_EQ(0, kill(p->pid(), SIGTERM));
    EXPECT_EQ(0, p->wait()) << p->log();
    std::string log = p->log();
    EXPECT_TRUE(Has(log, "terminationHandler::++++++++++signum=0xf+++++++++++")) << log;
    EXPECT_TRUE(Has(log, "[bt_host_service]: exit normally")) << log;
  }
}

// SIGTERM while the phone's calls come and go, and while it streams with an
// RFCOMM connection's data socket open: the shutdown steps run and the
// service ends with status 0 whatever its threads (and the kit's) do.
TEST_F(ServiceBinary, SigtermDuringACallCycle) {
  auto p = StartWithPhone();
  ASSERT_NO_FATAL_FAILURE(SwitchOn(*p));
  // Connected (its indicators and the ring), answered, hung up: a whole
  // cycle, then one stopped after its hang-up is sent.
  for (int cycle = 0; cycle < 3; cycle++) {
    SCOPED_TRACE(cycle);
    btipc::Client hf;
    ASSERT_TRUE(hf.connect());
    ASSERT_TRUE(hf.registerFor(27, 0, 0x053A));
    ASSERT_TRUE(ConnectHandsFree(hf)) << p->log();
    ASSERT_TRUE(Exchange(hf, 27, 0x053A, "0900000001000000", 2)) << p->log();
    if (cycle == 2) {
      ASSERT_TRUE(hf.sendPayload(27, 0x053A, Hex("0a00000001000000")));
      break;
    }
    ASSERT_TRUE(Exchange(hf, 27, 0x053A, "0a00000001000000", 2)) << p->log();
  }
  ExpectCleanStop(*p);
}

TEST_F(ServiceBinary, SigtermWhileStreamingWithDataSocketsOpen) {
  auto p = StartWithPhone();
  ASSERT_NO_FATAL_FAILURE(SwitchOn(*p));
  ASSERT_TRUE(Logged(*p, "bench remote: RFCOMM channel 12 registered")) << p->log();
  // The object-push server's connection, its data socket kept open (its read
  // and write threads running): a line goes out and comes back.
  btipc::DataListener listener;
  ASSERT_TRUE(listener.listen(65292));
  btipc::Client bsm;
  ASSERT_TRUE(bsm.connect());
  ASSERT_TRUE(bsm.registerFor(6, 0, 0x0526));
  uint32_t server = (uint32_t)(getpid() & 0xFFFF) << 16 | 12;
  char take[32];
  snprintf(take, sizeof take, "01000040%02x%02x%02x%02x", server & 255, server >> 8 & 255, server >> 16 & 255,
           server >> 24);
  ASSERT_TRUE(Exchange(bsm, 6, 0x0526, take, 1)) << p->log();
  ASSERT_TRUE(Exchange(bsm, 6, 0x0526, "050000400cff0000", 1)) << p->log();
  std::string error, back;
  auto data = listener.take(hu::test::kStartMs, &error);
  ASSERT_TRUE(data) << error;
  ASSERT_TRUE(data->echo("over RFCOMM", hu::test::kStartMs, &back));
  EXPECT_EQ("over RFCOMM", back);
  // The audio client on the sink socket; the phone connected and started.
  int sink = socket_local_client(IPC_A2DP_SINK_SOCKET_PATH, ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_STREAM);
  ASSERT_GE(sink, 0);
  ASSERT_TRUE(Logged(*p, "a2dp sink  socket thread: accept returned")) << p->log();
  btipc::Client av;
  ASSERT_TRUE(av.connect());
  ASSERT_TRUE(av.registerFor(22, 0, 0x0529));
  ASSERT_TRUE(Exchange(av, 22, 0x0529, "000016400200000000", 1)) << p->log();
  ASSERT_TRUE(Exchange(av, 22, 0x0529, "01005634120078bc9a", 3)) << p->log();
  ASSERT_TRUE(Exchange(av, 22, 0x0529, "07005634120078bc9a09", 2)) << p->log();
  // Packets flow to the audio client.
  pollfd pf{sink, POLLIN, 0};
  ASSERT_EQ(1, poll(&pf, 1, hu::test::kStartMs)) << p->log();
  ExpectCleanStop(*p);
  close(sink);
}

TEST_F(ServiceBinary, Sigusr1ChangesNothing) {
  WritePsFiles();
  auto p = Start({});
  ASSERT_TRUE(Ready(*p)) << p->log();
  ASSERT_EQ(0, kill(p->pid(), SIGUSR1));
  // Once nothing is pending any more the signal was handled.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    std::ifstream st("/proc/" + std::to_string(p->pid()) + "/status");
    std::string line, pending;
    while (std::getline(st, line))
      if (line.rfind("ShdPnd:", 0) == 0 || line.rfind("SigPnd:", 0) == 0)
        pending += line.substr(7);
    if (pending.find_first_not_of("\t 0") == std::string::npos) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    std::this_thread::yield();
  }
  EXPECT_TRUE(p->running());
  btipc::Client c;
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.registerFor(0, 0, 0x0520));
  EXPECT_FALSE(c.closedByPeer(0));
  ASSERT_EQ(0, kill(p->pid(), SIGTERM));
  EXPECT_EQ(0, p->wait());
  EXPECT_FALSE(Has(p->log(), "signum=0xa")) << p->log();
}

TEST_F(ServiceBinary, RfkillPowerCycle) {
  WritePsFiles();
  hu_mkdirs("/dev", 0755);
  std::string dev = hu::path("/dev/rfkill");
  ASSERT_EQ(0, mkfifo(dev.c_str(), 0600));
  int fd = open(dev.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  auto p = Start({"-K", "0x3"});
  uint8_t events[16];
  size_t got = 0;
  while (got < sizeof events) {
    pollfd pf{fd, POLLIN, 0};
    ASSERT_GT(poll(&pf, 1, hu::test::kStartMs), 0);  // its start-up sends them
    ssize_t n = read(fd, events + got, sizeof events - got);
    if (n > 0) got += (size_t)n;
  }
  close(fd);
  const uint8_t want[16] = {3, 0, 0, 0, 0, 2, 1, 0, 3, 0, 0, 0, 0, 2, 0, 0};
  EXPECT_EQ(0, memcmp(want, events, 16));
  ASSERT_TRUE(Ready(*p)) << p->log();
  kill(p->pid(), SIGTERM);
  EXPECT_EQ(0, p->wait());
  EXPECT_TRUE(Has(p->log(), "---------------------Enable RFKILL Done")) << p->log();
}

TEST_F(ServiceBinary, RfkillFailureOnlyLogs) {
  WritePsFiles();
  auto p = Start({"-K", "0x0"});
  ASSERT_TRUE(Ready(*p)) << p->log();
  kill(p->pid(), SIGTERM);
  EXPECT_EQ(0, p->wait());
  EXPECT_TRUE(Has(p->log(), "Can't open RFKILL control device -1 with error")) << p->log();
}

TEST_F(ServiceBinary, GivenAddressSkipsTheSearch) {
  WritePsFiles();
  std::ofstream(hu::path("/dev/__properties__/persist.sys.bt.mac")) << "000123456789";
  auto p = Start({"-X", "0002AB123456"});
  ASSERT_TRUE(Ready(*p)) << p->log();
  kill(p->pid(), SIGTERM);
  EXPECT_EQ(0, p->wait());
  EXPECT_FALSE(Has(p->log(), "BD_ADDR:")) << p->log();
  EXPECT_FALSE(std::ifstream(hu::path("/data/meridal/bt_addr.txt")).good());
}

TEST_F(ServiceBinary, ShutdownWhileThirtyClientsSend) {
  WritePsFiles();
  auto p = Start({});
  ASSERT_TRUE(Ready(*p)) << p->log();
  std::atomic<bool> go{true};
  std::atomic<int> connected{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < IPC_MAX_CLIENTS; i++)
    clients.emplace_back([&, i] {
      btipc::Client c;
      if (!c.connect()) return;
      c.registerFor(27, 0, 0x053a);
      connected++;
      while (go) {
        if (!c.sendPayload(i % 2 ? 0 : 27, i % 2 ? 0x0520 : 0x053a,
                           i % 2 ? btipc::Payload(0x0016, 0x4000) : btipc::Payload(0x0002, 0x401a)))
          break;
      }
    });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (connected < IPC_MAX_CLIENTS - 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  ASSERT_EQ(0, kill(p->pid(), SIGTERM));
  EXPECT_EQ(0, p->wait());
  go = false;
  for (auto& t : clients) t.join();
  EXPECT_TRUE(Has(p->log(), "[bt_host_service]: exit normally"));
}

// A second copy with the same command line on the same root: it ends at
// the instance lock, so the first keeps both its sockets (the same files,
// the same listener), its database, address file and readiness property;
// after a kill a new copy serves at once.
TEST_F(ServiceBinary, SecondCopyLeavesTheFirstItsSockets) {
  WritePsFiles();
  hu::test::SecondCopy c;
  c.daemon = "bt_host_service";
  c.start = [](const std::string& log) { return hu::test::spawn_logged(BT_HOST_SERVICE_BIN, {}, log); };
  // A request answered through the socket link.
  c.serves = [](pid_t) {
    btipc::Client client;
    if (!client.connect(IPC_SOCKET_PATH, 60000) || !client.registerFor(0, 0, 0x0520) ||
        !client.sendPayload(0, 0x0520, btipc::Payload(0x0016, 0xB100)))
      return false;
    while (auto f = client.receive(60000))
      if (f->type() == 0x8016) return true;
    return false;
  };
  c.files = {SECDB_PATH, "/data/meridal/bt_addr.txt", "/dev/__properties__/OvkMeridal.stack.ready"};
  c.sockets = {{IPC_SOCKET_PATH, ANDROID_SOCKET_NAMESPACE_FILESYSTEM},
               {IPC_A2DP_SINK_SOCKET_PATH, ANDROID_SOCKET_NAMESPACE_FILESYSTEM}};
  EXPECT_EQ("", hu::test::second_copy_check(c, root_.dir()));
}

// Another program listening on the A2DP sink socket keeps it (only a file
// no one listens on is removed), and the service, without its socket, ends
// non-zero rather than running on without it.
TEST_F(ServiceBinary, SocketOfALiveListenerEndsTheService) {
  WritePsFiles();
  hu_mkdirs("/data/meridal", 0775);
  int other = socket_local_server(IPC_A2DP_SINK_SOCKET_PATH, ANDROID_SOCKET_NAMESPACE_FILESYSTEM, SOCK_STREAM);
  ASSERT_GE(other, 0);
  auto p = Start({});
  EXPECT_EQ(1, p->wait());
  std::string log = p->log();
  EXPECT_TRUE(Has(log, "Unable to bind the address to the socket, bind() returned: Address already in use")) << log;
  EXPECT_TRUE(Has(log, "[bt_host_service]: a socket of the link cannot be bound: exit")) << log;
  EXPECT_FALSE(Has(log, "exit normally")) << log;
  EXPECT_EQ(getpid(), hu_local_listener_pid(IPC_A2DP_SINK_SOCKET_PATH, ANDROID_SOCKET_NAMESPACE_FILESYSTEM,
                                            SOCK_STREAM));
  close(other);
}

// Out of descriptors with clients waiting in its backlog, the IPC server
// rests instead of spinning (and instead of logging each failed accept),
// serves the client it has, and takes new ones once descriptors are back.
TEST_F(ServiceBinary, ShortOfDescriptorsRestsAndServesAgain) {
  WritePsFiles();
  auto p = Start({});
  ASSERT_TRUE(Ready(*p)) << p->log();
  // The controller's start-up reads its key files and the A2DP sink's
  // thread makes its listener: the shortage is tried on the IPC listener
  // once both are done (a listener made during a shortage has a test of its
  // own with the link).
  ASSERT_TRUE(hu::test::wait_started([&] {
    const std::string log = p->log();
    return Has(log, "controller build id") &&
           Has(log, "a2dp sink  socket thread: Waiting for incomming socket connection.");
  })) << p->log();
  const std::string delivered = "[IPC] put message to task_table";
  hu::test::ShortageCheck check;
  check.pid = p->pid();
  check.connect = [] { return hu::test::connect_nowait(IPC_SOCKET_PATH, ANDROID_SOCKET_NAMESPACE_FILESYSTEM); };
  check.answered = [&](int fd) {
    // A frame it sends reaches a task.
    const int before = hu::test::lines_with(p->log(), delivered);
    btipc::Bytes f = btipc::EncodeFrame(0, 0, 0, 0x0520, btipc::Payload(0x0016, 0x4000));
    if (send(fd, f.data(), f.size(), MSG_NOSIGNAL) != (ssize_t)f.size()) return false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (hu::test::lines_with(p->log(), delivered) <= before) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  };
  check.log = [&] { return p->log(); };
  EXPECT_EQ(hu::test::ride_out_descriptor_shortage(check), "") << p->log().substr(0, 20000);
  EXPECT_TRUE(p->running());
}

// Requests whose requester is a queue inside the process (kit tasks, empty
// task slots, other segments) and clients that vanish before their answer:
// the service's memory stays flat and it stops without a leak.
TEST_F(ServiceBinary, ForeignQueuesAndVanishingClientsLeakNothing) {
  WritePsFiles();
  // Freed blocks go back at once, or the sanitizer's quarantine would look
  // like growth.
  auto p = Start({}, "quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
  ASSERT_TRUE(Ready(*p)) << p->log();
  btipc::Client c;
  ASSERT_TRUE(c.connect());
  ASSERT_TRUE(c.registerFor(0, 0, 0x0520));
  const uint16_t foreign[] = {0x0000, 0x0005, 0x0012, 0x0100, 0x07FF, 0x0800, 0x1FFF};
  const uint16_t types[] = {0x001A, 0x001B, 0x001F};  // answers carrying texts
  auto rss = [&] {
    std::ifstream st("/proc/" + std::to_string(p->pid()) + "/status");
    std::string line;
    while (std::getline(st, line))
      if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1L;
  };
  // Frames of one client are served in order: the answer to the last one
  // means every earlier one was handled.
  auto batch = [&](int n) {
    btipc::Bytes all;
    for (int i = 0; i < n; i++) {
      btipc::Bytes addr(7, (uint8_t)i);
      btipc::Bytes f = btipc::EncodeFrame(
          0, 0, 0, 0x0520, btipc::Payload(types[i % 3], foreign[i % std::size(foreign)], addr));
      all.insert(all.end(), f.begin(), f.end());
    }
    for (int v = 0; v < 5; v++) {  // gone before the answer is sent
      btipc::Client gone;
      ASSERT_TRUE(gone.connect());
      gone.registerFor(0, 0, 0x0520);
      gone.sendPayload(0, 0x0520, btipc::Payload(0x001A, 0xB100));
    }
    ASSERT_TRUE(c.sendRaw(all, SIZE_MAX, 60000));
    ASSERT_TRUE(c.sendPayload(0, 0x0520, btipc::Payload(0x0016, 0xB100)));
    for (;;) {
      auto f = c.receive(60000);
      ASSERT_TRUE(f) << "no answer after the batch";
      if (f->type() == 0x8016) break;
    }
  };
  batch(2000);  // the allocator's and the log's own growth first
  long before = rss();
  batch(20000);
  long after = rss();
  ASSERT_GT(before, 0);
  // 20,000 lost answers would show as megabytes.
  EXPECT_LT(after - before, 1024) << before << " kB, then " << after << " kB";
  ASSERT_EQ(0, kill(p->pid(), SIGTERM));
  EXPECT_EQ(0, p->wait(60000));
  std::string log = p->log();
  EXPECT_FALSE(Has(log, "LeakSanitizer")) << log.substr(log.find("LeakSanitizer"), 4000);
  EXPECT_TRUE(Has(log, "belongs to no client"));
}

}  // namespace
