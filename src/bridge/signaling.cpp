/*
 * Keeps the bridge's WebSocket to the signaling server and turns its messages into Peer links.
 * try_connect_after_all_data is the gate: once id, room and server name are set and not
 * blacklisted, it spawns connect_signaling, which on success spawns ws_listener and keepalive for
 * that socket. The listener passes parsed messages to handle_ws_message one at a time and, after
 * the socket closes, waits and runs the gate again. ws_lock orders the handshake and the sends,
 * while received_welcome and pending_offers hold offers back until the server's welcome. Of two
 * members, the one with the smaller id makes the offer.
 */
#include "bridge/signaling.hpp"

#include <stdexcept>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "bridge/blacklist.hpp"
#include "bridge/bridge.hpp"
#include "bridge/peer.hpp"
#include "bridge/report.hpp"
#include "platform/diag.hpp"
#include "platform/json_text.hpp"
#include "platform/task.hpp"
#include "platform/text.hpp"
#include "platform/ws_client.hpp"
#include "rtc/peer_connection.hpp"
#include "support/support_log.hpp"

namespace json = boost::json;
namespace asio = boost::asio;

namespace tarvel {

namespace {

bool is_set(const std::optional<std::string>& v) { return v && !v->empty(); }

std::string py_bool(bool b) { return b ? "True" : "False"; }

std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not replaced again. `from` must not be empty, since an empty match is found at every position.
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

// A value that a log entry or a diagnostic carries: text unchanged, none as "None".
std::string shown(const std::optional<std::string>& v) { return v ? *v : "None"; }

// A key of a received message: missing or null reads as none; text as itself; an integer
// in decimal. Other kinds cannot be a player id.
std::optional<std::string> text_of(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  if (!v || v->is_null()) return std::nullopt;
  if (v->is_string()) return std::string(v->as_string());
  if (v->is_int64()) return std::to_string(v->as_int64());
  if (v->is_uint64()) return std::to_string(v->as_uint64());
  // ws_listener catches this, so a bad id costs that one message and not the connection.
  throw std::invalid_argument("\"" + std::string(key) + "\" no es texto: " + json_compact(*v));
}

// Missing and null both throw; an empty string still passes as an id, so callers check its form
// themselves.
std::string required_id(const json::object& o, std::string_view key) {
  auto id = text_of(o, key);
  if (!id) throw std::invalid_argument("falta \"" + std::string(key) + "\"");
  return *id;
}

// A kept socket that is still the bridge's own and reports itself open.
bool open(const std::shared_ptr<WsConnection>& ws) { return ws && !ws->closed(); }

// Sign and digits are kept as text, so an id of any length compares without overflow.
struct BigInt {
  bool negative = false;
  std::string digits;  // no leading zeros; "" is zero
};

// Accepts ASCII white space around one optional sign and decimal digits: " -007 " gives negative
// with "7". Empty text, a lone sign or any other character throws std::invalid_argument.
BigInt parse_int(std::string_view text) {
  std::string_view t = trim_ascii(text);
  BigInt n;
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
    n.negative = t.front() == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t.find_first_not_of("0123456789") != std::string_view::npos)
    throw std::invalid_argument("invalid literal for int() with base 10: '" + std::string(text) +
                                "'");
  // For "000" the search finds nothing and returns npos; the min turns that into the whole length,
  // so zero ends up as the empty string.
  t.remove_prefix(std::min(t.find_first_not_of('0'), t.size()));
  n.digits = std::string(t);
  // Without this "-0" would count as negative and so as less than "0".
  if (n.digits.empty()) n.negative = false;
  return n;
}

// |a| < |b| for digit strings without leading zeros.
bool magnitude_less(const std::string& a, const std::string& b) {
  // With no leading zeros the longer string is the larger number, so "99" is less than "100"; at
  // equal length, text order is numeric order.
  return a.size() != b.size() ? a.size() < b.size() : a < b;
}

}  // namespace

