// The start window: the plugin folder, four status rows, the time-to-live choice and Start.
// It keeps its settings in config.json files (the working directory's remembers the folder, the
// plugin folder's carries "ttl_days" to the bridge) and hands only the folder on, in memory.
//
// Thread use: main thread only, before the bridge thread exists. Everything blocks that thread,
// the signature check included. Needs a QApplication. Images and the working directory's
// config.json are found relative to the working directory.
#pragma once

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include <QEventLoop>
#include <QPixmap>
#include <QString>
#include <boost/json/value.hpp>

#include "store/names.hpp"  // path_from_utf8: folder texts are read as the bridge reads them
#include "store/ttl.hpp"

class QFrame;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMainWindow;
class QPlainTextEdit;
class QPushButton;
class QWidget;

namespace tarvel {

struct StatusRow {
  QFrame* frame = nullptr;
  QLabel* icon = nullptr;
  QLabel* label = nullptr;
};

// The exact text of a settings file: two keys in this order, four-blank indent, ASCII only,
// platform line ends between the lines and none after the closing brace.
std::string panel_config_text(const std::string& plugin_folder, const boost::json::value& ttl_days);

class TarvelPanel {
 public:
  // The day counts offered, in button order; the bridge honours exactly these.
  static constexpr auto TTL_OPTIONS = TTL_DAY_COUNTS;

  // Builds the window and loads the settings (file checks and signature check included when a
  // folder is remembered). Throws std::runtime_error when an image under assets cannot be loaded.
  TarvelPanel();
  ~TarvelPanel();
  TarvelPanel(const TarvelPanel&) = delete;
  TarvelPanel& operator=(const TarvelPanel&) = delete;

  // Shows the window and runs its event loop until Start or the close box.
  void show();

  void browse_folder();
  void select_ttl(const boost::json::value& days);
  void launch_bridge();
  void check_plugin();
  void load_config();
  // Writes the settings file at `config_file`; false (after a diagnostic line) when it fails.
  bool save_config();
  StatusRow create_status_row(QWidget* parent, const QString& text, int row);
  void set_status(const StatusRow& state, const QPixmap& image,
                  const std::optional<QString>& text = std::nullopt);

  // The folder picker behind "Examinar": returns the chosen folder, or an empty text when the
  // user cancelled. Replaceable (tests); the default is the toolkit's folder dialog.
  std::function<QString(QWidget* parent, const QString& title)> folder_picker;

  QMainWindow* root = nullptr;
  std::string plugin_folder;
  std::filesystem::path config_file = "config.json";
  bool start_requested = false;
  boost::json::value ttl_days = 3;
  std::map<int, QPushButton*> ttl_buttons;

  QPixmap iconGear;
  QPixmap iconOk;
  QPixmap iconError;

  QFrame* frameHeader = nullptr;
  QGroupBox* framePlugin = nullptr;
  QLineEdit* txtPath = nullptr;
  QPushButton* btnBrowse = nullptr;
  QGroupBox* frameStatus = nullptr;
  StatusRow stateExe;
  StatusRow stateLua;
  StatusRow stateConfig;
  StatusRow stateBridge;
  QPushButton* btnStart = nullptr;
  QGroupBox* frameTTL = nullptr;
  QGroupBox* frameLog = nullptr;
  QPlainTextEdit* txtLog = nullptr;

  // File name of the running program, looked for in the working directory by the first row.
  std::filesystem::path main_file_name;

 private:
  void build_widgets();
  void show_folder();
  void end_loop();
  // Runs one command of a control; an error ends only that command.
  void guarded(const char* what, const std::function<void()>& command);

  QEventLoop loop_;
  bool loop_done_ = false;  // Start or the close box has ended the loop, perhaps before it ran
};

}  // namespace tarvel
