// The device monitor: kernel uevents of the USB gadget start and end the
// host-mode TTY transport and arm the search for devices that left the bus;
// route messages are only logged. The TTY ends by what happens on it alone:
// the gadget's unplug, its reads ending or failing, its writes failing
// (its queue drops it), never by what another transport sets meanwhile.
#define LOG_TAG "appledevd"
#include <appledevd/devices.h>
#include <appledevd/transports.h>
#include <appledevd/usb.h>
#include <cutils/properties.h>
#include <errno.h>
#include <event2/buffer.h>
#include <event2/bufferevent.h>
#include <event2/event.h>
#include <fcntl.h>
#include <hu/pathroot.h>
#include <iap2link/iAP2LinkRunLoop.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <log/log.h>
#include <net/if.h>
#include <string.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace {

#define LOGE_AT(fn, line, ...)  \
  do {                          \
    ALOGE(__VA_ARGS__);         \
    ALOGE("  %s:%d", fn, line); \
  } while (0)

constexpr size_t kMaxDatagram = 8192;
const char kGadgetPath[] = "/devices/virtual/android_usb/android0";

// ---- the kernel's netlink sockets

int kernel_open(int kind) {
  int fd = kind == 0 ? socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_KOBJECT_UEVENT)
                     : socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return -1;
  sockaddr_nl a{};
  a.nl_family = AF_NETLINK;
  if (kind == 0) {
    a.nl_pid = static_cast<uint32_t>(getpid());
    a.nl_groups = 0xFFFFFFFFu;
  } else {
    a.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0) {
    int e = errno;
    close(fd);
    errno = e;
    return -2;
  }
  return fd;
}

ssize_t kernel_recv(int fd, void* buf, size_t size, uint32_t* sender) {
  sockaddr_nl a{};
  socklen_t alen = sizeof a;
  ssize_t n = recvfrom(fd, buf, size, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&a), &alen);
  *sender = a.nl_pid;
  return n;
}

const ipod_netlink_port kKernel = {kernel_open, kernel_recv};
std::atomic<const ipod_netlink_port*> g_netlink{nullptr};
const ipod_netlink_port* netlink() {
  const ipod_netlink_port* p = g_netlink.load();
  return p ? p : &kKernel;
}

// ---- monitor state (loop thread)

struct Monitor {
  ipod_daemon_context* ctx = nullptr;
  ipod_device_cb connected = nullptr;
  ipod_device_cb disconnected = nullptr;
  ipod_role_switch_cb third = nullptr;
  struct event* poll_timer = nullptr;
  struct event* uevent_ev = nullptr;
  struct event* route_ev = nullptr;
  int uevent_fd = -1;
  int route_fd = -1;
  // The host-mode TTY transport.
  struct bufferevent* tty = nullptr;
  // Armed only when the phone's host role could not be taken: that TTY
  // ends at its first run.
  struct event* keepalive = nullptr;
  ipod_device_session* tty_device = nullptr;
};
Monitor g_mon;

void call_connected(ipod_daemon_context* ctx, ipod_device_session* d) {
  if (g_mon.connected)
    g_mon.connected(ctx, d);
  else
    ipod_transports_connected(ctx, d);
}
void call_disconnected(ipod_daemon_context* ctx, ipod_device_session* d) {
  if (g_mon.disconnected)
    g_mon.disconnected(ctx, d);
  else
    ipod_transports_disconnected(ctx, d);
}

void to_device_mode(ipod_daemon_context* ctx) {
  if (ctx->usb_host.ipod_to_device_mode) ctx->usb_host.ipod_to_device_mode();
}

void end_tty(const char* by) {
  ipod_daemon_context* ctx = g_mon.ctx;
  ipod_device_session* d = g_mon.tty_device;
  ALOGD("%s: End TTY layer", by);
  // The bufferevent owns the descriptor and closes it once, when freed.
  if (d) ipod_device_writer_detach(d);
  to_device_mode(ctx);
  if (d) call_disconnected(ctx, d);
  g_mon.tty_device = nullptr;
  if (d) ipod_device_remove(ctx, d);
  if (g_mon.keepalive) {
    core_timer_cancel(ctx, g_mon.keepalive);
    event_free(g_mon.keepalive);
    g_mon.keepalive = nullptr;
  }
  if (g_mon.tty) bufferevent_free(g_mon.tty);
  g_mon.tty = nullptr;
}

