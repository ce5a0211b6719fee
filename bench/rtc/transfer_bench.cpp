// One 10 MiB binary message between two peer connections in two processes on loopback:
// median MB/s over several runs and each process's peak memory, beside the same payload over a
// plain TCP socket between the same two processes.
//
// Usage: bench_rtc_transfer [runs] [mebibytes] [options]
//   --udp-buffer BYTES  the UDP socket buffer size the connections ask for (212992 is what a
//                       stock Linux kernel grants at most: net.core.rmem_max)
//   --concurrent N      N peer connections each carry one message per run at the same time
//   --idle SECONDS      after the runs, the connection stays idle this long; each side reports
//                       its wake-ups per second in the first five seconds and after them
//   --fds N             only count the descriptors of N peer connections, before and after
//                       gathering, and exit
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "rtc/peer_connection.hpp"
#include "signal_line.hpp"

namespace asio = boost::asio;
using namespace tarvel::rtc;
using namespace bench;
using clock_type = std::chrono::steady_clock;

namespace {

// Forks a receiver and stays the sender itself, with a socket pair between them as the control
// line. Over it first go the descriptions of the peer connections, one pair after another; after
// the timed data-channel runs and the optional idle phase it carries the TCP port and at last the
// receiver's report. Both sides follow this order step by step, with fixed record sizes of 32 and
// 64 bytes, so a change on one side needs its counterpart on the other. With a descriptor count
// requested, a single process does that alone and nothing is forked.
struct Options {
  int runs = 5;
  std::size_t size = 10 * 1024 * 1024;
  std::size_t udp_buffer = 0;  // 0: the layer's default
  int concurrent = 1;
  int idle_seconds = 0;
  int fds = 0;
};

// Filled in by main before the fork, so both processes work with the same values.
Options opts;

// The highest resident size the process has had so far, which Linux gives in KiB. It never falls,
// so it has to be read before the TCP part allocates its own buffer.
long peak_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

RTCConfiguration config() {
  RTCConfiguration c;
  c.allow_loopback = true;
  if (opts.udp_buffer) c.udp_buffer_size = opts.udp_buffer;
  return c;
}

// A UDP counter of this network namespace, e.g. datagrams dropped for a full receive buffer.
long udp_counter(const char* name) {
  // Returns -1 if the file or the counter is missing. Callers subtract two readings, so a missing
  // counter shows as 0.
  FILE* f = std::fopen("/proc/net/snmp", "r");
  if (!f) return -1;
  char head[1024], vals[1024];
  long result = -1;
  // The file holds pairs of lines, names and then values under the same prefix, so two are read
  // per step.
  while (std::fgets(head, sizeof head, f) && std::fgets(vals, sizeof vals, f)) {
    if (std::strncmp(head, "Udp:", 4) != 0) continue;
    std::vector<std::string> names, values;
    // strtok keeps its position in hidden state, so the names must be finished before the values
    // are begun.
    for (char* t = std::strtok(head, " \n"); t; t = std::strtok(nullptr, " \n"))
      names.emplace_back(t);
    for (char* t = std::strtok(vals, " \n"); t; t = std::strtok(nullptr, " \n"))
      values.emplace_back(t);
    // Name and value share an index. With "Udp: InDatagrams NoPorts" over "Udp: 900 3", NoPorts is
    // at index 2 and gives 3.
    for (std::size_t i = 0; i < names.size() && i < values.size(); ++i)
      if (names[i] == name) result = std::atol(values[i].c_str());
    break;
  }
  std::fclose(f);
  return result;
}

int open_fds() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (readdir(d)) ++n;
    closedir(d);
    n -= 3;  // ".", ".." and the directory's own descriptor
  }
  return n;
}

long voluntary_switches() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}

// Runs the loop idle for the given time; returns the whole process's voluntary context switches
// (each a wake-up) per second, in the first five seconds (ICE still settles) and after them.
std::pair<double, double> idle_wakeups(asio::io_context& io, int seconds) {
  // Keeps serving the loop for the span, since timers and incoming packets are the wake-ups to be
  // counted, and divides the difference by its seconds.
  auto run = [&](std::chrono::seconds span) {
    long sw0 = voluntary_switches();
    auto end = clock_type::now() + span;
    while (clock_type::now() < end) io.run_one_until(end);
    return static_cast<double>(voluntary_switches() - sw0) / static_cast<double>(span.count());
  };
  // An idle time of 20 s is split into 5 and 15 s; with 3 s the whole time counts as early and the
  // later figure is 0.
  int first = std::min(seconds, 5);
  double early = run(std::chrono::seconds(first));
  double later = seconds > first ? run(std::chrono::seconds(seconds - first)) : 0;
  return {early, later};
}

