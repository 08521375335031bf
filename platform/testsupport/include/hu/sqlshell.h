#pragma once
// A stored SQLite file as every reader other than this system's own programs
// meets it: the plain sqlite3 shell (the Debian package sqlite3), with no
// function or collation of ours registered. A schema that needs one (a view,
// an index, a trigger, a default or a check) fails there.
#include <fcntl.h>
#include <hu/testproc.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace hu::test {

namespace sqlshell_detail {

// Starts the sqlite3 shell with args (after "sqlite3") and the files fa
// sets up, in this process's environment without what it preloads: nothing
// of the test program's reaches the shell. posix_spawnp's answer.
inline int spawn(std::vector<std::string> args, const posix_spawn_file_actions_t* fa, pid_t* pid) {
  std::vector<char*> env;
  for (char** e = environ; *e; e++)
    if (strncmp(*e, "LD_PRELOAD=", 11) != 0) env.push_back(*e);
  env.push_back(nullptr);
  args.insert(args.begin(), "sqlite3");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return posix_spawnp(pid, "sqlite3", fa, nullptr, argv.data(), env.data());
}

}  // namespace sqlshell_detail

struct ShellAnswer {
  int status = -1;  // the shell's exit status (128 + a signal's); -1 when it did not run or end
  std::string out;
  std::string err;
};

// The sqlite3 shell on the database file `db` with `sql` (statements; the
// first that fails ends the run), as a technician types it: batch mode, no
// start-up file, a lock waited for up to 10 s.
inline ShellAnswer sqlite_shell(const std::string& db, const std::string& sql) {
  ShellAnswer a;
  FILE* out = tmpfile();
  FILE* err = tmpfile();
  if (!out || !err) {
    if (out) fclose(out);
    if (err) fclose(err);
    a.err = "no scratch file for the shell's output";
    return a;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fileno(out), 1);
  posix_spawn_file_actions_adddup2(&fa, fileno(err), 2);
  pid_t pid = -1;
  const int spawned = sqlshell_detail::spawn(
      {"-batch", "-bail", "-init", "/dev/null", "-cmd", ".timeout 10000", db, sql}, &fa, &pid);
  posix_spawn_file_actions_destroy(&fa);
  if (spawned == 0) {
    // A shell that has not ended well past its lock wait is stopped.
    a.status = wait_exit(pid, 60000);
    if (a.status < 0) a.err = "sqlite3 did not end within 60 s\n";
  } else {
    a.err = std::string("sqlite3 did not start: ") + strerror(spawned);
  }
  for (auto [f, s] : {std::pair{out, &a.out}, std::pair{err, &a.err}}) {
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s->append(buf, n);
    fclose(f);
  }
  return a;
}

// The sqlite3 shell kept running on a database and fed statements a line at
// a time, as a technician types them, with its own connection, locks, log
// and lock wait (10 s, as in sqlite_shell): a reader that holds a
// transaction ("BEGIN; SELECT * FROM t;") until the test says COMMIT, or
// another program's connection held open (set it up as such a program does:
// "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;" keeps what it
// commits in its log). finish() and the destructor let it quit as a program
// closes its database (the last connection folds the log into the file and
// removes it); kill() ends it as a killed program ends, its log and shared
// memory left as they were.
class ShellSession {
 public:
  // What the shell does at a statement that fails.
  enum class OnError {
    kQuit,   // it quits there (-bail), a transaction it holds rolled back; errors() says why
    kGoOn,   // the error is printed among what the statements print, in order, and the shell
             // goes on at the next line, its connection kept, as a program's stays open when a
             // statement fails
  };

