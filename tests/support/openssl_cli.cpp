/*
 * Helpers that run the openssl command line and handle temporary files, so tests can check the
 * program's cryptography against a separate implementation. Key making, decryption and signing all
 * go through run_command, with each path passed through shell_quote. Failed openssl runs are
 * recorded as test failures but do not end the test.
 */
#include "support/openssl_cli.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#ifndef _WIN32
#include <sys/wait.h>
#endif
#include <unistd.h>

#include "platform/text.hpp"

namespace fs = std::filesystem;

namespace tarvel::test {

// Reads the output to its end before closing the pipe, as closing is what yields the exit status.
// A command ended by a signal gives -1. If no pipe can be opened, the result is returned as
// constructed.
CommandResult run_command(const std::string& command) {
  CommandResult r;
#ifdef _WIN32
  // cmd.exe runs it: its null device is NUL, and it takes off the outer pair of quotes when the
  // line starts with one, so the whole line is quoted once more. Binary: openssl writes DER.
  std::string line = command;
  for (std::size_t at; (at = line.find("2>/dev/null")) != std::string::npos;)
    line.replace(at, 11, "2>NUL");
  FILE* pipe = _popen(("\"" + line + "\"").c_str(), "rb");
#else
  FILE* pipe = popen(command.c_str(), "r");
#endif
  if (!pipe) return r;
  std::array<char, 4096> buf;
  std::size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), pipe)) > 0) r.output.append(buf.data(), n);
#ifdef _WIN32
  r.status = _pclose(pipe);
#else
  const int raw = pclose(pipe);
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
#endif
  return r;
}

std::string shell_quote(const std::string& text) {
#ifdef _WIN32
  return "\"" + text + "\"";  // the tests' paths and arguments hold no double quote
#endif
  // Inside single quotes the shell leaves everything alone but the quote itself, which is closed,
  // escaped and reopened: it's becomes 'it'\''s'.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

TempDir::TempDir() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  // The process id separates test programs running side by side, the counter the folders of one
  // process.
  path_ = fs::temp_directory_path() / ("tarvel-test-" + std::to_string(getpid()) + "-" +
                                       std::to_string(counter++) + "-" + std::to_string(rd()));
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  // The overload with an error code does not throw on a failed removal, which in a destructor
  // would end the program.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& p) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

KeyPair make_key_pair(const fs::path& folder, const std::string& name,
                      const std::string& algorithm_args) {
  KeyPair k;
  k.private_pem = folder / (name + ".pem");
  const auto gen = run_command("openssl genpkey " + algorithm_args + " -out " +
                               shell_quote(k.private_pem.string()) + " 2>/dev/null");
  EXPECT_EQ(gen.status, 0) << "openssl genpkey failed";
  const auto pub = run_command("openssl pkey -in " + shell_quote(k.private_pem.string()) +
                               " -pubout -outform DER 2>/dev/null");
  EXPECT_EQ(pub.status, 0) << "openssl pkey failed";
  // The public key is kept as base64 of its DER form, the form the settings take.
  k.public_b64 = base64_encode(pub.output);
  return k;
}

std::string oaep_decrypt_hex(const KeyPair& key, const std::string& hex_line) {
  TempDir tmp;
  std::string bytes;
  // Two digits make a byte; an odd digit at the end is ignored. std::stoi throws when a pair does
  // not start with a hex digit.
  for (std::size_t i = 0; i + 1 < hex_line.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex_line.substr(i, 2), nullptr, 16));
  write_file(tmp / "in.bin", bytes);
  // The padding and both hashes must match those used for encrypting, or openssl refuses the
  // block.
  const auto r = run_command(
      "openssl pkeyutl -decrypt -inkey " + shell_quote(key.private_pem.string()) +
      " -pkeyopt rsa_padding_mode:oaep -pkeyopt rsa_oaep_md:sha256 -pkeyopt rsa_mgf1_md:sha256"
      " -in " +
      shell_quote((tmp / "in.bin").string()) + " 2>/dev/null");
  EXPECT_EQ(r.status, 0) << "openssl could not decrypt " << hex_line;
  return r.output;
}

std::string sign_file(const KeyPair& key, const fs::path& file) {
  const auto r = run_command("openssl dgst -sha256 -sign " + shell_quote(key.private_pem.string()) +
                             " " + shell_quote(file.string()) + " 2>/dev/null");
  EXPECT_EQ(r.status, 0) << "openssl dgst -sign failed";
  return r.output;
}

}  // namespace tarvel::test
