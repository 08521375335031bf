// The configuration file parser and the accessory identity.
#include <hu/logcapture.h>

#include "daemon_fixture.h"

namespace appledevd::test {
namespace {

// Feeds small configuration texts to the parser and checks the stored values, the log lines and
// the accessory identity made from them. read() writes the text below the temporary root, parses
// it and then fills the identity, in that order, since the identity is taken from the stored
// values. Store and identity are global, so each read has to replace what the one before left, and
// several tests depend on that.
class ConfigTest : public ::testing::Test {
 protected:
  hu::test::TempRoot root;
  std::string read(const std::string& text) {
    write_file("/etc/test.cfg", text);
    // 1 means that the file was opened and read; refused lines inside it do not change this
    // result.
    EXPECT_EQ(daemon_config_read("/etc/test.cfg"), 1);
    daemon_config_fill_identity();
    return "";
  }
};

TEST_F(ConfigTest, ParserCases) {
  // An empty value means that nothing is stored under the key. Comments and trailing blanks are
  // cut, so "1    # one" gives "1", and of two lines with the same key the later wins.
  struct Case {
    const char* file;
    const char* key;
    const char* value;
  } cases[] = {
      {"[System Info]\nacc_name=Test\n", "acc_name", "Test"},
      {"[General]\nacc_name=Test\n", "acc_name", ""},  // key of another section
      {"[System Info] trailing words\nacc_name=Test\n", "acc_name", "Test"},
      {"[System]\nacc_name=Test\n", "acc_name", ""},  // unknown header: keys ignored
      {"[General]\nmax_iap_version=1    # one\n", "max_iap_version", "1"},
      {"[General]\nmax_iap_version=1 \t\n", "max_iap_version", "1"},
      {"[System Info]\nacc_model=\n", "acc_model", ""},
      {"acc_name=Before\n[System Info]\n", "acc_name", ""},  // before any header
      {"[System Info]\nacc_name=My car\n", "acc_name", "My car"},
      {"[System Info]\nacc_name = My car\n", "acc_name", "= My car"},  // blank is the separator
      {"[System Info]\nacc_name=One\nacc_name=Two\n", "acc_name", "Two"},
      {"[System Info]\n# acc_name=Comment\n", "acc_name", ""},
      {"[System Info]\nacc_name\n", "acc_name", ""},  // key alone
      {"[System Info]\nacc_name=x\n[Nowhere]\nacc_name=y\n", "acc_name", "x"},
      {"[Connectivity]\neap_protocol=com.a,com.b\n", "eap_protocol", "com.a,com.b"},
      {"[Communications Information]\ncallStateUpdates=1\n", "callStateUpdates", "1"},
      {"[General]\nclient_allowed_uids=0,1000\n", "client_allowed_uids", "0,1000"},
      {"[General]\r\nlog_level=2\r\n", "log_level", "2"},
  };
  for (const Case& k : cases) {
    // The rows share one store: the second expects an empty acc_name right after the first stored
    // "Test", which also proves that a read clears old values.
    read(k.file);
    EXPECT_EQ(std::string(daemon_config_value(k.key)), k.value) << k.file;
  }
}

// A line longer than the reader's buffer is skipped whole, with a log line
// naming its key and line: nothing of it is read as a line of its own. A
// long line whose rest is a comment keeps its value.
TEST_F(ConfigTest, LongLinesAreSkippedWhole) {
  // These 10 characters count towards the line: with 1013 more it is 1023 long and fits, with 1014
  // it is 1024 and is skipped.
  const std::string manuf = "acc_manuf=";
  struct Case {
    std::string what;
    // In the tail rows "acc_name=" and 1014 letters make exactly 1023 characters. A reader that
    // took the rest as a new line would find "acc_model=Injected" there.
    std::string line;       // the second line, after [System Info]
    std::string key;        // checked key
    std::string value;      // its stored value
    const char* logged;     // key the log line names, or none
  } cases[] = {
      {"1013 characters fit", manuf + std::string(1013, 'm') + "\n", "acc_manuf",
       std::string(1013, 'm'), nullptr},
      {"1013 characters before CRLF", manuf + std::string(1013, 'm') + "\r\n", "acc_manuf",
       std::string(1013, 'm'), nullptr},
      {"1013 characters at the end of the file", manuf + std::string(1013, 'm'), "acc_manuf",
       std::string(1013, 'm'), nullptr},
      {"1014 characters", manuf + std::string(1014, 'm') + "\n", "acc_manuf", "", "acc_manuf"},
      {"3000 characters", manuf + std::string(3000, 'm') + "\n", "acc_manuf", "", "acc_manuf"},
      {"a tail that looks like a key", "acc_name=" + std::string(1014, 'x') + "acc_model=Injected\n",
       "acc_model", "", "acc_name"},
      {"its name is lost too", "acc_name=" + std::string(1014, 'x') + "acc_model=Injected\n",
       "acc_name", "", "acc_name"},
      {"a long comment", "acc_model=Short # " + std::string(3000, 'c') + "\n", "acc_model",
       "Short", nullptr},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A new capture for each row, so that a message from an earlier row cannot satisfy this one.
    hu::LogCapture log;
    // The follow-up key is added only after a newline; otherwise it would join the line under test
    // and spoil the end-of-file row.
    read("[System Info]\n" + k.line + (k.line.back() == '\n' ? "acc_serialnum=After\n" : ""));
    EXPECT_EQ(std::string(daemon_config_value(k.key.c_str())), k.value);
    if (k.line.back() == '\n') {
      EXPECT_STREQ(daemon_config_value("acc_serialnum"), "After") << "the next line is read";
    }
    std::string line = k.logged ? std::string("config line 2: ") + k.logged + ": longer than 1023"
                                : std::string("longer than");
    EXPECT_EQ(log.contains(line), k.logged != nullptr) << line;
  }
  // The identity never carries a piece of a line.
  read("[System Info]\nacc_name=" + std::string(1014, 'x') + "acc_model=Injected\n");
  // Both keys fall back to their defaults: the name because its line was skipped, the model
  // because the tail was not taken for a key.
  EXPECT_STREQ(g_accessory_identity.model, "BKM MODEL 1");
  EXPECT_STREQ(g_accessory_identity.name, "Harrowby Labs iPod Out v0.1");
}

// A number that is not a decimal number, or does not fit its field, keeps
// the key's default, with a log line naming the key and the line.
TEST_F(ConfigTest, NumbersThatAreNotNumbersKeepTheDefault) {
  // 4294967298 is 2^32 + 2 and would turn into 2 if cut to 32 bits. 2147483647 is the largest
  // 32-bit signed value and is kept, one more is refused. A leading blank, trailing letters and,
  // for the device count, a minus sign are refused as well.
  struct Case {
    const char* line;
    const char* key;
    const char* stored;  // "" : default kept, logged
  } cases[] = {
      {"max_iap_version=two", "max_iap_version", ""},
      {"max_iap_version=4294967298", "max_iap_version", ""},
      {"max_iap_version=2x", "max_iap_version", ""},
      {"max_iap_version=1", "max_iap_version", "1"},
      {"max_iap_version=-1", "max_iap_version", "-1"},  // fits: the setter reads it as 1
      {"max_number_of_connected_devices=4294967298", "max_number_of_connected_devices", ""},
      {"max_number_of_connected_devices=-1", "max_number_of_connected_devices", ""},
      {"max_number_of_connected_devices=two", "max_number_of_connected_devices", ""},
      {"max_number_of_connected_devices=5x", "max_number_of_connected_devices", ""},
      {"max_number_of_connected_devices= 3", "max_number_of_connected_devices", ""},
      {"max_number_of_connected_devices=3", "max_number_of_connected_devices", "3"},
      {"max_number_of_connected_devices=2147483647", "max_number_of_connected_devices",
       "2147483647"},
      {"max_number_of_connected_devices=2147483648", "max_number_of_connected_devices", ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.line);
    hu::LogCapture log;
    read(std::string("[General]\n") + k.line + "\n");
    EXPECT_STREQ(daemon_config_value(k.key), k.stored);
    std::string line = std::string("config line 2: ") + k.key + ": ";
    // A message is due exactly when nothing was stored, so a silent refusal fails as much as a
    // needless complaint.
    EXPECT_EQ(log.contains(line), k.stored[0] == 0) << line;
  }
  read("[General]\nmax_number_of_connected_devices=4294967298\n");
  // The getter turns the refused value into 0.
  EXPECT_EQ(config_get_max_devices(), 0) << "no limit, not 2";
  // The identity's numbers likewise.
  read("[System Info]\nacc_usb_vendor_id=4294967298\nacc_usb_product_id=0x10\n");
  EXPECT_EQ(g_accessory_identity.usb_vendor_id, 32903);
  EXPECT_EQ(g_accessory_identity.usb_product_id, 39321);
  // Whether a minus sign is allowed depends on the key: the engine type takes -1, the device count
  // does not.
  read("[Vehicle Information]\nvehicleInformation_engineType=-1\n");
  EXPECT_STREQ(daemon_config_value("vehicleInformation_engineType"), "-1");
  // Stored from elsewhere: the same rule.
  EXPECT_EQ(daemon_config_set("acc_usb_vendor_id", "two"), 0);
  EXPECT_EQ(daemon_config_set("acc_usb_vendor_id", "1452"), 1);
  EXPECT_STREQ(daemon_config_value("acc_usb_vendor_id"), "1452");
  EXPECT_EQ(daemon_config_set("acc_name", "two"), 1) << "a text key takes any text";
}

TEST_F(ConfigTest, IdentityDefaultsAndValues) {
  // A key with an empty value counts as not set, so the model gets its default just like the keys
  // that are absent.
  read("[System Info]\nacc_model=\n");
  EXPECT_STREQ(g_accessory_identity.name, "Harrowby Labs iPod Out v0.1");
  EXPECT_STREQ(g_accessory_identity.manufacturer, "Brack Moor Systems");
  EXPECT_STREQ(g_accessory_identity.model, "BKM MODEL 1");
  EXPECT_STREQ(g_accessory_identity.serial_number, "0123456789");
  EXPECT_STREQ(g_accessory_identity.firmware_version, "1");
  EXPECT_STREQ(g_accessory_identity.hardware_version, "1");
  EXPECT_EQ(g_accessory_identity.usb_vendor_id, 32903);
  EXPECT_EQ(g_accessory_identity.usb_product_id, 39321);
  // Opened before the second read, because the line checked at the end is logged during it.
  hu::LogCapture log;
  read("[System Info]\nacc_name=Car\nacc_hardware_version=2.0.1\nacc_usb_vendor_id=1234\n"
       "acc_usb_product_id=77\n");
  EXPECT_STREQ(g_accessory_identity.name, "Car");
  // The version stays text here and is not split or shortened.
  EXPECT_STREQ(g_accessory_identity.hardware_version, "2.0.1");
  EXPECT_EQ(g_accessory_identity.usb_vendor_id, 1234);
  EXPECT_EQ(g_accessory_identity.usb_product_id, 77);
  // The log uses its own label, acc_hw_version, not the key's name from the file.
  EXPECT_TRUE(log.contains("sysinfo.acc_hw_version: 2.0.1"));
}

TEST_F(ConfigTest, MissingFileFallsBackToDefaults) {
  // Puts a name other than the default in place, so that the check at the end can tell a reset
  // from an untouched identity.
  read("[System Info]\nacc_name=Old\n");
  hu::LogCapture log;
  // Called directly, since read() expects 1 and fills the identity itself. The default name below
  // therefore shows that a failed read resets the identity on its own.
  EXPECT_EQ(daemon_config_read("/etc/none.cfg"), 0);
  EXPECT_TRUE(log.contains("Unable to open config file! Command line areguments are used."));
  EXPECT_STREQ(g_accessory_identity.name, "Harrowby Labs iPod Out v0.1");
}

TEST_F(ConfigTest, VersionSplitAndIntegerGetters) {
  read("[System Info]\nacc_firmware_version=3.1.4\nacc_hardware_version=7\n"
       "[General]\nmax_number_of_connected_devices=5\nradio_tag_file_path=/data/tag\n");
  int ma, mi, re;
  daemon_config_get_version("acc_firmware_version", &ma, &mi, &re);
  // Folds the three parts into one number: 3 * 100 + 1 * 10 + 4 = 314.
  EXPECT_EQ(ma * 100 + mi * 10 + re, 314);
  // Parts missing from the text come back as 0, so "7" reads as 7, 0, 0 and nothing is left over
  // from the call before.
  daemon_config_get_version("acc_hardware_version", &ma, &mi, &re);
  EXPECT_EQ(ma, 7);
  EXPECT_EQ(mi, 0);
  EXPECT_EQ(re, 0);
  EXPECT_EQ(config_get_max_devices(), 5);
  // The getter is given no size, so the buffer is as large as a stored value can be.
  char buf[DAEMON_CONFIG_VALUE_MAX] = "unchanged";
  EXPECT_EQ(config_get_radio_tag_file_path(buf), 1);
  EXPECT_STREQ(buf, "/data/tag");
  read("[General]\n");
  // The first call left "/data/tag" in the buffer; the marker is put back to show whether the next
  // call writes.
  strcpy(buf, "unchanged");
  // Without the key the getter answers 0 and leaves the buffer alone, so a caller must check the
  // result or fill the buffer beforehand.
  EXPECT_EQ(config_get_radio_tag_file_path(buf), 0);
  EXPECT_STREQ(buf, "unchanged");
}

}  // namespace
}  // namespace appledevd::test
