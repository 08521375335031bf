// Station database core: connection, statement helpers, schema, start-up,
// views, file copies, backup, restore and export.
#include <dab/link.h>
#include <dab/stationdb.h>
#include <dab/steadylog.h>

#include "dbutil.h"

#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/fixedfile.h>
#include <hu/fixedsqlite.h>
#include <hu/pathroot.h>
#include <hu/sqlitenames.h>
#include <log/log.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#undef LOG_TAG
#define LOG_TAG "dabsvcd"

namespace dab {

namespace {

struct Database {
  sqlite3* db = nullptr;
  std::string path;  // system path
  std::recursive_mutex mu;
  // The start met a storage error, not damage: the file is kept as it is and
  // read read-only (or not at all), and a write first tries to open it for
  // writing again.
  bool waiting_for_storage = false;
  // The saved copy could not be brought back at the start for a storage
  // error: it is, before the working file is first written.
  bool restore_pending = false;
  // The restore's rename is in place but its folder was not synced: synced
  // again before the working file is first written.
  bool restore_unsynced = false;
  std::string cause;  // of the last failed attempt to write, as logged
  int work_depth = 0;  // StationWork scopes open, under mu
  uint64_t saves_with_news = 0;  // saves that wrote or failed to write something
};

Database& Db() {
  static Database d;
  return d;
}

MigrationHook g_hook = nullptr;

constexpr int kAttempts = 100;
// The span those attempts take 1 ms apart: what a storage failure rests in all.
constexpr int kStorageRestMs = kAttempts * 1;
constexpr mode_t kFileMode = 0660;  // the radio application shares the group
constexpr mode_t kDirMode = 0770;

// "/dab" is shared with the radio application (the group), and with it the
// saved copies' folder: every fixed name there is opened without following
// a link. The daemon's own files must be its own; the radio application's
// (its presets, the analog database) are only read, and a link at their
// names is refused, not removed. SQLite opens only the daemon's own
// databases, each with the journal, WAL and shared memory beside it by the
// same rules (hu_fixed_sqlite_vfs).
const char* const kDbPath = "/dab/DABdata.db";
const char* const kPresetPath = "/dab/DABpreset.db";
const char* const kSaveDir = "/data/data/dab";

int busy_handler(void*, int count) {
  if (count < 100) {
    ALOGW("hits SQLITE_BUSY %d times, retry again.\n", count);
    hu_msleep(10);
    return 1;
  }
  ALOGE("Error: retried %d times exit.\n", count);
  return 0;
}

// Statement object: finalizes on destruction.
class Statement {
 public:
  Statement() = default;
  ~Statement() {
    if (s_) {
      sqlite3_reset(s_);
      sqlite3_finalize(s_);
    }
  }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  int prepare(sqlite3* db, const std::string& sql, const Texts& texts) {
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr);
    if (rc != SQLITE_OK) return rc;
    for (size_t i = 0; i < texts.size(); i++) {
      rc = sqlite3_bind_text(s_, int(i + 1), texts[i].c_str(), -1, SQLITE_TRANSIENT);
      if (rc != SQLITE_OK) return rc;
    }
    return SQLITE_OK;
  }
  sqlite3_stmt* get() const { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
};

bool step_ok(int rc) { return rc == SQLITE_OK || rc == SQLITE_ROW || rc == SQLITE_DONE; }

// One prepare and step; the SQLite result.
int run_once(const std::string& sql) {
  Database& d = Db();
  if (!d.db) return SQLITE_MISUSE;
  Statement st;
  int rc = st.prepare(d.db, sql, {});
  if (rc != SQLITE_OK) return rc;
  return sqlite3_step(st.get());
}

void map_station(sqlite3_stmt* s, StationRecord* r) {
  ClearStation(r);
  int n = sqlite3_column_count(s);
  for (int c = 0; c < n; c++) {
    const char* name = sqlite3_column_name(s, c);
    int v = sqlite3_column_int(s, c);
    const char* t = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
    if (!name) continue;
#define INT_FIELD(f)                 \
  if (strcmp(name, #f) == 0) {       \
    r->f = decltype(r->f)(v);        \
    continue;                        \
  }
#define TEXT_FIELD(f)                \
  if (strcmp(name, #f) == 0) {       \
    SetLabel(r->f, t ? t : "");      \
    continue;                        \
  }
    INT_FIELD(Freq) INT_FIELD(Eid) INT_FIELD(Ecc) TEXT_FIELD(Esblabel) INT_FIELD(Esbmask) INT_FIELD(Esbcharset)
    INT_FIELD(Sq) INT_FIELD(Numcomp) INT_FIELD(Sid) TEXT_FIELD(Svclabel) INT_FIELD(Svcmask) INT_FIELD(Svccharset)
    INT_FIELD(Sptyid) INT_FIELD(Spty) INT_FIELD(Dptyid) INT_FIELD(Dpty) INT_FIELD(Scid) INT_FIELD(Intrcompid)
    TEXT_FIELD(Complabel) INT_FIELD(Compmask) INT_FIELD(Compcharset) INT_FIELD(Primaryflag) INT_FIELD(Sctype)
    INT_FIELD(Uatype) INT_FIELD(Mech) INT_FIELD(Subchid) INT_FIELD(Ptlevel) INT_FIELD(Bitrate) INT_FIELD(Asu)
    INT_FIELD(Dcompid) INT_FIELD(Tbd1) INT_FIELD(Tbd2) INT_FIELD(Tbd3) INT_FIELD(Tbd4) INT_FIELD(Sqcount)
#undef INT_FIELD
#undef TEXT_FIELD
  }
}

int col_by_name(sqlite3_stmt* s, const char* name, int fallback) {
  int n = sqlite3_column_count(s);
  for (int c = 0; c < n; c++) {
    const char* cn = sqlite3_column_name(s, c);
    if (cn && strcmp(cn, name) == 0) return sqlite3_column_int(s, c);
  }
  return fallback < n ? sqlite3_column_int(s, fallback) : 0;
}

void map_target(sqlite3_stmt* s, FollowingTarget* t) {
  t->Freq = col_by_name(s, "Freq", 0);
  t->Eid = col_by_name(s, "Eid", 1);
  t->Sid = col_by_name(s, "Sid", 2);
  t->Ecc = col_by_name(s, "Ecc", 3);
  t->Sq = col_by_name(s, "Sq", 4);
  t->Priority = col_by_name(s, "Priority", 5);
  t->Sqsep = col_by_name(s, "Sqsep", 6);
}

void map_settings(sqlite3_stmt* s, DabSettings* set) {
  int n = sqlite3_column_count(s);
  for (int c = 0; c < n; c++) {
    const char* cn = sqlite3_column_name(s, c);
    for (int i = 1; cn && i <= kSettingCount; i++)
      if (strcmp(cn, SettingName(i)) == 0) set->set(i, sqlite3_column_int(s, c));
  }
}

// Maps one row; false when the kind takes no further rows.
bool map_row(sqlite3_stmt* s, int kind, void* rec, int rows, int limit) {
  switch (kind) {
    case kResultText: {
      const char* t = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
      *static_cast<std::string*>(rec) = t ? t : "";
      return false;
    }
    case kResultCount:
      *static_cast<int*>(rec) = sqlite3_column_int(s, 0);
      return false;
    case kResultStation:
      map_station(s, static_cast<StationRecord*>(rec));
      return false;
    case kResultSettings:
      map_settings(s, static_cast<DabSettings*>(rec));
      return false;
    case kResultTarget:
      map_target(s, static_cast<FollowingTarget*>(rec));
      return false;
    case kResultIds:
      static_cast<std::vector<int>*>(rec)->push_back(sqlite3_column_int(s, 0));
      break;
    case kResultTargets: {
      FollowingTarget t;
      map_target(s, &t);
      static_cast<std::vector<FollowingTarget>*>(rec)->push_back(t);
      break;
    }
    case kResultStations: {
      StationRecord r;
      map_station(s, &r);
      static_cast<std::vector<StationRecord>*>(rec)->push_back(r);
      break;
    }
    case kResultDelayDab: {
      DelayMemDab d{col_by_name(s, "Eid", 0),   col_by_name(s, "Sid", 1),   col_by_name(s, "TEid", 2),
                    col_by_name(s, "TSid", 3),  col_by_name(s, "Delay", 4), col_by_name(s, "Level", 5),
                    col_by_name(s, "Cq", 6)};
      static_cast<std::vector<DelayMemDab>*>(rec)->push_back(d);
      break;
    }
    case kResultDelayFm: {
      DelayMemFm d{col_by_name(s, "Eid", 0),   col_by_name(s, "Sid", 1),   col_by_name(s, "Picode", 2),
                   col_by_name(s, "Delay", 3), col_by_name(s, "Level", 4), col_by_name(s, "Cq", 5)};
      static_cast<std::vector<DelayMemFm>*>(rec)->push_back(d);
      break;
    }
    case kResultLinks: {
      LinkRow l{col_by_name(s, "Ils", 0),    col_by_name(s, "AvailCount", 1), col_by_name(s, "Cid", 2),
                col_by_name(s, "Ecc", 3),    col_by_name(s, "Lsn", 4),        col_by_name(s, "SH", 5),
                col_by_name(s, "CN", 6),     col_by_name(s, "LA", 7),         col_by_name(s, "IdLQ", 8),
                col_by_name(s, "IntrEcc", 9), col_by_name(s, "Sid", 10),      col_by_name(s, "DeadLink", 11),
                col_by_name(s, "ActiveMark", 12)};
      static_cast<std::vector<LinkRow>*>(rec)->push_back(l);
      break;
    }
    default:
      return false;
  }
  return rows + 1 < limit;
}

void clear_list(int kind, void* rec) {
  switch (kind) {
    case kResultIds: static_cast<std::vector<int>*>(rec)->clear(); break;
    case kResultTargets: static_cast<std::vector<FollowingTarget>*>(rec)->clear(); break;
    case kResultStations: static_cast<std::vector<StationRecord>*>(rec)->clear(); break;
    case kResultDelayDab: static_cast<std::vector<DelayMemDab>*>(rec)->clear(); break;
    case kResultDelayFm: static_cast<std::vector<DelayMemFm>*>(rec)->clear(); break;
    case kResultLinks: static_cast<std::vector<LinkRow>*>(rec)->clear(); break;
    default: break;
  }
}

std::string host(const char* system_path) { return hu::path(system_path); }

// The first column of the first row as text ("" when none).
std::string first_text(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(s, 0);
    if (t) out = reinterpret_cast<const char*>(t);
  }
  sqlite3_finalize(s);
  return out;
}

// True when the file runs on a write-ahead log; *failed when the question
// itself failed (the file could not be read or its log not made).
bool set_journal(sqlite3* db, bool* failed = nullptr) {
  std::string mode = first_text(db, "PRAGMA journal_mode=WAL;");
  if (failed) *failed = mode.empty();
  bool wal = mode == "wal";
  sqlite3_exec(db, wal ? "PRAGMA synchronous=NORMAL;" : "PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  return wal;
}

// The syncs below take the device-file seam's faults (HU_DEV_SYNC on the
// file's or the folder's system path) as failures of the medium.

// Syncs a file's bytes; false (errno set) when they may not be on the medium.
bool sync_file(const std::string& system_path) {
  int err = hu_dev_take_fault(system_path.c_str(), HU_DEV_SYNC, 0);
  if (!err) {
    int fd = hu_fixed_open(host(system_path.c_str()).c_str(), O_RDONLY, 0, HU_FIXED_KEEP_LINK);
    err = fd < 0 ? errno : fsync(fd) != 0 ? errno : 0;
    if (fd >= 0) close(fd);
  }
  errno = err;
  return err == 0;
}

// Syncs the folder that holds a file's name: a new file, a rename or a
// removal is on the medium only then. False (errno set) when it failed; a
// file system that cannot sync folders (EINVAL) has nothing to wait for.
bool sync_folder_of(const std::string& system_path) {
  size_t slash = system_path.find_last_of('/');
  std::string dir = slash == std::string::npos || slash == 0 ? "/" : system_path.substr(0, slash);
  int err = hu_dev_take_fault(dir.c_str(), HU_DEV_SYNC, 0);
  if (!err) {
    int dfd = open(host(dir.c_str()).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    err = dfd < 0 ? errno : fsync(dfd) != 0 && errno != EINVAL ? errno : 0;
    if (dfd >= 0) close(dfd);
  }
  errno = err;
  return err == 0;
}

// Damage: the file opened and SQLite read it as no database, or a corrupt
// one. Every other failure (no space, a size limit, a read-only folder, no
// permission, an I/O error, a lock) is the storage's, and the file is kept.
bool bad_file(int rc) {
  rc &= 0xFF;
  return rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT;
}

bool locked(int rc) {
  rc &= 0xFF;
  return rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
}

// The medium refused (no space, an I/O error, a file or folder it will not
// open or write): nothing that ends within milliseconds.
bool storage_failed(int rc) {
  rc &= 0xFF;
  return rc == SQLITE_IOERR || rc == SQLITE_FULL || rc == SQLITE_CANTOPEN || rc == SQLITE_READONLY ||
         rc == SQLITE_PERM;
}

// SQLite's text for rc, with the system's error when there is one.
std::string describe(sqlite3* db, int rc) {
  std::string out = sqlite3_errstr(rc);
  int e = db ? sqlite3_system_errno(db) : 0;
  if (e) out += std::string(": ") + strerror(e);
  return out;
}

bool reopen_for_writing();

}  // namespace

std::string Sql(const char* format, ...) {
  char buf[2048];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  if (n < 0 || n >= int(sizeof buf)) {
    ALOGE("statement too long: %.60s", format);
    return std::string();
  }
  return std::string(buf, size_t(n));
}

std::recursive_mutex& DatabaseMutex() { return Db().mu; }

bool DatabaseIsOpen() {
  std::lock_guard<std::recursive_mutex> lk(Db().mu);
  return Db().db != nullptr;
}

void SetMigrationHook(MigrationHook hook) { g_hook = hook; }

// The attempts of one statement on a full or failing disk fail alike: the
// first failure is logged as it comes, the rest counted into one line at
// the statement's end (done after all, or given up).
class Attempts {
 public:
  Attempts(const char* name, const std::string& sql) : name_(name), sql_(sql) {}
  // An attempt failed: true for the first, whose lines the caller writes.
  bool failed() { return ++failures_ == 1; }
  // Rests before the next attempt after one that failed with rc; false
  // when the statement is given up instead. A lock or a statement SQLite
  // refused is tried again 1 ms later. A storage failure rests twice as
  // long each time, over about the span of those attempts (eight in
  // 127 ms): a hundred prepares and writes a statement to a full or
  // failing medium are processor time and writes for nothing a few would
  // not find.
  bool rest(int rc) {
    if (!storage_failed(rc)) {
      hu_msleep(1);
      return true;
    }
    if (storage_rest_ms_ >= kStorageRestMs) return false;
    hu_msleep(next_rest_ms_);
    storage_rest_ms_ += next_rest_ms_;
    next_rest_ms_ *= 2;
    return true;
  }
  // The statement ran (done) or was given up at `attempt`: its result.
  int end(bool done, int attempt, int result) {
    if (done && failures_)
      ALOGW("%s :[%s] done at attempt %d, after %d failed\n", name_, sql_.c_str(), attempt, failures_);
    else if (!done && failures_ > 1)
      ALOGE("%s  ERROR :[%s] [%d] given up after %d failed attempts\n", name_, sql_.c_str(), attempt, failures_);
    return result;
  }

 private:
  const char* name_;
  const std::string& sql_;
  int failures_ = 0;
  int next_rest_ms_ = 1, storage_rest_ms_ = 0;
};

int DirectStatement(const std::string& sql, const Texts& texts) {
  Database& d = Db();
  std::lock_guard<std::recursive_mutex> lk(d.mu);
  if (sql.empty()) return 0;
  if (!d.db && d.waiting_for_storage) reopen_for_writing();
  bool reopened = false;
  Attempts tries("DirectStatement", sql);
  int attempt = 1;
  for (; attempt <= kAttempts; attempt++) {
    int rc = SQLITE_MISUSE;
    if (d.db) {
      Statement st;
      rc = st.prepare(d.db, sql, texts);
      if (rc == SQLITE_OK) rc = sqlite3_step(st.get());
    }
    if (step_ok(rc)) return tries.end(true, attempt, 1);
    if (tries.failed()) ALOGE("DirectStatement  ERROR :[%s] [%d] \r\n", sql.c_str(), attempt);
    if (!d.db) return tries.end(false, attempt, 0);
    // Read-only while the storage fails: the write runs again only on a
    // connection that can write, and fails at once without one.
    if (d.waiting_for_storage && (rc & 0xFF) == SQLITE_READONLY) {
      if (reopened || !reopen_for_writing()) return tries.end(false, attempt, 0);
      reopened = true;
      continue;
    }
    if (!tries.rest(rc)) return tries.end(false, attempt, 0);
  }
  return tries.end(false, attempt - 1, 0);
}

int ExcuteStatement(const std::string& sql, int kind, void* record, int limit, const Texts& texts) {
  Database& d = Db();
  std::lock_guard<std::recursive_mutex> lk(d.mu);
  if (sql.empty() || !record) return 0;
  if (limit < 1) limit = 1;
  Attempts tries("ExcuteStatement", sql);
  int attempt = 1;
  for (; attempt <= kAttempts; attempt++) {
    if (!d.db) return tries.end(false, attempt, 0);
    clear_list(kind, record);
    Statement st;
    int rc = st.prepare(d.db, sql, texts);
    int rows = 0;
    while (rc == SQLITE_OK || rc == SQLITE_ROW) {
      rc = sqlite3_step(st.get());
      if (rc != SQLITE_ROW) break;
      bool more = map_row(st.get(), kind, record, rows, limit);
      rows++;
      if (!more) {
        rc = SQLITE_DONE;
        break;
      }
    }
    if (rc == SQLITE_DONE) return tries.end(true, attempt, rows > 0 ? 1 : 0);
    if (tries.failed()) {
      ALOGE("[%s] \n", sql.c_str());
      ALOGE("ExcuteStatement ERROR [%x][%d] !! \n", rc, attempt);
    }
    if (!tries.rest(rc)) return tries.end(false, attempt, 0);
  }
  return tries.end(false, attempt - 1, 0);
}

int Execute(sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_BUSY) ALOGE("Execute() SQLITE_BUSY \r\n");
  else if (rc == SQLITE_ERROR) ALOGE("Execute() SQLITE_ERROR \r\n");
  else if (rc == SQLITE_MISUSE) ALOGE("Execute() SQLITE_MISUSE \r\n");
  else if (!step_ok(rc)) ALOGE("Execute() Error number : %x \r\n", rc);
  sqlite3_reset(stmt);
  sqlite3_finalize(stmt);
  return rc;
}

int NextRow(sqlite3_stmt* stmt) {
  int rc = sqlite3_step(stmt);
  if (rc == SQLITE_ERROR) ALOGE("NextRow() SQLITE_ERROR \r\n");
  else if (rc == SQLITE_BUSY) ALOGE("NextRow() SQLITE_BUSY \r\n");
  else if (rc == SQLITE_MISUSE) ALOGE("NextRow() SQLITE_MISUSE \r\n");
  else if (!step_ok(rc)) ALOGE("NextRow() Error number : %x \r\n", rc);
  if (rc == SQLITE_DONE) sqlite3_reset(stmt);
  return rc;
}

namespace {

void close_connection() {
  Database& d = Db();
  if (d.db) sqlite3_close_v2(d.db);
  d.db = nullptr;
}

// Whether SQLite may open the database file at host_path: nothing there (a
// link found there is removed, and SQLite makes the file anew), or a regular
// file of this daemon's with one name. What SQLite itself then opens is not
// followed either (SQLITE_OPEN_NOFOLLOW). False with the reason in *why.
bool own_database_file(const std::string& host_path, std::string* why) {
  int at = hu_fixed_open(host_path.c_str(), O_PATH, 0, 0);
  if (at < 0 && errno != ENOENT) {
    *why = strerror(errno);
    return false;
  }
  if (at >= 0) close(at);  // a name only: no lock of SQLite's goes with it
  return true;
}

}  // namespace

int OpenDatabase(const char* system_path) {
  Database& d = Db();
  std::lock_guard<std::recursive_mutex> lk(d.mu);
  close_connection();
  std::string p = host(system_path);
  sqlite3* db = nullptr;
  std::string why;
  if (!own_database_file(p, &why)) {
    ALOGE("%s is not a file of this daemon's (%s)", system_path, why.c_str());
    ALOGE("Broken the DB file");
    return 0;
  }
  if (sqlite3_open_v2(p.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                      hu_fixed_sqlite_vfs()) != SQLITE_OK) {
    ALOGE("Broken the DB file");
    sqlite3_close(db);
    return 0;
  }
  sqlite3_busy_handler(db, busy_handler, nullptr);
  // The seek keys step through the station list as a person reads its
  // labels. Only the daemon's own statements use it: every view stored in
  // the file reads in any SQLite reader (the radio application, the shell,
  // a computer reading an export), which lacks the function.
  hu::sqlite_name_key(db);
  // Renaming a table during migration must leave the views' text alone; the
  // views are made again afterwards.
  sqlite3_exec(db, "PRAGMA legacy_alter_table=ON;", nullptr, nullptr, nullptr);
  // A commit is atomic against a kill or a power cut: the write-ahead log
  // keeps the file whole and needs no sync per commit (the saved copies are
  // what must survive; they are synced when written).
  // Scratch tables (the following targets) never touch the file.
  sqlite3_exec(db, "PRAGMA temp_store=MEMORY;", nullptr, nullptr, nullptr);
  // A file that cannot take the log (a storage error) says so at its first
  // statement; only a file that took another journal is worth a line here.
  bool failed = false;
  if (!set_journal(db, &failed) && !failed) ALOGW("%s: no write-ahead log, rollback journal kept", system_path);
  d.db = db;
  d.path = system_path;
  return 1;
}

void CloseDatabase() {
  Database& d = Db();
  std::lock_guard<std::recursive_mutex> lk(d.mu);
  close_connection();
  d.waiting_for_storage = false;
}

namespace {

// The stop's checkpoint waits at most this for other readers: the whole
// stop stays well inside init's grace period. A reader that holds an older
// snapshot keeps the log's newer pages out of the file until it lets go; the
// bench's readers hold theirs for a second at a time.
constexpr int64_t kStopCheckpointNs = 2000 * 1000000LL;

int stop_busy_handler(void* deadline, int) {
  if (hu_clock_monotonic_ns() >= *static_cast<const int64_t*>(deadline)) return 0;
  hu_msleep(10);
  return 1;
}

}  // namespace

bool CloseDatabaseAtStop() {
  Database& d = Db();
  std::lock_guard<std::recursive_mutex> lk(d.mu);
  bool whole = true;
  if (d.db) {
    // A plain close folds the log in only when no other process reads the
    // file: with a reader beside it, everything would stay in the log.
    int64_t deadline = hu_clock_monotonic_ns() + kStopCheckpointNs;
    sqlite3_busy_handler(d.db, stop_busy_handler, &deadline);
    int frames = -1, folded = -1;
    const int rc = sqlite3_wal_checkpoint_v2(d.db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &frames, &folded);
    sqlite3_busy_handler(d.db, busy_handler, nullptr);
    if (rc != SQLITE_OK && frames >= 0 && folded == frames) {
      ALOGW("%s: its log folded into the file at the stop, but not emptied (%s)", d.path.c_str(), sqlite3_errstr(rc));
    } else if (rc != SQLITE_OK) {
      ALOGE("%s: %d of %d pages of its log folded into the file at the stop (%s): the rest stays in its log",
            d.path.c_str(), folded < 0 ? 0 : folded, frames, describe(d.db, rc).c_str());
      whole = false;
    }
  }
  close_connection();
  d.waiting_for_storage = false;
  return whole;
}

int DropTable(const char* name) {
  std::string sql = Sql("DROP TABLE IF EXISTS %s;", name);
  if (!DirectStatement(sql)) {
    ALOGE("ERROR [%s]\r\n", sql.c_str());
    return 0;
  }
  return 1;
}

int DropView(const char* name) {
  std::string sql = Sql("DROP VIEW IF EXISTS %s;", name);
  if (!DirectStatement(sql)) {
    ALOGE("ERROR [%s]\r\n", sql.c_str());
    return 0;
  }
  return 1;
}

int CreateView(const char* name, const std::string& create_sql) {
  std::lock_guard<std::recursive_mutex> lk(Db().mu);
  DropView(name);
  if (!DirectStatement(create_sql)) {
    ALOGE("ERROR [%s]\r\n", create_sql.c_str());
    return 0;
  }
  return 1;
}

namespace {

std::vector<std::string> column_names(const std::string& table) {
  Database& d = Db();
  std::string sql = Sql("SELECT * FROM \"%s\" WHERE rowid = 0;", table.c_str());
  for (int attempt = 1; attempt <= kAttempts; attempt++) {
    Statement st;
    if (st.prepare(d.db, sql, {}) == SQLITE_OK) {
      std::vector<std::string> names;
      int n = sqlite3_column_count(st.get());
      for (int c = 0; c < n; c++) names.push_back(sqlite3_column_name(st.get(), c));
      return names;
    }
    ALOGE("ERROR :[%s] [%d]", sql.c_str(), attempt);
    hu_msleep(1);
  }
  return {};
}

bool hook_fails(const char* table, int step) { return g_hook && g_hook(table, step) != 0; }

// Rebuilds an existing table with the current columns in one transaction.
int migrate_table(const char* name, const char* create_sql) {
  std::string old = std::string(name) + "_AT";
  if (run_once("BEGIN IMMEDIATE;") != SQLITE_DONE) {
    ALOGE("ERROR [BEGIN %s]\r\n", name);
    return 0;
  }
  auto fail = [&](const std::string& what) {
    ALOGE("ERROR [%s]\r\n", what.c_str());
    run_once("ROLLBACK;");
    return 0;
  };
  std::string sql = Sql("DROP TABLE IF EXISTS \"%s\" ;", old.c_str());
  if (!step_ok(run_once(sql))) return fail(sql);
  sql = Sql("ALTER TABLE \"%s\" RENAME TO \"%s\";", name, old.c_str());
  if (hook_fails(name, 1) || !step_ok(run_once(sql))) return fail(sql);
  if (hook_fails(name, 2) || !step_ok(run_once(create_sql))) return fail(create_sql);
  std::vector<std::string> now = column_names(name);
  std::vector<std::string> before = column_names(old);
  if (hook_fails(name, 3) || now.empty() || before.empty()) return fail("columns of " + std::string(name));
  std::string cols, exprs;
  for (size_t i = 0; i < now.size(); i++) {
    const std::string& c = now[i];
    if (i) cols += ",", exprs += ",";
    cols += "\"" + c + "\"";
    bool had = false;
    for (const std::string& b : before) had = had || b == c;
    if (strcmp(name, "EsbTable") == 0 && c == "Uid") exprs += "null";
    else if (had) exprs += "\"" + c + "\"";
    else exprs += "0 AS \"" + c + "\"";
  }
  // Renumbered from 1, unless the old table has no last service (row 1):
  // then its first station must not become one.
  if (strcmp(name, "EsbTable") == 0 &&
      first_text(Db().db, Sql("SELECT count(*) FROM \"%s\" WHERE Uid = 1;", old.c_str()).c_str()) == "0" &&
      !step_ok(run_once("INSERT INTO sqlite_sequence (name, seq) VALUES ('EsbTable', 1);")))
    return fail("numbering of " + std::string(name));
  sql = "INSERT INTO \"" + std::string(name) + "\" (" + cols + ") SELECT " + exprs + " FROM \"" + old + "\";";
  if (hook_fails(name, 4) || !step_ok(run_once(sql))) return fail(sql);
  sql = Sql("DROP TABLE IF EXISTS \"%s\" ;", old.c_str());
  if (hook_fails(name, 5) || !step_ok(run_once(sql))) return fail(sql);
  if (hook_fails(name, 6) || run_once("COMMIT;") != SQLITE_DONE) return fail("COMMIT " + std::string(name));
  return 1;
}

// The integers of the first row ({} when there is none).
std::vector<int64_t> first_row(const std::string& sql) {
  std::vector<int64_t> out;
  Statement st;
  if (st.prepare(Db().db, sql, {}) == SQLITE_OK && sqlite3_step(st.get()) == SQLITE_ROW)
    for (int c = 0; c < sqlite3_column_count(st.get()); c++) out.push_back(sqlite3_column_int64(st.get(), c));
  return out;
}

// True when a rebuild would leave the table as it is: made by this very
// statement, and its rows already numbered the way the rebuild numbers them
// (EsbTable from 1, or from 2 without a last service, and its sequence at the
// last number; tables without a key of their own 1..n). Rebuilding every
// table at every start costs the start most of its time and rewrites the
// whole file for nothing.
bool up_to_date(const char* name, const char* create_sql) {
  std::string want = create_sql;
  const std::string ine = "IF NOT EXISTS ";
  size_t at = want.find(ine);
  if (at != std::string::npos) want.erase(at, ine.size());
  while (!want.empty() && (want.back() == ';' || want.back() == ' ')) want.pop_back();
  std::string have;
  if (!ExcuteStatement(Sql("SELECT sql FROM sqlite_master WHERE type='table' AND name='%s';", name), kResultText,
                       &have) ||
      have != want)
    return false;
  // count, lowest and highest number, last service row, sequence (-1: none)
  bool keyed = want.find("PRIMARY KEY AUTOINCREMENT") != std::string::npos;
  std::vector<int64_t> r = first_row(Sql(
      "SELECT count(*), coalesce(min(rowid), 0), coalesce(max(rowid), 0), "
      "(SELECT count(*) FROM \"%s\" WHERE rowid = 1), "
      "coalesce((SELECT seq FROM sqlite_sequence WHERE name = '%s'), -1) FROM \"%s\";",
      name, keyed ? name : "", name));
  if (r.size() != 5) return false;
  int64_t n = r[0], lo = r[1], hi = r[2], seq = r[4];
  if (strcmp(name, "EsbTable") == 0) {
    if (n == 0) return seq == 1;
    int64_t first = r[3] ? 1 : 2;
    return lo == first && hi == first + n - 1 && seq == hi;
  }
  if (keyed) return seq == (n ? hi : -1);  // numbers kept by the rebuild
  return n == 0 || (lo == 1 && hi == n);
}

}  // namespace

int CreateTable(const char* name, const char* create_sql, int migrate) {
  Database& d = Db();
  std::lock_guard<std::recursive_mutex> lk(d.mu);
  if (!d.db) return 0;
  if (migrate) {
    std::string found;
    std::string q = Sql("SELECT name FROM sqlite_master WHERE name=\"%s\";", name);
    if (ExcuteStatement(q, kResultText, &found))
      return up_to_date(name, create_sql) ? 1 : migrate_table(name, create_sql);
  }
  if (!step_ok(run_once(create_sql))) {
    ALOGE("ERROR [%s]\r\n", create_sql);
    return 0;
  }
  return 1;
}

namespace {

struct TableDef {
  const char* name;
  const char* sql;
};

#define ESB_COLUMNS(uid)                                                                                        \
  uid ", Freq INTEGER DEFAULT 0, Eid INTEGER DEFAULT 0, Ecc INTEGER DEFAULT 0, Esblabel VARCHAR(32), "         \
      "Esbmask INTEGER DEFAULT 0, Esbcharset INTEGER DEFAULT 0, Sq INTEGER DEFAULT 0, Numcomp INTEGER DEFAULT 0, " \
      "Sid INTEGER DEFAULT 0, Svclabel VARCHAR(32), Svcmask INTEGER DEFAULT 0, Svccharset INTEGER DEFAULT 0, "  \
      "Sptyid INTEGER DEFAULT 0, Spty INTEGER DEFAULT 0, Dptyid INTEGER DEFAULT 0, Dpty INTEGER DEFAULT 0, "     \
      "Scid INGEGER DEFAULT 0, Intrcompid INGEGER DEFAULT 0, Complabel VARCHAR(32), Compmask INGEGER DEFAULT 0, " \
      "Compcharset INTEGER DEFAULT 0, Primaryflag INTEGER DEFAULT 0, Sctype INTEGER DEFAULT 0, "                 \
      "Uatype INTEGER DEFAULT 0, Mech INTEGER DEFAULT 0, Subchid INTEGER DEFAULT 0, Ptlevel INTEGER DEFAULT 0, " \
      "Bitrate INTEGER DEFAULT 0, Asu INTEGER DEFAULT 0, Dcompid INTEGER DEFAULT 0, Tbd1 INTEGER DEFAULT 0, "   \
      "Tbd2 INTEGER DEFAULT 0, Tbd3 INTEGER DEFAULT 0, Tbd4 INTEGER DEFAULT 0, Sqcount INTEGER DEFAULT 0);"

const TableDef kTables[] = {
    {"EsbTable", "CREATE TABLE IF NOT EXISTS EsbTable(" ESB_COLUMNS("Uid INTEGER PRIMARY KEY AUTOINCREMENT")},
    {"PresetTable", "CREATE TABLE IF NOT EXISTS PresetTable(" ESB_COLUMNS("Uid INTEGER DEFAULT 0")},
    {"SettingTable",
     "CREATE TABLE IF NOT EXISTS SettingTable(Uid INTEGER PRIMARY KEY AUTOINCREMENT, SeekMode INTEGER DEFAULT 0, "
     "PtyType INTEGER DEFAULT 0, AntenaPwr INTEGER DEFAULT 0, Drc INTEGER DEFAULT 0, DbMaxEnsemble INTEGER DEFAULT 0, "
     "DbMaxRecord INTEGER DEFAULT 0, DbMaxStation INTEGER DEFAULT 0, SqMaxCount INTEGER DEFAULT 0, "
     "SqMinCount INTEGER DEFAULT 0, SqAvaiCount INTEGER DEFAULT 0, SqDefaultCount INTEGER DEFAULT 0, "
     "SeekStopLevel INTEGER DEFAULT 0, EnableDABSoftLink INTEGER DEFAULT 0, DDFBGSQHyterisis INTEGER DEFAULT 0, "
     "ListOutLevel INTEGER DEFAULT 0, ListOutAvaiCount INTEGER DEFAULT 0, DDFMode0SQ INTEGER DEFAULT 0, "
     "DDFMode1SQ INTEGER DEFAULT 0, DDFMode2SQ INTEGER DEFAULT 0, DDFMode3SQ INTEGER DEFAULT 0, "
     "DDFMode0AQ INTEGER DEFAULT 0, DDFMode1AQ INTEGER DEFAULT 0, DDFMode2AQ INTEGER DEFAULT 0, "
     "DDFMode3AQ INTEGER DEFAULT 0, DDFXFadeTime INTEGER DEFAULT 0, DFFXFadeTime INTEGER DEFAULT 0, "
     "FDFXFadeTime INTEGER DEFAULT 0, DDFPrepForBlendCQ INTEGER DEFAULT 0, DFFPrepForBlendCQ INTEGER DEFAULT 0, "
     "DFFDriftTrackingCQ INTEGER DEFAULT 0, FMTimeToCapture INTEGER DEFAULT 0, FMInitDelay INTEGER DEFAULT 0, "
     "FMTimeOut INTEGER DEFAULT 0, DABTimeToCapture INTEGER DEFAULT 0, DABInitDelay INTEGER DEFAULT 0, "
     "DABTimeOut INTEGER DEFAULT 0, AnnLostTimer INTEGER DEFAULT 0, DriftTrackingperiod INTEGER DEFAULT 0, "
     "FMLinkBackTimer INTEGER DEFAULT 0, AudioMuteAQ INTEGER DEFAULT 0, DDFFGSQ INTEGER DEFAULT 0, "
     "DDFSBSQ INTEGER DEFAULT 0, DDFNSBSQ INTEGER DEFAULT 0, DDFMODEXAQ INTEGER DEFAULT 0, "
     "DDFMODE4AQ INTEGER DEFAULT 0);"},
    {"LinkingTable",
     "CREATE TABLE IF NOT EXISTS LinkingTable(Ils INTEGER DEFAULT 0, AvailCount INTEGER DEFAULT 0, "
     "Cid INTEGER DEFAULT 0, Ecc INTEGER DEFAULT 0, Lsn INTEGER DEFAULT 0, SH INTEGER DEFAULT 0, "
     "CN INTEGER DEFAULT 0, LA INTEGER DEFAULT 0, IdLQ INTEGER DEFAULT 0, IntrEcc INTEGER DEFAULT 0, "
     "Sid INTEGER DEFAULT 0, DeadLink INTEGER DEFAULT 0, ActiveMark INTEGER DEFAULT 0);"},
    {"DelayDABTable",
     "CREATE TABLE IF NOT EXISTS DelayDABTable(Eid INTEGER DEFAULT 0, Sid INTEGER DEFAULT 0, "
     "TEid INTEGER DEFAULT 0, TSid INTEGER DEFAULT 0, Delay INTEGER DEFAULT 0, Level INTEGER DEFAULT 0, "
     "Cq INTEGER DEFAULT 0);"},
    {"DelayFMTable",
     "CREATE TABLE IF NOT EXISTS DelayFMTable(Eid INTEGER DEFAULT 0, Sid INTEGER DEFAULT 0, "
     "Picode INTEGER DEFAULT 0, Delay INTEGER DEFAULT 0, Level INTEGER DEFAULT 0, Cq INTEGER DEFAULT 0);"},
};

struct ViewDef {
  const char* name;
  const char* sql;
};

const ViewDef kViews[] = {
    {"View_All", "CREATE VIEW IF NOT EXISTS View_All  AS SELECT *  FROM EsbTable ; "},
    {"View_Stationlist", "CREATE VIEW IF NOT EXISTS View_Stationlist AS SELECT * FROM ( \tSELECT * FROM (SELECT * FROM EsbTable WHERE (Sqcount>%d AND Primaryflag=1) ORDER BY Sq) \tWHERE Eid>0 \tGROUP BY Sid \tUNION \tSELECT * FROM (SELECT * FROM EsbTable WHERE (Sqcount>%d AND Primaryflag=0) ORDER BY Sq) \tWHERE Eid>0 \tGROUP BY Sid, Complabel \tUNION \tSELECT TC.* FROM ((SELECT * FROM EsbTable WHERE Sqcount>%d ORDER BY Sq) AS TC \t\tLEFT JOIN (SELECT * FROM LinkingTable WHERE SH=1 AND LA=1 AND IdLQ=0) AS LT ON TC.Sid=LT.Sid AND TC.Ecc=LT.Ecc) \tWHERE Ils IS NOT NULL\tGROUP BY Complabel ) GROUP BY Freq, Eid, Sid, Intrcompid ORDER BY Complabel COLLATE NOCASE; "},
    {"View_LastInfo", "CREATE VIEW IF NOT EXISTS View_LastInfo  AS SELECT *  FROM EsbTable WHERE Uid = 1; "},
    {"View_Preset", "CREATE VIEW IF NOT EXISTS View_Preset  AS SELECT *  FROM PresetTable ; "},
    {"View_Setting", "CREATE VIEW IF NOT EXISTS View_Setting  AS SELECT *  FROM SettingTable ; "},
    {"View_Linking", "CREATE VIEW IF NOT EXISTS View_Linking  AS SELECT *  FROM LinkingTable ; "},
    {"View_TargetList", "CREATE VIEW IF NOT EXISTS View_TargetList  AS SELECT ESB.Freq, ESB.Eid, ESB.Sid, ESB.Ecc, ESB.Sq, CASE WHEN (ESB.Sid=ESB.LI_Sid) THEN \tCASE \tWHEN (ESB.Eid=ESB.LI_Eid AND ESB.Ecc=ESB.LI_Ecc) THEN 1 \tWHEN (ESB.Eid!=ESB.LI_Eid AND LTK.SH=1 AND ESB.Sid=LTK.Sid AND ESB.Ecc=LTK.Ecc) THEN 2 \tELSE 4 \tEND WHEN (ESB.Eid!=ESB.LI_Eid AND ESB.Sid=LTK.Sid AND ESB.Ecc=LTK.Ecc) THEN \tCASE \tWHEN (LTK.SH=1) THEN 3 \tELSE 5 \tEND END Priority, CASE WHEN (ESB.Sqcount>%d) THEN 0 ELSE 1 END Sqsep FROM ( \t(SELECT * FROM EsbTable, (SELECT Freq AS LI_Freq, Eid AS LI_Eid, Sid AS LI_Sid, Ecc AS LI_Ecc FROM View_LastInfo) WHERE Sq>=%d AND Primaryflag=1 AND Freq!=LI_Freq) AS ESB \tLEFT JOIN \t(SELECT LT.Sid, LT.Ecc, LT.SH FROM ( \t\t(SELECT Ils, Cid, Ecc, Lsn, Sid, SH FROM LinkingTable WHERE IdLQ=0 AND LA=1) AS LT \t\tINNER JOIN \t\t(SELECT Ils, Cid, Ecc, Lsn, SH FROM LinkingTable WHERE Sid=(SELECT Sid FROM View_LastInfo) AND Ecc=(SELECT Ecc FROM View_LastInfo) AND IdLQ=0 AND LA=1) AS ID \t\tON LT.Ils=ID.Ils AND LT.Cid=ID.Cid AND LT.Ecc=ID.Ecc AND LT.Lsn=ID.Lsn AND LT.SH=ID.SH) GROUP BY LT.Sid, LT.SH \t) AS LTK \tON ESB.Sid=LTK.Sid AND ESB.Ecc=LTK.Ecc ) WHERE Priority>0; "},
    {"View_TargetListFM", "CREATE VIEW IF NOT EXISTS View_TargetListFM  AS SELECT 1 AS SH, Sid FROM View_LastInfo WHERE Sid NOT IN (SELECT Sid FROM LinkingTable WHERE DeadLink=1 AND LA=1 AND IdLQ=1) UNION SELECT LT.SH,LT.Sid FROM ( \t(SELECT Ils, Cid, Ecc, Lsn, Sid, SH FROM LinkingTable WHERE IdLQ=1 AND LA=1 AND DeadLink=0) AS LT \tINNER JOIN \t(SELECT Ils, Cid, Ecc, Lsn, SH FROM LinkingTable WHERE Sid=(SELECT Sid FROM View_LastInfo)) AS ID \tON LT.Ils=ID.Ils AND LT.Cid=ID.Cid AND LT.Ecc=ID.Ecc AND LT.Lsn=ID.Lsn AND LT.SH=ID.SH) GROUP BY LT.Sid, LT.SH ;"},
    {"View_DelayDAB", "CREATE VIEW IF NOT EXISTS View_DelayDAB  AS SELECT *  FROM DelayDABTable ; "},
    {"View_DelayFM", "CREATE VIEW IF NOT EXISTS View_DelayFM  AS SELECT *  FROM DelayFMTable ; "},
    {"View_DeadLink", "CREATE VIEW IF NOT EXISTS View_DeadLink  AS SELECT Sid FROM LinkingTable WHERE DeadLink=1 AND LA=1; "},
};

const char* const kFtpStatement =
"CREATE TEMP TABLE IF NOT EXISTS FTP AS SELECT TL.Freq AS Freq,TL.Eid AS Eid,TL.Sid AS Sid,TL.Ecc AS Ecc,TL.Sq AS Sq, CASE WHEN (TL.Priority<5 AND DM.Eid>0) THEN 1 WHEN (TL.Priority<5) THEN 3 ELSE 5 END Priority, TL.Sqsep AS Sqsep FROM ((View_TargetList AS TL, (SELECT Freq,Eid,Sid FROM View_LastInfo) AS LSM) \tLEFT JOIN DelayDABTable AS DM ON DM.Eid=LSM.Eid AND DM.Sid=LSM.Sid AND TEid=TL.Eid AND TSid=TL.Sid) WHERE TL.Freq!=LSM.Freq AND TL.Sq>=%d AND TL.Priority<=%d ;";

// What the following pass and the station stores look up, so that a pass on
// a full database stays inside its 20 ms period. Made after the migration,
// which drops them with the old tables.
const char* const kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS EsbTable_Keys ON EsbTable(Freq, Eid, Sid, Intrcompid);",
    "CREATE INDEX IF NOT EXISTS LinkingTable_Sid ON LinkingTable(Sid, Ecc);",
    "CREATE INDEX IF NOT EXISTS LinkingTable_Set ON LinkingTable(Ils, Cid, Ecc, Lsn, SH);",
    "CREATE INDEX IF NOT EXISTS DelayDABTable_Keys ON DelayDABTable(Eid, Sid, TEid, TSid);",
};

const char* const kAnalogViews[] = {"VIEW_P_TABLE",   "View_AF_List",   "View_PM_Eng",    "View_StationEng", "View_StationFM",
                                    "View_StationLW", "View_StationMW", "View_last_info", "linking_table"};

bool is_list_view(const char* name) { return !strcmp(name, "View_Stationlist") || !strcmp(name, "View_TargetList"); }

std::string view_statement(const ViewDef& v) {
  int avail = Settings().get(DabSetting::SqAvaiCount);
  if (!strcmp(v.name, "View_Stationlist")) return Sql(v.sql, avail, avail, avail);
  if (!strcmp(v.name, "View_TargetList")) return Sql(v.sql, avail, Settings().get(DabSetting::SeekStopLevel));
  return v.sql;
}

}  // namespace

const char* TableStatement(const char* name) {
  for (const TableDef& t : kTables)
    if (!strcmp(t.name, name)) return t.sql;
  return nullptr;
}

int CreateAllViews() {
  std::lock_guard<std::recursive_mutex> lk(Db().mu);
  int ok = 1;
  bool tx = run_once("BEGIN;") == SQLITE_DONE;  // all views or none after a kill
  for (const ViewDef& v : kViews) ok &= CreateView(v.name, view_statement(v));
  if (tx && run_once("COMMIT;") != SQLITE_DONE) {
    // A commit the storage refused may leave the transaction open: every
    // later write would join it and never reach the file.
    ALOGE("ERROR [COMMIT views]\r\n");
    if (Db().db && !sqlite3_get_autocommit(Db().db)) run_once("ROLLBACK;");
    ok = 0;
  }
  return ok;
}

int RecreateListViews() {
  std::lock_guard<std::recursive_mutex> lk(Db().mu);
  int ok = 1;
  for (const ViewDef& v : kViews)
    if (is_list_view(v.name)) ok &= CreateView(v.name, view_statement(v));
  return ok;
}

int RebuildFTP() {
  std::lock_guard<std::recursive_mutex> lk(Db().mu);
  DropTable("FTP");
  std::string sql = Sql(kFtpStatement, Settings().get(DabSetting::SeekStopLevel),
                        Settings().get(DabSetting::EnableDABSoftLink) ? 5 : 4);
  if (!DirectStatement(sql)) {
    ALOGE("ERROR [%s]\r\n", sql.c_str());
    return 0;
  }
  return 1;
}

namespace {

// The six tables, made when missing, on a connection that can write: SQLITE_OK,
// or the failure (*cause says what it was).
int validate_open(std::string* cause) {
  Database& d = Db();
  int rc = SQLITE_OK;
  for (const TableDef& t : kTables) {
    if (!CreateTable(t.name, t.sql, 0)) {
      rc = sqlite3_extended_errcode(d.db);
      if (rc == SQLITE_OK) rc = SQLITE_ERROR;
      *cause = describe(d.db, rc);
      break;
    }
  }
  // A file the system lets SQLite open only for reading (a read-only folder,
  // no permission) may even answer every CREATE ... IF NOT EXISTS above.
  if (sqlite3_db_readonly(d.db, "main") == 1 && !bad_file(rc)) {
    int fd = hu_fixed_open(host(kDbPath).c_str(), O_RDWR, 0, HU_FIXED_KEEP_LINK);
    int e = fd < 0 ? errno : 0;
    if (fd >= 0) close(fd);
    *cause = std::string("the file opens only for reading") + (e ? std::string(": ") + strerror(e) : "");
    return rc == SQLITE_OK ? SQLITE_READONLY : rc;
  }
  return rc;
}

// What the start does once the file can be written: migration, indexes,
// settings (read from the file at a start; kept as they are in memory when
// the file comes back after a storage error, where only a missing row is
// written), views.
void finish_start(bool load_settings) {
  for (const TableDef& t : kTables) CreateTable(t.name, t.sql, 1);
  for (const char* sql : kIndexes) DirectStatement(sql);
  // The following table lives in memory now; one left in an older file goes.
  DirectStatement("DROP TABLE IF EXISTS main.FTP;");
  if (CountSettings() > 0) {
    if (load_settings) {
      LoadSettings();
      set_dab_ant_power(Settings().get(DabSetting::AntenaPwr));
    }
  } else {
    InsertRecord_Setting();
  }
  CreateAllViews();
}

std::string uri_path(const std::string& host_path) {
  std::string out;
  for (char c : host_path) {
    if (c == '%' || c == '?' || c == '#') {
      char esc[4];
      snprintf(esc, sizeof esc, "%%%02X", (unsigned char)c);
      out += esc;
    } else {
      out += c;
    }
  }
  return out;
}

bool has_write_ahead_log(const std::string& host_path) {
  struct stat st {};
  return (lstat((host_path + "-wal").c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) ||
         (lstat((host_path + "-journal").c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0);
}

// A read-only connection to a database file: through SQLite's own locks and
// log index when it can make or read them, else the file alone as it stands
// (immutable: no lock, no file beside it; what a write-ahead log still holds
// is left aside, not lost). Never around a lock another writer holds. Null
// with *rc the failure when neither reads.
sqlite3* open_read_only(const std::string& host_path, int* rc, bool* immutable) {
  *rc = SQLITE_CANTOPEN;
  std::string why;
  if (!own_database_file(host_path, &why)) return nullptr;
  for (const char* how : {"?mode=ro", "?mode=ro&immutable=1"}) {
    std::string uri = "file:" + uri_path(host_path) + how;
    sqlite3* db = nullptr;
    int r = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW,
                            hu_fixed_sqlite_vfs());
    if (r == SQLITE_OK) {
      sqlite3_busy_handler(db, busy_handler, nullptr);
      // The seek keys read the station list through it; a file that a
      // build before stored with the function in a view reads too.
      hu::sqlite_name_key(db);
      r = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
    }
    if (r == SQLITE_OK) {
      *immutable = strstr(how, "immutable") != nullptr;
      return db;
    }
    *rc = sqlite3_extended_errcode(db);
    if (*rc == SQLITE_OK) *rc = r;
    sqlite3_close(db);
    if (locked(*rc) || bad_file(*rc)) break;
  }
  return nullptr;
}

// The station database read-only after a storage error: stations and
// settings as stored, views the file lacks made for this connection only.
// 1 when it reads.
int open_waiting_for_storage() {
  Database& d = Db();
  d.waiting_for_storage = true;
  int rc = SQLITE_OK;
  bool immutable = false;
  sqlite3* db = open_read_only(host(kDbPath), &rc, &immutable);
  if (db && first_text(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('EsbTable', "
                           "'PresetTable', 'SettingTable', 'LinkingTable', 'DelayDABTable', 'DelayFMTable');") != "6") {
    ALOGE("station database %s has not all its tables and cannot be written: running without it until it can",
          kDbPath);
    sqlite3_close(db);
    return 0;
  }
  if (!db) {
    ALOGE("station database %s cannot be read either (%s): running without it until it can be written", kDbPath,
          sqlite3_errstr(rc));
    return 0;
  }
  sqlite3_exec(db, "PRAGMA temp_store=MEMORY;", nullptr, nullptr, nullptr);
  d.db = db;
  d.path = kDbPath;
  ALOGW("station database %s read-only%s until it can be written", kDbPath,
        immutable && has_write_ahead_log(host(kDbPath)) ? " as last checkpointed (its log left aside)" : "");
  if (CountSettings() > 0) {
    LoadSettings();
    set_dab_ant_power(Settings().get(DabSetting::AntenaPwr));
  }
  for (const ViewDef& v : kViews) {
    std::string have;
    if (ExcuteStatement(Sql("SELECT count(*) FROM sqlite_master WHERE type='view' AND name='%s';", v.name),
                        kResultText, &have) &&
        have == "1")
      continue;
    std::string sql = view_statement(v);
    const std::string plain = "CREATE VIEW ";
    if (sql.rfind(plain, 0) == 0) sql.replace(0, plain.size(), "CREATE TEMP VIEW ");
    run_once(sql);
  }
  return 1;
}

// Brings the saved copy back when the start could not (a storage error);
// false when it is still pending and the working file is missing, so that
// nothing empty is started in its place.
bool pending_restore();

// The working folder, when the start could not make it: the restore and the
// file need it. Its mode is set only on a folder made here.
void make_working_folder() {
  const std::string dir = host("/dab");
  struct stat st {};
  if (lstat(dir.c_str(), &st) == 0) return;  // a folder, or a name the open that follows reports
  if (hu_mkdirs("/dab", kDirMode) != 0) return;
  chmod(dir.c_str(), kDirMode);
  ALOGW("/dab made");
}

bool reopen_for_writing() {
  Database& d = Db();
  if (!d.waiting_for_storage) return false;
  make_working_folder();
  if (!pending_restore()) return false;
  sqlite3* ro = d.db;
  d.db = nullptr;
  std::string cause = "the file cannot be opened";
  int rc = OpenDatabase(kDbPath) ? validate_open(&cause) : SQLITE_CANTOPEN;
  if (rc != SQLITE_OK) {
    close_connection();
    d.db = ro;
    if (cause != d.cause) ALOGE("station database %s still cannot be written (%s)", kDbPath, cause.c_str());
    d.cause = cause;
    return false;
  }
  if (ro) sqlite3_close_v2(ro);
  d.waiting_for_storage = false;
  d.cause.clear();
  d.restore_pending = false;
  ALOGW("station database %s can be written again", kDbPath);
  hu_fixed_chmod(host(kDbPath).c_str(), kFileMode, 0);
  finish_start(false);
  return true;
}

}  // namespace

int OpenStationDatabase() {
  Database& d = Db();
  std::lock_guard<std::recursive_mutex> lk(d.mu);
  d.waiting_for_storage = false;
  d.cause.clear();
  std::string file = host(kDbPath);
  bool valid = false;
  int rc = SQLITE_OK;
  std::string cause;
  for (int attempt = 1; attempt <= 10 && !valid; attempt++) {
    rc = SQLITE_CANTOPEN;
    cause = "the file cannot be opened";
    if (OpenDatabase(kDbPath)) {
      rc = validate_open(&cause);
      if (rc == SQLITE_OK) {
        ALOGW("Valid DB file  -----\r\n");
        hu_fixed_chmod(file.c_str(), kFileMode, 0);
        valid = true;
        break;
      }
      ALOGE("ERROR::No valid file  -----\r\n");
    }
    close_connection();
    // Only a file SQLite reads as damaged is replaced; a busy, locked,
    // unreadable or unwritable one is kept and tried again.
    if (bad_file(rc)) DAB_RemoveDatabaseFiles(kDbPath);
  }
  if (!valid) {
    hu_fixed_chmod(file.c_str(), kFileMode, 0);
    if (bad_file(rc)) {
      ALOGE("station database unusable; running without it");
      return 0;
    }
    // The storage's error, not the file's: kept as it is, read as stored.
    ALOGE("station database %s cannot be written (%s): kept as it is", kDbPath, cause.c_str());
    d.cause = cause;
    return open_waiting_for_storage();
  }
  // Written from now on: a saved copy still to be brought back would undo
  // what is written, and what is written would go with a restore undone.
  d.restore_pending = false;
  if (d.restore_unsynced) {
    if (sync_folder_of(kDbPath))
      ALOGW("%s: the restore's folder is on the medium now", kDbPath);
    else
      ALOGE("%s: the restore's folder still did not reach the medium (%s)", kDbPath, strerror(errno));
    d.restore_unsynced = false;
  }
  finish_start(true);
  return 1;
}

namespace {

// Copies in into fd, a file just made for writing at t (named dst in the log
// lines); a failed copy removes t. Closes both. With sync_folder the new name
// is made durable too (the folder synced) before the copy counts: a file that
// stays where it was written, not renamed into place later.
int copy_into(FILE* in, int fd, const std::string& t, const char* dst, int make_readable, bool sync_folder = false) {
  FILE* out = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!out) {
    if (fd >= 0) close(fd);
    ALOGE("Doesn't create %s.", dst);
    fclose(in);
    return 0;
  }
  std::vector<char> buf(102400);
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), in)) > 0) {
    if (fwrite(buf.data(), 1, n, out) != n) {
      ALOGE("Write funcion Error!!!");
      fclose(in);
      fclose(out);
      unlink(t.c_str());
      return 0;
    }
  }
  // The copy counts only once it is on the medium: a full disk shows at the
  // flush, sync or close, and must not leave a cut copy that looks whole.
  int err = ferror(in) ? EIO : fflush(out) != 0 || fsync(fileno(out)) != 0 ? errno : 0;
  fclose(in);
  if (!err && make_readable && fchmod(fileno(out), kFileMode) != 0) hu_fixed_mode_refused(t.c_str(), errno);
  if (fclose(out) != 0 && !err) err = errno;
  if (!err && sync_folder && !sync_folder_of(dst)) err = errno;
  if (err) {
    ALOGE("Write funcion Error!!! %s (%s)", dst, strerror(err));
    unlink(t.c_str());
    return 0;
  }
  ALOGW("Success copy file : %s", dst);
  return 1;
}

