// TLS layer against the phone's own TLS server.
#include <hu/logcapture.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "support.h"

using namespace proj;
using namespace projtest;
using fakephone::encodeFrame;
using fakephone::WireFrame;

namespace {

Bytes pattern(size_t n, uint8_t seed) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 13 + seed);
  return b;
}

TEST(Tls, HandshakeThenMessagesCrossBothWaysIntact) {
  TlsPair tls;
  ASSERT_TRUE(tls.init());
  EXPECT_EQ(tls.ssl.state(), SslWrapper::STATE_READY);
  ASSERT_EQ(tls.handshake(), 1);
  EXPECT_EQ(tls.ssl.state(), SslWrapper::STATE_HANDSHAKE_COMPLETE);
  EXPECT_TRUE(tls.phone->isDone());
  EXPECT_EQ(tls.phone->version(), "TLSv1.2");
  EXPECT_EQ(tls.phone->peerOrganisation(), "Head Unit");  // the phone checked our certificate
  ASSERT_EQ(tls.ssl.verifyPeer(), STATUS_SUCCESS);

  WiredReceiver w;
  w.cm().setSslWrapper(&tls.ssl);

  // Phone to head unit: one whole and one fragmented message.
  const Bytes whole = pattern(700, 1), big = pattern(50000, 2);
  for (const Bytes* m : {&whole, &big}) {
    for (WireFrame f : fakephone::splitMessage(0, FLAG_ENCRYPTED, *m)) {
      f.payload = tls.phone->encrypt(f.payload);
      Bytes wire = encodeFrame(f);
      ASSERT_EQ(w.rx->queueIncoming(wire.data(), wire.size()), STATUS_SUCCESS);
    }
  }
  auto msgs = w.control.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].bytes, whole);
  EXPECT_EQ(msgs[1].bytes, big);

  // Head unit to phone.
  for (const Bytes* m : {&whole, &big}) {
    ASSERT_EQ(w.cm().queueOutgoing(0, false, m->data(), m->size()), STATUS_SUCCESS);
    fakephone::Reassembler ra;
    Bytes got;
    bool done = false;
    while (!done) {
      IoBuffer out;
      ASSERT_TRUE(nextFrame(w.cm(), &out));
      WireFrame f = decodeOne(out);
      EXPECT_TRUE(f.flags & FLAG_ENCRYPTED);
      if (f.frag() == FRAG_FIRST) {
        EXPECT_EQ(f.total, m->size());  // the plaintext total
      }
      Bytes plain;
      ASSERT_TRUE(tls.phone->decrypt(f.payload.data(), f.payload.size(), &plain));
      EXPECT_GT(f.payload.size(), plain.size());
      f.payload = plain;
      done = ra.add(f, &got);
    }
    EXPECT_EQ(got, *m);
  }
  EXPECT_TRUE(w.errorList().empty());
}

