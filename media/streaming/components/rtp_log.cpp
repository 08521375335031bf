// The RTP library's log hook: its lines through the platform log, a line
// it repeats counted rather than written per packet.
#include <android/log.h>
#include <hu/repeatlog.h>
#include <ortp/ortp.h>

#include "wfd_components.h"

namespace {

// Errors end with a packet that went out; other lines only with a pause.
hu::RepeatLog& errors() {
  static hu::RepeatLog& l = *new hu::RepeatLog(ANDROID_LOG_ERROR, "ortp");
  return l;
}
hu::RepeatLog& others() {
  static hu::RepeatLog& l = *new hu::RepeatLog(ANDROID_LOG_INFO, "ortp");
  return l;
}

int priority(OrtpLogLevel level) {
  if (level & ORTP_FATAL) return ANDROID_LOG_FATAL;
  if (level & ORTP_ERROR) return ANDROID_LOG_ERROR;
  if (level & ORTP_WARNING) return ANDROID_LOG_WARN;
  if (level & ORTP_MESSAGE) return ANDROID_LOG_INFO;
  return ANDROID_LOG_DEBUG;
}

void hook(const char* domain, OrtpLogLevel level, const char* fmt, va_list args) {
  const int prio = priority(level);
  const char* tag = domain && *domain ? domain : "ortp";
  (prio >= ANDROID_LOG_ERROR ? errors() : others()).vfail(prio, tag, fmt, args);
}

}  // namespace

// After ortp_init, whose first call sets the library's own handler.
extern "C" void wfd_rtp_log_install(void) { ortp_set_log_handler(hook); }

extern "C" void wfd_rtp_log_sent(void) { errors().ok(); }
