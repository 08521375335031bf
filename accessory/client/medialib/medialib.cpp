// Media-library plug-in of the accessory daemon: a copy of a connected
// device's libraries in an in-memory SQLite database, one per device
// context, written by the device's sync and read by the browse requests.
#include <android/log.h>
#include <appledev/common.h>
#include <appledev/ipod_context.h>
#include <hu/callgate.h>
#include <hu/sqlitenames.h>
#include <pthread.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include <vector>

// C linkage keeps the plain name as the symbol, and default visibility keeps it exported even when
// the library is built with hidden symbols.
#define EXPORT extern "C" __attribute__((visibility("default")))

namespace {

const char kTag[] = "appledevd";
// The one database name every context opens (the path the daemon passes is unused).
const char g_db_name[] = ":memory:";
// Missing texts of a track record; the caller never frees it.
char kEmptyText[] = "";

// run_script cuts this text at each semicolon, so no statement may hold one inside a literal. The
// inserts give their values by position, without column lists: a column added or moved here must
// be added or moved in them as well. The list indexes call NAME_KEY, which has to be registered on
// the connection before they are created.
const char kSchema[] =
    "create table if not exists MEDIA_LIBRARY(ID_MEDIA_LIBRARY varchar(30) not null primary key, "
    "NAME text, LAST_KNOWN_REVISION text);"
    "create table if not exists PLAYLIST(ID_PLAYLIST unsigned big int primary key "
    "CHECK (ID_PLAYLIST<>0), NAME text, IS_GENIUS int, IS_FOLDER int, PARENT_ID_PLAYLIST unsigned "
    "big int, ID_MEDIA_LIBRARY varchar(30), foreign key(ID_MEDIA_LIBRARY) references "
    "MEDIA_LIBRARY(ID_MEDIA_LIBRARY));"
    "create table if not exists ARTIST(ID_ARTIST unsigned big int primary key CHECK "
    "(ID_ARTIST<>0), NAME text, ID_MEDIA_LIBRARY varchar(30), foreign key(ID_MEDIA_LIBRARY) "
    "references MEDIA_LIBRARY(ID_MEDIA_LIBRARY) ON DELETE CASCADE);"
    "create table if not exists ALBUM(ID_ALBUM unsigned big int primary key CHECK (ID_ALBUM<>0), "
    "NAME text, ID_MEDIA_LIBRARY varchar(30), foreign key(ID_MEDIA_LIBRARY) references "
    "MEDIA_LIBRARY(ID_MEDIA_LIBRARY) ON DELETE CASCADE);"
    "create table if not exists ALBUM_ARTIST(ID_ALBUM_ARTIST unsigned big int primary key CHECK "
    "(ID_ALBUM_ARTIST<>0), NAME text, ID_MEDIA_LIBRARY varchar(30), foreign key(ID_MEDIA_LIBRARY) "
    "references MEDIA_LIBRARY(ID_MEDIA_LIBRARY));"
    "create table if not exists GENRE(ID_GENRE unsigned big int primary key CHECK (ID_GENRE<>0), "
    "NAME text, ID_MEDIA_LIBRARY varchar(30), foreign key(ID_MEDIA_LIBRARY) references "
    "MEDIA_LIBRARY(ID_MEDIA_LIBRARY) ON DELETE CASCADE);"
    "create table if not exists COMPOSER(ID_COMPOSER unsigned big int primary key CHECK "
    "(ID_COMPOSER<>0), NAME text, ID_MEDIA_LIBRARY varchar(30), foreign key(ID_MEDIA_LIBRARY) "
    "references MEDIA_LIBRARY(ID_MEDIA_LIBRARY) ON DELETE CASCADE);"
    // The album key names the ALBUM table, so the foreign-key check can run.
    "create table if not exists TRACK(ID_TRACK unsigned big int primary key CHECK (ID_TRACK<>0), "
    "TYPE text, NAME text, RATING integer, DURATION integer, ID_ARTIST integer, ID_ALBUM integer, "
    "ID_ALBUM_ARTIST integer, ID_GENRE integer, ID_COMPOSER integer, ID_MEDIA_LIBRARY "
    "varchar(30), foreign key(ID_ALBUM) references ALBUM(ID_ALBUM), foreign key(ID_ALBUM_ARTIST) "
    "references ALBUM_ARTIST(ID_ALBUM_ARTIST), foreign key(ID_GENRE) references GENRE(ID_GENRE), "
    "foreign key(ID_COMPOSER) references COMPOSER(ID_COMPOSER), foreign key(ID_MEDIA_LIBRARY) "
    "references MEDIA_LIBRARY(ID_MEDIA_LIBRARY));"
    "create table if not exists TRACK_PLAYLIST(ID_TRACK integer not null references "
    "TRACK(ID_TRACK), ID_PLAYLIST integer not null references PLAYLIST(ID_PLAYLIST), primary key "
    "(ID_TRACK, ID_PLAYLIST));"
    // Every list is read in its order from these (a name's leading number,
    // then the name as a person reads it, NAME_KEY), never sorted per
    // request, and a window skips the rows before it in the index alone
    // (name, id and library ride along). The library comes last: first, it
    // would look selective to the planner, which would then read joined
    // lists (an artist's albums) through it, a table seek per track.
    // A database made before them gets them when it is opened.
    "create index if not exists ARTIST_LIST on ARTIST(NAME*1, NAME_KEY(NAME), NAME, "
    "ID_ARTIST, ID_MEDIA_LIBRARY);"
    "create index if not exists ALBUM_LIST on ALBUM(NAME*1, NAME_KEY(NAME), NAME, ID_ALBUM, "
    "ID_MEDIA_LIBRARY);"
    "create index if not exists ALBUM_ARTIST_LIST on ALBUM_ARTIST(NAME*1, NAME_KEY(NAME), "
    "NAME, ID_ALBUM_ARTIST, ID_MEDIA_LIBRARY);"
    "create index if not exists GENRE_LIST on GENRE(NAME*1, NAME_KEY(NAME), NAME, ID_GENRE, "
    "ID_MEDIA_LIBRARY);"
    "create index if not exists COMPOSER_LIST on COMPOSER(NAME*1, NAME_KEY(NAME), NAME, "
    "ID_COMPOSER, ID_MEDIA_LIBRARY);"
    "create index if not exists PLAYLIST_LIST on PLAYLIST(NAME*1, NAME_KEY(NAME), NAME, "
    "ID_PLAYLIST, ID_MEDIA_LIBRARY);"
    "create index if not exists TRACK_LIST on TRACK(NAME*1, NAME_KEY(NAME), NAME, ID_TRACK, "
    "ID_MEDIA_LIBRARY);";

// Playlist entries go first, because they are found through the PLAYLIST rows that the second
// statement removes. Each statement has a single placeholder, the library id. The MEDIA_LIBRARY
// row stays, with its name and its last known revision.
const char kReset[] =
    "delete from TRACK_PLAYLIST where ID_PLAYLIST in (select ID_PLAYLIST from PLAYLIST where "
    "ID_MEDIA_LIBRARY=?);"
    "delete from PLAYLIST where ID_MEDIA_LIBRARY=?;"
    "delete from ARTIST where ID_MEDIA_LIBRARY=?;"
    "delete from ALBUM where ID_MEDIA_LIBRARY=?;"
    "delete from ALBUM_ARTIST where ID_MEDIA_LIBRARY=?;"
    "delete from GENRE where ID_MEDIA_LIBRARY=?;"
    "delete from COMPOSER where ID_MEDIA_LIBRARY=?;"
    "delete from TRACK where ID_MEDIA_LIBRARY=?;";

// LOG_DB reads the connection's latest error, so it has to run before another SQLite call on that
// connection replaces it. Its format takes one string. The do/while form makes it a single
// statement, which the unbraced if and else branches below rely on.
#define LOG_WHERE(where) __android_log_print(ANDROID_LOG_ERROR, kTag, "  %s:%d", where, __LINE__)
#define LOG_DB(fmt, db, where)                                                \
  do {                                                                        \
    __android_log_print(ANDROID_LOG_ERROR, kTag, fmt, sqlite3_errmsg(db));    \
    LOG_WHERE(where);                                                         \
  } while (0)

// A list statement left open after a window that ended at its count: the
// window that starts where it stopped reads on from it instead of skipping
// the rows before it again, so a long list read in windows costs one pass.
struct KeptList {
  // Owned here while it is set; read_window takes it out while it reads from it.
  sqlite3_stmt* st = nullptr;
  std::string key;  // statement before its window, library id, bound names
  int next = 0;     // the row it stands before
  // A row inserted, updated or deleted on the connection since then makes the numbers differ, and
  // the statement is not used again.
  sqlite3_int64 changes = 0;  // the connection's change count when it was kept

