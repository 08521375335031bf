#pragma once
// Storage that fails under the station database, with the numbers its folder
// needs, and a program started under such a fault (FaultyStart). A forked
// test process takes the fault with hu::test::impose/lift.
#include <hu/storagefault.h>
#include <hu/testproc.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace dabtest {

// The working folder's files (a whole station database among them) are kept
// on the full disk's tmpfs: it takes 1 MiB. The file-size limit is 16 KiB.
inline constexpr hu::test::StorageFaultSize kFaultSize{"1m", 0770, 16384};

// A program started under the fault: through /bin/sh, in a mount namespace
// of its own (unshare) for the full disk and the read-only folder, or with a
// file-size limit; the fault lifted from outside while it runs. The program's
// own preload goes in HU_TEST_PRELOAD (the tools before it run without), and
// its log lines go to its standard error.
class FaultyStart {
 public:
  using Fault = hu::test::StorageFault;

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
      words = {"-c", "exec prlimit --fsize=" + std::to_string(kFaultSize.size_limit) + ":unlimited " + tail.substr(5),
               "sh"};
    } else {
      std::string script =
          fault_ == Fault::kFullDisk
              ? "set -e; d=$1; shift; k=$d.keep; rm -rf \"$k\"; mkdir \"$k\"; cp -p \"$d\"/* \"$k\"/ 2>/dev/null || true; "
                "mount -t tmpfs -o " + hu::test::tmpfs_options(kFaultSize) +
                    " tmpfs \"$d\"; cp -p \"$k\"/* \"$d\"/ 2>/dev/null || true; "
                    "rm -rf \"$k\"; cat /dev/zero > \"$d/" + hu::test::kFillerName + "\" 2>/dev/null || true; "
              : "set -e; d=$1; shift; mount --bind \"$d\" \"$d\"; mount -o remount,bind,ro \"$d\"; ";
      words = {flag_, "/bin/sh", "-c", script + tail, "sh", dir_};
    }
    words.push_back(bin);
    for (auto& a : args) words.push_back(a);
    const char* first = fault_ == Fault::kSizeLimit ? "/bin/sh" : "/usr/bin/unshare";
    std::vector<char*> argv{const_cast<char*>(first)};
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::vector<char*> envp = hu::test::child_env(env);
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
      case Fault::kFullDisk: return unlink(seen(pid, hu::test::kFillerName).c_str()) == 0;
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

 private:
  Fault fault_;
  std::string dir_;
  std::string flag_;
};

}  // namespace dabtest