std::string _u;
std::string DO_BASE;

// Decoding comes first, so if it throws, both globals keep their earlier values. build_ws_url
// reads DO_BASE at each call, so a later load affects the next connection and not the current one.
void load_signaling_base(std::string_view b64) {
  DO_BASE = decode_base64_text(b64);
  _u = std::string(b64);
}

// Works byte by byte, so a character of several UTF-8 bytes yields several escapes: "ñ" (C3 B1)
// becomes "%C3%B1" and a blank "%20". The loop variable is unsigned because a negative char would
// index outside `hex`.
std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Both parameters are encoded, so an "&" or "=" in a room name cannot start another parameter:
// room "a&b" is sent as "a%26b".
std::string build_ws_url(std::string_view player_id, std::string_view room) {
  std::string base = replace_all(DO_BASE, "https://", "wss://");
  base = replace_all(std::move(base), "http://", "ws://");
  return base + "/connect?playerId=" + percent_encode(player_id) + "&room=" + percent_encode(room);
}

// Compares by numeric value, not as text: "9" is less than "10". For two negatives the magnitudes
// are swapped, so -5 is less than -3. Equal ids are not less either way, and text that is no
// integer throws. Both ends of a link rely on this one order to agree on who offers.
bool id_less(std::string_view a, std::string_view b) {
  const BigInt x = parse_int(a), y = parse_int(b);
  if (x.negative != y.negative) return x.negative;
  return x.negative ? magnitude_less(y.digits, x.digits) : magnitude_less(x.digits, y.digits);
}

// May be called as often as wanted: with data missing, a banned value, a socket held or the room
// barred, it starts nothing. It only spawns the attempt and does not wait for its outcome.
asio::awaitable<void> try_connect_after_all_data(TarvelBridge& self) {
  const bool id_ok = is_set(self.my_id), room_ok = is_set(self.room),
             name_ok = is_set(self.server_name);
  if (!id_ok || !room_ok || !name_ok) {
    support_log("CONNECT CHECK incompleto: id=" + py_bool(id_ok) + " room=" + py_bool(room_ok) +
                " name=" + py_bool(name_ok));
    co_return;
  }
  const std::string& room = *self.room;
  // The IP list is checked against the part of the room before its first colon, "host:9600" giving
  // "host"; without a colon find returns npos and the whole room is checked.
  if (BLACKLIST_IDS.contains(*self.my_id) || BLACKLIST_NAMES.contains(*self.server_name) ||
      BLACKLIST_ROOMS.contains(room) || BLACKLIST_IPS.contains(room.substr(0, room.find(':')))) {
    queue_plugin_line({{"TYPE", "SERVER_WELCOME"}, {"STATUS", "SERVER_BANNED"}});
    co_return;
  }
  // A closed socket would otherwise still count as held, and the test below would start no new
  // connection.
  if (self.ws && self.ws->closed()) self.ws = nullptr;
  report("[WS]")
      .text("CONNECT CHECK: id=")
      .outside(*self.my_id)
      .text(" room=")
      .outside(room)
      .text(" name=")
      .outside(*self.server_name)
      .text(" ws=" + py_bool(self.ws != nullptr))
      .line();
  if (!self.ws && !self.blocked_by_room) {
    support_log_separator();
    support_log("Iniciando conexión de señalización: room=" + room);
    spawn_task(self.executor, self.connect_signaling());
  }
}

