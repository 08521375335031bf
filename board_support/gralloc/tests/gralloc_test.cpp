// The allocator module loaded through the module loader, over the memory
// provider stand-in and the simulated framebuffer.
#include <gralloc_priv.h>
#include <hardware/fb.h>
#include <hardware/gralloc.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/failalloc.h>
#include <hu/logcapture.h>
#include <hu/testproc.h>
#include <hu/testroot.h>
#include <husim/fbdev.h>
#include <ump.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>
#include <sys/mman.h>

namespace {

const private_handle_t* priv(buffer_handle_t h) { return reinterpret_cast<const private_handle_t*>(h); }

class GrallocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ump_sim_reset();
    hu_mkdirs(HU_HAL_MODULE_DIR, 0755);
    ASSERT_EQ(0, symlink(GRALLOC_MODULE_LIB, hu::path(HU_HAL_MODULE_DIR "/gralloc.qvr741x.so").c_str()));
    const hw_module_t* mod = nullptr;
    ASSERT_EQ(0, hw_get_module(GRALLOC_HARDWARE_MODULE_ID, &mod));
    gm_ = reinterpret_cast<const gralloc_module_t*>(mod);
    hw_device_t* dev = nullptr;
    ASSERT_EQ(0, mod->methods->open(mod, GRALLOC_HARDWARE_GPU0, &dev));
    alloc_ = reinterpret_cast<alloc_device_t*>(dev);
  }
  void TearDown() override {
    for (buffer_handle_t h : handles_) alloc_->free(alloc_, h);
    if (fbdev_) fbdev_->common.close(&fbdev_->common);
    alloc_->common.close(&alloc_->common);
  }

  buffer_handle_t alloc(int w, int h, int format, int usage, int* stride = nullptr, int* err = nullptr) {
    buffer_handle_t handle = nullptr;
    int s = 0;
    int r = alloc_->alloc(alloc_, w, h, format, usage, &handle, &s);
    if (stride) *stride = s;
    if (err) *err = r;
    if (r == 0) handles_.push_back(handle);
    return r == 0 ? handle : nullptr;
  }
  void free_handle(buffer_handle_t h) {
    std::erase(handles_, h);
    EXPECT_EQ(0, alloc_->free(alloc_, h));
  }
  // The module sets the framebuffer up once per process and keeps it, so
  // every case that opens a display runs it in a child of its own; the
  // child's failures are printed there and fail the case here.
  void in_own_process(const std::function<void()>& body) {
    pid_t pid = fork();
    ASSERT_LE(0, pid);
    if (pid == 0) {
      body();
      _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "child status " << st;
  }
  // The framebuffer device over a simulated display (inside in_own_process).
  framebuffer_device_t* open_fb() {
    hw_device_t* dev = nullptr;
    EXPECT_EQ(0, gm_->common.methods->open(&gm_->common, GRALLOC_HARDWARE_FB0, &dev));
    fbdev_ = reinterpret_cast<framebuffer_device_t*>(dev);
    return fbdev_;
  }

  hu::test::TempRoot root_;
  const gralloc_module_t* gm_ = nullptr;
  alloc_device_t* alloc_ = nullptr;
  framebuffer_device_t* fbdev_ = nullptr;
  std::vector<buffer_handle_t> handles_;
};

TEST_F(GrallocTest, SizeAndStridePerFormat) {
  struct Case {
    int w, h, format, stride, size, bpp;
  } cases[] = {
      {100, 100, 1, 112, 44800, 4},       {100, 100, 2, 112, 44800, 4},     {100, 100, 5, 112, 44800, 4},
      {100, 100, 3, 106, 32000, 3},       {100, 100, 4, 128, 28672, 2},     {640, 480, 17, 640, 460920, 0},
      {641, 480, 0x3231565A, 656, 475, 0}, {640, 480, 20, 640, 307200 + 2 * 153600 + 120, 0},
      {640, 480, 0x32315659, 640, 307200 + 153600 + 120, 0},
  };
  cases[6].size = 480 * (656 + 328) + 120;
  for (const auto& c : cases) {
    int stride = 0;
    buffer_handle_t h = alloc(c.w, c.h, c.format, GRALLOC_USAGE_SW_READ_OFTEN, &stride);
    ASSERT_NE(nullptr, h) << c.format;
    EXPECT_EQ(c.stride, stride) << c.format;
    const private_handle_t* p = priv(h);
    EXPECT_EQ((c.size + 4095) / 4096 * 4096, p->size) << c.format;  // whole pages
    EXPECT_EQ(c.bpp, p->bpp) << c.format;
    EXPECT_EQ(c.stride, p->stride);
    EXPECT_EQ(c.w, p->width);
    EXPECT_EQ(c.format, p->format);
    EXPECT_EQ(PRIV_FLAGS_USES_UMP, p->flags);
    EXPECT_EQ(static_cast<int>(PRIV_LOCK_MAPPED), p->lockState);
    EXPECT_EQ(getpid(), p->pid);
    EXPECT_EQ(PRIV_HANDLE_NUM_INTS, p->nativeHandle.numInts);
    EXPECT_EQ(-1, p->fd);
    EXPECT_NE(0, p->ump_phys);
  }
  int err = 0;
  EXPECT_EQ(nullptr, alloc(16, 16, 0x7, 0, nullptr, &err));
  EXPECT_EQ(-EINVAL, err);
  EXPECT_EQ(nullptr, alloc(0, 16, 1, 0, nullptr, &err));
  EXPECT_EQ(-EINVAL, err);
  EXPECT_EQ(nullptr, alloc(1 << 20, 1 << 20, 1, 0, nullptr, &err));  // would not fit the handle's words
  EXPECT_EQ(-EINVAL, err);
  buffer_handle_t out;
  int stride;
  EXPECT_EQ(-EINVAL, alloc_->alloc(alloc_, 1, 1, 1, 0, nullptr, &stride));
  EXPECT_EQ(-EINVAL, alloc_->alloc(alloc_, 1, 1, 1, 0, &out, nullptr));
}

