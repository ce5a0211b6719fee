// One message between two processes in two network namespaces joined by the user-space path
// emulator (netemu), over paths with delay, loss and a rate limit: our data channel beside plain
// TCP and beside an aiortc pair on the same path in the same run, each row with its ratios.
// Needs root (namespaces, tun devices); without it the bench says so and ends.
//
// Usage: bench_rtc_paths [--path NAME]... [--runs N] [--mib M] [--stacks ours,tcp,aiortc]
//                        [--limit-s S] [--tcp-cc NAME] [--first-seed N] [--netemu FILE]
//                        [--aiortc-peer SCRIPT]
// Paths: 20ms, 50ms-1pct, 100ms-3pct, 10mbit, setup (set-up time to an open channel at 50 ms
// RTT), setup-5pct (the same with 5 % loss), or all. TCP uses cubic unless --tcp-cc names another.
// With no arguments: one short run of 20ms (2 MiB) and setup. Delay is half the round trip each
// way; loss and rate apply in both directions. Each trial has its own emulator with the run's seed
// (first seed + run), so the stacks of one run meet the same loss pattern.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "rtc/peer_connection.hpp"
#include "signal_line.hpp"

namespace asio = boost::asio;
using namespace tarvel::rtc;
using namespace bench;

namespace {

// Parses the options, makes two namespaces and runs one trial after another for the chosen paths,
// runs and stacks. A trial starts an emulator, then forks a receiving side in ns_b and a sending
// side in ns_a, which signal over a socket pair and write timestamped event lines into one result
// pipe. The parent turns those lines into an Outcome, and main gathers Outcomes into a Column per
// stack and prints medians and ratios. The namespaces must exist before a trial and outlive all of
// them; ns_a, ns_b, live and emulator are global so that the signal handler can clean up too.
struct Path {
  std::string name;
  std::string title;
  // Full round trip; trial passes half of it as the one-way delay, so 50 becomes 25 ms each way.
  double rtt_ms;
  double loss_pct;
  // Zero means no limit: trial then leaves the rate option out, as it does for a loss of zero.
  double rate_mbit;
  // Passed on together with the rate, so it has no effect while rate_mbit is 0.
  double queue_ms;
  // No large message is sent; the trial ends at the first small message instead of at a completed
  // transfer.
  bool setup_only;
};

const std::vector<Path> kPaths = {
    {"20ms", "20 ms", 20, 0, 0, 0, false},
    {"50ms-1pct", "50 ms + 1 % loss", 50, 1, 0, 0, false},
    {"100ms-3pct", "100 ms + 3 % loss", 100, 3, 0, 0, false},
    {"10mbit", "10 Mbit/s, 100 ms queue, 20 ms", 20, 0, 10, 100, false},
    {"setup", "set-up to an open channel, 50 ms RTT", 50, 0, 0, 0, true},
    {"setup-5pct", "set-up to an open channel, 50 ms RTT + 5 % loss", 50, 5, 0, 0, true},
};

const char* kAddrA = "10.88.0.1";
const char* kAddrB = "10.88.0.2";
constexpr std::uint16_t kTcpPort = 5201;

// The monotonic clock is shared by the processes of one machine and is not changed by a network
// namespace, so stamps taken in the sender and the receiver can be subtracted from each other.
std::int64_t mono_ns() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Set before the first ip command runs, so that remove_namespaces also clears up after a
// half-finished set-up.
std::string ns_a, ns_b;
std::vector<pid_t> live;  // children of the current trial
pid_t emulator = 0;

// An empty ns_a means there is nothing to remove. Clearing it at the end makes a second call do
// nothing, whether it comes from main or from the signal handler.
void remove_namespaces() {
  if (ns_a.empty()) return;
  std::system(("ip netns del " + ns_a + " 2>/dev/null").c_str());
  std::system(("ip netns del " + ns_b + " 2>/dev/null").c_str());
  ns_a.clear();
}

// Signals the children first and reaps them afterwards, so both sides stop at nearly the same
// time. SIGKILL is needed for sides that sit in pause() or in an event loop. Clearing the list
// keeps a later call from signalling process ids that were already reaped.
void end_children() {
  for (pid_t p : live) kill(p, SIGKILL);
  for (pid_t p : live) waitpid(p, nullptr, 0);
  live.clear();
}

// Ends the trial's processes before the namespaces they live in are deleted. The emulator is not
// in live and gets its own signal. The exit status is 130 for both signals that lead here.
void on_signal(int) {
  end_children();
  if (emulator > 0) kill(emulator, SIGTERM);
  remove_namespaces();
  _exit(130);
}

bool sh(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Gives each namespace a tun device with the same name and a point-to-point address. The peer
// address brings a route to the other side with it, so no separate route is added. After the first
// failing command, ok stays false and the remaining commands are skipped; the caller then has to
// call remove_namespaces.
bool make_namespaces() {
  // The process id in the names keeps two benches running at once from colliding.
  std::string id = std::to_string(getpid());
  ns_a = "tvbA" + id;
  ns_b = "tvbB" + id;
  bool ok = sh("ip netns add " + ns_a) && sh("ip netns add " + ns_b);
  for (const auto& [n, me, peer] :
       {std::tuple{ns_a, kAddrA, kAddrB}, std::tuple{ns_b, kAddrB, kAddrA}}) {
    ok = ok && sh("ip -n " + n + " link set lo up") &&
         sh("ip -n " + n + " tuntap add dev tunE mode tun") &&
         sh("ip -n " + n + " addr add " + me + " peer " + peer + " dev tunE") &&
         sh("ip -n " + n + " link set tunE txqueuelen 10000 up");
  }
  return ok;
}

// Moves the calling process into the namespace for good, which is why it is called in a forked
// child and not in the parent. Sockets opened before this call would stay in the old namespace.
void enter_namespace(const std::string& ns) {
  int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY);
  if (fd < 0 || setns(fd, CLONE_NEWNET) != 0) {
    std::perror("setns");
    _exit(3);
  }
  close(fd);
}

// Writes the line and its newline in one call. Both sides share the result pipe, and short writes
// to a pipe are atomic, so their lines do not mix.
void put_line(int fd, const std::string& s) {
  std::string l = s + "\n";
  if (::write(fd, l.data(), l.size()) < 0) _exit(4);
}

// Writes an event as its name, a space and the time in nanoseconds, the form that trial splits at
// the first space.
void report(int fd, const std::string& name) {
  put_line(fd, name + " " + std::to_string(mono_ns()));
}

// ---- our stack ----

std::byte pattern(std::size_t i) { return std::byte(i % 251); }

// Turns a lost connection into a fail line, so that the trial ends at once instead of running into
// its time limit.
void watch(PeerConnection& pc, int res) {
  pc.on_connectionstatechange([res](std::string s) {
    if (s == "failed" || s == "closed") {
      put_line(res, "fail connection " + s);
      _exit(0);
    }
  });
}

// The sending side. Its small text message marks the first delivery, and the large one follows on
// the same channel if size is not 0.
int ours_offer(int sig, int res, std::size_t size) {
  // Taken before the connection object is made, so the set-up time includes building it, gathering
  // and the exchange of descriptions.
  report(res, "t0");
  asio::io_context io;
  Line line(io, sig);
  RTCConfiguration cfg;
  auto pc = std::make_shared<PeerConnection>(io, cfg);
  watch(*pc, res);
  auto ch = pc->createDataChannel("bench", true);
  ch->on_open([&] {
    report(res, "open");
    ch->send(std::string_view("hello"));
    if (size) {
      // The payload is filled before the send stamp, so that preparing it does not count as
      // transfer time.
      std::vector<std::byte> payload(size);
      for (std::size_t i = 0; i < size; ++i) payload[i] = pattern(i);
      report(res, "send");
      ch->send(std::move(payload));
    }
  });
  asio::co_spawn(io, offer_over(line, *pc), asio::detached);
  io.run();
  return 0;
}

// The receiving side. It tells the two messages apart by type: text gives the first stamp, bytes
// are checked against the expected size and pattern and give done or bad.
int ours_answer(int sig, int res, std::size_t size) {
  asio::io_context io;
  Line line(io, sig);
  RTCConfiguration cfg;
  auto pc = std::make_shared<PeerConnection>(io, cfg);
  watch(*pc, res);
  std::shared_ptr<DataChannel> ch;
  pc->on_datachannel([&](std::shared_ptr<DataChannel> c) {
    // Holds a reference to the channel beyond this handler, for as long as the event loop runs.
    ch = c;
    c->on_message([&, size](Message m) {
      if (std::holds_alternative<std::string>(m)) {
        report(res, "first");
        return;
      }
      auto& b = std::get<std::vector<std::byte>>(m);
      bool ok = b.size() == size;
      // Samples one byte in 4093 instead of comparing the whole message, so the check adds little
      // to the measured time: 2562 bytes for 10 MiB. The step is no multiple of 251, so
      // neighbouring samples expect different values: 0, 77, 154, 231, 57 and so on.
      for (std::size_t i = 0; ok && i < b.size(); i += 4093) ok = b[i] == pattern(i);
      report(res, ok ? "done" : "bad");
    });
  });
  asio::co_spawn(io, answer_over(line, *pc), asio::detached);
  io.run();
  return 0;
}

// ---- plain TCP ----

int tcp_receive(int sig, int res, std::size_t size) {
  int l = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(l, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kTcpPort);
  inet_pton(AF_INET, kAddrB, &a.sin_addr);
  if (bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(l, 1) != 0) {
    put_line(res, "fail bind");
    return 1;
  }
  // Sent after listen, because the sender connects as soon as it reads this line and would be
  // refused without a listener.
  put_line(sig, "ready");
  int s = accept(l, nullptr, nullptr);
  std::vector<char> buf(1 << 16);
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::read(s, buf.data(), buf.size());
    // An early end or an error leaves got below size, which is reported as bad below.
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  report(res, got == size ? "done" : "bad");
  // Waits here until end_children kills the process.
  pause();
  return 0;
}

int tcp_send(int sig, int res, std::size_t size, const std::string& cc) {
  char c;
  // Blocks until the receiver's ready line is complete; the text itself does not matter.
  while (::read(sig, &c, 1) == 1 && c != '\n') {}
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kTcpPort);
  inet_pton(AF_INET, kAddrB, &a.sin_addr);
  // The machine's default may be a model that ignores loss; compare with the one named.
  if (setsockopt(s, IPPROTO_TCP, TCP_CONGESTION, cc.data(), static_cast<socklen_t>(cc.size())) !=
      0) {
    put_line(res, "fail congestion control " + cc + ": " + std::strerror(errno));
    return 1;
  }
  // Taken after the wait for the receiver and the socket options, so the set-up time covers the
  // connect alone.
  report(res, "t0");
  if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    put_line(res, "fail connect");
    return 1;
  }
  report(res, "open");
  std::vector<char> payload(size, 'x');
  // The clock for the transfer runs from here to the receiver's done, not to the last write, which
  // returns once the kernel has buffered the data.
  report(res, "send");
  std::size_t off = 0;
  while (off < size) {
    // A write may take less than offered, so the offset moves on by what was accepted.
    ssize_t n = ::write(s, payload.data() + off, size - off);
    if (n <= 0) {
      put_line(res, "fail write");
      return 1;
    }
    off += static_cast<std::size_t>(n);
  }
  // Keeps the socket open until the parent has seen the result and kills this side.
  pause();
  return 0;
}