// The file to copy, read only when it is a regular file with one name: of
// any user by default (the radio application's files are copied too), with
// `opts` 0 only of this daemon's; null otherwise. A link is left in place.
FILE* open_source(const std::string& host_path, unsigned opts = HU_FIXED_ANY_OWNER) {
  int fd = hu_fixed_open(host_path.c_str(), O_RDONLY, 0, opts | HU_FIXED_KEEP_LINK);
  FILE* in = fd >= 0 ? fdopen(fd, "rb") : nullptr;
  if (fd >= 0 && !in) close(fd);
  return in;
}

// What SQLite keeps beside one of the daemon's own databases: a journal left
// by a killed writer would be rolled into whatever file is put in that
// database's place. Never those of the radio application's files.
void remove_sidecars(const std::string& host_path) {
  for (const char* s : {"-journal", "-wal", "-shm"}) unlink((host_path + s).c_str());
}

constexpr char kSqliteMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f', 'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

// ---- copies through SQLite ----
//
// A database is copied through SQLite's online backup, from a connection
// that sees what its writer committed: the main file's bytes alone lack
// what a write-ahead log still holds, and keep the log's mode, which a
// reader that cannot write the copy's folder cannot open. A copy is a whole
// database in rollback-journal mode. The radio application's databases are
// read and written only through SQLite, beside its own connections: their
// log, shared memory and journal are never removed, cut or renamed here, and
// no connection of the daemon's checkpoints them at its close.

