// SPDX-License-Identifier: MIT
// The Win32 window driven in process: clicks and keys that arrive while a run goes are dropped
// rather than carried out after it, the run shows a busy cursor, and a deliberate click after the
// run converts again; a file dropped from Explorer is taken as if picked for the source, wherever
// it is dropped, and a drop of several is refused; the message boxes show paths as they are.
#include <windows.h>
// windows.h first: these rely on its types.
#include <oleacc.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "form_design.h"
#include "header_block.h"
#include "main.h"
#include "test_files.h"
#include "windows_text.h"
#include "word_model.h"

namespace kvt {
namespace {

// The real files; while `button` is set, the next open leaves a click and a Space key for it in
// the queue, as the system queues input that nothing reads during a run.
class TInputDuringRun : public TFileSystemWrapper {
 public:
  TInputDuringRun() : TFileSystemWrapper(DefaultFileSystem()) {}
  TOpenResult OpenExisting(const std::string& path) override {
    busy_cursor = ::GetCursor() == ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32514));  // IDC_WAIT
    if (button != nullptr) {
      ::PostMessageW(button, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(5, 5));
      ::PostMessageW(button, WM_LBUTTONUP, 0, MAKELPARAM(5, 5));
      ::PostMessageW(button, WM_KEYDOWN, VK_SPACE, 0x00390001);
      ::PostMessageW(button, WM_KEYUP, VK_SPACE, 0xC0390001);
      button = nullptr;
    }
    return target().OpenExisting(path);
  }
  HWND button = nullptr;
  bool busy_cursor = false;
};

class TRecordingForm : public win32::TForm1 {
 public:
  explicit TRecordingForm(TFileSystem& fs) : TForm1(::GetModuleHandleW(nullptr), fs) {}
  void ShowNotice(const TNotice& notice) override { notices.push_back(ui::NoticeText(notice)); }
  std::vector<std::string> notices;
};

// Carries out whatever waits in the queue, as the message loop would once the run returned.
void Pump() {
  MSG message;
  while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
}

TEST(Win32WindowTest, InputDuringARunIsDroppedAndALaterClickConvertsAgain) {
  const test::TBytes sample = test::Join(
      {test::Text("MHGO"), test::Noise(HeaderBlockSize, 3), test::Noise(HeaderBlockSize, 4)});
  const test::TBytes once = test::RunWordModel(sample, skImg, true).target;
  test::TTempDir dir;
  const std::string source = dir.Path("source.img");
  test::WriteBytes(source, sample);

  TInputDuringRun fs;
  TRecordingForm form(fs);
  ASSERT_TRUE(form.Create(SW_SHOWNOACTIVATE));
  ::SetWindowTextW(form.Edit1, Utf8ToWide(source)->c_str());
  ::SetWindowTextW(form.Edit2, Utf8ToWide(source)->c_str());
  ::SetFocus(form.Button1);
  fs.button = form.Button1;

  ::SendMessageW(form.Button1, BM_CLICK, 0, 0);
  Pump();
  // Converted once: a replayed click would have permuted the header block a second time.
  EXPECT_EQ(test::ReadBytes(source), once) << "input made during the run was carried out after it";
  EXPECT_TRUE(fs.busy_cursor);

  // Clicked again on purpose, after the run: converted again.
  ::SendMessageW(form.Button1, BM_CLICK, 0, 0);
  Pump();
  EXPECT_EQ(test::ReadBytes(source), test::RunWordModel(once, skImg, true).target);
  EXPECT_TRUE(form.notices.empty()) << form.notices.front();
}

