// SPDX-License-Identifier: MIT
// Wildcards on the command line. A Unix shell expands `*.img` before the program starts; cmd.exe
// and PowerShell hand it over as it is, so on Windows the program expands it itself, the way a
// Unix shell would.
#ifndef KVT_CLI_WILDCARDS_H_
#define KVT_CLI_WILDCARDS_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "file_system.h"

namespace kvt {

// Lists the names in a folder ("" is the current one), "." and ".." left out; nothing when the
// folder cannot be read.
using TListFolder = std::function<std::optional<std::vector<std::string>>(const std::string&)>;

struct TExpandedArguments {
  std::vector<std::string> args;
  std::vector<std::string> unmatched;  // patterns that named no file, in the order given
  bool has_files = false;              // `args` still names a file
};

// Whether `name` matches `pattern`, in which "*" stands for any run of characters and "?" for
// one character (not one byte of UTF-8). Case counts unless `ignore_case` is given, as Windows
// matches names (letters A to Z; others as they are). A name that begins with "." is matched only
// by a pattern that begins with "." too, as a shell hides such names.
bool WildcardMatches(const std::string& pattern, const std::string& name, bool ignore_case = false);

// Replaces each file argument that holds "*" or "?" in its last part (after the last "\", "/" or
// the drive's ":") by the names in that folder that match it, sorted, each behind the folder part
// as written. Options and the value of -o are left alone; after "--" every argument is a file. A
// pattern that matches nothing is dropped from `args` and listed in `unmatched`. With
// `ignore_case`, names match as WildcardMatches says.
TExpandedArguments ExpandWildcards(const std::vector<std::string>& args,
                                   const TListFolder& list_folder, bool ignore_case = false);

// Lists folders through `fs`.
TListFolder FolderLister(TFileSystem& fs);

}  // namespace kvt

#endif  // KVT_CLI_WILDCARDS_H_
