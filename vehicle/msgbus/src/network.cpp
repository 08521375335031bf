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
#include <sys/uio.h>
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

bool writeAll(int fd, struct iovec* iov, int count) {
  while (count > 0) {
    if (iov->iov_len == 0) {
      iov++;
      count--;
      continue;
    }
    struct msghdr msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_iov = iov;
    msg.msg_iovlen = (size_t)count;
    ssize_t w = sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) w = writev(fd, iov, count);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    // A short send: go on from the first byte that did not leave.
    size_t done = (size_t)w;
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      iov++;
      count--;
    }
    if (count > 0) {
      iov->iov_base = static_cast<unsigned char*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return true;
}

// ---- FrameReader

namespace {
ssize_t readDescriptor(void* ctx, void* buf, size_t n) {
  ssize_t r;
  do {
    r = read(*static_cast<int*>(ctx), buf, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

uint32_t wordAt(const unsigned char* p) {
  uint32_t w;
  memcpy(&w, p, 4);
  return w;
}
}  // namespace

FrameReader::FrameReader(int fd, unsigned maxLength)
    : mSource(readDescriptor), mCtx(&mFd), mFd(fd), mMax(maxLength), mRoom(kRoom) {}

FrameReader::FrameReader(Source source, void* ctx, unsigned maxLength, unsigned room)
    : mSource(source), mCtx(ctx), mFd(-1), mMax(maxLength),
      mRoom(room < 8 ? 8 : room > kRoom ? kRoom : room) {}

FrameReader::~FrameReader() { release(); }

void FrameReader::release() {
  if (mPatchSet) mBuf[mPatchAt] = mPatched;
  mPatchSet = false;
  delete[] mBig;
  mBig = nullptr;
  mData = nullptr;
  mLength = 0;
}

// Until `need` (at most the room) unread bytes are buffered.
bool FrameReader::fill(size_t need) {
  while (mEnd - mStart < need) {
    if (mStart + need > mRoom) {
      memmove(mBuf, mBuf + mStart, mEnd - mStart);
      mEnd -= mStart;
      mStart = 0;
    }
    ssize_t r = mSource(mCtx, mBuf + mEnd, mRoom - mEnd);
    mReads++;
    if (r <= 0) return false;
    mEnd += (size_t)r > mRoom - mEnd ? mRoom - mEnd : (size_t)r;
  }
  return true;
}

bool FrameReader::readInto(unsigned char* to, size_t n) {
  while (n > 0) {
    ssize_t r = mSource(mCtx, to, n);
    mReads++;
    if (r <= 0) return false;
    if ((size_t)r > n) r = (ssize_t)n;
    to += r;
    n -= (size_t)r;
  }
  return true;
}

FrameReader::Result FrameReader::next() {
  release();
  mType = 0;
  if (mStart == mEnd) mStart = mEnd = 0;
  if (!fill(4)) return kEnd;
  mType = wordAt(mBuf + mStart);
  if (mType == NBUS_MSG_CLOSE) {
    mStart += 4;
    return kFrame;
  }
  if (!fill(8)) return kEnd;
  const uint32_t length = wordAt(mBuf + mStart + 4);
  if (length == 0) {
    mStart += 8;
    return kEmpty;
  }
  if (length > mMax) {
    mLength = length;  // left unread: nothing after it can be trusted
    return kTooLong;
  }
  if (length <= mRoom - 8) {
    if (!fill(8 + (size_t)length)) return kEnd;
    mData = mBuf + mStart + 8;
    mLength = length;
    mStart += 8 + (size_t)length;
    mPatchAt = mStart;
    mPatched = mBuf[mStart];
    mPatchSet = true;
    mBuf[mStart] = 0;
    return kFrame;
  }
  mBig = new (std::nothrow) unsigned char[(size_t)length + 1];
  if (!mBig) return kEnd;
  size_t have = mEnd - mStart - 8;
  if (have > length) have = length;
  memcpy(mBig, mBuf + mStart + 8, have);
  mStart += 8 + have;
  if (!readInto(mBig + have, length - have)) return kEnd;
  mBig[length] = 0;
  mData = mBig;
  mLength = length;
  return kFrame;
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
// The type, the length and the first chunk of data leave in one call; the
// data beyond 4096 bytes follows in chunks of 4096.
bool writeFrame(int fd, const void* data, unsigned length, int type) {
  uint32_t head[2] = {(uint32_t)type, length};
  if (type == NBUS_MSG_CLOSE) return writeFully(fd, head, 4);
  const unsigned char* p = static_cast<const unsigned char*>(data);
  const unsigned first = length < kChunk ? length : kChunk;
  struct iovec iov[2] = {{head, sizeof head}, {const_cast<unsigned char*>(p), first}};
  if (!writeAll(fd, iov, 2)) return false;
  for (unsigned off = first; off < length; off += kChunk) {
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

    // One connection, one message: anything behind it goes with the connection.
    FrameReader reader(conn, maxLen);
    const FrameReader::Result got = reader.next();
    if (got == FrameReader::kFrame && reader.type() == NBUS_MSG_CLOSE) {
      if (closeAllowed(conn, cred, haveCred)) {
        close(conn);
        closeListener(fd, listenFd, lock);
        if (receiver) receiver->nodeCallback(nullptr, 0, NBUS_MSG_CLOSE);
        return 0;
      }
      ALOGW("node %s: close from uid %u pid %d ignored", name, (unsigned)cred.uid, (int)cred.pid);
    } else if (got == FrameReader::kTooLong) {
      ALOGW("node %s: message of %u bytes from pid %d dropped (limit %u)", name, reader.length(),
            (int)cred.pid, maxLen);
    } else if (got == FrameReader::kFrame) {
      NodeSender sender{cred.pid, cred.uid, cred.gid};
      tCurrentSender = haveCred ? &sender : nullptr;
      if (receiver) receiver->nodeCallback(reader.data(), reader.length(), (int)reader.type());
      tCurrentSender = nullptr;
    }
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
