#include "dbfixture.h"

#include <dab/stationdb.h>
#include <hu/clock.h>
#include <hu/logcapture.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

using dabtest::RawDb;

namespace {

class StationDbTest : public dabtest::DbFixture {
 protected:
  static mode_t mode_of(const std::string& host_path) {
    struct stat st {};
    stat(host_path.c_str(), &st);
    return st.st_mode & 0777;
  }
  static void write_file(const std::string& host_path, const std::string& bytes) {
    std::ofstream(host_path, std::ios::binary) << bytes;
  }
  static std::string read_file(const std::string& host_path) {
    std::ifstream in(host_path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static bool exists(const std::string& host_path) { return access(host_path.c_str(), F_OK) == 0; }
  // An old-style station table with `columns` and rows with the given Uids.
  void make_old_db(const std::string& columns, const std::string& rows) {
    RawDb db(host("/dab/DABdata.db"));
    ASSERT_EQ(SQLITE_OK, db.exec("CREATE TABLE EsbTable(" + columns + ");"));
    ASSERT_EQ(SQLITE_OK, db.exec(rows));
  }
};

TEST_F(StationDbTest, ZeroLengthFileGetsTablesAndDefaults) {
  write_file(host("/dab/DABdata.db"), "");
  hu::LogCapture log;
  ASSERT_EQ(1, dab::OpenStationDatabase());
  EXPECT_TRUE(log.contains("Valid DB file"));
  dab::CloseDatabase();
  RawDb db(host("/dab/DABdata.db"));
  EXPECT_EQ(6, db.num("SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN ('EsbTable','PresetTable',"
                      "'SettingTable','LinkingTable','DelayDABTable','DelayFMTable');"));
  EXPECT_EQ(11, db.num("SELECT count(*) FROM sqlite_master WHERE type='view';"));
  EXPECT_EQ(1, db.num("SELECT count(*) FROM SettingTable;"));
  EXPECT_EQ("1|1|40|4000|351|10|28|100000|10",
            db.text("SELECT Uid||'|'||PtyType||'|'||DbMaxEnsemble||'|'||DbMaxRecord||'|'||DbMaxStation||'|'||"
                    "SqAvaiCount||'|'||SeekStopLevel||'|'||FMInitDelay||'|'||DDFMODE4AQ FROM SettingTable;"));
  EXPECT_NE(std::string::npos,
            db.text("SELECT sql FROM sqlite_master WHERE name='EsbTable';").find("Scid INGEGER DEFAULT 0"));
  std::string list = db.text("SELECT sql FROM sqlite_master WHERE name='View_Stationlist';");
  EXPECT_NE(std::string::npos, list.find("(Sqcount>10 AND Primaryflag=1) ORDER BY Sq) \tWHERE Eid>0 \tGROUP BY Sid"));
  EXPECT_NE(std::string::npos,
            db.text("SELECT sql FROM sqlite_master WHERE name='View_TargetList';").find("WHERE Sq>=28 AND Primaryflag=1"));
  EXPECT_EQ(0660u, mode_of(host("/dab/DABdata.db")));
  EXPECT_TRUE(misc.calls().empty());  // no stored settings: antenna left alone
}

TEST_F(StationDbTest, StoredSettingsAreLoadedAndAntennaSwitched) {
  {
    RawDb db(host("/dab/DABdata.db"));
    db.exec(dab::TableStatement("SettingTable"));
    db.exec("INSERT INTO SettingTable (Uid, AntenaPwr, SqAvaiCount, SeekStopLevel) VALUES (1, 1, 5, 33);");
  }
  ASSERT_EQ(1, dab::OpenStationDatabase());
  EXPECT_EQ(5, dab::Settings().get(dab::DabSetting::SqAvaiCount));
  EXPECT_EQ(33, dab::Settings().get(dab::DabSetting::SeekStopLevel));
  EXPECT_EQ(0, dab::Settings().get(dab::DabSetting::DbMaxEnsemble));  // the row's value, not the default
  EXPECT_EQ((std::vector<uint32_t>{1}), misc.values(0x40107469));
  RawDb db(host("/dab/DABdata.db"));
  EXPECT_NE(std::string::npos,
            db.text("SELECT sql FROM sqlite_master WHERE name='View_Stationlist';").find("Sqcount>5 AND"));
}

TEST_F(StationDbTest, MigrationRenumbersRowsAndMatchesColumnsByName) {
  // No Tbd4 and no Sq (only Sqcount, which starts with "Sq"), plus a column we dropped.
  make_old_db("Uid INTEGER PRIMARY KEY AUTOINCREMENT, Freq INTEGER, Eid INTEGER, Sid INTEGER, Complabel VARCHAR(32),"
              " Tbd1 INTEGER, Sqcount INTEGER, Extra INTEGER",
              "INSERT INTO EsbTable VALUES (5, 174928, 4097, 49697, 'one', 1, 11, 7);"
              "INSERT INTO EsbTable VALUES (9, 176640, 4098, 49698, 'two', 2, 12, 7);"
              "INSERT INTO EsbTable VALUES (12, 178352, 4099, 49699, 'three', 3, 13, 7);");
  ASSERT_EQ(1, dab::OpenStationDatabase());
  dab::CloseDatabase();
  RawDb db(host("/dab/DABdata.db"));
  EXPECT_EQ("1:one:174928:1:11:0:0|2:two:176640:2:12:0:0|3:three:178352:3:13:0:0",
            db.text("SELECT group_concat(Uid||':'||Complabel||':'||Freq||':'||Tbd1||':'||Sqcount||':'||Sq||':'||Tbd4,"
                    " '|') FROM (SELECT * FROM EsbTable ORDER BY Uid);"));
  EXPECT_EQ("", db.text("SELECT name FROM pragma_table_info('EsbTable') WHERE name='Extra';"));
  EXPECT_EQ(0, db.num("SELECT count(*) FROM sqlite_master WHERE name LIKE '%_AT';"));
  // A second start keeps everything (views already there).
  dab::OpenStationDatabase();
  EXPECT_EQ(3, dab::CountAllRows());
}

int fail_esb_copy(const char* table, int step) { return strcmp(table, "EsbTable") == 0 && step == 4; }

TEST_F(StationDbTest, FailedMigrationKeepsOldTableAndRows) {
  make_old_db("Uid INTEGER PRIMARY KEY AUTOINCREMENT, Freq INTEGER, Eid INTEGER",
              "INSERT INTO EsbTable VALUES (3, 1, 2); INSERT INTO EsbTable VALUES (4, 5, 6);");
  dab::SetMigrationHook(fail_esb_copy);
  hu::LogCapture log;
  ASSERT_EQ(1, dab::OpenStationDatabase());
  dab::CloseDatabase();
  {
    RawDb db(host("/dab/DABdata.db"));
    EXPECT_EQ("3:1:2|4:5:6", db.text("SELECT group_concat(Uid||':'||Freq||':'||Eid, '|') FROM EsbTable;"));
    EXPECT_EQ("", db.text("SELECT name FROM pragma_table_info('EsbTable') WHERE name='Sqcount';"));
    EXPECT_EQ(0, db.num("SELECT count(*) FROM sqlite_master WHERE name='EsbTable_AT';"));
    EXPECT_EQ(1, db.num("SELECT count(*) FROM SettingTable;"));  // the other tables went on
  }
  dab::SetMigrationHook(nullptr);
  ASSERT_EQ(1, dab::OpenStationDatabase());
  EXPECT_EQ(2, dab::CountAllRows());
}

int kill_mid_copy(const char* table, int step) {
  if (strcmp(table, "EsbTable") == 0 && step == 5) raise(SIGKILL);  // rows copied, not committed
  return 0;
}

TEST_F(StationDbTest, PowerCutDuringMigrationLosesNothing) {
  std::string rows;
  for (int i = 1; i <= 50; i++) rows += "INSERT INTO EsbTable VALUES (" + std::to_string(i * 2) + ", " +
                                        std::to_string(170000 + i) + ", " + std::to_string(i) + ");";
  make_old_db("Uid INTEGER PRIMARY KEY AUTOINCREMENT, Freq INTEGER, Eid INTEGER", rows);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dab::SetMigrationHook(kill_mid_copy);
    dab::OpenStationDatabase();
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(SIGKILL, WTERMSIG(status));
  ASSERT_EQ(1, dab::OpenStationDatabase());
  EXPECT_EQ(50, dab::CountAllRows());
  dab::StationRecord r;
  ASSERT_EQ(1, dab::GetStationByUid(50, &r));  // renumbered 1..50 in the old order
  EXPECT_EQ(170050, r.Freq);
}

TEST_F(StationDbTest, DamagedFileIsReplaced) {
  write_file(host("/dab/DABdata.db"), std::string(4096, 'x'));
  hu::LogCapture log;
  ASSERT_EQ(1, dab::OpenStationDatabase());
  EXPECT_TRUE(log.contains("ERROR::No valid file"));
  EXPECT_TRUE(log.contains("Success remove /dab/DABdata.db"));
  EXPECT_EQ(0, dab::CountAllRows());
  EXPECT_EQ(1, dab::CountSettings());
}

TEST_F(StationDbTest, LockedFileIsKeptNotDeleted) {
  ASSERT_EQ(1, dab::OpenStationDatabase());
  dab::StationRecord r{};
  r.Freq = 174928;
  ASSERT_EQ(1, dab::InsertRecord(r));
  dab::CloseDatabase();

  RawDb holder(host("/dab/DABdata.db"));
  ASSERT_EQ(SQLITE_OK, holder.exec("BEGIN EXCLUSIVE; INSERT INTO EsbTable (Freq) VALUES (1);"));
  hu::VirtualClock clock;
  std::atomic<bool> stop{false};
  std::thread ticker([&] {
    while (!stop)
      if (clock.wait_sleepers(1, 5)) clock.advance_ms(10);
  });
  hu::LogCapture log;
  int result = dab::OpenStationDatabase();
  stop = true;
  ticker.join();
  EXPECT_EQ(0, result);
  EXPECT_FALSE(dab::DatabaseIsOpen());
  EXPECT_FALSE(log.contains("Success remove"));
  EXPECT_TRUE(log.contains("hits SQLITE_BUSY"));
  ASSERT_EQ(SQLITE_OK, holder.exec("ROLLBACK;"));
  EXPECT_EQ(1, holder.num("SELECT count(*) FROM EsbTable WHERE Freq=174928;"));
}

TEST_F(StationDbTest, BackupDuringWritesIsConsistent) {
  ASSERT_EQ(1, dab::OpenStationDatabase());
  write_file(host("/dab/DABpreset.db"), "preset bytes");
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; !stop && i < 2000; i++) {
      dab::StationRecord r{};
      r.Freq = 170000 + i % 37;
      r.Eid = uint16_t(i % 37);
      r.Sid = i;
      r.Primaryflag = 1;
      snprintf(r.Complabel, sizeof r.Complabel, "station %d", i);
      dab::StoreStation(r);
    }
  });
  for (int i = 0; i < 5; i++) {
    EXPECT_EQ(1, dab::DAB_BackupDatabase());
    RawDb saved(host("/data/data/dab/DABdata.db"));
    EXPECT_EQ("ok", saved.text("PRAGMA integrity_check;"));
  }
  stop = true;
  writer.join();
  EXPECT_FALSE(exists(host("/data/data/dab/DABdata_bak.db")));
  EXPECT_FALSE(exists(host("/data/data/dab/DABpreset_bak.db")));
  EXPECT_EQ("preset bytes", read_file(host("/data/data/dab/DABpreset.db")));
  EXPECT_EQ(0770u, mode_of(host("/data/data/dab")));
  EXPECT_EQ(0660u, mode_of(host("/data/data/dab/DABdata.db")));
  EXPECT_EQ(0660u, mode_of(host("/data/data/dab/DABpreset.db")));
}

