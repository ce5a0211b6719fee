// Whole runs of the built program on a private X server with the stand-in desktop (x_desk):
// the window's close box, Start through to the local API and the tray's quit entry, a display
// that goes away after Start, and a desktop without a notification area.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/openssl_cli.hpp"

extern char** environ;

namespace fs = std::filesystem;
using namespace tarvel::test;
using namespace std::chrono_literals;

namespace {

// A child process, killed and reaped on destruction unless it has ended.
class Child {
 public:
  Child() = default;
  Child(const std::vector<std::string>& argv, const std::vector<std::string>& env,
        const fs::path& cwd, const fs::path& out, int keep_fd = -1) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      const std::string kv = *e;
      bool replaced = false;
      for (const auto& mine : env)
        if (kv.substr(0, kv.find('=') + 1) == mine.substr(0, mine.find('=') + 1)) replaced = true;
      if (!replaced && kv.rfind("QT_QPA_PLATFORM=", 0) != 0) envs.push_back(kv);
    }
    envs.insert(envs.end(), env.begin(), env.end());
    pid_ = fork();
    if (pid_ == 0) {
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      const int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      for (int i = 3; i < 256; ++i)
        if (i != keep_fd) close(i);
      std::vector<char*> a, e;
      for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
      for (const auto& s : envs) e.push_back(const_cast<char*>(s.c_str()));
      a.push_back(nullptr);
      e.push_back(nullptr);
      execve(a[0], a.data(), e.data());
      _exit(127);
    }
  }
  Child(Child&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
  Child& operator=(Child&& o) noexcept {
    stop();
    pid_ = o.pid_;
    o.pid_ = -1;
    return *this;
  }
  ~Child() { stop(); }

  // The exit status once the child has ended within `limit`; -1 when it died of a signal.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      if (std::chrono::steady_clock::now() > until) return std::nullopt;
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  // Ends the child with `sig` and reaps it.
  void stop(int sig = SIGKILL) {
    if (pid_ > 0) {
      kill(pid_, sig);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

bool port_answers(std::uint16_t port) {
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// An X server on a free display number, its log in `log`; `display` stays empty when none
// could start.
struct XServer {
  Child process;
  std::string display;
};
XServer start_xvfb(const fs::path& log) {
  XServer x;
  if (!fs::exists("/usr/bin/Xvfb")) return x;
  int fds[2];
  if (pipe(fds) != 0) return x;
  x.process = Child({"/usr/bin/Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                     "1024x768x24", "-nolisten", "tcp"},
                    {}, {}, log, fds[1]);
  close(fds[1]);
  std::string number;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
  close(fds[0]);
  if (!number.empty()) x.display = ":" + number;
  return x;
}

class ProgramRun : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_dir_ = new TempDir;
    xvfb_ = new XServer(start_xvfb(xvfb_dir_->path() / "xvfb.log"));
    display_ = xvfb_->display;
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    delete xvfb_dir_;
    xvfb_ = nullptr;
    xvfb_dir_ = nullptr;
  }

  void SetUp() override {
    if (display_.empty()) GTEST_SKIP() << "no Xvfb";
    display = display_;
    fs::copy(fs::path(TARVEL_SOURCE_DIR) / "assets", work_ / "assets", fs::copy_options::recursive);
    // A copy of the program, so its support log lands in this test's folder.
    fs::copy_file(TARVEL_PROGRAM, work_ / "Tarvel");
  }

  Child start_program() {
    return Child({(work_ / "Tarvel").string()}, {"DISPLAY=" + display}, work_.path(),
                 work_ / "out.txt");
  }
  Child start_tray() {
    Child c({TARVEL_X_DESK, "tray"}, {"DISPLAY=" + display}, {}, work_ / "tray.txt");
    EXPECT_TRUE(eventually(
        [&] { return read_file(work_ / "tray.txt").find("ready") != std::string::npos; }, 10s));
    return c;
  }
  CommandResult desk(const std::string& args) {
    return run_command("DISPLAY=" + display + " " + shell_quote(TARVEL_X_DESK) + " " + args);
  }
  // The start window's X id, once it is on screen.
  std::string window() {
    const auto r = desk("find 'Tarvel v1.0 beta' 20");
    EXPECT_EQ(r.status, 0) << "the start window never appeared";
    return r.output.substr(0, r.output.find(' '));
  }
  void press_start() {
    const std::string w = window();
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(desk("focus " + w).status, 0);
    std::this_thread::sleep_for(200ms);
    ASSERT_EQ(desk("key space").status, 0);
  }
  std::vector<fs::path> log_files() {
    std::vector<fs::path> out;
    if (fs::exists(work_ / "logs"))
      for (const auto& e : fs::directory_iterator(work_ / "logs")) out.push_back(e.path());
    return out;
  }
  std::string output() { return read_file(work_ / "out.txt"); }

  static inline XServer* xvfb_ = nullptr;
  static inline TempDir* xvfb_dir_ = nullptr;
  static inline std::string display_;
  TempDir work_;
  std::string display;  // the X server the next program, tray and desk commands use
};

TEST_F(ProgramRun, CloseBoxEndsWithStatusZeroAndNoLog) {
  Child program = start_program();
  const std::string w = window();
  ASSERT_EQ(desk("close " + w).status, 0);
  EXPECT_EQ(program.wait_exit(10s), 0) << output();
  EXPECT_TRUE(log_files().empty());
}

TEST_F(ProgramRun, StartReachesTheLocalApiAndTheTrayQuits) {
  if (port_answers(9007)) GTEST_SKIP() << "something else listens on 127.0.0.1:9007";
  Child tray = start_tray();
  Child program = start_program();
  press_start();
  ASSERT_TRUE(eventually([] { return port_answers(9007); }, 60s)) << output();
  ASSERT_TRUE(eventually(
      [&] { return read_file(work_ / "tray.txt").find("docked") != std::string::npos; }, 10s));
  EXPECT_EQ(program.wait_exit(0ms), std::nullopt);

  // The icon sits at (100,100) 24x24; its menu opens at the pointer with its one entry.
  desk("click 112 112 3");
  std::this_thread::sleep_for(300ms);
  desk("click 125 122 1");
  EXPECT_EQ(program.wait_exit(10s), 0) << output();
  EXPECT_NE(output().find("[Tray] Cerrando Tarvel desde el icono de la bandeja"),
            std::string::npos);
  EXPECT_FALSE(port_answers(9007));

  // One log file for the run, every line an encrypted entry.
  const auto logs = log_files();
  ASSERT_EQ(logs.size(), 1u);
  std::istringstream lines(read_file(logs[0]));
  int n = 0;
  for (std::string line; std::getline(lines, line); ++n)
    EXPECT_EQ(line.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_GE(n, 2);  // "Tarvel iniciado" and the failed version check at least
}

TEST_F(ProgramRun, DisplayGoneAfterStartEndsWithStatusOne) {
  if (port_answers(9007)) GTEST_SKIP() << "something else listens on 127.0.0.1:9007";
  // An X server of this test's own, taken away once the bridge thread runs.
  XServer own = start_xvfb(work_ / "own_xvfb.log");
  ASSERT_FALSE(own.display.empty());
  display = own.display;
  Child tray = start_tray();
  Child program = start_program();
  press_start();
  ASSERT_TRUE(eventually([] { return port_answers(9007); }, 60s)) << output();
  ASSERT_TRUE(eventually(
      [&] { return read_file(work_ / "tray.txt").find("docked") != std::string::npos; }, 10s));
  own.process.stop(SIGTERM);  // lets the server clear its lock and socket files
  EXPECT_EQ(program.wait_exit(20s), 1) << output();
  EXPECT_FALSE(port_answers(9007));
}

TEST_F(ProgramRun, WithoutNotificationAreaEndsWithStatusOne) {
  Child program = start_program();
  press_start();
  EXPECT_EQ(program.wait_exit(60s), 1) << output();
  EXPECT_NE(output().find("[Tray] El escritorio no tiene área de notificación"), std::string::npos);
}

TEST_F(ProgramRun, WindowThatCannotBeBuiltEndsWithStatusOne) {
  fs::remove(work_ / "assets" / "ok.png");
  Child program = start_program();
  EXPECT_EQ(program.wait_exit(20s), 1) << output();
  EXPECT_NE(output().find("assets/ok.png"), std::string::npos) << output();
  EXPECT_TRUE(log_files().empty());
}

TEST_F(ProgramRun, NoDisplayToOpenEndsWithStatusOne) {
  Child program({(work_ / "Tarvel").string()},
                {"DISPLAY=", "WAYLAND_DISPLAY=", "QT_QPA_PLATFORM=xcb"}, work_.path(),
                work_ / "out.txt");
  EXPECT_EQ(program.wait_exit(20s), 1) << output();
  EXPECT_TRUE(log_files().empty());
}

}  // namespace
