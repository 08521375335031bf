/*
 * Builds, seals and parses the packets of the link, and works out from an EAK which packets must
 * be sent again. A packet to send is laid out by iAP2PacketBuild without checksums, which
 * iAP2PacketSealHeader adds once the contents are final. On the receiving side iAP2PacketFeedBytes
 * moves a packet through its parse states as bytes arrive, keeping all progress in the packet
 * itself. Each packet owns its byte buffer, and iAP2PacketDelete releases both.
 */
#include "iap2link/iAP2Packet.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "iap2link/iAP2Link.h"
#include "iap2link/iAP2Log.h"

// Shaped like packets with 0x55 as second byte. Their length fields read as 0x0200 and 0x0400,
// which is why the parser gives those two lengths special treatment.
const uint8_t kiAP2DetectSeq[6] = {0xFF, 0x55, 0x02, 0x00, 0xEE, 0x10};
const uint8_t kiAP2DetectBadAckSeq[8] = {0xFF, 0x55, 0x04, 0x00, 0x02, 0x04, 0xEE, 0x08};

namespace {

// 128 is the default maxPacketSize; 10 bytes go to the nine-byte header and the payload checksum.
const uint32_t kDefaultPayload = 128 - 10;

uint32_t recvBufferLen(const iAP2Link* link) {
  uint32_t payload = link ? iAP2LinkMaxPayloadForDevice(link) : kDefaultPayload;
  // Without a link this is 2 * 118 = 236 bytes plus header and checksum.
  return 2 * payload + kIAP2PacketHeaderLen + kIAP2PacketChksumLen;
}

// NULL when memory is short: the packet it was for is lost, as on the wire.
iAP2Packet* allocPacket(iAP2Link* link, uint8_t pool, uint32_t bufferLen) {
  auto* p = (iAP2Packet*)iAP2Alloc(sizeof(iAP2Packet), "a packet");
  uint8_t* data = p ? (uint8_t*)iAP2Alloc(bufferLen, "a packet's bytes") : nullptr;
  // Covers failure of either allocation; free accepts the NULL left when the first one failed.
  if (!data) {
    free(p);
    return nullptr;
  }
  p->link = link;
  p->bufferLen = bufferLen;
  p->pckData = data;
  p->timer = kiAP2TimerIdNone;
  p->state = kiAP2PacketParseStateSOP1;
  if (pool == kiAP2BuffPoolTypeSend) p->flags |= kiAP2PacketFlagFromSendPool;
  return p;
}

// Only parse progress is cleared; the buffer, link and timer stay, so the same packet can take the
// next bytes.
void resetParse(iAP2Packet* p) {
  p->state = kiAP2PacketParseStateSOP1;
  p->recvLen = 0;
  p->dataLen = 0;
  p->packetLen = 0;
}

}  // namespace

// Returns the value that brings the byte sum to 0 modulo 256. For FF 5A the sum is 0x159, cut to
// 0x59, and the result is 0xA7.
uint8_t iAP2PacketChecksum(const uint8_t* buf, uint32_t len) {
  if (!buf || len == 0) {
    IAP2LOG_ERROR("%s:%d NULL buffer(%p) pointer or nothing to copy (len=%u)!\n", __FUNCTION__,
                  __LINE__, buf, len);
    return 0;
  }
  uint8_t sum = 0;
  for (uint32_t i = 0; i < len; i++) sum = (uint8_t)(sum + buf[i]);
  return (uint8_t)(0x100 - sum);
}

// A receive packet is sized from the link and ignores payloadLen. A send packet gets the link's
// full send payload, or more if payloadLen is larger.
iAP2Packet* iAP2PacketAlloc(iAP2Link* link, uint8_t pool, uint32_t payloadLen) {
  if (pool == kiAP2BuffPoolTypeRecv) return allocPacket(link, pool, recvBufferLen(link));
  uint32_t capacity = link ? iAP2LinkMaxSendPayload(link) : payloadLen;
  if (payloadLen > capacity) capacity = payloadLen;
  if (payloadLen + 10 > 0xFFFF)
    printf("\n\n\t\t WARNING: __iAP2BuffPoolGetSendPacket allocate size = %d\n\n\n",
           (int)(payloadLen + 10));
  return allocPacket(link, pool, capacity + kIAP2PacketHeaderLen + kIAP2PacketChksumLen);
}

