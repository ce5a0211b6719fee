/*
 * Joins ICE (libnice), DTLS and SCTP into one data-channel connection set up by offer and answer.
 * Setting descriptions creates the agent, gathers candidates and fixes the DTLS role. DTLS starts
 * once negotiation is complete and ICE has a working pair, SCTP is made when DTLS connects, and
 * waiting channels open when SCTP does. Incoming bytes climb the same path, from agent to channel.
 * Application handlers run from posted tasks, not inside library callbacks, and a local close()
 * drops those still queued. All state sits in one shared object without locks, so it belongs to
 * the io_context thread.
 */
#include "rtc/peer_connection.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <sys/socket.h>
#endif

#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>

#include <agent.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gio/gio.h>

#include "platform/diag.hpp"
#include "rtc/certificate.hpp"
#include "rtc/dtls_transport.hpp"
#include "rtc/glib_loop.hpp"
#include "rtc/sctp_transport.hpp"
#include "rtc/sdp.hpp"

namespace tarvel::rtc {

namespace asio = boost::asio;

namespace {

// Payload protocol identifiers (RFC 8831, 8832).
constexpr std::uint32_t kPpidDcep = 50;
// Messages go out under 51 and 53, or 56 and 57 when empty. The partial forms 52 and 54 are
// accepted on receipt and handled like 53 and 51.
constexpr std::uint32_t kPpidString = 51;
constexpr std::uint32_t kPpidBinaryPartial = 52;
constexpr std::uint32_t kPpidBinary = 53;
constexpr std::uint32_t kPpidStringPartial = 54;
constexpr std::uint32_t kPpidStringEmpty = 56;
constexpr std::uint32_t kPpidBinaryEmpty = 57;

constexpr std::uint8_t kDcepOpen = 0x03;
constexpr std::uint8_t kDcepAck = 0x02;
// A single bit of the channel type byte. The opener writes 0x00 or 0x80, and the receiving side
// tests just this bit, so 0x81 also counts as unordered.
constexpr std::uint8_t kChannelReliableUnordered = 0x80;

constexpr std::uint16_t kSctpPort = 5000;
// What a description without a=max-message-size allows (RFC 8841).
constexpr std::uint64_t kDefaultRemoteMax = 65536;
// Bounds for the first DTLS resend, which otherwise waits twice the time ICE took.
constexpr std::chrono::milliseconds kDtlsFirstRetransmitMin{100};
constexpr std::chrono::milliseconds kDtlsFirstRetransmitMax{1000};
// Pacing of connectivity checks (ICE's Ta): the lowest RFC 8445 allows, as a data channel has
// one component and few candidate pairs.
constexpr guint kIcePacingMs = 5;

// States are typed inside the layer; the W3C texts appear only at the accessors and events.
enum class ReadyState { connecting, open, closing, closed };
// stable stands both for the time before an offer and for the time after the answer; `negotiated`
// tells the two apart. The text "closed" comes from the accessor, which looks at Impl::closed
// first.
enum class SignalingState { stable, have_local_offer, have_remote_offer };
enum class ConnectionState { fresh, connecting, connected, failed, closed };
enum class IceState { fresh, checking, connected, disconnected, failed };

// The views refer to string literals, so they stay valid however long a caller keeps them.
std::string_view ready_state_name(ReadyState s) {
  switch (s) {
    case ReadyState::connecting: return "connecting";
    case ReadyState::open: return "open";
    case ReadyState::closing: return "closing";
    case ReadyState::closed: return "closed";
  }
  return "closed";
}

std::string_view state_name(SignalingState s) {
  switch (s) {
    case SignalingState::stable: return "stable";
    case SignalingState::have_local_offer: return "have-local-offer";
    case SignalingState::have_remote_offer: return "have-remote-offer";
  }
  return "stable";
}

std::string_view state_name(ConnectionState s) {
  switch (s) {
    case ConnectionState::fresh: return "new";
    case ConnectionState::connecting: return "connecting";
    case ConnectionState::connected: return "connected";
    case ConnectionState::failed: return "failed";
    case ConnectionState::closed: return "closed";
  }
  return "closed";
}

std::string_view state_name(IceState s) {
  switch (s) {
    case IceState::fresh: return "new";
    case IceState::checking: return "checking";
    case IceState::connected: return "connected";
    case IceState::disconnected: return "disconnected";
    case IceState::failed: return "failed";
  }
  return "failed";
}

// Writes the high byte first, as network order wants: 300 is 0x012c and goes out as 0x01, 0x2c.
void put16(std::vector<std::byte>& v, std::uint16_t x) {
  v.push_back(std::byte(x >> 8));
  v.push_back(std::byte(x & 0xff));
}

// Reads what put16 writes. There is no bounds check, so the caller must know that at + 1 lies
// inside the vector.
std::uint16_t get16(const std::vector<std::byte>& v, std::size_t at) {
  return static_cast<std::uint16_t>((std::to_integer<unsigned>(v[at]) << 8) |
                                    std::to_integer<unsigned>(v[at + 1]));
}

}  // namespace

// State of one channel, shared by the DataChannel handles, the connection's tables and queued
// events. The link back to the connection is weak: the connection owns channels, and a strong link
// would keep both alive for good.
struct ChannelState {
  std::weak_ptr<PeerConnection::Impl> pc;
  std::string label;
  std::string protocol;
  bool ordered = true;
  // Stays -1 until open_channel or the peer's open request gives a stream; bufferedAmount() and
  // channel_close() take a negative value as "not on the wire yet".
  int sid = -1;
  ReadyState state = ReadyState::connecting;
  // The opener sends at once behind its open request, but ordered until the peer has been
  // heard on the stream, so nothing can overtake the request.
  bool peer_heard = false;
  std::function<void()> on_open;
  std::function<void()> on_close;
  std::function<void(std::string)> on_error;
  std::function<void(Message)> on_message;
};

struct PeerConnection::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io_, RTCConfiguration cfg)
      : io(io_),
        config(std::move(cfg)),
        gather_event(io_),
        gather_timeout(io_),
        handshake_timer(io_),
        silence_timer(io_) {}
  // weak_from_this() is already expired here, so any event that teardown posts is dropped instead
  // of reaching a dead object.
  ~Impl() {
    closed = true;
    teardown();
  }

  asio::io_context& io;
  RTCConfiguration config;
  std::shared_ptr<const Certificate> cert;
  std::shared_ptr<GlibLoop> loop;
  // Null until ensure_ice() succeeds, and again after teardown.
  NiceAgent* agent = nullptr;
  // 0 means no stream: not made yet, or removed by stop_ice(). Sending and buffer sizing test it,
  // since the agent can outlive its stream.
  guint stream = 0;

  SignalingState signaling = SignalingState::stable;
  ConnectionState connection = ConnectionState::fresh;
  IceState ice = IceState::fresh;
  // Set by a local close or destruction, not when the peer ends the connection; that way a remote
  // end can still deliver its events.
  bool closed = false;

  LocalSdp local;  // our side's description data, candidates added after gathering
  bool local_is_offerer = false;
  std::optional<SessionDescription> local_description;
  std::optional<SessionDescription> remote_description;
  // Needed by createAnswer() and the DTLS set-up: role, mid, fingerprint and SCTP port are read
  // from here after the text itself has been parsed.
  std::optional<ParsedSdp> remote;
  bool negotiated = false;  // an offer and its answer are both in place
  // Also decides which half of the stream ids our own channels take; see free_sid().
  bool dtls_client = false;

  bool gathering_started = false;
  bool gathering_done = false;
  // Used as a condition rather than a clock: it expires at the end of time, and cancelling it
  // resumes each coroutine that waits in gather().
  asio::steady_timer gather_event;
  asio::steady_timer gather_timeout;

  std::unique_ptr<DtlsTransport> dtls;
  std::unique_ptr<SctpTransport> sctp;
  std::deque<std::vector<std::uint8_t>> early_datagrams;  // DTLS arriving before the answer
  // Set at the first working pair and not cleared later, so it tells a failure during set-up from
  // trouble on a running connection.
  bool ice_up = false;
  // Checks can run once both our candidates and the remote ones are in place; the time from
  // then to a working pair bounds the path's round trip from above.
  std::optional<std::chrono::steady_clock::time_point> remote_applied_at, gathered_at;
  // Stays 0 when it could not be measured; the DTLS resend time then falls to its lower bound.
  std::chrono::milliseconds ice_round_trip{0};
  bool handshake_timed = false;
  asio::steady_timer handshake_timer;
  asio::steady_timer silence_timer;
  std::chrono::steady_clock::time_point last_heard;
  std::size_t udp_receive_buffer = 0;  // what the kernel granted on the selected socket; 0 unknown

  std::vector<std::shared_ptr<ChannelState>> unassigned;  // created before SCTP was up
  // Keyed by stream id. An entry leaves when the peer's stream reset arrives or the connection
  // ends, and its id can then be used again.
  std::map<std::uint16_t, std::shared_ptr<ChannelState>> channels;
  std::uint64_t remote_max_message = kDefaultRemoteMax;

  std::function<void(std::shared_ptr<DataChannel>)> on_datachannel;
  std::function<void(std::optional<IceCandidate>)> on_icecandidate;
  std::function<void(std::string)> on_connectionstatechange;
  std::function<void(std::string)> on_iceconnectionstatechange;
  std::function<void(std::string)> on_signalingstatechange;

  // ---- events: always posted, dropped once the connection is closed ----

  template <typename F>
  void post(F&& f) {
    // The task holds the connection weakly and tests closed when it runs, not when it is posted,
    // so a close in between silences events that arose before it. Tasks posted from one thread run
    // in order, and the event order relies on that.
    asio::post(io, [w = weak_from_this(), f = std::forward<F>(f)]() mutable {
      auto self = w.lock();
      if (!self || self->closed) return;
      f(*self);
    });
  }

  void set_signaling(SignalingState s) {
    if (signaling == s) return;
    signaling = s;
    post([s](Impl& i) {
      if (i.on_signalingstatechange) i.on_signalingstatechange(std::string(state_name(s)));
    });
  }

  void set_connection(ConnectionState s) {
    // closed is final. Without this test a late ICE or DTLS report could bring an ended connection
    // back to another state.
    if (connection == s || connection == ConnectionState::closed) return;
    connection = s;
    post([s](Impl& i) {
      if (i.on_connectionstatechange) i.on_connectionstatechange(std::string(state_name(s)));
    });
  }

  void set_ice(IceState s) {
    if (ice == s) return;
    ice = s;
    post([s](Impl& i) {
      if (i.on_iceconnectionstatechange) i.on_iceconnectionstatechange(std::string(state_name(s)));
    });
  }

  std::string signaling_text() const { return std::string(state_name(signaling)); }

  // Keeps the channel's state alive until the task has run. The handler is looked up at that
  // moment, so one installed after the event arose but before the task runs is still called.
  void channel_event(const std::shared_ptr<ChannelState>& ch,
                     std::function<void(ChannelState&)> f) {
    post([ch, f = std::move(f)](Impl&) { f(*ch); });
  }

  // ---- set-up ----

  void init() {
    cert = local_certificate();
    loop = GlibLoop::shared(io);
    std::random_device rd;
    // The mask keeps 62 bits, so the number stays positive when a peer reads it as a signed 64-bit
    // value.
    local.session_id = (static_cast<std::uint64_t>(rd()) << 31 ^ rd()) & 0x3fffffffffffffffULL;
    local.fingerprint = cert->sha256_fingerprint;
    local.sctp_port = kSctpPort;
    local.max_message_size = config.max_message_size;
    gather_event.expires_at(asio::steady_timer::time_point::max());
  }

  // The ICE agent and its stream are made on the first use that needs them, so a connection that
  // is never negotiated costs neither their memory nor the component's descriptor (the loop is
  // shared). A failure leaves nothing behind: the next use tries again.
  void ensure_ice() {
    if (agent) return;
    // No consent freshness from libnice: it sends one check about every 5 s, never retransmits it
    // and fails the pair 10 s after the last answer, though data still arrives. A vanished peer is
    // noticed by the silence limit instead; the peer's own checks are still answered.
    // Nomination on the first working pair (libnice's default) saves a round trip of set-up.
    NiceAgent* made =
        nice_agent_new_full(loop->context(), NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_NONE);
    if (!made) throw std::runtime_error("ICE: nice_agent_new_full failed");
    // From here a throw releases the agent, and with it the signal handlers that hold `this`. The
    // member is set at the end, so a half-made agent is not seen by other methods.
    std::unique_ptr<NiceAgent, decltype(&g_object_unref)> guard(made, &g_object_unref);
    // UPnP sends discovery traffic and delays gathering; ICE-TCP is not used by data channels.
    g_object_set(G_OBJECT(made), "upnp", FALSE, "ice-tcp", FALSE, "stun-pacing-timer", kIcePacingMs,
                 nullptr);
    g_signal_connect(G_OBJECT(made), "candidate-gathering-done",
                     G_CALLBACK(&Impl::on_gathering_done_cb), this);
    g_signal_connect(G_OBJECT(made), "component-state-changed",
                     G_CALLBACK(&Impl::on_component_state_cb), this);
    g_signal_connect(G_OBJECT(made), "new-selected-pair-full",
                     G_CALLBACK(&Impl::on_selected_pair_cb), this);
    check_wakeup_descriptor();  // the stream's component makes a GLib context of its own
    guint made_stream = nice_agent_add_stream(made, 1);
    if (made_stream == 0) throw std::runtime_error("ICE: nice_agent_add_stream failed");
    // Attached to the loop's context, so on_recv_cb runs in the loop's dispatch on the Asio
    // thread.
    nice_agent_attach_recv(made, made_stream, 1, loop->context(), &Impl::on_recv_cb, this);
    if (config.allow_loopback) {
      NiceAddress addr;
      nice_address_init(&addr);
      nice_address_set_from_string(&addr, "127.0.0.1");
      // Once an address has been added by hand, libnice gathers on the given addresses instead of
      // finding the machine's interfaces, so this mode uses loopback alone.
      nice_agent_add_local_address(made, &addr);
    }
    gchar* ufrag = nullptr;
    gchar* pwd = nullptr;
    nice_agent_get_local_credentials(made, made_stream, &ufrag, &pwd);
    // Kept in `local`, from which offers and answers are both written, so the credentials in an
    // SDP are the ones the agent checks against.
    local.ice_ufrag = ufrag ? ufrag : "";
    local.ice_pwd = pwd ? pwd : "";
    g_free(ufrag);
    g_free(pwd);
    agent = guard.release();
    stream = made_stream;
    // Sources were added outside GLib's dispatch, so the loop has to be told to look again.
    loop->wake();
  }

  // Goes from the top layer down, since each one sends its farewell through the one below: SCTP
  // needs DTLS, and DTLS needs the ICE stream. It may run twice, from close() and from the
  // destructor; the second time finds null pointers and does nothing. Cancelling gather_event
  // resumes waiting coroutines, so `closed` has to be set before, or they would go back to
  // waiting.
  void teardown() {
    if (sctp) sctp->close();  // aborts the association through DTLS: the peer notices at once
    if (dtls) dtls->close();
    sctp.reset();
    dtls.reset();
    stop_ice();
    if (agent) {
      g_object_unref(agent);
      agent = nullptr;
    }
    gather_event.cancel();
    gather_timeout.cancel();
    handshake_timer.cancel();
    silence_timer.cancel();
  }

  // Closes the ICE stream's sockets: nothing more is sent, and the peer's checks go unanswered.
  void stop_ice() {
    if (!agent || stream == 0) return;
    nice_agent_remove_stream(agent, stream);
    stream = 0;
    loop->descriptors_changed();  // the loop is shared: a closed number may come back
  }

  // ---- ICE ----

  static void on_gathering_done_cb(NiceAgent*, guint, gpointer data) {
    // The pointer is the `this` given to g_signal_connect. It stays good because the agent is
    // released in teardown(), which the destructor runs as well.
    static_cast<Impl*>(data)->gathering_finished();
  }

  static void on_component_state_cb(NiceAgent*, guint, guint, guint state, gpointer data) {
    static_cast<Impl*>(data)->component_state(state);
  }

  static void on_selected_pair_cb(NiceAgent*, guint, guint, NiceCandidate*, NiceCandidate*,
                                  gpointer data) {
    static_cast<Impl*>(data)->size_udp_buffers();
  }

  // Larger kernel buffers on the selected socket, so a burst does not drop packets; the kernel may
  // grant less than asked (stock Linux: 212,992 bytes), and SCTP's receive window follows what it
  // granted, so the peer never has more in flight than the buffer holds.
  void size_udp_buffers() {
    // Runs when a pair is selected, and again from dtls_connected() if no size is known by then.
    // Without a selected socket the earlier value stays.
    if (!agent || stream == 0) return;
    GSocket* s = nice_agent_get_selected_socket(agent, stream, 1);
    if (!s) return;
    int fd = g_socket_get_fd(s);
    // Half of the int range is the most that is asked for, because Linux doubles the value it is
    // given.
    int asked = static_cast<int>(
        std::min<std::size_t>(config.udp_buffer_size, std::numeric_limits<int>::max() / 2));
    auto* value = reinterpret_cast<const char*>(&asked);  // the form both socket APIs take
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, value, sizeof asked);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, value, sizeof asked);
    int granted_receive = 0, granted_send = 0;
    socklen_t len = sizeof granted_receive;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<char*>(&granted_receive), &len);
    // getsockopt writes the length back, so it has to be set anew for the second call.
    len = sizeof granted_send;
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<char*>(&granted_send), &len);
    // libnice returned a reference of its own on the socket; the descriptor number must not be
    // used after this.
    g_object_unref(s);
