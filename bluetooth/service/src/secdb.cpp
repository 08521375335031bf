// Security and device database on SQLite: paired devices and named settings.
// Every value goes in as a bound parameter.
#include <btservice/secdb.h>

#include <hu/clock.h>
#include <hu/fixedfile.h>
#include <hu/fixedsqlite.h>
#include <hu/pathroot.h>
#include <hu/utf8.h>
#include <log/log.h>
#include <sqlite3.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <fcntl.h>
#include <unistd.h>

#undef LOG_TAG
#define LOG_TAG "lfa_sc_database"

namespace {

struct SecurityDatabase {
  sqlite3* db = nullptr;
  int result = SQLITE_OK;
  sqlite3_stmt* iteration = nullptr;
  int calls = 0;             // calls of this file in progress (one nests in another)
  int64_t busyDeadline = 0;  // end of the running call's lock wait; 0: none begun
};
SecurityDatabase g_db;

// Another program reading the file (a diagnostic or backup tool) holds its
// read lock for a moment; a write waits for it rather than failing at once.
// Every call runs on the scheduler thread, which serves every Bluetooth task:
// the whole call waits 3 s at most, from the first lock it found held.
constexpr int64_t kBusyWaitNs = 3000LL * 1000000;
constexpr uint32_t kBusyStepsMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};

// SQLite's own timed wait sleeps in real time, past the clock seam and
// unseen by the scheduler; this one sleeps as the scheduler's tasks do.
int BusyWait(void*, int count) {
  const int64_t now = hu_clock_monotonic_ns();
  if (g_db.busyDeadline == 0) g_db.busyDeadline = now + kBusyWaitNs;
  if (now >= g_db.busyDeadline) return 0;
  const size_t n = sizeof kBusyStepsMs / sizeof kBusyStepsMs[0];
  int64_t step = (int64_t)kBusyStepsMs[count < (int)n ? count : (int)n - 1] * 1000000;
  if (step > g_db.busyDeadline - now) step = g_db.busyDeadline - now;
  OvkThreadSleep((uint32_t)((step + 999999) / 1000000));
  return 1;
}

// One call of this file's interface: its lock waits share one budget.
struct Call {
  Call() {
    if (g_db.calls++ == 0) g_db.busyDeadline = 0;
  }
  ~Call() { g_db.calls--; }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
};

const char kCreateDevices[] =
    "create table if not exists devices (Address INTEGER PRIMARY KEY NOT NULL, LinkkeyValid "
    "INTEGER, Linkkey BLOB, RemoteName TEXT, ClassOfDevice INTEGER, Services BLOB, Authorised "
    "INTEGER, LinkkeyType INTEGER, AddressType INTEGER , LeKeyValid INTEGER , LeKeyEncCentral "
    "BLOB, LeKeyId BLOB, LeKeySign BLOB, LeKeyDiv INTEGER, LeKeySignCounter INTEGER, LeKeySize "
    "INTEGER, LeSecurityRequirements INTEGER , ServiceChangedHandle INTEGER)";
const char kCreateStorage[] = "create table if not exists storage (Name TEXT PRIMARY KEY, Value NONE)";

sqlite3_int64 AddressKey(const OvkBdAddr* a) {
  return (sqlite3_int64)((uint64_t)a->nap << 32 | (uint64_t)a->uap << 24 | (a->lap & 0xFFFFFF));
}

void DumpDbEntry(int line, const SecurityDbEntry* e) {
  // The key itself stays out of the log.
  ALOGD("<%s %d> linkkeyValid (%02x) ; linkkeyLen (%02x) ; ", "DumpDbEntry", line,
        e->linkkeyValid, e->linkkeyLen);
}

int Exec(const char* sql) {
  sqlite3_stmt* st = nullptr;
  g_db.result = sqlite3_prepare_v2(g_db.db, sql, -1, &st, nullptr);
  if (g_db.result != SQLITE_OK) return 0;
  g_db.result = sqlite3_step(st);
  sqlite3_finalize(st);
  return g_db.result == SQLITE_DONE;
}

