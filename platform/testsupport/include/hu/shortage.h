#pragma once
// A listener short of descriptors, tried from outside: the descriptor limit
// of its process lowered to what it holds plus a little room, clients until
// it can take no more and a few more waiting in its backlog, its CPU time
// over a short window, a client it had asked again, then the extra clients
// gone and a new one served. Real processes and sockets; every wait is for
// a condition, bounded in real time, except the CPU window itself.
#include <cutils/sockets.h>
#include <hu/forkserver.h>
#include <hu/testproc.h>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace hu::test {

// A client of the local socket `name` in namespace `ns` (as cutils names
// them) that does not wait while the listener's backlog is full: -1 then.
// The socket blocks again once connected.
inline int connect_nowait(const char* name, int ns) {
  struct sockaddr_un addr;
  socklen_t len;
  if (socket_make_sockaddr_un(name, ns, &addr, &len) != 0) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), len) != 0) {
    close(fd);
    return -1;
  }
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

// The bytes up to the first zero byte (a command socket's answer), within
// timeout_ms; "<none>" when they did not come whole.
inline std::string zero_answer(int fd, int timeout_ms = 10000) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const int left = (int)std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    struct pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) != 1) return "<none>";
    char c;
    if (recv(fd, &c, 1, 0) != 1) return "<none>";
    if (c == 0) return out;
    out.push_back(c);
  }
}

// CPU time (user and system, all its threads) process pid used so far, in
// ns; -1 when it cannot be read. This process's own needs no descriptor
// (its limit may be lowered to nothing).
inline int64_t process_cpu_ns(pid_t pid) {
  if (pid == getpid()) {
    struct timespec ts;
    if (clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts) != 0) return -1;
    return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
  }
  int fd = open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[1024];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
  if (n <= 0) return -1;
  const std::string stat(buf, (size_t)n);
  // The name may hold blanks: fields are counted after its closing bracket.
  size_t at = stat.rfind(')');
  if (at == std::string::npos) return -1;
  std::istringstream rest(stat.substr(at + 2));
  std::string field;
  long long utime = -1, stime = -1;
  for (int i = 3; i <= 15 && rest >> field; i++) {
    if (i == 14) utime = std::stoll(field);
    if (i == 15) stime = std::stoll(field);
  }
  if (utime < 0 || stime < 0) return -1;
  return (utime + stime) * (1000000000LL / sysconf(_SC_CLK_TCK));
}

// The lowest descriptor number process pid does not use: as its limit, no
// new descriptor can be made there (a limit bounds the numbers).
inline int lowest_free_fd(pid_t pid) {
  std::vector<bool> used;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (!d) return -1;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const size_t n = std::stoul(e->d_name);
    if (n >= used.size()) used.resize(n + 1);
    used[n] = true;
  }
  closedir(d);
  int n = 0;
  while ((size_t)n < used.size() && used[(size_t)n]) n++;
  return n;
}