#if defined(__linux__)
    // Linux reports twice what it grants, the other half being its own bookkeeping.
    granted_receive /= 2;
    // With 212,992 bytes granted, Linux reports 425,984; halving makes the figure comparable with
    // what was asked.
    granted_send /= 2;
#endif
    // Still 0 when the query failed; the size known before is then kept instead of setting SCTP a
    // window of nothing.
    if (granted_receive <= 0) return;
    if (granted_receive < asked || granted_send < asked)
      diag("[RTC] UDP buffers granted: receive " + std::to_string(granted_receive) + ", send " +
           std::to_string(granted_send) + " bytes of " + std::to_string(asked) + " asked");
    udp_receive_buffer = static_cast<std::size_t>(granted_receive);
    if (sctp) sctp->set_receive_window(receive_window());
  }

  // A window of the granted size fits the buffer: Linux reserves as much again for its own
  // bookkeeping per datagram (measured on loopback: datagrams are dropped from 1.5 times on).
  std::size_t receive_window() const { return udp_receive_buffer; }

  static void on_recv_cb(NiceAgent*, guint, guint, guint len, gchar* buf, gpointer data) {
    static_cast<Impl*>(data)->datagram({reinterpret_cast<const std::uint8_t*>(buf), len});
  }

  void gathering_finished() {
    // Comes from libnice or from the gathering timeout, whichever is first; the second call ends
    // here. Candidates are not announced one by one: the handler gets an empty value once, and the
    // candidates are in the local description.
    if (gathering_done) return;
    gathering_done = true;
    gathered_at = std::chrono::steady_clock::now();
    gather_timeout.cancel();
    gather_event.cancel();
    post([](Impl& i) {
      if (i.on_icecandidate) i.on_icecandidate(std::nullopt);
    });
  }

  // Maps libnice's component states to ICE and connection states. CONNECTED and READY usually both
  // arrive, so ice_up makes sure that the measurement and the DTLS start happen once.
  void component_state(guint state) {
    if (closed) return;
    switch (state) {
      case NICE_COMPONENT_STATE_CONNECTING:
        set_ice(IceState::checking);
        if (connection == ConnectionState::fresh) set_connection(ConnectionState::connecting);
        break;
      case NICE_COMPONENT_STATE_CONNECTED:
      case NICE_COMPONENT_STATE_READY:
        set_ice(IceState::connected);
        if (connection == ConnectionState::fresh) set_connection(ConnectionState::connecting);
        if (!ice_up) {
          ice_up = true;
          // Counted from the later of the two moments: gathering done at 0 ms, remote description
          // applied at 400 ms and a pair at 460 ms give 60 ms, not 460.
          if (remote_applied_at && gathered_at)
            ice_round_trip = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - std::max(*remote_applied_at, *gathered_at));
          start_dtls();
        }
        break;
      case NICE_COMPONENT_STATE_FAILED:
        // Before the first pair there is no way to the peer, so the whole connection fails.
        // Afterwards just the ICE state changes, since data may still be flowing.
        if (!ice_up) {
          set_ice(IceState::failed);
          fail("ICE failed");
        } else {
          set_ice(
              IceState::disconnected);  // the silence limit decides while anything still arrives
        }
        break;
      case NICE_COMPONENT_STATE_DISCONNECTED:
        if (ice_up) set_ice(IceState::disconnected);
        break;
      default: break;
    }
  }

  void datagram(std::span<const std::uint8_t> d) {
    if (closed) return;
    // Any datagram libnice passes up counts as a sign of life, even one that DTLS will discard;
    // watch_silence() reads this time.
    last_heard = std::chrono::steady_clock::now();
    try {
      // Before negotiation is complete there is no DTLS object. Up to 16 datagrams are kept for it
      // and further ones dropped, which bounds the memory; DTLS sends a lost flight again.
      if (dtls) {
        dtls->receive(d);
      } else if (early_datagrams.size() < 16) {
        early_datagrams.emplace_back(d.begin(), d.end());
      }
    } catch (const std::exception& e) {
      // Called from libnice, which nothing may be thrown through; a resource running out (memory)
      // ends this connection only.
      fail(std::string("receiving failed: ") + e.what());
    }
  }

  void send_datagram(std::span<const std::uint8_t> d) {
    // With the stream gone the datagram is dropped silently. The result of the send is not used
    // either: DTLS and SCTP both treat a missing datagram as loss.
    if (agent && stream != 0)
      nice_agent_send(agent, stream, 1, static_cast<guint>(d.size()),
                      reinterpret_cast<const gchar*>(d.data()));
  }

  // The first STUN server that resolves; the agent takes only one.
  asio::awaitable<void> set_stun_server() {
    asio::ip::udp::resolver resolver(io);
    for (const auto& server : config.iceServers) {
      for (const auto& url : server.urls) {
        std::string_view u = url;
        if (!u.starts_with("stun:")) continue;
        u.remove_prefix(5);
        std::string host(u), port = "3478";
        // "stun:host:19302" gives host and port 19302, while "stun:host" keeps 3478. Text with a
        // closing bracket is not split, as its last colon may belong to an IPv6 address.
        if (auto c = u.rfind(':');
            c != std::string_view::npos && u.find(']') == std::string_view::npos) {
          host = std::string(u.substr(0, c));
          port = std::string(u.substr(c + 1));
        }
        auto [ec, results] = co_await resolver.async_resolve(asio::ip::udp::v4(), host, port,
                                                             asio::as_tuple(asio::use_awaitable));
        // The connection may have been closed during the lookup, and teardown sets agent to null,
        // so this comes before the agent is touched.
        if (closed) co_return;
        if (ec || results.empty()) {
          diag("[RTC] STUN server not resolved: " + escape_for_line(url));
          continue;
        }
        auto ep = results.begin()->endpoint();
        g_object_set(G_OBJECT(agent), "stun-server", ep.address().to_string().c_str(),
                     "stun-server-port", static_cast<guint>(ep.port()), nullptr);
        co_return;
      }
    }
  }

  asio::awaitable<void> gather() {
    // Keeps the connection alive across each wait. The first caller starts the gathering; a later
    // one goes straight to the wait below.
    auto self = shared_from_this();
    if (!gathering_started) {
      gathering_started = true;
      co_await set_stun_server();
      if (closed) throw std::logic_error("RTCPeerConnection is closed");
      if (!nice_agent_gather_candidates(agent, stream))
        throw std::runtime_error("ICE: gathering failed to start");
      loop->wake();
      gather_timeout.expires_after(config.gathering_timeout);
      gather_timeout.async_wait([w = weak_from_this()](boost::system::error_code ec) {
        if (ec) return;
        // Ends the wait with the candidates found so far, so one slow STUN server does not hold up
        // the description. A cancelled timer arrives with an error and is ignored above.
        if (auto s = w.lock()) s->gathering_finished();
      });
    }
    // The flags are tested before each wait because the cancellation that announces the end
    // reaches just those already waiting. A coroutine that came later would otherwise wait for
    // good.
    while (!gathering_done && !closed)
      co_await gather_event.async_wait(asio::as_tuple(asio::use_awaitable));
    if (closed) throw std::logic_error("RTCPeerConnection is closed");
  }

  // The list, each candidate in it and each generated text belong to the caller, so all three are
  // freed here, also when a candidate yields no usable attribute.
  std::vector<std::string> local_candidates() {
    std::vector<std::string> out;
    GSList* list = nice_agent_get_local_candidates(agent, stream, 1);
    for (GSList* it = list; it; it = it->next) {
      auto* c = static_cast<NiceCandidate*>(it->data);
      if (gchar* text = nice_agent_generate_local_candidate_sdp(agent, c)) {
        std::string cand = candidate_attribute(text);
        if (!cand.empty()) out.push_back(std::move(cand));
        g_free(text);
      }
      nice_candidate_free(c);
    }
    g_slist_free(list);
    return out;
  }

  // Adds remote candidates the agent can use (UDP, numeric addresses); returns how many.
  int add_remote_candidates(const std::vector<std::string>& cands) {
    GSList* list = nullptr;
    int n = 0;
    for (const auto& c : cands) {
      std::string line = "a=" + c;
      NiceCandidate* nc = nice_agent_parse_remote_candidate_sdp(agent, stream, line.c_str());
      if (!nc) continue;
      // Other transports are skipped without an error: a description that lists TCP candidates
      // beside UDP ones is still good.
      if (nc->transport != NICE_CANDIDATE_TRANSPORT_UDP) {
        nice_candidate_free(nc);
        continue;
      }
      list = g_slist_append(list, nc);
      ++n;
    }
    if (list) nice_agent_set_remote_candidates(agent, stream, 1, list);
    // The agent keeps copies of what it needs, so list and candidates are freed whether or not
    // they were handed over.
    g_slist_free_full(list, reinterpret_cast<GDestroyNotify>(&nice_candidate_free));
    loop->wake();
    return n;
  }

  // Credentials go in before the candidates, because the agent signs its checks of those
  // candidates with them.
  void apply_remote(const ParsedSdp& r) {
    remote_applied_at = std::chrono::steady_clock::now();
    nice_agent_set_remote_credentials(agent, stream, r.ice_ufrag.c_str(), r.ice_pwd.c_str());
    add_remote_candidates(r.candidates);
    // Three cases: a missing attribute means 65,536 bytes, 0 means no limit and becomes the
    // largest 64-bit number, and any other value is taken as it is. check_sendable() can then make
    // one plain comparison.
    remote_max_message = r.max_message_size ? *r.max_message_size : kDefaultRemoteMax;
    if (remote_max_message == 0) remote_max_message = std::numeric_limits<std::uint64_t>::max();
  }

  // ---- DTLS ----

  void negotiation_complete() {
    // Called once offer and answer are both in place and dtls_client is settled. The callbacks may
    // hold a bare `this`, because the transport belongs to this object and drops its callbacks
    // when destroyed.
    negotiated = true;
    DtlsTransport::Callbacks cb;
    cb.send_datagram = [this](std::span<const std::uint8_t> d) { send_datagram(d); };
    cb.on_connected = [this] { dtls_connected(); };
    cb.on_failed = [this](std::string why) { fail(std::move(why)); };
    cb.on_data = [this](std::span<const std::uint8_t> d) {
      if (sctp) sctp->receive_packet(d);
    };
    cb.on_closed = [this] { remote_closed("DTLS closed by the peer"); };
    dtls = std::make_unique<DtlsTransport>(io, cert, dtls_client, remote->fingerprint_algorithm,
                                           remote->fingerprint, std::move(cb));
    auto early = std::move(early_datagrams);
    for (auto& d : early) {
      // Tested for each datagram, since the one before may have led to an end of the connection.
      if (!dtls || closed) break;
      dtls->receive(d);
    }
    // ICE may have come up while there was no transport; its own call to start_dtls() then did
    // nothing, so it is made up for here.
    if (ice_up) start_dtls();
  }

  // Reached from ICE coming up and from the end of negotiation; the call that finds both in place
  // does the work. An ICE time of 30 ms doubles to 60 and is raised to 100 ms, 240 ms gives 480,
  // and 900 ms is cut from 1,800 to 1,000.
  void start_dtls() {
    if (!dtls || closed) return;
    if (connection == ConnectionState::fresh) set_connection(ConnectionState::connecting);
    // A lost handshake flight is sent again after twice the round trip ICE took, not after the
    // standard second; the floor keeps a slow peer from being flooded.
    dtls->set_first_retransmission(
        std::clamp(2 * ice_round_trip, kDtlsFirstRetransmitMin, kDtlsFirstRetransmitMax));
    if (!handshake_timed) {
      // OpenSSL's own retransmissions give up only after minutes as client and never as server.
      handshake_timed = true;
      handshake_timer.expires_after(config.dtls_handshake_limit);
      handshake_timer.async_wait([w = weak_from_this()](boost::system::error_code ec) {
        auto self = w.lock();
        if (ec || !self || self->closed || !self->dtls || self->dtls->connected()) return;
        self->fail("DTLS handshake not done " + seconds_text(self->config.dtls_handshake_limit) +
                   " after ICE connected");
      });
    }
    dtls->start();
  }

  // Adding 1000 and cutting the first digit keeps leading zeros: 1,050 ms leaves 50, becomes
  // "1050", then "050", and the text is "1.050 s". Whole seconds get no fraction, so 30,000 ms is
  // "30 s".
  static std::string seconds_text(std::chrono::milliseconds d) {
    auto ms = d.count();
    return std::to_string(ms / 1000) +
           (ms % 1000 ? "." + std::to_string(ms % 1000 + 1000).substr(1) : "") + " s";
  }

  // The timer is not reset for each datagram; it looks at last_heard when it fires. With a limit
  // of 10 s and the last datagram 7 s after arming, it fires at 10 s, finds 3 s of silence and
  // arms itself for 17 s.
  void watch_silence() {
    silence_timer.expires_at(last_heard + config.silence_limit);
    silence_timer.async_wait([w = weak_from_this()](boost::system::error_code ec) {
      auto self = w.lock();
      if (ec || !self || self->closed || self->connection != ConnectionState::connected) return;
      if (std::chrono::steady_clock::now() - self->last_heard < self->config.silence_limit) {
        self->watch_silence();
        return;
      }
      self->fail("nothing heard from the peer for " + seconds_text(self->config.silence_limit));
    });
  }

  // Builds SCTP on top of the finished DTLS session. Keep-alive, receive window and first resend
  // time are set before start(), so they already hold for the first packets sent.
  void dtls_connected() {
    handshake_timer.cancel();
    SctpTransport::Callbacks cb;
    cb.send_packet = [this](std::span<const std::uint8_t> p) {
      // The result is ignored: a packet that DTLS could not send counts as lost, and SCTP sends it
      // again.
      if (dtls) dtls->send(p);
    };
    cb.on_connected = [this] { sctp_connected(); };
    cb.on_closed = [this](std::string why) { remote_closed(std::move(why)); };
    cb.on_message = [this](std::uint16_t sid, std::uint32_t ppid, std::vector<std::byte> data) {
      sctp_message(sid, ppid, std::move(data));
    };
    cb.on_message_too_large = [this](std::uint16_t sid, std::size_t size) {
      diag("[RTC] incoming message of " + std::to_string(size) +
           " bytes exceeds the limit; dropped");
      // The message is gone, but the channel stays open; the application learns of it through
      // on_error.
      if (auto ch = find_channel(sid))
        channel_event(ch, [size](ChannelState& c) {
          if (c.on_error)
            c.on_error("message of " + std::to_string(size) +
                       " bytes exceeds the maximum message size");
        });
    };
    cb.on_incoming_reset = [this](std::uint16_t sid) { stream_reset(sid); };
    try {
      sctp = std::make_unique<SctpTransport>(io, kSctpPort, remote->sctp_port,
                                             config.max_message_size, std::move(cb));
    } catch (const std::exception& e) {
      fail(e.what());
      return;
    }
    // A live, idle peer answers SCTP heartbeats well within the silence limit; SCTP itself never
    // gives up on unanswered retransmissions, the silence limit does.
    sctp->keep_alive(std::clamp<std::chrono::milliseconds>(
        config.silence_limit / 5, std::chrono::milliseconds(100), std::chrono::milliseconds(5000)));
    if (udp_receive_buffer == 0) size_udp_buffers();
    if (udp_receive_buffer != 0) sctp->set_receive_window(receive_window());
    set_connection(ConnectionState::connected);
    // A lost INIT or COOKIE-ECHO is sent again after twice the ICE round trip, as in DTLS.
    sctp->set_initial_rto(2 * ice_round_trip);
    // Starts the silence count now, so that a slow set-up does not use up part of the limit.
    last_heard = std::chrono::steady_clock::now();
    watch_silence();
    sctp->start();
  }

  // ---- SCTP and channels ----

  std::shared_ptr<ChannelState> find_channel(std::uint16_t sid) {
    auto it = channels.find(sid);
    return it == channels.end() ? nullptr : it->second;
  }

  std::uint16_t free_sid() {
    // The DTLS client takes even stream ids, the server odd ones (RFC 8832).
    for (std::uint32_t sid = dtls_client ? 0 : 1; sid < 1024; sid += 2)
      if (!channels.count(static_cast<std::uint16_t>(sid))) return static_cast<std::uint16_t>(sid);
    // Reached when all 512 ids of our half, up to 1022 or 1023, are in use.
    throw std::runtime_error("no free SCTP stream");
  }

  // Gives the channel a stream and sends the open request: a fixed part of 12 bytes (type, channel
  // type, priority, reliability, two lengths), then label and protocol. The label "chat" with no
  // protocol makes 16 bytes. If no stream is free, the channel goes straight to closed and its
  // on_close runs.
  void open_channel(const std::shared_ptr<ChannelState>& ch) {
    if (ch->state != ReadyState::connecting) return;
    std::uint16_t sid;
    try {
      sid = free_sid();
    } catch (const std::exception&) {
      close_channel_now(ch);
      return;
    }
    ch->sid = sid;
    // Entered before the request goes out, so that an answer from the peer finds its channel.
    channels[sid] = ch;
    std::vector<std::byte> m;
    m.push_back(std::byte(kDcepOpen));
    m.push_back(std::byte(ch->ordered ? 0x00 : kChannelReliableUnordered));
    put16(m, 0);                                            // priority
    for (int i = 0; i < 4; ++i) m.push_back(std::byte(0));  // reliability parameter
    put16(m, static_cast<std::uint16_t>(ch->label.size()));
    put16(m, static_cast<std::uint16_t>(ch->protocol.size()));
    for (char c : ch->label) m.push_back(std::byte(c));
    for (char c : ch->protocol) m.push_back(std::byte(c));
    sctp->send(sid, kPpidDcep, false, std::move(m));
    // Open without waiting for the acknowledgement: what is sent next queues behind the request.
    ch->state = ReadyState::open;
    // Posted, because createDataChannel() can end up here before its caller has had the chance to
    // set on_open.
    channel_event(ch, [](ChannelState& c) {
      if (c.on_open) c.on_open();
    });
  }

  void sctp_connected() {
    // Moved out first, so the loop walks a list of its own that nothing else changes.
    auto pending = std::move(unassigned);
    unassigned.clear();
    for (auto& ch : pending) open_channel(ch);
  }

  void dcep(std::uint16_t sid, const std::vector<std::byte>& m) {
    if (m.empty()) return;
    auto type = std::to_integer<std::uint8_t>(m[0]);
    if (type == kDcepAck) {
      auto ch = find_channel(sid);
      // The acknowledgement proves that the open request has arrived; from now on an unordered
      // channel may really send unordered.
      if (ch) ch->peer_heard = true;
      if (ch && ch->state == ReadyState::connecting) {
        ch->state = ReadyState::open;
        channel_event(ch, [](ChannelState& c) {
          if (c.on_open) c.on_open();
        });
      }
      return;
    }
    // The fixed part must be there before the lengths are read, and the next test makes sure that
    // label and protocol lie inside the message: lengths 4 and 0 need 16 bytes. Anything shorter
    // is dropped without an answer.
    if (type != kDcepOpen || m.size() < 12) return;
    std::uint16_t label_len = get16(m, 8), proto_len = get16(m, 10);
    if (m.size() < 12u + label_len + proto_len) return;
    if (channels.count(sid)) return;  // a stream id in use: ignore the repeat
    auto ch = std::make_shared<ChannelState>();
    ch->pc = weak_from_this();
    ch->sid = sid;
    ch->ordered = (std::to_integer<std::uint8_t>(m[1]) & kChannelReliableUnordered) == 0;
    ch->label.assign(reinterpret_cast<const char*>(m.data()) + 12, label_len);
    ch->protocol.assign(reinterpret_cast<const char*>(m.data()) + 12 + label_len, proto_len);
    // A channel opened by the peer is usable at once and gets no on_open event; on_datachannel
    // takes its place.
    ch->state = ReadyState::open;
    ch->peer_heard = true;
    channels[sid] = ch;
    sctp->send(sid, kPpidDcep, false, {std::byte(kDcepAck)});
    // Posted before any message of this channel can be, so on_datachannel runs first and can set
    // on_message in time for the first message.
    post([ch](Impl& i) {
      if (i.on_datachannel) i.on_datachannel(std::make_shared<DataChannel>(ch));
    });
  }

  void sctp_message(std::uint16_t sid, std::uint32_t ppid, std::vector<std::byte> data) {
    if (ppid == kPpidDcep) {
      dcep(sid, data);
      return;
    }
    auto ch = find_channel(sid);
    // A channel in state closing still delivers: what the peer sent before its own reset is not
    // lost.
    if (!ch || ch->state == ReadyState::closed) return;
    ch->peer_heard = true;
    Message msg;
    // The identifier decides whether the application sees text or bytes. For the two empty kinds
    // the payload is a filler byte and is thrown away; an unknown identifier drops the message.
    switch (ppid) {
      case kPpidString:
      case kPpidStringPartial:
        msg = std::string(reinterpret_cast<const char*>(data.data()), data.size());
        break;
      case kPpidStringEmpty: msg = std::string(); break;
      case kPpidBinary:
      case kPpidBinaryPartial: msg = std::move(data); break;
      case kPpidBinaryEmpty: msg = std::vector<std::byte>(); break;
      default: return;
    }
    channel_event(ch, [msg = std::move(msg)](ChannelState& c) mutable {
      if (c.on_message) c.on_message(std::move(msg));
    });
  }

  // Ends a close begun by either side. If we began it, the channel is in state closing and the
  // peer's reset is the answer; otherwise our own reset goes out first. Taking the entry out makes
  // the stream id free again.
  void stream_reset(std::uint16_t sid) {
    auto ch = find_channel(sid);
    if (!ch) return;
    diag("[RTC] channel " + escape_for_line(ch->label) + " closed by the peer (stream " +
         std::to_string(sid) + ")");
    // The peer reset its outgoing stream: answer with ours unless we started the close.
    if (ch->state != ReadyState::closing && sctp) sctp->reset_stream(sid);
    channels.erase(sid);
    close_channel_now(ch);
  }

  // Reaches closed at most once per channel, so on_close runs once however many paths lead here.
  void close_channel_now(const std::shared_ptr<ChannelState>& ch) {
    if (ch->state == ReadyState::closed) return;
    ch->state = ReadyState::closed;
    channel_event(ch, [](ChannelState& c) {
      if (c.on_close) c.on_close();
    });
  }

  void close_all_channels() {
    // Both tables are emptied before the loops, so new lookups no longer find the channels being
    // closed.
    auto all = std::move(channels);
    channels.clear();
    for (auto& [sid, ch] : all) close_channel_now(ch);
    auto pending = std::move(unassigned);
    unassigned.clear();
    for (auto& ch : pending) close_channel_now(ch);
  }

  // The first failure wins, and one after an end by the peer is ignored. The state event is posted
  // before the channels' on_close events, so the application hears of the failure first.
  void fail(std::string why) {
    if (closed || connection == ConnectionState::failed || connection == ConnectionState::closed)
      return;
    diag("[RTC] connection failed: " + escape_for_line(why));
    set_connection(ConnectionState::failed);
    close_all_channels();
    // Transports are torn down outside the library callback that reported the failure: SCTP's
    // ABORT tells the peer at once, then the peer's ICE checks go unanswered.
    silence_timer.cancel();
    handshake_timer.cancel();
    // The task holds the connection weakly and returns if close() came first, as teardown has then
    // done this work. The transport objects stay until close() or destruction.
    asio::post(io, [w = weak_from_this()] {
      auto i = w.lock();
      if (!i || i->closed) return;
      if (i->sctp) i->sctp->close();
      if (i->dtls) i->dtls->close();
      i->stop_ice();
    });
  }

  // The peer ended the connection. The state becomes closed, but the `closed` flag stays false, so
  // the events posted here are delivered; the resources are released by close() or the destructor.
  void remote_closed(std::string why) {
    if (closed || connection == ConnectionState::closed || connection == ConnectionState::failed)
      return;
    diag("[RTC] connection ended: " + escape_for_line(why));
    set_connection(ConnectionState::closed);
    close_all_channels();
  }

  // ---- DataChannel entry points ----

  void check_sendable(const ChannelState& ch, std::size_t len) const {
    // Also covers a channel that reports open while the SCTP transport is already gone. A message
    // of exactly the remote maximum passes the length test below.
    if (ch.state != ReadyState::open || closed || !sctp)
      throw std::runtime_error("DataChannel is not open (readyState " +
                               std::string(ready_state_name(ch.state)) + ")");
    if (len > remote_max_message)
      throw std::runtime_error("message of " + std::to_string(len) +
                               " bytes exceeds the remote maximum of " +
                               std::to_string(remote_max_message));
  }

  // Takes over the payload without copying. The other overload copies the caller's bytes and ends
  // up here, where the checks run a second time.
  void channel_send(ChannelState& ch, std::uint32_t ppid, std::uint32_t empty_ppid,
                    std::vector<std::byte>&& payload) {
    check_sendable(ch, payload.size());
    if (payload.empty()) {
      // The identifier tells the peer to ignore the filler byte, so an empty text arrives as an
      // empty text and not as one zero byte.
      payload.push_back(std::byte(0));  // SCTP cannot carry an empty message
      ppid = empty_ppid;
    }
    // Unordered sending needs both: the channel asked for it, and the peer has been heard, which
    // shows that it knows the channel.
    sctp->send(static_cast<std::uint16_t>(ch.sid), ppid, !ch.ordered && ch.peer_heard,
               std::move(payload));
  }

  void channel_send(ChannelState& ch, std::uint32_t ppid, std::uint32_t empty_ppid,
                    const void* data, std::size_t len) {
    check_sendable(ch, len);  // before copying a message that will be refused
    auto* b = static_cast<const std::byte*>(data);
    channel_send(ch, ppid, empty_ppid, std::vector<std::byte>(b, b + len));
  }

  // Before the channel has a stream, or without a live association, there is no one to tell, so it
  // closes on the spot. Otherwise it waits in closing until the peer's reset reaches
  // stream_reset(). A repeated call does nothing.
  void channel_close(const std::shared_ptr<ChannelState>& ch) {
    if (ch->state == ReadyState::closing || ch->state == ReadyState::closed) return;
    if (ch->sid < 0 || !sctp || !sctp->connected()) {
      std::erase(unassigned, ch);
      close_channel_now(ch);
      return;
    }
    ch->state = ReadyState::closing;
    sctp->reset_stream(static_cast<std::uint16_t>(ch->sid));
  }
};