  // Does nothing harmful when no list is kept, since finalizing null is a no-op. The row number
  // and change count may stay stale, because a null statement already rules out a match.
  void drop() {
    sqlite3_finalize(st);
    st = nullptr;
    key.clear();
  }
};

// What a context's connection cell holds. The connection comes first: the
// cell still reads as a pointer to it.
struct Cell {
  sqlite3* db = nullptr;
  KeptList kept;
};

// Null for a null context, for one whose cell could not be allocated, and for one that finish has
// cleared. The cell's content is read and changed under the context's mutex.
Cell* cell_of(ipod_media_library_context* ctx) {
  return ctx ? static_cast<Cell*>(ctx->connection_cell) : nullptr;
}

sqlite3* db_of(ipod_media_library_context* ctx) {
  Cell* cell = cell_of(ctx);
  return cell ? cell->db : nullptr;
}

// The contexts between their init and their finish, each with the gate of
// the operations on it: finish waits for the operations in progress on its
// context (the daemon's client threads browse while its link thread ends
// the sync), and an operation that comes once finish has begun, or after
// it, finds no database and touches nothing of the context.
std::mutex g_open_mu;
// Guarded by g_open_mu. Init creates the gate, and finish deletes it after taking the entry out of
// the map.
std::unordered_map<ipod_media_library_context*, hu_call_gate*> g_open;

void log_no_connection(const char* where) {
  __android_log_print(ANDROID_LOG_ERROR, kTag, "Database error: %s\n", "no open database connection");
  LOG_WHERE(where);
}

// One operation's stay in its context's gate; false when it is not open.
class Call {
 public:
  // Lookup and entry happen under one lock, so finish cannot remove the entry and delete the gate
  // between the two. Once inside, finish waits for this object to go, which keeps the context's
  // mutex and cell alive for the Session that follows. Take the Call first and the Session second.
  Call(ipod_media_library_context* ctx, const char* where) {
    {
      std::lock_guard<std::mutex> lk(g_open_mu);
      auto it = g_open.find(ctx);
      if (it != g_open.end() && hu_call_gate_enter(it->second)) gate_ = it->second;
    }
    if (gate_ == nullptr) log_no_connection(where);
  }
  ~Call() {
    // Leaves only a gate it entered; a refused call has nothing to give back.
    if (gate_ != nullptr) hu_call_gate_leave(gate_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  explicit operator bool() const { return gate_ != nullptr; }

 private:
  hu_call_gate* gate_ = nullptr;
};

// A read leaves the kept list in place, so that the next window can go on from it.
enum class Access { kWrite, kRead };

// Holds the context's mutex; the connection or null (logged) when there is none.
// Anything but a read ends a kept list first: no write runs under an open cursor.
class Session {
 public:
  // The mutex is made with default attributes and is not recursive: a second Session on the same
  // context in the same thread, while the first is alive, would block. Functions that need several
  // steps therefore close one Session's scope before they call another function that opens its
  // own.
  Session(ipod_media_library_context* ctx, const char* where, Access access = Access::kWrite)
      : ctx_(ctx) {
    if (ctx_) pthread_mutex_lock(&ctx_->mutex);
    db_ = db_of(ctx_);
    // Statements that start or end a transaction pass here as writes too, so they also run without
    // a kept cursor.
    if (access == Access::kWrite && cell_of(ctx_)) cell_of(ctx_)->kept.drop();
    if (!db_) log_no_connection(where);
  }
  ~Session() { unlock(); }
  // The flag makes a second call do nothing, so the destructor can follow an early unlock.
  void unlock() {
    if (ctx_ && locked_) pthread_mutex_unlock(&ctx_->mutex);
    locked_ = false;
  }
  sqlite3* db() const { return db_; }

 private:
  ipod_media_library_context* ctx_;
  sqlite3* db_;
  bool locked_ = true;
};

// Owns one prepared statement. Declare it after the Session: locals are destroyed in reverse
// order, so the statement is finalized while the mutex is still held.
class Stmt {
 public:
  // A statement that does not compile is kept as null. Binding to it and stepping it then answer
  // SQLITE_MISUSE, which the callers see as neither a row nor done, so they need no separate check
  // here.
  Stmt(sqlite3* db, const std::string& sql) {
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s_, nullptr) != SQLITE_OK) s_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(s_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  sqlite3_stmt* get() const { return s_; }
  int step() { return sqlite3_step(s_); }
  int bind_text(int i, const char* t) {
    return _ipod_sqlite3_bind_null_or_text_fwd(s_, i, t);
  }
  // SQLite integers are signed, so an id of 2^63 or more is stored as a negative number: 2^64-1
  // becomes -1. Casting the column back to uint64_t restores the id, and comparisons for equality
  // work because every id is bound this way.
  int bind_u64(int i, uint64_t v) { return sqlite3_bind_int64(s_, i, static_cast<sqlite3_int64>(v)); }
  int bind_int(int i, int32_t v) { return sqlite3_bind_int(s_, i, v); }

 private:
  static int _ipod_sqlite3_bind_null_or_text_fwd(sqlite3_stmt* s, int i, const char* t);
  sqlite3_stmt* s_ = nullptr;
};

// The column's text belongs to the statement and goes away with its next step or its finalize, so
// the caller gets a copy to free. SQL NULL gives a null pointer.
char* copy_column(sqlite3_stmt* s, int col) {
  const unsigned char* t = sqlite3_column_text(s, col);
  return t ? strdup(reinterpret_cast<const char*>(t)) : nullptr;
}

// Runs each ';'-separated statement of a script, every '?' bound to text (when given).
template <typename OnFail>
void run_script(sqlite3* db, const char* script, const char* bound, OnFail on_fail) {
  // strtok_r writes terminators into the text it cuts, so it works on a copy and the constant
  // script stays whole.
  std::string copy(script);
  char* save = nullptr;
  for (char* piece = strtok_r(copy.data(), ";", &save); piece;
       piece = strtok_r(nullptr, ";", &save)) {
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare(db, piece, static_cast<int>(strlen(piece)) + 1, &s, nullptr);
    // The same text goes into every placeholder of the piece. A null bound means a script without
    // parameters, and nothing is bound.
    if (bound) {
      for (int i = 1; i <= sqlite3_bind_parameter_count(s); i++)
        sqlite3_bind_text(s, i, bound, -1, SQLITE_TRANSIENT);
    }
    // A failed piece, including one that did not compile, is reported and the script goes on with
    // the next one. The report comes before the finalize, while the connection still holds this
    // error's message.
    if (sqlite3_step(s) != SQLITE_DONE) on_fail();
    sqlite3_finalize(s);
  }
}

// A list index of an earlier version orders names by their ASCII upper
// case: it goes, and the schema makes it again in the order of every list.
void drop_old_order_indexes(sqlite3* db) {
  sqlite3_stmt* s = nullptr;
  std::vector<std::string> old;
  if (sqlite3_prepare_v2(db,
                         "select name from sqlite_master where type='index' and name in "
                         "('ARTIST_LIST', 'ALBUM_LIST', 'ALBUM_ARTIST_LIST', 'GENRE_LIST', "
                         "'COMPOSER_LIST', 'PLAYLIST_LIST', 'TRACK_LIST') and sql not like "
                         "'%NAME_KEY(NAME)%';",
                         -1, &s, nullptr) == SQLITE_OK) {
    while (sqlite3_step(s) == SQLITE_ROW)
      old.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  }
  // The names were gathered first so that the select is finished before the drops: an index cannot
  // be dropped while a statement is still reading. An index whose definition already contains
  // NAME_KEY(NAME) is not in the list and is kept.
  sqlite3_finalize(s);
  for (const std::string& name : old)
    sqlite3_exec(db, ("drop index if exists " + name + ";").c_str(), nullptr, nullptr, nullptr);
}

}  // namespace

// Exported form of the binding used throughout: null text is stored as SQL NULL, and other text is
// passed on with the caller's length and destructor. The index counts from 1.
EXPORT int _ipod_sqlite3_bind_null_or_text(sqlite3_stmt* s, int index, const char* text,
                                           int length, void (*destructor)(void*)) {
  if (!text) return sqlite3_bind_null(s, index);
  return sqlite3_bind_text(s, index, text, length, destructor);
}

// SQLITE_TRANSIENT makes SQLite copy the text at once, so the caller's buffer need not live until
// the step. The length -1 means up to the terminator.
int Stmt::_ipod_sqlite3_bind_null_or_text_fwd(sqlite3_stmt* s, int i, const char* t) {
  return _ipod_sqlite3_bind_null_or_text(s, i, t, -1, SQLITE_TRANSIENT);
}

// The order matters: NAME_KEY is registered first because the index statements use it, and
// outdated indexes are dropped next, since "if not exists" would otherwise leave them as they are.
// Tables that exist keep their rows. A null connection is logged and left alone.
EXPORT void _ipod_media_library_create_if_not_exists(sqlite3* db) {
  if (!db || hu::sqlite_name_key(db) != SQLITE_OK) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Media library DB Tables were not created!");
    LOG_WHERE("_ipod_media_library_create_if_not_exists");
    return;
  }
  drop_old_order_indexes(db);
  run_script(db, kSchema, nullptr, [&] {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Media library DB Tables were not created!");
    LOG_WHERE("_ipod_media_library_create_if_not_exists");
    printf("FAIL CREATE - %s !!!!\n\n", sqlite3_errmsg(db));
  });
}

// Sets up the mutex, the cell, the connection and the schema, and enters the context in g_open as
// the last step. Until then an operation on it is refused at its Call, so none can meet a
// half-built context. A failed open is logged and still entered, so that finish can release the
// mutex and the cell.
EXPORT void ipod_media_library_init(ipod_media_library_context* ctx, const char* /*path*/) {
  if (!ctx) return;
  if (pthread_mutex_init(&ctx->mutex, nullptr) != 0) printf("\n Database mutex init failed");
  pthread_mutex_lock(&ctx->mutex);
  // Without memory the cell is null, and later operations find no connection instead of failing on
  // an exception that would leave a C function.
  auto* cell = new (std::nothrow) Cell;
  ctx->connection_cell = cell;
  __android_log_print(ANDROID_LOG_DEBUG, kTag, "\n\n\n\n DATABASE PATH: %s\n\n\n\n", g_db_name);
  if (cell) {
    // Each open of ":memory:" makes a database of its own, so contexts share no rows, and the
    // content is gone when the connection closes.
    int rc = sqlite3_open_v2(g_db_name, &cell->db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                             nullptr);
    if (rc != 0) {
      __android_log_print(ANDROID_LOG_ERROR, kTag,
                          "\n >>>>ERROR: The database cannot be opened. Error: %d\n", rc);
      LOG_WHERE("ipod_media_library_init");
      // A half-opened handle is of no use: later calls see no connection.
      sqlite3_close(cell->db);
      cell->db = nullptr;
    }
    // After a failed open this gets null, logs a second message and does nothing else.
    _ipod_media_library_create_if_not_exists(cell->db);
  } else {
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "\n >>>>ERROR: The database cannot be opened. Error: %d\n", SQLITE_NOMEM);
    LOG_WHERE("ipod_media_library_init");
  }
  pthread_mutex_unlock(&ctx->mutex);
  std::lock_guard<std::mutex> lk(g_open_mu);
  hu_call_gate*& gate = g_open[ctx];
  // The map's operator[] has just made a null entry for a new context, and the gate is filled in
  // under the same lock that Call takes.
  if (gate == nullptr) {
    gate = new hu_call_gate;
    hu_call_gate_init(gate);
  }
}

