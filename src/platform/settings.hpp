// Values the program fixes at build time, gathered in one place so tests can build their own.
// The shipped program only ever uses default_settings(); it never changes them while running.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvel {

struct Settings {
  // Local API the plugin talks to.
  std::string api_host = "127.0.0.1";
  std::uint16_t api_port = 9007;

  // Outside services. The signaling service's base address and the blacklist file's address
  // are held as standard base64 text (of their UTF-8); the bridge decodes them once at start.
  std::string signaling_url_b64;
  std::string blacklist_url_b64;
  std::string version_url;
  std::vector<std::string> stun_servers;  // host names; empty means no STUN at all

  // Built-in public keys, base64 DER SubjectPublicKeyInfo.
  std::string log_public_key;
  std::string signature_public_key;

  // Support-log folder; empty means "logs" beside the running executable.
  std::filesystem::path log_dir;

  // Intervals that tests need to shorten.
  std::chrono::milliseconds keepalive_interval{20'000};
  std::chrono::milliseconds reconnect_delay{2'000};
  std::chrono::milliseconds cleanup_wait{3'660'000};
  // A clean-up pass runs only when more wall clock than this has passed since the last one.
  std::chrono::milliseconds cleanup_gap{3'600'000};
  std::chrono::milliseconds blacklist_timeout{15'000};
  std::chrono::milliseconds version_timeout{10'000};

  // Loopback host candidates for WebRTC (tests on one machine only).
  bool rtc_allow_loopback = false;
};

// The program's own values, from the build-time settings.
Settings default_settings();

}  // namespace tarvel
