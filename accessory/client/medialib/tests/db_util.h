#pragma once
// Looks straight into a context's database (the test links the same SQLite).
#include <sqlite3.h>

#include <string>

#include "plugin.h"

namespace medialib::test {

inline sqlite3* raw(const Db& db) { return *static_cast<sqlite3**>(db.ctx()->connection_cell); }

// First column of the first row as text; "<none>" without a row, "<null>" for NULL.
inline std::string scalar(const Db& db, const std::string& sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(raw(db), sql.c_str(), -1, &s, nullptr) != SQLITE_OK)
    return "<error: " + std::string(sqlite3_errmsg(raw(db))) + ">";
  std::string r = "<none>";
  if (sqlite3_step(s) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(s, 0);
    r = t ? reinterpret_cast<const char*>(t) : "<null>";
  }
  sqlite3_finalize(s);
  return r;
}

}  // namespace medialib::test

namespace medialib::test {

// A library of n tracks written straight into a context's database, one
// statement per table: a statement run per row, or a row put into an index
// at a random place, costs far more (most of all under the sanitizers, whose
// allocator keeps each freed page buffer out of use a while). Track j of the
// table (j = 0 .. n-1) is song i = j * 7919 % n: id 1000 + j, named by the SQL
// expression `name_of_i`, of artist 1 + i % artists and album 1 + i % albums,
// named "Artist <k>" and "Album <k>" for id k + 1. The list indexes are
// dropped for the writes and made again by the plug-in, as when a database
// that lacks them is opened.
inline bool bulk_library(sqlite3* db, const char* library, int n, const std::string& name_of_i,
                         int artists, int albums) {
  const std::string rows =
      "with recursive c(j) as (select 0 union all select j + 1 from c where j + 1 < ?2), "
      "s(j, i) as (select j, j * 7919 % ?2 from c) ";
  const std::string steps[] = {
      "drop index if exists TRACK_LIST",
      "drop index if exists ARTIST_LIST",
      "drop index if exists ALBUM_LIST",
      rows + "insert into TRACK select 1000 + j, 'Music,', " + name_of_i + ", 3, 1000, 1 + i % " +
          std::to_string(artists) + ", 1 + i % " + std::to_string(albums) + ", 0, 0, 0, ?1 from s",
      rows + "insert into ARTIST select 1 + j, 'Artist ' || j, ?1 from s where j < " +
          std::to_string(artists),
      rows + "insert into ALBUM select 1 + j, 'Album ' || j, ?1 from s where j < " +
          std::to_string(albums),
  };
  bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  for (const std::string& sql : steps) {
    sqlite3_stmt* s = nullptr;
    ok = ok && sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK;
    if (s) {
      if (sqlite3_bind_parameter_count(s) >= 2) {
        sqlite3_bind_text(s, 1, library, -1, SQLITE_STATIC);
        sqlite3_bind_int(s, 2, n);
      }
      ok = sqlite3_step(s) == SQLITE_DONE && ok;
    }
    sqlite3_finalize(s);
  }
  ok = sqlite3_exec(db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
  auto create = reinterpret_cast<void (*)(sqlite3*)>(
      dlsym(plugin().h, "_ipod_media_library_create_if_not_exists"));
  if (create) create(db);
  return ok && create;
}

}  // namespace medialib::test
