// Skin transfer between two running instances: the time from "SEND_ZIP" at A to "SKIN_APPLY"
// at B for a 10 MiB archive of 30 entries (median of several runs over loopback), both
// processes' peak memory, and the same payload between two processes over a plain TCP socket
// on loopback as the floor.
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "e2e/host_process.hpp"
#include "fixtures/http_file_server.hpp"
#include "fixtures/signaling_fixture.hpp"
#include "platform/text.hpp"
#include "store/zip_maker.hpp"
#include "support/openssl_cli.hpp"

namespace fs = std::filesystem;
using namespace tarvel::test;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRuns = 7;
constexpr std::size_t kEntries = 30;
constexpr std::size_t kArchiveLimit = 10 * 1024 * 1024;
const std::string A = "76561198000000001";
const std::string B = "76561198000000002";

// Takes a copy because it sorts, leaving the caller's order alone. An even count averages the two
// middle values; an empty vector is not allowed.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// 30 stored entries of random bytes, as close to the archive limit as the headers allow.
std::string make_payload() {
  // The fixed seed gives the same payload on every start, so figures can be compared.
  std::mt19937_64 rng(42);
  // (10485760 - 4096) / 30 rounds down to 349388 bytes per entry, which leaves 4120 bytes for the
  // zip headers and names.
  const std::size_t per_entry = (kArchiveLimit - 4096) / kEntries;
  std::vector<std::pair<std::string, std::string>> files;
  for (std::size_t i = 0; i < kEntries; ++i) {
    std::string data(per_entry, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    char name[32];
    std::snprintf(name, sizeof name, "texture_%02zu.dds", i);
    files.emplace_back(name, std::move(data));
  }
  return make_zip_files(files);
}

// Reads the kernel's peak resident size for a process, which must still be running. stol skips the
// blanks before the number and stops at the unit after it. Returns -1 when there is no such line.
long vm_hwm_kib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return -1;
}

// A socket write may take only part of the data, so this loops until all n bytes are accepted;
// false means a write failed or made no progress.
bool write_all(int fd, const char* p, std::size_t n) {
  while (n) {
    const ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The floor: a child process receives `size` bytes per run into memory and acks with one byte.
std::vector<double> tcp_floor(const std::string& payload, int runs) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname below writes it back into addr, which
  // the parent then connects to.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 4) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("listen failed");

  // Forking after listen means the parent's first connect can queue even if the child has not
  // reached accept yet.
  const pid_t child = ::fork();
  if (child == 0) {
    std::vector<char> buffer;
    for (int r = 0; r < runs; ++r) {
      const int fd = ::accept(listener, nullptr, nullptr);
      // The child knows the expected size from its own copy of the payload, so no length has to be
      // sent.
      buffer.assign(payload.size(), 0);
      std::size_t got = 0;
      while (got < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        // An early end or an error stops the child without an ack, and the parent's read of the
        // ack then throws.
        if (n <= 0) _exit(1);
        got += static_cast<std::size_t>(n);
      }
      const char ack = 1;
      write_all(fd, &ack, 1);
      ::close(fd);
    }
    // _exit ends the child here; returning would run the rest of main a second time, including the
    // cleanup of folders and processes the parent owns.
    _exit(0);
  }
  std::vector<double> times;
  for (int r = 0; r < runs; ++r) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect failed");
    // The clock starts after connect, so connection setup is left out, and stops at the ack, which
    // proves that the child has read every byte and not just that the kernel has buffered them.
    const auto t0 = Clock::now();
    write_all(fd, payload.data(), payload.size());
    char ack = 0;
    if (::read(fd, &ack, 1) != 1) throw std::runtime_error("no ack");
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    ::close(fd);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(listener);
  return times;
}

}  // namespace

