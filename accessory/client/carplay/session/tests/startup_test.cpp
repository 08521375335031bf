// Start-up: display, screen, HID devices and the hook tables.
#include "fixture.h"

using namespace zimtest;

namespace {

// The contexts built below point at these two tables, and init writes each Create result back into
// its table, so they must outlive the function that fills them and stay readable by the tests
// afterwards.
JxqAudioManagerHooks g_audio;
JxqScreenManagerHooks g_screen;

// Clears both tables before refilling them, so a context value stored by an earlier init cannot
// satisfy a later check. Every returned struct points at the same two globals, so a second call
// also resets what earlier structs see. The Create results differ, 7 and 9, so that swapped tables
// would show up.
JxqZimContext context() {
  g_audio = {};
  g_screen = {};
  g_audio.Create = [] { return intptr_t(7); };
  g_screen.Create = [] { return intptr_t(9); };
  JxqZimContext c = {};
  c.audio = &g_audio;
  c.screen = &g_screen;
  return c;
}

class Startup : public Fixture {};

// Runs init twice, first with no display properties set and then with all six overridden. The
// expected lists are vectors of pairs, so the comparison covers the order of the properties as
// well as their values. primaryInputDevice and uuid have no override here and stay the same in
// both passes.
TEST_F(Startup, ScreenPropertiesInOrderWithDefaultsAndWithDisplayProperties) {
  JxqZimContext c = context();
  ASSERT_EQ(zim::init(&c, false), 0);
  EXPECT_EQ(g_audio.context, 7);
  EXPECT_EQ(g_screen.context, 9);
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(carplay_sim::screen_properties(),
            (P{{"features", "8"}, {"widthPixels", "800"}, {"heightPixels", "480"}, {"widthPhysical", "154"},
               {"heightPhysical", "85"}, {"maxFPS", "60"}, {"primaryInputDevice", "1"},
               {"uuid", "e5f7a68d-7b0f-4305-984b-974f677a150b"}}));
  EXPECT_TRUE(any_log("gVideoWidth = 800, gVideoHeight = 480, gVideoWidthPhysical = 154"));
  EXPECT_TRUE(any_log("AirPlay starting version 280.33.12"));

  // Drops what the first pass recorded; the descriptor check at the end expects exactly one
  // matching call, the one for 1280 by 720. The context is reused with its hooks still in place.
  carplay_sim::reset();
  property_set("persist.carplay.disp.width", "1280");
  property_set("persist.carplay.disp.height", "720");
  property_set("persist.carplay.disp.widthPhy", "200");
  property_set("persist.carplay.disp.heightPhy", "110");
  property_set("persist.carplay.disp.maxfps", "30");
  property_set("persist.carplay.disp.features", "12");
  ASSERT_EQ(zim::init(&c, false), 0);
  EXPECT_EQ(carplay_sim::screen_properties(),
            (P{{"features", "12"}, {"widthPixels", "1280"}, {"heightPixels", "720"}, {"widthPhysical", "200"},
               {"heightPhysical", "110"}, {"maxFPS", "30"}, {"primaryInputDevice", "1"},
               {"uuid", "e5f7a68d-7b0f-4305-984b-974f677a150b"}}));
  EXPECT_EQ(gVideoWidth, 1280);
  // The touch screen's descriptor follows the display size.
  EXPECT_EQ(carplay_sim::calls_matching("HIDTouchScreenSingleCreateDescriptor"),
            std::vector<std::string>{"HIDTouchScreenSingleCreateDescriptor 1280 720"});
}

// A start that starts nothing is never answered 0: a missing hook table
// answers 1 after its error line, like a failing step.
TEST_F(Startup, MissingHookTableAndFailingStepsAnswerOne) {
  struct Missing {
    const char* name;
    bool audio, screen;
  } missing[] = {{"audio", false, true}, {"screen", true, false}, {"both", false, false}};
  for (const Missing& m : missing) {
    SCOPED_TRACE(m.name);
    // A fresh capture per row keeps an error line from an earlier row from satisfying this one.
    hu::LogCapture logs;
    JxqZimContext c = context();
    if (!m.audio) c.audio = nullptr;
    if (!m.screen) c.screen = nullptr;
    EXPECT_EQ(jxqZimInit(&c), 1);
    EXPECT_TRUE(logs.contains("Error audio Context or ScreenContest is not exist", "CARPLAY"));
    // The refusal comes before any simulated call, so there is nothing to undo.
    EXPECT_TRUE(carplay_sim::calls().empty());
    EXPECT_FALSE(any_log("Starting airplay thread"));
  }
  EXPECT_EQ(jxqZimInit(nullptr), 1);

  // Makes one step at a time fail with -6700. The caller gets 1, not the step's own status.
  for (const char* step : {"ScreenCreate", "ScreenRegister", "HIDDeviceCreateVirtual", "HIDRegisterDevice"}) {
    SCOPED_TRACE(step);
    carplay_sim::reset();
    carplay_sim::fail(step, -6700);
    JxqZimContext ok = context();
    EXPECT_EQ(zim::init(&ok, false), 1);
    auto lines = carplay_sim::log_lines();
    // Must stop the test here, since back() on an empty vector is undefined.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().text, "Error while copy property.");
    EXPECT_EQ(lines.back().level, 60);
    EXPECT_FALSE(any_log("Starting airplay thread"));
  }
}

TEST_F(Startup, HidDevicesWithoutConfigurationUseBuiltInIdentities) {
  JxqZimContext c = context();
  ASSERT_EQ(zim::init(&c, false), 0);
  auto d = carplay_sim::hid_devices();
  // Guards the indexing below. The order is fixed: touch screen, telephony, consumer, and both
  // expectation arrays follow it.
  ASSERT_EQ(d.size(), 3u);
  const char* names[] = {"Touch Screen", "Telephony keypad", "Consumer keypad"};
  const char* products[] = {"1605", "1604", "1603"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(d[i].props["name"], names[i]);
    EXPECT_EQ(d[i].props["countryCode"], "33");
    EXPECT_EQ(d[i].props["productID"], products[i]);
    EXPECT_EQ(d[i].props["vendorID"], "11354");
    EXPECT_EQ(d[i].props["displayUUID"], "e5f7a68d-7b0f-4305-984b-974f677a150b");
    EXPECT_TRUE(d[i].registered);
  }
  // Without a keyMask, the two keypad descriptors come from the library's builders, one call each.
  EXPECT_EQ(carplay_sim::calls_matching("HIDTelephonyCreateDescriptor").size(), 1u);
  EXPECT_EQ(carplay_sim::calls_matching("HIDButtonsCreateDescriptor").size(), 1u);
  // No key table: every key reports 0.
  uint8_t r = 0xFF;
  EXPECT_EQ(_jxqHIDSimpleFillReport(&r, 0x0B, 0x20, 1), 0);
  EXPECT_EQ(r, 0);
}

TEST_F(Startup, HidDevicesFromConfigurationFile) {
  // The countryCode of 99 stands before any section and must not leak into a device: the touch
  // screen gets 44 from its own section. Spacing around the equals sign varies on purpose of the
  // format, as both forms are accepted.
  hu::test::write_file("/etc/carplay/hid_device.conf",
                       "countryCode = 99\n"
                       "[Touch Screen]\n"
                       "countryCode=44\n"
                       "productID = 2000\n"
                       "vendorID = 3000\n"
                       "keyMask = 0x01, 0x02\n"
                       "[Telephony Keypad]\n"
                       "countryCode = 45\n"
                       "productID = 2001\n"
                       "vendorID = 3001\n"
                       "keyMask = 0x20, 0x21\n"
                       "[Consumer Keypad]\n"
                       "countryCode = 46\n"
                       "productID = 2002\n"
                       "vendorID = 3002\n"
                       "keyMask = 0xE9, 0xEA\n");
  JxqZimContext c = context();
  ASSERT_EQ(zim::init(&c, false), 0);
  auto d = carplay_sim::hid_devices();
  ASSERT_EQ(d.size(), 3u);
  EXPECT_EQ(d[0].props["countryCode"], "44");
  EXPECT_EQ(d[0].props["productID"], "2000");
  EXPECT_EQ(d[1].props["countryCode"], "45");
  EXPECT_EQ(d[1].props["vendorID"], "3001");
  EXPECT_EQ(d[2].props["productID"], "2002");
  // Two keys give two one-bit fields (75 01 95 02), then six padding bits (75 06 95 01) fill the
  // byte. Telephony usages take one byte each after 09.
  EXPECT_EQ(d[1].props["hidDescriptor"],
            "05 0B 09 01 A1 01 05 0B 09 20 09 21 15 00 25 01 75 01 95 02 81 02 75 06 95 01 81 01 C0");
  // Consumer usages are written as two bytes after 0A, low byte first, so 0xE9 becomes E9 00.
  EXPECT_EQ(d[2].props["hidDescriptor"],
            "05 0C 09 01 A1 01 05 0C 0A E9 00 0A EA 00 15 00 25 01 75 01 95 02 81 02 75 06 95 01 81 01 C0");
  EXPECT_TRUE(carplay_sim::calls_matching("HIDTelephonyCreateDescriptor").empty());
  // The keypad records go once their descriptors are handed over; the touch record stays.
  EXPECT_EQ(gHidDeviceTelephony, nullptr);
  EXPECT_EQ(gHidDeviceConsumer, nullptr);
  // Asserted before the dereference on the next line.
  ASSERT_NE(gHidDeviceTouchScreen, nullptr);
  EXPECT_STREQ(gHidDeviceTouchScreen->countryCode, "44");
  // The keyMask line of the touch section made no key table anywhere.
  uint8_t r = 0;
  // A key's bit is its position in the list: 0x21 is second in the telephony list, so 1 << 1 gives
  // 0x02.
  EXPECT_EQ(_jxqHIDSimpleFillReport(&r, 0x0B, 0x21, 1), 0);
  EXPECT_EQ(r, 0x02);
  EXPECT_EQ(_jxqHIDSimpleFillReport(&r, 0x0C, 0xE9, 1), 0);
  EXPECT_EQ(r, 0x01);
  // 0x01 is listed just in the touch section. The call still returns 0 and overwrites the 0x01
  // left in r by the previous key.
  EXPECT_EQ(_jxqHIDSimpleFillReport(&r, 0x0B, 0x01, 1), 0);
  EXPECT_EQ(r, 0x00);
}

// Eight one-bit keys fill the report byte exactly, leaving a padding size of 0 (75 00). A ninth
// key has no bit left, and 0x121 does not fit the one-byte usage. One bad entry refuses the whole
// list, yet init still succeeds.
TEST_F(Startup, KeyListsThatDoNotFitOneReportByteAreRefused) {
  struct Case {
    const char* list;
    bool refused;
    const char* descriptor;
  } cases[] = {
      {"0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27", false,
       "05 0B 09 01 A1 01 05 0B 09 20 09 21 09 22 09 23 09 24 09 25 09 26 09 27 15 00 25 01 75 01 95 08 81 02 75 00 "
       "95 01 81 01 C0"},
      {"0x20, 0x21, 0x22, 0x23, 0x24, 0x25, 0x26, 0x27, 0x28", true, nullptr},
      {"0x20, 0x121", true, nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.list);
    carplay_sim::reset();
    hu::test::write_file("/etc/carplay/hid_device.conf",
                         std::string("[Telephony Keypad]\ncountryCode = 45\nproductID = 2001\nvendorID = 3001\n"
                                     "keyMask = ") +
                             k.list + "\n");
    JxqZimContext c = context();
    ASSERT_EQ(zim::init(&c, false), 0);
    auto d = carplay_sim::hid_devices();
    ASSERT_EQ(d.size(), 3u);
    // A refused list costs the device just its keys; the identity from the same section still
    // applies.
    EXPECT_EQ(d[1].props["countryCode"], "45");
    EXPECT_EQ(d[1].props["productID"], "2001");
    // A refused list falls back to the library's descriptor, hence one builder call; an accepted
    // list makes none.
    EXPECT_EQ(carplay_sim::calls_matching("HIDTelephonyCreateDescriptor").size(), k.refused ? 1u : 0u);
    if (k.descriptor) {
      EXPECT_EQ(d[1].props["hidDescriptor"], k.descriptor);
    }
    uint8_t r = 0xFF;
    EXPECT_EQ(_jxqHIDSimpleFillReport(&r, 0x0B, 0x20, 1), 0);
    // 0x20 is first in every list, so it gives 0x01 when accepted. The accepted row runs first, so
    // 0x00 in the later rows also shows that its key table is no longer in use.
    EXPECT_EQ(r, k.refused ? 0x00 : 0x01);
    if (!k.refused) {
      // 0x27 is the eighth key, so 1 << 7 gives 0x80, the top bit of the byte.
      EXPECT_EQ(_jxqHIDSimpleFillReport(&r, 0x0B, 0x27, 1), 0);
      EXPECT_EQ(r, 0x80);
    }
  }
}

}  // namespace
