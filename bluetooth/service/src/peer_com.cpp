// Socket link to the Android side: the IPC server thread, its client table,
// the external-put hook that sends tasks' messages out, and the A2DP sink
// media socket.
#include <btservice/peer_com.h>
#include <btservice/tasks.h>
#include <ovk/sched.h>
#include <ovk/types.h>

#include <cutils/sockets.h>
#include <hu/acceptrest.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/fixedfile.h>
#include <hu/pathroot.h>
#include <hu/peercheck.h>
#include <hu/repeatlog.h>
#include <log/log.h>

#include <stdarg.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

#undef LOG_TAG
#define LOG_TAG "ovk_android_peer_com"

static_assert(sizeof(IpcSocketMsgHeader) == IPC_MSG_HEADER_SIZE, "frame header is 20 bytes");

namespace {

constexpr char kMagic[4] = {'M', 'A', 'F', 'S'};
constexpr const char* kPeerName = "bt_host_service";
constexpr int kBindAttempts = 300;
constexpr int kPollTimeoutMs = 30000;

struct Client {
  IpcClientEntry e{-1, 0, 0, 0};
  bool registered = false;
  bool closing = false;           // shut down, waiting for the server thread to close it
  std::vector<uint8_t> in;        // bytes of a frame not yet whole (server thread only)
  std::string out;                // what the socket has not taken yet
  size_t outPos = 0;
};

std::atomic<ConverterRegistry*> g_registry{nullptr};
std::atomic<bool> g_linkRun{false}, g_serverRun{false};
uint16_t g_taskQueues[IPC_TASK_IDS];

std::mutex g_mu;  // guards the client table and every client's output
Client g_clients[IPC_MAX_CLIENTS];
int g_clientCount = 0;
int g_maxSock = -1;

pthread_t g_server{}, g_sink{};
bool g_serverStarted = false, g_sinkStarted = false;
int g_serverWake[2] = {-1, -1};
int g_sinkWake[2] = {-1, -1};
std::atomic<int> g_listen{-1};

std::mutex g_sinkMu;  // held for one packet write: a replaced client is closed between writes
int g_sinkClient = -1;
// Unsent end of the last packet cut short by a full socket buffer; it goes
// out before anything else so the client's stream stays framed.
std::vector<uint8_t> g_sinkTail;
std::atomic<int> g_sinkListen{-1};

std::once_flag g_sigOnce;
void EmptyHandler(int) {}
void InstallWakeSignal() {
  std::call_once(g_sigOnce, [] {
    struct sigaction old {};
    if (sigaction(SIGUSR2, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) return;
    struct sigaction sa {};
    sa.sa_handler = EmptyHandler;  // no SA_RESTART: blocking calls return EINTR
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR2, &sa, nullptr);
  });
}

void Wake(int* pipeFds) {
  if (pipeFds[1] < 0) return;
  char b = 1;
  ssize_t r = write(pipeFds[1], &b, 1);
  (void)r;  // a full pipe already wakes
}
void Drain(int fd) {
  char b[64];
  while (read(fd, b, sizeof b) > 0) {
  }
}
bool MakeWakePipe(int* fds) { return pipe2(fds, O_NONBLOCK | O_CLOEXEC) == 0; }
void ClosePipe(int* fds) {
  for (int i = 0; i < 2; i++)
    if (fds[i] >= 0) {
      close(fds[i]);
      fds[i] = -1;
    }
}

uint16_t Le16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
uint32_t Le32(const uint8_t* p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}
void Put16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)v;
  p[1] = (uint8_t)(v >> 8);
}

// A socket that cannot be bound ends the service (exit status 1), so init
// can start it again, rather than leaving it running without its link.
std::atomic<bool> g_unbound{false};
void EndUnbound() {
  g_unbound = true;
  OvkSchedStop();
}

// A listening socket that cannot be made for want of descriptors, memory or
// buffers (the bind's name lock and probe need descriptors too): that passes
// as a failed accept does, it is no reason to end the service.
bool IsShortage(int err) { return err == EMFILE || err == ENFILE || err == ENOMEM || err == ENOBUFS; }

