/*
 * Checks a file against a detached signature: ECDSA with SHA-256 and a P-256 public key.
 * verify_signature copies the current key text, parses it, reads both files whole, decodes the
 * signature from base64 to DER and lets OpenSSL compare; a step that fails writes a diagnostic
 * line and gives false. The key starts as the one from the build settings, and init_security
 * replaces it, so it has to run before the checks that should use its key.
 */
#include "support/security.hpp"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/x509.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "platform/diag.hpp"
#include "platform/text.hpp"
#include "tarvel/build_settings.hpp"

namespace fs = std::filesystem;

namespace tarvel {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// A local static is created on first use and thread-safely, so the lock is ready even for code
// that runs during program start.
std::mutex& key_mutex() {
  static std::mutex m;
  return m;
}

// Gives out the shared text itself, so key_mutex must be held for as long as the reference is
// used.
std::string& PUBLIC_KEY_B64() {
  static std::string key(build::SIGNATURE_PUBLIC_KEY);
  return key;
}

// The copy is made while the lock is held; the slower parsing and file reading can then run
// without it.
std::string current_key_b64() {
  std::lock_guard lock(key_mutex());
  return PUBLIC_KEY_B64();
}

// nullptr when the text is not a base64 DER SubjectPublicKeyInfo of a P-256 key.
Pkey parse_ec_key(std::string_view b64) {
  const auto der = base64_decode(trim_ascii(b64));
  if (!der || der->empty()) return nullptr;
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  // d2i_PUBKEY moves `p` past what it has read. If `p` does not end exactly at the end of the
  // buffer, bytes follow the key and the text is refused.
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!key || p != reinterpret_cast<const unsigned char*>(der->data()) + der->size())
    return nullptr;
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_EC) return nullptr;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_group_name(key.get(), group, sizeof group, &len) != 1) return nullptr;
  // prime256v1 is OpenSSL's name for P-256; an EC key on another curve parses but is refused here.
  if (std::string_view(group, len) != SN_X9_62_prime256v1) return nullptr;
  return key;
}

std::string path_text(const fs::path& p) {
  const std::u8string u8 = p.u8string();
  return escape_for_line(std::string_view(reinterpret_cast<const char*>(u8.data()), u8.size()));
}

// An empty file gives an empty string; none means that opening or reading failed.
std::optional<std::string> read_whole(const fs::path& p) {
  std::ifstream in(p, std::ios::in | std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

// `key` stays with the caller. EVP_DigestVerify gives 1 for a match, 0 for a mismatch and possibly
// a negative number for an error, so the result is compared with 1 and not used as a truth value.
bool verify_der(EVP_PKEY* key, std::string_view data, std::string_view sig) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1)
    return false;
  // OpenSSL accepts only canonical DER here, without trailing bytes.
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
}

bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

}  // namespace

void init_security(const Settings& settings) {
  // Parsed only as a test, before the lock is taken: a bad key throws and the earlier one stays in
  // force.
  if (!parse_ec_key(settings.signature_public_key))
    throw std::invalid_argument("signature key is not a base64 DER P-256 public key");
  std::lock_guard lock(key_mutex());
  PUBLIC_KEY_B64() = settings.signature_public_key;
}

// Lenient decoder: ASCII characters outside the base64 digits, such as line breaks, are skipped,
// while a byte of 0x80 or above fails. For "TWE=" the digits are 19, 22 and 4: 19<<2 | 22>>4 gives
// 77, "M"; the 6 left over gives 6<<4 | 4>>2 = 97, "a"; then "=" ends it with "Ma".
std::optional<std::string> decode_signature_base64(std::string_view text) {
  std::string out;
  int quad_pos = 0;
  int pads = 0;
  unsigned left = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80) return std::nullopt;
    // A group closes when data characters and pads add up to four, so two characters need "==" and
    // three need "=". Whatever follows the closing pad is not read.
    if (c == '=') {
      // Padding counts only once two data characters of the group are in.
      if (quad_pos >= 2 && quad_pos + ++pads >= 4) return out;
      continue;
    }
    const int v = base64_digit_value(c);
    if (v < 0) continue;
    // Data after a pad starts the pad count again, so the pads that close a group cannot have data
    // between them.
    pads = 0;
    switch (quad_pos) {
      case 0:
        left = static_cast<unsigned>(v);
        quad_pos = 1;
        break;
      case 1:
        out += static_cast<char>((left << 2) | (static_cast<unsigned>(v) >> 4));
        left = static_cast<unsigned>(v) & 0x0f;
        quad_pos = 2;
        break;
      case 2:
        out += static_cast<char>(((left << 4) | (static_cast<unsigned>(v) >> 2)) & 0xff);
        left = static_cast<unsigned>(v) & 0x03;
        quad_pos = 3;
        break;
      default:
        out += static_cast<char>(((left << 6) | static_cast<unsigned>(v)) & 0xff);
        quad_pos = 0;
        break;
    }
  }
  // Text that ends inside a group is refused, so "TWE" without its "=" gives none; empty text
  // gives an empty string.
  if (quad_pos != 0) return std::nullopt;
  return out;
}

bool verify_signature(const fs::path& file, const fs::path& sig) {
  try {
    const Pkey key = parse_ec_key(current_key_b64());
    if (!key) {
      diag("[Seguridad] La clave pública integrada no es válida");
      return false;
    }
    if (!is_regular(file)) {
      diag("[Seguridad] No existe el archivo: " + path_text(file));
      return false;
    }
    if (!is_regular(sig)) {
      diag("[Seguridad] No existe la firma: " + path_text(sig));
      return false;
    }
    const auto data = read_whole(file);
    if (!data) {
      diag("[Seguridad] No se pudo leer el archivo: " + path_text(file));
      return false;
    }
    const auto sig_bytes = read_whole(sig);
    if (!sig_bytes) {
      diag("[Seguridad] No se pudo leer la firma: " + path_text(sig));
      return false;
    }
    std::optional<std::string> der;
    // Bytes that are not UTF-8 leave `der` unset and end in the same malformed-signature line as
    // bad base64.
    if (is_valid_utf8(*sig_bytes)) der = decode_signature_base64(trim_unicode(*sig_bytes));
    if (!der) {
      diag("[Seguridad] Firma mal formada: " + path_text(sig));
      return false;
    }
    if (!verify_der(key.get(), *data, *der)) {
      diag("[Seguridad] Firma inválida: " + path_text(file));
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    diag(std::string("[Seguridad] Error al verificar la firma: ") + escape_for_line(e.what()));
  } catch (...) {
    diag("[Seguridad] Error al verificar la firma");
  }
  return false;
}

bool verify_panel_lua_signature(const fs::path& plugin_folder) {
  fs::path script = plugin_folder / u8"TarvelPlugin.lua";
  fs::path sig = script;
  // += appends to the file name without a separator, giving "TarvelPlugin.lua.sig" beside the
  // script; / would look for a file inside a folder of the script's name.
  sig += u8".sig";
  return verify_signature(script, sig);
}

// Expects the same two file names in `folder` as the panel check does.
bool verify_runtime_lua_signature(const fs::path& folder) {
  return verify_panel_lua_signature(folder);
}

}  // namespace tarvel
