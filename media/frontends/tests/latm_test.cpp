// LATM front end: access units of a LOAS file equal the AAC packets it was
// made from; raw elements, resynchronisation and bad input.
#include <gtest/gtest.h>
#include <hu/clock.h>
#include <latmcore.h>
#include <mediahost.h>

#include <atomic>
#include <random>
#include <thread>

#include "call_hold.h"
#include "media_files.h"

extern "C" {
int32_t Latm_Init(void** parser, latm_alloc_fn alloc, latm_free_fn free, uint32_t flags, uint32_t max_frame,
                  void* reserved);
int32_t Latm_Close(void* parser);
int32_t Latm_GetFrame(void* parser, const uint8_t* in, uint32_t in_size, const uint8_t** frame,
                      uint32_t* frame_size, uint32_t* consumed);
int32_t Latm_GetHeaderType(void* parser);
void latm_dmx_set_frame_hook(void (*hook)(void));
}

using mediatest::media;

namespace {

struct LatmFixture : ::testing::Test {
  mediahost::Host host;
  void* parser = nullptr;
  void SetUp() override {
    media_host_record h = host.common();
    ASSERT_EQ(Latm_Init(&parser, h.alloc, h.free, 0, 0, nullptr), 0);
  }
  void TearDown() override {
    // The close comes before the block count, because the parser's memory came from this host's
    // allocator.
    EXPECT_EQ(Latm_Close(parser), 0);
    EXPECT_EQ(host.live_blocks(), 0);
  }
};

TEST_F(LatmFixture, LoasFramesEqualTheSourcePackets) {
  auto d = mediatest::read_file(media("audio.latm"));
  auto list = mediatest::packet_list("audio.m4a");
  // Guards against a missing or short list making the comparison below meaningless.
  ASSERT_GT(list.size(), 50u);
  size_t at = 0, n = 0;
  while (at < d.size()) {
    const uint8_t* f = nullptr;
    uint32_t size = 0, used = 0;
    // Each call is offered all the remaining bytes and must deliver one frame; `used` then moves
    // the start to the next element. A success that consumed nothing could not loop forever, since
    // n would run into the list's size.
    int32_t r = Latm_GetFrame(parser, d.data() + at, (uint32_t)(d.size() - at), &f, &size, &used);
    ASSERT_EQ(r, 0) << n;
    ASSERT_LT(n, list.size());
    EXPECT_EQ((int)size, list[n].size) << n;
    at += used;
    n++;
  }
  EXPECT_EQ(n, list.size());
  EXPECT_EQ(Latm_GetHeaderType(parser), 2);
  uint32_t rate = 0, ch = 0, aot = 0;
  ASSERT_EQ(latm_parser_get_config(parser, &rate, &ch, &aot), 0);
  EXPECT_EQ(rate, 44100u);
  EXPECT_EQ(ch, 1u);
  EXPECT_EQ(aot, 2u);
}

TEST_F(LatmFixture, ResyncShortAndBadInput) {
  auto d = mediatest::read_file(media("audio.latm"));
  std::vector<uint8_t> junk{1, 2, 3, 4, 5};
  junk.insert(junk.end(), d.begin(), d.begin() + 400);
  const uint8_t* f = nullptr;
  uint32_t size = 0, used = 0;
  ASSERT_EQ(Latm_GetFrame(parser, junk.data(), (uint32_t)junk.size(), &f, &size, &used), 0);
  EXPECT_GT(size, 0u);
  // The count includes the five junk bytes skipped ahead of the element, so the caller can advance
  // by it alone.
  EXPECT_GT(used, 5u);
  // Half an element: more data is needed; nothing of it is consumed.
  ASSERT_EQ(Latm_GetFrame(parser, d.data(), 10, &f, &size, &used), LATM_NEED_DATA);
  EXPECT_EQ(used, 0u);
  // An element whose length field runs past its bytes is skipped.
  std::vector<uint8_t> bad{0x56, 0xE0, 0x04, 0x40, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(Latm_GetFrame(parser, bad.data(), (uint32_t)bad.size(), &f, &size, &used), LATM_BAD);
  // The low 13 bits of 56 E0 04 give a length of 4; with the 3 header bytes that is 7, the whole
  // buffer.
  EXPECT_EQ(used, bad.size());
  EXPECT_EQ(Latm_GetFrame(nullptr, bad.data(), 3, &f, &size, &used), LATM_BAD);
}

// Global because the hook is a plain function pointer without an argument to carry state.
mediatest::CallHold g_hold;
void HoldFrame() { g_hold.on_call(); }

// A frame request in progress on another thread while the parser is closed:
// the close waits for it, requests that start meanwhile are refused, and
// the parser's memory goes once.
TEST(LatmCloseRace, CloseWhileAFrameIsInProgress) {
  auto d = mediatest::read_file(media("audio.latm"));
  ASSERT_FALSE(d.empty());
  latm_dmx_set_frame_hook(HoldFrame);
  std::mt19937 rng(162);
  for (int round = 0; round < 20; round++) {
    mediahost::Host host;
    media_host_record h = host.common();
    void* parser = nullptr;
    ASSERT_EQ(Latm_Init(&parser, h.alloc, h.free, 0, 0, nullptr), 0);
    // The argument varies from 1 to 8 between rounds, and the fixed seed repeats the same sequence
    // on each run.
    g_hold.arm(1 + (int)(rng() % 8));
    std::atomic<bool> stop{false};
    std::atomic<int32_t> strange{0};
    std::thread player([&, mine = parser] {
      size_t at = 0;
      while (!stop.load()) {
        const uint8_t* f = nullptr;
        uint32_t size = 0, used = 0;
        int32_t r = Latm_GetFrame(mine, d.data() + at, (uint32_t)(d.size() - at), &f, &size, &used);
        if (r != LATM_OK && r != LATM_NEED_DATA && r != LATM_BAD) strange.store(r);
        // Starts again from the first byte at the end of the data or after any result but success,
        // so requests keep coming until `stop` is set.
        at = r == LATM_OK && at + used < d.size() ? at + used : 0;
      }
    });
    const bool held = g_hold.wait_held();
    // Set while the player is still held, so that after its release it leaves the loop instead of
    // using a parser that may be closed.
    stop.store(true);
    if (!held) {
      // The player must be released and joined before FAIL returns, since destroying a joinable
      // thread terminates the process.
      g_hold.release();
      player.join();
      FAIL() << "round " << round << ": no request held";
    }
    int32_t closed = 12345;
    // The close blocks until the held request ends, so it needs its own thread; this one has to
    // stay free to probe and release.
    std::thread closer([&, theirs = parser] { closed = Latm_Close(theirs); });
    // Ten seconds at most: a close that never starts refusing requests fails the check below
    // instead of hanging the test.
    const int64_t deadline = hu_clock_monotonic_ns() + 10'000'000'000;
    int32_t probe = 0;
    for (;;) {  // a request without input reads nothing; refused once the close began
      const uint8_t* f = nullptr;
      uint32_t size = 0, used = 0;
      probe = Latm_GetFrame(parser, nullptr, 0, &f, &size, &used);
      if (probe == LATM_BAD || hu_clock_monotonic_ns() > deadline) break;
      std::this_thread::yield();
    }
    EXPECT_EQ(probe, LATM_BAD) << "round " << round;
    // Released only after the probe loop has ended, so a refusal seen there happened while the
    // frame request was still in progress.
    g_hold.release();
    player.join();
    // `closed` is a plain integer written by the closer, so it may be read only after this join.
    closer.join();
    EXPECT_EQ(closed, LATM_OK);
    EXPECT_EQ(strange.load(), 0);
    EXPECT_EQ(host.live_blocks(), 0);
  }
  latm_dmx_set_frame_hook(nullptr);
}

}  // namespace
