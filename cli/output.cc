// SPDX-License-Identifier: MIT
#include <algorithm>
#include <cerrno>
#include <mutex>
#include <ostream>
#include <string>

#include "cli.h"
#include "file_system.h"
#include "messages.h"

namespace kvt {

using cli_detail::kProgram;

// One message, one write under the lock: runs side by side never mix within a line.
void TCliOutput::Out(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (streams_.out_is_terminal) ClearBarLocked();
  WriteLocked(streams_.out, text, "standard output", out_broken_);
}

void TCliOutput::Err(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  ClearBarLocked();
  WriteLocked(streams_.err, text, "standard error", err_broken_);
}

void TCliOutput::DrawBar(std::string line, std::size_t columns) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A window made narrower since: blanks as wide as a line drawn before would run into the last
  // column, and the console would start a new line.
  if (columns > 0) bar_width_ = std::min(bar_width_, columns - 1);
  // What a longer line before left behind is rubbed out: with the escape where the terminal
  // takes it, with blanks otherwise.
  std::size_t width = line.size();
  if (width < bar_width_) {
    if (streams_.err_takes_escapes) {
      line += "\033[K";
    } else {
      line.append(bar_width_ - width, ' ');
    }
  }
  WriteLocked(streams_.err, "\r" + line, "standard error", err_broken_);
  bar_width_ = std::max(bar_width_, width);
}

void TCliOutput::ClearBar() {
  std::lock_guard<std::mutex> lock(mutex_);
  ClearBarLocked();
}

void TCliOutput::ClearBarLocked() {
  if (bar_width_ == 0) return;
  if (streams_.err_takes_escapes) {
    WriteLocked(streams_.err, "\r\033[K", "standard error", err_broken_);
  } else {
    // Back to the line's start, blanks over the widest line drawn, and back again.
    std::string blanks(bar_width_ + 2, ' ');
    blanks.front() = blanks.back() = '\r';
    WriteLocked(streams_.err, blanks, "standard error", err_broken_);
  }
  bar_width_ = 0;
}

void TCliOutput::WriteLocked(std::ostream& stream, const std::string& text, const char* name,
                             bool& broken) {
  if (broken) return;  // failed before, and said so then
  errno = 0;
  stream << text << std::flush;
  if (stream) return;
  broken = true;
  failed_ = true;
  int error = errno;
  // Said on standard error when that still works; the exit status says it in any case.
  if (&stream != &streams_.err && !err_broken_) {
    streams_.err << kProgram << ": " << name << ": write failed"
                 << (error != 0 ? ": " + SystemErrorReason(error) : std::string()) << "\n"
                 << std::flush;
  }
}

}  // namespace kvt
