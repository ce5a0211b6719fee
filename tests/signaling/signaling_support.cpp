/*
 * Gives the signaling tests a support log they can read back decrypted, and one bridge on a loop
 * that moves only while a test drives it. The log's folder and key are set when a capture is
 * built, so a capture has to exist before the entries it should read are written. The blacklist
 * sets and the plugin queue are program-wide, so a rig empties them both when it is built and when
 * it goes.
 */
#include "signaling/signaling_support.hpp"

#include <sstream>

#include "bridge/blacklist.hpp"
#include "platform/task.hpp"
#include "support/support_log.hpp"

namespace tarvel::test {

namespace {

// Made on first use and shared by every capture in the process, so the slow RSA key generation
// runs once. Both objects are never deleted, so the key stays valid until the process ends.
const KeyPair& log_key() {
  static TempDir* dir = new TempDir;
  static KeyPair* key = new KeyPair(
      make_key_pair(dir->path(), "log", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"));
  return *key;
}

}  // namespace

SupportLogCapture::SupportLogCapture() {
  Settings s = default_settings();
  s.log_dir = dir_ / "logs";
  s.log_public_key = log_key().public_b64;
  init_support_log(s);
}

std::vector<std::string> SupportLogCapture::entries() const {
  std::vector<std::string> out;
  std::error_code ec;
  if (!std::filesystem::exists(support_log_file(), ec)) return out;
  std::istringstream in(read_file(support_log_file()));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    std::string plain = oaep_decrypt_hex(log_key(), line);
    if (!plain.empty() && plain.back() == '\n') plain.pop_back();
    // A separator is reduced to five dashes, so tests can compare it whatever follows them in the
    // log.
    if (plain.starts_with("-----")) {
      out.emplace_back("-----");
      continue;
    }
    // "[YYYY-mm-dd HH:MM:SS] " before the message.
    out.push_back(plain.size() >= 22 && plain[0] == '[' ? plain.substr(22) : plain);
  }
  return out;
}

std::vector<std::string> SupportLogCapture::entries_starting(const std::string& prefix) const {
  std::vector<std::string> out;
  for (auto& e : entries())
    if (e.starts_with(prefix)) out.push_back(e);
  return out;
}

void reset_program_values() {
  BLACKLIST_IDS.clear();
  BLACKLIST_NAMES.clear();
  BLACKLIST_IPS.clear();
  BLACKLIST_ROOMS.clear();
  LUA_RECV_QUEUE.clear();
}

Settings BridgeRig::test_settings() {
  Settings s = default_settings();
  s.keepalive_interval = std::chrono::milliseconds(300);
  s.reconnect_delay = std::chrono::milliseconds(100);
  s.blacklist_timeout = std::chrono::milliseconds(2000);
  return s;
}

BridgeRig::BridgeRig(Settings settings) : work_(ioc.get_executor()) {
  reset_program_values();
  bridge = std::make_unique<TarvelBridge>(ioc.get_executor(), std::move(settings));
}

BridgeRig::~BridgeRig() {
  // The guard refers to the loop, so it is released before the loop is destroyed below.
  work_.reset();
  // Sockets must go before their loop, and the loop's pending tasks before the bridge.
  bridge->ws.reset();
  bridge->ws_session.reset();
  ioc_owner.reset();
  bridge.reset();
  reset_program_values();
}

void BridgeRig::spawn(boost::asio::awaitable<void> task) {
  spawn_task(ioc.get_executor(), std::move(task));
}

// The predicate is tested before the clock, so one that already holds succeeds even with a zero
// timeout. The loop runs in slices of 5 ms between tests of the predicate.
bool BridgeRig::run_until(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    ioc.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

void BridgeRig::run_for(std::chrono::milliseconds d) { ioc.run_for(d); }

}  // namespace tarvel::test
