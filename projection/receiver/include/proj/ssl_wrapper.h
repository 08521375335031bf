#pragma once
// TLS 1.2 client of one link: the handshake records travel in control
// messages, frame payloads pass through the pipelines. The phone's records
// are read where they lie; ours go out through a memory BIO.
#include <cstddef>
#include <cstdint>
#include <ctime>

#include <proj/kit.h>
#include <proj/status.h>

namespace proj {

class IoBuffer;

class SslWrapper {
 public:
  enum State : uint32_t {
    STATE_NONE = 0,
    STATE_READY = 1,
    STATE_HANDSHAKE_COMPLETE = 3,
    STATE_HANDSHAKE_FAILED = 4,
  };

  SslWrapper();
  ~SslWrapper();
  SslWrapper(const SslWrapper&) = delete;
  SslWrapper& operator=(const SslWrapper&) = delete;

  bool init(const char* rootCertPem, const char* clientCertPem, const char* privateKeyPem);
  // One handshake step; output gets the next flight as a type-3 control
  // message when there is one. 1 complete, else 0 or negative.
  int handshake(const uint8_t* input, size_t length, IoBuffer* output);
  MessageStatus verifyPeer();
  int encryptionPipelineEnqueue(const void* data, size_t length);
  int encryptionPipelineDequeue(void* buffer, size_t length);
  bool decryptionPipelineEnqueue(const void* data, size_t length);
  int decryptionPipelineDequeue(void* buffer, size_t length);
  // The frame's records decrypted into out (room bytes) under one lock,
  // read where they lie; what a cut record leaves waits for the next call.
  // The plaintext's length, or -1 on a TLS error or when it would fill out.
  // out may be records itself: plaintext never overtakes what was read.
  int decryptFrame(const uint8_t* records, size_t length, uint8_t* out, size_t room);
  // The same where the records lie, which the cipher overwrites: the
  // plaintext is left at records + *offset (each record's own, the later
  // ones moved up behind the first), its length returned.
  int decryptFrameInPlace(uint8_t* records, size_t length, size_t* offset);
  // Frees this link's TLS objects (not OpenSSL's process-wide state).
  void shutdown();

  // Verify certificates as at this time instead of now.
  void setVerificationTime(time_t t) {
    mVerificationTime = t;
    mVerificationTimeSet = true;
  }
  void clearVerificationTime() { mVerificationTimeSet = false; }
  uint32_t state() const { return mState; }

 private:
  struct TlsState;
  uint32_t mState = STATE_NONE;
  TlsState* mTls;
  bool mVerificationTimeSet = false;
  time_t mVerificationTime = 0;
};

// Handed to ERR_print_errors_cb: one error line per call.
int sslErrorLogCallback(const char* text, size_t length, void* userData);

}  // namespace proj
