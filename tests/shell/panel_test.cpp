/*
 * Builds real TarvelPanel windows inside a scratch working directory and checks their widgets,
 * their row icons and the two config.json files they read and write. The working directory's file
 * names the plugin folder, while the file inside that folder holds the days in force. Most tests
 * lay out files first, because constructing the panel already reads, checks and rewrites them.
 * They then drive it through button clicks, with folder_picker standing in for the folder dialog.
 * The fixture shares one signing key pair across the suite and installs its public half before
 * each test, so signatures made here can verify.
 */
#include "shell/startup.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QFileInfo>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTimer>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <optional>
#include <vector>

#include "platform/text.hpp"
#include "shell/qt_env.hpp"
#include "support/security.hpp"

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace tarvel;
using namespace tarvel::test;

namespace {

// Signature cases depend on these exact bytes: a script altered after signing must fail the
// signature row while the script row stays ok.
const std::string kScript = "-- TarvelPlugin\nreturn 1\n";

// As the program writes it: a text file, with CR LF line ends on Windows.
std::string config_text(const std::string& folder_json, const std::string& days) {
#ifdef _WIN32
  const std::string nl = "\r\n";
#else
  const std::string nl = "\n";
#endif
  // Both arguments go in as raw JSON, so the caller supplies quotes and escapes. That lets a case
  // expect 7.0 or "7" exactly as written. There is no line end after the closing brace.
  return "{" + nl + "    \"plugin_folder\": " + folder_json + "," + nl +
         "    \"ttl_days\": " + days + nl + "}";
}

class PanelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Made once for the suite, since one key pair serves all the tests; the pointers stay valid
    // until TearDownTestSuite.
    keys_ = new TempDir;
    key_ = new KeyPair(
        make_key_pair(keys_->path(), "sig", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete keys_;
  }

  void SetUp() override {
    // Qt needs its application object before any widget or pixmap exists, so this comes before a
    // test can construct a panel.
    qt_app();
    Settings s = default_settings();
    // Replaces the built-in public key, whose private half the tests do not use, with the one
    // matching sign().
    s.signature_public_key = key_->public_b64;
    init_security(s);
  }

  // A plugin folder under the scratch directory, with non-ASCII in its name.
  fs::path make_folder(const std::string& name) {
    fs::path p = cwd_ / path_from_utf8(name);
    fs::create_directories(p);
    return p;
  }
  static std::string text_of(const fs::path& p) {
    // In C++20 u8string() yields char8_t text, so the bytes are copied into a plain std::string to
    // compare with UTF-8 from Qt and JSON.
    const auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
  }
  // Leaves out "ttl_days", so the days a panel then shows cannot have come from the working
  // directory's file. It must run before the panel is constructed.
  void remember(const fs::path& folder) {
    write_file("config.json", "{\"plugin_folder\": " + json_string(text_of(folder)) + "}");
  }
  static std::string json_string(const std::string& s) { return json::serialize(json::value(s)); }
  // Signs the script's bytes as they are on disk now, so the script must exist first and any later
  // edit makes the signature stale.
  void sign(const fs::path& folder) {
    write_file(folder / "TarvelPlugin.lua.sig",
               base64_encode(sign_file(*key_, folder / "TarvelPlugin.lua")));
  }

  static bool shows(const StatusRow& row, const QPixmap& image) {
    // Compares pixmap identity, not pixels: copies of a QPixmap share a cache key, while the same
    // image loaded twice would not match. The image must therefore come from the same panel as the
    // row.
    return row.icon->pixmap().cacheKey() == image.cacheKey();
  }
  // Gives the days of the checked button, or nullopt when none is. A second checked button is
  // reported as a failure without stopping the test.
  static std::optional<int> pressed(const TarvelPanel& p) {
    std::optional<int> found;
    for (const auto& [d, b] : p.ttl_buttons)
      if (b->isChecked()) {
        EXPECT_FALSE(found) << "two buttons pressed";
        found = d;
      }
    return found;
  }

  static inline TempDir* keys_ = nullptr;
  static inline KeyPair* key_ = nullptr;
  // New for each test, so relative names such as "config.json" start without leftovers from the
  // previous one.
  ScratchCwd cwd_;
};

TEST_F(PanelTest, FirstRunShowsTheEmptyWindow) {
  TarvelPanel p;
  EXPECT_EQ(p.root->windowTitle(),
            QString::fromUtf8("Tarvel v1.0 beta                \U0001F6E1 Secure"));
  // Equal minimum and maximum sizes mean the window cannot be resized.
  EXPECT_EQ(p.root->minimumSize(), QSize(760, 560));
  EXPECT_EQ(p.root->maximumSize(), QSize(760, 560));
  EXPECT_FALSE(p.root->windowIcon().isNull());
  for (const QPixmap* img : {&p.iconGear, &p.iconOk, &p.iconError})
    EXPECT_EQ(img->size(), QSize(24, 24));

  EXPECT_EQ(p.framePlugin->title(), " Plugin ");
  EXPECT_EQ(p.frameStatus->title(), " Estado ");
  EXPECT_EQ(p.frameTTL->title(), " Skin TTL ");
  EXPECT_EQ(p.frameLog->title(), " Log ");
  EXPECT_EQ(p.btnBrowse->text(), "Examinar");
  EXPECT_EQ(p.btnStart->text(), "Start Tarvel");
  EXPECT_EQ(p.stateExe.label->text(), "Tarvel.exe");
  EXPECT_EQ(p.stateLua.label->text(), "TarvelPlugin.lua");
  EXPECT_EQ(p.stateConfig.label->text(), "Firma");
  EXPECT_EQ(p.stateBridge.label->text(), "Bridge WebRTC");
  std::vector<QString> labels;
  for (const auto& [d, b] : p.ttl_buttons) labels.push_back(b->text());
  // The order counts too: walking ttl_buttons must give the days ascending.
  EXPECT_EQ(labels, (std::vector<QString>{QString::fromUtf8("1 día"), QString::fromUtf8("2 días"),
                                          QString::fromUtf8("3 días"), QString::fromUtf8("7 días"),
                                          QString::fromUtf8("15 días")}));

  // With no folder set, the first two rows show ok and the last two the gear; error icons appear
  // only in tests where a folder has been given.
  EXPECT_TRUE(shows(p.stateExe, p.iconOk));
  EXPECT_TRUE(shows(p.stateLua, p.iconOk));
  EXPECT_TRUE(shows(p.stateConfig, p.iconGear));
  EXPECT_TRUE(shows(p.stateBridge, p.iconGear));
  EXPECT_TRUE(p.txtPath->text().isEmpty());
  EXPECT_TRUE(p.txtPath->isReadOnly());
  EXPECT_EQ(pressed(p), std::nullopt);
  // The value is already 3 although no button is pressed, so a first pick without a click writes
  // 3.
  EXPECT_EQ(p.ttl_days, json::value(3));
  EXPECT_FALSE(fs::exists("config.json"));

  p.launch_bridge();
  EXPECT_TRUE(p.start_requested);
  EXPECT_EQ(p.plugin_folder, "");
  EXPECT_FALSE(fs::exists("config.json"));
}

TEST_F(PanelTest, RememberedFolderWithoutItsOwnFileGetsThreeDays) {
  // Quote, backslash and characters beyond ASCII and beyond U+FFFF in the folder name (Windows
  // file names can hold neither a quote nor a backslash).
#ifdef _WIN32
  const fs::path folder = make_folder("plug q ñ 🏁");
#else
  const fs::path folder = make_folder("plug \"q\" \\ ñ 🏁");
#endif
  // The working directory's own "ttl_days" is read by nobody.
  write_file("config.json",
             "{\"plugin_folder\": " + json_string(text_of(folder)) + ", \"ttl_days\": 7}");
  // Kept to show that construction leaves this file alone, including its 7, while the folder's own
  // file is created with 3.
  const std::string cwd_before = read_file("config.json");
  TarvelPanel p;
  EXPECT_EQ(pressed(p), 3);
  EXPECT_EQ(p.txtPath->text().toStdString(), text_of(folder));
  EXPECT_EQ(p.config_file, folder / "config.json");
#ifdef _WIN32
  const std::string cwd_json = json_string(text_of(cwd_.path()));
  const std::string folder_json =
      cwd_json.substr(0, cwd_json.size() - 1) + "\\\\plug q \\u00f1 \\ud83c\\udfc1\"";
#else
  const std::string folder_json =
      "\"" + text_of(cwd_.path()) + "/plug \\\"q\\\" \\\\ \\u00f1 \\ud83c\\udfc1\"";
#endif
  EXPECT_EQ(read_file(folder / "config.json"), config_text(folder_json, "3"));
  EXPECT_EQ(read_file("config.json"), cwd_before);
}

TEST_F(PanelTest, RememberedFolderReadsAndRewritesItsOwnFile) {
  struct Case {
    std::string file;
    std::optional<int> button;
    std::string written_days;
  };
  // A "ttl_days" that is present is written back as read, even when no button matches; a missing
  // one, or a file that is no JSON object, gives 3. Other keys such as "extra" are dropped, and
  // "plugin_folder" is replaced by the real folder.
  const std::vector<Case> cases = {
      {R"({"ttl_days": 7, "extra": 1})", 7, "7"},
      {R"({"ttl_days": 15})", 15, "15"},
      {R"({"ttl_days": 14})", std::nullopt, "14"},  // offered no more, kept as read
      {R"({"ttl_days": 7.0})", 7, "7.0"},
      {R"({"ttl_days": "7"})", std::nullopt, "\"7\""},
      {R"({"plugin_folder": "elsewhere"})", 3, "3"},
      {R"([7])", 3, "3"},
      {"{not json", 3, "3"},
      {"\xff\xfe{}", 3, "3"},
  };
  const fs::path folder = make_folder("p");
  remember(folder);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_file(folder / "config.json", c.file);
    TarvelPanel p;
    EXPECT_EQ(pressed(p), c.button);
    EXPECT_EQ(read_file(folder / "config.json"),
              config_text(json_string(text_of(folder)), c.written_days));
  }
}

