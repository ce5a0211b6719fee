/*
 * Runs check_version against a local HTTP server and watches its two visible effects: the status
 * passed to the end-process handler and the lines written to the encrypted support log. One RSA
 * key pair is shared by the suite, while SetUp gives each test fresh settings, its own log
 * directory and a recording handler. A test calls check() with a URL and then reads ended_ and
 * entries().
 */
#include "bridge/bridge_start.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/http_file_server.hpp"
#include "platform/process.hpp"
#include "support/openssl_cli.hpp"
#include "support/support_log.hpp"

namespace fs = std::filesystem;
using namespace tarvel;
using namespace tarvel::test;
using namespace std::chrono_literals;

namespace {

class VersionCheckTest : public ::testing::Test {
 protected:
  // One key generation serves all the tests here; the public half goes into the settings and the
  // private half decrypts the log in entries().
  static void SetUpTestSuite() {
    keys_ = new TempDir;
    key_ = new KeyPair(
        make_key_pair(keys_->path(), "log", "-algorithm RSA -pkeyopt rsa_keygen_bits:2048"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete keys_;
  }

  void SetUp() override {
    settings_ = default_settings();
    settings_.log_dir = logs_.path();
    settings_.log_public_key = key_->public_b64;
    settings_.version_timeout = 2s;
    init_support_log(settings_);
    // Recording the status in place of ending the process lets the test go on and inspect it. The
    // handler captures this, so TearDown has to clear it before the fixture is destroyed.
    set_end_process_handler([this](int status) { ended_ = status; });
  }
  void TearDown() override { set_end_process_handler({}); }

  // The run's support-log entries, decrypted, without their time stamps.
  std::vector<std::string> entries() {
    std::vector<std::string> out;
    if (!fs::exists(support_log_file())) return out;
    std::istringstream lines(read_file(support_log_file()));
    for (std::string line; std::getline(lines, line);) {
      const std::string plain = oaep_decrypt_hex(*key_, line);
      // Cuts a 22-character prefix and one trailing character: a 30-character line leaves 30 - 23
      // = 7 characters of message. A line shorter than 22 would make substr throw.
      out.push_back(plain.substr(22, plain.size() - 23));
    }
    return out;
  }

  void check(const std::string& url) {
    settings_.version_url = url;
    check_version(settings_);
  }

  static inline TempDir* keys_ = nullptr;
  static inline KeyPair* key_ = nullptr;
  TempDir logs_;
  Settings settings_;
  std::optional<int> ended_;
};

TEST_F(VersionCheckTest, StatusTwoHundredComparesTheTrimmedText) {
  struct Case {
    std::string body;
    bool ends;
    std::string type = "text/plain; charset=utf-8";
    std::optional<std::string> remote = std::nullopt;  // as logged, when not the body itself
  };
  // The comparison is of text, not of version numbers, so "0.1.0" and "0.10" differ from "0.1".
  // Surrounding white space, the no-break space included, does not count.
  const std::vector<Case> cases = {
      {"0.1", false},
      {"0.1\n", false},
      {" \t0.1\r\n ", false},
      {"\xc2\xa0"
       "0.1",
       false},
      {"0.2", true},
      {"0.1.0", true},
      {"0.10", true},
      {"", true},
      // Bytes that do not decode are still a version other than ours.
      {"0.1\xff", true, "text/plain; charset=utf-8", "0.1\xef\xbf\xbd"},
      {"0.1", false, "text/plain; charset=x-unknown"},
  };
  HttpFileServer server;
  for (const auto& c : cases) {
    SCOPED_TRACE("body \"" + c.body + "\"");
    ended_.reset();
    // Without this, lines from an earlier case would show up in this one; entries() treats the
    // absent file as an empty log.
    fs::remove(support_log_file());
    server.set("/version.txt", {200, c.body, c.type});
    check(server.url("/version.txt"));
    if (c.ends) {
      EXPECT_EQ(ended_, 0);
      const std::string remote = c.remote.value_or(c.body);
      EXPECT_EQ(entries(), std::vector<std::string>{"Versión desactualizada: remoto=" + remote +
                                                    " local=0.1"});
    } else {
      EXPECT_EQ(ended_, std::nullopt);
      EXPECT_TRUE(entries().empty());
    }
  }
}

TEST_F(VersionCheckTest, RequestCarriesTheEpochSeconds) {
  HttpFileServer server;
  server.set("/version.txt", {200, "0.1"});
  // Both bounds are cut to whole seconds like the value in the request, so the check holds even
  // when all three fall in the same second.
  const auto before = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  check(server.url("/version.txt"));
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  const auto targets = server.targets();
  ASSERT_EQ(targets.size(), 1u);
  ASSERT_EQ(targets[0].rfind("/version.txt?t=", 0), 0u) << targets[0];
  // "/version.txt" has 12 characters and "?t=" has 3, so the number starts at index 15.
  const long long t = std::stoll(targets[0].substr(15));
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
  EXPECT_EQ(targets[0].substr(15), std::to_string(t));  // whole seconds, nothing after
}

TEST_F(VersionCheckTest, OtherStatusesGoOnSilently) {
  HttpFileServer server;
  // With status 200 the body "0.2" would end the process, so a run that goes on shows that the
  // status is looked at first.
  server.set("/gone.txt", {500, "0.2"});
  for (const char* path : {"/missing.txt", "/gone.txt"}) {
    SCOPED_TRACE(path);
    check(server.url(path));
    EXPECT_EQ(ended_, std::nullopt);
  }
  EXPECT_TRUE(entries().empty());
}

TEST_F(VersionCheckTest, FailuresAreLoggedAndTheStartGoesOn) {
  TempDir certs;
  const auto tls = make_test_certificates(certs.path(), {"127.0.0.1"});
  HttpFileServer untrusted(HttpFileServer::Tls{tls.cert_pem, tls.key_pem});
  untrusted.set("/version.txt", {200, "0.2"});
  HttpFileServer slow;
  slow.set("/version.txt", {200, "0.2", "text/plain", "", 2s});
  std::string closed_url;
  {
    HttpFileServer gone;
    // The URL is taken while the server lives and used after its destruction, when nothing listens
    // on that port.
    closed_url = gone.url("/version.txt");
  }
  // Well below the slow server's two seconds, so that request runs into the timeout.
  settings_.version_timeout = 300ms;
  for (const std::string& url :
       {closed_url, untrusted.url("/version.txt"), slow.url("/version.txt")}) {
    SCOPED_TRACE(url);
    fs::remove(support_log_file());
    check(url);
    EXPECT_EQ(ended_, std::nullopt);
    const auto logged = entries();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].rfind("Error comprobando versión: ", 0), 0u) << logged[0];
  }
}

}  // namespace
