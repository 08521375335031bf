/*
 * Turns callbacks, on whichever thread delivers them, into data a test can wait for and read on
 * its own thread. Each message is copied into a record, appended under a mutex and signalled to
 * waiting tests, which then read a snapshot. Conditions that nothing signals are polled instead.
 */
#pragma once
// Shared helpers of the bus tests: a per-test root and socket prefix, a
// recording receiver, and waits with time-outs.
#include <nbus/NodeBus.h>

#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <hu/testroot.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace bustest {

struct Got {
  int type = 0;
  std::string data;
  // Stays -1 when no adapter was set and the credentials were not asked for.
  int credResult = -1;
  uid_t uid = 0;
  pid_t pid = 0;
  std::thread::id thread;
};

// Records every message; can ask its adapter for the sender's credentials.
class Recorder : public INode {
 public:
  NodeAdapter* adapter = nullptr;
  std::function<void(const Got&)> onMessage;

  int nodeCallback(void* data, unsigned length, int type) override {
    Got g;
    g.type = type;
    if (data) g.data.assign(static_cast<const char*>(data), length);
    if (adapter) g.credResult = adapter->getSenderCredentials(&g.uid, &g.pid);
    g.thread = std::this_thread::get_id();
    // Runs without the lock and before the message is counted, so a hook that blocks also holds
    // back waitCount.
    if (onMessage) onMessage(g);
    std::lock_guard<std::mutex> l(mu);
    got.push_back(g);
    cv.notify_all();
    return 0;
  }
  bool waitCount(size_t n, int ms = 5000) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, std::chrono::milliseconds(ms), [&] { return got.size() >= n; });
  }
  std::vector<Got> all() {
    std::lock_guard<std::mutex> l(mu);
    return got;
  }

 private:
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Got> got;
};

class BusTest : public ::testing::Test {
 protected:
  hu::test::TempRoot root;
  void setProp(const char* key, const char* value) { ASSERT_EQ(0, property_set(key, value)); }
};

inline bool eventually(const std::function<bool()>& pred, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  // One last check, for a condition that came true during the final sleep.
  return pred();
}

}  // namespace bustest