// The phone asks to renegotiate while the head unit sends: the head unit
// refuses with an alert that the reader thread writes while the writer
// thread takes records out. Every frame carries whole records, one alert
// among them and no new handshake.
TEST(Tls, RenegotiationIsRefusedWhileFramesGoOut) {
  TlsPair tls;
  ASSERT_TRUE(tls.init());
  ASSERT_EQ(tls.handshake(), 1);
  WiredReceiver w;
  w.cm().setSslWrapper(&tls.ssl);

  constexpr int kMessages = 300;
  std::atomic<int> sent{0};
  std::vector<Bytes> frames;
  std::thread writer([&] {
    for (;;) {
      IoBuffer out;
      if (!w.cm().getEncodedFrame(&out)) {
        if (!w.cm().isRunning()) return;
        continue;
      }
      frames.push_back(Bytes(out.raw(), out.raw() + out.length()));
    }
  });
  std::thread sender([&] {
    const Bytes msg = pattern(300, 9);
    for (int i = 0; i < kMessages; i++) {
      EXPECT_EQ(w.cm().queueOutgoing(0, false, msg.data(), msg.size()), STATUS_SUCCESS);
      sent.store(i + 1);
      std::this_thread::yield();
    }
  });
  ASSERT_TRUE(waitFor([&] { return sent.load() >= kMessages / 3; }, 10000));
  WireFrame hello;
  hello.channel = 0;
  hello.flags = FRAG_UNFRAGMENTED | FLAG_ENCRYPTED;
  hello.payload = tls.phone->requestRenegotiation();
  ASSERT_FALSE(hello.payload.empty());
  const Bytes wire = encodeFrame(hello);
  w.rx->queueIncoming(wire.data(), wire.size());
  sender.join();
  ASSERT_TRUE(waitFor([&] { return w.cm().isOutgoingEmpty(0); }, 10000));
  w.cm().prepareShutdown();
  writer.join();

  int alerts = 0, handshakes = 0, data = 0;
  for (const Bytes& f : frames) {
    WireFrame wf;
    fakephone::FrameDecoder d;
    d.feed(f.data(), f.size());
    ASSERT_TRUE(d.next(&wf));
    size_t at = 0;
    while (at < wf.payload.size()) {
      ASSERT_LE(at + 5, wf.payload.size()) << "torn record header";
      const size_t n = (static_cast<size_t>(wf.payload[at + 3]) << 8) | wf.payload[at + 4];
      ASSERT_LE(at + 5 + n, wf.payload.size()) << "torn record";
      switch (wf.payload[at]) {
        case 0x15: alerts++; break;
        case 0x16: handshakes++; break;
        case 0x17: data++; break;
        default: ADD_FAILURE() << "record type " << int(wf.payload[at]);
      }
      at += 5 + n;
    }
  }
  EXPECT_EQ(handshakes, 0);
  EXPECT_EQ(alerts, 1);
  EXPECT_GE(data, kMessages);
}

// Frames decrypt where they lie, whole records or records cut by a frame's
// end (whose plaintext may be longer than what the next frame holds of it,
// so in place it could overwrite records not yet read).
TEST(Tls, FramesDecryptInPlace) {
  TlsPair tls;
  ASSERT_TRUE(tls.init());
  ASSERT_EQ(tls.handshake(), 1);
  const Bytes a = pattern(1000, 1), b = pattern(50, 2), c = pattern(2000, 3);
  const Bytes ra = tls.phone->encrypt(a);
  struct Case {
    size_t cut;  // bytes of the whole stream in the first frame
  } cases[] = {{ra.size() + 79 /* a and b whole */}, {ra.size() + 7}, {3}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.cut);
    TlsPair t;
    ASSERT_TRUE(t.init());
    ASSERT_EQ(t.handshake(), 1);
    Bytes stream = t.phone->encrypt(a), more = t.phone->encrypt(b), last = t.phone->encrypt(c);
    stream.insert(stream.end(), more.begin(), more.end());
    stream.insert(stream.end(), last.begin(), last.end());
    Bytes first(stream.begin(), stream.begin() + static_cast<long>(k.cut));
    Bytes second(stream.begin() + static_cast<long>(k.cut), stream.end());
    const int n1 = t.ssl.decryptFrame(first.data(), first.size(), first.data(), first.size());
    ASSERT_GE(n1, 0);
    const int n2 = t.ssl.decryptFrame(second.data(), second.size(), second.data(), second.size());
    ASSERT_GE(n2, 0);
    Bytes plain(first.begin(), first.begin() + n1);
    plain.insert(plain.end(), second.begin(), second.begin() + n2);
    Bytes want = a;
    want.insert(want.end(), b.begin(), b.end());
    want.insert(want.end(), c.begin(), c.end());
    EXPECT_EQ(plain, want);
  }
  // Nothing decryptable yet: zero bytes, kept for the next frame.
  Bytes none(16);
  EXPECT_EQ(tls.ssl.decryptFrame(ra.data(), 4, none.data(), none.size()), 0);
  Bytes rest(ra.begin() + 4, ra.end());
  Bytes out(ra.size());
  EXPECT_EQ(tls.ssl.decryptFrame(rest.data(), rest.size(), out.data(), out.size()), 1000);
  EXPECT_EQ(Bytes(out.begin(), out.begin() + 1000), a);
}

