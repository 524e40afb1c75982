// SPDX-License-Identifier: MIT
#include "console_windows.h"

#include <windows.h>
// windows.h first: shellapi.h relies on its types.
#include <shellapi.h>

#include <algorithm>
#include <optional>
#include <streambuf>

#include "windows_text.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
// Defined here for SDK headers that lack the flag, so that the mode calls below compile with them
// too.
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace kvt {

// Index 0 is the program name, so the copy starts at 1. When the command line cannot be split the
// list is empty, the same result as for a command without arguments.
std::vector<std::string> WideArguments() {
  std::vector<std::string> args;
  int count = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (argv == nullptr) return args;
  for (int i = 1; i < count; ++i) args.push_back(WideToUtf8(argv[i]));
  ::LocalFree(argv);
  return args;
}

namespace {

// How many bytes at the end of `text` begin a UTF-8 sequence that has not been written in full
// yet; they wait for the rest.
std::size_t IncompleteTail(const std::string& text) {
  // Walks back over at most four bytes to the last lead byte and compares the length it announces
  // with the bytes present. A text ending in E2 82 gives 2, since E2 announces three bytes; once
  // AC follows, it gives 0.
  std::size_t back = 0;
  while (back < text.size() && back < 4) {
    auto byte = static_cast<unsigned char>(text[text.size() - 1 - back]);
    ++back;
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    return length > back ? back : 0;
  }
  return 0;
}

}  // namespace

// No put area is set, so all output arrives through overflow or xsputn and gathers in `pending_`
// until a flush or the destructor. The handle is borrowed and is not closed here.
class TConsoleOutput::TBuffer : public std::streambuf {
 public:
  explicit TBuffer(HANDLE handle) : handle_(handle) {
    DWORD mode = 0;
    // GetConsoleMode succeeds only on a console handle, which is what tells a console from a file
    // or a pipe.
    console_ = handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE &&
               ::GetConsoleMode(handle_, &mode) != 0;
    if (!console_) return;
    old_mode_ = mode;
    escapes_ = (mode & ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0 ||
               ::SetConsoleMode(handle_, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING) != 0;
  }
  ~TBuffer() override {
    // The text goes out before the old mode is restored, because escapes still pending need the
    // mode set above. Nothing can complete a cut sequence any more, so the tail is written too.
    Flush(true);
    if (console_ && old_mode_) ::SetConsoleMode(handle_, *old_mode_);
  }

  bool console() const { return console_; }
  bool escapes() const { return escapes_; }
  std::size_t columns() const {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!console_ || !::GetConsoleScreenBufferInfo(handle_, &info)) return 0;
    // Both edges are inclusive: 0 to 79 makes 80 columns.
    return static_cast<std::size_t>(info.srWindow.Right - info.srWindow.Left + 1);
  }

 protected:
  int_type overflow(int_type c) override {
    if (!traits_type::eq_int_type(c, traits_type::eof())) pending_ += traits_type::to_char_type(c);
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* data, std::streamsize size) override {
    pending_.append(data, static_cast<std::size_t>(size));
    return size;
  }
  int sync() override {
    Flush(false);
    return 0;
  }

 private:
  void Flush(bool all) {
    // Without a usable handle the text is dropped, so that `pending_` does not grow.
    if (pending_.empty() || handle_ == nullptr || handle_ == INVALID_HANDLE_VALUE) {
      pending_.clear();
      return;
    }
    if (!console_) {
      WriteBytes(pending_);
      pending_.clear();
      return;
    }
    std::size_t keep = all ? 0 : IncompleteTail(pending_);
    std::string text = pending_.substr(0, pending_.size() - keep);
    pending_.erase(0, pending_.size() - keep);
    std::optional<std::wstring> wide = Utf8ToWide(text);
    // The streams carry UTF-8; should a byte that is not slip through, it is shown as U+FFFD
    // rather than the whole text being lost.
    std::wstring shown = wide ? *wide : Replaced(text);
    const wchar_t* data = shown.data();
    std::size_t left = shown.size();
    while (left > 0) {
      DWORD written = 0;
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 8192));
      // A call may take less than the chunk, so the loop advances by what was written; stopping at
      // zero keeps it from spinning forever.
      if (!::WriteConsoleW(handle_, data, chunk, &written, nullptr) || written == 0) break;
      data += written;
      left -= written;
    }
  }

  void WriteBytes(const std::string& bytes) {
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
      DWORD written = 0;
      DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1 << 20));
      if (!::WriteFile(handle_, data, chunk, &written, nullptr) || written == 0) break;
      data += written;
      left -= written;
    }
  }

  // With flags 0 the conversion substitutes invalid bytes instead of failing. The first call only
  // measures, the second fills.
  static std::wstring Replaced(const std::string& text) {
    const int size = static_cast<int>(text.size());
    const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(std::max(length, 0)), L'\0');
    if (length > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), length);
    return wide;
  }

  HANDLE handle_;
  bool console_ = false;
  bool escapes_ = false;
  std::optional<DWORD> old_mode_;
  std::string pending_;
};

// `buffer_` must stay declared before `stream_`, which uses it from construction until its own
// destruction.
TConsoleOutput::TConsoleOutput(TStandardStream which)
    : buffer_(std::make_unique<TBuffer>(
          ::GetStdHandle(which == TStandardStream::kOut ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE))),
      stream_(buffer_.get()) {}

TConsoleOutput::~TConsoleOutput() { stream_.flush(); }

bool TConsoleOutput::is_console() const { return buffer_->console(); }
bool TConsoleOutput::takes_escapes() const { return buffer_->escapes(); }
std::size_t TConsoleOutput::columns() const { return buffer_->columns(); }

}  // namespace kvt
