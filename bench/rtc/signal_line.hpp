// Shared by the benchmarks in this folder that run one peer in each of two processes: the line
// pipe their offer and answer travel over, the two sides of that exchange, and the median of a
// run's figures.
#pragma once

#include <algorithm>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffers_iterator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "rtc/peer_connection.hpp"

namespace bench {

// One line per message over a socket pair or pipe; CR, LF and the backslash are escaped, so an
// SDP with its CRLFs travels as one line.
struct Line {
  boost::asio::posix::stream_descriptor fd;
  boost::asio::streambuf buf;
  Line(boost::asio::io_context& io, int f) : fd(io, f) {}

  boost::asio::awaitable<std::string> read() {
    namespace asio = boost::asio;
    std::size_t n = co_await asio::async_read_until(fd, buf, '\n', asio::use_awaitable);
    std::string s(asio::buffers_begin(buf.data()),
                  asio::buffers_begin(buf.data()) + static_cast<long>(n) - 1);
    buf.consume(n);
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) {
        out += s[i + 1] == 'n' ? '\n' : s[i + 1] == 'r' ? '\r' : s[i + 1];
        ++i;
      } else {
        out += s[i];
      }
    }
    co_return out;
  }

  boost::asio::awaitable<void> write(std::string_view s) {
    namespace asio = boost::asio;
    std::string line;
    for (char c : s) {
      if (c == '\n')
        line += "\\n";
      else if (c == '\r')
        line += "\\r";
      else if (c == '\\')
        line += "\\\\";
      else
        line += c;
    }
    line += '\n';
    co_await asio::async_write(fd, asio::buffer(line), asio::use_awaitable);
  }
};

// Offers over `line` and applies the answer that comes back.
inline boost::asio::awaitable<void> offer_over(Line& line, tarvel::rtc::PeerConnection& pc) {
  co_await pc.setLocalDescription(co_await pc.createOffer());
  co_await line.write(pc.localDescription()->sdp);
  tarvel::rtc::SessionDescription answer{"answer", ""};
  answer.sdp = co_await line.read();
  co_await pc.setRemoteDescription(answer);
}

// Applies the offer that comes over `line` and sends the answer back.
inline boost::asio::awaitable<void> answer_over(Line& line, tarvel::rtc::PeerConnection& pc) {
  tarvel::rtc::SessionDescription offer{"offer", ""};
  offer.sdp = co_await line.read();
  co_await pc.setRemoteDescription(offer);
  co_await pc.setLocalDescription(co_await pc.createAnswer());
  co_await line.write(pc.localDescription()->sdp);
}

// NaN when there is nothing to take the median of.
inline double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

}  // namespace bench
