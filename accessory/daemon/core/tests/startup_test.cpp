// Start-up: configuration file choice, file values over options, start-up
// failures of the real program.
#include <fcntl.h>
#include <hu/failalloc.h>
#include <hu/logcapture.h>
#include <hu/secondcopy.h>
#include <hu/testproc.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>

#include "daemon_fixture.h"

namespace appledevd::test {
namespace {

// Runs the program; its exit status (-1 when it had to be killed) and stdout.
// It ends soon after it is up.
int run_program(std::vector<std::string> args, std::string* out, int timeout_ms = hu::test::kStartMs) {
  int pipefd[2];
  if (pipe2(pipefd, O_CLOEXEC) != 0) return -2;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipefd[1], 1);
    std::vector<char*> argv;
    args.insert(args.begin(), APPLEDEVD_BIN);
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(APPLEDEVD_BIN, argv.data());
    _exit(127);
  }
  close(pipefd[1]);
  std::string text;
  int status = -1;
  bool eof = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{pipefd[0], POLLIN, 0};
    if (!eof && poll(&p, 1, 10) > 0) {
      char buf[4096];
      ssize_t n = read(pipefd[0], buf, sizeof buf);
      if (n > 0) text.append(buf, static_cast<size_t>(n));
      if (n == 0) eof = true;
    } else if (eof) {
      usleep(5000);
    }
    int st;
    if (waitpid(pid, &st, WNOHANG) == pid) {
      status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      pid = -1;
      break;
    }
  }
  if (pid > 0) {
    // Killed in its exit's leak check, its tracer may still say it could
    // not read the registers of the thread that was killed.
    ADD_FAILURE() << "still running after " << timeout_ms << " ms: killed";
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  char buf[4096];
  ssize_t n;
  while ((n = read(pipefd[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(pipefd[0]);
  if (out) *out = text;
  return status;
}

class StartupTest : public DaemonTest {};

TEST_F(StartupTest, ConfigurationFileChoice) {
  struct Case {
    const char* car_type;  // none: unset
    const char* ivimodel;
    bool car_file;         // create "/etc/appledevd-<car>.cfg"
    const char* want;
  } cases[] = {
      {nullptr, nullptr, false, "/etc/appledevd-orlenta.cfg"},
      {nullptr, "1", false, "/etc/appledevd-orlenta.cfg"},
      {nullptr, "2", false, "/etc/appledevd-qel.cfg"},
      {nullptr, "7", false, "/etc/appledevd.cfg"},
      {"sedan", "7", true, "/etc/appledevd-sedan.cfg"},
      {"sedan", "2", false, "/etc/appledevd-qel.cfg"},  // no such file
      {"../../tmp/x", "7", false, "/etc/appledevd.cfg"},
      {"a/b", "7", false, "/etc/appledevd.cfg"},
  };
  for (const Case& k : cases) {
    hu::test::TempRoot fresh;
    if (k.car_type) property_set("misc.configuration.carType", k.car_type);
    if (k.ivimodel) property_set("misc.configuration.ivimodel", k.ivimodel);
    if (k.car_file) write_file(std::string("/etc/appledevd-") + k.car_type + ".cfg", "");
    char path[256];
    daemon_config_file_path(path, sizeof path);
    EXPECT_STREQ(path, k.want) << (k.car_type ? k.car_type : "-") << " " << (k.ivimodel ? k.ivimodel : "-");
  }
  // With an empty car type the first candidate is "base-.cfg": it wins when it exists.
  hu::test::TempRoot fresh;
  write_file("/etc/appledevd-.cfg", "");
  property_set("misc.configuration.ivimodel", "7");
  char path[256];
  daemon_config_file_path(path, sizeof path);
  EXPECT_STREQ(path, "/etc/appledevd-.cfg");
}

TEST_F(StartupTest, CarTypeFileIsReadWhateverTheModel) {
  property_set("misc.configuration.carType", "coupe");
  property_set("misc.configuration.ivimodel", "2");
  write_file("/etc/appledevd-coupe.cfg", "[System Info]\nacc_name=Coupe\n");
  write_file("/etc/appledevd-qel.cfg", "[System Info]\nacc_name=Qel\n");
  hu::LogCapture log;
  ASSERT_TRUE(start({"-f", "/ignored.cfg"}));
  EXPECT_TRUE(log.contains("iPod_daemon config_file : /ignored.cfg"));
  EXPECT_TRUE(log.contains("CONFIG FILE : /etc/appledevd-coupe.cfg"));
  EXPECT_TRUE(log.contains("iPod_daemon version : 2.0.10"));
  RawClient c;
  EXPECT_EQ(c.call(IPOD_FN_GET_CONFIG, texts({"acc_name"})).s("config_val"), "Coupe");
  on_loop([&] { EXPECT_STREQ(ctx_->config_file_path, "/etc/appledevd-coupe.cfg"); });
}

TEST_F(StartupTest, FileValuesOverrideOptions) {
  config("[General]\nmax_iap_version=1\n[Connectivity]\neap_protocol=file.a,file.b\n"
         "[Vehicle Information]\nvehicleInformation_engineType=4\n");
  ASSERT_TRUE(start({"-e", "cmd.x", "-i", "2"}));
  on_loop([&] {
    ASSERT_EQ(ctx_->eap_protocol_count, 2);
    EXPECT_STREQ(ctx_->eap_protocols[0], "file.a");
    EXPECT_EQ(ctx_->highest_protocol_mode, 1);
    EXPECT_EQ(ctx_->vehicle_engine_type, 4);
  });
  stop();
  // An empty line keeps the option's value.
  config("[Connectivity]\neap_protocol=\n");
  ASSERT_TRUE(start({"-e", "cmd.x,cmd.y"}));
  on_loop([&] {
    ASSERT_EQ(ctx_->eap_protocol_count, 2);
    EXPECT_STREQ(ctx_->eap_protocols[1], "cmd.y");
  });
  // The start-up message to the iAP1 engine carries the Bluetooth address.
  auto m = Recorder::get().iap1_of_type(117);
  ASSERT_FALSE(m.empty());
  EXPECT_EQ(m.back().data, std::string("bluetooth_mac_address=\0", 23));
}

// Numbers that are not numbers keep the option's value and the key's
// default: a phone still gets iAP2, and the device limit stays off. A
// client's update of such a key stores nothing either.
TEST_F(StartupTest, BadNumbersInTheFileKeepTheDefaults) {
  config("[General]\nmax_iap_version=two\nmax_number_of_connected_devices=4294967298\n"
         "[Vehicle Information]\nvehicleInformation_engineType=4294967298\n");
  hu::LogCapture log;
  ASSERT_TRUE(start({"-i", "2"}));
  on_loop([&] {
    EXPECT_EQ(ctx_->highest_protocol_mode, 2);
    EXPECT_EQ(ctx_->vehicle_engine_type, -1);
  });
  EXPECT_EQ(config_get_max_devices(), 0);
  EXPECT_TRUE(log.contains("config line 2: max_iap_version: \"two\" is not a number"));
  EXPECT_TRUE(log.contains("config line 3: max_number_of_connected_devices: \"4294967298\""));
  EXPECT_TRUE(log.contains("config line 5: vehicleInformation_engineType: \"4294967298\""));
  RawClient c;
  for (const char* key : {"max_number_of_connected_devices", "acc_usb_vendor_id"}) {
    Tree t = c.call(IPOD_FN_SET_CONFIG, texts({key, "two"}));
    EXPECT_EQ(t.i("config_updated_cfg"), 0) << key;
    EXPECT_EQ(c.call(IPOD_FN_GET_CONFIG, texts({key})).s("config_val"), "0") << key;
  }
  Tree ok = c.call(IPOD_FN_SET_CONFIG, texts({"max_number_of_connected_devices", "3"}));
  EXPECT_EQ(ok.i("config_updated_cfg"), 1);
  EXPECT_EQ(config_get_max_devices(), 3);
}

TEST_F(StartupTest, ShortTeamIdPrintsUsageAndFails) {
  std::string out;
  EXPECT_EQ(run_program({"-a", "123456789"}, &out), 1);
  EXPECT_NE(out.find("Usage:"), std::string::npos) << out;
}

TEST_F(StartupTest, SecondDaemonFailsAtBind) {
  ASSERT_TRUE(start());
  std::string out;
  EXPECT_EQ(run_program({}, &out), 1);
  // Its usage is answered all the same, and a log named beside a bad
  // option is not touched.
  hu_mkdirs("/data", 0755);
  const std::string kept = hu::path("/data/kept.log");
  std::ofstream(kept) << "the first one's\n";
  struct Case {
    std::vector<std::string> args;
  } cases[] = {{{"-h"}}, {{"-d", kept, "-x"}}};
  for (const Case& k : cases) {
    EXPECT_EQ(run_program(k.args, &out), 1);
    EXPECT_NE(out.find("Example"), std::string::npos) << out;
  }
  EXPECT_EQ(hu::test::file_text(kept), "the first one's\n");
  RawClient c;
  EXPECT_EQ(c.call(IPOD_FN_KEEP_ALIVE).i("result"), 1) << "the first one still serves";
}

// The program started beside a running copy of itself: the second ends at
// the instance lock, before its options (a debug log named there is opened
// for writing), sockets and bus, so the first keeps its log, its sockets and
// its answers; after a kill a new copy serves at once.
TEST_F(StartupTest, SecondProgramCopyLeavesTheFirstAlone) {
  std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  hu::test::SecondCopy c;
  c.daemon = "appledevd";
  c.start = [&](const std::string& log) {
    return hu::test::spawn_logged(APPLEDEVD_BIN, {"-d", hu::path("/data/appledevd-debug.log")}, log,
                                  {std::string("LD_PRELOAD=") + USBBUSSIM_AUTO_LIB,
                                   "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"});
  };
  // It answers a keep-alive. Its debug log gets a line of ours (it writes
  // none while idle), for a copy that opened the file anew to clear.
  c.serves = [](pid_t pid) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(hu::test::kStartMs);
    for (;;) {
      RawClient client;
      if (client.ok()) {
        std::ofstream(hu::path("/data/appledevd-debug.log"), std::ios::app) << "served by " << pid << "\n";
        return client.call(IPOD_FN_KEEP_ALIVE).i("result") == 1;
      }
      if (std::chrono::steady_clock::now() > end) return false;
      poll(nullptr, 0, 5);  // not listening yet
    }
  };
  c.files = {"/data/appledevd-debug.log"};
  c.sockets = {{IPOD_DEFAULT_SOCKET_NAME, ANDROID_SOCKET_NAMESPACE_ABSTRACT},
               {"bluetooth_iap", ANDROID_SOCKET_NAMESPACE_ABSTRACT},
               {"carplay_iap", ANDROID_SOCKET_NAMESPACE_ABSTRACT}};
  hu_mkdirs("/data", 0755);
  EXPECT_EQ("", hu::test::second_copy_check(c, root.dir()));
}

// Whoever read the program's standard error (where its log goes) is gone:
// every log line after that raises SIGPIPE. The program logs "Broken PIPE"
// as it may, finishes its start-up and serves clients; it never spins on
// the signal its own log line raises.
TEST_F(StartupTest, LogReaderThatVanishesStopsNothing) {
  int p[2];
  ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
  std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  const char* quiet = getenv("HU_LOG_QUIET");
  std::string was = quiet ? quiet : "";
  unsetenv("HU_LOG_QUIET");
  pid_t pid = hu::test::spawn(APPLEDEVD_BIN, {}, -1, -1, p[1],
                              {std::string("LD_PRELOAD=") + USBBUSSIM_AUTO_LIB,
                               "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"});
  if (quiet) setenv("HU_LOG_QUIET", was.c_str(), 1);
  close(p[1]);
  ASSERT_GT(pid, 0);
  // Its first line is read; then the reader goes.
  std::string text;
  char buf[4096];
  ssize_t n;
  while (text.find("iPod_daemon starting") == std::string::npos && (n = read(p[0], buf, sizeof buf)) > 0)
    text.append(buf, (size_t)n);
  close(p[0]);
  ASSERT_NE(text.find("iPod_daemon starting"), std::string::npos) << text;
  bool served = false;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(hu::test::kStartMs);
  while (!served && std::chrono::steady_clock::now() < end) {
    RawClient client;
    if (client.ok()) {
      served = client.call(IPOD_FN_KEEP_ALIVE).i("result") == 1;
      RawClient second;  // and the next one too, after the first's lines
      served = served && second.ok() && second.call(IPOD_FN_KEEP_ALIVE).i("result") == 1;
    } else {
      poll(nullptr, 0, 5);  // not listening yet
    }
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), 0) << "it ended";
  hu::test::stop(pid);
}

TEST_F(StartupTest, FailingTransportEndsStartUp) {
  // Another listener holds the Bluetooth transport's socket.
  int taken = socket_local_server("bluetooth_iap", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  ASSERT_GE(taken, 0);
  hu::LogCapture log;
  EXPECT_FALSE(start());
  EXPECT_EQ(wait_exit(), 1);
  close(taken);
  EXPECT_TRUE(log.contains("error initializing bluetooth transfer module for ipod"));
}

// The timer thread carries every deadline, keep-alive and rest of the
// daemon: a start that cannot make it ends with status 1 and a line, and
// never comes up without it (it used to serve with no timer running).
TEST_F(StartupTest, TimerThreadThatCannotStartEndsStartUp) {
  bool ready = false;
  appledevd_set_ready_hook(
      [](ipod_daemon_context* ctx, void* arg) {
        *static_cast<bool*>(arg) = true;
        timeval zero{0, 0};
        event_base_once(
            ctx->base, -1, EV_TIMEOUT,
            [](evutil_socket_t, short, void* base) { event_base_loopbreak(static_cast<event_base*>(base)); },
            ctx->base, &zero);
      },
      &ready);
  hu::LogCapture log;
  char name[] = "appledevd";
  char* argv[] = {name, nullptr};
  hu::test::fail_thread_start_at(1);
  const int status = appledevd_main(1, argv);
  const bool failed = hu::test::thread_start_failed();
  hu::test::fail_thread_start_at(0);
  appledevd_set_ready_hook(nullptr, nullptr);
  ASSERT_TRUE(failed) << "the start made no thread";
  EXPECT_EQ(1, status);
  EXPECT_FALSE(ready);
  EXPECT_TRUE(log.contains("Could not start the timer thread: Resource temporarily unavailable"));
  // Nothing was kept: the next start comes up.
  ASSERT_TRUE(start());
}

}  // namespace
}  // namespace appledevd::test
