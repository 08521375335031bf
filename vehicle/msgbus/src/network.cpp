// Node sockets, the message frame, TCP helpers and the socket bridge.
#define LOG_TAG NBUS_LOG_TAG
#include "internal.h"

#include <nbus/NodeNetwork.h>
#include <nbus/Thread.h>

#include <arpa/inet.h>
#include <cutils/properties.h>
#include <cutils/sockets.h>
#include <errno.h>
#include <fcntl.h>
#include <hu/acceptrest.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/pathroot.h>
#include <hu/peercheck.h>
#include <log/log.h>
#include <netinet/in.h>
#include <poll.h>
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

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

namespace {

// The bus's settings as last read from the property store: read again only
// when the store's serial says a property changed, not for every message.
struct Settings {
  int maxMessageLength;
  int recvTimeoutMs;
  int sendTimeoutMs;
  int listTimeoutMs;
};

pthread_mutex_t gSettingsLock = PTHREAD_MUTEX_INITIALIZER;
bool gSettingsRead = false;
unsigned long long gSettingsSerial = 0;
Settings gSettings;

Settings settings() {
  // Taken before the values: a change after it is seen at the next call.
  const unsigned long long serial = hu_property_serial();
  pthread_mutex_lock(&gSettingsLock);
  if (!gSettingsRead || serial != gSettingsSerial) {
    gSettings.maxMessageLength = settingInt(NBUS_PROP_MAX_MSG_LEN, 1024 * 1024, 1, 64 << 20);
    gSettings.recvTimeoutMs = settingInt(NBUS_PROP_RECV_TIMEOUT, 2000, 1, 3600 * 1000);
    gSettings.sendTimeoutMs = settingInt(NBUS_PROP_SEND_TIMEOUT, 2000, 1, 3600 * 1000);
    gSettings.listTimeoutMs = settingInt(NBUS_PROP_LIST_TIMEOUT, 5000, 1, 3600 * 1000);
    gSettingsSerial = serial;
    gSettingsRead = true;
  }
  const Settings s = gSettings;
  pthread_mutex_unlock(&gSettingsLock);
  return s;
}

}  // namespace

int maxMessageLength() { return settings().maxMessageLength; }
int recvTimeoutMs() { return settings().recvTimeoutMs; }
int sendTimeoutMs() { return settings().sendTimeoutMs; }
int listTimeoutMs() { return settings().listTimeoutMs; }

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

namespace {
// A non-blocking socket that would have to wait turns blocking with the send
// time-out; false for one that is blocking already (its time-out passed).
bool waitBlocking(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || !(flags & O_NONBLOCK)) return false;  // blocking already: its time-out passed
  if (fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
  setSocketTimeout(fd, SO_SNDTIMEO, sendTimeoutMs());
  return true;
}
}  // namespace

bool writeFully(int fd, const void* data, unsigned n) {
  const unsigned char* p = static_cast<const unsigned char*>(data);
  unsigned done = 0;
  while (done < n) {
    ssize_t w = send(fd, p + done, n - done, MSG_NOSIGNAL);
    if (w < 0 && errno == ENOTSOCK) w = write(fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitBlocking(fd)) continue;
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
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && waitBlocking(fd)) continue;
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

// ---- MessageAssembler

MessageAssembler::State MessageAssembler::feed(const unsigned char* bytes, size_t n) {
  while (mState == kPartial && n > 0) {
    if (mData) {
      const size_t room = mLength - mGot;
      const size_t k = n < room ? n : room;
      memcpy(mData + mGot, bytes, k);
      return took(k);
    }
    const unsigned need = mHeadGot < 4 ? 4 : 8;
    const size_t k = n < need - mHeadGot ? n : need - mHeadGot;
    memcpy(mHead + mHeadGot, bytes, k);
    mHeadGot += (unsigned)k;
    bytes += k;
    n -= k;
    if (mHeadGot == 4) {
      mType = wordAt(mHead);
      if (mType == NBUS_MSG_CLOSE) mState = kComplete;
    } else if (mHeadGot == 8) {
      mState = headerIn();
    }
  }
  return mState;
}

MessageAssembler::State MessageAssembler::headerIn() {
  mLength = wordAt(mHead + 4);
  if (mLength == 0) return kEmpty;
  if (mLength > mMax) return kTooLong;
  // Reserved, not touched: a length declared and never sent costs no pages.
  mData = new (std::nothrow) unsigned char[(size_t)mLength + 1];
  if (!mData) return kNoMemory;
  mData[mLength] = 0;
  return kPartial;
}

unsigned char* MessageAssembler::space(size_t* room) {
  if (mState != kPartial || !mData) {
    *room = 0;
    return nullptr;
  }
  *room = mLength - mGot;
  return mData + mGot;
}

MessageAssembler::State MessageAssembler::took(size_t n) {
  if (mState != kPartial || !mData) return mState;
  const size_t room = mLength - mGot;
  mGot += (uint32_t)(n < room ? n : room);
  if (mGot == mLength) mState = kComplete;
  return mState;
}

}  // namespace nbus

