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
#include <appledevd/config.h>
#include <hu/clock.h>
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

#include <algorithm>
#include <atomic>
#include <new>
#include <string>
#include <string_view>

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
  // A phone on the TTY that could not be set up for a shortage (a thread,
  // memory, a descriptor) is set up again after a rest while the gadget
  // stays configured; the shortage is logged as it begins and as it ends.
  struct event* retry = nullptr;
  bool wanted = false;  // from the TTY's start to the gadget's unplug
  bool open_failed = false;  // the last try could not open the TTY
  // The CarPlay flag that could not be stored for want of memory: written
  // again at the retry.
  bool flag_again = false;
  // Gadget reports that could not be judged for want of memory to read the
  // properties they depend on, and those that came after them: judged in
  // their order after a rest.
  struct event* again = nullptr;
  struct Kept {
    char bytes[kMaxDatagram];
    size_t size;
  } kept[4];
  size_t kept_head = 0, kept_count = 0;
  int64_t short_since_ns = -1;
  unsigned refused = 0;
};
Monitor g_mon;

constexpr int64_t kTtyRetryMs = 1000;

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

// Stops setting the TTY's phone up again: it was set up, or the cable went.
void retry_cancel(ipod_daemon_context* ctx) {
  if (g_mon.retry) core_timer_cancel(ctx, g_mon.retry);
}

// The phone on the TTY could not be set up for want of `doing`: tried
// again after a rest (one line as the shortage begins).
void tty_short_of(ipod_daemon_context* ctx, const char* doing, int err) {
  g_mon.refused++;
  if (g_mon.short_since_ns < 0) {
    g_mon.short_since_ns = hu_clock_monotonic_ns();
    ALOGW("host-mode TTY: cannot %s: %s; set up again every %lld ms until it passes", doing,
          strerror(err), static_cast<long long>(kTtyRetryMs));
  }
  if (g_mon.retry) core_timer_arm(ctx, g_mon.retry, kTtyRetryMs);
}

// Set up after a shortage: its end, with the tries it took.
void tty_short_ended() {
  if (g_mon.short_since_ns < 0) return;
  ALOGI("host-mode TTY: phone set up after %lld ms (%u tries failed meanwhile)",
        static_cast<long long>((hu_clock_monotonic_ns() - g_mon.short_since_ns) / 1000000),
        g_mon.refused);
  g_mon.short_since_ns = -1;
  g_mon.refused = 0;
}

// The CarPlay flag: stored, or kept to be written again (its removal is
// told by it). The store's own failures are written again by the store.
void set_configured_flag(ipod_daemon_context* ctx) {
  errno = 0;
  g_mon.flag_again = hu_property_set_state("carplay.usb.configured", "true") != 0 && errno == ENOMEM;
  if (g_mon.flag_again && g_mon.retry) core_timer_arm(ctx, g_mon.retry, kTtyRetryMs);
}