// Drops `path` on the window as Explorer does: a DROPFILES block with the names in UTF-16.
void DropFile(HWND window, const std::wstring& path) {
  const std::size_t size = sizeof(DROPFILES) + (path.size() + 2) * sizeof(wchar_t);
  HGLOBAL memory = ::GlobalAlloc(GHND, size);
  auto* drop = static_cast<DROPFILES*>(::GlobalLock(memory));
  drop->pFiles = sizeof(DROPFILES);
  drop->fWide = TRUE;
  auto* names = reinterpret_cast<wchar_t*>(reinterpret_cast<char*>(drop) + sizeof(DROPFILES));
  path.copy(names, path.size());  // the rest, two NULs included, is zeroed already
  ::GlobalUnlock(memory);
  // The window takes the block over and frees it (DragFinish).
  ::SendMessageW(window, WM_DROPFILES, reinterpret_cast<WPARAM>(memory), 0);
}

std::wstring Text(HWND control) {
  std::wstring text(static_cast<std::size_t>(::GetWindowTextLengthW(control)) + 1, L'\0');
  text.resize(static_cast<std::size_t>(
      ::GetWindowTextW(control, text.data(), static_cast<int>(text.size()))));
  return text;
}

TEST(Win32WindowTest, DroppedFileActsAsPicked) {
  test::TTempDir dir;
  const std::wstring folder = dir.path().wstring();
  const std::wstring file = folder + L"\\данные.img";
  for (bool ticked : {true, false}) {
    TRecordingForm form(DefaultFileSystem());
    ASSERT_TRUE(form.Create(SW_SHOWNOACTIVATE));
    if (!ticked) ::SendMessageW(form.CheckBox1, BM_CLICK, 0, 0);
    ::SetWindowTextW(form.Edit2, L"target.img");

    DropFile(form.Handle(), file);
    EXPECT_EQ(Text(form.Edit1), file) << ticked;
    EXPECT_EQ(Text(form.Edit2), ticked ? file : L"target.img") << ticked;
    EXPECT_EQ(::IsWindowEnabled(form.SpeedButton2) != 0, !ticked) << ticked;
    // As after a confirmed choice in the dialog, the file's folder is the current one.
    wchar_t current[MAX_PATH] = L"";
    ::GetCurrentDirectoryW(MAX_PATH, current);
    EXPECT_EQ(std::wstring(current), folder) << ticked;
    ::SetCurrentDirectoryW(L"C:\\");
  }
}

// Drops `paths` on the window at the centre of `control` as Explorer does: a DROPFILES block with
// the names in UTF-16 goes to the window that takes files dropped there, the control itself or the
// first of its parents marked to (WS_EX_ACCEPTFILES). Returns that window, or none.
HWND DropFilesOn(HWND control, const std::vector<std::wstring>& paths) {
  HWND target = control;
  while (target != nullptr && (::GetWindowLongPtrW(target, GWL_EXSTYLE) & WS_EX_ACCEPTFILES) == 0) {
    target = ::GetParent(target);
  }
  if (target == nullptr) return nullptr;
  std::wstring names;
  for (const std::wstring& path : paths) names += path + L'\0';
  names += L'\0';
  HGLOBAL memory = ::GlobalAlloc(GHND, sizeof(DROPFILES) + names.size() * sizeof(wchar_t));
  auto* drop = static_cast<DROPFILES*>(::GlobalLock(memory));
  drop->pFiles = sizeof(DROPFILES);
  drop->fWide = TRUE;
  RECT place;
  ::GetWindowRect(control, &place);
  drop->pt = {(place.left + place.right) / 2, (place.top + place.bottom) / 2};
  ::ScreenToClient(target, &drop->pt);
  names.copy(reinterpret_cast<wchar_t*>(reinterpret_cast<char*>(drop) + sizeof(DROPFILES)),
             names.size());
  ::GlobalUnlock(memory);
  ::SendMessageW(target, WM_DROPFILES, reinterpret_cast<WPARAM>(memory), 0);
  return target;
}

