// A phone that stops reading holds up nobody: beside it a steady phone and
// clients are served while the daemon's bytes for it wait; it is dropped at
// its queue's bound or after the write window, as if it had left, and the
// next phone on its transport runs a whole session. Also a phone whose flow
// control opens now and then, and one that sends its address text slowly.
// Time moves only when the tests move it.
#include <hu/logcapture.h>
#include <iap2control/codec.h>

#include <string>
#include <vector>

#include "phones_fixture.h"

namespace appledevd::test {
namespace {

class StalledPhone : public TwoDevices {
 protected:
  // The clients close with the fixture, once the daemon has stopped: one
  // that closes while an event is written to it is another matter.
  void TearDown() override {
    if (next_.sim) next_.sim->stop();
    next_.sim.reset();
    if (next_.fd >= 0) close(next_.fd);
    if (next_.slave >= 0) close(next_.slave);
    TwoDevices::TearDown();
  }

  // Phone S (a_, Bluetooth) is steady; phone X (b_) comes on `kind` with a
  // small window (2 packets of 200 bytes) and will stop reading. The
  // client bound_ has S's session; the client probe_ asks for the list.
  void two_phones(Kind kind, const std::string& connectivity = "") {
    a_.tag = "S";
    a_.serial = "00:11:22:33:44:05";
    b_.kind = kind;
    b_.tag = "X";
    b_.serial = kind == Kind::Bluetooth ? "00:11:22:33:44:0F" : "N/A";
    start_daemon(connectivity);
    arrive(a_);
    bring_up(a_, counter_proposing(1500, 30));
    iap2sim::Config x = counter_proposing(300, 3);
    x.params.maxOutstanding = 2;
    x.params.maxPacketSize = 200;
    arrive(b_);
    bring_up(b_, x);
    bound_ = std::make_unique<RawClient>();
    probe_ = std::make_unique<RawClient>();
    ASSERT_EQ(bound_->call(IPOD_FN_OPEN_SESSION, serialize_int(index_of(a_))).i("result"), 1);
    ASSERT_TRUE(idle(a_) && idle(b_));
  }

  // What the others do is done: the probing client's HELLO is answered,
  // the steady phone's name reaches the watching client and the bound
  // client's launch request reaches the steady phone and is answered.
  void others_served() {
    round_++;
    // The device list: at least the steady phone.
    ASSERT_GE(probe_->call(IPOD_FN_HELLO).count(), 1u) << "round " << round_;
    name(a_, "S-" + std::to_string(round_));
    std::string app = "com.example.app" + std::to_string(round_);
    EXPECT_EQ(serialize_get_int(bound_->call(72, serialize_string(app.c_str())).v), 1);
    ASSERT_TRUE(a_.sim->waitFor(iap2msg::RequestAppLaunch.id, round_, 20000)) << round_;
    EXPECT_EQ(a_.sim->messagesWithId(iap2msg::RequestAppLaunch.id).back().find(0)->asText(), app);
  }

  // The next phone on the stalled one's transport runs a whole session.
  void next_phone_runs(Kind kind) {
    b_.sim->stop();
    seen_.clear();
    next_.kind = kind;
    next_.tag = "N";
    next_.serial = kind == Kind::Bluetooth ? "00:11:22:33:44:0E" : "N/A";
    arrive(next_);
    bring_up(next_);
    name(next_, "N-up");
    ASSERT_EQ(probe_->call(IPOD_FN_OPEN_SESSION, serialize_int(index_of(next_))).i("result"), 1);
    EXPECT_EQ(serialize_get_int(probe_->call(72, serialize_string("com.example.next")).v), 1);
    ASSERT_TRUE(next_.sim->waitFor(iap2msg::RequestAppLaunch.id, 1, 20000));
    leave(next_);
  }

  static std::string device_name(Kind kind) {
    return kind == Kind::Bluetooth ? "IPod-bt" : kind == Kind::CarPlay ? "IPod-carplay"
                                                                       : "IPod-USB-Host";
  }

