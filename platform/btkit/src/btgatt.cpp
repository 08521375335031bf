// GATT manager requests of the kit, the LE connection-manager and
// security-controller requests: builders and layouts.
#include <ovk/btgatt.h>

#include <cstddef>
#include <cstring>

#include <ovk/transport.h>

#include "kit_internal.h"

namespace {
// Every builder here starts from this zeroed message, directly or through App and Conn. That is
// why builders can skip optional fields: whatever they leave out is 0 or null.
template <class T>
T* New(uint16_t type) {
  T* m = static_cast<T*>(OvkMemAlloc(sizeof(T)));
  memset(m, 0, sizeof(T));
  m->type = type;
  return m;
}
// Gives the message its own copy, so the caller keeps its buffer. Null or empty input yields null;
// builders set the length to 0 for null data so that pointer and length agree.
uint8_t* Dup(const uint8_t* data, size_t n) {
  return data && n ? static_cast<uint8_t*>(OvkMemDup(data, n)) : nullptr;
}
// For messages that carry an app; T must have that member.
template <class T>
T* App(uint16_t type, uint32_t app) {
  T* m = New<T>(type);
  m->app = app;
  return m;
}
// Adds the connection on top of App, for messages that concern one link.
template <class T>
T* Conn(uint16_t type, uint32_t app, uint32_t conn) {
  T* m = App<T>(type, app);
  m->conn = conn;
  return m;
}
}  // namespace

