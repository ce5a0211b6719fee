// Requests to the local API, as bytes on a loopback connection to the real server (the
// plugin's lines it would start are only recorded). Properties: everything the server sends
// back is a sequence of well-formed responses with one of the statuses it uses; the query
// decoders always give valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "bridge/local_api.hpp"
#include "bridge_harness.hpp"
#include "fuzz_support.hpp"
#include "platform/text.hpp"

using namespace tarvel;
namespace net = boost::asio;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

namespace {

// Made once at start and never deleted: one server answers all inputs, so bridge state carries
// over from one input to the next.
fuzz::BridgeHarness* harness = nullptr;

// Sends the raw bytes, then collects the answer until the connection ends. `request` is taken by
// value so that the buffer being written lives in the coroutine; `reply` is a reference and must
// outlive the run.
net::awaitable<void> exchange(std::string request, std::string& reply) {
  tcp::socket socket(co_await net::this_coro::executor);
  co_await socket.async_connect({net::ip::make_address("127.0.0.1"), bound_api_port()},
                                net::use_awaitable);
  // The write's error is dropped on purpose: the server may answer and close before it has taken
  // everything, and that answer must still be read.
  co_await net::async_write(socket, net::buffer(request), net::as_tuple(net::use_awaitable));
  boost::system::error_code ignored;
  // Closing the sending half tells the server that no more bytes come, so a cut-off request ends
  // instead of waiting for its rest.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  char buf[4096];
  for (;;) {
    auto [ec, n] =
        co_await socket.async_read_some(net::buffer(buf), net::as_tuple(net::use_awaitable));
    // Append before looking at the error, so bytes that arrive together with it are kept.
    reply.append(buf, n);
    if (ec) break;
  }
}

// Takes one response at a time off the front: put reports how many bytes it used and the rest is
// the next response. An empty reply passes. The parser is never told of the end of the stream, so
// a response whose body runs until the connection closes counts as unfinished.
void expect_responses(std::string_view bytes) {
  while (!bytes.empty()) {
    http::response_parser<http::string_body> parser;
    // Without eager, put stops after the header and a response with a body would not be done.
    parser.eager(true);
    boost::system::error_code ec;
    const std::size_t used = parser.put(net::buffer(bytes.data(), bytes.size()), ec);
    if (ec || !parser.is_done())
      fuzz::fail("a response does not read:", std::string(bytes.substr(0, 200)));
    const unsigned status = parser.get().result_int();
    if (status != 200 && status != 400 && status != 403 && status != 404 && status != 405)
      fuzz::fail("an unexpected status:", std::to_string(status));
    bytes.remove_prefix(used);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::init_bridge_harness();
  harness = new fuzz::BridgeHarness;
  // Port 0 lets the system choose a free port, so parallel fuzzers do not collide; exchange asks
  // bound_api_port for the result.
  harness->bridge->settings.api_port = 0;
  harness->bridge->lua_message_handler = [](std::string) -> net::awaitable<void> { co_return; };
  if (fuzz::run_task(harness->ioc, harness->bridge->start_http_server(), 0))
    fuzz::fail("the local API does not start");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (!is_valid_utf8(form_decode(bytes)) || !is_valid_utf8(percent_decode(bytes)))
    fuzz::fail("a decoded query is not UTF-8");

  std::string reply;
  if (fuzz::run_task(harness->ioc, exchange(std::string(bytes), reply)))
    fuzz::fail("the exchange with the server failed");
  expect_responses(reply);
  // The queue outlives the input here, so it would otherwise grow from run to run.
  LUA_RECV_QUEUE.clear();
  return 0;
}
