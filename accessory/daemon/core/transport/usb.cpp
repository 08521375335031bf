// USB: usbfs check, role switch of an Apple device, HID writes of USB
// device-mode devices and the search for devices that left the bus.
#define LOG_TAG "appledevd"
#include <appledevd/devices.h>
#include <appledevd/transports.h>
#include <appledevd/usb.h>
#include <dirent.h>
#include <errno.h>
#include <hu/clock.h>
#include <hu/pathroot.h>
#include <log/log.h>
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>

namespace {

// Drives USB devices through the table of bus calls from port(): asks an Apple device to switch
// roles, writes HID reports, and drops the records of devices that left the bus. A device's USB
// state hangs off its session as d->io->usb, made on first use by ipod_usb_of and torn down by
// ipod_usb_free. The role switch and the HID writes share one control transfer in that state, and
// its callbacks run while bus events are handled. Writes wait in a queue under queue_mutex, and
// the end of one report sends the next.
#define LOGE_AT(fn, line, ...)  \
  do {                          \
    ALOGE(__VA_ARGS__);         \
    ALOGE("  %s:%d", fn, line); \
  } while (0)

constexpr uint16_t kApple = 1452;
// Status of a submitted transfer until its callback has run.
constexpr int kInFlight = -1;
// Event rounds a cancelled transfer's callback is waited for.
constexpr int kCancelRounds = 100;
// A busy control request is sent again; this many times at most.
constexpr int kBusyRetries = 1000;

const ipod_usb_port* port() { return appledevd_usbport(); }

// Only the high byte of the product id is compared, so the range 0x1200 to 0x12FF matches: 0x12A8
// >> 8 is 0x12, while 0x1300 gives 0x13 and is passed over.
bool is_apple(const usbport_device_descriptor& d) {
  return d.vendor_id == kApple && (d.product_id >> 8) == 0x12;
}

bool usbfs_present(const char* dir) {
  std::string p = hu::path(dir);
  DIR* d = opendir(p.c_str());
  if (!d) return false;
  bool found = false;
  while (struct dirent* e = readdir(d)) {
    // Names with a leading dot do not count, so a directory that exists but holds only "." and
    // ".." is reported as no usbfs.
    if (e->d_name[0] != '.') {
      found = true;
      break;
    }
  }
  closedir(d);
  return found;
}

usbport_transfer* control_of(ipod_usb_device* u) {
  // Allocated on first need and then reused. Null means the allocation failed; the next call tries
  // again, also after a failed submit has cleared the pointer.
  if (!u->control) u->control = port()->alloc_transfer();
  return u->control;
}

// Writes the 8-byte setup packet that heads a control transfer. USB wants its 16-bit fields low
// byte first, so they are split by hand: value 0x0205 becomes 05 02 in b[2] and b[3], whatever the
// host's byte order.
void set_setup(uint8_t* b, uint8_t type, uint8_t request, uint16_t value, uint16_t index,
               uint16_t length) {
  b[0] = type;
  b[1] = request;
  b[2] = value & 0xFF;
  b[3] = value >> 8;
  b[4] = index & 0xFF;
  b[5] = index >> 8;
  b[6] = length & 0xFF;
  b[7] = length >> 8;
}

void role_switch_done(usbport_transfer* t) {
  auto* d = static_cast<ipod_device_session*>(t->user_data);
  ipod_usb_device* u = ipod_usb_of(d);
  // This ends the wait in send_reverse_role, which polls transfer_status while it is -1.
  u->transfer_status = t->status;
  if (t->status == USBPORT_TRANSFER_COMPLETED) {
    ALOGI("control transfer status: COMPLETED");
    // Mode 2 marks a device that accepted the switch. ipod_usb_search_disconnected looks for it
    // when the device leaves the bus, to tell a switch from a plain unplug.
    d->usb_host_mode = 2;
  } else if (t->status == USBPORT_TRANSFER_STALL) {
    ALOGI("Control transfer stalled! USB mode must be device. info->host_mode = %i->0",
          d->usb_host_mode);
    d->usb_host_mode = 0;
  } else {
    ALOGI("=============ROLE SWITCH not completed -> status:%d ================", t->status);
  }
}

// 1 when the device completed the request, else 0.
int send_reverse_role(ipod_device_session* d) {
  ipod_usb_device* u = ipod_usb_of(d);
  usbport_transfer* t = control_of(u);
  if (!t) return 0;
  free(t->buffer);
  // The request has no data stage (length 0), so the setup packet is the whole buffer: 40 51 01 00
  // 00 00 00 00.
  t->buffer = static_cast<uint8_t*>(calloc(1, 8));
  set_setup(t->buffer, 0x40, 0x51, 1, 0, 0);
  t->length = 8;
  t->handle = u->handle;
  t->timeout_ms = 5000;
  t->callback = role_switch_done;
  t->user_data = d;
  d->usb_host_mode = 0;
  d->io->role_switch_status = -1;
  // Reset before the submit: -1 is what the loop below waits on, and a status left by an earlier
  // request would end it at once.
  u->transfer_status = -1;
  ALOGI("=============ROLE SWITCH START(NEW COMMAND-CARPLAY)================");
  t->status = kInFlight;
  int r = port()->submit_transfer(t);
  if (r < 0) {
    LOGE_AT("ipod_usb_send_reverse_role", 1093, "Could not send the control transfer: %d\n", r);
    // The transfer was never taken by the bus, yet its status still says in flight. It is freed
    // here and forgotten, so that drop_transfer does not later cancel it and wait for a callback.
    port()->free_transfer(t);
    u->control = nullptr;
    return 0;
  }
  // The budget is shared by the normal wait and the wait after a cancel: an event error at round
  // 30 leaves 70 rounds for the cancelled transfer. An interrupted round counts too. If the rounds
  // run out, the transfer stays in u->control and drop_transfer deals with it when the record is
  // freed.
  int rounds = 100;
  while (u->transfer_status == -1 && rounds > 0) {
    int e = port()->handle_events(u->context);
    rounds--;
    if (e == USBPORT_ERROR_INTERRUPTED) continue;
    if (e < 0) {
      port()->cancel_transfer(t);
      while (u->transfer_status == -1 && rounds > 0) {
        rounds--;
        if (port()->handle_events(u->context) < 0) break;
        hu_msleep(1);
      }
      break;
    }
    hu_msleep(1);
  }
  d->io->role_switch_status = u->transfer_status;
  ALOGI("\n\n\n=============ROLE SWITCH END================\n\n\n");
  return u->transfer_status == USBPORT_TRANSFER_COMPLETED ? 1 : 0;
}

// Prepares configuration 2; false on failure.
bool init_connection(void* handle, void* device) {
  const ipod_usb_port* p = port();
  int config = 0;
  // Configuration 0 means the device is not configured yet, so 2 is tried directly. The result is
  // not decisive: the value is read again below and a second attempt follows if it is not 2.
  if (p->get_configuration(handle, &config) == 0 && config == 0) {
    ALOGI("No activie configuration. Trying to configure.");
    int status = p->set_configuration(handle, 2);
    p->get_configuration(handle, &config);
    ALOGI("init usb connection: active configuration (status=%d) -> %d\n", status, config);
  }
  int interfaces = p->active_config_interfaces(device);
  if (interfaces < 0) return false;
  p->get_configuration(handle, &config);
  if (config != 2) {
    // A configuration cannot be changed while kernel drivers hold its interfaces, so they are
    // detached first.
    for (int i = 0; i < interfaces; i++)
      if (p->kernel_driver_active(handle, i) == 1) p->detach_kernel_driver(handle, i);
    p->set_configuration(handle, 2);
    p->get_configuration(handle, &config);
    if (config != 2) {
      LOGE_AT("ipod_usb_init_connection", 285, "Couldn't change active configuration to 2\n");
      return false;
    }
  }
  ALOGI("init usb connection: number of interfaces %d\n", interfaces);
  ALOGI("init usb connection: Completed\n");
  return true;
}

bool has_record(ipod_daemon_context* ctx, int bus, int address) {
  return ipod_device_find_usb(ctx, bus, address) != nullptr;
}

// Sends the next report of the head chunk; queue mutex held.
int send_remaining(ipod_device_session* d);

// Runs when a report's transfer ends. A failed one is logged with the head chunk's progress and
// not sent again from here; the queue moves on either way.
void hid_done(usbport_transfer* t) {
  auto* d = static_cast<ipod_device_session*>(t->user_data);
  ipod_usb_device* u = ipod_usb_of(d);
  if (t->status != USBPORT_TRANSFER_COMPLETED) {
    pthread_mutex_lock(&u->queue_mutex);
    int len = u->queue.empty() ? 0 : static_cast<int>(u->queue.front().bytes.size());
    int sent = u->queue.empty() ? 0 : static_cast<int>(u->queue.front().position);
    pthread_mutex_unlock(&u->queue_mutex);
    LOGE_AT("ipod_usb_send_hid_report_done_cb", 1130, "control transfer status: %d. len=%d sent=%d\n",
            t->status, len, sent);
  }
  pthread_mutex_lock(&u->queue_mutex);
  // The position is advanced when a report is submitted, so a head chunk whose position has
  // reached its size had its last report in the transfer that just ended. A chunk with bytes left
  // stays at the head and send_remaining continues it.
  if (!u->queue.empty() && u->queue.front().position >= u->queue.front().bytes.size())
    u->queue.pop_front();
  if (!u->queue.empty()) send_remaining(d);
  pthread_mutex_unlock(&u->queue_mutex);
}

int send_remaining(ipod_device_session* d) {
  ipod_usb_device* u = ipod_usb_of(d);
  usbport_transfer* t = control_of(u);
  if (!t) return -1;
  if (u->queue.empty()) {
    LOGE_AT("ipod_usb_send_remaining_control_queue", 951, "No remain usb control data queue\n");
    return -1;
  }
  ipod_hid_chunk& e = u->queue.front();
  if (e.position >= e.bytes.size()) {
    LOGE_AT("ipod_usb_send_remaining_control_queue", 957, "No remain data to send usb control\n");
    return -1;
  }
  uint32_t remaining = static_cast<uint32_t>(e.bytes.size()) - e.position;
  // Takes the first listed report that holds the rest of the chunk plus two leading bytes (id and
  // flags), or the last one listed if none does. With lengths 6, 14 and 64, 10 remaining bytes
  // pick 14, since 14 > 11; 100 remaining bytes fit none and pick 64. The list must not be empty:
  // ipod_usb_queue_hid_write checks that before it queues.
  const ipod_hid_report* report = &u->reports.back();
  for (const ipod_hid_report& r : u->reports) {
    if (r.length > remaining + 1) {
      report = &r;
      break;
    }
  }
  uint16_t rlen = report->length;
  uint32_t payload = rlen > 2 ? std::min<uint32_t>(remaining, rlen - 2u) : 0;
  free(t->buffer);
  // Zero-filled, so the part of the report behind a short payload goes out as zeros.
  t->buffer = static_cast<uint8_t*>(calloc(1, 8u + rlen));
  // A HID SET_REPORT to the interface: the high byte 2 of the value selects an output report and
  // the low byte is its id.
  set_setup(t->buffer, 0x21, 0x09, static_cast<uint16_t>(0x0200 + report->id),
            static_cast<uint16_t>(u->interface_number), rlen);
  uint8_t* data = t->buffer + 8;
  // Byte 1 tells how the report fits in its chunk: 1 when earlier bytes went before it, 2 when
  // more follow. A 100-byte chunk in 64-byte reports goes as 62 bytes with flags 2, then 38 bytes
  // with flags 1; a chunk that fits in one report has flags 0.
  data[0] = report->id;
  if (rlen > 1)
    data[1] = static_cast<uint8_t>((e.position > 0 ? 1 : 0) | (remaining + 1 >= rlen ? 2 : 0));
  if (payload) memcpy(data + 2, e.bytes.data() + e.position, payload);
  e.position += payload;
  t->length = 8 + rlen;
  t->handle = u->handle;
  t->timeout_ms = 5000;
  t->callback = hid_done;
  t->user_data = d;
  t->status = kInFlight;
  int r = port()->submit_transfer(t);
  // A busy device gets the same report again.
  for (int i = 0; r == USBPORT_ERROR_BUSY && i < kBusyRetries; i++) {
    LOGE_AT("ipod_usb_send_remaining_control_queue", 1012, "Could not send to control transfer: %d\n", r);
    r = port()->submit_transfer(t);
  }
  if (r < 0) {
    LOGE_AT("ipod_usb_send_remaining_control_queue", 1012, "Could not send to control transfer: %d\n", r);
    port()->free_transfer(t);
    u->control = nullptr;
    return r;
  }
  return 0;
}

// Lets go of a transfer: one still submitted is cancelled and freed only
// once its callback has run (libusb owns it until then); one whose callback
// never comes is left to libusb rather than freed under it.
void drop_transfer(ipod_usb_device* u, usbport_transfer* t) {
  if (t->status == kInFlight) {
    t->callback = [](usbport_transfer*) {};  // the record it would report to is going
    int r = port()->cancel_transfer(t);
    for (int i = 0; t->status == kInFlight && i < kCancelRounds; i++) {
      // A failed event round ends the wait only if the cancel failed as well. After an accepted
      // cancel the callback is still due, so the rounds go on up to the limit.
      if (port()->handle_events(u->context) < 0 && r != 0) break;
    }
    if (t->status == kInFlight) {
      ALOGE("usb: a cancelled transfer did not complete (cancel: %s, %d); left to the bus",
            usbport_error_name(r), r);
      return;
    }
  }
  port()->free_transfer(t);
}

// The handle is closed before its context, which libusb requires. Transfers must be gone by then,
// since drop_transfer still handles events on this context.
void release_port(ipod_usb_device* u) {
  if (u->handle) port()->close(u->handle);
  u->handle = nullptr;
  if (u->context) port()->exit(u->context);
  u->context = nullptr;
  u->device = nullptr;
}

}  // namespace

