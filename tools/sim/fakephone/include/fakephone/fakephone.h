#pragma once
// A scripted phone for tests of the projection receiver. It has its own
// framing and TLS code (it shares nothing with the receiver but the message
// classes), so a fault on one side is not mirrored on the other.
//
// Stable API (later tests build on it):
//   TestPki        certificates made at run time: a root CA, phone
//                  certificates with any organisation and validity, the head
//                  unit's certificate and key, all as PEM text.
//   encodeFrame / splitMessage / FrameDecoder / Reassembler
//                  phone-side framing: any channel, flags, fragment bits and
//                  total (also wrong ones), and decoding of the head unit's
//                  frames back into messages.
//   TlsServer      the phone's TLS 1.2 server over memory BIOs; it requires
//                  and checks the head unit's certificate against the root.
//   parseClientHello  what the head unit's ClientHello offers.
//   message / rawMessage / parseBody / messageType and the typed builders
//                  two-byte type plus protobuf body, both directions.
//   FdTransport    the phone's end of a socketpair or TCP connection; every
//                  read and write takes a time-out in milliseconds.
//   FakePhone      all of the above on one link: version exchange, handshake,
//                  sending and receiving whole messages.
//   headunit.h     (header only, needs projcore) the head unit's side for
//                  tests and tools: a proj::Transport over a socket.
// Nothing here throws; failures are false / -1 / empty results.
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace google::protobuf {
class MessageLite;
}

namespace fakephone {

using Bytes = std::vector<uint8_t>;

// ---------------------------------------------------------------- certificates

struct KeyPair {
  std::string certPem;
  std::string keyPem;
};

struct CertSpec {
  std::string organisation = "CarService";
  std::string commonName = "Phone";
  // Absolute validity; 0 means "an hour ago" and "in a year".
  time_t notBefore = 0;
  time_t notAfter = 0;
};

class TestPki {
 public:
  TestPki();  // a fresh root CA (EC P-256), valid from 30 days ago for ten years
  ~TestPki();
  TestPki(const TestPki&) = delete;
  TestPki& operator=(const TestPki&) = delete;

  const std::string& rootCertPem() const { return mRoot.certPem; }
  // A certificate signed by the root.
  KeyPair issue(const CertSpec& spec) const;
  // Phone certificate with organisation "CarService", valid now.
  KeyPair phone() const { return issue(CertSpec{}); }
  // The head unit's certificate and key.
  KeyPair headUnit() const;

 private:
  KeyPair mRoot;
  void* mRootKey;  // EVP_PKEY*
  void* mRootCert;  // X509*
};

// ---------------------------------------------------------------- framing

enum : uint8_t {
  kFragMiddle = 0,
  kFragFirst = 1,
  kFragLast = 2,
  kFragUnfragmented = 3,
  kFlagControl = 0x04,
  kFlagEncrypted = 0x08,
};
constexpr size_t kMaxFramePayload = 16128;

struct WireFrame {
  uint8_t channel = 0;
  uint8_t flags = 0;
  uint32_t total = 0;  // FRAG_FIRST only
  Bytes payload;
  uint8_t frag() const { return flags & 3; }
};

// One frame as bytes. The total field is written when the fragment bits are
// FRAG_FIRST (true value: payload size unless given); lengthField overrides
// the payload length written in the header.
Bytes encodeFrame(uint8_t channel, uint8_t flags, const Bytes& payload,
                  std::optional<uint32_t> total = std::nullopt,
                  std::optional<uint16_t> lengthField = std::nullopt);
Bytes encodeFrame(const WireFrame& f);
// Cuts a message into frames as a phone would; extraFlags are ORed in.
std::vector<WireFrame> splitMessage(uint8_t channel, uint8_t extraFlags, const Bytes& message,
                                    size_t maxPayload = kMaxFramePayload);

// Decodes a byte stream of frames.
class FrameDecoder {
 public:
  void feed(const uint8_t* data, size_t length);
  // Next whole frame, if the stream holds one.
  bool next(WireFrame* out);
  size_t buffered() const { return mBuf.size(); }

 private:
  Bytes mBuf;
};

// Joins fragments per channel; payloads must already be in clear.
class Reassembler {
 public:
  // True with the message when f completes one; false otherwise. A fragment
  // out of order sets error().
  bool add(const WireFrame& f, Bytes* message);
  bool error() const { return mError; }

 private:
  Bytes mPartial[256];
  bool mActive[256] = {};
  bool mError = false;
};

// ---------------------------------------------------------------- TLS

class TlsServer {
 public:
  // The phone's identity; the head unit's certificate must chain to rootPem.
  TlsServer(const std::string& rootPem, const KeyPair& phoneCert);
  ~TlsServer();
  TlsServer(const TlsServer&) = delete;
  TlsServer& operator=(const TlsServer&) = delete;

