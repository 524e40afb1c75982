// SPDX-License-Identifier: MIT
// The program's one window, Form1: two path boxes, the "=" link between them, Convert, a
// progress bar and the Info button, built from plain Win32 controls. It is the sink of every run
// it starts.
#ifndef KVT_WIN32_MAIN_H_
#define KVT_WIN32_MAIN_H_

#include <windows.h>
// windows.h first: commdlg.h and shellapi.h rely on its types.
#include <commdlg.h>
#include <shellapi.h>

#include <array>
#include <exception>
#include <string>

#include "conversion.h"
#include "form_design.h"

namespace kvt::win32 {

// The file-open dialog that both browse buttons share. Between runs it keeps the name and the
// filter entry chosen last; its options let a name be typed that does not exist yet.
class TOpenDialog {
 public:
  TOpenDialog();
  TOpenDialog(const TOpenDialog&) = delete;
  TOpenDialog& operator=(const TOpenDialog&) = delete;

  // Shows the dialog over `owner`. Returns true when the user confirmed a name; the program's
  // current folder is then the chosen file's folder.
  bool Execute(HWND owner);
  // The name confirmed last, UTF-8.
  std::string FileName() const;

 private:
  std::wstring filter_;  // entries separated by NULs, ended by two
  std::array<wchar_t, 32768> file_name_{};
  OPENFILENAMEW ofn_{};
};

class TForm1 : public TConversionSink {
 public:
  // Runs reach files through `fs`.
  explicit TForm1(HINSTANCE instance, TFileSystem& fs = DefaultFileSystem());
  ~TForm1() override;
  TForm1(const TForm1&) = delete;
  TForm1& operator=(const TForm1&) = delete;

  // Creates the window with its controls and shows it. Returns false when the system refuses.
  bool Create(int show_command);
  HWND Handle() const { return handle_; }

  // The run's sink: the progress bar, and a message box with no owner.
  void SetProgress(int position) override;
  void ShowNotice(const TNotice& notice) override;

  // The controls, named as in the window's design.
  HWND Label1 = nullptr;
  HWND Label2 = nullptr;
  HWND Edit1 = nullptr;
  HWND SpeedButton1 = nullptr;
  HWND CheckBox1 = nullptr;
  HWND Edit2 = nullptr;
  HWND SpeedButton2 = nullptr;
  HWND ProgressBar1 = nullptr;
  HWND Button1 = nullptr;
  HWND SpeedButton3 = nullptr;
  TOpenDialog OpenDialog1;

 private:
  void FormCreate();
  void CheckBox1Click();
  void SpeedButton1Click();
  void SpeedButton2Click();
  void Button1Click();
  void SpeedButton3Click();
  // With "=" ticked, copies the source box into the target box and disables the target "......".
  void TargetFollowsSource();
  // A file dropped on the window from a file manager: taken as if picked for the source. A drop
  // of several files is refused.
  void FileDropped(HDROP drop);

  static LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  LRESULT HandleMessage(UINT message, WPARAM wparam, LPARAM lparam);
  void OnCommand(int id);
  void CreateControls();
  HWND AddControl(const wchar_t* class_name, const char* text, DWORD style, DWORD ex_style,
                  const ui::TControlPlace& place, int id);
  void FitToText(HWND label);
  // Pixels at 96 per inch to pixels on this screen.
  int Scale(int pixels) const;

  HINSTANCE instance_;
  TFileSystem& file_system_;
  HWND handle_ = nullptr;
  HFONT font_ = nullptr;
  int dpi_ = 96;
  HWND focus_ = nullptr;  // the control that had the focus when the window was deactivated
};

// The main window, while the program runs.
extern TForm1* Form1;

// The application's report of an error that no handler caught: a stop-icon box titled with the
// application's title, which disables the program's windows while it is open.
void ShowException(const std::exception& error);

// Carries out one message as the program's message loop does: keys of the main window go
// through the dialog manager first.
void DispatchForWindow(HWND main_window, MSG& message);

// Runs the message loop until the main window is closed; returns the program's exit code.
int RunMessageLoop(HWND main_window);

}  // namespace kvt::win32

#endif  // KVT_WIN32_MAIN_H_
