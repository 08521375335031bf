// Station database operations used by the tasks, the following logic and the
// command socket. Labels are bound parameters; numbers are formatted into the
// statements.
#include <dab/stationdb.h>

#include "dbutil.h"

#include <log/log.h>

#include <cstring>

#undef LOG_TAG
// Builds SQL text for the station, preset, settings, target, delay and link tables, running reads
// through ExcuteStatement and writes through DirectStatement. In EsbTable row Uid 1 is reserved
// for the last service and received stations live from Uid 2 up, which is why so many conditions
// carry "Uid > 1". StoreStation is the main path in: it inserts, refreshes or restarts a row and
// then evicts an ensemble when a limit is passed. Operations that need several statements to agree
// hold the recursive DatabaseMutex, so they can call each other while locked. Limits and
// thresholds are read from Settings() at each call.
#define LOG_TAG "dabsvcd"

namespace dab {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

int setting(int index) { return Settings().get(index); }

Texts labels(const StationRecord& r) { return {r.Esblabel, r.Svclabel, r.Complabel}; }

// A single number from a query; -1 (logged) when no row came back.
int number(const std::string& sql, const Texts& texts = {}) {
  int n = 0;
  // A count query yields a row even when nothing matches, so -1 there means the read failed. For a
  // lookup such as "SELECT Uid ..." it also means no match. Callers therefore test with > 0 or <=
  // 0 instead of comparing with 0.
  if (!ExcuteStatement(sql, kResultCount, &n, 1, texts)) {
    ALOGD("nCount:%d ---- return; \r\n", n);
    return -1;
  }
  return n;
}

// Turns the result of DirectStatement into the 1 or 0 that the public functions hand on, and logs
// `error` on failure.
int write(const std::string& sql, const char* error, const Texts& texts = {}) {
  if (DirectStatement(sql, texts)) return 1;
  ALOGE("%s", error);
  return 0;
}

// One column an UPDATE sets: an expression over the row as it is.
struct Set {
  // Not owned: the name must outlive the Set, which holds for the literals used here and is also
  // required of the names SettingName() returns.
  const char* column;
  // Pasted into the statement as it stands, so it has to be valid SQL: a number, a numbered
  // parameter or an expression. Outside text must go in as a bound parameter.
  std::string value;
};

std::string num(long long v) { return std::to_string(v); }

// "UPDATE table SET c = v, ... WHERE where AND (c IS NOT (v) OR ...)": a row
// that already holds every value is left out, so an update that changes
// nothing writes nothing. SQLite writes the pages of every row an UPDATE
// matches, also when no value differs (a key column set again is taken out
// of its index and put back), and the radio stores what it hears again and
// again. The expressions see the row as it was in both places.
std::string update_changed(const char* table, const std::vector<Set>& sets, const std::string& where,
                           const char* end = " ; ") {
  // For Sq = 0 and Sqcount = 0 with where "Freq = 5" the result is "UPDATE EsbTable SET Sq = 0,
  // Sqcount = 0 WHERE Freq = 5 AND (Sq IS NOT (0) OR Sqcount IS NOT (0)) ; ". IS NOT also counts
  // NULL against a number as different, where != would give NULL and skip the row. `sets` must not
  // be empty, and a `where` with a top-level OR needs its own parentheses, because AND binds
  // tighter.
  std::string set, differs;
  for (const Set& c : sets) {
    if (!set.empty()) {
      set += ", ";
      differs += " OR ";
    }
    set += std::string(c.column) + " = " + c.value;
    differs += std::string(c.column) + " IS NOT (" + c.value + ")";
  }
  return std::string("UPDATE ") + table + " SET " + set + " WHERE " + where + " AND (" + differs + ")" + end;
}

}  // namespace

namespace {

// Uid 1 is the last service: a station stored into an empty table gets 2.
const char* const kStationUid =
    "(SELECT CASE WHEN coalesce(max(Uid), 0) < 1 AND coalesce((SELECT seq FROM sqlite_sequence WHERE "
    "name='EsbTable'), 0) < 1 THEN 2 END FROM EsbTable)";

// `uid` is SQL text, either "1" or the kStationUid subquery. The subquery gives NULL unless both
// the table and its sequence are still below 1, and NULL leaves the choice of the next id to
// SQLite.
int insert_row(const StationRecord& r, const char* uid) {
  // The statement names no columns, so the values must stay in the table's column order, and the
  // three ? take the labels in the order labels() returns them. The last value is the starting
  // count from SqDefaultCount; r.Sqcount is not used here.
  std::string sql = Sql(
      "INSERT INTO EsbTable VALUES ( %s,%d,  %d,  %d, ?, %d,  %d,  %d,  %d, %d, ?, %d,  %d,  %d,  %d,  %d,  %d, "
      "%d,  %d, ?, %d,  %d,  %d,  %d,  %d, %d,  %d,  %d,  %d,  %d,  %d,  %d,  %d, %d,  %d,  %d                   "
      "        ) ;",
      uid, r.Freq, r.Eid, r.Ecc, r.Esbmask, r.Esbcharset, r.Sq, r.Numcomp, r.Sid, r.Svcmask, r.Svccharset, r.Sptyid,
      r.Spty, r.Dptyid, r.Dpty, r.Scid, r.Intrcompid, r.Compmask, r.Compcharset, r.Primaryflag, r.Sctype, r.Uatype,
      r.Mech, r.Subchid, r.Ptlevel, int(r.Bitrate), r.Asu, int(r.Dcompid), int(r.Tbd1), int(r.Tbd2), int(r.Tbd3),
      int(r.Tbd4), setting(DabSetting::SqDefaultCount));
  return write(sql, "InsertRecord() ERROR  -----\r\n", labels(r));
}

}  // namespace

int InsertRecord(const StationRecord& r) { return insert_row(r, kStationUid); }