using namespace nbus;

namespace {

constexpr unsigned kChunk = 4096;
thread_local const NodeSender* tCurrentSender = nullptr;

// A connection to a node, blocking with the send time-out (a kept one), or
// non-blocking for one message: what the node takes at once then costs no
// time-out set up, and where the socket would have to wait (the node's
// backlog or buffer full) it turns blocking with the send time-out
// (waitBlocking), so a message waits as long as on a kept connection.
int connectNode(const char* name, bool oneMessage) {
  struct sockaddr_un addr;
  socklen_t len;
  if (makeNodeAddress(name, &addr, &len) != 0) return -1;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (oneMessage ? SOCK_NONBLOCK : 0), 0);
  if (fd < 0) return -1;
  if (!oneMessage) setSocketTimeout(fd, SO_SNDTIMEO, sendTimeoutMs());
  int r = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), len);
  // A full backlog refuses a non-blocking connect at once.
  if (r != 0 && oneMessage && errno == EAGAIN && waitBlocking(fd)) {
    r = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), len);
  }
  if (r != 0) {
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
  hu_local_close(fd);  // the node's name with it
  if (lock) pthread_mutex_unlock(lock);
}

bool closeAllowed(int conn, const struct ucred& cred, bool haveCred) {
  if (haveCred && cred.pid == getpid()) return true;
  return hu_peer_allowed(conn, NBUS_PEERCHECK_NAME) == 1;
}

// Connections a listener reads at once; more wait in the listen backlog.
constexpr size_t kMaxConnections = 64;

// The loop a node and the socket bridge share: it reads up to 64 connections
// side by side, each against one deadline for the whole of its content (the
// receive time-out from its accept, on the clock seam), so a client that
// drips, stops half-way or sends nothing holds only its own connection. How
// a connection's bytes become a message, what is handed out and what a
// passed deadline does belong to the subclass. Hand-outs happen on the
// caller's thread, one at a time, in the order the connections complete.
class ConnectionListener {
 public:
  enum End {
    kStopped,       // a connection's content asked the listener to end
    kAcceptFailed,  // accept failed for good
    kShut,          // the listening socket was shut down, or poll failed
  };
  ConnectionListener(const ConnectionListener&) = delete;
  ConnectionListener& operator=(const ConnectionListener&) = delete;

  // Until a stop or the end of the listening socket, which is left to the
  // caller to close; the connections it holds are closed.
  End run();

 protected:
  struct Connection {
    explicit Connection(int fd) : fd(fd) {}
    virtual ~Connection() = default;
    int fd;
    int64_t deadline = 0;
  };
  enum Outcome {
    kWaiting,   // incomplete, more may come
    kFinished,  // handed out, refused or empty: the connection is done
    kEnded,     // ended or failed before its content was whole
    kStop,      // handed out, and the listener ends
  };

