#include <cutils/properties.h>
#include <hu/devfile.h>
#include <hu/initctl.h>
#include <hu/nothrow.h>
#include <hu/pathroot.h>
#include <hu/tmpfile.h>
#include <hu/utf8.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <climits>
#include <mutex>
#include <sstream>
#include <string>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <new>
#include <vector>

namespace {

const char* kDir = "/dev/__properties__";
const char* kTmpDir = "/.tmp";  // values on their way in

bool valid_key(const char* key) {
  if (!key || !*key) return false;
  size_t n = strlen(key);
  if (n >= PROPERTY_KEY_MAX) return false;
  if (key[0] == '.') return false;
  for (size_t i = 0; i < n; i++) {
    char c = key[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-' || c == ':' || c == '@';
    if (!ok) return false;
  }
  return strstr(key, "..") == nullptr;
}

std::mutex g_hook_mu;
std::function<void(const hu::CtlRequest&)> g_hook;

// A value cut to what a caller's PROPERTY_VALUE_MAX buffer holds: between
// characters, never inside one.
void fit(std::string* v) {
  if (v->size() > PROPERTY_VALUE_MAX - 1)
    v->resize(hu_utf8_cut(v->data(), v->size(), PROPERTY_VALUE_MAX - 1));
}

// The value of a key's file, fitted; the bytes past the limit that are read
// let the cut see the whole character the limit falls in.
bool read_file(const std::string& p, std::string* out) {
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[PROPERTY_VALUE_MAX + 3];
  ssize_t n = read(fd, buf, sizeof buf);
  close(fd);
  if (n < 0) return false;
  out->assign(buf, n);
  fit(out);
  return true;
}

// ---- the change serial
//
// A 64-bit counter in "<store>/.serial", mapped shared: property_set raises
// it after the value is in place, the bench's shell setprop writes new bytes
// over it; the file is created once and never replaced, so a mapping of it
// stays the one every writer changes.

const char* kSerialName = "/.serial";
constexpr int64_t kSerialRetryNs = 100 * 1000000LL;

struct SerialMap {
  std::string root;
  const uint64_t* word;  // null: the root had no serial when last looked at
  uint64_t generation;   // new for each mapping (or absence) a process uses
  std::atomic<int64_t> retry_ns{0};
};

std::mutex g_serial_mu;
// Kept for the process's life (a few roots); never destroyed, so a mapping
// stays good for a thread still reading it at exit.
std::vector<SerialMap*>* const g_serial_maps = new std::vector<SerialMap*>;
std::atomic<SerialMap*> g_serial_current{nullptr};
std::atomic<bool> g_serial_look_again{false};  // this process set a property
uint64_t g_serial_generation = 0;

int64_t real_mono_ns() {
  // How often the file system is asked, not a time anything waits for.
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000LL + t.tv_nsec;
}

const uint64_t* map_serial(const std::string& root) {
  const std::string p = root + kDir + kSerialName;
  int fd = open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  struct stat st;
  void* m = MAP_FAILED;
  if (fstat(fd, &st) == 0 && st.st_size >= (off_t)sizeof(uint64_t)) {
    m = mmap(nullptr, sizeof(uint64_t), PROT_READ, MAP_SHARED, fd, 0);
  }
  close(fd);
  return m == MAP_FAILED ? nullptr : static_cast<const uint64_t*>(m);
}

unsigned long long serial_of(const SerialMap* m) {
  const uint64_t v = m->word ? __atomic_load_n(m->word, __ATOMIC_ACQUIRE) : 0;
  return (unsigned long long)(v ^ (m->generation * 0x9E3779B97F4A7C15ULL));
}

// The serial mapped for writing, taken before a value goes in place: its
// bytes are reserved and its page written once, so the raise after the
// rename cannot fail (a page of a full disk's file first touched through a
// mapping is a SIGBUS). Null, errno set, when it cannot be had; a fault set
// on the serial's system path fails its open or its mapping.
uint64_t* map_serial_for_raise(const std::string& path, const std::string& system_path) {
  if (int e = hu_dev_take_fault(system_path.c_str(), HU_DEV_OPEN, 0)) {
    errno = e;
    return nullptr;
  }
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  bool ok = fallocate(fd, 0, 0, sizeof(uint64_t)) == 0;
  if (!ok && errno == EOPNOTSUPP) {  // a file system that reserves nothing ahead
    struct stat st;
    ok = fstat(fd, &st) == 0 &&
         (st.st_size >= (off_t)sizeof(uint64_t) || ftruncate(fd, sizeof(uint64_t)) == 0);
  }
  void* m = MAP_FAILED;
  if (ok) {
    if (int e = hu_dev_take_fault(system_path.c_str(), HU_DEV_MMAP, 0)) errno = e;
    else m = mmap(nullptr, sizeof(uint64_t), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  }
  const int e = errno;
  close(fd);
  if (m == MAP_FAILED) {
    errno = e;
    return nullptr;
  }
  auto* word = static_cast<uint64_t*>(m);
  __atomic_fetch_add(word, 0, __ATOMIC_SEQ_CST);  // the page is ours, writable, from here on
  return word;
}

}  // namespace

// Without memory the serial reads 0 (as a root without a serial).
extern "C" unsigned long long hu_property_serial(void) {
  return hu::no_throw(0ULL, []() -> unsigned long long {
  const char* root = hu_root();
  SerialMap* cur = g_serial_current.load(std::memory_order_acquire);
  if (cur && cur->root == root) {
    if (cur->word) return serial_of(cur);
    if (!g_serial_look_again.load() && real_mono_ns() < cur->retry_ns.load()) return serial_of(cur);
  }
  std::lock_guard<std::mutex> lk(g_serial_mu);
  g_serial_look_again.store(false);
  SerialMap* found = nullptr;
  for (SerialMap* m : *g_serial_maps) {
    if (m->root == root && (m->word || !found)) found = m;
  }
  if (!found || !found->word) {
    // Everything that may fail for want of memory comes before the mapping.
    g_serial_maps->reserve(g_serial_maps->size() + 1);
    std::unique_ptr<SerialMap> made(new SerialMap);
    made->root = root;
    const uint64_t* word = map_serial(made->root);
    if (word || !found) {
      found = made.release();
      found->word = word;
      found->generation = ++g_serial_generation;
      g_serial_maps->push_back(found);
    }
    if (!found->word) found->retry_ns.store(real_mono_ns() + kSerialRetryNs);
  }
  g_serial_current.store(found, std::memory_order_release);
  return serial_of(found);
  });
}

// Without memory to read it, a property reads as its default.
extern "C" int property_get(const char* key, char* value, const char* default_value) {
  const int n = hu::no_throw(-1, [&] {
    std::string v;
    if (valid_key(key) && read_file(hu::path(std::string(kDir) + "/" + key), &v)) {
    } else if (default_value) {
      v = default_value;
    }
    fit(&v);
    memcpy(value, v.c_str(), v.size() + 1);
    return (int)v.size();
  });
  if (n >= 0) return n;
  const char* d = default_value ? default_value : "";
  const size_t k = hu_utf8_cut(d, strlen(d), PROPERTY_VALUE_MAX - 1);
  memcpy(value, d, k);
  value[k] = 0;
  return (int)k;
}

extern "C" int property_set(const char* key, const char* value) {
  return hu::no_throw(-1, [&] {
  if (!value) value = "";
  if (!valid_key(key) || strlen(value) >= PROPERTY_VALUE_MAX) {
    errno = EINVAL;
    return -1;
  }
  if (hu_mkdirs(kDir, 0755) != 0) return -1;
  // Every path is made before a descriptor or a file is taken.
  const std::string dir = hu::path(kDir);
  const std::string ctl = dir + "/.ctl";
  const std::string target = dir + "/" + key;
  const std::string tmpdir = dir + kTmpDir;
  const std::string serial = dir + kSerialName;
  if (!strcmp(key, "ctl.start") || !strcmp(key, "ctl.stop")) {
    hu::CtlRequest req{key + 4, value};
    std::function<void(const hu::CtlRequest&)> hook;
    {
      std::lock_guard<std::mutex> lk(g_hook_mu);
      hook = g_hook;
    }
    if (hook) hook(req);
    // Init reads the file as words two by two: a line cut short (a full
    // disk, a size limit) would pair every later request wrongly, so one
    // that is not written whole is taken away again. The lock keeps the
    // requests of other sets out of that cut.
    const std::string line = req.action + " " + req.service + "\n";
    int fd = open(ctl.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat st;
    int err = 0;
    if (flock(fd, LOCK_EX) != 0 || fstat(fd, &st) != 0) {
      err = errno;
    } else {
      for (size_t done = 0; !err && done < line.size();) {
        const ssize_t w = write(fd, line.data() + done, line.size() - done);
        if (w <= 0) err = w < 0 ? errno : ENOSPC;
        else done += (size_t)w;
      }
      if (err) (void)!ftruncate(fd, st.st_size);
    }
    if (close(fd) != 0 && !err) err = errno;
    if (!err) return 0;
    errno = err;
    return -1;
  }
  // The value is written to a new file and renamed over the key, so a
  // reader sees the old value or the new one, whole. The new file waits in
  // ".tmp" under its writer's lock: one a writer killed before its rename
  // left is removed by the next set. Everything that can fail comes before
  // the rename: a set that fails leaves the value and the serial as they
  // were, and one that is done has raised the serial, so a reader that
  // keeps values by the serial never misses a change. Faults set on the
  // key's system path fail its open, write, close or rename.
  if (hu_mkdirs((std::string(kDir) + kTmpDir).c_str(), 0755) != 0) return -1;
  const std::string system_key = std::string(kDir) + "/" + key;
  const std::string system_serial = std::string(kDir) + kSerialName;
  char tmp[PATH_MAX];
  int fd = -1, hold = -1;  // hold keeps the new file's lock from its close to its rename
  uint64_t* word = nullptr;
  auto fail = [&](int err) {
    if (fd >= 0) close(fd);
    if (hold >= 0) {
      unlink(tmp);
      close(hold);
    }
    if (word) munmap(word, sizeof(uint64_t));
    errno = err ? err : EIO;
    return -1;
  };
  auto fault = [&](unsigned kind) { return hu_dev_take_fault(system_key.c_str(), kind, 0); };
  if (int e = fault(HU_DEV_OPEN)) return fail(e);
  fd = hu_tmpfile_open(tmpdir.c_str(), "v.", 0644, tmp, sizeof tmp);
  if (fd < 0) return fail(errno);
  hold = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (hold < 0) {
    const int e = errno;
    unlink(tmp);
    return fail(e);
  }
  if (int e = fault(HU_DEV_WRITE)) return fail(e);
  for (size_t n = strlen(value), done = 0; done < n;) {
    const ssize_t w = write(fd, value + done, n - done);
    if (w <= 0) return fail(w < 0 ? errno : ENOSPC);
    done += (size_t)w;
  }
  if (int e = fault(HU_DEV_FLUSH)) return fail(e);
  const int closing = fd;
  fd = -1;
  if (close(closing) != 0) return fail(errno);
  word = map_serial_for_raise(serial, system_serial);
  if (!word) return fail(errno);
  if (int e = fault(HU_DEV_RENAME)) return fail(e);
  if (rename(tmp, target.c_str()) != 0) return fail(errno);
  __atomic_add_fetch(word, 1, __ATOMIC_SEQ_CST);
  munmap(word, sizeof(uint64_t));
  close(hold);  // only lets go of the lock: the file has its name
  g_serial_look_again.store(true);
  return 0;
  });
}

extern "C" int property_list(void (*fn)(const char*, const char*, void*), void* cookie) {
  return hu::no_throw(0, [&] {
    const std::string dir = hu::path(kDir);
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      // Without memory for one value it is left out; the folder is closed
      // all the same.
      std::string v;
      bool read = false;
      try {
        read = read_file(dir + "/" + e->d_name, &v);
      } catch (const std::bad_alloc&) {
      }
      if (read) fn(e->d_name, v.c_str(), cookie);
    }
    closedir(d);
    return 0;
  });
}

namespace hu {

void set_ctl_hook(std::function<void(const CtlRequest&)> hook) {
  std::lock_guard<std::mutex> lk(g_hook_mu);
  g_hook = std::move(hook);
}

int read_ctl_requests(std::vector<CtlRequest>* out) {
  out->clear();
  const int fd = open(hu::path(std::string(kDir) + "/.ctl").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? 0 : errno;
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) text.append(buf, (size_t)n);
  const int err = n < 0 ? errno : 0;
  close(fd);
  if (err) return err;
  std::istringstream in(text);
  std::string action, service;
  while (in >> action >> service) out->push_back({action, service});
  return 0;
}

std::vector<CtlRequest> ctl_requests() {
  std::vector<CtlRequest> out;
  read_ctl_requests(&out);
  return out;
}

}  // namespace hu
