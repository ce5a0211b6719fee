// Sending one skin archive to one player: a SKIN_META text message and, right after it on the
// same channel, the whole archive as one binary message.
//
// Threading: bridge loop only. Reading the archive blocks the loop; the only suspension while
// the target's lock is held comes after the archive has been handed to the channel, so nothing
// else of ours can be sent on that channel between the metadata and its archive.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

namespace tarvel {

class TarvelBridge;

// Largest archive that may be sent, in units of 1,048,576 bytes; 0 means no limit. The program
// never changes it; tests do.
inline double MAX_MB_PER_TRANSFER = 0;

// Sends AC_ROOT/content/cars/<car_id>/skins/to_sync/<skin_zip> to `target_pid` under
// bridge.zip_send_locks[target_pid] (created on first use). Refusals (unsafe names, missing
// file, over the size limit, blacklisted target, no channel) end it with a diagnostic line and,
// except for names, a support-log entry. A file that cannot be read ends it with that error.
// Reports nothing to the caller.
boost::asio::awaitable<void> send_zip(std::string car_id, std::string skin_zip,
                                      std::string target_pid, TarvelBridge& bridge);

}  // namespace tarvel
