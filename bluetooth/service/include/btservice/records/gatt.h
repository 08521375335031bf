#pragma once
// Records of class 0x0532 (GATT). A record is named after the lowest type that
// uses its layout; the types sharing it are listed above it. Unnamed scalars
// are a, b, c ... in wire order.
#include <btservice/codec_message.h>

// 17 bytes on the wire: length 2 or 16, then the run (a 16-bit UUID in its
// first two bytes, little-endian).
struct GattUuid {
  uint8_t length;
  uint8_t value[16];
};
static_assert(sizeof(GattUuid) == 17, "uuid travels as 17 bytes");

// ---- requests ---------------------------------------------------------------------
// 0x0001
BT_MESSAGE(GattMsg0001, (U16, type), (U16, queue));
// 0x0002: elements of 12 bytes (kit records), then entries without placeholders
BT_MESSAGE(GattEntry0002, (U8, a), (U8, b), (U8, k), (DATA, data, k));
BT_MESSAGE(GattMsg0002, (U16, type), (U16, queue), (U32, a), (U8, b), (U8, c), (U8, count),
           (RECS, elements, count, 12), (U8, count2), (LIST, entries, count2, GattEntry0002));
// 0x0003
BT_MESSAGE(GattMsg0003, (U16, type), (U16, queue), (U32, a), (U8, b), (U32, c), (U8, len1),
           (DATA, data1, len1), (U8, len2), (DATA, data2, len2));
// 0x0004, 0x0015, 0x0022, 0x0023
BT_MESSAGE(GattMsg0004, (U16, type), (U16, queue), (U32, a));
// 0x0005, 0x0008
BT_MESSAGE(GattMsg0005, (U16, type), (U16, queue), (U32, a), (U8, b), (ADDR, addr), (U32, c),
           (U16, d));
// 0x0006, 0x001e, 0x0020
BT_MESSAGE(GattMsg0006, (U16, type), (U16, queue), (U32, a), (U32, b));
// 0x0007
BT_MESSAGE(GattMsg0007, (U16, type), (U16, queue), (U32, a), (U16, count),
           (ARRAY, values, count, uint32_t));
// 0x0009
BT_MESSAGE(GattMsg0009, (U16, type), (U16, queue), (U32, a), (U32, b), (RAW, uuid, GattUuid));
// 0x000a, 0x000c, 0x000d, 0x0026
BT_MESSAGE(GattMsg000a, (U16, type), (U16, queue), (U32, a), (U32, b), (U16, c), (U16, d));
// 0x000b, 0x000e
BT_MESSAGE(GattMsg000b, (U16, type), (U16, queue), (U32, a), (U32, b), (RAW, uuid, GattUuid),
           (U16, c), (U16, d));
// 0x000f
BT_MESSAGE(GattMsg000f, (U16, type), (U16, queue), (U32, a), (U32, b), (U16, c), (U16, d),
           (U16, e), (U16, len), (DATA, data, len));
// 0x0010: entries without placeholders
BT_MESSAGE(GattEntry0010, (U16, a), (U16, b), (U16, k), (DATA, data, k));
BT_MESSAGE(GattMsg0010, (U16, type), (U16, queue), (U32, a), (U32, b), (U16, count),
           (LIST, entries, count, GattEntry0010));
// 0x0011
BT_MESSAGE(GattMsg0011, (U16, type), (U16, queue), (U32, a), (U32, b), (U16, c), (U16, d),
           (U16, e));
// 0x0012
BT_MESSAGE(GattMsg0012, (U16, type), (U16, queue), (U32, a), (U8, b), (ADDR, addr), (U16, c),
           (U8, d));
// 0x0013, 0x0016, 0x001b
BT_MESSAGE(GattMsg0013, (U16, type), (U16, queue), (U32, a), (U16, b), (U16, c));
// 0x0014: local database entries without placeholders
BT_MESSAGE(GattEntry0014, (U16, a), (U16, b), (U16, c), (BYTES, uuid, 16), (U16, k),
           (DATA, data, k));
BT_MESSAGE(GattMsg0014, (U16, type), (U16, queue), (U32, a), (U16, count),
           (LIST, entries, count, GattEntry0014));
// 0x0017
BT_MESSAGE(GattMsg0017, (U16, type), (U16, queue), (U32, a), (U16, b), (U16, len),
           (DATA, data, len));
// 0x0018
BT_MESSAGE(GattMsg0018, (U16, type), (U16, queue), (U32, a), (U32, b), (U8, c), (U16, d),
           (U16, len), (DATA, data, len));
// 0x0019
BT_MESSAGE(GattMsg0019, (U16, type), (U16, queue), (U32, a), (U16, v1), (U16, v2), (U16, v3),
           (U16, v4), (U16, v5), (U16, v6), (U16, v7), (U16, v8), (U16, v9), (U16, v10),
           (U16, v11), (U16, v12));
// 0x001a
BT_MESSAGE(GattMsg001a, (U16, type), (U16, queue), (U32, a), (U32, b), (U16, v1), (U16, v2),
           (U16, v3), (U16, v4), (U16, v5), (U16, v6));
// 0x001c
BT_MESSAGE(GattMsg001c, (U16, type), (U16, queue), (U32, a), (U16, b), (U16, c), (U8, d));
// 0x001d
BT_MESSAGE(GattMsg001d, (U16, type), (U16, queue), (U32, a), (U32, b), (U16, count),
           (ARRAY, values, count, uint16_t));
// 0x001f
BT_MESSAGE(GattMsg001f, (U16, type), (U16, queue), (U32, a), (U8, b), (ADDR, addr), (U32, c));
// 0x0021
BT_MESSAGE(GattMsg0021, (U16, type), (U16, queue), (U32, a), (U16, count),
           (RECS, elements, count, 12));
