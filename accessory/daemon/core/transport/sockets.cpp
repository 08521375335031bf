// The Bluetooth and CarPlay iAP sockets: the stack hands each connection
// over on a reserved abstract socket; the peer must be an allowed uid.
#define LOG_TAG "appledevd"
#include <appledevd/config.h>
#include <appledevd/devices.h>
#include <appledevd/listenrest.h>
#include <appledevd/transports.h>
#include <cutils/properties.h>
#include <cutils/sockets.h>
#include <errno.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <fcntl.h>
#include <hu/peercheck.h>
#include <iap2link/iAP2LinkRunLoop.h>
#include <log/log.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <set>
#include <string>

namespace {

#define LOGE_AT(fn, line, ...)                    \
  do {                                            \
    ALOGE(__VA_ARGS__);                           \
    ALOGE("  %s:%d", fn, line);                   \
  } while (0)

struct SocketKind {
  const char* socket_name;
  const char* waiting;
  const char* connected;
  const char* events_line;
  const char* closed_line;
  int transport;
  bool bluetooth;
};

const SocketKind kBt = {"bluetooth_iap",
                        "Waiting Bluetooth Client Connection.\n",
                        "Bluetooth Client Connected(%d).\n",
                        "BLUETOOTH: events: %d.\n",
                        "BLUETOOTH: Connection closed.\n",
                        IPOD_TRANSPORT_BLUETOOTH,
                        true};
const SocketKind kCarPlay = {"carplay_iap",
                             "Waiting CarPlay-IAP Client Connection.\n",
                             "CarPlay-IAP Client Connected.\n",
                             "TTY: events: %d.\n",
                             "TTY: Connection closed.\n",
                             IPOD_TRANSPORT_CARPLAY,
                             false};

struct Listener {
  const SocketKind* kind = nullptr;
  ipod_daemon_context* ctx = nullptr;
  int fd = -1;
  struct event* ev = nullptr;
  LoopAcceptRest* rest = nullptr;  // rests the socket when accepting fails for a shortage
  // Phones were refused after their accept (no link, no memory): the
  // shortage ends when one is set up whole, not when one is accepted.
  bool setup_short = false;
};
Listener g_bt, g_carplay;

// A Bluetooth connection begins with the peer's address text. It is read
// as it arrives, and the phone is set up once it is whole, or when this
// deadline passes without it: the loop serves the others meanwhile.
constexpr int64_t kAddressDeadlineMs = 10000;
constexpr size_t kAddressMax = 64;

struct Conn {
  const SocketKind* kind;
  ipod_daemon_context* ctx;
  int fd;
  ipod_device_session* device;  // none while the address text comes
  struct bufferevent* bev;
  // What came of the address text so far: held in place, so that reading
  // it allocates nothing.
  char address[kAddressMax];
  size_t address_size;
  struct event* deadline;
};
std::set<Conn*> g_conns;  // loop thread only

void set_nonblocking(int fd, bool bt) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    LOGE_AT("_nonblocking", bt ? 126 : 111, "Can not control file descriptor\n");
    return;
  }
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    LOGE_AT("_nonblocking", bt ? 131 : 116, "Can not set non-blocking\n");
}

// Takes the address text's bytes from the input: true once it is whole (a
// zero byte ends it, or 64 bytes); what follows stays for the link.
bool take_address(Conn* c, struct evbuffer* in) {
  while (c->address_size < kAddressMax && evbuffer_get_length(in) > 0) {
    char ch;
    if (evbuffer_remove(in, &ch, 1) != 1) break;
    c->address[c->address_size++] = ch;
    if (ch == 0) return true;
  }
  return c->address_size >= kAddressMax;
}

// The text read so far, up to its zero byte (a copy on the stack: the
// serial's size).
struct AddressText {
  char text[kAddressMax + 1];
};
AddressText address_text(const Conn* c) {
  AddressText t{};
  memcpy(t.text, c->address, strnlen(c->address, c->address_size));
  return t;
}

Listener* listener_of(const SocketKind* k) { return k->bluetooth ? &g_bt : &g_carplay; }

