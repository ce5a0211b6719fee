#include "bridge/report.hpp"

#include <gtest/gtest.h>

namespace tarvel {
namespace {

TEST(Report, OutsideTextIsCutAtACharacterBoundaryAndEscapedOnlyInTheLine) {
  // 255 ASCII bytes then "é" (2 bytes): byte 256 falls inside the "é", so the cut backs off.
  const std::string long_text = std::string(255, 'a') + "é" + std::string(1000, 'b');
  const std::string cut = cut_for_echo(long_text);
  EXPECT_EQ(cut, std::string(255, 'a') + "…");
  EXPECT_EQ(cut_for_echo(std::string(256, 'x')), std::string(256, 'x'));
  EXPECT_EQ(cut_for_echo(std::string(257, 'x')), std::string(256, 'x') + "…");

  Report r = report("[WS]").text("Peer registrado: ").outside("a\nb");
  EXPECT_EQ(r.shown(), "[WS] Peer registrado: a\\nb");
  EXPECT_EQ(r.entry(), "Peer registrado: a\nb");

  Report big = report("[P2P]").text("LIVE_SKIN_CHANGE de ").outside(std::string(16 << 20, '\n'));
  EXPECT_LT(big.shown().size(), 2 * MAX_ECHO_BYTES + 64);
  EXPECT_LT(big.entry().size(), MAX_ECHO_BYTES + 64);
}

}  // namespace
}  // namespace tarvel
