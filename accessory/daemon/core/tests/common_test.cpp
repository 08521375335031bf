// The common module's command line, context setters, plug-in loading and
// device list, as the daemon uses them.
#include <appledev/common.h>
#include <appledev/ipod_context.h>
#include <cutils/properties.h>
#include <gtest/gtest.h>
#include <hu/storagefault.h>
#include <hu/initctl.h>
#include <hu/logcapture.h>
#include <hu/testroot.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "daemon_fixture.h"

namespace appledevd::test {
namespace {

// Drives the command line parser, the context setters, plug-in loading and the device list on a
// bare ipod_daemon_context, with no daemon loop running. Tests go through parse() or call a setter
// directly, then read the outcome from the shared ctx, from captured stdout or from captured log
// lines. SetUp has to zero ctx and build its mutex before a test uses it, and TearDown gives back
// what the setters stored there.
class CommonTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Zeroing makes the pointers that TearDown frees null unless a test sets them.
    memset(&ctx, 0, sizeof ctx);
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // Recursive, so a thread that holds the context's mutex can take it again without blocking on
    // itself.
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&ctx.mutex, &a);
    pthread_mutexattr_destroy(&a);
    // PlainSetters never parses a command line and relies on this 2 to see that a refused value
    // changes nothing.
    ctx.highest_protocol_mode = 2;
  }
  void TearDown() override {
    free_context_eap(&ctx);
    free(ctx.app_match_team_id);
    unload_context_plugins(&ctx);
    // Last, so that the mutex still exists while the calls above release the context's contents.
    pthread_mutex_destroy(&ctx.mutex);
  }
  // parse_arguments with these options; the text printed to stdout in *out.
  int parse(std::vector<std::string> args, std::string* out = nullptr) {
    // Options start at argv[1], so the program's name has to fill slot 0.
    args.insert(args.begin(), "appledevd");
    std::vector<char*> argv;
    // The pointers refer into the strings of args, so args must not grow or change once this loop
    // has run.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Only one stdout capture can be open at a time, so a test must not hold its own around
    // parse().
    testing::internal::CaptureStdout();
    int r = parse_arguments(static_cast<int>(args.size()), argv.data(), &ctx);
    std::string text = testing::internal::GetCapturedStdout();
    if (out) *out = text;
    return r;
  }

  hu::test::TempRoot root;
  ipod_daemon_context ctx;
};

TEST_F(CommonTest, ParseArgumentsTable) {
  // Each row gives the options and the expected state. A 40-character target is cut to 31, a mode
  // of 0 or -3 is raised to 1, and a team id needs 10 characters or none: "123456789" has 9 and
  // fails.
  struct Case {
    std::vector<std::string> args;
    int result;
    std::string target, socket;
    int mode, engine;
  } cases[] = {
      {{}, 0, "general", "com.brackmoor.ipod.ZiMIPodDaemon", 2, -1},
      {{"-t", "car", "-u", "sock"}, 0, "car", "sock", 2, -1},
      {{"-t", std::string(40, 'x')}, 0, std::string(31, 'x'), "com.brackmoor.ipod.ZiMIPodDaemon", 2, -1},
      {{"-i", "0"}, 0, "general", "com.brackmoor.ipod.ZiMIPodDaemon", 1, -1},
      {{"-i", "-3"}, 0, "general", "com.brackmoor.ipod.ZiMIPodDaemon", 1, -1},
      {{"-i", "1"}, 0, "general", "com.brackmoor.ipod.ZiMIPodDaemon", 1, -1},
      {{"-a", "1A452B0205"}, 0, "general", "com.brackmoor.ipod.ZiMIPodDaemon", 2, -1},
      {{"-a", ""}, 0, "general", "com.brackmoor.ipod.ZiMIPodDaemon", 2, -1},
      {{"-a", "123456789"}, 1, "general", "com.brackmoor.ipod.ZiMIPodDaemon", 2, -1},
      {{"-h"}, 1, "general", "com.brackmoor.ipod.ZiMIPodDaemon", 2, -1},
      {{"-z"}, 1, "general", "com.brackmoor.ipod.ZiMIPodDaemon", 2, -1},
      {{"-m", "/no/such/lib.so"}, 1, "general", "com.brackmoor.ipod.ZiMIPodDaemon", 2, -1},
      {{"-b", "localhost"}, 1, "general", "com.brackmoor.ipod.ZiMIPodDaemon", 2, -1},
  };
  for (Case& k : cases) {
    // Every row begins with a fresh context, so a mode lowered to 1 by one row cannot pass for the
    // result of the next.
    SetUp();
    std::string out;
    EXPECT_EQ(parse(k.args, &out), k.result) << k.args.size();
    EXPECT_EQ(std::string(ctx.target_device), k.target);
    EXPECT_EQ(std::string(ctx.socket_name), k.socket);
    EXPECT_EQ(ctx.highest_protocol_mode, k.mode);
    EXPECT_EQ(ctx.vehicle_engine_type, k.engine);
    // The usage text must appear exactly when the result is 1, so both directions are checked at
    // once.
    EXPECT_EQ(out.find("Usage:") != std::string::npos, k.result == 1) << out;
    TearDown();
  }
}

