// SPDX-License-Identifier: MIT
// The Win32 window driven in process: clicks and keys that arrive while a run goes are dropped
// rather than carried out after it, the run shows a busy cursor, and a deliberate click after the
// run converts again; a file dropped from Explorer is taken as if picked for the source.
#include <windows.h>
// windows.h first: shlobj.h relies on its types.
#include <shlobj.h>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace kvt
