#pragma once
// Programs that write stores, for the bench's cross-program tests. The DAB
// daemon: its station database as the daemon leaves it, the air its
// simulated chip receives, and the daemon started as init starts it (the
// service registry, its reserved sockets), with a client of its command
// socket (needs SERVICEMANAGER_BIN, DABSVCD_BIN and HUSIMDAB_AUTO_LIB). The
// bug report tool's report: what the stand-in for "bugreport" prints.
#include <cutils/sockets.h>
#include <dab/records.h>
#include <dab/stationdb.h>
#include <gtest/gtest.h>
#include <hu/pathroot.h>
#include <hu/testproc.h>
#include <hu/testroot.h>
#include <sqlite3.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace benchdab {

constexpr int kServices = 32;

inline dab::StationRecord stored_service(int i) {
  dab::StationRecord r{};
  r.Freq = 174928;
  r.Eid = 0xC181;
  r.Ecc = 0xE1;
  r.Sid = 0xC200 + i;
  r.Intrcompid = uint16_t(i);
  r.Subchid = uint8_t(i + 1);
  r.Primaryflag = 1;
  r.Sq = 80;
  r.Sqcount = 15;
  snprintf(r.Esblabel, sizeof r.Esblabel, "Stored Mux");
  snprintf(r.Svclabel, sizeof r.Svclabel, "Station %02d", i);
  snprintf(r.Complabel, sizeof r.Complabel, "Station %02d", i);
  return r;
}

// The database as the daemon leaves it under the current root: the last
// service and 32 stations, SeekStopLevel 33, saved; the air the simulated
// chip receives.
inline void prepare_dab() {
  ASSERT_EQ(0, hu_mkdirs("/dab", 0770));
  dab::Settings().set_defaults();
  ASSERT_EQ(1, dab::OpenStationDatabase());
  ASSERT_EQ(1, dab::SaveLastInfo(stored_service(5)));
  for (int i = 0; i < kServices; i++) ASSERT_EQ(1, dab::InsertRecord(stored_service(i)));
  dab::Settings().set(dab::DabSetting::SeekStopLevel, 33);
  ASSERT_EQ(1, dab::SaveSettings());
  ASSERT_TRUE(hu::test::write_file("/dab/DABpreset.db", "preset bytes"));
  ASSERT_EQ(1, dab::DAB_BackupDatabase());
  dab::CloseDatabase();
  dab::Settings().set_defaults();
  std::ofstream out(hu::path("/air.txt"));
  out << "tune_delay_ms 20\nperiod_ms 200\nensemble 174928 E1 C181 Stored Mux\n";
  for (int i = 0; i < kServices; i++) {
    char line[80];
    snprintf(line, sizeof line, "service C2%02X 0 %d 10 Station %02d\n", i, i + 1, i);
    out << line;
  }
}

// prepare_dab, and the analog radio's database (one station) the export
// takes along; the stick's folder (a system path) made when missing.
inline void prepare_export(const char* stick) {
  ASSERT_NO_FATAL_FAILURE(prepare_dab());
  sqlite3* db = nullptr;
  ASSERT_EQ(SQLITE_OK, sqlite3_open(hu::path("/dab/Analog.db").c_str(), &db));
  EXPECT_EQ(SQLITE_OK, sqlite3_exec(db, "CREATE TABLE station(f INTEGER); INSERT INTO station VALUES (87500);",
                                    nullptr, nullptr, nullptr));
  sqlite3_close(db);
  ASSERT_EQ(0, hu_mkdirs(stick, 0770));
}

// The daemon as init starts it, on the simulated chip, with a client of its
// command socket; stopped with the object.
class DabDaemon {
 public:
  ~DabDaemon() {
    if (client_ >= 0) close(client_);
    hu::test::stop(daemon_);
    hu::test::stop(sm_);
    if (dsp_ >= 0) close(dsp_);
    unsetenv("ANDROID_SOCKET_dabsvcd");
    unsetenv("ANDROID_SOCKET_dspd");
  }
  // Started with its log in `log`, its command gate open (a hello gets its
  // events). `launcher` and its words run first (a recorder), the daemon's
  // preload (the chip, then `preload` when given) and `env` reach the daemon
  // alone.
  bool start(const std::string& log, const std::string& launcher = "/usr/bin/env",
             std::vector<std::string> launcher_args = {}, const std::string& preload = "",
             const std::vector<std::string>& env = {}) {
    sm_ = hu::test::spawn(SERVICEMANAGER_BIN);
    if (!hu::test::wait_path(hu::path("/dev/binder"))) return false;
    dsp_ = hu_init_reserve_socket("dspd", SOCK_STREAM, 0660);
    if (dsp_ < 0 || listen(dsp_, 4) != 0) return false;
    int reserved = hu_init_reserve_socket("dabsvcd", SOCK_STREAM, 0660);
    if (reserved < 0) return false;
    log_ = log;
    std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
    std::vector<std::string> args = std::move(launcher_args);
    if (launcher != "/usr/bin/env") args.push_back("/usr/bin/env");
    args.push_back(std::string("LD_PRELOAD=") + HUSIMDAB_AUTO_LIB + (preload.empty() ? "" : ":" + preload));
    args.insert(args.end(), env.begin(), env.end());
    args.push_back(DABSVCD_BIN);
    daemon_ = hu::test::spawn_logged(
        launcher.c_str(), args, log_,
        {"HU_SIM_DAB_AIR=" + hu::path("/air.txt"),
         "ASAN_OPTIONS=" + asan + (asan.empty() ? "" : ":") + "verify_asan_link_order=0"});
    close(reserved);
    return hu::test::wait_started([&] {
      if (client_ < 0) client_ = socket_local_client("dabsvcd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM);
      if (client_ < 0 || !send("0")) return false;
      struct pollfd p = {client_, POLLIN, 0};
      return poll(&p, 1, 50) == 1;
    });
  }
  bool send(const std::string& args) {
    std::string line = std::to_string(++seq_) + " dabc " + args;
    return write(client_, line.c_str(), line.size() + 1) == ssize_t(line.size() + 1);
  }
  std::string log() const { return hu::test::file_text(log_); }
  size_t logged(const std::string& what) const {
    std::string text = log();
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
  }

 private:
  pid_t sm_ = -1, daemon_ = -1;
  int dsp_ = -1, client_ = -1, seq_ = 0;
  std::string log_;
};

// The export to the stick in `port` asked for, and waited for until the
// `nth` export of the daemon's life has ended (its temporary copies removed).
inline bool export_to(DabDaemon& d, int port, size_t nth) {
  return d.send("254 " + std::to_string(port)) &&
         hu::test::wait_started([&] { return d.logged(" Success remove /dab/Analog_bak.db") == nth; });
}

}  // namespace benchdab

namespace benchreport {

// A stand-in for "bugreport" (a shell script put first on PATH) and what it
// prints: 300 lines.
inline const char* const kScript =
    "i=0; while [ $i -lt 300 ]; do echo \"line $i of the report ........................................\"; "
    "i=$((i+1)); done";

inline std::string text() {
  std::string want;
  for (int i = 0; i < 300; i++)
    want += "line " + std::to_string(i) + " of the report ........................................\n";
  return want;
}

}  // namespace benchreport
