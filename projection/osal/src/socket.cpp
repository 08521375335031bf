// Checked wrappers over the socket calls.
#include <cutils/sockets.h>
#include <hu/callgate.h>
#include <hu/clock.h>
#include <hu/devfile.h>

#include <arpa/inet.h>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/un.h>
#include <memory>
#include <mutex>
#include <new>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "osal_internal.h"

namespace {

constexpr const char* kTag = "OSAL_SOCKET";

// ------------------------------------------------------ calls in progress
//
// A descriptor is a plain number, so its gate lives in a process table for
// as long as a call or a close holds it. A close waits for the calls on the
// descriptor (a shutdown wakes a read, an accept or a readiness wait stuck
// in them) and only then closes it, so no call is left on a descriptor the
// kernel may hand to the next socket. A call that starts once the close
// began is refused with its own failure answer, as if the descriptor were
// already closed (EBADF).
struct FdGate {
  int fd;
  hu_call_gate gate;
  unsigned users;  // the calls and the close holding this record; table lock
};

struct FdTable {
  std::mutex mu;
  std::unordered_map<int, FdGate*> live;
};

// Never destroyed: calls may run until the process ends.
FdTable& fd_table() {
  static auto* t = new FdTable();
  return *t;
}

// The descriptor's record, made on first use; nullptr without memory (the
// call then goes on ungated, as before).
FdGate* fd_hold(int fd) {
  FdTable& t = fd_table();
  std::lock_guard<std::mutex> lk(t.mu);
  auto it = t.live.find(fd);
  if (it != t.live.end()) {
    it->second->users++;
    return it->second;
  }
  auto* g = new (std::nothrow) FdGate;
  if (g == nullptr) return nullptr;
  g->fd = fd;
  g->users = 1;
  hu_call_gate_init(&g->gate);
  try {
    t.live.emplace(fd, g);
  } catch (...) {
    hu_call_gate_destroy(&g->gate);
    delete g;
    return nullptr;
  }
  return g;
}

// Closes the descriptor and takes its record out of the table in one step
// under the table's lock: a call that comes later finds either the closing
// record (and is refused) or no record and a number that is closed or
// already another socket's. The socket itself is released on a duplicate
// after the lock (a lingering close may wait there). close(2)'s result and
// its errno.
int fd_close_number(FdGate* g, int fd, int* err) {
  const int keep = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  FdTable& t = fd_table();
  int r;
  {
    std::lock_guard<std::mutex> lk(t.mu);
    if (g != nullptr) {
      auto it = t.live.find(g->fd);
      if (it != t.live.end() && it->second == g) t.live.erase(it);
    }
    r = hu_local_close(fd);  // a local path's name goes with it
    *err = errno;
  }
  if (keep >= 0 && r == 0) {
    r = close(keep);
    *err = errno;
  } else if (keep >= 0) {
    close(keep);
  }
  return r;
}

void fd_unhold(FdGate* g) {
  if (g == nullptr) return;
  FdTable& t = fd_table();
  {
    std::lock_guard<std::mutex> lk(t.mu);
    if (--g->users != 0) return;
    auto it = t.live.find(g->fd);
    if (it != t.live.end() && it->second == g) t.live.erase(it);
  }
  hu_call_gate_destroy(&g->gate);
  delete g;
}

// One call's stay on a descriptor. fd() is the descriptor to use: -1 when
// the call is refused, so the system call fails with EBADF and the call
// gives its own failure answer and log line. Leaves on every way out,
// cancellation included.
class FdCall {
 public:
  explicit FdCall(int fd) : fd_(fd), g_(fd >= 0 ? fd_hold(fd) : nullptr), call_(g_ ? &g_->gate : nullptr) {
    if (!call_) fd_ = -1;
  }
  ~FdCall() {
    call_.leave();
    fd_unhold(g_);
  }
  FdCall(const FdCall&) = delete;
  FdCall& operator=(const FdCall&) = delete;
  int fd() const { return fd_; }
  explicit operator bool() const { return static_cast<bool>(call_); }

