// SPDX-License-Identifier: MIT
#include "main.h"

#include <commctrl.h>
// windows.h first: shellapi.h relies on its types.
#include <shellapi.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "accessible_name.h"
#include "screen_place.h"
#include "windows_text.h"

namespace kvt::win32 {

TForm1* Form1 = nullptr;

namespace {

constexpr wchar_t kWindowClass[] = L"TForm1";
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

// The window is a tool window: a small caption bar with a close box only, and a fixed size. A
// tool window without an owner has no taskbar button and no Alt+Tab entry of its own, so it is
// marked as the application's window to get both.
constexpr DWORD kFormStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
constexpr DWORD kFormExStyle = WS_EX_TOOLWINDOW | WS_EX_APPWINDOW;

// Texts cross into the windows as UTF-16 and come back as UTF-8: every control is a Unicode
// window, so a name holds any character, whatever the system's code page.
std::wstring Wide(const std::string& text) { return Utf8ToWide(text).value_or(std::wstring()); }

std::string WindowText(HWND window) {
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(window)) + 1, L'\0');
  int length = ::GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
  text.resize(static_cast<std::size_t>(length > 0 ? length : 0));
  return WideToUtf8(text);
}

void SetWindowText(HWND window, const std::string& text) {
  ::SetWindowTextW(window, Wide(text).c_str());
}

// Input that reached the window while a run kept it from reading any: clicks and keys, on the
// window and elsewhere in the program. It is thrown away rather than acted on late, since a
// Convert click replayed after the run would convert the file a second time.
void DropQueuedInput() {
  MSG message;
  while (::PeekMessageW(&message, nullptr, WM_KEYFIRST, WM_KEYLAST, PM_REMOVE) ||
         ::PeekMessageW(&message, nullptr, WM_MOUSEFIRST, WM_MOUSELAST, PM_REMOVE) ||
         ::PeekMessageW(&message, nullptr, WM_NCMOUSEMOVE, WM_NCXBUTTONDBLCLK, PM_REMOVE)) {
  }
}

// Convert takes one click at a time: the second click of a double-click, which the system
// reports as WM_LBUTTONDBLCLK, is not a second press of the button.
// Enter presses it when it has the focus, in the main window's message loop and in a message
// box's alike: the dialog manager would press it only while it is the default button, and a box's
// loop not at all.
LRESULT CALLBACK SingleClickProc(HWND button, UINT message, WPARAM wparam, LPARAM lparam,
                                 UINT_PTR subclass_id, DWORD_PTR) {
  switch (message) {
    case WM_LBUTTONDBLCLK:
      return 0;
    case WM_GETDLGCODE: {
      const auto* key = reinterpret_cast<const MSG*>(lparam);
      LRESULT code = ::DefSubclassProc(button, message, wparam, lparam);
      if (key != nullptr && key->message == WM_KEYDOWN && key->wParam == VK_RETURN) {
        code |= DLGC_WANTMESSAGE;
      }
      return code;
    }
    case WM_KEYDOWN:
      if (wparam == VK_RETURN) {
        // One press per press: a key held down does not convert again and again.
        if ((lparam & (1 << 30)) == 0) {
          ::SendMessageW(::GetParent(button), WM_COMMAND,
                         MAKEWPARAM(::GetDlgCtrlID(button), BN_CLICKED),
                         reinterpret_cast<LPARAM>(button));
        }
        return 0;
      }
      break;
    case WM_CHAR:
      if (wparam == L'\r') return 0;
      break;
    case WM_NCDESTROY:
      ::RemoveWindowSubclass(button, SingleClickProc, subclass_id);
      break;
  }
  return ::DefSubclassProc(button, message, wparam, lparam);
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
      ::SendMessageW(button, BM_SETSTATE, TRUE, 0);
      return 0;
    case WM_MOUSEMOVE:
      if (::GetCapture() == button) {
        // Pressed while the mouse is over it; released, but still tracking, when it is not.
        RECT client;
        ::GetClientRect(button, &client);
        POINT point = {static_cast<short>(LOWORD(lparam)), static_cast<short>(HIWORD(lparam))};
        ::SendMessageW(button, BM_SETSTATE, ::PtInRect(&client, point), 0);
      }
      return 0;
    case WM_LBUTTONUP:
      if (::GetCapture() == button) {
        bool pressed = (::SendMessageW(button, BM_GETSTATE, 0, 0) & BST_PUSHED) != 0;
        ::ReleaseCapture();
        if (pressed) {
          ::SendMessageW(::GetParent(button), WM_COMMAND,
                         MAKEWPARAM(::GetDlgCtrlID(button), BN_CLICKED),
                         reinterpret_cast<LPARAM>(button));
        }
      }
      return 0;
    case WM_CAPTURECHANGED:
      ::SendMessageW(button, BM_SETSTATE, FALSE, 0);
      break;
    case WM_NCDESTROY:
      ::RemoveWindowSubclass(button, SpeedButtonProc, subclass_id);
      break;
  }
  return ::DefSubclassProc(button, message, wparam, lparam);
}