extern "C" {
// Takes a queue and a context where the other GATT message builders take an app.
void* OvkBtGattPrim0000New(uint16_t queue, uint16_t context) {
  auto* m = New<OvkBtGattPrim0000>(0x0000);
  m->queue = queue;
  m->context = context;
  return m;
}
void* OvkBtGattPrim0001New(uint32_t app) { return App<OvkBtGattPrim0001>(0x0001, app); }
void* OvkBtGattPrim0002New(uint32_t app, uint16_t a, uint16_t b) {
  auto* m = App<OvkBtGattPrim0002>(0x0002, app);
  m->a = a, m->b = b;
  return m;
}
// Reuses the 0001 structure under another type, as 0x001d and 0x001e do. The rows in kGattLayouts
// must name the same structure the builder allocates.
void* OvkBtGattPrim0003New(uint32_t app) { return App<OvkBtGattPrim0001>(0x0003, app); }
// Takes over the database: its attribute array moves into the message and the db shell is freed,
// so the caller must not use db afterwards. A null db gives a message with no attributes.
void* OvkBtGattPrim0004New(uint32_t app, OvkBtGattDb* db) {
  auto* m = App<OvkBtGattPrim0004>(0x0004, app);
  if (db) {
    m->count = db->count;
    m->attributes = db->attributes;
    OvkMemFree(db);
  }
  return m;
}
// Builds a 0002 message and then changes the type, which works because both types share one
// structure. Several builders below follow this pattern; a field added to the first builder
// reaches the derived one too.
void* OvkBtGattPrim0005New(uint32_t app, uint16_t a, uint16_t b) {
  auto* m = static_cast<OvkBtGattPrim0002*>(OvkBtGattPrim0002New(app, a, b));
  m->type = 0x0005;
  return m;
}
// The data is copied, so the caller still owns its buffer after the call.
void* OvkBtGattPrim0006New(uint32_t app, uint32_t conn, uint16_t a, uint16_t b, uint16_t length,
                           const uint8_t* data) {
  auto* m = Conn<OvkBtGattPrim0006>(0x0006, app, conn);
  m->a = a, m->b = b;
  // A length without data would describe a block that does not exist, so it is forced to 0.
  m->length = data ? length : 0;
  m->data = Dup(data, m->length);
  return m;
}
void* OvkBtGattPrim0007New(uint32_t app, uint32_t conn, uint16_t handle, uint16_t value,
                           uint16_t flag, uint16_t length, const uint8_t* data) {
  auto* m = Conn<OvkBtGattPrim0007>(0x0007, app, conn);
  m->handle = handle, m->value = value, m->flag = flag;
  m->length = data ? length : 0;
  m->data = Dup(data, m->length);
  return m;
}
void* OvkBtGattPrim0008New(uint32_t app, uint32_t addrLap, uint32_t addrUapNap, uint32_t flags,
                           uint16_t value) {
  auto* m = App<OvkBtGattPrim0008>(0x0008, app);
  m->addrLap = addrLap, m->addrUapNap = addrUapNap, m->flags = flags, m->value = value;
  return m;
}
void* OvkBtGattPrim0009New(uint32_t app, uint32_t addrLap, uint32_t addrUapNap, uint32_t flags,
                           uint16_t value) {
  auto* m = static_cast<OvkBtGattPrim0008*>(
      OvkBtGattPrim0008New(app, addrLap, addrUapNap, flags, value));
  m->type = 0x0009;
  return m;
}
void* OvkBtGattPrim000aNew(uint32_t app, uint32_t conn) {
  return Conn<OvkBtGattPrim000a>(0x000a, app, conn);
}
// The two counts are stored as given and are not checked against blockLength, so the caller must
// keep them consistent with the block.
void* OvkBtGattPrim000bNew(uint32_t app, uint8_t enable, uint8_t a, uint8_t count1, uint8_t count2,
                           uint16_t blockLength, const uint8_t* block) {
  auto* m = App<OvkBtGattPrim000b>(0x000b, app);
  m->enable = enable, m->a = a, m->count1 = count1, m->count2 = count2;
  m->blockLength = block ? blockLength : 0;
  m->block = Dup(block, m->blockLength);
  return m;
}
// Passes 0 for a and then fills v, a member that a 000b message leaves at 0. The block is copied
// by the first builder.
void* OvkBtGattPrim000cNew(uint32_t app, uint8_t enable, uint32_t v, uint8_t count1, uint8_t count2,
                           uint16_t blockLength, const uint8_t* block) {
  auto* m = static_cast<OvkBtGattPrim000b*>(
      OvkBtGattPrim000bNew(app, enable, 0, count1, count2, blockLength, block));
  m->type = 0x000c;
  m->v = v;
  return m;
}
// The uuid is copied by value; with a null uuid the field stays all zero.
void* OvkBtGattPrim000dNew(uint32_t app, uint32_t conn, const OvkBtGattUuid* uuid) {
  auto* m = Conn<OvkBtGattPrim000d>(0x000d, app, conn);
  if (uuid) m->uuid = *uuid;
  return m;
}
void* OvkBtGattPrim000eNew(uint32_t app, uint32_t conn, const OvkBtGattUuid* uuid, uint16_t start,
                           uint16_t end) {
  auto* m = Conn<OvkBtGattPrim000e>(0x000e, app, conn);
  if (uuid) m->uuid = *uuid;
  m->start = start, m->end = end;
  return m;
}
void* OvkBtGattPrim000fNew(uint32_t app, uint32_t conn, uint16_t start, uint16_t end) {
  auto* m = Conn<OvkBtGattPrim000f>(0x000f, app, conn);
  m->start = start, m->end = end;
  return m;
}
void* OvkBtGattPrim0010New(uint32_t app, uint32_t conn, uint16_t start, uint16_t end) {
  auto* m = static_cast<OvkBtGattPrim000f*>(OvkBtGattPrim000fNew(app, conn, start, end));
  m->type = 0x0010;
  return m;
}
void* OvkBtGattPrim0011New(uint32_t app, uint32_t conn, uint16_t handle, uint16_t offset) {
  auto* m = Conn<OvkBtGattPrim0011>(0x0011, app, conn);
  m->handle = handle, m->offset = offset;
  return m;
}
// The arguments come in a different order from 000e: here the uuid is last, and the call below
// puts it back in front of the range.
void* OvkBtGattPrim0012New(uint32_t app, uint32_t conn, uint16_t start, uint16_t end,
                           const OvkBtGattUuid* uuid) {
  auto* m = static_cast<OvkBtGattPrim000e*>(OvkBtGattPrim000eNew(app, conn, uuid, start, end));
  m->type = 0x0012;
  return m;
}
// Copies the handles, so the caller's array can go away after the call.
void* OvkBtGattPrim0013New(uint32_t app, uint32_t conn, uint16_t count, const uint16_t* handles) {
  auto* m = Conn<OvkBtGattPrim0013>(0x0013, app, conn);
  m->count = handles ? count : 0;
  // The copy size is in bytes, two per handle: 3 handles take 6 bytes. This matches the element
  // size 2 in the layout row for 0x0013.
  m->handles = m->count ? static_cast<uint16_t*>(OvkMemDup(handles, 2u * m->count)) : nullptr;
  return m;
}
// Unlike 0013, this keeps the caller's array itself. The records and each data pointer inside them
// pass to the message, and FreeGattNested later frees that data, so they must be heap blocks from
// the kit's allocator.
void* OvkBtGattPrim0014New(uint32_t app, uint32_t conn, uint16_t flags, uint16_t count,
                           OvkBtGattValue* records) {
  auto* m = Conn<OvkBtGattPrim0014>(0x0014, app, conn);
  m->flags = flags;
  m->count = records ? count : 0;
  m->records = records;
  return m;
}
void* OvkBtGattPrim0015New(uint32_t app, uint32_t conn) {
  return Conn<OvkBtGattPrim000a>(0x0015, app, conn);
}
void* OvkBtGattPrim0016New(uint32_t app, uint32_t conn, uint16_t handle, uint16_t a, uint16_t b) {
  auto* m = Conn<OvkBtGattPrim0016>(0x0016, app, conn);
  m->handle = handle, m->a = a, m->b = b;
  return m;
}
// A non-null w must hold four words; null leaves them zero.
void* OvkBtGattPrim0017New(uint32_t app, const uint32_t w[4]) {
  auto* m = App<OvkBtGattPrim0017>(0x0017, app);
  // The size comes from the member because the parameter w is really a pointer, whose sizeof would
  // not be that of the array.
  if (w) memcpy(m->w, w, sizeof m->w);
  return m;
}
void* OvkBtGattPrim0018New(uint32_t app, uint32_t v) {
  auto* m = App<OvkBtGattPrim0018>(0x0018, app);
  m->v = v;
  return m;
}
void* OvkBtGattPrim0019New(uint32_t app, uint16_t a, uint16_t b) {
  auto* m = static_cast<OvkBtGattPrim0002*>(OvkBtGattPrim0002New(app, a, b));
  m->type = 0x0019;
  return m;
}
void* OvkBtGattPrim001aNew(uint32_t app, uint16_t a, uint16_t b, uint8_t c) {
  auto* m = App<OvkBtGattPrim001a>(0x001a, app);
  m->a = a, m->b = b, m->c = c;
  return m;
}
// Needs twelve values when v is not null, since the whole member array is copied.
void* OvkBtGattPrim001bNew(uint32_t app, const uint16_t v[12]) {
  auto* m = App<OvkBtGattPrim001b>(0x001b, app);
  if (v) memcpy(m->v, v, sizeof m->v);
  return m;
}
void* OvkBtGattPrim001cNew(uint32_t app, uint16_t a, uint32_t b) {
  auto* m = App<OvkBtGattPrim001c>(0x001c, app);
  m->a = a, m->b = b;
  return m;
}
void* OvkBtGattPrim001dNew(uint32_t app) { return App<OvkBtGattPrim0001>(0x001d, app); }
void* OvkBtGattPrim001eNew(uint32_t app) { return App<OvkBtGattPrim0001>(0x001e, app); }
// Only v is optional here; r0 and r1 are written either way.
void* OvkBtGattPrim001fNew(uint32_t app, uint32_t conn, const uint16_t v[6], uint16_t r0,
                           uint16_t r1) {
  auto* m = Conn<OvkBtGattPrim001f>(0x001f, app, conn);
  if (v) memcpy(m->v, v, sizeof m->v);
  m->r0 = r0, m->r1 = r1;
  return m;
}
void* OvkBtGattPrim0020New(uint32_t app, uint32_t addrLap, uint32_t addrUapNap, uint16_t value,
                           uint8_t flag) {
  auto* m = App<OvkBtGattPrim0020>(0x0020, app);
  m->addrLap = addrLap, m->addrUapNap = addrUapNap, m->value = value, m->flag = flag;
  return m;
}
void* OvkBtGattPrim0021New(uint32_t app, uint16_t value) {
  auto* m = App<OvkBtGattPrim0021>(0x0021, app);
  m->value = value;
  return m;
}
void* OvkBtGattPrim0022New(uint32_t app, uint32_t conn, uint16_t a, uint8_t b) {
  auto* m = Conn<OvkBtGattPrim0022>(0x0022, app, conn);
  m->a = a, m->b = b;
  return m;
}
void* OvkBtGattPrim0023New(uint32_t app, uint32_t conn, uint16_t a) {
  auto* m = Conn<OvkBtGattPrim0023>(0x0023, app, conn);
  m->a = a;
  return m;
}

// Appends one attribute and returns the database; pass null for the first call and the returned
// pointer from then on. The value is copied. Hand the finished database to OvkBtGattPrim0004New,
// which takes it over.
OvkBtGattDb* OvkBtGattDbAddAttribute(OvkBtGattDb* db, uint16_t handle, uint16_t a, uint16_t b,
                                     uint16_t c, const uint8_t uuid[16], uint16_t length,
                                     const uint8_t* value) {
  if (!db) {
    db = static_cast<OvkBtGattDb*>(OvkMemAlloc(sizeof(OvkBtGattDb)));
    memset(db, 0, sizeof *db);
  }
  // The array grows by exactly one each time: with 2 attributes it allocates 3, copies 2 and fills
  // index 2. Pointers into the old array are therefore invalid after each call.
  auto* grown = static_cast<OvkBtGattAttribute*>(
      OvkMemAlloc(sizeof(OvkBtGattAttribute) * (db->count + 1u)));
  // This copies the value pointers, not the values, so below only the old array is freed and the
  // values live on in the new one.
  if (db->count) memcpy(grown, db->attributes, sizeof(OvkBtGattAttribute) * db->count);
  OvkMemFree(db->attributes);
  db->attributes = grown;
  OvkBtGattAttribute& at = grown[db->count++];
  // Fresh memory is not cleared by the copy above, so the new slot is zeroed first; a null uuid
  // then reads as all zeros.
  memset(&at, 0, sizeof at);
  at.handle = handle, at.a = a, at.b = b, at.c = c;
  if (uuid) memcpy(at.uuid, uuid, 16);
  at.length = value ? length : 0;
  at.value = Dup(value, at.length);
  return db;
}

// The connection-manager and security-controller builders carry a queue instead of an app, and the
// address as two words.
void* OvkBtCmPrim001bNew(uint16_t queue, uint32_t addrLap, uint32_t addrUapNap, uint8_t a,
                         uint8_t b) {
  auto* m = New<OvkBtCmPrim001b>(0x001b);
  m->queue = queue, m->addrLap = addrLap, m->addrUapNap = addrUapNap, m->a = a, m->b = b;
  return m;
}
void* OvkBtCmPrim001dNew(uint16_t queue, uint32_t addrLap, uint32_t addrUapNap, uint8_t addrType) {
  auto* m = New<OvkBtCmPrim001d>(0x001d);
  m->queue = queue, m->addrLap = addrLap, m->addrUapNap = addrUapNap, m->addrType = addrType;
  return m;
}
void* OvkBtScPrim0021New(uint16_t queue, uint8_t addrType, uint32_t addrLap, uint32_t addrUapNap) {
  auto* m = New<OvkBtScPrim0021>(0x0021);
  m->queue = queue, m->addrType = addrType, m->addrLap = addrLap, m->addrUapNap = addrUapNap;
  return m;
}
}  // extern "C"