iAP2Packet* iAP2PacketCreateEmptyRecvPacket(iAP2Link* link) {
  return iAP2PacketAlloc(link, kiAP2BuffPoolTypeRecv, 0);
}

iAP2Packet* iAP2PacketCreateRecvBuffer(uint32_t bufferLen) {
  // The parser stores the header bytes before it compares the packet length with the buffer, so a
  // smaller buffer would be overrun.
  if (bufferLen < kIAP2PacketHeaderLen) bufferLen = kIAP2PacketHeaderLen;
  return allocPacket(nullptr, kiAP2BuffPoolTypeRecv, bufferLen);
}

void iAP2PacketDelete(iAP2Packet* p) {
  if (!p) return;
  // The timer must go before the memory does, or it could still fire for a packet that has been
  // freed.
  if (p->timer != kiAP2TimerIdNone && p->link && p->link->mainTimer)
    iAP2TimerCancel(p->link->mainTimer, p->timer);
  // Taken here, so the caller must not already hold the log lock.
  iAP2LogLock();
  free(p->pckData);
  memset(p, 0, sizeof *p);
  free(p);
  iAP2LogUnlock();
}

// Returns a packet the caller must release with iAP2PacketDelete, or NULL when memory is short.
// Both checksums are still zero, so iAP2PacketSealHeader has to run before the bytes are sent.
iAP2Packet* iAP2PacketBuild(iAP2Link* link, uint8_t control, uint8_t seq, uint8_t ack,
                            uint8_t session, const uint8_t* payload, uint32_t payloadLen,
                            uint8_t pool) {
  iAP2Packet* p = iAP2PacketAlloc(link, pool, payloadLen);
  if (!p) return nullptr;
  // An empty payload has no checksum byte either, so the packet is the bare 9-byte header; 20
  // payload bytes make 30, stored as 00 1E.
  uint32_t total = payloadLen ? payloadLen + 10 : 9;
  p->packetLen = (uint16_t)total;
  uint8_t* b = p->pckData;
  b[0] = 0xFF;
  b[1] = 0x5A;
  b[2] = (uint8_t)(total >> 8);
  b[3] = (uint8_t)total;
  b[4] = control;
  b[5] = seq;
  b[6] = ack;
  b[7] = session;
  b[8] = 0;
  // A length with a NULL payload is allowed: the space is reserved and stays zero for the caller
  // to fill.
  if (payloadLen && payload) memcpy(b + 9, payload, payloadLen);
  p->dataLen = payloadLen;
  p->state = kiAP2PacketParseStateFINISH;
  p->retransmitCount = 0;
  p->timer = kiAP2TimerIdNone;
  p->cb = nullptr;
  p->cbContext = nullptr;
  return p;
}

iAP2Packet* iAP2PacketCreateData(iAP2Link* link, uint8_t seq, uint8_t ack, const uint8_t* payload,
                                 uint32_t payloadLen, uint8_t session) {
  return iAP2PacketBuild(link, kIAP2PacketACK, seq, ack, session, payload, payloadLen,
                         kiAP2BuffPoolTypeSend);
}

iAP2Packet* iAP2PacketCreateACK(iAP2Link* link, uint8_t seq, uint8_t ack) {
  // An ACK is a data packet without payload, so only its length of 9 tells the two apart.
  return iAP2PacketCreateData(link, seq, ack, nullptr, 0, 0);
}

iAP2Packet* iAP2PacketCreateEAK(iAP2Link* link, uint8_t seq, uint8_t ack, uint32_t n) {
  // The payload is left zeroed (a new packet's bytes are) for the caller's list.
  return iAP2PacketBuild(link, kIAP2PacketEAK | kIAP2PacketACK, seq, ack, 0, nullptr, n,
                         kiAP2BuffPoolTypeSend);
}