// Tears down in an order each step depends on: refuse new operations, wait for the running ones,
// close the connection, destroy the mutex, take out the map entry, delete the gate. While it waits
// the entry stays in the map with a closing gate, so late operations are refused there instead of
// reaching the context.
EXPORT void ipod_media_library_finish(ipod_media_library_context* ctx) {
  if (!ctx) return;
  __android_log_print(ANDROID_LOG_DEBUG, kTag, "Closing database");
  hu_call_gate* gate;
  {
    std::lock_guard<std::mutex> lk(g_open_mu);
    auto it = g_open.find(ctx);
    if (it == g_open.end()) return;  // not open: never opened, or finished
    gate = it->second;
    // A second finish while the first waits: that one closes.
    if (!hu_call_gate_begin_close(gate)) return;
  }
  // The operations in progress end (each is a few statements) and leave.
  hu_call_gate_wait_calls(gate, 0);
  pthread_mutex_lock(&ctx->mutex);
  Cell* cell = cell_of(ctx);
  // sqlite3_close refuses a connection that still has an unfinalized statement, so the kept list
  // has to go first.
  if (cell) cell->kept.drop();
  // Closing null counts as success, so a context whose open failed also passes here as closed.
  int rc = sqlite3_close(cell ? cell->db : nullptr);
  if (rc == SQLITE_OK) {
    printf("\n >>>> Success: Database closed !!");
  } else {
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "\n >>>>ERROR: The database cannot be closed. Error: %d\n", rc);
    LOG_WHERE("ipod_media_library_finish");
  }
  delete cell;
  ctx->connection_cell = nullptr;
  // The mutex must be unlocked before it is destroyed. Nobody can be waiting for it, since the
  // operations that passed the gate have left.
  pthread_mutex_unlock(&ctx->mutex);
  pthread_mutex_destroy(&ctx->mutex);
  {
    // Once the entry is gone no Call can find the gate, and those that looked it up did so under
    // this lock, so it can be deleted below.
    std::lock_guard<std::mutex> lk(g_open_mu);
    g_open.erase(ctx);
  }
  hu_call_gate_destroy(gate);
  delete gate;
}

// Makes sure the library has a row with this name: 1 when it has been inserted, updated or already
// matched, -1 on failure. It works in two Sessions, one that reads the stored name and one that
// writes, with the mutex released in between.
EXPORT int ipod_media_library_insert_media_library_if_not_exists(ipod_media_library_context* ctx,
                                                                   const char* id,
                                                                   const char* name) {
  Call call(ctx, __func__);
  if (!call) return -1;
  // An allocated copy that this function frees on each way out after the read.
  char* existing = nullptr;
  bool found = false;
  {
    Session s(ctx, "ipod_media_library_get_name_by_id_media_library");
    if (!s.db()) return -1;
    Stmt st(s.db(), "select NAME from MEDIA_LIBRARY where ID_MEDIA_LIBRARY = ?;");
    if (st.bind_text(1, id) != SQLITE_OK)
      __android_log_print(ANDROID_LOG_ERROR, kTag, "Database error bind: %s\n",
                          sqlite3_errmsg(s.db()));
    int rc = st.step();
    if (rc == SQLITE_ROW) {
      // Kept apart from the name, because a stored row can have a NULL name: that calls for an
      // update, not an insert.
      found = true;
      existing = copy_column(st.get(), 0);
    } else if (rc == SQLITE_DONE) {
      __android_log_print(ANDROID_LOG_WARN, kTag, "No Data in Database");
    } else {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "Database error: %d - %s\n", rc,
                          sqlite3_errmsg(s.db()));
      LOG_WHERE("ipod_media_library_get_name_by_id_media_library");
    }
  }
  Session s(ctx, "ipod_media_library_insert_media_library_if_not_exists");
  if (!s.db()) {
    free(existing);
    return -1;
  }
  _log_fp = ctx->log_fp;
  printf("EXISTING !! %s\n\n\n\n", existing ? existing : "(null)");
  int result;
  // Three cases. No row: insert it. Stored "Phone" and given "Phone", or both null: nothing is
  // written. Stored "Phone" and given "Car", or just one of them null: the name is updated, and
  // the stored revision stays.
  if (!found) {
    Stmt st(s.db(), "insert or ignore into MEDIA_LIBRARY(ID_MEDIA_LIBRARY, NAME) values(?, ?);");
    st.bind_text(1, id);
    st.bind_text(2, name);
    result = st.step() == SQLITE_DONE ? 1 : -1;
    if (result < 0) LOG_DB("Database error: %s\n", s.db(), __func__);
  } else if ((!existing && !name) || (existing && name && strcmp(existing, name) == 0)) {
    result = 1;
  } else {
    Stmt st(s.db(), "update MEDIA_LIBRARY set NAME=? where ID_MEDIA_LIBRARY=?;");
    st.bind_text(1, name);
    st.bind_text(2, id);
    result = st.step() == SQLITE_DONE ? 1 : -1;
    if (result < 0) LOG_DB("Updating device name - Database error: %s\n", s.db(), __func__);
  }
  free(existing);
  return result;
}

// The caller frees the result. Null stands for several cases: no such library, a library whose
// revision was not set yet, or a failure. The first and the last are logged, the second is not.
EXPORT char* ipod_media_library_get_media_library_last_known_revision(
    ipod_media_library_context* ctx, const char* id) {
  Call call(ctx, __func__);
  if (!call) return nullptr;
  Session s(ctx, __func__, Access::kRead);
  if (!s.db()) return nullptr;
  Stmt st(s.db(), "select LAST_KNOWN_REVISION from MEDIA_LIBRARY where ID_MEDIA_LIBRARY = ?;");
  st.bind_text(1, id);
  if (st.step() == SQLITE_ROW) return copy_column(st.get(), 0);
  LOG_DB("Database error: %s\n", s.db(), __func__);
  return nullptr;
}

// Answers 1 when the statement ran, even if no library has this id and so no row changed.
EXPORT int ipod_media_library_update_media_library_last_known_revision(
    ipod_media_library_context* ctx, const char* id, const char* revision) {
  Call call(ctx, __func__);
  if (!call) return -1;
  Session s(ctx, __func__);
  if (!s.db()) return -1;
  Stmt st(s.db(),
          "update MEDIA_LIBRARY set LAST_KNOWN_REVISION = ? where ID_MEDIA_LIBRARY = ?;");
  st.bind_text(1, revision);
  st.bind_text(2, id);
  if (st.step() == SQLITE_DONE) return 1;
  LOG_DB("Database error: %s\n", s.db(), __func__);
  return -1;
}

