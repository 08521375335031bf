// The session's transports (the USB accessory, TCP) × every way a link goes
// (hu/linkends.h), with a second phone arriving on the other transport at
// that moment; for a link the application's start began, and for one a
// device switch began, before and after its phone's service discovery (the
// switch is in progress until then): the session reports the link's end
// (0x300 with the reason of its transport's error, of the ping time-out,
// or before a discovery of the unsupported-device time-out) within the
// link's time-out and once, nothing spins, and after the application's stop
// the next phone on the same transport reaches service discovery. A cell
// that no case fills says why. Time moves only when the test moves it.
#include <aap/usb_double.h>
#include <gtest/gtest.h>
#include <hu/linkends.h>
#include <sys/socket.h>
#include <unistd.h>

#include "session_fixture.h"

namespace sessiontest {
namespace {

using hu::test::LinkEnd;

enum class Transport { UsbAccessory, Tcp };
constexpr Transport kTransports[] = {Transport::UsbAccessory, Transport::Tcp};

const char* transport_name(Transport t) {
  return t == Transport::UsbAccessory ? "UsbAccessory" : "Tcp";
}

constexpr hu::test::LinkEndGap<Transport> kGaps[] = {
    {Transport::UsbAccessory, LinkEnd::EndOfFile,
     "a bulk transfer has no end of file: a device that goes fails its transfers (ENODEV)"},
    {Transport::Tcp, LinkEnd::Unplug,
     "no unplug event: a Wi-Fi phone's leaving reaches the socket as its end of file or a reset"},
    {Transport::Tcp, LinkEnd::WriteFails,
     "a TCP connection's sends fail only once it was reset or closed, which its reads see first"},
};

// What began the link.
enum class Began {
  Start,      // the application's start
  Switching,  // a device switch, in progress: its phone has not answered service discovery
  Switched    // a device switch, done: its phone has answered service discovery
};
constexpr Began kBegan[] = {Began::Start, Began::Switching, Began::Switched};

const char* began_name(Began b) {
  switch (b) {
    case Began::Start:
      return "";
    case Began::Switching:
      return "SwitchingTo";
    case Began::Switched:
      return "SwitchedTo";
  }
  return "?";
}

struct Case {
  Began began;
  Transport transport;
  LinkEnd way;
};

// Every cell of the transports' table, for each way the link began.
std::vector<Case> cases() {
  std::vector<Case> out;
  for (Began b : kBegan)
    for (const auto& c : hu::test::link_end_cases(kTransports, kGaps))
      out.push_back({b, c.transport, c.way});
  return out;
}

void PrintTo(const Case& c, std::ostream* os) {
  *os << began_name(c.began) << transport_name(c.transport) << " × "
      << hu::test::link_end_name(c.way);
}

class LinkEnds : public SessionSwitch, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    SessionSwitch::SetUp();
    usbdouble::reset();
  }
  void TearDown() override {
    SessionSwitch::TearDown();
    second_.reset();
    usbdouble::reset();
  }

  // The link, its phone through TLS. Before its phone's discovery the only
  // time-out a link has is the unsupported-device one.
  void bring_up(const Case& c) {
    if (c.began == Began::Start) return connect(c.transport, 1);
    // From the first phone, on Wi-Fi, to the one on the transport.
    if (c.transport == Transport::UsbAccessory)
      ASSERT_NO_FATAL_FAILURE(switchTo(AAP_DEVICE_TYPE_USB, "usb-1"));
    else
      ASSERT_NO_FATAL_FAILURE(switchTo(AAP_DEVICE_TYPE_WIFI, "SER1"));
    ASSERT_EQ(phone->connect(5000), 0);
    if (c.began == Began::Switched) {
      discover();
      ASSERT_TRUE(rec.status(AAP_SESSION_STATE_CONNECTED, AAP_REASON_SWITCHED));
    }
  }
  static bool discovered(const Case& c) { return c.began != Began::Switching; }

