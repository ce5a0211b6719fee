// Signature texts (the .sig file beside the plugin script). Properties: the lenient base64
// reading gives the bytes of the canonical text it reads as, and a signature check on any
// text answers false without throwing (the build's key has no private half anywhere).
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "platform/text.hpp"
#include "support/security.hpp"

namespace fs = std::filesystem;
using namespace tarvel;

namespace {

void write(const fs::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::quiet_diagnostics();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const std::optional<std::string> bytes = decode_signature_base64(text);
  if (bytes) {
    const std::string canonical = base64_encode(*bytes);
    if (decode_signature_base64(canonical) != bytes)
      fuzz::fail("base64 does not read back:", canonical);
  }
  const fs::path dir = fuzz::scratch_root() / "plugin";
  fs::create_directories(dir);
  write(dir / "TarvelPlugin.lua", "return {}\n");
  write(dir / "TarvelPlugin.lua.sig", text);
  if (verify_runtime_lua_signature(dir)) fuzz::fail("a signature verified without the private key");
  return 0;
}
