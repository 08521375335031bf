#include "transport.h"

#include <android/log.h>
#include <cutils/sockets.h>
#include <hu/acceptrest.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/repeatlog.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <random>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/time.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#define TAG "binder"

namespace android {
namespace hostbinder {
namespace {

enum : uint32_t { kHello = 1, kTransact = 2, kReply = 3, kIncRef = 4, kDecRef = 5 };
constexpr uint32_t kMagic = 0x48424e44;  // "HBND"

struct Header {
  uint32_t magic;
  uint32_t type;
  uint32_t len;
  uint32_t nfds;
};

struct Conn {
  int fd = -1;
  uint64_t serial = 0;  // names it in the idle pool's watch
  std::string peer_endpoint;
  pid_t pid = 0;
  uid_t uid = 0;
  std::mutex write_mu;
  ~Conn() {
    if (fd >= 0) close(fd);
  }
  // Owns the connected socket s and learns who is at its other end.
  void take(int s) {
    fd = s;
    struct ucred cr;
    socklen_t len = sizeof cr;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cr, &len) == 0) {
      pid = cr.pid;
      uid = cr.uid;
    }
  }
  // Ends the stream both ways: its reader wakes to the end, and so does the
  // peer. For a stream left in an unknown state (a frame half sent, an
  // answer that may still come).
  void cut() { shutdown(fd, SHUT_RDWR); }
};
using ConnPtr = std::shared_ptr<Conn>;

struct Exported {
  wp<BBinder> weak;
  sp<BBinder> strong;           // held while any process holds a proxy
  std::map<pid_t, int> refs;
};

struct State {
  pid_t owner = getpid();
  std::mutex mu;
  int listen_fd = -1;
  std::string endpoint;
  bool pool = false;
  uint64_t next_id;
  std::map<uint64_t, Exported> exported;
  std::map<BBinder*, uint64_t> ids;
  std::map<std::pair<std::string, uint64_t>, wp<BpBinder>> proxies;
  std::map<std::string, std::vector<ConnPtr>> idle;  // outbound connections by endpoint
  std::map<pid_t, int> inbound;                      // open inbound connections by peer
  // Threads serving inbound connections, at most kMaxServing; the listener
  // waits on `served` for one to end. `full` from the bound's line until
  // half of them ended (one pair of lines, not one per connection).
  int serving = 0;
  bool full = false;
  std::condition_variable served;
  // Idle connections are watched here: one whose peer closes (the process
  // is gone, or dropped the connection) is closed at once.
  int idle_watch = -1;
  uint64_t next_serial = 1;
  State() {
    std::random_device rd;
    next_id = ((uint64_t)rd() << 32 | rd()) | 1;  // hard to guess
  }
};

State* g_state = nullptr;
std::mutex g_state_mu;

// A fork while another thread is in S() must not leave the child a lock
// held for ever: the fork waits for it.
void lock_state_for_fork() { g_state_mu.lock(); }
void unlock_state_after_fork() { g_state_mu.unlock(); }
[[maybe_unused]] const int g_fork_guard =
    pthread_atfork(lock_state_for_fork, unlock_state_after_fork, unlock_state_after_fork);

// A forked child starts with a fresh state (its parent's threads are gone).
// The parent's descriptors are closed here; its objects are left as they are.
State& S() {
  std::lock_guard<std::mutex> lk(g_state_mu);
  if (!g_state || g_state->owner != getpid()) {
    if (g_state) {
      if (g_state->listen_fd >= 0) close(g_state->listen_fd);
      if (g_state->idle_watch >= 0) close(g_state->idle_watch);
      for (auto& [ep, v] : g_state->idle) {
        for (auto& c : v) {
          close(c->fd);
          c->fd = -1;
        }
      }
    }
    g_state = new State();
  }
  return *g_state;
}

thread_local std::vector<ConnPtr> t_serving;  // inbound calls this thread is serving
thread_local bool t_identity_set = false;
thread_local pid_t t_pid;
thread_local uid_t t_uid;

// What a peer may take to answer a request, to take a frame we send, or to
// finish a frame it started: after that it counts as not answering.
constexpr int64_t kPeerTimeoutNs = 2000000000LL;
// Inbound connections served at once per endpoint (a thread each); more
// wait in the backlog until one ends.
constexpr int kMaxServing = 128;
// Of those one peer process holds at most half: a peer that keeps its
// connections (death watches, idle ones) or opens them by the hundred can
// never leave the others waiting. Its next connection is refused.
constexpr int kMaxServingPerPeer = kMaxServing / 2;
// A frame's payload is read this much at a time and its buffer grows by
// what arrived, never to the announced length at once.
constexpr size_t kFrameStep = 16 * 1024;

int64_t deadline_from_now() { return hu_clock_monotonic_ns() + kPeerTimeoutNs; }

// Waits on the clock seam until fd is ready for `events` (or hung up); false
// at the deadline.
bool wait_ready(int fd, short events, int64_t deadline) {
  for (;;) {
    // Polls to the deadline itself: a time left worked out from an earlier
    // clock read ends late when the clock moved meanwhile.
    struct pollfd p = {fd, events, 0};
    int r = hu_dev_poll_until(&p, 1, deadline);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
    if (r == 0) {
      // What came while this thread was not running still counts.
      struct pollfd q = {fd, events, 0};
      if (poll(&q, 1, 0) > 0) return true;
      errno = ETIMEDOUT;
      return false;
    }
  }
}

// Sends all of it (the descriptors with the first byte). A peer that takes
// nothing for the peer time-out is given up: false with ETIMEDOUT.
bool write_all(int fd, const uint8_t* p, size_t n, const std::vector<int>& fds) {
  bool first = true;
  int64_t deadline = deadline_from_now();
  while (n > 0) {
    struct iovec iov = {const_cast<uint8_t*>(p), n};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    std::vector<char> ctrl;
    if (first && !fds.empty()) {
      ctrl.assign(CMSG_SPACE(sizeof(int) * fds.size()), 0);
      msg.msg_control = ctrl.data();
      msg.msg_controllen = ctrl.size();
      struct cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = SOL_SOCKET;
      cm->cmsg_type = SCM_RIGHTS;
      cm->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
      memcpy(CMSG_DATA(cm), fds.data(), sizeof(int) * fds.size());
    }
    ssize_t w = sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_ready(fd, POLLOUT, deadline)) return false;
      continue;
    }
    if (w <= 0) return false;
    first = false;
    p += w;
    n -= (size_t)w;
    deadline = deadline_from_now();
  }
  return true;
}

