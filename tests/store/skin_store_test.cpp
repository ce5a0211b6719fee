/*
 * Checks how an archive sent by another player becomes a skin folder on disk, and how that folder
 * is later listed, replaced, evicted and deleted. Many tests call the fixture's receive(), which
 * runs handle_zip_bytes below a temporary root, and then compare the resulting tree and
 * tarvel.json with what should be there. The offered hash decides whether an archive is a
 * duplicate, and installed_at decides which skin is evicted, so tests plant metadata to steer
 * both. Platform branches cover what one system cannot do: symlinks and the immutable flag on
 * Linux, a simulated reparse point on Windows.
 */
#include "store/skin_store.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

#include <filesystem>
#include <optional>
#include <regex>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#endif

#include "store/json_file.hpp"
#include "store/links.hpp"
#include "store/names.hpp"
#include "store/zip_maker.hpp"
#include "support/openssl_cli.hpp"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::make_zip;
using test::make_zip_files;
using test::read_file;
using test::ZipItem;

// Sender ids are 17 digits long, and the folder of a skin is named "<sender>_<skin>", so these two
// constants stand for two separate senders with separate folders.
constexpr const char* PID = "76561198000000001";
constexpr const char* OTHER = "76561198000000002";

// gtest builds a new fixture object for each test, so no test sees the files of another. The
// helpers take the car as a last, defaulted argument because nearly every check works on "car1".
class SkinStore : public testing::Test {
 protected:
  // Must stay declared before root, since members are initialised in declaration order and root is
  // taken from it.
  test::TempDir tmp;
  fs::path root = tmp.path();
  fs::path skins(const std::string& car = "car1") const {
    return root / "content" / "cars" / car / "skins";
  }

  // Passes the name and hash on exactly as a sender would give them, ".zip" suffix included. The
  // result is the cleaned name of the installed skin, or nullopt when the call did not complete.
  std::optional<std::string> receive(const std::string& skin, const std::string& zip,
                                     const std::string& hash, const std::string& pid = PID,
                                     const std::string& car = "car1") {
    return handle_zip_bytes(car, skin, zip, hash, pid, root);
  }

  // A metadata file as an earlier install would have left it, with a chosen time.
  void plant(const std::string& folder, std::int64_t installed_at, const std::string& hash,
             const std::string& car = "car1") {
    fs::create_directories(skins(car) / folder);
    // skin_id gets the whole folder name here, while a real install writes the cleaned skin name.
    // The tests that plant metadata steer by the folder name, the hash and the time, not by this
    // field.
    write_json(skins(car) / folder / "tarvel.json", json::object{{"skin_id", folder},
                                                                 {"zip_md5", ""},
                                                                 {"zip_hash", hash},
                                                                 {"installed_at", installed_at},
                                                                 {"version", 2}});
  }

  // Counts regular files only, so an empty folder goes unnoticed; everything_below is the stricter
  // check. The folder must exist, or the iterator throws. generic_string gives forward slashes on
  // Windows too, so one expected set serves both systems.
  std::set<std::string> files_below(const fs::path& folder) const {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), folder).generic_string());
    return out;
  }

  json::object meta(const std::string& folder, const std::string& car = "car1") const {
    return read_json(skins(car) / folder / "tarvel.json").as_object();
  }
};

TEST(CleanSkinId, EachSuffixOnce) {
  // The results fit a single pass that tries .zip, then .rar, then .7z, ignoring case.
  // "Blue.7z.rar.zip" loses all three in turn, but "Blue.zip.rar" only loses .rar, because the
  // turn of .zip has passed by then. A name that is only a suffix becomes empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Blue.ZIP", "Blue"},        {"Blue.zip.zip", "Blue.zip"},
      {"Blue.7z.rar.zip", "Blue"}, {"Blue.zip.rar", "Blue.zip"},
      {"Blue.Rar", "Blue"},        {"Blue", "Blue"},
      {"Ñandú.7Z", "Ñandú"},       {".zip", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(clean_skin_id(in), out) << in;
}

TEST_F(SkinStore, InstallWritesFilesAndExactMetadata) {
  const std::string zip =
      make_zip_files({{"Azul/", ""}, {"Azul/car.dds", "tex"}, {"Azul/sub/p.jpg", "jpg"}});
  // Taken before the install so that installed_at can be bracketed between two readings of the
  // same clock.
  const auto before = now_timestamp();
  EXPECT_EQ(receive("Azul Ñ 🏁.zip", zip, "HashFromOffer"), "Azul Ñ 🏁");
  const fs::path folder = skins() / path_from_utf8(std::string(PID) + "_Azul Ñ 🏁");
  // "Azul/" is the only top folder, so it is dropped and its content lands directly in the skin
  // folder.
  EXPECT_EQ(files_below(folder), (std::set<std::string>{"car.dds", "sub/p.jpg", "tarvel.json"}));
  EXPECT_EQ(read_file(folder / "car.dds"), "tex");

  const std::string text = read_file(folder / "tarvel.json");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      text, m,
      std::regex("\\{\r\n    \"skin_id\": \"Azul \\\\u00d1 \\\\ud83c\\\\udfc1\",\r\n"
                 "    \"zip_md5\": \"\",\r\n    \"zip_hash\": \"HashFromOffer\",\r\n"
                 "    \"installed_at\": ([0-9]+),\r\n    \"version\": 2\r\n\\}")))
      << text;
  EXPECT_GE(std::stoll(m[1]), before);
  EXPECT_LE(std::stoll(m[1]), now_timestamp());

  EXPECT_TRUE(fs::is_directory(root / "tarvel" / "cache"));
  // The cache folder itself remains after an install, but nothing may be left in it.
  EXPECT_TRUE(fs::is_empty(root / "tarvel" / "cache"));
}