sqlite3_stmt* Prepare(const char* sql) {
  sqlite3_stmt* st = nullptr;
  g_db.result = sqlite3_prepare_v2(g_db.db, sql, -1, &st, nullptr);
  return g_db.result == SQLITE_OK ? st : nullptr;
}

// Takes the blob at *index when it has exactly n bytes; the index then moves on.
bool TakeBlob(sqlite3_stmt* st, int* index, int n, void* out, bool copy) {
  if (*index >= sqlite3_column_count(st)) return false;
  if (sqlite3_column_type(st, *index) != SQLITE_BLOB || sqlite3_column_bytes(st, *index) != n)
    return false;
  if (copy) memcpy(out, sqlite3_column_blob(st, *index), (size_t)n);
  (*index)++;
  return true;
}

void ReadRow(sqlite3_stmt* st, SecurityDbEntry* e) {
  memset(e, 0, sizeof *e);
  uint64_t key = (uint64_t)sqlite3_column_int64(st, 0);
  e->addr.nap = (uint16_t)(key >> 32);
  e->addr.uap = (uint8_t)(key >> 24);
  e->addr.lap = (uint32_t)(key & 0xFFFFFF);
  e->linkkeyValid = (uint8_t)sqlite3_column_int(st, 1);
  if (e->linkkeyValid) {
    int n = sqlite3_column_bytes(st, 2);
    const void* blob = sqlite3_column_blob(st, 2);
    if (n > 16) n = 16;
    if (blob && n > 0) memcpy(e->linkkey, blob, (size_t)n);
    e->linkkeyLen = (uint8_t)(blob ? n : 0);
  }
  const unsigned char* name = sqlite3_column_text(st, 3);
  if (name) {
    // A stored name longer than the field is cut between characters.
    const char* t = reinterpret_cast<const char*>(name);
    const size_t n = hu_utf8_cut(t, strlen(t), sizeof e->remoteName - 1);
    memcpy(e->remoteName, t, n);
    e->remoteName[n] = 0;
  }
  e->classOfDevice = (uint32_t)sqlite3_column_int64(st, 4);
  int i = 5;
  TakeBlob(st, &i, 16, e->services, true);
  e->authorised = (uint8_t)sqlite3_column_int(st, i++);
  e->linkkeyType = (uint8_t)sqlite3_column_int(st, i++);
  e->addressType = (uint8_t)sqlite3_column_int(st, i++);
  e->leKeyValid = (uint16_t)sqlite3_column_int(st, i++);
  bool le = e->leKeyValid != 0;
  TakeBlob(st, &i, 26, e->leKeyEncCentral, le);
  TakeBlob(st, &i, 16, e->leKeyId, le);
  uint8_t sign[20];
  if (TakeBlob(st, &i, 20, sign, le) && le) {
    memcpy(e->leKeySign, sign, 16);
    uint16_t hi = (uint16_t)(sign[16] | sign[17] << 8), lo = (uint16_t)(sign[18] | sign[19] << 8);
    e->leKeySignExtra = (uint32_t)hi << 16 | lo;
  }
  e->leKeyDiv = (uint16_t)sqlite3_column_int(st, i++);
  e->leKeySignCounter = (uint32_t)sqlite3_column_int64(st, i++);
  e->leKeySize = (uint16_t)sqlite3_column_int(st, i++);
  e->leSecurityRequirements = (uint16_t)sqlite3_column_int(st, i++);
  e->serviceChangedHandle = (uint32_t)sqlite3_column_int64(st, i++);
}

void EndIteration() {
  if (g_db.iteration) sqlite3_finalize(g_db.iteration);
  g_db.iteration = nullptr;
}