// Makes one attempt at a time and repeats the handshake while the room changes under it. Each
// round takes a fresh session and a URL from the current room, and publishes the socket in `ws`
// only if the room is still the same afterwards. For example, if room A becomes B during the
// handshake, A's session is closed and the loop connects to B.
asio::awaitable<void> TarvelBridge::connect_signaling() {
  if (connecting) {
    diag("[WS] Conexión ya en curso; se ignora");
    co_return;
  }
  if (open(ws)) {
    diag("[WS] Ya conectado; se ignora");
    co_return;
  }
  // Set before the first suspension, so a second call that runs during the handshake sees it and
  // returns.
  connecting = true;
  received_welcome = false;
  std::shared_ptr<WsSession> session;
  std::optional<std::string> made_for = room;
  std::string error;
  try {
    for (;;) {
      session = std::make_shared<WsSession>();
      ws_session = session;
      made_for = room;
      const std::string url = build_ws_url(my_id.value_or(""), room.value_or("Lobby"));
      std::shared_ptr<WsConnection> socket;
      bool moved = false;
      {
        // The lock is held through the whole handshake, so send_ws and keepalive wait for its
        // outcome. It is released at the end of this block, before the loops that use the socket
        // are spawned.
        auto guard = co_await ws_lock.lock();
        socket = co_await session->connect(url);
        // The plugin reported another room while the handshake ran: this socket stands in a
        // room the bridge has left, so nothing may be read from it or sent on it.
        moved = room != made_for;
        if (!moved) ws = socket;
      }
      if (!moved) {
        report("[WS]").text("Conectado a ").outside(url).line();
        support_log("WebSocket conectado: " + url);
        // The listener also takes the session, because it is the one that closes it once the
        // socket has ended.
        spawn_task(executor, ws_listener(socket, session));
        spawn_task(executor, keepalive(socket));
        break;
      }
      report("[WS]")
          .text("ROOM cambiada durante la conexión: ")
          .outside(shown(made_for))
          .text(" -> ")
          .outside(shown(room))
          .text("; se cierra ese WebSocket")
          .line();
      if (ws_session == session) ws_session = nullptr;
      co_await session->close();
      // The newer report decides, as if it had come with no socket held: connect unless barred.
      if (blocked_by_room || !is_set(room)) break;
    }
  } catch (const std::exception& e) {
    error = e.what();
    // An empty `error` means success below, so an exception without a message needs some text to
    // count as a failure.
    if (error.empty()) error = "error";
  }
  if (!error.empty()) {
    report("[WS]").text("Error conectando WebSocket: ").outside(error).log();
    // A failed attempt's session owns nothing worth keeping.
    if (ws_session == session) ws_session = nullptr;
    // Done here and not in the handler above because C++ does not allow co_await inside a catch
    // block.
    co_await session->close();
  }
  // Must be cleared before the gate is spawned again, or the new attempt would be turned away as
  // already in progress.
  connecting = false;
  // A room reported while this attempt ran had its gate turned away ("already in progress");
  // the attempt failed, so that gate runs now, as if the report had come with no socket held.
  if (!error.empty() && room != made_for && !blocked_by_room)
    spawn_task(executor, try_connect_after_all_data(*this));
}

// An open socket is not enough: received_welcome is reset at every new attempt, so offers wait in
// pending_offers until on_welcome runs for that connection.
bool TarvelBridge::can_start_rtc() const {
  return ws && !ws->closed() && received_welcome && !connecting;
}