extern "C" {

// Gives the session's USB state, creating it on first use; null when there is no session, no io
// part or no memory. ipod_usb_queue_hid_write and ipod_usb_free read d->io->usb directly instead,
// so they never create one.
ipod_usb_device* ipod_usb_of(ipod_device_session* d) {
  if (!d || !d->io) return nullptr;
  if (!d->io->usb) {
    ipod_usb_device* u = nullptr;
    try {
      u = new ipod_usb_device;
    } catch (const std::bad_alloc&) {
      return nullptr;  // no memory for it: the caller gives the device up
    }
    pthread_mutexattr_t a;
    pthread_mutexattr_init(&a);
    // Recursive, so a thread that submits a report with the queue locked can take the lock again
    // in hid_done.
    pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&u->queue_mutex, &a);
    pthread_mutexattr_destroy(&a);
    d->io->usb = u;
  }
  return d->io->usb;
}

int ipod_usb_transport_init(ipod_daemon_context*) {
  if (usbfs_present("/proc/bus/usb") || usbfs_present("/dev/bus/usb")) return 0;
  LOGE_AT("ipod_usb_init", 219, "Couldn't find usbfs directory\n");
  return 1;
}

int ipod_usb_transport_stop(ipod_daemon_context*) { return 0; }

// Finds the first Apple device without a record, lists it and asks it to switch roles. Returns 1
// when the device completed the request and its record stays, 0 when the request was tried without
// success, and -1 when it got no further than finding or preparing a device. Until the handle and
// context are stored in the record's USB state, give_up releases them; from then on removing the
// record does.
int ipod_usb_role_switch(ipod_daemon_context* ctx) {
  const ipod_usb_port* p = port();
  void* uctx = nullptr;
  int r = p->init(&uctx);
  if (r < 0) {
    ALOGI("[CARPLAY_CONNECT] libusb_init: %d\n", r);
    return -1;
  }
  void** list = nullptr;
  ssize_t n = p->get_device_list(uctx, &list);
  if (n <= 0) {
    ALOGI("[CARPLAY_CONNECT] libusb_count is 0");
    if (n == 0) p->free_device_list(list);
    p->exit(uctx);
    return -1;
  }
  ALOGI("[CARPLAY_CONNECT] Searching usb devices");
  void* found = nullptr;
  usbport_device_descriptor desc{};
  for (ssize_t i = 0; i < n; i++) {
    usbport_device_descriptor dd{};
    int e = p->get_device_descriptor(list[i], &dd);
    if (e < 0) {
      ALOGE("[CARPLAY_CONNECT] Failed to get device descriptor : err = %d, errno = %d, %s", e, errno,
            strerror(errno));
      continue;
    }
    ALOGI("[CARPLAY_CONNECT] #%d - vendor 0x%04x product 0x%04x\n", static_cast<int>(i),
          dd.vendor_id, dd.product_id);
    // A device already listed at this bus and address is passed over. The loop runs on after a
    // match only to log the remaining devices.
    if (!found && is_apple(dd) &&
        !has_record(ctx, p->get_bus_number(list[i]), p->get_device_address(list[i]))) {
      ALOGI("[CARPLAY_CONNECT] Found apple device");
      found = list[i];
      desc = dd;
    }
  }
  auto give_up = [&](void* handle) {
    if (handle) p->close(handle);
    p->free_device_list(list);
    p->exit(uctx);
    return -1;
  };
  if (!found) return give_up(nullptr);
  void* handle = nullptr;
  if (p->open(found, &handle) < 0 || !handle) {
    ALOGE("[CARPLAY_CONNECT] USB open failed\n");
    return give_up(nullptr);
  }
  unsigned char serial[256] = {}, product[256] = {};
  // Index 0 means the device has no such string. Reading at most 255 bytes into a zeroed 256-byte
  // buffer keeps the text terminated.
  if (desc.serial_index) p->get_string_descriptor_ascii(handle, desc.serial_index, serial, 255);
  if (desc.product_index) p->get_string_descriptor_ascii(handle, desc.product_index, product, 255);
  ipod_device_session* d = ipod_device_add(ctx);
  if (!d) {
    ALOGE("[CARPLAY_CONNECT] info is null\n");
    return give_up(handle);
  }
  d->usb_bus = p->get_bus_number(found);
  d->usb_address = p->get_device_address(found);
  d->usb_vendor_id = desc.vendor_id;
  d->usb_product_id = desc.product_id;
  ipod_device_text_set(d, d->serial, reinterpret_cast<char*>(serial));
  ipod_device_text_set(d, d->name, reinterpret_cast<char*>(product));
  d->transport = IPOD_TRANSPORT_USB;
  // A failed configuration does not end the attempt: after a second's pause the role switch is
  // still tried.
  if (!init_connection(handle, found)) {
    ALOGE("[CARPLAY_CONNECT] init is failed - %d\n", 0);
    hu_msleep(1000);
  }
  ipod_usb_device* u = ipod_usb_of(d);
  if (!u) {
    ALOGE("[CARPLAY_CONNECT] no memory for the device's USB state\n");
    // The state that would own the handle does not exist, so removing the record does not close it
    // and give_up must.
    ipod_device_remove(ctx, d);
    return give_up(handle);
  }
  u->device = found;
  u->context = uctx;
  u->handle = handle;
  u->interface_number = 0;
  p->free_device_list(list);  // the open handle keeps its device
  int result = -1;
  // The plug-in's entry takes (bus, address, 0).
  auto supported = reinterpret_cast<int (*)(int, int, int)>(
      reinterpret_cast<void*>(ctx->usb_host.ipod_is_host_mode_supported));
  if (supported && supported(d->usb_bus, d->usb_address, 0)) {
    ALOGI("[CARPLAY_CONNECT] Sending Reverse Role");
    result = send_reverse_role(d);
    if (result == 1) {
      ALOGI("[CARPLAY_CONNECT] Device supports and has been switched to USB HOST MODE!");
      return 1;
    }
  }
  ALOGI("[CARPLAY_CONNECT] Device does not support RoleSwitch.");
  ipod_device_remove(ctx, d);  // frees the handle and the context with the record
  return result;
}