// A frame that could not go out whole leaves the stream in no known state:
// the connection is cut, so its reader ends and the peer sees the end.
bool send_frame(Conn& c, uint32_t type, const std::vector<uint8_t>& payload,
                const std::vector<int>& fds = {}) {
  if (payload.size() > kMaxFrame || fds.size() > kMaxFds) return false;
  std::vector<uint8_t> buf(sizeof(Header) + payload.size());
  Header h{kMagic, type, (uint32_t)payload.size(), (uint32_t)fds.size()};
  memcpy(buf.data(), &h, sizeof h);
  if (!payload.empty()) memcpy(buf.data() + sizeof h, payload.data(), payload.size());
  std::lock_guard<std::mutex> lk(c.write_mu);
  if (write_all(c.fd, buf.data(), buf.size(), fds)) return true;
  if (errno == ETIMEDOUT)
    __android_log_print(ANDROID_LOG_WARN, TAG, "pid %d took nothing for %lld ms: connection dropped",
                        (int)c.pid, (long long)(kPeerTimeoutNs / 1000000));
  c.cut();
  return false;
}

void close_all(std::vector<int>& fds) {
  for (int fd : fds) close(fd);
  fds.clear();
}

// One receive of up to n bytes (with descriptors when msg is given). With
// a deadline (>= 0) it waits on the clock seam first; 0 bytes is the end.
ssize_t recv_some(int fd, void* p, size_t n, struct msghdr* msg, int64_t deadline) {
  const size_t ctrl_len = msg ? msg->msg_controllen : 0;
  for (;;) {
    if (deadline >= 0 && !wait_ready(fd, POLLIN, deadline)) return -1;
    ssize_t r;
    int flags = deadline >= 0 ? MSG_DONTWAIT : 0;
    if (msg) {
      msg->msg_iov->iov_base = p;
      msg->msg_iov->iov_len = n;
      msg->msg_controllen = ctrl_len;
      msg->msg_flags = 0;
      r = recvmsg(fd, msg, flags | MSG_CMSG_CLOEXEC);
    } else {
      r = recv(fd, p, n, flags);
    }
    if (r < 0 && (errno == EINTR || (deadline >= 0 && (errno == EAGAIN || errno == EWOULDBLOCK)))) continue;
    return r;
  }
}

bool read_exact(int fd, uint8_t* p, size_t n, int64_t deadline) {
  while (n > 0) {
    ssize_t r = recv_some(fd, p, n, nullptr, deadline);
    if (r <= 0) return false;
    p += r;
    n -= (size_t)r;
  }
  return true;
}

