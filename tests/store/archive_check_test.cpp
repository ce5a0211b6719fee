/*
 * Pins down which ZIP archives validate_zip_bytes accepts and which printed diagnostic goes with a
 * refusal. Most archives are built in memory with chosen defects, such as a false declared size, a
 * flipped data byte or a Unix link mode; the zip program makes the others. A table sends the limit
 * and name cases through refusal(), and archives with two defects show which diagnostic is
 * reported. Other tests read the count of decompressed bytes to see how early a refusal comes, and
 * the last covers entry_extension and the prohibited set.
 */
#include "store/archive_check.hpp"

#include <gtest/gtest.h>

#include "store/zip_maker.hpp"
#include "support/libzip_writer.hpp"
#include "support/openssl_cli.hpp"

namespace tarvel {
namespace {

using test::make_zip;
using test::make_zip_files;
using test::ZipItem;

// The diagnostic that the check printed, or "" when the archive passed.
std::string refusal(const std::string& raw) {
  // The validator explains itself on stdout, so its output is captured around the call. GoogleTest
  // allows one stdout capture at a time, so this must not be called while another is open. Each
  // call also checks that a pass prints nothing and a refusal prints something.
  testing::internal::CaptureStdout();
  const bool ok = validate_zip_bytes(raw);
  std::string out = testing::internal::GetCapturedStdout();
  if (ok) {
    EXPECT_EQ(out, "");
    return "";
  }
  EXPECT_FALSE(out.empty());
  return out;
}

// One byte per entry keeps the sizes far from their limits, so only the count matters. Names run
// from f0 to f(n-1), so with n = 31 index 30 is the last entry, the one over the limit.
std::vector<ZipItem> numbered_files(int n) {
  std::vector<ZipItem> items;
  for (int i = 0; i < n; ++i)
    items.push_back({.name = "skin/f" + std::to_string(i) + ".dds", .data = "x"});
  return items;
}

// An archive with one stored entry whose whole length is exactly `length` bytes.
std::string archive_of_length(std::size_t length) {
  // Stored data adds its own length and nothing more, so the archive with an empty entry gives the
  // fixed overhead. If that were 120 bytes, a length of 1000 would need 880 bytes of data. A
  // length below the overhead would wrap around in the unsigned subtraction.
  const std::string empty = make_zip_files({{"skin/big.dds", ""}});
  return make_zip_files({{"skin/big.dds", std::string(length - empty.size(), 'a')}});
}

// Zeros deflate about a thousandfold, so an entry of many MiB takes only some KiB. This lets the
// table reach the unpacked limits without meeting the archive limit first.
ZipItem zeros(const std::string& name, std::size_t size) {
  return {.name = name, .data = std::string(size, '\0'), .deflate = true};
}

struct Case {
  std::string label;
  std::string archive;
  std::string expected;  // part of the diagnostic; "" means the archive passes
};

TEST(ValidateZipBytes, LimitsOrderAndNames) {
  auto with_exe = numbered_files(31);
  with_exe[30].name = "skin/setup.exe";
  auto corrupt_and_many = numbered_files(31);
  corrupt_and_many[5].flip_data_byte = true;
  // Folder entries count like files: 28 files and two folders make the 30 that pass, and a third
  // folder makes 31.
  auto folders = numbered_files(28);
  folders.push_back({.name = "skin/"});
  folders.push_back({.name = "skin/sub/"});
  auto folders_over = folders;
  folders_over.push_back({.name = "skin/sub2/"});
  // The totals in the table are built from this per-entry limit. Three such entries plus one of
  // MAX_UNCOMPRESSED_SIZE - 3 * mib30 land exactly on the total limit, while a fourth full entry
  // goes over it with no single entry too big.
  const std::size_t mib30 = MAX_FILE_SIZE;

  // Names are expected as the diagnostic prints them, with backslashes turned into slashes:
  // "..\x.png" reads as "../x.png". In the modes, 0120777 carries the Unix type bits of a symbolic
  // link and 0100644 those of a regular file. The NUL case passes its length of 15 explicitly,
  // since a plain literal would end at the NUL and lose ".exe"; it passes because only
  // "skin/a.dds" is judged.
  const std::vector<Case> cases = {
      {"exactly the archive limit", archive_of_length(MAX_ZIP_SIZE), ""},
      {"one byte over the archive limit", archive_of_length(MAX_ZIP_SIZE + 1), "demasiado grande"},
      {"not a zip", "this is not an archive at all", "ZIP inválido"},
      {"not a zip over the limit", std::string(MAX_ZIP_SIZE + 1, 'z'), "demasiado grande"},
      {"no entries", make_zip({}), "ZIP vacío"},
      {"30 entries", make_zip(numbered_files(30)), ""},
      {"31 entries", make_zip(numbered_files(31)), "Demasiados archivos"},
      {"30 entries with folders", make_zip(folders), ""},
      {"31 entries with folders", make_zip(folders_over), "Demasiados archivos"},
      // The count is read from the directory, before any data or name.
      {"31 entries, one .exe", make_zip(with_exe), "Demasiados archivos"},
      {"31 entries, one corrupt", make_zip(corrupt_and_many), "Demasiados archivos"},
      {"data not matching its CRC",
       make_zip({{.name = "a.dds",
                  .data = std::string(5000, 'q'),
                  .deflate = true,
                  .flip_data_byte = true}}),
       "ZIP corrupto: a.dds"},
      {"deflated far past its declared size",
       make_zip({{.name = "a.dds",
                  .data = std::string(4 * mib30, '\0'),
                  .deflate = true,
                  .declared_size = 10}}),
       "ZIP corrupto: a.dds"},
      {"flagged UTF-8 name that is not UTF-8",
       make_zip({{.name = "\xFF.dds", .data = "x", .utf8_flag = true}}), "ZIP inválido"},
      {"compression method not supported",
       make_zip({{.name = "a.dds", .data = "xyz", .method = 6}}), "ZIP inválido"},
      {"cut short", make_zip_files({{"a.dds", std::string(3000, 'a')}}).substr(0, 2000),
       "ZIP inválido"},
      {"entry at the size limit", make_zip({zeros("a.dds", mib30)}), ""},
      {"entry over the size limit", make_zip({zeros("a.dds", mib30 + 1)}),
       "Archivo demasiado grande: a.dds"},
      {"total at the limit",
       make_zip({zeros("a", mib30), zeros("b", mib30), zeros("c", mib30),
                 zeros("d", MAX_UNCOMPRESSED_SIZE - 3 * mib30)}),
       ""},
      {"four entries at the size limit",
       make_zip({zeros("a", mib30), zeros("b", mib30), zeros("c", mib30), zeros("d", mib30)}),
       "ZIP bomb"},
      {".exe that also tips the total",
       make_zip({zeros("a", mib30), zeros("b", mib30), zeros("c", mib30), zeros("d.exe", mib30)}),
       "ZIP bomb"},
      {"symbolic link",
       make_zip({{.name = "skin/link.dds", .data = "/etc/passwd", .unix_mode = 0120777}}),
       "Symlink bloqueado: skin/link.dds"},
      {"plain Unix file", make_zip({{.name = "skin/a.dds", .data = "x", .unix_mode = 0100644}}),
       ""},
      {"two dots", make_zip_files({{"skin/livery..dds", "x"}}), "ZIP malicioso: skin/livery..dds"},
      {"climbing", make_zip_files({{"skin/../../x.dds", "x"}}), "ZIP malicioso"},
      {"colon", make_zip_files({{"skin/a:b.png", "x"}}), "ZIP malicioso: skin/a:b.png"},
      {"leading slash", make_zip_files({{"/etc/x.png", "x"}}), "ZIP malicioso: /etc/x.png"},
      {"leading backslash", make_zip_files({{"\\x.png", "x"}}), "ZIP malicioso: /x.png"},
      {"dots and backslash", make_zip_files({{"..\\x.png", "x"}}), "ZIP malicioso: ../x.png"},
      {"upper-case .EXE", make_zip_files({{"skin/CAR.EXE", "x"}}),
       "Archivo prohibido: skin/CAR.EXE"},
      {".tar.gz", make_zip_files({{"skin/pack.tar.gz", "x"}}), "Archivo prohibido"},
      {"harmless names",
       make_zip_files({{"skin/.exe", "x"}, {"skin/inner.zip", "x"}, {"skin/name.", "x"}}), ""},
      {"name cut at NUL", make_zip_files({{std::string("skin/a.dds\0.exe", 15), "x"}}), ""},
      // Judged also as extraction writes them: trailing dots and blanks and "." parts go.
      {"trailing dot", make_zip_files({{"skin/payload.exe.", "x"}}),
       "Archivo prohibido: skin/payload.exe."},
      {"trailing blank", make_zip_files({{"skin/run.bat ", "x"}}),
       "Archivo prohibido: skin/run.bat "},
      {"dots and blanks", make_zip_files({{"skin/lib.dll. . ", "x"}}), "Archivo prohibido"},
      {"dot part after it", make_zip_files({{"skin/x.ps1/.", "x"}}),
       "Archivo prohibido: skin/x.ps1/."},
      {"blank part after it", make_zip_files({{"skin/y.js/ ", "x"}}), "Archivo prohibido"},
      {"forbidden character", make_zip_files({{"skin/a.vbs?", "x"}}), ""},
  };
  for (const auto& c : cases) {
    const std::string out = refusal(c.archive);
    // Passing cases need an equality check, because an empty string is found in any text and the
    // search below would accept a refusal.
    if (c.expected.empty())
      EXPECT_EQ(out, "") << c.label;
    else
      EXPECT_NE(out.find(c.expected), std::string::npos) << c.label << ": " << out;
  }
}

TEST(ValidateZipBytes, DeclaredSizesComeBeforeAnyDecompression) {
  // Nine entries that each declare 1 GiB (their data is small: the sizes alone must refuse it).
  std::vector<ZipItem> huge;
  for (int i = 0; i < 9; ++i)
    huge.push_back({.name = "skin/f" + std::to_string(i) + ".dds",
                    .data = std::string(100000, '\0'),
                    .deflate = true,
                    .declared_size = 1u << 30});
  // Starts at 1, so that the 0 expected below must have been written by the validator and is not
  // just the starting value.
  std::uint64_t decompressed = 1;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(validate_zip_bytes(make_zip(huge), &decompressed));
  // Every entry is over the per-entry limit by itself, so the first one is named and the total of
  // 9 GiB is not what refuses the archive.
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Archivo demasiado grande: skin/f0.dds"),
            std::string::npos);
  EXPECT_EQ(decompressed, 0u);

