// Client packets, connection, receiving, waiting and the event thread.
#define LOG_TAG "appledevd"
#include "client_internal.h"

#include <appledev/common.h>
#include <cutils/sockets.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <log/log.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace {

constexpr int64_t kSelectWaitNs = 500000000;  // one receive pass waits at most 0.5 s
constexpr size_t kReadChunk = 65536;

// The handle whose event thread this is, if any.
thread_local jxq_ipod_client* t_event_client = nullptr;

// The calling thread's `_sync` scopes and the ids they claimed.
struct SyncClaims {
  int depth = 0;
  std::vector<std::pair<jxq_ipod_client*, uint16_t>> ids;
};
thread_local SyncClaims t_sync;

bool claimed_locked(const jxq_ipod_client* c, uint16_t tid) {
  return std::find(c->claimed.begin(), c->claimed.end(), tid) != c->claimed.end();
}

struct Lock {
  explicit Lock(pthread_mutex_t* m) : m_(m) { pthread_mutex_lock(m_); }
  ~Lock() { pthread_mutex_unlock(m_); }
  pthread_mutex_t* m_;
};

char* dup_text(const char* s) {
  if (!s) return nullptr;
  char* d = strdup(s);
  if (!d) JXQ_LOGE("No memory for a text; dropped\n");
  return d;
}

void drain_wake(int fd) {
  uint64_t v;
  while (read(fd, &v, sizeof v) > 0) {
  }
}

// Waits until fd is readable, the handle is woken or the clock seam's time
// passes. 1 readable, 0 otherwise.
int wait_readable(jxq_ipod_client* c, int fd, int64_t timeout_ns) {
  struct pollfd p[2] = {{fd, POLLIN, 0}, {c->wake_fd, POLLIN, 0}};
  int n = c->wake_fd >= 0 ? 2 : 1;
  auto check = [&](int r) -> int {
    if (r <= 0) return r < 0 && errno != EINTR ? -1 : 0;
    // The wake stays set until the event thread is joined, so every pass
    // that sees it returns at once.
    return p[0].revents ? 1 : 2;
  };
  // The seam's poll: real time, or the virtual clock counting this thread
  // as a sleeper for tests that move time forward.
  int r = check(hu_dev_poll(p, n, static_cast<int>(timeout_ns / 1000000)));
  return r == 2 ? 0 : r;
}

// Writes the whole buffer; a full socket is waited for up to wait_ms, and
// not at all once wake_fd (when given) is set: the handle is closing.
int send_all(int fd, const void* buffer, int length, int wait_ms, int wake_fd = -1) {
  if (length <= 0) return 0;
  const auto* p = static_cast<const uint8_t*>(buffer);
  int total = 0;
  while (total < length) {
    ssize_t n = send(fd, p + total, static_cast<size_t>(length - total), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // A reconnected socket is non-blocking: wait for room, not for ever.
      // The wait follows the clock seam, as every time-out here does.
      struct pollfd pf[2] = {{fd, POLLOUT, 0}, {wake_fd, POLLIN, 0}};
      int r;
      do {
        r = hu_dev_poll(pf, wake_fd >= 0 ? 2 : 1, wait_ms);
      } while (r < 0 && errno == EINTR);
      if (r > 0 && pf[0].revents) continue;
      if (r >= 0) errno = r == 0 ? ETIMEDOUT : ECANCELED;
      n = -1;
    }
    if (n <= 0) {
      JXQ_LOGE("send error: %s\n", strerror(n == 0 ? EPIPE : errno));
      close(fd);
      return -1;
    }
    total += static_cast<int>(n);
  }
  return total;
}

void put_u16(uint8_t* p, uint16_t v) {
  p[0] = v >> 8;
  p[1] = v;
}

uint32_t get_u32(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

// Closes the handle's socket if it is still `fd`. Caller holds send_lock.
void drop_fd_locked(jxq_ipod_client* c, int fd) {
  if (c->fd.load() == fd && fd >= 0) {
    close(fd);
    c->fd = -1;
  }
}

int connect_android_socket(void) {
  int s = socket(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    JXQ_LOGE("%s: so < 0\n", "connect_android_socket");
    return -1;
  }
  if (socket_local_client_connect(s, JXQIPOD_DAEMON_SOCKET, ANDROID_SOCKET_NAMESPACE_ABSTRACT,
                                  SOCK_STREAM) < 0) {
    JXQ_LOGE("%s: Client connect error\n", "connect_android_socket");
    close(s);
    return -1;
  }
  return s;
}

int connect_inetsocket(const std::string& host_in, long port) {
  std::string host = host_in.empty() ? "0.0.0.0" : host_in;
  if (port == 0) port = JXQIPOD_DEFAULT_TCP_PORT;
  if (port < 0 || port > 65535) {
    JXQ_LOGE("Could not find the appledevd host\n");
    return -1;
  }
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0 || !res) {
    JXQ_LOGE("Could not find the appledevd host\n");
    return -1;
  }
  int fd = -1;
  for (struct addrinfo* ai = res; ai; ai = ai->ai_next) {
    int s = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (s < 0) {
      JXQ_LOGE("Cannot create socket\n");
      break;
    }
    int r;
    do {
      r = connect(s, ai->ai_addr, ai->ai_addrlen);
    } while (r < 0 && errno == EINTR);
    if (r == 0) {
      fd = s;
      break;
    }
    close(s);
  }
  freeaddrinfo(res);
  return fd;
}

