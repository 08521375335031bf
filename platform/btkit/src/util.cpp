// Memory, text, panic, FIFO and small helpers of the host stack kit.
#include <ovk/types.h>

#include <hu/clock.h>
#include <hu/utf8.h>
#include <log/log.h>

#include <sys/random.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <random>

#include <ovk/transport.h>

#include "kit_internal.h"

#undef LOG_TAG
#define LOG_TAG "ovk_kit"

namespace {
// Atomic, so a panic on one thread can read the hook while another thread replaces it. Null
// selects the log path in OvkPanic.
std::atomic<OvkPanicHook> g_panicHook{nullptr};
int g_argc = 0;
char** g_argv = nullptr;
}  // namespace

extern "C" void OvkPanicHookSet(OvkPanicHook hook) { g_panicHook = hook; }

// Loads the hook once, so the test and the call use the same pointer even if it is replaced in
// between. A null text becomes an empty one before it reaches the hook or the log. The log path
// returns, so a caller that cannot go on has to stop by itself, as OvkMemAlloc does.
extern "C" void OvkPanic(uint8_t technology, uint16_t reason, const char* text) {
  OvkPanicHook hook = g_panicHook.load();
  if (hook)
    hook(technology, reason, text ? text : "");
  else
    ALOGE("PANIC: %s (tech %hhu, reason %hu, %s)", text ? text : "", technology, reason,
          ovk_panic_reason_name(reason));
}

extern "C" const char* ovk_panic_reason_name(uint16_t reason) {
  switch (static_cast<OvkPanicReason>(reason)) {
    case OVK_PANIC_UNSPECIFIED: return "unspecified";
    case OVK_PANIC_OUT_OF_MEMORY: return "out of memory";
    case OVK_PANIC_TOO_MANY_TIMERS: return "too many timers";
    case OVK_PANIC_BAD_QUEUE: return "bad queue";
  }
  // Codes outside the cases above end here, so the result is never null and can be printed with
  // %s.
  return "unknown";
}

// Never returns null: a failed allocation panics and then aborts. Size 0 asks for one byte,
// because malloc(0) may return null and would look like exhausted memory.
extern "C" void* OvkMemAlloc(size_t size) {
  void* p = malloc(size ? size : 1);
  if (!p) {
    OvkPanic(OVK_TECH_KIT, OVK_PANIC_OUT_OF_MEMORY, "out of memory");
    abort();
  }
  return p;
}

// Unlike OvkMemAlloc, leaves a failure to the caller as null.
extern "C" void* OvkMalloc(size_t size) { return malloc(size ? size : 1); }

extern "C" void OvkMemFree(void* block) { free(block); }

extern "C" char* OvkStrDup(const char* text) {
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(OvkMemAlloc(n));
  memcpy(copy, text, n);
  return copy;
}

extern "C" void* OvkMemDup(const void* block, size_t size) {
  if (!block) return nullptr;
  void* copy = OvkMemAlloc(size);
  // With size 0 a non-null block still yields a non-null copy, whose single byte is not set.
  if (size) memcpy(copy, block, size);
  return copy;
}

// Skips every character that is not a digit, wherever it stands, the minus sign included: "-12a3"
// gives 123. Null or no digits give 0.
extern "C" int32_t OvkStrToInt(const char* text) {
  int64_t v = 0;
  if (!text) return 0;
  for (const char* p = text; *p; p++) {
    if (*p < '0' || *p > '9') continue;
    v = v * 10 + (*p - '0');
    // Clamping at every digit also keeps the next v * 10 + 9 well inside 64 bits, however long the
    // text is.
    if (v > INT32_MAX) v = INT32_MAX;  // saturate rather than wrap
  }
  return (int32_t)v;
}