namespace {

// The columns both row updates set, labels as the bound texts ?1 to ?3.
std::vector<Set> row_columns(const StationRecord& r) {
  // The texts are numbered because update_changed writes each value twice, once in SET and once in
  // the comparison; a plain ? would ask for a second set of bound texts. Bitrate, Asu, Dcompid and
  // Sqcount are left out because the two callers treat them differently.
  return {{"Freq", num(r.Freq)},
          {"Eid", num(r.Eid)},
          {"Ecc", num(r.Ecc)},
          {"Esblabel", "?1"},
          {"Esbmask", num(r.Esbmask)},
          {"Esbcharset", num(r.Esbcharset)},
          {"Sq", num(r.Sq)},
          {"Numcomp", num(r.Numcomp)},
          {"Sid", num(r.Sid)},
          {"Svclabel", "?2"},
          {"Svcmask", num(r.Svcmask)},
          {"Svccharset", num(r.Svccharset)},
          {"Sptyid", num(r.Sptyid)},
          {"Spty", num(r.Spty)},
          {"Dptyid", num(r.Dptyid)},
          {"Dpty", num(r.Dpty)},
          {"Scid", num(r.Scid)},
          {"Intrcompid", num(r.Intrcompid)},
          {"Complabel", "?3"},
          {"Compmask", num(r.Compmask)},
          {"Compcharset", num(r.Compcharset)},
          {"Primaryflag", num(r.Primaryflag)},
          {"Sctype", num(r.Sctype)},
          {"Uatype", num(r.Uatype)},
          {"Mech", num(r.Mech)},
          {"Subchid", num(r.Subchid)},
          {"Ptlevel", num(r.Ptlevel)}};
}

// Replaces the expression of a column already in the list and does nothing when the name is
// absent. The value is moved into the match, so a name may occur once at most.
void set_column(std::vector<Set>* sets, const char* column, std::string value) {
  for (Set& c : *sets)
    if (!strcmp(c.column, column)) c.value = std::move(value);
}

}  // namespace

// Refreshes a known station and counts the sighting. Bitrate, Asu and Dcompid are not written, so
// the row keeps what it holds for them.
int UpdateRecord(const StationRecord& r, int uid) {
  int max = setting(DabSetting::SqMaxCount);
  std::vector<Set> sets = row_columns(r);
  // An Ecc of 0 means it is not known yet and must not wipe out a stored one: with r.Ecc = 0 a
  // stored 5 stays 5, with r.Ecc = 7 it becomes 7.
  set_column(&sets, "Ecc", Sql("( CASE WHEN (%d=0) THEN Ecc ELSE %d END )", r.Ecc, r.Ecc));
  // Sqcount grows by one per update up to the maximum: with a maximum of 10, a stored 9 becomes 10
  // and a stored 10 stays 10. Once it is at the maximum and nothing else differs, the update
  // matches no row.
  for (const Set& c : std::vector<Set>{{"Tbd1", num(int(r.Tbd1))},
                                       {"Tbd2", num(int(r.Tbd2))},
                                       {"Tbd3", num(int(r.Tbd3))},
                                       {"Tbd4", num(int(r.Tbd4))},
                                       {"Sqcount", Sql("( CASE WHEN (Sqcount<%d) THEN Sqcount+1 ELSE %d END )", max, max)}})
    sets.push_back(c);
  return write(update_changed("EsbTable", sets, Sql("Uid              =%d", uid)), "UpdateRecord() ERROR  -----\r\n",
               labels(r));
}

// Keeps the last service in row 1. The lock spans the check and the write, so two callers cannot
// both decide to insert the row.
int SaveLastInfo(const StationRecord& r) {
  Lock lk(DatabaseMutex());
  if (number("SELECT count(*) FROM View_LastInfo ;") > 0) {
    // Unlike UpdateRecord this copies the record completely, Sqcount included, and without the
    // special case for an Ecc of 0.
    std::vector<Set> sets = row_columns(r);
    for (const Set& c : std::vector<Set>{{"Bitrate", num(int(r.Bitrate))},
                                         {"Asu", num(r.Asu)},
                                         {"Dcompid", num(int(r.Dcompid))},
                                         {"Tbd1", num(int(r.Tbd1))},
                                         {"Tbd2", num(int(r.Tbd2))},
                                         {"Tbd3", num(int(r.Tbd3))},
                                         {"Tbd4", num(int(r.Tbd4))},
                                         {"Sqcount", num(int(r.Sqcount))}})
      sets.push_back(c);
    return write(update_changed("EsbTable", sets, "Uid              =1"), "UpdateRecord() ERROR  -----\r\n", labels(r));
  }
  // The last service is row 1 even when other rows already exist.
  return insert_row(r, "1");
}

// Has no guard for row 1. StoreStation passes an id from GetComponentUid, which looks above Uid 1.
int DeleteByUid(int uid) {
  std::string sql = Sql("DELETE FROM EsbTable WHERE Uid=%d ; ", uid);
  if (DirectStatement(sql)) return 1;
  ALOGE("ERROR [%s]  -----\r\n", sql.c_str());
  return 0;
}

// Removes each service stored for the ensemble on that frequency, but leaves the last service in
// row 1 even when it belongs to the same ensemble.
int DeleteByEnsemble(int freq, int eid) {
  std::string sql = Sql("DELETE FROM EsbTable WHERE Freq=%d AND Eid=%d AND Uid > 1 ; ", freq, eid);
  if (DirectStatement(sql)) return 1;
  ALOGE("ERROR [%s]  -----\r\n", sql.c_str());
  return 0;
}

// A component is identified by Freq, Eid, Sid and Intrcompid together. The lock covers the whole
// sequence, since the count, the id and the later write must refer to the same row.
int StoreStation(const StationRecord& r) {
  Lock lk(DatabaseMutex());
  int known = number(Sql("SELECT count(*)             FROM EsbTable              WHERE Freq=%d AND Eid=%d AND "
                         "Sid=%d AND Intrcompid=%d AND Uid > 1 ;",
                         r.Freq, r.Eid, r.Sid, r.Intrcompid));
  if (known > 0) {
    int uid = GetComponentUid(r.Freq, r.Eid, r.Sid, r.Intrcompid);
    int count = GetSqcount(r.Freq, r.Eid, r.Sid, r.Intrcompid);
    // With SqAvaiCount at 3, a stored count of 3 or less leads to delete and insert, so the row
    // begins again at SqDefaultCount under a new Uid. A count of 4 leads to UpdateRecord, which
    // keeps the Uid and adds one.
    if (count <= setting(DabSetting::SqAvaiCount)) {
      // Seen too rarely to trust its history: start it again.
      if (!DeleteByUid(uid)) return 0;
      return InsertRecord(r);
    }
    return UpdateRecord(r, uid);
  }
  if (!InsertRecord(r)) return 0;
  // Checked after the insert, so the new row is already counted: with a limit of 20 ensembles,
  // storing the 21st triggers an eviction. One ensemble at most is evicted per call. A failed
  // count is -1 and does not exceed a limit that is zero or more.
  if (CountEnsembles() > setting(DabSetting::DbMaxEnsemble) || CountStations() > setting(DabSetting::DbMaxRecord)) {
    StationRecord victim;
    // Row 1 (the last service) is never deleted by ensemble, so it cannot be
    // the victim: choosing it would evict nothing.
    if (ExcuteStatement("SELECT Freq, Eid FROM EsbTable WHERE Uid > 1 order by Sqcount, Uid ;", kResultStation,
                        &victim)) {
      // The victim comes from the row with the lowest Sqcount, and the lower Uid, meaning the
      // older row, decides a tie. The row just inserted competes as well.
      ALOGI("GET_ITEM_MULTI [%d] [%d]\n", victim.Freq, victim.Eid);
      // The whole ensemble goes, not just the weakest row. The result does not change the return
      // value, because the station itself has been stored.
      DeleteByEnsemble(victim.Freq, victim.Eid);
    }
  }
  return 1;
}

