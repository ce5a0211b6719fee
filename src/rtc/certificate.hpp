// The DTLS certificate: a self-signed ECDSA P-256 certificate made once per process, and the
// fingerprints that descriptions carry (a=fingerprint).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/types.h>

namespace tarvel::rtc {

struct Certificate {
  X509* x509 = nullptr;
  EVP_PKEY* key = nullptr;
  std::string sha256_fingerprint;  // upper-case hex pairs joined by ":"
  Certificate() = default;
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;
  ~Certificate();
};

// A fresh key and certificate; throws std::runtime_error when OpenSSL fails.
std::shared_ptr<const Certificate> make_certificate();

// The process's certificate, made on first use (thread-safe).
std::shared_ptr<const Certificate> local_certificate();

// Fingerprint of `cert`'s DER form with "sha-1", "sha-224", "sha-256", "sha-384" or "sha-512"
// (lower case); empty for any other algorithm.
std::string certificate_fingerprint(X509* cert, std::string_view algorithm);

}  // namespace tarvel::rtc