constexpr int kLockWaitTries = 500;  // 10 ms apart: a few seconds

// Another connection's lock (a reader's transaction, a writer's commit) is
// waited for a few seconds on the clock seam before a copy fails.
int wait_for_lock(void* name, int count) {
  if (count == 0)
    ALOGW("%s is locked by another connection: waiting up to %d s", static_cast<const char*>(name),
          kLockWaitTries / 100);
  if (count >= kLockWaitTries) {
    ALOGE("%s still locked after %d s: given up", static_cast<const char*>(name), kLockWaitTries / 100);
    return 0;
  }
  hu_msleep(10);
  return 1;
}

// name (a system path, for the log) lives as long as the connection.
void wait_for_locks(sqlite3* db, const char* name) {
  sqlite3_busy_handler(db, wait_for_lock, const_cast<char*>(name));
}

// All of `from` into `to` in one step of SQLite's backup: SQLITE_OK, or the
// failure (nothing of it in `to`).
int backup_whole(sqlite3* to, sqlite3* from) {
  sqlite3_backup* b = sqlite3_backup_init(to, "main", from, "main");
  if (!b) return sqlite3_extended_errcode(to);
  int rc = sqlite3_backup_step(b, -1);
  const int done = sqlite3_backup_finish(b);
  return rc == SQLITE_DONE ? done : rc;
}

