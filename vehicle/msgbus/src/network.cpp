// Node sockets, the message frame, TCP helpers and the socket bridge.
#define LOG_TAG NBUS_LOG_TAG
#include "internal.h"

#include <nbus/NodeNetwork.h>

#include <arpa/inet.h>
#include <cutils/properties.h>
#include <cutils/sockets.h>
#include <errno.h>
#include <hu/pathroot.h>
#include <hu/peercheck.h>
#include <log/log.h>
#include <netinet/in.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>

#include <new>
#include <string>

namespace nbus {

int settingInt(const char* key, int def, int min, int max) {
  char v[PROPERTY_VALUE_MAX];
  if (property_get(key, v, "") <= 0) return def;
  char* end = nullptr;
  long n = strtol(v, &end, 10);
  if (end == v) return def;
  if (n < min) n = min;
  if (n > max) n = max;
  return (int)n;
}

int maxMessageLength() { return settingInt(NBUS_PROP_MAX_MSG_LEN, 1024 * 1024, 1, 64 << 20); }
int recvTimeoutMs() { return settingInt(NBUS_PROP_RECV_TIMEOUT, 2000, 1, 3600 * 1000); }
int sendTimeoutMs() { return settingInt(NBUS_PROP_SEND_TIMEOUT, 2000, 1, 3600 * 1000); }
int listTimeoutMs() { return settingInt(NBUS_PROP_LIST_TIMEOUT, 5000, 1, 3600 * 1000); }

int makeNodeAddress(const char* name, struct sockaddr_un* addr, socklen_t* len) {
  if (!name) return -1;
  size_t n = strlen(name);
  if (name[0] == '/') {
    if (n > sizeof addr->sun_path) return -1;
    std::string host = hu::path(name);
    if (host.size() > sizeof addr->sun_path) return -1;
    memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    memcpy(addr->sun_path, host.data(), host.size());
    *len = (socklen_t)(offsetof(struct sockaddr_un, sun_path) + host.size());
    return 0;
  }
  if (n + 1 > sizeof addr->sun_path) return -1;
  return hu_abstract_addr(name, addr, len) == 0 ? 0 : -1;
}

void setSocketTimeout(int fd, int option, int ms) {
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv);
}

bool readFully(int fd, void* buffer, unsigned n) {
  unsigned char* p = static_cast<unsigned char*>(buffer);
  unsigned got = 0;
  while (got < n) {
    ssize_t r = read(fd, p + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += (unsigned)r;
  }
  return true;
}

bool writeFully(int fd, const void* data, unsigned n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  unsigned done = 0;
  while (done < n) {
    ssize_t w = send(fd, p + done, n - done, MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) w = write(fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += (unsigned)w;
  }
  return true;
}

}  // namespace nbus

using namespace nbus;

namespace {

constexpr unsigned kChunk = 4096;
thread_local const NodeSender* tCurrentSender = nullptr;

int connectNode(const char* name) {
  struct sockaddr_un addr;
  socklen_t len;
  if (makeNodeAddress(name, &addr, &len) != 0) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  setSocketTimeout(fd, SO_SNDTIMEO, sendTimeoutMs());
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), len) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Writes a frame on a connected socket; false at the first failed write.
bool writeFrame(int fd, const void* data, unsigned length, int type) {
  uint32_t word = (uint32_t)type;
  if (!writeFully(fd, &word, 4)) return false;
  if (type == NBUS_MSG_CLOSE) return true;
  word = length;
  if (!writeFully(fd, &word, 4)) return false;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  for (unsigned off = 0; off < length; off += kChunk) {
    unsigned n = length - off < kChunk ? length - off : kChunk;
    if (!writeFully(fd, p + off, n)) return false;
  }
  return true;
}

void closeListener(int fd, int* listenFd, pthread_mutex_t* lock) {
  if (lock) pthread_mutex_lock(lock);
  if (listenFd) *listenFd = -1;
  close(fd);
  if (lock) pthread_mutex_unlock(lock);
}

bool closeAllowed(int conn, const struct ucred& cred, bool haveCred) {
  if (haveCred && cred.pid == getpid()) return true;
  return hu_peer_allowed(conn, NBUS_PEERCHECK_NAME) == 1;
}

}  // namespace

int NodeNetwork::receiveFromSocket(int fd, void* buffer, unsigned size) {
  return (int)read(fd, buffer, size);
}

