#pragma once
// A running socket link over the service's own task table: the device
// service and hands-free rows are recording tasks, the scheduler runs on
// its own thread, and each test has its own root.
#include <btservice/converter.h>
#include <btservice/peer_com.h>
#include <btservice/tasks.h>
#include <ovk/kittest.h>

#include <gtest/gtest.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "ipc_client.h"

namespace bttest {

struct Delivered {
  uint16_t queue, primClass, type, answerQueue;
};

class Deliveries {
 public:
  static Deliveries& get() {
    static Deliveries d;
    return d;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.clear();
  }
  void add(const Delivered& d) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back(d);
    cv_.notify_all();
  }
  bool waitCount(size_t n, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return seen_.size() >= n; });
  }
  std::vector<Delivered> all() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivered> seen_;
};

inline void RecordInit(void** instance) { *instance = nullptr; }
inline void RecordHandler(void**) {
  uint16_t primClass;
  void* m;
  if (!OvkSchedMessageGet(&primClass, &m)) return;
  // The second word, where the message has one (its encoding tells: a
  // record may hold its type only).
  uint16_t type = *static_cast<uint16_t*>(m), answerQueue = 0xFFFF;
  if (uint32_t size = ConverterSizeOf(primClass, m)) {
    std::vector<uint8_t> wire(size);
    uint32_t n = 0;
    if (ConverterSerialize(primClass, m, &n, wire.data()) && n >= 4)
      answerQueue = (uint16_t)(wire[2] | wire[3] << 8);
  }
  Deliveries::get().add({OvkSchedCurrentQueue(), primClass, type, answerQueue});
  ServiceMessageFree(primClass, m);
}
inline void RecordDeinit(void**) {
  uint16_t primClass;
  void* m;
  while (OvkSchedMessageGet(&primClass, &m)) ServiceMessageFree(primClass, m);
}

class LinkFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::make_unique<hu::test::TempRoot>();
    hu_mkdirs("/data/meridal", 0775);
    ovk::test::KitReset();
    TaskTableTmQuasmiteInitSet(nullptr);
    for (const char* row : {"OVK_ANDROID_DEVICE_SERVICE_HANDLER", "OVK_ANDROID_HF_HANDLER"})
      ovk::test::KitBindTask(row, RecordInit, RecordDeinit, RecordHandler);
    Deliveries::get().clear();
    ASSERT_NE(nullptr, OvkSchedInit(0, 2, 8192));
    SetConverterRegistry(RegisterInterfaceConverters());
    ASSERT_EQ(0, peer_com_init());
    runner_ = std::make_unique<ovk::test::SchedRunner>();
  }
  void TearDown() override {
    StopLink();
    root_.reset();
  }
  // The order of the service's shutdown.
  void StopLink() {
    if (!runner_) return;
    runner_.reset();
    peer_com_deinit();
    OvkSchedDeinit();
    SetConverterRegistry(nullptr);
    ConverterRegistryDestroy();
    ovk::test::KitReset();
  }
  btipc::Client Connect() {
    btipc::Client c;
    EXPECT_TRUE(c.connect());
    return c;
  }
  // Frames of one client are handled in order: once a request sent after
  // them reached the device service, the earlier ones were handled too.
  void Sync(btipc::Client& c) {
    size_t n = Deliveries::get().all().size();
    ASSERT_TRUE(c.sendPayload(0, 0x0520, btipc::Payload(0x0016, 0x4000)));
    ASSERT_TRUE(Deliveries::get().waitCount(n + 1));
  }
  std::unique_ptr<hu::test::TempRoot> root_;
  std::unique_ptr<ovk::test::SchedRunner> runner_;
};

// Registrations are taken by the link's thread: once a message for the
// client goes out, it is registered (the probe is read off again).
inline bool WaitRegistered(btipc::Client& c, uint16_t primClass, uint16_t queue, uint16_t type) {
  for (int i = 0; i < 250; i++) {
    if (peer_put_message_by_socket(queue, primClass, btipc::NewMessage(primClass, type)))
      return c.receive(5000).has_value();
    c.receive(20);  // waits for the link's thread; nothing else is sent yet
  }
  return false;
}

}  // namespace bttest
