// FIG 0/6, 0/18 and 0/19 through the FIG handler into a real station
// database and the announcement record.
#include <dab/engine.h>
#include <dab/fig.h>
#include <dab/stationdb.h>
#include <dab/tuner.h>

#include <gtest/gtest.h>
#include <hu/logcapture.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <husim/miscctrl.h>

#include <atomic>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

using Bytes = std::vector<uint8_t>;

namespace {

// A FIG 0 of the given extension around `data` (length byte from its size).
Bytes fig0(int ext, const Bytes& data, int cn = 0, int pd = 0) {
  Bytes f{uint8_t(data.size() + 1), uint8_t(cn << 7 | pd << 5 | ext)};
  f.insert(f.end(), data.begin(), data.end());
  return f;
}

// A linkage set header: id list flag, LA, S/H, ILS, LSN.
Bytes lset(int lsn, bool ids, int ils = 0, int la = 1, int sh = 1) {
  uint16_t w = uint16_t((ids ? 0x8000 : 0) | la << 14 | sh << 13 | ils << 12 | (lsn & 0xFFF));
  return {uint8_t(w >> 8), uint8_t(w)};
}
Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

dab::StationRecord station(int sid, int subch, const char* label) {
  dab::StationRecord r;
  dab::ClearStation(&r);
  r.Freq = 225648;
  r.Eid = 0x1001;
  r.Ecc = 0xE0;
  r.Sid = sid;
  r.Intrcompid = uint16_t(sid & 0xFF);
  r.Primaryflag = 1;
  r.Subchid = uint8_t(subch);
  r.Sq = 70;
  dab::SetLabel(r.Complabel, label);
  dab::SetLabel(r.Svclabel, label);
  dab::SetLabel(r.Esblabel, "Ens");
  return r;
}

std::atomic<int> g_service_info{0};
int sink(int id, const void*) {
  if (id == dab::APP_OPCODE_SERVICE_INFO) g_service_info++;
  return 1;
}

class FigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hu_mkdirs("/dab", 0770);
    dab::initTunerTasks();
    ASSERT_EQ(1, dab::OpenStationDatabase());
    dab::setTunerTask(&dab::MainTask(), dab::eTask_Idle, 2);
    dab::MainEnsemble().hdr.Eid = 0x1001;
    dab::MainEnsemble().hdr.Ecc = 0xE0;
    dab::MainEnsemble().hdr.Freq = 225648;
    dab::DAB_ClearLsn(1);
    dab::DAB_ClearLsn(2);
    g_service_info = 0;
    dab::SetEventSink(sink);
  }
  void TearDown() override {
    dab::SetEventSink(nullptr);
    dab::CloseDatabase();
    dab::initTunerTasks();
  }
  void feed(uint8_t tuner, const Bytes& f) { dab::DAB_FigHandler(tuner, f.data(), int(f.size())); }
  int q(const std::string& sql) {
    int n = -1;
    dab::ExcuteStatement(sql, dab::kResultCount, &n);
    return n;
  }
  hu::test::TempRoot root;
  hu::sim::MiscCtrl misc;
};

// ---- FIG 0/6 ----

TEST_F(FigTest, NationalSetStoredWithCountryIdOfTheEnsemble) {
  // ECC 0xE0 with country id 1 counts as country 13.
  feed(1, fig0(6, cat({lset(0x123, true), {0x02}, {0xC2, 0x21, 0xC2, 0x22}}), 1));
  std::vector<dab::LinkRow> rows;
  ASSERT_EQ(1, dab::GetLinkRows(&rows, 10));
  ASSERT_EQ(2u, rows.size());
  EXPECT_EQ(13, rows[0].Cid);
  EXPECT_EQ(0xE0, rows[0].Ecc);
  EXPECT_EQ(0x123, rows[0].Lsn);
  EXPECT_EQ(1, rows[0].CN);
  EXPECT_EQ(1, rows[0].LA);
  EXPECT_EQ(1, rows[0].SH);
  EXPECT_EQ(0xE0, rows[0].IntrEcc);
  EXPECT_EQ(0xC221, rows[0].Sid);
  EXPECT_EQ(0xC222, rows[1].Sid);
  EXPECT_EQ(1, dab::DAB_LsnCount(1));
  EXPECT_EQ(1, dab::DAB_HasLsn(0x123));

  // Another country keeps its nibble.
  dab::MainEnsemble().hdr.Eid = 0x2001;
  feed(1, fig0(6, cat({lset(0x124, true), {0x01}, {0xC3, 0x00}}), 1));
  EXPECT_EQ(2, q("SELECT Cid FROM LinkingTable WHERE Lsn=292 ;"));

  // International set: ECC from each entry.
  feed(1, fig0(6, cat({lset(0x125, true, 1), {0x01}, {0xE1, 0xD2, 0x00}}), 1));
  EXPECT_EQ(0xE1, q("SELECT IntrEcc FROM LinkingTable WHERE Ils=1 ;"));
  EXPECT_EQ(0xD200, q("SELECT Sid FROM LinkingTable WHERE Ils=1 ;"));
}