 private:
  int fd_;
  FdGate* g_;
  hu::GateCall call_;
};

int clamp_len(uint32_t len) { return len > INT32_MAX ? INT32_MAX : (int)len; }

// First IPv4 address of a host name or dotted text; 0 or the resolver's error.
int resolve(const char* host, uint16_t port, struct sockaddr_in* out) {
  struct addrinfo hints = {};
  hints.ai_family = AF_INET;
  struct addrinfo* res = nullptr;
  int r = getaddrinfo(host, nullptr, &hints, &res);
  if (r != 0) return r;
  memset(out, 0, sizeof *out);
  memcpy(out, res->ai_addr, sizeof *out);
  out->sin_port = htons(port);
  freeaddrinfo(res);
  return 0;
}

// A local-domain address; false when the path does not fit whole.
bool unix_addr(const char* path, struct sockaddr_un* out) {
  std::string p = omra::host_path(path);
  memset(out, 0, sizeof *out);
  out->sun_family = AF_UNIX;
  if (p.size() >= sizeof out->sun_path) return false;
  memcpy(out->sun_path, p.c_str(), p.size() + 1);
  return true;
}

// Readiness wait with select()'s time-out rules on poll(), so any descriptor
// number works. 0 ready, else the error number; *timed_out on time-out.
OSAL_CANCEL_PATH
int wait_ready(int fd, short events, uint32_t timeout_ms, int* ready, bool* timed_out) {
  *timed_out = false;
  *ready = 0;
  if (fd < 0) return EBADF;
  struct pollfd p = {fd, events, 0};
  const bool forever = timeout_ms == 0;
  const int64_t wait_ms = (int64_t)(timeout_ms / 1000) * 1000;
  int r = hu_dev_poll(&p, 1, forever ? -1 : (int)(wait_ms > INT_MAX ? INT_MAX : wait_ms));
  if (r < 0) return errno;
  if (r == 0) {
    *timed_out = true;
    return 0;
  }
  if (p.revents & POLLNVAL) return EBADF;
  *ready = r;
  return 0;
}

}  // namespace

extern "C" OMRA_Status omra_osal_socket_create(OMRA_INT32 iDomain, OMRA_INT32 iType, OMRA_INT32 iProtocol,
                                               OMRA_INT32* piSocketFd) {
  if (!piSocketFd) return OMRA_INVALID_PARAM;
  *piSocketFd = -1;
  int fd = socket(iDomain, iType, iProtocol);
  if (fd < 0) {
    OSAL_LOG(1, kTag, "Socket Create Failed. Errno: %d (%s).\n", errno, strerror(errno));
    return OMRA_SOCKET_CREATE_FAILED;
  }
  *piSocketFd = fd;
  OSAL_LOG(3, kTag, "Socket Create is Success. SocketDisc: %d\n", fd);
  return OMRA_SUCCESS;
}

