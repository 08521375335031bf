// External-accessory sessions and file transfers between the simulated
// device's datagrams, the host's entry points and the host's events.
#include <iap2vendor/iAP2FileSession.h>
#include <iap2vendor/iAP2SessionHandlers.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "control_fixture.h"

namespace {

using iap2test::IdentityConfig;
using iap2test::noticesOf;
using iap2test::Notice;
using iap2test::Recorder;
namespace dea = iap2sim::devea;
namespace dfile = iap2sim::devfile;

void recordEa(int event, int a, int b, void* parcel) {
  Notice n;
  n.event = event;
  n.a = a;
  n.b = b;
  if (parcel != nullptr) {
    auto* p = static_cast<android::Parcel*>(parcel);
    n.hasParcel = true;
    n.parcel.assign(p->data(), p->data() + p->dataSize());
  }
  Recorder::get().addNotice(std::move(n));
}

class EaSessions : public iap2test::ControlFixture {
 protected:
  void upWithEa(const IdentityConfig& cfg) {
    up(cfg);
    iAP2HostSession_st* hs = host_.session();
    iAP2SessCtrlDestroyEASession(hs->eaSession);
    hs->eaSession = iAP2SessCtrlCreateEASession(host_.link(), hs->controlSession, recordEa);
    ASSERT_NE(hs->eaSession, nullptr);
  }
  void upWithEa() { upWithEa(IdentityConfig{}); }
  iAP2EASession_t* ea() { return host_.session()->eaSession; }
  // An EA datagram as the session core hands it over (link EA session 3).
  void deliverEa(const std::vector<uint8_t>& bytes) { link_->deliver(bytes, 3); }
  int8_t send(int32_t sessionId, const std::vector<uint8_t>& data) {
    android::Parcel p;
    p.writeInt32(sessionId);
    p.writeInt32(int32_t(data.size()));
    p.write(data.data(), data.size());
    p.setDataPosition(0);
    return iAP2SessCtrlSendEaData(handle(), &p);
  }
};

TEST_F(EaSessions, ProtocolsComeFromTheIdentificationParcel) {
  IdentityConfig cfg;
  cfg.eapCount = 2;
  cfg.protocols = {{"com.example.nav", 1, 7, 0, 0}, {"com.example.music", 2, 9, 0, 0}};
  upWithEa(cfg);
  ASSERT_EQ(iAP2EASessionProtocolCount(ea()), 2);
  struct { uint8_t id, action; const char* name; } want[] = {{7, 1, "com.example.nav"},
                                                              {9, 2, "com.example.music"}};
  for (uint8_t i = 0; i < 2; ++i) {
    uint8_t id = 0, action = 0;
    const char* name = nullptr;
    ASSERT_EQ(iAP2EASessionProtocolAt(ea(), i, &id, &action, &name), 1);
    EXPECT_EQ(id, want[i].id);
    EXPECT_EQ(action, want[i].action);
    EXPECT_STREQ(name, want[i].name);
  }
}

TEST_F(EaSessions, StartNeedsBothParameters) {
  upWithEa();
  deliver(iap2sim::devmsg::message(dea::kStartEAProtocolSession, {iap2sim::Param::u8(0, 1)}));
  deliver(iap2sim::devmsg::message(dea::kStartEAProtocolSession,
                                   {iap2sim::Param::u8(0, 1), iap2sim::Param{1, {0, 1, 2}}}));
  EXPECT_EQ(iAP2EASessionOpenCount(ea()), 0);
  EXPECT_TRUE(noticesOf(kiAP2EventEASessionStart).empty());

  deliver(dea::start(1, 0x0102));
  EXPECT_EQ(iAP2EASessionOpenCount(ea()), 1);
  auto started = noticesOf(kiAP2EventEASessionStart);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].a, 0x0102);
  EXPECT_EQ(started[0].b, 1);
  auto items = iap2test::readEvent(started[0]);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].id, 0);
  EXPECT_EQ(items[0].value, 1);
  EXPECT_EQ(items[1].id, 1);
  EXPECT_EQ(items[1].value, 0x0102);
}

