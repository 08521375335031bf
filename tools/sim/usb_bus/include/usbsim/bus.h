#pragma once
// A simulated USB bus behind the accessory daemon's USB port: Apple and
// other devices with descriptors and strings, a role-switch request that
// completes, stalls or is never answered (a completed switch may make the
// device leave the bus), HID output reports recorded, busy submissions,
// cancels that complete at the next event round (as libusb's do).
// One bus per process.
#include <appledevd/usbport.h>
#include <husim/record.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace usbsim {

enum class RoleSwitch { Completed, Stalled, Unanswered };

struct DeviceSpec {
  uint8_t bus = 1;
  uint8_t address = 5;
  uint16_t vendor = 0x05AC;
  uint16_t product = 0x12A8;
  std::string serial = "SIMSERIAL";
  std::string product_name = "iPhone";
  int configuration = 1;
  RoleSwitch role_switch = RoleSwitch::Completed;
  bool leaves_on_switch = false;  // gone from the bus once switched
};

// One control request as the device saw it.
struct Request {
  uint8_t bus, address;
  uint8_t setup[8];
  std::vector<uint8_t> data;
};

class Bus {
 public:
  static Bus& get();
  // Empties the bus and its records.
  void reset();
  void add(const DeviceSpec& spec);
  void remove(uint8_t bus, uint8_t address);
  // The next n submissions answer LIBUSB_ERROR_BUSY.
  void busy_next(int n);
  // The next init fails.
  void fail_init(bool fail);
  // The newest control requests (see set_record_limit), oldest first.
  std::vector<Request> requests();
  // The record keeps the newest n requests (0: none); reset() keeps it.
  void set_record_limit(size_t n);
  // Transfers freed while still submitted (libusb forbids it).
  int transfers_freed_in_flight();
  int open_handles();
  int contexts();
  int configuration_of(uint8_t bus, uint8_t address);
  const ipod_usb_port* port();
  // Installs the port into the daemon (appledevd_usbport_install).
  void install();
  std::mutex mu;  // guards everything below
  struct Dev {
    DeviceSpec spec;
    bool present = true;
  };
  std::vector<Dev*> devices;  // kept for the process (handles may outlive removal)
  hu::sim::Record<Request> log;
  std::vector<usbport_transfer*> pending;
  std::vector<usbport_transfer*> cancelled;  // pending, completing as cancelled
  int freed_in_flight = 0;
  int busy = 0;
  bool init_fails = false;
  int handles = 0;
  int ctxs = 0;
};

}  // namespace usbsim

// The injecting netlink port: the daemon's two netlink sockets become Unix
// datagram sockets "<dir>/uevent.sock" (kind 0) and "<dir>/route.sock"
// (kind 1); each datagram starts with the sender's port id (4 bytes, host
// order). dir is a host path.
namespace usbsim {
void netlink_install(const std::string& dir);
// Sends one message; false when nobody listens.
bool inject(const std::string& dir, int kind, uint32_t sender, const std::vector<uint8_t>& message);
// A uevent: header and fields, each zero-terminated.
std::vector<uint8_t> uevent(const std::vector<std::string>& fields);
}  // namespace usbsim
