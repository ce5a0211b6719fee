// Two instances, each its own tarvel_test_host process with its own simulator, working and log
// folders and API port, meet through the signaling fixture and pass a skin from end to end.
// The test plays both in-game plugins over the instances' local HTTP APIs.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/host_process.hpp"
#include "fixtures/http_file_server.hpp"
#include "fixtures/signaling_fixture.hpp"
#include "platform/text.hpp"
#include "store/zip_maker.hpp"
#include "support/openssl_cli.hpp"

namespace tarvel::test {
namespace {

namespace fs = std::filesystem;
using Lines = std::vector<std::string>;

const std::string A = "76561198000000001";  // the smaller id: offers
const std::string B = "76561198000000002";
const std::string ROOM = "10.0.0.5:9600";

class EndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    keys_ = new TempDir;
    log_key_ = new KeyPair(
        make_key_pair(keys_->path(), "log", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"));
    sig_key_ = new KeyPair(
        make_key_pair(keys_->path(), "sig", "-algorithm EC -pkeyopt ec_paramgen_curve:P-256"));
  }
  static void TearDownTestSuite() {
    delete sig_key_;
    delete log_key_;
    delete keys_;
  }

  void SetUp() override {
    files_.set("/blacklist.txt", {200, "[STEAMID]\n[SERVER_NAME]\n[SERVER_IP]\n[SERVER_ROOM]\n"});
    files_.set("/version.txt", {200, "0.1\n"});
  }

  HostConfig config_for(const std::string& name) {
    HostConfig c;
    c.root = root_ / name;
    c.signaling_url = sig_.base_url();
    c.blacklist_url = files_.url("/blacklist.txt");
    c.version_url = files_.url("/version.txt");
    c.log_public_key = log_key_->public_b64;
    c.signature_public_key = sig_key_->public_b64;
    prepare_instance_folders(c);
    const fs::path plugin = c.plugin_folder();
    write_file(plugin / "TarvelPlugin.lua", "-- TarvelPlugin\nreturn 1\n");
    write_file(plugin / "TarvelPlugin.lua.sig",
               base64_encode(sign_file(*sig_key_, plugin / "TarvelPlugin.lua")));
    return c;
  }

  // The plugin's first four reports, in the order the in-game app sends them.
  static void report(PluginClient& p, const HostConfig& c, const std::string& id,
                     const std::string& room) {
    p.send("TYPE=SET_AC_ROOT;PATH=" + c.sim_folder().string());
    p.send("TYPE=SET_ID;PID=" + id);
    p.send("TYPE=SET_SERVER_NAME;NAME=Servidor de prueba");
    p.send("TYPE=SET_ROOM;ROOM=" + room);
  }

  // True when the instance holds no open channel to `pid`: its SYNC_REMOTE answers nothing
  // before the marker line of "/test".
  static bool no_link(PluginClient& p, const std::string& pid) {
    p.take();
    p.send("TYPE=SYNC_REMOTE;PID=" + pid);
    p.get("/test");
    if (!p.wait_for("TYPE=PING;ID=test_manual")) return false;
    const Lines lines = p.take();
    for (const auto& l : lines)
      if (l.starts_with("TYPE=SYNC_REMOTE")) return false;
    return true;
  }

  static inline TempDir* keys_ = nullptr;
  static inline KeyPair* log_key_ = nullptr;
  static inline KeyPair* sig_key_ = nullptr;
  TempDir root_;
  SignalingFixture sig_;
  HttpFileServer files_;
};

TEST_F(EndToEnd, SkinTravelsBetweenTwoInstancesAndTheLinkFollowsRoomsAndDepartures) {
  const HostConfig ca = config_for("a"), cb = config_for("b");
  const std::string skin = std::string(40'000, 'r');
  make_archive(ca, "car1", "Red.zip",
               make_zip_files({{"livery.png", skin}, {"ui_skin.json", "{\"skinname\": \"Red\"}"}}));

  HostProcess a(ca), b(cb);
  PluginClient pa(a), pb(b);
  ASSERT_TRUE(pa.wait_ready()) << a.output();
  ASSERT_TRUE(pb.wait_ready()) << b.output();
  report(pa, ca, A, ROOM);
  report(pb, cb, B, ROOM);

  ASSERT_TRUE(pa.wait_for("TYPE=SYNC_REMOTE;STATUS=OK;PID=" + B)) << a.output();
  ASSERT_TRUE(pb.wait_for("TYPE=SYNC_REMOTE;STATUS=OK;PID=" + A)) << b.output();

  // Offer, answer, send, install.
  pa.send("TYPE=SKIN_OFFER;CAR_ID=car1;SKIN_ID=Red;TARGET=" + B + ";HASH=feedbeef");
  ASSERT_TRUE(pa.wait_for_suffix(";TARGET=" + B + ";SKIN_ID=Red;HAS=0"))
      << a.output() << b.output();
  pa.send("TYPE=SEND_ZIP;TARGET=" + B + ";CAR_ID=car1;SKIN_ID=Red");
  ASSERT_TRUE(pb.wait_for("TYPE=SKIN_APPLY;PID=" + A + ";SKIN_ID=Red")) << a.output() << b.output();
  const fs::path installed = cb.sim_folder() / "content" / "cars" / "car1" / "skins" / (A + "_Red");
  EXPECT_EQ(read_file(installed / "livery.png"), skin);
  const std::string meta = read_file(installed / "tarvel.json");
  EXPECT_NE(meta.find("\"zip_hash\": \"feedbeef\""), std::string::npos) << meta;
  EXPECT_NE(meta.find("\"skin_id\": \"Red\""), std::string::npos) << meta;

  // The same offer again: B has it.
  pa.send("TYPE=SKIN_OFFER;CAR_ID=car1;SKIN_ID=Red;TARGET=" + B + ";HASH=feedbeef");
  ASSERT_TRUE(pa.wait_for_suffix(";TARGET=" + B + ";SKIN_ID=Red;HAS=1")) << b.output();

  pa.send("TYPE=LIVE_SKIN_CHANGE;SKIN_ID=Green");
  ASSERT_TRUE(pb.wait_for("TYPE=LIVE_SKIN_CHANGE;PID=" + A + ";SKIN_ID=Green")) << b.output();

  // A room change on A drops the link on both sides; back in the room, it comes up again.
  pa.send("TYPE=SET_ROOM;ROOM=10.0.0.5:9700");
  ASSERT_TRUE(pa.wait_for("TYPE=ROOM_CHANGED;STATUS=OK")) << a.output();
  ASSERT_TRUE(sig_.wait_for([&] { return sig_.room_of(A) == "10.0.0.5:9700"; }));
  EXPECT_TRUE(no_link(pa, B));
  ASSERT_TRUE(b.wait_output("[WS] Player left: " + A)) << b.output();
  EXPECT_TRUE(no_link(pb, A));
  pa.send("TYPE=SET_ROOM;ROOM=" + ROOM);
  ASSERT_TRUE(pa.wait_for("TYPE=SYNC_REMOTE;STATUS=OK;PID=" + B)) << a.output();
  ASSERT_TRUE(pb.wait_for("TYPE=SYNC_REMOTE;STATUS=OK;PID=" + A)) << b.output();

  // Quitting A: the service announces the departure and B forgets A.
  const std::size_t left_before = b.count_output("[WS] Player left: " + A);
  a.kill();
  ASSERT_TRUE(b.wait_output("[WS] Player left: " + A, left_before + 1)) << b.output();
  EXPECT_TRUE(no_link(pb, A));
  EXPECT_TRUE(b.running());
}

TEST_F(EndToEnd, HostRunsInItsWorkingFolderAndLogsWithItsKey) {
  const HostConfig c = config_for("a");
  HostProcess host(c);
  PluginClient p(host);
  ASSERT_TRUE(p.wait_ready()) << host.output();
#ifndef _WIN32  // Windows has no view of another process's working folder short of its PEB
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(host.pid()) + "/cwd"),
            fs::canonical(c.work_dir()));
#endif
  EXPECT_TRUE(host.wait_output("[Bridge] Esperando el Steam ID")) << host.output();
  std::vector<fs::path> logs;
  for (const auto& e : fs::directory_iterator(c.log_dir())) logs.push_back(e.path());
  ASSERT_EQ(logs.size(), 1u);
  const std::string first = read_file(logs[0]).substr(0, 512);
  EXPECT_NE(oaep_decrypt_hex(*log_key_, first).find("Tarvel iniciado"), std::string::npos);
  // The version file was fetched with its time query and the blacklist once.
  const Lines targets = files_.targets();
  EXPECT_TRUE(std::any_of(targets.begin(), targets.end(),
                          [](const std::string& t) { return t.starts_with("/version.txt?t="); }));
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/blacklist.txt"), 1);
}

TEST_F(EndToEnd, ForeignSimulatorFolderEndsTheInstanceWithStatusZero) {
  const HostConfig c = config_for("a");
  HostProcess host(c);
  PluginClient p(host);
  ASSERT_TRUE(p.wait_ready()) << host.output();
  p.send("TYPE=SET_AC_ROOT;PATH=" + (root_ / "elsewhere").string());
  EXPECT_EQ(host.wait_exit(), 0) << host.output();
}

}  // namespace
}  // namespace tarvel::test
