// SPDX-License-Identifier: MIT
// The commands the command line runs, once its options are parsed.
#ifndef KVT_CLI_COMMANDS_H_
#define KVT_CLI_COMMANDS_H_

#include <string>
#include <vector>

#include "cli.h"
#include "file_system.h"
#include "options.h"
#include "walker.h"

namespace kvt::cli_detail {

bool ConvertAll(const TOptions& options, TCliOutput& output, TFileSystem& fs);

class TStatusLine;

// --check: one line per file on standard output, "KIND SIZE BLOCKS CHECKSUM FILE". With
// `status`, each file checked moves the command's status line.
bool CheckAll(TWalker& walker, TCliOutput& output, TFileSystem& fs, TStatusLine* status);

// --recover: puts back each file whose in-place conversion was cut off, and says for each what
// it found. Returns whether every file is now whole.
bool RecoverAll(const std::vector<std::string>& files, TCliOutput& output, TFileSystem& fs);

}  // namespace kvt::cli_detail

#endif  // KVT_CLI_COMMANDS_H_
