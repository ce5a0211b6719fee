// The addresses the build fixes, as the shipped program carries them.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "platform/settings.hpp"
#include "platform/text.hpp"

namespace {

std::string program_bytes() {
  std::ifstream in(TARVEL_PROGRAM, std::ios::binary | std::ios::ate);
  std::string bytes(static_cast<std::size_t>(std::max<std::streamoff>(in.tellg(), 0)), '\0');
  in.seekg(0);
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

TEST(BuildSettings, AddressesAreHeldOnlyAsBase64) {
  const tarvel::Settings s = tarvel::default_settings();
  EXPECT_EQ(tarvel::decode_base64_text(s.signaling_url_b64), TARVEL_PLAIN_SIGNALING_URL);
  EXPECT_EQ(tarvel::decode_base64_text(s.blacklist_url_b64), TARVEL_PLAIN_BLACKLIST_URL);

  const std::string bytes = program_bytes();
  ASSERT_FALSE(bytes.empty());
#ifndef _WIN32
  // An optimised Windows build may put the text together from pieces, so it is looked for
  // whole only here; the plain addresses must be absent everywhere.
  EXPECT_NE(bytes.find(s.signaling_url_b64), std::string::npos);
#endif
  EXPECT_EQ(bytes.find(TARVEL_PLAIN_SIGNALING_URL), std::string::npos);
  EXPECT_EQ(bytes.find(TARVEL_PLAIN_BLACKLIST_URL), std::string::npos);
}

}  // namespace