// Empties one library and keeps its MEDIA_LIBRARY row. The statements share no transaction of
// their own: unless the caller has opened one, each commits by itself, and a failed one does not
// undo those before it.
EXPORT void ipod_media_library_reset_database_for_mlid(ipod_media_library_context* ctx,
                                                       const char* id) {
  Call call(ctx, __func__);
  if (!call) return;
  Session s(ctx, __func__);
  if (!s.db()) return;
  sqlite3* db = s.db();
  // run_script takes a null text as "nothing to bind", so a null id is replaced before it gets
  // there.
  run_script(db, kReset, id ? id : "", [&] {
    __android_log_print(ANDROID_LOG_ERROR, kTag,
                        "deleting all data pertaining to the specified media library FAILED!");
    LOG_WHERE("ipod_media_library_reset_database_for_mlid");
    printf("FAIL RESET DB - %s !!!!\n\n", sqlite3_errmsg(db));
  });
}

namespace {
// Runs a statement that has no parameters and no rows; a refusal by SQLite comes back as -1
// without a log line.
int exec_simple(ipod_media_library_context* ctx, const char* sql, const char* where) {
  Call call(ctx, where);
  if (!call) return -1;
  Session s(ctx, where);
  if (!s.db()) return -1;
  return sqlite3_exec(s.db(), sql, nullptr, nullptr, nullptr) == SQLITE_OK ? 1 : -1;
}
}  // namespace

// The transaction belongs to the connection, not to the thread: the mutex is released on return,
// and whatever other operations do until the end call falls inside it too. A start while one is
// open fails with -1, as SQLite does not nest them.
EXPORT int ipod_media_library_start_transaction(ipod_media_library_context* ctx) {
  return exec_simple(ctx, "BEGIN TRANSACTION", __func__);
}

// END commits. Without an open transaction SQLite reports an error and the answer is -1.
EXPORT int ipod_media_library_end_transaction(ipod_media_library_context* ctx) {
  return exec_simple(ctx, "END TRANSACTION", __func__);
}

namespace {
// The table name also forms the key column, "ID_" plus the table, and is written straight into
// statements, so it has to be a fixed text from the code. The other field is the function name
// used in the log.
struct Dimension {
  const char* table;
  const char* step;
};
// The order must match the ids and names arrays in insert_track, which pick their entry by the
// same index.
const Dimension kDimensions[] = {
    {"ARTIST", "ipod_media_library_insert_artist_if_not_exists"},
    {"ALBUM", "ipod_media_library_insert_album_if_not_exists"},
    {"ALBUM_ARTIST", "ipod_media_library_insert_album_artist_if_not_exists"},
    {"GENRE", "ipod_media_library_insert_genre_if_not_exists"},
    {"COMPOSER", "ipod_media_library_insert_composer_if_not_exists"},
};

// A stored id takes new values, unless its row belongs to another library.
// A name that did not change is not written again: the write would rewrite
// the row's entry of the list index for every track that names it.
void insert_name(ipod_media_library_context* ctx, const Dimension& dim, uint64_t id,
                 const char* name, const char* library) {
  // Opens its own Session, so the caller must not hold one. A failure is logged and not passed on;
  // the track is stored all the same.
  Session s(ctx, dim.step);
  if (!s.db()) return;
  std::string t = dim.table;
  // With (7, "Abba") stored for ML1, a new (7, "ABBA") from ML1 updates the row, the same name
  // again writes nothing, and any name for 7 from ML2 leaves it alone. "is" is used instead of "="
  // because it also treats two NULLs as equal.
  Stmt st(s.db(), "insert into " + t + " values(?, ?, ?) on conflict(ID_" + t +
                      ") do update set NAME=excluded.NAME where " + t +
                      ".ID_MEDIA_LIBRARY is excluded.ID_MEDIA_LIBRARY and " + t +
                      ".NAME is not excluded.NAME;");
  st.bind_u64(1, id);
  st.bind_text(2, name);
  st.bind_text(3, library);
  if (st.step() != SQLITE_DONE) LOG_DB("Database error: %s\n", s.db(), dim.step);
}
}  // namespace

// Stores the names the track refers to, then the track itself. Each step takes the mutex
// separately, so to have them land together the caller brackets them in a transaction. The answer
// 1 means the statement ran: a track id that belongs to another library is left unchanged and
// gives 1 as well.
EXPORT int ipod_media_library_insert_track(ipod_media_library_context* ctx, uint64_t track_id,
                                           const char* type, const char* title, int32_t rating,
                                           int32_t duration, uint64_t artist_id,
                                           const char* artist, uint64_t album_id,
                                           const char* album, uint64_t album_artist_id,
                                           const char* album_artist, uint64_t genre_id,
                                           const char* genre, uint64_t composer_id,
                                           const char* composer, const char* library) {
  Call call(ctx, __func__);
  if (!call) return -1;
  const uint64_t ids[] = {artist_id, album_id, album_artist_id, genre_id, composer_id};
  const char* names[] = {artist, album, album_artist, genre, composer};
  // An id without a name, or with an empty one, gets no row here, but the track still stores the
  // id. Looking its name up later finds nothing, and the track record shows an empty text.
  for (int i = 0; i < 5; i++)
    if (ids[i] != 0 && names[i] && names[i][0]) insert_name(ctx, kDimensions[i], ids[i], names[i], library);
  Session s(ctx, __func__);
  if (!s.db()) return -1;
  // The check comes after the names, so they are stored even for such a track. The table's CHECK
  // would refuse the row and turn this into an error.
  if (track_id == 0) return 1;  // an id 0 is never stored
  Stmt st(s.db(),
          "insert into TRACK values(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?) on conflict(ID_TRACK) do "
          "update set TYPE=excluded.TYPE, NAME=excluded.NAME, RATING=excluded.RATING, "
          "DURATION=excluded.DURATION, ID_ARTIST=excluded.ID_ARTIST, ID_ALBUM=excluded.ID_ALBUM, "
          "ID_ALBUM_ARTIST=excluded.ID_ALBUM_ARTIST, ID_GENRE=excluded.ID_GENRE, "
          "ID_COMPOSER=excluded.ID_COMPOSER where TRACK.ID_MEDIA_LIBRARY is "
          "excluded.ID_MEDIA_LIBRARY;");
  st.bind_u64(1, track_id);
  st.bind_text(2, type);
  st.bind_text(3, title);
  st.bind_int(4, rating);
  st.bind_int(5, duration);
  // Placeholders 6 to 10 follow the column order of TRACK: artist, album, album artist, genre,
  // composer.
  for (int i = 0; i < 5; i++) st.bind_u64(6 + i, ids[i]);
  st.bind_text(11, library);
  if (st.step() == SQLITE_DONE) return 1;
  LOG_DB("Database error: %s\n", s.db(), __func__);
  return -1;
}

// Inserts the playlist or takes over its new values. As with tracks, a row of another library
// stays as it is and the answer is still 1.
EXPORT int ipod_media_library_insert_playlist(ipod_media_library_context* ctx, uint64_t id,
                                              const char* name, int32_t genius, int32_t folder,
                                              uint64_t parent, const char* library) {
  Call call(ctx, __func__);
  if (!call) return -1;
  Session s(ctx, __func__);
  if (!s.db()) return -1;
  if (id == 0) return 1;
  Stmt st(s.db(),
          "insert into PLAYLIST values(?, ?, ?, ?, ?, ?) on conflict(ID_PLAYLIST) do update set "
          "NAME=excluded.NAME, IS_GENIUS=excluded.IS_GENIUS, IS_FOLDER=excluded.IS_FOLDER, "
          "PARENT_ID_PLAYLIST=excluded.PARENT_ID_PLAYLIST where PLAYLIST.ID_MEDIA_LIBRARY is "
          "excluded.ID_MEDIA_LIBRARY;");
  st.bind_u64(1, id);
  st.bind_text(2, name);
  st.bind_int(3, genius);
  st.bind_int(4, folder);
  st.bind_u64(5, parent);
  st.bind_text(6, library);
  if (st.step() == SQLITE_DONE) return 1;
  LOG_DB("Database error: %s\n", s.db(), __func__);
  return -1;
}

// The playlist comes first in the arguments, while the table has the track first, hence the order
// of the binds. The pair is the primary key, so adding a track twice to one playlist is ignored
// and answers 1.
EXPORT int ipod_media_library_insert_track_playlist(ipod_media_library_context* ctx,
                                                    uint64_t playlist_id, uint64_t track_id) {
  Call call(ctx, __func__);
  if (!call) return -1;
  Session s(ctx, __func__);
  if (!s.db()) return -1;
  Stmt st(s.db(), "insert or ignore into TRACK_PLAYLIST values(?, ?);");
  st.bind_u64(1, track_id);
  st.bind_u64(2, playlist_id);
  if (st.step() == SQLITE_DONE) return 1;
  LOG_DB("Database error: %s\n", s.db(), __func__);
  return -1;
}

