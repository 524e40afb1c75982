// SPDX-License-Identifier: MIT
#ifndef KVT_CLI_WALKER_H_
#define KVT_CLI_WALKER_H_

#include <algorithm>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cli.h"
#include "conversion.h"
#include "converted_files.h"
#include "file_system.h"
#include "messages.h"
#include "options.h"

namespace kvt::cli_detail {

// The last part of a path, trailing separators left out.
std::string LastName(std::string path);

// The kind of the file at `path` as the command takes it: by its extension, or with
// `ignore_case` (--ignore-case) by its extension in lower case.
inline std::optional<TSourceKind> KindOf(const std::string& path, bool ignore_case) {
  return SourceKindOf(ignore_case ? Lower(path) : path);
}

// The name a folder or file named keeps below DIR: its last name, or none for a folder that has
// none of its own ("." or "/").
std::string TopName(const std::string& file);

// One name a command works on.
struct TName {
  std::string path;
  // With --output-dir: where the file goes below DIR (the name of a folder named, then the path
  // below it; a file named, by its own name).
  std::string relative;
  std::size_t argument = 0;  // the argument it comes from
  bool named = false;        // given as an argument itself, not found in a folder
  std::size_t order = 0;     // its place among all the names, from 0
  // Found by a walk: what its folder listed it as, so that a file put in its place since (by
  // another user of the folder, say) is not converted.
  std::optional<TFileIdentity> expected{};
};

// What a command works on, name after name: the files named, and with -r every file of a known
// kind below each folder named, in name order. Folders are read as the walk reaches them, so that
// what is held at any time is the folders on the way down, never the whole tree. A folder reached
// a second time (arguments that overlap, a folder mounted twice) is not walked again: each file
// of one name is reached once. Names whose extension differs from a known one only in case are
// kept apart: the engine would refuse them, and they are listed at the end.
class TWalker {
 public:
  TWalker(const TOptions& options, TFileSystem& fs, TCliOutput& output)
      : options_(options), fs_(fs), output_(output) {}

  // The next name; false when there is none left. With `lines`, what the walk has to say goes
  // there, at the place of the next name, to be printed in the order of the names.
  bool Next(TName& name, std::map<std::size_t, std::string>* lines = nullptr) {
    lines_ = lines;
    for (;;) {
      if (levels_.empty()) {
        if (argument_ == options_.files.size()) return false;
        if (NextArgument(name)) return true;
        continue;
      }
      TLevel& level = levels_.back();
      if (level.at == level.entries.size()) {
        levels_.pop_back();
        continue;
      }
      const TFolderEntry& entry = level.entries[level.at++];
      std::string child = level.prefix + entry.name;
      std::string relative =
          level.relative.empty() ? entry.name : level.relative + kSeparator + entry.name;
      // Symbolic links are not followed: a link to a folder could lead out of the tree or round
      // in a loop, and a link to a file names a file that is reached under its own name. What
      // was listed is what is walked or converted: a link or another file or folder put in its
      // place since (in a folder that others may write) is not.
      std::optional<TFileIdentity> listed;
      if (entry.identity != TFileIdentity{}) listed = entry.identity;
      if (entry.type == TEntryType::kFolder) {
        if (avoided_ && (listed ? *listed == *avoided_ : fs_.IdentityOf(child) == avoided_)) {
          Say(std::string(kProgram) + ": " + Printable(child) +
              ": not walked: the files are converted into it\n");
          continue;
        }
        Enter(child, relative, nullptr, &entry.identity);
      } else if (entry.type == TEntryType::kFile) {
        if (KindOf(child, options_.ignore_case)) {
          name = {std::move(child), std::move(relative), argument_ - 1, false, order_++, listed};
          return true;
        }
        if (SourceKindOf(Lower(child))) wrong_case_.push_back(child);
      }
    }
  }

  // Whether every folder could be read.
  bool ok() const { return ok_; }
  // The walk does not enter the folder of `identity` where it finds it below a folder named (a
  // folder named is walked all the same).
  void Avoid(const TFileIdentity& identity) { avoided_ = identity; }
  const std::vector<std::string>& wrong_case() const { return wrong_case_; }
  std::size_t count() const { return order_ + wrong_case_.size(); }
  // Folders not walked again.
  std::size_t skipped() const { return skipped_; }