// The TTY opens now (tried and closed again at once).
bool tty_opens() {
  int fd = -1;
  try {
    fd = open(hu::path("/dev/ttyIAP20").c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  } catch (const std::bad_alloc&) {
  }
  if (fd < 0) return false;
  close(fd);
  return true;
}

void retry_cb(evutil_socket_t, short, void*) {
  ipod_daemon_context* ctx = g_mon.ctx;
  if (!ctx) return;
  if (g_mon.flag_again) set_configured_flag(ctx);
  if (g_mon.tty || !g_mon.wanted) return;
  if (g_mon.open_failed && !tty_opens()) {
    g_mon.refused++;
    if (g_mon.retry) core_timer_arm(ctx, g_mon.retry, kTtyRetryMs);
    return;
  }
  ipod_tty_hostmode_init(ctx);
}

bool judge_gadget_report(ipod_daemon_context* ctx, const char* bytes, size_t length);

// Judges the kept reports in order, up to one that still cannot be.
void judge_kept(ipod_daemon_context* ctx) {
  while (g_mon.kept_count > 0) {
    const Monitor::Kept& k = g_mon.kept[g_mon.kept_head];
    if (!judge_gadget_report(ctx, k.bytes, k.size)) {
      if (g_mon.again) core_timer_arm(ctx, g_mon.again, 200);
      return;
    }
    g_mon.kept_head = (g_mon.kept_head + 1) % std::size(g_mon.kept);
    g_mon.kept_count--;
  }
}

void keep(const char* bytes, size_t length) {
  if (g_mon.kept_count == 0)
    ALOGW("gadget report kept: no memory to read its properties; judged again after a rest");
  if (g_mon.kept_count == std::size(g_mon.kept)) {
    ALOGE("gadget report dropped: %zu wait already", g_mon.kept_count);
    g_mon.kept_head = (g_mon.kept_head + 1) % std::size(g_mon.kept);
    g_mon.kept_count--;
  }
  Monitor::Kept& k = g_mon.kept[(g_mon.kept_head + g_mon.kept_count) % std::size(g_mon.kept)];
  k.size = std::min(length, sizeof k.bytes);
  memcpy(k.bytes, bytes, k.size);
  g_mon.kept_count++;
}

void again_cb(evutil_socket_t, short, void*) {
  if (g_mon.ctx) judge_kept(g_mon.ctx);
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

void read_cb(evutil_socket_t fd, short, void* arg) {
  int kind = static_cast<int>(reinterpret_cast<intptr_t>(arg));
  // The loop thread's alone: a datagram read allocates nothing.
  static uint8_t buf[kMaxDatagram];
  for (;;) {
    uint32_t sender = 0;
    ssize_t n = netlink()->recv(fd, buf, sizeof buf, &sender);
    if (n < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
        LOGE_AT("conn_eventcb", 171, "Got an error on the uevent connection: %s\n", strerror(errno));
      return;
    }
    if (n == 0) return;
    if (kind == 0)
      ipod_uevent_message(g_mon.ctx, reinterpret_cast<char*>(buf), static_cast<size_t>(n), sender);
    else
      ipod_route_message(buf, static_cast<size_t>(n), sender);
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

// The gadget's report: false when it cannot be judged now (no memory to
// read the properties it depends on), nothing of it done.
bool judge_gadget_report(ipod_daemon_context* ctx, const char* bytes, size_t length) {
  auto field_at = [&](size_t pos) { return std::string_view(bytes + pos, strnlen(bytes + pos, length - pos)); };
  auto each_field = [&](auto fn) {
    for (size_t pos = 0; pos < length;) {
      std::string_view f = field_at(pos);
      if (pos > 0 && !fn(f)) return;
      pos += f.size() + 1;
    }
  };
  char configured[PROPERTY_VALUE_MAX] = {}, config[PROPERTY_VALUE_MAX] = {};
  errno = 0;
  property_get("carplay.usb.configured", configured, "");
  if (errno != ENOMEM) property_get("sys.usb.config", config, "");
  if (errno == ENOMEM) return false;
  const bool was_configured = strcmp(configured, "true") == 0;
  bool removed = false;
  each_field([&](std::string_view f) {
    ALOGI("UEVENT(msg) : %.*s", static_cast<int>(f.size()), f.data());
    if (f != "USB_STATE=DISCONNECTED") return true;
    ALOGI("USB Removed: %.*s\n", static_cast<int>(f.size()), f.data());
    if (was_configured) {
      ALOGI("Removed IPOD\n");
      ctx->carplay_active = 0;
      ipod_broadcast_device_event(ctx, "disconnected_ipod_hostmode", nullptr, 0);
    }
    // The cable is gone: its TTY ends now, whatever another transport
    // brings meanwhile; a phone waiting to be set up again went with it.
    retry_cancel(ctx);
    g_mon.wanted = false;
    g_mon.open_failed = false;
    g_mon.flag_again = false;
    g_mon.short_since_ns = -1;
    g_mon.refused = 0;
    if (g_mon.tty) end_tty("uevent_read");
    removed = true;
    return false;
  });
  if (removed && was_configured) return true;
  each_field([&](std::string_view f) {
    if (f != "USB_STATE=CONFIGURED") return true;
    ALOGI("USB Configured: %.*s\n", static_cast<int>(f.size()), f.data());
    if (strcmp(config, "carplay_bkm") == 0 || strcmp(config, "carplay_connect_bkm") == 0) {
      // Its removal is told by it: written again until it holds.
      set_configured_flag(ctx);
      ipod_tty_hostmode_init(ctx);
    }
    return false;
  });
  return true;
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
  // Fields are zero-terminated; the last may not be. Read in place: a
  // message in hand is never lost for want of memory.
  if (length == 0) return;
  const std::string_view head(bytes, strnlen(bytes, length));
  ALOGI("UEVENT : %.*s", static_cast<int>(head.size()), head.data());
  if (head.substr(0, 7) == "remove@") {
    if (ipod_device_count(ctx) > 0) {
      ALOGI("UEVENT(Data) : %.*s", static_cast<int>(head.size()), head.data());
      if (g_mon.poll_timer) core_timer_arm(ctx, g_mon.poll_timer, 100);
    }
    return;
  }
  if (head.substr(0, 7) != "change@") return;
  const std::string_view path = head.substr(7);
  ALOGI("UEVENT(Path) : %.*s", static_cast<int>(path.size()), path.data());
  if (path != kGadgetPath) return;
  // Reports wait behind those kept before them: their order is the cable's.
  if (g_mon.kept_count > 0) {
    keep(bytes, length);
    judge_kept(ctx);
  } else if (!judge_gadget_report(ctx, bytes, length)) {
    keep(bytes, length);
    if (g_mon.again) core_timer_arm(ctx, g_mon.again, 200);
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
    // An aligned copy, so the handler reads only within this message (a
    // datagram's size at most: what the socket reads; it is only logged).
    alignas(nlmsghdr) uint8_t msg[kMaxDatagram];
    if (h.nlmsg_len <= sizeof msg) {
      memcpy(msg, bytes + off, h.nlmsg_len);
      msg_handler(reinterpret_cast<const nlmsghdr*>(msg));
    }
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
  g_mon.ctx = ctx;
  g_mon.wanted = true;
  ipod_device_session* d = ipod_device_add(ctx);
  if (!d) {
    // The device limit, or a record that could not be had (tried again).
    if (config_get_max_devices() <= 0 || ipod_device_count(ctx) < config_get_max_devices())
      tty_short_of(ctx, "keep the phone", ENOMEM);
    return;
  }
  d->usb_vendor_id = d->usb_product_id = 0;
  ipod_device_text_set(d, d->serial, "N/A");
  ipod_device_text_set(d, d->name, "IPod-USB-Host");
  d->transport = IPOD_TRANSPORT_USB;
  d->usb_host_mode = 1;
  errno = ENOMEM;
  if (!ipod_device_create_link(d)) {
    // Taken as iAP1 it would stay listed unserved: none is listed.
    const int e = errno;
    ipod_device_remove(ctx, d);
    tty_short_of(ctx, "start the phone's link", e);
    return;
  }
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
  int fd = -1;
  try {
    fd = open(hu::path("/dev/ttyIAP20").c_str(), O_RDWR | O_SYNC | O_NOCTTY | O_CLOEXEC);
  } catch (const std::bad_alloc&) {
    errno = ENOMEM;  // no memory for its path
  }
  if (fd < 0) {
    int e = errno;
    LOGE_AT("ipod_tty_hostmode_init", 297, "error %d opening %s: %s", e, "/dev/ttyIAP20", strerror(e));
    // A device without transport would stay listed for good.
    ALOGW("host-mode device %u removed: no TTY", d->id);
    ipod_device_remove(ctx, d);
    // Opened again after a rest while the gadget stays configured (the
    // phone's cable is there); those tries are silent until one opens it.
    g_mon.open_failed = true;
    tty_short_of(ctx, "open the TTY", e);
    return;
  }
  g_mon.open_failed = false;
  set_attribs(fd);
  evutil_make_socket_nonblocking(fd);
  struct bufferevent* bev = bufferevent_socket_new(ctx->base, fd, BEV_OPT_CLOSE_ON_FREE);
  struct event* keepalive = no_host_role ? event_new(ctx->base, -1, 0, keepalive_cb, nullptr) : nullptr;
  if (!bev || (no_host_role && !keepalive) || !ipod_device_writer_attach(d, fd, tty_dropped, nullptr)) {
    // No memory for its buffers or events: the phone is set up again after
    // a rest, with nothing of this try kept.
    ipod_device_writer_detach(d);
    if (keepalive) event_free(keepalive);
    if (bev)
      bufferevent_free(bev);  // closes the TTY
    else
      close(fd);
    ipod_device_remove(ctx, d);
    to_device_mode(ctx);
    tty_short_of(ctx, "keep the TTY's buffers", ENOMEM);
    return;
  }
  tty_short_ended();
  g_mon.tty_device = d;
  g_mon.tty = bev;
  bufferevent_setcb(g_mon.tty, tty_read, nullptr, tty_events, nullptr);
  bufferevent_enable(g_mon.tty, EV_READ);
  if (keepalive) {
    g_mon.keepalive = keepalive;
    core_timer_arm(ctx, g_mon.keepalive, 100);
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
  g_mon.retry = event_new(ctx->base, -1, 0, retry_cb, nullptr);
  g_mon.again = event_new(ctx->base, -1, 0, again_cb, nullptr);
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
  for (struct event* t : {g_mon.poll_timer, g_mon.retry, g_mon.again}) {
    if (!t) continue;
    core_timer_cancel(ctx, t);
    event_free(t);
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
