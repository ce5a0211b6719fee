#include "bridge/send_zip.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <span>
#include <system_error>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/blacklist.hpp"
#include "bridge/bridge.hpp"
#include "bridge/channel_protocol.hpp"
#include "bridge/peer.hpp"
#include "platform/diag.hpp"
#include "rtc/peer_connection.hpp"
#include "store/names.hpp"
#include "store/paths.hpp"
#include "support/support_log.hpp"

namespace tarvel {

namespace fs = std::filesystem;

namespace {

std::string esc(std::string_view text) { return escape_for_line(text); }

std::string two_decimals(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return buf;
}

// The whole file; a folder or a file we may not read is an error, as a read of it would be.
std::vector<std::byte> read_archive(const fs::path& path) {
  if (fs::is_directory(path))
    throw fs::filesystem_error("cannot read archive", path, std::make_error_code(std::errc::is_a_directory));
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in)
    throw fs::filesystem_error("cannot open archive", path,
                               std::error_code(errno ? errno : EIO, std::generic_category()));
  const std::streamoff size = in.tellg();
  in.seekg(0);
  std::vector<std::byte> data(static_cast<std::size_t>(size));
  if (size < 0 || !in.read(reinterpret_cast<char*>(data.data()), size))
    throw fs::filesystem_error("cannot read archive", path, std::make_error_code(std::errc::io_error));
  return data;
}

}  // namespace

boost::asio::awaitable<void> send_zip(std::string car_id, std::string skin_zip,
                                      std::string target_pid, TarvelBridge& bridge) {
  // One send per target at a time, in the order they began to wait; the guard releases the
  // lock on every way out.
  const AsyncLock::Guard guard = co_await bridge.zip_send_locks[target_pid].lock();

  if (!is_safe_path_name(car_id) || !is_safe_path_name(skin_zip)) co_return;

  const fs::path path = outgoing_archive(AC_ROOT, car_id, skin_zip);
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    diag("[P2P] ZIP no encontrado: " + esc(path_to_utf8(path)));
    support_log("ZIP no encontrado: target=" + target_pid + " skin=" + skin_zip);
    co_return;
  }

  const std::vector<std::byte> data = read_archive(path);
  const std::size_t size = data.size();
  const double size_mb = static_cast<double>(size) / 1048576.0;

  const double limit = MAX_MB_PER_TRANSFER;
  if (limit > 0 && size_mb > limit) {
    diag("[P2P] ZIP demasiado grande: " + two_decimals(size_mb) + "MB > " + two_decimals(limit) + "MB");
    support_log("ZIP bloqueado por tamaño: target=" + target_pid + " skin=" + skin_zip +
                " size=" + two_decimals(size_mb) + "MB");
    co_return;
  }

  if (is_valid_steamid(target_pid) && BLACKLIST_IDS.contains(target_pid)) {
    diag("[P2P] ZIP no enviado a " + esc(target_pid) + ": jugador bloqueado");
    support_log("Peer bloqueado por seguridad: target=" + target_pid);
    co_return;
  }

  const auto peer = bridge.peers.find(target_pid);
  const auto channel = peer ? peer->data_channel : nullptr;
  if (!channel) {
    diag("[P2P] ZIP no enviado a " + esc(target_pid) + ": sin DataChannel");
    support_log("ZIP no enviado: target=" + target_pid + " sin DataChannel");
    co_return;
  }

  const std::string meta = write_skin_meta(car_id, skin_meta_name(skin_zip), size);
  support_log("Enviando ZIP: target=" + target_pid + " car=" + car_id + " skin=" + skin_zip +
              " size=" + std::to_string(size));
  try {
    channel->send(std::string_view(meta));
  } catch (const std::exception& e) {
    diag("[P2P] Error enviando SKIN_META a " + esc(target_pid) + ": " + esc(e.what()));
    support_log("Error enviando SKIN_META: target=" + target_pid + " error=" + e.what());
    co_return;
  }
  diag("[P2P] SKIN_META enviado a " + esc(target_pid) + ": car=" + esc(car_id) + " skin=" +
       esc(skin_zip) + " size=" + two_decimals(size_mb) + "MB");

  // Nothing between the metadata and its archive may suspend: the receiver pairs them by
  // order on the channel.
  try {
    const auto start = std::chrono::steady_clock::now();
    channel->send(std::span<const std::byte>(data));
    co_await boost::asio::post(boost::asio::use_awaitable);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    diag("[P2P] ZIP enviado a " + esc(target_pid) + ": " + esc(skin_zip) + " " +
         two_decimals(size_mb) + "MB en " + two_decimals(elapsed.count()) + "s");
    support_log("ZIP enviado: target=" + target_pid + " skin=" + skin_zip +
                " size=" + std::to_string(size));
  } catch (const std::exception& e) {
    diag("[P2P] Error enviando ZIP a " + esc(target_pid) + ": " + esc(e.what()));
    support_log("ERROR enviando ZIP: target=" + target_pid + " skin=" + skin_zip + " error=" + e.what());
  }
}

}  // namespace tarvel
