// SPDX-License-Identifier: MIT
// KVT110convert: starts the converter's window and runs until it is closed.
#include <objbase.h>

#include "main.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show_command) {
  // Screen readers reach the controls' names through COM, from this thread.
  ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  kvt::win32::TForm1 form(instance);
  kvt::win32::Form1 = &form;
  if (!form.Create(show_command)) return 1;
  return kvt::win32::RunMessageLoop(form.Handle());
}
