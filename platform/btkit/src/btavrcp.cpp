// AVRCP messages of the kit: the configuration record helpers, the
// connection-manager request 0x0040 and the text fields of AVRCP requests.
#include <ovk/btavrcp.h>
#include <ovk/transport.h>

#include <cstddef>
#include <cstring>

#include "kit_internal.h"

// Gives a record with roleUsed 0 and a default version. Call it before OvkBtAvrcpConfigRecordSet,
// which overwrites its own six fields and clears nothing else.
extern "C" void OvkBtAvrcpConfigRecordInit(OvkBtAvrcpConfigRecord* r) {
  if (!r) return;
  memset(r, 0, sizeof *r);
  r->version = 0x0100;
}

// Marks the role as used and replaces the default version. The two names are stored as pointers,
// not copied, so they must outlive the record. FreeTexts releases names held in the listed
// messages with OvkMemFree, so names that end up there must come from the matching allocator.
extern "C" void OvkBtAvrcpConfigRecordSet(OvkBtAvrcpConfigRecord* r, uint32_t value,
                                          uint16_t version, uint32_t features,
                                          char* providerName, char* serviceName) {
  if (!r) return;
  r->roleUsed = 1;
  r->value = value;
  r->version = version;
  r->features = features;
  r->providerName = providerName;
  r->serviceName = serviceName;
}

// Only builds the message; the caller receives it and has to pass it on or free it.
extern "C" void* OvkBtCmPrim0040New(uint16_t queue, uint32_t lapWord, uint32_t uapNapWord) {
  auto* m = static_cast<OvkBtCmPrim0040*>(OvkMemAlloc(sizeof(OvkBtCmPrim0040)));
  memset(m, 0, sizeof *m);
  m->type = 0x0040;
  m->queue = queue;
  m->lapWord = lapWord;
  m->uapNapWord = uapNapWord;
  return m;
}

namespace ovk::kit {
namespace {
// Each row gives a message class and type, the number of text pointers in that message, and their
// byte offsets. FreeTexts works from these rows, so a new text field needs its offset added and
// the count raised with it.
const KitTexts kTexts[] = {
    {OVK_BT_AVRCP_PRIM, 0x0000, 4,
     {(int16_t)offsetof(OvkBtAvrcpPrim0000, target.providerName),
      (int16_t)offsetof(OvkBtAvrcpPrim0000, target.serviceName),
      (int16_t)offsetof(OvkBtAvrcpPrim0000, controller.providerName),
      (int16_t)offsetof(OvkBtAvrcpPrim0000, controller.serviceName)}},
    {OVK_BT_AVRCP_PRIM, 0x0100, 1, {(int16_t)offsetof(OvkBtAvrcpPrim0100, name)}},
    {OVK_BT_AVRCP_PRIM, 0x8105, 1, {(int16_t)offsetof(OvkBtAvrcpPrim8105, text)}},
    {OVK_BT_AVRCP_PRIM, 0x0210, 1, {(int16_t)offsetof(OvkBtAvrcpPrim0210, text)}},
    {OVK_BT_AVRCP_PRIM, 0x8005, 2,
     {(int16_t)offsetof(OvkBtAvrcpPrim8005, target.providerName),
      (int16_t)offsetof(OvkBtAvrcpPrim8005, target.serviceName)}},
    {OVK_BT_AVRCP_PRIM, 0x8006, 4,
     {(int16_t)offsetof(OvkBtAvrcpPrim8006, target.providerName),
      (int16_t)offsetof(OvkBtAvrcpPrim8006, target.serviceName),
      (int16_t)offsetof(OvkBtAvrcpPrim8006, controller.providerName),
      (int16_t)offsetof(OvkBtAvrcpPrim8006, controller.serviceName)}},
};
}  // namespace

// Searches the table above first, then the PAC and HF tables, so a row here wins over one there
// with the same class and type. Null means none of the three knows the message.
const KitTexts* FindTexts(uint16_t primClass, uint16_t type) {
  for (const auto& t : kTexts)
    if (t.primClass == primClass && t.type == type) return &t;
  if (const KitTexts* t = FindPacTexts(primClass, type)) return t;
  return FindHfTexts(primClass, type);
}

// Releases the texts a message points to, but not the message itself. The type is read from the
// first two bytes, so every message passed in must begin with its uint16_t type. Messages without
// a row are left alone.
void FreeTexts(uint16_t primClass, void* message) {
  if (!message) return;
  const KitTexts* t = FindTexts(primClass, *static_cast<uint16_t*>(message));
  if (!t) return;
  for (uint8_t i = 0; i < t->count; i++) {
    // The offset is in bytes, hence the step through uint8_t*. Clearing the slot afterwards keeps
    // a later pass from freeing the same text again.
    char** slot = reinterpret_cast<char**>(static_cast<uint8_t*>(message) + t->offsets[i]);
    OvkMemFree(*slot);
    *slot = nullptr;
  }
}

}  // namespace ovk::kit

