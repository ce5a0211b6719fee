#include "rtc/sctp_transport.hpp"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <arpa/inet.h>
#endif
#include <usrsctp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace tarvel::rtc {

namespace asio = boost::asio;

namespace {

// Each piece handed to usrsctp must fit its send buffer; 64 KiB pieces keep it busy.
constexpr std::size_t kPiece = 64 * 1024;
constexpr int kSocketBuffer = 4 * 1024 * 1024;
// SCTP packets ride in DTLS records inside UDP: stay below the usual 1280-byte minimum path MTU.
constexpr std::uint32_t kPathMtu = 1200;
// Larger packets once the path has shown it carries them (fewer packets per message, and a window
// that grows back faster after a loss): the first COOKIE ECHO goes out padded to this size (a PAD
// chunk, RFC 4820, which peers skip), and the size stays only when a COOKIE ACK answers that one.
// (Padding the INIT instead would swell the peer's INIT ACK and our COOKIE ECHO, which carry it in
// the cookie, beyond the size tried.) Room for DTLS, UDP and IPv6 headers within 1500 bytes.
constexpr std::uint32_t kProbedMtu = 1400;
// usrsctp has no "next timer" call: its timers are driven often while it has work (data in flight
// or queued, a SACK owed, a handshake or reset going on), and seldom on an idle association, whose
// only timer is the heartbeat.
constexpr auto kBusyTick = std::chrono::milliseconds(10);
constexpr auto kIdleTick = std::chrono::milliseconds(500);
// Input may leave a delayed SACK to send (usrsctp's delayed-SACK time is 20 ms).
constexpr auto kAfterInput = std::chrono::milliseconds(25);

int conn_output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t);

// The SCTP checksum (CRC32c) costs usrsctp more than a tenth of the receiving side's time in
// software. Packets travel inside DTLS records, whose authentication already rejects any change,
// so where the CPU has a CRC32c instruction we skip the check on input and compute the checksum
// for output ourselves (peers still verify it).
bool hardware_crc = false;

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc32c_hw(const std::uint8_t* p, std::size_t n) {
  std::uint64_t c = 0xffffffffu;
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<std::uint32_t>(c);
  while (n--) c32 = _mm_crc32_u8(c32, *p++);
  return ~c32;
}
#endif

void fill_checksum(std::uint8_t* packet, std::size_t length) {
#if defined(__x86_64__)
  if (length < 12) return;
  std::memset(packet + 8, 0, 4);
  std::uint32_t crc = crc32c_hw(packet, length);
  // Stored least significant byte first (RFC 9260, appendix A).
  for (int i = 0; i < 4; ++i) packet[8 + i] = static_cast<std::uint8_t>(crc >> (8 * i));
#else
  (void)packet;
  (void)length;
#endif
}

// usrsctp is process-wide; transports find themselves by the id they registered as address.
std::mutex registry_mutex;
std::map<std::uintptr_t, SctpTransport::Impl*> registry;
std::uintptr_t next_id = 1;

void init_usrsctp_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    usrsctp_init_nothreads(0, conn_output, nullptr);
#if defined(__x86_64__)
    __builtin_cpu_init();
    hardware_crc = __builtin_cpu_supports("sse4.2");
#endif
    if (hardware_crc) usrsctp_enable_crc32c_offload();
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_nr_outgoing_streams_default(1024);
    // The default of 512 queued chunks caps the receive window far below the socket buffer.
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(64 * 1024);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    // A lost packet should cost a fraction of a second, not the standard full second.
    usrsctp_sysctl_set_sctp_rto_min_default(200);
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_heartbeat_interval_default(10000);
    usrsctp_sysctl_set_sctp_initial_cwnd(10);  // packets, as TCP starts nowadays
  });
}

