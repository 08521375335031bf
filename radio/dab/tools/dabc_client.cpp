// A scripted radio application for the bench: connects to "dabsvcd", says
// hello until the daemon answers (its tuner opens the command gate once the
// chip is up), sends each argument as a "dabc" command line and prints the
// events that arrive until none came for the quiet time. An argument
// "?TEXT" waits instead for the event that holds TEXT, so a scenario goes on
// as soon as the daemon has done what it waits for (a seek that found its
// ensemble) rather than after a quiet time it cannot have.
//   sim-dab-app [-q MS] [-w MS] "OPCODE ARGS" | "?TEXT" ...
// With --keep-files it is instead the application's own side: it keeps its
// preset and analog databases as its SQLite program does, on a write-ahead
// log that only its own checkpoint empties, with rows committed there and
// its connections held open while the daemon saves and exports them.
//   sim-dab-app --keep-files PRESETS ANALOG   (each IN_FILE+IN_LOG rows)
#include <cutils/sockets.h>
#include <hu/clock.h>
#include <hu/pathroot.h>
#include <hu/usage.h>
#include <sqlite3.h>

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

int g_seq = 0;

bool send_line(int fd, const std::string& args) {
  std::string line = std::to_string(++g_seq) + " dabc " + args;
  return write(fd, line.c_str(), line.size() + 1) == ssize_t(line.size() + 1);
}

// One zero-terminated message, or false after timeout_ms without one.
bool read_msg(int fd, int timeout_ms, std::string* out) {
  out->clear();
  for (;;) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return false;
    char c;
    if (read(fd, &c, 1) != 1) return false;
    if (c == 0) return true;
    *out += c;
  }
}

void print(const std::string& msg) {
  printf("event: %s\n", msg.c_str() + (msg.rfind("1 ", 0) == 0 ? 2 : 0));
  fflush(stdout);
}

// Prints events until none came for quiet_ms, at most for four quiet times
// (periodic status reports never go quiet).
void drain(int fd, int quiet_ms) {
  std::string msg;
  auto now = [] { return hu_clock_monotonic_ns() / 1000000; };
  int64_t end = now() + 4 * quiet_ms;
  while (now() < end && read_msg(fd, quiet_ms, &msg)) print(msg);
}

// Prints events until one holds text; false after timeout_ms without it.
bool wait_for(int fd, const std::string& text, int timeout_ms) {
  std::string msg;
  auto now = [] { return hu_clock_monotonic_ns() / 1000000; };
  const int64_t end = now() + timeout_ms;
  for (int64_t left = timeout_ms; left > 0; left = end - now()) {
    if (!read_msg(fd, int(left), &msg)) return false;
    print(msg);
    if (msg.find(text) != std::string::npos) return true;
  }
  return false;
}

// A number option's value within [lo, hi], or -1 (said on stderr).
long number(const char* option, const char* s, long lo, long hi) {
  char* end = nullptr;
  const long v = strtol(s, &end, 10);
  if (end != s && !*end && v >= lo && v <= hi) return v;
  fprintf(stderr, "sim-dab-app: %s MS '%s' is not %ld-%ld\n", option, s, lo, hi);
  return -1;
}

// ---- the application's own databases (--keep-files) ----

// One of the application's files: its connection, the statements that make
// its tables and views, and how it adds a row (the row's number bound).
struct AppFile {
  const char* path;
  const char* what;  // "presets", "stations"
  const char* schema;
  const char* insert;
  sqlite3* db = nullptr;
};

bool exec_sql(AppFile& f, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(f.db, sql, nullptr, nullptr, &err) == SQLITE_OK) return true;
  fprintf(stderr, "sim-dab-app: %s: %s: %s\n", f.path, sql, err ? err : sqlite3_errmsg(f.db));
  sqlite3_free(err);
  return false;
}

