// The USB side of the running daemon on a simulated bus: role switch,
// HID writes of device-mode devices, the disconnect search armed by a
// uevent, the host-mode TTY on a pseudo-terminal started and ended by
// uevents, and route messages.
#include <appledevd/devices.h>
#include <appledevd/transports.h>
#include <appledevd/usb.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <hu/clock.h>
#include <hu/logcapture.h>
#include <hu/storagefault.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "../core_internal.h"
#include "iap2sim/device.h"
#include "usb_fixture.h"

namespace appledevd::test {
namespace {

using usbsim::Bus;
using usbsim::DeviceSpec;
using usbsim::RoleSwitch;

TEST_F(UsbTest, RoleSwitchTable) {
  start_with(true);
  struct Case {
    const char* name;
    int supported;  // the plug-in's answer
    uint16_t vendor;
    RoleSwitch role;
    int result;
    int devices_after;
    const char* log;
  } cases[] = {
      {"completed", 1, 0x05AC, RoleSwitch::Completed, 1, 1,
       "Device supports and has been switched to USB HOST MODE!"},
      {"stalled", 1, 0x05AC, RoleSwitch::Stalled, 0, 0, "Control transfer stalled!"},
      {"unanswered", 1, 0x05AC, RoleSwitch::Unanswered, 0, 0, "ROLE SWITCH END"},
      {"unsupported", 0, 0x05AC, RoleSwitch::Completed, -1, 0,
       "Device does not support RoleSwitch."},
      {"no apple device", 1, 0x1234, RoleSwitch::Completed, -1, 0, "Searching usb devices"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bus::get().reset();
    int handles = Bus::get().open_handles();
    DeviceSpec spec;
    spec.vendor = c.vendor;
    spec.role_switch = c.role;
    spec.serial = "SER-ROLE";
    Bus::get().add(spec);
    set_(c.supported, 0);
    hu::LogCapture log;
    EXPECT_EQ(role_switch(), c.result);
    EXPECT_TRUE(log.contains(c.log));
    EXPECT_EQ(device_count(), c.devices_after);
    auto req = Bus::get().requests();
    bool asked = c.supported && c.vendor == 0x05AC;
    ASSERT_EQ(req.size(), asked ? 1u : 0u);
    if (asked) {
      const uint8_t setup[8] = {0x40, 0x51, 1, 0, 0, 0, 0, 0};
      EXPECT_EQ(0, memcmp(req[0].setup, setup, 8));
      EXPECT_NE(plugin_calls().find("supported(1,5)"), std::string::npos) << plugin_calls();
    }
    if (c.result == 1) {
      on_loop([&] {
        ipod_device_session* d = ctx_->devices;
        EXPECT_EQ(d->usb_host_mode, 2);
        EXPECT_STREQ(d->serial, "SER-ROLE");
        EXPECT_STREQ(d->name, "iPhone");
        EXPECT_EQ(d->usb_bus, 1);
        EXPECT_EQ(d->usb_address, 5);
        EXPECT_EQ(Bus::get().configuration_of(1, 5), 2);
        // A second switch skips the phone that already has a record.
        EXPECT_EQ(usb_try_role_switch(ctx_), -1);
        ipod_device_remove_all(ctx_);
      });
    }
    // Nothing stays open once the record is gone, and an unanswered switch
    // was cancelled and freed only after its callback.
    EXPECT_EQ(Bus::get().open_handles(), handles);
    EXPECT_EQ(Bus::get().contexts(), 0);
    EXPECT_EQ(Bus::get().transfers_freed_in_flight(), 0);
  }
}

// A device that goes while its HID report is on the bus: the report is
// cancelled, and freed once its callback came.
TEST_F(UsbTest, HidReportInFlightWhenTheDeviceGoes) {
  start_with(true);
  Bus::get().add(DeviceSpec{});
  ASSERT_EQ(role_switch(), 1);
  std::vector<uint8_t> bytes(100, 0x42);
  on_loop([&] {
    ipod_device_session* d = ctx_->devices;
    ipod_usb_of(d)->reports = {{2, 256}};
    EXPECT_EQ(ipod_usb_queue_hid_write(ctx_, d, bytes.data(), 100), 0);
    ipod_device_remove_all(ctx_);
  });
  EXPECT_EQ(Bus::get().requests().size(), 2u) << "the switch and the report";
  EXPECT_EQ(Bus::get().transfers_freed_in_flight(), 0);
  EXPECT_EQ(device_count(), 0);
}

TEST_F(UsbTest, RoleSwitchWithoutPluginRemovesTheRecord) {
  start_with(false);
  Bus::get().add(DeviceSpec{});
  hu::LogCapture log;
  EXPECT_EQ(role_switch(), -1);
  EXPECT_TRUE(log.contains("[CARPLAY_CONNECT] Device does not support RoleSwitch."));
  EXPECT_EQ(device_count(), 0);
  EXPECT_TRUE(Bus::get().requests().empty());
}

TEST_F(UsbTest, NoUsbfsEndsStartUp) {
  struct stat st;
  if (stat("/proc/bus/usb", &st) == 0)
    GTEST_SKIP() << "this host has /proc/bus/usb, which is never under the test root";
  std::filesystem::remove_all(hu::path("/dev/bus"));
  config("[General]\n");
  hu::LogCapture log;
  EXPECT_FALSE(start());
  EXPECT_EQ(wait_exit(), 1);
  EXPECT_TRUE(log.contains("Couldn't find usbfs directory"));
}

// A phone that switched roles leaves the bus: "remove@" arms the search,
// which removes its record and tells the plug-in to take the host role.
// A uevent that is not from the kernel is dropped.
TEST_F(UsbTest, DisconnectSearchAfterRemoveUevent) {
  start_with(true);
  DeviceSpec spec;
  spec.leaves_on_switch = true;
  Bus::get().add(spec);
  ASSERT_EQ(role_switch(), 1);
  set_(1, 0);
  hu::LogCapture log;
  ASSERT_TRUE(uevent(4242, {"remove@/devices/usb1/1-1", "ACTION=remove"}));
  ASSERT_TRUE(wait_loop([&] { return log.contains("dropped"); }));
  EXPECT_EQ(device_count(), 1);
  ASSERT_TRUE(uevent(0, {"remove@/devices/usb1/1-1", "ACTION=remove"}));
  EXPECT_TRUE(wait_loop([&] { return ctx_->devices == nullptr; }));
  EXPECT_TRUE(wait_loop([&] { return plugin_calls().find("to_host") != std::string::npos; }))
      << plugin_calls();
}

// A device-mode device writes through HID output reports.
TEST_F(UsbTest, HidReportsTable) {
  start_with(true);
  struct Report {
    uint8_t id, control;
    uint32_t payload;
  };
  struct Case {
    const char* name;
    std::vector<ipod_hid_report> reports;
    uint32_t length;
    int busy;
    int result;
    std::vector<Report> sent;
  } cases[] = {
      {"one report", {{1, 64}, {2, 256}}, 100, 0, 0, {{2, 0, 100}}},
      {"two reports", {{1, 64}, {2, 256}}, 300, 0, 0, {{2, 2, 254}, {1, 1, 46}}},
      {"busy resends the same chunk", {{1, 64}, {2, 256}}, 300, 3, 0, {{2, 2, 254}, {1, 1, 46}}},
      {"small reports", {{3, 16}}, 30, 0, 0, {{3, 2, 14}, {3, 3, 14}, {3, 1, 2}}},
      {"empty report list", {}, 10, 0, -1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bus::get().reset();
    Bus::get().add(DeviceSpec{});
    ASSERT_EQ(role_switch(), 1);
    std::vector<uint8_t> bytes(c.length);
    for (uint32_t i = 0; i < c.length; i++) bytes[i] = static_cast<uint8_t>(i * 7 + 1);
    size_t before = Bus::get().requests().size();
    Bus::get().busy_next(c.busy);
    hu::LogCapture log;
    on_loop([&] {
      ipod_device_session* d = ctx_->devices;
      ipod_usb_of(d)->reports = c.reports;
      EXPECT_EQ(ipod_usb_queue_hid_write(ctx_, d, bytes.data(), c.length), c.result);
      // Completions run from event handling.
      for (int i = 0; i < 10; i++) appledevd_usbport()->handle_events(ipod_usb_of(d)->context);
    });
    auto req = Bus::get().requests();
    req.erase(req.begin(), req.begin() + static_cast<long>(before));
    ASSERT_EQ(req.size(), c.sent.size());
    std::vector<uint8_t> got;
    for (size_t i = 0; i < req.size(); i++) {
      const Report& r = c.sent[i];
      uint16_t len = 0;
      for (auto& rep : c.reports)
        if (rep.id == r.id) len = rep.length;
      EXPECT_EQ(req[i].setup[0], 0x21);
      EXPECT_EQ(req[i].setup[1], 0x09);
      EXPECT_EQ(req[i].setup[2], r.id);
      EXPECT_EQ(req[i].setup[3], 0x02);
      EXPECT_EQ(req[i].setup[6] | req[i].setup[7] << 8, len);
      ASSERT_EQ(req[i].data.size(), len);
      EXPECT_EQ(req[i].data[0], r.id);
      EXPECT_EQ(req[i].data[1], r.control) << i;
      got.insert(got.end(), req[i].data.begin() + 2, req[i].data.begin() + 2 + r.payload);
      for (size_t k = 2 + r.payload; k < len; k++) EXPECT_EQ(req[i].data[k], 0) << k;
    }
    if (c.result == 0) {
      EXPECT_EQ(got, bytes);
    }
    if (c.result < 0) {
      EXPECT_TRUE(log.contains("no report list"));
    }
    on_loop([&] { ipod_device_remove_all(ctx_); });
  }
}


TEST_F(TtyTest, ConfiguredStartsDisconnectedEndsAtOnce) {
  hu::VirtualClock clock;
  open_pty();
  start_with(true);
  property_set("sys.usb.config", "carplay_bkm");
  on_loop([&] { ctx_->carplay_active = 1; });
  ASSERT_TRUE(uevent(0, gadget("USB_STATE=CONFIGURED")));
  ASSERT_TRUE(wait_loop([&] { return ctx_->devices != nullptr; }));
  on_loop([&] {
    ipod_device_session* d = ctx_->devices;
    EXPECT_EQ(d->usb_host_mode, 1);
    EXPECT_EQ(d->transport, IPOD_TRANSPORT_USB);
    EXPECT_STREQ(d->name, "IPod-USB-Host");
    EXPECT_NE(d->link_run_loop, nullptr);
  });
  char v[PROPERTY_VALUE_MAX] = {};
  property_get("carplay.usb.configured", v, "");
  EXPECT_STREQ(v, "true");
  {
    iap2sim::Device phone(master_, iap2sim::Config{});
    phone.start();
    EXPECT_TRUE(iap2sim::Device::waitFor([&] { return phone.connected(); }));
    phone.stop();
  }
  // An idle phone stays however long it is idle.
  clock.advance_ms(300);
  EXPECT_EQ(device_count(), 1);
  hu::LogCapture log;
  ASSERT_TRUE(uevent(0, gadget("USB_STATE=DISCONNECTED")));
  // Gone without the clock moving: the unplug itself ends the TTY.
  EXPECT_TRUE(wait_loop([&] { return ctx_->devices == nullptr; }));
  EXPECT_TRUE(log.contains("Removed IPOD"));
  EXPECT_TRUE(log.contains("uevent_read: End TTY layer"));
  on_loop([&] { EXPECT_EQ(ctx_->carplay_active, 0); });
  EXPECT_NE(plugin_calls().find("to_device"), std::string::npos) << plugin_calls();
}

// The flag that the gadget is configured for CarPlay (its removal is told
// by it), when the store cannot take it at once (a folder stands where its
// value goes), is written once it can.
TEST_F(TtyTest, ConfiguredFlagTheStoreCannotTakeIsWrittenOnceItCan) {
  start_with(true);
  property_set("sys.usb.config", "carplay_bkm");
  ASSERT_TRUE(hu::test::block_property("carplay.usb.configured"));
  hu::LogCapture log;
  ASSERT_TRUE(uevent(0, gadget("USB_STATE=CONFIGURED")));
  ASSERT_TRUE(wait_loop([&] { return log.contains("removed: no TTY"); }));
  EXPECT_TRUE(log.contains("cannot set carplay.usb.configured to true: "));
  hu::test::unblock_property("carplay.usb.configured");
  EXPECT_EQ(0, hu_property_states_settle(20000));
  char v[PROPERTY_VALUE_MAX] = {};
  property_get("carplay.usb.configured", v, "");
  EXPECT_STREQ(v, "true");
}

// The cable's unplug ends a running TTY also while that flag could not be
// stored yet: the uevent is the TTY's own, what the store holds is not.
// The CarPlay flag and the clients' host-mode event follow the stored flag.
TEST_F(TtyTest, UnplugEndsTheTtyWhileTheConfiguredFlagIsNotStored) {
  open_pty();
  start_with(true);
  property_set("sys.usb.config", "carplay_bkm");
  on_loop([&] { ctx_->carplay_active = 1; });
  ASSERT_TRUE(hu::test::block_property("carplay.usb.configured"));
  ASSERT_TRUE(uevent(0, gadget("USB_STATE=CONFIGURED")));
  ASSERT_TRUE(wait_loop([&] { return ctx_->devices != nullptr; }));
  hu::LogCapture log;
  ASSERT_TRUE(uevent(0, gadget("USB_STATE=DISCONNECTED")));
  EXPECT_TRUE(wait_loop([&] { return ctx_->devices == nullptr; }));
  EXPECT_TRUE(log.contains("uevent_read: End TTY layer"));
  EXPECT_FALSE(log.contains("Removed IPOD"));
  on_loop([&] { EXPECT_EQ(ctx_->carplay_active, 1); });
  hu::test::unblock_property("carplay.usb.configured");
  EXPECT_EQ(0, hu_property_states_settle(20000));
}

TEST_F(TtyTest, UeventsThatChangeNothingAndAMissingTty) {
  start_with(true);
  on_loop([&] { ctx_->carplay_active = 1; });
  struct Case {
    const char* name;
    const char* usb_config;
    std::vector<std::string> fields;
    const char* log;
  } cases[] = {
      {"other gadget configuration", "mtp", gadget("USB_STATE=CONFIGURED"), "USB Configured"},
      {"other path", "carplay_bkm",
       {"change@/devices/virtual/other", "USB_STATE=CONFIGURED"}, "UEVENT(Path)"},
      {"disconnected while not configured", "carplay_bkm", gadget("USB_STATE=DISCONNECTED"),
       "USB Removed"},
      {"no TTY: the device is removed", "carplay_connect_bkm", gadget("USB_STATE=CONFIGURED"),
       "removed: no TTY"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    property_set("sys.usb.config", c.usb_config);
    hu::LogCapture log;
    ASSERT_TRUE(uevent(0, c.fields));
    ASSERT_TRUE(wait_loop([&] { return log.contains(c.log); }));
    EXPECT_EQ(device_count(), 0);
    int active = 0;
    on_loop([&] { active = ctx_->carplay_active; });
    EXPECT_EQ(active, 1);
  }
}

// Route messages are read within each message.
TEST_F(UsbTest, RouteMessages) {
  start_with(false);
  auto link_msg = [](const char* name, unsigned flags, uint32_t claimed_len) {
    std::vector<uint8_t> m(NLMSG_SPACE(sizeof(ifinfomsg)) + RTA_SPACE(strlen(name) + 1));
    auto* h = reinterpret_cast<nlmsghdr*>(m.data());
    h->nlmsg_len = claimed_len ? claimed_len : static_cast<uint32_t>(m.size());
    h->nlmsg_type = RTM_NEWLINK;
    auto* i = reinterpret_cast<ifinfomsg*>(NLMSG_DATA(h));
    i->ifi_flags = flags;
    i->ifi_index = 7;
    auto* a = reinterpret_cast<rtattr*>(m.data() + NLMSG_SPACE(sizeof(ifinfomsg)));
    a->rta_type = IFLA_IFNAME;
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(strlen(name) + 1));
    memcpy(RTA_DATA(a), name, strlen(name) + 1);
    return m;
  };
  hu::LogCapture log;
  std::string dir = root.dir() + "/dev";
  ASSERT_TRUE(usbsim::inject(dir, 1, 0, link_msg("rndis0", IFF_UP | IFF_RUNNING, 0)));
  ASSERT_TRUE(wait_loop([&] { return log.contains("Link rndis0 Up"); }));
  EXPECT_TRUE(log.contains("LINK : msg_handler: RTM_NEWLINK : rndis0"));
  EXPECT_TRUE(log.contains("Link rndis0 Running"));
  // A length beyond the datagram ends the walk; a foreign sender is dropped.
  ASSERT_TRUE(usbsim::inject(dir, 1, 0, link_msg("usb9", IFF_UP, 4096)));
  ASSERT_TRUE(usbsim::inject(dir, 1, 77, link_msg("eth7", IFF_UP, 0)));
  ASSERT_TRUE(wait_loop([&] { return log.contains("route message from port 77 dropped"); }));
  EXPECT_FALSE(log.contains("usb9"));
  EXPECT_FALSE(log.contains("eth7"));
}

}  // namespace
}  // namespace appledevd::test

namespace appledevd::test {
namespace {

// The plug-in fails to take the host role: the earlier USB record goes, a
// socket device's record stays (its connection owns it), clients hear
// "disconnected_ipod_hostmode" and the TTY still starts.
TEST_F(TtyTest, HostModeFailureRemovesOnlyAnEarlierUsbRecord) {
  hu::VirtualClock clock;
  open_pty();
  start_with(true);
  property_set("sys.usb.config", "carplay_bkm");
  on_loop([&] { ctx_->carplay_active = 1; });
  struct Case {
    const char* name;
    int transport;
    int left;  // records after the TTY started
  } cases[] = {{"usb record removed", IPOD_TRANSPORT_USB, 1},
               {"socket record kept", IPOD_TRANSPORT_BLUETOOTH, 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    appledevd::test::DeviceSpec spec;
    spec.transport = c.transport;
    add_device(spec);
    set_(1, -1);
    hu::LogCapture log;
    ASSERT_TRUE(uevent(0, gadget("USB_STATE=CONFIGURED")));
    ASSERT_TRUE(wait_loop([&] { return log.contains("Total device"); }));
    EXPECT_TRUE(log.contains("####### Failed while waiting for ttyIAP20"));
    EXPECT_EQ(device_count(), c.left);
    EXPECT_NE(plugin_calls().find("to_host;to_device"), std::string::npos) << plugin_calls();
    on_loop([&] {
      EXPECT_EQ(ctx_->devices->usb_host_mode, 1);
      EXPECT_EQ(ctx_->carplay_active, 0);
    });
    // Without the host role the TTY ends at its keepalive, by itself.
    clock.advance_ms(100);
    ASSERT_TRUE(wait_loop([&] { return log.contains("ipod_tty_hm_keepalive: End TTY layer"); }));
    on_loop([&] {
      ipod_device_remove_all(ctx_);
      ctx_->carplay_active = 1;
    });
  }
}

}  // namespace
}  // namespace appledevd::test