// usrsctp_handle_timers takes the time since its last call; several transports drive it, so the
// clock is shared.
void drive_timers() {
  using clock = std::chrono::steady_clock;
  static std::mutex m;
  static clock::time_point last = clock::now();
  std::uint32_t elapsed;
  {
    std::lock_guard lock(m);
    auto now = clock::now();
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - last);
    if (ms.count() <= 0) return;
    last += ms;
    elapsed = static_cast<std::uint32_t>(ms.count());
  }
  usrsctp_handle_timers(elapsed);
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

struct Incoming {
  bool notification = false;
  std::uint16_t sid = 0;
  std::uint32_t ppid = 0;
  bool eor = false;
  std::unique_ptr<std::uint8_t, FreeDeleter> data;
  std::size_t len = 0;
};

struct Outgoing {
  std::uint16_t sid;
  std::uint32_t ppid;
  bool unordered;
  std::vector<std::byte> data;
  std::size_t offset = 0;
};

// Messages coming up in pieces that may reserve the whole limit at once; the others grow by
// doubling. Bounds what a peer that starts a message on every stream makes this side reserve.
constexpr int kFullReservations = 4;

// A message coming up in pieces, assembled in place.
struct Partial {
  std::uint32_t ppid = 0;
  std::vector<std::byte> data;
  std::size_t size = 0;  // bytes seen, kept or not
  bool too_large = false;
  bool full_reservation = false;
};

}  // namespace

