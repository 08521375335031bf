// GATT task: Android requests of class 0x0532 to kit GATT, LE connection and
// security requests; the requester of each answered type is kept for the
// kit's later answer, and many types are answered at once.
#include <btservice/control.h>
#include <btservice/converter.h>
#include <btservice/tasks.h>

#include <android/log.h>

#include "gatt_internal.h"

// Takes one message per call from the task's queue, sorts it by primitive class and turns Android
// records into kit primitives, or kit confirmations into Android answers. Request does the first
// half, and Confirm does the second for the connection manager and security classes, while kit
// GATT events go to KitEvent. The Instance carries what must outlive a message: the requester
// queue per request type, one pending application id with its address, and the lists of reads,
// writes and notifications under way. Init has to create that instance before the handler runs,
// and Deinit drains the queue before deleting it.
#define GATT_TAG "OvkGatt"

namespace gatt {
namespace {

// Packs the upper address parts into one word with uap in the low byte: uap 0x5B and nap 0x0002
// give 0x025B.
uint32_t UapNap(const OvkBdAddr& a) { return (uint32_t)a.uap | (uint32_t)a.nap << 8; }

// The now-answer {app, status 0, conn}.
void Now(uint16_t queue, uint16_t type, uint32_t app, uint32_t conn) {
  auto* m = NewRecord<GattMsg8005>(type);
  m->a = app;
  m->c = conn;
  Send(queue, m);
}

bool ValidUuid(const GattUuid& u) { return u.length == 2 || u.length == 16; }
// A length other than 2 or 16 selects the 16-bit fallback, stored low byte first: 0x2803 becomes
// the bytes 03 28. A valid UUID is copied as 16 bytes whatever its length, so the source array
// must always be that large.
OvkBtGattUuid KitUuid(const GattUuid& u, uint16_t fallback) {
  OvkBtGattUuid k{};
  if (ValidUuid(u)) {
    k.length = u.length;
    memcpy(k.value, u.value, 16);
  } else {
    k.length = 2;
    k.value[0] = (uint8_t)fallback;
    k.value[1] = (uint8_t)(fallback >> 8);
  }
  return k;
}

// There is one slot per request type, so a second request of the same type replaces the queue kept
// for the first.
void Keep(Instance* inst, uint16_t type, uint16_t queue) { inst->slots[type] = queue; }

// Requests 0x24, 0x25 and 0x27 share this single record. Confirm puts the id into its answer and
// then clears id and address.
void KeepPendingAddress(Instance* inst, uint32_t app, const OvkBdAddr& a) {
  inst->pendingId = app;
  inst->pendingValues[0] = a.lap;
  inst->pendingValues[1] = UapNap(a);
}

// Builds kit request 0x000b or 0x000c in one of three forms: all zero when enable is not 1,
// enabled without a block when both counts are 0, or enabled with counts and block. Only 0x000b
// uses a, and only 0x000c uses v, which goes out as 0 in the form without a block.
void ListRequest(uint16_t type, uint32_t app, uint8_t enable, uint8_t a, uint32_t v,
                 uint8_t count1, uint8_t count2, const std::vector<uint8_t>& block) {
  void* m;
  if (enable != 1)
    m = type == 0x000b ? OvkBtGattPrim000bNew(app, 0, 0, 0, 0, 0, nullptr)
                       : OvkBtGattPrim000cNew(app, 0, 0, 0, 0, 0, nullptr);
  else if (count1 == 0 && count2 == 0)
    m = type == 0x000b ? OvkBtGattPrim000bNew(app, 1, a, 0, 0, 0, nullptr)
                       : OvkBtGattPrim000cNew(app, 1, 0, 0, 0, 0, nullptr);
  else
    m = type == 0x000b
            ? OvkBtGattPrim000bNew(app, 1, a, count1, count2, (uint16_t)block.size(), block.data())
            : OvkBtGattPrim000cNew(app, 1, v, count1, count2, (uint16_t)block.size(),
                                   block.data());
  OvkBtGattPut(m);
}

// Allocates at least one record, so a count of 0 still gives a valid pointer. Zeroing matters
// because callers fill only some of the fields. The array is handed on with the kit message and
// not freed here.
OvkBtGattValue* Records(uint16_t count) {
  auto* r = static_cast<OvkBtGattValue*>(OvkMemAlloc(sizeof(OvkBtGattValue) * (count ? count : 1)));
  memset(r, 0, sizeof(OvkBtGattValue) * (count ? count : 1));
  return r;
}
// The kit record gets its own copy because the handler frees the request once Request returns.
// Null data or length 0 gives null.
uint8_t* Dup(const uint8_t* d, uint16_t n) {
  return d && n ? static_cast<uint8_t*>(OvkMemDup(d, n)) : nullptr;
}

}  // namespace

// A case either keeps the requester with Keep for a later answer or answers at once, and none does
// both; 0x01, 0x28, 0x29 and 0x2a do neither. The message stays owned by the handler, so a case
// must copy what it wants to keep.
void Request(Instance* inst, uint16_t type, void* msg) {
  switch (type) {
    case 0x01: {
      auto* r = static_cast<GattMsg0001*>(msg);
      OvkBtGattPut(OvkBtGattPrim0000New(inst->queue, r->queue));
      return;
    }
    case 0x02: {
      auto* r = static_cast<GattMsg0002*>(msg);
      Keep(inst, type, r->queue);
      std::vector<uint8_t> block;
      // The block holds the 12-byte elements first, then each entry as three header bytes followed
      // by its k data bytes. Two elements and one entry with 4 data bytes make 24 + 3 + 4 = 31
      // bytes.
      if (r->elements) block.assign(r->elements, r->elements + 12u * r->count);
      for (uint8_t i = 0; r->entries && i < r->count2; i++) {
        const GattEntry0002& e = r->entries[i];
        block.insert(block.end(), {e.a, e.b, e.k});
        if (e.data) block.insert(block.end(), e.data, e.data + e.k);
      }
      ListRequest(0x000b, r->a, r->b, r->c, 0, r->count, r->count2, block);
      return;
    }
    case 0x03: {
      auto* r = static_cast<GattMsg0003*>(msg);
      Keep(inst, type, r->queue);
      std::vector<uint8_t> block;
      // Both parts are joined without a separator; the two lengths passed along mark where the
      // first ends.
      if (r->data1) block.assign(r->data1, r->data1 + r->len1);
      if (r->data2) block.insert(block.end(), r->data2, r->data2 + r->len2);
      ListRequest(0x000c, r->a, r->b, 0, r->c, r->len1, r->len2, block);
      return;
    }
    case 0x04: case 0x15: case 0x22: case 0x23: {
      auto* r = static_cast<GattMsg0004*>(msg);
      Keep(inst, type, r->queue);
      OvkBtGattPut(type == 0x04   ? OvkBtGattPrim0001New(r->a)
                   : type == 0x15 ? OvkBtGattPrim0003New(r->a)
                   : type == 0x22 ? OvkBtGattPrim001dNew(r->a)
                                  : OvkBtGattPrim001eNew(r->a));
      return;
    }
    case 0x05: case 0x08: {
      auto* r = static_cast<GattMsg0005*>(msg);
      Keep(inst, type, r->queue);
      OvkBtGattPut(type == 0x05 ? OvkBtGattPrim0008New(r->a, r->addr.lap, UapNap(r->addr), r->c, r->d)
                                : OvkBtGattPrim0009New(r->a, r->addr.lap, UapNap(r->addr), r->c,
                                                       r->d));
      return;
    }
    case 0x06: {
      auto* r = static_cast<GattMsg0006*>(msg);
      OvkBtGattPut(OvkBtGattPrim000aNew(r->a, r->b));
      Now(r->queue, 0x8006, r->a, r->b);
      return;
    }
    case 0x07: {
      auto* r = static_cast<GattMsg0007*>(msg);
      // A null list counts as empty, so neither the loop nor the answer touches it.
      uint16_t n = r->values ? r->count : 0;
      for (uint16_t i = 0; i < n; i++) OvkBtGattPut(OvkBtGattPrim000aNew(r->values[i], r->a));
      // No application to name without one: {0, 0, id}.
      if (n) OvkThreadSleep(GATT_SLEEP_MS);
      Now(r->queue, 0x8006, n ? r->values[0] : 0, r->a);
      return;
    }
    case 0x09: {
      auto* r = static_cast<GattMsg0009*>(msg);
      OvkBtGattUuid u = KitUuid(r->uuid, 0x2800);
      OvkBtGattPut(OvkBtGattPrim000dNew(r->a, r->b, &u));
      Now(r->queue, 0x8008, r->a, r->b);
      return;
    }
    case 0x0a: case 0x0c: {
      auto* r = static_cast<GattMsg000a*>(msg);
      OvkBtGattPut(type == 0x0a ? OvkBtGattPrim0010New(r->a, r->b, r->c, r->d)
                                : OvkBtGattPrim000fNew(r->a, r->b, r->c, r->d));
      Now(r->queue, type == 0x0a ? 0x8009 : 0x800b, r->a, r->b);
      return;
    }
    case 0x0b: {
      auto* r = static_cast<GattMsg000b*>(msg);
      OvkBtGattUuid u = KitUuid(r->uuid, 0x2803);
      OvkBtGattPut(OvkBtGattPrim000eNew(r->a, r->b, &u, r->c, r->d));
      Now(r->queue, 0x800a, r->a, r->b);
      return;
    }
    case 0x0d: {
      auto* r = static_cast<GattMsg000a*>(msg);
      OvkBtGattPut(OvkBtGattPrim0011New(r->a, r->b, r->c, r->d));
      // Adding the entry after the put is early enough: kit events reach this task through its own
      // queue, and the next message is taken only after this call returns.
      inst->reads.push_back({r->b, {r->c}});
      Now(r->queue, 0x800c, r->a, r->b);
      return;
    }
    case 0x0e: {
      auto* r = static_cast<GattMsg000b*>(msg);
      // There is no default UUID here, unlike 0x09 and 0x0b: without a valid length nothing goes
      // to the kit. The fallback 0 below is therefore never used.
      if (ValidUuid(r->uuid)) {
        OvkBtGattUuid u = KitUuid(r->uuid, 0);
        OvkBtGattPut(OvkBtGattPrim0012New(r->a, r->b, r->c, r->d, &u));
      } else {
        __android_log_print(ANDROID_LOG_WARN, GATT_TAG, "read by type: uuid length %u",
                            r->uuid.length);
      }
      Now(r->queue, 0x800d, r->a, r->b);
      return;
    }
    case 0x0f: {
      auto* r = static_cast<GattMsg000f*>(msg);
      OvkBtGattValue* rec = Records(1);
      rec->handle = r->c;
      // The offset counts only when d is 1. With e = 5, d = 1 gives offset 5 and flags 0, while d
      // = 2 gives offset 0 and flags 0xC0; other values of d give offset 0 and flags 0x40.
      rec->offset = r->d == 1 ? r->e : 0;
      rec->length = r->data ? r->len : 0;
      rec->data = Dup(r->data, rec->length);
      uint16_t flags = r->d == 1 ? 0 : r->d == 2 ? 0xC0 : 0x40;
      OvkBtGattPut(OvkBtGattPrim0014New(r->a, r->b, flags, 1, rec));
      inst->writes.push_back({r->b, {r->c}});
      Now(r->queue, 0x800e, r->a, r->b);
      return;
    }
    case 0x10: {
      auto* r = static_cast<GattMsg0010*>(msg);
      uint16_t n = r->entries ? r->count : 0;
      OvkBtGattValue* recs = Records(n);
      // One pending entry covers the whole request and collects every handle, since all records
      // travel in a single kit message.
      Pending p{r->b, {}};
      for (uint16_t i = 0; i < n; i++) {
        const GattEntry0010& e = r->entries[i];
        recs[i].handle = e.a;
        recs[i].offset = e.b;
        recs[i].length = e.data ? e.k : 0;
        recs[i].data = Dup(e.data, recs[i].length);
        p.handles.push_back(e.a);
      }
      OvkBtGattPut(OvkBtGattPrim0014New(r->a, r->b, 0xFFFF, n, recs));
      inst->writes.push_back(p);
      Now(r->queue, 0x800f, r->a, r->b);
      return;
    }
    case 0x11: {
      auto* r = static_cast<GattMsg0011*>(msg);
      OvkBtGattPut(OvkBtGattPrim0016New(r->a, r->b, r->c, r->d, r->e));
      inst->writes.push_back({r->b, {r->c}});
      Now(r->queue, 0x8010, r->a, r->b);
      return;
    }
    case 0x12: {
      auto* r = static_cast<GattMsg0012*>(msg);
      Keep(inst, type, r->queue);
      OvkBtGattPut(OvkBtGattPrim0020New(r->a, r->addr.lap, UapNap(r->addr), r->c, r->d == 1));
      return;
    }
    case 0x13: case 0x16: case 0x1b: {
      auto* r = static_cast<GattMsg0013*>(msg);
      Keep(inst, type, r->queue);
      OvkBtGattPut(type == 0x13   ? OvkBtGattPrim0002New(r->a, r->b, r->c)
                   : type == 0x16 ? OvkBtGattPrim0005New(r->a, r->b, r->c)
                                  : OvkBtGattPrim0019New(r->a, r->b, r->c));
      return;
    }
    case 0x14: {
      auto* r = static_cast<GattMsg0014*>(msg);
      Keep(inst, type, r->queue);
      // Each call takes the database built so far and returns the one to continue with, so the
      // result must be carried through the loop. Without entries the kit gets a null database.
      OvkBtGattDb* db = nullptr;
      for (uint16_t i = 0; r->entries && i < r->count; i++) {
        const GattEntry0014& e = r->entries[i];
        db = OvkBtGattDbAddAttribute(db, i, e.a, e.b, e.c, e.uuid, e.k, e.data);
      }
      OvkBtGattPut(OvkBtGattPrim0004New(r->a, db));
      return;
    }
    case 0x17: {
      auto* r = static_cast<GattMsg0017*>(msg);
      Keep(inst, type, r->queue);
      OvkBtGattValue* rec = Records(1);
      rec->handle = r->b;
      rec->length = r->data ? r->len : 0;
      rec->data = Dup(r->data, rec->length);
      // Uses the same kit request as the remote writes, with the local connection constant in
      // place of a connection id. It adds nothing to the writes list, because its requester is
      // kept for the answer instead.
      OvkBtGattPut(OvkBtGattPrim0014New(r->a, OVK_BT_GATT_LOCAL_CONNECTION, 0, 1, rec));
      return;
    }
    case 0x18: {
      auto* r = static_cast<GattMsg0018*>(msg);
      OvkBtGattPut(OvkBtGattPrim0007New(r->a, r->b, r->d, 0, r->c == 1, r->len, r->data));
      // Only c equal to 1 leaves an entry to be matched later; the list value is fixed and not
      // taken from the request.
      if (r->c == 1) inst->notifications.push_back({r->b, {20}});
      Now(r->queue, 0x8017, r->a, r->b);
      return;
    }
    case 0x19: {
      auto* r = static_cast<GattMsg0019*>(msg);
      Keep(inst, type, r->queue);
      const uint16_t v[12] = {r->v1, r->v2, r->v3, r->v4, r->v5,  r->v6,
                              r->v7, r->v8, r->v9, r->v10, r->v11, r->v12};
      OvkBtGattPut(OvkBtGattPrim001bNew(r->a, v));
      return;
    }
    case 0x1a: {
      auto* r = static_cast<GattMsg001a*>(msg);
      const uint16_t v[6] = {r->v1, r->v2, r->v3, r->v4, r->v5, r->v6};
      OvkBtGattPut(OvkBtGattPrim001fNew(r->a, r->b, v, 1, 0));
      Now(r->queue, 0x8019, r->a, r->b);
      return;
    }
    case 0x1c: {
      auto* r = static_cast<GattMsg001c*>(msg);
      Keep(inst, type, r->queue);
      OvkBtGattPut(OvkBtGattPrim001aNew(r->a, r->b, r->c, r->d));
      return;
    }
    case 0x1d: {
      auto* r = static_cast<GattMsg001d*>(msg);
      uint16_t n = r->values ? r->count : 0;
      OvkBtGattPut(OvkBtGattPrim0013New(r->a, r->b, n, r->values));
      Pending p{r->b, {}};
      // A null list leaves the handles empty, but the entry is still added for the connection.
      if (n) p.handles.assign(r->values, r->values + n);
      inst->reads.push_back(p);
      Now(r->queue, 0x801c, r->a, r->b);
      return;
    }
    case 0x1e: {
      auto* r = static_cast<GattMsg0006*>(msg);
      OvkBtGattPut(OvkBtGattPrim0015New(r->a, r->b));
      // This answer names only the application, so it uses a smaller record than Now.
      auto* m = NewRecord<GattMsg8001>(0x801d);
      m->a = r->a;
      Send(r->queue, m);
      return;
    }
    case 0x1f: {
      auto* r = static_cast<GattMsg001f*>(msg);
      Keep(inst, type, r->queue);
      const uint32_t w[4] = {r->b, r->addr.lap, UapNap(r->addr), r->c};
      OvkBtGattPut(OvkBtGattPrim0017New(r->a, w));
      return;
    }
    case 0x20: {
      auto* r = static_cast<GattMsg0006*>(msg);
      Keep(inst, type, r->queue);
      OvkBtGattPut(OvkBtGattPrim0018New(r->a, r->b));
      // Overwritten by each 0x20 request, so it holds the application of the latest one.
      inst->firstApp = r->a;
      inst->firstAppKnown = true;
      return;
    }
    case 0x21: {
      auto* r = static_cast<GattMsg0021*>(msg);
      Keep(inst, type, r->queue);
      uint32_t b = 0;
      // Only the first four bytes are read, by memcpy so that the bytes need no alignment; the
      // full count is still passed on. An empty list gives 0.
      if (r->elements && r->count) memcpy(&b, r->elements, sizeof b);
      OvkBtGattPut(OvkBtGattPrim001cNew(r->a, r->count, b));
      return;
    }
    case 0x24: case 0x27: {
      auto* r = static_cast<GattMsg0024*>(msg);
      Keep(inst, type, r->queue);
      // The confirmation's answer takes its application id from here. Passing inst->queue to the
      // kit brings that confirmation back to this task.
      KeepPendingAddress(inst, r->a, r->addr);
      if (type == 0x24)
        OvkBtCmPut(OvkBtCmPrim001dNew(inst->queue, r->addr.lap, UapNap(r->addr), r->b));
      else
        OvkBtScPut(OvkBtScPrim0021New(inst->queue, r->b, r->addr.lap, UapNap(r->addr)));
      return;
    }
    case 0x25: {
      auto* r = static_cast<GattMsg0025*>(msg);
      Keep(inst, type, r->queue);
      KeepPendingAddress(inst, r->a, r->addr);
      OvkBtCmPut(OvkBtCmPrim001bNew(inst->queue, r->addr.lap, UapNap(r->addr), r->b, r->c));
      return;
    }
    case 0x26: {
      auto* r = static_cast<GattMsg000a*>(msg);
      Keep(inst, type, r->queue);
      OvkBtGattPut(OvkBtGattPrim0007New(r->a, r->b, r->c, r->d, 0xFFFF, 0, nullptr));
      return;
    }
    case 0x28: {
      auto* r = static_cast<GattMsg0028*>(msg);
      OvkBtGattPut(OvkBtGattPrim0006New(r->a, r->b, r->c, r->d, r->len, r->data));
      return;
    }
    case 0x29: {
      auto* r = static_cast<GattMsg0029*>(msg);
      OvkBtGattPut(OvkBtGattPrim0006New(r->a, r->b, r->c, r->d, 0, nullptr));
      return;
    }
    case 0x2a: {
      auto* r = static_cast<GattMsg002a*>(msg);
      OvkBtGattPut(OvkBtGattPrim0022New(r->a, r->b, r->c, r->d));
      return;
    }
    case 0x2b: {
      auto* r = static_cast<GattMsg002b*>(msg);
      Keep(inst, type, r->queue);
      OvkBtGattPut(OvkBtGattPrim0023New(r->a, r->b, r->c));
      return;
    }
    default:
      return;
  }
}

// Takes over the message in both outcomes: it is queued, or freed when the queue is 0. Callers
// must not touch it afterwards. The log line relies on a message starting with its 16-bit type.
void Send(uint16_t queue, void* message) {
  if (!queue) {
    __android_log_print(ANDROID_LOG_WARN, GATT_TAG, "answer 0x%04x without requester dropped",
                        *static_cast<uint16_t*>(message));
    ServiceMessageFree(OVK_ANDROID_GATT_PRIM, message);
    return;
  }
  OvkSchedMessagePut(queue, OVK_ANDROID_GATT_PRIM, message);
}

}  // namespace gatt

