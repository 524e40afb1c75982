// SPDX-License-Identifier: MIT
#include "commands.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

#include "examine.h"
#include "json_lines.h"
#include "messages.h"
#include "sink.h"
#include "status_line.h"

namespace kvt::cli_detail {

// --check: one line per file on standard output, "KIND SIZE BLOCKS CHECKSUM FILE".
bool CheckAll(TWalker& walker, TCliOutput& output, TFileSystem& fs, TStatusLine* status,
              TCheckTally& tally, bool ignore_case) {
  bool all_hold = true;
  for (TName name; walker.Next(name);) {
    const std::string& file = name.path;
    TCliSink sink(output, file, false);
    if (status != nullptr) {
      // One look more at the file, made only for the line.
      sink.status = status;
      sink.size = FileSizeOf(fs, file);
      status->Found(sink.size);
    }
    // However the file ends, it is done with when this pass of the loop is.
    struct TFinisher {
      TCliSink& sink;
      ~TFinisher() { sink.Finish(); }
    } finisher{sink};
    std::optional<TSourceKind> kind = KindOf(file, ignore_case);
    if (!kind) {
      if (SourceKindOf(Lower(file))) {
        sink.Report(file, "not checked: " + WrongCaseWords(file));
      } else {
        sink.ShowNotice({TNoticeKind::nkBadExtension, file});
      }
      JsonOutcome(output, file, "not checked", sink.reason());
      ++tally.not_checked;
      all_hold = false;
      continue;
    }
    TOpenResult opened = fs.OpenForReading(file);
    if (!opened.file) {
      sink.ShowNotice(
          {TNoticeKind::nkCannotOpen, file, TFileOperation::kOpen, opened.error, opened.refusal});
      JsonOutcome(output, file, "not checked", sink.reason());
      ++tally.not_checked;
      all_hold = false;
      continue;
    }
    TFileCloser closer(std::move(opened.file));
    TLeftovers left = InspectLeftovers(file, *closer, *kind, fs);
    if (left.state == TLeftovers::kNotRead) {
      // Not read, so the file may be whole or not: it is not said to be either.
      sink.Report(file, "not checked: " +
                            RefusalWords({TNoticeKind::nkCannotOpen, file, TFileOperation::kOpen, 0,
                                          left.refusal, JournalPath(file)}));
      JsonOutcome(output, file, "not checked", sink.reason());
      ++tally.not_checked;
      all_hold = false;
      continue;
    }
    if (left.state == TLeftovers::kCutOff) {
      // A conversion of the file was cut off: what is there now is neither state. --check
      // changes nothing, so the rollback is left to --recover or the next conversion.
      sink.Report(file,
                  "not checked: a conversion of it was cut off; 'kvtconvert --recover' "
                  "puts it back as it was");
      JsonOutcome(output, file, "not checked", sink.reason());
      ++tally.not_checked;
      all_hold = false;
      continue;
    }
    try {
      TExamination seen = ExamineFile(*closer, *kind);
      std::string checksum = *kind == skLay ? "-" : seen.checksum_holds ? "holds" : "no";
      if (*kind == skImg && !seen.checksum_holds) all_hold = false;
      ++(*kind == skLay ? tally.without : seen.checksum_holds ? tally.holding : tally.not_holding);
      if (output.json()) {
        JsonChecked(output, file, std::string(FileKindOf(Lower(file))->extension.substr(1)),
                    seen.size, seen.blocks, *kind == skLay ? "" : checksum);
        continue;
      }
      // The row of its kind, found by the extension in lower case (--ignore-case).
      output.Out(std::string(FileKindOf(Lower(file))->extension.substr(1)) + " " +
                 std::to_string(seen.size) + " " + std::to_string(seen.blocks) + " " + checksum +
                 " " + Printable(file) + "\n");
    } catch (const TIoError& e) {
      sink.Report(file, IoErrorLine(e));
      JsonOutcome(output, file, "not checked", sink.reason());
      ++tally.not_checked;
      all_hold = false;
    }
  }
  if (status != nullptr) status->Walked();
  for (const std::string& file : walker.wrong_case()) {
    TCliSink(output, file, false).Report(file, "not checked: " + WrongCaseWords(file));
    JsonOutcome(output, file, "not checked", "not checked: " + WrongCaseWords(file));
    ++tally.not_checked;
    all_hold = false;
  }
  return all_hold && walker.ok();
}

std::string CheckSummaryLine(const TCheckTally& tally,
                             std::chrono::steady_clock::time_point start) {
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", took.count());
  return std::string(kProgram) + ": " + std::to_string(tally.holding) +
         " holding their checksum, " + std::to_string(tally.not_holding) + " not holding it, " +
         std::to_string(tally.without) + " without one (.lay), " +
         std::to_string(tally.not_checked) + " not checked, in " + seconds + " s\n";
}

}  // namespace kvt::cli_detail
