// SPDX-License-Identifier: MIT
// The command line's side of a Windows console: the arguments as the user typed them, and output
// streams that show every character whatever the console's code page.
#ifndef KVT_CLI_CONSOLE_WINDOWS_H_
#define KVT_CLI_CONSOLE_WINDOWS_H_

#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace kvt {

// The program's arguments, program name left out, taken from the wide command line and made
// UTF-8: the narrow argv holds them in the ANSI code page, which has no room for most names and
// maps some to look-alikes of other files.
std::vector<std::string> WideArguments();

enum class TStandardStream { kOut, kErr };

// An output stream on standard output or standard error that takes UTF-8. On a console it writes
// through WriteConsoleW, so that each character shows as it is; redirected to a file or a pipe it
// writes the UTF-8 bytes unchanged.
class TConsoleOutput {
 public:
  explicit TConsoleOutput(TStandardStream which);
  ~TConsoleOutput();  // flushes, and gives the console back its mode
  TConsoleOutput(const TConsoleOutput&) = delete;
  TConsoleOutput& operator=(const TConsoleOutput&) = delete;

  std::ostream& stream() { return stream_; }
  // Whether the stream is a console (and so may show a progress bar).
  bool is_console() const;
  // Whether the console takes virtual-terminal sequences (Windows 10 and later; it is asked to).
  // Without them a line is rewritten with a carriage return and blanks.
  bool takes_escapes() const;
  // The width of the console's window in columns; 0 when it is no console.
  std::size_t columns() const;

 private:
  class TBuffer;
  std::unique_ptr<TBuffer> buffer_;
  std::ostream stream_;
};

}  // namespace kvt

#endif  // KVT_CLI_CONSOLE_WINDOWS_H_
