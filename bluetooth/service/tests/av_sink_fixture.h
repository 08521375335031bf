/*
 * Brings the sink task up inside the test process, drives it from the Android, audio and phone
 * sides, and takes it down again. SetUp starts the scheduler and the socket server, registers
 * android_ for the sink's messages and only then lets the tasks run. Requests leave through
 * Request, phone events enter through Inject, and what the sink task asks of the kit is read back
 * from the kit's record with Av and WaitAv. Answers arrive on android_ as one ordered stream, so a
 * test has to take the frames it caused with Next or As before it calls Sync or Quiet. The
 * confirmation counter and the knobs outlive a test and are set back in SetUp.
 */
#pragma once
// The A2DP sink task over a running socket link on virtual time: the
// Android side is a test IPC client of class 0x0529 (task id 22), the audio
// client a real client of the A2DP sink socket, and the phone is played by
// rules on the kit's AV and SD tasks (knobs hold any of its answers back so
// a test can inject its own).
#include <btservice/av_sink.h>
#include <btservice/control.h>
#include <btservice/records/av_sink.h>
#include <hu/clock.h>
#include <ovk/btav.h>
#include <ovk/btdevice.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "av_sink_phone.h"
#include "link_fixture.h"

namespace avsinktest {

using btipc::Bytes;
using btipc::Frame;
using ovk::test::KitRequest;

// The HF row counts the control task's power-state confirmations.
struct Confirms {
  // Guards count, which the scheduler's task raises while the test waits on cv.
  std::mutex mu;
  std::condition_variable cv;
  int count = 0;
};
// One object for the whole process; its count carries over from test to test, so SetUp zeroes it.
inline Confirms& Cfms() {
  static Confirms c;
  return c;
}
// Takes one message from the queue per call and frees it whether or not it was the confirmation
// being counted.
inline void CfmHandler(void**) {
  uint16_t primClass;
  void* m;
  if (!OvkSchedMessageGet(&primClass, &m)) return;
  // The class is checked first: the leading 16 bits are read as a control message type only when
  // the message is of that class.
  if (primClass == OVK_ANDROID_CONTROL_PRIM &&
      *static_cast<uint16_t*>(m) == OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_CFM) {
    std::lock_guard<std::mutex> lock(Cfms().mu);
    Cfms().count++;
    Cfms().cv.notify_all();
  }
  ServiceMessageFree(primClass, m);
}

// Compares field by field, so any padding inside the struct cannot decide the result.
inline bool SameAddr(const OvkBdAddr& a, const OvkBdAddr& b) {
  return a.lap == b.lap && a.uap == b.uap && a.nap == b.nap;
}

// The helpers that use ASSERT return void, and a fatal failure leaves just the helper: it is
// recorded, but the calling test goes on with its next line.
class AvSinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock and the temporary root come first and go last in TearDown, so the service has both
    // for as long as it runs.
    clock_ = std::make_unique<hu::VirtualClock>();
    root_ = std::make_unique<hu::test::TempRoot>();
    hu_mkdirs("/data/meridal", 0775);
    // Runs with the data directory in place but before KitReset; rules belong in rules_, which
    // runs after the phone's own and can replace single ones.
    if (beforeStart_) beforeStart_();
    ovk::test::KitReset();
    TaskTableTmQuasmiteInitSet(nullptr);
    ovk::test::KitBindTask("OVK_ANDROID_DEVICE_SERVICE_HANDLER", bttest::RecordInit,
                           bttest::RecordDeinit, bttest::RecordHandler);
    // PowerRequest names this task's queue as the place for the answer, so the confirmations end
    // up in CfmHandler.
    ovk::test::KitBindTask("OVK_ANDROID_HF_HANDLER", bttest::RecordInit, bttest::RecordDeinit,
                           CfmHandler);
    {
      std::lock_guard<std::mutex> lock(Cfms().mu);
      Cfms().count = 0;
    }
    K().reset();
    InstallPhoneRules();
    if (rules_) rules_();
    ASSERT_NE(nullptr, OvkSchedInit(0, 2, 8192));
    SetConverterRegistry(RegisterInterfaceConverters());
    ASSERT_EQ(0, peer_com_init());
    ASSERT_TRUE(android_.connect());
    ASSERT_TRUE(android_.registerFor(22, 0, OVK_ANDROID_AV_SINK_PRIM));
    // Waits until the registration is in effect; the tasks start running below, and their first
    // answer already needs a receiver.
    ASSERT_TRUE(bttest::WaitRegistered(android_, OVK_ANDROID_AV_SINK_PRIM, kQueue, 0x8005));
    runner_ = std::make_unique<ovk::test::SchedRunner>();
    // TearDown takes the service down only with this set, which happens after every step above
    // succeeded.
    started_ = true;
    if (powerOn_) {
      // Adds one confirmation to the count before the test body begins, so tests compare with
      // ConfirmCount() and not with zero.
      ASSERT_TRUE(Power(OVK_ANDROID_CONTROL_POWER_ON));
    }
  }
  // Undoes SetUp from the outside in: the clients close, the runner goes, and then the socket
  // server, the scheduler and the converters that the tasks were using are removed.
  void TearDown() override {
    if (started_) {
      android_.close();
      sink_.close();
      runner_.reset();
      peer_com_deinit();
      OvkSchedDeinit();
      SetConverterRegistry(nullptr);
      ConverterRegistryDestroy();
      ovk::test::KitReset();
    }
    root_.reset();
    clock_.reset();
  }

  // ---- the control task --------------------------------------------------------------
  void PowerRequest(uint8_t state) {
    ovk::test::KitInject(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                         OvkAndroidControlPowerStateChangeReqNew(
                             ovk::test::KitQueueOf("OVK_ANDROID_HF_HANDLER"), state, 0, 0));
  }
  // n is a total since SetUp, not a number of new confirmations: with one counted so far, waiting
  // for the next means n = 2.
  bool WaitConfirms(int n, int timeoutMs = 10000) {
    std::unique_lock<std::mutex> lock(Cfms().mu);
    return Cfms().cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return Cfms().count >= n; });
  }
  int ConfirmCount() {
    std::lock_guard<std::mutex> lock(Cfms().mu);
    return Cfms().count;
  }
  bool Power(uint8_t state) {
    // Read before the request goes out, since the confirmation may arrive before the wait begins.
    int before = ConfirmCount();
    PowerRequest(state);
    return WaitConfirms(before + 1);
  }

  // ---- the Android side ---------------------------------------------------------------
  template <class T>
  void Request(uint16_t type, const std::function<void(T*)>& fill = nullptr) {
    // send leaves the message with the caller and it is freed below with all that fill attached,
    // so fill has to allocate with Copy or OvkMemDup.
    auto* m = static_cast<T*>(btipc::NewMessage(OVK_ANDROID_AV_SINK_PRIM, type, kQueue));
    ASSERT_NE(nullptr, m) << type;
    if (fill) fill(m);
    ASSERT_TRUE(android_.send(22, OVK_ANDROID_AV_SINK_PRIM, m));
    ConverterFreeMessage(OVK_ANDROID_AV_SINK_PRIM, m);
  }
  // Pass expectAnswer = false when the request is ignored or the kit's confirms are given by hand;
  // otherwise the 0x8000 is consumed here.
  void Activate(uint8_t count = 2, uint32_t flags = 0, bool expectAnswer = true) {
    Request<AvSinkMsg0000>(0x0000, [&](AvSinkMsg0000* m) {
      m->a = count;
      m->b = flags;
    });
    if (expectAnswer) {
      auto f = Next(0x8000);
      ASSERT_TRUE(f);
    }
  }
  // Serves the requests whose body is just an address, such as connect (0x0001) and delay report
  // (0x000c).
  void AddrRequest(uint16_t type, const OvkBdAddr& a = kPhone) {
    Request<AvSinkMsg0001>(type, [&](AvSinkMsg0001* m) { m->addr = a; });
  }
  void HandleRequest(uint16_t type, uint8_t handle = kHandle, const OvkBdAddr& a = kPhone) {
    Request<AvSinkMsg0007>(type, [&](AvSinkMsg0007* m) {
      m->addr = a;
      m->a = handle;
    });
  }
  // form holds 13 bytes for SBC and 25 for a vendor codec; tag comes back in the 0x8007 answer and
  // ties it to this request.
  void Configure(const Bytes& form, uint8_t tag, const OvkBdAddr& a = kPhone) {
    Request<AvSinkMsg0006>(0x0006, [&](AvSinkMsg0006* m) {
      m->addr = a;
      m->a = tag;
      m->len = (uint16_t)form.size();
      m->data = Copy(form);
    });
  }
  // The next frame for the Android side, which must be of this type.
  std::optional<Frame> Next(uint16_t type, int timeoutMs = 10000) {
    // The frame is consumed even when its type is wrong, so the following call goes on behind it.
    // The failures here are not fatal; callers assert on the result.
    auto f = android_.receive(timeoutMs);
    EXPECT_TRUE(f.has_value()) << "no frame, waiting for 0x" << std::hex << type;
    if (!f) return std::nullopt;
    EXPECT_EQ(type, f->type()) << std::hex << "got 0x" << f->type() << ", wanted 0x" << type;
    if (f->type() != type) return std::nullopt;
    return f;
  }
  template <class T>
  std::shared_ptr<T> As(uint16_t type) {
    // The deleter returns the decoded message to the converter, so pointers inside it, such as
    // info, end with the last shared_ptr. Null when the frame is missing or of another type.
    auto f = Next(type);
    if (!f) return nullptr;
    return std::shared_ptr<T>(static_cast<T*>(f->decode()), [](T* p) {
      ConverterFreeMessage(OVK_ANDROID_AV_SINK_PRIM, p);
    });
  }
  // Every request sent before is handled once a suspend for a device
  // without entry is answered (7).
  bool Sync() {
    // Takes exactly one frame. As frames keep their order, a 0x800a in first place also shows that
    // the earlier requests sent nothing that is still unread.
    HandleRequest(0x0008, 0, kNobody);
    auto f = android_.receive(10000);
    if (!f) ADD_FAILURE() << "no answer to the sync request";
    if (f && f->type() != 0x800a) ADD_FAILURE() << "unexpected frame 0x" << std::hex << f->type();
    ovk::test::KitWaitIdle();
    return f && f->type() == 0x800a;
  }
  // Nothing for the Android side up to the sync request's answer.
  bool Quiet() { return Sync(); }

  // ---- the kit -------------------------------------------------------------------------
  std::vector<KitRequest> KitOf(uint16_t primClass, uint16_t type) {
    // Copies from the record of the whole test; entries stay there until KitRequestsClear or
    // KitReset.
    std::vector<KitRequest> out;
    for (auto& r : ovk::test::KitRequests())
      if (r.primClass == primClass && r.type == type) out.push_back(r);
    return out;
  }
  std::vector<KitRequest> Av(uint16_t type) { return KitOf(OVK_BT_AV_PRIM, type); }
  // nth counts from 1 over the whole record, not from this call. To wait for a new request of a
  // type seen before, take Av(type).size() first and ask for one more.
  std::optional<KitRequest> WaitAv(uint16_t type, size_t nth = 1, int timeoutMs = 10000) {
    int64_t end = hu_clock_realtime_ns() / 1000000 + timeoutMs;
    for (;;) {
      auto v = Av(type);
      if (v.size() >= nth) return v[nth - 1];
      if (hu_clock_realtime_ns() / 1000000 > end) return std::nullopt;
      ovk::test::KitWaitIdle(200);
    }
  }
  void Inject(void* m, uint16_t primClass = OVK_BT_AV_PRIM) {
    ovk::test::KitInject(SinkQueue(), primClass, m);
  }
  // Carries the same device value as the answer to our own link request, so tests expect
  // kDeviceValue whichever side connected.
  void RemoteConnects(const OvkBdAddr& a = kPhone, uint8_t conn = kConn) {
    auto* c = Kit<OvkBtAvPrim8000>(0x8000);
    c->connectionId = conn;
    c->addr = a;
    c->deviceValue = kDeviceValue;
    Inject(c);
  }
  // caps is a run of elements, each a category, a length and that many bytes. The sink task's
  // verdict appears in the kit's record as 0x0016.
  void RemoteSetConfiguration(const Bytes& caps, uint8_t acpSeid = 1, uint8_t label = 5,
                              uint8_t conn = kConn) {
    auto* c = Kit<OvkBtAvPrim8004>(0x8004);
    c->connectionId = conn;
    c->label = label;
    c->handle = kHandle;
    c->acpSeid = acpSeid;
    c->intSeid = 1;
    c->length = (uint16_t)caps.size();
    c->caps = Copy(caps);
    Inject(c);
  }
  void RemoteStream(uint16_t type, uint8_t label = 6) {  // open, close, abort, get configuration
    // The four signals share one layout; type alone tells them apart.
    auto* c = Kit<OvkBtAvPrim8005>(type);
    c->handle = kHandle;
    c->label = label;
    Inject(c);
  }
  void RemoteList(uint16_t type, uint8_t label = 7) {  // start, suspend
    auto* c = Kit<OvkBtAvPrim8008>(type);
    c->label = label;
    c->count = 1;
    // The handle list is a separate allocation that goes over to the receiver together with the
    // message.
    c->handles = static_cast<uint8_t*>(OvkMemAlloc(1));
    c->handles[0] = kHandle;
    Inject(c);
  }
  // An empty payload becomes a null pointer with length 0. The length has 16 bits, so a payload
  // may hold at most 65535 bytes.
  void Media(const Bytes& payload, uint8_t handle = kHandle) {
    auto* c = Kit<OvkBtAvPrim800d>(0x800d);
    c->handle = handle;
    c->length = (uint16_t)payload.size();
    c->payload = Copy(payload);
    Inject(c);
  }

  // ---- flows -----------------------------------------------------------------------------
  // Android connect until the stream is open (0x8001, 0x800e, 0x800d).
  void OpenOutgoing() {
    // Needs the link, info, discover and open answers of the phone; the stream also counts as open
    // while the media channel is held back.
    AddrRequest(0x0001);
    ASSERT_TRUE(Next(0x8001));
    ASSERT_TRUE(Next(0x800e));
    ASSERT_TRUE(Next(0x800d));
  }
  // 0x8008 answers the start request and the 0x800d after it reports the change to streaming.
  void Stream() {
    OpenOutgoing();
    HandleRequest(0x0007);
    ASSERT_TRUE(Next(0x8008));
    ASSERT_TRUE(Next(0x800d));
  }
  // An incoming link up to RemoteConfiguring (0x8002 seen).
  void Incoming(const OvkBdAddr& a = kPhone, uint8_t conn = kConn) {
    RemoteConnects(a, conn);
    ASSERT_TRUE(Next(0x8002));
  }
  // Connects the audio client and waits until the service took it.
  void ConnectSinkClient() {
    // connect can return before the service accepts, and an earlier client may still be in place,
    // so the wait is for a descriptor that differs from the old one.
    int old = peer_a2dpsink_client();
    ASSERT_TRUE(sink_.connect(IPC_A2DP_SINK_SOCKET_PATH));
    int64_t end = hu_clock_realtime_ns() / 1000000 + 5000;
    auto taken = [&] {
      int fd = peer_a2dpsink_client();
      return fd >= 0 && fd != old;
    };
    while (!taken() && hu_clock_realtime_ns() / 1000000 < end) std::this_thread::yield();
    ASSERT_TRUE(taken());
  }
  // A stream socket may deliver a packet in pieces, hence the loop. False on timeout, end of
  // stream or error, with the bytes read so far lost to the caller.
  bool ReadSink(uint8_t* buf, size_t n, int timeoutMs = 5000) {
    size_t got = 0;
    // One deadline for the whole read, not a fresh one for each piece.
    int64_t end = hu_clock_realtime_ns() / 1000000 + timeoutMs;
    while (got < n) {
      int left = (int)(end - hu_clock_realtime_ns() / 1000000);
      pollfd p{sink_.fd(), POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) return false;
      ssize_t r = recv(sink_.fd(), buf + got, n - got, 0);
      if (r <= 0) return false;
      got += (size_t)r;
    }
    return true;
  }
  // Peeks, so the bytes stay readable. Reports at most 65536, and 0 also on an error or a closed
  // connection.
  size_t SinkPending() {
    uint8_t b[65536];
    ssize_t r = recv(sink_.fd(), b, sizeof b, MSG_DONTWAIT | MSG_PEEK);
    return r > 0 ? (size_t)r : 0;
  }

  std::unique_ptr<hu::VirtualClock> clock_;
  std::unique_ptr<hu::test::TempRoot> root_;
  std::unique_ptr<ovk::test::SchedRunner> runner_;
  btipc::Client android_, sink_;
  // Both hooks and powerOn_ are read during SetUp, so a derived fixture has to set them before
  // that, for example in its constructor.
  std::function<void()> beforeStart_, rules_;
  bool powerOn_ = true;
  bool started_ = false;
};

}  // namespace avsinktest
