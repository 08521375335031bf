#pragma once
// GATT manager of the kit (class 0x0131) and the connection-manager and
// security-controller requests of LE links. Addresses of LE requests travel
// as two words: the LAP, and UAP | NAP << 8.
#include <ovk/bt.h>
#include <ovk/types.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct { uint8_t length; uint8_t value[16]; } OvkBtGattUuid;  // length 2 or 16
// One value of a write list or of a remote access (data owned by its holder).
typedef struct { uint16_t handle; uint16_t offset; uint16_t length; uint8_t* data; }
    OvkBtGattValue;
// One attribute of a local database.
typedef struct { uint16_t handle; uint16_t a, b, c; uint8_t uuid[16]; uint16_t length;
                 uint8_t* value; } OvkBtGattAttribute;
typedef struct { uint16_t count; OvkBtGattAttribute* attributes; } OvkBtGattDb;

#define OVK_BT_GATT_LOCAL_CONNECTION 0x10000u

// ---- requests ----------------------------------------------------------------
typedef struct { uint16_t type; uint16_t queue; uint16_t context; } OvkBtGattPrim0000;  // register
typedef struct { uint16_t type; uint32_t app; } OvkBtGattPrim0001;  // also 0x0003, 0x001d, 0x001e
typedef struct { uint16_t type; uint32_t app; uint16_t a, b; } OvkBtGattPrim0002;  // also 0x0005, 0x0019
typedef struct { uint16_t type; uint32_t app; uint16_t count; OvkBtGattAttribute* attributes; }
    OvkBtGattPrim0004;  // add a database (its attributes taken)
typedef struct { uint16_t type; uint32_t app, conn; uint16_t a, b; uint16_t length; uint8_t* data; }
    OvkBtGattPrim0006;
typedef struct { uint16_t type; uint32_t app, conn; uint16_t handle, value, flag; uint16_t length;
                 uint8_t* data; } OvkBtGattPrim0007;
typedef struct { uint16_t type; uint32_t app; uint32_t addrLap, addrUapNap; uint32_t flags;
                 uint16_t value; uint32_t r[4]; } OvkBtGattPrim0008;  // also 0x0009
typedef struct { uint16_t type; uint32_t app, conn; } OvkBtGattPrim000a;  // also 0x0015
// 0x000b and 0x000c: the element list (count1 records of 12 bytes, or count1
// bytes for 0x000c) and then the entries as they came, in one block.
typedef struct { uint16_t type; uint32_t app; uint8_t enable; uint8_t a; uint32_t v; uint8_t count1;
                 uint8_t count2; uint16_t blockLength; uint8_t* block; } OvkBtGattPrim000b;
typedef struct { uint16_t type; uint32_t app, conn; OvkBtGattUuid uuid; } OvkBtGattPrim000d;
typedef struct { uint16_t type; uint32_t app, conn; OvkBtGattUuid uuid; uint16_t start, end; }
    OvkBtGattPrim000e;  // also 0x0012
typedef struct { uint16_t type; uint32_t app, conn; uint16_t start, end; } OvkBtGattPrim000f;  // also 0x0010
typedef struct { uint16_t type; uint32_t app, conn; uint16_t handle, offset, r; } OvkBtGattPrim0011;
typedef struct { uint16_t type; uint32_t app, conn; uint16_t count; uint16_t* handles; }
    OvkBtGattPrim0013;
typedef struct { uint16_t type; uint32_t app, conn; uint16_t flags; uint16_t count;
                 OvkBtGattValue* records; } OvkBtGattPrim0014;  // write (records taken)
typedef struct { uint16_t type; uint32_t app, conn; uint16_t z[3]; uint16_t handle, a, b, r; }
    OvkBtGattPrim0016;