TEST_F(StationDbTest, FailedPresetCopyLeavesPreviousCopyAsBak) {
  hu_mkdirs("/data/data/dab", 0770);
  write_file(host("/data/data/dab/DABpreset.db"), "old preset");
  EXPECT_EQ(0, dab::DAB_BackupDatabase());  // no working preset file
  EXPECT_EQ("old preset", read_file(host("/data/data/dab/DABpreset_bak.db")));
  ASSERT_EQ(1, dab::DAB_RestoreDatabase());
  EXPECT_EQ("old preset", read_file(host("/dab/DABpreset.db")));
}

TEST_F(StationDbTest, RestorePrefersLeftoverBak) {
  hu_mkdirs("/data/data/dab", 0770);
  write_file(host("/data/data/dab/DABdata.db"), "saved");
  write_file(host("/data/data/dab/DABdata_bak.db"), "previous");
  write_file(host("/data/data/dab/DABpreset.db"), "preset saved");
  dab::DAB_RestoreDatabase();
  EXPECT_EQ("previous", read_file(host("/dab/DABdata.db")));
  EXPECT_EQ("preset saved", read_file(host("/dab/DABpreset.db")));
  EXPECT_EQ(0660u, mode_of(host("/dab/DABdata.db")));
  unlink(host("/data/data/dab/DABdata_bak.db").c_str());
  dab::DAB_RestoreDatabase();
  EXPECT_EQ("saved", read_file(host("/dab/DABdata.db")));
}

