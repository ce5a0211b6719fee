/*
 * Pins down the text rules for Windows folder paths: one table drives normalisation, a second test
 * covers joining, and the last chains both as the simulator folder comparison does. Inputs are
 * plain strings, so the expectations are about spelling and not about folders on disk.
 */
#include "bridge/folder_path.hpp"

#include <gtest/gtest.h>

using namespace tarvel;

TEST(FolderPath, NormalisesTextually) {
  const struct {
    // A ".." removes the part before it, so "C:AC/../x" loses "AC" and gives "C:x", which stays
    // drive-relative because no separator follows the colon.
    const char* in;
    const char* out;
  } cases[] = {
      {R"(C:\AC\apps\lua\TarvelPlugin\)", R"(C:\AC\apps\lua\TarvelPlugin)"},
      {"C:/AC/apps/lua/TarvelPlugin", R"(C:\AC\apps\lua\TarvelPlugin)"},
      {R"(c:\ac\apps\lua\TarvelPlugin)", R"(c:\ac\apps\lua\TarvelPlugin)"},  // case kept
      {R"(C:\\AC//apps\.\lua\\\TarvelPlugin)", R"(C:\AC\apps\lua\TarvelPlugin)"},
      {R"(C:\AC\x\..\apps)", R"(C:\AC\apps)"},
      {R"(C:\..\..\AC)", R"(C:\AC)"},  // never above the root
      {R"(C:\)", R"(C:\)"},
      {"C:", "C:"},
      {"C:AC/../x", "C:x"},
      {R"(..\a\..\..\b)", R"(..\..\b)"},  // a relative path keeps its leading ".."
      {R"(\\server\share\..\games\AC\)", R"(\\server\share\games\AC)"},
      {"//server/share/./AC", R"(\\server\share\AC)"},
      {"/home/u/AC/", R"(\home\u\AC)"},
      {"", "."},
      {".", "."},
      {"./", "."},
  };
  // The input is streamed into the failure message because the loop shares one source line for all
  // rows.
  for (const auto& c : cases) EXPECT_EQ(normalize_windows_folder(c.in), c.out) << c.in;
}

TEST(FolderPath, JoinsLikeWindows) {
  EXPECT_EQ(join_windows_folder(R"(C:\AC)", {"apps", "lua"}), R"(C:\AC\apps\lua)");
  EXPECT_EQ(join_windows_folder(R"(C:\AC\)", {"apps"}), R"(C:\AC\apps)");
  // Joining adds no second separator after a trailing "/" and leaves forward slashes alone;
  // unifying them is left to normalisation.
  EXPECT_EQ(join_windows_folder("C:/AC/", {"apps"}), "C:/AC/apps");
  EXPECT_EQ(join_windows_folder("C:", {"apps"}), "C:apps");
  EXPECT_EQ(join_windows_folder("", {"apps", "lua"}), R"(apps\lua)");
}

TEST(FolderPath, SimulatorFolderMatchesPluginFolder) {
  // The check the simulator folder must pass: PATH + apps\lua\TarvelPlugin against the folder
  // picked in the start window, both normalised, letter case counting.
  const auto expected =
      normalize_windows_folder(join_windows_folder(R"(C:\AC)", {"apps", "lua", "TarvelPlugin"}));
  EXPECT_EQ(expected, normalize_windows_folder(R"(C:\AC\apps\lua\TarvelPlugin\)"));
  EXPECT_EQ(expected, normalize_windows_folder("C:/AC/apps/lua/TarvelPlugin"));
  EXPECT_NE(expected, normalize_windows_folder(R"(c:\ac\apps\lua\TarvelPlugin)"));
  // An empty choice normalises to ".", so it cannot equal the absolute expected path.
  EXPECT_NE(expected, normalize_windows_folder(""));
}
