/*
 * Starts a host process for one instance and plays the plugin against its HTTP API. Control runs
 * in a fixed order: the folders and port are prepared, the config is written out as settings JSON,
 * the child starts with its output sent to a file, and the client polls until the API answers.
 * Waiting is done by polling against a deadline, on the process state, the output file or the
 * lines collected from "/recv".
 */
#include "e2e/host_process.hpp"

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <algorithm>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/process/args.hpp>
#include <boost/process/child.hpp>
#include <boost/process/exe.hpp>
#include <boost/process/io.hpp>

#include "platform/http_client.hpp"

namespace tarvel::test {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Binding to port 0 makes the system pick an unused port. The acceptor closes on return, which the
// host needs in order to bind the same number.
std::uint16_t free_loopback_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return acceptor.local_endpoint().port();
}

// A file that cannot be opened reads as an empty string, so output can be asked for before the
// host has printed anything.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string percent_encode(const std::string& text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  // The byte has to be unsigned: a char above 127 could be negative, and the shift below would
  // then index outside the hex table.
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      // High half first, then low half: ';' is 0x3B, giving 3 and 11, so "%3B".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

// Call it before constructing a HostProcess, which copies the config and writes the port to the
// settings file. A port that is already set is kept.
void prepare_instance_folders(HostConfig& config) {
  for (const fs::path& p : {config.plugin_folder(), config.work_dir(), config.log_dir()})
    fs::create_directories(p);
  if (config.api_port == 0) config.api_port = free_loopback_port();
}

void make_archive(const HostConfig& config, const std::string& car, const std::string& file_name,
                  const std::string& bytes) {
  const fs::path folder = config.sim_folder() / "content" / "cars" / car / "skins" / "to_sync";
  fs::create_directories(folder);
  // The temporary stream closes at the end of the statement, so the archive is complete on disk
  // when the function returns.
  std::ofstream(folder / file_name, std::ios::binary) << bytes;
}

std::string host_settings_json(const HostConfig& c) {
  boost::json::array stun;
  // With no servers the array is still written, empty, and the host then clears its default list
  // instead of keeping it.
  for (const auto& s : c.stun_servers) stun.emplace_back(s);
  boost::json::object o;
  o["api_port"] = c.api_port;
  o["signaling_url"] = c.signaling_url;
  o["blacklist_url"] = c.blacklist_url;
  o["version_url"] = c.version_url;
  o["stun_servers"] = std::move(stun);
  o["log_public_key"] = c.log_public_key;
  o["signature_public_key"] = c.signature_public_key;
  o["log_dir"] = c.log_dir().string();
  o["working_dir"] = c.work_dir().string();
  o["plugin_folder"] = c.plugin_folder().string();
  return boost::json::serialize(o);
}

std::string HostProcess::default_program() { return TARVEL_TEST_HOST; }

HostProcess::HostProcess(const HostConfig& config, const std::string& program) : config_(config) {
  namespace bp = boost::process;
  // Written and closed before the child starts, since the host reads its settings as soon as it
  // runs.
  std::ofstream(config_.settings_file(), std::ios::binary) << host_settings_json(config_);
  std::error_code ec;
  child_ =
      std::make_unique<bp::child>(bp::exe = program, bp::args = {config_.settings_file().string()},
                                  (bp::std_out & bp::std_err) > config_.output_file(), ec);
  if (ec) throw std::runtime_error("cannot start " + program + ": " + ec.message());
}

// Waiting after the kill lets the process end before the caller removes the folders it was using.
HostProcess::~HostProcess() {
  kill();
  wait_exit(std::chrono::seconds(5));
}

int HostProcess::pid() const { return static_cast<int>(child_->id()); }

// The first call that sees the child ended stores its raw status and sets the flag; later calls
// answer from the flag and never query the child again.
bool HostProcess::running() {
  if (reaped_) return false;
  std::error_code ec;
  if (!child_->running(ec)) {
    reaped_ = true;
    status_ = child_->native_exit_code();
    return false;
  }
  return true;
}

void HostProcess::kill() {
  std::error_code ec;
  if (running()) child_->terminate(ec);
}

int HostProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (running()) {
    if (Clock::now() >= end) return -2;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
#ifdef _WIN32
  return status_;
#else
  // On POSIX the stored value is a raw wait status: an exit with 2 is held as 0x0200 and has to be
  // unpacked.
  return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
#endif
}

std::string HostProcess::output() const { return slurp(config_.output_file()); }

// Matches do not overlap: "aa" is found twice in "aaaa". The text must not be empty, because the
// search advances by its length.
std::size_t HostProcess::count_output(const std::string& text) const {
  const std::string all = output();
  std::size_t n = 0;
  for (std::size_t at = all.find(text); at != std::string::npos;
       at = all.find(text, at + text.size()))
    ++n;
  return n;
}

// Counts from the start of the output, so to await a new occurrence pass the earlier count plus
// one.
bool HostProcess::wait_output(const std::string& text, std::size_t times,
                              std::chrono::milliseconds limit) const {
  const auto end = Clock::now() + limit;
  while (count_output(text) < times) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Keeps a reference to the host, which must outlive the client.
PluginClient::PluginClient(HostProcess& host)
    : host_(host), base_("http://127.0.0.1:" + std::to_string(host.config().api_port)) {}

std::string PluginClient::get(const std::string& target) {
  HttpOptions options;
  options.timeout = std::chrono::seconds(5);
  const HttpResponse r = http_get_blocking(base_ + target, options);
  if (r.status != 200) throw std::runtime_error(target + " answered " + std::to_string(r.status));
  return r.body;
}

// Encoding keeps the ';' and '=' of a line from being read as part of the URL's own syntax. A
// status other than 200 throws through get().
void PluginClient::send(const std::string& line) { get("/send?msg=" + percent_encode(line)); }

std::vector<std::string> PluginClient::poll() {
  std::vector<std::string> got;
  std::istringstream in(get("/recv"));
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) got.push_back(line);
  lines_.insert(lines_.end(), got.begin(), got.end());
  return got;
}

std::vector<std::string> PluginClient::take() {
  poll();
  return std::exchange(lines_, {});
}

// Looks at kept lines before polling, so a line that came earlier matches at once. A match is not
// removed: waiting for a second copy of the same line needs a take() in between. The host is
// checked before each poll, which ends the wait early once the process is gone.
template <typename Pred>
bool PluginClient::wait_line(Pred pred, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  for (;;) {
    if (std::any_of(lines_.begin(), lines_.end(), pred)) return true;
    if (Clock::now() >= end || !host_.running()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    poll();
  }
}

bool PluginClient::wait_ready(std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  while (host_.running() && Clock::now() < end) {
    try {
      if (get("/ping") == "PONG") return true;
    } catch (const std::exception&) {
      // Not listening yet.
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

bool PluginClient::wait_for(const std::string& line, std::chrono::milliseconds limit) {
  return wait_line([&](const std::string& l) { return l == line; }, limit);
}

bool PluginClient::wait_for_prefix(const std::string& prefix, std::chrono::milliseconds limit) {
  return wait_line([&](const std::string& l) { return l.starts_with(prefix); }, limit);
}

// Serves lines whose start the caller does not want to fix, such as a HAS_HASH line matched from
// ";TARGET=" onwards.
bool PluginClient::wait_for_suffix(const std::string& suffix, std::chrono::milliseconds limit) {
  return wait_line([&](const std::string& l) { return l.ends_with(suffix); }, limit);
}

}  // namespace tarvel::test