// The phone was refused for want of `doing`: its socket rests as for a
// failed accept (a line as the shortage begins and one as it ends).
void short_of(const SocketKind* k, const char* doing, int err) {
  Listener* l = listener_of(k);
  if (!l->rest) return;
  l->setup_short = true;
  l->rest->shortOf(doing, err);
}

void free_conn(Conn* c) {
  if (c->deadline) {
    core_timer_cancel(c->ctx, c->deadline);
    event_free(c->deadline);
  }
  // The bufferevent owns the descriptor: it is closed once, when freed.
  bufferevent_free(c->bev);
  g_conns.erase(c);
  delete c;
}

// The connection ends and its device goes (loop thread): at the end of
// its stream, when its writes dropped it, or when Bluetooth is switched off.
void end_conn(Conn* c) {
  if (ipod_device_session* d = c->device) {
    ipod_device_writer_detach(d);
    ipod_transports_disconnected(c->ctx, d);
    ipod_device_remove(c->ctx, d);
  }
  free_conn(c);
}

void drop_conn(ipod_device_session*, void* arg) { end_conn(static_cast<Conn*>(arg)); }

// The phone's device: listed, its writes on the connection, its link
// started. False when no device could be added, or its writes or link
// could not be set up (none is left listed: the phone is refused).
bool add_device(Conn* c, const char* serial, bool own_address) {
  const SocketKind& k = *c->kind;
  ipod_device_session* d = ipod_device_add(c->ctx);
  if (!d) {
    ALOGW("Can not add ipod.");
    // The device limit, or a record that could not be had.
    if (ipod_device_count(c->ctx) < config_get_max_devices() || config_get_max_devices() <= 0)
      short_of(c->kind, "keep a new phone", ENOMEM);
    return false;
  }
  d->transport = k.transport;
  ipod_device_text_set(d, d->name, k.bluetooth ? "IPod-bt" : "IPod-carplay");
  ipod_device_text_set(d, d->serial, serial);
  // The address belongs to this phone alone: its identification carries
  // it; the daemon's configured address stays for the devices without one
  // (and for a connection whose address could not be read).
  if (own_address) ipod_device_text_set(d, d->bt_address, serial);
  if (k.bluetooth) {
    pthread_mutex_lock(&d->mutex);
    d->rfcomm_id = c->fd;
    pthread_mutex_unlock(&d->mutex);
  }
  errno = ENOMEM;
  if (!ipod_device_writer_attach(d, c->fd, drop_conn, c) || !ipod_device_create_link(d)) {
    const int err = errno;
    // Never announced: it goes without a disconnection.
    ipod_device_writer_detach(d);
    ipod_device_remove(c->ctx, d);
    short_of(c->kind, "set up a phone's link", err);
    return false;
  }
  c->device = d;
  // Taken whole: a shortage that refused phones before has passed.
  if (Listener* l = listener_of(c->kind); l->rest && l->setup_short) {
    l->setup_short = false;
    l->rest->accepted();
  }
  ipod_device_attach_link(d);
  ipod_transports_connected(c->ctx, d);
  return true;
}

// The address text is whole, or its deadline passed (a part is then none).
bool address_done(Conn* c, bool whole) {
  if (c->deadline) {
    core_timer_cancel(c->ctx, c->deadline);
    event_free(c->deadline);
    c->deadline = nullptr;
  }
  AddressText text = address_text(c);
  if (!whole) {
    ALOGW("Can not get BT address");
    ALOGW("%s: no whole address text within %lld ms (%zu bytes came): set up without one",
          c->kind->socket_name, static_cast<long long>(kAddressDeadlineMs), c->address_size);
    text.text[0] = 0;
  }
  bool own = text.text[0] != 0;
  ALOGI("BT Mac Address : %s", own ? text.text : "N/A");
  if (property_set("ctl.start", "mdnsd_carplay") != 0)
    ALOGE("cannot ask for mdnsd_carplay's start: %s", strerror(errno));
  if (add_device(c, own ? text.text : "N/A", own)) return true;
  end_conn(c);
  return false;
}

