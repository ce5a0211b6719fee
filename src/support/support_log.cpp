/*
 * Frames each message with a time stamp, encrypts it with an RSA public key and appends the hex
 * form as one line to the run's file. All state sits in one State object behind one mutex: every
 * public function takes the mutex, directly or through append_entry, and the helpers ending in
 * _locked expect it to be held already. init_support_log fills the state; without it, the first
 * use does so through ready_state_locked. The logging path swallows every error, while
 * encrypt_log_line and init_support_log let theirs reach the caller.
 */
#include "support/support_log.hpp"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "platform/text.hpp"

#ifdef _WIN32
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#endif

namespace fs = std::filesystem;

namespace tarvel {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

constexpr int kKeyBits = 2048;

// Guarded by state_mutex. After a rejected key the paths are valid but RSA_PUBLIC_KEY is null, and
// encrypt_with then refuses every line.
struct State {
  // Means that setup was tried, not that a key is present.
  bool ready = false;
  fs::path LOG_DIR;
  std::string SESSION_ID;
  fs::path LOG_FILE;
  std::string PUBLIC_KEY_B64;
  Pkey RSA_PUBLIC_KEY;
  std::uint64_t max_file_bytes = MAX_LOG_FILE_BYTES;
  bool full = false;  // the run's file reached its cap: entries are dropped
};

// One entry on disk: 512 hex digits and the text-mode line end.
#ifdef _WIN32
constexpr std::uint64_t LINE_BYTES = 514;
#else
constexpr std::uint64_t LINE_BYTES = 513;
#endif

// Function-local statics, here and in state(), are built on first use, so logging already works
// while other static objects are being initialised.
std::mutex& state_mutex() {
  static std::mutex m;
  return m;
}

State& state() {
  static State s;
  return s;
}

// strftime returns 0 when the text does not fit, which gives an empty string; the two formats used
// here need 17 and 19 characters. The reentrant localtime variants matter because support_log
// formats its time before it takes the mutex.
std::string local_time_text(const char* format) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char buf[64];
  const std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

fs::path executable_folder() {
#ifdef _WIN32
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fs::current_path();
    // A result equal to the buffer size means the path was cut off, so the buffer doubles and the
    // call is repeated.
    if (n < buf.size()) {
      buf.resize(n);
      break;
    }
    buf.resize(buf.size() * 2);
  }
  return fs::path(buf).parent_path();
#else
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // Without /proc there is nothing better than the working folder.
  if (ec || exe.empty()) return fs::current_path();
  return exe.parent_path();
#endif
}

fs::path resolve_log_dir(const Settings& settings) {
  fs::path dir = settings.log_dir.empty() ? executable_folder() / "logs" : settings.log_dir;
  std::error_code ec;
  // weakly_canonical accepts a path whose last parts do not exist yet, which is normal here: the
  // folder is created later, by the clean-up or the first entry.
  fs::path resolved = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (ec || resolved.empty()) return fs::absolute(dir);
  return resolved;
}

Pkey parse_rsa_key(std::string_view b64) {
  const auto der = base64_decode(trim_ascii(b64));
  if (!der || der->empty()) throw std::invalid_argument("support log key is not base64");
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  // d2i_PUBKEY moves p past the bytes it consumed, so comparing p with the end of the data reveals
  // anything that follows the key.
  Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der->size())));
  if (!key) throw std::invalid_argument("support log key is not a DER public key");
  if (p != reinterpret_cast<const unsigned char*>(der->data()) + der->size())
    throw std::invalid_argument("support log key has trailing bytes");
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA)
    throw std::invalid_argument("support log key is not an RSA key");
  // The file format fixes 256-byte ciphertexts (512 hex digits per line).
  if (EVP_PKEY_get_bits(key.get()) != kKeyBits)
    throw std::invalid_argument("support log key is not a 2048-bit RSA key");
  return key;
}

