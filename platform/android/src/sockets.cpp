#include <cutils/sockets.h>
#include <hu/pathroot.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

extern "C" const char* hu_abstract_prefix(void) {
  const char* p = getenv("HU_ABSTRACT_PREFIX");
  return p ? p : "";
}

extern "C" int hu_abstract_addr(const char* name, struct sockaddr_un* addr, socklen_t* alen) {
  std::string full = std::string(hu_abstract_prefix()) + name;
  // sun_path[0] is the abstract marker; the name follows without a terminator.
  if (full.size() + 1 > sizeof(addr->sun_path)) {
    errno = ENAMETOOLONG;
    return -1;
  }
  memset(addr, 0, sizeof *addr);
  addr->sun_family = AF_LOCAL;
  memcpy(addr->sun_path + 1, full.data(), full.size());
  *alen = offsetof(struct sockaddr_un, sun_path) + 1 + full.size();
  return 0;
}

extern "C" int socket_make_sockaddr_un(const char* name, int ns, struct sockaddr_un* addr,
                                       socklen_t* alen) {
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
  return who == kNoProbe ? -1 : who;  // unknown: taken for alive
}

extern "C" int hu_local_unlink_stale(int s, const struct sockaddr_un* addr, socklen_t alen) {
  if (addr->sun_path[0] == 0) return 0;  // abstract: no file
  // Only a stale file goes: a live listener keeps its socket. A probe that
  // could not be made fails with its own error (no descriptor, say).
  const pid_t who = listener_at(*addr, alen, socket_type(s));
  if (who == kNoProbe) return -1;
  if (who != 0) {
    errno = EADDRINUSE;
    return -1;
  }
  // A path may fill sun_path with no terminator.
  char path[sizeof addr->sun_path + 1] = {};
  size_t n = alen > offsetof(struct sockaddr_un, sun_path) ? alen - offsetof(struct sockaddr_un, sun_path) : 0;
  memcpy(path, addr->sun_path, n < sizeof addr->sun_path ? n : sizeof addr->sun_path);
  unlink(path);
  return 0;
}

extern "C" int socket_local_server_bind(int s, const char* name, int ns) {
  struct sockaddr_un addr;
  socklen_t alen;
  if (socket_make_sockaddr_un(name, ns, &addr, &alen) < 0) return -1;
  if (ns != ANDROID_SOCKET_NAMESPACE_ABSTRACT && hu_local_unlink_stale(s, &addr, alen) != 0) return -1;
  int on = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(s, (struct sockaddr*)&addr, alen) < 0) return -1;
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
      close(s);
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
  int s = socket(AF_LOCAL, type, 0);  // inherited by the child: no close-on-exec
  if (s < 0) return -1;
  if (socket_local_server_bind(s, name, ANDROID_SOCKET_NAMESPACE_RESERVED) < 0) {
    close(s);
    return -1;
  }
  std::string path = hu::path(std::string(ANDROID_SOCKET_DIR "/") + name);
  chmod(path.c_str(), mode);
  char key[128], val[16];
  snprintf(key, sizeof key, ANDROID_SOCKET_ENV_PREFIX "%s", name);
  snprintf(val, sizeof val, "%d", s);
  setenv(key, val, 1);
  return s;
}
