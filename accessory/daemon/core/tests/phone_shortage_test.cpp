// A phone that arrives while the daemon is short of threads or memory, on
// each transport: refused whole (its connection closed, or its TTY set up
// again after a rest), never listed half-made, never the end of the daemon;
// the shortage is logged as it begins and as it ends; a phone that comes
// once it passed is served.
#include <hu/allocspare.h>
#include <hu/failalloc.h>
#include <hu/logcapture.h>
#include <poll.h>

#include <optional>

#include "phones_fixture.h"

namespace appledevd::test {
namespace {

const Kind kKinds[] = {Kind::Bluetooth, Kind::CarPlay, Kind::UsbHost};

std::string kind_name(const ::testing::TestParamInfo<Kind>& info) {
  return info.param == Kind::Bluetooth ? "Bluetooth" : info.param == Kind::CarPlay ? "CarPlay" : "UsbHost";
}

class PhoneShortage : public TwoDevices, public ::testing::WithParamInterface<Kind> {
 protected:
  void SetUp() override {
    TwoDevices::SetUp();
    a_.kind = GetParam();
    a_.tag = "A";
    a_.serial = GetParam() == Kind::Bluetooth ? "00:11:22:33:44:0A" : "N/A";
    start_daemon();
    if (GetParam() == Kind::UsbHost) {
      // The phone's end of the TTY stays for the whole case, as its cable.
      hu::test::PtyLink pty = hu::test::pty_link(hu::path("/dev/ttyIAP20"));
      ASSERT_GE(pty.master, 0);
      a_.fd = pty.master;
      a_.slave = pty.slave;
      property_set("sys.usb.config", "carplay_bkm");
    }
  }