std::string encrypt_with(EVP_PKEY* key, std::string_view line) {
  if (!key) throw std::runtime_error("support log has no key");
  // OAEP takes two SHA-256 digests and two bytes from the block: 256 - 2 * 32 - 2 = 190 bytes are
  // left for a 2048-bit key.
  const std::size_t limit = static_cast<std::size_t>(EVP_PKEY_get_size(key)) - 2 * 32 - 2;
  if (line.size() > limit) throw std::length_error("support log line too long to encrypt");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0)
    throw std::runtime_error("support log encryption setup failed");
  const auto* in = reinterpret_cast<const unsigned char*>(line.data());
  std::size_t out_len = 0;
  // With a null output the call only reports the buffer size needed; the second call encrypts and
  // stores the real length in out_len.
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &out_len, in, line.size()) <= 0)
    throw std::runtime_error("support log encryption failed");
  std::string out(out_len, '\0');
  if (EVP_PKEY_encrypt(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &out_len, in,
                       line.size()) <= 0)
    throw std::runtime_error("support log encryption failed");
  out.resize(out_len);
  return hex_lower(out);
}

bool matches_log_name(const fs::path& name) {
  const std::u8string u8 = name.u8string();
  const std::string_view text(reinterpret_cast<const char*>(u8.data()), u8.size());
  constexpr std::string_view prefix = "support_";
  constexpr std::string_view suffix = ".txt";
  if (text.size() < prefix.size() + suffix.size()) return false;
#ifdef _WIN32
  return iequals_ascii(text.substr(0, prefix.size()), prefix) && ends_with_ci(text, suffix);
#else
  return text.starts_with(prefix) && text.ends_with(suffix);
#endif
}

