// Preloaded into appledevd in the bench: the simulated bus (one Apple phone
// that takes the USB host role when asked and then leaves the bus) and the
// netlink sockets as datagram sockets under "$HU_ROOT/dev", fed by
// sim-usb-inject.
#include <stdlib.h>
#include <hu/pathroot.h>

#include <string>

#include "usbsim/bus.h"

namespace {
__attribute__((constructor)) void install() {
  // Simulated devices belong in a sandbox root, never on the host's own paths.
  hu_require_sandbox("libusbbussim_auto.so");
  const char* root = getenv("HU_ROOT");
  usbsim::Bus& bus = usbsim::Bus::get();
  bus.set_record_limit(0);  // lives as long as the daemon
  usbsim::DeviceSpec phone;
  phone.serial = "BENCHUSB0001";
  phone.leaves_on_switch = true;
  bus.add(phone);
  bus.install();
  usbsim::netlink_install(std::string(root ? root : "") + "/dev");
}
}  // namespace