  // `what` and `name` begin its log lines ("node node.micom: ...").
  // Everything its loop uses is allocated here (std::bad_alloc): once made,
  // it runs without allocating but for each connection's own state.
  ConnectionListener(const char* what, const char* name, int fd)
      : mWhat(what), mName(name ? name : "(null)"), mFd(fd),
        mRecvNs((int64_t)recvTimeoutMs() * 1000000),
        mRest(LOG_TAG, std::string(mWhat) + " " + mName) {
    mConns.reserve(kMaxConnections);
    mPoll.reserve(kMaxConnections + 1);
  }
  virtual ~ConnectionListener() { closeAll(); }

  // The state of a connection just accepted (non-blocking).
  virtual Connection* accepted(int fd) = 0;
  // Reads what the connection holds and hands out its content once whole.
  virtual Outcome readFrom(Connection* c) = 0;
  // Its deadline passed while it was waiting: never kWaiting.
  virtual Outcome expire(Connection* c) = 0;

  const char* const mWhat;
  const char* const mName;
  const int mFd;
  const int64_t mRecvNs;

 private:
  // kWaiting (accepted and waiting, or nothing to accept), kFinished (a
  // connection handled at once), kStop, or kEnded: accept failed for good.
  Outcome acceptOne();
  void drop(Connection* c) {
    close(c->fd);
    delete c;
  }
  void closeAll() {
    for (Connection* c : mConns) drop(c);
    mConns.clear();
  }

  std::vector<Connection*> mConns;  // in the order they were accepted
  std::vector<struct pollfd> mPoll;
  // Short of descriptors or memory, accepting rests (the connection and
  // its bytes stay in the backlog) instead of ending the node.
  hu::AcceptRest mRest;
};

ConnectionListener::End ConnectionListener::run() {
  for (;;) {
    const bool accepting = mConns.size() < kMaxConnections && !mRest.resting();
    // The listening socket comes first: poll looks at the descriptors in
    // order, so a connection seen on it was made after the bytes of any
    // earlier connection of the same sender arrived, and those are seen too.
    mPoll.clear();
    mPoll.push_back({mFd, (short)(accepting ? POLLIN : 0), 0});
    int64_t deadline = mRest.restUntilNs();
    for (Connection* c : mConns) {
      mPoll.push_back({c->fd, POLLIN, 0});
      if (deadline < 0 || c->deadline < deadline) deadline = c->deadline;
    }
    int r;
    if (deadline < 0) {
      r = poll(mPoll.data(), mPoll.size(), -1);
    } else {
      r = hu_dev_poll_until(mPoll.data(), mPoll.size(), deadline);
    }
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOMEM || errno == EAGAIN) {
        // Pressure: nothing is lost by waiting; the peers' bytes stay queued.
        hu_msleep(10);
        continue;
      }
      ALOGE("%s %s: poll failed: %s", mWhat, mName, strerror(errno));
      closeAll();
      return kShut;
    }
    const int64_t now = hu_clock_monotonic_ns();
    bool stop = false;
    size_t kept = 0;
    for (size_t i = 0; i < mConns.size(); i++) {
      Connection* c = mConns[i];
      Outcome o = kWaiting;
      if (!stop) {
        if (mPoll[i + 1].revents) o = readFrom(c);
        if (o == kWaiting && now >= c->deadline) o = expire(c);
        if (o == kStop) stop = true;
      }
      if (o == kWaiting) {
        mConns[kept++] = c;
      } else {
        drop(c);
      }
    }
    mConns.resize(kept);
    const short ev = mPoll[0].revents;
    if (ev & (POLLHUP | POLLERR | POLLNVAL)) {
      closeAll();  // shut down: the owner is stopping
      return kShut;
    }
    // While no connection waits, the next one in the backlog is taken
    // without a poll between (a few at a time): it came after the last.
    bool acceptFailed = false;
    for (int k = 0; !stop && (ev & POLLIN) && k < 16; k++) {
      const Outcome o = acceptOne();
      acceptFailed = o == kEnded;
      if (o == kStop) stop = true;
      if (o != kFinished || !mConns.empty() || mRest.resting()) break;
    }
    if (stop || acceptFailed) {
      closeAll();
      return stop ? kStopped : kAcceptFailed;
    }
  }
}