enum class Recv { kFrame, kEnd, kTimedOut };

// Reads one frame. kEnd on end of stream or a malformed frame: the caller
// drops the connection. A frame once begun must arrive whole within the
// peer time-out (a peer that drips holds a thread no longer than that);
// `bounded_start` bounds the wait for its first byte too (a
// caller waiting for an answer), else that wait has no end (a connection
// waiting for its next request).
Recv recv_frame(Conn& c, uint32_t* type, std::vector<uint8_t>* payload, std::vector<int>* fds,
                bool bounded_start) {
  Header h;
  std::vector<char> ctrl(CMSG_SPACE(sizeof(int) * kMaxFds));
  struct iovec iov = {&h, sizeof h};
  struct msghdr msg = {};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = ctrl.data();
  msg.msg_controllen = ctrl.size();
  ssize_t r = recv_some(c.fd, &h, sizeof h, &msg, bounded_start ? deadline_from_now() : -1);
  if (r < 0 && errno == ETIMEDOUT) return Recv::kTimedOut;
  if (r <= 0) return Recv::kEnd;
  fds->clear();
  for (struct cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm; cm = CMSG_NXTHDR(&msg, cm)) {
    if (cm->cmsg_level == SOL_SOCKET && cm->cmsg_type == SCM_RIGHTS) {
      size_t n = (cm->cmsg_len - CMSG_LEN(0)) / sizeof(int);
      for (size_t i = 0; i < n; i++) {
        int fd;
        memcpy(&fd, CMSG_DATA(cm) + i * sizeof(int), sizeof fd);
        fds->push_back(fd);
      }
    }
  }
  const int64_t deadline = deadline_from_now();
  bool ok = !(msg.msg_flags & MSG_CTRUNC);
  if (ok && (size_t)r < sizeof h) ok = read_exact(c.fd, reinterpret_cast<uint8_t*>(&h) + r, sizeof h - r, deadline);
  if (ok && h.magic == kMagic && h.len > kMaxFrame) {
    __android_log_print(ANDROID_LOG_WARN, TAG, "frame of %u bytes from pid %d passes the bound of %zu: dropped",
                        h.len, (int)c.pid, kMaxFrame);
    close_all(*fds);
    return Recv::kEnd;
  }
  if (!ok || h.magic != kMagic || h.nfds > kMaxFds || h.nfds != fds->size()) {
    if (ok) __android_log_print(ANDROID_LOG_WARN, TAG, "malformed frame from pid %d: dropped", (int)c.pid);
    else if (errno == ETIMEDOUT)
      __android_log_print(ANDROID_LOG_WARN, TAG, "pid %d stopped within a frame: dropped", (int)c.pid);
    close_all(*fds);
    return Recv::kEnd;
  }
  // The buffer grows as the bytes come: a peer that announces a large
  // frame and sends little costs little.
  payload->clear();
  uint8_t chunk[kFrameStep];
  size_t got = 0;
  while (got < h.len) {
    ssize_t r = recv_some(c.fd, chunk, std::min<size_t>(h.len - got, sizeof chunk), nullptr, deadline);
    if (r <= 0) {
      if (r < 0 && errno == ETIMEDOUT)
        __android_log_print(ANDROID_LOG_WARN, TAG, "pid %d stopped within a frame: dropped", (int)c.pid);
      close_all(*fds);
      return Recv::kEnd;
    }
    try {
      payload->insert(payload->end(), chunk, chunk + r);
    } catch (const std::bad_alloc&) {
      __android_log_print(ANDROID_LOG_WARN, TAG, "no memory for a frame of %u bytes from pid %d: dropped",
                          h.len, (int)c.pid);
      std::vector<uint8_t>().swap(*payload);
      close_all(*fds);
      return Recv::kEnd;
    }
    got += (size_t)r;
  }
  *type = h.type;
  return Recv::kFrame;
}

void put_u32(std::vector<uint8_t>& v, uint32_t x) {
  v.insert(v.end(), reinterpret_cast<uint8_t*>(&x), reinterpret_cast<uint8_t*>(&x) + 4);
}
void put_u64(std::vector<uint8_t>& v, uint64_t x) {
  v.insert(v.end(), reinterpret_cast<uint8_t*>(&x), reinterpret_cast<uint8_t*>(&x) + 8);
}
bool get_u32(const std::vector<uint8_t>& v, size_t* pos, uint32_t* x) {
  if (*pos + 4 > v.size()) return false;
  memcpy(x, v.data() + *pos, 4);
  *pos += 4;
  return true;
}
bool get_u64(const std::vector<uint8_t>& v, size_t* pos, uint64_t* x) {
  if (*pos + 8 > v.size()) return false;
  memcpy(x, v.data() + *pos, 8);
  *pos += 8;
  return true;
}

