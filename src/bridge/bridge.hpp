// The bridge object: all mutable state of the bridge's network side (peer links of the current
// room, the player's identity and room, the signaling socket with its lock and flags, the skin
// transfer bookkeeping, the plugin folder chosen in the start window).
//
// Threading: the object is created on the main thread (with `plugin_folder` set there) before
// the bridge thread starts; from then on it is touched only from its io_context's one thread.
// Nothing here takes a thread lock. Asynchronous members run as coroutines on that loop; plain
// members never suspend. Blocking file work (clean-up, store) blocks the loop on purpose.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "bridge/channel_protocol.hpp"
#include "platform/async_lock.hpp"
#include "platform/settings.hpp"

namespace tarvel {

class Peer;          // bridge/peer.hpp
class WsConnection;  // the signaling WebSocket (platform/ws_client.hpp)
class WsSession;     // the client session that owns it (platform/ws_client.hpp)

// An offer kept by the receiver until its archive arrives.
struct SkinOfferRecord {
  std::string car_id;
  std::string skin_id;              // as received, not cleaned
  std::int64_t size = 0;            // 0 until the matching metadata message sets it
  std::optional<std::string> hash;  // as received; none when the offer carried null
};

// Player id -> Peer, iterated in insertion order (a reassigned id keeps its place).
// Rooms hold a few dozen players at most, so a vector with linear lookup is enough.
class PeerMap {
 public:
  using Entry = std::pair<std::string, std::shared_ptr<Peer>>;

  std::shared_ptr<Peer> find(std::string_view pid) const;
  bool contains(std::string_view pid) const { return find(pid) != nullptr; }
  // Stores `peer` under `pid`; an existing entry is replaced in place.
  void insert_or_assign(std::string pid, std::shared_ptr<Peer> peer);
  // Removes the entry; returns the Peer it held (null when there was none).
  std::shared_ptr<Peer> erase(std::string_view pid);
  void clear() { entries_.clear(); }

  std::size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // A copy to iterate over while awaiting (the map may change meanwhile).
  std::vector<Entry> snapshot() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::vector<Entry> entries_;
};

// A request as the local API's handlers see it: the decoded path and the raw query (without
// "?" and without any fragment).
struct ApiRequest {
  std::string path;
  std::string query;
};

// A handler's reply; always status 200, text/plain; charset=utf-8.
struct ApiReply {
  std::string body;
  bool allow_any_origin = false;  // the "Access-Control-Allow-Origin: *" header
};

class TarvelBridge {
 public:
  // Sets the fields below and nothing else: no task, socket or file is touched. `executor` is
  // the loop the bridge will live on (it need not be running yet); `settings` are copied.
  explicit TarvelBridge(boost::asio::any_io_executor executor,
                        Settings settings = default_settings());

  TarvelBridge(const TarvelBridge&) = delete;
  TarvelBridge& operator=(const TarvelBridge&) = delete;
  ~TarvelBridge();

  // --- State, in the order the constructor sets it ---------------------------------------
  PeerMap peers;                     // remote player id -> link, current room only
  std::optional<std::string> my_id;  // the local player's id
  std::optional<std::string> room;   // "host:port" as the plugin reported it
  std::optional<std::string> server_name;
  std::shared_ptr<WsConnection> ws;       // signaling socket, or none
  std::shared_ptr<WsSession> ws_session;  // the session that owns `ws`, or none
  AsyncLock ws_lock;                      // signaling connect and every send on `ws`
  std::map<std::string, std::vector<SkinOfferRecord>> pending_zip_meta;  // offers answered HAS 0
  // Armed by the last metadata message; it belongs to the link that armed it (see
  // drop_armed_record). Ordered with std::less<> so a view finds an entry.
  std::map<std::string, SkinOfferRecord, std::less<>> pending_next_zip;
  std::map<std::string, AsyncLock> zip_send_locks;  // one per target, never removed
  bool blocked_by_room = false;                     // barred from signaling for the current room
  bool received_welcome = false;                    // the service welcomed the current socket
  bool connecting = false;                          // a connect attempt is running
  std::set<std::string> pending_offers;             // players owed an offer once welcomed
  std::string plugin_folder;                        // the start window's choice (main thread, once)
  // Number of the latest "SET_ROOM" report; an older report's task stops after its reset.
  std::uint64_t room_reports = 0;

  // The bridge's own loop and the values the program fixes (tests pass their own).
  boost::asio::any_io_executor executor;
  Settings settings;
  // Wall clock read by the clean-up timer's gate; tests replace it to move the clock.
  std::function<std::chrono::system_clock::time_point()> wall_clock = [] {
    return std::chrono::system_clock::now();
  };
  // What "/send" starts for each non-empty line; empty means handle_lua_message. Tests set it
  // to see exactly which lines reach the dispatcher.
  std::function<boost::asio::awaitable<void>(std::string)> lua_message_handler;

  // --- Operations -------------------------------------------------------------------------

  // Drops the record armed for player `pid`'s next archive, if any: an archive on a later link,
  // after the player left or after a refused message must never be installed under it. Called
  // when that player's link closes or errs, when the player leaves, and by the room reset (which
  // empties the whole map). Never suspends.
  void drop_armed_record(std::string_view pid);