namespace {
// Runs one write statement with one id; 1 done, -1 otherwise (logged with fmt).
int run_with_id(sqlite3* db, const char* sql, uint64_t id, const char* fmt, const char* where) {
  // The caller holds the Session. An id that matches no row is no failure: the statement completes
  // and the answer is 1.
  Stmt st(db, sql);
  if (st.bind_u64(1, id) != SQLITE_OK) {
    LOG_DB("Database error bind: %s\n", db, where);
    return -1;
  }
  if (st.step() == SQLITE_DONE) return 1;
  LOG_DB(fmt, db, where);
  return -1;
}
}  // namespace

EXPORT int ipod_media_library_delete_media_playlist(ipod_media_library_context* ctx, uint64_t id) {
  Call call(ctx, __func__);
  if (!call) return -1;
  Session s(ctx, __func__);
  if (!s.db()) return -1;
  // Its entries go with it, so none outlives its playlist.
  if (run_with_id(s.db(), "DELETE FROM TRACK_PLAYLIST where id_playlist=?;", id,
                  "Database errors: %s\n", __func__) < 0)
    return -1;
  return run_with_id(s.db(), "delete from  PLAYLIST where id_playlist=? ;", id,
                     "Database errors: %s\n", __func__);
}

// Empties the playlist and keeps its own row, unlike the function above.
EXPORT int ipod_media_library_delete_media_tracks_playlist(ipod_media_library_context* ctx,
                                                           uint64_t id) {
  Call call(ctx, __func__);
  if (!call) return -1;
  Session s(ctx, __func__);
  if (!s.db()) return -1;
  return run_with_id(s.db(), "DELETE FROM TRACK_PLAYLIST where id_playlist=?;", id,
                     "Database error: %s\n", __func__);
}

namespace {
// Removes a name row when exactly one track still refers to it; runs inside
// whatever transaction is open.
int delete_name(ipod_media_library_context* ctx, uint64_t id, const char* table,
                const char* fail_fmt, const char* where) {
  // Answers -1 on failure, 0 for id 0, and 1 both when the row was removed and when it was kept.
  Call call(ctx, where);
  if (!call) return -1;
  Session s(ctx, where);
  if (!s.db()) return -1;
  if (id == 0) return 0;
  std::string t = table;
  // Counts the references in every library, not just in one.
  Stmt count(s.db(), "select count(TRACK.ID_TRACK) from TRACK where ID_" + t + "=? ;");
  if (count.bind_u64(1, id) != SQLITE_OK) {
    LOG_DB("Database error bind: %s\n", s.db(), where);
    return -1;
  }
  if (count.step() != SQLITE_ROW) {
    LOG_DB("Database error: %s\n", s.db(), where);
    return -1;
  }
  // This has to run while the track being deleted is still in TRACK. An artist with three tracks
  // gives 3 and stays; when its last track goes, the count is 1, that very track, and the row is
  // removed.
  if (sqlite3_column_int64(count.get(), 0) != 1) return 1;
  return run_with_id(s.db(), ("delete from " + t + " where ID_" + t + "=? ;").c_str(), id,
                     fail_fmt, where);
}
}  // namespace

// This and the four functions below differ in the table and the log text. The table name goes into
// the statement as text, so it is a literal here.
EXPORT int ipod_media_library_delete_artist(ipod_media_library_context* ctx, uint64_t id) {
  return delete_name(ctx, id, "ARTIST", "Database error: %s\n", __func__);
}
EXPORT int ipod_media_library_delete_album(ipod_media_library_context* ctx, uint64_t id) {
  return delete_name(ctx, id, "ALBUM", "Database error delete: %s\n", __func__);
}
EXPORT int ipod_media_library_delete_composer(ipod_media_library_context* ctx, uint64_t id) {
  return delete_name(ctx, id, "COMPOSER", "Database error delete: %s\n", __func__);
}
EXPORT int ipod_media_library_delete_genre(ipod_media_library_context* ctx, uint64_t id) {
  return delete_name(ctx, id, "GENRE", "Database error delete: %s\n", __func__);
}
EXPORT int ipod_media_library_delete_album_artist(ipod_media_library_context* ctx, uint64_t id) {
  return delete_name(ctx, id, "ALBUM_ARTIST", "Database error delete: %s\n", __func__);
}

// Reads which names the track refers to, removes those that no other track uses, then deletes its
// playlist entries and the track itself. The track must go last, since delete_name counts it.
// Several statements under separate locks make up the deletion, so a caller that wants it whole
// runs it in a transaction.
EXPORT int ipod_media_library_delete_media_item(ipod_media_library_context* ctx, uint64_t id) {
  Call call(ctx, __func__);
  if (!call) return -1;
  uint64_t refs[5] = {};
  {
    // This scope ends before the names are deleted, because each of those calls locks the mutex
    // again.
    Session s(ctx, __func__);
    if (!s.db()) return -1;
    Stmt st(s.db(),
            "select TRACK.ID_ARTIST, TRACK.ID_ALBUM, TRACK.ID_COMPOSER, TRACK.ID_GENRE, "
            "TRACK.ID_ALBUM_ARTIST from TRACK where ID_TRACK=? ;");
    if (st.bind_u64(1, id) != SQLITE_OK) {
      LOG_DB("Database error bind: %s\n", s.db(), __func__);
      return -1;
    }
    int rc = st.step();
    if (rc == SQLITE_DONE) return -1;  // unknown track
    if (rc != SQLITE_ROW) {
      __android_log_print(ANDROID_LOG_ERROR, kTag, "Database error: %s(%d)\n",
                          sqlite3_errmsg(s.db()), rc);
      LOG_WHERE(__func__);
      return -1;
    }
    // In the order of the select, which is not that of kDimensions: composer is third and album
    // artist last. A NULL column reads as 0, which is skipped below.
    for (int i = 0; i < 5; i++)
      refs[i] = static_cast<uint64_t>(sqlite3_column_int64(st.get(), i));
  }
  // The results are not looked at: a name that could not be removed does not keep the track from
  // being deleted.
  if (refs[0]) ipod_media_library_delete_artist(ctx, refs[0]);
  if (refs[1]) ipod_media_library_delete_album(ctx, refs[1]);
  if (refs[2]) ipod_media_library_delete_composer(ctx, refs[2]);
  if (refs[3]) ipod_media_library_delete_genre(ctx, refs[3]);
  if (refs[4]) ipod_media_library_delete_album_artist(ctx, refs[4]);
  Session s(ctx, __func__);
  if (!s.db()) return -1;
  // Its playlist entries go with it, so none outlives its track.
  if (run_with_id(s.db(), "delete from TRACK_PLAYLIST where ID_TRACK=? ;", id,
                  "Database error delete: %s\n", __func__) < 0)
    return -1;
  return run_with_id(s.db(), "delete from  TRACK where id_track=? ;", id,
                     "Database error delete: %s\n", __func__);
}

// Browse queries. Categories are checked against the fixed list before they
// are written into a statement; item names only ever travel as bound values
// (?2 and up), the library id as ?1.
namespace {

// These names are also the SQL table names, and "ID_" plus the name is the key column.
const char* const kTables[] = {"ARTIST", "ALBUM", "ALBUM_ARTIST", "GENRE",
                               "COMPOSER", "PLAYLIST", "TRACK"};
// No tables stand behind these; the statement builders handle them in branches of their own, so a
// new entry needs one there as well.
const char* const kSpecials[] = {"AUDIOBOOK", "PODCAST", "ITUNES_U", "GENIUS_MIXES",
                                 "NESTED_PLAYLIST"};

// The comparison is exact, including case. What passes here may be written into a statement as
// text.
bool is_category(const char* c) {
  if (!c) return false;
  for (const char* t : kTables)
    if (strcmp(c, t) == 0) return true;
  for (const char* t : kSpecials)
    if (strcmp(c, t) == 0) return true;
  return false;
}

// A statement and, with items flag 1, the window clause that ends it: the
// statement as printed is `sql` followed by the window formatted with count
// and start.
struct Query {
  std::string sql;
  const char* window = nullptr;    // "... LIMIT %d OFFSET %d ..."; null without a window
  // The pointers are borrowed from the caller's filter list, which has to live until prepare_bound
  // has bound them.
  std::vector<const char*> names;  // ?2, ?3, ...
  // Placeholder for one more bound name.
  std::string name(const char* n) {
    // The size is read after the push: the first name gives "?2", the second "?3".
    names.push_back(n);
    return "?" + std::to_string(names.size() + 1);
  }
  // With count 50 and start 100 the text ends in "LIMIT 50 OFFSET 100". A count of -1 means no
  // limit to SQLite.
  std::string windowed(int count, int start) const {
    if (!window) return sql;
    // The longer of the window clauses takes 38 characters with two numbers of 11 characters each,
    // so 64 are enough.
    char b[64];
    snprintf(b, sizeof b, window, count, start);
    return sql + b;
  }
};

// A view of the request's list: pairs of category and chosen name, then the category to list. For
// {"ARTIST", "Artist 42", "ALBUM"} the target is ALBUM, chosen is "Artist 42" and two_up is
// "ARTIST". With one entry there is no choice: two_up is empty and chosen is null. filter_ok must
// have passed before, as target reads entry n-1.
struct Filter {
  char** f;
  int n;
  std::string target() const { return f[n - 1]; }
  std::string two_up() const { return n > 2 ? f[n - 3] : ""; }
  const char* chosen() const { return n > 1 ? f[n - 2] : nullptr; }
};

// A filter list the queries can read: odd length, known categories.
bool filter_ok(char** f, int n, const char* where) {
  // Even positions must be known categories and odd ones non-null names. Each loop stops at the
  // first bad entry, and a null list or a length of 0 ends before any entry is read.
  bool ok = f && n > 0 && n % 2 == 1;
  for (int i = 0; ok && i < n; i += 2) ok = is_category(f[i]);
  for (int i = 1; ok && i < n; i += 2) ok = f[i] != nullptr;
  if (!ok) {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Database error: %s\n",
                        "filter list refused (unknown category or wrong length)");
    LOG_WHERE(where);
  }
  return ok;
}

