#include "dbfixture.h"
#include "storagefault.h"

#include <cutils/properties.h>
#include <dab/stationdb.h>
#include <dab/steadylog.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/logcapture.h>
#include <hu/plantedlink.h>
#include <hu/sqlshell.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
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

// The radio application's preset database at host_path as an SQLite
// program keeps it: its connection open (the plain shell), in journal mode
// `mode`, never checkpointed by itself; `folded` presets in the file and
// `logged` more committed after them (in its log, in WAL mode).
std::unique_ptr<hu::test::ShellSession> their_presets(const std::string& host_path, int folded, int logged,
                                                      const char* mode = "WAL") {
  auto app = std::make_unique<hu::test::ShellSession>(host_path, hu::test::ShellSession::OnError::kGoOn);
  std::string sql = std::string("PRAGMA journal_mode=") + mode +
                    "; PRAGMA wal_autocheckpoint=0; CREATE TABLE IF NOT EXISTS Presets(Uid INTEGER PRIMARY KEY, "
                    "Label TEXT);";
  auto add = [&](int n) {
    for (int i = 0; i < n; i++) sql += "INSERT INTO Presets(Label) VALUES ('preset');";
  };
  add(folded);
  sql += "PRAGMA wal_checkpoint(TRUNCATE);";
  add(logged);
  const std::string out = app->output(sql);
  EXPECT_EQ(std::string::npos, out.find("rror")) << out;
  return app;
}

// Presets in the file alone, read as it stands (what a reader finds that
// cannot write its folder), or the shell's error.
std::string presets_as_it_stands(const std::string& host_path) {
  hu::test::ShellAnswer a =
      hu::test::sqlite_shell("file:" + host_path + "?immutable=1", "SELECT count(*) FROM Presets;");
  return a.status == 0 ? a.out : a.err;
}

// The header's journal mode bytes (file format write and read version): "1 1"
// rollback journal, "2 2" write-ahead log.
std::string journal_bytes(const std::string& host_path) {
  std::ifstream in(host_path, std::ios::binary);
  char head[20] = {};
  in.read(head, sizeof head);
  return in ? std::to_string(int(head[18])) + " " + std::to_string(int(head[19])) : "unread";
}

ino_t inode_of(const std::string& host_path) {
  struct stat st {};
  return lstat(host_path.c_str(), &st) == 0 ? st.st_ino : 0;
}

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
  // No last service (row 1) in the old table: its first station does not become one.
  EXPECT_EQ("2:one:174928:1:11:0:0|3:two:176640:2:12:0:0|4:three:178352:3:13:0:0",
            db.text("SELECT group_concat(Uid||':'||Complabel||':'||Freq||':'||Tbd1||':'||Sqcount||':'||Sq||':'||Tbd4,"
                    " '|') FROM (SELECT * FROM EsbTable ORDER BY Uid);"));
  EXPECT_EQ("", db.text("SELECT name FROM pragma_table_info('EsbTable') WHERE name='Extra';"));
  EXPECT_EQ(0, db.num("SELECT count(*) FROM sqlite_master WHERE name LIKE '%_AT';"));
  // A second start keeps everything (views already there).
  dab::OpenStationDatabase();
  EXPECT_EQ(3, dab::CountAllRows());
  EXPECT_EQ(3, dab::CountStations());
}

// Labels a table holds from before the checks on the way in (raw bytes of
// another charset, a text longer than the field) are read as characters,
// cut between them to the field's 35 bytes.
TEST_F(StationDbTest, StoredLabelsAreReadAsCharacters) {
  make_old_db("Uid INTEGER PRIMARY KEY AUTOINCREMENT, Freq INTEGER, Eid INTEGER, Sid INTEGER, Complabel VARCHAR(32)",
              "INSERT INTO EsbTable VALUES (5, 174928, 4097, 49697, CAST(X'436F6D70E92058' AS TEXT));"
              "INSERT INTO EsbTable VALUES (9, 176640, 4098, 49698, '" + std::string(34, 'a') + "\xE2\x82\xAC');"
              "INSERT INTO EsbTable VALUES (12, 178352, 4099, 49699, '" + std::string(32, 'b') + "\xF0\x9F\x8E\xB5');");
  ASSERT_EQ(1, dab::OpenStationDatabase());
  struct Case {
    int freq, eid, sid;
    std::string label;
  } cases[] = {
      {174928, 4097, 49697, "Comp\xEF\xBF\xBD X"},
      {176640, 4098, 49698, std::string(34, 'a')},  // the euro sign would end at byte 37
      {178352, 4099, 49699, std::string(32, 'b')},  // the four-byte character at byte 36
  };
  for (const Case& k : cases) {
    dab::StationRecord r{};
    ASSERT_GT(dab::GetStationByService(k.freq, k.eid, k.sid, &r), 0) << k.label;
    EXPECT_EQ(k.label, std::string(r.Complabel)) << k.label;
  }
}

TEST_F(StationDbTest, MigrationKeepsTheLastServiceAsRowOne) {
  make_old_db("Uid INTEGER PRIMARY KEY AUTOINCREMENT, Freq INTEGER",
              "INSERT INTO EsbTable VALUES (1, 100); INSERT INTO EsbTable VALUES (7, 174928);"
              "INSERT INTO EsbTable VALUES (9, 176640);");
  ASSERT_EQ(1, dab::OpenStationDatabase());
  dab::StationRecord r;
  ASSERT_EQ(1, dab::GetStationByUid(1, &r));
  EXPECT_EQ(100, r.Freq);
  ASSERT_EQ(1, dab::GetStationByUid(3, &r));
  EXPECT_EQ(176640, r.Freq);
  EXPECT_EQ(2, dab::CountStations());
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
  ASSERT_EQ(1, dab::GetStationByUid(51, &r));  // renumbered 2..51 in the old order (no row 1)
  EXPECT_EQ(170050, r.Freq);
}

// A copy that cannot be written whole (a file-size limit: the bytes stay in
// the stream's buffer until the flush fails) answers 0 and leaves no cut
// copy behind; under the limit the same copy is whole.
TEST_F(StationDbTest, CopyThatCannotBeWrittenWholeLeavesNoFile) {
  hu_mkdirs("/storage/usb1", 0770);
  const std::string bytes(100, 'd');
  write_file(host("/dab/Analog.db"), bytes);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit rl = {16, 16};
    if (setrlimit(RLIMIT_FSIZE, &rl) != 0) _exit(2);
    hu::LogCapture log;
    int r = dab::DAB_CopyFile("/dab/Analog.db", "/storage/usb1/Analog_x.db", 1);
    _exit(r == 0 && log.contains("Write funcion Error!!! /storage/usb1/Analog_x.db (File too large)") ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_FALSE(exists(host("/storage/usb1/Analog_x.db")));
  EXPECT_EQ(1, dab::DAB_CopyFile("/dab/Analog.db", "/storage/usb1/Analog_x.db", 1));
  EXPECT_EQ(bytes, read_file(host("/storage/usb1/Analog_x.db")));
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

  // A rollback journal's exclusive lock keeps readers out too.
  RawDb holder(host("/dab/DABdata.db"));
  ASSERT_EQ("delete", holder.text("PRAGMA journal_mode=DELETE;"));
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
  std::atomic<int> stored{0};
  std::thread writer([&] {
    for (int i = 0; !stop; i++) {
      dab::StationRecord r{};
      r.Freq = 170000 + i % 37;
      r.Eid = uint16_t(i % 37);
      r.Sid = i;
      r.Primaryflag = 1;
      snprintf(r.Complabel, sizeof r.Complabel, "station %d", i);
      dab::StoreStation(r);
      stored++;
    }
  });
  for (int i = 0; i < 5; i++) {
    // Something changed since the last save, so this one writes.
    int before = stored.load();
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stored.load() == before && std::chrono::steady_clock::now() < end) std::this_thread::yield();
    EXPECT_EQ(1, dab::DAB_BackupDatabase());
    for (const char* f : {"/data/data/dab/DABdata.db", "/data/data/dab/DABdata_bak.db"}) {
      if (i == 0 && strstr(f, "_bak")) continue;
      RawDb saved(host(f));
      EXPECT_EQ("ok", saved.text("PRAGMA integrity_check;")) << f;
      // A rollback journal mode: the copy opens read-only with nothing beside it.
      EXPECT_EQ("delete", saved.text("PRAGMA journal_mode;")) << f;
    }
  }
  stop = true;
  writer.join();
  // The previous saved copy stays as the backup; no temporary file is left.
  EXPECT_TRUE(exists(host("/data/data/dab/DABdata_bak.db")));
  EXPECT_FALSE(exists(host("/data/data/dab/DABdata.db.tmp")));
  // The presets never changed: saved once, with no backup of them.
  EXPECT_EQ("preset bytes", read_file(host("/data/data/dab/DABpreset.db")));
  EXPECT_FALSE(exists(host("/data/data/dab/DABpreset_bak.db")));
  EXPECT_EQ(0770u, mode_of(host("/data/data/dab")));
  EXPECT_EQ(0660u, mode_of(host("/data/data/dab/DABdata.db")));
  EXPECT_EQ(0660u, mode_of(host("/data/data/dab/DABpreset.db")));
}