  // A total over the limit and too many entries are refused as early.
  std::vector<ZipItem> over_total;
  // Each entry declares exactly the per-entry limit, which is allowed, so only the sum of the four
  // can refuse the archive. The real data is one byte each.
  for (int i = 0; i < 4; ++i)
    over_total.push_back({.name = std::to_string(i), .data = "x", .declared_size = MAX_FILE_SIZE});
  decompressed = 1;
  EXPECT_FALSE(validate_zip_bytes(make_zip(over_total), &decompressed));
  EXPECT_EQ(decompressed, 0u);
}

TEST(ValidateZipBytes, DecompressionStopsWhereAnEntryPassesItsDeclaredSize) {
  // 64 MiB of zeros (about 64 KiB packed) behind a declared size of 1000 bytes.
  const std::string raw = make_zip({{.name = "a.dds",
                                     .data = std::string(64 << 20, '\0'),
                                     .deflate = true,
                                     .declared_size = 1000}});
  std::uint64_t decompressed = 0;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(validate_zip_bytes(raw, &decompressed));
  EXPECT_NE(testing::internal::GetCapturedStdout().find("ZIP corrupto: a.dds"), std::string::npos);
  // The surplus shows only by unpacking some of it, so the count has to pass 1000. The upper bound
  // allows 64 KiB more, 66536 bytes in all, out of the 67108864 that the entry would really give.
  EXPECT_GT(decompressed, 1000u);
  EXPECT_LE(decompressed, 1000u + 64 * 1024);
}

TEST(ValidateZipBytes, EncryptedEntryIsInvalid) {
#ifdef _WIN32
  GTEST_SKIP() << "needs the zip command line (libzip 1.7 writes no PKWARE encryption)";
#endif
  test::TempDir tmp;
  test::write_file(tmp / "a.dds", "texture");
  // The command runs inside the folder, so the entry is called "a.dds" without a path. The -P
  // option gives a password, which makes zip encrypt the entry.
  const auto r = test::run_command("cd " + test::shell_quote(tmp.path().string()) +
                                   " && zip -q -P secret enc.zip a.dds");
  ASSERT_EQ(r.status, 0);
  const std::string out = refusal(test::read_file(tmp / "enc.zip"));
  EXPECT_NE(out.find("ZIP inválido"), std::string::npos) << out;
}

TEST(ValidateZipBytes, SymlinkMadeByZipTool) {
#ifdef _WIN32
  // No zip command line and no links under Wine: the same entry written by libzip.
  const std::string zip =
      test::libzip_archive({{.name = "link.dds", .data = "/etc/hostname", .unix_mode = 0120777}});
  EXPECT_NE(refusal(zip).find("Symlink bloqueado"), std::string::npos);
  return;
#endif
  test::TempDir tmp;
  // The -y option stores the link itself; without it zip would follow the link and pack the
  // target's contents as a plain file.
  const auto r = test::run_command("cd " + test::shell_quote(tmp.path().string()) +
                                   " && ln -s /etc/hostname link.dds && zip -q -y l.zip link.dds");
  ASSERT_EQ(r.status, 0);
  EXPECT_NE(refusal(test::read_file(tmp / "l.zip")).find("Symlink bloqueado"), std::string::npos);
}

// Only the part after the last slash or backslash counts, taken from its last dot and lower-cased:
// "a/b.tar.gz" gives ".gz" and "x." gives ".". Dots that only lead a name start no extension, so
// ".exe" and "..exe" give "". The bytes E2 84 AA are the Kelvin sign in UTF-8, whose lower case is
// a plain "k", so that name gives ".apk"; lowering ASCII letters alone would miss it.
TEST(EntryExtension, LastPartOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"skins/Car.EXE", ".exe"},    {"a/b.tar.gz", ".gz"}, {"x.", "."},
      {"textures/.exe", ""},        {"README", ""},        {"a\\b.Py", ".py"},
      {"dir.d/file", ""},           {"..exe", ""},         {"a..b", ".b"},
      {"x.ap\xE2\x84\xAA", ".apk"},
  };
  for (const auto& [name, ext] : cases) EXPECT_EQ(entry_extension(name), ext) << name;
  // The size is fixed here, so adding or removing an extension means changing this number too.
  // ".zip" has to stay out of the set for "skin/inner.zip" to pass in the table above.
  EXPECT_EQ(PROHIBITED_EXT.size(), 32u);
  EXPECT_FALSE(PROHIBITED_EXT.contains(".zip"));
}

}  // namespace
}  // namespace tarvel
