#include <dab/steadylog.h>

#include <android/log.h>

#include <stdarg.h>

namespace dab {

hu::RepeatSummary& SteadyLines() {
  static hu::RepeatSummary* const lines = [] {
    hu::RepeatSummary::Options o;
    o.noun = "lines";
    o.debug_property = "dabsvcd.debug";
    // A round's steps, the sweep's frequencies, the stores of each
    // ensemble: more kinds than a frame link has.
    o.max_kinds = 64;
    // Never destroyed: the engine's threads may still log while the
    // program exits.
    return new hu::RepeatSummary(ANDROID_LOG_INFO, "dabsvcd", o);
  }();
  return *lines;
}

bool SteadyLine(int priority, const char* kind, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  bool written = SteadyLines().vnote(priority, "dabsvcd", kind, nullptr, 0, fmt, ap);
  va_end(ap);
  return written;
}

}  // namespace dab
