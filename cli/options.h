// SPDX-License-Identifier: MIT
// The command line's options, and their parsing.
#ifndef KVT_CLI_OPTIONS_H_
#define KVT_CLI_OPTIONS_H_

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "file_system.h"

namespace kvt::cli_detail {

struct TOptions {
  std::vector<std::string> files;
  std::optional<std::string> output;
  bool quiet = false;
  bool recursive = false;
  bool check = false;
  std::optional<std::string> output_dir;
  std::size_t jobs = std::max(1u, std::thread::hardware_concurrency());
  std::optional<std::string> backup;  // the suffix of backups, when they are kept
  bool force = false;
  bool again = false;                   // convert files that look converted already
  std::optional<std::string> record;    // --record=FILE
  bool keep_times = false;              // -p, --preserve=timestamps
  bool ignore_case = false;             // --ignore-case: .IMG is taken as .img
  bool json = false;                    // --json: JSON Lines on standard output
  std::optional<std::string> manifest;  // --manifest=FILE
  bool recover = false;
  bool help = false;
  bool version = false;
};

// The list of options that --help shows.
std::string OptionHelp();

// A bash completion script for kvtconvert that offers every option of OptionHelp, files or
// folders after the options that take them, and otherwise folders and the files of known kinds.
std::string BashCompletion();

// Returns an error text for a usage error.
std::optional<std::string> Parse(const std::vector<std::string>& args, TOptions& options,
                                 TFileSystem& fs);

}  // namespace kvt::cli_detail

#endif  // KVT_CLI_OPTIONS_H_