// A connection that writes the radio application's database at host path
// w (named `name` in the log) beside that program's own: a lock waited for a
// few seconds, its commits on the medium when they return, and its log left
// to that program at the close. SQLITE_OK, or the failure (*out to close
// either way).
int open_their_writer(const std::string& w, const char* name, sqlite3** out) {
  int rc = sqlite3_open_v2(w.c_str(), out, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, hu_fixed_sqlite_vfs_theirs());
  if (rc != SQLITE_OK) return rc;
  wait_for_locks(*out, name);
  sqlite3_db_config(*out, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  return sqlite3_exec(*out, "PRAGMA synchronous=EXTRA;", nullptr, nullptr, nullptr);
}

// The daemon's own files, or the radio application's (of any user; a link
// at one of their names is left and refused), by the fixed-name rules.
const char* vfs_for(bool theirs) { return theirs ? hu_fixed_sqlite_vfs_theirs() : hu_fixed_sqlite_vfs(); }
unsigned name_rules(bool theirs) { return theirs ? HU_FIXED_ANY_OWNER | HU_FIXED_KEEP_LINK : HU_FIXED_KEEP_LINK; }

bool database_header(int fd) {
  char head[sizeof kSqliteMagic];
  return pread(fd, head, sizeof head, 0) == ssize_t(sizeof head) && memcmp(head, kSqliteMagic, sizeof head) == 0;
}

enum class Holds { kNothing, kEmpty, kDatabase, kOther, kUnreadable };

// What the file at host_path holds: nothing (no file, or a link there,
// never read), an empty file, an SQLite database (its header, or an empty
// main file with a log or journal beside it), other bytes, or what cannot
// be read.
Holds holds(const std::string& host_path, bool theirs) {
  int fd = hu_fixed_open(host_path.c_str(), O_RDONLY, 0, name_rules(theirs));
  if (fd < 0) return errno == ENOENT || errno == ELOOP || errno == EMLINK ? Holds::kNothing : Holds::kUnreadable;
  struct stat st {};
  Holds h = Holds::kOther;
  if (fstat(fd, &st) != 0) h = Holds::kUnreadable;
  else if (st.st_size == 0) h = has_write_ahead_log(host_path) ? Holds::kDatabase : Holds::kEmpty;
  else if (database_header(fd)) h = Holds::kDatabase;
  close(fd);
  return h;
}

// A read-only connection to the database at host_path (named `name` in the
// log) as its writer last committed it: through SQLite's locks, the log and
// its index, a lock waited for a few seconds. Where those cannot be had (a
// folder that takes no files) and nothing lies beside the file that it
// lacks, the file alone as it stands. `standing`: a copy that nobody writes
// in place, with no log or journal beside it, read as it stands at once.
// Null, with the failure in *rc, when it does not read.
sqlite3* open_reader(const std::string& host_path, const char* name, bool theirs, bool standing, int* rc) {
  *rc = SQLITE_CANTOPEN;
  for (const char* how : {"?mode=ro", "?mode=ro&immutable=1"}) {
    const bool immutable = strstr(how, "immutable") != nullptr;
    if (standing ? !immutable : immutable && has_write_ahead_log(host_path)) continue;
    std::string uri = "file:" + uri_path(host_path) + how;
    sqlite3* db = nullptr;
    int r = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW,
                            vfs_for(theirs));
    if (r == SQLITE_OK) {
      wait_for_locks(db, name);
      sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
      r = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr);
    }
    if (r == SQLITE_OK) return db;
    *rc = sqlite3_extended_errcode(db);
    if (*rc == SQLITE_OK) *rc = r;
    sqlite3_close(db);
    if (locked(*rc) || bad_file(*rc)) break;
  }
  return nullptr;
}

