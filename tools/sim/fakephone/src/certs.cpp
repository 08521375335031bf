/*
 * Builds a small certificate authority in memory and issues certificates signed by it, handing
 * everything out as PEM text. The constructor makes a self-signed root and keeps its key and
 * certificate as raw OpenSSL pointers until the destructor frees them. Each issue() call makes a
 * new P-256 key, has makeCert fill in and sign a certificate under that root, and frees its own
 * OpenSSL objects once the PEM copies exist.
 */
#include <fakephone/fakephone.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>

namespace fakephone {

namespace {

std::string toPem(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  // Copied before BIO_free, because p points into memory the BIO owns.
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string toPem(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

void addExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (ext != nullptr) {
    X509_add_ext(cert, ext, -1);
    // X509_add_ext stored a duplicate, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
}

long nextSerial() {
  // Shared by every TestPki in the process, and atomic so that two threads never draw the same
  // number.
  static std::atomic<long> serial{1000};
  return serial++;
}

X509* makeCert(EVP_PKEY* key, const std::string& org, const std::string& cn, time_t notBefore,
               time_t notAfter, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
  X509* cert = X509_new();
  // X.509 versions count from zero: 2 means v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), nextSerial());
  X509_time_adj_ex(X509_getm_notBefore(cert), 0, 0, &notBefore);
  X509_time_adj_ex(X509_getm_notAfter(cert), 0, 0, &notAfter);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  if (!org.empty()) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(org.c_str()), -1, -1, 0);
  }
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
  // Without an issuer the certificate names itself and, below, is signed with its own key, which
  // makes it a self-signed root.
  X509* iss = issuer ? issuer : cert;
  X509_set_issuer_name(cert, X509_get_subject_name(iss));
  if (ca) {
    addExt(cert, iss, NID_basic_constraints, "critical,CA:TRUE");
    addExt(cert, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    addExt(cert, iss, NID_basic_constraints, "CA:FALSE");
  }
  // Signing comes last because the signature covers every field and extension set above.
  X509_sign(cert, issuerKey ? issuerKey : key, EVP_sha256());
  return cert;
}

}  // namespace

TestPki::TestPki() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  const time_t now = time(nullptr);
  X509* cert = makeCert(key, "Test Root", "Test Root CA", now - 30L * 86400, now + 10L * 365 * 86400,
                        nullptr, nullptr, true);
  mRoot.certPem = toPem(cert);
  mRoot.keyPem = toPem(key);
  mRootKey = key;
  mRootCert = cert;
}

TestPki::~TestPki() {
  X509_free(static_cast<X509*>(mRootCert));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(mRootKey));
}

KeyPair TestPki::issue(const CertSpec& spec) const {
  const time_t now = time(nullptr);
  EVP_PKEY* key = EVP_EC_gen("P-256");
  // A zero time in the spec selects the default: valid from one hour ago until 365 days from now.
  X509* cert = makeCert(key, spec.organisation, spec.commonName,
                        spec.notBefore ? spec.notBefore : now - 3600,
                        spec.notAfter ? spec.notAfter : now + 365L * 86400,
                        static_cast<X509*>(mRootCert), static_cast<EVP_PKEY*>(mRootKey), false);
  KeyPair kp{toPem(cert), toPem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return kp;
}

KeyPair TestPki::headUnit() const {
  CertSpec s;
  s.organisation = "Head Unit";
  s.commonName = "Head Unit";
  return issue(s);
}

}  // namespace fakephone
