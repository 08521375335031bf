// Fuzz target of the file-transfer session's receiving side: datagrams of
// one buffer id reach a transfer as the daemon routes them; a transfer that
// ends is deleted and a new one created for the datagrams after it. Input:
// an option byte (bit 0 received as a stream, bit 1 without a callback,
// bits 2-3 what the callback answers: 0 takes the data, 1 leaves it, 2
// alternates, 3 takes it only at the last datagram), then datagrams, each
// a 16-bit big-endian length and its bytes (buffer id, control, payload).
// Seeds: setup, start, data (first, middle, last), pause, cancel and stream
// transfers as a device sends them.
#include <iap2link/iAP2FileTransfer.h>
#include <hu/logcapture.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "file transfer fuzz: %s\n", what);
  abort();
}

struct Policy {
  unsigned answer;
  unsigned calls = 0;
};

void check(const iAP2FileTransfer* ft) {
  if (ft->buffLen > ft->buffSize) fail("more bytes held than the buffer has");
  if (ft->pBuffer && ft->pCurPos != ft->pBuffer + ft->buffLen) fail("write position off");
  if (!ft->pBuffer && ft->buffLen) fail("bytes held without a buffer");
  if (ft->totalSize > kiAP2FileTransferMaxSize) fail("announced size past the bound");
  if (ft->totalSize && ft->recvSize > ft->totalSize) fail("more received than announced");
}

int got(iAP2FileTransfer* ft, void* user) {
  auto* p = static_cast<Policy*>(user);
  check(ft);
  // What the session hands over is readable whole.
  volatile uint8_t sum = 0;
  for (uint64_t i = 0; i < ft->buffLen; i++) sum = sum + ft->pBuffer[i];
  p->calls++;
  switch (p->answer) {
    case 0:
      return 1;
    case 1:
      return 0;
    case 2:
      return (int)(p->calls & 1);
    default:
      return ft->state == kiAP2FileTransferStateFinishRecv ? 1 : 0;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hu::log_set_stderr(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 16)) return 0;
  const uint8_t opt = data[0];
  const int stream = opt & 1;
  Policy policy{(unsigned)(opt >> 2) & 3};
  iAP2FileTransferGotCB_t cb = (opt & 2) ? nullptr : got;
  auto create = [&] { return iAP2FileTransferCreate(nullptr, 2, 0x21, cb, &policy, stream, nullptr); };
  iAP2FileTransfer* ft = create();
  std::vector<uint8_t> dgram;
  size_t at = 1;
  while (at + 2 <= size) {
    size_t n = (size_t)data[at] << 8 | data[at + 1];
    at += 2;
    if (n > size - at) n = size - at;
    dgram.assign(data + at, data + at + n);  // exact size: a read past it is a report
    at += n;
    int ended = iAP2FileTransferHandleRecv(ft, dgram.empty() ? nullptr : dgram.data(), (uint32_t)dgram.size());
    check(ft);
    if (ended) {
      iAP2FileTransferDelete(ft);
      ft = create();
    }
  }
  iAP2FileTransferDelete(ft);
  return 0;
}