// True once every thread of process pid has run and (unless `busy`, a
// process busy of its own) waits: its start-up is over. A thread that has
// not run yet would first run under the shortage, where the sanitizers'
// runtime, which checks memory through a pipe, cannot make one and reports
// an object it cannot read.
inline bool threads_settled(pid_t pid, bool busy) {
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  bool settled = true;
  while (struct dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const std::string task = dir + "/" + e->d_name;
    unsigned long long ran = 0;
    std::ifstream sched(task + "/schedstat");
    if (sched >> ran && ran == 0) settled = false;
    std::ifstream st(task + "/stat");
    std::string stat((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    const size_t at = stat.rfind(')');
    if (!busy && at != std::string::npos && at + 2 < stat.size() && stat[at + 2] == 'R') settled = false;
  }
  closedir(d);
  return settled;
}

// The CPU time process pid uses while window_ms of real time pass.
inline int64_t cpu_used_over(pid_t pid, int window_ms) {
  const int64_t before = process_cpu_ns(pid);
  std::this_thread::sleep_for(std::chrono::milliseconds(window_ms));
  const int64_t after = process_cpu_ns(pid);
  return before < 0 || after < 0 ? -1 : after - before;
}

// Lines of `text` that hold `needle`.
inline int lines_with(const std::string& text, const std::string& needle) {
  std::istringstream in(text);
  int n = 0;
  for (std::string l; std::getline(in, l);) n += l.find(needle) != std::string::npos;
  return n;
}

// The lines every listener logs (hu::AcceptRest) as a shortage of
// descriptors begins and as it ends.
constexpr const char* kShortageBegins = "cannot accept a connection: Too many open files";
constexpr const char* kShortageEnds = "accepting again after";

// A listener in process `pid` as its clients meet it. The limit is lowered
// against what the process holds at the start of the check: a descriptor
// its start-up still makes then (another listener, a file) meets the
// shortage too, so a check begins once the start-up is done.
struct ShortageCheck {
  pid_t pid = -1;
  // A new client (connected; it may still wait in the backlog), or -1 when
  // none can connect now (the backlog is full).
  std::function<int()> connect;
  // Asks on client fd and reads the answer: true when it came.
  std::function<bool(int fd)> answered;
  // The listener's log so far; none: its lines are not checked.
  std::function<std::string()> log;
  int room = 3;              // descriptors left for clients under the limit
  int waiting = 4;           // clients at most left waiting in the backlog
  int window_ms = 2000;      // CPU looked at over this much real time
  double most_cpu = 0.15;    // its CPU time in the window, at most this share of it
  // For a process busy of its own: the CPU time of a window before the
  // shortage is taken off (the share bounds what the shortage adds).
  bool beside_its_usual = false;
};

// Runs the check: "" when the listener rode the shortage out, else what
// went wrong. The process's limit is as it was afterwards.
inline std::string ride_out_descriptor_shortage(const ShortageCheck& c) {
  auto wait = [](const std::function<bool()>& cond, int ms) { return eventually_true(cond, ms); };
  std::vector<int> extra;
  auto close_all = [&] {
    for (int fd : extra) close(fd);
    extra.clear();
  };
  const int first = c.connect();
  if (first < 0) return "no first client";
  if (!c.answered(first)) {
    close(first);
    return "the first client was not answered";
  }
  // Not a check: a process whose threads never settle is tried as it is.
  wait([&] { return threads_settled(c.pid, c.beside_its_usual); }, 10000);
  const int64_t usual = c.beside_its_usual ? cpu_used_over(c.pid, c.window_ms) : 0;
  const int held = process_fds(c.pid);
  struct rlimit old;
  if (held <= 0 || prlimit(c.pid, RLIMIT_NOFILE, nullptr, &old) != 0) {
    close(first);
    return "cannot read the process's descriptors";
  }
  struct rlimit few = old;
  few.rlim_cur = (rlim_t)(held + c.room);
  if (prlimit(c.pid, RLIMIT_NOFILE, &few, nullptr) != 0) {
    close(first);
    return "cannot lower the descriptor limit";
  }
  std::string wrong;
  // Clients take the room; then a few wait in the backlog, which wakes the
  // listener for a connection it cannot take.
  for (int i = 1; i <= c.room + 8 && process_fds(c.pid) < held + c.room; i++) {
    int fd = c.connect();
    if (fd < 0) break;
    extra.push_back(fd);
    wait([&] { return process_fds(c.pid) >= std::min(held + i, held + c.room); }, 5000);
  }
  if (!wait([&] { return process_fds(c.pid) >= held + c.room; }, 10000))
    wrong += "the clients did not fill the room (" + std::to_string(process_fds(c.pid)) + " of " +
             std::to_string(held + c.room) + " descriptors); ";
  int waiting = 0;
  for (; waiting < c.waiting; waiting++) {
    int fd = c.connect();
    if (fd < 0) break;
    extra.push_back(fd);
  }
  if (waiting == 0) wrong += "no client waits in the backlog; ";
  if (c.log && !wait([&] { return lines_with(c.log(), kShortageBegins) > 0; }, 10000))
    wrong += "no line says the shortage began; ";
  const int64_t cpu = cpu_used_over(c.pid, c.window_ms);
  if (cpu < 0 || usual < 0) wrong += "cannot read the CPU time; ";
  if (cpu - usual > (int64_t)(c.most_cpu * c.window_ms * 1e6))
    wrong += "it used " + std::to_string(cpu / 1000000) + " ms of CPU in " + std::to_string(c.window_ms) +
             " ms while short of descriptors (" + std::to_string(usual / 1000000) + " ms before); ";
  if (!c.answered(first)) wrong += "the client it had was not answered while it was short; ";
  // One line for the whole of it, not one per failed accept.
  if (c.log && lines_with(c.log(), kShortageBegins) != 1)
    wrong += std::to_string(lines_with(c.log(), kShortageBegins)) + " lines say the shortage began; ";
  // Descriptors come back: the waiting ones are taken and a new client is
  // served.
  close_all();
  int next = -1;
  if (!wait([&] { return (next = c.connect()) >= 0; }, 10000)) {
    wrong += "no new client could connect afterwards; ";
  } else {
    if (!c.answered(next)) wrong += "a new client was not answered afterwards; ";
    close(next);
  }
  if (!c.answered(first)) wrong += "the first client was not answered afterwards; ";
  close(first);
  // Each shortage is said to end (the clients' leaving may bring a short
  // one more while the listener takes what waited).
  if (c.log && !wait([&] {
        const std::string text = c.log();
        return lines_with(text, kShortageEnds) == lines_with(text, kShortageBegins);
      }, 10000))
    wrong += std::to_string(lines_with(c.log(), kShortageBegins)) + " lines say a shortage began, " +
             std::to_string(lines_with(c.log(), kShortageEnds)) + " that it ended; ";
  prlimit(c.pid, RLIMIT_NOFILE, &old, nullptr);
  return wrong;
}

}  // namespace hu::test