// A top folder is dropped only when every entry lies below that same folder. With "P/a.dds" and
// "Q/b.dds", or with a file beside the folder, the paths stay as they are. Backslashes count as
// separators, so "P\s\b.dds" ends up as "s/b.dds".
TEST_F(SkinStore, TopFolderRule) {
  struct Case {
    std::string label;
    std::vector<std::pair<std::string, std::string>> entries;
    std::set<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"wrapped", {{"P/a.dds", "1"}, {"P/s/b.dds", "2"}}, {"a.dds", "s/b.dds"}},
      {"wrapped with folder entry", {{"P/", ""}, {"P/a.dds", "1"}}, {"a.dds"}},
      {"two top folders", {{"P/a.dds", "1"}, {"Q/b.dds", "2"}}, {"P/a.dds", "Q/b.dds"}},
      {"top files and a folder", {{"a.dds", "1"}, {"P/b.dds", "2"}}, {"a.dds", "P/b.dds"}},
      {"single file", {{"only.dds", "1"}}, {"only.dds"}},
      {"backslash names", {{"P\\a.dds", "1"}, {"P\\s\\b.dds", "2"}}, {"a.dds", "s/b.dds"}},
  };
  // Starts at 10 so that the number has two digits: 15 fixed digits plus two make the 17 that a
  // sender id needs.
  int n = 10;
  for (const auto& c : cases) {
    const std::string skin = "s" + std::to_string(n);
    // With a single sender the third install would already begin to evict earlier ones.
    const std::string pid = "765611980000000" + std::to_string(n++);  // a sender per case
    ASSERT_EQ(receive(skin, make_zip_files(c.entries), "h" + skin, pid), skin) << c.label;
    std::set<std::string> expected = c.expected;
    expected.insert("tarvel.json");
    EXPECT_EQ(files_below(skins() / (pid + "_" + skin)), expected) << c.label;
  }
}

TEST_F(SkinStore, ResendWithNewHashKeepsOldFilesAndReplacesOwnMetadata) {
  // "Red" and "Red.zip" clean to the same name and so share a folder. The second hash has to
  // differ, or the resend would be taken for a duplicate and change nothing.
  ASSERT_EQ(receive("Red", make_zip_files({{"old.dds", "o"}, {"both.dds", "1"}}), "h1"), "Red");
  // The archive's own tarvel.json never survives: the metadata is written after extraction.
  ASSERT_EQ(
      receive("Red.zip",
              make_zip_files({{"both.dds", "2"}, {"tarvel.json", "{\"zip_hash\": \"forged\"}"}}),
              "h2"),
      "Red");
  const fs::path folder = skins() / (std::string(PID) + "_Red");
  EXPECT_EQ(read_file(folder / "old.dds"), "o");
  EXPECT_EQ(read_file(folder / "both.dds"), "2");
  EXPECT_EQ(meta(std::string(PID) + "_Red").at("zip_hash").as_string(), "h2");
}

// Everything below the car's skins folder and the cache, as relative paths.
std::set<std::string> everything_below(const fs::path& folder) {
  std::set<std::string> out;
  // The recursive iterator throws on a missing folder, and a refused or failed install may never
  // have made one.
  if (!fs::exists(folder)) return out;
  // Folders and links are listed as well as files, so a forgotten empty staging folder would show
  // up.
  for (const auto& e : fs::recursive_directory_iterator(folder))
    out.insert(fs::relative(e.path(), folder).generic_string());
  return out;
}

// An entry named " " leaves no file name once cleaned, so extraction fails on it.
const ZipItem UNWRITABLE{.name = " ", .data = "x"};

