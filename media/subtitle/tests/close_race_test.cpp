// A player's playback thread inside a seek or a frame request while its UI
// thread closes the subtitle: the call ends with its answer or the failure,
// the close frees nothing still in use, and calls after the close find
// nothing open. Long files (4,000 captions) make the seeks long.
#include "subtitle_fixture.h"

#include <hu/clock.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <random>
#include <thread>

using namespace subtitle_test;

namespace {

constexpr int kCaptions = 4000;
constexpr int32_t kLastMs = kCaptions * 2000;

std::string Clock(int32_t ms, char frac_sep, int frac_digits) {
  char b[32];
  if (frac_digits == 3)
    snprintf(b, sizeof b, "%02d:%02d:%02d%c%03d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, frac_sep, ms % 1000);
  else
    snprintf(b, sizeof b, "%02d:%02d:%02d%c%02d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, frac_sep,
             ms % 1000 / 10);
  return b;
}

std::string SubRip() {
  std::string s;
  for (int i = 0; i < kCaptions; i++)
    s += std::to_string(i + 1) + "\r\n" + Clock(i * 2000 + 500, ',', 3) + " --> " + Clock(i * 2000 + 1500, ',', 3) +
         "\r\nCaption number " + std::to_string(i) + " of the film\r\n\r\n";
  return s;
}

std::string SubViewer() {
  std::string s = "[INFORMATION]\r\n[TITLE]A film\r\n[END INFORMATION]\r\n[SUBTITLE]\r\n";
  for (int i = 0; i < kCaptions; i++)
    s += Clock(i * 2000 + 500, '.', 2) + "," + Clock(i * 2000 + 1500, '.', 2) + "\r\nCaption " + std::to_string(i) +
         "[br]second line\r\n\r\n";
  return s;
}

// Two language classes interleaved: seeks move two slots.
std::string Sami() {
  std::string s =
      "<SAMI>\r\n<HEAD>\r\n<STYLE TYPE=\"text/css\">\r\n<!--\r\n.ENCC { Name:English; lang:en-US; }\r\n"
      ".KRCC { Name:Korean; lang:ko-KR; }\r\n-->\r\n</STYLE>\r\n</HEAD>\r\n<BODY>\r\n";
  for (int i = 0; i < kCaptions; i++)
    s += "<SYNC Start=" + std::to_string(i * 2000 + 500) + "><P Class=" + (i % 2 ? "KRCC" : "ENCC") + ">caption " +
         std::to_string(i) + "\r\n";
  return s + "</BODY>\r\n</SAMI>\r\n";
}

// One call of the playback thread: its answer, and whether that answer is
// one the call may give while open (`open`) or once closed.
struct Call {
  const char* name;
  std::function<int(std::mt19937&)> run;
  std::vector<int> open_answers;
  int closed_answer;
};

int Seek(std::mt19937& rng) { return qvrSubtitle_seek((int32_t)(rng() % kLastMs)); }

int SeekThenFrames(std::mt19937& rng) {
  int r = qvrSubtitle_seek((int32_t)(rng() % kLastMs));
  if (r != 0) return r;
  uint8_t* text = nullptr;
  uint32_t slot = 0, lines = 0, len = 0;
  int32_t start = 0, end = 0;
  for (int i = 0; i < 3 && r == 0; i++) r = qvrSubtitle_getFrame(&slot, &start, &end, &lines, &len, &text);
  return r;
}

int Classes(std::mt19937& rng) {
  uint32_t n = 0;
  if (qvrSubtitle_getClassNums(&n) != 0) return 1;
  char* name = nullptr;
  if (qvrSubtitle_getClassName((int32_t)(rng() % n), &name) != 0) return 1;
  int32_t pick[2] = {1, 0};
  return qvrSubtitle_selectClass(rng() % 2 + 1, pick);
}

struct Case {
  const char* file;
  std::string (*content)();
  Call call;
};

class CloseRaceTest : public SubtitleTest {};

TEST_F(CloseRaceTest, CloseWhileACallRunsOnAnotherThread) {
  const Call seek{"seek", Seek, {0, 1}, 0};
  const Call frames{"seek+frames", SeekThenFrames, {0, 1}, 1};
  const Call classes{"classes", Classes, {0, 1}, 1};
  const Case cases[] = {
      {"m.srt", SubRip, seek},      {"m.srt", SubRip, frames}, {"m.sub", SubViewer, seek},
      {"m.sub", SubViewer, frames}, {"m.smi", Sami, frames},   {"m.smi", Sami, classes},
  };
  constexpr int kRounds = 100;
  std::mt19937 rng(162);
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " " + c.call.name);
    Write(c.file, c.content());
    const int rounds = kRounds / (int)(sizeof cases / sizeof cases[0]) + 1;
    for (int r = 0; r < rounds; r++, round++) {
      ASSERT_EQ(Open(), 0);
      std::atomic<int> started{0}, after_close{0}, bad_open{0}, bad_closed{0};
      std::atomic<bool> closed{false}, stop{false};
      std::thread player([&, seed = (unsigned)rng()] {
        std::mt19937 prng(seed);
        while (!stop.load()) {
          const bool was_closed = closed.load();
          started.fetch_add(1);
          int a = c.call.run(prng);
          if (was_closed) {
            if (a != c.call.closed_answer) bad_closed.fetch_add(1);
            after_close.fetch_add(1);
          } else if (std::find(c.call.open_answers.begin(), c.call.open_answers.end(), a) ==
                     c.call.open_answers.end()) {
            bad_open.fetch_add(1);
          }
        }
      });
      // Close at a varied moment: inside the first to fourth call, a varied
      // way into it.
      const int64_t deadline = hu_clock_monotonic_ns() + 10'000'000'000;
      const int k = 1 + round % 4;
      while (started.load() < k && hu_clock_monotonic_ns() < deadline) std::this_thread::yield();
      for (unsigned spin = rng() % 2000; spin > 0; spin--) std::atomic_signal_fence(std::memory_order_seq_cst);
      EXPECT_EQ(qvrSubtitle_close(), 0);
      closed.store(true);
      while (after_close.load() < 2 && hu_clock_monotonic_ns() < deadline) std::this_thread::yield();
      stop.store(true);
      player.join();
      EXPECT_GE(started.load(), k);
      EXPECT_GE(after_close.load(), 2);
      EXPECT_EQ(bad_open.load(), 0) << "round " << r;
      EXPECT_EQ(bad_closed.load(), 0) << "round " << r;
      EXPECT_EQ(pstDivxCaptionParserInfo, nullptr);
    }
    // The engine opens again and reads the whole file as before.
    ASSERT_EQ(Open(), 0);
    ASSERT_EQ(qvrSubtitle_seek(kLastMs / 2), 0);
    Frame f;
    ASSERT_TRUE(Next(&f));
    EXPECT_GE(f.start, kLastMs / 2 - 2000);
    qvrSubtitle_close();
    std::remove((root.dir() + "/sdcard/movies/" + c.file).c_str());
  }
}

}  // namespace
