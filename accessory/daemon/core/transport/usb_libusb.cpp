// The USB port on libusb, and the port in use.
#include <appledevd/usbport.h>
#include <libusb.h>
#include <stdlib.h>

#include <atomic>

namespace {

// Puts libusb behind a table of plain functions that pass contexts, devices and handles as untyped
// pointers, so a caller needs no libusb type. Most entries only cast and forward, handing back
// libusb's own result codes. A transfer is made by alloc_transfer, filled in by the caller and
// started by submit; its result arrives through done while events are being handled. The table in
// use is whichever was installed last, or the libusb one when none is.
int init(void** ctx) { return libusb_init(reinterpret_cast<libusb_context**>(ctx)); }
void exit_ctx(void* ctx) { libusb_exit(static_cast<libusb_context*>(ctx)); }
ssize_t list(void* ctx, void*** out) {
  return libusb_get_device_list(static_cast<libusb_context*>(ctx),
                                reinterpret_cast<libusb_device***>(out));
}
// The 1 also drops the list's reference on each device, so a device pointer taken from the list
// outlives this call only if something else, such as an open handle, still references it.
void free_list(void** l) { libusb_free_device_list(reinterpret_cast<libusb_device**>(l), 1); }
int descriptor(void* dev, usbport_device_descriptor* out) {
  libusb_device_descriptor d;
  int r = libusb_get_device_descriptor(static_cast<libusb_device*>(dev), &d);
  if (r == 0) *out = {d.idVendor, d.idProduct, d.iSerialNumber, d.iProduct};
  return r;
}
uint8_t bus(void* dev) { return libusb_get_bus_number(static_cast<libusb_device*>(dev)); }
uint8_t address(void* dev) { return libusb_get_device_address(static_cast<libusb_device*>(dev)); }
int open_dev(void* dev, void** h) {
  return libusb_open(static_cast<libusb_device*>(dev), reinterpret_cast<libusb_device_handle**>(h));
}
void close_dev(void* h) { libusb_close(static_cast<libusb_device_handle*>(h)); }
int string_ascii(void* h, uint8_t i, unsigned char* data, int len) {
  return libusb_get_string_descriptor_ascii(static_cast<libusb_device_handle*>(h), i, data, len);
}
int get_config(void* h, int* c) {
  return libusb_get_configuration(static_cast<libusb_device_handle*>(h), c);
}
int set_config(void* h, int c) {
  return libusb_set_configuration(static_cast<libusb_device_handle*>(h), c);
}
// Gives either a count or a negative libusb error, so callers must test the sign. A device in the
// unconfigured state has no active descriptor and yields an error, not 0.
int interfaces(void* dev) {
  libusb_config_descriptor* cfg = nullptr;
  int r = libusb_get_active_config_descriptor(static_cast<libusb_device*>(dev), &cfg);
  if (r != 0) return r;
  int n = cfg->bNumInterfaces;
  libusb_free_config_descriptor(cfg);
  return n;
}
int driver_active(void* h, int i) {
  return libusb_kernel_driver_active(static_cast<libusb_device_handle*>(h), i);
}
int detach(void* h, int i) {
  return libusb_detach_kernel_driver(static_cast<libusb_device_handle*>(h), i);
}

// The status is copied as a bare number, so the usbport status values have to match libusb's.
// Nothing here touches t after the callback returns, which lets the callback free the transfer.
void LIBUSB_CALL done(libusb_transfer* lt) {
  auto* t = static_cast<usbport_transfer*>(lt->user_data);
  t->status = lt->status;
  t->actual_length = lt->actual_length;
  if (t->callback) t->callback(t);
}
usbport_transfer* alloc_transfer() {
  // Zeroed memory leaves buffer and callback null, so a transfer that was never filled in can
  // still go through free_transfer.
  auto* t = static_cast<usbport_transfer*>(calloc(1, sizeof(usbport_transfer)));
  if (!t) return nullptr;
  t->backend = libusb_alloc_transfer(0);
  if (!t->backend) {
    free(t);
    return nullptr;
  }
  return t;
}
// Owns the buffer as well: it must come from malloc or its kin, and the transfer must not be in
// flight.
void free_transfer(usbport_transfer* t) {
  if (!t) return;
  libusb_free_transfer(static_cast<libusb_transfer*>(t->backend));
  free(t->buffer);
  free(t);
}
int submit(usbport_transfer* t) {
  auto* lt = static_cast<libusb_transfer*>(t->backend);
  libusb_fill_control_transfer(lt, static_cast<libusb_device_handle*>(t->handle), t->buffer, done,
                               t, t->timeout_ms);
  // The fill call derived a length from the setup packet at the start of the buffer: 8 bytes plus
  // its wLength, so 72 for a wLength of 64. The caller's length replaces that and therefore has to
  // include the 8 setup bytes.
  lt->length = t->length;
  return libusb_submit_transfer(lt);
}
// Only asks for cancellation. The transfer still ends through done, so it must stay allocated
// until its callback has run.
int cancel(usbport_transfer* t) {
  return libusb_cancel_transfer(static_cast<libusb_transfer*>(t->backend));
}
int events(void* ctx) { return libusb_handle_events(static_cast<libusb_context*>(ctx)); }

// Initialised by position: the entries must keep the field order of ipod_usb_port.
const ipod_usb_port kLibusb = {init,       exit_ctx,      list,           free_list,    descriptor,
                               bus,        address,       open_dev,       close_dev,    string_ascii,
                               get_config, set_config,    interfaces,     driver_active, detach,
                               alloc_transfer, free_transfer, submit,     cancel,       events};

// Constant-initialised, so a preloaded library may install its port before
// the program starts.
std::atomic<const ipod_usb_port*> g_port{nullptr};

}  // namespace

extern "C" {
const char* usbport_error_name(int code) {
  switch (static_cast<usbport_error>(code)) {
    case USBPORT_SUCCESS: return "success";
    case USBPORT_ERROR_IO: return "i/o error";
    case USBPORT_ERROR_NO_DEVICE: return "no device";
    case USBPORT_ERROR_NOT_FOUND: return "not found";
    case USBPORT_ERROR_BUSY: return "busy";
    case USBPORT_ERROR_INTERRUPTED: return "interrupted";
    case USBPORT_ERROR_OTHER: return "other error";
  }
  return "unknown";
}
const char* usbport_status_name(int status) {
  switch (static_cast<usbport_transfer_status>(status)) {
    case USBPORT_TRANSFER_COMPLETED: return "completed";
    case USBPORT_TRANSFER_ERROR: return "error";
    case USBPORT_TRANSFER_TIMED_OUT: return "timed out";
    case USBPORT_TRANSFER_CANCELLED: return "cancelled";
    case USBPORT_TRANSFER_STALL: return "stall";
    case USBPORT_TRANSFER_NO_DEVICE: return "no device";
  }
  return "unknown";
}

const ipod_usb_port* appledevd_usbport_libusb(void) { return &kLibusb; }
const ipod_usb_port* appledevd_usbport(void) {
  const ipod_usb_port* p = g_port.load();
  return p ? p : &kLibusb;
}
// Keeps the pointer, not a copy, so the table must outlive its use. Null brings back the libusb
// port.
void appledevd_usbport_install(const ipod_usb_port* port) { g_port.store(port); }
}
