// Converter table of class 0x052a (OVK_ANDROID_FTS_PRIM).
#include <btservice/codec_engine.h>
#include <btservice/records/fts.h>

#include <cstddef>

namespace {

BT_RECORD(kFts0001, Fts0001, BT_U16(Fts0001, type), BT_U8(Fts0001, f1), BT_U32(Fts0001, f2));
BT_RECORD(kFts0002, Fts0002, BT_U16(Fts0002, type), BT_U16(Fts0002, len1),
          BT_DATA(Fts0002, data1, len1), BT_U16(Fts0002, len2), BT_DATA(Fts0002, data2, len2),
          BT_STR(Fts0002, text));
BT_RECORD(kFts0003, Fts0003, BT_U16(Fts0003, type), BT_DATA(Fts0003, data, len),
          BT_U16(Fts0003, len), BT_STR(Fts0003, text));
BT_RECORD(kFts0004, Fts0004, BT_U16(Fts0004, type), BT_U16(Fts0004, f1), BT_U16(Fts0004, f2));
BT_RECORD(kFts0005, Fts0005, BT_U16(Fts0005, type), BT_STR(Fts0005, text1), BT_STR(Fts0005, text2),
          BT_STR(Fts0005, text3), BT_STR(Fts0005, text4));
BT_RECORD(kFts0006, Fts0006, BT_U16(Fts0006, type));
BT_RECORD(kFts0009, Fts0009, BT_U16(Fts0009, type), BT_U16(Fts0009, f1));
BT_RECORD(kFts8001, Fts8001, BT_U16(Fts8001, type), BT_U32(Fts8001, f1), BT_U32(Fts8001, f2),
          BT_U8(Fts8001, f3), BT_U16(Fts8001, f4));
BT_RECORD(kFts8002, Fts8002, BT_U16(Fts8002, type));
BT_RECORD(kFts8003, Fts8003, BT_U16(Fts8003, type), BT_U32(Fts8003, f1), BT_U8(Fts8003, f2),
          BT_U16(Fts8003, f3), BT_U8(Fts8003, f4), BT_U16(Fts8003, len),
          BT_DATA(Fts8003, data, len));
BT_RECORD(kFts8004, Fts8004, BT_U16(Fts8004, type), BT_U8(Fts8004, f1));
BT_RECORD(kFts8007, Fts8007, BT_U16(Fts8007, type), BT_U32(Fts8007, f1), BT_STR(Fts8007, text));
BT_RECORD(kFts8009, Fts8009, BT_U16(Fts8009, type), BT_U8(Fts8009, f1), BT_STR(Fts8009, text));

}  // namespace

extern "C" const PrimitiveCodec FtsCodecTable[] = {
    BT_CODEC_ROW(0x0001, kFts0001),
    BT_CODEC_ROW(0x0002, kFts0002),
    BT_CODEC_ROW(0x0003, kFts0003),
    BT_CODEC_ROW(0x0004, kFts0004),
    BT_CODEC_ROW(0x0005, kFts0005),
    BT_CODEC_ROW(0x0006, kFts0006),
    BT_CODEC_ROW(0x0007, kFts0006),
    BT_CODEC_ROW(0x0008, kFts0006),
    BT_CODEC_ROW(0x0009, kFts0009),
    BT_CODEC_ROW(0x8001, kFts8001),
    BT_CODEC_ROW(0x8002, kFts8002),
    BT_CODEC_ROW(0x8003, kFts8003),
    BT_CODEC_ROW(0x8004, kFts8004),
    BT_CODEC_ROW(0x8005, kFts8004),
    BT_CODEC_ROW(0x8006, kFts8001),
    BT_CODEC_ROW(0x8007, kFts8007),
    BT_CODEC_ROW(0x8008, kFts8007),
    BT_CODEC_ROW(0x8009, kFts8009),
    BT_CODEC_ROW(0x800a, kFts8002),
    BT_CODEC_ROW(0x800b, kFts8002),
    BT_CODEC_ROW(0x800c, kFts8004),
    BT_CODEC_END,
};

extern "C" void RegisterFtsCodecs(void) { ConverterRegisterTable(0x052a, FtsCodecTable); }
