#pragma once
// In a test program that fails allocations (hu/failalloc.h), what is not
// the code under test — a simulated device's or peer's own records, the
// virtual clock's, a test's own set-up — allocates in a scope of
// hu::AllocSpare: there this thread's allocations neither count nor fail.
// Elsewhere (a program without hufailalloc, a device) it does nothing.
extern "C" void hu_failalloc_spare(int on) noexcept __attribute__((weak));

namespace hu {

class AllocSpare {
 public:
  AllocSpare() {
    if (hu_failalloc_spare) hu_failalloc_spare(1);
  }
  ~AllocSpare() {
    if (hu_failalloc_spare) hu_failalloc_spare(0);
  }
  AllocSpare(const AllocSpare&) = delete;
  AllocSpare& operator=(const AllocSpare&) = delete;
};

}  // namespace hu