TEST_F(GrallocTest, OneByOneUsageAndYuvInformation) {
  int stride = 0;
  buffer_handle_t h = alloc(1920, 1080, 0x32315659, GRALLOC_USAGE_PRIVATE_0 | GRALLOC_USAGE_SW_READ_RARELY, &stride);
  ASSERT_NE(nullptr, h);
  EXPECT_EQ(1, priv(h)->width);
  EXPECT_EQ(1, priv(h)->height);
  EXPECT_EQ(16, stride);
  EXPECT_EQ(3, priv(h)->extra);  // bits 28-31 of the format
  EXPECT_EQ(0, priv(h)->usage & GRALLOC_USAGE_PRIVATE_0);
  EXPECT_EQ(2, priv(h)->yuv_info);  // YV12 with usage bits 28-31 clear
  buffer_handle_t nv = alloc(64, 64, 17, 0x20000000);
  ASSERT_NE(nullptr, nv);
  EXPECT_EQ(2, priv(nv)->yuv_info);
  EXPECT_EQ(0, priv(nv)->extra);
  buffer_handle_t rgb = alloc(64, 64, 1, 0);
  EXPECT_EQ(1, priv(rgb)->yuv_info);
}

TEST_F(GrallocTest, ConstraintsAndBlackVideoBuffers) {
  struct Case {
    int usage, constraints;
  } cases[] = {{GRALLOC_USAGE_SW_READ_OFTEN, UMP_REF_DRV_CONSTRAINT_USE_CACHE},
               {GRALLOC_USAGE_EXTERNAL_DISP, 1},
               {GRALLOC_USAGE_EXTERNAL_DISP | 0x40000000, 2},
               {GRALLOC_USAGE_HW_VIDEO_ENCODER, GRALLOC_USAGE_HW_VIDEO_ENCODER},
               {GRALLOC_USAGE_HW_TEXTURE, 0}};
  for (const auto& c : cases) {
    ASSERT_NE(nullptr, alloc(64, 64, 17, c.usage)) << std::hex << c.usage;
    EXPECT_EQ(c.constraints, ump_sim_last_constraints()) << std::hex << c.usage;
  }
  buffer_handle_t h = alloc(64, 64, 17, GRALLOC_USAGE_EXTERNAL_DISP);
  auto* p = reinterpret_cast<const uint8_t*>(priv(h)->base);
  EXPECT_EQ(0, p[0]);
  EXPECT_EQ(0, p[64 * 64 - 1]);
  EXPECT_EQ(128, p[64 * 64]);
  EXPECT_EQ(128, p[priv(h)->size - 1]);
  hu::LogCapture log;
  int err = 0;
  EXPECT_EQ(nullptr, alloc(64, 64, 1, GRALLOC_USAGE_PROTECTED, nullptr, &err));
  EXPECT_EQ(-1, err);
  EXPECT_TRUE(log.contains("does not support to allocate protected UMP memory.", "[Gralloc-ERROR]"));
}

TEST_F(GrallocTest, AllocationIsRetriedThroughTheClockThenGivenUp) {
  hu::VirtualClock clock;
  for (int failures : {3, 10}) {
    ump_sim_reset();
    ump_sim_fail_next(UMP_SIM_ALLOCATE, failures);
    hu::LogCapture log;
    std::atomic<bool> done{false};
    int err = 1;
    int64_t start = hu_clock_monotonic_ns();
    std::thread t([&] {
      alloc(32, 32, 1, 0, nullptr, &err);
      done = true;
    });
    // Advance whenever the allocation sleeps; an advance that lands between
    // two sleeps is harmless, so only the elapsed time's lower bound counts.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done && std::chrono::steady_clock::now() < deadline) {
      if (clock.wait_sleepers(1, 5)) clock.advance_ms(100);
    }
    t.join();
    EXPECT_LE(failures * 100'000'000LL, hu_clock_monotonic_ns() - start);
    EXPECT_EQ(std::min(failures + 1, 10), ump_sim_calls(UMP_SIM_ALLOCATE));
    EXPECT_EQ(static_cast<size_t>(failures), log.find("retry ump allocation").size());
    if (failures < 10) {
      EXPECT_EQ(0, err);
    } else {
      EXPECT_EQ(-1, err);
      EXPECT_TRUE(log.contains("failed to allocate UMP memory. size:4096 constraints: 0"));
    }
  }
}

TEST_F(GrallocTest, MapAndSecureIdFailuresReleaseTheMemory) {
  for (ump_sim_op op : {UMP_SIM_MAP, UMP_SIM_SECURE_ID}) {
    ump_sim_fail_next(op, 1);
    int err = 0;
    EXPECT_EQ(nullptr, alloc(32, 32, 1, 0, nullptr, &err));
    EXPECT_EQ(-1, err);
    EXPECT_EQ(0, ump_sim_live());
  }
}

// ---- Sharing

struct Peer {
  int status = -1;
  int32_t registered = 1;
  std::string bytes;
};

