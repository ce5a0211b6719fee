// Sending one skin archive to one player: a SKIN_META text message and, right after it on the
// same channel, the whole archive as one binary message.
//
// Threading: bridge loop only. Reading the archive blocks the loop. While the target's lock is
// held a send suspends only to wait for the channel to drain (before its metadata) and once
// after the archive has been handed to the channel, so nothing else of ours can be sent on that
// channel between the metadata and its archive.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include <boost/asio/awaitable.hpp>

namespace tarvel {

class TarvelBridge;

// Largest archive that may be sent, in units of 1,048,576 bytes; 0 means no limit. The program
// never changes it; tests do.
inline double MAX_MB_PER_TRANSFER = 0;

// A send waits until the target's channel holds less than this not yet transmitted before it
// queues its archive, checking again after each SEND_DRAIN_POLL; so a receiver that stops
// reading holds us to about one archive beyond this, however many sends the plugin asks for.
inline constexpr std::size_t MAX_SEND_BUFFERED_BYTES = 1024 * 1024;
inline constexpr std::chrono::milliseconds SEND_DRAIN_POLL{10};

// Sends AC_ROOT/content/cars/<car_id>/skins/to_sync/<skin_zip> to `target_pid` under
// bridge.zip_send_locks[target_pid] (created on first use). Refusals (unsafe names, missing
// file, over the size limit, blacklisted target, no channel) end it with a diagnostic line and,
// except for names, a support-log entry. A file that cannot be read ends it with that error.
// Before the metadata goes out it waits for the channel to drain (MAX_SEND_BUFFERED_BYTES) and
// refuses an archive larger than the receiver's maximum message size, logged as a failed send.
// Reports nothing to the caller.
boost::asio::awaitable<void> send_zip(std::string car_id, std::string skin_zip,
                                      std::string target_pid, TarvelBridge& self);

}  // namespace tarvel