TEST_F(SkinStore, FailedInstallLeavesNothing) {
  struct Case {
    std::string label;
    std::vector<ZipItem> items;
  };
  // In both cases the entry that cannot be written comes after good ones, so there is already
  // extracted data to clean up when the failure happens. The second case expands to 24 MiB from a
  // small archive.
  const std::vector<Case> cases = {
      {"own metadata, then a failing entry",
       {{.name = "tarvel.json", .data = R"({"zip_hash": "forged2", "installed_at": "never"})"},
        {.name = "a.dds", .data = "1"},
        UNWRITABLE}},
      {"three big entries of zeros, then a failing entry",
       {{.name = "a.dds", .data = std::string(8 << 20, '\0'), .deflate = true},
        {.name = "b.dds", .data = std::string(8 << 20, '\0'), .deflate = true},
        {.name = "c.dds", .data = std::string(8 << 20, '\0'), .deflate = true},
        UNWRITABLE}},
  };
  for (const auto& c : cases) {
    // The second try uses the same hash. Had the first left its metadata behind, the second would
    // be answered as a duplicate with the name "Fill" instead of nullopt.
    for (int attempt = 0; attempt < 2; ++attempt)
      EXPECT_EQ(receive("Fill", make_zip(c.items), "h"), std::nullopt) << c.label;
    EXPECT_EQ(everything_below(skins()), std::set<std::string>{}) << c.label;
    EXPECT_TRUE(fs::is_empty(root / "tarvel" / "cache")) << c.label;
  }
}

// A re-install replaces the old skin only once the new one is complete. The good entry "a.dds"
// precedes the failing one, so writing straight into the old folder would show up as "new" in that
// file.
TEST_F(SkinStore, FailedReinstallKeepsTheOldSkinWhole) {
  ASSERT_EQ(receive("Red", make_zip_files({{"a.dds", "1"}, {"sub/b.dds", "2"}}), "h1"), "Red");
  const std::string folder = std::string(PID) + "_Red";
  const auto before = everything_below(skins());
  const std::string meta_before = read_file(skins() / folder / "tarvel.json");

  EXPECT_EQ(receive("Red", make_zip({{.name = "a.dds", .data = "new"}, UNWRITABLE}), "h2"),
            std::nullopt);
  EXPECT_EQ(everything_below(skins()), before);
  EXPECT_EQ(read_file(skins() / folder / "a.dds"), "1");
  EXPECT_EQ(read_file(skins() / folder / "tarvel.json"), meta_before);
  // The listing must also still report the old hash, since that is what later offers are compared
  // with.
  ASSERT_EQ(load_installed_skins(skins(), PID).size(), 1u);
  EXPECT_EQ(load_installed_skins(skins(), PID)[0].zip_hash, "h1");
}

// Files of the old skin are carried over only where the new archive leaves room for them. Here
// "blocker" was a file and is now a folder, so the new folder wins and the old file is dropped,
// while "a.dds" is kept.
TEST_F(SkinStore, ReinstallWhereTheNewArchiveHasAFolderInPlaceOfAnOldFile) {
  ASSERT_EQ(receive("Red", make_zip_files({{"a.dds", "1"}, {"blocker", "old file"}}), "h1"), "Red");
  ASSERT_EQ(receive("Red", make_zip_files({{"b.dds", "2"}, {"blocker/c.dds", "3"}}), "h2"), "Red");
  const fs::path folder = skins() / (std::string(PID) + "_Red");
  EXPECT_EQ(files_below(folder),
            (std::set<std::string>{"a.dds", "b.dds", "blocker/c.dds", "tarvel.json"}));
  EXPECT_EQ(everything_below(skins()).size(), 6u);  // the folder, its four files and "blocker"
}

// Both working folders carry the name of the skin folder, so a new install of that skin meets them
// again. It has to clear them first, or "stale.dds" would end up among the new files, and neither
// may remain afterwards.
TEST_F(SkinStore, LeftoversOfACutOffInstallNeverJoinTheNewSkin) {
  const std::string folder = std::string(PID) + "_Red";
  fs::create_directories(skins() / (".tarvel-staging." + folder));
  test::write_file(skins() / (".tarvel-staging." + folder) / "stale.dds", "half of an older try");
  fs::create_directories(skins() / (".tarvel-old." + folder));
  ASSERT_EQ(receive("Red", make_zip_files({{"a.dds", "1"}}), "h"), "Red");
  EXPECT_EQ(everything_below(skins()),
            (std::set<std::string>{folder, folder + "/a.dds", folder + "/tarvel.json"}));
}