// Its writes dropped the phone: the TTY layer ends as if it had left.
void tty_dropped(ipod_device_session* d, void*) {
  if (g_mon.tty && g_mon.tty_device == d) end_tty("ipod_tty_hm_write");
}

void tty_read(struct bufferevent* bev, void*) {
  if (!g_mon.tty) return;
  struct evbuffer* in = bufferevent_get_input(bev);
  uint8_t chunk[4000];
  while (evbuffer_get_length(in) > 0) {
    int n = evbuffer_remove(in, chunk, sizeof chunk);
    if (n <= 0) return;
    ipod_device_recv(g_mon.tty_device, chunk, static_cast<uint32_t>(n));
  }
}

// A hung-up TTY reads as its end; a read that fails ends it too.
void tty_events(struct bufferevent*, short what, void*) {
  if (!g_mon.tty || !(what & (BEV_EVENT_EOF | BEV_EVENT_ERROR))) return;
  if (what & BEV_EVENT_ERROR)
    ALOGW("host-mode TTY: read failed: %s", strerror(errno));
  else
    ALOGW("host-mode TTY: end of file");
  end_tty("ipod_tty_hm_read");
}

void keepalive_cb(evutil_socket_t, short, void*) {
  if (g_mon.tty) end_tty("ipod_tty_hm_keepalive");
}

void set_attribs(int fd) {
  struct termios t;
  if (tcgetattr(fd, &t) != 0) {
    LOGE_AT("ipod_tty_hm_set_attribs", 46, "error %d from tcgetattr", errno);
  } else {
    cfsetospeed(&t, B115200);
    cfsetispeed(&t, B115200);
    t.c_cflag = (t.c_cflag & ~CSIZE) | CS8 | CLOCAL | CREAD;
    t.c_cflag &= ~(PARENB | PARODD | CSTOPB | CRTSCTS);
    t.c_iflag = 0;
    t.c_lflag = 0;
    t.c_oflag = 0;  // bytes leave as they are
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 5;
    if (tcsetattr(fd, TCSANOW, &t) != 0)
      LOGE_AT("ipod_tty_hm_set_attribs", 77, "error %d from tcsetattr", errno);
  }
  if (tcgetattr(fd, &t) != 0) {
    LOGE_AT("ipod_tty_hm_set_blocking", 90, "error %d from tggetattr", errno);
    return;
  }
  t.c_cc[VMIN] = 0;
  t.c_cc[VTIME] = 5;
  if (tcsetattr(fd, TCSANOW, &t) != 0)
    LOGE_AT("ipod_tty_hm_set_blocking", 98, "error %d setting term attributes", errno);
}

// ---- uevents

void poll_cb(evutil_socket_t, short, void*) {
  if (ipod_usb_search_disconnected(g_mon.ctx) == -1) core_timer_arm(g_mon.ctx, g_mon.poll_timer, 200);
}

std::string prop(const char* key) {
  char v[PROPERTY_VALUE_MAX] = {};
  property_get(key, v, "");
  return v;
}

void read_cb(evutil_socket_t fd, short, void* arg) {
  int kind = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  std::vector<uint8_t> buf(kMaxDatagram);
  for (;;) {
    uint32_t sender = 0;
    ssize_t n = netlink()->recv(fd, buf.data(), buf.size(), &sender);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        LOGE_AT("conn_eventcb", 171, "Got an error on the uevent connection: %s\n", strerror(errno));
      return;
    }
    if (n == 0) return;
    if (kind == 0)
      ipod_uevent_message(g_mon.ctx, reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n),
                          sender);
    else
      ipod_route_message(buf.data(), static_cast<size_t>(n), sender);
  }
}