iAP2Packet* iAP2PacketCreateSYN(iAP2Link* link, uint8_t seq, int hasAck, uint8_t ack,
                                const iAP2LinkSynParams* params, uint8_t version) {
  // Sized for the largest session count, because the encoder writes without knowing how much room
  // it has.
  uint8_t payload[kIAP2PacketSynPayloadMin + 3 * kIAP2LinkMaxSessions];
  uint32_t n = iAP2LinkSynParamsEncode(params, version, payload);
  return iAP2PacketBuild(link, hasAck ? (kIAP2PacketSYN | kIAP2PacketACK) : kIAP2PacketSYN, seq,
                         hasAck ? ack : 0, 0, payload, n, kiAP2BuffPoolTypeSend);
}

// Run this again after any change to the header or payload, since both checksums are computed from
// the bytes as they are now. Returns the packet's own buffer, which the caller must not free.
uint8_t* iAP2PacketSealHeader(iAP2Packet* p) {
  if (!p) {
    IAP2LOG_ERROR("%s:%d NULL packet pointer!\n", __FUNCTION__, __LINE__);
    return nullptr;
  }
  uint8_t* b = p->pckData;
  b[0] = 0xFF;
  b[1] = 0x5A;
  b[2] = (uint8_t)(p->packetLen >> 8);
  b[3] = (uint8_t)p->packetLen;
  // A length beyond the buffer would make the payload checksum read past its end, so such a packet
  // gets no checksums.
  if (p->packetLen > p->bufferLen) return b;
  b[8] = iAP2PacketChecksum(b, 8);
  uint32_t n = iAP2PacketPayloadLen(p);
  if (n) {
    p->dataChecksum = iAP2PacketChecksum(b + 9, n);
    b[9 + n] = p->dataChecksum;
  } else if (p->packetLen == 10) {
    // A 10-byte packet has a checksum byte but no payload; 0 is the value the parser expects
    // there.
    p->dataChecksum = 0;
    b[9] = 0;
  }
  return b;
}

int iAP2PacketIsHeaderOnlyAck(const iAP2Packet* p) {
  // The mask drops the low three bits, so ACK must be the only flag set among the upper five; a
  // SYN-ACK or EAK does not match.
  return p->packetLen == 9 && (iAP2PacketControl(p) & 0xF8) == kIAP2PacketACK;
}

int iAP2PacketIsData(const iAP2Packet* p) {
  return p->packetLen >= 10 && (iAP2PacketControl(p) & 0xF8) == kIAP2PacketACK;
}

// The order of the tests matters: SYN-ACK and EAK packets carry the ACK bit too, so they must be
// recognised before the plain ACK and DATA cases.
const char* iAP2PacketName(const iAP2Packet* p) {
  uint8_t c = iAP2PacketControl(p);
  if ((c & kIAP2PacketSYN) && (c & kIAP2PacketACK)) return "SYN-ACK";
  if (c & kIAP2PacketSYN) return "SYN";
  if (c & kIAP2PacketEAK) return "EAK";
  if (c & kIAP2PacketRST) return "RST";
  if (c & kIAP2PacketSUS) return "SUS";
  if (!(c & kIAP2PacketACK)) return "UNKNOWN";
  if (p->packetLen < 10) return "ACK";
  return "DATA";
}

const char* iAP2PacketParseStateName(uint8_t s) {
  // Indexed by the parse state's value, so the order must follow the kiAP2PacketParseState
  // constants.
  static const char* const kNames[] = {"SOP1", "SOP2",    "LEN1",       "LEN2",   "CTRL",
                                       "SEQ",  "ACK",     "SESSID",     "CHK",    "PAYLOAD",
                                       "PAYLOADCHK", "FINISH", "DETECT", "DETECTBAD"};
  return s < sizeof kNames / sizeof kNames[0] ? kNames[s] : "?";
}