Bytes joined(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

// Frames opened where they lie, whatever suite the phone chose: with
// AES-GCM the cipher opens each record in the frame and the first plaintext
// stays where it lay (behind its record header and nonce, 13 bytes in),
// ChaCha20-Poly1305 goes through OpenSSL's record layer as before. Several records
// in one frame, one cut by the frame's end, and a renegotiation request
// among them, which OpenSSL still refuses with an alert.
TEST(Tls, FramesOpenInPlaceWhateverTheSuite) {
  struct Case {
    const char* suite;
    size_t firstAt;
  } cases[] = {
      {"ECDHE-ECDSA-AES256-GCM-SHA384", 13},
      {"ECDHE-ECDSA-AES128-GCM-SHA256", 13},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    TlsPair tls;
    ASSERT_TRUE(tls.phone->setCiphers(c.suite));
    ASSERT_TRUE(tls.init());
    ASSERT_EQ(tls.handshake(), 1);
    ASSERT_EQ(tls.phone->cipher(), c.suite);
    const Bytes a = pattern(3000, 1), b = pattern(1, 2), d = pattern(2000, 3), e = pattern(500, 4);
    const Bytes ra = tls.phone->encrypt(a), rb = tls.phone->encrypt(b);
    const Bytes hello = tls.phone->requestRenegotiation();
    ASSERT_FALSE(hello.empty());
    const Bytes rd = tls.phone->encrypt(d), re = tls.phone->encrypt(e);
    ASSERT_FALSE(rd.empty());
    ASSERT_FALSE(re.empty());
    const size_t cut = 10;  // of d's record in the first frame
    Bytes first = joined({ra, rb, hello, Bytes(rd.begin(), rd.begin() + cut)});
    size_t at = 99;
    hu::LogCapture log;
    int n = tls.ssl.decryptFrameInPlace(first.data(), first.size(), &at);
    ASSERT_EQ(n, 3001);
    EXPECT_EQ(at, c.firstAt);
    EXPECT_EQ(Bytes(first.begin() + at, first.begin() + at + n), joined({a, b}));
    // The refusal waits in what the head unit sends next.
    Bytes out(4096);
    const int pending = tls.ssl.encryptionPipelineDequeue(out.data(), out.size());
    ASSERT_GT(pending, 5);
    EXPECT_EQ(out[0], 0x15) << "an alert";
    Bytes second = joined({Bytes(rd.begin() + cut, rd.end()), re});
    n = tls.ssl.decryptFrameInPlace(second.data(), second.size(), &at);
    ASSERT_EQ(n, 2500);
    EXPECT_EQ(at, 0u);
    EXPECT_EQ(Bytes(second.begin(), second.begin() + n), joined({d, e}));
    EXPECT_FALSE(log.contains("Error from SSL_read"));

    // The phone's close: the records before it are read, the link ends.
    Bytes last = joined({tls.phone->encrypt(a), tls.phone->closeNotify()});
    EXPECT_EQ(tls.ssl.decryptFrameInPlace(last.data(), last.size(), &at), -1);
    EXPECT_TRUE(log.contains("Error from SSL_read (ret=0, sslErr=6):"));
  }
}

// A phone that takes only suites the head unit does not offer (CBC, with or
// without forward secrecy) finds none in common: no session comes up.
TEST(Tls, SuitesOutsideTheOfferAreNeverAgreed) {
  const char* cases[] = {"ECDHE-ECDSA-AES256-SHA384", "ECDHE-ECDSA-AES128-SHA256",
                         "ECDHE-ECDSA-AES256-SHA", "ECDHE-ECDSA-AES128-SHA"};
  for (const char* suite : cases) {
    SCOPED_TRACE(suite);
    TlsPair tls;
    ASSERT_TRUE(tls.phone->setCiphers(suite));
    ASSERT_TRUE(tls.init());
    EXPECT_NE(tls.handshake(), 1);
    EXPECT_NE(tls.ssl.state(), SslWrapper::STATE_HANDSHAKE_COMPLETE);
    EXPECT_FALSE(tls.phone->isDone());
    EXPECT_EQ(tls.phone->cipher(), "");
  }
}

// A handshake step after the end changes nothing for the phone's records.
TEST(Tls, HandshakeStepAfterTheEndKeepsTheRecordsGoing) {
  TlsPair tls;
  ASSERT_TRUE(tls.init());
  ASSERT_EQ(tls.handshake(), 1);
  size_t at = 0;
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    Bytes record = tls.phone->encrypt(pattern(40, static_cast<uint8_t>(i)));
    ASSERT_EQ(tls.ssl.decryptFrameInPlace(record.data(), record.size(), &at), 40);
    EXPECT_EQ(Bytes(record.begin() + at, record.begin() + at + 40), pattern(40, static_cast<uint8_t>(i)));
    IoBuffer out;
    EXPECT_EQ(tls.ssl.handshake(nullptr, 0, &out), 1);
  }
}

