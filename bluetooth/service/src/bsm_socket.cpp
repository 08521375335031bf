// Data sockets of the socket manager: announcing, socket pairs, descriptor
// passing and the read and write threads of each connection.
#include "bsm_socket.h"

#include <btservice/bsm.h>
#include <ovk/sched.h>
#include <hu/pathroot.h>

#include <android/log.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <thread>

// Opens the data socket of a connection, by connecting to a local path or by passing one end of a
// socket pair away, then moves bytes between it and a manager queue. StartThreads runs a detached
// reader and a detached writer over one shared Connection. The reader posts each received block as
// 0x0006 and pauses until ReadOn; the writer sends the one buffer taken by Write and answers with
// 0x0007. readMu guards readGo and closing; writeMu guards buffer, length and stop. The reader's
// last act is to post 0x0008.
#define BSM_LOG(...) __android_log_print(ANDROID_LOG_INFO, nullptr, __VA_ARGS__)

namespace bsm {

// An fd of -1 marks a socket that still belongs to the caller of StartThreads. A buffer left here
// was accepted by Write but never sent.
Connection::~Connection() {
  if (fd >= 0) close(fd);
  OvkMemFree(buffer);
}

namespace {

std::mutex g_liveMu;
std::condition_variable g_liveCv;
int g_live = 0;

// Holds the count of running threads for the thread's life.
struct Live {
  Live() {
    std::lock_guard<std::mutex> lock(g_liveMu);
    g_live++;
  }
  ~Live() {
    std::lock_guard<std::mutex> lock(g_liveMu);
    if (--g_live == 0) g_liveCv.notify_all();
  }
};

void PutToManager(uint16_t queue, uint16_t type, uint16_t id, uint16_t length = 0,
                  uint8_t* data = nullptr) {
  if (type == 0x0006) {
    auto* m = static_cast<Bsm0006*>(OvkMemAlloc(sizeof(Bsm0006)));
    *m = {type, 0, id, length, data};
    OvkSchedMessagePut(queue, OVK_ANDROID_BSM_PRIM, m);
    return;
  }
  auto* m = static_cast<Bsm0007*>(OvkMemAlloc(sizeof(Bsm0007)));
  *m = {type, 0, id};
  OvkSchedMessagePut(queue, OVK_ANDROID_BSM_PRIM, m);
}

void ReadThread(ConnectionPtr c, uint16_t queue, std::shared_ptr<Live>) {
  BSM_LOG("[BSM] %s:%d OvkAndroidBsmSocketReadThread serverSocket: %d", __func__, __LINE__, c->fd);
  for (;;) {
    // A recv of size 0 would return 0, which the loop takes for the end of the stream, so 0
    // becomes 1.
    uint16_t size = c->maxRead ? c->maxRead : 1;
    auto* buf = static_cast<uint8_t*>(OvkMemAlloc(size));
    ssize_t n;
    do n = recv(c->fd, buf, size, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0) {
      OvkMemFree(buf);
      break;
    }
    std::unique_lock<std::mutex> lock(c->readMu);
    if (c->closing) {
      OvkMemFree(buf);
      break;
    }
    // readMu stays held from this reset until the wait, so a ReadOn prompted by the message below
    // cannot set readGo early and have it wiped.
    c->readGo = false;
    PutToManager(queue, 0x0006, c->id, (uint16_t)n, buf);
    c->readCv.wait(lock, [&] { return c->readGo || c->closing; });
    if (c->closing) break;
  }
  {
    std::lock_guard<std::mutex> lock(c->readMu);
    c->closing = true;
  }
  // Makes a send that is blocked in the write thread fail, so that thread ends too.
  shutdown(c->fd, SHUT_RDWR);
  {
    std::lock_guard<std::mutex> lock(c->writeMu);
    c->stop = true;
  }
  c->writeCv.notify_all();
  PutToManager(queue, 0x0008, c->id);
}

void WriteThread(ConnectionPtr c, uint16_t queue, std::shared_ptr<Live>) {
  BSM_LOG("[BSM] %s:%d OvkAndroidBsmSocketWriteThread clientSocket: %d", __func__, __LINE__,
          c->fd);
  bool failed = false;
  for (;;) {
    uint8_t* buf;
    uint16_t len;
    {
      std::unique_lock<std::mutex> lock(c->writeMu);
      c->writeCv.wait(lock, [&] { return c->stop || c->buffer; });
      // Stop wins over a waiting buffer, which stays in the Connection unsent until the destructor
      // frees it.
      if (c->stop) break;
      // The send runs without the lock, so StopWrite and CloseThreads need not wait for it.
      // c->buffer stays set meanwhile, which makes Write refuse a second buffer.
      buf = c->buffer;
      len = c->length;
    }
    size_t off = 0;
    while (off < len) {
      ssize_t n = send(c->fd, buf + off, len - off, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      off += (size_t)n;
    }
    std::lock_guard<std::mutex> lock(c->writeMu);
    OvkMemFree(c->buffer);
    c->buffer = nullptr;
    c->length = 0;
    if (off < len) {
      failed = true;
      c->stop = true;
      shutdown(c->fd, SHUT_RDWR);  // the read thread reports the end
      break;
    }
    if (!failed) PutToManager(queue, 0x0007, c->id);
  }
}

}  // namespace

// Bytes 0-1 hold the size, 2-7 the address with its highest byte first, 8-11 the channel in host
// order; 12-15 stay zero. For example nap 0x1234, uap 0x56 and lap 0x789ABC give 12 34 56 78 9A
// BC.
void BuildRecord(uint8_t* out, const OvkBdAddr* addr, uint32_t channel) {
  memset(out, 0, 16);
  uint16_t size = 16;
  memcpy(out, &size, 2);
  out[2] = (uint8_t)(addr->nap >> 8);
  out[3] = (uint8_t)addr->nap;
  out[4] = addr->uap;
  out[5] = (uint8_t)(addr->lap >> 16);
  out[6] = (uint8_t)(addr->lap >> 8);
  out[7] = (uint8_t)addr->lap;
  memcpy(out + 8, &channel, 4);
}

int ConnectSocket(uint16_t id, uint32_t channel) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  char sys[64];
  snprintf(sys, sizeof sys, "/data/meridal/ovkspp%d", id);
  std::string host = hu::path(sys);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= keeps room for the terminating zero, and the comma expression copies and connects only
  // once the length has passed.
  if (host.size() >= sizeof addr.sun_path ||
      (memcpy(addr.sun_path, host.c_str(), host.size() + 1),
       connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)) {
    BSM_LOG("[BSM] %s:%d Connect failed ", __func__, __LINE__);
    close(fd);
    return -1;
  }
  BSM_LOG("[BSM] %s:%d Write 4bytes channel buf:%d , sizebuf: %d ", __func__, __LINE__,
          (int)channel, 4);
  ssize_t n = send(fd, &channel, 4, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n != 4) {
    fprintf(stderr, " write failed %s\n", n < 0 ? strerror(errno) : "short write");
    close(fd);
    return -1;
  }
  return fd;
}

int ConnectSignal(int fd, const OvkBdAddr* addr, uint32_t channel) {
  BSM_LOG("[BSM] %s:%d sockfd:%d ", __func__, __LINE__, fd);
  uint8_t rec[16];
  BuildRecord(rec, addr, channel);
  size_t off = 0;
  while (off < sizeof rec) {
    ssize_t n = send(fd, rec + off, sizeof rec - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      BSM_LOG(" [BSM] %s:%d sock fd:%d send errno:%d, ret:%d", "sock_send_all", __LINE__, fd,
              errno, (int)n);
      return 0;
    }
    off += (size_t)n;
  }
  BSM_LOG("[BSM] %s:%d send signal successful ", __func__, __LINE__);
  return 1;
}

int SendFd(int fd, const uint8_t* bytes, uint32_t length, int passFd) {
  BSM_LOG("[BSM] %s:%d send_fd:%d ", __func__, __LINE__, passFd);
  if (fd < 0 || passFd < 0) return -1;
  uint32_t off = 0;
  bool first = true;
  while (off < length) {
    iovec iov{const_cast<uint8_t*>(bytes + off), length - off};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    // The descriptor goes with the first accepted chunk only: if 6 of 16 bytes go out, the other
    // 10 follow without it, or the receiver would get a second copy. After EINTR it is attached
    // again.
    if (first) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int));
      memcpy(CMSG_DATA(cm), &passFd, sizeof(int));
    }
    ssize_t n = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      BSM_LOG("[BSM] fd:%d, send_fd:%d, sendmsg ret:%d, errno:%d, %s", fd, passFd, (int)n, errno,
              strerror(errno));
      BSM_LOG("[BSM] %s:%d close fd:%d", __func__, __LINE__, passFd);
      close(passFd);
      return -1;
    }
    first = false;
    off += (uint32_t)n;
  }
  BSM_LOG("[BSM] %s:%d close fd:%d", __func__, __LINE__, passFd);
  // The sent message holds its own reference, so the receiver is not affected. Left open, this
  // copy would keep the other end of a pair from seeing the peer hang up.
  close(passFd);
  return (int)length;
}

