#include <proj/channel_manager.h>
#include <proj/iobuffer.h>
#include <proj/ssl_wrapper.h>

#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <vector>

#include "rxlog.h"

namespace proj {

namespace {
// ECDHE with AES-GCM or ChaCha20-Poly1305, for an ECDSA or an RSA phone, in
// OpenSSL's own order of preference.
constexpr const char* kOfferedSuites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256";
}  // namespace

// Where SSL_read takes the phone's records from: bytes kept from earlier
// calls first (handshake flights, a record cut by a frame's end), then the
// frame being decrypted, read in place without a copy into a BIO.
struct RecordSource {
  std::vector<uint8_t> held;
  size_t heldAt = 0;
  const uint8_t* window = nullptr;
  size_t windowLength = 0;

  size_t available() const { return held.size() - heldAt + windowLength; }
  void append(const uint8_t* data, size_t length) {
    if (heldAt == held.size()) {
      held.clear();
      heldAt = 0;
    }
    held.insert(held.end(), data, data + length);
  }
  size_t take(uint8_t* out, size_t want) {
    size_t n = 0;
    if (heldAt < held.size()) {
      n = std::min(want, held.size() - heldAt);
      memcpy(out, held.data() + heldAt, n);
      heldAt += n;
      if (heldAt == held.size()) {
        held.clear();
        heldAt = 0;
      }
    }
    if (n < want && windowLength > 0) {
      const size_t m = std::min(want - n, windowLength);
      memcpy(out + n, window, m);
      window += m;
      windowLength -= m;
      n += m;
    }
    return n;
  }
};

// The phone's records once the handshake is done, opened by the cipher
// where they lie (AES-GCM suites): SSL_read would copy each record into its
// own buffer, open it there and copy the plaintext out again. Records other
// than application data (alerts, a renegotiation request) go to OpenSSL as
// before, sealed again under the sequence number it expects, so that it
// answers them as it always has.
struct InboundRecords {
  static constexpr size_t kHeader = 5;
  static constexpr size_t kExplicitNonce = 8;  // EVP_GCM_TLS_EXPLICIT_IV_LEN
  static constexpr size_t kTag = 16;           // EVP_GCM_TLS_TAG_LEN
  static constexpr size_t kMaxPlain = 16384;
  static constexpr size_t kMaxSealed = kMaxPlain + 2048;
  static constexpr int kMaxEmptyRun = 32;  // as OpenSSL's record layer

  bool on = false;
  bool failed = false;
  EVP_CIPHER_CTX* open = nullptr;  // the phone's write key, decrypting in place
  EVP_CIPHER_CTX* seal = nullptr;  // the same key, sealing what OpenSSL is handed
  uint64_t seq = 0;                // of the phone's next record
  uint64_t opensslSeq = 0;         // of the next record OpenSSL reads
  int emptyRun = 0;
  std::vector<uint8_t> partial;  // a record cut by a frame's end
  std::vector<uint8_t> plain;    // opened, not yet taken by decryptionPipelineDequeue
  size_t plainAt = 0;

