// SCTP over DTLS with usrsctp in its "conn" mode: packets go out through a callback and come in
// through receive_packet(); usrsctp's timers are driven from an Asio timer. Whole messages in
// both directions: large ones are handed to usrsctp in pieces with an explicit end of record and
// reassembled on receipt, refused beyond the limit without being held whole.
//
// Threading: io_context thread only. Callbacks run synchronously, but never from inside a usrsctp
// call, so they may call back into this object.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace tarvel::rtc {

class SctpTransport {
 public:
  struct Callbacks {
    std::function<void(std::span<const std::uint8_t>)> send_packet;
    std::function<void()> on_connected;
    std::function<void(std::string)> on_closed;  // association ended or could not start
    std::function<void(std::uint16_t sid, std::uint32_t ppid, std::vector<std::byte> data)>
        on_message;
    std::function<void(std::uint16_t sid, std::size_t size)> on_message_too_large;
    std::function<void(std::uint16_t sid)> on_incoming_reset;  // the peer closed the stream
    std::function<void(std::uint16_t sid)> on_sent;  // one queued message fully handed over
  };

  SctpTransport(boost::asio::io_context& io, std::uint16_t local_port, std::uint16_t remote_port,
                std::size_t max_incoming_message, Callbacks callbacks);
  ~SctpTransport();
  SctpTransport(const SctpTransport&) = delete;
  SctpTransport& operator=(const SctpTransport&) = delete;

  // Retransmission timeout before the association has measured its round trip (the INIT and
  // COOKIE-ECHO chunks), instead of the configured second; call before start().
  void set_initial_rto(std::chrono::milliseconds rto);
  // Before start(): heartbeats on an idle association at this interval, and no end of the
  // association for unanswered retransmissions (the caller judges the silence).
  void keep_alive(std::chrono::milliseconds heartbeat_interval);
  // The receive window this side advertises (bounded below by what large messages need).
  void set_receive_window(std::size_t bytes);
  void start();  // both sides connect (simultaneous open)
  void receive_packet(std::span<const std::uint8_t> packet);
  // Queues one message; it goes out in order with every other message queued before it.
  void send(std::uint16_t sid, std::uint32_t ppid, bool unordered, std::vector<std::byte> data);
  // Resets the outgoing stream once every message queued on it has been handed over.
  void reset_stream(std::uint16_t sid);
  std::size_t buffered(std::uint16_t sid) const;
  bool connected() const;
  // Aborts the association (the peer sees it at once) and stops.
  void close();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvel::rtc