// ---- item and attribute formats -----------------------------------------------------
namespace {
// Multi-byte fields of these items are big-endian: bytes 01 2C read as 0x012C, which is 300.
// Reading byte by byte also works at odd addresses.
uint16_t Be16(const uint8_t* p) { return (uint16_t)(p[0] << 8 | p[1]); }
uint32_t Be32(const uint8_t* p) {
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}
void PutBe16(uint8_t* p, uint16_t v) {
  p[0] = (uint8_t)(v >> 8);
  p[1] = (uint8_t)v;
}

// An item {u8 type, u16 length, body} of this type lying whole at *offset:
// its body and length; the offset moves past it.
const uint8_t* TakeItem(uint16_t* offset, uint16_t length, const uint8_t* data, uint8_t type,
                        uint16_t minBody, uint16_t* bodyLength) {
  // The first test keeps the subtraction from going negative; the second makes sure the three
  // header bytes can be read.
  if (!offset || !data || *offset >= length || length - *offset < 3) return nullptr;
  const uint8_t* p = data + *offset;
  if (p[0] != type) return nullptr;
  uint16_t n = Be16(p + 1);
  // minBody lets callers read their fixed fields without further checks. With length 20 and offset
  // 5, a body of at most 12 bytes fits.
  if (n < minBody || n > length - *offset - 3) return nullptr;
  *bodyLength = n;
  *offset = (uint16_t)(*offset + 3 + n);
  return p + 3;
}

// Appends one item: type, body length, head, name length, name and, if asked, an attribute count
// of zero. Returns 0 on success and -1 on failure, unlike the parsers below, which return 1 and 0.
// On failure neither the buffer nor the offset changes.
int AddItem(uint8_t* data, uint16_t capacity, uint16_t* offset, uint8_t type,
            const uint8_t* head, uint16_t headLength, const char* name, uint16_t nameLength,
            bool attributeCount) {
  if (!data || !offset) return -1;
  // The sum is 32-bit so long names cannot wrap it. A folder with a 12-byte head and a 5-byte name
  // has body 12 + 2 + 5 = 19 and takes 22 bytes in all.
  uint32_t body = (uint32_t)headLength + 2 + nameLength + (attributeCount ? 1 : 0);
  // The offset is compared first so that capacity minus offset cannot go negative. Passing this
  // test also means the new offset still fits in 16 bits.
  if (*offset > capacity || 3 + body > (uint32_t)(capacity - *offset) || body > 0xFFFF) return -1;
  uint8_t* p = data + *offset;
  p[0] = type;
  PutBe16(p + 1, (uint16_t)body);
  memcpy(p + 3, head, headLength);
  PutBe16(p + 3 + headLength, nameLength);
  // An empty name may come with a null pointer, so the copy is skipped.
  if (nameLength) memcpy(p + 5 + headLength, name, nameLength);
  if (attributeCount) p[5 + headLength + nameLength] = 0;
  *offset = (uint16_t)(*offset + 3 + body);
  return 0;
}
}  // namespace

// The 12-byte head is the uid, folder type, playable flag and charset, in the order
// OvkBtAvrcpParseFolderItem reads them. The uid must point to 8 readable bytes.
extern "C" int OvkBtAvrcpTgAddFolderItem(uint8_t* data, uint16_t capacity, uint16_t* offset,
                                         const uint8_t uid[8], uint8_t folderType,
                                         uint8_t playable, uint16_t charset, const char* name,
                                         uint16_t nameLength) {
  uint8_t head[12];
  memcpy(head, uid, 8);
  head[8] = folderType;
  head[9] = playable;
  PutBe16(head + 10, charset);
  return AddItem(data, capacity, offset, 2, head, sizeof head, name, nameLength, false);
}

// The head is one byte shorter than a folder's because there is no playable flag. The item ends
// with an attribute count of zero; with a 4-byte name the body is 11 + 2 + 4 + 1 = 18.
extern "C" int OvkBtAvrcpTgAddMediaElementItem(uint8_t* data, uint16_t capacity,
                                               uint16_t* offset, const uint8_t uid[8],
                                               uint8_t mediaType, uint16_t charset,
                                               const char* name, uint16_t nameLength) {
  uint8_t head[11];
  memcpy(head, uid, 8);
  head[8] = mediaType;
  PutBe16(head + 9, charset);
  return AddItem(data, capacity, offset, 3, head, sizeof head, name, nameLength, true);
}

