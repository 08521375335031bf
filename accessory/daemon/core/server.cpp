// Client connections: accept, packet reading, dispatch, replies and the
// serialisation of requests to iAP1 devices.
#include <appledev/common.h>
#include <arpa/inet.h>
#include <cutils/sockets.h>
#include <errno.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <event2/listener.h>
#include <fcntl.h>
#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/nothrow.h>
#include <hu/peercheck.h>
#include <log/log.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <vector>

#include "core_internal.h"

#define CLOG_E(...) IPOD_LOGE_TAG(APPLEDEVD_CLIENT_TAG, __VA_ARGS__)
#define DLOG_E(...) IPOD_LOGE_TAG(APPLEDEVD_TAG, __VA_ARGS__)

namespace {

constexpr int kCommonEntries = 135;
constexpr int kProtocolEntries = 134;

ipod_client_handler g_common[kCommonEntries];
ipod_client_handler g_iap1[kProtocolEntries];
ipod_client_handler g_iap2[kProtocolEntries];

struct TableInit {
  TableInit() {
    g_common[IPOD_FN_HELLO] = client_handle_hello;
    g_common[IPOD_FN_KEEP_ALIVE] = client_keep_alive;
    g_common[IPOD_FN_OPEN_SESSION] = client_open_session;
    g_common[IPOD_FN_CLOSE_SESSION] = client_close_session;
    g_common[IPOD_FN_HEALTH_EXAMINE] = client_health_examine;
    g_common[IPOD_FN_SET_CONFIG] = client_set_config;
    g_common[IPOD_FN_GET_CONFIG] = client_get_config;
    g_common[IPOD_FN_NOTIFY_ATTACHED] = client_notify_attached;
    g_common[IPOD_FN_ACCESSORY_WIFI_CONFIGURATION] =
        iap2_client_send_accessory_wifi_configuration_information;
    // The iAP1 table's operations and the iAP2 device operations come with
    // the protocol handlers; until then their entries are empty.
    g_iap2[IPOD_FN_GET_ITEMS_CURRENT_CATEGORY] = iap2_client_get_items_current_category;
    g_iap2[IPOD_FN_COUNT_ITEMS_CURRENT_CATEGORY] = iap2_client_count_items_current_category;
    g_iap2[IPOD_FN_GET_ITEMS_IDENTIFIER_CURRENT_FILTER] =
        iap2_client_get_tracks_identifiers_current_filter;
    g_iap2[IPOD_FN_COUNT_ITEMS_IDENTIFIER_CURRENT_FILTER] =
        iap2_client_count_identifiers_current_filter;
    g_iap2[IPOD_FN_GET_COLLECTION_ID] = iap2_client_get_collection_id;
  }
} g_table_init;

ipod_client_handler lookup(const ipod_client_handler* table, int entries, int code) {
  return code >= 0 && code < entries ? table[code] : nullptr;
}

void put_header(const ipod_packet* p, uint8_t out[IPOD_HEADER_SIZE]) {
  memset(out, 0, IPOD_HEADER_SIZE);
  out[0] = p->kind;
  uint16_t tid = htons(p->tid);
  memcpy(out + 2, &tid, 2);
  out[4] = p->code;
  uint32_t len = htonl(p->length);
  memcpy(out + 8, &len, 4);
}

void client_read_cb(struct bufferevent* bev, void* arg);
void client_write_cb(struct bufferevent* bev, void* arg);
void refuse_request(ipod_client* c, ipod_packet* req);
void free_client(ipod_client* c);
void conn_eventcb(struct bufferevent* bev, short events, void* arg);
void client_disconnect(ipod_client* c);

bool reading_paused(ipod_client* c) {
  pthread_mutex_lock(&c->mutex);
  bool paused = c->paused != 0;
  pthread_mutex_unlock(&c->mutex);
  return paused;
}

// A client that left its answers unread: closed once it passed the second
// bound, or once it stayed past the first for the whole time-out.
void overflow_cb(evutil_socket_t, short, void* arg) {
  auto* c = static_cast<ipod_client*>(arg);
  pthread_mutex_lock(&c->mutex);
  size_t unread = c->bev ? evbuffer_get_length(bufferevent_get_output(c->bev)) : 0;
  bool over = c->overflowed != 0;
  bool unqueued = c->unqueued != 0;
  bool expired = c->paused && hu_clock_monotonic_ns() - c->paused_ns >=
                                  IPOD_CLIENT_UNSENT_TIMEOUT_MS * 1000000LL;
  pthread_mutex_unlock(&c->mutex);
  if (over && unqueued) {
    // What it waits for could not be queued: told by the end of its
    // connection rather than left waiting, or reading half a packet.
    CLOG_E("client %u: no memory to queue a packet for it, closing the connection\n", c->id);
  } else if (over) {
    CLOG_E("client %u: its unread answers would pass %u bytes, closing the connection\n", c->id,
           IPOD_CLIENT_UNSENT_MAX);
  } else if (expired) {
    CLOG_E("client %u: %zu bytes of answers unread for %d ms, closing the connection\n", c->id,
           unread, IPOD_CLIENT_UNSENT_TIMEOUT_MS);
  } else {
    return;  // drained meanwhile, or paused again since
  }
  client_disconnect(c);
}

// Writes one packet, bounded by what the client has left unread: past the
// first bound its requests wait, past the second it goes.
int write_packet(ipod_client* c, const ipod_packet* p, const char* label) {
  uint8_t h[IPOD_HEADER_SIZE];
  put_header(p, h);
  bool paused = false, overflowed = false;
  size_t unread = 0;
  int r = 0;
  pthread_mutex_lock(&c->mutex);
  if (c->overflowed) {
    r = -1;  // being closed
  } else if (!c->bev) {
    CLOG_E("%p Could not send %s header\n", static_cast<void*>(c), label);
    r = -1;
  } else {
    struct evbuffer* out = bufferevent_get_output(c->bev);
    unread = evbuffer_get_length(out);
    if (unread > IPOD_CLIENT_UNSENT_PAUSE &&
        static_cast<uint64_t>(unread) + IPOD_HEADER_SIZE + p->length > IPOD_CLIENT_UNSENT_MAX) {
      c->overflowed = 1;
      overflowed = true;
      r = -1;
    } else if (evbuffer_expand(out, sizeof h + p->length) != 0 ||
               bufferevent_write(c->bev, h, sizeof h) != 0 ||
               (p->length > 0 && bufferevent_write(c->bev, p->payload, p->length) != 0)) {
      // The room is made first, so that no packet goes out in part.
      CLOG_E("%p Could not send %s (len=%d)\n", static_cast<void*>(c), label, static_cast<int>(p->length));
      c->overflowed = 1;
      c->unqueued = 1;
      overflowed = true;
      r = -1;
    }
    unread = evbuffer_get_length(out);
    if (!overflowed && !c->paused && unread > IPOD_CLIENT_UNSENT_PAUSE) {
      c->paused = 1;
      c->paused_ns = hu_clock_monotonic_ns();
      bufferevent_disable(c->bev, EV_READ);
      paused = true;
    }
  }
  pthread_mutex_unlock(&c->mutex);
  // The caller keeps the client alive through the call (loop thread, or the
  // context or device mutex a link thread holds).
  if (paused) {
    core_timer_arm(c->context, c->overflow, IPOD_CLIENT_UNSENT_TIMEOUT_MS);
    ALOG(LOG_INFO, APPLEDEVD_CLIENT_TAG,
         "client %u: %zu bytes of answers unread, its requests wait until they drain", c->id,
         unread);
  }
  if (overflowed) event_active(c->overflow, EV_TIMEOUT, 0);
  return r;
}

// Null when there is no memory for it.
ipod_client* client_state_new(ipod_daemon_context* ctx, struct bufferevent* bev, uid_t uid) {
  auto* c = static_cast<ipod_client*>(calloc(1, sizeof(ipod_client)));
  if (!c) return nullptr;
  c->id = get_next_id();
  c->context = ctx;
  c->bev = bev;
  c->uid = uid;
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&c->mutex, &a);
  pthread_mutexattr_destroy(&a);
  return c;
}