// MessageBoxW lays its text out at a width of its own, breaking lines only between words: under
// wine a path, which has no blanks, stays on one line, and a long one makes the box wider than the
// screen with both its ends cut off. A box that comes out wider than the screen's work area is
// laid out again here, before it shows: its text goes into a read-only multi-line edit control,
// which breaks a line inside a word where it must, in a box two thirds of the work area wide. The
// text stays the same; a box that fits is left as the system made it.
constexpr int kMessageBoxTextId = 0xFFFF;  // the static control that holds a message box's text
constexpr int kWrappedTextId = 0xFFFE;

bool IsMessageBox(HWND window) {
  wchar_t class_name[8] = L"";
  ::GetClassNameW(window, class_name, 8);
  return std::wstring(class_name) == L"#32770" &&
         ::GetDlgItem(window, kMessageBoxTextId) != nullptr &&
         ::GetDlgItem(window, kWrappedTextId) == nullptr;
}

// Any of the program's message boxes, open or being made.
bool IsAnyMessageBox(HWND window) {
  wchar_t class_name[8] = L"";
  ::GetClassNameW(window, class_name, 8);
  return std::wstring(class_name) == L"#32770" &&
         ::GetDlgItem(window, kMessageBoxTextId) != nullptr;
}

ui::TScreenRect ScreenRect(const RECT& rect) {
  return {rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top};
}

BOOL CALLBACK CollectOpenBox(HWND window, LPARAM boxes) {
  if (::IsWindowVisible(window) && IsAnyMessageBox(window)) {
    RECT frame;
    ::GetWindowRect(window, &frame);
    reinterpret_cast<std::vector<ui::TScreenRect>*>(boxes)->push_back(ScreenRect(frame));
  }
  return TRUE;
}

// A box opened while another is open comes out centred like it, right over it, and stays
// unpainted there: it is moved, before it shows, where it covers none of the open boxes.
void PlaceBoxApart(HWND box) {
  std::vector<ui::TScreenRect> open;
  ::EnumThreadWindows(::GetCurrentThreadId(), CollectOpenBox, reinterpret_cast<LPARAM>(&open));
  if (open.empty()) return;
  MONITORINFO monitor = {};
  monitor.cbSize = sizeof monitor;
  if (!::GetMonitorInfoW(::MonitorFromWindow(box, MONITOR_DEFAULTTONEAREST), &monitor)) return;
  RECT frame;
  ::GetWindowRect(box, &frame);
  const ui::TScreenPoint place = ui::BoxPlace(ScreenRect(frame), open, ScreenRect(monitor.rcWork));
  ::SetWindowPos(box, nullptr, place.x, place.y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

// A child's place in its parent's client coordinates.
RECT PlaceIn(HWND parent, HWND child) {
  RECT place;
  ::GetWindowRect(child, &place);
  ::MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&place), 2);
  return place;
}