const char* attr_name(const uint8_t* attrs, size_t len, unsigned short type, char* out,
                      size_t size) {
  out[0] = 0;
  size_t off = 0;
  while (off + sizeof(rtattr) <= len) {
    const auto* a = reinterpret_cast<const rtattr*>(attrs + off);
    if (a->rta_len < sizeof(rtattr) || a->rta_len > len - off) break;
    if (a->rta_type == type) {
      size_t n = a->rta_len - sizeof(rtattr);
      if (n >= size) n = size - 1;
      memcpy(out, attrs + off + RTA_ALIGN(sizeof(rtattr)), n);
      out[n] = 0;
      out[strnlen(out, n)] = 0;
      return out;
    }
    off += RTA_ALIGN(a->rta_len);
  }
  return out;
}

void msg_handler(const nlmsghdr* h) {
  const uint8_t* body = reinterpret_cast<const uint8_t*>(h) + NLMSG_HDRLEN;
  size_t body_len = h->nlmsg_len - NLMSG_HDRLEN;
  char name[IF_NAMESIZE + 1];
  switch (h->nlmsg_type) {
    case RTM_NEWLINK:
    case RTM_DELLINK: {
      if (body_len < sizeof(ifinfomsg)) return;
      ifinfomsg m;
      memcpy(&m, body, sizeof m);
      size_t off = NLMSG_ALIGN(sizeof m);
      attr_name(body + off, off < body_len ? body_len - off : 0, IFLA_IFNAME, name, sizeof name);
      ALOGI(h->nlmsg_type == RTM_NEWLINK ? "LINK : msg_handler: RTM_NEWLINK : %s\n"
                                         : "LINK : msg_handler: RTM_DELLINK : %s\n",
            name);
      ALOGI("LINK : ifinfomsg family=%d, type=%d, index=%d, flags=0x%x, change=0x%x\n",
            m.ifi_family, m.ifi_type, m.ifi_index, m.ifi_flags, m.ifi_change);
      ALOGI("LINK : netlink_link_state: Link %s %s\n", name,
            (m.ifi_flags & IFF_RUNNING) ? "Running" : "-");
      ALOGI("LINK : netlink_link_state: Link %s %s\n", name, (m.ifi_flags & IFF_UP) ? "Up" : "Down");
      break;
    }
    case RTM_NEWADDR:
    case RTM_DELADDR: {
      if (body_len < sizeof(ifaddrmsg)) return;
      ifaddrmsg m;
      memcpy(&m, body, sizeof m);
      size_t off = NLMSG_ALIGN(sizeof m);
      attr_name(body + off, off < body_len ? body_len - off : 0, IFA_LABEL, name, sizeof name);
      if (!name[0] && !if_indextoname(m.ifa_index, name)) name[0] = 0;
      ALOGI(h->nlmsg_type == RTM_NEWADDR ? "LINK : msg_handler: RTM_NEWADDR : %s\n"
                                         : "LINK : msg_handler: RTM_DELADDR : %s\n",
            name);
      ALOGI("LINK : ifaddrmsg family=%d, index=%d, flags=0x%x\n", m.ifa_family, m.ifa_index,
            m.ifa_flags);
      ALOGI("LINK : Address Family : %s", m.ifa_family == AF_INET6 ? "ipv6" : "ipv4");
      if (m.ifa_family == AF_INET6 && strcmp(name, "rndis0") == 0)
        ALOGI("LINK : Found rndis0(ipv6) device");
      break;
    }
    default:
      ALOGI("LINK : msg_handler: Unknown netlink nlmsg_type %d\n", h->nlmsg_type);
  }
}

}  // namespace

