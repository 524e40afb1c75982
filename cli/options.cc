// SPDX-License-Identifier: MIT
#include "options.h"

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "conversion.h"
#include "file_kinds.h"
#include "file_names.h"
#include "messages.h"

namespace kvt::cli_detail {

namespace {

// What follows an option.
enum class TArgument {
  kNone,
  kRequired,  // joined (-j4, --jobs=4) or the next argument (-j 4, --jobs 4)
  kOptional,  // only joined to the long form (--backup=SUFFIX); none with the short one
};

// The commands, as the options that take them tell them apart: converting in place, into one
// target (-o), into a folder (-O), checking, recovering. An option goes only with the commands of
// its row; which command a command line is, its options that make one tell (CommandOf).
enum : unsigned {
  kInPlace = 1,
  kIntoTarget = 2,
  kIntoDir = 4,
  kConvert = kInPlace | kIntoTarget | kIntoDir,
  kCheck = 8,
  kRecover = 16,
  kEvery = kConvert | kCheck | kRecover
};

// One option: its names, its argument, the commands that take it, what it means for them, and its
// lines in --help.
struct TOptionRow {
  char short_name;  // '\0' for none
  const char* long_name;
  TArgument argument;
  const char* argument_name;  // as --help shows it
  // Said when the argument is missing: "option '-j' needs a number".
  const char* needs;
  unsigned commands;
  // Takes the option's argument (nothing for one without); returns a usage error, if any.
  std::optional<std::string> (*apply)(TOptions& options, const std::optional<std::string>& value);
  // Its description in --help; a line break starts a line in the description's column.
  const char* help;
};

std::optional<std::string> Jobs(TOptions& options, const std::optional<std::string>& value) {
  const std::string& count = *value;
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
  return std::nullopt;
}

const TOptionRow kOptionRows[] = {
    {'o', "output", TArgument::kRequired, "TARGET", "a TARGET", kIntoTarget,
     [](TOptions& options, const std::optional<std::string>& value) -> std::optional<std::string> {
       if (value->empty()) return "option '-o' needs a TARGET";
       if (options.output) return "option '-o' given twice";
       // Where other tools read '-' as standard output, a file named '-' would surprise; the
       // converted bytes are written to a device only through its own name.
       if (*value == "-") {
         return "option '-o' takes no '-': standard output is not a TARGET (for a file named "
                "'-', write './-')";
       }
       options.output = value;
       return std::nullopt;
     },
     "convert SOURCE into TARGET (not '-': a device by its own name)"},
    {'r', "recursive", TArgument::kNone, "", "", kInPlace | kIntoDir | kCheck,
     [](TOptions& options, const std::optional<std::string>&) -> std::optional<std::string> {
       options.recursive = true;
       return std::nullopt;
     },
     "convert every .img, .imi and .lay file below each FILE that is a\n"
     "folder (symbolic links are not followed)"},
    {'O', "output-dir", TArgument::kRequired, "DIR", "a DIR", kIntoDir,
     [](TOptions& options, const std::optional<std::string>& value) -> std::optional<std::string> {
       if (value->empty()) return "option '-O' needs a DIR";
       options.output_dir = value;
       return std::nullopt;
     },
     "convert each file into DIR instead of in place, at the same place\n"
     "below DIR as below the folder named (a folder keeps its name, a\n"
     "file named goes to DIR itself); folders are made as needed, the\n"
     "sources are only read"},
    {'\0', "check", TArgument::kNone, "", "", kCheck,
     [](TOptions& options, const std::optional<std::string>&) -> std::optional<std::string> {
       options.check = true;
       return std::nullopt;
     },
     "change nothing; print for each file a line\n"
     "  KIND SIZE BLOCKS CHECKSUM FILE\n"
     "KIND is img, imi or lay; BLOCKS the header blocks a conversion\n"
     "would rewrite; CHECKSUM is 'holds' when the last word already holds\n"
     "the checksum of the words before it (as after a conversion), 'no'\n"
     "when it does not, '-' for a .lay file, which has none. This is strong\n"
     "evidence of an earlier conversion, not proof: nothing in the format\n"
     "marks a converted file. Exit status 0 when every .img and .imi file\n"
     "holds its checksum, 1 otherwise; over more than one file, a summary\n"
     "line on standard error"},
    {'b', "backup", TArgument::kOptional, "SUFFIX", "", kInPlace,
     [](TOptions& options, const std::optional<std::string>& value) -> std::optional<std::string> {
       options.backup = value.value_or("~");
       return std::nullopt;
     },
     "before a file is converted in place, keep its original bytes\n"
     "beside it as FILE~ (FILE followed by SUFFIX), with its mode and\n"
     "times; a file of that name is not replaced unless --force is given"},
    {'\0', "force", TArgument::kNone, "", "", kInPlace,
     [](TOptions& options, const std::optional<std::string>&) -> std::optional<std::string> {
       options.force = true;
       return std::nullopt;
     },
     "let -b replace a backup that exists"},
    {'\0', "again", TArgument::kNone, "", "", kConvert,
     [](TOptions& options, const std::optional<std::string>&) -> std::optional<std::string> {
       options.again = true;
       return std::nullopt;
     },
     "convert .img and .imi files whose last word holds the checksum of\n"
     "the words before it too; without it they are left as they are, as\n"
     "converted already (one file in 65,536 holds it by chance). A .lay\n"
     "file carries no such sign: keep a --record to convert each once"},
    {'\0', "record", TArgument::kRequired, "FILE", "a FILE", kInPlace,
     [](TOptions& options, const std::optional<std::string>& value) -> std::optional<std::string> {
       if (value->empty()) return "option '--record' needs a FILE";
       options.record = value;
       return std::nullopt;
     },
     "keep in FILE, before each file changes, what its conversion changes;\n"
     "run again with the same FILE (after a crash or a kill), the command\n"
     "skips the files that FILE shows converted, so that none is converted\n"
     "twice"},
    {'p', "preserve", TArgument::kOptional, "timestamps", "", kConvert,
     [](TOptions& options, const std::optional<std::string>& value) -> std::optional<std::string> {
       // The only attribute there is to keep: the mode and group are the source's already.
       if (value && *value != "timestamps") {
         return "invalid argument '" + Printable(*value) + "' for '--preserve' (only 'timestamps')";
       }
       options.keep_times = true;
       return std::nullopt;
     },
     "give each file converted (in place, or its target) the modification\n"
     "and access times its source had, rather than the time of the\n"
     "conversion"},
    {'\0', "ignore-case", TArgument::kNone, "", "", kConvert | kCheck,
     [](TOptions& options, const std::optional<std::string>&) -> std::optional<std::string> {
       options.ignore_case = true;
       return std::nullopt;
     },
     "take a file whose extension is a known one in another case (.IMG,\n"
     ".Imi) for a file of that kind, in a walk (-r) and named alike"},
    {'\0', "json", TArgument::kNone, "", "", kConvert | kCheck,
     [](TOptions& options, const std::optional<std::string>&) -> std::optional<std::string> {
       options.json = true;
       return std::nullopt;
     },
     "write on standard output one JSON object a line for each file (its\n"
     "path, its outcome, and with --check its kind, size, blocks and\n"
     "checksum), then one with the summary; messages stay on standard\n"
     "error"},
    {'\0', "manifest", TArgument::kRequired, "FILE", "a FILE", kConvert,
     [](TOptions& options, const std::optional<std::string>& value) -> std::optional<std::string> {
       if (value->empty()) return "option '--manifest' needs a FILE";
       options.manifest = value;
       return std::nullopt;
     },
     "add to FILE the SHA-256 of each file converted (in place, or its\n"
     "target), and to FILE.originals the SHA-256 it had before, under the\n"
     "name that holds those bytes (its backup with -b, its source with -o\n"
     "or -O), as 'sha256sum -c' checks them; on the disk before a file is\n"
     "said converted"},
    {'j', "jobs", TArgument::kRequired, "N", "a number", kConvert, Jobs,
     "convert N files at once (default: the number of processors), with N\n"
     "threads at most (a large file alone is read by several); each file\n"
     "is converted exactly as with -j 1"},
    {'q', "quiet", TArgument::kNone, "", "", kEvery,
     [](TOptions& options, const std::optional<std::string>&) -> std::optional<std::string> {
       options.quiet = true;
       return std::nullopt;
     },
     "draw no progress bar or status line, print no summary"},
    {'\0', "recover", TArgument::kNone, "", "", kRecover,
     [](TOptions& options, const std::optional<std::string>&) -> std::optional<std::string> {
       options.recover = true;
       return std::nullopt;
     },
     "only put back each FILE whose conversion was cut off"},
    {'h', "help", TArgument::kNone, "", "", kEvery,
     [](TOptions& options, const std::optional<std::string>&) -> std::optional<std::string> {
       options.help = true;
       return std::nullopt;
     },
     "show this help and exit"},
    {'V', "version", TArgument::kNone, "", "", kEvery,
     [](TOptions& options, const std::optional<std::string>&) -> std::optional<std::string> {
       options.version = true;
       return std::nullopt;
     },
     "show the version and exit"},
};

const TOptionRow* ShortOption(char name) {
  for (const TOptionRow& row : kOptionRows) {
    if (row.short_name == name) return &row;
  }
  return nullptr;
}

const TOptionRow* LongOption(const std::string& name) {
  for (const TOptionRow& row : kOptionRows) {
    if (name == row.long_name) return &row;
  }
  return nullptr;
}

// The commands of `commands`, as a usage message names them.
std::string CommandWords(unsigned commands) {
  std::vector<const char*> names;
  if ((commands & kConvert) == kConvert) {
    names.push_back("converting");
  } else {
    for (auto [command, name] : {std::pair<unsigned, const char*>{kInPlace, "converting in place"},
                                 {kIntoTarget, "-o"},
                                 {kIntoDir, "-O"}}) {
      if ((commands & command) != 0) names.push_back(name);
    }
  }
  if ((commands & kCheck) != 0) names.push_back("--check");
  if ((commands & kRecover) != 0) names.push_back("--recover");
  std::string words;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) words += i + 1 == names.size() ? " or " : ", ";
    words += names[i];
  }
  return words;
}

