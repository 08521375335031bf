#pragma once
// A failure that repeats at one place (a transfer to a chip that is gone, a
// send to a peer that left) is logged when it starts, then counted: at most
// one line per interval with the count, and one line when it ends, rather
// than a line per attempt.
#include <stdarg.h>
#include <stdint.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

namespace hu {

// Where the lines go; the platform log when none is given.
using RepeatLogSink = void (*)(int priority, const char* tag, const char* line);

class RepeatLog {
 public:
  // interval_ms: the least time between two lines of one run (clock seam).
  RepeatLog(int priority, const char* tag, RepeatLogSink sink = nullptr, int64_t interval_ms = 1000);
  RepeatLog(const RepeatLog&) = delete;
  RepeatLog& operator=(const RepeatLog&) = delete;

  // One failure. Failures with the same format make one run; its first
  // line is written as it stands, later ones only counted ("TEXT [repeated
  // 4999 times, 5000 in all]" once per interval, with the latest text). A
  // failure more than the interval after the run's last one starts a new
  // run. True when this failure's own line was written.
  bool fail(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  // The same with the priority and tag of this one line (a library's hook).
  bool vfail(int priority, const char* tag, const char* fmt, va_list ap) __attribute__((format(printf, 4, 0)));
  // The operation worked: every run under way ends ("TEXT [ended after 5000
  // times]"; a run of one failure ends silently).
  void ok();
  // Failures of the runs under way.
  uint64_t pending() const;

 private:
  struct Run {
    std::string key;   // the format
    std::string text;  // the latest line
    std::string tag;
    int priority = 0;
    uint64_t total = 0;
    uint64_t since_line = 0;
    int64_t last_line_ns = 0;
    int64_t last_fail_ns = 0;
  };
  void endLocked(const Run& r);
  void writeLocked(const Run& r, const char* suffix);

  const int priority_;
  const std::string tag_;
  const RepeatLogSink sink_;
  const int64_t interval_ns_;
  mutable std::mutex mu_;
  std::vector<Run> runs_;
  std::atomic<int> active_{0};
};

}  // namespace hu