TEST_F(SkinStore, ArchiveNeverSuppliesTheMetadataFile) {
  int n = 0;
  // Each name leads to the metadata file by another road: letter case, the trailing dot and space
  // that Windows drops, a "./" prefix, and a top folder that is stripped. The forged text must
  // lose to the offered hash each time.
  for (const std::string name :
       {"TARVEL.JSON", "Tarvel.Json. ", "./tarvel.json", "P/tarvel.json"}) {
    // All four skins come from one sender, so the later installs evict earlier ones. The checks
    // therefore have to follow each install directly and cannot move behind the loop.
    const std::string skin = "M" + std::to_string(n++);
    const std::string top = name.starts_with("P/") ? "P/" : "";
    ASSERT_EQ(
        receive(skin, make_zip_files({{top + "a.dds", "1"}, {name, R"({"zip_hash": "forged"})"}}),
                "real" + skin),
        skin)
        << name;
    const fs::path folder = skins() / (std::string(PID) + "_" + skin);
    EXPECT_EQ(files_below(folder), (std::set<std::string>{"a.dds", "tarvel.json"})) << name;
    EXPECT_EQ(meta(std::string(PID) + "_" + skin).at("zip_hash").as_string(), "real" + skin)
        << name;
  }
}

TEST_F(SkinStore, OnlyASteamIdSenderGetsAFolder) {
  // The player's own skin and outgoing folder, which "<sender>_<skin>" could otherwise name.
  fs::create_directories(skins() / "00_official");
  fs::create_directories(skins() / "to_sync");
  test::write_file(skins() / "00_official" / "livery.png", "mine");
  test::write_file(skins() / "to_sync" / "Mine.zip", "my archive");
  const auto before = everything_below(skins());
  const std::string zip = make_zip_files({{"livery.png", "theirs"}});
  struct Case {
    std::string pid, skin;
  };
  // The first two would name the player's folders exactly: "00" and "official" join to
  // "00_official". The others miss the id format in one way each, such as 16 or 18 digits, a
  // trailing space, or a different leading digit.
  const std::vector<Case> cases = {
      {"00", "official"},
      {"to", "sync"},
      {"remote", "x"},
      {"7656119800000000", "x"},
      {"765611980000000011", "x"},
      {"76561198000000001 ", "x"},
      {"86561198000000001", "x"},
      {std::string(600, '7'), "x"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(receive(c.skin, zip, "h", c.pid), std::nullopt) << c.pid;
    const std::string out = testing::internal::GetCapturedStdout();
    // The refusal is reported on standard output with at most 256 bytes of the id, so the
    // 600-digit case still fits below the 400-byte limit on the whole output.
    EXPECT_NE(out.find("pid=" + c.pid.substr(0, 256)), std::string::npos) << out;
    EXPECT_LT(out.size(), 400u);  // a long id is cut
  }
  EXPECT_EQ(everything_below(skins()), before);
  EXPECT_EQ(read_file(skins() / "00_official" / "livery.png"), "mine");
  EXPECT_EQ(read_file(skins() / "to_sync" / "Mine.zip"), "my archive");
  // The sender is checked before anything is created, even the cache folder.
  EXPECT_FALSE(fs::exists(root / "tarvel"));
}

TEST_F(SkinStore, DiagnosticLinesQuoteOnlyAPrefixOfWhatAPeerNamed) {
  const std::string long_skin(1 << 20, 'B');
  struct Case {
    std::string label, skin, zip, cut;
  };
  // Each case reaches a different message. The 1 MiB name is too long for a file system, so that
  // install fails on creating its folder. The entry name has 60004 bytes, which still fits the
  // 16-bit length field of a zip entry.
  const std::vector<Case> cases = {
      {"refused archive", long_skin, "not an archive", "BBBB…"},
      {"install that fails on the name", long_skin, make_zip_files({{"a.dds", "1"}}), "BBBB…"},
      {"refused entry", "S", make_zip_files({{std::string(60000, 'x') + ".exe", "1"}}), "xxxx…"},
  };
  for (const auto& c : cases) {
    testing::internal::CaptureStdout();
    EXPECT_EQ(receive(c.skin, c.zip, "h"), std::nullopt) << c.label;
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_LT(out.size(), 2000u) << c.label;
    EXPECT_NE(out.find(c.cut), std::string::npos) << c.label << ": " << out.substr(0, 300);
  }
}

// Two skins per sender are kept, the new one included. With "Mid" and "New" staying, "Old" has the
// earliest time and goes. Folders of other senders, folders without a sender prefix and folders
// without metadata are neither counted nor removed.
TEST_F(SkinStore, EvictionBeyondTwoPerSender) {
  const auto now = now_timestamp();
  plant(std::string(PID) + "_Old", now - 500, "hOld");
  plant(std::string(PID) + "_Mid", now - 100, "hMid");
  plant(std::string(OTHER) + "_Theirs", 1, "hT");                    // another sender, older still
  fs::create_directories(skins() / "MyOwnSkin");                     // the player's own skin
  fs::create_directories(skins() / (std::string(PID) + "_Broken"));  // failed install: no metadata

  ASSERT_EQ(receive("New", make_zip_files({{"a.dds", "1"}}), "hNew"), "New");
  EXPECT_FALSE(fs::exists(skins() / (std::string(PID) + "_Old")));
  for (const std::string& stays :
       {std::string(PID) + "_Mid", std::string(PID) + "_New", std::string(OTHER) + "_Theirs",
        std::string("MyOwnSkin"), std::string(PID) + "_Broken"})
    EXPECT_TRUE(fs::exists(skins() / stays)) << stays;
}

// By time alone "C" would be the oldest of the three and would go straight away. It is left out of
// the choice, so the older of the other two, "B", is removed.
TEST_F(SkinStore, NewSkinIsNeverTheOneEvicted) {
  // Both others claim later times than the new skin will get.
  const auto later = now_timestamp() + 10000;
  plant(std::string(PID) + "_A", later + 2, "hA");
  plant(std::string(PID) + "_B", later + 1, "hB");
  ASSERT_EQ(receive("C", make_zip_files({{"a.dds", "1"}}), "hC"), "C");
  EXPECT_TRUE(fs::exists(skins() / (std::string(PID) + "_C") / "a.dds"));
  EXPECT_TRUE(fs::exists(skins() / (std::string(PID) + "_A")));
  EXPECT_FALSE(fs::exists(skins() / (std::string(PID) + "_B")));
}

TEST_F(SkinStore, EvictionWithUnusableTimeKeepsEverything) {
  plant(std::string(PID) + "_A", 1, "hA");
  fs::create_directories(skins() / (std::string(PID) + "_B"));
  test::write_file(skins() / (std::string(PID) + "_B") / "tarvel.json",
                   R"({"zip_hash": "hB", "installed_at": "yesterday"})");
  // Eviction runs after the new skin is in place. A text time cannot be ordered against numbers,
  // so the call gives nullopt without deleting anything, and the listing finds all three skins,
  // "C" among them.
  EXPECT_EQ(receive("C", make_zip_files({{"a.dds", "1"}}), "hC"), std::nullopt);
  EXPECT_EQ(load_installed_skins(skins(), PID).size(), 3u);
}

TEST_F(SkinStore, DuplicateHashChangesNothingAndNamesTheInstalledSkin) {
  const std::string zip = make_zip_files({{"a.dds", "1"}});
  ASSERT_EQ(receive("First", zip, "same"), "First");
  const auto first_meta = read_file(skins() / (std::string(PID) + "_First") / "tarvel.json");
  // The second archive has different content but the same offered hash, so it is the offered text
  // that is compared, not the bytes. The answer names the skin already there, not the name just
  // sent.
  EXPECT_EQ(receive("Renamed", make_zip_files({{"b.dds", "2"}}), "same"), "First");
  EXPECT_FALSE(fs::exists(skins() / (std::string(PID) + "_Renamed")));
  EXPECT_EQ(read_file(skins() / (std::string(PID) + "_First") / "tarvel.json"), first_meta);
  // Hashes compare as exact text.
  EXPECT_EQ(receive("Upper", zip, "SAME"), "Upper");
  // Another sender gets its own copy.
  EXPECT_EQ(receive("First", zip, "same", OTHER), "First");
  EXPECT_TRUE(fs::exists(skins() / (std::string(OTHER) + "_First") / "a.dds"));
}

// Without an offered hash the SHA-256 of the archive bytes is stored as lower-case hex. The
// openssl tool serves as an independent reference: with -r it prints the 64 hex digits first and
// the file name after them.
TEST_F(SkinStore, DigestWhenTheOfferHasNoHash) {
  const std::string zip = make_zip_files({{"a.dds", "digest me"}});
  ASSERT_EQ(receive("D", zip, ""), "D");
  test::write_file(tmp / "d.zip", zip);
  const auto r =
      test::run_command("openssl dgst -sha256 -r " + test::shell_quote((tmp / "d.zip").string()));
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(std::string(meta(std::string(PID) + "_D").at("zip_hash").as_string()),
            r.output.substr(0, 64));
}

TEST_F(SkinStore, RefusalsWriteNothing) {
  const std::string zip = make_zip_files({{"a.dds", "1"}});
  struct Case {
    std::string car, skin, pid, zip;
  };
  // Names are held to the Windows rules on every system: reserved device names, forbidden and
  // control characters, trailing dots and spaces. The check looks at the cleaned name, so
  // "aux.zip" is refused as "aux". The last two cases have valid names but an archive that is
  // empty or holds a refused file type.
  const std::vector<Case> cases = {
      {"", "S", PID, zip},
      {"car1", "", PID, zip},
      {"car1", "S", PID, ""},
      {"..", "S", PID, zip},
      {".", "S", PID, zip},
      {"a/b", "S", PID, zip},
      {"car1", "a/b", PID, zip},
      {"car1", "a\\b", PID, zip},
      {"car1", "S", "p:x", zip},
      {"CON", "S", PID, zip},
      {"car1", "aux.zip", PID, zip},
      {"car1", "S?", PID, zip},
      {"car1", "S.", PID, zip},
      {"car1", "S ", PID, zip},
      {"car1", "a\tb", PID, zip},
      {"car<1>", "S", PID, zip},
      {"CONIN$", "S", PID, zip},
      {"car1", "com\xC2\xB2.zip", PID, zip},
      {"car1", "S", PID, make_zip({})},
      {"car1", "S", PID, make_zip_files({{"x.exe", "1"}})},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(handle_zip_bytes(c.car, c.skin, c.zip, "h", c.pid, root), std::nullopt)
        << c.car << "|" << c.skin;
    // A refusal comes before the first folder is made, so the root must still be empty. The loop
    // relies on this too, since it reuses one root for all cases.
    EXPECT_TRUE(fs::is_empty(root)) << c.car << "|" << c.skin;
  }
}

TEST_F(SkinStore, ListingOfOddMetadata) {
  const std::string s = std::string(PID) + "_";
  // An empty object, null, zero and empty text all count as no metadata, so these four folders are
  // passed over without an error.
  for (const auto& [name, content] : std::vector<std::pair<std::string, std::string>>{
           {"Empty", "{}"}, {"Null", "null"}, {"Zero", "0"}, {"EmptyText", "\"\""}}) {
    fs::create_directories(skins() / (s + name));
    test::write_file(skins() / (s + name) / "tarvel.json", content);
  }
  fs::create_directories(skins() / (s + "Sparse"));
  test::write_file(skins() / (s + "Sparse") / "tarvel.json", "{\"extra\": 1}");
  fs::create_directories(skins() / (s + "NumHash"));
  test::write_file(skins() / (s + "NumHash") / "tarvel.json",
                   "{\"zip_hash\": 5, \"installed_at\": 7}");

  auto list = load_installed_skins(skins(), PID);
  ASSERT_EQ(list.size(), 2u);
  // Directory iteration has no defined order, so the list is sorted before it is read by index.
  std::sort(list.begin(), list.end(), [](auto& a, auto& b) { return a.skin_name < b.skin_name; });
  EXPECT_EQ(list[0].skin_name, "NumHash");
  // A hash that is not text is kept as nullopt, which differs from an absent one: that becomes an
  // empty string, as "Sparse" shows. So "5" does not match the number 5, while an empty hash does
  // match "Sparse".
  EXPECT_EQ(list[0].zip_hash, std::nullopt);
  EXPECT_EQ(list[0].installed_at, 7);
  EXPECT_EQ(list[1].skin_name, "Sparse");
  EXPECT_EQ(list[1].zip_hash, "");
  EXPECT_EQ(list[1].zip_md5, "");
  EXPECT_EQ(list[1].installed_at, 0);
  EXPECT_EQ(list[1].folder, skins() / (s + "Sparse"));
  EXPECT_FALSE(exists_skin_with_hash(list, "5"));
  EXPECT_TRUE(exists_skin_with_hash(list, ""));
  // A car without a skins folder gives an empty list and does not throw.
  EXPECT_TRUE(load_installed_skins(skins("nocar"), PID).empty());

  // An array with elements, text that is not JSON, or a byte-order mark fail every listing.
  for (const std::string bad : {"[1]", "not json", "\xEF\xBB\xBF{}"}) {
    test::write_file(skins() / (s + "Sparse") / "tarvel.json", bad);
    EXPECT_ANY_THROW(load_installed_skins(skins(), PID)) << bad;
    EXPECT_EQ(receive("New" + std::to_string(bad.size()), make_zip_files({{"a.dds", "1"}}), "hX"),
              std::nullopt);
  }
}

TEST_F(SkinStore, EmptyRootIsTheWorkingDirectory) {
  const fs::path old = fs::current_path();
  fs::current_path(root);
  const auto result = handle_zip_bytes("car1", "W", make_zip_files({{"a.dds", "1"}}), "h", PID, "");
  // The working directory belongs to the whole process, so it is put back before the result is
  // checked.
  fs::current_path(old);
  EXPECT_EQ(result, "W");
  EXPECT_TRUE(fs::exists(skins() / (std::string(PID) + "_W") / "a.dds"));
  EXPECT_TRUE(fs::is_directory(root / "tarvel" / "cache"));
}

TEST_F(SkinStore, ZipSlipTheCheckWouldStopStaysInside) {
  // process_incoming_skin does not run the check itself: the extractor alone must hold the line.
  IncomingSkin skin;
  skin.skin_name = "Slip";
  skin.zip_hash = "h";
  // From content/cars/car1/skins/<folder>, three steps up would be content/cars, so a stray
  // "escape.txt" would show in the file list below. Parent steps and the leading slash are
  // dropped, and what remains of each name lands in the skin folder.
  const std::string zip = make_zip({{.name = "../../../escape.txt", .data = "1"},
                                    {.name = "/abs.txt", .data = "2"},
                                    {.name = "..\\..\\back.txt", .data = "3"}});
  skin.zip_data = zip;
  fs::create_directories(root / "cache");
  // Here nullopt does not stand for failure as it does with receive(): the files and the metadata
  // checked next are all in place.
  EXPECT_EQ(process_incoming_skin(skins(), PID, skin, root / "cache"), std::nullopt);
  EXPECT_EQ(files_below(root / "content"),
            (std::set<std::string>{"cars/car1/skins/" + std::string(PID) + "_Slip/escape.txt",
                                   "cars/car1/skins/" + std::string(PID) + "_Slip/abs.txt",
                                   "cars/car1/skins/" + std::string(PID) + "_Slip/back.txt",
                                   "cars/car1/skins/" + std::string(PID) + "_Slip/tarvel.json"}));
  // Only "content" and "cache" may exist directly below the root.
  EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 2);
}