int UnixListen(const char* systemPath, int backlog, bool* bindFailed) {
  std::string host = hu::path(systemPath);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // An old file goes, a live listener's stays (the bind then fails).
  if (socket_local_server_bind(fd, systemPath, ANDROID_SOCKET_NAMESPACE_FILESYSTEM) < 0) {
    int e = errno;
    if (e == ENAMETOOLONG)
      ALOGE("[IPC] socket path too long: %s", host.c_str());
    else if (bindFailed)
      *bindFailed = true;
    close(fd);
    errno = e;
    return -1;
  }
  if (listen(fd, backlog) != 0) {
    int e = errno;
    hu_local_close(fd);
    errno = e;
    return -1;
  }
  // Android-side clients run under other uids; each is checked on accept.
  // The folder is one others write: the mode goes to the socket bound here,
  // never through a link put in its place since. Set once it listens: the
  // name never stands bound with no listener while the checks run.
  if (hu_fixed_chmod(host.c_str(), 0666, HU_FIXED_SOCKET) != 0) {
    const int e = errno;
    if (IsShortage(e)) {
      // Not left listening closed to its clients: made again once it passes.
      hu_local_close(fd);
      errno = e;
      return -1;
    }
    ALOGE("[IPC] mode of %s not set: %s", host.c_str(), strerror(e));
  }
  return fd;
}

// ---- client table (g_mu held) ------------------------------------------------

Client* FirstWhere(bool (*match)(const Client&, uint16_t, uint16_t), uint16_t a, uint16_t b) {
  for (Client& c : g_clients)
    if (c.e.socket >= 0 && c.registered && !c.closing && match(c, a, b)) return &c;
  return nullptr;
}
bool ByClass(const Client& c, uint16_t cls, uint16_t) { return c.e.primClass == cls; }
bool ByTask(const Client& c, uint16_t task, uint16_t) { return c.e.taskId == task; }
bool ByClassType(const Client& c, uint16_t cls, uint16_t type) {
  return c.e.primClass == cls && c.e.primType == type;
}

void MarkClosing(Client& c, const char* why) {
  if (c.closing) return;
  ALOGE("[IPC] dropping client fd %d: %s", c.e.socket, why);
  c.closing = true;
  shutdown(c.e.socket, SHUT_RDWR);  // the server thread sees the end and closes it
  c.out.clear();
  c.outPos = 0;
  Wake(g_serverWake);
}

size_t Pending(const Client& c) { return c.out.size() - c.outPos; }

void Flush(Client& c) {
  while (!c.closing && Pending(c)) {
    ssize_t n = send(c.e.socket, c.out.data() + c.outPos, Pending(c), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      MarkClosing(c, strerror(errno));
      return;
    }
    c.outPos += (size_t)n;
  }
  if (!Pending(c)) {
    c.out.clear();
    c.outPos = 0;
  } else if (c.outPos > c.out.size() / 2) {
    c.out.erase(0, c.outPos);
    c.outPos = 0;
  }
}

// Frames go out whole and in order: what the socket does not take now waits
// behind what already waits.
bool Enqueue(Client& c, const uint8_t* frame, uint32_t length) {
  if (c.closing) return false;
  size_t done = 0;
  if (!Pending(c)) {
    while (done < length) {
      ssize_t n = send(c.e.socket, frame + done, length - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        MarkClosing(c, strerror(errno));
        return false;
      }
      done += (size_t)n;
    }
    if (done == length) return true;
  }
  if (Pending(c) + (length - done) > IPC_CLIENT_OUTPUT_LIMIT) {
    MarkClosing(c, "output buffer overflow");
    return false;
  }
  c.out.append(reinterpret_cast<const char*>(frame) + done, length - done);
  Wake(g_serverWake);  // the server thread flushes once the socket takes more
  return true;
}

// The lines of a message's way out. While messages of one kind go the same
// way (a phone's play position once a second to the controller client), each
// line is written when it first comes and when it says something new, and
// counted otherwise, the repeats summed up once a minute; every line as it
// comes with "bt_host_service.debug" set to 1.
hu::RepeatSummary& DeliveryLines() {
  static hu::RepeatSummary* const lines = [] {
    hu::RepeatSummary::Options o;
    o.noun = "lines";
    o.debug_property = "bt_host_service.debug";
    o.max_kinds = 64;  // a few lines for each kind of message
    // Never destroyed: tasks may still send while the program exits.
    return new hu::RepeatSummary(ANDROID_LOG_INFO, LOG_TAG, o);
  }();
  return *lines;
}

class Delivery {
 public:
  Delivery(uint16_t primClass, uint16_t queue, uint16_t type) {
    snprintf(kind_, sizeof kind_, "0x%04x/0x%04x to 0x%x", primClass, type, queue);
  }
  // One line of the delivery; `what` tells it from the delivery's others.
  __attribute__((format(printf, 4, 5))) void line(int priority, const char* what, const char* fmt, ...) const {
    char kind[96];
    snprintf(kind, sizeof kind, "%s %s", kind_, what);
    va_list ap;
    va_start(ap, fmt);
    DeliveryLines().vnote(priority, LOG_TAG, kind, nullptr, 0, fmt, ap);
    va_end(ap);
  }

 private:
  char kind_[48];
};

