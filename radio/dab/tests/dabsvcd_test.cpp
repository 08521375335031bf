// The program as init starts it: an empty root, the service registry, the
// reserved socket; without its socket; and seeking on the simulated air.
#include "dabsvcd_harness.h"

#include <binder/IServiceManager.h>
#include <hu/binderpeers.h>
#include <hu/cmdclients.h>
#include <hu/shortage.h>
#include <hu/startwalk.h>

#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>

namespace {

using namespace dabsvcdtest;

// Forked before main, while this program has one thread: it forks the
// clients that run as processes of their own.
hu::test::ForkServer g_forks;

TEST_F(DabsvcdTest, StartsOnAnEmptyRoot) {
  sm_ = hu::test::spawn(SERVICEMANAGER_BIN);
  ASSERT_TRUE(hu::test::wait_path(hu::path("/dev/binder")));
  int s = hu_init_reserve_socket("dabsvcd", SOCK_STREAM, 0660);
  ASSERT_GE(s, 0);
  setenv("HU_LOG_QUIET", "1", 1);
  daemon_ = hu::test::spawn(DABSVCD_BIN);
  close(s);

  android::sp<android::IBinder> b;
  ASSERT_TRUE(hu::test::wait_started([&] {
    b = android::defaultServiceManager()->checkService(android::String16("dab_daemon"));
    return b != nullptr;
  }));
  int p[2];
  ASSERT_EQ(0, pipe(p));
  EXPECT_EQ(android::NO_ERROR, b->dump(p[1], {android::String16("ignored")}));
  close(p[1]);
  std::string out;
  char buf[64];
  struct pollfd pf = {p[0], POLLIN, 0};
  while (poll(&pf, 1, 10000) == 1) {
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  close(p[0]);
  EXPECT_EQ("\nDabService dump\n", out);

  ASSERT_TRUE(eventually([] { return count_rows("SELECT count(*) FROM SettingTable") == 1; }));
  struct stat st;
  ASSERT_EQ(0, stat(hu::path("/dab").c_str(), &st));
  EXPECT_EQ(0770u, st.st_mode & 0777);
  // Still serving: a client connects and the process lives on.
  int c = -1;
  ASSERT_TRUE(eventually([&] {
    c = socket_local_client("dabsvcd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
    return c >= 0;
  }));
  const char line[] = "1 dabc 0";
  EXPECT_EQ(ssize_t(sizeof line), write(c, line, sizeof line));
  close(c);
  EXPECT_EQ(0, waitpid(daemon_, nullptr, WNOHANG));
  // Once the listener serves, the main thread has nothing left to do: it
  // sleeps instead of waking on a short period. The window only bounds the
  // watch: what fails is a count of wake-ups.
  const auto main_wakeups = [&] {
    const std::string status =
        hu::test::file_text("/proc/" + std::to_string(daemon_) + "/task/" + std::to_string(daemon_) + "/status");
    const size_t at = status.find("\nvoluntary_ctxt_switches:");
    return at == std::string::npos ? -1L : atol(status.c_str() + at + 25);
  };
  const long before = main_wakeups();
  ASSERT_GE(before, 0);
  EXPECT_FALSE(eventually([&] { return main_wakeups() - before >= 10; }, 500)) << "the main thread woke";
}

TEST_F(DabsvcdTest, WithoutItsSocketItEnds) {
  unsetenv("ANDROID_SOCKET_dabsvcd");
  setenv("HU_LOG_QUIET", "1", 1);
  daemon_ = hu::test::spawn(DABSVCD_BIN);
  int status = 0;
  ASSERT_TRUE(eventually([&] { return waitpid(daemon_, &status, WNOHANG) == daemon_; }));
  daemon_ = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(255, WEXITSTATUS(status));  // -1
}

// ---- clients that leave mid-line ----

// The program on an empty root with its log kept; clients of its command
// socket leave in every way, each followed by one that sends a line of its
// own: that client gets only its own answers and runs only its own commands.
class LeavingClientsTest : public DabsvcdTest {
 protected:
  void SetUp() override {
    sm_ = hu::test::spawn(SERVICEMANAGER_BIN);
    ASSERT_TRUE(hu::test::wait_path(hu::path("/dev/binder")));
    int s = hu_init_reserve_socket("dabsvcd", SOCK_STREAM, 0660);
    ASSERT_GE(s, 0);
    int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(log, 0);
    int keep = dup(2);
    dup2(log, 2);
    std::string quiet = getenv("HU_LOG_QUIET") ? getenv("HU_LOG_QUIET") : "";
    unsetenv("HU_LOG_QUIET");
    daemon_ = hu::test::spawn(DABSVCD_BIN);
    if (!quiet.empty()) setenv("HU_LOG_QUIET", quiet.c_str(), 1);
    dup2(keep, 2);
    close(keep);
    close(log);
    close(s);
    ASSERT_TRUE(hu::test::wait_started([] {
      int c = socket_local_client("dabsvcd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
      if (c >= 0) close(c);
      return c >= 0;
    }));
    ASSERT_TRUE(clients_.gone(1));  // the listening socket only
  }
  struct Leaving {
    const char* name;
    std::function<bool()> leave;
    size_t dropped;  // the unterminated line the log reports (0: not checked)
  };
  std::vector<Leaving> leavings(unsigned seed, bool non_reader = true) {
    hu::test::LeavingClients* l = &clients_;
    std::vector<Leaving> v = {
        {"unterminated line then close", [l] { return l->cut_by_close(hu::test::zline("garbage"), "7 dabc 8192 9"); }, 13},
        {"hang-up", [l] { return l->cut_by_hangup(hu::test::zline("garbage"), "7 dabc 8192 9"); }, 13},
        {"random bytes", [l, seed] { return l->random_bytes(seed, 40); }, 0},
    };
    if (non_reader) v.push_back({"dropped non-reader", [l] { return l->dropped_non_reader("5 x", "518 dabc 42"); }, 11});
    return v;
  }
  // The log's lines from `from` on that contain needle.
  std::vector<std::string> log_lines(size_t from, const std::string& needle) {
    std::string text = file_text(log_);
    std::vector<std::string> out;
    std::istringstream in(text.substr(std::min(from, text.size())));
    for (std::string line; std::getline(in, line);)
      if (line.find(needle) != std::string::npos) out.push_back(line);
    return out;
  }
  // Its lines: " 3" (a number only), "42 dabc 77" (no answer) and "43 x"
  // (unknown), whose answer shows that all three were served.
  void expect_next_client_clean() {
    size_t from = file_text(log_).size();
    int before = clients_.connections();
    int fd = socket_local_client("dabsvcd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
    ASSERT_GE(fd, 0);
    std::string lines = hu::test::zline(" 3") + hu::test::zline("42 dabc 77") + hu::test::zline("43 x");
    ASSERT_EQ(ssize_t(lines.size()), ::send(fd, lines.data(), lines.size(), MSG_NOSIGNAL));
    EXPECT_EQ("500 3 Command not recognized", read_msg(fd, 20000));
    EXPECT_EQ("500 43 Command not recognized", read_msg(fd, 20000));
    close(fd);
    EXPECT_TRUE(clients_.gone(before));
    auto ran = log_lines(from, "DabClientCommand: received");
    ASSERT_EQ(1u, ran.size());
    EXPECT_NE(std::string::npos, ran[0].find("received argc=[2], cmd=[4d]")) << ran[0];
  }
  std::string log_ = hu::path("/dabsvcd.log");
  hu::test::LeavingClients clients_{
      [] { return socket_local_client("dabsvcd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM); },
      hu::path("/dev/socket/dabsvcd")};
};

TEST_F(LeavingClientsTest, NothingOfALeavingClientReachesTheNext) {
  for (const Leaving& l : leavings(96)) {
    SCOPED_TRACE(l.name);
    size_t from = file_text(log_).size();
    ASSERT_TRUE(l.leave());
    if (l.dropped) {
      auto got = log_lines(from, "unterminated command");
      ASSERT_EQ(1u, got.size());
      EXPECT_NE(std::string::npos, got[0].find(" of " + std::to_string(l.dropped) + " bytes dropped")) << got[0];
    }
    expect_next_client_clean();
  }
  EXPECT_EQ(0, waitpid(daemon_, nullptr, WNOHANG));
}

// The cases as found, a hundred times in a row: a line cut by a close, forty
// clients of random bytes, a hang-up. (A non-reader costs the daemon a
// megabyte of answers before it is dropped; it runs a hundred times in
// dspd_tests and the listener's own tests, where the output bound is small.)
TEST_F(LeavingClientsTest, QuickWaysOfLeavingAHundredTimesInARow) {
  for (unsigned round = 0; round < 100; round++) {
    for (const Leaving& l : leavings(round, false)) {
      SCOPED_TRACE(std::string(l.name) + ", round " + std::to_string(round));
      ASSERT_TRUE(l.leave());
      expect_next_client_clean();
      if (HasFailure()) return;
    }
  }
  EXPECT_EQ(0, waitpid(daemon_, nullptr, WNOHANG));
}

// Out of descriptors with clients waiting in its backlog, the daemon rests
// instead of spinning, answers the client it has, and takes new clients
// once descriptors are back.
TEST_F(LeavingClientsTest, ShortOfDescriptorsRestsAndServesAgain) {
  hu::test::ShortageCheck check;
  check.pid = daemon_;
  check.connect = [] { return hu::test::connect_nowait("dabsvcd", ANDROID_SOCKET_NAMESPACE_RESERVED); };
  check.answered = [](int fd) {
    const std::string line = hu::test::zline("43 x");
    return ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == ssize_t(line.size()) &&
           read_msg(fd, 20000) == "500 43 Command not recognized";
  };
  check.log = [this] { return file_text(log_); };
  check.beside_its_usual = true;  // its engine polls the chip meanwhile
  EXPECT_EQ(hu::test::ride_out_descriptor_shortage(check), "") << check.log();
  EXPECT_EQ(0, waitpid(daemon_, nullptr, WNOHANG));
}

// ---- cold start against the simulated air ----

TEST_F(ColdStartTest, SeeksStoresAndPlaysEnsemblesOfTheAir) {
  std::string air = hu::path("/air.txt");
  {
    std::ofstream out(air);
    // The sub receiver's scans keep retrying their abort (status 0, a scan
    // still running): only the seeks store stations here.
    out << "tune_delay_ms 50\nperiod_ms 200\nstatus 3 49 0\n"
           "ensemble 174928 E1 C181 Test One\nservice C221 0 1 10 One Pop\nservice C222 0 2 1 One News\n"
           "fig 08 86 E1 23 02 C2 21 C3 01\n"
           "ensemble 178352 E1 C182 Test Two\nrssi -55\nservice C301 0 5 10 Two Pop\n";
  }
  std::string chiplog = hu::path("/chip.log");
  sm_ = hu::test::spawn(SERVICEMANAGER_BIN);
  ASSERT_TRUE(hu::test::wait_path(hu::path("/dev/binder")));
  dsp_ = hu_init_reserve_socket("dspd", SOCK_STREAM, 0660);
  ASSERT_GE(dsp_, 0);
  ASSERT_EQ(0, listen(dsp_, 4));
  int s = hu_init_reserve_socket("dabsvcd", SOCK_STREAM, 0660);
  ASSERT_GE(s, 0);
  std::string daemonlog = hu::path("/dabsvcd.log");
  daemon_ = spawn_on_air(air, chiplog, daemonlog);
  close(s);
  // What a failed wait shows: the events seen and the ends of both logs.
  auto story = [&] {
    std::string events;
    for (const json& j : seen_) events += j.dump() + "\n";
    auto end = [](const std::string& t) { return t.substr(t.size() > 6000 ? t.size() - 6000 : 0); };
    return "events:\n" + end(events) + "daemon:\n" + end(file_text(daemonlog)) + "chip:\n" + end(file_text(chiplog));
  };

  // The chip's initialisation, to the sub receiver's label notifier.
  ASSERT_TRUE(eventually([&] { return file_text(chiplog).find(": 02 09 34 01") != std::string::npos; },
                         hu::test::kStartMs))
      << file_text(chiplog);
  // The command gate opens: hello answered with the version and the service.
  ASSERT_TRUE(eventually([&] {
    if (client_ < 0) client_ = socket_local_client("dabsvcd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
    if (client_ < 0) return false;
    send("0");
    return !read_msg(client_, 200).empty();
  }, hu::test::kStartMs));
  json first = until([](const json& j) { return j.value("msg_id", "") == "0"; }, 5000);
  ASSERT_FALSE(first.is_null()) << story();
  EXPECT_EQ("Searching...", first.value("comp_label", "")) << first.dump();

  send("13 7");  // DAB mode
  send("64 1 1");  // SeekMode 1: frequency seek
  send("1 1");
  json one = until(service_on(174928));
  ASSERT_FALSE(one.is_null()) << story();
  EXPECT_EQ("49537", one.value("eid", ""));
  ASSERT_TRUE(eventually([] { return count_rows("SELECT count(*) FROM EsbTable WHERE Freq=174928 AND Uid>1") == 2; }));
  // The ensemble's FIG 0/6 reaches the link sets while it plays.
  EXPECT_TRUE(eventually([] { return count_rows("SELECT count(*) FROM LinkingTable WHERE Lsn=291") == 2; }));

  // Past the empty 5B to the next ensemble. A machine that stalls the
  // daemon past the tune's one-second window makes the seek miss 5C and go
  // round the band back to 5A, as a car's would, where it plays 5A or, missed
  // again, ends on "DAB - Station": then it is pressed again. Round the band
  // it shows each channel it tries ("Searching..."): the wait is for the
  // next of them, however long the round takes.
  json two;
  for (int press = 0; press < 3 && two.is_null(); press++) {
    send("1 1");
    bool left = false;
    json end;
    while (end.is_null()) {
      json e = until([](const json& e) { return e.value("msg_id", "") == "0"; });
      if (e.is_null()) break;  // the seek shows nothing more
      if (e.value("freq", "") != "174928") left = true;
      if (left && e.value("comp_label", "").rfind("Searching", 0) != 0) end = e;
    }
    ASSERT_FALSE(end.is_null()) << "the seek stopped nowhere\n" << story();
    if (service_on(178352)(end)) two = end;
  }
  ASSERT_FALSE(two.is_null()) << story();
  EXPECT_EQ("Two Pop", two.value("comp_label", "").substr(0, 7));
  ASSERT_TRUE(eventually([] { return count_rows("SELECT count(*) FROM EsbTable WHERE Freq=178352 AND Uid>1") == 1; }));

  // A station-list choice of a service of the first ensemble plays it.
  int icid = count_rows("SELECT Intrcompid FROM EsbTable WHERE Sid=49698 AND Uid>1");
  send("3 174928 49537 49698 " + std::to_string(icid));
  json news = until([](const json& j) {
    return j.value("msg_id", "") == "0" && j.value("sid", "") == "49698";
  });
  ASSERT_FALSE(news.is_null()) << story();
  EXPECT_EQ("One News", news.value("comp_label", "").substr(0, 8));
  ASSERT_TRUE(eventually([] {
    return count_rows("SELECT count(*) FROM EsbTable WHERE Uid=1 AND Sid=49698") == 1;
  }));
  // The tunes muted through "dspd".
  EXPECT_NE(std::string::npos, dsp_lines(5000).find("mode 4103 33 0 0"));
  EXPECT_EQ(0, waitpid(daemon_, nullptr, WNOHANG));
}

// Labels of the air in UTF-8 reach the clients and the station table as
// characters: a label the sender cut inside a character at its 16 bytes
// loses that character, bytes that are no character become U+FFFD, and so
// do those of the dynamic label (event 1).
TEST_F(ColdStartTest, TextsOfTheAirReachClientsAndTheTableAsCharacters) {
  const std::string R = "\xEF\xBF\xBD";
  std::string air = hu::path("/air.txt");
  {
    std::ofstream out(air);
    out << "tune_delay_ms 50\nperiod_ms 200\nstatus 3 49 0\n"
           "ensemble 174928 E1 C181 Ensemble Two \xF0\x9F\x8E\xB5\ncharset 15\n"
           "service C221 0 1 10 QQQ\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\n"
           "service C222 0 2 1 Bad \xC3( \xED\xA0\x80\n"
           "label a\xED\xA0\x80" "b\xC0\xAF" "c\xF4\x90\x80\x80" "d\xE0\x80\xAF" "e\n";
  }
  sm_ = hu::test::spawn(SERVICEMANAGER_BIN);
  ASSERT_TRUE(eventually([] { return exists("/dev/binder"); }));
  dsp_ = hu_init_reserve_socket("dspd", SOCK_STREAM, 0660);
  ASSERT_GE(dsp_, 0);
  ASSERT_EQ(0, listen(dsp_, 4));
  int s = hu_init_reserve_socket("dabsvcd", SOCK_STREAM, 0660);
  ASSERT_GE(s, 0);
  std::string daemonlog = hu::path("/dabsvcd.log");
  daemon_ = spawn_on_air(air, "", daemonlog);
  close(s);
  ASSERT_TRUE(eventually([&] {
    if (client_ < 0) client_ = socket_local_client("dabsvcd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
    if (client_ < 0) return false;
    send("0");
    return !read_msg(client_, 200).empty();
  }, 30000)) << file_text(daemonlog);
  send("13 7");
  send("64 1 1");
  send("1 1");
  auto story = [&] {
    std::string events;
    for (const json& j : seen_) events += j.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
    return "events:\n" + events;
  };
  const std::string euros = "QQQ\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC\xE2\x82\xAC";  // the fifth cut off
  json one = until(service_on(174928));
  ASSERT_FALSE(one.is_null()) << story();
  EXPECT_EQ(euros, one.value("comp_label", "")) << story();
  json dls = until([](const json& j) { return j.value("msg_id", "") == "1"; });
  ASSERT_FALSE(dls.is_null()) << story();
  EXPECT_EQ("a" + R + R + R + "b" + R + R + "c" + R + R + R + R + "d" + R + R + R + "e", dls.value("dls", ""));

  auto hex = [](const std::string& t) {
    static const char* d = "0123456789ABCDEF";
    std::string h;
    for (unsigned char c : t) h += std::string{d[c >> 4], d[c & 15]};
    return h;
  };
  struct Row {
    const char* where;
    std::string label;
  } rows[] = {
      {"Sid=49697 AND Svclabel", euros},
      {"Sid=49697 AND Complabel", euros},
      {"Sid=49697 AND Esblabel", "Ensemble Two "},  // the four-byte character cut at byte 16
      {"Sid=49698 AND Svclabel", "Bad " + R + "( " + R + R + R + std::string(6, ' ')},
  };
  for (const Row& r : rows) {
    std::string sql = std::string("SELECT count(*) FROM EsbTable WHERE Uid>1 AND ") + r.where + "=CAST(X'" +
                      hex(r.label) + "' AS TEXT)";
    EXPECT_TRUE(eventually([&] { return count_rows(sql.c_str()) >= 1; })) << r.where << "\n" << story();
  }
  EXPECT_EQ(0, waitpid(daemon_, nullptr, WNOHANG));
}

// ---- clients that never read ----

// A client of "dabsvcd" that never reads the events it is sent: it waits,
// reading nothing, until the daemon shuts its connection (0).
int never_reads(intptr_t, const std::vector<int>&) {
  int fd = socket_local_client("dabsvcd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
  if (fd < 0) return 10;
  struct pollfd p = {fd, 0, 0};  // no events asked: only the hang-up is told
  return poll(&p, 1, 120000) == 1 && (p.revents & POLLHUP) ? 0 : 11;
}

// The messages of one connection, with requests whose answer marks where
// the events they raised end.
struct Messages : hu::test::ZeroMessages {
  // Sends the lines, then "N x", and reads (events too) up to its answer.
  bool ask(const std::string& lines, int n) {
    std::string all = lines + hu::test::zline(std::to_string(n) + " x");
    if (::send(fd, all.data(), all.size(), MSG_NOSIGNAL) != ssize_t(all.size())) return false;
    const std::string want = "500 " + std::to_string(n) + " Command not recognized";
    return until(want);
  }
};

// Five clients (processes) that never read while events are pushed: each is
// dropped at its 1 MB output bound with a log line naming it, and meanwhile
// another client's requests are answered at once. The events are the
// answers to a radio application's hellos, sent as fast as it can: far less
// than a minute of them passes the bound, and once past it nothing more of
// a slow client's is kept.
TEST_F(ColdStartTest, ClientsThatNeverReadHoldUpNoOther) {
  std::string air = hu::path("/air.txt");
  std::ofstream(air) << "tune_delay_ms 50\nperiod_ms 200\nstatus 3 49 0\n"
                        "ensemble 174928 E1 C181 Test One\nservice C221 0 1 10 One Pop\n";
  const std::string log = hu::path("/dabsvcd.log");
  sm_ = hu::test::spawn(SERVICEMANAGER_BIN);
  ASSERT_TRUE(hu::test::wait_path(hu::path("/dev/binder")));
  int s = hu_init_reserve_socket("dabsvcd", SOCK_STREAM, 0660);
  ASSERT_GE(s, 0);
  // Ten minutes: for ever to this test, whose waits give up after 30 s. A
  // loop held by a client that never reads waits it out.
  setenv("HU_SOCKET_STALL_MS", "600000", 1);
  daemon_ = spawn_on_air(air, "", log);
  unsetenv("HU_SOCKET_STALL_MS");
  close(s);
  // The command gate opens: a hello is answered with events.
  ASSERT_TRUE(eventually([&] {
    if (client_ < 0) client_ = socket_local_client("dabsvcd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
    if (client_ < 0) return false;
    send("0");
    return !read_msg(client_, 200).empty();
  }, hu::test::kStartMs));
  int app = socket_local_client("dabsvcd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
  ASSERT_GE(app, 0);
  std::vector<pid_t> slow;
  for (int i = 0; i < 5; i++) slow.push_back(g_forks.start(never_reads));

  // The application: fifty hellos at a time (a hundred events to every client),
  // reading everything up to its marker's answer. The test's own client
  // reads its events only between its requests: the application runs at
  // most eight rounds ahead of that client's last read, far from its bound,
  // so it is never the one dropped, however the threads are scheduled.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int rounds = 0, rounds_allowed = 8;
  std::thread pusher([&] {
    Messages in{{app, {}}};
    std::string hellos;
    for (int i = 0; i < 50; i++) hellos += hu::test::zline("1 dabc 0");
    for (int n = 1;; n++) {
      {
        std::unique_lock<std::mutex> l(mu);
        cv.wait(l, [&] { return done || rounds < rounds_allowed; });
        if (done) return;
      }
      if (!in.ask(hellos, n)) return;
      std::lock_guard<std::mutex> l(mu);
      rounds++;
      cv.notify_all();
    }
  });
  auto drops = [&] {
    std::istringstream in(file_text(log));
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);)
      if (l.find("dropped: it does not read") != std::string::npos) out.push_back(l);
    return out;
  };
  Messages in{{client_, {}}};
  auto worst = std::chrono::steady_clock::duration::zero();
  int asked = 0;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool held = false;
  while (drops().size() < 5 && std::chrono::steady_clock::now() < give_up) {
    auto t0 = std::chrono::steady_clock::now();
    if (!in.ask("", ++asked)) {
      // Held behind a client that never reads: that stall is ten minutes.
      ADD_FAILURE() << "request " << asked << " held up";
      held = true;
      break;
    }
    worst = std::max(worst, std::chrono::steady_clock::now() - t0);
    std::lock_guard<std::mutex> l(mu);
    rounds_allowed = rounds + 8;
    cv.notify_all();
  }
  {
    std::unique_lock<std::mutex> l(mu);
    const int pushed = rounds;
    rounds_allowed = rounds + 1;
    cv.notify_all();
    EXPECT_TRUE(held || cv.wait_for(l, std::chrono::seconds(20), [&] { return rounds > pushed; }))
        << "the application is no longer served";
    done = true;
    cv.notify_all();
  }
  pusher.join();
  close(app);
  // The time is for people: load stretches it, a held request never ends.
  printf("%d requests beside the slow clients, the slowest answered in %lld ms\n", asked,
         (long long)std::chrono::duration_cast<std::chrono::milliseconds>(worst).count());
  if (held) return;
  std::string text = file_text(log);
  for (pid_t pid : slow) {
    EXPECT_EQ(0, g_forks.wait(pid)) << "pid " << pid;  // its connection was shut
    size_t at = text.find("Client (pid " + std::to_string(pid) + ", uid ");
    ASSERT_NE(std::string::npos, at) << "pid " << pid;
    std::string line = text.substr(at, text.find('\n', at) - at);
    EXPECT_NE(std::string::npos, line.find("dropped: it does not read")) << line;
    EXPECT_NE(std::string::npos, line.find("its 1048576-byte bound")) << line;
  }
  EXPECT_EQ(5u, drops().size());
  EXPECT_EQ(0, waitpid(daemon_, nullptr, WNOHANG));
}

// ---- starts that cannot have what they need ----

// The program on a one-service air, started again and again as init would,
// each run with its own log; the registry's log kept, so what was ever added
// to it shows.
class NeedsTest : public ColdStartTest {
 protected:
  void SetUp() override {
    std::ofstream(air_) << "tune_delay_ms 50\nperiod_ms 200\nstatus 3 49 0\n"
                           "ensemble 174928 E1 C181 Test One\nservice C221 0 1 10 One Pop\n";
    sm_ = hu::test::spawn_logged(SERVICEMANAGER_BIN, {}, smlog_);
    ASSERT_TRUE(hu::test::wait_path(hu::path("/dev/binder")));
  }
  void TearDown() override {
    if (sock_ >= 0) close(sock_);
    ColdStartTest::TearDown();
  }
  using Outcome = hu::test::StartOutcome;
  static constexpr Outcome kServed = Outcome::kServed, kEnded = Outcome::kEnded, kNeither = Outcome::kNeither;
  // Starts it (log in log_); waits until a radio application's hello is
  // answered (the chip is up, the commands open) or it ended (its status in
  // status_).
  Outcome run(const std::string& name, std::vector<std::string> env, const std::string& preload = "") {
    hu::test::stop(daemon_);
    if (client_ >= 0) close(client_);
    client_ = -1;
    // A socket of its own, as init makes it: a daemon that ended after its
    // listen leaves connections no one takes in the last one's backlog.
    if (sock_ >= 0) close(sock_);
    sock_ = hu_init_reserve_socket("dabsvcd", SOCK_STREAM, 0660);
    if (sock_ < 0) return kNeither;
    log_ = hu::path("/" + name + ".log");
    daemon_ = spawn_on_air(air_, "", log_, std::move(env), preload);
    Outcome o = kNeither;
    const std::string hello = hu::test::zline("1 dabc 0");
    hu::test::wait_started([&] {
      if (waitpid(daemon_, &status_, WNOHANG) == daemon_) {
        daemon_ = -1;
        o = kEnded;
        return true;
      }
      if (client_ < 0) client_ = socket_local_client("dabsvcd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
      if (client_ < 0) return false;
      // Not read by a daemon that never served: a few hundred of them fit.
      if (::send(client_, hello.data(), hello.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0) return false;
      if (read_msg(client_, 200).empty()) return false;
      o = kServed;
      return true;
    });
    return o;
  }
  std::string log() const { return file_text(log_); }
  static size_t count(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
  }
  size_t added() const { return count(file_text(smlog_), "add service 'dab_daemon'"); }

  std::string air_ = hu::path("/air.txt");
  std::string smlog_ = hu::path("/servicemanager.log");
  std::string log_;
  int sock_ = -1;
  int status_ = 0;
};

// Each thread start of its start failing in turn (EAGAIN, a shortage of
// threads): it serves (its application answered, the dump service published)
// or ends with a non-zero status and a line saying what could not start,
// having published nothing; never aborted. The starts are counted from the
// daemon's main on (the simulated chip's own is not among them): the
// engine's five threads, the listener's and the binder pool's. Past the
// start nothing fails, so the walk ends at the first row that serves with
// its start unfailed.
TEST_F(NeedsTest, ThreadThatCannotStartEndsTheStartOrItServes) {
  size_t before = 0;  // services published before the row's start
  const hu::test::StartWalk w = hu::test::walk_thread_starts({
      [&](int n) {
        before = added();
        return run("start" + std::to_string(n), {"HU_TEST_THREAD_FAIL_AT=" + std::to_string(n)}, THREADFAIL_LIB);
      },
      [&] { return log(); },
      [] { return android::defaultServiceManager()->checkService(android::String16("dab_daemon")) != nullptr; },
      [&](const std::string& text) {
        ASSERT_TRUE(WIFEXITED(status_)) << "status " << status_ << "\n" << text;
        EXPECT_NE(0, WEXITSTATUS(status_)) << text;
        EXPECT_EQ(before, added()) << "published by a start that failed";
      },
  });
  EXPECT_GE(w.ended, 6);  // the engine's threads and the listener's
  EXPECT_GE(w.served, 1);
}

// A chip device that cannot be opened (too many open files) leaves the start
// going: it is opened again a second apart, the chip is reset only once both
// are open, and the radio serves when the device comes back. Meanwhile
// nothing is read from a device that is not open, and the tries are logged
// when they start and when they end, not once each.
TEST_F(NeedsTest, AChipDeviceThatCannotBeOpenedIsOpenedAgain) {
  const struct {
    const char* path;
    int fails;  // the start's open and the tries after it
  } kCases[] = {{"/dev/spidev2.0", 3}, {"/dev/pinctl", 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.path);
    const std::string fault = std::string(c.path) + ":open:" + std::to_string(EMFILE) + ":" + std::to_string(c.fails);
    ASSERT_EQ(kServed, run(std::string("open") + (c.path + 5), {"HU_SIM_DEV_FAULTS=" + fault})) << log();
    const std::string text = log();
    EXPECT_EQ(0u, count(text, "SPI Read Error")) << text;
    EXPECT_EQ(1u, count(text, "IOPIN_SN_RST d low")) << text;  // one reset, with both devices open
    EXPECT_EQ(1u, count(text, "chip link: devices open")) << text;
    // The start's line, and those of the tries: the first and the end of a run.
    EXPECT_LE(count(text, c.path) + count(text, "Error SPI Handle"), 3u) << text;
    if (c.fails > 2) {
      EXPECT_EQ(1u, count(text, "opened again each second [ended after " + std::to_string(c.fails - 1) + " times]"))
          << text;
    }
  }
}

}  // namespace