// The near end is returned even when the passing failed, so the caller must check *sent as well as
// the result.
int CreateSocketPair(uint16_t, int announceFd, const OvkBdAddr* addr, bool* sent) {
  int sv[2];
  *sent = false;
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    BSM_LOG("[BSM]%s:%d socketpair failed, errno:%d", __func__, __LINE__, errno);
    return -1;
  }
  uint8_t rec[16];
  BuildRecord(rec, addr, 10);
  if (SendFd(announceFd, rec, 16, sv[1]) == 16) {
    BSM_LOG("[BSM] %s:%d send fd successful ", __func__, __LINE__);
    *sent = true;
  }
  return sv[0];
}

ConnectionPtr StartThreads(uint16_t id, int dataFd, uint16_t maxRead, uint16_t managerQueue) {
  BSM_LOG("[BSM] %s:%d", __func__, __LINE__);
  // Reads block in the thread; the announcing steps were non-blocking.
  int flags = fcntl(dataFd, F_GETFL);
  if (flags >= 0) fcntl(dataFd, F_SETFL, flags & ~O_NONBLOCK);
  ConnectionPtr c;
  try {
    c = std::make_shared<Connection>();
  } catch (const std::bad_alloc&) {
    return nullptr;  // no memory for its record: refused as without threads
  }
  c->id = id;
  c->fd = dataFd;
  c->maxRead = maxRead;
  try {
    // Live is built before the thread exists, so WaitThreadsEnded cannot see a zero count while
    // the thread is still starting. If the start throws, its destructor takes the count back.
    std::thread(WriteThread, c, managerQueue, std::make_shared<Live>()).detach();
  } catch (...) {
    c->fd = -1;  // the caller still owns the socket
    return nullptr;
  }
  try {
    std::thread(ReadThread, c, managerQueue, std::make_shared<Live>()).detach();
  } catch (...) {
    StopWrite(c);
    c->fd = -1;
    return nullptr;
  }
  return c;
}

