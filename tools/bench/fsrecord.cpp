// hu-fsrecord: runs a program (and everything it starts) under ptrace and
// records what it does to the files under some folders, system call by
// system call, as it really makes them: the writes with their bytes, the
// syncs, the renames and removals (hu/fsrecord.h). A seccomp filter stops
// the program only at the calls that can change a file or make it durable;
// each is written down before the program goes on, so a record read after
// the program answered holds every call made before the answer.
#include <hu/fsrecord.h>
#include <hu/usage.h>

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/audit.h>
#include <linux/falloc.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#if !defined(__x86_64__)
#error "hu-fsrecord reads x86-64 system calls"
#endif

namespace {

const char kUsage[] =
    "usage: hu-fsrecord [--log FILE] [--summary FILE] [--or-untraced] --under FOLDER... [--] PROGRAM [ARGUMENTS...]\n"
    "  Runs PROGRAM, and whatever it starts, under ptrace and records what it does\n"
    "  to the files under each FOLDER, as it makes the system calls:\n"
    "  --log FILE      every change with its bytes, the folders' contents first\n"
    "                  (hu/fsrecord.h; a test appends its marks to it)\n"
    "  --summary FILE  totals: seconds, writes, syncs (of any file), bytes written\n"
    "                  under each folder; rewritten at most once a second and at the end\n"
    "  --or-untraced   where this machine refuses the trace (ptrace or seccomp),\n"
    "                  run PROGRAM unrecorded; the summary then says \"untraced REASON\"\n"
    "  Ends with PROGRAM's status; SIGTERM, SIGINT and SIGHUP are passed on to it.\n"
    "  The program runs with detect_leaks=0 added to ASAN_OPTIONS: the leak check\n"
    "  cannot stop a process that is already traced.\n";

using hu::test::FsEvent;
using hu::test::FsKind;
using hu::test::FsNode;

// An index into this list is the folder index used by g_known, Call::folder and Totals::bytes, so
// the order must not change once main has filled it.
std::vector<std::string> g_under;  // canonical folders
// Stays -1 without --log; emit then does nothing and only the totals are kept.
int g_log = -1;
std::string g_summary_path;
// Read by the signal handler pass_on, hence the type. It stays -1 until run has let the program
// past its first stop.
volatile sig_atomic_t g_main = -1;
// A stop signal that came before the program existed: passed on once it does.
volatile sig_atomic_t g_early_stop = 0;

struct Totals {
  uint64_t writes = 0, syncs = 0;
  // Parallel to g_under; main sizes it before the program starts, and on_write indexes it without
  // a check.
  std::vector<uint64_t> bytes;  // per folder
} g_totals;
double g_started = 0, g_last_summary = 0;

// The files and folders under the folders, by node: the folder each lies in.
std::map<FsNode, size_t> g_known;

double now_s() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

FsNode node_of(const struct stat& st) { return {uint64_t(st.st_dev), uint64_t(st.st_ino)}; }

// The folder index a canonical path lies in, or -1.
int under(const std::string& path) {
  for (size_t i = 0; i < g_under.size(); i++) {
    const std::string& u = g_under[i];
    // The slash test keeps a mere common prefix out: with the folder /data/a, the path /data/a/f
    // matches and /data/ab does not.
    if (path == u || (path.size() > u.size() && path.compare(0, u.size(), u) == 0 && path[u.size()] == '/'))
      return int(i);
  }
  return -1;
}

// Writes one whole event, going on after a short write. A record with a gap would mislead its
// reader, so a failure ends the recorder at once; PTRACE_O_EXITKILL then takes a program already
// under trace down with it.
void emit(const FsEvent& e) {
  if (g_log < 0) return;
  std::string bytes = hu::test::encode_event(e);
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left) {
    ssize_t w = write(g_log, p, left);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      fprintf(stderr, "hu-fsrecord: the record cannot be written: %s\n", strerror(errno));
      _exit(125);
    }
    p += w;
    left -= size_t(w);
  }
}

// Rewritten once a second even when nothing was counted since: the time in
// it is what rates are taken over, and a program that writes nothing (what
// the bench wants to see) must not leave it standing at its last write.
void write_summary(bool final) {
  if (g_summary_path.empty()) return;
  double t = now_s();
  if (!final && t - g_last_summary < 1.0) return;
  g_last_summary = t;
  std::string text;
  char line[PATH_MAX + 64];
  snprintf(line, sizeof line, "seconds %.3f\nwrites %llu\nsyncs %llu\n", t - g_started,
           (unsigned long long)g_totals.writes, (unsigned long long)g_totals.syncs);
  text += line;
  for (size_t i = 0; i < g_under.size(); i++) {
    snprintf(line, sizeof line, "bytes %s %llu\n", g_under[i].c_str(), (unsigned long long)g_totals.bytes[i]);
    text += line;
  }
  // Written beside the target and renamed over it, so a reader sees either the former summary or
  // the new one, never half of one. On failure the former one stays.
  std::string tmp = g_summary_path + ".tmp";
  FILE* f = fopen(tmp.c_str(), "we");
  if (!f) return;
  bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose comes first in the condition so that the stream is closed even after a short write, and
  // because buffered bytes may fail only there.
  if (fclose(f) != 0 || !ok || rename(tmp.c_str(), g_summary_path.c_str()) != 0) unlink(tmp.c_str());
}