  void reset() {
    EVP_CIPHER_CTX_free(open);
    EVP_CIPHER_CTX_free(seal);
    open = seal = nullptr;
    on = failed = false;
    seq = opensslSeq = 0;
    emptyRun = 0;
    OPENSSL_cleanse(partial.data(), partial.size());
    partial.clear();
    OPENSSL_cleanse(plain.data(), plain.size());
    plain.clear();
    plainAt = 0;
  }
};

struct SslWrapper::TlsState {
  X509* rootCert = nullptr;
  X509* clientCert = nullptr;
  BIO* readBio = nullptr;
  BIO* writeBio = nullptr;
  EVP_PKEY* privateKey = nullptr;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  X509_STORE* store = nullptr;
  RecordSource source;
  InboundRecords inbound;
  ProjMutex lock;
};

int sslErrorLogCallback(const char* text, size_t /*length*/, void* /*userData*/) {
  ALOGE("  %s", text);
  return 1;
}

namespace {

X509* readCert(const char* pem) {
  if (pem == nullptr) return nullptr;
  BIO* bio = BIO_new_mem_buf(pem, -1);
  if (bio == nullptr) return nullptr;
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

EVP_PKEY* readKey(const char* pem) {
  if (pem == nullptr) return nullptr;
  BIO* bio = BIO_new_mem_buf(pem, -1);
  if (bio == nullptr) return nullptr;
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

int sourceWrite(BIO* b, const char* data, int length) {
  if (length <= 0) return 0;
  static_cast<RecordSource*>(BIO_get_data(b))->append(reinterpret_cast<const uint8_t*>(data),
                                                       static_cast<size_t>(length));
  return length;
}

int sourceRead(BIO* b, char* out, int length) {
  BIO_clear_retry_flags(b);
  if (length <= 0) return 0;
  const size_t n = static_cast<RecordSource*>(BIO_get_data(b))->take(
      reinterpret_cast<uint8_t*>(out), static_cast<size_t>(length));
  if (n == 0) {
    // Like an empty memory BIO: SSL_read reports "want read".
    BIO_set_retry_read(b);
    return -1;
  }
  return static_cast<int>(n);
}

long sourceCtrl(BIO* b, int cmd, long, void*) {
  switch (cmd) {
    case BIO_CTRL_PENDING:
      return static_cast<long>(static_cast<RecordSource*>(BIO_get_data(b))->available());
    case BIO_CTRL_FLUSH:
      return 1;
    default:
      return 0;
  }
}

int sourceCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* recordSourceMethod() {
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "frame records");
    BIO_meth_set_write(m, sourceWrite);
    BIO_meth_set_read(m, sourceRead);
    BIO_meth_set_ctrl(m, sourceCtrl);
    BIO_meth_set_create(m, sourceCreate);
    return m;
  }();
  return method;
}

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void putAad(uint8_t* aad, uint64_t seq, uint8_t type, size_t length) {
  for (int i = 7; i >= 0; i--) {
    aad[i] = static_cast<uint8_t>(seq);
    seq >>= 8;
  }
  aad[8] = type;
  aad[9] = TLS1_2_VERSION >> 8;
  aad[10] = TLS1_2_VERSION & 0xff;
  aad[11] = static_cast<uint8_t>(length >> 8);
  aad[12] = static_cast<uint8_t>(length);
}

// One record (its nonce, text and tag) through a context in TLS mode, in
// place: 0, or -1 when it does not open.
int tlsCipher(EVP_CIPHER_CTX* ctx, uint8_t* data, size_t length, uint64_t seq, uint8_t type,
              size_t aadLength) {
  uint8_t aad[EVP_AEAD_TLS1_AAD_LEN];
  putAad(aad, seq, type, aadLength);
  OSSL_PARAM params[2] = {
      OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TLS1_AAD, aad, sizeof aad),
      OSSL_PARAM_construct_end()};
  if (EVP_CIPHER_CTX_set_params(ctx, params) != 1) return -1;
  return EVP_Cipher(ctx, data, data, static_cast<unsigned int>(length)) < 0 ? -1 : 0;
}

// The phone's write key and fixed nonce, from the session's master secret
// (the TLS 1.2 key block: client key, server key, client nonce, server
// nonce, no MAC keys for an AEAD suite). False for any other suite: its
// records then go through SSL_read as before.
bool setUpInbound(SSL* ssl, InboundRecords* in) {
  in->reset();
  if (SSL_version(ssl) != TLS1_2_VERSION) return false;
  const SSL_CIPHER* suite = SSL_get_current_cipher(ssl);
  SSL_SESSION* session = SSL_get_session(ssl);
  if (suite == nullptr || session == nullptr) return false;
  const int nid = SSL_CIPHER_get_cipher_nid(suite);
  const EVP_CIPHER* cipher = nid == NID_aes_128_gcm   ? EVP_aes_128_gcm()
                             : nid == NID_aes_256_gcm ? EVP_aes_256_gcm()
                                                      : nullptr;
  const EVP_MD* md = SSL_CIPHER_get_handshake_digest(suite);
  if (cipher == nullptr || md == nullptr) return false;
  const size_t keyLength = static_cast<size_t>(EVP_CIPHER_get_key_length(cipher));
  constexpr size_t kFixedNonce = 4;
  uint8_t master[SSL_MAX_MASTER_KEY_LENGTH];
  const size_t masterLength = SSL_SESSION_get_master_key(session, master, sizeof master);
  uint8_t seed[13 + 2 * SSL3_RANDOM_SIZE];
  memcpy(seed, "key expansion", 13);
  if (masterLength == 0 ||
      SSL_get_server_random(ssl, seed + 13, SSL3_RANDOM_SIZE) != SSL3_RANDOM_SIZE ||
      SSL_get_client_random(ssl, seed + 13 + SSL3_RANDOM_SIZE, SSL3_RANDOM_SIZE) !=
          SSL3_RANDOM_SIZE) {
    OPENSSL_cleanse(master, sizeof master);
    return false;
  }
  uint8_t block[2 * 32 + 2 * kFixedNonce];
  const size_t blockLength = 2 * keyLength + 2 * kFixedNonce;
  bool ok = false;
  if (EVP_KDF* kdf = EVP_KDF_fetch(nullptr, OSSL_KDF_NAME_TLS1_PRF, nullptr)) {
    if (EVP_KDF_CTX* kctx = EVP_KDF_CTX_new(kdf)) {
      OSSL_PARAM params[] = {
          OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST,
                                           const_cast<char*>(EVP_MD_get0_name(md)), 0),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, master, masterLength),
          OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, seed, sizeof seed),
          OSSL_PARAM_construct_end()};
      ok = EVP_KDF_derive(kctx, block, blockLength, params) == 1;
      EVP_KDF_CTX_free(kctx);
    }
    EVP_KDF_free(kdf);
  }
  OPENSSL_cleanse(master, sizeof master);
  const uint8_t* serverKey = block + keyLength;
  const uint8_t* serverNonce = block + 2 * keyLength + kFixedNonce;
  if (ok) {
    in->open = EVP_CIPHER_CTX_new();
    in->seal = EVP_CIPHER_CTX_new();
    ok = in->open != nullptr && in->seal != nullptr &&
         EVP_CipherInit_ex(in->open, cipher, nullptr, serverKey, nullptr, 0) == 1 &&
         EVP_CIPHER_CTX_ctrl(in->open, EVP_CTRL_GCM_SET_IV_FIXED, kFixedNonce,
                             const_cast<uint8_t*>(serverNonce)) == 1 &&
         EVP_CipherInit_ex(in->seal, cipher, nullptr, serverKey, nullptr, 1) == 1 &&
         EVP_CIPHER_CTX_ctrl(in->seal, EVP_CTRL_GCM_SET_IV_FIXED, kFixedNonce,
                             const_cast<uint8_t*>(serverNonce)) == 1;
  }
  OPENSSL_cleanse(block, sizeof block);
  if (!ok) {
    in->reset();
    ERR_clear_error();
    return false;
  }
  // The phone's Finished was record 0 under these keys, for OpenSSL too.
  in->seq = in->opensslSeq = 1;
  in->on = true;
  return true;
}

