// Fixed names in folders others can write: opened without following a link.
#include <hu/fixedfile.h>
#include <hu/nothrow.h>

#include <android/log.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Rounds of look, check and open before giving up on a name that keeps
// changing under the caller.
constexpr int kTries = 8;

// The flags that choose what happens at the name, not how it is opened.
constexpr int kNameFlags = O_CREAT | O_EXCL | O_TRUNC | O_DIRECTORY | O_PATH | O_NOFOLLOW | O_CLOEXEC;

bool is_link(const struct stat& st) { return S_ISLNK(st.st_mode) || (!S_ISDIR(st.st_mode) && st.st_nlink > 1); }

// Why a file found at the name is refused; 0 when it will do.
int refusal(const struct stat& st, bool folder, unsigned opts) {
  if (folder && !S_ISDIR(st.st_mode)) return ENOTDIR;
  if (opts & HU_FIXED_SOCKET) {
    if (!S_ISSOCK(st.st_mode)) return ENOTSOCK;
  } else if (!folder && !S_ISREG(st.st_mode)) {
    return S_ISDIR(st.st_mode) ? EISDIR : ENXIO;
  }
  if (!(opts & HU_FIXED_ANY_OWNER) && st.st_uid != geteuid()) return EPERM;
  return 0;
}

int fail(int fd, int err) {
  if (fd >= 0) close(fd);
  errno = err;
  return -1;
}

// Makes a new file or folder at the name; -1 with EEXIST when something
// came there first.
int create(int dirfd, const char* name, int flags, mode_t mode) {
  int fd;
  if (flags & O_DIRECTORY) {
    if (mkdirat(dirfd, name, mode) != 0) return -1;
    fd = openat(dirfd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(-1, errno == ENOENT || errno == ELOOP || errno == ENOTDIR ? EEXIST : errno);
  } else {
    fd = openat(dirfd, name, (flags & ~kNameFlags) | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
    if (fd < 0) return -1;
  }
  // The mode asked for, whatever the umask; a file system that holds no
  // modes keeps the one it was made with, never wider.
  if (fchmod(fd, mode) != 0 && !hu_fixed_mode_refused(name, errno)) {
    const int e = errno;
    close(fd);
    unlinkat(dirfd, name, (flags & O_DIRECTORY) ? AT_REMOVEDIR : 0);
    return fail(-1, e);
  }
  return fd;
}

}  // namespace

extern "C" int hu_fixed_mode_refused(const char* path, int err) {
  if (err != ENOSYS && err != EPERM && err != EOPNOTSUPP) return 0;
  // Every file made there meets it: said once, not per file.
  static std::atomic<bool> said{false};
  if (!said.exchange(true))
    __android_log_print(ANDROID_LOG_WARN, "fixedfile",
                        "%s: its file system takes no mode (%s): files made there keep the mode they were made with",
                        path ? path : "?", strerror(err));
  return 1;
}

extern "C" int hu_fixed_openat(int dirfd, const char* name, int flags, mode_t mode, unsigned opts) {
  const bool creating = (flags & O_CREAT) != 0;
  const bool folder = (flags & O_DIRECTORY) != 0;
  const bool path_only = (flags & O_PATH) != 0;
  if (!name || !*name || strchr(name, '/') || (path_only && creating) ||
      (folder && (flags & O_ACCMODE) != O_RDONLY) || ((opts & HU_FIXED_SOCKET) && (!path_only || folder))) {
    errno = EINVAL;
    return -1;
  }
  for (int round = 0; round < kTries; round++) {
    // What is at the name, looked at without following it or opening it.
    int at = openat(dirfd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (at < 0) {
      if (errno != ENOENT || !creating) return -1;
      int fd = create(dirfd, name, flags, mode);
      if (fd >= 0 || errno != EEXIST) return fd;
      continue;  // made by someone else meanwhile: look again
    }
    struct stat st;
    if (fstat(at, &st) != 0) return fail(at, errno);
    if (is_link(st)) {
      close(at);
      if (opts & HU_FIXED_KEEP_LINK) return fail(-1, S_ISLNK(st.st_mode) ? ELOOP : EMLINK);
      // Removing the name leaves its target as it was.
      if (unlinkat(dirfd, name, 0) != 0 && errno != ENOENT) return -1;
      __android_log_print(ANDROID_LOG_WARN, "fixedfile", "%s: a %s link found there was removed, its target left alone",
                          name, S_ISLNK(st.st_mode) ? "symbolic" : "hard");
      if (!creating) return fail(-1, ENOENT);
      continue;
    }
    if (int e = refusal(st, folder, opts)) return fail(at, e);
    if (creating && (flags & O_EXCL)) return fail(at, EEXIST);
    if (path_only) return at;
    // Opened once checked, still without following; a fifo or a device put
    // there meanwhile neither blocks the open nor is taken for the file.
    int fd = openat(dirfd, name, (flags & ~kNameFlags) | (folder ? O_DIRECTORY : 0) | O_NOFOLLOW | O_NOCTTY |
                                     O_NONBLOCK | O_CLOEXEC);
    const int open_errno = errno;
    close(at);
    if (fd < 0) {
      if (open_errno == ENOENT || open_errno == ELOOP || open_errno == ENXIO) continue;
      return fail(-1, open_errno);
    }
    struct stat now;
    if (fstat(fd, &now) != 0) return fail(fd, errno);
    if (now.st_dev != st.st_dev || now.st_ino != st.st_ino || is_link(now)) {
      close(fd);  // changed between the look and the open: look again
      continue;
    }
    if (!(flags & O_NONBLOCK)) {
      const int fl = fcntl(fd, F_GETFL);
      if (fl < 0 || fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(fd, errno);
    }
    if ((flags & O_TRUNC) && !folder && ftruncate(fd, 0) != 0) return fail(fd, errno);
    return fd;
  }
  errno = EAGAIN;
  return -1;
}

extern "C" int hu_fixed_open(const char* path, int flags, mode_t mode, unsigned opts) {
  return hu::no_throw<int>(-1, [&]() -> int {
    if (!path || !*path) {
      errno = EINVAL;
      return -1;
    }
    const std::string p = path;
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos) return hu_fixed_openat(AT_FDCWD, path, flags, mode, opts);
    const std::string folder = slash == 0 ? "/" : p.substr(0, slash);
    const int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    const int fd = hu_fixed_openat(dir, p.c_str() + slash + 1, flags, mode, opts);
    const int e = errno;
    close(dir);
    errno = e;
    return fd;
  });
}

extern "C" int hu_fixed_chmod(const char* path, mode_t mode, unsigned opts) {
  const int at = hu_fixed_open(path, O_PATH, 0, opts);
  if (at < 0) return -1;
  // Through the descriptor's own name: a descriptor opened for reading would
  // drop this process's record locks on the file when it is closed.
  char self[64];
  snprintf(self, sizeof self, "/proc/self/fd/%d", at);
  const int r = chmod(self, mode);
  const int e = errno;
  close(at);
  errno = e;
  return r;
}

extern "C" int hu_fixed_open_lock(const char* path, mode_t mode, int* writable) {
  int fd = hu_fixed_open(path, O_RDWR | O_CREAT, mode, HU_FIXED_ANY_OWNER);
  bool rw = fd >= 0;
  // No permission, or a read-only file system: a read-only descriptor locks as well.
  if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = hu_fixed_open(path, O_RDONLY, 0, HU_FIXED_ANY_OWNER);
  if (writable) *writable = rw;
  return fd;
}
