#pragma once
// Helpers shared by the OS layer's tests.
#include <hu/clock.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <set>
#include <signal.h>
#include <string>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <dirent.h>
#include <sched.h>
#include <thread>
#include <unistd.h>

namespace osaltest {

// Polls cond in real time; false when it did not hold within timeout_ms.
inline bool eventually(const std::function<bool()>& cond, int timeout_ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// Runs fn in a forked child; its exit status (fn's result), or -1.
inline int in_child(const std::function<int()>& fn) {
  pid_t pid = fork();
  if (pid == 0) _exit(fn());
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs fn in a forked child; the text it returns, or what ended the child.
inline std::string in_child_text(const std::function<std::string()>& fn) {
  int p[2];
  if (pipe(p) != 0) return "no pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    alarm(60);  // never outlive a failed test
    std::string out = fn();
    size_t done = 0;
    while (done < out.size()) {
      ssize_t w = write(p[1], out.data() + done, out.size() - done);
      if (w <= 0) break;
      done += (size_t)w;
    }
    _exit(0);
  }
  close(p[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, (size_t)n);
  close(p[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return "no child";
  if (WIFSIGNALED(status)) return out + "child killed by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return out + "child ended with status " + std::to_string(WEXITSTATUS(status));
  return out;
}

// The names in a folder.
inline std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

// Storage that fails, put on a folder from inside the calling (forked,
// single-threaded) process: a small tmpfs over it, filled, or a read-only
// mount of it, in a mount namespace of the process's own; or a file-size
// limit on the process (SIGXFSZ ignored).
enum class Fault { kFullDisk, kSizeLimit, kReadOnly };

inline const char* fault_name(Fault f) {
  return f == Fault::kFullDisk ? "full disk" : f == Fault::kSizeLimit ? "file-size limit" : "read-only folder";
}

inline bool write_proc(const char* file, const std::string& text) {
  int fd = open(file, O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == (ssize_t)text.size();
  if (fd >= 0) close(fd);
  return ok;
}

inline bool own_mount_namespace() {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWNS) != 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    write_proc("/proc/self/setgroups", "deny");
    if (!write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return false;
  }
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// "" once the fault is on dir, else why the kernel refused it.
inline std::string impose(Fault f, const std::string& dir, rlim_t size_limit = 16) {
  switch (f) {
    case Fault::kSizeLimit: {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl;
      if (getrlimit(RLIMIT_FSIZE, &rl) != 0) return "no file-size limit";
      rl.rlim_cur = size_limit;
      return setrlimit(RLIMIT_FSIZE, &rl) == 0 ? "" : "no file-size limit";
    }
    case Fault::kFullDisk: {
      if (!own_mount_namespace()) return "no mount namespace";
      if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k,mode=0775") != 0) return "no tmpfs";
      int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return "no filler";
      static const char block[4096] = {};
      while (write(fd, block, sizeof block) > 0) {
      }
      close(fd);
      return "";
    }
    case Fault::kReadOnly:
      if (!own_mount_namespace()) return "no mount namespace";
      if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return "no read-only mount";
      return "";
  }
  return "unknown fault";
}

// Ends what impose() began: the filler goes, the folder is writable again,
// the limit is lifted. False when it could not.
inline bool lift(Fault f, const std::string& dir) {
  switch (f) {
    case Fault::kSizeLimit: {
      struct rlimit rl;
      if (getrlimit(RLIMIT_FSIZE, &rl) != 0) return false;
      rl.rlim_cur = rl.rlim_max;
      return setrlimit(RLIMIT_FSIZE, &rl) == 0;
    }
    case Fault::kFullDisk: return unlink((dir + "/filler").c_str()) == 0;
    case Fault::kReadOnly: return mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr) == 0;
  }
  return false;
}

// Joins with a bound; false when the thread did not end in time.
inline bool join_within(pthread_t t, int timeout_ms) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  ts.tv_sec += timeout_ms / 1000;
  ts.tv_nsec += (timeout_ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec++;
    ts.tv_nsec -= 1000000000L;
  }
  return pthread_timedjoin_np(t, nullptr, &ts) == 0;
}

}  // namespace osaltest
