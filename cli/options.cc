// SPDX-License-Identifier: MIT
#include "options.h"

#include <exception>
#include <string>

#include "conversion.h"
#include "journal.h"
#include "messages.h"

namespace kvt::cli_detail {

std::optional<std::string> Parse(const std::vector<std::string>& args, TOptions& options,
                                 TFileSystem& fs) {
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      options.files.push_back(arg);
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg == "-q" || arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "-r" || arg == "--recursive") {
      options.recursive = true;
    } else if (arg == "-j" || arg == "--jobs" || arg.rfind("--jobs=", 0) == 0 ||
               (arg.rfind("-j", 0) == 0 && arg[1] == 'j')) {
      std::string count;
      if (arg == "-j" || arg == "--jobs") {
        if (i + 1 == args.size()) return "option '" + Printable(arg) + "' needs a number";
        count = args[++i];
      } else {
        count = arg.substr(arg[1] == '-' ? 7 : 2);
      }
      std::size_t used = 0;
      unsigned long jobs = 0;
      try {
        jobs = std::stoul(count, &used);
      } catch (const std::exception&) {
        used = 0;
      }
      if (used == 0 || used != count.size() || count[0] == '-' || jobs == 0 || jobs > 1024) {
        return "invalid number of jobs '" + Printable(count) + "' (1 to 1024)";
      }
      options.jobs = jobs;
    } else if (arg == "-O" || arg == "--output-dir") {
      if (i + 1 == args.size() || args[i + 1].empty()) {
        return "option '" + Printable(arg) + "' needs a DIR";
      }
      options.output_dir = args[++i];
    } else if (arg.rfind("--output-dir=", 0) == 0 || arg.rfind("-O", 0) == 0) {
      options.output_dir = arg.substr(arg[1] == '-' ? 13 : 2);
      if (options.output_dir->empty()) return "option '-O' needs a DIR";
    } else if (arg == "-b" || arg == "--backup") {
      options.backup = "~";
    } else if (arg.rfind("--backup=", 0) == 0) {
      options.backup = arg.substr(9);
    } else if (arg == "--force") {
      options.force = true;
    } else if (arg.rfind("--record=", 0) == 0) {
      options.record = arg.substr(9);
      if (options.record->empty()) return "option '--record' needs a FILE";
    } else if (arg == "--check") {
      options.check = true;
    } else if (arg == "--recover") {
      options.recover = true;
    } else if (arg == "--help") {
      options.help = true;
    } else if (arg == "--version") {
      options.version = true;
    } else if (arg == "-o" || arg == "--output") {
      if (i + 1 == args.size() || args[i + 1].empty()) {
        return "option '" + Printable(arg) + "' needs a TARGET";
      }
      if (options.output) return "option '-o' given twice";
      options.output = args[++i];
    } else if (arg.rfind("--output=", 0) == 0 || arg.rfind("-o", 0) == 0) {
      if (options.output) return "option '-o' given twice";
      options.output = arg.substr(arg[1] == '-' ? 9 : 2);
      if (options.output->empty()) return "option '-o' needs a TARGET";
    } else if (fs.IdentityOf(arg)) {
      return "unknown option '" + Printable(arg) +
             "'; to convert the file of that name, put '--' " + "before it or write './" +
             Printable(arg) + "'";
    } else {
      return "unknown option '" + Printable(arg) + "'";
    }
  }
  if (options.help || options.version) return std::nullopt;
  if (options.files.empty()) return "no file given";
  if (options.output && options.files.size() != 1) return "-o takes exactly one SOURCE";
  if (options.output && (options.recursive || options.check || options.output_dir)) {
    return "-o cannot be combined with -r, -O or --check";
  }
  if (options.output_dir && options.check) return "-O cannot be combined with --check";
  if (options.backup) {
    if (options.output || options.output_dir || options.check || options.recover) {
      return "-b goes with converting in place only, not with -o, -O, --check or --recover";
    }
    // The backup lies beside its file: a suffix that names another folder would put it
    // elsewhere, and one that gives it a known extension would have it converted by -r.
    const std::string& suffix = *options.backup;
    if (suffix.empty() ||
        suffix.find_first_of(kSeparator == '/' ? "/" : "/\\") != std::string::npos) {
      return "invalid backup suffix '" + Printable(suffix) + "' (not empty, no folder separator)";
    }
    if (SourceKindOf("file.img" + suffix) || SourceKindOf("file" + suffix)) {
      return "invalid backup suffix '" + Printable(suffix) +
             "': a backup's name must not end in .img, .imi or .lay";
    }
    // Nor may it take the name of a file the program makes beside a file (its journal, or the
    // temporary file of a target): the backup would be written over that file, or be taken for
    // it by the next run.
    for (const std::string& own : {JournalPath(""), TemporaryPath("")}) {
      if (suffix.size() >= own.size() &&
          suffix.compare(suffix.size() - own.size(), own.size(), own) == 0) {
        return "invalid backup suffix '" + Printable(suffix) +
               "': a backup's name must not end in " + own + ", a name of the program's own files";
      }
    }
  } else if (options.force) {
    return "--force goes with -b only";
  }
  if (options.record &&
      (options.output || options.output_dir || options.check || options.recover)) {
    return "--record goes with converting in place only, not with -o, -O, --check or --recover";
  }
  if (options.output && options.recover) return "--recover takes no -o";
  return std::nullopt;
}

}  // namespace kvt::cli_detail