TEST_F(StationDbTest, ExportWritesStampedCopiesWithoutViews) {
  ASSERT_EQ(1, dab::OpenStationDatabase());
  dab::StationRecord r{};
  r.Freq = 174928;
  dab::InsertRecord(r);
  {
    RawDb analog(host("/dab/Analog.db"));
    analog.exec("CREATE TABLE station(f INTEGER); INSERT INTO station VALUES (87500);"
                "CREATE VIEW View_AF_List AS SELECT * FROM station; CREATE VIEW keep_me AS SELECT 1;");
  }
  hu_mkdirs("/storage/usb1", 0770);
  setenv("TZ", "UTC", 1);
  tzset();
  struct tm tm {};
  tm.tm_year = 124, tm.tm_mon = 2, tm.tm_mday = 5, tm.tm_hour = 7, tm.tm_min = 8, tm.tm_sec = 9;
  ASSERT_EQ(1, dab::ExportDatabaseAt(1, timegm(&tm)));
  std::string out = host("/storage/usb1/DABdata_20240305070809.db");
  ASSERT_TRUE(exists(out));
  {
    RawDb db(out);
    EXPECT_EQ(0, db.num("SELECT count(*) FROM sqlite_master WHERE type='view';"));
    EXPECT_EQ(1, db.num("SELECT count(*) FROM EsbTable WHERE Freq=174928;"));
  }
  RawDb an(host("/storage/usb1/Analog_20240305070809.db"));
  EXPECT_EQ("keep_me", an.text("SELECT group_concat(name) FROM sqlite_master WHERE type='view';"));
  EXPECT_EQ(1, an.num("SELECT count(*) FROM station;"));
  EXPECT_FALSE(exists(host("/dab/DABdata_bak.db")));
  EXPECT_FALSE(exists(host("/dab/Analog_bak.db")));
  EXPECT_FALSE(exists(host("/storage/usb0")));
  unsetenv("TZ");
  tzset();
}

TEST_F(StationDbTest, FailingStatementIsRetriedThenReported) {
  ASSERT_EQ(1, dab::OpenStationDatabase());
  hu::LogCapture log;
  EXPECT_EQ(0, dab::DirectStatement("INSERT INTO NoSuchTable VALUES (1);"));
  EXPECT_TRUE(log.contains("DirectStatement  ERROR :[INSERT INTO NoSuchTable VALUES (1);] [100]"));
  int n = 0;
  EXPECT_EQ(0, dab::ExcuteStatement("SELECT count(*) FROM NoSuchTable;", dab::kResultCount, &n));
  dab::CloseDatabase();
  EXPECT_EQ(0, dab::DirectStatement("SELECT 1;"));  // no database: nothing to retry
}

}  // namespace
