// Every transport of the daemon × every way its link goes (hu/linkends.h),
// with a second phone arriving on another transport at that moment: the
// gone phone's device leaves the list within its link's time-out (at once,
// but for silence and a device leaving the USB bus), its clients are told,
// nothing spins, the second phone is served and so is the next phone on the
// gone one's transport. A cell that no case fills says why. Time moves only
// when the test moves it, but for the iAP1 engine's rows and the USB bus's.
#include <hu/linkends.h>
#include <hu/logcapture.h>
#include <iap2control/codec.h>
#include <poll.h>

#include <optional>

#include "iap1_device.h"
#include "phones_fixture.h"

namespace appledevd::test {
namespace {

using hu::test::LinkEnd;

enum class Transport { UsbDevice, TtyIap2, TtyIap1, Bluetooth, CarPlay };
constexpr Transport kTransports[] = {Transport::UsbDevice, Transport::TtyIap2, Transport::TtyIap1,
                                     Transport::Bluetooth, Transport::CarPlay};

const char* transport_name(Transport t) {
  switch (t) {
    case Transport::UsbDevice:
      return "UsbDevice";
    case Transport::TtyIap2:
      return "TtyIap2";
    case Transport::TtyIap1:
      return "TtyIap1";
    case Transport::Bluetooth:
      return "Bluetooth";
    case Transport::CarPlay:
      return "CarPlay";
  }
  return "?";
}

constexpr const char* kNoBytes =
    "a USB device-mode record carries no bytes here (no IN transfer, no HID report list): only its "
    "leaving the bus ends it";
constexpr const char* kHangUp =
    "a pseudo-terminal whose far end goes hangs up: its reads find the end of file";
constexpr const char* kHungUpFirst =
    "a TTY's writes fail only once it hung up, which its reads see first";
constexpr const char* kStackHangUp =
    "no unplug event: the stack's hang-up reaches the socket as its end of file";

constexpr hu::test::LinkEndGap<Transport> kGaps[] = {
    {Transport::UsbDevice, LinkEnd::ReadError, kNoBytes},
    {Transport::UsbDevice, LinkEnd::EndOfFile, kNoBytes},
    {Transport::UsbDevice, LinkEnd::WriteFails, kNoBytes},
    {Transport::UsbDevice, LinkEnd::Silence, kNoBytes},
    {Transport::TtyIap2, LinkEnd::ReadError, kHangUp},
    {Transport::TtyIap1, LinkEnd::ReadError, kHangUp},
    {Transport::TtyIap2, LinkEnd::WriteFails, kHungUpFirst},
    {Transport::TtyIap1, LinkEnd::WriteFails, kHungUpFirst},
    {Transport::TtyIap1, LinkEnd::Silence,
     "iAP1 has no link time-out: an unanswered command fails its request, and a few command "
     "bytes never fill the line"},
    {Transport::Bluetooth, LinkEnd::Unplug, kStackHangUp},
    {Transport::CarPlay, LinkEnd::Unplug, kStackHangUp},
};

using Case = hu::test::LinkEndCase<Transport>;

void PrintTo(const Case& c, std::ostream* os) {
  *os << transport_name(c.transport) << " × " << hu::test::link_end_name(c.way);
}

bool on_tty(Transport t) { return t == Transport::TtyIap2 || t == Transport::TtyIap1; }

// One phone of a row: an iAP2 phone on a socket or the TTY, an iAP1 device
// on the TTY, or an Apple device on the simulated USB bus.
struct Peer {
  Transport transport = Transport::Bluetooth;
  Phone p;
  std::unique_ptr<iap1sim::DeviceSim> iap1;
  uint8_t address = 0;  // on the bus
};

class TransportPeers : public TwoDevices {
 protected:
  void TearDown() override {
    for (Peer* x : {&first_, &second_, &next_}) {
      if (x->iap1) x->iap1->stop();
      x->iap1.reset();
      if (x->p.sim) x->p.sim->stop();
      x->p.sim.reset();
      if (x->p.fd >= 0) close(x->p.fd);
      if (x->p.slave >= 0) close(x->p.slave);
    }
    TwoDevices::TearDown();
  }

