// A bridge on a loop driven by the test thread, with stand-in peers, a temporary simulator
// folder and a support log the test can read back.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "bridge/bridge.hpp"
#include "bridge/peer.hpp"
#include "support/openssl_cli.hpp"

namespace tarvel::test {

inline const std::string A = "76561190000000001";
inline const std::string B = "76561190000000002";
inline const std::string C = "76561190000000003";

class BridgeFixture : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Adds a Peer for `pid`; with a channel in `state` unless `state` is empty.
  std::shared_ptr<Peer> add_peer(const std::string& pid, const std::string& state = "open");

  // Runs `task` to its end on the loop; its error, if any, is rethrown.
  void run(boost::asio::awaitable<void> task);
  void deliver(const std::string& pid, const std::string& text);
  void deliver_bytes(const std::string& pid, const std::string& bytes);

  // Support-log messages written during this test, oldest first, without time stamps.
  std::vector<std::string> log_entries() const;

  std::filesystem::path skins(const std::string& car) const {
    return root.path() / "content" / "cars" / car / "skins";
  }

  boost::asio::io_context ioc;
  TarvelBridge bridge{ioc.get_executor()};
  TempDir root;

 private:
  TempDir log_dir_;
  std::filesystem::path saved_root_;
  static TempDir* key_dir_;
  static KeyPair* key_;
};

}  // namespace tarvel::test