extern "C" {

void appledevd_netlink_install(const ipod_netlink_port* port) { g_netlink.store(port); }
const ipod_netlink_port* appledevd_netlink_kernel(void) { return &kKernel; }

void ipod_uevent_message(ipod_daemon_context* ctx, const char* bytes, size_t length,
                         uint32_t sender) {
  if (sender != 0) {
    ALOGW("uevent from port %u dropped: not the kernel", sender);
    return;
  }
  // Fields are zero-terminated; the last may not be.
  std::vector<std::string> fields;
  size_t pos = 0;
  while (pos < length) {
    size_t n = strnlen(bytes + pos, length - pos);
    fields.emplace_back(bytes + pos, n);
    pos += n + 1;
  }
  if (fields.empty()) return;
  const std::string& head = fields[0];
  ALOGI("UEVENT : %s", head.c_str());
  if (head.rfind("remove@", 0) == 0) {
    if (ipod_device_count(ctx) > 0) {
      ALOGI("UEVENT(Data) : %s", head.c_str());
      if (g_mon.poll_timer) core_timer_arm(ctx, g_mon.poll_timer, 100);
    }
    return;
  }
  if (head.rfind("change@", 0) != 0) return;
  std::string path = head.substr(7);
  ALOGI("UEVENT(Path) : %s", path.c_str());
  if (path != kGadgetPath) return;
  std::string configured = prop("carplay.usb.configured");
  for (size_t i = 1; i < fields.size(); i++) {
    ALOGI("UEVENT(msg) : %s", fields[i].c_str());
    if (fields[i] == "USB_STATE=DISCONNECTED") {
      ALOGI("USB Removed: %s\n", fields[i].c_str());
      if (configured == "true") {
        ALOGI("Removed IPOD\n");
        ctx->carplay_active = 0;
        ipod_broadcast_device_event(ctx, "disconnected_ipod_hostmode", nullptr, 0);
      }
      // The cable is gone: its TTY ends now, whatever another transport
      // brings meanwhile.
      if (g_mon.tty) end_tty("uevent_read");
      if (configured == "true") return;
      break;
    }
  }
  for (size_t i = 1; i < fields.size(); i++) {
    if (fields[i] != "USB_STATE=CONFIGURED") continue;
    ALOGI("USB Configured: %s\n", fields[i].c_str());
    std::string config = prop("sys.usb.config");
    if (config == "carplay_bkm" || config == "carplay_connect_bkm") {
      // Its removal is told by it: written again until it holds.
      hu_property_set_state("carplay.usb.configured", "true");
      ipod_tty_hostmode_init(ctx);
    }
    break;
  }
}

void ipod_route_message(const uint8_t* bytes, size_t length, uint32_t sender) {
  if (sender != 0) {
    ALOGW("route message from port %u dropped: not the kernel", sender);
    return;
  }
  size_t off = 0;
  while (length - off >= sizeof(nlmsghdr)) {
    nlmsghdr h;
    memcpy(&h, bytes + off, sizeof h);
    if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > length - off) break;
    if (h.nlmsg_type == NLMSG_DONE) break;
    if (h.nlmsg_type == NLMSG_ERROR) {
      ALOGI("LINK : read_netlink: Message is an error - decode TBD\n");
      break;
    }
    // An aligned copy, so the handler reads only within this message.
    std::vector<uint8_t> msg(bytes + off, bytes + off + h.nlmsg_len);
    msg_handler(reinterpret_cast<const nlmsghdr*>(msg.data()));
    off += NLMSG_ALIGN(h.nlmsg_len);
    if (off > length) break;
  }
}