// ---------------- DataChannel ----------------

DataChannel::DataChannel(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}
// Dropping the handle does not close the channel: the connection's tables hold the state too, and
// its handlers go on being called.
DataChannel::~DataChannel() = default;

const std::string& DataChannel::label() const { return state_->label; }
bool DataChannel::ordered() const { return state_->ordered; }
std::string DataChannel::readyState() const { return std::string(ready_state_name(state_->state)); }
std::string_view DataChannel::readyStateView() const noexcept {
  return ready_state_name(state_->state);
}
int DataChannel::id() const { return state_->sid; }

// Gives 0 when nothing can be queued: the connection is gone, SCTP is not up, or the channel has
// no stream.
std::size_t DataChannel::bufferedAmount() const {
  auto pc = state_->pc.lock();
  if (!pc || !pc->sctp || state_->sid < 0) return 0;
  return pc->sctp->buffered(static_cast<std::uint16_t>(state_->sid));
}

// Gives the default of 65,536 until a remote description has been applied. Once the connection is
// gone there is no limit to report, and send() throws anyway.
std::uint64_t DataChannel::maxMessageSize() const {
  auto pc = state_->pc.lock();
  return pc ? pc->remote_max_message : std::numeric_limits<std::uint64_t>::max();
}

void DataChannel::send(std::string_view text) {
  auto pc = state_->pc.lock();
  if (!pc) throw std::runtime_error("DataChannel is not open (readyState closed)");
  pc->channel_send(*state_, kPpidString, kPpidStringEmpty, text.data(), text.size());
}

