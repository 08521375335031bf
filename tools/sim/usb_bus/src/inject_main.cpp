// sim-usb-inject DIR uevent|route SENDER FIELD...
// Sends one uevent (fields zero-terminated) or one route message (RTM_NEWLINK
// of the interface FIELD, up and running) to the daemon's injected netlink
// sockets under DIR, with SENDER as the sender's port id.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <hu/usage.h>

#include "usbsim/bus.h"

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: sim-usb-inject DIR uevent|route SENDER FIELD...\n"
      "Sends one uevent (the FIELDs) or one route message (a new link named by the\n"
      "first FIELD, up and running) to the daemon's injected netlink sockets under the\n"
      "folder DIR, with SENDER as the sender's port id.\n";
  hu_usage_check(argc, argv, kUsage, "");
  // The program name, DIR, the kind, SENDER and at least one FIELD make five.
  if (argc < 5) return hu_usage_fail(kUsage);
  if (strcmp(argv[2], "uevent") != 0 && strcmp(argv[2], "route") != 0) return hu_usage_unexpected(argv[0], argv[2], kUsage);
  char* end = nullptr;
  const unsigned long port = strtoul(argv[3], &end, 0);
  // strtoul accepts a minus sign and wraps the value, so the sign is refused separately. The end
  // pointer catches text without digits and trailing characters such as "12x". Base 0 lets "0x10"
  // stand for 16.
  if (end == argv[3] || *end || argv[3][0] == '-' || port > 0xFFFFFFFFul) {
    fprintf(stderr, "sim-usb-inject: SENDER '%s' is not a port number\n", argv[3]);
    return 2;
  }
  if (hu_usage_need_folder(argv[0], argv[1])) return 1;
  std::string dir = argv[1];
  uint32_t sender = static_cast<uint32_t>(port);
  std::vector<uint8_t> msg;
  int kind = 0;
  if (strcmp(argv[2], "uevent") == 0) {
    msg = usbsim::uevent(std::vector<std::string>(argv + 4, argv + argc));
  } else {
    kind = 1;
    const char* name = argv[4];
    // Both parts are padded to 4 bytes: for "usb0" 32 for the two headers and 12 for the
    // attribute, 44 in all. resize zeroes the bytes, so fields not set below and the padding are
    // 0.
    msg.resize(NLMSG_SPACE(sizeof(ifinfomsg)) + RTA_SPACE(strlen(name) + 1));
    auto* h = reinterpret_cast<nlmsghdr*>(msg.data());
    h->nlmsg_len = static_cast<uint32_t>(msg.size());
    h->nlmsg_type = RTM_NEWLINK;
    auto* i = reinterpret_cast<ifinfomsg*>(NLMSG_DATA(h));
    i->ifi_flags = IFF_UP | IFF_RUNNING;
    auto* a = reinterpret_cast<rtattr*>(msg.data() + NLMSG_SPACE(sizeof(ifinfomsg)));
    a->rta_type = IFLA_IFNAME;
    // The attribute's own length leaves out the padding: 9 for "usb0" (4 of header, 5 of name with
    // its zero), although 12 bytes are reserved.
    a->rta_len = static_cast<unsigned short>(RTA_LENGTH(strlen(name) + 1));
    memcpy(RTA_DATA(a), name, strlen(name) + 1);
  }
  if (!usbsim::inject(dir, kind, sender, msg)) {
    printf("sim-usb-inject: nobody listens under %s\n", dir.c_str());
    return 1;
  }
  printf("sim-usb-inject: %s from port %u: %s\n", argv[2], sender, argv[4]);
  return 0;
}