typedef struct { uint16_t type; uint32_t app; uint32_t w[4]; } OvkBtGattPrim0017;
typedef struct { uint16_t type; uint32_t app; uint32_t v; } OvkBtGattPrim0018;
typedef struct { uint16_t type; uint32_t app; uint16_t a, b; uint8_t c; } OvkBtGattPrim001a;
typedef struct { uint16_t type; uint32_t app; uint16_t v[12]; } OvkBtGattPrim001b;
typedef struct { uint16_t type; uint32_t app; uint16_t a; uint32_t b; } OvkBtGattPrim001c;
typedef struct { uint16_t type; uint32_t app, conn; uint16_t v[6]; uint16_t r0, r1; }
    OvkBtGattPrim001f;
typedef struct { uint16_t type; uint32_t app; uint32_t addrLap, addrUapNap; uint16_t value;
                 uint8_t flag, r; } OvkBtGattPrim0020;
typedef struct { uint16_t type; uint32_t app; uint16_t value; } OvkBtGattPrim0021;
typedef struct { uint16_t type; uint32_t app, conn; uint16_t a; uint8_t b; } OvkBtGattPrim0022;
typedef struct { uint16_t type; uint32_t app, conn; uint16_t a; } OvkBtGattPrim0023;

// ---- events: one layout for every GATT event --------------------------------
// app, conn, result and supplier as named; the rest as each event uses them:
// values, the peer's address and its type, a handle and offset, flags, a
// UUID, a data block, and a list of values (remote access 0x8007).
typedef struct {
  uint16_t type;
  uint32_t app;
  uint32_t conn;
  uint16_t result, supplier;
  uint32_t context;
  uint16_t values[6];
  OvkBdAddr addr;
  uint8_t addrType;
  uint16_t handle, offset;
  uint8_t flags;
  OvkBtGattUuid uuid;
  uint16_t length;
  uint8_t* data;
  uint16_t count;
  OvkBtGattValue* items;
} OvkBtGattEvent;

#define OVK_BT_GATT_SUPPLIER_ATT 45
#define OVK_BT_GATT_SUPPLIER_GATT 46

// ---- connection manager and security controller of LE links ------------------
typedef struct { uint16_t type; uint16_t queue; uint32_t addrLap, addrUapNap; uint8_t a, b; }
    OvkBtCmPrim001b;
typedef struct { uint16_t type; uint16_t queue; uint32_t addrLap, addrUapNap; uint8_t addrType; }
    OvkBtCmPrim001d;
typedef struct { uint16_t type; uint16_t queue; uint8_t addrType; uint32_t addrLap, addrUapNap; }
    OvkBtScPrim0021;
// Confirms: CM 0x8504 (of 0x001b) and 0x8506 (of 0x001d); SC 0x8019 (of 0x0021).
typedef struct { uint16_t type; uint16_t result, supplier; uint8_t value; } OvkBtCmPrim8504;
typedef OvkBtCmPrim8504 OvkBtCmPrim8506;
typedef struct { uint16_t type; uint16_t result, supplier; uint16_t value; } OvkBtScPrim8019;

// ---- builders ------------------------------------------------------------------
// Byte blocks are copied unless the comment says "taken".
void* OvkBtGattPrim0000New(uint16_t queue, uint16_t context);
void* OvkBtGattPrim0001New(uint32_t app);
void* OvkBtGattPrim0002New(uint32_t app, uint16_t a, uint16_t b);
void* OvkBtGattPrim0003New(uint32_t app);
void* OvkBtGattPrim0004New(uint32_t app, OvkBtGattDb* db);  // db taken
void* OvkBtGattPrim0005New(uint32_t app, uint16_t a, uint16_t b);
void* OvkBtGattPrim0006New(uint32_t app, uint32_t conn, uint16_t a, uint16_t b, uint16_t length,
                           const uint8_t* data);
void* OvkBtGattPrim0007New(uint32_t app, uint32_t conn, uint16_t handle, uint16_t value,
                           uint16_t flag, uint16_t length, const uint8_t* data);
void* OvkBtGattPrim0008New(uint32_t app, uint32_t addrLap, uint32_t addrUapNap, uint32_t flags,
                           uint16_t value);
void* OvkBtGattPrim0009New(uint32_t app, uint32_t addrLap, uint32_t addrUapNap, uint32_t flags,
                           uint16_t value);