int connect_path_socket(const char* path) {
  struct stat st;
  if (stat(path, &st) != 0) {
    JXQ_LOGE("Could not find to %s\n", path);
    return -1;
  }
  size_t len = strlen(path);
  struct sockaddr_un addr = {};
  if (len > sizeof addr.sun_path - 1) {
    JXQ_LOGE("Could not find to %s\n", path);
    return -1;
  }
  addr.sun_family = AF_LOCAL;
  memcpy(addr.sun_path, path, len);
  int s = socket(AF_LOCAL, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  int r;
  do {
    r = connect(s, reinterpret_cast<struct sockaddr*>(&addr),
                static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len));
  } while (r < 0 && errno == EINTR);
  if (r < 0) {
    close(s);
    return -1;
  }
  return s;
}

void free_packet_list(jxq_ipod_client* c) {
  _IPodClientPacket* p = c->head.next;
  while (p) {
    _IPodClientPacket* n = p->next;
    jxq_ipod_packet_free(p);
    p = n;
  }
  c->head.next = nullptr;
  c->tail = &c->head;
  c->count = 0;
}

// Unlinks `p` whose predecessor is `prev`. Caller holds send_lock.
void unlink_locked(jxq_ipod_client* c, _IPodClientPacket* prev, _IPodClientPacket* p) {
  prev->next = p->next;
  if (c->tail == p) c->tail = prev;
  p->next = nullptr;
  c->count--;
}

serialize_value* decode_payload(const _IPodClientPacket* p) {
  if (!p || !p->length || !p->data) return nullptr;
  return unserialize(p->data, p->length);
}

// The device hash of the current session, or none.
serialize_value* current_device(jxq_ipod_client* c) {
  int idx = c->current_session.load();
  if (idx < 0) return nullptr;
  serialize_value* d = serialize_array_get(c->devices, static_cast<uint32_t>(idx));
  return serialize_type(d) == SERIALIZE_TYPE_HASH ? d : nullptr;
}

void apply_iap2_rule(jxq_ipod_client* c) {
  jxq_state_lock lk(c);
  serialize_value* d = current_device(c);
  serialize_value* p = serialize_hash_get(d, "protocolinuse");
  if (p && serialize_type(p) == SERIALIZE_TYPE_INT && serialize_get_int(p) == 2) {
    c->protocol = 2;
    c->ready = 1;
  }
}

void replace_devices(jxq_ipod_client* c, serialize_value* list) {
  pthread_mutex_lock(&c->state_lock);
  serialize_free(c->devices);
  c->devices = list;
  pthread_mutex_unlock(&c->state_lock);
}

}  // namespace

// Reply of OPEN_SESSION or CLOSE_SESSION.
int jxq_decode_session_reply(jxq_ipod_client* c, const _IPodClientPacket* p, bool open) {
  serialize_value* tree = decode_payload(p);
  int answer = -1;
  bool is_hash = tree && tree->type == SERIALIZE_TYPE_HASH;
  serialize_value* result = is_hash ? serialize_hash_get(tree, "result") : nullptr;
  serialize_value* err = is_hash ? serialize_hash_get(tree, "error") : nullptr;
  if (err && serialize_get_string(err)) jxq_set_error(c, serialize_get_string(err));
  if (result) {
    replace_devices(c, serialize_dup(serialize_hash_get(tree, "devices")));
    answer = serialize_get_int(result);
    if (open && answer == 1) {
      c->session_opened = 1;
      c->ready = 1;
    } else {
      c->session_opened = 0;
    }
  } else {
    if (is_hash) c->ready = 0;
    c->session_opened = 0;
  }
  if (open) {
    apply_iap2_rule(c);
  } else {
    c->session_opened = 0;
    c->ready = 0;
  }
  serialize_free(tree);
  return answer;
}

