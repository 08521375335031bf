#include <hu/repeatlog.h>

#include <android/log.h>
#include <hu/clock.h>

#include <cstdio>
#include <cstring>

namespace hu {
namespace {

// Runs kept per place: the oldest ends when another format begins.
constexpr size_t kMaxRuns = 8;

}  // namespace

RepeatLog::RepeatLog(int priority, const char* tag, RepeatLogSink sink, int64_t interval_ms)
    : priority_(priority),
      tag_(tag ? tag : ""),
      sink_(sink),
      interval_ns_((interval_ms > 0 ? interval_ms : 1) * 1000000) {}

void RepeatLog::writeLocked(const Run& r, const char* suffix) {
  std::string line = r.text;
  if (suffix) {
    // The suffix goes before the line's own ending.
    size_t end = line.size();
    while (end > 0 && (line[end - 1] == '\n' || line[end - 1] == '\r' || line[end - 1] == ' ')) end--;
    line.insert(end, suffix);
  }
  if (sink_)
    sink_(r.priority, r.tag.c_str(), line.c_str());
  else
    __android_log_write(r.priority, r.tag.c_str(), line.c_str());
}

void RepeatLog::endLocked(const Run& r) {
  if (r.total < 2) return;
  char suffix[64];
  snprintf(suffix, sizeof suffix, " [ended after %llu times]", (unsigned long long)r.total);
  writeLocked(r, suffix);
}

bool RepeatLog::fail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  bool r = vfail(priority_, tag_.c_str(), fmt, ap);
  va_end(ap);
  return r;
}

bool RepeatLog::vfail(int priority, const char* tag, const char* fmt, va_list ap) {
  if (!fmt) fmt = "";
  char text[1024];
  vsnprintf(text, sizeof text, fmt, ap);
  const int64_t now = hu_clock_monotonic_ns();
  std::lock_guard<std::mutex> lk(mu_);
  Run* run = nullptr;
  for (Run& r : runs_)
    if (r.key == fmt) run = &r;
  if (run) {
    const int64_t gap = now - run->last_fail_ns;
    if (gap >= 0 && gap <= interval_ns_) {
      run->total++;
      run->since_line++;
      run->last_fail_ns = now;
      run->text = text;
      run->priority = priority;
      if (now - run->last_line_ns >= interval_ns_) {
        char suffix[80];
        snprintf(suffix, sizeof suffix, " [repeated %llu times, %llu in all]", (unsigned long long)run->since_line,
                 (unsigned long long)run->total);
        writeLocked(*run, suffix);
        run->since_line = 0;
        run->last_line_ns = now;
      }
      return false;
    }
    // Quiet for longer than the interval: that run ended.
    endLocked(*run);
  } else {
    if (runs_.size() >= kMaxRuns) {
      size_t oldest = 0;
      for (size_t i = 1; i < runs_.size(); i++)
        if (runs_[i].last_fail_ns < runs_[oldest].last_fail_ns) oldest = i;
      endLocked(runs_[oldest]);
      runs_.erase(runs_.begin() + (long)oldest);
    }
    runs_.emplace_back();
    run = &runs_.back();
    run->key = fmt;
  }
  run->text = text;
  run->tag = tag ? tag : "";
  run->priority = priority;
  run->total = 1;
  run->since_line = 0;
  run->last_line_ns = now;
  run->last_fail_ns = now;
  active_.store((int)runs_.size(), std::memory_order_relaxed);
  writeLocked(*run, nullptr);
  return true;
}

void RepeatLog::ok() {
  if (active_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::mutex> lk(mu_);
  for (const Run& r : runs_) endLocked(r);
  runs_.clear();
  active_.store(0, std::memory_order_relaxed);
}

uint64_t RepeatLog::pending() const {
  std::lock_guard<std::mutex> lk(mu_);
  uint64_t n = 0;
  for (const Run& r : runs_) n += r.total;
  return n;
}

}  // namespace hu
