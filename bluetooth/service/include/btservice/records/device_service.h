#pragma once
// Records of class 0x0520 (device service). A record is named after the
// lowest type that uses its layout; the types sharing it are listed above it.
// Unnamed scalars are a, b, c ... in wire order.
#include <btservice/codec_message.h>

// ---- requests ---------------------------------------------------------------------
// 0x0000-0x0005, 0x0009-0x000c, 0x000e, 0x0010, 0x0016-0x001b, 0x002b, 0x0036, 0x003a
BT_MESSAGE(DeviceServiceMsg0000, (U16, type), (U16, queue));
// 0x0006: set the local name
BT_MESSAGE(DeviceServiceMsg0006, (U16, type), (U16, queue), (STR, name));
// 0x0007, 0x000f, 0x0012, 0x0014, 0x0015, 0x001c-0x0023, 0x0028, 0x002a, 0x002d,
// 0x002e, 0x0034
BT_MESSAGE(DeviceServiceMsg0007, (U16, type), (U16, queue), (ADDR, addr));
// 0x0008: start a discovery (b: search configuration 0, 1 or 2)
BT_MESSAGE(DeviceServiceMsg0008, (U16, type), (U16, queue), (U8, a), (U32, b));
// 0x000d
BT_MESSAGE(DeviceServiceMsg000d, (U16, type), (U16, queue), (U32, a));
// 0x0011, 0x0038
BT_MESSAGE(DeviceServiceMsg0011, (U16, type), (U16, queue), (U8, a));
// 0x0013
BT_MESSAGE(DeviceServiceMsg0013, (U16, type), (U16, queue), (ADDR, addr), (U32, a), (U8, b));
// 0x0024
BT_MESSAGE(DeviceServiceMsg0024, (U16, type), (U16, queue), (ADDR, addr), (STR, text));
// 0x0025
BT_MESSAGE(DeviceServiceMsg0025, (U16, type), (U16, queue), (ADDR, addr), (U32, a));
// 0x0026
BT_MESSAGE(DeviceServiceMsg0026, (U16, type), (U16, queue), (ADDR, addr), (BYTES, bytes, 16));
// 0x0027: PIN answer, len characters in pin
BT_MESSAGE(DeviceServiceMsg0027, (U16, type), (U16, queue), (ADDR, addr), (U8, a), (U8, len),
           (DATA, pin, len));
// 0x0029 (no queue)
BT_MESSAGE(DeviceServiceMsg0029, (U16, type), (ADDR, addr), (U8, a), (STR, text1), (STR, text2));
// 0x002c
BT_MESSAGE(DeviceServiceMsg002c, (U16, type), (U16, queue), (ADDR, addr), (U8, a),
           (BYTES, bytes, 16));
// 0x002f, 0x0030: persistent-store get/set of a key in a store
BT_MESSAGE(DeviceServiceMsg002f, (U16, type), (U16, key), (U16, store), (U16, len),
           (DATA, data, len));
// 0x0031, 0x0032: controller variable get/set, two words before the value
BT_MESSAGE(DeviceServiceMsg0031, (U16, type), (U16, variable), (U16, w2), (U16, w3), (U16, len),
           (DATA, data, len));
// 0x0033
BT_MESSAGE(DeviceServiceMsg0033, (U16, type), (U16, queue), (U8, a), (ADDR, addr));
// 0x0035
BT_MESSAGE(DeviceServiceMsg0035, (U16, type), (U16, queue), (U32, a), (U32, b));
// 0x0037 (no queue)
BT_MESSAGE(DeviceServiceMsg0037, (U16, type), (ADDR, addr), (BYTES, bytes1, 16),
           (BYTES, bytes2, 16));
// 0x0039
BT_MESSAGE(DeviceServiceMsg0039, (U16, type), (U16, queue), (U8, a), (U8, b), (U8, c));