// A record that is not whole and sound ends the link, and nothing after it
// is read: a broken tag, a version other than TLS 1.2, a length past the
// largest record.
TEST(Tls, BadRecordEndsTheLink) {
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
  } cases[] = {{"broken tag", 0, 0}, {"version", 2, 0x02}, {"length", 3, 0x48}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPair tls;
    ASSERT_TRUE(tls.init());
    ASSERT_EQ(tls.handshake(), 1);
    Bytes bad = tls.phone->encrypt(pattern(100, 5));
    if (c.at == 0) {
      bad.back() ^= 0x55;
    } else {
      bad[c.at] = c.value;
    }
    Bytes good = tls.phone->encrypt(pattern(100, 6));
    hu::LogCapture log;
    size_t at = 0;
    EXPECT_EQ(tls.ssl.decryptFrameInPlace(bad.data(), bad.size(), &at), -1);
    EXPECT_TRUE(log.contains("Error from SSL_read"));
    EXPECT_EQ(tls.ssl.decryptFrameInPlace(good.data(), good.size(), &at), -1);
  }
}

TEST(Tls, HalfRecordDecryptsToNothingYet) {
  TlsPair tls;
  ASSERT_TRUE(tls.init());
  ASSERT_EQ(tls.handshake(), 1);
  const Bytes msg = pattern(100, 3);
  const Bytes record = tls.phone->encrypt(msg);
  const size_t half = record.size() / 2;
  uint8_t buf[256];
  ASSERT_TRUE(tls.ssl.decryptionPipelineEnqueue(record.data(), half));
  EXPECT_EQ(tls.ssl.decryptionPipelineDequeue(buf, sizeof(buf)), 0);
  ASSERT_TRUE(tls.ssl.decryptionPipelineEnqueue(record.data() + half, record.size() - half));
  ASSERT_EQ(tls.ssl.decryptionPipelineDequeue(buf, sizeof(buf)), 100);
  EXPECT_EQ(Bytes(buf, buf + 100), msg);
  EXPECT_EQ(tls.ssl.decryptionPipelineDequeue(buf, sizeof(buf)), 0);

  // Garbage is an error, not "nothing yet".
  hu::LogCapture log;
  Bytes junk(64, 0x17);
  junk[1] = 3;
  junk[2] = 3;
  junk[3] = 0;
  junk[4] = 59;
  ASSERT_TRUE(tls.ssl.decryptionPipelineEnqueue(junk.data(), junk.size()));
  EXPECT_EQ(tls.ssl.decryptionPipelineDequeue(buf, sizeof(buf)), -1);
  EXPECT_TRUE(log.contains("Error from SSL_read"));
}