void DataChannel::send(std::span<const std::byte> bytes) {
  auto pc = state_->pc.lock();
  if (!pc) throw std::runtime_error("DataChannel is not open (readyState closed)");
  pc->channel_send(*state_, kPpidBinary, kPpidBinaryEmpty, bytes.data(), bytes.size());
}

// Hands the buffer on without a copy, which matters for large messages; the other two overloads
// copy.
void DataChannel::send(std::vector<std::byte>&& bytes) {
  auto pc = state_->pc.lock();
  if (!pc) throw std::runtime_error("DataChannel is not open (readyState closed)");
  pc->channel_send(*state_, kPpidBinary, kPpidBinaryEmpty, std::move(bytes));
}

// Without a connection there is nowhere to post an event, so the state changes silently and
// on_close is not called.
void DataChannel::close() {
  if (auto pc = state_->pc.lock())
    pc->channel_close(state_);
  else
    state_->state = ReadyState::closed;
}

// Setting a handler replaces the earlier one. It is read when an event is delivered, so it also
// serves events that are already queued.
void DataChannel::on_open(std::function<void()> handler) { state_->on_open = std::move(handler); }
void DataChannel::on_close(std::function<void()> handler) { state_->on_close = std::move(handler); }
void DataChannel::on_error(std::function<void(std::string)> handler) {
  state_->on_error = std::move(handler);
}
void DataChannel::on_message(std::function<void(Message)> handler) {
  state_->on_message = std::move(handler);
}

