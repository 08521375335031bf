// Phonebook access client requests of the kit: builders and layouts.
#include <ovk/btpac.h>

#include <cstddef>
#include <cstring>

#include <ovk/transport.h>

#include "kit_internal.h"

namespace {
// Builds phonebook access requests as zeroed heap messages and describes their memory to the kit.
// The builders copy names, strings and blocks, so the caller's arguments may go away after the
// call, and the message owns the copies. Most builders return the message for the caller to send,
// while OvkBtPacPrim0007Send puts it itself. The tables further down give the struct, block and
// string pointers by type, and must change together with the fields the builders fill.
template <class T>
T* New(uint16_t type) {
  T* m = static_cast<T*>(OvkMemAlloc(sizeof(T)));
  memset(m, 0, sizeof(T));
  m->type = type;
  return m;
}
// UCS-2 copy of a name and its byte count with the terminator.
uint8_t* Ucs2(const char* text, uint16_t* length) {
  // Null is treated as empty text, so the result is still a terminated name with length 2. The
  // message takes over the buffer.
  uint8_t* u = OvkUtf8ToUcs2(text ? text : "");
  // Both bytes of a unit must be zero to end the text, as a plain letter already has one zero
  // byte. Bob takes 6 bytes, so its length is 8.
  size_t n = 0;
  while (u[n] || u[n + 1]) n += 2;
  *length = (uint16_t)(n + 2);
  return u;
}
// Null and empty text both become null, so a receiver cannot tell them apart.
char* CopyOrNone(const char* text) { return text && *text ? OvkStrDup(text) : nullptr; }
}  // namespace

extern "C" void* OvkBtPacPrim0000New(uint16_t queue, const OvkBdAddr* addr, uint8_t value,
                                     uint16_t blockLength, const uint8_t* block,
                                     const char* text) {
  auto* m = New<OvkBtPacPrim0000>(0x0000);
  m->queue = queue;
  m->maxPacket = OVK_BT_PAC_MAX_PACKET;
  if (addr) m->addr = *addr;
  m->value = value;
  // Length and pointer are kept in agreement: without a block the length is 0 whatever was passed.
  m->blockLength = block ? blockLength : 0;
  m->block = block && blockLength ? static_cast<uint8_t*>(OvkMemDup(block, blockLength)) : nullptr;
  m->text = CopyOrNone(text);
  m->r3 = 1;
  return m;
}

extern "C" void* OvkBtPacPrim0001New(const char* password, uint16_t length, const char* userId) {
  auto* m = New<OvkBtPacPrim0001>(0x0001);
  m->password = CopyOrNone(password);
  // Stored as passed; it is not worked out from the password.
  m->length = length;
  m->userId = CopyOrNone(userId);
  return m;
}

extern "C" void* OvkBtPacPrim0002New(const char* file, uint16_t repository,
                                     const uint8_t filter[8], uint8_t format, uint16_t maxCount,
                                     uint16_t startOffset) {
  auto* m = New<OvkBtPacPrim0002>(0x0002);
  m->name = Ucs2(file, &m->nameLength);
  m->repository = repository;
  // Reads exactly 8 bytes. A null filter leaves the field zero.
  if (filter) memcpy(m->filter, filter, 8);
  m->format = format;
  m->maxCount = maxCount;
  m->startOffset = startOffset;
  return m;
}

// Serves the types that carry one value: 0x0003, 0x0008, 0x000a and 0x000c have this struct in
// kPacLayouts. Another type would not match its row.
extern "C" void* OvkBtPacPrimValueNew(uint16_t type, uint16_t value) {
  auto* m = New<OvkBtPacPrim0003>(type);
  m->value = value;
  return m;
}

extern "C" void* OvkBtPacPrim0004New(const char* folder) {
  auto* m = New<OvkBtPacPrim0004>(0x0004);
  m->name = Ucs2(folder, &m->nameLength);
  return m;
}

// For requests without arguments: 0x0005, 0x0006, 0x000b and 0x000d use this struct.
extern "C" void* OvkBtPacPrimNew(uint16_t type) { return New<OvkBtPacPrim0005>(type); }

