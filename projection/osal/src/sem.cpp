// Semaphores (unnamed and file-backed named ones), dynamic loading and IPC keys.
#include <hu/clock.h>
#include <hu/nothrow.h>
#include <hu/devfile.h>
#include <hu/fixedfile.h>
#include <hu/tmpfile.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "osal_internal.h"
#include "shm_table.h"

namespace {

constexpr const char* kSem = "OMRA_OSAL";
constexpr const char* kDl = "OSAL_DL";
constexpr const char* kMq = "OSAL_MSG_QUEUE";
constexpr const char* kShm = "OMRA_OSAL_SHARED_MEM";

constexpr const char* kKeyGenFile = "/sdcard/key_gen_file.txt";
constexpr const char* kShmIndexFile = "/sdcard/shm_key_index_file.txt";
constexpr const char* kShmKeyGenFile = "/sdcard/shm_key_gen_file.txt";

constexpr mode_t kSemFileMode = 0664;
constexpr mode_t kIndexFileMode = 0664;
constexpr mode_t kKeyGenFileMode = 0644;

}  // namespace

// ------------------------------------------------------- unnamed semaphores

extern "C" OMRA_Status omra_osal_semaphore_create(sem_t* psSem, OMRA_INT32 iShared, OMRA_UINT32 uiValue) {
  if (!psSem || sem_init(psSem, iShared, uiValue) != 0) {
    OSAL_LOG(1, kSem, "Creation of semaphore failed with errno %d\n", psSem ? errno : EINVAL);
    return OMRA_FAILURE;
  }
  return OMRA_SUCCESS;
}

extern "C" OSAL_CANCEL_PATH OMRA_Status omra_osal_semaphore_wait(sem_t* psSem) {
  if (!psSem || sem_wait(psSem) != 0) {
    OSAL_LOG(1, kSem, "Semaphore lock failed with errno %d\n", psSem ? errno : EINVAL);
    return OMRA_FAILURE;
  }
  return OMRA_SUCCESS;
}

