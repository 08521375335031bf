/*
 * Funnels typed window requests into one variadic call: each inline helper pairs an operation code
 * with its single argument and hands both to Surface::perform. The code alone tells which type to
 * read back, int64_t for the time stamp and int for the others, and the compiler cannot check that
 * pairing. A picture's time travels separately from its buffer, so it has to be set before the
 * queueBuffer call it belongs to.
 */
#pragma once
// A surface over a producer, driven by window operation codes as the native
// window helpers below send them.
#include <gui/IGraphicBufferProducer.h>

#include <cstdarg>

namespace android {

enum {
  NATIVE_WINDOW_SET_BUFFERS_TIMESTAMP = 7,
  NATIVE_WINDOW_SET_SCALING_MODE = 10,
  NATIVE_WINDOW_API_CONNECT = 13,
  NATIVE_WINDOW_API_DISCONNECT = 14,
  NATIVE_WINDOW_SET_SYNCHRONOUS_MODE = 17,
};
enum { NATIVE_WINDOW_API_EGL = 1, NATIVE_WINDOW_API_CPU = 2, NATIVE_WINDOW_API_MEDIA = 3 };
enum { NATIVE_WINDOW_SCALING_MODE_FREEZE = 0, NATIVE_WINDOW_SCALING_MODE_SCALE_TO_WINDOW = 1 };

class Surface : public RefBase {
 public:
  explicit Surface(const sp<IGraphicBufferProducer>& producer);
  sp<IGraphicBufferProducer> getIGraphicBufferProducer() const { return mProducer; }
  int perform(int operation, ...);
  // Queues the buffer with the time last set (operation 7).
  int queueBuffer(const sp<GraphicBuffer>& buffer, int fenceFd);

 private:
  int performV(int operation, va_list args);
  sp<IGraphicBufferProducer> mProducer;
  std::mutex mLock;
  int64_t mTimestampNs = 0;
};

inline int native_window_set_buffers_timestamp(Surface* s, int64_t ns) {
  return s->perform(NATIVE_WINDOW_SET_BUFFERS_TIMESTAMP, ns);
}
inline int native_window_set_scaling_mode(Surface* s, int mode) {
  return s->perform(NATIVE_WINDOW_SET_SCALING_MODE, mode);
}
inline int native_window_api_connect(Surface* s, int api) { return s->perform(NATIVE_WINDOW_API_CONNECT, api); }
inline int native_window_api_disconnect(Surface* s, int api) {
  return s->perform(NATIVE_WINDOW_API_DISCONNECT, api);
}
inline int native_window_set_synchronous_mode(Surface* s, bool sync) {
  // A bool reaches a variadic function as int anyway; the cast spells out the type to read.
  return s->perform(NATIVE_WINDOW_SET_SYNCHRONOUS_MODE, static_cast<int>(sync));
}

}  // namespace android
