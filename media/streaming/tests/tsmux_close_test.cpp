// A muxer instance closed while a frame write is inside it, held in a slow
// host write (a 512-byte file cache, so one frame takes hundreds of them),
// and closed from inside the host write itself.
#include <gtest/gtest.h>
#include <hu/testroot.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "call_hold.h"
#include "muxer_fixture.h"

using namespace tstest;

namespace {

using namespace std::chrono_literals;

mediatest::CallHold g_write_hold;
// Run by the host write that takes the countdown to 0, on the writing thread
// (set before that thread starts, cleared once it has ended).
std::function<void()> g_in_write;
std::atomic<int> g_in_write_countdown{0};

size_t slow_fwrite(const void* b, size_t s, size_t c, void* f) {
  g_write_hold.on_call();
  if (g_in_write_countdown.load() > 0 && g_in_write_countdown.fetch_sub(1) == 1) g_in_write();
  return fwrite(b, s, c, static_cast<FILE*>(f));
}

constexpr uint32_t kFileFlags = 0x100004;  // single program, PCR on video
constexpr size_t kFrame = 256 * 1024;

struct Write {
  int32_t result;
  uintptr_t produced;
};

Write write_frame(void* h, uintptr_t id, const std::vector<uint8_t>& data, uint32_t ms) {
  tsm_frame_record r{};
  r.stream_id = id;
  r.length = data.size();
  r.data = data.data();
  r.time_ms = ms;
  r.pcr_ms = ms;
  r.key = 1;
  tsm_write_output o{};
  const int32_t result = QVR_TS_MUX(TSM_OP_WRITE, h, &r, &o);
  return {result, o.produced};
}

// The calls a third thread makes while the instance closes: every one is
// refused, with the global "no instance" error, and touches nothing.
void third_thread_calls_are_refused(void* h, uintptr_t video) {
  auto calls = std::async(std::launch::async, [h, video] {
    std::vector<int32_t> r;
    r.push_back(write_frame(h, video, std::vector<uint8_t>(100, 1), 80).result);
    r.push_back(__atomic_load_n(&g_tsm_lLastError, __ATOMIC_RELAXED));
    tsm_program_record p{0};
    tsm_id_output id{};
    r.push_back(QVR_TS_MUX(TSM_OP_ADD_PROGRAM, h, &p, &id));
    r.push_back(QVR_TS_MUX(TSM_OP_LAST_ERROR, h, nullptr, nullptr));
    r.push_back(QVR_TS_MUX(TSM_OP_CLOSE, h, nullptr, nullptr));
    return r;
  });
  ASSERT_EQ(calls.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(calls.get(), (std::vector<int32_t>{0, TSM_ERR_NO_INSTANCE, 0, TSM_ERR_NO_INSTANCE, 0}));
}

// The recording holds the whole frame and ends with the trailer.
void expect_whole_recording(const std::string& path) {
  auto f = read_file(path);
  ASSERT_GE(f.size(), 188u);
  ASSERT_EQ(0u, f.size() % 188);
  size_t video = 0;
  for (const Packet& k : packets(f))
    if (k.pid == 0x1011) video += k.data.size();
  EXPECT_EQ(14 + kFrame, video) << "PES header and frame";
  const uint8_t* t = f.data() + f.size() - 188;
  EXPECT_EQ(0, std::memcmp(t, "\x47\x1F\xFF\x00QVRSINFOCONT", 16)) << "the trailer is last";
}

// A frame goes to the host in one write (past the cache); the close's own
// trailer in the last one.
TEST(TsMuxCloseRace, CloseWhileACallWaitsInTheHostWrite) {
  enum Kind { kFrameWriteHeld, kCloseFromTheWrite, kCloseHeld };
  struct Row {
    const char* what;
    Kind kind;
  };
  const Row rows[] = {
      {"close while a frame write waits in the host write", kFrameWriteHeld},
      {"close from inside the frame's host write", kCloseFromTheWrite},
      {"calls while the close waits in its own host write", kCloseHeld},
  };
  hu::test::TempRoot root;
  const std::string path = root.dir() + "/closed.ts";
  std::vector<uint8_t> frame(kFrame, 0x5A);
  for (int round = 0; round < 4; round++) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + ", round " + std::to_string(round));
      std::remove(path.c_str());
      tsm_open_record o = open_record(path.c_str(), 0, kFileFlags, 200);
      o.cache_size = 512;
      o.fwrite = reinterpret_cast<void*>(slow_fwrite);
      Mux mux;
      ASSERT_TRUE(mux.open(o));
      uintptr_t video = 0;
      ASSERT_EQ(1, mux.stream(mux.program(), TSM_KIND_H264, nullptr, &video));
      void* h = mux.h;
      mux.h = nullptr;  // closed here, not by the fixture
      if (row.kind == kCloseFromTheWrite) {
        std::atomic<bool> closed{false};
        g_in_write = [&] {
          EXPECT_EQ(0, QVR_TS_MUX(TSM_OP_CLOSE, h, nullptr, nullptr));
          closed = true;
          third_thread_calls_are_refused(h, video);
        };
        g_in_write_countdown = 1;
        auto writer = std::async(std::launch::async, [&] { return write_frame(h, video, frame, 40); });
        if (writer.wait_for(20s) != std::future_status::ready) {
          ADD_FAILURE() << "the close from the host write waits for the write it is in";
          std::abort();  // the writer still uses the instance: no way on
        }
        EXPECT_EQ(1, writer.get().result) << "the write the close came from goes on whole";
        EXPECT_TRUE(closed.load());
        g_in_write = nullptr;
      } else {
        std::future<Write> writer;
        if (row.kind == kCloseHeld) {
          ASSERT_EQ(1, write_frame(h, video, frame, 40).result);
        }
        g_write_hold.arm(1);
        if (row.kind == kFrameWriteHeld) {
          writer = std::async(std::launch::async, [&] { return write_frame(h, video, frame, 40); });
          ASSERT_TRUE(g_write_hold.wait_held());
        }
        auto closing = std::async(std::launch::async, [h] { return QVR_TS_MUX(TSM_OP_CLOSE, h, nullptr, nullptr); });
        ASSERT_TRUE(g_write_hold.wait_held());
        // The close has begun once a call is refused.
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (QVR_TS_MUX(TSM_OP_LAST_ERROR, h, nullptr, nullptr) != TSM_ERR_NO_INSTANCE &&
               std::chrono::steady_clock::now() < until)
          std::this_thread::yield();
        third_thread_calls_are_refused(h, video);
        EXPECT_EQ(closing.wait_for(0s), std::future_status::timeout) << "the close waits for the write";
        for (int i = 0; i < round; i++) std::this_thread::yield();
        g_write_hold.release();
        if (writer.valid()) {
          ASSERT_EQ(writer.wait_for(20s), std::future_status::ready);
          EXPECT_EQ(1, writer.get().result);
        }
        ASSERT_EQ(closing.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(0, closing.get());
      }
      expect_whole_recording(path);
    }
  }
}

}  // namespace
