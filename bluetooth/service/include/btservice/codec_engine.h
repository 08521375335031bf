#pragma once
// Descriptor-driven converter rows. A row is a message type plus a constant
// description of its record; one engine sizes, serializes, deserializes and
// frees every row. Adding a row:
//
//   struct Bsm0004 { uint16_t type, queue, a; OvkBdAddr addr; uint8_t b; };
//   BT_RECORD(kBsm0004, Bsm0004, BT_U16(Bsm0004, type), BT_U16(Bsm0004, queue),
//             BT_U16(Bsm0004, a), BT_ADDR(Bsm0004, addr), BT_U8(Bsm0004, b));
//   const PrimitiveCodec BsmCodecTable[] = { BT_CODEC_ROW(0x0004, kBsm0004), ...,
//                                            BT_CODEC_END };
//
// Field kinds (wire forms, little-endian, packed):
//   BT_U8/U16/U32      1, 2, 4 bytes          BT_BYTES  fixed array, copied
//   BT_ADDR            u32 LAP, u8 UAP, u16 NAP (7 bytes)
//   BT_STR             placeholder; text and NUL after the fixed part
//   BT_DATA(len)       placeholder; len bytes after the fixed part (len field
//                      anywhere in the record, before or after the pointer)
//   BT_RECS(count, k)  placeholder; count*k bytes after the fixed part
//   BT_UCS2            placeholder; 16-bit units and the zero unit after it
//   BT_OSTR            4-byte marker 01 00 00 00 when present, one 0 byte when
//                      absent; the text only when present (arrives null when absent)
//   BT_OPT(sub)        marker 1/0; the nested record's fields when present
//   BT_LIST(count, sub) no placeholder; each entry's fields, then its data,
//                      entries without placeholders either
// A field may be listed twice (a pair sent twice keeps the second copy);
// fields left out are not sent and arrive as zeros (size still counts the
// whole record). A count or length named by several fields pairs as listed.
//
// Safety: decoding never reads past the payload (null instead); a pointer
// that is null while its count is not 0 goes out with that count as 0; a
// ucs2 of 65534 bytes or more fails serialize. Placeholders are 0.
#include <btservice/converter.h>
#include <ovk/types.h>

#include <cstddef>
#include <cstdint>

namespace btcodec {

enum class Kind : uint8_t { U8, U16, U32, Bytes, Addr, Str, Data, Recs, Ucs2, OStr, Opt, List };

struct RecordDesc;

struct FieldDesc {
  Kind kind;
  uint32_t offset;       // of the field in the record
  uint32_t n;            // Bytes: length; Recs: element size
  uint32_t countOffset;  // Data, Recs, List: offset of the count or length field
  uint8_t countWidth;    // its width: 1, 2 or 4
  const RecordDesc* sub; // Opt: nested record; List: entry record
};

struct RecordDesc {
  uint32_t recordSize;
  const FieldDesc* fields;
  uint32_t count;
};

uint32_t Size(const RecordDesc& d, const void* message);
uint8_t* Serialize(const RecordDesc& d, uint8_t* buffer, uint32_t* offset, const void* message);
void* Deserialize(const RecordDesc& d, const uint8_t* payload, uint32_t length);
void Free(const RecordDesc& d, void* message);

template <const RecordDesc& D>
uint32_t SizeThunk(const void* m) { return Size(D, m); }
template <const RecordDesc& D>
uint8_t* SerializeThunk(uint8_t* b, uint32_t* o, const void* m) { return Serialize(D, b, o, m); }
template <const RecordDesc& D>
void* DeserializeThunk(const uint8_t* p, uint32_t l) { return Deserialize(D, p, l); }
template <const RecordDesc& D>
void FreeThunk(void* m) { Free(D, m); }

// Builders that refuse a field of the wrong width at compile time.
constexpr FieldDesc Scalar(Kind k, size_t offset, size_t size, size_t want) {
  return size == want ? FieldDesc{k, (uint32_t)offset, 0, 0, 0, nullptr}
                      : throw "field width does not match its kind";
}
constexpr FieldDesc Pointer(Kind k, size_t offset, size_t size) {
  return size == sizeof(void*) ? FieldDesc{k, (uint32_t)offset, 0, 0, 0, nullptr}
                               : throw "field is not a pointer";
}
constexpr FieldDesc Counted(Kind k, size_t offset, size_t size, size_t countOffset,
                            size_t countSize, uint32_t n, const RecordDesc* sub) {
  return size != sizeof(void*) ? throw "field is not a pointer"
         : (countSize != 1 && countSize != 2 && countSize != 4)
             ? throw "count field must be u8, u16 or u32"
             : FieldDesc{k, (uint32_t)offset, n, (uint32_t)countOffset, (uint8_t)countSize, sub};
}

constexpr FieldDesc Nested(size_t offset, size_t size, const RecordDesc* sub) {
  return size == sizeof(void*) ? FieldDesc{Kind::Opt, (uint32_t)offset, 0, 0, 0, sub}
                               : throw "field is not a pointer";
}

}  // namespace btcodec