int ipod_usb_queue_hid_write(ipod_daemon_context*, ipod_device_session* d, const uint8_t* bytes,
                             uint32_t length) {
  ipod_usb_device* u = d && d->io ? d->io->usb : nullptr;
  if (!u || !u->handle) return -1;
  if (u->reports.empty()) {
    ALOGE("usb hid write: no report list, %u bytes refused", length);
    return -1;
  }
  pthread_mutex_lock(&u->queue_mutex);
  bool was_empty = u->queue.empty();
  try {
    // The bytes are copied, so the caller's buffer is free again on return. The result 0 means
    // queued, not delivered.
    u->queue.push_back({0, std::vector<uint8_t>(bytes, bytes + length)});
  } catch (const std::bad_alloc&) {
    // Lost as on the wire: the link sends it again.
    pthread_mutex_unlock(&u->queue_mutex);
    ALOGE("usb hid write: no memory to queue %u bytes", length);
    return -1;
  }
  // Only a write that finds the queue empty starts sending. A later one waits its turn, because
  // the single control transfer cannot carry a second report while the first is under way;
  // hid_done picks it up.
  if (was_empty) send_remaining(d);
  pthread_mutex_unlock(&u->queue_mutex);
  return 0;
}

int ipod_usb_submit_device(ipod_device_session* d) {
  ipod_usb_device* u = d && d->io ? d->io->usb : nullptr;
  if (!u || !u->in) return 0;
  return port()->submit_transfer(u->in);
}