// A list whose rows are rows of one table needs no "distinct" (the table's id
// is its key): a window then skips the rows before it in the order index alone,
// without a table of the rows already seen.
Query items_statement(const Filter& f, int flag) {
  // Builds the general statement first, then lets the branches for special categories replace it
  // whole. Such a branch clears the names it inherited, so that its own start again at ?2. With
  // flag 0 the statement gives one row with a count, otherwise rows of id and name.
  Query q;
  const std::string T = f.target(), up = f.two_up();
  std::string S, W;
  // This result stands for audiobooks; for podcasts album_list or episode_list below replaces it.
  if (T == "AUDIOBOOK" || T == "PODCAST" || up == "AUDIOBOOK" || up == "PODCAST") {
    S = flag ? "select TRACK.ID_TRACK, TRACK.NAME from TRACK "
             : "select count(TRACK.ID_TRACK) from TRACK ";
    W = " where TRACK.NAME is not NULL and  TRACK.ID_MEDIA_LIBRARY=?1 ";
    if (T == "AUDIOBOOK" || up == "AUDIOBOOK") W += " and TYPE LIKE '%AUDIOBOOK%' ";
    W += " order by TRACK.NAME*1, NAME_KEY(TRACK.NAME) ";
  } else {
    std::string from;  // the tables joined to T
    W = " where " + T + ".NAME is not NULL and  " + T + ".ID_MEDIA_LIBRARY=?1 ";
    if (f.n > 1) {
      // With a filter, the target is reached through TRACK: a playlist by way of its entries,
      // another table by its id column in TRACK. A TRACK target is already there.
      if (T == "PLAYLIST") {
        from += ", TRACK, TRACK_PLAYLIST";
        W += " and PLAYLIST.ID_PLAYLIST=TRACK_PLAYLIST.ID_PLAYLIST and "
             "TRACK.ID_TRACK=TRACK_PLAYLIST.ID_TRACK ";
      } else if (T != "TRACK") {
        from += ", TRACK";
        W += " and " + T + ".ID_" + T + "=TRACK.ID_" + T + " ";
      }
      W += " and TRACK.ID_MEDIA_LIBRARY=?1 ";
      // Walks the pairs before the target: one pass for 3 entries, two for 5. For {"ARTIST",
      // "Artist 42", "ALBUM"} the tables become ALBUM, TRACK and ARTIST, joined by the album and
      // artist ids, with ARTIST.NAME=?2.
      for (int i = 0; i + 1 < f.n - 1; i += 2) {
        std::string K = f.f[i];
        if (K != "TRACK") from += ", " + K;
        if (K == "PLAYLIST") {
          from += ", TRACK_PLAYLIST";
          W += " and TRACK_PLAYLIST.ID_TRACK=TRACK.ID_TRACK and "
               "TRACK_PLAYLIST.ID_PLAYLIST=PLAYLIST.ID_PLAYLIST ";
        } else {
          W += " and " + K + ".ID_" + K + "=TRACK.ID_" + K + " ";
        }
        W += " and " + K + ".NAME=" + q.name(f.f[i + 1]) + " ";
      }
    }
    // NAME*1 is the number a name starts with, 0 if there is none: "Abba" (0) comes before "2
    // Unlimited" (2) and that before "10cc" (10). The expressions must stay the same as in the
    // list indexes, or SQLite sorts the rows for each request.
    W += " order by " + T + ".NAME*1, NAME_KEY(" + T + ".NAME) ";
    // Once tables are joined, an album would appear once for each of its matching tracks.
    const std::string distinct = from.empty() ? "" : "distinct ";
    S = flag ? "select " + distinct + T + ".ID_" + T + ", " + T + ".NAME from " + T + " " + from
             : "select count(" + distinct + T + ".ID_" + T + ") from " + T + " " + from;
  }
  q.sql = S + W;
  if (flag) q.window = "  LIMIT %d OFFSET %d";

  // The albums that hold tracks of the given type. The second argument is just the spacing after
  // the keyword. The doubled percent signs are not formatted anywhere and reach SQL as they are,
  // where LIKE reads "%%" like "%".
  auto album_list = [&](const char* type, const char* distinct) {
    q.names.clear();
    std::string base = std::string(" from ALBUM, TRACK where ALBUM.ID_ALBUM=TRACK.ID_ALBUM and "
                                   "TYPE LIKE '%%") + type +
                       "%%' and TRACK.ID_MEDIA_LIBRARY=?1 and ALBUM.ID_MEDIA_LIBRARY=?1 ";
    q.sql = flag ? std::string("select distinct") + distinct + "ALBUM.ID_ALBUM, ALBUM.NAME" + base +
                       " order by ALBUM.NAME*1, NAME_KEY(ALBUM.NAME) "
                 : "select count(distinct ALBUM.NAME)" + base;
  };
  // The tracks of the one show whose album name was chosen. It is called with at least 3 entries,
  // so the chosen name exists.
  auto episode_list = [&](const char* type) {
    q.names.clear();
    std::string base = std::string(" from ALBUM, TRACK where ALBUM.ID_ALBUM=TRACK.ID_ALBUM and "
                                   "TYPE LIKE '%%") + type +
                       "%%' and TRACK.ID_MEDIA_LIBRARY=?1 and ALBUM.ID_MEDIA_LIBRARY=?1 ";
    std::string album = " and ALBUM.NAME=" + q.name(f.chosen());
    q.sql = flag ? "select distinct TRACK.ID_TRACK, TRACK.NAME" + base + album +
                       "  order by TRACK.NAME*1, NAME_KEY(TRACK.NAME) "
                 : "select count(distinct TRACK.NAME)" + base + album + " ";
  };
  // Without the flag both stay empty: a count is a single row and has neither order nor window.
  const std::string order = flag ? " order by NAME*1, NAME_KEY(NAME) " : "";
  const char* const order_window = flag ? "LIMIT %d OFFSET %d " : nullptr;
  if (T == "PODCAST") album_list("PODCAST", " ");
  if (f.n > 2 && up == "PODCAST") episode_list("PODCAST");
  if (T == "ITUNES_U") album_list("iTunesU", "  ");
  if (f.n > 2 && up == "ITUNES_U") episode_list("iTunesU");
  if (T == "GENIUS_MIXES") {
    q.names.clear();
    q.sql = flag ? "select distinct ID_PLAYLIST, NAME from PLAYLIST where IS_GENIUS=1 and "
                   "ID_MEDIA_LIBRARY=?1 " + order
                 : "select count(distinct ID_PLAYLIST) from PLAYLIST where IS_GENIUS=1 and "
                   "ID_MEDIA_LIBRARY=?1 ";
    q.window = order_window;
  }
  // The top level lists the folders. With a choice, the next branch lists what lies in it.
  if (T == "NESTED_PLAYLIST" && f.n == 1) {
    q.names.clear();
    q.sql = flag ? "select distinct ID_PLAYLIST, NAME from PLAYLIST where IS_FOLDER=1 and "
                   "ID_MEDIA_LIBRARY=?1 " + order
                 : "select count(distinct ID_PLAYLIST) from PLAYLIST where IS_FOLDER=1 and "
                   "ID_MEDIA_LIBRARY=?1 ";
    q.window = order_window;
  }
  // Only the last choice counts: for {"NESTED_PLAYLIST", "A", "NESTED_PLAYLIST", "B",
  // "NESTED_PLAYLIST"} the answer is the children of "B". Its id is looked up by name within the
  // same library.
  if (T == "NESTED_PLAYLIST" && f.n > 1) {
    q.names.clear();
    std::string parent =
        " and PARENT_ID_PLAYLIST=(select ID_PLAYLIST from PLAYLIST where NAME=" +
        q.name(f.chosen()) + " and ID_MEDIA_LIBRARY=?1) ";
    q.sql = (flag ? "select distinct ID_PLAYLIST, NAME from PLAYLIST where ID_MEDIA_LIBRARY=?1 "
                  : "select count(distinct ID_PLAYLIST) from PLAYLIST where ID_MEDIA_LIBRARY=?1 ") +
            parent + order;
    q.window = order_window;
  }
  if (f.n > 2 && up == "NESTED_PLAYLIST" && T == "TRACK") {
    q.names.clear();
    std::string tail = " from TRACK, PLAYLIST,TRACK_PLAYLIST where TRACK.ID_MEDIA_LIBRARY=?1  "
                       "and TRACK.ID_TRACK=TRACK_PLAYLIST.ID_TRACK and "
                       "PLAYLIST.ID_PLAYLIST=TRACK_PLAYLIST.ID_PLAYLIST ";
    tail += " and PLAYLIST.NAME=" + q.name(f.chosen()) + " and PLAYLIST.ID_MEDIA_LIBRARY=?1 ";
    q.sql = flag ? "select distinct TRACK.ID_TRACK, TRACK.NAME" + tail +
                       " order by TRACK.NAME*1, NAME_KEY(TRACK.NAME) "
                 : "select count(distinct TRACK.ID_TRACK)" + tail;
    q.window = order_window;
  }
  return q;
}