// A failed record, logged as a failed SSL_read would be; the link cannot go on.
int recordFailed(InboundRecords* in, int reason) {
  in->failed = true;
  if (reason != 0) ERR_raise(ERR_LIB_SSL, reason);
  ALOGE("Error from SSL_read (ret=%d, sslErr=%d):", -1, SSL_ERROR_SSL);
  ERR_print_errors_cb(sslErrorLogCallback, nullptr);
  ERR_clear_error();
  return -1;
}

// A record that is not application data, opened already: sealed again under
// OpenSSL's own sequence and read by it, so it does with it what it always
// did (ignores a warning, refuses a renegotiation with an alert, ends at a
// close or a fatal alert). 0, or -1 when OpenSSL took it as an error.
int handToOpenssl(SSL* ssl, RecordSource* src, InboundRecords* in, uint8_t type,
                         const uint8_t* plain, size_t n) {
  using R = InboundRecords;
  std::vector<uint8_t> record(R::kHeader + R::kExplicitNonce + n + R::kTag);
  const size_t sealed = R::kExplicitNonce + n + R::kTag;
  record[0] = type;
  record[1] = TLS1_2_VERSION >> 8;
  record[2] = TLS1_2_VERSION & 0xff;
  record[3] = static_cast<uint8_t>(sealed >> 8);
  record[4] = static_cast<uint8_t>(sealed);
  memcpy(record.data() + R::kHeader + R::kExplicitNonce, plain, n);
  if (tlsCipher(in->seal, record.data() + R::kHeader, sealed, in->opensslSeq, type,
                R::kExplicitNonce + n) != 0) {
    return recordFailed(in, ERR_R_INTERNAL_ERROR);
  }
  in->opensslSeq++;
  src->held.clear();
  src->heldAt = 0;
  src->append(record.data(), record.size());
  uint8_t none[16];
  const int r = SSL_read(ssl, none, sizeof none);
  src->held.clear();
  src->heldAt = 0;
  if (r > 0) return recordFailed(in, SSL_R_UNEXPECTED_RECORD);
  const int e = SSL_get_error(ssl, r);
  if (e == SSL_ERROR_WANT_READ) return 0;
  in->failed = true;
  ALOGE("Error from SSL_read (ret=%d, sslErr=%d):", r, e);
  ERR_print_errors_cb(sslErrorLogCallback, nullptr);
  ERR_clear_error();
  return -1;
}

