// The first column of the first row of a query, on a read-only connection
// of its own (-1 when it does not read). The path is the system's.
#pragma once

#include <hu/pathroot.h>
#include <sqlite3.h>

inline int db_number(const char* system_path, const char* sql) {
  sqlite3* db = nullptr;
  int v = -1;
  if (sqlite3_open_v2(hu::path(system_path).c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      v = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return v;
}