// `*columns`: how many columns a row carries (1: ids only).
Query tracks_statement(const Filter& f, int flag, int ids_only, int* columns) {
  // Works like items_statement, but each row is a track with its details. A general statement is
  // built first, and two special cases replace it at the end, also lowering the column count that
  // the caller uses to read the rows.
  Query q;
  const std::string T = f.target(), up = f.two_up();
  auto special_cat = [](const std::string& c) {
    return c == "AUDIOBOOK" || c == "PODCAST" || c == "ITUNES_U";
  };
  const bool special = special_cat(T) || (f.n > 2 && special_cat(up));
  const bool podcast = T == "PODCAST" || (f.n > 2 && up == "PODCAST");
  const bool itunes = T == "ITUNES_U" || (f.n > 2 && up == "ITUNES_U");
  std::string S, W = " where TRACK.ID_MEDIA_LIBRARY=?1 ";
  // name_of reads the name directly from a table noted here, and through a subselect otherwise.
  std::vector<std::string> used;  // tables in the from list besides TRACK
  // For a PLAYLIST target this adds the library condition alone, since TRACK has no playlist
  // column to join on.
  if (!special && T != "TRACK") {
    S += ", " + T;
    used.push_back(T);
    W += T == "PLAYLIST" ? " and PLAYLIST.ID_MEDIA_LIBRARY=?1 "
                         : " and " + T + ".ID_MEDIA_LIBRARY=?1 and " + T + ".ID_" + T +
                               "=TRACK.ID_" + T + " ";
  }
  if (!special && f.n > 1) {
    for (int i = 0; i + 1 < f.n - 1; i += 2) {
      std::string K = f.f[i];
      used.push_back(K);
      if (K != "TRACK") S += ", " + K;
      if (K == "PLAYLIST") S += ", TRACK_PLAYLIST";
      if (K != "PLAYLIST") W += " and " + K + ".ID_" + K + "=TRACK.ID_" + K + " ";
      W += " and " + K + ".NAME=" + q.name(f.f[i + 1]) + " ";
      if (K == "PLAYLIST")
        W += " and PLAYLIST.ID_PLAYLIST=TRACK_PLAYLIST.ID_PLAYLIST and "
             "TRACK.ID_TRACK=TRACK_PLAYLIST.ID_TRACK ";
    }
  }
  if (T == "AUDIOBOOK" || (f.n > 2 && up == "AUDIOBOOK")) W += " and TYPE LIKE '%AUDIOBOOK%' ";
  // Binds the show's name from the entry before the target. It is null for a list of one entry,
  // which the caller refuses before it comes here.
  if (podcast)
    W += " and TRACK.ID_ALBUM=ALBUM.ID_ALBUM and ALBUM.NAME=" + q.name(f.chosen()) +
         " and TYPE LIKE '%PODCAST%' ";
  if (itunes)
    W += " and TRACK.ID_ALBUM=ALBUM.ID_ALBUM and ALBUM.NAME=" + q.name(f.chosen()) +
         " and TYPE LIKE '%iTunesU%' ";
  // ALBUM is in the from list for these, so the album name needs no subselect.
  if (podcast || itunes) used.push_back("ALBUM");
  const std::string from_track = (podcast || itunes) ? "from TRACK, ALBUM " : "from TRACK ";
  // The artist, genre and album names of a track outside the from list are
  // looked up by key for the rows answered only, not for the rows a window
  // skips (what a left outer join on the key found).
  auto name_of = [&](const std::string& t) {
    // An id without a row makes the subselect NULL, which text_or_empty turns into an empty text,
    // and the track stays in the list.
    for (auto& u : used)
      if (u == t) return t + ".NAME";
    return "(select " + t + ".NAME from " + t + " where " + t + ".ID_" + t + " = TRACK.ID_" + t +
           ")";
  };
  // The reader takes the columns by position: id, name, duration, artist, genre, album.
  std::string select =
      !flag ? "select count(TRACK.ID_TRACK) "
            : ids_only ? "select TRACK.ID_TRACK "
                       : "select TRACK.ID_TRACK, TRACK.NAME, TRACK.DURATION, " + name_of("ARTIST") +
                             ", " + name_of("GENRE") + ", " + name_of("ALBUM") + " ";
  *columns = ids_only ? 1 : 6;
  W += special ? " order by TRACK.NAME*1, NAME_KEY(TRACK.NAME) "
               : " order by " + T + ".NAME*1,NAME_KEY(" + T + ".NAME) ";
  q.sql = select + from_track + S + W;
  if (flag) q.window = " LIMIT %d OFFSET %d";

  // The rows are playlist ids here, without texts, and the general statement's window is kept.
  if (T == "GENIUS_MIXES") {
    q.names.clear();
    *columns = 1;
    q.sql = flag ? "select distinct ID_PLAYLIST from PLAYLIST where IS_GENIUS=1 and "
                   "ID_MEDIA_LIBRARY=?1 order by NAME*1, NAME_KEY(NAME) "
                 : "select count(distinct ID_PLAYLIST) from PLAYLIST where IS_GENIUS=1 and "
                   "ID_MEDIA_LIBRARY=?1 ";
  }
  // Tracks of the chosen playlist, as ids only, even when the caller asked for full records.
  if (f.n > 2 && up == "NESTED_PLAYLIST" && T == "TRACK") {
    q.names.clear();
    *columns = 1;
    std::string tail = " from TRACK, PLAYLIST,TRACK_PLAYLIST where TRACK.ID_MEDIA_LIBRARY=?1  "
                       "and TRACK.ID_TRACK=TRACK_PLAYLIST.ID_TRACK and "
                       "PLAYLIST.ID_PLAYLIST=TRACK_PLAYLIST.ID_PLAYLIST ";
    tail += " and PLAYLIST.NAME=" + q.name(f.chosen()) + " and PLAYLIST.ID_MEDIA_LIBRARY=?1 ";
    q.sql = flag ? "select distinct TRACK.ID_TRACK" + tail +
                       " order by TRACK.NAME*1, NAME_KEY(TRACK.NAME) "
                 : "select count(distinct TRACK.ID_TRACK)" + tail;
    q.window = flag ? "LIMIT %d OFFSET %d " : nullptr;
  }
  return q;
}

// The statement belongs to the caller; it is null when the text does not compile. The texts are
// bound as SQLite's own copies, which a kept list needs: it is stepped again in a later request,
// when this one's library and filter strings may be gone. A null library is bound as NULL, which
// "=" matches with no row.
sqlite3_stmt* prepare_bound(sqlite3* db, const std::string& sql, const Query& q,
                            const char* library) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return nullptr;
  _ipod_sqlite3_bind_null_or_text(s, 1, library, -1, SQLITE_TRANSIENT);
  for (size_t i = 0; i < q.names.size(); i++)
    _ipod_sqlite3_bind_null_or_text(s, static_cast<int>(i) + 2, q.names[i], -1, SQLITE_TRANSIENT);
  return s;
}

// Printed with the window the request asked for, while read_window runs the statement without its
// limit.
void print_query(const std::string& sql, const char* library) {
  printf("SQL:media_lib_id %s \n%s\n", library ? library : "(null)", sql.c_str());
}

// Items flag 0: one row with the count; -1 on failure.
int read_count(sqlite3* db, const Query& q, const char* library, const char* where) {
  print_query(q.sql, library);
  sqlite3_stmt* s = prepare_bound(db, q.sql, q, library);
  int rc = sqlite3_step(s);
  // Stays -1 when the statement did not compile or its step failed, which sets a failure apart
  // from a count of 0.
  int n = -1;
  if (rc == SQLITE_ROW) n = sqlite3_column_int(s, 0);
  else if (rc == SQLITE_DONE) n = 0;
  else LOG_DB("Database error: %s\n", db, where);
  sqlite3_finalize(s);
  return n;
}

