// The simulated USB bus and the injecting netlink port.
#include "usbsim/bus.h"
#include <cutils/sockets.h>
#include <hu/allocspare.h>

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>

namespace usbsim {
namespace {

// What an open hands out. The Dev it points to is never deleted, so a handle stays usable after
// its device has left the bus.
struct Handle {
  Bus::Dev* dev;
};

Bus::Dev* dev_of(void* d) { return static_cast<Bus::Dev*>(d); }
Bus& bus() { return Bus::get(); }

int init(void** ctx) {
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.mu);
  // A failure is used up by one init: the flag clears itself and the next call succeeds.
  if (b.init_fails) {
    b.init_fails = false;
    return USBPORT_ERROR_OTHER;
  }
  b.ctxs++;
  *ctx = &b;
  return 0;
}
void exit_ctx(void*) {
  std::lock_guard<std::mutex> lk(bus().mu);
  bus().ctxs--;
}
ssize_t list(void*, void*** out) {
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.mu);
  std::vector<Bus::Dev*> present;
  for (Bus::Dev* d : b.devices)
    if (d->present) present.push_back(d);
  // One slot more than there are devices, zeroed by calloc, so the array also ends in a null
  // pointer. free_list releases just the array; the devices stay with the bus.
  auto** l = static_cast<void**>(calloc(present.size() + 1, sizeof(void*)));
  for (size_t i = 0; i < present.size(); i++) l[i] = present[i];
  *out = l;
  return static_cast<ssize_t>(present.size());
}
void free_list(void** l) { free(l); }
int descriptor(void* d, usbport_device_descriptor* out) {
  *out = {dev_of(d)->spec.vendor, dev_of(d)->spec.product, 3, 2};
  return 0;
}
uint8_t bus_number(void* d) { return dev_of(d)->spec.bus; }
uint8_t address(void* d) { return dev_of(d)->spec.address; }
int open_dev(void* d, void** h) {
  std::lock_guard<std::mutex> lk(bus().mu);
  // A list taken earlier may still name a device that has since left, so presence is checked again
  // here.
  if (!dev_of(d)->present) return USBPORT_ERROR_NO_DEVICE;
  bus().handles++;
  *h = new Handle{dev_of(d)};
  return 0;
}
void close_dev(void* h) {
  std::lock_guard<std::mutex> lk(bus().mu);
  bus().handles--;
  delete static_cast<Handle*>(h);
}
int string_ascii(void* h, uint8_t index, unsigned char* data, int len) {
  const DeviceSpec& s = static_cast<Handle*>(h)->dev->spec;
  const std::string& t = index == 3 ? s.serial : s.product_name;
  // Keeps one byte for the closing zero, so len must be at least 1. With len 5, "SIMSERIAL" gives
  // "SIMS" and a return value of 4.
  int n = std::min<int>(static_cast<int>(t.size()), len - 1);
  memcpy(data, t.data(), n);
  data[n] = 0;
  return n;
}
int get_config(void* h, int* c) {
  std::lock_guard<std::mutex> lk(bus().mu);
  *c = static_cast<Handle*>(h)->dev->spec.configuration;
  return 0;
}
int set_config(void* h, int c) {
  std::lock_guard<std::mutex> lk(bus().mu);
  static_cast<Handle*>(h)->dev->spec.configuration = c;
  return 0;
}
int interfaces(void* d) {
  std::lock_guard<std::mutex> lk(bus().mu);
  // Configuration 0 is the unconfigured state, in which a device has no interfaces to report.
  return dev_of(d)->spec.configuration == 0 ? USBPORT_ERROR_NOT_FOUND : 1;
}
int driver_active(void*, int) { return 0; }
int detach(void*, int) { return 0; }
usbport_transfer* alloc_transfer() {
  // Zeroed, so buffer and callback are null until the caller sets them; free_transfer and events()
  // both accept that.
  return static_cast<usbport_transfer*>(calloc(1, sizeof(usbport_transfer)));
}
// As libusb: a transfer that is still submitted (also a cancelled one whose
// callback has not run yet) must not be freed; doing so is counted.
void free_transfer(usbport_transfer* t) {
  if (!t) return;
  {
    Bus& b = bus();
    std::lock_guard<std::mutex> lk(b.mu);
    auto it = std::find(b.pending.begin(), b.pending.end(), t);
    if (it != b.pending.end()) {
      b.freed_in_flight++;
      // Taken off both lists before the memory goes, otherwise the next events() would follow a
      // dangling pointer.
      b.pending.erase(it);
      b.cancelled.erase(std::remove(b.cancelled.begin(), b.cancelled.end(), t), b.cancelled.end());
    }
  }
  // The buffer goes with its transfer, so it must come from malloc or be null.
  free(t->buffer);
  free(t);
}
// Only records and queues the request; the outcome is decided later in events(). A submission
// refused as busy or for a missing device leaves no record and is not queued.
int submit(usbport_transfer* t) {
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.mu);
  if (b.busy > 0) {
    b.busy--;
    return USBPORT_ERROR_BUSY;
  }
  Bus::Dev* d = static_cast<Handle*>(t->handle)->dev;
  if (!d->present) return USBPORT_ERROR_NO_DEVICE;
  Request r{d->spec.bus, d->spec.address, {}, {}};
  // The buffer starts with the 8-byte setup packet and the data follows, so length must be at
  // least 8. A length of 12 records 4 data bytes.
  memcpy(r.setup, t->buffer, 8);
  r.data.assign(t->buffer + 8, t->buffer + t->length);
  b.log.add(r);
  b.pending.push_back(t);
  return 0;
}
// As libusb: the cancelled transfer completes with CANCELLED at the next
// round of event handling, not at once.
int cancel(usbport_transfer* t) {
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.mu);
  // A transfer that is not pending, or was already cancelled, gets NOT_FOUND, so it stands in the
  // cancelled list at most once.
  if (std::find(b.pending.begin(), b.pending.end(), t) == b.pending.end() ||
      std::find(b.cancelled.begin(), b.cancelled.end(), t) != b.cancelled.end())
    return USBPORT_ERROR_NOT_FOUND;
  // Only marked here: it stays in pending, and so counts as in flight, until events() completes
  // it.
  b.cancelled.push_back(t);
  return 0;
}
// Completes what the devices answer; callbacks run outside the lock.
int events(void*) {
  Bus& b = bus();
  std::vector<usbport_transfer*> done;
  {
    std::lock_guard<std::mutex> lk(b.mu);
    for (auto it = b.pending.begin(); it != b.pending.end();) {
      usbport_transfer* t = *it;
      // Looked up before the device's answer, so that even a role switch that is never answered
      // ends once it is cancelled.
      auto c = std::find(b.cancelled.begin(), b.cancelled.end(), t);
      if (c != b.cancelled.end()) {
        b.cancelled.erase(c);
        t->status = USBPORT_TRANSFER_CANCELLED;
        t->actual_length = 0;
        done.push_back(t);
        it = b.pending.erase(it);
        continue;
      }
      Bus::Dev* d = static_cast<Handle*>(t->handle)->dev;
      // The first two setup bytes, request type and request number, pick out the role switch.
      // Other requests complete normally.
      bool role = t->buffer[0] == 0x40 && t->buffer[1] == 0x51;
      if (role && d->spec.role_switch == RoleSwitch::Unanswered) {
        // Left in pending, so each later round meets it again until it is cancelled, freed or
        // dropped by reset().
        ++it;
        continue;
      }
      t->status = USBPORT_TRANSFER_COMPLETED;
      // length counts the setup packet, actual_length only the data: 12 becomes 4.
      t->actual_length = t->length - 8;
      if (role && d->spec.role_switch == RoleSwitch::Stalled) t->status = USBPORT_TRANSFER_STALL;
      // Only a switch that succeeded takes the device away; a stalled one leaves it present. Later
      // opens and submissions get NO_DEVICE, while transfers already queued are still completed.
      if (role && t->status == USBPORT_TRANSFER_COMPLETED && d->spec.leaves_on_switch)
        d->present = false;
      done.push_back(t);
      it = b.pending.erase(it);
    }
  }
  // A callback may submit, cancel or free a transfer, and each of these takes the mutex, which is
  // not recursive. The transfers have already left pending, so freeing one in its callback is not
  // counted as in flight.
  for (usbport_transfer* t : done)
    if (t->callback) t->callback(t);
  return 0;
}

