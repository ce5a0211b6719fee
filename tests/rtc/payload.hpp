// Binary payloads for the transfer tests: seeded pseudo-random bytes, and the SHA-256 that shows
// a payload arrived whole.
#pragma once

#include <openssl/sha.h>

#include <cstddef>
#include <random>
#include <span>
#include <string>
#include <vector>

namespace tarvel::rtc::testing {

inline std::vector<std::byte> random_bytes(std::size_t n, unsigned seed) {
  std::vector<std::byte> v(n);
  std::mt19937 gen(seed);
  for (auto& b : v) b = std::byte(gen() & 0xff);
  return v;
}

inline std::string sha256_of(std::span<const std::byte> data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

}  // namespace tarvel::rtc::testing