  // The phone's transport comes (a socket connects, the gadget reports the
  // cable configured); nothing waits for the daemon.
  void come() {
    hu::AllocSpare spare;
    if (a_.kind == Kind::UsbHost) {
      on_loop([&] { ctx_->carplay_active = 1; });
      // Set as the daemon takes the gadget's report: it was read.
      property_set("carplay.usb.configured", "false");
      ASSERT_TRUE(uevent(0, gadget("USB_STATE=CONFIGURED")));
      return;
    }
    a_.fd = socket_local_client(a_.kind == Kind::Bluetooth ? "bluetooth_iap" : "carplay_iap",
                                ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
    ASSERT_GE(a_.fd, 0);
    // (A phone refused at once finds its connection closed before this.)
    if (a_.kind == Kind::Bluetooth) send(a_.fd, a_.serial.c_str(), a_.serial.size() + 1, MSG_NOSIGNAL);
  }

  // The transport goes (its socket closed, the cable unplugged) and the
  // daemon lists nothing of it.
  void go() {
    hu::AllocSpare spare;
    if (a_.kind == Kind::UsbHost) {
      ASSERT_TRUE(uevent(0, gadget("USB_STATE=DISCONNECTED")));
      // A state the store could not take lands now, not over the next come.
      hu_property_states_settle(10000);
    } else if (a_.fd >= 0) {
      close(a_.fd);
      a_.fd = -1;
    }
    ASSERT_TRUE(wait_loop([&] { return ctx_->devices == nullptr; })) << "its device stays listed";
    // A refusal rested the socket (or the TTY): the rest ends.
    if (clock_) clock_->advance_ms(1000);
  }

  // The daemon closed the phone's socket (read to its end).
  bool closed_by_daemon() {
    hu::AllocSpare spare;
    if (a_.fd < 0) return false;
    pollfd p{a_.fd, POLLIN, 0};
    if (poll(&p, 1, 0) != 1) return false;
    char b[256];
    return recv(a_.fd, b, sizeof b, MSG_DONTWAIT) == 0;
  }

  std::optional<hu::VirtualClock> clock_;  // the walk's: its rests end at once

  // What the daemon made of the phone, once it settled: "served" (listed
  // with its link), "refused" (nothing listed; a socket closed, a TTY to be
  // set up again), or what it left half-made after 20 s.
  std::string settled() {
    hu::AllocSpare spare;
    std::string state;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      bool linked = false;
      int listed = 0;
      std::string what;
      on_loop([&] {
        hu::AllocSpare on_the_loop;
        for (ipod_device_session* d = ctx_->devices; d; d = d->next) {
          listed++;
          what += std::string(" (\"") + d->serial + "\", protocol " + std::to_string(ipod_device_protocol(d)) +
                  (d->link_run_loop ? ", a link" : ", no link") + ")";
        }
        ipod_device_session* d = find(a_);
        linked = d && d->link_run_loop && ipod_device_protocol(d) != 1;
      });
      char configured[PROPERTY_VALUE_MAX] = {};
      if (a_.kind == Kind::UsbHost) property_get("carplay.usb.configured", configured, "");
      const bool gone = a_.kind == Kind::UsbHost ? listed == 0 && strcmp(configured, "true") == 0 : closed_by_daemon();
      if (linked && listed == 1) return "served";
      if (gone && listed == 0) return "refused";
      state = std::to_string(listed) + " listed" + what + (gone ? ", transport gone" : ", transport kept");
      if (std::chrono::steady_clock::now() > end) return state;
      usleep(2000);
    }
  }
};

// Every thread start failing as the phone comes: its link cannot run, so
// the phone is refused (an iAP2 phone taken as iAP1 stayed listed, never
// served); once threads are back the same phone is served: it connects
// again, or the TTY is set up again by itself.
TEST_P(PhoneShortage, ALinkThatCannotStartRefusesThePhoneAndTheNextIsServed) {
  hu::LogCapture log;
  hu::test::fail_thread_start_at(1);
  ASSERT_NO_FATAL_FAILURE(come());
  ASSERT_TRUE(wait_loop([] { return hu::test::thread_start_failed(); }));
  EXPECT_EQ(settled(), "refused");
  hu::test::fail_thread_start_at(0);
  if (a_.kind == Kind::UsbHost) {
    ASSERT_TRUE(wait_loop([&] {
      ipod_device_session* d = find(a_);
      return d && d->link_run_loop;
    })) << "the TTY's phone was not set up again";
  } else {
    close(a_.fd);
    a_.fd = -1;
    ASSERT_NO_FATAL_FAILURE(arrive(a_));
  }
  ASSERT_NO_FATAL_FAILURE(bring_up(a_));
  name(a_, "served");
  const char* began = a_.kind == Kind::UsbHost ? "host-mode TTY: cannot start the phone's link"
                                               : "cannot set up a phone's link";
  const char* ended = a_.kind == Kind::UsbHost ? "host-mode TTY: phone set up after" : "accepting again after";
  EXPECT_EQ(log.find(began).size(), 1u);
  EXPECT_EQ(log.find(ended).size(), 1u);
}

// Each allocation of a phone's arrival failing in turn: the phone is
// served or refused whole, never listed half-made, and no exception leaves
// the daemon's callbacks; then a phone is served. The CarPlay socket's
// arrival is the Bluetooth one's without the address.
class PhoneArrivalWalk : public PhoneShortage {};

TEST_P(PhoneArrivalWalk, EveryAllocationOfItsArrivalFailsInTurn) {
  hu::test::start_hang_guard();
  // A socket's refusals rest it; the TTY's wait on the clock for kept
  // reports and states instead.
  if (GetParam() != Kind::UsbHost) clock_.emplace();
  const long made = hu::test::walk_failing_allocations(
      "a phone arriving",
      [&] {
        come();
        return settled();
      },
      [&](long n, bool, const std::string& state) {
        EXPECT_TRUE(state == "served" || state == "refused") << "allocation " << n << ": " << state;
        go();
      },
      20000, hu::test::WalkSteps{60, 4});
  EXPECT_GT(made, 0);
  clock_.reset();
  // A client an event could not be queued for was closed: it comes again.
  events_ = std::make_unique<RawClient>();
  ASSERT_TRUE(events_->ok());
  events_->call(IPOD_FN_HELLO);
  hu::LogCapture log;
  ASSERT_NO_FATAL_FAILURE(come());
  // (A TTY refused at first is set up again after its rest.)
  ASSERT_TRUE(wait_loop(
      [&] {
        ipod_device_session* d = find(a_);
        return d && d->link_run_loop;
      },
      20000))
      << [&] {
           std::string all;
           for (const hu::LogEntry& e : log.entries()) all += e.text + "\n";
           return all;
         }();
  ASSERT_NO_FATAL_FAILURE(bring_up(a_));
  name(a_, "served");
}

INSTANTIATE_TEST_SUITE_P(Transports, PhoneShortage, ::testing::ValuesIn(kKinds), kind_name);
INSTANTIATE_TEST_SUITE_P(Transports, PhoneArrivalWalk, ::testing::Values(Kind::Bluetooth, Kind::UsbHost), kind_name);

}  // namespace
}  // namespace appledevd::test
