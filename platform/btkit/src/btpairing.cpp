// Pairing, information and record-search messages of the kit, the SDP
// data-element reader, the SDP-search utility and the vendor-command
// operations.
#include <ovk/bt.h>
#include <ovk/btpairing.h>
#include <ovk/transport.h>
#include <hu/utf8.h>

#include <cstring>
#include <vector>

#include "kit_internal.h"

namespace {
// Builds pairing, connection manager and vendor-command messages, and reads SDP data. The message
// builders start from zeroed memory, so an argument left out stays zero; names ending in New
// return the message, those ending in Send put it in a queue. A record search runs from UUID list
// to pattern to OvkBtUtilSearchStart, and its answer comes back through
// OvkBtUtilSearchHandleMessage as a parsed result list for the callback. Ownership passes along
// this chain: building a pattern uses up the list, and starting a search uses up the pattern.
template <class T>
T* New(uint16_t type) {
  T* m = static_cast<T*>(OvkMemAlloc(sizeof(T)));
  memset(m, 0, sizeof(T));
  m->type = type;
  return m;
}

// The controller shows the name to every phone nearby: valid UTF-8, cut to
// its 248 bytes between characters.
void CopyName(char* out, const char* name) {
  // No name leaves the zeroed field, which reads as empty.
  if (!name) return;
  hu_utf8_fix(name, strlen(name), out, OVK_BT_NAME_MAX);
}

// Big-endian: bytes 01 02 give 0x0102, and n = 0 gives 0. Callers pass at most 4 bytes, as more
// would shift the first ones out.
uint32_t Be(const uint8_t* p, uint32_t n) {
  uint32_t v = 0;
  for (uint32_t i = 0; i < n; i++) v = v << 8 | p[i];
  return v;
}
uint16_t Le16(const uint8_t* p) { return (uint16_t)(p[0] | p[1] << 8); }
}  // namespace

// ---- security controller ------------------------------------------------------
extern "C" void OvkBtScPrim0003Send(uint8_t accept, const OvkBdAddr* addr, uint8_t accept2,
                                    uint8_t accept3, uint8_t pinLength, const uint8_t* pin,
                                    uint8_t flag) {
  auto* m = New<OvkBtScPrim0003>(0x0003);
  // Address and flag are filled before the PIN is checked, so a refusal carries them too.
  if (addr) m->addr = *addr;
  m->flag = flag;
  // The refusal is still sent, with the accept fields and PIN length left at 0, so the request
  // gets an answer.
  if (pinLength > OVK_BT_PIN_MAX || (pinLength && !pin)) {
    // Too long for the controller: refused rather than cut short.
    OvkBtScPut(m);
    return;
  }
  m->accept = accept;
  m->accept2 = accept2;
  m->accept3 = accept3;
  m->pinLength = pinLength;
  if (pinLength) memcpy(m->pin, pin, pinLength);
  OvkBtScPut(m);
}