// The end of a client's connection: the device forgets it, then it goes.
void client_disconnect(ipod_client* c) {
  ipod_daemon_context* ctx = c->context;
  // A link thread may be broadcasting to this client: it writes under the
  // client's mutex and finds no bufferevent once it is gone.
  pthread_mutex_lock(&c->mutex);
  struct bufferevent* bev = c->bev;
  c->bev = nullptr;
  pthread_mutex_unlock(&c->mutex);
  if (bev) bufferevent_free(bev);
  client_remove(ctx, c);
}

// A client whose state cannot be had is refused (its connection closed,
// with a line) and accepting rests: the daemon goes on.
void refuse_client(ipod_daemon_context* ctx, const char* what) {
  DLOG_E("no memory for a new client's %s: connection refused\n", what);
  if (ctx->core && ctx->core->client_rest) ctx->core->client_rest->shortOf("keep a new client", ENOMEM);
}

// accept failed with what libevent does not retry itself (a shortage, or a
// socket that cannot serve).
void accept_error_cb(struct evconnlistener*, void* arg) {
  const int err = EVUTIL_SOCKET_ERROR();
  auto* ctx = static_cast<ipod_daemon_context*>(arg);
  if (ctx->core && ctx->core->client_rest) ctx->core->client_rest->failed(err);
}