// Removes the rows of an ensemble that the latest store did not confirm: those with a different
// Numcomp and those whose Uid is not in `kept`.
int DeleteStaleComponents(const StationRecord& r, const std::vector<int>& kept) {
  // The parenthesis opened before Numcomp stays open here and is closed by the text added after
  // the id list.
  std::string sql = Sql("DELETE FROM EsbTable             WHERE Freq=%d AND Eid=%d AND Uid > 1 AND (Numcomp!=%d",
                        r.Freq, r.Eid, r.Numcomp);
  // Without this check an empty result from Sql would be extended into a fragment with no DELETE
  // in front.
  if (sql.empty()) return 0;
  // The rows this store refreshed are the ones kept; numbers only.
  sql += " OR Uid NOT IN (";
  // For kept = {4, 9} the tail reads " OR Uid NOT IN (4,9)) ; ". An empty list gives "NOT IN ()",
  // which SQLite accepts and treats as true, so the ensemble loses each of its rows above Uid 1.
  for (size_t i = 0; i < kept.size(); i++) sql += (i ? "," : "") + std::to_string(kept[i]);
  sql += ")) ; ";
  if (DirectStatement(sql)) return 1;
  ALOGE("ERROR [%s]  -----\r\n", sql.c_str());
  return 0;
}

// Zeroes quality and count for the other ensembles on this frequency without deleting them. A
// Sqcount of 0 moves them to the front of the eviction order in StoreStation.
int ClearOtherEnsembles(int freq, int eid) {
  std::string sql = update_changed("EsbTable", {{"Sqcount", "0"}, {"Sq", "0"}},
                                   Sql("Freq = %d AND Eid != %d AND Uid > 1", freq, eid), "; ");
  if (DirectStatement(sql)) return 1;
  ALOGE("ERROR [%s]  -----\r\n", sql.c_str());
  return 0;
}

int DoSqcountPlusByEid(int freq, int eid) {
  // The ensemble `eid` gains one and the others on the frequency lose one, within the limits. With
  // a range of 0 to 10, its rows go 9 to 10 and stay at 10, while other rows go 1 to 0 and stay at
  // 0. A row already at its limit falls into ELSE and is then skipped as unchanged.
  std::string count = Sql(
      "(         CASE         WHEN (Eid=%d) AND (Sqcount<%d) THEN Sqcount+1         WHEN (Eid!=%d) AND (Sqcount>%d) "
      "THEN Sqcount-1         ELSE Sqcount         END         )",
      eid, setting(DabSetting::SqMaxCount), eid, setting(DabSetting::SqMinCount));
  return write(update_changed("EsbTable", {{"Sqcount", count}}, Sql("Freq = %d AND Uid > 1", freq)),
               "DoSqcountPlusByEid() ERROR  -----\r\n");
}

namespace {

// A frequency's stored quality lowered (nothing found there) and raised
// (found with `sq`), as the SQL expressions of the new Sq and Sqcount over
// the row as it is; `sq` < 0 only lowers, `lower` false only raises.
struct SqChange {
  // Either can be nested in a further change as its `from`. In an UPDATE SQLite evaluates the
  // expressions before it assigns anything, so `sq` can test Sqcount although the same statement
  // sets it.
  std::string sq, count;
};

// With step 3 and floor 0, a count of 5 becomes 2 and a count of 2 becomes max(-1, 0) = 0, both
// with Sq set to 0. A row already at the floor keeps its count and its Sq.
SqChange lowered(int step, const SqChange& from) {
  // A step above 1 must not take a row below the floor.
  int floor = setting(DabSetting::SqMinCount);
  std::string above = Sql("(%s) > %d", from.count.c_str(), floor);
  return {"CASE WHEN " + above + " THEN 0 ELSE (" + from.sq + ") END",
          "CASE WHEN " + above + Sql(" THEN max((%s) - %d, %d)", from.count.c_str(), step, floor) + " ELSE (" +
              from.count + ") END"};
}

// The count is tested before the step is added: with a maximum of 10 and step 1, a count of 9
// becomes 10 and takes the new Sq, while a row at 10 keeps both its count and its old Sq.
SqChange raised(int sq, int step, const SqChange& from) {
  std::string below = Sql("(%s) < %d", from.count.c_str(), setting(DabSetting::SqMaxCount));
  return {"CASE WHEN " + below + Sql(" THEN %d", sq) + " ELSE (" + from.sq + ") END",
          "CASE WHEN " + below + Sql(" THEN (%s) + %d", from.count.c_str(), step) + " ELSE (" + from.count + ") END"};
}

// Runs a composed change on the rows of one frequency, leaving the last service alone.
int set_sq(int freq, const SqChange& c) {
  return write(update_changed("EsbTable", {{"Sq", c.sq}, {"Sqcount", c.count}}, Sql("Freq = %d  AND Uid > 1", freq)),
               "SetSqByFreq() ERROR  -----\r\n");
}

// The starting point of a chain: the plain column names stand for the values currently stored.
const SqChange kAsStored{"Sq", "Sqcount"};

}  // namespace

int SetSqByFreq(int freq, int sq, int step) { return set_sq(freq, raised(sq, step, kAsStored)); }

int ResetSqByFreq(int freq, int step) { return set_sq(freq, lowered(step, kAsStored)); }

// Take step 1, a range of 0 to 10 and a row with count 5 and Sq 40. Lowering gives 4 and 0,
// raising with sq 40 gives 5 and 40 again, so nothing is written. A row at 10 goes through 9 back
// to 10 and does take the new Sq, which SetSqByFreq would not give it.
int ResetThenSetSqByFreq(int freq, int sq, int step) {
  // One statement: the lowered values never reach the file when the raise
  // brings the row back to what it holds.
  return set_sq(freq, raised(sq, step, lowered(step, kAsStored)));
}

// Sets fixed values instead of stepping. Rows that have reached SqMaxCount are left out and keep
// both their quality and their count.
int SetSqAndCountByFreq(int freq, int sq, int count) {
  std::string where = Sql("Freq = %d  AND Sqcount < %d AND Uid > 1", freq, setting(DabSetting::SqMaxCount));
  return write(update_changed("EsbTable", {{"Sq", num(sq)}, {"Sqcount", num(count)}}, where),
               "SetSqByFreq() ERROR  -----\r\n");
}