extern "C" uint8_t* OvkUtf8ToUcs2(const char* utf8) {
  if (!utf8) return nullptr;
  // Names on the air are UTF-16: a character past the BMP goes as its
  // surrogate pair rather than as U+FFFD.
  std::u16string u = hu::utf8_to_utf16(utf8);
  // Two bytes per UTF-16 unit and two for the terminator: "A" becomes 00 41 00 00. The caller
  // releases the block with OvkMemFree.
  uint8_t* out = static_cast<uint8_t*>(OvkMemAlloc(2 * u.size() + 2));
  size_t o = 0;
  for (char16_t c : u) {
    // High byte first, whatever the byte order of the host.
    out[o++] = (uint8_t)(c >> 8);
    out[o++] = (uint8_t)c;
  }
  out[o++] = 0;
  out[o++] = 0;
  return out;
}

// A null on either side compares unequal, even when both are null.
extern "C" int OvkBtBdAddrEqual(const OvkBdAddr* a, const OvkBdAddr* b) {
  return a && b && a->lap == b->lap && a->uap == b->uap && a->nap == b->nap;
}

extern "C" int OvkBtBdAddrIsZero(const OvkBdAddr* a) {
  return a && a->lap == 0 && a->uap == 0 && a->nap == 0;
}

namespace {
std::atomic<bool> g_seedSet{false};
std::atomic<uint32_t> g_seed{0};
}  // namespace

namespace ovk::kit {
bool RandomTestSeed(uint32_t* seed) {
  if (!g_seedSet) return false;
  *seed = g_seed;
  return true;
}
}  // namespace ovk::kit

namespace ovk::test {
void KitRandomSeed(uint32_t seed) {
  // The seed is stored before the flag, so a reader that sees the flag set also gets this seed.
  g_seed = seed;
  g_seedSet = true;
}
void KitRandomSeedClear() { g_seedSet = false; }
}  // namespace ovk::test

struct OvkRandom {
  std::mt19937 engine;
};

extern "C" OvkRandom* OvkRandomCreate(void) {
  auto* r = new OvkRandom;
  uint32_t seed;
  // A test seed wins over the other sources, so generators created under it repeat the same
  // sequence. GRND_NONBLOCK makes getrandom fail rather than wait for the kernel's pool; the clock
  // mixed with the object's address then steps in.
  if (ovk::kit::RandomTestSeed(&seed))
    r->engine.seed(seed);
  else if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == (ssize_t)sizeof seed)
    r->engine.seed(seed);  // the kernel's source, not the time of day
  else
    r->engine.seed((uint32_t)hu_clock_monotonic_ns() ^ (uint32_t)(uintptr_t)r);
  return r;
}

extern "C" uint32_t OvkRandomNext(OvkRandom* random) { return random ? random->engine() : 0; }

extern "C" void OvkRandomDestroy(OvkRandom* random) { delete random; }

extern "C" void OvkMainArgsStore(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
}
extern "C" int OvkMainArgc(void) { return g_argc; }
extern "C" char** OvkMainArgv(void) { return g_argv; }

extern "C" void OvkThreadSleep(uint32_t ms) {
  // The real sleep runs only if SchedulerSleep reports that it did not handle the wait.
  if (!ovk::kit::SchedulerSleep(ms)) hu_msleep(ms);
}

struct OvkMessageFifoNode {
  OvkMessageFifoNode* next;
  uint16_t primClass;
  void* message;
};

extern "C" void OvkMessageFifoPush(OvkMessageFifo* fifo, uint16_t primClass, void* message) {
  auto* node = static_cast<OvkMessageFifoNode*>(OvkMemAlloc(sizeof(OvkMessageFifoNode)));
  node->next = nullptr;
  node->primClass = primClass;
  node->message = message;
  // An empty FIFO has both pointers null, so the first node becomes head and tail at once.
  if (fifo->last)
    fifo->last->next = node;
  else
    fifo->first = node;
  fifo->last = node;
}

extern "C" int OvkMessageFifoPop(OvkMessageFifo* fifo, uint16_t* primClass, void** message) {
  OvkMessageFifoNode* node = fifo->first;
  if (!node) return 0;
  fifo->first = node->next;
  // Without this, last would still point at the node freed below and the next push would write
  // into it.
  if (!fifo->first) fifo->last = nullptr;
  if (primClass) *primClass = node->primClass;
  if (message) *message = node->message;
  OvkMemFree(node);
  return 1;
}
