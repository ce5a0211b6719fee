// The messages a peer sends on its data channel, as a sequence: pieces separated by a line
// "#msg"; a piece starting with "B" is a binary message (the rest), any other a text message.
// Properties: no error escapes (a bad message ends in a diagnostic line), lines queued for
// the plugin hold no line break, and files appear only in the peer's own skin folders.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bridge_harness.hpp"
#include "fuzz_support.hpp"

using namespace tarvel;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::init_bridge_harness();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  fuzz::BridgeHarness h;
  h.add_peer();
  constexpr std::string_view kSep = "\n#msg\n";
  for (int count = 0; count < 16; ++count) {
    const auto cut = in.find(kSep);
    const std::string_view piece = in.substr(0, cut);
    ChannelMessage msg;
    if (!piece.empty() && piece[0] == 'B') {
      const auto* first = reinterpret_cast<const std::byte*>(piece.data() + 1);
      msg.emplace<std::vector<std::byte>>(first, first + piece.size() - 1);
    } else {
      msg.emplace<std::string>(piece);
    }
    if (fuzz::run_task(h.ioc, h.bridge->handle_webrtc_message(fuzz::kPeer, std::move(msg))))
      fuzz::fail("an error escaped a channel message");
    h.expect_plugin_lines_whole();
    if (cut == in.npos) break;
    in.remove_prefix(cut + kSep.size());
  }
  h.expect_only_peer_skins();
  return 0;
}
