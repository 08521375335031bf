// A recording stand-in for the canceller's interface: what the hands-free
// device passes in, frame by frame. The output frame is the near frame.
#pragma once
#include <cstdint>
#include <mutex>
#include <vector>

#include "qv_aec.h"

namespace fakeaec {

struct Frame {
  std::vector<int16_t> near_frame, far_frame;
};

struct Record {
  std::mutex mu;
  int32_t init_result = 0;
  // Time each frame takes on the clock seam (an overloaded canceller).
  int64_t process_ns = 0;
  int inits = 0, finishes = 0;
  QV_AEC_Params params{};
  QV_AEC_Hooks hooks{};
  std::vector<Frame> frames;
};

Record& rec();
size_t frames();
void reset();

}  // namespace fakeaec
