#include "main.h"

#include <commctrl.h>

#include <utility>

namespace kvt::win32 {

TForm1* Form1 = nullptr;

namespace {

constexpr char kWindowClass[] = "TForm1";
constexpr int kIconId = 1;  // the program's icon in its resources

// Control identifiers. IDOK (1) and IDCANCEL (2) are left out: the dialog manager sends them for
// Enter and Escape, which do nothing here.
enum : int {
  kLabel1Id = 100,
  kLabel2Id,
  kEdit1Id,
  kSpeedButton1Id,
  kCheckBox1Id,
  kEdit2Id,
  kSpeedButton2Id,
  kProgressBar1Id,
  kButton1Id,
  kSpeedButton3Id,
};

// The window is a tool window: a small caption bar with a close box only, and a fixed size.
constexpr DWORD kFormStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD kFormExStyle = WS_EX_TOOLWINDOW;

std::string WindowText(HWND window) {
  std::string text(static_cast<std::size_t>(::GetWindowTextLengthA(window)) + 1, '\0');
  int length = ::GetWindowTextA(window, text.data(), static_cast<int>(text.size()));
  text.resize(static_cast<std::size_t>(length > 0 ? length : 0));
  return text;
}

// A speed button is pressed and clicked with the mouse like a push button, but never takes the
// focus: a BUTTON control focuses itself on a click, so the mouse is handled here instead and
// the click is reported to the parent as the control would.
LRESULT CALLBACK SpeedButtonProc(HWND button, UINT message, WPARAM wparam, LPARAM lparam,
                                 UINT_PTR subclass_id, DWORD_PTR) {
  switch (message) {
    case WM_LBUTTONDOWN:
    case WM_LBUTTONDBLCLK:
      ::SetCapture(button);
      ::SendMessageA(button, BM_SETSTATE, TRUE, 0);
      return 0;
    case WM_MOUSEMOVE:
      if (::GetCapture() == button) {
        // Pressed while the mouse is over it; released, but still tracking, when it is not.
        RECT client;
        ::GetClientRect(button, &client);
        POINT point = {static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))};
        ::SendMessageA(button, BM_SETSTATE, ::PtInRect(&client, point), 0);
      }
      return 0;
    case WM_LBUTTONUP:
      if (::GetCapture() == button) {
        bool pressed = (::SendMessageA(button, BM_GETSTATE, 0, 0) & BST_PUSHED) != 0;
        ::ReleaseCapture();
        if (pressed) {
          ::SendMessageA(::GetParent(button), WM_COMMAND,
                         MAKEWPARAM(::GetDlgCtrlID(button), BN_CLICKED),
                         reinterpret_cast<LPARAM>(button));
        }
      }
      return 0;
    case WM_CAPTURECHANGED:
      ::SendMessageA(button, BM_SETSTATE, FALSE, 0);
      break;
    case WM_NCDESTROY:
      ::RemoveWindowSubclass(button, SpeedButtonProc, subclass_id);
      break;
  }
  return ::DefSubclassProc(button, message, wparam, lparam);
}

}  // namespace

void ShowException(const std::exception& error) {
  char program[MAX_PATH] = "";
  ::GetModuleFileNameA(nullptr, program, MAX_PATH);
  ::MessageBoxA(nullptr, ui::ErrorReportText(error.what()).c_str(),
                ui::ApplicationTitle(program).c_str(), MB_OK | MB_ICONSTOP | MB_TASKMODAL);
}

TOpenDialog::TOpenDialog() {
  for (const ui::TFilterEntry& entry : ui::kOpenDialogFilter) {
    filter_ += entry.description;
    filter_ += '\0';
    filter_ += entry.pattern;
    filter_ += '\0';
  }
  filter_ += '\0';
  ofn_.lStructSize = sizeof ofn_;
  ofn_.lpstrFilter = filter_.c_str();
  ofn_.nFilterIndex = 1;
  ofn_.lpstrFile = file_name_.data();
  ofn_.nMaxFile = static_cast<DWORD>(file_name_.size());
  // The dialog's defaults: no read-only box, resizable; no OFN_FILEMUSTEXIST or
  // OFN_PATHMUSTEXIST, so a file or folder that does not exist yet may be named.
  ofn_.Flags = OFN_HIDEREADONLY | OFN_ENABLESIZING | OFN_EXPLORER;
}

