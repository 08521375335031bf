// The transcoder's encoding thread inside an encode or a header request
// while another thread closes the encoder: a call waiting for the driver's
// answer has its wait ended and returns the failure, the close waits for it
// and frees nothing in use, and calls after it find no encoder.
#include "venc_fixture.h"

#include <hu/timestill.h>

#include <functional>
#include <random>

using namespace venctest;
namespace sim = simvpuenc;

namespace {

constexpr int kW = 176, kH = 144;

class VencCloseRace : public VencTest {
 public:
  int32_t vpu_init() {
    venc_vpu_init_rec r{};
    r.codec = sim::kCodecH264;
    r.width = kW;
    r.height = kH;
    r.frame_rate = 30;
    r.bit_rate = 500;
    r.key_interval = 30;
    venc_vpu_init_opts o{1};
    return venc_vpu(VENC_OP_INIT, 0, &r, &o);
  }
  int32_t vpu_header() {
    venc_vpu_header_req q{};
    return venc_vpu(VENC_OP_SEQ_HEADER, 0, &q, nullptr);
  }
  int32_t vpu_encode(int t) {
    uintptr_t luma = put_frame(kW, kH, t);
    venc_vpu_enc_in in{};
    in.luma = luma;
    in.cb = luma + (uintptr_t)kW * kH;
    in.cr = in.cb + (uintptr_t)kW * kH / 4;
    in.change_flags = VENC_CHANGE_NONE;
    venc_vpu_enc_out out{};
    return venc_vpu(VENC_OP_ENCODE, 0, &in, &out);
  }
  int32_t direct_init() {
    VencH264InitParams p{kW, kH, 500000, 30, 30, 1};
    return QVR_VENC_Init_H264(&p);
  }
  // The first call of an instance gives the header, later ones pictures.
  int32_t direct_encode(int t) {
    planes_[0] = put_frame(kW, kH, t, t & 1);
    planes_[1] = planes_[0] + (uintptr_t)kW * kH;
    planes_[2] = planes_[1] + (uintptr_t)kW * kH / 4;
    VencH264EncodeInput in{};
    in.frame = reinterpret_cast<uintptr_t>(planes_);
    VencH264EncodeOutput o{};
    return QVR_VENC_Enc(&in, &o);
  }
  // Real time: the virtual clock may stand still meanwhile.
  static bool wait_for_command(unsigned long req, size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (count_commands(req) < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    return true;
  }

 private:
  uintptr_t planes_[3] = {};
};

// A call that waits for the driver (which never answers) when the closer
// comes: its wait ends at once. Virtual time stands still: a close that left
// the call to its 10-second poll of the driver would never return, whatever
// the load.
TEST_F(VencCloseRace, CloseEndsTheDriverWaitOfACallInProgress) {
  struct Case {
    const char* name;
    std::function<int32_t(VencCloseRace*)> init;
    unsigned long blocked;  // the command that is never answered
    std::function<int32_t(VencCloseRace*)> call;
    int32_t ended;  // the call's answer once its wait was ended
    std::function<int32_t(VencCloseRace*)> close;
    int32_t closed;
    std::function<int32_t(VencCloseRace*)> after;  // a call once closed
    int32_t after_answer;
  };
  auto vpu_close = [](VencCloseRace*) { return venc_vpu(VENC_OP_CLOSE, 0, nullptr, nullptr); };
  auto vpu_encode = [](VencCloseRace* t) { return t->vpu_encode(1); };
  auto direct_close = [](VencCloseRace*) { return QVR_VENC_Close(); };
  auto direct_encode = [](VencCloseRace* t) { return t->direct_encode(1); };
  const Case cases[] = {
      {"vpu encode, closed", [](VencCloseRace* t) { return t->vpu_init() || t->vpu_header() || t->vpu_header(); },
       sim::kEncode, vpu_encode, -VENC_ERR_HANGUP, vpu_close, 0, vpu_encode, -1},
      {"vpu header, closed", [](VencCloseRace* t) { return t->vpu_init(); }, sim::kPutHeader,
       [](VencCloseRace* t) { return t->vpu_header(); }, -VENC_ERR_HANGUP, vpu_close, 0, vpu_encode, -1},
      {"vpu encode, opened again",
       [](VencCloseRace* t) { return t->vpu_init() || t->vpu_header() || t->vpu_header(); }, sim::kEncode,
       vpu_encode, -VENC_ERR_HANGUP, [](VencCloseRace* t) { return t->vpu_init(); }, 0,
       [](VencCloseRace* t) { return t->vpu_header(); }, 0},
      // The direct encoder's first call produced the header.
      {"direct encode, closed", [](VencCloseRace* t) { return t->direct_init() || t->direct_encode(0); },
       sim::kEncode, direct_encode, -1, direct_close, 0, direct_encode, -1},
      {"direct header, closed", [](VencCloseRace* t) { return t->direct_init(); }, sim::kPutHeader,
       direct_encode, -1, direct_close, 0, direct_encode, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hu::VirtualClock clock;
    simvpuenc::uninstall();
    ASSERT_EQ(simvpuenc::install(), 0);
    ASSERT_EQ(c.init(this), 0);
    sim::knobs().never_done[c.blocked] = true;
    const size_t before = count_commands(c.blocked);
    int32_t answer = 12345;
    std::thread encoder([&] { answer = c.call(this); });
    const bool waiting = wait_for_command(c.blocked, before + 1);
    EXPECT_TRUE(waiting);
    int32_t closed = 12345;
    int64_t ms = 0;
    EXPECT_TRUE(hu::test::returns_with_time_still(clock, [&] {
      closed = c.close(this);
      encoder.join();
    }, &ms)) << "the close left the call to its poll's time-out";
    printf("%s: closed in %lld ms\n", c.name, (long long)ms);
    EXPECT_EQ(closed, c.closed);
    EXPECT_EQ(answer, c.ended);
    sim::knobs().never_done[c.blocked] = false;
    EXPECT_EQ(c.after(this), c.after_answer);
    ENCODER_CLOSE();
    venc_vpu(VENC_OP_CLOSE, 0, nullptr, nullptr);
  }
}

// Encodes back to back, closed at a varied moment: each encode answers its
// picture or the failure, and none touches what the close freed.
TEST_F(VencCloseRace, CloseAtAVariedMomentOfFreeRunningEncodes) {
  struct Case {
    const char* name;
    std::function<int32_t(VencCloseRace*)> init;
    std::function<int32_t(VencCloseRace*, int)> call;
    std::function<int32_t()> close;
  };
  const Case cases[] = {
      {"vpu", [](VencCloseRace* t) { return t->vpu_init() || t->vpu_header() || t->vpu_header(); },
       [](VencCloseRace* t, int i) { return t->vpu_encode(i); },
       [] { return venc_vpu(VENC_OP_CLOSE, 0, nullptr, nullptr); }},
      {"direct", [](VencCloseRace* t) { return t->direct_init(); },
       [](VencCloseRace* t, int i) { return t->direct_encode(i); }, [] { return QVR_VENC_Close(); }},
  };
  std::mt19937 rng(162);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 25; round++) {
      ASSERT_EQ(c.init(this), 0);
      std::atomic<int> done{0}, strange{0}, after_close{0};
      std::atomic<bool> closed{false}, stop{false};
      std::thread encoder([&] {
        for (int i = 0; !stop.load(); i++) {
          const bool was_closed = closed.load();
          int32_t r = c.call(this, i);
          if (was_closed ? r != -1 : (r != 0 && r != -1 && r != -VENC_ERR_HANGUP)) strange.store(r == 0 ? 1 : r);
          if (was_closed) after_close.fetch_add(1);
          done.fetch_add(1);
        }
      });
      const int k = (int)(rng() % 4);
      const int64_t deadline = hu_clock_monotonic_ns() + 10'000'000'000;
      while (done.load() < k && hu_clock_monotonic_ns() < deadline) std::this_thread::yield();
      for (unsigned spin = rng() % 20000; spin > 0; spin--) std::atomic_signal_fence(std::memory_order_seq_cst);
      EXPECT_EQ(c.close(), 0) << "round " << round;
      closed.store(true);
      while (after_close.load() < 1 && hu_clock_monotonic_ns() < deadline) std::this_thread::yield();
      stop.store(true);
      encoder.join();
      EXPECT_EQ(strange.load(), 0) << "round " << round;
      EXPECT_GE(after_close.load(), 1) << "round " << round;
      EXPECT_EQ(sim::used_bytes(), 0u) << "round " << round;
    }
  }
}

}  // namespace