// Takes the count three times: before the connections, once they are made and once their local
// descriptions are set. Both printed figures are differences to the first count, so the second
// includes the descriptors of the first.
int count_fds(int n) {
  asio::io_context io;
  int before = open_fds();
  std::vector<std::shared_ptr<PeerConnection>> pcs;
  for (int i = 0; i < n; ++i) pcs.push_back(std::make_shared<PeerConnection>(io, config()));
  int made = open_fds();
  int gathered = 0;
  for (auto& pc : pcs) {
    pc->createDataChannel("tarvel", true);
    asio::co_spawn(
        io,
        [&gathered, pc]() -> asio::awaitable<void> {
          co_await pc->setLocalDescription(co_await pc->createOffer());
          // The coroutines run on the thread that drives io below, so a plain counter is enough.
          ++gathered;
        },
        asio::detached);
  }
  while (gathered < n) io.run_one();
  int after = open_fds();
  std::printf(
      "%d peer connections: %d descriptors before negotiation (%.2f each), %d after gathering "
      "(%.2f each)\n",
      n, made - before, static_cast<double>(made - before) / n, after - before,
      static_cast<double>(after - before) / n);
  return 0;
}

// The flag is set by a handler that run_one executes on this same thread, so it needs no lock.
void run_until(asio::io_context& io, const bool& flag) {
  while (!flag) io.run_one();
}

// Back to blocking mode after Asio had the descriptor.
void blocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK); }

// Repeats after partial writes until n bytes are out. A failure ends the process, since the two
// sides could not get back in step.
void write_all(int fd, const void* p, std::size_t n) {
  auto* c = static_cast<const char*>(p);
  while (n) {
    ssize_t w = ::write(fd, c, n);
    if (w <= 0) std::exit(2);
    c += w;
    n -= static_cast<std::size_t>(w);
  }
}

// Returns with exactly n bytes read. The other side closing early also ends the process, so a dead
// partner does not leave this one waiting.
void read_all(int fd, void* p, std::size_t n) {
  auto* c = static_cast<char*>(p);
  while (n) {
    ssize_t r = ::read(fd, c, n);
    if (r <= 0) std::exit(2);
    c += r;
    n -= static_cast<std::size_t>(r);
  }
}

