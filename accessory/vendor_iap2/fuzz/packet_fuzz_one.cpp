// Fuzz body shared by the libFuzzer target and the corpus replay test.
// Input: a received control message. Every parameter is parsed through a
// table of all type codes (groups recursively) and decoded by type; a message
// that walks cleanly is rebuilt from its parameters and must come out
// byte-identical. The same bytes then reach a control session whole and in
// two pieces, so every message handler takes them apart. Last, a first
// piece whose rest is lost (the bytes announcing more than twice their
// length) and the bytes again: a whole message is never held back behind it.
#include "packet_fuzz_one.h"

#include <iap2vendor/iAP2ControlSession.h>
#include <iap2vendor/iAP2Session.h>
#include <iap2vendor/iAP2SessionHandlers.h>
#include <iap2vendor/iAP2SessionPacket.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

int gDepth = 0;
iAP2SessionPacketParam_st gTable[14];

int32_t decode(uint8_t* data, int32_t len, uint16_t type, void* session, uint8_t, uint16_t) {
  if (type == kiAP2ParamTypeGroup) {
    if (gDepth >= 16) return 0;
    iAP2SessionPacketParam_st nested[14];
    memcpy(nested, gTable, sizeof(nested));
    ++gDepth;
    iAP2SessionPacketParseParamList(nested, 14, data, len, session, "fuzz group");
    --gDepth;
    return 0;
  }
  uint8_t dest[64];
  int32_t sizes[] = {1, 3, 8, 64};
  for (int32_t size : sizes) {
    int32_t n = iAP2SessionPacketParseDataByType(data, len, type, dest, size);
    if (n < 0 || n > len || n > size) abort();
    if (type == kiAP2ParamTypeUtf8 && len >= 1 && memchr(dest, 0, size_t(size)) == nullptr) abort();
  }
  return 0;
}

struct Param {
  uint16_t id;
  const uint8_t* data;
  uint32_t len;
};

int discardSend(iAP2Link_st*, const uint8_t*, uint32_t, uint8_t, void*, iAP2LinkDataSentCB_t) {
  return 1;
}

// One link with a control session (no identification Parcel: every feature
// off, which the handlers do not look at), kept across inputs.
struct ControlLink {
  iAP2Link_st link{};
  iAP2LinkRunLoop_st runLoop{};
  iAP2HostSession_st host{};
  ControlLink() {
    link.context = &runLoop;
    runLoop.context = &host;
    runLoop.link = &link;
    link.numSessionInfo = 1;
    link.sessionInfo[0] = {1, kiAP2SessionTypeControl, 1};
    host.interface.iAP2LinkQueueSendData = discardSend;
    host.controlSession = iAP2ControlSessionCreate(nullptr, &runLoop, nullptr);
  }
};

void feed(ControlLink& c, const uint8_t* bytes, size_t size) {
  auto* copy = static_cast<uint8_t*>(malloc(size));
  memcpy(copy, bytes, size);
  iAP2ControlSessionHandleMsg(&c.link, copy, uint32_t(size), 1);
  free(copy);
}

bool collecting(ControlLink& c) {
  return c.host.pool.buffer != nullptr && c.host.pool.count < c.host.pool.capacity;
}

}  // namespace

void iap2vendor_packet_fuzz_one(const uint8_t* input, size_t size) {
  if (size < 6 || size > 0xFFFF) return;
  // Exact-size heap copy: any over-read is a sanitizer report.
  auto* msg = static_cast<uint8_t*>(malloc(size));
  memcpy(msg, input, size);
  uint8_t* params = msg + 6;
  int32_t paramsLen = int32_t(size - 6);

  for (uint16_t t = 0; t < 14; ++t) gTable[t] = {0, t, t, 0, nullptr, decode};
  iAP2SessionPacketParseParamList(gTable, 14, params, paramsLen, nullptr, "fuzz");
  iAP2SessionPacketParseParamListWithParamID(gTable, 14, params, paramsLen, nullptr);

  iAP2SessionPacketCursor cursor{};
  std::vector<Param> seen;
  uint8_t error = 0;
  if (iAP2SessionPacketGetHeader(&cursor, params, uint32_t(paramsLen))) {
    iAP2SessionPacketParamInfo info{};
    while (const uint8_t* d = iAP2SessionPacketGetParam(&cursor, &info, &error)) {
      if (d < params || d + info.dataLen > msg + size) abort();
      seen.push_back({info.id, d, info.dataLen});
    }
  }
  bool wellFormed = msg[0] == 0x40 && msg[1] == 0x40 && size_t((msg[2] << 8) | msg[3]) == size &&
                    !error;
  if (wellFormed) {
    std::vector<iAP2SessionPacketParam_st> table;
    for (const Param& p : seen) {
      table.push_back({1, p.id, kiAP2ParamTypeBlob, uint16_t(p.len), p.data, nullptr});
    }
    uint16_t msgId = uint16_t((msg[4] << 8) | msg[5]);
    iAP2SessionPacket* built = iAP2SessionPacketMakePacketUsingParamList(
        nullptr, 1, nullptr, 0, msgId, table.data(), int32_t(table.size()), "fuzz");
    if (built == nullptr || built->length != size || memcmp(built->data, msg, size) != 0) abort();
    iAP2SessionPacketDestroy(built);
  }
  free(msg);

  static ControlLink control;
  bool whole = input[0] == 0x40 && input[1] == 0x40 && size_t((input[2] << 8) | input[3]) == size;
  feed(control, input, size);
  if (whole && collecting(control)) abort();
  size_t cut = 1 + input[size - 1] % (size - 1);
  feed(control, input, cut);
  feed(control, input + cut, size - cut);
  std::vector<uint8_t> lost(input, input + size);
  size_t announced = size * 2 + 1 < 0xFFFF ? size * 2 + 1 : 0xFFFF;
  lost[0] = lost[1] = 0x40;
  lost[2] = uint8_t(announced >> 8);
  lost[3] = uint8_t(announced);
  feed(control, lost.data(), lost.size());
  feed(control, input, size);
  if (whole && collecting(control)) abort();
}