struct SctpTransport::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(asio::io_context& io) : timer(io) {}

  asio::steady_timer timer;
  Callbacks cb;
  std::uint16_t local_port = 5000, remote_port = 5000;
  std::size_t max_incoming = 0;
  std::uintptr_t id = 0;
  struct socket* sock = nullptr;
  bool is_connected = false;
  bool is_closed = false;
  bool writable = false;
  std::deque<Incoming> inbox;
  std::deque<Outgoing> outbox;
  std::map<std::uint16_t, std::size_t> buffered;
  std::map<std::uint16_t, Partial> partial;
  int full_reservations = 0;
  std::set<std::uint16_t> pending_resets;
  int depth = 0;             // > 0 while inside a usrsctp call
  bool probing_mtu = false;  // the association starts with kProbedMtu until the COOKIE ACK decides
  int cookie_echoes_sent = 0;
  bool probe_answered = false;
  // Up by the peer's COOKIE ECHO while ours may still be answered: data waits for the answer.
  bool awaiting_probe = false;
  std::chrono::milliseconds probe_wait{1000};
  std::chrono::steady_clock::time_point probe_deadline;
  bool ticking = false;
  std::chrono::steady_clock::time_point tick_due;
  bool input_since_tick = false;

  void* addr() const { return reinterpret_cast<void*>(id); }

  static int on_receive(struct socket*, union sctp_sockstore, void* data, std::size_t len,
                        struct sctp_rcvinfo info, int flags, void* ulp) {
    std::unique_ptr<std::uint8_t, FreeDeleter> owned(static_cast<std::uint8_t*>(data));
    Impl* self = lookup(reinterpret_cast<std::uintptr_t>(ulp));
    if (!self || !data) return 1;
    Incoming in;
    in.notification = (flags & MSG_NOTIFICATION) != 0;
    in.sid = info.rcv_sid;
    in.ppid = ntohl(info.rcv_ppid);
    in.eor = (flags & MSG_EOR) != 0;
    in.data = std::move(owned);
    in.len = len;
    self->inbox.push_back(std::move(in));
    return 1;
  }

  static int on_writable(struct socket*, std::uint32_t, void* ulp) {
    if (Impl* self = lookup(reinterpret_cast<std::uintptr_t>(ulp))) self->writable = true;
    return 0;
  }

  static Impl* lookup(std::uintptr_t id) {
    std::lock_guard lock(registry_mutex);
    auto it = registry.find(id);
    return it == registry.end() ? nullptr : it->second;
  }

  template <typename T>
  void setopt(int level, int name, const T& value) {
    usrsctp_setsockopt(sock, level, name, &value, sizeof value);
  }

  void open_socket() {
    init_usrsctp_once();
    {
      std::lock_guard lock(registry_mutex);
      id = next_id++;
      registry[id] = this;
    }
    usrsctp_register_address(addr());
    sock = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, &Impl::on_receive, &Impl::on_writable,
                          static_cast<std::uint32_t>(kPiece), addr());
    if (!sock)
      throw std::runtime_error("SCTP: usrsctp_socket failed: " + std::string(std::strerror(errno)));
    usrsctp_set_non_blocking(sock, 1);
    linger lg{1, 0};  // closing aborts: the peer learns of it at once
    setopt(SOL_SOCKET, SO_LINGER, lg);
    setopt(SOL_SOCKET, SO_RCVBUF, kSocketBuffer);
    setopt(SOL_SOCKET, SO_SNDBUF, kSocketBuffer);
    int on = 1;
    setopt(IPPROTO_SCTP, SCTP_RECVRCVINFO, on);
    setopt(IPPROTO_SCTP, SCTP_EXPLICIT_EOR, on);
    setopt(IPPROTO_SCTP, SCTP_NODELAY, on);
    // Large messages come up in pieces instead of having to fit the receive buffer whole.
    std::uint32_t pd_point = kPiece;
    setopt(IPPROTO_SCTP, SCTP_PARTIAL_DELIVERY_POINT, pd_point);
    sctp_assoc_value reset{SCTP_ALL_ASSOC, SCTP_ENABLE_RESET_STREAM_REQ};
    setopt(IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, reset);
    sctp_initmsg init{};
    init.sinit_num_ostreams = 1024;
    init.sinit_max_instreams = 1024;
    setopt(IPPROTO_SCTP, SCTP_INITMSG, init);
    sctp_rtoinfo rto{};
    rto.srto_initial = 1000;
    rto.srto_min = 200;
    rto.srto_max = 10000;
    setopt(IPPROTO_SCTP, SCTP_RTOINFO, rto);
    sctp_paddrparams pp{};
    pp.spp_flags = SPP_PMTUD_DISABLE;
    // The padded INIT needs our own checksum over the changed packet.
    probing_mtu = hardware_crc;
    pp.spp_pathmtu = probing_mtu ? kProbedMtu : kPathMtu;
    setopt(IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, pp);
    for (std::uint16_t type :
         {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SHUTDOWN_EVENT, SCTP_REMOTE_ERROR}) {
      sctp_event ev{};
      ev.se_assoc_id = SCTP_ALL_ASSOC;
      ev.se_type = type;
      ev.se_on = 1;
      setopt(IPPROTO_SCTP, SCTP_EVENT, ev);
    }
    sockaddr_conn local{};
    local.sconn_family = AF_CONN;
    local.sconn_port = htons(local_port);
    local.sconn_addr = addr();
    if (usrsctp_bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
      throw std::runtime_error("SCTP: bind failed: " + std::string(std::strerror(errno)));
  }

  // Drives usrsctp's timers `after` from now, unless a drive is due sooner already.
  void arm(std::chrono::milliseconds after) {
    using clock = std::chrono::steady_clock;
    auto now = clock::now();
    auto due = now + after;
    if (after >= kIdleTick) {
      // Idle drives of every association fall on one grid and so share a wake-up; one drive
      // serves all of them.
      auto grid = std::chrono::duration_cast<clock::duration>(kIdleTick);
      due = clock::time_point((now.time_since_epoch() / grid + 1) * grid);
    }
    if (is_closed || (ticking && due >= tick_due)) return;
    ticking = true;
    tick_due = due;
    timer.expires_at(due);
    timer.async_wait([w = weak_from_this(), due](boost::system::error_code ec) {
      if (ec) return;
      auto self = w.lock();
      if (!self || self->is_closed || self->tick_due != due) return;
      self->ticking = false;
      try {
        drive_timers();
        // Timers may have queued work for any transport; this one also retries stream resets.
        self->after_call();
      } catch (const std::exception& e) {
        self->end(std::string("SCTP failed: ") +
                  e.what());  // e.g. out of memory: this association only
        return;
      }
      bool input = std::exchange(self->input_since_tick, false);
      self->arm(self->busy() ? kBusyTick : input ? kAfterInput : kIdleTick);
    });
  }

  bool busy() {
    if (is_closed || !sock) return false;
    if (!is_connected || !outbox.empty() || !pending_resets.empty()) return true;
    sctp_status status{};
    socklen_t len = sizeof status;
    if (usrsctp_getsockopt(sock, IPPROTO_SCTP, SCTP_STATUS, &status, &len) != 0) return true;
    return status.sstat_unackdata > 0 || status.sstat_penddata > 0;
  }

  // Runs what usrsctp reported during a call, outside of it.
  void after_call() {
    if (depth > 0) return;
    auto keep = shared_from_this();
    // Our COOKIE ECHO went out again (the padded one was lost) or its answer is overdue.
    if (awaiting_probe &&
        (cookie_echoes_sent > 1 || std::chrono::steady_clock::now() >= probe_deadline))
      shrink_mtu();
    while (!inbox.empty() && !is_closed) {
      Incoming in = std::move(inbox.front());
      inbox.pop_front();
      if (in.notification)
        handle_notification(in);
      else
        handle_data(in);
    }
    if (is_closed) return;
    if (writable || !outbox.empty() || !pending_resets.empty()) {
      writable = false;
      flush();
    }
  }

  void handle_notification(const Incoming& in) {
    if (in.len < sizeof(sctp_notification::sctp_tlv)) return;
    const auto* n = reinterpret_cast<const sctp_notification*>(in.data.get());
    switch (n->sn_header.sn_type) {
      case SCTP_ASSOC_CHANGE: {
        if (in.len < sizeof(sctp_assoc_change)) return;
        auto state = n->sn_assoc_change.sac_state;
        if (state == SCTP_COMM_UP || state == SCTP_RESTART) {
          if (!is_connected) {
            is_connected = true;
            settle_mtu();
            if (cb.on_connected) cb.on_connected();
          }
        } else if (state == SCTP_COMM_LOST || state == SCTP_SHUTDOWN_COMP ||
                   state == SCTP_CANT_STR_ASSOC) {
          const char* what = state == SCTP_CANT_STR_ASSOC ? "could not start"
                             : state == SCTP_COMM_LOST    ? "lost"
                                                          : "shut down";
          end("SCTP association " + std::string(what) + " (cause " +
              std::to_string(n->sn_assoc_change.sac_error) + ")");
        }
        break;
      }
      case SCTP_SHUTDOWN_EVENT: end("SCTP association shut down by the peer"); break;
      case SCTP_STREAM_RESET_EVENT: {
        const auto& ev = n->sn_strreset_event;
        if (in.len < sizeof(sctp_stream_reset_event) ||
            ev.strreset_length < sizeof(sctp_stream_reset_event) || ev.strreset_length > in.len)
          return;
        if (ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED)) return;
        if (!(ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN)) return;
        std::size_t count =
            (ev.strreset_length - sizeof(sctp_stream_reset_event)) / sizeof(std::uint16_t);
        std::vector<std::uint16_t> sids(ev.strreset_stream_list, ev.strreset_stream_list + count);
        for (auto sid : sids) {
          drop_partial(sid);
          if (cb.on_incoming_reset) cb.on_incoming_reset(sid);
          if (is_closed) return;
        }
        break;
      }
      default: break;
    }
  }

  void handle_data(Incoming& in) {
    Partial& p = partial[in.sid];
    if (p.size == 0 && !p.too_large) p.ppid = in.ppid;
    p.size += in.len;
    if (p.size > max_incoming) {
      p.too_large = true;
      p.data = {};
    } else if (!p.too_large) {
      // A message in one piece takes just its size. One that comes in pieces reserves the limit at
      // once: it is never copied as it grows, and the pages of so large a block are backed only as
      // they are written, so it costs no memory beyond its own size.
      if (p.data.capacity() < p.size) {
        if (in.eor && p.data.empty()) {
          p.data.reserve(p.size);
        } else if (p.data.empty() && full_reservations < kFullReservations) {
          p.data.reserve(max_incoming);
          p.full_reservation = true;
          ++full_reservations;
        } else {
          p.data.reserve(std::min(std::max(p.size, 2 * p.data.capacity()), max_incoming));
        }
      }
      auto* b = reinterpret_cast<const std::byte*>(in.data.get());
      p.data.insert(p.data.end(), b, b + in.len);
      in.data.reset();
    }
    if (!in.eor) return;
    Partial done = std::move(p);
    drop_partial(in.sid);
    if (done.too_large) {
      if (cb.on_message_too_large) cb.on_message_too_large(in.sid, done.size);
      return;
    }
    if (cb.on_message) cb.on_message(in.sid, done.ppid, std::move(done.data));
  }

  void drop_partial(std::uint16_t sid) {
    auto it = partial.find(sid);
    if (it == partial.end()) return;
    if (it->second.full_reservation) --full_reservations;
    partial.erase(it);
  }

  void flush() {
    while (!outbox.empty() && is_connected && !is_closed && !awaiting_probe) {
      Outgoing& m = outbox.front();
      std::size_t n = (std::min)(kPiece, m.data.size() - m.offset);  // <winsock2.h> may define min
      bool last = m.offset + n == m.data.size();
      sctp_sndinfo info{};
      info.snd_sid = m.sid;
      info.snd_ppid = htonl(m.ppid);
      info.snd_flags =
          static_cast<std::uint16_t>((last ? SCTP_EOR : 0) | (m.unordered ? SCTP_UNORDERED : 0));
      ++depth;
      ssize_t r = usrsctp_sendv(sock, m.data.data() + m.offset, n, nullptr, 0, &info, sizeof info,
                                SCTP_SENDV_SNDINFO, 0);
      int err = errno;
      --depth;
      if (r < 0 && (err == EWOULDBLOCK || err == EAGAIN)) break;
      if (r == 0) break;  // usrsctp sometimes says 0 where it means "would block"
      if (r < 0) {
        end("SCTP send failed: " + std::string(std::strerror(err)));
        return;
      }
      m.offset += static_cast<std::size_t>(r);
      buffered[m.sid] -= static_cast<std::size_t>(r);
      if (m.offset == m.data.size()) {
        std::uint16_t sid = m.sid;
        outbox.pop_front();
        if (cb.on_sent) cb.on_sent(sid);
      }
    }
    try_resets();
    // Input that arrived during the sends (usrsctp may have reported some) is handled next time.
  }

  void try_resets() {
    if (!is_connected || is_closed) return;
    for (auto it = pending_resets.begin(); it != pending_resets.end();) {
      std::uint16_t sid = *it;
      bool queued = std::any_of(outbox.begin(), outbox.end(),
                                [sid](const Outgoing& o) { return o.sid == sid; });
      if (queued) {
        ++it;
        continue;
      }
      std::vector<std::uint8_t> buf(sizeof(sctp_reset_streams) + sizeof(std::uint16_t));
      auto* srs = reinterpret_cast<sctp_reset_streams*>(buf.data());
      srs->srs_assoc_id = SCTP_ALL_ASSOC;
      srs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
      srs->srs_number_streams = 1;
      srs->srs_stream_list[0] = sid;
      ++depth;
      int r = usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(),
                                 static_cast<socklen_t>(buf.size()));
      --depth;
      if (r == 0)
        it = pending_resets.erase(it);
      else
        ++it;  // another reset is in progress: the timer retries
    }
  }

  // Before any data goes out: without an answer to the padded COOKIE ECHO the packets shrink to
  // the size every path carries.
  void settle_mtu() {
    if (!probing_mtu) return;
    if (probe_answered) {
      probing_mtu = false;
      return;
    }
    if (cookie_echoes_sent == 1) {
      awaiting_probe = true;
      probe_deadline = std::chrono::steady_clock::now() + probe_wait;
      return;
    }
    shrink_mtu();
  }

  void shrink_mtu() {
    probing_mtu = false;
    awaiting_probe = false;
    sctp_paddrparams pp{};
    auto* to = reinterpret_cast<sockaddr_conn*>(&pp.spp_address);
    to->sconn_family = AF_CONN;
    to->sconn_port = htons(remote_port);
    to->sconn_addr = addr();
    pp.spp_flags = SPP_PMTUD_DISABLE;
    pp.spp_pathmtu = kPathMtu;
    ++depth;
    usrsctp_setsockopt(sock, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, &pp, sizeof pp);
    --depth;
  }

  // The first COOKIE ECHO leaves padded to kProbedMtu; false when the packet is not that one.
  bool send_padded_cookie_echo(const std::uint8_t* p, std::size_t length) {
    constexpr std::uint8_t kCookieEcho = 10;
    if (!probing_mtu || length < 16 || p[12] != kCookieEcho) return false;
    if (++cookie_echoes_sent > 1 || length % 4 != 0 || length + 4 > kProbedMtu) return false;
    std::vector<std::uint8_t> padded(kProbedMtu, 0);
    std::memcpy(padded.data(), p, length);
    std::size_t pad = kProbedMtu - length;
    padded[length] = 0x84;  // PAD chunk, skipped by receivers that do not know it
    padded[length + 2] = static_cast<std::uint8_t>(pad >> 8);
    padded[length + 3] = static_cast<std::uint8_t>(pad);
    fill_checksum(padded.data(), padded.size());
    cb.send_packet(padded);
    return true;
  }

  void end(std::string why) {
    if (is_closed) return;
    shutdown_socket();
    if (cb.on_closed) cb.on_closed(std::move(why));
  }

  void shutdown_socket() {
    if (is_closed) return;
    is_closed = true;
    timer.cancel();
    if (sock) {
      ++depth;
      usrsctp_close(sock);
      --depth;
      sock = nullptr;
    }
    if (id) {
      usrsctp_deregister_address(addr());
      std::lock_guard lock(registry_mutex);
      registry.erase(id);
    }
    inbox.clear();
    outbox.clear();
    partial.clear();
    full_reservations = 0;
  }
};

