#pragma once
// Test and bench access to the host stack kit stand-in (C++ only).
#include <ovk/bt.h>
#include <ovk/btdevice.h>
#include <ovk/bthf.h>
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

// ---- the phone of the fake hands-free task (OVK_BT_HF) --------------------
struct HfPhone {
  uint32_t connection = 1;
  OvkBdAddr addr{};
  uint8_t hfp = 1;
  uint16_t version = 0x0105;
  uint32_t features = 0;
  std::string indicators;  // the phone's indicator list
  std::string values;      // its indicator values ("" for none)
};
// The phone connects: the fake task keeps a record for the connection (flag
// byte 1, state value 8) and sends the connect confirm (0x8007) or
// indication (0x8006) with result 0 to the queue that activated it.
void KitHfConnect(const HfPhone& phone, bool confirm);
// The connection ends: disconnect confirm (0x8009) or indication (0x8008).
void KitHfDisconnect(uint32_t connection, bool confirm);
// A line from the phone, framed by CR LF before and after unless framed is
// false, handed to the AT result dispatcher on the scheduler thread. OK,
// ERROR and +CME ERROR end the request that the task last took for the
// connection with its confirm.
void KitHfLine(uint32_t connection, const std::string& line, bool framed = true);
// The task's mode word (OVK_BT_HF_MODE_PASS_THROUGH) and a connection's flag
// byte and state value.
void KitHfMode(uint32_t mode);
void KitHfConnectionState(uint32_t connection, uint8_t flags, uint8_t state);
// A SCO data packet from the controller for the handle: given to its
// registered handler on the scheduler thread.
void KitScoInject(uint16_t handle, const std::vector<uint8_t>& data);
// Packets sent on the transport's SCO channel (header and data), in order.
std::vector<std::vector<uint8_t>> KitScoSent();
// Handles with a registered SCO handler.
std::vector<uint16_t> KitScoHandlers();

// Queue id of a registered task by name (0xFFFF when unknown).
uint16_t KitQueueOf(const std::string& name);
// Puts a message into any queue from the calling thread.
inline void KitInject(uint16_t queue, uint16_t primClass, void* message) {
  OvkSchedMessagePut(queue, primClass, message);
}
// Waits (real time, at most timeout_ms) until every running segment has no
// queued message, no due timer and no raised interrupt and sleeps, or (on
// the virtual clock) sleeps in OvkThreadSleep until a later time.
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
