// Session core over the test host: context lookups, session identifiers,
// the version, the reassembly pool and routing without the event thread.
#include <iap2vendor/iAP2ControlSession.h>
#include <iap2vendor/iAP2Session.h>

#include <gtest/gtest.h>
#include <hu/logcapture.h>

#include <cstring>
#include <string>
#include <vector>

#include "iap2testhost.h"

namespace {

using Bytes = std::vector<uint8_t>;

TEST(ContextLookup, FollowsTheHostRecords) {
  iap2test::Host host;
  auto* ctrl = reinterpret_cast<iAP2ControlSession_t*>(0x1000);
  auto* file = reinterpret_cast<iAP2FileSession_t*>(0x2000);
  auto* ea = reinterpret_cast<iAP2EASession_t*>(0x3000);
  auto* thread = reinterpret_cast<iAP2SessionThread_st*>(0x4000);
  host.session()->controlSession = ctrl;
  host.session()->fileSession = file;
  host.session()->eaSession = ea;
  host.session()->sessionThread = thread;
  EXPECT_EQ(iAP2SessionGetControlContext(host.link()), ctrl);
  EXPECT_EQ(iAP2SessionGetFileContext(host.link()), file);
  EXPECT_EQ(iAP2SessionGetEaContext(host.link()), ea);
  EXPECT_EQ(iAP2SessionGetSessionThreadContext(host.link()), thread);
  EXPECT_EQ(iAP2SessionGetInterfContext(host.link()), host.interface());
  EXPECT_EQ(iAP2SessionGetPoolContext(host.link()), &host.session()->pool);
  // Word positions as the host lays them out.
  auto* words = reinterpret_cast<void**>(host.session());
  EXPECT_EQ(words[6], ctrl);
  EXPECT_EQ(words[9], thread);
  EXPECT_EQ(reinterpret_cast<void**>(host.link())[9], host.runLoop());
  EXPECT_EQ(reinterpret_cast<void**>(host.runLoop())[2], host.session());
  EXPECT_EQ(reinterpret_cast<void**>(host.runLoop())[3], host.link());
}

TEST(ContextLookup, BrokenChainsAreLoggedAndGiveNothing) {
  struct Case {
    const char* name;
    bool noLink, noRunLoop, noSession;
    const char* log;
  } cases[] = {
      {"no link", true, false, false, "link is NULL"},
      {"no run loop", false, true, false, "link->context is NULL"},
      {"no host session", false, false, true, "linkRunLoop->context is NULL"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    iap2test::Host host;
    if (c.noRunLoop) host.link()->context = nullptr;
    if (c.noSession) host.runLoop()->context = nullptr;
    iAP2Link_st* link = c.noLink ? nullptr : host.link();
    hu::LogCapture logs;
    EXPECT_EQ(iAP2SessionGetControlContext(link), nullptr);
    EXPECT_EQ(iAP2SessionGetFileContext(link), nullptr);
    EXPECT_EQ(iAP2SessionGetEaContext(link), nullptr);
    EXPECT_EQ(iAP2SessionGetSessionThreadContext(link), nullptr);
    EXPECT_EQ(iAP2SessionGetInterfContext(link), nullptr);
    EXPECT_EQ(iAP2SessionGetPoolContext(link), nullptr);
    EXPECT_EQ(logs.find(c.log, "iAP2").size(), 6u);
    EXPECT_TRUE(logs.contains("iAP2SessionGetPoolContext"));
    // Everything above the lookups survives a broken chain too.
    // Routed to the control session's handler, which takes every message.
    EXPECT_EQ(iAP2SessionDispatchMsg(link, nullptr, 0, 1), c.noLink ? 0 : 1);
    EXPECT_EQ(iAP2SessionPoolWrite(link, nullptr, 0), -1);
    uint32_t len = 7;
    EXPECT_EQ(iAP2SessionPoolGet(link, &len), nullptr);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(iAP2SessionInit(link), nullptr);
  }
  // The file-context lookup ends its last message with one more blank.
  iap2test::Host host;
  host.runLoop()->context = nullptr;
  hu::LogCapture logs;
  iAP2SessionGetFileContext(host.link());
  auto e = logs.find("linkRunLoop->context is NULL");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].text.back(), ' ');
}

TEST(SessionIds, MapTypesAndIdentifiers) {
  iap2test::Host host({{5, kiAP2SessionTypeEA, 1},
                       {7, kiAP2SessionTypeControl, 1},
                       {9, kiAP2SessionTypeEA, 1},
                       {7, kiAP2SessionTypeFileTransfer, 1}});
  uint8_t id = 0;
  EXPECT_EQ(iAP2SessionGetSessionIdByType(host.link(), kiAP2SessionTypeEA, &id), 1);
  EXPECT_EQ(id, 5);  // first of two by type
  EXPECT_EQ(iAP2SessionGetSessionIdByType(host.link(), kiAP2SessionTypeControl, &id), 1);
  EXPECT_EQ(id, 7);
  uint8_t type = 99;
  EXPECT_EQ(iAP2SessionGetSessionTypeById(host.link(), 7, &type), 1);
  EXPECT_EQ(type, kiAP2SessionTypeFileTransfer);  // last by identifier
  EXPECT_EQ(iAP2SessionGetSessionTypeById(host.link(), 9, &type), 1);
  EXPECT_EQ(type, kiAP2SessionTypeEA);
  EXPECT_EQ(iAP2SessionGetSessionTypeById(host.link(), 8, &type), 0);

  hu::LogCapture logs;
  id = 42;
  EXPECT_EQ(iAP2SessionGetSessionIdByType(host.link(), 4, &id), 0);
  EXPECT_EQ(id, 42);
  EXPECT_TRUE(logs.contains("can not find the type 4", "iAP2"));
  EXPECT_EQ(iAP2SessionGetSessionIdByType(nullptr, 0, &id), 0);

  iap2test::Host none(std::vector<iAP2LinkSessionInfo_st>{});
  EXPECT_EQ(iAP2SessionGetSessionIdByType(none.link(), 0, &id), 0);
  EXPECT_EQ(iAP2SessionGetSessionTypeById(none.link(), 1, &type), 0);
}

