// Simulators, bench programs and the platform stand-ins write device paths
// ("/data/...", "/dev/...") under the sandbox root; started without one they
// refuse with a line that says why, before anything reaches the host's own
// paths.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <hu/testproc.h>
#include <hu/testroot.h>

namespace {

struct Outcome {
  int status = -1;
  std::string err;
};

// Runs bin with HU_ROOT as given (nullptr: unset), its stderr collected.
Outcome run(const char* bin, std::vector<std::string> args, const char* root, const char* preload = nullptr) {
  std::string saved = getenv("HU_ROOT") ? getenv("HU_ROOT") : "";
  if (root) setenv("HU_ROOT", root, 1);
  else unsetenv("HU_ROOT");
  if (preload) {
    setenv("LD_PRELOAD", preload, 1);
    // A sanitizer build's runtime then follows the preload (as in the bench).
    setenv("ASAN_OPTIONS", "verify_asan_link_order=0:detect_leaks=0", 1);
  }
  int p[2];
  EXPECT_EQ(0, pipe2(p, O_CLOEXEC));
  pid_t pid = hu::test::spawn(bin, std::move(args), -1, -1, p[1]);
  close(p[1]);
  if (preload) {
    unsetenv("LD_PRELOAD");
    unsetenv("ASAN_OPTIONS");
  }
  if (saved.empty()) unsetenv("HU_ROOT");
  else setenv("HU_ROOT", saved.c_str(), 1);
  Outcome r;
  char buf[512];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) r.err.append(buf, size_t(n));
  close(p[0]);
  int st = 0;
  EXPECT_EQ(pid, waitpid(pid, &st, 0));
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

bool exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

struct Program {
  const char* name;
  const char* bin;
  std::vector<std::string> args;
  const char* preload;
  const char* host_path;  // what it would make on the host without a root
};

const std::vector<Program>& programs() {
  static const std::vector<Program> list = {
      {"venc-demo", VENC_DEMO_BIN, {"/dev/null", "1"}, nullptr, "/data/sim/tmem"},
      {"platform-demo", PLATFORM_DEMO_BIN, {"serve"}, nullptr, "/dev/__properties__"},
      {"sim-vlink-peers", VLINK_PEERS_BIN, {}, nullptr, "/data/sim-vlink-peers.log"},
      // The platform stand-ins the bench starts as the device would.
      {"hu-init", HU_INIT_BIN, {}, nullptr, "/dev/__properties__"},
      {"servicemanager", SERVICEMANAGER_BIN, {}, nullptr, "/dev/binder"},
      // A simulation preloaded into a program refuses on its behalf.
      {"libhusimmisc_regs_auto.so", "/bin/true", {}, MISC_REGS_AUTO_LIB, "/data/sim/board-regs"},
  };
  return list;
}

TEST(SandboxGuard, RefusesWithoutARootAndWritesNothing) {
  for (const Program& p : programs()) {
    SCOPED_TRACE(p.name);
    const bool there_before = exists(p.host_path);
    Outcome r = run(p.bin, p.args, nullptr, p.preload);
    EXPECT_EQ(2, r.status) << r.err;
    EXPECT_NE(std::string::npos,
              r.err.find(std::string(p.name) + ": no sandbox root: set HU_ROOT to a folder of its own"))
        << r.err;
    if (!there_before) {
      EXPECT_FALSE(exists(p.host_path)) << p.host_path << " was made on the host";
    }
  }
}

TEST(SandboxGuard, RefusesARootThatIsNotAFolder) {
  hu::test::TempRoot scratch;
  const std::string file = scratch.dir() + "/not-a-folder";
  close(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  for (const Program& p : programs()) {
    SCOPED_TRACE(p.name);
    Outcome r = run(p.bin, p.args, file.c_str(), p.preload);
    EXPECT_EQ(2, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(std::string(p.name) + ": no sandbox root: HU_ROOT=" + file +
                                            " is not a folder"))
        << r.err;
  }
}

// Inside a root the guard lets the program go on to its own job.
TEST(SandboxGuard, GoesOnInsideARoot) {
  hu::test::TempRoot root;
  Outcome r = run(PLATFORM_DEMO_BIN, {}, root.dir().c_str());
  EXPECT_EQ(std::string::npos, r.err.find("no sandbox root")) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("usage: platform-demo")) << r.err;
}

}  // namespace