void listener_cb(struct evconnlistener*, evutil_socket_t fd, struct sockaddr*, int, void* arg) {
  auto* ctx = static_cast<ipod_daemon_context*>(arg);
  struct bufferevent* bev = bufferevent_socket_new(
      ctx->base, fd,
      BEV_OPT_CLOSE_ON_FREE | BEV_OPT_THREADSAFE | BEV_OPT_DEFER_CALLBACKS |
          BEV_OPT_UNLOCK_CALLBACKS);
  if (!bev) {
    DLOG_E("Error constructing bufferevent!\n");
    close(fd);
    refuse_client(ctx, "buffers");
    return;
  }
  uid_t uid = static_cast<uid_t>(-1);
  pid_t pid;
  gid_t gid;
  if (hu_peer_credentials(fd, &pid, &uid, &gid) < 0) uid = static_cast<uid_t>(-1);
  ipod_client* c = client_state_new(ctx, bev, uid);
  if (!c) {
    bufferevent_free(bev);
    refuse_client(ctx, "state");
    return;
  }
  c->overflow = event_new(ctx->base, -1, 0, overflow_cb, c);
  if (!c->overflow) {
    free_client(c);
    refuse_client(ctx, "timer");
    return;
  }
  if (ctx->core && ctx->core->client_rest) ctx->core->client_rest->accepted();
  pthread_mutex_lock(&ctx->mutex);
  c->next = ctx->clients;
  ctx->clients = c;
  pthread_mutex_unlock(&ctx->mutex);
  // The write callback runs once unread answers drain to half the bound.
  bufferevent_setwatermark(bev, EV_WRITE, IPOD_CLIENT_UNSENT_PAUSE / 2, 0);
  bufferevent_setcb(bev, client_read_cb, client_write_cb, conn_eventcb, c);
  bufferevent_enable(bev, EV_READ);
}

void client_write_cb(struct bufferevent* bev, void* arg) {
  auto* c = static_cast<ipod_client*>(arg);
  pthread_mutex_lock(&c->mutex);
  bool resume = c->paused && !c->overflowed && c->bev &&
                evbuffer_get_length(bufferevent_get_output(c->bev)) <=
                    IPOD_CLIENT_UNSENT_PAUSE / 2;
  if (resume) c->paused = 0;
  pthread_mutex_unlock(&c->mutex);
  if (!resume) return;
  core_timer_cancel(c->context, c->overflow);
  bufferevent_enable(bev, EV_READ);
  // Requests that came before the pause are buffered already.
  client_read_cb(bev, c);
}

