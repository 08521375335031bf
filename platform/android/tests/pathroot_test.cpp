/*
 * Checks how system paths are turned into paths under a sandbox folder, and when a program refuses
 * to run without one. A TempRoot puts a root of its own in place, and the expected results are
 * built from its folder name. The default-root test goes without one and clears HU_ROOT instead.
 * The root is state of the whole process, so a test that changes it does so before the call it
 * checks.
 */
#include <gtest/gtest.h>
#include <hu/pathroot.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <hu/testroot.h>

TEST(PathRoot, MapsSystemPathsUnderRoot) {
  hu::test::TempRoot root;
  const std::string r = root.dir();
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"/data/meridal/x.db", r + "/data/meridal/x.db"},
      {"/dev/ttyQVR4", r + "/dev/ttyQVR4"},
      {"/sdcard/a", r + "/sdcard/a"},
      {"/storage/usb0/f.bin", r + "/storage/usb0/f.bin"},
      {"/etc/a.cfg", r + "/etc/a.cfg"},
      {"/system/lib/x.so", r + "/system/lib/x.so"},
      {"/cache/recovery/update_check", r + "/cache/recovery/update_check"},
      {"/sys/class/gpio/export", r + "/sys/class/gpio/export"},
      {"relative/file", "relative/file"},
      {"/dev/null", "/dev/null"},
      {"/dev/pts/3", "/dev/pts/3"},
      {"/proc/self/fd", "/proc/self/fd"},
      {r + "/data/x", r + "/data/x"},  // already mapped
  };
  // Paths under /proc, /dev/null and /dev/pts stay the host's, while other /dev names move. A path
  // already under the root comes back unchanged, so mapping twice does no harm.
  for (auto& c : cases) {
    EXPECT_EQ(hu::path(c.in), c.out) << c.in;
  }
}

TEST(PathRoot, DefaultRootIsSlash) {
  unsetenv("HU_ROOT");
  // The default is the empty string, not "/", so putting it in front of "/data/x" adds no second
  // slash.
  EXPECT_STREQ(hu_root(), "");
  EXPECT_EQ(hu::path("/data/x"), "/data/x");
}

TEST(PathRoot, CBufferTooSmall) {
  hu::test::TempRoot root;
  // The system path alone has 15 characters, so eight bytes are too few whatever the root's
  // length.
  char small[8];
  EXPECT_EQ(hu_path("/data/long/path", small, sizeof small), -1);
  EXPECT_EQ(errno, ENAMETOOLONG);
  char ok[512];
  ASSERT_EQ(hu_path("/data/x", ok, sizeof ok), 0);
  EXPECT_EQ(std::string(ok), root.dir() + "/data/x");
}

TEST(PathRoot, MkdirsCreatesUnderRoot) {
  hu::test::TempRoot root;
  ASSERT_EQ(hu_mkdirs("/data/data/dab", 0750), 0);
  struct stat st;
  ASSERT_EQ(stat((root.dir() + "/data/data/dab").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

// A simulator or bench program goes on only inside a sandbox root; anything
// else ends it with status 2 and a line naming the program and the reason.
TEST(PathRoot, RequireSandboxRefusesAnythingButAFolder) {
  // Threadsafe style runs the test from its start in a new process, with a TempRoot of its own, so
  // the plain-file pattern leaves the folder open with ".*".
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  hu::test::TempRoot root;
  const std::string file = root.dir() + "/plain-file";
  close(open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
  struct Case {
    const char* what;
    const char* root;  // nullptr: HU_ROOT unset
    const char* message;
  } cases[] = {
      {"unset", nullptr, "sim-x: no sandbox root: set HU_ROOT to a folder of its own"},
      {"empty", "", "sim-x: no sandbox root: set HU_ROOT to a folder of its own"},
      {"the host's root", "/", "sim-x: no sandbox root: set HU_ROOT to a folder of its own"},
      {"the host's root, slashes", "//", "sim-x: no sandbox root: set HU_ROOT to a folder of its own"},
      {"a file", file.c_str(), "sim-x: no sandbox root: HU_ROOT=.*/plain-file is not a folder"},
      {"missing", "/nonexistent/hu-root", "sim-x: no sandbox root: HU_ROOT=/nonexistent/hu-root is not a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.root) setenv("HU_ROOT", c.root, 1);
    else unsetenv("HU_ROOT");
    EXPECT_EXIT(hu_require_sandbox("/build/bin/sim-x"), testing::ExitedWithCode(2), c.message);
  }
  // The last case left HU_ROOT at a missing folder; without this the next call would end the test
  // program itself with status 2.
  hu_set_root(root.dir().c_str());
  hu_require_sandbox("sim-x");  // a folder: goes on
  SUCCEED();
}
