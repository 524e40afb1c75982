// SPDX-License-Identifier: MIT
// KVT110convert: starts the application with its one window and runs until that window is
// closed. It reads no arguments, settings or environment of its own and stores nothing.
#include <QApplication>
#include <QDir>
#include <QIcon>

#include "main.h"

int main(int, char** argv) {
  // The program takes no arguments, not even Qt's own (-reverse, -style, -platform ...): only the
  // program's name is passed on.
  int qt_argc = 1;
  QApplication application(qt_argc, argv);
  // The window's own icon, in every size its menu entry has (built in from the same files), for
  // task bars and window switchers; and the desktop entry it belongs to, by which a desktop that
  // asks the window for it (Wayland's application id) finds that entry.
  QIcon icon;
  const QDir icons(QStringLiteral(":/icons"));
  for (const QString& name : icons.entryList()) icon.addFile(icons.filePath(name));
  QApplication::setWindowIcon(icon);
  QGuiApplication::setDesktopFileName(QStringLiteral(KVT_DESKTOP_ID));
  TForm1 form;
  Form1 = &form;
  form.show();
  const int status = QApplication::exec();
  Form1 = nullptr;
  return status;
}