// ---- connection manager ---------------------------------------------------------
extern "C" void* OvkBtCmPrim0000New(uint16_t queue, const char* name) {
  auto* m = New<OvkBtCmPrim0000>(0x0000);
  m->queue = queue;
  CopyName(m->name, name);
  return m;
}
namespace {
// Shared by the types that carry a queue and an address and nothing else.
void SendAddr(uint16_t type, uint16_t queue, const OvkBdAddr* addr) {
  auto* m = New<OvkBtCmPrim0001>(type);
  m->queue = queue;
  if (addr) m->addr = *addr;
  OvkBtCmPut(m);
}
void* QueueOnly(uint16_t type, uint16_t queue) {
  auto* m = New<OvkBtCmPrim0015>(type);
  m->queue = queue;
  return m;
}
}  // namespace
extern "C" void OvkBtCmPrim0001Send(uint16_t queue, const OvkBdAddr* addr) {
  SendAddr(0x0001, queue, addr);
}
// Returned for the caller to send, while the two functions after it send at once.
extern "C" void* OvkBtCmPrim0015New(uint16_t queue) { return QueueOnly(0x0015, queue); }
extern "C" void OvkBtCmPrim0016Send(uint16_t queue) { OvkBtCmPut(QueueOnly(0x0016, queue)); }
extern "C" void OvkBtCmPrim0027Send(uint16_t queue) { OvkBtCmPut(QueueOnly(0x0027, queue)); }
extern "C" void OvkBtCmPrim0043Send(uint16_t queue, const OvkBdAddr* addr) {
  auto* m = New<OvkBtCmPrim0043>(0x0043);
  m->queue = queue;
  if (addr) m->addr = *addr;
  OvkBtCmPut(m);
}
extern "C" void* OvkBtCmPrim0117New(uint16_t queue, const OvkBdAddr* addr, const uint8_t uuid[16],
                                    uint8_t value) {
  auto* m = New<OvkBtCmPrim0117>(0x0117);
  m->queue = queue;
  if (addr) m->addr = *addr;
  if (uuid) memcpy(m->uuid, uuid, 16);
  m->value = value;
  return m;
}
extern "C" void OvkBtCmPrim0211Send(uint32_t handle, uint16_t attribute, uint16_t attributeEnd,
                                    uint32_t maxBytes) {
  auto* m = New<OvkBtCmPrim0211>(0x0211);
  m->handle = handle;
  m->attribute = attribute;
  m->attributeEnd = attributeEnd;
  m->maxBytes = maxBytes;
  OvkBtCmPut(m);
}
extern "C" void OvkBtCmPrim0212Send(uint16_t queue) { OvkBtCmPut(QueueOnly(0x0212, queue)); }
extern "C" void OvkBtCmPrim022cSend(uint16_t queue, const OvkBdAddr* addr) {
  SendAddr(0x022C, queue, addr);
}
extern "C" void OvkBtCmPrim023dSend(uint16_t queue, uint8_t value) {
  auto* m = New<OvkBtCmPrim023d>(0x023D);
  m->queue = queue;
  m->a = value;
  OvkBtCmPut(m);
}
extern "C" void OvkBtCmPrim023eSend(uint16_t queue, uint8_t a, uint8_t b, uint8_t c) {
  // Type 0x023E uses the struct of 0x023D, which sets just its first value.
  auto* m = New<OvkBtCmPrim023d>(0x023E);
  m->queue = queue;
  m->a = a;
  m->b = b;
  m->c = c;
  OvkBtCmPut(m);
}
extern "C" void OvkBtCmPrim023fSend(uint16_t queue) { OvkBtCmPut(QueueOnly(0x023F, queue)); }

// ---- SDP data elements ----------------------------------------------------------
extern "C" int OvkBtSdpElementScan(const uint8_t* data, uint32_t length, uint32_t* offset,
                                   uint8_t* type, uint32_t* value) {
  if (!data || !offset || *offset >= length) return 0;
  // 64 bits wide, so that adding a 32-bit size from the data cannot wrap past the length checks.
  uint64_t at = *offset;
  uint8_t d = data[at];
  // The top five bits are the type and the low three the size index.
  uint8_t t = d >> 3, si = d & 7;
  uint64_t header = 1, size;
  if (si < 5) {
    // Index 0 to 4 stands for 1, 2, 4, 8 or 16 bytes; nil has no data although its index is 0.
    size = t == OVK_SDP_NIL ? 0 : (1u << si);
  } else {
    // Index 5, 6 or 7 means that the size itself follows in 1, 2 or 4 bytes. These must lie inside
    // the data before they are read.
    uint32_t n = 1u << (si - 5);
    if (at + 1 + n > length) return 0;
    size = Be(data + at + 1, n);
    header += n;
  }
  if (at + header + size > length) return 0;
  uint32_t v = 0;
  if (t == OVK_SDP_SEQUENCE || t == OVK_SDP_ALTERNATIVE) {
    v = (uint32_t)size;
    *offset = (uint32_t)(at + header);
  } else {
    // A longer value, such as a 16-byte UUID, is passed over with value 0 and still counts as
    // read.
    if ((t == OVK_SDP_UINT || t == OVK_SDP_INT || t == OVK_SDP_UUID || t == OVK_SDP_BOOL) &&
        size <= 4)
      v = Be(data + at + header, (uint32_t)size);
    *offset = (uint32_t)(at + header + size);
  }
  if (type) *type = t;
  if (value) *value = v;
  return 1;
}

