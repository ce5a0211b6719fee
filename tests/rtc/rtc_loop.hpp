// Two peer connections in one process, on one io_context, over real UDP on loopback.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "rtc/peer_connection.hpp"

namespace tarvel::rtc::testing {

inline RTCConfiguration loopback_config() {
  RTCConfiguration c;
  c.allow_loopback = true;
  return c;
}

// Runs the loop until `done` holds or `limit` passes (a safety net only; never a test interval).
inline bool run_until(boost::asio::io_context& io, const std::function<bool()>& done,
                      std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    io.run_one_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Runs one awaitable to its end on `io`; rethrows its error.
template <typename Awaitable>
void run_task(boost::asio::io_context& io, Awaitable task) {
  bool finished = false;
  std::exception_ptr error;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    error = e;
    finished = true;
  });
  if (!run_until(io, [&] { return finished; })) throw std::runtime_error("task did not finish");
  if (error) std::rethrow_exception(error);
}

// Offer from `a`, answer from `b`; the tamper functions may change the SDP on the way.
inline boost::asio::awaitable<void> negotiate(
    std::shared_ptr<PeerConnection> a, std::shared_ptr<PeerConnection> b,
    std::function<void(std::string&)> tamper_offer = {},
    std::function<void(std::string&)> tamper_answer = {}) {
  co_await a->setLocalDescription(co_await a->createOffer());
  SessionDescription offer = *a->localDescription();
  if (tamper_offer) tamper_offer(offer.sdp);
  co_await b->setRemoteDescription(offer);
  co_await b->setLocalDescription(co_await b->createAnswer());
  SessionDescription answer = *b->localDescription();
  if (tamper_answer) tamper_answer(answer.sdp);
  co_await a->setRemoteDescription(answer);
}

}  // namespace tarvel::rtc::testing