// Copies the database src into the empty file of this daemon's at dst (a
// system path) through SQLite's backup, in rollback-journal mode and on the
// medium once it returns; made readable, and its folder synced when asked
// (a file that stays where it is written). SQLITE_OK, or the failure, with
// the new file and its journal removed.
int backup_into_new(sqlite3* src, const char* dst, int make_readable, bool sync_folder) {
  const std::string t = host(dst);
  sqlite3* out = nullptr;
  int rc = sqlite3_open_v2(t.c_str(), &out, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW, hu_fixed_sqlite_vfs());
  if (rc == SQLITE_OK) {
    wait_for_locks(out, dst);
    rc = sqlite3_exec(out, "PRAGMA synchronous=FULL;", nullptr, nullptr, nullptr);
  }
  if (rc == SQLITE_OK) rc = backup_whole(out, src);
  // The source's header may name a write-ahead log: the copy opens
  // read-only with nothing beside it.
  if (rc == SQLITE_OK && first_text(out, "PRAGMA journal_mode=DELETE;") != "delete") rc = SQLITE_ERROR;
  std::string why = describe(out, rc);
  if (sqlite3_close(out) != SQLITE_OK && rc == SQLITE_OK) rc = SQLITE_IOERR;
  // A stick's file system may hold no modes: the copy stays as it was made.
  if (rc == SQLITE_OK && make_readable && hu_fixed_chmod(t.c_str(), kFileMode, 0) != 0 &&
      !hu_fixed_mode_refused(t.c_str(), errno)) {
    rc = SQLITE_IOERR;
    why = strerror(errno);
  }
  if (rc == SQLITE_OK && sync_folder && !sync_folder_of(dst)) {
    rc = SQLITE_IOERR_DIR_FSYNC;
    why = strerror(errno);
  }
  if (rc != SQLITE_OK) {
    ALOGE("Write funcion Error!!! %s (%s)", dst, why.c_str());
    unlink(t.c_str());
    remove_sidecars(t);
    return rc;
  }
  ALOGW("Success copy file : %s", dst);
  return SQLITE_OK;
}

// backup_into_new into a file made here at dst (a file of the daemon's
// there emptied, another user's refused), its journals removed first.
int backup_into_fresh(sqlite3* src, const char* dst, int make_readable, bool sync_folder) {
  const std::string t = host(dst);
  int fd = hu_fixed_open(t.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kFileMode, 0);
  if (fd < 0) {
    ALOGE("Doesn't create %s.", dst);
    return SQLITE_CANTOPEN;
  }
  close(fd);
  remove_sidecars(t);
  return backup_into_new(src, dst, make_readable, sync_folder);
}

