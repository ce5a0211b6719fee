/*
 * Tests reading and unpacking zip archives: decoding of names, integrity checks, mapping of names
 * to relative paths, and extraction into a folder. Most archives come from make_zip, which can
 * produce headers that ordinary tools would not write; one comes from the zip command line to
 * cover Zip64. Extraction is checked on the real file system, with links planted where the entries
 * will be written.
 */
#include "platform/zip_reader.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "store/zip_maker.hpp"
#include "support/openssl_cli.hpp"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
using test::make_zip;
using test::ZipItem;

TEST(ZipReader, NamesAsTheFormatDefines) {
  struct Case {
    ZipItem item;
    std::string expected;
  };
  // The literals are split because a hex escape takes every hex digit after it, and the "be" of
  // "ber" would join in. The last name is given its length, 5 + 1 + 5 = 11, to keep the NUL
  // inside; the reader cuts the name there. Backslashes turn into slashes.
  const std::vector<Case> cases = {
      {{.name = "\x81"
                "ber.dds"},
       "\xC3\xBC"
       "ber.dds"},  // CP437 0x81 is u-umlaut
      {{.name = "\xC3\xBC"
                "ber.dds",
        .utf8_flag = true},
       "\xC3\xBC"
       "ber.dds"},  // flagged UTF-8
      {{.name = "\xC3\xBC"
                "ber.dds"},
       "\xE2\x94\x9C\xE2\x95\x9D"
       "ber.dds"},                                     // unflagged: CP437
      {{.name = "\x01\x81.dds"}, "\x01\xC3\xBC.dds"},  // low half stays ASCII
      {{.name = "skins\\car\\a.dds"}, "skins/car/a.dds"},
      {{.name = std::string("a.dds\0b.exe", 11)}, "a.dds"},
  };
  std::vector<ZipItem> items;
  for (const auto& c : cases) items.push_back(c.item);
  const std::string raw = make_zip(items);
  ZipReader reader = ZipReader::open_memory(raw);
  ASSERT_EQ(reader.entries().size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(reader.entries()[i].name, cases[i].expected) << i;
}

// The result is the index of the first bad entry in archive order: with both b and c damaged, it
// is 1. No value means every entry checks out. Data without an end record already fails on
// opening.
TEST(ZipReader, IntegrityNamesTheFirstBadEntry) {
  const std::string good =
      make_zip({{.name = "a", .data = "aaaa"},
                {.name = "b", .data = std::string(900, 'b'), .deflate = true}});
  EXPECT_EQ(ZipReader::open_memory(good).find_corrupt_entry(), std::nullopt);
  const std::string bad = make_zip(
      {{.name = "a", .data = "aaaa"},
       {.name = "b", .data = std::string(900, 'b'), .deflate = true, .flip_data_byte = true},
       {.name = "c", .data = "cc", .flip_data_byte = true}});
  EXPECT_EQ(ZipReader::open_memory(bad).find_corrupt_entry(), std::optional<std::size_t>(1));
  EXPECT_THROW(ZipReader::open_memory("PK\x03\x04 nonsense"), ZipError);
}

TEST(ZipReader, IntegrityCatchesBadLocalHeadersAndDataPastItsSize) {
  struct Case {
    std::string label;
    ZipItem second;
    std::optional<std::size_t> bad;
  };
  const std::string big(5000, 'b');
  // The first entry is sound in each archive, so index 1 shows that the check got past it. In the
  // last case 5000 bytes come out where the headers claim 10. The name case has a local header
  // that disagrees with the central directory.
  const std::vector<Case> cases = {
      {"sound", {.name = "b.dds", .data = big, .deflate = true}, std::nullopt},
      {"local signature", {.name = "b.dds", .data = big, .bad_local_signature = true}, 1},
      {"local name differs", {.name = "b.dds", .data = big, .local_name = "b.exe"}, 1},
      {"deflated past its declared size",
       {.name = "b.dds", .data = big, .deflate = true, .declared_size = 10},
       1},
  };
  for (const auto& c : cases) {
    const std::string raw = make_zip({{.name = "a.dds", .data = "aaaa"}, c.second});
    EXPECT_EQ(ZipReader::open_memory(raw).find_corrupt_entry(), c.bad) << c.label;
  }
}

TEST(ZipReader, Zip64AndAFalseEndRecordInTheComment) {
#ifdef _WIN32
  GTEST_SKIP()
      << "needs the zip command line (libzip writes Zip64 records only for large archives)";
#endif
  test::TempDir tmp;
  fs::create_directories(tmp / "b");
  test::write_file(tmp / "a.dds", "aaa");
  test::write_file(tmp / "b" / "c.dds", std::string(5000, 'c'));
  // -fz forces Zip64 records even for small files, and -z reads the archive comment from standard
  // input. printf turns the octal escapes into the bytes of an end record's signature, so a reader
  // that trusts the last such signature would land inside the comment.
  const auto r = test::run_command(
      "cd " + test::shell_quote(tmp.path().string()) +
      " && printf 'note PK\\005\\006 and more' | zip -q -fz -z t.zip a.dds b/c.dds");
  ASSERT_EQ(r.status, 0);
  ZipReader reader = ZipReader::open_file(tmp / "t.zip");
  ASSERT_EQ(reader.entries().size(), 2u);
  EXPECT_EQ(reader.entries()[0].name, "a.dds");
  EXPECT_EQ(reader.entries()[1].name, "b/c.dds");
  EXPECT_EQ(reader.entries()[1].size, 5000u);
  EXPECT_EQ(reader.find_corrupt_entry(), std::nullopt);
  // The same archive once more from memory, as the file and memory openings are separate entry
  // points.
  const std::string raw = test::read_file(tmp / "t.zip");
  EXPECT_EQ(ZipReader::open_memory(raw).entries().size(), 2u);
}

TEST(EntryRelativePath, SameOnEveryPlatform) {
  // Empty, `.` and `..` parts are dropped, not resolved: "a/../" gives "a", not an empty path.
  // Characters Windows forbids become `_`, and trailing dots and spaces are cut from each part.
  // Device names get a leading `_`, whatever their case or extension, also with superscript digits
  // such as C2 B9. The cut comes before the device check, so "Nul " is caught, while COM10 is an
  // ordinary name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a/b.dds", "a/b.dds"},
      {"../../x.dds", "x.dds"},
      {"/abs/x.dds", "abs/x.dds"},
      {"a/./b//c", "a/b/c"},
      {"q<u>e:s\"t|i?o*n\x01.dds", "q_u_e_s_t_i_o_n_.dds"},
      {"dir. /file. . ", "dir/file"},
      {"CON", "_CON"},
      {"skin/lpt1.txt", "skin/_lpt1.txt"},
      {"aux.tar.gz", "_aux.tar.gz"},
      {"Nul /x", "_Nul/x"},
      {"COM10", "COM10"},
      {"console.dds", "console.dds"},
      {"CONIN$", "_CONIN$"},
      {"skin/conout$.log", "skin/_conout$.log"},
      {"COM\xC2\xB9", "_COM\xC2\xB9"},
      {"lpt\xC2\xB3.txt", "_lpt\xC2\xB3.txt"},
      {"COM\xC2\xB4", "COM\xC2\xB4"},  // an acute accent, not a digit
      {"LPT\xC2\xB9\xC2\xB9", "LPT\xC2\xB9\xC2\xB9"},
      {"CONIN", "CONIN"},
      {"...", ""},
      {"a/../", "a"},
  };
  // generic_string gives forward slashes on Windows too, so one table serves all platforms.
  for (const auto& [name, expected] : cases)
    EXPECT_EQ(entry_relative_path(name).generic_string(), expected) << name;
}

