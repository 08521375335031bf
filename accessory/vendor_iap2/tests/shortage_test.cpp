// The creation entry points short of memory or descriptors: each answers
// nothing or a whole session, lets no exception out and keeps nothing of a
// half-built one (no record, no queue, no thread, no lock, no descriptor).
#include <dirent.h>
#include <hu/failalloc.h>
#include <iap2vendor/iAP2FileSession.h>

#include <functional>

#include "control_fixture.h"

namespace {

using iap2test::Host;
using iap2test::IdentityConfig;

int openDescriptors() {
  DIR* d = opendir("/proc/self/fd");
  if (d == nullptr) return -1;
  int n = 0;
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

class IapShortage : public ::testing::Test {
 protected:
  void SetUp() override {
    iap2test::Recorder::get().reset();
    iAP2SessCtrlSetUsedSessionThread(1);
    IdentityConfig cfg;
    cfg.unusedCommands = {0x4161};
    cfg.write(ident_);
  }
  void TearDown() override { iAP2SessCtrlSetUsedSessionThread(1); }

  hu::test::TempRoot root_;
  android::Parcel ident_;
};

// One creation entry point: what it makes, and the check of what it
// answered (freeing it) with allocations working again.
struct Case {
  const char* name;
  std::function<void*()> make;
  std::function<void(void* made, bool failed)> checkAndFree;
};

TEST_F(IapShortage, CreatesAndInitShortOfMemoryOrDescriptorsKeepNothing) {
  Host host;
  iAP2HostSession_st* hs = host.session();
  // The EA session reads the control session's protocols.
  iAP2ControlSession_t* control = iAP2SessCtrlCreateControlSession(nullptr, host.runLoop(), &ident_);
  ASSERT_NE(control, nullptr);
  const int queuesBefore = host.queuesCreated() - host.queuesDestroyed();

  const Case cases[] = {
      {"iAP2SessCtrlCreateControlSession",
       [&]() -> void* { return iAP2SessCtrlCreateControlSession(nullptr, host.runLoop(), &ident_); },
       [&](void* made, bool) {
         auto* s = static_cast<iAP2ControlSession_t*>(made);
         if (s == nullptr) return;
         // Whole: the identification was read, the host's unused command applied.
         EXPECT_EQ(iAP2ControlInfo_GetSupportedLanguageCnt(s), 2);
         char name[64] = {};
         iAP2ControlInfo_GetString(s, 0, name, sizeof(name));
         EXPECT_STREQ(name, "Head Unit");
         EXPECT_EQ(iAP2ControlIden_GetSupportedCtlMsgCmdUsed(s, 0x4161), 0);
         iAP2SessCtrlDestroyControlSession(s);
       }},
      {"iAP2SessCtrlCreateEASession",
       [&]() -> void* { return iAP2SessCtrlCreateEASession(host.link(), control, nullptr); },
       [&](void* made, bool failed) {
         auto* s = static_cast<iAP2EASession_t*>(made);
         if (s == nullptr) return;
         // A protocol whose item cannot be made is dropped (logged); the rest stay.
         if (!failed) {
           EXPECT_EQ(iAP2EASessionProtocolCount(s), 1);
         }
         iAP2SessCtrlDestroyEASession(s);
       }},
      {"iAP2SessCtrlCreateFileSession",
       [&]() -> void* { return iAP2SessCtrlCreateFileSession(host.link()); },
       [&](void* made, bool) {
         auto* s = static_cast<iAP2FileSession_t*>(made);
         if (s == nullptr) return;
         hs->fileSession = s;
         EXPECT_EQ(iAP2FileSessionCreateXfer(host.link(), 7, 0, nullptr, nullptr), 1);
         EXPECT_EQ(iAP2FileSessionDeleteXfer(host.link(), 7), 1);
         hs->fileSession = nullptr;
         iAP2SessCtrlDestroyFileSession(s);
       }},
      {"iAP2SessCtrlInitSession",
       [&]() -> void* { return iAP2SessCtrlInitSession(host.link()); },
       [&](void* made, bool) {
         auto* t = static_cast<iAP2SessionThread_st*>(made);
         if (t == nullptr) {
           // No queue kept, no thread waiting on one.
           EXPECT_EQ(host.queuesCreated() - host.queuesDestroyed(), queuesBefore);
           EXPECT_EQ(host.getWaiters(), 0);
           return;
         }
         // Whole: its event thread waits on its queue.
         EXPECT_TRUE(host.waitGetWaiters(1, 5000)) << "no event thread";
         iAP2SessCtrlDeinitSession(t);
         EXPECT_EQ(host.queuesCreated() - host.queuesDestroyed(), queuesBefore);
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds = openDescriptors();
    long made = hu::test::walk_failing_allocations(c.name, c.make, [&](long n, bool failed, void* r) {
      SCOPED_TRACE(testing::Message() << "allocation " << n);
      c.checkAndFree(r, failed);
      EXPECT_EQ(openDescriptors(), fds);
    });
    EXPECT_GT(made, 0);
    hu::test::walk_descriptor_limits(c.name, c.make, [&](int extra, void* r) {
      SCOPED_TRACE(testing::Message() << extra << " descriptors free");
      c.checkAndFree(r, false);
      EXPECT_EQ(openDescriptors(), fds);
    });
    // Nothing held: the entry point still works (the switches' lock is free).
    void* again = c.make();
    EXPECT_NE(again, nullptr);
    c.checkAndFree(again, false);
  }
  iAP2SessCtrlDestroyControlSession(control);
}

}  // namespace
