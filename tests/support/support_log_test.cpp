/*
 * Checks the encrypted support log by decrypting what it writes with the openssl command line. The
 * suite shares one RSA-2048 key pair; each test has its own temp folder and settings, which init()
 * hands to the logger. The logger's state belongs to the process, so init() comes before logging
 * and after any change to settings_. Tests then log, read the run's file back through lines(), one
 * hex line per entry, and compare the decrypted text. The cleanup fixture adds dated earlier
 * files, which init() thins out.
 */
#include "support/support_log.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "support/openssl_cli.hpp"

namespace fs = std::filesystem;
using namespace tarvel;
using namespace tarvel::test;

namespace {

class SupportLogTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A 2048-bit key makes ciphertexts of 256 bytes, the 512 hex digits expected below, and leaves
    // OAEP with SHA-256 room for 256 - 2 * 32 - 2 = 190 bytes of plaintext.
    keys_dir_ = new TempDir;
    key_ = new KeyPair(
        make_key_pair(keys_dir_->path(), "log", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete keys_dir_;
  }

  void SetUp() override {
    settings_.log_dir = tmp_ / "logs";
    settings_.log_public_key = key_->public_b64;
  }

  void init() { init_support_log(settings_); }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::istringstream in(read_file(support_log_file()));
    for (std::string line; std::getline(in, line);) {
      if (line.ends_with('\r')) line.pop_back();  // a text file on Windows
      out.push_back(line);
    }
    return out;
  }

  std::string decrypt(const std::string& line) const { return oaep_decrypt_hex(*key_, line); }

  static inline TempDir* keys_dir_ = nullptr;
  static inline KeyPair* key_ = nullptr;
  TempDir tmp_;
  Settings settings_ = default_settings();
};

// "[YYYY-mm-dd HH:MM:SS] " + message + "\n"
std::string message_of(const std::string& plaintext) {
  // The class [\s\S] is used rather than a dot, which would not match a line break inside a
  // message.
  static const std::regex frame(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] ([\s\S]*)\n$)");
  std::smatch m;
  if (!std::regex_match(plaintext, m, frame)) return "<bad frame: " + plaintext + ">";
  return m[1];
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST_F(SupportLogTest, EntryDecryptsToTimeStampedMessage) {
  init();
  support_log("Tarvel iniciado");
  const auto file = lines();
  ASSERT_EQ(file.size(), 1u);
  EXPECT_TRUE(std::regex_match(file[0], std::regex("^[0-9a-f]{512}$"))) << file[0];
  EXPECT_EQ(message_of(decrypt(file[0])), "Tarvel iniciado");
  // The whole file is the hex line and one line end (a text file's: CR LF on Windows), nothing
  // else.
#ifdef _WIN32
  EXPECT_EQ(read_file(support_log_file()), file[0] + "\r\n");
#else
  EXPECT_EQ(read_file(support_log_file()), file[0] + "\n");
#endif
}