// Copies the database at src (a system path: the radio application's when
// `theirs`, else one of the daemon's) into a new file of the daemon's at
// dst: `fd` the new file the caller made there, or -1 to make it here
// (a file of the daemon's there is replaced). 1 when copied.
int copy_database(const char* src, bool theirs, const char* dst, int fd, int make_readable, bool sync_folder) {
  const std::string t = host(dst);
  int rc = SQLITE_OK;
  const bool there = holds(host(src), theirs) != Holds::kNothing;
  sqlite3* in = there ? open_reader(host(src), src, theirs, false, &rc) : nullptr;
  if (!in) {
    if (there) ALOGE("The %s file doesn't read (%s).", src, sqlite3_errstr(rc));
    else ALOGE("The %s file doesn't exist.", src);
    if (fd >= 0) {
      close(fd);
      unlink(t.c_str());
    }
    return 0;
  }
  if (fd >= 0) close(fd);
  rc = fd >= 0 ? backup_into_new(in, dst, make_readable, sync_folder)
               : backup_into_fresh(in, dst, make_readable, sync_folder);
  sqlite3_close(in);
  return rc == SQLITE_OK;
}

}  // namespace

int DAB_CopyFile(const char* src, const char* dst, int make_readable) {
  std::string s = host(src), t = host(dst);
  // A database with what its log holds; other bytes as they are.
  if (holds(s, true) == Holds::kDatabase) return copy_database(src, true, dst, -1, make_readable, false);
  FILE* in = open_source(s);
  if (!in) {
    ALOGE("The %s file doesn't exist.", src);
    return 0;
  }
  int fd = hu_fixed_open(t.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kFileMode, 0);
  return copy_into(in, fd, t, dst, make_readable);
}

int DAB_RemoveFile(const char* path) {
  std::string p = host(path);
  int r = remove(p.c_str());
  if (r != 0) {
    ALOGE(" Failed to remove %s", path);
    return 0;
  }
  // The removal is durable once its folder is synced; a sync of every file
  // system would also force out what every other process wrote.
  if (!sync_folder_of(path)) {
    ALOGE(" Failed to remove %s: its folder did not reach the medium (%s)", path, strerror(errno));
    return 0;
  }
  ALOGI(" Success remove %s", path);
  return 1;
}

namespace {

const char* const kSavedDb = "/data/data/dab/DABdata.db";
const char* const kSavedDbBak = "/data/data/dab/DABdata_bak.db";
const char* const kSavedPreset = "/data/data/dab/DABpreset.db";
const char* const kSavedPresetBak = "/data/data/dab/DABpreset_bak.db";

bool exists(const std::string& host_path) {
  struct stat st {};
  return lstat(host_path.c_str(), &st) == 0;
}

enum class FileCheck { kWhole, kDamaged, kUnknown, kMissing };

// SQLite's quick check on an open connection: whole, damaged (the file read
// and SQLite found it damaged) or unknown (the storage's error, in *cause).
FileCheck check_on(sqlite3* db, int open_rc, std::string* cause) {
  if (open_rc != SQLITE_OK) {
    *cause = describe(db, open_rc);
    return bad_file(open_rc) ? FileCheck::kDamaged : FileCheck::kUnknown;
  }
  sqlite3_stmt* s = nullptr;
  int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check;", -1, &s, nullptr);
  if (rc == SQLITE_OK) rc = sqlite3_step(s);
  std::string first;
  if (rc == SQLITE_ROW && sqlite3_column_text(s, 0)) first = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
  sqlite3_finalize(s);
  if (rc == SQLITE_ROW) return first == "ok" ? FileCheck::kWhole : FileCheck::kDamaged;
  rc = sqlite3_extended_errcode(db);
  *cause = describe(db, rc);
  return bad_file(rc) ? FileCheck::kDamaged : FileCheck::kUnknown;
}

// What a copy (a saved one, its backup, a new one) holds for the save and
// the restore: a whole copy, a damaged one (it was read and holds nothing
// usable), one that cannot be read (the storage's error: what it holds is
// unknown), or nothing (no file, or a link, never read).
enum class CopyCheck { kUsable, kDamaged, kUnreadable, kNothing };

// The quick check of a copy of this daemon's, with the station table when
// asked; a storage error leaves it unknown (*why says what it was). A saved
// copy is opened read-only, and a journal beside it is never rolled into it.
CopyCheck check_database(const std::string& host_path, bool station_db, std::string* why) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(host_path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW, hu_fixed_sqlite_vfs());
  if (rc == SQLITE_OK) wait_for_locks(db, host_path.c_str());
  FileCheck c = check_on(db, rc, why);
  if (c == FileCheck::kWhole && station_db &&
      first_text(db, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name='EsbTable';") != "1")
    c = FileCheck::kDamaged;
  sqlite3_close(db);
  return c == FileCheck::kWhole ? CopyCheck::kUsable : c == FileCheck::kDamaged ? CopyCheck::kDamaged
                                                                                 : CopyCheck::kUnreadable;
}

// A saved copy's reads take the device-file seam's faults (HU_DEV_READ on its
// system path) as the medium's errors; -1 with errno then.
int read_fault(const std::string& system_path) {
  const int err = hu_dev_take_fault(system_path.c_str(), HU_DEV_READ, 0);
  errno = err;
  return err ? -1 : 0;
}

// Whether a copy is fit to replace another: not empty and, when it is a
// database, passing the quick check. The radio application's preset file is
// copied as it is when it is no database. Only a regular file of this
// daemon's with one name is looked into: a link at a copy's name is never
// read (the next save renames a new copy over it).
CopyCheck check_copy(const std::string& system_path, bool station_db, std::string* why) {
  const std::string host_path = host(system_path.c_str());
  int fd = read_fault(system_path) == 0 ? hu_fixed_open(host_path.c_str(), O_RDONLY, 0, HU_FIXED_KEEP_LINK) : -1;
  if (fd < 0) {
    *why = strerror(errno);
    return errno == ENOENT || errno == ELOOP || errno == EMLINK ? CopyCheck::kNothing : CopyCheck::kUnreadable;
  }
  struct stat st {};
  char head[sizeof kSqliteMagic] = {};
  CopyCheck c = CopyCheck::kUsable;
  if (fstat(fd, &st) != 0) {
    c = CopyCheck::kUnreadable;
  } else if (st.st_size == 0) {
    c = CopyCheck::kDamaged;  // nothing in it to keep
  } else {
    const ssize_t n = pread(fd, head, sizeof head, 0);
    if (n < 0) c = CopyCheck::kUnreadable;
    else if (n != ssize_t(sizeof head) || memcmp(head, kSqliteMagic, sizeof head) != 0)
      c = station_db ? CopyCheck::kDamaged : CopyCheck::kUsable;
    else c = check_database(host_path, station_db, why);
  }
  if (c == CopyCheck::kUnreadable && why->empty()) *why = strerror(errno);
  close(fd);
  return c;
}

bool usable_copy(const std::string& system_path, bool station_db) {
  std::string why;
  return check_copy(system_path, station_db, &why) == CopyCheck::kUsable;
}

// Why the file at system_path (a saved copy, its backup, the working station
// database) must be kept as it is rather than have another renamed over it:
// "" when nothing is there, a link is there (replaced, never followed), or a
// regular file of this daemon's that it may write and can read. Another
// user's file, a read-only one or one that cannot be opened for reading is
// never replaced: what it holds is not the daemon's to drop.
std::string kept_because(const char* system_path) {
  const std::string p = host(system_path);
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return errno == ENOENT ? "" : std::string("cannot be read (") + strerror(errno) + ")";
  if (S_ISLNK(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink > 1)) return "";
  if (!S_ISREG(st.st_mode)) return "is not a regular file";
  if (st.st_uid != geteuid()) return "is another user's file (uid " + std::to_string(st.st_uid) + ")";
  if (!(st.st_mode & S_IWUSR)) {
    char mode[8];
    snprintf(mode, sizeof mode, "0%o", unsigned(st.st_mode & 07777));
    return std::string("is read-only (mode ") + mode + ")";
  }
  int fd = read_fault(system_path) == 0 ? hu_fixed_open(p.c_str(), O_RDONLY, 0, HU_FIXED_KEEP_LINK) : -1;
  if (fd < 0) {
    if (errno == ENOENT || errno == ELOOP || errno == EMLINK) return "";  // replaced since
    return std::string("cannot be read (") + strerror(errno) + ")";
  }
  close(fd);
  return "";
}

// Whether the working station database is whole when no saved copy came
// back. A zero-length file is a valid empty database. A file that cannot be
// checked (the storage refuses what SQLite needs, or a lock) is no damage.
FileCheck check_working(const std::string& host_path, std::string* cause) {
  // A link at the name is removed unread: the file is then missing.
  struct stat st {};
  int at = hu_fixed_open(host_path.c_str(), O_PATH, 0, 0);
  if (at < 0 || fstat(at, &st) != 0) {
    const int e = errno;
    if (at >= 0) close(at);
    *cause = e == ENXIO || e == EISDIR ? "not a file" : strerror(e);
    return e == ENOENT ? FileCheck::kMissing : FileCheck::kUnknown;
  }
  close(at);
  if (st.st_size == 0) return FileCheck::kWhole;
  // Read-write first: a journal a killed writer left is rolled back, as at
  // any open.
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(host_path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                           hu_fixed_sqlite_vfs());
  if (rc == SQLITE_OK) wait_for_locks(db, host_path.c_str());
  FileCheck c = check_on(db, rc, cause);
  sqlite3_close(db);
  if (c != FileCheck::kUnknown) return c;
  bool immutable = false;
  sqlite3* ro = open_read_only(host_path, &rc, &immutable);
  if (!ro) return bad_file(rc) ? FileCheck::kDamaged : FileCheck::kUnknown;
  std::string ro_cause;
  c = check_on(ro, SQLITE_OK, &ro_cause);
  sqlite3_close(ro);
  // Read as it stands, without its log: a page the log would mend can look
  // damaged.
  if (c == FileCheck::kDamaged && immutable && has_write_ahead_log(host_path)) return FileCheck::kUnknown;
  if (c == FileCheck::kUnknown) *cause = ro_cause;
  return c;
}

// Copies the open station database into dst through SQLite's online backup,
// so a copy is never taken halfway through a write; without a connection,
// the file as it was last committed.
int backup_live(const char* dst) {
  Database& d = Db();
  std::lock_guard<std::recursive_mutex> lk(d.mu);
  if (!d.db) return copy_database(kDbPath, false, dst, -1, 1, false);
  unlink(host(dst).c_str());  // whatever is at the name, another user's file too
  return backup_into_fresh(d.db, dst, 1, false) == SQLITE_OK;
}

// What the last save of a copy wrote, by host path: the digest of what it
// saved and the file it left (a file put there since is saved over again).
struct SavedCopy {
  std::string digest;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
};

// Saves, restores and exports, one at a time; what they keep between
// saves (saved_copies, refusals) is theirs. Taken before the station
// database's lock, never while it is held.
std::mutex& SaveMutex() {
  static std::mutex m;
  return m;
}

std::map<std::string, SavedCopy>& saved_copies() {
  static std::map<std::string, SavedCopy> m;
  return m;
}

bool file_identity(const std::string& host_path, SavedCopy* c) {
  struct stat st {};
  if (lstat(host_path.c_str(), &st) != 0) return false;
  c->dev = st.st_dev;
  c->ino = st.st_ino;
  c->size = st.st_size;
  c->mtime_ns = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return true;
}

bool same_file(const SavedCopy& a, const SavedCopy& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime_ns == b.mtime_ns;
}

// A 64-bit FNV-1a sum, fed piece by piece.
struct Digest {
  uint64_t h = 0xcbf29ce484222325ull;
  uint64_t n = 0;
  void add(const void* p, size_t len) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < len; i++) h = (h ^ b[i]) * 0x100000001b3ull;
    n += len;
  }
  void add_sized(const void* p, size_t len) {
    uint64_t l = len;
    add(&l, sizeof l);
    add(p, len);
  }
  std::string text() const { return std::to_string(n) + ":" + std::to_string(h); }
};

// What the live station database holds: its schema (the statements, by
// type and name) and every row of its tables in order. Pages are not
// compared: views made again the same, or a row deleted and put back, move
// pages and counters while nothing a restore would bring back changes.
bool digest_rows(sqlite3* db, Digest* d) {
  std::vector<std::string> tables;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name;", -1, &st,
                         nullptr) != SQLITE_OK)
    return false;
  int rc;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    for (int c = 0; c < 4; c++) {
      const unsigned char* t = sqlite3_column_text(st, c);
      d->add_sized(t, t ? size_t(sqlite3_column_bytes(st, c)) : 0);
    }
    const unsigned char* type = sqlite3_column_text(st, 0);
    if (type && !strcmp(reinterpret_cast<const char*>(type), "table"))
      tables.push_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return false;
  for (const std::string& t : tables) {
    std::string quoted = "\"";
    for (char c : t) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    quoted += "\"";
    std::string sql = "SELECT rowid, * FROM " + quoted + " ORDER BY rowid;";
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) return false;
    d->add_sized(t.data(), t.size());
    int cols = sqlite3_column_count(st);
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      for (int c = 0; c < cols; c++) {
        int type = sqlite3_column_type(st, c);
        d->add(&type, sizeof type);
        if (type == SQLITE_INTEGER) {
          sqlite3_int64 v = sqlite3_column_int64(st, c);
          d->add(&v, sizeof v);
        } else if (type == SQLITE_FLOAT) {
          double v = sqlite3_column_double(st, c);
          d->add(&v, sizeof v);
        } else if (type != SQLITE_NULL) {
          const void* b = type == SQLITE_BLOB ? sqlite3_column_blob(st, c) : sqlite3_column_text(st, c);
          d->add_sized(b, size_t(sqlite3_column_bytes(st, c)));
        }
      }
    }
    sqlite3_finalize(st);
    if (rc != SQLITE_DONE) return false;
  }
  return true;
}