TEST_F(CommonTest, UsageText) {
  std::string out;
  ASSERT_EQ(parse({"-h"}, &out), 1);
  // rfind with position 0 matches only at the very start, so output printed ahead of the title
  // would fail here.
  EXPECT_EQ(out.rfind("\niPod-Daemon for IAP1/2 protocol:\n\nUsage:\n appledevd [options]\n", 0),
            0u)
      << out;
  EXPECT_NE(out.find("   - Example: 1A452B0205 -l path"), std::string::npos);
  EXPECT_NE(out.find("   - stdout (default)                        - /path/to/log-file\n"),
            std::string::npos);
  EXPECT_NE(out.find("Example\n appledevd -v\n"), std::string::npos);
}

TEST_F(CommonTest, TeamIdAndEapList) {
  hu::LogCapture log;
  ASSERT_EQ(parse({"-a", "1A452B0205"}), 0);
  ASSERT_NE(ctx.app_match_team_id, nullptr);
  EXPECT_STREQ(ctx.app_match_team_id, "1A452B0205");
  // A refused id also drops the one stored before: five characters answer 0 and leave the pointer
  // null, not "1A452B0205".
  EXPECT_EQ(set_context_app_match_team_id(&ctx, "short"), 0);
  EXPECT_EQ(ctx.app_match_team_id, nullptr);
  EXPECT_TRUE(log.contains("app_match_team_id most have exactly 10 characters", "appledevd"));
  EXPECT_TRUE(log.contains("  set_context_app_match_team_id:", "appledevd"));

  // An empty piece at the front counts as a null entry, while the empty piece between two commas
  // is dropped. The four pieces of ",com.a,,com.b" thus give a count of 3, and code walking the
  // list must expect null.
  ASSERT_EQ(parse({"-e", ",com.a,,com.b"}), 0);
  ASSERT_EQ(ctx.eap_protocol_count, 3);
  EXPECT_EQ(ctx.eap_protocols[0], nullptr);
  EXPECT_STREQ(ctx.eap_protocols[1], "com.a");
  EXPECT_STREQ(ctx.eap_protocols[2], "com.b");
  // A new list replaces the old one instead of adding to it: the count goes from 3 to 1.
  EXPECT_EQ(set_context_eap(&ctx, "x"), 1);
  ASSERT_EQ(ctx.eap_protocol_count, 1);
  EXPECT_STREQ(ctx.eap_protocols[0], "x");
}

TEST_F(CommonTest, BluetoothAddressFromSysfs) {
  std::string out;
  // The fresh root holds no hci0 directory yet, so looking up the local adapter fails.
  EXPECT_EQ(parse({"-b", "localhost"}, &out), 1);
  EXPECT_NE(out.find("CONFIG ERROR: Unable to read BlueTooth hci0 MAC address from "
                     "/sys/class/bluetooth/hci0/address"),
            std::string::npos);
  EXPECT_NE(out.find("CONFIG ERROR: Please provide BlueTooth MAC address in hex format"),
            std::string::npos);
  write_file("/sys/class/bluetooth/hci0/address", "00:11:22:33:44:55\n");
  // The name ends at the first blank, so "HeadUnit extra" is stored as "HeadUnit"; the address
  // above loses its newline.
  write_file("/sys/class/bluetooth/hci0/name", "HeadUnit extra\n");
  EXPECT_EQ(parse({"-b", "localhost"}, &out), 0);
  EXPECT_STREQ(ctx.bt_address, "00:11:22:33:44:55");
  EXPECT_STREQ(ctx.bt_name, "HeadUnit");
  // An address given directly is stored as it stands, with no check of its form or length.
  EXPECT_EQ(parse({"-b", "AA:BB"}), 0);
  EXPECT_STREQ(ctx.bt_address, "AA:BB");
}

