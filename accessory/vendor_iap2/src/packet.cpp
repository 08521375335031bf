// Control message codec: table-driven builders and the parameter parser.
#include <hu/utf8.h>
#include <iap2vendor/iAP2ControlSession.h>
#include <iap2vendor/iAP2Session.h>
#include <iap2vendor/iAP2SessionPacket.h>

#include <limits.h>
#include <stdlib.h>
#include <string.h>

#include "iap2_log.h"

namespace {

// Room a size pass offers: it writes nothing, so nothing can run out.
constexpr int32_t kSizePassRoom = INT32_MAX / 2;
// The headers count inside these lengths: with a 4-byte parameter header, 65531 data bytes still
// fit and 65532 are refused.
constexpr int32_t kMaxLen = 0xFFFF;  // both length fields are u16

// One parameter at offset; the new offset, or -1.
template <typename Entry>
int32_t writeParam(const Entry& e, uint8_t* dest, int32_t room, int32_t offset, void* session,
                   uint8_t sizeOnly) {
  // The id goes in now, but the length stays zero until the data has been produced, since a
  // callback decides its own size. Each pair of bytes is checked against room before it is
  // touched.
  if (!sizeOnly) {
    if (room - offset < 2) return -1;
    dest[offset] = 0;
    dest[offset + 1] = 0;
    if (room - offset - 2 < 2) return -1;
    iAP2SessionPacketCpUint16ToUint8Be(e.id, dest + offset + 2);
  }
  int32_t dataLen = 0;
  // In the size pass data is null, so a callback must answer sizeOnly before it touches the
  // pointer. The clamp keeps a callback from being handed a negative room.
  int32_t left = room - offset - IAP2_PARAM_HEADER_LEN;
  if (left < 0) left = 0;
  uint8_t* data = sizeOnly ? nullptr : dest + offset + IAP2_PARAM_HEADER_LEN;
  // A type outside this test gets a bare header and its callback is not run. A group has no fixed
  // data, so without a callback it is a bare header too.
  if (e.type <= kiAP2ParamTypeBlob || e.type == kiAP2ParamTypeGroup) {
    if (e.callback != nullptr) {
      // A callback takes precedence over fixedData. It returns the bytes it needs or has written,
      // must keep within left, and gives up the whole message with a negative result.
      dataLen = e.callback(data, left, e.type, session, sizeOnly, e.id);
      if (dataLen < 0) return -1;
    } else if (e.type != kiAP2ParamTypeGroup) {
      dataLen = e.fixedLen;
      if (!sizeOnly) {
        if (dataLen > left) return -1;
        if (dataLen > 0) memcpy(data, e.fixedData, dataLen);
      }
    }
  }
  // A parameter longer than its u16 length field could say is refused.
  if (dataLen > kMaxLen - IAP2_PARAM_HEADER_LEN) return -1;
  if (!sizeOnly) {
    iAP2SessionPacketCpUint16ToUint8Be(uint16_t(IAP2_PARAM_HEADER_LEN + dataLen), dest + offset);
  }
  // Summed in 64 bits so that a long table cannot wrap the offset. From offset 6, one data byte
  // leads to 6 + 4 + 1 = 11.
  int64_t next = int64_t(offset) + IAP2_PARAM_HEADER_LEN + dataLen;
  return next > INT32_MAX ? -1 : int32_t(next);
}

// Size pass, one allocation, write pass. Any failure: no packet at all, so
// a half-written message never reaches the link.
template <typename Walk>
iAP2SessionPacket* makePacket(iAP2Link_st* link, uint8_t sessionId, uint16_t msgId,
                              const char* name, Walk walk) {
  if (name == nullptr) name = "";
  iAP2SessionPacket* packet = iAP2SessionPacketCreate(link, sessionId);
  if (packet == nullptr) {
    IAP2_LOGE(" %s %d makePacket is failed (%s)", __func__, __LINE__, name);
    return nullptr;
  }
  // walk runs twice over the same table and session, so the callbacks must give the same lengths
  // both times. A size of 0 is valid and makes a message that is only a header.
  int32_t size = walk(nullptr, kSizePassRoom, 1);
  // The message header counts in the u16 length as well: with 6 header bytes the parameters may
  // take 65529, for a total of 65535.
  if (size < 0 || size > kMaxLen - IAP2_MSG_HEADER_LEN) {
    IAP2_LOGE(" %s %d size pass is failed (%s) size %d", __func__, __LINE__, name, size);
    iAP2SessionPacketDestroy(packet);
    return nullptr;
  }
  uint32_t total = IAP2_MSG_HEADER_LEN + uint32_t(size);
  packet->data = static_cast<uint8_t*>(malloc(total));
  if (packet->data == nullptr) {
    IAP2_LOGE(" %s %d malloc is failed (%s)", __func__, __LINE__, name);
    iAP2SessionPacketDestroy(packet);
    return nullptr;
  }
  iAP2SessionPacketInitHeader(packet->data, msgId, uint16_t(total));
  if (size > 0) {
    // The room offered is exactly what was measured. A callback whose length changed between the
    // passes either runs out of room or gives another total, and the packet is dropped because its
    // header already carries the length taken from size.
    int32_t written = walk(packet->data + IAP2_MSG_HEADER_LEN, size, 0);
    if (written != size) {
      IAP2_LOGE(" %s %d iAP2SessionPacketSetParamListArray is failed (%s)", __func__, __LINE__,
                name);
      iAP2SessionPacketDestroy(packet);
      return nullptr;
    }
  }
  // Set last, so length is nonzero only on a finished packet.
  packet->length = total;
  return packet;
}

// Callbacks of a built message get the link's control session.
void* sessionForLink(iAP2Link_st* link) {
  // Without a link the callbacks receive a null session, so such a message can only use callbacks
  // that do not read one.
  return link != nullptr ? iAP2SessionGetControlContext(link) : nullptr;
}

}  // namespace