extern "C" OSAL_CANCEL_PATH OMRA_Status omra_osal_socket_connect(OMRA_INT32 iSocketFd, const OMRA_CHAR* pcHost,
                                                OMRA_UINT16 usPort) {
  struct sockaddr_in addr;
  int r = pcHost ? resolve(pcHost, usPort, &addr) : EAI_NONAME;
  if (r != 0) {
    OSAL_LOG(1, kTag, "Get host by name failed. Errno: %d (%s).\n", r, gai_strerror(r));
    return OMRA_INVALID_PARAM;
  }
  FdCall call(iSocketFd);
  if (connect(call.fd(), (struct sockaddr*)&addr, sizeof addr) != 0) {
    OSAL_LOG(1, kTag, "Socket connect failed. Errno: %d (%s).\n", errno, strerror(errno));
    return OMRA_SOCKET_CONNECT_FAILED;
  }
  OSAL_LOG(3, kTag, "connect() succeeded.\n");
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_osal_socket_bind(OMRA_INT32 iSocketFd, const OMRA_CHAR* pcHost,
                                             OMRA_UINT16 usPort) {
  struct sockaddr_in addr;
  int r = pcHost ? resolve(pcHost, usPort, &addr) : EAI_NONAME;
  if (r != 0) {
    OSAL_LOG(1, kTag, "Get host by name failed. Errno: %d (%s).\n", r, gai_strerror(r));
    return OMRA_INVALID_PARAM;
  }
  FdCall call(iSocketFd);
  if (bind(call.fd(), (struct sockaddr*)&addr, sizeof addr) != 0) {
    OSAL_LOG(1, kTag, "Socket connect call failed. Errno: %d (%s).\n", errno, strerror(errno));
    return OMRA_SOCKET_CONNECT_FAILED;
  }
  OSAL_LOG(3, kTag, "Socket bind succeeded.\n");
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_osal_nl_socket_bind(OMRA_INT32 iSocketFd) {
  struct sockaddr_nl addr = {};
  addr.nl_family = AF_NETLINK;
  addr.nl_pid = (uint32_t)getpid();
  addr.nl_groups = 0xFFFFFFFFu;
  FdCall call(iSocketFd);
  if (bind(call.fd(), (struct sockaddr*)&addr, sizeof addr) != 0) {
    OSAL_LOG(1, kTag, "NL Socket bind call failed. Errno: %d (%s).\n", errno, strerror(errno));
    return OMRA_SOCKET_CONNECT_FAILED;
  }
  OSAL_LOG(3, kTag, "Socket bind succeeded.\n");
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_osal_unix_domain_socket_bind(OMRA_INT32 iSocketFd, const OMRA_CHAR* pcPath) {
  if (!pcPath) {
    OSAL_LOG(1, kTag, "Parameter passed is null.\n");
    return OMRA_INVALID_PARAM;
  }
  struct sockaddr_un addr;
  if (!unix_addr(pcPath, &addr)) {
    OSAL_LOG(1, kTag, "Local socket path too long: %s\n", pcPath);
    return OMRA_INVALID_PARAM;
  }
  FdCall call(iSocketFd);
  if (!call) {
    OSAL_LOG(1, kTag, "Error while binding to socket. iSocketFd=%d, errno=%d\n", iSocketFd, EBADF);
    return OMRA_FAILURE;
  }
  // The path is taken in one step for the whole machine: a live listener's
  // stays its own, and of processes taking a free one exactly one gets it.
  if (hu_local_bind(call.fd(), &addr, sizeof addr) != 0) {
    const int e = errno;
    if (e == EADDRINUSE) OSAL_LOG(1, kTag, "Unable to unlink pcUnixDomainFilePath.\n");
    OSAL_LOG(1, kTag, "Error while binding to socket. iSocketFd=%d, errno=%d\n", iSocketFd, e);
    return OMRA_FAILURE;
  }
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_osal_socket_listen(OMRA_INT32 iSocketFd, OMRA_INT32 iBacklog) {
  FdCall call(iSocketFd);
  if (listen(call.fd(), iBacklog) != 0) {
    OSAL_LOG(1, kTag, "Socket listen call failed. errno = %d\n", errno);
    return OMRA_FAILURE;
  }
  return OMRA_SUCCESS;
}

extern "C" OSAL_CANCEL_PATH OMRA_INT32 omra_osal_socket_accept(OMRA_INT32 iSocketFd, struct sockaddr* psAddr,
                                              socklen_t* puiAddrLen) {
  if (iSocketFd == 0) {
    OSAL_LOG(1, kTag, "Socket fd is zero\n");
    return (OMRA_INT32)OMRA_INVALID_PARAM;
  }
  FdCall call(iSocketFd);
  int fd = accept(call.fd(), psAddr, puiAddrLen);
  if (fd < 0) {
    OSAL_LOG(1, kTag, "Error in accepting connection error= %d\n", errno);
    return (OMRA_INT32)OMRA_SOCKET_CONNECT_FAILED;
  }
  return fd;
}

extern "C" OMRA_Status omra_osal_socket_close(OMRA_INT32 iSocketFd) {
  if (iSocketFd == 0) return OMRA_SUCCESS;
  if (iSocketFd < 0) {
    OSAL_LOG(1, kTag, "Invalid socket descriptor. iSocketFd = %d\n", iSocketFd);
    return OMRA_INVALID_PARAM;
  }
  FdGate* g = fd_hold(iSocketFd);
  if (g != nullptr) {
    if (!hu_call_gate_begin_close(&g->gate)) {  // another close of it runs
      fd_unhold(g);
      OSAL_LOG(1, kTag, "Socket Close Failed. iSocketFd= %d, Errno: %d (%s).\n", iSocketFd, EBADF, strerror(EBADF));
      return OMRA_SOCKET_CLOSE_FAILED;
    }
    pthread_mutex_lock(&g->gate.mu);
    const bool busy = g->gate.calls > 0;
    pthread_mutex_unlock(&g->gate.mu);
    // A read, an accept or a wait in progress would hold the socket open
    // past close(2), and the peer would never see the end: shut it down so
    // they return. Only then, since another process may share a socket
    // nobody here uses. (An unconnected datagram socket answers ENOTCONN
    // but its waits are woken all the same.) A socket that has no shutdown
    // (netlink) is closed under its calls as before: they hold the kernel's
    // socket, and their record here, until they return.
    bool wakes = true;
    if (busy && shutdown(iSocketFd, SHUT_RDWR) != 0 && errno == EOPNOTSUPP) wakes = false;
    if (wakes) hu_call_gate_wait_calls(&g->gate, 0);
  }
  int e = 0;
  const int r = fd_close_number(g, iSocketFd, &e);
  fd_unhold(g);
  if (r != 0) {
    OSAL_LOG(1, kTag, "Socket Close Failed. iSocketFd= %d, Errno: %d (%s).\n", iSocketFd, e, strerror(e));
    return OMRA_SOCKET_CLOSE_FAILED;
  }
  OSAL_LOG(3, kTag, "Socket Close is Success. iSocketFd= %d\n", iSocketFd);
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_osal_socket_shutdown(OMRA_INT32 iSocketFd) {
  if (iSocketFd <= 0) {
    OSAL_LOG(1, kTag, "Invalid socket fd:%d\n", iSocketFd);
    return OMRA_INVALID_PARAM;
  }
  FdCall call(iSocketFd);
  if (shutdown(call.fd(), SHUT_RDWR) != 0) {
    OSAL_LOG(1, kTag, "Socket shutdown Failed. Errno: %#X (%s).\n", errno, strerror(errno));
    return OMRA_SOCKET_CLOSE_FAILED;
  }
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_osal_socket_reset(OMRA_INT32 iSocketFd) {
  if (iSocketFd <= 0) {
    OSAL_LOG(1, kTag, "Invalid socket fd:%d\n", iSocketFd);
    return OMRA_INVALID_PARAM;
  }
  struct linger lg = {1, 0};
  FdCall call(iSocketFd);
  if (setsockopt(call.fd(), SOL_SOCKET, SO_LINGER, &lg, sizeof lg) != 0) {
    OSAL_LOG(1, kTag, "setsockopt(SO_LINGER) failed:%d\n", errno);
    return OMRA_SOCKET_CLOSE_FAILED;
  }
  OSAL_LOG(4, kTag, "Successfully lingered the socket to send RESET!!!!!\n");
  return OMRA_SUCCESS;
}

extern "C" OSAL_CANCEL_PATH OMRA_INT32 omra_osal_socket_send(OMRA_INT32 iSocketFd, const void* pvBuf, OMRA_UINT32 uiLen,
                                            OMRA_INT32 iFlags) {
  FdCall call(iSocketFd);
  ssize_t n = send(call.fd(), pvBuf, (size_t)clamp_len(uiLen), iFlags | MSG_NOSIGNAL);
  if (n < 0) {
    OSAL_LOG(1, kTag, "Socket Send Failed. Errno: %d (%s).\n", errno, strerror(errno));
    return -1;
  }
  OSAL_LOG(4, kTag, "Socket Send is Success. iSendBytes = %d\n", (int)n);
  return (OMRA_INT32)n;
}

namespace {
OSAL_CANCEL_PATH
int receive(int socket_fd, void* buf, uint32_t len, int flags, int attempts) {
  FdCall call(socket_fd);
  const int fd = call.fd();
  for (int i = 0;; i++) {
    ssize_t n = recv(fd, buf, (size_t)clamp_len(len), flags);
    if (n >= 0) {
      OSAL_LOG(4, kTag, "Socket Recieve is Success. iReadBytes = %d\n", (int)n);
      return (int)n;
    }
    int e = errno;
    OSAL_LOG(1, kTag, "Socket Recieve Failed. Errno: %d (%s).\n", e, strerror(e));
    if ((e != EAGAIN && e != EWOULDBLOCK) || i + 1 >= attempts) {
      errno = e;
      return -1;
    }
  }
}
}  // namespace

extern "C" OSAL_CANCEL_PATH OMRA_INT32 omra_osal_socket_recieve(OMRA_INT32 iSocketFd, void* pvBuf, OMRA_UINT32 uiLen,
                                               OMRA_INT32 iFlags) {
  return receive(iSocketFd, pvBuf, uiLen, iFlags, 3);
}

extern "C" OSAL_CANCEL_PATH OMRA_INT32 omra_osal_socket_recieve_without_retry(OMRA_INT32 iSocketFd, void* pvBuf,
                                                             OMRA_UINT32 uiLen, OMRA_INT32 iFlags) {
  return receive(iSocketFd, pvBuf, uiLen, iFlags, 1);
}

extern "C" OSAL_CANCEL_PATH OMRA_INT32 omra_osal_socket_sendto(OMRA_INT32 iSocketFd, const OMRA_CHAR* pcIp,
                                              OMRA_UINT16 usPort, const void* pvBuf, OMRA_UINT32 uiLen,
                                              OMRA_INT32 iFlags) {
  struct sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(usPort);
  if (!pcIp || inet_aton(pcIp, &addr.sin_addr) == 0) {
    OSAL_LOG(1, kTag, "inet_aton() failed. Errno: %d (%s).\n", errno, strerror(errno));
    return -1;
  }
  FdCall call(iSocketFd);
  ssize_t n = sendto(call.fd(), pvBuf, (size_t)clamp_len(uiLen), iFlags | MSG_NOSIGNAL,
                     (struct sockaddr*)&addr, sizeof addr);
  if (n < 0) {
    OSAL_LOG(1, kTag, "Socket Send Failed. Errno: %d (%s)\n", errno, strerror(errno));
    return -1;
  }
  OSAL_LOG(4, kTag, "Socket Send is Success. iSendBytes = %d\n", (int)n);
  return (OMRA_INT32)n;
}

extern "C" OSAL_CANCEL_PATH OMRA_INT32 omra_osal_socket_receivefrom(OMRA_INT32 iSocketFd, void* pvBuf, OMRA_UINT32 uiLen,
                                                   OMRA_INT32 iFlags, OMRA_CHAR* pcSender,
                                                   OMRA_UINT16* pusPort) {
  struct sockaddr_in from = {};
  socklen_t flen = sizeof from;
  FdCall call(iSocketFd);
  ssize_t n = recvfrom(call.fd(), pvBuf, (size_t)clamp_len(uiLen), iFlags, (struct sockaddr*)&from, &flen);
  if (n < 0) {
    OSAL_LOG(1, kTag, "Socket Recieve Failed. Errno: %d (%s).\n", errno, strerror(errno));
    return -1;
  }
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
  if (pcSender) memcpy(pcSender, text, sizeof text);
  if (pusPort) *pusPort = ntohs(from.sin_port);
  OSAL_LOG(4, kTag, "Received packet from %s:%d. iReadBytes = %d\n\n", text, ntohs(from.sin_port), (int)n);
  return (OMRA_INT32)n;
}

extern "C" OSAL_CANCEL_PATH OMRA_INT32 omra_osal_unix_domain_socket_sendto(OMRA_INT32 iSocketFd, const OMRA_CHAR* pcPath,
                                                          const void* pvBuf, OMRA_UINT32 uiLen) {
  if (!pcPath) {
    OSAL_LOG(1, kTag, "Parameter passed is null.\n");
    return (OMRA_INT32)OMRA_INVALID_PARAM;
  }
  struct sockaddr_un addr;
  if (!unix_addr(pcPath, &addr)) {
    OSAL_LOG(1, kTag, "Local socket path too long: %s\n", pcPath);
    return (OMRA_INT32)OMRA_INVALID_PARAM;
  }
  int len = clamp_len(uiLen);
  FdCall call(iSocketFd);
  ssize_t n = sendto(call.fd(), pvBuf, (size_t)len, MSG_NOSIGNAL, (struct sockaddr*)&addr, sizeof addr);
  if (n != len) {
    OSAL_LOG(1, kTag, "Error in writing to unix domain socket. errno=%d, iRet=%d,  iSize=%d\n", errno,
             (int)n, len);
    return (OMRA_INT32)OMRA_UDS_SEND_INCOMPLETE;
  }
  return len;
}

extern "C" OSAL_CANCEL_PATH OMRA_INT32 omra_osal_socket_poll(struct pollfd* psFds, nfds_t uiCount, OMRA_INT32 iTimeout) {
  // Each descriptor polled is a call on it; one being closed fails the poll.
  std::vector<std::unique_ptr<FdCall>> calls;
  for (nfds_t i = 0; psFds != nullptr && i < uiCount; i++) {
    if (psFds[i].fd < 0) continue;  // ignored by the poll itself
    auto* c = new (std::nothrow) FdCall(psFds[i].fd);
    if (c == nullptr) continue;
    calls.emplace_back(c);
    if (!*c) {
      errno = EBADF;
      return -1;
    }
  }
  return hu_dev_poll(psFds, uiCount, iTimeout);
}

namespace {
// The readiness wait both directions share; only their log texts differ.
OSAL_CANCEL_PATH OMRA_Status wait_logged(OMRA_INT32 fd, short events, OMRA_UINT32 uiTimeoutMs,
                                         const char* fail_fmt, const char* ok_fmt) {
  if (uiTimeoutMs == 0)
    OSAL_LOG(4, kTag, "Calling select for infinite timeout.\n");
  else
    OSAL_LOG(4, kTag, "Calling select for timeout value = %d seconds.\n", (int)(uiTimeoutMs / 1000));
  int ready;
  bool timed_out;
  FdCall call(fd);
  int e = wait_ready(call.fd(), events, uiTimeoutMs, &ready, &timed_out);
  if (e != 0) {
    OSAL_LOG(1, kTag, fail_fmt, e, strerror(e));
    return OMRA_SELECT_FAILED;
  }
  if (timed_out) {
    OSAL_LOG(4, kTag, "Select timedout.\n");
    return OMRA_SELECT_TIMEOUT;
  }
  OSAL_LOG(4, kTag, ok_fmt, ready);
  return OMRA_SUCCESS;
}
}  // namespace

extern "C" OSAL_CANCEL_PATH OMRA_Status omra_osal_socket_wait_for_data(OMRA_INT32 iSocketFd, OMRA_UINT32 uiTimeoutMs) {
  return wait_logged(iSocketFd, POLLIN, uiTimeoutMs, "Select failed with error. Errno: %d (%s).\n",
                     "Select succedded. Receive data on socket. uiRet=%d\n");
}

extern "C" OSAL_CANCEL_PATH OMRA_Status omra_osal_socket_wait_for_sending_data(OMRA_INT32 iSocketFd, OMRA_UINT32 uiTimeoutMs) {
  return wait_logged(iSocketFd, POLLOUT, uiTimeoutMs, "Select failed with error. Errno:%d (%s)\n",
                     "Select succedded. Send data on socket.uiRet=%d\n");
}

extern "C" OMRA_Status omra_osal_socket_set_receive_timeout(OMRA_INT32 iSocketFd, OMRA_UINT32 uiTimeoutMs) {
  struct timeval tv = {(time_t)(uiTimeoutMs / 1000), (suseconds_t)((uiTimeoutMs % 1000) * 1000)};
  FdCall call(iSocketFd);
  if (setsockopt(call.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
    OSAL_LOG(1, kTag, "Set socket option failed\n, errno: %d", errno);
    return OMRA_SOCKET_OPTION_FAILED;
  }
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_osal_socket_set_send_timeout(OMRA_INT32 iSocketFd, OMRA_UINT32 uiTimeoutMs) {
  struct timeval tv = {(time_t)(uiTimeoutMs / 1000), (suseconds_t)((uiTimeoutMs % 1000) * 1000)};
  FdCall call(iSocketFd);
  if (setsockopt(call.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) {
    OSAL_LOG(1, kTag, "Set socket option failed, Errno:%d (%s)\n", errno, strerror(errno));
    return OMRA_SOCKET_OPTION_FAILED;
  }
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_osal_socket_set_tcp_no_delay(OMRA_INT32 iSocketFd) {
  int on = 1;
  FdCall call(iSocketFd);
  if (setsockopt(call.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
    OSAL_LOG(1, kTag, "Set socket option failed errno: %d", errno);
    return OMRA_SOCKET_OPTION_FAILED;
  }
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_osal_socket_get_buf_len(OMRA_INT32 iSocketFd, OMRA_INT32* piSize) {
  if (!piSize) return OMRA_INVALID_PARAM;
  int size = 0;
  socklen_t len = sizeof size;
  FdCall call(iSocketFd);
  if (getsockopt(call.fd(), SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) {
    OSAL_LOG(1, kTag, "Get socket option failed, errno: %d\n", errno);
    *piSize = 0;
    return OMRA_SOCKET_OPTION_FAILED;
  }
  *piSize = size;
  return OMRA_SUCCESS;
}

namespace {
OMRA_Status set_int_option(int fd, int level, int opt, int value) {
  FdCall call(fd);
  if (setsockopt(call.fd(), level, opt, &value, sizeof value) != 0) {
    OSAL_LOG(1, kTag, "Set socket option failed, errno: %d\n", errno);
    return OMRA_SOCKET_OPTION_FAILED;
  }
  return OMRA_SUCCESS;
}
}  // namespace

extern "C" OMRA_Status omra_osal_socket_set_recv_buf_len(OMRA_INT32 iSocketFd, OMRA_INT32 iSize) {
  return set_int_option(iSocketFd, SOL_SOCKET, SO_RCVBUF, iSize);
}

extern "C" OMRA_Status omra_osal_socket_set_send_buf_len(OMRA_INT32 iSocketFd, OMRA_INT32 iSize) {
  return set_int_option(iSocketFd, SOL_SOCKET, SO_SNDBUF, iSize);
}

extern "C" OMRA_Status omra_osal_socket_setoption(OMRA_INT32 iSocketFd, OMRA_INT32 iOption, OMRA_INT32 iValue) {
  FdCall call(iSocketFd);
  if (setsockopt(call.fd(), SOL_SOCKET, iOption, &iValue, sizeof iValue) != 0) {
    OSAL_LOG(1, kTag, "Set socket option failed. errno=%d\n", errno);
    return OMRA_FAILURE;
  }
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_osal_socket_set_nw_iface_state(OMRA_INT32 iSocketFd, const OMRA_CHAR* pcIfaceName,
                                                           OMRA_UINT8 uiUp) {
  if (iSocketFd <= 0) {
    OSAL_LOG(1, kTag, "Invalid socket fd:%d\n", iSocketFd);
    return OMRA_INVALID_PARAM;
  }
  if (!pcIfaceName) {
    OSAL_LOG(1, kTag, "Null network interface name passed\n");
    return OMRA_INVALID_PARAM;
  }
  struct ifreq ifr = {};
  // A cut name could name another interface: refuse it instead.
  if (strlen(pcIfaceName) >= sizeof ifr.ifr_name) {
    OSAL_LOG(1, kTag, "Network interface name too long: %s\n", pcIfaceName);
    return OMRA_INVALID_PARAM;
  }
  strcpy(ifr.ifr_name, pcIfaceName);
  FdCall call(iSocketFd);
  if (ioctl(call.fd(), SIOCGIFFLAGS, &ifr) != 0) {
    int e = errno;
    OSAL_LOG(1, kTag, "Error in bringing getting the n/w interface(%s) flags(%d -> %s)\n", pcIfaceName, e,
             strerror(e));
    return OMRA_FAILURE;
  }
  if (uiUp)
    ifr.ifr_flags |= IFF_UP;
  else
    ifr.ifr_flags &= ~IFF_UP;
  if (ioctl(call.fd(), SIOCSIFFLAGS, &ifr) != 0) {
    int e = errno;
    if (uiUp)
      OSAL_LOG(1, kTag, "Error in bringing up the n/w interface(%s)(%d -> %s)\n", pcIfaceName, e, strerror(e));
    else
      OSAL_LOG(1, kTag, "Error in bringing down the n/w interface(%s)(%d -> %s)\n", pcIfaceName, e,
               strerror(e));
    return OMRA_FAILURE;
  }
  return OMRA_SUCCESS;
}

extern "C" OMRA_Status omra_osal_validate_ipv4(const OMRA_CHAR* pcIpAddress) {
  if (!pcIpAddress) {
    OSAL_LOG(1, kTag, "NULL IpAddress passed\n");
    return OMRA_INVALID_PARAM;
  }
  if (strcmp(pcIpAddress, "0.0.0.0") == 0) {
    OSAL_LOG(1, kTag, "A non-routable meta-address designating invalid target:%s\n", pcIpAddress);
    return OMRA_FAILURE;
  }
  size_t len = strlen(pcIpAddress);
  if (len < 7 || len > 15) {
    OSAL_LOG(1, kTag, "Invalid length of IP address(Correct range 7-15 including dots):%s\n", pcIpAddress);
    return OMRA_FAILURE;
  }
  unsigned part[4];
  const char* p = pcIpAddress;
  bool ok = true;
  for (int i = 0; i < 4 && ok; i++) {
    int digits = 0;
    unsigned v = 0;
    while (*p >= '0' && *p <= '9' && digits < 3) {
      v = v * 10 + (unsigned)(*p++ - '0');
      digits++;
    }
    part[i] = v;
    if (digits == 0) ok = false;
    else if (i < 3) ok = *p++ == '.';
  }
  if (!ok || *p != '\0') {
    OSAL_LOG(1, kTag, "Invalid IPv4 address, more or less than 4 segments:%s\n", pcIpAddress);
    return OMRA_FAILURE;
  }
  for (unsigned v : part) {
    if (v > 255) {
      OSAL_LOG(1, kTag, "Invalid range within IP:%s, error segment:%d\n", pcIpAddress, (int)v);
      return OMRA_FAILURE;
    }
  }
  if (part[0] > 0 && part[1] == 0 && part[2] == 0 && part[3] == 0)
    OSAL_LOG(2, kTag, "Encountered a Network address(host id  portion bits of an IP address are zero):%s\n",
             pcIpAddress);
  if (part[0] > 0 && part[1] == 255 && part[2] == 255 && part[3] == 255)
    OSAL_LOG(2, kTag, "Encountered a Broadcast address(host id portion bits of an IP address are one):%s\n",
             pcIpAddress);
  return OMRA_SUCCESS;
}
