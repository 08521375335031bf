// The EA native hook: writes reach the registered callback only while a
// client is open; received data is dumped to the log.
#include <gtest/gtest.h>
#include <hu/logcapture.h>

#include <vector>

#include "iAP2EaNativeCustom.h"

namespace {

struct Written {
  int handler;
  std::vector<uint8_t> data;
};
std::vector<Written>& written() {
  static std::vector<Written> w;
  return w;
}
// Returns the full length, which the tests then expect back from iAP2EaNativeCustom_Write. The
// bytes are copied, so a record doesn't depend on the caller's buffer.
int recordWrite(int handler, void* data, int length) {
  auto* b = static_cast<uint8_t*>(data);
  written().push_back({handler, std::vector<uint8_t>(b, b + length)});
  return length;
}

class EaHook : public ::testing::Test {
 protected:
  void SetUp() override {
    written().clear();
    iAP2EaNativeCustom_SetWriteCallback(recordWrite);
    // The open state outlives a test, so a closing notice is sent before and after each one.
    iAP2EaNativeCustom_Notify(0, 110, 0, 0);
  }
  void TearDown() override {
    iAP2EaNativeCustom_Notify(0, 110, 0, 0);
    iAP2EaNativeCustom_SetWriteCallback(nullptr);
  }
};

TEST_F(EaHook, NothingIsWrittenBeforeOpenAndNoRecordAtOpen) {
  hu::LogCapture logs;
  uint8_t b[] = {1, 2, 3};
  // The callback is already registered here, so -1 comes from the missing client alone.
  EXPECT_EQ(iAP2EaNativeCustom_Write(b, 3), -1);
  EXPECT_TRUE(logs.contains("gEaNativeMangerHandler 0", "EaNativeCustom"));
  // Notice 113 opens the client, and its third argument, 42, is the handler that later writes pass
  // to the callback.
  iAP2EaNativeCustom_Notify(0, 113, 42, 0);
  EXPECT_TRUE(written().empty());  // opening sends nothing by itself
  EXPECT_EQ(iAP2EaNativeCustom_Write(b, 3), 3);
  ASSERT_EQ(written().size(), 1u);
  EXPECT_EQ(written()[0].handler, 42);
  EXPECT_EQ(written()[0].data, (std::vector<uint8_t>{1, 2, 3}));

  EXPECT_EQ(iAP2EaNativeCustomTest_SendTest(), 27);
  ASSERT_EQ(written().size(), 2u);
  EXPECT_EQ(written()[1].data.size(), 27u);
}

TEST_F(EaHook, ClosingNoticesStopWrites) {
  uint8_t b[] = {9};
  // Each round opens again and writes once with success, so the -1 that follows is due to this
  // notice and not to the one before.
  for (int what : {110, 111, 112, 115, 116}) {
    SCOPED_TRACE(what);
    iAP2EaNativeCustom_Notify(0, 113, 7, 0);
    EXPECT_EQ(iAP2EaNativeCustom_Write(b, 1), 1);
    iAP2EaNativeCustom_Notify(0, what, 0, 0);
    EXPECT_EQ(iAP2EaNativeCustom_Write(b, 1), -1);
  }
  iAP2EaNativeCustom_Notify(0, 113, 7, 0);
  iAP2EaNativeCustom_Notify(0, 114, 0, 0);  // not a closing notice
  EXPECT_EQ(iAP2EaNativeCustom_Write(b, 1), 1);
  // The client is still open at this point, which leaves the null callback as the only reason for
  // the -1 below.
  iAP2EaNativeCustom_SetWriteCallback(nullptr);
  hu::LogCapture logs;
  EXPECT_EQ(iAP2EaNativeCustom_Write(b, 1), -1);
  EXPECT_TRUE(logs.contains("gEaNativeCustomWriteCb is null", "EaNativeCustom"));
}

TEST_F(EaHook, DumpShowsOffsetsBytesAndPrintableCharacters) {
  hu::LogCapture logs;
  // Eighteen bytes fill one row of 16 and leave two for a second row, whose offset 0010 is 16 in
  // hex. In the text column both the space and 0x01 appear as dots, while 0x7E is printed as a
  // tilde.
  std::vector<uint8_t> data = {'A', 'B', ' ', 0x01, 'z', '0', '1', '2', '3',
                               '4', '5', '6', '7', '8', '9', 'x', 'Q', 0x7E};
  iAP2EaNativeCustom_ReadDone(data.data(), int(data.size()));
  EXPECT_TRUE(logs.contains(
      " 0000:  41 42 20 01 7A 30 31 32 33 34 35 36 37 38 39 78 : AB..z0123456789x",
      "EaNativeCustom"));
  // The 14 absent bytes are padded with three blanks each, 42 in all, which keeps the text column
  // aligned.
  EXPECT_TRUE(logs.contains(" 0010:  51 7E" + std::string(14 * 3, ' ') + " : Q~", "EaNativeCustom"));
  EXPECT_TRUE(logs.contains("Dump end", "EaNativeCustom"));
  // Drops the lines of the first dump, so the check below sees only what the zero-length call
  // logs.
  logs.clear();
  iAP2EaNativeCustom_ReadDone(data.data(), 0);
  EXPECT_FALSE(logs.contains("Dump start", "EaNativeCustom"));
}

}  // namespace
