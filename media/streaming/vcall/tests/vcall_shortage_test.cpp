// The record's and the playback's constructors, configures and starts short
// of memory or descriptors, or with a thread start failing: each answers (0
// or its error), lets no exception out, and a stop and delete after it leave
// nothing running or open.
#include "vcall_fixture.h"

#include <vcallif/VideoCall.h>

#include <hu/failalloc.h>
#include <hu/testproc.h>
#include <physmem.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

using namespace android;

namespace {

class VcallShortage : public ::testing::Test {
 protected:
  void SetUp() override {
    hu::camsim::Config c;
    c.frameRates = "1,15,30";
    hu::camsim::configure(c);
    hu::test::start_hang_guard();
    // The physical memory's backing file stays open once used.
    pmap_t region{};
    ASSERT_EQ(0, pmap_get_info("ump_reserved", &region));
    ASSERT_NE(nullptr, pmap_phys(region.base, 1));
  }
  // A new record or playback on its surface, configured if asked.
  void freshRecord(std::unique_ptr<RecordMain>& rec, bool configured = true) {
    rec.reset(new RecordMain());
    ASSERT_EQ(0, rec->set_Surface(surface_));
    if (configured) {
      ASSERT_EQ(0, rec->configure_record(VCALL_CODEC_AVC, 320, 240, 256, 15, 1, 1, String16("t")));
    }
  }
  void freshPlayback(std::unique_ptr<PlaybackMain>& play, bool configured = true) {
    play.reset(new PlaybackMain());
    ASSERT_EQ(0, play->set_Surface(video_, 1));
    if (configured) {
      ASSERT_EQ(0, play->configure_playback(VCALL_CODEC_AVC, 320, 240));
    }
  }

  vcalltest::Env env_;
  sp<IGraphicBufferProducer> surface_ = new IGraphicBufferProducer("camera");
  sp<IGraphicBufferProducer> video_ = new IGraphicBufferProducer("video");
};

TEST_F(VcallShortage, StartsShortOfMemoryDescriptorsOrThreads) {
  {
    RecordMain warm;
    ASSERT_EQ(0, warm.set_Surface(surface_));
    ASSERT_EQ(0, warm.configure_record(VCALL_CODEC_AVC, 320, 240, 256, 15, 1, 1, String16("t")));
    ASSERT_EQ(0, warm.start_record());
    ASSERT_EQ(0, warm.stop_record());
    PlaybackMain play;
    ASSERT_EQ(0, play.set_Surface(video_, 1));
    ASSERT_EQ(0, play.configure_playback(VCALL_CODEC_AVC, 320, 240));
    ASSERT_EQ(0, play.start_playback());
    ASSERT_EQ(0, play.stop_playback());
  }
  const int fds = hu::test::process_fds(getpid());
  std::unique_ptr<RecordMain> rec;
  std::unique_ptr<PlaybackMain> play;
  // Built in place: the walk sees the constructor's allocations only.
  std::optional<RecordMain> builtRec;
  std::optional<PlaybackMain> builtPlay;
  struct Case {
    const char* what;
    std::function<void()> fresh;  // a configured record or playback
    std::function<int()> start;
    std::function<bool()> started;
    std::function<void()> stop;  // and delete
    // The thread a start that answers 0 must have running (its thread
    // starts are walked too): never 0 without it.
    std::function<bool()> running = nullptr;
  };
  const Case cases[] = {
      // Built short of memory, a record or playback lets nothing out.
      {"RecordMain()", [&] { builtRec.reset(); },
       [&] {
         builtRec.emplace();
         return 0;
       },
       [&] { return builtRec && builtRec->started(); }, [&] { builtRec.reset(); }},
      {"PlaybackMain()", [&] { builtPlay.reset(); },
       [&] {
         builtPlay.emplace();
         return 0;
       },
       [&] { return builtPlay && builtPlay->started(); }, [&] { builtPlay.reset(); }},
      {"configure_record",
       [&] { freshRecord(rec, false); },
       [&] { return rec->configure_record(VCALL_CODEC_AVC, 320, 240, 256, 15, 1, 1, String16("t")); },
       [&] { return rec->started(); },
       [&] {
         rec->stop_record();
         rec.reset();
       }},
      {"configure_playback",
       [&] { freshPlayback(play, false); },
       [&] { return play->configure_playback(VCALL_CODEC_AVC, 320, 240); }, [&] { return play->started(); },
       [&] {
         play->stop_playback();
         play.reset();
       }},
      {"start_record",
       [&] { freshRecord(rec); },
       [&] { return rec->start_record(); }, [&] { return rec->started(); },
       [&] {
         rec->stop_record();
         EXPECT_FALSE(rec->senderRunning());
         rec.reset();
       },
       [&] { return rec->senderRunning(); }},
      {"start_playback",
       [&] { freshPlayback(play); },
       [&] { return play->start_playback(); }, [&] { return play->started(); },
       [&] {
         play->stop_playback();
         play.reset();
       },
       [&] { return play->decoder()->renderRunning(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // With `threads` (the thread walk), a start that answers 0 has its
    // thread running; the other walks stop at once, before it need run.
    const auto after = [&](const std::string& at, int r, bool threads = false) {
      if (r != 0) {
        EXPECT_EQ(-61, r) << at;
        EXPECT_FALSE(c.started()) << at;
      } else if (threads) {
        EXPECT_TRUE(c.started()) << at;
        EXPECT_TRUE(hu::test::wait_started([&] { return c.running(); }, 10000)) << at << ": started without it";
      }
      c.stop();
      EXPECT_EQ(0, ump_sim_live()) << at;
      EXPECT_TRUE(hu::test::wait_started([&] { return hu::test::process_fds(getpid()) == fds; }, 10000))
          << at << ": " << hu::test::process_fd_targets(getpid());
      c.fresh();
    };
    c.fresh();
    const long made = hu::test::walk_failing_allocations(
        c.what, c.start, [&](long n, bool, int r) { after("allocation " + std::to_string(n), r); });
    EXPECT_GT(made, 0);
    hu::test::walk_descriptor_limits(c.what, c.start,
                                     [&](int extra, int r) { after(std::to_string(extra) + " free", r); });
    // Each of its thread starts failing (the camera's, the codecs', the
    // sender's or the render thread): -61 with nothing on, or 0 with its
    // thread running.
    if (c.running) {
      const long started = hu::test::walk_failing_thread_starts(
          c.what, c.start, [&](long n, bool, int r) { after("thread start " + std::to_string(n), r, true); });
      EXPECT_GT(started, 0);
    }
    c.stop();
  }
}

}  // namespace