TEST_F(FigTest, SetsThatAreNotStored) {
  struct Case {
    const char* what;
    Bytes fig;
    int task;
  };
  const Case cases[] = {
      {"data service links", fig0(6, cat({lset(0x10, true), {0x01}, {0xC2, 0x21}}), 1, 1), dab::eTask_Idle},
      {"main tuner not idle", fig0(6, cat({lset(0x10, true), {0x01}, {0xC2, 0x21}}), 1), dab::eTask_FreqTune},
      {"length below 2", Bytes{0x01, 0x86, 0x80, 0x10, 0x01, 0xC2, 0x21}, dab::eTask_Idle},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dab::setTunerTask(&dab::MainTask(), uint8_t(c.task), 2);
    feed(1, c.fig);
    EXPECT_EQ(0, q("SELECT count(*) FROM LinkingTable ;"));
  }
}

TEST_F(FigTest, SkippedAndTruncatedSetsLeaveTheOthers) {
  // IdLQ 3 (two ids) is skipped; the set after it is still read.
  feed(1, fig0(6, cat({lset(0x20, true), {0x62}, {1, 2, 3, 4}, lset(0x21, true), {0x01}, {0xC2, 0x21}}), 1));
  EXPECT_EQ(1, q("SELECT count(*) FROM LinkingTable ;"));
  EXPECT_EQ(0x21, q("SELECT Lsn FROM LinkingTable ;"));

  // A set whose ids run past the FIG: it and the rest are dropped, logged.
  hu::LogCapture log;
  Bytes f = fig0(6, cat({lset(0x30, true), {0x01}, {0xC3, 0x01}, lset(0x31, true), {0x03}, {0xC3, 0x02}}), 1);
  feed(1, f);
  EXPECT_TRUE(log.contains("FIG 0/6"));
  EXPECT_EQ(1, q("SELECT count(*) FROM LinkingTable WHERE Lsn=48 ;"));
  EXPECT_EQ(0, q("SELECT count(*) FROM LinkingTable WHERE Lsn=49 ;"));

  // A length byte beyond the bytes received reads only what came.
  Bytes cut = fig0(6, cat({lset(0x40, true), {0x01}, {0xC4, 0x01}, lset(0x41, true), {0x01}, {0xC4, 0x02}}), 1);
  cut.resize(cut.size() - 1);
  feed(1, cut);
  EXPECT_EQ(1, q("SELECT count(*) FROM LinkingTable WHERE Lsn=64 ;"));
  EXPECT_EQ(0, q("SELECT count(*) FROM LinkingTable WHERE Lsn=65 ;"));
}

TEST_F(FigTest, StateChangeWithoutIdsRefreshesOrDeletes) {
  feed(1, fig0(6, cat({lset(0x50, true), {0x01}, {0xC5, 0x01}}), 1));
  ASSERT_EQ(1, dab::DirectStatement("UPDATE LinkingTable SET AvailCount=2, LA=0 ;"));
  feed(1, fig0(6, lset(0x50, false), 1));
  EXPECT_EQ(5, q("SELECT AvailCount FROM LinkingTable ;"));
  EXPECT_EQ(1, q("SELECT LA FROM LinkingTable ;"));
  hu::LogCapture log;
  feed(1, fig0(6, lset(0x50, false), 0));
  EXPECT_TRUE(log.contains("Delete LinkTable: 80"));
  EXPECT_EQ(0, q("SELECT count(*) FROM LinkingTable ;"));
}

