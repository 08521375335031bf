/*
 * Plays the phone's end of the link. Outgoing messages are split, encrypted if asked and framed;
 * incoming frames are decrypted and then reassembled. connect() waits for a type 1 message on
 * channel 0, after which handshake() sends the version response and passes type 3 messages to the
 * TLS server until a type 4 message brings the status.
 */
#include <fakephone/fakephone.h>

#include <projproto/control.pb.h>

#include <chrono>

namespace fakephone {

FakePhone::FakePhone(std::unique_ptr<FdTransport> link, const std::string& rootPem,
                     const KeyPair& cert)
    : mLink(std::move(link)), mTls(rootPem, cert) {}

bool FakePhone::sendMessage(uint8_t channel, const Bytes& msg, bool encrypted, bool control,
                            int timeoutMs) {
  const uint8_t extra = (encrypted ? kFlagEncrypted : 0) | (control ? kFlagControl : 0);
  for (WireFrame& f : splitMessage(channel, extra, msg)) {
    // Encrypting after the split gives each frame its own TLS data, while f.total still counts
    // plain bytes.
    if (encrypted) f.payload = mTls.encrypt(f.payload);
    if (!mLink->send(encodeFrame(f), timeoutMs)) return false;
  }
  return true;
}

bool FakePhone::receive(Received* out, int timeoutMs) {
  // One deadline covers all the frames of a message, including those of other channels in between.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    WireFrame f;
    if (!mLink->readFrame(&f, static_cast<int>(left.count()))) return false;
    if (f.flags & kFlagEncrypted) {
      Bytes plain;
      if (!mTls.decrypt(f.payload.data(), f.payload.size(), &plain)) return false;
      f.payload = std::move(plain);
    }
    Bytes msg;
    if (mReassembler.add(f, &msg)) {
      out->channel = f.channel;
      // These are the flags of the frame that completed the message.
      out->flags = f.flags;
      out->message = std::move(msg);
      return true;
    }
    if (mReassembler.error()) return false;
  }
}

int FakePhone::connect(int timeoutMs) {
  Received r;
  if (!receive(&r, timeoutMs) || r.channel != 0 || messageType(r.message) != 1) return -1;
  return handshake(timeoutMs);
}

// Returns the status from the peer's type 4 message, or -1 on failure. The timeout starts anew for
// each message.
int FakePhone::handshake(int timeoutMs, Received* auth) {
  Received r;
  if (!sendMessage(0, versionResponse(1, 5, 0), false)) return -1;
  for (;;) {
    if (!receive(&r, timeoutMs)) return -1;
    const int type = messageType(r.message);
    if (type == 3) {
      if (mClientHello.empty()) mClientHello.assign(r.message.begin() + 2, r.message.end());
      Bytes reply;
      // The subtraction cannot wrap: a message shorter than two bytes has type -1 and never gets
      // here.
      int h = mTls.handshake(r.message.data() + 2, r.message.size() - 2, &reply);
      // Sent before h is checked, so that a TLS alert still reaches the peer when the handshake
      // fails.
      if (!reply.empty() && !sendMessage(0, rawMessage(3, reply), false)) return -1;
      if (h < 0) return -1;
      continue;
    }
    if (type == 4) {
      projproto::AuthResponse msg;
      if (!parseBody(r.message, &msg)) return -1;
      if (auth != nullptr) *auth = r;
      return msg.status();
    }
    return -1;
  }
}

}  // namespace fakephone
