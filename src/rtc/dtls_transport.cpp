/*
 * Runs one DTLS 1.2 session over memory instead of a socket: received datagrams wait in an inbox,
 * a custom BIO feeds them to OpenSSL, and what OpenSSL writes goes straight out through the send
 * callback. receive() steps the handshake until it is done and then drains application records;
 * start() makes the client's first step, and a timer drives OpenSSL's retransmissions in between.
 * Flags for done, failed and closed decide what a call may still do, and at most one of failure
 * and closure is reported. The session sits behind a shared pointer so that it outlives a callback
 * that drops the transport.
 */
#include "rtc/dtls_transport.hpp"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "rtc/certificate.hpp"

namespace tarvel::rtc {

namespace asio = boost::asio;

namespace {

// Room for the DTLS and UDP headers below a usual path MTU.
constexpr long kDtlsMtu = 1400;
// Retransmission backs off to at most the standard's ceiling.
constexpr unsigned kMaxRetransmitUs = 60'000'000;

std::string ssl_error_text() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    if (!out.empty()) out += "; ";
    out += buf;
  }
  return out.empty() ? "unknown error" : out;
}

}  // namespace

struct DtlsTransport::Impl : std::enable_shared_from_this<Impl> {
  Impl(asio::io_context& io) : timer(io) {}

  asio::steady_timer timer;
  std::shared_ptr<const Certificate> cert;
  bool client = false;
  // fp is compared as exact text with what certificate_fingerprint returns, so both must use the
  // same spelling.
  std::string fp_alg, fp;
  Callbacks cb;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  std::deque<std::vector<std::uint8_t>> inbox;
  std::vector<std::uint8_t> read_buffer = std::vector<std::uint8_t>(1 << 16);
  unsigned first_retransmit_us = 1'000'000;
  bool handshake_done = false;
  bool failed = false;
  bool closed = false;