void client_read_cb(struct bufferevent* bev, void* arg) {
  auto* c = static_cast<ipod_client*>(arg);
  struct evbuffer* in = bufferevent_get_input(bev);
  for (;;) {
    // Its answers wait unread: the next request waits too.
    if (reading_paused(c)) return;
    size_t have = evbuffer_get_length(in);
    if (c->reading) {
      ipod_packet* p = c->reading;
      if (have < p->length) return;
      c->reading = nullptr;
      if (p->length) {
        p->payload = static_cast<uint8_t*>(malloc(p->length));
        if (!p->payload) {
          // Refused, not fatal: its bytes are skipped and it is answered.
          evbuffer_drain(in, p->length);
          refuse_request(c, p);
          continue;
        }
        evbuffer_remove(in, p->payload, p->length);
      }
      client_dispatch(c, p);
      if (c->close_requested) {
        client_disconnect(c);
        return;
      }
      continue;
    }
    if (have < IPOD_HEADER_SIZE) return;
    uint8_t h[IPOD_HEADER_SIZE];
    evbuffer_remove(in, h, IPOD_HEADER_SIZE);
    ipod_packet* p = ipod_packet_new();
    if (!p) {
      // Not even its header can be kept: the client goes, the daemon stays.
      CLOG_E("client %u: no memory for a request, dropping the connection\n", c->id);
      client_disconnect(c);
      return;
    }
    p->kind = h[0];
    uint16_t tid;
    memcpy(&tid, h + 2, 2);
    p->tid = ntohs(tid);
    p->code = h[4];
    uint32_t len;
    memcpy(&len, h + 8, 4);
    p->length = ntohl(len);
    if (p->length > IPOD_MAX_REQUEST_PAYLOAD) {
      CLOG_E("client %u announced %u bytes of payload (limit %u), dropping the connection\n",
             c->id, p->length, IPOD_MAX_REQUEST_PAYLOAD);
      ipod_packet_free(p);
      client_disconnect(c);
      return;
    }
    c->reading = p;
  }
}

void conn_eventcb(struct bufferevent*, short events, void* arg) {
  auto* c = static_cast<ipod_client*>(arg);
  if ((events & BEV_EVENT_ERROR) && !(events & BEV_EVENT_EOF))
    DLOG_E("Got an error on the connection: %s\n", strerror(errno));
  client_disconnect(c);
}

void wake_cb(evutil_socket_t, short, void* arg) {
  auto* d = static_cast<ipod_device_session*>(arg);
  ipod_packet* next = nullptr;
  ipod_client* owner = nullptr;
  pthread_mutex_lock(&d->mutex);
  d->wake_pending = 0;
  d->busy = 0;
  d->tid_in_progress = -1;
  if (d->queue && !d->queue->entries.empty()) {
    next = d->queue->entries.front().first;
    owner = d->queue->entries.front().second;
    d->queue->entries.pop_front();
  }
  pthread_mutex_unlock(&d->mutex);
  if (next) {
    client_dispatch(owner, next);
    if (owner->close_requested) client_disconnect(owner);
  }
}

void activate_wake(ipod_device_session* d) {
  if (!d->wake) return;
  d->wake_pending = 1;
  event_active(d->wake, EV_TIMEOUT, 0);
}

void free_client(ipod_client* c) {
  ipod_packet_free(c->reading);
  c->reading = nullptr;
  if (ipod_device_session* d = c->device) {
    if (ipod_device_protocol(d) == 1) iap1_cancel_packets(d, c);
    if (d->session) ipod_session_remove_client(d->session, c);
  }
  ipod_packet_free(c->prepared);
  if (c->bev) bufferevent_free(c->bev);
  if (c->overflow) {
    core_timer_cancel(c->context, c->overflow);
    event_free(c->overflow);
  }
  pthread_mutex_destroy(&c->mutex);
  free(c);
}

serialize_value* session_gone_tree() { return ipod_error_tree(-1, "session is not opened"); }

// A request whose payload cannot be held: answered with an error (when even
// that cannot be made, not at all); the client and the daemon go on.
void refuse_request(ipod_client* c, ipod_packet* req) {
  CLOG_E("client %u: no memory for a request of %u bytes, refused\n", c->id, req->length);
  req->length = 0;
  ipod_packet* reply = client_reply_new(req, ipod_error_tree(-1, "out of memory"), 1);
  ipod_packet_free(req);
  if (!reply) return;
  client_send_packet(c, reply, "reply");
  ipod_packet_free(reply);
}

