// The messages two instances exchange on a peer's data channel: four JSON text kinds
// ("SKIN_OFFER", "HAS_HASH", "SKIN_META", "LIVE_SKIN_CHANGE") and the binary skin archive.
// The receiving side is TarvelBridge::handle_webrtc_message (bridge.hpp); this header holds the
// message type the channel delivers, the writers of the text kinds and the name forms both
// sides agree on.
//
// Threading: bridge loop only. Nothing here suspends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvel {

// One message as a data channel delivers it: text, or the bytes of a binary message.
using ChannelMessage = std::variant<std::string, std::vector<std::byte>>;

// Kept offers per player waiting for their archive; beyond this the oldest goes first, so one
// peer cannot make us hold an unbounded list.
inline constexpr std::size_t MAX_KEPT_OFFERS_PER_PLAYER = 64;

// The form in which a metadata message's skin name is paired with a kept offer's: every ".zip",
// then every ".rar", then every ".7z" removed wherever they stand; letter case is kept.
std::string pairing_form(std::string_view skin_name);

// The skin name a metadata message carries for an archive file name: every ".zip" removed,
// in exactly that letter case.
std::string skin_meta_name(std::string_view skin_zip);

// The text kinds, serialised exactly as the other side expects: members in this order,
// ", " and ": " separators, non-ASCII as lower-case \u escapes. A missing value is null.
std::string write_skin_offer(std::string_view car_id, std::string_view skin_id,
                             const std::optional<std::string>& hash,
                             const std::optional<std::string>& from);
std::string write_has_hash(std::string_view skin_id, int has, std::string_view pid);
std::string write_skin_meta(std::string_view car_id, std::string_view skin_id, std::uint64_t size);
std::string write_live_skin_change(const std::optional<std::string>& skin_id);

}  // namespace tarvel