#define BT_MEMBER_SIZE(S, f) sizeof(((S*)nullptr)->f)
#define BT_U8(S, f) btcodec::Scalar(btcodec::Kind::U8, offsetof(S, f), BT_MEMBER_SIZE(S, f), 1)
#define BT_U16(S, f) btcodec::Scalar(btcodec::Kind::U16, offsetof(S, f), BT_MEMBER_SIZE(S, f), 2)
#define BT_U32(S, f) btcodec::Scalar(btcodec::Kind::U32, offsetof(S, f), BT_MEMBER_SIZE(S, f), 4)
#define BT_BYTES(S, f)                                                                  \
  btcodec::FieldDesc{btcodec::Kind::Bytes, (uint32_t)offsetof(S, f),                    \
                     (uint32_t)BT_MEMBER_SIZE(S, f), 0, 0, nullptr}
#define BT_ADDR(S, f) \
  btcodec::Scalar(btcodec::Kind::Addr, offsetof(S, f), BT_MEMBER_SIZE(S, f), sizeof(OvkBdAddr))
#define BT_STR(S, f) btcodec::Pointer(btcodec::Kind::Str, offsetof(S, f), BT_MEMBER_SIZE(S, f))
#define BT_UCS2(S, f) btcodec::Pointer(btcodec::Kind::Ucs2, offsetof(S, f), BT_MEMBER_SIZE(S, f))
#define BT_OSTR(S, f) btcodec::Pointer(btcodec::Kind::OStr, offsetof(S, f), BT_MEMBER_SIZE(S, f))
#define BT_DATA(S, f, len)                                                              \
  btcodec::Counted(btcodec::Kind::Data, offsetof(S, f), BT_MEMBER_SIZE(S, f),           \
                   offsetof(S, len), BT_MEMBER_SIZE(S, len), 1, nullptr)
#define BT_RECS(S, f, count, k)                                                         \
  btcodec::Counted(btcodec::Kind::Recs, offsetof(S, f), BT_MEMBER_SIZE(S, f),           \
                   offsetof(S, count), BT_MEMBER_SIZE(S, count), k, nullptr)
#define BT_LIST(S, f, count, entry)                                                     \
  btcodec::Counted(btcodec::Kind::List, offsetof(S, f), BT_MEMBER_SIZE(S, f),           \
                   offsetof(S, count), BT_MEMBER_SIZE(S, count), 0, &entry)
#define BT_OPT(S, f, sub)                                                               \
  btcodec::Nested(offsetof(S, f), BT_MEMBER_SIZE(S, f), &sub)

// A record description `name` for struct S with the given fields in wire order.
#define BT_RECORD(name, S, ...)                                          \
  constexpr btcodec::FieldDesc name##Fields[] = {__VA_ARGS__};           \
  constexpr btcodec::RecordDesc name = {                                 \
      sizeof(S), name##Fields, sizeof(name##Fields) / sizeof(btcodec::FieldDesc)}

#define BT_CODEC_ROW(type, desc)                                                           \
  PrimitiveCodec {                                                                         \
    (type), btcodec::SizeThunk<desc>, btcodec::SerializeThunk<desc>,                       \
        btcodec::DeserializeThunk<desc>, btcodec::FreeThunk<desc>                          \
  }
#define BT_CODEC_END \
  PrimitiveCodec { 0, nullptr, nullptr, nullptr, nullptr }