bool SendFrame(const Delivery& d, Client* c, uint16_t taskId, uint16_t primType, uint16_t primClass,
               const uint8_t* payload, uint16_t length) {
  if (!c) return false;
  uint8_t* frame = nullptr;
  uint32_t frameLength = 0;
  if (!OvkAndroidIPCSocketMsgConstruct(&frame, &frameLength, 1, taskId, primType, primClass,
                                       length, payload))
    return false;
  char what[24];
  snprintf(what, sizeof what, "send %d", c->e.socket);
  d.line(ANDROID_LOG_DEBUG, what,
         "[IPC] peer_put_message_by_socket OvkAndroidIPCSocketMsgConstruct sockfd:%d, taskid:%d "
         "prim_type:%d",
         c->e.socket, taskId, primType);
  bool ok = Enqueue(*c, frame, frameLength);
  OvkMemFree(frame);
  return ok;
}

void CloseRow(Client& c) {
  shutdown(c.e.socket, SHUT_RDWR);
  close(c.e.socket);
  c.e = IpcClientEntry{-1, 0, 0, 0};
  c.registered = false;
  c.closing = false;
  c.in.clear();
  c.in.shrink_to_fit();
  c.out.clear();
  c.out.shrink_to_fit();
  c.outPos = 0;
  g_clientCount--;
}

// ---- server thread -------------------------------------------------------------

void HandleFrame(Client& c, uint16_t taskId, uint16_t primType, uint16_t primClass,
                 uint16_t length, uint8_t* payload) {
  if (length == 0) {
    {
      std::lock_guard<std::mutex> lock(g_mu);
      c.e.taskId = taskId;
      c.e.primType = primType;
      c.e.primClass = primClass;
      c.registered = true;
    }
    ALOGI(" task_id: 0x%2x, prim_type: 0x%2x, prim_base: 0x%2x", taskId, primType, primClass);
    return;
  }
  if (taskId == 20) {
    taskId = 0;
    primClass = IPC_DEVICE_SERVICE_PRIM;
  }
  uint16_t type = length >= 2 ? Le16(payload) : payload[0];
  ConverterRegistry* registry = g_registry.load();
  void* message = registry ? registry->deserialize(primClass, length, payload) : nullptr;
  OvkMemFree(payload);
  if (!message) {
    ALOGE("[IPC] drop frame: class 0x%04x type 0x%04x (%u bytes) does not decode", primClass,
          type, length);
    return;
  }
  uint16_t queue = g_taskQueues[taskId];
  if (queue == 0) {
    ALOGE("[IPC] drop frame: task id %u has no task (class 0x%04x type 0x%04x)", taskId,
          primClass, type);
    ServiceMessageFree(primClass, message);
    return;
  }
  ALOGI("[IPC] put message to task_table taskid:%d, prim_base:%d, prim:0x%x", taskId, primClass,
        type);
  OvkSchedMessagePut(queue, primClass, message);
}

void Receive(Client& c, const uint8_t* data, size_t n) {
  c.in.insert(c.in.end(), data, data + n);
  size_t pos = 0;
  while (c.in.size() - pos >= IPC_MSG_HEADER_SIZE) {
    const uint8_t* p = c.in.data() + pos;
    if (!OvkAndroidIPCSocketHeaderValid(p)) {
      ALOGE("[IPC] Fail to parse socket msg ");
      pos = c.in.size();  // the rest of what came is dropped; the client stays
      break;
    }
    uint32_t remaining = (uint32_t)(c.in.size() - pos);
    uint16_t direction, taskId, primType, primClass, length;
    uint8_t* payload = nullptr;
    if (!OvkAndroidIPCSocketMsgParse(&p, &remaining, &direction, &taskId, &primType, &primClass,
                                     &length, &payload))
      break;  // not whole yet
    pos = c.in.size() - remaining;
    HandleFrame(c, taskId, primType, primClass, length, payload);
  }
  c.in.erase(c.in.begin(), c.in.begin() + (long)pos);
}

// False when the listening socket cannot serve any more.
bool Accept(int listenFd, hu::AcceptRest& rest) {
  int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    // A shortage rests the socket (one line as it begins, one as it ends).
    const int e = errno;
    if (rest.failed(e) != hu::AcceptRest::kEnd) return true;
    ALOGE("[IPC] accept failed: %s; no new clients", strerror(e));
    return false;
  }
  rest.accepted();
  ALOGI("[IPC] accept new incoming connection ...");
  ALOGI("accepted new connection fd: %d", fd);
  if (!hu_peer_allowed(fd, kPeerName)) {
    ALOGE("[IPC] client fd %d refused: peer not allowed", fd);
    close(fd);
    return true;
  }
  std::lock_guard<std::mutex> lock(g_mu);
  Client* row = nullptr;
  for (Client& c : g_clients)
    if (c.e.socket < 0) {
      row = &c;
      break;
    }
  if (g_clientCount >= IPC_MAX_CLIENTS || !row) {
    ALOGE("[IPC] max connections reached, closing fd %d", fd);
    close(fd);
    return true;
  }
  row->e = IpcClientEntry{fd, 0, 0, 0};
  row->registered = false;
  row->closing = false;
  g_clientCount++;
  if (fd > g_maxSock) g_maxSock = fd;
  ALOGI("conn_amount %d, maxsock %d, new_fd %d", g_clientCount, g_maxSock, fd);
  return true;
}

