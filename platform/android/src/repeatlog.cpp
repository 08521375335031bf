/*
 * Keeps repeated log lines from flooding the log, in two ways. RepeatLog groups failures into runs
 * by format: the first is written, later ones are counted and reported at intervals, and a success
 * ends the runs. RepeatSummary writes a line when its kind's content changed and folds unchanged
 * ones into a shared summary. Neither has a timer, so counts go out only during a later call or,
 * for RepeatSummary, at destruction. The sink is called with the object's mutex held, so it must
 * not call back into the same object.
 */
#include <hu/repeatlog.h>

#include <android/log.h>
#include <cutils/properties.h>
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

// The first line of a run was already written in full, so a run of one needs no ending. The run
// stays in the list: the caller erases or restarts it.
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

// Returns true when this failure began a run and was written in full, false when it was counted,
// even if that produced a repeat line. The key is the format, not the finished text, so failures
// with different arguments share a run.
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
      // With an interval of 1000 ms and a failure every 300 ms from 0, those at 300, 600 and 900
      // are only counted; the one at 1200 writes "repeated 4 times, 5 in all".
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
  // Mirrors the size of the list so that ok() can tell without the mutex that there is nothing to
  // end.
  active_.store((int)runs_.size(), std::memory_order_relaxed);
  writeLocked(*run, nullptr);
  return true;
}

// Ends the runs of every format. A failure that another thread is recording at this moment may be
// missed; its run then waits for the next ok().
void RepeatLog::ok() {
  if (active_.load(std::memory_order_relaxed) == 0) return;
  std::lock_guard<std::mutex> lk(mu_);
  for (const Run& r : runs_) endLocked(r);
  runs_.clear();
  active_.store(0, std::memory_order_relaxed);
}

// Sums the failures of the runs still kept, their first, written lines included: totals of 3 and 1
// give 4.
uint64_t RepeatLog::pending() const {
  std::lock_guard<std::mutex> lk(mu_);
  uint64_t n = 0;
  for (const Run& r : runs_) n += r.total;
  return n;
}

}  // namespace hu

// ---- RepeatSummary