namespace ovk::kit {
namespace {
#define PLAIN KIT_PLAIN
#define BLOCK KIT_BLOCK
#define G OVK_BT_GATT_PRIM
// Describes how each message is laid out. PLAIN rows have no separate block; BLOCK rows name the
// pointer member, its count member and the size of one element, such as handles, count and 2. A
// new message needs a row matching its builder's structure, and the element size must match how
// the block was allocated.
const KitLayout kGattLayouts[] = {
    PLAIN(G, 0x0000, OvkBtGattPrim0000),
    PLAIN(G, 0x0001, OvkBtGattPrim0001),
    PLAIN(G, 0x0002, OvkBtGattPrim0002),
    PLAIN(G, 0x0003, OvkBtGattPrim0001),
    BLOCK(G, 0x0004, OvkBtGattPrim0004, attributes, count, sizeof(OvkBtGattAttribute)),
    PLAIN(G, 0x0005, OvkBtGattPrim0002),
    BLOCK(G, 0x0006, OvkBtGattPrim0006, data, length, 1),
    BLOCK(G, 0x0007, OvkBtGattPrim0007, data, length, 1),
    PLAIN(G, 0x0008, OvkBtGattPrim0008),
    PLAIN(G, 0x0009, OvkBtGattPrim0008),
    PLAIN(G, 0x000a, OvkBtGattPrim000a),
    BLOCK(G, 0x000b, OvkBtGattPrim000b, block, blockLength, 1),
    BLOCK(G, 0x000c, OvkBtGattPrim000b, block, blockLength, 1),
    PLAIN(G, 0x000d, OvkBtGattPrim000d),
    PLAIN(G, 0x000e, OvkBtGattPrim000e),
    PLAIN(G, 0x000f, OvkBtGattPrim000f),
    PLAIN(G, 0x0010, OvkBtGattPrim000f),
    PLAIN(G, 0x0011, OvkBtGattPrim0011),
    PLAIN(G, 0x0012, OvkBtGattPrim000e),
    BLOCK(G, 0x0013, OvkBtGattPrim0013, handles, count, 2),
    BLOCK(G, 0x0014, OvkBtGattPrim0014, records, count, sizeof(OvkBtGattValue)),
    PLAIN(G, 0x0015, OvkBtGattPrim000a),
    PLAIN(G, 0x0016, OvkBtGattPrim0016),
    PLAIN(G, 0x0017, OvkBtGattPrim0017),
    PLAIN(G, 0x0018, OvkBtGattPrim0018),
    PLAIN(G, 0x0019, OvkBtGattPrim0002),
    PLAIN(G, 0x001a, OvkBtGattPrim001a),
    PLAIN(G, 0x001b, OvkBtGattPrim001b),
    PLAIN(G, 0x001c, OvkBtGattPrim001c),
    PLAIN(G, 0x001d, OvkBtGattPrim0001),
    PLAIN(G, 0x001e, OvkBtGattPrim0001),
    PLAIN(G, 0x001f, OvkBtGattPrim001f),
    PLAIN(G, 0x0020, OvkBtGattPrim0020),
    PLAIN(G, 0x0021, OvkBtGattPrim0021),
    PLAIN(G, 0x0022, OvkBtGattPrim0022),
    PLAIN(G, 0x0023, OvkBtGattPrim0023),
    PLAIN(OVK_BT_CM_PRIM, 0x001b, OvkBtCmPrim001b),
    PLAIN(OVK_BT_CM_PRIM, 0x001d, OvkBtCmPrim001d),
    PLAIN(OVK_BT_CM_PRIM, 0x8504, OvkBtCmPrim8504),
    PLAIN(OVK_BT_CM_PRIM, 0x8506, OvkBtCmPrim8506),
    PLAIN(OVK_BT_SC_PRIM, 0x0021, OvkBtScPrim0021),
    PLAIN(OVK_BT_SC_PRIM, 0x8019, OvkBtScPrim8019),
};
// Every event of the GATT manager shares one layout.
const KitLayout kGattEvent =
    BLOCK(G, 0x8000, OvkBtGattEvent, data, length, 1);
#undef G
#undef PLAIN
#undef BLOCK

// Frees each value's data before the array that holds the pointers; the other order would read
// freed memory.
void FreeValues(OvkBtGattValue* values, uint16_t count) {
  if (!values) return;
  for (uint16_t i = 0; i < count; i++) OvkMemFree(values[i].data);
  OvkMemFree(values);
}
}  // namespace

// Returns null for an unknown message. Both class and type must match, as numbers repeat between
// classes: 0x001b exists for GATT and for the connection manager, with different structures.
const KitLayout* FindGattLayout(uint16_t primClass, uint16_t type) {
  // The shared event row carries type 0x8000 only, so events are found by range instead of by
  // comparing types. FreeGattNested tests the same range, and the two must change together.
  if (primClass == OVK_BT_GATT_PRIM && type >= 0x8000 && type <= 0x8037) return &kGattEvent;
  for (const auto& l : kGattLayouts)
    if (l.primClass == primClass && l.type == type) return &l;
  return nullptr;
}

// Releases the memory that a layout row cannot describe: pointers inside the elements of a block,
// and an event's items. It must run while the message and its arrays are still allocated. Other
// classes and types are left untouched.
void FreeGattNested(uint16_t primClass, void* message) {
  if (primClass != OVK_BT_GATT_PRIM || !message) return;
  uint16_t type = *static_cast<uint16_t*>(message);
  if (type == 0x0004) {
    auto* m = static_cast<OvkBtGattPrim0004*>(message);
    // Only the values are freed here; the attributes array is the block named in the layout row
    // for 0x0004.
    if (m->attributes)
      for (uint16_t i = 0; i < m->count; i++) OvkMemFree(m->attributes[i].value);
  } else if (type == 0x0014) {
    // The same split applies to 0x0014: each record's data goes here, while the records array is
    // the layout's block.
    auto* m = static_cast<OvkBtGattPrim0014*>(message);
    if (m->records)
      for (uint16_t i = 0; i < m->count; i++) OvkMemFree(m->records[i].data);
  } else if (type >= 0x8000 && type <= 0x8037) {
    // An event's layout row covers data and length but not items, so the items array is freed here
    // along with its contents.
    auto* m = static_cast<OvkBtGattEvent*>(message);
    FreeValues(m->items, m->count);
    // With the pointer and count cleared, a second call on the same event finds nothing to free.
    m->items = nullptr;
    m->count = 0;
  }
}

}  // namespace ovk::kit