// Opens one whole record at rec (its header first) in place. Application
// data: *plain and *n give the plaintext; anything else goes to OpenSSL
// (*n = 0). 0, or -1 when the record is bad.
int openRecord(SSL* ssl, RecordSource* src, InboundRecords* in, uint8_t* rec,
                      uint8_t** plain, size_t* n) {
  using R = InboundRecords;
  const uint8_t type = rec[0];
  const size_t length = be16(rec + 3);
  *plain = nullptr;
  *n = 0;
  if (length < R::kExplicitNonce + R::kTag) return recordFailed(in, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
  if (tlsCipher(in->open, rec + R::kHeader, length, in->seq, type, length) != 0)
    return recordFailed(in, SSL_R_DECRYPTION_FAILED_OR_BAD_RECORD_MAC);
  const size_t opened = length - R::kExplicitNonce - R::kTag;
  if (opened > R::kMaxPlain) return recordFailed(in, SSL_R_DATA_LENGTH_TOO_LONG);
  in->seq++;
  uint8_t* text = rec + R::kHeader + R::kExplicitNonce;
  if (type != SSL3_RT_APPLICATION_DATA) {
    in->emptyRun = 0;
    return handToOpenssl(ssl, src, in, type, text, opened);
  }
  if (opened == 0) {
    if (++in->emptyRun > R::kMaxEmptyRun) return recordFailed(in, SSL_R_RECORD_TOO_SMALL);
  } else {
    in->emptyRun = 0;
  }
  *plain = text;
  *n = opened;
  return 0;
}

// A record's header: 0 when it can be read (its whole length in *total),
// -1 when it is not one this link takes.
int recordHeader(InboundRecords* in, const uint8_t* h, size_t* total) {
  using R = InboundRecords;
  if (be16(h + 1) != TLS1_2_VERSION) return recordFailed(in, SSL_R_WRONG_VERSION_NUMBER);
  const size_t length = be16(h + 3);
  if (length > R::kMaxSealed) return recordFailed(in, SSL_R_ENCRYPTED_LENGTH_TOO_LONG);
  *total = R::kHeader + length;
  return 0;
}

// Opens the whole records of data[0, length) where they lie. The plaintext
// of each goes to *out + *got, moved up behind the one before; with *out
// null the first stays where it lies and *out becomes its place (later ones
// only move towards it, so none overwrites a record not yet opened). The
// bytes of whole records used, or -1.
long openRecords(SSL* ssl, RecordSource& src, InboundRecords& in, uint8_t* data, size_t length,
                 uint8_t** out, size_t room, size_t* got) {
  size_t at = 0;
  while (length - at >= InboundRecords::kHeader) {
    size_t total = 0;
    if (recordHeader(&in, data + at, &total) < 0) return -1;
    if (length - at < total) break;
    uint8_t* plain = nullptr;
    size_t n = 0;
    if (openRecord(ssl, &src, &in, data + at, &plain, &n) < 0) return -1;
    at += total;
    if (n == 0) continue;
    if (*out == nullptr) *out = plain;
    if (n > room - *got) {
      ALOGE("Somehow, the decrypted data is larger than the ciphertext!");
      in.failed = true;
      return -1;
    }
    if (*out + *got != plain) memmove(*out + *got, plain, n);
    *got += n;
  }
  return static_cast<long>(at);
}

// A frame's records opened in place (see decryptFrameInPlace); a record
// begun in an earlier frame first gathers the frame behind it and all is
// opened there, its plaintext copied into the frame.
int openFrame(SSL* ssl, RecordSource& src, InboundRecords& in, uint8_t* records, size_t length,
              size_t* offset) {
  *offset = 0;
  if (in.failed) return -1;
  size_t got = 0;
  if (!in.partial.empty()) {
    in.partial.insert(in.partial.end(), records, records + length);
    uint8_t* out = records;
    const long used =
        openRecords(ssl, src, in, in.partial.data(), in.partial.size(), &out, length, &got);
    if (used < 0) return -1;
    in.partial.erase(in.partial.begin(), in.partial.begin() + used);
    return static_cast<int>(got);
  }
  uint8_t* out = nullptr;
  const long used = openRecords(ssl, src, in, records, length, &out, SIZE_MAX, &got);
  if (used < 0) return -1;
  // A record cut by the frame's end waits for the next frame.
  in.partial.assign(records + used, records + length);
  if (out != nullptr) *offset = static_cast<size_t>(out - records);
  return static_cast<int>(got);
}

}  // namespace