TEST_F(FigTest, FmSetWithoutIdsAfterADabSetIsADeadLink) {
  hu::LogCapture log;
  // C/N 0 national DAB set kept; then the FM set (IdLQ 1) of the same LSN, no ids.
  feed(1, fig0(6, cat({lset(0x60, true), {0x01}, {0xC6, 0x01}}), 0));
  feed(1, fig0(6, cat({lset(0x60, true), {0x20}}), 1));
  EXPECT_TRUE(log.contains("Get FM Dead Link"));
  EXPECT_EQ(1, q("SELECT count(*) FROM LinkingTable WHERE IdLQ=1 AND DeadLink=1 AND Sid=50689 AND IntrEcc=224 ;"));
  EXPECT_EQ(1, q("SELECT count(*) FROM View_DeadLink WHERE Sid=50689 ;"));
  // An FM set of another LSN is no dead link.
  feed(1, fig0(6, cat({lset(0x61, true), {0x20}}), 1));
  EXPECT_EQ(1, q("SELECT count(*) FROM LinkingTable WHERE DeadLink=1 ;"));
}

TEST_F(FigTest, SubTunerOnlyDuringTheLivingScanAndOnlyNewSets) {
  dab::SubEnsemble().hdr.Eid = 0x1002;
  dab::SubEnsemble().hdr.Ecc = 0xE0;
  dab::SubEnsemble().hdr.Numcomp = 3;
  Bytes f = fig0(6, cat({lset(0x70, true), {0x01}, {0xC7, 0x01}, lset(0x71, true), {0x01}, {0xC7, 0x02}}), 1);
  dab::setTunerTask(&dab::SubTask(), dab::eTask_LivingBandScan, 3);
  feed(2, f);
  EXPECT_EQ(0, q("SELECT count(*) FROM LinkingTable ;"));
  // The main tuner has heard 0x70: the sub tuner stores only 0x71.
  dab::DAB_AddLsn(1, 0x70);
  dab::setTunerTask(&dab::SubTask(), dab::eTask_LivingBandScan, 4, dab::kDoneBit);
  feed(2, f);
  EXPECT_EQ(0, q("SELECT count(*) FROM LinkingTable WHERE Lsn=112 ;"));
  EXPECT_EQ(1, q("SELECT count(*) FROM LinkingTable WHERE Lsn=113 ;"));
  EXPECT_EQ(0, dab::DAB_LsnCount(2));
}

TEST_F(FigTest, LsnListHoldsFiftyThenOverwritesTheFirst) {
  for (int i = 1; i <= dab::kMaxLsn; i++) EXPECT_EQ(0, dab::DAB_AddLsn(1, uint16_t(i)));
  EXPECT_EQ(1, dab::DAB_AddLsn(1, 7));
  hu::LogCapture log;
  EXPECT_EQ(0, dab::DAB_AddLsn(1, 51));
  EXPECT_TRUE(log.contains("LSN Buffer Overflow"));
  EXPECT_EQ(dab::kMaxLsn, dab::DAB_LsnCount(1));
  EXPECT_EQ(1, dab::DAB_HasLsn(51));
  EXPECT_EQ(0, dab::DAB_HasLsn(1));
  EXPECT_EQ(0, dab::DAB_LsnCount(2));
}

// ---- announcements ----

