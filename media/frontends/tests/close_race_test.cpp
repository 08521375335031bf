// A player's playback thread inside a packet read or a seek of a demuxer
// while its UI thread closes the instance: the read is held inside the
// host's file read (a source as slow as the test wants) until the close has
// begun. The close waits for the call, the call ends through its source with
// its answer or the error, calls that start meanwhile are refused, and
// everything is freed once.
#include <dmx_records.h>
#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/failalloc.h>
#include <hu/testproc.h>
#include <mediahost.h>
#include <mkv_dmx.h>
#include <mp4_dmx.h>
#include <mpg_dmx.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <thread>

#include "call_hold.h"
#include "media_files.h"

using mediatest::media;

namespace {

int64_t DeadlineIn(int64_t seconds) { return hu_clock_monotonic_ns() + seconds * 1'000'000'000; }

// One demuxer as the player drives it. `instance` is the instance (the
// transport stream takes it by value) or what the handle argument points
// to; every thread passes its own copy of it.
struct Subject {
  const char* name;
  std::function<bool(mediahost::Host&, void** instance)> open;
  // One call of the playback thread: a packet, now and then a seek.
  std::function<int32_t(void* instance, std::mt19937& rng)> play;
  std::set<int32_t> answers;  // what a call may answer, closed under it or not
  // A call that reads nothing, and its answer once a close has begun.
  std::function<int32_t(void* instance)> probe;
  int32_t refused;
  std::function<int32_t(void* instance)> close;
  int32_t closed;
  int32_t secondClose;  // a second close's answer while the first waits
};

constexpr uintptr_t kSmallReads = 512;  // many host reads per packet

bool OpenTs(mediahost::Host& host, void** inst) {
  static std::string path = media("h264_aac.ts");
  ts_open_record rec{};
  rec.name = path.c_str();
  rec.host = host.common();
  rec.read_size = kSmallReads;
  ts_open_out out{};
  if (QVR_TS_DMX(TS_OP_OPEN, nullptr, &rec, &out) != 1) return false;
  *inst = out.instance;
  return true;
}

int32_t PlayTs(void* inst, std::mt19937& rng) {
  if (rng() % 6 == 0) {
    uintptr_t in[2] = {rng() % 2000, 0};
    return QVR_TS_DMX(TS_OP_SEEK, inst, in, nullptr);
  }
  dmx_packet_out p{};
  return QVR_TS_DMX(TS_OP_GET_PACKET, inst, nullptr, &p);
}

bool OpenAvi(mediahost::Host& host, void** inst) {
  static std::string path = media("mpeg4_mp3.avi");
  avi_open_record rec{};
  rec.host = host.common();
  rec.name = path.c_str();
  rec.read_size = kSmallReads;
  avi_open_out out{};
  return QVR_AVI_DMX(MEDIA_OP_OPEN, inst, &rec, &out) == 0;
}

int32_t PlayAvi(void* inst, std::mt19937& rng) {
  if (rng() % 6 == 0) {
    uintptr_t in[2] = {rng() % 2000, 0};
    return QVR_AVI_DMX(MEDIA_OP_SEEK, &inst, in, nullptr);
  }
  dmx_packet_out p{};
  return QVR_AVI_DMX(MEDIA_OP_GET_PACKET, &inst, nullptr, &p);
}

bool OpenFlv(mediahost::Host& host, void** inst) {
  static std::string path = media("h264_aac.flv");
  flv_open_record rec{};
  rec.host = host.common();
  rec.name = path.c_str();
  flv_open_out out{};
  return QVR_FLV_DMX(MEDIA_OP_OPEN, inst, &rec, &out) == 0;
}

int32_t PlayFlv(void* inst, std::mt19937& rng) {
  if (rng() % 4 == 0) {
    uintptr_t in[2] = {rng() % 2000, 0};
    return QVR_FLV_DMX(MEDIA_OP_SEEK, &inst, in, nullptr);
  }
  uintptr_t in[3] = {0, 0, 0};
  flv_packet_out p{};
  return QVR_FLV_DMX(MEDIA_OP_GET_PACKET, &inst, in, &p);
}

bool OpenMkv(const char* name, mediahost::Host& host, void** inst) {
  std::string path;
  {
    hu::AllocSpare own;  // the test's, not the demuxer's
    path = media(name);
  }
  mkv_open_record rec{};
  rec.host = host.common();
  rec.name = const_cast<char*>(path.c_str());
  rec.video_cache = rec.audio_cache = rec.main_cache = kSmallReads;
  mkv_open_out out{};
  return QVR_MKV_DMX(0, inst, &rec, &out) == 0;
}

int32_t PlayMkv(void* inst, std::mt19937& rng) {
  if (rng() % 6 == 0) {
    uintptr_t in[2] = {rng() % 2000, 0};
    mkv_packet_out p{};
    return QVR_MKV_DMX(3, &inst, in, &p);
  }
  uintptr_t in[3] = {0, 0, 0};
  mkv_packet_out p{};
  return QVR_MKV_DMX(2, &inst, in, &p);
}

bool OpenMp4(mediahost::Host& host, void** inst) {
  static std::string path = media("h264_aac.mp4");
  mp4_open_record rec{};
  rec.host = host.mp4();
  rec.name = path.c_str();
  rec.cache1 = rec.cache[0] = rec.cache[1] = rec.cache[2] = kSmallReads;
  return QVR_MP4_DMX(0, inst, &rec, nullptr) == 0;
}

int32_t PlayMp4(void* inst, std::mt19937& rng) {
  mp4_packet_out p{};
  if (rng() % 6 == 0) {
    uintptr_t in[2] = {rng() % 2000, 0};
    return QVR_MP4_DMX(3, &inst, in, &p);
  }
  uintptr_t in[3] = {0, 0, 1 + rng() % 2};
  return QVR_MP4_DMX(2, &inst, in, &p);
}

bool OpenMpg(mediahost::Host& host, void** inst) {
  media_ps_host_record ps = host.ps();
  mpg_open_record rec{};
  rec.host = &ps;
  static std::string path = media("mpeg2_mp2.mpg");
  rec.file = host.open_file(path, "rb");
  rec.cache_size = kSmallReads;
  mpg_open_out out{};
  if (QVR_MPG_DEC(0, inst, &rec, &out) == 0) return true;
  if (rec.file) host.close_file(rec.file);
  return false;
}

int32_t PlayMpg(void* inst, std::mt19937& rng) {
  static thread_local std::vector<uint8_t> buf(1 << 20);
  mpg_unit_in in{buf.data(), buf.size(), (intptr_t)(rng() % 20000), 0};
  mpg_unit_out out{};
  return QVR_MPG_DEC(rng() % 6 == 0 ? 3 : 4, &inst, &in, &out);
}

const Subject kSubjects[] = {
    {"ts", OpenTs, PlayTs, {1, 0},
     [](void* i) {
       uintptr_t o[2];
       return QVR_TS_DMX(21, i, nullptr, o);
     },
     0, [](void* i) { return QVR_TS_DMX(TS_OP_CLOSE, i, nullptr, nullptr); }, 1, 0},
    {"avi", OpenAvi, PlayAvi, {0, -1, -2},
     [](void* i) {
       uintptr_t o[2];
       return QVR_AVI_DMX(MEDIA_OP_SELECT_STREAMS, &i, nullptr, o);
     },
     -1, [](void* i) { return QVR_AVI_DMX(MEDIA_OP_CLOSE, &i, nullptr, nullptr); }, 0, -1},
    {"flv", OpenFlv, PlayFlv, {0, -1, -2, -3, -4},
     [](void* i) { return QVR_FLV_DMX(MEDIA_OP_GET_PACKET, &i, nullptr, nullptr); }, -3,
     [](void* i) { return QVR_FLV_DMX(MEDIA_OP_CLOSE, &i, nullptr, nullptr); }, 0, -3},
    {"mkv", [](mediahost::Host& h, void** i) { return OpenMkv("h264_ac3.mkv", h, i); }, PlayMkv,
     {0, -2, -265012, -265031, -265105},
     [](void* i) { return QVR_MKV_DMX(4, &i, nullptr, nullptr); }, -3,
     [](void* i) { return QVR_MKV_DMX(1, &i, nullptr, nullptr); }, 0, -3},
    // The key-frame index build, which close asks to abort.
    {"mkv index", [](mediahost::Host& h, void** i) { return OpenMkv("long.mkv", h, i); },
     [](void* i, std::mt19937&) { return QVR_MKV_DMX(3002, &i, nullptr, nullptr); }, {0, -4, -265020, -265031},
     [](void* i) { return QVR_MKV_DMX(4, &i, nullptr, nullptr); }, -3,
     [](void* i) { return QVR_MKV_DMX(1, &i, nullptr, nullptr); }, 0, -3},
    {"mp4", OpenMp4, PlayMp4, {0, -1, -2, -3, -27007, -27101, -27105, 0},
     [](void* i) {
       uintptr_t v[1] = {7};
       return QVR_MP4_DMX(4097, &i, v, nullptr);
     },
     -27102, [](void* i) { return QVR_MP4_DMX(1, &i, nullptr, nullptr); }, 0, 0},
    {"mpg", OpenMpg, PlayMpg, {0, -1, -2, -3, -4},
     [](void* i) {
       mpg_unit_out o{};
       return QVR_MPG_DEC(2, &i, nullptr, &o);  // no subtitle reader: the end
     },
     -4, [](void* i) { return QVR_MPG_DEC(1, &i, nullptr, nullptr); }, 0, -4},
};

TEST(DemuxCloseRace, CloseWhileAReadOrSeekIsInProgress) {
  constexpr int kRounds = 100;
  const int per_subject = kRounds / (int)(sizeof kSubjects / sizeof kSubjects[0]) + 1;
  std::mt19937 rng(162);
  for (const Subject& s : kSubjects) {
    SCOPED_TRACE(s.name);
    for (int round = 0; round < per_subject; round++) {
      mediahost::Host host;
      mediatest::CallHold hold;
      void* inst = nullptr;
      ASSERT_TRUE(s.open(host, &inst));
      host.before_read = [&hold] { hold.on_call(); };
      // A varied moment: the k-th host read from now, somewhere in a packet
      // read or a seek.
      const int k = 1 + (int)(rng() % 12);
      hold.arm(k);
      std::atomic<bool> stop{false};
      std::atomic<int> strange{0}, last{0};
      std::thread player([&, seed = (unsigned)rng(), mine = inst] {
        std::mt19937 prng(seed);
        while (!stop.load()) {
          int32_t r = s.play(mine, prng);
          last.store(r);
          if (!s.answers.count(r)) strange.store(r == 0 ? 1 : r);
        }
      });
      const bool held = hold.wait_held();
      stop.store(true);  // the player starts no call after the one held
      if (!held) {
        hold.release();
        player.join();
        FAIL() << "round " << round << ": no read held";
      }
      int32_t closed = 12345;
      std::thread closer([&, theirs = inst] { closed = s.close(theirs); });
      // The close has begun once a call that reads nothing is refused; the
      // instance lives on meanwhile, as the held call is still inside.
      const int64_t deadline = DeadlineIn(10);
      int32_t probe = 0;
      while ((probe = s.probe(inst)) != s.refused && hu_clock_monotonic_ns() < deadline) std::this_thread::yield();
      EXPECT_EQ(probe, s.refused) << "round " << round;
      // A second close meanwhile returns at once with its answer: the first
      // frees the instance once the held call has left.
      auto second = std::async(std::launch::async, [&, again = inst] { return s.close(again); });
      EXPECT_EQ(second.wait_for(std::chrono::seconds(10)), std::future_status::ready)
          << "round " << round << ": a second close waits for the call";
      hold.release();
      player.join();
      closer.join();
      EXPECT_EQ(closed, s.closed) << "round " << round;
      EXPECT_EQ(second.get(), s.secondClose) << "round " << round;
      EXPECT_EQ(strange.load(), 0) << "round " << round << ": answer " << strange.load();
      EXPECT_EQ(host.live_blocks(), 0) << "round " << round;
      EXPECT_EQ(host.open_files(), 0) << "round " << round;
      host.before_read = nullptr;
    }
  }
}

// A call that must end by itself; one that does not (a close waiting for the
// call it was made from) ends the run, as nothing can free its thread.
template <typename T>
T EndsInTime(std::future<T>& f, const char* what) {
  if (f.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    std::fprintf(stderr, "%s did not end: a close waits for its own call\n", what);
    std::abort();
  }
  return f.get();
}

// The host's file read closes the instance (a player's source that ends the
// playback from inside its read): the close waits for no call, not even its
// own; calls that start meanwhile (a third thread's) are refused; the read
// in progress ends with its answer or the error, and the instance goes,
// once, as that call leaves.
TEST(DemuxCloseRace, CloseFromInsideAHostRead) {
  std::mt19937 rng(167);
  for (const Subject& s : kSubjects) {
    for (int round = 0; round < 3; round++) {
      SCOPED_TRACE(std::string(s.name) + " round " + std::to_string(round));
      mediahost::Host host;
      void* inst = nullptr;
      ASSERT_TRUE(s.open(host, &inst));
      std::atomic<int> reads{0};
      // A varied moment: the k-th host read of the player's calls.
      const int k = 1 + (int)(rng() % 8);
      int32_t closed = 12345, probed = 12345;
      host.before_read = [&] {
        if (++reads != k) return;
        closed = s.close(inst);
        std::thread third([&, mine = inst] { probed = s.probe(mine); });
        third.join();
      };
      auto player = std::async(std::launch::async, [&, mine = inst, seed = (unsigned)rng()] {
        std::mt19937 prng(seed);
        int32_t r = 0;
        // Calls until one has closed the instance from its read.
        while (reads.load() < k) r = s.play(mine, prng);
        return r;
      });
      const int32_t played = EndsInTime(player, "the closing call");
      EXPECT_EQ(closed, s.closed);
      EXPECT_EQ(probed, s.refused);
      EXPECT_TRUE(s.answers.count(played)) << "answer " << played;
      EXPECT_EQ(host.live_blocks(), 0);
      EXPECT_EQ(host.open_files(), 0);
      host.before_read = nullptr;
    }
  }
}

// An open with each of its allocations failing (the host's and the
// library's own), and with 0 to 5 descriptors free: opened, or refused
// (an instance it leaves is the close's to free); never an exception, and
// once closed nothing kept: no block, no file, no descriptor.
TEST(DemuxShortage, OpenShortOfMemoryOrDescriptorsKeepsNothing) {
  hu::test::start_hang_guard();
  for (const Subject& s : kSubjects) {
    SCOPED_TRACE(s.name);
    const int fds = hu::test::process_fds(getpid());
    auto host = std::make_unique<mediahost::Host>();
    void* inst = nullptr;
    const auto open = [&] { return s.open(*host, &inst); };
    const auto check = [&](const std::string& at, bool opened) {
      // A failed open may leave its instance for the close to free.
      if (opened || inst) {
        EXPECT_EQ(s.close(inst), s.closed) << at;
      }
      inst = nullptr;
      EXPECT_EQ(host->live_blocks(), 0) << at;
      EXPECT_EQ(host->open_files(), 0) << at;
      EXPECT_EQ(fds, hu::test::process_fds(getpid())) << at;
      host.reset();  // one host at a time
      host = std::make_unique<mediahost::Host>();
    };
    check("a first open", open());  // the subject's own first-use set-up
    hu::test::walk_failing_allocations(s.name, open, [&](long n, bool, bool opened) {
      check("allocation " + std::to_string(n), opened);
    });
    hu::test::walk_descriptor_limits(s.name, open, [&](int extra, bool opened) {
      check(std::to_string(extra) + " descriptors free", opened);
    });
  }
}

}  // namespace
