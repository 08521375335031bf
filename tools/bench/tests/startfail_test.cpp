// Every daemon and tool started as the bench starts it, with one of the
// calls its start makes failing (the preload hucallfail, hu/callfail.h): a
// thread start; a socket, bind, listen or accept; an open under its root;
// a mapping; an event, poll or timer descriptor; a write to the property
// store. A first start counts the calls of each kind up to the moment it
// serves; then each of them fails in turn, or, of more than five, the
// first, the last and three evenly between (every one with
// HU_STARTFAIL_ALL=1; HU_STARTFAIL_KIND=WORD and
// HU_STARTFAIL_AT=n try one kind, one call). Each start is judged by the
// program's real client: it serves (the client's request is answered, its
// ready properties set), or it ends with a non-zero status and a line
// naming what failed, its ready properties not set. An abort, a sanitizer
// report, a start that neither serves nor ends, a status 0 without the
// work done, or a ready property set over a broken start fails the row.
#include <gtest/gtest.h>

#include <cutils/properties.h>
#include <cutils/sockets.h>
#include <hu/callfail.h>
#include <hu/pathroot.h>
#include <hu/sqlshell.h>
#include <hu/testproc.h>
#include <hu/testroot.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using hu::test::kStartMs;

std::string bin(const std::string& name) { return std::string(HU_BIN_DIR) + "/" + name; }
std::string lib(const std::string& name) { return std::string(HU_LIB_DIR) + "/lib" + name + ".so"; }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int64_t ms_left(Clock::time_point end) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
}

// A process of the test (the program, a peer, a client) with its output
// in a file, watched through a pidfd.
class Proc {
 public:
  Proc() = default;
  Proc(const std::string& path, std::vector<std::string> args, const std::string& log,
       std::vector<std::string> env = {})
      : log_(log) {
    // Its standard output and error, the platform log not silenced.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const char* quiet = getenv("HU_LOG_QUIET");
    const std::string was = quiet ? quiet : "";
    unsetenv("HU_LOG_QUIET");
    pid_ = hu::test::spawn(path.c_str(), std::move(args), -1, fd, fd, std::move(env));
    if (quiet) setenv("HU_LOG_QUIET", was.c_str(), 1);
    close(fd);
    if (pid_ > 0) pidfd_ = (int)syscall(SYS_pidfd_open, pid_, 0);
  }
  Proc(const Proc&) = delete;
  Proc& operator=(const Proc&) = delete;
  ~Proc() { kill_now(); }

  bool started() const { return pid_ > 0 && pidfd_ >= 0; }
  pid_t pid() const { return pid_; }
  // True once it ended (within timeout_ms); its wait status is then kept.
  bool wait(int64_t timeout_ms = 0) {
    if (ended_) return true;
    if (!started()) return false;
    pollfd p{pidfd_, POLLIN, 0};
    if (poll(&p, 1, (int)std::max<int64_t>(0, timeout_ms)) <= 0) return false;
    // Seen to end here: the kernel may take a while to let it be reaped,
    // so the reaping is waited for under a bound of its own.
    ended_at_ = Clock::now();
    if (!reap(10000)) {
      std::cerr << "pid " << pid_ << " seen to end but not reapable: " << proc_state() << "\n";
      return false;
    }
    return true;
  }
  // When wait first saw it ended.
  Clock::time_point ended_at() const { return ended_at_; }
  bool ended() { return wait(0); }
  int status() const { return status_; }
  bool exited_with(int code) const { return ended_ && WIFEXITED(status_) && WEXITSTATUS(status_) == code; }
  std::string how() const {
    if (!ended_) return "still running";
    if (WIFSIGNALED(status_)) return std::string("killed by ") + strsignal(WTERMSIG(status_));
    return "status " + std::to_string(WEXITSTATUS(status_));
  }
  std::string text() const { return hu::test::file_text(log_); }
  // SIGTERM, and the end waited for; SIGKILL after timeout_ms.
  bool stop(int64_t timeout_ms) {
    if (!started() || ended_) return ended_;
    kill(pid_, SIGTERM);
    if (wait(timeout_ms)) return true;
    kill_now();
    return false;
  }
  void kill_now() {
    if (started() && !ended_) {
      kill(pid_, SIGKILL);
      if (!reap(10000)) std::cerr << "pid " << pid_ << " killed but not reapable: " << proc_state() << "\n";
    }
    if (pidfd_ >= 0) close(pidfd_);
    pidfd_ = -1;
  }

 private:
  // Reaped within timeout_ms (or gone already: nothing left to wait for).
  bool reap(int64_t timeout_ms) {
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (int pause_ms = 1;; pause_ms = std::min(pause_ms * 2, 20)) {
      const pid_t r = waitpid(pid_, &status_, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) break;
      if (ms_left(end) <= 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
    ended_ = true;
    return true;
  }
  std::string proc_state() const {
    const std::string st = hu::test::file_text("/proc/" + std::to_string(pid_) + "/status");
    const size_t at = st.find("State:");
    return at == std::string::npos ? "gone" : st.substr(at, st.find('\n', at) - at);
  }

  std::string log_;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int status_ = -1;
  bool ended_ = false;
  Clock::time_point ended_at_{};
};

// The preload sits before the program's sanitizer runtime.
std::string asan_env() {
  const char* a = getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (a && *a ? std::string(a) + ":" : "") + "verify_asan_link_order=0";
}

std::string prop(const std::string& key) {
  char v[PROPERTY_VALUE_MAX];
  property_get(key.c_str(), v, "");
  return v;
}
void unset_prop(const std::string& key) { unlink(hu::path("/dev/__properties__/" + key).c_str()); }

// cond holds within timeout_ms; looked at again at a growing pause (up to
// 50 ms), so that a wait that runs out costs little processor time.
bool wait_for(const std::function<bool()>& cond, int64_t timeout_ms) {
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (int pause_ms = 1; !cond(); pause_ms = std::min(pause_ms * 2, 50)) {
    if (ms_left(end) <= 0) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
  }
  return true;
}

int count_of(const std::string& text, const std::string& part) {
  int n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
  return n;
}

// The sockets init reserves (stream) for the program started while they
// are held: it inherits them through ANDROID_SOCKET_NAME; let go here after.
class ReservedSockets {
 public:
  explicit ReservedSockets(std::vector<std::string> names) : names_(std::move(names)) {
    for (const auto& s : names_) {
      fds_.push_back(hu_init_reserve_socket(s.c_str(), SOCK_STREAM, 0660));
      EXPECT_GE(fds_.back(), 0) << "socket " << s << ": " << strerror(errno);
    }
  }
  ReservedSockets(const ReservedSockets&) = delete;
  ReservedSockets& operator=(const ReservedSockets&) = delete;
  ~ReservedSockets() {
    for (size_t i = 0; i < fds_.size(); i++) {
      if (fds_[i] >= 0) close(fds_[i]);
      unsetenv(("ANDROID_SOCKET_" + names_[i]).c_str());
    }
  }

 private:
  std::vector<std::string> names_;
  std::vector<int> fds_;
};

// The sandbox of one start: its root (with the folders the bench's has),
// the peers the program needs, a client's run.
struct Rig {
  Rig() {
    for (const char* d : {"/data", "/dev/socket", "/etc", "/sdcard", "/storage/usb0", "/cache", "/system", "/sys", "/tmp"})
      hu_mkdirs(d, 0755);
  }
  hu::test::TempRoot root;
  std::vector<std::unique_ptr<Proc>> peers;
  int clients = 0;
  int done = 0;   // a tool's results seen so far
  int saved = 0;  // of them, those that are its work done
  // The program of the start being judged: still running; its log so far.
  std::function<bool()> running = [] { return false; };
  std::function<std::string()> log = [] { return std::string(); };

  std::string host(const std::string& system_path) const { return hu::path(system_path); }
  std::string file(const std::string& name) const { return root.dir() + "/" + name; }

  // A peer program; `up` says it serves.
  ::testing::AssertionResult peer(const std::string& name, std::vector<std::string> args,
                                  const std::function<bool()>& up, std::vector<std::string> reserved = {}) {
    {
      ReservedSockets held(std::move(reserved));
      peers.push_back(std::make_unique<Proc>(bin(name), std::move(args), file("peer-" + name + ".log")));
    }
    Proc& p = *peers.back();
    if (!p.started()) return ::testing::AssertionFailure() << name << " not started";
    if (!wait_for([&] { return up() || p.ended(); }, kStartMs) || p.ended())
      return ::testing::AssertionFailure() << name << " did not come up (" << p.how() << "): " << p.text();
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult registry() {
    return peer("servicemanager", {}, [this] { return access(host("/dev/binder").c_str(), F_OK) == 0; });
  }
  ::testing::AssertionResult prop_peer(const std::string& name, std::vector<std::string> args, const std::string& key) {
    unset_prop(key);
    return peer(name, std::move(args), [key] { return prop(key) == "1"; });
  }

  // A client's run to its end (killed after timeout_ms, or once the
  // program it asks has ended: a daemon that ended serves no one): its
  // status, and its output in `out`.
  int client(const std::string& name, std::vector<std::string> args, std::string* out = nullptr,
             int64_t timeout_ms = kStartMs) {
    const std::string log = file("client-" + std::to_string(++clients) + ".out");
    Proc c(bin(name), std::move(args), log);
    const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    bool ended = false;
    while (!(ended = c.wait(std::min<int64_t>(50, std::max<int64_t>(0, ms_left(end))))) && ms_left(end) > 0 &&
           running()) {
    }
    c.kill_now();
    if (out) *out = c.text();
    unlink(log.c_str());
    return ended && WIFEXITED(c.status()) ? WEXITSTATUS(c.status()) : -1;
  }
};

// A client connected before a window of failing calls (in the table of
// shortages while a program serves), asked before the window, during it
// (an answer then is not judged: it may come later or be refused) and
// after it: true once every request it made so far was answered (within
// ms).
enum class Phase { kBefore, kDuring, kAfter };
using Session = std::function<bool(Phase, int64_t ms)>;

// How a program starts and who judges it.
struct Program {
  std::string name;
  std::vector<std::string> args;
  std::vector<std::string> env;       // NAME=VALUE beside the preloads
  std::vector<std::string> preloads;  // the simulated devices, after the failing calls
  std::vector<std::string> sockets;   // reserved by init (stream)
  bool tool = false;                  // runs to its end
  std::function<::testing::AssertionResult(Rig&)> setup;
  // A cheap sign that its start is done (optional): the client comes then.
  std::function<bool(Rig&)> up;
  // One try of the client: true once answered. For a tool, run after it
  // ended with status 0: its work is there.
  std::function<bool(Rig&)> serves;
  // Set once it serves, never over a start that failed: key and value.
  std::vector<std::pair<std::string, std::string>> ready;
  // Lines that would name a cause that is not so in this set-up.
  std::vector<std::string> untrue;
  // A daemon's stop: the line it ends with, and a client kept busy with it
  // meanwhile (program and arguments) with the sign that the client is in
  // the middle of its work (its output so far).
  std::string end_line;
  std::vector<std::string> busy;
  std::function<bool(Rig&, const std::string&)> busy_now = [](Rig&, const std::string&) { return true; };
  // While it serves: its connected client (made before each window; none
  // when null), and a change it stores, numbered n (made during and after a
  // window): true once acknowledged; `stored` says change n is in the
  // store, waited for a while.
  std::function<Session(Rig&)> session;
  std::function<bool(Rig&, int n)> store;
  std::function<bool(Rig&, int n)> stored;
  // The new client of a window, where one's requests would be answered to
  // the connected client (its own `serves` when null); whether a change is
  // stored during a window (else the connected client stores one).
  std::function<void(Rig&)> arrives;
  bool stores_during = true;
  // Lines it writes for each failure by design (a piece of each), not
  // counted among those a shortage may cost.
  std::vector<std::string> per_failure;
  // A peer of its own (a phone, a data connection), started as it comes;
  // what it returns judges it once it is done: "" when it was served, or
  // refused with nothing of it left, and when `must_serve`, only served;
  // else what it was left as. One comes during each window, one after it.
  using PeerJudge = std::function<std::string(bool must_serve)>;
  std::function<PeerJudge(Rig&)> peer;
};

// The kinds of call a row fails, as one sequence.
struct Group {
  const char* name;
  std::vector<int> kinds;
};

const Group kGroups[] = {
    {"thread", {HU_CALLFAIL_THREAD}},
    {"socket/bind/listen/accept", {HU_CALLFAIL_SOCKET, HU_CALLFAIL_BIND, HU_CALLFAIL_LISTEN, HU_CALLFAIL_ACCEPT}},
    {"open", {HU_CALLFAIL_OPEN}},
    {"mmap", {HU_CALLFAIL_MMAP}},
    {"eventfd/epoll/timerfd", {HU_CALLFAIL_EVENTFD, HU_CALLFAIL_EPOLL, HU_CALLFAIL_TIMERFD}},
    {"prop", {HU_CALLFAIL_PROP}},
};

const int kErrno[HU_CALLFAIL_KINDS] = HU_CALLFAIL_ERRNOS;

std::string kinds_env(const Group& g) {
  std::string s;
  for (int k : g.kinds) s += (s.empty() ? "" : ",") + std::string(hu::test::callfail_name(k));
  return s;
}

// What the text says a sanitizer found.
bool sanitizer_report(const std::string& log) {
  for (const char* m : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer", "runtime error:", "WARNING: ThreadSanitizer",
                        "SUMMARY: AddressSanitizer", "SUMMARY: UndefinedBehaviorSanitizer"})
    if (has(log, m)) return true;
  return false;
}

// For a failure message: the failed call's line and the log's last lines.
std::string excerpt(const std::string& log) {
  std::vector<std::string> lines;
  std::istringstream in(log);
  std::string failed;
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("callfail: ", 0) == 0) failed = l;
    // A sanitizer's stack frames say little here; its summary says what.
    if (l.rfind("    #", 0) != 0) lines.push_back(l);
  }
  const size_t keep = 30;
  std::string out = failed.empty() ? "(no call failed)\n" : failed + "\n...\n";
  for (size_t i = lines.size() > keep ? lines.size() - keep : 0; i < lines.size(); i++) out += lines[i] + "\n";
  return out;
}

