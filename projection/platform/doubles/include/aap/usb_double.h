#pragma once
// Stand-in for the USB accessory adapter in tests: linked into the test
// program, it takes the place of the library's eight entries. Devices are
// known by serial; bulk transfers go over a socket to a fake phone.
#include <cerrno>
#include <string>

namespace usbdouble {

void reset();
// fd: the head unit's end of a socket pair; the double owns it.
void add_device(const std::string& serial, bool accessory_mode, int fd);
void set_init_result(int r);
void set_configure_result(int r);
// The next read or write answers result with errno err instead of moving bytes.
void inject_read(int result, int err);
void inject_write(int result, int err);
// The device goes, its node with it: a transfer waiting on it returns, and
// every transfer, check and configuration of it fails (ENODEV) from then on.
void unplug(const std::string& serial);
// How often an entry was called ("init", "check", "configure", "read",
// "write", "release", "close", "exit").
int calls(const std::string& entry);

}  // namespace usbdouble