std::string Unknown(const std::string& arg, TFileSystem& fs) {
  if (fs.IdentityOf(arg)) {
    return "unknown option '" + Printable(arg) + "'; to convert the file of that name, put '--' " +
           "before it or write './" + Printable(arg) + "'";
  }
  return "unknown option '" + Printable(arg) + "'";
}

}  // namespace

std::string OptionHelp() {
  // The descriptions start in one column; an option too long for the space before it has its
  // description on the next line.
  constexpr std::size_t kColumn = 23;
  const std::string indent(kColumn, ' ');
  std::string text;
  auto add = [&](std::string names, const std::string& help) {
    text +=
        names.size() < kColumn ? names.append(kColumn - names.size(), ' ') : names + "\n" + indent;
    for (char c : help) {
      text += c;
      if (c == '\n') text += indent;
    }
    text += "\n";
  };
  for (const TOptionRow& row : kOptionRows) {
    std::string names = row.short_name != '\0' ? std::string("  -") + row.short_name + ", --"
                                               : std::string("      --");
    names += row.long_name;
    if (row.argument == TArgument::kRequired) names += std::string("=") + row.argument_name;
    if (row.argument == TArgument::kOptional) names += std::string("[=") + row.argument_name + "]";
    add(names, row.help);
  }
  add("      --", "end of options: every argument after it is a file");
  return text;
}