void FitMessageBoxToScreen(HWND box) {
  MONITORINFO monitor = {};
  monitor.cbSize = sizeof monitor;
  if (!::GetMonitorInfoW(::MonitorFromWindow(box, MONITOR_DEFAULTTONEAREST), &monitor)) return;
  const RECT work = monitor.rcWork;
  RECT frame;
  ::GetWindowRect(box, &frame);
  const int work_width = work.right - work.left;
  if (frame.right - frame.left <= work_width) return;

  HWND label = ::GetDlgItem(box, kMessageBoxTextId);
  const RECT text_place = PlaceIn(box, label);
  const int narrower = (frame.right - frame.left) - work_width * 2 / 3;
  const int text_width = (text_place.right - text_place.left) - narrower;
  if (text_width <= 0) return;
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(label)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(
      ::GetWindowTextW(label, text.data(), static_cast<int>(text.size()))));
  const auto font = reinterpret_cast<HFONT>(::SendMessageW(label, WM_GETFONT, 0, 0));
  HWND wrapped = ::CreateWindowExW(
      0, L"EDIT", text.c_str(), WS_CHILD | ES_MULTILINE | ES_READONLY, text_place.left,
      text_place.top, text_width, text_place.bottom - text_place.top, box,
      reinterpret_cast<HMENU>(static_cast<INT_PTR>(kWrappedTextId)),
      reinterpret_cast<HINSTANCE>(::GetWindowLongPtrW(box, GWLP_HINSTANCE)), nullptr);
  if (wrapped == nullptr) return;
  ::SendMessageW(wrapped, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);

  HDC context = ::GetDC(wrapped);
  HGDIOBJ old_font = ::SelectObject(context, font);
  TEXTMETRICW metrics = {};
  ::GetTextMetricsW(context, &metrics);
  ::SelectObject(context, old_font);
  ::ReleaseDC(wrapped, context);
  const int lines = static_cast<int>(::SendMessageW(wrapped, EM_GETLINECOUNT, 0, 0));
  const int text_height = lines * metrics.tmHeight;
  const int taller = std::max<int>(0, text_height - (text_place.bottom - text_place.top));
  ::SetWindowPos(wrapped, nullptr, 0, 0, text_width, text_height,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);

  // The buttons below the text move down by what the text grew and stay centred.
  for (HWND child = ::GetWindow(box, GW_CHILD); child != nullptr;
       child = ::GetWindow(child, GW_HWNDNEXT)) {
    if (child == label || child == wrapped) continue;
    const RECT place = PlaceIn(box, child);
    if (place.top < text_place.bottom) continue;
    ::SetWindowPos(child, nullptr, place.left - narrower / 2, place.top + taller, 0, 0,
                   SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  ::ShowWindow(label, SW_HIDE);
  ::ShowWindow(wrapped, SW_SHOWNA);
  const int width = (frame.right - frame.left) - narrower;
  const int height = std::min<int>((frame.bottom - frame.top) + taller, work.bottom - work.top);
  ::SetWindowPos(box, nullptr, work.left + (work_width - width) / 2,
                 work.top + (work.bottom - work.top - height) / 2, width, height,
                 SWP_NOZORDER | SWP_NOACTIVATE);
}

// The box is laid out by the time its WM_INITDIALOG returns, before it shows.
LRESULT CALLBACK FitMessageBoxHook(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HC_ACTION) {
    const auto* call = reinterpret_cast<const CWPRETSTRUCT*>(lparam);
    if (call->message == WM_INITDIALOG && IsMessageBox(call->hwnd)) {
      FitMessageBoxToScreen(call->hwnd);
      PlaceBoxApart(call->hwnd);
    }
  }
  return ::CallNextHookEx(nullptr, code, wparam, lparam);
}

// MessageBoxW with no owner, its box fitted to the screen.
void ShowMessageBox(const std::string& text, const std::string& caption, UINT type) {
  HHOOK hook =
      ::SetWindowsHookExW(WH_CALLWNDPROCRET, FitMessageBoxHook, nullptr, ::GetCurrentThreadId());
  ::MessageBoxW(nullptr, Wide(text).c_str(), Wide(caption).c_str(), type);
  if (hook != nullptr) ::UnhookWindowsHookEx(hook);
}

}  // namespace

void ShowException(const std::exception& error) {
  std::wstring program(32768, L'\0');
  program.resize(::GetModuleFileNameW(nullptr, program.data(), static_cast<DWORD>(program.size())));
  ShowMessageBox(ui::ErrorReportText(error.what()), ui::ApplicationTitle(WideToUtf8(program)),
                 MB_OK | MB_ICONSTOP | MB_TASKMODAL);
}