// ---- a trial ----

struct Options {
  std::vector<std::string> paths;
  int runs = 1;
  double mib = 10;
  std::vector<std::string> stacks = {"ours", "tcp", "aiortc"};
  // Applies to a single trial, set-up included, not to the whole bench.
  double limit_s = 240;
  std::string tcp_cc = "cubic";
  // Run r uses this number plus r, so the default gives seeds 1, 2, 3 and so on.
  int first_seed = 1;
  std::string netemu = TARVEL_NETEMU;
  std::string aiortc_peer = TARVEL_AIORTC_PEER;
};

// When ok is false, why holds the reason and the times stay 0. The open and first times count from
// the sender's t0, the transfer time from its send stamp to the receiver's done.
struct Outcome {
  bool ok = false;
  std::string why;
  double open_ms = 0, first_ms = 0, transfer_s = 0;
  double queue_drop_pct = 0;
};

// Forks a side and runs body in the namespace. The child leaves through _exit, so it never returns
// into the parent's loop and runs no exit handlers.
pid_t spawn(const std::string& ns, const std::function<int()>& body) {
  pid_t p = fork();
  if (p == 0) {
    // The inherited handler would kill the sibling and delete the namespaces, which is the
    // parent's job.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    enter_namespace(ns);
    std::fflush(stdout);
    _exit(body());
  }
  live.push_back(p);
  return p;
}

