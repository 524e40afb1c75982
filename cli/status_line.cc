// SPDX-License-Identifier: MIT
#include "status_line.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "messages.h"

namespace kvt::cli_detail {
namespace {

// Measures, words and draws the progress of a command over many files. Working threads move the
// atomic counters of TStatusLine; Tick copies them through Counts, has StatusText word them for
// the terminal's width and hands the line to the output. TStatusDrawer calls Tick once itself,
// then from its own thread at this interval, and clears the line only after that thread has ended.
constexpr std::chrono::milliseconds kRedrawEvery{100};

// Sizes in the units of 1000 that disk makers and rsync, pv or dd show.
struct TUnit {
  double size;
  const char* name;
};

// Picks the largest unit that `bytes` reaches: 1,500,000 gets MB and is shown as 1.5. Below 1000,
// zero included, it is plain bytes, which Amount prints without a decimal.
TUnit UnitFor(double bytes) {
  static constexpr TUnit kUnits[] = {{1e12, "TB"}, {1e9, "GB"}, {1e6, "MB"}, {1e3, "kB"}};
  for (const TUnit& unit : kUnits) {
    if (bytes >= unit.size) return unit;
  }
  return {1, "B"};
}

// The unit comes from the caller, so that two amounts can be shown in the same one.
std::string Amount(double bytes, const TUnit& unit) {
  char text[32];
  std::snprintf(text, sizeof text, unit.size == 1 ? "%.0f" : "%.1f", bytes / unit.size);
  return text;
}

// "M:SS", or "H:MM:SS" from an hour on.
std::string Clock(double seconds) {
  // Negative time is taken as 0, since converting it to an unsigned type is undefined. 3725
  // seconds give "1:02:05".
  auto whole = static_cast<std::uint64_t>(seconds < 0 ? 0 : seconds);
  char text[32];
  if (whole >= 3600) {
    std::snprintf(text, sizeof text, "%llu:%02u:%02u",
                  static_cast<unsigned long long>(whole / 3600),
                  static_cast<unsigned>(whole / 60 % 60), static_cast<unsigned>(whole % 60));
  } else {
    std::snprintf(text, sizeof text, "%u:%02u", static_cast<unsigned>(whole / 60),
                  static_cast<unsigned>(whole % 60));
  }
  return text;
}

std::string Joined(const std::vector<std::string>& parts, bool program) {
  std::string line = program ? std::string(kProgram) + ": " : std::string();
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) line += ", ";
    line += parts[i];
  }
  return line;
}

}  // namespace

std::string StatusText(const TStatusCounts& counts, TStatusClock::duration taken,
                       std::size_t columns) {
  // Each form leaves out more than the one before; the first that fits is shown.
  std::vector<std::pair<std::vector<std::string>, bool>> forms;
  if (counts.walking) {
    // Files are converted as the walk finds them: what is done so far, against no total yet.
    std::string found = std::to_string(counts.files) + " found";
    if (counts.files_done == 0) {
      forms = {{{"finding files: " + found}, true},
               {{"finding files: " + found}, false},
               {{found}, false}};
    } else {
      std::string done = std::to_string(counts.files_done) + " done";
      std::string amount;
      if (counts.bytes_done > 0) {
        TUnit unit = UnitFor(static_cast<double>(counts.bytes_done));
        amount = Amount(static_cast<double>(counts.bytes_done), unit) + " " + unit.name;
      }
      std::string elapsed = Clock(std::chrono::duration<double>(taken).count()) + " elapsed";
      auto form = [](std::vector<std::string> parts) {
        // Parts that are not known yet are empty strings; dropping them keeps Joined from writing
        // stray commas.
        std::erase(parts, std::string());
        return parts;
      };
      forms = {{form({"finding files: " + found, done, amount, elapsed}), true},
               {form({"finding files: " + found, done, amount}), true},
               {form({found, done, amount}), false},
               {{found, done}, false},
               {{found}, false}};
    }
  } else {
    // A file's size may have grown since it was found.
    std::uint64_t files = std::max(counts.files, counts.files_done);
    // Raising the total to what is done keeps the fraction below from passing 1: 120 bytes done of
    // 100 found shows as 120 of 120.
    std::uint64_t bytes = std::max(counts.bytes, counts.bytes_done);
    const double seconds = std::chrono::duration<double>(taken).count();
    std::string done =
        std::to_string(counts.files_done) + " of " + std::to_string(files) + " files";
    std::string amounts;
    if (bytes > 0) {
      // The total chooses the unit for both amounts, so early progress reads "0.1 of 5.0 GB".
      TUnit unit = UnitFor(static_cast<double>(bytes));
      amounts = Amount(static_cast<double>(counts.bytes_done), unit) + " of " +
                Amount(static_cast<double>(bytes), unit) + " " + unit.name;
    }
    // The rate and what is left, from the average since the files began: the first second is
    // too short to tell either.
    std::string rate;
    std::string left;
    if (seconds >= 1) {
      if (bytes > 0) {
        double per_second = static_cast<double>(counts.bytes_done) / seconds;
        TUnit unit = UnitFor(per_second);
        rate = Amount(per_second, unit) + " " + unit.name + "/s";
      }
      // Progress goes by bytes, or by files when every size found is 0.
      double part = bytes > 0 ? static_cast<double>(counts.bytes_done) / static_cast<double>(bytes)
                    : files > 0
                        ? static_cast<double>(counts.files_done) / static_cast<double>(files)
                        : 0;
      // Assumes the rest goes at the average speed so far: a quarter done in 30 seconds gives 30 *
      // 0.75 / 0.25 = 90, "1:30 left". A part of 0 would divide by zero, and at 1 nothing is left.
      if (part > 0 && part < 1) left = Clock(seconds * (1 - part) / part) + " left";
    }
    std::string elapsed = Clock(std::chrono::duration<double>(taken).count()) + " elapsed";
    auto form = [](std::vector<std::string> parts) {
      std::erase(parts, std::string());
      return parts;
    };
    forms = {{form({done, amounts, rate, elapsed, left}), true},
             {form({done, amounts, elapsed, left}), true},
             {form({done, amounts, left}), true},
             {form({done, amounts, left}), false},
             {form({done, left}), false},
             {{done}, false}};
  }
  // An unknown width counts as 80, giving room for 79; without that case, 0 - 1 would wrap round
  // to a huge unsigned number.
  const std::size_t room = (columns == 0 ? 80 : columns) - 1;
  for (const auto& [parts, program] : forms) {
    std::string line = Joined(parts, program);
    if (line.size() <= room) return line;
  }
  // Even the shortest form is too wide, so it is cut.
  return Joined(forms.back().first, false).substr(0, room);
}