TOpenDialog::TOpenDialog() {
  for (const ui::TFilterEntry& entry : ui::kOpenDialogFilter) {
    filter_ += Wide(entry.description);
    filter_ += L'\0';
    filter_ += Wide(entry.pattern);
    filter_ += L'\0';
  }
  filter_ += L'\0';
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
  if (!::GetOpenFileNameW(&ofn_)) return false;
  // A confirmed choice makes the file's folder the current one, so that a relative path typed
  // afterwards is taken from there. Whether the dialog does so itself depends on the system's
  // version, so it is done here too; for a folder that does not exist yet it fails quietly.
  std::wstring folder(file_name_.data(), ofn_.nFileOffset);
  if (!folder.empty()) ::SetCurrentDirectoryW(folder.c_str());
  return true;
}

std::string TOpenDialog::FileName() const { return WideToUtf8(file_name_.data()); }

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
  font_ = ::CreateFontW(-Scale(ui::kFontPixelHeight), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                        DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                        DEFAULT_PITCH | FF_DONTCARE, Wide(ui::kFontName).c_str());

  WNDCLASSEXW window_class = {};
  window_class.cbSize = sizeof window_class;
  window_class.lpfnWndProc = WindowProc;
  window_class.hInstance = instance_;
  window_class.hIcon = ::LoadIconW(instance_, MAKEINTRESOURCEW(kIconId));
  window_class.hIconSm = static_cast<HICON>(
      ::LoadImageW(instance_, MAKEINTRESOURCEW(kIconId), IMAGE_ICON,
                   ::GetSystemMetrics(SM_CXSMICON), ::GetSystemMetrics(SM_CYSMICON), 0));
  window_class.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window_class.lpszClassName = kWindowClass;
  // A second window in one process (the tests make several) finds the class there already.
  if (!::RegisterClassExW(&window_class) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
    return false;
  }

  // The client area has the design's size; the frame is added around it. The frame's corner is
  // the design's place in the screen's pixels, at every scale, unless the window would then not
  // be whole on the screen.
  RECT frame = {0, 0, Scale(ui::kClientWidth), Scale(ui::kClientHeight)};
  ::AdjustWindowRectEx(&frame, kFormStyle, FALSE, kFormExStyle);
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  MONITORINFO monitor = {};
  monitor.cbSize = sizeof monitor;
  ui::TScreenPoint place = {ui::kFormLeft, ui::kFormTop};
  if (::GetMonitorInfoW(
          ::MonitorFromPoint(POINT{ui::kFormLeft, ui::kFormTop}, MONITOR_DEFAULTTOPRIMARY),
          &monitor)) {
    const RECT& work = monitor.rcWork;
    place = ui::FormPlace(width, height,
                          {work.left, work.top, work.right - work.left, work.bottom - work.top});
  }
  if (!::CreateWindowExW(kFormExStyle, kWindowClass, Wide(ui::kFormCaption).c_str(), kFormStyle,
                         place.x, place.y, width, height, nullptr, nullptr, instance_, this)) {
    return false;
  }
  // Files dropped from Explorer arrive as WM_DROPFILES.
  ::DragAcceptFiles(handle_, TRUE);
  ::ShowWindow(handle_, show_command);
  ::UpdateWindow(handle_);
  return true;
}

