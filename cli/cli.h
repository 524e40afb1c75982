// SPDX-License-Identifier: MIT
// kvtconvert, the command-line converter: parses the arguments, runs the engine on each file,
// prints its messages and returns the exit status.
#ifndef KVT_CLI_CLI_H_
#define KVT_CLI_CLI_H_

#include <cstddef>
#include <functional>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "file_system.h"

namespace kvt {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // some file was not converted
inline constexpr int kExitUsage = 2;

struct TCliStreams {
  std::ostream& out;
  std::ostream& err;
  bool err_is_terminal = false;  // a progress bar is drawn only on a terminal
  // Whether the terminal takes the escape that clears to the end of the line; without it the bar
  // is rubbed out with blanks.
  bool err_takes_escapes = true;
  // Whether standard output is a terminal too, presumably the same: a line written there rubs out
  // the bar first, as a message on standard error does.
  bool out_is_terminal = false;
  // The width of standard error's terminal in columns, asked each time the status line is drawn
  // (the window may be resized meanwhile); 0 or none when it cannot be told.
  std::function<std::size_t()> err_columns{};
};

// The program's output. A write that fails (a closed pipe, a full disk) is remembered and said on
// standard error where that still works; it never ends a batch, and makes the exit status 1.
class TCliOutput {
 public:
  explicit TCliOutput(const TCliStreams& streams) : streams_(streams) {}
  // A line on standard output; on the terminal of the bar, the bar is rubbed out first.
  void Out(const std::string& text);
  // A message on standard error; a progress bar drawn is rubbed out first.
  void Err(const std::string& text);
  // Draws `line` as the progress bar, over the one drawn before. With `columns`, the terminal's
  // width: what rubs out a longer line before stops short of its last column.
  void DrawBar(std::string line, std::size_t columns = 0);
  void ClearBar();
  bool err_is_terminal() const { return streams_.err_is_terminal; }
  bool err_takes_escapes() const { return streams_.err_takes_escapes; }
  std::size_t err_columns() const { return streams_.err_columns ? streams_.err_columns() : 0; }
  bool failed() const { return failed_; }
  // Whether standard output takes JSON Lines (--json) rather than the plain lines of --check.
  bool json() const { return json_; }
  void set_json(bool json) { json_ = json; }

 private:
  // Called with the lock held.
  void WriteLocked(std::ostream& stream, const std::string& text, const char* name, bool& broken);
  void ClearBarLocked();

  const TCliStreams& streams_;
  std::mutex mutex_;
  bool failed_ = false;
  bool json_ = false;
  bool out_broken_ = false;
  bool err_broken_ = false;
  std::size_t bar_width_ = 0;  // bytes: the widest bar drawn since it was last rubbed out
};

// `args` excludes the program name. Files are reached through `fs`.
int RunCli(const std::vector<std::string>& args, const TCliStreams& streams,
           TFileSystem& fs = DefaultFileSystem());

}  // namespace kvt

#endif  // KVT_CLI_CLI_H_