void* ServerThread(void*) {
  ALOGI("[IPC] Socket server thread enter ..");
  pthread_setname_np(pthread_self(), "mrd_peercom_soc");
  {
    std::lock_guard<std::mutex> lock(g_mu);
    for (Client& c : g_clients) c = Client{};
    g_clientCount = 0;
    g_maxSock = -1;
  }
  hu::AcceptRest rest(LOG_TAG, "[IPC] socket server");
  int listenFd = -1;
  for (int attempt = 0; attempt < kBindAttempts && g_serverRun;) {
    bool bindFailed = false;
    listenFd = UnixListen(IPC_SOCKET_PATH, IPC_MAX_CLIENTS, &bindFailed);
    if (listenFd >= 0) {
      rest.accepted();  // ends a shortage that kept it from being made
      break;
    }
    if (IsShortage(errno)) {
      // Rests (one line) and tries again until it passes; a stop wakes it.
      rest.shortOf("make its listening socket", errno);
      if (!rest.waitOut(g_serverWake[0])) Drain(g_serverWake[0]);
      continue;
    }
    if (!bindFailed) break;
    attempt++;
    pollfd w{g_serverWake[0], POLLIN, 0};
    hu_dev_poll(&w, 1, 1000);  // a stop ends the pause
  }
  if (listenFd < 0) {
    if (!g_serverRun) {
      ALOGI("[IPC] Exit socket_server_thread");
    } else {
      ALOGE("[IPC] Fail to bind socket");
      EndUnbound();
    }
    return nullptr;
  }
  g_listen = listenFd;
  ALOGI("[IPC] Socket server thread listen ..");
  std::vector<uint8_t> buffer(IPC_RECV_BUFFER_SIZE);
  std::vector<pollfd> fds;
  std::vector<int> rows;
  bool accepting = true;
  while (g_serverRun) {
    fds.clear();
    rows.clear();
    fds.push_back({g_serverWake[0], POLLIN, 0});
    // Not watched while accepting rests: the waiting connection would wake
    // the poll at once, round after round.
    fds.push_back({accepting ? rest.pollFd(listenFd) : -1, POLLIN, 0});
    {
      std::lock_guard<std::mutex> lock(g_mu);
      for (int i = 0; i < IPC_MAX_CLIENTS; i++) {
        Client& c = g_clients[i];
        if (c.e.socket < 0) continue;
        short events = POLLIN;
        if (Pending(c) && !c.closing) events |= POLLOUT;
        fds.push_back({c.e.socket, events, 0});
        rows.push_back(i);
      }
    }
    const int64_t wake = rest.deadline(hu_clock_monotonic_ns() + kPollTimeoutMs * 1000000LL);
    int r = hu_dev_poll_until(fds.data(), fds.size(), wake);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOMEM) {
        // Short of memory for the poll itself: rest and try again.
        rest.shortOf("watch its clients", errno);
        rest.waitOut(g_serverWake[0]);
        continue;
      }
      ALOGE("[IPC] poll failed: %s", strerror(errno));
      break;
    }
    if (!g_serverRun) break;
    if (r == 0) continue;
    if (fds[0].revents) Drain(g_serverWake[0]);
    for (size_t k = 0; k < rows.size(); k++) {
      Client& c = g_clients[rows[k]];  // rows are freed and filled only on this thread
      short ev = fds[k + 2].revents;
      if (!ev) continue;
      if (ev & POLLOUT) {
        std::lock_guard<std::mutex> lock(g_mu);
        Flush(c);
      }
      if (!(ev & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
      ssize_t n = recv(c.e.socket, buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
      if (n <= 0) {
        std::lock_guard<std::mutex> lock(g_mu);
        ALOGI("[IPC] client fd %d closed", c.e.socket);
        CloseRow(c);
        continue;
      }
      Receive(c, buffer.data(), (size_t)n);
    }
    if ((fds[1].revents & POLLIN) && !Accept(listenFd, rest)) {
      // As for a socket that cannot be bound: init starts the service again.
      accepting = false;
      EndUnbound();
    }
  }
  {
    std::lock_guard<std::mutex> lock(g_mu);
    for (Client& c : g_clients)
      if (c.e.socket >= 0) CloseRow(c);
  }
  g_listen = -1;
  hu_local_close(listenFd);
  ALOGI("[IPC] Exit socket_server_thread");
  return nullptr;
}

// ---- A2DP sink ---------------------------------------------------------------

void* SinkThread(void*) {
  ALOGI("a2dpSink socket thread: starting...");
  while (g_linkRun) {
    ALOGI("%s %d Calling peer_a2dpsink_socket_create to create socket %s ", __func__, __LINE__,
          IPC_A2DP_SINK_SOCKET_PATH);
    if (peer_a2dpsink_socket_create(IPC_A2DP_SINK_SOCKET_PATH) < 0) break;
  }
  {
    std::lock_guard<std::mutex> lock(g_sinkMu);
    if (g_sinkClient >= 0) close(g_sinkClient);
    g_sinkClient = -1;
  }
  int l = g_sinkListen.exchange(-1);
  if (l >= 0) hu_local_close(l);
  ALOGI("a2dpSink socket thread: exit");
  return nullptr;
}

void HookThunk(uint16_t queue, uint16_t primClass, void* message) {
  peer_put_message_by_socket(queue, primClass, message);
}

}  // namespace