Peer run_peer(const private_handle_t& h, uint32_t n) {
  int sv[2], out[2];
  EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv));
  EXPECT_EQ(0, pipe2(out, O_CLOEXEC));
  pid_t pid = hu::test::spawn(GRALLOC_PEER_BIN, {}, sv[1], out[1]);
  close(sv[1]);
  close(out[1]);
  EXPECT_EQ(static_cast<ssize_t>(sizeof h), send(sv[0], &h, sizeof h, MSG_NOSIGNAL));
  EXPECT_EQ(4, send(sv[0], &n, 4, MSG_NOSIGNAL));
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd pfd{out[0], POLLIN, 0};
    if (poll(&pfd, 1, hu::test::kStartMs) <= 0) {  // its start-up included
      ADD_FAILURE() << "peer timed out";
      hu::test::stop(pid);
      break;
    }
    ssize_t r = read(out[0], buf, sizeof buf);
    if (r <= 0) break;
    got.append(buf, static_cast<size_t>(r));
  }
  close(sv[0]);
  close(out[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  Peer p;
  if (WIFEXITED(st)) p.status = WEXITSTATUS(st);
  if (got.size() >= 4) {
    memcpy(&p.registered, got.data(), 4);
    p.bytes = got.substr(4);
  }
  return p;
}

TEST_F(GrallocTest, SecondProcessRegistersLocksAndReadsTheSameBytes) {
  buffer_handle_t h = alloc(64, 64, 1, GRALLOC_USAGE_SW_WRITE_OFTEN);
  ASSERT_NE(nullptr, h);
  void* vaddr = nullptr;
  ASSERT_EQ(0, gm_->lock(gm_, h, GRALLOC_USAGE_SW_WRITE_OFTEN, 0, 0, 64, 64, &vaddr));
  ASSERT_EQ(reinterpret_cast<void*>(priv(h)->base), vaddr);
  for (int i = 0; i < 256; i++) static_cast<uint8_t*>(vaddr)[i] = static_cast<uint8_t>(i * 7);
  std::string expect(static_cast<char*>(vaddr), 256);
  ASSERT_EQ(0, gm_->unlock(gm_, h));
  ump_sim_msync m[2];
  ASSERT_EQ(1, ump_sim_msyncs(m, 2));  // the writer's cache is cleaned on unlock
  EXPECT_EQ(priv(h)->size, m[0].size);

  Peer p = run_peer(*priv(h), 256);
  EXPECT_EQ(0, p.status);
  EXPECT_EQ(0, p.registered);
  EXPECT_EQ(expect, p.bytes);
  EXPECT_EQ('P', static_cast<char*>(vaddr)[0]);  // the peer's write is seen here
  EXPECT_EQ(1, ump_sim_live());                  // its reference went with its unregister

  // A framebuffer-flagged or forged handle is refused over there too.
  private_handle_t forged = *priv(h);
  forged.magic = 0;
  EXPECT_EQ(-EINVAL, run_peer(forged, 0).registered);
}

TEST_F(GrallocTest, SecondRegistrationInTheCreatorMapsAgain) {
  buffer_handle_t h = alloc(64, 64, 1, 0);
  ASSERT_NE(nullptr, h);
  uintptr_t first = priv(h)->base;
  memcpy(reinterpret_cast<void*>(first), "creator", 7);
  EXPECT_EQ(0, gm_->registerBuffer(gm_, h));
  EXPECT_NE(first, priv(h)->base);
  EXPECT_EQ(0, memcmp(reinterpret_cast<void*>(priv(h)->base), "creator", 7));
  EXPECT_EQ(2, ump_sim_calls(UMP_SIM_MAP));
}

TEST_F(GrallocTest, UnregisteringAWriteLockedBufferDefersTheUnmap) {
  buffer_handle_t h = alloc(64, 64, 1, 0);
  ASSERT_NE(nullptr, h);
  void* vaddr = nullptr;
  ASSERT_EQ(0, gm_->lock(gm_, h, GRALLOC_USAGE_SW_WRITE_RARELY, 0, 0, 64, 64, &vaddr));
  EXPECT_EQ(0, gm_->unregisterBuffer(gm_, h));
  EXPECT_NE(0u, priv(h)->base);  // still mapped while write-locked
  EXPECT_EQ(static_cast<int>(PRIV_LOCK_WRITE | PRIV_LOCK_UNREGISTERED), priv(h)->lockState);
  static_cast<uint8_t*>(vaddr)[0] = 1;  // still writable
  EXPECT_EQ(0, gm_->unlock(gm_, h));
  EXPECT_EQ(0u, priv(h)->base);
  EXPECT_EQ(static_cast<int>(PRIV_LOCK_UNREGISTERED), priv(h)->lockState);
  EXPECT_EQ(0, ump_sim_live());
}

// After the unmap that the unlock did, no lock answers success: there is no
// address to give, for the CPU or for the hardware.
TEST_F(GrallocTest, LockAfterTheDeferredUnmapIsRefused) {
  for (int usage : {GRALLOC_USAGE_SW_WRITE_RARELY, GRALLOC_USAGE_SW_READ_OFTEN, GRALLOC_USAGE_HW_RENDER}) {
    SCOPED_TRACE(testing::Message() << std::hex << usage);
    buffer_handle_t h = alloc(64, 64, 1, 0);
    ASSERT_NE(nullptr, h);
    void* vaddr = nullptr;
    ASSERT_EQ(0, gm_->lock(gm_, h, GRALLOC_USAGE_SW_WRITE_RARELY, 0, 0, 64, 64, &vaddr));
    ASSERT_EQ(0, gm_->unregisterBuffer(gm_, h));
    ASSERT_EQ(0, gm_->unlock(gm_, h));
    hu::LogCapture log;
    void* out = &vaddr;
    EXPECT_EQ(-EINVAL, gm_->lock(gm_, h, usage, 0, 0, 64, 64, &out));
    EXPECT_EQ(static_cast<void*>(&vaddr), out);  // nothing handed out
    EXPECT_TRUE(log.contains("Locking on an unregistered buffer", "[Gralloc-ERROR]"));
    // A lock state cleared behind the module's back still finds no mapping.
    const_cast<private_handle_t*>(priv(h))->lockState = 0;
    EXPECT_EQ(-EINVAL, gm_->lock(gm_, h, usage, 0, 0, 64, 64, &out));
    EXPECT_TRUE(log.contains("Locking on an unmapped buffer", "[Gralloc-ERROR]"));
    free_handle(h);
  }
  EXPECT_EQ(0, ump_sim_live());
}

// A second free of one handle is refused without the freed handle being
// read (AddressSanitizer would stop the program), and frees nothing again:
// a framebuffer slot freed twice is not handed out twice.
TEST_F(GrallocTest, SecondFreeIsRefused) {
  in_own_process([&] {
    hu::sim::FbDev display("/dev/graphics/fb0", 64, 32, 3);
    buffer_handle_t ump = alloc(64, 64, 1, 0);
    buffer_handle_t slot0 = alloc(64, 32, 1, GRALLOC_USAGE_HW_FB);
    ASSERT_TRUE(ump && slot0);
    hu::LogCapture log;
    for (buffer_handle_t h : {ump, slot0}) {
      free_handle(h);
      EXPECT_EQ(-EINVAL, alloc_->free(alloc_, h));
    }
    EXPECT_EQ(2u, log.find("that this allocator does not hold (freed already?)", "[Gralloc-ERROR]").size());
    EXPECT_EQ(0, ump_sim_live());
    // Slot 0 came back once: the next two buffers take slots 0 and 1.
    buffer_handle_t a = alloc(64, 32, 1, GRALLOC_USAGE_HW_FB), b = alloc(64, 32, 1, GRALLOC_USAGE_HW_FB);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(0, priv(a)->offset);
    EXPECT_EQ(64 * 4 * 32, priv(b)->offset);
    // A copy of a live handle is not the handle: refused, the slot kept.
    private_handle_t copy = *priv(a);
    EXPECT_EQ(-EINVAL, alloc_->free(alloc_, &copy.nativeHandle));
    EXPECT_EQ(64 * 4 * 32 * 2, priv(alloc(64, 32, 1, GRALLOC_USAGE_HW_FB))->offset);
  });
}

TEST_F(GrallocTest, LockReturnsTheCpuOrThePhysicalAddress) {
  buffer_handle_t h = alloc(64, 64, 1, 0);
  void* out = nullptr;
  ASSERT_EQ(0, gm_->lock(gm_, h, GRALLOC_USAGE_HW_RENDER, 0, 0, 64, 64, &out));
  EXPECT_EQ(priv(h)->ump_phys, *static_cast<int*>(out));
  gm_->unlock(gm_, h);
  EXPECT_EQ(0, ump_sim_msyncs(nullptr, 0));
  out = nullptr;
  ASSERT_EQ(0, gm_->lock(gm_, h, GRALLOC_USAGE_HW_TEXTURE, 0, 0, 64, 64, &out));
  EXPECT_EQ(nullptr, out);
  gm_->unlock(gm_, h);
}

TEST_F(GrallocTest, InvalidHandlesAreRefusedEverywhere) {
  in_own_process([&] {
    buffer_handle_t good = alloc(16, 16, 1, 0);
    private_handle_t bad_magic = *priv(good), bad_ints = *priv(good), bad_fds = *priv(good), bad_version = *priv(good);
    bad_magic.magic = 0x1234;
    bad_ints.nativeHandle.numInts = 26 + (PRIV_HANDLE_NUM_INTS == 26);
    bad_fds.nativeHandle.numFds = 1;
    bad_version.nativeHandle.version = 16;
    framebuffer_device_t* fb = nullptr;
    hu::sim::FbDev display;
    fb = open_fb();
    ASSERT_NE(nullptr, fb);
    for (const private_handle_t* p : {&bad_magic, &bad_ints, &bad_fds, &bad_version, static_cast<private_handle_t*>(nullptr)}) {
      buffer_handle_t h = p ? &p->nativeHandle : nullptr;
      void* v = nullptr;
      EXPECT_EQ(-EINVAL, alloc_->free(alloc_, h));
      EXPECT_EQ(-EINVAL, gm_->registerBuffer(gm_, h));
      EXPECT_EQ(-EINVAL, gm_->unregisterBuffer(gm_, h));
      EXPECT_EQ(-EINVAL, gm_->lock(gm_, h, GRALLOC_USAGE_SW_READ_RARELY, 0, 0, 1, 1, &v));
      EXPECT_EQ(-EINVAL, gm_->unlock(gm_, h));
      EXPECT_EQ(-EINVAL, fb->post(fb, h));
    }
    hw_device_t* dev = nullptr;
    EXPECT_EQ(-EINVAL, gm_->common.methods->open(&gm_->common, "gpu", &dev));
    EXPECT_EQ(-EINVAL, gm_->common.methods->open(&gm_->common, "fb1", &dev));
  });
}

// ---- Framebuffer

TEST_F(GrallocTest, FramebufferWithPageFlipping) {
  in_own_process([&] {
    hu::sim::FbDev display("/dev/graphics/fb0", 800, 480, 3);
    hu::LogCapture log;
    framebuffer_device_t* fb = open_fb();
    ASSERT_NE(nullptr, fb);
    EXPECT_EQ(800u, fb->width);
    EXPECT_EQ(480u, fb->height);
    EXPECT_EQ(800, fb->stride);
    EXPECT_EQ(HAL_PIXEL_FORMAT_BGRA_8888, fb->format);
    EXPECT_NEAR(60.0f, fb->fps, 0.1f);
    EXPECT_NEAR(160.0f, fb->xdpi, 1.0f);
    EXPECT_EQ(1440u, display.var().yres_virtual);
    EXPECT_EQ(32u, display.var().bits_per_pixel);
    EXPECT_TRUE(log.contains("refresh rate = 60.00 Hz"));
    EXPECT_EQ(0, fb->compositionComplete(fb));  // no GL context in this process
    EXPECT_EQ(0, fb->setSwapInterval(fb, 5));

    // Three screens of memory: three slots, the fourth is refused.
    std::vector<buffer_handle_t> slots;
    for (int i = 0; i < 3; i++) {
      buffer_handle_t h = alloc(800, 480, 1, GRALLOC_USAGE_HW_FB);
      ASSERT_NE(nullptr, h) << i;
      EXPECT_EQ(PRIV_FLAGS_FRAMEBUFFER, priv(h)->flags);
      EXPECT_EQ(HAL_PIXEL_FORMAT_BGRA_8888, priv(h)->format);
      EXPECT_EQ(i * 800 * 4 * 480, priv(h)->offset);
      slots.push_back(h);
    }
    int err = 0;
    EXPECT_EQ(nullptr, alloc(800, 480, 1, GRALLOC_USAGE_HW_FB, nullptr, &err));
    EXPECT_EQ(-ENOMEM, err);
    EXPECT_TRUE(log.contains("Run out of Buffers for FrameBuffer bufferMask = 0x7"));

    // Each slot posted: the display pans to it and shows its pixels.
    for (int i = 0; i < 3; i++) {
      void* v = nullptr;
      ASSERT_EQ(0, gm_->lock(gm_, slots[i], GRALLOC_USAGE_SW_WRITE_OFTEN, 0, 0, 800, 480, &v));
      memset(v, 0x10 + i, 800 * 4 * 480);
      gm_->unlock(gm_, slots[i]);
      ASSERT_EQ(0, fb->post(fb, slots[i]));
      ASSERT_FALSE(display.posts().empty());
      EXPECT_EQ(480u * i, display.posts().back().yoffset);
      EXPECT_EQ(static_cast<uint32_t>(FB_ACTIVATE_VBL), display.posts().back().activate);
      std::vector<uint8_t> shown = display.shown();
      ASSERT_EQ(800u * 4 * 480, shown.size());
      EXPECT_EQ(0x10 + i, shown.front());
      EXPECT_EQ(0x10 + i, shown.back());
    }
    // The posted buffer stays locked until the next post.
    EXPECT_EQ(static_cast<int>(PRIV_LOCK_WRITE), priv(slots[2])->lockState);

    // A freed slot is reused.
    free_handle(slots[1]);
    buffer_handle_t again = alloc(800, 480, 1, GRALLOC_USAGE_HW_FB);
    ASSERT_NE(nullptr, again);
    EXPECT_EQ(800 * 4 * 480, priv(again)->offset);

    // The buffer on screen freed: the next post does not touch it.
    free_handle(slots[2]);
    EXPECT_EQ(0, fb->post(fb, again));
    EXPECT_EQ(480u, display.posts().back().yoffset);
  });
}

// Fills a framebuffer buffer with one byte, posts it and checks that the
// display shows it (panned to its slot when it is one).
void post_and_check(const gralloc_module_t* gm, framebuffer_device_t* fb, hu::sim::FbDev& display,
                    buffer_handle_t h, uint8_t fill) {
  void* v = nullptr;
  ASSERT_EQ(0, gm->lock(gm, h, GRALLOC_USAGE_SW_WRITE_OFTEN, 0, 0, 1, 1, &v));
  ASSERT_NE(nullptr, v);
  memset(v, fill, static_cast<size_t>(priv(h)->size));
  ASSERT_EQ(0, gm->unlock(gm, h));
  const size_t before = display.posts().size();
  ASSERT_EQ(0, fb->post(fb, h));
  const fb_var_screeninfo var = display.var();
  const size_t line = static_cast<size_t>(fb->stride) * var.bits_per_pixel / 8;
  if (priv(h)->flags & PRIV_FLAGS_FRAMEBUFFER) {
    ASSERT_EQ(before + 1, display.posts().size());
    EXPECT_EQ(static_cast<size_t>(priv(h)->offset) / line, display.posts().back().yoffset);
  } else {
    EXPECT_EQ(before, display.posts().size());  // copied, no panning
  }
  const std::vector<uint8_t> shown = display.shown();
  ASSERT_EQ(line * fb->height, shown.size());
  EXPECT_EQ(shown.size(), static_cast<size_t>(std::count(shown.begin(), shown.end(), fill)))
      << "slot at " << priv(h)->offset;
}

// The slots handed out are those the display can show: as many as the
// virtual height the driver took (three screens asked for), however much
// memory is behind it; every one of them posts.
TEST_F(GrallocTest, EverySlotHandedOutPosts) {
  struct Case {
    uint32_t screens, slots;
    const char* mask;
  } cases[] = {{3, 3, "0x7"}, {4, 3, "0x7"}, {10, 3, "0x7"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.screens << " screens of memory");
    in_own_process([&] {
      hu::sim::FbDev display("/dev/graphics/fb0", 64, 32, c.screens);
      hu::LogCapture log;
      framebuffer_device_t* fb = open_fb();
      ASSERT_NE(nullptr, fb);
      EXPECT_EQ(3u * 32, display.var().yres_virtual);
      std::vector<buffer_handle_t> got;
      buffer_handle_t h;
      int stride;
      while (got.size() <= 16 && alloc_->alloc(alloc_, 64, 32, 1, GRALLOC_USAGE_HW_FB, &h, &stride) == 0) {
        handles_.push_back(h);
        got.push_back(h);
      }
      EXPECT_EQ(c.slots, got.size());
      EXPECT_TRUE(log.contains(std::string("Run out of Buffers for FrameBuffer bufferMask = ") + c.mask));
      for (size_t i = 0; i < got.size(); i++) {
        EXPECT_EQ(PRIV_FLAGS_FRAMEBUFFER, priv(got[i])->flags);
        post_and_check(gm_, fb, display, got[i], static_cast<uint8_t>(0x20 + i));
      }
    });
  }
}

// A buffer of the screen's size takes the framebuffer's own line length, so
// it is one slot whatever the width; with page flipping and without.
TEST_F(GrallocTest, ScreenSizeFramebufferBufferIsOneSlot) {
  struct Case {
    uint32_t w, h;
    bool flipping;
  } cases[] = {{854, 480, true}, {854, 480, false}, {33, 7, true}, {33, 7, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << (c.flipping ? " flipping" : " single"));
    in_own_process([&] {
      hu::sim::FbDev display("/dev/graphics/fb0", c.w, c.h, 3);
      display.set_flipping_allowed(c.flipping);
      framebuffer_device_t* fb = open_fb();
      ASSERT_NE(nullptr, fb);
      EXPECT_EQ(static_cast<int>(c.w), fb->stride);
      EXPECT_EQ(HAL_PIXEL_FORMAT_BGRA_8888, fb->format);
      for (int i = 0; i < 2; i++) {
        int stride = 0;
        buffer_handle_t h = alloc(static_cast<int>(c.w), static_cast<int>(c.h), 1, GRALLOC_USAGE_HW_FB, &stride);
        ASSERT_NE(nullptr, h) << i;
        EXPECT_EQ(fb->stride, stride);
        EXPECT_EQ(fb->stride, priv(h)->stride);
        EXPECT_EQ(4, priv(h)->bpp);
        EXPECT_EQ(HAL_PIXEL_FORMAT_BGRA_8888, priv(h)->format);
        if (c.flipping) {
          EXPECT_EQ(static_cast<int>(c.w * 4 * c.h), priv(h)->size);
          EXPECT_EQ(i * static_cast<int>(c.w * 4 * c.h), priv(h)->offset);
        }
        post_and_check(gm_, fb, display, h, static_cast<uint8_t>(0x40 + i));
      }
    });
  }
}

// A framebuffer buffer is one slot at most: a larger one would reach past
// the slot, or past the mapping, for whoever locks it.
TEST_F(GrallocTest, FramebufferBuffersLargerThanASlotAreRefused) {
  for (bool flipping : {true, false}) {
    SCOPED_TRACE(flipping ? "page flipping" : "single buffer");
    in_own_process([&] {
      hu::sim::FbDev display("/dev/graphics/fb0", 64, 32, 3);
      display.set_flipping_allowed(flipping);
      hu::LogCapture log;
      if (flipping) {
        for (int i = 0; i < 2; i++) ASSERT_NE(nullptr, alloc(64, 32, 1, GRALLOC_USAGE_HW_FB)) << i;
      }
      struct Case {
        int w, h;
      } tooLarge[] = {{64, 64}, {64, 33}, {65, 32}, {128, 1000}};
      for (const Case& c : tooLarge) {
        int err = 0;
        EXPECT_EQ(nullptr, alloc(c.w, c.h, 1, GRALLOC_USAGE_HW_FB, nullptr, &err)) << c.w << "x" << c.h;
        EXPECT_EQ(-EINVAL, err) << c.w << "x" << c.h;
      }
      EXPECT_TRUE(log.contains("does not fit a framebuffer slot", "[Gralloc-ERROR]"));
      // What fits still gets the next slot (or the one-screen buffer).
      buffer_handle_t h = alloc(32, 32, 1, GRALLOC_USAGE_HW_FB);
      ASSERT_NE(nullptr, h);
      if (flipping) {
        EXPECT_EQ(2 * 64 * 4 * 32, priv(h)->offset);
      }
      void* v = nullptr;
      ASSERT_EQ(0, gm_->lock(gm_, h, GRALLOC_USAGE_SW_WRITE_OFTEN, 0, 0, 32, 32, &v));
      memset(v, 0x5A, static_cast<size_t>(priv(h)->size));
      gm_->unlock(gm_, h);
    });
  }
}

// Without page flipping the display is put in the mode the module reports
// (or, when it refuses that too, the module reports the mode it has), and
// one slot is handed out: framebuffer requests fall back to ordinary
// buffers of one screen, copied onto it when posted.
TEST_F(GrallocTest, FramebufferWithoutPageFlipping) {
  enum Driver { kNoFlipping, kTwoScreensOnly, kOneScreenOfMemory };
  struct Case {
    Driver driver;
    const char* name;
    uint32_t bpp;
    int format;
    const char* warning;
  } cases[] = {
      {kNoFlipping, "no page flipping", 32, HAL_PIXEL_FORMAT_BGRA_8888,
       "FBIOPUT_VSCREENINFO failed, page flipping not supported fd:"},
      {kOneScreenOfMemory, "one screen of memory", 32, HAL_PIXEL_FORMAT_BGRA_8888,
       "FBIOPUT_VSCREENINFO failed, page flipping not supported fd:"},
      {kTwoScreensOnly, "a virtual height of two screens only", 16, HAL_PIXEL_FORMAT_RGB_565,
       "FBIOPUT_VSCREENINFO failed without page flipping too, keeping the display's mode"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    in_own_process([&] {
      hu::sim::FbDev display("/dev/graphics/fb0", 64, 32, c.driver == kOneScreenOfMemory ? 1 : 3);
      if (c.driver == kNoFlipping) display.set_flipping_allowed(false);
      if (c.driver == kTwoScreensOnly) display.set_only_virtual_height(64);
      hu::LogCapture log;
      framebuffer_device_t* fb = open_fb();
      ASSERT_NE(nullptr, fb);
      EXPECT_TRUE(log.contains(c.warning, "[Gralloc-Warning]"));
      // What the module reports is what the display is in.
      const fb_var_screeninfo var = display.var();
      EXPECT_EQ(c.bpp, var.bits_per_pixel);
      EXPECT_EQ(32u, var.yres_virtual);
      EXPECT_EQ(c.format, fb->format);
      EXPECT_EQ(64, fb->stride);
      EXPECT_EQ(64u, fb->width);
      EXPECT_EQ(32u, fb->height);
      for (int i = 0; i < 2; i++) {
        int stride = 0;
        buffer_handle_t h = alloc(64, 32, 1, GRALLOC_USAGE_HW_FB, &stride);
        ASSERT_NE(nullptr, h);
        EXPECT_EQ(PRIV_FLAGS_USES_UMP, priv(h)->flags);
        EXPECT_EQ(c.format, priv(h)->format);
        EXPECT_EQ(static_cast<int>(c.bpp / 8), priv(h)->bpp);
        EXPECT_EQ(64, stride);
        post_and_check(gm_, fb, display, h, static_cast<uint8_t>(0x61 + i));
      }
      EXPECT_TRUE(log.contains("fallback to single buffering. Virtual Y-res too small 32"));
      EXPECT_FALSE(log.contains("Run out of Buffers"));
    });
  }
}

// A display left in a mode the module cannot describe (8 bits per pixel)
// that refuses every mode asked for: no framebuffer rather than a wrong one.
TEST_F(GrallocTest, FramebufferInAModeTheModuleCannotDescribeIsRefused) {
  in_own_process([&] {
    hu::sim::FbDev display("/dev/graphics/fb0", 64, 32, 3);
    display.set_bits_per_pixel(8);
    display.set_only_virtual_height(64);
    hu::LogCapture log;
    hw_device_t* dev = nullptr;
    EXPECT_EQ(-EINVAL, gm_->common.methods->open(&gm_->common, GRALLOC_HARDWARE_FB0, &dev));
    EXPECT_TRUE(log.contains("framebuffer mode 64x32, 8 bits per pixel (red at 0) is not one the module can show",
                             "[Gralloc-ERROR]"));
    int err = 0;
    EXPECT_EQ(nullptr, alloc(64, 32, 1, GRALLOC_USAGE_HW_FB, nullptr, &err));
    EXPECT_EQ(-EINVAL, err);
    EXPECT_EQ(0, display.open_count());
  });
}

TEST_F(GrallocTest, PostingSmallBuffersAndForgedSlotsIsRefused) {
  in_own_process([&] {
    hu::sim::FbDev display("/dev/graphics/fb0", 64, 32, 3);
    framebuffer_device_t* fb = open_fb();
    ASSERT_NE(nullptr, fb);
    buffer_handle_t small = alloc(16, 16, 1, 0);
    ASSERT_NE(nullptr, small);
    hu::LogCapture log;
    EXPECT_EQ(-EINVAL, fb->post(fb, small));
    EXPECT_TRUE(log.contains("is smaller than the screen"));

    buffer_handle_t slot0 = alloc(64, 32, 1, GRALLOC_USAGE_HW_FB);
    ASSERT_NE(nullptr, slot0);
    // A handle this allocator did not make, whatever slot its offset names,
    // frees nothing.
    for (int offset : {0, 64 * 4 * 32, 64 * 4 * 32 * 3, -64 * 4 * 32, 5}) {
      private_handle_t forged = *priv(slot0);
      forged.offset = offset;
      log.clear();
      EXPECT_EQ(-EINVAL, alloc_->free(alloc_, &forged.nativeHandle));
      EXPECT_TRUE(log.contains("does not hold")) << offset;
    }
    // Its own slot is the one a handle gives back, whatever its offset says
    // by then.
    buffer_handle_t slot1 = alloc(64, 32, 1, GRALLOC_USAGE_HW_FB);
    ASSERT_NE(nullptr, slot1);
    const_cast<private_handle_t*>(priv(slot1))->offset = 0;
    free_handle(slot1);
    // Slot 0 is still taken: the next buffer gets slot 1 again.
    buffer_handle_t next = alloc(64, 32, 1, GRALLOC_USAGE_HW_FB);
    ASSERT_NE(nullptr, next);
    EXPECT_EQ(64 * 4 * 32, priv(next)->offset);

    // A post the driver refuses unlocks again and reports the error.
    hu_dev_fail_next("/dev/graphics/fb0", HU_DEV_IOCTL, EIO, 1);
    EXPECT_EQ(-EIO, fb->post(fb, next));
    EXPECT_EQ(0, priv(next)->lockState);
  });
}

// Each device's open with each of its allocations failing, then with 0 to 5
// descriptors free: opened, or refused with a negative errno and nothing
// kept (no device, no descriptor, the module's lock free for the next open).
TEST_F(GrallocTest, OpenShortOfMemoryOrDescriptorsKeepsNothing) {
  struct Opened {
    int r = 0;
    hw_device_t* dev = nullptr;
  };
  const hw_module_t* mod = &gm_->common;
  const auto open = [mod](const char* name) {
    Opened o;
    o.r = mod->methods->open(mod, name, &o.dev);
    return o;
  };
  const auto refused = [](const std::string& at, const Opened& o) {
    EXPECT_LT(o.r, 0) << at;
    EXPECT_EQ(nullptr, o.dev) << at;
  };

  // fb0 sets the module's framebuffer up for the process's life: each case
  // runs in a child of its own, on the module as loaded. A refused open
  // leaves the display closed; one that opened closes its device and the
  // display, whole, stays the module's.
  {
    // The sanitizer's check of a dynamic type tests memory through a pipe,
    // which a descriptor limit refuses: the seam's types are met here first
    // (the children inherit what it learnt).
    hu::sim::FbDev display("/dev/graphics/fb0", 64, 32, 3);
    const int fd = hu_dev_open("/dev/graphics/fb0", O_RDWR);
    ASSERT_GE(fd, 0);
    fb_var_screeninfo var{};
    EXPECT_EQ(0, hu_dev_ioctl(fd, FBIOGET_VSCREENINFO, &var));
    hu_dev_close(fd);
  }
  auto* done = static_cast<int*>(mmap(nullptr, sizeof(int), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(MAP_FAILED, static_cast<void*>(done));
  const auto fb_case = [&](const std::string& at, const std::function<Opened()>& run) {
    in_own_process([&] {
      hu::sim::FbDev display("/dev/graphics/fb0", 64, 32, 3);
      const int before = hu::test::process_fds(getpid());
      alarm(hu::test::kHangMs / 1000);  // a stuck open ends the child: the case fails
      Opened o;
      try {
        o = run();
      } catch (...) {
        hu::test::fail_allocation_at(0);
        ADD_FAILURE() << at << ": an exception let out";
      }
      *done = !hu::test::allocation_failed();
      hu::test::fail_allocation_at(0);
      alarm(0);
      if (o.r == 0) {
        ASSERT_NE(nullptr, o.dev) << at;
        o.dev->close(o.dev);
        // The module's display: its descriptor and the framebuffer handle's.
        EXPECT_EQ(1, display.open_count()) << at;
        EXPECT_EQ(before + 2, hu::test::process_fds(getpid())) << at << ": " << hu::test::process_fd_targets(getpid());
      } else {
        refused(at, o);
        EXPECT_EQ(0, display.open_count()) << at;
        EXPECT_EQ(before, hu::test::process_fds(getpid())) << at << ": " << hu::test::process_fd_targets(getpid());
      }
      // Nothing held: the next open, with memory and descriptors, is made.
      Opened again = open(GRALLOC_HARDWARE_FB0);
      ASSERT_EQ(0, again.r) << at;
      again.dev->close(again.dev);
      EXPECT_EQ(0, hu::test::leaks_now()) << at;
    });
  };
  for (long n = hu::test::detail::first_n(); !*done; n++) {  // HU_FAILALLOC_FROM as a walk
    ASSERT_LT(n, 2000) << "open fb0: still failing";
    fb_case("open fb0 with allocation " + std::to_string(n) + " failing", [&] {
      hu::test::fail_allocation_at(n);
      return open(GRALLOC_HARDWARE_FB0);
    });
    if (::testing::Test::HasFailure()) break;
  }
  for (int extra = 0; extra <= 5; extra++) {
    fb_case("open fb0 with " + std::to_string(extra) + " descriptors free", [&] {
      struct rlimit old, low;
      getrlimit(RLIMIT_NOFILE, &old);
      low = old;
      low.rlim_cur = static_cast<rlim_t>(hu::test::lowest_free_descriptor() + extra);
      setrlimit(RLIMIT_NOFILE, &low);
      Opened o = open(GRALLOC_HARDWARE_FB0);
      setrlimit(RLIMIT_NOFILE, &old);
      return o;
    });
  }
  munmap(done, sizeof(int));

  // gpu0 sets nothing of the module up: walked here (the hang guard's
  // thread after the children, whose leak check would take it for a leak).
  hu::test::start_hang_guard();
  const int fds = hu::test::process_fds(getpid());
  const auto check_gpu = [&](const std::string& at, const Opened& o) {
    if (o.r == 0) {
      ASSERT_NE(nullptr, o.dev) << at;
      o.dev->close(o.dev);
    } else {
      refused(at, o);
    }
    EXPECT_EQ(fds, hu::test::process_fds(getpid())) << at << ": " << hu::test::process_fd_targets(getpid());
  };
  const auto gpu = [&] { return open(GRALLOC_HARDWARE_GPU0); };
  EXPECT_GE(hu::test::walk_failing_allocations(
                "open gpu0", gpu, [&](long n, bool, const Opened& o) { check_gpu(std::to_string(n), o); }),
            0);
  hu::test::walk_descriptor_limits("open gpu0", gpu,
                                   [&](int extra, const Opened& o) { check_gpu(std::to_string(extra) + " free", o); });
}

}  // namespace