SslWrapper::SslWrapper() : mTls(new TlsState) {}

SslWrapper::~SslWrapper() {
  shutdown();
  delete mTls;
}

bool SslWrapper::init(const char* rootCertPem, const char* clientCertPem,
                      const char* privateKeyPem) {
  ALOGD("OpenSSL is the SSL implementation used in the receiver-lib.");
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  if (RAND_status() != 1) {
    ALOGE("No /dev/urandom - Must seed RNG manually.");
    return false;
  }
  // A second init replaces this link's objects instead of leaking them.
  shutdown();
  TlsState* s = mTls;
  s->rootCert = readCert(rootCertPem);
  s->clientCert = readCert(clientCertPem);
  s->privateKey = readKey(privateKeyPem);
  ERR_clear_error();

  s->ctx = SSL_CTX_new(TLS_client_method());
  if (s->ctx == nullptr) {
    ALOGE("Failed to allocate SSL_CTX.");
    return false;
  }
  // TLS 1.2 and nothing else.
  SSL_CTX_set_min_proto_version(s->ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(s->ctx, TLS1_2_VERSION);
  if (SSL_CTX_use_certificate(s->ctx, s->clientCert) != 1) {
    ALOGE("Failed to set client certificate.");
    return false;
  }
  if (SSL_CTX_use_PrivateKey(s->ctx, s->privateKey) != 1) {
    ALOGE("Failed to set private key.");
    return false;
  }
  // Forward-secret AEAD suites only: a CBC or static-RSA suite is one only a
  // hostile phone would pick. (TLS 1.3's own list is never sent at 1.2.)
  if (SSL_CTX_set_cipher_list(s->ctx, kOfferedSuites) != 1) {
    ALOGE("Failed to set the cipher list.");
    return false;
  }
  SSL_CTX_set_options(s->ctx, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_TLSv1 |
                                  SSL_OP_NO_TLSv1_1 | SSL_OP_SINGLE_DH_USE |
                                  SSL_OP_SINGLE_ECDH_USE | SSL_OP_NO_COMPRESSION |
                                  SSL_OP_NO_RENEGOTIATION);
  // The server is not verified during the handshake: verifyPeer does that.
  s->ssl = SSL_new(s->ctx);
  if (s->ssl == nullptr) {
    ALOGE("Failed to allocate SSL.");
    return false;
  }
  if (SSL_check_private_key(s->ssl) != 1) {
    ALOGE("SSL check private key failed!");
    return false;
  }
  s->source = RecordSource{};
  s->inbound.reset();
  s->readBio = BIO_new(recordSourceMethod());
  if (s->readBio != nullptr) BIO_set_data(s->readBio, &s->source);
  if (s->readBio == nullptr) {
    ALOGE("Failed to allocate read bio.");
    return false;
  }
  s->writeBio = BIO_new(BIO_s_mem());
  if (s->writeBio == nullptr) {
    ALOGE("Failed to allocate write bio.");
    return false;
  }
  SSL_set_bio(s->ssl, s->readBio, s->writeBio);
  SSL_set_connect_state(s->ssl);

  s->store = X509_STORE_new();
  if (s->store == nullptr) {
    ALOGE("Failed to allocate x509 store.");
    return false;
  }
  if (s->rootCert == nullptr || X509_STORE_add_cert(s->store, s->rootCert) != 1) {
    ALOGE("Failed to add root certificate.");
    return false;
  }
  X509_STORE_set_flags(s->store, 0);
  mState = STATE_READY;
  return true;
}

int SslWrapper::handshake(const uint8_t* input, size_t length, IoBuffer* output) {
  TlsState* s = mTls;
  Autolock l(s->lock);
  if (s->ssl == nullptr) return -1;
  if (input != nullptr && length > 0) {
    if (length > INT_MAX || BIO_write(s->readBio, input, static_cast<int>(length)) !=
                                static_cast<int>(length)) {
      return -1;
    }
  }
  int r = SSL_do_handshake(s->ssl);
  int e = SSL_get_error(s->ssl, r);
  ALOGI("ssl state=%s %d", SSL_state_string_long(s->ssl), r);
  if (r == 1) {
    mState = STATE_HANDSHAKE_COMPLETE;
    ALOGI("SSL version=%s Cipher name=%s", SSL_get_version(s->ssl),
          SSL_CIPHER_get_name(SSL_get_current_cipher(s->ssl)));
    // Once: a handshake step after the end (a phone's stray flight) must
    // not start the phone's sequence again.
    if (!s->inbound.on && setUpInbound(s->ssl, &s->inbound)) {
      // What came behind the phone's Finished is the first of its records.
      RecordSource& src = s->source;
      s->inbound.partial.assign(src.held.begin() + static_cast<long>(src.heldAt), src.held.end());
      src.held.clear();
      src.heldAt = 0;
    }
  } else if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
    size_t pending = BIO_ctrl_pending(s->writeBio);
    if (pending > 0 && output != nullptr && pending <= kMaxMessageSize) {
      output->alloc(static_cast<uint32_t>(pending + 2));
      output->data()[0] = 0x00;
      output->data()[1] = 0x03;
      BIO_read(s->writeBio, output->data() + 2, static_cast<int>(pending));
    }
  } else {
    mState = STATE_HANDSHAKE_FAILED;
    ERR_print_errors_cb(sslErrorLogCallback, nullptr);
    ERR_clear_error();
  }
  return r;
}