TEST_F(EaSessions, StopReportsTheStoppedSession) {
  upWithEa();
  deliver(dea::start(1, 10));  // A
  deliver(dea::start(1, 20));  // B
  deliver(dea::stop(10));
  EXPECT_EQ(iAP2EASessionOpenCount(ea()), 1);
  auto stopped = noticesOf(kiAP2EventEASessionStop);
  ASSERT_EQ(stopped.size(), 1u);
  EXPECT_EQ(stopped[0].a, 10);
  auto items = iap2test::readEvent(stopped[0]);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].id, 0);
  EXPECT_EQ(items[0].value, 10);
  // A is gone: its data is dropped, B's still arrives.
  deliverEa(dea::datagram(10, {1, 2}));
  deliverEa(dea::datagram(20, {3, 4}));
  auto data = noticesOf(kiAP2EventEAData);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].a, 20);
}

TEST_F(EaSessions, DatagramsReachTheHostInTheirParcel) {
  upWithEa();
  deliver(dea::start(1, 0x0304));
  deliverEa(dea::datagram(0x0999, {9, 9}));  // never opened
  deliverEa({0x03, 0x04});                   // no data behind the id
  EXPECT_TRUE(noticesOf(kiAP2EventEAData).empty());
  EXPECT_GE(iap2test::countLogs(Recorder::get().errorLogs(), "can not find sessionItem"), 1u);

  std::vector<uint8_t> payload = {'h', 'e', 'l', 'l', 'o'};
  deliverEa(dea::datagram(0x0304, payload));
  auto data = noticesOf(kiAP2EventEAData);
  ASSERT_EQ(data.size(), 1u);
  EXPECT_EQ(data[0].a, 0x0304);
  EXPECT_EQ(data[0].b, 0);
  auto p = data[0].reparcel();
  EXPECT_EQ(p->readInt32(), 2);
  EXPECT_EQ(p->readInt32(), 0);
  EXPECT_EQ(p->readInt32(), kiAP2ParamTypeUint16);
  EXPECT_EQ(p->readInt32(), 1);
  EXPECT_EQ(p->readInt32(), 0x0304);
  EXPECT_EQ(p->readInt32(), 1);
  EXPECT_EQ(p->readInt32(), kiAP2ParamTypeBlob);
  ASSERT_EQ(p->readInt32(), 5);
  std::vector<uint8_t> got(5);
  ASSERT_EQ(p->read(got.data(), 5), android::OK);
  EXPECT_EQ(got, payload);
}

TEST_F(EaSessions, SendingGoesOutOnTheEaSessionAndCompletionRaisesEvent48) {
  upWithEa();
  deliver(dea::start(1, 0x0042));
  size_t before = host_.sent().size();
  EXPECT_EQ(send(0x0042, {}), 0);        // length 0
  EXPECT_EQ(send(0x0043, {1, 2}), 0);    // not open
  EXPECT_EQ(host_.sent().size(), before);

  ASSERT_EQ(send(0x0042, {0xAA, 0xBB, 0xCC}), 1);
  auto all = host_.sent();
  ASSERT_EQ(all.size(), before + 1);
  const auto& d = all.back();
  EXPECT_EQ(d.session, 3);
  EXPECT_EQ(d.data, (std::vector<uint8_t>{0x00, 0x42, 0xAA, 0xBB, 0xCC}));
  EXPECT_TRUE(noticesOf(kiAP2EventEADataSent).empty());
  ASSERT_NE(d.callback, nullptr);
  d.callback(host_.link(), d.context);
  auto sentEvents = noticesOf(kiAP2EventEADataSent);
  ASSERT_EQ(sentEvents.size(), 1u);
  EXPECT_EQ(sentEvents[0].a, 0x0042);
  EXPECT_EQ(sentEvents[0].b, 1);
  EXPECT_FALSE(sentEvents[0].hasParcel);

  host_.failSends(true);
  EXPECT_EQ(send(0x0042, {1}), 0);
}

