// GATT task: the kit GATT manager's events to class 0x0532 messages, to the
// requester kept for the request type or to the notification queue 0x4012.
#include <btservice/converter.h>
#include <btservice/tasks.h>

#include "gatt_internal.h"

namespace gatt {
namespace {

// Turns one kit event into zero or more messages. KitEvent maps the kit result to a one-byte
// status once, switches on the event type and copies the fields into the record for that message
// type. Answers to an earlier request go to a queue kept in the instance's slots or clientQueue,
// while connection traffic and listings go to GATT_ANDROID_QUEUE. Results that need the handles of
// their request take the first Pending entry of the connection and so use it up. A disconnection
// discards the entries left for that connection.
constexpr uint8_t kCompleteOk = 131;  // listings and reads done
// Replaces status 0 in the disconnection message, so a clean disconnection arrives as 133 and not
// as 0; a nonzero status passes through unchanged.
constexpr uint8_t kDownOk = 133;      // disconnection

// Gives the message its own copy, so it does not point into the event's buffer. Null data or a
// zero length yields null, which keeps a zero length paired with a null pointer.
uint8_t* Dup(const uint8_t* d, uint16_t n) {
  return d && n ? static_cast<uint8_t*>(OvkMemDup(d, n)) : nullptr;
}

// Many answer types share this record layout, so the type is a parameter and the caller must pass
// one that the receiver reads as GattMsg8001.
void Status(uint16_t type, uint16_t queue, const OvkBtGattEvent* e, uint8_t st) {
  auto* m = NewRecord<GattMsg8001>(type);
  m->a = e->app;
  m->b = st;
  Send(queue, m);
}
// The third word is the connection for some answers and the request's context for others; the
// caller chooses which.
void StatusConn(uint16_t type, uint16_t queue, const OvkBtGattEvent* e, uint8_t st,
                uint32_t third) {
  auto* m = NewRecord<GattMsg8005>(type);
  m->a = e->app;
  m->b = st;
  m->c = third;
  Send(queue, m);
}
// With value false, or when the event has no data, the length and data fields are not written
// here. The caller supplies the status, as reads differ in how they report success.
void Read(const OvkBtGattEvent* e, uint8_t st, uint16_t handle, bool value) {
  auto* m = NewRecord<GattMsg802e>(0x802e);
  m->a = e->app;
  m->b = e->conn;
  m->c = st;
  m->d = handle;
  if (value && e->data) {
    m->len = e->length;
    m->data = Dup(e->data, e->length);
  }
  Send(GATT_ANDROID_QUEUE, m);
}
// Rearranges the kit's flag bits for the message: 4 becomes 1, 1 becomes 8 and 2 becomes 16. Flags
// 5, for example, give 1 + 8 = 9.
uint16_t ValueFlags(uint8_t f) {
  return (uint16_t)((f & 4 ? 1 : 0) | (f & 1 ? 8 : 0) | (f & 2 ? 16 : 0));
}
// The length is forced to 0 when data is null, so a receiver can rely on the length without
// testing the pointer first.
void Access(const OvkBtGattEvent* e, uint16_t handle, uint16_t offset, uint16_t length,
            const uint8_t* data, uint16_t flags) {
  auto* m = NewRecord<GattMsg8032>(0x8032);
  m->a = e->app;
  m->b = e->conn;
  m->c = handle;
  m->d = offset;
  m->len = data ? length : 0;
  m->data = Dup(data, m->len);
  m->e = flags;
  m->f = e->context;
  Send(GATT_ANDROID_QUEUE, m);
}

}  // namespace

// Takes one entry per call, so several requests on one connection are matched in list order. When
// nothing matches, *out is left untouched.
bool TakePending(std::list<Pending>* list, uint32_t conn, Pending* out) {
  for (auto it = list->begin(); it != list->end(); ++it)
    if (it->conn == conn) {
      *out = std::move(*it);
      // Erasing invalidates the iterator, so the loop must end here.
      list->erase(it);
      return true;
    }
  return false;
}

// Without this, a later connection with the same id could be given handles from requests of the
// old one.
void DropConnection(Instance* inst, uint32_t conn) {
  for (auto* l : {&inst->reads, &inst->writes, &inst->notifications})
    l->remove_if([conn](const Pending& p) { return p.conn == conn; });
}

void KitEvent(Instance* inst, OvkBtGattEvent* e) {
  uint16_t type = e->type;
  // Types outside the handled range are dropped before any field but the type is read.
  if (type < 0x8000 || type > 0x8037) return;
  uint8_t st = GattStatusMap(e->result, e->supplier);
  // The index follows no single formula: answers up to 0x8005 use their low byte (0x8004 uses slot
  // 0x04), those from 0x8007 to 0x8025 use one more (0x8012 uses 0x13), and 0x8039 uses 0x2b, the
  // last of the 44 entries.
  const uint16_t* slot = inst->slots;
  switch (type) {
    case 0x8000:
      if (st) {
        // The requester's queue travels in the event's context. Failure is answered at once;
        // success is answered later, when event 0x8031 arrives.
        Status(0x8001, (uint16_t)e->context, e, st);
        return;
      }
      // Kept for event 0x8031, which sends the 0x8001 answer to this queue.
      inst->clientQueue = (uint16_t)e->context;
      // The first application is remembered because event 0x8032 acts for it alone; it also gets
      // 37 where later ones get 36.
      if (!inst->firstAppKnown) {
        inst->firstAppKnown = true;
        inst->firstApp = e->app;
        OvkBtGattPut(OvkBtGattPrim0021New(e->app, 37));
      } else {
        OvkBtGattPut(OvkBtGattPrim0021New(e->app, 36));
      }
      return;
    case 0x8001: Status(0x8004, slot[0x04], e, st); return;
    case 0x8002: {
      auto* m = NewRecord<GattMsg8012>(0x8012);
      m->a = slot[0x13];
      m->b = e->app;
      m->c = st;
      m->d = e->values[0];
      m->e = e->values[1];
      Send(slot[0x13], m);
      return;
    }
    case 0x8003: Status(0x8014, slot[0x15], e, st); return;
    case 0x8004: Status(0x8013, slot[0x14], e, st); return;
    case 0x8005: Status(0x8015, slot[0x16], e, st); return;
    case 0x8006: {
      auto* m = NewRecord<GattMsg8031>(0x8031);
      m->a = e->app;
      m->b = e->conn;
      m->c = e->values[0], m->d = e->values[1], m->e = e->values[2], m->f = e->values[3];
      m->g = e->addr.lap;
      m->h = e->addr.uap;
      m->i = e->context;
      m->j = e->addrType;
      m->k = e->addr.nap;
      Send(GATT_ANDROID_QUEUE, m);
      return;
    }
    case 0x8007: {
      uint16_t flags = ValueFlags(e->flags);
      // One event may carry several values, and each becomes its own message with the same flags
      // and context.
      if (e->items && e->count) {
        for (uint16_t i = 0; i < e->count; i++) {
          const OvkBtGattValue& v = e->items[i];
          Access(e, v.handle, v.offset, v.length, v.data, flags);
        }
      } else if (e->conn == OVK_BT_GATT_LOCAL_CONNECTION) {
        Access(e, e->handle, e->offset, 0, nullptr, flags);
      } else {
        // An event without values on a remote connection is answered to the kit directly, and
        // Android is not told.
        OvkBtGattPut(OvkBtGattPrim0006New(e->app, e->conn, e->handle, 0, 0, nullptr));
      }
      return;
    }
    case 0x8008: {
      Pending p;
      bool found = TakePending(&inst->notifications, e->conn, &p);
      // The entry is consumed whatever its handle; a first handle of 20 adds an 0x8030 message
      // before the usual answer to the requester.
      if (found && !p.handles.empty() && p.handles[0] == 20) {
        auto* m = NewRecord<GattMsg802f>(0x8030);
        m->a = e->app;
        m->b = e->conn;
        m->c = st;
        Send(GATT_ANDROID_QUEUE, m);
      }
      StatusConn(0x8025, slot[0x26], e, st, e->conn);
      return;
    }
    case 0x8009: StatusConn(0x8005, slot[0x05], e, st, e->conn); return;
    case 0x800a: StatusConn(0x8007, slot[0x08], e, st, e->conn); return;
    case 0x800b: {
      auto* m = NewRecord<GattMsg8028>(0x8028);
      m->a = e->app;
      m->b = e->conn;
      // This field is 1 for success and 0 for failure, the reverse of the status bytes used
      // elsewhere.
      m->c = e->result == 0;
      m->d = e->addr.lap;
      m->e = e->addr.nap;
      m->f = e->addr.uap;
      m->g = e->context;
      m->h = e->addrType;
      m->i = e->values[0];
      Send(GATT_ANDROID_QUEUE, m);
      return;
    }
    case 0x800c: {
      auto* m = NewRecord<GattMsg8029>(0x8029);
      m->a = e->app;
      m->b = e->conn;
      m->c = st ? st : kDownOk;
      m->d = e->addr.lap;
      m->e = e->addr.uap;
      m->f = e->context;
      m->g = e->addrType;
      m->h = e->addr.nap;
      Send(GATT_ANDROID_QUEUE, m);
      // Nothing of a connection that is gone will be answered.
      DropConnection(inst, e->conn);
      return;
    }
    case 0x800d: Status(0x8002, slot[0x02], e, st); return;
    case 0x800e: {
      auto* m = NewRecord<GattMsg8027>(0x8027);
      m->a = e->app;
      m->b = e->addrType;
      m->c = e->flags;
      m->addr1 = e->addr;
      m->d = (uint8_t)e->values[0];
      m->e = (uint8_t)e->values[1];
      // At most 31 bytes are copied and k holds the reduced count: a length of 40 gives 31, and
      // null data gives 0.
      uint16_t n = e->data ? (e->length < 31 ? e->length : 31) : 0;
      m->k = (uint8_t)n;
      if (n) memcpy(m->run, e->data, n);
      Send(GATT_ANDROID_QUEUE, m);
      return;
    }
    case 0x800f: Status(0x8003, slot[0x03], e, st); return;
    case 0x8010: case 0x802e: {
      auto* m = NewRecord<GattMsg8035>(type == 0x8010 ? 0x8035 : 0x8038);
      m->a = e->app;
      m->b = e->conn;
      m->c = e->values[0];
      Send(GATT_ANDROID_QUEUE, m);
      return;
    }
    case 0x8011: case 0x8012: {
      auto* m = NewRecord<GattMsg802a>(0x802a);
      m->a = e->app;
      m->b = e->conn;
      // Type 0x8011 and 0x8012 share one message, so the successful end of the listing is marked
      // 131 to tell it from an entry with status 0. The three listings below work the same way.
      m->c = type == 0x8012 && st == 0 ? kCompleteOk : st;
      memcpy(&m->uuid, &e->uuid, sizeof m->uuid);
      m->d = e->values[0];
      m->e = e->values[1];
      Send(GATT_ANDROID_QUEUE, m);
      return;
    }
    case 0x8013: case 0x8014: {
      auto* m = NewRecord<GattMsg802c>(0x802c);
      m->a = e->app;
      m->b = e->conn;
      m->c = type == 0x8014 && st == 0 ? kCompleteOk : st;
      m->d = e->handle;
      m->e = e->flags;
      memcpy(&m->uuid, &e->uuid, sizeof m->uuid);
      m->f = e->values[0];
      Send(GATT_ANDROID_QUEUE, m);
      return;
    }
    case 0x8015: case 0x8016: {
      auto* m = NewRecord<GattMsg802d>(0x802d);
      m->a = e->app;
      m->b = e->conn;
      m->c = type == 0x8016 && st == 0 ? kCompleteOk : st;
      memcpy(&m->uuid, &e->uuid, sizeof m->uuid);
      m->d = e->handle;
      Send(GATT_ANDROID_QUEUE, m);
      return;
    }
    case 0x8017: case 0x8018: {
      auto* m = NewRecord<GattMsg802b>(0x802b);
      m->a = e->app;
      m->b = e->conn;
      m->c = type == 0x8018 && st == 0 ? kCompleteOk : st;
      m->d = e->handle;
      memcpy(&m->uuid, &e->uuid, sizeof m->uuid);
      m->e = e->values[0];
      m->f = e->values[1];
      Send(GATT_ANDROID_QUEUE, m);
      return;
    }
    case 0x8019: case 0x801a: {
      Pending p;
      uint16_t handle = 0;
      // The handle comes from the pending request, not from the event; with no entry, or one
      // without handles, the value is still sent with handle 0.
      if (TakePending(&inst->reads, e->conn, &p) && !p.handles.empty()) handle = p.handles[0];
      Read(e, st, handle, true);
      return;
    }
    // Parts are sent with status 0 and the event's own handle; 0x801c then reports the end without
    // a value, as 131 or the error.
    case 0x801b: Read(e, 0, e->handle, true); return;
    case 0x801c: Read(e, st ? st : kCompleteOk, 0, false); return;
    case 0x8024: {
      if (e->conn == OVK_BT_GATT_LOCAL_CONNECTION) Status(0x8016, slot[0x17], e, st);
      Pending p;
      // Guarantees at least one result message, with handle 0 when nothing was pending. Handles 5
      // and 9 would give two messages with the same status.
      if (!TakePending(&inst->writes, e->conn, &p) || p.handles.empty()) p.handles = {0};
      for (uint16_t h : p.handles) {
        auto* m = NewRecord<GattMsg802f>(0x802f);
        m->a = e->app;
        m->b = e->conn;
        m->c = st;
        m->d = h;
        Send(GATT_ANDROID_QUEUE, m);
      }
      return;
    }
    case 0x8025: {
      auto* m = NewRecord<GattMsg8033>(0x8033);
      m->a = e->app;
      m->b = e->conn;
      m->c = e->addrType;
      m->d = e->addr.lap;
      m->e = e->addr.uap;
      m->f = e->addr.nap;
      m->g = e->handle;
      m->len = e->data ? e->length : 0;
      m->data = Dup(e->data, m->len);
      m->h = e->context;
      Send(GATT_ANDROID_QUEUE, m);
      return;
    }
    case 0x8026: StatusConn(0x801e, slot[0x1f], e, st, e->context); return;
    case 0x8027:
      // Swallows one 0x8027 event after the task has sent its own request under 0x8032, which has
      // no requester waiting; the flag is cleared so the next event is answered.
      if (inst->answerSuppressed) {
        inst->answerSuppressed = 0;
        return;
      }
      StatusConn(0x801f, slot[0x20], e, st, e->context);
      return;
    case 0x8028: Status(0x801a, slot[0x1b], e, st); return;
    case 0x8029: Status(0x801b, slot[0x1c], e, st); return;
    case 0x802a: Status(0x8018, slot[0x19], e, st); return;
    case 0x802b: Status(0x8020, slot[0x21], e, st); return;
    case 0x802c: Status(0x8021, slot[0x22], e, st); return;
    case 0x802d: {
      auto* m = NewRecord<GattMsg8022>(0x8022);
      m->a = st;
      m->b = e->app;
      Send(slot[0x23], m);
      return;
    }
    case 0x802f: {
      auto* m = NewRecord<GattMsg8034>(0x8034);
      m->a = e->app;
      m->b = e->addrType;
      m->c = e->addr.lap;
      m->d = e->addr.uap;
      m->e = e->addr.nap;
      m->f = e->values[0];
      m->g = e->values[1];
      m->h = e->context;
      Send(GATT_ANDROID_QUEUE, m);
      return;
    }
    case 0x8030: Status(0x8011, slot[0x12], e, st); return;
    case 0x8031: Status(0x8001, inst->clientQueue, e, st); return;
    case 0x8032:
      if (e->flags == 0 && inst->firstAppKnown && inst->firstApp == e->app) {
        OvkBtGattPut(OvkBtGattPrim0018New(e->app, 0));
        inst->answerSuppressed = 1;
      }
      return;
    case 0x8033:
      // The values 2 and 4 do not overlap the bits 1, 8 and 16 that ValueFlags produces, so the
      // receiver can tell these messages apart.
      Access(e, e->handle, 0, 0, nullptr, e->flags == 1 ? 2 : 4);
      return;
    case 0x8035: {
      auto* m = NewRecord<GattMsg8036>(0x8036);
      m->a = e->app;
      m->b = e->conn;
      m->c = e->values[0], m->d = e->values[1], m->e = e->values[2], m->f = e->values[3];
      m->g = e->flags;
      m->h = e->values[4];
      Send(GATT_ANDROID_QUEUE, m);
      return;
    }
    case 0x8036: {
      auto* m = NewRecord<GattMsg8037>(0x8037);
      m->a = e->app;
      m->b = e->conn;
      m->c = e->values[0], m->d = e->values[1], m->e = e->values[2];
      Send(GATT_ANDROID_QUEUE, m);
      return;
    }
    case 0x8037:
      StatusConn(0x8039, slot[0x2b], e, st, e->conn);
      // The answer is already sent, but the sleep delays whatever the calling thread handles next.
      OvkThreadSleep(GATT_SLEEP_MS);
      return;
    default:  // 0x801d-0x8023 and 0x8034
      return;
  }
}

}  // namespace gatt