namespace {

void process_reply(jxq_ipod_client* c, _IPodClientPacket* p) {
  jxq_set_error(c, nullptr);
  bool with_error = false;
  int result = jxq_decode_reply(c, p, &with_error);
  if (c->reply_cb)
    c->reply_cb(c, p->transfer_id, result, with_error ? jxq_ipod_get_error_message(c) : nullptr,
                c->reply_user);
  jxq_ipod_packet_free(p);
}

int send_simple(jxq_ipod_client* c, int code, serialize_value* payload) {
  _IPodClientPacket p{};  // gone with the call: nothing to allocate
  p.opcode = static_cast<uint16_t>(code);
  p.data = payload;
  jxq_ipod_send_packet(c, &p);
  int tid = p.transfer_id;
  serialize_free(payload);
  return tid;
}

constexpr int64_t kFirstBackoffNs = 100000000;   // 100 ms
constexpr int64_t kMaxBackoffNs = 5000000000LL;   // 5 s

// Reconnects when the back-off allows. The event thread waits for the due
// time (a stop wakes it); any other thread's early pass just fails.
int reconnect_when_due(jxq_ipod_client* c) {
  {
    Lock lk(&c->backoff_mu);
    int64_t due = c->next_try_ns;
    if (hu_clock_monotonic_ns() < due) {
      if (t_event_client != c) return -1;
      while (!c->stop.load() && hu_clock_monotonic_ns() < due)
        hu_cond_wait_until(&c->backoff_cv, &c->backoff_mu, due);
      if (c->stop.load()) return -1;
    }
  }
  return jxq_ipod_reconnect(c);
}

void* event_thread(void* arg) {
  auto* c = static_cast<jxq_ipod_client*>(arg);
  t_event_client = c;
  // Each turn is a call on the handle: a close waits for the turn, and one
  // made from a callback of the turn frees the handle as the turn leaves.
  for (;;) {
    jxq_call call(c);
    if (!call || c->stop.load()) break;
    jxq_ipod_events_iterate(c);
    if (call.leave()) break;
  }
  return nullptr;
}

void stop_event_thread(jxq_ipod_client* c) {
  if (!c->thread_running) return;
  c->stop = true;
  {
    Lock lk(&c->backoff_mu);
    pthread_cond_broadcast(&c->backoff_cv);
  }
  uint64_t one = 1;
  if (c->wake_fd >= 0 && write(c->wake_fd, &one, sizeof one) < 0) {
  }
  pthread_join(c->thread, nullptr);
  c->thread_running = false;
  // A closing handle keeps its wake set: the calls still inside give up.
  if (c->wake_fd >= 0 && !jxq_closing(c)) drain_wake(c->wake_fd);
}

// Rouses every wait of the calls inside a closing handle: the receive pass
// (and the passes waiting for it), a send waiting for room, the event
// thread's reconnect back-off. Each checks the gate before it sleeps again.
void wake_calls(jxq_ipod_client* c) {
  c->stop = true;
  {
    Lock lk(&c->backoff_mu);
    pthread_cond_broadcast(&c->backoff_cv);
  }
  uint64_t one = 1;
  if (c->wake_fd >= 0 && write(c->wake_fd, &one, sizeof one) < 0) {
  }
  {
    Lock lk(&c->read_lock);
    pthread_cond_broadcast(&c->read_cv);
  }
}

// Frees the handle and what it owns once no call is inside its gate.
void destroy_client(jxq_ipod_client* c) {
  if (c->thread_running) {
    // Freed by its own event thread (a close from one of its callbacks),
    // the thread ends as soon as this returns: nobody joins it.
    if (pthread_equal(c->thread, pthread_self()))
      pthread_detach(c->thread);
    else
      pthread_join(c->thread, nullptr);
    c->thread_running = false;
  }
  if (c->fd.load() >= 0) close(c->fd.load());
  c->fd = -1;
  if (c->wake_fd >= 0) close(c->wake_fd);
  free_packet_list(c);
  serialize_free(c->devices);
  free(c->device_name);
  free(c->error);
  free(c->title);
  free(c->chapter);
  free(c->artist);
  free(c->album);
  free(c->artwork_name);
  free(c->bt_status);
  jxq_free_request_caches(c);
  free(c->address);
  free(c->send_time);
  pthread_mutex_destroy(&c->send_lock);
  pthread_mutex_destroy(&c->read_lock);
  pthread_mutex_destroy(&c->reconnect_lock);
  pthread_mutex_destroy(&c->state_lock);
  pthread_mutex_destroy(&c->backoff_mu);
  pthread_cond_destroy(&c->backoff_cv);
  pthread_cond_destroy(&c->read_cv);
  hu_call_gate_destroy(&c->gate);
  delete c;
}

}  // namespace

jxq_call::jxq_call(jxq_ipod_client* c) : c_(nullptr), call_(c ? &c->gate : nullptr) {
  if (call_) c_ = c;
}

bool jxq_call::leave() {
  jxq_ipod_client* c = c_;
  if (!c) return false;
  c_ = nullptr;
  // Only a handle closed from inside a call is freed by a call's leave, and
  // only by the last one out: the handle is still there to be read.
  if (!call_.leave()) return false;
  destroy_client(c);
  return true;
}

void jxq_call::release() {
  call_.release();
  c_ = nullptr;
}

unsigned jxq_call::own() const { return call_.own(); }

