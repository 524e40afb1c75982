// The Win32 window driven in process: clicks and keys that arrive while a run goes are dropped
// rather than carried out after it, the run shows a busy cursor, and a deliberate click after the
// run converts again.
#include <windows.h>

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

}  // namespace
}  // namespace kvt