// Touches the quality alone, so it also applies to rows whose count is at the maximum.
int SetSqByEnsemble(int freq, int eid, int sq) {
  return write(update_changed("EsbTable", {{"Sq", num(sq)}}, Sql("Freq = %d AND Eid = %d AND Uid > 1", freq, eid)),
               "SetSqByFreq() ERROR  -----\r\n");
}

// DeleteStaleComponents compares this column, so the number written here helps decide which rows
// survive it.
int SetNumCompByEnsemble(int freq, int eid, int count) {
  return write(
      update_changed("EsbTable", {{"Numcomp", num(count)}}, Sql("Freq = %d AND Eid = %d AND Uid > 1", freq, eid)),
      "SetNumCompByEnsemble() ERROR  -----\r\n");
}

// There is no Uid condition, so the last service in row 1 is updated too when it is the same
// service. Each component of the service gets the value.
int SetAsu(const StationRecord& r) {
  return write(update_changed("EsbTable", {{"Asu", num(r.Asu)}},
                              Sql("Freq = %d AND Eid = %d AND Sid = %d", r.Freq, r.Eid, r.Sid), " ;"),
               "SetAsu() ERROR  -----\r\n");
}

// Like SetAsu this includes row 1, but it is narrowed to one component by Intrcompid.
int SetDcompid(const StationRecord& r) {
  return write(update_changed("EsbTable", {{"Dcompid", num(int(r.Dcompid))}},
                              Sql("Freq = %d AND Eid = %d AND Sid = %d AND Intrcompid = %d", r.Freq, r.Eid, r.Sid,
                                  r.Intrcompid),
                              " ;"),
               "SetDcompid() ERROR  -----\r\n");
}

// ---- reads ----

int GetPrimaryStation(int freq, int eid, int sid, StationRecord* out) {
  // Sq>0 leaves out stations whose quality has been reset to 0, for example by ResetSqByFreq,
  // although their rows still exist.
  return ExcuteStatement(Sql("SELECT * FROM EsbTable      WHERE Freq=%d AND Eid=%d AND Sid=%d AND Primaryflag=1 AND "
                             "Sq>0 AND Uid>1 ;",
                             freq, eid, sid),
                         kResultStation, out);
}

// Searches row 1 as well, so the last service can supply the label.
int GetAnnLabel(int freq, int eid, int subchid, StationRecord* out) {
  std::string sql = Sql("SELECT * FROM EsbTable     WHERE Freq=%d AND Eid=%d AND Subchid=%d ;", freq, eid, subchid);
  if (ExcuteStatement(sql, kResultStation, out)) return 1;
  ALOGE("GetAnnLabel Error : %s \r\n", sql.c_str());
  return 0;
}

// Matches any component of the service, primary or not, and sets no order among them. Use
// GetPrimaryStation when the primary one is needed.
int GetStationByService(int freq, int eid, int sid, StationRecord* out) {
  return ExcuteStatement(
      Sql("SELECT * FROM EsbTable      WHERE Freq=%d AND Eid=%d AND Sid=%d AND Uid>1 ;", freq, eid, sid),
      kResultStation, out);
}

int GetStationByUid(int uid, StationRecord* out) {
  return ExcuteStatement(Sql("SELECT * FROM  EsbTable WHERE Uid=%d ; ", uid), kResultStation, out);
}

int GetPresetByUid(int uid, StationRecord* out) {
  // Preset rows are read with the same kResultStation mapping as EsbTable rows, so the column
  // layouts of the two tables have to stay compatible.
  return ExcuteStatement(Sql("SELECT * FROM  PresetTable WHERE Uid=%d ; ", uid), kResultStation, out);
}

int CountStations() { return number("SELECT count(*) FROM EsbTable WHERE Uid > 1 ;"); }

int CountEnsembles() {
  // Grouping by Freq and Eid counts the same ensemble on two frequencies as two, matching the pair
  // that DeleteByEnsemble removes.
  return number("SELECT count(*) FROM (SELECT * FROM EsbTable WHERE Uid > 1 GROUP BY Freq, Eid);");
}

// Includes row 1, unlike CountStations.
int CountAllRows() { return number("SELECT count(*)  FROM  EsbTable ; "); }

int CountSettings() { return number("SELECT count(*)  FROM  SettingTable ; "); }

int CountSettingRow(int uid) { return number(Sql("SELECT count(*) FROM SettingTable  WHERE Uid=%d ;", uid)); }

// Returns -1 when the component is not stored, which a caller must tell apart from a stored count
// of 0.
int GetSqcount(int freq, int eid, int sid, int intrcompid) {
  return number(Sql("SELECT Sqcount FROM EsbTable     WHERE Freq=%d AND Eid=%d AND Sid=%d AND Intrcompid=%d AND "
                    "Uid>1 ; ",
                    freq, eid, sid, intrcompid));
}

// The id belongs to PresetTable and must not be used to look up EsbTable.
int GetPresetUid(int freq, int eid, int sid, int intrcompid) {
  return number(Sql("SELECT Uid FROM PresetTable             WHERE Freq=%d AND Eid=%d AND Sid=%d AND Intrcompid=%d ;",
                    freq, eid, sid, intrcompid));
}

int GetPrimaryUid(int freq, int eid, int sid) {
  return number(
      Sql("SELECT Uid FROM EsbTable  WHERE Freq=%d AND Eid=%d AND Sid=%d AND Primaryflag=1 AND Uid > 1 ;", freq, eid,
          sid));
}

int GetComponentUid(int freq, int eid, int sid, int intrcompid) {
  return number(Sql("SELECT Uid FROM EsbTable  WHERE Freq=%d AND Eid=%d AND Sid=%d AND Intrcompid=%d AND Uid > 1 ;",
                    freq, eid, sid, intrcompid));
}

// Returns 1 when no stored service of this frequency is in the station list, 2 when one is and the
// frequency also has a following target, and 3 when it is listed but has no target. A failed read
// counts as nothing found, giving 1 or 3.
int GetLivingMark(int freq) {
  Lock lk(DatabaseMutex());
  // The station list groups by service, so a service also stored on another
  // frequency would hide this one: count the stored rows whose service is listed.
  if (number(Sql("SELECT count(*) FROM EsbTable WHERE Freq=%d AND Uid > 1 AND Sid IN (SELECT Sid FROM View_Stationlist) ;",
                 freq)) <= 0)
    return 1;
  if (number(Sql("SELECT count(*) FROM View_TargetList WHERE Freq=%d ;", freq)) >= 1) return 2;
  return 3;
}

int CountTargetsOf(int freq, int eid, int sid, int ecc) {
  return number(Sql("SELECT count(*) FROM View_TargetList     WHERE Freq=%d AND Eid=%d AND Sid=%d AND Ecc=%d AND "
                    "Priority<=4;",
                    freq, eid, sid, ecc));
}

// ---- settings ----