int NodeNetwork::bindLocalSocketToName(int socket, const char* name) {
  struct sockaddr_un addr;
  socklen_t len;
  if (makeNodeAddress(name, &addr, &len) != 0) return -1;
  if (addr.sun_path[0] != 0) {
    char path[sizeof addr.sun_path + 1] = {0};
    memcpy(path, addr.sun_path, sizeof addr.sun_path);
    unlink(path);
  }
  return bind(socket, reinterpret_cast<struct sockaddr*>(&addr), len) == 0 ? 0 : -1;
}

int NodeNetwork::acceptOnSocket(int socket, ClientAddress* peer) {
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  int fd = accept4(socket, reinterpret_cast<struct sockaddr*>(&ss), &len, SOCK_CLOEXEC);
  if (fd < 0) return -1;
  if (peer) {
    memset(peer, 0, sizeof *peer);
    if (ss.ss_family == AF_INET) {
      auto* in = reinterpret_cast<struct sockaddr_in*>(&ss);
      inet_ntop(AF_INET, &in->sin_addr, peer->address, 47);
      peer->port = ntohs(in->sin_port);
    }
  }
  return fd;
}

int NodeNetwork::listenOnSocket(int socket, int backlog) {
  return listen(socket, backlog) == 0 ? 0 : -1;
}

int NodeNetwork::sendToSocket(int fd, const void* data, unsigned length) {
  if (fd < 0 || (!data && length)) return -1;
  const unsigned char* p = static_cast<const unsigned char*>(data);
  int total = 0;
  for (unsigned off = 0; off < length; off += kChunk) {
    unsigned n = length - off < kChunk ? length - off : kChunk;
    // A chunk that cannot be written ends the stream: skipping it would
    // corrupt everything after it.
    if (!writeFully(fd, p + off, n)) break;
    total += (int)n;
  }
  return total;
}

int NodeNetwork::setupLocalNode(const char* name, INode* receiver) {
  return setupLocalNode(name, receiver, nullptr, nullptr);
}

int NodeNetwork::setupLocalNode(const char* name, INode* receiver, int* listenFd,
                                pthread_mutex_t* lock) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (bindLocalSocketToName(fd, name) != 0 || listenOnSocket(fd, 4) != 0) {
    ALOGW("node %s: cannot listen: %s", name ? name : "(null)", strerror(errno));
    close(fd);
    return -1;
  }
  if (lock) pthread_mutex_lock(lock);
  if (listenFd) *listenFd = fd;
  if (lock) pthread_mutex_unlock(lock);

  if (receiver) receiver->nodeCallback(nullptr, 0, NBUS_MSG_READY);
  const unsigned maxLen = (unsigned)maxMessageLength();
  const int recvMs = recvTimeoutMs();

  for (;;) {
    int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    // A silent client must not hold the node: it gets a bounded time.
    setSocketTimeout(conn, SO_RCVTIMEO, recvMs);
    struct ucred cred = {0, (uid_t)-1, (gid_t)-1};
    socklen_t credLen = sizeof cred;
    bool haveCred = getsockopt(conn, SOL_SOCKET, SO_PEERCRED, &cred, &credLen) == 0;

    uint32_t type = 0;
    if (!readFully(conn, &type, 4)) {
      close(conn);
      continue;
    }
    if (type == NBUS_MSG_CLOSE) {
      if (closeAllowed(conn, cred, haveCred)) {
        close(conn);
        closeListener(fd, listenFd, lock);
        if (receiver) receiver->nodeCallback(nullptr, 0, NBUS_MSG_CLOSE);
        return 0;
      }
      ALOGW("node %s: close from uid %u pid %d ignored", name, (unsigned)cred.uid, (int)cred.pid);
      close(conn);
      continue;
    }
    uint32_t length = 0;
    if (!readFully(conn, &length, 4) || length == 0) {
      close(conn);
      continue;
    }
    if (length > maxLen) {
      ALOGW("node %s: message of %u bytes from pid %d dropped (limit %u)", name, length,
            (int)cred.pid, maxLen);
      close(conn);
      continue;
    }
    unsigned char* buf = new (std::nothrow) unsigned char[length + 1]();
    if (buf && readFully(conn, buf, length)) {
      NodeSender sender{cred.pid, cred.uid, cred.gid};
      tCurrentSender = haveCred ? &sender : nullptr;
      if (receiver) receiver->nodeCallback(buf, length, (int)type);
      tCurrentSender = nullptr;
    }
    delete[] buf;
    close(conn);
  }
  closeListener(fd, listenFd, lock);
  return 0;
}