void ipod_tty_hostmode_init(ipod_daemon_context* ctx) {
  ALOGI("ipod_tty_hostmode_init");
  if (g_mon.tty) {
    ALOGW("host-mode TTY already running");
    return;
  }
  ipod_device_session* d = ipod_device_add(ctx);
  if (!d) return;
  d->usb_vendor_id = d->usb_product_id = 0;
  ipod_device_text_set(d, d->serial, "N/A");
  ipod_device_text_set(d, d->name, "IPod-USB-Host");
  d->transport = IPOD_TRANSPORT_USB;
  d->usb_host_mode = 1;
  ipod_device_create_link(d);
  bool no_host_role = false;
  if (ctx->usb_host.ipod_to_host_mode && ctx->usb_host.ipod_to_host_mode() < 0) {
    no_host_role = true;
    ctx->carplay_active = 0;
    // Only an earlier USB record goes: a socket device belongs to its
    // connection, which would keep using a removed record.
    ipod_device_session* older = d->next;
    if (older && older->transport == IPOD_TRANSPORT_USB) ipod_device_remove(ctx, older);
    to_device_mode(ctx);
    ipod_broadcast_device_event(ctx, "disconnected_ipod_hostmode", nullptr, 0);
    ALOGI("####### Failed while waiting for ttyIAP20");
  }
  ALOGI("... Starting the TTY layer\n");
  std::string path = hu::path("/dev/ttyIAP20");
  int fd = open(path.c_str(), O_RDWR | O_SYNC | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    LOGE_AT("ipod_tty_hostmode_init", 297, "error %d opening %s: %s", e, "/dev/ttyIAP20", strerror(e));
    // A device without transport would stay listed for good.
    ALOGW("host-mode device %u removed: no TTY", d->id);
    ipod_device_remove(ctx, d);
    return;
  }
  set_attribs(fd);
  evutil_make_socket_nonblocking(fd);
  g_mon.ctx = ctx;
  g_mon.tty_device = d;
  g_mon.tty = bufferevent_socket_new(ctx->base, fd, BEV_OPT_CLOSE_ON_FREE);
  ipod_device_writer_attach(d, fd, tty_dropped, nullptr);
  bufferevent_setcb(g_mon.tty, tty_read, nullptr, tty_events, nullptr);
  bufferevent_enable(g_mon.tty, EV_READ);
  if (no_host_role) {
    g_mon.keepalive = event_new(ctx->base, -1, 0, keepalive_cb, nullptr);
    if (g_mon.keepalive) core_timer_arm(ctx, g_mon.keepalive, 100);
  }
  ipod_device_attach_link(d);
  call_connected(ctx, d);
  ALOGI("Added new ipod device in USB host mode\n");
  ALOGI("Total device: %d\n", ipod_device_count(ctx));
}

int ipod_monitor_start(ipod_daemon_context* ctx, ipod_device_cb con, ipod_device_cb dis,
                       ipod_role_switch_cb third) {
  g_mon.ctx = ctx;
  g_mon.connected = con;
  g_mon.disconnected = dis;
  g_mon.third = third;
  g_mon.poll_timer = event_new(ctx->base, -1, 0, poll_cb, nullptr);
  ALOGD("UEvent monitoring started.");
  const ipod_netlink_port* nl = netlink();
  int fd = nl->open(0);
  if (fd == -1) {
    LOGE_AT("ipod_monitor_init", 288, "Unable to create uevent socket: %s\n", strerror(errno));
    return 1;
  }
  if (fd < 0) {
    LOGE_AT("ipod_monitor_init", 293, "Unable to bind uevent socket: %s\n", strerror(errno));
    return -1;
  }
  evutil_make_socket_nonblocking(fd);
  g_mon.uevent_fd = fd;
  g_mon.uevent_ev = event_new(ctx->base, fd, EV_READ | EV_PERSIST, read_cb, reinterpret_cast<void*>(0));
  event_add(g_mon.uevent_ev, nullptr);
  fd = nl->open(1);
  if (fd == -1) {
    LOGE_AT("ipod_monitor_init", 303, "Unable to create uevent socket: %s\n", strerror(errno));
    return 1;
  }
  if (fd < 0) {
    LOGE_AT("ipod_monitor_init", 315, "Unable to bind route socket: %s\n", strerror(errno));
    return -1;
  }
  evutil_make_socket_nonblocking(fd);
  g_mon.route_fd = fd;
  g_mon.route_ev = event_new(ctx->base, fd, EV_READ | EV_PERSIST, read_cb, reinterpret_cast<void*>(1));
  event_add(g_mon.route_ev, nullptr);
  return 0;
}

void ipod_monitor_end(ipod_daemon_context* ctx) {
  if (g_mon.poll_timer) {
    core_timer_cancel(ctx, g_mon.poll_timer);
    event_free(g_mon.poll_timer);
  }
  for (struct event* e : {g_mon.uevent_ev, g_mon.route_ev})
    if (e) event_free(e);
  for (int fd : {g_mon.uevent_fd, g_mon.route_fd})
    if (fd >= 0) close(fd);
  if (g_mon.keepalive) {
    core_timer_cancel(ctx, g_mon.keepalive);
    event_free(g_mon.keepalive);
  }
  // The host-mode device stays for the shutdown to free; its TTY closes here.
  if (g_mon.tty_device) ipod_device_writer_detach(g_mon.tty_device);
  if (g_mon.tty) bufferevent_free(g_mon.tty);
  g_mon = Monitor{};
}

}  // extern "C"