// Replaces the process with the Python peer. The two descriptors stay open across exec and are
// passed as decimal numbers after the role, followed by the message size. The lines after execl
// run only if it failed.
void exec_aiortc(const std::string& script, const char* role, int sig, int res, std::size_t size) {
  std::string s = std::to_string(sig), r = std::to_string(res), z = std::to_string(size);
  execl("/usr/bin/python3", "python3", script.c_str(), role, s.c_str(), r.c_str(), z.c_str(),
        nullptr);
  std::perror("exec /usr/bin/python3");
  _exit(5);
}

// netemu prints per-direction counters when it ends; the queue drops of A->B are the sender's.
double queue_drops(const std::string& file) {
  std::ifstream in(file);
  std::string l;
  while (std::getline(in, l)) {
    if (l.rfind("A->B:", 0) != 0) continue;
    unsigned long long pk = 0, qd = 0;
    // With a line such as "A->B: in 2000 queue-drop 50", the offsets 4 and 11 skip the two labels,
    // and the result is 100 * 50 / 2000 = 2.5 percent. A missing packet count gives 0 instead of a
    // division by zero.
    auto p = l.find(" in ");
    auto q = l.find("queue-drop ");
    if (p != std::string::npos) pk = std::strtoull(l.c_str() + p + 4, nullptr, 10);
    if (q != std::string::npos) qd = std::strtoull(l.c_str() + q + 11, nullptr, 10);
    return pk ? 100.0 * double(qd) / double(pk) : 0;
  }
  return 0;
}

