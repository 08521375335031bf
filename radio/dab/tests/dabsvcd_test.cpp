// The program as init starts it: an empty root, the service registry, the
// reserved socket; and without its socket.
#include <binder/IServiceManager.h>
#include <cutils/sockets.h>

#include <gtest/gtest.h>
#include <hu/pathroot.h>
#include <hu/testproc.h>
#include <hu/testroot.h>
#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>

namespace {

bool eventually(const std::function<bool()>& cond, int timeout_ms = 20000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

bool exists(const char* p) { return access(hu::path(p).c_str(), F_OK) == 0; }

int settings_rows() {
  sqlite3* db = nullptr;
  int v = -1;
  if (sqlite3_open_v2(hu::path("/dab/DABdata.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM SettingTable", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_step(s) == SQLITE_ROW)
      v = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return v;
}

class DabsvcdTest : public ::testing::Test {
 protected:
  void TearDown() override {
    hu::test::stop(daemon_);
    hu::test::stop(sm_);
    unsetenv("ANDROID_SOCKET_dabsvcd");
  }
  hu::test::TempRoot root;
  pid_t sm_ = -1;
  pid_t daemon_ = -1;
};

TEST_F(DabsvcdTest, StartsOnAnEmptyRoot) {
  sm_ = hu::test::spawn(SERVICEMANAGER_BIN);
  ASSERT_TRUE(eventually([] { return exists("/dev/binder"); }));
  int s = hu_init_reserve_socket("dabsvcd", SOCK_STREAM, 0660);
  ASSERT_GE(s, 0);
  setenv("HU_LOG_QUIET", "1", 1);
  daemon_ = hu::test::spawn(DABSVCD_BIN);
  close(s);

  android::sp<android::IBinder> b;
  ASSERT_TRUE(eventually([&] {
    b = android::defaultServiceManager()->checkService(android::String16("dab_daemon"));
    return b != nullptr;
  }));
  int p[2];
  ASSERT_EQ(0, pipe(p));
  EXPECT_EQ(android::NO_ERROR, b->dump(p[1], {android::String16("ignored")}));
  close(p[1]);
  std::string out;
  char buf[64];
  struct pollfd pf = {p[0], POLLIN, 0};
  while (poll(&pf, 1, 10000) == 1) {
    ssize_t n = read(p[0], buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  close(p[0]);
  EXPECT_EQ("\nDabService dump\n", out);

  ASSERT_TRUE(eventually([] { return settings_rows() == 1; }));
  struct stat st;
  ASSERT_EQ(0, stat(hu::path("/dab").c_str(), &st));
  EXPECT_EQ(0770u, st.st_mode & 0777);
  // Still serving: a client connects and the process lives on.
  int c = -1;
  ASSERT_TRUE(eventually([&] {
    c = socket_local_client("dabsvcd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
    return c >= 0;
  }));
  const char line[] = "1 dabc 0";
  EXPECT_EQ(ssize_t(sizeof line), write(c, line, sizeof line));
  close(c);
  EXPECT_EQ(0, waitpid(daemon_, nullptr, WNOHANG));
}

TEST_F(DabsvcdTest, WithoutItsSocketItEnds) {
  unsetenv("ANDROID_SOCKET_dabsvcd");
  setenv("HU_LOG_QUIET", "1", 1);
  daemon_ = hu::test::spawn(DABSVCD_BIN);
  int status = 0;
  ASSERT_TRUE(eventually([&] { return waitpid(daemon_, &status, WNOHANG) == daemon_; }));
  daemon_ = -1;
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(255, WEXITSTATUS(status));  // -1
}

// ---- cold start against the simulated air ----

using json = nlohmann::json;

// One zero-terminated message within timeout_ms ("" when none came).
std::string read_msg(int fd, int timeout_ms) {
  std::string out;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
    struct pollfd p = {fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) != 1) return "";
    char c;
    if (read(fd, &c, 1) != 1) return "";
    if (c == 0) return out;
    out += c;
  }
}

std::string file_text(const std::string& host_path) {
  std::ifstream in(host_path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int count_rows(const char* sql) {
  sqlite3* db = nullptr;
  int v = -1;
  if (sqlite3_open_v2(hu::path("/dab/DABdata.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 2000);
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
      v = sqlite3_column_int(s, 0);
    sqlite3_finalize(s);
  }
  sqlite3_close(db);
  return v;
}

// The daemon with the simulated chip receiving the air script (host paths).
pid_t spawn_on_air(const std::string& air, const std::string& chiplog) {
  setenv("HU_LOG_QUIET", "1", 1);
  setenv("LD_PRELOAD", HUSIMDAB_AUTO_LIB, 1);
  setenv("HU_SIM_DAB_AIR", air.c_str(), 1);
  if (!chiplog.empty()) setenv("HU_SIM_DAB_LOG", chiplog.c_str(), 1);
  std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  setenv("ASAN_OPTIONS", (asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0").c_str(), 1);
  pid_t pid = hu::test::spawn(DABSVCD_BIN);
  unsetenv("LD_PRELOAD");
  unsetenv("HU_SIM_DAB_AIR");
  unsetenv("HU_SIM_DAB_LOG");
  setenv("ASAN_OPTIONS", asan.c_str(), 1);
  return pid;
}

class ColdStartTest : public DabsvcdTest {
 protected:
  void TearDown() override {
    if (client_ >= 0) close(client_);
    if (dsp_peer_ >= 0) close(dsp_peer_);
    if (dsp_ >= 0) close(dsp_);
    unsetenv("ANDROID_SOCKET_dspd");
    DabsvcdTest::TearDown();
  }
  void send(const std::string& args) {
    std::string line = std::to_string(++seq_) + " dabc " + args;
    ASSERT_EQ(ssize_t(line.size() + 1), write(client_, line.c_str(), line.size() + 1));
  }
  // Events until one satisfies `want` (the others are kept in seen_).
  json until(const std::function<bool(const json&)>& want, int timeout_ms = 60000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (std::chrono::steady_clock::now() < end) {
      std::string m = read_msg(client_, 1000);
      if (m.size() < 2 || m.rfind("1 ", 0) != 0) continue;
      json j = json::parse(m.substr(2), nullptr, false);
      if (j.is_discarded()) continue;
      seen_.push_back(j);
      if (want(j)) return j;
    }
    return json();
  }
  static std::function<bool(const json&)> service_on(int freq) {
    return [freq](const json& j) {
      return j.value("msg_id", "") == "0" && j.value("freq", "") == std::to_string(freq) &&
             j.value("comp_label", "").rfind("Searching", 0) != 0 && j.value("comp_label", "") != "DAB - Station";
    };
  }
  // What "dspd" received so far (its connection taken on first use).
  std::string dsp_lines(int timeout_ms) {
    if (dsp_peer_ < 0) {
      struct pollfd p = {dsp_, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) == 1) dsp_peer_ = accept(dsp_, nullptr, nullptr);
    }
    std::string out;
    char buf[256];
    struct pollfd p = {dsp_peer_, POLLIN, 0};
    while (dsp_peer_ >= 0 && poll(&p, 1, timeout_ms) == 1) {
      ssize_t n = read(dsp_peer_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, size_t(n));
      timeout_ms = 200;
    }
    for (char& c : out)
      if (c == 0) c = '\n';
    return out;
  }
  int client_ = -1;
  int dsp_ = -1;
  int dsp_peer_ = -1;
  int seq_ = 0;
  std::vector<json> seen_;
};

TEST_F(ColdStartTest, SeeksStoresAndPlaysEnsemblesOfTheAir) {
  std::string air = hu::path("/air.txt");
  {
    std::ofstream out(air);
    // The sub receiver's scans keep retrying their abort (status 0, a scan
    // still running): only the seeks store stations here.
    out << "tune_delay_ms 50\nperiod_ms 200\nstatus 3 49 0\n"
           "ensemble 174928 E1 C181 Test One\nservice C221 0 1 10 One Pop\nservice C222 0 2 1 One News\n"
           "fig 08 86 E1 23 02 C2 21 C3 01\n"
           "ensemble 178352 E1 C182 Test Two\nrssi -55\nservice C301 0 5 10 Two Pop\n";
  }
  std::string chiplog = hu::path("/chip.log");
  sm_ = hu::test::spawn(SERVICEMANAGER_BIN);
  ASSERT_TRUE(eventually([] { return exists("/dev/binder"); }));
  dsp_ = hu_init_reserve_socket("dspd", SOCK_STREAM, 0660);
  ASSERT_GE(dsp_, 0);
  ASSERT_EQ(0, listen(dsp_, 4));
  int s = hu_init_reserve_socket("dabsvcd", SOCK_STREAM, 0660);
  ASSERT_GE(s, 0);
  daemon_ = spawn_on_air(air, chiplog);
  close(s);

  // The chip's initialisation, to the sub receiver's label notifier.
  ASSERT_TRUE(eventually([&] { return file_text(chiplog).find(": 02 09 34 01") != std::string::npos; }, 30000))
      << file_text(chiplog);
  // The command gate opens: hello answered with the version and the service.
  ASSERT_TRUE(eventually([&] {
    if (client_ < 0) client_ = socket_local_client("dabsvcd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
    if (client_ < 0) return false;
    send("0");
    return !read_msg(client_, 200).empty();
  }));
  json first = until([](const json& j) { return j.value("msg_id", "") == "0"; }, 5000);
  EXPECT_EQ("Searching...", first.value("comp_label", "")) << first.dump();

  send("13 7");  // DAB mode
  send("64 1 1");  // SeekMode 1: frequency seek
  send("1 1");
  json one = until(service_on(174928));
  ASSERT_FALSE(one.is_null());
  EXPECT_EQ("49537", one.value("eid", ""));
  ASSERT_TRUE(eventually([] { return count_rows("SELECT count(*) FROM EsbTable WHERE Freq=174928 AND Uid>1") == 2; }));
  // The ensemble's FIG 0/6 reaches the link sets while it plays.
  EXPECT_TRUE(eventually([] { return count_rows("SELECT count(*) FROM LinkingTable WHERE Lsn=291") == 2; }));

  send("1 1");  // past the empty 5B to the next ensemble
  json two = until(service_on(178352));
  ASSERT_FALSE(two.is_null());
  EXPECT_EQ("Two Pop", two.value("comp_label", "").substr(0, 7));
  ASSERT_TRUE(eventually([] { return count_rows("SELECT count(*) FROM EsbTable WHERE Freq=178352 AND Uid>1") == 1; }));

  // A station-list choice of a service of the first ensemble plays it.
  int icid = count_rows("SELECT Intrcompid FROM EsbTable WHERE Sid=49698 AND Uid>1");
  send("3 174928 49537 49698 " + std::to_string(icid));
  json news = until([](const json& j) {
    return j.value("msg_id", "") == "0" && j.value("sid", "") == "49698";
  });
  ASSERT_FALSE(news.is_null());
  EXPECT_EQ("One News", news.value("comp_label", "").substr(0, 8));
  ASSERT_TRUE(eventually([] {
    return count_rows("SELECT count(*) FROM EsbTable WHERE Uid=1 AND Sid=49698") == 1;
  }));
  // The tunes muted through "dspd".
  EXPECT_NE(std::string::npos, dsp_lines(5000).find("mode 4103 33 0 0"));
  EXPECT_EQ(0, waitpid(daemon_, nullptr, WNOHANG));
}

// ---- kills at any moment of saves and commits ----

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

class KillTest : public ColdStartTest {
 protected:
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
  ASSERT_TRUE(eventually([] { return exists("/dev/binder"); }));
  int s = hu_init_reserve_socket("dabsvcd", SOCK_STREAM, 0660);
  ASSERT_GE(s, 0);
  start();
  ASSERT_TRUE(answers(60000));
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
  Clock::duration waiting{}, restarting{};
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
    // Now and then the restart itself is killed: restoring or migrating.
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
    bool answered = answers(60000);
    restarting += Clock::now() - t0;
    if (!answered) {
      unanswered++;
      ADD_FAILURE() << "no answer after kill " << kills;
      continue;
    }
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
    send("13 7");
  }
  printf("[ kills    ] %d kills (%d at the moment picked), %d corrupt databases, %d saved stations lost, "
         "%d restarts without an answer; %zu stations in the last completed save; %lld ms waiting for the "
         "moments, %lld ms restarting\n",
         kills, on_time, corrupt, lost, unanswered, expected.size(),
         (long long)std::chrono::duration_cast<std::chrono::milliseconds>(waiting).count(),
         (long long)std::chrono::duration_cast<std::chrono::milliseconds>(restarting).count());
  EXPECT_EQ(0, corrupt);
  EXPECT_EQ(0, lost);
  EXPECT_EQ(0, unanswered);
  EXPECT_GE(expected.size(), 8u);  // the seeks' stations reached the saves
  EXPECT_GE(on_time, 40);          // the kills fell on saves and commits
  close(s);
}

}  // namespace
