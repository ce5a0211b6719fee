/*
 * Checks signature verification of the plugin script, with openssl's command line as the signer,
 * and the lenient base64 reading of the signature text. The suite shares one P-256 key pair;
 * before each fixture test its public half goes in through init_security and a freshly written
 * script is signed. Tests then vary the script, the .sig file or the key and ask check() for the
 * result. The installed key is state outside the fixture, so SetUp puts it back each time.
 */
#include "support/security.hpp"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ecdsa.h>

#include <optional>
#include <vector>

#include "platform/text.hpp"
#include "support/openssl_cli.hpp"

namespace fs = std::filesystem;
using namespace tarvel;
using namespace tarvel::test;

namespace {

// CR LF and bare LF are mixed, so a reader that converted line ends in either direction would
// change the signed bytes.
const std::string kScript = "-- TarvelPlugin\r\nlocal x = 1\nreturn x\n";

class SignatureTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_dir_ = new TempDir;
    key_ = new KeyPair(
        make_key_pair(keys_dir_->path(), "sig", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete keys_dir_;
  }

  void SetUp() override {
    Settings s = default_settings();
    s.signature_public_key = key_->public_b64;
    init_security(s);
    folder_ = tmp_ / u8"plugin ñ";
    fs::create_directories(folder_);
    write_file(script(), kScript);
    // DER signatures vary in length; take one whose base64 text ends in padding.
    for (int i = 0; i < 50 && (der_.empty() || der_.size() % 3 == 0); ++i)
      der_ = sign_file(*key_, script());
    // A length divisible by 3 would give base64 without '=', and the "no padding" case would then
    // hold the intact signature. For example, 71 bytes leave 71 % 3 = 2 and one '=', while 72
    // leave 0.
    ASSERT_NE(der_.size() % 3, 0u);
    b64_ = base64_encode(der_);
  }

  fs::path script() const { return folder_ / "TarvelPlugin.lua"; }
  fs::path sig() const { return folder_ / "TarvelPlugin.lua.sig"; }
  bool check() const { return verify_panel_lua_signature(folder_); }

  static inline TempDir* keys_dir_ = nullptr;
  static inline KeyPair* key_ = nullptr;
  TempDir tmp_;
  fs::path folder_;
  std::string der_;
  std::string b64_;
};

// The last piece gets `eol` too: "abcde" at width 2 gives "ab", "cd" and "e", each ended. A width
// of 0 would loop forever.
std::string wrap(const std::string& text, std::size_t width, const std::string& eol) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += width) out += text.substr(i, width) + eol;
  return out;
}

// The 64-byte r||s form of a DER signature.
std::string raw_rs(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  ECDSA_SIG* s = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  std::string out(64, '\0');
  // Padding to 32 bytes on the left keeps s at offset 32 even when r has leading zero bytes.
  BN_bn2binpad(ECDSA_SIG_get0_r(s), reinterpret_cast<unsigned char*>(out.data()), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(s), reinterpret_cast<unsigned char*>(out.data()) + 32, 32);
  ECDSA_SIG_free(s);
  return out;
}