int InsertRecord_Setting() {
  // The values go in by position, so settings 1 to kSettingCount must follow the table's column
  // order after the leading null.
  std::string sql = "INSERT INTO SettingTable VALUES ( null";
  for (int i = 1; i <= kSettingCount; i++) sql += Sql(",%d", setting(i));
  sql += " ) ;";
  return write(sql, "InsertRecord_Setting() ERROR  -----\r\n");
}

int UpdateRecord_Setting() {
  std::vector<Set> sets;
  // Columns are addressed by name here, so this update does not depend on the column order as the
  // insert does. Indexes run from 1 up to and including kSettingCount.
  for (int i = 1; i <= kSettingCount; i++) sets.push_back({SettingName(i), num(setting(i))});
  return write(update_changed("SettingTable", sets, "Uid = 1", " ;"), "UpdateRecord_Setting() ERROR  -----\r\n");
}

// Row 1 is the one kept up to date. Holding the lock over the check and the write prevents two
// callers from both inserting.
int SaveSettings() {
  Lock lk(DatabaseMutex());
  return CountSettingRow(1) > 0 ? UpdateRecord_Setting() : InsertRecord_Setting();
}

// Returns 0 and leaves Settings() as it is when the table has no rows; otherwise row 1 is read
// straight into the shared settings object.
int LoadSettings() {
  Lock lk(DatabaseMutex());
  if (CountSettings() <= 0) return 0;
  return ExcuteStatement("SELECT * FROM  SettingTable WHERE Uid=1 ; ", kResultSettings, &Settings());
}

// ---- navigation ----

namespace {

// Steps through the list as a ring. For ids {4, 7, 9}, up from 9 gives 4 and down from 4 gives
// index (0 + 3 - 1) % 3 = 2, which is 9. Adding n before subtracting keeps the unsigned index from
// wrapping. An empty list or an unknown `current` gives -1, and a list of one returns its own
// entry.
int neighbour(const std::vector<int>& ids, int current, int up) {
  if (ids.empty()) return -1;
  for (size_t i = 0; i < ids.size(); i++) {
    if (ids[i] != current) continue;
    size_t n = ids.size();
    return ids[up ? (i + 1) % n : (i + n - 1) % n];
  }
  return -1;
}

constexpr int kMaxList = 1000;

// Matches by service and component label, not by Uid or frequency, because the list can show the
// service through a row stored on another frequency. The label is bound since it may contain
// quotes. -1 means not listed, which neighbour() then reports as not found.
int current_list_uid(const StationRecord& c) {
  return number("SELECT Uid FROM View_Stationlist     WHERE Sid=" + std::to_string(c.Sid) + " AND Complabel=?; ",
                {c.Complabel});
}

// Screens out the -1 that the lookups use for "none". `out_uid` may be null and is written on
// success alone.
int load_uid(int uid, StationRecord* out, int* out_uid) {
  if (uid <= 0 || !GetStationByUid(uid, out)) return 0;
  if (out_uid) *out_uid = uid;
  return 1;
}

}  // namespace

int Change_Next_by_All_Esb(const StationRecord& current, int up, StationRecord* out, int* out_uid) {
  Lock lk(DatabaseMutex());
  std::vector<int> ids;
  // The user's order: service name, then primary components before the others, then component
  // name. NAME_KEY is not built into SQLite, so the connection must have it registered.
  ExcuteStatement("SELECT Uid FROM View_Stationlist             ORDER BY NAME_KEY(LTRIM(Svclabel)), "
                  "Primaryflag DESC, NAME_KEY(LTRIM(Complabel)); ",
                  kResultIds, &ids, kMaxList);
  int uid = neighbour(ids, current_list_uid(current), up);
  // When a neighbour exists but its row cannot be loaded, the call fails; the search by frequency
  // is for a current station that is not listed.
  if (uid > 0) {
    if (load_uid(uid, out, out_uid)) return 1;
  } else {
    // Not in the list: the nearest entry by frequency in the key's direction.
    std::vector<StationRecord> rows;
    // With listed frequencies 10, 20 and 30 and a current one of 25, up finds 30. From 35 nothing
    // is at or above, so the second query wraps round to 10.
    if (up) {
      if (!ExcuteStatement(Sql("SELECT * FROM  View_Stationlist WHERE Freq>=%d ORDER BY Freq; ", current.Freq),
                           kResultStations, &rows, 1))
        ExcuteStatement("SELECT * FROM  View_Stationlist ORDER BY Freq; ", kResultStations, &rows, 1);
    } else {
      // The mirror image: from 25 down finds 20, and from 5 it wraps round to 30.
      if (!ExcuteStatement(Sql("SELECT * FROM  View_Stationlist WHERE Freq<=%d ORDER BY Freq DESC; ", current.Freq),
                           kResultStations, &rows, 1))
        ExcuteStatement("SELECT * FROM  View_Stationlist ORDER BY Freq DESC; ", kResultStations, &rows, 1);
    }
    if (!rows.empty()) {
      *out = rows[0];
      // The id is looked up again in EsbTable from the component key of the chosen record, and is
      // -1 if no row above Uid 1 matches.
      if (out_uid) *out_uid = GetComponentUid(out->Freq, out->Eid, out->Sid, out->Intrcompid);
      return 1;
    }
  }
  ALOGE("Change_Next_by_All_Esb ERROR !! \n");
  return 0;
}

int Change_Next_by_PTY(const StationRecord& current, int up, StationRecord* out, int* out_uid) {
  Lock lk(DatabaseMutex());
  // Tbd1 is the value the list is filtered by, and 0 means the current station has none, so there
  // is nothing to step through.
  if (current.Tbd1 == 0) {
    ALOGE("Tbd1 value is None \n");
    return 0;
  }
  int pty = int(current.Tbd1);
  if (number(Sql("SELECT count(*)  FROM  View_Stationlist WHERE Tbd1=%d ; ", pty)) > 0) {
    std::vector<int> ids;
    ExcuteStatement(Sql("SELECT Uid FROM View_Stationlist WHERE Tbd1 = %d             ORDER BY "
                        "NAME_KEY(LTRIM(Svclabel)), Primaryflag DESC, NAME_KEY(LTRIM(Complabel)); ",
                        pty),
                    kResultIds, &ids, kMaxList);
    int cur = current_list_uid(current);
    int uid = neighbour(ids, cur, up);
    // The current station is not in the filtered list, so up enters at the first entry and down at
    // the last.
    if (uid < 0) uid = up ? ids.front() : ids.back();
    if (load_uid(uid, out, out_uid)) return 1;
  }
  ALOGE("Change_Next_by_PTY ERROR !! \n");
  return 0;
}

