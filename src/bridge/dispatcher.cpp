// The plugin's commands: one task per "/send" line, on the bridge loop. Only "SET_ROOM" and
// "CONNECT_PEER" suspend; every other branch runs to its end without letting another task in,
// which the channel tests and sends below rely on.
#include <cerrno>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/json/object.hpp>

#include "bridge/blacklist.hpp"
#include "bridge/bridge.hpp"
#include "bridge/channel_protocol.hpp"
#include "bridge/folder_path.hpp"
#include "bridge/peer.hpp"
#include "bridge/plugin_line.hpp"
#include "bridge/report.hpp"
#include "bridge/send_zip.hpp"
#include "bridge/signaling.hpp"
#include "platform/diag.hpp"
#include "platform/json_text.hpp"
#include "platform/process.hpp"
#include "platform/task.hpp"
#include "platform/ws_client.hpp"
#include "rtc/peer_connection.hpp"
#include "store/archive_check.hpp"
#include "store/names.hpp"
#include "store/paths.hpp"
#include "store/ttl.hpp"
#include "support/security.hpp"
#include "support/support_log.hpp"

namespace tarvel {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

using Value = std::optional<std::string>;

// Present and not empty.
bool given(const Value& v) { return v && !v->empty(); }

// How log entries write a value: the text, or None when it is missing.
std::string text_or_none(const Value& v) { return v ? *v : std::string("None"); }

// The player's Peer when its data channel is open, else null.
std::shared_ptr<Peer> open_channel_peer(const TarvelBridge& self, const Value& pid) {
  // A missing id ends here with null; an empty one is still looked up, so both cases reach callers
  // as a null Peer.
  if (!pid) return nullptr;
  auto peer = self.peers.find(*pid);
  // Callers use data_channel straight after this test without another one. That holds only while
  // nothing suspends between the call and the send.
  if (!peer || !peer->has_open_channel()) return nullptr;
  return peer;
}

// The archive of a skin in to_sync: the name itself when it already ends in ".zip" (exact case).
std::string archive_name(const std::string& skin) {
  // For example "red" becomes "red.zip" and "red.zip" stays, while "red.ZIP" becomes
  // "red.ZIP.zip".
  return skin.ends_with(".zip") ? skin : skin + ".zip";
}

// Returns the whole file in memory or throws std::system_error, so an unreadable archive never
// reaches the caller as an empty string.
std::string read_whole_file(const fs::path& path) {
  // Tested on its own because on some platforms a directory can be opened as a stream and only
  // fails once it is read.
  if (fs::is_directory(path))
    throw std::system_error(std::make_error_code(std::errc::is_a_directory));
  // Cleared first so that a value left by some earlier call is not reported as the reason. If the
  // open fails without setting errno, EIO stands in.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::system_error(errno ? errno : EIO, std::generic_category());
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw std::system_error(EIO, std::generic_category());
  return bytes;
}

// {"type": "move", "room": ...}; built outside the coroutine (GCC 12 rejects braced
// initialisers inside a co_await expression).
std::string move_message(const std::string& room) {
  return json_compact(json::object{{"type", "move"}, {"room", room}});
}

// Decides whether the process may go on. A missing PATH, a folder other than plugin_folder or a
// failed script check each end it, while an error in taking over the folder is only logged.
void cmd_set_ac_root(TarvelBridge& self, const PluginLine& line) {
  const Value path = line.get("PATH");
  if (!given(path)) {
    diag("[SECURITY] No se recibió la carpeta del simulador; se cierra Tarvel");
    end_process(0);
    return;
  }
  report("[Bridge]").text("Carpeta del plugin elegida: ").outside(self.plugin_folder).line();
  report("[Bridge]").text("Carpeta del simulador recibida: ").outside(*path).line();

  // Both sides go through the same normalisation, so slash direction, doubled separators and "."
  // pieces do not count. PATH "C:/ac/" gives "C:\ac\apps\lua\TarvelPlugin".
  const std::string expected =
      normalize_windows_folder(join_windows_folder(*path, {"apps", "lua", "TarvelPlugin"}));
  if (expected != normalize_windows_folder(self.plugin_folder)) {
    diag(
        "[SECURITY] La carpeta del simulador no corresponde a la carpeta elegida en el panel; se "
        "cierra Tarvel");
    end_process(0);
    return;
  }

  // Once the folder matches, the script is always checked: a failure to take the folder over
  // must not leave a modified plugin running unchecked.
  try {
    // The three calls run in this order and a throw from one skips those after it. Either way
    // control goes on to the signature check below.
    set_ac_root(*path);
    load_ttl_config();
    cleanup_ttl();
  } catch (const std::exception& e) {
    report("[Bridge]").text("Error preparando la carpeta del simulador: ").outside(e.what()).line();
  } catch (...) {
    diag("[Bridge] Error preparando la carpeta del simulador");
  }

  if (!verify_runtime_lua_signature(windows_folder_to_path(expected))) {
    diag("[SECURITY] TarvelPlugin.lua fue modificado (firma no válida); se cierra Tarvel");
    end_process(0);
    return;
  }
}

// Hands both fields on as they were read, so a missing PID or CAR arrives there as an empty
// optional.
void cmd_seen(const PluginLine& line) { update_seen_timestamp(line.get("PID"), line.get("CAR")); }

void cmd_set_id(TarvelBridge& self, const PluginLine& line) {
  const Value pid = line.get("PID");
  if (given(pid)) {
    // The form is tested first, so only a well-formed id is looked up. A barred id returns before
    // my_id is assigned: an id set earlier stays, and no connection attempt is started.
    if (is_valid_steamid(std::string_view(*pid)) && BLACKLIST_IDS.contains(*pid)) {
      report("[Bridge]").text("PlayerID bloqueado: ").outside(*pid).log();
      queue_plugin_line({{"TYPE", "SERVER_WELCOME"}, {"STATUS", "BANNED"}});
      return;
    }
    self.my_id = *pid;
    report("[Bridge]").text("PlayerID actualizado: ").outside(*pid).log();
  }
  // Also reached when PID is missing or empty; the attempt then works with whatever id is already
  // stored.
  spawn_task(self.executor, try_connect_after_all_data(self));
}

// Holds line by reference across its suspensions. That works because handle_lua_message owns the
// PluginLine in its own coroutine frame and awaits this call; spawning it as a separate task would
// leave the reference dangling.
asio::awaitable<void> cmd_set_room(TarvelBridge& self, const PluginLine& line) {
  const Value reported = line.get("ROOM");
  if (!given(reported)) {
    diag("[Bridge] ROOM vacía ignorada");
    co_return;
  }
  const std::string& new_room = *reported;
  // Numbers this report before anything can suspend. If report 1 waits in reset_connection while
  // report 2 comes in, report 1 wakes to find the counter at 2 and leaves the room to the newer
  // one.
  const std::uint64_t this_report = ++self.room_reports;

  // A room that was never set also compares unequal, so the first report goes through the reset
  // too. Repeating the current room skips it.
  if (self.room != new_room) {
    const std::string old_room = text_or_none(self.room);
    report("[Bridge]")
        .text("ROOM cambiada: ")
        .outside(old_room)
        .text(" -> ")
        .outside(new_room)
        .line();
    report("[Bridge]")
        .text("ROOM cambiada: anterior=")
        .outside(old_room)
        .text(" nuevo=")
        .outside(new_room)
        .log_only();
    co_await self.reset_connection();
    // A newer report arrived while the reset waited: that one decides the room.
    if (this_report != self.room_reports) {
      report("[Bridge]")
          .text("ROOM ")
          .outside(new_room)
          .text(" superada por un aviso más reciente; no se guarda")
          .line();
      co_return;
    }
  }

  // Stored before the blacklist tests, so a barred room is remembered as well and reporting it
  // again causes no second reset.
  self.room = new_room;
  report("[Bridge]").text("ROOM actualizada: ").outside(new_room).log();

  // Cuts the port off: "host:9600" gives "host". Without a colon, find returns npos and substr
  // keeps the whole text.
  const std::string ip_only = new_room.substr(0, new_room.find(':'));
  const bool by_ip = BLACKLIST_IPS.contains(ip_only);
  if (by_ip || BLACKLIST_ROOMS.contains(new_room)) {
    report("[Bridge]")
        .text(by_ip ? "ROOM bloqueada por IP: " : "ROOM bloqueada: ")
        .outside(by_ip ? ip_only : new_room)
        .log();
    // The socket stays where it is; while barred it admits, answers and offers nothing.
    self.blocked_by_room = true;
    // Returning here also skips the MOVE message and the connection attempt further down.
    queue_plugin_line({{"TYPE", "SERVER_WELCOME"}, {"STATUS", "SERVER_BANNED"}});
    co_return;
  }

  // Without a socket there is nothing to send MOVE on. The plugin gets no ROOM_CHANGED line from
  // this branch.
  if (!self.ws) {
    spawn_task(self.executor, try_connect_after_all_data(self));
    co_return;
  }

  std::string failure;
  try {
    {
      // The inner block frees the lock as soon as the send is over, before the plugin line is
      // queued or the failure is handled.
      auto guard = co_await self.ws_lock.lock();
      // Cleared before the send, because clearing it afterwards could wipe out a welcome noted
      // while send_text was suspended.
      self.received_welcome = false;
      // The socket as it stands now, after the wait for the lock.
      const auto socket = self.ws;
      // Thrown so that a socket lost during the wait takes the same path as a failed send: logged
      // below, then a new connection attempt.
      if (!socket) throw std::runtime_error("no hay WebSocket abierto");
      // Reads self.room again because a later report may have changed it during the wait for the
      // lock; new_room serves only if the room has been cleared meanwhile.
      std::string move = move_message(self.room.value_or(new_room));
      co_await socket->send_text(std::move(move));
    }
    report("[Bridge]").text("MOVE enviado al DO: room=").outside(text_or_none(self.room)).log();
    queue_plugin_line({{"TYPE", "ROOM_CHANGED"}, {"STATUS", "OK"}});
    co_return;
  } catch (const std::exception& e) {
    failure = e.what();
  }
  report("[Bridge]").text("Error enviando MOVE: ").outside(failure).log();
  // Until a new socket is stored, further SET_ROOM commands take the branch without a socket above
  // instead of trying this one again.
  self.ws = nullptr;
  spawn_task(self.executor, try_connect_after_all_data(self));
}

// A barred name is still stored, but returns before the connection attempt. A missing or empty
// name changes nothing and goes straight to that attempt.
void cmd_set_server_name(TarvelBridge& self, const PluginLine& line) {
  const Value name = line.get("NAME");
  if (given(name)) {
    self.server_name = *name;
    if (BLACKLIST_NAMES.contains(*name)) {
      report("[Bridge]").text("Server Name bloqueado: ").outside(*name).log();
      self.blocked_by_room = true;
      queue_plugin_line({{"TYPE", "SERVER_WELCOME"}, {"STATUS", "SERVER_BANNED"}});
      return;
    }
    support_log_separator();
    report("[Bridge]").text("Server Name registrado: ").outside(*name).log();
  }
  spawn_task(self.executor, try_connect_after_all_data(self));
}

// Serialises the message once and sends the same text to each peer with an open channel. A missing
// SKIN_ID is still sent, as null.
void cmd_live_skin_change(TarvelBridge& self, const PluginLine& line) {
  const Value skin = line.get("SKIN_ID");
  const std::string message = write_live_skin_change(skin);
  // The loop must not suspend: another task could then change peers while it is being walked.
  for (const auto& [pid, peer] : self.peers) {
    if (!peer || !peer->has_open_channel()) continue;
    peer->data_channel->send(std::string_view(message));
    report("[P2P]")
        .text("LIVE_SKIN_CHANGE enviado a ")
        .outside(pid)
        .text(": ")
        .outside(message)
        .line();
    report("[P2P]")
        .text("LIVE_SKIN_CHANGE enviado: target=")
        .outside(pid)
        .text(" skin=")
        .outside(text_or_none(skin))
        .log_only();
  }
}

// Offers a skin only after its archive has passed each gate in turn: open channel, usable names,
// file present, valid content. The archive itself is not sent from here, only the offer text.
void cmd_skin_offer(TarvelBridge& self, const PluginLine& line) {
  const Value car = line.get("CAR_ID"), skin = line.get("SKIN_ID"), target = line.get("TARGET"),
              hash = line.get("HASH");

  const auto peer = open_channel_peer(self, target);
  if (!peer) {
    report("[P2P]")
        .text("SKIN_OFFER: no hay canal abierto con ")
        .outside(text_or_none(target))
        .line();
    return;
  }
  if (!car || !skin) return;

  const std::string skin_zip = archive_name(*skin);
  // Both names come from the plugin's line and become part of a path below AC_ROOT, so this test
  // has to stay ahead of outgoing_archive.
  if (!is_safe_path_name(*car) || !is_safe_path_name(skin_zip)) {
    report("[P2P]")
        .text("SKIN_OFFER ignorado: nombre no válido car=")
        .outside(*car)
        .text(" skin=")
        .outside(skin_zip)
        .line();
    return;
  }

  const fs::path zip_path = outgoing_archive(AC_ROOT, *car, skin_zip);
  std::error_code ec;
  // With the error_code overload a failed lookup counts as not found instead of throwing out of
  // the command.
  if (!fs::exists(zip_path, ec)) {
    report("[P2P]").text("SKIN_OFFER: ZIP no encontrado: ").outside(path_to_utf8(zip_path)).line();
    report("[P2P]").text("SKIN_OFFER bloqueado: ZIP no encontrado: ").outside(skin_zip).log_only();
    return;
  }

  bool valid = false;
  try {
    // Existence was tested a moment earlier, but the file can still vanish or be unreadable; that
    // throws and ends in the handler below without an offer.
    valid = validate_zip_bytes(read_whole_file(zip_path));
  } catch (const std::exception& e) {
    report("[P2P]")
        .text("Error verificando SKIN_OFFER ")
        .outside(skin_zip)
        .text(": ")
        .outside(e.what())
        .line();
    report("[P2P]")
        .text("Error verificando SKIN_OFFER: skin=")
        .outside(skin_zip)
        .text(" error=")
        .outside(e.what())
        .log_only();
    return;
  }
  if (!valid) {
    report("[P2P]").text("SKIN_OFFER bloqueado por validación: ").outside(skin_zip).log();
    return;
  }

  // Carries the skin name as the plugin gave it, not skin_zip: for "red" the file checked is
  // "red.zip" but the offer says "red". An own id not yet known is written as null.
  const std::string message = write_skin_offer(*car, *skin, hash, self.my_id);
  report("[P2P]")
      .text("SKIN_OFFER: sender=")
      .outside(text_or_none(self.my_id))
      .text(" skin=")
      .outside(*skin)
      .text(" hash=")
      .outside(text_or_none(hash))
      .log_only();
  // Relies on the test in open_channel_peer at the top. A co_await added between the two would
  // call for a fresh test.
  peer->data_channel->send(std::string_view(message));
  report("[P2P]").text("SKIN_OFFER enviado a ").outside(*target).text(": ").outside(message).line();
  report("[P2P]")
      .text("SKIN_OFFER enviado: target=")
      .outside(*target)
      .text(" skin=")
      .outside(*skin)
      .text(" hash=")
      .outside(text_or_none(hash))
      .log_only();
}

// Needs all three fields non-empty. It only starts the transfer as a task of its own, so the
// command ends without waiting for it and reports no result here.
void cmd_send_zip(TarvelBridge& self, const PluginLine& line) {
  const Value target = line.get("TARGET"), car = line.get("CAR_ID"), skin = line.get("SKIN_ID");
  if (!given(target) || !given(car) || !given(skin)) return;
  spawn_task(self.executor, send_zip(*car, archive_name(*skin), *target, self));
}

// The plugin is answered only when the channel is open. Otherwise the sole trace is a report, so
// silence means there is no channel.
void cmd_sync_remote(TarvelBridge& self, const PluginLine& line) {
  const Value pid = line.get("PID");
  if (!given(pid)) return;
  if (open_channel_peer(self, pid)) {
    queue_plugin_line({{"TYPE", "SYNC_REMOTE"}, {"STATUS", "OK"}, {"PID", *pid}});
    return;
  }
  report("[P2P]").text("SYNC_REMOTE: sin canal abierto con ").outside(*pid).line();
}

// Brings up a connection to TARGET with one side offering. With own id 5 and target 9 this side
// offers; the other side, comparing 9 with 5, waits. When it is too early to offer, the target
// goes into pending_offers.
asio::awaitable<void> cmd_connect_peer(TarvelBridge& self, const PluginLine& line) {
  const Value target_value = line.get("TARGET");
  if (!given(target_value)) co_return;
  const std::string& target = *target_value;

  if (self.blocked_by_room) {
    report("[P2P]")
        .text("CONNECT_PEER hacia ")
        .outside(target)
        .text(" ignorado: sala bloqueada")
        .line();
    co_return;
  }
  if (!given(self.my_id)) {
    report("[P2P]")
        .text("CONNECT_PEER hacia ")
        .outside(target)
        .text(" aplazado hasta conocer el ID propio")
        .line();
    // Noted before any Peer is looked up or created, since without the own id it cannot be decided
    // which side offers.
    self.pending_offers.insert(target);
    co_return;
  }

  // A stored Peer that is neither connecting nor connected and has no open channel, for example
  // one in state "failed", is used again as it is; a new one is added only when none is stored.
  auto peer = self.peers.find(target);
  if (peer) {
    const std::string state = peer->pc->connectionState();
    if (state == "connecting" || state == "connected") {
      report("[P2P]").text("CONNECT_PEER: ").outside(target).text(" ya está " + state).line();
      co_return;
    }
    if (peer->has_open_channel()) {
      report("[P2P]").text("CONNECT_PEER: canal con ").outside(target).text(" ya abierto").line();
      co_return;
    }
  } else if (peer = find_or_add_peer(self, target); !peer) {
    co_return;
  }

  // Throws for an id that is not a decimal integer; the Peer stays stored.
  if (id_less(*self.my_id, target)) {
    report("[P2P]").text("CONNECT_PEER: este lado ofrece a ").outside(target).line();
    if (self.can_start_rtc()) {
      // The local shared_ptr keeps the Peer alive while the offer is being made, even if it is
      // taken out of peers meanwhile.
      co_await peer->create_offer();
      co_return;
    }
    report("[P2P]")
        .text("CONNECT_PEER: OFFER hacia ")
        .outside(target)
        .text(" pendiente hasta el welcome")
        .line();
    self.pending_offers.insert(target);
    co_return;
  }
  report("[P2P]").text("CONNECT_PEER: se espera la OFFER de ").outside(target).line();
}

}  // namespace