// The child's side: answers the connections, replies to each message, then repeats the runs over
// TCP and sends its figures.
int receiver(int sig, std::size_t size, int runs) {
  long rtc_peak = 0;
  std::pair<double, double> idle{};
  {
    // This block ends the loop and the connections before the TCP part, so that they do not run
    // beside it.
    asio::io_context io;
    Line line(io, sig);
    std::vector<std::shared_ptr<PeerConnection>> pcs;
    int received = 0;
    std::vector<std::shared_ptr<DataChannel>> chs;
    std::vector<Message>
        held;  // kept until every connection's message of the run is in, as a store would
    auto adopt = [&](std::shared_ptr<DataChannel> c) {
      chs.push_back(c);
      // The handler gets a plain pointer because a shared one, stored in the channel's own
      // handler, would keep the channel alive through itself. The list chs owns it.
      DataChannel* ch = c.get();
      c->on_message([&, ch](Message m) {
        auto* bytes = std::get_if<std::vector<std::byte>>(&m);
        ++received;
        // Checked before the message is moved into held, because bytes points into m.
        bool whole = bytes && bytes->size() == size;
        held.push_back(std::move(m));
        // With four connections, three messages stay in memory until the fourth arrives. The peak
        // therefore includes a full run's worth of payloads.
        if (static_cast<int>(held.size()) == opts.concurrent) held.clear();
        try {
          ch->send(whole ? "ok" : "bad");
        } catch (const std::exception& e) {
          std::fprintf(stderr, "receiver: message %d (%zu bytes): %s; channel %s id %d\n", received,
                       bytes ? bytes->size() : 0, e.what(), ch->readyState().c_str(), ch->id());
        }
      });
    };
    bool ready = false;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          // One connection at a time, in the order the sender offers them, since the descriptions
          // on the shared line carry no mark of the connection they belong to.
          for (int c = 0; c < opts.concurrent; ++c) {
            auto pc = std::make_shared<PeerConnection>(io, config());
            pcs.push_back(pc);
            pc->on_datachannel(adopt);
            co_await answer_over(line, *pc);
          }
          ready = true;
        },
        asio::detached);
    run_until(io, ready);
    while (received < runs * opts.concurrent) io.run_one();
    // Leaves the loop some time after the last reply was queued, so that it can still go out.
    io.run_for(std::chrono::milliseconds(100));
    rtc_peak = peak_kib();
    if (opts.idle_seconds) idle = idle_wakeups(io, opts.idle_seconds);
    for (auto& pc : pcs) pc->close();
    // release hands the descriptor back without closing it; the destructor of line would otherwise
    // close the control line that is still needed. Nothing sent later can be stuck in the line's
    // buffer, because the sender writes the port only after its runs.
    blocking(line.fd.release());
  }
  // TCP reference: same payload, same processes.
  char portline[32] = {};
  // The port comes as text in a record of fixed length padded with zeros, so no search for a line
  // end is needed.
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
    // One byte per payload tells the sender to stop its clock, the counterpart of the reply on the
    // data channel.
    write_all(s, "k", 1);
  }
  close(s);
  char report[64];
  std::snprintf(report, sizeof report, "%ld %.1f %.1f", rtc_peak, idle.first, idle.second);
  write_all(sig, report, sizeof report);
  return 0;
}