class AnnTest : public FigTest {
 protected:
  void SetUp() override {
    FigTest::SetUp();
    ASSERT_EQ(1, dab::SaveLastInfo(station(0, 0, "")));
    for (auto [sid, sub, label] : {std::tuple{0xC221, 1, "Alpha"}, {0xC222, 2, "Beta"}, {0xC223, 9, "Traffic"}})
      ASSERT_EQ(1, dab::StoreStation(station(sid, sub, label)));
    dab::CurrentStation().set(station(0xC221, 1, "Alpha"));
    dab::Announcement_Init();
    dab::Timers().annWait = 0;
    dab::Announcement().enabled = 1;
  }
  // FIG 0/18 entry: Sid, ASu, clusters.
  static Bytes support(uint16_t sid, uint16_t asu, Bytes clusters) {
    Bytes b{uint8_t(sid >> 8), uint8_t(sid), uint8_t(asu >> 8), uint8_t(asu), uint8_t(clusters.size())};
    b.insert(b.end(), clusters.begin(), clusters.end());
    return b;
  }
  static Bytes sw(uint8_t cluster, uint8_t flags, uint8_t subch) { return {cluster, 0, flags, subch}; }
};

TEST_F(AnnTest, SupportEntriesFollowTheirClusterCounts) {
  // Five clusters, so the next entry starts 10 bytes further.
  feed(1, fig0(18, cat({support(0xC222, 0x0002, {1, 2, 3, 4, 5}), support(0xC221, 0x0006, {7})})));
  dab::AnnSupport* t = dab::AnnSupportTable();
  ASSERT_EQ(2, dab::Announcement().supportCount.load());
  EXPECT_EQ(0xC222, t[0].sid);
  EXPECT_EQ(5, t[0].cluster[4]);
  EXPECT_EQ(0xC221, t[1].sid);
  EXPECT_EQ(0x0006, t[1].asu);
  EXPECT_EQ(7, t[1].cluster[0]);
  // The current service's clusters.
  EXPECT_EQ(1, dab::Announcement().supportIndex.load());
  EXPECT_EQ(1, dab::Announcement().clusterCount.load());
  EXPECT_EQ(7, dab::Announcement().clusterIds[0]);
  // ASu reaches the database and the current station (with its event).
  EXPECT_EQ(6, q("SELECT Asu FROM EsbTable WHERE Sid=49697 AND Uid>1 ;"));
  EXPECT_EQ(6, dab::CurrentStation().get().Asu);
  EXPECT_EQ(1, g_service_info.load());
  // The same again changes nothing and raises nothing.
  feed(1, fig0(18, support(0xC221, 0x0006, {7})));
  EXPECT_EQ(2, dab::Announcement().supportCount.load());
  EXPECT_EQ(1, g_service_info.load());

  // An entry running past the end is dropped, logged.
  hu::LogCapture log;
  Bytes cut = fig0(18, support(0xC300, 2, {1, 2, 3}));
  cut[6] = 5;  // claims five clusters
  feed(1, cut);
  EXPECT_TRUE(log.contains("FIG 0/18"));
  EXPECT_EQ(2, dab::Announcement().supportCount.load());
}

TEST_F(AnnTest, SixtyFiveNewServicesWrapToTheFirstEntry) {
  for (int i = 0; i < 64; i++) feed(1, fig0(18, support(uint16_t(0xD000 + i), 2, {})));
  EXPECT_EQ(0, dab::Announcement().supportCount.load());
  feed(1, fig0(18, support(0xE000, 2, {})));
  EXPECT_EQ(1, dab::Announcement().supportCount.load());
  EXPECT_EQ(0xE000, dab::AnnSupportTable()[0].sid);
  EXPECT_EQ(0xD001, dab::AnnSupportTable()[1].sid);
}

