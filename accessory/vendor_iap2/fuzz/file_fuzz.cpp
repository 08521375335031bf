// Fuzz target of the library's file-transfer session: the device's
// datagrams (setups announced before a feature asks, cancels, failures,
// data for listed transfers) among the host's creates and deletes of
// transfers, over the test host's list container and transfer engine.
// Input: operations, each an op byte (0 a datagram: a 16-bit big-endian
// length and its bytes; 1 create a transfer for the next byte's buffer id,
// its user data owned by the session when bit 7 of the op is set; 2 delete
// the next byte's transfer; 3 the engine reports every receive finished or
// not, by bit 7).
// Seeds: the simulated device's file datagrams (iap2sim::devfile layout)
// around creates and deletes.
#include <hu/logcapture.h>
#include <iap2testhost.h>
#include <iap2vendor/iAP2FileSession.h>
#include <iap2vendor/iAP2SessionHandlers.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

// A feature's data callback: reads what arrived and frees its own user data.
void gotData(iAP2FileTransfer_st* xfer, void* user) {
  volatile uint8_t sum = 0;
  if (xfer->pBuff != nullptr)
    for (uint64_t i = 0; i < xfer->buffSize; i++) sum = sum + xfer->pBuff[i];
  if (user != nullptr) {
    iAP2FileSessionDisownUserInfo(user);
    free(user);
    xfer->userInfo = nullptr;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hu::log_set_stderr(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  iap2test::Recorder::get().reset();
  iap2test::Host host;
  iAP2HostSession_st* hs = host.session();
  hs->fileSession = iAP2FileSessionCreate(host.link());
  if (hs->fileSession == nullptr) abort();
  std::vector<uint8_t> dgram;
  size_t at = 0;
  while (at < size) {
    const uint8_t op = data[at++];
    switch (op & 3) {
      case 0: {
        if (at + 2 > size) break;
        size_t n = (size_t)data[at] << 8 | data[at + 1];
        at += 2;
        if (n > size - at) n = size - at;
        dgram.assign(data + at, data + at + n);  // exact size
        at += n;
        iAP2FileSessionHandleMsg(host.link(), dgram.empty() ? nullptr : dgram.data(), (uint32_t)dgram.size());
        break;
      }
      case 1: {
        if (at >= size) break;
        uint8_t id = data[at++];
        void* user = nullptr;
        if (op & 0x80) {
          user = malloc(16);
          iAP2FileSessionOwnUserInfo(user);
        }
        if (iAP2FileSessionCreateXfer(host.link(), id, 0, gotData, user) != 1 && user != nullptr) {
          iAP2FileSessionDisownUserInfo(user);
          free(user);
        }
        break;
      }
      case 2:
        if (at < size) iAP2FileSessionDeleteXfer(host.link(), data[at++]);
        break;
      default:
        iap2test::Recorder::get().setRecvFinished(op >> 7);
        break;
    }
  }
  // Destroying the session releases every listed transfer and its owned data.
  iAP2FileSessionDestroy(hs->fileSession);
  hs->fileSession = nullptr;
  iap2test::Recorder::get().setRecvFinished(0);
  return 0;
}
