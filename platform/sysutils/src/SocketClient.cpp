/*
 * Sends replies to one client without letting two senders mix their bytes. The sendMsg forms build
 * a zero-terminated text and pass it to sendData, which holds mWriteMutex throughout. With a wake
 * hook set, what the socket does not take at once is queued and flushQueued writes it later;
 * without one, the sender waits up to the stall time-out. A failed send, a time-out or an overfull
 * queue ends in breakLocked, after which every send returns -1. Functions ending in Locked expect
 * the mutex to be held.
 */
#include <sysutils/SocketClient.h>

#include <android/log.h>
#include <hu/clock.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <stdlib.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#define TAG "SocketClient"

namespace {
// HU_SOCKET_STALL_MS: a test's daemon gets a stall time-out far from what
// a loaded machine's scheduling delays look like.
int initial_stall_ms() {
  const char* v = getenv("HU_SOCKET_STALL_MS");
  if (!v || !*v) return 2000;
  char* end = nullptr;
  long ms = strtol(v, &end, 10);
  // Text after the number or a value outside 10 to 600000 falls back to 2000, so 500ms is not read
  // as 500.
  return *end == 0 && ms >= 10 && ms <= 600000 ? (int)ms : 2000;
}
std::atomic<int> g_stall_ms{initial_stall_ms()};
std::atomic<size_t> g_bound{SocketClient::kDefaultOutputBound};
constexpr size_t kCompactAt = 64 * 1024;
}

void SocketClient::setStallTimeoutMs(int ms) { g_stall_ms = ms; }
int SocketClient::stallTimeoutMs() { return g_stall_ms.load(); }
void SocketClient::setOutputBound(size_t bytes) { g_bound = bytes; }
size_t SocketClient::outputBound() { return g_bound.load(); }

SocketClient::SocketClient(int sock, bool owned, bool useCmdNum)
    : mSocket(sock), mOwned(owned), mUseCmdNum(useCmdNum) {
  struct ucred cr;
  socklen_t len = sizeof cr;
  // If the peer's credentials cannot be had, the ids keep their initial -1.
  if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0) {
    mPid = cr.pid;
    mUid = cr.uid;
    mGid = cr.gid;
  }
}

SocketClient::~SocketClient() {
  if (mOwned && mSocket >= 0) close(mSocket);
}

int SocketClient::sendMsg(int code, const char* msg, bool addErrno) {
  return sendMsg(code, msg, addErrno, mUseCmdNum);
}

int SocketClient::sendMsg(int code, const char* msg, bool addErrno, bool useCmdNum) {
  int err = errno;  // the caller's errno, before anything here changes it
  std::string line = std::to_string(code);
  if (useCmdNum) line += " " + std::to_string(mCmdNum.load());
  line += " ";
  line += msg ? msg : "";
  if (addErrno) line += std::string(" (") + strerror(err) + ")";
  // The extra byte is the terminating zero: code 200, number 7 and text pong give "200 7 pong", 11
  // bytes in all.
  return sendData(line.c_str(), (int)line.size() + 1);
}

int SocketClient::sendMsg(const char* msg) {
  return sendData(msg, (int)strlen(msg) + 1);
}

void SocketClient::servedBy(std::function<void()> wake) {
  std::lock_guard<std::mutex> lk(mWriteMutex);
  // From here on sendData queues instead of waiting, since it chooses by whether this hook is set.
  mWake = std::move(wake);
}

// A vanished, stalled or overflowing client: nothing more is written to it
// and its socket is shut, which wakes the listener to drop it.
void SocketClient::breakLocked() {
  mBroken = true;
  // The socket is shut but not closed: the descriptor number stays taken until the destructor, so
  // no other connection can get it while this object still uses it.
  shutdown(mSocket, SHUT_RDWR);
  // Swapping with an empty string gives the queue's memory back, which clear() need not do.
  std::string().swap(mOut);
  mOutHead = 0;
}