// ---- frames ----------------------------------------------------------------------

extern "C" int OvkAndroidIPCSocketHeaderValid(const uint8_t* h) {
  return memcmp(h, kMagic, 4) == 0 && Le16(h + 4) <= 1 && Le16(h + 6) <= IPC_MAX_TASK_ID &&
         Le16(h + 8) <= IPC_MAX_PRIM_TYPE && Le32(h + 16) == IPC_MSG_HEADER_SIZE;
}

extern "C" int OvkAndroidIPCSocketMsgConstruct(uint8_t** frame, uint32_t* frameLength,
                                               uint16_t direction, uint16_t taskId,
                                               uint16_t primType, uint16_t primClass,
                                               uint16_t payloadLength, const uint8_t* payload) {
  if (!frame || !frameLength || (payloadLength && !payload)) return 0;
  uint32_t total = IPC_MSG_HEADER_SIZE + payloadLength;
  auto* f = static_cast<uint8_t*>(OvkMalloc(total));
  if (!f) return 0;
  memcpy(f, kMagic, 4);
  Put16(f + 4, direction);
  Put16(f + 6, taskId);
  Put16(f + 8, primType);
  Put16(f + 10, primClass);
  Put16(f + 12, payloadLength);
  Put16(f + 14, 0);
  f[16] = IPC_MSG_HEADER_SIZE;
  f[17] = f[18] = f[19] = 0;
  if (payloadLength) memcpy(f + IPC_MSG_HEADER_SIZE, payload, payloadLength);
  *frame = f;
  *frameLength = total;
  return 1;
}

extern "C" int OvkAndroidIPCSocketMsgParse(const uint8_t** buffer, uint32_t* remaining,
                                           uint16_t* direction, uint16_t* taskId,
                                           uint16_t* primType, uint16_t* primClass,
                                           uint16_t* payloadLength, uint8_t** payload) {
  if (!buffer || !*buffer || !remaining || *remaining < IPC_MSG_HEADER_SIZE) return 0;
  const uint8_t* h = *buffer;
  uint16_t length = Le16(h + 12);
  if ((uint32_t)length + IPC_MSG_HEADER_SIZE > *remaining) return 0;
  if (!OvkAndroidIPCSocketHeaderValid(h)) return 0;
  if (direction) *direction = Le16(h + 4);
  if (taskId) *taskId = Le16(h + 6);
  if (primType) *primType = Le16(h + 8);
  if (primClass) *primClass = Le16(h + 10);
  if (payloadLength) *payloadLength = length;
  if (payload) {
    *payload = nullptr;
    if (length) {
      *payload = static_cast<uint8_t*>(OvkMemAlloc(length));
      memcpy(*payload, h + IPC_MSG_HEADER_SIZE, length);
    }
  }
  *buffer += IPC_MSG_HEADER_SIZE + length;
  *remaining -= IPC_MSG_HEADER_SIZE + length;
  return 1;
}

// ---- link ------------------------------------------------------------------------

extern "C" void SetConverterRegistry(ConverterRegistry* registry) { g_registry = registry; }

extern "C" uint16_t IpcTaskQueue(uint16_t taskId) {
  return taskId < IPC_TASK_IDS ? g_taskQueues[taskId] : 0;
}

extern "C" int peer_com_unbound(void) { return g_unbound.load() ? 1 : 0; }

