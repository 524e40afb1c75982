// SPDX-License-Identifier: MIT
#include "commands.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "examine.h"
#include "journal.h"
#include "messages.h"
#include "sink.h"
#include "status_line.h"
#include "trust.h"

namespace kvt::cli_detail {
namespace {

// What --check finds beside a file of a conversion of it.
struct TLeftOver {
  bool cut_off = false;  // a conversion of it was cut off: a sealed journal lies beside it
  // Why the journal beside it was not read: a name that another user may have put there
  // (TRefusal::kUntrusted...), or one that another run holds.
  TRefusal refusal = TRefusal::kNone;
};

// Whether a conversion of `file` (open as `opened`) was cut off: a sealed journal lies beside it.
// A journal that is not sealed was cut off before the file changed, or kept once the file was
// converted: the file is whole either way. The journal is judged as a conversion would judge it:
// one that its maker could not have written the file with is not read, nor followed as a link.
TLeftOver CutOff(const std::string& file, TFile& opened, TFileSystem& fs) {
  TOpenResult found = OpenTrustedLeftover(fs, JournalPath(file), false, &opened);
  if (!found.file) {
    if (found.refusal != TRefusal::kNone) return {false, found.refusal};
    return {!IsNotFound(found.error)};
  }
  TFileCloser journal(std::move(found.file));
  // The verdict a conversion, or --recover, would reach: a journal it discards says the file is
  // whole.
  std::optional<TFileIdentity> identity = opened.Identity();
  if (!identity) return {true};
  try {
    TJournalCheck check = CheckJournal(*journal, identity->index, SizeOrThrow(opened), opened);
    return {check.state != TJournalState::kUnsealed};
  } catch (const TIoError&) {
    return {true};
  }
}

}  // namespace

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
    TLeftOver left = CutOff(file, *closer, fs);
    if (left.refusal != TRefusal::kNone) {
      // Not read, so the file may be whole or not: it is not said to be either.
      sink.Report(file, "not checked: " +
                            RefusalWords({TNoticeKind::nkCannotOpen, file, TFileOperation::kOpen, 0,
                                          left.refusal, JournalPath(file)}));
      all_hold = false;
      continue;
    }
    if (left.cut_off) {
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
      output.Out(file.substr(file.size() - 3) + " " + std::to_string(seen.size) + " " +
                 std::to_string(seen.blocks) + " " + checksum + " " + Printable(file) + "\n");
    } catch (const TIoError& e) {
      sink.Report(file, IoErrorLine(e));
      all_hold = false;
    }
  }
  for (const std::string& file : walker.wrong_case()) {
    TCliSink(output, file, false)
        .Report(file, "not checked: file extension must be LAY, IMI or IMG");
    all_hold = false;
  }
  return all_hold && walker.ok();
}

}  // namespace kvt::cli_detail