// Reads until the socket reports closed. The next message is not received until the handler of the
// current one has finished, so handlers of this socket do not overlap. An exception from parsing
// or handling is reported and the loop goes on. The shared pointers keep socket and session alive
// across suspensions even after the bridge has dropped its own.
asio::awaitable<void> TarvelBridge::ws_listener(std::shared_ptr<WsConnection> socket,
                                                std::shared_ptr<WsSession> session) {
  diag("[WS] Listener iniciado");
  for (;;) {
    WsMessage msg = co_await socket->receive();
    if (msg.kind == WsMessageKind::closed) break;
    if (msg.kind == WsMessageKind::text) {
      std::string failure;
      try {
        json::value data = json::parse(msg.data);
        diag("[WS] Mensaje recibido");
        report("[WS]").outside(json_compact(data)).line();
        co_await handle_ws_message(std::move(data));
      } catch (const std::exception& e) {
        failure = e.what();
      }
      if (!failure.empty())
        report("[WS]").text("Error procesando mensaje: ").outside(failure).line();
    } else if (msg.kind == WsMessageKind::error) {
      report("[WS]").text("Error en el WebSocket: ").outside(msg.data).line();
    }
  }
  diag("[WS] Listener terminado");
  support_log("WebSocket cerrado");
  report("[WS]")
      .text("closed=" + py_bool(socket->closed()) + " exception=")
      .outside(shown(socket->last_error()))
      .text(" close_code=" +
            (socket->close_code() ? std::to_string(*socket->close_code()) : "None"))
      .line();
  // Only what is still this socket's own is cleared: a newer socket may already be held.
  diag("[WS] Cerrando ClientSession");
  // Closing suspends, and a new connection may be stored in the meantime; that is why the
  // comparisons with `session` and `socket` come after it.
  co_await session->close();
  diag("[WS] ClientSession cerrada");
  support_log("WebSocket ClientSession cerrada");
  if (ws_session == session) ws_session = nullptr;
  if (ws == socket) ws = nullptr;
  // The gate checks everything again after the delay, because id, room or the bar may have changed
  // during the wait.
  if (is_set(my_id) && is_set(room) && is_set(server_name) && !blocked_by_room) {
    asio::steady_timer timer(executor, settings.reconnect_delay);
    co_await timer.async_wait(asio::use_awaitable);
    spawn_task(executor, try_connect_after_all_data(*this));
  }
}

