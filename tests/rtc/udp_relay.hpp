// Stands between two peer connections on loopback as a network path would: each side's candidate
// is replaced by a relay port, every datagram (ICE checks included) passes through the relay, and
// a test drops what it chooses, e.g. everything for a while (a blackout).
#pragma once

#include <array>
#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

namespace tarvel::rtc::testing {

class UdpRelay {
 public:
  using udp = boost::asio::ip::udp;

  // What passes: datagrams towards each side, and whether only DTLS (and SCTP inside it) is dropped
  // while ICE checks still pass.
  bool drop_to_a = false;
  bool drop_to_b = false;
  bool drop_dtls_only = false;
  // Datagrams larger than this are dropped both ways, as on a path with a smaller MTU (0: none).
  std::size_t max_datagram = 0;
  int dropped = 0;

  explicit UdpRelay(boost::asio::io_context& io)
      : as_a_(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        as_b_(io, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)) {
    receive(as_a_, as_b_, to_a_buf_, from_b_, true);
    receive(as_b_, as_a_, to_b_buf_, from_a_, false);
  }

  // For the description `a` sent (and the one `b` sent): its loopback candidate now points at the
  // relay; other candidates are left out.
  void rewrite_a(std::string& sdp) { a_ = rewrite(sdp, as_a_.local_endpoint().port()); }
  void rewrite_b(std::string& sdp) { b_ = rewrite(sdp, as_b_.local_endpoint().port()); }

 private:
  static bool is_dtls(const std::uint8_t* p, std::size_t n) {
    return n > 0 && p[0] >= 20 && p[0] <= 63;
  }

  // Datagrams arriving on `in` came from the other side; they leave through `out`, the relay's
  // stand-in for their sender, towards the side `in` stands for.
  void receive(udp::socket& in, udp::socket& out, std::array<std::uint8_t, 65536>& buf,
               udp::endpoint& from, bool from_b) {
    in.async_receive_from(
        boost::asio::buffer(buf), from,
        [this, &in, &out, &buf, &from, from_b](boost::system::error_code ec, std::size_t n) {
          if (ec) return;
          bool drop =
              ((from_b ? drop_to_a : drop_to_b) && (!drop_dtls_only || is_dtls(buf.data(), n))) ||
              (max_datagram != 0 && n > max_datagram);
          const udp::endpoint& to = from_b ? a_ : b_;
          if (drop) {
            ++dropped;
          } else if (to.port() != 0) {
            boost::system::error_code ignored;
            out.send_to(boost::asio::buffer(buf.data(), n), to, 0, ignored);
          }
          receive(in, out, buf, from, from_b);
        });
  }

  static udp::endpoint rewrite(std::string& sdp, std::uint16_t relay_port) {
    std::istringstream in(sdp);
    std::string line, out;
    udp::endpoint real;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.starts_with("a=candidate:")) {
        std::istringstream f(line);
        std::string foundation, component, transport, priority, address, port;
        f >> foundation >> component >> transport >> priority >> address >> port;
        if (address != "127.0.0.1" || real.port() != 0) continue;
        real = udp::endpoint(boost::asio::ip::make_address(address),
                             static_cast<std::uint16_t>(std::stoi(port)));
        std::string rest;
        std::getline(f, rest);
        line = foundation + " " + component + " " + transport + " " + priority + " " + address +
               " " + std::to_string(relay_port) + rest;
      }
      out += line + "\r\n";
    }
    if (real.port() == 0) throw std::runtime_error("no loopback candidate to relay");
    sdp = out;
    return real;
  }

  udp::socket as_a_;  // where b sends what is meant for a
  udp::socket as_b_;  // where a sends what is meant for b
  udp::endpoint a_, b_, from_a_, from_b_;
  std::array<std::uint8_t, 65536> to_a_buf_{}, to_b_buf_{};
};

}  // namespace tarvel::rtc::testing
