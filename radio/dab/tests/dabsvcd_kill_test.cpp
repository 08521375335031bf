// The real dabsvcd killed (SIGKILL) 50 times, at moments picked from a fixed
// seed while it saves, commits or starts: after every restart no database is
// damaged, no station of the last completed save is lost and it answers. A
// second copy started beside a running one changes nothing of it.
#include "dabsvcd_harness.h"

#include <hu/secondcopy.h>

#include <sys/inotify.h>
#include <sys/statfs.h>
#include <sys/wait.h>

#include <linux/magic.h>

#include <csignal>
#include <map>
#include <random>
#include <set>

namespace {

using namespace dabsvcdtest;

// Integrity check and station keys (Freq:Eid:Sid:Intrcompid of the rows
// other than the last service) of a database file, on a read-only
// connection of its own; false with the reason when it does not read.
bool read_stations(const std::string& host_path, std::set<std::string>* keys, std::string* why) {
  sqlite3* db = nullptr;
  bool ok = false;
  *why = "cannot open";
  if (sqlite3_open_v2(host_path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 10000);
    sqlite3_stmt* s = nullptr;
    std::string integrity;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check;", -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      integrity = reinterpret_cast<const char*>(sqlite3_column_text(s, 0));
    sqlite3_finalize(s);
    s = nullptr;
    *why = "integrity_check: " + (integrity.empty() ? std::string(sqlite3_errmsg(db)) : integrity);
    if (integrity == "ok" &&
        sqlite3_prepare_v2(db, "SELECT Freq, Eid, Sid, Intrcompid FROM EsbTable WHERE Uid > 1;", -1, &s, nullptr) ==
            SQLITE_OK) {
      keys->clear();
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW)
        keys->insert(std::to_string(sqlite3_column_int(s, 0)) + ":" + std::to_string(sqlite3_column_int(s, 1)) + ":" +
                     std::to_string(sqlite3_column_int(s, 2)) + ":" + std::to_string(sqlite3_column_int(s, 3)));
      ok = rc == SQLITE_DONE;
      *why = ok ? "" : sqlite3_errmsg(db);
    }
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return ok;
}

// File events of watched directories, by "tag/name".
class DirWatch {
 public:
  DirWatch() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~DirWatch() { close(fd_); }
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;
  void add(const std::string& host_dir, const std::string& tag) {
    tags_[inotify_add_watch(fd_, host_dir.c_str(), IN_CREATE | IN_MODIFY | IN_MOVED_TO)] = tag;
  }
  // Hands every event to `on` until it returns true (the rest of that read
  // is still handed over) or timeout_ms pass.
  bool until(const std::function<bool(const std::string&, uint32_t)>& on, int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    alignas(inotify_event) char buf[8192];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n > 0) {
        bool done = false;
        for (ssize_t off = 0; off < n;) {
          const auto* e = reinterpret_cast<const inotify_event*>(buf + off);
          std::string path = tags_[e->wd] + "/" + (e->len ? e->name : "");
          if (on(path, e->mask)) done = true;
          off += ssize_t(sizeof(inotify_event) + e->len);
        }
        if (done) return true;
        continue;
      }
      int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      if (left <= 0) return false;
      struct pollfd p = {fd_, POLLIN, 0};
      poll(&p, 1, left);
    }
  }
  void drain() {
    until([](const std::string&, uint32_t) { return false; }, 0);
  }

 private:
  int fd_;
  std::map<int, std::string> tags_;
};

// A kill never loses what the kernel already holds, synced or not: the root
// lives in memory where there is a memory file system, so that the syncs of
// every save and restore cost nothing beside the other programs' disk work.
std::string memory_dir() {
  struct statfs fs {};
  if (statfs("/dev/shm", &fs) == 0 && fs.f_type == TMPFS_MAGIC && access("/dev/shm", W_OK | X_OK) == 0)
    return "/dev/shm";
  return "/tmp";
}

class KillTest : public ColdStartTest {
 protected:
  KillTest() : ColdStartTest(memory_dir()) {}
  void start() {
    daemon_ = spawn_on_air(air_, "");
    if (client_ >= 0) close(client_);
    client_ = -1;
  }
  // The gate is open: a hello gets its events. Until then hellos are
  // ignored; one is sent every 20 ms.
  bool answers(int timeout_ms) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      if (client_ < 0) client_ = socket_local_client("dabsvcd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
      if (client_ < 0) {
        poll(nullptr, 0, 5);  // the listener is not up yet
        continue;
      }
      send("0");
      if (!read_msg(client_, 20).empty()) return true;
    }
    return false;
  }
  void kill_daemon() {
    kill(daemon_, SIGKILL);
    waitpid(daemon_, nullptr, 0);
    daemon_ = -1;
  }
  std::string air_;
};