TEST_F(CommonTest, MissingUsbHostPluginAsksForHostMode) {
  std::vector<std::string> ctl;
  // Records each control request as "action service" in place of a real init.
  hu::set_ctl_hook([&](const hu::CtlRequest& r) { ctl.push_back(r.action + " " + r.service); });
  hu::LogCapture log;
  std::string out;
  EXPECT_EQ(parse({"-l", "/no/such/usbhost.so", "-t", "after"}, &out), 0)
      << "parsing goes on after -1";
  EXPECT_STREQ(ctx.target_device, "after");
  char v[PROPERTY_VALUE_MAX];
  // The empty default keeps an unset property from passing as "host".
  property_get("sys.usb.config", v, "");
  EXPECT_STREQ(v, "host");
  EXPECT_EQ(ctl, std::vector<std::string>{"stop mdnsd_carplay"});
  EXPECT_TRUE(log.contains("CONFIG ERROR: Unable to load USB host plugin library. from "
                           "/no/such/usbhost.so"));
  // Already in host mode: the setter answers 0 and the usage follows.
  ctl.clear();
  EXPECT_EQ(parse({"-l", "/no/such/usbhost.so"}, &out), 1);
  EXPECT_TRUE(ctl.empty());
  // A store that takes neither the mode nor the stop: each is said.
  ASSERT_TRUE(hu::test::block_property("sys.usb.config"));
  ASSERT_TRUE(hu::test::block_property(".ctl"));
  // The result is still 0 when both requests fail; only the log tells.
  EXPECT_EQ(parse({"-l", "/no/such/usbhost.so"}, &out), 0);
  EXPECT_TRUE(log.contains("cannot set sys.usb.config to host: "));
  EXPECT_TRUE(log.contains("cannot ask for mdnsd_carplay's stop: "));
  hu::test::unblock_property("sys.usb.config");
  hu::test::unblock_property(".ctl");
  // The hook holds a reference to the local ctl, so it must be gone before this test returns.
  hu::set_ctl_hook(nullptr);
}

TEST_F(CommonTest, PluginLoading) {
  // A library that lacks some entry points still loads and answers 1, so callers have to test each
  // pointer before using it.
  EXPECT_EQ(set_context_usb_host_plugin(&ctx, APPLEDEVD_TEST_USBHOST_OK), 1);
  EXPECT_NE(ctx.usb_host.ipod_platform_init, nullptr);
  EXPECT_NE(ctx.usb_host.ipod_to_device_mode, nullptr);
  EXPECT_EQ(ctx.usb_host.ipod_is_host_mode_connected, nullptr) << "missing entries stay empty";
  // This setter is called without parse(), so its stdout message has to be captured here.
  testing::internal::CaptureStdout();
  EXPECT_EQ(set_context_usb_host_plugin(&ctx, APPLEDEVD_TEST_USBHOST_BAD), -1);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("CONFIG ERROR: USB init mode is not host mode"),
            std::string::npos);

  EXPECT_EQ(parse({"-m", APPLEDEVD_TEST_MEDIALIB}), 0);
  EXPECT_NE(ctx.media_library.get_items_current_category, nullptr);
  EXPECT_NE(ctx.media_library.get_tracks_info_current_filter, nullptr);
  EXPECT_NE(ctx.media_library.get_collection_id, nullptr);
  EXPECT_EQ(ctx.media_library.insert_track, nullptr);
  EXPECT_EQ(ctx.media_library.init, nullptr);
  std::string out;
  // A media library that fails to load ends parsing with 1, unlike the missing USB host library,
  // after which parsing continues.
  EXPECT_EQ(parse({"-m", "/no/such/ml.so"}, &out), 1);
  EXPECT_NE(out.find("CONFIG ERROR: Unable to load media library plugin. Error: "),
            std::string::npos);
}