using gatt::Instance;

// Reduces a kit result to one byte, depending on which supplier issued it. ATT codes up to 17 pass
// unchanged, so 5 stays 5 and 18 becomes 129. The comparison uses all 16 bits before narrowing, so
// 0x0105 gives 129 and not 5. For an unknown supplier only 0 counts as success.
extern "C" uint8_t GattStatusMap(uint16_t code, uint16_t supplier) {
  if (supplier == OVK_BT_GATT_SUPPLIER_ATT)
    return code <= 17 ? (uint8_t)code : code == 0x080C ? 132 : 129;
  if (supplier == OVK_BT_GATT_SUPPLIER_GATT) return code == 0 ? 0 : code == 7 ? 130 : 129;
  return code == 0 ? 0 : 129;
}

namespace {
// Answers the requester kept under slotType, which must be the type of the request being
// confirmed. Answer 0x8026 has a record of its own that receives value uncut; the other answers
// keep only its low byte, so 0x0110 would arrive as 0x10. The pending id is cleared last because
// both branches read it.
void Confirm(Instance* inst, uint16_t answer, uint16_t slotType, uint16_t result,
             uint16_t supplier, uint16_t value) {
  uint16_t q = inst->slots[slotType];
  if (answer == 0x8026) {
    auto* m = NewRecord<GattMsg8026>(answer);
    m->a = q;
    m->b = inst->pendingId;
    m->c = GattStatusMap(result, supplier);
    m->d = value;
    gatt::Send(q, m);
  } else {
    auto* m = NewRecord<GattMsg8023>(answer);
    m->a = q;
    m->b = inst->pendingId;
    m->c = GattStatusMap(result, supplier);
    m->d = (uint8_t)value;
    gatt::Send(q, m);
  }
  inst->pendingId = 0;
  inst->pendingValues[0] = inst->pendingValues[1] = 0;
}
}  // namespace

