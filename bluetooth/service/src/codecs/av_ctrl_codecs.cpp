// Converter table of class 0x0523 (OVK_ANDROID_AV_CTRL_PRIM).
#include <btservice/codec_engine.h>
#include <btservice/records/av_ctrl.h>

#include <cstddef>

namespace {

BT_RECORD(kAvCtrl0000, AvCtrl0000, BT_U16(AvCtrl0000, type), BT_U16(AvCtrl0000, queue));
BT_RECORD(kAvCtrl0001, AvCtrl0001, BT_U16(AvCtrl0001, type), BT_U16(AvCtrl0001, queue),
          BT_ADDR(AvCtrl0001, addr));
BT_RECORD(kAvCtrl0004, AvCtrl0004, BT_U16(AvCtrl0004, type), BT_U16(AvCtrl0004, queue),
          BT_U32(AvCtrl0004, f2), BT_U32(AvCtrl0004, len), BT_DATA(AvCtrl0004, data, len),
          BT_U8(AvCtrl0004, f5), BT_U32(AvCtrl0004, f6), BT_BYTES(AvCtrl0004, bytes),
          BT_STR(AvCtrl0004, text), BT_U32(AvCtrl0004, f9), BT_U8(AvCtrl0004, f10),
          BT_U8(AvCtrl0004, f11));
BT_RECORD(kAvCtrl0005, AvCtrl0005, BT_U16(AvCtrl0005, type), BT_U16(AvCtrl0005, queue),
          BT_U32(AvCtrl0005, f2));
BT_RECORD(kAvCtrl0006, AvCtrl0006, BT_U16(AvCtrl0006, type), BT_U16(AvCtrl0006, queue),
          BT_U8(AvCtrl0006, f2), BT_U32(AvCtrl0006, f3), BT_U32(AvCtrl0006, mask),
          BT_STR(AvCtrl0006, text1), BT_STR(AvCtrl0006, text2), BT_STR(AvCtrl0006, text3),
          BT_STR(AvCtrl0006, text4), BT_STR(AvCtrl0006, text5), BT_STR(AvCtrl0006, text6),
          BT_STR(AvCtrl0006, text7), BT_U16(AvCtrl0006, f12), BT_U8(AvCtrl0006, f13));
BT_RECORD(kAvCtrl0007, AvCtrl0007, BT_U16(AvCtrl0007, type), BT_U16(AvCtrl0007, queue),
          BT_U8(AvCtrl0007, f2), BT_U32(AvCtrl0007, f3), BT_U32(AvCtrl0007, f4),
          BT_U8(AvCtrl0007, selector), BT_U8(AvCtrl0007, f6), BT_BYTES(AvCtrl0007, bytes),
          BT_U8(AvCtrl0007, f8), BT_U32(AvCtrl0007, f9), BT_U8(AvCtrl0007, f10),
          BT_U16(AvCtrl0007, f11));
BT_RECORD(kAvCtrl0008, AvCtrl0008, BT_U16(AvCtrl0008, type), BT_U16(AvCtrl0008, queue),
          BT_U8(AvCtrl0008, f2), BT_U32(AvCtrl0008, f3), BT_U32(AvCtrl0008, f4),
          BT_U8(AvCtrl0008, count), BT_RECS(AvCtrl0008, recs, count, 2));
BT_RECORD(kAvCtrl0009, AvCtrl0009, BT_U16(AvCtrl0009, type), BT_U16(AvCtrl0009, queue),
          BT_U8(AvCtrl0009, f2), BT_U32(AvCtrl0009, f3), BT_U32(AvCtrl0009, f4),
          BT_U32(AvCtrl0009, f5), BT_U32(AvCtrl0009, f6), BT_U8(AvCtrl0009, f7));
BT_RECORD(kAvCtrl000a, AvCtrl000a, BT_U16(AvCtrl000a, type), BT_U16(AvCtrl000a, queue),
          BT_U32(AvCtrl000a, f2), BT_U8(AvCtrl000a, count), BT_RECS(AvCtrl000a, recs, count, 2));
BT_RECORD(kAvCtrl000b, AvCtrl000b, BT_U16(AvCtrl000b, type), BT_U16(AvCtrl000b, queue),
          BT_U32(AvCtrl000b, f2), BT_U8(AvCtrl000b, f3));
BT_RECORD(kAvCtrl000c, AvCtrl000c, BT_U16(AvCtrl000c, type), BT_U16(AvCtrl000c, queue),
          BT_U32(AvCtrl000c, f2), BT_BYTES(AvCtrl000c, bytes));
BT_RECORD(kAvCtrl000f, AvCtrl000f, BT_U16(AvCtrl000f, type), BT_U16(AvCtrl000f, queue),
          BT_U32(AvCtrl000f, f2), BT_U32(AvCtrl000f, f3));
BT_RECORD(kAvCtrl0013, AvCtrl0013, BT_U16(AvCtrl0013, type), BT_U16(AvCtrl0013, queue),
          BT_U8(AvCtrl0013, f2), BT_U16(AvCtrl0013, count), BT_U16(AvCtrl0013, f4),
          BT_U16(AvCtrl0013, f5), BT_U8(AvCtrl0013, f6), BT_RECS(AvCtrl0013, recs, count, 1048),
          BT_U8(AvCtrl0013, status), BT_U32(AvCtrl0013, f9));
BT_RECORD(kAvCtrl0014, AvCtrl0014, BT_U16(AvCtrl0014, type), BT_U16(AvCtrl0014, queue),
          BT_U8(AvCtrl0014, f2), BT_BYTES(AvCtrl0014, bytes), BT_U8(AvCtrl0014, f4),
          BT_U8(AvCtrl0014, f5), BT_U32(AvCtrl0014, f6));
BT_RECORD(kAvCtrl0015, AvCtrl0015, BT_U16(AvCtrl0015, type), BT_U16(AvCtrl0015, queue),
          BT_U8(AvCtrl0015, f2), BT_U8(AvCtrl0015, f3), BT_U32(AvCtrl0015, f4));
BT_RECORD(kAvCtrl0016, AvCtrl0016, BT_U16(AvCtrl0016, type), BT_U16(AvCtrl0016, queue),
          BT_U32(AvCtrl0016, f2), BT_U16(AvCtrl0016, f3));
BT_RECORD(kAvCtrl0017, AvCtrl0017, BT_U16(AvCtrl0017, type), BT_U16(AvCtrl0017, queue),
          BT_U8(AvCtrl0017, f2), BT_U32(AvCtrl0017, f3), BT_U16(AvCtrl0017, f4),
          BT_U32(AvCtrl0017, f5), BT_U8(AvCtrl0017, f6), BT_U16(AvCtrl0017, len),
          BT_DATA(AvCtrl0017, data, len), BT_U8(AvCtrl0017, f9), BT_U32(AvCtrl0017, f10));
BT_RECORD(kAvCtrl0018, AvCtrl0018, BT_U16(AvCtrl0018, type), BT_U16(AvCtrl0018, queue),
          BT_U8(AvCtrl0018, f2), BT_U16(AvCtrl0018, f3), BT_U8(AvCtrl0018, f4),
          BT_U32(AvCtrl0018, f5));
BT_RECORD(kAvCtrl0019, AvCtrl0019, BT_U16(AvCtrl0019, type), BT_U16(AvCtrl0019, queue),
          BT_U8(AvCtrl0019, f2), BT_U32(AvCtrl0019, f3), BT_U16(AvCtrl0019, f4),
          BT_U32(AvCtrl0019, f5), BT_U8(AvCtrl0019, f6));
BT_RECORD(kAvCtrl001e, AvCtrl001e, BT_U16(AvCtrl001e, type), BT_U16(AvCtrl001e, queue),
          BT_U8(AvCtrl001e, f2), BT_U32(AvCtrl001e, f3), BT_U32(AvCtrl001e, f4),
          BT_U32(AvCtrl001e, f5));
BT_RECORD(kAvCtrl001f, AvCtrl001f, BT_U16(AvCtrl001f, type), BT_U16(AvCtrl001f, queue),
          BT_U8(AvCtrl001f, f2), BT_U16(AvCtrl001f, len), BT_DATA(AvCtrl001f, data, len));
BT_RECORD(kAvCtrl0021, AvCtrl0021, BT_U16(AvCtrl0021, type), BT_U16(AvCtrl0021, queue),
          BT_U8(AvCtrl0021, f2), BT_U8(AvCtrl0021, f3), BT_U8(AvCtrl0021, f4));
BT_RECORD(kAvCtrl0022, AvCtrl0022, BT_U16(AvCtrl0022, type), BT_U16(AvCtrl0022, queue),
          BT_U8(AvCtrl0022, f2));
BT_RECORD(kAvCtrl0023, AvCtrl0023, BT_U16(AvCtrl0023, type), BT_U16(AvCtrl0023, queue),
          BT_U8(AvCtrl0023, f2), BT_U8(AvCtrl0023, f3), BT_BYTES(AvCtrl0023, bytes),
          BT_U16(AvCtrl0023, f5), BT_U32(AvCtrl0023, f6));
BT_RECORD(kAvCtrl0025, AvCtrl0025, BT_U16(AvCtrl0025, type), BT_U16(AvCtrl0025, queue),
          BT_U8(AvCtrl0025, f2), BT_U8(AvCtrl0025, f3));
BT_RECORD(kAvCtrl0026, AvCtrl0026, BT_U16(AvCtrl0026, type), BT_U16(AvCtrl0026, queue),
          BT_U8(AvCtrl0026, f2), BT_U8(AvCtrl0026, len), BT_DATA(AvCtrl0026, data, len));
BT_RECORD(kAvCtrl0027, AvCtrl0027, BT_U16(AvCtrl0027, type), BT_U16(AvCtrl0027, queue),
          BT_U8(AvCtrl0027, f2), BT_U8(AvCtrl0027, f3), BT_U8(AvCtrl0027, len),
          BT_DATA(AvCtrl0027, data, len));
BT_RECORD(kAvCtrl0029, AvCtrl0029, BT_U16(AvCtrl0029, type), BT_U16(AvCtrl0029, queue),
          BT_U8(AvCtrl0029, f2), BT_U8(AvCtrl0029, count), BT_RECS(AvCtrl0029, recs, count, 2));
BT_RECORD(kAvCtrl002b, AvCtrl002b, BT_U16(AvCtrl002b, type), BT_U16(AvCtrl002b, queue),
          BT_U8(AvCtrl002b, f2), BT_U32(AvCtrl002b, f3));
BT_RECORD(kAvCtrl002d, AvCtrl002d, BT_U16(AvCtrl002d, type), BT_U16(AvCtrl002d, queue),
          BT_U8(AvCtrl002d, f2), BT_U8(AvCtrl002d, f3), BT_U16(AvCtrl002d, f4),
          BT_BYTES(AvCtrl002d, bytes));
BT_RECORD(kAvCtrl002f, AvCtrl002f, BT_U16(AvCtrl002f, type), BT_U16(AvCtrl002f, queue),
          BT_U8(AvCtrl002f, f2), BT_U16(AvCtrl002f, f3), BT_BYTES(AvCtrl002f, bytes));
BT_RECORD(kAvCtrl0031, AvCtrl0031, BT_U16(AvCtrl0031, type), BT_U16(AvCtrl0031, queue),
          BT_U8(AvCtrl0031, f2), BT_U8(AvCtrl0031, f3), BT_U32(AvCtrl0031, f4),
          BT_U32(AvCtrl0031, f5), BT_U32(AvCtrl0031, f6));
BT_RECORD(kAvCtrl0032, AvCtrl0032, BT_U16(AvCtrl0032, type), BT_U16(AvCtrl0032, queue),
          BT_U8(AvCtrl0032, f2), BT_STR(AvCtrl0032, text));
BT_RECORD(kAvCtrl0038, AvCtrl0038, BT_U16(AvCtrl0038, type));
BT_RECORD(kAvCtrl8000, AvCtrl8000, BT_U16(AvCtrl8000, type), BT_U32(AvCtrl8000, count),
          BT_RECS(AvCtrl8000, recs, count, 8));
BT_RECORD(kAvCtrl8001, AvCtrl8001, BT_U16(AvCtrl8001, type), BT_U8(AvCtrl8001, value));
BT_RECORD(kAvCtrl8004, AvCtrl8004, BT_U16(AvCtrl8004, type), BT_U8(AvCtrl8004, result),
          BT_U32(AvCtrl8004, f2));
BT_RECORD(kAvCtrl8006, AvCtrl8006, BT_U16(AvCtrl8006, type));
BT_RECORD(kAvCtrl801c, AvCtrl801c, BT_U16(AvCtrl801c, type), BT_ADDR(AvCtrl801c, addr));
BT_RECORD(kAvCtrl801d, AvCtrl801d, BT_U16(AvCtrl801d, type), BT_ADDR(AvCtrl801d, addr),
          BT_U8(AvCtrl801d, f2));
BT_RECORD(kAvCtrl801f, AvCtrl801f, BT_U16(AvCtrl801f, type), BT_U8(AvCtrl801f, f1),
          BT_U32(AvCtrl801f, f2), BT_U32(AvCtrl801f, f3));
BT_RECORD(kAvCtrl8020, AvCtrl8020, BT_U16(AvCtrl8020, type), BT_U32(AvCtrl8020, f1),
          BT_U8(AvCtrl8020, count), BT_RECS(AvCtrl8020, recs, count, 2));
BT_RECORD(kAvCtrl8021, AvCtrl8021, BT_U16(AvCtrl8021, type), BT_U32(AvCtrl8021, f1),
          BT_U8(AvCtrl8021, f2), BT_U32(AvCtrl8021, f3), BT_U32(AvCtrl8021, f4),
          BT_U16(AvCtrl8021, f5), BT_BYTES(AvCtrl8021, bytes), BT_U8(AvCtrl8021, f7),
          BT_U32(AvCtrl8021, f8), BT_U16(AvCtrl8021, f9));
BT_RECORD(kAvCtrl8022, AvCtrl8022, BT_U16(AvCtrl8022, type), BT_U8(AvCtrl8022, f1),
          BT_U32(AvCtrl8022, f2), BT_U32(AvCtrl8022, f3), BT_U8(AvCtrl8022, f4),
          BT_U32(AvCtrl8022, f5));
BT_RECORD(kAvCtrl8023, AvCtrl8023, BT_U16(AvCtrl8023, type), BT_U8(AvCtrl8023, f1),
          BT_U32(AvCtrl8023, f2), BT_U32(AvCtrl8023, f3), BT_U8(AvCtrl8023, len),
          BT_DATA(AvCtrl8023, data, len));
BT_RECORD(kAvCtrl8024, AvCtrl8024, BT_U16(AvCtrl8024, type), BT_U32(AvCtrl8024, f1),
          BT_U8(AvCtrl8024, f2), BT_U32(AvCtrl8024, f3));
BT_RECORD(kAvCtrl8025, AvCtrl8025, BT_U16(AvCtrl8025, type), BT_U32(AvCtrl8025, playerId));
BT_RECORD(kAvCtrl8027, AvCtrl8027, BT_U16(AvCtrl8027, type), BT_U32(AvCtrl8027, playerId),
          BT_U8(AvCtrl8027, operationId), BT_U8(AvCtrl8027, f3));
BT_RECORD(kAvCtrl802a, AvCtrl802a, BT_U16(AvCtrl802a, type), BT_U8(AvCtrl802a, f1),
          BT_U32(AvCtrl802a, f2), BT_U8(AvCtrl802a, f3), BT_U32(AvCtrl802a, f4),
          BT_U32(AvCtrl802a, f5), BT_U32(AvCtrl802a, f6), BT_U32(AvCtrl802a, f7),
          BT_U32(AvCtrl802a, f8));
BT_RECORD(kAvCtrl802b, AvCtrl802b, BT_U16(AvCtrl802b, type), BT_U8(AvCtrl802b, f1),
          BT_U32(AvCtrl802b, playerId), BT_U8(AvCtrl802b, scope), BT_BYTES(AvCtrl802b, uid),
          BT_U16(AvCtrl802b, uidCounter), BT_U32(AvCtrl802b, f6));
BT_RECORD(kAvCtrl802e, AvCtrl802e, BT_U16(AvCtrl802e, type), BT_U8(AvCtrl802e, f1),
          BT_U32(AvCtrl802e, f2), BT_U8(AvCtrl802e, f3), BT_BYTES(AvCtrl802e, bytes),
          BT_U32(AvCtrl802e, f5));
BT_RECORD(kAvCtrl802f, AvCtrl802f, BT_U16(AvCtrl802f, type), BT_U8(AvCtrl802f, f1),
          BT_U32(AvCtrl802f, f2), BT_STR(AvCtrl802f, text), BT_U32(AvCtrl802f, f4));
BT_RECORD(kAvCtrl8030, AvCtrl8030, BT_U16(AvCtrl8030, type), BT_U8(AvCtrl8030, f1),
          BT_U16(AvCtrl8030, f2));
BT_RECORD(kAvCtrl8031, AvCtrl8031, BT_U16(AvCtrl8031, type), BT_U8(AvCtrl8031, f1),
          BT_U8(AvCtrl8031, f2), BT_U16(AvCtrl8031, f3));
BT_RECORD(kAvCtrl8033, AvCtrl8033, BT_U16(AvCtrl8033, type), BT_U8(AvCtrl8033, f1),
          BT_U8(AvCtrl8033, f2), BT_U32(AvCtrl8033, f3), BT_U16(AvCtrl8033, f4),
          BT_U16(AvCtrl8033, f5), BT_STR(AvCtrl8033, text1), BT_STR(AvCtrl8033, text2),
          BT_U16(AvCtrl8033, f8));
BT_RECORD(kAvCtrl8035, AvCtrl8035, BT_U16(AvCtrl8035, type), BT_U8(AvCtrl8035, f1),
          BT_U32(AvCtrl8035, f2), BT_U16(AvCtrl8035, f3));
BT_RECORD(kAvCtrl8036, AvCtrl8036, BT_U16(AvCtrl8036, type), BT_U8(AvCtrl8036, f1),
          BT_U32(AvCtrl8036, f2), BT_U32(AvCtrl8036, f3), BT_U8(AvCtrl8036, f4),
          BT_U16(AvCtrl8036, f5));
BT_RECORD(kAvCtrl8037, AvCtrl8037, BT_U16(AvCtrl8037, type), BT_U8(AvCtrl8037, f1),
          BT_U8(AvCtrl8037, len), BT_DATA(AvCtrl8037, data, len), BT_U16(AvCtrl8037, f4));
BT_RECORD(kAvCtrl8039, AvCtrl8039, BT_U16(AvCtrl8039, type), BT_U8(AvCtrl8039, f1),
          BT_U16(AvCtrl8039, f2), BT_DATA(AvCtrl8039, data, len), BT_U16(AvCtrl8039, len));
BT_RECORD(kAvCtrl803b, AvCtrl803b, BT_U16(AvCtrl803b, type), BT_U8(AvCtrl803b, f1),
          BT_U8(AvCtrl803b, count), BT_RECS(AvCtrl803b, recs, count, 2), BT_U16(AvCtrl803b, f4));
BT_RECORD(kAvCtrl803d, AvCtrl803d, BT_U16(AvCtrl803d, type), BT_U8(AvCtrl803d, f1),
          BT_U8(AvCtrl803d, f2), BT_U8(AvCtrl803d, f3), BT_U16(AvCtrl803d, f4));
BT_RECORD(kAvCtrl803e, AvCtrl803e, BT_U16(AvCtrl803e, type), BT_U8(AvCtrl803e, f1),
          BT_U16(AvCtrl803e, f2), BT_U16(AvCtrl803e, f3), BT_U8(AvCtrl803e, f4),
          BT_DATA(AvCtrl803e, data, len), BT_U16(AvCtrl803e, len));
BT_RECORD(kAvCtrl803f, AvCtrl803f, BT_U16(AvCtrl803f, type), BT_U8(AvCtrl803f, f1),
          BT_U16(AvCtrl803f, f2), BT_U16(AvCtrl803f, f3), BT_U32(AvCtrl803f, f4),
          BT_U32(AvCtrl803f, f5), BT_DATA(AvCtrl803f, data1, len1), BT_U16(AvCtrl803f, len1),
          BT_DATA(AvCtrl803f, data2, len2), BT_U16(AvCtrl803f, len2));
BT_RECORD(kAvCtrl8042, AvCtrl8042, BT_U16(AvCtrl8042, type), BT_U8(AvCtrl8042, f1),
          BT_U8(AvCtrl8042, f2), BT_OSTR(AvCtrl8042, text1), BT_OSTR(AvCtrl8042, text2),
          BT_OSTR(AvCtrl8042, text3), BT_U8(AvCtrl8042, f6), BT_U8(AvCtrl8042, f7),
          BT_OSTR(AvCtrl8042, text4), BT_U8(AvCtrl8042, f9), BT_U16(AvCtrl8042, f10));
BT_RECORD(kAvCtrl8046, AvCtrl8046, BT_U16(AvCtrl8046, type), BT_U8(AvCtrl8046, f1),
          BT_U32(AvCtrl8046, f2), BT_U16(AvCtrl8046, f3), BT_U32(AvCtrl8046, f4),
          BT_U8(AvCtrl8046, f5), BT_U16(AvCtrl8046, len), BT_DATA(AvCtrl8046, data, len),
          BT_U16(AvCtrl8046, f8));
BT_RECORD(kAvCtrl8049, AvCtrl8049, BT_U16(AvCtrl8049, type), BT_U8(AvCtrl8049, f1),
          BT_U16(AvCtrl8049, f2), BT_U16(AvCtrl8049, len), BT_DATA(AvCtrl8049, data, len));
BT_RECORD(kAvCtrl804b, AvCtrl804b, BT_U16(AvCtrl804b, type), BT_U16(AvCtrl804b, f1));
BT_RECORD(kAvCtrl804d, AvCtrl804d, BT_U16(AvCtrl804d, type), BT_U8(AvCtrl804d, f1),
          BT_U8(AvCtrl804d, f2), BT_U32(AvCtrl804d, f3), BT_U16(AvCtrl804d, f4),
          BT_U16(AvCtrl804d, f5), BT_STR(AvCtrl804d, text1), BT_STR(AvCtrl804d, text2),
          BT_U32(AvCtrl804d, f8), BT_U8(AvCtrl804d, f9), BT_U16(AvCtrl804d, f10));
BT_RECORD(kAvCtrl804e, AvCtrl804e, BT_U16(AvCtrl804e, type), BT_U8(AvCtrl804e, f1),
          BT_U8(AvCtrl804e, count), BT_RECS(AvCtrl804e, recs, count, 2));
BT_RECORD(kAvCtrl8050, AvCtrl8050, BT_U16(AvCtrl8050, type), BT_U8(AvCtrl8050, f1),
          BT_U8(AvCtrl8050, f2));
BT_RECORD(kAvCtrl8053, AvCtrl8053, BT_U16(AvCtrl8053, type), BT_U8(AvCtrl8053, f1),
          BT_BYTES(AvCtrl8053, bytes));
BT_RECORD(kAvCtrl805f, AvCtrl805f, BT_U16(AvCtrl805f, type), BT_U32(AvCtrl805f, f1),
          BT_U8(AvCtrl805f, f2), BT_U16(AvCtrl805f, f3), BT_U16(AvCtrl805f, f4));

}  // namespace

