/*
 * Tests how installed skin folders expire: which day counts are accepted, how the limit is loaded
 * from the plugin's config, what the cleanup walk deletes and how a sighting renews a folder. Each
 * test plants car and skin folders under a temporary simulator root, calls the store, then looks
 * at the disk and at the decrypted support log. The store works on process-wide state (AC_ROOT,
 * TTL_DAYS, TTL_SECONDS), so the fixture sets it before each test. Ages are measured against the
 * real clock, hence the tests allow for a second passing or try again.
 */
#include "store/ttl.hpp"

#ifndef _WIN32
#include <sys/resource.h>
#endif
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "store/json_file.hpp"
#include "store/names.hpp"
#include "store/paths.hpp"
#include "store/skin_store.hpp"
#include "support/openssl_cli.hpp"
#include "support/support_log.hpp"

namespace tarvel {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::read_file;
using test::write_file;

// One RSA key pair serves the whole suite, since making it runs openssl twice. The temporary
// folder is a plain member, so each test gets an empty one, and it is deleted after TearDown has
// run.
class Ttl : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_dir_ = new test::TempDir;
    key_ = new test::KeyPair(test::make_key_pair(keys_dir_->path(), "log",
                                                 "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete keys_dir_;
  }

  // The log folder and public key must be in the settings before init_support_log, or log_messages
  // could neither find nor decrypt the entries. The limit starts at 3 days, 259200 seconds,
  // whatever the test before left behind.
  void SetUp() override {
    Settings s = default_settings();
    s.log_dir = tmp / "logs";
    s.log_public_key = key_->public_b64;
    init_support_log(s);
    AC_ROOT = tmp / "ac";
    fs::create_directories(AC_ROOT / "content" / "cars");
    set_ttl_days(3);
  }
  // AC_ROOT outlives the fixture; left set, it would point into a folder that is about to be
  // deleted.
  void TearDown() override { AC_ROOT.clear(); }

  fs::path skins(const std::string& car) const {
    return AC_ROOT / "content" / "cars" / car / "skins";
  }

  // The metadata is written as given, so a case can plant text that is not valid JSON. Planting
  // the same folder again overwrites its metadata.
  fs::path plant(const std::string& car, const std::string& folder, const std::string& metadata) {
    const fs::path f = skins(car) / folder;
    fs::create_directories(f);
    write_file(f / "tarvel.json", metadata);
    return f;
  }
  fs::path plant_at(const std::string& car, const std::string& folder, std::int64_t installed_at) {
    return plant(car, folder,
                 "{\"zip_hash\": \"h\", \"installed_at\": " + std::to_string(installed_at) + "}");
  }

  // Messages of the support log, decrypted with openssl.
  std::vector<std::string> log_messages() const {
    // Each line of the log is one hex-coded RSA block and costs one openssl run. No log file
    // counts as no messages, which lets tests assert silence.
    std::vector<std::string> out;
    if (!fs::exists(support_log_file())) return out;
    std::istringstream in(read_file(support_log_file()));
    // Takes off the "[stamp] " in front and the newline behind, so tests compare the bare message.
    // An entry of another shape comes back as "<bad: ...>" and makes the comparison fail with its
    // text visible.
    static const std::regex frame(R"(^\[[^\]]+\] ([\s\S]*)\n$)");
    for (std::string line; std::getline(in, line);) {
      const std::string plain = test::oaep_decrypt_hex(*key_, line);
      std::smatch m;
      out.push_back(std::regex_match(plain, m, frame) ? std::string(m[1]) : "<bad: " + plain + ">");
    }
    return out;
  }

  // Runs the walk with the clock in the same second as `now`; false when a second went by.
  bool walk_at(std::int64_t now) {
    // The clock is read again after the walk: if it still shows `now`, the walk cannot have used a
    // later second, and ages computed from `now` are exact.
    cleanup_ttl();
    return now_timestamp() == now;
  }

  static inline test::TempDir* keys_dir_ = nullptr;
  static inline test::KeyPair* key_ = nullptr;
  test::TempDir tmp;
};

TEST_F(Ttl, SetTtlDaysAcceptsOnlyTheTable) {
  // The table is not days times 86400 throughout: 1 gives 43200 seconds, half a day, while 7 gives
  // 7 * 86400 = 604800. A double is accepted when it equals an option, as 7.0 does.
  const std::vector<std::pair<json::value, int>> accepted = {
      {1, 43200}, {2, 172800}, {3, 259200}, {7, 604800}, {15, 1296000}, {7.0, 604800}};
  for (const auto& [v, seconds] : accepted) {
    set_ttl_days(3);
    EXPECT_TRUE(set_ttl_days(v)) << json::serialize(v);
    EXPECT_EQ(TTL_SECONDS, seconds);
    EXPECT_EQ(TTL_OPTIONS.at(TTL_DAYS), TTL_SECONDS);
  }
  // Starts from 2 so that a refused value shows up if it changes either global. Refused are
  // strings, booleans, null, fractions and whole numbers outside the table.
  set_ttl_days(2);
  for (const json::value& v :
       {json::value("7"), json::value(14), json::value(0), json::value(nullptr), json::value(true),
        json::value(7.5), json::value(-1)}) {
    EXPECT_FALSE(set_ttl_days(v)) << json::serialize(v);
    EXPECT_EQ(TTL_DAYS, 2);
    EXPECT_EQ(TTL_SECONDS, 172800);
  }
}

TEST_F(Ttl, LoadTtlConfig) {
  const fs::path config = AC_ROOT / "apps" / "lua" / "TarvelPlugin" / "config.json";
  struct Case {
    std::optional<std::string> file;  // none: no file at all
    int before;
    int after;
  };
  // Two kinds of bad input differ. A missing file, a missing key or a plain value outside the
  // table falls back to 3 days. Text that does not parse, a root that is no object, or an array or
  // object as the value leaves the current limit alone. A UTF-8 byte order mark puts the file in
  // the second group.
  const std::vector<Case> cases = {
      {R"({"plugin_folder": "x", "ttl_days": 7})", 3, 7},
      {R"({"ttl_days": 7.0})", 3, 7},
      {R"({"ttl_days": 15})", 3, 15},
      {R"({"ttl_days": 14})", 7, 3},
      {R"({"ttl_days": "7"})", 7, 3},
      {R"({"ttl_days": 0})", 7, 3},
      {R"({"ttl_days": null})", 7, 3},
      {R"({"plugin_folder": "x"})", 7, 3},
      {std::nullopt, 7, 3},
      {"not json", 7, 7},
      {"[7]", 7, 7},
      {R"({"ttl_days": [7]})", 7, 7},
      {R"({"ttl_days": {"d": 7}})", 7, 7},
      {"\xEF\xBB\xBF{\"ttl_days\": 1}", 7, 7},
  };
  for (const auto& c : cases) {
    // Clears the file of the case before, so that the case without a file really has none.
    fs::remove_all(config.parent_path());
    if (c.file) {
      fs::create_directories(config.parent_path());
      write_file(config, *c.file);
    }
    set_ttl_days(c.before);
    load_ttl_config();
    EXPECT_EQ(TTL_DAYS, c.after) << c.file.value_or("<missing>");
    EXPECT_EQ(TTL_SECONDS, TTL_OPTIONS.at(TTL_DAYS));
  }

  // Nothing is read while the simulator folder is unknown.
  write_file(config, R"({"ttl_days": 1})");
  // `config` was built while AC_ROOT was set, so the file exists with 1 in it. Staying at 7 shows
  // both that it is not read and that the fallback to 3 is not applied.
  AC_ROOT.clear();
  set_ttl_days(7);
  load_ttl_config();
  EXPECT_EQ(TTL_DAYS, 7);
}

// A folder goes only when its age exceeds the limit: at 3 days, an age of 259200 seconds stays and
// 259201 goes.
TEST_F(Ttl, AgeLimitPerDayCountIsStrict) {
  for (const auto& [days, seconds] : TTL_OPTIONS) {
    set_ttl_days(days);
    // If the clock ticks during the walk, the folder at the limit is one second over it and
    // rightly deleted, so the pair is planted again with new times.
    for (int attempt = 0; attempt < 5; ++attempt) {
      const auto now = now_timestamp();
      const fs::path at_limit = plant_at("c", "p_at", now - seconds);
      const fs::path over = plant_at("c", "p_over", now - seconds - 1);
      if (!walk_at(now)) continue;  // the second changed under the walk: try again
      EXPECT_TRUE(fs::exists(at_limit)) << days;
      EXPECT_FALSE(fs::exists(over)) << days;
      break;
    }
  }
}

TEST_F(Ttl, WalkOverEveryCarAndOddMetadata) {
  const auto now = now_timestamp();
  // Ten days is 864000 seconds, well over the fixture's limit of 259200.
  const auto old = now - 10 * 86400;
  const fs::path a = plant_at("car1", "P_a", old);
  const fs::path b = plant_at("car2", "Q_b", old);
  // Without installed_at the time counts as 0, so the age equals the current timestamp and the
  // folder goes. A value of the wrong type or broken JSON keeps the folder instead.
  const fs::path missing = plant("car1", "P_missing", R"({"zip_hash": "h"})");
  // A time in the future gives a negative age, which is never over the limit.
  const fs::path future = plant_at("car1", "P_future", now + 86400);
  const fs::path fresh = plant_at("car2", "P_fresh", now);
  const fs::path text = plant("car1", "P_text", R"({"installed_at": "long ago"})");
  const fs::path null = plant("car1", "P_null", R"({"installed_at": null})");
  const fs::path broken = plant("car1", "P_broken", "{not json");
  const fs::path list = plant("car1", "P_list", "[1, 2]");
  const fs::path own = skins("car1") / "MyOwn";
  fs::create_directories(own);
  write_file(AC_ROOT / "content" / "cars" / "readme.txt", "a file among the cars");
  fs::create_directories(AC_ROOT / "content" / "cars" / "noskins");

  cleanup_ttl();
  for (const auto& gone : {a, b, missing}) EXPECT_FALSE(fs::exists(gone)) << gone;
  for (const auto& stays : {future, fresh, text, null, broken, list, own})
    EXPECT_TRUE(fs::exists(stays)) << stays;

  const auto messages = log_messages();
  // Three deletions, three messages: the folders with odd metadata are passed over without a word
  // in the log.
  ASSERT_EQ(messages.size(), 3u);
  // A set, because directory order is not defined. Each age may be one second higher if the clock
  // ticked between `now` and the walk.
  std::set<std::string> got(messages.begin(), messages.end());
  EXPECT_TRUE(got.contains("TTL eliminada: P_a age=" + std::to_string(now - old)) ||
              got.contains("TTL eliminada: P_a age=" + std::to_string(now + 1 - old)));
  EXPECT_TRUE(got.contains("TTL eliminada: P_missing age=" + std::to_string(now)) ||
              got.contains("TTL eliminada: P_missing age=" + std::to_string(now + 1)));
}

TEST_F(Ttl, WalkRemovesWhatACutOffInstallLeft) {
  const std::string pid = "76561198000000001";
  const auto now = now_timestamp();
  // Fresh metadata: these go because of their names, not their age.
  const fs::path staging = plant_at("car1", ".tarvel-staging." + pid + "_Blue", now);
  const fs::path aside = plant_at("car2", ".tarvel-old." + pid + "_Red", now);
  // Look alike but are no install's: the player's own folders.
  const fs::path own1 = plant_at("car1", ".tarvel-staging.mine", now);
  const fs::path own2 = plant_at("car1", ".tarvel-old.7_x", now);
  // None of the three folders planted in car1 counts as an installed skin, even though two of them
  // hold the marker prefixes and one the sender's id.
  EXPECT_TRUE(load_installed_skins(skins("car1"), pid).empty());

  cleanup_ttl();
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_FALSE(fs::exists(aside));
  EXPECT_TRUE(fs::exists(own1));
  EXPECT_TRUE(fs::exists(own2));
  // Leftovers are deleted without the message an expired skin gets.
  EXPECT_TRUE(log_messages().empty());
}

TEST_F(Ttl, MissingCarsFolder) {
  fs::remove_all(AC_ROOT / "content");
  cleanup_ttl();
  EXPECT_EQ(log_messages(), std::vector<std::string>{"TTL cars_root no encontrado: " +
                                                     path_to_utf8(AC_ROOT / "content" / "cars")});
  // With no simulator folder yet, the relative folder is looked at and nothing is said.
  AC_ROOT.clear();
  // The count stays at 1, the message of the first walk. The log is still readable because its
  // folder comes from the settings and not from AC_ROOT.
  cleanup_ttl();
  EXPECT_EQ(log_messages().size(), 1u);
}

TEST_F(Ttl, ListingFailureReachesTheCaller) {
#ifdef _WIN32
  GTEST_SKIP() << "descriptor limits (setrlimit) are POSIX only";
#else
  // Installed at second 1, so the folder is long expired and would be deleted if the walk could
  // list it.
  plant_at("c", "P_x", 1);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  // No descriptor left for opening a folder: new descriptors take the lowest free number.
  const int lowest_free = dup(0);
  ASSERT_GE(lowest_free, 0);
  close(lowest_free);
  rlimit tight = saved;
  // The limit is one above the highest number allowed: if dup returned 5, a limit of 5 leaves 0 to
  // 4, which are all taken.
  tight.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
  bool thrown = false;
  try {
    cleanup_ttl();
  } catch (const fs::filesystem_error&) {
    thrown = true;
  }
  // Restored before the expectations and the fixture's cleanup, which need descriptors of their
  // own.
  setrlimit(RLIMIT_NOFILE, &saved);
  EXPECT_TRUE(thrown);
  EXPECT_TRUE(fs::exists(skins("c") / "P_x"));
#endif
}

TEST_F(Ttl, SightingRefreshesOnlyThatSendersFoldersOfThatCar) {
  const std::string pid = "76561198000000001";
  const fs::path mine =
      plant("car1", pid + "_a",
            R"({"skin_id": "a", "zip_hash": "h", "installed_at": 5, "x": [1, "ñ"], "version": 2})");
  const fs::path no_time = plant("car1", pid + "_b", R"({"zip_hash": "h2", "version": 2})");
  // Near misses of the rule "folder name begins with id + `_`, in this car": another sender, a
  // character before the id, no underscore after it, another car, and no id at all.
  const std::vector<fs::path> untouched = {
      plant_at("car1", "76561198000000002_a", 5), plant_at("car1", "x" + pid + "_a", 5),
      plant_at("car1", pid + "a", 5), plant_at("car2", pid + "_a", 5), plant_at("car1", "_a", 5)};
  fs::create_directories(skins("car1") / (pid + "_nometa"));
  std::vector<std::string> before;
  for (const auto& f : untouched) before.push_back(read_file(f / "tarvel.json"));

  const auto t0 = now_timestamp();
  update_seen_timestamp(pid, std::string("car1"));
  const auto t1 = now_timestamp();

  const std::regex refreshed(
      R"(\{"skin_id": "a", "zip_hash": "h", "installed_at": (\d+), "x": \[1, "\\u00f1"\], "version": 2\})");
  std::smatch m;
  const std::string text = read_file(mine / "tarvel.json");
  ASSERT_TRUE(std::regex_match(text, m, refreshed)) << text;
  EXPECT_GE(std::stoll(m[1]), t0);
  EXPECT_LE(std::stoll(m[1]), t1);
  const std::string text_b = read_file(no_time / "tarvel.json");
  EXPECT_TRUE(std::regex_match(
      text_b, std::regex(R"(\{"zip_hash": "h2", "version": 2, "installed_at": \d+\})")))
      << text_b;
  for (std::size_t i = 0; i < untouched.size(); ++i)
    EXPECT_EQ(read_file(untouched[i] / "tarvel.json"), before[i]) << untouched[i];
  // A sighting does not create metadata for a folder that has none.
  EXPECT_FALSE(fs::exists(skins("car1") / (pid + "_nometa") / "tarvel.json"));

  std::set<std::string> msgs;
  for (const auto& s : log_messages()) msgs.insert(s);
  EXPECT_EQ(msgs, (std::set<std::string>{"TTL timestamp actualizado: " + pid + "_a",
                                         "TTL timestamp actualizado: " + pid + "_b"}));

  // An empty id refreshes the folders that begin with "_".
  update_seen_timestamp(std::string(), std::string("car1"));
  EXPECT_NE(read_file(untouched[4] / "tarvel.json"), before[4]);
}

TEST_F(Ttl, SightingWithUnusableArguments) {
  const fs::path f = plant_at("car1", "P_a", 5);
  const std::string before = read_file(f / "tarvel.json");
  fs::create_directories(AC_ROOT / "content" / "cars" / "deep" / "car1");
  // The id "P" would match P_a, so only the car argument keeps it unchanged. "../cars/car1" leads
  // back to the real car and is still refused, as a car must be a single folder name.
  for (const std::optional<std::string>& car :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>(".."), std::optional<std::string>("../cars/car1"),
        std::optional<std::string>("deep/car1"), std::optional<std::string>("c:car1"),
        std::optional<std::string>("nocar")})
    update_seen_timestamp(std::string("P"), car);
  update_seen_timestamp(std::nullopt, std::string("car1"));
  EXPECT_EQ(read_file(f / "tarvel.json"), before);

  // Unreadable metadata is an error for the caller.
  plant("car1", "P_b", "{broken");
  EXPECT_ANY_THROW(update_seen_timestamp(std::string("P"), std::string("car1")));
}

}  // namespace
}  // namespace tarvel
