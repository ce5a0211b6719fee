#include "bridge/peer.hpp"

#include <optional>
#include <utility>
#include <variant>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/query.hpp>
#include <boost/json/object.hpp>

#include "bridge/bridge.hpp"
#include "platform/diag.hpp"
#include "platform/task.hpp"
#include "rtc/peer_connection.hpp"
#include "support/support_log.hpp"

namespace tarvel {

namespace {

std::string esc(std::string_view text) { return escape_for_line(text); }

boost::asio::io_context& io_of(TarvelBridge& bridge) {
  auto& context = boost::asio::query(bridge.executor, boost::asio::execution::context);
  return static_cast<boost::asio::io_context&>(context);
}

boost::json::object description_signal(const std::string& pid, const rtc::SessionDescription& d) {
  boost::json::object signal;
  signal["type"] = d.type;
  signal["sdp"] = d.sdp;
  boost::json::object msg;
  msg["type"] = "signal";
  msg["target"] = pid;
  msg["signal"] = std::move(signal);
  return msg;
}

void queue_sync_remote(TarvelBridge& bridge, const std::string& pid) {
  spawn_task(bridge.executor, [](std::string id) -> boost::asio::awaitable<void> {
    send_to_lua("TYPE=SYNC_REMOTE;STATUS=OK;PID=" + id);
    co_return;
  }(pid));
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
  pc->on_datachannel([this](std::shared_ptr<rtc::DataChannel> channel) { adopt_channel(std::move(channel)); });
  pc->on_icecandidate([b = &bridge, id = pid](std::optional<rtc::IceCandidate> candidate) {
    if (!candidate || candidate->candidate.empty()) return;  // end of gathering
    spawn_task(b->executor, [](TarvelBridge& br, std::string target,
                               rtc::IceCandidate c) -> boost::asio::awaitable<void> {
      boost::json::object signal;
      signal["type"] = "ice";
      signal["candidate"] = c.candidate;
      signal["sdpMid"] = c.sdpMid;
      signal["sdpMLineIndex"] = c.sdpMLineIndex;
      boost::json::object msg;
      msg["type"] = "signal";
      msg["target"] = target;
      msg["signal"] = std::move(signal);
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
    diag("[WebRTC] OFFER ya enviada a " + esc(pid) + ", se ignora");
    co_return;
  }
  if (const std::string state = pc->signalingState(); state != "stable") {
    diag("[WebRTC] No se crea OFFER hacia " + esc(pid) + ": signalingState=" + state);
    co_return;
  }
  // From here to setLocalDescription nothing waits, so a second call meets "have-local-offer".
  diag("[WebRTC] Creando DataChannel hacia " + esc(pid));
  support_log("Creando DataChanel hacia " + pid);
  data_channel = pc->createDataChannel("tarvel", true);
  diag("[WebRTC] Creando OFFER hacia " + esc(pid));
  support_log("Creando OFFER hacia " + pid);
  register_channel_handlers(data_channel, true);

  rtc::SessionDescription offer = co_await pc->createOffer();
  co_await pc->setLocalDescription(std::move(offer));
  offer_sent = true;
  diag("[WebRTC] OFFER creada hacia " + esc(pid));
  support_log("OFFER creada hacia " + pid);
  diag("[WebRTC] connectionState=" + pc->connectionState());
  diag("[WebRTC] iceConnectionState=" + pc->iceConnectionState());
  diag("[WebRTC] signalingState=" + pc->signalingState());

  const auto local = pc->localDescription();
  if (!local) throw std::logic_error("no local description after setLocalDescription");
  boost::json::object signal = description_signal(pid, *local);
  co_await bridge.send_ws(std::move(signal));
  diag("[WebRTC] OFFER enviada hacia " + esc(pid));
  support_log("OFFER enviada hacia " + pid);
}

boost::asio::awaitable<void> Peer::handle_offer(std::string sdp, std::string type_sdp) {
  const auto keep = weak_from_this().lock();
  diag("[WebRTC] OFFER recibida de " + esc(pid));
  support_log("OFFER recibida de " + pid);
  diag("[WebRTC] connectionState=" + pc->connectionState());
  // Named, not a braced temporary: GCC 12 destroys braced temporaries passed to a coroutine twice.
  rtc::SessionDescription remote{std::move(type_sdp), std::move(sdp)};
  co_await pc->setRemoteDescription(std::move(remote));
  diag("[WebRTC] Remote description aplicada; connectionState=" + pc->connectionState());
  rtc::SessionDescription answer = co_await pc->createAnswer();
  co_await pc->setLocalDescription(std::move(answer));
  diag("[WebRTC] ANSWER creada hacia " + esc(pid));
  const auto local = pc->localDescription();
  if (!local) throw std::logic_error("no local description after setLocalDescription");
  boost::json::object signal = description_signal(pid, *local);
  co_await bridge.send_ws(std::move(signal));
  diag("[WebRTC] ANSWER enviada hacia " + esc(pid));
  support_log("ANSWER enviada hacia " + pid);
}

boost::asio::awaitable<void> Peer::handle_answer(std::string sdp, std::string type_sdp) {
  const auto keep = weak_from_this().lock();
  if (const std::string state = pc->signalingState(); state != "have-local-offer") {
    diag("[WebRTC] ANSWER ignorada de " + esc(pid) + ": signalingState=" + state);
    support_log("ANSWER ignorada de " + pid + ": signalingState=" + state);
    co_return;
  }
  diag("[WebRTC] ANSWER recibida de " + esc(pid));
  support_log("ANSWER recibida de " + pid);
  rtc::SessionDescription remote{std::move(type_sdp), std::move(sdp)};
  co_await pc->setRemoteDescription(std::move(remote));
}

boost::asio::awaitable<void> Peer::add_ice(std::string candidate_sdp, std::string sdp_mid, int sdp_mline_index) {
  const auto keep = weak_from_this().lock();
  rtc::IceCandidate candidate{std::move(candidate_sdp), std::move(sdp_mid), sdp_mline_index};
  co_await pc->addIceCandidate(std::move(candidate));
}

boost::asio::awaitable<void> Peer::close() {
  pc->close();
  co_return;
}

bool Peer::has_open_channel() const { return data_channel && data_channel->readyStateView() == "open"; }

void Peer::adopt_channel(std::shared_ptr<rtc::DataChannel> channel) {
  data_channel = channel;  // whatever its label, a newer channel replaces the one held
  const std::string label = channel->label();
  const std::string state = channel->readyState();
  diag("[WebRTC] DataChannel recibido de " + esc(pid) + ": label=" + esc(label) + " state=" + state);
  support_log("DATACHANNEL creado: pid=" + pid + " label=" + label + " state=" + state);
  register_channel_handlers(channel, false);
  // The stack may hand the channel over already open; then no "open" event follows.
  if (state == "open") {
    diag("[WebRTC] DataChannel ya estaba OPEN con " + esc(pid));
    support_log("DATACHANNEL ya estaba OPEN: pid=" + pid);
    queue_sync_remote(bridge, pid);
  }
}

void Peer::register_channel_handlers(const std::shared_ptr<rtc::DataChannel>& channel, bool offering) {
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
      diag("[WebRTC] DataChannel abierto con " + esc(id) + ": state=" + state_of());
      queue_sync_remote(*b, id);
    });
    channel->on_close([id = pid, state_of] {
      diag("[WebRTC] DataChannel cerrado con " + esc(id) + ": state=" + state_of());
    });
    channel->on_error([id = pid](std::string err) {
      diag("[WebRTC] Error en DataChannel con " + esc(id) + ": " + esc(err));
    });
  } else {
    channel->on_open([b, id = pid] {
      diag("[WebRTC] DataChannel abierto con " + esc(id));
      support_log("DataChannel abierto con " + id);
      queue_sync_remote(*b, id);
    });
    channel->on_close([id = pid] {
      diag("[WebRTC] DataChannel cerrado con " + esc(id));
      support_log("DATACHANNEL CLOSED: pid=" + id);
    });
    channel->on_error([id = pid](std::string err) {
      diag("[WebRTC] Error en DataChannel con " + esc(id) + ": " + esc(err));
      support_log("DATACHANNEL ERROR: pid=" + id + " error=" + err);
    });
  }
  channel->on_message([b, id = pid](rtc::Message msg) {
    spawn_task(b->executor, b->handle_webrtc_message(id, std::move(msg)));
  });
}

}  // namespace tarvel
