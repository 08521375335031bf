// The queue object: length-prefixed messages on a pipe.
#include <hu/devfile.h>
#include <omra_osal_binder.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include "osal_internal.h"

namespace android {

namespace {

constexpr const char* kTag = "MSGQUEUE";
constexpr OMRA_INT32 kNotInitialised = 237;

// Reads exactly n bytes; false on error or end of file (errno set, 0 for EOF).
bool read_full(int fd, void* buf, size_t n) {
  auto* p = static_cast<uint8_t*>(buf);
  while (n > 0) {
    ssize_t r = read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      if (r == 0) errno = EPIPE;
      return false;
    }
    p += r;
    n -= (size_t)r;
  }
  return true;
}

// Reads and drops n bytes.
bool skip_full(int fd, size_t n) {
  uint8_t scratch[4096];
  while (n > 0) {
    size_t chunk = n < sizeof scratch ? n : sizeof scratch;
    if (!read_full(fd, scratch, chunk)) return false;
    n -= chunk;
  }
  return true;
}

}  // namespace

OMRA_MessageQueue::OMRA_MessageQueue() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    OSAL_LOG(3, kTag, "Error while openning pipe: %s\n", strerror(errno));
    return;
  }
  m_iReadFd = fds[0];
  m_iWriteFd = fds[1];
}

OMRA_MessageQueue::~OMRA_MessageQueue() {
  if (m_iReadFd >= 0) close(m_iReadFd);
  if (m_iWriteFd >= 0) close(m_iWriteFd);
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
  // Prefix and payload in one buffer: a message that fits the pipe's atomic
  // size never interleaves with another writer's.
  const size_t total = sizeof(OMRA_INT32) + uiLength;
  auto* buf = static_cast<uint8_t*>(malloc(total));
  if (!buf) {
    OSAL_LOG(1, kTag, "Malloc failed \n");
    return (OMRA_INT32)OMRA_NO_MEMORY;
  }
  const OMRA_INT32 prefix = (OMRA_INT32)uiLength;
  memcpy(buf, &prefix, sizeof prefix);
  if (uiLength) memcpy(buf + sizeof prefix, pbMsg, uiLength);
  size_t off = 0;
  while (off < total) {
    ssize_t n = write(m_iWriteFd, buf + off, total - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      int e = n < 0 ? errno : EIO;
      OSAL_LOG(3, kTag, "write() error: %s\n", strerror(e));
      free(buf);
      errno = e;
      return -1;
    }
    off += (size_t)n;
  }
  free(buf);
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
  OMRA_INT32 length = 0;
  if (!read_full(m_iReadFd, &length, sizeof length)) {
    OSAL_LOG(1, kTag, "read() error: %s :Message queue (%s)\n", strerror(errno), m_acServiceName);
    return -1;
  }
  OSAL_LOG(4, kTag, "Reading message with lenghth %d \n", length);
  if (length < 0 || length > OMRA_MSG_QUEUE_MAX_MSG_SIZE) {
    // Nothing after a bad prefix can be trusted to be a message boundary.
    OSAL_LOG(1, kTag, "Invalid message length %d : Message queue (%s)\n", length, m_acServiceName);
    omra_android_msg_queue_clear();
    errno = EBADMSG;
    return -1;
  }
  if ((OMRA_UINT32)length > capacity) {
    OSAL_LOG(1, kTag, "Message of %d bytes exceeds the buffer of %u bytes : Message queue (%s)\n", length,
             capacity, m_acServiceName);
    int e = skip_full(m_iReadFd, (size_t)length) ? EMSGSIZE : errno;
    errno = e;
    return -1;
  }
  if (length > 0 && !read_full(m_iReadFd, pbMsg, (size_t)length)) {
    OSAL_LOG(1, kTag, "read() error: %s :Message queue (%s)\n", strerror(errno), m_acServiceName);
    return -1;
  }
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
  // Whatever is in the pipe goes, a few kilobytes per read, without ever
  // blocking on a writer that is mid-message.
  uint8_t scratch[4096];
  while (omra_android_msg_queue_is_empty() == 0) {
    ssize_t n = read(m_iReadFd, scratch, sizeof scratch);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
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
  struct pollfd fds[3];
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
  // Timed through the clock seam: a virtual clock ends the wait.
  int r = hu_dev_poll(fds, n, iTimeoutMs < 0 ? -1 : iTimeoutMs);
  if (r < 0) {
    OSAL_LOG(3, kTag, "Message queue returned error %d\n", r);
    return r;
  }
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