  std::unique_ptr<RawClient> bound_, probe_;
  hu::VirtualClock* clock_ = nullptr;  // the test's
  Phone next_;
  int round_ = 0;
};

struct StallCase {
  const char* name;
  Kind kind;
  bool bound;  // dropped at a bound of 8192 bytes, else at the write window
};

class StalledPhoneEnds : public StalledPhone, public ::testing::WithParamInterface<StallCase> {};

TEST_P(StalledPhoneEnds, NobodyWaitsAndItIsDroppedAsIfItLeft) {
  const StallCase& c = GetParam();
  hu::VirtualClock clock;
  clock_ = &clock;
  two_phones(c.kind, c.bound ? "device_write_queue_bytes=8192\n" : "");
  const size_t bound = c.bound ? 8192 : IPOD_WRITE_QUEUE_DEFAULT;
  uint32_t id = 0;
  on_loop([&] { id = find(b_)->id; });
  hu::LogCapture log;
  b_.sim->device().setReading(false);
  ASSERT_TRUE(fill(b_)) << "the transport never filled";
  for (int k = 0; k < 3; k++) {
    others_served();
    provoke(b_, 20);
    ASSERT_GT(unsent(b_), 0) << "it was dropped early";
  }
  const std::string line = "device " + std::to_string(id) + " \"" + b_.serial + "\" (" +
                           device_name(c.kind) + "): ";
  if (c.bound) {
    // Its answers pile up to the bound: there it goes, while time stands.
    for (int k = 0; k < 2000 && unsent(b_) >= 0; k++) provoke(b_, 50);
    ASSERT_EQ(unsent(b_), -1) << "never dropped";
    EXPECT_TRUE(log.contains(line)) << line;
    EXPECT_TRUE(log.contains("past its bound of 8192 bytes"));
  } else {
    ASSERT_TRUE(idle(a_));
    clock.advance_ms(IPOD_WRITE_WINDOW_MS - 1);
    others_served();
    ASSERT_GT(unsent(b_), 0) << "dropped before the window passed";
    ASSERT_TRUE(idle(a_));
    clock.advance_ms(1);
    ASSERT_TRUE(wait_loop([&] { return find(b_) == nullptr; })) << "never dropped";
    EXPECT_TRUE(log.contains(line + "its transport took nothing for 3000 ms")) << line;
  }
  EXPECT_LE(peak_, static_cast<long>(bound));
  EXPECT_EQ(c.kind == Kind::Bluetooth, log.contains("Too many error while write to rfcomm"));
  // It went as a phone that leaves goes: the clients were told.
  ASSERT_TRUE(wait_for([&] { return count("disconnected_ipod", "unknown", b_.serial) == 1; }));
  EXPECT_EQ(bound_->call(IPOD_FN_HELLO).count(), 1u);
  others_served();
  next_phone_runs(c.kind);
}

INSTANTIATE_TEST_SUITE_P(
    Transports, StalledPhoneEnds,
    ::testing::Values(StallCase{"Bluetooth_Window", Kind::Bluetooth, false},
                      StallCase{"Bluetooth_Bound", Kind::Bluetooth, true},
                      StallCase{"CarPlay_Window", Kind::CarPlay, false},
                      StallCase{"CarPlay_Bound", Kind::CarPlay, true},
                      StallCase{"UsbHost_Window", Kind::UsbHost, false},
                      StallCase{"UsbHost_Bound", Kind::UsbHost, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A Bluetooth phone whose flow control gives credits only every 2.5 s: the
// others are served while it is shut, and it is never dropped, since its
// transport takes bytes within every window; all it got were whole packets.
TEST_F(StalledPhone, FlowControlOpeningEvery2500MsHoldsUpNobody) {
  hu::VirtualClock clock;
  two_phones(Kind::Bluetooth);
  hu::LogCapture log;
  iap2sim::Device& x = b_.sim->device();
  for (int credit = 0; credit < 4; credit++) {
    SCOPED_TRACE(credit);
    x.setReading(false);
    ASSERT_TRUE(fill(b_));
    others_served();
    ASSERT_GT(unsent(b_), 0);
    ASSERT_TRUE(idle(a_));
    clock.advance_ms(2500);
    x.setReading(true);
    ASSERT_TRUE(iap2sim::Device::waitFor([&] { return unsent(b_) == 0; }, 20000));
  }
  EXPECT_FALSE(log.contains("dropped"));
  name(b_, "X-after");
  EXPECT_EQ(x.decodeErrors(), 0u);
}

// A Bluetooth phone sends its address text a byte a second: the others are
// served between the bytes, and the phone is listed only once it is set
// up: with its text when it is whole within the deadline, without one
// ("N/A") when it is still coming at the deadline (10 s).
TEST_F(StalledPhone, AddressTextAByteASecond) {
  struct Case {
    std::string text;  // its zero byte included
    std::string serial;
  } cases[] = {{std::string("AA:BB:CC", 9), "AA:BB:CC"},
               {std::string("00:11:22:33:44:0F", 18), "N/A"}};
  hu::VirtualClock clock;
  a_.tag = "S";
  a_.serial = "00:11:22:33:44:05";
  start_daemon();
  arrive(a_);
  bring_up(a_);
  probe_ = std::make_unique<RawClient>();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.serial);
    hu::LogCapture log;
    Phone& p = next_;
    p.tag = "N";
    p.serial = c.serial;
    p.fd = socket_local_client("bluetooth_iap", ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
    ASSERT_GE(p.fd, 0);
    // A byte a second until the text is whole or the deadline passed.
    size_t sent = 0;
    for (int64_t ms = 0; sent < c.text.size() && ms < 10000; ms += 1000) {
      ASSERT_EQ(send(p.fd, c.text.data() + sent, 1, MSG_NOSIGNAL), 1);
      sent++;
      if (sent < c.text.size()) {
        EXPECT_EQ(probe_->call(IPOD_FN_HELLO).count(), 1u) << "listed before it was set up";
      }
      name(a_, "S-" + std::to_string(sent));
      ASSERT_TRUE(idle(a_));
      // The reader has the byte and waits again: its deadline runs from
      // the accept, never from a later moment of a loaded machine.
      ASSERT_TRUE(clock.wait_sleepers(1, 20000));
      if (sent < c.text.size()) clock.advance_ms(1000);
    }
    ASSERT_TRUE(wait_loop([&] { return find(p) && find(p)->link_run_loop; }));
    EXPECT_TRUE(log.contains("BT Mac Address : " + c.serial));
    EXPECT_EQ(c.serial == "N/A", log.contains("Can not get BT address"));
    // The rest of a text cut by the deadline is nothing to the link.
    for (; sent < c.text.size(); sent++)
      ASSERT_EQ(send(p.fd, c.text.data() + sent, 1, MSG_NOSIGNAL), 1);
    bring_up(p);
    name(p, "N-" + c.serial);
    gone(p);
  }
}

}  // namespace
}  // namespace appledevd::test