// Endpoints are named after their process.
std::string endpoint_prefix(pid_t pid) { return "binder." + std::to_string(pid) + "."; }

ConnPtr connect_to(const std::string& endpoint) {
  int fd = socket(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // A peer whose backlog is full (it stopped accepting) holds a connect
  // only as long as the peer time-out.
  struct timeval tv = {(time_t)(kPeerTimeoutNs / 1000000000), 0};
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  struct sockaddr_un addr;
  socklen_t alen;
  if (hu_abstract_addr(endpoint.c_str(), &addr, &alen) != 0 ||
      connect(fd, (struct sockaddr*)&addr, alen) != 0) {
    const int e = errno;
    close(fd);
    errno = e;
    return nullptr;
  }
  auto c = std::make_shared<Conn>();
  c->take(fd);
  c->peer_endpoint = endpoint;
  {
    State& s = S();
    std::lock_guard<std::mutex> lk(s.mu);
    c->serial = s.next_serial++;
  }
  // Our endpoint names this connection to the peer, so that a call back
  // into us while we wait on it comes over it (and keeps our wait alive).
  const std::string own = own_endpoint();
  std::vector<uint8_t> hello(own.begin(), own.end());
  if (!send_frame(*c, kHello, hello)) {
    const int e = errno;
    c.reset();
    errno = e;
    return nullptr;
  }
  return c;
}

// Closes the idle connections whose peer closed them: the idle pool never
// keeps a descriptor for a process that is gone.
void watch_idle(State* s, int ep) {
  struct epoll_event evs[16];
  for (;;) {
    int n = epoll_wait(ep, evs, 16, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::vector<ConnPtr> gone;  // closed after the table lock
    std::lock_guard<std::mutex> lk(s->mu);
    for (int i = 0; i < n; i++) {
      for (auto it = s->idle.begin(); it != s->idle.end(); ++it) {
        auto& v = it->second;
        auto c = std::find_if(v.begin(), v.end(), [&](const ConnPtr& x) { return x->serial == evs[i].data.u64; });
        if (c == v.end()) continue;
        epoll_ctl(ep, EPOLL_CTL_DEL, (*c)->fd, nullptr);
        gone.push_back(std::move(*c));
        v.erase(c);
        if (v.empty()) s->idle.erase(it);
        break;
      }
    }
  }
}

// True while nothing came from the peer on an idle connection: no end of
// stream, no stray bytes (nothing is sent unasked on one).
bool still_quiet(const Conn& c) {
  struct pollfd p = {c.fd, POLLIN | POLLRDHUP, 0};
  return poll(&p, 1, 0) == 0;
}

ConnPtr take_conn(const std::string& endpoint) {
  State& s = S();
  std::vector<ConnPtr> stale;  // closed after the table lock
  {
    std::lock_guard<std::mutex> lk(s.mu);
    auto it = s.idle.find(endpoint);
    while (it != s.idle.end() && !it->second.empty()) {
      ConnPtr c = std::move(it->second.back());
      it->second.pop_back();
      epoll_ctl(s.idle_watch, EPOLL_CTL_DEL, c->fd, nullptr);
      if (still_quiet(*c)) return c;
      stale.push_back(std::move(c));
    }
    if (it != s.idle.end()) s.idle.erase(it);
  }
  return connect_to(endpoint);
}

// The watch over idle connections, made once per process: false when it
// cannot be made.
bool ensure_idle_watch_locked(State& s) {
  if (s.idle_watch >= 0) return true;
  int ep = epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return false;
  try {
    std::thread(watch_idle, &s, ep).detach();
  } catch (const std::system_error& e) {
    __android_log_print(ANDROID_LOG_WARN, TAG, "cannot start the idle watch: %s", e.what());
    close(ep);
    return false;
  }
  s.idle_watch = ep;
  return true;
}

void give_back(const ConnPtr& c) {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  if (!ensure_idle_watch_locked(s)) return;  // not kept: the connection closes with its last user
  struct epoll_event ev = {};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.u64 = c->serial;
  if (epoll_ctl(s.idle_watch, EPOLL_CTL_ADD, c->fd, &ev) != 0) return;
  s.idle[c->peer_endpoint].push_back(c);
}

void send_ref(const std::string& endpoint, uint32_t type, uint64_t id) {
  ConnPtr c = take_conn(endpoint);
  if (!c) return;
  std::vector<uint8_t> p;
  put_u64(p, id);
  if (send_frame(*c, type, p)) give_back(c);
}

void adjust_ref(pid_t pid, uint64_t id, int delta) {
  State& s = S();
  sp<BBinder> drop;  // released after the table lock
  std::lock_guard<std::mutex> lk(s.mu);
  auto it = s.exported.find(id);
  if (it == s.exported.end()) return;
  Exported& e = it->second;
  int& n = e.refs[pid];
  n += delta;
  if (n <= 0) e.refs.erase(pid);
  if (delta > 0 && e.strong == nullptr) e.strong = e.weak.promote();
  if (e.refs.empty()) drop = std::move(e.strong);
}

void drop_peer(pid_t pid) {
  State& s = S();
  std::vector<sp<BBinder>> drops;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    for (auto& [id, e] : s.exported) {
      if (e.refs.erase(pid) && e.refs.empty()) drops.push_back(std::move(e.strong));
    }
  }
  drops.clear();
}

void serve_transact(const ConnPtr& c, const std::vector<uint8_t>& p, std::vector<int>& fds) {
  size_t pos = 0;
  uint64_t id;
  uint32_t code, flags;
  if (!get_u64(p, &pos, &id) || !get_u32(p, &pos, &code) || !get_u32(p, &pos, &flags)) {
    close_all(fds);
    return;
  }
  Parcel data, reply;
  status_t st = data.unflatten(p.data() + pos, p.size() - pos, fds, c->peer_endpoint);
  sp<IBinder> target = lookup_local(id);
  if (st == OK) st = target != nullptr ? OK : DEAD_OBJECT;
  if (st == OK) {
    bool had = t_identity_set;
    pid_t op = t_pid;
    uid_t ou = t_uid;
    t_identity_set = true;
    t_pid = c->pid;
    t_uid = c->uid;
    t_serving.push_back(c);
    st = target->transact(code, data, &reply, flags);
    t_serving.pop_back();
    t_identity_set = had;
    t_pid = op;
    t_uid = ou;
  }
  if (flags & IBinder::FLAG_ONEWAY) return;
  std::vector<int> out_fds;
  std::vector<uint8_t> out;
  put_u32(out, (uint32_t)st);
  std::vector<uint8_t> blob = reply.flatten(&out_fds, c->pid);
  out.insert(out.end(), blob.begin(), blob.end());
  if (out.size() > kMaxFrame || out_fds.size() > kMaxFds) {
    out.resize(4);
    uint32_t err = (uint32_t)FAILED_TRANSACTION;
    memcpy(out.data(), &err, 4);
    put_u32(out, 0);
    put_u32(out, 0);
    out_fds.clear();
  }
  send_frame(*c, kReply, out, out_fds);
}

// Handles one frame that is not a reply. False when the connection must go.
bool handle_frame(const ConnPtr& c, uint32_t type, std::vector<uint8_t>& p, std::vector<int>& fds) {
  switch (type) {
    case kTransact:
      serve_transact(c, p, fds);
      return true;
    case kIncRef:
    case kDecRef: {
      size_t pos = 0;
      uint64_t id;
      close_all(fds);
      if (!get_u64(p, &pos, &id)) return false;
      adjust_ref(c->pid, id, type == kIncRef ? 1 : -1);
      return true;
    }
    default:
      close_all(fds);
      __android_log_print(ANDROID_LOG_WARN, TAG, "unexpected frame %u from pid %d: dropped", type,
                          (int)c->pid);
      return false;
  }
}

void serve_connection(ConnPtr c) {
  const pid_t pid = c->pid;
  uint32_t type = 0;
  std::vector<uint8_t> p;
  std::vector<int> fds;
  // A peer says who it is at once.
  bool ok = recv_frame(*c, &type, &p, &fds, true) == Recv::kFrame && type == kHello;
  if (ok) {
    c->peer_endpoint.assign(p.begin(), p.end());
    // A peer names only an endpoint of its own process: calls back to any
    // other never go over its connection.
    if (c->peer_endpoint.rfind(endpoint_prefix(c->pid), 0) != 0) c->peer_endpoint.clear();
    close_all(fds);
    while (recv_frame(*c, &type, &p, &fds, false) == Recv::kFrame) {
      if (!handle_frame(c, type, p, fds)) break;
    }
  } else {
    close_all(fds);
  }
  // The connection closes with the last reference, this one.
  c.reset();
  State& s = S();
  bool gone;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    gone = --s.inbound[pid] <= 0;
    if (gone) s.inbound.erase(pid);
    s.serving--;
    if (s.full && s.serving <= kMaxServing / 2) {
      s.full = false;
      __android_log_print(ANDROID_LOG_INFO, TAG, "endpoint %s serves %d connections: no more wait",
                          s.endpoint.c_str(), s.serving);
    }
  }
  s.served.notify_all();
  if (gone) drop_peer(pid);
}