// A save that would write what the saved copy already holds writes nothing;
// after a change (a station, a setting, the presets) the copy that changed
// is written, and so is one that was removed or replaced since.
TEST_F(StationDbTest, SaveWritesOnlyWhatChanged) {
  ASSERT_EQ(1, dab::OpenStationDatabase());
  const std::string preset = host("/dab/DABpreset.db");
  const std::string saved = host("/data/data/dab/DABdata.db");
  const std::string saved_preset = host("/data/data/dab/DABpreset.db");
  write_file(preset, "preset bytes");
  auto station = [](int sid) {
    dab::StationRecord r{};
    r.Freq = 174928;
    r.Eid = 0xC181;
    r.Sid = sid;
    r.Primaryflag = 1;
    r.Sqcount = 15;  // kept, not started again
    snprintf(r.Complabel, sizeof r.Complabel, "Station %d", sid);
    return r;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    bool stations, presets;  // written
  };
  const Step steps[] = {
      {"the first save", [] {}, true, true},
      {"nothing changed", [] {}, false, false},
      // Stored by every scan that hears it, its count rises to SqMaxCount.
      {"a station stored by scans",
       [&] {
         for (int i = 0; i < 6; i++) dab::StoreStation(station(1));
       },
       true, false},
      {"the same station stored again, at its highest count", [&] { dab::StoreStation(station(1)); }, false, false},
      {"a setting changed",
       [] {
         dab::Settings().set(dab::DabSetting::SeekStopLevel, 41);
         dab::SaveSettings();
       },
       true, false},
      {"the same setting saved again", [] { dab::SaveSettings(); }, false, false},
      {"the presets changed", [&] { write_file(preset, "other presets"); }, false, true},
      {"the saved copy removed", [&] { unlink(saved.c_str()); }, true, false},
      {"the saved presets replaced from outside", [&] { write_file(saved_preset, "planted"); }, false, true},
  };
  // A copy is written when a new file takes its name: a second link keeps
  // the old file (and its inode number) for the comparison.
  auto keep = [](const std::string& p) {
    unlink((p + ".was").c_str());
    return link(p.c_str(), (p + ".was").c_str()) == 0;
  };
  auto written = [](const std::string& p, bool kept) {
    struct stat now {}, was {};
    if (stat(p.c_str(), &now) != 0) return false;
    return !kept || stat((p + ".was").c_str(), &was) != 0 || now.st_ino != was.st_ino;
  };
  auto run = [&](const Step& step) {
    SCOPED_TRACE(step.what);
    step.change();
    bool stations_kept = keep(saved), presets_kept = keep(saved_preset);
    hu::LogCapture log;
    EXPECT_EQ(1, dab::DAB_BackupDatabase());
    EXPECT_EQ(step.stations, written(saved, stations_kept));
    EXPECT_EQ(step.presets, written(saved_preset, presets_kept));
    EXPECT_EQ(!step.stations && !step.presets, log.contains("nothing changed since the last save: nothing written"));
    EXPECT_FALSE(exists(saved + ".tmp"));
  };
  for (const Step& step : steps) run(step);
  RawDb copy(saved);
  EXPECT_EQ("41", copy.text("SELECT SeekStopLevel FROM SettingTable WHERE Uid = 1;"));
  EXPECT_EQ("1", copy.text("SELECT count(*) FROM EsbTable WHERE Sid = 1;"));
  EXPECT_EQ("other presets", read_file(saved_preset));

  // The presets as the radio application keeps them in a database on a
  // write-ahead log: what it commits stays in its log, and the file's bytes
  // change only when the log is folded into it. What the database holds is
  // what counts.
  std::unique_ptr<hu::test::ShellSession> app;
  std::string file_bytes;
  const Step theirs[] = {
      {"the presets in the application's database, 4 of them in its log",
       [&] {
         unlink(preset.c_str());
         app = their_presets(preset, 6, 4);
       },
       false, true},
      {"nothing changed in it", [] {}, false, false},
      {"a preset committed to its log alone",
       [&] {
         file_bytes = read_file(preset);
         EXPECT_EQ("", app->output("INSERT INTO Presets(Label) VALUES ('eleventh');"));
         EXPECT_TRUE(file_bytes == read_file(preset)) << "the file itself changed";
       },
       false, true},
      {"its log folded into the file, the presets as they were",
       [&] {
         EXPECT_EQ("0|0|0\n", app->output("PRAGMA wal_checkpoint(TRUNCATE);"));
         EXPECT_FALSE(file_bytes == read_file(preset)) << "the log not folded into the file";
       },
       false, false},
  };
  for (const Step& step : theirs) run(step);
  // The copy is whole and in rollback-journal mode; the application's log
  // and connection are as it left them.
  EXPECT_EQ("11\n", presets_as_it_stands(saved_preset));
  EXPECT_EQ("1 1", journal_bytes(saved_preset));
  EXPECT_EQ("11\n", app->output("SELECT count(*) FROM Presets;"));
  EXPECT_TRUE(exists(preset + "-wal"));
}

// The saves the backup timer asks for after every store of the scans, while
// nothing changes: the first to find nothing new after a save that wrote is
// logged as ever, the next ones are counted into the minute's summary; a
// save a command asks for is logged whole, and so is every save with the
// debug setting.
TEST_F(StationDbTest, TimerSavesFindingNothingNewAreLoggedOnceAfterEachWrite) {
  ASSERT_EQ(1, dab::OpenStationDatabase());
  write_file(host("/dab/DABpreset.db"), "preset bytes");
  dab::SteadyLines().reset();
  hu::LogCapture log;
  int sid = 0;
  struct Step {
    const char* what;
    bool timer, station, debug;  // asked by the timer; a station stored before; the debug setting on
    size_t logged;               // whole saves logged
  } steps[] = {
      {"the first save", true, false, false, 1},
      {"nothing new", true, false, false, 1},
      {"nothing new again", true, false, false, 0},
      {"nothing new, asked by a command", false, false, false, 1},
      {"nothing new, by the timer again", true, false, false, 0},
      {"a station stored", true, true, false, 1},
      {"nothing new after it", true, false, false, 1},
      {"nothing new", true, false, false, 0},
      {"nothing new, the debug setting on", true, false, true, 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.station) {
      dab::StationRecord r{};
      r.Freq = 174928;
      r.Eid = 0xC181;
      r.Sid = ++sid;
      r.Primaryflag = 1;
      ASSERT_EQ(1, dab::StoreStation(r));
    }
    if (step.debug) {
      ASSERT_EQ(0, property_set("dabsvcd.debug", "1"));
    }
    log.clear();
    EXPECT_EQ(1, dab::DAB_BackupDatabase(step.timer));
    EXPECT_EQ(step.logged, log.find("Start backup database").size());
    EXPECT_EQ(step.logged, log.find("End backup database").size());
  }
  log.clear();
  dab::SteadyLines().flush();
  std::vector<hu::LogEntry> sums = log.entries();
  ASSERT_EQ(1u, sums.size());
  EXPECT_EQ(0u, sums[0].text.find("3 more lines of kind save with nothing new unchanged in the last ")) << sums[0].text;
  EXPECT_NE(std::string::npos, sums[0].text.find(" s (Start backup database)")) << sums[0].text;
}

// A sync the medium fails leaves the save undone: it answers 0 and says
// why, "End backup database" follows as always, and the next save writes
// the copy again instead of taking it as unchanged.
TEST_F(StationDbTest, FailedSyncIsNotCountedAsSaved) {
  ASSERT_EQ(1, dab::OpenStationDatabase());
  write_file(host("/dab/DABpreset.db"), "preset bytes");
  const std::string saved = host("/data/data/dab/DABdata.db");
  struct Case {
    const char* what;
    const char* path;  // whose sync the medium fails
    const char* line;
  } cases[] = {
      {"the new copy", "/data/data/dab/DABdata.db.tmp",
       "/data/data/dab/DABdata.db not saved: the new copy did not reach the medium (Input/output error)"},
      {"the folder, after the renames", "/data/data/dab",
       "/data/data/dab/DABdata.db not saved: its folder did not reach the medium (Input/output error)"},
  };
  ASSERT_EQ(1, dab::DAB_BackupDatabase());
  int sid = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dab::StationRecord r{};
    r.Freq = 174928;
    r.Eid = 0xC181;
    r.Sid = ++sid;
    r.Primaryflag = 1;
    ASSERT_EQ(1, dab::StoreStation(r));
    {
      hu::LogCapture log;
      ASSERT_EQ(0, hu_dev_fail_next(c.path, HU_DEV_SYNC, EIO, 1));
      EXPECT_EQ(0, dab::DAB_BackupDatabase());
      EXPECT_TRUE(log.contains(c.line));
      EXPECT_TRUE(log.contains("End backup database"));
    }
    struct stat before {}, after {};
    ASSERT_EQ(0, stat(saved.c_str(), &before));
    std::string kept = saved + ".was";  // holds the inode number for the comparison
    unlink(kept.c_str());
    ASSERT_EQ(0, link(saved.c_str(), kept.c_str()));
    hu::LogCapture log;
    EXPECT_EQ(1, dab::DAB_BackupDatabase());
    EXPECT_TRUE(log.contains("/data/data/dab/DABpreset.db unchanged since the last save: not written"));
    ASSERT_EQ(0, stat(saved.c_str(), &after));
    EXPECT_NE(before.st_ino, after.st_ino) << "not written again";
    RawDb copy(saved);
    EXPECT_EQ("1", copy.text("SELECT count(*) FROM EsbTable WHERE Sid = " + std::to_string(r.Sid) + ";"));
    unlink(kept.c_str());
  }
}