int StepIteration(SecurityDbEntry* entry) {
  if (!g_db.iteration) return 0;
  g_db.result = sqlite3_step(g_db.iteration);
  if (g_db.result != SQLITE_ROW) {
    EndIteration();
    return 0;
  }
  ReadRow(g_db.iteration, entry);
  DumpDbEntry(__LINE__, entry);
  return 1;
}

}  // namespace

extern "C" int SecDbOpen(const char* path) {
  Call call;
  if (g_db.db || !path) return 0;
  std::string host = hu::path(path);
  // Link keys live here: the file is the owner's alone. The folder is one
  // the Android side writes too (it listens there): the database, and the
  // journal SQLite makes beside it at each commit, are opened only as this
  // service's own regular files with one name. A link found at either name
  // is removed unread and the file made anew; another user's file is
  // refused, and the open or the commit fails. A store that takes no
  // writes (a read-only folder, no permission) is still read: the pairings
  // are there, only writes are refused (SQLite opens it read-only then).
  int fd = hu_fixed_open(host.c_str(), O_RDWR | O_CREAT, 0600, 0);
  if (fd < 0 && (errno == EROFS || errno == EACCES)) fd = hu_fixed_open(host.c_str(), O_RDONLY, 0, 0);
  if (fd < 0) {
    g_db.result = SQLITE_CANTOPEN;
    ALOGE("%s is not this service's file: %s", path, strerror(errno));
    return 0;
  }
  close(fd);
  g_db.result = sqlite3_open_v2(host.c_str(), &g_db.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW,
                                hu_fixed_sqlite_vfs());
  if (g_db.result != SQLITE_OK) {
    sqlite3_close(g_db.db);
    g_db.db = nullptr;
    return 0;
  }
  sqlite3_busy_handler(g_db.db, BusyWait, nullptr);
  // A pairing or a name is answered only once it is on the medium: with a
  // rollback journal that takes the folder synced after the journal goes,
  // or a power cut can leave the journal and the next open rolls the answered
  // commit back (the phone keeps its key and can no longer connect).
  g_db.result = sqlite3_exec(g_db.db, "PRAGMA synchronous=EXTRA;", nullptr, nullptr, nullptr);
  if (g_db.result != SQLITE_OK) ALOGE("synchronous=EXTRA not set: %s", sqlite3_errmsg(g_db.db));
  bool devices = Exec(kCreateDevices);
  bool storage = Exec(kCreateStorage);
  if (sqlite3_db_readonly(g_db.db, "main") == 1)
    ALOGW("%s takes no writes: pairings and settings are read, changes refused", path);
  return devices && storage;
}

extern "C" void SecDbClose(void) {
  EndIteration();
  if (g_db.db) sqlite3_close(g_db.db);
  g_db.db = nullptr;
  g_db.result = SQLITE_OK;
}

extern "C" int SecDbLastResult(void) { return g_db.result; }

extern "C" int SecDbReadDevice(const OvkBdAddr* addr, SecurityDbEntry* entry) {
  Call call;
  if (!g_db.db || !addr || !entry) return 0;
  sqlite3_stmt* st = Prepare("select * from devices where Address=?");
  if (!st) return 0;
  sqlite3_bind_int64(st, 1, AddressKey(addr));
  g_db.result = sqlite3_step(st);
  int found = g_db.result == SQLITE_ROW;
  if (found) ReadRow(st, entry);
  sqlite3_finalize(st);
  if (found) DumpDbEntry(__LINE__, entry);
  return found;
}

