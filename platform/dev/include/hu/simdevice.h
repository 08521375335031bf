#pragma once
// Device-file operations for a simulation that answers only ioctl: reads and
// writes are refused (EOPNOTSUPP). Opens and closes reach on_open()/on_close()
// when the simulation has them.
#include <hu/devfile.h>

#include <cerrno>

namespace hu {

template <class T, int (T::*Ioctl)(unsigned long, void*)>
const hu_dev_ops* ioctl_device_ops() {
  static const hu_dev_ops ops = {
      [](void* ctx, const char*, int, int) -> void* {
        if constexpr (requires(T& t) { t.on_open(); }) static_cast<T*>(ctx)->on_open();
        return ctx;
      },
      [](void* h) -> int {
        if constexpr (requires(T& t) { t.on_close(); }) static_cast<T*>(h)->on_close();
        return 0;
      },
      [](void*, void*, size_t) -> ssize_t {
        errno = EOPNOTSUPP;
        return -1;
      },
      [](void*, const void*, size_t) -> ssize_t {
        errno = EOPNOTSUPP;
        return -1;
      },
      [](void* h, unsigned long req, void* arg) -> int { return (static_cast<T*>(h)->*Ioctl)(req, arg); },
      nullptr,
      nullptr,
      nullptr,
  };
  return &ops;
}

}  // namespace hu