const char* jxq_keep_text(jxq_text_kind kind, const char* text) {
  thread_local std::string kept[JXQ_TEXT_KINDS];
  if (!text || kind < 0 || kind >= JXQ_TEXT_KINDS) return nullptr;
  kept[kind] = text;
  return kept[kind].c_str();
}

jxq_sync_scope::jxq_sync_scope(jxq_ipod_client*) { t_sync.depth++; }

jxq_sync_scope::~jxq_sync_scope() {
  if (--t_sync.depth > 0) return;
  // Replies nobody waited for (a time-out) go to the reply callback again.
  for (auto& [c, tid] : t_sync.ids) {
    Lock lk(&c->send_lock);
    auto it = std::find(c->claimed.begin(), c->claimed.end(), tid);
    if (it != c->claimed.end()) c->claimed.erase(it);
  }
  t_sync.ids.clear();
}

std::atomic<jxq_receive_hook> jxq_test_receive_hook{nullptr};

int64_t jxq_now_sec(void) { return hu_clock_monotonic_ns() / 1000000000LL; }

void jxq_set_error(jxq_ipod_client* c, const char* text) {
  char* copy = dup_text(text);
  pthread_mutex_lock(&c->state_lock);
  free(c->error);
  c->error = copy;
  pthread_mutex_unlock(&c->state_lock);
}

void jxq_reset_track_cache(jxq_ipod_client* c) {
  c->track_length = -1;
  c->position = -1;
  c->play_state = -1;
  c->has_artwork = -1;
  c->number_of_tracks = -1;
  c->track_index = -1;
  c->chapter_index = -1;
  c->chapter_count = 0;
  c->chapter_length = -1;
  c->chapter_position = -1;
  c->sample_rate = -1;
  c->timestamp = 0;
  c->timestamp_usec = 0;
  c->artwork_width = 0;
  c->artwork_height = 0;
  c->artwork_rowstride = 0;
  c->artwork_pixel_format = 0;
  jxq_free_artwork(c);
  c->category = 0;
  c->record_count = 0;
  c->protocol = 0;
}

void jxq_free_request_caches(jxq_ipod_client* c) {
  jxq_free_artwork(c);
  {
    jxq_state_lock lk(c);
    free(c->librevision);
    c->librevision = nullptr;
    serialize_free(c->records);
    c->records = nullptr;
    free(c->collection_id);
    c->collection_id = nullptr;
  }
  serialize_free(c->db_track_info);
  c->db_track_info = nullptr;
  serialize_free(c->pb_track_info);
  c->pb_track_info = nullptr;
  jxq_free_media_lib(c);
}

