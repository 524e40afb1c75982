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
using cli_detail::Parse;
using cli_detail::RecoverAll;
using cli_detail::TOptions;

constexpr char kUsage[] =
    "Usage: kvtconvert [-q] [-r] [-j N] [-b] [--record=FILE] [-O DIR] FILE...\n"
    "       kvtconvert [-q] -o TARGET SOURCE\n"
    "       kvtconvert --check [-r] FILE...\n"
    "       kvtconvert --recover FILE...\n"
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
    "\n"
    "  -o, --output=TARGET  convert SOURCE into TARGET\n"
    "  -r, --recursive      convert every .img, .imi and .lay file below each FILE that is a\n"
    "                       folder (symbolic links are not followed)\n"
    "  -O, --output-dir=DIR convert each file into DIR instead of in place, at the same place\n"
    "                       below DIR as below the folder named (a folder keeps its name, a\n"
    "                       file named goes to DIR itself); folders are made as needed, the\n"
    "                       sources are only read\n"
    "      --check          change nothing; print for each file a line\n"
    "                         KIND SIZE BLOCKS CHECKSUM FILE\n"
    "                       KIND is img, imi or lay; BLOCKS the header blocks a conversion\n"
    "                       would rewrite; CHECKSUM is 'holds' when the last word already holds\n"
    "                       the checksum of the words before it (as after a conversion), 'no'\n"
    "                       when it does not, '-' for a .lay file, which has none. This is strong\n"
    "                       evidence of an earlier conversion, not proof: nothing in the format\n"
    "                       marks a converted file. Exit status 0 when every .img and .imi file\n"
    "                       holds its checksum, 1 otherwise\n"
    "  -b, --backup[=SUFFIX]\n"
    "                       before a file is converted in place, keep its original bytes\n"
    "                       beside it as FILE~ (FILE followed by SUFFIX), with its mode and\n"
    "                       times; a file of that name is not replaced unless --force is given\n"
    "      --force          let -b replace a backup that exists\n"
    "      --record=FILE    keep in FILE, before each file changes, what its conversion changes;\n"
    "                       run again with the same FILE (after a crash or a kill), the command\n"
    "                       skips the files that FILE shows converted, so that none is converted\n"
    "                       twice\n"
    "  -j, --jobs=N         convert N files at once (default: the number of processors); each\n"
    "                       file is converted exactly as with -j 1. The progress bar is drawn\n"
    "                       only with -j 1\n"
    "  -q, --quiet          draw no progress bar, print no summary\n"
    "      --recover        only put back each FILE whose conversion was cut off\n"
    "      --help           show this help and exit\n"
    "      --version        show the version and exit\n"
    "      --               end of options: every argument after it is a file\n"
    "\n"
    "Each file that is not converted is reported on one line of standard error, as\n"
    "'kvtconvert: FILE: WHAT: WHY'. Exit status: 0 when every file was converted, 1 when any\n"
    "was not (or a message could not be written), 2 for a usage error.\n";

}  // namespace

int RunCli(const std::vector<std::string>& args, const TCliStreams& streams, TFileSystem& fs) {
  TCliOutput output(streams);
  int status = kExitOk;
  try {
    TOptions options;
    if (std::optional<std::string> error = Parse(args, options, fs)) {
      output.Err(std::string(kProgram) + ": " + *error + "\n" +
                 "Try 'kvtconvert --help' for more information.\n");
      status = kExitUsage;
    } else if (options.help) {
      output.Out(kUsage);
    } else if (options.version) {
      output.Out(std::string(kProgram) + " " + KVT_VERSION + "\n");
    } else if (options.recover) {
      if (!RecoverAll(options.files, output, fs)) status = kExitFailed;
    } else if (!ConvertAll(options, output, fs)) {
      status = kExitFailed;
    }
  } catch (const std::bad_alloc&) {
    output.Err(std::string(kProgram) + ": out of memory\n");
    status = kExitFailed;
  }
  if (status == kExitOk && output.failed()) status = kExitFailed;
  return status;
}

}  // namespace kvt