// Marks a file immutable, so even root cannot delete it (what a file held open is on Windows).
bool set_immutable(const fs::path& file, bool on) {
#ifdef _WIN32
  (void)file;
  (void)on;
  return false;  // a file held open stands for it on Windows; no such flag to set here
#else
  // Read access is enough for the flag requests. Setting the immutable flag also needs the
  // privilege for it and a file system that supports it; where either is lacking the function
  // returns false and the caller skips its test.
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  // Changes one bit of the flags just read, so the other attributes of the file survive.
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ok = ok && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  ::close(fd);
  return ok;
#endif
}

// The metadata file goes last because the listing only finds folders that have one. While
// "held.dds" cannot be deleted, the folder stays listed and a later pass can try again. The other
// files are removed although one in between fails.
TEST_F(SkinStore, DeletionKeepsTheMetadataWhileAnythingElseStays) {
  const fs::path folder = skins() / (std::string(PID) + "_Held");
  plant(std::string(PID) + "_Held", 1, "h");
  test::write_file(folder / "a.dds", "1");
  fs::create_directories(folder / "sub");
  test::write_file(folder / "sub" / "held.dds", "2");
  test::write_file(folder / "z.dds", "3");
  if (!set_immutable(folder / "sub" / "held.dds", true)) GTEST_SKIP() << "no immutable flag here";
  delete_skin_folder(folder);
  EXPECT_EQ(files_below(folder), (std::set<std::string>{"sub/held.dds", "tarvel.json"}));
  // The flag has to come off again, or neither the next pass nor any later cleanup could remove
  // the file.
  ASSERT_TRUE(set_immutable(folder / "sub" / "held.dds", false));
  delete_skin_folder(folder);  // the next pass finishes it
  EXPECT_FALSE(fs::exists(folder));
}