std::string read_file(const std::string& path, bool* ok) {
  std::string out;
  *ok = false;
  // Reads to the end rather than to a size asked for beforehand, since fd_pos also reads /proc
  // files through here. ok becomes true only if the end was reached; a symbolic link as last
  // component fails to open.
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return out;
  char buf[65536];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, size_t(n));
  *ok = n == 0;
  close(fd);
  return out;
}

// What the folders hold, folders before what is in them.
void snapshot(const std::string& dir, size_t index) {
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0) return;
  // Filled even when there is no log: on_write counts bytes only for nodes found here.
  g_known[node_of(st)] = index;
  FsEvent e;
  e.kind = FsKind::kFolder;
  e.node = node_of(st);
  e.path = dir;
  emit(e);
  // The names are collected and the folder closed before going down, so a deep tree does not hold
  // one descriptor open per level.
  std::vector<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (struct dirent* de = readdir(d))
      if (strcmp(de->d_name, ".") && strcmp(de->d_name, "..")) names.push_back(de->d_name);
    closedir(d);
  }
  for (const std::string& n : names) {
    std::string p = dir + "/" + n;
    // A name that vanished since the listing is left out.
    if (lstat(p.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      snapshot(p, index);
    } else if (S_ISREG(st.st_mode)) {
      g_known[node_of(st)] = index;
      FsEvent f;
      f.kind = FsKind::kFile;
      f.node = node_of(st);
      f.path = p;
      // The contents matter only to the log; a run with just a summary is spared reading every
      // file.
      if (g_log >= 0) {
        bool ok;
        f.data = read_file(p, &ok);
        if (!ok) {
          fprintf(stderr, "hu-fsrecord: %s cannot be read\n", p.c_str());
          exit(1);
        }
      }
      emit(f);
    } else {
      // lstat does not follow links, so symbolic links end here too, along with sockets, pipes and
      // devices.
      FsEvent u;
      u.kind = FsKind::kUnknown;
      u.path = p;
      u.data = "neither a file nor a folder";
      emit(u);
    }
  }
}

// ---- the traced program's memory and descriptors ----