extern "C" int peer_com_init(void) {
  ALOGI(" Starting service .... ");
  DeliveryLines().reset();  // every kind of message's lines begin again
  g_unbound = false;
  memset(g_taskQueues, 0, sizeof g_taskQueues);
  g_taskQueues[0] = OvkAndroidDeviceServiceQueue;
  g_taskQueues[2] = OvkAndroidAvCtrlQueue;
  g_taskQueues[6] = OvkAndroidBsmQueue;
  g_taskQueues[19] = OvkAndroidGattQueue;
  g_taskQueues[21] = OvkAndroidTask21Queue;
  g_taskQueues[22] = OvkAndroidAvSinkQueue;
  g_taskQueues[23] = OvkAndroidPacQueue;
  g_taskQueues[27] = OvkAndroidHfQueue;
  if (!MakeWakePipe(g_serverWake) || !MakeWakePipe(g_sinkWake)) {
    ClosePipe(g_serverWake);
    ClosePipe(g_sinkWake);
    return 4;
  }
  // Before the threads: a stop right after the start wakes them with it.
  InstallWakeSignal();
  OvkSchedExternalSendSet(HookThunk);
  g_linkRun = true;
  if (pthread_create(&g_sink, nullptr, SinkThread, nullptr) != 0) {
    ALOGE("a2dp sink thread cannot be started");
    g_linkRun = false;
    OvkSchedExternalSendSet(nullptr);
    ClosePipe(g_serverWake);
    ClosePipe(g_sinkWake);
    return 3;
  }
  g_sinkStarted = true;
  ALOGI(" Peercom run socket_server_thread");
  g_serverRun = true;
  if (pthread_create(&g_server, nullptr, ServerThread, nullptr) != 0) {
    ALOGE("socket server thread cannot be started");
    g_serverRun = false;
    peer_com_deinit();
    return 4;
  }
  g_serverStarted = true;
  return 0;
}

extern "C" void peer_com_deinit(void) {
  if (!g_linkRun.exchange(false)) return;
  if (g_sinkStarted) {
    Wake(g_sinkWake);
    pthread_kill(g_sink, SIGUSR2);
    pthread_join(g_sink, nullptr);
    g_sinkStarted = false;
  }
  g_serverRun = false;
  if (g_serverStarted) {
    Wake(g_serverWake);
    pthread_kill(g_server, SIGUSR2);
    pthread_join(g_server, nullptr);
    g_serverStarted = false;
  }
  OvkSchedExternalSendSet(nullptr);
  ClosePipe(g_serverWake);
  ClosePipe(g_sinkWake);
}

extern "C" int get_ipc_socket_info(uint16_t primType, uint16_t* taskId, int* socket) {
  ALOGD("get_ipc_socket_info : Prim Base = %x , Prim Type = %x", 0x0532, primType);
  std::lock_guard<std::mutex> lock(g_mu);
  Client* c = FirstWhere(ByClassType, 0x0532, primType);
  if (!c) return 0;
  if (taskId) *taskId = c->e.taskId;
  if (socket) *socket = c->e.socket;
  return 1;
}