ssize_t SocketClient::sendNowLocked(const char* p, size_t left) {
  size_t done = 0;
  while (done < left) {
    // MSG_DONTWAIT keeps a full socket from blocking the caller, and MSG_NOSIGNAL turns a vanished
    // peer into an error instead of SIGPIPE.
    ssize_t n = send(mSocket, p + done, left - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      done += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // A full socket is no failure: the count so far is returned and the caller deals with the
    // rest.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    breakLocked();
    return -1;
  }
  return (ssize_t)done;
}

bool SocketClient::flushLocked() {
  if (queuedLocked() > 0) {
    ssize_t n = sendNowLocked(mOut.data() + mOutHead, queuedLocked());
    if (n < 0) return false;
    mOutHead += (size_t)n;
  }
  if (mOutHead == mOut.size()) {
    if (mOut.capacity() > kCompactAt) std::string().swap(mOut);
    mOut.clear();
    mOutHead = 0;
  } else if (mOutHead >= kCompactAt && mOutHead * 2 >= mOut.size()) {
    // Compacting waits until the written part is at least 64 KiB and half of the string, so it
    // never moves more than was already written: with 100000 of 150000 bytes written, 50000 move.
    mOut.erase(0, mOutHead);
    mOutHead = 0;
  }
  return true;
}

bool SocketClient::hasQueued() {
  std::lock_guard<std::mutex> lk(mWriteMutex);
  return !mBroken && queuedLocked() > 0;
}

bool SocketClient::flushQueued() {
  std::lock_guard<std::mutex> lk(mWriteMutex);
  return !mBroken && flushLocked();
}

// A client no listener serves: the caller waits for its socket, up to the
// stall time-out.
int SocketClient::sendWaitingLocked(const char* p, size_t left) {
  // The deadline is set once for the whole message, so a client that reads slowly does not extend
  // it.
  int64_t deadline = hu_clock_monotonic_ns() + (int64_t)g_stall_ms.load() * 1000000;
  for (;;) {
    ssize_t n = sendNowLocked(p, left);
    if (n < 0) return -1;
    p += n;
    left -= (size_t)n;
    if (left == 0) return 0;
    int64_t rest = deadline - hu_clock_monotonic_ns();
    if (rest <= 0) {
      breakLocked();
      return -1;
    }
    struct pollfd pfd = {mSocket, POLLOUT, 0};
    // Adding 1 keeps a rest below a millisecond from becoming a poll of 0, which would spin.
    poll(&pfd, 1, (int)std::min<int64_t>(rest / 1000000 + 1, 50));
  }
}

int SocketClient::sendData(const void* data, int len) {
  if (len < 0) return -1;
  std::lock_guard<std::mutex> lk(mWriteMutex);
  if (mBroken) return -1;
  const char* p = static_cast<const char*>(data);
  size_t left = (size_t)len;
  if (!mWake) return sendWaitingLocked(p, left);
  // What waits goes first; then as much of this as the socket takes.
  if (!flushLocked()) return -1;
  // New bytes go straight to the socket only when nothing is queued; otherwise they would overtake
  // older output.
  if (queuedLocked() == 0) {
    ssize_t n = sendNowLocked(p, left);
    if (n < 0) return -1;
    p += n;
    left -= (size_t)n;
  }
  if (left == 0) return 0;
  const size_t bound = g_bound.load();
  // Only the part the socket did not take counts, and reaching the bound exactly is allowed. At
  // the default 1048576, 1048000 queued bytes and 1000 more drop the client.
  if (queuedLocked() + left > bound) {
    __android_log_print(ANDROID_LOG_WARN, TAG,
                        "Client (pid %d, uid %u) dropped: it does not read, %zu bytes waiting would pass its "
                        "%zu-byte bound",
                        (int)mPid, (unsigned)mUid, queuedLocked() + left, bound);
    breakLocked();
    return -1;
  }
  const bool was_empty = queuedLocked() == 0;
  mOut.append(p, left);
  // One wake is enough while output is already waiting. The hook runs with mWriteMutex held, so it
  // must not call back into this client's sending or queue functions.
  if (was_empty) mWake();  // the listener now writes it when the socket takes it
  return 0;
}