bool TOpenDialog::Execute(HWND owner) {
  ofn_.hwndOwner = owner;
  if (!::GetOpenFileNameA(&ofn_)) return false;
  // A confirmed choice makes the file's folder the current one, so that a relative path typed
  // afterwards is taken from there. Whether the dialog does so itself depends on the system's
  // version, so it is done here too; for a folder that does not exist yet it fails quietly.
  std::string folder(file_name_.data(), ofn_.nFileOffset);
  if (!folder.empty()) ::SetCurrentDirectoryA(folder.c_str());
  return true;
}

TForm1::TForm1(HINSTANCE instance, TFileSystem& fs) : instance_(instance), file_system_(fs) {}

TForm1::~TForm1() {
  if (handle_ != nullptr) ::DestroyWindow(handle_);
  if (font_ != nullptr) ::DeleteObject(font_);
}

int TForm1::Scale(int pixels) const { return ::MulDiv(pixels, dpi_, 96); }

bool TForm1::Create(int show_command) {
  INITCOMMONCONTROLSEX controls = {sizeof controls, ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES};
  ::InitCommonControlsEx(&controls);

  HDC screen = ::GetDC(nullptr);
  dpi_ = ::GetDeviceCaps(screen, LOGPIXELSY);
  ::ReleaseDC(nullptr, screen);
  font_ = ::CreateFontA(-Scale(ui::kFontPixelHeight), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                        DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                        DEFAULT_PITCH | FF_DONTCARE, ui::kFontName);

  WNDCLASSEXA window_class = {};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = WindowProc;
  window_class.hInstance = instance_;
  window_class.hIcon = ::LoadIconA(instance_, MAKEINTRESOURCEA(kIconId));
  window_class.hIconSm = static_cast<HICON>(
      ::LoadImageA(instance_, MAKEINTRESOURCEA(kIconId), IMAGE_ICON,
                   ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON), 0));
  window_class.hCursor = ::LoadCursorA(nullptr, MAKEINTRESOURCEA(32512));  // IDC_ARROW
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window_class.lpszClassName = kWindowClass;
  if (!::RegisterClassExA(&window_class)) return false;

  // The client area has the design's size; the frame is added around it.
  RECT frame = {0, 0, Scale(ui::kClientWidth), Scale(ui::kClientHeight)};
  ::AdjustWindowRectEx(&frame, kFormStyle, FALSE, kFormExStyle);
  if (!::CreateWindowExA(kFormExStyle, kWindowClass, ui::kFormCaption, kFormStyle, ui::kFormLeft,
                         ui::kFormTop, frame.right - frame.left, frame.bottom - frame.top, nullptr,
                         nullptr, instance_, this)) {
    return false;
  }
  ::ShowWindow(handle_, show_command);
  ::UpdateWindow(handle_);
  return true;
}

