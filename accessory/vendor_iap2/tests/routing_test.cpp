// Routing of received payloads by the link's session list to the three
// session handlers (doubles here), on the caller's thread.
#include <iap2vendor/iAP2Session.h>

#include <gtest/gtest.h>
#include <hu/logcapture.h>

#include <vector>

#include "handler_doubles.h"
#include "iap2testhost.h"

namespace {

// The used-thread flag takes no link argument, so a value set by one test would carry over to the
// next. SetUp keeps it in saved_ and TearDown puts it back, which leaves each test free to choose
// its own mode.
class Routing : public ::testing::Test {
 protected:
  void SetUp() override {
    doubles::reset();
    saved_ = iAP2SessionGetUsedThread();
  }
  void TearDown() override { iAP2SessionSetUsedThread(saved_); }
  int8_t saved_ = 1;
};

TEST_F(Routing, EachTypeReachesItsHandlerWithItsArguments) {
  iap2test::Host host({{0x11, kiAP2SessionTypeControl, 1},
                       {0x22, kiAP2SessionTypeFileTransfer, 1},
                       {0x33, kiAP2SessionTypeEA, 1}});
  doubles::setResult(5);
  for (int8_t mode : {0, 1}) {  // thread off, and on without a thread record
    SCOPED_TRACE(int(mode));
    doubles::reset();
    // Set again after reset(), so the 5 expected below does not depend on whether reset() keeps
    // the result.
    doubles::setResult(5);
    iAP2SessionSetUsedThread(mode);
    struct Case {
      uint8_t id;
      int type;
      // Control and EA handlers must see the session identifier; the file-transfer call is
      // expected to be recorded with -1 instead.
      int sessionArg;
    } cases[] = {{0x11, kiAP2SessionTypeControl, 0x11},
                 {0x22, kiAP2SessionTypeFileTransfer, -1},
                 {0x33, kiAP2SessionTypeEA, 0x33}};
    for (auto& c : cases) {
      uint8_t payload[] = {c.id, 0xA5, 0x5A};
      // The 5 comes from the double, so this also checks that the dispatcher hands the handler's
      // answer back unchanged.
      EXPECT_EQ(iAP2SessionDispatchMsg(host.link(), payload, sizeof(payload), c.id), 5);
    }
    auto calls = doubles::calls();
    ASSERT_EQ(calls.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_EQ(calls[i].type, cases[i].type);
      EXPECT_EQ(calls[i].link, host.link());
      EXPECT_EQ(calls[i].data, (std::vector<uint8_t>{cases[i].id, 0xA5, 0x5A}));
      EXPECT_EQ(calls[i].length, 3u);
      EXPECT_EQ(calls[i].sessionId, cases[i].sessionArg);
      EXPECT_EQ(calls[i].thread, std::this_thread::get_id());
    }
  }
}

TEST_F(Routing, LastEntryOfAnIdentifierDecides) {
  // Identifier 7 is listed twice. Looking up by identifier takes the last entry, EA, while looking
  // up the control type below still finds the first entry and gives 7.
  iap2test::Host host({{7, kiAP2SessionTypeControl, 1}, {7, kiAP2SessionTypeEA, 1}});
  iAP2SessionSetUsedThread(0);
  uint8_t payload[] = {0, 1, 2, 3};
  iAP2SessionDispatchMsg(host.link(), payload, sizeof(payload), 7);
  auto calls = doubles::calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].type, kiAP2SessionTypeEA);
  uint8_t id = 0;
  ASSERT_EQ(iAP2SessionGetSessionIdByType(host.link(), kiAP2SessionTypeControl, &id), 1);
  EXPECT_EQ(id, 7);
}

TEST_F(Routing, UnknownSessionsAreLoggedAndDropped) {
  // Two different misses: identifier 9 is not listed at all, while 4 is listed with type 7, which
  // has no handler. The doubles answer 1, so a 0 cannot have come from one of them.
  iap2test::Host host({{1, kiAP2SessionTypeControl, 1}, {4, 7, 1}});
  iAP2SessionSetUsedThread(0);
  doubles::setResult(1);
  uint8_t payload[] = {1};
  hu::LogCapture logs;
  EXPECT_EQ(iAP2SessionDispatchMsg(host.link(), payload, 1, 9), 0);
  EXPECT_TRUE(logs.contains("invalid session 9", "iAP2"));
  EXPECT_EQ(iAP2SessionDispatchMsgFunc(host.link(), payload, 1, 4), 0);
  EXPECT_TRUE(logs.contains("sessionType = 7", "iAP2"));
  EXPECT_EQ(iAP2SessionDispatchMsgFunc(nullptr, payload, 1, 1), 0);
  EXPECT_TRUE(doubles::calls().empty());
}

}  // namespace