  bool ok() const { return mSsl != nullptr; }
  // Feeds the head unit's handshake bytes; out gets our reply (may be empty).
  // 1 complete, 0 more needed, -1 failed.
  int handshake(const uint8_t* in, size_t length, Bytes* out);
  bool isDone() const { return mDone; }
  // One record per call.
  Bytes encrypt(const uint8_t* data, size_t length);
  Bytes encrypt(const Bytes& b) { return encrypt(b.data(), b.size()); }
  // The suites this phone offers (OpenSSL's list syntax), before the
  // handshake; false for a list that names none.
  bool setCiphers(const std::string& list);
  // A TLS 1.2 hello request: the records that ask the head unit to
  // renegotiate (empty when the session cannot).
  Bytes requestRenegotiation();
  // The close-notify alert that ends the session.
  Bytes closeNotify();
  // The suite agreed on ("" before the handshake).
  std::string cipher() const;
  // Appends whatever plaintext the records so far give; false on a TLS error.
  bool decrypt(const uint8_t* data, size_t length, Bytes* out);
  std::string version() const;
  // Subject organisation of the head unit's certificate.
  std::string peerOrganisation() const;

 private:
  void* mCtx = nullptr;  // SSL_CTX*
  void* mSsl = nullptr;  // SSL*
  void* mRead = nullptr;
  void* mWrite = nullptr;
  bool mDone = false;
};

// What a TLS ClientHello offers, read from the records that carry it (the
// head unit's first handshake bytes).
struct ClientHello {
  uint16_t version = 0;              // client_version
  std::vector<uint16_t> suites;      // cipher_suites, in the order offered
  Bytes compression;                 // compression_methods
  std::vector<uint16_t> extensions;  // extension types, in order
};
// False unless the records hold one whole, well-formed ClientHello.
bool parseClientHello(const Bytes& records, ClientHello* out);

// ---------------------------------------------------------------- messages

Bytes message(uint16_t type, const google::protobuf::MessageLite& body);
Bytes rawMessage(uint16_t type, const Bytes& body = {});
// 0xFFFF... never: messages shorter than two bytes give -1.
int messageType(const Bytes& msg);
bool parseBody(const Bytes& msg, google::protobuf::MessageLite* out);
Bytes versionRequest(uint16_t major = 1, uint16_t minor = 5);
Bytes versionResponse(uint16_t major, uint16_t minor, uint16_t status);
Bytes channelOpenRequest(int priority, int serviceId);
Bytes channelCloseNotification();

// ---------------------------------------------------------------- link

class FdTransport {
 public:
  explicit FdTransport(int fd);  // takes the fd
  ~FdTransport();
  FdTransport(const FdTransport&) = delete;
  FdTransport& operator=(const FdTransport&) = delete;

  // A connected stream socket pair (close-on-exec, no SIGPIPE on send).
  static bool socketPair(int* phoneFd, int* headUnitFd);
  // receiveBuffer > 0 sets SO_RCVBUF before connecting: a phone that stops
  // reading then stalls the head unit's writes after a few kilobytes.
  static std::unique_ptr<FdTransport> connectTcp(const std::string& host, uint16_t port,
                                                 int timeoutMs, int receiveBuffer = 0);

  bool send(const Bytes& bytes, int timeoutMs);
  bool readExact(uint8_t* buf, size_t length, int timeoutMs);
  bool readFrame(WireFrame* out, int timeoutMs);
  // True when the peer closed the link within the time-out.
  bool waitClosed(int timeoutMs);
  void close();
  int fd() const { return mFd; }

 private:
  int mFd;
};

// ---------------------------------------------------------------- phone

class FakePhone {
 public:
  struct Received {
    uint8_t channel = 0;
    uint8_t flags = 0;  // of the last frame
    Bytes message;
  };

  FakePhone(std::unique_ptr<FdTransport> link, const std::string& rootPem, const KeyPair& cert);

  // Frames and sends one message, encrypted through our TLS session when
  // asked (each frame one record).
  bool sendMessage(uint8_t channel, const Bytes& msg, bool encrypted, bool control = false,
                   int timeoutMs = 2000);
  bool sendRaw(const Bytes& bytes, int timeoutMs = 2000) { return mLink->send(bytes, timeoutMs); }
  // The next whole message from the head unit, decrypted and reassembled.
  bool receive(Received* out, int timeoutMs = 2000);
  // Waits for the version request, answers it (status 0) and runs the TLS
  // handshake until the head unit's AuthResponse arrives. 0 on success, the
  // AuthResponse status otherwise, or -1 when the link failed.
  int connect(int timeoutMs = 5000);
  // connect() after the version request was read by the caller; auth gets
  // the AuthResponse as it arrived.
  int handshake(int timeoutMs = 5000, Received* auth = nullptr);

  TlsServer& tls() { return mTls; }
  FdTransport& link() { return *mLink; }
  // The head unit's first handshake bytes (its ClientHello records), as
  // handshake() received them; empty before.
  const Bytes& clientHello() const { return mClientHello; }

 private:
  std::unique_ptr<FdTransport> mLink;
  TlsServer mTls;
  Reassembler mReassembler;
  Bytes mClientHello;
};

}  // namespace fakephone
