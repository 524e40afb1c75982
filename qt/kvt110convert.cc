// SPDX-License-Identifier: MIT
// KVT110convert: starts the application with its one window and runs until that window is
// closed. It reads no arguments, settings or environment of its own and stores nothing.
#include <QApplication>

#include "main.h"

int main(int, char** argv) {
  // The program takes no arguments, not even Qt's own (-reverse, -style, -platform ...): only the
  // program's name is passed on.
  int qt_argc = 1;
  QApplication application(qt_argc, argv);
  TForm1 form;
  Form1 = &form;
  form.show();
  const int status = QApplication::exec();
  Form1 = nullptr;
  return status;
}