TEST_F(AnnTest, GateByTunerTaskAndEnsemble) {
  dab::SubEnsemble().hdr.Freq = 225648;
  dab::SubEnsemble().hdr.Numcomp = 2;
  // Sub tuner: 0/19 never, 0/18 only in the living band wait step.
  dab::setTunerTask(&dab::SubTask(), dab::eTask_LivingBandScan, 4);
  feed(2, fig0(19, sw(7, 2, 9)));
  EXPECT_EQ(0, dab::AnnSwitchCount());
  dab::setTunerTask(&dab::SubTask(), dab::eTask_LivingBandScan, 5);
  feed(2, fig0(18, support(0xC222, 2, {3})));
  EXPECT_EQ(0, dab::Announcement().supportCount.load());
  dab::setTunerTask(&dab::SubTask(), dab::eTask_LivingBandScan, 4, dab::kDoneBit, dab::kDoneBit);
  feed(2, fig0(18, support(0xC222, 2, {3})));
  EXPECT_EQ(1, dab::Announcement().supportCount.load());
  // Main tuner: only while idle and on the ensemble of the announcement data.
  dab::setTunerTask(&dab::MainTask(), dab::eTask_ServiceSelect, 3);
  feed(1, fig0(18, support(0xC221, 2, {7})));
  EXPECT_EQ(1, dab::Announcement().supportCount.load());
  dab::setTunerTask(&dab::MainTask(), dab::eTask_Idle, 2);
  dab::CurrentStation().edit([&](dab::StationRecord& s) { s.Eid = 0x1002; });
  feed(1, fig0(18, support(0xC221, 2, {7})));
  EXPECT_EQ(1, dab::Announcement().supportCount.load());
  dab::CurrentStation().edit([&](dab::StationRecord& s) { s.Eid = 0x1001; });
  feed(1, fig0(18, support(0xC221, 2, {7})));
  EXPECT_EQ(2, dab::Announcement().supportCount.load());
}

TEST_F(AnnTest, RoadTrafficFlashStartsAndEnds) {
  feed(1, fig0(18, support(0xC221, 0x0002, {7})));
  hu::LogCapture log;
  feed(1, fig0(19, sw(7, 0x02, 9)));
  dab::AnnouncementState& a = dab::Announcement();
  EXPECT_EQ(2, a.signalledType.load());
  EXPECT_EQ(9, a.subchId.load());
  EXPECT_EQ(7, a.activeCluster.load());
  EXPECT_EQ(10, dab::Timers().annTimer.load());
  EXPECT_TRUE(log.contains("Announcement Road_Traffic_Flash START"));
  // Another cluster's flag changes nothing.
  feed(1, fig0(19, sw(8, 0x00, 9)));
  EXPECT_EQ(2, a.signalledType.load());
  feed(1, fig0(19, sw(7, 0x00, 9)));
  EXPECT_EQ(0, a.signalledType.load());
  EXPECT_TRUE(log.contains("Announcement Road_Traffic_Flash END"));
  // A sub-channel without a station row is refused.
  feed(1, fig0(19, sw(7, 0x02, 30)));
  EXPECT_EQ(0, a.signalledType.load());
  EXPECT_TRUE(log.contains("Announcement err - Invaild Freq[225648]"));
}

TEST_F(AnnTest, CancelHoldsOffForTheWaitingTime) {
  feed(1, fig0(18, support(0xC221, 0x0002, {7})));
  feed(1, fig0(19, sw(7, 0x02, 9)));
  dab::AnnouncementState& a = dab::Announcement();
  ASSERT_EQ(2, a.signalledType.load());
  // What opcode 8 does while the flash is switched.
  a.switched = 1;
  a.cancelMask = 2;
  dab::Timers().annWait = 60;
  a.signalledType = 0;
  a.switched = 0;
  feed(1, fig0(19, sw(7, 0x02, 9)));
  EXPECT_EQ(0, a.signalledType.load());
  EXPECT_EQ(2, a.cancelMask.load());
  // Signalling stops: the cancel ends, still no new announcement while waiting.
  dab::Timers().annTimer = 0;
  feed(1, fig0(19, sw(7, 0x02, 9)));
  EXPECT_EQ(0, a.cancelMask.load());
  EXPECT_EQ(0, a.signalledType.load());
  for (int i = 0; i < 60; i++) dab::DAB_Tick1s();
  feed(1, fig0(19, sw(7, 0x02, 9)));
  EXPECT_EQ(2, a.signalledType.load());
}

