// SPDX-License-Identifier: MIT
#ifndef KVT_CLI_SINK_H_
#define KVT_CLI_SINK_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>

#include "cancel.h"
#include "cli.h"
#include "conversion.h"
#include "messages.h"
#include "status_line.h"

namespace kvt::cli_detail {

// Writes the run's messages to standard error, and a progress bar when that is a terminal; moves
// the command's status line, where there is one.
class TCliSink : public TConversionSink {
 public:
  // With `deferred`, lines are kept there, for the caller to print in the order of the names.
  TCliSink(TCliOutput& output, const std::string& source, bool bar, std::string* deferred = nullptr)
      : output_(output), source_(source), bar_(bar), deferred_(deferred) {}
  ~TCliSink() override {
    if (drawn_) output_.ClearBar();
  }

  void SetProgress(int position) override {
    int shown = position < 0 ? 0 : position > 100 ? 100 : position;
    if (status != nullptr && !finished_) {
      // The 1 that ends a run adds nothing. A file whose pass over it is through counts as done
      // then, not only once its whole batch is: the flushes that follow take little.
      if (shown == 100) {
        Finish();
      } else if (std::uint64_t reached = size / 100 * shown + size % 100 * shown / 100;
                 reached > advanced_) {
        status->Advance(reached - advanced_);
        advanced_ = reached;
      }
    }
    if (!bar_) return;
    // Positions only grow during a run; the 1 that ends it is not drawn, so that the last frame
    // shown is the finished one.
    if (drawn_ && shown < shown_) return;
    constexpr int kWidth = 30;
    int filled = shown * kWidth / 100;
    output_.DrawBar(std::string(kProgram) + ": [" + std::string(filled, '#') +
                    std::string(kWidth - filled, ' ') + "] " + std::to_string(shown) + "% " +
                    Printable(source_));
    drawn_ = true;
    shown_ = shown;
  }

  void ShowNotice(const TNotice& notice) override {
    if (notice.kind == TNoticeKind::nkLooksConverted) looks_converted_ = true;
    Report(notice.path, NoticeLine(notice));
  }

  void RolledBack(const std::string& path) override {
    Say(path, "rolled back an interrupted conversion: the file is as it was before it");
  }

  void Unprotected(const std::string& path, TUnprotected why) override {
    Say(path, why == TUnprotected::kNameTooLong
                  ? "warning: its name is too long for the name of a journal beside it: "
                    "converting without protection against a crash or a kill"
                  : "warning: its folder may not be written, so no journal or temporary file can "
                    "be kept there: converting without protection against a crash or a kill");
  }

  // A line that reports no failure.
  void Say(const std::string& path, const std::string& text) {
    std::string line =
        std::string(kProgram) + ": " + Printable(path) + ": " + Printable(text) + "\n";
    if (deferred_ != nullptr) {
      *deferred_ += line;
    } else {
      output_.Err(line);
    }
  }

  void Report(const std::string& path, const std::string& text) {
    Say(path, text);
    failed_ = true;
    reason_ = text;
  }

  // Reports what ended a run that was not converted.
  void ReportFailure(std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const TIoError& e) {
      // The line names the file the command was asked to convert, or its target; a file of the
      // program's own that failed (a journal, a temporary file, a backup, the record) is named
      // in the reason.
      if (e.path().empty() || e.path() == source_ || e.path() == target) {
        Report(e.path().empty() ? source_ : e.path(), IoErrorLine(e));
      } else {
        Report(source_, IoErrorLine(e, e.path()));
      }
    } catch (const TCancelled&) {
      Report(source_, "interrupted: the files were left as they were");
      put_back_ = true;
    } catch (const std::bad_alloc&) {
      Report(source_, "out of memory");
    } catch (const std::exception& e) {
      Report(source_, e.what());
    }
  }

  // The file is converted and on stable storage.
  void Converted() override { converted_ = true; }
  // Its target held its conversion already (-O run again after a cut): nothing was written.
  void AlreadyConverted() override { already_ = true; }

  // Converted, but what came after failed: said as a warning, since the file is converted.
  void Incomplete(std::exception_ptr error) override {
    try {
      std::rethrow_exception(error);
    } catch (const TIoError& e) {
      std::string what = IoErrorLine(e);
      if (!e.path().empty() && e.path() != source_) what += " (" + e.path() + ")";
      Say(source_, "warning: converted, but " + what);
    } catch (const std::exception& e) {
      Say(source_, std::string("warning: converted, but ") + e.what());
    }
  }

  // The run on the file ended, converted or not: the status line counts the file done, with the
  // bytes its progress had not told yet (once, however often it is told).
  void Finish() {
    if (status != nullptr && !finished_) status->Done(1, size > advanced_ ? size - advanced_ : 0);
    finished_ = true;
  }

  bool failed() const { return failed_; }
  bool converted() const { return converted_; }
  // Refused as converted already (TNoticeKind::nkLooksConverted).
  bool looks_converted() const { return looks_converted_; }
  bool already_converted() const { return already_; }
  // Stopped by a signal, its files put back as they were.
  bool put_back() const { return put_back_; }
  // What the last failure reported said, after the name.
  const std::string& reason() const { return reason_; }

  void Scanned(std::uint64_t size, std::uint64_t blocks) override { scanned = {size, blocks}; }
  // What the run read of its source: its size and the header blocks rewritten; none before.
  struct TScanned {
    std::uint64_t size = 0;
    std::uint64_t blocks = 0;
  };
  std::optional<TScanned> scanned;
  // --manifest: the SHA-256 of the source before its run and of its target after, where known.
  std::string hash_before, hash_after;

  // The target the file is converted into (the source itself in place), where there is one.
  std::string target;
  // The command's status line, if any, and the size of the file as the command found it.
  TStatusLine* status = nullptr;
  std::uint64_t size = 0;

 private:
  TCliOutput& output_;
  std::string source_;
  bool bar_;
  std::string* deferred_;
  bool drawn_ = false;
  int shown_ = 0;
  std::uint64_t advanced_ = 0;  // bytes told to the status line
  bool finished_ = false;       // counted done on the status line
  bool failed_ = false;
  bool converted_ = false;
  bool looks_converted_ = false;
  bool already_ = false;
  bool put_back_ = false;
  std::string reason_;
};

}  // namespace kvt::cli_detail

#endif  // KVT_CLI_SINK_H_