// ---------------- PeerConnection ----------------

PeerConnection::PeerConnection(asio::io_context& io, RTCConfiguration config)
    : impl_(std::make_shared<Impl>(io, std::move(config))) {
  // If this throws, the destructor of the state still runs; it finds no agent and so does not
  // touch the loop.
  impl_->init();
}

PeerConnection::~PeerConnection() { close(); }

// Works before, during and after negotiation. Until SCTP is connected the channel waits in
// `unassigned`, where sctp_connected() picks it up; the stream id has to wait because it depends
// on the DTLS role.
std::shared_ptr<DataChannel> PeerConnection::createDataChannel(std::string label, bool ordered) {
  if (impl_->closed) throw std::logic_error("RTCPeerConnection is closed");
  auto ch = std::make_shared<ChannelState>();
  ch->pc = impl_;
  ch->label = std::move(label);
  ch->ordered = ordered;
  if (impl_->sctp && impl_->sctp->connected())
    impl_->open_channel(ch);
  else
    impl_->unassigned.push_back(ch);
  return std::make_shared<DataChannel>(ch);
}

// Changes no signaling state and may be repeated while an offer is pending. It works on a copy of
// `local` and carries no gathered candidates; the text with those is localDescription() after
// setLocalDescription().
asio::awaitable<SessionDescription> PeerConnection::createOffer() {
  auto i = impl_;
  if (i->closed) throw std::logic_error("RTCPeerConnection is closed");
  if (i->signaling != SignalingState::stable && i->signaling != SignalingState::have_local_offer)
    throw std::logic_error("createOffer in signaling state " + i->signaling_text());
  if (i->negotiated) throw std::logic_error("renegotiation is not supported");
  i->ensure_ice();
  LocalSdp sdp = i->local;
  sdp.setup = "actpass";
  sdp.mid = "0";
  sdp.media.clear();
  co_return SessionDescription{"offer", write_sdp(sdp)};
}

