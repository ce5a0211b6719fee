/*
 * Creates a self-signed P-256 certificate with OpenSSL and formats certificate digests as text.
 * local_certificate calls make_certificate on first use and shares the result, whose destructor
 * frees key and certificate.
 */
#include "rtc/certificate.hpp"

#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace tarvel::rtc {

namespace {

[[noreturn]] void fail(const char* what) {
  throw std::runtime_error(std::string("certificate: ") + what);
}

const EVP_MD* digest_named(std::string_view algorithm) {
  if (algorithm == "sha-1") return EVP_sha1();
  if (algorithm == "sha-224") return EVP_sha224();
  if (algorithm == "sha-256") return EVP_sha256();
  if (algorithm == "sha-384") return EVP_sha384();
  if (algorithm == "sha-512") return EVP_sha512();
  return nullptr;
}

}  // namespace

// Both free functions accept null, so a certificate abandoned halfway by a throw is released
// correctly.
Certificate::~Certificate() {
  X509_free(x509);
  EVP_PKEY_free(key);
}

std::string certificate_fingerprint(X509* cert, std::string_view algorithm) {
  const EVP_MD* md = digest_named(algorithm);
  if (!md || !cert) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, md, digest, &len) != 1) return {};
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // Bytes 0x0a 0xff become "0A:FF"; SHA-256 gives 95 characters.
  for (unsigned int i = 0; i < len; ++i) {
    if (i) out += ':';
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

std::shared_ptr<const Certificate> make_certificate() {
  auto c = std::make_shared<Certificate>();
  c->key = EVP_EC_gen("P-256");
  if (!c->key) fail("key generation failed");
  c->x509 = X509_new();
  if (!c->x509) fail("X509_new failed");
  // The version field counts from zero, so 2 means X.509 v3.
  X509_set_version(c->x509, 2);
  unsigned char serial[8];
  if (RAND_bytes(serial, sizeof serial) != 1) fail("no random serial");
  // Clearing the top bit lets the positive serial fit in eight DER bytes without a leading zero.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c->x509));
  BN_free(bn);
  // Valid from a day back (clock skew) for a year: the certificate lives as long as the process.
  X509_gmtime_adj(X509_getm_notBefore(c->x509), -86400L);
  X509_gmtime_adj(X509_getm_notAfter(c->x509), 365L * 86400L);
  X509_set_pubkey(c->x509, c->key);
  X509_NAME* name = X509_get_subject_name(c->x509);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("tarvel"), -1, -1, 0);
  X509_set_issuer_name(c->x509, name);
  // Signing follows the last field change, and the fingerprint follows signing, because the digest
  // covers the signature too.
  if (X509_sign(c->x509, c->key, EVP_sha256()) == 0) fail("signing failed");
  c->sha256_fingerprint = certificate_fingerprint(c->x509, "sha-256");
  return c;
}

std::shared_ptr<const Certificate> local_certificate() {
  // If creation throws, the static stays uninitialised and the next call tries again.
  static const std::shared_ptr<const Certificate> cert = make_certificate();
  return cert;
}

}  // namespace tarvel::rtc