TEST(Win32WindowTest, DropsOnTheWindowAndItsBoxes) {
  test::TTempDir dir;
  const std::wstring folder = dir.path().wstring();
  const std::wstring file = folder + L"\\dropped.img";
  const std::wstring other = folder + L"\\other.img";
  struct {
    const char* place;
    int files;
    bool ticked;
  } cases[] = {
      {"window", 1, true}, {"From", 1, true}, {"To", 1, true},  {"To", 1, false},
      {"window", 2, true}, {"From", 2, true}, {"To", 2, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.place) + ", " + std::to_string(c.files) + " file(s)" +
                 (c.ticked ? "" : ", = unticked"));
    ::SetCurrentDirectoryW(L"C:\\");
    TRecordingForm form(DefaultFileSystem());
    ASSERT_TRUE(form.Create(SW_SHOWNOACTIVATE));
    if (!c.ticked) ::SendMessageW(form.CheckBox1, BM_CLICK, 0, 0);
    // The boxes hold a path already: a drop replaces it.
    ::SetWindowTextW(form.Edit1, other.c_str());
    ::SetWindowTextW(form.Edit2, L"target.img");
    const std::string place = c.place;
    HWND control = place == "From" ? form.Edit1 : place == "To" ? form.Edit2 : form.Handle();

    std::vector<std::wstring> paths = {file};
    if (c.files == 2) paths.push_back(other);
    EXPECT_EQ(DropFilesOn(control, paths), form.Handle());
    Pump();

    wchar_t current[MAX_PATH] = L"";
    ::GetCurrentDirectoryW(MAX_PATH, current);
    if (c.files == 1) {
      EXPECT_EQ(Text(form.Edit1), file);
      EXPECT_EQ(Text(form.Edit2), c.ticked ? file : L"target.img");
      EXPECT_EQ(std::wstring(current), folder);
    } else {
      EXPECT_EQ(Text(form.Edit1), other);
      EXPECT_EQ(Text(form.Edit2), L"target.img");
      EXPECT_EQ(std::wstring(current), L"C:\\");
    }
    EXPECT_EQ(::IsWindowEnabled(form.SpeedButton2) != 0, !c.ticked);
    EXPECT_TRUE(form.notices.empty());
  }
  ::SetCurrentDirectoryW(L"C:\\");
}

// What a message box showed, taken while it was open.
struct TBoxSeen {
  bool shown = false;
  std::wstring title;
  std::wstring text;
  bool no_prefix = false;  // "&" is shown as itself, not taken to underline the next letter
  bool on_screen = false;
  bool text_fits = false;  // the text, wrapped as its control wraps it, has room there
};

TBoxSeen* box_seen = nullptr;

BOOL CALLBACK FindBox(HWND window, LPARAM found) {
  wchar_t name[16] = L"";
  ::GetClassNameW(window, name, 16);
  if (std::wstring(name) == L"#32770" && ::IsWindowVisible(window)) {
    *reinterpret_cast<HWND*>(found) = window;
    return FALSE;
  }
  return TRUE;
}

// Whether all of `text` shows in `control`, a static control that wraps it between words or an
// edit control that wraps it anywhere.
bool TextFits(HWND control, const std::wstring& text, bool edit) {
  RECT client;
  ::GetClientRect(control, &client);
  HDC context = ::GetDC(control);
  HGDIOBJ old_font =
      ::SelectObject(context, reinterpret_cast<HFONT>(::SendMessageW(control, WM_GETFONT, 0, 0)));
  TEXTMETRICW metrics = {};
  ::GetTextMetricsW(context, &metrics);
  RECT needed = {0, 0, client.right, 0};
  ::DrawTextW(context, text.c_str(), -1, &needed,
              DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS | DT_NOPREFIX);
  ::SelectObject(context, old_font);
  ::ReleaseDC(control, context);
  if (!edit) return needed.right <= client.right && needed.bottom <= client.bottom;
  // The first line at the top, and the last character inside the control.
  if (::SendMessageW(control, EM_GETFIRSTVISIBLELINE, 0, 0) != 0) return false;
  const LRESULT last = ::SendMessageW(control, EM_POSFROMCHAR, text.size() - 1, 0);
  const int x = static_cast<short>(LOWORD(last));
  const int y = static_cast<short>(HIWORD(last));
  return last != -1 && x >= 0 && x < client.right && y >= 0 &&
         y + metrics.tmHeight <= client.bottom;
}

