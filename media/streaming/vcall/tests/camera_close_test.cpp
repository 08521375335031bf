// The camera service's client closed from its own frame callback, beside a
// callback in progress and with calls starting during the close; its
// recording started short of memory or of descriptors.
#include "vcall_fixture.h"

#include <camera/Camera.h>
#include <media/stagefright/MediaBuffer.h>
#include <vcallif/CameraCtrl.h>

#include <hu/failalloc.h>
#include <physmem.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <functional>
#include <thread>

using namespace android;

namespace {

// A listener whose frame callback runs `onFrame` (on the delivering
// thread), or, when held, waits until let go.
struct FrameListener : CameraListener {
  std::function<void()> onFrame;
  std::atomic<int> frames{0};
  std::atomic<int> holding{0};  // callbacks waiting to be let go
  std::atomic<bool> hold{false};
  void notify(int32_t, int32_t, int32_t) override {}
  void postData(int32_t, const sp<IMemory>&, camera_frame_metadata_t*) override {}
  void postDataTimestamp(int64_t, int32_t, const sp<IMemory>&) override {
    frames++;
    if (hold) {
      holding++;
      vcalltest::waitFor([&] { return !hold.load(); }, 20000);
      holding--;
    }
    if (onFrame) onFrame();
  }
};

// Whether thread tid sleeps in the kernel (a wait it has begun).
bool asleep(pid_t tid) {
  char path[64], stat[512] = "";
  snprintf(path, sizeof path, "/proc/self/task/%d/stat", (int)tid);
  FILE* f = fopen(path, "r");
  if (f == nullptr) return false;
  const size_t n = fread(stat, 1, sizeof stat - 1, f);
  fclose(f);
  stat[n] = 0;
  const char* paren = strrchr(stat, ')');
  return paren != nullptr && paren[1] == ' ' && paren[2] == 'S';
}

int openFds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d) != nullptr) n++;
    closedir(d);
  }
  return n;
}

// A call that may never return (the fault under test): ends the program
// with a failure once the bound has passed, since nothing can end it.
void mustEnd(const std::function<bool()>& ended, const char* what, int ms = 5000) {
  if (vcalltest::waitFor(ended, ms)) return;
  ADD_FAILURE() << what << " did not return";
  fflush(nullptr);
  _exit(1);
}

// Runs fn; a fault under test may keep it from ever returning: then the
// program ends with a line naming it after the hang guard's bound.
void runBounded(const std::function<void()>& fn, const char* what) {
  hu::test::arm_hang_guard(what);
  fn();
  hu::test::disarm_hang_guard();
}

class CameraClose : public ::testing::Test {
 protected:
  void configure(bool silent) {
    hu::camsim::Config c;
    c.frameFormat = "yuv420p";
    c.silent = silent;
    c.slots = 4;
    hu::camsim::configure(c);
  }
  sp<Camera> open(bool silent = true) {
    configure(silent);
    sp<Camera> cam = Camera::connect(0, String16("t"), Camera::USE_CALLING_UID);
    EXPECT_TRUE(cam != nullptr && cam->getStatus() == OK);
    if (cam == nullptr) return cam;
    CameraParameters p(cam->getParameters());
    p.setPreviewSize(64, 48);
    p.setPreviewFrameRate(30);
    EXPECT_EQ(OK, cam->setParameters(p.flatten()));
    return cam;
  }

  vcalltest::Env env_;
};

// Closes made from the frame callback, on the camera's own recording thread
// or on a thread that delivers a frame: none waits for the callback it is
// made from, and the client dropped there goes once the callback returns.
TEST_F(CameraClose, CloseFromTheFrameCallback) {
  struct Case {
    const char* what;
    bool recordingThread;  // else a frame delivered on a thread of the test
    int close;             // 0 disconnect, 1 stop recording, 2 listener off, 3 last reference dropped
  } cases[] = {
      {"disconnect on the recording thread", true, 0},   {"disconnect on a delivering thread", false, 0},
      {"stop on the recording thread", true, 1},         {"stop on a delivering thread", false, 1},
      {"listener off on the recording thread", true, 2}, {"last reference on the recording thread", true, 3},
      {"last reference on a delivering thread", false, 3},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    sp<Camera> cam = open(!k.recordingThread);
    ASSERT_TRUE(cam != nullptr);
    sp<FrameListener> l = new FrameListener;
    std::atomic<bool> closed{false};
    std::atomic<int> closes{0};
    sp<Camera> held = cam;  // the reference case 3 drops in the callback
    l->onFrame = [&] {
      if (closes++ != 0) return;
      switch (k.close) {
        case 0: held->disconnect(); break;
        case 1: held->stopRecording(); break;
        case 2: held->setListener(nullptr); break;
        case 3: held.clear(); break;
      }
      closed = true;
    };
    cam->setListener(l);
    ASSERT_EQ(OK, cam->startRecording());
    if (k.close == 3) cam.clear();
    std::thread deliverer;
    if (!k.recordingThread) deliverer = std::thread([] { hu::camsim::inject(1000); });
    mustEnd([&] { return closed.load(); }, "the close from the callback");
    if (deliverer.joinable()) deliverer.join();
    if (cam != nullptr) {
      EXPECT_EQ(k.close == 0 ? NO_INIT : OK, cam->getStatus());
      cam->disconnect();
      cam.clear();
    }
    // Nothing is recording, every frame went back, and the client is gone.
    EXPECT_TRUE(vcalltest::waitFor([] { return ump_sim_live() == 0; }, 5000));
    EXPECT_FALSE(hu::camsim::stats().recording);
    EXPECT_FALSE(hu::camsim::inject(2000));
  }
}