ConnectionListener::Outcome ConnectionListener::acceptOne() {
  int conn = accept4(mFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (conn < 0) return mRest.failed(errno) == hu::AcceptRest::kEnd ? kEnded : kWaiting;
  Connection* c = nullptr;
  try {
    c = accepted(conn);
  } catch (const std::bad_alloc&) {
  }
  if (!c) {
    close(conn);
    mRest.shortOf("keep a new connection", ENOMEM);
    return kWaiting;
  }
  mRest.accepted();
  c->deadline = hu_clock_monotonic_ns() + mRecvNs;
  // Most senders have written their message by now: read it at once.
  const Outcome o = readFrom(c);
  if (o == kWaiting) {
    mConns.push_back(c);
  } else {
    drop(c);
  }
  return o == kEnded ? kFinished : o;
}

// A new listener, or null without memory.
template <typename L, typename... Args>
L* makeListener(Args... args) {
  try {
    return new L(args...);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// A node's listener: each connection carries one framed message, gathered by
// a MessageAssembler of its own; an allowed close message (type 3) ends it.
// A connection not complete by its deadline is closed with a log line.
class NodeListener : public ConnectionListener {
 public:
  NodeListener(const char* name, INode* receiver, int fd, const ThreadShare* share)
      : ConnectionListener("node", name, fd), mReceiver(receiver), mShare(share),
        mMax((unsigned)maxMessageLength()) {}

 private:
  struct NodeConnection : Connection {
    NodeConnection(int fd, unsigned max) : Connection(fd), message(max) {}
    struct ucred cred = {0, (uid_t)-1, (gid_t)-1};
    bool haveCred = false;
    MessageAssembler message;
  };
  // The sender's credentials: those the kernel put beside its first bytes,
  // else asked of the socket.
  static void needCredentials(NodeConnection* c);
  static ssize_t readFirst(NodeConnection* c, void* buf, size_t n);

  Connection* accepted(int fd) override;
  Outcome readFrom(Connection* c) override;
  Outcome expire(Connection* c) override;
  Outcome finish(NodeConnection* c, MessageAssembler::State state);

  INode* mReceiver;
  const ThreadShare* mShare;  // orphaned: the node was deleted by its receiver
  const unsigned mMax;
  unsigned char mScratch[kChunk * 2];
};

ConnectionListener::Connection* NodeListener::accepted(int fd) {
  return new NodeConnection(fd, mMax);
}

void NodeListener::needCredentials(NodeConnection* c) {
  if (c->haveCred) return;
  socklen_t credLen = sizeof c->cred;
  c->haveCred = getsockopt(c->fd, SOL_SOCKET, SO_PEERCRED, &c->cred, &credLen) == 0;
}

// The listening socket passes credentials (SO_PASSCRED, which its
// connections inherit): the kernel hands the sender's beside its bytes, so
// they cost no call of their own.
ssize_t NodeListener::readFirst(NodeConnection* c, void* buf, size_t n) {
  union {
    struct cmsghdr align;
    char bytes[CMSG_SPACE(sizeof(struct ucred))];
  } control;
  struct iovec iov = {buf, n};
  struct msghdr msg;
  memset(&msg, 0, sizeof msg);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.bytes;
  msg.msg_controllen = sizeof control.bytes;
  const ssize_t r = recvmsg(c->fd, &msg, MSG_CMSG_CLOEXEC);
  if (r <= 0) return r;
  for (struct cmsghdr* h = CMSG_FIRSTHDR(&msg); h; h = CMSG_NXTHDR(&msg, h)) {
    if (h->cmsg_level == SOL_SOCKET && h->cmsg_type == SCM_CREDENTIALS &&
        h->cmsg_len >= CMSG_LEN(sizeof(struct ucred))) {
      memcpy(&c->cred, CMSG_DATA(h), sizeof c->cred);
      c->haveCred = true;
    }
  }
  return r;
}

NodeListener::Outcome NodeListener::readFrom(Connection* base) {
  NodeConnection* c = static_cast<NodeConnection*>(base);
  for (;;) {
    ssize_t r;
    MessageAssembler::State st = MessageAssembler::kPartial;
    if (!c->message.headerDone()) {
      r = c->haveCred ? recv(c->fd, mScratch, sizeof mScratch, 0)
                      : readFirst(c, mScratch, sizeof mScratch);
      if (r > 0) st = c->message.feed(mScratch, (size_t)r);
    } else {
      size_t room = 0;
      unsigned char* at = c->message.space(&room);
      r = recv(c->fd, at, room, 0);
      if (r > 0) st = c->message.took((size_t)r);
    }
    if (r > 0) {
      if (st != MessageAssembler::kPartial) return finish(c, st);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kWaiting;
    return kEnded;  // dropped: the sender left before its message was whole
  }
}

NodeListener::Outcome NodeListener::finish(NodeConnection* c, MessageAssembler::State state) {
  const MessageAssembler& m = c->message;
  needCredentials(c);
  switch (state) {
    case MessageAssembler::kComplete:
      break;
    case MessageAssembler::kTooLong:
      ALOGW("node %s: message of %u bytes from pid %d dropped (limit %u)", mName, m.length(),
            (int)c->cred.pid, mMax);
      return kFinished;
    case MessageAssembler::kNoMemory:
      ALOGW("node %s: no memory for a message of %u bytes from pid %d; dropped", mName,
            m.length(), (int)c->cred.pid);
      return kFinished;
    default:
      return kFinished;  // empty: consumed, nothing to hand out
  }
  // Stopped while this was read (a receiver call held the thread): the
  // stop delivers nothing after it began.
  if (mShare && (mShare->halted() || mShare->orphaned())) return kStop;
  if (m.type() == NBUS_MSG_CLOSE) {
    if (closeAllowed(c->fd, c->cred, c->haveCred)) return kStop;
    ALOGW("node %s: close from uid %u pid %d ignored", mName, (unsigned)c->cred.uid,
          (int)c->cred.pid);
    return kFinished;
  }
  NodeSender sender{c->cred.pid, c->cred.uid, c->cred.gid};
  tCurrentSender = c->haveCred ? &sender : nullptr;
  if (mReceiver) mReceiver->nodeCallback(m.data(), m.length(), (int)m.type());
  tCurrentSender = nullptr;
  // Deleted by its receiver: nothing more goes to it.
  return mShare && mShare->orphaned() ? kStop : kFinished;
}

NodeListener::Outcome NodeListener::expire(Connection* base) {
  NodeConnection* c = static_cast<NodeConnection*>(base);
  // From here a write of the sender fails at its end, so nothing it
  // believes sent is lost unseen; what arrived before is still read (this
  // thread may have been busy with the receiver past the deadline).
  shutdown(c->fd, SHUT_RD);
  Outcome o = readFrom(c);
  if (o == kFinished || o == kStop) return o;
  needCredentials(c);
  const MessageAssembler& m = c->message;
  if (m.length() > 0) {
    ALOGW("node %s: message from pid %d incomplete after %lld ms (%llu of %llu bytes); "
          "connection closed", mName, (int)c->cred.pid, (long long)(mRecvNs / 1000000),
          (unsigned long long)m.received(), (unsigned long long)m.length() + 8);
  } else {
    ALOGW("node %s: message from pid %d incomplete after %lld ms (%llu bytes); connection closed",
          mName, (int)c->cred.pid, (long long)(mRecvNs / 1000000),
          (unsigned long long)m.received());
  }
  return kEnded;
}

// The socket bridge's listener: a connection's content is its raw bytes, up
// to 510, whole when the sender closes or 510 have arrived; it is handed to
// the callback with a zero byte behind it, and "EXIT" ends the bridge. What
// a connection holds at its deadline is handed over too (a sender that keeps
// its connection open is not cut off), then the connection is closed with a
// log line.
class BridgeListener : public ConnectionListener {
 public:
  static constexpr size_t kMaxContent = 510;

  BridgeListener(const char* name, void (*callback)(void*, int), int fd)
      : ConnectionListener("bridge", name, fd), mCallback(callback) {}

 private:
  struct BridgeConnection : Connection {
    using Connection::Connection;
    char buf[kMaxContent + 2];
    size_t got = 0;
  };
  enum Pull { kMore, kFull, kClosed, kFailed };

  Connection* accepted(int fd) override { return new BridgeConnection(fd); }
  Outcome readFrom(Connection* c) override;
  Outcome expire(Connection* c) override;
  static Pull pull(BridgeConnection* c);
  Outcome handOver(BridgeConnection* c);

  void (*const mCallback)(void*, int);
};

BridgeListener::Pull BridgeListener::pull(BridgeConnection* c) {
  while (c->got < kMaxContent) {
    ssize_t r = recv(c->fd, c->buf + c->got, kMaxContent - c->got, 0);
    if (r > 0) {
      c->got += (size_t)r;
      continue;
    }
    if (r == 0) return kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kMore;
    return kFailed;
  }
  return kFull;
}

BridgeListener::Outcome BridgeListener::handOver(BridgeConnection* c) {
  if (c->got == 0) return kFinished;
  c->buf[c->got] = 0;
  if (mCallback) mCallback(c->buf, (int)c->got);
  return c->got == 4 && memcmp(c->buf, "EXIT", 4) == 0 ? kStop : kFinished;
}

BridgeListener::Outcome BridgeListener::readFrom(Connection* base) {
  BridgeConnection* c = static_cast<BridgeConnection*>(base);
  const Pull p = pull(c);
  if (p == kMore) return kWaiting;
  if (p == kFailed && c->got == 0) {
    puts("Socket receive error");
    fflush(stdout);
  }
  return handOver(c);
}

BridgeListener::Outcome BridgeListener::expire(Connection* base) {
  BridgeConnection* c = static_cast<BridgeConnection*>(base);
  // The sender may have finished while this thread was busy with the
  // callback past the deadline: then its content is whole.
  Outcome o = readFrom(c);
  if (o != kWaiting) return o;
  // From here a write of the sender fails at its end; what came before is
  // still taken.
  shutdown(c->fd, SHUT_RD);
  pull(c);
  if (c->got == 0) {
    ALOGW("bridge %s: nothing received within %lld ms; connection closed", mName,
          (long long)(mRecvNs / 1000000));
    puts("Socket receive error");
    fflush(stdout);
    return kFinished;
  }
  ALOGW("bridge %s: connection still open after %lld ms; its %zu bytes are handed over and "
        "it is closed", mName, (long long)(mRecvNs / 1000000), c->got);
  return handOver(c);
}

}  // namespace

int NodeNetwork::receiveFromSocket(int fd, void* buffer, unsigned size) {
  return (int)read(fd, buffer, size);
}

int NodeNetwork::bindLocalSocketToName(int socket, const char* name) {
  struct sockaddr_un addr;
  socklen_t len;
  if (makeNodeAddress(name, &addr, &len) != 0) return -1;
  // One step for the whole machine: a live node keeps its name, and of
  // processes taking a free one at once exactly one gets it.
  return hu_local_bind(socket, &addr, len) == 0 ? 0 : -1;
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
  return runLocalNode(name, receiver, listenFd, lock, nullptr);
}

int nbus::runLocalNode(const char* name, INode* receiver, int* listenFd, pthread_mutex_t* lock,
                       const ThreadShare* share, bool* listened, pthread_cond_t* listening) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // Senders' credentials come with their bytes (NodeListener::readFirst).
  const int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
  if (NodeNetwork::bindLocalSocketToName(fd, name) != 0 ||
      NodeNetwork::listenOnSocket(fd, 4) != 0) {
    ALOGW("node %s: cannot listen: %s", name ? name : "(null)", strerror(errno));
    hu_local_close(fd);
    return -1;
  }
  // Made before the node says it listens: a listener that cannot be made
  // (no memory) is a socket that could not be set up.
  NodeListener* listener = makeListener<NodeListener>(name, receiver, fd, share);
  if (!listener) {
    ALOGW("node %s: cannot listen: no memory", name ? name : "(null)");
    delete listener;
    hu_local_close(fd);
    return -1;
  }
  if (lock) pthread_mutex_lock(lock);
  if (listenFd) *listenFd = fd;
  if (listened) *listened = true;
  if (listening) pthread_cond_broadcast(listening);
  if (lock) pthread_mutex_unlock(lock);

  if (receiver) receiver->nodeCallback(nullptr, 0, NBUS_MSG_READY);
  // Deleted by its receiver, or stopped: nothing more goes to the receiver.
  const auto gone = [share] { return share && (share->orphaned() || share->halted()); };
  ConnectionListener::End end = ConnectionListener::kStopped;
  if (!gone()) end = listener->run();
  delete listener;
  closeListener(fd, listenFd, lock);
  if (end == ConnectionListener::kStopped && receiver && !gone()) {
    receiver->nodeCallback(nullptr, 0, NBUS_MSG_CLOSE);
  }
  return 0;
}

int NodeNetwork::currentSender(NodeSender* sender) {
  if (!tCurrentSender) return -1;
  if (sender) *sender = *tCurrentSender;
  return 0;
}

int NodeNetwork::sendNodeMessage(const char* name, const void* data, unsigned length, int type) {
  if (!data && length && type != NBUS_MSG_CLOSE) return -1;
  int fd = connectNode(name, true);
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
    int fd = connectNode(name, false);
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

// What the bridge's thread runs, made before it starts.
struct BridgeArgs {
  BridgeListener* listener;
  int fd;  // listening
};

// The bridge's socket, bound and listening; -1 (after its line) when it
// cannot be had.
int openBridgeSocket(const char* name) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    puts("SocketBridge Local Socket Creation Error");
    puts("Local Socket Creation Error");
    fflush(stdout);
    return -1;
  }
  struct sockaddr_un addr;
  socklen_t len;
  if (makeNodeAddress(name, &addr, &len) != 0) {
    puts("Socket Path Too Long");
    fflush(stdout);
    close(fd);
    return -1;
  }
  if (NodeNetwork::bindLocalSocketToName(fd, name) != 0) {
    puts("Bridge Bind Error");
    fflush(stdout);
    close(fd);
    return -1;
  }
  if (listen(fd, 4) != 0) {
    hu_local_close(fd);
    return -1;
  }
  return fd;
}

void* bridgeThread(void* arg) {
  BridgeArgs args = *static_cast<BridgeArgs*>(arg);
  delete static_cast<BridgeArgs*>(arg);
  if (args.listener->run() == ConnectionListener::kAcceptFailed) {
    puts("Accept Local Socket Error");
    fflush(stdout);
  }
  delete args.listener;
  hu_local_close(args.fd);
  return nullptr;
}

}  // namespace

// The socket and its listener are made before the thread, so a bridge that
// cannot listen (its name taken, no descriptor, no memory, no thread)
// answers 0 and leaves nothing.
extern "C" unsigned long bridge_create(char* name, void (*callback)(void*, int)) {
  const int fd = openBridgeSocket(name);
  if (fd < 0) return 0;
  BridgeListener* listener = makeListener<BridgeListener>(name, callback, fd);
  BridgeArgs* args = listener ? new (std::nothrow) BridgeArgs{listener, fd} : nullptr;
  if (!args) {
    ALOGE("bridge %s: cannot listen: no memory", name ? name : "(null)");
    delete listener;
    hu_local_close(fd);
    return 0;
  }
  pthread_t tid;
  if (pthread_create(&tid, nullptr, bridgeThread, args) != 0) {
    ALOGE("bridge %s: listener thread not started", name ? name : "(null)");
    delete listener;
    delete args;
    hu_local_close(fd);
    return 0;
  }
  pthread_detach(tid);
  return (unsigned long)tid;
}

extern "C" int bridge_cross(const char* name, void* data, int length) {
  if (length < 0) return -1;
  return NodeNetwork::sendNodeMessage(name, data, (unsigned)length, NBUS_MSG_XML);
}