bool read_mem(pid_t tid, uint64_t addr, void* out, size_t len) {
  // All or nothing: process_vm_readv may return fewer bytes than asked, so it is repeated until
  // len is reached. On false, out may be partly filled. A length of zero succeeds.
  size_t done = 0;
  while (done < len) {
    struct iovec local = {static_cast<char*>(out) + done, len - done};
    struct iovec remote = {reinterpret_cast<void*>(addr + done), len - done};
    ssize_t n = process_vm_readv(tid, &local, 1, &remote, 1, 0);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

// Returns what could be read up to the terminating zero; a null address or an unreadable first
// byte gives an empty string.
std::string read_string(pid_t tid, uint64_t addr) {
  std::string out;
  char buf[256];
  while (addr && out.size() < PATH_MAX) {
    // A read must not cross into a page that is not mapped.
    size_t room = 4096 - (addr & 4095);
    // For an address ending in 0xf80, 128 bytes are left in the page: that much is read first, and
    // the following reads start on a page boundary with the full 256.
    size_t n = room < sizeof buf ? room : sizeof buf;
    if (!read_mem(tid, addr, buf, n)) break;
    size_t len = strnlen(buf, n);
    out.append(buf, len);
    if (len < n) break;
    addr += n;
  }
  return out;
}

std::string link_text(const std::string& link) {
  char buf[PATH_MAX];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

std::string fd_link(pid_t tid, long fd) { return "/proc/" + std::to_string(tid) + "/fd/" + std::to_string(fd); }

// stat through the /proc link reaches the open file itself, so it works even after the file was
// renamed or removed.
bool fd_stat(pid_t tid, long fd, struct stat* st) { return stat(fd_link(tid, fd).c_str(), st) == 0; }

// The file position of a descriptor, from /proc (after a write: its end).
bool fd_pos(pid_t tid, long fd, uint64_t* pos) {
  bool ok;
  // Depends on the "pos:" line of fdinfo. The thread must still be stopped at the end of its call,
  // or the position may have moved on.
  std::string t = read_file("/proc/" + std::to_string(tid) + "/fdinfo/" + std::to_string(fd), &ok);
  size_t at = t.find("pos:");
  if (at == std::string::npos) return false;
  *pos = strtoull(t.c_str() + at + 4, nullptr, 10);
  return true;
}

// A path as the program named it, made absolute from its folder or dirfd,
// with "." and ".." taken lexically and the folder it names canonical.
std::string abs_path(pid_t tid, long dirfd, const std::string& p) {
  // With the current folder /a/b, "../c/./f" becomes /a/b/../c/./f, then the parts a, c, f. Only
  // the folder /a/c goes through realpath; the last part stays as named, since it may not exist
  // yet or may itself be the link that is renamed or removed.
  std::string full;
  // A dirfd is an int passed in a 64-bit register whose upper half means nothing, so only the low
  // 32 bits are compared with AT_FDCWD.
  if (!p.empty() && p[0] == '/') full = p;
  else if (int(dirfd) == AT_FDCWD) full = link_text("/proc/" + std::to_string(tid) + "/cwd") + "/" + p;
  else full = link_text(fd_link(tid, dirfd)) + "/" + p;
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= full.size()) {
    size_t j = full.find('/', i);
    if (j == std::string::npos) j = full.size();
    std::string c = full.substr(i, j - i);
    if (c == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!c.empty() && c != ".") {
      parts.push_back(c);
    }
    i = j + 1;
  }
  std::string dir;
  for (size_t k = 0; k + 1 < parts.size(); k++) dir += "/" + parts[k];
  if (dir.empty()) dir = "/";
  char real[PATH_MAX];
  // If the folder cannot be resolved, the lexical form is kept.
  if (realpath(dir.c_str(), real)) dir = real;
  std::string base = parts.empty() ? "" : parts.back();
  return dir == "/" ? "/" + base : dir + "/" + base;
}

// ---- the calls ----

struct Call {
  long nr = -1;
  // The argument registers as they were at entry; on_exit_call takes lengths, flags, offsets and
  // buffer addresses from here.
  unsigned long long arg[6] = {};
  std::string path, path2;
  int folder = -1, folder2 = -1;  // the folders path and path2 lie in
  // State from before the call ran. Afterwards nobody can tell whether an open created its file,
  // or what a removed name had been.
  bool existed = false, existed2 = false, is_dir = false;
  FsNode node, node2;
  bool known = false;  // node is a file of the folders
};

// One entry per thread is enough, because a thread is inside one system call at a time. on_entry
// fills it and on_exit_call takes it out.
std::map<pid_t, Call> g_calls;  // by thread: the call whose end is awaited

bool known(const FsNode& n, size_t* folder = nullptr) {
  auto it = g_known.find(n);
  if (it == g_known.end()) return false;
  if (folder) *folder = it->second;
  return true;
}

// Marks in the record a change that it cannot express as one of the other events, so that a reader
// knows the record is incomplete at this point.
void unknown(const std::string& path, const std::string& what, pid_t tid) {
  FsEvent e;
  e.kind = FsKind::kUnknown;
  e.pid = tid;
  e.path = path;
  e.data = what;
  emit(e);
}

// Must run at the entry stop: after a rename or an unlink the old name no longer leads to its
// node. second selects the fields of the target name.
void note_path(Call& c, pid_t tid, long dirfd, uint64_t addr, bool second) {
  std::string p = abs_path(tid, dirfd, read_string(tid, addr));
  struct stat st;
  // lstat, so that a link is noted as itself and not as the file it points to.
  bool there = lstat(p.c_str(), &st) == 0;
  if (second) {
    c.path2 = p;
    c.folder2 = under(p);
    c.existed2 = there;
    if (there) c.node2 = node_of(st);
  } else {
    c.path = p;
    c.folder = under(p);
    c.existed = there;
    if (there) {
      c.node = node_of(st);
      c.is_dir = S_ISDIR(st.st_mode);
      c.known = known(c.node);
    }
  }
}

void note_fd(Call& c, pid_t tid, long fd) {
  struct stat st;
  if (!fd_stat(tid, fd, &st)) return;
  c.node = node_of(st);
  c.is_dir = S_ISDIR(st.st_mode);
  c.known = known(c.node);
  // folder stays -1 for a known file. After note_fd, folder >= 0 therefore means a regular file
  // that lies under the folders but whose making was not recorded, which on_write and the copy
  // calls report.
  if (!c.known && S_ISREG(st.st_mode)) {
    std::string p = link_text(fd_link(tid, fd));
    c.folder = under(p);
    c.path = p;
  }
}

// Runs while the thread is stopped before the kernel carries out the call. It only gathers facts;
// nothing is emitted or counted until the call has succeeded.
void on_entry(pid_t tid) {
  struct user_regs_struct r;
  if (ptrace(PTRACE_GETREGS, tid, nullptr, &r) != 0) return;
  Call c;
  // orig_rax keeps the call number; rax itself is used for the return value.
  c.nr = long(r.orig_rax);
  // The kernel's argument order for x86-64: r10 stands where a function call would use rcx,
  // because the syscall instruction overwrites rcx.
  unsigned long long a[6] = {r.rdi, r.rsi, r.rdx, r.r10, r.r8, r.r9};
  memcpy(c.arg, a, sizeof a);
  switch (c.nr) {
    case SYS_open:
    case SYS_creat: note_path(c, tid, AT_FDCWD, a[0], false); break;
    case SYS_openat:
    case SYS_openat2: note_path(c, tid, long(a[0]), a[1], false); break;
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2:
    case SYS_ftruncate:
    case SYS_fallocate:
    case SYS_fsync:
    case SYS_fdatasync: note_fd(c, tid, long(a[0])); break;
    case SYS_truncate: note_path(c, tid, AT_FDCWD, a[0], false); break;
    case SYS_rename:
      note_path(c, tid, AT_FDCWD, a[0], false);
      note_path(c, tid, AT_FDCWD, a[1], true);
      break;
    case SYS_renameat:
    case SYS_renameat2:
      note_path(c, tid, long(a[0]), a[1], false);
      note_path(c, tid, long(a[2]), a[3], true);
      break;
    case SYS_link:
      note_path(c, tid, AT_FDCWD, a[0], false);
      note_path(c, tid, AT_FDCWD, a[1], true);
      break;
    case SYS_linkat:
      note_path(c, tid, long(a[0]), a[1], false);
      note_path(c, tid, long(a[2]), a[3], true);
      break;
    case SYS_unlink:
    case SYS_rmdir:
    case SYS_mkdir: note_path(c, tid, AT_FDCWD, a[0], false); break;
    case SYS_unlinkat:
    case SYS_mkdirat: note_path(c, tid, long(a[0]), a[1], false); break;
    // Only the new name is looked at, as the second path. The other string is the link's text,
    // which need not name anything.
    case SYS_symlink: note_path(c, tid, AT_FDCWD, a[1], true); break;
    case SYS_symlinkat: note_path(c, tid, long(a[1]), a[2], true); break;
    case SYS_mknod: note_path(c, tid, AT_FDCWD, a[0], false); break;
    case SYS_mknodat: note_path(c, tid, long(a[0]), a[1], false); break;
    // These three calls are noted by the descriptor they write to: the third argument of
    // copy_file_range and splice, the first of sendfile.
    case SYS_copy_file_range: note_fd(c, tid, long(a[2])); break;
    case SYS_sendfile: note_fd(c, tid, long(a[0])); break;
    case SYS_splice: note_fd(c, tid, long(a[2])); break;
    // sync and syncfs need no details, but must still be stored below so that their end is
    // counted.
    default: break;
  }
  g_calls[tid] = c;
}

// The bytes a write of n bytes took from the program.
std::string written(pid_t tid, const Call& c, size_t n, bool vector) {
  // n is the call's result, not the length asked for, so a short write yields just the bytes
  // taken. A return shorter than n tells on_write that the memory could not be read.
  std::string out;
  if (!vector) {
    out.resize(n);
    if (n && !read_mem(tid, c.arg[1], out.data(), n)) out.clear();
    return out;
  }
  // 1024 is the kernel's own limit on the vectors of one call, so a call that succeeded loses
  // nothing by the cap.
  size_t count = size_t(c.arg[2]) > 1024 ? 1024 : size_t(c.arg[2]);
  std::vector<struct iovec> iov(count);
  if (count && !read_mem(tid, c.arg[1], iov.data(), count * sizeof(struct iovec))) return out;
  for (size_t i = 0; i < count && out.size() < n; i++) {
    // The last vector may be used in part: a result of 10 over vectors of 6 and 8 bytes takes 6
    // and then 4.
    size_t take = iov[i].iov_len < n - out.size() ? iov[i].iov_len : n - out.size();
    size_t at = out.size();
    out.resize(at + take);
    if (take && !read_mem(tid, uint64_t(reinterpret_cast<uintptr_t>(iov[i].iov_base)), out.data() + at, take)) {
      out.resize(at);
      break;
    }
  }
  return out;
}

// Expects a result above zero. Writes to files outside the folders are passed over silently.
void on_write(pid_t tid, const Call& c, long result) {
  if (!c.known) {
    if (c.folder >= 0) unknown(c.path, "a write to a file made outside the record", tid);
    return;
  }
  size_t folder = 0;
  known(c.node, &folder);
  // Counted before the log is looked at, so the summary is right without a log and also when the
  // bytes turn out unreadable.
  g_totals.writes++;
  g_totals.bytes[folder] += uint64_t(result);
  if (g_log < 0) return;
  bool vector = c.nr == SYS_writev || c.nr == SYS_pwritev || c.nr == SYS_pwritev2;
  FsEvent e;
  e.kind = FsKind::kWrite;
  e.pid = tid;
  e.node = c.node;
  e.data = written(tid, c, size_t(result), vector);
  if (e.data.size() != size_t(result)) {
    unknown(link_text(fd_link(tid, long(c.arg[0]))), "a write whose bytes could not be read", tid);
    return;
  }
  // pwritev2 with the offset -1 writes at the file position like writev, so it does not count as
  // positioned.
  bool positioned = c.nr == SYS_pwrite64 || c.nr == SYS_pwritev || (c.nr == SYS_pwritev2 && int64_t(c.arg[3]) != -1);
  uint64_t pos = 0;
  if (positioned) {
    e.offset = c.arg[3];
  } else if (fd_pos(tid, long(c.arg[0]), &pos) && pos >= uint64_t(result)) {
    // The position now stands at the end of the write: 4096 after 512 bytes means it began at
    // 3584. This also holds for a file opened to append, whose start is not known at entry.
    e.offset = pos - uint64_t(result);
  } else {
    unknown(link_text(fd_link(tid, long(c.arg[0]))), "a write whose offset could not be read", tid);
    return;
  }
  emit(e);
}

void on_exit_call(pid_t tid) {
  auto it = g_calls.find(tid);
  if (it == g_calls.end()) return;
  // Copied and erased before anything can return, so that no path leaves a stale entry for the
  // thread's next call.
  Call c = it->second;
  g_calls.erase(it);
  struct user_regs_struct r;
  if (ptrace(PTRACE_GETREGS, tid, nullptr, &r) != 0) return;
  long result = long(r.rax);
  // A raw system call returns a negative error number on failure; such calls get no event and no
  // count.
  if (result < 0) return;
  FsEvent e;
  e.pid = tid;
  switch (c.nr) {
    case SYS_open:
    case SYS_creat:
    case SYS_openat:
    case SYS_openat2: {
      if (c.folder < 0) return;
      struct stat st;
      if (!fd_stat(tid, result, &st)) return;
      // creat has its flags built in, open has them second and openat third. For openat2 the third
      // argument is an address, replaced below by the flags read from there.
      uint64_t flags = c.nr == SYS_creat ? O_CREAT | O_TRUNC : c.nr == SYS_open ? c.arg[1] : c.arg[2];
      if (c.nr == SYS_openat2) {
        uint64_t how = 0;
        read_mem(tid, c.arg[2], &how, sizeof how);  // struct open_how begins with its flags
        flags = how;
      }
      // existed comes from the entry stop, so a name that was absent and is now a regular file was
      // created by this call. A file that existed gives an event only if it is not in g_known or
      // was truncated; plain opens leave no trace.
      if (!c.existed && S_ISREG(st.st_mode)) {
        e.kind = FsKind::kCreate;
        e.node = node_of(st);
        e.path = c.path;
        g_known[e.node] = size_t(c.folder);
        emit(e);
      } else if (c.existed && S_ISREG(st.st_mode) && !known(node_of(st))) {
        unknown(c.path, "an open of a file made outside the record", tid);
      } else if (c.existed && (flags & O_TRUNC) && known(node_of(st)) && S_ISREG(st.st_mode)) {
        e.kind = FsKind::kResize;
        e.node = node_of(st);
        e.offset = 0;
        emit(e);
      }
      return;
    }
    case SYS_write:
    case SYS_pwrite64:
    case SYS_writev:
    case SYS_pwritev:
    case SYS_pwritev2:
      // A write of zero bytes changes nothing and is not counted.
      if (result > 0) on_write(tid, c, result);
      return;
    case SYS_truncate:
    case SYS_ftruncate:
      if (!c.known) return;
      e.kind = FsKind::kResize;
      e.node = c.node;
      // The new length is the second argument of both truncate and ftruncate.
      e.offset = c.arg[1];
      emit(e);
      return;
    case SYS_fallocate: {
      if (!c.known) return;
      struct stat st;
      // Keeping the size is the only flag tolerated, and alone it gives no event since the visible
      // contents stay the same. With no flags the size is read back, because fallocate never
      // shrinks: asking for 50 bytes of a 100-byte file leaves 100.
      if ((c.arg[1] & ~uint64_t(FALLOC_FL_KEEP_SIZE)) != 0) {
        unknown(link_text(fd_link(tid, long(c.arg[0]))), "a fallocate that punches, zeroes or moves", tid);
      } else if (!(c.arg[1] & FALLOC_FL_KEEP_SIZE) && fd_stat(tid, long(c.arg[0]), &st)) {
        e.kind = FsKind::kResize;
        e.node = c.node;
        e.offset = uint64_t(st.st_size);
        emit(e);
      }
      return;
    }
    case SYS_fsync:
    case SYS_fdatasync:
      // Counted before the check for known files, since the total covers syncs of any file.
      g_totals.syncs++;
      if (!c.known) return;
      e.kind = FsKind::kSync;
      e.node = c.node;
      emit(e);
      return;
    case SYS_sync:
    case SYS_syncfs:
      g_totals.syncs++;
      // syncfs is recorded like sync, whichever file system its descriptor names.
      e.kind = FsKind::kSyncAll;
      emit(e);
      return;
    case SYS_rename:
    case SYS_renameat:
    case SYS_renameat2:
      if (c.folder < 0 && c.folder2 < 0) return;
      if (c.nr == SYS_renameat2 && (c.arg[4] & RENAME_EXCHANGE)) {
        unknown(c.path, "a rename that exchanges two names", tid);
        return;
      }
      if (c.folder < 0) {
        // The moved file's contents were never recorded, so a plain rename event would leave a
        // reader without its bytes.
        unknown(c.path2, "a file moved in from outside the folders", tid);
        return;
      }
      e.kind = FsKind::kRename;
      e.node = c.node;
      e.path = c.path;
      e.path2 = c.folder2 >= 0 ? c.path2 : std::string();  // moved out: gone from the folders
      // The file that the rename replaced; its node could only be had at entry, while the name
      // still led to it.
      if (c.existed2) e.node2 = c.node2;
      emit(e);
      return;
    case SYS_link:
    case SYS_linkat:
      if (c.folder2 < 0) return;
      // As with a move from outside, the bytes behind the new name are not in the record.
      if (!c.known) {
        unknown(c.path2, "a link to a file outside the folders", tid);
        return;
      }
      e.kind = FsKind::kLink;
      e.node = c.node;
      e.path = c.path;
      e.path2 = c.path2;
      emit(e);
      return;
    case SYS_unlink:
    case SYS_unlinkat:
    case SYS_rmdir:
      if (c.folder < 0) return;
      // is_dir was noted at entry, as the name is gone by now. It also covers unlinkat, which
      // removes either kind depending on its flags.
      e.kind = c.is_dir ? FsKind::kRmdir : FsKind::kUnlink;
      e.node = c.node;
      e.path = c.path;
      emit(e);
      return;
    case SYS_mkdir:
    case SYS_mkdirat: {
      if (c.folder < 0) return;
      struct stat st;
      // The new folder's node exists only after the call, so it is looked up here and not at
      // entry.
      if (lstat(c.path.c_str(), &st) != 0) return;
      e.kind = FsKind::kMkdir;
      e.node = node_of(st);
      e.path = c.path;
      g_known[e.node] = size_t(c.folder);
      emit(e);
      return;
    }
    case SYS_symlink:
    case SYS_symlinkat:
      if (c.folder2 >= 0) unknown(c.path2, "a symbolic link", tid);
      return;
    case SYS_mknod:
    case SYS_mknodat:
      if (c.folder >= 0) unknown(c.path, "a special file", tid);
      return;
    case SYS_copy_file_range:
    case SYS_sendfile:
    case SYS_splice:
      if (c.known || c.folder >= 0) unknown(c.path, "a copy into a file that no write shows", tid);
      return;
    default: return;
  }
}

// ---- the program under the trace ----

const long kTraced[] = {SYS_open,      SYS_openat,    SYS_creat,         SYS_openat2,  SYS_write,    SYS_pwrite64,
                        SYS_writev,    SYS_pwritev,   SYS_pwritev2,      SYS_truncate, SYS_ftruncate, SYS_fallocate,
                        SYS_fsync,     SYS_fdatasync, SYS_sync,          SYS_syncfs,   SYS_rename,   SYS_renameat,
                        SYS_renameat2, SYS_link,      SYS_linkat,        SYS_unlink,   SYS_unlinkat, SYS_rmdir,
                        SYS_mkdir,     SYS_mkdirat,   SYS_symlink,       SYS_symlinkat, SYS_mknod,   SYS_mknodat,
                        SYS_sendfile,  SYS_splice,    SYS_copy_file_range};

// Builds the filter from kTraced: a listed call stops for the recorder, any other runs at full
// speed. To record a further call, add it to kTraced and give it a case in both on_entry and
// on_exit_call.
std::vector<struct sock_filter> filter() {
  std::vector<struct sock_filter> f;
  const size_t n = sizeof kTraced / sizeof kTraced[0];
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)));
  f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, uint8_t(n + 2)));
  f.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
  // A jump offset counts the instructions skipped after the jump. With the 33 calls listed, the
  // first comparison skips 33, the other 32 and the allowing return, and lands on the tracing
  // return; the last skips just one. Offsets are eight bits wide, which limits the length of the
  // list.
  for (size_t i = 0; i < n; i++)
    f.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, uint32_t(kTraced[i]), uint8_t(n - i), 0));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
  f.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRACE));
  return f;
}