// Looks at the open message box, if one is open yet, and answers it with OK.
void CALLBACK LookAtBox(HWND, UINT, UINT_PTR timer, DWORD) {
  HWND box = nullptr;
  ::EnumThreadWindows(::GetCurrentThreadId(), FindBox, reinterpret_cast<LPARAM>(&box));
  if (box == nullptr || box_seen == nullptr) return;
  ::KillTimer(nullptr, timer);
  TBoxSeen& seen = *box_seen;
  seen.shown = true;
  seen.title = Text(box);
  // The text is in a static control, or in an edit control where the program laid a box out anew.
  HWND label = ::GetDlgItem(box, 0xFFFF);
  HWND wrapped = ::GetDlgItem(box, 0xFFFE);
  const bool edit = wrapped != nullptr && ::IsWindowVisible(wrapped);
  HWND shown = edit ? wrapped : label;
  seen.text = Text(shown);
  seen.no_prefix = edit || (::GetWindowLongPtrW(label, GWL_STYLE) & SS_NOPREFIX) != 0;
  RECT box_place;
  RECT text_place;
  ::GetWindowRect(box, &box_place);
  ::GetWindowRect(shown, &text_place);
  seen.on_screen = box_place.left >= 0 && box_place.top >= 0 &&
                   box_place.right <= ::GetSystemMetrics(SM_CXSCREEN) &&
                   box_place.bottom <= ::GetSystemMetrics(SM_CYSCREEN) &&
                   text_place.left >= box_place.left && text_place.right <= box_place.right &&
                   text_place.top >= box_place.top && text_place.bottom <= box_place.bottom;
  seen.text_fits = TextFits(shown, seen.text, edit);
  ::PostMessageW(box, WM_COMMAND, IDOK, 0);
}

// A path of `length` characters below `folder` without a blank: folders of 20 characters, then
// a file whose name of 200 characters is too long for any line.
std::wstring LongPath(const std::wstring& folder, std::size_t length) {
  std::wstring path = folder;
  while (path.size() + 20 + 200 < length) path += L"\\abcdefghij012345678";
  path += L'\\';
  path += std::wstring(length - path.size() - 4, L'n') + L".img";
  return path;
}

