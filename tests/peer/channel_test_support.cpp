/*
 * Runs one bridge's message handling synchronously, so a test can deliver a message and check its
 * effects on the next line. Each delivery hands the bridge's coroutine to the loop, which runs
 * until it has no work left, and any exception comes back to the test. SetUp points the global
 * simulator root and the support log at temporary folders, and TearDown puts the root back. The
 * log is read back with an RSA key made once per suite, so that key must exist before SetUp.
 */
#include "peer/channel_test_support.hpp"

#include <exception>
#include <sstream>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "bridge/blacklist.hpp"
#include "store/paths.hpp"
#include "support/support_log.hpp"

namespace tarvel::test {

TempDir* BridgeFixture::key_dir_ = nullptr;
KeyPair* BridgeFixture::key_ = nullptr;

void BridgeFixture::SetUpTestSuite() {
  if (key_) return;
  key_dir_ = new TempDir;
  key_ = new KeyPair(
      make_key_pair(key_dir_->path(), "log", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"));
}

void BridgeFixture::TearDownTestSuite() {
  delete key_;
  key_ = nullptr;
  delete key_dir_;
  key_dir_ = nullptr;
}

void BridgeFixture::SetUp() {
  Settings s = default_settings();
  s.log_dir = log_dir_ / "logs";
  s.log_public_key = key_->public_b64;
  init_support_log(s);
  saved_root_ = AC_ROOT;
  AC_ROOT = root.path();
  LUA_RECV_QUEUE.clear();
  BLACKLIST_IDS.clear();
}

void BridgeFixture::TearDown() {
  AC_ROOT = saved_root_;
  LUA_RECV_QUEUE.clear();
  BLACKLIST_IDS.clear();
}

std::shared_ptr<Peer> BridgeFixture::add_peer(const std::string& pid, const std::string& state) {
  auto peer = std::make_shared<Peer>(pid, bridge);
  if (!state.empty()) peer->set_channel_state(state);
  bridge.peers.insert_or_assign(pid, peer);
  return peer;
}

void BridgeFixture::run(boost::asio::awaitable<void> task) {
  std::exception_ptr error;
  boost::asio::co_spawn(ioc, std::move(task), [&](std::exception_ptr e) { error = e; });
  ioc.run();
  // run() leaves the context stopped once it is out of work; without restart() the next task would
  // never start.
  ioc.restart();
  if (error) std::rethrow_exception(error);
}

void BridgeFixture::deliver(const std::string& pid, const std::string& text) {
  run(bridge.handle_webrtc_message(pid, ChannelMessage(std::in_place_index<0>, text)));
}

void BridgeFixture::deliver_bytes(const std::string& pid, const std::string& bytes) {
  const auto* first = reinterpret_cast<const std::byte*>(bytes.data());
  run(bridge.handle_webrtc_message(
      pid, ChannelMessage(std::in_place_index<1>, first, first + bytes.size())));
}

std::vector<std::string> BridgeFixture::log_entries() const {
  std::vector<std::string> out;
  if (!std::filesystem::exists(support_log_file())) return out;
  std::istringstream in(read_file(support_log_file()));
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    // The stamp fills indices 0 to 20 and a space follows, so the message starts at index 22; an
    // entry without that shape is kept whole.
    std::string text = oaep_decrypt_hex(*key_, line);
    // "[YYYY-mm-dd HH:MM:SS] " + message + "\n"
    if (text.size() >= 23 && text.front() == '[' && text[20] == ']') text = text.substr(22);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    out.push_back(text);
  }
  return out;
}

}  // namespace tarvel::test
