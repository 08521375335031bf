/*
 * Writes labelled lines to standard output, one whole line at a time under a shared lock, and ends
 * the process when a step fails.
 */
#include <fakephone/benchprint.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace fakephone::bench {

namespace {
std::mutex gPrint;
int gWidth = 9;
}  // namespace

void setWhoWidth(int width) { gWidth = width; }

void vsay(const char* who, const char* fmt, va_list ap) {
  std::lock_guard<std::mutex> l(gPrint);
  std::printf("%-*s ", gWidth, who);
  std::vprintf(fmt, ap);
  std::printf("\n");
  std::fflush(stdout);
}

void say(const char* who, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsay(who, fmt, ap);
  va_end(ap);
}

void fail(const char* step, const char* who) {
  if (who != nullptr)
    say(who, "FAILED: %s", step);
  else
    say("FAILED", "%s", step);
  std::fflush(stdout);
  // Ends at once without running destructors or exit handlers, so other threads need not be
  // stopped first.
  std::_Exit(1);
}

}  // namespace fakephone::bench