// Calls made while a disconnect waits for a frame callback on another
// thread: refused (NO_INIT), and nothing records after the disconnect.
// A listener change beside callbacks that keep coming returns once those
// that began before it have returned.
TEST_F(CameraClose, CallsDuringTheClose) {
  sp<Camera> cam = open();
  ASSERT_TRUE(cam != nullptr);
  sp<FrameListener> l = new FrameListener;
  l->hold = true;
  cam->setListener(l);
  ASSERT_EQ(OK, cam->startRecording());
  std::thread frame([] { hu::camsim::inject(1000); });
  ASSERT_TRUE(vcalltest::waitFor([&] { return l->holding.load() == 1; }, 5000));
  std::atomic<bool> disconnected{false};
  std::atomic<pid_t> tid{0};
  std::thread closer([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    cam->disconnect();
    disconnected = true;
  });
  EXPECT_TRUE(vcalltest::waitFor([&] { return tid.load() != 0 && asleep(tid.load()); }, 5000));
  EXPECT_FALSE(disconnected.load()) << "returned while its callback ran";
  EXPECT_EQ(NO_INIT, cam->startRecording());
  EXPECT_EQ(NO_INIT, cam->setParameters(cam->getParameters()));
  EXPECT_FALSE(hu::camsim::inject(2000)) << "a frame delivered during the close";
  l->hold = false;
  frame.join();
  closer.join();
  EXPECT_FALSE(cam->recordingEnabled());
  EXPECT_FALSE(hu::camsim::stats().recording);
  EXPECT_EQ(0, ump_sim_live());
}

TEST_F(CameraClose, ListenerChangeWaitsOnlyForTheCallbacksBeforeIt) {
  sp<Camera> cam = open();
  ASSERT_TRUE(cam != nullptr);
  sp<FrameListener> first = new FrameListener, second = new FrameListener;
  first->hold = true;
  second->hold = true;
  cam->setListener(first);
  ASSERT_EQ(OK, cam->startRecording());
  std::thread a([] { hu::camsim::inject(1000); });
  ASSERT_TRUE(vcalltest::waitFor([&] { return first->holding.load() == 1; }, 5000));
  std::atomic<bool> changed{false};
  std::atomic<pid_t> tid{0};
  std::thread changer([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    cam->setListener(second);
    changed = true;
  });
  // Once the change waits, a frame for the new listener begins, and is
  // still running when the old listener's callback returns.
  EXPECT_TRUE(vcalltest::waitFor([&] { return tid.load() != 0 && asleep(tid.load()); }, 5000));
  std::thread b([] { hu::camsim::inject(2000); });
  EXPECT_TRUE(vcalltest::waitFor([&] { return second->holding.load() == 1; }, 5000));
  EXPECT_FALSE(changed.load());
  first->hold = false;
  const bool returned = vcalltest::waitFor([&] { return changed.load(); }, 5000);
  EXPECT_TRUE(returned) << "waited for a callback that began after it";
  second->hold = false;
  a.join();
  b.join();
  changer.join();
  cam->disconnect();
}

// startRecording with its n-th allocation failing, for every n it makes,
// and with its process short of descriptors: NO_MEMORY, nothing kept (no
// frame memory, no descriptor, no lock: the disconnect after it returns),
// and the same client records once the shortage has passed.
TEST_F(CameraClose, StartRecordingShortOfMemoryOrDescriptors) {
  // The physical memory's backing file stays open once used: opened here,
  // before any limit.
  pmap_t region{};
  ASSERT_EQ(0, pmap_get_info("ump_reserved", &region));
  ASSERT_NE(nullptr, pmap_phys(region.base, 1));
  sp<Camera> cam = open();
  ASSERT_TRUE(cam != nullptr);
  int fds = openFds();
  // After each try: what it left, then a fresh client for the next.
  const auto check = [&](status_t err, bool shortage) {
    if (err != OK) {
      EXPECT_EQ(NO_MEMORY, err);
      EXPECT_TRUE(shortage);
      EXPECT_FALSE(cam->recordingEnabled());
      EXPECT_EQ(0, ump_sim_live());
      EXPECT_EQ(fds, openFds());
      EXPECT_EQ(OK, cam->startRecording()) << "did not record once the shortage passed";
    }
    EXPECT_TRUE(cam->recordingEnabled());
    runBounded([&] { cam->disconnect(); }, "the disconnect after the start");
    EXPECT_EQ(0, ump_sim_live());
    cam = open();
    fds = openFds();
  };
  const long made = hu::test::walk_failing_allocations(
      "startRecording", [&] { return cam->startRecording(); },
      [&](long, bool failed, status_t err) { check(err, failed); });
  EXPECT_GT(made, 0);
  bool recorded = false;
  hu::test::walk_descriptor_limits(
      "startRecording", [&] { return cam->startRecording(); },
      [&](int, status_t err) {
        recorded = recorded || err == OK;
        check(err, true);
      },
      12);
  EXPECT_TRUE(recorded) << "never recorded";
  cam->disconnect();
}