// Filled by position: the entries must keep the order of the fields in ipod_usb_port.
const ipod_usb_port kPort = {init,       exit_ctx,   list,          free_list,     descriptor,
                             bus_number, address,    open_dev,      close_dev,     string_ascii,
                             get_config, set_config, interfaces,    driver_active, detach,
                             alloc_transfer, free_transfer, submit, cancel,        events};

// ---- netlink injection

// Built on first use: a preloaded library installs before static constructors run.
std::string& g_dir() {
  static std::string* d = new std::string;
  return *d;
}

// Used by both nl_open and inject, so that the two ends agree on the path.
std::string sock_path(const std::string& dir, int kind) {
  return dir + (kind == 0 ? "/uevent.sock" : "/route.sock");
}

int nl_open(int kind) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::string p = sock_path(g_dir(), kind);
  // sun_path holds 108 bytes on Linux. With the 12 characters of "/uevent.sock" and the closing
  // zero, dir can have at most 95 characters before the path is cut.
  snprintf(a.sun_path, sizeof a.sun_path, "%s", p.c_str());
  // One daemon's at a time: a live one keeps it, a dead one's file is replaced.
  if (hu_local_bind(fd, reinterpret_cast<sockaddr_un*>(&a), sizeof a) < 0) {
    close(fd);
    return -2;
  }
  return fd;
}

