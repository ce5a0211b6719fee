/*
 * Creates one QApplication for the whole process on first call, and moves a test into a temporary
 * directory for as long as a ScratchCwd lives.
 */
#include "shell/qt_env.hpp"

namespace fs = std::filesystem;

namespace tarvel::test {

QApplication& qt_app() {
  // QApplication keeps references to argc and argv, so these must outlive it.
  static int argc = 1;
  static char name[] = "shell_test";
  static char* argv[] = {name, nullptr};
  static QApplication* app = [] {
#ifndef _WIN32
    qputenv("QT_QPA_PLATFORM", "offscreen");  // on Windows the real platform (Wine, on Xvfb)
#endif
    auto* a = new QApplication(argc, argv);
    a->setQuitOnLastWindowClosed(false);
    return a;
  }();
  return *app;
}

ScratchCwd::ScratchCwd() : previous_(fs::current_path()) {
  fs::copy(fs::path(TARVEL_SOURCE_DIR) / "assets", dir_ / "assets", fs::copy_options::recursive);
  fs::current_path(dir_.path());
}

ScratchCwd::~ScratchCwd() {
  // The error_code overload keeps a failed restore from throwing out of the destructor.
  std::error_code ec;
  fs::current_path(previous_, ec);
}

}  // namespace tarvel::test