  explicit ShellSession(const std::string& db, OnError on_error = OnError::kQuit) {
    // Its input a socket: a write to a shell that ended fails (no SIGPIPE).
    int in[2], out[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0) return;
    if (pipe2(out, O_CLOEXEC) != 0) {
      close(in[0]);
      close(in[1]);
      return;
    }
    if (on_error == OnError::kQuit) err_ = tmpfile();
    std::vector<std::string> args = {"-batch", "-init", "/dev/null", "-cmd", ".timeout 10000", db};
    if (on_error == OnError::kQuit) args.insert(args.begin() + 1, "-bail");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    if (on_error == OnError::kGoOn) posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    else if (err_) posix_spawn_file_actions_adddup2(&fa, fileno(err_), 2);
    if (sqlshell_detail::spawn(args, &fa, &pid_) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~ShellSession() { finish(); }
  ShellSession(const ShellSession&) = delete;
  ShellSession& operator=(const ShellSession&) = delete;

  // Sends sql (whole statements) and returns at once: one that waits for a
  // lock goes on waiting until wait().
  bool send(const std::string& sql) {
    if (pid_ < 0 || in_ < 0) return false;
    const std::string line = sql + "\nSELECT '" + kMark + std::to_string(++runs_) + "';\n";
    size_t done = 0;
    while (done < line.size()) {
      ssize_t w = ::send(in_, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (w <= 0) return false;
      done += size_t(w);
    }
    return true;
  }
  // True once the shell has run everything sent, within timeout_ms. What it
  // printed since the last wait goes to *printed.
  bool wait(int timeout_ms = 10000, std::string* printed = nullptr) {
    const std::string mark = kMark + std::to_string(runs_) + "\n";
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
      const size_t at = got_.find(mark);
      if (at != std::string::npos) {
        std::string text = got_.substr(0, at);
        got_.erase(0, at + mark.size());
        // The marks of what was sent before without a wait of its own.
        for (size_t m; (m = text.find(kMark)) != std::string::npos;) {
          const size_t eol = text.find('\n', m);
          text.erase(m, eol == std::string::npos ? std::string::npos : eol + 1 - m);
        }
        if (printed) *printed = text;
        return true;
      }
      if (out_ < 0) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, int(left.count())) <= 0) continue;
      char buf[512];
      ssize_t n = read(out_, buf, sizeof buf);
      if (n <= 0) {  // the shell ended (an error, with -bail)
        ended_ = true;
        return false;
      }
      got_.append(buf, size_t(n));
    }
  }
  // Runs sql; true once the shell has run it all, within timeout_ms. What it
  // printed goes to *printed.
  bool run(const std::string& sql, int timeout_ms = 10000, std::string* printed = nullptr) {
    return send(sql) && wait(timeout_ms, printed);
  }
  // What sql printed (with OnError::kGoOn its errors too), or "hu-shell: "
  // and why when it did not run to its end, with what came so far.
  std::string output(const std::string& sql, int timeout_ms = 10000) {
    std::string text;
    if (!send(sql)) return "hu-shell: not sent, the shell ended: " + got_ + errors();
    if (wait(timeout_ms, &text)) return text;
    return (ended_ ? std::string("hu-shell: the shell ended: ")
                   : "hu-shell: no end within " + std::to_string(timeout_ms) + " ms: ") +
           got_ + errors();
  }
  // What the shell wrote to its standard error so far (OnError::kQuit).
  std::string errors() const {
    std::string text;
    if (!err_) return text;
    char buf[512];
    ssize_t n;
    for (off_t at = 0; (n = pread(fileno(err_), buf, sizeof buf, at)) > 0; at += n) text.append(buf, size_t(n));
    return text;
  }
  // Ends the shell: its input closed, it quits (a transaction it holds is
  // rolled back); stopped when still running 10 s later. Its exit status
  // (128 + a signal's), or -1.
  int finish() {
    if (in_ >= 0) close(in_);
    in_ = -1;
    int status = -1;
    if (pid_ > 0) {
      status = wait_exit(pid_, 10000);
      pid_ = -1;
    }
    close_files();
    return status;
  }
  // Ends the shell with SIGKILL, as a program that is killed ends: nothing
  // rolled back, checkpointed or removed; its files stay as it left them.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      waitpid(pid_, &st, 0);
      pid_ = -1;
    }
    if (in_ >= 0) close(in_);
    in_ = -1;
    close_files();
  }

 private:
  static constexpr const char* kMark = "hu-shell-ran-";

  void close_files() {
    if (out_ >= 0) close(out_);
    out_ = -1;
    if (err_) fclose(err_);
    err_ = nullptr;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  FILE* err_ = nullptr;
  int runs_ = 0;
  std::string got_;  // printed and not yet waited for
  bool ended_ = false;
};

