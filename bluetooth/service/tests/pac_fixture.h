/*
 * Drives one task from both of its sides. Request fills a record, sends it over the socket and
 * frees it, and Expect and ExpectAs read the answers; Kit allocates an event and Inject puts it to
 * the task as if the kit had sent it. Because these two routes have no common order, Sync serves
 * as the barrier between them and returns the frames that came before its own answer. SetUp
 * registers the client before the scheduler starts. filter_ and format_ go out with each Sync, so
 * a test changes the task's filter through them.
 */
#pragma once
// The phonebook access client task over a running socket link: a test IPC
// client of class 0x0538 (task id 23), kit requests recorded by the kit,
// kit events put straight into the task's queue.
#include <btservice/control.h>
#include <btservice/pac.h>
#include <hu/clock.h>

#include <functional>
#include <optional>

#include "frame_expect.h"
#include "link_fixture.h"

namespace pactest {

using btipc::Frame;
using ovk::test::KitRequest;

inline OvkBdAddr Phone() { return OvkBdAddr{0x654321, 0x11, 0x2233}; }

// UCS-2 bytes of an ASCII name with the two zero bytes.
inline std::vector<uint8_t> Ucs2(const std::string& s) {
  // High byte first, so "pb" becomes 0 'p' 0 'b' 0 0, six bytes, and an empty string is just the
  // two zeros.
  std::vector<uint8_t> out;
  for (char c : s) out.insert(out.end(), {0, (uint8_t)c});
  out.insert(out.end(), {0, 0});
  return out;
}

// Replaces a text field of a request record (null: none).
inline void Text(char** field, const char* text) {
  // The old text is released before its pointer is overwritten, and the record gets a copy of its
  // own, so the caller's string may go away after the call.
  OvkMemFree(*field);
  *field = text ? OvkStrDup(text) : nullptr;
}

class PacFixture : public ::testing::Test, protected bttest::FrameExpect {
 protected:
  void SetUp() override {
    root_ = std::make_unique<hu::test::TempRoot>();
    hu_mkdirs("/data/meridal", 0775);
    ovk::test::KitReset();
    TaskTableTmQuasmiteInitSet(nullptr);
    ovk::test::KitBindTask("OVK_ANDROID_DEVICE_SERVICE_HANDLER", bttest::RecordInit,
                           bttest::RecordDeinit, bttest::RecordHandler);
    bttest::Deliveries::get().clear();
    ASSERT_NE(nullptr, OvkSchedInit(0, 2, 8192));
    SetConverterRegistry(RegisterInterfaceConverters());
    ASSERT_EQ(0, peer_com_init());
    ASSERT_TRUE(pac_.connect());
    ASSERT_TRUE(pac_.registerFor(23, 0, OVK_ANDROID_PAC_PRIM));
    // The scheduler is not running yet, so the link's own thread must prove the registration. The
    // 0x800A probe is read off here; left in the socket, the first Sync would take it for its
    // answer.
    ASSERT_TRUE(bttest::WaitRegistered(pac_, OVK_ANDROID_PAC_PRIM, PAC_ANDROID_QUEUE, 0x800A));
    runner_ = std::make_unique<ovk::test::SchedRunner>();
    // An ASSERT above leaves SetUp early with this still false, and TearDown then does nothing.
    started_ = true;
    ASSERT_TRUE(ovk::test::KitWaitIdle());
  }
  void TearDown() override {
    if (!started_) return;
    pac_.close();
    runner_.reset();
    peer_com_deinit();
    OvkSchedDeinit();
    SetConverterRegistry(nullptr);
    ConverterRegistryDestroy();
    ovk::test::KitReset();
    root_.reset();
  }

  static uint16_t PacQueue() { return ovk::test::KitQueueOf("OVK_ANDROID_PAC_HANDLER"); }
  void Idle() { ASSERT_TRUE(ovk::test::KitWaitIdle()); }
  void Inject(void* m) { ovk::test::KitInject(PacQueue(), OVK_BT_PAC_PRIM, m); }
  template <class T>
  static T* Kit(uint16_t type) {
    T* m = static_cast<T*>(OvkMemAlloc(sizeof(T)));
    memset(m, 0, sizeof(T));
    m->type = type;
    return m;
  }
  void Response(uint16_t type, uint8_t response = OVK_BT_PAC_RESPONSE_SUCCESS) {
    auto* e = Kit<OvkBtPacPrim8004>(type);
    e->response = response;
    Inject(e);
  }
  // Pull data event: the bytes lie at an offset inside the block.
  void Data(uint16_t type, const std::string& bytes, uint16_t length) {
    // "part" gives offset 3, size 7 and length 4. The three 0xEE bytes in front would show up in
    // the answer if the offset were not honoured.
    auto* e = Kit<OvkBtPacPrim8003>(type);
    e->offset = 3;
    e->size = (uint16_t)(bytes.size() + 3);
    e->data = static_cast<uint8_t*>(OvkMemAlloc(e->size));
    memset(e->data, 0xEE, 3);
    memcpy(e->data + 3, bytes.data(), bytes.size());
    e->length = length;
    Inject(e);
  }
  void Data(uint16_t type, const std::string& bytes) { Data(type, bytes, (uint16_t)bytes.size()); }

