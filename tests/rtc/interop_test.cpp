// Interoperation with an independent stack: aiortc as the other peer, in both roles.
#include <gtest/gtest.h>

#ifdef _WIN32
TEST(RtcInterop, TextAndSixtyKibibytesBothWays) {
  GTEST_SKIP() << "the aiortc peer is a Python program of the Linux machine";
}
#else
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json.hpp>

#include "rtc/peer_connection.hpp"
#include "rtc/rtc_loop.hpp"

namespace tarvel::rtc {
namespace {

namespace asio = boost::asio;
using testing::loopback_config;
using testing::run_task;
using testing::run_until;

const char* kPython = "/usr/bin/python3";

// The shell returns 0 only if Python starts and the import succeeds; otherwise the test is
// skipped, not failed.
bool aiortc_available() {
  return std::system("/usr/bin/python3 -c 'import aiortc' >/dev/null 2>&1") == 0;
}

// The script as a child process; its stdin and stdout are ours.
struct Child {
  pid_t pid = -1;
  asio::posix::stream_descriptor in, out;
  asio::streambuf buf;

  // Two pipes connect the processes, index 0 being the read end and 1 the write end. The child
  // reads to_child as stdin and writes from_child as stdout.
  Child(asio::io_context& io, const std::string& role) : in(io), out(io) {
    int to_child[2], from_child[2];
    if (pipe(to_child) != 0 || pipe(from_child) != 0) throw std::runtime_error("pipe failed");
    std::string script = (std::filesystem::path(TARVEL_RTC_TEST_DIR) / "aiortc_peer.py").string();
    pid = fork();
    if (pid == 0) {
      dup2(to_child[0], 0);
      dup2(from_child[1], 1);
      // The child must drop its copy of this write end, or its stdin would never end when the
      // parent closes its own.
      close(to_child[1]);
      close(from_child[0]);
      execl(kPython, kPython, script.c_str(), role.c_str(), static_cast<char*>(nullptr));
      // Reached only if execl fails. _exit skips the exit handlers and stream buffers copied from
      // the parent.
      _exit(127);
    }
    close(to_child[0]);
    // While the parent held this write end open, a script that died would never show up as end of
    // file on out.
    close(from_child[1]);
    in.assign(to_child[1]);
    out.assign(from_child[0]);
  }

  ~Child() {
    boost::system::error_code ec;
    // Closing the write end is what ends the script's stdin, so it comes before the wait.
    in.close(ec);
    out.close(ec);
    if (pid > 0) {
      // It leaves on its own once stdin ends; do not wait for it forever.
      for (int i = 0; i < 200; ++i) {
        // Polls without blocking, 200 times 10 ms apart, so for about two seconds. A match also
        // reaps the child; if none comes, it is killed and reaped below.
        if (waitpid(pid, nullptr, WNOHANG) == pid) return;
        usleep(10000);
      }
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }

  asio::awaitable<SessionDescription> read_description() {
    auto [ec, n] =
        co_await asio::async_read_until(out, buf, '\n', asio::as_tuple(asio::use_awaitable));
    if (ec) throw std::runtime_error("aiortc peer ended: " + ec.message());
    // The read may take in more than one line. n counts up to and including the newline, and only
    // that much is consumed, so the rest stays in buf for the next call.
    std::string line(asio::buffers_begin(buf.data()),
                     asio::buffers_begin(buf.data()) + static_cast<long>(n));
    buf.consume(n);
    auto v = boost::json::parse(line).as_object();
    co_return SessionDescription{std::string(v.at("type").as_string()),
                                 std::string(v.at("sdp").as_string())};
  }

  asio::awaitable<void> write_description(const SessionDescription& d) {
    // Serializing escapes the line breaks inside the SDP, so the only real newline is the one that
    // ends the message. The string lives in the coroutine frame until the write is done.
    std::string line =
        boost::json::serialize(boost::json::object{{"type", d.type}, {"sdp", d.sdp}}) + "\n";
    co_await asio::async_write(in, asio::buffer(line), asio::use_awaitable);
  }
};

class RtcInterop : public ::testing::TestWithParam<bool> {};

TEST_P(RtcInterop, TextAndSixtyKibibytesBothWays) {
  if (!aiortc_available()) GTEST_SKIP() << "python3-aiortc is not installed";
  const bool we_offer = GetParam();
  asio::io_context io;
  Child child(io, we_offer ? "answer" : "offer");
  auto pc = std::make_shared<PeerConnection>(io, loopback_config());

  std::shared_ptr<DataChannel> ch;
  bool open = false;
  std::vector<Message> got;
  auto attach = [&](std::shared_ptr<DataChannel> c) {
    ch = c;
    c->on_open([&] { open = true; });
    c->on_message([&](Message m) { got.push_back(std::move(m)); });
    // A channel that is already open when attached sets the flag here, without waiting for a later
    // on_open call.
    if (c->readyState() == "open") open = true;
  };
  // The offerer creates the channel before its offer, so that the offer has a data section to
  // negotiate; the answerer receives the channel through the callback.
  if (we_offer)
    attach(pc->createDataChannel("tarvel", true));
  else
    pc->on_datachannel(attach);

  run_task(io, [&]() -> asio::awaitable<void> {
    if (we_offer) {
      co_await pc->setLocalDescription(co_await pc->createOffer());
      // One description goes each way and no candidates are passed separately, so the text is
      // taken from localDescription() once it has been set.
      co_await child.write_description(*pc->localDescription());
      co_await pc->setRemoteDescription(co_await child.read_description());
    } else {
      co_await pc->setRemoteDescription(co_await child.read_description());
      co_await pc->setLocalDescription(co_await pc->createAnswer());
      co_await child.write_description(*pc->localDescription());
    }
  }());
  ASSERT_TRUE(run_until(
      io, [&] { return open; }, std::chrono::seconds(30)))
      << pc->connectionState();
  EXPECT_EQ(ch->label(), "tarvel");

  std::vector<std::byte> blob(60 * 1024);
  // Gives 3, 10, 17 and so on through all 256 values before repeating, so shifted or altered bytes
  // show up in the comparison.
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = std::byte((i * 7 + 3) & 0xff);
  ch->send("ping");
  ch->send(std::span<const std::byte>(blob));
  // The script's greeting, the text with "echo:" in front, and the blob returned unchanged, in
  // that order.
  ASSERT_TRUE(run_until(
      io, [&] { return got.size() >= 3; }, std::chrono::seconds(30)));
  EXPECT_EQ(std::get<std::string>(got[0]), "hello from aiortc");
  EXPECT_EQ(std::get<std::string>(got[1]), "echo:ping");
  ASSERT_TRUE(std::holds_alternative<std::vector<std::byte> >(got[2]));
  EXPECT_EQ(std::get<std::vector<std::byte> >(got[2]), blob);
  ch->send("bye");
  // Gives the loop time for pending work such as "bye" before the connection closes.
  io.run_for(std::chrono::milliseconds(50));
  pc->close();
}

INSTANTIATE_TEST_SUITE_P(Roles, RtcInterop, ::testing::Values(true, false), [](const auto& info) {
  return info.param ? std::string("WeOffer") : std::string("WeAnswer");
});

}  // namespace
}  // namespace tarvel::rtc
#endif
