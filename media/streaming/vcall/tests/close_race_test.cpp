// The video-call application stops or deletes a record or a playback on its
// UI thread while another thread is inside a call on it: a capture waiting
// for its picture, packets arriving from the network, run-time controls.
// The stop or delete waits for the call, which ends with its answer or -1,
// and calls that start meanwhile answer -1.
#include "vcall_fixture.h"

#include <vcallif/VideoCall.h>

#include <hu/clock.h>
#include <hu/logcapture.h>

#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

using namespace android;
using vcalltest::Collector;
using vcalltest::waitFor;

namespace {


constexpr int kW = 320, kH = 240;

class VcallCloseRace : public ::testing::Test {
 protected:
  void SetUp() override {
    hu::camsim::Config c;
    c.frameFormat = "yuv420p";
    c.slots = 32;
    hu::camsim::configure(c);
  }
  std::unique_ptr<RecordMain> startRecord(EncodedFrameCallBack* cb) {
    auto rec = std::make_unique<RecordMain>(cb);
    EXPECT_EQ(0, rec->set_Surface(new IGraphicBufferProducer("camera")));
    EXPECT_EQ(0, rec->configure_record(VCALL_CODEC_AVC, kW, kH, 1024, 15, 1, 0, String16("t")));
    EXPECT_EQ(0, rec->start_record());
    return rec;
  }
  std::unique_ptr<PlaybackMain> startPlayback() {
    auto play = std::make_unique<PlaybackMain>();
    EXPECT_EQ(0, play->set_Surface(video_, 1));
    EXPECT_EQ(0, play->configure_playback(VCALL_CODEC_AVC, kW, kH));
    EXPECT_EQ(0, play->start_playback());
    return play;
  }
  // Encoded pictures of the camera for the playback.
  std::vector<std::vector<uint8_t>> recorded(size_t n) {
    Collector cb;
    auto rec = startRecord(&cb);
    EXPECT_TRUE(cb.waitFrames(n));
    rec->stop_record();
    std::lock_guard<std::mutex> l(cb.m);
    cb.frames.resize(n);
    return cb.frames;
  }

  vcalltest::Env env_;
  sp<IGraphicBufferProducer> video_ = new IGraphicBufferProducer("video");
};

// A capture waits for its picture (the camera's next frame, or one a
// playback without packets never renders) when the object is stopped or
// deleted: the wait ends, the stop or delete returns only after the capture
// did.
TEST_F(VcallCloseRace, StopOrDeleteEndsAWaitingCapture) {
  struct Case {
    const char* name;
    bool record;
    bool remove;  // delete instead of a stop
  };
  const Case cases[] = {
      {"record, stopped", true, false},
      {"record, deleted", true, true},
      {"playback, stopped", false, false},
      {"playback, deleted", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<RecordMain> rec;
    std::unique_ptr<PlaybackMain> play;
    if (c.record)
      rec = startRecord(nullptr);
    else
      play = startPlayback();
    std::vector<uint8_t> dst(kW * kH * 3 / 2);
    std::atomic<int> answer{12345};
    std::atomic<bool> returned{false};
    // The objects, not their holders: the holder is reset under the call.
    RecordMain* const r = rec.get();
    PlaybackMain* const p = play.get();
    std::thread ui([&, r, p] {
      uint8_t w = 0, h = 0;
      answer = c.record ? r->get_YUV420p_Frame(dst.data(), (int)dst.size(), &w, &h)
                        : p->get_YUV420p_Frame(dst.data(), (int)dst.size(), &w, &h);
      returned = true;
    });
    ASSERT_TRUE(waitFor([&] {
      return c.record ? r->camera()->captureWaiting() : p->decoder()->capturePending();
    }));
    if (c.record) {
      if (c.remove)
        rec.reset();
      else
        EXPECT_EQ(0, rec->stop_record());
    } else {
      if (c.remove)
        play.reset();
      else
        EXPECT_EQ(0, play->stop_playback());
    }
    // The capture was out of the object before the stop or delete returned.
    EXPECT_TRUE(returned.load());
    ui.join();
    // A frame of the camera may have come first.
    if (c.record)
      EXPECT_TRUE(answer.load() == 0 || answer.load() == -1) << answer.load();
    else
      EXPECT_EQ(-1, answer.load());
    if (rec) {
      uint8_t w, h;
      EXPECT_EQ(-1, rec->get_YUV420p_Frame(dst.data(), (int)dst.size(), &w, &h));
    }
    if (play) {
      uint8_t w, h;
      EXPECT_EQ(-1, play->get_YUV420p_Frame(dst.data(), (int)dst.size(), &w, &h));
    }
  }
}

// Calls of another thread run back to back while the object is stopped at a
// varied moment: each ends with its answer or -1, none touches what the stop
// took down, and every call after it answers -1.
TEST_F(VcallCloseRace, StopAtAVariedMomentOfCallsOnAnotherThread) {
  const auto frames = recorded(12);
  struct Case {
    const char* name;
    bool record;
    std::function<int(RecordMain*, PlaybackMain*, int)> call;
  };
  std::vector<uint8_t> replacement(kW * kH * 3 / 2, 0x80);
  const Case cases[] = {
      {"packets", false,
       [&](RecordMain*, PlaybackMain* p, int i) {
         const auto& f = frames[(size_t)i % frames.size()];
         return p->receivedPacket(f.data(), (int)f.size(), 40 * (int64_t)i);
       }},
      {"controls", true,
       [&](RecordMain* r, PlaybackMain*, int i) {
         switch (i % 5) {
           case 0: return r->set_bitrate(512 + i % 3);
           case 1: return r->request_intraFrame();
           case 2: return r->set_framerate(i % 2 ? 15 : 30) > 0 ? 0 : -1;
           case 3: return r->replace_YUV420p_Frame(replacement.data(), (int)replacement.size(), true);
           default: return r->replace_YUV420p_Frame(nullptr, (int)replacement.size(), false);
         }
       }},
  };
  std::mt19937 rng(162);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 6; round++) {
      std::unique_ptr<RecordMain> rec;
      std::unique_ptr<PlaybackMain> play;
      if (c.record)
        rec = startRecord(nullptr);
      else
        play = startPlayback();
      std::atomic<int> done{0}, strange{0}, after{0};
      std::atomic<bool> stopped{false}, quit{false};
      std::thread caller([&] {
        for (int i = 0; !quit.load(); i++) {
          const bool was_stopped = stopped.load();
          int r = c.call(rec.get(), play.get(), i);
          if (r != 0 && r != -1) strange = r;
          if (was_stopped) {
            if (r != -1) strange = 1000 + r;
            after++;
          }
          done++;
        }
      });
      const int k = (int)(rng() % 12);
      ASSERT_TRUE(waitFor([&] { return done.load() >= k; }));
      for (unsigned spin = rng() % 20000; spin > 0; spin--) std::atomic_signal_fence(std::memory_order_seq_cst);
      EXPECT_EQ(0, c.record ? rec->stop_record() : play->stop_playback());
      stopped = true;
      EXPECT_TRUE(waitFor([&] { return after.load() >= 2; }));
      quit = true;
      caller.join();
      EXPECT_EQ(0, strange.load()) << "round " << round;
    }
  }
}