extern "C" {

_IPodClientPacket* jxq_ipod_packet_new(void) {
  auto* p = static_cast<_IPodClientPacket*>(calloc(1, sizeof(_IPodClientPacket)));
  if (!p) JXQ_LOGE("No memory for a packet\n");
  return p;
}

void jxq_ipod_packet_free(_IPodClientPacket* packet) {
  if (!packet) return;
  free(packet->data);
  free(packet);
}

int safesend(int fd, const void* buffer, int length) { return send_all(fd, buffer, length, 5000); }

int jxq_ipod_send_packet(jxq_ipod_client* c, _IPodClientPacket* packet) {
  if (!packet) return -1;
  JXQ_CALL(c, -1);
  Lock lk(&c->send_lock);
  uint16_t id = static_cast<uint16_t>((c->last_tid + 1) % 65536);
  if (id == 0) id = static_cast<uint16_t>((c->last_tid + 2) % 65536);
  if (id == 65535) id = 1;
  c->last_tid = id;
  packet->transfer_id = id;
  c->send_time[id] = jxq_now_sec();
  if (t_sync.depth > 0) {
    // Claimed before the request leaves, so its reply is never the callback's.
    c->claimed.push_back(id);
    t_sync.ids.emplace_back(c, id);
  }

  uint32_t size = 0;
  void* payload = packet->data ? serialize(static_cast<serialize_value*>(packet->data), &size)
                               : nullptr;
  uint8_t header[JXQIPOD_HEADER_SIZE] = {0xFE, 0};
  put_u16(header + 2, id);
  header[4] = static_cast<uint8_t>(packet->opcode);
  header[8] = size >> 24;
  header[9] = size >> 16;
  header[10] = size >> 8;
  header[11] = size;
  int fd = c->fd.load();
  int wait_ms = c->timeout.load() * 1000;
  int total = -1;
  if (fd >= 0) {
    int a = send_all(fd, header, sizeof header, wait_ms, c->wake_fd);
    int b = a < 0 ? -1 : send_all(fd, payload, static_cast<int>(size), wait_ms, c->wake_fd);
    // send_all closed the socket on failure: forget it so the next pass reconnects.
    if (a < 0 || b < 0) c->fd = -1;
    else total = a + b;
  } else {
    JXQ_LOGE("send error: %s\n", strerror(EBADF));
  }
  free(payload);
  return total;
}

namespace {

// One pass of the thread holding the reading role: waits for the socket,
// reads and queues whole packets. *redial when the connection was dropped.
int receive_pass(jxq_ipod_client* c, int fd, bool* redial) {
  if (wait_readable(c, fd, kSelectWaitNs) <= 0) {
    return 0;
  }
  c->chunk.resize(kReadChunk);
  ssize_t n;
  int err = 0;
  bool dropped = false;
  {
    // Read only while the descriptor is still ours: a failed send may have
    // closed it, and its number may belong to something else by now.
    Lock lk(&c->send_lock);
    if (c->fd.load() != fd) {
        return -1;
    }
    do {
      n = read(fd, c->chunk.data(), kReadChunk);
    } while (n < 0 && errno == EINTR);
    err = errno;
    // An orderly close is as final as a reset: keeping the socket would fail every pass.
    if (n == 0 || (n < 0 && (err == ECONNRESET || err == ENOTCONN || err == EBADF))) {
      drop_fd_locked(c, fd);
      c->rbuf.clear();
      dropped = true;
    }
  }
  if (n <= 0) {
    *redial = dropped;
    return -1;
  }
  c->rbuf.insert(c->rbuf.end(), c->chunk.data(), c->chunk.data() + n);

  int queued = 0;
  size_t off = 0;
  bool overlong = false;
  while (c->rbuf.size() - off >= JXQIPOD_HEADER_SIZE) {
    const uint8_t* h = c->rbuf.data() + off;
    uint32_t len = get_u32(h + 8);
    if (len > JXQIPOD_MAX_PAYLOAD) {
      overlong = true;
      break;
    }
    if (len > c->rbuf.size() - off - JXQIPOD_HEADER_SIZE) break;
    uint16_t tid = static_cast<uint16_t>(h[2] << 8 | h[3]);
    if (tid == 0 && !c->event_cb) {
      off += JXQIPOD_HEADER_SIZE + len;
      continue;
    }
    // Without memory for it a packet is dropped (its waiter times out); the
    // stream goes on with the next one.
    auto* p = static_cast<_IPodClientPacket*>(calloc(1, sizeof(_IPodClientPacket)));
    void* data = p && len ? malloc(len) : nullptr;
    if (!p || (len && !data)) {
      JXQ_LOGE("No memory for a packet of %u bytes (tid %u); dropped\n", len, (unsigned)tid);
      free(p);
      off += JXQIPOD_HEADER_SIZE + len;
      continue;
    }
    p->transfer_id = tid;
    p->opcode = h[4];
    p->length = len;
    if (len) {
      p->data = data;
      memcpy(p->data, h + JXQIPOD_HEADER_SIZE, len);
    }
    off += JXQIPOD_HEADER_SIZE + len;
    {
      Lock lk(&c->send_lock);
      c->tail->next = p;
      c->tail = p;
      c->count++;
    }
    queued++;
  }
  if (overlong) {
    JXQ_LOGE("Packet payload too long (%u bytes), dropping the connection\n",
             get_u32(c->rbuf.data() + off + 8));
    c->rbuf.clear();
    {
      Lock lk(&c->send_lock);
      drop_fd_locked(c, fd);
    }
    *redial = true;
    return -1;
  }
  c->rbuf.erase(c->rbuf.begin(), c->rbuf.begin() + static_cast<long>(off));
  return queued;
}

constexpr int kWantDispatch = -1;  // whatever the pending-packet dispatch takes
constexpr int kWantNothing = -2;   // a bare receive pass

// The first packet the pending-packet dispatch takes (events in order;
// replies only for the reply callback, and never one a `_sync` form waits
// for), *prev its predecessor; none when there is none. Caller holds send_lock.
_IPodClientPacket* next_dispatch_locked(jxq_ipod_client* c, _IPodClientPacket** prev) {
  *prev = &c->head;
  _IPodClientPacket* p = (*prev)->next;
  while (p && p->opcode != JXQIPOD_FN_EVENT &&
         (!c->reply_cb || claimed_locked(c, p->transfer_id))) {
    *prev = p;
    p = p->next;
  }
  return p;
}

// Whether what `want` names (a reply id, or kWantDispatch) is queued already.
bool queued_locked(jxq_ipod_client* c, int want) {
  if (want == kWantNothing) return false;
  _IPodClientPacket* prev;
  if (want == kWantDispatch) return next_dispatch_locked(c, &prev) != nullptr;
  for (_IPodClientPacket* p = c->head.next; p; p = p->next)
    if (p->transfer_id == want && p->opcode != JXQIPOD_FN_EVENT) return true;
  return false;
}

// A receive pass for a thread that waits for `want`, looked for under the
// read lock first: only the reading thread queues, and it ends its pass
// under that lock after queuing, so what is missing here comes with a pass
// end this thread waits for. Looked for before the lock, it could be queued
// in between, and the thread would wait a whole pass for what it has.
int receive_for(jxq_ipod_client* c, int want) {
  if (jxq_closing(c)) return -1;
  int fd = c->fd.load();
  if (fd < 0) {
    reconnect_when_due(c);
    return -1;
  }
  if (jxq_receive_hook hook = jxq_test_receive_hook.load()) hook(c, want);
  int before = c->count.load();
  {
    Lock lk(&c->read_lock);
    {
      Lock sl(&c->send_lock);  // read lock, then send lock, as a reconnect takes them
      if (queued_locked(c, want)) return 0;
    }
    if (c->reading) {
      // Another thread waits on the socket and queues what comes, replies to
      // this one's requests too: wait for the end of its pass (it ends when
      // anything arrives) rather than for a lock it would take again first.
      const uint64_t pass = c->read_pass;
      while (c->read_pass == pass && !jxq_closing(c)) pthread_cond_wait(&c->read_cv, &c->read_lock);
      return 0;
    }
    if (c->count.load() != before) return 0;
    c->reading = true;
  }
  bool redial = false;
  int n;
  try {
    n = receive_pass(c, fd, &redial);
  } catch (const std::bad_alloc&) {
    JXQ_LOGE("No memory to receive\n");
    n = -1;
  }
  {
    Lock lk(&c->read_lock);
    c->reading = false;
    c->read_pass++;
    pthread_cond_broadcast(&c->read_cv);
  }
  if (redial) reconnect_when_due(c);
  return n;
}

}  // namespace

int jxq_ipod_receive(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return receive_for(c, kWantNothing);
}

void jxq_ipod_pending_event(jxq_ipod_client* c) {
  JXQ_CALL(c);
  // A closing handle calls back no more.
  while (!jxq_closing(c)) {
    _IPodClientPacket* p;
    {
      Lock lk(&c->send_lock);
      _IPodClientPacket* prev;
      p = next_dispatch_locked(c, &prev);
      if (!p) return;
      unlink_locked(c, prev, p);
    }
    if (p->opcode == JXQIPOD_FN_EVENT)
      jxq_process_event(c, p);
    else
      process_reply(c, p);
  }
}

_IPodClientPacket* jxq_ipod_wait_for_tid_ex(jxq_ipod_client* c, uint16_t tid) {
  JXQ_CALL(c, nullptr);
  for (;;) {
    if (receive_for(c, tid) < 0) {
      jxq_ipod_pending_event(c);
      return nullptr;
    }
    _IPodClientPacket* found = nullptr;
    int64_t start;
    {
      Lock lk(&c->send_lock);
      for (_IPodClientPacket *prev = &c->head, *p = prev->next; p; prev = p, p = p->next) {
        if (p->transfer_id == tid && p->opcode != JXQIPOD_FN_EVENT) {
          unlink_locked(c, prev, p);
          found = p;
          break;
        }
      }
      start = c->send_time[tid];
    }
    if (found) {
      if (found->opcode == JXQIPOD_FN_ERROR)
        JXQ_LOGE("%p Packet error: transaction id 0x%04x\n", static_cast<void*>(c), tid);
      jxq_ipod_pending_event(c);
      return found;
    }
    // A closing handle, or the event thread being stopped, gives up at once
    // rather than at the time-out.
    if (jxq_closing(c) || (c->stop.load() && t_event_client == c)) {
      jxq_ipod_pending_event(c);
      return nullptr;
    }
    int64_t now = jxq_now_sec();
    int64_t timeout = c->timeout.load();
    // Id 0 was never sent (a refused request): one pass, then give up.
    if (tid != 0 && now - start <= timeout + 1) continue;
    JXQ_LOGE("%p Transaction timeout tid: %u, start-time: %lu, now: %lu, timeout: %lu\n",
             static_cast<void*>(c), tid, static_cast<unsigned long>(start),
             static_cast<unsigned long>(now), static_cast<unsigned long>(timeout));
    jxq_ipod_pending_event(c);
    return nullptr;
  }
}

_IPodClientPacket* jxq_ipod_wait_for_tid(jxq_ipod_client* c, uint16_t tid) {
  JXQ_CALL(c, nullptr);
  return jxq_ipod_wait_for_tid_ex(c, tid);
}

int jxq_ipod_read(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  int n = jxq_ipod_receive(c);
  if (n > 0) jxq_ipod_pending_event(c);
  return n;
}

void jxq_ipod_events_iterate(jxq_ipod_client* c) {
  JXQ_CALL(c);
  receive_for(c, kWantDispatch);
  jxq_ipod_pending_event(c);
  sched_yield();
}

int jxq_ipod_send_hello(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  return send_simple(c, JXQIPOD_FN_HELLO, nullptr);
}

int jxq_ipod_keep_alive(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  return send_simple(c, JXQIPOD_FN_KEEP_ALIVE, nullptr);
}

int jxq_ipod_keep_alive_sync(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  serialize_value* tree = jxq_wait_tree(c, jxq_ipod_keep_alive(c));
  int r = jxq_decode_keep_alive(c, tree);
  serialize_free(tree);
  return r;
}

int jxq_ipod_notify_attached(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  _IPodClientPacket* p = jxq_ipod_packet_new();
  if (!p) return -1;
  p->opcode = JXQIPOD_FN_NOTIFY_ATTACHED;
  int written = jxq_ipod_send_packet(c, p);
  free(p);
  return written;
}

int jxq_ipod_open_session(jxq_ipod_client* c, int device_index) {
  JXQ_CALL(c, 0);
  c->current_session = device_index;
  jxq_reset_track_cache(c);
  int tid = send_simple(c, JXQIPOD_FN_OPEN_SESSION, serialize_int(device_index));
  c->open_session_tid = static_cast<uint16_t>(tid);
  return tid;
}

int jxq_ipod_open_session_sync(jxq_ipod_client* c, int device_index) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  int tid = jxq_ipod_open_session(c, device_index);
  _IPodClientPacket* p = jxq_ipod_wait_for_tid(c, static_cast<uint16_t>(tid));
  int r = jxq_decode_session_reply(c, p, true);
  jxq_ipod_packet_free(p);
  return r;
}

