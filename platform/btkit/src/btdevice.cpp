// Device-management requests of the kit, the information block and the
// SDP-search utility.
#include <ovk/bt.h>
#include <ovk/btdevice.h>
#include <hu/utf8.h>

#include <cstring>

namespace {
// Allocates a zeroed message and stamps its type, so fields a builder does not set are 0 or null.
// T needs a type member and must be plain data, as it is filled with memset.
template <class T>
T* New(uint16_t type) {
  T* m = static_cast<T*>(OvkMemAlloc(sizeof(T)));
  memset(m, 0, sizeof(T));
  m->type = type;
  return m;
}

// Walks the entries; false when one runs past the block.
template <class F>
bool ForEachInfo(const uint8_t* info, uint16_t length, F&& f) {
  // A null block is accepted only when its length is 0.
  if (!info) return length == 0;
  size_t at = 0;
  while (at < length) {
    uint8_t n = info[at];
    if (n == 0) break;  // padding: the rest is unused
    // The length byte counts the tag and the data but not itself: n = 5 means one tag byte, four
    // data bytes and a step of 6.
    if (at + 1 + n > length) return false;
    // A callback that returns false ends the walk early, and the result is still true; entries
    // after that point are not checked.
    if (!f(info[at + 1], info + at + 2, (size_t)(n - 1))) return true;
    at += 1 + n;
  }
  return true;
}
}  // namespace

// The New functions hand the message to the caller, while the Send functions below also queue it.
extern "C" void* OvkBtCmPrim0014New(uint16_t queue) {
  auto* m = New<OvkBtCmPrim0014>(0x0014);
  m->queue = queue;
  return m;
}
extern "C" void* OvkBtCmPrim0017New(uint8_t inquiryScanOff, uint8_t pageScanOff) {
  auto* m = New<OvkBtCmPrim0017>(0x0017);
  m->inquiryScanOff = inquiryScanOff;
  m->pageScanOff = pageScanOff;
  return m;
}
extern "C" void* OvkBtCmPrim0018New(uint16_t queue) {
  auto* m = New<OvkBtCmPrim0018>(0x0018);
  m->queue = queue;
  return m;
}
// After the put the message belongs to the transport, so it must not be touched here again.
extern "C" void OvkBtCmPrim0223Send(uint16_t queue, uint16_t value, uint8_t enable) {
  auto* m = New<OvkBtCmPrim0223>(0x0223);
  m->queue = queue;
  m->value = value;
  m->enable = enable;
  OvkBtCmPut(m);
}

extern "C" void OvkBtScPrim0004Send(uint16_t queue, uint16_t value) {
  auto* m = New<OvkBtScPrim0004>(0x0004);
  m->queue = queue;
  m->value = value;
  OvkBtScPut(m);
}
extern "C" void OvkBtScPrim0008Send(uint16_t queue) {
  auto* m = New<OvkBtScPrim0008>(0x0008);
  m->queue = queue;
  OvkBtScPut(m);
}
extern "C" void OvkBtScPrim000eSend(uint16_t value) {
  auto* m = New<OvkBtScPrim000e>(0x000E);
  m->value = value;
  OvkBtScPut(m);
}
extern "C" void OvkBtScPrim0017Send(uint16_t value, uint16_t mode) {
  auto* m = New<OvkBtScPrim0017>(0x0017);
  m->value = value;
  m->mode = mode;
  OvkBtScPut(m);
}
extern "C" void OvkBtScPrim0019Send(uint32_t value) {
  auto* m = New<OvkBtScPrim0019>(0x0019);
  m->value = value;
  OvkBtScPut(m);
}
// Shares the 0x000E structure; only the type number differs.
extern "C" void OvkBtScPrim0022Send(uint16_t value) {
  auto* m = New<OvkBtScPrim000e>(0x0022);
  m->value = value;
  OvkBtScPut(m);
}

// Returns a new string for the first name entry, to be released with OvkMemFree, or null if there
// is no name or the block is cut short before one.
extern "C" char* OvkBtSdGetNameFromInfo(const uint8_t* info, uint16_t length) {
  char* name = nullptr;
  bool whole = ForEachInfo(info, length, [&](uint8_t tag, const uint8_t* d, size_t n) {
    if (tag != OVK_BT_SD_INFO_NAME) return true;
    // A phone's name as characters: a shortened name may end inside one.
    size_t cap = 3 * n + 1;  // each bad byte may become U+FFFD
    // U+FFFD takes three bytes in UTF-8, so 10 name bytes need up to 31 with the terminator.
    name = static_cast<char*>(OvkMemAlloc(cap));
    hu_utf8_fix(reinterpret_cast<const char*>(d), n, name, cap);
    return false;
  });
  if (!whole) {
    OvkMemFree(name);
    return nullptr;
  }
  return name;
}

// Collects 16-bit and 32-bit service values into one array that the caller frees. Returns 0 for a
// malformed block; a sound block without services gives 1 with count 0 and null values.
extern "C" int OvkBtSdInfoDecode(const uint8_t* info, uint16_t length, uint32_t* count,
                                 uint32_t** values) {
  *count = 0;
  *values = nullptr;
  // Count first, so nothing is read that the block does not hold.
  size_t total = 0;
  bool whole = ForEachInfo(info, length, [&](uint8_t tag, const uint8_t*, size_t n) {
    // Division drops an incomplete value at the end: 5 data bytes count as two 16-bit values.
    if (tag == OVK_BT_SD_INFO_SERVICES16) total += n / 2;
    if (tag == OVK_BT_SD_INFO_SERVICES32) total += n / 4;
    return true;
  });
  if (!whole) return 0;
  if (!total) return 1;
  auto* out = static_cast<uint32_t*>(OvkMemAlloc(total * sizeof(uint32_t)));
  size_t k = 0;
  // The loops below stop at the same whole values as the count, so k ends equal to total. Values
  // are little-endian: 0A 11 becomes 0x110A.
  ForEachInfo(info, length, [&](uint8_t tag, const uint8_t* d, size_t n) {
    if (tag == OVK_BT_SD_INFO_SERVICES16)
      for (size_t i = 0; i + 2 <= n; i += 2) out[k++] = (uint32_t)(d[i] | d[i + 1] << 8);
    if (tag == OVK_BT_SD_INFO_SERVICES32)
      for (size_t i = 0; i + 4 <= n; i += 4)
        out[k++] = (uint32_t)d[i] | (uint32_t)d[i + 1] << 8 | (uint32_t)d[i + 2] << 16 |
                   (uint32_t)d[i + 3] << 24;
    return true;
  });
  *count = (uint32_t)k;
  *values = out;
  return 1;
}

// The SDP-search utility lives with the search messages (btpairing.cpp).
