// The board scenario: buffers allocated, drawn, posted and flipped on the
// simulated framebuffer, one handed to a second process that reads it back,
// and the display backlight set through the lights module.
//   board-demo PEER_PROGRAM
#include <gralloc_priv.h>
#include <hardware/fb.h>
#include <hardware/gralloc.h>
#include <hardware/lights.h>
#include <hu/pathroot.h>
#include <hu/usage.h>
#include <husim/fbdev.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// Walks one process through the allocator from opening to closing and prints results along the
// way. Three framebuffer slots are filled with different bytes and flipped through twice; then an
// ordinary buffer's handle goes over a socket to a forked program, whose reply is printed. The
// simulated display has to exist before fb0 is opened, and the buffers are freed before the
// devices are closed. Failed module and buffer steps end the run through the helper here, with
// exit status 1.
int fail(const char* what, int r) {
  printf("board-demo: %s failed (%d)\n", what, r);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: board-demo PEER_PROGRAM\n"
      "Allocates, draws, posts and flips buffers on the simulated framebuffer under\n"
      "HU_ROOT, hands one to PEER_PROGRAM (sim-gralloc-peer) to read back, and sets\n"
      "the backlight through the lights module.\n";
  hu_usage_check(argc, argv, kUsage, "");
  hu_require_sandbox(argv[0]);
  if (argc < 2) return hu_usage_fail(kUsage);
  if (argc > 2) return hu_usage_unexpected(argv[0], argv[2], kUsage);
  // Checked before the fork: a program that cannot be run would otherwise show up much later, as
  // exit status 127 of the child.
  if (access(argv[1], X_OK) != 0) {
    fprintf(stderr, "board-demo: %s: not a program (%s)\n", argv[1], strerror(errno));
    return 1;
  }
  hu::sim::FbDev display("/dev/graphics/fb0", 800, 480, 3);
  const hw_module_t* mod = nullptr;
  int r = hw_get_module(GRALLOC_HARDWARE_MODULE_ID, &mod);
  if (r) return fail("loading the allocator", r);
  auto* gm = reinterpret_cast<const gralloc_module_t*>(mod);
  hw_device_t* dev = nullptr;
  if ((r = mod->methods->open(mod, GRALLOC_HARDWARE_GPU0, &dev))) return fail("opening gpu0", r);
  auto* alloc = reinterpret_cast<alloc_device_t*>(dev);
  if ((r = mod->methods->open(mod, GRALLOC_HARDWARE_FB0, &dev))) return fail("opening fb0", r);
  auto* fb = reinterpret_cast<framebuffer_device_t*>(dev);
  printf("framebuffer %ux%u stride %d, %.1f fps, %.0f dpi\n", fb->width, fb->height, fb->stride,
         static_cast<double>(fb->fps), static_cast<double>(fb->xdpi));

  buffer_handle_t slots[3];
  int stride = 0;
  for (int i = 0; i < 3; i++) {
    if ((r = alloc->alloc(alloc, 800, 480, 1, GRALLOC_USAGE_HW_FB, &slots[i], &stride))) return fail("slot", r);
    void* v = nullptr;
    gm->lock(gm, slots[i], GRALLOC_USAGE_SW_WRITE_OFTEN, 0, 0, 800, 480, &v);
    // The slots get 0x40, 0x80 and 0xC0, so the first byte printed after a post tells which slot
    // is on the screen.
    memset(v, 0x40 * (i + 1), 800 * 4 * 480);
    gm->unlock(gm, slots[i]);
  }
  buffer_handle_t extra;
  // With three slots taken the mask is 7, so this is meant to print -ENOMEM and not to succeed.
  printf("fourth slot: %d\n", alloc->alloc(alloc, 800, 480, 1, GRALLOC_USAGE_HW_FB, &extra, &stride));
  for (int round = 0; round < 2; round++) {
    for (int i = 0; i < 3; i++) {
      if ((r = fb->post(fb, slots[i]))) return fail("post", r);
      auto posts = display.posts();
      printf("posted slot %d: yoffset %u activate %u, screen shows 0x%02x\n", i, posts.back().yoffset,
             posts.back().activate, display.shown().front());
    }
  }

  buffer_handle_t shared;
  if ((r = alloc->alloc(alloc, 1280, 720, 1, GRALLOC_USAGE_SW_WRITE_OFTEN, &shared, &stride)))
    return fail("shared buffer", r);
  void* v = nullptr;
  gm->lock(gm, shared, GRALLOC_USAGE_SW_WRITE_OFTEN, 0, 0, 1280, 720, &v);
  memcpy(v, "frame-from-the-creator", 22);
  gm->unlock(gm, shared);
  int sv[2];
  socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
  pid_t pid = fork();
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The dup2 copies lack the close-on-exec flag, so the peer keeps the socket as its standard
    // input and output while both original ends close at exec.
    dup2(sv[1], 0);
    dup2(sv[1], 1);
    execl(argv[1], argv[1], static_cast<char*>(nullptr));
    // _exit skips the stdio flush, which would print the parent's buffered lines a second time.
    _exit(127);
  }
  // The parent's copy of the child's end must go: while it is open, the read loop gets no end of
  // file after the peer exits.
  close(sv[1]);
  uint32_t n = 22;
  // The handle goes over as raw bytes. Its base is an address of this process; registering the
  // buffer gives the receiver an address of its own.
  send(sv[0], shared, sizeof(private_handle_t), MSG_NOSIGNAL);
  send(sv[0], &n, sizeof n, MSG_NOSIGNAL);
  std::string got;
  char buf[64];
  ssize_t k;
  while ((k = read(sv[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(k));
  close(sv[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  // The reply is four bytes of result followed by text; -1 stays when fewer than four bytes came.
  int32_t reg = -1;
  if (got.size() >= 4) memcpy(&reg, got.data(), 4);
  printf("second process: register %d, read \"%s\", status %d\n", reg, got.size() > 4 ? got.substr(4).c_str() : "",
         WIFEXITED(st) ? WEXITSTATUS(st) : -1);
  printf("creator sees first byte '%c'\n", static_cast<char*>(reinterpret_cast<void*>(
                                               reinterpret_cast<const private_handle_t*>(shared)->base))[0]);
  alloc->free(alloc, shared);
  for (auto& s : slots) alloc->free(alloc, s);
  fb->common.close(&fb->common);
  alloc->common.close(&alloc->common);

  const hw_module_t* lights = nullptr;
  if ((r = hw_get_module(LIGHTS_HARDWARE_MODULE_ID, &lights))) return fail("loading the lights", r);
  if ((r = lights->methods->open(lights, LIGHT_ID_BACKLIGHT, &dev))) return fail("opening the backlight", r);
  auto* backlight = reinterpret_cast<light_device_t*>(dev);
  light_state_t state{};
  state.color = 0xFF808080;
  printf("backlight set: %d\n", backlight->set_light(backlight, &state));
  backlight->common.close(&backlight->common);
  return 0;
}