extern "C" int SecDbInsertDevice(const SecurityDbEntry* e) {
  Call call;
  if (!g_db.db || !e) return 0;
  sqlite3_stmt* st = Prepare(
      "insert or replace into devices values (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
      "?)");
  if (!st) return 0;
  uint8_t sign[20];
  memcpy(sign, e->leKeySign, 16);
  uint16_t hi = (uint16_t)(e->leKeySignExtra >> 16), lo = (uint16_t)e->leKeySignExtra;
  sign[16] = (uint8_t)hi;
  sign[17] = (uint8_t)(hi >> 8);
  sign[18] = (uint8_t)lo;
  sign[19] = (uint8_t)(lo >> 8);
  char name[SECDB_NAME_MAX + 1];
  memcpy(name, e->remoteName, SECDB_NAME_MAX);
  name[SECDB_NAME_MAX] = 0;
  uint8_t keyLen = e->linkkeyLen > 16 ? 16 : e->linkkeyLen;
  int i = 1;
  sqlite3_bind_int64(st, i++, AddressKey(&e->addr));
  sqlite3_bind_int(st, i++, e->linkkeyValid);
  sqlite3_bind_blob(st, i++, e->linkkey, keyLen, SQLITE_TRANSIENT);
  sqlite3_bind_text(st, i++, name, -1, SQLITE_TRANSIENT);
  sqlite3_bind_int64(st, i++, e->classOfDevice);
  sqlite3_bind_blob(st, i++, e->services, 16, SQLITE_TRANSIENT);
  sqlite3_bind_int(st, i++, e->authorised);
  sqlite3_bind_int(st, i++, e->linkkeyType);
  sqlite3_bind_int(st, i++, e->addressType);
  sqlite3_bind_int(st, i++, e->leKeyValid);
  sqlite3_bind_blob(st, i++, e->leKeyEncCentral, 26, SQLITE_TRANSIENT);
  sqlite3_bind_blob(st, i++, e->leKeyId, 16, SQLITE_TRANSIENT);
  sqlite3_bind_blob(st, i++, sign, 20, SQLITE_TRANSIENT);
  sqlite3_bind_int(st, i++, e->leKeyDiv);
  sqlite3_bind_int64(st, i++, e->leKeySignCounter);
  sqlite3_bind_int(st, i++, e->leKeySize);
  sqlite3_bind_int(st, i++, e->leSecurityRequirements);
  sqlite3_bind_int64(st, i++, e->serviceChangedHandle);
  g_db.result = sqlite3_step(st);
  sqlite3_finalize(st);
  return g_db.result == SQLITE_DONE;
}

extern "C" int SecDbWriteDevice(const SecurityDbEntry* entry) {
  Call call;
  if (!g_db.db || !entry) return 0;
  DumpDbEntry(__LINE__, entry);
  return SecDbInsertDevice(entry);
}

extern "C" int SecDbDeleteDevice(const OvkBdAddr* addr) {
  Call call;
  if (!g_db.db || !addr) return 0;
  sqlite3_stmt* st = Prepare("delete from devices where Address=?");
  if (!st) return 0;
  sqlite3_bind_int64(st, 1, AddressKey(addr));
  g_db.result = sqlite3_step(st);
  sqlite3_finalize(st);
  return g_db.result == SQLITE_DONE;
}

extern "C" int SecDbWriteAuthorised(const OvkBdAddr* addr, uint8_t authorised) {
  Call call;
  if (!g_db.db || !addr) return 0;
  sqlite3_stmt* st = Prepare("update devices set Authorised=? where Address=?");
  if (!st) return 0;
  sqlite3_bind_int(st, 1, authorised);
  sqlite3_bind_int64(st, 2, AddressKey(addr));
  g_db.result = sqlite3_step(st);
  sqlite3_finalize(st);
  return g_db.result == SQLITE_DONE && sqlite3_changes(g_db.db) == 1;
}

extern "C" int SecDbFirstDevice(SecurityDbEntry* entry) {
  Call call;
  if (!g_db.db || !entry) return 0;
  EndIteration();
  g_db.iteration = Prepare("select * from devices");
  return StepIteration(entry);
}

extern "C" int SecDbNextDevice(SecurityDbEntry* entry) {
  Call call;
  if (!g_db.db || !entry) return 0;
  return StepIteration(entry);
}