int jxq_ipod_close_session(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  c->session_opened = 0;
  return send_simple(c, JXQIPOD_FN_CLOSE_SESSION, nullptr);
}

int jxq_ipod_close_session_sync(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  JXQ_SYNC(c);
  int tid = jxq_ipod_close_session(c);
  _IPodClientPacket* p = jxq_ipod_wait_for_tid(c, static_cast<uint16_t>(tid));
  int r = jxq_decode_session_reply(c, p, false);
  jxq_ipod_packet_free(p);
  return r;
}

int jxq_ipod_reconnect(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  // One reconnect at a time; a pass that finds one running just reports failure.
  if (pthread_mutex_trylock(&c->reconnect_lock) != 0) return -1;
  char address[256] = {};
  if (c->address)
    snprintf(address, sizeof address, "%s", c->address);
  else if (const char* env = getenv(JXQIPOD_DAEMON_ENV))
    snprintf(address, sizeof address, "%s", env);

  int fd;
  int remote = 0;
  if (!address[0]) {
    fd = connect_android_socket();
  } else {
    if (const char* colon = strchr(address, ':')) {
      fd = connect_inetsocket(std::string(address, static_cast<size_t>(colon - address)), strtol(colon + 1, nullptr, 10));
      remote = 1;
    } else {
      fd = connect_path_socket(address);
    }
    if (fd >= 0) {
      int on = 1;
      ioctl(fd, FIONBIO, &on);
    }
  }
  {
    // Bytes left from the old connection must not prefix the new stream.
    Lock rl(&c->read_lock);
    while (c->reading) pthread_cond_wait(&c->read_cv, &c->read_lock);
    c->rbuf.clear();
    Lock lk(&c->send_lock);
    if (c->fd.load() >= 0) close(c->fd.load());
    c->fd = fd;
    c->remote = fd >= 0 ? remote : c->remote.load();
  }
  {
    // Failed tries back off, doubling up to 5 s; a success starts over.
    Lock lk(&c->backoff_mu);
    if (fd < 0) {
      c->backoff_ns = c->backoff_ns ? std::min(c->backoff_ns * 2, kMaxBackoffNs) : kFirstBackoffNs;
      c->next_try_ns = hu_clock_monotonic_ns() + c->backoff_ns;
    } else {
      c->backoff_ns = 0;
      c->next_try_ns = 0;
    }
  }
  if (fd < 0) {
    JXQ_LOGE("Could not connect appledevd.\n");
    pthread_mutex_unlock(&c->reconnect_lock);
    return -1;
  }
  {
    JXQ_SYNC(c);
    int tid = jxq_ipod_send_hello(c);
    _IPodClientPacket* p = jxq_ipod_wait_for_tid(c, static_cast<uint16_t>(tid));
    if (p && p->length) replace_devices(c, decode_payload(p));
    jxq_ipod_packet_free(p);
  }
  pthread_mutex_unlock(&c->reconnect_lock);
  return 0;
}

