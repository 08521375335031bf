#pragma once
// The outside host of the vendor iAP2 library, for tests and benchmarks:
// link, run loop and host session records with a negotiated session list,
// and every interface slot filled (list container, recording file-transfer
// doubles, captured logs, a recording link send that can fail, maximum
// payload, a recording notify and a bounded blocking queue on the clock seam).
#include <iap2vendor/iAP2Host.h>
#include <iap2vendor/iAP2Interface.h>

#include <binder/Parcel.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace iap2test {

struct Datagram {
  std::vector<uint8_t> data;
  uint8_t session = 0;
  void* context = nullptr;
  iAP2LinkDataSentCB_t callback = nullptr;
};

struct Notice {
  int event = 0;
  intptr_t a = 0;
  intptr_t b = 0;
  bool hasParcel = false;
  std::vector<uint8_t> parcel;  // the Parcel's bytes at the time of the call
  // A Parcel holding a copy of those bytes, positioned at 0.
  std::unique_ptr<android::Parcel> reparcel() const;
};

struct FileCall {
  std::string what;  // "create", "cleanup", "recv", "end", "start"
  void* xfer = nullptr;
  uint8_t session = 0;
  uint8_t bufferId = 0;
  std::vector<uint8_t> data;
};

// What the process-wide slots (logs, notify, file transfer, global table)
// saw. Thread-safe; reset() between cases.
class Recorder {
 public:
  static Recorder& get();
  void reset();
  std::vector<std::string> debugLogs() const;
  std::vector<std::string> errorLogs() const;
  std::vector<std::vector<uint8_t>> dumps() const;
  std::vector<Notice> notices() const;
  std::vector<FileCall> fileCalls() const;
  std::vector<int> gpsCalls() const;
  std::vector<std::vector<intptr_t>> globalNotices() const;
  // Result FileTransferHandleRecv_cb gives (non-zero = finished).
  void setRecvFinished(int v);

  // Used by the slots.
  void addDebug(std::string s);
  void addError(std::string s);
  void addDump(std::vector<uint8_t> d);
  void addNotice(Notice n);
  void addFileCall(FileCall c);
  void addGps(int on);
  void addGlobal(std::vector<intptr_t> v);
  int recvFinished() const;

 private:
  struct State;
  Recorder();
  std::unique_ptr<State> s_;
};

// The host's global callback table (GPS control, global notify), recording
// into the Recorder.
iAP2InterfaceGlobalCb_st* globalCallbacks();

// One link of the host. Not movable: the records point at each other.
class Host {
 public:
  // Default session list: {1 control, 2 file transfer, 3 EA}, version 1.
  Host();
  explicit Host(const std::vector<iAP2LinkSessionInfo_st>& sessions);
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  iAP2Link_st* link() { return &link_; }
  iAP2LinkRunLoop_st* runLoop() { return &runLoop_; }
  iAP2HostSession_st* session() { return &session_; }
  iAP2SessionInterface_st* interface() { return &session_.interface; }

  static Host* fromLink(iAP2Link_st* link);

  // Link send (slot 20).
  std::vector<Datagram> sent() const;
  void clearSent();
  void failSends(bool fail) { failSends_ = fail; }
  bool sendsFail() const { return failSends_; }
  void record(Datagram d);

  // A slow peer: while held, link sends (slot 20) or queue puts of payloads
  // (slot 33) wait until released, counted as held meanwhile.
  void holdSends(bool on);
  void holdPuts(bool on);
  int held() const;
  // Waits (real time, at most timeout_ms) until n calls are held.
  bool waitHeld(int n, int timeout_ms = 10000) const;
  // Called by the slots: waits while that kind of call is held.
  void pauseIfHeld(bool send);
  // The next link send first runs `hook` on its own thread (the host's
  // callback doing what a host may do from there), then goes on as usual.
  void onNextSend(std::function<void()> hook);
  void runSendHook();
  // The same for the next put of a payload into a queue (slot 33).
  void onNextPut(std::function<void()> hook);
  void runPutHook();

  // Maximum payload (slot 23).
  void setMaxPayload(uint32_t v) { maxPayload_ = v; }
  uint32_t maxPayload() const { return maxPayload_; }

  // Queue (slots 31-34): bound of queues created from now on.
  void setQueueCapacity(size_t n) { queueCapacity_ = n; }
  size_t queueCapacity() const { return queueCapacity_; }
  int queuesCreated() const { return queuesCreated_.load(); }
  int queuesDestroyed() const { return queuesDestroyed_.load(); }
  // Elements that destroy_cb released through the library's release function.
  int elementsReleased() const { return elementsReleased_.load(); }
  // Threads currently blocked in get_cb of this host's queues.
  int getWaiters() const { return getWaiters_.load(); }
  // Waits (real time, at most timeout_ms) until n threads block in get_cb.
  bool waitGetWaiters(int n, int timeout_ms = 10000) const;

  // Elements currently held by this host's queues.
  int queued() const { return queued_.load(); }
  // Waits (real time) until the queues hold n elements.
  bool waitQueued(int n, int timeout_ms = 10000) const;

  std::atomic<int> queued_{0};
  std::atomic<int> queuesCreated_{0};
  std::atomic<int> queuesDestroyed_{0};
  std::atomic<int> elementsReleased_{0};
  std::atomic<int> getWaiters_{0};

 private:
  void init(const std::vector<iAP2LinkSessionInfo_st>& sessions);
  iAP2Link_st link_{};
  iAP2LinkRunLoop_st runLoop_{};
  iAP2HostSession_st session_{};
  std::atomic<bool> failSends_{false};
  uint32_t maxPayload_ = 4096;
  size_t queueCapacity_ = 64;
  struct SentLog;
  std::unique_ptr<SentLog> sent_;
};

// List container helpers for tests of the list slots.
uint32_t listBufferSize(uint8_t maxItems, uint8_t itemSize);

}  // namespace iap2test