// Failures of this file's operations: the log lines and the error tree.
ipod_packet* op_fail(const char* op, int line, ipod_packet* req, const char* text) {
  ALOG(LOG_ERROR, APPLEDEVD_CLIENT_TAG, "  %s:%d", op, line);
  ALOG(LOG_ERROR, APPLEDEVD_CLIENT_TAG, "%s(%d) - %d, %s\n", op, line, -1, text);
  ALOG(LOG_ERROR, APPLEDEVD_CLIENT_TAG, "  %s:%d", op, line);
  return client_reply_new(req, ipod_error_tree(-1, text), 1);
}

}  // namespace

extern "C" {

ipod_client_handler client_dispatch_register(int table, int code, ipod_client_handler op) {
  ipod_client_handler* t = table == 0 ? g_common : table == 1 ? g_iap1 : g_iap2;
  int entries = table == 0 ? kCommonEntries : kProtocolEntries;
  if (code < 0 || code >= entries) return nullptr;
  ipod_client_handler old = t[code];
  t[code] = op;
  return old;
}

serialize_value* ipod_error_tree(int errorno, const char* text) {
  serialize_value* h = serialize_hash();
  serialize_hash_add(h, "errorno", serialize_int(errorno));
  serialize_hash_add(h, "error", serialize_string(text));
  return h;
}

ipod_packet* ipod_packet_new(void) {
  auto* p = static_cast<ipod_packet*>(calloc(1, sizeof(ipod_packet)));
  if (!p) return nullptr;
  p->kind = IPOD_PACKET_REPLY;
  return p;
}

void ipod_packet_free(ipod_packet* p) {
  if (!p) return;
  free(p->payload);
  free(p);
}

ipod_packet* client_reply_new(const ipod_packet* req, serialize_value* tree, int free_tree) {
  ipod_packet* p = ipod_packet_new();
  if (!p) {
    // No memory for the answer: nothing is sent (the caller checks).
    if (tree && free_tree) serialize_free(tree);
    return nullptr;
  }
  p->code = IPOD_FN_RETURN;
  p->tid = req ? req->tid : 0;
  if (tree) {
    p->payload = serialize_or_refusal(tree, &p->length);
    if (free_tree) serialize_free(tree);
    if (!p->payload) {
      ipod_packet_free(p);
      return nullptr;
    }
  }
  return p;
}

uint8_t* serialize_or_refusal(const serialize_value* tree, uint32_t* length) {
  uint32_t size = 0;
  auto* bytes = static_cast<uint8_t*>(serialize(tree, &size));
  if (!bytes) {
    // Not whole for want of memory: the peer is told so, not sent a part.
    DLOG_E("no memory for a whole answer: refused\n");
    serialize_value* e = ipod_error_tree(-1, "out of memory");
    bytes = static_cast<uint8_t*>(serialize(e, &size));
    serialize_free(e);
  }
  *length = bytes ? size : 0;
  return bytes;
}

int client_send_packet(ipod_client* c, ipod_packet* p, const char* label) {
  // Only replies finish a request; events are sent under the context mutex
  // and must not take a device mutex after it.
  ipod_device_session* d = c->device;
  if (d && p->kind == IPOD_PACKET_REPLY) {
    pthread_mutex_lock(&d->mutex);
    if (ipod_device_protocol(d) == 1 && d->tid_in_progress == static_cast<int32_t>(p->tid) &&
        d->current_client == c)
      activate_wake(d);
    pthread_mutex_unlock(&d->mutex);
  }
  return write_packet(c, p, label);
}

void client_dispatch(ipod_client* c, ipod_packet* p) {
  serialize_value* tree = p->length ? unserialize(p->payload, p->length) : nullptr;
  ipod_device_session* d = c->device;
  ipod_client_handler op = lookup(g_common, kCommonEntries, p->code);
  if (!op) {
    if (d && ipod_device_protocol(d) == 2)
      op = lookup(g_iap2, kProtocolEntries, p->code);
    else
      op = lookup(g_iap1, kProtocolEntries, p->code);
  }
  ipod_packet* reply = nullptr;
  if (!op) {
    ALOG(LOG_ERROR, APPLEDEVD_CLIENT_TAG, "not implemented client handler !! func(%d)\n", p->code);
    ALOG(LOG_ERROR, APPLEDEVD_CLIENT_TAG, "  %s:%d", __func__, __LINE__);
    const char* text = !d                             ? "Unable to process operation"
                       : ipod_device_protocol(d) == 1 ? "Feature not supported for protocol IAP1"
                                                      : "Feature not supported for protocol IAP2";
    reply = client_reply_new(p, ipod_error_tree(-2, text), 1);
    ipod_packet_free(p);
  } else {
    bool serialised = d && ipod_device_protocol(d) == 1;
    if (serialised) {
      pthread_mutex_lock(&d->mutex);
      if (d->busy) {
        bool queued = false;
        try {
          if (!d->queue) d->queue = new ipod_iap1_queue();
          d->queue->entries.emplace_back(p, c);
          queued = true;
        } catch (const std::bad_alloc&) {
        }
        pthread_mutex_unlock(&d->mutex);
        serialize_free(tree);
        // No memory to hold it behind the one in progress: refused, answered.
        if (!queued) refuse_request(c, p);
        return;
      }
      d->busy = 1;
      d->tid_in_progress = p->tid;
      d->current_client = c;
      pthread_mutex_unlock(&d->mutex);
    }
    uint16_t tid = p->tid;
    // An operation short of memory throws before it changed anything (what
    // it builds is held by objects): refused like a request it cannot hold.
    bool done = false;
    reply = hu::no_throw<ipod_packet*>(nullptr, [&] {
      ipod_packet* r = op(c, p, tree);
      done = true;
      return r;
    });
    if (!done) {
      CLOG_E("client %u: no memory for operation %u, refused\n", c->id, p->code);
      reply = client_reply_new(p, ipod_error_tree(-1, "out of memory"), 1);
    }
    ipod_packet_free(p);
    if (serialised) {
      // An operation that answers nothing and waits for nothing must not
      // keep the device busy until its client leaves; nor may one that
      // moved its client off the device (its reply no longer releases it).
      pthread_mutex_lock(&d->mutex);
      bool moved = c->device != d;
      if (((!reply && c->pending == 0) || moved) && d->busy && !d->wake_pending &&
          d->tid_in_progress == tid && (moved || d->current_client == c))
        activate_wake(d);
      pthread_mutex_unlock(&d->mutex);
    }
  }
  serialize_free(tree);
  if (reply) {
    client_send_packet(c, reply, "reply");
    ipod_packet_free(reply);
  }
}

void clients_flush_at_stop(ipod_daemon_context* ctx, int bound_ms) {
  const int64_t end = hu_clock_monotonic_ns() + bound_ms * 1000000LL;
  // Only the loop's thread adds or removes clients, and it is here.
  pthread_mutex_lock(&ctx->mutex);
  std::vector<ipod_client*> clients;
  for (ipod_client* c = ctx->clients; c; c = c->next) clients.push_back(c);
  pthread_mutex_unlock(&ctx->mutex);
  for (ipod_client* c : clients) {
    for (;;) {
      pthread_mutex_lock(&c->mutex);
      evutil_socket_t fd = c->bev ? bufferevent_getfd(c->bev) : -1;
      struct evbuffer* out = c->bev ? bufferevent_get_output(c->bev) : nullptr;
      int err = 0;
      if (out && evbuffer_get_length(out) > 0) {
        // The bufferevent keeps its output's front to itself; with the
        // loop ended, this writes it instead.
        evbuffer_unfreeze(out, 1);
        if (evbuffer_write(out, fd) < 0) err = errno;
        evbuffer_freeze(out, 1);
      }
      const bool left = out && evbuffer_get_length(out) > 0;
      pthread_mutex_unlock(&c->mutex);
      if (!left || (err != 0 && err != EAGAIN && err != EWOULDBLOCK && err != EINTR)) break;
      if (hu_clock_monotonic_ns() >= end) return;
      pollfd p{fd, POLLOUT, 0};
      hu_dev_poll_until(&p, 1, end);  // no lock held meanwhile
    }
  }
}

void client_remove(ipod_daemon_context* ctx, ipod_client* c) {
  pthread_mutex_lock(&ctx->mutex);
  for (ipod_client** pp = &ctx->clients; *pp; pp = &(*pp)->next) {
    if (*pp == c) {
      *pp = c->next;
      break;
    }
  }
  pthread_mutex_unlock(&ctx->mutex);
  // Unlinked, no broadcast reaches it. A link thread finishing its request
  // answers it under the device's mutex: once the device forgot it, none
  // does. The device's mutex comes before the context mutex.
  if (ipod_device_session* d = c->device) {
    pthread_mutex_lock(&d->mutex);
    if (d->current_client == c) d->current_client = nullptr;
    pthread_mutex_unlock(&d->mutex);
  }
  free_client(c);
}

void iap1_cancel_packets(ipod_device_session* d, ipod_client* c) {
  pthread_mutex_lock(&d->mutex);
  if (d->queue) {
    auto& q = d->queue->entries;
    for (auto it = q.begin(); it != q.end();) {
      if (it->second == c) {
        ipod_packet_free(it->first);
        it = q.erase(it);
      } else {
        ++it;
      }
    }
  }
  if (!d->current_client && d->busy) {
    ALOG(LOG_ERROR, APPLEDEVD_CLIENT_TAG, "client removed while command in progress.\n");
    ALOG(LOG_ERROR, APPLEDEVD_CLIENT_TAG, "  %s:%d", __func__, __LINE__);
    if (!d->wake_pending) activate_wake(d);
  }
  pthread_mutex_unlock(&d->mutex);
}

void client_unbind_device(ipod_daemon_context* ctx, ipod_device_session* d) {
  // Device before context, as everywhere.
  pthread_mutex_lock(&d->mutex);
  pthread_mutex_lock(&ctx->mutex);
  for (ipod_client* c = ctx->clients; c; c = c->next) {
    if (c->device != d) continue;
    free(d->artwork);
    d->artwork = nullptr;
    d->artwork_size = 0;
    // A client still waiting learns now that its answer will not come.
    if (c->pending != 0 && c->prepared) send_client_reply(c, session_gone_tree());
    if (d->current_client == c) d->current_client = nullptr;
    if (d->session) ipod_session_remove_client(d->session, c);
    c->device = nullptr;
    c->pending = 0;
    ipod_packet_free(c->prepared);
    c->prepared = nullptr;
  }
  // So does every request still queued for the device, whoever sent it
  // (queued entries of a client that left went with it).
  if (d->queue) {
    for (auto& [request, owner] : d->queue->entries) {
      ipod_packet* reply = client_reply_new(request, session_gone_tree(), 1);
      if (reply) write_packet(owner, reply, "reply");
      ipod_packet_free(reply);
      ipod_packet_free(request);
    }
    d->queue->entries.clear();
  }
  pthread_mutex_unlock(&ctx->mutex);
  pthread_mutex_unlock(&d->mutex);
}

void ipod_device_wake_create(ipod_device_session* d) {
  if (!d->wake) d->wake = event_new(d->context->base, -1, 0, wake_cb, d);
}

void ipod_device_wake_free(ipod_device_session* d) {
  if (d->wake) event_free(d->wake);
  d->wake = nullptr;
  d->wake_pending = 0;
}

int init_android_server(ipod_daemon_context* ctx) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    DLOG_E("failed to bind local server socket\n");
    return -1;
  }
  evutil_make_socket_nonblocking(fd);
  if (socket_local_server_bind(fd, IPOD_DEFAULT_SOCKET_NAME, ANDROID_SOCKET_NAMESPACE_ABSTRACT) <
      0) {
    DLOG_E("failed to bind local server socket\n");
    close(fd);
    return -1;
  }
  ctx->listener = evconnlistener_new(ctx->base, listener_cb, ctx,
                                     LEV_OPT_CLOSE_ON_FREE | LEV_OPT_REUSEABLE, -1, fd);
  if (!ctx->listener) {
    DLOG_E("Could not create a listener for LocalSocket\n");
    close(fd);
    return -1;
  }
  if (ctx->core) {
    struct evconnlistener* lev = ctx->listener;
    ctx->core->client_rest = std::make_unique<LoopAcceptRest>(ctx, "client socket", fd, [lev](bool watch) {
      if (watch) {
        evconnlistener_enable(lev);
      } else {
        evconnlistener_disable(lev);
      }
    });
    if (!ctx->core->client_rest->ready()) {
      DLOG_E("Could not create a listener for LocalSocket\n");
      ctx->core->client_rest.reset();
      evconnlistener_free(ctx->listener);
      ctx->listener = nullptr;
      return -1;
    }
  }
  // Without it libevent logs every failed accept and the loop polls the
  // socket again at once.
  evconnlistener_set_error_cb(ctx->listener, accept_error_cb);
  return 0;
}

