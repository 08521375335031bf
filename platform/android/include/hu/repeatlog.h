#pragma once
// A failure that repeats at one place (a transfer to a chip that is gone, a
// send to a peer that left) is logged when it starts, then counted: at most
// one line per interval with the count, and one line when it ends, rather
// than a line per attempt (RepeatLog). A line that comes again and again
// while nothing changes (a frame, a transfer, a command that asks for what is
// in force) is logged when its kind first comes and when what it carries
// changes, the repeats summed up once per interval (RepeatSummary).
#include <stdarg.h>
#include <stddef.h>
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

// A retry of what already failed and was logged, quiet: every line the
// calling thread writes while one lives (its own and those of the
// libraries it calls) is counted instead of written. The retry's outcome
// is said by its caller, once the run of failures ends.
class QuietRetry {
 public:
  QuietRetry();
  ~QuietRetry();
  QuietRetry(const QuietRetry&) = delete;
  QuietRetry& operator=(const QuietRetry&) = delete;
  // Lines kept back since this one began.
  uint64_t held() const;

 private:
  uint64_t before_;
};

// Lines of a steady state. Each line belongs to a kind (a frame's group and
// id, a command) and carries something (the frame's bytes, the values asked
// for; the line's own text when nothing else is given). A kind's line is
// written when the kind first comes and whenever what it carries differs
// from its last occurrence; an occurrence that carries the same is counted.
// Kinds are kept apart, so lines of several kinds that alternate (a car's
// periodic status) each fold. Once the oldest count is an interval old, one
// line sums up every count of the object: "600 more frames of kind F9 B2
// unchanged in the last 60 s (TEXT)", "; " between kinds, TEXT the kind's
// latest line (left out where it only says the kind's name). With the debug setting on (a property set to "1" or "true",
// read again whenever the property store changes) every occurrence is
// written as it comes and nothing is counted.
class RepeatSummary {
 public:
  struct Options {
    const char* noun = "frames";            // what the summary counts
    int64_t interval_ms = 60000;            // least time between two summaries (clock seam)
    const char* debug_property = nullptr;   // the debug setting
    RepeatLogSink sink = nullptr;           // the platform log when none
    size_t max_kinds = 16;                  // kinds kept; the one noted longest ago goes first
  };
  // priority and tag: those of the summary lines.
  RepeatSummary(int priority, const char* tag, const Options& options);
  RepeatSummary(int priority, const char* tag) : RepeatSummary(priority, tag, Options()) {}
  // Writes what is still counted.
  ~RepeatSummary();
  RepeatSummary(const RepeatSummary&) = delete;
  RepeatSummary& operator=(const RepeatSummary&) = delete;

  // One occurrence of `kind` carrying `len` bytes at `content` (null: the
  // line's text), its line `fmt` with `priority` and `tag`. True when the
  // line was written, false when it was counted.
  bool note(int priority, const char* tag, const char* kind, const void* content, size_t len, const char* fmt, ...)
      __attribute__((format(printf, 7, 8)));
  bool vnote(int priority, const char* tag, const char* kind, const void* content, size_t len, const char* fmt,
             va_list ap) __attribute__((format(printf, 7, 0)));
  // Writes the summary of every count now, whatever its age.
  void flush();
  // flush, then forgets every kind: a new stream or session starts over,
  // each kind's first line written again, the debug setting read again.
  void reset();
  // The debug setting as it stands.
  bool debug();
  // Occurrences counted and not yet summed up.
  uint64_t counted() const;

 private:
  struct Kind {
    std::string name;
    std::string content;  // what the last occurrence carried
    std::string text;     // its line
    uint64_t count = 0;   // occurrences counted since the last summary
    int64_t since_ns = 0;  // the first of them
    int64_t last_ns = 0;   // the kind's last occurrence
  };
  bool debugLocked();
  Kind* findLocked(const char* kind);
  void summaryLocked(int64_t now, bool all);
  void writeLocked(int priority, const char* tag, const std::string& line);

  const int priority_;
  const std::string tag_;
  const std::string noun_;
  const int64_t interval_ns_;
  const std::string debug_property_;
  const RepeatLogSink sink_;
  const size_t max_kinds_;
  mutable std::mutex mu_;
  std::vector<Kind> kinds_;
  unsigned long long debug_serial_ = 0;
  bool debug_read_ = false;
  bool debug_ = false;
};

}  // namespace hu
