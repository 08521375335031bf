#pragma once
// A fresh path root and abstract-socket prefix per test.
#include <cutils/properties.h>
#include <hu/pathroot.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <unistd.h>

namespace hu::test {

class TempRoot {
 public:
  // Made under `parent` (an existing directory).
  explicit TempRoot(const std::string& parent = "/tmp") : parent_(parent) {
    // A death test's child ends without its destructors: its root is named
    // after the test process, which removes it.
    std::string tmpl = parent + (in_death_test_child() ? child_prefix(getppid()) : "/hu-root-") + "XXXXXX";
    dir_ = mkdtemp(tmpl.data());
    hu_set_root(dir_.c_str());
    prefix_ = "hutest." + std::to_string(getpid()) + "." + std::to_string(counter()++) + ".";
    setenv("HU_ABSTRACT_PREFIX", prefix_.c_str(), 1);
  }
  ~TempRoot() {
    // First: a state of this root written again after its folder went would
    // make the folder again.
    hu_property_states_forget();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
    const std::string children = child_prefix(getpid()).substr(1);
    for (const auto& e : std::filesystem::directory_iterator(parent_, ec))
      if (e.path().filename().string().rfind(children, 0) == 0) std::filesystem::remove_all(e.path(), ec);
    unsetenv("HU_ROOT");
    unsetenv("HU_ABSTRACT_PREFIX");
  }
  const std::string& dir() const { return dir_; }
  const std::string& prefix() const { return prefix_; }

 private:
  static std::string child_prefix(pid_t test) { return "/hu-root-of-" + std::to_string(test) + "-"; }
  // Run again by a death test ("threadsafe" style) to reach its statement.
  static bool in_death_test_child() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    const std::string args((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return args.find("--gtest_internal_run_death_test") != std::string::npos;
  }
  static int& counter() {
    static int c = 0;
    return c;
  }
  std::string parent_;
  std::string dir_;
  std::string prefix_;
};

// Writes a file at a system path under the current root, with its folders.
inline bool write_file(const std::string& system_path, std::string_view bytes) {
  hu_mkdirs(system_path.substr(0, system_path.rfind('/')).c_str(), 0755);
  std::ofstream out(hu::path(system_path), std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace hu::test