// "" when the database at `db` reads whole in the shell: every table and
// view selected, the integrity check "ok" (indexes and checks evaluated), and
// in each table a row of its defaults put and taken back (defaults, checks
// and triggers evaluated); otherwise each statement that failed, with the
// shell's error. It runs on a copy of the file and of the journal or log
// beside it, so the file's writer, its locks and its files are left alone.
inline std::string shell_reads_whole(const std::string& db) {
  char dir[] = "/tmp/hu-sqlshell-XXXXXX";
  if (!mkdtemp(dir)) return std::string("no scratch folder: ") + strerror(errno);
  const std::string copy = std::string(dir) + "/copy.db";
  std::string problems;
  std::error_code ec;
  for (const char* side : {"", "-wal", "-journal"}) {
    if (!*side || std::filesystem::exists(db + side, ec))
      if (!std::filesystem::copy_file(db + side, copy + side, ec)) problems += "not copied: " + db + side + "\n";
  }
  auto quoted = [](const std::string& name) {
    std::string q = "\"";
    for (char c : name) q += c == '"' ? std::string("\"\"") : std::string(1, c);
    return q + "\"";
  };
  auto run = [&](const std::string& sql, const char* want_out = nullptr) {
    ShellAnswer a = sqlite_shell(copy, sql);
    if (a.status != 0 || !a.err.empty() || (want_out && a.out != want_out))
      problems += sql + " -> status " + std::to_string(a.status) + ": " + a.err + a.out + "\n";
    return a;
  };
  std::vector<std::string> tables, views;
  if (problems.empty()) {
    ShellAnswer names = run(
        "SELECT type || ' ' || name FROM sqlite_master WHERE type IN ('table', 'view') AND name NOT LIKE "
        "'sqlite!_%' ESCAPE '!' ORDER BY name;");
    std::istringstream lines(names.out);
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind("table ", 0) == 0) tables.push_back(line.substr(6));
      if (line.rfind("view ", 0) == 0) views.push_back(line.substr(5));
    }
    if (tables.empty()) problems += "no table in " + db + "\n";
  }
  std::vector<std::string> steps;
  for (const std::string& t : tables) steps.push_back("SELECT count(*) FROM (SELECT * FROM " + quoted(t) + ");");
  for (const std::string& v : views) steps.push_back("SELECT count(*) FROM (SELECT * FROM " + quoted(v) + ");");
  for (const std::string& t : tables)
    steps.push_back("SAVEPOINT d; INSERT OR IGNORE INTO " + quoted(t) + " DEFAULT VALUES; ROLLBACK TO d; RELEASE d;");
  if (problems.empty()) {
    // All in one run (a shell takes tens of milliseconds to start); each
    // on its own only to name the ones that fail.
    std::string all;
    for (const std::string& step : steps) all += step + "\n";
    ShellAnswer a = sqlite_shell(copy, all + "PRAGMA integrity_check;");
    const std::string tail = a.out.size() >= 3 ? a.out.substr(a.out.size() - 3) : "";
    if (a.status != 0 || !a.err.empty() || tail != "ok\n") {
      for (const std::string& step : steps) run(step);
      run("PRAGMA integrity_check;", "ok\n");
      if (problems.empty()) problems = "the whole run failed: " + a.err + a.out + "\n";
    }
  }
  std::filesystem::remove_all(dir, ec);
  return problems;
}

}  // namespace hu::test