extern "C" const PrimitiveCodec AvCtrlCodecTable[] = {
    BT_CODEC_ROW(0x0000, kAvCtrl0000),
    BT_CODEC_ROW(0x0001, kAvCtrl0001),
    BT_CODEC_ROW(0x0002, kAvCtrl0001),
    BT_CODEC_ROW(0x0003, kAvCtrl0001),
    BT_CODEC_ROW(0x0004, kAvCtrl0004),
    BT_CODEC_ROW(0x0005, kAvCtrl0005),
    BT_CODEC_ROW(0x0006, kAvCtrl0006),
    BT_CODEC_ROW(0x0007, kAvCtrl0007),
    BT_CODEC_ROW(0x0008, kAvCtrl0008),
    BT_CODEC_ROW(0x0009, kAvCtrl0009),
    BT_CODEC_ROW(0x000a, kAvCtrl000a),
    BT_CODEC_ROW(0x000b, kAvCtrl000b),
    BT_CODEC_ROW(0x000c, kAvCtrl000c),
    BT_CODEC_ROW(0x000d, kAvCtrl0005),
    BT_CODEC_ROW(0x000e, kAvCtrl0005),
    BT_CODEC_ROW(0x000f, kAvCtrl000f),
    BT_CODEC_ROW(0x0010, kAvCtrl000b),
    BT_CODEC_ROW(0x0011, kAvCtrl0000),
    BT_CODEC_ROW(0x0012, kAvCtrl0005),
    BT_CODEC_ROW(0x0013, kAvCtrl0013),
    BT_CODEC_ROW(0x0014, kAvCtrl0014),
    BT_CODEC_ROW(0x0015, kAvCtrl0015),
    BT_CODEC_ROW(0x0016, kAvCtrl0016),
    BT_CODEC_ROW(0x0017, kAvCtrl0017),
    BT_CODEC_ROW(0x0018, kAvCtrl0018),
    BT_CODEC_ROW(0x0019, kAvCtrl0019),
    BT_CODEC_ROW(0x001a, kAvCtrl0005),
    BT_CODEC_ROW(0x001b, kAvCtrl0016),
    BT_CODEC_ROW(0x001c, kAvCtrl0019),
    BT_CODEC_ROW(0x001d, kAvCtrl0001),
    BT_CODEC_ROW(0x001e, kAvCtrl001e),
    BT_CODEC_ROW(0x001f, kAvCtrl001f),
    BT_CODEC_ROW(0x0020, kAvCtrl001f),
    BT_CODEC_ROW(0x0021, kAvCtrl0021),
    BT_CODEC_ROW(0x0022, kAvCtrl0022),
    BT_CODEC_ROW(0x0023, kAvCtrl0023),
    BT_CODEC_ROW(0x0024, kAvCtrl0022),
    BT_CODEC_ROW(0x0025, kAvCtrl0025),
    BT_CODEC_ROW(0x0026, kAvCtrl0026),
    BT_CODEC_ROW(0x0027, kAvCtrl0027),
    BT_CODEC_ROW(0x0028, kAvCtrl0026),
    BT_CODEC_ROW(0x0029, kAvCtrl0029),
    BT_CODEC_ROW(0x002a, kAvCtrl001e),
    BT_CODEC_ROW(0x002b, kAvCtrl002b),
    BT_CODEC_ROW(0x002c, kAvCtrl002b),
    BT_CODEC_ROW(0x002d, kAvCtrl002d),
    BT_CODEC_ROW(0x002e, kAvCtrl002d),
    BT_CODEC_ROW(0x002f, kAvCtrl002f),
    BT_CODEC_ROW(0x0030, kAvCtrl002f),
    BT_CODEC_ROW(0x0031, kAvCtrl0031),
    BT_CODEC_ROW(0x0032, kAvCtrl0032),
    BT_CODEC_ROW(0x0033, kAvCtrl0025),
    BT_CODEC_ROW(0x0034, kAvCtrl0029),
    BT_CODEC_ROW(0x0035, kAvCtrl0022),
    BT_CODEC_ROW(0x0036, kAvCtrl0000),
    BT_CODEC_ROW(0x0037, kAvCtrl0005),
    BT_CODEC_ROW(0x0038, kAvCtrl0038),
    BT_CODEC_ROW(0x0039, kAvCtrl0000),
    BT_CODEC_ROW(0x8000, kAvCtrl8000),
    BT_CODEC_ROW(0x8001, kAvCtrl8001),
    BT_CODEC_ROW(0x8002, kAvCtrl8001),
    BT_CODEC_ROW(0x8003, kAvCtrl8001),
    BT_CODEC_ROW(0x8004, kAvCtrl8004),
    BT_CODEC_ROW(0x8005, kAvCtrl8001),
    BT_CODEC_ROW(0x8006, kAvCtrl8006),
    BT_CODEC_ROW(0x8007, kAvCtrl8006),
    BT_CODEC_ROW(0x8008, kAvCtrl8006),
    BT_CODEC_ROW(0x8009, kAvCtrl8006),
    BT_CODEC_ROW(0x800a, kAvCtrl8006),
    BT_CODEC_ROW(0x800b, kAvCtrl8006),
    BT_CODEC_ROW(0x800c, kAvCtrl8006),
    BT_CODEC_ROW(0x800d, kAvCtrl8006),
    BT_CODEC_ROW(0x800e, kAvCtrl8006),
    BT_CODEC_ROW(0x800f, kAvCtrl8006),
    BT_CODEC_ROW(0x8010, kAvCtrl8006),
    BT_CODEC_ROW(0x8011, kAvCtrl8006),
    BT_CODEC_ROW(0x8012, kAvCtrl8006),
    BT_CODEC_ROW(0x8013, kAvCtrl8006),
    BT_CODEC_ROW(0x8014, kAvCtrl8006),
    BT_CODEC_ROW(0x8015, kAvCtrl8006),
    BT_CODEC_ROW(0x8016, kAvCtrl8006),
    BT_CODEC_ROW(0x8017, kAvCtrl8006),
    BT_CODEC_ROW(0x8018, kAvCtrl8006),
    BT_CODEC_ROW(0x8019, kAvCtrl8006),
    BT_CODEC_ROW(0x801a, kAvCtrl8006),
    BT_CODEC_ROW(0x801b, kAvCtrl8006),
    BT_CODEC_ROW(0x801c, kAvCtrl801c),
    BT_CODEC_ROW(0x801d, kAvCtrl801d),
    BT_CODEC_ROW(0x801e, kAvCtrl8001),
    BT_CODEC_ROW(0x801f, kAvCtrl801f),
    BT_CODEC_ROW(0x8020, kAvCtrl8020),
    BT_CODEC_ROW(0x8021, kAvCtrl8021),
    BT_CODEC_ROW(0x8022, kAvCtrl8022),
    BT_CODEC_ROW(0x8023, kAvCtrl8023),
    BT_CODEC_ROW(0x8024, kAvCtrl8024),
    BT_CODEC_ROW(0x8025, kAvCtrl8025),
    BT_CODEC_ROW(0x8026, kAvCtrl8025),
    BT_CODEC_ROW(0x8027, kAvCtrl8027),
    BT_CODEC_ROW(0x8028, kAvCtrl8001),
    BT_CODEC_ROW(0x8029, kAvCtrl8006),
    BT_CODEC_ROW(0x802a, kAvCtrl802a),
    BT_CODEC_ROW(0x802b, kAvCtrl802b),
    BT_CODEC_ROW(0x802c, kAvCtrl802b),
    BT_CODEC_ROW(0x802d, kAvCtrl801f),
    BT_CODEC_ROW(0x802e, kAvCtrl802e),
    BT_CODEC_ROW(0x802f, kAvCtrl802f),
    BT_CODEC_ROW(0x8030, kAvCtrl8030),
    BT_CODEC_ROW(0x8031, kAvCtrl8031),
    BT_CODEC_ROW(0x8032, kAvCtrl8001),
    BT_CODEC_ROW(0x8033, kAvCtrl8033),
    BT_CODEC_ROW(0x8034, kAvCtrl8030),
    BT_CODEC_ROW(0x8035, kAvCtrl8035),
    BT_CODEC_ROW(0x8036, kAvCtrl8036),
    BT_CODEC_ROW(0x8037, kAvCtrl8037),
    BT_CODEC_ROW(0x8038, kAvCtrl8037),
    BT_CODEC_ROW(0x8039, kAvCtrl8039),
    BT_CODEC_ROW(0x803a, kAvCtrl8039),
    BT_CODEC_ROW(0x803b, kAvCtrl803b),
    BT_CODEC_ROW(0x803c, kAvCtrl8030),
    BT_CODEC_ROW(0x803d, kAvCtrl803d),
    BT_CODEC_ROW(0x803e, kAvCtrl803e),
    BT_CODEC_ROW(0x803f, kAvCtrl803f),
    BT_CODEC_ROW(0x8040, kAvCtrl803f),
    BT_CODEC_ROW(0x8041, kAvCtrl8030),
    BT_CODEC_ROW(0x8042, kAvCtrl8042),
    BT_CODEC_ROW(0x8043, kAvCtrl8035),
    BT_CODEC_ROW(0x8044, kAvCtrl8035),
    BT_CODEC_ROW(0x8045, kAvCtrl8035),
    BT_CODEC_ROW(0x8046, kAvCtrl8046),
    BT_CODEC_ROW(0x8047, kAvCtrl8030),
    BT_CODEC_ROW(0x8048, kAvCtrl8030),
    BT_CODEC_ROW(0x8049, kAvCtrl8049),
    BT_CODEC_ROW(0x804a, kAvCtrl8049),
    BT_CODEC_ROW(0x804b, kAvCtrl804b),
    BT_CODEC_ROW(0x804c, kAvCtrl8001),
    BT_CODEC_ROW(0x804d, kAvCtrl804d),
    BT_CODEC_ROW(0x804e, kAvCtrl804e),
    BT_CODEC_ROW(0x804f, kAvCtrl8030),
    BT_CODEC_ROW(0x8050, kAvCtrl8050),
    BT_CODEC_ROW(0x8051, kAvCtrl8004),
    BT_CODEC_ROW(0x8052, kAvCtrl8050),
    BT_CODEC_ROW(0x8053, kAvCtrl8053),
    BT_CODEC_ROW(0x8054, kAvCtrl8001),
    BT_CODEC_ROW(0x8055, kAvCtrl8001),
    BT_CODEC_ROW(0x8056, kAvCtrl8050),
    BT_CODEC_ROW(0x8057, kAvCtrl8001),
    BT_CODEC_ROW(0x8058, kAvCtrl8001),
    BT_CODEC_ROW(0x8059, kAvCtrl8035),
    BT_CODEC_ROW(0x805a, kAvCtrl8031),
    BT_CODEC_ROW(0x805b, kAvCtrl8001),
    BT_CODEC_ROW(0x805c, kAvCtrl8001),
    BT_CODEC_ROW(0x805d, kAvCtrl8001),
    BT_CODEC_ROW(0x805e, kAvCtrl8001),
    BT_CODEC_ROW(0x805f, kAvCtrl805f),
    BT_CODEC_END,
};

extern "C" void RegisterAvCtrlCodecs(void) { ConverterRegisterTable(0x0523, AvCtrlCodecTable); }