extern "C" int peer_put_message_by_socket(uint16_t queue, uint16_t primClass, void* message) {
  if (!message) {
    ALOGD("Enter peer_put_message_by_socket");
    return 0;
  }
  // A message's type is its first field.
  const Delivery d(primClass, queue, *static_cast<uint16_t*>(message));
  d.line(ANDROID_LOG_DEBUG, "enter", "Enter peer_put_message_by_socket");
  ConverterRegistry* registry = g_registry.load();
  uint32_t size = registry ? registry->size(primClass, message) : 0;
  if (!size) {
    ALOGE("[IPC] no converter for class 0x%04x type 0x%04x: dropped", primClass,
          *static_cast<uint16_t*>(message));
    ServiceMessageFree(primClass, message);
    return 0;
  }
  auto* payload = static_cast<uint8_t*>(OvkMemAlloc(size));
  uint32_t length = 0;
  uint8_t* ok = registry->serialize(primClass, message, &length, payload);
  registry->free(primClass, message);
  if (!ok || length < 2 || length > 0xFFFF || length > size) {
    ALOGE("[IPC] class 0x%04x: message does not encode (%u bytes)", primClass, length);
    OvkMemFree(payload);
    return 0;
  }
  uint16_t type = Le16(payload);
  uint16_t n = (uint16_t)length;
  d.line(ANDROID_LOG_INFO, "put", "[IPC] peer_put_message_by_socket prim_base:%d  Qid:0x%x  event:0x%x ",
         primClass, queue, type);
  bool sent = false;
  std::lock_guard<std::mutex> lock(g_mu);
  if (primClass == IPC_DEVICE_SERVICE_PRIM && queue >= IPC_SYNC_QUEUE_BASE && type != 0x8039) {
    d.line(ANDROID_LOG_INFO, "synch", "[IPC] %s:%d event=%d Sending device service synch message", __func__,
           __LINE__, type);
    if (type == 0x804C || type == 0x804D || type == 0x804E) {
      Client* c = FirstWhere(ByClass, 0x0531, 0);
      if (c) sent |= SendFrame(d, c, c->e.taskId, 0, primClass, payload, n);
    } else {
      sent |= SendFrame(d, FirstWhere(ByTask, 28, 0), 0, 0, primClass, payload, n);
    }
  }
  auto toClass = [&](uint16_t cls) {
    Client* c = FirstWhere(ByClass, cls, 0);
    if (c) sent |= SendFrame(d, c, c->e.taskId, 0, primClass, payload, n);
  };
  auto toTask = [&](uint16_t task) {
    Client* c = FirstWhere(ByTask, task, 0);
    if (c) d.line(ANDROID_LOG_DEBUG, "task", "%s %d  task_id=%d, sock_fd=%d", __func__, __LINE__, task, c->e.socket);
    sent |= SendFrame(d, c, 0, 0, primClass, payload, n);
  };
  auto toClassType = [&](uint16_t primType) {
    Client* c = FirstWhere(ByClassType, 0x0532, primType);
    if (c) sent |= SendFrame(d, c, c->e.taskId, 0, primClass, payload, n);
  };
  switch (primClass) {
    case 0x0520:
    case 0x0521:
    case 0x053e:
      if (primClass == 0x0520 && type == 0x8045)
        toClass(0x0531);
      else
        toClass(0x0520);
      break;
    case 0x0523:
    case 0x0211:
      // A class 0x0211 request is for the profile client on the Android
      // side that registered that class, whatever its queue.
      if (queue == 0xB400 || (primClass == 0x0211 && type < 0x8000))
        toClass(0x0211);
      else if (type >= 0x8033 && type <= 0x805A)
        toTask(14);
      else if ((type >= 0x8004 && type <= 0x801B) || (type >= 0x801F && type <= 0x8031))
        toTask(15);
      else {
        ALOGE("## not in avrcp control range %d", type);
        toClass(0x0520);
      }
      break;
    case 0x0530:
      if (type == 0x8005 || type == 0x8007 || type == 0x8009) {
        Client* c = FirstWhere(ByClass, 0x0530, 0);
        if (c) d.line(ANDROID_LOG_DEBUG, "hidh", "[IPC] OVK_ANDROID_HIDH_PRIM sockfd %d event 0x%02x", c->e.socket, type);
        toClass(0x0530);
      } else {
        toClass(0x0520);
      }
      break;
    case 0x0524:
    case 0x0528:
    case 0x053b:
      toClass(primClass);
      break;
    case 0x052f:
      if (type >= 0x8000 && type <= 0x8006)
        toClass(0x052f);
      else
        toTask(16);
      break;
    default:
      if (primClass == 0x0532 && (queue & 0xB200) == 0xB200) {
        toClassType(1);
      } else if (primClass == 0x0532 && queue == 0x4012) {
        toClassType(2);
      } else if (queue == 0x4003) {
        toTask(7);
      } else {
        for (Client& c : g_clients) {
          if (c.e.socket < 0 || !c.registered || c.closing || c.e.primClass != primClass)
            continue;
          char what[24];
          snprintf(what, sizeof what, "table %d", c.e.socket);
          d.line(ANDROID_LOG_DEBUG, what, "[IPC] peer_put_message_by_socket socket_table sockfd:%d, prim_base:%d",
                 c.e.socket, primClass);
          sent |= SendFrame(d, &c, c.e.taskId, c.e.primType, primClass, payload, n);
        }
      }
      break;
  }
  OvkMemFree(payload);
  return sent ? 1 : 0;
}

// ---- A2DP sink -----------------------------------------------------------------

