#include <proj/channel_manager.h>
#include <proj/iobuffer.h>
#include <proj/ssl_wrapper.h>

#include <openssl/bio.h>
#include <openssl/err.h>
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
  if (BIO_write(s->readBio, data, static_cast<int>(length)) != static_cast<int>(length)) {
    ALOGE("Failed to write data to the read bio!");
    return false;
  }
  return true;
}

int SslWrapper::decryptFrame(const uint8_t* records, size_t length, uint8_t* out, size_t room) {
  TlsState* s = mTls;
  Autolock l(s->lock);
  if (s->ssl == nullptr || s->readBio == nullptr) return -1;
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
