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
#include <hu/clock.h>
#include <hu/devfile.h>
#include <hu/peercheck.h>
#include <iap2link/iAP2LinkRunLoop.h>
#include <log/log.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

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
};
Listener g_bt, g_carplay;

struct Conn {
  const SocketKind* kind;
  ipod_device_session* device;
  struct bufferevent* bev;
};
std::set<Conn*> g_conns;  // loop thread only

int64_t now_s() { return hu_clock_monotonic_ns() / 1000000000; }

void set_nonblocking(int fd, bool bt) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) {
    LOGE_AT("_nonblocking", bt ? 126 : 111, "Can not control file descriptor\n");
    return;
  }
  if (fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    LOGE_AT("_nonblocking", bt ? 131 : 116, "Can not set non-blocking\n");
}

// The peer's address text, one byte at a time: ends at a zero byte, 64
// bytes, end of stream or an error; a quiet peer is waited for (10 ms per
// try, at most 1000 tries). False when no text came ("N/A").
bool read_bt_address(int fd, char* out, size_t size) {
  snprintf(out, size, "N/A");
  size_t got = 0;
  int failures = 0;
  char buf[256] = {};
  while (got < 64) {
    char c;
    ssize_t r = read(fd, &c, 1);
    if (r == 1) {
      buf[got++] = c;
      failures = 0;
      if (c == 0) break;
      continue;
    }
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      failures++;
      ALOGW("Error count: %d, read: %d\n", failures, static_cast<int>(r));
      ALOGW("Can not get BT address");
      if (failures > 999) return false;
      struct pollfd p = {fd, POLLIN, 0};
      hu_dev_poll(&p, 1, 10);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    break;  // end of stream or another error: keep what was read
  }
  if (got == 0 || buf[0] == 0) return false;
  snprintf(out, size, "%.*s", static_cast<int>(got), buf);
  return true;
}

void on_read(struct bufferevent* bev, void* arg) {
  auto* c = static_cast<Conn*>(arg);
  struct evbuffer* in = bufferevent_get_input(bev);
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
  ipod_device_session* d = c->device;
  ipod_daemon_context* ctx = d->context;
  // The bufferevent owns the descriptor: it is closed once, when freed.
  pthread_mutex_lock(&d->mutex);
  if (bt)
    d->io->bt_fd = -1;
  else
    d->io->carplay_fd = -1;
  pthread_mutex_unlock(&d->mutex);
  ipod_transports_disconnected(ctx, d);
  ipod_device_remove(ctx, d);
  bufferevent_free(bev);
  g_conns.erase(c);
  delete c;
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
  if (l->rest) l->rest->accepted();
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
  ipod_device_session* d = ipod_device_add(ctx);
  if (!d) {
    ALOGW("Can not add ipod.");
    close(fd);  // nothing else would ever close it
    return;
  }
  d->transport = k.transport;
  ipod_device_text_set(d, d->name, bt ? "IPod-bt" : "IPod-carplay");
  ipod_device_text_set(d, d->serial, "N/A");
  set_nonblocking(fd, bt);
  pthread_mutex_lock(&d->mutex);
  if (bt) {
    d->io->bt_fd = fd;
    d->io->bt_last_write_s = now_s();
    d->rfcomm_id = fd;
  } else {
    d->io->carplay_fd = fd;
    d->io->carplay_last_write_s = now_s();
  }
  pthread_mutex_unlock(&d->mutex);
  if (bt) {
    char address[256];
    bool own = read_bt_address(fd, address, sizeof address);
    ALOGI("BT Mac Address : %s", address);
    property_set("ctl.start", "mdnsd_carplay");
    ipod_device_text_set(d, d->serial, address);
    // The address belongs to this phone alone: its identification carries
    // it; the daemon's configured address stays for the devices without
    // one (and for a connection whose address could not be read).
    if (own) ipod_device_text_set(d, d->bt_address, address);
  }
  ipod_device_create_link(d);
  auto* c = new Conn{&k, d, nullptr};
  c->bev = bufferevent_socket_new(ctx->base, fd, 15);
  if (!c->bev) {
    ALOGE("%s: no bufferevent", k.socket_name);
    close(fd);
    pthread_mutex_lock(&d->mutex);
    d->io->bt_fd = d->io->carplay_fd = -1;
    pthread_mutex_unlock(&d->mutex);
    ipod_device_remove(ctx, d);
    delete c;
    return;
  }
  g_conns.insert(c);
  bufferevent_setcb(c->bev, on_read, nullptr, on_event, c);
  bufferevent_enable(c->bev, EV_READ);
  ipod_device_attach_link(d);
  ipod_transports_connected(ctx, d);
}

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
  for (Conn* c : g_conns) {
    pthread_mutex_lock(&c->device->mutex);
    c->device->io->bt_fd = c->device->io->carplay_fd = -1;
    pthread_mutex_unlock(&c->device->mutex);
    bufferevent_free(c->bev);
    delete c;
  }
  g_conns.clear();
}

void ipod_bt_remove_devices(ipod_daemon_context* ctx) {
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
    pthread_mutex_lock(&d->mutex);
    d->io->bt_fd = -1;
    pthread_mutex_unlock(&d->mutex);
    ipod_transports_disconnected(ctx, d);
    ipod_device_remove(ctx, d);
    if (conn) {
      bufferevent_free(conn->bev);
      g_conns.erase(conn);
      delete conn;
    }
  }
}

}  // extern "C"
