#pragma once
// Test access to the platform log: every message written while a capture is
// active is also kept as (priority, tag, text).
#include <string>
#include <vector>

namespace hu {

struct LogEntry {
  int priority;
  std::string tag;
  std::string text;
};

class LogCapture {
 public:
  LogCapture();   // starts capturing (captures nest; each sees what came after it began)
  ~LogCapture();  // stops
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogEntry> entries() const;
  // Entries whose text contains needle (and whose tag equals tag when given).
  std::vector<LogEntry> find(const std::string& needle, const char* tag = nullptr) const;
  bool contains(const std::string& needle, const char* tag = nullptr) const {
    return !find(needle, tag).empty();
  }
  void clear();

 private:
  int id_;
};

// Quiet the standard-error output (captures still see everything).
void log_set_stderr(bool on);

}  // namespace hu
