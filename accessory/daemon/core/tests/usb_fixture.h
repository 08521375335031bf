#pragma once
// The daemon on a simulated USB bus: the role-switch plug-in, injected
// uevents and, for the host-mode TTY, a pseudo-terminal at /dev/ttyIAP20.
#include <appledevd/devices.h>
#include <appledevd/transports.h>
#include <appledevd/usb.h>
#include <hu/ptylink.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>

#include <functional>
#include <string>
#include <vector>

#include "daemon_fixture.h"
#include "usbsim/bus.h"

namespace appledevd::test {

class UsbTest : public DaemonTest {
 protected:
  void SetUp() override {
    DaemonTest::SetUp();
    usbsim::Bus::get().reset();
    usbsim::Bus::get().install();
    usbsim::netlink_install(root.dir() + "/dev");
    hu_mkdirs(hu::path("/dev").c_str(), 0755);
  }
  void TearDown() override {
    DaemonTest::TearDown();
    appledevd_usbport_install(nullptr);
    appledevd_netlink_install(nullptr);
  }
  // Starts with the usbfs directory, optionally with the recording plug-in.
  void start_with(bool plugin, bool usbfs = true) {
    if (usbfs) hu_mkdirs(hu::path("/dev/bus/usb/001").c_str(), 0755);
    config("[General]\nmax_iap_version=2\n");
    std::vector<std::string> args;
    if (plugin) args = {"-l", APPLEDEVD_TEST_USBHOST_OK};
    ASSERT_TRUE(start(args));
    if (plugin) plugin_hooks();
  }
  // The recording plug-in the daemon loaded ("-l"): switches supported, the
  // host role taken, its record empty.
  void plugin_hooks() {
    handle_ = dlopen(APPLEDEVD_TEST_USBHOST_OK, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle_, nullptr);
    set_ = reinterpret_cast<void (*)(int, int)>(dlsym(handle_, "usbhost_test_set"));
    calls_ = reinterpret_cast<const char* (*)()>(dlsym(handle_, "usbhost_test_calls"));
    set_(1, 0);
  }
  std::string plugin_calls() { return calls_ ? calls_() : ""; }
  int role_switch() {
    int r = 0;
    on_loop([&] { r = usb_try_role_switch(ctx_); });
    return r;
  }
  int device_count() {
    int n = 0;
    on_loop([&] { n = ipod_device_count(ctx_); });
    return n;
  }
  bool uevent(uint32_t sender, const std::vector<std::string>& fields) {
    return usbsim::inject(root.dir() + "/dev", 0, sender, usbsim::uevent(fields));
  }
  void* handle_ = nullptr;
  void (*set_)(int, int) = nullptr;
  const char* (*calls_)() = nullptr;
};

// The host-mode TTY on a pseudo-terminal: "USB_STATE=CONFIGURED" with the
// CarPlay gadget configuration starts it and an iAP2 phone on the master
// brings the link up; "USB_STATE=DISCONNECTED", or the master closing (the
// TTY hangs up), ends it at once.
class TtyTest : public UsbTest {
 protected:
  void open_pty() {
    hu::test::PtyLink p = hu::test::pty_link(hu::path("/dev/ttyIAP20"));
    ASSERT_GE(p.master, 0);
    master_ = p.master;
    slave_ = p.slave;
  }
  void TearDown() override {
    UsbTest::TearDown();
    if (master_ >= 0) close(master_);
    if (slave_ >= 0) close(slave_);
  }
  std::vector<std::string> gadget(const char* state) {
    return {"change@/devices/virtual/android_usb/android0", "ACTION=change", state};
  }
  int master_ = -1, slave_ = -1;
};

}  // namespace appledevd::test