// Waits while kMaxServing connections are served; the next waits in the
// backlog meanwhile. One line as the bound is met, one once half of them
// ended.
void wait_for_room(State& s) {
  std::unique_lock<std::mutex> lk(s.mu);
  if (s.serving < kMaxServing) return;
  if (!s.full) {
    s.full = true;
    __android_log_print(ANDROID_LOG_WARN, TAG,
                        "endpoint %s serves %d connections: the next waits until one ends",
                        s.endpoint.c_str(), kMaxServing);
  }
  s.served.wait(lk, [&] { return s.serving < kMaxServing; });
}

// Serves one accepted connection on a thread of its own; false (the
// connection refused, with a line) when the thread or its state cannot be
// had: the process goes on. A peer over its share is refused too, but
// that is no shortage (true).
bool serve_on_thread(int fd, int* err) {
  ConnPtr c;
  try {
    c = std::make_shared<Conn>();
  } catch (const std::bad_alloc&) {
    close(fd);
    __android_log_print(ANDROID_LOG_WARN, TAG, "no memory for a connection: refused");
    *err = ENOMEM;
    return false;
  }
  c->take(fd);
  State& s = S();
  bool counted = false;
  try {
    {
      std::lock_guard<std::mutex> lk(s.mu);
      int& held = s.inbound[c->pid];  // may allocate
      if (held >= kMaxServingPerPeer) {
        static hu::RepeatLog refusals(ANDROID_LOG_WARN, TAG);
        refusals.fail("pid %d holds %d connections to endpoint %s: its next is refused", (int)c->pid,
                      kMaxServingPerPeer, s.endpoint.c_str());
        return true;  // c closes it; the listener goes on
      }
      held++;
      s.serving++;
      counted = true;
    }
    std::thread(serve_connection, c).detach();
    return true;
  } catch (const std::system_error& e) {
    *err = e.code().value();
    __android_log_print(ANDROID_LOG_WARN, TAG, "cannot start a thread for pid %d (%s): connection refused",
                        (int)c->pid, strerror(*err));
  } catch (const std::bad_alloc&) {
    *err = ENOMEM;
    __android_log_print(ANDROID_LOG_WARN, TAG, "no memory for a thread for pid %d: connection refused",
                        (int)c->pid);
  }
  if (counted) {
    std::lock_guard<std::mutex> lk(s.mu);
    if (--s.inbound[c->pid] <= 0) s.inbound.erase(c->pid);
    s.serving--;
  }
  return false;  // c closes the connection as it goes
}