// 0x0024, 0x0027
BT_MESSAGE(GattMsg0024, (U16, type), (U16, queue), (U32, a), (U8, b), (ADDR, addr));
// 0x0025
BT_MESSAGE(GattMsg0025, (U16, type), (U16, queue), (U32, a), (U8, b), (U8, c), (ADDR, addr));
// 0x0028 (no queue)
BT_MESSAGE(GattMsg0028, (U16, type), (U32, a), (U32, b), (U16, c), (U16, d), (U16, len),
           (DATA, data, len));
// 0x0029 (no queue)
BT_MESSAGE(GattMsg0029, (U16, type), (U32, a), (U32, b), (U16, c), (U16, d));
// 0x002a (no queue)
BT_MESSAGE(GattMsg002a, (U16, type), (U32, a), (U32, b), (U16, c), (U8, d));
// 0x002b
BT_MESSAGE(GattMsg002b, (U16, type), (U16, queue), (U32, a), (U32, b), (U16, c));

// ---- confirmations and indications --------------------------------------------------
// 0x8001-0x8004, 0x8011, 0x8013-0x8016, 0x8018, 0x801a, 0x801b, 0x801d, 0x8020, 0x8021
BT_MESSAGE(GattMsg8001, (U16, type), (U32, a), (U16, b));
// 0x8005-0x8010, 0x8017, 0x8019, 0x801c, 0x801e, 0x801f, 0x8025, 0x8039
BT_MESSAGE(GattMsg8005, (U16, type), (U32, a), (U16, b), (U32, c));
// 0x8012
BT_MESSAGE(GattMsg8012, (U16, type), (U16, a), (U32, b), (U16, c), (U16, d), (U16, e));
// 0x8022: 12-byte kit records
BT_MESSAGE(GattMsg8022, (U16, type), (U16, a), (U32, b), (U16, count),
           (RECS, elements, count, 12));
// 0x8023, 0x8024
BT_MESSAGE(GattMsg8023, (U16, type), (U16, a), (U32, b), (U16, c), (U8, d));
// 0x8026
BT_MESSAGE(GattMsg8026, (U16, type), (U16, a), (U32, b), (U16, c), (U16, d));
// 0x8027: all 31 bytes of the run travel; k of them hold data
BT_MESSAGE(GattMsg8027, (U16, type), (U32, a), (U8, b), (U8, c), (ADDR, addr1), (U8, d),
           (ADDR, addr2), (U8, e), (U8, k), (BYTES, run, 31));
// 0x8028
BT_MESSAGE(GattMsg8028, (U16, type), (U32, a), (U32, b), (U8, c), (U32, d), (U16, e), (U8, f),
           (U32, g), (U8, h), (U16, i));
// 0x8029
BT_MESSAGE(GattMsg8029, (U16, type), (U32, a), (U32, b), (U8, c), (U32, d), (U8, e), (U32, f),
           (U8, g), (U16, h));
// 0x802a
BT_MESSAGE(GattMsg802a, (U16, type), (U32, a), (U32, b), (U8, c), (RAW, uuid, GattUuid),
           (U16, d), (U16, e));
// 0x802b
BT_MESSAGE(GattMsg802b, (U16, type), (U32, a), (U32, b), (U8, c), (U16, d),
           (RAW, uuid, GattUuid), (U16, e), (U16, f));
// 0x802c
BT_MESSAGE(GattMsg802c, (U16, type), (U32, a), (U32, b), (U8, c), (U16, d), (U8, e),
           (RAW, uuid, GattUuid), (U16, f));
// 0x802d
BT_MESSAGE(GattMsg802d, (U16, type), (U32, a), (U32, b), (U8, c), (RAW, uuid, GattUuid),
           (U16, d));
// 0x802e
BT_MESSAGE(GattMsg802e, (U16, type), (U32, a), (U32, b), (U8, c), (U16, d), (U16, len),
           (DATA, data, len));
// 0x802f, 0x8030
BT_MESSAGE(GattMsg802f, (U16, type), (U32, a), (U32, b), (U8, c), (U16, d));
// 0x8031
BT_MESSAGE(GattMsg8031, (U16, type), (U32, a), (U32, b), (U16, c), (U16, d), (U16, e), (U16, f),
           (U32, g), (U8, h), (U32, i), (U8, j), (U16, k));
// 0x8032
BT_MESSAGE(GattMsg8032, (U16, type), (U32, a), (U32, b), (U16, c), (U16, d), (U16, len),
           (DATA, data, len), (U16, e), (U32, f), (U8, g), (U32, h), (U8, i), (U16, j));
// 0x8033
BT_MESSAGE(GattMsg8033, (U16, type), (U32, a), (U32, b), (U8, c), (U32, d), (U8, e), (U16, f),
           (U16, g), (U16, len), (DATA, data, len), (U32, h));
// 0x8034
BT_MESSAGE(GattMsg8034, (U16, type), (U32, a), (U8, b), (U32, c), (U8, d), (U16, e), (U16, f),
           (U16, g), (U32, h));
// 0x8035, 0x8038
BT_MESSAGE(GattMsg8035, (U16, type), (U32, a), (U32, b), (U16, c));
// 0x8036
BT_MESSAGE(GattMsg8036, (U16, type), (U32, a), (U32, b), (U16, c), (U16, d), (U16, e), (U16, f),
           (U8, g), (U16, h));
// 0x8037
BT_MESSAGE(GattMsg8037, (U16, type), (U32, a), (U32, b), (U16, c), (U16, d), (U16, e));