asio::awaitable<SessionDescription> PeerConnection::createAnswer() {
  auto i = impl_;
  if (i->closed) throw std::logic_error("RTCPeerConnection is closed");
  if (i->signaling != SignalingState::have_remote_offer || !i->remote)
    throw std::logic_error("createAnswer in signaling state " + i->signaling_text());
  LocalSdp sdp = i->local;
  // The role was settled by setRemoteDescription(); active means that we send the first DTLS
  // flight.
  sdp.setup = i->dtls_client ? "active" : "passive";
  sdp.mid = i->remote->mid.empty() ? "0" : i->remote->mid;
  // An answer must repeat the offer's media sections in their order, so these and the position of
  // the data section are taken from the remote side.
  sdp.media = i->remote->media;
  sdp.data_index = i->remote->data_index;
  co_return SessionDescription{"answer", write_sdp(sdp)};
}

// Uses just the type of the argument; the stored description is written anew from `local` with the
// gathered candidates. It resumes its caller when gathering is over or has timed out, and throws
// if the connection is closed in the meantime.
asio::awaitable<void> PeerConnection::setLocalDescription(SessionDescription description) {
  auto i = impl_;
  if (i->closed) throw std::logic_error("RTCPeerConnection is closed");
  bool offer;
  if (description.type == "offer") {
    if (i->signaling != SignalingState::stable && i->signaling != SignalingState::have_local_offer)
      throw std::logic_error("local offer in signaling state " + i->signaling_text());
    if (i->negotiated) throw std::logic_error("renegotiation is not supported");
    offer = true;
  } else if (description.type == "answer") {
    if (i->signaling != SignalingState::have_remote_offer)
      throw std::logic_error("local answer in signaling state " + i->signaling_text());
    offer = false;
  } else {
    throw std::invalid_argument("unsupported description type: " + description.type);
  }
  i->ensure_ice();

  // The state changes before any wait: a second offer attempt meanwhile sees it.
  if (offer) {
    i->local_is_offerer = true;
    // The offering side controls ICE, and the answering side sets the opposite in
    // setRemoteDescription().
    g_object_set(G_OBJECT(i->agent), "controlling-mode", TRUE, nullptr);
    i->local.setup = "actpass";
    i->local.mid = "0";
    i->local.media.clear();
    i->set_signaling(SignalingState::have_local_offer);
  } else {
    i->local.setup = i->dtls_client ? "active" : "passive";
    i->local.mid = i->remote->mid.empty() ? "0" : i->remote->mid;
    i->local.media = i->remote->media;
    i->local.data_index = i->remote->data_index;
    i->set_signaling(SignalingState::stable);
  }
  co_await i->gather();

  // A copy again, so the candidates end up in this description and not in the data that later ones
  // are built from.
  LocalSdp sdp = i->local;
  sdp.candidates = i->local_candidates();
  sdp.end_of_candidates = true;
  i->local_description = SessionDescription{description.type, write_sdp(sdp)};
  // The answering side is complete here, after its candidates are known. The offering side gets
  // there in setRemoteDescription(), when the answer arrives.
  if (!offer && !i->negotiated) i->negotiation_complete();
}