void TForm1::CreateControls() {
  // Creation order is tab order: CheckBox1, Edit1, Edit2, Button1 take the focus in turn; the
  // rest never do. Every control starts a group of its own, so the arrow keys move nothing.
  constexpr DWORD kChild = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_GROUP;
  // The check box's last column lies under Edit2; it is cut off so that it cannot paint over the
  // edit box's border. Only empty space is lost.
  ui::TControlPlace check_box = ui::kCheckBox1;
  check_box.width = ui::kEdit2.left - ui::kCheckBox1.left;
  CheckBox1 = AddControl("BUTTON", ui::kCheckBox1Text, kChild | WS_TABSTOP | BS_AUTOCHECKBOX, 0,
                         check_box, kCheckBox1Id);
  Edit1 = AddControl("EDIT", "", kChild | WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, ui::kEdit1,
                     kEdit1Id);
  Edit2 = AddControl("EDIT", "", kChild | WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE, ui::kEdit2,
                     kEdit2Id);
  Button1 = AddControl("BUTTON", ui::kButton1Text, kChild | WS_TABSTOP | BS_PUSHBUTTON, 0,
                       ui::kButton1, kButton1Id);
  Label1 = AddControl("STATIC", ui::kLabel1Text, kChild | SS_LEFT | SS_NOPREFIX, 0, ui::kLabel1,
                      kLabel1Id);
  Label2 = AddControl("STATIC", ui::kLabel2Text, kChild | SS_LEFT | SS_NOPREFIX, 0, ui::kLabel2,
                      kLabel2Id);
  for (HWND label : {Label1, Label2}) FitToText(label);
  constexpr DWORD kSpeedButton = kChild | BS_PUSHBUTTON | BS_FLAT;
  SpeedButton1 =
      AddControl("BUTTON", ui::kBrowseText, kSpeedButton, 0, ui::kSpeedButton1, kSpeedButton1Id);
  SpeedButton2 =
      AddControl("BUTTON", ui::kBrowseText, kSpeedButton, 0, ui::kSpeedButton2, kSpeedButton2Id);
  SpeedButton3 = AddControl("BUTTON", ui::kSpeedButton3Text, kSpeedButton, 0, ui::kSpeedButton3,
                            kSpeedButton3Id);
  for (HWND button : {SpeedButton1, SpeedButton2, SpeedButton3}) {
    ::SetWindowSubclass(button, SpeedButtonProc, 0, 0);
  }
  ProgressBar1 = AddControl(PROGRESS_CLASSA, "", kChild, 0, ui::kProgressBar1, kProgressBar1Id);
  ::SendMessageA(ProgressBar1, PBM_SETRANGE32, ui::kProgressMin, ui::kProgressMax);
  ::SendMessageA(ProgressBar1, PBM_SETPOS, ui::kProgressMin, 0);

  ::SendMessageA(CheckBox1, BM_SETCHECK, BST_CHECKED, 0);
  focus_ = CheckBox1;
}

HWND TForm1::AddControl(const char* class_name, const char* text, DWORD style, DWORD ex_style,
                        const ui::TControlPlace& place, int id) {
  HWND control =
      ::CreateWindowExA(ex_style, class_name, text, style, Scale(place.left), Scale(place.top),
                        Scale(place.width), Scale(place.height), handle_,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance_, nullptr);
  ::SendMessageA(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  return control;
}

void TForm1::FitToText(HWND label) {
  // A label is as wide as its text. The design's widths are those of the text at 96 pixels per
  // inch; elsewhere the font is not scaled exactly in step, and the text must not be cut.
  std::string text = WindowText(label);
  HDC context = ::GetDC(label);
  HGDIOBJ old_font = ::SelectObject(context, font_);
  SIZE extent = {};
  ::GetTextExtentPoint32A(context, text.c_str(), static_cast<int>(text.size()), &extent);
  ::SelectObject(context, old_font);
  ::ReleaseDC(label, context);
  RECT place;
  ::GetWindowRect(label, &place);
  if (extent.cx > place.right - place.left) {
    ::SetWindowPos(label, nullptr, 0, 0, extent.cx, place.bottom - place.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
}

LRESULT CALLBACK TForm1::WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_NCCREATE) {
    auto* form = static_cast<TForm1*>(reinterpret_cast<CREATESTRUCTA*>(lparam)->lpCreateParams);
    form->handle_ = window;
    ::SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
  }
  auto* form = reinterpret_cast<TForm1*>(::GetWindowLongPtrA(window, GWLP_USERDATA));
  if (form == nullptr) return ::DefWindowProcA(window, message, wparam, lparam);
  // An error that a handler does not catch ends that handler and is reported; the window goes on.
  // Nothing may unwind through the system's code that called this procedure.
  try {
    return form->HandleMessage(message, wparam, lparam);
  } catch (const std::exception& error) {
    ShowException(error);
    return 0;
  }
}

LRESULT TForm1::HandleMessage(UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_CREATE:
      CreateControls();
      FormCreate();
      return 0;
    case WM_COMMAND:
      if (HIWORD(wparam) == BN_CLICKED) OnCommand(LOWORD(wparam));
      return 0;
    case WM_ACTIVATE:
      // The focus leaves with the window and comes back to the same control.
      if (LOWORD(wparam) == WA_INACTIVE) {
        HWND focus = ::GetFocus();
        if (focus != nullptr && ::IsChild(handle_, focus)) focus_ = focus;
      } else if (focus_ != nullptr) {
        ::SetFocus(focus_);
      }
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY: {
      // The window's last message: the class lets go of it.
      HWND window = std::exchange(handle_, nullptr);
      ::SetWindowLongPtrA(window, GWLP_USERDATA, 0);
      return ::DefWindowProcA(window, message, wparam, lparam);
    }
  }
  return ::DefWindowProcA(handle_, message, wparam, lparam);
}

