#pragma once
// Storage that fails under the station database: a full disk (a small tmpfs
// over a folder, holding what the folder held, then filled), a file-size
// limit (SIGXFSZ ignored) or a read-only folder (a read-only bind mount), in
// a mount namespace of its own. Put on a forked test process (impose/lift)
// or on a program started under it (Faulty).
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace dabtest {

enum class Fault { kFullDisk, kSizeLimit, kReadOnly };

inline const char* fault_name(Fault f) {
  return f == Fault::kFullDisk ? "full disk" : f == Fault::kSizeLimit ? "file-size limit" : "read-only folder";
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

inline std::set<std::string> names_in(const std::string& dir) {
  std::set<std::string> out;
  for (auto& [name, bytes] : folder_files(dir)) out.insert(name);
  return out;
}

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

namespace detail {

inline bool write_proc(const char* file, const std::string& text) {
  int fd = open(file, O_WRONLY | O_CLOEXEC);
  bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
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

}  // namespace detail

// Puts the fault on dir from inside the calling process (a forked, single
// threaded test child); "" when it is on, else why the kernel refused it.
// The full disk keeps the folder's files on its tmpfs.
inline std::string impose(Fault f, const std::string& dir, rlim_t size_limit = 16384) {
  switch (f) {
    case Fault::kSizeLimit: {
      signal(SIGXFSZ, SIG_IGN);
      struct rlimit rl;
      if (getrlimit(RLIMIT_FSIZE, &rl) != 0) return "no file-size limit";
      rl.rlim_cur = size_limit;
      return setrlimit(RLIMIT_FSIZE, &rl) == 0 ? "" : "no file-size limit";
    }
    case Fault::kFullDisk: {
      auto files = folder_files(dir);
      if (!detail::own_mount_namespace()) return "no mount namespace";
      if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=1m,mode=0770") != 0) return "no tmpfs";
      for (auto& [name, bytes] : files)
        if (!write_whole(dir + "/" + name, bytes)) return "the folder's files do not fit";
      int fd = open((dir + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) return "no filler";
      static const char block[4096] = {};
      while (write(fd, block, sizeof block) > 0) {
      }
      close(fd);
      return "";
    }
    case Fault::kReadOnly:
      if (!detail::own_mount_namespace()) return "no mount namespace";
      if (mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
          mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
        return "no read-only mount";
      return "";
  }
  return "unknown fault";
}

// Ends what impose() began; false when it could not.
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

// Runs fn in a forked child; the text it returns, or what ended the child.
inline std::string in_child(const std::function<std::string()>& fn) {
  int p[2];
  if (pipe(p) != 0) return "no pipe";
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    alarm(120);  // never outlive a failed test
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

}  // namespace dabtest

namespace dabtest {

// A program started under the fault: through /bin/sh, in a mount namespace
// of its own (unshare) for the full disk and the read-only folder, or with a
// file-size limit; the fault lifted from outside while it runs. The program's
// own preload goes in HU_TEST_PRELOAD (the tools before it run without), and
// its log lines go to its standard error.
class FaultyStart {
 public:
  FaultyStart(Fault f, std::string dir) : fault_(f), dir_(std::move(dir)) {}

  // "" when this machine lets a program run under the fault, else why not.
  std::string probe() {
    if (fault_ == Fault::kSizeLimit) return access("/usr/bin/prlimit", X_OK) == 0 ? "" : "no prlimit";
    for (const char* flag : {"-m", "-rm"}) {
      flag_ = flag;
      pid_t pid = spawn_prefixed("/bin/true", {}, -1, {});
      int status = -1;
      if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
    }
    flag_.clear();
    return "no mount namespace with a tmpfs or a read-only mount";
  }

  // Starts bin under the fault (arguments, standard error, environment as
  // hu::test::spawn takes them).
  pid_t spawn_prefixed(const char* bin, std::vector<std::string> args, int err_fd, std::vector<std::string> env) {
    // The tools run without the program's preload and the test's quiet log.
    const std::string tail = "exec env -u HU_LOG_QUIET LD_PRELOAD=\"$HU_TEST_PRELOAD\" \"$@\"";
    std::vector<std::string> words;
    if (fault_ == Fault::kSizeLimit) {
      // SIGXFSZ as the program finds it by default: it must not die of it.
      words = {"-c", "exec prlimit --fsize=" + std::to_string(kSizeLimit) + ":unlimited " + tail.substr(5), "sh"};
    } else {
      std::string script =
          fault_ == Fault::kFullDisk
              ? "set -e; d=$1; shift; k=$d.keep; rm -rf \"$k\"; mkdir \"$k\"; cp -p \"$d\"/* \"$k\"/ 2>/dev/null || true; "
                "mount -t tmpfs -o size=1m,mode=0770 tmpfs \"$d\"; cp -p \"$k\"/* \"$d\"/ 2>/dev/null || true; "
                "rm -rf \"$k\"; cat /dev/zero > \"$d/filler\" 2>/dev/null || true; "
              : "set -e; d=$1; shift; mount --bind \"$d\" \"$d\"; mount -o remount,bind,ro \"$d\"; ";
      words = {flag_, "/bin/sh", "-c", script + tail, "sh", dir_};
    }
    words.push_back(bin);
    for (auto& a : args) words.push_back(a);
    const char* first = fault_ == Fault::kSizeLimit ? "/bin/sh" : "/usr/bin/unshare";
    std::vector<char*> argv{const_cast<char*>(first)};
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; e++) {
      std::string_view var(*e);
      std::string_view name = var.substr(0, var.find('=') + 1);
      bool replaced = false;
      for (auto& x : env) replaced = replaced || (!name.empty() && std::string_view(x).substr(0, name.size()) == name);
      if (!replaced) envp.push_back(*e);
    }
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (err_fd >= 0) dup2(err_fd, 2);
      execve(argv[0], argv.data(), envp.data());
      _exit(127);
    }
    return pid;
  }

  // Ends the fault for the running program; false when it could not.
  bool lift(pid_t pid) {
    switch (fault_) {
      case Fault::kSizeLimit: {
        struct rlimit rl = {RLIM_INFINITY, RLIM_INFINITY};
        return prlimit(pid, RLIMIT_FSIZE, &rl, nullptr) == 0;
      }
      case Fault::kFullDisk: return unlink(seen(pid, "filler").c_str()) == 0;
      case Fault::kReadOnly: {
        std::vector<std::string> words = {"-t", std::to_string(pid), "-m"};
        if (flag_ == "-rm") words.insert(words.end(), {"-U", "--preserve-credentials"});
        words.insert(words.end(), {"mount", "-o", "remount,bind,rw", dir_});
        std::vector<char*> argv{const_cast<char*>("/usr/bin/nsenter")};
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        pid_t p = fork();
        if (p == 0) {
          execv(argv[0], argv.data());
          _exit(127);
        }
        int status = -1;
        return p > 0 && waitpid(p, &status, 0) == p && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      }
    }
    return false;
  }

  // A file of the folder as the program sees it (its own mount namespace).
  std::string seen(pid_t pid, const std::string& name) const {
    return "/proc/" + std::to_string(pid) + "/root" + dir_ + "/" + name;
  }

  static constexpr long kSizeLimit = 16384;

 private:
  Fault fault_;
  std::string dir_;
  std::string flag_;
};

}  // namespace dabtest