int main() {
  try {
    TempDir root;
    TempDir keys;
    const KeyPair log_key =
        make_key_pair(keys.path(), "log", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048");
    const KeyPair sig_key =
        make_key_pair(keys.path(), "sig", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
    SignalingFixture sig;
    HttpFileServer files;
    files.set("/blacklist.txt", {200, "[STEAMID]\n"});
    files.set("/version.txt", {200, "0.1"});

    // Gives each instance its own root folder, while both share the signaling server, the file
    // server and the two public keys.
    const auto config_for = [&](const std::string& name) {
      HostConfig c;
      c.root = root / name;
      c.signaling_url = sig.base_url();
      c.blacklist_url = files.url("/blacklist.txt");
      c.version_url = files.url("/version.txt");
      c.log_public_key = log_key.public_b64;
      c.signature_public_key = sig_key.public_b64;
      prepare_instance_folders(c);
      write_file(c.plugin_folder() / "TarvelPlugin.lua", "return 1\n");
      // The signature is computed from the script on disk, so the script has to be written first.
      write_file(c.plugin_folder() / "TarvelPlugin.lua.sig",
                 tarvel::base64_encode(sign_file(sig_key, c.plugin_folder() / "TarvelPlugin.lua")));
      return c;
    };
    const HostConfig ca = config_for("a"), cb = config_for("b");
    const std::string payload = make_payload();
    // The same payload is stored as Bench0.zip to Bench6.zip before the instances start, so each
    // round sends a skin that B has not received in an earlier one.
    for (int r = 0; r < kRuns; ++r)
      make_archive(ca, "car1", "Bench" + std::to_string(r) + ".zip", payload);

    HostProcess a(ca), b(cb);
    PluginClient pa(a), pb(b);
    if (!pa.wait_ready() || !pb.wait_ready()) throw std::runtime_error("instances did not start");
    // Both instances get the same server name and room and differ only in their id and simulator
    // folder.
    for (auto [p, c, id] : {std::tuple{&pa, &ca, A}, std::tuple{&pb, &cb, B}}) {
      p->send("TYPE=SET_AC_ROOT;PATH=" + c->sim_folder().string());
      p->send("TYPE=SET_ID;PID=" + id);
      p->send("TYPE=SET_SERVER_NAME;NAME=Bench");
      p->send("TYPE=SET_ROOM;ROOM=10.0.0.5:9600");
    }
    // Each side must report the other as linked before the first round, so link setup stays out of
    // the times.
    if (!pa.wait_for("TYPE=SYNC_REMOTE;STATUS=OK;PID=" + B) ||
        !pb.wait_for("TYPE=SYNC_REMOTE;STATUS=OK;PID=" + A))
      throw std::runtime_error("no link:\n" + a.output() + b.output());

    std::vector<double> times;
    for (int r = 0; r < kRuns; ++r) {
      const std::string skin = "Bench" + std::to_string(r);
      pa.take();
      pb.take();
      pa.send("TYPE=SKIN_OFFER;CAR_ID=car1;SKIN_ID=" + skin + ";TARGET=" + B + ";HASH=h" + skin);
      // HAS=0 is the reply that the skin is missing at the other end. Waiting for it before the
      // clock starts keeps the offer exchange out of the measurement.
      if (!pa.wait_for_suffix(";SKIN_ID=" + skin + ";HAS=0"))
        throw std::runtime_error("no HAS_HASH for " + skin);
      const auto t0 = Clock::now();
      pa.send("TYPE=SEND_ZIP;TARGET=" + B + ";CAR_ID=car1;SKIN_ID=" + skin);
      // The round ends when B's own client sees the skin announced with A's id, so the time covers
      // all the work between the two messages. Without that message within 60 seconds the
      // benchmark stops with B's output.
      if (!pb.wait_for("TYPE=SKIN_APPLY;PID=" + A + ";SKIN_ID=" + skin, std::chrono::seconds(60)))
        throw std::runtime_error("no SKIN_APPLY for " + skin + ":\n" + b.output());
      times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    // Read while both processes are still alive and after the last round, so each peak covers
    // startup and all seven transfers.
    const long hwm_a = vm_hwm_kib(a.pid()), hwm_b = vm_hwm_kib(b.pid());
    const std::vector<double> floor = tcp_floor(payload, kRuns);

    const double mib = static_cast<double>(payload.size()) / (1024.0 * 1024.0);
    // Both medians are in milliseconds for the same payload, so dividing by 1000 gives the seconds
    // needed for MiB/s: 10 MiB in 200 ms prints as 50.0 MiB/s.
    const double link = median(times), tcp = median(floor);
    std::printf("archive: %zu bytes (%.2f MiB), %zu entries, %d runs\n", payload.size(), mib,
                kEntries, kRuns);
    std::printf("SEND_ZIP -> SKIN_APPLY: median %.1f ms (%.1f MiB/s), min %.1f ms, max %.1f ms\n",
                link, mib / (link / 1000.0), *std::min_element(times.begin(), times.end()),
                *std::max_element(times.begin(), times.end()));
    std::printf("peak memory (VmHWM): sender A %ld KiB, receiver B %ld KiB\n", hwm_a, hwm_b);
    std::printf("plain TCP, two processes: median %.1f ms (%.1f MiB/s)\n", tcp,
                mib / (tcp / 1000.0));
    // A ratio of 1.0 would mean the transfer takes no longer than the bare socket; 3.0 means three
    // times as long.
    std::printf("ratio link / TCP: %.1f\n", link / tcp);
    return 0;
  } catch (const std::exception& e) {
    // Setup failures and timeouts thrown as exceptions end up here, after the objects in the try
    // block have been destroyed.
    std::fprintf(stderr, "bench_transfer: %s\n", e.what());
    return 1;
  }
}
