// Converter table of class 0x053a (OVK_ANDROID_HF_PRIM).
#include <btservice/codec_engine.h>
#include <btservice/records/hf.h>

#include <cstddef>

namespace {

BT_RECORD(kHf0000, Hf0000, BT_U16(Hf0000, type), BT_U16(Hf0000, f1), BT_ADDR(Hf0000, addr),
          BT_U8(Hf0000, f3));
BT_RECORD(kHf0001, Hf0001, BT_U16(Hf0001, type), BT_U16(Hf0001, f1), BT_ADDR(Hf0001, addr));
BT_RECORD(kHf0002, Hf0002, BT_U16(Hf0002, type), BT_U16(Hf0002, f1), BT_U32(Hf0002, connection));
BT_RECORD(kHf0005, Hf0005, BT_U16(Hf0005, type), BT_U16(Hf0005, f1), BT_U32(Hf0005, connection),
          BT_STR(Hf0005, text));
BT_RECORD(kHf0006, Hf0006, BT_U16(Hf0006, type), BT_U16(Hf0006, f1), BT_U32(Hf0006, connection),
          BT_U8(Hf0006, f3));
BT_RECORD(kHf0008, Hf0008, BT_U16(Hf0008, type), BT_U16(Hf0008, f1), BT_U32(Hf0008, connection),
          BT_U8(Hf0008, f3), BT_STR(Hf0008, text));
BT_RECORD(kHf000e, Hf000e, BT_U16(Hf000e, type), BT_U16(Hf000e, f1), BT_U32(Hf000e, connection),
          BT_U8(Hf000e, f3), BT_U8(Hf000e, f4));
BT_RECORD(kHf8000, Hf8000, BT_U16(Hf8000, type), BT_U32(Hf8000, f1), BT_ADDR(Hf8000, addr),
          BT_U8(Hf8000, f3), BT_U16(Hf8000, f4), BT_U32(Hf8000, f5), BT_U16(Hf8000, result));
BT_RECORD(kHf8002, Hf8002, BT_U16(Hf8002, type), BT_U32(Hf8002, connection), BT_ADDR(Hf8002, addr),
          BT_U16(Hf8002, f3));
BT_RECORD(kHf8004, Hf8004, BT_U16(Hf8004, type), BT_U32(Hf8004, connection), BT_U16(Hf8004, f2));
BT_RECORD(kHf8007, Hf8007, BT_U16(Hf8007, type), BT_U32(Hf8007, connection));
BT_RECORD(kHf8008, Hf8008, BT_U16(Hf8008, type), BT_U32(Hf8008, connection), BT_STR(Hf8008, text));
BT_RECORD(kHf800a, Hf800a, BT_U16(Hf800a, type), BT_U32(Hf800a, connection), BT_U8(Hf800a, f2));
BT_RECORD(kHf8012, Hf8012, BT_U16(Hf8012, type), BT_U32(Hf8012, connection), BT_STR(Hf8012, text),
          BT_U16(Hf8012, f3));

}  // namespace

extern "C" const PrimitiveCodec HfCodecTable[] = {
    BT_CODEC_ROW(0x0000, kHf0000),
    BT_CODEC_ROW(0x0001, kHf0001),
    BT_CODEC_ROW(0x0002, kHf0002),
    BT_CODEC_ROW(0x0003, kHf0002),
    BT_CODEC_ROW(0x0004, kHf0002),
    BT_CODEC_ROW(0x0005, kHf0005),
    BT_CODEC_ROW(0x0006, kHf0006),
    BT_CODEC_ROW(0x0007, kHf0006),
    BT_CODEC_ROW(0x0008, kHf0008),
    BT_CODEC_ROW(0x0009, kHf0002),
    BT_CODEC_ROW(0x000a, kHf0002),
    BT_CODEC_ROW(0x000b, kHf0002),
    BT_CODEC_ROW(0x000c, kHf0002),
    BT_CODEC_ROW(0x000d, kHf0006),
    BT_CODEC_ROW(0x000e, kHf000e),
    BT_CODEC_ROW(0x000f, kHf0002),
    BT_CODEC_ROW(0x0010, kHf0006),
    BT_CODEC_ROW(0x8000, kHf8000),
    BT_CODEC_ROW(0x8001, kHf8000),
    BT_CODEC_ROW(0x8002, kHf8002),
    BT_CODEC_ROW(0x8003, kHf8002),
    BT_CODEC_ROW(0x8004, kHf8004),
    BT_CODEC_ROW(0x8005, kHf8004),
    BT_CODEC_ROW(0x8006, kHf8004),
    BT_CODEC_ROW(0x8007, kHf8007),
    BT_CODEC_ROW(0x8008, kHf8008),
    BT_CODEC_ROW(0x8009, kHf8004),
    BT_CODEC_ROW(0x800a, kHf800a),
    BT_CODEC_ROW(0x800b, kHf8004),
    BT_CODEC_ROW(0x800c, kHf800a),
    BT_CODEC_ROW(0x800d, kHf8004),
    BT_CODEC_ROW(0x800e, kHf8004),
    BT_CODEC_ROW(0x800f, kHf8004),
    BT_CODEC_ROW(0x8010, kHf8008),
    BT_CODEC_ROW(0x8011, kHf8004),
    BT_CODEC_ROW(0x8012, kHf8012),
    BT_CODEC_ROW(0x8013, kHf8004),
    BT_CODEC_ROW(0x8014, kHf800a),
    BT_CODEC_ROW(0x8015, kHf8004),
    BT_CODEC_ROW(0x8016, kHf800a),
    BT_CODEC_ROW(0x8017, kHf800a),
    BT_CODEC_ROW(0x8018, kHf800a),
    BT_CODEC_ROW(0x8019, kHf800a),
    BT_CODEC_ROW(0x801a, kHf8008),
    BT_CODEC_ROW(0x801b, kHf8004),
    BT_CODEC_ROW(0x801c, kHf8008),
    BT_CODEC_ROW(0x801d, kHf8008),
    BT_CODEC_ROW(0x801e, kHf8008),
    BT_CODEC_ROW(0x801f, kHf800a),
    BT_CODEC_ROW(0x8020, kHf8012),
    BT_CODEC_ROW(0x8021, kHf8004),
    BT_CODEC_END,
};

extern "C" void RegisterHfCodecs(void) { ConverterRegisterTable(0x053a, HfCodecTable); }