TEST_F(PanelTest, UnusableWorkingDirectoryFileMeansNoFolder) {
  for (const std::string bad :
       {"", "[1]", R"({"plugin_folder": 5})", R"({"plugin_folder": null})",
        R"({"plugin_folder": ""})", R"({"ttl_days": 7})", "{", R"({"plugin_folder": "\u0000"})",
        R"({"plugin_folder": "x\u0000y"})"}) {
    SCOPED_TRACE(bad);
    write_file("config.json", bad);
    TarvelPanel p;
    EXPECT_EQ(p.plugin_folder, "");
    EXPECT_FALSE(fs::exists("x"));  // a path cut at its NUL
    EXPECT_EQ(pressed(p), std::nullopt);
    EXPECT_TRUE(shows(p.stateConfig, p.iconGear));
    // An unusable file is left byte for byte as it was, not replaced by defaults.
    EXPECT_EQ(read_file("config.json"), bad);
  }
}

TEST_F(PanelTest, RememberedFolderThatIsGoneStillOpens) {
  const fs::path folder = cwd_ / "gone";
  remember(folder);
  TarvelPanel p;
  EXPECT_EQ(p.plugin_folder, text_of(folder));
  EXPECT_EQ(pressed(p), 3);
  EXPECT_TRUE(shows(p.stateLua, p.iconError));
  EXPECT_TRUE(shows(p.stateConfig, p.iconError));
  // Writing the folder's config.json must neither create the folder nor throw.
  EXPECT_FALSE(fs::exists(folder));
}

