/*
 * Simulates the signaling and channel state of one remote player in memory, so bridge code can be
 * driven without a network. An offer moves signaling from "stable" to "have-local-offer", and an
 * accepted answer moves it back. The coroutines log their name in `calls` before any check, so
 * ignored and failing operations are logged too, but only once awaited, since an awaitable starts
 * lazily.
 */
#include "bridge/peer.hpp"

#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/diag.hpp"

namespace tarvel {

void StandInPeerConnection::close() {
  // Counted before the possible throw, so failed attempts show up as well; after a failure both
  // states keep their old values.
  ++close_calls;
  if (fail_close) throw std::runtime_error("close failed");
  connection_state = "closed";
  signaling_state = "closed";
}

void StandInDataChannel::send(std::string_view text) {
  if (ready_state != "open") throw std::runtime_error("data channel is not open");
  sent_text.emplace_back(text);
  // Nothing here drains the amount: two 5-byte sends raise it from 0 to 10, until a test resets
  // it.
  if (buffer_sends) buffered_amount += text.size();
}

void StandInDataChannel::send(std::span<const std::byte> bytes) {
  if (ready_state != "open") throw std::runtime_error("data channel is not open");
  sent_binary.emplace_back(bytes.begin(), bytes.end());
  if (buffer_sends) buffered_amount += bytes.size();
}

Peer::Peer(std::string pid_, TarvelBridge& bridge_)
    : pid(std::move(pid_)), bridge(bridge_), pc(std::make_shared<StandInPeerConnection>()) {}

boost::asio::awaitable<void> Peer::create_offer() {
  calls.emplace_back("create_offer");
  // Tested before the signaling state because an answer restores "stable"; without this flag a
  // second call would then replace `data_channel`.
  if (offer_sent) {
    diag("[WebRTC] OFFER ya enviada a " + escape_for_line(pid) + ", se ignora");
    co_return;
  }
  if (pc->signaling_state != "stable") {
    diag("[WebRTC] No se crea OFFER hacia " + escape_for_line(pid) +
         ": signalingState=" + pc->signaling_state);
    co_return;
  }
  data_channel = std::make_shared<StandInDataChannel>("tarvel");
  pc->signaling_state = "have-local-offer";
  offer_sent = true;
}

boost::asio::awaitable<void> Peer::handle_offer(std::string, std::string) {
  calls.emplace_back("handle_offer");
  if (pc->signaling_state == "have-local-offer")
    throw std::runtime_error("cannot accept a remote offer in state have-local-offer");
  pc->signaling_state = "stable";
  co_return;
}

boost::asio::awaitable<void> Peer::handle_answer(std::string, std::string) {
  calls.emplace_back("handle_answer");
  // An early or repeated answer is dropped without an error, leaving the state unchanged.
  if (pc->signaling_state != "have-local-offer") co_return;
  pc->signaling_state = "stable";
}

boost::asio::awaitable<void> Peer::add_ice(std::string, std::string, int) {
  calls.emplace_back("add_ice");
  co_return;
}

boost::asio::awaitable<void> Peer::close() {
  calls.emplace_back("close");
  // Posting suspends this coroutine, so other tasks may see or change the peer while `pc` is still
  // not closed.
  if (pc->yield_on_close) co_await boost::asio::post(boost::asio::use_awaitable);
  pc->close();
  co_return;
}

bool Peer::has_open_channel() const { return data_channel && data_channel->readyState() == "open"; }

void Peer::set_channel_state(std::string state) {
  // Creates the channel only if missing, leaving `offer_sent` and signaling untouched, so a later
  // create_offer() can still replace it.
  if (!data_channel) data_channel = std::make_shared<StandInDataChannel>("tarvel");
  data_channel->ready_state = std::move(state);
}

}  // namespace tarvel
