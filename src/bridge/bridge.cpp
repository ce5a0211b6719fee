#include "bridge/bridge.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/peer.hpp"
#include "bridge/plugin_line.hpp"
#include "bridge/report.hpp"
#include "platform/diag.hpp"
#include "platform/task.hpp"
#include "store/paths.hpp"
#include "store/ttl.hpp"
#include "support/support_log.hpp"

namespace tarvel {

std::shared_ptr<Peer> PeerMap::find(std::string_view pid) const {
  for (const auto& [id, peer] : entries_)
    if (id == pid) return peer;
  return nullptr;
}

void PeerMap::insert_or_assign(std::string pid, std::shared_ptr<Peer> peer) {
  for (auto& entry : entries_) {
    if (entry.first == pid) {
      entry.second = std::move(peer);
      return;
    }
  }
  entries_.emplace_back(std::move(pid), std::move(peer));
}

std::shared_ptr<Peer> PeerMap::erase(std::string_view pid) {
  auto it = std::find_if(entries_.begin(), entries_.end(),
                         [&](const Entry& e) { return e.first == pid; });
  if (it == entries_.end()) return nullptr;
  auto peer = std::move(it->second);
  entries_.erase(it);
  return peer;
}

TarvelBridge::TarvelBridge(boost::asio::any_io_executor executor_, Settings settings_)
    : executor(std::move(executor_)), settings(std::move(settings_)) {}

TarvelBridge::~TarvelBridge() = default;

void TarvelBridge::drop_armed_record(std::string_view pid) {
  if (const auto it = pending_next_zip.find(pid); it != pending_next_zip.end()) {
    pending_next_zip.erase(it);
    report("[P2P]").text("SKIN_META armado de ").outside(pid).text(" descartado").line();
  }
}

namespace {

// The lines' bytes in LUA_RECV_QUEUE, kept as lines come and go so a flood costs no recount per
// line; recounted when the queue was changed elsewhere ("/recv" and the room reset empty it).
std::size_t queued_bytes = 0;
std::size_t counted_lines = 0;

}  // namespace

void push_to_lua_http(std::string msg) {
  report("[Bridge]").text("Mensaje para Lua en cola: ").outside(msg).line();
  if (LUA_RECV_QUEUE.size() != counted_lines) {
    queued_bytes = 0;
    for (const auto& line : LUA_RECV_QUEUE) queued_bytes += line.size();
  }
  queued_bytes += msg.size();
  LUA_RECV_QUEUE.push_back(std::move(msg));
  counted_lines = LUA_RECV_QUEUE.size();
  if (counted_lines <= MAX_LUA_QUEUE_LINES && queued_bytes <= MAX_LUA_QUEUE_BYTES) return;

  // A plugin that stopped polling (the game closed, a stall) must not let a peer's flood grow
  // memory without bound. The oldest lines go, down to nine tenths of both limits, so that a
  // flood drops lines in batches instead of shifting the whole queue for every line.
  std::size_t drop = 0;
  while (drop < counted_lines && (counted_lines - drop > MAX_LUA_QUEUE_LINES / 10 * 9 ||
                                  queued_bytes > MAX_LUA_QUEUE_BYTES / 10 * 9))
    queued_bytes -= LUA_RECV_QUEUE[drop++].size();
  LUA_RECV_QUEUE.erase(LUA_RECV_QUEUE.begin(),
                       LUA_RECV_QUEUE.begin() + static_cast<std::ptrdiff_t>(drop));
  counted_lines = LUA_RECV_QUEUE.size();
  diag("[Bridge] LUA_RECV_QUEUE llena: " + std::to_string(drop) +
       " mensajes más antiguos descartados");
}

void send_to_lua(std::string message) { push_to_lua_http(std::move(message)); }

bool queue_plugin_line(
    std::initializer_list<std::pair<std::string_view, std::string_view>> pieces) {
  auto line = make_plugin_line(pieces);
  if (line) send_to_lua(std::move(*line));
  return line.has_value();
}

boost::asio::awaitable<void> TarvelBridge::reset_connection() {
  report("[Bridge]").text("Reset de conexión por cambio de ROOM").log();
  blocked_by_room = false;

  // Peers may join, leave or be created while a close is awaited. Every peer that step 5
  // drops gets closed first: keep closing whatever is in the map and not yet closed, so a
  // link made meanwhile is not left open, then empty everything without suspending.
  std::vector<std::shared_ptr<Peer>> closed;
  for (;;) {
    std::vector<std::shared_ptr<Peer>> to_close;
    for (const auto& [pid, peer] : peers.snapshot())
      if (peer && std::find(closed.begin(), closed.end(), peer) == closed.end())
        to_close.push_back(peer);
    if (to_close.empty()) break;
    for (auto& peer : to_close) {
      closed.push_back(peer);
      try {
        co_await peer->close();
      } catch (const std::exception& e) {
        report("[Bridge]")
            .text("Error cerrando peer ")
            .outside(peer->pid)
            .text(": ")
            .outside(e.what())
            .line();
      }
    }
  }

  peers.clear();
  pending_zip_meta.clear();
  pending_next_zip.clear();
  pending_offers.clear();
  LUA_RECV_QUEUE.clear();
  diag("[Bridge] LUA_RECV_QUEUE limpiada; el WebSocket se mantiene");
  support_log("LUA_RECV_QUEUE limpiada");
}

void set_ac_root(const std::string& path) {
  AC_ROOT = std::filesystem::path(std::u8string(path.begin(), path.end()));
  CACHE_DIR = cache_folder(AC_ROOT);
  std::filesystem::create_directories(CACHE_DIR);
  report("[Bridge]").text("AC_ROOT actualizado: ").outside(path).log();
}

void TarvelBridge::run_cleanup() { spawn_task(executor, periodic_cleanup()); }

boost::asio::awaitable<void> TarvelBridge::periodic_cleanup() {
  // The gate reads the wall clock, the wait the steady clock: a pass is skipped only when the
  // wall clock was set back during a wait.
  std::chrono::system_clock::time_point last{};
  boost::asio::steady_timer timer(executor);
  for (;;) {
    const auto now = wall_clock();
    if (now - last > settings.cleanup_gap) {
      // A failed pass (a listing error) is reported like a task error, but the timer goes
      // on: the next pass runs after the next wait, since `last` stays where it was.
      try {
        cleanup_ttl();
        last = now;
      } catch (...) {
        report_task_error(std::current_exception());
      }
    }
    timer.expires_after(settings.cleanup_wait);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace tarvel
