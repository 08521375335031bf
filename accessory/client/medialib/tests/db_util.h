#pragma once
// Looks straight into a context's database (the test links the same SQLite).
#include <sqlite3.h>

#include <string>
#include <utility>
#include <vector>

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

// Rows of a large library, written straight into a context's database.
struct BulkTrack {
  uint64_t id;
  std::string name;
  uint64_t artist_id, album_id;
};
struct BulkName {
  uint64_t id;
  std::string name;
};

// One transaction and one statement per table, fed a JSON array made in
// memory: a statement run per row costs far more (most of all under the
// sanitizers, whose allocator keeps each freed cursor out of use a while).
inline bool bulk_insert(sqlite3* db, const char* library, const std::vector<BulkTrack>& tracks,
                        const std::vector<BulkName>& artists, const std::vector<BulkName>& albums) {
  auto text = [](const std::string& s) {
    std::string j = "\"";
    for (char c : s) {
      if (c == '"' || c == '\\') j += '\\';
      j += c;
    }
    return j + '"';
  };
  std::string t = "[", a = "[", b = "[";
  for (const BulkTrack& r : tracks)
    t += (t.size() > 1 ? ",[" : "[") + std::to_string(r.id) + "," + text(r.name) + "," +
         std::to_string(r.artist_id) + "," + std::to_string(r.album_id) + "]";
  for (auto [list, rows] : {std::pair{&a, &artists}, {&b, &albums}})
    for (const BulkName& r : *rows)
      *list += (list->size() > 1 ? ",[" : "[") + std::to_string(r.id) + "," + text(r.name) + "]";
  t += "]";
  a += "]";
  b += "]";
  const std::pair<const char*, const std::string*> steps[] = {
      {"insert into TRACK select json_extract(value, '$[0]'), 'Music,', json_extract(value, "
       "'$[1]'), 3, 1000, json_extract(value, '$[2]'), json_extract(value, '$[3]'), 0, 0, 0, ?1 "
       "from json_each(?2)",
       &t},
      {"insert or ignore into ARTIST select json_extract(value, '$[0]'), json_extract(value, "
       "'$[1]'), ?1 from json_each(?2)",
       &a},
      {"insert or ignore into ALBUM select json_extract(value, '$[0]'), json_extract(value, "
       "'$[1]'), ?1 from json_each(?2)",
       &b},
  };
  bool ok = sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
  for (auto [sql, json] : steps) {
    sqlite3_stmt* s = nullptr;
    ok = ok && sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK;
    if (s) {
      sqlite3_bind_text(s, 1, library, -1, SQLITE_STATIC);
      sqlite3_bind_text(s, 2, json->c_str(), int(json->size()), SQLITE_STATIC);
      ok = sqlite3_step(s) == SQLITE_DONE && ok;
    }
    sqlite3_finalize(s);
  }
  return sqlite3_exec(db, ok ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr) == SQLITE_OK && ok;
}

}  // namespace medialib::test