extern "C" void OvkBtPacPrim0007Send(const char* folder, uint8_t attribute, const char* value,
                                     uint8_t order, uint16_t maxCount, uint16_t startOffset,
                                     uint8_t r0, uint8_t r1, uint8_t r2, uint8_t r3) {
  auto* m = New<OvkBtPacPrim0007>(0x0007);
  // A null folder leaves the name null with length 0, unlike 0x0004, where null becomes an empty
  // terminated name.
  if (folder) m->name = Ucs2(folder, &m->nameLength);
  m->attribute = attribute;
  m->value = CopyOrNone(value);
  m->order = order;
  m->maxCount = maxCount;
  m->startOffset = startOffset;
  m->r0 = r0, m->r1 = r1, m->r2 = r2, m->r3 = r3;
  OvkBtPacPut(m);
}

extern "C" void* OvkBtPacPrim0009New(const char* file, const uint8_t filter[8], uint8_t format) {
  auto* m = New<OvkBtPacPrim0009>(0x0009);
  m->name = Ucs2(file, &m->nameLength);
  if (filter) memcpy(m->filter, filter, 8);
  m->format = format;
  return m;
}

namespace ovk::kit {
namespace {
#define PLAIN(type, T) KIT_PLAIN(OVK_BT_PAC_PRIM, type, T)
#define BLOCK(type, T, ptr, len) KIT_BLOCK(OVK_BT_PAC_PRIM, type, T, ptr, len, 1)
// BLOCK rows name a pointer and the field with its byte count. For names the count includes the
// two terminator bytes, as Ucs2 sets it.
const KitLayout kPacLayouts[] = {
    BLOCK(0x0000, OvkBtPacPrim0000, block, blockLength),
    PLAIN(0x0001, OvkBtPacPrim0001),
    BLOCK(0x0002, OvkBtPacPrim0002, name, nameLength),
    PLAIN(0x0003, OvkBtPacPrim0003),
    BLOCK(0x0004, OvkBtPacPrim0004, name, nameLength),
    PLAIN(0x0005, OvkBtPacPrim0005),
    PLAIN(0x0006, OvkBtPacPrim0005),
    BLOCK(0x0007, OvkBtPacPrim0007, name, nameLength),
    PLAIN(0x0008, OvkBtPacPrim0003),
    BLOCK(0x0009, OvkBtPacPrim0009, name, nameLength),
    PLAIN(0x000a, OvkBtPacPrim0003),
    PLAIN(0x000b, OvkBtPacPrim0005),
    PLAIN(0x000c, OvkBtPacPrim0003),
    PLAIN(0x000d, OvkBtPacPrim0005),
    PLAIN(0x8000, OvkBtPacPrim8000),
    PLAIN(0x8001, OvkBtPacPrim8001),
    PLAIN(0x8002, OvkBtPacPrim8002),
    BLOCK(0x8003, OvkBtPacPrim8003, data, size),
    PLAIN(0x8004, OvkBtPacPrim8004),
    PLAIN(0x8005, OvkBtPacPrim8004),
    PLAIN(0x8006, OvkBtPacPrim8004),
    PLAIN(0x8007, OvkBtPacPrim8004),
    BLOCK(0x8008, OvkBtPacPrim8003, data, size),
    PLAIN(0x8009, OvkBtPacPrim8004),
    BLOCK(0x800a, OvkBtPacPrim8003, data, size),
    PLAIN(0x800b, OvkBtPacPrim800b),
    PLAIN(0x800c, OvkBtPacPrim800c),
};
#undef PLAIN
#undef BLOCK
// Strings are listed apart from the blocks above, since they carry no length field. Type 0x0000
// has both a block and a string.
const KitTexts kPacTexts[] = {
    {OVK_BT_PAC_PRIM, 0x0000, 1, {(int16_t)offsetof(OvkBtPacPrim0000, text)}},
    {OVK_BT_PAC_PRIM, 0x0001, 2,
     {(int16_t)offsetof(OvkBtPacPrim0001, password), (int16_t)offsetof(OvkBtPacPrim0001, userId)}},
    {OVK_BT_PAC_PRIM, 0x0007, 1, {(int16_t)offsetof(OvkBtPacPrim0007, value)}},
};
}  // namespace

const KitLayout* FindPacLayout(uint16_t primClass, uint16_t type) {
  // Checked once, because the table holds rows of this class alone; the same type number in
  // another class must not match.
  if (primClass != OVK_BT_PAC_PRIM) return nullptr;
  for (const auto& l : kPacLayouts)
    if (l.type == type) return &l;
  return nullptr;
}

const KitTexts* FindPacTexts(uint16_t primClass, uint16_t type) {
  if (primClass != OVK_BT_PAC_PRIM) return nullptr;
  for (const auto& t : kPacTexts)
    if (t.type == type) return &t;
  return nullptr;
}

}  // namespace ovk::kit