void pass_on(int sig) {
  // Runs as a signal handler, so it does no more than kill or store a number.
  if (g_main > 0) kill(pid_t(g_main), sig);
  else g_early_stop = sig;
}

// Whether this machine lets a child be traced under the filter: a child
// tries each step and ends; the reason of the first refused step otherwise.
bool can_trace(std::string* why) {
  // The child goes through the same steps as the one in run; a step added there belongs here too,
  // or this check may promise what run cannot do.
  std::vector<struct sock_filter> f = filter();
  struct sock_fprog prog = {uint16_t(f.size()), f.data()};
  int p[2];
  // The pipe carries the text of a refused step from the child. An empty pipe means that it
  // reported none.
  if (pipe2(p, O_CLOEXEC) != 0) {
    *why = std::string("pipe: ") + strerror(errno);
    return false;
  }
  pid_t child = fork();
  if (child < 0) {
    *why = std::string("fork: ") + strerror(errno);
    close(p[0]);
    close(p[1]);
    return false;
  }
  if (child == 0) {
    close(p[0]);
    const char* step = nullptr;
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      step = "ptrace";
    } else {
      // Gives the parent a stop at which to try the trace options, before the filter is in place.
      raise(SIGSTOP);
      if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) step = "no_new_privs";
      else if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) step = "seccomp";
    }
    if (step != nullptr) {
      char line[160];
      int n = snprintf(line, sizeof line, "%s: %s", step, strerror(errno));
      if (n > 0 && write(p[1], line, size_t(n)) < 0) _exit(2);
      _exit(1);
    }
    _exit(0);
  }
  // With the parent's writing end closed, the read below meets the end of the pipe once the child
  // is gone, instead of waiting forever.
  close(p[1]);
  int status = 0;
  bool ok = false;
  pid_t w = waitpid(child, &status, __WALL);
  if (w == child && WIFSTOPPED(status)) {
    long opts = PTRACE_O_TRACESECCOMP | PTRACE_O_EXITKILL;
    if (ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(opts)) != 0)
      *why = std::string("ptrace options: ") + strerror(errno);
    // Resumed even if the options were refused, so that the child ends and is collected; why is
    // already set then and keeps ok false.
    ptrace(PTRACE_CONT, child, nullptr, nullptr);
    while ((w = waitpid(child, &status, __WALL)) == child && !WIFEXITED(status) && !WIFSIGNALED(status))
      ptrace(PTRACE_CONT, child, nullptr, nullptr);
    ok = w == child && why->empty() && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }
  char buf[160];
  ssize_t n = read(p[0], buf, sizeof buf - 1);
  close(p[0]);
  if (!ok && why->empty()) *why = n > 0 ? std::string(buf, size_t(n)) : "the traced child did not start";
  return ok;
}

