#pragma once
// One declaration gives a message record and its converter description:
//
//   BT_MESSAGE(GattExample, (U16, type), (U16, queue), (U16, len), (DATA, data, len));
//
// defines `struct GattExample { uint16_t type; uint16_t queue; uint16_t len; uint8_t* data; }`
// and the description `kGattExample`, fields in the listed (wire) order.
// Items:
//   (U8, f) (U16, f) (U32, f)      scalars
//   (ADDR, f)                      OvkBdAddr, 7 bytes on the wire
//   (BYTES, f, n)                  uint8_t f[n]
//   (RAW, f, T)                    a T held inline and copied whole (sizeof(T) bytes)
//   (STR, f)  (UCS2, f)            char* / uint16_t*
//   (DATA, f, len)                 uint8_t*, len bytes
//   (RECS, f, count, k)            uint8_t*, count*k bytes
//   (ARRAY, f, count, T)           T*, count elements of sizeof(T) bytes
//   (OPT, f, T)                    T* nested record (T declared with BT_MESSAGE)
//   (LIST, f, count, T)            T* entries without placeholders (T from BT_MESSAGE)
//
// Rows of a class are listed once, as X(type, desc) entries of an X-macro, and
// become both the converter table and a table of descriptions for tests.
#include <btservice/codec_engine.h>

#define BT_PP_CAT(a, b) BT_PP_CAT_(a, b)
#define BT_PP_CAT_(a, b) a##b
#define BT_PP_UNPAREN(...) __VA_ARGS__
#define BT_PP_NARGS(...)                                                                      \
  BT_PP_NARGS_(__VA_ARGS__, 24, 23, 22, 21, 20, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 9, 8, \
               7, 6, 5, 4, 3, 2, 1, 0)
#define BT_PP_NARGS_(_1, _2, _3, _4, _5, _6, _7, _8, _9, _10, _11, _12, _13, _14, _15, _16, _17, \
                     _18, _19, _20, _21, _22, _23, _24, N, ...)                                  \
  N

#define BT_PP_EACH(M, S, ...) BT_PP_CAT(BT_PP_EACH_, BT_PP_NARGS(__VA_ARGS__))(M, S, __VA_ARGS__)
#define BT_PP_EACH_1(M, S, x) M(S, x)
#define BT_PP_EACH_2(M, S, x, ...) M(S, x) BT_PP_EACH_1(M, S, __VA_ARGS__)
#define BT_PP_EACH_3(M, S, x, ...) M(S, x) BT_PP_EACH_2(M, S, __VA_ARGS__)
#define BT_PP_EACH_4(M, S, x, ...) M(S, x) BT_PP_EACH_3(M, S, __VA_ARGS__)
#define BT_PP_EACH_5(M, S, x, ...) M(S, x) BT_PP_EACH_4(M, S, __VA_ARGS__)
#define BT_PP_EACH_6(M, S, x, ...) M(S, x) BT_PP_EACH_5(M, S, __VA_ARGS__)
#define BT_PP_EACH_7(M, S, x, ...) M(S, x) BT_PP_EACH_6(M, S, __VA_ARGS__)
#define BT_PP_EACH_8(M, S, x, ...) M(S, x) BT_PP_EACH_7(M, S, __VA_ARGS__)
#define BT_PP_EACH_9(M, S, x, ...) M(S, x) BT_PP_EACH_8(M, S, __VA_ARGS__)
#define BT_PP_EACH_10(M, S, x, ...) M(S, x) BT_PP_EACH_9(M, S, __VA_ARGS__)
#define BT_PP_EACH_11(M, S, x, ...) M(S, x) BT_PP_EACH_10(M, S, __VA_ARGS__)
#define BT_PP_EACH_12(M, S, x, ...) M(S, x) BT_PP_EACH_11(M, S, __VA_ARGS__)
#define BT_PP_EACH_13(M, S, x, ...) M(S, x) BT_PP_EACH_12(M, S, __VA_ARGS__)
#define BT_PP_EACH_14(M, S, x, ...) M(S, x) BT_PP_EACH_13(M, S, __VA_ARGS__)
#define BT_PP_EACH_15(M, S, x, ...) M(S, x) BT_PP_EACH_14(M, S, __VA_ARGS__)
#define BT_PP_EACH_16(M, S, x, ...) M(S, x) BT_PP_EACH_15(M, S, __VA_ARGS__)
#define BT_PP_EACH_17(M, S, x, ...) M(S, x) BT_PP_EACH_16(M, S, __VA_ARGS__)
#define BT_PP_EACH_18(M, S, x, ...) M(S, x) BT_PP_EACH_17(M, S, __VA_ARGS__)
#define BT_PP_EACH_19(M, S, x, ...) M(S, x) BT_PP_EACH_18(M, S, __VA_ARGS__)
#define BT_PP_EACH_20(M, S, x, ...) M(S, x) BT_PP_EACH_19(M, S, __VA_ARGS__)
#define BT_PP_EACH_21(M, S, x, ...) M(S, x) BT_PP_EACH_20(M, S, __VA_ARGS__)
#define BT_PP_EACH_22(M, S, x, ...) M(S, x) BT_PP_EACH_21(M, S, __VA_ARGS__)
#define BT_PP_EACH_23(M, S, x, ...) M(S, x) BT_PP_EACH_22(M, S, __VA_ARGS__)
#define BT_PP_EACH_24(M, S, x, ...) M(S, x) BT_PP_EACH_23(M, S, __VA_ARGS__)