namespace {

// A handle not connected yet (nothing but its memory).
void free_unconnected(jxq_ipod_client* c) {
  if (c->wake_fd >= 0) close(c->wake_fd);
  free(c->send_time);
  free(c->address);
  delete c;
}

jxq_ipod_client* connect_client(jxq_ipod_client* c, const char* address) {
  c->address = address ? strdup(address) : nullptr;
  c->send_time = static_cast<int64_t*>(calloc(65536, sizeof(int64_t)));
  if ((address && !c->address) || !c->send_time) {
    JXQ_LOGE("Could not connect appledevd: no memory.\n");
    free_unconnected(c);
    return nullptr;
  }
  c->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  c->timeout = 5;
  jxq_reset_track_cache(c);

  int fd = connect_android_socket();
  if (fd < 0) {
    JXQ_LOGE("Could not connect appledevd.\n");
    free_unconnected(c);
    return nullptr;
  }
  c->fd = fd;
  c->remote = 0;
  int tid = jxq_ipod_send_hello(c);
  _IPodClientPacket* p = jxq_ipod_wait_for_tid(c, static_cast<uint16_t>(tid));
  try {
    if (p && p->length) replace_devices(c, decode_payload(p));
  } catch (const std::bad_alloc&) {
    jxq_ipod_packet_free(p);
    throw;
  }
  jxq_ipod_packet_free(p);
  return c;
}

}  // namespace

