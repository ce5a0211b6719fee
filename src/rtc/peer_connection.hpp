// WebRTC peer connections with data channels, in the W3C shape: ICE (libnice), DTLS 1.2 (OpenSSL)
// and SCTP (usrsctp) under our own SDP and channel-open protocol. Only data channels; no media.
//
// Threading: every function here must be called on the thread that runs the io_context given to
// the PeerConnection, and every event handler is called on that thread, in the order the events
// happened, posted (never from inside a library callback). Nothing here blocks.
//
// Lifetime: both classes are held by shared_ptr. Destroying or closing a PeerConnection while
// events or operations are pending is safe: pending events of a closed connection are dropped
// and pending operations end with an error.
//
// Deliberate differences from the browser API:
// - setLocalDescription completes only after candidate gathering has ended, so localDescription()
//   carries every candidate; on_icecandidate is then called once, with no candidate (end of
//   gathering), and never with single candidates.
// - A channel the remote side opened is announced through on_datachannel already "open"; no
//   "open" event follows for it.
// - No rollback: a remote offer in "have-local-offer" is refused (throws) and changes nothing.
// - connectionState reads "closed" also when the remote side ended the connection.
//
// GCC 12: pass descriptions and candidates to these awaitables as named values. A braced
// temporary built inside the co_await expression (`co_await pc.setRemoteDescription({"offer", s})`)
// is copied bitwise into the coroutine frame and destroyed twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace boost::asio {
class io_context;
}

namespace tarvel::rtc {

// "stun:host:port" (port 3478 when missing). Only the first URL that resolves is used:
// the ICE agent takes a single STUN server.
struct IceServer {
  std::vector<std::string> urls;
};

struct RTCConfiguration {
  std::vector<IceServer> iceServers;
  // Gather host candidates on 127.0.0.1 only (tests on one machine); off, loopback is skipped.
  bool allow_loopback = false;
  // Gathering ends after this even when a STUN server never answers.
  std::chrono::milliseconds gathering_timeout{3000};
  // Largest message we accept and advertise (a=max-message-size).
  std::size_t max_message_size = 16 * 1024 * 1024;
  // The UDP receive and send buffer asked for on the selected socket; the kernel may grant less
  // (stock Linux: at most 212,992 bytes).
  std::size_t udp_buffer_size = 4 * 1024 * 1024;
  // Once connected, the connection fails only when nothing at all has arrived from the peer for
  // this long, so a blackout of up to 30 s (a Wi-Fi drop, a paused peer) is survived: the peer's
  // next retransmission or heartbeat may come some seconds after the path is back. Giving up,
  // this side aborts SCTP, so the peer learns of it at once, and stops answering its ICE checks.
  std::chrono::milliseconds silence_limit{40000};
  // The DTLS handshake must end this long after ICE connects, in either role, or the connection
  // fails.
  std::chrono::milliseconds dtls_handshake_limit{30000};
};

struct SessionDescription {
  std::string type;  // "offer" | "answer"
  std::string sdp;
};

struct IceCandidate {
  std::string candidate;  // "candidate:..." (no "a="); empty means end of candidates
  std::string sdpMid;
  int sdpMLineIndex = 0;
};

// Text messages arrive as std::string, binary ones as bytes.
using Message = std::variant<std::string, std::vector<std::byte>>;

class PeerConnection;
struct ChannelState;

class DataChannel {
 public:
  ~DataChannel();
  DataChannel(const DataChannel&) = delete;
  DataChannel& operator=(const DataChannel&) = delete;

  const std::string& label() const;
  bool ordered() const;
  // "connecting", "open", "closing", "closed".
  std::string readyState() const;
  std::string_view readyStateView() const noexcept;
  // Stream id, or -1 while not yet assigned.
  int id() const;
  // Bytes handed to send() and not yet taken by the transport.
  std::size_t bufferedAmount() const;
  // Largest message send() takes: the remote side's a=max-message-size (65536 when it gave
  // none). Without a connection, the largest value: send() then fails for another reason.
  std::uint64_t maxMessageSize() const;

  // Queues one message; never waits. Throws std::runtime_error when the channel is not "open"
  // or the message is larger than the remote side's maximum message size.
  void send(std::string_view text);
  void send(std::span<const std::byte> bytes);
  // The same, taking the buffer over instead of copying it (large messages). On a refusal the
  // buffer is left as it was.
  void send(std::vector<std::byte>&& bytes);

  // Starts the closing handshake; "close" follows once both sides have reset the stream.
  void close();

  void on_open(std::function<void()> handler);
  void on_close(std::function<void()> handler);
  void on_error(std::function<void(std::string)> handler);
  void on_message(std::function<void(Message)> handler);

  // Internal: made by the connection.
  explicit DataChannel(std::shared_ptr<ChannelState> state);
  const std::shared_ptr<ChannelState>& state() const { return state_; }

 private:
  std::shared_ptr<ChannelState> state_;
};

class PeerConnection : public std::enable_shared_from_this<PeerConnection> {
 public:
  // Joins the io_context's shared GLib loop (throws std::runtime_error when it cannot be made).
  // The ICE agent comes later: createOffer, setLocalDescription or setRemoteDescription makes it
  // on first use and throws std::runtime_error when it cannot be made (no descriptor left),
  // changing nothing. No network traffic until a description is set.
  PeerConnection(boost::asio::io_context& io, RTCConfiguration config);
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // The channel is announced in band once the connection is up. Throws std::logic_error
  // when the connection is closed.
  std::shared_ptr<DataChannel> createDataChannel(std::string label, bool ordered = true);

  // Throw std::logic_error in a state that forbids them (closed; an answer without a remote offer).
  boost::asio::awaitable<SessionDescription> createOffer();
  boost::asio::awaitable<SessionDescription> createAnswer();
  // Changes the signaling state before it waits; completes when gathering has ended. Only the
  // description's type is read: the SDP applied is always the one createOffer/createAnswer made.
  boost::asio::awaitable<void> setLocalDescription(SessionDescription description);
  // Throws std::logic_error for a description the signaling state does not allow and
  // std::invalid_argument for SDP without a usable data section.
  boost::asio::awaitable<void> setRemoteDescription(SessionDescription description);
  // Throws std::invalid_argument for a candidate that cannot be parsed, std::logic_error
  // before a remote description.
  boost::asio::awaitable<void> addIceCandidate(IceCandidate candidate);

  std::optional<SessionDescription> localDescription() const;
  std::optional<SessionDescription> remoteDescription() const;
  std::string signalingState() const;
  std::string connectionState() const;
  std::string iceConnectionState() const;

  // Ends everything at once; channels read "closed"; no more events are delivered.
  void close();

  void on_datachannel(std::function<void(std::shared_ptr<DataChannel>)> handler);
  void on_icecandidate(std::function<void(std::optional<IceCandidate>)> handler);
  void on_connectionstatechange(std::function<void(std::string)> handler);
  void on_iceconnectionstatechange(std::function<void(std::string)> handler);
  void on_signalingstatechange(std::function<void(std::string)> handler);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvel::rtc
