// DTLS 1.2 over ICE datagrams. A small datagram BIO of our own keeps record boundaries:
// each datagram received goes in whole, each record flight goes out one datagram per write.
// The peer's certificate is accepted only when its fingerprint equals the one the remote
// description announced.
//
// Threading: io_context thread only. Callbacks run synchronously from receive()/start()/send()
// and from the retransmission timer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

namespace boost::asio {
class io_context;
}

namespace tarvel::rtc {

struct Certificate;

class DtlsTransport {
 public:
  struct Callbacks {
    std::function<void(std::span<const std::uint8_t>)> send_datagram;
    std::function<void()> on_connected;
    std::function<void(std::string)> on_failed;  // handshake error, fingerprint mismatch
    std::function<void(std::span<const std::uint8_t>)> on_data;
    std::function<void()> on_closed;  // close_notify from the peer
  };

  DtlsTransport(boost::asio::io_context& io, std::shared_ptr<const Certificate> cert, bool client,
                std::string remote_fingerprint_algorithm, std::string remote_fingerprint,
                Callbacks callbacks);
  ~DtlsTransport();
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  // First retransmission of each handshake flight (doubling after each), instead of the
  // standard second; call before start().
  void set_first_retransmission(std::chrono::milliseconds timeout);
  // The client sends its first flight; the server waits for it.
  void start();
  void receive(std::span<const std::uint8_t> datagram);
  // Application data as one record; false when not connected or the write failed.
  bool send(std::span<const std::uint8_t> data);
  // Sends close_notify (once) and stops.
  void close();
  bool connected() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tarvel::rtc