  ~Impl() {
    if (ssl) SSL_free(ssl);  // frees the BIO too
    if (ctx) SSL_CTX_free(ctx);
  }

  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tarvel-dgram");
      BIO_meth_set_write(bm, [](BIO* b, const char* data, int len) -> int {
        auto* self = static_cast<Impl*>(BIO_get_data(b));
        if (self && self->cb.send_datagram && len > 0)
          self->cb.send_datagram(
              {reinterpret_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len)});
        // Reports success even when no callback took the bytes: to OpenSSL the datagram is then
        // simply lost on the way, which DTLS can bear.
        return len;
      });
      BIO_meth_set_read(bm, [](BIO* b, char* data, int len) -> int {
        auto* self = static_cast<Impl*>(BIO_get_data(b));
        BIO_clear_retry_flags(b);
        if (!self || self->inbox.empty()) {
          // Without the retry flag SSL_get_error would read the -1 as a hard I/O error instead of
          // WANT_READ, and an empty inbox would end the session.
          BIO_set_retry_read(b);
          return -1;
        }
        auto& d = self->inbox.front();
        // A datagram longer than OpenSSL's buffer is cut and its tail goes with pop_front, as on a
        // UDP socket: 1,500 bytes into room for 1,400 give 1,400.
        int n = static_cast<int>(std::min<std::size_t>(d.size(), static_cast<std::size_t>(len)));
        std::copy_n(d.data(), n, data);
        self->inbox.pop_front();
        return n;
      });
      BIO_meth_set_ctrl(bm, [](BIO*, int cmd, long, void*) -> long {
        // Flush must answer 1, or OpenSSL takes a finished flight as still waiting to be written.
        switch (cmd) {
          case BIO_CTRL_FLUSH:
          case BIO_CTRL_DGRAM_SET_CONNECTED: return 1;
          case BIO_CTRL_DGRAM_QUERY_MTU: return kDtlsMtu;
          default: return 0;
        }
      });
      BIO_meth_set_create(bm, [](BIO* b) -> int {
        BIO_set_init(b, 1);
        return 1;
      });
      return bm;
    }();
    return m;
  }

  void setup() {
    ctx = SSL_CTX_new(DTLS_method());
    if (!ctx) throw std::runtime_error("DTLS: " + ssl_error_text());
    SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION);
    SSL_CTX_set_cipher_list(
        ctx,
        "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
        "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES128-GCM-SHA256:"
        "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA");
    // Peers that also carry media expect the SRTP extension; offering it costs nothing.
    SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM");
    if (SSL_CTX_use_certificate(ctx, cert->x509) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, cert->key) != 1)
      throw std::runtime_error("DTLS: " + ssl_error_text());
    // Self-signed on both sides: the chain means nothing, the fingerprint the description
    // announced decides. Checking it here makes a mismatch fail the handshake on both sides.
    SSL_CTX_set_verify(
        ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, [](int, X509_STORE_CTX* store) {
          // Depth 0 is the peer's own certificate; issuers above it pass without a look. The
          // result for depth 0 replaces OpenSSL's own verdict, which would refuse a self-signed
          // certificate.
          if (X509_STORE_CTX_get_error_depth(store) != 0) return 1;
          auto* s = static_cast<SSL*>(
              X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
          auto* self = s ? static_cast<Impl*>(SSL_get_app_data(s)) : nullptr;
          if (!self) return 0;
          std::string got =
              certificate_fingerprint(X509_STORE_CTX_get_current_cert(store), self->fp_alg);
          return !got.empty() && got == self->fp ? 1 : 0;
        });
    ssl = SSL_new(ctx);
    if (!ssl) throw std::runtime_error("DTLS: " + ssl_error_text());
    // The verify and timer callbacks find the session through this pointer, so it must be set
    // before the first handshake step.
    SSL_set_app_data(ssl, this);
    // OpenSSL asks with 0 when a flight starts its timer, else with the timeout that expired.
    DTLS_set_timer_cb(ssl, [](SSL* s, unsigned int current_us) -> unsigned int {
      auto* self = static_cast<Impl*>(SSL_get_app_data(s));
      if (current_us == 0) return self ? self->first_retransmit_us : 1'000'000;
      // Starting from 1 s, the waits run 2, 4, 8, 16 and 32 s, then 60 s instead of 64.
      return std::min(current_us * 2, kMaxRetransmitUs);
    });
    SSL_set_options(ssl, SSL_OP_NO_QUERY_MTU);
    SSL_set_mtu(ssl, kDtlsMtu);
    BIO* bio = BIO_new(method());
    BIO_set_data(bio, this);
    // One BIO serves both directions; passing it twice hands over a single reference, which
    // SSL_free releases.
    SSL_set_bio(ssl, bio, bio);
    if (client)
      SSL_set_connect_state(ssl);
    else
      SSL_set_accept_state(ssl);
  }

  // Reports the first failure. The flag is set before the callback, so a call back into the
  // transport already finds it failed.
  void fail(std::string why) {
    if (failed || closed) return;
    failed = true;
    timer.cancel();
    if (cb.on_failed) cb.on_failed(std::move(why));
  }

  // Copies OpenSSL's retransmission deadline to the Asio timer. A new expiry cancels the earlier
  // wait, so at most one is live; with no flight awaiting an answer there is no deadline and
  // nothing is armed.
  void arm_timer() {
    timeval tv{};
    if (!DTLSv1_get_timeout(ssl, &tv)) return;
    timer.expires_after(std::chrono::seconds(tv.tv_sec) + std::chrono::microseconds(tv.tv_usec));
    timer.async_wait([w = weak_from_this()](boost::system::error_code ec) {
      auto self = w.lock();
      if (!self || ec || self->handshake_done || self->failed || self->closed) return;
      if (DTLSv1_handle_timeout(self->ssl) < 0) {
        self->fail("DTLS handshake timed out");
        return;
      }
      self->arm_timer();
    });
  }

  void step_handshake() {
    // SSL_get_error also looks at the thread's error queue, so an error left there by other
    // OpenSSL work would turn a plain WANT_READ into a failure.
    ERR_clear_error();
    int r = SSL_do_handshake(ssl);
    if (r == 1) {
      // Set before on_connected runs, because its handler may call send() at once and send()
      // refuses until this is true.
      handshake_done = true;
      timer.cancel();
      X509* peer = SSL_get1_peer_certificate(ssl);
      std::string got = certificate_fingerprint(peer, fp_alg);
      X509_free(peer);
      if (got.empty() || got != fp) {
        fail("DTLS: remote certificate does not match the fingerprint");
        return;
      }
      if (cb.on_connected) cb.on_connected();
      return;
    }
    int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      arm_timer();
      return;
    }
    fail("DTLS handshake failed: " + ssl_error_text());
  }

  // Delivers records until OpenSSL has no more. The span given to on_data points into read_buffer
  // and holds until the next SSL_read, so a receiver that keeps the bytes must copy them.
  void read_all() {
    auto& buf = read_buffer;
    ERR_clear_error();
    for (;;) {
      if (failed || closed) return;
      int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      if (n > 0) {
        if (cb.on_data) cb.on_data({buf.data(), static_cast<std::size_t>(n)});
        continue;
      }
      int e = SSL_get_error(ssl, n);
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) return;
      if (e == SSL_ERROR_ZERO_RETURN) {
        closed = true;
        if (cb.on_closed) cb.on_closed();
        return;
      }
      // A record that fails to decrypt is dropped by DTLS itself; anything else ends us.
      fail("DTLS read failed: " + ssl_error_text());
      return;
    }
  }
};