// Finds the RFCOMM channel in a protocol descriptor list, or returns 255. The scan enters nested
// sequences, so the loop sees a flat run of elements. From 35 0C 35 03 19 01 00 35 05 19 00 03 08
// 05 it meets UUID 0x0100, then UUID 0x0003, and returns the 5 after it.
extern "C" uint8_t OvkBtSdpGetServerChannel(uint16_t length, const uint8_t* data) {
  uint32_t at = 0;
  uint8_t t;
  uint32_t v;
  if (!OvkBtSdpElementScan(data, length, &at, &t, &v)) return 255;  // the list itself
  bool afterRfcomm = false;
  while (OvkBtSdpElementScan(data, length, &at, &t, &v)) {
    if (afterRfcomm) return (uint8_t)v;
    afterRfcomm = t == OVK_SDP_UUID && v == 0x0003;
  }
  return 255;
}

struct OvkBtSdpList {
  // 16 bytes per UUID, one after the other without separators.
  std::vector<uint8_t> uuids;
};
struct OvkBtSdpPattern {
  std::vector<uint8_t> uuids;
  uint16_t attribute;
};

// Null starts a new list, so the caller must go on with the returned pointer.
extern "C" OvkBtSdpList* OvkBtSdpListAppend(OvkBtSdpList* list, const uint8_t uuid[16]) {
  if (!list) list = new OvkBtSdpList;
  if (uuid) list->uuids.insert(list->uuids.end(), uuid, uuid + 16);
  return list;
}
// Uses up the list, which must not be touched afterwards. A null list gives a pattern without
// UUIDs.
extern "C" OvkBtSdpPattern* OvkBtSdpBlockBuild(OvkBtSdpList* list, uint16_t attribute) {
  auto* p = new OvkBtSdpPattern;
  if (list) p->uuids = std::move(list->uuids);
  p->attribute = attribute;
  delete list;
  return p;
}
extern "C" void OvkBtSdpPatternFree(OvkBtSdpPattern* pattern) { delete pattern; }

struct OvkBtSdpResultList {
  struct Entry {
    uint16_t status;
    std::vector<uint8_t> value;
  };
  std::vector<Entry> entries;
};

// An entry is a status and a length, both 16-bit little-endian, then the value. Bytes 00 00 02 00
// AA BB give status 0 and value AA BB. One cut-off entry makes the whole result null, while a null
// or empty block gives an empty list.
extern "C" OvkBtSdpResultList* OvkBtSdpResultListParse(const uint8_t* block, uint32_t length) {
  auto* list = new OvkBtSdpResultList;
  uint32_t at = 0;
  while (block && at < length) {
    // The limit of 65535 entries lets OvkBtSdpResultCount return the number in 16 bits.
    if (length - at < 4 || list->entries.size() == 0xFFFF) {
      delete list;
      return nullptr;
    }
    uint16_t status = Le16(block + at), n = Le16(block + at + 2);
    at += 4;
    // Compared with what is left instead of adding n to at, so the sum cannot wrap.
    if (n > length - at) {
      delete list;
      return nullptr;
    }
    list->entries.push_back({status, std::vector<uint8_t>(block + at, block + at + n)});
    at += n;
  }
  return list;
}
extern "C" uint16_t OvkBtSdpResultCount(const OvkBtSdpResultList* list) {
  return list ? (uint16_t)list->entries.size() : 0;
}
extern "C" int OvkBtSdpResultEntryRead(const OvkBtSdpResultList* list, uint16_t index,
                                       uint16_t* status) {
  if (!list || index >= list->entries.size()) return 0;
  if (status) *status = list->entries[index].status;
  return 1;
}
// The value points into the list and is valid until OvkBtSdpResultFree.
extern "C" int OvkBtSdpResultValueRead(const OvkBtSdpResultList* list, uint16_t index,
                                       const uint8_t** value, uint16_t* length) {
  if (!list || index >= list->entries.size()) return 0;
  const auto& v = list->entries[index].value;
  if (value) *value = v.data();
  if (length) *length = (uint16_t)v.size();
  return 1;
}
extern "C" void OvkBtSdpResultFree(OvkBtSdpResultList* list) { delete list; }