// A platform log line at error priority or above ("12:00:00.000 E/tag(pid): ...").
bool error_line(const std::string& l) {
  const size_t sp = l.find(' ');
  return sp != std::string::npos && sp + 2 < l.size() && (l[sp + 1] == 'E' || l[sp + 1] == 'F') && l[sp + 2] == '/';
}

std::string without_stamp(const std::string& l) {
  const size_t at = l.find("): ");
  return at != std::string::npos && at < 60 && error_line(l) ? l.substr(at + 3) : l;
}

// A line that says something failed, in words a person would use.
bool says_failure(const std::string& l) {
  std::string low = l;
  std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return (char)std::tolower(c); });
  for (const char* w : {"cannot", "can't", "could not", "unable", "fail", "error", "not started", "no such"})
    if (has(low, w)) return true;
  return false;
}

// What the program said of the failure: the line naming the error, else
// its first error line after it, else a line of its output saying
// something failed (buffered output may land before the preload's line);
// "" when none says so.
std::string what_it_said(const std::string& log, const Group& g) {
  std::string first_error, failure;
  bool after = false;
  std::istringstream in(log);
  for (std::string l; std::getline(in, l);) {
    if (l.rfind("callfail: ", 0) == 0 || l.rfind("callcount: ", 0) == 0) {
      after = after || l.rfind("callfail: ", 0) == 0;
      continue;
    }
    if (l.empty()) continue;
    for (int k : g.kinds)
      if (has(l, strerror(kErrno[k]))) return l;
    if (after && first_error.empty() && error_line(l)) first_error = l;
    if (failure.empty() && says_failure(l)) failure = l;
  }
  return !first_error.empty() ? first_error : failure;
}

// "@ROOT@" in an argument or setting: the root's folder.
void place_root(Program& p, const std::string& dir) {
  for (auto* list : {&p.args, &p.env})
    for (auto& s : *list)
      for (size_t at; (at = s.find("@ROOT@")) != std::string::npos;) s.replace(at, 6, dir);
}

Program program(const std::string& name);

// The program started as the bench starts it, in the current root: its
// simulated devices preloaded (after `first`, when given), the sockets init
// reserves for it passed on, its output in `log`.
std::unique_ptr<Proc> launch(const Program& p, const std::string& log, const std::string& first = "",
                             std::vector<std::string> env = {}) {
  std::string preload = first;
  for (const auto& l : p.preloads) preload += (preload.empty() ? "" : ":") + l;
  env.insert(env.begin(), {"LD_PRELOAD=" + preload, asan_env()});
  env.insert(env.end(), p.env.begin(), p.env.end());
  ReservedSockets held(p.sockets);
  return std::make_unique<Proc>(bin(p.name), p.args, log, env);
}