// Reads one type 1 item at *offset. The name points into data and is not terminated, so use it
// with nameLength and while data lives. On 0 no output is written.
extern "C" int OvkBtAvrcpParseMediaPlayerItem(uint16_t* offset, uint16_t length,
                                              const uint8_t* data, uint16_t* playerId,
                                              uint8_t* majorType, uint32_t* subtype,
                                              uint8_t* playStatus, uint8_t features[16],
                                              uint16_t* charset, uint16_t* nameLength,
                                              const uint8_t** name) {
  // Works on a copy, so a rejected item leaves the caller's offset where it was.
  uint16_t at = offset ? *offset : 0, n = 0;
  const uint8_t* b = TakeItem(&at, length, data, 1, 28, &n);
  if (!b) return 0;
  uint16_t nl = Be16(b + 26);
  // The fixed fields fill 28 bytes, so the name may take only what is left of the body: with n =
  // 40, at most 12 bytes.
  if (nl > n - 28) return 0;
  *playerId = Be16(b);
  *majorType = b[2];
  *subtype = Be32(b + 3);
  *playStatus = b[7];
  memcpy(features, b + 8, 16);
  *charset = Be16(b + 24);
  *nameLength = nl;
  *name = b + 28;
  *offset = at;
  return 1;
}

// Reads one type 2 item under the same rules as the player parser. Its 14 fixed bytes are uid 8,
// type 1, playable 1, charset 2 and name length 2. Body bytes after the name are skipped, because
// the offset moves by the item's stated length.
extern "C" int OvkBtAvrcpParseFolderItem(uint16_t* offset, uint16_t length, const uint8_t* data,
                                         uint8_t uid[8], uint8_t* folderType, uint8_t* playable,
                                         uint16_t* charset, uint16_t* nameLength,
                                         const uint8_t** name) {
  uint16_t at = offset ? *offset : 0, n = 0;
  const uint8_t* b = TakeItem(&at, length, data, 2, 14, &n);
  if (!b) return 0;
  uint16_t nl = Be16(b + 12);
  if (nl > n - 14) return 0;
  memcpy(uid, b, 8);
  *folderType = b[8];
  *playable = b[9];
  *charset = Be16(b + 10);
  *nameLength = nl;
  *name = b + 14;
  *offset = at;
  return 1;
}

// Unlike the other two item parsers, this leaves *offset at the first attribute, not after the
// item. Call OvkBtAvrcpParseAttributeValue attributeCount times before parsing the next item.
extern "C" int OvkBtAvrcpParseMediaElementItem(uint16_t* offset, uint16_t length,
                                               const uint8_t* data, uint8_t uid[8],
                                               uint8_t* mediaType, uint16_t* charset,
                                               uint16_t* nameLength, const uint8_t** name,
                                               uint8_t* attributeCount) {
  uint16_t at = offset ? *offset : 0, n = 0;
  const uint8_t* b = TakeItem(&at, length, data, 3, 14, &n);
  if (!b) return 0;
  uint16_t nl = Be16(b + 11);
  // The 14 covers 13 bytes before the name and the attribute count after it, so b[13 + nl] is
  // always inside the body.
  if (nl > n - 14) return 0;
  memcpy(uid, b, 8);
  *mediaType = b[8];
  *charset = Be16(b + 9);
  *nameLength = nl;
  *name = b + 13;
  *attributeCount = b[13 + nl];
  // The attributes follow inside the item.
  *offset = (uint16_t)(b + 14 + nl - data);
  return 1;
}

// Reads one attribute: id 4 bytes, charset 2, length 2, then the value. A 5-byte value moves the
// offset by 13. The value points into data and is not terminated.
extern "C" int OvkBtAvrcpParseAttributeValue(uint16_t* offset, uint16_t length,
                                             const uint8_t* data, uint32_t* attributeId,
                                             uint16_t* charset, uint16_t* valueLength,
                                             const uint8_t** value) {
  if (!offset || !data || *offset >= length || length - *offset < 8) return 0;
  const uint8_t* p = data + *offset;
  uint16_t n = Be16(p + 6);
  if (n > length - *offset - 8) return 0;
  *attributeId = Be32(p);
  *charset = Be16(p + 4);
  *valueLength = n;
  *value = p + 8;
  *offset = (uint16_t)(*offset + 8 + n);
  return 1;
}

// Reads one entry: id, two charset bytes, a one-byte text length and the text. Start with *offset
// at 0 and pass it back unchanged. The entry count is not read here, so the caller limits the
// number of calls.
extern "C" int OvkBtAvrcpParsePasTextEntry(uint16_t* offset, uint16_t length,
                                           const uint8_t* data, uint8_t* id, uint16_t* charset,
                                           uint8_t* textLength, const uint8_t** text) {
  if (!offset || !data) return 0;
  // Zero stands for the first call and becomes 1. A first entry with 3 text bytes then ends at 1 +
  // 4 + 3 = 8.
  uint16_t at = *offset ? *offset : 1;  // past the entry count
  if (at >= length || length - at < 4) return 0;
  const uint8_t* p = data + at;
  uint8_t n = p[3];
  if (n > length - at - 4) return 0;
  *id = p[0];
  *charset = Be16(p + 1);
  *textLength = n;
  *text = p + 4;
  *offset = (uint16_t)(at + 4 + n);
  return 1;
}
