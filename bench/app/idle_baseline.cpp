// The yardstick for the program's idle cost: the least a Qt 6 tray program with a menu and a
// 20 Hz timer costs on the same desktop. bench/app/startup_idle.sh builds and runs it beside the
// program.
#include <QAction>
#include <QApplication>
#include <QColor>
#include <QIcon>
#include <QMenu>
#include <QPixmap>
#include <QSystemTrayIcon>
#include <QTimer>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  app.setQuitOnLastWindowClosed(false);
  QPixmap pm(64, 64);
  pm.fill(QColor(200, 60, 60));
  QMenu menu;
  menu.addAction(QStringLiteral("Quit"), &app, &QCoreApplication::quit);
  QSystemTrayIcon tray{QIcon(pm)};
  tray.setContextMenu(&menu);
  tray.show();
  int ticks = 0;
  QTimer timer;
  QObject::connect(&timer, &QTimer::timeout, [&ticks] { ++ticks; });
  timer.start(50);
  return app.exec();
}