void TForm1::CreateControls() {
  // Creation order is tab order: CheckBox1, Edit1, Edit2, Button1 take the focus in turn; the
  // rest never do. Every control starts a group of its own, so the arrow keys move nothing. Each
  // label comes just before its box: screen readers name an edit box after the label before it.
  constexpr DWORD kChild = WS_CHILD | WS_VISIBLE | WS_CLIPSIBLINGS | WS_GROUP;
  // The check box's last column lies under Edit2; it is cut off so that it cannot paint over the
  // edit box's border. Only empty space is lost.
  ui::TControlPlace check_box = ui::kCheckBox1;
  check_box.width = ui::kEdit2.left - ui::kCheckBox1.left;
  CheckBox1 = AddControl(L"BUTTON", ui::kCheckBox1Text, kChild | WS_TABSTOP | BS_AUTOCHECKBOX, 0,
                         check_box, kCheckBox1Id);
  Label1 = AddControl(L"STATIC", ui::kLabel1Text, kChild | SS_LEFT | SS_NOPREFIX, 0, ui::kLabel1,
                      kLabel1Id);
  Edit1 = AddControl(L"EDIT", "", kChild | WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE,
                     ui::kEdit1, kEdit1Id);
  Label2 = AddControl(L"STATIC", ui::kLabel2Text, kChild | SS_LEFT | SS_NOPREFIX, 0, ui::kLabel2,
                      kLabel2Id);
  Edit2 = AddControl(L"EDIT", "", kChild | WS_TABSTOP | ES_AUTOHSCROLL, WS_EX_CLIENTEDGE,
                     ui::kEdit2, kEdit2Id);
  Button1 = AddControl(L"BUTTON", ui::kButton1Text, kChild | WS_TABSTOP | BS_PUSHBUTTON, 0,
                       ui::kButton1, kButton1Id);
  for (HWND label : {Label1, Label2}) FitToText(label);
  constexpr DWORD kSpeedButton = kChild | BS_PUSHBUTTON | BS_FLAT;
  SpeedButton1 =
      AddControl(L"BUTTON", ui::kBrowseText, kSpeedButton, 0, ui::kSpeedButton1, kSpeedButton1Id);
  SpeedButton2 =
      AddControl(L"BUTTON", ui::kBrowseText, kSpeedButton, 0, ui::kSpeedButton2, kSpeedButton2Id);
  SpeedButton3 = AddControl(L"BUTTON", ui::kSpeedButton3Text, kSpeedButton, 0, ui::kSpeedButton3,
                            kSpeedButton3Id);
  for (HWND button : {SpeedButton1, SpeedButton2, SpeedButton3}) {
    ::SetWindowSubclass(button, SpeedButtonProc, 0, 0);
  }
  ::SetWindowSubclass(Button1, SingleClickProc, 0, 0);
  ProgressBar1 = AddControl(PROGRESS_CLASSW, "", kChild, 0, ui::kProgressBar1, kProgressBar1Id);
  ::SendMessageW(ProgressBar1, PBM_SETRANGE32, ui::kProgressMin, ui::kProgressMax);
  ::SendMessageW(ProgressBar1, PBM_SETPOS, ui::kProgressMin, 0);

  ::SendMessageW(CheckBox1, BM_SETCHECK, BST_CHECKED, 0);
  focus_ = CheckBox1;

  // The captions that say little by themselves stay on the controls; screen readers are told
  // what the controls do.
  SetAccessibleName(SpeedButton1, ui::kSpeedButton1Name);
  SetAccessibleName(SpeedButton2, ui::kSpeedButton2Name);
  SetAccessibleName(CheckBox1, ui::kCheckBox1Name);
  SetAccessibleName(SpeedButton3, ui::kSpeedButton3Name);
  SetAccessibleName(ProgressBar1, ui::kProgressBar1Name);
}

HWND TForm1::AddControl(const wchar_t* class_name, const char* text, DWORD style, DWORD ex_style,
                        const ui::TControlPlace& place, int id) {
  HWND control =
      ::CreateWindowExW(ex_style, class_name, Wide(text).c_str(), style, Scale(place.left),
                        Scale(place.top), Scale(place.width), Scale(place.height), handle_,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance_, nullptr);
  ::SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font_), FALSE);
  return control;
}

void TForm1::FitToText(HWND label) {
  // A label is as wide as its text. The design's widths are those of the text at 96 pixels per
  // inch; elsewhere the font is not scaled exactly in step, and the text must not be cut.
  std::wstring text = Wide(WindowText(label));
  HDC context = ::GetDC(label);
  HGDIOBJ old_font = ::SelectObject(context, font_);
  SIZE extent = {};
  ::GetTextExtentPoint32W(context, text.c_str(), static_cast<int>(text.size()), &extent);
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
    auto* form = static_cast<TForm1*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    form->handle_ = window;
    ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(form));
  }
  auto* form = reinterpret_cast<TForm1*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
  if (form == nullptr) return ::DefWindowProcW(window, message, wparam, lparam);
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
    case WM_DROPFILES:
      FileDropped(reinterpret_cast<HDROP>(wparam));
      return 0;
    case WM_DESTROY:
      ::PostQuitMessage(0);
      return 0;
    case WM_NCDESTROY: {
      // The window's last message: the class lets go of it.
      HWND window = std::exchange(handle_, nullptr);
      ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
      return ::DefWindowProcW(window, message, wparam, lparam);
    }
  }
  return ::DefWindowProcW(handle_, message, wparam, lparam);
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
  if (::SendMessageW(CheckBox1, BM_GETCHECK, 0, 0) == BST_CHECKED) {
    ::EnableWindow(SpeedButton2, FALSE);
    SetWindowText(Edit2, WindowText(Edit1));
  } else {
    ::EnableWindow(SpeedButton2, TRUE);
  }
}