// Returns how many bytes were used, which can be fewer than len: it stops after a complete packet,
// a detect sequence or a bad length, and the caller passes the rest in again. A packet may be
// split over any number of calls. A packet already finished takes no bytes and gives 0. The
// detect, errors and starts pointers may be NULL, and the counters are added to, not reset.
uint32_t iAP2PacketFeedBytes(const uint8_t* data, uint32_t len, iAP2Packet* p, uint32_t maxLen,
                             uint8_t* detect, uint32_t* errors, uint32_t* starts) {
  if (!data || !p || !p->pckData) return 0;
  uint8_t* buf = p->pckData;
  uint32_t i = 0;
  // Drops the packet being parsed; both users then return, so the caller sees the error before
  // more bytes are read.
  auto badLength = [&]() {
    if (errors) (*errors)++;
    resetParse(p);
  };
  while (i < len && p->state <= kiAP2PacketParseStatePAYLOADCHK) {
    switch (p->state) {
      case kiAP2PacketParseStateSOP1: {
        uint8_t b = data[i++];
        resetParse(p);
        if (b == 0xFF) {
          buf[0] = b;
          p->recvLen = 1;
          p->state = kiAP2PacketParseStateSOP2;
        } else if (b == 0x5A || b == 0x55) {
          buf[1] = b;
          p->recvLen = 1;
          if (starts) (*starts)++;
          p->state = kiAP2PacketParseStateLEN1;
        }
        break;
      }
      case kiAP2PacketParseStateSOP2: {
        uint8_t b = data[i++];
        if (b == 0x5A || b == 0x55) {
          buf[1] = b;
          p->recvLen++;
          if (starts) (*starts)++;
          p->state = kiAP2PacketParseStateLEN1;
        } else if (b != 0xFF) {
          // A further 0xFF keeps this state instead, because it may be the real first byte: FF FF
          // 5A still starts a packet.
          p->state = kiAP2PacketParseStateSOP1;
        }
        break;
      }
      case kiAP2PacketParseStateLEN1:
        buf[2] = data[i++];
        p->recvLen++;
        p->state = kiAP2PacketParseStateLEN2;
        break;
      case kiAP2PacketParseStateLEN2: {
        buf[3] = data[i++];
        p->recvLen++;
        uint32_t plen = (uint32_t)buf[2] << 8 | buf[3];
        bool detectLen = plen == 0x0200 || plen == 0x0400;
        // A maxLen of 0 sets no limit. With maxLen 128 a length of 200 is refused, while 0x0200
        // passes for now because it may belong to a detect sequence.
        bool ok = (maxLen && plen > maxLen) ? detectLen : plen >= kIAP2PacketHeaderLen;
        // Never beyond the buffer; a detect length is checked again before
        // any payload byte would be written.
        if (ok && plen > p->bufferLen && !detectLen) ok = false;
        if (!ok) {
          badLength();
          return i;
        }
        p->packetLen = (uint16_t)plen;
        p->state = kiAP2PacketParseStateCTRL;
        break;
      }
      case kiAP2PacketParseStateCTRL:
        buf[4] = data[i++];
        p->recvLen++;
        p->state = kiAP2PacketParseStateSEQ;
        break;
      case kiAP2PacketParseStateSEQ:
        buf[5] = data[i++];
        p->recvLen++;
        if (buf[0] == 0xFF && buf[1] == 0x55 && p->packetLen == 0x0200 && buf[4] == 0xEE &&
            buf[5] == 0x10) {
          // All six bytes of kiAP2DetectSeq have matched, and the loop ends here because this
          // state lies beyond the payload checksum state.
          p->state = kiAP2PacketParseStateDETECT;
          if (detect) *detect = 1;
        } else {
          p->state = kiAP2PacketParseStateACK;
        }
        break;
      case kiAP2PacketParseStateACK:
        buf[6] = data[i++];
        p->recvLen++;
        p->state = kiAP2PacketParseStateSESSID;
        break;
      case kiAP2PacketParseStateSESSID:
        buf[7] = data[i++];
        p->recvLen++;
        p->state = kiAP2PacketParseStateCHK;
        break;
      case kiAP2PacketParseStateCHK: {
        uint8_t b = data[i++];
        buf[8] = b;
        p->recvLen++;
        uint8_t expect = iAP2PacketChecksum(buf, 8);
        if (b == expect) {
          if (p->packetLen == kIAP2PacketHeaderLen) {
            p->state = kiAP2PacketParseStateFINISH;
          } else if (p->packetLen > p->bufferLen) {
            // Reached when a detect length was let through earlier but the bytes turned out to be
            // an ordinary header; the payload would not fit.
            badLength();
            return i;
          } else {
            p->dataLen = 0;
            p->state = p->packetLen == 10 ? kiAP2PacketParseStatePAYLOADCHK
                                          : kiAP2PacketParseStatePAYLOAD;
          }
        } else if (p->packetLen == 0x0400 && buf[4] == 0x02 && buf[5] == 0x04 && buf[6] == 0xEE &&
                   buf[7] == 0x08) {
          p->state = kiAP2PacketParseStateDETECTBAD;
          if (detect) *detect = 1;
        } else {
          if (errors) (*errors)++;
          IAP2LOG_ERROR("%s:%d Header Checksum Failed! (%xh != %xh)", __FUNCTION__, __LINE__, b,
                        expect);
          iAP2LogLock();
          iAP2LogDataDump("ParseBuffer", buf, kIAP2PacketHeaderLen);
          iAP2LogUnlock();
          // Unlike a bad length, a failed checksum does not return: the search for a new start
          // goes on with the bytes that follow.
          resetParse(p);
        }
        break;
      }
      case kiAP2PacketParseStatePAYLOAD: {
        // Copies whatever part of the payload has arrived. For a 30-byte packet with 12 payload
        // bytes stored, 8 are wanted; if only 5 are left in the input, they are copied and the
        // state stays until the next call.
        uint32_t want = p->packetLen - 10u - p->dataLen;
        uint32_t n = len - i < want ? len - i : want;
        memcpy(buf + 9 + p->dataLen, data + i, n);
        i += n;
        p->dataLen += n;
        p->recvLen += n;
        if (p->dataLen == p->packetLen - 10u) p->state = kiAP2PacketParseStatePAYLOADCHK;
        break;
      }
      case kiAP2PacketParseStatePAYLOADCHK: {
        uint32_t n = p->packetLen - 10u;
        uint8_t b = data[i++];
        buf[9 + n] = b;
        p->recvLen++;
        if (p->recvLen != p->packetLen) break;
        // An empty payload expects 0 directly, since iAP2PacketChecksum would log an error for a
        // zero length.
        uint8_t expect = n ? iAP2PacketChecksum(buf + 9, n) : 0;
        if (b == expect) {
          p->dataChecksum = b;
          p->state = kiAP2PacketParseStateFINISH;
        } else {
          if (errors) (*errors)++;
          IAP2LOG_ERROR(
              "%s:%d Payload Checksum Failed! (%xh != %xh) buffLen=%u seq=%u ack=%u len=%u "
              "control=%xh(%s)",
              __FUNCTION__, __LINE__, b, expect, p->bufferLen, buf[5], buf[6], p->packetLen,
              buf[4], iAP2PacketName(p));
          iAP2LogLock();
          iAP2LogDataDump("ParseBuffer", buf + 9, n);
          iAP2LogUnlock();
          // Must follow the log calls, which still need the packet length this clears.
          resetParse(p);
        }
        break;
      }
      default:
        break;
    }
  }
  return i;
}