// A window closed asks the message loop to end; the next box would take that for its own end.
void DropQuit() {
  MSG quit;
  while (::PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
}

// Shows the box for `path`, a run's message or the general error report, and returns what it
// showed.
TBoxSeen ShowBoxFor(const std::wstring& path, bool report) {
  TBoxSeen seen;
  box_seen = &seen;
  const UINT_PTR timer = ::SetTimer(nullptr, 0, 20, LookAtBox);
  if (report) {
    win32::ShowException(std::runtime_error(WideToUtf8(path)));
  } else {
    win32::TForm1 form(::GetModuleHandleW(nullptr));
    if (form.Create(SW_SHOWNOACTIVATE)) {
      ::SetWindowTextW(form.Edit1, path.c_str());
      ::SetWindowTextW(form.Edit2, path.c_str());
      ::SendMessageW(form.Button1, BM_CLICK, 0, 0);
    }
  }
  ::KillTimer(nullptr, timer);
  box_seen = nullptr;
  DropQuit();
  return seen;
}

TEST(Win32WindowTest, BoxesShowPathsAsTheyAre) {
  test::TTempDir dir;
  const std::wstring folder = dir.path().wstring();
  const std::wstring names[] = {L"a<b>c</b>.img", L"x & y.img", L"données.img", L"&&x.img", L""};
  for (bool report : {false, true}) {
    for (const std::wstring& name : names) {
      const std::wstring path = name.empty() ? LongPath(folder, 400) : folder + L"\\" + name;
      SCOPED_TRACE((report ? "report: " : "message: ") + WideToUtf8(path));
      if (name.empty()) {
        ASSERT_EQ(path.size(), 400u);
      }
      const TBoxSeen seen = ShowBoxFor(path, report);
      ASSERT_TRUE(seen.shown);
      // Titled after the program file, here the test's: its first letter is kept as it is.
      EXPECT_EQ(seen.title, report ? L"win32_window_test" : L"Error");
      // Whatever an error's description holds is shown as it is, with its full stop.
      EXPECT_EQ(seen.text, report ? path + L"." : L"Can not open file " + path);
      EXPECT_TRUE(seen.no_prefix);
      EXPECT_TRUE(seen.on_screen);
      EXPECT_TRUE(seen.text_fits);
    }
  }
}

// What Active Accessibility clients (screen readers, and UI Automation through them) are told of
// a control.
struct TAccessibleSeen {
  bool found = false;
  std::wstring name;
  RECT place = {};
};

TAccessibleSeen Accessible(HWND control) {
  TAccessibleSeen seen;
  IAccessible* accessible = nullptr;
  // __uuidof: mingw-w64's IID_IAccessible is the address of a DLL import, not the GUID.
  if (FAILED(::AccessibleObjectFromWindow(control, OBJID_CLIENT, __uuidof(IAccessible),
                                          reinterpret_cast<void**>(&accessible)))) {
    return seen;
  }
  seen.found = true;
  VARIANT self;
  ::VariantInit(&self);
  self.vt = VT_I4;
  self.lVal = CHILDID_SELF;
  BSTR name = nullptr;
  if (accessible->get_accName(self, &name) == S_OK && name != nullptr) {
    seen.name = name;
    ::SysFreeString(name);
  }
  long left = 0, top = 0, width = 0, height = 0;
  if (accessible->accLocation(&left, &top, &width, &height, self) == S_OK) {
    seen.place = {left, top, left + width, top + height};
  }
  accessible->Release();
  return seen;
}

TEST(Win32WindowTest, ControlsHaveAccessibleNamesAtTheirPlaces) {
  const HRESULT com = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  ASSERT_TRUE(SUCCEEDED(com));
  {
    TRecordingForm form(DefaultFileSystem());
    ASSERT_TRUE(form.Create(SW_SHOWNOACTIVATE));
    HDC screen = ::GetDC(nullptr);
    const int dpi = ::GetDeviceCaps(screen, LOGPIXELSY);
    ::ReleaseDC(nullptr, screen);
    POINT client = {0, 0};
    ::ClientToScreen(form.Handle(), &client);
    struct {
      HWND control;
      const wchar_t* name;
      const wchar_t* shown;  // its caption, as the design has it
      ui::TControlPlace place;
    } cases[] = {
        {form.Edit1, L"From", L"", ui::kEdit1},
        {form.SpeedButton1, L"Choose the source file", L"......", ui::kSpeedButton1},
        {form.CheckBox1, L"Target is the source", L"=", ui::kCheckBox1},
        {form.Edit2, L"To", L"", ui::kEdit2},
        {form.SpeedButton2, L"Choose the target file", L"......", ui::kSpeedButton2},
        {form.ProgressBar1, L"Progress", L"", ui::kProgressBar1},
        {form.Button1, L"Convert", L"Convert", ui::kButton1},
        {form.SpeedButton3, L"Info", L"?", ui::kSpeedButton3},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.place.name);
      const TAccessibleSeen seen = Accessible(c.control);
      ASSERT_TRUE(seen.found);
      EXPECT_EQ(seen.name, c.name);
      EXPECT_EQ(Text(c.control), c.shown);
      // Where a screen reader is told the control is: its client area where it shows, the
      // design's place scaled to the screen (the check box's last column is cut off under Edit2).
      RECT inside;
      ::GetClientRect(c.control, &inside);
      ::MapWindowPoints(c.control, nullptr, reinterpret_cast<POINT*>(&inside), 2);
      EXPECT_TRUE(::EqualRect(&seen.place, &inside));
      RECT shown;
      ::GetWindowRect(c.control, &shown);
      EXPECT_EQ(shown.left - client.x, ::MulDiv(c.place.left, dpi, 96));
      EXPECT_EQ(shown.top - client.y, ::MulDiv(c.place.top, dpi, 96));
      EXPECT_EQ(shown.bottom - shown.top, ::MulDiv(c.place.height, dpi, 96));
      if (c.control != form.CheckBox1) {
        EXPECT_EQ(shown.right - shown.left, ::MulDiv(c.place.width, dpi, 96));
      }
    }
  }
  ::CoUninitialize();
}