// connect with its n-th allocation failing: no camera (null), none counted
// as connected, for every n it makes.
TEST_F(CameraClose, ConnectShortOfMemory) {
  configure(true);
  hu::camsim::resetStats();
  const long made = hu::test::walk_failing_allocations(
      "connect", [] { return Camera::connect(0, String16("t"), Camera::USE_CALLING_UID); },
      [](long, bool failed, sp<Camera> cam) {
        EXPECT_EQ(cam != nullptr, !failed);
        EXPECT_EQ(cam != nullptr ? 1 : 0, hu::camsim::stats().connects);
        if (cam != nullptr) cam->disconnect();
        hu::camsim::resetStats();
      });
  EXPECT_GT(made, 0);
}

}  // namespace

namespace {

// The video call's camera source with each allocation of a call failing in
// turn: no exception leaves (a walk fails the case on one), the call
// answers, no lock is kept
// (a stop after it returns) and nothing stays connected or recording once
// stopped. The constructor's failures beyond the object's own memory and
// reference count leave an object whose configuration is refused.
TEST_F(CameraClose, CameraSourceShortOfMemory) {
  hu::camsim::Config c;
  c.frameFormat = "yuv420p";
  c.silent = true;
  hu::camsim::configure(c);
  sp<IGraphicBufferProducer> surface = new IGraphicBufferProducer("camera");
  const auto configure = [&](CameraCtrl* cam) { return cam->configure_camera(surface, 64, 48, 15, 0, String16("t")); };
  const std::vector<uint8_t> image(64 * 48 * 3 / 2, 128);
  struct Case {
    const char* what;
    int stage;  // what is done before the call: 0 nothing, 1 configured, 2 started (a frame queued)
    std::function<int(CameraCtrl*)> call;
  } cases[] = {
      {"configure_camera", 0, configure},
      {"start", 1, [](CameraCtrl* cam) { return (int)cam->start(); }},
      {"setFramerate_camera", 1, [](CameraCtrl* cam) { return cam->setFramerate_camera(30); }},
      {"read", 2,
       [](CameraCtrl* cam) {
         MediaBuffer* b = nullptr;
         const status_t err = cam->read(&b);
         if (b) b->release();
         return (int)err;
       }},
      {"replace_YUV420p_Frame", 2,
       [&image](CameraCtrl* cam) { return cam->replace_YUV420p_Frame(image.data(), (int)image.size(), true); }},
  };
  {
    SCOPED_TRACE("constructor");
    // The object's own memory and its reference count are the new
    // expression's (an exception there is C++'s); past them, nothing leaves.
    long n = 0;  // the allocation that fails in this try
    const long made = hu::test::walk_failing_allocations(
        "the constructor",
        [&n] {
          sp<CameraCtrl> cam;
          n++;
          try {
            cam = new CameraCtrl;
          } catch (const std::bad_alloc&) {
            EXPECT_LE(n, 2) << "an exception left the constructor";
          }
          return cam;
        },
        [&](long, bool failed, sp<CameraCtrl> cam) {
          if (cam == nullptr) return;
          const int rc = configure(cam.get());
          EXPECT_TRUE(rc == 0 || (failed && rc == -1)) << rc;
          EXPECT_EQ(0, cam->stop());
        });
    EXPECT_GT(made, 0);
  }
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // One source, stopped after each try and brought to the case's stage
    // again (a stopped source configures anew).
    sp<CameraCtrl> cam = new CameraCtrl;
    const auto prepare = [&] {
      hu::camsim::resetStats();
      if (k.stage >= 1) {
        ASSERT_EQ(0, configure(cam.get()));
      }
      if (k.stage >= 2) {
        ASSERT_EQ(0, cam->start());
        ASSERT_TRUE(hu::camsim::inject(1000));
      }
    };
    prepare();
    const long made = hu::test::walk_failing_allocations(
        k.what, [&] { return k.call(cam.get()); },
        [&](long, bool failed, int rc) {
          // A failure may be one a layer below answered and the source only
          // logs (the camera's own settings); the call still answers.
          if (!failed) {
            EXPECT_EQ(0, rc);
          }
          runBounded([&] { cam->stop(); }, "the stop after the call");
          const auto st = hu::camsim::stats();
          EXPECT_EQ(st.connects, st.disconnects);
          EXPECT_FALSE(st.recording);
          EXPECT_EQ(0, st.outstanding);
          EXPECT_EQ(0, ump_sim_live());
          prepare();
        });
    EXPECT_GT(made, 0);
    cam->stop();
  }
}

}  // namespace