  void start_with_plugin() {
    start_daemon("", {"-l", APPLEDEVD_TEST_USBHOST_OK});
    plugin_hooks();
  }

  // The phone's transport comes up and the daemon lists it; an iAP1 device
  // and a USB device are set up whole.
  void arrive(Peer& x, Transport t, int n) {
    x.transport = t;
    x.p.tag = std::string(transport_name(t)) + "-" + std::to_string(n);
    x.p.serial = "N/A";
    switch (t) {
      case Transport::Bluetooth:
        x.p.kind = Kind::Bluetooth;
        x.p.serial = "00:11:22:33:44:0" + std::to_string(n);
        return TwoDevices::arrive(x.p);
      case Transport::CarPlay:
        x.p.kind = Kind::CarPlay;
        return TwoDevices::arrive(x.p);
      case Transport::TtyIap2:
        x.p.kind = Kind::UsbHost;
        return TwoDevices::arrive(x.p);
      case Transport::TtyIap1: {
        x.p.kind = Kind::UsbHost;
        hu::test::PtyLink pty = hu::test::pty_link(hu::path("/dev/ttyIAP20"));
        ASSERT_GE(pty.master, 0);
        x.p.fd = pty.master;
        x.p.slave = pty.slave;
        property_set("sys.usb.config", "carplay_bkm");
        on_loop([&] { ctx_->carplay_active = 1; });
        x.iap1 = std::make_unique<iap1sim::DeviceSim>(x.p.fd, library_device());
        x.iap1->start();
        ASSERT_TRUE(uevent(0, gadget("USB_STATE=CONFIGURED")));
        ASSERT_TRUE(wait_loop([&] {
          ipod_device_session* d = record(x);
          return d && d->session && d->session->extended == 1;
        })) << x.p.tag
            << " was not identified";
        return;
      }
      case Transport::UsbDevice: {
        x.p.serial = "USBDEV" + std::to_string(n);
        x.address = static_cast<uint8_t>(4 + n);
        usbsim::DeviceSpec spec;
        spec.address = x.address;
        spec.serial = x.p.serial;
        usbsim::Bus::get().add(spec);
        // As an application asks for the CarPlay connection.
        RawClient c;
        ASSERT_TRUE(c.send(9, IPOD_FN_NOTIFY_ATTACHED));
        ASSERT_TRUE(wait_loop([&] {
          ipod_device_session* d = record(x);
          return d && d->usb_host_mode == 2;
        })) << x.p.tag
            << " did not switch roles";
        return;
      }
    }
  }

  // The phone answers: an iAP2 phone brings its link up and is identified.
  void up(Peer& x) {
    if (x.transport != Transport::UsbDevice && x.transport != Transport::TtyIap1)
      bring_up(x.p, counter_proposing(1500, 30));
  }

  void plug(Peer& x, Transport t, int n) {
    arrive(x, t, n);
    up(x);
  }

  // The device's record (on the loop).
  ipod_device_session* record(const Peer& x) {
    if (x.transport != Transport::UsbDevice) return find(x.p);
    for (ipod_device_session* d = ctx_->devices; d; d = d->next)
      if (d->transport == IPOD_TRANSPORT_USB && d->usb_host_mode != 1 && x.p.serial == d->serial)
        return d;
    return nullptr;
  }
  bool listed(const Peer& x) {
    bool yes = false;
    on_loop([&] { yes = record(x) != nullptr; });
    return yes;
  }