TEST_F(PanelTest, TimeToLiveBeforeAndAfterAFolderIsKnown) {
  const fs::path a = make_folder("a");
  const fs::path b = make_folder("b");
  TarvelPanel p;
  std::vector<QString> titles;
  // The picker consumes one answer per call, so Browse may be clicked at most twice here; a third
  // call would read from an empty vector.
  std::vector<fs::path> answers = {a, b};
  p.folder_picker = [&](QWidget*, const QString& title) {
    titles.push_back(title);
    const fs::path next = answers.front();
    answers.erase(answers.begin());
    return QString::fromStdString(text_of(next));
  };

  // With no folder yet, the choice lives only in the panel; the first pick below then writes the 7
  // to both files.
  p.ttl_buttons.at(7)->click();
  EXPECT_EQ(pressed(p), 7);
  EXPECT_FALSE(fs::exists("config.json"));

  p.btnBrowse->click();
  EXPECT_EQ(titles, std::vector<QString>{"Selecciona la carpeta del plugin"});
  EXPECT_EQ(read_file("config.json"), config_text(json_string(text_of(a)), "7"));
  EXPECT_EQ(read_file(a / "config.json"), config_text(json_string(text_of(a)), "7"));
  EXPECT_EQ(p.txtPath->text().toStdString(), text_of(a));
  EXPECT_TRUE(p.txtPath->isReadOnly());

  // A click now writes only the plugin folder's file.
  p.ttl_buttons.at(1)->click();
  p.ttl_buttons.at(1)->click();  // pressing the pressed button keeps it pressed
  EXPECT_EQ(pressed(p), 1);
  EXPECT_EQ(read_file(a / "config.json"), config_text(json_string(text_of(a)), "1"));
  EXPECT_EQ(read_file("config.json"), config_text(json_string(text_of(a)), "7"));

  // A second folder: the working directory's file follows, the first folder's file stays.
  p.btnBrowse->click();
  // Folder b has no file of its own, so it takes the current 1, not the default 3.
  EXPECT_EQ(read_file("config.json"), config_text(json_string(text_of(b)), "1"));
  EXPECT_EQ(read_file(b / "config.json"), config_text(json_string(text_of(b)), "1"));
  EXPECT_EQ(read_file(a / "config.json"), config_text(json_string(text_of(a)), "1"));
  EXPECT_EQ(pressed(p), 1);

  TarvelPanel next_run;
  EXPECT_EQ(next_run.plugin_folder, text_of(b));
  EXPECT_EQ(pressed(next_run), 1);
}