void TForm1::OnCommand(int id) {
  switch (id) {
    case kCheckBox1Id:
      CheckBox1Click();
      break;
    case kSpeedButton1Id:
      SpeedButton1Click();
      break;
    case kSpeedButton2Id:
      SpeedButton2Click();
      break;
    case kButton1Id:
      Button1Click();
      break;
    case kSpeedButton3Id:
      SpeedButton3Click();
      break;
  }
}

void TForm1::FormCreate() { ::EnableWindow(SpeedButton2, FALSE); }

void TForm1::CheckBox1Click() {
  if (::SendMessageA(CheckBox1, BM_GETCHECK, 0, 0) == BST_CHECKED) {
    ::EnableWindow(SpeedButton2, FALSE);
    ::SetWindowTextA(Edit2, WindowText(Edit1).c_str());
  } else {
    ::EnableWindow(SpeedButton2, TRUE);
  }
}

void TForm1::SpeedButton1Click() {
  if (OpenDialog1.Execute(handle_)) ::SetWindowTextA(Edit1, OpenDialog1.FileName().c_str());
  // Confirmed or not: a ticked "=" makes the target follow the source box.
  if (::SendMessageA(CheckBox1, BM_GETCHECK, 0, 0) == BST_CHECKED) {
    ::SetWindowTextA(Edit2, WindowText(Edit1).c_str());
    ::EnableWindow(SpeedButton2, FALSE);
  }
}

void TForm1::SpeedButton2Click() {
  if (OpenDialog1.Execute(handle_)) ::SetWindowTextA(Edit2, OpenDialog1.FileName().c_str());
}

void TForm1::Button1Click() {
  ConvertFile(WindowText(Edit1), WindowText(Edit2), *this, file_system_);
}

void TForm1::SpeedButton3Click() { ::MessageBoxA(nullptr, ui::kInfoText, ui::kInfoCaption, MB_OK); }

void TForm1::SetProgress(int position) {
  ::SendMessageA(ProgressBar1, PBM_SETPOS, static_cast<WPARAM>(position), 0);
  // A run does not return to the message loop until it is over. Paint messages alone are taken
  // here, so the bar moves and an uncovered window is drawn again, while clicks and keys wait in
  // the queue. The count is bounded in case some window keeps asking to be painted.
  MSG message;
  for (int i = 0; i < 64 && ::PeekMessageA(&message, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE); ++i) {
    ::DispatchMessageA(&message);
  }
}

void TForm1::ShowNotice(const TNotice& notice) {
  // No owner: the main window stays usable while the box is open.
  ::MessageBoxA(nullptr, ui::NoticeText(notice).c_str(), ui::kNoticeCaption, MB_OK);
}

int RunMessageLoop(HWND main_window) {
  MSG message;
  BOOL got;
  while ((got = ::GetMessageA(&message, nullptr, 0, 0)) != 0 && got != -1) {
    // The dialog manager moves the focus with Tab and presses the focused button with Enter.
    if (main_window != nullptr && ::IsWindow(main_window) &&
        ::IsDialogMessageA(main_window, &message)) {
      continue;
    }
    ::TranslateMessage(&message);
    ::DispatchMessageA(&message);
  }
  return got == -1 ? 1 : static_cast<int>(message.wParam);
}

}  // namespace kvt::win32
