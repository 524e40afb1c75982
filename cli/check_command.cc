// SPDX-License-Identifier: MIT
#include "commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "examine.h"
#include "messages.h"
#include "sink.h"
#include "status_line.h"

namespace kvt::cli_detail {

// --check: one line per file on standard output, "KIND SIZE BLOCKS CHECKSUM FILE".
bool CheckAll(TWalker& walker, TCliOutput& output, TFileSystem& fs, TStatusLine* status) {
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
    std::optional<TSourceKind> kind = SourceKindOf(file);
    if (!kind) {
      sink.ShowNotice({TNoticeKind::nkBadExtension, file});
      all_hold = false;
      continue;
    }
    TOpenResult opened = fs.OpenForReading(file);
    if (!opened.file) {
      sink.ShowNotice(
          {TNoticeKind::nkCannotOpen, file, TFileOperation::kOpen, opened.error, opened.refusal});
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
      all_hold = false;
      continue;
    }
    if (left.state == TLeftovers::kCutOff) {
      // A conversion of the file was cut off: what is there now is neither state. --check
      // changes nothing, so the rollback is left to --recover or the next conversion.
      sink.Report(file,
                  "not checked: a conversion of it was cut off; 'kvtconvert --recover' "
                  "puts it back as it was");
      all_hold = false;
      continue;
    }
    try {
      TExamination seen = ExamineFile(*closer, *kind);
      std::string checksum = *kind == skLay ? "-" : seen.checksum_holds ? "holds" : "no";
      if (*kind == skImg && !seen.checksum_holds) all_hold = false;
      output.Out(std::string(FileKindOf(file)->extension.substr(1)) + " " +
                 std::to_string(seen.size) + " " + std::to_string(seen.blocks) + " " + checksum +
                 " " + Printable(file) + "\n");
    } catch (const TIoError& e) {
      sink.Report(file, IoErrorLine(e));
      all_hold = false;
    }
  }
  if (status != nullptr) status->Walked();
  for (const std::string& file : walker.wrong_case()) {
    TCliSink(output, file, false)
        .Report(file, "not checked: file extension must be LAY, IMI or IMG");
    all_hold = false;
  }
  return all_hold && walker.ok();
}

}  // namespace kvt::cli_detail
