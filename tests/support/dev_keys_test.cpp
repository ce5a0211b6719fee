// scripts/dev-keys end to end: its keys drive both modules, and it reads back their output.
#include <gtest/gtest.h>

#include <regex>

#include "support/openssl_cli.hpp"
#include "support/security.hpp"
#include "support/support_log.hpp"

namespace fs = std::filesystem;
using namespace tarvel;
using namespace tarvel::test;

namespace {

std::string script() { return shell_quote(std::string(TARVEL_SOURCE_DIR) + "/scripts/dev-keys"); }

// The variable sends the keys into the test's own folder. Standard error is dropped, so `output`
// holds only what the script prints.
CommandResult dev_keys(const TempDir& tmp, const std::string& args) {
  return run_command("TARVEL_DEV_KEYS_DIR=" + shell_quote((tmp / "keys").string()) + " " +
                     script() + " " + args + " 2>/dev/null");
}

// Returns an empty string when the variable is not set in the text. The name goes into the pattern
// unescaped, so it must hold no regex characters.
std::string cmake_value(const std::string& text, const std::string& name) {
  const std::regex re("set\\(" + name + " \"([A-Za-z0-9+/=]+)\" CACHE STRING \"\" FORCE\\)");
  std::smatch m;
  return std::regex_search(text, m, re) ? std::string(m[1]) : std::string();
}

TEST(DevKeysTest, KeysSignAndDecrypt) {
#ifdef _WIN32
  GTEST_SKIP() << "scripts/dev-keys is a bash script of the Linux machine";
#else
  TempDir tmp;
  ASSERT_EQ(dev_keys(tmp, "").status, 0);
  const std::string cmake = read_file(tmp / "keys" / "keys.cmake");
  Settings s = default_settings();
  s.log_public_key = cmake_value(cmake, "TARVEL_LOG_PUBLIC_KEY");
  s.signature_public_key = cmake_value(cmake, "TARVEL_SIGNATURE_PUBLIC_KEY");
  // A key that cmake_value did not find is empty and stops being plausible here, before the
  // modules are started with it.
  EXPECT_EQ(s.log_public_key.size(), 392u);
  EXPECT_EQ(s.signature_public_key.size(), 124u);
  // A second run keeps the key pairs.
  ASSERT_EQ(dev_keys(tmp, "").status, 0);
  EXPECT_EQ(read_file(tmp / "keys" / "keys.cmake"), cmake);

  s.log_dir = tmp / "logs";
  init_support_log(s);
  init_security(s);

  const fs::path plugin = tmp / "plugin";
  fs::create_directories(plugin);
  // The bytes go out as given, CRLF included, since the signature covers the exact file content.
  write_file(plugin / "TarvelPlugin.lua", "return 1\r\n");
  ASSERT_EQ(dev_keys(tmp, "sign " + shell_quote((plugin / "TarvelPlugin.lua").string())).status, 0);
  EXPECT_TRUE(verify_panel_lua_signature(plugin));

  support_log("Tarvel iniciado ñ");
  support_log_separator();
  const auto out = dev_keys(tmp, "decrypt " + shell_quote(support_log_file().string()));
  EXPECT_EQ(out.status, 0);
  // A separator is stored without a stamp: the decrypted text is one stamped line followed by 43
  // hyphens.
  EXPECT_TRUE(std::regex_match(
      out.output, std::regex(R"(^\[[-0-9]{10} [:0-9]{8}\] Tarvel iniciado ñ\n-{43}\n$)")))
      << out.output;

  // A line that is not an entry is reported, the others still decrypt.
  write_file(tmp / "broken.txt", "zz\n" + read_file(support_log_file()));
  const auto broken = dev_keys(tmp, "decrypt " + shell_quote((tmp / "broken.txt").string()));
  EXPECT_NE(broken.status, 0);
  EXPECT_NE(broken.output.find("Tarvel iniciado"), std::string::npos);
#endif
}

}  // namespace
