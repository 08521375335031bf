// The real dabsvcd restarted over a whole station database on storage that
// fails: its working folder full, a file-size limit on the process, its
// working folder read-only. It keeps every record, answers reads from the
// file as stored, answers writes as failed, leaves no half-made file, and
// stores (and saves) the next change once the storage is back.
#include "dabsvcd_harness.h"
#include "storagefault.h"

#include <dab/stationdb.h>
#include <hu/sqlshell.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

namespace {

using namespace dabsvcdtest;
using Fault = hu::test::StorageFault;

constexpr int kServices = 32;  // and the last service: 33 records

// A service of the one stored ensemble, as a seek stores it.
dab::StationRecord stored_service(int i) {
  dab::StationRecord r{};
  r.Freq = 174928;
  r.Eid = 0xC181;
  r.Ecc = 0xE1;
  r.Sid = 0xC200 + i;
  r.Intrcompid = uint16_t(i);
  r.Subchid = uint8_t(i + 1);
  r.Primaryflag = 1;
  r.Sq = 80;
  r.Sqcount = 15;  // above the list's SqAvaiCount
  snprintf(r.Esblabel, sizeof r.Esblabel, "Stored Mux");
  snprintf(r.Svclabel, sizeof r.Svclabel, "Station %02d", i);
  snprintf(r.Complabel, sizeof r.Complabel, "Station %02d", i);
  return r;
}

// Records and the setting SeekStopLevel of a database, read from a copy of
// the file and its log as `from` shows them ("" when it does not read).
std::string db_state(const std::string& from, const std::string& scratch) {
  mkdir(scratch.c_str(), 0700);
  for (const char* side : {"", "-wal", "-shm", "-journal"}) unlink((scratch + "/db" + side).c_str());
  for (const char* side : {"", "-wal"}) {
    std::ifstream in(from + side, std::ios::binary);
    if (!in && !*side) return "";
    if (in) hu::test::write_whole(scratch + "/db" + side, std::string(std::istreambuf_iterator<char>(in), {}));
  }
  sqlite3* db = nullptr;
  std::string out;
  if (sqlite3_open_v2((scratch + "/db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db,
                           "SELECT (SELECT count(*) FROM EsbTable) || ' records, level ' || "
                           "(SELECT SeekStopLevel FROM SettingTable WHERE Uid = 1);",
                           -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW && sqlite3_column_text(s, 0))
      out = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return out;
}

class StorageFaultTest : public ColdStartTest {
 protected:
  // The database as the daemon leaves it: the last service (row 1) and 32
  // stored services, SeekStopLevel 33, saved; a preset file beside it.
  void make_database() {
    ASSERT_EQ(0, hu_mkdirs("/dab", 0770));
    dab::Settings().set_defaults();
    ASSERT_EQ(1, dab::OpenStationDatabase());
    ASSERT_EQ(1, dab::SaveLastInfo(stored_service(5)));
    for (int i = 0; i < kServices; i++) ASSERT_EQ(1, dab::InsertRecord(stored_service(i)));
    dab::Settings().set(dab::DabSetting::SeekStopLevel, 33);
    ASSERT_EQ(1, dab::SaveSettings());
    ASSERT_TRUE(hu::test::write_whole(hu::path("/dab/DABpreset.db"), "preset bytes"));
    ASSERT_EQ(1, dab::DAB_BackupDatabase());
    dab::CloseDatabase();
    dab::Settings().set_defaults();
    ASSERT_EQ("33 records, level 33", db_state(hu::path("/dab/DABdata.db"), scratch_));
    whole_ = hu::test::folder_files(hu::path("/dab"))["DABdata.db"];
    ASSERT_FALSE(whole_.empty());
    air_ = hu::path("/air.txt");
    std::ofstream out(air_);
    out << "tune_delay_ms 20\nperiod_ms 200\nensemble 174928 E1 C181 Stored Mux\n";
    for (int i = 0; i < kServices; i++) {
      char line[80];
      snprintf(line, sizeof line, "service C2%02X 0 %d 10 Station %02d\n", i, i + 1, i);
      out << line;
    }
  }

  // The daemon under the fault (or, when `from_start` is false, started as
  // init starts it and the fault put on it later), its log in log_; false
  // when the machine allows no such fault (the case is skipped).
  bool start_under(Fault f, bool from_start = true) {
    faulty_ = std::make_unique<dabtest::FaultyStart>(f, hu::path("/dab"));
    std::string why = faulty_->probe();
    if (!why.empty()) {
      printf("%s: %s here; skipped\n", hu::test::fault_name(f), why.c_str());
      return false;
    }
    launch(from_start);
    return true;
  }

  // The daemon as init starts it, on storage that works.
  void start() { launch(false); }

  void launch(bool under_fault) {
    sm_ = hu::test::spawn(SERVICEMANAGER_BIN);
    EXPECT_TRUE(hu::test::wait_path(hu::path("/dev/binder")));
    dsp_ = hu_init_reserve_socket("dspd", SOCK_STREAM, 0660);
    EXPECT_GE(dsp_, 0);
    EXPECT_EQ(0, listen(dsp_, 4));
    int s = hu_init_reserve_socket("dabsvcd", SOCK_STREAM, 0660);
    EXPECT_GE(s, 0);
    // The log through a pipe: a file of its own would meet the size limit.
    int p[2];
    EXPECT_EQ(0, pipe2(p, O_CLOEXEC));
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    std::string asan_env = "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0";
    if (under_fault) {
      daemon_ = faulty_->spawn_prefixed(DABSVCD_BIN, {}, p[1],
                                        {std::string("HU_TEST_PRELOAD=") + HUSIMDAB_AUTO_LIB, "HU_SIM_DAB_AIR=" + air_,
                                         asan_env});
    } else {
      std::string quiet = getenv("HU_LOG_QUIET") ? getenv("HU_LOG_QUIET") : "";
      unsetenv("HU_LOG_QUIET");
      daemon_ = hu::test::spawn(DABSVCD_BIN, {}, -1, -1, p[1],
                                {std::string("LD_PRELOAD=") + HUSIMDAB_AUTO_LIB, "HU_SIM_DAB_AIR=" + air_, asan_env});
      if (!quiet.empty()) setenv("HU_LOG_QUIET", quiet.c_str(), 1);
    }
    close(p[1]);
    close(s);
    log_reader_ = std::thread([this, fd = p[0]] {
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) {
        std::lock_guard<std::mutex> lk(log_mu_);
        log_.append(buf, size_t(n));
      }
      close(fd);
    });
  }

  void TearDown() override {
    ColdStartTest::TearDown();  // the daemon ends, and its log with it
    if (log_reader_.joinable()) log_reader_.join();
  }

  std::string log_text() {
    std::lock_guard<std::mutex> lk(log_mu_);
    return log_;
  }
  size_t count(const std::string& text) {
    std::string t = log_text();
    size_t n = 0;
    for (size_t at = t.find(text); at != std::string::npos; at = t.find(text, at + 1)) n++;
    return n;
  }

  // No temporary file in the working and save folders, seen while no save
  // runs (one that runs has its own for a moment).
  bool no_leftovers(std::string* found) {
    return eventually(
        [&] {
          size_t starts = count("Start backup database");
          if (count("End backup database") != starts) return false;
          *found = leftovers();
          return count("Start backup database") == starts && found->empty();
        },
        30000);
  }

  // The command gate is open: a hello gets its events.
  bool answers(int timeout_ms) {
    return eventually(
        [&] {
          if (client_ < 0) client_ = socket_local_client("dabsvcd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
          if (client_ < 0) return false;
          send("0");
          return !read_msg(client_, 50).empty();
        },
        timeout_ms);
  }

  bool alive() { return waitpid(daemon_, nullptr, WNOHANG) == 0; }
  bool logged(const std::string& text) { return log_text().find(text) != std::string::npos; }
  // The working database and the saved copy as the daemon sees them.
  std::string working() { return db_state(seen("DABdata.db"), scratch_); }
  // A file of the working folder as the daemon sees it.
  std::string seen(const std::string& name) {
    return faulty_ ? faulty_->seen(daemon_, name)
                   : "/proc/" + std::to_string(daemon_) + "/root" + hu::path("/dab") + "/" + name;
  }
  std::string saved() {
    return db_state("/proc/" + std::to_string(daemon_) + "/root" + hu::path("/data/data/dab/DABdata.db"), scratch_);
  }
  // Names of temporary files in the working and save folders.
  std::string leftovers() {
    std::string out;
    for (const std::string& dir :
         {seen(""), "/proc/" + std::to_string(daemon_) + "/root" + hu::path("/data/data/dab")})
      for (const std::string& name : hu::test::names_in(dir))
        if (name.find(".tmp") != std::string::npos) out += name + " ";
    return out;
  }

  void run(Fault f, const char* cause) {
    ASSERT_NO_FATAL_FAILURE(make_database());
    if (!start_under(f)) GTEST_SKIP() << hu::test::fault_name(f) << " not possible here";
    ASSERT_TRUE(answers(hu::test::kStartMs)) << log_text();
    EXPECT_TRUE(logged(std::string("cannot be written (")) && logged(cause)) << log_text();
    EXPECT_FALSE(logged("starting with an empty one")) << log_text();

    // Reads come from the file as stored: the next station of the stored
    // list (service seek, the stored SeekMode) after the last service.
    send("13 7");
    send("1 1");
    json next = until([](const json& j) {
      return j.value("msg_id", "") == "0" && j.value("comp_label", "").rfind("Station 06", 0) == 0;
    }, 30000);
    EXPECT_FALSE(next.is_null()) << log_text();

    // A change under the fault is answered as failed; the file stays as it
    // was, and a save that failed leaves nothing behind.
    send("64 12 31");
    EXPECT_TRUE(eventually([&] { return logged("End backup database"); }, 30000)) << log_text();
    EXPECT_TRUE(logged("UpdateRecord_Setting() ERROR")) << log_text();
    std::string now = hu::test::folder_files(seen(""))["DABdata.db"];
    EXPECT_TRUE(now == whole_) << "the working file changed: " << now.size() << " bytes, was " << whole_.size();
    std::string found;
    EXPECT_TRUE(no_leftovers(&found)) << found;
    EXPECT_TRUE(alive());

    // Once the storage is back the next change is stored and saved, beside
    // every record.
    ASSERT_TRUE(faulty_->lift(daemon_));
    send("64 12 35");
    EXPECT_TRUE(eventually([&] { return working() == "33 records, level 35"; }, 30000))
        << working() << "\n" << log_text();
    EXPECT_TRUE(eventually([&] { return saved() == "33 records, level 35"; }, 30000))
        << saved() << "\n" << log_text();
    EXPECT_TRUE(logged("can be written again")) << log_text();
    EXPECT_TRUE(no_leftovers(&found)) << found;
    EXPECT_TRUE(alive());
  }

  // A saved copy the daemon may not replace, as a technician may leave it:
  // owned by `uid` with `mode`. The working file is gone (a card cleared at
  // boot). The start reads the saved copy, so its stations and settings come
  // back, and the station list reads in the plain sqlite3 shell; a change
  // is stored in the working file, and its save fails with a line, renaming
  // nothing over the saved copy or moving it.
  void kept_copy(uid_t uid, mode_t mode, const std::string& why) {
    ASSERT_NO_FATAL_FAILURE(make_database());
    const std::string saved = hu::path("/data/data/dab/DABdata.db");
    for (const char* side : {"", "-wal", "-shm"}) unlink((hu::path("/dab/DABdata.db") + side).c_str());
    ASSERT_EQ(0, chown(saved.c_str(), uid, uid));
    ASSERT_EQ(0, chmod(saved.c_str(), mode));
    const std::string bytes = hu::test::folder_files(hu::path("/data/data/dab"))["DABdata.db"];
    struct stat was {};
    ASSERT_EQ(0, stat(saved.c_str(), &was));
    start();
    ASSERT_TRUE(answers(hu::test::kStartMs)) << log_text();
    EXPECT_TRUE(eventually([&] { return working() == "33 records, level 33"; }, 30000)) << working() << "\n" << log_text();
    EXPECT_FALSE(logged("starting with an empty one")) << log_text();
    EXPECT_EQ("", hu::test::shell_reads_whole(seen("DABdata.db")));
    hu::test::ShellAnswer list = hu::test::sqlite_shell(seen("DABdata.db"), "SELECT count(*) FROM View_Stationlist;");
    EXPECT_EQ("32\n", list.out) << list.err;

    const size_t saves = count("End backup database");
    send("64 12 35");
    EXPECT_TRUE(eventually([&] { return working() == "33 records, level 35"; }, 30000)) << working() << "\n" << log_text();
    EXPECT_TRUE(eventually([&] { return count("End backup database") > saves; }, 30000)) << log_text();
    EXPECT_TRUE(logged("/data/data/dab/DABdata.db " + why + ": kept as it is, not saved")) << log_text();
    struct stat now {};
    ASSERT_EQ(0, stat(saved.c_str(), &now));
    EXPECT_TRUE(bytes == hu::test::folder_files(hu::path("/data/data/dab"))["DABdata.db"]) << "the saved copy changed";
    EXPECT_EQ(was.st_ino, now.st_ino);
    EXPECT_EQ(uid, now.st_uid);
    EXPECT_EQ(mode, now.st_mode & 07777);
    EXPECT_FALSE(exists("/data/data/dab/DABdata_bak.db")) << "the saved copy moved";
    std::string found;
    EXPECT_TRUE(no_leftovers(&found)) << found;
    EXPECT_TRUE(alive());
  }

  std::unique_ptr<dabtest::FaultyStart> faulty_;
  std::string air_;
  std::string whole_;
  std::thread log_reader_;
  std::mutex log_mu_;
  std::string log_;
  std::string scratch_ = hu::path("/check");
};

TEST_F(StorageFaultTest, FileSizeLimit) { run(Fault::kSizeLimit, "File too large"); }

// A file-size limit put on the daemon while it runs (SIGXFSZ as by default):
// it lives on, the save it cannot write fails and leaves nothing behind, and
// once the limit is lifted the next change is stored and saved.
TEST_F(StorageFaultTest, FileSizeLimitOnARunningDaemon) {
  ASSERT_NO_FATAL_FAILURE(make_database());
  ASSERT_TRUE(start_under(Fault::kSizeLimit, false));
  ASSERT_TRUE(answers(hu::test::kStartMs)) << log_text();
  struct rlimit rl = {dabtest::kFaultSize.size_limit, RLIM_INFINITY};
  ASSERT_EQ(0, prlimit(daemon_, RLIMIT_FSIZE, &rl, nullptr));
  size_t saves = count("End backup database");
  send("64 12 31");
  EXPECT_TRUE(eventually([&] { return count("End backup database") > saves; }, 30000)) << log_text();
  EXPECT_TRUE(alive()) << log_text();
  std::string found;
  EXPECT_TRUE(no_leftovers(&found)) << found;
  EXPECT_EQ("33 records, level 33", saved());  // the save could not be written
  ASSERT_TRUE(faulty_->lift(daemon_));
  send("64 12 35");
  EXPECT_TRUE(eventually([&] { return working() == "33 records, level 35"; }, 30000))
      << working() << "\n" << log_text();
  EXPECT_TRUE(eventually([&] { return saved() == "33 records, level 35"; }, 30000))
      << saved() << "\n" << log_text();
  EXPECT_TRUE(no_leftovers(&found)) << found;
  EXPECT_TRUE(alive());
}

TEST_F(StorageFaultTest, FullWorkingFolder) { run(Fault::kFullDisk, "No space left on device"); }

TEST_F(StorageFaultTest, ReadOnlyWorkingFolder) { run(Fault::kReadOnly, "Read-only file system"); }

// No working folder can be made at start (a file holds its name): the
// daemon says so and serves without its station database; once the name is
// free, the first change makes the folder, brings the saved copy back and
// is stored and saved beside every record.
TEST_F(StorageFaultTest, WorkingFolderThatCannotBeMadeIsMadeByTheFirstWrite) {
  ASSERT_NO_FATAL_FAILURE(make_database());
  std::error_code ec;
  std::filesystem::remove_all(hu::path("/dab"), ec);
  ASSERT_FALSE(ec) << ec.message();
  ASSERT_TRUE(hu::test::write_whole(hu::path("/dab"), "not a folder"));
  start();
  ASSERT_TRUE(answers(hu::test::kStartMs)) << log_text();
  EXPECT_TRUE(logged("cannot create /dab (")) << log_text();
  EXPECT_TRUE(alive());

  ASSERT_EQ(0, unlink(hu::path("/dab").c_str()));
  send("64 12 35");
  EXPECT_TRUE(eventually([&] { return working() == "33 records, level 35"; }, 30000)) << working() << "\n" << log_text();
  EXPECT_TRUE(eventually([&] { return saved() == "33 records, level 35"; }, 30000)) << saved() << "\n" << log_text();
  struct stat st {};
  ASSERT_EQ(0, stat(hu::path("/dab").c_str(), &st));
  EXPECT_EQ(0770u, st.st_mode & 07777);
  std::string found;
  EXPECT_TRUE(no_leftovers(&found)) << found;
  EXPECT_TRUE(alive());
}

// ---- the radio application's databases ----

// The shell's answer to `sql` on `file` (a host path under `dir`) where it
// cannot write the folder: `dir` a read-only bind mount in a mount
// namespace of its own, the file opened read-only. "skipped: ..." where the
// machine allows no such mount.
std::string read_where_folder_is_read_only(const std::string& dir, const std::string& file, const std::string& sql) {
  dabtest::FaultyStart ro(Fault::kReadOnly, dir);
  const std::string why = ro.probe();
  if (!why.empty()) return "skipped: " + why;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return "no pipe";
  pid_t pid = ro.spawn_prefixed("/usr/bin/sqlite3",
                                {"-batch", "-bail", "-init", "/dev/null", "-cmd", ".output /dev/stderr",
                                 "file:" + file + "?mode=ro", sql},
                                p[1], {});
  close(p[1]);
  std::string out;
  char buf[512];
  struct pollfd pf = {p[0], POLLIN, 0};
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Read only what poll saw come: a shell that hangs is stopped at the
  // deadline, not waited for inside a read.
  while (std::chrono::steady_clock::now() < end) {
    const int ready = poll(&pf, 1, 1000);
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    const ssize_t n = read(p[0], buf, sizeof buf);
    if (n == 0) break;
    if (n > 0) out.append(buf, size_t(n));
  }
  close(p[0]);
  hu::test::stop(pid);
  return out;
}

// Another program's databases beside the daemon's, as the radio
// application keeps them: its connection open (the plain shell), on a
// write-ahead log that it never checkpoints by itself, rows committed in its
// log.
class TheirDatabasesTest : public StorageFaultTest {
 protected:
  // The program's database at `host_path`: `folded` rows of `table` in the
  // file, `logged` more in its log (in `mode`).
  std::unique_ptr<hu::test::ShellSession> theirs(const std::string& host_path, const char* table, int folded,
                                                 int logged, const char* mode = "WAL") {
    auto app = std::make_unique<hu::test::ShellSession>(host_path, hu::test::ShellSession::OnError::kGoOn);
    std::string sql = std::string("PRAGMA journal_mode=") + mode + "; PRAGMA wal_autocheckpoint=0; CREATE TABLE " +
                      table + "(Label TEXT);";
    for (int i = 0; i < folded; i++) sql += std::string("INSERT INTO ") + table + " VALUES ('folded');";
    sql += "PRAGMA wal_checkpoint(TRUNCATE);";
    for (int i = 0; i < logged; i++) sql += std::string("INSERT INTO ") + table + " VALUES ('logged');";
    const std::string out = app->output(sql);
    EXPECT_EQ(std::string::npos, out.find("rror")) << out;
    return app;
  }

  // The daemon killed and started again, as after the car was switched off.
  void restart() {
    hu::test::stop(daemon_);
    daemon_ = -1;
    hu::test::stop(sm_);
    sm_ = -1;
    for (int* fd : {&client_, &dsp_, &dsp_peer_}) {
      if (*fd >= 0) close(*fd);
      *fd = -1;
    }
    if (log_reader_.joinable()) log_reader_.join();
    {
      std::lock_guard<std::mutex> lk(log_mu_);
      log_.clear();
    }
    start();
  }

  // Rows of `table` in `file` read as it stands, the file alone.
  static std::string rows_as_it_stands(const std::string& file, const char* table) {
    hu::test::ShellAnswer a =
        hu::test::sqlite_shell("file:" + file + "?immutable=1", std::string("SELECT count(*) FROM ") + table + ";");
    return a.status == 0 ? a.out : a.err;
  }
  // The header's journal mode bytes: "1 1" a rollback journal, "2 2" a log.
  static std::string journal_bytes(const std::string& file) {
    const std::string head = hu::test::file_text(file).substr(0, 20);
    return head.size() == 20 ? std::to_string(int(head[18])) + " " + std::to_string(int(head[19])) : "unread";
  }
  static ino_t inode_of(const std::string& file) {
    struct stat st {};
    return lstat(file.c_str(), &st) == 0 ? st.st_ino : 0;
  }
};

// The export (opcode 254) copies what the analog database's program
// committed, its log included, and the station database: each copy on the
// stick is a whole database in rollback-journal mode that reads where the
// reader cannot write the stick's folder.
TEST_F(TheirDatabasesTest, ExportCopiesWholeDatabasesThatReadOnAReadOnlyStick) {
  ASSERT_NO_FATAL_FAILURE(make_database());
  std::unique_ptr<hu::test::ShellSession> analog = theirs(hu::path("/dab/Analog.db"), "station", 12, 8);
  const std::string stick = hu::path("/storage/usb0");
  ASSERT_EQ(0, hu_mkdirs("/storage/usb0", 0770));
  start();
  ASSERT_TRUE(answers(hu::test::kStartMs)) << log_text();
  send("254 0");
  ASSERT_TRUE(eventually([&] { return count(" Success remove /dab/Analog_bak.db") == 1; }, 30000)) << log_text();
  EXPECT_EQ(2u, count("Success copy file : /storage/usb0/")) << log_text();
  const struct {
    const char* prefix;
    const char* table;
    const char* rows;
  } copies[] = {{"DABdata_", "EsbTable", "33\n"}, {"Analog_", "station", "20\n"}};
  for (const auto& c : copies) {
    SCOPED_TRACE(c.prefix);
    std::string file;
    for (const std::string& n : hu::test::names_in(stick))
      if (n.rfind(c.prefix, 0) == 0) file = stick + "/" + n;
    ASSERT_FALSE(file.empty()) << log_text();
    EXPECT_EQ("1 1", journal_bytes(file));
    EXPECT_EQ(c.rows, rows_as_it_stands(file, c.table));
    EXPECT_EQ("", hu::test::shell_reads_whole(file));
    const std::string ro =
        read_where_folder_is_read_only(stick, file, std::string("SELECT count(*) FROM ") + c.table + ";");
    if (ro.rfind("skipped: ", 0) == 0) printf("read-only stick %s\n", ro.c_str());
    else EXPECT_EQ(c.rows, ro);
  }
  // The program's log is its own, as it left it.
  EXPECT_EQ("20\n", analog->output("SELECT count(*) FROM station;"));
}

// The radio application's presets: a save while a reader holds a read
// transaction and the application waits to commit (its lock keeps every
// new reader out) waits for them and saves what the application committed;
// in a write-ahead log, what it committed in its log is saved. With the
// application killed and its log holding rows, the next start keeps every
// preset and leaves its log to it.
TEST_F(TheirDatabasesTest, PresetsTheApplicationCommittedAreSavedAndKeptByTheNextStart) {
  ASSERT_NO_FATAL_FAILURE(make_database());
  const std::string preset = hu::path("/dab/DABpreset.db"), saved = hu::path("/data/data/dab/DABpreset.db");
  for (const char* f : {"/dab/DABpreset.db", "/data/data/dab/DABpreset.db", "/data/data/dab/DABpreset_bak.db"})
    unlink(hu::path(f).c_str());
  std::unique_ptr<hu::test::ShellSession> app = theirs(preset, "Presets", 5, 0, "DELETE");
  start();
  ASSERT_TRUE(answers(hu::test::kStartMs)) << log_text();

  // A reader's transaction; the application's commit waits for it.
  hu::test::ShellSession reader(preset);
  ASSERT_EQ("5\n", reader.output("BEGIN; SELECT count(*) FROM Presets;"));
  ASSERT_TRUE(app->send("INSERT INTO Presets VALUES ('sixth');"));
  ASSERT_TRUE(eventually([&] {
    sqlite3* probe = nullptr;
    sqlite3_open_v2(preset.c_str(), &probe, SQLITE_OPEN_READONLY, nullptr);
    const int rc = sqlite3_exec(probe, "SELECT count(*) FROM Presets;", nullptr, nullptr, nullptr);
    sqlite3_close(probe);
    return rc == SQLITE_BUSY;
  }, 30000)) << "the application's commit does not wait";
  size_t saves = count("End backup database");
  send("64 14 12");
  const std::string waits = "/dab/DABpreset.db is locked by another connection: waiting";
  EXPECT_TRUE(eventually([&] { return logged(waits) || count("End backup database") > saves; }, 30000)) << log_text();
  EXPECT_TRUE(logged(waits)) << log_text();
  EXPECT_EQ("", reader.output("COMMIT;"));
  std::string committed = "no end";
  EXPECT_TRUE(app->wait(30000, &committed));
  EXPECT_EQ("", committed);
  EXPECT_TRUE(eventually([&] { return rows_as_it_stands(saved, "Presets") == "6\n"; }, 30000))
      << rows_as_it_stands(saved, "Presets") << log_text();
  EXPECT_FALSE(logged("The /dab/DABpreset.db file doesn't read")) << log_text();

  // On a write-ahead log: 6 presets in the file, 4 in the log.
  ASSERT_EQ("wal\n", app->output("PRAGMA journal_mode=WAL;"));
  std::string four;
  for (int i = 0; i < 4; i++) four += "INSERT INTO Presets VALUES ('logged');";
  ASSERT_EQ("", app->output(four));
  ASSERT_EQ("6\n", rows_as_it_stands(preset, "Presets"));  // the file alone
  saves = count("End backup database");
  send("64 14 13");
  EXPECT_TRUE(eventually(
      [&] { return count("End backup database") > saves && rows_as_it_stands(saved, "Presets") == "10\n"; }, 30000))
      << rows_as_it_stands(saved, "Presets") << log_text();
  EXPECT_EQ("1 1", journal_bytes(saved));

  // The application killed with its presets in its log; the next start.
  app->kill();
  reader.kill();
  const ino_t log_file = inode_of(preset + "-wal");
  ASSERT_NE(0u, log_file);
  restart();
  ASSERT_TRUE(answers(hu::test::kStartMs)) << log_text();
  EXPECT_EQ(log_file, inode_of(preset + "-wal")) << "the application's log removed\n" << log_text();
  EXPECT_EQ("", hu::test::shell_reads_whole(preset));
  EXPECT_EQ("10\n", hu::test::sqlite_shell(preset, "SELECT count(*) FROM Presets;").out);
}

TEST_F(StorageFaultTest, SavedCopyOfAnotherUserIsReadAndKept) {
  if (geteuid() != 0) GTEST_SKIP() << "another user's file needs root to be made";
  kept_copy(65534, 0444, "is another user's file (uid 65534)");
}

TEST_F(StorageFaultTest, ReadOnlySavedCopyIsReadAndKept) { kept_copy(geteuid(), 0440, "is read-only (mode 0440)"); }

}  // namespace