// Struct members.
#define BT_MSG_MEMBER(S, item) BT_MSG_MEMBER_I(BT_PP_UNPAREN item)
#define BT_MSG_MEMBER_I(...) BT_MSG_MEMBER_J(__VA_ARGS__)
#define BT_MSG_MEMBER_J(k, ...) BT_MSG_M_##k(__VA_ARGS__)
#define BT_MSG_M_U8(f) uint8_t f;
#define BT_MSG_M_U16(f) uint16_t f;
#define BT_MSG_M_U32(f) uint32_t f;
#define BT_MSG_M_ADDR(f) OvkBdAddr f;
#define BT_MSG_M_BYTES(f, n) uint8_t f[n];
#define BT_MSG_M_RAW(f, T) T f;
#define BT_MSG_M_STR(f) char* f;
#define BT_MSG_M_UCS2(f) uint16_t* f;
#define BT_MSG_M_DATA(f, len) uint8_t* f;
#define BT_MSG_M_RECS(f, count, k) uint8_t* f;
#define BT_MSG_M_ARRAY(f, count, T) T* f;
#define BT_MSG_M_OPT(f, T) T* f;
#define BT_MSG_M_LIST(f, count, T) T* f;

// Field descriptions.
#define BT_MSG_FIELD(S, item) BT_MSG_FIELD_I(S, BT_PP_UNPAREN item)
#define BT_MSG_FIELD_I(S, ...) BT_MSG_FIELD_J(S, __VA_ARGS__)
#define BT_MSG_FIELD_J(S, k, ...) BT_MSG_F_##k(S, __VA_ARGS__),
#define BT_MSG_F_U8(S, f) BT_U8(S, f)
#define BT_MSG_F_U16(S, f) BT_U16(S, f)
#define BT_MSG_F_U32(S, f) BT_U32(S, f)
#define BT_MSG_F_ADDR(S, f) BT_ADDR(S, f)
#define BT_MSG_F_BYTES(S, f, n) BT_BYTES(S, f)
#define BT_MSG_F_RAW(S, f, T) BT_BYTES(S, f)
#define BT_MSG_F_STR(S, f) BT_STR(S, f)
#define BT_MSG_F_UCS2(S, f) BT_UCS2(S, f)
#define BT_MSG_F_DATA(S, f, len) BT_DATA(S, f, len)
#define BT_MSG_F_RECS(S, f, count, k) BT_RECS(S, f, count, k)
#define BT_MSG_F_ARRAY(S, f, count, T) BT_RECS(S, f, count, sizeof(T))
#define BT_MSG_F_OPT(S, f, T) BT_OPT(S, f, k##T)
#define BT_MSG_F_LIST(S, f, count, T) BT_LIST(S, f, count, k##T)

// The description only, for a struct declared elsewhere (or one with members
// that are not sent).
#define BT_MESSAGE_DESC(S, ...)                                                              \
  inline constexpr btcodec::FieldDesc k##S##Fields[] = {BT_PP_EACH(BT_MSG_FIELD, S, __VA_ARGS__)}; \
  inline constexpr btcodec::RecordDesc k##S = {                                              \
      sizeof(S), k##S##Fields, sizeof(k##S##Fields) / sizeof(btcodec::FieldDesc)}

#define BT_MESSAGE(S, ...)                                \
  struct S {                                              \
    BT_PP_EACH(BT_MSG_MEMBER, S, __VA_ARGS__)             \
  };                                                      \
  BT_MESSAGE_DESC(S, __VA_ARGS__)

// A row's description, for tests and tools that walk a class's records.
struct CodecRowDesc {
  uint32_t type;
  const btcodec::RecordDesc* desc;
};

#define BT_ROW_CODEC(type, desc) BT_CODEC_ROW(type, desc),
#define BT_ROW_DESC(type, desc) CodecRowDesc{type, &desc},
#define BT_ROW_DESC_END \
  CodecRowDesc { 0, nullptr }
