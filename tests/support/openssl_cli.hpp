// Test helpers around the openssl command line, the independent side of the crypto checks.
#pragma once

#include <filesystem>
#include <string>

namespace tarvel::test {

struct CommandResult {
  int status = -1;
  std::string output;  // standard output only
};

// Runs `command` through /bin/sh (cmd.exe on Windows, with "2>/dev/null" as "2>NUL") and
// collects its standard output.
CommandResult run_command(const std::string& command);

// Single-quoted for /bin/sh (double-quoted for cmd.exe).
std::string shell_quote(const std::string& text);

// A fresh folder under the system temp folder, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return path_ / p; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

// A key pair made by openssl: private key PEM file and public key as base64 DER.
struct KeyPair {
  std::filesystem::path private_pem;
  std::string public_b64;
};
// `algorithm_args` for genpkey, e.g. "-algorithm RSA -pkeyopt rsa_keygen_bits:2048".
KeyPair make_key_pair(const std::filesystem::path& folder, const std::string& name,
                      const std::string& algorithm_args);

// Decrypts one hex line of the support log with RSA-OAEP (SHA-256, MGF1-SHA-256).
// Returns the plaintext bytes; fails the current test when openssl refuses.
std::string oaep_decrypt_hex(const KeyPair& key, const std::string& hex_line);

// DER ECDSA signature (SHA-256) of `file` made with `key`.
std::string sign_file(const KeyPair& key, const std::filesystem::path& file);

}  // namespace tarvel::test