// The caller holds the mutex. Names are collected before anything is deleted, so the folder does
// not change under the iterator.
void cleanup_locked(const State& st) noexcept {
  try {
    std::error_code ec;
    fs::create_directories(st.LOG_DIR, ec);
    if (ec) return;
    std::vector<fs::path> found;
    for (fs::directory_iterator it(st.LOG_DIR, ec), end; !ec && it != end; it.increment(ec))
      if (matches_log_name(it->path().filename())) found.push_back(it->path());
    if (ec) return;
    // Times are read once, before sorting, so the comparison never touches the disk and its order
    // cannot shift midway.
    std::vector<std::pair<fs::file_time_type, fs::path>> dated;
    dated.reserve(found.size());
    for (auto& p : found) {
      const auto t = fs::last_write_time(p, ec);
      if (ec) return;  // one unreadable time: nothing is deleted
      dated.emplace_back(t, std::move(p));
    }
    std::stable_sort(dated.begin(), dated.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // Newest first, so with 8 matches indexes 6 and 7 go. A folder with a matching name still
    // takes one of the six places, although it is never deleted.
    for (std::size_t i = MAX_LOG_FILES; i < dated.size(); ++i) {
      const fs::path& p = dated[i].second;
      // A folder of that name is not a log file: leave it, like any entry we cannot delete.
      if (fs::is_directory(fs::symlink_status(p, ec))) continue;
      fs::remove(p, ec);
    }
  } catch (...) {}
}

// Throws std::invalid_argument on a bad key; the paths are set up before the key is read.
void setup_locked(State& st, const Settings& settings, std::uint64_t max_file_bytes) {
  // Set before anything can throw: after a bad key, later calls do not run the setup again with
  // the default settings.
  st.ready = true;
  st.max_file_bytes = max_file_bytes;
  st.full = false;
  st.LOG_DIR = resolve_log_dir(settings);
  st.SESSION_ID = local_time_text("%Y-%m-%d_%H%M%S");
  st.LOG_FILE = st.LOG_DIR / ("support_" + st.SESSION_ID + ".txt");
  st.PUBLIC_KEY_B64 = settings.log_public_key;
  // Dropped before parsing, so a rejected key leaves no key at all instead of the previous one.
  st.RSA_PUBLIC_KEY.reset();
  st.RSA_PUBLIC_KEY = parse_rsa_key(st.PUBLIC_KEY_B64);
  cleanup_locked(st);
}

State& ready_state_locked() {
  State& st = state();
  if (!st.ready) {
    try {
      setup_locked(st, default_settings(), MAX_LOG_FILE_BYTES);
    } catch (...) {
      // A bad built-in key leaves the log without entries; the program itself stops at init.
    }
  }
  return st;
}

std::string entry_plaintext(std::string_view message) {
  std::string plain;
  plain.reserve(message.size() + 23);
  plain += '[';
  plain += local_time_text("%Y-%m-%d %H:%M:%S");
  plain += "] ";
  // Replacement comes before the length check in encrypt_with and can lengthen the text, since
  // U+FFFD takes three bytes; a message near the limit may then be dropped.
  plain += is_valid_utf8(message) ? std::string(message) : utf8_replace_invalid(message);
  plain += '\n';
  return plain;
}

void append_entry(std::string_view plaintext) noexcept {
  try {
    std::lock_guard lock(state_mutex());
    State& st = ready_state_locked();
    if (st.full) return;
    std::error_code ec;
    fs::create_directories(st.LOG_DIR, ec);
    if (ec) return;
    // Room is kept for the entry that says the log is full, so the file never passes its cap.
    const auto size = fs::file_size(st.LOG_FILE, ec);
    // The size cannot be read before the first entry has created the file, so an error counts as
    // empty.
    const std::uint64_t used = ec ? 0 : size;
    // Declared outside the branch because plaintext may point into it until the encryption below.
    std::string last;
    // With 513-byte lines and a cap of 2000, entries at 0 and 513 bytes pass; at 1026 bytes 1026 +
    // 2 * 513 = 2052 exceeds the cap, so the full message is written instead and the file ends at
    // 1539.
    if (used + 2 * LINE_BYTES > st.max_file_bytes) {
      st.full = true;
      // Not even the full message fits, as with a cap below one line, so nothing is written.
      if (used + LINE_BYTES > st.max_file_bytes) return;
      last = entry_plaintext(LOG_FULL_MESSAGE);
      plaintext = last;
    }
    // Encrypted before the file is opened, so a line that is too long or a missing key leaves the
    // file untouched.
    const std::string hex = encrypt_with(st.RSA_PUBLIC_KEY.get(), plaintext);
    // Text mode on purpose: on Windows the line ends as CR LF like any text file there.
    std::ofstream out(st.LOG_FILE, std::ios::out | std::ios::app);
    if (!out) return;
    out << hex << '\n';
  } catch (...) {}
}

}  // namespace

void init_support_log(const Settings& settings, std::uint64_t max_file_bytes) {
  std::lock_guard lock(state_mutex());
  setup_locked(state(), settings, max_file_bytes);
}

void support_log(std::string_view message) noexcept {
  try {
    // The time stamp is taken before the mutex, so entries from two threads can land in the file
    // slightly out of time order.
    append_entry(entry_plaintext(message));
  } catch (...) {}
}

void support_log_separator() noexcept { append_entry(std::string(43, '-') + "\n"); }

std::string encrypt_log_line(std::string_view line) {
  std::lock_guard lock(state_mutex());
  return encrypt_with(ready_state_locked().RSA_PUBLIC_KEY.get(), line);
}

void cleanup_old_logs() noexcept {
  try {
    std::lock_guard lock(state_mutex());
    cleanup_locked(ready_state_locked());
  } catch (...) {}
}

fs::path support_log_dir() {
  std::lock_guard lock(state_mutex());
  // The copy is made before the guard releases the mutex, so the caller never reads a path that a
  // new setup is changing.
  return ready_state_locked().LOG_DIR;
}

std::string support_session_id() {
  std::lock_guard lock(state_mutex());
  return ready_state_locked().SESSION_ID;
}

fs::path support_log_file() {
  std::lock_guard lock(state_mutex());
  return ready_state_locked().LOG_FILE;
}

}  // namespace tarvel
