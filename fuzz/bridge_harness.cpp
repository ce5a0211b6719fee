/*
 * Builds one bridge per input around process-wide state: the simulator root, LUA_RECV_QUEUE and
 * the global bridge pointer. The constructor empties the folder and the queue before the bridge
 * exists, and the destructor takes the pointer and the queued lines away again. Because of that
 * shared state, only one harness may be alive at a time. The two checks read what the handlers
 * left behind, in the queue and on disk.
 */
#include "bridge_harness.hpp"

#include <system_error>
#include <vector>

#include "bridge/blacklist.hpp"
#include "bridge/peer.hpp"
#include "fuzz_support.hpp"
#include "platform/text.hpp"
#include "store/paths.hpp"

namespace tarvel::fuzz {

namespace fs = std::filesystem;

void init_bridge_harness() {
  quiet_diagnostics();
  quiet_support_log();
}

BridgeHarness::BridgeHarness() : root(scratch_root() / "sim") {
  fs::remove_all(root);
  fs::create_directories(root);
  set_ac_root(root.string());
  LUA_RECV_QUEUE.clear();
  Settings settings = default_settings();
  // Never reached: no room, no server name.
  settings.signaling_url_b64 = base64_encode("http://127.0.0.1:9");
  settings.log_dir = scratch_root() / "logs";
  bridge = std::make_unique<TarvelBridge>(ioc.get_executor(), settings);
  bridge->my_id = kMe;
  tarvel::bridge = bridge.get();
}

BridgeHarness::~BridgeHarness() {
  // The global pointer owns nothing, so it goes first; code run while the bridge is destroyed then
  // finds null, not a dying object.
  tarvel::bridge = nullptr;
  bridge.reset();
  LUA_RECV_QUEUE.clear();
}

void BridgeHarness::add_peer() {
  auto peer = std::make_shared<Peer>(kPeer, *bridge);
  peer->set_channel_state("open");
  bridge->peers.insert_or_assign(kPeer, peer);
}

void BridgeHarness::expect_plugin_lines_whole() const {
  for (const auto& line : LUA_RECV_QUEUE)
    if (has_line_break(line)) fail("a plugin line holds a line break:", line);
}

void BridgeHarness::expect_only_peer_skins() const {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_symlink()) fail("a link was made:", it->path().string());
    const fs::path rel = it->path().lexically_relative(root);
    std::vector<std::string> parts;
    for (const auto& p : rel) parts.push_back(p.string());
    // The empty entry stands for any car name. With kPeer's id as the prefix,
    // content/cars/x/skins/<kPeer>_red/a.png passes, while content/cars/x/skins/other fails on
    // parts[4].
    const std::vector<std::string> want = {"content", "cars", "", "skins"};
    bool ok = true;
    for (std::size_t i = 0; i < parts.size() && i < want.size(); ++i)
      if (!want[i].empty() && parts[i] != want[i]) ok = false;
    if (ok && parts.size() > 4 && parts[4].rfind(kPeer + "_", 0) != 0) ok = false;
    // The first four levels may only be folders, so a plain file at content/cars/x fails.
    if (ok && parts.size() <= 4 && !it->is_directory()) ok = false;
    const bool in_cache = (rel.begin() != rel.end() && *rel.begin() == "tarvel");
    if (!ok && !in_cache) fail("written outside the peer's skin folders:", it->path().string());
  }
}

}  // namespace tarvel::fuzz
