// SPDX-License-Identifier: MIT
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "cli.h"
#include "commands.h"
#include "messages.h"
#include "options.h"
#include "version.h"

namespace kvt {
namespace {

using cli_detail::ConvertAll;
using cli_detail::kProgram;
using cli_detail::OptionHelp;
using cli_detail::Parse;
using cli_detail::RecoverAll;
using cli_detail::TOptions;

// The text of --help: what comes before the list of options, and after it.
constexpr char kUsage[] =
    "Usage: kvtconvert [-q] [-r] [-j N] [-b] [-p] [--record=FILE] [-O DIR] FILE...\n"
    "       kvtconvert [-q] [-p] -o TARGET SOURCE\n"
    "       kvtconvert --check [-r] FILE...\n"
    "       kvtconvert [-q] --recover FILE...\n"
    "Convert KVT 1.10 and 2.00 data files (.img, .imi, .lay) to the format Magellan accepts.\n"
    "\n"
    "Each FILE is converted in place. With -o, SOURCE is converted into TARGET, which is\n"
    "emptied and overwritten when it exists; SOURCE is left as it was. Converting a file that\n"
    "was converted already rewrites its header blocks once more.\n"
    "\n"
    "A conversion is all or nothing: in place, the original bytes of what it changes are kept\n"
    "in FILE-kvtjournal until the file is converted and on disk; into a target, the file is\n"
    "written as TARGET-kvtpartial and renamed to TARGET when complete. A run cut off by a\n"
    "crash, a kill or a power cut leaves the journal, and the next run that opens the file\n"
    "puts the file back as it was first. Ctrl-C stops a run the same way.\n"
    "\n";
// The options follow, from their table (OptionHelp).

constexpr char kUsageEnd[] =
    "\n"
    "Each file that is not converted is reported on one line of standard error, as\n"
    "'kvtconvert: FILE: WHAT: WHY'. Exit status: 0 when every file was converted, 1 when any\n"
    "was not (or a message could not be written), 2 for a usage error.\n";

}  // namespace

// Runs one command line from parsing to exit status. The branches only set `status`, so each ends
// at the same check of the output below.
int RunCli(const std::vector<std::string>& args, const TCliStreams& streams, TFileSystem& fs) {
  TCliOutput output(streams);
  int status = kExitOk;
  try {
    TOptions options;
    // A parse error is tested first: the options are looked at only after a parse that gave none.
    if (std::optional<std::string> error = Parse(args, options, fs)) {
      output.Err(std::string(kProgram) + ": " + *error + "\n" +
                 "Try 'kvtconvert --help' for more information.\n");
      status = kExitUsage;
    } else if (options.help) {
      output.Out(std::string(kUsage) + OptionHelp() + kUsageEnd);
    } else if (options.version) {
      output.Out(std::string(kProgram) + " " + KVT_VERSION + "\n");
    } else if (output.set_json(options.json); options.recover) {
      // The initializer of this `if` has already handed the JSON choice to the output, ahead of
      // both this branch and ConvertAll below.
      if (!RecoverAll(options.files, output, fs)) status = kExitFailed;
    } else if (!ConvertAll(options, output, fs)) {
      status = kExitFailed;
    }
  } catch (const std::bad_alloc&) {
    // Reached by an allocation that failed in parsing, in building the help text or in a command
    // that let it through. Files handled before it stay as the command left them, and the status
    // says failure.
    output.Err(std::string(kProgram) + ": out of memory\n");
    status = kExitFailed;
  }
  // Only a success is lowered here. If the text of --help could not be written, kExitOk becomes
  // kExitFailed; a usage error keeps kExitUsage even when its message was lost, so a caller can
  // still tell the two apart.
  if (status == kExitOk && output.failed()) status = kExitFailed;
  return status;
}

}  // namespace kvt
