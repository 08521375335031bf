/*
 * Moves messages to and from bytes through the converter calls and measures the largest allocation
 * made while a probe is alive. Encode and Decode depend on the converters being registered, which
 * the Registry fixture does around each of its tests. The probe works through process-wide atomics
 * that a sanitizer hook updates, so two probes alive at once would disturb each other. H turns hex
 * text into bytes for the tests.
 */
#include "support.h"

#include <atomic>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with this macro and Clang through __has_feature. That second
// check is nested because a preprocessor without __has_feature could not parse it.
#define BTCONV_HOOKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define BTCONV_HOOKS 1
#endif
#endif
#ifdef BTCONV_HOOKS
// The sanitizer runtime's allocation hooks (its header is not always installed).
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));
#endif

namespace btconv {

// Built once, so the returned reference stays valid. A new codec row also means raising one of the
// two trailing counts: 11 and 9 for 0x0526 stand for 20 rows.
const std::vector<ClassInfo>& Classes() {
  static const std::vector<ClassInfo> classes = {
      {0x0526, BsmCodecTable, RegisterBsmCodecs, 11, 9},
      {0x0528, OpsCodecTable, RegisterOpsCodecs, 2, 3},
      {0x053e, Prim53eCodecTable, RegisterPrim53eCodecs, 2, 2},
      {0x053a, HfCodecTable, RegisterHfCodecs, 17, 34},
      {0x052a, FtsCodecTable, RegisterFtsCodecs, 9, 12},
      {0x0531, Prim531CodecTable, RegisterPrim531Codecs, 19, 21},
      {0x0530, HidhCodecTable, RegisterHidhCodecs, 16, 13},
      {0x0523, AvCtrlCodecTable, RegisterAvCtrlCodecs, 58, 96},
      {0x052b, Prim52bCodecTable, RegisterPrim52bCodecs, 15, 17},
      {0x0525, Prim525CodecTable, RegisterPrim525Codecs, 2, 3},
      {0x052f, Prim52fCodecTable, RegisterPrim52fCodecs, 7, 11},
      {0x0535, Prim535CodecTable, RegisterPrim535Codecs, 6, 9},
      {0x0539, Prim539CodecTable, RegisterPrim539Codecs, 14, 14},
      {0x0521, Prim521CodecTable, RegisterPrim521Codecs, 9, 16},
  };
  return classes;
}

Bytes Encode(uint16_t cls, const void* message) {
  uint32_t size = ConverterSizeOf(cls, message);
  EXPECT_GT(size, 0u);
  // The spare byte keeps data() non-null for size 0 and holds a one-byte overrun, so that the
  // length check can report it.
  std::vector<uint8_t> buffer(size + 1);
  uint32_t length = 0xdead;
  uint8_t* out = ConverterSerialize(cls, message, &length, buffer.data());
  if (!out) return {};
  EXPECT_LE(length, size) << "size is not an upper bound";
  return Bytes(buffer.begin(), buffer.begin() + length);
}

void* Decode(uint16_t cls, const Bytes& wire) {
  // The copy is freed on return, so AddressSanitizer would report later use of a message that
  // still pointed into it.
  Payload p(wire);
  return ConverterDeserialize(cls, p.size, p.data);
}

namespace {
std::atomic<size_t> g_largest{0};
std::atomic<bool> g_probing{false};
#ifdef BTCONV_HOOKS
void OnMalloc(const volatile void*, size_t size) {
  if (!g_probing) return;
  size_t seen = g_largest.load();
  // A failed exchange reloads seen, so the loop ends once this size is stored or another thread
  // has stored one at least as large.
  while (size > seen && !g_largest.compare_exchange_weak(seen, size)) {
  }
}
void OnFree(const volatile void*) {}
#endif
}  // namespace

AllocationProbe::AllocationProbe() {
#ifdef BTCONV_HOOKS
  // The static installs the hooks once however many probes are built. They stay installed, and
  // g_probing switches the recording on and off.
  static bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
  (void)installed;
#endif
  // Reset before recording starts; the other way round could wipe an allocation already seen.
  g_largest = 0;
  g_probing = true;
}
AllocationProbe::~AllocationProbe() { g_probing = false; }
size_t AllocationProbe::Largest() const { return g_largest; }
bool AllocationProbe::Available() {
#ifdef BTCONV_HOOKS
  return true;
#else
  return false;
#endif
}

}  // namespace btconv

namespace btconv {

Bytes H(const char* hex) {
  Bytes out;
  int nibbles = 0;
  uint8_t v = 0;
  for (const char* p = hex; *p; p++) {
    if (*p == ' ') continue;
    char c = *p;
    // Setting bit 0x20 folds upper case to lower: 'F' becomes 'f', giving 15. Input must be hex
    // digits and spaces only.
    uint8_t d = c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    v = uint8_t(v << 4 | d);
    // Digits are paired by count, not by spacing, so "1 2" gives 0x12. An unpaired last digit is
    // dropped.
    if (++nibbles % 2 == 0) {
      out.push_back(v);
      v = 0;
    }
  }
  return out;
}

}  // namespace btconv