// The EAK lists packets that did arrive after its ack number; the result is the numbers skipped
// before the furthest of them. With ack 10, window 5 and a list of 12 and 14, gaps 2 and 4 are
// marked and the result is 11 and 13. Returns NULL with a length of 0 when nothing is missing;
// otherwise the caller gives the list back through iAP2BuffPoolReturn.
uint8_t* iAP2PacketMissingList(iAP2Packet* eak, uint8_t window, uint32_t* outLen) {
  if (outLen) *outLen = 0;
  if (!eak) return nullptr;
  uint8_t ack = iAP2PacketAck(eak);
  uint32_t n = iAP2PacketPayloadLen(eak);
  const uint8_t* data = iAP2PacketPayload(eak);
  // One slot for each possible 8-bit gap, so repeated or unordered entries in the list do no harm.
  bool marked[256] = {};
  uint32_t maxGap = 0;
  for (uint32_t i = 0; i < n; i++) {
    uint8_t gap = iAP2SeqDistance(ack, data[i]);
    // Numbers at the ack itself or beyond the window are ignored, so they cannot stretch the range
    // to resend.
    if (gap >= 1 && gap <= window) {
      marked[gap] = true;
      if (gap > maxGap) maxGap = gap;
      IAP2LOG_DEBUG(
          "%s:%d EAK ack=%u window=%u gap=%u got seq=%u maxGap=%u resultLen=%u data=%p "
          "dataEnd=%p\n",
          __FUNCTION__, __LINE__, ack, window, gap, data[i], maxGap, 0u, data, data + n);
    }
  }
  uint32_t count = 0;
  for (uint32_t g = 1; g <= maxGap; g++)
    if (!marked[g]) count++;
  if (count == 0) return nullptr;
  // Without memory nothing is resent now; the packets' own time-outs resend them.
  auto* out = (uint8_t*)iAP2BuffPoolGet(eak->link, count);
  if (!out) return nullptr;
  uint32_t k = 0;
  for (uint32_t g = 1; g <= maxGap; g++) {
    if (marked[g]) continue;
    // The cast wraps the sequence number: ack 254 with gap 3 gives 1.
    out[k++] = (uint8_t)(ack + g);
    IAP2LOG_DEBUG("%s:%d EAK ack=%u window=%u missing(%d/%d) seq=%u gap=%u maxGap=%u\n",
                  __FUNCTION__, __LINE__, ack, window, (int)k, (int)count, (uint8_t)(ack + g), g,
                  maxGap);
  }
  if (outLen) *outLen = count;
  return out;
}

