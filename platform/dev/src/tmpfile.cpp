// Named temporary files whose dead writers' leftovers the next writer removes.
#include <hu/tmpfile.h>
#include <hu/fixedfile.h>
#include <hu/nothrow.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::atomic<void (*)(const char*)> g_hook{nullptr};

constexpr size_t kRandom = 6;  // mkostemp's XXXXXX

bool is_temporary(const char* name, const char* prefix, size_t prefix_len) {
  if (strncmp(name, prefix, prefix_len) != 0 || strlen(name) != prefix_len + kRandom) return false;
  for (size_t i = prefix_len; i < prefix_len + kRandom; i++)
    if (!isalnum((unsigned char)name[i])) return false;
  return true;
}

}  // namespace

extern "C" int hu_tmpfile_sweep(const char* folder, const char* prefix) {
  if (!folder || !prefix) return 0;
  DIR* d = opendir(folder);
  if (!d) return 0;
  const int dfd = dirfd(d);
  const size_t plen = strlen(prefix);
  int removed = 0;
  while (dirent* e = readdir(d)) {
    if (!is_temporary(e->d_name, prefix, plen)) continue;
    int fd = openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    // Its lock free: the writer is gone (or has not locked it yet, and then
    // sees the file unlinked and makes another).
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      struct stat held, named;
      if (fstat(fd, &held) == 0 && fstatat(dfd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino && unlinkat(dfd, e->d_name, 0) == 0)
        removed++;
    }
    close(fd);
  }
  closedir(d);
  return removed;
}

extern "C" int hu_tmpfile_open(const char* folder, const char* prefix, mode_t mode, char* path, size_t path_size) {
  return hu::no_throw<int>(-1, [&]() -> int {
    if (!folder || !prefix || !path) {
      errno = EINVAL;
      return -1;
    }
    hu_tmpfile_sweep(folder, prefix);
    std::string tmpl = std::string(folder) + "/" + prefix + "XXXXXX";
    if (tmpl.size() + 1 > path_size) {
      errno = ENAMETOOLONG;
      return -1;
    }
    for (int tries = 0; tries < 16; tries++) {
      memcpy(path, tmpl.c_str(), tmpl.size() + 1);
      int fd = mkostemp(path, O_CLOEXEC);
      if (fd < 0) return -1;
      int r;
      do {
        r = flock(fd, LOCK_EX);  // waits only while a sweep looks at it
      } while (r != 0 && errno == EINTR);
      struct stat st;
      if (r != 0 || fstat(fd, &st) != 0) {
        const int e = errno;
        unlink(path);
        close(fd);
        errno = e;
        return -1;
      }
      if (st.st_nlink == 0) {  // a sweep took it before it was locked
        close(fd);
        continue;
      }
      // Made with 0600 (under the umask): kept as it is where its file
      // system takes no mode, unless that is wider than the mode asked for.
      if (fchmod(fd, mode) != 0 && (((S_IRUSR | S_IWUSR) & ~mode) != 0 || !hu_fixed_mode_refused(path, errno))) {
        const int e = errno;
        unlink(path);
        close(fd);
        errno = e;
        return -1;
      }
      if (void (*hook)(const char*) = g_hook.load()) hook(path);
      return fd;
    }
    errno = EAGAIN;
    return -1;
  });
}

extern "C" void hu_tmpfile_set_hook(void (*hook)(const char* path)) { g_hook.store(hook); }