// Sends the first heartbeat at once and then one per interval. It ends by itself when its socket
// is replaced or closed, or when a send fails; the next connection spawns its own.
asio::awaitable<void> TarvelBridge::keepalive(std::shared_ptr<WsConnection> socket) {
  diag("[WS] Keepalive iniciado");
  static const std::string heartbeat = json_compact(json::object{{"type", "heartbeat"}});
  for (;;) {
    std::string failure;
    try {
      // Check and send happen under one lock, so no handshake can replace `ws` between them. The
      // guard ends with the try block, so the lock is free during the sleep.
      auto guard = co_await ws_lock.lock();
      // This heartbeat belongs to its socket: once that is gone, so is the heartbeat.
      if (ws != socket || socket->closed()) {
        diag("[WS] Keepalive terminado: su socket ya no está abierto");
        co_return;
      }
      diag("[WS] Enviando heartbeat");
      diag("[WS] " + heartbeat);
      co_await socket->send_text(heartbeat);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      report("[WS]").text("Error en keepalive: ").outside(failure).line();
      co_return;
    }
    asio::steady_timer timer(executor, settings.keepalive_interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// Reads `ws` only after getting the lock, since a handshake may have replaced it during the wait.
// Without an open socket the payload is dropped silently, so callers cannot take a normal return
// as proof of sending.
asio::awaitable<void> TarvelBridge::send_ws(json::object payload) {
  auto guard = co_await ws_lock.lock();
  std::shared_ptr<WsConnection> socket = ws;
  if (!open(socket)) co_return;
  co_await socket->send_text(json_compact(payload));
}

namespace {

// Ids are Steam IDs: strings of decimal digits. Anything else is no member this side can
// decide an offer with, and may carry characters meant for the plugin's lines.
bool is_decimal_id(std::string_view id) {
  // Stricter than parse_int, which allows a sign and blanks, so every id that passes here can go
  // through id_less without throwing.
  return !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
}

// A new Peer for `pid`, or null when the connection cannot be made (above all when a resource
// limit is reached): that one member goes without a link, the room goes on.
std::shared_ptr<Peer> make_peer(TarvelBridge& self, const std::string& pid) {
  try {
    return std::make_shared<Peer>(pid, self);
  } catch (const std::exception& e) {
    report("[WebRTC]")
        .text("No se pudo crear el Peer de ")
        .outside(pid)
        .text(": ")
        .outside(e.what())
        .line();
  }
  return nullptr;
}

// The Peer's link has ended from either side; a new offer needs a new Peer.
bool link_ended(const Peer& peer) {
  // A Peer without a data channel yet has not ended. The state "disconnected" does not count
  // either, since WebRTC can recover from it.
  const std::string state = peer.pc->connectionState();
  return state == "closed" || state == "failed" ||
         (peer.data_channel && peer.data_channel->readyState() == "closed");
}

void on_sync_reject(TarvelBridge& self, const json::object& msg) {
  // Missing reads as the empty text; a null one is shown as "None" like any null value.
  const json::value* given = msg.if_contains("reason");
  // The dereference is sound because missing and null are handled first, and text_of returns a
  // value or throws for the rest.
  const std::string reason = !given ? "" : given->is_null() ? "None" : *text_of(msg, "reason");
  report("[WS]").text("Sync reject: ").outside(reason).line();
  report("[WS]").text("Sync Reject: ").outside(reason).log_only();
  if (reason == "banned_room") {
    queue_plugin_line({{"TYPE", "SERVER_WELCOME"}, {"STATUS", "SERVER_BANNED"}});
    self.blocked_by_room = true;
  }
}

// The order matters: mark the welcome, drop dead links, take the new id, admit the drivers, send
// owed offers, then tell the plugin. An exception on the way skips the remaining steps, including
// the announcement, and ws_listener reports it.
asio::awaitable<void> on_welcome(TarvelBridge& self, const json::object& msg) {
  // Set before any driver is admitted, so that process_peer_join can offer directly instead of
  // queueing.
  self.received_welcome = true;
  // Ids are collected first, because erasing would disturb the iteration and closing suspends,
  // during which the peers may change.
  std::vector<std::string> dead;
  for (const auto& [pid, peer] : self.peers)
    if (!peer->has_open_channel()) dead.push_back(pid);
  for (const auto& pid : dead) {
    std::shared_ptr<Peer> peer = self.peers.erase(pid);
    if (!peer) continue;
    try {
      co_await peer->close();
    } catch (const std::exception&) {
      // A dead link that fails to close is gone all the same.
    }
  }
  // Must precede the drivers, who are compared with this id. A welcome without "myId" clears the
  // old one.
  self.my_id = text_of(msg, "myId");
  // Each admission is awaited before the next id is read, in the order given.
  std::vector<std::string> drivers;
  if (const json::value* d = msg.if_contains("drivers"); d && !d->is_null()) {
    for (const json::value& v : d->as_array()) {
      if (v.is_string())
        drivers.emplace_back(v.as_string());
      else if (v.is_int64())
        drivers.push_back(std::to_string(v.as_int64()));
      else if (v.is_uint64())
        drivers.push_back(std::to_string(v.as_uint64()));
      else
        throw std::invalid_argument("id de \"drivers\" no es texto: " + json_compact(v));
      co_await self.process_peer_join(drivers.back());
    }
  }
  if (!self.pending_offers.empty()) {
    diag("[WS] Lanzando " + std::to_string(self.pending_offers.size()) + " OFFER pendientes");
    // The set is copied and emptied before the first suspension, so an id added while offers are
    // being made stays queued for the next welcome and does not disturb this loop.
    const std::vector<std::string> owed(self.pending_offers.begin(), self.pending_offers.end());
    self.pending_offers.clear();
    for (const auto& pid : owed) {
      std::shared_ptr<Peer> peer = self.peers.find(pid);
      if (!peer) continue;
      // Tested for each id, since create_offer suspends and the room may be barred between two
      // offers.
      if (self.blocked_by_room) {
        report("[WS]")
            .text("Sala bloqueada: no se envía la OFFER pendiente hacia ")
            .outside(pid)
            .line();
        continue;
      }
      if (!self.my_id) throw std::invalid_argument("sin myId no se puede decidir quién ofrece");
      // Decided afresh because this welcome may have brought a different own id from the one used
      // when the offer was queued.
      if (id_less(*self.my_id, pid)) {
        report("[WS]").text("OFFER pendiente hacia ").outside(pid).line();
        co_await peer->create_offer();
      } else {
        report("[WS]")
            .text("Soy el mayor frente a ")
            .outside(pid)
            .text(": se descarta la OFFER pendiente")
            .line();
      }
    }
  }
  std::string listed;
  for (const auto& pid : drivers) listed += (listed.empty() ? "" : ", ") + pid;
  report("[WS]")
      .text("Welcome: myId=")
      .outside(shown(self.my_id))
      .text(" drivers=[")
      .outside(listed)
      .text("]")
      .line();
  // A welcome for the room left behind (a "move" answered after the bar): the plugin was told
  // it is barred, and stays told.
  if (self.blocked_by_room) {
    diag("[WS] Sala bloqueada: el welcome no se anuncia al plugin");
    co_return;
  }
  queue_plugin_line({{"TYPE", "SERVER_WELCOME"}, {"STATUS", "OK"}});
}

asio::awaitable<void> on_player_joined(TarvelBridge& self, const json::object& msg) {
  co_await self.process_peer_join(required_id(msg, "playerId"));
}

// Forgets queued offers and transfer state even when no Peer is held. The Peer leaves the map
// before its close suspends, and the local pointer keeps it alive until that ends.
asio::awaitable<void> on_player_left(TarvelBridge& self, const json::object& msg) {
  const std::string pid = required_id(msg, "playerId");
  report("[WS]").text("Player left: ").outside(pid).line();
  self.pending_offers.erase(pid);
  self.pending_zip_meta.erase(pid);
  self.drop_armed_record(pid);
  if (std::shared_ptr<Peer> peer = self.peers.erase(pid)) {
    co_await peer->close();
    report("[WS]").text("Peer cerrado: ").outside(pid).line();
  }
}

// The refusals run before find_or_add_peer, so a non-numeric, blacklisted or barred sender gets no
// Peer. A signal may come before its sender's "player_joined"; the Peer is then made here. Missing
// or mistyped fields throw to ws_listener, and an unknown kind of signal does nothing.
asio::awaitable<void> on_signal(TarvelBridge& self, const json::object& msg) {
  const std::string sender = required_id(msg, "sender");
  const json::value* payload = msg.if_contains("signal");
  if (!is_decimal_id(sender)) {
    report("[WS]").text("Signal de un id no numérico descartada: ").outside(sender).line();
    co_return;
  }
  if (is_valid_steamid(sender) && BLACKLIST_IDS.contains(sender)) {
    report("[WS]").text("Signal de peer bloqueado descartada: ").outside(sender).line();
    co_return;
  }
  if (self.blocked_by_room) {
    report("[WS]").text("Sala bloqueada: signal descartada de ").outside(sender).line();
    co_return;
  }
  std::shared_ptr<Peer> peer = find_or_add_peer(self, sender);
  if (!peer) co_return;
  if (!payload) throw std::invalid_argument("signal sin carga");
  const json::object& p = payload->as_object();
  const json::value& kind = p.at("type");
  if (kind == "offer") {
    report("[WS]").text("OFFER recibida de ").outside(sender).line();
    if (link_ended(*peer)) {
      // The other side made a new link after the old one ended: a Peer never renegotiates,
      // so the new offer gets a new Peer, in the old one's place.
      report("[WS]")
          .text("Enlace terminado con ")
          .outside(sender)
          .text(": nuevo Peer para su OFFER")
          .line();
      std::shared_ptr<Peer> fresh = make_peer(self, sender);
      if (!fresh) co_return;
      // `old` keeps the ended Peer alive while the new one takes its place in the map before the
      // close suspends, so lookups during the close find the new link.
      std::shared_ptr<Peer> old = std::exchange(peer, fresh);
      self.peers.insert_or_assign(sender, peer);
      try {
        co_await old->close();
      } catch (const std::exception&) {
        // Its link has ended already.
      }
    }
    co_await peer->handle_offer(std::string(p.at("sdp").as_string()), "offer");
  } else if (kind == "answer") {
    report("[WS]").text("ANSWER recibida de ").outside(sender).line();
    co_await peer->handle_answer(std::string(p.at("sdp").as_string()), "answer");
  } else if (kind == "ice") {
    report("[WS]").text("ICE recibido de ").outside(sender).line();
    // to_number accepts any number that is exactly an integer, so 0 and 0.0 both pass and 0.5
    // throws.
    co_await peer->add_ice(std::string(p.at("candidate").as_string()),
                           std::string(p.at("sdpMid").as_string()),
                           static_cast<int>(p.at("sdpMLineIndex").to_number<std::int64_t>()));
  }
}

}  // namespace

// A known member is returned before the size check, so a full room still serves those already in
// it. Null means full or failed construction, and callers must test for it. Nothing suspends
// between check and insertion, so the limit holds.
std::shared_ptr<Peer> find_or_add_peer(TarvelBridge& self, const std::string& pid) {
  if (std::shared_ptr<Peer> known = self.peers.find(pid)) return known;
  if (self.peers.size() >= MAX_ROOM_MEMBERS) {
    report("[WS]")
        .text("Sala llena (" + std::to_string(MAX_ROOM_MEMBERS) + " miembros): no se admite a ")
        .outside(pid)
        .line();
    return nullptr;
  }
  std::shared_ptr<Peer> peer = make_peer(self, pid);
  if (peer) self.peers.insert_or_assign(pid, peer);
  return peer;
}

// Registers the member, then lets only the smaller id offer: with own id 9 and `pid` 10 this side
// offers, while the side with 10 registers and waits. `pid` is taken by value because the
// coroutine may outlive the caller's string.
asio::awaitable<void> TarvelBridge::process_peer_join(std::string pid) {
  if (my_id && pid == *my_id) co_return;
  if (!is_decimal_id(pid)) {
    report("[WS]").text("Miembro con id no numérico no admitido: ").outside(pid).line();
    co_return;
  }
  if (blocked_by_room) {
    report("[WS]").text("Sala bloqueada: no se admite a ").outside(pid).line();
    co_return;
  }
  if (is_valid_steamid(pid) && BLACKLIST_IDS.contains(pid)) {
    report("[WS]").text("Peer bloqueado por blacklist: ").outside(pid).line();
    report("[WS]").text("Peer bloqueado: ").outside(pid).log_only();
    co_return;
  }
  std::shared_ptr<Peer> peer = find_or_add_peer(*this, pid);
  if (!peer) co_return;
  report("[WS]").text("Peer registrado: ").outside(pid).log();
  if (is_set(my_id) && id_less(*my_id, pid)) {
    if (can_start_rtc()) {
      report("[WS]").text("Soy el menor: creando OFFER hacia ").outside(pid).line();
      co_await peer->create_offer();
    } else {
      report("[WS]")
          .text("Soy el menor pero el socket no está listo: OFFER pendiente hacia ")
          .outside(pid)
          .line();
      // on_welcome sends this offer later if the Peer is still there and the id order still holds.
      pending_offers.insert(pid);
    }
  }
}

// `data` is owned by the coroutine, so the references into it stay valid while a handler is
// suspended. Messages with no text "type" or an unknown one are ignored; a value that is no object
// throws.
asio::awaitable<void> TarvelBridge::handle_ws_message(json::value data) {
  const json::object& msg = data.as_object();
  const json::value* type_value = msg.if_contains("type");
  if (!type_value || !type_value->is_string()) co_return;
  const json::string& type = type_value->as_string();
  if (type == "sync_reject") {
    on_sync_reject(*this, msg);
  } else if (type == "welcome") {
    co_await on_welcome(*this, msg);
  } else if (type == "player_joined") {
    co_await on_player_joined(*this, msg);
  } else if (type == "player_left") {
    co_await on_player_left(*this, msg);
  } else if (type == "signal") {
    co_await on_signal(*this, msg);
  }
}

}  // namespace tarvel
