// What admitted room members cost before any negotiation: open descriptors and resident memory
// per member after one welcome that lists N members. This side holds the greatest id, so no
// offer is made and nothing touches the network. Each size runs in a child process of its own
// so that one run's freed memory does not hide the next one's cost. Each size is followed by
// the admitted number of bare peer connections, to tell the bridge's share from theirs.
//
//   bench_members [N ...]      (default: 100 1000)
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include "bridge/bridge.hpp"
#include "bridge/peer.hpp"
#include "bridge/signaling.hpp"
#include "platform/resource_limits.hpp"
#include "rtc/peer_connection.hpp"
#include "support/support_log.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

long open_descriptors() {
  long n = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
  return n - 1;  // the iterator's own
}

long resident_kib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// The admitted number of bare peer connections, without the bridge: how much of a member's
// cost is the connection's own.
void connections_only(asio::io_context& ioc, const tarvel::Settings& settings, long count) {
  { tarvel::rtc::PeerConnection warm(ioc, tarvel::ice_config(settings)); }
  ioc.restart();
  ioc.poll();
  const long fds0 = open_descriptors(), rss0 = resident_kib();
  std::vector<std::shared_ptr<tarvel::rtc::PeerConnection>> pcs;
  for (long i = 0; i < count; ++i)
    pcs.push_back(std::make_shared<tarvel::rtc::PeerConnection>(ioc, tarvel::ice_config(settings)));
  ioc.restart();
  ioc.poll();
  const long fds1 = open_descriptors(), rss1 = resident_kib();
  std::fprintf(
      stderr, "        bare connections=%5ld  descriptors/each=%6.2f  resident/each=%7.1f KiB\n",
      count, count ? double(fds1 - fds0) / count : 0.0, count ? double(rss1 - rss0) / count : 0.0);
}

int run(int members, bool bare) {
  // The bridge's diagnostic lines (one per member) would drown the figures.
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  const fs::path logs =
      fs::temp_directory_path() / ("tarvel_members_bench_" + std::to_string(getpid()));
  tarvel::Settings settings = tarvel::default_settings();
  settings.log_dir = logs;
  settings.stun_servers.clear();
  settings.rtc_allow_loopback = true;
  tarvel::init_support_log(settings);

  // Every member's id is below the own one: the others offer, this side only admits.
  std::string welcome = R"({"type": "welcome", "myId": "99999999", "drivers": [)";
  for (int i = 0; i < members; ++i)
    welcome += (i ? ", \"" : "\"") + std::to_string(10'000'000 + i) + "\"";
  welcome += "]}";
  const auto message = boost::json::parse(welcome);

  asio::io_context ioc;
  if (bare) {
    connections_only(ioc, settings, std::min<long>(members, tarvel::MAX_ROOM_MEMBERS));
    std::_Exit(0);
  }
  auto bridge = std::make_unique<tarvel::TarvelBridge>(ioc.get_executor(), settings);
  // One Peer made and dropped first, so that what every connection shares is in place.
  { tarvel::Peer warm("1", *bridge); }
  ioc.poll();
  ioc.restart();

  const long fds0 = open_descriptors(), rss0 = resident_kib();
  bool done = false;
  asio::co_spawn(ioc, bridge->handle_ws_message(message), [&](std::exception_ptr e) {
    if (e) std::fprintf(stderr, "welcome ended with an error\n");
    done = true;
  });
  while (!done) ioc.run_one();
  ioc.restart();
  ioc.poll();
  const long fds1 = open_descriptors(), rss1 = resident_kib();
  const auto admitted = static_cast<long>(bridge->peers.size());
  std::fprintf(stderr,
               "members=%5d admitted=%5ld  descriptors/member=%6.2f  resident/member=%7.1f KiB"
               "  (descriptors %ld -> %ld, resident %ld -> %ld KiB)\n",
               members, admitted, admitted ? double(fds1 - fds0) / admitted : 0.0,
               admitted ? double(rss1 - rss0) / admitted : 0.0, fds0, fds1, rss0, rss1);
  for (const auto& [pid, peer] : bridge->peers) peer->pc->close();
  std::error_code ec;
  fs::remove_all(logs, ec);
  // The connections' threads and loops go with the process.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  tarvel::raise_descriptor_limit();  // as the program does at start
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {100, 1000};
  int status_all = 0;
  for (int n : sizes) {
    for (bool bare : {false, true}) {
      const pid_t child = fork();
      if (child == 0) run(n, bare);
      int status = 0;
      waitpid(child, &status, 0);
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "members=%5d  run failed (status %d)\n", n, status);
        status_all = 1;
      }
    }
  }
  return status_all;
}