  // The phone is served both ways: what it sends reaches the clients and
  // what a client asks of it reaches it and is answered.
  void served(Peer& x, const std::string& mark) {
    SCOPED_TRACE(x.p.tag + " served " + mark);
    if (x.transport == Transport::UsbDevice) {
      ASSERT_TRUE(listed(x));  // its role switch is all it does
      return;
    }
    RawClient c;
    ASSERT_EQ(c.call(IPOD_FN_OPEN_SESSION, serialize_int(index_of(x.p))).i("result"), 1);
    if (x.iap1) {
      EXPECT_EQ(c.call(39).s("title"), "Harbour Lights");
      return;
    }
    // Now playing with its artwork (a file transfer), then a name: the
    // link keeps order, so once the name is here the rest was handled.
    play(x.p, 1);
    name(x.p, x.p.tag + "-" + mark);
    EXPECT_GE(texts("artwork_transfer_done")[x.p.serial].size(), 1u);
    const std::string app = "com.example." + mark;
    const size_t before = x.p.sim->messagesWithId(iap2msg::RequestAppLaunch.id).size();
    EXPECT_EQ(serialize_get_int(c.call(72, serialize_string(app.c_str())).v), 1);
    ASSERT_TRUE(
        x.p.sim->waitFor(iap2msg::RequestAppLaunch.id, static_cast<int>(before) + 1, 20000));
  }

  void stop_phone(Peer& x) {
    if (x.iap1) x.iap1->stop();
    if (x.p.sim) x.p.sim->stop();
  }

  std::optional<hu::VirtualClock> clock_;
  Peer first_, second_, next_;
};

class LinkEnds : public TransportPeers, public ::testing::WithParamInterface<Case> {
 protected:
  // What sets the way up before the moment it happens.
  void prepare(Peer& x, LinkEnd way) {
    if (way == LinkEnd::ReadError) {
      // Bytes of the daemon left unread at the phone: its close resets the
      // connection.
      x.p.sim->device().setReading(false);
      provoke(x.p, 1);
      ASSERT_TRUE(iap2sim::Device::waitFor(
          [&] {
            pollfd pf{x.p.fd, POLLIN, 0};
            return poll(&pf, 1, 0) == 1;
          },
          20000));
    } else if (way == LinkEnd::Silence) {
      x.p.sim->device().setReading(false);
      ASSERT_TRUE(fill(x.p)) << "the transport never filled";
    }
  }

  // The moment the way happens.
  void happen(Peer& x, LinkEnd way) {
    switch (way) {
      case LinkEnd::Unplug:
        stop_phone(x);
        if (on_tty(x.transport)) {
          ASSERT_TRUE(uevent(0, gadget("USB_STATE=DISCONNECTED")));
        } else {
          usbsim::Bus::get().remove(1, x.address);
          ASSERT_TRUE(
              uevent(0, {"remove@/devices/usb1/1-" + std::to_string(x.address), "ACTION=remove"}));
        }
        return;
      case LinkEnd::ReadError:
        stop_phone(x);
        close(x.p.fd);
        x.p.fd = -1;
        return;
      case LinkEnd::EndOfFile:
        stop_phone(x);
        if (on_tty(x.transport)) {
          close(x.p.fd);  // the TTY hangs up
          x.p.fd = -1;
        } else {
          ASSERT_EQ(shutdown(x.p.fd, SHUT_WR), 0);
        }
        return;
      case LinkEnd::WriteFails:
        // The phone takes nothing more; what it sends makes the daemon write.
        x.p.sim->device().setReading(false);
        ASSERT_EQ(shutdown(x.p.fd, SHUT_RD), 0);
        provoke(x.p, 1);
        return;
      case LinkEnd::Silence:
        return;  // it stopped taking bytes: the write window runs
    }
  }

  // How long the way takes to end the device: its link's time-out.
  static int64_t time_out_ms(const Case& c) {
    if (c.way == LinkEnd::Silence) return IPOD_WRITE_WINDOW_MS;
    if (c.way == LinkEnd::Unplug && c.transport == Transport::UsbDevice)
      return 100;  // the bus search
    return 0;
  }