TEST(Win32WindowTest, WindowIsAtTheDesignsPlaceWholeOnTheScreen) {
  TRecordingForm form(DefaultFileSystem());
  ASSERT_TRUE(form.Create(SW_SHOWNOACTIVATE));
  RECT frame;
  ::GetWindowRect(form.Handle(), &frame);
  MONITORINFO monitor = {};
  monitor.cbSize = sizeof monitor;
  ASSERT_TRUE(
      ::GetMonitorInfoW(::MonitorFromWindow(form.Handle(), MONITOR_DEFAULTTONEAREST), &monitor));
  const RECT& work = monitor.rcWork;
  EXPECT_TRUE(frame.left >= work.left && frame.top >= work.top && frame.right <= work.right &&
              frame.bottom <= work.bottom);
  // The design's corner, in the screen's pixels at any scale, where the window fits there.
  const int width = frame.right - frame.left;
  EXPECT_EQ(frame.left, ui::kFormLeft + width <= work.right ? ui::kFormLeft : work.right - width);
  EXPECT_EQ(frame.top, ui::kFormTop);
}

TEST(Win32WindowTest, EnterAndSpacePressTheFocusedConvert) {
  struct {
    const char* name;
    UINT key;
    bool on_convert;  // the focus on Convert, else in the source box
    bool pressed;
  } cases[] = {
      {"Enter on Convert", VK_RETURN, true, true},
      {"Space on Convert", VK_SPACE, true, true},
      {"Enter in the source box: nothing", VK_RETURN, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TRecordingForm form(DefaultFileSystem());
    ASSERT_TRUE(form.Create(SW_SHOW));
    HWND focus = c.on_convert ? form.Button1 : form.Edit1;
    ::SetFocus(focus);
    ASSERT_EQ(::GetFocus(), focus);
    const UINT scan = ::MapVirtualKeyW(c.key, MAPVK_VK_TO_VSC);
    ::PostMessageW(focus, WM_KEYDOWN, c.key, 1 | (scan << 16));
    ::PostMessageW(focus, WM_KEYUP, c.key, 1 | (scan << 16) | 0xC0000000u);
    // As the program's message loop carries them out.
    MSG message;
    while (::PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      win32::DispatchForWindow(form.Handle(), message);
    }
    // Both boxes empty: a press of Convert ends with the run's message.
    if (c.pressed) {
      ASSERT_EQ(form.notices.size(), 1u);
      EXPECT_EQ(form.notices.front(), "file extension must be LAY, IMI or IMG");
    } else {
      EXPECT_TRUE(form.notices.empty());
    }
  }
}

// The message boxes open on this thread, by caption.
BOOL CALLBACK CollectBoxes(HWND window, LPARAM boxes) {
  wchar_t name[16] = L"";
  ::GetClassNameW(window, name, 16);
  if (std::wstring(name) == L"#32770" && ::IsWindowVisible(window)) {
    reinterpret_cast<std::vector<HWND>*>(boxes)->push_back(window);
  }
  return TRUE;
}

std::vector<HWND> OpenBoxes() {
  std::vector<HWND> boxes;
  ::EnumThreadWindows(::GetCurrentThreadId(), CollectBoxes, reinterpret_cast<LPARAM>(&boxes));
  return boxes;
}

// Whether the screen shows one colour only in `place`, as in a box left unpainted.
bool OneColourOnScreen(const RECT& place) {
  const int width = place.right - place.left;
  const int height = place.bottom - place.top;
  if (width <= 0 || height <= 0) return true;
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  HBITMAP bitmap = ::CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ old = ::SelectObject(memory, bitmap);
  ::BitBlt(memory, 0, 0, width, height, screen, place.left, place.top, SRCCOPY);
  ::SelectObject(memory, old);
  BITMAPINFO info = {};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  std::vector<std::uint32_t> pixels(static_cast<std::size_t>(width) * height);
  const int rows = ::GetDIBits(memory, bitmap, 0, height, pixels.data(), &info, DIB_RGB_COLORS);
  ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);
  if (rows != height) return true;
  for (std::uint32_t pixel : pixels) {
    if ((pixel & 0xFFFFFF) != (pixels.front() & 0xFFFFFF)) return false;
  }
  return true;
}

