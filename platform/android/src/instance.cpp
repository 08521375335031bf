#include <hu/instance.h>

#include <android/log.h>
#include <hu/fixedfile.h>
#include <hu/nothrow.h>
#include <hu/pathroot.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace {

const char kLockDir[] = "/dev/.lock";

std::string lock_path(const char* name) { return hu::path(std::string(kLockDir) + "/" + name); }

// The pid the kernel lists for a flock on this file; 0 when none is listed.
pid_t listed_holder(const struct stat& st) {
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string id, kind, mode, access, pid, where;
    words >> id >> kind;
    if (kind == "->") continue;  // a process waiting for a lock, not holding one
    if (!(words >> mode >> access >> pid >> where) || kind != "FLOCK") continue;
    unsigned maj = 0, min = 0;
    unsigned long long ino = 0;
    if (sscanf(where.c_str(), "%x:%x:%llu", &maj, &min, &ino) != 3) continue;
    if (ino == (unsigned long long)st.st_ino && maj == major(st.st_dev) && min == minor(st.st_dev))
      return (pid_t)atol(pid.c_str());
  }
  return 0;
}

// The holder of the lock on fd, which another open of the file holds: the
// kernel's list, else the pid the holder wrote; -1 when neither names one.
pid_t holder_of(int fd) {
  struct stat st;
  // Without memory to read the kernel's list, the pid written is taken.
  if (fstat(fd, &st) == 0)
    if (pid_t p = hu::no_throw<pid_t>(0, [&] { return listed_holder(st); }); p > 0) return p;
  char text[32] = {};
  ssize_t n = pread(fd, text, sizeof text - 1, 0);
  long p = n > 0 ? atol(text) : 0;
  return p > 0 ? (pid_t)p : -1;
}

}  // namespace

extern "C" int hu_instance_lock(const char* name) {
  return hu::no_throw<int>(-1, [&]() -> int {
    std::string path = lock_path(name);
    int fd = -1;
    int writable = 0;
    // Another uid's file locks as well read-only. A link at the name is
    // replaced: the lock and the pid go to a file of the lock's own.
    if (hu_mkdirs(kLockDir, 0755) == 0) fd = hu_fixed_open_lock(path.c_str(), 0644, &writable);
    if (fd < 0) {
      __android_log_print(ANDROID_LOG_ERROR, name, "%s: cannot open its instance lock %s: %s", name, path.c_str(),
                          strerror(errno));
      return -1;
    }
    int r;
    do {
      r = flock(fd, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) {
      int e = errno;
      if (e == EWOULDBLOCK) {
        pid_t p = holder_of(fd);
        if (p > 0)
          __android_log_print(ANDROID_LOG_ERROR, name, "%s already running (pid %d)", name, (int)p);
        else
          __android_log_print(ANDROID_LOG_ERROR, name, "%s already running (pid unknown)", name);
      } else {
        __android_log_print(ANDROID_LOG_ERROR, name, "%s: cannot take its instance lock %s: %s", name, path.c_str(),
                            strerror(e));
      }
      close(fd);
      errno = e;
      return -1;
    }
    // The pid is for people and for a holder the kernel does not list; the
    // lock is what counts.
    char text[24];
    int n = snprintf(text, sizeof text, "%d\n", (int)getpid());
    if (writable && (ftruncate(fd, 0) != 0 || pwrite(fd, text, (size_t)n, 0) != n))
      __android_log_print(ANDROID_LOG_WARN, name, "%s: its pid not written to %s: %s", name, path.c_str(),
                          strerror(errno));
    return fd;
  });
}

extern "C" pid_t hu_instance_holder(const char* name) {
  return hu::no_throw<pid_t>(0, [&]() -> pid_t {
    // A link at the name holds no lock of a copy's (that would have replaced
    // it), and what it leads to is not read for a pid.
    int fd = hu_fixed_open(lock_path(name).c_str(), O_RDONLY, 0, HU_FIXED_ANY_OWNER | HU_FIXED_KEEP_LINK);
    if (fd < 0) return 0;
    pid_t p = 0;
    if (flock(fd, LOCK_SH | LOCK_NB) == 0)
      flock(fd, LOCK_UN);
    else if (errno == EWOULDBLOCK)
      p = holder_of(fd);
    close(fd);
    return p;
  });
}