  // The line that shows the way was the one that ended it.
  static std::string evidence(const Case& c) {
    switch (c.way) {
      case LinkEnd::Unplug:
        return on_tty(c.transport) ? "uevent_read: End TTY layer" : "";
      case LinkEnd::ReadError:
        return "Got an error on the inotify connection: Connection reset by peer";
      case LinkEnd::EndOfFile:
        if (on_tty(c.transport)) return "host-mode TTY: end of file";
        return c.transport == Transport::Bluetooth ? "BLUETOOTH: Connection closed."
                                                   : "TTY: Connection closed.";
      case LinkEnd::WriteFails:
        return "a write failed (Broken pipe)";
      case LinkEnd::Silence:
        return "its transport took nothing for " + std::to_string(IPOD_WRITE_WINDOW_MS) + " ms";
    }
    return "";
  }

  void advance(int64_t ms) {
    if (clock_ && ms > 0) clock_->advance_ms(ms);
  }
};

TEST_P(LinkEnds, TheDeviceEndsByItsOwnLinkAndTheNextPlugIsServed) {
  const Case& c = GetParam();
  // The iAP1 engine's and the USB role switch's waits run on the real clock.
  if (c.transport != Transport::TtyIap1 && c.transport != Transport::UsbDevice) clock_.emplace();
  if (c.transport == Transport::TtyIap1) use_fresh_iap1_engine();
  start_with_plugin();
  const Transport other =
      c.transport == Transport::Bluetooth ? Transport::TtyIap2 : Transport::Bluetooth;
  plug(first_, c.transport, 1);
  served(first_, "before");
  prepare(first_, c.way);

  hu::LogCapture log;
  const int64_t time_out = time_out_ms(c);
  const int64_t last = std::min(time_out, hu::test::kSecondPhoneWithinMs / 2);
  happen(first_, c.way);
  advance(time_out - last);
  arrive(second_, other, 2);
  advance(last);
  ASSERT_TRUE(wait_loop([&] { return record(first_) == nullptr; }))
      << first_.p.tag << " still listed after its link's time-out of " << time_out << " ms";
  if (c.transport == Transport::UsbDevice) {
    // The search found it gone from the bus after its switch.
    EXPECT_NE(plugin_calls().find("to_host"), std::string::npos) << plugin_calls();
  } else {
    EXPECT_TRUE(log.contains(evidence(c))) << evidence(c);
  }
  ASSERT_TRUE(wait_for([&] { return count("disconnected_ipod", "unknown", first_.p.serial) == 1; }))
      << "the clients were not told";

  up(second_);
  served(second_, "beside");
  std::string used;
  EXPECT_TRUE(hu::test::nothing_spins(200, &used)) << used;

  plug(next_, c.transport, 3);
  served(next_, "next");
  EXPECT_FALSE(log.contains("host-mode TTY already running"));
}

INSTANTIATE_TEST_SUITE_P(Table, LinkEnds,
                         ::testing::ValuesIn(hu::test::link_end_cases(kTransports, kGaps)),
                         [](const auto& info) {
                           return std::string(transport_name(info.param.transport)) + "_" +
                                  hu::test::link_end_name(info.param.way);
                         });

// A running host-mode TTY is left alone by what the others do to the
// CarPlay flag: a Bluetooth phone that connects and leaves (it sets the
// flag) and a CarPlay attach whose role switch finds no phone on the bus
// (it clears it). However long it is idle, its phone stays listed and
// served.
TEST_F(TransportPeers, AHostModeTtyOutlivesWhatOtherTransportsDo) {
  clock_.emplace();
  start_with_plugin();
  plug(first_, Transport::TtyIap2, 1);
  served(first_, "alone");
  plug(second_, Transport::Bluetooth, 2);
  served(second_, "bt");
  gone(second_.p);
  ASSERT_TRUE(idle(first_.p));
  clock_->advance_ms(1000);
  served(first_, "after-bt");
  RawClient c;
  ASSERT_TRUE(c.send(9, IPOD_FN_NOTIFY_ATTACHED));
  ASSERT_TRUE(wait_loop([&] { return ctx_->carplay_active == 0; }));
  ASSERT_TRUE(idle(first_.p));
  clock_->advance_ms(1000);
  ASSERT_TRUE(listed(first_));
  served(first_, "after-attach");
}

}  // namespace
}  // namespace appledevd::test