 private:
  struct TLevel {
    std::string prefix;  // the folder's path, ending in a separator
    std::string relative;
    std::vector<TFolderEntry> entries;  // in name order
    std::size_t at = 0;
  };

  // Takes the next argument: a file is a name of its own, a folder is entered.
  bool NextArgument(TName& name) {
    const std::string& file = options_.files[argument_++];
    std::string last = TopName(file);
    std::vector<TFolderEntry> entries;
    if (options_.recursive) {
      int error = fs_.ListFolder(file, entries);
      if (error == 0) {
        Enter(file, last, &entries);
        return false;
      }
      // A name of no known kind that is there but cannot be listed (a folder it may not read, a
      // path through one, an I/O error) is a folder that cannot be read, not a file of the wrong
      // kind.
      if (!SourceKindOf(Lower(file)) && !IsNotFound(error) && !IsNotFolder(error)) {
        Say(std::string(kProgram) + ": " + Printable(file) +
            ": cannot read the folder: " + SystemErrorReason(error) + "\n");
        ok_ = false;
        return false;
      }
    }
    name = {file, last.empty() ? file : last, argument_ - 1, true, order_++};
    return true;
  }

  // Reads the folder `path` (unless `read` holds its entries already) and walks it next. A
  // folder found in a walk comes with what its parent listed it as (`listed`; zero where the
  // system does not tell): it is read only if it is still that folder, and never through a link
  // put in its place. A folder named is read as its name leads, links followed.
  void Enter(const std::string& path, const std::string& relative,
             std::vector<TFolderEntry>* read = nullptr, const TFileIdentity* listed = nullptr) {
    std::optional<TFileIdentity> identity;
    if (listed != nullptr && *listed != TFileIdentity{}) {
      identity = *listed;
    } else {
      identity = fs_.IdentityOf(path);
    }
    if (identity) {
      if (!walked_.insert(*identity).second) {
        Say(std::string(kProgram) + ": " + Printable(path) +
            ": skipped: a folder this command walked already\n");
        ++skipped_;
        return;
      }
    }
    TLevel level;
    TRefusal refusal = TRefusal::kNone;
    if (read != nullptr) {
      level.entries = std::move(*read);
    } else if (int error = listed != nullptr
                               ? fs_.ListListedFolder(path, *listed, level.entries, refusal)
                               : fs_.ListFolder(path, level.entries)) {
      Say(std::string(kProgram) + ": " + Printable(path) +
          ": cannot read the folder: " + SystemErrorReason(error) + "\n");
      ok_ = false;
      return;
    }
    if (refusal != TRefusal::kNone) {
      Say(std::string(kProgram) + ": " + Printable(path) + ": not walked: " +
          Printable(
              RefusalWords({TNoticeKind::nkCannotOpen, path, TFileOperation::kOpen, 0, refusal})) +
          "\n");
      ok_ = false;
      return;
    }
    std::sort(level.entries.begin(), level.entries.end(),
              [](const TFolderEntry& a, const TFolderEntry& b) { return a.name < b.name; });
    level.prefix = path;
    if (level.prefix.empty() || (level.prefix.back() != '/' && level.prefix.back() != kSeparator)) {
      level.prefix += kSeparator;
    }
    level.relative = relative;
    levels_.push_back(std::move(level));
  }

  void Say(const std::string& line) {
    if (lines_ != nullptr) {
      (*lines_)[order_] += line;
    } else {
      output_.Err(line);
    }
  }

  const TOptions& options_;
  TFileSystem& fs_;
  TCliOutput& output_;
  std::map<std::size_t, std::string>* lines_ = nullptr;
  std::size_t argument_ = 0;
  std::vector<TLevel> levels_;
  std::unordered_set<TFileIdentity, TIdentityHash> walked_;
  std::optional<TFileIdentity> avoided_;
  std::vector<std::string> wrong_case_;
  std::size_t order_ = 0;
  std::size_t skipped_ = 0;
  bool ok_ = true;
};

}  // namespace kvt::cli_detail

#endif  // KVT_CLI_WALKER_H_