std::string BashCompletion() {
  // What follows an option, by the name --help gives its argument: a file, a folder, or a word
  // of the user's own (N, SUFFIX) for which nothing is offered.
  auto argument_words = [](const std::string& argument_name) -> std::string {
    if (argument_name == "DIR") return "compgen -d";
    if (argument_name == "TARGET" || argument_name == "FILE") return "compgen -f";
    return "";
  };
  std::string words;
  std::string cases;
  for (const TOptionRow& row : kOptionRows) {
    std::string names;
    if (row.short_name != '\0') names = std::string("-") + row.short_name;
    names += (names.empty() ? "--" : " --") + std::string(row.long_name);
    words += (words.empty() ? "" : " ") + names;
    if (row.argument != TArgument::kRequired) continue;
    std::string pattern = names;
    for (char& c : pattern) c = c == ' ' ? '|' : c;
    std::string command = argument_words(row.argument_name);
    cases += "    " + pattern + ")\n";
    if (!command.empty()) {
      cases += "      compopt -o filenames 2>/dev/null\n";
      cases += "      mapfile -t COMPREPLY < <(" + command + " -- \"$cur\")\n";
    }
    cases += "      return ;;\n";
  }
  words += " --";
  std::string kinds;
  for (const TFileKind& kind : kFileKinds) {
    kinds += " || $name == *" + std::string(kind.extension);
  }
  return "# bash completion for kvtconvert, made from its table of options when it was built.\n"
         "_kvtconvert() {\n"
         "  local cur=${COMP_WORDS[COMP_CWORD]} prev= word name\n"
         "  ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}\n"
         "  # bash splits --output=FILE at the \"=\"\n"
         "  if [[ $cur == = ]]; then\n"
         "    cur=\n"
         "  elif [[ $prev == = ]] && ((COMP_CWORD > 1)); then\n"
         "    prev=${COMP_WORDS[COMP_CWORD - 2]}\n"
         "  fi\n"
         "  COMPREPLY=()\n"
         "  local options_ended=\n"
         "  for word in \"${COMP_WORDS[@]:1:COMP_CWORD-1}\"; do\n"
         "    [[ $word == -- ]] && options_ended=1\n"
         "  done\n"
         "  if [[ -z $options_ended ]]; then\n"
         "    case $prev in\n" +
         cases +
         "    esac\n"
         "    if [[ $cur == -* ]]; then\n"
         "      mapfile -t COMPREPLY < <(compgen -W '" +
         words +
         "' -- \"$cur\")\n"
         "      return\n"
         "    fi\n"
         "  fi\n"
         "  # The files a command takes: those of the known kinds, and folders.\n"
         "  compopt -o filenames 2>/dev/null\n"
         "  while IFS= read -r name; do\n"
         "    if [[ -d $name" +
         kinds +
         " ]]; then COMPREPLY+=(\"$name\"); fi\n"
         "  done < <(compgen -f -- \"$cur\")\n"
         "}\n"
         "complete -F _kvtconvert kvtconvert\n";
}