std::uint64_t FileSizeOf(TFileSystem& fs, const std::string& path) {
  std::optional<std::uint64_t> size;
  // The file is opened only when the look at its name succeeded without telling a size; if that
  // look failed, the answer is 0 at once.
  if (!fs.IdentityAndSizeOf(path, size) || size) return size.value_or(0);
  TOpenResult opened = fs.OpenForReading(path);
  if (!opened.file) return 0;
  TFileCloser file(std::move(opened.file));
  TIoResult told = file->Size();
  return told.ok() ? told.value : 0;
}

// `start_` calls the member `clock_`, as the parameter has been moved from by then. This relies on
// `clock_` being declared before `start_`.
TStatusLine::TStatusLine(TCliOutput& output, std::function<std::size_t()> columns,
                         TClockFunction clock)
    : output_(output), columns_(std::move(columns)), clock_(std::move(clock)), start_(clock_()) {}

TStatusCounts TStatusLine::Counts() const {
  TStatusCounts counts;
  // Read first: once it says the walk ended, the totals read after it are whole.
  counts.walking = walking_.load(std::memory_order_acquire);
  // These loads are not one snapshot: workers may move a counter between two of them, so the
  // numbers can be slightly out of step.
  counts.files = files_.load(std::memory_order_relaxed);
  counts.bytes = bytes_.load(std::memory_order_relaxed);
  counts.files_done = files_done_.load(std::memory_order_relaxed);
  counts.bytes_done = bytes_done_.load(std::memory_order_relaxed);
  return counts;
}

void TStatusLine::Tick() {
  TStatusClock::time_point now = clock_();
  // `drawn_` is empty before the first call, which therefore draws at once.
  if (drawn_ && now - *drawn_ < kRedrawEvery) return;
  TStatusCounts counts = Counts();
  // Without a width function the width is 0, unknown.
  const std::size_t columns = columns_ ? columns_() : 0;
  output_.DrawBar(StatusText(counts, now - start_, columns), columns);
  drawn_ = now;
}

void TStatusLine::End() { output_.ClearBar(); }

TStatusDrawer::TStatusDrawer(TStatusLine& line) : line_(line) {
  // Drawn before the thread exists, so `drawn_` is never touched by two threads at once and needs
  // no lock.
  line_.Tick();
  try {
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      // False means the interval passed without a stop. The lock is released while drawing, so the
      // destructor can set `stop_` without waiting for the terminal.
      while (!wake_.wait_for(lock, kRedrawEvery, [this] { return stop_; })) {
        lock.unlock();
        line_.Tick();
        lock.lock();
      }
    });
  } catch (const std::system_error&) {
    // No thread to keep it true: the command goes on without the line.
    line_.End();
  }
}

TStatusDrawer::~TStatusDrawer() {
  {
    // Setting `stop_` under the mutex keeps the wake-up from falling between the thread's check
    // and its sleep, which would delay the end by one interval.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  // Joined before End, or a last Tick could draw the line again after it was cleared. The thread
  // is not joinable if it failed to start.
  if (thread_.joinable()) thread_.join();
  line_.End();
}

}  // namespace kvt::cli_detail