TEST_F(SupportLogTest, MessagesUpToTheLimitAreWrittenLongerOnesLost) {
  struct Case {
    std::string message;
    bool written;
    std::string expected;  // plaintext message when written
  };
  // The time stamp with its brackets and space takes 22 bytes and the line end 1, which leaves 190
  // - 23 = 167 for the message, counted in bytes: 41 flags of 4 bytes plus "abc" make 167, 42
  // flags make 168. A longer message is dropped whole, not cut.
  const std::vector<Case> cases = {
      {repeat("a", 167), true, repeat("a", 167)},
      {repeat("a", 168), false, ""},
      {repeat("é", 83) + "a", true, repeat("é", 83) + "a"},  // 167 bytes
      {repeat("é", 84), false, ""},                          // 84 letters, 168 bytes
      {repeat("🏁", 41) + "abc", true, repeat("🏁", 41) + "abc"},
      {repeat("🏁", 42), false, ""},
      {"", true, ""},
      {"línea\ncon salto", true, "línea\ncon salto"},
      // Broken UTF-8 is repaired so every entry reads back as text.
      {"bad \xff byte", true, "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // The next init may choose the same file name, so the previous case's file has to go or its
    // entry would be counted.
    fs::remove_all(settings_.log_dir);
    init();
    support_log(c.message);
    if (!c.written) {
      // Lost before the file is opened: not even created.
      EXPECT_FALSE(fs::exists(support_log_file()));
      continue;
    }
    const auto file = lines();
    ASSERT_EQ(file.size(), 1u);
    EXPECT_EQ(message_of(decrypt(file[0])), c.expected);
  }
}

TEST_F(SupportLogTest, EqualEntriesGiveDifferentLines) {
  init();
  support_log("mismo");
  support_log("mismo");
  const auto file = lines();
  ASSERT_EQ(file.size(), 2u);
  // OAEP mixes in a random seed, so the lines differ even if both entries carry the same second.
  EXPECT_NE(file[0], file[1]);
  EXPECT_EQ(message_of(decrypt(file[0])), "mismo");
  EXPECT_EQ(message_of(decrypt(file[1])), "mismo");
}

TEST_F(SupportLogTest, SeparatorHasNoTimeStamp) {
  init();
  support_log_separator();
  support_log("después");
  const auto file = lines();
  ASSERT_EQ(file.size(), 2u);
  EXPECT_EQ(decrypt(file[0]), std::string(43, '-') + "\n");
  EXPECT_EQ(message_of(decrypt(file[1])), "después");
}

TEST_F(SupportLogTest, EncryptLineLimitIsTheOaepLimit) {
  init();
  const std::string hex = encrypt_log_line(std::string(190, 'x'));
  EXPECT_EQ(hex.size(), 512u);
  EXPECT_EQ(decrypt(hex), std::string(190, 'x'));
  EXPECT_THROW(encrypt_log_line(std::string(191, 'x')), std::length_error);
}

TEST_F(SupportLogTest, FileNameAndFolder) {
  // A folder given through a link is resolved to the real one.
  fs::create_directories(tmp_ / "real");
#ifdef _WIN32
  settings_.log_dir = tmp_ / "real";  // Wine makes no links
#else
  fs::create_directory_symlink(tmp_ / "real", tmp_ / "link");
  settings_.log_dir = tmp_ / "link";
#endif
  init();
  EXPECT_EQ(support_log_dir(), fs::canonical(tmp_ / "real"));
  EXPECT_TRUE(std::regex_match(support_session_id(), std::regex(R"(^\d{4}-\d\d-\d\d_\d{6}$)")));
  EXPECT_EQ(support_log_file(), support_log_dir() / ("support_" + support_session_id() + ".txt"));
  // Set up but nothing logged: the folder exists, the run's file does not.
  EXPECT_TRUE(fs::is_directory(tmp_ / "real"));
  EXPECT_FALSE(fs::exists(support_log_file()));
}

TEST_F(SupportLogTest, DefaultFolderIsBesideTheExecutableNotTheWorkingFolder) {
  const fs::path old_cwd = fs::current_path();
  // tmp_ is the working folder while init picks the default, so a relative "logs" would turn up
  // there and fail the last check.
  fs::current_path(tmp_.path());
  settings_.log_dir.clear();
  init();
  fs::current_path(old_cwd);
#ifdef _WIN32
  wchar_t exe[MAX_PATH];
  ASSERT_GT(GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
  EXPECT_EQ(support_log_dir(), fs::canonical(exe).parent_path() / "logs");
#else
  EXPECT_EQ(support_log_dir(), fs::canonical("/proc/self/exe").parent_path() / "logs");
#endif
  EXPECT_FALSE(fs::exists(tmp_ / "logs"));
}

TEST_F(SupportLogTest, FileStopsAtItsCapWithOneLastEntry) {
#ifdef _WIN32
  constexpr std::uint64_t line = 514;  // 512 hex digits and CR LF: the file is written as text
#else
  constexpr std::uint64_t line = 513;  // 512 hex digits and "\n"
#endif
  struct Case {
    std::uint64_t cap;
    std::size_t messages_kept;  // before the entry that says the log is full
  };
  // Room for one line is held back for the closing entry. A cap of 5 lines takes 4 messages and
  // that entry; 512 bytes more are still short of a sixth line; 2 lines take 1 message; 1 line
  // takes the closing entry alone.
  for (const Case c :
       {Case{5 * line, 4}, Case{5 * line + 512, 4}, Case{2 * line, 1}, Case{line, 0}}) {
    init_support_log(settings_, c.cap);
    std::error_code ec;
    fs::remove(support_log_file(), ec);
    for (int i = 0; i < 10; ++i) support_log("entrada " + std::to_string(i));
    support_log_separator();
    support_log("otra");

    const auto file = lines();
    EXPECT_LE(fs::file_size(support_log_file()), c.cap) << c.cap;
    ASSERT_EQ(file.size(), c.messages_kept + 1) << c.cap;
    for (std::size_t i = 0; i < c.messages_kept; ++i)
      EXPECT_EQ(message_of(decrypt(file[i])), "entrada " + std::to_string(i));
    EXPECT_EQ(message_of(decrypt(file.back())),
              "Registro lleno: se descartan las entradas siguientes");
  }
  // A cap below one line leaves the file unwritten.
  init_support_log(settings_, line - 1);
  std::error_code ec;
  fs::remove(support_log_file(), ec);
  support_log("nada");
  EXPECT_FALSE(fs::exists(support_log_file()));
}

TEST_F(SupportLogTest, RemovedFolderComesBackWithTheNextEntry) {
  init();
  support_log("uno");
  fs::remove_all(settings_.log_dir);
  // This entry must recreate folder and file without another init; "uno" went with the old folder.
  support_log("dos");
  const auto file = lines();
  ASSERT_EQ(file.size(), 1u);
  EXPECT_EQ(message_of(decrypt(file[0])), "dos");
}

TEST_F(SupportLogTest, UnusableFolderIsSilent) {
  // The log folder's place is taken by a file: nothing can be written, nothing is thrown.
  write_file(settings_.log_dir, "not a folder");
  init();
  support_log("perdido");
  support_log_separator();
  cleanup_old_logs();
  EXPECT_EQ(read_file(settings_.log_dir), "not a folder");
}

TEST_F(SupportLogTest, BadKeyStopsInitAndEntriesAreLost) {
  TempDir other;
  const KeyPair ec =
      make_key_pair(other.path(), "ec", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256");
  const KeyPair small =
      make_key_pair(other.path(), "rsa1024", "-algorithm RSA -pkeyopt rsa_keygen_bits:1024");
  // In turn: text that is not base64, base64 of three bytes that are no key, a key of the wrong
  // type, an RSA key that is too short, and the good key with more base64 after it.
  for (const std::string& bad : {std::string("not base64!"), std::string("QUJD"), ec.public_b64,
                                 small.public_b64, key_->public_b64 + "QUJD"}) {
    SCOPED_TRACE(bad);
    settings_.log_public_key = bad;
    EXPECT_THROW(init(), std::invalid_argument);
    // No key may remain in use after the refusal, not even one an earlier test installed in this
    // process: support_log loses the entry quietly, while encrypt_log_line throws.
    support_log("sin clave");
    EXPECT_FALSE(fs::exists(support_log_file()));
    EXPECT_THROW(encrypt_log_line("x"), std::runtime_error);
  }
}

TEST_F(SupportLogTest, ConcurrentEntriesNeverMix) {
  init();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([] {
      for (int i = 0; i < 10; ++i) support_log("hilo");
    });
  for (auto& t : threads) t.join();
  const auto file = lines();
  // 4 threads times 10 entries: a lost entry would lower the count, and two mixed ones would break
  // the 512-digit pattern.
  ASSERT_EQ(file.size(), 40u);
  for (const auto& line : file) EXPECT_TRUE(std::regex_match(line, std::regex("^[0-9a-f]{512}$")));
}

// Earlier files with distinct modification times, oldest first.
class SupportLogCleanupTest : public SupportLogTest {
 protected:
  fs::path dir() const { return settings_.log_dir; }

  // Makes earlier_[i] the file at place i from the oldest, one hour apart and about 30 days old,
  // with names that sort the same way.
  void make_earlier(int count) {
    fs::create_directories(dir());
    const auto base = fs::file_time_type::clock::now() - std::chrono::hours(24 * 30);
    for (int i = 0; i < count; ++i) {
      const fs::path p = dir() / ("support_2020-01-" + std::to_string(10 + i) + "_000000.txt");
      write_file(p, "x\n");
      // Set after writing, which would renew the time, and explicitly, because files written in
      // quick succession could share one.
      fs::last_write_time(p, base + std::chrono::hours(i));
      earlier_.push_back(p);
    }
  }

  std::vector<fs::path> earlier_;
};

TEST_F(SupportLogCleanupTest, KeepsTheSixNewestEarlierFiles) {
  struct Case {
    int earlier;
    int deleted;  // the oldest ones
  };
  // init() keeps the six newest and this run's file comes on top: with 8 earlier files, 0 and 1
  // go, 2 to 7 stay, and the first entry makes 7 files. With 3 nothing is deleted and the total is
  // 4.
  for (const Case c : {Case{8, 2}, Case{6, 0}, Case{3, 0}, Case{0, 0}, Case{10, 4}}) {
    SCOPED_TRACE(c.earlier);
    fs::remove_all(dir());
    earlier_.clear();
    make_earlier(c.earlier);
    init();
    for (int i = 0; i < c.earlier; ++i) EXPECT_EQ(fs::exists(earlier_[i]), i >= c.deleted) << i;
    support_log("Tarvel iniciado");
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir())) files += e.is_regular_file();
    EXPECT_EQ(files, std::min(c.earlier, 6) + 1u);
  }
}

TEST_F(SupportLogCleanupTest, OrderIsByModificationTimeNotName) {
  make_earlier(8);
  // Make the two files with the lowest names the newest.
  const auto now = fs::file_time_type::clock::now();
  // By time the order is now 2 to 7, then 1, then 0, so files 2 and 3 are the two to delete; going
  // by name would take 0 and 1.
  fs::last_write_time(earlier_[0], now);
  fs::last_write_time(earlier_[1], now - std::chrono::seconds(1));
  init();
  EXPECT_TRUE(fs::exists(earlier_[0]));
  EXPECT_TRUE(fs::exists(earlier_[1]));
  EXPECT_FALSE(fs::exists(earlier_[2]));
  EXPECT_FALSE(fs::exists(earlier_[3]));
}

TEST_F(SupportLogCleanupTest, OtherNamesStayAndAFailedDeletionDoesNotStopTheRest) {
  make_earlier(9);  // the three oldest are over the limit
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  std::vector<fs::path> others;
  // Each differs from the log's own names in one way: prefix, extension, letter case or the
  // missing underscore. At a year old they would be the first to go if they were matched.
  for (const char* name :
       {"other.txt", "support_x.log", "Support_x.txt", "support.txt", "xsupport_a.txt"}) {
    others.push_back(dir() / name);
    write_file(others.back(), "keep");
    fs::last_write_time(others.back(), old);
  }
  // The middle one of the three oldest cannot be deleted: on Windows a file held open, elsewhere
  // a non-empty folder of that name.
#ifdef _WIN32
  std::ifstream held(earlier_[1]);
  ASSERT_TRUE(held);
#else
  fs::remove(earlier_[1]);
  fs::create_directory(earlier_[1]);
  write_file(earlier_[1] / "inside", "x");
  // Adding "inside" renewed the folder's time; one minute after the oldest puts it back in second
  // place, ahead of earlier_[2] at two hours.
  fs::last_write_time(earlier_[1], fs::last_write_time(earlier_[0]) + std::chrono::minutes(1));
#endif
  init();
  EXPECT_FALSE(fs::exists(earlier_[0]));
#ifdef _WIN32
  EXPECT_TRUE(fs::exists(earlier_[1]));
#else
  EXPECT_TRUE(fs::exists(earlier_[1] / "inside"));
#endif
  // The files on both sides of the blocked one are gone, so the failure did not end the work,
  // whichever end it started from.
  EXPECT_FALSE(fs::exists(earlier_[2]));
  for (int i = 3; i < 9; ++i) EXPECT_TRUE(fs::exists(earlier_[i])) << i;
#ifdef _WIN32
  // Windows file names ignore case: "Support_x.txt" is one of the log's own, and the oldest.
  EXPECT_FALSE(fs::exists(dir() / "Support_x.txt"));
  // Ten names match here, so four are over the limit: this one and the three oldest earlier files.
  std::erase(others, dir() / "Support_x.txt");
#endif
  for (const auto& p : others) EXPECT_TRUE(fs::exists(p)) << p;
}

TEST_F(SupportLogCleanupTest, SubfoldersAreNotSearched) {
  fs::create_directories(dir() / "sub");
  std::vector<fs::path> nested;
  // Eight matching names are two over the limit of six, so a search that went into subfolders
  // would delete some of them.
  for (int i = 0; i < 8; ++i) {
    nested.push_back(dir() / "sub" / ("support_" + std::to_string(i) + ".txt"));
    write_file(nested.back(), "x");
  }
  init();
  for (const auto& p : nested) EXPECT_TRUE(fs::exists(p));
}

}  // namespace