class StartFail : public ::testing::TestWithParam<std::string> {
 protected:
  // One start with the n-th call of the group failing (n 0: none, counted
  // only), on a root and peers of its own, so that each start begins as
  // the counted one did. Returns the calls counted when it served, or
  // nothing.
  std::optional<hu::test::CallCounts> start(const std::string& name, const Group* g, long n, std::string* summary) {
    Rig rig;
    Program p = program(name);
    place_root(p, rig.root.dir());
    if (p.setup) {
      auto ready = p.setup(rig);
      if (!ready) {
        ADD_FAILURE() << ready.message();
        if (summary) *summary = "no peers";
        return std::nullopt;
      }
    }
    const std::string counts = rig.file("counts");
    const std::string log = rig.file(p.name + ".log");
    std::unique_ptr<Proc> launched =
        launch(p, log, lib("hucallfail"),
               {"HU_TEST_FAIL_COUNTS=" + counts, "HU_TEST_FAIL_CALLS=" + (g ? kinds_env(*g) : std::string()),
                "HU_TEST_FAIL_AT=" + std::to_string(n)});
    Proc& run = *launched;
    if (!run.started()) {
      ADD_FAILURE() << p.name << " not started";
      return std::nullopt;
    }
    rig.running = [&run] { return !run.ended(); };
    rig.log = [&run] { return run.text(); };
    // Served, or ended, or neither within the time any start gets.
    const auto began = Clock::now();
    const auto end = began + std::chrono::milliseconds(kStartMs);
    bool served = false;
    hu::test::CallCounts at_up{};
    if (p.tool) {
      run.wait(kStartMs);
      at_up = hu::test::callfail_counts(counts);
      served = run.exited_with(0) && p.serves(rig);
    } else {
      bool was_up = false;
      // A client is a process: asked again at a growing pause while the
      // program comes up (or never does).
      int pause_ms = 10;
      while (!run.ended() && ms_left(end) > 0) {
        // The calls of its start: those made by the time it is up, or by
        // the time it first served.
        if (!was_up && (!p.up || p.up(rig))) {
          was_up = true;
          at_up = hu::test::callfail_counts(counts);
        }
        if (was_up && p.serves(rig)) {
          served = true;
          if (!p.up) at_up = hu::test::callfail_counts(counts);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
        pause_ms = std::min(pause_ms * 2, 500);
      }
      if (served)
        for (const auto& kv : p.ready)
          served = served && wait_for([&] { return prop(kv.first) == kv.second || run.ended(); }, ms_left(end)) &&
                   prop(kv.first) == kv.second;
    }
    std::string text = run.text();
    const bool failed_call = has(text, "callfail: ");
    std::string what;
    if (served && !p.tool) {
      // A start that served stops as ever, leaving nothing behind: it ends
      // by its own exit (or SIGTERM's default), never by an abort or a crash.
      EXPECT_TRUE(run.stop(30000)) << p.name << " did not end within 30 s of SIGTERM";
      text = run.text();
      EXPECT_TRUE(run.ended() && (!WIFSIGNALED(run.status()) || WTERMSIG(run.status()) == SIGTERM))
          << p.name << " served, then " << run.how() << ":\n" << excerpt(text);
      what = "served";
    } else if (served) {
      what = "done";
    } else if (!run.ended()) {
      ADD_FAILURE() << p.name << " neither served nor ended in " << kStartMs / 1000 << " s:\n" << excerpt(text);
      run.kill_now();
      what = "HUNG";
    } else {
      what = "ended " + run.how();
      EXPECT_TRUE(failed_call) << p.name << " ended without a failed call (" << run.how() << "):\n" << excerpt(text);
      EXPECT_FALSE(WIFSIGNALED(run.status())) << p.name << " " << run.how() << ":\n" << excerpt(text);
      const std::string line = g ? what_it_said(text, *g) : "";
      // A tool run on demand may finish and say the work failed (to its
      // user and in its log); a daemon that ends with 0 has not served.
      if (run.exited_with(0)) {
        EXPECT_TRUE(p.tool && (error_line(line) || says_failure(line)))
            << p.name << (p.tool ? " ended with 0 without its work and without an error line:\n"
                                 : " ended with 0 without serving:\n")
            << excerpt(text);
      }
      if (g && failed_call) {
        EXPECT_FALSE(line.empty()) << p.name << " ended without a line saying what failed:\n" << excerpt(text);
        what += ": \"" + without_stamp(line).substr(0, 100) + "\"";
      }
      for (const auto& [key, value] : p.ready)
        EXPECT_NE(prop(key), value) << key << " set over a start that failed:\n" << excerpt(text);
    }
    EXPECT_FALSE(sanitizer_report(text)) << p.name << " (" << what << "):\n" << excerpt(text);
    for (const auto& line : p.untrue) EXPECT_FALSE(has(text, line)) << p.name << " said so:\n" << excerpt(text);
    run.kill_now();
    rig.running = [] { return false; };
    rig.log = [] { return std::string(); };
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began).count();
    if (summary)
      *summary = what + (failed_call || !g ? "" : " (no call failed)") +
                 (took > 2000 ? " [" + std::to_string(took / 1000) + " s]" : "");
    if (!served) return std::nullopt;
    return at_up;
  }
};

std::vector<long> sample(uint64_t calls) {
  std::set<long> ns;
  const char* all = getenv("HU_STARTFAIL_ALL");
  const char* at = getenv("HU_STARTFAIL_AT");
  if (at && *at) {
    if (atol(at) >= 1 && (uint64_t)atol(at) <= calls) ns.insert(atol(at));
  } else if (all && *all == '1') {
    for (uint64_t n = 1; n <= calls; n++) ns.insert((long)n);
  } else {
    // Every one of a few; else the first, the last and three between.
    for (uint64_t k = 0; k <= 4 && calls > 0; k++) ns.insert((long)(1 + ((calls - 1) * k + 2) / 4));
  }
  return {ns.begin(), ns.end()};
}

