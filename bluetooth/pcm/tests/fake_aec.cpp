/*
 * Copies the near frame to the output and records what the caller passes in, under one mutex in a
 * shared record. Tests set a result or a delay there, and should call reset first.
 */
#include "fake_aec.h"

#include <hu/clock.h>

#include <cstdlib>
#include <cstring>

struct QV_AEC_Instance {
  int n;
};

namespace fakeaec {

Record& rec() {
  static Record r;
  return r;
}

size_t frames() {
  std::lock_guard<std::mutex> lk(rec().mu);
  return rec().frames.size();
}

// Leaves params and hooks as the last init set them.
void reset() {
  std::lock_guard<std::mutex> lk(rec().mu);
  rec().init_result = 0;
  rec().process_ns = 0;
  rec().inits = rec().finishes = 0;
  rec().frames.clear();
}

}  // namespace fakeaec

using fakeaec::rec;

extern "C" int32_t QV_AEC_Init(QV_AEC_Instance** handle, QV_AEC_Params params, QV_AEC_Hooks hooks) {
  std::lock_guard<std::mutex> lk(rec().mu);
  rec().inits++;
  rec().params = params;
  rec().hooks = hooks;
  // A failed init is still counted and its arguments kept, but the handle is not written.
  if (rec().init_result < 0) return rec().init_result;
  *handle = new QV_AEC_Instance{params.frame_len};
  return 0;
}

extern "C" void QV_AEC_Process(QV_AEC_Instance* h, const int16_t* near_frame, int16_t* far_frame, int16_t* out) {
  int64_t ns;
  {
    std::lock_guard<std::mutex> lk(rec().mu);
    rec().frames.push_back({{near_frame, near_frame + h->n}, {far_frame, far_frame + h->n}});
    ns = rec().process_ns;
  }
  memcpy(out, near_frame, (size_t)h->n * 2);
  // Sleeps after the lock is released, so a test can read the record while a frame is being
  // processed.
  if (ns > 0) hu_sleep_ns(ns);
}

extern "C" int32_t QV_AEC_Control(QV_AEC_Instance*, int32_t, int32_t) { return 0; }

extern "C" void QV_AEC_Finish(QV_AEC_Instance* h) {
  std::lock_guard<std::mutex> lk(rec().mu);
  rec().finishes++;
  delete h;
}