// Runs one stack once over one path. It starts the emulator and both sides, reads event lines
// until the awaited one, a failure, the end of both sides or the deadline, then stops everything
// before it reads the emulator's counters.
Outcome trial(const Options& o, const Path& path, const std::string& stack, int run) {
  Outcome out;
  std::size_t size = path.setup_only ? 0 : static_cast<std::size_t>(o.mib * 1024 * 1024);
  std::string log = "/tmp/bench_rtc_paths." + std::to_string(getpid()) + ".netemu";
  std::vector<std::string> args = {o.netemu,     "--a",
                                   ns_a,         "--b",
                                   ns_b,         "--dev",
                                   "tunE",       "--both",
                                   "--seed",     std::to_string(o.first_seed + run),
                                   "--delay-ms", std::to_string(path.rtt_ms / 2)};
  if (path.loss_pct > 0) args.insert(args.end(), {"--loss", std::to_string(path.loss_pct)});
  if (path.rate_mbit > 0)
    args.insert(args.end(), {"--rate-mbit", std::to_string(path.rate_mbit), "--queue-ms",
                             std::to_string(path.queue_ms)});
  // Started before the pipe exists, so the emulator holds no copy of its write end. With such a
  // copy open, the read below would not see the end of the pipe when both sides are gone.
  pid_t emu = fork();
  if (emu == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The counters go to standard output, which queue_drops reads back from this file.
    dup2(fd, 1);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(5);
  }
  emulator = emu;
  usleep(100000);  // the emulator opens both tun devices

  // The socket pair joins the two sides for their signalling; the pipe carries their events to the
  // parent.
  int sv[2], rp[2];
  socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  if (pipe(rp) != 0) std::exit(2);
  int res = rp[1];
  if (stack == "ours") {
    // In each stack the receiver runs in ns_b and the sender in ns_a, so the payload flows A to B,
    // the direction whose queue drops are read.
    spawn(ns_b, [&] { return ours_answer(sv[1], res, size); });
    spawn(ns_a, [&] { return ours_offer(sv[0], res, size); });
  } else if (stack == "tcp") {
    spawn(ns_b, [&] { return tcp_receive(sv[1], res, size); });
    spawn(ns_a, [&] { return tcp_send(sv[0], res, size, o.tcp_cc); });
  } else {
    spawn(ns_b, [&]() -> int {
      exec_aiortc(o.aiortc_peer, "answer", sv[1], res, size);
      return 5;
    });
    spawn(ns_a, [&]() -> int {
      exec_aiortc(o.aiortc_peer, "offer", sv[0], res, size);
      return 5;
    });
  }
  // The parent gives up its copies. Its own open write end would keep the pipe from ever reporting
  // its end.
  close(sv[0]);
  close(sv[1]);
  close(rp[1]);

  // Event name to time in nanoseconds, from both sides together.
  std::map<std::string, std::int64_t> at;
  std::string pending;
  std::int64_t deadline = mono_ns() + std::int64_t(o.limit_s * 1e9);
  std::string want = path.setup_only ? "first" : "done";
  while (!at.count(want)) {
    std::int64_t left = (deadline - mono_ns()) / 1000000;
    if (left <= 0) {
      out.why = "no result within " + std::to_string(int(o.limit_s)) + " s";
      break;
    }
    pollfd pf{rp[0], POLLIN, 0};
    // Waits at most a second at a time. A timeout or an interrupted call goes back to the deadline
    // check.
    if (poll(&pf, 1, static_cast<int>(std::min<std::int64_t>(left, 1000))) <= 0) continue;
    char buf[512];
    ssize_t n = ::read(rp[0], buf, sizeof buf);
    if (n <= 0) {
      out.why = "both sides ended without a result";
      break;
    }
    // A read can end in the middle of a line or bring several. From "open 12" plus a newline and
    // "fir", the first line is taken and "fir" waits for the rest.
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t nl;
    while ((nl = pending.find('\n')) != std::string::npos) {
      std::string l = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      auto sp = l.find(' ');
      std::string k = l.substr(0, sp);
      if (k == "fail" || k == "bad") {
        out.why = k == "bad" ? "the message arrived damaged" : l.substr(5);
        // Fills in the awaited event so that the outer loop ends; the text in why is what marks
        // the trial as failed.
        at[want] = 0;
        break;
      }
      at[k] = std::strtoll(l.c_str() + sp + 1, nullptr, 10);
    }
  }
  close(rp[0]);
  end_children();
  // SIGTERM lets the emulator print its counters, and the wait makes sure the log is complete
  // before it is read.
  kill(emu, SIGTERM);
  waitpid(emu, nullptr, 0);
  // After the wait this process id may be given to another process, so the signal handler must no
  // longer use it.
  emulator = 0;
  out.queue_drop_pct = queue_drops(log);
  unlink(log.c_str());
  if (!out.why.empty()) return out;
  out.ok = true;
  // Nanoseconds to milliseconds: a t0 of 1,000,000,000 and an open of 1,125,000,000 give 125 ms.
  if (at.count("open")) out.open_ms = double(at["open"] - at["t0"]) / 1e6;
  if (at.count("first")) out.first_ms = double(at["first"] - at["t0"]) / 1e6;
  if (at.count("done")) out.transfer_s = double(at["done"] - at["send"]) / 1e9;
  return out;
}

