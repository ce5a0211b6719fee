// tarvel_test_host SETTINGS.json: one bridge without the start window, for tests and tools.
//
// SETTINGS.json is one JSON object; each key it sets replaces the program's default:
//   "api_port" (number), "signaling_url", "blacklist_url", "version_url" (text),
//   "stun_servers" (array of host names, may be empty), "log_public_key" and
//   "signature_public_key" (base64 DER), "log_dir", "working_dir", "plugin_folder" (text),
//   "rtc_allow_loopback" (true or false; true when left out, since instances driven by this
//   host normally meet on one machine).
// The host changes to "working_dir" before anything else, then runs the bridge's start on an
// io_context of its own on the main thread, printing the bridge's diagnostic lines, until it is
// killed or the bridge ends the process. Bad arguments or settings end it with status 2.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "bridge/bridge.hpp"
#include "bridge/bridge_start.hpp"
#include "platform/diag.hpp"
#include "platform/resource_limits.hpp"
#include "platform/settings.hpp"
#include "platform/text.hpp"
#include "support/security.hpp"
#include "support/support_log.hpp"

namespace {

namespace json = boost::json;

std::string text(const json::object& o, const char* key) {
  const json::value& v = o.at(key);
  if (!v.is_string()) throw std::invalid_argument(std::string("\"") + key + "\" must be text");
  return std::string(v.as_string());
}

std::filesystem::path path_of(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

struct HostSettings {
  tarvel::Settings settings = tarvel::default_settings();
  std::string plugin_folder;
};

HostSettings read_settings(const json::object& o) {
  HostSettings h;
  tarvel::Settings& s = h.settings;
  s.rtc_allow_loopback = true;
  if (o.contains("api_port")) {
    const auto port = o.at("api_port").to_number<std::int64_t>();
    if (port < 0 || port > 65535) throw std::invalid_argument("\"api_port\" out of range");
    s.api_port = static_cast<std::uint16_t>(port);
  }
  // Plain addresses here; the bridge holds these two as base64, as the program's own settings.
  if (o.contains("signaling_url"))
    s.signaling_url_b64 = tarvel::base64_encode(text(o, "signaling_url"));
  if (o.contains("blacklist_url"))
    s.blacklist_url_b64 = tarvel::base64_encode(text(o, "blacklist_url"));
  if (o.contains("version_url")) s.version_url = text(o, "version_url");
  if (o.contains("stun_servers")) {
    s.stun_servers.clear();
    for (const json::value& v : o.at("stun_servers").as_array()) {
      if (!v.is_string()) throw std::invalid_argument("\"stun_servers\" must hold text");
      s.stun_servers.emplace_back(v.as_string());
    }
  }
  if (o.contains("log_public_key")) s.log_public_key = text(o, "log_public_key");
  if (o.contains("signature_public_key")) s.signature_public_key = text(o, "signature_public_key");
  if (o.contains("log_dir")) s.log_dir = path_of(text(o, "log_dir"));
  if (o.contains("plugin_folder")) h.plugin_folder = text(o, "plugin_folder");
  if (o.contains("rtc_allow_loopback")) s.rtc_allow_loopback = o.at("rtc_allow_loopback").as_bool();
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  tarvel::raise_descriptor_limit();  // as the program does
  if (argc != 2) {
    std::cerr << "usage: tarvel_test_host SETTINGS.json\n";
    return 2;
  }
  HostSettings host;
  try {
    std::ifstream in(argv[1], std::ios::binary);
    if (!in) throw std::runtime_error(std::string("cannot read ") + argv[1]);
    std::ostringstream body;
    body << in.rdbuf();
    const json::object o = json::parse(body.str()).as_object();
    if (o.contains("working_dir")) std::filesystem::current_path(path_of(text(o, "working_dir")));
    host = read_settings(o);
  } catch (const std::exception& e) {
    std::cerr << "tarvel_test_host: " << e.what() << "\n";
    return 2;
  }

  try {
    const tarvel::Settings& settings = host.settings;
    tarvel::init_support_log(settings);
    tarvel::init_security(settings);

    // Lives until the process ends, like the program's own bridge.
    auto* loop = new boost::asio::io_context(1);
    tarvel::bridge = new tarvel::TarvelBridge(loop->get_executor(), settings);
    tarvel::bridge->plugin_folder = host.plugin_folder;
    tarvel::support_log("Tarvel iniciado");
    tarvel::start_bridge(*tarvel::bridge, *loop);
  } catch (const std::exception& e) {
    tarvel::diag(std::string("[Bridge] Error al iniciar Tarvel: ") +
                 tarvel::escape_for_line(e.what()));
    return 1;
  }
  return 0;
}
