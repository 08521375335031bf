// Allocator figures: allocate and free, lock and unlock of 1280 x 720
// buffers, registration in a second process, framebuffer posts.
#include <gralloc_priv.h>
#include <hardware/fb.h>
#include <hardware/gralloc.h>
#include <hu/pathroot.h>
#include <husim/fbdev.h>

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Times the allocator through its module interface: allocation, locking, registration in a new
// process and framebuffer posts. The benchmarks share one set of opened devices, built on first
// use under a temporary root that holds a link to the module and a simulated display. Buffers are
// obtained before the timed loop, except where allocation itself is measured.
struct Env {
  std::string root;
  const gralloc_module_t* gm = nullptr;
  alloc_device_t* alloc = nullptr;
  framebuffer_device_t* fb = nullptr;
  hu::sim::FbDev* display = nullptr;
  Env() {
    // mkdtemp writes the chosen name into this array, so it cannot be a pointer to a literal.
    char tmpl[] = "/tmp/hu-gralloc-bench-XXXXXX";
    root = mkdtemp(tmpl);
    hu_set_root(root.c_str());
    hu_mkdirs(HU_HAL_MODULE_DIR, 0755);
    // The link is made after the root is set, because its path is resolved under that root, where
    // hw_get_module then looks.
    if (symlink(GRALLOC_MODULE_LIB, hu::path(HU_HAL_MODULE_DIR "/gralloc.qvr741x.so").c_str()) != 0) abort();
    display = new hu::sim::FbDev("/dev/graphics/fb0", 1280, 720, 3);
    const hw_module_t* mod = nullptr;
    if (hw_get_module(GRALLOC_HARDWARE_MODULE_ID, &mod) != 0) abort();
    gm = reinterpret_cast<const gralloc_module_t*>(mod);
    hw_device_t* dev = nullptr;
    if (mod->methods->open(mod, GRALLOC_HARDWARE_GPU0, &dev) != 0) abort();
    alloc = reinterpret_cast<alloc_device_t*>(dev);
    if (mod->methods->open(mod, GRALLOC_HARDWARE_FB0, &dev) != 0) abort();
    fb = reinterpret_cast<framebuffer_device_t*>(dev);
  }
  ~Env() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

// Built on the first call. The benchmarks call it before their loop, so the set-up is not in the
// figures.
Env& env() {
  static Env e;
  return e;
}

void BM_AllocFree(benchmark::State& state) {
  Env& e = env();
  int format = static_cast<int>(state.range(0));
  for (auto _ : state) {
    buffer_handle_t h;
    int stride;
    if (e.alloc->alloc(e.alloc, 1280, 720, format, GRALLOC_USAGE_SW_WRITE_OFTEN, &h, &stride) != 0) {
      state.SkipWithError("alloc failed");
      // SkipWithError does not leave the loop; without the break, free would get an unset handle.
      break;
    }
    e.alloc->free(e.alloc, h);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AllocFree)->Arg(1)->Arg(17);

void BM_LockUnlock(benchmark::State& state) {
  Env& e = env();
  buffer_handle_t h;
  int stride;
  e.alloc->alloc(e.alloc, 1280, 720, static_cast<int>(state.range(0)), GRALLOC_USAGE_SW_WRITE_OFTEN, &h, &stride);
  for (auto _ : state) {
    void* v = nullptr;
    // The software-write usage makes the unlock flush the buffer, so the figure includes cache
    // maintenance, for format 1 over 3,686,400 bytes.
    e.gm->lock(e.gm, h, GRALLOC_USAGE_SW_WRITE_OFTEN, 0, 0, 1280, 720, &v);
    benchmark::DoNotOptimize(v);
    e.gm->unlock(e.gm, h);
  }
  e.alloc->free(e.alloc, h);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LockUnlock)->Arg(1)->Arg(17);

// One handle registered, locked, read and unregistered by a new process.
void BM_RegisterInSecondProcess(benchmark::State& state) {
  Env& e = env();
  buffer_handle_t h;
  int stride;
  e.alloc->alloc(e.alloc, 1280, 720, 1, 0, &h, &stride);
  for (auto _ : state) {
    // Socket, fork, exec and exit are inside the loop, so the time is that of a whole process and
    // not of registration alone.
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(sv[1], 0);
      dup2(sv[1], 1);
      execl(GRALLOC_PEER_BIN, GRALLOC_PEER_BIN, static_cast<char*>(nullptr));
      _exit(127);
    }
    close(sv[1]);
    uint32_t n = 64;
    send(sv[0], h, sizeof(private_handle_t), MSG_NOSIGNAL);
    send(sv[0], &n, sizeof n, MSG_NOSIGNAL);
    char buf[128];
    while (read(sv[0], buf, sizeof buf) > 0) {
    }
    close(sv[0]);
    int st = 0;
    waitpid(pid, &st, 0);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) state.SkipWithError("peer failed");
  }
  e.alloc->free(e.alloc, h);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RegisterInSecondProcess)->Unit(benchmark::kMillisecond);

void BM_FramebufferPost(benchmark::State& state) {
  Env& e = env();
  buffer_handle_t slots[2];
  int stride;
  for (auto& s : slots) e.alloc->alloc(e.alloc, 1280, 720, 1, GRALLOC_USAGE_HW_FB, &s, &stride);
  int i = 0;
  for (auto _ : state) {
    // The low bit of i gives slots 0, 1, 0, 1, so a post shows one slot and unlocks the other.
    if (e.fb->post(e.fb, slots[i++ & 1]) != 0) {
      state.SkipWithError("post failed");
      break;
    }
  }
  // The library may run this function several times to settle the iteration count; slots left
  // allocated would soon use up the framebuffer.
  for (auto& s : slots) e.alloc->free(e.alloc, s);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FramebufferPost);

}  // namespace

BENCHMARK_MAIN();