// The Info box open, and Convert pressed from the window: the run's message opens over it.
struct TBoxOverBox {
  HWND convert = nullptr;
  int ticks = 0;
  bool second_seen = false;
  RECT first = {};
  RECT second = {};
  std::wstring second_title;
  bool second_one_colour = true;
};
TBoxOverBox* box_over_box = nullptr;

void CALLBACK LookAtTwoBoxes(HWND, UINT, UINT_PTR timer, DWORD) {
  TBoxOverBox& test = *box_over_box;
  const std::vector<HWND> boxes = OpenBoxes();
  if (boxes.size() < 2 || ++test.ticks < 10) return;  // time to be painted
  ::KillTimer(nullptr, timer);
  for (HWND box : boxes) {
    RECT frame;
    ::GetWindowRect(box, &frame);
    if (Text(box) == L"Info") {
      test.first = frame;
    } else {
      test.second_seen = true;
      test.second = frame;
      test.second_title = Text(box);
      test.second_one_colour = OneColourOnScreen(frame);
    }
  }
  for (HWND box : boxes) {
    if (Text(box) != L"Info") ::PostMessageW(box, WM_COMMAND, IDOK, 0);
  }
}

void CALLBACK PressConvertOverTheInfoBox(HWND, UINT, UINT_PTR timer, DWORD) {
  const std::vector<HWND> boxes = OpenBoxes();
  if (boxes.empty()) return;
  ::KillTimer(nullptr, timer);
  HWND info = boxes.front();
  ::SetTimer(nullptr, 0, 20, LookAtTwoBoxes);
  // The run's message box waits in a loop of its own inside this call.
  ::SendMessageW(box_over_box->convert, BM_CLICK, 0, 0);
  ::PostMessageW(info, WM_COMMAND, IDOK, 0);
}

TEST(Win32WindowTest, BoxOpenedOverABoxIsPaintedApartFromIt) {
  // A window closed by an earlier test asked the message loop to end; a box would end at once.
  DropQuit();
  TBoxOverBox test;
  box_over_box = &test;
  {
    win32::TForm1 form(::GetModuleHandleW(nullptr));
    ASSERT_TRUE(form.Create(SW_SHOWNOACTIVATE));
    ::SetWindowTextW(form.Edit1, L"x.txt");
    test.convert = form.Button1;
    ::SetTimer(nullptr, 0, 20, PressConvertOverTheInfoBox);
    ::SendMessageW(form.SpeedButton3, BM_CLICK, 0, 0);
  }
  box_over_box = nullptr;
  DropQuit();
  ASSERT_TRUE(test.second_seen);
  EXPECT_EQ(test.second_title, L"Error");
  RECT both;
  EXPECT_FALSE(::IntersectRect(&both, &test.first, &test.second))
      << test.second.left << "," << test.second.top << " over " << test.first.left << ","
      << test.first.top;
  EXPECT_FALSE(test.second_one_colour);
}

}  // namespace
}  // namespace kvt
