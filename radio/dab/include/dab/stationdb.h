#pragma once
// The station database: SQLite file "/dab/DABdata.db" (under the path root)
// with its saved copies in "/data/data/dab", the statement helpers, start-up
// validation and table migration, views, backup, restore and export, and the
// operations the tasks use. One connection per process, guarded by a
// recursive mutex that every helper holds for its whole run.
#include <dab/records.h>

#include <sqlite3.h>

#include <ctime>
#include <mutex>
#include <string>
#include <vector>

namespace dab {

// Texts bound to the statement's "?" parameters, in order (labels).
using Texts = std::vector<std::string>;

// Result kinds of ExcuteStatement and what `record` points to.
enum ResultKind : int {
  kResultText = 1,        // std::string: first column of the first row
  kResultCount = 2,       // int: first column of the first row
  kResultStation = 3,     // StationRecord: first row (EsbTable/PresetTable columns)
  kResultIds = 4,         // std::vector<int>: first column of up to `limit` rows
  kResultSettings = 5,    // DabSettings: a SettingTable row
  kResultTarget = 6,      // FollowingTarget: first row
  kResultTargets = 7,     // std::vector<FollowingTarget>: up to `limit` rows
  kResultStations = 8,    // std::vector<StationRecord>: up to `limit` rows
  kResultDelayDab = 9,    // std::vector<DelayMemDab>: up to `limit` rows
  kResultDelayFm = 10,    // std::vector<DelayMemFm>: up to `limit` rows
  kResultLinks = 11,      // std::vector<LinkRow>: up to `limit` rows
};

// A link set as heard: ids are DAB service ids or FM PI codes.
struct LinkId {
  uint8_t ecc;
  uint32_t id;
};
constexpr int kLinkIds = 16;
struct LinkSetRecord {
  uint8_t availCount = 5;
  uint8_t cid = 0, ecc = 0;
  uint16_t lsn = 0;
  uint8_t sh = 0, cn = 0, la = 0, idlq = 0, ils = 0;
  uint8_t deadLink = 0;
  uint8_t count = 0;
  LinkId ids[kLinkIds] = {};
};

// One LinkingTable row.
struct LinkRow {
  int32_t Ils, AvailCount, Cid, Ecc, Lsn, SH, CN, LA, IdLQ, IntrEcc, Sid, DeadLink, ActiveMark;
};

// One scan's or check's work on the station database (an ensemble stored,
// a frequency's qualities refreshed): its statements run as one transaction,
// committed only when what the tables hold differs at its end, so changes
// that cancel out within it (a count lowered and raised again, a row
// deleted and put back as it was) write nothing to the file. Holds the
// database lock for its whole life; a work begun inside another joins it.
// Without a connection that can write it changes nothing.
class StationWork {
 public:
  StationWork();
  ~StationWork();
  StationWork(const StationWork&) = delete;
  StationWork& operator=(const StationWork&) = delete;

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  bool began_ = false;
  std::string before_;  // the tables' digest at the start
};

// Statement helpers.
int DirectStatement(const std::string& sql, const Texts& texts = {});
int ExcuteStatement(const std::string& sql, int kind, void* record, int limit = 1, const Texts& texts = {});
int Execute(sqlite3_stmt* stmt);
int NextRow(sqlite3_stmt* stmt);
int CreateTable(const char* name, const char* create_sql, int migrate);
int CreateView(const char* name, const std::string& create_sql);
int DropTable(const char* name);
int DropView(const char* name);

int OpenDatabase(const char* system_path);
void CloseDatabase();
// The daemon's stop: what the write-ahead log holds is folded into the file
// (waiting a bounded while for other readers) and the log emptied, then the
// connection is closed. False, with a line, when the log still holds some
// of it (it stays beside the file, as durable as before).
bool CloseDatabaseAtStop();
bool DatabaseIsOpen();
// The start sequence: validate (up to 10 attempts), migrate, settings, views.
// 1 when the engine has a database afterwards.
int OpenStationDatabase();
int CreateAllViews();
int RecreateListViews();
int RebuildFTP();
std::recursive_mutex& DatabaseMutex();

// Create statements of the six tables, by name.
const char* TableStatement(const char* name);

// Files (system paths).
int DAB_CopyFile(const char* src, const char* dst, int make_readable);
int DAB_RemoveFile(const char* path);
// The file and the journals SQLite keeps beside it.
int DAB_RemoveDatabaseFiles(const char* path);
// Saves the working databases beside the saved copies and renames them into
// place (the previous saved copy becomes the backup); a copy that does not
// read back replaces nothing. asked_by_timer: the save the backup timer
// asks for (after the scans' stores, a choice); while it finds nothing new
// its lines fold as a round's (steadylog.h).
int DAB_BackupDatabase(bool asked_by_timer = false);
// Brings back the saved copy, or its backup when the saved copy does not
// read back: the station database's copy is renamed into place, its
// journals removed first; the preset database is written through SQLite in
// place, its program's log left to it. With neither, a working station
// database that reads back is kept, else removed.
int DAB_RestoreDatabase();
// The reset of the radio application's preset file: a database is emptied
// through SQLite as a whole (its file and log stay), other bytes removed.
int DAB_ResetPresetDatabase();
int ExportDatabase(int port);
// Names on the stick carry the local time of `when`; a pair whose name is
// taken gets the next free "_<n>", never replacing a file there.
int ExportDatabaseAt(int port, time_t when);

// Test seam for migration: called before each step of a table's migration
// (1 rename, 2 create, 3 columns, 4 copy, 5 drop old, 6 commit); a non-zero
// return fails that step.
using MigrationHook = int (*)(const char* table, int step);
void SetMigrationHook(MigrationHook hook);

// ---- Operations ----
int InsertRecord(const StationRecord& row);
int UpdateRecord(const StationRecord& row, int uid);
int SaveLastInfo(const StationRecord& row);
int StoreStation(const StationRecord& row);
int DeleteByEnsemble(int freq, int eid);
int DeleteByUid(int uid);
// The rows of row's ensemble (its Freq and Eid) that a store left out: those
// whose Numcomp differs from row's and those whose Uid is not in `kept`.
int DeleteStaleComponents(const StationRecord& row, const std::vector<int>& kept);
int ClearOtherEnsembles(int freq, int eid);
int DoSqcountPlusByEid(int freq, int eid);
int SetSqByFreq(int freq, int sq, int step);
int ResetSqByFreq(int freq, int step);
// ResetSqByFreq then SetSqByFreq as one write: a frequency reported changed
// and found at once.
int ResetThenSetSqByFreq(int freq, int sq, int step);
int SetSqAndCountByFreq(int freq, int sq, int count);
int SetSqByEnsemble(int freq, int eid, int sq);
int SetNumCompByEnsemble(int freq, int eid, int count);
int SetAsu(const StationRecord& row);
int SetDcompid(const StationRecord& row);

// Reads of station rows.
int GetPrimaryStation(int freq, int eid, int sid, StationRecord* out);
int GetAnnLabel(int freq, int eid, int subchid, StationRecord* out);
int GetStationByService(int freq, int eid, int sid, StationRecord* out);
int GetStationByUid(int uid, StationRecord* out);
int GetPresetByUid(int uid, StationRecord* out);
// Counts and ids (-1 when the query fails).
int CountStations();        // rows other than the last service
int CountEnsembles();       // distinct (Freq, Eid) among them
int CountAllRows();
int CountSettings();
int CountSettingRow(int uid);
int GetSqcount(int freq, int eid, int sid, int intrcompid);
int GetPresetUid(int freq, int eid, int sid, int intrcompid);
int GetPrimaryUid(int freq, int eid, int sid);
int GetComponentUid(int freq, int eid, int sid, int intrcompid);
// 1 when no stored row on freq has a listed service, else 2 when the target list
// has, else 3.
int GetLivingMark(int freq);
int CountTargetsOf(int freq, int eid, int sid, int ecc);

// Settings.
int InsertRecord_Setting();
int UpdateRecord_Setting();
int SaveSettings();
int LoadSettings();

// Station list navigation from `current` (up: 1, down: 0); the chosen row
// goes to out and its Uid to out_uid (may be NULL). 1 when one was found.
int Change_Next_by_All_Esb(const StationRecord& current, int up, StationRecord* out, int* out_uid = nullptr);
int Change_Next_by_PTY(const StationRecord& current, int up, StationRecord* out, int* out_uid = nullptr);
int Change_Next_by_Preset(const StationRecord& current, int up, StationRecord* out, int* out_uid = nullptr);

// Following targets.
int GetTargetFromFTP(FollowingTarget* out);
int InsertRecord_FTP(const FollowingTarget& t);
int GetTargetList(int max_priority, std::vector<FollowingTarget>* out);
int GetBestTarget(StationRecord* out);
int CountFMTargets(int pi, int sh);

// Delay memory.
int InsertRecord_Delay(const DelayMemDab& d);
int InsertRecord_DelayMemoryFM(const DelayMemFm& d);
int UpdateRecord_DelayMemory(const DelayMemDab& d);
int UpdateRecord_DelayMemoryFM(const DelayMemFm& d);
int CountDelayDab(int eid, int sid, int teid, int tsid);
int CountDelayFm(int eid, int sid, int picode);
int CountDelayFmAll();
int CountDelayDabAll();
int CountDelayDabFrom(int eid, int sid);
int GetDelayDab(int eid, int sid, int teid, int tsid, DelayMemDab* out);
int GetDelayFm(int eid, int sid, int picode, DelayMemFm* out);
int GetDelayDabFrom(int eid, int sid, std::vector<DelayMemDab>* out, int limit);
int GetDelayDabOthers(int eid, int sid, int teid, int tsid, std::vector<DelayMemDab>* out, int limit);
int TrimDelayDab(int count);  // removes the `count` oldest rows
int TrimDelayFm(int count);

// Links.
int DoAllAvaicountMinusOne();
// Storage of a link set (with or without its id list) under the database
// mutex; 0 when the set lacks Cid, Ecc or Lsn or a statement fails.
int StoreLinkSet(const LinkSetRecord& r, int withIds, int ils);
int StoreLinkIds(const LinkSetRecord& r, int ils);
int DeleteRecord_Linking(const LinkSetRecord& r, int ils);
// Removes the whole set of the row with the lowest AvailCount.
int RemoveOldestLink(int ils);
// LinkingTable rows, up to `limit`.
int GetLinkRows(std::vector<LinkRow>* out, int limit);

}  // namespace dab
