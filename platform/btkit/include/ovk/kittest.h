#pragma once
// Test and bench access to the host stack kit stand-in (C++ only).
#include <ovk/bt.h>
#include <ovk/btdevice.h>
#include <ovk/sched.h>
#include <ovk/transport.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace ovk::test {

// One request that a stand-in kit task took from its queue.
struct KitRequest {
  uint16_t queue;           // the kit task's queue
  std::string task;         // its table name
  uint16_t primClass;
  uint16_t type;
  std::vector<uint8_t> bytes;  // the record as it lay in memory (2 bytes when unknown)
  std::vector<uint8_t> data;   // the pointed block, when the layout has one
  std::vector<std::string> texts;  // its text fields in layout order ("" for none)
  template <class T>
  T as() const {
    T v{};
    std::memcpy(&v, bytes.data(), bytes.size() < sizeof(T) ? bytes.size() : sizeof(T));
    return v;
  }
};
std::vector<KitRequest> KitRequests();
void KitRequestsClear();  // the records only
// Answers by rule: a stand-in kit task that took a request of (class, type)
// runs the rule on its own thread with the request's record, after
// recording it (the last rule set for a pair holds; KitReset forgets them).
using KitRule = void (*)(const KitRequest& request);
void KitRuleSet(uint16_t primClass, uint16_t type, KitRule rule);

struct UartOpen {
  std::string port;
  uint32_t baud, reconnectBaud;
  uint8_t dataBits, parity, stopBits, flowControl;
};
std::vector<UartOpen> UartOpens();
// Packets that the controller start-up task sent, in order (words of each).
std::vector<std::vector<uint16_t>> SentPackets();

// Runs these entry points in place of the row with this name from the next
// OvkSchedInit on (null entries stay null).
void KitBindTask(const std::string& name, OvkSchedTaskFn init, OvkSchedTaskFn deinit,
                 OvkSchedTaskFn handler);
// Task table to use in place of RegisterSchedulerTasks (null: the application's).
void KitTableSet(void (*table)(OvkSched*));
// Generators made by OvkRandomCreate from now on start from this seed.
void KitRandomSeed(uint32_t seed);
// Forgets bindings, the table override, the random seed and every record.
void KitReset();

// Queue id of a registered task by name (0xFFFF when unknown).
uint16_t KitQueueOf(const std::string& name);
// Puts a message into any queue from the calling thread.
inline void KitInject(uint16_t queue, uint16_t primClass, void* message) {
  OvkSchedMessagePut(queue, primClass, message);
}
// Waits (real time, at most timeout_ms) until every running segment has no
// queued message, no due timer and no raised interrupt and sleeps.
bool KitWaitIdle(int timeout_ms = 5000);

// Runs OvkSchedStart on a thread of its own.
class SchedRunner {
 public:
  SchedRunner();
  ~SchedRunner();  // stops and joins when still running
  void stop();     // OvkSchedStop, then joins
  SchedRunner(const SchedRunner&) = delete;
  SchedRunner& operator=(const SchedRunner&) = delete;

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace ovk::test