// The queue is stored before the registration goes out, since it is the address to which control
// sends its confirmation.
extern "C" void OvkAndroidGattInit(void** instance) {
  auto* inst = new Instance();
  inst->queue = OvkSchedCurrentQueue();
  *instance = inst;
  OvkSchedMessagePut(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                     OvkAndroidControlRegisterTaskReqNew(inst->queue, 1));
}

// Handles at most one message per call and frees it at the end, so the branches below must break
// rather than return.
extern "C" void OvkAndroidGattHandler(void** instance) {
  auto* inst = static_cast<Instance*>(*instance);
  uint16_t primClass;
  void* m;
  if (!OvkSchedMessageGet(&primClass, &m)) return;
  if (!m) return;
  uint16_t type = *static_cast<uint16_t*>(m);
  switch (primClass) {
    case OVK_BT_GATT_PRIM:
      gatt::KitEvent(inst, static_cast<OvkBtGattEvent*>(m));
      break;
    case OVK_ANDROID_CONTROL_PRIM:
      if (type == OVK_ANDROID_CONTROL_REGISTER_TASK_CFM) {
        inst->powerOn = static_cast<OvkAndroidControlRegisterTaskCfm*>(m)->state[0] ==
                        OVK_ANDROID_CONTROL_POWER_ON;
      } else if (type == OVK_ANDROID_CONTROL_POWER_STATE_CHANGE_IND) {
        inst->powerOn = static_cast<OvkAndroidControlPowerStateChangeInd*>(m)->state[0] ==
                        OVK_ANDROID_CONTROL_POWER_ON;
        // Control is answered only after powerOn holds the new state.
        OvkSchedMessagePut(OvkAndroidControlQueue, OVK_ANDROID_CONTROL_PRIM,
                           OvkAndroidControlPowerStateChangeResNew(inst->queue));
      }
      break;
    case OVK_ANDROID_GATT_PRIM:
      // The range matches the cases of Request, 0x01 to 0x2b, and keeps the type used as slot
      // index within it.
      if (type >= 1 && type <= 43) gatt::Request(inst, type, m);
      break;
    case OVK_BT_SC_PRIM:
      if (type == 0x8019) {
        auto* c = static_cast<OvkBtScPrim8019*>(m);
        Confirm(inst, 0x8026, 0x27, c->result, c->supplier, c->value);
      }
      break;
    case OVK_BT_CM_PRIM:
      // Both confirmations are read through the same record. 0x8506 closes request 0x24 with
      // answer 0x8023, and 0x8504 closes request 0x25 with answer 0x8024.
      if (type == 0x8506 || type == 0x8504) {
        auto* c = static_cast<OvkBtCmPrim8504*>(m);
        Confirm(inst, type == 0x8506 ? 0x8023 : 0x8024, type == 0x8506 ? 0x24 : 0x25, c->result,
                c->supplier, c->value);
      }
      break;
    default:
      break;
  }
  ServiceMessageFree(primClass, m);
}

// Messages still queued are freed without being handled, so their requesters get no answer.
extern "C" void OvkAndroidGattDeinit(void** instance) {
  uint16_t primClass;
  void* m;
  while (OvkSchedMessageGet(&primClass, &m)) ServiceMessageFree(primClass, m);
  delete static_cast<Instance*>(*instance);  // the pending lists with it
  *instance = nullptr;
}
