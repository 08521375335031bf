// Control message codec: bytes of built messages, round trips of every type,
// failing builders and malformed received parameters.
#include <iap2vendor/iAP2ControlSession.h>
#include <iap2vendor/iAP2Session.h>
#include <iap2vendor/iAP2SessionPacket.h>

#include <gtest/gtest.h>
#include <hu/logcapture.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "iap2testhost.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A null packet becomes an empty vector, so a failed build shows up as a byte mismatch and not as
// a crash.
Bytes packetBytes(const iAP2SessionPacket* p) {
  return p ? Bytes(p->data, p->data + p->length) : Bytes{};
}

class Codec : public ::testing::Test {
 protected:
  // The control session is set up by hand and hung on the host's session, so the codec runs
  // without a bring-up. The recorder is shared by the whole process and has to be emptied, or
  // dumps from an earlier test would be counted.
  void SetUp() override {
    iap2test::Recorder::get().reset();
    iAP2ControlSessionSetInterface(host.link(), &ctrl);
    host.session()->controlSession = &ctrl;
  }
  iap2test::Host host;
  iAP2ControlSession_t ctrl{};
};

// ---- building ----

const uint8_t kU16[] = {0x12, 0x34};
const uint8_t kU8[] = {0x05};

// A table entry reads: used flag, id, type, data length, data, callback. An entry with a callback
// gets its bytes from there, so its length and data stay 0 and null.
struct BytesCase {
  const char* name;
  std::vector<iAP2SessionPacketParam_st> table;
  uint16_t msgId;
  Bytes want;
};

// A message is 0x40 0x40, a 2-byte total length, the 2-byte message id, then the parameters. Each
// parameter starts with its own 2-byte length, which counts its 4-byte header, and its id. For the
// uint16 case the parameter is 4 + 2 = 6 bytes and the message 6 + 6 = 12, hence 0x0C. In the last
// case 6 + 5 + 4 = 15, hence 0x0F.
TEST_F(Codec, BuiltMessageBytes) {
  const BytesCase cases[] = {
      {"no parameters", {}, 0x1D00, {0x40, 0x40, 0x00, 0x06, 0x1D, 0x00}},
      {"all entries unused",
       {{0, 1, kiAP2ParamTypeUint16, 2, kU16, nullptr}, {0, 2, kiAP2ParamTypeNone, 0, nullptr, nullptr}},
       0xAE00,
       {0x40, 0x40, 0x00, 0x06, 0xAE, 0x00}},
      {"none parameter is its header",
       {{1, 3, kiAP2ParamTypeNone, 0, nullptr, nullptr}},
       0x1234,
       {0x40, 0x40, 0x00, 0x0A, 0x12, 0x34, 0x00, 0x04, 0x00, 0x03}},
      {"uint16 0x1234 as id 7",
       {{1, 7, kiAP2ParamTypeUint16, 2, kU16, nullptr}},
       0x5000,
       {0x40, 0x40, 0x00, 0x0C, 0x50, 0x00, 0x00, 0x06, 0x00, 0x07, 0x12, 0x34}},
      {"unused entries are skipped, order kept",
       {{1, 9, kiAP2ParamTypeUint8, 1, kU8, nullptr},
        {0, 1, kiAP2ParamTypeUint16, 2, kU16, nullptr},
        {1, 2, kiAP2ParamTypeGroup, 0, nullptr, nullptr}},
       0x0001,
       {0x40, 0x40, 0x00, 0x0F, 0x00, 0x01, 0x00, 0x05, 0x00, 0x09, 0x05, 0x00, 0x04, 0x00, 0x02}},
  };
  for (const BytesCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<iAP2SessionPacketParam_st> table = c.table;
    iAP2SessionPacket* p = iAP2SessionPacketMakePacketUsingParamList(
        host.link(), 1, nullptr, 0, c.msgId, table.data(), int32_t(table.size()), c.name);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(packetBytes(p), c.want);
    EXPECT_EQ(p->link, host.link());
    EXPECT_EQ(p->sessionId, 1);
    // The packet belongs to the caller, so every pass of the loop has to give its own back.
    iAP2SessionPacketDestroy(p);
  }
}

// Repeated entry: start gives 3, remaining counts 2, 1, 0; each instance
// writes its own index, so instances are told apart.
struct Repeat {
  int pos = 0;
  int left = 0;
  int starts = 0;
};
// Global because the three callbacks share it and ignore the session pointer they are given. A
// test must reset it before use.
Repeat gRepeat;

