// SPDX-License-Identifier: MIT
#include "commands.h"

#include "file_names.h"
#include "messages.h"
#include "sink.h"

namespace kvt::cli_detail {

// Rolls back interrupted conversions one file at a time, each with its own sink, so a TIoError on
// one file is reported and the loop goes on; only a sink that saw a failure makes the result
// false.
bool RecoverAll(const std::vector<std::string>& files, TCliOutput& output, TFileSystem& fs) {
  bool all_whole = true;
  for (const std::string& file : files) {
    TCliSink sink(output, file, false);
    try {
      switch (RecoverFile(file, sink, fs)) {
        case TRecovery::kNothing:
          sink.Say(file, "no interrupted conversion to roll back");
          break;
        case TRecovery::kRolledBack:  // said by the sink
        case TRecovery::kRefused:
          break;
      }
    } catch (const TIoError& e) {
      sink.Report(e.path().empty() ? file : e.path(),
                  IoErrorLine(e) + " (the journal is kept: try again)");
    }
    // A file with nothing to roll back was only told through Say, so it still counts as whole.
    if (sink.failed()) all_whole = false;
  }
  return all_whole;
}

}  // namespace kvt::cli_detail