namespace {
// The storage row's value column, or null.
sqlite3_stmt* SelectStorage(const char* name) {
  if (!g_db.db || !name) return nullptr;
  sqlite3_stmt* st = Prepare("select value from storage where name=?");
  if (!st) return nullptr;
  sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT);
  g_db.result = sqlite3_step(st);
  if (g_db.result != SQLITE_ROW) {
    sqlite3_finalize(st);
    return nullptr;
  }
  return st;
}
}  // namespace

extern "C" int SecDbReadStorageInt(const char* name, int32_t* value) {
  Call call;
  sqlite3_stmt* st = SelectStorage(name);
  if (!st) return 0;
  if (value) {
    if (sqlite3_column_type(st, 0) == SQLITE_BLOB) {
      // A number written as text comes back as a blob.
      int n = sqlite3_column_bytes(st, 0);
      std::string text(static_cast<const char*>(sqlite3_column_blob(st, 0)), (size_t)n);
      *value = (int32_t)strtol(text.c_str(), nullptr, 10);
    } else {
      *value = sqlite3_column_int(st, 0);
    }
  }
  sqlite3_finalize(st);
  return 1;
}

namespace {
// The value column of a storage row as a new NUL-terminated copy.
char* CopyValue(sqlite3_stmt* st) {
  int n = sqlite3_column_bytes(st, 0);
  const void* bytes = sqlite3_column_blob(st, 0);
  auto* text = static_cast<char*>(OvkMemAlloc((size_t)n + 1));
  if (n > 0 && bytes) memcpy(text, bytes, (size_t)n);
  text[n] = 0;
  return text;
}

// Stores value under name; with previous, also hands back what the row held
// (null: no row), and fails when that cannot be read.
int WriteStorage(const char* name, const char* value, char** previous) {
  if (previous) *previous = nullptr;
  if (!g_db.db || !name || !value) return 0;
  size_t n = strlen(value);
  // A value set again (the local name at every switch-on) costs no commit.
  if (sqlite3_stmt* held = SelectStorage(name)) {
    bool same = sqlite3_column_type(held, 0) == SQLITE_BLOB && (size_t)sqlite3_column_bytes(held, 0) == n &&
                (n == 0 || memcmp(sqlite3_column_blob(held, 0), value, n) == 0);
    if (previous) *previous = CopyValue(held);
    sqlite3_finalize(held);
    if (same) return 1;
  } else if (previous && g_db.result != SQLITE_DONE) {
    return 0;
  }
  sqlite3_stmt* st = Prepare("insert or replace into storage values (?, ?)");
  if (st) {
    sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 2, value, (int)n, SQLITE_TRANSIENT);  // without its NUL
    g_db.result = sqlite3_step(st);
    sqlite3_finalize(st);
  }
  if (st && g_db.result == SQLITE_DONE) return 1;
  if (previous) {
    OvkMemFree(*previous);
    *previous = nullptr;
  }
  return 0;
}
}  // namespace

extern "C" int SecDbReadStorageString(const char* name, char** value) {
  Call call;
  sqlite3_stmt* st = SelectStorage(name);
  if (!st) return 0;
  if (value) *value = CopyValue(st);
  sqlite3_finalize(st);
  return 1;
}

extern "C" int SecDbWriteStorageString(const char* name, const char* value) {
  Call call;
  return WriteStorage(name, value, nullptr);
}

extern "C" int SecDbSwapStorageString(const char* name, const char* value, char** previous) {
  Call call;
  return WriteStorage(name, value, previous);
}

extern "C" int SecDbDeleteStorage(const char* name) {
  Call call;
  if (!g_db.db || !name) return 0;
  sqlite3_stmt* st = Prepare("delete from storage where name=?");
  if (!st) return 0;
  sqlite3_bind_text(st, 1, name, -1, SQLITE_TRANSIENT);
  g_db.result = sqlite3_step(st);
  sqlite3_finalize(st);
  return g_db.result == SQLITE_DONE;
}
