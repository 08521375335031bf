// Link-set storage on a real station database file.
#include "dbfixture.h"

#include <dab/stationdb.h>
#include <hu/logcapture.h>

#include <string>

namespace {

// Every record shares cid 13 and ecc 0xE0 (224 in the SQL below), so tests tell sets apart by lsn
// and ils. Each id takes the next slot and raises count; an empty list gives a record that speaks
// of the set without naming a station.
dab::LinkSetRecord set(int lsn, int idlq, int cn, std::initializer_list<uint32_t> ids, int ils = 0) {
  dab::LinkSetRecord r;
  r.cid = 13;
  r.ecc = 0xE0;
  r.lsn = uint16_t(lsn);
  r.sh = 1;
  r.cn = uint8_t(cn);
  r.la = 1;
  r.idlq = uint8_t(idlq);
  r.ils = uint8_t(ils);
  for (uint32_t id : ids) r.ids[r.count++] = {0xE0, id};
  return r;
}

// Writes a row without StoreLinkSet, so a test can choose AvailCount itself. The values are
// positional and must follow the table's column order; 13 and 224 match what set() fills in.
std::string Sql_for(int ils, int lsn, int avail, int sid) {
  return "INSERT INTO LinkingTable VALUES (" + std::to_string(ils) + ", " + std::to_string(avail) + ", 13, 224, " +
         std::to_string(lsn) + ", 1, 1, 1, 0, 224, " + std::to_string(sid) + ", 0, 1) ;";
}

class LinkDbTest : public dabtest::DbFixture {
 protected:
  void SetUp() override {
    DbFixture::SetUp();
    ASSERT_EQ(1, dab::OpenStationDatabase());
  }
  int q(const std::string& sql) {
    // No count can be -1, so a statement that leaves n untouched cannot pass for an empty table.
    int n = -1;
    dab::ExcuteStatement(sql, dab::kResultCount, &n);
    return n;
  }
};

TEST_F(LinkDbTest, SetIsStoredRefreshedAndDeleted) {
  ASSERT_EQ(1, dab::StoreLinkSet(set(0x123, 0, 1, {0xC221, 0xC222}), 1, 0));
  // The same lsn with another idlq adds to the set: two rows with IdLQ 0 and one with IdLQ 1.
  ASSERT_EQ(1, dab::StoreLinkSet(set(0x123, 1, 1, {0x1234}), 1, 0));
  std::vector<dab::LinkRow> rows;
  ASSERT_EQ(1, dab::GetLinkRows(&rows, 100));
  ASSERT_EQ(3u, rows.size());
  EXPECT_EQ(0, rows[0].Ils);
  EXPECT_EQ(5, rows[0].AvailCount);
  EXPECT_EQ(13, rows[0].Cid);
  EXPECT_EQ(0xE0, rows[0].Ecc);
  EXPECT_EQ(0x123, rows[0].Lsn);
  EXPECT_EQ(0xC221, rows[0].Sid);
  EXPECT_EQ(1, rows[0].ActiveMark);
  EXPECT_EQ(1, rows[2].IdLQ);

  // Storing the same ids again refreshes, never duplicates.
  ASSERT_EQ(1, dab::DirectStatement("UPDATE LinkingTable SET AvailCount=1, LA=0 ;"));
  // The UPDATE aged all three rows, but this record names just the two IdLQ 0 ids; the IdLQ 1 row
  // stays at AvailCount 1, hence 2 below.
  ASSERT_EQ(1, dab::StoreLinkSet(set(0x123, 0, 1, {0xC221, 0xC222}), 1, 0));
  EXPECT_EQ(3, q("SELECT count(*) FROM LinkingTable ;"));
  EXPECT_EQ(2, q("SELECT count(*) FROM LinkingTable WHERE AvailCount=5 AND LA=1 ;"));

  // A change of state without ids (C/N 1) refreshes the rows of the set.
  dab::LinkSetRecord state = set(0x123, 1, 1, {});
  ASSERT_EQ(1, dab::StoreLinkSet(state, 0, 0));
  // Two rows were fresh already; the IdLQ 1 row makes the third.
  EXPECT_EQ(3, q("SELECT count(*) FROM LinkingTable WHERE AvailCount=5 AND LA=1 ;"));

  // C/N 0 with ids: the set's inactive rows go and its FM rows become inactive.
  ASSERT_EQ(1, dab::DirectStatement("INSERT INTO LinkingTable (Ils, Cid, Ecc, Lsn, SH, Sid, ActiveMark) VALUES "
                                    "(0, 13, 224, 291, 1, 99, 0) ;"));
  ASSERT_EQ(1, dab::StoreLinkSet(set(0x123, 0, 0, {0xC221}), 1, 0));
  EXPECT_EQ(0, q("SELECT count(*) FROM LinkingTable WHERE Sid=99 ;"));
  EXPECT_EQ(0, q("SELECT ActiveMark FROM LinkingTable WHERE IdLQ=1 ;"));

  // C/N 0 without ids deletes the whole set; other sets stay.
  ASSERT_EQ(1, dab::StoreLinkSet(set(0x124, 0, 1, {0xC300}), 1, 0));
  hu::LogCapture log;
  ASSERT_EQ(1, dab::StoreLinkSet(set(0x123, 0, 0, {}), 0, 0));
  // The log prints the key in decimal: 0xE0 is 224 and 0x123 is 291.
  EXPECT_TRUE(log.contains("DeleteRecord_Linking Ils=0, Cid=13, Ecc=224, Lsn=291, SH=1"));
  EXPECT_EQ(0, q("SELECT count(*) FROM LinkingTable WHERE Lsn=291 ;"));
  EXPECT_EQ(1, q("SELECT count(*) FROM LinkingTable WHERE Lsn=292 ;"));
}

TEST_F(LinkDbTest, IncompleteSetIsRefused) {
  // Zeroes one key field per pass and keeps the other two valid, so each zero must be refused by
  // itself. The capture is new in each pass, so an earlier message cannot satisfy a later check.
  for (int field = 0; field < 3; field++) {
    dab::LinkSetRecord r = set(0x10, 0, 1, {0xC221});
    if (field == 0) r.cid = 0;
    if (field == 1) r.ecc = 0;
    if (field == 2) r.lsn = 0;
    hu::LogCapture log;
    EXPECT_EQ(0, dab::StoreLinkSet(r, 1, 0));
    EXPECT_TRUE(log.contains("Error Linking Data Cid :"));
  }
  EXPECT_EQ(0, q("SELECT count(*) FROM LinkingTable ;"));
}

TEST_F(LinkDbTest, DeadLinkRowIsMarkedAndSeenByTheViews) {
  dab::LinkSetRecord fm = set(0x200, 1, 1, {0xC221});
  fm.deadLink = 1;
  ASSERT_EQ(1, dab::StoreLinkSet(fm, 1, 0));
  // 49697 is 0xC221 in decimal.
  EXPECT_EQ(1, q("SELECT count(*) FROM View_DeadLink WHERE Sid=49697 ;"));
  // Refreshing an existing row keeps the mark.
  ASSERT_EQ(1, dab::StoreLinkSet(fm, 1, 0));
  EXPECT_EQ(1, q("SELECT DeadLink FROM LinkingTable WHERE Sid=49697 ;"));
  EXPECT_EQ(1, q("SELECT count(*) FROM LinkingTable ;"));
}

// At the row limit the set of the least recently seen row makes room.
TEST_F(LinkDbTest, FullTableEvictsTheOldestSet) {
  struct Case {
    int ils, limit;
  };
  for (Case c : {Case{0, 3200}, Case{1, 800}}) {
    SCOPED_TRACE(c.ils);
    ASSERT_EQ(1, dab::DirectStatement("DELETE FROM LinkingTable ;"));
    ASSERT_EQ(1, dab::DirectStatement("BEGIN ;"));
    // Set 1 (AvailCount 2, 4 rows) is the oldest; the rest fill up to the limit.
    for (int i = 0; i < c.limit; i++) {
      // Rows 0 to 3 form set 1, rows 4 to 15 set 2, and row 16 starts set 3 (2 + 16 / 16).
      int lsn = i < 4 ? 1 : 2 + i / 16;
      ASSERT_EQ(1, dab::DirectStatement(Sql_for(c.ils, lsn, i < 4 ? 2 : 5, 1000 + i)));
    }
    ASSERT_EQ(1, dab::DirectStatement("COMMIT ;"));
    hu::LogCapture log;
    ASSERT_EQ(1, dab::StoreLinkSet(set(0x999, 0, 1, {0xD000}, c.ils), 1, c.ils));
    // The space after the number tells this message from the one for a set deleted by its full
    // key, where a comma follows.
    EXPECT_TRUE(log.contains("DeleteRecord_Linking Ils=" + std::to_string(c.ils) + " "));
    EXPECT_EQ(0, q("SELECT count(*) FROM LinkingTable WHERE Lsn=1 ;"));
    // Four rows leave for one new row: 3200 - 4 + 1 = 3197, or 800 - 4 + 1 = 797.
    EXPECT_EQ(c.limit - 4 + 1, q("SELECT count(*) FROM LinkingTable ;"));
    // Below the limit nothing more goes.
    ASSERT_EQ(1, dab::StoreLinkSet(set(0x998, 0, 1, {0xD001}, c.ils), 1, c.ils));
    EXPECT_EQ(c.limit - 4 + 2, q("SELECT count(*) FROM LinkingTable ;"));
  }
}

TEST_F(LinkDbTest, AgingMakesRowsInactiveUntilSeenAgain) {
  ASSERT_EQ(1, dab::StoreLinkSet(set(0x123, 0, 1, {0xC221}), 1, 0));
  // A stored row starts at 5, so four passes leave 1 with LA still set; the fifth reaches 0 and
  // clears LA.
  for (int i = 0; i < 4; i++) ASSERT_EQ(1, dab::DoAllAvaicountMinusOne());
  EXPECT_EQ(1, q("SELECT LA FROM LinkingTable ;"));
  ASSERT_EQ(1, dab::DoAllAvaicountMinusOne());
  EXPECT_EQ(0, q("SELECT AvailCount FROM LinkingTable ;"));
  EXPECT_EQ(0, q("SELECT LA FROM LinkingTable ;"));
  ASSERT_EQ(1, dab::StoreLinkSet(set(0x123, 0, 1, {0xC221}), 1, 0));
  EXPECT_EQ(5, q("SELECT AvailCount FROM LinkingTable ;"));
  EXPECT_EQ(1, q("SELECT LA FROM LinkingTable ;"));
}

}  // namespace