void on_address_deadline(evutil_socket_t, short, void* arg) {
  auto* c = static_cast<Conn*>(arg);
  if (!c->device) address_done(c, false);
}

void on_read(struct bufferevent* bev, void* arg) {
  auto* c = static_cast<Conn*>(arg);
  struct evbuffer* in = bufferevent_get_input(bev);
  if (!c->device && (!take_address(c, in) || !address_done(c, true))) return;
  uint8_t chunk[512];
  while (evbuffer_get_length(in) > 0) {
    int n = evbuffer_remove(in, chunk, sizeof chunk);
    if (n <= 0) break;
    ipod_device_recv(c->device, chunk, static_cast<uint32_t>(n));
  }
}

void on_event(struct bufferevent* bev, short what, void* arg) {
  auto* c = static_cast<Conn*>(arg);
  bool bt = c->kind->bluetooth;
  ALOGE(c->kind->events_line, what);
  ALOGE("  %s:%d", bt ? "ipod_bt_read_events" : "ipod_carplay_read_events", bt ? 411 : 245);
  if (what & BEV_EVENT_EOF) {
    ALOGE("%s", c->kind->closed_line);
    ALOGE("  %s:%d", bt ? "ipod_bt_read_events" : "ipod_carplay_read_events", bt ? 414 : 248);
  } else if (what & BEV_EVENT_ERROR) {
    ALOGE("Got an error on the inotify connection: %s\n", strerror(errno));
    ALOGE("  %s:%d", bt ? "ipod_bt_read_events" : "ipod_carplay_read_events", bt ? 419 : 253);
  }
  if (!c->device) {
    // It left inside its address text: what came of it is logged; the
    // phone was never set up.
    take_address(c, bufferevent_get_input(bev));
    AddressText text = address_text(c);
    ALOGI("BT Mac Address : %s", text.text[0] ? text.text : "N/A");
  }
  end_conn(c);
}

void on_accept(evutil_socket_t lfd, short what, void* arg) {
  auto* l = static_cast<Listener*>(arg);
  const SocketKind& k = *l->kind;
  bool bt = k.bluetooth;
  const char* fn = bt ? "ipod_bt_init_socket_connect" : "ipod_carplay_init_socket_connect";
  if (!(what & EV_READ)) {
    LOGE_AT(fn, 150, "Only READ is supported on listening file descriptors\n");
    return;
  }
  int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) {
    // A shortage rests the socket (a line as it begins and as it ends); a
    // connection's own failure skips it.
    const int e = errno;
    if (l->rest && l->rest->failed(e) == hu::AcceptRest::kSkip && e != EAGAIN && e != EWOULDBLOCK)
      LOGE_AT(fn, bt ? 159 : 141, "Can not accept client");
    return;
  }
  if (l->rest && !l->setup_short) l->rest->accepted();
  ALOGI("%s", k.waiting);
  uid_t uid = static_cast<uid_t>(-1);
  pid_t pid;
  gid_t gid;
  if (hu_peer_credentials(fd, &pid, &uid, &gid) < 0 ||
      !hu_uid_allowed(uid, daemon_config_value("transport_allowed_uids"))) {
    ALOGW("%s: peer uid %d refused, connection closed", k.socket_name, static_cast<int>(uid));
    close(fd);
    return;
  }
  ipod_daemon_context* ctx = l->ctx;
  ALOGI(k.connected, fd);
  if (bt) role_switched(ctx, 0);
  set_nonblocking(fd, bt);
  auto* c = new (std::nothrow) Conn{&k, ctx, fd, nullptr, nullptr, {}, 0, nullptr};
  if (c) c->bev = bufferevent_socket_new(ctx->base, fd, 15);
  bool listed = false;
  if (c && c->bev) {
    try {
      g_conns.insert(c);
      listed = true;
    } catch (const std::bad_alloc&) {
    }
  }
  if (!listed) {
    ALOGE("%s: no memory for a new connection", k.socket_name);
    if (c && c->bev) bufferevent_free(c->bev);  // closes the socket
    else close(fd);
    delete c;
    if (l->rest) l->rest->shortOf("keep a new connection", ENOMEM);
    return;
  }
  bufferevent_setcb(c->bev, on_read, nullptr, on_event, c);
  bufferevent_enable(c->bev, EV_READ);
  if (!bt) {
    if (!add_device(c, "N/A", false)) end_conn(c);
    return;
  }
  c->deadline = event_new(ctx->base, -1, 0, on_address_deadline, c);
  if (!c->deadline) {
    // Its address would be waited for without end.
    ALOGE("%s: no memory for the address deadline, connection closed", k.socket_name);
    end_conn(c);
    if (l->rest) l->rest->shortOf("keep a new connection", ENOMEM);
    return;
  }
  core_timer_arm(ctx, c->deadline, kAddressDeadlineMs);
}

