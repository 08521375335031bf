#include <sysutils/SocketClient.h>

#include <hu/clock.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {
std::atomic<int> g_stall_ms{2000};
}

void SocketClient::setStallTimeoutMs(int ms) { g_stall_ms = ms; }

SocketClient::SocketClient(int sock, bool owned, bool useCmdNum)
    : mSocket(sock), mOwned(owned), mUseCmdNum(useCmdNum) {
  struct ucred cr;
  socklen_t len = sizeof cr;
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
  return sendData(line.c_str(), (int)line.size() + 1);
}

int SocketClient::sendMsg(const char* msg) {
  return sendData(msg, (int)strlen(msg) + 1);
}

int SocketClient::sendData(const void* data, int len) {
  if (len < 0) return -1;
  std::lock_guard<std::mutex> lk(mWriteMutex);
  if (mBroken) return -1;
  const char* p = static_cast<const char*>(data);
  size_t left = (size_t)len;
  int64_t deadline = hu_clock_monotonic_ns() + (int64_t)g_stall_ms.load() * 1000000;
  while (left > 0) {
    ssize_t n = send(mSocket, p, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      p += n;
      left -= (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int64_t rest = deadline - hu_clock_monotonic_ns();
      if (rest > 0) {
        struct pollfd pfd = {mSocket, POLLOUT, 0};
        poll(&pfd, 1, (int)std::min<int64_t>(rest / 1000000 + 1, 50));
        continue;
      }
    }
    // A vanished or stalled client: stop writing to it, the listener drops it.
    mBroken = true;
    shutdown(mSocket, SHUT_RDWR);
    return -1;
  }
  return 0;
}