void TForm1::SpeedButton1Click() {
  if (OpenDialog1.Execute(handle_)) SetWindowText(Edit1, OpenDialog1.FileName());
  TargetFollowsSource();
}

void TForm1::TargetFollowsSource() {
  // Confirmed or not: a ticked "=" makes the target follow the source box.
  if (::SendMessageW(CheckBox1, BM_GETCHECK, 0, 0) == BST_CHECKED) {
    SetWindowText(Edit2, WindowText(Edit1));
    ::EnableWindow(SpeedButton2, FALSE);
  }
}

void TForm1::FileDropped(HDROP drop) {
  // One file dropped is taken as if picked with the source's "......": it fills the source box,
  // its folder becomes the current one, and a ticked "=" copies it to the target box. A drop of
  // several files is refused, quietly: no one of them is the file meant. The edit boxes take no
  // drops of their own, so a drop on them arrives here too.
  const UINT count = ::DragQueryFileW(drop, 0xFFFFFFFF, nullptr, 0);
  UINT length = count == 1 ? ::DragQueryFileW(drop, 0, nullptr, 0) : 0;
  std::wstring path(length + 1, L'\0');
  bool got = length > 0 && ::DragQueryFileW(drop, 0, path.data(), length + 1) == length;
  ::DragFinish(drop);
  if (!got) return;
  path.resize(length);
  std::size_t folder_end = path.find_last_of(L"\\/");
  if (folder_end != std::wstring::npos) {
    ::SetCurrentDirectoryW(path.substr(0, folder_end + 1).c_str());
  }
  SetWindowText(Edit1, WideToUtf8(path));
  TargetFollowsSource();
}

void TForm1::SpeedButton2Click() {
  if (OpenDialog1.Execute(handle_)) SetWindowText(Edit2, OpenDialog1.FileName());
}

void TForm1::Button1Click() {
  // The run keeps the window from reading input until it returns; a busy cursor says so, and
  // whatever was clicked or typed meanwhile is dropped on the way out, whether the run ended
  // normally or by an error.
  struct TBusy {
    HCURSOR previous = ::SetCursor(::LoadCursorW(nullptr, MAKEINTRESOURCEW(32514)));  // IDC_WAIT
    ~TBusy() {
      DropQueuedInput();
      ::SetCursor(previous);
    }
  } busy;
  ConvertFile(WindowText(Edit1), WindowText(Edit2), *this, file_system_);
}

void TForm1::SpeedButton3Click() { ShowMessageBox(ui::kInfoText, ui::kInfoCaption, MB_OK); }

void TForm1::SetProgress(int position) {
  ::SendMessageW(ProgressBar1, PBM_SETPOS, static_cast<WPARAM>(position), 0);
  // A run does not return to the message loop until it is over. Paint messages alone are taken
  // here, so the bar moves and an uncovered window is drawn again, while clicks and keys wait in
  // the queue. The count is bounded in case some window keeps asking to be painted.
  MSG message;
  for (int i = 0; i < 64 && ::PeekMessageW(&message, nullptr, WM_PAINT, WM_PAINT, PM_REMOVE); ++i) {
    ::DispatchMessageW(&message);
  }
}

void TForm1::ShowNotice(const TNotice& notice) {
  // The box is the run's last act. Clicks made during the run are dropped before it opens, as
  // its own message loop would otherwise carry them out. No owner: the main window stays usable
  // while the box is open.
  DropQueuedInput();
  ShowMessageBox(ui::NoticeText(notice), ui::kNoticeCaption, MB_OK);
}

void DispatchForWindow(HWND main_window, MSG& message) {
  // The dialog manager moves the focus with Tab and passes Space and Enter to the focused button.
  if (main_window != nullptr && ::IsWindow(main_window) &&
      ::IsDialogMessageW(main_window, &message)) {
    return;
  }
  ::TranslateMessage(&message);
  ::DispatchMessageW(&message);
}

int RunMessageLoop(HWND main_window) {
  MSG message;
  BOOL got;
  while ((got = ::GetMessageW(&message, nullptr, 0, 0)) != 0 && got != -1) {
    DispatchForWindow(main_window, message);
  }
  return got == -1 ? 1 : static_cast<int>(message.wParam);
}

}  // namespace kvt::win32
