#include "bridge/peer.hpp"

#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/json/object.hpp>

#include "bridge/bridge.hpp"
#include "bridge/report.hpp"
#include "platform/diag.hpp"
#include "platform/task.hpp"
#include "rtc/peer_connection.hpp"
#include "support/support_log.hpp"

namespace tarvel {

namespace {

boost::asio::io_context& io_of(TarvelBridge& self) {
  auto& context = boost::asio::query(self.executor, boost::asio::execution::context);
  return static_cast<boost::asio::io_context&>(context);
}

// The message that carries `signal` to player `pid` through the signaling service.
boost::json::object signal_to(const std::string& pid, boost::json::object signal) {
  boost::json::object msg;
  msg["type"] = "signal";
  msg["target"] = pid;
  msg["signal"] = std::move(signal);
  return msg;
}

boost::json::object description_signal(const std::string& pid, const rtc::SessionDescription& d) {
  boost::json::object signal;
  signal["type"] = d.type;
  signal["sdp"] = d.sdp;
  return signal_to(pid, std::move(signal));
}

// Sends the description setLocalDescription made to the remote player.
boost::asio::awaitable<void> send_local_description(Peer& peer) {
  const auto local = peer.pc->localDescription();
  if (!local) throw std::logic_error("no local description after setLocalDescription");
  boost::json::object signal = description_signal(peer.pid, *local);
  co_await peer.bridge.send_ws(std::move(signal));
}

void queue_sync_remote(TarvelBridge& self, const std::string& pid) {
  spawn_task(self.executor, [](std::string id) -> boost::asio::awaitable<void> {
    queue_plugin_line({{"TYPE", "SYNC_REMOTE"}, {"STATUS", "OK"}, {"PID", id}});
    co_return;
  }(pid));
}

// The player's armed record belongs to the link that armed it. Dropped as a task of its own so
// that it comes after the message tasks the channel started before this event.
void drop_armed_record_later(TarvelBridge& self, const std::string& pid) {
  spawn_task(self.executor, [](TarvelBridge& b, std::string id) -> boost::asio::awaitable<void> {
    b.drop_armed_record(id);
    co_return;
  }(self, pid));
}

// The diagnostic line for a failed data channel, written alike on either side of the link.
void report_channel_error(const std::string& pid, const std::string& err) {
  report("[WebRTC]").text("Error en DataChannel con ").outside(pid).text(": ").outside(err).line();
}

// The connection makes its ICE agent and sockets when first negotiated; when that fails (above all
// when a resource limit is reached), this one Peer ends and the room goes on.
void end_unmade_peer(Peer& peer, const std::string& why) {
  report("[WebRTC]")
      .text("No se pudo crear el Peer de ")
      .outside(peer.pid)
      .text(": ")
      .outside(why)
      .line();
  peer.pc->close();
  if (peer.bridge.peers.find(peer.pid).get() == &peer) peer.bridge.peers.erase(peer.pid);
}

}  // namespace

rtc::RTCConfiguration ice_config(const Settings& settings) {
  rtc::RTCConfiguration config;
  for (const auto& host : settings.stun_servers) {
    rtc::IceServer server;
    server.urls.push_back("stun:" + host + ":19302");
    config.iceServers.push_back(std::move(server));
  }
  config.allow_loopback = settings.rtc_allow_loopback;
  return config;
}

Peer::Peer(std::string pid_, TarvelBridge& bridge_)
    : pid(std::move(pid_)),
      bridge(bridge_),
      pc(std::make_shared<rtc::PeerConnection>(io_of(bridge_), ice_config(bridge_.settings))) {
  // Cleared in the destructor: the connection may outlive this Peer.
  pc->on_datachannel(
      [this](std::shared_ptr<rtc::DataChannel> channel) { adopt_channel(std::move(channel)); });
  pc->on_icecandidate([b = &bridge, id = pid](std::optional<rtc::IceCandidate> candidate) {
    if (!candidate || candidate->candidate.empty()) return;  // end of gathering
    spawn_task(b->executor,
               [](TarvelBridge& br, std::string target,
                  rtc::IceCandidate c) -> boost::asio::awaitable<void> {
                 boost::json::object signal;
                 signal["type"] = "ice";
                 signal["candidate"] = c.candidate;
                 signal["sdpMid"] = c.sdpMid;
                 signal["sdpMLineIndex"] = c.sdpMLineIndex;
                 boost::json::object msg = signal_to(target, std::move(signal));
                 co_await br.send_ws(std::move(msg));
               }(*b, id, *candidate));
  });
}

Peer::~Peer() {
  pc->on_datachannel(nullptr);
  pc->on_icecandidate(nullptr);
}

boost::asio::awaitable<void> Peer::create_offer() {
  const auto keep = weak_from_this().lock();  // the caller may drop us while we wait
  if (offer_sent) {
    report("[WebRTC]").text("OFFER ya enviada a ").outside(pid).text(", se ignora").line();
    co_return;
  }
  if (const std::string state = pc->signalingState(); state != "stable") {
    report("[WebRTC]")
        .text("No se crea OFFER hacia ")
        .outside(pid)
        .text(": signalingState=" + state)
        .line();
    co_return;
  }
  // From here to setLocalDescription nothing waits, so a second call meets "have-local-offer".
  report("[WebRTC]").text("Creando DataChannel hacia ").outside(pid).line();
  report("[WebRTC]").text("Creando DataChanel hacia ").outside(pid).log_only();
  data_channel = pc->createDataChannel("tarvel", true);
  report("[WebRTC]").text("Creando OFFER hacia ").outside(pid).log();
  register_channel_handlers(data_channel, true);

  std::string failure;
  try {
    rtc::SessionDescription offer = co_await pc->createOffer();
    co_await pc->setLocalDescription(std::move(offer));
  } catch (const std::runtime_error& e) {
    failure = *e.what() ? e.what() : "error";
  }
  if (!failure.empty()) {
    end_unmade_peer(*this, failure);
    co_return;
  }
  offer_sent = true;
  report("[WebRTC]").text("OFFER creada hacia ").outside(pid).log();
  diag("[WebRTC] connectionState=" + pc->connectionState());
  diag("[WebRTC] iceConnectionState=" + pc->iceConnectionState());
  diag("[WebRTC] signalingState=" + pc->signalingState());

  co_await send_local_description(*this);
  report("[WebRTC]").text("OFFER enviada hacia ").outside(pid).log();
}

boost::asio::awaitable<void> Peer::handle_offer(std::string sdp, std::string type_sdp) {
  const auto keep = weak_from_this().lock();
  report("[WebRTC]").text("OFFER recibida de ").outside(pid).log();
  diag("[WebRTC] connectionState=" + pc->connectionState());
  // Named, not a braced temporary: GCC 12 destroys braced temporaries passed to a coroutine twice.
  rtc::SessionDescription remote{std::move(type_sdp), std::move(sdp)};
  std::string failure;
  try {
    co_await pc->setRemoteDescription(std::move(remote));
    diag("[WebRTC] Remote description aplicada; connectionState=" + pc->connectionState());
    rtc::SessionDescription answer = co_await pc->createAnswer();
    co_await pc->setLocalDescription(std::move(answer));
  } catch (const std::runtime_error& e) {
    failure = *e.what() ? e.what() : "error";
  }
  if (!failure.empty()) {
    end_unmade_peer(*this, failure);
    co_return;
  }
  report("[WebRTC]").text("ANSWER creada hacia ").outside(pid).line();
  co_await send_local_description(*this);
  report("[WebRTC]").text("ANSWER enviada hacia ").outside(pid).log();
}

boost::asio::awaitable<void> Peer::handle_answer(std::string sdp, std::string type_sdp) {
  const auto keep = weak_from_this().lock();
  if (const std::string state = pc->signalingState(); state != "have-local-offer") {
    report("[WebRTC]")
        .text("ANSWER ignorada de ")
        .outside(pid)
        .text(": signalingState=" + state)
        .log();
    co_return;
  }
  report("[WebRTC]").text("ANSWER recibida de ").outside(pid).log();
  rtc::SessionDescription remote{std::move(type_sdp), std::move(sdp)};
  co_await pc->setRemoteDescription(std::move(remote));
}

boost::asio::awaitable<void> Peer::add_ice(std::string candidate_sdp, std::string sdp_mid,
                                           int sdp_mline_index) {
  const auto keep = weak_from_this().lock();
  rtc::IceCandidate candidate{std::move(candidate_sdp), std::move(sdp_mid), sdp_mline_index};
  co_await pc->addIceCandidate(std::move(candidate));
}

boost::asio::awaitable<void> Peer::close() {
  pc->close();
  co_return;
}

bool Peer::has_open_channel() const {
  return data_channel && data_channel->readyStateView() == "open";
}

void Peer::adopt_channel(std::shared_ptr<rtc::DataChannel> channel) {
  data_channel = channel;  // whatever its label, a newer channel replaces the one held
  const std::string label = channel->label();
  const std::string state = channel->readyState();
  report("[WebRTC]")
      .text("DataChannel recibido de ")
      .outside(pid)
      .text(": label=")
      .outside(label)
      .text(" state=" + state)
      .line();
  report("[WebRTC]")
      .text("DATACHANNEL creado: pid=")
      .outside(pid)
      .text(" label=")
      .outside(label)
      .text(" state=" + state)
      .log_only();
  register_channel_handlers(channel, false);
  // The stack may hand the channel over already open; then no "open" event follows.
  if (state == "open") {
    report("[WebRTC]").text("DataChannel ya estaba OPEN con ").outside(pid).line();
    report("[WebRTC]").text("DATACHANNEL ya estaba OPEN: pid=").outside(pid).log_only();
    queue_sync_remote(bridge, pid);
  }
}

void Peer::register_channel_handlers(const std::shared_ptr<rtc::DataChannel>& channel,
                                     bool offering) {
  // Bound to pid and bridge, not to this Peer: the channel may outlive it. The channel is held
  // weakly so it does not keep itself alive through its own handlers.
  TarvelBridge* b = &bridge;
  std::weak_ptr<rtc::DataChannel> weak = channel;
  const auto state_of = [weak] {
    const auto ch = weak.lock();
    return ch ? ch->readyState() : std::string("closed");
  };
  if (offering) {
    channel->on_open([b, id = pid, state_of] {
      report("[WebRTC]")
          .text("DataChannel abierto con ")
          .outside(id)
          .text(": state=" + state_of())
          .line();
      queue_sync_remote(*b, id);
    });
    channel->on_close([b, id = pid, state_of] {
      report("[WebRTC]")
          .text("DataChannel cerrado con ")
          .outside(id)
          .text(": state=" + state_of())
          .line();
      drop_armed_record_later(*b, id);
    });
    channel->on_error([b, id = pid](std::string err) {
      report_channel_error(id, err);
      drop_armed_record_later(*b, id);  // a refused over-size archive consumes its record
    });
  } else {
    channel->on_open([b, id = pid] {
      report("[WebRTC]").text("DataChannel abierto con ").outside(id).log();
      queue_sync_remote(*b, id);
    });
    channel->on_close([b, id = pid] {
      report("[WebRTC]").text("DataChannel cerrado con ").outside(id).line();
      report("[WebRTC]").text("DATACHANNEL CLOSED: pid=").outside(id).log_only();
      drop_armed_record_later(*b, id);
    });
    channel->on_error([b, id = pid](std::string err) {
      report_channel_error(id, err);
      report("[WebRTC]")
          .text("DATACHANNEL ERROR: pid=")
          .outside(id)
          .text(" error=")
          .outside(err)
          .log_only();
      drop_armed_record_later(*b, id);  // a refused over-size archive consumes its record
    });
  }
  channel->on_message([b, id = pid](rtc::Message msg) {
    spawn_task(b->executor, b->handle_webrtc_message(id, std::move(msg)));
  });
}

}  // namespace tarvel
