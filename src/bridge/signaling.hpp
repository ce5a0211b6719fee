// The signaling client's plain parts: the service's base address, the WebSocket address form,
// the connect gate, and the offer rule. The socket's own operations (connect, listener,
// heartbeat, send, message handling) are members of TarvelBridge (bridge.hpp), defined in
// signaling.cpp.
//
// Threading: bridge loop only.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace tarvel {

class TarvelBridge;
class Peer;

// Most members of one room that get a Peer, well above any real game server: a welcome that
// lists more cannot exhaust the program's descriptors or memory.
inline constexpr std::size_t MAX_ROOM_MEMBERS = 256;

// The signaling service's base address as held (standard base64) and as decoded once from it:
// "https://host" (or "http://host"), no path, no trailing "/". Empty until the bridge's start
// loads them from its settings.
extern std::string _u;
extern std::string DO_BASE;
// Holds `b64` in _u and its decoded text in DO_BASE. Throws std::invalid_argument (changing
// nothing) when `b64` is not base64 of UTF-8.
void load_signaling_base(std::string_view b64);

// Every byte of `text` except ASCII letters, digits and "-._~" as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);

// DO_BASE with https:// -> wss:// and http:// -> ws://, then
// "/connect?playerId=" + the encoded id + "&room=" + the encoded room. The id is encoded like
// the room so that it cannot add query parameters; a Steam ID is unchanged by it.
std::string build_ws_url(std::string_view player_id, std::string_view room = "Lobby");

// The connect gate: connects (as a task of its own) once id, room and server name are set,
// none of them is barred, no socket is open and the room is not barred by the service.
// A blacklist hit answers the plugin "TYPE=SERVER_WELCOME;STATUS=SERVER_BANNED" once each time
// the gate runs.
boost::asio::awaitable<void> try_connect_after_all_data(TarvelBridge& self);

// The member's Peer; a new one is made and stored when there is none. Null, with a diagnostic
// line, when the room already holds MAX_ROOM_MEMBERS Peers or the connection cannot be made
// (a resource limit): that member goes without a link, nothing else fails.
std::shared_ptr<Peer> find_or_add_peer(TarvelBridge& self, const std::string& pid);

// The offer rule: a < b as integers of any size. Each text is optional blanks, an optional
// sign and decimal digits; anything else throws std::invalid_argument.
bool id_less(std::string_view a, std::string_view b);

}  // namespace tarvel
