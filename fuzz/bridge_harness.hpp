// A bridge for one fuzz input: its own loop, the stand-in peer links of the unit tests (no
// network), the local player's id set and nothing else (so no signaling connect can start), and
// the simulator folder under the scratch root, emptied first.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "bridge/bridge.hpp"

namespace tarvel::fuzz {

inline const std::string kMe = "76561190000000001";
inline const std::string kPeer = "76561190000000002";

struct BridgeHarness {
  BridgeHarness();
  ~BridgeHarness();

  // Adds kPeer with an open data channel.
  void add_peer();
  // Fails when a line queued for the plugin holds a line break.
  void expect_plugin_lines_whole() const;
  // Fails when anything under the simulator folder lies outside the cache and the skins
  // folders of kPeer's skins (content/cars/<car>/skins/<kPeer>_<name>).
  void expect_only_peer_skins() const;

  std::filesystem::path root;
  boost::asio::io_context ioc;
  std::unique_ptr<TarvelBridge> bridge;
};

// Once per process: quiet diagnostics and support log.
void init_bridge_harness();

}  // namespace tarvel::fuzz