// Called at the start of the size pass and again at the start of the write pass. Setting pos back
// to 0 is what makes both passes number the instances alike: without it the write pass would begin
// at 0xA3 instead of 0xA0.
int32_t repeatStart(void*, uint8_t) {
  gRepeat.pos = 0;
  gRepeat.left = 3;
  gRepeat.starts++;
  return gRepeat.left;
}
// Asked after each instance: 3 drops to 2, then 1, then 0, and 0 ends the repetition. That makes
// three instances in all.
int32_t repeatRemaining(void*, uint8_t) { return --gRepeat.left; }
// In the size pass nothing may be written, only the size returned, yet pos still advances as it
// does when writing. The sizes of both passes have to agree.
int32_t repeatValue(uint8_t* dest, int32_t room, uint16_t, void*, uint8_t sizeOnly, uint16_t) {
  if (sizeOnly) {
    gRepeat.pos++;
    return 1;
  }
  if (room < 1) return -1;
  dest[0] = uint8_t(0xA0 + gRepeat.pos++);
  return 1;
}

TEST_F(Codec, RepeatedEntryIsWrittenAsOftenAsItsCallbacksSay) {
  gRepeat = Repeat{};
  iAP2SessionPacketParamForMulti_st table[] = {
      {1, 1, kiAP2ParamTypeUint8, 1, kU8, nullptr, nullptr, nullptr},
      {1, 2, kiAP2ParamTypeUint8, 0, nullptr, repeatValue, repeatStart, repeatRemaining},
      {2, 3, kiAP2ParamTypeUint8, 1, kU8, nullptr, nullptr, nullptr},  // used flag not exactly 1
      {1, 4, kiAP2ParamTypeNone, 0, nullptr, nullptr, nullptr, nullptr},
  };
  // Expected length: 6 for the header, 5 for id 1, 3 x 5 for id 2 and 4 for id 4, together 30 or
  // 0x1E. Id 3 adds nothing, since its used flag is 2.
  iAP2SessionPacket* p = iAP2SessionPacketMakePacketUsingParamListForMulti(
      host.link(), 1, nullptr, 0, 0x1D01, table, 4, "IdentificationInformation");
  ASSERT_NE(p, nullptr);
  const Bytes want = {0x40, 0x40, 0x00, 0x1E, 0x1D, 0x01,              // header, 30 bytes
                      0x00, 0x05, 0x00, 0x01, 0x05,                    // id 1
                      0x00, 0x05, 0x00, 0x02, 0xA0,                    // id 2, three times
                      0x00, 0x05, 0x00, 0x02, 0xA1,                    //
                      0x00, 0x05, 0x00, 0x02, 0xA2,                    //
                      0x00, 0x04, 0x00, 0x04};                         // id 4
  EXPECT_EQ(packetBytes(p), want);
  EXPECT_EQ(gRepeat.starts, 2);  // once per pass
  iAP2SessionPacketDestroy(p);
}

// ---- round trip of every type, with nested groups ----

struct Values {
  // Everything starts at zero or empty, and the values sent are all different from that, so a
  // parameter that never arrives shows up in the comparison.
  int8_t i8 = 0;
  int16_t i16 = 0;
  int32_t i32 = 0;
  int64_t i64 = 0;
  uint8_t u8 = 0;
  uint16_t u16 = 0;
  uint32_t u32 = 0;
  uint64_t u64 = 0;
  uint8_t en = 0;
  uint8_t b = 0;
  char text[64] = {};
  Bytes blob;
  bool none = false;
  uint16_t innerU16 = 0;
  char innerText[16] = {};
  uint32_t deepU32 = 0;
  int groups = 0;
};

// Covers only the fixed-size types, ids 0 to 9. Text, blob and the empty type are handled in
// parseScalar() before this is asked, and the group has its own callback.
void* valueField(Values& v, uint16_t id) {
  switch (id) {
    case 0: return &v.i8;
    case 1: return &v.i16;
    case 2: return &v.i32;
    case 3: return &v.i64;
    case 4: return &v.u8;
    case 5: return &v.u16;
    case 6: return &v.u32;
    case 7: return &v.u64;
    case 8: return &v.en;
    case 9: return &v.b;
    default: return nullptr;
  }
}

Values gParsed;
iAP2SessionPacketParam_st gDeep[1];
iAP2SessionPacketParam_st gInner[3];

