// SQLite VFSs whose files are opened by the fixed-name rules.
//
// SQLite's unix VFS opens files through its table of system calls; "open"
// there is replaced by one that, while a file of these VFSs is being opened
// on this thread, opens it with hu_fixed_open (with the VFS's options) and
// otherwise does what the system's open does. The database and its journal
// or WAL are opened in xOpen; the WAL's shared-memory file in xShmMap, so
// the files of these VFSs carry methods of their own that mark that call too.
#include <hu/fixedfile.h>
#include <hu/fixedsqlite.h>

#include <sqlite3.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <mutex>

namespace {

// The process's own databases, and those another program keeps (any
// owner; a link at one of their names is that program's to deal with).
const char kName[] = "hu-fixed";
const char kTheirsName[] = "hu-fixed-theirs";
const unsigned kOwnOptions = 0;
const unsigned kTheirsOptions = HU_FIXED_ANY_OWNER | HU_FIXED_KEEP_LINK;

using OpenCall = int (*)(const char*, int, int);

sqlite3_vfs* g_unix = nullptr;
OpenCall g_system_open = nullptr;
sqlite3_vfs g_vfs;
sqlite3_vfs g_theirs;
bool g_registered = false;
bool g_theirs_registered = false;

// Opens of these VFSs' files running on this thread, and their options.
thread_local int t_fixed = 0;
thread_local unsigned t_options = 0;

struct Mark {
  explicit Mark(unsigned options) : was_(t_options) {
    t_fixed++;
    t_options = options;
  }
  ~Mark() {
    t_fixed--;
    t_options = was_;
  }
  Mark(const Mark&) = delete;
  Mark& operator=(const Mark&) = delete;

 private:
  unsigned was_;
};

int fixed_open(const char* path, int flags, int mode) {
  // SQLite keeps descriptors 0 to 2 from its files by opening /dev/null.
  if (!t_fixed || !path || strcmp(path, "/dev/null") == 0) return g_system_open(path, flags, mode);
  return hu_fixed_open(path, flags, (mode_t)mode, t_options);
}

// A file of these VFSs: its methods, the unix VFS's file, the VFS's options.
struct File {
  sqlite3_file base;
  sqlite3_file* real;
  unsigned options;
};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real; }

int f_close(sqlite3_file* f) {
  const int rc = real(f)->pMethods ? real(f)->pMethods->xClose(real(f)) : SQLITE_OK;
  f->pMethods = nullptr;
  return rc;
}
int f_read(sqlite3_file* f, void* b, int n, sqlite3_int64 at) { return real(f)->pMethods->xRead(real(f), b, n, at); }
int f_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 at) {
  return real(f)->pMethods->xWrite(real(f), b, n, at);
}
int f_truncate(sqlite3_file* f, sqlite3_int64 size) { return real(f)->pMethods->xTruncate(real(f), size); }
int f_sync(sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); }
int f_size(sqlite3_file* f, sqlite3_int64* size) { return real(f)->pMethods->xFileSize(real(f), size); }
int f_lock(sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); }
int f_unlock(sqlite3_file* f, int level) { return real(f)->pMethods->xUnlock(real(f), level); }
int f_reserved(sqlite3_file* f, int* out) { return real(f)->pMethods->xCheckReservedLock(real(f), out); }
int f_control(sqlite3_file* f, int op, void* arg) { return real(f)->pMethods->xFileControl(real(f), op, arg); }
int f_sector(sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); }
int f_device(sqlite3_file* f) { return real(f)->pMethods->xDeviceCharacteristics(real(f)); }

bool has(sqlite3_file* f, int version) { return real(f)->pMethods->iVersion >= version; }

int f_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  if (!has(f, 2)) return SQLITE_IOERR_SHMMAP;
  Mark mark(reinterpret_cast<File*>(f)->options);  // the shared-memory file is opened here
  return real(f)->pMethods->xShmMap(real(f), region, size, extend, out);
}
int f_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
  return has(f, 2) ? real(f)->pMethods->xShmLock(real(f), offset, n, flags) : SQLITE_IOERR_SHMLOCK;
}
void f_shm_barrier(sqlite3_file* f) {
  if (has(f, 2)) real(f)->pMethods->xShmBarrier(real(f));
}
int f_shm_unmap(sqlite3_file* f, int remove) {
  return has(f, 2) ? real(f)->pMethods->xShmUnmap(real(f), remove) : SQLITE_OK;
}
int f_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
  if (!has(f, 3)) {
    *out = nullptr;
    return SQLITE_OK;
  }
  return real(f)->pMethods->xFetch(real(f), at, n, out);
}
int f_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
  return has(f, 3) ? real(f)->pMethods->xUnfetch(real(f), at, p) : SQLITE_OK;
}