TEST_F(SignatureTest, SignatureTextForms) {
  const std::string unpadded = b64_.substr(0, b64_.find('='));
  const std::size_t mid = b64_.size() / 2;
  struct Case {
    const char* what;
    std::string text;
    bool ok;
  };
  // ASCII characters outside the alphabet are skipped and text after complete padding is ignored,
  // but a non-ASCII byte refuses the whole text. The last case alters character 10, which carries
  // bits of bytes 7 and 8: they lie inside r, so the DER frame stays whole and the signature
  // itself must fail.
  const std::vector<Case> cases = {
      {"plain", b64_, true},
      {"lines of 64", wrap(b64_, 64, "\n"), true},
      {"CRLF lines of 20", wrap(b64_, 20, "\r\n"), true},
      {"blanks around", " \t\r\n" + b64_ + "\n\n  ", true},
      {"stray colon inside", b64_.substr(0, mid) + ":" + b64_.substr(mid), true},
      {"stray signs inside", "#" + b64_.substr(0, mid) + "*-!" + b64_.substr(mid), true},
      {"text after padding", b64_ + "x", true},
      {"base64 after padding", b64_ + "QUJD", true},
      {"no padding", unpadded, false},
      {"non-ASCII inside", b64_.substr(0, mid) + "é" + b64_.substr(mid), false},
      {"byte-order mark", "\xEF\xBB\xBF" + b64_, false},
      {"raw DER bytes", der_, false},
      {"r||s in base64", base64_encode(raw_rs(der_)), false},
      {"empty", "", false},
      {"one byte changed", b64_.substr(0, 10) + (b64_[10] == 'A' ? "B" : "A") + b64_.substr(11),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(sig(), c.text);
    EXPECT_EQ(check(), c.ok);
  }
}

TEST_F(SignatureTest, ScriptMustBeTheExactSignedBytes) {
  std::string crlf;
  for (char ch : kScript) {
    // A CR is added just where none precedes, so the first line keeps its single CR and the two
    // bare LF lines gain one.
    if (ch == '\n' && (crlf.empty() || crlf.back() != '\r')) crlf += '\r';
    crlf += ch;
  }
  std::string changed = kScript;
  // Turns the 'r' in the Lua comment into 's': the script would run the same, yet must be refused.
  changed[5] ^= 1;
  write_file(sig(), b64_);
  for (const std::string& body : {changed, crlf, "\xEF\xBB\xBF" + kScript, kScript + "\n",
                                  kScript.substr(1), std::string()}) {
    SCOPED_TRACE(body);
    write_file(script(), body);
    EXPECT_FALSE(check());
  }
  // With the signed bytes back, the same .sig passes, so the refusals above came from the script.
  write_file(script(), kScript);
  EXPECT_TRUE(check());
}

TEST_F(SignatureTest, MissingOrMisplacedFiles) {
  write_file(sig(), b64_);
  EXPECT_TRUE(verify_runtime_lua_signature(folder_));

  fs::remove(script());
  EXPECT_FALSE(check()) << "signature without script";

  fs::create_directory(script());
  EXPECT_FALSE(check()) << "a folder named like the script";
  fs::remove(script());

  write_file(script(), kScript);
  fs::remove(sig());
  EXPECT_FALSE(check()) << "script without signature";

  fs::create_directory(sig());
  EXPECT_FALSE(check()) << "a folder named like the signature";

  EXPECT_FALSE(verify_panel_lua_signature(tmp_ / "missing"));
}

TEST_F(SignatureTest, SignatureOfAnotherKeyFails) {
  TempDir other;
  const KeyPair k =
      make_key_pair(other.path(), "other", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  write_file(sig(), base64_encode(sign_file(k, script())));
  EXPECT_FALSE(check());
}

TEST_F(SignatureTest, EmptyFolderMeansTheWorkingFolder) {
  write_file(sig(), b64_);
  const fs::path old_cwd = fs::current_path();
  fs::current_path(folder_);
  const bool here = verify_panel_lua_signature(fs::path());
  fs::current_path(tmp_.path());
  const bool elsewhere = verify_panel_lua_signature(fs::path());
  // Restored before the checks and before tmp_ is deleted, since the working folder belongs to the
  // whole process.
  fs::current_path(old_cwd);
  EXPECT_TRUE(here);
  EXPECT_FALSE(elsewhere);
}

TEST_F(SignatureTest, KeyFromSettings) {
  write_file(sig(), b64_);
  TempDir other;
  const KeyPair rsa =
      make_key_pair(other.path(), "rsa", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
  const KeyPair p384 =
      make_key_pair(other.path(), "p384", "-algorithm EC -pkeyopt ec_paramgen_curve:P-384");
  Settings s = default_settings();
  // Text that is no key, an RSA key, a key on another curve, and the good key with more base64
  // after it, which the signature text would allow.
  for (const std::string& bad :
       {std::string("@@@"), rsa.public_b64, p384.public_b64, key_->public_b64 + "QUJD"}) {
    SCOPED_TRACE(bad);
    s.signature_public_key = bad;
    EXPECT_THROW(init_security(s), std::invalid_argument);
    EXPECT_TRUE(check()) << "a refused key keeps the previous one";
  }
  // The build's key has no private half here, so our signature cannot match it.
  init_security(default_settings());
  EXPECT_FALSE(check());
}

TEST(SignatureBase64Test, LenientReading) {
  struct Case {
    std::string text;
    std::optional<std::string> bytes;
  };
  // std::nullopt is a refusal, while empty text succeeds with zero bytes.
  const std::vector<Case> cases = {
      {"QUJD", "ABC"},
      {"QUI=", "AB"},
      {"QQ==", "A"},
      {"Q U\nJ:D", "ABC"},
      {"=QUJD", "ABC"},   // padding before two data characters is skipped
      {"QQ==QUJD", "A"},  // decoding stops at the complete padding
      {"QUI=junk", "AB"},
      {"QQ=", std::nullopt},  // incomplete padding
      {"QUI", std::nullopt},  // incomplete group
      {"QUJDR", std::nullopt},
      {"QUJDR===", std::nullopt},  // one leftover character
      {"QUJ\xC3\xA9", std::nullopt},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_signature_base64(c.text), c.bytes);
  }
}

}  // namespace