int run(char** cmd) {
  // prog points into f, so f must stay alive and unchanged until the child has installed the
  // filter.
  std::vector<struct sock_filter> f = filter();
  struct sock_fprog prog = {uint16_t(f.size()), f.data()};
  // An existing value is extended, not replaced: "a=1" becomes "a=1:detect_leaks=0".
  std::string asan = getenv("ASAN_OPTIONS") ? getenv("ASAN_OPTIONS") : "";
  asan += (asan.empty() ? "" : ":") + std::string("detect_leaks=0");
  g_started = now_s();
  // Taken from before the program exists: a stop at any moment reaches it
  // (and the summary is written), never ends the recorder by the default
  // action with the program left stopped under a trace that is gone.
  struct sigaction sa {};
  sa.sa_handler = pass_on;
  sa.sa_flags = SA_RESTART;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
  pid_t child = fork();
  if (child < 0) {
    fprintf(stderr, "hu-fsrecord: fork: %s\n", strerror(errno));
    return 1;
  }
  if (child == 0) {
    // Until the exec the child would otherwise run pass_on itself, which would merely store the
    // signal in the child's own copy of g_early_stop.
    for (int s : {SIGTERM, SIGINT, SIGHUP}) signal(s, SIG_DFL);
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      fprintf(stderr, "hu-fsrecord: cannot be traced: %s\n", strerror(errno));
      _exit(126);
    }
    raise(SIGSTOP);  // the options are set before the filter can stop anything
    // The kernel lets an unprivileged process install a filter only after no_new_privs. Both
    // survive exec and are inherited, so everything the program starts is filtered as well.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) {
      fprintf(stderr, "hu-fsrecord: no seccomp filter: %s\n", strerror(errno));
      _exit(126);
    }
    execvp(cmd[0], cmd);
    fprintf(stderr, "hu-fsrecord: %s: %s\n", cmd[0], strerror(errno));
    _exit(127);
  }
  if (!g_summary_path.empty()) {
    // The summary is written while the program makes no call all the same:
    // the tick ends the wait for the program.
    struct sigaction tick {};
    // A handler that does nothing, set without SA_RESTART, makes waitpid return EINTR; an ignored
    // signal would not.
    tick.sa_handler = [](int) {};
    sigaction(SIGALRM, &tick, nullptr);
    struct itimerval every = {{1, 0}, {1, 0}};
    setitimer(ITIMER_REAL, &every, nullptr);
  }

  int status = 0;
  pid_t first;
  // The tick may already interrupt this wait.
  while ((first = waitpid(child, &status, __WALL)) < 0 && errno == EINTR) {
  }
  if (first != child || !WIFSTOPPED(status)) {
    fprintf(stderr, "hu-fsrecord: %s did not start under the trace\n", cmd[0]);
    return 126;
  }
  // TRACESYSGOOD adds 0x80 to the signal of a call's stop, telling it from a real SIGTRAP. The
  // fork, vfork and clone options attach new tasks by themselves, and EXITKILL ends the traced
  // tasks if the recorder goes away.
  long opts = PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACESECCOMP | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK |
              PTRACE_O_TRACECLONE | PTRACE_O_TRACEEXEC | PTRACE_O_EXITKILL;
  if (ptrace(PTRACE_SETOPTIONS, child, nullptr, reinterpret_cast<void*>(opts)) != 0) {
    fprintf(stderr, "hu-fsrecord: ptrace options: %s\n", strerror(errno));
    kill(child, SIGKILL);
    return 126;
  }
  std::set<pid_t> seen = {child};  // tasks whose first stop has come
  ptrace(PTRACE_CONT, child, nullptr, nullptr);
  // Past its first stop: a stop signal now reaches the program as any other.
  g_main = child;
  // g_main is set before this look: a signal arriving in between goes straight to the program. The
  // other way round, one could be stored after the look and be lost.
  if (g_early_stop) kill(child, g_early_stop);
  int exit_status = 0;
  for (;;) {
    // Waits for every traced task at once; __WALL includes threads, which a plain wait leaves out.
    // Each stopped task stays stopped until the ptrace at the foot of the loop resumes it.
    pid_t tid = waitpid(-1, &status, __WALL);
    if (tid < 0) {
      // EINTR is usually the tick; any other error means there is nothing left to wait for.
      if (errno != EINTR) break;
      write_summary(false);
      continue;
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      g_calls.erase(tid);
      seen.erase(tid);
      // The loop ends with the main program, even if tasks it started still run; EXITKILL ends
      // those when the recorder exits.
      if (tid == child) {
        // The shell's convention for a death by signal: SIGKILL, 9, gives 137.
        exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    int sig = WSTOPSIG(status);
    // ptrace puts its event number above the usual 16 bits of the status; it is 0 for an ordinary
    // signal.
    int event = status >> 16;
    long resume = PTRACE_CONT;
    int deliver = 0;
    if (sig == SIGTRAP && event == PTRACE_EVENT_SECCOMP) {
      on_entry(tid);
      resume = PTRACE_SYSCALL;  // the next stop is the call's end
    } else if (sig == (SIGTRAP | 0x80)) {
      on_exit_call(tid);
      // A busy program can keep the recorder out of waitpid when the tick comes, so the summary
      // gets its chance here as well.
      write_summary(false);
    } else if (sig == SIGTRAP && event != 0) {
      if (event == PTRACE_EVENT_EXEC) {
        // When a thread other than the first calls exec, it takes over the process's id and the
        // other threads vanish. The message holds its former id; calls noted under either id will
        // never see their end.
        unsigned long former = 0;
        ptrace(PTRACE_GETEVENTMSG, tid, nullptr, &former);
        g_calls.erase(pid_t(former));
        g_calls.erase(tid);
        seen.insert(tid);
      }
    } else if (!seen.count(tid)) {
      seen.insert(tid);  // a new task's first stop, made by the trace
      // The attaching SIGSTOP is swallowed, since delivering it would really stop the new task.
      // Any other signal is the task's own and is passed on.
      if (sig != SIGSTOP) deliver = sig;
    } else {
      siginfo_t si;
      // A group stop has no signal to deliver; a signal stop passes it on.
      if (ptrace(PTRACE_GETSIGINFO, tid, nullptr, &si) == 0) deliver = sig;
    }
    // The event and system call stops leave deliver at 0, so the SIGTRAPs made by the trace never
    // reach the program.
    ptrace(resume == PTRACE_SYSCALL ? PTRACE_SYSCALL : PTRACE_CONT, tid, nullptr,
           reinterpret_cast<void*>(long(deliver)));
  }
  write_summary(true);
  return exit_status;
}

}  // namespace

