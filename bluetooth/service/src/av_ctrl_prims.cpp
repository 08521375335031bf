// Messages of classes 0x0211, 0x0213 and 0x0214, and the data block lists.
#include <btservice/av_ctrl.h>
#include <btservice/tasks.h>

#include <cstring>

namespace {
// The second word packs two fields: the UAP in its low byte and the NAP in its upper half, with
// bits 8 to 15 dropped. 0x12340056 gives UAP 0x56 and NAP 0x1234.
Prim213Msg0001* AddrMessage(uint16_t type, uint32_t lapWord, uint32_t uapNapWord) {
  auto* m = NewRecord<Prim213Msg0001>(type);
  m->addr.lap = lapWord;
  m->addr.uap = (uint8_t)uapNapWord;
  m->addr.nap = (uint16_t)(uapNapWord >> 16);
  return m;
}

// T must be the record type that belongs to the message, as the cast is unchecked. Clearing the
// pointer keeps a second call from freeing the text twice; the record itself stays with the
// caller.
template <class T>
void FreeText(void* message) {
  auto* m = static_cast<T*>(message);
  OvkMemFree(m->text);
  m->text = nullptr;
}

constexpr uint32_t kHeader = 8;

// Rounds up to a multiple of 8: 13 becomes 16, and 16 stays 16.
uint32_t Padded(uint32_t n) { return (n + 7u) & ~7u; }

// A filter with a nonzero low byte asks for exactly that tag. Otherwise one shared bit in the high
// byte is enough: 0xFF00 keeps tag 0x0112 but drops 0x0012.
bool Keep(uint16_t tag, uint16_t filter) {
  if (filter & 0xFF) return tag == filter;
  return (tag & filter) != 0;
}

// Walks the blocks of a list within its length; fn(block, block length).
// A block shorter than its header or running past the list ends the walk.
template <class F>
void EachBlock(const uint8_t* list, uint32_t length, F fn) {
  if (!list) return;
  uint32_t at = 0;
  // The subtraction cannot wrap, because the position only moves forward by amounts already
  // checked against what is left.
  while (length - at >= kHeader) {
    uint32_t n;
    memcpy(&n, list + at + 4, 4);
    if (n < kHeader || n > length - at) return;
    fn(list + at, n);
    uint32_t next = Padded(n);
    // The last block may lack its padding. A 13-byte list holding one 13-byte block has already
    // been delivered here, and the walk ends because 16 exceeds 13.
    if (next > length - at) return;
    at += next;
  }
}
}  // namespace

extern "C" Prim213Msg0000* Prim213EnableNew(uint16_t queue, uint8_t a, uint32_t b) {
  auto* m = NewRecord<Prim213Msg0000>(0x0000);
  m->queue = queue;
  m->a = a;
  m->b = b;
  return m;
}

extern "C" Prim213Msg0001* Prim213ConnectNew(uint32_t lapWord, uint32_t uapNapWord) {
  return AddrMessage(0x0001, lapWord, uapNapWord);
}

extern "C" Prim213Msg0001* Prim213DisconnectNew(uint32_t lapWord, uint32_t uapNapWord) {
  return AddrMessage(0x0002, lapWord, uapNapWord);
}

extern "C" Prim211Msg0001* Prim211ValueNew(uint32_t value) {
  auto* m = NewRecord<Prim211Msg0001>(0x0001);
  m->a = value;
  return m;
}

// Releases only the buffer a message points to, chosen by the type in its first 16 bits. Types
// without such a buffer fall through untouched.
extern "C" void Prim213FreeMessage(uint16_t primClass, void* message) {
  if (primClass != OVK_PRIM_213 || !message) return;
  switch (*static_cast<uint16_t*>(message)) {
    case 0x8001:
      FreeText<Prim213Msg8001>(message);
      break;
    case 0x8002:
      FreeText<Prim213Msg8002>(message);
      break;
    case 0x8003:
    case 0x8004:
      FreeText<Prim213Msg8003>(message);
      break;
    case 0x8006: {
      auto* m = static_cast<Prim213Msg8006*>(message);
      OvkMemFree(m->data);
      m->data = nullptr;
      break;
    }
    case 0x8009:
      FreeText<Prim213Msg8009>(message);
      break;
    case 0x800B:
      FreeText<Prim213Msg800b>(message);
      break;
    default:
      break;
  }
}

extern "C" void Prim214FreeMessage(uint16_t primClass, void* message) {
  if (primClass != OVK_PRIM_214 || !message) return;
  if (*static_cast<uint16_t*>(message) == 0x8000) FreeText<Prim214Msg8000>(message);
}

// Makes two passes with the same walk and filter, first to add up the padded sizes and then to
// copy, so the two must stay in step or the copy would overrun. The caller owns the returned
// buffer.
extern "C" uint8_t* DataBlockListFilter(const DataBlockListEntry* entries, uint32_t count,
                                        uint32_t* outLength) {
  uint64_t total = 0;
  for (uint32_t i = 0; entries && i < count; i++)
    EachBlock(entries[i].list, entries[i].length, [&](const uint8_t* b, uint32_t n) {
      uint16_t tag;
      memcpy(&tag, b, 2);
      if (Keep(tag, entries[i].filter)) total += Padded(n);
    });
  auto* out = static_cast<uint8_t*>(OvkMemAlloc(total ? (size_t)total : 1));
  uint32_t at = 0;
  for (uint32_t i = 0; entries && i < count; i++)
    EachBlock(entries[i].list, entries[i].length, [&](const uint8_t* b, uint32_t n) {
      uint16_t tag;
      memcpy(&tag, b, 2);
      if (!Keep(tag, entries[i].filter)) return;
      memcpy(out + at, b, n);
      // Zeroes fill the gap up to the next block, while the block's own length field stays
      // unpadded.
      memset(out + at + n, 0, Padded(n) - n);
      at += Padded(n);
    });
  if (outLength) *outLength = at;
  return out;
}

// Rebuilds the whole list with the new block at its end. The 0xFF00 filter also applies to the old
// blocks, so tags with a zero high byte vanish from both.
extern "C" int DataBlockListAppend(uint8_t** list, uint32_t* length, const uint8_t* block,
                                   uint32_t blockLength) {
  if (!list || !length) return 0;
  const DataBlockListEntry entries[2] = {{*list, *list ? *length : 0, 0xFF00},
                                         {block, block ? blockLength : 0, 0xFF00}};
  uint32_t n = 0;
  uint8_t* out = DataBlockListFilter(entries, 2, &n);
  // The old list is a source of the copy, so it can be freed only now.
  if (out) {
    OvkMemFree(*list);
    *list = out;
    *length = n;
  }
  return 0;
}
