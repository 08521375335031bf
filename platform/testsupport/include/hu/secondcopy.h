#pragma once
// A daemon started a second time on the same root while its first copy
// works, as init does when it restarts a daemon whose old process has not
// ended, or a script by hand. The second copy must end by itself, non-zero,
// with the line "NAME already running (pid P)" naming the first, and leave
// the first's stores, socket files and answers as they were; once the first
// is killed (SIGKILL) a new copy starts at once and serves. One driver for
// every daemon: its test says how a copy starts, how a copy shows that it
// serves and what the daemon owns.
#include <cutils/sockets.h>
#include <hu/cmdclients.h>
#include <hu/instance.h>
#include <hu/pathroot.h>
#include <hu/testproc.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace hu::test {

struct OwnedSocket {
  std::string name;
  int ns;  // ANDROID_SOCKET_NAMESPACE_*
};

struct SecondCopy {
  std::string daemon;  // the name in its line and of its lock
  // Starts one copy with its standard error in the file `log`; its pid.
  std::function<pid_t(const std::string& log)> start;
  // Until copy `pid` serves (it answers and does its main job, with a
  // bound of its own); false when it does not.
  std::function<bool(pid_t pid)> serves;
  std::vector<std::string> files;    // its stores (system paths): inode and bytes
  std::vector<OwnedSocket> sockets;  // its listening sockets: socket file and listener
  int exit_timeout_ms = 60000;       // for the second copy to end
  // The first copy is stopped (SIGSTOP) while the second runs: for a daemon
  // that writes to what it owns on its own (a periodic probe of its chip),
  // so that only the second copy could change it meanwhile.
  bool hold_first = false;
};

// Whether process pid is stopped (state T in /proc/PID/stat).
inline bool stopped(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t e = all.rfind(')');
  return e != std::string::npos && e + 2 < all.size() && all[e + 2] == 'T';
}

// One line per file and socket: what a second copy must not change.
inline std::string owned_state(const SecondCopy& c) {
  std::string out;
  char line[512];
  for (const std::string& f : c.files) {
    std::string host = hu::path(f);
    struct stat st;
    if (lstat(host.c_str(), &st) != 0) {
      out += "file " + f + " missing\n";
      continue;
    }
    uint64_t h = 1469598103934665603ull;  // FNV-1a of the bytes
    std::ifstream in(host, std::ios::binary);
    char buf[65536];
    while (in.read(buf, sizeof buf) || in.gcount() > 0) {
      for (std::streamsize i = 0; i < in.gcount(); i++) h = (h ^ (uint8_t)buf[i]) * 1099511628211ull;
    }
    snprintf(line, sizeof line, "file %s inode %llu, %lld bytes, hash %016llx\n", f.c_str(),
             (unsigned long long)st.st_ino, (long long)st.st_size, (unsigned long long)h);
    out += line;
  }
  for (const OwnedSocket& s : c.sockets) {
    unsigned long long ino = 0;
    struct sockaddr_un addr;
    socklen_t alen;
    if (s.ns != ANDROID_SOCKET_NAMESPACE_ABSTRACT && socket_make_sockaddr_un(s.name.c_str(), s.ns, &addr, &alen) == 0) {
      struct stat st;
      if (lstat(addr.sun_path, &st) == 0) ino = st.st_ino;
    }
    snprintf(line, sizeof line, "socket %s inode %llu, listener pid %d\n", s.name.c_str(), ino,
             (int)hu_local_listener_pid(s.name.c_str(), s.ns, SOCK_STREAM));
    out += line;
  }
  return out;
}

inline bool alive(pid_t pid) { return waitpid(pid, nullptr, WNOHANG) == 0; }

// Runs the check (copies' logs in log_dir); "" when it held, else what did
// not. Every copy it started has ended when it returns.
inline std::string second_copy_check(const SecondCopy& c, const std::string& log_dir) {
  // A log's last lines, enough to say what went wrong.
  auto text = [](const std::string& path) {
    std::string t = file_text(path);
    if (t.size() <= 3000) return t;
    size_t cut = t.find('\n', t.size() - 3000);
    return "..." + t.substr(cut == std::string::npos ? t.size() - 3000 : cut);
  };
  std::string wrong;
  const std::string first_log = log_dir + "/" + c.daemon + ".first.log";
  pid_t first = c.start(first_log);
  if (first <= 0 || !c.serves(first)) {
    hu::test::stop(first);
    return "the first copy does not serve; its log:\n" + text(first_log);
  }
  if (pid_t holder = hu_instance_holder(c.daemon.c_str()); holder != first)
    wrong += "the lock names pid " + std::to_string(holder) + ", not the first copy's " + std::to_string(first) + "\n";
  if (c.hold_first) {
    kill(first, SIGSTOP);
    if (!wait_for([&] { return stopped(first); })) wrong += "the first copy did not stop for the check\n";
  }
  const std::string before = owned_state(c);
  for (const OwnedSocket& s : c.sockets) {
    pid_t l = hu_local_listener_pid(s.name.c_str(), s.ns, SOCK_STREAM);
    if (l != first) wrong += "socket " + s.name + ": listener pid " + std::to_string(l) + " before the second copy\n";
  }

  const std::string second_log = log_dir + "/" + c.daemon + ".second.log";
  pid_t second = c.start(second_log);
  int status = wait_exit(second, c.exit_timeout_ms);
  const std::string line = c.daemon + " already running (pid " + std::to_string(first) + ")";
  std::string said = text(second_log);
  if (status <= 0 || status >= 128)
    wrong += "the second copy ended with " + std::to_string(status) + " (want an exit status above 0)\n";
  if (said.find(line) == std::string::npos) wrong += "the second copy did not say \"" + line + "\"; its log:\n" + said;
  const std::string after = owned_state(c);
  if (after != before) wrong += "what the first copy owns changed:\n" + before + "became\n" + after;
  if (c.hold_first) kill(first, SIGCONT);
  if (!alive(first)) {
    wrong += "the first copy ended; its log:\n" + text(first_log);
    waitpid(first, nullptr, 0);
    return wrong;
  }
  if (!c.serves(first)) wrong += "the first copy no longer serves\n";

  // A kill leaves no lock behind: the next copy starts at once.
  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  const std::string third_log = log_dir + "/" + c.daemon + ".after-kill.log";
  pid_t third = c.start(third_log);
  if (third <= 0 || !c.serves(third)) {
    wrong += "the copy started after the kill does not serve; its log:\n" + text(third_log);
  } else if (pid_t holder = hu_instance_holder(c.daemon.c_str()); holder != third) {
    wrong += "after the kill the lock names pid " + std::to_string(holder) + ", not " + std::to_string(third) + "\n";
  }
  hu::test::stop(third);
  return wrong;
}

}  // namespace hu::test
