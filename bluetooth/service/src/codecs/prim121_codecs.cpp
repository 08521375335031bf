// Converter table of class 0x0121 (OVK_BT_PRIM_121).
#include <btservice/codec_message.h>

namespace {

// Nothing in the service reads these records; scalars are a, b, c ... in wire
// order. Several data pointers come before their length.
BT_MESSAGE(Prim121Msg0000, (U16, type), (U16, a), (ADDR, addr), (U16, b), (U8, c));
// 0x0001, 0x8000, 0x8002
BT_MESSAGE(Prim121Msg0001, (U16, type));
// 0x0002, 0x0009
BT_MESSAGE(Prim121Msg0002, (U16, type), (U32, a), (U8, b));
// 0x0003: len1 bytes, len2 bytes, then the string
BT_MESSAGE(Prim121Msg0003, (U16, type), (U16, len1), (DATA, data1, len1), (U16, len2),
           (DATA, data2, len2), (STR, text));
// The DATA entry ties data to len by name, so len can stand after it, while 0x0003 lists each
// length first. Keep this order, because the list fixes the order of the record's fields.
BT_MESSAGE(Prim121Msg0004, (U16, type), (DATA, data, len), (U16, len), (STR, text));
// 0x0005, 0x000a
BT_MESSAGE(Prim121Msg0005, (U16, type), (U32, a), (U8, b), (U8, c), (BYTES, k1, 16),
           (BYTES, k2, 16), (BYTES, k3, 16));
// 0x0006, 0x000b
BT_MESSAGE(Prim121Msg0006, (U16, type), (U32, a), (U16, b), (U8, c), (U8, d), (BYTES, k1, 16),
           (BYTES, k2, 16), (BYTES, k3, 16));
// 0x0007, 0x000c, 0x0011, 0x0013
BT_MESSAGE(Prim121Msg0007, (U16, type), (U32, a), (U8, b), (U8, c), (U8, d), (BYTES, k1, 16),
           (BYTES, k2, 16), (BYTES, k3, 16));
// 0x0008, 0x000d, 0x0012, 0x0014
BT_MESSAGE(Prim121Msg0008, (U16, type), (U32, a), (U16, b), (U8, c), (U8, d), (U8, e),
           (BYTES, k1, 16), (BYTES, k2, 16), (BYTES, k3, 16));
// Starts like 0x0007 but carries one 16-byte array instead of three: the field widths add up to 25
// bytes against 57.
BT_MESSAGE(Prim121Msg000e, (U16, type), (U32, a), (U8, b), (U8, c), (U8, d), (BYTES, k1, 16));
// Here len comes before the data and a u8 closes the list. Being a u16, len limits the data to
// 65535 bytes.
BT_MESSAGE(Prim121Msg000f, (U16, type), (U32, a), (U8, b), (U8, c), (U16, len),
           (DATA, data, len), (U8, d));
// 0x0010, 0x8013
BT_MESSAGE(Prim121Msg0010, (U16, type), (U16, a), (U16, b));
// Has one u32 more at the end than 0x8001 of class 0x0110, so the two descriptions are not
// interchangeable.
BT_MESSAGE(Prim121Msg8001, (U16, type), (U32, a), (U16, b), (ADDR, addr), (U32, c), (U32, d),
           (U32, e), (U32, f));
// Of the types from 0x8000 up that carry data in this class, only this one lists len before the
// pointer.
BT_MESSAGE(Prim121Msg8003, (U16, type), (ADDR, addr), (U8, a), (U16, len), (DATA, data, len));
// b8 and c8 are 8-byte arrays and stand outside the scalar run a to g.
BT_MESSAGE(Prim121Msg8004, (U16, type), (U32, a), (U16, b), (BYTES, b8, 8), (U16, c), (U8, d),
           (U16, e), (U16, f), (DATA, data, len), (U16, len), (BYTES, c8, 8), (U8, g));
// An 8-byte array and a u8 follow the length, as in 0x8004, 0x800b, 0x800c and 0x800d.
BT_MESSAGE(Prim121Msg8005, (U16, type), (U32, a), (U16, b), (U16, c), (DATA, data, len),
           (U16, len), (BYTES, b8, 8), (U8, d));
// Has no pointer or length, so its size does not vary: the field widths add up to 30 bytes.
BT_MESSAGE(Prim121Msg8006, (U16, type), (U32, a), (BYTES, b8, 8), (U16, b), (U8, c), (U16, d),
           (U16, e), (BYTES, c8, 8), (U8, f));
BT_MESSAGE(Prim121Msg8007, (U16, type), (U32, a), (U16, b), (BYTES, b8, 8), (U8, c));
BT_MESSAGE(Prim121Msg8008, (U16, type), (U32, a), (U16, b), (DATA, data, len), (U16, len));
// 0x8009, 0x800a, 0x8010
BT_MESSAGE(Prim121Msg8009, (U16, type), (U32, a));
BT_MESSAGE(Prim121Msg800b, (U16, type), (U32, a), (U16, b), (U8, c), (U16, d), (U16, e), (U8, f),
           (U16, g), (U16, h), (DATA, data, len), (U16, len), (BYTES, b8, 8), (U8, i));
// Matches 0x8005 without the second u16.
BT_MESSAGE(Prim121Msg800c, (U16, type), (U32, a), (U16, b), (DATA, data, len), (U16, len),
           (BYTES, b8, 8), (U8, c));
// The address takes the place of the u32 that opens the other records with this ending.
BT_MESSAGE(Prim121Msg800d, (U16, type), (ADDR, addr), (U16, a), (U8, b), (U16, c), (U16, d),
           (DATA, data, len), (U16, len), (BYTES, b8, 8), (U8, e));
// Lacks the u16 that 0x8007 has before the array, giving 15 bytes of fields against 17, so the two
// need separate descriptions.
BT_MESSAGE(Prim121Msg800e, (U16, type), (U32, a), (BYTES, b8, 8), (U8, b));
// Lists the fields of 0x8007 and then the data, so the array comes before the pointer, the reverse
// of 0x800c.
BT_MESSAGE(Prim121Msg800f, (U16, type), (U32, a), (U16, b), (BYTES, b8, 8), (U8, c),
           (DATA, data, len), (U16, len));
// Matches 0x8005 up to the length, but has no array or u8 after it.
BT_MESSAGE(Prim121Msg8011, (U16, type), (U32, a), (U16, b), (U16, c), (DATA, data, len),
           (U16, len));
// Same field list as 0x8010 of class 0x0110. Type numbers do not carry over between classes:
// 0x8010 here is just the type and a u32.
BT_MESSAGE(Prim121Msg8012, (U16, type), (U32, a), (ADDR, addr), (U16, b), (U16, c));
BT_MESSAGE(Prim121Msg8014, (U16, type), (U16, a), (U32, b));

}  // namespace