MessageStatus SslWrapper::verifyPeer() {
  TlsState* s = mTls;
  if (s->ssl == nullptr || s->store == nullptr) return STATUS_AUTHENTICATION_FAILURE;
  X509* peer = SSL_get1_peer_certificate(s->ssl);
  if (peer == nullptr) {
    ALOGE("Invalid peer certificate name %s", "(no certificate)");
    return STATUS_AUTHENTICATION_FAILURE;
  }
  char org[20] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_organizationName, org, sizeof(org));
  if (strcmp(org, "CarService") != 0) {
    ALOGE("Invalid peer certificate name %s", org);
    X509_free(peer);
    return STATUS_AUTHENTICATION_FAILURE;
  }
  X509_STORE_CTX* ctx = X509_STORE_CTX_new();
  if (ctx == nullptr) {
    X509_free(peer);
    return STATUS_AUTHENTICATION_FAILURE;
  }
  STACK_OF(X509)* chain = SSL_get_peer_cert_chain(s->ssl);
  int ok = 0;
  int err = X509_V_ERR_UNSPECIFIED;
  if (X509_STORE_CTX_init(ctx, s->store, peer, chain) == 1) {
    if (mVerificationTimeSet) X509_STORE_CTX_set_time(ctx, 0, mVerificationTime);
    ok = X509_verify_cert(ctx);
    err = X509_STORE_CTX_get_error(ctx);
  }
  ALOGI("Verify returned: %s", X509_verify_cert_error_string(err));
  X509_STORE_CTX_free(ctx);
  X509_free(peer);
  if (ok == 1) return STATUS_SUCCESS;
  if (err == X509_V_ERR_CERT_NOT_YET_VALID) return STATUS_CERTIFICATE_NOT_YET_VALID;
  if (err == X509_V_ERR_CERT_HAS_EXPIRED) return STATUS_CERTIFICATE_EXPIRED;
  return STATUS_AUTHENTICATION_FAILURE;
}