// Steps through the presets in Uid order, leaving out rows whose Eid is 0. A current station that
// is no preset enters at the first or last one.
int Change_Next_by_Preset(const StationRecord& current, int up, StationRecord* out, int* out_uid) {
  Lock lk(DatabaseMutex());
  if (number("SELECT count(*) FROM PresetTable WHERE Eid != 0 ; ") > 0) {
    std::vector<int> ids;
    ExcuteStatement("SELECT Uid FROM PresetTable WHERE Eid != 0 ORDER BY Uid; ", kResultIds, &ids, kMaxList);
    int cur = GetPresetUid(current.Freq, current.Eid, current.Sid, current.Intrcompid);
    int uid = neighbour(ids, cur, up);
    if (uid < 0 && !ids.empty()) uid = up ? ids.front() : ids.back();
    // The record is read from PresetTable, so `out_uid` receives a preset id here, whereas the
    // other two Change_Next functions return an EsbTable id.
    if (uid >= 0 && GetPresetByUid(uid, out)) {
      if (out_uid) *out_uid = uid;
      return 1;
    }
  }
  ALOGE("Change_Next_by_Preset ERROR !! \n");
  return 0;
}

// ---- following targets ----

namespace {
constexpr int kMaxTargets = 60;
}

// Takes the best target off the queue: the chosen row is deleted, so the next call offers the
// following one. With an empty queue it returns 0 and leaves `out` untouched.
int GetTargetFromFTP(FollowingTarget* out) {
  Lock lk(DatabaseMutex());
  std::vector<FollowingTarget> rows;
  // Lower Sqsep comes first, then lower Priority, and the higher Sq decides between equals.
  ExcuteStatement("SELECT * FROM  FTP ORDER BY Sqsep, Priority, Sq DESC ;", kResultTargets, &rows, kMaxTargets);
  const std::string rule(60, '=');
  ALOGI("%s", rule.c_str());
  for (size_t i = 0; i < rows.size(); i++) {
    const FollowingTarget& t = rows[i];
    ALOGI("[%d]  Freq:%d,Eid:%04X,Sid:%08X,Ecc:%02X,Sq:%d,Pri:%d", int(i), t.Freq, t.Eid, t.Sid, t.Ecc, t.Sq,
          t.Priority);
  }
  ALOGI("%s", rule.c_str());
  if (rows.empty()) return 0;
  *out = rows[0];
  // Deleting by Freq, Eid, Sid and Ecc also removes duplicates of the same target, so it is not
  // handed out twice in a row. The target is returned whatever the result of the delete.
  DirectStatement(Sql("DELETE FROM FTP             WHERE Freq=%d AND Eid=%d AND Sid=%d AND Ecc=%d ; ", out->Freq,
                      out->Eid, out->Sid, out->Ecc));
  ALOGI("[Get Target] Freq:%d,Eid:%04X,Sid:%08X,Ecc:%02X,Sq:%d,Pri:%d", out->Freq, out->Eid, out->Sid, out->Ecc,
        out->Sq, out->Priority);
  return 1;
}

int InsertRecord_FTP(const FollowingTarget& t) {
  return write(Sql("INSERT INTO FTP VALUES (     %d,  %d,  %d,  %d,  %d,  %d,  0        ) ;", t.Freq, t.Eid, t.Sid,
                   t.Ecc, t.Sq, t.Priority),
               "InsertRecord_FTP() ERROR  -----\r\n");
}

// Ranks like GetTargetFromFTP but reads the view and removes nothing. Targets with an Sq equal to
// SeekStopLevel are still included.
int GetTargetList(int max_priority, std::vector<FollowingTarget>* out) {
  return ExcuteStatement(Sql("SELECT * FROM  View_TargetList WHERE Priority<=%d AND Sq>=%d     ORDER BY Sqsep, "
                             "Priority, Sq DESC ; ",
                             max_priority, setting(DabSetting::SeekStopLevel)),
                         kResultTargets, out, kMaxTargets);
}

int GetBestTarget(StationRecord* out) {
  Lock lk(DatabaseMutex());
  FollowingTarget t;
  // Just the targets with Sqsep 0 are considered, and SeekStopLevel plays no part. The best one is
  // then looked up in EsbTable to return a full station record, so the call also gives 0 when no
  // stored row has that key.
  if (!ExcuteStatement("SELECT * FROM  View_TargetList WHERE Sqsep=0         ORDER BY Priority, Sq DESC ; ",
                       kResultTarget, &t))
    return 0;
  return ExcuteStatement(Sql("SELECT * FROM  EsbTable                     WHERE Uid>1 AND Freq=%d AND Eid=%d AND "
                             "Sid=%d AND Ecc=%d ; ",
                             t.Freq, t.Eid, t.Sid, t.Ecc),
                         kResultStation, out);
}

int CountFMTargets(int pi, int sh) {
  // The dead-link condition does not depend on the row being counted: once `pi` appears in
  // View_DeadLink the result is 0, however many targets match.
  return number(Sql("SELECT count(*) FROM View_TargetListFM     WHERE Sid=%d AND SH=%d AND NOT EXISTS(SELECT Sid "
                    "FROM View_DeadLink WHERE Sid=%d);",
                    pi, sh, pi));
}

// ---- delay memory ----

int InsertRecord_Delay(const DelayMemDab& d) {
  return write(Sql("INSERT INTO DelayDABTable VALUES (    %d,  %d,  %d,  %d,  %d,  %d,  %d       ) ;", d.Eid, d.Sid,
                   d.TEid, d.TSid, d.Delay, d.Level, d.Cq),
               "InsertRecord_Delay() ERROR  -----\r\n");
}

int InsertRecord_DelayMemoryFM(const DelayMemFm& d) {
  return write(Sql("INSERT INTO DelayFMTable VALUES (     %d,  %d,  %d,  %d,  %d,  %d            ) ;", d.Eid, d.Sid,
                   d.Picode, d.Delay, d.Level, d.Cq),
               "InsertRecord_DelayMemoryFM() ERROR  -----\r\n");
}

namespace {

// Delay and confidence; the level too once the confidence is above `cq`.
std::vector<Set> delay_columns(int delay, int level, int confidence, int cq) {
  // With `cq` at 5, a confidence of 5 updates Delay and Cq and keeps the stored level, while a
  // confidence of 6 replaces the level as well.
  if (confidence <= cq) return {{"Delay", num(delay)}, {"Cq", num(confidence)}};
  return {{"Delay", num(delay)}, {"Level", num(level)}, {"Cq", num(confidence)}};
}

}  // namespace