// An entry point in progress (its send held by a slow link) while another
// thread destroys the session it uses: the destroy waits for it, an entry
// point that comes meanwhile answers 0 and sends nothing, and the session
// goes once the held one has returned. The send is released at a moment
// that differs per round.
TEST_F(EaSessions, DestroyWaitsForTheEntryPointInProgress) {
  struct Row {
    const char* what;
    std::function<int8_t()> call;
    bool ea;  // the EA session is destroyed, else the control session
  };
  const std::vector<Row> rows = {
      {"EA data", [&] { return send(0x0042, {1, 2}); }, true},
      {"power updates", [&] { return iAP2SessCtrlStartPowerUpdates(handle()); }, false},
      {"now playing", [&] { return iAP2SessCtrlNowPlayingStart(handle()); }, false},
      {"EA status",
       [&] {
         android::Parcel p;
         p.writeInt32(0x0042);
         p.writeInt32(1);
         p.setDataPosition(0);
         return iAP2SessCtrlSendEaSessionStatus(handle(), &p);
       },
       true},
      {"app launch",
       [&] {
         android::Parcel p;
         p.writeString16(android::String16("com.example.app"));
         p.writeInt32(1);
         p.setDataPosition(0);
         return iAP2SessCtrlAppLaunch(handle(), &p);
       },
       false},
  };
  for (int round = 0; round < 60; ++round) {
    const Row& row = rows[round % rows.size()];
    SCOPED_TRACE(row.what);
    upWithEa();
    deliver(dea::start(1, 0x0042));
    iAP2HostSession_st* hs = host_.session();
    hu_call_gate* gate = row.ea ? &hs->eaSession->gate : &hs->controlSession->gate;
    host_.holdSends(true);
    auto entry = std::async(std::launch::async, row.call);
    ASSERT_TRUE(host_.waitHeld(1)) << "the entry point reached the link";
    auto destroying = std::async(std::launch::async, [&] {
      if (row.ea)
        iAP2SessCtrlDestroyEASession(hs->eaSession);
      else
        iAP2SessCtrlDestroyControlSession(hs->controlSession);
    });
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!hu_call_gate_closing(gate) && std::chrono::steady_clock::now() < until)
      std::this_thread::yield();
    ASSERT_TRUE(hu_call_gate_closing(gate));
    EXPECT_EQ(destroying.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    const size_t sent = host_.sent().size();
    EXPECT_EQ(row.call(), 0) << "an entry point once the destroy began";
    for (int i = 0; i < round % 7; ++i) std::this_thread::yield();
    host_.holdSends(false);
    ASSERT_EQ(entry.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(entry.get(), 1);
    ASSERT_EQ(destroying.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(host_.sent().size(), sent + 1) << "only the held one went out";
    if (row.ea)
      hs->eaSession = nullptr;
    else
      hs->controlSession = nullptr;
    link_.reset();
  }
}

// The host's own callback destroys the session during an entry point that
// uses it (its link send) or during the handling of what the device sent
// (its notify): the destroy returns at once, the call goes on with the
// session still there, an entry point from a third thread meanwhile answers
// 0, and the session goes with the last call out: the one in the callback
// or, in half the rounds, another thread's entry point held in the link.
iAP2EASession_t* g_eaToDestroy = nullptr;
std::atomic<bool> g_destroyedInNotify{false};
void destroyEaOnStop(int event, int a, int b, void* parcel) {
  recordEa(event, a, b, parcel);
  if (event != kiAP2EventEASessionStop || g_eaToDestroy == nullptr) return;
  iAP2SessCtrlDestroyEASession(g_eaToDestroy);
  g_eaToDestroy = nullptr;
  g_destroyedInNotify = true;
}

TEST_F(EaSessions, DestroyFromTheHostsCallbackDuringACall) {
  struct Row {
    const char* what;
    std::function<int8_t()> call;
    bool ea;  // the EA session is destroyed, else the control session
  };
  const std::vector<Row> rows = {
      {"power source update", [&] { return iAP2SessCtrlSendPowerSourceUpdate(handle(), 1, 2100); }, false},
      {"EA data", [&] { return send(0x0042, {1, 2}); }, true},
      {"now playing", [&] { return iAP2SessCtrlNowPlayingStart(handle()); }, false},
      {"EA status",
       [&] {
         android::Parcel p;
         p.writeInt32(0x0042);
         p.writeInt32(1);
         p.setDataPosition(0);
         return iAP2SessCtrlSendEaSessionStatus(handle(), &p);
       },
       true},
  };
  for (int round = 0; round < 4 * int(rows.size()); ++round) {
    const Row& row = rows[round % rows.size()];
    const bool second = (round / rows.size()) % 2 == 1;
    SCOPED_TRACE(std::string(row.what) + (second ? ", another call held" : ""));
    upWithEa();
    deliver(dea::start(1, 0x0042));
    iAP2HostSession_st* hs = host_.session();
    iAP2ControlSession_t* control = hs->controlSession;
    iAP2EASession_t* ea = hs->eaSession;
    hu_call_gate* gate = row.ea ? &ea->gate : &control->gate;
    host_.holdSends(true);
    std::future<int8_t> other;
    if (second) {
      // The EA send keeps the session's lock across the link send: the other
      // call on the EA session is a status message, which does not.
      other = std::async(std::launch::async, row.ea ? rows[3].call : row.call);
      ASSERT_TRUE(host_.waitHeld(1)) << "the other entry point reached the link";
    }
    std::atomic<bool> destroyed{false};
    host_.onNextSend([&] {
      if (row.ea)
        iAP2SessCtrlDestroyEASession(ea);
      else
        iAP2SessCtrlDestroyControlSession(control);
      destroyed = true;
    });
    auto entry = std::async(std::launch::async, row.call);
    if (!host_.waitHeld(second ? 2 : 1)) {
      ADD_FAILURE() << "the destroy in the callback waits for its own entry point";
      std::abort();  // the entry point still uses the session: no way on
    }
    EXPECT_TRUE(destroyed.load());
    EXPECT_TRUE(hu_call_gate_closing(gate));
    const size_t sent = host_.sent().size();
    auto third = std::async(std::launch::async, row.call);
    ASSERT_EQ(third.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(third.get(), 0) << "an entry point once the destroy began";
    for (int i = 0; i < round % 5; ++i) std::this_thread::yield();
    host_.holdSends(false);
    ASSERT_EQ(entry.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(entry.get(), 1);
    if (second) {
      ASSERT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
      EXPECT_EQ(other.get(), 1);
    }
    EXPECT_EQ(host_.sent().size(), sent + (second ? 2 : 1)) << "only the calls inside went out";
    if (row.ea)
      hs->eaSession = nullptr;
    else
      hs->controlSession = nullptr;
    link_.reset();
  }
  // The device stops the EA session; the host's notify of the stop, made
  // under the session's lock, destroys it.
  up();
  iAP2HostSession_st* hs = host_.session();
  iAP2SessCtrlDestroyEASession(hs->eaSession);
  hs->eaSession = iAP2SessCtrlCreateEASession(host_.link(), hs->controlSession, destroyEaOnStop);
  ASSERT_NE(hs->eaSession, nullptr);
  deliver(dea::start(1, 0x0042));
  g_eaToDestroy = hs->eaSession;
  g_destroyedInNotify = false;
  deliver(dea::stop(0x0042));
  EXPECT_TRUE(g_destroyedInNotify.load());
  hs->eaSession = nullptr;
  EXPECT_EQ(send(0x0042, {1}), 0) << "no EA session any more";
}

TEST_F(EaSessions, StatusMessageCarriesSessionAndStatus) {
  upWithEa();
  identify();
  EXPECT_EQ(iAP2SessCtrlSendEaSessionStatus(handle(), nullptr), 0);
  EXPECT_TRUE(sentWithId(dea::kStatusEAProtocolSession).empty());
  android::Parcel p;
  p.writeInt32(0x0142);
  p.writeInt32(1);
  p.setDataPosition(0);
  ASSERT_EQ(iAP2SessCtrlSendEaSessionStatus(handle(), &p), 1);
  auto m = sentWithId(dea::kStatusEAProtocolSession);
  ASSERT_EQ(m.size(), 1u);
  ASSERT_EQ(m[0].params.size(), 2u);
  EXPECT_EQ(m[0].find(0)->data, (std::vector<uint8_t>{0x01, 0x42}));
  EXPECT_EQ(m[0].find(1)->data, std::vector<uint8_t>{0x01});

  iAP2EASetUsedStatusSession(1, 0);
  p.setDataPosition(0);
  EXPECT_EQ(iAP2SessCtrlSendEaSessionStatus(handle(), &p), 1);
  iAP2EASetUsedStatusSession(1, 1);
  m = sentWithId(dea::kStatusEAProtocolSession);
  ASSERT_EQ(m.size(), 2u);
  ASSERT_EQ(m[1].params.size(), 1u);
  EXPECT_EQ(m[1].params[0].id, 0);
}

// ---- file transfer ----

struct Got {
  std::vector<std::vector<uint8_t>> files;
  std::vector<uint64_t> totals;
};
void gotData(iAP2FileTransfer_st* xfer, void* user) {
  auto* g = static_cast<Got*>(user);
  g->files.emplace_back(xfer->pBuff, xfer->pBuff + xfer->buffSize);
  g->totals.push_back(xfer->total);
}

class FileTransfers : public iap2test::ControlFixture {
 protected:
  // A file-transfer datagram as the session core hands it over (link session 2).
  void deliverFile(iap2test::Host& host, const std::vector<uint8_t>& bytes) {
    std::vector<uint8_t> copy = bytes;
    iAP2SessCtrlDispatchMsg(host.link(), copy.data(), uint32_t(copy.size()), 2);
  }
  void deliverFile(const std::vector<uint8_t>& bytes) { deliverFile(host_, bytes); }
  std::vector<iap2test::FileCall> calls(const std::string& what) {
    std::vector<iap2test::FileCall> out;
    for (auto& c : Recorder::get().fileCalls())
      if (c.what == what) out.push_back(c);
    return out;
  }
  uint8_t indexOf(uint8_t buffId) { return iAP2FileSessionGetIndexOfXferFromList(host_.link(), buffId); }
};

TEST_F(FileTransfers, AnnouncedSetupStartsTheTransferWithItsSize) {
  up();
  deliverFile(dfile::setup(3, 5000));
  EXPECT_EQ(iAP2FileSess_SetupCount(host_.session()->fileSession), 1u);
  Got got;
  ASSERT_EQ(iAP2FileSessionCreateXfer(host_.link(), 3, 0, gotData, &got), 1);
  auto* xfer = iAP2FileSessionXferForIndex(host_.link(), indexOf(3));
  ASSERT_NE(xfer, nullptr);
  EXPECT_EQ(xfer->total, 5000u);
  EXPECT_EQ(xfer->state, kiAP2FileXferStateStarting);
  EXPECT_EQ(xfer->sess, 2);
  EXPECT_EQ(calls("start").size(), 1u);
  EXPECT_EQ(iAP2FileSess_SetupCount(host_.session()->fileSession), 0u);

  // The rest of the file completes it; the transfer leaves the list.
  std::vector<uint8_t> body(5000);
  for (size_t i = 0; i < body.size(); ++i) body[i] = uint8_t(i * 7);
  for (size_t at = 0; at < body.size(); at += 1000)
    deliverFile(dfile::data(3, std::vector<uint8_t>(body.begin() + long(at), body.begin() + long(at + 1000))));
  ASSERT_EQ(got.files.size(), 1u);
  EXPECT_EQ(got.files[0], body);
  EXPECT_EQ(indexOf(3), 255);
  size_t recvs = calls("recv").size();
  deliverFile(dfile::data(3, {1}));
  EXPECT_EQ(calls("recv").size(), recvs);  // no transfer any more
}

TEST_F(FileTransfers, CancelOrFailureForgetsTheSetup) {
  struct { const char* name; std::vector<uint8_t> drop; } cases[] = {
      {"cancel", dfile::cancel(5)}, {"failure", dfile::failure(5)}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder::get().reset();
    up();
    deliverFile(dfile::setup(5, 100));
    deliverFile(c.drop);
    EXPECT_EQ(iAP2FileSess_SetupCount(host_.session()->fileSession), 0u);
    Got got;
    ASSERT_EQ(iAP2FileSessionCreateXfer(host_.link(), 5, 0, gotData, &got), 1);
    auto* xfer = iAP2FileSessionXferForIndex(host_.link(), indexOf(5));
    ASSERT_NE(xfer, nullptr);
    EXPECT_EQ(xfer->state, 0);
    EXPECT_TRUE(calls("start").empty());
    EXPECT_EQ(iAP2FileSessionDeleteXfer(host_.link(), 5), 1);
    EXPECT_EQ(iAP2FileSessionDeleteXfer(host_.link(), 5), 0);
    link_.reset();
  }
}

// A size past what the host's engine takes: the engine leaves the transfer
// unstarted and the data after it goes nowhere.
TEST_F(FileTransfers, AnnouncedSizeTheEngineRefusesTakesNoData) {
  up();
  deliverFile(dfile::setup(3, 1ull << 40));
  Got got;
  ASSERT_EQ(iAP2FileSessionCreateXfer(host_.link(), 3, 0, gotData, &got), 1);
  auto* xfer = iAP2FileSessionXferForIndex(host_.link(), indexOf(3));
  ASSERT_NE(xfer, nullptr);
  EXPECT_EQ(calls("start").size(), 1u);
  EXPECT_EQ(xfer->state, 0);
  deliverFile(dfile::data(3, {1, 2, 3}));
  EXPECT_EQ(xfer->buffSize, 0u);
  EXPECT_TRUE(got.files.empty());
  EXPECT_EQ(iAP2FileSessionDeleteXfer(host_.link(), 3), 1);
}

TEST_F(FileTransfers, ShortDatagramsAreIgnored) {
  up();
  deliverFile({7});
  deliverFile(dfile::setup(7, 10));
  auto shortSetup = dfile::setup(8, 10);
  shortSetup.resize(6);
  deliverFile(shortSetup);
  EXPECT_EQ(iAP2FileSess_SetupCount(host_.session()->fileSession), 1u);  // only buffer 7
  EXPECT_TRUE(calls("recv").empty());
}

TEST_F(FileTransfers, TransferCreatedFirstIsStartedByTheEngine) {
  up();
  Got got;
  ASSERT_EQ(iAP2FileSessionCreateXfer(host_.link(), 0x81, 0, gotData, &got), 1);
  for (auto& d : dfile::file(0x81, {1, 2, 3, 4, 5, 6, 7}, 3)) deliverFile(d);
  ASSERT_EQ(got.files.size(), 1u);
  EXPECT_EQ(got.files[0], (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(got.totals[0], 7u);
  EXPECT_EQ(indexOf(0x81), 255);
  EXPECT_EQ(iAP2FileSessionGetXferTypeByBuffId(0x81), 0);
  EXPECT_EQ(iAP2FileSessionGetXferTypeByBuffId(0x01), 1);
}

TEST_F(FileTransfers, TwoLinksKeepTheirSetupsApart) {
  up();
  iap2test::Host other;
  android::Parcel p;
  IdentityConfig{}.write(p);
  deliverFile(dfile::setup(4, 300));
  {
    iap2test::Link second(other, &p);
    deliverFile(other, dfile::setup(4, 900));
    EXPECT_EQ(iAP2FileSess_SetupCount(other.session()->fileSession), 1u);
    Got got;
    ASSERT_EQ(iAP2FileSessionCreateXfer(other.link(), 4, 0, gotData, &got), 1);
    auto* xfer = iAP2FileSessionXferForIndex(other.link(), 0);
    ASSERT_NE(xfer, nullptr);
    EXPECT_EQ(xfer->total, 900u);
  }
  // The second link's session came and went; the first keeps its setup.
  EXPECT_EQ(iAP2FileSess_SetupCount(host_.session()->fileSession), 1u);
  Got got;
  ASSERT_EQ(iAP2FileSessionCreateXfer(host_.link(), 4, 0, gotData, &got), 1);
  EXPECT_EQ(iAP2FileSessionXferForIndex(host_.link(), indexOf(4))->total, 300u);
  deliverFile(dfile::setup(9, 1));
  iAP2FileSess_ClearSetupList();
  EXPECT_EQ(iAP2FileSess_SetupCount(host_.session()->fileSession), 0u);
}

// The host destroys the file session from the got-data callback of a
// transfer, as a host tearing the link down on a finished file may: during
// a received datagram that completes a file, and during the creation of an
// announced empty transfer, which the engine completes at once. The destroy
// returns at once; a call of another thread on the link meanwhile is
// refused (0); the call in progress ends with its answer and the session
// goes as it leaves (LeakSanitizer sees it freed).
struct DestroyingGot {
  iap2test::Host* host = nullptr;
  int got = 0;
  int8_t otherCall = -1;
};
void destroyOnGot(iAP2FileTransfer_st*, void* user) {
  auto* d = static_cast<DestroyingGot*>(user);
  d->got++;
  iAP2HostSession_st* hs = d->host->session();
  iAP2SessCtrlDestroyFileSession(hs->fileSession);
  std::thread other([d] { d->otherCall = iAP2FileSessionCreateXfer(d->host->link(), 9, 0, gotData, nullptr); });
  other.join();
  hs->fileSession = nullptr;  // the host's own record of it
}

TEST_F(FileTransfers, DestroyFromTheGotDataCallbackDuringACall) {
  enum class During { kReceivedDatagram, kCreatingAnEmptyTransfer };
  for (During during : {During::kReceivedDatagram, During::kCreatingAnEmptyTransfer}) {
    SCOPED_TRACE(static_cast<int>(during));
    Recorder::get().reset();
    up();
    DestroyingGot d;
    d.host = &host_;
    if (during == During::kReceivedDatagram) {
      ASSERT_EQ(iAP2FileSessionCreateXfer(host_.link(), 0x81, 0, destroyOnGot, &d), 1);
      for (auto& datagram : dfile::file(0x81, {1, 2, 3, 4, 5, 6, 7}, 3)) {
        std::vector<uint8_t> copy = datagram;
        EXPECT_EQ(iAP2SessCtrlDispatchMsg(host_.link(), copy.data(), uint32_t(copy.size()), 2), 0);
      }
    } else {
      deliverFile(dfile::setup(4, 0));
      EXPECT_EQ(iAP2FileSessionCreateXfer(host_.link(), 4, 0, destroyOnGot, &d), 1);
    }
    EXPECT_EQ(d.got, 1);
    EXPECT_EQ(d.otherCall, 0);
    EXPECT_EQ(host_.session()->fileSession, nullptr);
    link_.reset();
  }
}

}  // namespace