namespace hu {
namespace {

// A kind's latest line as the summary quotes it.
constexpr size_t kQuoted = 160;

std::string trimmed(const std::string& text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r' || text[end - 1] == ' ')) end--;
  return text.substr(0, end < kQuoted ? end : kQuoted);
}

}  // namespace

// At least one kind must be kept: with a limit of zero, vnote() would look for the oldest kind in
// an empty list.
RepeatSummary::RepeatSummary(int priority, const char* tag, const Options& options)
    : priority_(priority),
      tag_(tag ? tag : ""),
      noun_(options.noun ? options.noun : "frames"),
      interval_ns_((options.interval_ms > 0 ? options.interval_ms : 1) * 1000000),
      debug_property_(options.debug_property ? options.debug_property : ""),
      sink_(options.sink),
      max_kinds_(options.max_kinds > 0 ? options.max_kinds : 1) {}

RepeatSummary::~RepeatSummary() { flush(); }

void RepeatSummary::writeLocked(int priority, const char* tag, const std::string& line) {
  if (sink_)
    sink_(priority, tag, line.c_str());
  else
    __android_log_write(priority, tag, line.c_str());
}

bool RepeatSummary::debugLocked() {
  if (debug_property_.empty()) return false;
  // The store's serial is a read of shared memory: the property file is
  // read again only once something was set.
  const unsigned long long serial = hu_property_serial();
  if (!debug_read_ || serial != debug_serial_) {
    char v[PROPERTY_VALUE_MAX];
    property_get(debug_property_.c_str(), v, "");
    debug_ = !strcmp(v, "1") || !strcmp(v, "true");
    // This serial was read before the value, so a property set between the two reads still differs
    // from it and the next call reads again.
    debug_serial_ = serial;
    debug_read_ = true;
  }
  return debug_;
}

bool RepeatSummary::debug() {
  std::lock_guard<std::mutex> lk(mu_);
  return debugLocked();
}

RepeatSummary::Kind* RepeatSummary::findLocked(const char* kind) {
  for (Kind& k : kinds_)
    if (k.name == kind) return &k;
  return nullptr;
}

// The oldest unreported count decides when a summary is due, and then the counts of all kinds go
// out in one line. With a 60 s interval, counts begun at 0 s and 50 s are both written at 60 s, as
// "last 60 s" and "last 10 s".
void RepeatSummary::summaryLocked(int64_t now, bool all) {
  int64_t oldest = 0;
  bool any = false;
  for (const Kind& k : kinds_) {
    if (k.count == 0) continue;
    if (!any || k.since_ns < oldest) oldest = k.since_ns;
    any = true;
  }
  if (!any || (!all && now - oldest < interval_ns_)) return;
  std::string line;
  for (Kind& k : kinds_) {
    if (k.count == 0) continue;
    // Whole seconds, rounded up: a count is never "in the last 0 s".
    const long long secs = (long long)((now - k.since_ns + 999999999) / 1000000000);
    char head[192];
    // The time is taken before the mutex, so a span can be zero or negative; it is then shown as 1
    // s.
    snprintf(head, sizeof head, "%llu more %s of kind %s unchanged in the last %lld s",
             (unsigned long long)k.count, noun_.c_str(), k.name.c_str(), secs > 0 ? secs : 1);
    if (!line.empty()) line += "; ";
    line += head;
    // A line that says no more than its kind's name is not quoted again.
    const std::string text = trimmed(k.text);
    if (text != k.name) line += " (" + text + ")";
    k.count = 0;
  }
  writeLocked(priority_, tag_.c_str(), line);
}

bool RepeatSummary::note(int priority, const char* tag, const char* kind, const void* content, size_t len,
                         const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  bool r = vnote(priority, tag, kind, content, len, fmt, ap);
  va_end(ap);
  return r;
}

// Returns true when the line itself was written. Given content, its bytes decide what is
// unchanged, so the text may vary and still be counted; without it the formatted text is compared.
// Only the latest content of a kind is kept: A, B, A writes three lines.
bool RepeatSummary::vnote(int priority, const char* tag, const char* kind, const void* content, size_t len,
                          const char* fmt, va_list ap) {
  if (!fmt) fmt = "";
  char text[1024];
  vsnprintf(text, sizeof text, fmt, ap);
  if (!tag) tag = tag_.c_str();
  if (!kind) kind = "";
  const std::string carried = content ? std::string(static_cast<const char*>(content), len) : std::string(text);
  const int64_t now = hu_clock_monotonic_ns();
  std::lock_guard<std::mutex> lk(mu_);
  if (debugLocked()) {
    // Every line as it comes; what was counted before is summed up as due.
    writeLocked(priority, tag, text);
    summaryLocked(now, false);
    return true;
  }
  Kind* k = findLocked(kind);
  bool write = true;
  if (!k) {
    // Kinds kept: the one noted longest ago goes (its count summed up
    // first) when another comes.
    if (kinds_.size() >= max_kinds_) {
      size_t oldest = 0;
      for (size_t i = 1; i < kinds_.size(); i++)
        if (kinds_[i].last_ns < kinds_[oldest].last_ns) oldest = i;
      // Its count goes out with the others' before it is forgotten.
      if (kinds_[oldest].count > 0) summaryLocked(now, true);
      kinds_.erase(kinds_.begin() + (long)oldest);
    }
    kinds_.emplace_back();
    k = &kinds_.back();
    k->name = kind;
  } else if (k->content == carried) {
    write = false;
    // The span starts at the first repeat counted, not at the line written before it.
    if (k->count == 0) k->since_ns = now;
    k->count++;
  }
  k->content = carried;
  k->text = text;
  k->last_ns = now;
  if (write) writeLocked(priority, tag, text);
  summaryLocked(now, false);
  return write;
}

void RepeatSummary::flush() {
  const int64_t now = hu_clock_monotonic_ns();
  std::lock_guard<std::mutex> lk(mu_);
  summaryLocked(now, true);
}

// Writes the outstanding counts before forgetting the kinds, so none is lost. The next line of
// each kind is then written in full.
void RepeatSummary::reset() {
  const int64_t now = hu_clock_monotonic_ns();
  std::lock_guard<std::mutex> lk(mu_);
  summaryLocked(now, true);
  kinds_.clear();
  debug_read_ = false;
}

uint64_t RepeatSummary::counted() const {
  std::lock_guard<std::mutex> lk(mu_);
  uint64_t n = 0;
  for (const Kind& k : kinds_) n += k.count;
  return n;
}

}  // namespace hu