ssize_t nl_recv(int fd, void* buf, size_t size, uint32_t* sender) {
  hu::AllocSpare spare;  // the simulated kernel's buffer, not the daemon's
  // Four bytes more than the caller's buffer, for the sender's port id in front, so a message of
  // the full size still fits.
  std::vector<uint8_t> b(size + 4);
  // Does not wait: with nothing queued it returns -1 and errno is EAGAIN.
  ssize_t n = recv(fd, b.data(), b.size(), MSG_DONTWAIT);
  if (n < 0) return n;
  if (n < 4) {
    *sender = 0;
    return 0;
  }
  memcpy(sender, b.data(), 4);
  // Strips the port id: a datagram of 24 bytes hands over 20, which is also the return value.
  memcpy(buf, b.data() + 4, static_cast<size_t>(n - 4));
  return n - 4;
}

[[maybe_unused]] const ipod_netlink_port kNetlink = {nl_open, nl_recv};  // unused without the daemon

}  // namespace

Bus& Bus::get() {
  static Bus* b = new Bus;  // lives for the process: handles may outlive tests
  return *b;
}

// Open handles and contexts keep their counts, because their holders still have to close them.
// Pending transfers are forgotten without a callback and remain their owner's to free.
void Bus::reset() {
  std::lock_guard<std::mutex> lk(mu);
  for (Dev* d : devices) d->present = false;  // handles may still point at them
  log.clear();
  pending.clear();
  cancelled.clear();
  freed_in_flight = 0;
  busy = 0;
  init_fails = false;
}

void Bus::add(const DeviceSpec& spec) {
  std::lock_guard<std::mutex> lk(mu);
  // Adding the same bus and address again makes a new Dev; the earlier one stays in the list.
  devices.push_back(new Dev{spec, true});
}

void Bus::remove(uint8_t b, uint8_t a) {
  std::lock_guard<std::mutex> lk(mu);
  for (Dev* d : devices)
    if (d->spec.bus == b && d->spec.address == a) d->present = false;
}

void Bus::busy_next(int n) {
  std::lock_guard<std::mutex> lk(mu);
  busy = n;
}
void Bus::fail_init(bool fail) {
  std::lock_guard<std::mutex> lk(mu);
  init_fails = fail;
}
std::vector<Request> Bus::requests() {
  std::lock_guard<std::mutex> lk(mu);
  return log.list();
}
void Bus::set_record_limit(size_t n) {
  std::lock_guard<std::mutex> lk(mu);
  log.set_limit(n);
}
int Bus::transfers_freed_in_flight() {
  std::lock_guard<std::mutex> lk(mu);
  return freed_in_flight;
}
int Bus::open_handles() {
  std::lock_guard<std::mutex> lk(mu);
  return handles;
}
int Bus::contexts() {
  std::lock_guard<std::mutex> lk(mu);
  return ctxs;
}
int Bus::configuration_of(uint8_t b, uint8_t a) {
  std::lock_guard<std::mutex> lk(mu);
  // Newest first, so an address used twice answers for its latest device. Devices that have left
  // are included, which lets a test read the configuration afterwards; -1 means no match.
  for (auto it = devices.rbegin(); it != devices.rend(); ++it)
    if ((*it)->spec.bus == b && (*it)->spec.address == a) return (*it)->spec.configuration;
  return -1;
}
const ipod_usb_port* Bus::port() { return &kPort; }
#ifndef USBSIM_NO_DAEMON
void Bus::install() { appledevd_usbport_install(&kPort); }

void netlink_install(const std::string& dir) {
  // Set before the port is installed, since nl_open builds its path from it.
  g_dir() = dir;
  appledevd_netlink_install(&kNetlink);
}
#endif

bool inject(const std::string& dir, int kind, uint32_t sender, const std::vector<uint8_t>& message) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  snprintf(a.sun_path, sizeof a.sun_path, "%s", sock_path(dir, kind).c_str());
  std::vector<uint8_t> b(4);
  memcpy(b.data(), &sender, 4);
  b.insert(b.end(), message.begin(), message.end());
  // With no socket bound at the path sendto fails, and the length comparison below turns that into
  // false.
  ssize_t n = sendto(fd, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  close(fd);
  return n == static_cast<ssize_t>(b.size());
}

std::vector<uint8_t> uevent(const std::vector<std::string>& fields) {
  std::vector<uint8_t> out;
  for (const std::string& f : fields) {
    out.insert(out.end(), f.begin(), f.end());
    // The zero follows the last field too: "a@b" and "X=1" give 8 bytes.
    out.push_back(0);
  }
  return out;
}

}  // namespace usbsim
