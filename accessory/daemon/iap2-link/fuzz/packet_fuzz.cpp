// Fuzz target of the iAP2 packet parser as the link feeds it: bytes arrive in
// reads of varying size (the first input byte sets the pattern), each
// finished packet is taken apart as the link would (SYN parameters, the
// missing list of an EAK) and a fresh receive buffer starts; after a detect
// or a stop without progress the parser starts over one byte further on.
#include <iap2link/iAP2LinkSyn.h>
#include <iap2link/iAP2Packet.h>
#include <hu/logcapture.h>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hu::log_set_stderr(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 16)) return 0;
  unsigned pattern = data[0];
  const uint8_t* b = data + 1;
  uint32_t left = (uint32_t)(size - 1);
  const uint32_t maxLen = (data[0] & 1) ? 4096 : 0;  // 0: the parser's default
  iAP2Packet* p = iAP2PacketCreateRecvBuffer(65535);
  uint32_t errors = 0, starts = 0;
  while (left) {
    uint32_t n = 1 + (pattern = pattern * 33 + 7) % 97;
    if (n > left) n = left;
    uint8_t detect = 0;
    uint32_t used = iAP2PacketFeedBytes(b, n, p, maxLen, &detect, &errors, &starts);
    if (used > n) abort();
    bool restart = false;
    if (p->state == kiAP2PacketParseStateFINISH) {
      if (p->packetLen < 9 || iAP2PacketPayloadLen(p) > p->packetLen) abort();
      const char* name = iAP2PacketName(p);
      (void)name;
      iAP2LinkSynParams params;
      iAP2LinkSynParamsDecode(iAP2PacketPayload(p), iAP2PacketPayloadLen(p), &params);
      uint32_t missing = 0;
      uint8_t* list = iAP2PacketMissingList(p, (uint8_t)(pattern & 0x7F), &missing);
      if (list) iAP2BuffPoolReturn(nullptr, list);
      restart = true;
    } else if (p->state == kiAP2PacketParseStateDETECT || p->state == kiAP2PacketParseStateDETECTBAD) {
      restart = true;
    } else if (used == 0) {
      used = 1;  // a bad length: skip a byte and look for the next start
      restart = true;
    }
    if (restart) {
      iAP2PacketDelete(p);
      p = iAP2PacketCreateRecvBuffer(65535);
    }
    b += used;
    left -= used;
  }
  iAP2PacketDelete(p);
  return 0;
}