void listener(int lfd, const std::string& endpoint) {
  State& s = S();
  hu::AcceptRest rest(TAG, "endpoint " + endpoint);
  for (;;) {
    wait_for_room(s);
    // A peer first: accept fails for want of a descriptor before it looks
    // for one, and nobody waiting is nobody refused.
    struct pollfd p = {lfd, POLLIN, 0};
    if (poll(&p, 1, -1) < 0 && errno == EINTR) continue;
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int e = errno;
      // A shortage rests (the connection waits in the backlog); the
      // listener stays.
      const hu::AcceptRest::Outcome o = rest.failed(e);
      if (o == hu::AcceptRest::kRest) rest.waitOut();
      if (o != hu::AcceptRest::kEnd) continue;
      __android_log_print(ANDROID_LOG_ERROR, TAG, "endpoint closed: %s", strerror(e));
      return;
    }
    int err = 0;
    if (serve_on_thread(fd, &err)) {
      rest.accepted();
    } else {
      // Short of threads or memory: the next peer waits out a rest.
      rest.shortOf("serve a connection", err);
      rest.waitOut();
    }
  }
}

std::string ensure_endpoint_locked(State& s) {
  if (!s.endpoint.empty()) return s.endpoint;
  static std::atomic<int> seq{0};
  std::string name = endpoint_prefix(getpid()) + std::to_string(seq++);
  int fd = socket(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  socklen_t alen;
  if (fd < 0 || hu_abstract_addr(name.c_str(), &addr, &alen) != 0 ||
      bind(fd, (struct sockaddr*)&addr, alen) != 0 || listen(fd, 64) != 0) {
    const int e = errno;
    if (fd >= 0) close(fd);
    __android_log_print(ANDROID_LOG_ERROR, TAG, "cannot open endpoint %s: %s", name.c_str(), strerror(e));
    errno = e;
    return "";
  }
  s.listen_fd = fd;
  s.endpoint = name;
  return name;
}

}  // namespace