TEST_F(StationDbTest, FailedPresetCopyKeepsTheSavedCopy) {
  hu_mkdirs("/data/data/dab", 0770);
  write_file(host("/data/data/dab/DABpreset.db"), "old preset");
  EXPECT_EQ(0, dab::DAB_BackupDatabase());  // no working preset file
  EXPECT_EQ("old preset", read_file(host("/data/data/dab/DABpreset.db")));
  EXPECT_FALSE(exists(host("/data/data/dab/DABpreset.db.tmp")));
  ASSERT_EQ(1, dab::DAB_RestoreDatabase());
  EXPECT_EQ("old preset", read_file(host("/dab/DABpreset.db")));
}

// The start brings the saved presets back into the radio application's
// database through SQLite: what it committed since is replaced as a whole
// database, in the journal mode it keeps, beside its open connection or after
// it was killed with rows in its log; its log is its own (the daemon neither
// removes nor renames it). A database that already holds the saved presets
// is not written, and a saved copy that is no database never replaces one.
TEST_F(StationDbTest, SavedPresetsGoBackIntoTheApplicationsDatabase) {
  const std::string preset = host("/dab/DABpreset.db"), saved = host("/data/data/dab/DABpreset.db");
  struct Case {
    const char* name;
    const char* mode;
    int added;       // presets the application commits after the save
    bool killed;     // before the start
    const char* saved_bytes;  // the saved copy holds these instead of a database
    const char* expect;       // presets afterwards
    const char* line;         // in the log
  } cases[] = {
      {"killed with presets in its log", "WAL", 2, true, nullptr, "10\n", "Success copy file : /dab/DABpreset.db"},
      {"its connection open", "WAL", 2, false, nullptr, "10\n", "Success copy file : /dab/DABpreset.db"},
      {"a rollback journal, its connection open", "DELETE", 2, false, nullptr, "10\n",
       "Success copy file : /dab/DABpreset.db"},
      {"nothing added since", "WAL", 0, true, nullptr, "10\n", "already holds what"},
      {"the saved copy no database", "WAL", 2, true, "preset bytes", "12\n",
       "/data/data/dab/DABpreset.db is no database: not put back over the database /dab/DABpreset.db"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dab::CloseDatabase();
    for (const char* d : {"/dab", "/data"}) std::filesystem::remove_all(host(d));
    hu_mkdirs("/dab", 0770);
    ASSERT_EQ(1, dab::OpenStationDatabase());
    std::unique_ptr<hu::test::ShellSession> app = their_presets(preset, 6, 4, c.mode);
    ASSERT_EQ(1, dab::DAB_BackupDatabase());
    if (c.saved_bytes) write_file(saved, c.saved_bytes);
    std::string added;
    for (int i = 0; i < c.added; i++) added += "INSERT INTO Presets(Label) VALUES ('new');";
    EXPECT_EQ("", app->output(added));
    if (c.killed) app->kill();
    const std::string file = read_file(preset), log_bytes = read_file(preset + "-wal");
    const ino_t file_ino = inode_of(preset), log_ino = inode_of(preset + "-wal");
    if (strcmp(c.mode, "WAL") == 0) {
      ASSERT_NE(0u, log_ino) << "the application left no log";
    }
    hu::LogCapture log;
    dab::DAB_RestoreDatabase();
    EXPECT_TRUE(log.contains(c.line));
    EXPECT_EQ(file_ino, inode_of(preset)) << "the application's file replaced";
    EXPECT_EQ(log_ino, inode_of(preset + "-wal")) << "the application's log removed or replaced";
    if (c.added == 0 || c.saved_bytes) {
      EXPECT_TRUE(file == read_file(preset)) << "the application's file written";
      EXPECT_TRUE(log_bytes == read_file(preset + "-wal")) << "the application's log written";
    }
    if (!c.killed) {
      EXPECT_EQ(c.expect, app->output("SELECT count(*) FROM Presets;"));
    }
    app.reset();
    EXPECT_EQ("", hu::test::shell_reads_whole(preset));
    hu::test::ShellAnswer now = hu::test::sqlite_shell(preset, "SELECT count(*) FROM Presets; PRAGMA journal_mode;");
    EXPECT_EQ(std::string(c.expect) + (strcmp(c.mode, "WAL") == 0 ? "wal\n" : "delete\n"), now.out) << now.err;
  }
}

// The radio application's preset file damaged (no database header) with its
// log beside it, the application killed: a copy renamed over the file would
// have that log read into it by the next connection, the saved presets
// silently undone. The file and its log are kept as they are.
TEST_F(StationDbTest, SavedPresetsAreNotPutOverADamagedFileBesideItsProgramsLog) {
  const std::string preset = host("/dab/DABpreset.db");
  ASSERT_EQ(1, dab::OpenStationDatabase());
  std::unique_ptr<hu::test::ShellSession> app = their_presets(preset, 6, 4);
  ASSERT_EQ(1, dab::DAB_BackupDatabase());
  app->kill();
  {
    std::fstream f(preset, std::ios::in | std::ios::out | std::ios::binary);
    f.write("damaged damaged!", 16);
  }
  const std::string file = read_file(preset), log_bytes = read_file(preset + "-wal");
  const ino_t file_ino = inode_of(preset);
  ASSERT_FALSE(log_bytes.empty()) << "the application left no log";
  hu::LogCapture log;
  EXPECT_EQ(0, dab::DAB_RestoreDatabase());
  EXPECT_TRUE(log.contains("/dab/DABpreset.db has its program's log or journal beside it: kept as it is"));
  EXPECT_EQ(file_ino, inode_of(preset)) << "a copy renamed over the application's file";
  EXPECT_TRUE(file == read_file(preset)) << "the application's file written";
  EXPECT_TRUE(log_bytes == read_file(preset + "-wal")) << "the application's log written";
  EXPECT_FALSE(exists(preset + ".tmp"));
}

namespace {

// A station database file with `n` stations labelled `tag`.
void make_station_db(const std::string& host_path, int n, const std::string& tag) {
  unlink(host_path.c_str());
  RawDb db(host_path);
  ASSERT_EQ(SQLITE_OK, db.exec(dab::TableStatement("EsbTable")));
  ASSERT_EQ(SQLITE_OK, db.exec("BEGIN;"));
  for (int i = 0; i < n; i++)
    ASSERT_EQ(SQLITE_OK, db.exec("INSERT INTO EsbTable (Freq, Sid, Complabel) VALUES (" + std::to_string(174928 + i) +
                                 ", " + std::to_string(i) + ", '" + tag + " " + std::string(40, 'x') + "');"));
  ASSERT_EQ(SQLITE_OK, db.exec("COMMIT;"));
}

// Stations labelled `tag` in the working file (-1 when it does not read).
int working_stations(const std::string& host_path, const std::string& tag) {
  sqlite3* db = nullptr;
  int n = -1;
  if (sqlite3_open_v2(host_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    std::string sql = "SELECT count(*) FROM EsbTable WHERE Complabel LIKE '" + tag + " %';";
    char* err = nullptr;
    char** rows = nullptr;
    int nr = 0, nc = 0;
    if (sqlite3_get_table(db, "PRAGMA integrity_check;", &rows, &nr, &nc, &err) == SQLITE_OK && nr == 1 &&
        std::string(rows[1]) == "ok" && sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      n = sqlite3_column_int(s, 0);
    sqlite3_free_table(rows);
    sqlite3_free(err);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return n;
}

// A journal left beside `host_path` by a writer killed inside its commit.
void leave_hot_journal(const std::string& host_path) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    sqlite3* db = nullptr;
    sqlite3_open(host_path.c_str(), &db);
    sqlite3_exec(db, "PRAGMA journal_mode=DELETE; PRAGMA cache_size=2; BEGIN; DELETE FROM EsbTable WHERE Sid % 3 = 0;"
                     "UPDATE EsbTable SET Complabel = Complabel || Complabel;",
                 nullptr, nullptr, nullptr);
    raise(SIGKILL);
  }
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_EQ(0, access((host_path + "-journal").c_str(), F_OK));
}

}  // namespace

// The saved copy comes back even when a commit of the working file was
// killed: its journal is not rolled into the restored copy.
TEST_F(StationDbTest, RestoreRemovesTheJournalOfTheReplacedFile) {
  hu_mkdirs("/data/data/dab", 0770);
  make_station_db(host("/data/data/dab/DABdata.db"), 24, "saved");
  make_station_db(host("/dab/DABdata.db"), 400, "working");
  leave_hot_journal(host("/dab/DABdata.db"));
  ASSERT_EQ(0, dab::DAB_RestoreDatabase());  // no preset
  EXPECT_FALSE(exists(host("/dab/DABdata.db-journal")));
  EXPECT_EQ(24, working_stations(host("/dab/DABdata.db"), "saved"));
}

// Which copy a start brings back; nothing empty or unreadable ever replaces
// a file that reads.
TEST_F(StationDbTest, RestoreTakesTheFirstCopyThatReadsBack) {
  enum Kind { kNone, kGood, kEmpty, kGarbage, kHotJournal };
  struct Case {
    const char* name;
    Kind saved, bak, working;
    const char* expect;  // the stations' tag in the working file afterwards; "" an empty start
  };
  const Case cases[] = {
      {"both good", kGood, kGood, kGood, "saved"},
      {"saved garbage", kGarbage, kGood, kGood, "bak"},
      {"saved empty", kEmpty, kGood, kNone, "bak"},
      {"saved missing", kNone, kGood, kGood, "bak"},
      {"saved half written", kHotJournal, kGood, kGood, "bak"},
      {"bak empty, saved missing", kNone, kEmpty, kGood, "working"},
      {"neither reads, working good", kGarbage, kEmpty, kGood, "working"},
      {"neither reads, working garbage", kGarbage, kGarbage, kGarbage, ""},
      {"nothing at all", kNone, kNone, kNone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hu_mkdirs("/data/data/dab", 0770);
    auto make = [&](const char* sys, Kind k, const char* tag) {
      std::string p = host(sys);
      unlink(p.c_str());
      unlink((p + "-journal").c_str());
      // Large enough that the killed writer had begun to change the file.
      if (k == kGood || k == kHotJournal) make_station_db(p, k == kGood ? 24 : 400, tag);
      if (k == kHotJournal) leave_hot_journal(p);
      if (k == kEmpty) write_file(p, "");
      if (k == kGarbage) write_file(p, std::string(8192, 'x'));
    };
    make("/data/data/dab/DABdata.db", c.saved, "saved");
    make("/data/data/dab/DABdata_bak.db", c.bak, "bak");
    make("/dab/DABdata.db", c.working, "working");
    dab::DAB_RestoreDatabase();
    std::string w = host("/dab/DABdata.db");
    if (*c.expect) {
      EXPECT_EQ(24, working_stations(w, c.expect));
    } else {
      EXPECT_FALSE(exists(w));
      ASSERT_EQ(1, dab::OpenStationDatabase());  // an empty database
      EXPECT_EQ(0, dab::CountAllRows());
      dab::CloseDatabase();
    }
    // The saved files are only read.
    if (c.saved == kGarbage) {
      EXPECT_EQ(std::string(8192, 'x'), read_file(host("/data/data/dab/DABdata.db")));
    }
  }
}

// A save that fails while the previous one was cut short keeps the only
// complete copy: nothing empty takes its place.
TEST_F(StationDbTest, FailedSaveAfterAnInterruptedOneKeepsTheCompleteCopy) {
  hu_mkdirs("/data/data/dab", 0770);
  // What the interrupted save left: the complete copy as the backup, no saved copy.
  make_station_db(host("/data/data/dab/DABdata_bak.db"), 24, "bak");
  // No working database: this save cannot copy anything.
  dab::DAB_BackupDatabase();
  EXPECT_EQ(24, working_stations(host("/data/data/dab/DABdata_bak.db"), "bak"));
  dab::DAB_RestoreDatabase();
  EXPECT_EQ(24, working_stations(host("/dab/DABdata.db"), "bak"));
}

// A save or a restore killed halfway leaves its new copy (and the copy's
// journal) beside the file it was to replace: the next start removes them
// and touches nothing else.
TEST_F(StationDbTest, UnfinishedCopiesAreRemovedAtStart) {
  hu_mkdirs("/data/data/dab", 0770);
  make_station_db(host("/data/data/dab/DABdata.db"), 24, "saved");
  write_file(host("/data/data/dab/DABpreset.db"), "preset bytes");
  const char* halves[] = {"/data/data/dab/DABdata.db.tmp", "/data/data/dab/DABdata.db.tmp-journal",
                          "/data/data/dab/DABpreset.db.tmp", "/dab/DABdata.db.tmp", "/dab/DABpreset.db.tmp"};
  for (const char* f : halves) write_file(host(f), std::string(1000, 'h'));
  ASSERT_EQ(1, dab::DAB_RestoreDatabase());
  for (const char* f : halves) EXPECT_FALSE(exists(host(f))) << f;
  EXPECT_EQ(24, working_stations(host("/data/data/dab/DABdata.db"), "saved"));
  EXPECT_EQ(24, working_stations(host("/dab/DABdata.db"), "saved"));
  EXPECT_EQ("preset bytes", read_file(host("/dab/DABpreset.db")));
}

// A restore whose folder the medium does not sync may still be undone by a
// power cut: it says so, and the folder is synced again before the working
// file is first written.
TEST_F(StationDbTest, RestoreWithAFailedFolderSyncIsSyncedBeforeWrites) {
  hu_mkdirs("/data/data/dab", 0770);
  make_station_db(host("/data/data/dab/DABdata.db"), 24, "saved");
  write_file(host("/data/data/dab/DABpreset.db"), "preset bytes");
  {
    hu::LogCapture log;
    ASSERT_EQ(0, hu_dev_fail_next("/dab", HU_DEV_SYNC, EIO, 1));
    EXPECT_EQ(1, dab::DAB_RestoreDatabase());
    EXPECT_TRUE(log.contains("/dab/DABdata.db restored but its folder did not reach the medium (Input/output error)"));
  }
  EXPECT_EQ(24, working_stations(host("/dab/DABdata.db"), "saved"));
  hu::LogCapture log;
  ASSERT_EQ(1, dab::OpenStationDatabase());
  EXPECT_TRUE(log.contains("/dab/DABdata.db: the restore's folder is on the medium now"));
}

// A removal is reported once its folder is synced.
TEST_F(StationDbTest, RemovalWithAFailedFolderSyncIsReported) {
  write_file(host("/dab/Analog_bak.db"), "x");
  hu::LogCapture log;
  ASSERT_EQ(0, hu_dev_fail_next("/dab", HU_DEV_SYNC, EIO, 1));
  EXPECT_EQ(0, dab::DAB_RemoveFile("/dab/Analog_bak.db"));
  EXPECT_TRUE(log.contains(" Failed to remove /dab/Analog_bak.db: its folder did not reach the medium"));
  write_file(host("/dab/Analog_bak.db"), "x");
  EXPECT_EQ(1, dab::DAB_RemoveFile("/dab/Analog_bak.db"));
  EXPECT_FALSE(exists(host("/dab/Analog_bak.db")));
}

// A working database that does not read back replaces no saved copy.
TEST_F(StationDbTest, SaveOfAnUnreadableCopyReplacesNothing) {
  hu_mkdirs("/data/data/dab", 0770);
  make_station_db(host("/data/data/dab/DABdata.db"), 24, "saved");
  make_station_db(host("/data/data/dab/DABdata_bak.db"), 24, "bak");
  write_file(host("/dab/DABdata.db"), std::string(8192, 'x'));  // not open: read through a connection of its own
  hu::LogCapture log;
  dab::DAB_BackupDatabase();
  EXPECT_TRUE(log.contains("The /dab/DABdata.db file doesn't read (file is not a database)"));
  EXPECT_EQ(24, working_stations(host("/data/data/dab/DABdata.db"), "saved"));
  EXPECT_EQ(24, working_stations(host("/data/data/dab/DABdata_bak.db"), "bak"));
  EXPECT_FALSE(exists(host("/data/data/dab/DABdata.db.tmp")));
}

namespace {

// A station as the seeks store it, labelled by its number.
dab::StationRecord numbered_station(int i) {
  dab::StationRecord r{};
  r.Freq = 174928 + 1712 * (i % 20);
  r.Eid = uint16_t(0xC000 + i / 20);
  r.Sid = 0xC200 + i;
  r.Intrcompid = uint16_t(i);
  r.Primaryflag = 1;
  r.Sqcount = 15;
  snprintf(r.Complabel, sizeof r.Complabel, "Station %02d", i);
  snprintf(r.Svclabel, sizeof r.Svclabel, "Station %02d", i);
  return r;
}

// "" when the open database holds `want` rows, else what it holds.
std::string expect_rows(int want, const char* when) {
  int n = dab::CountAllRows();
  return n == want ? "" : std::string(when) + ": " + std::to_string(n) + " rows, not " + std::to_string(want) + "; ";
}

// Rows and the setting SeekStopLevel of a database file ("unreadable" when
// it does not read).
std::string file_state(const std::string& host_path) {
  sqlite3* db = nullptr;
  std::string out = "unreadable";
  if (sqlite3_open_v2(host_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT (SELECT count(*) FROM EsbTable) || ' rows, level ' || "
                           "(SELECT SeekStopLevel FROM SettingTable WHERE Uid = 1);",
                           -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return out;
}

}  // namespace

// A start on storage that fails (the working folder full or read-only, or a
// file-size limit on the process) over a whole working database, as the file
// alone and with the files a reader leaves beside it: the restore cannot
// copy the saved copy, and the working file is kept, not taken for damage.
// The database answers reads from the file as stored (stations and
// settings), answers writes as failed and leaves the file as it was; a save
// that fails leaves no temporary file. Once the storage is back the next
// change is stored, and saved.
TEST_F(StationDbTest, StorageErrorsAtStartKeepTheWorkingDatabase) {
  write_file(host("/dab/DABpreset.db"), "preset bytes");
  ASSERT_EQ(1, dab::OpenStationDatabase());
  for (int i = 0; i < 33; i++) ASSERT_EQ(1, dab::InsertRecord(numbered_station(i))) << i;
  dab::Settings().set(dab::DabSetting::SeekStopLevel, 33);
  ASSERT_EQ(1, dab::SaveSettings());
  ASSERT_EQ(1, dab::DAB_BackupDatabase());
  dab::CloseDatabase();
  const std::string working = host("/dab/DABdata.db");
  const std::string saved = host("/data/data/dab/DABdata.db");
  ASSERT_EQ("33 rows, level 33", file_state(working));
  ASSERT_EQ("33 rows, level 33", file_state(saved));
  std::map<std::string, std::map<std::string, std::string>> before;
  for (const char* dir : {"/dab", "/data/data/dab"}) before[dir] = hu::test::folder_files(host(dir));
  // A read-only reader (file_state) leaves the log index beside the file.
  ASSERT_TRUE(before["/dab"].count("DABdata.db-shm"));
  const std::string whole = before["/dab"]["DABdata.db"];

  struct Case {
    hu::test::StorageFault fault;
    bool alone;           // the working file without the files a reader left
    const char* cause;    // in the line that says why it cannot be written
  } cases[] = {
      {hu::test::StorageFault::kSizeLimit, true, "File too large"},
      {hu::test::StorageFault::kSizeLimit, false, "File too large"},
      {hu::test::StorageFault::kFullDisk, true, "No space left on device"},
      {hu::test::StorageFault::kFullDisk, false, nullptr},  // the reader's files let it open for writing
      {hu::test::StorageFault::kReadOnly, true, "Read-only file system"},
      {hu::test::StorageFault::kReadOnly, false, "Read-only file system"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(hu::test::fault_name(c.fault)) + (c.alone ? ", the file alone" : ", with a reader's files"));
    // Every case starts from the same files.
    for (const char* dir : {"/dab", "/data/data/dab"}) {
      for (const std::string& name : hu::test::names_in(host(dir))) unlink((host(dir) + "/" + name).c_str());
      for (auto& [name, bytes] : before[dir]) {
        if (c.alone && name.find("DABdata.db-") == 0) continue;
        ASSERT_TRUE(hu::test::write_whole(host(dir) + "/" + name, bytes));
      }
    }
    std::string r = hu::test::in_child_text([&]() -> std::string {
      std::string why = hu::test::impose(c.fault, host("/dab"), dabtest::kFaultSize);
      if (!why.empty()) return "skip: " + why;
      std::string out;
      hu::LogCapture log;
      dab::Settings().set_defaults();
      dab::DAB_RestoreDatabase();
      if (dab::OpenStationDatabase() != 1) out += "no database; ";
      out += expect_rows(33, "under the fault");
      if (dab::Settings().get(dab::DabSetting::SeekStopLevel) != 33) out += "stored settings not loaded; ";
      dab::StationRecord got;
      if (dab::GetStationByUid(20, &got) != 1 || std::string(got.Complabel) != "Station 18")
        out += "station 20 does not read; ";
      dab::StationRecord next;
      if (!dab::Change_Next_by_All_Esb(numbered_station(3), 1, &next) || std::string(next.Complabel) != "Station 04")
        out += "the station list does not read; ";
      if (dab::InsertRecord(numbered_station(40)) != 0) out += "a write under the fault answered done; ";
      if (c.fault == hu::test::StorageFault::kSizeLimit && dab::DAB_BackupDatabase() != 0)
        out += "a save under the limit answered done; ";
      for (const char* dir : {"/dab", "/data/data/dab"})
        for (const std::string& name : hu::test::names_in(host(dir)))
          if (name.find(".tmp") != std::string::npos) out += "a failed copy left " + name + "; ";
      if (file_state(saved) != "33 rows, level 33") out += "the saved copy changed; ";
      if (hu::test::folder_files(host("/dab"))["DABdata.db"] != whole) out += "the working file changed; ";
      if (log.contains("Success remove /dab/DABdata.db") || log.contains("starting with an empty one"))
        out += "the working file was taken for damage; ";
      if (c.cause && !log.contains("cannot be written")) out += "no line saying it cannot be written; ";
      if (c.cause && !log.contains(c.cause)) out += std::string("no line naming \"") + c.cause + "\"; ";
      if (!hu::test::lift(c.fault, host("/dab"))) return out + "the fault could not be lifted";
      if (dab::InsertRecord(numbered_station(41)) != 1) out += "the first write after the fault failed; ";
      dab::Settings().set(dab::DabSetting::SeekStopLevel, 35);
      if (dab::SaveSettings() != 1) out += "settings not stored after the fault; ";
      out += expect_rows(34, "after the fault");
      if (dab::DAB_BackupDatabase() != 1) out += "no save after the fault; ";
      dab::CloseDatabase();
      std::string state = file_state(working);
      if (state != "34 rows, level 35") out += "working file after: " + state + "; ";
      state = file_state(saved);
      if (state != "34 rows, level 35") out += "saved copy after: " + state + "; ";
      return out;
    });
    if (r.rfind("skip: ", 0) == 0) {
      printf("%s: %s here; case skipped\n", hu::test::fault_name(c.fault), r.c_str() + 6);
      continue;
    }
    EXPECT_EQ("", r);
  }
}

// Every file the station database is stored in (the working file, the saved
// copy and its backup, the export on the stick) reads whole in the plain
// sqlite3 shell, which has none of the daemon's own functions, and the
// station list lists there in the order of its labels, case folded.
TEST_F(StationDbTest, StoredFilesReadWholeInTheSqliteShell) {
  ASSERT_EQ(1, dab::OpenStationDatabase());
  write_file(host("/dab/DABpreset.db"), "preset bytes");
  const char* labels[] = {"charlie", "Bravo", "alpha", "Delta"};
  for (int i = 0; i < 4; i++) {
    dab::StationRecord r = numbered_station(i);
    snprintf(r.Complabel, sizeof r.Complabel, "%s", labels[i]);
    ASSERT_EQ(1, dab::InsertRecord(r));
  }
  ASSERT_EQ(1, dab::DAB_BackupDatabase());
  ASSERT_EQ(1, dab::InsertRecord(numbered_station(7)));
  ASSERT_EQ(1, dab::DAB_BackupDatabase());  // the first save becomes the backup
  hu_mkdirs("/storage/usb0", 0770);
  ASSERT_EQ(1, dab::ExportDatabaseAt(0, 1709622489));
  dab::CloseDatabase();
  std::vector<std::string> files = {host("/dab/DABdata.db"), host("/data/data/dab/DABdata.db"),
                                    host("/data/data/dab/DABdata_bak.db")};
  for (const std::string& n : hu::test::names_in(host("/storage/usb0")))
    if (n.rfind("DABdata_", 0) == 0) files.push_back(host("/storage/usb0") + "/" + n);
  ASSERT_EQ(4u, files.size());
  for (const std::string& f : files) EXPECT_EQ("", hu::test::shell_reads_whole(f)) << f;
  hu::test::ShellAnswer list = hu::test::sqlite_shell(host("/dab/DABdata.db"), "SELECT Complabel FROM View_Stationlist;");
  EXPECT_EQ(0, list.status) << list.err;
  EXPECT_EQ("alpha\nBravo\ncharlie\nDelta\nStation 07\n", list.out) << list.err;
}

// A database the last build stored orders its station list view by a
// function of the daemon's own, which no other reader has. The next open
// makes the view again: the working file reads whole in the shell, and the
// saved copy brought back by the start does after the next save.
TEST_F(StationDbTest, StationListViewOfTheLastBuildIsMadeAgainAtTheNextOpen) {
  ASSERT_EQ(1, dab::OpenStationDatabase());
  write_file(host("/dab/DABpreset.db"), "preset bytes");
  for (int i = 0; i < 3; i++) ASSERT_EQ(1, dab::InsertRecord(numbered_station(i)));
  ASSERT_EQ(1, dab::DAB_BackupDatabase());
  dab::CloseDatabase();
  const std::string working = host("/dab/DABdata.db"), saved = host("/data/data/dab/DABdata.db");
  const std::string kOld = "ORDER BY NAME_KEY(Complabel); ";
  for (const std::string& f : {working, saved}) {
    RawDb db(f);
    std::string view = db.text("SELECT sql FROM sqlite_master WHERE name='View_Stationlist';");
    const size_t at = view.rfind("ORDER BY ");
    ASSERT_NE(std::string::npos, at) << view;
    view.replace(at, std::string::npos, kOld);
    ASSERT_EQ(SQLITE_OK, db.exec("DROP VIEW View_Stationlist; " + view));
  }
  const std::string list = "SELECT Complabel FROM View_Stationlist;";
  for (const std::string& f : {working, saved})  // what the last build left
    ASSERT_NE(0, hu::test::sqlite_shell(f, list).status) << f;
  const std::string three = "Station 00\nStation 01\nStation 02\n";

  ASSERT_EQ(1, dab::OpenStationDatabase());  // the working file as it is
  dab::CloseDatabase();
  EXPECT_EQ("", hu::test::shell_reads_whole(working));
  EXPECT_EQ(three, hu::test::sqlite_shell(working, list).out);

  dab::DAB_RestoreDatabase();  // the saved copy, with the old view, in its place
  ASSERT_EQ(1, dab::OpenStationDatabase());
  ASSERT_EQ(1, dab::InsertRecord(numbered_station(3)));
  ASSERT_EQ(1, dab::DAB_BackupDatabase());
  dab::CloseDatabase();
  for (const std::string& f : {working, saved}) {
    EXPECT_EQ("", hu::test::shell_reads_whole(f)) << f;
    EXPECT_EQ(three + "Station 03\n", hu::test::sqlite_shell(f, list).out) << f;
  }
}

// A saved copy (or its backup) that is not the daemon's to replace: another
// user's file, a read-only one, one that cannot be read. The start reads it
// if it can and brings its stations back; no save renames anything over it
// or moves it: a save refused by the saved copy fails and writes nothing
// beside it, one whose backup is to be kept saves the new copy alone. Every
// such file keeps its bytes, owner, mode and inode. The same refusal by the
// timer's saves is logged once, then counted.
TEST_F(StationDbTest, CopiesThatAreNotTheDaemonsToReplaceAreKept) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's file needs root to be made";
  const std::string saved = host("/data/data/dab/DABdata.db"), bak = host("/data/data/dab/DABdata_bak.db");
  struct Case {
    const char* name;
    bool backup;  // the backup is the file, else the saved copy
    uid_t uid;
    mode_t mode;
    bool unreadable;  // its reads fail (the medium's error)
    const char* why;  // in the line that says it is kept
  } cases[] = {
      {"another user's saved copy, read-only", false, 65534, 0444, false, "is another user's file (uid 65534)"},
      {"another user's saved copy, writable by all", false, 65534, 0666, false, "is another user's file (uid 65534)"},
      {"a read-only saved copy", false, 0, 0440, false, "is read-only (mode 0440)"},
      {"a saved copy that cannot be read", false, 0, 0660, true, "cannot be read (Input/output error)"},
      {"another user's backup", true, 65534, 0444, false, "is another user's file (uid 65534)"},
      {"a backup that cannot be read", true, 0, 0660, true, "cannot be read (Input/output error)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dab::CloseDatabase();
    for (const char* d : {"/dab", "/data"}) std::filesystem::remove_all(host(d));
    hu_mkdirs("/dab", 0770);
    write_file(host("/dab/DABpreset.db"), "preset bytes");
    ASSERT_EQ(1, dab::OpenStationDatabase());
    for (int i = 0; i < 3; i++) ASSERT_EQ(1, dab::InsertRecord(numbered_station(i)));
    ASSERT_EQ(1, dab::DAB_BackupDatabase());
    if (c.backup) {
      ASSERT_EQ(1, dab::InsertRecord(numbered_station(3)));
      ASSERT_EQ(1, dab::DAB_BackupDatabase());
    }
    dab::CloseDatabase();
    const std::string& kept = c.backup ? bak : saved;
    ASSERT_EQ(0, chown(kept.c_str(), c.uid, c.uid));
    ASSERT_EQ(0, chmod(kept.c_str(), c.mode));
    const std::string bytes = read_file(kept);
    struct stat was {};
    ASSERT_EQ(0, stat(kept.c_str(), &was));
    const char* at = c.backup ? "/data/data/dab/DABdata_bak.db" : "/data/data/dab/DABdata.db";
    if (c.unreadable) {
      ASSERT_EQ(0, hu_dev_fail_next(at, HU_DEV_READ, EIO, 1000));
    }
    // The working file gone (a card cleared at boot): what the start finds
    // is what was saved.
    for (const char* side : {"", "-wal", "-shm"}) unlink((host("/dab/DABdata.db") + side).c_str());
    hu::LogCapture log;
    dab::DAB_RestoreDatabase();
    ASSERT_EQ(1, dab::OpenStationDatabase());
    const int stations = c.backup ? 4 : c.unreadable ? 0 : 3;
    EXPECT_EQ(stations, dab::CountAllRows());
    if (!c.backup && c.uid != 0) {
      EXPECT_TRUE(log.contains("another user's file (uid 65534): read, kept as it is"));
    }
    ASSERT_EQ(1, dab::InsertRecord(numbered_station(8)));
    EXPECT_EQ(c.backup ? 1 : 0, dab::DAB_BackupDatabase());
    EXPECT_TRUE(log.contains(std::string(at) + " " + c.why + (c.backup ? ": kept as it is; the previous save"
                                                                         : ": kept as it is, not saved")))
        << c.why;
    if (c.backup) {
      dab::CloseDatabase();
      EXPECT_EQ(5, RawDb(saved).num("SELECT count(*) FROM EsbTable;"));  // the new copy alone
      ASSERT_EQ(1, dab::OpenStationDatabase());
    } else {
      // The same refusal by the timer's saves: logged once, then counted.
      dab::SteadyLines().reset();
      log.clear();
      for (int i = 0; i < 3; i++) EXPECT_EQ(0, dab::DAB_BackupDatabase(true));
      EXPECT_EQ(1u, log.find("kept as it is, not saved").size());
      EXPECT_EQ(1u, log.find("Start backup database").size());
    }
    hu_dev_fail_next(at, HU_DEV_READ, 0, 0);
    struct stat now {};
    ASSERT_EQ(0, lstat(kept.c_str(), &now));
    EXPECT_EQ(bytes, read_file(kept));
    EXPECT_EQ(was.st_ino, now.st_ino);
    EXPECT_EQ(c.uid, now.st_uid);
    EXPECT_EQ(c.mode, now.st_mode & 07777);
    for (const std::string& n : hu::test::names_in(host("/data/data/dab")))
      EXPECT_EQ(std::string::npos, n.find(".tmp")) << n;
    if (!c.backup) {
      EXPECT_FALSE(exists(bak)) << "the kept copy moved";
    }
  }
}

// The working station database is the daemon's own: another user's file
// there is kept as it is, and the start brings no saved copy over it.
TEST_F(StationDbTest, RestoreKeepsAnotherUsersWorkingFile) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's file needs root to be made";
  ASSERT_EQ(1, dab::OpenStationDatabase());
  ASSERT_EQ(1, dab::InsertRecord(numbered_station(1)));
  write_file(host("/dab/DABpreset.db"), "preset bytes");
  ASSERT_EQ(1, dab::DAB_BackupDatabase());
  dab::CloseDatabase();
  const std::string working = host("/dab/DABdata.db");
  for (const char* side : {"", "-wal", "-shm"}) unlink((working + side).c_str());
  write_file(working, "their own file");
  ASSERT_EQ(0, chown(working.c_str(), 65534, 65534));
  hu::LogCapture log;
  dab::DAB_RestoreDatabase();
  EXPECT_TRUE(log.contains("/dab/DABdata.db is another user's file (uid 65534): kept as it is"));
  EXPECT_EQ("their own file", read_file(working));
  struct stat st {};
  ASSERT_EQ(0, stat(working.c_str(), &st));
  EXPECT_EQ(65534u, st.st_uid);
  EXPECT_EQ(0, dab::OpenStationDatabase());  // not the daemon's: not opened
  EXPECT_EQ("their own file", read_file(working));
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

// Exports within one second (the clock set back under a second in between,
// or only quick ones) each keep their pair of files: the next takes the
// next free "_<n>" for both, and a file already on the stick under a name
// is neither opened nor cut short. The Analog copy says which export it is.
TEST_F(StationDbTest, ExportsInOneSecondAreAllKept) {
  ASSERT_EQ(1, dab::OpenStationDatabase());
  hu_mkdirs("/storage/usb0", 0770);
  setenv("TZ", "UTC", 1);
  tzset();
  hu::VirtualClock clock;
  struct tm tm {};
  tm.tm_year = 124, tm.tm_mon = 2, tm.tm_mday = 5, tm.tm_hour = 7, tm.tm_min = 8, tm.tm_sec = 9;
  clock.step_wall(std::chrono::nanoseconds(timegm(&tm) * 1000000000LL + 700000000LL - hu_clock_realtime_ns()));
  const std::string stick = host("/storage/usb0");
  const std::string stem = "_20240305070809";
  write_file(stick + "/Analog" + stem + "_2.db", "somebody else's");
  for (int n = 0; n < 4; n++) {
    {
      RawDb analog(host("/dab/Analog.db"));
      ASSERT_EQ(SQLITE_OK, analog.exec("CREATE TABLE IF NOT EXISTS station(f INTEGER); DELETE FROM station;"
                                       "INSERT INTO station VALUES (" + std::to_string(n) + ");"));
    }
    ASSERT_EQ(1, dab::ExportDatabase(0));
    if (n == 0) clock.step_wall(std::chrono::milliseconds(-500));
  }
  const struct {
    const char* suffix;
    int export_no;
  } want[] = {{"", 0}, {"_1", 1}, {"_3", 2}, {"_4", 3}};
  std::set<std::string> names = {"Analog" + stem + "_2.db"};
  for (const auto& w : want) {
    SCOPED_TRACE(w.suffix);
    names.insert("DABdata" + stem + w.suffix + ".db");
    names.insert("Analog" + stem + w.suffix + ".db");
    RawDb db(stick + "/DABdata" + stem + w.suffix + ".db");
    EXPECT_EQ(1, db.num("SELECT count(*) FROM sqlite_master WHERE name='EsbTable';"));
    RawDb an(stick + "/Analog" + stem + w.suffix + ".db");
    EXPECT_EQ(w.export_no, an.num("SELECT f FROM station;"));
  }
  EXPECT_EQ(names, hu::test::names_in(stick));
  EXPECT_EQ("somebody else's", read_file(stick + "/Analog" + stem + "_2.db"));
  unsetenv("TZ");
  tzset();
}

// "/dab" and the saved copies' folder are shared with the radio application:
// before each call a link to a file only root may read (or a regular file of
// another user) is put at one of the names the call uses there. A link is
// never opened through: its target keeps its bytes, and no file the call
// wrote holds them; a link at one of the daemon's own names is replaced, one
// at a name of the radio application's is refused and left; a file of
// another user at one of the daemon's own names is not written.
TEST_F(StationDbTest, LinksPlantedAtTheSharedNamesAreNeverFollowed) {
  enum class There { kSymlink, kHardLink, kOthersFile };
  const std::string kTheirs = "the radio application's own bytes";
  const std::string stick = host("/storage/usb0");
  const time_t when = 1709622489;  // names the export's files
  auto on_stick = [&](const char* base) {
    for (const std::string& n : hu::test::names_in(stick))
      if (n.rfind(base, 0) == 0) return stick + "/" + n;
    return std::string();
  };
  auto start = [&] {
    if (dab::OpenStationDatabase() != 1) return false;
    dab::StationRecord r{};
    r.Freq = 174928;
    dab::InsertRecord(r);
    write_file(host("/dab/DABpreset.db"), "presets v1");
    RawDb analog(host("/dab/Analog.db"));
    return analog.exec("CREATE TABLE station(f INTEGER); INSERT INTO station VALUES (87500);") == SQLITE_OK;
  };
  // A secret that is itself a station database, which a daemon following
  // the link would take for its own and write.
  auto database_secret = [&] {
    const std::string scratch = root.dir() + "/scratch.db";
    {
      RawDb db(scratch);
      db.exec("CREATE TABLE EsbTable(Uid INTEGER PRIMARY KEY, Esblabel TEXT);"
              "INSERT INTO EsbTable VALUES (1, 'secret: not for the other user');");
    }
    std::string bytes = read_file(scratch);
    unlink(scratch.c_str());
    return bytes;
  };
  auto saved_once = [&] {
    if (!start() || dab::DAB_BackupDatabase() != 1) return false;
    dab::CloseDatabase();
    return true;
  };
  auto closed_after_start = [&] {
    if (!start()) return false;
    dab::CloseDatabase();
    return true;
  };
  // The presets in the radio application's database (3 of them), its
  // connection closed; with `saved`, saved and a fourth added after.
  auto their_db = [&](const char* mode, bool saved) {
    return [&, mode, saved] {
      if (!start()) return false;
      const std::string preset = host("/dab/DABpreset.db");
      unlink(preset.c_str());
      {
        RawDb db(preset);
        if (db.exec(std::string("PRAGMA journal_mode=") + mode +
                    "; CREATE TABLE Presets(Label TEXT); INSERT INTO Presets VALUES ('a'), ('b'), ('c');") != SQLITE_OK)
          return false;
      }
      if (!saved) return true;
      if (dab::DAB_BackupDatabase() != 1) return false;
      dab::CloseDatabase();
      return RawDb(preset).exec("INSERT INTO Presets VALUES ('d');") == SQLITE_OK;
    };
  };
  // Their presets saved whole, or not at all.
  auto their_presets_saved = [&](There) -> std::string {
    dab::DAB_BackupDatabase();
    const std::string saved = host("/data/data/dab/DABpreset.db");
    return !exists(saved) || presets_as_it_stands(saved) == "3\n" ? "" : "saved " + presets_as_it_stands(saved);
  };
  // Their presets brought back whole, or left as they were.
  auto their_presets_restored = [&](There) -> std::string {
    dab::DAB_RestoreDatabase();
    const std::string now = presets_as_it_stands(host("/dab/DABpreset.db"));
    return now == "3\n" || now == "4\n" ? "" : "their presets now " + now;
  };
  // Opened again, a station added and the database closed: the station is
  // in the database. Beside another user's file the database cannot be
  // written: it is read as last checkpointed (the storage error's answer),
  // and their file is neither read nor written.
  auto reopened = [&](There t) -> std::string {
    int r = dab::OpenStationDatabase();
    if (r != 1) return "answered " + std::to_string(r);
    if (t == There::kOthersFile) {
      dab::CloseDatabase();
      return "";
    }
    dab::StationRecord rec{};
    rec.Freq = 178352;
    dab::InsertRecord(rec);
    dab::CloseDatabase();
    return RawDb(host("/dab/DABdata.db")).num("SELECT count(*) FROM EsbTable WHERE Freq=178352;") == 1
               ? ""
               : "the station not stored";
  };
  struct Row {
    const char* name;
    std::function<bool()> before;  // runs before the name is taken
    // The call and its checks for what was at the name; "" when right.
    std::function<std::string(There)> call;
    // Whether a file of another user there is a case of its own (not where
    // the call removes or renames over whatever is at the name).
    bool others = true;
    bool database = false;  // the secret is a database
  } rows[] = {
      {"/dab/DABdata.db", [] { return true; },
       [&](There t) -> std::string {
         int r = dab::OpenStationDatabase();
         if (t == There::kOthersFile) return r == 0 ? "" : "opened another user's file";
         if (r != 1) return "answered " + std::to_string(r);
         return RawDb(host("/dab/DABdata.db")).num("SELECT count(*) FROM EsbTable;") == 0 ? "" : "not a new database";
       },
       true, true},
      // What SQLite keeps beside the working database, taken first while
      // the daemon is not running.
      {"/dab/DABdata.db-wal", closed_after_start, reopened, true, true},
      {"/dab/DABdata.db-shm", closed_after_start, reopened, true, true},
      {"/dab/DABpreset.db", start,
       [&](There t) -> std::string {
         int r = dab::DAB_BackupDatabase();
         std::string saved = host("/data/data/dab/DABpreset.db");
         if (t == There::kOthersFile)  // the radio application's presets
           return r == 1 && read_file(saved) == kTheirs ? "" : "their presets not saved";
         return r == 0 && !exists(saved) ? "" : "answered " + std::to_string(r) + ", a saved preset copy";
       }},
      {"/dab/Analog.db", start,
       [&](There t) -> std::string {
         int r = dab::ExportDatabaseAt(0, when);
         std::string analog = on_stick("Analog_");
         if (r != 1 || on_stick("DABdata_").empty()) return "the station database not exported";
         if (t == There::kOthersFile) return read_file(analog) == kTheirs ? "" : "their database not exported";
         return analog.empty() ? "" : "an analog copy exported";
       }},
      {"/dab/DABdata_bak.db", start,
       [&](There) -> std::string {
         int r = dab::ExportDatabaseAt(0, when);
         std::string out = on_stick("DABdata_");
         if (r != 1 || out.empty() || RawDb(out).num("SELECT count(*) FROM EsbTable WHERE Freq=174928;") != 1)
           return "the station database not exported";
         return exists(host("/dab/DABdata_bak.db")) ? "the export's copy left" : "";
       },
       false},
      {"/dab/Analog_bak.db", start,
       [&](There t) -> std::string {
         int r = dab::ExportDatabaseAt(0, when);
         std::string analog = on_stick("Analog_");
         if (r != 1 || on_stick("DABdata_").empty()) return "the station database not exported";
         if (t == There::kOthersFile) return analog.empty() ? "" : "exported through another user's file";
         if (analog.empty() || RawDb(analog).num("SELECT f FROM station;") != 87500) return "Analog.db not exported";
         return exists(host("/dab/Analog_bak.db")) ? "the export's copy left" : "";
       }},
      {"/data/data/dab/DABpreset.db.tmp", [&] { return start() && hu_mkdirs("/data/data/dab", 0770) == 0; },
       [&](There t) -> std::string {
         int r = dab::DAB_BackupDatabase();
         std::string saved = read_file(host("/data/data/dab/DABpreset.db"));
         if (t == There::kOthersFile) return r == 0 && saved.empty() ? "" : "saved through another user's file";
         return r == 1 && saved == "presets v1" ? "" : "the presets not saved";
       }},
      {"/data/data/dab/DABpreset.db", [&] { return start() && hu_mkdirs("/data/data/dab", 0770) == 0; },
       [&](There) -> std::string {
         int r = dab::DAB_BackupDatabase();
         if (r != 1 || read_file(host("/data/data/dab/DABpreset.db")) != "presets v1") return "the presets not saved";
         return exists(host("/data/data/dab/DABpreset_bak.db")) ? "kept as the backup" : "";
       },
       false},
      // Another user's file there is only read (it is no database here).
      {"/data/data/dab/DABdata.db", saved_once,
       [&](There) -> std::string {
         int r = dab::DAB_RestoreDatabase();
         if (r != 1) return "answered " + std::to_string(r);
         return RawDb(host("/dab/DABdata.db")).num("SELECT count(*) FROM EsbTable WHERE Freq=174928;") == 1
                    ? ""
                    : "the working database lost";
       }},
      {"/data/data/dab/DABpreset.db", saved_once,
       [&](There) -> std::string {
         int r = dab::DAB_RestoreDatabase();  // nothing to bring back
         return r == 0 && read_file(host("/dab/DABpreset.db")) == "presets v1" ? "" : "answered " + std::to_string(r);
       },
       false},
      {"/dab/DABpreset.db.tmp", saved_once,
       [&](There) -> std::string {
         int r = dab::DAB_RestoreDatabase();
         return r == 1 && read_file(host("/dab/DABpreset.db")) == "presets v1" ? "" : "answered " + std::to_string(r);
       },
       false},
      // What SQLite keeps beside the radio application's database is its
      // own: a link there is refused and left, never followed or removed.
      {"/dab/DABpreset.db-wal", their_db("WAL", false), their_presets_saved, false},
      {"/dab/DABpreset.db-shm", their_db("WAL", false), their_presets_saved, false},
      {"/dab/DABpreset.db-journal", their_db("DELETE", false), their_presets_saved, false},
      {"/dab/DABpreset.db-wal", their_db("WAL", true), their_presets_restored, false},
      {"/dab/DABpreset.db-journal", their_db("DELETE", true), their_presets_restored, false},
  };
  int n = 0;
  for (const Row& row : rows) {
    for (There t : {There::kSymlink, There::kHardLink, There::kOthersFile}) {
      SCOPED_TRACE(std::string(row.name) + " (row " + std::to_string(n / 3) + "): " +
                   (t == There::kSymlink ? "symbolic link" : t == There::kHardLink ? "hard link" : "another user's file"));
      n++;
      if (t == There::kOthersFile && (!row.others || geteuid() != 0)) continue;  // needs root to be made
      dab::CloseDatabase();
      for (const char* d : {"/dab", "/data", "/storage"}) std::filesystem::remove_all(host(d));
      hu_mkdirs("/dab", 0770);
      hu_mkdirs("/storage/usb0", 0770);
      ASSERT_TRUE(row.before());
      hu::test::Secret secret = row.database ? hu::test::Secret("store", database_secret(), "not for the other user")
                                             : hu::test::Secret();
      ASSERT_TRUE(secret.ok());
      const std::string at = host(row.name);
      hu_mkdirs(std::string(row.name).substr(0, std::string(row.name).rfind('/')).c_str(), 0770);
      int theirs = -1;  // their own descriptor of their file
      if (t == There::kOthersFile) {
        unlink(at.c_str());
        write_file(at, kTheirs);
        ASSERT_EQ(0, chown(at.c_str(), 65534, 65534));
        theirs = open(at.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(theirs, 0);
      } else {
        ASSERT_TRUE(hu::test::plant(t == There::kSymlink ? hu::test::Plant::kSymlink : hu::test::Plant::kHardLink,
                                    secret, at));
      }
      EXPECT_EQ("", row.call(t));
      if (theirs >= 0) {
        char buf[256];
        const ssize_t n = pread(theirs, buf, sizeof buf, 0);
        EXPECT_EQ(kTheirs, std::string(buf, n > 0 ? size_t(n) : 0)) << "another user's file written";
        close(theirs);
      }
      EXPECT_EQ("", secret.changed());
      EXPECT_EQ("", hu::test::holders_under(root.dir(), secret));
    }
  }
}

TEST_F(StationDbTest, FailingStatementIsRetriedThenReported) {
  ASSERT_EQ(1, dab::OpenStationDatabase());
  hu::LogCapture log;
  EXPECT_EQ(0, dab::DirectStatement("INSERT INTO NoSuchTable VALUES (1);"));
  EXPECT_TRUE(log.contains("DirectStatement  ERROR :[INSERT INTO NoSuchTable VALUES (1);] [100]"));
  // The first failure and the end, not a line per attempt.
  EXPECT_EQ(2u, log.find("DirectStatement  ERROR").size());
  EXPECT_TRUE(log.contains("given up after 100 failed attempts"));
  int n = 0;
  log.clear();
  EXPECT_EQ(0, dab::ExcuteStatement("SELECT count(*) FROM NoSuchTable;", dab::kResultCount, &n));
  EXPECT_EQ(3u, log.entries().size());
  dab::CloseDatabase();
  EXPECT_EQ(0, dab::DirectStatement("SELECT 1;"));  // no database: nothing to retry
}

// A write the medium refuses (a file-size limit: full) is not asked a
// hundred times: its attempts rest twice as long each time, over the span
// of those hundred, and it is given up after eight; once the medium takes
// writes again the same write is stored.
TEST_F(StationDbTest, WriteTheMediumRefusesRestsBetweenAFewAttempts) {
  ASSERT_EQ(1, dab::OpenStationDatabase());
  const std::string r = hu::test::in_child_text([]() -> std::string {
    const std::string insert = "INSERT INTO EsbTable (Freq) VALUES (174928);";
    const hu::test::StorageFaultSize full{"1m", 0770, 1};
    std::string why = hu::test::impose(hu::test::StorageFault::kSizeLimit, host("/dab"), full);
    if (!why.empty()) return "skip: " + why;
    std::string out;
    hu::LogCapture log;
    const int64_t start = hu_clock_monotonic_ns();
    if (dab::DirectStatement(insert) != 0) out += "a write over the limit answered done; ";
    const int64_t took_ms = (hu_clock_monotonic_ns() - start) / 1000000;
    if (!log.contains("given up after 8 failed attempts")) {
      out += "not given up after 8 attempts:";
      for (const auto& e : log.find("DirectStatement")) out += " " + e.text;
      out += "; ";
    }
    if (took_ms < 127) out += "its attempts rested " + std::to_string(took_ms) + " ms in all; ";
    if (!hu::test::lift(hu::test::StorageFault::kSizeLimit, host("/dab"))) return out + "the limit stays";
    if (dab::DirectStatement(insert) != 1) out += "not stored once the medium takes it; ";
    return out;
  });
  if (r.rfind("skip: ", 0) == 0) GTEST_SKIP() << r.substr(6);
  EXPECT_EQ("", r);
}

}  // namespace