extern "C" int peer_a2dpsink_socket_create(const char* path) {
  int listenFd = g_sinkListen.load();
  // Made once: a shortage rests (one line as it begins, one as it ends) and
  // it is tried again until that passes; a stop wakes it.
  hu::AcceptRest making(LOG_TAG, "a2dp sink socket");
  while (listenFd < 0) {
    bool bindFailed = false;
    listenFd = UnixListen(path, 1, &bindFailed);
    if (listenFd < 0 && IsShortage(errno)) {
      making.shortOf("make its listening socket", errno);
      if (!making.waitOut(g_sinkWake[0])) Drain(g_sinkWake[0]);
      if (!g_linkRun) return -1;
      continue;
    }
    ALOGI("%s %d a2dp sink socket thread: socket returned: %d.", __func__, __LINE__, listenFd);
    if (listenFd < 0) {
      if (bindFailed)
        ALOGE("%s %d Unable to bind the address to the socket, bind() returned: %s (%d)",
              __func__, __LINE__, strerror(errno), errno);
      else
        ALOGE("%s %d Unable to set queue length, listen() returned: %s (%d)", __func__, __LINE__,
              strerror(errno), errno);
      EndUnbound();
      return -1;
    }
    making.accepted();
    g_sinkListen = listenFd;
  }
  ALOGI("a2dp sink  socket thread: Waiting for incomming socket connection.");
  // The sink thread's alone: a shortage rests (one line as it begins, one
  // as it ends), a connection's own failure skips it.
  static hu::AcceptRest rest(LOG_TAG, "a2dp sink socket");
  for (;;) {
    pollfd fds[2] = {{listenFd, POLLIN, 0}, {g_sinkWake[0], POLLIN, 0}};
    int r = hu_dev_poll(fds, 2, kPollTimeoutMs);
    if (!g_linkRun) return -1;
    if (r < 0 && errno != EINTR) {
      ALOGE("%s %d poll failed: %s", __func__, __LINE__, strerror(errno));
      return -1;
    }
    if (r <= 0) continue;
    if (fds[1].revents) Drain(g_sinkWake[0]);
    if (!(fds[0].revents & POLLIN)) continue;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      const hu::AcceptRest::Outcome o = rest.failed(e);
      if (o == hu::AcceptRest::kRest) rest.waitOut(g_sinkWake[0]);
      if (o != hu::AcceptRest::kEnd) continue;
      ALOGE("%s %d Unable to accept socket connection to socket: %s (%d)", __func__, __LINE__,
            strerror(e), e);
      {
        std::lock_guard<std::mutex> lock(g_sinkMu);
        if (g_sinkClient >= 0) close(g_sinkClient);
        g_sinkClient = -1;
      }
      int l = g_sinkListen.exchange(-1);
      if (l >= 0) hu_local_close(l);
      return -1;
    }
    rest.accepted();
    ALOGI("a2dp sink  socket thread: accept returned: %d.", fd);
    if (!hu_peer_allowed(fd, kPeerName)) {
      ALOGE("%s %d a2dp sink client fd %d refused: peer not allowed", __func__, __LINE__, fd);
      close(fd);
      continue;
    }
    std::lock_guard<std::mutex> lock(g_sinkMu);
    if (g_sinkClient >= 0) close(g_sinkClient);
    g_sinkClient = fd;
    g_sinkTail.clear();  // a new client starts at a packet boundary
    return fd;
  }
}

extern "C" int peer_a2dpsink_client(void) {
  std::lock_guard<std::mutex> lock(g_sinkMu);
  return g_sinkClient;
}

namespace {
// Sends what it can without blocking: the count sent, or -1 when the
// client failed for another reason than a full buffer.
ssize_t SendSome(int fd, const uint8_t* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    ssize_t k = send(fd, p + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    if (k <= 0) return -1;
    done += (size_t)k;
  }
  return (ssize_t)done;
}
}  // namespace

extern "C" int peer_a2dpsink_write_packet(const void* head, uint32_t headLength, const void* body,
                                          uint32_t bodyLength) {
  std::lock_guard<std::mutex> lock(g_sinkMu);
  if (g_sinkClient < 0) return 0;
  int flags = fcntl(g_sinkClient, F_GETFL);
  if (flags < 0)
    perror("get fl error");
  else if (!(flags & O_NONBLOCK) && fcntl(g_sinkClient, F_SETFL, flags | O_NONBLOCK) < 0)
    perror("set fl error");
  if (!g_sinkTail.empty()) {
    ssize_t n = SendSome(g_sinkClient, g_sinkTail.data(), g_sinkTail.size());
    if (n < 0) {
      g_sinkTail.clear();
      return 0;
    }
    g_sinkTail.erase(g_sinkTail.begin(), g_sinkTail.begin() + n);
    if (!g_sinkTail.empty()) return 0;  // still behind: this packet is dropped whole
  }
  const uint32_t hn = head ? headLength : 0, bn = body ? bodyLength : 0;
  std::vector<uint8_t> packet(hn + bn);
  if (hn) memcpy(packet.data(), head, hn);
  if (bn) memcpy(packet.data() + hn, body, bn);
  ssize_t n = SendSome(g_sinkClient, packet.data(), packet.size());
  if (n < 0) return 0;
  if (n == 0) return 0;  // nothing of it went out: dropped whole
  if ((size_t)n < packet.size()) g_sinkTail.assign(packet.begin() + n, packet.end());
  return 1;
}