TEST(Tls, VerifyPeer) {
  const time_t now = time(nullptr);
  struct Case {
    const char* name;
    std::string organisation;
    time_t verifyAt;  // 0: now
    bool foreignRoot;
    MessageStatus result;
    bool chainChecked;
  } cases[] = {
      {"good", "CarService", 0, false, STATUS_SUCCESS, true},
      {"other organisation", "CarServices", 0, false, STATUS_AUTHENTICATION_FAILURE, false},
      {"no organisation", "", 0, false, STATUS_AUTHENTICATION_FAILURE, false},
      {"before validity", "CarService", now - 2 * 86400, false, STATUS_CERTIFICATE_NOT_YET_VALID,
       true},
      {"after validity", "CarService", now + 3 * 86400, false, STATUS_CERTIFICATE_EXPIRED, true},
      {"another root", "CarService", 0, true, STATUS_AUTHENTICATION_FAILURE, true},
  };
  fakephone::TestPki foreign;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fakephone::CertSpec spec;
    spec.organisation = c.organisation;
    spec.notBefore = now - 86400;
    spec.notAfter = now + 2 * 86400;
    TlsPair tls(&spec, c.foreignRoot ? &foreign : nullptr);
    ASSERT_TRUE(tls.init());
    ASSERT_EQ(tls.handshake(), 1);
    if (c.verifyAt) tls.ssl.setVerificationTime(c.verifyAt);
    hu::LogCapture log;
    EXPECT_EQ(tls.ssl.verifyPeer(), c.result);
    EXPECT_EQ(log.contains("Verify returned:"), c.chainChecked);
    if (!c.chainChecked) {
      EXPECT_TRUE(log.contains("Invalid peer certificate name " + c.organisation));
    }
  }
}

TEST(Tls, NoPeerCertificateIsAnAuthenticationFailure) {
  SslWrapper bare;
  EXPECT_EQ(bare.verifyPeer(), STATUS_AUTHENTICATION_FAILURE);
  TlsPair tls;
  ASSERT_TRUE(tls.init());
  EXPECT_EQ(tls.ssl.verifyPeer(), STATUS_AUTHENTICATION_FAILURE);  // no handshake yet
}

TEST(Tls, HandshakeStepWithNothingToSendKeepsTheOutput) {
  TlsPair tls;
  ASSERT_TRUE(tls.init());
  IoBuffer out;
  EXPECT_LT(tls.ssl.handshake(nullptr, 0, &out), 1);
  ASSERT_GT(out.length(), 2u);
  EXPECT_EQ(out.raw()[0], 0x00);
  EXPECT_EQ(out.raw()[1], 0x03);
  const Bytes hello = windowOf(out);
  EXPECT_LT(tls.ssl.handshake(nullptr, 0, &out), 1);
  EXPECT_EQ(windowOf(out), hello);
  EXPECT_EQ(tls.ssl.state(), SslWrapper::STATE_READY);
}