namespace {

// The options given, each as first written, for the command to judge once it is known.
using TGiven = std::vector<std::pair<const TOptionRow*, std::string>>;

// Reads the arguments into `options` and `given`; returns the first usage error, if any.
std::optional<std::string> ReadArguments(const std::vector<std::string>& args, TOptions& options,
                                         TGiven& given, TFileSystem& fs) {
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // The argument of an option that takes one: joined to it, or the next argument. `shown` is
    // the option as written, for the messages.
    auto take = [&](const TOptionRow& row, const std::string& shown,
                    std::optional<std::string> joined) -> std::optional<std::string> {
      given.emplace_back(&row, shown);
      if (!joined && row.argument == TArgument::kRequired) {
        if (i + 1 == args.size()) return "option '" + Printable(shown) + "' needs " + row.needs;
        joined = args[++i];
        if (joined->empty() && row.apply != Jobs) {
          return "option '" + Printable(shown) + "' needs " + row.needs;
        }
      }
      return row.apply(options, joined);
    };
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      options.files.push_back(arg);
    } else if (arg == "--") {
      options_ended = true;
    } else if (arg[1] == '-') {
      std::size_t equals = arg.find('=');
      const TOptionRow* row = LongOption(arg.substr(2, equals - 2));
      if (row == nullptr) return Unknown(arg, fs);
      std::optional<std::string> joined;
      if (equals != std::string::npos) {
        if (row->argument == TArgument::kNone) {
          return "option '--" + std::string(row->long_name) + "' takes no argument";
        }
        joined = arg.substr(equals + 1);
      }
      if (auto error = take(*row, arg.substr(0, equals), joined)) return error;
    } else {
      // Short options may be bundled (-qr, -qj4): each letter is one, until one that takes an
      // argument takes the rest.
      for (std::size_t k = 1; k < arg.size(); ++k) {
        const TOptionRow* row = ShortOption(arg[k]);
        if (row == nullptr) {
          if (k == 1) return Unknown(arg, fs);
          // Letters after known ones: what looks like a name taken for options is told as such.
          if (fs.IdentityOf(arg)) return Unknown(arg, fs);
          return "unknown option '-" + Printable(std::string(1, arg[k])) + "' in '" +
                 Printable(arg) + "'";
        }
        std::string shown = std::string("-") + arg[k];
        if (row->argument == TArgument::kRequired) {
          std::optional<std::string> joined;
          if (k + 1 < arg.size()) joined = arg.substr(k + 1);
          if (auto error = take(*row, shown, joined)) return error;
          break;
        }
        if (auto error = take(*row, shown, std::nullopt)) return error;
      }
    }
  }
  return std::nullopt;
}