  // Drops everything of the old room: bar cleared, every peer connection closed (one after the
  // other; a failing close is ignored), peers, kept offers, pending offers and the plugin queue
  // emptied. The signaling socket and the identity stay. Suspends only at the peer closes.
  boost::asio::awaitable<void> reset_connection();

  // Local API handlers (bridge/local_api.cpp). None suspends.
  ApiReply handle_recv(const ApiRequest& request);
  ApiReply handle_send_message(const ApiRequest& request);
  ApiReply handle_test(const ApiRequest& request);
  // Binds settings.api_host:api_port (exclusively) and starts serving on the loop; completes
  // once the port is bound. Throws when it cannot be bound; the server then never runs.
  boost::asio::awaitable<void> start_http_server();
  ApiReply handle_ping(const ApiRequest& request);

  // The bridge thread's main task (bridge/bridge_start.cpp): version check, blacklist, local
  // API task, clean-up timer, then an endless one-second wait. Never ends of its own accord.
  boost::asio::awaitable<void> start();

  // Downloads the remote blacklist once (bridge/blacklist.cpp) and adds its entries to the
  // four sets; a failure (within settings.blacklist_timeout) is logged and changes nothing.
  boost::asio::awaitable<void> fetch_blacklist();

  // Starts periodic_cleanup as a task of its own on the bridge's loop and returns at once.
  void run_cleanup();
  // The clean-up timer: a pass at once, then one after each wait of settings.cleanup_wait
  // whenever more than settings.cleanup_gap of wall clock passed since the last pass. Never
  // ends of its own accord; a pass that fails is reported and the timer goes on.
  boost::asio::awaitable<void> periodic_cleanup();

  // --- Signaling (bridge/signaling.cpp) ---
  // One connect attempt: refused while one runs or a socket is open; on success starts the
  // socket's listener and heartbeat. Never throws.
  boost::asio::awaitable<void> connect_signaling();
  // The socket is open, welcomed and no connect runs: peer negotiation may start.
  bool can_start_rtc() const;
  // Reads `socket` until it closes, handing each message to handle_ws_message; then cleans up
  // what is still its own (`ws`, `ws_session`) and, unless barred, runs the gate again after
  // settings.reconnect_delay.
  boost::asio::awaitable<void> ws_listener(std::shared_ptr<WsConnection> socket,
                                           std::shared_ptr<WsSession> session);
  // Sends {"type": "heartbeat"} on `socket` at once and then every settings.keepalive_interval;
  // ends when that socket is no longer the open signaling socket, or a send fails.
  boost::asio::awaitable<void> keepalive(std::shared_ptr<WsConnection> socket);
  // Sends `payload` as one text frame on the open socket under ws_lock; dropped silently when
  // none is open. A failed send reaches the caller.
  boost::asio::awaitable<void> send_ws(boost::json::object payload);
  // Admits one room member as a peer and offers when this side is the smaller id.
  boost::asio::awaitable<void> process_peer_join(std::string pid);
  // Handles one received signaling message (any JSON value; not an object is an error).
  boost::asio::awaitable<void> handle_ws_message(boost::json::value data);

  // Handles one message delivered by the data channel of player `pid`
  // (bridge/channel_protocol.cpp). Never suspends and never fails: a bad message ends with a
  // diagnostic line.
  boost::asio::awaitable<void> handle_webrtc_message(std::string pid, ChannelMessage msg);

  // Carries out one plugin command; `data` is the line's UTF-8 bytes.
  boost::asio::awaitable<void> handle_lua_message(std::string data);
};

// The one bridge of the run; made by the start-up on the main thread, never destroyed.
inline TarvelBridge* bridge = nullptr;

// Lines queued for the plugin, oldest first; "/recv" takes them all. Loop thread only.
inline std::vector<std::string> LUA_RECV_QUEUE;
// Most lines and bytes (the lines' lengths summed) LUA_RECV_QUEUE holds; a plugin that polls
// never comes near them.
inline constexpr std::size_t MAX_LUA_QUEUE_LINES = 10'000;
inline constexpr std::size_t MAX_LUA_QUEUE_BYTES = 4 * 1024 * 1024;

// Appends `msg` to LUA_RECV_QUEUE and writes a diagnostic line. Past MAX_LUA_QUEUE_LINES or
// MAX_LUA_QUEUE_BYTES the oldest lines are dropped, down to nine tenths of both (a line longer
// than that itself included), with a diagnostic line. Never suspends.
void push_to_lua_http(std::string msg);
// The one way to queue a line for the plugin: one complete line, TYPE first, no line break.
// Never suspends: the line is queued when the call returns, in call order.
void send_to_lua(std::string message);
// Writes the line with make_plugin_line (bridge/plugin_line.hpp) and queues it through
// send_to_lua; a line the writer refuses queues nothing. Returns whether it was queued. Never
// suspends.
bool queue_plugin_line(std::initializer_list<std::pair<std::string_view, std::string_view>> pieces);

// Takes over the simulator folder the plugin reported (already checked by the caller):
// AC_ROOT = path unchanged, CACHE_DIR = path/tarvel/cache, created with its parents. Errors
// (the folder cannot be made) reach the caller with AC_ROOT and CACHE_DIR already set.
void set_ac_root(const std::string& path);

}  // namespace tarvel
