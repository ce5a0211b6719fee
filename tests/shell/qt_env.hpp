// Shared set-up for the window tests: one offscreen QApplication, and a scratch working
// directory holding a copy of the program's images.
#pragma once

#include <QApplication>

#include <filesystem>
#include <memory>

#include "support/openssl_cli.hpp"

namespace tarvel::test {

// The process's one QApplication on the offscreen platform, made on first use.
QApplication& qt_app();

// A fresh working directory with assets/ copied in; the previous one comes back on destruction.
class ScratchCwd {
 public:
  ScratchCwd();
  ~ScratchCwd();
  ScratchCwd(const ScratchCwd&) = delete;
  ScratchCwd& operator=(const ScratchCwd&) = delete;
  const std::filesystem::path& path() const { return dir_.path(); }
  std::filesystem::path operator/(const std::filesystem::path& p) const { return dir_ / p; }

 private:
  TempDir dir_;
  std::filesystem::path previous_;
};

}  // namespace tarvel::test
