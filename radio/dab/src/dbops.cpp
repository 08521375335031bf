// Station database operations used by the tasks, the following logic and the
// command socket. Labels are bound parameters; numbers are formatted into the
// statements.
#include <dab/stationdb.h>

#include "dbutil.h"

#include <log/log.h>

#include <cstring>

#undef LOG_TAG
#define LOG_TAG "dabsvcd"

namespace dab {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

int setting(int index) { return Settings().get(index); }

Texts labels(const StationRecord& r) { return {r.Esblabel, r.Svclabel, r.Complabel}; }

// A single number from a query; -1 (logged) when no row came back.
int number(const std::string& sql, const Texts& texts = {}) {
  int n = 0;
  if (!ExcuteStatement(sql, kResultCount, &n, 1, texts)) {
    ALOGD("nCount:%d ---- return; \r\n", n);
    return -1;
  }
  return n;
}

int write(const std::string& sql, const char* error, const Texts& texts = {}) {
  if (DirectStatement(sql, texts)) return 1;
  ALOGE("%s", error);
  return 0;
}

}  // namespace

namespace {

// Uid 1 is the last service: a station stored into an empty table gets 2.
const char* const kStationUid =
    "(SELECT CASE WHEN coalesce(max(Uid), 0) < 1 AND coalesce((SELECT seq FROM sqlite_sequence WHERE "
    "name='EsbTable'), 0) < 1 THEN 2 END FROM EsbTable)";

int insert_row(const StationRecord& r, const char* uid) {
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

int UpdateRecord(const StationRecord& r, int uid) {
  int max = setting(DabSetting::SqMaxCount);
  std::string sql = Sql(
      "UPDATE EsbTable SET Freq = %d, Eid = %d, Ecc = ( CASE WHEN (%d=0) THEN Ecc ELSE %d END ), Esblabel = ?, "
      "Esbmask = %d, Esbcharset = %d, Sq = %d, Numcomp = %d, Sid = %d, Svclabel = ?, Svcmask = %d, "
      "Svccharset = %d, Sptyid = %d, Spty = %d, Dptyid = %d, Dpty = %d, Scid = %d, Intrcompid = %d, "
      "Complabel = ?, Compmask = %d, Compcharset = %d, Primaryflag = %d, Sctype = %d, Uatype = %d, Mech = %d, "
      "Subchid = %d, Ptlevel = %d, Tbd1 = %d, Tbd2 = %d, Tbd3 = %d, Tbd4 = %d, "
      "Sqcount = ( CASE WHEN (Sqcount<%d) THEN Sqcount+1 ELSE %d END ) WHERE Uid              =%d ; ",
      r.Freq, r.Eid, r.Ecc, r.Ecc, r.Esbmask, r.Esbcharset, r.Sq, r.Numcomp, r.Sid, r.Svcmask, r.Svccharset,
      r.Sptyid, r.Spty, r.Dptyid, r.Dpty, r.Scid, r.Intrcompid, r.Compmask, r.Compcharset, r.Primaryflag, r.Sctype,
      r.Uatype, r.Mech, r.Subchid, r.Ptlevel, int(r.Tbd1), int(r.Tbd2), int(r.Tbd3), int(r.Tbd4), max, max, uid);
  return write(sql, "UpdateRecord() ERROR  -----\r\n", labels(r));
}

int SaveLastInfo(const StationRecord& r) {
  Lock lk(DatabaseMutex());
  if (number("SELECT count(*) FROM View_LastInfo ;") > 0) {
    std::string sql = Sql(
        "UPDATE EsbTable SET Freq = %d, Eid = %d, Ecc = %d, Esblabel = ?, Esbmask = %d, Esbcharset = %d, Sq = %d, "
        "Numcomp = %d, Sid = %d, Svclabel = ?, Svcmask = %d, Svccharset = %d, Sptyid = %d, Spty = %d, "
        "Dptyid = %d, Dpty = %d, Scid = %d, Intrcompid = %d, Complabel = ?, Compmask = %d, Compcharset = %d, "
        "Primaryflag = %d, Sctype = %d, Uatype = %d, Mech = %d, Subchid = %d, Ptlevel = %d, Bitrate = %d, "
        "Asu = %d, Dcompid = %d, Tbd1 = %d, Tbd2 = %d, Tbd3 = %d, Tbd4 = %d, Sqcount = %d "
        "WHERE Uid              =1 ; ",
        r.Freq, r.Eid, r.Ecc, r.Esbmask, r.Esbcharset, r.Sq, r.Numcomp, r.Sid, r.Svcmask, r.Svccharset, r.Sptyid,
        r.Spty, r.Dptyid, r.Dpty, r.Scid, r.Intrcompid, r.Compmask, r.Compcharset, r.Primaryflag, r.Sctype,
        r.Uatype, r.Mech, r.Subchid, r.Ptlevel, int(r.Bitrate), r.Asu, int(r.Dcompid), int(r.Tbd1), int(r.Tbd2),
        int(r.Tbd3), int(r.Tbd4), int(r.Sqcount));
    return write(sql, "UpdateRecord() ERROR  -----\r\n", labels(r));
  }
  // The last service is row 1 even when other rows already exist.
  return insert_row(r, "1");
}

int DeleteByUid(int uid) {
  std::string sql = Sql("DELETE FROM EsbTable WHERE Uid=%d ; ", uid);
  if (DirectStatement(sql)) return 1;
  ALOGE("ERROR [%s]  -----\r\n", sql.c_str());
  return 0;
}

int DeleteByEnsemble(int freq, int eid) {
  std::string sql = Sql("DELETE FROM EsbTable WHERE Freq=%d AND Eid=%d AND Uid > 1 ; ", freq, eid);
  if (DirectStatement(sql)) return 1;
  ALOGE("ERROR [%s]  -----\r\n", sql.c_str());
  return 0;
}

int StoreStation(const StationRecord& r) {
  Lock lk(DatabaseMutex());
  int known = number(Sql("SELECT count(*)             FROM EsbTable              WHERE Freq=%d AND Eid=%d AND "
                         "Sid=%d AND Intrcompid=%d AND Uid > 1 ;",
                         r.Freq, r.Eid, r.Sid, r.Intrcompid));
  if (known > 0) {
    int uid = GetComponentUid(r.Freq, r.Eid, r.Sid, r.Intrcompid);
    int count = GetSqcount(r.Freq, r.Eid, r.Sid, r.Intrcompid);
    if (count <= setting(DabSetting::SqAvaiCount)) {
      // Seen too rarely to trust its history: start it again.
      if (!DeleteByUid(uid)) return 0;
      return InsertRecord(r);
    }
    return UpdateRecord(r, uid);
  }
  if (!InsertRecord(r)) return 0;
  if (CountEnsembles() > setting(DabSetting::DbMaxEnsemble) || CountStations() > setting(DabSetting::DbMaxRecord)) {
    StationRecord victim;
    // Row 1 (the last service) is never deleted by ensemble, so it cannot be
    // the victim: choosing it would evict nothing.
    if (ExcuteStatement("SELECT Freq, Eid FROM EsbTable WHERE Uid > 1 order by Sqcount, Uid ;", kResultStation,
                        &victim)) {
      ALOGI("GET_ITEM_MULTI [%d] [%d]\n", victim.Freq, victim.Eid);
      DeleteByEnsemble(victim.Freq, victim.Eid);
    }
  }
  return 1;
}

int DeleteStaleComponents(const StationRecord& r) {
  std::string sql = Sql("DELETE FROM EsbTable             WHERE Freq=%d AND Eid=%d AND Numcomp!=%d AND Uid > 1 ; ",
                        r.Freq, r.Eid, r.Numcomp);
  if (DirectStatement(sql)) return 1;
  ALOGE("ERROR [%s]  -----\r\n", sql.c_str());
  return 0;
}

int ClearOtherEnsembles(int freq, int eid) {
  std::string sql = Sql(
      "UPDATE EsbTable SET Sqcount = 0, Sq = 0             WHERE Freq = %d AND Eid != %d AND Uid > 1; ", freq, eid);
  if (DirectStatement(sql)) return 1;
  ALOGE("ERROR [%s]  -----\r\n", sql.c_str());
  return 0;
}

int DoSqcountPlusByEid(int freq, int eid) {
  std::string sql = Sql(
      "UPDATE EsbTable SET         Sqcount =         (         CASE         WHEN (Eid=%d) AND (Sqcount<%d) THEN "
      "Sqcount+1         WHEN (Eid!=%d) AND (Sqcount>%d) THEN Sqcount-1         ELSE Sqcount         END         ) "
      "        WHERE Freq = %d AND Uid > 1 ; ",
      eid, setting(DabSetting::SqMaxCount), eid, setting(DabSetting::SqMinCount), freq);
  return write(sql, "DoSqcountPlusByEid() ERROR  -----\r\n");
}

int SetSqByFreq(int freq, int sq, int step) {
  std::string sql = Sql(
      "UPDATE EsbTable SET Sq = %d, Sqcount = Sqcount + %d         WHERE Freq = %d  AND Sqcount < %d AND Uid > 1 ; ",
      sq, step, freq, setting(DabSetting::SqMaxCount));
  return write(sql, "SetSqByFreq() ERROR  -----\r\n");
}

int ResetSqByFreq(int freq, int step) {
  // A step above 1 must not take a row below the floor.
  int floor = setting(DabSetting::SqMinCount);
  std::string sql = Sql(
      "UPDATE EsbTable SET Sq = 0, Sqcount = max(Sqcount - %d, %d)         WHERE Freq = %d  AND Sqcount > %d AND Uid "
      "> 1 ; ",
      step, floor, freq, floor);
  return write(sql, "SetSqByFreq() ERROR  -----\r\n");
}

int SetSqAndCountByFreq(int freq, int sq, int count) {
  std::string sql = Sql(
      "UPDATE EsbTable SET Sq = %d, Sqcount = %d         WHERE Freq = %d  AND Sqcount < %d AND Uid > 1 ; ", sq,
      count, freq, setting(DabSetting::SqMaxCount));
  return write(sql, "SetSqByFreq() ERROR  -----\r\n");
}

int SetSqByEnsemble(int freq, int eid, int sq) {
  std::string sql = Sql("UPDATE EsbTable SET Sq = %d WHERE Freq = %d AND Eid = %d AND Uid > 1 ; ", sq, freq, eid);
  return write(sql, "SetSqByFreq() ERROR  -----\r\n");
}

int SetNumCompByEnsemble(int freq, int eid, int count) {
  std::string sql =
      Sql("UPDATE EsbTable SET Numcomp = %d WHERE Freq = %d AND Eid = %d AND Uid > 1 ; ", count, freq, eid);
  return write(sql, "SetNumCompByEnsemble() ERROR  -----\r\n");
}

int SetAsu(const StationRecord& r) {
  std::string sql = Sql("UPDATE EsbTable SET Asu = %d     WHERE Freq = %d AND Eid = %d AND Sid = %d ;", r.Asu, r.Freq,
                        r.Eid, r.Sid);
  return write(sql, "SetAsu() ERROR  -----\r\n");
}

int SetDcompid(const StationRecord& r) {
  std::string sql =
      Sql("UPDATE EsbTable SET Dcompid = %d     WHERE Freq = %d AND Eid = %d AND Sid = %d AND Intrcompid = %d ;",
          int(r.Dcompid), r.Freq, r.Eid, r.Sid, r.Intrcompid);
  return write(sql, "SetDcompid() ERROR  -----\r\n");
}

// ---- reads ----

int GetPrimaryStation(int freq, int eid, int sid, StationRecord* out) {
  return ExcuteStatement(Sql("SELECT * FROM EsbTable      WHERE Freq=%d AND Eid=%d AND Sid=%d AND Primaryflag=1 AND "
                             "Sq>0 AND Uid>1 ;",
                             freq, eid, sid),
                         kResultStation, out);
}

int GetAnnLabel(int freq, int eid, int subchid, StationRecord* out) {
  std::string sql = Sql("SELECT * FROM EsbTable     WHERE Freq=%d AND Eid=%d AND Subchid=%d ;", freq, eid, subchid);
  if (ExcuteStatement(sql, kResultStation, out)) return 1;
  ALOGE("GetAnnLabel Error : %s \r\n", sql.c_str());
  return 0;
}

int GetStationByService(int freq, int eid, int sid, StationRecord* out) {
  return ExcuteStatement(
      Sql("SELECT * FROM EsbTable      WHERE Freq=%d AND Eid=%d AND Sid=%d AND Uid>1 ;", freq, eid, sid),
      kResultStation, out);
}

int GetStationByUid(int uid, StationRecord* out) {
  return ExcuteStatement(Sql("SELECT * FROM  EsbTable WHERE Uid=%d ; ", uid), kResultStation, out);
}

int GetPresetByUid(int uid, StationRecord* out) {
  return ExcuteStatement(Sql("SELECT * FROM  PresetTable WHERE Uid=%d ; ", uid), kResultStation, out);
}

int CountStations() { return number("SELECT count(*) FROM EsbTable WHERE Uid > 1 ;"); }

int CountEnsembles() {
  return number("SELECT count(*) FROM (SELECT * FROM EsbTable WHERE Uid > 1 GROUP BY Freq, Eid);");
}

int CountAllRows() { return number("SELECT count(*)  FROM  EsbTable ; "); }

int CountSettings() { return number("SELECT count(*)  FROM  SettingTable ; "); }

int CountSettingRow(int uid) { return number(Sql("SELECT count(*) FROM SettingTable  WHERE Uid=%d ;", uid)); }

int GetSqcount(int freq, int eid, int sid, int intrcompid) {
  return number(Sql("SELECT Sqcount FROM EsbTable     WHERE Freq=%d AND Eid=%d AND Sid=%d AND Intrcompid=%d AND "
                    "Uid>1 ; ",
                    freq, eid, sid, intrcompid));
}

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
  std::string sql = "INSERT INTO SettingTable VALUES ( null";
  for (int i = 1; i <= kSettingCount; i++) sql += Sql(",%d", setting(i));
  sql += " ) ;";
  return write(sql, "InsertRecord_Setting() ERROR  -----\r\n");
}

int UpdateRecord_Setting() {
  std::string sql = "UPDATE SettingTable SET ";
  for (int i = 1; i <= kSettingCount; i++) sql += Sql("%s%s = %d", i > 1 ? ", " : "", SettingName(i), setting(i));
  sql += " WHERE Uid = 1 ;";
  return write(sql, "UpdateRecord_Setting() ERROR  -----\r\n");
}

int SaveSettings() {
  Lock lk(DatabaseMutex());
  return CountSettingRow(1) > 0 ? UpdateRecord_Setting() : InsertRecord_Setting();
}

int LoadSettings() {
  Lock lk(DatabaseMutex());
  if (CountSettings() <= 0) return 0;
  return ExcuteStatement("SELECT * FROM  SettingTable WHERE Uid=1 ; ", kResultSettings, &Settings());
}

// ---- navigation ----

namespace {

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

int current_list_uid(const StationRecord& c) {
  return number("SELECT Uid FROM View_Stationlist     WHERE Sid=" + std::to_string(c.Sid) + " AND Complabel=?; ",
                {c.Complabel});
}

int load_uid(int uid, StationRecord* out, int* out_uid) {
  if (uid <= 0 || !GetStationByUid(uid, out)) return 0;
  if (out_uid) *out_uid = uid;
  return 1;
}

}  // namespace

int Change_Next_by_All_Esb(const StationRecord& current, int up, StationRecord* out, int* out_uid) {
  Lock lk(DatabaseMutex());
  std::vector<int> ids;
  ExcuteStatement("SELECT Uid FROM View_Stationlist             ORDER BY LTRIM(Svclabel) COLLATE NOCASE, "
                  "Primaryflag DESC, LTRIM(Complabel) COLLATE NOCASE; ",
                  kResultIds, &ids, kMaxList);
  int uid = neighbour(ids, current_list_uid(current), up);
  if (uid > 0) {
    if (load_uid(uid, out, out_uid)) return 1;
  } else {
    // Not in the list: the nearest entry by frequency in the key's direction.
    std::vector<StationRecord> rows;
    if (up) {
      if (!ExcuteStatement(Sql("SELECT * FROM  View_Stationlist WHERE Freq>=%d ORDER BY Freq; ", current.Freq),
                           kResultStations, &rows, 1))
        ExcuteStatement("SELECT * FROM  View_Stationlist ORDER BY Freq; ", kResultStations, &rows, 1);
    } else {
      if (!ExcuteStatement(Sql("SELECT * FROM  View_Stationlist WHERE Freq<=%d ORDER BY Freq DESC; ", current.Freq),
                           kResultStations, &rows, 1))
        ExcuteStatement("SELECT * FROM  View_Stationlist ORDER BY Freq DESC; ", kResultStations, &rows, 1);
    }
    if (!rows.empty()) {
      *out = rows[0];
      if (out_uid) *out_uid = GetComponentUid(out->Freq, out->Eid, out->Sid, out->Intrcompid);
      return 1;
    }
  }
  ALOGE("Change_Next_by_All_Esb ERROR !! \n");
  return 0;
}

int Change_Next_by_PTY(const StationRecord& current, int up, StationRecord* out, int* out_uid) {
  Lock lk(DatabaseMutex());
  if (current.Tbd1 == 0) {
    ALOGE("Tbd1 value is None \n");
    return 0;
  }
  int pty = int(current.Tbd1);
  if (number(Sql("SELECT count(*)  FROM  View_Stationlist WHERE Tbd1=%d ; ", pty)) > 0) {
    std::vector<int> ids;
    ExcuteStatement(Sql("SELECT Uid FROM View_Stationlist WHERE Tbd1 = %d             ORDER BY LTRIM(Svclabel) "
                        "COLLATE NOCASE, Primaryflag DESC, LTRIM(Complabel) COLLATE NOCASE; ",
                        pty),
                    kResultIds, &ids, kMaxList);
    int cur = current_list_uid(current);
    int uid = neighbour(ids, cur, up);
    if (uid < 0) uid = up ? ids.front() : ids.back();
    if (load_uid(uid, out, out_uid)) return 1;
  }
  ALOGE("Change_Next_by_PTY ERROR !! \n");
  return 0;
}

int Change_Next_by_Preset(const StationRecord& current, int up, StationRecord* out, int* out_uid) {
  Lock lk(DatabaseMutex());
  if (number("SELECT count(*) FROM PresetTable WHERE Eid != 0 ; ") > 0) {
    std::vector<int> ids;
    ExcuteStatement("SELECT Uid FROM PresetTable WHERE Eid != 0 ORDER BY Uid; ", kResultIds, &ids, kMaxList);
    int cur = GetPresetUid(current.Freq, current.Eid, current.Sid, current.Intrcompid);
    int uid = neighbour(ids, cur, up);
    if (uid < 0 && !ids.empty()) uid = up ? ids.front() : ids.back();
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

int GetTargetFromFTP(FollowingTarget* out) {
  Lock lk(DatabaseMutex());
  std::vector<FollowingTarget> rows;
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

int GetTargetList(int max_priority, std::vector<FollowingTarget>* out) {
  return ExcuteStatement(Sql("SELECT * FROM  View_TargetList WHERE Priority<=%d AND Sq>=%d     ORDER BY Sqsep, "
                             "Priority, Sq DESC ; ",
                             max_priority, setting(DabSetting::SeekStopLevel)),
                         kResultTargets, out, kMaxTargets);
}

int GetBestTarget(StationRecord* out) {
  Lock lk(DatabaseMutex());
  FollowingTarget t;
  if (!ExcuteStatement("SELECT * FROM  View_TargetList WHERE Sqsep=0         ORDER BY Priority, Sq DESC ; ",
                       kResultTarget, &t))
    return 0;
  return ExcuteStatement(Sql("SELECT * FROM  EsbTable                     WHERE Uid>1 AND Freq=%d AND Eid=%d AND "
                             "Sid=%d AND Ecc=%d ; ",
                             t.Freq, t.Eid, t.Sid, t.Ecc),
                         kResultStation, out);
}

int CountFMTargets(int pi, int sh) {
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

int UpdateRecord_DelayMemory(const DelayMemDab& d) {
  std::string sql =
      d.Cq <= setting(DabSetting::DDFPrepForBlendCQ)
          ? Sql("UPDATE DelayDABTable SET         Delay=%d, Cq=%d         WHERE Eid=%d AND Sid=%d AND TEid=%d AND "
                "TSid=%d ; ",
                d.Delay, d.Cq, d.Eid, d.Sid, d.TEid, d.TSid)
          : Sql("UPDATE DelayDABTable SET         Delay=%d, Level=%d, Cq=%d         WHERE Eid=%d AND Sid=%d AND "
                "TEid=%d AND TSid=%d ; ",
                d.Delay, d.Level, d.Cq, d.Eid, d.Sid, d.TEid, d.TSid);
  return write(sql, "UpdateRecord_DelayMemory() ERROR  -----\r\n");
}

int UpdateRecord_DelayMemoryFM(const DelayMemFm& d) {
  std::string sql =
      d.Cq <= setting(DabSetting::DFFPrepForBlendCQ)
          ? Sql("UPDATE DelayFMTable SET         Delay=%d, Cq=%d         WHERE Eid=%d AND Sid=%d AND Picode=%d ; ",
                d.Delay, d.Cq, d.Eid, d.Sid, d.Picode)
          : Sql("UPDATE DelayFMTable SET         Delay=%d, Level=%d, Cq=%d         WHERE Eid=%d AND Sid=%d AND "
                "Picode=%d ; ",
                d.Delay, d.Level, d.Cq, d.Eid, d.Sid, d.Picode);
  return write(sql, "UpdateRecord_DelayMemoryFM() ERROR  -----\r\n");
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

int GetDelayDabOthers(int eid, int sid, int teid, int tsid, std::vector<DelayMemDab>* out, int limit) {
  return ExcuteStatement(Sql("SELECT * FROM DelayDABTable                         WHERE Eid=%d AND Sid=%d AND "
                             "(TEid!=%d OR TSid!=%d);",
                             eid, sid, teid, tsid),
                         kResultDelayDab, out, limit);
}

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
  return write("UPDATE LinkingTable SET         AvailCount = CASE WHEN (AvailCount>0) THEN AvailCount-1 ELSE 0 END,  "
               "       LA = CASE WHEN (AvailCount<=1) THEN 0 ELSE LA END ; ",
               "DoAllAvaicountMinusOne() ERROR  -----\r\n");
}

// ---- link sets ----

namespace {

constexpr int kLinkRowsNational = 3200;
constexpr int kLinkRowsInternational = 800;

int delete_inactive(const LinkSetRecord& r, int ils) {
  return write(Sql("DELETE FROM LinkingTable                     WHERE Ils=%d AND Cid=%d AND Ecc=%d AND Lsn=%d AND "
                   "SH=%d AND ActiveMark=0 ; ",
                   ils, r.cid, r.ecc, r.lsn, r.sh),
               "StoreLinkSet() ERROR  -----\r\n");
}

}  // namespace

int StoreLinkSet(const LinkSetRecord& r, int withIds, int ils) {
  Lock lk(DatabaseMutex());
  if (r.cid == 0 || r.ecc == 0 || r.lsn == 0) {
    ALOGE("Error Linking Data Cid : %d, Ecc : %d, LSN : %d", r.cid, r.ecc, r.lsn);
    return 0;
  }
  if (withIds) {
    if (r.cn == 0) {
      delete_inactive(r, ils);
      write(Sql("UPDATE LinkingTable SET ActiveMark=0                     WHERE Ils=%d AND Cid=%d AND Ecc=%d AND "
                "Lsn=%d AND SH=%d AND IdLQ=1 ; ",
                ils, r.cid, r.ecc, r.lsn, r.sh),
            "StoreLinkSet() ERROR  -----\r\n");
    }
    int limit = ils ? kLinkRowsInternational : kLinkRowsNational;
    if (number(Sql("SELECT count(*) FROM LinkingTable WHERE Ils=%d;", ils)) >= limit) RemoveOldestLink(ils);
    return StoreLinkIds(r, ils);
  }
  if (r.cn == 0) return DeleteRecord_Linking(r, ils);
  delete_inactive(r, ils);
  int left = number(Sql("SELECT count(*)                     FROM LinkingTable                     WHERE Ils=%d AND "
                        "Cid=%d AND Ecc=%d AND Lsn=%d AND SH=%d ;",
                        ils, r.cid, r.ecc, r.lsn, r.sh));
  if (left <= 0) return 1;
  return write(Sql("UPDATE LinkingTable SET LA=%d, AvailCount=5, ActiveMark=1             WHERE Ils=%d AND Lsn=%d "
                   "AND Cid=%d AND Ecc=%d AND SH=%d AND IdLQ=%d ; ",
                   r.la, ils, r.lsn, r.cid, r.ecc, r.sh, r.idlq),
               "StoreLinkSet() ERROR  -----\r\n");
}

int StoreLinkIds(const LinkSetRecord& r, int ils) {
  Lock lk(DatabaseMutex());
  int ok = 1;
  int n = r.count < kLinkIds ? r.count : kLinkIds;
  for (int i = 0; i < n; i++) {
    int sid = int(r.ids[i].id);
    int found = number(Sql("SELECT count(*)                     FROM LinkingTable                     WHERE Ils=%d AND "
                           "Cid=%d AND Ecc=%d AND Lsn=%d AND SH=%d AND IdLQ=%d AND Sid=%d ;",
                           ils, r.cid, r.ecc, r.lsn, r.sh, r.idlq, sid));
    if (found > 0) {
      std::string sql =
          r.deadLink
              ? Sql("UPDATE LinkingTable SET LA=%d, AvailCount=5, DeadLink=1, ActiveMark=1                 WHERE "
                    "Ils=%d AND Lsn=%d AND Cid=%d AND Ecc=%d AND SH=%d AND IdLQ=%d AND Sid=%d ; ",
                    r.la, ils, r.lsn, r.cid, r.ecc, r.sh, r.idlq, sid)
              : Sql("UPDATE LinkingTable SET LA=%d, AvailCount=5, DeadLink=%d, ActiveMark=1                 WHERE "
                    "Ils=%d AND Lsn=%d AND Cid=%d AND Ecc=%d AND SH=%d AND IdLQ=%d AND Sid=%d ; ",
                    r.la, r.deadLink, ils, r.lsn, r.cid, r.ecc, r.sh, r.idlq, sid);
      ok &= write(sql, "StoreLinkIds() ERROR  -----\r\n");
      continue;
    }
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

int RemoveOldestLink(int ils) {
  Lock lk(DatabaseMutex());
  std::vector<LinkRow> rows;
  if (!ExcuteStatement(Sql("SELECT * FROM LinkingTable WHERE Ils=%d ORDER BY AvailCount LIMIT 1 ;", ils),
                       kResultLinks, &rows, 1) ||
      rows.empty())
    return 0;
  ALOGI("DeleteRecord_Linking Ils=%d ", ils);
  LinkSetRecord set;
  set.cid = uint8_t(rows[0].Cid);
  set.ecc = uint8_t(rows[0].Ecc);
  set.lsn = uint16_t(rows[0].Lsn);
  set.sh = uint8_t(rows[0].SH);
  return DeleteRecord_Linking(set, ils);
}

int GetLinkRows(std::vector<LinkRow>* out, int limit) {
  return ExcuteStatement("SELECT * FROM LinkingTable ;", kResultLinks, out, limit);
}

}  // namespace dab
