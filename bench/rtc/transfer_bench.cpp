// One 10 MiB binary message between two peer connections in two processes on loopback:
// median MB/s over several runs and each process's peak memory, beside the same payload over a
// plain TCP socket between the same two processes.
//
// Usage: bench_rtc_transfer [runs] [mebibytes]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "rtc/peer_connection.hpp"

namespace asio = boost::asio;
using namespace tarvel::rtc;
using clock_type = std::chrono::steady_clock;

namespace {

long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Signalling: one line per message over a socket pair; SDP travels with its CRLFs escaped.
struct Line {
  asio::posix::stream_descriptor fd;
  asio::streambuf buf;
  Line(asio::io_context& io, int f) : fd(io, f) {}

  asio::awaitable<std::string> read() {
    std::size_t n = co_await asio::async_read_until(fd, buf, '\n', asio::use_awaitable);
    std::string s(asio::buffers_begin(buf.data()), asio::buffers_begin(buf.data()) + static_cast<long>(n) - 1);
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

  asio::awaitable<void> write(std::string_view s) {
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

RTCConfiguration config() {
  RTCConfiguration c;
  c.allow_loopback = true;
  return c;
}

void run_until(asio::io_context& io, const bool& flag) {
  while (!flag) io.run_one();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Back to blocking mode after Asio had the descriptor.
void blocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

void write_all(int fd, const void* p, std::size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n) {
    ssize_t w = ::write(fd, c, n);
    if (w <= 0) std::exit(2);
    c += w;
    n -= static_cast<std::size_t>(w);
  }
}

void read_all(int fd, void* p, std::size_t n) {
  auto* c = static_cast<char*>(p);
  while (n) {
    ssize_t r = ::read(fd, c, n);
    if (r <= 0) std::exit(2);
    c += r;
    n -= static_cast<std::size_t>(r);
  }
}

int receiver(int sig, std::size_t size, int runs) {
  long rtc_peak = 0;
  {
    asio::io_context io;
    Line line(io, sig);
    auto pc = std::make_shared<PeerConnection>(io, config());
    std::shared_ptr<DataChannel> ch;
    int received = 0;
    pc->on_datachannel([&](std::shared_ptr<DataChannel> c) {
      ch = c;
      c->on_message([&](Message m) {
        auto* bytes = std::get_if<std::vector<std::byte>>(&m);
        ++received;
        try {
          ch->send(bytes && bytes->size() == size ? "ok" : "bad");
        } catch (const std::exception& e) {
          std::fprintf(stderr, "receiver: message %d (%zu bytes): %s; channel %s id %d, pc %s, ice %s\n", received,
                       bytes ? bytes->size() : 0, e.what(), ch->readyState().c_str(), ch->id(),
                       pc->connectionState().c_str(), pc->iceConnectionState().c_str());
        }
      });
    });
    bool ready = false;
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      SessionDescription offer{"offer", ""};
      offer.sdp = co_await line.read();
      co_await pc->setRemoteDescription(offer);
      co_await pc->setLocalDescription(co_await pc->createAnswer());
      co_await line.write(pc->localDescription()->sdp);
      ready = true;
    }, asio::detached);
    run_until(io, ready);
    while (received < runs) io.run_one();
    io.run_for(std::chrono::milliseconds(100));
    rtc_peak = peak_kib();
    pc->close();
    blocking(line.fd.release());
  }
  // TCP reference: same payload, same processes.
  char portline[32] = {};
  read_all(sig, portline, sizeof portline);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::atoi(portline)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return 2;
  std::vector<char> buf(size);
  for (int r = 0; r < runs; ++r) {
    read_all(s, buf.data(), size);
    write_all(s, "k", 1);
  }
  close(s);
  char report[64];
  std::snprintf(report, sizeof report, "%ld", rtc_peak);
  write_all(sig, report, sizeof report);
  return 0;
}

int sender(int sig, std::size_t size, int runs, pid_t child) {
  std::vector<double> rtc_mbs, tcp_mbs;
  long rtc_peak = 0;
  double setup_ms = 0;
  {
    asio::io_context io;
    Line line(io, sig);
    auto pc = std::make_shared<PeerConnection>(io, config());
    auto ch = pc->createDataChannel("tarvel", true);
    bool open = false;
    int acks = 0;
    bool bad = false;
    ch->on_open([&] { open = true; });
    ch->on_message([&](Message m) {
      if (std::get<std::string>(m) != "ok") bad = true;
      ++acks;
    });
    auto t0 = clock_type::now();
    asio::co_spawn(io, [&]() -> asio::awaitable<void> {
      co_await pc->setLocalDescription(co_await pc->createOffer());
      co_await line.write(pc->localDescription()->sdp);
      SessionDescription answer{"answer", ""};
      answer.sdp = co_await line.read();
      co_await pc->setRemoteDescription(answer);
    }, asio::detached);
    run_until(io, open);
    setup_ms = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
    for (int r = 0; r < runs; ++r) {
      std::vector<std::byte> payload(size, std::byte(r & 0xff));
      auto start = clock_type::now();
      ch->send(std::move(payload));
      while (acks <= r) io.run_one();
      double s = std::chrono::duration<double>(clock_type::now() - start).count();
      rtc_mbs.push_back(static_cast<double>(size) / 1e6 / s);
    }
    if (bad) std::fprintf(stderr, "receiver saw a wrong message\n");
    rtc_peak = peak_kib();
    pc->close();
    blocking(line.fd.release());
  }
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l, 1);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  char portline[32] = {};
  std::snprintf(portline, sizeof portline, "%u", ntohs(a.sin_port));
  write_all(sig, portline, sizeof portline);
  int s = accept(l, nullptr, nullptr);
  std::vector<char> payload(size, 'x');
  for (int r = 0; r < runs; ++r) {
    auto start = clock_type::now();
    write_all(s, payload.data(), size);
    char k;
    read_all(s, &k, 1);
    double secs = std::chrono::duration<double>(clock_type::now() - start).count();
    tcp_mbs.push_back(static_cast<double>(size) / 1e6 / secs);
  }
  close(s);
  close(l);
  char report[64] = {};
  read_all(sig, report, sizeof report);
  waitpid(child, nullptr, 0);

  std::printf("payload: %zu bytes, runs: %d\n", size, runs);
  std::printf("set-up to open channel: %.1f ms\n", setup_ms);
  std::printf("data channel: median %.1f MB/s (runs:", median(rtc_mbs));
  for (double v : rtc_mbs) std::printf(" %.1f", v);
  std::printf(")\n");
  std::printf("plain TCP:    median %.1f MB/s\n", median(tcp_mbs));
  std::printf("peak memory after data-channel runs: sender %ld KiB, receiver %s KiB\n", rtc_peak, report);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  std::size_t size = (argc > 2 ? static_cast<std::size_t>(std::atol(argv[2])) : 10) * 1024 * 1024;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 2;
  // Fork before any library starts threads.
  pid_t child = fork();
  if (child == 0) {
    close(sv[0]);
    return receiver(sv[1], size, runs);
  }
  close(sv[1]);
  return sender(sv[0], size, runs, child);
}