// Submits the inbound transfer of the listed devices that have one. Returns 1 when no submit
// failed, which includes an empty list, and 0 at the first failure, leaving the devices after it
// unsubmitted.
int ipod_usb_submit(ipod_daemon_context* ctx) {
  pthread_mutex_lock(&ctx->mutex);
  int ok = 1;
  for (ipod_device_session* d = ctx->devices; d; d = d->next) {
    if (d->io && d->io->usb && d->io->usb->in && ipod_usb_submit_device(d) != 0) {
      ok = 0;
      break;
    }
  }
  pthread_mutex_unlock(&ctx->mutex);
  return ok;
}

// Clears the present mark on the records, sets it again for those whose serial is found on the
// bus, then removes unmarked USB records. Returns the number of Apple devices found, not of those
// removed, or -1 when the bus could not be searched.
int ipod_usb_search_disconnected(ipod_daemon_context* ctx) {
  ALOGD("ipod_usb_search_disconnected");
  const ipod_usb_port* p = port();
  void* uctx = nullptr;
  if (p->init(&uctx) < 0) return -1;
  pthread_mutex_lock(&ctx->mutex);
  for (ipod_device_session* d = ctx->devices; d; d = d->next)
    if (d->io) d->io->present = 0;
  pthread_mutex_unlock(&ctx->mutex);
  void** list = nullptr;
  ssize_t n = p->get_device_list(uctx, &list);
  if (n < 0) {
    p->exit(uctx);
    return -1;
  }
  int count = 0;
  for (ssize_t i = 0; i < n; i++) {
    usbport_device_descriptor dd{};
    if (p->get_device_descriptor(list[i], &dd) < 0 || !is_apple(dd)) continue;
    void* h = nullptr;
    if (p->open(list[i], &h) < 0 || !h) {
      LOGE_AT("ipod_usb_search_disconnected", 856, "usb open failed\n");
      // The search stops before anything is removed: without this device's serial its record would
      // stay unmarked and be dropped as gone.
      p->free_device_list(list);
      p->exit(uctx);
      return -1;
    }
    unsigned char serial[256] = {};
    if (dd.serial_index) p->get_string_descriptor_ascii(h, dd.serial_index, serial, 255);
    p->close(h);
    pthread_mutex_lock(&ctx->mutex);
    for (ipod_device_session* d = ctx->devices; d; d = d->next) {
      if (!d->io || d->transport != IPOD_TRANSPORT_USB) continue;
      char own[256];
      ipod_device_text_copy(d, d->serial, own, sizeof own);
      // Matched by serial and not by bus and address, so a device that came back at another
      // address keeps its record.
      if (strcmp(own, reinterpret_cast<char*>(serial)) == 0) d->io->present = 1;
    }
    pthread_mutex_unlock(&ctx->mutex);
    count++;
  }
  p->free_device_list(list);
  p->exit(uctx);
  bool switched = false;
  // Walks from the last index down, so a removal does not shift the records still to be visited.
  // The list lock is not held while the callback runs.
  for (int i = ipod_device_count(ctx) - 1; i >= 0; i--) {
    ipod_device_session* d = ipod_device_at(ctx, i);
    if (!d || d->transport != IPOD_TRANSPORT_USB || d->io->present || d->usb_host_mode == 1)
      continue;
    if (d->usb_host_mode == 2) switched = true;
    // Announced before the removal, while the callback can still use the record.
    ipod_transports_disconnected(ctx, d);
    ipod_device_remove(ctx, d);
  }
  // Called once, after the removals, however many switched devices left the bus.
  if (switched && ctx->usb_host.ipod_to_host_mode) ctx->usb_host.ipod_to_host_mode();
  return count;
}

void ipod_usb_free(ipod_device_session* d) {
  ipod_usb_device* u = d && d->io ? d->io->usb : nullptr;
  if (!u) return;
  pthread_mutex_lock(&u->queue_mutex);
  u->queue.clear();
  u->reports.clear();
  pthread_mutex_unlock(&u->queue_mutex);
  // Transfers go first: finishing a cancelled one needs the context that release_port closes.
  for (usbport_transfer** t : {&u->in, &u->control}) {
    if (!*t) continue;
    drop_transfer(u, *t);
    *t = nullptr;
  }
  release_port(u);
  pthread_mutex_destroy(&u->queue_mutex);
  delete u;
  d->io->usb = nullptr;
}

}  // extern "C"