// Results of one stack on one path. A completed trial adds to value, a failed one to failures, so
// value.size() is the number of completed runs.
struct Column {
  std::vector<double> value;  // seconds (transfer) or ms (open)
  std::vector<double> first, drops;
  std::vector<std::string> failures;
};

// Formats the median with the completed and requested runs: 1.2 and 1.4 s out of three runs give
// "1.30 s (2/3)". Without a completed run it gives the count of failures, such as "failed 3/3".
std::string cell(const Column& c, const char* unit, int runs, int precision) {
  char b[128];
  if (c.value.empty())
    return "failed " + std::to_string(c.failures.size()) + "/" + std::to_string(runs);
  std::snprintf(b, sizeof b, "%.*f %s (%zu/%d)", precision, median(c.value), unit, c.value.size(),
                runs);
  return b;
}

// Splits at commas, so "ours,tcp" gives two entries and an empty string gives none.
std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  std::string x;
  while (std::getline(in, x, ',')) out.push_back(x);
  return out;
}

int usage() {
  std::printf(
      "usage: bench_rtc_paths [--path NAME]... [--runs N] [--mib M] [--stacks ours,tcp,aiortc] "
      "[--limit-s S] [--tcp-cc NAME] [--first-seed N] [--netemu FILE] [--aiortc-peer "
      "SCRIPT]\npaths:");
  for (const auto& p : kPaths) std::printf(" %s", p.name.c_str());
  std::printf(" all\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    // Takes the next argument as the option's value and moves i past it; a missing value ends the
    // program with the usage text.
    auto v = [&]() -> std::string {
      if (i + 1 >= argc) std::exit(usage());
      return argv[++i];
    };
    if (k == "--path") {
      std::string p = v();
      if (p == "all")
        for (const auto& x : kPaths) o.paths.push_back(x.name);
      else
        o.paths.push_back(p);
    } else if (k == "--runs") {
      o.runs = std::max(1, std::atoi(v().c_str()));
    } else if (k == "--mib") {
      o.mib = std::atof(v().c_str());
    } else if (k == "--stacks") {
      o.stacks = split(v());
    } else if (k == "--limit-s") {
      o.limit_s = std::atof(v().c_str());
    } else if (k == "--first-seed") {
      o.first_seed = std::atoi(v().c_str());
    } else if (k == "--tcp-cc") {
      o.tcp_cc = v();
    } else if (k == "--aiortc-peer") {
      o.aiortc_peer = v();
    } else if (k == "--netemu") {
      o.netemu = v();
    } else {
      return usage();
    }
  }
  // With no arguments (as `make bench` runs it) a short look: a smaller message on the clean path.
  if (argc == 1) o.mib = 2;
  if (o.paths.empty()) o.paths = {"20ms", "setup"};
  // The pointers refer to elements of kPaths, which is constant, so they stay valid to the end.
  std::vector<const Path*> chosen;
  for (const auto& name : o.paths) {
    auto it =
        std::find_if(kPaths.begin(), kPaths.end(), [&](const Path& p) { return p.name == name; });
    if (it == kPaths.end()) return usage();
    chosen.push_back(&*it);
  }
  // Ends with status 0, so that a caller such as make does not take a skipped bench for a failed
  // one.
  if (geteuid() != 0) {
    std::printf(
        "bench_rtc_paths: skipped: needs root for network namespaces and the path emulator\n");
    return 0;
  }
  struct stat st {};
  if (o.netemu.empty() || stat(o.netemu.c_str(), &st) != 0) {
    std::printf("bench_rtc_paths: skipped: no path emulator (netemu) built; pass --netemu FILE\n");
    return 0;
  }
  if (stat("/usr/bin/python3", &st) != 0) {
    std::erase(o.stacks, std::string("aiortc"));
    std::printf("bench_rtc_paths: /usr/bin/python3 missing: aiortc column left out\n");
  }
  // Installed before the namespaces are made, so that an interruption during set-up removes them
  // as well.
  signal(SIGINT, on_signal);
  signal(SIGTERM, on_signal);
  if (!make_namespaces()) {
    remove_namespaces();
    std::printf("bench_rtc_paths: skipped: could not make network namespaces\n");
    return 0;
  }
  std::printf(
      "one %.1f MiB message per transfer, %d run(s) per stack and path, medians (completed/runs); "
      "TCP with %s\n",
      o.mib, o.runs, o.tcp_cc.c_str());
  std::fflush(stdout);
  for (const Path* p : chosen) {
    std::map<std::string, Column> cols;
    // The stacks take turns within a run instead of one finishing its runs first, so slow changes
    // in the machine's load touch them alike.
    for (int r = 0; r < o.runs; ++r) {
      for (const auto& s : o.stacks) {
        if (p->setup_only && s == "tcp") continue;
        Outcome x = trial(o, *p, s, r);
        Column& c = cols[s];
        if (!x.ok) {
          c.failures.push_back(x.why);
          std::printf("  %s run %d %s: %s\n", p->name.c_str(), r + 1, s.c_str(), x.why.c_str());
        } else if (p->setup_only) {
          c.value.push_back(x.open_ms);
          c.first.push_back(x.first_ms);
          std::printf("  %s run %d %s: open %.0f ms, first message %.0f ms\n", p->name.c_str(),
                      r + 1, s.c_str(), x.open_ms, x.first_ms);
        } else {
          c.value.push_back(x.transfer_s);
          c.drops.push_back(x.queue_drop_pct);
          // The percentage is cut to four characters, so 12.345 prints as 12.3 and 2.5 as 2.50.
          // The temporary string lives until printf has returned.
          std::printf("  %s run %d %s: %.2f s%s\n", p->name.c_str(), r + 1, s.c_str(), x.transfer_s,
                      p->rate_mbit > 0 ? (", queue drops " +
                                          std::to_string(x.queue_drop_pct).substr(0, 4) + " %")
                                             .c_str()
                                       : "");
        }
        std::fflush(stdout);
      }
    }
    std::printf("| %s |", p->title.c_str());
    for (const auto& s : o.stacks) {
      // A stack that was left out on this path has no column; looking it up with [] would create
      // an empty one.
      if (!cols.count(s)) continue;
      const Column& c = cols[s];
      if (p->setup_only) {
        std::printf(" %s: %s", s.c_str(), cell(c, "ms", o.runs, 0).c_str());
        // The open time is also given in round trips: a median of 125 ms on a 50 ms path is 2.5
        // RTT.
        if (!c.value.empty())
          std::printf(" = %.1f RTT, first message %.0f ms, slowest open %.0f ms |",
                      median(c.value) / p->rtt_ms, median(c.first),
                      *std::max_element(c.value.begin(), c.value.end()));
        else
          std::printf(" |");
      } else {
        std::printf(" %s: %s", s.c_str(), cell(c, "s", o.runs, 2).c_str());
        if (p->rate_mbit > 0 && !c.drops.empty())
          std::printf(", %.1f %% queue drops", median(c.drops));
        std::printf(" |");
      }
    }
    // Creates an empty column if our stack was not run, and the check below then skips the ratios.
    const Column& ours = cols["ours"];
    for (const char* other : {"tcp", "aiortc"}) {
      if (!cols.count(other) || ours.value.empty() || cols[other].value.empty()) continue;
      // Both medians are times, so a value below 1 means ours was faster: 2.4 s against 2.0 s
      // gives 1.20.
      std::printf(" ours/%s %.2f |", other, median(ours.value) / median(cols[other].value));
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  remove_namespaces();
  return 0;
}