DtlsTransport::DtlsTransport(asio::io_context& io, std::shared_ptr<const Certificate> cert,
                             bool client, std::string remote_fingerprint_algorithm,
                             std::string remote_fingerprint, Callbacks callbacks)
    : impl_(std::make_shared<Impl>(io)) {
  impl_->cert = std::move(cert);
  impl_->client = client;
  impl_->fp_alg = std::move(remote_fingerprint_algorithm);
  impl_->fp = std::move(remote_fingerprint);
  impl_->cb = std::move(callbacks);
  impl_->setup();
}

DtlsTransport::~DtlsTransport() {
  impl_->timer.cancel();
  // receive() may still hold the session further up the stack; emptying the callbacks keeps it
  // from reaching an owner that is going away.
  impl_->cb = {};
}

void DtlsTransport::set_first_retransmission(std::chrono::milliseconds timeout) {
  // 200 ms becomes 200,000 µs. The clamp to between 1 ms and 60 s keeps a zero or negative timeout
  // away from OpenSSL and makes the cast to unsigned fit.
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  impl_->first_retransmit_us =
      static_cast<unsigned>(std::clamp<long long>(us, 1000, kMaxRetransmitUs));
}

void DtlsTransport::start() {
  if (impl_->client && !impl_->handshake_done && !impl_->failed) impl_->step_handshake();
}

void DtlsTransport::receive(std::span<const std::uint8_t> datagram) {
  auto keep = impl_;  // a callback may drop the transport
  if (keep->failed || keep->closed) return;
  keep->inbox.emplace_back(datagram.begin(), datagram.end());
  if (!keep->handshake_done) {
    keep->step_handshake();
    // Datagrams the handshake left unread are dropped here, so none is taken for fresh input
    // later; a lost flight is sent again by the peer.
    if (!keep->handshake_done) {
      keep->inbox.clear();
      return;
    }
  }
  keep->read_all();
  keep->inbox.clear();
}

bool DtlsTransport::send(std::span<const std::uint8_t> data) {
  if (!impl_->handshake_done || impl_->failed || impl_->closed) return false;
  if (SSL_write(impl_->ssl, data.data(), static_cast<int>(data.size())) > 0) return true;
  ERR_clear_error();
  return false;
}

void DtlsTransport::close() {
  if (impl_->closed) return;
  // SSL_shutdown is an error in the middle of a handshake, so close_notify goes out for an
  // established session alone. The peer's answer is not awaited.
  if (impl_->handshake_done && !impl_->failed) SSL_shutdown(impl_->ssl);
  impl_->closed = true;
  impl_->timer.cancel();
}

bool DtlsTransport::connected() const {
  return impl_->handshake_done && !impl_->failed && !impl_->closed;
}

}  // namespace tarvel::rtc
