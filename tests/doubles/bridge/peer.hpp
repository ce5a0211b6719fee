// Stand-in for the link to one remote player, linked into the bridge library built for unit tests
// (tarvel_bridge_standin) in place of the real WebRTC link. It has the members and operations the
// rest of the bridge calls, with the real link's shape (`pc->connectionState()`,
// `data_channel->readyState()`, `data_channel->send(...)`, `close()` for closing `pc`), but no
// network. It follows the real link's state rules (one offer per Peer, answers only while an
// offer is pending, a remote offer refused while the own offer is pending), records every
// operation in `calls`, and lets tests set states and make `close()` fail.
//
// Threading: bridge loop only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace tarvel {

class TarvelBridge;

// Stand-in peer connection: W3C state names, settable by tests.
class StandInPeerConnection {
 public:
  std::string connectionState() const { return connection_state; }
  std::string signalingState() const { return signaling_state; }
  std::string iceConnectionState() const { return ice_connection_state; }
  // Throws std::runtime_error when `fail_close` is set (for tests of callers that ignore it).
  void close();

  std::string connection_state = "new";
  std::string signaling_state = "stable";
  std::string ice_connection_state = "new";
  bool fail_close = false;
  bool yield_on_close = false;  // Peer::close() then lets other tasks run before closing
  int close_calls = 0;
};

// Stand-in data channel: records what is sent.
class StandInDataChannel {
 public:
  explicit StandInDataChannel(std::string label) : label_(std::move(label)) {}
  const std::string& label() const { return label_; }
  std::string readyState() const { return ready_state; }
  std::size_t bufferedAmount() const { return buffered_amount; }
  std::uint64_t maxMessageSize() const { return max_message_size; }
  // Text and binary sends; throw std::runtime_error unless the channel is "open".
  void send(std::string_view text);
  void send(std::span<const std::byte> bytes);

  std::string ready_state = "connecting";
  std::size_t buffered_amount = 0;  // as the stack would report it; tests set it
  bool buffer_sends = false;        // each send then adds its size to buffered_amount
  std::uint64_t max_message_size = 16 * 1024 * 1024;
  std::vector<std::string> sent_text;
  std::vector<std::vector<std::byte>> sent_binary;

 private:
  std::string label_;
};

class Peer {
 public:
  Peer(std::string pid, TarvelBridge& bridge);

  std::string pid;
  TarvelBridge& bridge;
  std::shared_ptr<StandInPeerConnection> pc;
  std::shared_ptr<StandInDataChannel> data_channel;  // none until offered or adopted
  bool offer_sent = false;

  // Makes the channel "tarvel" and the offer; does nothing when already offered or when the
  // signaling state is not "stable".
  boost::asio::awaitable<void> create_offer();
  // Answers a remote offer; throws (like the stack) while the own offer is pending.
  boost::asio::awaitable<void> handle_offer(std::string sdp, std::string type_sdp);
  // Applies a remote answer only while the own offer is pending.
  boost::asio::awaitable<void> handle_answer(std::string sdp, std::string type_sdp);
  boost::asio::awaitable<void> add_ice(std::string candidate_sdp, std::string sdp_mid,
                                       int sdp_mline_index);
  // Closes `pc`; its error, if any, reaches the caller.
  boost::asio::awaitable<void> close();

  // True when there is a channel and its readyState is "open".
  bool has_open_channel() const;

  // Test aid: sets a channel in the given state (as if adopted from the other side).
  void set_channel_state(std::string state);

  // Every operation called, in order: "create_offer", "handle_offer", "handle_answer",
  // "add_ice", "close".
  std::vector<std::string> calls;
};

}  // namespace tarvel
