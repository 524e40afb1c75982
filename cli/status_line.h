// SPDX-License-Identifier: MIT
// The status line of a command over more than one file: one line on the terminal for the whole
// command, whatever the number of jobs. Files are converted as the walk finds them: until the
// walk has ended, it says how many it has found and how many are done; then how many files and
// bytes of the total are done, the rate, the time taken and an estimate of the time left.
#ifndef KVT_CLI_STATUS_LINE_H_
#define KVT_CLI_STATUS_LINE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "cli.h"

namespace kvt::cli_detail {

using TStatusClock = std::chrono::steady_clock;

// What the line shows, at one moment.
struct TStatusCounts {
  bool walking = true;      // the walk has not ended
  std::uint64_t files = 0;  // the files found by the walk
  std::uint64_t bytes = 0;  // their sizes
  std::uint64_t files_done = 0;
  std::uint64_t bytes_done = 0;  // of files done, and the part converted of files in progress
};

// The line for `counts`, `taken` into the command, in at most
// `columns` - 1 characters (a line that fills the last column makes some terminals start a new
// one). Less important parts are left out first, so that a narrow terminal gets a shorter line,
// never a wrapped one. Pure: no terminal, no clock.
std::string StatusText(const TStatusCounts& counts, TStatusClock::duration taken,
                       std::size_t columns);

// The counters of the line, which any thread may move, and the drawing, which one thread does
// (TStatusDrawer): the line is redrawn at most ten times a second, through the output's bar, so
// that a message written meanwhile rubs it out first and is never broken by it.
// The size of the file at `path`, as the line counts it: from one look at its name where the
// system tells sizes so (POSIX), else from the file opened for reading, holding nothing; 0 when
// neither tells.
std::uint64_t FileSizeOf(TFileSystem& fs, const std::string& path);

class TStatusLine {
 public:
  using TClockFunction = std::function<TStatusClock::time_point()>;
  // `columns` tells the terminal's width each time the line is drawn (it may change); 0 when it
  // cannot be told.
  TStatusLine(TCliOutput& output, std::function<std::size_t()> columns,
              TClockFunction clock = TStatusClock::now);

  // The walk found one more file, of `bytes`.
  void Found(std::uint64_t bytes) {
    files_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }
  // The walk ended: the totals are known.
  void Walked() { walking_.store(false, std::memory_order_release); }
  // More bytes of a file in progress were converted.
  void Advance(std::uint64_t bytes) { bytes_done_.fetch_add(bytes, std::memory_order_relaxed); }
  // `files` more are done (converted, failed or skipped), with the rest of their bytes.
  void Done(std::uint64_t files, std::uint64_t bytes) {
    files_done_.fetch_add(files, std::memory_order_relaxed);
    bytes_done_.fetch_add(bytes, std::memory_order_relaxed);
  }

  TStatusCounts Counts() const;

  // For the drawer: draws the line, unless it was drawn less than a tenth of a second ago.
  void Tick();
  // For the drawer: rubs the line out, for good.
  void End();

 private:
  TCliOutput& output_;
  std::function<std::size_t()> columns_;
  TClockFunction clock_;
  TStatusClock::time_point start_;
  std::atomic<bool> walking_{true};
  std::atomic<std::uint64_t> files_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::atomic<std::uint64_t> files_done_{0};
  std::atomic<std::uint64_t> bytes_done_{0};
  // The drawer's own.
  std::optional<TStatusClock::time_point> drawn_;  // when the line was last drawn
};

// The one thread that draws a status line: draws it at once, then every tenth of a second until
// it goes, and then rubs it out. Starting the thread may fail (the system's limit on threads):
// the command then goes on without a line.
class TStatusDrawer {
 public:
  explicit TStatusDrawer(TStatusLine& line);
  ~TStatusDrawer();
  TStatusDrawer(const TStatusDrawer&) = delete;
  TStatusDrawer& operator=(const TStatusDrawer&) = delete;

 private:
  TStatusLine& line_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace kvt::cli_detail

#endif  // KVT_CLI_STATUS_LINE_H_