void stop(Listener* l);

int listen_on(Listener* l, const SocketKind* k, ipod_daemon_context* ctx) {
  bool bt = k->bluetooth;
  const char* fn = bt ? "ipod_bt_init" : "ipod_carplay_init";
  l->kind = k;
  l->ctx = ctx;
  l->fd = socket_local_server(k->socket_name, ANDROID_SOCKET_NAMESPACE_ABSTRACT, SOCK_STREAM);
  if (l->fd < 0) {
    LOGE_AT(fn, bt ? 227 : 174, "Error creating listening socket");
    return -1;
  }
  fcntl(l->fd, F_SETFD, FD_CLOEXEC);
  set_nonblocking(l->fd, bt);
  l->ev = event_new(ctx->base, l->fd, EV_READ | EV_PERSIST, on_accept, l);
  if (!l->ev || event_add(l->ev, nullptr) != 0)
    LOGE_AT(fn, bt ? 240 : 187, "Error scheduling connection event on the event loop.\n");
  if (l->ev) {
    struct event* ev = l->ev;
    l->rest = new LoopAcceptRest(ctx, k->socket_name, l->fd, [ev](bool watch) {
      if (watch) {
        event_add(ev, nullptr);
      } else {
        event_del(ev);
      }
    });
    // Without its timer a rest would never end: the socket is not served.
    if (!l->rest->ready()) {
      LOGE_AT(fn, bt ? 227 : 174, "Error creating listening socket");
      stop(l);
      return -1;
    }
  }
  return 0;
}

void stop(Listener* l) {
  delete l->rest;
  if (l->ev) event_free(l->ev);
  if (l->fd >= 0) close(l->fd);
  *l = Listener{};
}

}  // namespace

extern "C" {

int ipod_bt_socket_init(ipod_daemon_context* ctx) { return listen_on(&g_bt, &kBt, ctx); }
int ipod_carplay_socket_init(ipod_daemon_context* ctx) {
  return listen_on(&g_carplay, &kCarPlay, ctx);
}
void ipod_sockets_stop(ipod_daemon_context*) {
  stop(&g_bt);
  stop(&g_carplay);
  // Devices stay for the shutdown to free; their sockets close here.
  while (!g_conns.empty()) {
    Conn* c = *g_conns.begin();
    if (c->device) ipod_device_writer_detach(c->device);
    free_conn(c);
  }
}

void ipod_bt_remove_devices(ipod_daemon_context* ctx) {
  // Phones still sending their address text go too.
  for (auto it = g_conns.begin(); it != g_conns.end();) {
    Conn* c = *it++;
    if (c->kind->bluetooth && !c->device) free_conn(c);
  }
  for (;;) {
    ipod_device_session* d = nullptr;
    pthread_mutex_lock(&ctx->mutex);
    for (ipod_device_session* x = ctx->devices; x && !d; x = x->next)
      if (x->transport == IPOD_TRANSPORT_BLUETOOTH) d = x;
    pthread_mutex_unlock(&ctx->mutex);
    if (!d) return;
    Conn* conn = nullptr;
    for (Conn* c : g_conns)
      if (c->device == d) conn = c;
    if (conn) {
      end_conn(conn);
      continue;
    }
    ipod_device_writer_detach(d);
    ipod_transports_disconnected(ctx, d);
    ipod_device_remove(ctx, d);
  }
}

}  // extern "C"