// ---- SDP-search utility ------------------------------------------------------------
struct OvkBtUtilSearch {
  OvkBtUtilSearchResultFn callback;
  uint16_t queue;
  // True from the start until the result arrives or the search is cancelled.
  bool active;
  // The device asked last; a result for another address is not passed on.
  OvkBdAddr addr;
};

extern "C" OvkBtUtilSearch* OvkBtUtilSearchCreate(OvkBtUtilSearchResultFn callback,
                                                  uint16_t queue) {
  auto* s = static_cast<OvkBtUtilSearch*>(OvkMemAlloc(sizeof(OvkBtUtilSearch)));
  memset(s, 0, sizeof *s);
  s->callback = callback;
  s->queue = queue;
  return s;
}
extern "C" void OvkBtUtilSearchDestroy(OvkBtUtilSearch* search) { OvkMemFree(search); }

extern "C" void OvkBtUtilSearchStart(void*, OvkBtUtilSearch* search, OvkBtSdpPattern* pattern,
                                     const OvkBdAddr* addr) {
  // The pattern is freed on this path too, because the caller gives it up in either case.
  if (!search) {
    OvkBtSdpPatternFree(pattern);
    return;
  }
  auto* m = New<OvkBtCmPrim0300>(OVK_BT_UTIL_SEARCH_REQ);
  m->queue = search->queue;
  if (addr) m->addr = *addr;
  if (pattern) {
    m->attribute = pattern->attribute;
    // Counts UUIDs, not bytes: 32 bytes make 2.
    m->count = (uint16_t)(pattern->uuids.size() / 16);
    if (m->count) m->uuids = static_cast<uint8_t*>(OvkMemDup(pattern->uuids.data(), m->count * 16u));
  }
  OvkBtSdpPatternFree(pattern);
  // Set before the request is put, so a quick answer already finds the search active.
  search->active = true;
  search->addr = m->addr;
  OvkBtCmPut(m);
}

extern "C" void OvkBtUtilSearchCancel(void*, OvkBtUtilSearch* search) {
  // Cancelling an idle search sends nothing, so a second call does no harm.
  if (!search || !search->active) return;
  search->active = false;
  auto* m = New<OvkBtCmPrim0301>(OVK_BT_UTIL_CANCEL_REQ);
  m->queue = search->queue;
  m->addr = search->addr;
  OvkBtCmPut(m);
}

extern "C" int OvkBtUtilIsSearchMessage(uint16_t primClass, const void* message) {
  return primClass == OVK_BT_CM_PRIM && message &&
         *static_cast<const uint16_t*>(message) == OVK_BT_UTIL_SEARCH_RESULT;
}

// Returns 0 for a message that is not a search result, which stays with the caller. After a 1 the
// message has been freed, whether or not the callback ran.
extern "C" int OvkBtUtilSearchHandleMessage(void* instance, OvkBtUtilSearch* search,
                                            uint16_t primClass, void* message) {
  if (!search || !OvkBtUtilIsSearchMessage(primClass, message)) return 0;
  auto* m = static_cast<OvkBtCmPrim8300*>(message);
  // A result of a cancelled or replaced search is dropped.
  if (search->active && OvkBtBdAddrEqual(&m->addr, &search->addr)) {
    // Cleared before the callback, which may start the next search on the same object; clearing it
    // later would end that one.
    search->active = false;
    // The callback gets a null list when the search failed, brought no block or brought one that
    // does not parse.
    OvkBtSdpResultList* list =
        m->result == 0 && m->block ? OvkBtSdpResultListParse(m->block, m->length) : nullptr;
    // Copied out because the message is freed before the callback runs.
    OvkBdAddr addr = m->addr;
    uint16_t result = m->result, supplier = m->supplier;
    OvkKitMessageFree(primClass, message);
    // The callback takes over the list; without one it is freed here.
    if (search->callback)
      search->callback(instance, list, &addr, result, supplier);
    else
      OvkBtSdpResultFree(list);
    return 1;
  }
  OvkKitMessageFree(primClass, message);
  return 1;
}

