#pragma once
// The USB port of the daemon: the few bus calls the transports make (device
// list, descriptors, strings, configuration, control transfers and event
// handling). The default backend is libusb; a simulated bus plugs in here.
// Result and status codes are libusb's.
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

enum usbport_error {
  USBPORT_SUCCESS = 0,
  USBPORT_ERROR_IO = -1,
  USBPORT_ERROR_NO_DEVICE = -4,
  USBPORT_ERROR_NOT_FOUND = -5,
  USBPORT_ERROR_BUSY = -6,
  USBPORT_ERROR_INTERRUPTED = -10,
  USBPORT_ERROR_OTHER = -99,
};

enum usbport_transfer_status {
  USBPORT_TRANSFER_COMPLETED = 0,
  USBPORT_TRANSFER_ERROR = 1,
  USBPORT_TRANSFER_TIMED_OUT = 2,
  USBPORT_TRANSFER_CANCELLED = 3,
  USBPORT_TRANSFER_STALL = 4,
  USBPORT_TRANSFER_NO_DEVICE = 5,
};

struct usbport_device_descriptor {
  uint16_t vendor_id;
  uint16_t product_id;
  uint8_t serial_index;
  uint8_t product_index;
};

// A control transfer: 8 setup bytes followed by wLength data bytes.
struct usbport_transfer {
  void* handle;                 // the open device
  uint8_t* buffer;              // owned by the transfer once set
  int length;                   // setup + data
  unsigned timeout_ms;
  int status;                   // USBPORT_TRANSFER_*
  int actual_length;
  void (*callback)(struct usbport_transfer*);
  void* user_data;
  void* backend;                // the backend's own transfer
};

typedef struct ipod_usb_port {
  int (*init)(void** context);
  void (*exit)(void* context);
  // Number of devices (list null-terminated) or an error.
  ssize_t (*get_device_list)(void* context, void*** list);
  void (*free_device_list)(void** list);
  int (*get_device_descriptor)(void* device, struct usbport_device_descriptor* out);
  uint8_t (*get_bus_number)(void* device);
  uint8_t (*get_device_address)(void* device);
  int (*open)(void* device, void** handle);
  void (*close)(void* handle);
  int (*get_string_descriptor_ascii)(void* handle, uint8_t index, unsigned char* data, int length);
  int (*get_configuration)(void* handle, int* config);
  int (*set_configuration)(void* handle, int config);
  // Interfaces of the active configuration, or an error (none active).
  int (*active_config_interfaces)(void* device);
  int (*kernel_driver_active)(void* handle, int interface_number);
  int (*detach_kernel_driver)(void* handle, int interface_number);
  struct usbport_transfer* (*alloc_transfer)(void);
  void (*free_transfer)(struct usbport_transfer* transfer);  // frees the buffer too
  int (*submit_transfer)(struct usbport_transfer* transfer);
  int (*cancel_transfer)(struct usbport_transfer* transfer);
  // One round of event handling (completions run their callbacks here).
  int (*handle_events)(void* context);
} ipod_usb_port;

extern "C" {
// Names of the result codes and transfer statuses above, for logs.
const char* usbport_error_name(int code);
const char* usbport_status_name(int status);
// The libusb backend.
const ipod_usb_port* appledevd_usbport_libusb(void);
// The port in use (libusb until another is installed); null restores libusb.
const ipod_usb_port* appledevd_usbport(void);
void appledevd_usbport_install(const ipod_usb_port* port);

// Where the monitor's two netlink sockets come from: the kernel by default;
// tests and the bench install a port that injects datagrams. kind 0 is the
// uevent socket, 1 the route socket. recv answers the datagram's length and
// its sender's port id.
typedef struct ipod_netlink_port {
  int (*open)(int kind);
  ssize_t (*recv)(int fd, void* buffer, size_t size, uint32_t* sender);
} ipod_netlink_port;
void appledevd_netlink_install(const ipod_netlink_port* port);  // null: the kernel's
const ipod_netlink_port* appledevd_netlink_kernel(void);
}