const std::string& own_endpoint() {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  ensure_endpoint_locked(s);
  return s.endpoint;
}

status_t start_pool() {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  if (s.pool) return OK;
  if (ensure_endpoint_locked(s).empty()) return errno > 0 ? -errno : UNKNOWN_ERROR;
  try {
    std::thread(listener, s.listen_fd, s.endpoint).detach();
  } catch (const std::system_error& e) {
    // Tried again with the next object exported.
    __android_log_print(ANDROID_LOG_ERROR, TAG, "cannot start the endpoint's listener: %s", e.what());
    return e.code().value() > 0 ? -e.code().value() : UNKNOWN_ERROR;
  }
  s.pool = true;
  // A process that serves keeps its watch for good from the start, so what
  // it holds does not grow with its first clients.
  ensure_idle_watch_locked(s);
  return OK;
}

uint64_t export_local(BBinder* b) {
  start_pool();
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  auto it = s.ids.find(b);
  if (it != s.ids.end()) return it->second;
  uint64_t id = s.next_id;
  s.next_id += 0x9E3779B97F4A7C15ull | 1;
  s.ids[b] = id;
  s.exported[id].weak = b;
  return id;
}

void forget_local(BBinder* b) {
  if (!g_state) return;
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  auto it = s.ids.find(b);
  if (it == s.ids.end()) return;
  s.exported.erase(it->second);
  s.ids.erase(it);
}

sp<IBinder> lookup_local(uint64_t id) {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  auto it = s.exported.find(id);
  if (it == s.exported.end()) return nullptr;
  sp<BBinder> b = it->second.weak.promote();
  return b;
}

size_t exported_count() {
  State& s = S();
  std::lock_guard<std::mutex> lk(s.mu);
  size_t n = 0;
  for (auto& [id, e] : s.exported) n += e.strong != nullptr;
  return n;
}

sp<IBinder> proxy_for(const std::string& endpoint, uint64_t id, bool* created) {
  State& s = S();
  *created = false;
  std::lock_guard<std::mutex> lk(s.mu);
  if (!s.endpoint.empty() && endpoint == s.endpoint) {
    auto it = s.exported.find(id);
    if (it == s.exported.end()) return nullptr;
    sp<BBinder> b = it->second.weak.promote();
    return b;
  }
  auto key = std::make_pair(endpoint, id);
  auto it = s.proxies.find(key);
  if (it != s.proxies.end()) {
    sp<BpBinder> p = it->second.promote();
    if (p != nullptr) return p;
  }
  sp<BpBinder> p = new BpBinder(endpoint, id);
  s.proxies[key] = p;
  *created = true;
  return p;
}

void proxy_gone(BpBinder* p) {
  State& s = S();
  {
    std::lock_guard<std::mutex> lk(s.mu);
    auto key = std::make_pair(p->endpoint(), p->objectId());
    auto it = s.proxies.find(key);
    if (it != s.proxies.end() && it->second.unsafe_get() == p) s.proxies.erase(it);
  }
  send_ref(p->endpoint(), kDecRef, p->objectId());
}

void count_sent(pid_t peer, uint64_t id) { adjust_ref(peer, id, 1); }

void note_received(const std::string& sender, const std::string& owner, uint64_t id, bool created) {
  if (owner == own_endpoint()) return;
  if (owner == sender) {
    if (!created) send_ref(owner, kDecRef, id);  // the sender counted us once more
  } else if (created) {
    send_ref(owner, kIncRef, id);
  }
}