TEST(SameFolderName, ExactOrAsWindowsCompares) {
  struct Case {
    std::string a, b;
    bool exact, ignoring_case;
  };
  // Ignoring case pairs single characters, so "ß" never equals "SS", and dotless "ı" is not "I".
  // Text that is not valid UTF-8 equals nothing here once the bytes differ, even by case alone.
  // That literal is split because "\xFFa" would read the "a" as another hex digit.
  const std::vector<Case> cases = {
      {"7_blue", "7_blue", true, true},
      {"7_blue", "7_Blue", false, true},
      {"Ñandú", "ñANDÚ", false, true},
      {"Ÿ", "ÿ", false, true},
      {"Łódź", "ŁÓDŹ", false, true},
      {"Ωμέγα", "ΩΜέΓΑ", false, true},
      {"Жук", "ЖУК", false, true},
      {"ёж", "ЁЖ", false, true},
      {"ς", "Σ", false, true},
      {"ｂｌｕｅ", "ＢＬＵＥ", false, true},
      {"7_blue", "7_blue ", false, false},
      {"7_blue", "7_bluf", false, false},
      {"ß", "SS", false, false},
      {"\xFF"
       "a",
       "\xFF"
       "A",
       false, false},
      {"ı", "I", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(same_folder_name(c.a, c.b, false), c.exact) << c.a << " " << c.b;
    EXPECT_EQ(same_folder_name(c.a, c.b, true), c.ignoring_case) << c.a << " " << c.b;
    // The comparison must give the same answer with its arguments swapped.
    EXPECT_EQ(same_folder_name(c.b, c.a, true), c.ignoring_case) << c.b << " " << c.a;
  }
}

TEST_F(SkinStore, DeleteNeverFollowsLinks) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine makes no links; the reparse-point check has its own test";
#else
  const fs::path outside = root / "outside";
  fs::create_directories(outside / "deep");
  test::write_file(outside / "deep" / "keep.txt", "keep");
  const fs::path folder = skins() / (std::string(PID) + "_L");
  fs::create_directories(folder / "sub");
  test::write_file(folder / "sub" / "f.dds", "x");
  fs::create_directory_symlink(outside, folder / "sub" / "link");
  delete_skin_folder(folder);
  // symlink_status looks at the entry itself. Plain exists() follows links and would report a link
  // with a missing target as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_EQ(read_file(outside / "deep" / "keep.txt"), "keep");
  delete_skin_folder(folder);  // gone already: no error

  // A skin folder that is itself a link goes as a link.
  fs::create_directory_symlink(outside, folder);
  delete_skin_folder(folder);
  EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  EXPECT_EQ(read_file(outside / "deep" / "keep.txt"), "keep");
#endif
}

