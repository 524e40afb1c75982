// SPDX-License-Identifier: MIT
// Every name a run makes or reads beside a file, in one place, so that each part of the program
// recognises the program's own files by one rule:
//   FILE-kvtjournal    the rollback journal of FILE converted in place (journal.h)
//   TARGET-kvtpartial  the converted file being written, renamed to TARGET once complete
//   FILE~              the backup of FILE (FILE + the suffix of --backup), with its temporary
//                      name FILE~-kvtpartial until it is complete
//   the record         named by --record, anywhere
// All of them are made new and exclusively, and one found already is trusted only under the
// rule of trust.h. docs/PROTOCOL.md tells what each run does with each of them.
#ifndef KVT_ENGINE_FILE_NAMES_H_
#define KVT_ENGINE_FILE_NAMES_H_

#include <string>

namespace kvt {

// The journal of the file at `path`: beside it, named after it.
std::string JournalPath(const std::string& path);

// The temporary name a run into `target` writes under (after symbolic links were followed).
std::string TemporaryPath(const std::string& target);

}  // namespace kvt

#endif  // KVT_ENGINE_FILE_NAMES_H_
