// SPDX-License-Identifier: MIT
// The commands the command line runs, once its options are parsed.
#ifndef KVT_CLI_COMMANDS_H_
#define KVT_CLI_COMMANDS_H_

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "cli.h"
#include "file_system.h"
#include "options.h"
#include "walker.h"

namespace kvt::cli_detail {

bool ConvertAll(const TOptions& options, TCliOutput& output, TFileSystem& fs);

class TStatusLine;

// What --check found, for its summary.
struct TCheckTally {
  std::size_t holding = 0;      // .img and .imi files whose last word holds their checksum
  std::size_t not_holding = 0;  // ... and those whose last word does not
  std::size_t without = 0;      // .lay files, which have none
  std::size_t not_checked = 0;  // files that could not be read, or not judged
};

// --check: one line per file on standard output, "KIND SIZE BLOCKS CHECKSUM FILE", counted in
// `tally`. With `status`, each file checked moves the command's status line. With
// `ignore_case`, an extension in another case gives the kind (KindOf).
bool CheckAll(TWalker& walker, TCliOutput& output, TFileSystem& fs, TStatusLine* status,
              TCheckTally& tally, bool ignore_case);

// The line on standard error that ends --check over more than one file.
std::string CheckSummaryLine(const TCheckTally& tally, std::chrono::steady_clock::time_point start);

// --recover: puts back each file whose in-place conversion was cut off, and says for each what
// it found. Returns whether every file is now whole.
bool RecoverAll(const std::vector<std::string>& files, TCliOutput& output, TFileSystem& fs);

}  // namespace kvt::cli_detail

#endif  // KVT_CLI_COMMANDS_H_