  // A phone on the transport, through TLS and service discovery.
  void connect(Transport t, int n) {
    if (t == Transport::Tcp) return connected();
    const std::string serial = "usb-" + std::to_string(n);
    int phoneFd = -1, huFd = -1;
    ASSERT_TRUE(fakephone::FdTransport::socketPair(&phoneFd, &huFd));
    usbdouble::add_device(serial, true, huFd);
    phone = std::make_unique<fakephone::FakePhone>(
        std::make_unique<fakephone::FdTransport>(phoneFd), pki.rootCertPem(), pki.issue(phoneCert));
    ASSERT_EQ(
        request(E_AAP_REQ_START_SESSION, startInfo(AAP_DEVICE_TYPE_USB, "Phone", serial.c_str())),
        0u);
    ASSERT_TRUE(rec.status(AAP_SESSION_STATE_CONNECTING, 0));
    ASSERT_EQ(phone->connect(5000), 0);
    discover();
    ASSERT_TRUE(rec.status(AAP_SESSION_STATE_CONNECTED, 0));
  }

  // The phone asks something that the head unit answers: a read and a write
  // on the link.
  void ping_from_phone() {
    projproto::PingRequest ping;
    ping.set_timestamp(7);
    ASSERT_TRUE(phone->sendMessage(0, fakephone::message(proj::MSG_PING_REQUEST, ping), true));
  }

