#pragma once
// Names ordered in SQL as in every other list (hu::name_sort_key): the SQL
// function NAME_KEY(text) gives a name's key as a blob (NULL for NULL). It
// is deterministic, so an index can hold it and an ORDER BY read that index;
// a connection that reads such an index or orders by it registers it first.
#include <hu/charset.h>
#include <sqlite3.h>

#include <new>

namespace hu {

inline void sqlite_name_key_call(sqlite3_context* c, int, sqlite3_value** v) {
  if (sqlite3_value_type(v[0]) == SQLITE_NULL) {
    sqlite3_result_null(c);
    return;
  }
  const unsigned char* t = sqlite3_value_text(v[0]);
  const int n = sqlite3_value_bytes(v[0]);
  try {
    const std::string key =
        name_sort_key(std::string_view(reinterpret_cast<const char*>(t), t ? (size_t)n : 0));
    sqlite3_result_blob(c, key.data(), (int)key.size(), SQLITE_TRANSIENT);
  } catch (const std::bad_alloc&) {
    sqlite3_result_error_nomem(c);
  }
}

// SQLITE_OK once NAME_KEY is registered on db.
inline int sqlite_name_key(sqlite3* db) {
  return sqlite3_create_function_v2(db, "NAME_KEY", 1,
                                    SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                    sqlite_name_key_call, nullptr, nullptr, nullptr);
}

}  // namespace hu
