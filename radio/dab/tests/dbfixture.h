#pragma once
// A fresh root with "/dab" for each database test, plus plain SQLite access to
// the files for checking what the station database wrote.
#include <dab/stationdb.h>

#include <gtest/gtest.h>
#include <hu/pathroot.h>
#include <hu/testroot.h>
#include <husim/miscctrl.h>
#include <sqlite3.h>

#include <string>

namespace dabtest {

// Opens a host file with its own connection.
class RawDb {
 public:
  explicit RawDb(const std::string& host_path) { sqlite3_open(host_path.c_str(), &db_); }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;
  int exec(const std::string& sql) { return sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, nullptr); }
  // First column of the first row as text ("" when none).
  std::string text(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
      const unsigned char* t = sqlite3_column_text(s, 0);
      out = t ? reinterpret_cast<const char*>(t) : "";
    }
    sqlite3_finalize(s);
    return out;
  }
  int num(const std::string& sql) { return atoi(text(sql).c_str()); }
  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

class DbFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    hu_mkdirs("/dab", 0770);
    dab::Settings().set_defaults();
  }
  void TearDown() override {
    dab::CloseDatabase();
    dab::SetMigrationHook(nullptr);
    dab::Settings().set_defaults();
  }
  static std::string host(const char* p) { return hu::path(p); }

  hu::test::TempRoot root;
  hu::sim::MiscCtrl misc;
};

}  // namespace dabtest
