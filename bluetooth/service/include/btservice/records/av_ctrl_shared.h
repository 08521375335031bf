#pragma once
// Records of class 0x0523 (OVK_ANDROID_AV_CTRL_PRIM) that both AV-control
// roles use: the AVRCP link, the lists, the stream and policy queries, and the
// layouts that types of both roles share.
// Fields in wire order; a typedef per type that shares a layout.
// Pointer fields are heap blocks owned by the record.
#include <ovk/types.h>

#include <stdint.h>

// Types 0x0000, 0x0011, 0x0036, 0x0039.
typedef struct AvCtrl0000 {
  uint16_t type;
  uint16_t queue;
} AvCtrl0000;
typedef AvCtrl0000 AvCtrl0011;
typedef AvCtrl0000 AvCtrl0036;
typedef AvCtrl0000 AvCtrl0039;
// Layout of 0x0001, 0x0002, 0x0003, the controller's 0x001d.
typedef struct AvCtrl0001 {
  uint16_t type;
  uint16_t queue;
  OvkBdAddr addr;
} AvCtrl0001;
typedef AvCtrl0001 AvCtrl0002;
typedef AvCtrl0001 AvCtrl0003;
// Layout of 0x0037, the target's 0x0005 0x000d 0x000e 0x0012 0x001a.
typedef struct AvCtrl0005 {
  uint16_t type;
  uint16_t queue;
  uint32_t f2;
} AvCtrl0005;
typedef AvCtrl0005 AvCtrl0037;
typedef struct AvCtrl0038 {
  uint16_t type;
} AvCtrl0038;
typedef struct AvCtrl8000 {
  uint16_t type;
  uint32_t count;
  uint8_t* recs;
} AvCtrl8000;
// Layout of 0x8001, 0x8002, 0x8003, 0x801e, 0x8032, 0x805b, 0x805c, 0x805d, 0x805e,
// the target's 0x8005 0x8028, the controller's 0x804c 0x8054 0x8055 0x8057 0x8058.
typedef struct AvCtrl8001 {
  uint16_t type;
  uint8_t value;
} AvCtrl8001;
typedef AvCtrl8001 AvCtrl8002;
typedef AvCtrl8001 AvCtrl8003;
typedef AvCtrl8001 AvCtrl801e;
typedef AvCtrl8001 AvCtrl8032;
typedef AvCtrl8001 AvCtrl805b;
typedef AvCtrl8001 AvCtrl805c;
typedef AvCtrl8001 AvCtrl805d;
typedef AvCtrl8001 AvCtrl805e;
// Layout of the target's 0x8004, the controller's 0x8051.
typedef struct AvCtrl8004 {
  uint16_t type;
  uint8_t result;
  uint32_t f2;
} AvCtrl8004;
typedef struct AvCtrl801c {
  uint16_t type;
  OvkBdAddr addr;
} AvCtrl801c;
typedef struct AvCtrl801d {
  uint16_t type;
  OvkBdAddr addr;
  uint8_t f2;
} AvCtrl801d;
// Layout of the target's 0x8030, the controller's 0x8034 0x803c 0x8041 0x8047 0x8048 0x804f.
typedef struct AvCtrl8030 {
  uint16_t type;
  uint8_t f1;
  uint16_t f2;
} AvCtrl8030;
// Layout of the target's 0x8031, the controller's 0x805a.
typedef struct AvCtrl8031 {
  uint16_t type;
  uint8_t f1;
  uint8_t f2;
  uint16_t f3;
} AvCtrl8031;
typedef struct AvCtrl805f {
  uint16_t type;
  uint32_t f1;
  uint8_t f2;
  uint16_t f3;
  uint16_t f4;
} AvCtrl805f;