jxq_ipod_client* jxq_ipod_connect(const char* address) {
  // Short of memory: no handle, and nothing kept (as when the daemon
  // cannot be reached).
  jxq_ipod_client* c = nullptr;
  try {
    common_init();
    c = new jxq_ipod_client();
  } catch (const std::bad_alloc&) {
    JXQ_LOGE("Could not connect appledevd: no memory.\n");
    return nullptr;
  }
  try {
    return connect_client(c, address);
  } catch (const std::bad_alloc&) {
    JXQ_LOGE("Could not connect appledevd: no memory.\n");
    if (c->fd >= 0) {
      jxq_ipod_close(c);
    } else {
      free_unconnected(c);
    }
    return nullptr;
  }
}

void jxq_ipod_close(jxq_ipod_client* c) {
  // The close is a call itself: a second close that finds the handle
  // closing returns at once, one that raced into the gate is waited for.
  jxq_call call(c);
  if (!call) return;
  const hu::CloseBy by = hu::close_owned(&c->gate, 1, [c] {
    printf("jxq_ipod_close ");
    fflush(stdout);
    wake_calls(c);
  });
  // Closed from inside a call or a callback of this thread (which may be
  // what another thread's loop-thread stop joins): the last call out frees
  // the handle. Another close frees it itself.
  if (by != hu::CloseBy::kNow) return;
  // No call is left and none can enter: nothing waits for this gate.
  call.release();
  destroy_client(c);
}

int jxq_ipod_fd(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->fd.load();
}
int jxq_ipod_is_remote(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  return c->remote.load();
}

int jxq_ipod_is_ready(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  if (c->fd.load() < 0) return -1;
  if (!c->session_opened.load()) return 0;
  return c->ready.load() ? 1 : 0;
}

int jxq_ipod_is_session_opened(jxq_ipod_client* c) {
  JXQ_CALL(c, 0);
  return c->session_opened.load();
}
int jxq_ipod_current_session(jxq_ipod_client* c) {
  JXQ_CALL(c, -1);
  return c->current_session.load();
}

void jxq_ipod_set_read_timeout(jxq_ipod_client* c, int seconds, int second_value) {
  JXQ_CALL(c);
  c->timeout = seconds;
  c->timeout2 = second_value;
}

void jxq_ipod_set_event_cb(jxq_ipod_client* c, jxq_ipod_event_callback cb, void* user_data) {
  JXQ_CALL(c);
  c->event_cb = cb;
  c->event_user = user_data;
}

void jxq_ipod_set_reply_cb(jxq_ipod_client* c, jxq_ipod_reply_callback cb, void* user_data) {
  JXQ_CALL(c);
  c->reply_cb = cb;
  c->reply_user = user_data;
}

int jxq_ipod_set_loopthread(jxq_ipod_client* c, int start) {
  JXQ_CALL(c, -1);
  if (!start) {
    stop_event_thread(c);
    return 0;
  }
  if (c->thread_running) return 0;
  c->stop = false;
  // Short of threads the call says so and the handle stays as it was (its
  // events wait for a thread or a jxq_ipod_events_iterate), rather than
  // take the application down.
  if (int r = pthread_create(&c->thread, nullptr, event_thread, c); r != 0) {
    JXQ_LOGE("cannot create the event thread: %s\n", strerror(r));
    jxq_set_error(c, "cannot create the event thread");
    return -1;
  }
  if (pthread_setname_np(c->thread, "IAP2EventThread") != 0) JXQ_LOGE("cannot name the event thread\n");
  c->thread_running = true;
  return 0;
}

const char* jxq_ipod_get_error_message(jxq_ipod_client* c) {
  JXQ_CALL(c, nullptr);
  return jxq_snapshot(c, JXQ_TEXT_ERROR, [&] { return c->error; });
}

void getReleaseVersion(int* level0, int* level1, int* level2) {
  if (level0) *level0 = getVersionLevel0();
  if (level1) *level1 = getVersionLevel1();
  if (level2) *level2 = getVersionLevel2();
}

}  // extern "C"