#ifdef _WIN32
// Junctions and directory links are reparse points, which mingw's std::filesystem reports as
// plain folders. Wine makes none: while this lives, the plain folder `path` plays one through the
// attribute query.
class PlayedReparsePoint {
 public:
  // The path is stored before the query is swapped, since the replacement reads it on its first
  // call.
  explicit PlayedReparsePoint(fs::path path) : real_query_(windows_file_attributes) {
    played() = std::move(path);
    // Only a lambda without captures converts to a plain function pointer, so the path has to live
    // in a static. That allows one instance at a time. The real attributes are still queried, and
    // the extra bit is added for that one path when it exists.
    windows_file_attributes = [](const fs::path& p) -> std::uint32_t {
      const DWORD a = GetFileAttributesW(p.c_str());
      return p == played() && a != INVALID_FILE_ATTRIBUTES ? (a | FILE_ATTRIBUTE_REPARSE_POINT) : a;
    };
  }
  ~PlayedReparsePoint() { windows_file_attributes = real_query_; }
  // A copy would restore the real query when destroyed, while the first object was still meant to
  // be in force.
  PlayedReparsePoint(const PlayedReparsePoint&) = delete;
  PlayedReparsePoint& operator=(const PlayedReparsePoint&) = delete;

 private:
  static fs::path& played() {
    static fs::path p;
    return p;
  }
  std::uint32_t (*real_query_)(const fs::path&);
};
#endif

