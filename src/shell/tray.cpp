#include "shell/tray.hpp"

#include <QAction>
#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QThread>

#include <chrono>
#include <future>
#include <memory>

#include "platform/diag.hpp"
#include "platform/process.hpp"

namespace tarvel {

TrayParts build_tray() {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    diag("[Tray] El escritorio no tiene área de notificación: Tarvel se cierra");
    return {};
  }
  QIcon image(QStringLiteral("assets/icon.ico"));
  if (image.availableSizes().isEmpty()) {
    diag("[Tray] No se pudo cargar la imagen assets/icon.ico: Tarvel se cierra");
    return {};
  }
  TrayParts t;
  t.icon = new QSystemTrayIcon(image);
  t.icon->setObjectName(QStringLiteral("Tarvel"));
  t.icon->setToolTip(QStringLiteral("Tarvel P2P"));
  t.menu = new QMenu;
  QAction* quit = t.menu->addAction(QStringLiteral("Cerrar Tarvel"));
  QSystemTrayIcon* icon = t.icon;
  QObject::connect(quit, &QAction::triggered, icon, [icon] { on_quit(icon); });
  t.icon->setContextMenu(t.menu);
  t.icon->show();
  return t;
}

void on_quit(QSystemTrayIcon* icon) {
  diag("[Tray] Cerrando Tarvel desde el icono de la bandeja");
  icon->hide();
  end_process(0);
}

void hide_tray_icon(QSystemTrayIcon* icon) {
  if (QThread::currentThread() == icon->thread()) {
    icon->hide();
    return;
  }
  auto hidden = std::make_shared<std::promise<void>>();
  std::future<void> done = hidden->get_future();
  QMetaObject::invokeMethod(
      icon,
      [icon, hidden] {
        icon->hide();
        hidden->set_value();
      },
      Qt::QueuedConnection);
  // A main thread that no longer runs its loop must not keep the process from ending.
  done.wait_for(std::chrono::seconds(2));
}

void run_tray() {
  TrayParts t = build_tray();
  if (!t.icon) {
    end_process(1);
    return;
  }
  // Every quick exit, from whichever thread, takes the icon out of the notification area first:
  // an ended process leaves a dead icon there on Windows.
  QSystemTrayIcon* icon = t.icon;
  set_before_end_process([icon] { hide_tray_icon(icon); });
  QApplication::exec();
  set_before_end_process({});
}

}  // namespace tarvel
