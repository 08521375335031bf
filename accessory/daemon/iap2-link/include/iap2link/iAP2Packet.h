#pragma once
// iAP2 link packet: wire format, builders, receive parser, sequence arithmetic.
#include <stddef.h>
#include <stdint.h>

struct iAP2Link;

enum {
  kIAP2PacketSYN = 0x80,
  kIAP2PacketACK = 0x40,
  kIAP2PacketEAK = 0x20,
  kIAP2PacketRST = 0x10,
  kIAP2PacketSUS = 0x08,
};

enum {
  kIAP2PacketHeaderLen = 9,
  kIAP2PacketChksumLen = 1,
  kIAP2PacketSynPayloadMin = 10,
};

enum iAP2PacketParseState {
  kiAP2PacketParseStateSOP1 = 0,
  kiAP2PacketParseStateSOP2,
  kiAP2PacketParseStateLEN1,
  kiAP2PacketParseStateLEN2,
  kiAP2PacketParseStateCTRL,
  kiAP2PacketParseStateSEQ,
  kiAP2PacketParseStateACK,
  kiAP2PacketParseStateSESSID,
  kiAP2PacketParseStateCHK,
  kiAP2PacketParseStatePAYLOAD,
  kiAP2PacketParseStatePAYLOADCHK,
  kiAP2PacketParseStateFINISH,
  kiAP2PacketParseStateDETECT,
  kiAP2PacketParseStateDETECTBAD,
};

// Buffer pools: 0 scratch, 1 send packets, 2 receive packets.
enum iAP2BuffPoolType {
  kiAP2BuffPoolTypeBuff = 0,
  kiAP2BuffPoolTypeSend = 1,
  kiAP2BuffPoolTypeRecv = 2,
};

struct iAP2BuffPool {
  uint8_t type;
  struct iAP2Link* link;
};

enum {
  kiAP2PacketFlagEAKReceived = 0x01,
  kiAP2PacketFlagFromSendPool = 0x02,
  kiAP2PacketFlagMessageTail = 0x04,  // a segment after a message's first
};

// Called once per queued message: sent 1 when its last segment went to the
// transport, 0 when the link dropped it unsent (it gave up or reset with
// the message cut).
typedef void (*iAP2PacketSentCB_t)(struct iAP2Link* link, void* context, int sent);

struct iAP2Packet {
  struct iAP2Link* link;
  uint16_t packetLen;
  uint32_t bufferLen;
  uint32_t dataLen;   // payload bytes held (while parsing: received so far)
  uint32_t recvLen;   // all bytes the parser took for this packet
  uint32_t timeStamp; // ms at the last transmission
  uint8_t dataChecksum;
  uint8_t isACK;
  uint8_t retransmitCount;
  uint8_t timer;      // retransmit timer id, 255 = none
  uint8_t state;      // parse state
  uint8_t flags;
  iAP2PacketSentCB_t cb;
  void* cbContext;
  uint8_t* pckData;   // header, payload, payload checksum
};

extern const uint8_t kiAP2DetectSeq[6];       // FF 55 02 00 EE 10
extern const uint8_t kiAP2DetectBadAckSeq[8]; // FF 55 04 00 02 04 EE 08

uint8_t iAP2PacketChecksum(const uint8_t* buf, uint32_t len);

// Packet allocation from a pool of the link (or plain sizes without a link).
// These and the builders below answer NULL when memory is short (logged).
struct iAP2Packet* iAP2PacketAlloc(struct iAP2Link* link, uint8_t poolType, uint32_t payloadLen);
struct iAP2Packet* iAP2PacketCreateEmptyRecvPacket(struct iAP2Link* link);
// Receive packet with an explicit buffer size (tests, tools).
struct iAP2Packet* iAP2PacketCreateRecvBuffer(uint32_t bufferLen);
// Cancels a held retransmit timer, then returns the packet to its pool.
void iAP2PacketDelete(struct iAP2Packet* packet);

struct iAP2Packet* iAP2PacketBuild(struct iAP2Link* link, uint8_t control, uint8_t seq, uint8_t ack,
                                   uint8_t session, const uint8_t* payload, uint32_t payloadLen,
                                   uint8_t poolType);
struct iAP2Packet* iAP2PacketCreateData(struct iAP2Link* link, uint8_t seq, uint8_t ack,
                                        const uint8_t* payload, uint32_t payloadLen, uint8_t session);
struct iAP2Packet* iAP2PacketCreateACK(struct iAP2Link* link, uint8_t seq, uint8_t ack);
// Payload of n bytes left for the caller to fill.
struct iAP2Packet* iAP2PacketCreateEAK(struct iAP2Link* link, uint8_t seq, uint8_t ack, uint32_t n);
struct iAP2LinkSynParams;
// With hasAck, control 0xC0 and ack; version byte given separately.
struct iAP2Packet* iAP2PacketCreateSYN(struct iAP2Link* link, uint8_t seq, int hasAck, uint8_t ack,
                                       const struct iAP2LinkSynParams* params, uint8_t version);

uint8_t* iAP2PacketSealHeader(struct iAP2Packet* packet);

// Field access.
static inline uint8_t iAP2PacketControl(const struct iAP2Packet* p) { return p->pckData[4]; }
static inline uint8_t iAP2PacketSeq(const struct iAP2Packet* p) { return p->pckData[5]; }
static inline uint8_t iAP2PacketAck(const struct iAP2Packet* p) { return p->pckData[6]; }
static inline uint8_t iAP2PacketSession(const struct iAP2Packet* p) { return p->pckData[7]; }
static inline uint32_t iAP2PacketPayloadLen(const struct iAP2Packet* p) {
  return p->packetLen >= 10 ? p->packetLen - 10u : 0u;
}
static inline uint8_t* iAP2PacketPayload(const struct iAP2Packet* p) { return p->pckData + 9; }
int iAP2PacketIsHeaderOnlyAck(const struct iAP2Packet* p);
int iAP2PacketIsData(const struct iAP2Packet* p);
const char* iAP2PacketName(const struct iAP2Packet* p);
const char* iAP2PacketParseStateName(uint8_t state);

// Parses bytes into packet; returns the bytes consumed. Stops at FINISH,
// DETECT or DETECTBAD, on a bad length (errors raised) or at the end of input.
uint32_t iAP2PacketFeedBytes(const uint8_t* data, uint32_t len, struct iAP2Packet* packet,
                             uint32_t maxPacketLen, uint8_t* detect, uint32_t* errors,
                             uint32_t* starts);

static inline uint8_t iAP2SeqNext(uint8_t s) { return (uint8_t)(s + 1); }
static inline uint8_t iAP2SeqDistance(uint8_t from, uint8_t to) {
  return from == to ? 0 : (uint8_t)(to - from);
}

// Sequence numbers the sender of an EAK still lacks; scratch buffer or NULL.
uint8_t* iAP2PacketMissingList(struct iAP2Packet* eak, uint8_t window, uint32_t* outLen);

// Scratch buffers of the link's pool 0 (plain heap, zeroed; NULL when short).
void* iAP2BuffPoolGet(struct iAP2Link* link, uint32_t size);
void iAP2BuffPoolReturn(struct iAP2Link* link, void* buffer);

// Debug dump at the "DATA" level.
void iAP2PacketDebugPrint(const struct iAP2Packet* p, const char* label);
