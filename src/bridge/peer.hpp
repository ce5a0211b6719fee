// The link to one remote player: one WebRTC peer connection `pc` and at most one data channel
// "tarvel" (ordered, reliable, announced in band). The offering side makes the channel and the
// offer; the answering side answers and adopts the channel the offerer announced. Descriptions
// travel through the bridge's signaling socket and carry every ICE candidate. Once the channel
// is open the plugin gets a SYNC_REMOTE line; each received message becomes one
// handle_webrtc_message task, in arrival order.
//
// A Peer never closes, restarts or renegotiates on its own, and offers at most once in its life;
// other parts remove it and close `pc`.
//
// Threading: bridge loop only; the stack calls the handlers on that loop. Nothing here blocks.
#pragma once

#ifdef TARVEL_EXPECT_STANDIN_PEER
#error "the real Peer header was included in a target built against the stand-in Peer"
#endif

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/settings.hpp"

namespace tarvel {

namespace rtc {
class PeerConnection;
class DataChannel;
struct RTCConfiguration;
}  // namespace rtc

class TarvelBridge;

// The configuration every Peer is built with (ICE_CONFIG): one "stun:<host>:19302" server per
// STUN setting, no TURN, loopback candidates only where the settings allow them (tests).
rtc::RTCConfiguration ice_config(const Settings& settings);

class Peer : public std::enable_shared_from_this<Peer> {
 public:
  // Makes `pc` from the bridge's settings and registers the connection's handlers. Stores the
  // Peer nowhere; the caller puts it into `peers`.
  Peer(std::string pid, TarvelBridge& bridge);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::string pid;
  TarvelBridge& bridge;
  std::shared_ptr<rtc::PeerConnection> pc;
  std::shared_ptr<rtc::DataChannel> data_channel;  // none until offered or adopted; never reset
  bool offer_sent = false;

  // Makes the channel and the offer and sends it; does nothing when already offered or when the
  // signaling state is not "stable". When the connection cannot make its ICE agent (a resource
  // limit), this Peer is closed and leaves `peers` with a diagnostic line; other stack and send
  // errors reach the caller.
  boost::asio::awaitable<void> create_offer();
  // Takes the remote offer, answers it and sends the answer. A refused offer (own offer pending,
  // bad SDP) throws to the caller and sends nothing; an ICE agent that cannot be made ends this
  // Peer as in create_offer.
  boost::asio::awaitable<void> handle_offer(std::string sdp, std::string type_sdp);
  // Applies a remote answer only while the own offer is pending; otherwise logs and returns.
  boost::asio::awaitable<void> handle_answer(std::string sdp, std::string type_sdp);
  // Adds one remote candidate; a candidate the stack cannot take throws to the caller.
  boost::asio::awaitable<void> add_ice(std::string candidate_sdp, std::string sdp_mid,
                                       int sdp_mline_index);
  // Closes `pc` (channels then read "closed").
  boost::asio::awaitable<void> close();

  // True when there is a channel and its readyState is "open".
  bool has_open_channel() const;

 private:
  void adopt_channel(std::shared_ptr<rtc::DataChannel> channel);
  void register_channel_handlers(const std::shared_ptr<rtc::DataChannel>& channel, bool offering);
};

}  // namespace tarvel