status_t transact(const std::string& endpoint, uint64_t id, uint32_t code, const Parcel& data,
                  Parcel* reply, uint32_t flags) {
  if (data.objectCount()) own_endpoint();  // callbacks need somewhere to arrive
  ConnPtr c;
  bool nested = false;
  for (auto it = t_serving.rbegin(); it != t_serving.rend(); ++it) {
    if ((*it)->peer_endpoint == endpoint) {
      c = *it;  // the caller is waiting on this connection: call back over it
      nested = true;
      break;
    }
  }
  if (!c) c = take_conn(endpoint);
  if (!c) return DEAD_OBJECT;
  std::vector<int> fds;
  std::vector<uint8_t> p;
  put_u64(p, id);
  put_u32(p, code);
  put_u32(p, flags);
  std::vector<uint8_t> blob = data.flatten(&fds, c->pid);
  p.insert(p.end(), blob.begin(), blob.end());
  if (p.size() > kMaxFrame || fds.size() > kMaxFds) {
    if (!nested) give_back(c);
    return BAD_VALUE;
  }
  // A connection that failed is not used again; the object is dead only when
  // its process is gone, not when the peer dropped one connection.
  auto failed = [&] { return endpoint_alive(endpoint) ? FAILED_TRANSACTION : DEAD_OBJECT; };
  if (!send_frame(*c, kTransact, p, fds)) return failed();
  if (flags & IBinder::FLAG_ONEWAY) {
    if (!nested) give_back(c);
    return OK;
  }
  for (;;) {
    uint32_t type;
    std::vector<uint8_t> in;
    std::vector<int> in_fds;
    Recv got = recv_frame(*c, &type, &in, &in_fds, true);
    if (got == Recv::kTimedOut) {
      // An answer may still come: nobody reads this connection again. A
      // caller of ours waiting on it sees it end.
      __android_log_print(ANDROID_LOG_WARN, TAG,
                          "pid %d did not answer transaction %u within %lld ms: connection dropped",
                          (int)c->pid, code, (long long)(kPeerTimeoutNs / 1000000));
      c->cut();
      return TIMED_OUT;
    }
    if (got != Recv::kFrame) {
      if (nested) c->cut();
      return failed();
    }
    if (type == kReply) {
      size_t pos = 0;
      uint32_t st;
      if (!get_u32(in, &pos, &st)) {
        close_all(in_fds);
        c->cut();
        return failed();
      }
      status_t us = OK;
      if (reply)
        us = reply->unflatten(in.data() + pos, in.size() - pos, in_fds, c->peer_endpoint);
      else
        close_all(in_fds);
      if (!nested) give_back(c);
      return us != OK ? us : (status_t)st;
    }
    // A call back into this process while it waits: serve it here.
    t_serving.push_back(c);
    bool ok = handle_frame(c, type, in, in_fds);
    t_serving.pop_back();
    if (!ok) {
      c->cut();
      return failed();
    }
  }
}

bool endpoint_alive(const std::string& endpoint) {
  ConnPtr c = take_conn(endpoint);
  if (!c) return false;
  give_back(c);
  return true;
}

struct DeathWatch {
  std::mutex mu;
  ConnPtr conn;  // until the watch has told or was cancelled
  bool done = false;
};

std::shared_ptr<DeathWatch> watch_death(const std::string& endpoint, std::function<void()> died) {
  ConnPtr c = connect_to(endpoint);
  if (!c) return nullptr;
  auto w = std::make_shared<DeathWatch>();
  w->conn = c;
  try {
  std::thread([w, c, died = std::move(died)] {
    char b;
    for (;;) {
      ssize_t r = recv(c->fd, &b, 1, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r > 0) continue;  // nothing is sent on a watch; a stray byte changes nothing
      break;
    }
    bool tell;
    {
      std::lock_guard<std::mutex> lk(w->mu);
      tell = !w->done;
      w->done = true;
      w->conn.reset();  // its descriptor goes with this thread's copy
    }
    if (tell) died();
  }).detach();
  } catch (const std::system_error& e) {
    // No watch: the caller's link fails, the process goes on.
    __android_log_print(ANDROID_LOG_WARN, TAG, "cannot start a death watch of %s: %s", endpoint.c_str(),
                        e.what());
    errno = e.code().value();
    return nullptr;
  }
  return w;
}

void cancel_death_watch(const std::shared_ptr<DeathWatch>& watch) {
  if (!watch) return;
  // The watch's thread wakes to the shutdown and tells nobody.
  std::lock_guard<std::mutex> lk(watch->mu);
  if (watch->done) return;
  watch->done = true;
  watch->conn->cut();
}

pid_t calling_pid() { return t_identity_set ? t_pid : getpid(); }
uid_t calling_uid() { return t_identity_set ? t_uid : getuid(); }
void set_calling(pid_t pid, uid_t uid) {
  t_identity_set = true;
  t_pid = pid;
  t_uid = uid;
}

}  // namespace hostbinder
}  // namespace android