TEST_F(AnnTest, AlarmWaitsBehindASwitchedFlash) {
  feed(1, fig0(18, support(0xC221, 0x0002, {7})));
  feed(1, fig0(19, sw(7, 0x02, 9)));
  dab::AnnouncementState& a = dab::Announcement();
  a.switched = 1;
  feed(1, fig0(19, sw(0xFF, 0x01, 2)));
  EXPECT_EQ(8, a.signalledType.load());
  EXPECT_EQ(0xFF, a.activeCluster.load());
  a.switched = 0;
  feed(1, fig0(19, sw(0xFF, 0x01, 2)));
  EXPECT_EQ(1, a.signalledType.load());
  EXPECT_EQ(2, a.subchId.load());
  ASSERT_EQ(1, dab::DAB_LoadAnnouncementLabel(dab::CurrentStation().get(), 2));
  EXPECT_STREQ("Beta", a.label);
  EXPECT_EQ(0, dab::DAB_LoadAnnouncementLabel(dab::CurrentStation().get(), 33));
  EXPECT_STREQ("", a.label);
}

TEST_F(AnnTest, SwitchingWithoutSupportForcesAnEntry) {
  // Support known for another service only; the current one has no clusters.
  feed(1, fig0(18, support(0xC222, 0x0002, {3})));
  hu::LogCapture log;
  feed(1, fig0(19, sw(5, 0x02, 9)));
  EXPECT_TRUE(log.contains("Announcement Force Insert FIG0/18"));
  dab::AnnouncementState& a = dab::Announcement();
  EXPECT_EQ(2, a.supportCount.load());
  EXPECT_EQ(0xC221, dab::AnnSupportTable()[1].sid);
  EXPECT_EQ(1, a.clusterCount.load());
  EXPECT_EQ(5, a.clusterIds[0]);
  EXPECT_EQ(2, a.signalledType.load());

  // With all 64 entries in use the forced entry wraps like FIG 0/18 does.
  dab::Announcement_Init();
  dab::Timers().annWait = 0;
  feed(1, fig0(18, support(0xC222, 0x0002, {3})));
  for (int i = 0; i < 62; i++) feed(1, fig0(18, support(uint16_t(0xD000 + i), 2, {})));
  ASSERT_EQ(63, a.supportCount.load());
  feed(1, fig0(19, sw(5, 0x02, 9)));
  EXPECT_EQ(0, a.supportCount.load());
  EXPECT_EQ(0xC221, dab::AnnSupportTable()[63].sid);
}

// What a stopped engine heard reaches no new one: keys, linkage set numbers
// and the announcement tables start empty.
TEST_F(AnnTest, EngineStartForgetsKeysLinkSetsAndAnnouncements) {
  feed(1, fig0(6, cat({lset(0x123, true), {0x02}, {0xC2, 0x21, 0xC2, 0x22}}), 1));
  feed(1, fig0(18, support(0xC221, 0x0002, {3})));
  feed(1, fig0(19, sw(3, 0x02, 9)));
  uint8_t key[2] = {1, 1};
  ASSERT_EQ(1, dab::KeyQueue().push(key, 2));
  ASSERT_GT(dab::DAB_LsnCount(1), 0);
  ASSERT_EQ(0xC221, dab::AnnSupportTable()[0].sid);
  ASSERT_EQ(1, dab::AnnSwitchCount());
  dab::initTunerTasks();
  EXPECT_TRUE(dab::KeyQueue().empty());
  EXPECT_EQ(0, dab::DAB_LsnCount(1));
  EXPECT_EQ(0, dab::AnnSupportTable()[0].sid);
  EXPECT_EQ(0, dab::AnnSwitchCount());
}

// The link thread parses FIG 0/18 and 0/19 while the task thread starts the
// announcement handling of a new service (run under ThreadSanitizer too).
TEST_F(AnnTest, ParsingWhileTheTableIsClearedIsSafe) {
  std::atomic<bool> stop{false};
  std::thread link([&] {
    for (int i = 0; !stop; i++) {
      feed(1, fig0(18, support(uint16_t(0xC221 + i % 3), 0x0002, {uint8_t(1 + i % 5)})));
      feed(1, fig0(19, sw(uint8_t(1 + i % 5), uint8_t(i % 2 ? 0x02 : 0x00), 9)));
    }
  });
  for (int i = 0; i < 200; i++) {
    dab::Announcement_Init();
    dab::Timers().annWait = 0;
  }
  stop = true;
  link.join();
  EXPECT_LE(dab::Announcement().supportCount.load(), dab::kAnnSupportEntries);
}

}  // namespace