// A re-install keeps the old folder's own files, never what a link in it leads to.
TEST_F(SkinStore, ReinstallCarriesNoLinkOver) {
  ASSERT_EQ(receive("Lk", make_zip_files({{"old.dds", "o"}}), "h1"), "Lk");
  const fs::path folder = skins() / (std::string(PID) + "_Lk");
  const fs::path link = folder / "link";
#ifdef _WIN32
  fs::create_directories(link / "deep");
  test::write_file(link / "deep" / "keep.txt", "keep");
  // Held in an optional so that it can be ended before the checks, without a scope that would have
  // to span the #ifdef branches.
  std::optional<PlayedReparsePoint> junction(link);
#else
  const fs::path outside = root / "outside";
  fs::create_directories(outside / "deep");
  test::write_file(outside / "deep" / "keep.txt", "keep");
  fs::create_directory_symlink(outside, link);
#endif
  EXPECT_EQ(receive("Lk", make_zip_files({{"new.dds", "n"}}), "h2"), "Lk");
#ifdef _WIN32
  junction.reset();
#endif
  // Neither the link nor anything below it may appear. The ordinary file "old.dds" is carried
  // over, which shows that the merge itself did take place.
  EXPECT_EQ(everything_below(folder), (std::set<std::string>{"new.dds", "old.dds", "tarvel.json"}));
#ifndef _WIN32
  EXPECT_EQ(read_file(outside / "deep" / "keep.txt"), "keep");
#endif
}

#ifdef _WIN32
TEST_F(SkinStore, DeleteRemovesAReparsePointAsALinkAndNeverGoesThrough) {
  const fs::path folder = skins() / (std::string(PID) + "_J");
  fs::create_directories(folder / "sub");
  test::write_file(folder / "sub" / "f.dds", "x");
  const fs::path junction = folder / "sub" / "junction";
  fs::create_directories(junction / "deep");
  test::write_file(junction / "deep" / "keep.txt", "keep");
  {
    const PlayedReparsePoint played(junction);
    EXPECT_TRUE(is_link(junction));
    EXPECT_FALSE(is_link(folder / "sub"));
    delete_skin_folder(folder);
  }
  // The played junction is really a folder with content, so removing it as a link cannot succeed
  // and it stays. "keep.txt" being intact shows that the deletion did not descend into it, while
  // "f.dds" beside it was removed as usual.
  EXPECT_EQ(read_file(junction / "deep" / "keep.txt"), "keep");
  EXPECT_FALSE(fs::exists(folder / "sub" / "f.dds"));
}
#endif

}  // namespace
}  // namespace tarvel