int SslWrapper::encryptionPipelineEnqueue(const void* data, size_t length) {
  TlsState* s = mTls;
  Autolock l(s->lock);
  if (s->ssl == nullptr || length > INT_MAX) return -1;
  if (SSL_write(s->ssl, data, static_cast<int>(length)) < 1) {
    ALOGE("Failed to write data to mState->mSsl!");
    return -1;
  }
  return static_cast<int>(BIO_ctrl_pending(s->writeBio));
}

int SslWrapper::encryptionPipelineDequeue(void* buffer, size_t length) {
  TlsState* s = mTls;
  // SSL_read on the reader thread writes alerts into the same BIO.
  Autolock l(s->lock);
  if (s->writeBio == nullptr) return -1;
  int r = BIO_read(s->writeBio, buffer, static_cast<int>(length > INT_MAX ? INT_MAX : length));
  if (r < 0) ALOGE("Failed to read from encryption pipeline.");
  return r;
}

bool SslWrapper::decryptionPipelineEnqueue(const void* data, size_t length) {
  TlsState* s = mTls;
  Autolock l(s->lock);
  if (s->readBio == nullptr || length > INT_MAX) return false;
  if (s->inbound.on) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    s->inbound.partial.insert(s->inbound.partial.end(), p, p + length);
    return true;
  }
  if (BIO_write(s->readBio, data, static_cast<int>(length)) != static_cast<int>(length)) {
    ALOGE("Failed to write data to the read bio!");
    return false;
  }
  return true;
}

int SslWrapper::decryptFrameInPlace(uint8_t* records, size_t length, size_t* offset) {
  TlsState* s = mTls;
  {
    Autolock l(s->lock);
    if (s->ssl == nullptr || s->readBio == nullptr) return -1;
    if (s->inbound.on) return openFrame(s->ssl, s->source, s->inbound, records, length, offset);
  }
  *offset = 0;
  return decryptFrame(records, length, records, length);
}

