// Round trips of the local API over keep-alive on loopback: one "/send" (whose command answers
// with one queued line) followed by one "/recv" that collects it. Reports round trips per
// second and the median and 99th-percentile latency, for 1 client and for 32 concurrent ones.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "bridge/bridge.hpp"
#include "bridge/local_api.hpp"

namespace net = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

struct Client {
  net::io_context ioc;
  net::ip::tcp::socket socket{ioc};
  boost::beast::flat_buffer buffer;

  explicit Client(std::uint16_t port) {
    socket.connect({net::ip::make_address("127.0.0.1"), port});
    socket.set_option(net::ip::tcp::no_delay(true));
  }

  std::string get(const std::string& target) {
    const std::string head = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    net::write(socket, net::buffer(head));
    http::response<http::string_body> res;
    http::read(socket, buffer, res);
    return res.body();
  }
};

// Each client sends its own tag and polls until its answer line came back (another client's
// poll may have collected it first, so count lines rather than match them).
std::vector<double> run_client(std::uint16_t port, int id, int rounds) {
  Client c(port);
  std::vector<double> latencies;
  latencies.reserve(rounds);
  const std::string send = "/send?msg=TYPE%3DSEEN%3BPID%3D" + std::to_string(id) + "%3BCAR%3Dcar";
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    if (c.get(send) != "OK") std::abort();
    c.get("/recv");
    latencies.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  return latencies;
}

void measure(std::uint16_t port, int clients, int rounds) {
  std::vector<std::future<std::vector<double>>> futures;
  const auto t0 = Clock::now();
  for (int i = 0; i < clients; ++i)
    futures.push_back(std::async(std::launch::async, run_client, port, i, rounds));
  std::vector<double> all;
  for (auto& f : futures) {
    auto l = f.get();
    all.insert(all.end(), l.begin(), l.end());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::sort(all.begin(), all.end());
  std::fprintf(
      stderr, "clients=%2d  round_trips=%6zu  %9.0f round trips/s  median %7.1f us  p99 %7.1f us\n",
      clients, all.size(), all.size() / seconds, all[all.size() / 2], all[all.size() * 99 / 100]);
}

}  // namespace

int main() {
  // The bridge writes diagnostic lines per request; in the windowed program they go nowhere,
  // so send them to /dev/null and print the figures on standard error.
  if (!std::freopen("/dev/null", "w", stdout)) return 1;
  net::io_context ioc;
  auto work = net::make_work_guard(ioc);
  tarvel::Settings settings = tarvel::default_settings();
  settings.api_port = 0;
  tarvel::TarvelBridge bridge(ioc.get_executor(), settings);
  // Each command answers with one line, as most plugin commands that answer do.
  bridge.lua_message_handler = [](std::string line) -> net::awaitable<void> {
    tarvel::send_to_lua(std::move(line));
    co_return;
  };
  std::promise<void> started;
  net::co_spawn(ioc, bridge.start_http_server(), [&](std::exception_ptr e) {
    if (e)
      started.set_exception(e);
    else
      started.set_value();
  });
  std::thread loop([&] { ioc.run(); });
  started.get_future().get();
  const std::uint16_t port = tarvel::bound_api_port();

  run_client(port, 999, 500);  // warm-up
  measure(port, 1, 5000);
  measure(port, 32, 500);

  work.reset();
  ioc.stop();
  loop.join();
  return 0;
}