int main(int argc, char** argv) {
  hu_usage_check(argc, argv, kUsage, "+--log= --summary= --under= --or-untraced");
  std::string log;
  bool or_untraced = false;
  int i = 1;
  // Ends at the first argument that is not an option of the recorder, so the program's own options
  // are left to it.
  for (; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--") {
      i++;
      break;
    }
    if (a == "--log") log = argv[++i];
    else if (a == "--summary") g_summary_path = argv[++i];
    else if (a == "--under") g_under.push_back(argv[++i]);
    else if (a == "--or-untraced") or_untraced = true;
    else break;
  }
  if (i >= argc) {
    fprintf(stderr, "hu-fsrecord: no program to run\n");
    return hu_usage_fail(kUsage);
  }
  if (g_under.empty()) {
    fprintf(stderr, "hu-fsrecord: no folder to record (--under)\n");
    return hu_usage_fail(kUsage);
  }
  // Must be canonical because under compares text, and abs_path delivers paths whose folder has
  // been through realpath.
  for (std::string& u : g_under) {
    if (hu_usage_need_folder(argv[0], u.c_str()) != 0) return 1;
    char real[PATH_MAX];
    if (!realpath(u.c_str(), real)) return 1;
    u = real;
  }
  g_totals.bytes.assign(g_under.size(), 0);
  std::string why;
  // Tried before the log is opened, so an unrecorded run leaves the log file untouched.
  if (or_untraced && !can_trace(&why)) {
    // The program's own work goes on; only the figures are missing, and the
    // summary says so rather than show nothing as zero.
    fprintf(stderr, "hu-fsrecord: cannot trace here (%s): %s runs unrecorded\n", why.c_str(), argv[i]);
    if (!g_summary_path.empty()) {
      FILE* f = fopen(g_summary_path.c_str(), "we");
      if (f == nullptr || fprintf(f, "untraced %s\n", why.c_str()) < 0 || fclose(f) != 0) {
        fprintf(stderr, "hu-fsrecord: %s: %s\n", g_summary_path.c_str(), strerror(errno));
        return 1;
      }
    }
    // Replaces the recorder itself, so the program's status and signals need no passing on.
    execvp(argv[i], argv + i);
    fprintf(stderr, "hu-fsrecord: %s: %s\n", argv[i], strerror(errno));
    return 127;
  }
  if (!log.empty()) {
    // O_APPEND puts each write at the current end, so events and the marks a test adds do not
    // overwrite each other. O_CLOEXEC keeps the log out of the program's descriptors.
    g_log = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (g_log < 0) {
      fprintf(stderr, "hu-fsrecord: %s: %s\n", log.c_str(), strerror(errno));
      return 1;
    }
  }
  // Must come before run: the events only make sense on top of the starting contents, and files
  // missing from g_known would be reported as made outside the record.
  for (size_t k = 0; k < g_under.size(); k++) snapshot(g_under[k], k);
  return run(argv + i);
}