// Changes an existing pair and never adds one; CountDelayDab tells a caller whether
// InsertRecord_Delay is needed first.
int UpdateRecord_DelayMemory(const DelayMemDab& d) {
  std::vector<Set> sets = delay_columns(d.Delay, d.Level, d.Cq, setting(DabSetting::DDFPrepForBlendCQ));
  std::string where = Sql("Eid=%d AND Sid=%d AND TEid=%d AND TSid=%d", d.Eid, d.Sid, d.TEid, d.TSid);
  return write(update_changed("DelayDABTable", sets, where), "UpdateRecord_DelayMemory() ERROR  -----\r\n");
}

int UpdateRecord_DelayMemoryFM(const DelayMemFm& d) {
  // FM pairs have a confidence threshold of their own, separate from the one for DAB pairs.
  std::vector<Set> sets = delay_columns(d.Delay, d.Level, d.Cq, setting(DabSetting::DFFPrepForBlendCQ));
  std::string where = Sql("Eid=%d AND Sid=%d AND Picode=%d", d.Eid, d.Sid, d.Picode);
  return write(update_changed("DelayFMTable", sets, where), "UpdateRecord_DelayMemoryFM() ERROR  -----\r\n");
}

int CountDelayDab(int eid, int sid, int teid, int tsid) {
  return number(Sql("SELECT count(*) FROM DelayDABTable     WHERE Eid=%d AND Sid=%d AND TEid=%d AND TSid=%d ;", eid,
                    sid, teid, tsid));
}

int CountDelayFm(int eid, int sid, int picode) {
  return number(
      Sql("SELECT count(*) FROM DelayFMTable     WHERE Eid=%d AND Sid=%d AND Picode=%d ;", eid, sid, picode));
}

int CountDelayFmAll() { return number("SELECT count(*) FROM DelayFMTable;"); }

int CountDelayDabAll() { return number("SELECT count(*) FROM DelayDABTable;"); }

int CountDelayDabFrom(int eid, int sid) {
  return number(Sql("SELECT count(*) FROM DelayDABTable                     WHERE Eid=%d AND Sid=%d;", eid, sid));
}

int GetDelayDab(int eid, int sid, int teid, int tsid, DelayMemDab* out) {
  // Reading through a one-row list leaves `out` untouched when nothing matches.
  std::vector<DelayMemDab> rows;
  if (!ExcuteStatement(
          Sql("SELECT * FROM DelayDABTable WHERE Eid=%d AND Sid=%d AND TEid=%d AND TSid=%d ;", eid, sid, teid, tsid),
          kResultDelayDab, &rows, 1))
    return 0;
  *out = rows[0];
  return 1;
}

int GetDelayFm(int eid, int sid, int picode, DelayMemFm* out) {
  std::vector<DelayMemFm> rows;
  if (!ExcuteStatement(Sql("SELECT * FROM DelayFMTable WHERE Eid=%d AND Sid=%d AND Picode=%d ;", eid, sid, picode),
                       kResultDelayFm, &rows, 1))
    return 0;
  *out = rows[0];
  return 1;
}

int GetDelayDabFrom(int eid, int sid, std::vector<DelayMemDab>* out, int limit) {
  return ExcuteStatement(Sql("SELECT * FROM DelayDABTable WHERE Eid=%d AND Sid=%d ;", eid, sid), kResultDelayDab, out,
                         limit);
}

// Lists the other targets of the same source. With teid 10 and tsid 20 a row (10, 21) is returned
// and (10, 20) is not; joining the two tests with AND would lose the first as well.
int GetDelayDabOthers(int eid, int sid, int teid, int tsid, std::vector<DelayMemDab>* out, int limit) {
  return ExcuteStatement(Sql("SELECT * FROM DelayDABTable                         WHERE Eid=%d AND Sid=%d AND "
                             "(TEid!=%d OR TSid!=%d);",
                             eid, sid, teid, tsid),
                         kResultDelayDab, out, limit);
}

// `count` is how many rows to remove, not how many to keep. The subquery on rowid is needed
// because SQLite takes LIMIT on a DELETE only when built with that option. No order is given, so
// nothing promises that the oldest rows go, and a negative count means no limit to SQLite and
// would empty the table.
int TrimDelayDab(int count) {
  return write(Sql("DELETE FROM DelayDABTable             WHERE rowid IN (SELECT rowid FROM DelayDABTable LIMIT %d);",
                   count),
               "TrimDelayDab() ERROR  -----\r\n");
}

int TrimDelayFm(int count) {
  return write(
      Sql("DELETE FROM DelayFMTable             WHERE rowid IN (SELECT rowid FROM DelayFMTable LIMIT %d);", count),
      "TrimDelayFm() ERROR  -----\r\n");
}

int DoAllAvaicountMinusOne() {
  // Both expressions see the old AvailCount, hence the test for <= 1: a 2 becomes 1 and keeps LA,
  // a 1 becomes 0 and clears LA in the same step. Storing a link sets the count to 5, so one that
  // is not refreshed loses LA on the fifth call. The condition "1" matches each row.
  return write(update_changed("LinkingTable",
                              {{"AvailCount", "CASE WHEN (AvailCount>0) THEN AvailCount-1 ELSE 0 END"},
                               {"LA", "CASE WHEN (AvailCount<=1) THEN 0 ELSE LA END"}},
                              "1"),
               "DoAllAvaicountMinusOne() ERROR  -----\r\n");
}

// ---- link sets ----

namespace {

// Row limits are kept separately for the two values of Ils, so a flood of one kind cannot push out
// the other.
constexpr int kLinkRowsNational = 3200;
constexpr int kLinkRowsInternational = 800;

// Drops the rows of one set that still carry ActiveMark 0, meaning they were marked by an earlier
// StoreLinkSet and not confirmed since.
int delete_inactive(const LinkSetRecord& r, int ils) {
  return write(Sql("DELETE FROM LinkingTable                     WHERE Ils=%d AND Cid=%d AND Ecc=%d AND Lsn=%d AND "
                   "SH=%d AND ActiveMark=0 ; ",
                   ils, r.cid, r.ecc, r.lsn, r.sh),
               "StoreLinkSet() ERROR  -----\r\n");
}

}  // namespace