TEST(SessionIds, SessionCountBeyondTheListIsBounded) {
  iap2test::Host host({{1, kiAP2SessionTypeControl, 1}});
  host.link()->numSessionInfo = 200;  // a corrupt count never reads past the list
  uint8_t type = 0;
  EXPECT_EQ(iAP2SessionGetSessionTypeById(host.link(), 0xEE, &type), 0);
  uint8_t id = 0;
  EXPECT_EQ(iAP2SessionGetSessionIdByType(host.link(), 7, &id), 0);
}

TEST(Version, NeedsNineBytes) {
  struct Case {
    uint32_t size;
    uint32_t outLen;
    std::string text;
  } cases[] = {{8, 77, ""}, {9, 9, "V161026.1"}, {16, 9, "V161026.1"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<char> buf(c.size + 1, 'z');
    uint32_t outLen = 77;
    iAP2SessionGetVersion(buf.data(), c.size, &outLen);
    EXPECT_EQ(outLen, c.outLen);
    EXPECT_EQ(std::string(buf.data(), c.text.size()), c.text);
    for (uint32_t i = uint32_t(c.text.size()); i < c.size; ++i) EXPECT_EQ(buf[i], 0) << i;
    EXPECT_EQ(buf[c.size], 'z');
  }
}

TEST(Pool, CollectsPiecesUpToTheAnnouncedLength) {
  iap2test::Host host;
  iAP2SessionPool* pool = &host.session()->pool;
  iAP2SessionPoolInit(pool);
  Bytes msg(100);
  for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i);

  EXPECT_EQ(iAP2SessionPoolWrite(host.link(), msg.data(), 10), -1);  // no buffer yet
  EXPECT_EQ(iAP2SessionPoolCreate(host.link(), msg.data(), 60, 100), 1);
  EXPECT_EQ(iAP2SessionPoolWrite(host.link(), msg.data() + 60, 40), 0);
  uint32_t len = 0;
  uint8_t* got = iAP2SessionPoolGet(host.link(), &len);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(Bytes(got, got + len), msg);

  // The next message replaces the completed one; 60 + 50 overflows.
  EXPECT_EQ(iAP2SessionPoolCreate(host.link(), msg.data(), 60, 100), 1);
  EXPECT_EQ(iAP2SessionPoolWrite(host.link(), msg.data(), 50), -10);
  EXPECT_LT(iAP2SessionPoolWrite(host.link(), msg.data(), 0), 0);  // stays incomplete
  got = iAP2SessionPoolGet(host.link(), &len);
  EXPECT_LE(len, 100u);  // never more than the buffer holds

  // A first piece as long as the message is not a partial message.
  EXPECT_EQ(iAP2SessionPoolCreate(host.link(), msg.data(), 100, 100), 0);
  iAP2SessionPoolClean(pool);
  EXPECT_EQ(pool->buffer, nullptr);
  EXPECT_EQ(pool->capacity, 0u);
  EXPECT_EQ(pool->count, 0u);
  EXPECT_EQ(iAP2SessionPoolGet(host.link(), &len), nullptr);
  EXPECT_EQ(len, 0u);
}

TEST(Pool, OverflowCountSaturates) {
  iap2test::Host host;
  uint8_t b = 0;
  ASSERT_EQ(iAP2SessionPoolCreate(host.link(), &b, 1, 100), 1);
  // Lengths far past the capacity are counted, never copied, and the count
  // does not wrap round to exactly "complete".
  EXPECT_LT(iAP2SessionPoolWrite(host.link(), &b, 0x7FFFFFFF), 0);
  EXPECT_LT(iAP2SessionPoolWrite(host.link(), &b, 0x80000064u), 0);
  EXPECT_LT(iAP2SessionPoolWrite(host.link(), &b, 0x7FFFFFFF), 0);
}

TEST(Routing, WithoutTheEventThreadHandlersRunOnTheCaller) {
  iap2test::Host host;
  int8_t saved = iAP2SessionGetUsedThread();
  iAP2SessionSetUsedThread(0);
  EXPECT_EQ(iAP2SessionInit(host.link()), nullptr);
  EXPECT_EQ(host.queuesCreated(), 0);
  EXPECT_EQ(iAP2SessionDeinit(nullptr), 0);
  hu::LogCapture logs;
  uint8_t data[] = {0x40, 0x40, 0, 6, 0x12, 0x34};
  // The control session takes every message (here without a control session:
  // nothing is sent); the file handler answers 0 and the EA handler 1, and
  // without their sessions they drop the datagram.
  EXPECT_EQ(iAP2SessionDispatchMsg(host.link(), data, 6, 1), 1);
  EXPECT_TRUE(host.sent().empty());
  EXPECT_EQ(iAP2SessionDispatchMsg(host.link(), data, 6, 2), 0);
  EXPECT_EQ(iAP2SessionDispatchMsg(host.link(), data, 6, 3), 1);
  EXPECT_TRUE(host.sent().empty());
  EXPECT_EQ(iAP2SessionDispatchMsg(host.link(), data, 6, 4), 0);
  EXPECT_TRUE(logs.contains("invalid session 4", "iAP2"));
  iAP2SessionSetUsedThread(saved);
}

}  // namespace