  template <class T>
  void Request(uint16_t type, const std::function<void(T*)>& fill = nullptr) {
    auto* m = static_cast<T*>(btipc::NewMessage(OVK_ANDROID_PAC_PRIM, type, 0));
    ASSERT_NE(nullptr, m) << type;
    if (fill) fill(m);
    ASSERT_TRUE(pac_.send(23, OVK_ANDROID_PAC_PRIM, m));
    ConverterFreeMessage(OVK_ANDROID_PAC_PRIM, m);
  }
  void Plain(uint16_t type) { Request<PacMsg0004>(type); }
  void PullBook(uint32_t folder, uint16_t max = 100, uint16_t offset = 0) {
    // PullBook(5, 200, 10) reaches the kit as maxCount 200 and startOffset 10.
    Request<PacMsg0003>(0x0003, [=](PacMsg0003* r) {
      r->folder = folder;
      r->a = offset;
      r->b = max;
    });
  }
  void PullList(uint32_t folder, const char* search = nullptr) {
    Request<PacMsg0005>(0x0005, [=](PacMsg0005* r) {
      r->folder = folder;
      r->a = 50;
      r->b = 1;
      Text(&r->text, search);
      r->d = 2;
    });
  }
  void PullCard(uint32_t folder, const char* name) {
    Request<PacMsg0007>(0x0007, [=](PacMsg0007* r) {
      r->folder = folder;
      Text(&r->text, name);
    });
  }

  std::optional<Frame> Expect(uint16_t type, int timeoutMs = 10000) {
    return FrameExpect::Expect(pac_, type, timeoutMs);
  }
  template <class T>
  std::shared_ptr<T> ExpectAs(uint16_t type) {
    return FrameExpect::ExpectAs<T>(pac_, type);
  }
  // Everything the task sent before it handled a request sent now: the set
  // filter request (answered in every state) with the filter in use.
  std::vector<Frame> Sync() {
    // Events still in the queue must be handled first, or their answers could arrive behind the
    // 0x800A that ends the loop.
    Idle();
    Request<PacMsg000a>(0x000A, [this](PacMsg000a* r) {
      memcpy(r->bytes, filter_, 8);
      r->a = format_;
    });
    std::vector<Frame> out;
    for (;;) {
      auto f = pac_.receive(10000);
      EXPECT_TRUE(f) << "no sync answer";
      if (!f) return out;
      if (f->type() == 0x800A) break;
      out.push_back(*f);
    }
    Idle();
    return out;
  }
  std::vector<uint16_t> Types(const std::vector<Frame>& frames) {
    std::vector<uint16_t> out;
    for (auto& f : frames) out.push_back(f.type());
    return out;
  }

  std::vector<KitRequest> KitOf(uint16_t type) {
    std::vector<KitRequest> out;
    for (auto& r : ovk::test::KitRequests())
      if (r.primClass == OVK_BT_PAC_PRIM && r.type == type) out.push_back(r);
    return out;
  }
  std::vector<uint16_t> KitTypes() {
    std::vector<uint16_t> out;
    for (auto& r : ovk::test::KitRequests())
      if (r.primClass == OVK_BT_PAC_PRIM) out.push_back(r.type);
    return out;
  }

  void Connect(uint8_t value = 7) {
    Request<PacMsg0000>(0x0000, [=](PacMsg0000* r) {
      r->addr = Phone();
      r->a = value;
    });
  }
  void ConnectConfirm(uint16_t code, uint16_t supplier, uint8_t repositories = 3) {
    auto* e = Kit<OvkBtPacPrim8000>(0x8000);
    // What counts as success depends on the supplier as well: code 0x20 with 0x000D, code 0 with
    // 0x0021.
    e->code = code;
    e->supplier = supplier;
    e->repositories = repositories;
    Inject(e);
  }
  void Disconnected(uint16_t code = 0x13, uint16_t supplier = 0x000D) {
    auto* e = Kit<OvkBtPacPrim800c>(0x800C);
    e->code = code;
    e->supplier = supplier;
    Inject(e);
  }
  // Connected and idle, the kit's folder unknown.
  void Connected() {
    Connect();
    // The request comes through the socket and the confirm straight into the queue. Without this
    // wait the confirm could overtake the request and find no connect pending.
    Sync();
    ConnectConfirm(0, 0x0021);
    auto a = ExpectAs<PacMsg8000>(0x8000);
    ASSERT_TRUE(a);
    ASSERT_EQ(0, a->result);
    ovk::test::KitRequestsClear();
  }

  std::unique_ptr<hu::test::TempRoot> root_;
  std::unique_ptr<ovk::test::SchedRunner> runner_;
  btipc::Client pac_;
  uint8_t filter_[8] = {};
  uint8_t format_ = 0;
  bool started_ = false;
};

}  // namespace pactest