// A set is identified by Ils, Cid, Ecc, Lsn and SH. With ids, the list is merged into the stored
// rows; without ids, the call either deletes the set (cn is 0) or refreshes what is stored.
int StoreLinkSet(const LinkSetRecord& r, int withIds, int ils) {
  Lock lk(DatabaseMutex());
  // These three are part of the key, so a zero in one of them is refused before any row is
  // touched.
  if (r.cid == 0 || r.ecc == 0 || r.lsn == 0) {
    ALOGE("Error Linking Data Cid : %d, Ecc : %d, LSN : %d", r.cid, r.ecc, r.lsn);
    return 0;
  }
  if (withIds) {
    if (r.cn == 0) {
      // Mark and sweep over two rounds, so the sweep must come before the marking. Suppose A and B
      // are stored with IdLQ 1 and a list with A alone arrives: both are marked 0, StoreLinkIds
      // sets A back to 1, and the next such call deletes B. Sweeping after the marking would
      // delete A and B at once.
      delete_inactive(r, ils);
      write(update_changed("LinkingTable", {{"ActiveMark", "0"}},
                           Sql("Ils=%d AND Cid=%d AND Ecc=%d AND Lsn=%d AND SH=%d AND IdLQ=1", ils, r.cid, r.ecc,
                               r.lsn, r.sh)),
            "StoreLinkSet() ERROR  -----\r\n");
    }
    int limit = ils ? kLinkRowsInternational : kLinkRowsNational;
    // Room is made before storing, by removing one whole set of the same kind. The check runs even
    // when the ids about to be stored are already present.
    if (number(Sql("SELECT count(*) FROM LinkingTable WHERE Ils=%d;", ils)) >= limit) RemoveOldestLink(ils);
    return StoreLinkIds(r, ils);
  }
  if (r.cn == 0) return DeleteRecord_Linking(r, ils);
  delete_inactive(r, ils);
  int left = number(Sql("SELECT count(*)                     FROM LinkingTable                     WHERE Ils=%d AND "
                        "Cid=%d AND Ecc=%d AND Lsn=%d AND SH=%d ;",
                        ils, r.cid, r.ecc, r.lsn, r.sh));
  // Nothing is left to refresh, which counts as success.
  if (left <= 0) return 1;
  // Restarts the countdown of DoAllAvaicountMinusOne, for the rows with the same IdLQ as the
  // record.
  return write(update_changed("LinkingTable", {{"LA", num(r.la)}, {"AvailCount", "5"}, {"ActiveMark", "1"}},
                              Sql("Ils=%d AND Lsn=%d AND Cid=%d AND Ecc=%d AND SH=%d AND IdLQ=%d", ils, r.lsn, r.cid,
                                  r.ecc, r.sh, r.idlq)),
               "StoreLinkSet() ERROR  -----\r\n");
}

// Updates the ids already in the set and inserts the others. A failure does not stop the loop; it
// turns the result to 0 while the remaining ids are still stored.
int StoreLinkIds(const LinkSetRecord& r, int ils) {
  Lock lk(DatabaseMutex());
  int ok = 1;
  // Caps the count at the size of the id array. A count of zero or less stores nothing and returns
  // 1.
  int n = r.count < kLinkIds ? r.count : kLinkIds;
  for (int i = 0; i < n; i++) {
    int sid = int(r.ids[i].id);
    int found = number(Sql("SELECT count(*)                     FROM LinkingTable                     WHERE Ils=%d AND "
                           "Cid=%d AND Ecc=%d AND Lsn=%d AND SH=%d AND IdLQ=%d AND Sid=%d ;",
                           ils, r.cid, r.ecc, r.lsn, r.sh, r.idlq, sid));
    // A known id keeps its row: its flags are refreshed and its countdown restarted, and setting
    // ActiveMark to 1 saves it from the next delete_inactive.
    if (found > 0) {
      std::string sql = update_changed(
          "LinkingTable",
          {{"LA", num(r.la)}, {"AvailCount", "5"}, {"DeadLink", num(r.deadLink ? 1 : 0)}, {"ActiveMark", "1"}},
          Sql("Ils=%d AND Lsn=%d AND Cid=%d AND Ecc=%d AND SH=%d AND IdLQ=%d AND Sid=%d", ils, r.lsn, r.cid, r.ecc,
              r.sh, r.idlq, sid));
      ok &= write(sql, "StoreLinkIds() ERROR  -----\r\n");
      continue;
    }
    // Positional values in table order. The fixed 5 and the final 1 are the same starting
    // AvailCount and ActiveMark that the update above sets.
    std::string sql = Sql(
        "INSERT INTO LinkingTable VALUES (     %d,  %d,  %d,  %d,  %d,  %d,  %d,  %d, %d,  %d,  %d,  %d,   1         "
        "        ) ;",
        ils, 5, r.cid, r.ecc, r.lsn, r.sh, r.cn, r.la, r.idlq, r.ids[i].ecc, sid, r.deadLink);
    if (!DirectStatement(sql)) {
      ALOGE("[ERROR] Cannot insert linking datas  -----\r\n");
      ALOGE("%s", sql.c_str());
      ok = 0;
    }
  }
  return ok;
}

// Removes the complete set, whatever the IdLQ or ActiveMark of its rows.
int DeleteRecord_Linking(const LinkSetRecord& r, int ils) {
  Lock lk(DatabaseMutex());
  ALOGI("DeleteRecord_Linking Ils=%d, Cid=%d, Ecc=%d, Lsn=%d, SH=%d", ils, r.cid, r.ecc, r.lsn, r.sh);
  std::vector<int> sids;
  ExcuteStatement(Sql("Select Sid FROM LinkingTable             WHERE Ils=%d AND Cid=%d AND Ecc=%d AND Lsn=%d AND "
                      "SH=%d ; ",
                      ils, r.cid, r.ecc, r.lsn, r.sh),
                  kResultIds, &sids, kLinkRowsNational);
  return write(Sql("DELETE FROM LinkingTable             WHERE Ils=%d AND Cid=%d AND Ecc=%d AND Lsn=%d AND SH=%d ; ",
                   ils, r.cid, r.ecc, r.lsn, r.sh),
               "DeleteRecord_Linking() ERROR  -----\r\n");
}

// Oldest means the lowest AvailCount, the row nearest to running out. That row merely selects the
// set: its companions are deleted too, even those with a higher count. Returns 0 when there is no
// row for this Ils.
int RemoveOldestLink(int ils) {
  Lock lk(DatabaseMutex());
  std::vector<LinkRow> rows;
  if (!ExcuteStatement(Sql("SELECT * FROM LinkingTable WHERE Ils=%d ORDER BY AvailCount LIMIT 1 ;", ils),
                       kResultLinks, &rows, 1) ||
      rows.empty())
    return 0;
  ALOGI("DeleteRecord_Linking Ils=%d ", ils);
  // Just the key fields are filled in, as DeleteRecord_Linking reads nothing else from the record.
  LinkSetRecord set;
  set.cid = uint8_t(rows[0].Cid);
  set.ecc = uint8_t(rows[0].Ecc);
  set.lsn = uint16_t(rows[0].Lsn);
  set.sh = uint8_t(rows[0].SH);
  return DeleteRecord_Linking(set, ils);
}

// Returns rows of both Ils values in no particular order, so a caller that needs one kind has to
// filter.
int GetLinkRows(std::vector<LinkRow>* out, int limit) {
  return ExcuteStatement("SELECT * FROM LinkingTable ;", kResultLinks, out, limit);
}

}  // namespace dab