// Shared by all ids but the group. It picks the destination by type first and by id second,
// because text, blob and the empty type each need different treatment.
int32_t parseScalar(uint8_t* data, int32_t len, uint16_t type, void*, uint8_t, uint16_t id) {
  if (type == kiAP2ParamTypeUtf8) {
    return iAP2SessionPacketParseDataByType(data, len, type, gParsed.text, sizeof(gParsed.text));
  }
  // iAP2SessionPacketParseDataByType() gives 0 for a blob, so the bytes are copied here directly,
  // with the length taken from the parameter and not from any terminator.
  if (type == kiAP2ParamTypeBlob) {
    gParsed.blob.assign(data, data + len);
    return len;
  }
  // This type has no data; its arrival is the whole message.
  if (type == kiAP2ParamTypeNone) {
    gParsed.none = true;
    return 0;
  }
  // The size 8 is passed for every field, even the one-byte ones. This relies on the parser
  // storing only as many bytes as the type has; a wider store would overwrite the neighbouring
  // field.
  return iAP2SessionPacketParseDataByType(data, len, type, valueField(gParsed, id), 8);
}
int32_t parseInnerU16(uint8_t* d, int32_t len, uint16_t type, void*, uint8_t, uint16_t) {
  return iAP2SessionPacketParseDataByType(d, len, type, &gParsed.innerU16, 2);
}
int32_t parseInnerText(uint8_t* d, int32_t len, uint16_t type, void*, uint8_t, uint16_t) {
  return iAP2SessionPacketParseDataByType(d, len, type, gParsed.innerText, sizeof(gParsed.innerText));
}
int32_t parseDeep(uint8_t* d, int32_t len, uint16_t type, void*, uint8_t, uint16_t) {
  return iAP2SessionPacketParseDataByType(d, len, type, &gParsed.deepU32, 4);
}
// Serves both levels. Id 13 is the outer group and walks gInner, whose entry 2 is again a group
// and comes back here to walk gDeep. The data passed in is the group's content without its header,
// which has the same layout as a message's parameter list.
int32_t parseGroup(uint8_t* d, int32_t len, uint16_t, void* session, uint8_t, uint16_t id) {
  gParsed.groups++;
  if (id == 13) return iAP2SessionPacketParseParamList(gInner, 3, d, len, session, "inner");
  return iAP2SessionPacketParseParamList(gDeep, 1, d, len, session, "deep");
}

// Building side of the nested groups.
const uint8_t kInnerU16[] = {0xBE, 0xEF};
const char kInnerText[] = "inner";
const uint8_t kDeepU32[] = {0x01, 0x02, 0x03, 0x04};
iAP2SessionPacketParam_st gBuildDeep[] = {{1, 0, kiAP2ParamTypeUint32, 4, kDeepU32, nullptr}};
// The sizeOnly flag has to be handed on, so that the nested table is measured in the size pass and
// written in the write pass. The deep group is 4 + 4 = 8 bytes of content.
int32_t buildDeep(uint8_t* dest, int32_t room, uint16_t, void* session, uint8_t sizeOnly, uint16_t) {
  return iAP2SessionPacketSetParamListArray(gBuildDeep, 1, dest, room, session, sizeOnly);
}
// Content size: 6 for the number, 4 + 6 for the text with its zero, and 4 + 8 for the deep group,
// together 28. With its own header, parameter 13 takes 32 bytes.
iAP2SessionPacketParam_st gBuildInner[] = {
    {1, 0, kiAP2ParamTypeUint16, 2, kInnerU16, nullptr},
    {1, 1, kiAP2ParamTypeUtf8, sizeof(kInnerText), kInnerText, nullptr},
    {1, 2, kiAP2ParamTypeGroup, 0, nullptr, buildDeep},
};
int32_t buildInner(uint8_t* dest, int32_t room, uint16_t, void* session, uint8_t sizeOnly, uint16_t) {
  return iAP2SessionPacketSetParamListArray(gBuildInner, 3, dest, room, session, sizeOnly);
}