// A client of a reserved socket speaking lines (each ends with a zero
// byte): request `seq` is request(seq); `answers` tells an answer among
// what comes back (events too). Connected as it is made.
Session line_session(const std::string& socket, std::function<std::string(int seq)> request,
                     std::function<bool(const std::string&)> answers) {
  struct Link {
    int fd = -1;
    int sent = 0, answered = 0;
    std::string part;
    ~Link() {
      if (fd >= 0) close(fd);
    }
  };
  auto l = std::make_shared<Link>();
  l->fd = socket_local_client(socket.c_str(), ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
  return [l, request, answers](Phase, int64_t ms) {
    if (l->fd < 0) return false;
    const std::string line = request(++l->sent);
    if (send(l->fd, line.c_str(), line.size() + 1, MSG_NOSIGNAL) != ssize_t(line.size() + 1)) return false;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    while (l->answered < l->sent) {
      const int64_t left = ms_left(end);
      if (left <= 0) return false;
      pollfd p{l->fd, POLLIN, 0};
      if (poll(&p, 1, int(std::min<int64_t>(left, 1000))) <= 0) continue;
      char buf[4096];
      const ssize_t n = recv(l->fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return false;
      for (ssize_t i = 0; i < n; i++) {
        if (buf[i]) {
          l->part += buf[i];
          continue;
        }
        if (answers(l->part)) l->answered++;
        l->part.clear();
      }
    }
    return true;
  };
}

// A client program that stays connected through the window: `up` tells
// from its output that it is connected and answered; after the window it
// ends with status 0 once its requests were answered.
Session program_session(Rig& r, const std::string& name, std::vector<std::string> args,
                        std::function<bool(const std::string&)> up) {
  auto c = std::make_shared<Proc>(bin(name), std::move(args), r.file("session-" + std::to_string(++r.clients) + ".out"));
  return [c, name, up](Phase phase, int64_t ms) {
    if (phase == Phase::kBefore) return wait_for([&] { return c->ended() || up(c->text()); }, ms) && !c->ended();
    if (phase == Phase::kDuring) return !c->ended();
    const bool ok = c->wait(ms) && c->exited_with(0);
    if (!ok) std::cerr << name << " (" << c->how() << "):\n" << c->text();
    return ok;
  };
}

// The steps of the Bluetooth IPC client that switch the unit on and name
// it "Car N" (answered "set" or "not set").
std::vector<std::string> bt_name_steps(int n) {
  std::string hex = "0600004000000000";
  for (unsigned char c : "Car " + std::to_string(n) + '\0') {
    char b[3];
    snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  return {"raw", "0", "0x0520", "00000040", "expect", "1", "10000", "raw", "0", "0x0520", hex, "expect", "1", "10000"};
}

// The unit's name "Car N" is in the security database, as any reader finds it.
bool bt_named(Rig& r, int n) {
  return wait_for(
      [&] {
        return hu::test::sqlite_shell(r.host("/data/meridal/security_database.db"),
                                      "SELECT Value FROM storage WHERE Name = '/bluetooth/ads/localname';")
                   .out == "Car " + std::to_string(n) + "\n";
      },
      10000);
}

const char* kDemoService = "demo";

// Records the DSP board's settings store took (its simulation's log).
int dsp_settings_saved(Rig& r) { return count_of(hu::test::file_text(r.file("sim-dsp.log")), "fts ioctl 0x3000"); }
// A phone on appledevd's Bluetooth socket (its address first) that leaves
// once its link is up: served, or refused with its connection closed; then
// nothing of it is listed.
Program::PeerJudge iap2_phone(Rig& r) {
  char serial[32];
  snprintf(serial, sizeof serial, "00:11:22:33:55:%02X", ++r.clients & 0xFF);
  auto phone = std::make_shared<Proc>(bin("sim-iap2-phone"), std::vector<std::string>{"bluetooth_iap", serial, "0"},
                                      r.file("phone-" + std::to_string(r.clients) + ".out"));
  return [&r, phone, id = std::string(serial)](bool must_serve) -> std::string {
    if (!phone->wait(kStartMs)) return "the phone still waits for its link";
    const std::string out = phone->text();
    // Refused: its connection closed (a phone kept unserved gives up).
    const bool served = phone->exited_with(0) && has(out, "link up");
    const bool refused = has(out, "not up: connection closed") || has(out, "cannot connect");
    if (!served && (must_serve || !refused)) return "phone " + id + " (" + phone->how() + "): " + out;
    std::string listing;
    if (!wait_for([&] { return r.client("sim-appledevd-client", {"devices"}, &listing) == 0 && !has(listing, id); },
                  10000))
      return id + " still listed after it left:\n" + listing;
    return "";
  };
}

// The gadget's report to appledevd (its simulated netlink socket).
void gadget_reports(Rig& r, const char* state) {
  r.client("sim-usb-inject",
           {r.host("/dev"), "uevent", "0", "change@/devices/virtual/android_usb/android0", "ACTION=change", state});
}

// An RFCOMM data connection to bt_host_service once the unit is on: the
// Android side takes the object-push server (channel 12) and accepts, the
// bench remote connects and echoes a line over the passed socket; served,
// or refused (the accept answered as failed, no socket passed), and the
// server takes the next one.
Program::PeerJudge rfcomm_peer(Rig& r) {
  wait_for([&] { return has(r.log(), "bench remote: RFCOMM channel 12 registered") || !r.running(); }, kStartMs);
  const std::string line = "over RFCOMM " + std::to_string(++r.clients);
  const uint32_t server = uint32_t(getpid() & 0xFFFF) << 16 | 12;
  char take[32];
  snprintf(take, sizeof take, "01000040%02x%02x%02x%02x", server & 255, server >> 8 & 255, server >> 16 & 255,
           server >> 24);
  auto c = std::make_shared<Proc>(
      bin("sim-bt-ipc-client"),
      std::vector<std::string>{"reg", "6", "0", "0x0526", "listen", "65292", "raw", "6", "0x0526", take, "expect", "1",
                               "5000", "raw", "6", "0x0526", "050000400cff0000", "expect", "1", "5000", "take", line,
                               "5000"},
      r.file("rfcomm-" + std::to_string(r.clients) + ".out"));
  return [c, line](bool must_serve) -> std::string {
    if (!c->wait(kStartMs)) return "the data connection still waits";
    const std::string out = c->text();
    if (c->exited_with(0) && has(out, "echoed back: " + line)) return "";
    if (!must_serve && WIFEXITED(c->status())) return "";
    return "data connection (" + c->how() + "): " + out;
  };
}

// The program as the bench starts it, with its peers and its client.
Program program(const std::string& name) {
  Program p;
  p.name = name;
  if (name == "dspd") {
    p.preloads = {lib("husimdsp_auto")};
    p.sockets = {"dspd"};
    p.setup = [](Rig& r) {
      property_set("sys.media.radio.type", "1");
      return r.registry();
    };
    p.env = {"HU_SIM_DSP_LOG=@ROOT@/sim-dsp.log"};
    p.serves = [](Rig& r) { return r.client("sim-dspd-client", {"mode 4098 1"}) == 0; };
    p.end_line = "dspd stopped";
    // A bass level, each change another: its band saved in the board's
    // settings store (the first main channel ends the board's first mode,
    // before which levels are only kept).
    p.store = [](Rig& r, int n) {
      r.saved = dsp_settings_saved(r);
      r.client("sim-dspd-client", {"mode 4096 0 1 10", "setting 12288 " + std::to_string(n % 29 - 14)});
      return false;  // a setting is not acknowledged
    };
    p.stored = [](Rig& r, int) { return wait_for([&] { return dsp_settings_saved(r) > r.saved; }, 10000); };
    // Route changes, each a few hundred milliseconds on the board.
    p.busy = {"sim-dspd-client"};
    for (int i = 0; i < 40; i++) p.busy.push_back(i % 2 ? "mode 4096 0 1 10" : "mode 4096 0 2 10");
    // Its command socket held open, asked with the line that is always
    // answered.
    p.session = [](Rig&) {
      return line_session("dspd", [](int seq) { return std::to_string(seq) + " mode"; },
                          [](const std::string& m) { return m.rfind("100 ", 0) == 0 || m.rfind("500 ", 0) == 0; });
    };
  } else if (name == "dabsvcd") {
    p.preloads = {lib("husimdab_auto")};
    p.sockets = {"dabsvcd"};
    p.setup = [](Rig& r) {
      std::filesystem::copy_file(std::string(HU_SOURCE_DIR) + "/tools/bench/scenarios/55-dabsvcd.air",
                                 r.file("air"));
      if (auto ok = r.registry(); !ok) return ok;
      return r.peer("sim-dspd", {}, [] { return true; }, {"dspd"});
    };
    p.env = {"HU_SIM_DAB_AIR=" + std::string("@ROOT@/air"), "HU_SIM_DAB_LOG=/dev/null"};
    p.serves = [](Rig& r) { return r.client("sim-dab-app", {"-q", "100", "?msg_id"}) == 0; };
    p.end_line = "dabsvcd stopped";
    // DAB mode, the seek setting saved, a seek up: the station database
    // written meanwhile, its commits in its log.
    p.busy = {"sim-dab-app", "-q", "300", "-w", "60000", "13 7", "64 1 1", "1 1", "?no such event"};
    p.busy_now = [](Rig& r, const std::string& out) {
      struct stat st {};
      return has(out, "command: 1 1") && stat(r.host("/dab/DABdata.db-wal").c_str(), &st) == 0 && st.st_size > 0;
    };
    // The radio application's socket held open, saying hello (answered with
    // the version event); a setting saved in the station database.
    p.session = [](Rig&) {
      return line_session("dabsvcd", [](int seq) { return std::to_string(seq) + " dabc 0"; },
                          [](const std::string& m) { return has(m, "\"msg_id\":\"128\""); });
    };
    p.store = [](Rig& r, int n) {
      r.client("sim-dab-app", {"-q", "100", "64 14 " + std::to_string(100 + n)});
      return false;  // a setting is not acknowledged
    };
    p.stored = [](Rig& r, int n) {
      return wait_for(
          [&] {
            return hu::test::sqlite_shell(r.host("/dab/DABdata.db"), "SELECT DDFBGSQHyterisis FROM SettingTable;").out ==
                   std::to_string(100 + n) + "\n";
          },
          10000);
    };
  } else if (name == "appledevd") {
    p.preloads = {lib("usbbussim_auto")};
    p.args = {"-e", "com.bench.app", "-m", lib("appledevmedialib"), "-l", APPLEDEVD_USBHOST_LIB};
    p.setup = [](Rig&) {
      hu_mkdirs("/dev/bus/usb/001", 0755);
      property_set("sys.usb.config", "carplay_bkm");
      hu::test::write_file("/etc/appledevd-orlenta.cfg",
                           "[General]\nmax_number_of_connected_devices=2\n[System Info]\nacc_name=Bench head unit\n"
                           "acc_manuf=Bench Systems\nacc_firmware_version=2.4.1\n[Plugins]\n"
                           "media_library_db_path=/data/appledevd/medialib.db\nartwork_path=/data/appledevd\n");
      return ::testing::AssertionSuccess();
    };
    p.serves = [](Rig& r) {
      std::string out;
      return r.client("sim-appledevd-client", {"hello"}, &out) == 0 && has(out, "HELLO: ");
    };
    p.end_line = "iPod_daemon stopped";
    // Attached, waiting for its events.
    p.busy = {"sim-appledevd-client", "attach", "60000"};
    p.busy_now = [](Rig&, const std::string& out) { return has(out, "NOTIFY_ATTACHED"); };
    // A client asking for a setting every second on one connection.
    p.session = [](Rig& r) {
      return program_session(r, "sim-appledevd-client", {"get-every", "1000", "6", "acc_name"},
                             [](const std::string& out) { return has(out, "GET_CONFIG acc_name = "); });
    };
    // A phone on the Bluetooth socket: its link thread starts as it comes.
    p.peer = iap2_phone;
    // What it stores: the CarPlay flag, as a phone comes as USB host on the
    // gadget's TTY (the gadget configured for CarPlay reports itself
    // configured); acknowledged by the phone's link coming up. The phone
    // leaves, the cable goes; the CarPlay side clears the flag again.
    p.store = [](Rig& r, int n) {
      unset_prop("carplay.usb.configured");
      Proc phone(bin("sim-iap2-phone"), {"tty:/dev/ttyIAP20", "-", "200"},
                 r.file("tty-phone-" + std::to_string(n) + ".out"));
      wait_for([&] { return phone.ended() || has(phone.text(), "waiting on"); }, kStartMs);
      gadget_reports(r, "USB_STATE=CONFIGURED");
      // Its cable stays: a shortage only delays it.
      const bool up = phone.wait(kStartMs) && has(phone.text(), "link up");
      if (!up) ADD_FAILURE() << "a phone on the TTY of the configured gadget was not served: " << phone.text();
      gadget_reports(r, "USB_STATE=DISCONNECTED");
      return up;
    };
    p.stored = [](Rig&, int) { return wait_for([] { return prop("carplay.usb.configured") == "true"; }, 10000); };
  } else if (name == "bt_host_service") {
    p.preloads = {lib("btkitrules")};
    p.args = {"-Z", "921600", "-K", "0x0"};
    p.setup = [](Rig&) {
      hu::test::write_file("/etc/firmware/bt/ps-default.psr", "&0100 = 0001\n&01be = 01d8\n&0246 = 0000 0001\n");
      hu::test::write_file("/etc/firmware/bt/ps-host_qlnk.psr", "&01f9 = 0001\n&0212 = 0010\n");
      hu::test::write_file("/etc/firmware/bt/qs_b05_rom.psr", "&2000 = 1234 5678 9abc\n");
      hu::test::write_file("/etc/firmware/bt/qs_b05_rf.psr", "&2001 = 0001\n");
      hu_mkdirs("/data/meridal", 0755);
      property_set("ovk.btkit.build_id", "9633");
      property_set("persist.sys.bt.mac", "00025B00C0DE");
      property_set("bt_host_service.key_device", "/dev/input/event7");
      return ::testing::AssertionSuccess();
    };
    // Task id 21 has no task of its own: the frame comes back to the client.
    p.serves = [](Rig& r) {
      return r.client("sim-bt-ipc-client", {"reg", "0", "0", "0x0520", "msg", "21", "0x0520", "0x8016", "expect", "1",
                                            "5000"}) == 0;
    };
    p.ready = {{"OvkMeridal.stack.ready", "yes"}};
    p.end_line = "[bt_host_service]: exit normally";
    // Registered and answered, listening for more.
    p.busy = {"sim-bt-ipc-client", "reg", "0", "0", "0x0520", "msg", "21", "0x0520", "0x8016", "expect", "1", "5000",
              "recv", "60000"};
    p.busy_now = [](Rig&, const std::string& out) { return has(out, "answer task"); };
    // The Android side: one client of the class, answers go to the first
    // one registered. Registered and asked before the window, naming the
    // unit during it, asked again after it; what it was told was set is
    // stored.
    p.session = [](Rig& r) {
      const int n = 1000 + ++r.clients;
      std::vector<std::string> steps = {"reg", "0", "0", "0x0520", "msg", "21", "0x0520", "0x8016", "expect", "1", "5000",
                                        "recv", "1000"};
      for (const std::string& w : bt_name_steps(n)) steps.push_back(w);
      for (const char* w : {"recv", "1500", "msg", "21", "0x0520", "0x8016", "expect", "1", "20000"}) steps.push_back(w);
      Session s = program_session(r, "sim-bt-ipc-client", steps, [](const std::string& out) { return has(out, "answer task"); });
      auto out = std::make_shared<std::string>(r.file("session-" + std::to_string(r.clients) + ".out"));
      return Session([s, n, &r, out](Phase phase, int64_t ms) {
        if (!s(phase, ms)) return false;
        return phase != Phase::kAfter || !has(hu::test::file_text(*out), "local name set") || bt_named(r, n);
      });
    };
    // Its requests would be answered to the connected client: one that
    // comes during the window registers and leaves.
    p.arrives = [](Rig& r) { r.client("sim-bt-ipc-client", {"reg", "0", "0", "0x0521", "recv", "100"}); };
    p.stores_during = false;
    // A new local name, switched on first: answered "set" or "not set".
    p.store = [](Rig& r, int n) {
      std::vector<std::string> steps = {"reg", "0", "0", "0x0520"};
      for (const std::string& w : bt_name_steps(n)) steps.push_back(w);
      std::string out;
      r.client("sim-bt-ipc-client", steps, &out);
      return has(out, "local name set");
    };
    p.stored = bt_named;
    // An RFCOMM data connection: its read and write threads start as it comes.
    p.peer = rfcomm_peer;
  } else if (name == "wfdsourced") {
    p.preloads = {lib("husimwfd_auto")};
    p.env = {"HU_SIM_WFD_LOG=/dev/null", "WFD_SOURCE_DOUBLE_LOG=/dev/null"};
    p.setup = [](Rig& r) { return r.registry(); };
    p.up = [](Rig& r) {
      std::string out;
      return r.client("hu-binderdump", {}, &out) == 0 && has(out, "qvr.wfd.source");
    };
    p.serves = [](Rig& r) { return r.client("sim-wfd-sink", {"--seconds", "1"}) == 0; };
    p.end_line = "wfdsourced stopped";
    // A sink in its session, playing.
    p.busy = {"sim-wfd-sink", "--seconds", "60"};
    p.busy_now = [](Rig&, const std::string& out) { return has(out, "PLAY"); };
    // A sink playing through the window, then asking for a key frame,
    // pausing, playing and tearing down.
    p.session = [](Rig& r) {
      return program_session(r, "sim-wfd-sink", {"--seconds", "5"},
                             [](const std::string& out) { return has(out, "PLAY"); });
    };
    // A sink waits for the one in session; the sound client connects to the
    // source's binder service meanwhile.
    p.arrives = [](Rig& r) {
      r.client("sim-wfd-tone", {"0.2"});
      r.client("sim-wfd-sink", {"--seconds", "1"});
    };
  } else if (name == "vehiclelinkd") {
    p.preloads = {lib("vlinksim_auto")};
    p.env = {"HU_SIM_KEYS_LOG=/dev/null", "HU_SIM_MISC_LOG=/dev/null"};
    p.setup = [](Rig& r) {
      property_set("ro.ruv.version.prefix", "FW0100000");
      if (auto ok = r.prop_peer("sim-nbus-service", {}, "sim.nbus.ready"); !ok) return ok;
      if (auto ok = r.prop_peer("sim-micom", {"--image-out", "/data/micom-image.bin"}, "sim.micom.ready"); !ok)
        return ok;
      return r.prop_peer("sim-vlink-peers", {"--log", "/data/sim-vlink-peers.log"}, "sim.vlink.peers");
    };
    // The link is up once the controller's version came.
    p.up = [](Rig&) { return prop("micom.version.name") == "ABCDE1AF123456_78"; };
    p.serves = [](Rig& r) {
      std::string out;
      return r.client("sim-nbus-node", {"node.bench.vlink", "--list", "--once"}, &out, 10000) == 0 &&
             has(out, "node.micom");
    };
    p.end_line = "Exit vehiclelinkd";
    // A node on the bus, taking what the link broadcasts.
    p.busy = {"sim-nbus-node", "node.bench.stop"};
    p.busy_now = [](Rig&, const std::string& out) { return has(out, "node.bench.stop settled"); };
    // The controller's line: a car status frame, acknowledged by the link.
    p.session = [](Rig& r) {
      auto sent = std::make_shared<int>(0);
      const int before = atoi(prop("sim.micom.rx.f904").c_str());
      const std::string control = r.host("/dev/sim-micom.ctl");
      return [sent, before, control](Phase, int64_t ms) {
        const int fd = open(control.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        const std::string line = "frame F9 04 01 02 03\n";
        const bool written = fd >= 0 && write(fd, line.data(), line.size()) == ssize_t(line.size());
        if (fd >= 0) close(fd);
        if (!written) return false;
        ++*sent;
        return wait_for([&] { return atoi(prop("sim.micom.rx.f904").c_str()) >= before + *sent; }, ms);
      };
    };
  } else if (name == "usbbugreport") {
    p.tool = true;
    p.setup = [](Rig& r) {
      hu_mkdirs("/storage/usb0", 0755);
      hu::test::write_file("/fakebin/bugreport", "#!/bin/sh\necho \"== dumpstate\"; seq 1 300\n");
      chmod(r.host("/fakebin/bugreport").c_str(), 0755);
      if (auto ok = r.prop_peer("sim-nbus-service", {}, "sim.nbus.ready"); !ok) return ok;
      return r.prop_peer("sim-vlink-peers", {"--log", "/data/sim-vlink-peers.log"}, "sim.vlink.peers");
    };
    p.env = {"PATH=@ROOT@/fakebin:/usr/bin:/bin"};
    // Saved, and said so to the user interface: the last notice of the run
    // (or a line saying it could not be sent).
    p.serves = [](Rig& r) {
      auto notices = [&](const char* id) {
        return count_of(hu::test::file_text(r.host("/data/sim-vlink-peers.log")), "{\"id\":\"" + std::string(id) + "\"");
      };
      auto last = [&] { return notices("5") + notices("4") + notices("2"); };
      wait_for([&] { return last() > r.done || has(r.log(), "not delivered"); }, 10000);
      const bool saved = notices("5") > r.saved;
      r.done = last();
      r.saved = notices("5");
      return saved;
    };
  } else if (name == "logforward") {
    p.tool = true;
    p.setup = [](Rig& r) {
      hu::test::write_file("/fakebin/dmesg", "#!/bin/sh\necho \"<6>[    0.000000] Booting\"\n");
      hu::test::write_file("/fakebin/logcat", "#!/bin/sh\necho \"logcat $*\"; echo \"01-01 00:00:02.000 I/b( 1): last\"\n");
      chmod(r.host("/fakebin/dmesg").c_str(), 0755);
      chmod(r.host("/fakebin/logcat").c_str(), 0755);
      if (auto ok = r.prop_peer("sim-nbus-service", {}, "sim.nbus.ready"); !ok) return ok;
      if (auto ok = r.prop_peer("sim-log-reader", {"--log", "/data/log-packets.log"}, "sim.logreader.ready"); !ok)
        return ok;
      const std::string packets = r.host("/data/log-packets.log");
      return r.peer("sim-nbus-routerhost", {"127.0.0.1", prop("sim.logreader.port")},
                    [packets] { return has(hu::test::file_text(packets), "router port connected"); });
    };
    p.env = {"PATH=@ROOT@/fakebin:/usr/bin:/bin"};
    // The kernel log and logcat's last line reached the router (unless a
    // send failed, as the log says).
    p.serves = [](Rig& r) {
      const std::string want = "| last: 01-01 00:00:02.000 I/b( 1): last";
      auto seen = [&] { return count_of(hu::test::file_text(r.host("/data/log-packets.log")), want); };
      if (!wait_for([&] { return seen() > r.done || has(r.log(), "Sending failure"); }, 10000) || seen() <= r.done)
        return false;
      r.done = seen();
      return true;
    };
  } else if (name == "bmp2fb") {
    p.tool = true;
    p.args = {"@ROOT@/data/logo.bmp"};
    // An 8-bit 2 x 2 picture with its 1024-byte palette, bottom row first.
    p.setup = [](Rig&) {
      auto le32 = [](uint32_t v) {
        return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
      };
      auto le16 = [](unsigned v) { return std::string{char(v), char(v >> 8)}; };
      std::string bmp = "BM" + le32(54 + 1024 + 4) + le16(0) + le16(0) + le32(54 + 1024);
      bmp += le32(40) + le32(2) + le32(2) + le16(1) + le16(8) + le32(0) + le32(0) + le32(2835) + le32(2835) +
             le32(0) + le32(0);
      bmp += std::string(1024, '\0') + std::string("\x01\x02\x03\x04", 4);
      return hu::test::write_file("/data/logo.bmp", bmp) ? ::testing::AssertionSuccess()
                                                         : ::testing::AssertionFailure() << "no picture";
    };
    p.serves = [](Rig& r) {
      const std::string raw = hu::test::file_text(r.host("/data/logo.raw"));
      unlink(r.host("/data/logo.raw").c_str());
      return raw == std::string("\x03\x04\x01\x02", 4);
    };
  } else if (name == "hdmirxreg" || name == "videodecreg") {
    p.tool = true;
    p.preloads = {lib("husimmisc_regs_auto")};
    p.env = {"HU_SIM_MISC_LOG=/dev/null"};
    const bool hdmi = name == "hdmirxreg";
    p.args = hdmi ? std::vector<std::string>{"edid", "10", "5a"} : std::vector<std::string>{"b9", "7e"};
    const std::string want = hdmi ? "[WRITE] 0x10 : 0x5A" : "[WRITE] 0xB9 : 0x7E";
    p.setup = [](Rig&) {
      hu_mkdirs("/data/sim", 0700);
      return ::testing::AssertionSuccess();
    };
    p.serves = [want, name](Rig& r) { return has(hu::test::file_text(r.file(name + ".log")), want); };
  } else if (name == "hu-init") {
    p.setup = [](Rig&) {
      hu::test::write_file("/etc/hu-init.services", std::string(kDemoService) + " socket=demo/stream/0660 " +
                                                        bin("platform-demo") + " serve\nkeep /bin/sleep 600\n");
      return ::testing::AssertionSuccess();
    };
    p.up = [](Rig&) { return prop("init.ready") == "1"; };
    // A service started on request, on its reserved socket, answering.
    // (Asked again and again while it serves: a start that fails shows as
    // the service's end in init's log, and every way out stops it.)
    // Init says "stopped" before it logs the end, and a state it could not
    // write yet may say so before the service even ran: each instance's end
    // line is waited for, so the next round never takes it for its own.
    const auto all_ended = [](Rig& r) {
      const std::string l = r.log();
      return count_of(l, "'demo' exited") >= count_of(l, "started 'demo'") || !r.running();
    };
    p.serves = [all_ended](Rig& r) {
      wait_for([&] { return all_ended(r); }, 10000);
      unset_prop("demo.ready");
      const int ended = count_of(r.log(), "'demo' exited");
      if (property_set("ctl.start", kDemoService) != 0) return false;
      const bool ready =
          wait_for([&] { return prop("demo.ready") == "1" || count_of(r.log(), "'demo' exited") > ended || !r.running(); },
                   kStartMs) &&
          prop("demo.ready") == "1";
      std::string out;
      const bool answered = ready && r.client("platform-demo", {"ask", "hello"}, &out) == 0 && has(out, "HELLO");
      property_set("ctl.stop", kDemoService);
      wait_for([&] { return prop("init.svc.demo") == "stopped" && all_ended(r); }, 10000);
      return answered;
    };
    p.ready = {{"init.ready", "1"}};
    // A request to start a service: it runs (and is stopped again).
    p.store = [](Rig&, int) { return property_set("ctl.start", "keep") == 0; };
    p.stored = [](Rig& r, int) {
      const bool ran = wait_for([&] { return prop("init.svc.keep") == "running" || !r.running(); }, kStartMs) &&
                       prop("init.svc.keep") == "running";
      property_set("ctl.stop", "keep");
      return wait_for([] { return prop("init.svc.keep") == "stopped"; }, 10000) && ran;
    };
  } else if (name == "servicemanager") {
    p.untrue = {"a registry answers there"};  // none does
    p.up = [](Rig& r) { return access(r.host("/dev/binder").c_str(), F_OK) == 0; };
    // A service registered and listed.
    p.serves = [](Rig& r) {
      Proc service(bin("sim-binder-service"), {"startfail.probe"}, r.file("probe.log"));
      bool listed = false;
      const auto end = Clock::now() + std::chrono::seconds(10);
      while (!listed && !service.ended() && ms_left(end) > 0) {
        std::string out;
        listed = r.client("hu-binderdump", {}, &out) == 0 && has(out, "startfail.probe");
        if (!listed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return listed;
    };
    // A service registered before the window: still listed after it.
    p.session = [](Rig& r) {
      const std::string name = "servefail.kept" + std::to_string(++r.clients);
      auto service = std::make_shared<Proc>(bin("sim-binder-service"), std::vector<std::string>{name},
                                            r.file(name + ".log"));
      return [&r, service, name](Phase phase, int64_t ms) {
        if (phase == Phase::kDuring) return !service->ended();
        std::string out;
        return wait_for([&] { return service->ended() || (r.client("hu-binderdump", {}, &out) == 0 && has(out, name)); },
                        ms) &&
               !service->ended();
      };
    };
  }
  return p;
}

TEST_P(StartFail, EachKindOfCallFailingInItsStart) {
  const Program p = program(GetParam());
  ASSERT_TRUE(p.serves) << "no row for " << GetParam();
  std::string summary;
  auto counted = start(p.name, nullptr, 0, &summary);
  ASSERT_TRUE(counted.has_value()) << p.name << " does not serve with nothing failing: " << summary;
  std::ostringstream table;
  const char* only = getenv("HU_STARTFAIL_KIND");
  for (const Group& g : kGroups) {
    if (only && *only && !has(g.name, only)) continue;
    uint64_t calls = 0;
    for (int k : g.kinds) calls += (*counted)[k];
    table << "  " << p.name << " | " << g.name << " | " << calls << " calls";
    for (long n : sample(calls)) {
      SCOPED_TRACE(p.name + ", " + g.name + " call " + std::to_string(n) + " of " + std::to_string(calls) +
                   " failing");
      start(p.name, &g, n, &summary);
      table << " | " << n << ": " << summary;
    }
    table << "\n";
  }
  std::cout << table.str();
}

std::string row_name(const ::testing::TestParamInfo<std::string>& info) {
  std::string s = info.param;
  std::replace(s.begin(), s.end(), '-', '_');
  return s;
}

// The line a row that ended is judged by: one that says what failed, in
// the error's words or a person's, never merely the next line it wrote.
TEST(StartFailJudge, AnEndIsToldOnlyByALineSayingWhatFailed) {
  const Group& open = kGroups[2];
  const std::string failed = "callfail: open call 1 failed (Too many open files /data/x)\n";
  EXPECT_EQ("", what_it_said(failed + "starting the link\n", open));
  EXPECT_EQ("", what_it_said("link up\n" + failed + "12:00:00.000 I/demo(7): bye\n", open));
  EXPECT_EQ("12:00:00.000 E/demo(7): no link", what_it_said(failed + "12:00:00.000 E/demo(7): no link\n", open));
  EXPECT_EQ("demo: /data/x: Too many open files", what_it_said(failed + "demo: /data/x: Too many open files\n", open));
  EXPECT_EQ("settings could not be read", what_it_said("settings could not be read\n" + failed, open));
}

INSTANTIATE_TEST_SUITE_P(Programs, StartFail,
                         ::testing::Values("hu-init", "servicemanager", "appledevd", "bt_host_service", "dabsvcd",
                                           "dspd", "vehiclelinkd", "wfdsourced", "usbbugreport", "logforward",
                                           "bmp2fb", "hdmirxreg", "videodecreg"),
                         row_name);

// ---- stop signals ----

// The rig's root becomes the test's (paths, properties, the peers' and
// clients' root and abstract prefix): rigs side by side take turns.
void enter(Rig& r) {
  hu_set_root(r.root.dir().c_str());
  setenv("HU_ABSTRACT_PREFIX", r.root.prefix().c_str(), 1);
}

// Every SQLite file under the root (its first 16 bytes), "/dev" and "/tmp"
// left out.
std::vector<std::string> sqlite_files(const std::string& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    if (path == root + "/dev" || path == root + "/tmp") {
      it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file(ec) || it->file_size(ec) < 512) continue;
    char magic[16] = {};
    FILE* f = fopen(path.c_str(), "rb");
    const bool read = f && fread(magic, 1, sizeof magic, f) == sizeof magic;
    if (f) fclose(f);
    if (read && memcmp(magic, "SQLite format 3", 16) == 0) found.push_back(path);
  }
  return found;
}

// A file found among the stores while its program runs that is no longer
// there: a new copy written beside a store's name, renamed into place.
bool renamed_away(const std::string& path) {
  std::error_code ec;
  return !std::filesystem::exists(path, ec);
}

// "" when the database's main file alone, copied without its log and read
// immutable, holds what the file with its log holds (the shell's hash of
// the whole content); else what differs.
std::string main_file_holds_all(const std::string& db) {
  char dir[] = "/tmp/hu-stopsig-XXXXXX";
  if (!mkdtemp(dir)) return std::string("no scratch folder: ") + strerror(errno);
  std::error_code ec;
  const std::string with_log = std::string(dir) + "/with-log.db", alone = std::string(dir) + "/alone.db";
  std::filesystem::copy_file(db, with_log, ec);
  for (const char* side : {"-wal", "-journal"})
    if (std::filesystem::exists(db + side, ec)) std::filesystem::copy_file(db + side, with_log + side, ec);
  std::filesystem::copy_file(db, alone, ec);
  const auto full = hu::test::sqlite_shell(with_log, ".sha3sum --schema");
  const auto main = hu::test::sqlite_shell("file:" + alone + "?immutable=1", ".sha3sum --schema");
  std::filesystem::remove_all(dir, ec);
  if (full.status != 0 || main.status != 0 || full.out.empty())
    return "not read: " + full.err + full.out + " / " + main.err + main.out;
  if (full.out != main.out) {
    struct stat st {};
    const long log = stat((db + "-wal").c_str(), &st) == 0 ? long(st.st_size) : 0;
    return "its main file alone lacks what was committed (" + std::to_string(log) + " bytes of log beside it)";
  }
  return "";
}

// Each daemon started as the bench starts it, serving, busy with its real
// client, then given a stop signal (SIGTERM, SIGINT, SIGHUP): it runs its
// shutdown and ends with status 0 and its end line, well inside init's
// grace period (5 s before SIGKILL); every SQLite file under its root holds
// in its main file alone (no log beside it, read immutable) all that was
// committed, though a reader held a snapshot of it as the stop came (as
// the bench's reader does; it lets go half a second later); its ready
// properties no longer say ready. The daemons of one signal run side by
// side, each in a root of its own.
TEST(StopSignals, EachDaemonRunsItsShutdownAndEndsWithStatusZero) {
  const char* const kDaemons[] = {"appledevd", "bt_host_service", "dabsvcd", "dspd", "vehiclelinkd", "wfdsourced"};
  constexpr int64_t kGraceMs = 5000;  // hu-init's, before SIGKILL
  constexpr int64_t kReaderHoldsMs = 500;
  struct Run {
    Program p;
    std::unique_ptr<Rig> rig;
    std::unique_ptr<Proc> daemon, client;
    std::string log, client_log;
    std::vector<std::unique_ptr<hu::test::ShellSession>> readers;
    Clock::time_point sent;
    int64_t stop_ms = -1;
  };
  // The daemons start with the stop signals at their defaults, as init
  // starts them, whatever this process inherited (a shell's background job
  // ignores SIGINT).
  static constexpr int kStops[3] = {SIGTERM, SIGINT, SIGHUP};
  struct DefaultStops {
    struct sigaction was[3] = {};
    DefaultStops() {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      for (int i = 0; i < 3; i++) sigaction(kStops[i], &dfl, &was[i]);
    }
    ~DefaultStops() {
      for (int i = 0; i < 3; i++) sigaction(kStops[i], &was[i], nullptr);
    }
  } defaults;
  std::ostringstream table;
  for (int sig : kStops) {
    std::vector<Run> runs;
    for (const char* name : kDaemons) {
      Run r;
      r.p = program(name);
      r.rig = std::make_unique<Rig>();
      place_root(r.p, r.rig->root.dir());
      if (r.p.setup) {
        auto ok = r.p.setup(*r.rig);
        if (!ok) {
          ADD_FAILURE() << name << ": " << ok.message();
          continue;
        }
      }
      r.log = r.rig->file(r.p.name + ".log");
      r.daemon = launch(r.p, r.log);
      runs.push_back(std::move(r));
    }
    // Each serves (its client answered), then its busy client begins.
    for (Run& r : runs) {
      SCOPED_TRACE(r.p.name + ", signal " + std::to_string(sig));
      enter(*r.rig);
      Proc& d = *r.daemon;
      r.rig->running = [&d] { return !d.ended(); };
      r.rig->log = [&d] { return d.text(); };
      ASSERT_TRUE(d.started());
      const bool served = wait_for([&] { return d.ended() || r.p.serves(*r.rig); }, kStartMs) && !d.ended();
      ASSERT_TRUE(served) << r.p.name << " did not serve (" << d.how() << "):\n" << excerpt(d.text());
      r.client_log = r.rig->file("busy.out");
      r.client = std::make_unique<Proc>(bin(r.p.busy[0]), std::vector<std::string>(r.p.busy.begin() + 1, r.p.busy.end()),
                                        r.client_log);
    }
    // Busy: then a reader takes a snapshot of each of its databases, and
    // the signal comes.
    for (Run& r : runs) {
      SCOPED_TRACE(r.p.name + ", signal " + std::to_string(sig));
      enter(*r.rig);
      const bool busy = wait_for([&] { return r.client->ended() || r.p.busy_now(*r.rig, r.client->text()); }, kStartMs);
      EXPECT_TRUE(busy && !r.client->ended())
          << r.p.busy[0] << " not busy with " << r.p.name << " (" << r.client->how() << "):\n" << r.client->text();
      for (const std::string& db : sqlite_files(r.rig->root.dir())) {
        r.readers.push_back(std::make_unique<hu::test::ShellSession>("file:" + db + "?mode=ro"));
        std::string printed;
        const bool held = r.readers.back()->run("BEGIN; SELECT count(*) FROM sqlite_master;", 10000, &printed);
        // A new copy its writer renamed into place meanwhile was no store.
        if (!held && renamed_away(db)) {
          r.readers.pop_back();
          continue;
        }
        EXPECT_TRUE(held) << db << ": " << r.readers.back()->errors();
      }
      r.sent = Clock::now();
      EXPECT_EQ(0, kill(r.daemon->pid(), sig));
    }
    // The readers let go of their snapshots in time; each daemon ends (its
    // time taken as it is seen to end).
    auto since = [](Clock::time_point t) {
      return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count();
    };
    wait_for(
        [&] {
          bool all = true;
          for (Run& r : runs) {
            if (!r.readers.empty() && since(r.sent) >= kReaderHoldsMs) {
              for (auto& reader : r.readers) reader->run("COMMIT;");
              r.readers.clear();
            }
            if (r.stop_ms < 0 && r.daemon->ended())
              r.stop_ms = std::chrono::duration_cast<std::chrono::milliseconds>(r.daemon->ended_at() - r.sent).count();
            all = all && r.stop_ms >= 0 && r.readers.empty();
          }
          return all;
        },
        kStartMs);
    for (Run& r : runs) {
      SCOPED_TRACE(r.p.name + ", signal " + std::to_string(sig));
      enter(*r.rig);
      Proc& d = *r.daemon;
      r.readers.clear();
      // Reaping a process may hold this thread up a while (the kernel's
      // own work): what was not seen yet is waited for once more.
      if (r.stop_ms < 0 && d.wait(kStartMs))
        r.stop_ms = std::chrono::duration_cast<std::chrono::milliseconds>(d.ended_at() - r.sent).count();
      const std::string text = d.text();
      EXPECT_TRUE(d.exited_with(0)) << r.p.name << " " << d.how() << ":\n" << excerpt(text);
      EXPECT_TRUE(r.stop_ms >= 0 && r.stop_ms < kGraceMs) << r.p.name << " ended " << r.stop_ms << " ms after the signal";
      EXPECT_TRUE(has(text, r.p.end_line)) << r.p.name << " without \"" << r.p.end_line << "\":\n" << excerpt(text);
      EXPECT_FALSE(sanitizer_report(text)) << excerpt(text);
      for (const auto& [key, value] : r.p.ready) EXPECT_NE(value, prop(key)) << key << " after the end";
      std::string stores;
      for (const std::string& db : sqlite_files(r.rig->root.dir())) {
        const std::string name = db.substr(r.rig->root.dir().size());
        EXPECT_EQ("", main_file_holds_all(db)) << name;
        stores += " " + name;
      }
      r.client->kill_now();
      table << "  " << r.p.name << " | signal " << sig << " | " << d.how() << " in " << r.stop_ms << " ms | "
            << (stores.empty() ? " no store" : stores) << "\n";
    }
    for (Run& r : runs) {
      enter(*r.rig);
      r.daemon.reset();
      r.client.reset();
      r.rig.reset();
    }
  }
  std::cout << table.str();
}

// ---- while serving ----

// A kind of call failing for a window while the program serves, with the
// error (0: each kind's own).
struct Shortage {
  const char* name;
  std::vector<int> kinds;
  int err;
};

const Shortage kShortages[] = {
    {"accept EMFILE", {HU_CALLFAIL_ACCEPT}, EMFILE},
    {"accept ENFILE", {HU_CALLFAIL_ACCEPT}, ENFILE},
    {"thread/fork EAGAIN", {HU_CALLFAIL_THREAD, HU_CALLFAIL_FORK}, EAGAIN},
    {"open EMFILE", {HU_CALLFAIL_OPEN}, EMFILE},
    {"open EACCES", {HU_CALLFAIL_OPEN}, EACCES},
    {"socket/connect", {HU_CALLFAIL_SOCKET, HU_CALLFAIL_CONNECT}, 0},
    {"store EIO", {HU_CALLFAIL_STORE, HU_CALLFAIL_PROP}, EIO},
    {"store ENOSPC", {HU_CALLFAIL_STORE, HU_CALLFAIL_PROP}, ENOSPC},
    {"mmap/alloc", {HU_CALLFAIL_MMAP, HU_CALLFAIL_ALLOC}, ENOMEM},
    {"read EIO", {HU_CALLFAIL_READ}, EIO},
};

constexpr int64_t kWindowMs = 2500;
// Served again after the window's end: a rest lasts a second at most, the
// rest is a loaded machine starting a sanitized client.
constexpr int64_t kBackMs = 20000;
constexpr double kMostOfACore = 0.2;  // while the calls fail, beyond what the same requests take
// A rest between tries fails a few hundred calls in a window at most; a
// retry without one fails tens of thousands even where a loaded machine
// gives it little of a core (there its share alone tells nothing).
constexpr uint64_t kMostFailedCalls = 5000;
constexpr long kMostLines = 100;      // beyond those of the same requests with nothing failing

// The processor time (user and system) process pid has used, in seconds.
double cpu_seconds(pid_t pid) {
  const std::string st = hu::test::file_text("/proc/" + std::to_string(pid) + "/stat");
  const size_t at = st.rfind(')');
  if (at == std::string::npos) return -1;
  std::istringstream in(st.substr(at + 1));
  std::vector<std::string> field;  // from the third on (state)
  for (std::string f; in >> f;) field.push_back(f);
  if (field.size() < 13) return -1;
  return double(atoll(field[11].c_str()) + atoll(field[12].c_str())) / double(sysconf(_SC_CLK_TCK));
}

long count_lines(const std::string& text) { return long(std::count(text.begin(), text.end(), '\n')); }

// The daemon started as the bench starts it, serving, then for each
// shortage: its connected client asked, the window opened, and while it
// lasts the client asked again, a change stored and a new client come;
// after it, within seconds, the same process serves a new client, the
// connected one and a new change, kept every change it acknowledged, and
// every store reads whole. During the window it used a fifth of a core at
// most and logged about a hundred lines at most, each beyond what the same
// requests take with nothing failing (the first row).
void serve_through_shortages(const std::string& name) {
  Program p = program(name);
  ASSERT_TRUE(p.serves) << "no row for " << name;
  Rig rig;
  place_root(p, rig.root.dir());
  if (p.setup) {
    ASSERT_TRUE(p.setup(rig));
  }
  const std::string counts = rig.file("counts");
  std::unique_ptr<Proc> launched = launch(p, rig.file(p.name + ".log"), lib("hucallfail"), {"HU_TEST_FAIL_COUNTS=" + counts});
  Proc& d = *launched;
  ASSERT_TRUE(d.started());
  rig.running = [&d] { return !d.ended(); };
  rig.log = [&d] { return d.text(); };
  ASSERT_TRUE(wait_for([&] { return d.ended() || ((!p.up || p.up(rig)) && p.serves(rig)); }, kStartMs) && !d.ended())
      << p.name << " does not serve (" << d.how() << "):\n" << excerpt(d.text());
  const char* only = getenv("HU_SERVEFAIL_KIND");
  std::vector<const Shortage*> rows = {nullptr};
  for (const Shortage& s : kShortages)
    if (!only || !*only || has(s.name, only)) rows.push_back(&s);
  std::ostringstream table;
  int changes = 0;
  // One window of the shortage (none: the same requests with nothing
  // failing), judged but for its processor time and lines.
  struct Measured {
    double share = 0;  // of a core over the window
    long lines = 0;
    uint64_t failed = 0;  // calls of the window's kinds that failed
    std::string told;
  };
  auto window = [&](const Shortage* s, const char* again) {
    Measured m;
    const std::string what = s ? s->name : "nothing";
    SCOPED_TRACE(p.name + " while " + what + " fails" + again);
    Session session = p.session ? p.session(rig) : Session();
    if (session) {
      EXPECT_TRUE(session(Phase::kBefore, kStartMs)) << "its connected client not served before the window";
    }
    const long lines_before = count_lines(d.text());
    const hu::test::CallCounts failed_before = hu::test::callfail_failed(counts);
    const double cpu_before = cpu_seconds(d.pid());
    const auto opened = Clock::now();
    double cpu_after = -1;
    Clock::time_point metered;
    const auto closes = Clock::now() + std::chrono::milliseconds(kWindowMs);
    if (s) {
      EXPECT_TRUE(hu::test::callfail_window(counts, s->kinds, s->err, kWindowMs));
    }
    // The share over the time metered: a loaded machine wakes the meter late.
    std::thread meter([&] {
      std::this_thread::sleep_until(closes);
      cpu_after = cpu_seconds(d.pid());
      metered = Clock::now();
    });
    // While it lasts (each may be answered only after it, or refused).
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    if (session) session(Phase::kDuring, std::max<int64_t>(0, ms_left(closes)));
    Program::PeerJudge came_during = p.peer ? p.peer(rig) : Program::PeerJudge();
    const int during = ++changes;
    const bool acked = p.store && p.stores_during && p.store(rig, during);
    if (p.arrives) p.arrives(rig);
    else p.serves(rig);
    meter.join();
    // After it.
    if (session) {
      EXPECT_TRUE(session(Phase::kAfter, kStartMs)) << "its connected client not served after the window";
    }
    // (The requests of the window answered or refused by then too: one it
    // holds on to waits out its client.)
    const bool back = wait_for([&] { return d.ended() || p.serves(rig); }, kBackMs) && !d.ended();
    const int64_t back_ms = -ms_left(closes);
    EXPECT_TRUE(back && back_ms <= kBackMs) << p.name << " served a new client " << back_ms
                                            << " ms after the window's end:\n" << excerpt(d.text());
    if (came_during) {
      EXPECT_EQ("", came_during(false)) << "a peer that came during the window";
      EXPECT_EQ("", p.peer(rig)(true)) << "a peer that came after the window";
    }
    if (p.store) {
      if (acked) {
        EXPECT_TRUE(p.stored(rig, during)) << "a change acknowledged during the window is not there";
      }
      const int now = ++changes;
      p.store(rig, now);
      EXPECT_TRUE(p.stored(rig, now)) << "a change after the window is not stored";
    }
    for (const std::string& db : sqlite_files(rig.root.dir())) {
      const std::string read = hu::test::shell_reads_whole(db);
      if (!renamed_away(db)) {
        EXPECT_EQ("", read) << db.substr(rig.root.dir().size());
      }
    }
    const std::string text = d.text();
    EXPECT_FALSE(d.ended()) << p.name << " " << d.how() << ":\n" << excerpt(text);
    EXPECT_FALSE(sanitizer_report(text)) << excerpt(text);
    const hu::test::CallCounts failed_now = hu::test::callfail_failed(counts);
    uint64_t failed = 0;
    if (s)
      for (int k : s->kinds) failed += failed_now[k] - failed_before[k];
    m.failed = failed;
    // What it logged from the window's start on, its lines for each failure
    // by design aside; said as each line's text with its count.
    std::map<std::string, int> said;
    {
      std::istringstream in(text);
      long n = 0;
      for (std::string l; std::getline(in, l);) {
        if (n++ < lines_before) continue;
        if (std::any_of(p.per_failure.begin(), p.per_failure.end(), [&](const std::string& w) { return has(l, w); }))
          continue;
        m.lines++;
        const size_t at = l.find("): ");
        said[at != std::string::npos && at < 60 ? l.substr(l.find(' ') + 1) : l]++;
      }
    }
    for (const auto& [l, n] : said) m.told += std::to_string(n) + " x " + l.substr(0, 160) + "\n";
    m.share = (cpu_after - cpu_before) / std::chrono::duration<double>(metered - opened).count();
    if (getenv("HU_SERVEFAIL_VERBOSE")) std::cout << p.name << " while " << what << " failed" << again << " logged:\n" << m.told;
    table << "  " << p.name << " | " << what << again << " | "
          << (s ? failed ? std::to_string(failed) + " calls failed" : std::string("no call reached") : "-") << " | "
          << int(m.share * 100 + 0.5) << " % of a core | " << m.lines << " lines | served again after " << back_ms
          << " ms\n";
    return m;
  };
  Measured dry;
  for (const Shortage* s : rows) {
    const std::string what = s ? s->name : "nothing";
    SCOPED_TRACE(p.name + " while " + what + " fails");
    Measured m = window(s, "");
    if (!s) dry = m;
    EXPECT_LE(m.lines - dry.lines, kMostLines) << p.name << " logged " << m.lines << " lines (" << dry.lines
                                               << " with nothing failing):\n" << m.told;
    // A row over the bound is measured once more, right after a new dry
    // row, and judged on that pair: a daemon that spins stays over, while a
    // share the machine's load moved (the daemon's own timers, the dry
    // row's luck) does not move the same way twice.
    Measured beside = dry;
    if (s && m.share - dry.share > kMostOfACore && !d.ended()) {
      beside = window(nullptr, " (again)");
      m = window(s, " (again)");
    }
    EXPECT_LE(m.share - beside.share, kMostOfACore) << p.name << " used " << int(m.share * 100) << " % of a core while "
                                                    << what << " failed (" << int(beside.share * 100)
                                                    << " % with nothing failing); it logged:\n" << m.told;
    EXPECT_LE(m.failed, kMostFailedCalls) << p.name << " tried " << m.failed << " failing calls while " << what
                                          << " failed: a retry without a rest; it logged:\n" << m.told;
    if (d.ended()) break;
  }
  // It stops as ever.
  EXPECT_TRUE(d.stop(30000)) << p.name << " did not end within 30 s of SIGTERM";
  EXPECT_TRUE(d.exited_with(0)) << p.name << " " << d.how() << " after SIGTERM:\n" << excerpt(d.text());
  std::cout << table.str();
}

const char* const kServing[] = {"hu-init", "servicemanager", "appledevd", "bt_host_service",
                                "dabsvcd", "dspd",           "vehiclelinkd", "wfdsourced"};

// One daemon's rows, in a process of its own (HU_SERVEFAIL_DAEMON; one
// shortage with HU_SERVEFAIL_KIND=WORD).
TEST(ServeFail, DISABLED_OneDaemon) {
  const char* name = getenv("HU_SERVEFAIL_DAEMON");
  if (!name || !*name) GTEST_SKIP() << "HU_SERVEFAIL_DAEMON names the daemon";
  serve_through_shortages(name);
}

// Every daemon through every shortage while it serves, the daemons side
// by side, each in a test process of its own (its root the process's).
// HU_SERVEFAIL_DAEMONS=a,b runs some.
TEST(ServeFail, EachDaemonThroughEachKindOfCallFailingWhileItServes) {
  char self[PATH_MAX] = {};
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  hu::test::TempRoot logs;
  const char* some = getenv("HU_SERVEFAIL_DAEMONS");
  struct Row {
    std::string name, log;
    std::unique_ptr<Proc> run;
  };
  std::vector<Row> rows;
  for (const char* name : kServing) {
    if (some && *some && !has("," + std::string(some) + ",", "," + std::string(name) + ",")) continue;
    Row r{name, logs.dir() + "/" + name + ".out", nullptr};
    r.run = std::make_unique<Proc>(
        self, std::vector<std::string>{"--gtest_also_run_disabled_tests", "--gtest_filter=ServeFail.DISABLED_OneDaemon"},
        r.log, std::vector<std::string>{"HU_SERVEFAIL_DAEMON=" + r.name, "GTEST_TOTAL_SHARDS=1", "GTEST_SHARD_INDEX=0"});
    ASSERT_TRUE(r.run->started());
    rows.push_back(std::move(r));
  }
  std::ostringstream table;
  for (Row& r : rows) {
    const bool ended = r.run->wait(15 * 60 * 1000);
    const std::string out = r.run->text();
    std::string failures;
    std::istringstream in(out);
    bool in_failure = false;
    for (std::string l; std::getline(in, l);) {
      if (l.rfind("  " + r.name + " |", 0) == 0) table << l << "\n";
      if (has(l, ": Failure")) in_failure = true;
      else if (l.rfind("[", 0) == 0 || l.rfind("  " + r.name + " |", 0) == 0) in_failure = false;
      if (in_failure) failures += l + "\n";
    }
    EXPECT_TRUE(ended && r.run->exited_with(0)) << r.name << " (" << r.run->how() << "):\n"
                                                << (failures.empty() ? excerpt(out) : failures);
  }
  std::cout << table.str();
}

}  // namespace