long long count_rows(AppFile& f, const char* sql) {
  sqlite3_stmt* s = nullptr;
  long long n = -1;
  if (sqlite3_prepare_v2(f.db, sql, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW)
    n = sqlite3_column_int64(s, 0);
  sqlite3_finalize(s);
  return n;
}

// One row committed on its own (in the log while nothing checkpoints).
bool add_row(AppFile& f, long long* number) {
  sqlite3_stmt* s = nullptr;
  bool ok = sqlite3_prepare_v2(f.db, f.insert, -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_DONE;
  if (!ok) fprintf(stderr, "sim-dab-app: %s: %s: %s\n", f.path, f.insert, sqlite3_errmsg(f.db));
  sqlite3_finalize(s);
  if (ok) *number = sqlite3_last_insert_rowid(f.db);
  return ok;
}

// Everything in the log moved into the file and the log emptied, waiting
// for readers within the busy timeout.
bool checkpoint(AppFile& f) {
  int in_log = 0, moved = 0;
  int r = sqlite3_wal_checkpoint_v2(f.db, nullptr, SQLITE_CHECKPOINT_TRUNCATE, &in_log, &moved);
  if (r == SQLITE_OK) return true;
  fprintf(stderr, "sim-dab-app: %s: checkpoint: %s\n", f.path, sqlite3_errmsg(f.db));
  return false;
}

// "N+M": N rows checkpointed into the file, then M committed in its log.
bool split_rows(const char* s, long* in_file, long* in_log) {
  char* end = nullptr;
  *in_file = strtol(s, &end, 10);
  if (end == s || *end != '+' || *in_file < 0 || *in_file > 1000) return false;
  const char* m = end + 1;
  *in_log = strtol(m, &end, 10);
  return end != m && !*end && *in_log >= 0 && *in_log <= 1000;
}

int keep_files(const char* presets, const char* analog, const char* usage) {
  AppFile files[2] = {
      {"/dab/DABpreset.db", "presets",
       "CREATE TABLE IF NOT EXISTS Preset(Number INTEGER PRIMARY KEY, Freq INTEGER DEFAULT 0, "
       "Eid INTEGER DEFAULT 0, Sid INTEGER DEFAULT 0, Label TEXT DEFAULT '');"
       "CREATE VIEW IF NOT EXISTS View_Preset AS SELECT * FROM Preset ORDER BY Number;",
       "INSERT INTO Preset(Freq, Eid, Sid, Label) SELECT 174928, 49537, 49697 + count(*), "
       "'Preset ' || (count(*) + 1) FROM Preset;"},
      {"/dab/Analog.db", "stations",
       "CREATE TABLE IF NOT EXISTS Station(Uid INTEGER PRIMARY KEY, Band TEXT DEFAULT 'FM', "
       "Freq INTEGER DEFAULT 0, Pi INTEGER DEFAULT 0, Name TEXT DEFAULT '');"
       "CREATE VIEW IF NOT EXISTS View_StationFM AS SELECT * FROM Station WHERE Band = 'FM';"
       "CREATE VIEW IF NOT EXISTS View_last_info AS SELECT * FROM Station ORDER BY Uid DESC LIMIT 1;",
       "INSERT INTO Station(Band, Freq, Pi, Name) SELECT 'FM', 87500 + 100 * count(*), 49664 + count(*), "
       "'FM ' || (count(*) + 1) FROM Station;"},
  };
  long rows[2][2];
  if (!split_rows(presets, &rows[0][0], &rows[0][1]) || !split_rows(analog, &rows[1][0], &rows[1][1])) {
    fprintf(stderr, "sim-dab-app: --keep-files takes IN_FILE+IN_LOG rows of each file (0-1000), not '%s' '%s'\n",
            presets, analog);
    return hu_usage_fail(usage);
  }
  hu_require_sandbox("sim-dab-app");
  // The stop and the request for a new preset are taken in turn below.
  sigset_t sigs;
  sigemptyset(&sigs);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGUSR1}) sigaddset(&sigs, s);
  sigprocmask(SIG_BLOCK, &sigs, nullptr);
  if (hu_mkdirs("/dab", 0770) != 0) {
    fprintf(stderr, "sim-dab-app: cannot make /dab: %s\n", strerror(errno));
    return 1;
  }
  for (int i = 0; i < 2; i++) {
    AppFile& f = files[i];
    if (sqlite3_open_v2(hu::path(f.path).c_str(), &f.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      fprintf(stderr, "sim-dab-app: %s: %s\n", f.path, sqlite3_errmsg(f.db));
      return 1;
    }
    // Its program's settings: a log that only its own checkpoint empties.
    sqlite3_busy_timeout(f.db, 10000);
    if (!exec_sql(f, "PRAGMA journal_mode=WAL;") || !exec_sql(f, "PRAGMA synchronous=FULL;") ||
        !exec_sql(f, "PRAGMA wal_autocheckpoint=0;") || !exec_sql(f, f.schema))
      return 1;
    long long n = 0;
    for (long k = 0; k < rows[i][0]; k++)
      if (!add_row(f, &n)) return 1;
    if (!checkpoint(f)) return 1;
    for (long k = 0; k < rows[i][1]; k++)
      if (!add_row(f, &n)) return 1;
    printf("radio application: %s holds %lld %s, %ld of them committed in its log\n", f.path,
           count_rows(f, i == 0 ? "SELECT count(*) FROM Preset;" : "SELECT count(*) FROM Station;"), f.what,
           rows[i][1]);
  }
  printf("radio application: files held open (SIGUSR1 adds a preset, SIGTERM closes them)\n");
  fflush(stdout);
  for (;;) {
    int sig = 0;
    if (sigwait(&sigs, &sig) != 0) continue;
    if (sig == SIGUSR1) {
      long long n = 0;
      if (!add_row(files[0], &n)) return 1;
      printf("radio application: preset %lld added, committed in the log\n", n);
      fflush(stdout);
      continue;
    }
    break;
  }
  // Its clean stop: what the log holds goes into each file, then it closes.
  int status = 0;
  for (AppFile& f : files) {
    if (!checkpoint(f)) status = 1;
    if (sqlite3_close(f.db) != SQLITE_OK) status = 1;
  }
  printf("radio application: files checkpointed and closed\n");
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: sim-dab-app [-q MS] [-w MS] \"OPCODE ARGS\" | \"?TEXT\" ...\n"
      "       sim-dab-app --keep-files PRESETS ANALOG\n"
      "Connects to dabsvcd, says hello until it answers, sends each \"OPCODE ARGS\" as a\n"
      "command line and prints the events until none came for MS ms (-q, default 500).\n"
      "\"?TEXT\" prints the events until one holds TEXT (the first step: from the hello's\n"
      "answer on), and fails when none did within MS ms (-w, default 30000); a command\n"
      "followed by one is not waited after.\n"
      "--keep-files keeps the application's own \"/dab/DABpreset.db\" and \"/dab/Analog.db\"\n"
      "under the sandbox root as its SQLite program does: write-ahead log, no automatic\n"
      "checkpoint, each given as IN_FILE+IN_LOG rows (checkpointed into the file, then\n"
      "committed in its log); its connections stay open until SIGTERM, which checkpoints\n"
      "and closes them; SIGUSR1 adds a preset (in the log).\n";
  hu_usage_check(argc, argv, kUsage, "+-q= -w= --keep-files");
  if (argc > 1 && !strcmp(argv[1], "--keep-files")) {
    if (argc != 4) return hu_usage_fail(kUsage);
    return keep_files(argv[2], argv[3], kUsage);
  }
  int quiet_ms = 500, wait_ms = 30000;
  int first = 1;
  while (first + 1 < argc && (!strcmp(argv[first], "-q") || !strcmp(argv[first], "-w"))) {
    const bool quiet = !strcmp(argv[first], "-q");
    const long ms = number(argv[first], argv[first + 1], 1, 3600000);
    if (ms < 0) return 2;
    (quiet ? quiet_ms : wait_ms) = int(ms);
    first += 2;
  }
  if (first >= argc) return hu_usage_fail(kUsage);
  // The daemon may still be starting: up to 10 s for its socket, then 10 s
  // for its commands to open.
  auto ms_now = [] { return hu_clock_monotonic_ns() / 1000000; };
  int64_t end = ms_now() + 10000;
  int fd = -1;
  while ((fd = socket_local_client("dabsvcd", ANDROID_SOCKET_NAMESPACE_RESERVED, SOCK_STREAM)) < 0 &&
         ms_now() < end)
    hu_usleep(100000);
  if (fd < 0) {
    fprintf(stderr, "sim-dab-app: no dabsvcd\n");
    return 1;
  }
  std::string msg;
  bool up = false;
  for (end = ms_now() + 10000; !up && ms_now() < end;) {
    if (!send_line(fd, "0")) return 1;
    up = read_msg(fd, 200, &msg);
  }
  if (!up) {
    fprintf(stderr, "sim-dab-app: commands stay closed\n");
    return 1;
  }
  print(msg);
  auto waits = [&](int i) { return i < argc && argv[i][0] == '?'; };
  if (!waits(first)) drain(fd, quiet_ms);
  for (int i = first; i < argc; i++) {
    if (waits(i)) {
      // A first step that waits may be met by the answer to the hello.
      if (i == first && msg.find(argv[i] + 1) != std::string::npos) continue;
      if (!wait_for(fd, argv[i] + 1, wait_ms)) {
        fprintf(stderr, "sim-dab-app: no event with '%s' within %d ms\n", argv[i] + 1, wait_ms);
        return 1;
      }
      continue;
    }
    printf("command: %s\n", argv[i]);
    fflush(stdout);
    if (!send_line(fd, argv[i])) return 1;
    if (!waits(i + 1)) drain(fd, quiet_ms);
  }
  close(fd);
  return 0;
}