// What a save of `working` would write, as a digest: what the database
// holds (the live station database's schema and rows, or a database file's
// as its writer committed them, its log included), or the bytes of a file
// that is no database. "" when it cannot be taken: the save runs.
std::string save_digest(const char* working, bool station_db) {
  Digest d;
  Database& db = Db();
  if (station_db && db.db) return digest_rows(db.db, &d) ? d.text() : "";
  const std::string w = host(working);
  if (holds(w, !station_db) == Holds::kDatabase) {
    int rc = SQLITE_OK;
    sqlite3* r = open_reader(w, working, !station_db, false, &rc);
    const bool ok = r && digest_rows(r, &d);
    sqlite3_close(r);
    return ok ? "rows " + d.text() : "";
  }
  FILE* f = open_source(w);
  if (!f) return "";
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) d.add(buf, n);
  bool failed = ferror(f) != 0;
  fclose(f);
  return failed ? "" : d.text();
}

// One save: the new copy is written beside the saved one, synced and
// checked, then the saved copy is renamed over the backup and the new copy
// over the saved one, so one complete copy exists at every instant. A saved
// copy that is unreadable never replaces the backup. A save that would write
// what the saved copy already holds writes nothing (*unchanged set).
// The saved copy holds what a save of `working` would write (its digest in
// *digest) and is the file the last save left.
bool saved_holds(const char* saved, const char* working, bool station_db, std::string* digest) {
  const SavedCopy& last = saved_copies()[host(saved)];
  *digest = save_digest(working, station_db);
  SavedCopy there;
  return !digest->empty() && *digest == last.digest && file_identity(host(saved), &there) && same_file(there, last);
}

// Why no new copy may take the name `saved` (a saved copy or its backup):
// kept_because, or a file whose bytes cannot be read. "" when one may; *found
// says what is there then. What SQLite left beside it goes first: a copy is
// taken as it stands.
std::string refusal_of(const char* saved, bool station_db, CopyCheck* found) {
  *found = CopyCheck::kNothing;
  std::string why = kept_because(saved);
  if (!why.empty()) return why;
  remove_sidecars(host(saved));
  std::string unread;
  *found = check_copy(saved, station_db, &unread);
  return *found == CopyCheck::kUnreadable ? "cannot be read (" + unread + ")" : "";
}

// A save refused by the file at a saved copy's name: why, and the file that
// refused it. The same refusal again is a repeat, folded in the log as the
// saves that find nothing new are.
struct Refusal {
  std::string why;
  SavedCopy file;
  bool station_db = false;
};

std::map<std::string, Refusal>& refusals() {
  static std::map<std::string, Refusal> m;
  return m;
}

// The last save of `saved` was refused, and would be again for the same
// reason by the same file; *line is what it said.
bool refused_again(const char* saved, std::string* line) {
  auto it = refusals().find(host(saved));
  if (it == refusals().end()) return false;
  SavedCopy now;
  CopyCheck found;
  if (!file_identity(it->first, &now) || !same_file(now, it->second.file) ||
      refusal_of(saved, it->second.station_db, &found) != it->second.why)
    return false;
  *line = std::string(saved) + " " + it->second.why;
  return true;
}

int save_one(const char* saved, const char* bak, const char* working, bool station_db, bool* unchanged) {
  std::string s = host(saved), b = host(bak);
  std::string tmp_sys = std::string(saved) + ".tmp";
  std::string tmp = host(tmp_sys.c_str());
  std::string digest;
  if (saved_holds(saved, working, station_db, &digest)) {
    *unchanged = true;
    return 1;
  }
  SavedCopy& last = saved_copies()[s];
  last = SavedCopy();
  // A saved copy the daemon may not replace (another user's, read-only, one
  // it cannot read) holds what the daemon cannot vouch for: kept as it is,
  // nothing written beside it, and the save fails.
  CopyCheck found;
  const std::string why = refusal_of(saved, station_db, &found);
  if (!why.empty()) {
    ALOGE("%s %s: kept as it is, not saved", saved, why.c_str());
    Refusal& r = refusals()[s];
    r.why = why;
    r.station_db = station_db;
    if (!file_identity(s, &r.file)) r.file = SavedCopy();
    return 0;
  }
  refusals().erase(s);
  int ok = station_db ? backup_live(tmp_sys.c_str()) : DAB_CopyFile(working, tmp_sys.c_str(), 1);
  if (!ok) {
    unlink(tmp.c_str());
    remove_sidecars(tmp);
    return 0;
  }
  // Its bytes are on the medium before any name points at them; the names
  // are, once the folder is synced after the renames.
  if (!sync_file(tmp_sys)) {
    ALOGE("%s not saved: the new copy did not reach the medium (%s)", saved, strerror(errno));
    unlink(tmp.c_str());
    remove_sidecars(tmp);
    return 0;
  }
  if (!usable_copy(tmp_sys, station_db)) {
    ALOGE("%s: the new copy does not read back; %s kept", working, saved);
    unlink(tmp.c_str());
    remove_sidecars(tmp);
    return 0;
  }
  if (found == CopyCheck::kUsable) {
    // The previous save becomes the backup, unless the file there is one to
    // keep: then the new copy alone replaces the previous save.
    CopyCheck there;
    const std::string bak_why = refusal_of(bak, station_db, &there);
    if (!bak_why.empty())
      ALOGE("%s %s: kept as it is; the previous save is not kept as the backup", bak, bak_why.c_str());
    else if (rename(s.c_str(), b.c_str()) != 0)
      ALOGE("%s not kept as %s (%s)", saved, bak, strerror(errno));
  } else {
    if (found == CopyCheck::kDamaged) ALOGE("%s does not read back; %s kept", saved, bak);
    // A journal left beside the backup would make the copy it keeps unreadable.
    if (kept_because(bak).empty()) remove_sidecars(b);
  }
  if (rename(tmp.c_str(), s.c_str()) != 0) {
    ALOGE("%s not saved (%s)", saved, strerror(errno));
    unlink(tmp.c_str());
    return 0;
  }
  if (!sync_folder_of(saved)) {
    // In place, but a power cut may still undo the renames: not saved, so
    // the next save writes it again.
    ALOGE("%s not saved: its folder did not reach the medium (%s)", saved, strerror(errno));
    return 0;
  }
  if (file_identity(s, &last)) last.digest = digest;
  return 1;
}

// Puts the first usable of the saved copy and its backup in the working
// file's place. A saved copy is only read, whoever's it is (another user's
// or a read-only one too: it is never written, renamed or removed here).
// The station database's copy is made beside it through SQLite, synced and
// checked, its journals removed, and renamed over it. The radio
// application's preset file, when a database goes there, is written through
// SQLite in place, beside that program's own connections: what it committed
// is replaced as a whole database, its log is left to it, and a file that
// already holds what the copy holds is not written. Its other files (no
// database) are put in place as they are, but never over a database.
// kNothing when neither copy is usable; kFailed when one was but could not
// be put in place (the storage's error, a lock); kKept when the working
// file is not to be replaced (another user's station database, a preset
// database a copy that is none would replace, a preset file with its
// program's log or journal beside it).
enum class Restored { kDone, kNothing, kFailed, kKept };

// The preset database `working` (host path w) made to hold what the saved
// copy `in` holds. SQLITE_OK, or the failure.
int put_back_into(sqlite3* in, const char* from, const char* working, const std::string& w) {
  // A name with nothing at it (a link there is replaced): an empty
  // database of the daemon's, filled below.
  bool made = false;
  if (holds(w, true) == Holds::kNothing) {
    int fd = hu_fixed_open(w.c_str(), O_WRONLY | O_CREAT | O_EXCL, kFileMode, HU_FIXED_ANY_OWNER);
    if (fd < 0 && errno != EEXIST) {
      ALOGE("Doesn't create %s.", working);
      return SQLITE_CANTOPEN;
    }
    if (fd >= 0) close(fd);
    made = fd >= 0;
  }
  sqlite3* out = nullptr;
  int rc = open_their_writer(w, working, &out);
  Digest have, want;
  bool same = false;
  if (rc == SQLITE_OK && digest_rows(out, &have) && digest_rows(in, &want)) same = have.text() == want.text();
  if (rc == SQLITE_OK && !same) rc = backup_whole(out, in);
  const std::string why = describe(out, rc);
  if (sqlite3_close(out) != SQLITE_OK && rc == SQLITE_OK) rc = SQLITE_IOERR;
  if (rc != SQLITE_OK) {
    ALOGE("%s not restored (%s)", working, why.c_str());
    return rc;
  }
  if (made && !sync_folder_of(working))
    ALOGE("%s restored but its folder did not reach the medium (%s)", working, strerror(errno));
  if (same) ALOGI("%s already holds what %s holds: nothing written", working, from);
  else ALOGW("Success copy file : %s", working);
  return SQLITE_OK;
}

Restored restore_one(const char* saved, const char* bak, const char* working, bool station_db) {
  std::string w = host(working);
  std::string tmp_sys = std::string(working) + ".tmp";
  std::string tmp = host(tmp_sys.c_str());
  struct stat st {};
  // The radio application's preset file is replaced whoever's it is, as the
  // restore always did; the working station database is the daemon's own.
  if (station_db && lstat(w.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 &&
      st.st_uid != geteuid()) {
    ALOGE("%s is another user's file (uid %u): kept as it is, the saved copy not brought back", working,
          unsigned(st.st_uid));
    return Restored::kKept;
  }
  bool failed = false, kept = false;
  for (const char* from : {saved, bak}) {
    std::string f = host(from);
    if (!exists(f)) continue;
    int fd = read_fault(from) == 0 ? hu_fixed_open(f.c_str(), O_RDONLY, 0, HU_FIXED_ANY_OWNER | HU_FIXED_KEEP_LINK) : -1;
    const int err = errno;
    if (fd < 0) {
      ALOGE("%s does not read back; not restored (%s)", from, strerror(err));
      continue;
    }
    // A journal or log beside it: a writer killed inside its commit left it
    // half written.
    if (has_write_ahead_log(f)) {
      close(fd);
      ALOGE("%s does not read back; not restored (a journal beside it)", from);
      continue;
    }
    struct stat src {};
    const bool others = fstat(fd, &src) == 0 && src.st_uid != geteuid();
    const bool database = src.st_size > 0 && database_header(fd);
    if (station_db && !database) {
      close(fd);
      ALOGE("%s does not read back; not restored", from);
      continue;
    }
    const Holds there = station_db ? Holds::kOther : holds(w, true);
    if (!database && there == Holds::kDatabase) {
      close(fd);
      ALOGE("%s is no database: not put back over the database %s, kept as it is", from, working);
      kept = true;
      continue;
    }
    sqlite3* in = nullptr;
    int rc = SQLITE_OK;
    if (database) {
      in = open_reader(f, from, true, true, &rc);
      std::string cause;
      const FileCheck c = in            ? check_on(in, SQLITE_OK, &cause)
                          : bad_file(rc) ? FileCheck::kDamaged
                                         : FileCheck::kUnknown;
      if (c != FileCheck::kWhole) {
        close(fd);
        sqlite3_close(in);
        if (c == FileCheck::kDamaged) {
          ALOGE("%s does not read back; not restored", from);
        } else {
          ALOGE("%s not restored (%s)", working, in ? cause.c_str() : sqlite3_errstr(rc));
          failed = true;
        }
        continue;
      }
    }
    if (database && (there == Holds::kNothing || there == Holds::kEmpty || there == Holds::kDatabase)) {
      close(fd);
      rc = put_back_into(in, from, working, w);
      sqlite3_close(in);
      if (rc != SQLITE_OK) {
        failed = true;
        continue;
      }
      if (others) ALOGW("%s is another user's file (uid %u): read, kept as it is", from, unsigned(src.st_uid));
      return Restored::kDone;
    }
    // A log or journal of the radio application's beside its file would be
    // read into a copy renamed over it; it is that program's to mend.
    if (!station_db && has_write_ahead_log(w)) {
      close(fd);
      sqlite3_close(in);
      ALOGE("%s has its program's log or journal beside it: kept as it is, %s not put back", working, from);
      kept = true;
      continue;
    }
    // Made beside the working file and renamed over it.
    unlink(tmp.c_str());
    remove_sidecars(tmp);
    int copied;
    if (database) {
      close(fd);
      copied = backup_into_fresh(in, tmp_sys.c_str(), 1, false) == SQLITE_OK;
      sqlite3_close(in);
    } else {
      FILE* bytes = fdopen(fd, "rb");
      if (!bytes) close(fd);
      copied = bytes && copy_into(bytes, hu_fixed_open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kFileMode, 0), tmp,
                                  tmp_sys.c_str(), 1);
    }
    if (!copied) {
      unlink(tmp.c_str());
      remove_sidecars(tmp);
      failed = true;
      continue;
    }
    // The bytes that are put in place are the ones checked.
    if (!usable_copy(tmp_sys, station_db)) {
      ALOGE("%s does not read back; not restored", from);
      unlink(tmp.c_str());
      remove_sidecars(tmp);
      continue;
    }
    if (others) ALOGW("%s is another user's file (uid %u): read, kept as it is", from, unsigned(src.st_uid));
    // The daemon's own database's journals: a log left beside it would be
    // read into the copy. The radio application's are its own.
    if (station_db) remove_sidecars(w);
    if (rename(tmp.c_str(), w.c_str()) != 0) {
      ALOGE("%s not restored (%s)", working, strerror(errno));
      unlink(tmp.c_str());
      failed = true;
      continue;
    }
    if (!sync_folder_of(working)) {
      // In place, but a power cut may still bring the file before back.
      ALOGE("%s restored but its folder did not reach the medium (%s)", working, strerror(errno));
      if (station_db) Db().restore_unsynced = true;
    }
    return Restored::kDone;
  }
  return failed ? Restored::kFailed : kept ? Restored::kKept : Restored::kNothing;
}