TEST_F(Codec, EveryTypeAndNestedGroupsRoundTrip) {
  const uint8_t i8[] = {0xFE};
  const uint8_t i16[] = {0xFF, 0x85};                                  // -123
  const uint8_t i32[] = {0xFF, 0xFE, 0x1D, 0xC0};                      // -123456
  // This is -9551468032, outside the 32-bit range, so a decoder that drops the upper half or loses
  // the sign is caught.
  const uint8_t i64[] = {0xFF, 0xFF, 0xFF, 0xFD, 0xC6, 0xB0, 0x2A, 0x00};
  const uint8_t u8[] = {0xC8};
  const uint8_t u16[] = {0xAB, 0xCD};
  const uint8_t u32[] = {0xDE, 0xAD, 0xBE, 0xEF};
  const uint8_t u64[] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  const uint8_t en[] = {0x03};
  const uint8_t b[] = {0x01};
  const char text[] = "Song title \xC3\xA9";
  // Holds a zero byte and the two bytes that open a message, to show that neither ends nor splits
  // a blob.
  const uint8_t blob[] = {0x00, 0xFF, 0x40, 0x40};
  iAP2SessionPacketParam_st build[] = {
      {1, 0, kiAP2ParamTypeInt8, 1, i8, nullptr},
      {1, 1, kiAP2ParamTypeInt16, 2, i16, nullptr},
      {1, 2, kiAP2ParamTypeInt32, 4, i32, nullptr},
      {1, 3, kiAP2ParamTypeInt64, 8, i64, nullptr},
      {1, 4, kiAP2ParamTypeUint8, 1, u8, nullptr},
      {1, 5, kiAP2ParamTypeUint16, 2, u16, nullptr},
      {1, 6, kiAP2ParamTypeUint32, 4, u32, nullptr},
      {1, 7, kiAP2ParamTypeUint64, 8, u64, nullptr},
      {1, 8, kiAP2ParamTypeEnum, 1, en, nullptr},
      {1, 9, kiAP2ParamTypeBool, 1, b, nullptr},
      {1, 10, kiAP2ParamTypeUtf8, sizeof(text), text, nullptr},
      {1, 11, kiAP2ParamTypeBlob, sizeof(blob), blob, nullptr},
      {1, 12, kiAP2ParamTypeNone, 0, nullptr, nullptr},
      {1, 13, kiAP2ParamTypeGroup, 0, nullptr, buildInner},
  };
  iAP2SessionPacket* p =
      iAP2SessionPacketMakePacketUsingParamList(host.link(), 1, nullptr, 0, 0x5001, build, 14, "all");
  ASSERT_NE(p, nullptr);
  ASSERT_GE(p->length, 6u);
  // The length in bytes 2 and 3 counts the whole message including its header, so it equals the
  // packet's own length.
  EXPECT_EQ(p->length, uint32_t((p->data[2] << 8) | p->data[3]));

  gParsed = Values{};
  iAP2SessionPacketParam_st parse[14];
  for (uint16_t id = 0; id < 14; ++id) {
    // The id is used as the type number as well. This only works while the build table above lists
    // the types in their numeric order from 0 to 13, so a new entry must keep id and type equal.
    parse[id] = {0, id, id, 0, nullptr, id == 13 ? parseGroup : parseScalar};
  }
  gInner[0] = {0, 0, kiAP2ParamTypeUint16, 0, nullptr, parseInnerU16};
  gInner[1] = {0, 1, kiAP2ParamTypeUtf8, 0, nullptr, parseInnerText};
  gInner[2] = {0, 2, kiAP2ParamTypeGroup, 0, nullptr, parseGroup};
  gDeep[0] = {0, 0, kiAP2ParamTypeUint32, 0, nullptr, parseDeep};
  // Parsing starts behind the 6-byte message header, since the parser expects parameters only.
  EXPECT_EQ(iAP2SessionPacketParseParamList(parse, 14, p->data + 6, int32_t(p->length - 6), &ctrl,
                                            "NowPlayingUpdate"),
            0);
  // All flags were 0 in the table; the parser sets them to 1 for the parameters it finds.
  for (const auto& e : parse) EXPECT_EQ(e.used, 1) << "id " << e.id;
  EXPECT_EQ(gParsed.i8, -2);
  EXPECT_EQ(gParsed.i16, -123);
  EXPECT_EQ(gParsed.i32, -123456);
  EXPECT_EQ(gParsed.i64, int64_t(0xFFFFFFFDC6B02A00ull));
  EXPECT_EQ(gParsed.u8, 200);
  EXPECT_EQ(gParsed.u16, 0xABCD);
  EXPECT_EQ(gParsed.u32, 0xDEADBEEFu);
  EXPECT_EQ(gParsed.u64, 0x0123456789ABCDEFull);
  EXPECT_EQ(gParsed.en, 3);
  EXPECT_EQ(gParsed.b, 1);
  EXPECT_STREQ(gParsed.text, text);
  EXPECT_EQ(gParsed.blob, Bytes(blob, blob + sizeof(blob)));
  EXPECT_TRUE(gParsed.none);
  // One call for parameter 13 and one for the group nested in it.
  EXPECT_EQ(gParsed.groups, 2);
  EXPECT_EQ(gParsed.innerU16, 0xBEEF);
  EXPECT_STREQ(gParsed.innerText, "inner");
  EXPECT_EQ(gParsed.deepU32, 0x01020304u);
  iAP2SessionPacketDestroy(p);
}

// ---- builders that fail give no packet ----

int32_t refuse(uint8_t*, int32_t, uint16_t, void*, uint8_t, uint16_t) { return -1; }
// Promises 8 bytes in the size pass, writes 4: the rest would be garbage.
int32_t shortWrite(uint8_t* dest, int32_t, uint16_t, void*, uint8_t sizeOnly, uint16_t) {
  if (sizeOnly) return 8;
  memset(dest, 0x11, 4);
  return 4;
}
// A valid size in the first pass lets the build go on, so the refusal is met only after the size
// has been settled.
int32_t refuseOnWrite(uint8_t*, int32_t, uint16_t, void*, uint8_t sizeOnly, uint16_t) {
  return sizeOnly ? 2 : -1;
}
// 70000 is above 65535, the most a 16-bit length can hold, so a single parameter is already too
// long. The room check keeps the callback inside the buffer should the write pass be reached.
int32_t huge(uint8_t* dest, int32_t room, uint16_t, void*, uint8_t sizeOnly, uint16_t) {
  const int32_t n = 70000;
  if (sizeOnly) return n;
  if (room < n) return -1;
  memset(dest, 0, n);
  return n;
}
// 40000 fits a parameter's 16-bit length on its own. Two of them give 6 + 2 x 40004 = 80014, which
// the message length cannot hold.
int32_t big(uint8_t* dest, int32_t room, uint16_t, void*, uint8_t sizeOnly, uint16_t) {
  const int32_t n = 40000;
  if (sizeOnly) return n;
  if (room < n) return -1;
  memset(dest, 0, n);
  return n;
}

