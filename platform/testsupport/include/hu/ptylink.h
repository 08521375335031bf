#pragma once
// A pseudo-terminal whose slave a simulated device's peer opens by name: the
// master for the device, the slave held open (so the master never sees a
// hang-up between the peer's opens) and linked at `link` (a real path).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace hu::test {

struct PtyLink {
  int master = -1;
  int slave = -1;
};

// The master and slave descriptors, or -1 in both when any step failed.
inline PtyLink pty_link(const std::string& link) {
  PtyLink p;
  p.master = posix_openpt(O_RDWR | O_NOCTTY);
  if (p.master < 0) return p;
  const char* name = grantpt(p.master) == 0 && unlockpt(p.master) == 0 ? ptsname(p.master) : nullptr;
  if (name) p.slave = open(name, O_RDWR | O_NOCTTY);
  unlink(link.c_str());
  if (!name || p.slave < 0 || symlink(name, link.c_str()) != 0) {
    close(p.master);
    if (p.slave >= 0) close(p.slave);
    return PtyLink{};
  }
  return p;
}

}  // namespace hu::test
