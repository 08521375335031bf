/*
 * A TLS 1.2 server that touches no socket: the caller passes in bytes and carries away the bytes
 * produced. Input goes into the memory BIO mRead, OpenSSL writes its output to mWrite, and drain()
 * moves that output to the caller. handshake() is called with each piece from the peer until it
 * returns 1; encrypt() and decrypt() then carry data. If the constructor fails, mSsl stays unset
 * and the methods report failure or return nothing.
 */
#include <fakephone/fakephone.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace fakephone {

namespace {
SSL* S(void* p) { return static_cast<SSL*>(p); }
BIO* B(void* p) { return static_cast<BIO*>(p); }

template <typename T, typename F>
T* fromPem(const std::string& pem, F read) {
  // The BIO reads straight from pem without copying it. If the text does not parse, the result is
  // null.
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  T* obj = read(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return obj;
}
}  // namespace

TlsServer::TlsServer(const std::string& rootPem, const KeyPair& phoneCert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return;
  mCtx = ctx;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  X509* cert = fromPem<X509>(phoneCert.certPem, PEM_read_bio_X509);
  EVP_PKEY* key = fromPem<EVP_PKEY>(phoneCert.keyPem, PEM_read_bio_PrivateKey);
  X509* root = fromPem<X509>(rootPem, PEM_read_bio_X509);
  // The null checks come first, so OpenSSL never sees an object that failed to parse.
  const bool ok = cert && key && root && SSL_CTX_use_certificate(ctx, cert) == 1 &&
                  SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
                  X509_STORE_add_cert(SSL_CTX_get_cert_store(ctx), root) == 1;
  // The context holds its own references by now, so ours are dropped on success and failure alike;
  // the free functions accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  X509_free(root);
  if (!ok) return;
  // The head unit must show a certificate from our root.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  SSL* ssl = SSL_new(ctx);
  BIO* r = BIO_new(BIO_s_mem());
  BIO* w = BIO_new(BIO_s_mem());
  // The SSL object owns both BIOs from here on. mRead and mWrite are only borrowed, and SSL_free
  // releases them.
  SSL_set_bio(ssl, r, w);
  SSL_set_accept_state(ssl);
  mSsl = ssl;
  mRead = r;
  mWrite = w;
}

TlsServer::~TlsServer() {
  if (mSsl) SSL_free(S(mSsl));
  if (mCtx) SSL_CTX_free(static_cast<SSL_CTX*>(mCtx));
}

// Appends whatever is pending, leaving earlier content of out in place.
static void drain(BIO* w, Bytes* out) {
  size_t pending = BIO_ctrl_pending(w);
  if (pending == 0) return;
  size_t old = out->size();
  out->resize(old + pending);
  int n = BIO_read(w, out->data() + old, static_cast<int>(pending));
  out->resize(old + (n > 0 ? static_cast<size_t>(n) : 0));
}

// Returns 1 when finished, 0 when more input from the peer is needed and -1 on failure. Output is
// drained in all three cases, because a failure may have produced an alert to send.
int TlsServer::handshake(const uint8_t* in, size_t length, Bytes* out) {
  if (!mSsl) return -1;
  if (length > 0) BIO_write(B(mRead), in, static_cast<int>(length));
  int r = SSL_do_handshake(S(mSsl));
  drain(B(mWrite), out);
  if (r == 1) {
    mDone = true;
    return 1;
  }
  int e = SSL_get_error(S(mSsl), r);
  if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return 0;
  // OpenSSL's error queue belongs to the thread, and a leftover entry would mislead the next
  // SSL_get_error.
  ERR_clear_error();
  return -1;
}

Bytes TlsServer::encrypt(const uint8_t* data, size_t length) {
  Bytes out;
  if (!mSsl || SSL_write(S(mSsl), data, static_cast<int>(length)) <= 0) return out;
  drain(B(mWrite), &out);
  return out;
}

// Call before the handshake, since the suite is chosen there.
bool TlsServer::setCiphers(const std::string& list) {
  return mSsl && SSL_set_cipher_list(S(mSsl), list.c_str()) == 1;
}

Bytes TlsServer::closeNotify() {
  Bytes out;
  if (!mSsl) return out;
  // Produces our close_notify without waiting for the peer's.
  SSL_shutdown(S(mSsl));
  ERR_clear_error();
  drain(B(mWrite), &out);
  return out;
}

std::string TlsServer::cipher() const {
  const SSL_CIPHER* c = mSsl ? SSL_get_current_cipher(S(mSsl)) : nullptr;
  return c ? SSL_CIPHER_get_name(c) : "";
}

Bytes TlsServer::requestRenegotiation() {
  Bytes out;
  if (!mSsl || SSL_renegotiate(S(mSsl)) != 1) return out;
  // SSL_renegotiate only marks the request; this call writes the HelloRequest that is drained
  // below.
  SSL_do_handshake(S(mSsl));
  ERR_clear_error();
  drain(B(mWrite), &out);
  return out;
}

// Appends all plaintext available so far. An incomplete record stays in mRead for the next call,
// so true with nothing appended is possible.
bool TlsServer::decrypt(const uint8_t* data, size_t length, Bytes* out) {
  if (!mSsl) return false;
  if (length > 0 && BIO_write(B(mRead), data, static_cast<int>(length)) != static_cast<int>(length))
    return false;
  for (;;) {
    uint8_t buf[16384];
    int n = SSL_read(S(mSsl), buf, sizeof(buf));
    if (n > 0) {
      out->insert(out->end(), buf, buf + n);
      continue;
    }
    int e = SSL_get_error(S(mSsl), n);
    // Wanting more input means that all complete records have been read. Anything else, including
    // the peer's close_notify, ends in false.
    if (e == SSL_ERROR_WANT_READ) return true;
    ERR_clear_error();
    return false;
  }
}

std::string TlsServer::version() const { return mSsl ? SSL_get_version(S(mSsl)) : ""; }

std::string TlsServer::peerOrganisation() const {
  if (!mSsl) return "";
  X509* peer = SSL_get1_peer_certificate(S(mSsl));
  if (!peer) return "";
  // Zeroed so that a subject without an organisation gives an empty string; longer names are cut
  // to 255 bytes.
  char org[256] = {0};
  X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_organizationName, org, sizeof(org));
  X509_free(peer);
  return org;
}

}  // namespace fakephone
