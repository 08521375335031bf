#pragma once
// Storage that fails under a folder, put on a forked test process from
// inside it: a full disk (a small tmpfs over the folder, holding what the
// folder held, then filled), a file-size limit (SIGXFSZ ignored) or a
// read-only folder (a read-only bind mount). The mounts go in a mount
// namespace of the process's own, so the test process and the host's folder
// never see them; where the kernel refuses one, impose() says why and the
// caller skips.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <hu/pathroot.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>

namespace hu::test {

enum class StorageFault { kFullDisk, kSizeLimit, kReadOnly };

inline const char* fault_name(StorageFault f) {
  return f == StorageFault::kFullDisk    ? "full disk"
         : f == StorageFault::kSizeLimit ? "file-size limit"
                                         : "read-only folder";
}

// The numbers of a fault: a user whose folder holds more than a few bytes
// (kept on the full disk's tmpfs) takes a bigger tmpfs and limit.
struct StorageFaultSize {
  const char* tmpfs_size = "16k";  // the full disk's tmpfs, as mount's size=
  mode_t tmpfs_mode = 0775;        // the mode of its root, the folder as seen
  rlim_t size_limit = 16;          // bytes a file may grow to under the limit
};

// The file that fills the full disk; lift() removes it.
inline constexpr const char* kFillerName = "filler";

// The full disk's tmpfs mount options ("size=16k,mode=0775").
inline std::string tmpfs_options(const StorageFaultSize& size) {
  char mode[16];
  snprintf(mode, sizeof mode, "%04o", unsigned(size.tmpfs_mode));
  return std::string("size=") + size.tmpfs_size + ",mode=" + mode;
}

// The regular files of a folder, by name, with their bytes.
inline std::map<std::string, std::string> folder_files(const std::string& dir) {
  std::map<std::string, std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = readdir(d)) {
    std::string path = dir + "/" + e->d_name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    std::string bytes;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    char buf[65536];
    ssize_t n;
    while (fd >= 0 && (n = read(fd, buf, sizeof buf)) > 0) bytes.append(buf, size_t(n));
    if (fd >= 0) close(fd);
    out[e->d_name] = bytes;
  }
  closedir(d);
  return out;
}

// The names in a folder (files and folders alike).
inline std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* e = readdir(d))
      if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") out.insert(e->d_name);
    closedir(d);
  }
  return out;
}

// Writes a whole file (made or emptied first); false when any of it failed.
inline bool write_whole(const std::string& path, const std::string& bytes, mode_t mode = 0660) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t w = write(fd, bytes.data() + done, bytes.size() - done);
    if (w <= 0) break;
    done += size_t(w);
  }
  return close(fd) == 0 && done == bytes.size();
}

namespace storagefault_detail {

inline bool write_proc(const char* file, const std::string& text) {
  int fd = open(file, O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
  if (fd >= 0) close(fd);
  return ok;
}

}  // namespace storagefault_detail

// Moves the calling process into a mount namespace of its own whose mounts
// do not travel back: as root directly, else in a user namespace where it
// keeps its ids. False where the kernel or the container allows neither.
inline bool own_mount_namespace() {
  const uid_t uid = getuid();
  const gid_t gid = getgid();
  if (unshare(CLONE_NEWNS) != 0) {
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    storagefault_detail::write_proc("/proc/self/setgroups", "deny");
    if (!storagefault_detail::write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !storagefault_detail::write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
      return false;
  }
  return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Puts the fault on dir from inside the calling process (a forked, single
// threaded test child: the namespace and the limit are the whole process's);
// "" when it is on, else why it could not be.
inline std::string impose(StorageFault f, const std::string& dir, const StorageFaultSize& size = {}) {
  switch (f) {
    case StorageFault::kSizeLimit: {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl;
      if (getrlimit(RLIMIT_FSIZE, &rl) != 0) return "no file-size limit";
      rl.rlim_cur = size.size_limit;
      return setrlimit(RLIMIT_FSIZE, &rl) == 0 ? "" : "no file-size limit";
    }
    case StorageFault::kFullDisk: {
      auto files = folder_files(dir);
      if (!own_mount_namespace()) return "no mount namespace";
      if (mount("tmpfs", dir.c_str(), "tmpfs", 0, tmpfs_options(size).c_str()) != 0) return "no tmpfs";
      for (auto& [name, bytes] : files)
        if (!write_whole(dir + "/" + name, bytes)) return "the folder's files do not fit";
      int fd = open((dir + "/" + kFillerName).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return "no filler";
      static const char block[4096] = {};
      while (write(fd, block, sizeof block) > 0) {
      }
      close(fd);
      return "";
    }
    case StorageFault::kReadOnly:
      if (!own_mount_namespace()) return "no mount namespace";
      if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return "no read-only mount";
      return "";
  }
  return "unknown fault";
}

// Ends what impose() began, in the same process: the filler goes, the folder
// is writable again, the limit is lifted. False when it could not.
inline bool lift(StorageFault f, const std::string& dir) {
  switch (f) {
    case StorageFault::kSizeLimit: {
      struct rlimit rl;
      if (getrlimit(RLIMIT_FSIZE, &rl) != 0) return false;
      rl.rlim_cur = rl.rlim_max;
      return setrlimit(RLIMIT_FSIZE, &rl) == 0;
    }
    case StorageFault::kFullDisk: return unlink((dir + "/" + kFillerName).c_str()) == 0;
    case StorageFault::kReadOnly: return mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND, nullptr) == 0;
  }
  return false;
}

// A property of the current root's store that no set can write, for any
// user: a folder with a file in it stands where its value is renamed to
// (EISDIR). False when it could not be put there.
inline bool block_property(const std::string& key) {
  const std::string at = hu::path("/dev/__properties__/" + key);
  std::error_code ec;
  std::filesystem::remove(at, ec);
  return std::filesystem::create_directories(at + "/held", ec);
}
// Takes the folder away again: the next set of the key is written.
inline void unblock_property(const std::string& key) {
  std::error_code ec;
  std::filesystem::remove_all(hu::path("/dev/__properties__/" + key), ec);
}

// Runs fn in a forked child (where a fault may go on, leaving this process
// as it was); the text fn returns, followed by what ended the child when it
// did not end normally. A child still running after limit_s seconds dies of
// SIGALRM, so a hung case fails instead of holding up the test program.
inline std::string in_child_text(const std::function<std::string()>& fn, unsigned limit_s = 120) {
  int p[2];
  if (pipe(p) != 0) return "no pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    alarm(limit_s);
    std::string out = fn();
    size_t done = 0;
    while (done < out.size()) {
      ssize_t w = write(p[1], out.data() + done, out.size() - done);
      if (w <= 0) break;
      done += size_t(w);
    }
    _exit(0);
  }
  close(p[1]);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  close(p[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid) return "no child";
  if (WIFSIGNALED(status)) return out + "child killed by signal " + std::to_string(WTERMSIG(status));
  if (WEXITSTATUS(status) != 0) return out + "child ended with status " + std::to_string(WEXITSTATUS(status));
  return out;
}

}  // namespace hu::test