namespace {

int conn_output(void* addr, void* buffer, std::size_t length, std::uint8_t, std::uint8_t) {
  SctpTransport::Impl* self = SctpTransport::Impl::lookup(reinterpret_cast<std::uintptr_t>(addr));
  if (!self || !self->cb.send_packet) return 0;
  if (self->send_padded_cookie_echo(static_cast<const std::uint8_t*>(buffer), length)) return 0;
  if (hardware_crc) fill_checksum(static_cast<std::uint8_t*>(buffer), length);
  self->cb.send_packet({static_cast<const std::uint8_t*>(buffer), length});
  return 0;
}

}  // namespace

SctpTransport::SctpTransport(asio::io_context& io, std::uint16_t local_port,
                             std::uint16_t remote_port, std::size_t max_incoming_message,
                             Callbacks callbacks)
    : impl_(std::make_shared<Impl>(io)) {
  impl_->cb = std::move(callbacks);
  impl_->local_port = local_port;
  impl_->remote_port = remote_port;
  impl_->max_incoming = max_incoming_message;
  impl_->open_socket();
}

SctpTransport::~SctpTransport() {
  impl_->cb = {};
  impl_->shutdown_socket();
}

void SctpTransport::set_initial_rto(std::chrono::milliseconds rto) {
  auto& i = *impl_;
  if (i.is_closed || !i.sock) return;
  sctp_rtoinfo info{};
  // Zero leaves the bounds as they are; the floor is the minimum timeout.
  info.srto_initial = static_cast<std::uint32_t>(std::clamp<long long>(rto.count(), 200, 1000));
  i.probe_wait = std::chrono::milliseconds(info.srto_initial);
  i.setopt(IPPROTO_SCTP, SCTP_RTOINFO, info);
}

