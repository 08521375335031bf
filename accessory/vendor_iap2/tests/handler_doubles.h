#pragma once
// Session handler doubles linked in place of the library's handlers: they
// record every call (thread, arguments, payload) and return a set result.
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <iap2vendor/iAP2Host.h>

namespace doubles {

struct Call {
  int type;  // session type whose handler ran
  iAP2Link_st* link;
  std::vector<uint8_t> data;
  uint32_t length;
  bool dataNull;
  int sessionId;  // -1 for the file-transfer handler (no such argument)
  std::thread::id thread;
};

void reset();
std::vector<Call> calls();
// Result every handler returns from now on.
void setResult(int8_t r);
// Handlers block until release() while held (to line up queue contents).
void hold();
void release();
// The next handler call first runs `hook` on its thread (what the host's
// callbacks a handler makes may do there).
void onNextCall(std::function<void()> hook);
// Waits (real time) until n calls were recorded.
bool waitCalls(size_t n, int timeout_ms = 10000);

}  // namespace doubles
