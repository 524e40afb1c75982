// SPDX-License-Identifier: MIT
// The Win32 window driven in process: clicks and keys that arrive while a run goes are dropped
// rather than carried out after it, the run shows a busy cursor, and a deliberate click after the
// run converts again; a file dropped from Explorer is taken as if picked for the source, wherever
// it is dropped, and a drop of several is refused; the message boxes show paths as they are.
#include <windows.h>
// windows.h first: shlobj.h relies on its types.
#include <shlobj.h>

#include <gtest/gtest.h>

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
  // A window closed asks the message loop to end; the next box would take that for its own end.
  MSG quit;
  while (::PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {
  }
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

}  // namespace
}  // namespace kvt