bool pending_restore() {
  Database& d = Db();
  if (!d.restore_pending) return true;
  Restored r = restore_one(kSavedDb, kSavedDbBak, kDbPath, true);
  if (r != Restored::kFailed) {
    if (r == Restored::kDone) ALOGW("saved station database brought back to %s", kDbPath);
    d.restore_pending = false;
    return true;
  }
  // Still failing: a working file with content is used as it is; without
  // one, nothing empty is started in the saved copy's place.
  struct stat st {};
  return lstat(host(kDbPath).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace

StationWork::StationWork() : lock_(Db().mu) {
  Database& d = Db();
  if (d.work_depth++ > 0) return;
  // A connection that cannot write (storage errors) runs its statements as
  // before; so does one already in a transaction.
  if (!d.db || d.waiting_for_storage || !sqlite3_get_autocommit(d.db)) return;
  Digest before;
  if (!digest_rows(d.db, &before)) return;
  if (sqlite3_exec(d.db, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr) != SQLITE_OK) return;
  before_ = before.text();
  began_ = true;
}

StationWork::~StationWork() {
  Database& d = Db();
  d.work_depth--;
  // Ended meanwhile (a statement that failed, a connection opened again):
  // what ran has gone its own way.
  if (!began_ || !d.db || sqlite3_get_autocommit(d.db)) return;
  Digest after;
  if (digest_rows(d.db, &after) && after.text() == before_) {
    // Every value as it was: the pages it touched never reach the file.
    sqlite3_exec(d.db, "ROLLBACK;", nullptr, nullptr, nullptr);
    return;
  }
  if (sqlite3_exec(d.db, "COMMIT;", nullptr, nullptr, nullptr) != SQLITE_OK) {
    ALOGE("ERROR [COMMIT station work]: %s\r\n", sqlite3_errmsg(d.db));
    sqlite3_exec(d.db, "ROLLBACK;", nullptr, nullptr, nullptr);
  }
}

int DAB_RemoveDatabaseFiles(const char* path) {
  // The log first: one left beside a database made anew under the same name
  // would be read into it.
  remove_sidecars(host(path));
  return DAB_RemoveFile(path);
}

int DAB_ResetPresetDatabase() {
  std::lock_guard<std::mutex> saves(SaveMutex());
  const std::string w = host(kPresetPath);
  switch (holds(w, true)) {
    case Holds::kNothing:
    case Holds::kEmpty: return 1;  // an empty file is an empty database
    case Holds::kOther:
    case Holds::kUnreadable: return DAB_RemoveFile(kPresetPath);
    case Holds::kDatabase: break;
  }
  // The radio application's database, emptied as a whole through SQLite
  // beside its own connections: its file and log stay its own.
  sqlite3* empty = nullptr;
  sqlite3* out = nullptr;
  int rc = sqlite3_open_v2(":memory:", &empty, SQLITE_OPEN_READWRITE, nullptr);
  if (rc == SQLITE_OK) rc = open_their_writer(w, kPresetPath, &out);
  // A database on a log takes only pages of its own size.
  const int page = rc == SQLITE_OK ? atoi(first_text(out, "PRAGMA page_size;").c_str()) : 0;
  if (page > 0) rc = sqlite3_exec(empty, Sql("PRAGMA page_size=%d;", page).c_str(), nullptr, nullptr, nullptr);
  if (rc == SQLITE_OK) rc = backup_whole(out, empty);
  const std::string why = describe(out, rc);
  if (sqlite3_close(out) != SQLITE_OK && rc == SQLITE_OK) rc = SQLITE_IOERR;
  sqlite3_close(empty);
  if (rc != SQLITE_OK) {
    ALOGE(" Failed to remove %s (%s)", kPresetPath, why.c_str());
    return 0;
  }
  ALOGI(" Success remove %s: emptied, its file and log left to the radio application", kPresetPath);
  return 1;
}

int DAB_BackupDatabase(bool asked_by_timer) {
  // The station database's lock is held only while it is read: the preset
  // file may wait a few seconds for the radio application's lock.
  std::lock_guard<std::mutex> saves(SaveMutex());
  Database& d = Db();
  std::string digest, refused;
  // A copy that holds what the save would write, or whose file refused the
  // last save and would again (the same file, the same reason).
  auto settled = [&](const char* saved, const char* working, bool station_db) {
    std::unique_lock<std::recursive_mutex> lk(d.mu, std::defer_lock);
    if (station_db) lk.lock();
    if (saved_holds(saved, working, station_db, &digest)) return true;
    std::string line;
    if (!refused_again(saved, &line)) return false;
    refused += (refused.empty() ? "" : "; ") + line;
    return true;
  };
  if (asked_by_timer && settled(kSavedDb, kDbPath, true) && settled(kSavedPreset, kPresetPath, false)) {
    // The scans ask for a save after each store, every few seconds while
    // nothing changes: such a save's lines are written when one first finds
    // nothing new after a save that wrote, then counted (steadylog.h). So
    // are those of a save that a kept file refuses again.
    if (!refused.empty()) {
      if (SteadyLines().note(ANDROID_LOG_WARN, LOG_TAG, "save refused", refused.data(), refused.size(),
                             "Start backup database")) {
        ALOGE("%s: kept as it is, not saved", refused.c_str());
        ALOGW("End backup database");
      }
      return 0;
    }
    const uint64_t since = d.saves_with_news;
    if (SteadyLines().note(ANDROID_LOG_WARN, LOG_TAG, "save with nothing new", &since, sizeof since,
                           "Start backup database")) {
      ALOGI("nothing changed since the last save: nothing written");
      ALOGW("End backup database");
    }
    return 1;
  }
  ALOGW("Start backup database");
  hu_mkdirs(kSaveDir, kDirMode);
  chmod(host(kSaveDir).c_str(), kDirMode);
  bool same_stations = false, same_presets = false;
  int station;
  {
    std::lock_guard<std::recursive_mutex> lk(d.mu);
    station = save_one(kSavedDb, kSavedDbBak, kDbPath, true, &same_stations);
  }
  int preset = save_one(kSavedPreset, kSavedPresetBak, kPresetPath, false, &same_presets);
  if (same_stations && same_presets)
    ALOGI("nothing changed since the last save: nothing written");
  else if (same_stations || same_presets)
    ALOGI("%s unchanged since the last save: not written", same_stations ? kSavedDb : kSavedPreset);
  if (!same_stations || !same_presets) d.saves_with_news++;
  ALOGW("End backup database");
  return station && preset;
}

int DAB_RestoreDatabase() {
  std::lock_guard<std::mutex> saves(SaveMutex());
  Database& d = Db();
  std::lock_guard<std::recursive_mutex> lk(d.mu);
  d.restore_pending = false;
  d.restore_unsynced = false;
  saved_copies().clear();  // the next save writes whatever it finds
  refusals().clear();
  // What a save or a restore that was killed left half made.
  for (const char* f : {kSavedDb, kSavedPreset, kDbPath, kPresetPath}) {
    std::string tmp = host(f) + ".tmp";
    if (unlink(tmp.c_str()) == 0) ALOGW("%s.tmp left by an unfinished copy: removed", f);
    remove_sidecars(tmp);
  }
  Restored r = restore_one(kSavedDb, kSavedDbBak, kDbPath, true);
  if (r != Restored::kDone) {
    // The saved copy could not be written in place: it is, before the
    // working file is first written.
    d.restore_pending = r == Restored::kFailed;
    std::string w = host(kDbPath);
    std::string cause;
    switch (check_working(w, &cause)) {
      case FileCheck::kWhole:
        if (r == Restored::kFailed) ALOGE("saved station database not brought back: %s kept as it is", kDbPath);
        else ALOGE("no readable saved station database: %s kept", kDbPath);
        break;
      case FileCheck::kUnknown:
        ALOGE("%s cannot be checked (%s): kept as it is", kDbPath, cause.c_str());
        break;
      case FileCheck::kMissing:
        ALOGE("no readable saved station database: starting with an empty one");
        break;
      case FileCheck::kDamaged:
        ALOGE("no readable saved station database: starting with an empty one");
        unlink(w.c_str());
        remove_sidecars(w);
        break;
    }
  }
  Restored p = restore_one(kSavedPreset, kSavedPresetBak, kPresetPath, false);
  if (p == Restored::kNothing) ALOGW("no saved preset database: %s left as it is", kPresetPath);
  return p == Restored::kDone;
}

namespace {
void drop_views_in(const char* system_path, const char* const* names, size_t count) {
  sqlite3* db = nullptr;
  std::string why;
  if (own_database_file(host(system_path), &why) &&
      sqlite3_open_v2(host(system_path).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW,
                      hu_fixed_sqlite_vfs()) == SQLITE_OK) {
    sqlite3_busy_handler(db, busy_handler, nullptr);
    for (size_t i = 0; i < count; i++) {
      std::string sql = Sql("DROP VIEW IF EXISTS %s;", names[i]);
      if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) ALOGE("ERROR [%s]\r\n", sql.c_str());
    }
  }
  sqlite3_close(db);
}

// "<dir>/<base>_<local time>.db", or with "_<n>" before ".db" for n > 0.
std::string stamp(const char* dir, const char* base, time_t when, int n) {
  struct tm tm;
  localtime_r(&when, &tm);
  std::string name = Sql("%s/%s_%d%02d%02d%02d%02d%02d", dir, base, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                         tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (n > 0) name += "_" + std::to_string(n);
  return name + ".db";
}

constexpr int kExportNameTries = 100;  // a name and its numbered alternatives

// Copies the export's two files to the stick under names of `when`. The
// names are created new (an existing file is never opened, so never cut
// short): where either of the pair is taken, by an export in the same
// second or after the clock was set back, both take the next free "_<n>".
void export_pair(const char* dir, time_t when, const char* const src[2], const char* const base[2]) {
  for (int i = 0; i < kExportNameTries; i++) {
    std::string name[2], path[2];
    int fd[2], err[2];
    for (int k = 0; k < 2; k++) {
      name[k] = stamp(dir, base[k], when, i);
      path[k] = host(name[k].c_str());
      fd[k] = open(path[k].c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
      err[k] = errno;
    }
    if ((fd[0] < 0 && err[0] == EEXIST) || (fd[1] < 0 && err[1] == EEXIST)) {
      for (int k = 0; k < 2; k++)
        if (fd[k] >= 0) {
          close(fd[k]);
          unlink(path[k].c_str());
        }
      continue;
    }
    for (int k = 0; k < 2; k++) {
      if (fd[k] < 0) {
        ALOGE("Doesn't create %s.", name[k].c_str());
        continue;
      }
      // The export's own copies: a database through SQLite, other bytes as
      // they are.
      if (holds(host(src[k]), false) == Holds::kDatabase) {
        copy_database(src[k], false, name[k].c_str(), fd[k], 1, true);
        continue;
      }
      FILE* in = open_source(host(src[k]), 0);
      if (!in) {
        ALOGE("The %s file doesn't exist.", src[k]);
        close(fd[k]);
        unlink(path[k].c_str());
        continue;
      }
      copy_into(in, fd[k], path[k], name[k].c_str(), 1, true);
    }
    return;
  }
  ALOGE("Doesn't create %s: the name and its alternatives are taken.", stamp(dir, base[0], when, 0).c_str());
}
}  // namespace

int ExportDatabase(int port) { return ExportDatabaseAt(port, time_t(hu_clock_realtime_ns() / 1000000000)); }

int ExportDatabaseAt(int port, time_t when) {
  // The station database's lock is held while it is copied; the analog
  // database may wait a few seconds for its program's lock.
  std::lock_guard<std::mutex> saves(SaveMutex());
  backup_live("/dab/DABdata_bak.db");
  DAB_CopyFile("/dab/Analog.db", "/dab/Analog_bak.db", 1);
  const char* names[sizeof kViews / sizeof kViews[0]];
  for (size_t i = 0; i < sizeof kViews / sizeof kViews[0]; i++) names[i] = kViews[i].name;
  drop_views_in("/dab/DABdata_bak.db", names, sizeof kViews / sizeof kViews[0]);
  drop_views_in("/dab/Analog_bak.db", kAnalogViews, sizeof kAnalogViews / sizeof kAnalogViews[0]);
  const char* dir = port == 0 ? "/storage/usb0" : "/storage/usb1";
  const char* const src[2] = {"/dab/DABdata_bak.db", "/dab/Analog_bak.db"};
  const char* const base[2] = {"DABdata", "Analog"};
  export_pair(dir, when, src, base);
  DAB_RemoveFile("/dab/DABdata_bak.db");
  DAB_RemoveFile("/dab/Analog_bak.db");
  return 1;
}

}  // namespace dab
