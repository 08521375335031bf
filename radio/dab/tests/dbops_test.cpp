/*
 * These tests drive the station database through its free functions and check the rows, counts and
 * commits that result. A test typically stores stations, forces their seen counts with direct SQL,
 * runs one operation, then reads the outcome back through the same functions or through a second
 * SQLite connection. The tests in OpsTest start with row 1 already taken by the last service,
 * while the two later fixtures open the database themselves so that they control the empty table
 * and the restarts. The settings object is shared by the whole process, so thresholds changed in a
 * test last until the fixture resets them on tear-down.
 */
#include "dbfixture.h"

#include <dab/stationdb.h>
#include <hu/logcapture.h>

#include <cstring>
#include <functional>
#include <string>

using dabtest::RawDb;

namespace {

// Builds a record from cleared values, so fields not set here stay as ClearStation left them.
// Later tests rely on two constants: Sq 60 is the quality they expect to find again, and the
// nonzero Ecc shows whether an update kept it. Sqcount is not set here, and a stored station still
// starts at 15.
dab::StationRecord station(int freq, int eid, int sid, int icid, const char* label, int primary = 1) {
  dab::StationRecord r;
  dab::ClearStation(&r);
  r.Freq = freq;
  r.Eid = uint16_t(eid);
  r.Ecc = 0xE1;
  r.Sid = sid;
  r.Intrcompid = uint16_t(icid);
  r.Primaryflag = uint8_t(primary);
  r.Sq = 60;
  dab::SetLabel(r.Complabel, label);
  dab::SetLabel(r.Svclabel, label);
  dab::SetLabel(r.Esblabel, "ens");
  return r;
}

// Gives each test an open database whose row 1 is occupied, which is why the SQL in the tests so
// often says "Uid > 1": without it a statement also hits the last service.
class OpsTest : public dabtest::DbFixture {
 protected:
  void SetUp() override {
    // The base must run first: it creates /dab, where the database file goes, and puts the
    // settings back to their defaults. A failed assertion in SetUp keeps the test body from
    // running.
    DbFixture::SetUp();
    ASSERT_EQ(1, dab::OpenStationDatabase());
    // Row 1 belongs to the last service; stations start at row 2.
    ASSERT_EQ(1, dab::SaveLastInfo(station(1, 0, 0, 0, "")));
  }
  // Returns the integer in the result's first column, so it serves for "SELECT Sq" as well as for
  // count(*). The -1 start value separates a query that delivered nothing from a genuine 0.
  int q(const std::string& sql) {
    int n = -1;
    dab::ExcuteStatement(sql, dab::kResultCount, &n);
    return n;
  }
  // ASSERT_EQ returns from this helper alone: a failing statement marks the test failed, but the
  // calling test carries on with its next line.
  void exec(const std::string& sql) { ASSERT_EQ(1, dab::DirectStatement(sql)); }
};

// The Uid tells the two paths apart: the same number means the row was changed in place, a
// different one that it was replaced. A component is looked up by frequency, ensemble, service and
// component id together.
TEST_F(OpsTest, StoreStationUpdatesOrRenewsComponents) {
  dab::StationRecord a = station(174928, 0x1001, 0xC221, 1, "Alpha");
  ASSERT_EQ(1, dab::StoreStation(a));
  int uid = dab::GetComponentUid(174928, 0x1001, 0xC221, 1);
  EXPECT_EQ(15, dab::GetSqcount(174928, 0x1001, 0xC221, 1));  // SqDefaultCount

  // Well known (15 > SqAvaiCount): updated in place, count grows, Ecc 0 keeps the old one.
  a.Ecc = 0;
  // The changed fields probe different rules of the update: Ecc 0 must not overwrite 0xE1, Sq 77
  // must be taken over, and Bitrate 999 must be ignored.
  a.Sq = 77;
  a.Bitrate = 999;
  ASSERT_EQ(1, dab::StoreStation(a));
  EXPECT_EQ(uid, dab::GetComponentUid(174928, 0x1001, 0xC221, 1));
  dab::StationRecord got;
  ASSERT_EQ(1, dab::GetStationByUid(uid, &got));
  // One more store of a known station raises the count by one, from 15 to 16.
  EXPECT_EQ(16u, got.Sqcount);
  EXPECT_EQ(0xE1, got.Ecc);
  EXPECT_EQ(77, got.Sq);
  EXPECT_EQ(0u, got.Bitrate);  // the update leaves Bitrate alone

  // Seen once (count at or below SqAvaiCount): replaced, with a new Uid.
  exec("UPDATE EsbTable SET Sqcount = 10;");
  ASSERT_EQ(1, dab::StoreStation(a));
  int renewed = dab::GetComponentUid(174928, 0x1001, 0xC221, 1);
  // The replaced row's number is not handed out again, and the count restarts at 15 instead of
  // going on from 10. The station total stays 1, so the old row is gone and row 1 is not counted.
  EXPECT_GT(renewed, uid);
  EXPECT_EQ(15, dab::GetSqcount(174928, 0x1001, 0xC221, 1));
  EXPECT_EQ(1, dab::CountStations());
}

TEST_F(OpsTest, FortyFirstEnsembleEvictsLowestSqcount) {
  // Row 1 gets ensemble id 1, the same as the first ensemble stored below, so the later checks
  // need the Uid to tell the last service from the stored rows.
  dab::SaveLastInfo(station(170000, 1, 1, 0, "last"));
  for (int e = 1; e <= 40; e++) {
    // Two services per ensemble make 80 rows, so the eviction has to take a whole ensemble, not a
    // single row. Ensemble 7 lies at 174000 + 7 * 10 = 174070, the frequency expected in the log.
    dab::StoreStation(station(174000 + e * 10, e, 0x100 + e, 0, "s"));
    dab::StoreStation(station(174000 + e * 10, e, 0x200 + e, 0, "t"));
  }
  EXPECT_EQ(40, dab::CountEnsembles());
  exec("UPDATE EsbTable SET Sqcount = 16 WHERE Uid > 1;");
  // With the others at 16, the 12 makes ensemble 7 the one with the lowest count and so the
  // expected victim.
  exec("UPDATE EsbTable SET Sqcount = 12 WHERE Eid = 7;");
  hu::LogCapture log;
  ASSERT_EQ(1, dab::StoreStation(station(175000, 41, 0x141, 0, "new")));
  EXPECT_TRUE(log.contains("GET_ITEM_MULTI [174070] [7]"));
  EXPECT_EQ(40, dab::CountEnsembles());
  EXPECT_EQ(0, q("SELECT count(*) FROM EsbTable WHERE Eid = 7;"));
  EXPECT_EQ(1, q("SELECT count(*) FROM EsbTable WHERE Eid = 41;"));

  // On equal counts the oldest rows go first; the last service is never the victim.
  exec("UPDATE EsbTable SET Sqcount = 15;");
  dab::StoreStation(station(175100, 42, 0x142, 0, "newer"));
  // Ensemble 1 was stored first, so it is the oldest among equals. Row 1 has the same ensemble id
  // and the same count of 15, yet must survive.
  EXPECT_EQ(0, q("SELECT count(*) FROM EsbTable WHERE Eid = 1 AND Uid > 1;"));
  EXPECT_EQ(1, q("SELECT count(*) FROM EsbTable WHERE Uid = 1;"));

  // The row limit evicts as well.
  dab::Settings().set(dab::DabSetting::DbMaxRecord, 10);
  dab::StoreStation(station(175200, 43, 0x143, 0, "x"));
  EXPECT_LT(dab::CountStations(), 80);
}

// Aging takes one off AvailCount but stops at 0, and a link at 0 loses its LA flag. The three rows
// go from 1 to 0 with the flag cleared, from 0 to 0 with the flag cleared too, and from 3 to 2
// with the flag kept.
TEST_F(OpsTest, LinkAgingClearsActiveFlag) {
  exec("INSERT INTO LinkingTable (Ils, AvailCount, LA, Sid) VALUES (0, 1, 1, 1), (0, 0, 1, 2), (0, 3, 1, 3);");
  ASSERT_EQ(1, dab::DoAllAvaicountMinusOne());
  std::string got;
  dab::ExcuteStatement("SELECT group_concat(AvailCount||':'||LA, ' ') FROM (SELECT * FROM LinkingTable ORDER BY Sid);",
                       dab::kResultText, &got);
  EXPECT_EQ("0:0 0:0 2:1", got);
}

// Three services of one ensemble sit at counts 0, 1 and 5 to show the floor, the step onto it and
// a plain step. The SQL needs decimal ids: 768, 769 and 770 are 0x300, 0x301 and 0x302.
TEST_F(OpsTest, QualityCountsStayWithinLimits) {
  dab::StationRecord r = station(180064, 5, 0x300, 0, "q");
  dab::StoreStation(r);
  r.Sid = 0x301;
  dab::StoreStation(r);
  r.Sid = 0x302;
  dab::StoreStation(r);
  exec("UPDATE EsbTable SET Sqcount = 0 WHERE Sid = 768;");
  exec("UPDATE EsbTable SET Sqcount = 1 WHERE Sid = 769;");
  exec("UPDATE EsbTable SET Sqcount = 5 WHERE Sid = 770;");
  ASSERT_EQ(1, dab::ResetSqByFreq(180064, 1));
  EXPECT_EQ(0, dab::GetSqcount(180064, 5, 0x300, 0));  // at the floor: untouched
  EXPECT_EQ(0, dab::GetSqcount(180064, 5, 0x301, 0));
  EXPECT_EQ(4, dab::GetSqcount(180064, 5, 0x302, 0));
  // A row at the floor is skipped as a whole, so it keeps its quality of 60, while a row that was
  // lowered has its quality set to 0.
  EXPECT_EQ(60, q("SELECT Sq FROM EsbTable WHERE Sid = 768;"));
  EXPECT_EQ(0, q("SELECT Sq FROM EsbTable WHERE Sid = 770;"));

  exec("UPDATE EsbTable SET Sqcount = 20 WHERE Sid = 770;");
  dab::SetSqByFreq(180064, 55, 1);
  EXPECT_EQ(20, dab::GetSqcount(180064, 5, 0x302, 0));  // at SqMaxCount: untouched
  EXPECT_EQ(1, dab::GetSqcount(180064, 5, 0x300, 0));

  dab::StoreStation(station(180064, 6, 0x400, 0, "other"));
  exec("UPDATE EsbTable SET Sqcount = 20 WHERE Eid = 6;");
  // Raises the named ensemble and lowers the others on the same frequency by one: 1 becomes 2 for
  // ensemble 5, and 20 becomes 19 for ensemble 6. ClearOtherEnsembles below instead drops the
  // other ensemble straight to 0.
  dab::DoSqcountPlusByEid(180064, 5);
  EXPECT_EQ(2, dab::GetSqcount(180064, 5, 0x300, 0));
  EXPECT_EQ(19, dab::GetSqcount(180064, 6, 0x400, 0));
  dab::ClearOtherEnsembles(180064, 5);
  EXPECT_EQ(0, dab::GetSqcount(180064, 6, 0x400, 0));
}

// Every store of what a row already holds commits nothing: the scans, the
// tuner and the links store what they hear again and again. Each operation
// runs once (it may write) and again (it must not); a reader's data_version
// moves with every commit of another connection.
TEST_F(OpsTest, StoringWhatIsStoredWritesNothing) {
  // Two ensembles share the frequency, so the operations that treat "the other ensembles" have a
  // row to work on.
  dab::StationRecord a = station(180064, 5, 0x300, 1, "a"), b = station(180064, 6, 0x400, 1, "b");
  ASSERT_EQ(1, dab::StoreStation(a));
  ASSERT_EQ(1, dab::StoreStation(b));
  // At the maximum there is no room to count up. Below it, each repeated StoreStation would raise
  // the count and commit, and the comparison would fail.
  exec("UPDATE EsbTable SET Sqcount = 20 WHERE Uid > 1;");  // at SqMaxCount
  // SaveLastInfo stores the count held in the record, so the record has to agree with the rows.
  a.Sqcount = 20;
  dab::LinkSetRecord set;
  set.cid = 1;
  set.ecc = 0xE1;
  set.lsn = 0x123;
  set.la = 1;
  set.cn = 1;
  set.count = 2;
  set.ids[0] = {0xE1, 0x300};
  set.ids[1] = {0xE1, 0x400};
  dab::DelayMemDab dd{5, 0x300, 6, 0x400, 120, 4096, 100};
  dab::DelayMemFm df{5, 0x300, 0x300, 80, 4096, 100};
  ASSERT_EQ(1, dab::InsertRecord_Delay(dd));
  ASSERT_EQ(1, dab::InsertRecord_DelayMemoryFM(df));
  RawDb reader(host("/dab/DABdata.db"));
  // The entries run in order on one database, so an operation starts from what the earlier ones
  // left. The first of its two runs absorbs that difference, and only the second is measured.
  struct Op {
    const char* what;
    std::function<int()> run;
  } ops[] = {
      {"UpdateRecord", [&] { return dab::UpdateRecord(a, dab::GetComponentUid(180064, 5, 0x300, 1)); }},
      {"StoreStation", [&] { return dab::StoreStation(a); }},
      {"SaveLastInfo", [&] { return dab::SaveLastInfo(a); }},
      {"SetSqByFreq", [] { return dab::SetSqByFreq(180064, 44, 1); }},
      {"ResetThenSetSqByFreq", [] { return dab::ResetThenSetSqByFreq(180064, 44, 1); }},
      {"SetSqAndCountByFreq", [] { return dab::SetSqAndCountByFreq(180064, 44, 15); }},
      {"SetSqByEnsemble", [] { return dab::SetSqByEnsemble(180064, 5, 45); }},
      {"SetNumCompByEnsemble", [] { return dab::SetNumCompByEnsemble(180064, 5, 3); }},
      {"SetAsu", [&] {
         // Works on a copy, because a is captured by reference and the other entries store it.
         dab::StationRecord r = a;
         r.Asu = 0x12;
         return dab::SetAsu(r);
       }},
      {"SetDcompid", [&] {
         dab::StationRecord r = a;
         r.Dcompid = 7;
         return dab::SetDcompid(r);
       }},
      {"ClearOtherEnsembles", [] { return dab::ClearOtherEnsembles(180064, 5); }},
      // Its ensemble's rows at SqMaxCount, the other's at SqMinCount.
      {"DoSqcountPlusByEid", [] { return dab::DoSqcountPlusByEid(180064, 5); }},
      {"UpdateRecord_Setting", [] { return dab::UpdateRecord_Setting(); }},
      {"UpdateRecord_DelayMemory", [&] { return dab::UpdateRecord_DelayMemory(dd); }},
      {"UpdateRecord_DelayMemoryFM", [&] { return dab::UpdateRecord_DelayMemoryFM(df); }},
      {"StoreLinkSet with its ids", [&] { return dab::StoreLinkSet(set, 1, 0); }},
      {"StoreLinkSet", [&] { return dab::StoreLinkSet(set, 0, 0); }},
      {"DoAllAvaicountMinusOne at 0", [] {
         // The first run lowers the links seven times in all, so that the second finds them at 0.
         // A link starting above 7 would still be falling in the second run and would make it
         // write.
         for (int i = 0; i < 6; i++) dab::DoAllAvaicountMinusOne();
         return dab::DoAllAvaicountMinusOne();
       }},
  };
  for (const Op& op : ops) {
    SCOPED_TRACE(op.what);
    ASSERT_EQ(1, op.run());
    std::string before = reader.text("PRAGMA data_version;");
    ASSERT_EQ(1, op.run());
    EXPECT_EQ(before, reader.text("PRAGMA data_version;")) << "committed again";
  }
  // The reader sees a real change.
  std::string before = reader.text("PRAGMA data_version;");
  // 46 differs from the 45 set in the table. Without this check, a reader whose data_version stood
  // still would pass the comparisons above too.
  ASSERT_EQ(1, dab::SetSqByEnsemble(180064, 5, 46));
  EXPECT_NE(before, reader.text("PRAGMA data_version;"));
}

// One store's or scan's work: what it changes and changes back (a count
// lowered and raised, a row deleted and put back as it was) is not written;
// a work that ends with a value changed is, whole; a work inside another
// joins it.
TEST_F(OpsTest, WorkThatEndsAsItBeganWritesNothing) {
  dab::StationRecord a = station(180064, 5, 0x300, 1, "a");
  ASSERT_EQ(1, dab::StoreStation(a));
  // Starting at 20, the first case goes to 19 and back to 20, and its quality from 60 to 0 and
  // back to 60, so both columns end as they began.
  exec("UPDATE EsbTable SET Sqcount = 20 WHERE Uid > 1;");
  RawDb reader(host("/dab/DABdata.db"));
  // Reads through the second connection, so it shows what was committed and not what a work in
  // progress has changed.
  auto row = [&] { return reader.text("SELECT Uid || ' ' || Sq || ' ' || Sqcount FROM EsbTable WHERE Uid > 1;"); };
  // The work that writes comes last: the earlier cases count on finding a quality of 60, which it
  // turns into 61.
  struct Case {
    const char* what;
    std::function<void()> work;
    bool writes;
  } cases[] = {
      {"a count lowered and raised", [] { dab::ResetSqByFreq(180064, 1); dab::SetSqByFreq(180064, 60, 1); }, false},
      {"a quality set and set back", [] { dab::SetSqByEnsemble(180064, 5, 30); dab::SetSqByEnsemble(180064, 5, 60); },
       false},
      {"a row deleted and put back",
       [] {
         // The copy is a TEMP table, which SQLite keeps outside the main database file, so
         // creating and dropping it does not count as a change there. Copying whole rows also
         // brings back the old Uid.
         dab::DirectStatement("CREATE TEMP TABLE kept AS SELECT * FROM EsbTable WHERE Uid > 1 ;");
         dab::DirectStatement("DELETE FROM EsbTable WHERE Uid > 1 ;");
         dab::DirectStatement("INSERT INTO EsbTable SELECT * FROM kept ;");
         dab::DirectStatement("DROP TABLE kept ;");
       },
       false},
      {"nested, lowered in one and raised in the other",
       [] {
         dab::ResetSqByFreq(180064, 1);
         // Opened after the outer work has already lowered the count, and ended before the outer
         // one. If it committed by itself, the raised value would be written separately and the
         // reader would notice.
         dab::StationWork inner;
         dab::SetSqByFreq(180064, 60, 1);
       },
       false},
      {"a quality that changes", [] { dab::SetSqByEnsemble(180064, 5, 61); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = reader.text("PRAGMA data_version;"), rows = row();
    {
      // The extra scope matters: the work is concluded by its destructor, so the checks have to
      // come after the closing brace.
      dab::StationWork work;
      c.work();
    }
    if (c.writes) {
      EXPECT_NE(before, reader.text("PRAGMA data_version;")) << "not written";
    } else {
      EXPECT_EQ(before, reader.text("PRAGMA data_version;")) << "written";
      EXPECT_EQ(rows, row());
    }
  }
  EXPECT_EQ("61", reader.text("SELECT Sq FROM EsbTable WHERE Uid > 1;"));
}

// A frequency reported changed and found at once: lowered, then raised, in
// one statement, to the values the two statements leave.
TEST_F(OpsTest, LoweredThenRaisedAsOneWrite) {
  // A floor of 2 lets the counts below fall under, on and just above it, as 19, 20 and 21 do
  // around the maximum. The floor is where the steps do not cancel: a row at 2 skips the lowering
  // but takes the raise and ends at 3, whereas 10 goes to 9 and back to 10.
  dab::Settings().set(dab::DabSetting::SqMinCount, 2);
  for (int count : {0, 2, 3, 10, 19, 20, 21}) {
    for (int sq : {60, 44}) {
      SCOPED_TRACE(testing::Message() << "count " << count << ", SQ " << sq);
      // Removes the rows of the previous round, so that both stations are stored afresh and differ
      // in nothing but their frequency.
      exec("DELETE FROM EsbTable WHERE Uid > 1;");
      for (int freq : {180064, 181936}) {
        dab::StationRecord r = station(freq, 5, 0x300, 1, "a");
        ASSERT_EQ(1, dab::StoreStation(r));
      }
      exec("UPDATE EsbTable SET Sqcount = " + std::to_string(count) + " WHERE Uid > 1;");
      // 180064 gets the two separate calls and 181936 the combined one; the loop below then
      // compares quality and count of the two rows.
      ASSERT_EQ(1, dab::ResetSqByFreq(180064, 1));
      ASSERT_EQ(1, dab::SetSqByFreq(180064, sq, 1));
      ASSERT_EQ(1, dab::ResetThenSetSqByFreq(181936, sq, 1));
      for (const char* col : {"Sq", "Sqcount"}) {
        std::string sql = std::string("SELECT ") + col + " FROM EsbTable WHERE Uid > 1 AND Freq = ";
        EXPECT_EQ(q(sql + "180064;"), q(sql + "181936;")) << col;
      }
    }
  }
}

// With a step of 3 and a floor of 9, 15 becomes 12, while 11 and 10 would fall to 8 and 7 and are
// held at 9. A row already below the floor is left alone, so 4 stays 4 and is not lifted to 9.
TEST_F(OpsTest, LargerResetStepStopsAtTheFloor) {
  dab::Settings().set(dab::DabSetting::SqMinCount, 9);
  dab::StationRecord r = station(181936, 5, 0x500, 0, "r");
  struct Case {
    int sid, before, after;
  } cases[] = {{0x500, 15, 12}, {0x501, 11, 9}, {0x502, 10, 9}, {0x503, 9, 9}, {0x504, 4, 4}};
  for (const Case& c : cases) {
    r.Sid = c.sid;
    dab::StoreStation(r);
    exec("UPDATE EsbTable SET Sqcount = " + std::to_string(c.before) + " WHERE Sid = " + std::to_string(c.sid) + ";");
  }
  ASSERT_EQ(1, dab::ResetSqByFreq(181936, 3));
  for (const Case& c : cases) EXPECT_EQ(c.after, dab::GetSqcount(181936, 5, c.sid, 0)) << c.before;
  dab::Settings().set_defaults();
}

// The three marks are 1 for a frequency with no known station, 2 for one that carries the playing
// service, and 3 for one with other services. 176640 carries both the playing service and another
// one, and the playing one decides.
TEST_F(OpsTest, LivingMark) {
  dab::SaveLastInfo(station(174928, 1, 0xC221, 0, "playing"));
  dab::StoreStation(station(176640, 1, 0xC221, 0, "playing"));  // same service elsewhere: a target
  dab::StoreStation(station(176640, 1, 0xC333, 0, "listed"));
  dab::StoreStation(station(178352, 2, 0xC555, 0, "unrelated"));
  exec("UPDATE EsbTable SET Sqcount = 15 WHERE Uid > 1;");
  EXPECT_EQ(1, dab::GetLivingMark(180064));  // nothing known there
  EXPECT_EQ(2, dab::GetLivingMark(176640));
  EXPECT_EQ(3, dab::GetLivingMark(178352));
}

TEST_F(OpsTest, LivingMarkOfAServiceOnTwoFrequencies) {
  // The station list shows the service once; both frequencies carry it.
  dab::StoreStation(station(181936, 7, 0xD100, 0, "twice"));
  dab::StoreStation(station(183648, 7, 0xD100, 0, "twice"));
  exec("UPDATE EsbTable SET Sqcount = 15 WHERE Uid > 1;");
  EXPECT_NE(1, dab::GetLivingMark(181936));
  EXPECT_NE(1, dab::GetLivingMark(183648));
  // A row too rarely seen for the list does not make its frequency known.
  dab::StoreStation(station(185360, 8, 0xD200, 0, "rare"));
  // 53760 is 0xD200. The row still exists with count 0, so the expected mark of 1 shows that a
  // stored row alone is not enough.
  exec("UPDATE EsbTable SET Sqcount = 0 WHERE Sid = 53760;");
  EXPECT_EQ(1, dab::GetLivingMark(185360));
}

// Checks two different orders over the same candidates. The target list puts the playing ensemble
// first by falling quality (80, 50), then the other ensemble in spite of its 90, then the rarely
// seen row in spite of its 99. The queue built by RebuildFTP moves the other ensemble, which has a
// measured delay, to the front.
TEST_F(OpsTest, FollowingTargetsInOrder) {
  dab::SaveLastInfo(station(174928, 0x1001, 0xC221, 0, "playing"));
  struct T {
    int freq, eid, sq, count;
  } rows[] = {
      {176640, 0x1001, 50, 15},  // B: same ensemble id elsewhere
      {178352, 0x1001, 80, 15},  // C
      {180064, 0x2002, 90, 15},  // D: another ensemble, with a measured delay
      {181936, 0x1001, 99, 5},   // E: seen too rarely
      {183648, 0x1001, 20, 15},  // F: too weak
  };
  for (const T& t : rows) {
    dab::StationRecord r = station(t.freq, t.eid, 0xC221, 0, "playing");
    r.Sq = uint8_t(t.sq);
    dab::InsertRecord(r);
    exec("UPDATE EsbTable SET Sqcount = " + std::to_string(t.count) + " WHERE Freq = " + std::to_string(t.freq) + ";");
  }
  // Links the playing ensemble and service to the same service in ensemble 0x2002, which is what
  // makes that row a target with a measured delay.
  dab::DelayMemDab d{0x1001, 0xC221, 0x2002, 0xC221, 1500, 3, 40};
  ASSERT_EQ(1, dab::InsertRecord_Delay(d));

  std::vector<dab::FollowingTarget> list;
  ASSERT_EQ(1, dab::GetTargetList(4, &list));
  std::vector<int> freqs;
  for (auto& t : list) freqs.push_back(t.Freq);
  EXPECT_EQ((std::vector<int>{178352, 176640, 180064, 181936}), freqs);
  EXPECT_EQ(4, list[2].Priority);
  EXPECT_EQ(1, list[3].Sqsep);

  ASSERT_EQ(1, dab::RebuildFTP());
  dab::FollowingTarget t;
  std::vector<int> order;
  while (dab::GetTargetFromFTP(&t)) order.push_back(t.Freq);
  EXPECT_EQ((std::vector<int>{180064, 178352, 176640, 181936}), order);

  dab::StationRecord best;
  // The best target is the head of the list, 178352, not the head of the queue, 180064.
  ASSERT_EQ(1, dab::GetBestTarget(&best));
  EXPECT_EQ(178352, best.Freq);
  EXPECT_STREQ("playing", best.Complabel);

  // The loop above emptied the queue, because fetching a target uses it up. The record inserted
  // now is therefore the next one handed out.
  ASSERT_EQ(1, dab::InsertRecord_FTP({190640, 1, 2, 3, 44, 1, 0}));
  ASSERT_EQ(1, dab::GetTargetFromFTP(&t));
  EXPECT_EQ(190640, t.Freq);
}

// The labels are laid out so that label order (Alpha, beta, gamma) differs from frequency order
// (beta, Alpha, gamma). From Alpha, next gives beta and previous wraps round to gamma.
TEST_F(OpsTest, NavigationWrapsInLabelOrder) {
  const char* labels[] = {"beta", " Alpha", "gamma"};
  for (int i = 0; i < 3; i++) {
    dab::StationRecord r = station(174928 + i * 1712, 1, 0x100 + i, 0, labels[i]);
    r.Tbd1 = i == 1 ? 0 : 10;
    dab::InsertRecord(r);
  }
  exec("UPDATE EsbTable SET Sqcount = 15;");
  dab::StationRecord alpha = station(176640, 1, 0x101, 0, " Alpha"), out;
  int uid = 0;
  ASSERT_EQ(1, dab::Change_Next_by_All_Esb(alpha, 1, &out, &uid));
  EXPECT_STREQ("beta", out.Complabel);
  ASSERT_EQ(1, dab::Change_Next_by_All_Esb(alpha, 0, &out));
  EXPECT_STREQ("gamma", out.Complabel);
  dab::StationRecord gamma = station(178352, 1, 0x102, 0, "gamma");
  ASSERT_EQ(1, dab::Change_Next_by_All_Esb(gamma, 1, &out));
  EXPECT_STREQ(" Alpha", out.Complabel);
  // Not in the list: the next entry by frequency.
  dab::StationRecord unknown = station(177000, 9, 0x999, 0, "none");
  // 177000 lies between the stations at 176640 and 178352, so the fallback finds the upper one
  // going forward and the lower one going back.
  ASSERT_EQ(1, dab::Change_Next_by_All_Esb(unknown, 1, &out));
  EXPECT_EQ(178352, out.Freq);
  ASSERT_EQ(1, dab::Change_Next_by_All_Esb(unknown, 0, &out));
  EXPECT_EQ(176640, out.Freq);

  // Same programme type: beta and gamma only.
  gamma.Tbd1 = 10;
  ASSERT_EQ(1, dab::Change_Next_by_PTY(gamma, 1, &out));
  EXPECT_STREQ("beta", out.Complabel);
  hu::LogCapture log;
  EXPECT_EQ(0, dab::Change_Next_by_PTY(alpha, 1, &out));
  EXPECT_TRUE(log.contains("Tbd1 value is None"));

  exec("INSERT INTO PresetTable (Uid, Freq, Eid, Sid, Complabel) VALUES (1, 1, 1, 1, 'p1'), (2, 0, 0, 0, ''),"
       " (3, 3, 3, 3, 'p3');");
  dab::StationRecord p1 = station(1, 1, 1, 0, "p1");
  // Slot 2 is empty, so from slot 1 both directions end at slot 3: forward by skipping it,
  // backward by wrapping.
  ASSERT_EQ(1, dab::Change_Next_by_Preset(p1, 1, &out, &uid));
  EXPECT_EQ(3, uid);  // the empty preset is skipped
  ASSERT_EQ(1, dab::Change_Next_by_Preset(p1, 0, &out, &uid));
  EXPECT_EQ(3, uid);
  EXPECT_STREQ("p3", out.Complabel);
}

// The seek keys step through the stations in the order a person reads
// their labels: accents and case folded, as in every list.
TEST_F(OpsTest, NavigationFollowsTheReadingOrderOfLabels) {
  // Chosen so that comparing UTF-8 bytes would give another order: Bravo, Ábaco, Ñu, ábside.
  const char* labels[] = {"Ñu", "ábside", "Bravo", "Ábaco"};
  for (int i = 0; i < 4; i++) dab::InsertRecord(station(174928 + i * 1712, 1, 0x100 + i, 0, labels[i]));
  exec("UPDATE EsbTable SET Sqcount = 15;");
  const int order[] = {3, 1, 2, 0};  // Ábaco, ábside, Bravo, Ñu
  for (int k = 0; k < 4; k++) {
    const int i = order[k];
    SCOPED_TRACE(labels[i]);
    dab::StationRecord current = station(174928 + i * 1712, 1, 0x100 + i, 0, labels[i]), out;
    ASSERT_EQ(1, dab::Change_Next_by_All_Esb(current, 1, &out));
    EXPECT_STREQ(labels[order[(k + 1) % 4]], out.Complabel);
    ASSERT_EQ(1, dab::Change_Next_by_All_Esb(current, 0, &out));
    // Adding 3 modulo 4 is one step back without a negative index: for k = 0 it gives 3, so
    // Ábaco's predecessor is Ñu.
    EXPECT_STREQ(labels[order[(k + 3) % 4]], out.Complabel);
  }
}

TEST_F(OpsTest, LabelsWithQuotesAreStoredAsText) {
  // The quotes and the bracket would end a string literal early if the label were pasted into the
  // SQL text, and the rest would then be read as a statement.
  const char* nasty = "O'Neil \"FM\"'); DROP TABLE";
  dab::StationRecord r = station(174928, 1, 0xC221, 0, nasty);
  ASSERT_EQ(1, dab::StoreStation(r));
  ASSERT_EQ(1, dab::StoreStation(r));  // update path binds the labels too
  dab::StationRecord got;
  ASSERT_EQ(1, dab::GetStationByUid(dab::GetComponentUid(174928, 1, 0xC221, 0), &got));
  EXPECT_STREQ(nasty, got.Complabel);
  EXPECT_STREQ(nasty, got.Svclabel);
  ASSERT_EQ(1, dab::SaveLastInfo(r));
  ASSERT_EQ(1, dab::GetStationByUid(1, &got));
  EXPECT_STREQ(nasty, got.Complabel);
  // The tables of the schema are still complete after the label has been through the insert, the
  // update and the last service; SQLite's own tables are left out of the count.
  EXPECT_EQ(6, q("SELECT count(*) FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite%';"));
  r.Tbd1 = 4;
  dab::SaveLastInfo(r);
  exec("UPDATE EsbTable SET Tbd1 = 4, Sqcount = 15;");
  dab::StationRecord out;
  EXPECT_EQ(1, dab::Change_Next_by_PTY(r, 1, &out));  // current found by its quoted label
}

TEST_F(OpsTest, LastServiceIsAlwaysRowOne) {
  dab::StoreStation(station(174928, 1, 0x100, 0, "a"));
  dab::StoreStation(station(176640, 1, 0x101, 0, "b"));
  // With row 1 gone and rows 2 and 3 present, ordinary numbering would give the next insert a
  // higher number. SaveLastInfo has to place the record at 1 explicitly.
  exec("DELETE FROM EsbTable WHERE Uid = 1;");
  ASSERT_EQ(1, dab::SaveLastInfo(station(178352, 2, 0x200, 0, "last")));
  dab::StationRecord got;
  ASSERT_EQ(1, dab::GetStationByUid(1, &got));
  EXPECT_EQ(178352, got.Freq);
  dab::StationRecord next = station(180064, 3, 0x300, 0, "next");
  // The last service keeps the count from its record, here 7, where a newly stored station would
  // start at 15.
  next.Sqcount = 7;
  ASSERT_EQ(1, dab::SaveLastInfo(next));
  ASSERT_EQ(1, dab::GetStationByUid(1, &got));
  EXPECT_EQ(180064, got.Freq);
  EXPECT_EQ(7u, got.Sqcount);
  EXPECT_EQ(1, q("SELECT count(*) FROM View_LastInfo;"));
}

// Low confidence protects the level alone: with Cq 30 the new delay and Cq are written but the
// level stays 7, and with 31 the level becomes 9. The FM memory has the same limit.
TEST_F(OpsTest, DelayMemoryKeepsLevelForLowConfidence) {
  dab::DelayMemDab d{1, 2, 3, 4, 100, 7, 50};
  ASSERT_EQ(1, dab::InsertRecord_Delay(d));
  d.Delay = 200, d.Level = 9, d.Cq = 30;  // at the limit: level kept
  dab::UpdateRecord_DelayMemory(d);
  dab::DelayMemDab got;
  ASSERT_EQ(1, dab::GetDelayDab(1, 2, 3, 4, &got));
  EXPECT_EQ(200, got.Delay);
  EXPECT_EQ(7, got.Level);
  EXPECT_EQ(30, got.Cq);
  d.Cq = 31;
  dab::UpdateRecord_DelayMemory(d);
  dab::GetDelayDab(1, 2, 3, 4, &got);
  EXPECT_EQ(9, got.Level);

  dab::DelayMemFm f{1, 2, 0xD3C2, 5000, 1, 10};
  dab::InsertRecord_DelayMemoryFM(f);
  f.Level = 5, f.Cq = 31;
  dab::UpdateRecord_DelayMemoryFM(f);
  dab::DelayMemFm gf;
  ASSERT_EQ(1, dab::GetDelayFm(1, 2, 0xD3C2, &gf));
  EXPECT_EQ(5, gf.Level);

  dab::InsertRecord_Delay({1, 2, 5, 6, 1, 1, 1});
  dab::InsertRecord_Delay({1, 2, 7, 8, 1, 1, 1});
  EXPECT_EQ(3, dab::CountDelayDabFrom(1, 2));
  std::vector<dab::DelayMemDab> others;
  dab::GetDelayDabOthers(1, 2, 3, 4, &others, 10);
  EXPECT_EQ(2u, others.size());
  // The argument is how many rows go, not how many stay: three rows become two, and the pair
  // inserted first is the one missing.
  ASSERT_EQ(1, dab::TrimDelayDab(1));  // oldest first
  EXPECT_EQ(0, dab::CountDelayDab(1, 2, 3, 4));
  EXPECT_EQ(2, dab::CountDelayDabAll());
}

TEST_F(OpsTest, SettingsRoundTrip) {
  dab::Settings().set(dab::DabSetting::SqAvaiCount, 7);
  dab::Settings().set(dab::DabSetting::FMInitDelay, 123456);
  ASSERT_EQ(1, dab::SaveSettings());
  EXPECT_EQ(1, dab::CountSettings());
  // Wiping the values in memory first means that 7 and 123456 can come back from nowhere but the
  // table.
  dab::Settings().set_defaults();
  ASSERT_EQ(1, dab::LoadSettings());
  EXPECT_EQ(7, dab::Settings().get(dab::DabSetting::SqAvaiCount));
  EXPECT_EQ(123456, dab::Settings().get(dab::DabSetting::FMInitDelay));
  // The view holds the threshold as a literal in its SQL text, so a changed SqAvaiCount reaches
  // the list once the views are created again.
  ASSERT_EQ(1, dab::RecreateListViews());
  std::string sql;
  dab::ExcuteStatement("SELECT sql FROM sqlite_master WHERE name='View_Stationlist';", dab::kResultText, &sql);
  EXPECT_NE(std::string::npos, sql.find("Sqcount>7 AND Primaryflag=1"));
}

// The two rows share one link set: 49697 is 0xC221, the playing service, and 54210 is the FM code
// looked up. Marking just the FM row as dead is enough to take the target away.
TEST_F(OpsTest, FmTargetsSkipDeadLinks) {
  dab::SaveLastInfo(station(174928, 1, 0xC221, 0, "playing"));
  // Link set of the playing service with an FM PI code.
  exec("INSERT INTO LinkingTable (Ils, Cid, Ecc, Lsn, SH, LA, IdLQ, Sid, DeadLink) VALUES "
       "(0, 1, 0xE1, 5, 1, 1, 0, 49697, 0), (0, 1, 0xE1, 5, 1, 1, 1, 54210, 0);");
  EXPECT_EQ(1, dab::CountFMTargets(54210, 1));
  exec("UPDATE LinkingTable SET DeadLink = 1 WHERE Sid = 54210;");
  EXPECT_EQ(0, dab::CountFMTargets(54210, 1));
}

}  // namespace

namespace {

// Opens the database itself, because the SetUp of OpsTest would already have filled row 1.
class EmptyTableTest : public dabtest::DbFixture {};

// The first station stored into an empty table is a station, not the last
// service (row 1), and it stays one after a restart renumbers the rows.
TEST_F(EmptyTableTest, FirstStationStoredIsListed) {
  ASSERT_EQ(1, dab::OpenStationDatabase());
  ASSERT_EQ(1, dab::StoreStation(station(174928, 0x1001, 0xC221, 1, "First")));
  EXPECT_EQ(1, dab::CountStations());
  // In an empty table plain numbering would give 1, which is reserved for the last service, and
  // the station would then be missing from the count.
  EXPECT_GT(dab::GetComponentUid(174928, 0x1001, 0xC221, 1), 1);
  dab::CloseDatabase();
  ASSERT_EQ(1, dab::OpenStationDatabase());
  EXPECT_EQ(1, dab::CountStations());
  // If the restart had moved the station down to row 1, this call would overwrite it and the count
  // below would drop to 0.
  ASSERT_EQ(1, dab::SaveLastInfo(station(176640, 0x1002, 0xC301, 0, "Last")));
  dab::StationRecord last;
  ASSERT_EQ(1, dab::GetStationByUid(1, &last));
  EXPECT_EQ(176640, last.Freq);
  EXPECT_EQ(1, dab::CountStations());
  EXPECT_EQ(1, dab::StoreStation(station(178352, 0x1003, 0xC401, 1, "Second")));
  EXPECT_EQ(2, dab::CountStations());
}

}  // namespace

namespace {

// Inspects the file between runs of the database: the tests close it first, and the helpers then
// read it through short-lived connections of their own.
class RestartTest : public dabtest::DbFixture {
 protected:
  // Root page of every table: a rebuilt table gets a new one.
  std::string roots() {
    RawDb db(host("/dab/DABdata.db"));
    return db.text("SELECT group_concat(name||':'||rootpage, ' ') FROM sqlite_master WHERE type='table';");
  }
  // Lists number and service of the rows in Uid order, which shows both gaps and rows that changed
  // places.
  std::string uids() {
    RawDb db(host("/dab/DABdata.db"));
    return db.text("SELECT group_concat(Uid||':'||Sid, ' ') FROM (SELECT * FROM EsbTable ORDER BY Uid);");
  }
};

// A start leaves the tables alone when they already are what the statements
// make and their rows are numbered as a rebuild would number them; after a
// row in the middle went, the rows are numbered again as before.
TEST_F(RestartTest, StartRebuildsOnlyTablesThatNeedIt) {
  ASSERT_EQ(1, dab::OpenStationDatabase());
  ASSERT_EQ(1, dab::SaveLastInfo(station(174928, 0x1001, 0xC221, 1, "Last")));
  for (int i = 0; i < 3; i++) ASSERT_EQ(1, dab::StoreStation(station(176640, 0x1002, 0xC301 + i, 1, "S")));
  dab::CloseDatabase();
  std::string before = roots();
  ASSERT_EQ("1:49697 2:49921 3:49922 4:49923", uids());
  ASSERT_EQ(1, dab::OpenStationDatabase());
  dab::CloseDatabase();
  EXPECT_EQ(before, roots());
  EXPECT_EQ("1:49697 2:49921 3:49922 4:49923", uids());

  ASSERT_EQ(1, dab::OpenStationDatabase());
  // Removes service 49922 from the middle. The next start closes the gap by moving 49923 from 4 to
  // 3, and the station stored afterwards gets 4, so the numbering goes on from the new highest
  // row.
  ASSERT_EQ(1, dab::DeleteByUid(3));
  dab::CloseDatabase();
  ASSERT_EQ(1, dab::OpenStationDatabase());
  EXPECT_EQ("1:49697 2:49921 3:49923", uids());
  ASSERT_EQ(1, dab::StoreStation(station(178352, 0x1003, 0xC401, 1, "Next")));
  EXPECT_EQ(4, dab::GetComponentUid(178352, 0x1003, 0xC401, 1));
  dab::CloseDatabase();
  // Numbered as a rebuild numbers them: the next start leaves them again.
  before = roots();
  // The root pages were read again just above, because the renumbering may have moved the tables;
  // the comparison covers this last start alone.
  ASSERT_EQ(1, dab::OpenStationDatabase());
  dab::CloseDatabase();
  EXPECT_EQ(before, roots());
}

}  // namespace
