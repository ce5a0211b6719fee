// The plugin command dispatcher, driven through TarvelBridge::handle_lua_message on a real
// io_context, with stand-in peers, temp simulator folders, archives made with the zip tool, a
// real WebSocket to the signaling fixture and the support log decrypted with openssl.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include "bridge/blacklist.hpp"
#include "bridge/bridge.hpp"
#include "bridge/peer.hpp"
#include "bridge/signaling.hpp"
#include "fixtures/signaling_fixture.hpp"
#include "platform/process.hpp"
#include "platform/text.hpp"
#include "platform/ws_client.hpp"
#include "signaling/signaling_support.hpp"
#include "store/names.hpp"
#include "store/paths.hpp"
#include "store/skin_store.hpp"
#include "store/ttl.hpp"
#include "support/libzip_writer.hpp"
#include "support/openssl_cli.hpp"
#include "support/security.hpp"
#include "support/support_log.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace tarvel;
using namespace tarvel::test;

namespace {

// The three ids rise by one. That matters for CONNECT_PEER, where the side with the lower number
// makes the offer: kMe offers to kOther.
const std::string kMe = "76561198000000001";
const std::string kOther = "76561198000000002";
const std::string kThird = "76561198000000003";
// Stands in entries() for the line of dashes that the log writes between sessions.
const std::string kSeparator = "---";

using Lines = std::vector<std::string>;

// Gives each test a bridge on a loop that runs on the test's own thread, and only while drain() or
// run_until() is active. Between those calls no task moves, so tests can set and read bridge
// members without locks. Blacklists, plugin queue, simulator root and log target are globals of
// the process, which SetUp() puts back to a known state.
class DispatchTest : public ::testing::Test {
 protected:
  // GoogleTest calls this once for each suite built on the fixture, DispatchTest and
  // SkinOfferTest. Making the keys for every test would repeat the slow RSA generation.
  static void SetUpTestSuite() {
    keys_dir_ = new TempDir;
    log_key_ = new KeyPair(
        make_key_pair(keys_dir_->path(), "log", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"));
    sig_key_ = new KeyPair(
        make_key_pair(keys_dir_->path(), "sig", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"));
  }
  static void TearDownTestSuite() {
    delete sig_key_;
    delete log_key_;
    delete keys_dir_;
  }

  void SetUp() override {
    // Both public keys have to be in settings_ before the log, the signature check and the bridge
    // are set up from it.
    settings_.log_public_key = log_key_->public_b64;
    settings_.signature_public_key = sig_key_->public_b64;
    fresh_log();
    init_security(settings_);
    LUA_RECV_QUEUE.clear();
    // Tests add to these sets and TearDown() leaves them alone, so they are emptied here.
    for (auto* set : {&BLACKLIST_IDS, &BLACKLIST_NAMES, &BLACKLIST_IPS, &BLACKLIST_ROOMS})
      set->clear();
    AC_ROOT.clear();
    CACHE_DIR = fs::path("tarvel") / "cache";
    // The starting value against which a test can tell that another number of days was loaded.
    set_ttl_days(3);
    // A gate that gets all three values connects nowhere unless a test points it at the fixture.
    set_signaling_base("http://127.0.0.1:9");
    // Records the exit status in place of ending the process, which would take the test program
    // with it. An empty exits_ means that the command let the process go on.
    set_end_process_handler([this](int status) { exits_.push_back(status); });
    make_bridge();
  }

  void TearDown() override {
    // Sockets must go while the loop they were made on still exists.
    if (bridge_) bridge_->ws.reset();
    session_.reset();
    // The handler captures this fixture and must not outlive it.
    set_end_process_handler({});
    AC_ROOT.clear();
    LUA_RECV_QUEUE.clear();
  }

  // A log file of its own (the file name has only a one-second resolution).
  void fresh_log() {
    // SetUp() takes "logs1", so the first further call in a test moves on to "logs2". entries()
    // then sees nothing written before the switch, which lets each row of a table compare the
    // whole log.
    settings_.log_dir = tmp_ / ("logs" + std::to_string(++logs_));
    init_support_log(settings_);
  }

  // The new bridge has no id, room or peers, which is how table rows are kept apart. Drain the
  // loop before replacing a bridge: a suspended command still refers to the old one.
  void make_bridge() { bridge_ = std::make_unique<TarvelBridge>(ioc_.get_executor(), settings_); }

  // Starts a command task the way "/send" does, without running the loop.
  void send(const std::string& line) {
    // An exception that leaves the command ends up in errors_ and is not thrown from run(). A test
    // that cares has to look there.
    asio::co_spawn(ioc_, bridge_->handle_lua_message(line), [this](std::exception_ptr e) {
      if (e) errors_.push_back(e);
    });
  }
  // Runs the loop until every task (the command and what it started) has ended.
  void drain() {
    // run() leaves the context stopped once it is out of work; without restart() the next run()
    // would return at once and the command would never start.
    ioc_.restart();
    ioc_.run();
  }
  void run(const std::string& line) {
    send(line);
    drain();
  }
  // Runs the loop in slices of 5 ms until the condition holds, for at most 10 seconds. The fatal
  // assertion at the end leaves this helper but not its caller, which continues after a time-out.
  void run_until(const std::function<bool()>& done) {
    ioc_.restart();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done() && std::chrono::steady_clock::now() < deadline)
      ioc_.run_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(done());
  }

  // The support log's entries so far, decrypted; the session separator reads "---".
  Lines entries() const {
    Lines out;
    if (!fs::exists(support_log_file())) return out;
    // "[\s\S]*" is used since "." does not match line feeds and a message may hold some. The last
    // line feed belongs to the frame and stays outside the captured group.
    static const std::regex frame(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] ([\s\S]*)\n$)");
    std::istringstream in(read_file(support_log_file()));
    for (std::string line; std::getline(in, line);) {
      const std::string plain = oaep_decrypt_hex(*log_key_, line);
      std::smatch m;
      // The separator carries no time stamp, so it has to be recognised before the frame is tried.
      // Text that fits neither form is returned as a "bad frame" entry, which makes the comparison
      // in the test fail with the text in view.
      if (plain == std::string(43, '-') + "\n")
        out.push_back(kSeparator);
      else if (std::regex_match(plain, m, frame))
        out.push_back(m[1]);
      else
        out.push_back("<bad frame: " + plain + ">");
    }
    return out;
  }

  // Without a state, the channel state of the peer is left unset. An earlier peer with the same id
  // is replaced. The returned pointer keeps the peer alive after the bridge drops it, so its close
  // and its sent messages can still be checked.
  std::shared_ptr<Peer> add_peer(const std::string& pid, std::optional<std::string> channel_state) {
    auto peer = std::make_shared<Peer>(pid, *bridge_);
    if (channel_state) peer->set_channel_state(*channel_state);
    bridge_->peers.insert_or_assign(pid, peer);
    return peer;
  }

  // A real socket to the signaling fixture, held as the bridge's signaling socket would be.
  std::shared_ptr<WsConnection> connect_socket(SignalingFixture& fixture, const std::string& id,
                                               const std::string& room) {
    // Has to come before build_ws_url(), which is given only the id and the room. The address
    // stays in force for the rest of the test, so a gate that gets all three values would connect
    // to the fixture too.
    set_signaling_base(fixture.base_url());
    session_ = std::make_shared<WsSession>();
    std::shared_ptr<WsConnection> socket;
    std::exception_ptr error;
    asio::co_spawn(ioc_, session_->connect(build_ws_url(id, room)),
                   [&](std::exception_ptr e, std::shared_ptr<WsConnection> s) {
                     error = e;
                     socket = std::move(s);
                   });
    run_until([&] { return socket || error; });
    // Passes on the connection's own error, which says more than the null socket a caller would
    // otherwise get.
    if (error) std::rethrow_exception(error);
    return socket;
  }

  // A zip archive made by libzip from one small file.
  static void make_archive(const fs::path& archive) {
    fs::create_directories(archive.parent_path());
    write_file(archive, libzip_archive({{.name = "skin.ini", .data = "[SKIN]\nNAME=test\n"}}));
  }

  // A signed plugin script in `folder`.
  static void sign_plugin(const fs::path& folder) {
    fs::create_directories(folder);
    // The signature covers the bytes of the script as written here. A test that later changes
    // either of the two files gets a pair that no longer matches.
    write_file(folder / "TarvelPlugin.lua", "-- TarvelPlugin\nreturn 1\n");
    write_file(folder / "TarvelPlugin.lua.sig",
               base64_encode(sign_file(*sig_key_, folder / "TarvelPlugin.lua")));
  }

  // `installed_at` is in seconds, the unit of now_timestamp(); it is the value that the clean-up
  // and SEEN work with.
  static void write_skin(const fs::path& folder, std::int64_t installed_at) {
    fs::create_directories(folder);
    write_file(folder / "tarvel.json",
               R"({"skin_id": "s", "zip_md5": "", "zip_hash": "h", "installed_at": )" +
                   std::to_string(installed_at) + R"(, "version": 2})");
  }
  static std::int64_t installed_at(const fs::path& folder) {
    return boost::json::parse(read_file(folder / "tarvel.json"))
        .at("installed_at")
        .to_number<std::int64_t>();
  }

  static inline TempDir* keys_dir_ = nullptr;
  static inline KeyPair* log_key_ = nullptr;
  static inline KeyPair* sig_key_ = nullptr;

  TempDir tmp_;
  Settings settings_ = default_settings();
  int logs_ = 0;
  std::vector<int> exits_;
  std::vector<std::exception_ptr> errors_;
  // Declared before the loop so that the loop (and any task frame it still holds) goes first.
  std::unique_ptr<TarvelBridge> bridge_;
  std::shared_ptr<WsSession> session_;
  asio::io_context ioc_;
};

// --- SET_AC_ROOT ---------------------------------------------------------------------------

TEST_F(DispatchTest, SetAcRootEndsTheProcessWhenTheFolderIsMissingOrOther) {
  // With PATH=C:\AC the expected folder is C:\AC\apps\lua\TarvelPlugin. The rows fail it in turn
  // by no path, an empty path, no reported plugin folder, a difference in letter case alone, and
  // another plugin's folder.
  const struct {
    const char* plugin_folder;
    const char* line;
  } cases[] = {
      {R"(C:\AC\apps\lua\TarvelPlugin)", "TYPE=SET_AC_ROOT"},
      {R"(C:\AC\apps\lua\TarvelPlugin)", "TYPE=SET_AC_ROOT;PATH="},
      {"", R"(TYPE=SET_AC_ROOT;PATH=C:\AC)"},
      {R"(c:\ac\apps\lua\TarvelPlugin)", R"(TYPE=SET_AC_ROOT;PATH=C:\AC)"},
      {R"(C:\AC\apps\lua\Other)", R"(TYPE=SET_AC_ROOT;PATH=C:\AC)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    exits_.clear();
    make_bridge();
    bridge_->plugin_folder = c.plugin_folder;
    run(c.line);
    // One request to end, with status 0. The root stays unset and, as checked after the loop, the
    // log stays empty, so the refusal comes before anything is taken over.
    EXPECT_EQ(exits_, std::vector<int>{0});
    EXPECT_TRUE(AC_ROOT.empty());
    EXPECT_TRUE(LUA_RECV_QUEUE.empty());
  }
  EXPECT_EQ(entries(), Lines{});
  EXPECT_TRUE(errors_.empty());
}

TEST_F(DispatchTest, SetAcRootTakesOverAMatchingFolderThenLoadsTtlAndCleansUp) {
  const fs::path ac = tmp_ / "AC";
  const fs::path plugin = ac / "apps" / "lua" / "TarvelPlugin";
  // Signed properly, since a failed check would end the process and hide the steps this test is
  // about.
  sign_plugin(plugin);
  write_file(plugin / "config.json", R"({"ttl_days": 7})");
  const fs::path skins = ac / "content" / "cars" / "car1" / "skins";
  write_skin(skins / (kOther + "_old"), 1000);                         // long expired
  write_skin(skins / (kOther + "_new"), now_timestamp() - 4 * 86400);  // within 7 days, not 3
  // Spelt differently from the reported folder, but the same folder once normalised.
  bridge_->plugin_folder = path_to_utf8(ac) + "//apps/./lua/TarvelPlugin/";

  run("TYPE=SET_AC_ROOT;PATH=" + path_to_utf8(ac));

  EXPECT_TRUE(exits_.empty());
  EXPECT_EQ(AC_ROOT, ac);
  EXPECT_TRUE(fs::is_directory(ac / "tarvel" / "cache"));
  EXPECT_EQ(TTL_DAYS, 7);  // read from the new AC_ROOT
  EXPECT_FALSE(fs::exists(skins / (kOther + "_old")));
  EXPECT_TRUE(fs::exists(skins / (kOther + "_new")));  // the clean-up used the loaded 7 days
  EXPECT_TRUE(LUA_RECV_QUEUE.empty());
  const auto log = entries();
  ASSERT_FALSE(log.empty());
  // Only the first entry is compared, because the clean-up may add its own after it.
  EXPECT_EQ(log[0], "AC_ROOT actualizado: " + path_to_utf8(ac));
}

TEST_F(DispatchTest, SetAcRootEndsTheProcessWhenTheScriptWasModified) {
  const fs::path ac = tmp_ / "AC";
  const fs::path plugin = ac / "apps" / "lua" / "TarvelPlugin";
  sign_plugin(plugin);
  // Written after signing, so the signature file still belongs to the former text.
  write_file(plugin / "TarvelPlugin.lua", "-- changed\n");
  bridge_->plugin_folder = path_to_utf8(plugin);

  run("TYPE=SET_AC_ROOT;PATH=" + path_to_utf8(ac));

  EXPECT_EQ(exits_, std::vector<int>{0});
  // The root therefore does not tell whether the script was accepted; exits_ does.
  EXPECT_EQ(AC_ROOT, ac);  // taken over before the check
  EXPECT_TRUE(LUA_RECV_QUEUE.empty());
}

TEST_F(DispatchTest, SetAcRootChecksTheSignatureEvenWhenTakingTheFolderOverFails) {
  for (const bool signature_ok : {true, false}) {
    SCOPED_TRACE(signature_ok ? "good signature" : "bad signature");
    TempDir root;
    const fs::path ac = root / "AC";
    const fs::path plugin = ac / "apps" / "lua" / "TarvelPlugin";
    sign_plugin(plugin);
    if (!signature_ok) write_file(plugin / "TarvelPlugin.lua.sig", "AAAA");
    // A plain file at this place makes it impossible to create "tarvel/cache" below it, so taking
    // the folder over fails on every system user alike.
    write_file(ac / "tarvel", "a file where the cache folder should go");
    exits_.clear();
    errors_.clear();
    make_bridge();
    bridge_->plugin_folder = path_to_utf8(plugin);

    run("TYPE=SET_AC_ROOT;PATH=" + path_to_utf8(ac));

    EXPECT_EQ(AC_ROOT, ac);
    // The failed takeover alone does not end the process; the signature still decides. errors_ is
    // empty in both passes, so the failure is dealt with inside the command.
    EXPECT_EQ(exits_, signature_ok ? std::vector<int>{} : std::vector<int>{0});
    EXPECT_TRUE(errors_.empty());
  }
}

// --- SEEN ----------------------------------------------------------------------------------

TEST_F(DispatchTest, SeenRefreshesTheSendersSkinsOfThatCarOnly) {
  // Set directly, which avoids the folder and signature checks of SET_AC_ROOT.
  AC_ROOT = tmp_ / "AC";
  const fs::path skin = AC_ROOT / "content" / "cars" / "car1" / "skins" / (kOther + "_blue");
  write_skin(skin, 100);

  run("TYPE=SEEN;PID=" + kOther);  // no CAR: nothing touched
  EXPECT_EQ(installed_at(skin), 100);
  run("TYPE=SEEN;PID=" + kOther + ";CAR=car1");
  // The five seconds allow for the time between the refresh and this line. The old value of 100
  // lies far outside them.
  EXPECT_GE(installed_at(skin), now_timestamp() - 5);
  EXPECT_TRUE(LUA_RECV_QUEUE.empty());
}

// --- SET_ID --------------------------------------------------------------------------------

TEST_F(DispatchTest, SetIdStoresTheIdUnlessAWellFormedIdIsBarred) {
  // The gate writes one of these entries when the id, room or name is still missing. In this test
  // they also show whether the gate was reached.
  const std::string incomplete_with_id = "CONNECT CHECK incompleto: id=True room=False name=False";
  const std::string incomplete_without = "CONNECT CHECK incompleto: id=False room=False name=False";
  // A barred id is not stored, queues the BANNED line and skips the gate. "123" is on the list as
  // well but is not a well-formed id, so it is stored like any other. Without a value only the
  // gate runs.
  const struct {
    std::string line;
    std::string barred;
    std::optional<std::string> my_id;
    Lines queue;
    Lines log;
  } cases[] = {
      {"TYPE=SET_ID;PID=" + kMe,
       kMe,
       std::nullopt,
       {"TYPE=SERVER_WELCOME;STATUS=BANNED"},
       {"PlayerID bloqueado: " + kMe}},
      {"TYPE=SET_ID;PID=" + kMe, "", kMe, {}, {"PlayerID actualizado: " + kMe, incomplete_with_id}},
      {"TYPE=SET_ID;PID=abc", "", "abc", {}, {"PlayerID actualizado: abc", incomplete_with_id}},
      // Only a well-formed id is tested against the list.
      {"TYPE=SET_ID;PID=123", "123", "123", {}, {"PlayerID actualizado: 123", incomplete_with_id}},
      {"TYPE=SET_ID", "", std::nullopt, {}, {incomplete_without}},
      {"TYPE=SET_ID;PID=", "", std::nullopt, {}, {incomplete_without}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line + " barred=" + c.barred);
    fresh_log();
    BLACKLIST_IDS.clear();
    if (!c.barred.empty()) BLACKLIST_IDS.insert(c.barred);
    LUA_RECV_QUEUE.clear();
    make_bridge();
    run(c.line);
    EXPECT_EQ(bridge_->my_id, c.my_id);
    EXPECT_EQ(LUA_RECV_QUEUE, c.queue);
    EXPECT_EQ(entries(), c.log);
  }
}

// --- SET_ROOM ------------------------------------------------------------------------------

TEST_F(DispatchTest, FirstRoomReportResetsStoresAndRunsTheGate) {
  LUA_RECV_QUEUE.push_back("TYPE=PING;ID=old");
  // The pointer is kept because the bridge forgets the peer during the reset, and the test still
  // has to see that its connection was closed exactly once.
  auto peer = add_peer(kOther, "open");
  bridge_->pending_offers.insert(kThird);

  run("TYPE=SET_ROOM;ROOM=10.0.0.5:9600");

  EXPECT_EQ(bridge_->room, "10.0.0.5:9600");
  EXPECT_TRUE(LUA_RECV_QUEUE.empty());  // the unpolled line is gone
  EXPECT_TRUE(bridge_->peers.empty());
  EXPECT_EQ(peer->pc->close_calls, 1);
  EXPECT_TRUE(bridge_->pending_offers.empty());
  // The order of the entries is part of the check: the reset ends with the cleared queue before
  // the new room is stored, and the gate runs last.
  EXPECT_EQ(entries(), (Lines{"ROOM cambiada: anterior=None nuevo=10.0.0.5:9600",
                              "Reset de conexión por cambio de ROOM", "LUA_RECV_QUEUE limpiada",
                              "ROOM actualizada: 10.0.0.5:9600",
                              "CONNECT CHECK incompleto: id=False room=True name=False"}));
}

TEST_F(DispatchTest, EmptyRoomChangesNothing) {
  LUA_RECV_QUEUE.push_back("TYPE=PING;ID=old");
  add_peer(kOther, "open");
  // Two spaces count as empty too, because values are trimmed when the line is read. None of the
  // three lines reaches the gate, which would have left a log entry.
  for (const char* line : {"TYPE=SET_ROOM", "TYPE=SET_ROOM;ROOM=", "TYPE=SET_ROOM;ROOM=  "})
    run(line);
  EXPECT_EQ(bridge_->room, std::nullopt);
  EXPECT_EQ(LUA_RECV_QUEUE, Lines{"TYPE=PING;ID=old"});
  EXPECT_EQ(bridge_->peers.size(), 1u);
  EXPECT_EQ(entries(), Lines{});
}

TEST_F(DispatchTest, BarredRoomIsStoredAndBarsTheBridge) {
  const struct {
    const char* room;
    std::set<std::string>* set;
    const char* entry;
    const char* log;
  } cases[] = {
      {"10.0.0.5:9600", &BLACKLIST_IPS, "10.0.0.5", "ROOM bloqueada por IP: 10.0.0.5"},
      {"lobby", &BLACKLIST_IPS, "lobby", "ROOM bloqueada por IP: lobby"},  // no ":": tested whole
      {"10.0.0.5:9600", &BLACKLIST_ROOMS, "10.0.0.5:9600", "ROOM bloqueada: 10.0.0.5:9600"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.log);
    fresh_log();
    BLACKLIST_IPS.clear();
    BLACKLIST_ROOMS.clear();
    c.set->insert(c.entry);
    make_bridge();
    bridge_->room = c.room;  // unchanged room: no reset, so the log shows only this report
    run(std::string("TYPE=SET_ROOM;ROOM=") + c.room);
    EXPECT_EQ(bridge_->room, c.room);
    EXPECT_TRUE(bridge_->blocked_by_room);
    EXPECT_EQ(LUA_RECV_QUEUE, Lines{"TYPE=SERVER_WELCOME;STATUS=SERVER_BANNED"});
    // No gate: it would have written its "CONNECT CHECK" entry.
    EXPECT_EQ(entries(), (Lines{std::string("ROOM actualizada: ") + c.room, c.log}));
    // Each refusal queues its line again, so the next row needs an empty queue.
    LUA_RECV_QUEUE.clear();
  }
}

TEST_F(DispatchTest, RoomReportWithASocketSendsMove) {
  SignalingFixture fixture;
  auto socket = connect_socket(fixture, kMe, "r1");
  // The move can only be told apart from the first registration once the fixture has placed this
  // id in "r1".
  ASSERT_TRUE(fixture.wait_for([&] { return fixture.room_of(kMe) == "r1"; }));
  bridge_->ws = socket;
  bridge_->room = "r1";
  bridge_->received_welcome = true;
  LUA_RECV_QUEUE.push_back("TYPE=PING;ID=old");

  // The same room again: no reset, but the move goes out again.
  run("TYPE=SET_ROOM;ROOM=r1");
  // The flag falls with every move: the bridge counts as welcomed again only after the server's
  // next welcome.
  EXPECT_FALSE(bridge_->received_welcome);
  EXPECT_EQ(LUA_RECV_QUEUE, (Lines{"TYPE=PING;ID=old", "TYPE=ROOM_CHANGED;STATUS=OK"}));

  // Another room: reset first, then the move for it.
  run("TYPE=SET_ROOM;ROOM=sala ñ:1");
  // The old PING line is gone this time, because a change of room clears the queue before the move
  // is confirmed.
  EXPECT_EQ(LUA_RECV_QUEUE, Lines{"TYPE=ROOM_CHANGED;STATUS=OK"});
  // The reset closes peers but keeps the signaling socket, which the move is then sent on.
  EXPECT_EQ(bridge_->ws, socket);
  ASSERT_TRUE(fixture.wait_for([&] { return fixture.room_of(kMe) == "sala ñ:1"; }));

  const auto received = fixture.received(kMe);
  Lines moves;
  for (const auto& text : received)
    if (text.find("\"move\"") != std::string::npos) moves.push_back(text);
  EXPECT_EQ(moves, (Lines{R"({"type": "move", "room": "r1"})",
                          R"({"type": "move", "room": "sala \u00f1:1"})"}));
  EXPECT_EQ(entries(), (Lines{"ROOM actualizada: r1", "MOVE enviado al DO: room=r1",
                              "ROOM cambiada: anterior=r1 nuevo=sala ñ:1",
                              "Reset de conexión por cambio de ROOM", "LUA_RECV_QUEUE limpiada",
                              "ROOM actualizada: sala ñ:1", "MOVE enviado al DO: room=sala ñ:1"}));
}

TEST_F(DispatchTest, FailedMoveDropsTheSocketAndRunsTheGate) {
  SignalingFixture fixture;
  auto socket = connect_socket(fixture, kMe, "r1");
  asio::co_spawn(ioc_, socket->close(), [](std::exception_ptr) {});
  // The socket must be fully closed before the command runs, so that sending the move fails for
  // certain. The bridge still holds the pointer and has to find out by the failed send.
  run_until([&] { return socket->closed(); });
  bridge_->ws = socket;
  bridge_->room = "r1";
  bridge_->received_welcome = true;

  run("TYPE=SET_ROOM;ROOM=r1");

  EXPECT_EQ(bridge_->ws, nullptr);
  EXPECT_FALSE(bridge_->received_welcome);
  EXPECT_TRUE(LUA_RECV_QUEUE.empty());  // no ROOM_CHANGED
  const auto log = entries();
  // The reason in the second entry comes from lower layers and may vary, so the test asks only
  // that there is one. The third entry shows that the gate ran after the socket was dropped.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0], "ROOM actualizada: r1");
  EXPECT_TRUE(log[1].starts_with("Error enviando MOVE: ")) << log[1];
  EXPECT_GT(log[1].size(), std::string("Error enviando MOVE: ").size());
  EXPECT_EQ(log[2], "CONNECT CHECK incompleto: id=False room=True name=False");
}

TEST_F(DispatchTest, OvertakenRoomReportStopsAfterItsReset) {
  bridge_->room = "r1";
  add_peer(kOther, "open")->pc->yield_on_close = true;  // the reset to r2 suspends at the close

  // Both reports are queued before the loop runs. The first suspends while closing the peer, with
  // "r1" still stored, so the second finds its room unchanged and finishes. The first then
  // resumes, clears the queue and stops without storing "r2" over the newer report.
  send("TYPE=SET_ROOM;ROOM=r2");
  send("TYPE=SET_ROOM;ROOM=r1");  // the later report, back to r1, needs no reset
  drain();

  EXPECT_EQ(bridge_->room, "r1");
  EXPECT_TRUE(bridge_->peers.empty());
  EXPECT_EQ(entries(), (Lines{"ROOM cambiada: anterior=r1 nuevo=r2",
                              "Reset de conexión por cambio de ROOM", "ROOM actualizada: r1",
                              "CONNECT CHECK incompleto: id=False room=True name=False",
                              "LUA_RECV_QUEUE limpiada"}));
}

// --- SET_SERVER_NAME -----------------------------------------------------------------------

TEST_F(DispatchTest, ServerNameIsRegisteredOrBarred) {
  run("TYPE=SET_SERVER_NAME;NAME=Good");
  EXPECT_EQ(bridge_->server_name, "Good");
  EXPECT_FALSE(bridge_->blocked_by_room);

  // Barred only now, so the earlier report of another name has passed with the list empty.
  BLACKLIST_NAMES.insert("Bad");
  run("TYPE=SET_SERVER_NAME;NAME=Bad");
  EXPECT_EQ(bridge_->server_name, "Bad");
  EXPECT_TRUE(bridge_->blocked_by_room);
  EXPECT_EQ(LUA_RECV_QUEUE, Lines{"TYPE=SERVER_WELCOME;STATUS=SERVER_BANNED"});

  run("TYPE=SET_SERVER_NAME");  // no name: only the gate
  EXPECT_EQ(bridge_->server_name, "Bad");
  // The barred name has no gate entry after it. The last entry belongs to the line without a name
  // and says name=True, as the barred name is still stored.
  EXPECT_EQ(entries(), (Lines{kSeparator, "Server Name registrado: Good",
                              "CONNECT CHECK incompleto: id=False room=False name=True",
                              "Server Name bloqueado: Bad",
                              "CONNECT CHECK incompleto: id=False room=False name=True"}));
}

TEST_F(DispatchTest, NameBarIsClearedByTheFirstRoomButTheGateTestsTheNameAgain) {
  BLACKLIST_NAMES.insert("Bad");
  // With the id known here and the name from the next line, the room is the last value missing, so
  // the SET_ROOM below lets the gate go past its completeness check.
  run("TYPE=SET_ID;PID=" + kMe);
  run("TYPE=SET_SERVER_NAME;NAME=Bad");
  ASSERT_TRUE(bridge_->blocked_by_room);

  run("TYPE=SET_ROOM;ROOM=1.2.3.4:9600");

  EXPECT_FALSE(bridge_->blocked_by_room);
  EXPECT_EQ(bridge_->ws, nullptr);
  // The name's line went with the reset; this one is the gate's.
  EXPECT_EQ(LUA_RECV_QUEUE, Lines{"TYPE=SERVER_WELCOME;STATUS=SERVER_BANNED"});
  // This entry would mean that the gate had started a connection in spite of the barred name.
  for (const auto& e : entries()) EXPECT_FALSE(e.starts_with("Iniciando conexión")) << e;
}

// --- LIVE_SKIN_CHANGE ----------------------------------------------------------------------

TEST_F(DispatchTest, LiveSkinChangeGoesToEveryOpenChannel) {
  // An absent SKIN_ID is sent as null and logged as "None", while an empty one stays an empty text
  // in both. Non-ASCII letters are escaped in the message but not in the log.
  const struct {
    const char* line;
    const char* message;
    const char* logged;
  } cases[] = {
      {"TYPE=LIVE_SKIN_CHANGE;SKIN_ID=blue", R"({"TYPE": "LIVE_SKIN_CHANGE", "SKIN_ID": "blue"})",
       "blue"},
      {"TYPE=LIVE_SKIN_CHANGE", R"({"TYPE": "LIVE_SKIN_CHANGE", "SKIN_ID": null})", "None"},
      {"TYPE=LIVE_SKIN_CHANGE;SKIN_ID=", R"({"TYPE": "LIVE_SKIN_CHANGE", "SKIN_ID": ""})", ""},
      {"TYPE=LIVE_SKIN_CHANGE;SKIN_ID=rojo ñ",
       R"({"TYPE": "LIVE_SKIN_CHANGE", "SKIN_ID": "rojo \u00f1"})", "rojo ñ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    fresh_log();
    make_bridge();
    // Of the four peers, two have an open channel, one a closed channel and one no state. The log
    // is expected in the order in which they were added: kOther comes before "42", although "42"
    // would sort first.
    auto a = add_peer(kOther, "open");
    auto b = add_peer(kThird, "closed");
    auto d = add_peer("42", "open");
    auto none = add_peer("43", std::nullopt);
    run(c.line);
    EXPECT_EQ(a->data_channel->sent_text, Lines{c.message});
    EXPECT_TRUE(b->data_channel->sent_text.empty());
    EXPECT_EQ(d->data_channel->sent_text, Lines{c.message});
    EXPECT_EQ(entries(),
              (Lines{"LIVE_SKIN_CHANGE enviado: target=" + kOther + " skin=" + c.logged,
                     "LIVE_SKIN_CHANGE enviado: target=42 skin=" + std::string(c.logged)}));
    EXPECT_TRUE(LUA_RECV_QUEUE.empty());
  }
}

// --- SKIN_OFFER ----------------------------------------------------------------------------

class SkinOfferTest : public DispatchTest {
 protected:
  void SetUp() override {
    // The base has to run first: it clears AC_ROOT and makes the bridge that the next lines fill
    // in. The "to_sync" folder itself is left for each test to create.
    DispatchTest::SetUp();
    AC_ROOT = tmp_ / "AC";
    to_sync_ = AC_ROOT / "content" / "cars" / "car1" / "skins" / "to_sync";
    bridge_->my_id = kMe;
    target_ = add_peer(kOther, "open");
  }
  fs::path to_sync_;
  std::shared_ptr<Peer> target_;
};

TEST_F(SkinOfferTest, ReadsTheArchiveByItsNameAndOffersTheSkinAsGiven) {
  const struct {
    const char* skin;
    // ".zip" is added unless the name already ends in exactly that, letter case included. So "red"
    // and "red.zip" share a file, while "red.ZIP" needs "red.ZIP.zip". The offer carries the id as
    // it was given.
    const char* archive;
  } cases[] = {{"red", "red.zip"}, {"red.zip", "red.zip"}, {"red.ZIP", "red.ZIP.zip"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.skin);
    fresh_log();
    // Otherwise the "red.zip" of an earlier row could answer for a row that looks under the wrong
    // name.
    fs::remove_all(to_sync_);
    make_archive(to_sync_ / c.archive);
    target_->data_channel->sent_text.clear();

    run("TYPE=SKIN_OFFER;CAR_ID=car1;SKIN_ID=" + std::string(c.skin) + ";TARGET=" + kOther +
        ";HASH=h1");

    EXPECT_EQ(target_->data_channel->sent_text,
              Lines{R"({"TYPE": "SKIN_OFFER", "CAR_ID": "car1", "SKIN_ID": ")" +
                    std::string(c.skin) + R"(", "HASH": "h1", "FROM": ")" + kMe + R"("})"});
    EXPECT_EQ(entries(),
              (Lines{"SKIN_OFFER: sender=" + kMe + " skin=" + c.skin + " hash=h1",
                     "SKIN_OFFER enviado: target=" + kOther + " skin=" + c.skin + " hash=h1"}));
  }
}

TEST_F(SkinOfferTest, MissingHashAndIdAreNull) {
  make_archive(to_sync_ / "red.zip");
  // SetUp() has set the id, so it is taken away to get a null "FROM".
  bridge_->my_id.reset();
  run("TYPE=SKIN_OFFER;CAR_ID=car1;SKIN_ID=red;TARGET=" + kOther);
  EXPECT_EQ(
      target_->data_channel->sent_text,
      Lines{
          R"({"TYPE": "SKIN_OFFER", "CAR_ID": "car1", "SKIN_ID": "red", "HASH": null, "FROM": null})"});
  EXPECT_EQ(entries(), (Lines{"SKIN_OFFER: sender=None skin=red hash=None",
                              "SKIN_OFFER enviado: target=" + kOther + " skin=red hash=None"}));
}

TEST_F(SkinOfferTest, RefusedOffersSendNothing) {
  // This channel is not open. The first row names it together with the junk archive: if the
  // archive were looked at before the channel, a validation entry would appear in the log.
  add_peer(kThird, "connecting");
  // Archives a name escaping its folder would reach, were it not refused.
  make_archive(AC_ROOT / "content" / "skins" / "to_sync" / "red.zip");
  // CAR_ID=a/b would lead here, and CAR_ID=.. to the archive above, since content/cars/../skins is
  // content/skins. Both files are real archives, so an id that got through would send an offer and
  // not just fail to find a file.
  make_archive(AC_ROOT / "content" / "cars" / "a" / "b" / "skins" / "to_sync" / "red.zip");
  make_archive(to_sync_ / "red.zip");
  write_file(to_sync_ / "junk.zip", "not a zip archive");
  // A folder with an archive's name exists but cannot be read as a file. It covers the case where
  // reading itself fails.
  fs::create_directories(to_sync_ / "dir.zip");

  const std::string to = ";TARGET=" + kOther;
  // An empty log means refused without a word: no open channel, a missing part, or a name that may
  // not be part of a path. Names that pass but lead to no usable archive leave one entry with the
  // reason. "CON" is refused as a reserved device name of Windows.
  const struct {
    std::string line;
    Lines log;
  } cases[] = {
      {"TYPE=SKIN_OFFER;CAR_ID=car1;SKIN_ID=junk;TARGET=" + kThird, {}},  // channel not open
      {"TYPE=SKIN_OFFER;CAR_ID=car1;SKIN_ID=junk;TARGET=nobody", {}},
      {"TYPE=SKIN_OFFER;CAR_ID=car1;SKIN_ID=junk", {}},
      {"TYPE=SKIN_OFFER;SKIN_ID=red" + to, {}},
      {"TYPE=SKIN_OFFER;CAR_ID=car1" + to, {}},
      {"TYPE=SKIN_OFFER;CAR_ID=..;SKIN_ID=red" + to, {}},
      {"TYPE=SKIN_OFFER;CAR_ID=.;SKIN_ID=red" + to, {}},
      {"TYPE=SKIN_OFFER;CAR_ID=;SKIN_ID=red" + to, {}},
      {"TYPE=SKIN_OFFER;CAR_ID=a/b;SKIN_ID=red" + to, {}},
      {"TYPE=SKIN_OFFER;CAR_ID=a\\b;SKIN_ID=red" + to, {}},
      {"TYPE=SKIN_OFFER;CAR_ID=a:b;SKIN_ID=red" + to, {}},
      {"TYPE=SKIN_OFFER;CAR_ID=CON;SKIN_ID=red" + to, {}},
      {"TYPE=SKIN_OFFER;CAR_ID=car1;SKIN_ID=../to_sync/red" + to, {}},
      {"TYPE=SKIN_OFFER;CAR_ID=car1;SKIN_ID=re|d" + to, {}},
      {"TYPE=SKIN_OFFER;CAR_ID=car1;SKIN_ID=nada" + to,
       {"SKIN_OFFER bloqueado: ZIP no encontrado: nada.zip"}},
      {"TYPE=SKIN_OFFER;CAR_ID=car1;SKIN_ID=junk" + to,
       {"SKIN_OFFER bloqueado por validación: junk.zip"}},
      {"TYPE=SKIN_OFFER;CAR_ID=car1;SKIN_ID=dir" + to,
       {"Error verificando SKIN_OFFER: skin=dir.zip error=Is a directory"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    fresh_log();
    run(c.line);
    EXPECT_TRUE(target_->data_channel->sent_text.empty());
    EXPECT_EQ(entries(), c.log);
  }
  EXPECT_TRUE(errors_.empty());
}

TEST_F(SkinOfferTest, SendZipStartsOneSendOfTheArchive) {
  make_archive(to_sync_ / "red.zip");
  const std::string to = ";TARGET=" + kOther;
  // Each line lacks one part or leaves it empty, although the archive is there and the channel is
  // open. Nothing may be sent, not even the announcement.
  for (const std::string& line :
       Lines{"TYPE=SEND_ZIP;CAR_ID=car1;SKIN_ID=red", "TYPE=SEND_ZIP;CAR_ID=;SKIN_ID=red" + to,
             "TYPE=SEND_ZIP;SKIN_ID=red" + to, "TYPE=SEND_ZIP;CAR_ID=car1;SKIN_ID=" + to,
             "TYPE=SEND_ZIP;CAR_ID=car1;SKIN_ID=red;TARGET="})
    run(line);
  EXPECT_TRUE(target_->data_channel->sent_text.empty());
  EXPECT_TRUE(target_->data_channel->sent_binary.empty());

  run("TYPE=SEND_ZIP;CAR_ID=car1;SKIN_ID=red" + to);
  // The announcement gives the size of the archive in bytes, so that the receiver knows how much
  // binary data belongs to it.
  EXPECT_EQ(target_->data_channel->sent_text,
            Lines{R"({"TYPE": "SKIN_META", "CAR_ID": "car1", "SKIN_ID": "red", "SIZE": )" +
                  std::to_string(fs::file_size(to_sync_ / "red.zip")) + "}"});
  // Fatal, because the next line reads the first element. This small archive goes out as a single
  // binary message.
  ASSERT_EQ(target_->data_channel->sent_binary.size(), 1u);
  const auto& bytes = target_->data_channel->sent_binary[0];
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
            read_file(to_sync_ / "red.zip"));
}

// --- SYNC_REMOTE and CONNECT_PEER ----------------------------------------------------------

TEST_F(DispatchTest, SyncRemoteAnswersOnlyForAnOpenChannel) {
  add_peer(kOther, "open");
  add_peer(kThird, "connecting");
  add_peer("44", std::nullopt);
  add_peer("4\n5", "open");  // an open link whose id would break the line: never written
  // Only the first id gets an answer. The others stand for a channel that is still connecting, no
  // channel, an unknown peer, an empty id, and an id with a line feed, which the plugin would read
  // as two lines.
  for (const std::string& pid : {kOther, kThird, std::string("44"), std::string("nobody"),
                                 std::string(""), std::string("4\n5")})
    run("TYPE=SYNC_REMOTE;PID=" + pid);
  run("TYPE=SYNC_REMOTE");
  EXPECT_EQ(LUA_RECV_QUEUE, Lines{"TYPE=SYNC_REMOTE;STATUS=OK;PID=" + kOther});
}

TEST_F(DispatchTest, ConnectPeerBeforeTheOwnIdIsKnownOnlyRemembersTheTarget) {
  // An empty own id counts as unknown, just like a missing one.
  for (const auto& own : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
    make_bridge();
    bridge_->my_id = own;
    run("TYPE=CONNECT_PEER;TARGET=" + kOther);
    EXPECT_EQ(bridge_->pending_offers, std::set<std::string>{kOther});
    EXPECT_TRUE(bridge_->peers.empty());
  }
  // An empty target is ignored; the set still holds what the last pass of the loop put there.
  run("TYPE=CONNECT_PEER;TARGET=");
  EXPECT_EQ(bridge_->pending_offers, std::set<std::string>{kOther});
}

TEST_F(DispatchTest, ConnectPeerOffersByTheNumericRule) {
  SignalingFixture fixture;
  auto socket = connect_socket(fixture, kMe, "r1");
  // An offer needs a welcome and an own number lower than the target's. Without the welcome the
  // target is remembered; with a higher or equal number nothing is sent or remembered. Compared as
  // texts, "9" would come after "10" and make no offer, and the two ids of 30 digits do not fit
  // into 64 bits.
  const struct {
    const char* own;
    const char* target;
    bool welcomed;
    bool offers;
    bool pending;
  } cases[] = {
      {"5", "7", true, true, false},
      {"5", "7", false, false, true},
      {"9", "7", true, false, false},
      {"9", "10", true, true, false},  // numbers, not texts
      {"123456789012345678901234567890", "123456789012345678901234567891", true, true, false},
      {"7", "7", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.own) + " -> " + c.target + (c.welcomed ? " welcomed" : ""));
    make_bridge();
    // The rows share one connection, as only the bridge is replaced between them.
    bridge_->ws = socket;
    bridge_->received_welcome = c.welcomed;
    bridge_->my_id = c.own;
    run(std::string("TYPE=CONNECT_PEER;TARGET=") + c.target);
    auto peer = bridge_->peers.find(c.target);
    // The peer is stored in every row, whether or not it is offered to.
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->calls, c.offers ? Lines{"create_offer"} : Lines{});
    EXPECT_EQ(peer->offer_sent, c.offers);
    EXPECT_EQ(bridge_->pending_offers.contains(c.target), c.pending);
  }
  EXPECT_TRUE(errors_.empty());

  // An id that is not a number ends the task after the Peer was stored.
  make_bridge();
  bridge_->ws = socket;
  bridge_->received_welcome = true;
  bridge_->my_id = "abc";
  run("TYPE=CONNECT_PEER;TARGET=7");
  EXPECT_NE(bridge_->peers.find("7"), nullptr);
  EXPECT_TRUE(bridge_->pending_offers.empty());
  // The one recorded error is that of the id "abc". The check before this part showed that the
  // numeric rows had added none.
  EXPECT_EQ(errors_.size(), 1u);
}

TEST_F(DispatchTest, ConnectPeerLeavesALiveLinkAlone) {
  SignalingFixture fixture;
  bridge_->ws = connect_socket(fixture, kMe, "r1");
  bridge_->received_welcome = true;
  // kMe is lower than kOther, so the numeric rule calls for an offer to the failed link below.
  bridge_->my_id = kMe;

  auto connected = add_peer("77", std::nullopt);
  connected->pc->connection_state = "connected";
  auto connecting = add_peer("78", std::nullopt);
  connecting->pc->connection_state = "connecting";
  auto open = add_peer("79", "open");
  // A failed link whose offer was made reaches create_offer, which refuses a second offer.
  auto failed = add_peer(kOther, "closed");
  failed->pc->connection_state = "failed";
  failed->offer_sent = true;
  const auto old_channel = failed->data_channel;

  for (const auto* target : {"77", "78", "79", kOther.c_str()})
    run(std::string("TYPE=CONNECT_PEER;TARGET=") + target);

  EXPECT_TRUE(connected->calls.empty());
  EXPECT_TRUE(connecting->calls.empty());
  EXPECT_TRUE(open->calls.empty());
  EXPECT_EQ(failed->calls, Lines{"create_offer"});
  // create_offer was called, yet the old channel and the same peer are still in place: a failed
  // link is not rebuilt by this command.
  EXPECT_EQ(failed->data_channel, old_channel);
  EXPECT_EQ(bridge_->peers.find(kOther), failed);
}

// --- Lines that are no command -------------------------------------------------------------

TEST_F(DispatchTest, UnknownOrUntypedLinesDoNothing) {
  LUA_RECV_QUEUE.push_back("TYPE=PING;ID=old");
  // Keys and types are compared with their case, so "type=SET_ID" has no type at all and "set_id"
  // is an unknown one. Such lines must leave the id, the queue and the log alone and must not
  // throw.
  for (const char* line :
       {"TYPE=PING", "type=SET_ID;PID=1", "TYPE=set_id;PID=1", "TYPE=;PID=1", ";", "PID=1"})
    run(line);
  EXPECT_EQ(bridge_->my_id, std::nullopt);
  EXPECT_EQ(LUA_RECV_QUEUE, Lines{"TYPE=PING;ID=old"});
  EXPECT_EQ(entries(), Lines{});
  EXPECT_TRUE(errors_.empty());
}

}  // namespace
