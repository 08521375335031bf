/*
 * Sends each log line to every live LogCapture and, unless that is switched off, to stderr. The
 * print calls format their text and end in __android_log_write, so its priority check and its
 * quiet count hold for them too. One mutex guards the captures and their ids, while the quiet
 * counters belong to a thread and need no lock.
 */
#include <android/log.h>
#include <hu/allocspare.h>
#include <hu/logcapture.h>
#include <hu/repeatlog.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <new>
#include <sys/time.h>
#include <unistd.h>

namespace {

std::mutex g_mu;
// Allocated once and never freed, so a log call made while the process exits still finds the map.
std::map<int, std::vector<hu::LogEntry>>& sinks() {
  static auto* s = new std::map<int, std::vector<hu::LogEntry>>();
  return *s;
}
int g_next_id = 1;
// Any value of the variable, even "0", starts the process with stderr off.
std::atomic<bool> g_stderr{getenv("HU_LOG_QUIET") == nullptr};

// Indexed by priority, 0 to 8: priority 4 gives 'I'. The writer turns any other number into 0,
// which keeps the index in range.
const char kLetters[] = "??VDIWEFS";

// This thread's quiet retries under way, and the lines they kept back.
thread_local int t_quiet = 0;
thread_local uint64_t t_held = 0;

}  // namespace

extern "C" int __android_log_write(int prio, const char* tag, const char* text) {
  if (!tag) tag = "";
  if (!text) text = "";
  if (prio < 0 || prio > 8) prio = 0;
  if (t_quiet > 0) {
    // A held line reaches neither the captures nor stderr, yet the caller gets the same result as
    // for a written one.
    t_held++;
    return 1;
  }
  {
    std::lock_guard<std::mutex> lk(g_mu);
    // Without memory a capture misses the line; the log itself goes on.
    // A test's capture is not the code under test: its copies never fail.
    hu::AllocSpare spare;
    try {
      for (auto& [id, v] : sinks()) v.push_back({prio, tag, text});
    } catch (const std::bad_alloc&) {
    }
  }
  if (g_stderr.load(std::memory_order_relaxed)) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm tm;
    localtime_r(&tv.tv_sec, &tm);
    // Strip one trailing newline: each message is exactly one line.
    size_t n = strlen(text);
    if (n && text[n - 1] == '\n') n--;
    fprintf(stderr, "%02d:%02d:%02d.%03d %c/%s(%d): %.*s\n", tm.tm_hour, tm.tm_min, tm.tm_sec,
            (int)(tv.tv_usec / 1000), kLetters[prio], tag, (int)getpid(), (int)n, text);
  }
  return 1;
}

extern "C" int __android_log_vprint(int prio, const char* tag, const char* fmt, va_list ap) {
  // Longer messages are cut to 4095 bytes and the ending zero.
  char buf[4096];
  if (fmt)
    vsnprintf(buf, sizeof buf, fmt, ap);
  else
    buf[0] = '\0';
  return __android_log_write(prio, tag, buf);
}

extern "C" int __android_log_print(int prio, const char* tag, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = __android_log_vprint(prio, tag, fmt, ap);
  va_end(ap);
  return r;
}

namespace hu {

LogCapture::LogCapture() {
  std::lock_guard<std::mutex> lk(g_mu);
  id_ = g_next_id++;
  // Creates the empty list; the writer appends only to lists that exist, so capturing starts here.
  sinks()[id_];
}

LogCapture::~LogCapture() {
  std::lock_guard<std::mutex> lk(g_mu);
  sinks().erase(id_);
}

std::vector<LogEntry> LogCapture::entries() const {
  std::lock_guard<std::mutex> lk(g_mu);
  return sinks()[id_];
}

std::vector<LogEntry> LogCapture::find(const std::string& needle, const char* tag) const {
  std::vector<LogEntry> out;
  for (auto& e : entries())
    if (e.text.find(needle) != std::string::npos && (!tag || e.tag == tag)) out.push_back(e);
  return out;
}

void LogCapture::clear() {
  std::lock_guard<std::mutex> lk(g_mu);
  sinks()[id_].clear();
}

void log_set_stderr(bool on) { g_stderr = on; }

QuietRetry::QuietRetry() : before_(t_held) { t_quiet++; }
QuietRetry::~QuietRetry() { t_quiet--; }
// The thread's count is never reset, so the difference is what counts: 5 at construction and 8 now
// gives 3. An outer retry also counts the lines of one nested in it.
uint64_t QuietRetry::held() const { return t_held - before_; }

}  // namespace hu