// Threads of this process with the given name.
int ThreadsNamed(const std::string& name) {
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) n++;
  }
  closedir(d);
  return n;
}

// The application stops or deletes the record from its frame callback, on
// the sender thread: that never waits for the sender (itself). The stop
// answers 0 while another thread's controls run beside it (each answers
// 0 or -1); the callback gets no frame after it; the sender thread ends;
// a stopped record starts again with a sender of its own.
TEST_F(VcallCloseRace, StopOrDeleteFromTheFrameCallback) {
  struct Stopper : EncodedFrameCallBack {
    RecordMain* rec = nullptr;
    bool remove = false;
    int stopAt = 0;
    std::atomic<int> frames{0}, stopped{12345}, badControl{0};
    std::atomic<bool> done{false};
    void onEncodedFrame(const uint8_t*, int, int64_t) override {
      if (++frames != stopAt) return;
      std::atomic<bool> stopping{true};
      std::thread controls([&] {
        while (stopping.load()) {
          const int r = rec->set_bitrate(512);
          if (r != 0 && r != -1) badControl = r;
        }
      });
      if (remove) {
        stopping = false;
        controls.join();
        delete rec;
        stopped = 0;
      } else {
        stopped = rec->stop_record();
        stopping = false;
        controls.join();
      }
      done = true;
    }
  };
  for (bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "deleted" : "stopped");
    ASSERT_EQ(ThreadsNamed("RTPSender"), 0);
    Stopper cb;
    cb.remove = remove;
    cb.stopAt = remove ? 3 : 2;
    std::unique_ptr<RecordMain> owned = startRecord(&cb);
    cb.rec = owned.get();
    if (remove) owned.release();  // the callback deletes it
    ASSERT_TRUE(waitFor([&] { return cb.done.load(); }, 20000)) << "the stop from the callback waits for itself";
    EXPECT_EQ(cb.stopped.load(), 0);
    EXPECT_EQ(cb.badControl.load(), 0);
    EXPECT_TRUE(waitFor([&] { return ThreadsNamed("RTPSender") == 0; }));
    EXPECT_EQ(cb.frames.load(), cb.stopAt);
    if (!remove) {
      EXPECT_FALSE(owned->started());
      EXPECT_EQ(-1, owned->set_bitrate(512));
      // Started again: frames flow from a new sender.
      EXPECT_EQ(0, owned->set_Surface(new IGraphicBufferProducer("camera")));
      EXPECT_EQ(0, owned->configure_record(VCALL_CODEC_AVC, kW, kH, 1024, 15, 1, 0, String16("t")));
      EXPECT_EQ(0, owned->start_record());
      const int before = cb.frames.load();
      EXPECT_TRUE(waitFor([&] { return cb.frames.load() >= before + 2; }));
      EXPECT_EQ(0, owned->stop_record());
    }
  }
}

}  // namespace