int SslWrapper::decryptFrame(const uint8_t* records, size_t length, uint8_t* out, size_t room) {
  TlsState* s = mTls;
  Autolock l(s->lock);
  if (s->ssl == nullptr || s->readBio == nullptr) return -1;
  if (s->inbound.on) {
    // Opened in a copy: these records stay as they are.
    std::vector<uint8_t> copy(records, records + length);
    size_t at = 0;
    const int n = openFrame(s->ssl, s->source, s->inbound, copy.data(), length, &at);
    if (n < 0) return -1;
    if (static_cast<size_t>(n) > room) {
      ALOGE("Somehow, the decrypted data is larger than the ciphertext!");
      return -1;
    }
    if (n > 0) memmove(out, copy.data() + at, static_cast<size_t>(n));
    OPENSSL_cleanse(copy.data(), copy.size());
    return n;
  }
  RecordSource& src = s->source;
  if (src.heldAt < src.held.size() && out < records + length && records < out + room) {
    // A record began in an earlier frame: its plaintext may be longer than
    // its rest here, so in place it could overwrite records not read yet.
    src.append(records, length);
  } else {
    src.window = records;
    src.windowLength = length;
  }
  size_t got = 0;
  int result = 0;
  for (;;) {
    if (got == room) {
      ALOGE("Somehow, the decrypted data is larger than the ciphertext!");
      result = -1;
      break;
    }
    const int r = SSL_read(s->ssl, out + got, static_cast<int>(std::min<size_t>(room - got, INT_MAX)));
    if (r > 0) {
      got += static_cast<size_t>(r);
      // Everything given was used: no need for a read that only says so.
      if (src.available() == 0 && SSL_pending(s->ssl) == 0) break;
      continue;
    }
    const int e = SSL_get_error(s->ssl, r);
    if (e == SSL_ERROR_WANT_READ) break;
    ALOGE("Error from SSL_read (ret=%d, sslErr=%d):", r, e);
    ERR_print_errors_cb(sslErrorLogCallback, nullptr);
    ERR_clear_error();
    result = -1;
    break;
  }
  // A record cut by the frame's end waits for the next frame.
  if (src.windowLength > 0) src.append(src.window, src.windowLength);
  src.window = nullptr;
  src.windowLength = 0;
  return result < 0 ? -1 : static_cast<int>(got);
}

int SslWrapper::decryptionPipelineDequeue(void* buffer, size_t length) {
  TlsState* s = mTls;
  Autolock l(s->lock);
  if (s->ssl == nullptr) return -1;
  InboundRecords& in = s->inbound;
  if (in.on) {
    if (in.failed) return -1;
    if (in.plainAt == in.plain.size()) {
      in.plain.clear();
      in.plainAt = 0;
      // Records are opened in the buffer they wait in; their plaintext is
      // kept until it is taken.
      uint8_t* out = nullptr;
      size_t got = 0;
      const long used = openRecords(s->ssl, s->source, in, in.partial.data(), in.partial.size(),
                                    &out, SIZE_MAX, &got);
      if (used < 0) return -1;
      if (got > 0) in.plain.assign(out, out + got);
      in.partial.erase(in.partial.begin(), in.partial.begin() + used);
    }
    const size_t n = std::min({length, in.plain.size() - in.plainAt, static_cast<size_t>(INT_MAX)});
    if (n > 0) memcpy(buffer, in.plain.data() + in.plainAt, n);
    in.plainAt += n;
    return static_cast<int>(n);
  }
  int r = SSL_read(s->ssl, buffer, static_cast<int>(length > INT_MAX ? INT_MAX : length));
  if (r < 0) {
    int e = SSL_get_error(s->ssl, r);
    if (e == SSL_ERROR_WANT_READ) return 0;
    ALOGE("Error from SSL_read (ret=%d, sslErr=%d):", r, e);
    ERR_print_errors_cb(sslErrorLogCallback, nullptr);
    ERR_clear_error();
    return -1;
  }
  return r;
}

void SslWrapper::shutdown() {
  TlsState* s = mTls;
  Autolock l(s->lock);
  s->inbound.reset();
  if (s->ssl != nullptr) {
    SSL_free(s->ssl);  // also frees both BIOs
  } else {
    BIO_free(s->readBio);
    BIO_free(s->writeBio);
  }
  s->ssl = nullptr;
  s->readBio = s->writeBio = nullptr;
  SSL_CTX_free(s->ctx);
  s->ctx = nullptr;
  X509_STORE_free(s->store);
  s->store = nullptr;
  X509_free(s->rootCert);
  X509_free(s->clientCert);
  s->rootCert = s->clientCert = nullptr;
  EVP_PKEY_free(s->privateKey);
  s->privateKey = nullptr;
}

}  // namespace proj
