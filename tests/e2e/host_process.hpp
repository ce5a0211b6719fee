// Driving tarvel_test_host instances from a test or a benchmark: each instance's folders and
// settings file, the host process with its output in a file, and a client that plays the
// in-game plugin over the instance's local HTTP API.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace boost::process {
class child;
}

namespace tarvel::test {

// One instance: everything lives below `root`.
struct HostConfig {
  std::filesystem::path root;
  std::uint16_t api_port = 0;  // picked by prepare_instance_folders when 0
  std::string signaling_url;
  std::string blacklist_url;
  std::string version_url;
  std::vector<std::string> stun_servers;  // none: loopback only
  std::string log_public_key;
  std::string signature_public_key;

  std::filesystem::path sim_folder() const { return root / "sim"; }
  std::filesystem::path plugin_folder() const {
    return sim_folder() / "apps" / "lua" / "TarvelPlugin";
  }
  std::filesystem::path work_dir() const { return root / "work"; }
  std::filesystem::path log_dir() const { return root / "logs"; }
  std::filesystem::path settings_file() const { return root / "settings.json"; }
  std::filesystem::path output_file() const { return root / "host.out"; }
};

// Makes the folders and picks a free loopback port for the API.
void prepare_instance_folders(HostConfig& config);

// Writes `bytes` as sim/content/cars/<car>/skins/to_sync/<file_name>.
void make_archive(const HostConfig& config, const std::string& car, const std::string& file_name,
                  const std::string& bytes);

// The settings object the host reads.
std::string host_settings_json(const HostConfig& config);

// A running tarvel_test_host; killed (if still running) and reaped on destruction.
class HostProcess {
 public:
  explicit HostProcess(const HostConfig& config, const std::string& program = default_program());
  ~HostProcess();
  HostProcess(const HostProcess&) = delete;
  HostProcess& operator=(const HostProcess&) = delete;

  static std::string default_program();

  const HostConfig& config() const { return config_; }
  int pid() const;
  bool running();
  void kill();
  // Exit status once it ends (-1 when ended by a signal), or -2 after `limit`.
  int wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20));

  // Everything the host printed so far.
  std::string output() const;
  std::size_t count_output(const std::string& text) const;
  bool wait_output(const std::string& text, std::size_t times = 1,
                   std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  HostConfig config_;
  std::unique_ptr<boost::process::child> child_;
  bool reaped_ = false;
  int status_ = 0;
};

// The in-game plugin's side of the local API. Lines taken from "/recv" are kept until take().
class PluginClient {
 public:
  explicit PluginClient(HostProcess& host);

  std::string get(const std::string& target);
  void send(const std::string& line);
  // Polls "/recv" once; returns the lines it gave.
  std::vector<std::string> poll();
  std::vector<std::string> take();  // polls, then hands over and forgets every kept line

  bool wait_ready(std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool wait_for(const std::string& line,
                std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool wait_for_prefix(const std::string& prefix,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));
  bool wait_for_suffix(const std::string& suffix,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  template <typename Pred>
  bool wait_line(Pred pred, std::chrono::milliseconds limit);

  HostProcess& host_;
  std::string base_;
  std::vector<std::string> lines_;
};

}  // namespace tarvel::test
