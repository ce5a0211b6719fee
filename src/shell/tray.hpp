// The tray icon that keeps the program alive once the bridge runs, and its one quit entry.
//
// Thread use: main thread, after the start window's loop has ended; needs a QApplication.
#pragma once

class QMenu;
class QSystemTrayIcon;

namespace tarvel {

// The icon, its tooltip and its menu, shown in the notification area. Null (after a diagnostic
// line) when the desktop has no notification area or the image cannot be loaded.
// The caller owns both objects.
struct TrayParts {
  QSystemTrayIcon* icon = nullptr;
  QMenu* menu = nullptr;
};
TrayParts build_tray();

// The quit entry's action: a diagnostic line, the icon leaves the notification area, and the
// process ends at once with status 0, cutting off whatever the bridge thread is doing.
void on_quit(QSystemTrayIcon* icon);

// Takes the icon out of the notification area, from any thread (through the icon's own thread,
// waiting for it a short while).
void hide_tray_icon(QSystemTrayIcon* icon);

// Builds the tray and runs the main thread's event loop; does not return in normal operation.
// Meanwhile every end_process hides the icon first. When the tray cannot be built the process ends
// with status 1, so it does not live on unseen while holding the local API's port.
void run_tray();

}  // namespace tarvel