  // The moment the way happens, on the first phone's link.
  void happen(Transport t, LinkEnd way) {
    switch (way) {
      case LinkEnd::Unplug: {
        // The node goes, and the application's device monitor says so.
        usbdouble::unplug("usb-1");
        AAP_DevConnStatus st{};
        st.status = AAP_DEV_DISCONNECTED;
        st.device = coretest::device(AAP_DEVICE_TYPE_USB, "Phone", "usb-1");
        ASSERT_EQ(request(E_AAP_REQ_DEV_CONN_STATUS, st), 0u);
        return;
      }
      case LinkEnd::ReadError:
        if (t == Transport::UsbAccessory) {
          usbdouble::inject_read(-1, EIO);
          ping_from_phone();  // the waiting read returns; the next one fails
        } else {
          linger hard{1, 0};
          ASSERT_EQ(setsockopt(phone->link().fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
          phone.reset();  // a reset
        }
        return;
      case LinkEnd::EndOfFile:
        phone.reset();
        return;
      case LinkEnd::WriteFails:
        usbdouble::inject_write(-1, EIO);
        ping_from_phone();  // its answer is the next write
        return;
      case LinkEnd::Silence:
        return;  // the phone answers no ping
    }
  }

  // A phone arrives on the other transport: one dials the TCP server, or
  // one in accessory mode comes on USB and the application says so.
  void second_arrives(Transport first) {
    if (first == Transport::UsbAccessory) {
      second_ =
          fakephone::FdTransport::connectTcp("127.0.0.1", static_cast<uint16_t>(port()), 2000);
      ASSERT_TRUE(second_);
      return;
    }
    int phoneFd = -1, huFd = -1;
    ASSERT_TRUE(fakephone::FdTransport::socketPair(&phoneFd, &huFd));
    second_ = std::make_unique<fakephone::FdTransport>(phoneFd);
    usbdouble::add_device("usb-2", true, huFd);
    AAP_DevConnStatus st{};
    st.status = AAP_DEV_CONNECTED;
    st.device = coretest::device(AAP_DEVICE_TYPE_USB, "Tablet", "usb-2");
    ASSERT_EQ(request(E_AAP_REQ_DEV_CONN_STATUS, st), 0u);
  }

  // What the log shows of the way: one of these lines.
  static std::vector<std::string> evidence(const Case& c) {
    if (c.way == LinkEnd::Silence && !discovered(c))
      return {"Timeout occurred. This device supports AOA but doesn't support phone projection"};
    if (c.way == LinkEnd::Silence) return {"Timeout in getting PingResponse from MD"};
    // A reset or a node that goes fails whichever transfer meets it first:
    // a write in flight (the first ping follows the discovery's answer)
    // stops the link before the waiting read sees it.
    if (c.transport == Transport::Tcp) return {"ERROR reading from socket", "ERROR while writing to socket"};
    if (c.way == LinkEnd::Unplug)
      return {"Sending USB error callback for read error", "Sending USB error callback for write error"};
    return {c.way == LinkEnd::WriteFails ? "Sending USB error callback for write error"
                                         : "Sending USB error callback for read error"};
  }
  bool seen(const std::vector<std::string>& lines) {
    for (const std::string& l : lines)
      if (logs.contains(l)) return true;
    return false;
  }

  std::unique_ptr<fakephone::FdTransport> second_;
};

TEST_P(LinkEnds, TheSessionReportsItsOwnLinksEndAndTheNextPlugIsServed) {
  const Case& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(bring_up(c));
  const int64_t t0 = hu_clock_monotonic_ns();
  // Silence: once discovered, the ping sent at t0 is never answered; before
  // that, the unsupported-device timer, started at t0, runs out.
  const int64_t silence_ms =
      discovered(c) ? CoreController::kPingTimeoutMs : AAP_UNSUPPORTED_DEVICE_TIMEOUT_MS;
  const uint32_t reason = c.way != LinkEnd::Silence ? 0x118u : discovered(c) ? 0x10Fu : 3u;
  auto ended = [](const Event& e) {
    return e.type == E_AAP_EVENT_SESSION_STATUS && e.info().state == AAP_SESSION_STATE_DISCONNECTED;
  };
  auto tcp_told = [](const Event& e) {
    return e.type == E_AAP_EVENT_SESSION_STATUS &&
           e.info().state == AAP_SESSION_STATUS_WIFI_TCP_CONNECTED;
  };
  const size_t told = rec.count(tcp_told);
  Event end;
  if (c.way == LinkEnd::Silence) {
    // The link's time-out is its own; the second phone comes just before it.
    ClockPump pump(clock);
    pump.hold_at(t0 + (silence_ms - hu::test::kSecondPhoneWithinMs / 2) * 1000000);
    ASSERT_TRUE(pump.held());
    ASSERT_NO_FATAL_FAILURE(second_arrives(c.transport));
    pump.hold_at(-1);
    ASSERT_TRUE(rec.waitFor(ended, &end));
  } else {
    ASSERT_NO_FATAL_FAILURE(happen(c.transport, c.way));
    ASSERT_NO_FATAL_FAILURE(second_arrives(c.transport));
    ASSERT_TRUE(rec.waitFor(ended, &end));
  }
  EXPECT_EQ(end.info().reason, reason);
  const int64_t time_out_ms = c.way == LinkEnd::Silence ? silence_ms : 0;
  EXPECT_LE(end.at_ns - t0, time_out_ms * 1000000) << "ended past its link's time-out";
  EXPECT_TRUE(seen(evidence(c))) << evidence(c)[0];
  EXPECT_EQ(s->state.load(), AAP_SESSION_STATE_DISCONNECTED);
  if (c.transport == Transport::UsbAccessory) {
    EXPECT_TRUE(adaptertest::eventually([&] { return rec.count(tcp_told) == told + 1; }))
        << "the phone on TCP was not told";
  }
  std::string used;
  EXPECT_TRUE(hu::test::nothing_spins(200, &used)) << used;
  drain();
  EXPECT_EQ(rec.count(ended), 1u);

  {
    ClockPump pump(clock);
    ASSERT_EQ(request(E_AAP_REQ_STOP_SESSION, nullptr, 0), 0u);
    ASSERT_TRUE(rec.status(0, 0));
  }
  phone.reset();
  connect(c.transport, 3);
  EXPECT_EQ(s->state.load(), AAP_SESSION_STATE_CONNECTED);
}

INSTANTIATE_TEST_SUITE_P(Table, LinkEnds, ::testing::ValuesIn(cases()), [](const auto& info) {
  return std::string(began_name(info.param.began)) + transport_name(info.param.transport) + "_" +
         hu::test::link_end_name(info.param.way);
});

}  // namespace
}  // namespace sessiontest
