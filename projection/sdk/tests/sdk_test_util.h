#pragma once
// Helpers shared by the session layer's tests.
#include <aap/aap_hu_attributes.h>
#include <gtest/gtest.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <omra_osal.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace sdktest {

// Shows every level while it lives (the logger hides level 3 and above).
class AllLogLevels {
 public:
  AllLogLevels() : saved_(g_uiMxEnabledLogLevel) { g_uiMxEnabledLogLevel = 6; }
  ~AllLogLevels() { g_uiMxEnabledLogLevel = saved_; }

 private:
  uint32_t saved_;
};

// Writes a file at a system path under the test's root.
inline void write_file(const std::string& system_path, const std::string& content) {
  hu::test::write_file(system_path, content);
}

// A record with the defaults, freed with everything it owns.
struct Attributes {
  AAP_HUAttributes* a = nullptr;
  Attributes() {
    a = static_cast<AAP_HUAttributes*>(calloc(1, sizeof(AAP_HUAttributes)));
    EXPECT_EQ(aap_hu_attributes_set_defaults(a), 0u);
  }
  ~Attributes() { aap_hu_attributes_free(&a); }
  AAP_HUAttributes* operator->() { return a; }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

// A temporary root, a log capture with every level shown and a record.
class SdkTest : public ::testing::Test {
 protected:
  hu::test::TempRoot root;
  AllLogLevels levels;
  hu::LogCapture log;
};

}  // namespace sdktest