// ---- operations of the connection itself

ipod_packet* client_keep_alive(ipod_client*, ipod_packet* req, serialize_value*) {
  serialize_value* h = serialize_hash();
  serialize_hash_add(h, "result", serialize_int(1));
  return client_reply_new(req, h, 1);
}

ipod_packet* client_open_session(ipod_client* c, ipod_packet* req, serialize_value* value) {
  ipod_daemon_context* ctx = c->context;
  if (serialize_type(value) != SERIALIZE_TYPE_INT) {
    ALOG(LOG_ERROR, APPLEDEVD_CLIENT_TAG, "%s: Invalid argument (%d)\n", __func__,
         static_cast<int>(serialize_type(value)));
    return op_fail(__func__, __LINE__, req, "invalid argument");
  }
  int index = serialize_get_int(value);
  // Leaving a device while waiting there: the answer would never come.
  pthread_mutex_lock(&ctx->mutex);
  ipod_device_session* target = ctx->devices;
  for (int i = 0; target && i < index; i++) target = target->next;
  pthread_mutex_unlock(&ctx->mutex);
  if (ipod_device_session* old = c->device; old && index >= 0 && target && old != target) {
    pthread_mutex_lock(&old->mutex);
    if (c->pending != 0 && c->prepared) send_client_reply(c, session_gone_tree());
    if (old->current_client == c) old->current_client = nullptr;
    pthread_mutex_unlock(&old->mutex);
  }
  pthread_mutex_lock(&ctx->mutex);
  ipod_device_session* d = ctx->devices;
  for (int i = 0; d && i < index; i++) d = d->next;
  if (index < 0 || !d) {
    pthread_mutex_unlock(&ctx->mutex);
    return op_fail(__func__, __LINE__, req, "No such ipod item");
  }
  serialize_value* h = serialize_hash();
  serialize_hash_add(h, "devices", get_current_devices(ctx));
  if (c->device && c->device != d && c->device->session)
    ipod_session_remove_client(c->device->session, c);
  if (c->device != d || !d->session) {
    c->device = d;
    if (d->session && !ipod_session_add_client(d->session, c)) {
      // No memory for its entry: the client is on no device, as after a close.
      c->device = nullptr;
      pthread_mutex_unlock(&ctx->mutex);
      serialize_free(h);
      return op_fail(__func__, __LINE__, req, "out of memory");
    }
  }
  serialize_hash_add(h, "result", serialize_int(1));
  pthread_mutex_unlock(&ctx->mutex);
  return client_reply_new(req, h, 1);
}

ipod_packet* client_close_session(ipod_client* c, ipod_packet* req, serialize_value*) {
  ipod_device_session* d = c->device;
  if (!d || !d->session) {
    ALOG(LOG_ERROR, APPLEDEVD_CLIENT_TAG,
         "%s: Could not call this function due to unopen session\n", __func__);
    return op_fail(__func__, __LINE__, req, "session is not opened");
  }
  if (c->pending != 0) {
    ALOG(LOG_ERROR, APPLEDEVD_CLIENT_TAG,
         "%s: Could not call this function due to busy session status = %d\n", __func__,
         c->pending);
    return op_fail(__func__, __LINE__, req, "session status is not ready");
  }
  pthread_mutex_lock(&d->mutex);
  if (d->current_client == c) d->current_client = nullptr;
  pthread_mutex_unlock(&d->mutex);
  ipod_session_remove_client(d->session, c);
  c->device = nullptr;
  serialize_value* h = serialize_hash();
  serialize_hash_add(h, "devices", get_current_devices(c->context));
  serialize_hash_add(h, "result", serialize_int(1));
  return client_reply_new(req, h, 1);
}

}  // extern "C"