void SctpTransport::keep_alive(std::chrono::milliseconds heartbeat_interval) {
  auto& i = *impl_;
  if (i.is_closed) return;
  sctp_paddrparams hb{};
  hb.spp_assoc_id = SCTP_FUTURE_ASSOC;
  hb.spp_flags = SPP_HB_ENABLE;
  hb.spp_hbinterval = static_cast<std::uint32_t>(heartbeat_interval.count());
  hb.spp_pathmaxrxt = 0xffff;
  i.setopt(IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, hb);
  sctp_assocparams assoc{};
  assoc.sasoc_assoc_id = SCTP_FUTURE_ASSOC;
  assoc.sasoc_asocmaxrxt = 0xffff;
  i.setopt(IPPROTO_SCTP, SCTP_ASSOCINFO, assoc);
}

void SctpTransport::set_receive_window(std::size_t bytes) {
  auto& i = *impl_;
  if (i.is_closed) return;
  // Room for two pieces at least, or a large message could not come up in pieces.
  int window = static_cast<int>(
      std::clamp<std::size_t>(bytes, 2 * kPiece, static_cast<std::size_t>(kSocketBuffer)));
  i.setopt(SOL_SOCKET, SO_RCVBUF, window);
}

void SctpTransport::start() {
  auto& i = *impl_;
  if (i.is_closed) return;
  sockaddr_conn remote{};
  remote.sconn_family = AF_CONN;
  remote.sconn_port = htons(i.remote_port);
  remote.sconn_addr = i.addr();
  ++i.depth;
  int r = usrsctp_connect(i.sock, reinterpret_cast<sockaddr*>(&remote), sizeof remote);
  int err = errno;
  --i.depth;
  if (r != 0 && err != EINPROGRESS) {
    i.end("SCTP connect failed: " + std::string(std::strerror(err)));
    return;
  }
  i.arm(kBusyTick);
  i.after_call();
}