extern "C" {

// High byte first: 0x1234 becomes 12 34. The caller guarantees 2 bytes at dest. The width is
// returned so that a parameter callback can pass it straight on as its data length.
int32_t iAP2SessionPacketCpUint16ToUint8Be(uint16_t value, uint8_t* dest) {
  dest[0] = uint8_t(value >> 8);
  dest[1] = uint8_t(value);
  return 2;
}

int32_t iAP2SessionPacketCpUint32ToUint8Be(uint32_t value, uint8_t* dest) {
  // The shifts are 24, 16, 8 and 0, so the result does not depend on the byte order of the CPU.
  for (int i = 0; i < 4; ++i) dest[i] = uint8_t(value >> (24 - 8 * i));
  return 4;
}

int32_t iAP2SessionPacketCpUint64ToUint8Be(uint64_t value, uint8_t* dest) {
  for (int i = 0; i < 8; ++i) dest[i] = uint8_t(value >> (56 - 8 * i));
  return 8;
}

int32_t iAP2SessionPacketCpUint8BeToUint64(uint64_t* out, const uint8_t* src) {
  uint64_t v = 0;
  // Each step moves the earlier bytes up by 8 bits, so src[0] ends as the highest byte.
  for (int i = 0; i < 8; ++i) v = (v << 8) | src[i];
  *out = v;
  return 8;
}

// The getters ignore the length argument. The caller must already know that the full width is
// present, as iAP2SessionPacketParseDataByType does with fits.
int32_t iAP2SessionPacketGetUint64(const uint8_t* src, int32_t, uint64_t* out) {
  return iAP2SessionPacketCpUint8BeToUint64(out, src);
}

// A signed value comes back as raw bits in an unsigned variable and the caller reinterprets it:
// eight FF bytes stand for -1.
int32_t iAP2SessionPacketGetInt64(const uint8_t* src, int32_t length, uint64_t* out) {
  return iAP2SessionPacketGetUint64(src, length, out);
}

int32_t iAP2SessionPacketGetUint32(const uint8_t* src, int32_t, uint32_t* out) {
  *out = (uint32_t(src[0]) << 24) | (uint32_t(src[1]) << 16) | (uint32_t(src[2]) << 8) | src[3];
  return 4;
}

int32_t iAP2SessionPacketGetInt32(const uint8_t* src, int32_t length, uint32_t* out) {
  return iAP2SessionPacketGetUint32(src, length, out);
}

int32_t iAP2SessionPacketGetUint16(const uint8_t* src, int32_t, uint16_t* out) {
  *out = uint16_t((src[0] << 8) | src[1]);
  return 2;
}

// The bytes are joined as unsigned first, then the top bit becomes the sign: FF F6 is 0xFFF6, read
// as -10.
int32_t iAP2SessionPacketGetInt16(const uint8_t* src, int32_t, int16_t* out) {
  *out = int16_t(uint16_t((src[0] << 8) | src[1]));
  return 2;
}

// calloc leaves data null and length 0, so iAP2SessionPacketDestroy also works on a packet that
// never got a buffer. The link is only referenced and is not freed with the packet.
iAP2SessionPacket* iAP2SessionPacketCreate(iAP2Link_st* link, uint8_t sessionId) {
  auto* packet = static_cast<iAP2SessionPacket*>(calloc(1, sizeof(iAP2SessionPacket)));
  if (packet == nullptr) return nullptr;
  packet->link = link;
  packet->sessionId = sessionId;
  return packet;
}

// The packet owns data, which must therefore come from malloc, as it does in makePacket.
void iAP2SessionPacketDestroy(iAP2SessionPacket* packet) {
  if (packet == nullptr) return;
  free(packet->data);
  free(packet);
}

// Start bytes at 0 and 1, length at 2, id at 4. msgLen counts this header as well as the
// parameters.
int32_t iAP2SessionPacketInitHeader(uint8_t* dest, uint16_t msgId, uint16_t msgLen) {
  dest[0] = IAP2_MSG_START;
  dest[1] = IAP2_MSG_START;
  iAP2SessionPacketCpUint16ToUint8Be(msgLen, dest + 2);
  iAP2SessionPacketCpUint16ToUint8Be(msgId, dest + 4);
  return IAP2_MSG_HEADER_LEN;
}

// Rewrites only the length at offset 2; start bytes and id stay as they were.
void iAP2SessionPacketSetHeaderLen(uint8_t* msg, uint16_t msgLen) {
  iAP2SessionPacketCpUint16ToUint8Be(msgLen, msg + 2);
}

// paramLen must already include these header bytes: 2 data bytes need a paramLen of 6.
int32_t iAP2SessionPacketSetParamHeader(uint8_t* dest, uint16_t paramId, uint16_t paramLen) {
  iAP2SessionPacketCpUint16ToUint8Be(paramLen, dest);
  iAP2SessionPacketCpUint16ToUint8Be(paramId, dest + 2);
  return IAP2_PARAM_HEADER_LEN;
}

// Table order is the order on the wire. The result is the number of bytes used: 0 for a null or
// empty table or one with no marked entry, -1 as soon as one entry fails, when dest may already
// hold the entries before it.
int32_t iAP2SessionPacketSetParamListArray(iAP2SessionPacketParam_st* table, int32_t count,
                                           uint8_t* dest, int32_t room, void* session,
                                           uint8_t sizeOnly) {
  if (table == nullptr || count < 1) return 0;
  if (!sizeOnly && dest == nullptr) return -1;
  int32_t offset = 0;
  for (int32_t i = 0; i < count; ++i) {
    if (table[i].used == 0) continue;
    offset = writeParam(table[i], dest, room, offset, session, sizeOnly);
    if (offset < 0) return -1;
  }
  return offset;
}

// Like iAP2SessionPacketSetParamListArray, except that one entry may be written several times in a
// row. start is called before the first instance and remaining after each one, and the loop stays
// on the entry until the answer is 0. If remaining gives 2, 1, 0, the entry is written three
// times.
int32_t iAP2SessionPacketSetParamListArrayForMulti(iAP2SessionPacketParamForMulti_st* table,
                                                   int32_t count, uint8_t* dest, int32_t room,
                                                   void* session, uint8_t sizeOnly,
                                                   const char* name) {
  if (table == nullptr || count < 1) return 0;
  if (!sizeOnly && dest == nullptr) return -1;
  int32_t offset = 0;
  int32_t i = 0;
  bool firstInstance = true;
  while (i < count) {
    iAP2SessionPacketParamForMulti_st& e = table[i];
    // Only the value 1 marks an entry here, while the plain list takes anything except 0.
    if (e.used != 1) {
      ++i;
      firstInstance = true;
      continue;
    }
    int32_t repeat = 0;
    // start runs again in the write pass, which lets the callbacks return to their first item
    // after the size pass has stepped through them all.
    if (firstInstance && e.start != nullptr) repeat = e.start(session, sizeOnly);
    firstInstance = false;
    offset = writeParam(e, dest, room, offset, session, sizeOnly);
    if (offset < 0) {
      IAP2_LOGD(" %s %d (%s) id %d does not fit", __func__, __LINE__, name ? name : "", e.id);
      return -1;
    }
    // When both are set, the answer of remaining replaces the one from start.
    if (e.remaining != nullptr) repeat = e.remaining(session, sizeOnly);
    if (repeat == 0) {
      ++i;
      firstInstance = true;
    }
  }
  return offset;
}

// The two unnamed buffer arguments are ignored, since makePacket allocates its own buffer. The
// caller owns the returned packet and gets null on failure.
iAP2SessionPacket* iAP2SessionPacketMakePacketUsingParamList(
    iAP2Link_st* link, uint8_t sessionId, uint8_t*, uint32_t, uint16_t msgId,
    iAP2SessionPacketParam_st* table, int32_t count, const char* name) {
  void* session = sessionForLink(link);
  return makePacket(link, sessionId, msgId, name, [&](uint8_t* dest, int32_t room, uint8_t sizeOnly) {
    return iAP2SessionPacketSetParamListArray(table, count, dest, room, session, sizeOnly);
  });
}

iAP2SessionPacket* iAP2SessionPacketMakePacketUsingParamListForMulti(
    iAP2Link_st* link, uint8_t sessionId, uint8_t*, uint32_t, uint16_t msgId,
    iAP2SessionPacketParamForMulti_st* table, int32_t count, const char* name) {
  void* session = sessionForLink(link);
  return makePacket(link, sessionId, msgId, name, [&](uint8_t* dest, int32_t room, uint8_t sizeOnly) {
    return iAP2SessionPacketSetParamListArrayForMulti(table, count, dest, room, session, sizeOnly,
                                                      name);
  });
}

// Clears the marks only; ids, types and callbacks stay, so the same table can be parsed into
// again.
void iAP2SessionPacketInitParamList(iAP2SessionPacketParam_st* table, int32_t count) {
  if (table == nullptr) return;
  for (int32_t i = 0; i < count; ++i) table[i].used = 0;
}

// data must begin at a parameter, not at the message header, and must outlive the cursor because
// nothing is copied.
int8_t iAP2SessionPacketGetHeader(iAP2SessionPacketCursor* cursor, const uint8_t* data,
                                  uint32_t length) {
  if (cursor == nullptr || data == nullptr || length == 0) return 0;
  cursor->total = length;
  cursor->consumed = 0;
  cursor->start = data;
  cursor->current = data;
  return 1;
}

// Returns a pointer into the message, valid as long as that buffer. Null means either the end or
// malformed data; only malformed data sets error, and nothing here clears it, so the caller starts
// it at 0. A parameter without data still gives a non-null pointer, with dataLen 0.
uint8_t* iAP2SessionPacketGetParam(iAP2SessionPacketCursor* cursor,
                                   iAP2SessionPacketParamInfo* info, uint8_t* error) {
  if (cursor == nullptr || cursor->start == nullptr || cursor->total == 0 ||
      cursor->consumed >= cursor->total || cursor->current >= cursor->start + cursor->total) {
    return nullptr;
  }
  size_t left = size_t(cursor->start + cursor->total - cursor->current);
  if (left < IAP2_PARAM_HEADER_LEN) {
    IAP2_LOGD(" %s(%d) invalid parameter length id =0x%x processedLen =%d paramLen = %d "
              "payloadLen = %d",
              __func__, __LINE__, 0, cursor->consumed, int(left), cursor->total);
    if (error != nullptr) *error = 1;
    return nullptr;
  }
  uint16_t paramLen = 0;
  uint16_t paramId = 0;
  iAP2SessionPacketGetUint16(cursor->current, 2, &paramLen);
  iAP2SessionPacketGetUint16(cursor->current + 2, 2, &paramId);
  cursor->consumed += paramLen;
  // paramLen counts its own header, so less than 4 is malformed; accepting 0 would leave the
  // cursor in place and keep the caller looping. The bytes 00 06 00 03 00 C8 give id 3 and dataLen
  // 2, and move the cursor by 6.
  if (cursor->consumed > cursor->total || paramLen < IAP2_PARAM_HEADER_LEN) {
    IAP2_LOGD(" %s(%d) invalid parameter length id =0x%x processedLen =%d paramLen = %d "
              "payloadLen = %d",
              __func__, __LINE__, paramId, cursor->consumed, paramLen, cursor->total);
    if (error != nullptr) *error = 1;
    return nullptr;
  }
  uint8_t* data = const_cast<uint8_t*>(cursor->current) + IAP2_PARAM_HEADER_LEN;
  cursor->current += paramLen;
  if (info != nullptr) {
    info->id = paramId;
    info->dataLen = uint32_t(paramLen - IAP2_PARAM_HEADER_LEN);
  }
  return data;
}

// The result is 0 in every case; callers learn what arrived from the used marks and from what the
// callbacks stored. Parameters ahead of a malformed one have already taken effect when parsing
// stops.
int32_t iAP2SessionPacketParseParamList(iAP2SessionPacketParam_st* table, int32_t count,
                                        uint8_t* data, int32_t length, void* session,
                                        const char* name) {
  if (name == nullptr) name = "";
  // Comes before the length test so that an empty message does not keep marks from an earlier
  // parse.
  iAP2SessionPacketInitParamList(table, count);
  if (length < 1) return 0;
  iAP2SessionPacketCursor cursor{};
  if (!iAP2SessionPacketGetHeader(&cursor, data, uint32_t(length))) {
    IAP2_LOGD(" %s(%d) invalid packet header (%s)", __func__, __LINE__, name);
    return 0;
  }
  int64_t remaining = length;
  uint8_t error = 0;
  iAP2SessionPacketParamInfo info{};
  while (uint8_t* value = iAP2SessionPacketGetParam(&cursor, &info, &error)) {
    remaining -= info.dataLen;
    if (remaining < 0) {
      IAP2_LOGD(" %s(%d) invalid packet (%s last parameter =%d)", __func__, __LINE__, name,
                info.id);
      break;
    }
    iAP2SessionPacketParam_st* entry = nullptr;
    for (int32_t i = 0; table != nullptr && i < count; ++i) {
      if (table[i].id == info.id) {
        entry = &table[i];
        break;
      }
    }
    if (entry == nullptr) {
      IAP2_LOGD(" %s(%d) (%s) invalid parameter =%d", __func__, __LINE__, name, info.id);
      continue;
    }
    // The mark says that the id was present, not that its callback accepted the value. An id sent
    // twice runs the callback twice, so a later value can replace an earlier one.
    entry->used = 1;
    if (entry->callback != nullptr) {
      entry->callback(value, int32_t(info.dataLen), entry->type, session, 0, info.id);
    }
  }
  if (error) {
    IAP2_LOGD(" %s(%d) invalid packet (%s)", __func__, __LINE__, name);
    // The dump needs a real iAP2ControlSession_t, although the callbacks see session as an untyped
    // pointer.
    iAP2CtrlSess_LogDump(static_cast<iAP2ControlSession_t*>(session), data, uint32_t(length));
  }
  return 0;
}

// Same walk as iAP2SessionPacketParseParamList, but without logs: unknown ids are skipped, and a
// malformed parameter just ends the loop.
int32_t iAP2SessionPacketParseParamListWithParamID(iAP2SessionPacketParam_st* table,
                                                   int32_t count, uint8_t* data, int32_t length,
                                                   void* session) {
  iAP2SessionPacketInitParamList(table, count);
  if (length < 1) return 0;
  iAP2SessionPacketCursor cursor{};
  if (!iAP2SessionPacketGetHeader(&cursor, data, uint32_t(length))) return 0;
  uint8_t error = 0;
  iAP2SessionPacketParamInfo info{};
  while (uint8_t* value = iAP2SessionPacketGetParam(&cursor, &info, &error)) {
    for (int32_t i = 0; table != nullptr && i < count; ++i) {
      if (table[i].id != info.id) continue;
      table[i].used = 1;
      if (table[i].callback != nullptr) {
        table[i].callback(value, int32_t(info.dataLen), table[i].type, session, 0, info.id);
      }
      break;
    }
  }
  return 0;
}

// Returns 0 when the value is refused. Numbers are converted to host order in a local and then
// copied with memcpy, so dest needs no particular alignment.
int32_t iAP2SessionPacketParseDataByType(const uint8_t* data, int32_t dataLen, uint16_t type,
                                         void* dest, int32_t destSize) {
  if (data == nullptr || dest == nullptr || dataLen < 1 || type > kiAP2ParamTypeUtf8) return 0;
  // A value shorter than its type, or a destination too small for it, is
  // refused rather than read or written past its end.
  auto fits = [&](int32_t width) { return dataLen >= width && destSize >= width; };
  switch (type) {
    case kiAP2ParamTypeInt8:
    case kiAP2ParamTypeUint8:
    case kiAP2ParamTypeEnum:
    case kiAP2ParamTypeBool:
      if (!fits(1)) return 0;
      memcpy(dest, data, 1);
      return 1;
    case kiAP2ParamTypeInt16: {
      if (!fits(2)) return 0;
      int16_t v;
      iAP2SessionPacketGetInt16(data, dataLen, &v);
      memcpy(dest, &v, 2);
      return 2;
    }
    case kiAP2ParamTypeUint16: {
      if (!fits(2)) return 0;
      uint16_t v;
      iAP2SessionPacketGetUint16(data, dataLen, &v);
      memcpy(dest, &v, 2);
      return 2;
    }
    // Signed and unsigned share a case because the bits are the same; the caller's type gives them
    // their sign.
    case kiAP2ParamTypeInt32:
    case kiAP2ParamTypeUint32: {
      if (!fits(4)) return 0;
      uint32_t v;
      iAP2SessionPacketGetUint32(data, dataLen, &v);
      memcpy(dest, &v, 4);
      return 4;
    }
    case kiAP2ParamTypeInt64:
    case kiAP2ParamTypeUint64: {
      if (!fits(8)) return 0;
      uint64_t v;
      iAP2SessionPacketGetUint64(data, dataLen, &v);
      memcpy(dest, &v, 8);
      return 8;
    }
    default: {  // utf8: always left NUL-terminated
      // Up to its NUL, as valid UTF-8, a value too long for dest cut on a
      // whole character: the device's bytes are handed on as text.
      if (destSize < 1) return 0;
      // The text ends at the first NUL or at dataLen, so the sender need not terminate it: the
      // five bytes 41 42 00 43 44 give n = 2.
      const void* z = memchr(data, 0, size_t(dataLen));
      size_t n = z ? size_t(static_cast<const uint8_t*>(z) - data) : size_t(dataLen);
      hu_utf8_fix(reinterpret_cast<const char*>(data), n, static_cast<char*>(dest),
                  size_t(destSize));
      // This is the smaller of the two sizes, not the length of the text: the same five bytes with
      // a 16-byte dest return 5.
      return dataLen < destSize ? dataLen : destSize;
    }
  }
}

}  // extern "C"
