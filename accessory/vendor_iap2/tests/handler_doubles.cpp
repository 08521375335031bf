/*
 * Funnels the three session handlers into one function that stores a copy of each call and returns
 * the result chosen by the test. One mutex guards all the shared state, and one condition variable
 * wakes both held handlers and tests waiting in waitCalls(). That state is global and outlives a
 * test, so reset() has to come before a test relies on the recorded calls.
 */
#include "handler_doubles.h"

#include <iap2vendor/iAP2SessionHandlers.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace doubles {
namespace {
std::mutex mu;
std::condition_variable cv;
std::vector<Call> recorded;
int8_t result = 0;
bool held = false;

std::function<void()> nextHook;

int8_t record(int type, iAP2Link_st* link, uint8_t* data, uint32_t length, int sessionId) {
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> l(mu);
    // Swapping empties nextHook, so a hook runs once. It is called after the lock is dropped,
    // because a hook that used these functions would otherwise deadlock on the mutex.
    hook.swap(nextHook);
  }
  if (hook) hook();
  std::unique_lock<std::mutex> l(mu);
  // Gives up after 20 seconds, so a forgotten release() cannot block the thread forever. The call
  // is recorded only after this wait, so waitCalls() does not count a handler that is still held.
  cv.wait_for(l, std::chrono::seconds(20), [] { return !held; });
  Call c{type, link, {}, length, data == nullptr, sessionId, std::this_thread::get_id()};
  if (data != nullptr) c.data.assign(data, data + length);
  recorded.push_back(std::move(c));
  cv.notify_all();
  return result;
}
}  // namespace

void reset() {
  std::lock_guard<std::mutex> l(mu);
  recorded.clear();
  result = 0;
  held = false;
  nextHook = nullptr;
}
std::vector<Call> calls() {
  std::lock_guard<std::mutex> l(mu);
  return recorded;
}
void onNextCall(std::function<void()> hook) {
  std::lock_guard<std::mutex> l(mu);
  nextHook = std::move(hook);
}
void setResult(int8_t r) {
  std::lock_guard<std::mutex> l(mu);
  result = r;
}
void hold() {
  std::lock_guard<std::mutex> l(mu);
  held = true;
}
void release() {
  std::lock_guard<std::mutex> l(mu);
  held = false;
  cv.notify_all();
}
bool waitCalls(size_t n, int timeout_ms) {
  std::unique_lock<std::mutex> l(mu);
  return cv.wait_for(l, std::chrono::milliseconds(timeout_ms), [&] { return recorded.size() >= n; });
}

}  // namespace doubles

extern "C" {
int8_t iAP2ControlSessionHandleMsg(iAP2Link_st* link, uint8_t* data, uint32_t length,
                                   uint8_t sessionId) {
  return doubles::record(kiAP2SessionTypeControl, link, data, length, sessionId);
}
int8_t iAP2FileSessionHandleMsg(iAP2Link_st* link, uint8_t* data, uint32_t length) {
  return doubles::record(kiAP2SessionTypeFileTransfer, link, data, length, -1);
}
int8_t iAP2EASessionHandleMsg(iAP2Link_st* link, uint8_t* data, uint32_t length,
                              uint8_t sessionId) {
  return doubles::record(kiAP2SessionTypeEA, link, data, length, sessionId);
}
}
