// LeakSanitizer's check at a program's exit, as the test command and the
// bench run it, with the thread-local block of a library loaded by dlopen
// (the media front ends the outside player loads have one each). The
// sanitizer runtime of LLVM 14 takes a block that glibc's malloc placed 16
// bytes past a page boundary (one in 256 places) for glibc 2.19's layout and
// reads its start and size from the allocator's header in front of it; the
// check's tracer then scans that range and dies ("Tracer caught signal 11").
// The options the test command gives (intercept_tls_get_addr=0) leave such
// blocks to the rule that keeps what the dynamic linker allocated.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

constexpr int kNotPlaced = 77;

// The child: the module's block placed where the runtime misreads it, then
// a normal exit, which runs the leak check.
void* g_kept[512];
__attribute__((constructor)) void child() {
  const char* module = getenv("HU_TLS_MODULE_CHILD");
  if (!module) return;
  void* h = dlopen(module, RTLD_NOW | RTLD_LOCAL);
  auto touch = h ? reinterpret_cast<void* (*)()>(dlsym(h, "hu_tls_module_touch")) : nullptr;
  if (!touch) _exit(2);
  // Blocks of 32 bytes come one after another, 48 bytes apart: take them
  // until the next one starts 16 bytes past a page boundary.
  for (void*& p : g_kept) {
    p = malloc(32);
    if ((reinterpret_cast<uintptr_t>(p) + 48) % 4096 == 16) break;
  }
  if (reinterpret_cast<uintptr_t>(touch()) % 4096 != 16) _exit(kNotPlaced);
  exit(0);
}

bool under_address_sanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
  return true;
#endif
#endif
  return false;
}

}  // namespace

TEST(LeakCheckAtExit, ThreadLocalBlockOfALoadedLibraryOnAPageBoundary) {
  if (!under_address_sanitizer()) GTEST_SKIP() << "no AddressSanitizer in this build";
  const char* options = getenv("ASAN_OPTIONS");
  if (!options) GTEST_SKIP() << "no ASAN_OPTIONS: the options under test are the test command's (tools/test)";
  char out[] = "/tmp/leakcheck-exit-XXXXXX";
  const int fd = mkstemp(out);
  ASSERT_GE(fd, 0);
  unlink(out);
  std::string module = std::string("HU_TLS_MODULE_CHILD=") + HU_TLS_MODULE;
  std::vector<char*> env;
  for (char** e = environ; *e; e++) env.push_back(*e);
  env.push_back(module.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fd, 2);
  pid_t pid = -1;
  char self[] = "/proc/self/exe";
  char* argv[] = {self, nullptr};
  ASSERT_EQ(0, posix_spawn(&pid, self, &fa, nullptr, argv, env.data()));
  posix_spawn_file_actions_destroy(&fa);
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  std::string err(8192, '\0');
  err.resize(size_t(std::max<ssize_t>(0, pread(fd, err.data(), err.size(), 0))));
  close(fd);
  ASSERT_TRUE(WIFEXITED(status)) << err;
  if (WEXITSTATUS(status) == kNotPlaced) GTEST_SKIP() << "the allocator did not place the block on the boundary";
  EXPECT_EQ(0, WEXITSTATUS(status)) << "ASAN_OPTIONS=" << options << "\n" << err;
  EXPECT_EQ(std::string::npos, err.find("LeakSanitizer has encountered a fatal error")) << err;
}