asio::awaitable<void> PeerConnection::setRemoteDescription(SessionDescription description) {
  auto i = impl_;
  if (i->closed) throw std::logic_error("RTCPeerConnection is closed");
  if (description.type == "offer") {
    if (i->signaling != SignalingState::stable)
      throw std::logic_error("remote offer refused in signaling state " + i->signaling_text());
    if (i->negotiated) throw std::logic_error("renegotiation is not supported");
  } else if (description.type == "answer") {
    if (i->signaling != SignalingState::have_local_offer)
      throw std::logic_error("remote answer refused in signaling state " + i->signaling_text());
  } else {
    throw std::invalid_argument("unsupported description type: " + description.type);
  }
  // Parsed before the agent or the state is touched, so a bad description leaves the signaling
  // state as it was.
  ParsedSdp parsed = parse_sdp(description.sdp);
  i->ensure_ice();

  if (description.type == "offer") {
    g_object_set(G_OBJECT(i->agent), "controlling-mode", FALSE, nullptr);
    // We answer "active" to actpass; to a side that insists on a role we take the other one.
    i->dtls_client = parsed.setup != "active";
    i->remote = std::move(parsed);
    i->remote_description = description;
    // ICE checks can begin from here, before our answer exists; DTLS datagrams that come this
    // early are kept by datagram().
    i->apply_remote(*i->remote);
    i->set_signaling(SignalingState::have_remote_offer);
  } else {
    if (parsed.setup == "actpass")
      throw std::invalid_argument("SDP: an answer must not say setup:actpass");
    // The answer picks the peer's role and we take the other: passive makes us the client,
    // anything else the server.
    i->dtls_client = parsed.setup == "passive";
    i->remote = std::move(parsed);
    i->remote_description = description;
    // Comes before negotiation_complete(), which reads the remote fingerprint and may start DTLS
    // at once if ICE is already up.
    i->apply_remote(*i->remote);
    i->set_signaling(SignalingState::stable);
    i->negotiation_complete();
  }
  co_return;
}