extern "C" OSAL_CANCEL_PATH OMRA_Status omra_osal_semaphore_timedwait(sem_t* psSem, OMRA_UINT64 ulDeadlineMs) {
  if (!psSem) {
    OSAL_LOG(1, kSem, "Semaphore timewait failed with errno %d\n", EINVAL);
    return OMRA_FAILURE;
  }
  // The deadline is a time of day; what is left of it is waited for on the
  // monotonic clock, so a step of the wall clock during the wait moves it
  // neither way.
  constexpr uint64_t kFarMs = (uint64_t)INT64_MAX / 2 / 1000000;  // past 2100: no overflow below
  const int64_t left_ns = (int64_t)std::min<uint64_t>(ulDeadlineMs, kFarMs) * 1000000 - hu_clock_realtime_ns();
  const int64_t deadline = hu_clock_monotonic_ns() + std::max<int64_t>(left_ns, 0);
  const struct timespec ts = {(time_t)(deadline / 1000000000), (long)(deadline % 1000000000)};
  int e = hu_sem_timedwait_cancellable(psSem, CLOCK_MONOTONIC, &ts);
  if (e != 0) {
    // A time-out is how callers' bounded waits normally end: detail, not error.
    OSAL_LOG(e == ETIMEDOUT ? 4 : 1, kSem, "Semaphore timewait failed with errno %d\n", e);
    return e == ETIMEDOUT ? OMRA_SEM_TIMEOUT : OMRA_FAILURE;
  }
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_osal_semaphore_post(sem_t* psSem) {
  if (!psSem || sem_post(psSem) != 0) {
    OSAL_LOG(1, kSem, "Semaphore unlock failed with errno %d\n", psSem ? errno : EINVAL);
    return OMRA_FAILURE;
  }
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_osal_semaphore_get_value(sem_t* psSem, OMRA_INT32* piValue) {
  OSAL_LOG(6, kSem, "++Entered \n");
  OSAL_LOG(5, kSem, "pvSemaphore : %p \n", (void*)psSem);
  if (!psSem || !piValue) {
    OSAL_LOG(1, kSem, "Invalid argument passed \n");
    return OMRA_INVALID_PARAM;
  }
  int v = 0;
  if (sem_getvalue(psSem, &v) != 0) {
    OSAL_LOG(1, kSem, "Failed to get semaphore value , errno : 0x%x.\n", errno);
    return OMRA_FAILURE;
  }
  *piValue = v;
  OSAL_LOG(6, kSem, "--Exiting \n");
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_osal_semaphore_trywait(sem_t* psSem) {
  if (!psSem) {
    OSAL_LOG(1, kSem, "Invalid argument passed \n");
    return OMRA_INVALID_PARAM;
  }
  if (sem_trywait(psSem) != 0) {
    OSAL_LOG(1, kSem, "sem_trywait failed , errno : 0x%x.\n", errno);
    return OMRA_FAILURE;
  }
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_osal_semaphore_destroy(sem_t* psSem) {
  if (!psSem) {
    OSAL_LOG(1, kSem, "Invalid argument passed \n");
    return OMRA_INVALID_PARAM;
  }
  if (sem_destroy(psSem) != 0) {
    OSAL_LOG(1, kSem, "sem_destroy failed , errno : 0x%x.\n", errno);
    return OMRA_FAILURE;
  }
  return OMRA_SUCCESS;
}

// --------------------------------------------------------- named semaphores

extern "C" OMRA_Status omra_semaphore_key_create(void) { return OMRA_SUCCESS; }

namespace {

// Maps an existing semaphore file; null, with a line naming what failed,
// when it is not a whole semaphore or cannot be mapped.
sem_t* map_existing(int fd, const char* name) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < (off_t)sizeof(sem_t)) {
    OSAL_LOG(1, kSem, "Semaphore file %s: not a whole semaphore\n", name);
    return nullptr;
  }
  void* p = mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    OSAL_LOG(1, kSem, "Semaphore file %s: mapping it failed: %s\n", name, strerror(errno));
    return nullptr;
  }
  return static_cast<sem_t*>(p);
}

// Writes n zero bytes at the start of a new file; false (errno set) when
// the file system could not take them all.
bool write_zeros(int fd, size_t n) {
  static const char zeros[64] = {};
  size_t done = 0;
  while (done < n) {
    size_t chunk = n - done < sizeof zeros ? n - done : sizeof zeros;
    ssize_t w = pwrite(fd, zeros, chunk, (off_t)done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = ENOSPC;
      return false;
    }
    done += (size_t)w;
  }
  return true;
}

// A handle names an entry of this process's table of mapped semaphores,
// never an address. The calls on a handle hold its entry while they run;
// delete takes the entry out of the table and marks it closing: an acquire
// waiting on it gives up (it looks every kCloseCheckNs, since a semaphore
// other processes share cannot be posted just to wake it), and the mapping
// goes with the last call.
struct NamedSem {
  sem_t* sem;
  std::atomic<bool> closing{false};
  explicit NamedSem(sem_t* s) : sem(s) {}
  ~NamedSem() {
    if (munmap(sem, sizeof(sem_t)) != 0) OSAL_LOG(1, kSem, "Deleting the semaphore failed. errno is 0x%x.\n", errno);
  }
};

constexpr int64_t kCloseCheckNs = 50 * 1000000;

struct SemTable {
  std::mutex mu;
  std::map<OMRA_SemHandle, std::shared_ptr<NamedSem>> live;
  OMRA_SemHandle next = 0;
};

// Never destroyed: handles may be used until the process ends.
SemTable& sem_table() {
  static auto* t = new SemTable();
  return *t;
}

std::shared_ptr<NamedSem> find_sem(OMRA_SemHandle h) {
  SemTable& t = sem_table();
  std::lock_guard<std::mutex> l(t.mu);
  auto it = t.live.find(h);
  return it == t.live.end() ? nullptr : it->second;
}

OMRA_Status publish(sem_t* sem, OMRA_SemHandle* out) {
  OSAL_LOG(4, kSem, "Semaphore created %p \n", (void*)sem);
  std::shared_ptr<NamedSem> entry;
  try {
    entry = std::make_shared<NamedSem>(sem);
  } catch (const std::bad_alloc&) {
    munmap(sem, sizeof(sem_t));
    OSAL_LOG(1, kSem, "Failed to create Semaphore\n");
    return OMRA_FAILURE;
  }
  try {
    SemTable& t = sem_table();
    std::lock_guard<std::mutex> l(t.mu);
    do {
      t.next = t.next >= INT64_MAX ? 1 : t.next + 1;
    } while (t.live.count(t.next) != 0);
    t.live.emplace(t.next, entry);
    *out = t.next;
  } catch (const std::bad_alloc&) {
    entry.reset();  // the last holder: the mapping goes with it
    OSAL_LOG(1, kSem, "Failed to create Semaphore\n");
    return OMRA_FAILURE;
  }
  return OMRA_SUCCESS;
}

}  // namespace

namespace {
OMRA_Status semaphore_init(OMRA_UINT32 uiKey, OMRA_SemHandle* phSem);
}  // namespace

extern "C" OMRA_Status omra_semaphore_init(OMRA_UINT32 uiKey, OMRA_SemHandle* phSem) {
  OSAL_LOG(6, kSem, "++Entered\n");
  if (!phSem) {
    OSAL_LOG(1, kSem, "Invalid argument passed \n");
    return OMRA_INVALID_PARAM;
  }
  *phSem = 0;
  // What may fail for want of memory comes before any file is taken.
  return hu::no_throw<OMRA_Status>(OMRA_FAILURE, [&] { return semaphore_init(uiKey, phSem); });
}

namespace {

OMRA_Status semaphore_init(OMRA_UINT32 uiKey, OMRA_SemHandle* phSem) {
  char name[32];
  snprintf(name, sizeof name, "%s/%u", "/sdcard", uiKey);
  const std::string path = omra::host_path(name);
  const size_t slash = path.rfind('/');
  const std::string folder = path.substr(0, slash);
  const std::string prefix = path.substr(slash + 1) + ".tmp.";

  for (int attempt = 0; attempt < 2; attempt++) {
    // Anyone who can write the card can put something at the name: a link
    // there is removed and the semaphore made anew; only a file of this
    // user is mapped.
    int fd = hu_fixed_open(path.c_str(), O_RDWR, 0, 0);
    if (fd >= 0) {
      sem_t* sem = map_existing(fd, name);
      close(fd);
      if (!sem) {
        OSAL_LOG(1, kSem, "Failed to create Semaphore\n");
        return OMRA_FAILURE;
      }
      return publish(sem, phSem);
    }
    if (errno != ENOENT) {
      OSAL_LOG(1, kSem, "Semaphore file %s: opening it failed: %s\n", name, strerror(errno));
      break;
    }

    // Build the semaphore under a private name and put it in place only
    // once it is initialised: nobody ever maps a half-made one. The private
    // name waits under its maker's lock: one a process killed before it
    // put it in place left is removed by the next maker.
    char tmp_path[PATH_MAX];
    fd = hu_tmpfile_open(folder.c_str(), prefix.c_str(), kSemFileMode, tmp_path, sizeof tmp_path);
    if (fd < 0) {
      OSAL_LOG(1, kSem, "Semaphore file %s: creating it failed: %s\n", name, strerror(errno));
      OSAL_LOG(1, kSem, "Error in open shm_file %s\n", name);
      return OMRA_FAILURE;
    }
    const char* tmp = tmp_path;
    const int hold = fcntl(fd, F_DUPFD_CLOEXEC, 0);  // the lock, until the name is gone
    // The bytes are written before the file is mapped: a store through the
    // mapping into a page the file system cannot place (a full disk) would
    // kill the process with SIGBUS instead of failing here.
    const char* step = nullptr;
    int err = 0;
    void* p = MAP_FAILED;
    if (hold < 0) {
      step = "locking it";
    } else if (!write_zeros(fd, sizeof(sem_t))) {
      step = "reserving its bytes";
    } else {
      p = mmap(nullptr, sizeof(sem_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p == MAP_FAILED) step = "mapping it";
    }
    if (step) err = errno;
    if (close(fd) != 0 && !step) {
      err = errno;
      step = "closing it";
    }
    if (!step && sem_init(static_cast<sem_t*>(p), 1, 1) != 0) {
      err = errno;
      step = "initialising it";
    }
    if (step) {
      OSAL_LOG(1, kSem, "Semaphore file %s: %s failed: %s\n", name, step, strerror(err));
      OSAL_LOG(1, kSem, "Failed to create Semaphore\n");
      if (p != MAP_FAILED) munmap(p, sizeof(sem_t));
      unlink(tmp);
      if (hold >= 0) close(hold);
      return OMRA_FAILURE;
    }
    auto* sem = static_cast<sem_t*>(p);
    // Into place in one step, never over another's: the file has one name
    // at every instant (a second name would make it look like a planted
    // link to a process opening it). Where the file system cannot rename so,
    // a link and the private name's removal do it.
    int linked = renameat2(AT_FDCWD, tmp, AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    int link_errno = errno;
    if (linked != 0) {
      if (link_errno == EINVAL || link_errno == ENOSYS) {
        linked = link(tmp, path.c_str());
        link_errno = errno;
      }
      unlink(tmp);
    }
    close(hold);
    if (linked == 0) return publish(sem, phSem);
    munmap(p, sizeof(sem_t));
    if (link_errno != EEXIST) {
      OSAL_LOG(1, kSem, "Semaphore file %s: linking it into place failed: %s\n", name, strerror(link_errno));
      OSAL_LOG(1, kSem, "Error in open shm_file %s\n", name);
      return OMRA_FAILURE;
    }
    // Another process won the race: use its semaphore.
  }
  OSAL_LOG(1, kSem, "Error in open shm_file %s\n", name);
  return OMRA_FAILURE;
}

}  // namespace

extern "C" OSAL_CANCEL_PATH OMRA_Status omra_semaphore_acquire(OMRA_SemHandle hSem) {
  std::shared_ptr<NamedSem> e = hSem != 0 ? find_sem(hSem) : nullptr;
  int r = e ? 0 : EINVAL;
  while (r == 0) {
    if (e->closing.load()) {
      r = EIDRM;
      break;
    }
    const int64_t until = hu_clock_monotonic_ns() + kCloseCheckNs;
    const struct timespec ts = {(time_t)(until / 1000000000), (long)(until % 1000000000)};
    r = hu_sem_timedwait_cancellable(e->sem, CLOCK_MONOTONIC, &ts);
    if (r == 0) break;
    if (r == ETIMEDOUT) r = 0;  // look whether the handle is still there, then wait on
  }
  if (r != 0) {
    OSAL_LOG(1, kSem, "Semaphore Wait failed !");
    return OMRA_FAILURE;
  }
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_semaphore_release(OMRA_SemHandle hSem) {
  std::shared_ptr<NamedSem> e = hSem != 0 ? find_sem(hSem) : nullptr;
  if (!e || e->closing.load() || sem_post(e->sem) != 0) {
    OSAL_LOG(1, kSem, "Release failed !");
    return OMRA_FAILURE;
  }
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_semaphore_delete(OMRA_SemHandle hSem) {
  if (hSem == 0) return OMRA_SUCCESS;
  std::shared_ptr<NamedSem> e;
  {
    SemTable& t = sem_table();
    std::lock_guard<std::mutex> l(t.mu);
    auto it = t.live.find(hSem);
    if (it != t.live.end()) {
      e = std::move(it->second);
      t.live.erase(it);
    }
  }
  if (!e) {
    OSAL_LOG(1, kSem, "Deleting the semaphore failed. errno is 0x%x.\n", EINVAL);
    return OMRA_SEM_UNMAP_FAILED;
  }
  // Unmapped here, or by the last acquire still waiting once it gives up.
  e->closing.store(true);
  return OMRA_SUCCESS;
}

// ------------------------------------------------------------ dynamic loading

extern "C" OMRA_Status omra_osal_dlopen(const OMRA_CHAR* pcPath, OMRA_INT32 iFlags, void** ppvHandle) {
  if (!pcPath || !ppvHandle) {
    OSAL_LOG(1, kDl, "NULL arguments passed \n");
    return OMRA_INVALID_PARAM;
  }
  void* h = dlopen(pcPath, iFlags);
  if (!h) {
    OSAL_LOG(1, kDl, "Failed to open %s\n", pcPath);
    const char* err = dlerror();
    if (err) OSAL_LOG(1, kDl, "%s\n", err);
    return OMRA_DL_OPEN_FAILED;
  }
  *ppvHandle = h;
  OSAL_LOG(3, kDl, "Successfully opened %s\n", pcPath);
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_osal_dlsym(void* pvHandle, const OMRA_CHAR* pcSymbol, void** ppvAddress) {
  if (!pvHandle || !pcSymbol || !ppvAddress) {
    OSAL_LOG(1, kDl, "NULL arguments passed \n");
    return OMRA_INVALID_PARAM;
  }
  dlerror();
  *ppvAddress = dlsym(pvHandle, pcSymbol);
  const char* err = dlerror();
  if (err) {
    OSAL_LOG(1, kDl, "Failed to find symbol  %s\n", pcSymbol);
    OSAL_LOG(1, kDl, "%s\n", err);
    return OMRA_DL_SYMBOL_NOT_FOUND;
  }
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_osal_dlclose(void* pvHandle) {
  if (!pvHandle) {
    OSAL_LOG(1, kDl, "NULL argument passed \n");
    return OMRA_INVALID_PARAM;
  }
  char text[32];
  snprintf(text, sizeof text, "%p", pvHandle);
  if (dlclose(pvHandle) != 0) {
    OSAL_LOG(1, kDl, "Failed to unload the shared object with handle : %x\n", (unsigned)(uintptr_t)pvHandle);
    return OMRA_DL_CLOSE_FAILED;
  }
  OSAL_LOG(3, kDl, "Successfully closed %s\n", text);
  return OMRA_SUCCESS;
}

// --------------------------------------------------------------------- keys

namespace {

// The platform's IPC key of the open file fd and an index, as ftok makes it
// from a path (the inode's low 16 bits, the device's low 8, the index's low
// 8 on top): from the file checked and opened, not from whatever the name
// leads to a moment later. -1 with errno when fd cannot be asked.
key_t key_of(int fd, int index) {
  struct stat st;
  if (fstat(fd, &st) != 0) return (key_t)-1;
  return (key_t)((st.st_ino & 0xffffu) | ((st.st_dev & 0xffu) << 16) | (((unsigned)index & 0xffu) << 24));
}

}  // namespace

extern "C" OMRA_Status omra_msg_queue_key_create(key_t* piKey, OMRA_INT32 iIndex) {
  if (!piKey) {
    OSAL_LOG(1, kMq, "IPC key generation failed. errno=%d.\n", EINVAL);
    return OMRA_INVALID_PARAM;
  }
  const std::string path = omra::host_path(kKeyGenFile);
  // Emptied only once it is known to be this user's own file: a link there
  // is replaced by a new file, never followed.
  int fd = hu_fixed_open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, kKeyGenFileMode, 0);
  if (fd < 0) {
    OSAL_LOG(1, kMq, "Keygen file %s could not be opened in write mode.\n", kKeyGenFile);
    // A file that cannot be written (a read-only card) still names the key;
    // another user's file or anything but a file does not.
    fd = hu_fixed_open(path.c_str(), O_PATH, 0, 0);
  } else {
    fchmod(fd, kKeyGenFileMode);
  }
  const int open_errno = errno;
  OSAL_LOG(3, kMq, "Generating an IPC key with args %s and %d.\n", kKeyGenFile, iIndex);
  key_t key = fd >= 0 ? key_of(fd, iIndex) : (key_t)-1;
  const int e = fd >= 0 ? errno : open_errno;
  if (fd >= 0) close(fd);
  if (key == (key_t)-1) {
    OSAL_LOG(1, kMq, "IPC key generation failed. errno=%d.\n", e);
    return OMRA_MQ_KEYGEN_FAILED;
  }
  *piKey = key;
  OSAL_LOG(3, kMq, "IPC key generation succeeded.\n");
  OSAL_LOG(3, kMq, "Msg queue key obtained is %d.\n", (int)key);
  return OMRA_SUCCESS;
}

namespace {

// One step of the shared-memory key index, under the lock of the key file:
// reads the last index handed out (a missing or empty file counts as 1),
// stores the next one in a new file renamed over the old, and yields it.
// False, with a log line, when any step fails: the index on storage is then
// the old one, whole, and no key was handed out.
bool next_shm_index(int key_fd, uint32_t* out) {
  while (flock(key_fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      OSAL_LOG(1, kShm, "Locking %s failed with errno =%d\n", kShmKeyGenFile, errno);
      return false;
    }
  }
  uint32_t index = 1;
  bool ok = true;
  const std::string index_path = omra::host_path(kShmIndexFile);
  // Read only from this user's own file: a link there is removed unread
  // (the index then starts again) and replaced by the new index below.
  const int fd = hu_fixed_open(index_path.c_str(), O_RDONLY, 0, 0);
  FILE* f = fd >= 0 ? fdopen(fd, "r") : nullptr;
  if (fd >= 0 && !f) close(fd);
  if (!f && (fd >= 0 || errno != ENOENT)) {
    OSAL_LOG(1, kShm, "Opening file in read mode failed with errno =%d\n", errno);
    ok = false;
  } else if (f) {
    OSAL_LOG(3, kShm, "Opening file in read mode, fp = %p.\n", (void*)f);
    int32_t stored = 1;
    int n = (int)fread(&stored, sizeof stored, 1, f);
    if (n == 1) index = (uint32_t)stored;
    OSAL_LOG(3, kShm, "After reading, iRet = %d, index = %d.\n", n, (int)index);
    if (ferror(f)) {
      OSAL_LOG(1, kShm, "Reading %s failed\n", kShmIndexFile);
      ok = false;
    }
    fclose(f);
  }
  if (ok) {
    index++;
    const int32_t value = (int32_t)index;
    const char* step = nullptr;
    if (hu_file_replace(kShmIndexFile, &value, sizeof value, kIndexFileMode, &step) != 0) {
      int e = errno;
      OSAL_LOG(1, kShm, "Writing the key index %d failed at %s: errno =%d (%s)\n", (int)index, step, e,
               strerror(e));
      ok = false;
    } else {
      OSAL_LOG(3, kShm, "After Writing, iRet = %d, index = %d.\n", 1, (int)index);
      OSAL_LOG(3, kShm, "Closed the file\n");
    }
  }
  flock(key_fd, LOCK_UN);
  *out = index;
  return ok;
}

}  // namespace

extern "C" OMRA_Status omra_osal_shared_memory_key_create(key_t* piKey) {
  OSAL_LOG(6, kShm, "++Entered\n");
  if (!piKey) {
    OSAL_LOG(1, kShm, "Invalid params.\n");
    return OMRA_INVALID_PARAM;
  }
  OSAL_LOG(5, kShm, " key  = %#x\n", (unsigned)*piKey);
  // The file named in every key: made on first use, so that no key is the
  // all-ones "no key" that every creator would share.
  // A link at its name is replaced by a new file (with the mode asked for,
  // whatever the process's mask); another user's file is not used.
  const std::string gen_path = omra::host_path(kShmKeyGenFile);
  int key_fd = hu_fixed_open(gen_path.c_str(), O_RDONLY | O_CREAT, kKeyGenFileMode, 0);
  if (key_fd < 0) {
    OSAL_LOG(1, kShm, "Key file %s could not be opened or created: errno =%d\n", kShmKeyGenFile, errno);
    return OMRA_FAILURE;
  }
  // The index counts in unsigned arithmetic; the key uses its low 8 bits, so
  // a key comes round again after 256 indices: one a live block still holds
  // is passed over. Blocks live in the service; a service that cannot be
  // reached or asked gives no block to this process either.
  OMRA_Status st = OMRA_FAILURE;
  for (int tries = 0; tries < 256; tries++) {
    uint32_t index = 0;
    if (!next_shm_index(key_fd, &index)) break;
    OSAL_LOG(3, kShm, "boFileBased = TRUE\n");
    OSAL_LOG(3, kShm, "boFileBased = %d\n", 1);
    OSAL_LOG(3, kShm, "File based\n");
    key_t key = key_of(key_fd, (int)index);
    if (key == (key_t)-1) {
      OSAL_LOG(1, kShm, "Key generation from %s failed with errno =%d\n", kShmKeyGenFile, errno);
      break;
    }
    if (key != 0 && omra::shm_key_refs(key) <= 0) {
      *piKey = key;
      OSAL_LOG(3, kShm, "Key = %u\n", (unsigned)key);
      st = OMRA_SUCCESS;
      break;
    }
    OSAL_LOG(3, kShm, "Key %#x (index %u) is held by a live block: passed over\n", (unsigned)key, index);
  }
  if (st != OMRA_SUCCESS) OSAL_LOG(1, kShm, "No shared-memory key was made\n");
  close(key_fd);
  OSAL_LOG(6, kShm, "--Exiting\n");
  return st;
}