// Items flag 1: up to `count` rows from `start`, each handed to row(statement,
// index); answers how many. The statement runs to the end of the list (its
// window clause without a limit), so a window that ends at its count can be
// kept and the window starting there reads on from it.
template <typename Row>
int read_window(Cell* cell, const Query& q, const char* library, int start, int count,
                const char* where, Row row) {
  sqlite3* db = cell->db;
  print_query(q.windowed(count, start), library);
  // Refused before the kept list is touched, so a window begun earlier can still be continued.
  if (count <= 0) {
    LOG_DB("Database error: %s\n", db, where);
    return 0;
  }
  // Identifies the list regardless of its window. The sign before the library keeps a null library
  // apart from any text. The names are separated by a zero byte, which no C string contains, so
  // "a", "bc" and "ab", "c" give different keys.
  std::string key = q.sql;
  key += library ? '=' + std::string(library) : std::string("\x01");
  for (const char* n : q.names) key += '\0' + std::string(n);
  KeptList& kept = cell->kept;
  sqlite3_stmt* st;
  // Reads on only if the same list is asked for from exactly the row the statement stands before
  // and nothing was written since. After a window of 8,192 rows from 0, that is a request with
  // start 8,192.
  if (kept.st && kept.next == start && kept.key == key &&
      kept.changes == sqlite3_total_changes64(db)) {
    // Taken out of the cell, so that the drop after the loop cannot finalize the statement in use.
    st = kept.st;
    kept.st = nullptr;
  } else {
    kept.drop();
    // Null when it does not compile; the first step then reports an error, and the window ends
    // with 0 rows.
    st = prepare_bound(db, q.windowed(-1, start), q, library);
  }
  int got = 0;
  // Stops at the count without a further step, which leaves the statement right before the next
  // window's first row.
  while (got < count) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      LOG_DB("Database error: %s\n", db, where);
      break;
    }
    row(st, got++);
  }
  kept.drop();
  // A window that came out short has met the end or an error, and its statement is finalized. The
  // range check keeps start + count within int: with count 50, a start above 2,147,483,597 is not
  // kept. A list that ends exactly at the count is kept, and the next window then finds 0 rows.
  if (got == count && start >= 0 && start <= INT32_MAX - count) {
    kept.st = st;
    kept.key = std::move(key);
    kept.next = start + count;
    kept.changes = sqlite3_total_changes64(db);
  } else {
    sqlite3_finalize(st);
  }
  return got;
}

// An empty result is the shared kEmptyText, anything else an allocated copy, so the first
// character tells whether there is something to free.
char* text_or_empty(sqlite3_stmt* s, int col) {
  const unsigned char* t = sqlite3_column_text(s, col);
  if (!t || !t[0]) return kEmptyText;
  return strdup(reinterpret_cast<const char*>(t));
}

}  // namespace

// With the flag, it returns an array of `count` entries, of which the first *out_count are set,
// and an error shows as a count of 0. Without it, the result is null and *out_count holds the size
// of the list, or -1 on an error. The caller frees the names and the array.
EXPORT char** ipod_media_library_get_items_current_category(ipod_media_library_context* ctx,
                                                             const char* library, char** filters,
                                                             int n, int start, int count,
                                                             int* out_count, int flag) {
  static const char where[] = "ipod_media_library_get_items_current_category";
  if (out_count) *out_count = 0;
  int dummy = 0;
  int* out = out_count ? out_count : &dummy;
  // Zeroed, so entries beyond the rows read are null. A count of 0 or less still gets one slot,
  // and the caller has an array to free even when the request is refused.
  char** items = flag ? static_cast<char**>(calloc(count > 0 ? static_cast<size_t>(count) : 1,
                                                   sizeof(char*)))
                      : nullptr;
  Call call(ctx, where);
  if (!call) {
    if (!flag) *out = -1;
    return items;
  }
  // Opened for reading, so the list kept by the previous window survives until read_window looks
  // at it.
  Session s(ctx, where, Access::kRead);
  if (!s.db() || !filter_ok(filters, n, where)) {
    if (!flag) *out = -1;
    return items;
  }
  Query q = items_statement(Filter{filters, n}, flag);
  if (flag) {
    *out = read_window(cell_of(ctx), q, library, start, count, where,
                       [&](sqlite3_stmt* st, int k) {
                         // Column 1 is the name in each list statement. The fallback is allocated
                         // too, so that every entry can be freed the same way.
                         char* name = copy_column(st, 1);
                         items[k] = name ? name : strdup("");
                       });
  } else {
    *out = read_count(s.db(), q, library, where);
  }
  return items;
}

// The counterpart of the function above for track records, with the same meaning of flag, count
// and -1. Records beyond the rows read stay zeroed.
EXPORT ipod_media_library_track_info* ipod_media_library_get_tracks_info_current_filter(
    ipod_media_library_context* ctx, const char* library, char** filters, int n, int start,
    int count, int* out_count, int flag, int ids_only) {
  static const char where[] = "ipod_media_library_get_tracks_info_current_filter";
  if (out_count) *out_count = 0;
  int dummy = 0;
  int* out = out_count ? out_count : &dummy;
  auto* tracks = flag ? static_cast<ipod_media_library_track_info*>(
                            calloc(count > 0 ? static_cast<size_t>(count) : 1,
                                   sizeof(ipod_media_library_track_info)))
                      : nullptr;
  Call call(ctx, where);
  if (!call) {
    if (!flag) *out = -1;
    return tracks;
  }
  Session s(ctx, where, Access::kRead);
  bool ok = s.db() && filter_ok(filters, n, where);
  // The filters are read only once filter_ok has accepted them; the odd length makes "below 2"
  // mean exactly one entry.
  if (ok && (strcmp(filters[n - 1], "PODCAST") == 0 || strcmp(filters[n - 1], "ITUNES_U") == 0) &&
      n < 2) {
    // The show's name is read from the entry before the target: none here.
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Database error: %s\n",
                        "no show chosen before the target");
    LOG_WHERE(where);
    ok = false;
  }
  if (!ok) {
    if (!flag) *out = -1;
    return tracks;
  }
  int columns = 6;
  Query q = tracks_statement(Filter{filters, n}, flag, ids_only, &columns);
  if (flag) {
    *out = read_window(cell_of(ctx), q, library, start, count, where,
                       [&](sqlite3_stmt* st, int k) {
                         ipod_media_library_track_info& t = tracks[k];
                         t.id = static_cast<uint64_t>(sqlite3_column_int64(st, 0));
                         // The text pointers stay null here, as calloc left them, unlike in the
                         // branch below that points them at the shared empty text.
                         if (ids_only) return;
                         // Six columns make a full record. Otherwise the statement gave ids alone
                         // although records were asked for, as with GENIUS_MIXES, and the duration
                         // stays 0.
                         if (columns == 6) {
                           t.name = text_or_empty(st, 1);
                           t.duration = sqlite3_column_int(st, 2);
                           t.artist = text_or_empty(st, 3);
                           t.genre = text_or_empty(st, 4);
                           t.album = text_or_empty(st, 5);
                         } else {
                           t.name = t.artist = t.genre = t.album = kEmptyText;
                         }
                       });
  } else {
    *out = read_count(s.db(), q, library, where);
  }
  return tracks;
}

// Gives the id at a position of the list, as text that the caller frees. Null means an unknown
// category, no row at that position or a failure, each of them logged.
EXPORT char* ipod_media_library_get_collection_id(ipod_media_library_context* ctx,
                                                  const char* category, int index,
                                                  const char* library) {
  static const char where[] = "ipod_media_library_get_collection_id";
  Call call(ctx, where);
  if (!call) return nullptr;
  Session s(ctx, where, Access::kRead);
  if (!s.db()) return nullptr;
  bool table = false;
  // The category goes into the statement as text, so it has to equal one of the fixed table names
  // first; the position is a number turned into text, and the library id is bound.
  for (const char* t : kTables)
    if (category && strcmp(category, t) == 0) table = true;
  std::string sql;
  if (category && strcmp(category, "GENIUS_MIXES") == 0) {
    sql = "select ID_PLAYLIST from PLAYLIST where ID_MEDIA_LIBRARY = ? and IS_GENIUS=1 order by "
          "NAME*1, NAME_KEY(NAME) LIMIT 1 OFFSET " + std::to_string(index) + ";";
  } else if (table) {
    std::string c = category;
    sql = "select ID_" + c + " from " + c + " where ID_MEDIA_LIBRARY = ? order by NAME*1, "
          "NAME_KEY(NAME) LIMIT 1 OFFSET " + std::to_string(index) + ";";
  } else {
    __android_log_print(ANDROID_LOG_ERROR, kTag, "Database error: %s\n", "unknown category");
    LOG_WHERE(where);
    return nullptr;
  }
  Stmt st(s.db(), sql);
  st.bind_text(1, library);
  if (st.step() == SQLITE_ROW) return copy_column(st.get(), 0);
  LOG_DB("Database error: %s\n", s.db(), where);
  return nullptr;
}