TEST_F(CommonTest, PlainSetters) {
  // Empty and null text both answer 0 and leave the mode at 2.
  EXPECT_EQ(set_context_highest_protocol_mode(&ctx, ""), 0);
  EXPECT_EQ(ctx.highest_protocol_mode, 2);
  EXPECT_EQ(set_context_highest_protocol_mode(&ctx, nullptr), 0);
  EXPECT_EQ(set_context_vehicle_information_component_engine_type(&ctx, "3"), 1);
  EXPECT_EQ(ctx.vehicle_engine_type, 3);
  set_context_vehicle_information_component_engine_type(&ctx, "");
  EXPECT_EQ(ctx.vehicle_engine_type, 3);
  std::string long_text(400, 'p');
  set_context_artwork_path(&ctx, long_text.c_str());
  // 400 characters are cut to 255, followed by the terminator.
  EXPECT_EQ(strlen(ctx.artwork_path), 255u);
}

TEST_F(CommonTest, DeviceListMapsTransports) {
  // Bus and address are reported only for USB in device mode, and the rfcomm id only for
  // Bluetooth; elsewhere they read -1. The reported transport is a numbering of its own: CarPlay
  // is reported as 3, while a raw 3 is unknown and gives -1.
  struct Case {
    int transport, host, bus, address, rfcomm;
    int want_transport, want_bus, want_address, want_rfcomm;
  } cases[] = {
      {IPOD_TRANSPORT_USB, 0, 1, 4, 9, 0, 1, 4, -1},
      {IPOD_TRANSPORT_USB, 1, 1, 4, 9, 1, -1, -1, -1},
      {IPOD_TRANSPORT_BLUETOOTH, 0, 1, 4, 9, 2, -1, -1, 9},
      {IPOD_TRANSPORT_CARPLAY, 0, 1, 4, 9, 3, -1, -1, -1},
      {3, 0, 1, 4, 9, -1, -1, -1, -1},
  };
  // Both vectors get their full size here, because the loop stores pointers to their elements and
  // a later growth would leave those dangling.
  std::vector<ipod_device_session> devs(std::size(cases));
  std::vector<ipod_session> sessions(std::size(cases));
  for (size_t i = 0; i < devs.size(); i++) {
    devs[i] = {};
    sessions[i] = {};
    snprintf(devs[i].serial, sizeof devs[i].serial, "S%zu", i);
    devs[i].transport = cases[i].transport;
    devs[i].usb_host_mode = cases[i].host;
    devs[i].usb_bus = cases[i].bus;
    devs[i].usb_address = cases[i].address;
    devs[i].rfcomm_id = cases[i].rfcomm;
    devs[i].protocol_in_use = 2;
    // Alternates 0 and 1, so that a constant "used" value would be noticed.
    sessions[i].use_count = static_cast<int>(i % 2);
    sessions[i].extended = 1;
    devs[i].session = &sessions[i];
    devs[i].next = i + 1 < devs.size() ? &devs[i + 1] : nullptr;
  }
  ctx.devices = &devs[0];
  Tree list(get_current_devices(&ctx));
  // The sessions belong to the local vectors, so the context lets go of them before they are
  // destroyed.
  ctx.devices = nullptr;
  ASSERT_EQ(list.count(), devs.size());
  for (size_t i = 0; i < devs.size(); i++) {
    // A Tree frees what it holds, and the element still belongs to list; the copy prevents a
    // double free.
    Tree h(serialize_dup(list.at(static_cast<uint32_t>(i))));
    EXPECT_EQ(h.s("serial"), "S" + std::to_string(i));
    EXPECT_EQ(h.i("used"), static_cast<int>(i % 2));
    EXPECT_EQ(h.i("extended"), 1);
    EXPECT_EQ(h.i("protocolinuse"), 2);
    EXPECT_EQ(h.i("transport"), cases[i].want_transport) << i;
    EXPECT_EQ(h.i("bus"), cases[i].want_bus) << i;
    EXPECT_EQ(h.i("address"), cases[i].want_address) << i;
    EXPECT_EQ(h.i("rfcommId"), cases[i].want_rfcomm) << i;
  }
}

TEST(CommonIds, CounterAndVersion) {
  // The counter is shared by the whole process and other tests may have drawn from it, so the
  // first id has only a lower bound.
  uint32_t a = get_next_id();
  uint32_t b = get_next_id();
  EXPECT_GE(a, 1u);
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(getVersionLevel0(), 2);
  EXPECT_EQ(getVersionLevel1(), 0);
  EXPECT_EQ(getVersionLevel2(), 10);
}

}  // namespace
}  // namespace appledevd::test
