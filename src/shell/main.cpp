// The program's entry: the start window, then the hand-over to the bridge thread, then the tray.
// It takes no arguments and reads no environment variables of its own.
#include <QApplication>
#include <QMainWindow>
#include <QtGlobal>

#include <cstdlib>
#include <exception>
#include <memory>
#include <semaphore>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "bridge/bridge.hpp"
#include "bridge/bridge_start.hpp"
#include "platform/diag.hpp"
#include "platform/process.hpp"
#include "platform/resource_limits.hpp"
#include "platform/settings.hpp"
#include "shell/startup.hpp"
#include "shell/tray.hpp"
#include "support/security.hpp"
#include "support/support_log.hpp"

namespace {

// Program-wide, as the rest of the program expects them: the start window and the bridge thread.
// The thread is detached once started: it runs until the process ends, and a joinable thread
// object left to static destruction would turn any exit() into std::terminate (an abort).
tarvel::TarvelPanel* panel = nullptr;
std::thread t;
bool bridge_running = false;
// Released when the bridge thread's body returns; waiting for it stands in for a join.
std::binary_semaphore bridge_ended{0};

QtMessageHandler qt_default_handler = nullptr;

// A fatal toolkit error (no display to open, say) would abort; it ends the program with
// status 1 like any other error of the start sequence.
void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (qt_default_handler) qt_default_handler(type, context, message);
  if (type == QtFatalMsg) tarvel::end_process(1);
}

}  // namespace

int main(int argc, char** argv) {
  tarvel::raise_descriptor_limit();
  const tarvel::Settings settings = tarvel::default_settings();
  // Qt sees the program's name only, so no command-line option can change what it does.
  int qt_argc = argc > 0 ? 1 : 0;
  try {
    tarvel::init_support_log(settings);
    tarvel::init_security(settings);

    qt_default_handler = qInstallMessageHandler(on_qt_message);
    QApplication app(qt_argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarvel"));
    // The hidden start window must not end the tray's loop.
    QApplication::setQuitOnLastWindowClosed(false);

    auto window = std::make_unique<tarvel::TarvelPanel>();
    panel = window.get();
    panel->show();
    if (!panel->start_requested) return 0;

    // Made here, run by the bridge thread only; it and the bridge live until the process ends.
    auto* loop = new boost::asio::io_context(1);
    tarvel::bridge = new tarvel::TarvelBridge(loop->get_executor(), settings);
    tarvel::bridge->plugin_folder = panel->plugin_folder;
    panel->root->hide();
    tarvel::support_log("Tarvel iniciado");
    // From here on the program ends only through end_process. An exit() from a library (the
    // toolkit's when the display goes away) is an error end: status 1 at once, before static
    // destruction reaches objects the bridge thread still uses.
    std::atexit([] { tarvel::end_process(1); });
    t = std::thread([loop] {
      tarvel::start_bridge(*tarvel::bridge, *loop);
      bridge_ended.release();
    });
    t.detach();
    bridge_running = true;

    tarvel::run_tray();
    // The bridge thread keeps the process alive like any thread that is not a daemon.
    bridge_ended.acquire();
    tarvel::end_process(0);
    return 0;
  } catch (const std::exception& e) {
    tarvel::diag(std::string("[Bridge] Error al iniciar Tarvel: ") +
                 tarvel::escape_for_line(e.what()));
  } catch (...) {
    tarvel::diag("[Bridge] Error al iniciar Tarvel");
  }
  // Once the bridge thread runs, only an immediate end stops the process without tearing down
  // objects that thread still uses.
  if (bridge_running) tarvel::end_process(1);
  return 1;
}
