/*
 * Copies the build-time constants into a fresh Settings, whose other fields keep their declared
 * defaults.
 */
#include "platform/settings.hpp"

#include "tarvel/build_settings.hpp"

namespace tarvel {

Settings default_settings() {
  Settings s;
  s.signaling_url_b64 = std::string(build::SIGNALING_URL_B64);
  s.blacklist_url_b64 = std::string(build::BLACKLIST_URL_B64);
  s.version_url = std::string(build::VERSION_URL);
  // Empty entries are skipped, so a list of blanks means no STUN.
  for (auto host : build::STUN_SERVERS)
    if (!host.empty()) s.stun_servers.emplace_back(host);
  s.log_public_key = std::string(build::LOG_PUBLIC_KEY);
  s.signature_public_key = std::string(build::SIGNATURE_PUBLIC_KEY);
  return s;
}

}  // namespace tarvel