// The daemon is killed 50 times, at moments picked from a fixed seed while
// it saves (new copy being written, between its renames, just renamed),
// commits (write-ahead log being written) or starts (restore, migration).
// After every restart the working database and the saved copies pass their
// integrity check, every station of the last completed save is there and
// the daemon answers.
TEST_F(KillTest, KillsDuringSavesAndCommitsLoseNothing) {
  air_ = hu::path("/air.txt");
  {
    std::ofstream out(air_);
    out << "tune_delay_ms 20\nperiod_ms 200\n";
    const char* freqs[] = {"174928", "176640", "178352", "180064", "181936"};
    for (int e = 0; e < 5; e++) {
      out << "ensemble " << freqs[e] << " E1 C" << 181 + e << " Mux " << e << "\n";
      for (int v = 0; v < 4; v++)
        out << "service C" << 3 + e << "0" << v << " 0 " << 1 + v << " 10 Mux " << e << " Prog " << v << "\n";
    }
  }
  hu_mkdirs("/dab", 0770);
  hu_mkdirs("/data/data/dab", 0770);
  DirWatch watch;
  watch.add(hu::path("/dab"), "work");
  watch.add(hu::path("/data/data/dab"), "save");
  sm_ = hu::test::spawn(SERVICEMANAGER_BIN);
  ASSERT_TRUE(hu::test::wait_path(hu::path("/dev/binder")));
  int s = hu_init_reserve_socket("dabsvcd", SOCK_STREAM, 0660);
  ASSERT_GE(s, 0);
  start();
  ASSERT_TRUE(answers(hu::test::kStartMs));
  send("13 7");
  send("64 1 1");  // frequency seek
  // Two ensembles found and saved before the first kill.
  send("1 1");
  ASSERT_TRUE(eventually([] { return count_rows("SELECT count(*) FROM EsbTable WHERE Uid > 1") >= 4; }, 30000));
  send("1 1");
  ASSERT_TRUE(eventually([] { return count_rows("SELECT count(*) FROM EsbTable WHERE Uid > 1") >= 8; }, 30000));
  send("9");

  std::set<std::string> expected;  // stations of the last completed save
  bool saved_moved = false;
  auto track = [&](const std::string& path, uint32_t mask) {
    if (path == "save/DABdata.db" && (mask & IN_MOVED_TO)) saved_moved = true;
  };
  int corrupt = 0, lost = 0, unanswered = 0, on_time = 0, kills = 0;
  std::mt19937 rng(84);
  auto snapshot = [&] {
    if (!saved_moved) return;
    saved_moved = false;
    std::set<std::string> keys;
    std::string why;
    if (read_stations(hu::path("/data/data/dab/DABdata.db"), &keys, &why)) {
      expected = keys;
    } else if (exists("/data/data/dab/DABdata.db")) {
      ADD_FAILURE() << "saved copy: " << why;
      corrupt++;
    }
  };
  using Clock = std::chrono::steady_clock;
  Clock::duration waiting{}, restarting{}, checking{};
  auto ms = [](Clock::duration d) { return (long long)std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  auto t_kills = Clock::now();
  // Waits for the nth event on `file` (a prefix of the name) with one of
  // `mask`, then kills. Events of one file that were not read yet merge.
  auto kill_at = [&](const std::string& file, uint32_t mask, int nth) {
    auto t0 = Clock::now();
    int seen = 0;
    bool hit = watch.until(
        [&](const std::string& path, uint32_t m) {
          track(path, m);
          if (path.rfind(file, 0) != 0 || !(m & mask) || ++seen < nth) return false;
          if (daemon_ > 0) kill_daemon();
          return true;
        },
        3000);
    if (daemon_ > 0) kill_daemon();
    waiting += Clock::now() - t0;
    kills++;
    on_time += hit;
    snapshot();
  };
  while (kills < 50) {
    int kind = int(rng() % 4);
    int nth = 1 + int(rng() % 3);
    watch.drain();
    switch (kind) {
      case 0:  // the new copy being written
        send("9");
        kill_at("save/DABdata.db.tmp", IN_MODIFY, nth);
        break;
      case 1:  // at the first rename: the saved copy has become the backup (or,
               // with none, the new copy the saved one)
        send("9");
        kill_at("save/DABdata", IN_MOVED_TO, 1);
        break;
      case 2:  // a save just completed
        send("64 12 " + std::to_string(27 + kills % 3));
        kill_at("save/DABdata.db", IN_MOVED_TO, 1);
        break;
      default:  // a commit of the seek's stations
        send("1 1");
        kill_at("work/DABdata.db-wal", IN_MODIFY, nth * 2);
        break;
    }
    // Now and then the restart itself is killed: restoring, or opening the
    // database (migration, views).
    if (kills < 50 && rng() % 4 == 0) {
      watch.drain();
      start();
      if (rng() % 2)
        kill_at("work/DABdata.db.tmp", IN_MODIFY | IN_CREATE, 1);
      else
        kill_at("work/DABdata.db-wal", IN_MODIFY, 1 + int(rng() % 3));
    }
    auto t0 = Clock::now();
    start();
    bool answered = answers(hu::test::kStartMs);
    restarting += Clock::now() - t0;
    if (!answered) {
      unanswered++;
      ADD_FAILURE() << "no answer after kill " << kills;
      continue;
    }
    auto t1 = Clock::now();
    std::set<std::string> now;
    std::string why;
    for (const char* f : {"/data/data/dab/DABdata.db", "/data/data/dab/DABdata_bak.db"}) {
      std::set<std::string> keys;
      if (exists(f) && !read_stations(hu::path(f), &keys, &why)) {
        ADD_FAILURE() << f << " after kill " << kills << ": " << why;
        corrupt++;
      }
    }
    if (!read_stations(hu::path("/dab/DABdata.db"), &now, &why)) {
      ADD_FAILURE() << "working database after kill " << kills << ": " << why;
      corrupt++;
    }
    for (const std::string& k : expected) {
      if (now.count(k)) continue;
      ADD_FAILURE() << "station " << k << " of the last save lost after kill " << kills;
      lost++;
    }
    checking += Clock::now() - t1;
    send("13 7");
  }
  Clock::duration all = Clock::now() - t_kills;
  printf("[ kills    ] %d kills (%d at the moment picked), %d corrupt databases, %d saved stations lost, "
         "%d restarts without an answer; %zu stations in the last completed save; %lld ms for the kills "
         "(%lld ms a kill): %lld ms waiting for the moments, %lld ms restarting, %lld ms checking\n",
         kills, on_time, corrupt, lost, unanswered, expected.size(), ms(all), ms(all) / (kills ? kills : 1),
         ms(waiting), ms(restarting), ms(checking));
  EXPECT_EQ(0, corrupt);
  EXPECT_EQ(0, lost);
  EXPECT_EQ(0, unanswered);
  EXPECT_GE(expected.size(), 8u);  // the seeks' stations reached the saves
  EXPECT_GE(on_time, 40);          // the kills fell on saves and commits
  close(s);
}

// A second copy, handed the same socket as init would, while the first
// stores its settings: it ends at the instance lock, before its restore
// could rename the saved copy over the database the first one writes; the
// first's database, saved copy and socket stay as they were, and what it
// stores next still lands in the working file.
TEST_F(KillTest, SecondCopyEndsBeforeItsRestore) {
  air_ = hu::path("/air.txt");
  std::ofstream(air_) << "tune_delay_ms 20\nperiod_ms 200\n";
  sm_ = hu::test::spawn(SERVICEMANAGER_BIN);
  ASSERT_TRUE(hu::test::wait_path(hu::path("/dev/binder")));
  int s = hu_init_reserve_socket("dabsvcd", SOCK_STREAM, 0660);
  ASSERT_GE(s, 0);
  int level = 20;
  hu::test::SecondCopy c;
  c.daemon = "dabsvcd";
  c.start = [&](const std::string& log) { return spawn_on_air(air_, "", log); };
  // It answers, and a setting it stores reaches the working file and the
  // saved copy (each read on a connection of its own).
  c.serves = [&](pid_t) {
    if (client_ >= 0) close(client_);
    client_ = -1;
    if (!answers(hu::test::kStartMs)) return false;
    std::string sql = "SELECT SeekStopLevel FROM SettingTable WHERE Uid = 1";
    send("64 12 " + std::to_string(++level));
    return eventually([&] {
      return db_number("/dab/DABdata.db", sql.c_str()) == level &&
             db_number("/data/data/dab/DABdata.db", sql.c_str()) == level;
    });
  };
  c.files = {"/dab/DABdata.db", "/dab/DABdata.db-wal", "/data/data/dab/DABdata.db"};
  c.sockets = {{"dabsvcd", ANDROID_SOCKET_NAMESPACE_RESERVED}};
  EXPECT_EQ("", hu::test::second_copy_check(c, root.dir()));
  close(s);
}

}  // namespace