// No pool is kept: each buffer is a separate zeroed allocation and the link is not used.
void* iAP2BuffPoolGet(iAP2Link*, uint32_t size) { return iAP2Alloc(size, "a buffer"); }

void iAP2BuffPoolReturn(iAP2Link*, void* buffer) {
  if (!buffer) return;
  // Taken here as well, so a buffer must not be returned while the log lock is held.
  iAP2LogLock();
  free(buffer);
  iAP2LogUnlock();
}

void iAP2PacketDebugPrint(const iAP2Packet* p, const char* label) {
  if (!iAP2LogIsEnabled(kiAP2LogTypeData) || !p) return;
  // Keeps the summary line and the byte dump together; iAP2LogDataDump does not lock, so calling
  // it below is fine.
  iAP2LogLock();
  if (p->state == kiAP2PacketParseStateDETECT) {
    iAP2LogPlain(kiAP2LogTypeData, "%s 'DETECT'\n", label ? label : "");
  } else if (p->state == kiAP2PacketParseStateDETECTBAD) {
    iAP2LogPlain(kiAP2LogTypeData, "%s 'DETECT BAD ACK'\n", label ? label : "");
  } else {
    const uint8_t* b = p->pckData;
    iAP2LogPlain(kiAP2LogTypeData,
                 "%s %s ctrl=%02xh%s%s%s%s%s state=%s retx=%u len=%u seq=%u ack=%u sess=%u "
                 "hchk=%02xh pchk=%02xh%s\n",
                 label ? label : "", iAP2PacketName(p), b[4], (b[4] & 0x80) ? " SYN" : "",
                 (b[4] & 0x40) ? " ACK" : "", (b[4] & 0x20) ? " EAK" : "",
                 (b[4] & 0x10) ? " RST" : "", (b[4] & 0x08) ? " SUS" : "",
                 iAP2PacketParseStateName(p->state), p->retransmitCount, p->packetLen, b[5], b[6],
                 b[7], b[8], p->dataChecksum,
                 (p->flags & kiAP2PacketFlagEAKReceived) ? " eak-received" : "");
    // A parsed length can exceed the buffer while a detect sequence is still possible, so the dump
    // stops at the buffer's end.
    uint32_t n = p->packetLen <= p->bufferLen ? p->packetLen : p->bufferLen;
    iAP2LogDataDump(label, b, n);
  }
  iAP2LogUnlock();
}