// The parent's side: offers the connections, times both kinds of transfer and prints the figures
// of both processes.
int sender(int sig, std::size_t size, int runs, pid_t child) {
  std::vector<double> rtc_mbs, tcp_mbs;
  long rtc_peak = 0;
  double setup_ms = 0;
  long drops = 0, send_drops = 0;
  std::pair<double, double> idle{};
  {
    asio::io_context io;
    Line line(io, sig);
    std::vector<std::shared_ptr<PeerConnection>> pcs;
    std::vector<std::shared_ptr<DataChannel>> chs;
    int opened = 0;
    int acks = 0;
    bool bad = false;
    // Channels and handlers are in place before the first offer goes out, so no opening or reply
    // is missed.
    for (int c = 0; c < opts.concurrent; ++c) {
      auto pc = std::make_shared<PeerConnection>(io, config());
      auto ch = pc->createDataChannel("tarvel", true);
      ch->on_open([&] { ++opened; });
      ch->on_message([&](Message m) {
        if (std::get<std::string>(m) != "ok") bad = true;
        ++acks;
      });
      pcs.push_back(pc);
      chs.push_back(ch);
    }
    auto t0 = clock_type::now();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          for (auto& pc : pcs) co_await offer_over(line, *pc);
        },
        asio::detached);
    while (opened < opts.concurrent) io.run_one();
    // Time until the last of the connections has opened, not the time of a single one.
    setup_ms = std::chrono::duration<double, std::milli>(clock_type::now() - t0).count();
    // The counters belong to the whole network namespace, so traffic of other programs during the
    // runs counts as well.
    long drops0 = udp_counter("RcvbufErrors"), send_drops0 = udp_counter("SndbufErrors");
    // The replies are counted across runs and never reset. With four connections the third run (r
    // = 2) is over when acks reaches 12.
    for (int r = 0; r < runs; ++r) {
      auto start = clock_type::now();
      for (auto& ch : chs) ch->send(std::vector<std::byte>(size, std::byte(r & 0xff)));
      while (acks < (r + 1) * opts.concurrent) io.run_one();
      double s = std::chrono::duration<double>(clock_type::now() - start).count();
      // Decimal megabytes over the connections together: four messages of 10,485,760 bytes in 0.4
      // s give 104.9 MB/s. The time runs until the last reply is back.
      rtc_mbs.push_back(static_cast<double>(size) * opts.concurrent / 1e6 / s);
    }
    drops = udp_counter("RcvbufErrors") - drops0;
    send_drops = udp_counter("SndbufErrors") - send_drops0;
    if (bad) std::fprintf(stderr, "receiver saw a wrong message\n");
    rtc_peak = peak_kib();
    if (opts.idle_seconds) idle = idle_wakeups(io, opts.idle_seconds);
    for (auto& pc : pcs) pc->close();
    blocking(line.fd.release());
  }
  int l = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port is left at 0, so the kernel picks a free one and getsockname below finds out which.
  bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
  listen(l, 1);
  socklen_t len = sizeof a;
  getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
  char portline[32] = {};
  std::snprintf(portline, sizeof portline, "%u", ntohs(a.sin_port));
  // Sent after listen, so the receiver's connect finds a socket that accepts.
  write_all(sig, portline, sizeof portline);
  int s = accept(l, nullptr, nullptr);
  std::vector<char> payload(size, 'x');
  for (int r = 0; r < runs; ++r) {
    auto start = clock_type::now();
    write_all(s, payload.data(), size);
    char k;
    read_all(s, &k, 1);
    double secs = std::chrono::duration<double>(clock_type::now() - start).count();
    // One payload per run whatever the number of peer connections, so no factor for them appears
    // here.
    tcp_mbs.push_back(static_cast<double>(size) / 1e6 / secs);
  }
  close(s);
  close(l);
  char report[64] = {};
  // Arrives after the last TCP run. Only then is the child waited for, as it ends right after
  // writing this.
  read_all(sig, report, sizeof report);
  waitpid(child, nullptr, 0);

  long receiver_peak = 0;
  double receiver_early = 0, receiver_later = 0;
  std::sscanf(report, "%ld %lf %lf", &receiver_peak, &receiver_early, &receiver_later);
  std::printf("payload: %zu bytes x %d connections, runs: %d, UDP buffer asked: %s\n", size,
              opts.concurrent, runs,
              opts.udp_buffer ? std::to_string(opts.udp_buffer).c_str() : "default");
  std::printf("set-up to open channel: %.1f ms\n", setup_ms);
  std::printf("data channel: median %.1f MB/s (runs:", median(rtc_mbs));
  for (double v : rtc_mbs) std::printf(" %.1f", v);
  std::printf(")\n");
  std::printf("plain TCP:    median %.1f MB/s\n", median(tcp_mbs));
  std::printf("UDP buffer drops during the runs: receive %ld, send %ld\n", drops, send_drops);
  std::printf("peak memory after data-channel runs: sender %ld KiB, receiver %ld KiB\n", rtc_peak,
              receiver_peak);
  if (opts.idle_seconds)
    std::printf(
        "idle for %d s, wake-ups/s in the first 5 s / after: sender %.1f / %.1f, receiver %.1f / "
        "%.1f\n",
        opts.idle_seconds, idle.first, idle.second, receiver_early, receiver_later);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Counts the arguments that match no option: the first is the number of runs, a later one the
  // size in mebibytes. With "3 20 --concurrent 4" there are 3 runs of 20 MiB on 4 connections.
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> long {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return std::atol(argv[++i]);
    };
    if (a == "--udp-buffer")
      opts.udp_buffer = static_cast<std::size_t>(value());
    else if (a == "--concurrent")
      opts.concurrent = std::max(1, static_cast<int>(value()));
    else if (a == "--idle")
      opts.idle_seconds = static_cast<int>(value());
    else if (a == "--fds")
      opts.fds = static_cast<int>(value());
    else if (positional++ == 0)
      opts.runs = std::atoi(a.c_str());
    else
      opts.size = static_cast<std::size_t>(std::atol(a.c_str())) * 1024 * 1024;
  }
  // Done before the fork, so the count covers a process without the control line.
  if (opts.fds) return count_fds(opts.fds);
  int runs = opts.runs;
  std::size_t size = opts.size;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 2;
  // Fork before any library starts threads.
  pid_t child = fork();
  if (child == 0) {
    // Each process closes the end it does not use. Otherwise it would hold the partner's end open
    // itself and never see the line close when the partner dies.
    close(sv[0]);
    return receiver(sv[1], size, runs);
  }
  close(sv[1]);
  return sender(sv[0], size, runs, child);
}