// Both tables below expand this one list, so a row added here reaches each of them in the same
// order. A description can serve both type ranges, as kPrim121Msg0010 does for 0x0010 and 0x8013.
#define PRIM121_ROWS(X) \
  X(0x0000, kPrim121Msg0000) \
  X(0x0001, kPrim121Msg0001) \
  X(0x0002, kPrim121Msg0002) \
  X(0x0003, kPrim121Msg0003) \
  X(0x0004, kPrim121Msg0004) \
  X(0x0005, kPrim121Msg0005) \
  X(0x0006, kPrim121Msg0006) \
  X(0x0007, kPrim121Msg0007) \
  X(0x0008, kPrim121Msg0008) \
  X(0x0009, kPrim121Msg0002) \
  X(0x000a, kPrim121Msg0005) \
  X(0x000b, kPrim121Msg0006) \
  X(0x000c, kPrim121Msg0007) \
  X(0x000d, kPrim121Msg0008) \
  X(0x000e, kPrim121Msg000e) \
  X(0x000f, kPrim121Msg000f) \
  X(0x0010, kPrim121Msg0010) \
  X(0x0011, kPrim121Msg0007) \
  X(0x0012, kPrim121Msg0008) \
  X(0x0013, kPrim121Msg0007) \
  X(0x0014, kPrim121Msg0008) \
  X(0x8000, kPrim121Msg0001) \
  X(0x8001, kPrim121Msg8001) \
  X(0x8002, kPrim121Msg0001) \
  X(0x8003, kPrim121Msg8003) \
  X(0x8004, kPrim121Msg8004) \
  X(0x8005, kPrim121Msg8005) \
  X(0x8006, kPrim121Msg8006) \
  X(0x8007, kPrim121Msg8007) \
  X(0x8008, kPrim121Msg8008) \
  X(0x8009, kPrim121Msg8009) \
  X(0x800a, kPrim121Msg8009) \
  X(0x800b, kPrim121Msg800b) \
  X(0x800c, kPrim121Msg800c) \
  X(0x800d, kPrim121Msg800d) \
  X(0x800e, kPrim121Msg800e) \
  X(0x800f, kPrim121Msg800f) \
  X(0x8010, kPrim121Msg8009) \
  X(0x8011, kPrim121Msg8011) \
  X(0x8012, kPrim121Msg8012) \
  X(0x8013, kPrim121Msg0010) \
  X(0x8014, kPrim121Msg8014)

// No commas stand between the expansions, so each row macro has to bring its own.
extern "C" const PrimitiveCodec Prim121CodecTable[] = {PRIM121_ROWS(BT_ROW_CODEC) BT_CODEC_END};
// A const array at namespace scope has internal linkage by default; extern makes this one visible
// to other source files.
extern const CodecRowDesc Prim121RowDescs[] = {PRIM121_ROWS(BT_ROW_DESC) BT_ROW_DESC_END};

extern "C" void RegisterPrim121Codecs(void) { ConverterRegisterTable(0x0121, Prim121CodecTable); }
