// The queue object: length-prefixed messages, one record each, on a
// sequenced-packet socket pair.
#include <hu/devfile.h>
#include <omra_osal_binder.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <new>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "osal_internal.h"

namespace android {

namespace {

constexpr const char* kTag = "MSGQUEUE";
constexpr OMRA_INT32 kNotInitialised = 237;
constexpr size_t kPrefix = sizeof(OMRA_INT32);
// The longest record: the length and the largest payload.
constexpr size_t kMaxRecord = kPrefix + OMRA_MSG_QUEUE_MAX_MSG_SIZE;
// The kernel refuses a record that does not fit the sending socket's buffer
// less a little; ask for room for the longest with some to spare.
constexpr int kSendBuffer = (int)kMaxRecord + 4096;

// Receives one record into the iovecs; its whole length (longer than the
// iovecs when it was cut to them), 0 at end of stream, -1 on error.
ssize_t recv_record(int fd, struct iovec* iov, size_t iovcnt, int flags) {
  struct msghdr msg = {};
  msg.msg_iov = iov;
  msg.msg_iovlen = iovcnt;
  ssize_t n;
  do {
    n = recvmsg(fd, &msg, flags | MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

OMRA_MessageQueue::OMRA_MessageQueue() {
  // Without it a destroy could not end a waiting get or put: a local
  // queue's init refuses such a queue (omra_android_msg_queue_wakeable).
  m_iWakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  int fds[2];
  if (socketpair(AF_LOCAL, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
    OSAL_LOG(3, kTag, "Error while openning pipe: %s\n", strerror(errno));
    return;
  }
  // One way only: nothing written on the read end can pile up unread.
  shutdown(fds[0], SHUT_WR);
  shutdown(fds[1], SHUT_RD);
  int size = kSendBuffer;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  socklen_t len = sizeof size;
  if (getsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &size, &len) == 0 && size < kSendBuffer) {
    // The system's cap is below it; a privileged process may pass it.
    size = kSendBuffer;
    if (setsockopt(fds[1], SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
      OSAL_LOG(1, kTag, "Send buffer of %d bytes refused: the longest messages may not fit\n", kSendBuffer);
  }
  m_iReadFd = fds[0];
  m_iWriteFd = fds[1];
}

OMRA_MessageQueue::~OMRA_MessageQueue() {
  if (m_iReadFd >= 0) close(m_iReadFd);
  if (m_iWriteFd >= 0) close(m_iWriteFd);
  if (m_iWakeFd >= 0) close(m_iWakeFd);
}

void OMRA_MessageQueue::omra_android_msg_queue_wake() {
  m_boClosed.store(true);
  if (m_iWakeFd >= 0) {
    const uint64_t one = 1;
    if (write(m_iWakeFd, &one, sizeof one) != (ssize_t)sizeof one)
      OSAL_LOG(3, kTag, "Waking the queue's readers failed: %s\n", strerror(errno));
  }
}

bool OMRA_MessageQueue::destroyed_while_waiting() const {
  if (!m_boClosed.load()) return false;
  OSAL_LOG(1, kTag, "Message queue (%s) destroyed while waiting\n", m_acServiceName);
  return true;
}

void OMRA_MessageQueue::omra_android_msg_queue_set_service_name(const OMRA_CHAR* pcName) {
  snprintf(m_acServiceName, sizeof m_acServiceName, "%s", pcName ? pcName : "");
}

void OMRA_MessageQueue::omra_android_msg_queue_set_fd(OMRA_INT32 iFd) {
  if (m_iReadFd != -1 && m_iReadFd != iFd) close(m_iReadFd);
  m_iReadFd = iFd;
}

void OMRA_MessageQueue::omra_android_msg_queue_set_write_fd(OMRA_INT32 iFd) {
  if (m_iWriteFd != -1 && m_iWriteFd != iFd) close(m_iWriteFd);
  m_iWriteFd = iFd;
}

OMRA_INT32 OMRA_MessageQueue::omra_android_msg_queue_put(const OMRA_UINT8* pbMsg, OMRA_UINT32 uiLength) {
  if (!pbMsg) {
    OSAL_LOG(3, kTag, "pbMsg is NULL");
    return (OMRA_INT32)OMRA_INVALID_PARAM;
  }
  if (m_iWriteFd < 0) {
    OSAL_LOG(3, kTag, "write descriptor not initialized for message queue\n");
    return (OMRA_INT32)OMRA_MQ_NOT_AVAILABLE;
  }
  if (uiLength > OMRA_MSG_QUEUE_MAX_MSG_SIZE) {
    OSAL_LOG(1, kTag, "Size to read is more than max size).\n");
    return (OMRA_INT32)OMRA_MQ_MSG_TOO_LARGE;
  }
  // Length and payload leave as one record: queued whole, or not at all
  // (also when this process dies waiting for room).
  OMRA_INT32 prefix = (OMRA_INT32)uiLength;
  struct iovec iov[2] = {{&prefix, kPrefix}, {const_cast<OMRA_UINT8*>(pbMsg), uiLength}};
  struct msghdr msg = {};
  msg.msg_iov = iov;
  msg.msg_iovlen = 2;
  ssize_t n;
  for (;;) {
    if (destroyed_while_waiting()) {
      errno = EIDRM;
      return -1;
    }
    if (m_iWakeFd < 0) {
      do {
        n = sendmsg(m_iWriteFd, &msg, MSG_NOSIGNAL);
      } while (n < 0 && errno == EINTR);
      break;
    }
    n = sendmsg(m_iWriteFd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
    // No room: wait for some, or for the queue's destroy.
    struct pollfd p[2] = {{m_iWriteFd, POLLOUT, 0}, {m_iWakeFd, POLLIN, 0}};
    if (hu_dev_poll(p, 2, -1) < 0 && errno != EINTR) {
      n = -1;
      break;
    }
  }
  if (n != (ssize_t)(kPrefix + uiLength)) {
    int e = n < 0 ? errno : EIO;
    OSAL_LOG(3, kTag, "write() error: %s\n", strerror(e));
    errno = e;
    return -1;
  }
  return 0;
}

OMRA_INT32 OMRA_MessageQueue::omra_android_msg_queue_get(OMRA_UINT8* pbMsg, OMRA_UINT32* puiLength) {
  if (!pbMsg || !puiLength) {
    OSAL_LOG(4, kTag, "msg is NULL for Service(%s)", m_acServiceName);
    errno = EINVAL;
    return -1;
  }
  if (m_iReadFd < 0) {
    OSAL_LOG(6, kTag, "read descriptor not initialized for message queue(%s) \n", m_acServiceName);
    errno = EBADF;
    return -1;
  }
  const OMRA_UINT32 capacity = *puiLength;
  OSAL_LOG(4, kTag, "Going to Read message...\n ");
  // A buffer that holds the longest message takes the record directly;
  // a smaller one only once the record is known to fit it.
  OMRA_INT32 length = 0;
  std::unique_ptr<uint8_t[]> scratch;
  uint8_t* payload = pbMsg;
  const size_t room = OMRA_MSG_QUEUE_MAX_MSG_SIZE;
  if (capacity < room) {
    scratch.reset(new (std::nothrow) uint8_t[room]);
    if (!scratch) {
      OSAL_LOG(1, kTag, "Malloc failed \n");
      errno = ENOMEM;
      return -1;
    }
    payload = scratch.get();
  }
  struct iovec iov[2] = {{&length, kPrefix}, {payload, room}};
  ssize_t n;
  for (;;) {
    if (destroyed_while_waiting()) {
      errno = EIDRM;
      return -1;
    }
    if (m_iWakeFd < 0) {
      n = recv_record(m_iReadFd, iov, 2, 0);
      break;
    }
    // A message, the end of the stream, or the queue's destroy ends the wait.
    struct pollfd p[2] = {{m_iReadFd, POLLIN, 0}, {m_iWakeFd, POLLIN, 0}};
    if (hu_dev_poll(p, 2, -1) < 0 && errno != EINTR) {
      n = -1;
      break;
    }
    if (m_boClosed.load()) continue;
    n = recv_record(m_iReadFd, iov, 2, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;  // another reader took it
    break;
  }
  if (n <= 0) {
    int e = n == 0 ? EPIPE : errno;  // end of stream: every writer is gone
    OSAL_LOG(1, kTag, "read() error: %s :Message queue (%s)\n", strerror(e), m_acServiceName);
    errno = e;
    return -1;
  }
  OSAL_LOG(4, kTag, "Reading message with lenghth %d \n", length);
  // A record is a message only when its length says how long it is.
  if ((size_t)n < kPrefix || length < 0 || length > OMRA_MSG_QUEUE_MAX_MSG_SIZE ||
      (size_t)n != kPrefix + (size_t)length) {
    OSAL_LOG(1, kTag, "Invalid message length %d in a record of %zd bytes dropped : Message queue (%s)\n",
             (size_t)n < kPrefix ? -1 : length, n, m_acServiceName);
    errno = EBADMSG;
    return -1;
  }
  if ((OMRA_UINT32)length > capacity) {
    OSAL_LOG(1, kTag, "Message of %d bytes exceeds the buffer of %u bytes : Message queue (%s)\n", length,
             capacity, m_acServiceName);
    errno = EMSGSIZE;
    return -1;
  }
  if (payload != pbMsg && length > 0) memcpy(pbMsg, payload, (size_t)length);
  m_uiMsgAvailable = 0;
  *puiLength = (OMRA_UINT32)length;
  return length;
}

OMRA_INT32 OMRA_MessageQueue::omra_android_msg_queue_is_empty() {
  if (m_iReadFd < 0) {
    OSAL_LOG(3, kTag, "read descriptor not initialized for message queue\n");
    return kNotInitialised;
  }
  struct pollfd p = {m_iReadFd, POLLIN, 0};
  int r;
  do {
    r = poll(&p, 1, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    OSAL_LOG(3, kTag, "poll() error: %s\n", strerror(errno));
    return 0;
  }
  if (r > 0 && (p.revents & POLLIN)) {
    m_uiMsgAvailable = 1;
    return 0;
  }
  m_uiMsgAvailable = 0;
  return 1;
}

void OMRA_MessageQueue::omra_android_msg_queue_clear() {
  if (m_iReadFd < 0) {
    OSAL_LOG(3, kTag, "read descriptor not initialized for message queue\n");
    return;
  }
  // Each receive takes one whole record whatever its size; never waits.
  uint8_t scratch[4096];
  struct iovec iov = {scratch, sizeof scratch};
  while (omra_android_msg_queue_is_empty() == 0) {
    if (recv_record(m_iReadFd, &iov, 1, MSG_DONTWAIT) <= 0) break;
  }
}

OMRA_INT32 OMRA_MessageQueue::omra_android_msg_queue_wait_for_msg(OMRA_MessageQueue* psQueue1,
                                                                  OMRA_MessageQueue* psQueue2,
                                                                  OMRA_MessageQueue* psQueue3,
                                                                  OMRA_INT32 iTimeoutMs) {
  if (!psQueue1) {
    OSAL_LOG(3, kTag, "queue1 poINT32er is NULL\n");
    return -EINVAL;
  }
  OMRA_MessageQueue* queues[3] = {psQueue1, psQueue2, psQueue3};
  static const char* const kNames[3] = {"queue1", "queue2", "queue3"};
  // The read descriptors first, then the queues' wake counters: a destroy
  // ends the wait.
  struct pollfd fds[6];
  OMRA_MessageQueue* polled[3];
  nfds_t n = 0;
  for (int i = 0; i < 3; i++) {
    if (!queues[i]) continue;
    if (i > 0) OSAL_LOG(3, kTag, "%s not-null", kNames[i]);
    if (queues[i]->m_iReadFd < 0) {
      OSAL_LOG(3, kTag, "read descriptor not initialized for message %s\n", kNames[i]);
      return -ENODEV;
    }
    fds[n] = {queues[i]->m_iReadFd, POLLIN, 0};
    polled[n] = queues[i];
    n++;
  }
  nfds_t all = n;
  for (nfds_t i = 0; i < n; i++) {
    if (polled[i]->destroyed_while_waiting()) return -EIDRM;
    if (polled[i]->m_iWakeFd >= 0) fds[all++] = {polled[i]->m_iWakeFd, POLLIN, 0};
  }
  // Timed through the clock seam: a virtual clock ends the wait.
  int r = hu_dev_poll(fds, all, iTimeoutMs < 0 ? -1 : iTimeoutMs);
  if (r < 0) {
    OSAL_LOG(3, kTag, "Message queue returned error %d\n", r);
    return r;
  }
  for (nfds_t i = 0; i < n; i++) {
    if (polled[i]->destroyed_while_waiting()) return -EIDRM;
  }
  r = 0;  // the queues ready, as the poll of their read ends alone counts them
  for (nfds_t i = 0; i < n; i++)
    if (fds[i].revents != 0) r++;
  for (nfds_t i = 0; i < n && r > 0; i++)
    if (fds[i].revents & POLLIN) polled[i]->m_uiMsgAvailable = 1;
  return r;
}

OMRA_Status OMRA_MessageQueue::omra_android_get_num_of_messages(OMRA_INT32* piCount) {
  int count = 0;
  if (!piCount || m_iReadFd < 0 || ioctl(m_iReadFd, FIONREAD, &count) != 0) {
    OSAL_LOG(1, kTag, "failed to get no of msgs. errno is 0x%x\n", piCount && m_iReadFd >= 0 ? errno : EINVAL);
    return OMRA_FAILURE;
  }
  *piCount = count;
  OSAL_LOG(4, kTag, "Number of bytes in queue = %d\n", count);
  return OMRA_SUCCESS;
}

}  // namespace android
