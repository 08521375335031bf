#pragma once
// Shared by the driver's source files only.
#include <dspchip/dspchip.h>
#include <hu/callgate.h>

#include <cerrno>
#include <cstddef>

namespace d3 {

// What d3_open and preamp_open allocate: the caller's record behind the gate
// its close waits at (a close from another thread waits for the calls in
// progress; a call that starts once the close began is refused), and the
// condition that ends a call's pause when the close begins. Both records sit
// at the same place, so one close serves both.
struct Handle {
  hu_call_gate gate;
  pthread_mutex_t mu;  // the pauses' lock
  pthread_cond_t wake;
  unsigned refused;  // transfers that failed (atomic)
  // Set (under mu) by d3_shutdown: calls stop and are refused as in a
  // close, but the record stays until d3_close.
  int stopping;
  union {
    d3_handle dsp;
    preamp_handle preamp;
  } rec;
};
inline Handle* handle_of(const void* rec) {
  return reinterpret_cast<Handle*>(const_cast<char*>(static_cast<const char*>(rec)) - offsetof(Handle, rec));
}

inline hu_call_gate* gate_of(const void* rec) { return rec ? &handle_of(rec)->gate : nullptr; }

// d3_shutdown has been called: calls are refused and pauses end.
inline bool stopped(const void* rec) {
  return rec && __atomic_load_n(&handle_of(rec)->stopping, __ATOMIC_ACQUIRE) != 0;
}

// One call's stay on its handle; a null handle goes on to the call's own
// check.
using Call = hu::GateCall;

// Pauses ms milliseconds; false when the handle's close has begun (before or
// during the pause). A null handle just pauses.
bool pause(const d3_handle* h, int ms);

// 24-bit data memory when bits 12-15 of the address are clear, else 16-bit.
inline bool is_xmem(uint32_t addr) { return (addr & 0xF000u) == 0; }

// Prints "name()" when the handle asks for operation names.
inline void trace(const d3_handle* h, const char* name) {
  if (h && h->debug != 0) d3_print_info("%s()\n", name);
}

inline int fail(int err) {
  errno = err;
  return -err;
}
inline int unsupported() { return fail(EOPNOTSUPP); }
inline int invalid() { return fail(EINVAL); }

}  // namespace d3

// First in every operation on a handle: a call on a handle whose close (or
// shutdown) has begun gets what a missing handle gets (-22, or ENODEV for
// the pre-amplifier).
#define D3_CALL(h)                                   \
  ::d3::Call d3_call_(::d3::gate_of((h)));            \
  if (!d3_call_ || ::d3::stopped((h))) return ::d3::invalid()
#define PREAMP_CALL(h)                               \
  ::d3::Call d3_call_(::d3::gate_of((h)));            \
  if (!d3_call_ || ::d3::stopped((h))) return ::d3::preamp_gone()

namespace d3 {

inline int preamp_gone() {
  errno = ENODEV;
  return ENODEV;
}

// Uploads n 16-bit words (most significant byte first) through the buffer.
int upload_words(d3_handle* h, uint32_t target, const int* words, int n);

struct MxRecord {
  uint32_t addr;
  uint32_t value[4];  // one 24-bit value per effect mode
};
constexpr int kMxRecords = 112;
extern const MxRecord kMxTable[kMxRecords];

}  // namespace d3
