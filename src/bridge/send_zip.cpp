#include "bridge/send_zip.hpp"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/blacklist.hpp"
#include "bridge/bridge.hpp"
#include "bridge/channel_protocol.hpp"
#include "bridge/peer.hpp"
#include "bridge/report.hpp"
#include "platform/diag.hpp"
#include "rtc/peer_connection.hpp"
#include "store/names.hpp"
#include "store/paths.hpp"
#include "support/support_log.hpp"

namespace tarvel {

namespace fs = std::filesystem;

namespace {

std::string two_decimals(double value) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f", value);
  return buf;
}

// The whole file; a folder or a file we may not read is an error, as a read of it would be.
std::vector<std::byte> read_archive(const fs::path& path) {
  if (fs::is_directory(path))
    throw fs::filesystem_error("cannot read archive", path,
                               std::make_error_code(std::errc::is_a_directory));
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in)
    throw fs::filesystem_error("cannot open archive", path,
                               std::error_code(errno ? errno : EIO, std::generic_category()));
  const std::streamoff size = in.tellg();
  in.seekg(0);
  std::vector<std::byte> data(static_cast<std::size_t>(size));
  if (size < 0 || !in.read(reinterpret_cast<char*>(data.data()), size))
    throw fs::filesystem_error("cannot read archive", path,
                               std::make_error_code(std::errc::io_error));
  return data;
}

// The archive for `target_pid` when every check lets it go, else none; each refusal is
// reported. A file that cannot be read throws.
std::optional<std::vector<std::byte>> archive_to_send(const std::string& car_id,
                                                      const std::string& skin_zip,
                                                      const std::string& target_pid) {
  if (!is_safe_path_name(car_id) || !is_safe_path_name(skin_zip)) return std::nullopt;

  const fs::path path = outgoing_archive(AC_ROOT, car_id, skin_zip);
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    report("[P2P]").text("ZIP no encontrado: ").outside(path_to_utf8(path)).line();
    report("[P2P]")
        .text("ZIP no encontrado: target=")
        .outside(target_pid)
        .text(" skin=")
        .outside(skin_zip)
        .log_only();
    return std::nullopt;
  }

  std::vector<std::byte> data = read_archive(path);
  const double size_mb = static_cast<double>(data.size()) / 1048576.0;
  const double limit = MAX_MB_PER_TRANSFER;
  if (limit > 0 && size_mb > limit) {
    diag("[P2P] ZIP demasiado grande: " + two_decimals(size_mb) + "MB > " + two_decimals(limit) +
         "MB");
    report("[P2P]")
        .text("ZIP bloqueado por tamaño: target=")
        .outside(target_pid)
        .text(" skin=")
        .outside(skin_zip)
        .text(" size=" + two_decimals(size_mb) + "MB")
        .log_only();
    return std::nullopt;
  }

  if (is_valid_steamid(target_pid) && BLACKLIST_IDS.contains(target_pid)) {
    report("[P2P]")
        .text("ZIP no enviado a ")
        .outside(target_pid)
        .text(": jugador bloqueado")
        .line();
    report("[P2P]").text("Peer bloqueado por seguridad: target=").outside(target_pid).log_only();
    return std::nullopt;
  }
  return data;
}

// A receiver that stops reading must not make us hold every archive the plugin asks for: the
// next one is queued only once the channel has drained below the bound. A link that closes
// meanwhile ends the wait; the send after it then fails as on any closed channel.
template <class Channel>
boost::asio::awaitable<void> wait_for_drain(const Channel& channel) {
  boost::asio::steady_timer drain(co_await boost::asio::this_coro::executor);
  while (channel->readyState() == "open" && channel->bufferedAmount() >= MAX_SEND_BUFFERED_BYTES) {
    drain.expires_after(SEND_DRAIN_POLL);
    co_await drain.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

boost::asio::awaitable<void> send_zip(std::string car_id, std::string skin_zip,
                                      std::string target_pid, TarvelBridge& self) {
  // One send per target at a time, in the order they began to wait; the guard releases the
  // lock on every way out.
  const AsyncLock::Guard guard = co_await self.zip_send_locks[target_pid].lock();

  std::optional<std::vector<std::byte>> archive = archive_to_send(car_id, skin_zip, target_pid);
  if (!archive) co_return;
  std::vector<std::byte> data = std::move(*archive);
  const std::size_t size = data.size();
  const double size_mb = static_cast<double>(size) / 1048576.0;

  const auto peer = self.peers.find(target_pid);
  const auto channel = peer ? peer->data_channel : nullptr;
  if (!channel) {
    report("[P2P]").text("ZIP no enviado a ").outside(target_pid).text(": sin DataChannel").line();
    report("[P2P]")
        .text("ZIP no enviado: target=")
        .outside(target_pid)
        .text(" sin DataChannel")
        .log_only();
    co_return;
  }

  const std::string meta = write_skin_meta(car_id, skin_meta_name(skin_zip), size);
  report("[P2P]")
      .text("Enviando ZIP: target=")
      .outside(target_pid)
      .text(" car=")
      .outside(car_id)
      .text(" skin=")
      .outside(skin_zip)
      .text(" size=" + std::to_string(size))
      .log_only();
  const auto send_failed = [&](std::string_view error) {
    report("[P2P]")
        .text("Error enviando ZIP a ")
        .outside(target_pid)
        .text(": ")
        .outside(error)
        .line();
    report("[P2P]")
        .text("ERROR enviando ZIP: target=")
        .outside(target_pid)
        .text(" skin=")
        .outside(skin_zip)
        .text(" error=")
        .outside(error)
        .log_only();
  };

  co_await wait_for_drain(channel);

  // Refused before the metadata goes out, so the receiver is never left armed for an archive
  // the channel will not carry.
  if (channel->readyState() == "open" && size > channel->maxMessageSize()) {
    send_failed("message of " + std::to_string(size) + " bytes exceeds the remote maximum of " +
                std::to_string(channel->maxMessageSize()));
    co_return;
  }

  try {
    channel->send(std::string_view(meta));
  } catch (const std::exception& e) {
    report("[P2P]")
        .text("Error enviando SKIN_META a ")
        .outside(target_pid)
        .text(": ")
        .outside(e.what())
        .line();
    report("[P2P]")
        .text("Error enviando SKIN_META: target=")
        .outside(target_pid)
        .text(" error=")
        .outside(e.what())
        .log_only();
    co_return;
  }
  report("[P2P]")
      .text("SKIN_META enviado a ")
      .outside(target_pid)
      .text(": car=")
      .outside(car_id)
      .text(" skin=")
      .outside(skin_zip)
      .text(" size=" + two_decimals(size_mb) + "MB")
      .line();

  // Nothing between the metadata and its archive may suspend: the receiver pairs them by
  // order on the channel.
  try {
    const auto start = std::chrono::steady_clock::now();
    channel->send(std::move(data));  // handed over, not copied: one archive in memory, not two
    co_await boost::asio::post(boost::asio::use_awaitable);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    report("[P2P]")
        .text("ZIP enviado a ")
        .outside(target_pid)
        .text(": ")
        .outside(skin_zip)
        .text(" " + two_decimals(size_mb) + "MB en " + two_decimals(elapsed.count()) + "s")
        .line();
    report("[P2P]")
        .text("ZIP enviado: target=")
        .outside(target_pid)
        .text(" skin=")
        .outside(skin_zip)
        .text(" size=" + std::to_string(size))
        .log_only();
  } catch (const std::exception& e) {
    send_failed(e.what());
  }
}

}  // namespace tarvel