// ---- vendor commands ------------------------------------------------------------------
namespace {
// Bytes into whole words (the last one padded with 0), so nothing past the
// given bytes is read.
std::vector<uint16_t> Words(const uint8_t* bytes, uint16_t length) {
  // Rounds up: 5 bytes make 3 words, the last one half filled. Null bytes with a length give zero
  // words.
  std::vector<uint16_t> w((length + 1u) / 2, 0);
  if (bytes && length) memcpy(w.data(), bytes, length);
  return w;
}
// Uses up the packet. It is recorded and its words are copied first, since OvkQvctlPacketFree ends
// its life before the message goes out.
void SendPacket(uint16_t queue, OvkQvctlPacket* p) {
  ovk::kit::RecordPackets(&p, 1);
  auto* m = New<OvkQvctlPrim0000>(0x0000);
  m->queue = queue;
  m->count = p->count;
  m->words = static_cast<uint16_t*>(OvkMemDup(p->words, sizeof(uint16_t) * p->count));
  OvkQvctlPacketFree(p);
  OvkQvctlPut(m);
}
void PsSend(uint16_t kind, uint16_t queue, uint16_t w1, uint16_t w2, uint16_t length,
            uint8_t* bytes) {
  // Without bytes the length counts as 0, so the packet never claims data it lacks.
  uint16_t n = bytes ? length : 0;
  std::vector<uint16_t> w = Words(bytes, n);
  // The senders take over the caller's buffer; its content is in w by now.
  OvkMemFree(bytes);
  SendPacket(queue, OvkQvctlPacketBuild(kind, 0, w1, w2, n,
                                        w.empty() ? nullptr : w.data(), nullptr));
}
void VarSend(uint16_t kind, uint16_t queue, uint16_t w1, uint16_t w2, uint16_t w3,
             const std::vector<uint16_t>& payload) {
  // The two arguments go in front of the payload, so they count in the word total given to the
  // builder.
  std::vector<uint16_t> w{w2, w3};
  w.insert(w.end(), payload.begin(), payload.end());
  OvkQvctlPacket* p = OvkQvctlWordsBuild(w1, (uint16_t)w.size(), w.data());
  // The builder takes no kind, so the first word is set here, before the packet is recorded and
  // sent.
  p->words[0] = kind;
  SendPacket(queue, p);
}
}  // namespace

extern "C" void OvkQvctlPsGetReqSend(uint16_t queue, uint16_t w1, uint16_t w2, uint16_t length,
                                     uint8_t* bytes) {
  PsSend(OVK_QVCTL_KIND_GET, queue, w1, w2, length, bytes);
}
extern "C" void OvkQvctlPsSetReqSend(uint16_t queue, uint16_t w1, uint16_t w2, uint16_t length,
                                     uint8_t* bytes) {
  PsSend(OVK_QVCTL_KIND_SET, queue, w1, w2, length, bytes);
}
extern "C" void OvkQvctlGetReqSend(uint16_t queue, uint16_t w1, uint16_t w2, uint16_t w3,
                                   uint16_t length) {
  // Sends zero words in place of a value, enough for length bytes: 5 gives 3 words.
  VarSend(OVK_QVCTL_KIND_GET, queue, w1, w2, w3, std::vector<uint16_t>((length + 1u) / 2, 0));
}
extern "C" void OvkQvctlSetReqSend(uint16_t queue, uint16_t w1, uint16_t w2, uint16_t w3,
                                   uint16_t length, uint8_t* bytes) {
  std::vector<uint16_t> w = Words(bytes, bytes ? length : 0);
  // Freed after the copy into words, so the caller must not use its buffer again.
  OvkMemFree(bytes);
  VarSend(OVK_QVCTL_KIND_SET, queue, w1, w2, w3, w);
}
