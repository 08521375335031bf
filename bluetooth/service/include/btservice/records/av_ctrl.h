#pragma once
// Records of class 0x0523 (OVK_ANDROID_AV_CTRL_PRIM), the AV-control (AVRCP) interface.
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
// Types 0x0001, 0x0002, 0x0003, 0x001d.
typedef struct AvCtrl0001 {
  uint16_t type;
  uint16_t queue;
  OvkBdAddr addr;
} AvCtrl0001;
typedef AvCtrl0001 AvCtrl0002;
typedef AvCtrl0001 AvCtrl0003;
typedef AvCtrl0001 AvCtrl001d;
typedef struct AvCtrl0004 {
  uint16_t type;
  uint16_t queue;
  uint32_t f2;
  uint32_t len;
  uint8_t* data;
  uint8_t f5;
  uint32_t f6;
  uint8_t bytes[16];
  char* text;
  uint32_t f9;
  uint8_t f10;
  uint8_t f11;
} AvCtrl0004;
// Types 0x0005, 0x000d, 0x000e, 0x0012, 0x001a, 0x0037.
typedef struct AvCtrl0005 {
  uint16_t type;
  uint16_t queue;
  uint32_t f2;
} AvCtrl0005;
typedef AvCtrl0005 AvCtrl000d;
typedef AvCtrl0005 AvCtrl000e;
typedef AvCtrl0005 AvCtrl0012;
typedef AvCtrl0005 AvCtrl001a;
typedef AvCtrl0005 AvCtrl0037;
typedef struct AvCtrl0006 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint32_t f3;
  uint32_t mask;
  char* text1;
  char* text2;
  char* text3;
  char* text4;
  char* text5;
  char* text6;
  char* text7;
  uint16_t f12;
  uint8_t f13;
} AvCtrl0006;
typedef struct AvCtrl0007 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint32_t f3;
  uint32_t f4;
  uint8_t selector;
  uint8_t f6;
  uint8_t bytes[8];
  uint8_t f8;
  uint32_t f9;
  uint8_t f10;
  uint16_t f11;
} AvCtrl0007;
typedef struct AvCtrl0008 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint32_t f3;
  uint32_t f4;
  uint8_t count;
  uint8_t* recs;
} AvCtrl0008;
typedef struct AvCtrl0009 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint32_t f3;
  uint32_t f4;
  uint32_t f5;
  uint32_t f6;
  uint8_t f7;
} AvCtrl0009;
typedef struct AvCtrl000a {
  uint16_t type;
  uint16_t queue;
  uint32_t f2;
  uint8_t count;
  uint8_t* recs;
} AvCtrl000a;
// Types 0x000b, 0x0010.
typedef struct AvCtrl000b {
  uint16_t type;
  uint16_t queue;
  uint32_t f2;
  uint8_t f3;
} AvCtrl000b;
typedef AvCtrl000b AvCtrl0010;
typedef struct AvCtrl000c {
  uint16_t type;
  uint16_t queue;
  uint32_t f2;
  uint8_t bytes[8];
} AvCtrl000c;
typedef struct AvCtrl000f {
  uint16_t type;
  uint16_t queue;
  uint32_t f2;
  uint32_t f3;
} AvCtrl000f;
typedef struct AvCtrl0013 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint16_t count;
  uint16_t f4;
  uint16_t f5;
  uint8_t f6;
  uint8_t* recs;
  uint8_t status;
  uint32_t f9;
} AvCtrl0013;
typedef struct AvCtrl0014 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint8_t bytes[8];
  uint8_t f4;
  uint8_t f5;
  uint32_t f6;
} AvCtrl0014;
typedef struct AvCtrl0015 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint8_t f3;
  uint32_t f4;
} AvCtrl0015;
// Types 0x0016, 0x001b.
typedef struct AvCtrl0016 {
  uint16_t type;
  uint16_t queue;
  uint32_t f2;
  uint16_t f3;
} AvCtrl0016;
typedef AvCtrl0016 AvCtrl001b;
typedef struct AvCtrl0017 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint32_t f3;
  uint16_t f4;
  uint32_t f5;
  uint8_t f6;
  uint16_t len;
  uint8_t* data;
  uint8_t f9;
  uint32_t f10;
} AvCtrl0017;
typedef struct AvCtrl0018 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint16_t f3;
  uint8_t f4;
  uint32_t f5;
} AvCtrl0018;
// Types 0x0019, 0x001c.
typedef struct AvCtrl0019 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint32_t f3;
  uint16_t f4;
  uint32_t f5;
  uint8_t f6;
} AvCtrl0019;
typedef AvCtrl0019 AvCtrl001c;
// Types 0x001e, 0x002a.
typedef struct AvCtrl001e {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint32_t f3;
  uint32_t f4;
  uint32_t f5;
} AvCtrl001e;
typedef AvCtrl001e AvCtrl002a;
// Types 0x001f, 0x0020.
typedef struct AvCtrl001f {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint16_t len;
  uint8_t* data;
} AvCtrl001f;
typedef AvCtrl001f AvCtrl0020;
typedef struct AvCtrl0021 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint8_t f3;
  uint8_t f4;
} AvCtrl0021;
// Types 0x0022, 0x0024, 0x0035.
typedef struct AvCtrl0022 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
} AvCtrl0022;
typedef AvCtrl0022 AvCtrl0024;
typedef AvCtrl0022 AvCtrl0035;
typedef struct AvCtrl0023 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint8_t f3;
  uint8_t bytes[8];
  uint16_t f5;
  uint32_t f6;
} AvCtrl0023;
// Types 0x0025, 0x0033.
typedef struct AvCtrl0025 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint8_t f3;
} AvCtrl0025;
typedef AvCtrl0025 AvCtrl0033;
// Types 0x0026, 0x0028.
typedef struct AvCtrl0026 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint8_t len;
  uint8_t* data;
} AvCtrl0026;
typedef AvCtrl0026 AvCtrl0028;
typedef struct AvCtrl0027 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint8_t f3;
  uint8_t len;
  uint8_t* data;
} AvCtrl0027;
// Types 0x0029, 0x0034.
typedef struct AvCtrl0029 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint8_t count;
  uint8_t* recs;
} AvCtrl0029;
typedef AvCtrl0029 AvCtrl0034;
// Types 0x002b, 0x002c.
typedef struct AvCtrl002b {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint32_t f3;
} AvCtrl002b;
typedef AvCtrl002b AvCtrl002c;
// Types 0x002d, 0x002e.
typedef struct AvCtrl002d {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint8_t f3;
  uint16_t f4;
  uint8_t bytes[8];
} AvCtrl002d;
typedef AvCtrl002d AvCtrl002e;
// Types 0x002f, 0x0030.
typedef struct AvCtrl002f {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint16_t f3;
  uint8_t bytes[8];
} AvCtrl002f;
typedef AvCtrl002f AvCtrl0030;
typedef struct AvCtrl0031 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  uint8_t f3;
  uint32_t f4;
  uint32_t f5;
  uint32_t f6;
} AvCtrl0031;
typedef struct AvCtrl0032 {
  uint16_t type;
  uint16_t queue;
  uint8_t f2;
  char* text;
} AvCtrl0032;
typedef struct AvCtrl0038 {
  uint16_t type;
} AvCtrl0038;
typedef struct AvCtrl8000 {
  uint16_t type;
  uint32_t count;
  uint8_t* recs;
} AvCtrl8000;
// Types 0x8001, 0x8002, 0x8003, 0x8005, 0x801e, 0x8028, 0x8032, 0x804c, 0x8054, 0x8055, 0x8057,
// 0x8058, 0x805b, 0x805c, 0x805d, 0x805e.
typedef struct AvCtrl8001 {
  uint16_t type;
  uint8_t value;
} AvCtrl8001;
typedef AvCtrl8001 AvCtrl8002;
typedef AvCtrl8001 AvCtrl8003;
typedef AvCtrl8001 AvCtrl8005;
typedef AvCtrl8001 AvCtrl801e;
typedef AvCtrl8001 AvCtrl8028;
typedef AvCtrl8001 AvCtrl8032;
typedef AvCtrl8001 AvCtrl804c;
typedef AvCtrl8001 AvCtrl8054;
typedef AvCtrl8001 AvCtrl8055;
typedef AvCtrl8001 AvCtrl8057;
typedef AvCtrl8001 AvCtrl8058;
typedef AvCtrl8001 AvCtrl805b;
typedef AvCtrl8001 AvCtrl805c;
typedef AvCtrl8001 AvCtrl805d;
typedef AvCtrl8001 AvCtrl805e;
// Types 0x8004, 0x8051.
typedef struct AvCtrl8004 {
  uint16_t type;
  uint8_t result;
  uint32_t f2;
} AvCtrl8004;
typedef AvCtrl8004 AvCtrl8051;
// Types 0x8006, 0x8007, 0x8008, 0x8009, 0x800a, 0x800b, 0x800c, 0x800d, 0x800e, 0x800f, 0x8010,
// 0x8011, 0x8012, 0x8013, 0x8014, 0x8015, 0x8016, 0x8017, 0x8018, 0x8019, 0x801a, 0x801b, 0x8029.
typedef struct AvCtrl8006 {
  uint16_t type;
} AvCtrl8006;
typedef AvCtrl8006 AvCtrl8007;
typedef AvCtrl8006 AvCtrl8008;
typedef AvCtrl8006 AvCtrl8009;
typedef AvCtrl8006 AvCtrl800a;
typedef AvCtrl8006 AvCtrl800b;
typedef AvCtrl8006 AvCtrl800c;
typedef AvCtrl8006 AvCtrl800d;
typedef AvCtrl8006 AvCtrl800e;
typedef AvCtrl8006 AvCtrl800f;
typedef AvCtrl8006 AvCtrl8010;
typedef AvCtrl8006 AvCtrl8011;
typedef AvCtrl8006 AvCtrl8012;
typedef AvCtrl8006 AvCtrl8013;
typedef AvCtrl8006 AvCtrl8014;
typedef AvCtrl8006 AvCtrl8015;
typedef AvCtrl8006 AvCtrl8016;
typedef AvCtrl8006 AvCtrl8017;
typedef AvCtrl8006 AvCtrl8018;
typedef AvCtrl8006 AvCtrl8019;
typedef AvCtrl8006 AvCtrl801a;
typedef AvCtrl8006 AvCtrl801b;
typedef AvCtrl8006 AvCtrl8029;
typedef struct AvCtrl801c {
  uint16_t type;
  OvkBdAddr addr;
} AvCtrl801c;
typedef struct AvCtrl801d {
  uint16_t type;
  OvkBdAddr addr;
  uint8_t f2;
} AvCtrl801d;
// Types 0x801f, 0x802d.
typedef struct AvCtrl801f {
  uint16_t type;
  uint8_t f1;
  uint32_t f2;
  uint32_t f3;
} AvCtrl801f;
typedef AvCtrl801f AvCtrl802d;
typedef struct AvCtrl8020 {
  uint16_t type;
  uint32_t f1;
  uint8_t count;
  uint8_t* recs;
} AvCtrl8020;
typedef struct AvCtrl8021 {
  uint16_t type;
  uint32_t f1;
  uint8_t f2;
  uint32_t f3;
  uint32_t f4;
  uint16_t f5;
  uint8_t bytes[8];
  uint8_t f7;
  uint32_t f8;
  uint16_t f9;
} AvCtrl8021;
typedef struct AvCtrl8022 {
  uint16_t type;
  uint8_t f1;
  uint32_t f2;
  uint32_t f3;
  uint8_t f4;
  uint32_t f5;
} AvCtrl8022;
typedef struct AvCtrl8023 {
  uint16_t type;
  uint8_t f1;
  uint32_t f2;
  uint32_t f3;
  uint8_t len;
  uint8_t* data;
} AvCtrl8023;
typedef struct AvCtrl8024 {
  uint16_t type;
  uint32_t f1;
  uint8_t f2;
  uint32_t f3;
} AvCtrl8024;
// Types 0x8025, 0x8026.
typedef struct AvCtrl8025 {
  uint16_t type;
  uint32_t playerId;
} AvCtrl8025;
typedef AvCtrl8025 AvCtrl8026;
typedef struct AvCtrl8027 {
  uint16_t type;
  uint32_t playerId;
  uint8_t operationId;
  uint8_t f3;
} AvCtrl8027;
typedef struct AvCtrl802a {
  uint16_t type;
  uint8_t f1;
  uint32_t f2;
  uint8_t f3;
  uint32_t f4;
  uint32_t f5;
  uint32_t f6;
  uint32_t f7;
  uint32_t f8;
} AvCtrl802a;
// Types 0x802b, 0x802c.
typedef struct AvCtrl802b {
  uint16_t type;
  uint8_t f1;
  uint32_t playerId;
  uint8_t scope;
  uint8_t uid[8];
  uint16_t uidCounter;
  uint32_t f6;
} AvCtrl802b;
typedef AvCtrl802b AvCtrl802c;
typedef struct AvCtrl802e {
  uint16_t type;
  uint8_t f1;
  uint32_t f2;
  uint8_t f3;
  uint8_t bytes[8];
  uint32_t f5;
} AvCtrl802e;
typedef struct AvCtrl802f {
  uint16_t type;
  uint8_t f1;
  uint32_t f2;
  char* text;
  uint32_t f4;
} AvCtrl802f;
// Types 0x8030, 0x8034, 0x803c, 0x8041, 0x8047, 0x8048, 0x804f.
typedef struct AvCtrl8030 {
  uint16_t type;
  uint8_t f1;
  uint16_t f2;
} AvCtrl8030;
typedef AvCtrl8030 AvCtrl8034;
typedef AvCtrl8030 AvCtrl803c;
typedef AvCtrl8030 AvCtrl8041;
typedef AvCtrl8030 AvCtrl8047;
typedef AvCtrl8030 AvCtrl8048;
typedef AvCtrl8030 AvCtrl804f;
// Types 0x8031, 0x805a.
typedef struct AvCtrl8031 {
  uint16_t type;
  uint8_t f1;
  uint8_t f2;
  uint16_t f3;
} AvCtrl8031;
typedef AvCtrl8031 AvCtrl805a;
typedef struct AvCtrl8033 {
  uint16_t type;
  uint8_t f1;
  uint8_t f2;
  uint32_t f3;
  uint16_t f4;
  uint16_t f5;
  char* text1;
  char* text2;
  uint16_t f8;
} AvCtrl8033;
// Types 0x8035, 0x8043, 0x8044, 0x8045, 0x8059.
typedef struct AvCtrl8035 {
  uint16_t type;
  uint8_t f1;
  uint32_t f2;
  uint16_t f3;
} AvCtrl8035;
typedef AvCtrl8035 AvCtrl8043;
typedef AvCtrl8035 AvCtrl8044;
typedef AvCtrl8035 AvCtrl8045;
typedef AvCtrl8035 AvCtrl8059;
typedef struct AvCtrl8036 {
  uint16_t type;
  uint8_t f1;
  uint32_t f2;
  uint32_t f3;
  uint8_t f4;
  uint16_t f5;
} AvCtrl8036;
// Types 0x8037, 0x8038.
typedef struct AvCtrl8037 {
  uint16_t type;
  uint8_t f1;
  uint8_t len;
  uint8_t* data;
  uint16_t f4;
} AvCtrl8037;
typedef AvCtrl8037 AvCtrl8038;
// Types 0x8039, 0x803a.
typedef struct AvCtrl8039 {
  uint16_t type;
  uint8_t f1;
  uint16_t f2;
  uint8_t* data;
  uint16_t len;
} AvCtrl8039;
typedef AvCtrl8039 AvCtrl803a;
typedef struct AvCtrl803b {
  uint16_t type;
  uint8_t f1;
  uint8_t count;
  uint8_t* recs;
  uint16_t f4;
} AvCtrl803b;
typedef struct AvCtrl803d {
  uint16_t type;
  uint8_t f1;
  uint8_t f2;
  uint8_t f3;
  uint16_t f4;
} AvCtrl803d;
typedef struct AvCtrl803e {
  uint16_t type;
  uint8_t f1;
  uint16_t f2;
  uint16_t f3;
  uint8_t f4;
  uint8_t* data;
  uint16_t len;
} AvCtrl803e;
// Types 0x803f, 0x8040.
typedef struct AvCtrl803f {
  uint16_t type;
  uint8_t f1;
  uint16_t f2;
  uint16_t f3;
  uint32_t f4;
  uint32_t f5;
  uint8_t* data1;
  uint16_t len1;
  uint8_t* data2;
  uint16_t len2;
} AvCtrl803f;
typedef AvCtrl803f AvCtrl8040;
typedef struct AvCtrl8042 {
  uint16_t type;
  uint8_t f1;
  uint8_t f2;
  char* text1;
  char* text2;
  char* text3;
  uint8_t f6;
  uint8_t f7;
  char* text4;
  uint8_t f9;
  uint16_t f10;
} AvCtrl8042;
typedef struct AvCtrl8046 {
  uint16_t type;
  uint8_t f1;
  uint32_t f2;
  uint16_t f3;
  uint32_t f4;
  uint8_t f5;
  uint16_t len;
  uint8_t* data;
  uint16_t f8;
} AvCtrl8046;
// Types 0x8049, 0x804a.
typedef struct AvCtrl8049 {
  uint16_t type;
  uint8_t f1;
  uint16_t f2;
  uint16_t len;
  uint8_t* data;
} AvCtrl8049;
typedef AvCtrl8049 AvCtrl804a;
typedef struct AvCtrl804b {
  uint16_t type;
  uint16_t f1;
} AvCtrl804b;
typedef struct AvCtrl804d {
  uint16_t type;
  uint8_t f1;
  uint8_t f2;
  uint32_t f3;
  uint16_t f4;
  uint16_t f5;
  char* text1;
  char* text2;
  uint32_t f8;
  uint8_t f9;
  uint16_t f10;
} AvCtrl804d;
typedef struct AvCtrl804e {
  uint16_t type;
  uint8_t f1;
  uint8_t count;
  uint8_t* recs;
} AvCtrl804e;
// Types 0x8050, 0x8052, 0x8056.
typedef struct AvCtrl8050 {
  uint16_t type;
  uint8_t f1;
  uint8_t f2;
} AvCtrl8050;
typedef AvCtrl8050 AvCtrl8052;
typedef AvCtrl8050 AvCtrl8056;
typedef struct AvCtrl8053 {
  uint16_t type;
  uint8_t f1;
  uint8_t bytes[8];
} AvCtrl8053;
typedef struct AvCtrl805f {
  uint16_t type;
  uint32_t f1;
  uint8_t f2;
  uint16_t f3;
  uint16_t f4;
} AvCtrl805f;