void SctpTransport::receive_packet(std::span<const std::uint8_t> packet) {
  auto keep = impl_;
  if (keep->is_closed) return;
  // A COOKIE ACK while only the padded COOKIE ECHO has left answers it: the path carries the
  // larger size.
  constexpr std::uint8_t kCookieAck = 11;
  if (keep->probing_mtu && keep->cookie_echoes_sent == 1 && packet.size() >= 16 &&
      packet[12] == kCookieAck) {
    keep->probe_answered = true;
    if (keep->awaiting_probe) keep->probing_mtu = keep->awaiting_probe = false;
  }
  ++keep->depth;
  usrsctp_conninput(keep->addr(), packet.data(), packet.size(), 0);
  --keep->depth;
  keep->input_since_tick = true;
  keep->after_call();
  keep->arm(kBusyTick);
}

void SctpTransport::send(std::uint16_t sid, std::uint32_t ppid, bool unordered,
                         std::vector<std::byte> data) {
  auto keep = impl_;
  if (keep->is_closed) return;
  keep->buffered[sid] += data.size();
  keep->outbox.push_back(Outgoing{sid, ppid, unordered, std::move(data)});
  if (keep->outbox.size() == 1) keep->flush();
  keep->arm(kBusyTick);
}

void SctpTransport::reset_stream(std::uint16_t sid) {
  auto keep = impl_;
  if (keep->is_closed) return;
  keep->pending_resets.insert(sid);
  keep->try_resets();
  keep->arm(kBusyTick);
}

std::size_t SctpTransport::buffered(std::uint16_t sid) const {
  auto it = impl_->buffered.find(sid);
  return it == impl_->buffered.end() ? 0 : it->second;
}

bool SctpTransport::connected() const { return impl_->is_connected && !impl_->is_closed; }

void SctpTransport::close() { impl_->shutdown_socket(); }

}  // namespace tarvel::rtc