asio::awaitable<void> PeerConnection::addIceCandidate(IceCandidate candidate) {
  auto i = impl_;
  if (i->closed) throw std::logic_error("RTCPeerConnection is closed");
  if (!i->remote) throw std::logic_error("addIceCandidate before a remote description");
  if (candidate.candidate.empty() || i->stream == 0) co_return;  // end of candidates; ICE ended
  std::string cand = candidate_attribute(candidate.candidate);
  if (cand.empty()) throw std::invalid_argument("not an ICE candidate: " + candidate.candidate);
  std::string line = "a=" + cand;
  // This parse just turns bad input into an exception, since add_remote_candidates() skips what it
  // cannot read without a word. A valid candidate that is not UDP therefore raises no error and is
  // not used.
  NiceCandidate* nc = nice_agent_parse_remote_candidate_sdp(i->agent, i->stream, line.c_str());
  if (!nc) throw std::invalid_argument("ICE candidate not understood: " + candidate.candidate);
  nice_candidate_free(nc);
  i->add_remote_candidates({cand});
  co_return;
}

std::optional<SessionDescription> PeerConnection::localDescription() const {
  return impl_->local_description;
}
std::optional<SessionDescription> PeerConnection::remoteDescription() const {
  return impl_->remote_description;
}
std::string PeerConnection::signalingState() const {
  // The stored state does not change on close(), so the flag is tested first; the two accessors
  // below do the same.
  return impl_->closed ? "closed" : impl_->signaling_text();
}
std::string PeerConnection::connectionState() const {
  return std::string(impl_->closed ? "closed" : state_name(impl_->connection));
}
std::string PeerConnection::iceConnectionState() const {
  return std::string(impl_->closed ? "closed" : state_name(impl_->ice));
}

// A local close is silent: channel states are set directly, and `closed` drops events already
// queued. The flag goes up before teardown(), so that reports from the layers being shut down are
// ignored. The local copy of the pointer keeps the state alive to the end.
void PeerConnection::close() {
  auto i = impl_;
  if (i->closed) return;
  for (auto& [sid, ch] : i->channels) ch->state = ReadyState::closed;
  for (auto& ch : i->unassigned) ch->state = ReadyState::closed;
  i->closed = true;
  i->connection = ConnectionState::closed;
  i->teardown();
  i->channels.clear();
  i->unassigned.clear();
}

// This and the setters below can be called at any time on the io_context thread. The handler is
// looked up when an event is delivered, so replacing it also affects events already queued.
void PeerConnection::on_datachannel(std::function<void(std::shared_ptr<DataChannel>)> h) {
  impl_->on_datachannel = std::move(h);
}
void PeerConnection::on_icecandidate(std::function<void(std::optional<IceCandidate>)> h) {
  impl_->on_icecandidate = std::move(h);
}
void PeerConnection::on_connectionstatechange(std::function<void(std::string)> h) {
  impl_->on_connectionstatechange = std::move(h);
}
void PeerConnection::on_iceconnectionstatechange(std::function<void(std::string)> h) {
  impl_->on_iceconnectionstatechange = std::move(h);
}
void PeerConnection::on_signalingstatechange(std::function<void(std::string)> h) {
  impl_->on_signalingstatechange = std::move(h);
}

}  // namespace tarvel::rtc