TEST_F(PanelTest, CancelledPickChangesNothing) {
  const fs::path a = make_folder("a");
  write_file(a / "TarvelPlugin.lua", kScript);
  remember(a);
  TarvelPanel p;
  // Read after construction, because the constructor has by then written the folder's own file.
  const std::string cwd_file = read_file("config.json");
  const std::string own_file = read_file(a / "config.json");
  // Makes a repeated check visible: if cancelling ran one, the script row would turn from ok to
  // error.
  fs::remove(a / "TarvelPlugin.lua");
  p.folder_picker = [](QWidget*, const QString&) { return QString(); };
  p.btnBrowse->click();
  EXPECT_EQ(p.plugin_folder, text_of(a));
  EXPECT_EQ(p.txtPath->text().toStdString(), text_of(a));
  EXPECT_EQ(read_file("config.json"), cwd_file);
  EXPECT_EQ(read_file(a / "config.json"), own_file);
  EXPECT_TRUE(shows(p.stateLua, p.iconOk));  // no new check ran
}

TEST_F(PanelTest, PickIntoUnwritableFolderStillShowsIt) {
  const fs::path missing = cwd_ / "missing";
  TarvelPanel p;
  p.folder_picker = [&](QWidget*, const QString&) {
    return QString::fromStdString(text_of(missing));
  };
  p.btnBrowse->click();
  // The working directory's file is still written, with the default 3, although the folder's own
  // file cannot be.
  EXPECT_EQ(read_file("config.json"), config_text(json_string(text_of(missing)), "3"));
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(p.txtPath->text().toStdString(), text_of(missing));
  EXPECT_TRUE(shows(p.stateLua, p.iconError));
}