TEST(Tls, OnlyTls12IsSpoken) {
  TlsPair tls;
  ASSERT_TRUE(tls.init());
  // A server that insists on TLS 1.3.
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  BIO* certBio = BIO_new_mem_buf(tls.hu.certPem.data(), static_cast<int>(tls.hu.certPem.size()));
  BIO* keyBio = BIO_new_mem_buf(tls.hu.keyPem.data(), static_cast<int>(tls.hu.keyPem.size()));
  X509* cert = PEM_read_bio_X509(certBio, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(keyBio, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);
  SSL* server = SSL_new(ctx);
  BIO* rb = BIO_new(BIO_s_mem());
  BIO* wb = BIO_new(BIO_s_mem());
  SSL_set_bio(server, rb, wb);
  SSL_set_accept_state(server);

  hu::LogCapture log;
  IoBuffer out;
  tls.ssl.handshake(nullptr, 0, &out);
  ASSERT_GT(out.length(), 2u);
  BIO_write(rb, out.raw() + 2, static_cast<int>(out.length() - 2));
  EXPECT_LT(SSL_do_handshake(server), 1);
  Bytes reply(BIO_ctrl_pending(wb));
  BIO_read(wb, reply.data(), static_cast<int>(reply.size()));
  ERR_clear_error();
  EXPECT_LT(tls.ssl.handshake(reply.data(), reply.size(), &out), 1);
  EXPECT_EQ(tls.ssl.state(), SslWrapper::STATE_HANDSHAKE_FAILED);
  EXPECT_TRUE(log.contains("ssl state="));

  SSL_free(server);
  SSL_CTX_free(ctx);
  X509_free(cert);
  EVP_PKEY_free(key);
  BIO_free(certBio);
  BIO_free(keyBio);
}

TEST(Tls, InitFailures) {
  fakephone::TestPki pki;
  const auto hu = pki.headUnit();
  const auto other = pki.headUnit();
  struct Case {
    const char* name;
    std::string root, cert, key;
    const char* line;
  } cases[] = {
      {"no client certificate", pki.rootCertPem(), "junk", hu.keyPem,
       "Failed to set client certificate."},
      {"no private key", pki.rootCertPem(), hu.certPem, "junk", "Failed to set private key."},
      // OpenSSL 3 already refuses a key that does not match at setting time.
      {"key of another certificate", pki.rootCertPem(), hu.certPem, other.keyPem,
       "Failed to set private key."},
      {"no root", "junk", hu.certPem, hu.keyPem, "Failed to add root certificate."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hu::LogCapture log;
    SslWrapper ssl;
    EXPECT_FALSE(ssl.init(c.root.c_str(), c.cert.c_str(), c.key.c_str()));
    EXPECT_EQ(ssl.state(), SslWrapper::STATE_NONE);
    EXPECT_TRUE(log.contains(c.line, "ProjReceiver"));
    ssl.shutdown();
  }
}

TEST(Tls, ShutdownLeavesOtherLinksWorking) {
  TlsPair a, b;
  ASSERT_TRUE(a.init());
  ASSERT_TRUE(b.init());
  ASSERT_EQ(a.handshake(), 1);
  ASSERT_EQ(b.handshake(), 1);
  a.ssl.shutdown();
  a.ssl.shutdown();  // twice is harmless
  EXPECT_EQ(a.ssl.encryptionPipelineEnqueue("x", 1), -1);

  const Bytes msg = pattern(500, 7);
  int pending = b.ssl.encryptionPipelineEnqueue(msg.data(), msg.size());
  ASSERT_GT(pending, 0);
  Bytes record(static_cast<size_t>(pending));
  ASSERT_EQ(b.ssl.encryptionPipelineDequeue(record.data(), record.size()), pending);
  Bytes plain;
  ASSERT_TRUE(b.phone->decrypt(record.data(), record.size(), &plain));
  EXPECT_EQ(plain, msg);

  TlsPair c;  // and a new link still starts
  ASSERT_TRUE(c.init());
  EXPECT_EQ(c.handshake(), 1);
}

TEST(Tls, EncryptionFailureIsReportedAndNothingWritten) {
  TlsPair tls;
  ASSERT_TRUE(tls.init());  // no handshake: writing cannot work
  WiredReceiver w;
  w.cm().setSslWrapper(&tls.ssl);
  const Bytes msg = pattern(10, 1);
  ASSERT_EQ(w.cm().queueOutgoing(0, false, msg.data(), msg.size()), STATUS_SUCCESS);
  IoBuffer out;
  EXPECT_FALSE(nextFrame(w.cm(), &out));
  EXPECT_EQ(out.length(), 0u);
  EXPECT_EQ(w.errorList(), std::vector<MessageStatus>{STATUS_FRAMING_ERROR});
}

TEST(Tls, UndecryptableFrameIsAFramingError) {
  TlsPair tls;
  ASSERT_TRUE(tls.init());
  ASSERT_EQ(tls.handshake(), 1);
  WiredReceiver w;
  w.cm().setSslWrapper(&tls.ssl);
  Bytes record = tls.phone->encrypt(pattern(40, 1));
  record.back() ^= 0x55;  // breaks the record's integrity
  Bytes wire = encodeFrame(0, FRAG_UNFRAGMENTED | FLAG_ENCRYPTED, record);
  hu::LogCapture log;
  EXPECT_EQ(w.rx->queueIncoming(wire.data(), wire.size()), STATUS_FRAMING_ERROR);
  EXPECT_TRUE(log.contains("Failed to dequeue from decryption pipeline!"));
  EXPECT_FALSE(w.cm().isRunning());
}

}  // namespace
