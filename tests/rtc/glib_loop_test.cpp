// The GLib context driven from the Asio thread, in both ways the platforms use.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <thread>

#include <boost/asio/ip/udp.hpp>

#include "rtc/glib_loop.hpp"
#include "rtc/rtc_loop.hpp"

namespace tarvel::rtc {
namespace {

using testing::run_until;

class RtcGlibLoop : public ::testing::TestWithParam<bool> {
 protected:
  std::shared_ptr<GlibLoop> make(boost::asio::io_context& io) {
    // The parameter picks the way of driving GLib, and the tests expect the same behaviour from
    // both.
    return GetParam() ? GlibLoop::create_threaded(io) : GlibLoop::create(io);
  }
};

// Target of a one-shot callback. It holds a count and the calling thread, and must outlive the
// source that points to it.
struct Flag {
  std::thread::id thread;
  int count = 0;
  static gboolean once(gpointer p) {
    auto* f = static_cast<Flag*>(p);
    f->thread = std::this_thread::get_id();
    ++f->count;
    // Removes the source after its first run, so a count of 1 is final.
    return G_SOURCE_REMOVE;
  }
};

TEST_P(RtcGlibLoop, TimeoutAndSocketSourcesRunOnTheAsioThread) {
  boost::asio::io_context io;
  auto loop = make(io);
  Flag timeout;
  GSource* t = g_timeout_source_new(20);
  g_source_set_callback(t, &Flag::once, &timeout, nullptr);
  g_source_attach(t, loop->context());
  // The context took its own reference when the source was attached, so the local one can go.
  g_source_unref(t);

  GError* err = nullptr;
  GSocket* sock =
      g_socket_new(G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM, G_SOCKET_PROTOCOL_UDP, &err);
  ASSERT_TRUE(sock) << err->message;
  GInetAddress* lo = g_inet_address_new_loopback(G_SOCKET_FAMILY_IPV4);
  // Port 0 lets the system choose a free port, which is read back below for the sender.
  GSocketAddress* any = g_inet_socket_address_new(lo, 0);
  ASSERT_TRUE(g_socket_bind(sock, any, TRUE, &err));
  g_object_unref(any);
  g_object_unref(lo);
  auto* local = G_INET_SOCKET_ADDRESS(g_socket_get_local_address(sock, &err));
  auto port = g_inet_socket_address_get_port(local);
  g_object_unref(local);
  struct Reader {
    std::thread::id thread;
    std::string got;
  } reader;
  GSource* s = g_socket_create_source(sock, G_IO_IN, nullptr);
  // The unary plus turns the lambda into a plain function pointer, which the macro can cast. GLib
  // calls a socket source with the socket and condition before the user data, so the signature
  // differs from Flag::once.
  g_source_set_callback(s, G_SOURCE_FUNC(+[](GSocket* so, GIOCondition, gpointer p) -> gboolean {
                          auto* r = static_cast<Reader*>(p);
                          char buf[64];
                          gssize n = g_socket_receive(so, buf, sizeof buf, nullptr, nullptr);
                          if (n > 0) r->got.append(buf, static_cast<std::size_t>(n));
                          r->thread = std::this_thread::get_id();
                          // Keeps the source attached for further datagrams.
                          return G_SOURCE_CONTINUE;
                        }),
                        &reader, nullptr);
  g_source_attach(s, loop->context());
  g_source_unref(s);
  loop->wake();

  boost::asio::ip::udp::socket sender(io, boost::asio::ip::udp::v4());
  // The receiving socket is already bound, so the datagram can wait in its queue until the loop
  // reads it.
  sender.send_to(boost::asio::buffer(std::string("ping")),
                 {boost::asio::ip::make_address("127.0.0.1"), port});
  ASSERT_TRUE(run_until(io, [&] { return timeout.count == 1 && reader.got == "ping"; }));
  // run_until drives io on this thread, so equal ids show that the callbacks run here, even when
  // GLib is driven by the threaded way.
  EXPECT_TRUE(timeout.thread == std::this_thread::get_id());
  EXPECT_TRUE(reader.thread == std::this_thread::get_id());
  // The reader source is still attached, so the loop is stopped before the socket and the reader
  // go away.
  loop->stop();
  g_object_unref(sock);
}

// A source added from outside the loop's dispatch runs once the loop is woken; GLib would not
// notice it on its own while the loop waits with no timeout.
TEST_P(RtcGlibLoop, SourceAddedFromOutsideRunsAfterWake) {
  boost::asio::io_context io;
  auto loop = make(io);
  io.run_for(std::chrono::milliseconds(20));  // the loop now waits with nothing to do
  Flag idle;
  GSource* i = g_idle_source_new();
  g_source_set_callback(i, &Flag::once, &idle, nullptr);
  g_source_attach(i, loop->context());
  g_source_unref(i);
  loop->wake();
  ASSERT_TRUE(run_until(io, [&] { return idle.count == 1; }));
  EXPECT_TRUE(idle.thread == std::this_thread::get_id());
}

TEST_P(RtcGlibLoop, DroppedWhileWaitingIsSafe) {
  boost::asio::io_context io;
  {
    auto loop = make(io);
    // Long enough for the loop to begin waiting, so that leaving the scope drops it in the middle
    // of a wait while io lives on.
    io.run_for(std::chrono::milliseconds(10));
  }
  io.run_for(std::chrono::milliseconds(10));  // late completions find nothing
  SUCCEED();
}

INSTANTIATE_TEST_SUITE_P(Ways, RtcGlibLoop, ::testing::Values(false, true), [](const auto& info) {
  return info.param ? std::string("Threaded") : std::string("Native");
});

TEST(RtcGlibLoopShared, OneLoopPerIoContextWhileHeld) {
  boost::asio::io_context io, other;
  auto a = GlibLoop::shared(io);
  // Both calls must give the same loop while a holds it, and another io_context must get a
  // different one.
  EXPECT_EQ(GlibLoop::shared(io), a);
  EXPECT_NE(GlibLoop::shared(other), a);
  // Drops the last reference. The loop obtained next is judged by whether it runs a timer, not by
  // its address, since a new object may reuse the old one's memory.
  a.reset();
  auto again = GlibLoop::shared(io);
  Flag timeout;
  GSource* t = g_timeout_source_new(1);
  g_source_set_callback(t, &Flag::once, &timeout, nullptr);
  g_source_attach(t, again->context());
  g_source_unref(t);
  again->wake();
  EXPECT_TRUE(run_until(io, [&] { return timeout.count == 1; }));
}

}  // namespace
}  // namespace tarvel::rtc