// Why `suffix` cannot name a backup, if it cannot.
std::optional<std::string> BackupSuffixError(const std::string& suffix) {
  // The backup lies beside its file: a suffix that names another folder would put it
  // elsewhere, and one that gives it a known extension would have it converted by -r.
  if (suffix.empty() ||
      suffix.find_first_of(kSeparator == '/' ? "/" : "/\\") != std::string::npos) {
    return "invalid backup suffix '" + Printable(suffix) + "' (not empty, no folder separator)";
  }
  // The words that the GNU tools take for a kind of backup (--backup=numbered): given here by
  // habit, they would make a.imgnumbered.
  for (const char* control :
       {"numbered", "existing", "simple", "none", "off", "t", "nil", "never"}) {
    if (suffix == control) {
      return "invalid backup suffix '" + suffix +
             "': it names a kind of backup in other tools; this one keeps one backup, FILE "
             "followed by SUFFIX (--backup=." +
             suffix + " for that name)";
    }
  }
  // In any case: with --ignore-case a walk would take a.img.IMG for a file to convert.
  if (SourceKindOf(Lower("file.img" + suffix)) || SourceKindOf(Lower("file" + suffix))) {
    return "invalid backup suffix '" + Printable(suffix) + "': a backup's name must not end in " +
           ExtensionList();
  }
  // Nor may it take the name of a file the program makes beside a file (its journal, or the
  // temporary file of a target): the backup would be written over that file, or be taken for
  // it by the next run.
  for (const std::string& own : {JournalPath(""), TemporaryPath("")}) {
    if (suffix.size() >= own.size() &&
        suffix.compare(suffix.size() - own.size(), own.size(), own) == 0) {
      return "invalid backup suffix '" + Printable(suffix) + "': a backup's name must not end in " +
             own + ", a name of the program's own files";
    }
  }
  return std::nullopt;
}

// Which options go together, and with how many files.
std::optional<std::string> CombinationError(const TOptions& options) {
  if (options.files.empty()) return "no file given";
  if (options.output && options.files.size() != 1) return "-o takes exactly one SOURCE";
  if (options.backup) {
    if (auto error = BackupSuffixError(*options.backup)) return error;
  } else if (options.force) {
    return "--force goes with -b only";
  }
  if (options.record && SourceKindOf(*options.record)) {
    return "invalid record '" + Printable(*options.record) + "': its name must not end in " +
           ExtensionList() + ", the names of files to convert";
  }
  return std::nullopt;
}

// A record that is one of the files named (by any name, a hard link among them) would be
// converted as it is written.
std::optional<std::string> RecordError(const TOptions& options, TFileSystem& fs) {
  if (!options.record) return std::nullopt;
  std::optional<TFileIdentity> record = fs.IdentityOf(*options.record);
  if (!record) return std::nullopt;
  for (const std::string& file : options.files) {
    if (fs.IdentityOf(file) == record) {
      return "invalid record '" + Printable(*options.record) + "': it is '" + Printable(file) +
             "', a file to convert";
    }
  }
  return std::nullopt;
}

// The command a command line is, by the options that make one, the first of these that was
// given: --recover, --check, -o, -O; converting in place without any. `shown` is how that option
// was typed (empty for none).
unsigned CommandOf(const TOptions& options, const TGiven& given, std::string& shown) {
  for (unsigned command : {kRecover, kCheck, kIntoTarget, kIntoDir}) {
    for (const auto& [row, typed] : given) {
      if (row->commands == command && (command != kCheck || options.check) &&
          (command != kRecover || options.recover)) {
        shown = typed;
        return command;
      }
    }
  }
  shown.clear();
  return kInPlace;
}

// An option that the command does not take is refused rather than left without effect, named as
// it was typed.
std::optional<std::string> CommandError(const TOptions& options, const TGiven& given) {
  std::string maker;
  const unsigned command = CommandOf(options, given, maker);
  for (const auto& [row, shown] : given) {
    if ((row->commands & command) != 0) continue;
    // Two options that each make a command of their own.
    if (row->commands == kIntoTarget || row->commands == kIntoDir || row->commands == kCheck ||
        row->commands == kRecover) {
      return "option '" + Printable(shown) + "' cannot be combined with '" + Printable(maker) + "'";
    }
    return "option '" + Printable(shown) + "' goes with " + CommandWords(row->commands) +
           " only, not with " + (maker.empty() ? std::string("converting in place") : maker);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Parse(const std::vector<std::string>& args, TOptions& options,
                                 TFileSystem& fs) {
  TGiven given;
  if (auto error = ReadArguments(args, options, given, fs)) return error;
  if (options.help || options.version) return std::nullopt;
  if (auto error = CombinationError(options)) return error;
  if (auto error = CommandError(options, given)) return error;
  return RecordError(options, fs);
}

}  // namespace kvt::cli_detail