// Picks the command by the exact, case-sensitive TYPE; a missing or unknown one does nothing. No
// exception is caught here, so what a command throws, such as CONNECT_PEER on a malformed id,
// leaves through this coroutine.
asio::awaitable<void> TarvelBridge::handle_lua_message(std::string data) {
  const PluginLine line = read_plugin_line(data);
  const Value type = line.type();
  if (!type) co_return;
  const std::string& t = *type;

  if (t == "SET_AC_ROOT") {
    cmd_set_ac_root(*this, line);
  } else if (t == "SEEN") {
    cmd_seen(line);
  } else if (t == "SET_ID") {
    cmd_set_id(*this, line);
  } else if (t == "SET_ROOM") {
    // Awaited in place rather than spawned, because the command refers to line, which lives in
    // this frame.
    co_await cmd_set_room(*this, line);
  } else if (t == "SET_SERVER_NAME") {
    cmd_set_server_name(*this, line);
  } else if (t == "LIVE_SKIN_CHANGE") {
    cmd_live_skin_change(*this, line);
  } else if (t == "SKIN_OFFER") {
    cmd_skin_offer(*this, line);
  } else if (t == "SEND_ZIP") {
    cmd_send_zip(*this, line);
  } else if (t == "SYNC_REMOTE") {
    cmd_sync_remote(*this, line);
  } else if (t == "CONNECT_PEER") {
    co_await cmd_connect_peer(*this, line);
  }
}

}  // namespace tarvel