sqlite3_io_methods methods() {
  sqlite3_io_methods m{};
  m.iVersion = 3;
  m.xClose = f_close;
  m.xRead = f_read;
  m.xWrite = f_write;
  m.xTruncate = f_truncate;
  m.xSync = f_sync;
  m.xFileSize = f_size;
  m.xLock = f_lock;
  m.xUnlock = f_unlock;
  m.xCheckReservedLock = f_reserved;
  m.xFileControl = f_control;
  m.xSectorSize = f_sector;
  m.xDeviceCharacteristics = f_device;
  m.xShmMap = f_shm_map;
  m.xShmLock = f_shm_lock;
  m.xShmBarrier = f_shm_barrier;
  m.xShmUnmap = f_shm_unmap;
  m.xFetch = f_fetch;
  m.xUnfetch = f_unfetch;
  return m;
}
const sqlite3_io_methods g_methods = methods();

constexpr int kRealOffset = (sizeof(File) + 7) & ~7;

int v_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  auto* file = reinterpret_cast<File*>(f);
  file->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + kRealOffset);
  file->real->pMethods = nullptr;
  file->options = *static_cast<const unsigned*>(vfs->pAppData);
  f->pMethods = nullptr;
  int rc;
  {
    Mark mark(file->options);
    rc = g_unix->xOpen(g_unix, name, file->real, flags, out_flags);
  }
  // A file that did not open has no methods, and SQLite does not close it.
  if (file->real->pMethods) f->pMethods = &g_methods;
  return rc;
}
int v_delete(sqlite3_vfs*, const char* name, int sync_dir) { return g_unix->xDelete(g_unix, name, sync_dir); }
int v_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_unix->xAccess(g_unix, name, flags, out); }
int v_full(sqlite3_vfs*, const char* name, int n, char* out) { return g_unix->xFullPathname(g_unix, name, n, out); }
void* v_dlopen(sqlite3_vfs*, const char* name) { return g_unix->xDlOpen(g_unix, name); }
void v_dlerror(sqlite3_vfs*, int n, char* out) { g_unix->xDlError(g_unix, n, out); }
void (*v_dlsym(sqlite3_vfs*, void* h, const char* sym))(void) { return g_unix->xDlSym(g_unix, h, sym); }
void v_dlclose(sqlite3_vfs*, void* h) { g_unix->xDlClose(g_unix, h); }
int v_random(sqlite3_vfs*, int n, char* out) { return g_unix->xRandomness(g_unix, n, out); }
int v_sleep(sqlite3_vfs*, int us) { return g_unix->xSleep(g_unix, us); }
int v_time(sqlite3_vfs*, double* out) { return g_unix->xCurrentTime(g_unix, out); }
int v_last_error(sqlite3_vfs*, int n, char* out) { return g_unix->xGetLastError(g_unix, n, out); }
int v_time64(sqlite3_vfs*, sqlite3_int64* out) { return g_unix->xCurrentTimeInt64(g_unix, out); }

void fill(sqlite3_vfs* v, const char* name, const unsigned* options) {
  v->iVersion = 2;
  v->szOsFile = kRealOffset + g_unix->szOsFile;
  v->mxPathname = g_unix->mxPathname;
  v->zName = name;
  v->pAppData = const_cast<unsigned*>(options);
  v->xOpen = v_open;
  v->xDelete = v_delete;
  v->xAccess = v_access;
  v->xFullPathname = v_full;
  v->xDlOpen = v_dlopen;
  v->xDlError = v_dlerror;
  v->xDlSym = v_dlsym;
  v->xDlClose = v_dlclose;
  v->xRandomness = v_random;
  v->xSleep = v_sleep;
  v->xCurrentTime = v_time;
  v->xGetLastError = v_last_error;
  v->xCurrentTimeInt64 = v_time64;
}

void register_vfs() {
  if (sqlite3_initialize() != SQLITE_OK) return;
  g_unix = sqlite3_vfs_find("unix");
  if (!g_unix || g_unix->iVersion < 3 || !g_unix->xGetSystemCall || !g_unix->xSetSystemCall) return;
  g_system_open = reinterpret_cast<OpenCall>(g_unix->xGetSystemCall(g_unix, "open"));
  if (!g_system_open) return;
  fill(&g_vfs, kName, &kOwnOptions);
  fill(&g_theirs, kTheirsName, &kTheirsOptions);
  // The same call for every unix VFS: it differs from the system's only
  // while a file of these is being opened.
  if (g_unix->xSetSystemCall(g_unix, "open", reinterpret_cast<sqlite3_syscall_ptr>(fixed_open)) != SQLITE_OK) return;
  g_registered = sqlite3_vfs_register(&g_vfs, 0) == SQLITE_OK;
  g_theirs_registered = sqlite3_vfs_register(&g_theirs, 0) == SQLITE_OK;
}

std::once_flag g_once;

}  // namespace

extern "C" const char* hu_fixed_sqlite_vfs(void) {
  std::call_once(g_once, register_vfs);
  return g_registered ? kName : nullptr;
}

extern "C" const char* hu_fixed_sqlite_vfs_theirs(void) {
  std::call_once(g_once, register_vfs);
  return g_theirs_registered ? kTheirsName : nullptr;
}