int NodeNetwork::currentSender(NodeSender* sender) {
  if (!tCurrentSender) return -1;
  if (sender) *sender = *tCurrentSender;
  return 0;
}

int NodeNetwork::sendNodeMessage(const char* name, const void* data, unsigned length, int type) {
  if (!data && length && type != NBUS_MSG_CLOSE) return -1;
  int fd = connectNode(name);
  if (fd < 0) return -1;
  bool ok = writeFrame(fd, data, length, type);
  close(fd);
  return ok ? 0 : -1;
}

int NodeNetwork::sendNodeMessage(int* cached, const char* name, const void* data,
                                 unsigned length, int type) {
  if (!cached) return -1;
  if (!data && length && type != NBUS_MSG_CLOSE) return -1;
  if (*cached == -1) {
    int fd = connectNode(name);
    if (fd < 0) return -1;
    *cached = fd;
  }
  bool ok = writeFrame(*cached, data, length, type);
  if (!ok || type == NBUS_MSG_CLOSE) {
    close(*cached);
    *cached = -1;
  }
  return ok ? 0 : -1;
}

int NodeNetwork::connectGlobal(const char* ipv4Text, int port) {
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  if (!ipv4Text || inet_pton(AF_INET, ipv4Text, &addr.sin_addr) != 1) return -1;
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  setSocketTimeout(fd, SO_SNDTIMEO, sendTimeoutMs());
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

int NodeNetwork::setupServerSocket(const char* ipv4Text, int port) {
  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons((uint16_t)port);
  if (!ipv4Text) return -1;
  if (strcmp(ipv4Text, "*") == 0) {
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
  } else if (inet_pton(AF_INET, ipv4Text, &addr.sin_addr) != 1 ||
             addr.sin_addr.s_addr == htonl(INADDR_NONE)) {
    return -1;
  }
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(fd, 10) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// ---- socket bridge

namespace {

struct BridgeArgs {
  char* name;
  void (*callback)(void*, int);
};

void* bridgeThread(void* arg) {
  BridgeArgs args = *static_cast<BridgeArgs*>(arg);
  delete static_cast<BridgeArgs*>(arg);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    puts("SocketBridge Local Socket Creation Error");
    puts("Local Socket Creation Error");
    fflush(stdout);
    return nullptr;
  }
  struct sockaddr_un addr;
  socklen_t len;
  if (makeNodeAddress(args.name, &addr, &len) != 0) {
    puts("Socket Path Too Long");
    fflush(stdout);
    close(fd);
    return nullptr;
  }
  if (NodeNetwork::bindLocalSocketToName(fd, args.name) != 0) {
    puts("Bridge Bind Error");
    fflush(stdout);
    close(fd);
    return nullptr;
  }
  if (listen(fd, 4) != 0) {
    close(fd);
    return nullptr;
  }
  const int recvMs = recvTimeoutMs();
  bool running = true;
  while (running) {
    int conn = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      puts("Accept Local Socket Error");
      fflush(stdout);
      break;
    }
    setSocketTimeout(conn, SO_RCVTIMEO, recvMs);
    // Read until the sender is done (or 510 bytes): a sender's separate
    // writes must not be cut at the first one.
    char buf[512];
    ssize_t n = 0;
    while (n < 510) {
      ssize_t r = recv(conn, buf + n, 510 - n, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && n == 0) {
        puts("Socket receive error");
        fflush(stdout);
        n = -1;
      }
      if (r <= 0) break;
      n += r;
    }
    close(conn);
    if (n > 0) {
      buf[n] = 0;
      if (args.callback) args.callback(buf, (int)n);
      if (n == 4 && memcmp(buf, "EXIT", 4) == 0) running = false;
    }
  }
  close(fd);
  return nullptr;
}

}  // namespace

extern "C" unsigned long bridge_create(char* name, void (*callback)(void*, int)) {
  pthread_t tid;
  BridgeArgs* args = new BridgeArgs{name, callback};
  if (pthread_create(&tid, nullptr, bridgeThread, args) != 0) {
    delete args;
    return 0;
  }
  pthread_detach(tid);
  return (unsigned long)tid;
}

extern "C" int bridge_cross(const char* name, void* data, int length) {
  if (length < 0) return -1;
  return NodeNetwork::sendNodeMessage(name, data, (unsigned)length, NBUS_MSG_XML);
}
