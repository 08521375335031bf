// Phone lines under the fuzzer: the AT result dispatcher with the kit's
// parsers, and the indicator list and values texts of a connection.
// Input: a flag byte, then the line. Flag bits 0-2 pick the request that
// waits for a final result, bit 3 an outstanding call list, bit 4
// pass-through, bit 5 the link still being set up; bit 6 reads the line as
// an indicator values text, bit 7 as an indicator list.
#include <btservice/hf.h>
#include <ovk/bt.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

namespace {
void Drop(uint16_t, uint16_t primClass, void* m) { OvkKitMessageFree(primClass, m); }
const uint16_t kPending[] = {0, 0x000D, 0x0018, 0x0019, 0x001A, 0x001B, 0x001C, 0x000B};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* in, size_t size) {
  if (size < 1 || size > 4096) return 0;
  static bool once = [] {
    OvkSchedExternalSendSet(Drop);
    if (!freopen("/dev/null", "w", stdout)) return false;  // the dispatcher's console line
    return true;
  }();
  (void)once;
  uint8_t flags = in[0];
  size_t n = size - 1;
  // Exactly the line's bytes on the heap.
  std::unique_ptr<char[]> line(new char[n ? n : 1]);
  if (n) memcpy(line.get(), in + 1, n);
  if (flags & 0xC0) {
    std::unique_ptr<char[]> text(new char[n + 1]);
    if (n) memcpy(text.get(), in + 1, n);
    text[n] = 0;
    if (flags & 0x80) hf::ParseIndicatorList(text.get());
    if (flags & 0x40) hf::ParseIndicatorValues(text.get());
    return 0;
  }
  OvkBtHfInstance inst;
  memset(&inst, 0, sizeof inst);
  inst.appQueue = OVK_SCHED_QUEUE_NONE;
  inst.mode = (flags & 0x10) ? OVK_BT_HF_MODE_PASS_THROUGH : 0;
  OvkBtHfConnection& c = inst.connections[0];
  c.used = 1;
  c.connection = 1;
  c.flags = 1;
  c.state = (flags & 0x20) ? 3 : 8;
  c.callListOutstanding = (flags & 0x08) ? 1 : 0;
  c.pending = kPending[flags & 7];
  const char* names[] = {"service", "call", "callsetup", "callheld", "signal", "roam", "battchg"};
  for (int i = 0; i < 7; i++) strcpy(c.indicators[i], names[i]);
  c.indicatorCount = 7;
  inst.current = &c;
  HfAtResultDispatch(&inst, n ? line.get() : nullptr, (uint32_t)n);
  return 0;
}
