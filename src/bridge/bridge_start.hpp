// The bridge thread's side of start-up: the version check and the body of the bridge thread.
// No Qt here: the shell starts the thread, everything below runs on it.
#pragma once

#include <string_view>

#include <boost/asio/io_context.hpp>

#include "platform/settings.hpp"

namespace tarvel {

class TarvelBridge;

// This program's version text, compared only with the remote version file.
inline constexpr std::string_view APP_VERSION = "0.1";

// Blocking GET of settings.version_url + "?t=" + epoch seconds, limited to
// settings.version_timeout. Status 200 with a trimmed body other than APP_VERSION ends the
// process at once with status 0; any other status lets the start go on silently; a failure is
// reported (diagnostic line and support-log entry) and the start goes on.
void check_version(const Settings& settings);

// The bridge thread's body: runs bridge.start() on `loop` (the loop the bridge was made with,
// run by this thread only) until it ends, then drops whatever is still pending.
void start_bridge(TarvelBridge& self, boost::asio::io_context& loop);

}  // namespace tarvel