void WaitThreadsEnded() {
  std::unique_lock<std::mutex> lock(g_liveMu);
  g_liveCv.wait(lock, [] { return g_live == 0; });
}

// readGo is a flag, not a counter: two calls before the thread wakes release one block only.
void ReadOn(const ConnectionPtr& c) {
  {
    std::lock_guard<std::mutex> lock(c->readMu);
    c->readGo = true;
  }
  c->readCv.notify_all();
}

// True means the connection owns data and frees it with OvkMemFree; false leaves it with the
// caller. data must not be null, as a null buffer marks the thread as idle.
bool Write(const ConnectionPtr& c, uint8_t* data, uint16_t length) {
  std::lock_guard<std::mutex> lock(c->writeMu);
  if (c->buffer || c->stop) return false;
  c->buffer = data;
  c->length = length;
  c->writeCv.notify_all();
  return true;
}

void StopWrite(const ConnectionPtr& c) {
  {
    std::lock_guard<std::mutex> lock(c->writeMu);
    c->stop = true;
  }
  c->writeCv.notify_all();
}

bool ReadEnded(const ConnectionPtr& c) {
  std::lock_guard<std::mutex> lock(c->readMu);
  return c->closing;
}

// shutdown wakes a recv or send blocked in the kernel, and the notifies wake a thread waiting on
// its condition. The locks are taken one after the other; no function here holds both.
void CloseThreads(const ConnectionPtr& c) {
  {
    std::lock_guard<std::mutex> lock(c->readMu);
    c->closing = true;
    if (c->fd >= 0) shutdown(c->fd, SHUT_RDWR);
  }
  c->readCv.notify_all();
  {
    std::lock_guard<std::mutex> lock(c->writeMu);
    c->stop = true;
  }
  c->writeCv.notify_all();
}

}  // namespace bsm
