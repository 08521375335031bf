// Fuzz target of the receiver's inbound side before TLS: the input is the
// byte stream a phone sends, cut into frames the way the reader thread cuts
// it (4-byte header, then the length it announces); each frame goes through
// framing, reassembly, channel control and the controller's handling of
// control messages (version, service discovery, ping, bye-bye, focus, ...).
// The stream stops at a framing error or a frame the input does not hold.
#include <hu/logcapture.h>
#include <proj/receiver.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hu::log_set_stderr(false);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  proj::shared_ptr<proj::ProjReceiver> rx(new proj::ProjReceiver);
  rx->init(proj::shared_ptr<proj::IControllerCallbacks>());
  size_t off = 0;
  while (size - off >= 4) {
    int n = rx->getAdditionalBytesToRead(data + off);
    if (n <= 0 || (size_t)n > size - off - 4) break;
    proj::shared_ptr<proj::IoBuffer> buf = rx->allocateBuffer((uint32_t)n + 4);
    memcpy(buf->data(), data + off, (size_t)n + 4);
    off += (size_t)n + 4;
    if (rx->queueIncoming(buf) == proj::STATUS_FRAMING_ERROR) break;
  }
  rx->shutdown();
  return 0;
}