TEST_F(Codec, FailingBuildersGiveNoPacket) {
  struct Case {
    const char* name;
    std::vector<iAP2SessionPacketParam_st> table;
  } cases[] = {
      {"callback refuses in the size pass", {{1, 1, kiAP2ParamTypeBlob, 0, nullptr, refuse}}},
      {"callback refuses in the write pass", {{1, 1, kiAP2ParamTypeBlob, 0, nullptr, refuseOnWrite}}},
      {"write pass shorter than the size pass", {{1, 1, kiAP2ParamTypeBlob, 0, nullptr, shortWrite}}},
      {"parameter longer than its length field", {{1, 1, kiAP2ParamTypeBlob, 0, nullptr, huge}}},
      {"message longer than its length field",
       {{1, 1, kiAP2ParamTypeBlob, 0, nullptr, big}, {1, 2, kiAP2ParamTypeBlob, 0, nullptr, big}}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew for each case, so the log line found below comes from this build and not from
    // the one before.
    hu::LogCapture logs;
    EXPECT_EQ(iAP2SessionPacketMakePacketUsingParamList(host.link(), 1, nullptr, 0, 0x4242,
                                                        c.table.data(), int32_t(c.table.size()),
                                                        "Failing"),
              nullptr);
    EXPECT_TRUE(logs.contains("(Failing)", "iAP2"));
  }
}

TEST_F(Codec, TableWalkReportsMissingRoom) {
  const uint8_t four[] = {1, 2, 3, 4};
  iAP2SessionPacketParam_st table[] = {{1, 1, kiAP2ParamTypeUint32, 4, four, nullptr}};
  uint8_t buf[16];
  // The size pass needs no buffer: null and room 0 are accepted, and the result is 4 bytes of
  // header plus 4 of data.
  EXPECT_EQ(iAP2SessionPacketSetParamListArray(table, 1, nullptr, 0, nullptr, 1), 8);
  // Rooms 0, 1 and 3 are too small even for the parameter header; 7 holds the header but is one
  // byte short for the data. Exactly 8, tested below, is enough.
  for (int32_t room : {0, 1, 3, 7}) {
    SCOPED_TRACE(room);
    EXPECT_EQ(iAP2SessionPacketSetParamListArray(table, 1, buf, room, nullptr, 0), -1);
  }
  EXPECT_EQ(iAP2SessionPacketSetParamListArray(table, 1, buf, 8, nullptr, 0), 8);
  EXPECT_EQ(Bytes(buf, buf + 8), (Bytes{0x00, 0x08, 0x00, 0x01, 1, 2, 3, 4}));
}

// ---- parsing malformed input ----

std::vector<uint16_t> gDelivered;
// Notes only that the parameter was delivered, and in which order; the data is not looked at.
int32_t recordId(uint8_t*, int32_t, uint16_t, void*, uint8_t, uint16_t id) {
  gDelivered.push_back(id);
  return 0;
}
iAP2SessionPacketParam_st gGroupTable[2];
// Records its own id before walking the content, so a group appears ahead of its members in
// gDelivered.
int32_t recordGroup(uint8_t* d, int32_t len, uint16_t, void* session, uint8_t, uint16_t id) {
  gDelivered.push_back(id);
  return iAP2SessionPacketParseParamList(gGroupTable, 2, d, len, session, "group");
}

// Each faulty row but the last opens with a good 5-byte parameter, id 1, and the fault follows at
// offset 5. Lengths 0, 2 and 3 are below the 4 bytes of a header; length 9 exceeds the 6 bytes
// left. In the group row the inner walk stops at the length of 1, but the outer walk steps over
// the group by its own length of 16 and still delivers the last parameter. The 2 in {3, 1, 2} is
// therefore the outer one.
TEST_F(Codec, MalformedParametersStopTheWalkAfterDeliveringEarlierOnes) {
  struct Case {
    const char* name;
    Bytes data;
    std::vector<uint16_t> delivered;
    bool error;
  } cases[] = {
      {"well formed", {0, 5, 0, 1, 9, 0, 4, 0, 2}, {1, 2}, false},
      {"length 0", {0, 5, 0, 1, 9, 0, 0, 0, 2, 7, 7}, {1}, true},
      {"length 2", {0, 5, 0, 1, 9, 0, 2, 0, 2, 7, 7}, {1}, true},
      {"length 3", {0, 5, 0, 1, 9, 0, 3, 0, 2, 7, 7}, {1}, true},
      {"length past the data", {0, 5, 0, 1, 9, 0, 9, 0, 2, 7, 7}, {1}, true},
      {"1 trailing byte", {0, 5, 0, 1, 9, 0}, {1}, true},
      {"2 trailing bytes", {0, 5, 0, 1, 9, 0, 6}, {1}, true},
      {"3 trailing bytes", {0, 5, 0, 1, 9, 0, 6, 0}, {1}, true},
      {"unknown id skipped", {0, 5, 0, 0x63, 9, 0, 4, 0, 2}, {2}, false},
      {"bad length inside a group",
       {0, 16, 0, 3, /* group: */ 0, 5, 0, 1, 8, 0, 1, 0, 2, 0, 0, 0, /* next */ 0, 4, 0, 2},
       {3, 1, 2},
       true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    gDelivered.clear();
    // Built anew for each case, because parsing sets the used flags and the checks below expect
    // them to start at 0.
    iAP2SessionPacketParam_st table[] = {
        {0, 1, kiAP2ParamTypeUint8, 0, nullptr, recordId},
        {0, 2, kiAP2ParamTypeNone, 0, nullptr, recordId},
        {0, 3, kiAP2ParamTypeGroup, 0, nullptr, recordGroup},
    };
    gGroupTable[0] = {0, 1, kiAP2ParamTypeUint8, 0, nullptr, recordId};
    gGroupTable[1] = {0, 2, kiAP2ParamTypeUint8, 0, nullptr, recordId};
    hu::LogCapture logs;
    Bytes data = c.data;
    // The result is 0 for good and for malformed data alike. A fault can be told only from the log
    // and from which parameters were delivered.
    EXPECT_EQ(iAP2SessionPacketParseParamList(table, 3, data.data(), int32_t(data.size()), &ctrl,
                                              "Case"),
              0);
    EXPECT_EQ(gDelivered, c.delivered);
    for (auto& e : table) {
      if (std::string(c.name) == "bad length inside a group") break;  // ids repeat inside
      bool arrived = std::find(c.delivered.begin(), c.delivered.end(), e.id) != c.delivered.end();
      EXPECT_EQ(e.used, arrived ? 1 : 0) << "id " << e.id;
    }
    // A fault is logged under the name given to the walk that met it, so one inside the group
    // carries the group's name.
    bool logged = logs.contains("invalid packet (Case)") || logs.contains("invalid packet (group)");
    EXPECT_EQ(logged, c.error);
    // 0x63 is 99. An id missing from the table is logged but is no error: the walk goes on to the
    // next parameter.
    if (std::string(c.name) == "unknown id skipped") {
      EXPECT_TRUE(logs.contains("(Case) invalid parameter =99"));
    }
  }
}

// After the good first parameter the faults are: a length of 3, below the header size; only 2
// bytes left, not a whole header; length 8 with 5 bytes left; and length 0xFFFF with 4 left, where
// a careless addition would run far past the end.
TEST_F(Codec, CursorStopsAtEveryFaultWithTheErrorFlag) {
  struct Case {
    Bytes data;
    std::vector<uint16_t> ids;
    uint8_t error;
  } cases[] = {
      {{0, 4, 0, 1, 0, 6, 0, 2, 0xAA, 0xBB}, {1, 2}, 0},
      {{0, 4, 0, 1, 0, 3, 0, 2}, {1}, 1},
      {{0, 4, 0, 1, 0, 6}, {1}, 1},
      {{0, 4, 0, 1, 0, 8, 0, 2, 0xAA}, {1}, 1},
      {{0, 4, 0, 1, 0xFF, 0xFF, 0, 2}, {1}, 1},
  };
  for (auto& c : cases) {
    iAP2SessionPacketCursor cursor{};
    ASSERT_EQ(iAP2SessionPacketGetHeader(&cursor, c.data.data(), uint32_t(c.data.size())), 1);
    uint8_t error = 0;
    iAP2SessionPacketParamInfo info{};
    std::vector<uint16_t> ids;
    // Null ends the loop both at the regular end and at a fault; only the error flag tells them
    // apart. A parameter without data, such as id 1 here, must still give a non-null pointer, or
    // the walk would end early.
    while (const uint8_t* d = iAP2SessionPacketGetParam(&cursor, &info, &error)) {
      ids.push_back(info.id);
      // The data handed out may reach up to the end of the buffer but not beyond it.
      ASSERT_LE(d + info.dataLen, c.data.data() + c.data.size());
    }
    EXPECT_EQ(ids, c.ids);
    EXPECT_EQ(error, c.error);
  }
  iAP2SessionPacketCursor cursor{};
  // Null data or a length of 0 is refused, so no walk can be started on them.
  EXPECT_EQ(iAP2SessionPacketGetHeader(&cursor, nullptr, 4), 0);
  uint8_t one = 0;
  EXPECT_EQ(iAP2SessionPacketGetHeader(&cursor, &one, 0), 0);
}

TEST_F(Codec, MalformedMessageIsDumpedThroughTheDataLog) {
  // One good parameter of 5 bytes, then 2 stray bytes that cannot form a header and make the
  // message malformed.
  Bytes data = {0, 5, 0, 1, 9, 0, 2};
  iAP2SessionPacketParam_st table[] = {{0, 1, kiAP2ParamTypeUint8, 0, nullptr, nullptr}};
  ctrl.dataDebug = 0;
  iAP2SessionPacketParseParamList(table, 1, data.data(), int32_t(data.size()), &ctrl, "Quiet");
  EXPECT_TRUE(iap2test::Recorder::get().dumps().empty());
  ctrl.dataDebug = 1;
  iAP2SessionPacketParseParamList(table, 1, data.data(), int32_t(data.size()), &ctrl, "Loud");
  auto dumps = iap2test::Recorder::get().dumps();
  ASSERT_EQ(dumps.size(), 1u);
  // The dump holds the whole input, including the good parameter before the fault.
  EXPECT_EQ(dumps[0], data);
}

uint16_t gSeenIds[4];
int gSeen = 0;
// Keeps the sixth callback argument, the identifier. The bound protects the array if the callback
// is run more often than expected.
int32_t recordSixth(uint8_t*, int32_t, uint16_t, void*, uint8_t, uint16_t id) {
  if (gSeen < 4) gSeenIds[gSeen++] = id;
  return 0;
}

// The three parameters take 4 + 5 + 4 = 13 bytes. Id 8 has no callback, so only two ids are
// recorded, and its null pointer has to be tolerated.
TEST_F(Codec, ParseWithParamIdPassesTheIdentifier) {
  gSeen = 0;
  Bytes data = {0, 4, 0, 7, 0, 5, 0, 9, 1, 0, 4, 0, 8};
  iAP2SessionPacketParam_st table[] = {
      {1, 7, kiAP2ParamTypeNone, 0, nullptr, recordSixth},
      {1, 9, kiAP2ParamTypeUint8, 0, nullptr, recordSixth},
      {1, 8, kiAP2ParamTypeNone, 0, nullptr, nullptr},
  };
  iAP2SessionPacketParseParamListWithParamID(table, 3, data.data(), int32_t(data.size()), &ctrl);
  ASSERT_EQ(gSeen, 2);
  EXPECT_EQ(gSeenIds[0], 7);
  EXPECT_EQ(gSeenIds[1], 9);
  EXPECT_EQ(table[2].used, 1);
}

// ---- value decoding ----

TEST(ValueDecoding, Utf8IsAlwaysTerminated) {
  // The result is the smaller of the data length and the destination size, not the length of the
  // text: the row with broken sequences gives 18 although its text is longer. A destination of 256
  // holds 255 bytes of text and a zero. So 254 letters and a 2-byte character, 256 in all, keep
  // only the letters; a replacement character takes 3 bytes and does not fit there either. In the
  // broken row each invalid byte is replaced on its own, while the ( after 0xC3 is kept.
  struct Case {
    const char* name;
    std::string data;
    int32_t destSize;
    int32_t result;
    std::string text;
  } cases[] = {
      {"300 bytes into 256", std::string(300, 'x'), 256, 256, std::string(255, 'x')},
      {"exactly 256 without a zero", std::string(256, 'y'), 256, 256, std::string(255, 'y')},
      {"terminated text that fits", std::string("abc\0", 4), 256, 4, "abc"},
      {"unterminated text that fits", "abc", 256, 3, "abc"},
      {"one-byte destination", "abc", 1, 1, ""},
      // The device's bytes go on as valid UTF-8, cut between characters.
      {"broken sequences", "Bad \xC3\x28 \xED\xA0\x80 \xC0\xAF \xF4\x90\x80\x80", 256, 18,
       "Bad \xEF\xBF\xBD( \xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD \xEF\xBF\xBD\xEF\xBF\xBD "
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"a character the device cut off", std::string("L2 \xE6\x97\0", 6), 256, 6, "L2 "},
      {"up to an embedded zero", std::string("ab\0\xFF", 4), 256, 4, "ab"},
      {"cut inside a 2-byte character", std::string(254, 'x') + "\xC3\xA9", 256, 256, std::string(254, 'x')},
      {"cut inside a 3-byte character", std::string(253, 'x') + "\xE2\x82\xAC", 256, 256, std::string(253, 'x')},
      {"cut inside a 4-byte character", std::string(252, 'x') + "\xF0\x9F\x8E\xB5", 256, 256,
       std::string(252, 'x')},
      {"a replacement that does not fit", std::string(254, 'x') + "\xFF", 256, 255, std::string(254, 'x')},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One byte more than the parser is told about, filled with a marker, so that a terminator
    // written one place too far is seen.
    std::vector<char> dest(size_t(c.destSize) + 1, '#');
    EXPECT_EQ(iAP2SessionPacketParseDataByType(reinterpret_cast<const uint8_t*>(c.data.data()),
                                               int32_t(c.data.size()), kiAP2ParamTypeUtf8,
                                               dest.data(), c.destSize),
              c.result);
    EXPECT_EQ(std::string(dest.data()), c.text);
    EXPECT_EQ(dest[size_t(c.destSize)], '#');  // nothing written past the destination
  }
}

TEST(ValueDecoding, NumbersAreBigEndianAndNeverReadPastTheirData) {
  // Longer than most rows declare. A parser that ignored dataLen would pick up the following bytes
  // and give a value where 0 is expected.
  const uint8_t data[] = {0xFF, 0xFE, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
  struct Case {
    uint16_t type;
    int32_t dataLen;
    int32_t destSize;
    int32_t result;
    uint64_t value;  // low bytes of the destination, host order
  } cases[] = {
      {kiAP2ParamTypeInt8, 1, 8, 1, 0xFF},
      {kiAP2ParamTypeBool, 1, 8, 1, 0xFF},
      {kiAP2ParamTypeInt16, 2, 8, 2, 0xFFFE},
      {kiAP2ParamTypeUint16, 2, 8, 2, 0xFFFE},
      {kiAP2ParamTypeUint32, 4, 8, 4, 0xFFFE0102},
      {kiAP2ParamTypeInt64, 8, 8, 8, 0xFFFE010203040506ull},
      {kiAP2ParamTypeUint16, 1, 8, 0, 0},   // shorter than the type
      {kiAP2ParamTypeUint32, 3, 8, 0, 0},
      {kiAP2ParamTypeUint64, 7, 8, 0, 0},
      {kiAP2ParamTypeUint32, 4, 2, 0, 0},   // destination too small
      {kiAP2ParamTypeUint8, 0, 8, 0, 0},    // no data
      {kiAP2ParamTypeBlob, 8, 8, 0, 0},     // not a value type
      {kiAP2ParamTypeGroup, 8, 8, 0, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "type " << c.type << " len " << c.dataLen);
    // Cleared for each row, so a refused conversion must leave it at 0. A narrow type fills only
    // the first bytes, which are the low ones on a little-endian host; 0xFF as int8 therefore
    // stays 0xFF here, with no sign extension.
    uint64_t out = 0;
    EXPECT_EQ(iAP2SessionPacketParseDataByType(data, c.dataLen, c.type, &out, c.destSize), c.result);
    EXPECT_EQ(out, c.value);
  }
  // Read into a variable of its real width, 0xFFFE is -2, so the sign survives.
  int16_t s = 0;
  iAP2SessionPacketParseDataByType(data, 2, kiAP2ParamTypeInt16, &s, 2);
  EXPECT_EQ(s, -2);
}

TEST(BigEndian, ConversionsRoundTrip) {
  uint8_t b[8];
  EXPECT_EQ(iAP2SessionPacketCpUint16ToUint8Be(0xA1B2, b), 2);
  EXPECT_EQ(Bytes(b, b + 2), (Bytes{0xA1, 0xB2}));
  EXPECT_EQ(iAP2SessionPacketCpUint32ToUint8Be(0xA1B2C3D4, b), 4);
  EXPECT_EQ(Bytes(b, b + 4), (Bytes{0xA1, 0xB2, 0xC3, 0xD4}));
  uint32_t u32 = 0;
  EXPECT_EQ(iAP2SessionPacketGetUint32(b, 4, &u32), 4);
  EXPECT_EQ(u32, 0xA1B2C3D4u);
  EXPECT_EQ(iAP2SessionPacketGetInt32(b, 4, &u32), 4);
  EXPECT_EQ(u32, 0xA1B2C3D4u);
  uint16_t u16 = 0;
  int16_t i16 = 0;
  // Only the first two bytes of b are used, so the result is the upper half of the 32-bit value
  // written above.
  EXPECT_EQ(iAP2SessionPacketGetUint16(b, 2, &u16), 2);
  EXPECT_EQ(u16, 0xA1B2);
  EXPECT_EQ(iAP2SessionPacketGetInt16(b, 2, &i16), 2);
  EXPECT_EQ(i16, int16_t(0xA1B2));
  // 0xA1B2 has its top bit set and reads as -24142 in 16 bits.
  EXPECT_LT(i16, 0);
  EXPECT_EQ(iAP2SessionPacketCpUint64ToUint8Be(0x0102030405060708ull, b), 8);
  EXPECT_EQ(Bytes(b, b + 8), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  uint64_t u64 = 0;
  EXPECT_EQ(iAP2SessionPacketCpUint8BeToUint64(&u64, b), 8);
  EXPECT_EQ(u64, 0x0102030405060708ull);
  // Cleared so that the next check cannot pass on the value left by the previous call.
  u64 = 0;
  EXPECT_EQ(iAP2SessionPacketGetInt64(b, 8, &u64), 8);
  EXPECT_EQ(u64, 0x0102030405060708ull);

  uint8_t header[6];
  EXPECT_EQ(iAP2SessionPacketInitHeader(header, 0xEA03, 0x0010), 6);
  // Replaces the length 0x0010 given at first and leaves the start bytes and the message id alone.
  // This allows a header to be written before the final length is known.
  iAP2SessionPacketSetHeaderLen(header, 0x0123);
  EXPECT_EQ(Bytes(header, header + 6), (Bytes{0x40, 0x40, 0x01, 0x23, 0xEA, 0x03}));
  // The arguments are id, then length, but the length comes first in the bytes: 0x0009, then
  // 0x0102. Only the first 4 bytes of the buffer are reused.
  EXPECT_EQ(iAP2SessionPacketSetParamHeader(header, 0x0102, 0x0009), 4);
  EXPECT_EQ(Bytes(header, header + 4), (Bytes{0x00, 0x09, 0x01, 0x02}));
}

}  // namespace
