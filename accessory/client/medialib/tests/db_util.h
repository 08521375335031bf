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
