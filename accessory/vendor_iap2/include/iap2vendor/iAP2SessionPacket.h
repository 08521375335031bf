/*
 * Defines the contract between the message codec and the feature sources that fill it. A sender
 * copies a constant parameter table, passes it to a make function with a message id, and gets back
 * a packet that owns its bytes, or null. A receiver passes a table to a parse function, and the
 * row callbacks pick the values out of the payload. Both directions share one callback type, so
 * the session pointer handed in must be the record the callbacks cast it to.
 */
#pragma once
// Control message codec: a 6-byte header (0x40 0x40, u16 length, u16 id)
// followed by typed parameters (u16 length, u16 id, data), all big-endian.
// Messages are built from static parameter tables in a size pass, one
// allocation and a write pass; received messages are parsed in place.
#include <iap2vendor/iAP2Host.h>

extern "C" {

// The type tells the codec how wide a value is and tells a callback how to read it. A none row
// carries no data and counts by its presence alone; a group row holds further parameters, which
// its callback writes or parses with a table of its own.
enum {
  kiAP2ParamTypeInt8 = 0,
  kiAP2ParamTypeInt16 = 1,
  kiAP2ParamTypeInt32 = 2,
  kiAP2ParamTypeInt64 = 3,
  kiAP2ParamTypeUint8 = 4,
  kiAP2ParamTypeUint16 = 5,
  kiAP2ParamTypeUint32 = 6,
  kiAP2ParamTypeUint64 = 7,
  kiAP2ParamTypeEnum = 8,
  kiAP2ParamTypeBool = 9,
  kiAP2ParamTypeUtf8 = 10,
  kiAP2ParamTypeBlob = 11,
  kiAP2ParamTypeNone = 12,
  kiAP2ParamTypeGroup = 13,
};

#define IAP2_MSG_START 0x40
#define IAP2_MSG_HEADER_LEN 6
// The length field of a parameter counts these four bytes too, so a one-byte value is announced as
// 5 and a parameter without data as 4.
#define IAP2_PARAM_HEADER_LEN 4

// Building: (destination, room, type, session record, size-only, parameter id)
// -> data bytes written (or that would be written), -1 when it does not fit.
// Parsing: (data, data length, type, session record, 0, parameter id).
typedef int32_t (*iAP2SessionPacketParamCb)(uint8_t* data, int32_t len, uint16_t type,
                                            void* session, uint8_t sizeOnly, uint16_t paramId);
// Repeated parameters: (session record, size-only) -> count.
typedef int32_t (*iAP2SessionPacketMultiCb)(void* session, uint8_t sizeOnly);

typedef struct iAP2SessionPacketParam_st {
  // A row to be sent starts at 1. Receive tables start at 0 and the parser marks the rows it
  // meets, which is why a table has to be a fresh copy for each message.
  uint16_t used;
  uint16_t id;
  uint16_t type;
  uint16_t fixedLen;
  // Null, with a zero fixedLen, in rows whose value comes from the callback.
  const void* fixedData;
  iAP2SessionPacketParamCb callback;
} iAP2SessionPacketParam_st;

// Begins with the same six fields as the plain row, but the two structs differ in size, so a table
// of one kind cannot be passed where the other is expected.
typedef struct iAP2SessionPacketParamForMulti_st {
  uint16_t used;
  uint16_t id;
  uint16_t type;
  uint16_t fixedLen;
  const void* fixedData;
  iAP2SessionPacketParamCb callback;
  iAP2SessionPacketMultiCb start;
  iAP2SessionPacketMultiCb remaining;
} iAP2SessionPacketParamForMulti_st;

typedef struct iAP2SessionPacket {
  iAP2Link_st* link;
  uint8_t* data;  // owned
  uint32_t length;
  uint8_t sessionId;
} iAP2SessionPacket;

typedef struct iAP2SessionPacketCursor {
  uint32_t total;
  uint32_t consumed;
  // Points into the received buffer rather than a copy, so that buffer must stay valid and
  // unchanged while the cursor is in use.
  const uint8_t* start;
  const uint8_t* current;
} iAP2SessionPacketCursor;

typedef struct iAP2SessionPacketParamInfo {
  uint16_t id;
  uint32_t dataLen;
} iAP2SessionPacketParamInfo;

// Builders of the feature messages share this signature.
typedef iAP2SessionPacket* (*iAP2SessionPacketBuilder)(iAP2Link_st* link, uint8_t sessionId,
                                                       uint8_t* payload, uint32_t payloadLen,
                                                       uint16_t msgId);

// The table is not const, so callers pass a copy of their template. A message without parameters
// is made with a null table and a count of 0.
iAP2SessionPacket* iAP2SessionPacketMakePacketUsingParamList(
    iAP2Link_st* link, uint8_t sessionId, uint8_t* payload, uint32_t payloadLen, uint16_t msgId,
    iAP2SessionPacketParam_st* table, int32_t count, const char* name);
iAP2SessionPacket* iAP2SessionPacketMakePacketUsingParamListForMulti(
    iAP2Link_st* link, uint8_t sessionId, uint8_t* payload, uint32_t payloadLen, uint16_t msgId,
    iAP2SessionPacketParamForMulti_st* table, int32_t count, const char* name);
// Writes the parameters without a message header, so a group callback can use it for its contents.
// In the size pass dest may be null, and a negative result means failure.
int32_t iAP2SessionPacketSetParamListArray(iAP2SessionPacketParam_st* table, int32_t count,
                                           uint8_t* dest, int32_t room, void* session,
                                           uint8_t sizeOnly);
int32_t iAP2SessionPacketSetParamListArrayForMulti(iAP2SessionPacketParamForMulti_st* table,
                                                   int32_t count, uint8_t* dest, int32_t room,
                                                   void* session, uint8_t sizeOnly,
                                                   const char* name);
iAP2SessionPacket* iAP2SessionPacketCreate(iAP2Link_st* link, uint8_t sessionId);
void iAP2SessionPacketDestroy(iAP2SessionPacket* packet);
// The length field is 16 bits wide, so a message cannot announce more than 65535 bytes.
int32_t iAP2SessionPacketInitHeader(uint8_t* dest, uint16_t msgId, uint16_t msgLen);
void iAP2SessionPacketSetHeaderLen(uint8_t* msg, uint16_t msgLen);
int32_t iAP2SessionPacketSetParamHeader(uint8_t* dest, uint16_t paramId, uint16_t paramLen);

int32_t iAP2SessionPacketParseParamList(iAP2SessionPacketParam_st* table, int32_t count,
                                        uint8_t* data, int32_t length, void* session,
                                        const char* name);
// Suits bare parameters such as the inside of a group; session is passed on to the row callbacks.
int32_t iAP2SessionPacketParseParamListWithParamID(iAP2SessionPacketParam_st* table,
                                                   int32_t count, uint8_t* data, int32_t length,
                                                   void* session);
void iAP2SessionPacketInitParamList(iAP2SessionPacketParam_st* table, int32_t count);
int8_t iAP2SessionPacketGetHeader(iAP2SessionPacketCursor* cursor, const uint8_t* data,
                                  uint32_t length);
uint8_t* iAP2SessionPacketGetParam(iAP2SessionPacketCursor* cursor,
                                   iAP2SessionPacketParamInfo* info, uint8_t* error);
// Returns the number of bytes stored in dest. Callers compare it with the size of the type, 2 for
// a uint16, to detect a value that is too short.
int32_t iAP2SessionPacketParseDataByType(const uint8_t* data, int32_t dataLen, uint16_t type,
                                         void* dest, int32_t destSize);

// Returns the bytes written, which lets a build callback return it directly. There is no room
// argument, so the caller must check the space first.
int32_t iAP2SessionPacketCpUint16ToUint8Be(uint16_t value, uint8_t* dest);
int32_t iAP2SessionPacketCpUint32ToUint8Be(uint32_t value, uint8_t* dest);
int32_t iAP2SessionPacketCpUint64ToUint8Be(uint64_t value, uint8_t* dest);
int32_t iAP2SessionPacketCpUint8BeToUint64(uint64_t* out, const uint8_t* src);
int32_t iAP2SessionPacketGetUint64(const uint8_t* src, int32_t length, uint64_t* out);
// The signed 64-bit and 32-bit readers deliver through an unsigned variable, which the caller has
// to convert; the 16-bit one delivers an int16_t.
int32_t iAP2SessionPacketGetInt64(const uint8_t* src, int32_t length, uint64_t* out);
int32_t iAP2SessionPacketGetUint32(const uint8_t* src, int32_t length, uint32_t* out);
int32_t iAP2SessionPacketGetInt32(const uint8_t* src, int32_t length, uint32_t* out);
int32_t iAP2SessionPacketGetUint16(const uint8_t* src, int32_t length, uint16_t* out);
int32_t iAP2SessionPacketGetInt16(const uint8_t* src, int32_t length, int16_t* out);

}  // extern "C"