// ---- confirmations and indications --------------------------------------------------
// 0x8000, 0x8001, 0x800e
BT_MESSAGE(DeviceServiceMsg8000, (U16, type), (U32, a));
// 0x8002, 0x8006, 0x8008-0x800d, 0x800f-0x8015, 0x8027-0x802b, 0x8041, 0x8043, 0x8044,
// 0x8047, 0x804a-0x804d
BT_MESSAGE(DeviceServiceMsg8002, (U16, type), (U8, result));
// 0x8003, 0x8016, 0x8017: addresses in their stored 8-byte form (the filler byte
// of OvkBdAddr travels as it lies in memory; builders write it as 0)
BT_MESSAGE(DeviceServiceMsg8003, (U16, type), (U32, count), (ARRAY, addrs, count, OvkBdAddr));
// 0x8004, 0x8030, 0x8033, 0x8034, 0x8037, 0x8038, 0x803a
BT_MESSAGE(DeviceServiceMsg8004, (U16, type), (ADDR, addr));
// 0x8005, 0x8007, 0x8018-0x8021
BT_MESSAGE(DeviceServiceMsg8005, (U16, type), (U8, a), (STR, text));
// 0x8022
BT_MESSAGE(DeviceServiceMsg8022, (U16, type), (U8, a), (U32, b));
// 0x8023
BT_MESSAGE(DeviceServiceMsg8023, (U16, type), (U8, a), (U32, b), (U32, c));
// 0x8024
BT_MESSAGE(DeviceServiceMsg8024, (U16, type), (U8, a), (U32, count),
           (ARRAY, values, count, uint32_t));
// 0x8025
BT_MESSAGE(DeviceServiceMsg8025, (U16, type), (U8, a), (U32, len), (DATA, data, len));
// 0x8026, 0x8031, 0x8039
BT_MESSAGE(DeviceServiceMsg8026, (U16, type), (ADDR, addr), (U32, a));
// 0x802c
BT_MESSAGE(DeviceServiceMsg802c, (U16, type), (STR, name));
// 0x802d, 0x802e, 0x803f
BT_MESSAGE(DeviceServiceMsg802d, (U16, type));
// 0x802f
BT_MESSAGE(DeviceServiceMsg802f, (U16, type), (ADDR, addr), (U32, a), (U32, b), (U32, c),
           (U16, d));
// 0x8032
BT_MESSAGE(DeviceServiceMsg8032, (U16, type), (ADDR, addr), (STR, text));
// 0x8035 (u32, u8, u16: the 7-byte address form, not a device address)
BT_MESSAGE(DeviceServiceMsg8035, (U16, type), (U32, a), (U8, b), (U16, c));
// 0x8036, 0x803b
BT_MESSAGE(DeviceServiceMsg8036, (U16, type), (ADDR, addr), (U8, a));
// 0x803c, 0x803d
BT_MESSAGE(DeviceServiceMsg803c, (U16, type), (U32, a), (U8, b), (U16, c), (STR, text1),
           (STR, text2));
// 0x803e
BT_MESSAGE(DeviceServiceMsg803e, (U16, type), (U32, a), (U8, b), (U16, c), (U32, d));
// 0x8040
BT_MESSAGE(DeviceServiceMsg8040, (U16, type), (ADDR, addr), (U8, a), (U8, b), (U32, c));
// 0x8042
BT_MESSAGE(DeviceServiceMsg8042, (U16, type), (ADDR, addr), (U32, count),
           (ARRAY, values, count, uint32_t));
// 0x8045: a vendor-command confirmation passed on
BT_MESSAGE(DeviceServiceMsg8045, (U16, type), (U16, a), (U16, b), (U16, c), (U16, d), (U16, e),
           (U16, len), (DATA, data, len));
// 0x8046
BT_MESSAGE(DeviceServiceMsg8046, (U16, type), (ADDR, addr), (BYTES, bytes, 16));
// 0x8048
BT_MESSAGE(DeviceServiceMsg8048, (U16, type), (U8, a), (U8, b));
// 0x8049
BT_MESSAGE(DeviceServiceMsg8049, (U16, type), (ADDR, addr), (U32, len1), (DATA, data1, len1),
           (U32, len2), (DATA, data2, len2), (U8, a));
// 0x804e
BT_MESSAGE(DeviceServiceMsg804e, (U16, type), (U16, a), (U8, b));

static_assert(sizeof(OvkBdAddr) == 8, "stored address elements are 8 bytes");