TEST_F(PanelTest, CheckPluginRows) {
  struct Case {
    const char* name;
    bool script;
    enum { kNoSig, kGoodSig, kBadSig, kGarbageSig } sig;
    bool lua_ok;
    bool sig_ok;
  };
  const std::vector<Case> cases = {
      {"script and good signature", true, Case::kGoodSig, true, true},
      {"script, signature of other bytes", true, Case::kBadSig, true, false},
      {"script, garbage signature", true, Case::kGarbageSig, true, false},
      {"script without signature", true, Case::kNoSig, true, false},
      {"signature without script", false, Case::kGoodSig, false, false},
      {"empty folder", false, Case::kNoSig, false, false},
  };
  // The program row looks in the working directory for a file named like the running executable,
  // which here is the test binary.
  const fs::path main_file =
      QFileInfo(QCoreApplication::applicationFilePath()).fileName().toStdString();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path folder = make_folder("case" + std::to_string(n++));
    // Also written for the case without a script, since sign() needs something to sign; it is
    // removed again further down.
    if (c.script || c.sig != Case::kNoSig) write_file(folder / "TarvelPlugin.lua", kScript);
    if (c.sig == Case::kGoodSig) sign(folder);
    if (c.sig == Case::kBadSig) {
      sign(folder);
      write_file(folder / "TarvelPlugin.lua", kScript + "-- changed\n");
    }
    if (c.sig == Case::kGarbageSig) write_file(folder / "TarvelPlugin.lua.sig", "not a signature");
    if (!c.script) fs::remove(folder / "TarvelPlugin.lua");
    remember(folder);
    // n has already been incremented, so the first case runs without the main file, the second
    // with it, and so on. The remove clears what the previous case left.
    const bool with_main = n % 2 == 0;
    if (with_main)
      write_file(main_file, "");
    else
      fs::remove(main_file);

    TarvelPanel p;
    EXPECT_TRUE(shows(p.stateExe, with_main ? p.iconOk : p.iconError));
    EXPECT_TRUE(shows(p.stateLua, c.lua_ok ? p.iconOk : p.iconError));
    EXPECT_TRUE(shows(p.stateConfig, c.sig_ok ? p.iconOk : p.iconError));
    EXPECT_TRUE(shows(p.stateBridge, p.iconGear));
  }
}

TEST_F(PanelTest, StartAppendsToTheLogAndEndsTheLoop) {
  const fs::path a = make_folder("a");
  remember(a);
  TarvelPanel p;
  p.txtLog->setPlainText("typed");
  // Queued before show(), which blocks in the event loop; the click runs once that loop is
  // processing events.
  QTimer::singleShot(0, p.root, [&] { p.btnStart->click(); });
  p.show();  // returns once Start has run
  EXPECT_TRUE(p.start_requested);
  EXPECT_EQ(p.plugin_folder, text_of(a));
  // The message is appended straight after the existing text, with no line break put in between.
  EXPECT_EQ(p.txtLog->toPlainText(), "typedLaunching Tarvel...\n");
  EXPECT_FALSE(p.btnStart->isEnabled());
  EXPECT_FALSE(p.btnBrowse->isEnabled());
  EXPECT_TRUE(p.ttl_buttons.at(3)->isEnabled());
  EXPECT_TRUE(shows(p.stateBridge, p.iconOk));
}

TEST_F(PanelTest, CloseBoxEndsTheLoopWithoutStart) {
  const fs::path a = make_folder("a");
  TarvelPanel p;
  p.folder_picker = [&](QWidget*, const QString&) { return QString::fromStdString(text_of(a)); };
  p.btnBrowse->click();
#ifdef _WIN32
  // Under Wine a close sent while the window is still being shown was lost now and then: the
  // close box is pressed once the window is up, as a player would.
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, p.root, [&] {
    if (!p.root->isVisible()) return;
    // Stopped before closing so that a further tick cannot close the window twice.
    closer.stop();
    p.root->close();
  });
  closer.start(10);
#else
  QTimer::singleShot(0, p.root, [&] { p.root->close(); });
#endif
  p.show();
  EXPECT_FALSE(p.start_requested);
  EXPECT_TRUE(p.txtLog->toPlainText().isEmpty());
  EXPECT_TRUE(fs::exists("config.json"));
  EXPECT_TRUE(fs::exists(a / "config.json"));
}

TEST_F(PanelTest, MissingImageFailsConstruction) {
  for (const char* file : {"assets/gear.png", "assets/tarvel.ico"}) {
    SCOPED_TRACE(file);
    fs::copy_file(file, "saved", fs::copy_options::overwrite_existing);
    write_file(file, "not an image");
    EXPECT_THROW(TarvelPanel(), std::runtime_error);
    // Puts the good image back over the broken one, so the next round fails only because of its
    // own file. EXPECT_THROW does not end the test, so this runs even when the check fails.
    fs::rename("saved", file);
  }
}

}  // namespace
