#include <cutils/sockets.h>
#include <hu/fixedfile.h>
#include <hu/nothrow.h>
#include <hu/pathroot.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

extern "C" const char* hu_abstract_prefix(void) {
  const char* p = getenv("HU_ABSTRACT_PREFIX");
  return p ? p : "";
}

extern "C" int hu_abstract_addr(const char* name, struct sockaddr_un* addr, socklen_t* alen) {
  const char* prefix = hu_abstract_prefix();
  const size_t p = strlen(prefix), n = strlen(name);
  // sun_path[0] is the abstract marker; the name follows without a terminator.
  if (p + n + 1 > sizeof(addr->sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_LOCAL;
  memcpy(addr->sun_path + 1, prefix, p);
  memcpy(addr->sun_path + 1 + p, name, n);
  *alen = offsetof(struct sockaddr_un, sun_path) + 1 + p + n;
  return 0;
}

extern "C" int socket_make_sockaddr_un(const char* name, int ns, struct sockaddr_un* addr,
                                       socklen_t* alen) {
  return hu::no_throw<int>(-1, [&]() -> int {
    if (!name) {
      errno = EINVAL;
      return -1;
    }
    std::string path;
    switch (ns) {
      case ANDROID_SOCKET_NAMESPACE_ABSTRACT:
        return hu_abstract_addr(name, addr, alen);
      case ANDROID_SOCKET_NAMESPACE_RESERVED:
        path = hu::path(std::string(ANDROID_SOCKET_DIR "/") + name);
        break;
      case ANDROID_SOCKET_NAMESPACE_FILESYSTEM:
        path = hu::path(name);
        break;
      default:
        errno = EINVAL;
        return -1;
    }
    if (path.size() + 1 > sizeof(addr->sun_path)) {
      errno = ENAMETOOLONG;
      return -1;
    }
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_LOCAL;
    memcpy(addr->sun_path, path.c_str(), path.size() + 1);
    *alen = offsetof(struct sockaddr_un, sun_path) + path.size() + 1;
    return 0;
  });
}

extern "C" int android_get_control_socket(const char* name) {
  char key[128];
  snprintf(key, sizeof key, ANDROID_SOCKET_ENV_PREFIX "%s", name);
  const char* val = getenv(key);
  if (!val || !*val) return -1;
  errno = 0;
  char* end = nullptr;
  long fd = strtol(val, &end, 10);
  if (errno || *end || fd < 0 || fd > 65535) return -1;
  if (fcntl((int)fd, F_GETFD) < 0) return -1;
  return (int)fd;
}

namespace {

// Who answers at addr: a pid, 0 for no one, -1 for a listener of unknown
// pid, kNoProbe (errno set) when no probe could be made here. The probe
// never waits: a listener with a full backlog is alive too.
constexpr pid_t kNoProbe = -2;
pid_t listener_at(const struct sockaddr_un& addr, socklen_t alen, int type) {
  int c = socket(AF_LOCAL, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (c < 0) return kNoProbe;
  pid_t who = -1;
  if (connect(c, (const struct sockaddr*)&addr, alen) == 0) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0) who = cred.pid;
  } else if (errno == ECONNREFUSED || errno == ENOENT || errno == ENOTDIR) {
    who = 0;  // a file left by a listener that is gone, or nothing
  }
  close(c);
  return who;
}

int socket_type(int s) {
  int type = SOCK_STREAM;
  socklen_t len = sizeof type;
  if (getsockopt(s, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return SOCK_STREAM;
  return type;
}

}  // namespace

extern "C" pid_t hu_local_listener_pid(const char* name, int ns, int type) {
  struct sockaddr_un addr;
  socklen_t alen;
  if (socket_make_sockaddr_un(name, ns, &addr, &alen) < 0) return 0;
  const pid_t who = listener_at(addr, alen, type);
  if (who == kNoProbe) return -1;  // unknown: taken for alive, errno says why
  if (who == -1) errno = 0;
  return who;
}

namespace {

// The names this process holds: the lock of each, kept while its socket is
// open here. A socket is known by its descriptor and its inode together, so
// a descriptor number the kernel has handed to another socket frees the
// entry rather than keeping it.
struct HeldName {
  int sock;
  dev_t dev;
  ino_t ino;
  int lock;
};
pthread_mutex_t g_names_mu = PTHREAD_MUTEX_INITIALIZER;
std::vector<HeldName>* const g_names = new std::vector<HeldName>;  // never destroyed: used at exit

bool still_open(const HeldName& h) {
  struct stat st;
  return fstat(h.sock, &st) == 0 && st.st_dev == h.dev && st.st_ino == h.ino;
}

// Lets go of the names whose sockets this process closed without
// hu_local_close (g_names_mu held).
void release_closed_locked() {
  for (size_t i = 0; i < g_names->size();) {
    if (still_open((*g_names)[i])) {
      i++;
      continue;
    }
    close((*g_names)[i].lock);
    (*g_names)[i] = g_names->back();
    g_names->pop_back();
  }
}

// A fork copies the table with its lock in a known state, and a child does
// not inherit a name whose socket its parent has already closed.
void names_before_fork() {
  pthread_mutex_lock(&g_names_mu);
  release_closed_locked();
}
void names_after_fork() { pthread_mutex_unlock(&g_names_mu); }
const bool g_names_atfork = pthread_atfork(names_before_fork, names_after_fork, names_after_fork) == 0;

// The lock of a file name: "PATH.lock", opened read-only when it belongs to
// another uid (a read-only descriptor locks as well). Never removed: a lock
// file taken away under a waiter would give the name to two processes. A
// link found there (the socket's folder may be one others write) is
// replaced, so the lock never lands on another file.
int open_name_lock(const char* path) {
  char lock[sizeof(((struct sockaddr_un*)nullptr)->sun_path) + sizeof ".lock"];
  snprintf(lock, sizeof lock, "%s.lock", path);
  return hu_fixed_open_lock(lock, 0644, nullptr);
}

}  // namespace

extern "C" int hu_local_bind(int s, const struct sockaddr_un* addr, socklen_t alen) {
  if (!addr || alen <= offsetof(struct sockaddr_un, sun_path)) {
    errno = EINVAL;
    return -1;
  }
  if (addr->sun_path[0] == 0) return bind(s, (const struct sockaddr*)addr, alen);  // abstract: the bind is the name
  (void)g_names_atfork;
  // A path may fill sun_path with no terminator.
  char path[sizeof addr->sun_path + 1] = {};
  size_t n = alen - offsetof(struct sockaddr_un, sun_path);
  memcpy(path, addr->sun_path, n < sizeof addr->sun_path ? n : sizeof addr->sun_path);
  struct stat st;
  if (fstat(s, &st) != 0) return -1;

  pthread_mutex_lock(&g_names_mu);
  release_closed_locked();
  int e = 0;
  // Room for the entry first: nothing under the lock may fail for memory.
  try {
    g_names->reserve(g_names->size() + 1);
  } catch (const std::bad_alloc&) {
    pthread_mutex_unlock(&g_names_mu);
    errno = ENOMEM;
    return -1;
  }
  int lock = open_name_lock(path);
  if (lock < 0) {
    e = errno;
  } else {
    int r;
    do {
      r = flock(lock, LOCK_EX | LOCK_NB);
    } while (r != 0 && errno == EINTR);
    if (r != 0) e = errno == EWOULDBLOCK ? EADDRINUSE : errno;  // a live process holds the name
  }
  if (e == 0) {
    // The name is this process's from here; a socket left at the path is
    // replaced only when nothing answers on it (a listener that took it
    // without this lock is alive all the same). A probe that cannot be made
    // fails with its own error (no descriptor, say).
    const pid_t who = listener_at(*addr, alen, socket_type(s));
    if (who == kNoProbe)
      e = errno;
    else if (who != 0)
      e = EADDRINUSE;
  }
  if (e == 0) {
    unlink(path);
    if (bind(s, (const struct sockaddr*)addr, alen) != 0) e = errno;
  }
  if (e == 0) {
    // The lock goes wherever the socket goes: a socket init leaves open for
    // the daemon it starts takes its lock along.
    const int sflags = fcntl(s, F_GETFD);
    if (sflags >= 0 && !(sflags & FD_CLOEXEC)) fcntl(lock, F_SETFD, 0);
    g_names->push_back(HeldName{s, st.st_dev, st.st_ino, lock});
  } else if (lock >= 0) {
    close(lock);
  }
  pthread_mutex_unlock(&g_names_mu);
  if (e == 0) return 0;
  errno = e;
  return -1;
}

extern "C" int hu_local_close(int s) {
  int lock = -1;
  pthread_mutex_lock(&g_names_mu);
  for (size_t i = 0; i < g_names->size(); i++) {
    if ((*g_names)[i].sock == s && still_open((*g_names)[i])) {
      lock = (*g_names)[i].lock;
      (*g_names)[i] = g_names->back();
      g_names->pop_back();
      break;
    }
  }
  pthread_mutex_unlock(&g_names_mu);
  // The socket first: its name is free only once nothing listens there.
  const int r = close(s);
  if (lock >= 0) {
    const int e = errno;
    close(lock);
    errno = e;
  }
  return r;
}

extern "C" int socket_local_server_bind(int s, const char* name, int ns) {
  struct sockaddr_un addr;
  socklen_t alen;
  if (socket_make_sockaddr_un(name, ns, &addr, &alen) < 0) return -1;
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (hu_local_bind(s, &addr, alen) < 0) return -1;
  return s;
}

extern "C" int socket_local_server(const char* name, int ns, int type) {
  int s = socket(AF_LOCAL, type | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (socket_local_server_bind(s, name, ns) < 0) {
    int e = errno;
    close(s);
    errno = e;
    return -1;
  }
  if ((type & 0xf) == SOCK_STREAM || (type & 0xf) == SOCK_SEQPACKET) {
    if (listen(s, 64) < 0) {
      int e = errno;
      hu_local_close(s);
      errno = e;
      return -1;
    }
  }
  return s;
}

extern "C" int socket_local_client_connect(int fd, const char* name, int ns, int) {
  struct sockaddr_un addr;
  socklen_t alen;
  if (socket_make_sockaddr_un(name, ns, &addr, &alen) < 0) return -1;
  int r;
  do {
    r = connect(fd, (struct sockaddr*)&addr, alen);
  } while (r < 0 && errno == EINTR);
  return r < 0 ? -1 : fd;
}

extern "C" int socket_local_client(const char* name, int ns, int type) {
  int s = socket(AF_LOCAL, type | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  if (socket_local_client_connect(s, name, ns, type) < 0) {
    int e = errno;
    close(s);
    errno = e;
    return -1;
  }
  return s;
}

extern "C" int hu_init_reserve_socket(const char* name, int type, unsigned mode) {
  if (hu_mkdirs(ANDROID_SOCKET_DIR, 0755) != 0) return -1;
  // The socket's path is made before the socket.
  char sys[PATH_MAX], path[PATH_MAX];
  snprintf(sys, sizeof sys, ANDROID_SOCKET_DIR "/%s", name);
  if (hu_path(sys, path, sizeof path) != 0) return -1;
  int s = socket(AF_LOCAL, type, 0);  // inherited by the child: no close-on-exec
  if (s < 0) return -1;
  if (socket_local_server_bind(s, name, ANDROID_SOCKET_NAMESPACE_RESERVED) < 0) {
    const int e = errno;
    close(s);
    errno = e;
    return -1;
  }
  // On the socket this call bound, never through a link put in its place.
  hu_fixed_chmod(path, mode, HU_FIXED_SOCKET);
  char key[128], val[16];
  snprintf(key, sizeof key, ANDROID_SOCKET_ENV_PREFIX "%s", name);
  snprintf(val, sizeof val, "%d", s);
  setenv(key, val, 1);
  return s;
}