TEST(ZipReader, ExtractionStaysInsideItsFolder) {
  test::TempDir tmp;
  const fs::path target = tmp / "target";
  const fs::path outside = tmp / "outside";
  fs::create_directories(target);
  fs::create_directories(outside);
  test::write_file(outside / "keep.txt", "outside");
  // Links left in the folder must be replaced, never written through.
#ifndef _WIN32  // Wine makes no links
  fs::create_directory_symlink(outside, target / "linkdir");
  fs::create_symlink(outside / "keep.txt", target / "linkfile.txt");
#endif
  // A hard link shares its content with the outside file, so opening it for writing in place would
  // change keep.txt. The old name has to be removed first.
  fs::create_hard_link(outside / "keep.txt", target / "hard.txt");

  // The first two names try to leave the target, the next three run into the planted links, the
  // name ending in a slash asks for a folder, and the last entry is marked as a symbolic link by
  // its Unix mode.
  const std::string raw =
      make_zip({{.name = "../../escape.txt", .data = "1"},
                {.name = "/abs.txt", .data = "2"},
                {.name = "linkdir/keep.txt", .data = "3"},
                {.name = "linkfile.txt", .data = "4"},
                {.name = "hard.txt", .data = "5"},
                {.name = "sub/dir/", .data = ""},
                {.name = "link.dds", .data = "/etc/hostname", .unix_mode = 0120777}});
  ZipReader reader = ZipReader::open_memory(raw);
  reader.extract_all(target);

  EXPECT_EQ(test::read_file(outside / "keep.txt"), "outside");
  // keep.txt is still the only thing outside: nothing was created through linkdir.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(tmp / "escape.txt"));
  EXPECT_EQ(test::read_file(target / "escape.txt"), "1");
  EXPECT_EQ(test::read_file(target / "abs.txt"), "2");
  EXPECT_FALSE(fs::is_symlink(target / "linkdir"));
  // The link was replaced by a real folder, so the file lands below the target.
  EXPECT_EQ(test::read_file(target / "linkdir" / "keep.txt"), "3");
  EXPECT_FALSE(fs::is_symlink(target / "linkfile.txt"));
  EXPECT_EQ(test::read_file(target / "linkfile.txt"), "4");
  EXPECT_EQ(test::read_file(target / "hard.txt"), "5");
  EXPECT_TRUE(fs::is_directory(target / "sub" / "dir"));
  // A link entry becomes a plain file holding the link's text.
  EXPECT_FALSE(fs::is_symlink(target / "link.dds"));
  EXPECT_EQ(test::read_file(target / "link.dds"), "/etc/hostname");

  // A renamed extraction writes where the caller says.
  reader.extract(0, target, "renamed/e.txt");
  EXPECT_EQ(test::read_file(target / "renamed" / "e.txt"), "1");
  // Nothing but `..` parts leaves no file name to write to, so the call throws instead of picking
  // one.
  EXPECT_THROW(reader.extract(0, target, "../.."), ZipError);
}

}  // namespace
}  // namespace tarvel