void* OvkBtGattPrim000aNew(uint32_t app, uint32_t conn);
void* OvkBtGattPrim000bNew(uint32_t app, uint8_t enable, uint8_t a, uint8_t count1, uint8_t count2,
                           uint16_t blockLength, const uint8_t* block);
void* OvkBtGattPrim000cNew(uint32_t app, uint8_t enable, uint32_t v, uint8_t count1, uint8_t count2,
                           uint16_t blockLength, const uint8_t* block);
void* OvkBtGattPrim000dNew(uint32_t app, uint32_t conn, const OvkBtGattUuid* uuid);
void* OvkBtGattPrim000eNew(uint32_t app, uint32_t conn, const OvkBtGattUuid* uuid, uint16_t start,
                           uint16_t end);
void* OvkBtGattPrim000fNew(uint32_t app, uint32_t conn, uint16_t start, uint16_t end);
void* OvkBtGattPrim0010New(uint32_t app, uint32_t conn, uint16_t start, uint16_t end);
void* OvkBtGattPrim0011New(uint32_t app, uint32_t conn, uint16_t handle, uint16_t offset);
void* OvkBtGattPrim0012New(uint32_t app, uint32_t conn, uint16_t start, uint16_t end,
                           const OvkBtGattUuid* uuid);
void* OvkBtGattPrim0013New(uint32_t app, uint32_t conn, uint16_t count, const uint16_t* handles);
void* OvkBtGattPrim0014New(uint32_t app, uint32_t conn, uint16_t flags, uint16_t count,
                           OvkBtGattValue* records);  // records and their data taken
void* OvkBtGattPrim0015New(uint32_t app, uint32_t conn);
void* OvkBtGattPrim0016New(uint32_t app, uint32_t conn, uint16_t handle, uint16_t a, uint16_t b);
void* OvkBtGattPrim0017New(uint32_t app, const uint32_t w[4]);
void* OvkBtGattPrim0018New(uint32_t app, uint32_t v);
void* OvkBtGattPrim0019New(uint32_t app, uint16_t a, uint16_t b);
void* OvkBtGattPrim001aNew(uint32_t app, uint16_t a, uint16_t b, uint8_t c);
void* OvkBtGattPrim001bNew(uint32_t app, const uint16_t v[12]);
void* OvkBtGattPrim001cNew(uint32_t app, uint16_t a, uint32_t b);
void* OvkBtGattPrim001dNew(uint32_t app);
void* OvkBtGattPrim001eNew(uint32_t app);
void* OvkBtGattPrim001fNew(uint32_t app, uint32_t conn, const uint16_t v[6], uint16_t r0,
                           uint16_t r1);
void* OvkBtGattPrim0020New(uint32_t app, uint32_t addrLap, uint32_t addrUapNap, uint16_t value,
                           uint8_t flag);
void* OvkBtGattPrim0021New(uint32_t app, uint16_t value);
void* OvkBtGattPrim0022New(uint32_t app, uint32_t conn, uint16_t a, uint8_t b);
void* OvkBtGattPrim0023New(uint32_t app, uint32_t conn, uint16_t a);
// Appends an attribute to the database (null: a new one) and answers it;
// the value is copied.
OvkBtGattDb* OvkBtGattDbAddAttribute(OvkBtGattDb* db, uint16_t handle, uint16_t a, uint16_t b,
                                     uint16_t c, const uint8_t uuid[16], uint16_t length,
                                     const uint8_t* value);
void* OvkBtCmPrim001bNew(uint16_t queue, uint32_t addrLap, uint32_t addrUapNap, uint8_t a,
                         uint8_t b);
void* OvkBtCmPrim001dNew(uint16_t queue, uint32_t addrLap, uint32_t addrUapNap, uint8_t addrType);
void* OvkBtScPrim0021New(uint16_t queue, uint8_t addrType, uint32_t addrLap, uint32_t addrUapNap);

#ifdef __cplusplus
}
#endif
