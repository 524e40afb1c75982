// SPDX-License-Identifier: MIT
#include "cli.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include "cancel.h"
#include "conversion.h"
#include "examine.h"
#include "journal.h"
#include "trust.h"
#include "version.h"

namespace kvt {
namespace {

constexpr char kProgram[] = "kvtconvert";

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

// The length of the UTF-8 sequence that starts at text[i], or 0 when none does.
std::size_t Utf8Length(const std::string& text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  auto tail = [&](std::size_t k, unsigned char low, unsigned char high) {
    return k < text.size() && byte(k) >= low && byte(k) <= high;
  };
  unsigned char b = byte(i);
  if (b < 0x80) return 1;
  std::size_t n = b >= 0xC2 && b <= 0xDF   ? 2
                  : b >= 0xE0 && b <= 0xEF ? 3
                  : b >= 0xF0 && b <= 0xF4 ? 4
                                           : 0;
  if (n == 0) return 0;
  // The second byte's range excludes overlong forms, surrogates and code points past U+10FFFF.
  unsigned char low = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
  unsigned char high = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
  if (!tail(i + 1, low, high)) return 0;
  for (std::size_t k = i + 2; k < i + n; ++k) {
    if (!tail(k, 0x80, 0xBF)) return 0;
  }
  return n;
}

// The code point of the valid UTF-8 sequence of `n` bytes at text[i].
char32_t CodePoint(const std::string& text, std::size_t i, std::size_t n) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  if (n == 1) return byte(0);
  char32_t c = byte(0) & (0xFF >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (byte(k) & 0x3F);
  return c;
}

// C1 control characters, and the characters that reorder bidirectional text: shown raw, they
// could make a terminal act, or make a name read as another (an override turning
// "gpj.img" into "img.jpg").
bool IsHiddenFormatting(char32_t c) {
  return (c >= 0x80 && c <= 0x9F) || c == 0x061C || c == 0x200E || c == 0x200F ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// A file name or message as it may be shown on one line of a terminal. Names are UTF-8 on every
// platform (on Windows they are made so from the system's wide calls). Control characters (C0,
// DEL, C1), bidirectional formatting characters, and bytes that are not UTF-8, are written as
// escapes (\n, \t, \xFF, \u202E), so that a name with a newline cannot split a message or forge
// another. Anything else is shown as it is.
std::string Printable(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    std::size_t n = Utf8Length(text, i);
    if (n > 1 && IsHiddenFormatting(CodePoint(text, i, n))) {
      char escape[12];
      std::snprintf(escape, sizeof escape, "\\u%04X", static_cast<unsigned>(CodePoint(text, i, n)));
      out += escape;
      i += n;
      continue;
    }
    if (b >= 0x20 && b != 0x7F && n != 0) {
      out.append(text, i, n);
      i += n;
      continue;
    }
    if (b == '\n') {
      out += "\\n";
    } else if (b == '\t') {
      out += "\\t";
    } else {
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", b);
      out += hex;
    }
    ++i;
  }
  return out;
}

#if defined(_WIN32)
constexpr char kSeparator = '\\';
#else
constexpr char kSeparator = '/';
#endif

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
  std::optional<std::string> record;  // --record=FILE
  bool recover = false;
  bool help = false;
  bool version = false;
};

// Returns an error text for a usage error.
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

// The words for what failed. A script can tell which argument failed by the FILE part, which
// names the source or the target exactly as it was given.
const char* OperationWords(TFileOperation operation) {
  switch (operation) {
    case TFileOperation::kOpen:
      return "cannot open";
    case TFileOperation::kCreate:
      return "cannot create";
    case TFileOperation::kRead:
      return "read failed";
    case TFileOperation::kWrite:
      return "write failed";
    case TFileOperation::kSeek:
      return "seek failed";
    case TFileOperation::kSize:
      return "cannot get the size";
    case TFileOperation::kClose:
      return "close failed";
    case TFileOperation::kFlush:
      return "flush to disk failed";
    case TFileOperation::kTruncate:
      return "truncate failed";
    case TFileOperation::kRename:
      return "rename failed";
    case TFileOperation::kRemove:
      return "remove failed";
  }
  return "failed";
}

constexpr char kIsTheSource[] =
    "it is the source itself (to convert a file in place, leave out -o)";

// Why a name found beside a file, or on the way to it, is not trusted: another user who may write
// the folder could have put it there.
std::string DistrustWords(const TNotice& notice) {
  const char* why = "";
  switch (notice.refusal) {
    case TRefusal::kUntrustedLink:
      why = "it is a symbolic link";
      break;
    case TRefusal::kUntrustedType:
      why = "it is not a regular file";
      break;
    case TRefusal::kUntrustedLinks:
      why = "it has more than one name (a hard link)";
      break;
    case TRefusal::kUntrustedOwner:
      why = "it belongs to another user";
      break;
    case TRefusal::kUntrustedWritable:
      why = "others than its owner may write it";
      break;
    default:
      break;
  }
  std::string what = notice.leftover.empty() || notice.leftover == notice.path
                         ? std::string("it")
                         : "'" + notice.leftover + "' beside it";
  return what + " is not trusted: " + why + "; nothing was changed (remove it if it is yours)";
}

std::string RefusalWords(const TNotice& notice) {
  switch (notice.refusal) {
    case TRefusal::kHeld:
      return "in use by another run or program";
    case TRefusal::kReadOnly:
      return "read-only file";
    case TRefusal::kNotRegular:
      return "not a regular file";
    case TRefusal::kSameAsSource:
      return kIsTheSource;
    case TRefusal::kPseudoFile:
      return "not a regular file (a file of the kernel's pseudo file system)";
    case TRefusal::kExists:
      return "a file of that name exists (--force replaces it)";
    case TRefusal::kChanged:
      return "it changed since it was listed (another file, or a link, was put in its place)";
    case TRefusal::kUntrustedLink:
    case TRefusal::kUntrustedType:
    case TRefusal::kUntrustedLinks:
    case TRefusal::kUntrustedOwner:
    case TRefusal::kUntrustedWritable:
      return DistrustWords(notice);
    case TRefusal::kNone:
      break;
  }
  if (notice.error != 0) return SystemErrorReason(notice.error);
  return "cannot tell whether it is the source";
}

// One line on standard error per file not converted: "kvtconvert: FILE: WHAT: WHY".
std::string NoticeLine(const TNotice& notice) {
  if (notice.kind == TNoticeKind::nkBadExtension) {
    return "file extension must be LAY, IMI or IMG";
  }
  if (notice.kind == TNoticeKind::nkForeignJournal) {
    return "cannot roll back an interrupted conversion: the journal " + JournalPath(notice.path) +
           " does not belong to this file (another file, size, or damage); neither was changed";
  }
  return std::string(OperationWords(notice.operation)) + ": " + RefusalWords(notice);
}

std::string IoErrorLine(const TIoError& error) {
  // The system's own wording where the system failed; the run's own texts ("Disk full") else.
  return std::string(OperationWords(error.operation())) + ": " +
         (error.reason().empty() ? std::string(error.what()) : error.reason());
}

// Writes the run's messages to standard error, and a progress bar when that is a terminal.
class TCliSink : public TConversionSink {
 public:
  // With `deferred`, lines are kept there, for the caller to print in the order of the names.
  TCliSink(TCliOutput& output, const std::string& source, bool bar, std::string* deferred = nullptr)
      : output_(output), source_(source), bar_(bar), deferred_(deferred) {}
  ~TCliSink() override {
    if (drawn_) output_.ClearBar();
  }

  void SetProgress(int position) override {
    if (!bar_) return;
    int shown = position < 0 ? 0 : position > 100 ? 100 : position;
    // Positions only grow during a run; the 1 that ends it is not drawn, so that the last frame
    // shown is the finished one.
    if (drawn_ && shown < shown_) return;
    constexpr int kWidth = 30;
    int filled = shown * kWidth / 100;
    output_.DrawBar(std::string(kProgram) + ": [" + std::string(filled, '#') +
                    std::string(kWidth - filled, ' ') + "] " + std::to_string(shown) + "% " +
                    Printable(source_));
    drawn_ = true;
    shown_ = shown;
  }

  void ShowNotice(const TNotice& notice) override { Report(notice.path, NoticeLine(notice)); }

  void RolledBack(const std::string& path) override {
    Say(path, "rolled back an interrupted conversion: the file is as it was before it");
  }

  void Unprotected(const std::string& path) override {
    Say(path,
        "warning: its folder may not be written, so no journal or temporary file can be kept "
        "there: converting without protection against a crash or a kill");
  }

  // A line that reports no failure.
  void Say(const std::string& path, const std::string& text) {
    std::string line =
        std::string(kProgram) + ": " + Printable(path) + ": " + Printable(text) + "\n";
    if (deferred_ != nullptr) {
      *deferred_ += line;
    } else {
      output_.Err(line);
    }
  }

  void Report(const std::string& path, const std::string& text) {
    Say(path, text);
    failed_ = true;
  }

  // Reports what ended a run that was not converted.
  void ReportFailure(std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const TIoError& e) {
      Report(e.path().empty() ? source_ : e.path(), IoErrorLine(e));
    } catch (const TCancelled&) {
      Report(source_, "interrupted: the files were left as they were");
    } catch (const std::bad_alloc&) {
      Report(source_, "out of memory");
    } catch (const std::exception& e) {
      Report(source_, e.what());
    }
  }

  bool failed() const { return failed_; }

  // For a file converted but not final yet: the count of such files in its batch, which it
  // lowers once it is final.
  std::size_t* waiting = nullptr;

 private:
  TCliOutput& output_;
  std::string source_;
  bool bar_;
  std::string* deferred_;
  bool drawn_ = false;
  int shown_ = 0;
  bool failed_ = false;
};

// The lines of one batch of names, printed in the order of the names once every file of the
// batch is final: with journals handed on (TJournalPool), a file converted in place is final
// only once a later batch, or the end of the command, has unsealed its journal.
struct TBatchLines {
  std::map<std::size_t, std::string> lines;      // by the order of the names
  std::vector<std::unique_ptr<TCliSink>> sinks;  // of the files that were not final
  std::size_t waiting = 0;                       // files converted that are not final yet
};

// Converts the files of `items` as one batch (TBatchItem::sink is set here); returns for each
// whether it was converted.
// With `deferred`, each item's lines are kept in the string given for it. With `pool`, a file
// converted that is not final yet counts as converted, and its sink goes to `keep`, which waits
// for it (TakeFinal).
std::vector<bool> ConvertItems(std::vector<TBatchItem>& items, const TConvertOptions& options,
                               TCliOutput& output, TFileSystem& fs, bool bar,
                               const std::vector<std::string*>& deferred = {},
                               TJournalPool* pool = nullptr, TBatchLines* keep = nullptr) {
  std::vector<std::unique_ptr<TCliSink>> sinks;
  for (std::size_t i = 0; i < items.size(); ++i) {
    sinks.push_back(std::make_unique<TCliSink>(output, items[i].source, bar,
                                               deferred.empty() ? nullptr : deferred[i]));
    items[i].sink = sinks.back().get();
  }
  std::vector<std::exception_ptr> results;
  try {
    results = ConvertBatch(items, fs, options, pool);
  } catch (...) {
    // Out of memory before any run started: none was.
    results.assign(items.size(), std::current_exception());
  }
  if (keep != nullptr) {
    for (TConversionSink* sink : pool->Waiting()) {
      // Those of an earlier batch that still wait wait for that batch.
      auto& waiting = static_cast<TCliSink*>(sink)->waiting;
      if (waiting != nullptr) continue;
      waiting = &keep->waiting;
      ++keep->waiting;
    }
  }
  std::vector<bool> converted(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (results[i]) sinks[i]->ReportFailure(results[i]);
    converted[i] = !sinks[i]->failed();
    if (sinks[i]->waiting != nullptr) keep->sinks.push_back(std::move(sinks[i]));
  }
  return converted;
}

// What the engine is asked to do for each file of the command.
TConvertOptions EngineOptions(const TOptions& options) {
  TConvertOptions engine;
  // A source converted into a target is only read: it may be read-only (a CD, a share, another
  // user's file).
  engine.read_only_source = true;
  if (options.backup) {
    engine.backup_suffix = *options.backup;
    engine.replace_backup = options.force;
  }
  return engine;
}

// Converts one file; returns whether it was converted.
bool ConvertOne(const std::string& source, const std::string& target, TCliOutput& output,
                TFileSystem& fs, const TOptions& options) {
  std::vector<TBatchItem> items{{source, target, nullptr, std::nullopt, true}};
  return ConvertItems(items, EngineOptions(options), output, fs,
                      output.err_is_terminal() && !options.quiet)
      .front();
}

// --recover: puts back each file whose in-place conversion was cut off, and says for each what
// it found. Returns whether every file is now whole.
bool RecoverAll(const std::vector<std::string>& files, TCliOutput& output, TFileSystem& fs) {
  bool all_whole = true;
  for (const std::string& file : files) {
    TCliSink sink(output, file, false);
    try {
      switch (RecoverFile(file, sink, fs)) {
        case TRecovery::kNothing:
          sink.Say(file, "no interrupted conversion to roll back");
          break;
        case TRecovery::kRolledBack:  // said by the sink
        case TRecovery::kRefused:
          break;
      }
    } catch (const TIoError& e) {
      sink.Report(e.path().empty() ? file : e.path(),
                  IoErrorLine(e) + " (the journal is kept: try again)");
    }
    if (sink.failed()) all_whole = false;
  }
  return all_whole;
}

struct TIdentityHash {
  std::size_t operator()(const TFileIdentity& id) const {
    return std::hash<std::uint64_t>()(id.index * 0x9E3779B97F4A7C15ull ^ id.device);
  }
};

// The last part of a path, trailing separators left out.
std::string LastName(std::string path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == kSeparator)) path.pop_back();
  std::size_t slash = path.find_last_of(kSeparator == '/' ? "/" : "/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The name a folder or file named keeps below DIR: its last name, or none for a folder that has
// none of its own ("." or "/").
std::string TopName(const std::string& file) {
  std::string last = LastName(file);
  if (last == "." || last == ".." || last == "/") last.clear();
  return last;
}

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
        if (SourceKindOf(child)) {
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
    if (options_.recursive && fs_.ListFolder(file, entries) == 0) {
      Enter(file, last, &entries);
      return false;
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

// What --check finds beside a file of a conversion of it.
struct TLeftOver {
  bool cut_off = false;  // a conversion of it was cut off: a sealed journal lies beside it
  // Why the journal beside it was not read: a name that another user may have put there
  // (TRefusal::kUntrusted...), or one that another run holds.
  TRefusal refusal = TRefusal::kNone;
};

// Whether a conversion of `file` (open as `opened`) was cut off: a sealed journal lies beside it.
// A journal that is not sealed was cut off before the file changed, or kept once the file was
// converted: the file is whole either way. The journal is judged as a conversion would judge it:
// one that its maker could not have written the file with is not read, nor followed as a link.
TLeftOver CutOff(const std::string& file, TFile& opened, TFileSystem& fs) {
  TOpenResult found = OpenTrustedLeftover(fs, JournalPath(file), false, &opened);
  if (!found.file) {
    if (found.refusal != TRefusal::kNone) return {false, found.refusal};
    return {!IsNotFound(found.error)};
  }
  TFileCloser journal(std::move(found.file));
  try {
    return {IsSealed(*journal)};
  } catch (const TIoError&) {
    return {true};
  }
}

// --check: one line per file on standard output, "KIND SIZE BLOCKS CHECKSUM FILE".
bool CheckAll(TWalker& walker, TCliOutput& output, TFileSystem& fs) {
  bool all_hold = true;
  for (TName name; walker.Next(name);) {
    const std::string& file = name.path;
    TCliSink sink(output, file, false);
    std::optional<TSourceKind> kind = SourceKindOf(file);
    if (!kind) {
      sink.ShowNotice({TNoticeKind::nkBadExtension, file});
      all_hold = false;
      continue;
    }
    TOpenResult opened = fs.OpenForReading(file);
    if (!opened.file) {
      sink.ShowNotice(
          {TNoticeKind::nkCannotOpen, file, TFileOperation::kOpen, opened.error, opened.refusal});
      all_hold = false;
      continue;
    }
    TFileCloser closer(std::move(opened.file));
    TLeftOver left = CutOff(file, *closer, fs);
    if (left.refusal != TRefusal::kNone) {
      // Not read, so the file may be whole or not: it is not said to be either.
      sink.Report(file, "not checked: " +
                            RefusalWords({TNoticeKind::nkCannotOpen, file, TFileOperation::kOpen, 0,
                                          left.refusal, JournalPath(file)}));
      all_hold = false;
      continue;
    }
    if (left.cut_off) {
      // A conversion of the file was cut off: what is there now is neither state. --check
      // changes nothing, so the rollback is left to --recover or the next conversion.
      sink.Report(file,
                  "not checked: a conversion of it was cut off; 'kvtconvert --recover' "
                  "puts it back as it was");
      all_hold = false;
      continue;
    }
    try {
      TExamination seen = ExamineFile(*closer, *kind);
      std::string checksum = *kind == skLay ? "-" : seen.checksum_holds ? "holds" : "no";
      if (*kind == skImg && !seen.checksum_holds) all_hold = false;
      output.Out(file.substr(file.size() - 3) + " " + std::to_string(seen.size) + " " +
                 std::to_string(seen.blocks) + " " + checksum + " " + Printable(file) + "\n");
    } catch (const TIoError& e) {
      sink.Report(file, IoErrorLine(e));
      all_hold = false;
    }
  }
  for (const std::string& file : walker.wrong_case()) {
    TCliSink(output, file, false)
        .Report(file, "not checked: file extension must be LAY, IMI or IMG");
    all_hold = false;
  }
  return all_hold && walker.ok();
}

// Makes the folders that `target`, a path below `dir`, needs; says so when one cannot be made.
// Makes the folder `folder`, its parent existing; one that exists must be a folder (not a link to
// one) of the runner's or root's. Returns the line that says why it cannot be used, or nothing.
std::string MakeFolder(const std::string& folder, TFileSystem& fs) {
  TRefusal refusal = TRefusal::kNone;
  int error = fs.CreateFolder(folder, refusal);
  if (error == 0 && refusal == TRefusal::kNone) return {};
  return std::string(kProgram) + ": " + Printable(folder) + ": cannot create the folder: " +
         Printable(refusal != TRefusal::kNone ? RefusalWords({TNoticeKind::nkCannotOpen, folder,
                                                              TFileOperation::kCreate, 0, refusal})
                                              : SystemErrorReason(error)) +
         "\n";
}

bool MakeFoldersFor(const std::string& target, const std::string& dir, TFileSystem& fs,
                    std::string& said) {
  std::string folder = dir;
  std::size_t at = dir.size() + 1;
  for (;;) {
    if (std::string line = MakeFolder(folder, fs); !line.empty()) {
      said += line;
      return false;
    }
    std::size_t next = target.find_first_of(kSeparator == '/' ? "/" : "/\\", at);
    if (next == std::string::npos) return true;
    folder = target.substr(0, next);
    at = next + 1;
  }
}

// How many files one worker converts as a batch: enough that the flushes shared by a batch cost
// little per file, few enough that its open files (up to three a file) stay well within the
// process's limit, whatever the number of workers.
std::size_t BatchLimit(std::size_t jobs) {
  constexpr std::size_t kMost = 512;
#if defined(_WIN32)
  std::size_t open_files = 8192;  // handles: no limit of the C library applies
#else
  struct rlimit limit;
  std::size_t open_files = 1024;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    open_files = static_cast<std::size_t>(limit.rlim_cur);
  }
#endif
  // Some are kept for the program itself (its streams, the folders walked).
  std::size_t budget = open_files > 64 ? open_files - 64 : 1;
  return std::clamp<std::size_t>(budget / (3 * jobs), 1, kMost);
}

struct TTally {
  std::size_t converted = 0;
  std::size_t failed = 0;
  std::size_t skipped = 0;
  std::size_t before = 0;  // converted by an earlier command, as --record shows
};

// --record=FILE: one line for each file converted in place, written and flushed before any file
// of its batch changes:
//   i=INDEX SIZE_BEFORE SIZE_AFTER OFFSET BEFORE AFTER PATH
// INDEX is the file's index (its inode), so that a later command finds the file under another
// spelling of its path (./a.img, an absolute path, a//a.img); 0 where it is not known. Not the
// device: device numbers may change from one start of the system to the next. BEFORE and AFTER
// are the bytes at OFFSET in hexadecimal ("-" for none), PATH the name as the command had it, with
// "\\", "\n", "\t" and "\xNN" for a backslash, a line break, a tab and any other byte below 0x20
// or 0x7F, so that no name can start a line of its own.
//
// Lines without "i=INDEX", written by earlier releases, escape only "\\" and "\n"; they are found
// by their path alone. A line cut off by a crash was never flushed, so its file never changed: it
// is left out, and the next command ends it with a line break before it adds its own.
//
// The record is a file found beside others, in a folder that others may write: it is opened
// without following a link at its name, and used only when it is a regular file of one name,
// owned by the user running or by root, that nobody else may write. A record that another user
// could have written could make the command skip files, or take any file for converted.
class TCliRecord : public TChangeRecord {
 public:
  // kRefused: a journal beside the file that does not belong to it, said to the sink.
  enum class TState { kUnknown, kConverted, kOriginal, kChanged, kRefused };

  // Opens FILE, made when missing, and reads what it holds; empty with `error` set on failure.
  static std::unique_ptr<TCliRecord> Open(const std::string& path, TFileSystem& fs,
                                          std::string& error) {
    auto record = std::unique_ptr<TCliRecord>(new TCliRecord(path, fs));
    TOpenResult opened;
    // Another program may make the name between the two calls: it is then opened as found, and
    // judged as any record found.
    for (int attempt = 0; attempt < 8; ++attempt) {
      opened = fs.OpenLeftover(path, true);
      if (opened.file || opened.refusal != TRefusal::kNone || !IsNotFound(opened.error)) break;
      opened = fs.CreateScratch(path, std::nullopt);
      if (opened.file) record->made_ = true;
      if (opened.refusal != TRefusal::kExists) break;
    }
    if (opened.file) {
      TRefusal trust = TrustOf(opened.file->Ownership(), std::nullopt, fs.TrustedOwners());
      if (trust != TRefusal::kNone) {
        opened.file->Close();
        opened = {};
        opened.refusal = trust;
      }
    }
    if (!opened.file) {
      error = std::string(OperationWords(TFileOperation::kOpen)) + ": " +
              RefusalWords({TNoticeKind::nkCannotOpen, path, TFileOperation::kOpen, opened.error,
                            opened.refusal});
      return nullptr;
    }
    record->file_ = std::move(opened.file);
    try {
      std::string text;
      char buffer[65536];
      for (std::size_t got; (got = ReadFully(*record->file_, buffer, sizeof buffer)) > 0;) {
        text.append(buffer, got);
      }
      record->Parse(text);
      // A last line cut off: ended first, so that the next line starts a line of its own.
      if (!text.empty() && text.back() != '\n') record->pending_ = "\n";
    } catch (const TIoError& e) {
      error = IoErrorLine(e);
      return nullptr;
    }
    return record;
  }

  void Add(const std::string& path, const TChange& change) override {
    std::uint64_t index = change.index;
    if (index == 0) {
      if (std::optional<TFileIdentity> identity = fs_.IdentityOf(path)) index = identity->index;
    }
    std::string line = "i=" + std::to_string(index) + " " + std::to_string(change.size_before) +
                       " " + std::to_string(change.size_after) + " " +
                       std::to_string(change.offset) + " " + Hex(change.before) + " " +
                       Hex(change.after) + " " + Escape(path) + "\n";
    std::lock_guard<std::mutex> lock(mutex_);
    pending_ += line;
  }

  void Flush() override {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
      WriteFully(*file_, pending_.data(), pending_.size());
      pending_.clear();
      FlushOrThrow(*file_);
      if (made_) {
        int error = fs_.FlushFolder(path_);
        if (error != 0) throw std::move(SystemIoError(error).At(path_, TFileOperation::kFlush));
        made_ = false;
      }
    } catch (TIoError& e) {
      if (e.path().empty()) e.At(path_, TFileOperation::kWrite);
      throw;
    }
  }

  // What the record says of the file at `path` as it is now. A journal beside it is dealt with
  // first, as a conversion would (said to `sink`): a conversion cut off is put back, a journal
  // that puts nothing back is removed.
  //
  // The lines that may speak of it are those of its index and those of its path, the latest
  // first: the first whose stretch the file holds, as it was or as converted, tells. An index is
  // unique only on one file system at one time, so a line of its index alone that the file does
  // not match speaks of another file; one of its path that it does not match says that it
  // changed.
  TState StateOf(const std::string& path, TConversionSink& sink) {
    std::optional<TFileIdentity> identity = fs_.IdentityOf(path);
    std::vector<std::size_t> lines;
    if (auto it = by_path_.find(path); it != by_path_.end()) lines = it->second;
    if (identity && identity->index != 0) {
      if (auto it = by_index_.find(identity->index); it != by_index_.end()) {
        lines.insert(lines.end(), it->second.begin(), it->second.end());
      }
    }
    if (lines.empty()) return TState::kUnknown;
    std::sort(lines.begin(), lines.end(), std::greater<>());
    lines.erase(std::unique(lines.begin(), lines.end()), lines.end());
    if (fs_.IdentityOf(JournalPath(path))) {
      try {
        if (RecoverFile(path, sink, fs_) == TRecovery::kRefused) return TState::kRefused;
      } catch (const TIoError&) {
        return TState::kUnknown;  // the conversion meets the same failure and says so
      }
    }
    TOpenResult opened = fs_.OpenForReading(path);
    if (!opened.file) return TState::kUnknown;
    TFileCloser file(std::move(opened.file));
    bool changed = false;
    try {
      std::uint64_t size = SizeOrThrow(*file);
      for (std::size_t line : lines) {
        const TEntry& entry = entries_[line];
        const TChange& change = entry.change;
        std::vector<std::uint8_t> now(change.before.size());
        if (!now.empty()) {
          SeekOrThrow(*file, static_cast<std::int64_t>(change.offset), TSeekOrigin::kBegin);
          now.resize(ReadFully(*file, now.data(), now.size()));
        }
        if (size == change.size_after && now == change.after) return TState::kConverted;
        if (size == change.size_before && now == change.before) return TState::kOriginal;
        if (entry.path == path) changed = true;
      }
    } catch (const TIoError&) {
      return TState::kUnknown;
    }
    return changed ? TState::kChanged : TState::kUnknown;
  }

  const std::string& path() const { return path_; }

 private:
  TCliRecord(std::string path, TFileSystem& fs) : path_(std::move(path)), fs_(fs) {}

  struct TEntry {
    std::string path;
    TChange change;
  };

  static std::string Hex(const std::vector<std::uint8_t>& bytes) {
    if (bytes.empty()) return "-";
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t b : bytes) {
      text += kDigits[b >> 4];
      text += kDigits[b & 15];
    }
    return text;
  }

  static int HexDigit(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
  }

  static bool Unhex(const std::string& text, std::vector<std::uint8_t>& bytes) {
    bytes.clear();
    if (text == "-") return true;
    if (text.size() % 2 != 0) return false;
    for (std::size_t i = 0; i < text.size(); i += 2) {
      int high = HexDigit(text[i]), low = HexDigit(text[i + 1]);
      if (high < 0 || low < 0) return false;
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return true;
  }

  // A path as a line holds it: nothing in it can end the line or start another.
  static std::string Escape(const std::string& path) {
    std::string text;
    for (char c : path) {
      auto b = static_cast<unsigned char>(c);
      if (c == '\\') {
        text += "\\\\";
      } else if (c == '\n') {
        text += "\\n";
      } else if (c == '\t') {
        text += "\\t";
      } else if (b < 0x20 || b == 0x7F) {
        static const char kDigits[] = "0123456789abcdef";
        text += "\\x";
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
      } else {
        text += c;
      }
    }
    return text;
  }

  // Undoes Escape; false for an escape it never writes. With `first_form`, as lines without an
  // index were written: "\\" and "\n" only, any other character after a backslash taken as it is.
  static bool Unescape(const std::string& text, bool first_form, std::string& path) {
    path.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\\' || i + 1 == text.size()) {
        if (text[i] == '\\' && !first_form) return false;
        path += text[i];
        continue;
      }
      char c = text[++i];
      if (c == 'n') {
        path += '\n';
      } else if (first_form || c == '\\') {
        path += c;
      } else if (c == 't') {
        path += '\t';
      } else if (c == 'x' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
                 HexDigit(text[i + 2]) >= 0) {
        path += static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2]));
        i += 2;
      } else {
        return false;
      }
    }
    return true;
  }

  // Reads the lines; a line that does not parse (one cut off by a crash) is left out.
  void Parse(const std::string& text) {
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      std::istringstream line(text.substr(start, end - start));
      TEntry entry;
      TChange& change = entry.change;
      bool first_form = text.compare(start, 2, "i=") != 0;
      if (!first_form && (!line.ignore(2) || !(line >> change.index) || line.get() != ' ')) {
        continue;
      }
      std::string before, after;
      if (!(line >> change.size_before >> change.size_after >> change.offset >> before >> after) ||
          line.get() != ' ' || !Unhex(before, change.before) || !Unhex(after, change.after) ||
          change.before.size() != change.after.size()) {
        continue;
      }
      std::string escaped((std::istreambuf_iterator<char>(line)), std::istreambuf_iterator<char>());
      if (!Unescape(escaped, first_form, entry.path)) continue;
      std::size_t at = entries_.size();
      by_path_[entry.path].push_back(at);
      if (change.index != 0) by_index_[change.index].push_back(at);
      entries_.push_back(std::move(entry));
    }
  }

  std::string path_;
  TFileSystem& fs_;
  std::unique_ptr<TFile> file_;
  bool made_ = false;
  std::mutex mutex_;
  std::string pending_;
  std::vector<TEntry> entries_;  // in the order of the lines
  std::unordered_map<std::string, std::vector<std::size_t>> by_path_;
  std::unordered_map<std::uint64_t, std::vector<std::size_t>> by_index_;
};

// The names of one file that a worker tries in turn, until one is converted.
struct TGroup {
  std::vector<TName> names;
  std::optional<TFileIdentity> identity;
  bool remembered = false;  // a file of more names, or named: see TRemembered
};

// The files of one name that a command converted, 16 bytes each, so that memory stays small
// however many there are. Such a file is reached once by the walk, unless another program moves
// it, while the command runs, from a folder walked already into one not walked yet: converted
// again there, its header blocks would be rewritten once more.
class TConvertedFiles {
 public:
  void Insert(const TFileIdentity& identity) {
    recent_.push_back(Key(identity));
    // Merged when the recent part grows to an eighth of the rest: few merges, short scans.
    if (recent_.size() > 256 + sorted_.size() / 8) {
      std::sort(recent_.begin(), recent_.end());
      std::size_t middle = sorted_.size();
      sorted_.insert(sorted_.end(), recent_.begin(), recent_.end());
      std::inplace_merge(sorted_.begin(), sorted_.begin() + static_cast<std::ptrdiff_t>(middle),
                         sorted_.end());
      recent_.clear();
    }
  }
  bool Contains(const TFileIdentity& identity) const {
    TKey key = Key(identity);
    return std::binary_search(sorted_.begin(), sorted_.end(), key) ||
           std::find(recent_.begin(), recent_.end(), key) != recent_.end();
  }

 private:
  using TKey = std::pair<std::uint64_t, std::uint64_t>;
  static TKey Key(const TFileIdentity& identity) { return {identity.device, identity.index}; }
  std::vector<TKey> sorted_;
  std::vector<TKey> recent_;
};

// What a command remembers of a file that may be reached again under another name: a file of
// more than one name (hard links), and a file named as an argument, which a folder named may hold
// too. A file of one name is found once, since no folder is walked twice.
struct TRemembered {
  enum class TState { kTaken, kConverted, kFailed };
  TState state = TState::kTaken;
  std::size_t taker = 0;       // kTaken: the batch that holds the file's group
  std::string converted_as;    // kConverted: the name it was converted under
  bool before = false;         // kConverted: by an earlier command, as --record shows
  std::vector<TName> waiting;  // kTaken: names found while another batch held the file
};

bool ConvertAll(const TOptions& options, TCliOutput& output, TFileSystem& fs) {
  if (options.output) {
    const std::string& source = options.files.front();
    if (*options.output == source) {
      // The engine would take the same text for an in-place run; -o promises to leave SOURCE as
      // it was, so the target is refused as any other spelling of the source would be.
      TCliSink(output, source, false).Report(source, std::string("cannot create: ") + kIsTheSource);
      return false;
    }
    return ConvertOne(source, *options.output, output, fs, options);
  }
  const auto start = std::chrono::steady_clock::now();
  TWalker walker(options, fs, output);
  if (options.check) return CheckAll(walker, output, fs);
  if (options.output_dir) {
    // DIR is made first, and the walk does not enter it: below a folder walked (-r -O tree/out
    // tree), the files converted into it would be found again, and converted into it once more.
    if (std::string line = MakeFolder(*options.output_dir, fs); !line.empty()) {
      output.Err(line);
      return false;
    }
    if (std::optional<TFileIdentity> identity = fs.IdentityOf(*options.output_dir)) {
      walker.Avoid(*identity);
    }
  }

  // With --output-dir each file has a target of its own below DIR. Two sources can share one only
  // when two arguments have the same last name; the targets of those are remembered, and a source
  // whose target another one took is not converted there.
  std::vector<bool> may_share(options.files.size(), false);
  if (options.output_dir) {
    std::unordered_map<std::string, std::size_t> first_with;
    for (std::size_t i = 0; i < options.files.size(); ++i) {
      auto [it, fresh] = first_with.emplace(TopName(options.files[i]), i);
      if (!fresh) may_share[i] = may_share[it->second] = true;
    }
  }
  std::unordered_map<std::string, std::string> source_of;  // target -> source, where they may share
  auto target_of = [&](const TName& name) {
    return options.output_dir ? *options.output_dir + kSeparator + name.relative : name.path;
  };

  // Names are taken as the walk finds them. A command's jobs may be more than one, and the
  // files few: a worker more than there are names would only wait.
  const std::size_t jobs =
      options.recursive ? options.jobs : std::min(options.jobs, options.files.size());
  // Progress bars of files converted side by side would overwrite each other: only one at a time.
  const bool bar = output.err_is_terminal() && !options.quiet && jobs == 1;
  const std::size_t batch_limit = BatchLimit(jobs);
  TConvertOptions engine = EngineOptions(options);
  std::unique_ptr<TCliRecord> record;
  if (options.record) {
    std::string error;
    record = TCliRecord::Open(*options.record, fs, error);
    if (!record) {
      output.Err(std::string(kProgram) + ": " + Printable(*options.record) + ": " + error + "\n");
      return false;
    }
    engine.record = record.get();
  }

  // Nothing marks a converted file, and converting one again would permute its header blocks
  // once more: a file named a second time, by any name, is skipped. Files are told apart by
  // identity, since names differ in many ways (./a.img, links). A file is remembered as converted
  // only once it was, so that a later name still converts a file refused under an earlier one.
  //
  // The names of one file form a group, in the order they were found; a group is converted by
  // one worker, name after name until one is converted, so that files can be converted side by
  // side (-j) with the same result as one after another. A name found while another worker's
  // batch holds its file waits for that batch: skipped when the file was converted, tried when
  // it was not.
  //
  // A file of one name is found once (no folder is walked twice), unless it is also named as an
  // argument: those files, and files of more names, are the ones remembered with their names.
  // Of the other files only the identities of those converted are kept, against a file moved
  // while the command runs.
  std::unordered_set<TFileIdentity, TIdentityHash> named;
  for (const std::string& file : options.files) {
    if (std::optional<TFileIdentity> identity = fs.IdentityOf(file)) named.insert(*identity);
  }
  std::mutex mutex;  // guards what follows, and the walker
  std::unordered_map<TFileIdentity, TRemembered, TIdentityHash> remembered;
  TConvertedFiles converted_files;  // the files of one name converted
  std::vector<TGroup> retry;        // names whose file the batch that held it did not convert
  std::size_t waiting = 0;          // remembered files with names that wait
  std::condition_variable settled;
  std::size_t takers = 0;
  bool stopped = false;  // a signal stopped the command before every name was taken
  TTally tally;
  const std::string twice_text =
      "', which this command converted already (converting it again would rewrite its header "
      "blocks once more)";
  auto skipped_line = [&](const TName& name, const std::string& converted_as) {
    return std::string(kProgram) + ": " + Printable(name.path) + ": " +
           Printable("skipped: the same file as '" + converted_as + twice_text) + "\n";
  };

  // Takes up to `batch_limit` groups for the batch `taker`; their lines go to `lines`, by the
  // place of their names.
  auto take = [&](std::size_t taker, std::vector<TGroup>& taken,
                  std::map<std::size_t, std::string>& lines, TTally& mine) {
    std::unordered_map<TFileIdentity, std::size_t, TIdentityHash> in_taken;
    auto add = [&](TGroup group) {
      if (group.remembered) in_taken[*group.identity] = taken.size();
      taken.push_back(std::move(group));
    };
    while (taken.size() < batch_limit) {
      if (CancelRequested()) {
        stopped = true;
        return;
      }
      if (!retry.empty()) {
        TGroup group = std::move(retry.back());
        retry.pop_back();
        remembered[*group.identity].taker = taker;
        add(std::move(group));
        continue;
      }
      TName name;
      if (!walker.Next(name, &lines)) return;
      std::uint64_t links = 0;
      std::optional<TFileIdentity> identity = fs.IdentityAndLinksOf(name.path, links);
      if (!identity || (links == 1 && !name.named && !named.contains(*identity))) {
        if (identity && converted_files.Contains(*identity)) {
          lines[name.order] += std::string(kProgram) + ": " + Printable(name.path) +
                               ": skipped: this command converted the file already, under "
                               "another name (it was moved while the command ran)\n";
          ++mine.skipped;
          continue;
        }
        add({{std::move(name)}, identity, false});
        continue;
      }
      auto [it, fresh] = remembered.try_emplace(*identity);
      TRemembered& file = it->second;
      if (fresh || file.state == TRemembered::TState::kFailed) {
        file.state = TRemembered::TState::kTaken;
        file.taker = taker;
        add({{std::move(name)}, identity, true});
      } else if (file.state == TRemembered::TState::kConverted) {
        if (file.before) {
          ++mine.before;
        } else {
          lines[name.order] += skipped_line(name, file.converted_as);
          ++mine.skipped;
        }
      } else if (file.taker == taker) {
        taken[in_taken.at(*identity)].names.push_back(std::move(name));
      } else {
        if (file.waiting.empty()) ++waiting;
        file.waiting.push_back(std::move(name));
      }
    }
  };

  // Records how the group of a remembered file ended; names that waited for it are skipped, or
  // tried by a later batch.
  auto settle = [&](const TGroup& group, const std::string* converted_as, bool before,
                    TTally& mine) {
    TRemembered& file = remembered.at(*group.identity);
    if (!file.waiting.empty()) {
      --waiting;
      settled.notify_all();
    }
    if (converted_as != nullptr) {
      file.state = TRemembered::TState::kConverted;
      file.converted_as = *converted_as;
      file.before = before;
      for (const TName& name : file.waiting) {
        if (before) {
          ++mine.before;
        } else {
          output.Err(skipped_line(name, *converted_as));
          ++mine.skipped;
        }
      }
      file.waiting.clear();
    } else if (!file.waiting.empty()) {
      file.state = TRemembered::TState::kTaken;
      retry.push_back({std::move(file.waiting), group.identity, true});
      file.waiting.clear();
    } else {
      file.state = TRemembered::TState::kFailed;
    }
  };

  auto StateOf = [&](TCliRecord& record, const std::string& file, std::string& said) {
    TCliSink sink(output, file, false, &said);
    return record.StateOf(file, sink);
  };
  // Converts the groups `taken` as batches: first the first name of each, then, for a group whose
  // name failed, its next name, until each group is converted or has no name left.
  //
  // Their lines are printed once the groups are done, in the order of the names, so that with
  // -j 1 they come in the order the files were named.
  // Files of earlier batches that became final: a failure goes on the file's line, and counts.
  auto take_final = [](TJournalPool& pool, TTally& mine) {
    for (const TJournalPool::TFinal& final : pool.TakeFinal()) {
      auto& sink = static_cast<TCliSink&>(*final.sink);
      if (final.error) {
        sink.ReportFailure(final.error);
        --mine.converted;
        ++mine.failed;
      }
      --*sink.waiting;
    }
  };
  auto convert_groups = [&](std::vector<TGroup>& taken, TBatchLines& batch, TTally& mine,
                            TJournalPool& pool) {
    std::map<std::size_t, std::string>& lines = batch.lines;
    std::vector<std::size_t> at(taken.size(), 0);  // the next name of each group to try
    std::vector<const std::string*> converted_as(taken.size(), nullptr);
    std::vector<bool> before(taken.size(), false);  // converted by an earlier command
    for (bool more = true; more && !CancelRequested();) {
      std::vector<TBatchItem> items;
      std::vector<std::size_t> owner;
      std::vector<std::string*> deferred;
      for (std::size_t k = 0; k < taken.size(); ++k) {
        const std::vector<TName>& group = taken[k].names;
        while (at[k] < group.size()) {
          const TName& name = group[at[k]++];
          const std::string& file = name.path;
          std::string target = target_of(name);
          std::string& said = lines[name.order];
          std::string shared;
          if (may_share[name.argument]) {
            std::lock_guard<std::mutex> lock(mutex);
            auto [it, fresh] = source_of.emplace(target, file);
            if (!fresh && it->second != file) shared = it->second;
          }
          if (!shared.empty()) {
            TCliSink(output, file, false, &said)
                .Report(file, "skipped: its target " + Printable(target) + " is that of '" +
                                  Printable(shared) + "'");
            ++mine.skipped;
          } else if (options.output_dir && !MakeFoldersFor(target, *options.output_dir, fs, said)) {
            ++mine.failed;
          } else if (TCliRecord::TState state =
                         record ? StateOf(*record, file, said) : TCliRecord::TState::kUnknown;
                     state == TCliRecord::TState::kConverted) {
            // Converted by an earlier command: as good as converted by this one, under each of
            // its names.
            mine.before += 1 + group.size() - at[k];
            at[k] = group.size();
            converted_as[k] = &file;
            before[k] = true;
          } else if (state == TCliRecord::TState::kRefused) {
            ++mine.failed;
          } else if (state == TCliRecord::TState::kChanged) {
            TCliSink(output, file, false, &said)
                .Report(file, "not converted: it changed since " + Printable(record->path()) +
                                  " recorded its conversion");
            ++mine.failed;
          } else {
            // Into DIR a target is never the source, also where the texts are the same (-O .
            // ./a.img): that is no conversion in place.
            items.push_back(
                {file, std::move(target), nullptr, name.expected, options.output_dir.has_value()});
            owner.push_back(k);
            deferred.push_back(&said);
            break;
          }
        }
      }
      more = !items.empty();
      if (!more) break;
      std::vector<bool> converted =
          ConvertItems(items, engine, output, fs, bar, deferred, &pool, &batch);
      take_final(pool, mine);
      for (std::size_t n = 0; n < items.size(); ++n) {
        if (!converted[n]) {
          ++mine.failed;
          continue;
        }
        ++mine.converted;
        std::size_t k = owner[n];
        const std::vector<TName>& group = taken[k].names;
        converted_as[k] = &group[at[k] - 1].path;
        for (std::size_t& a = at[k]; a < group.size(); ++a) {
          lines[group[a].order] += skipped_line(group[a], *converted_as[k]);
          ++mine.skipped;
        }
      }
    }
    std::lock_guard<std::mutex> lock(mutex);
    for (std::size_t k = 0; k < taken.size(); ++k) {
      if (taken[k].remembered) {
        settle(taken[k], converted_as[k], before[k], mine);
      } else if (taken[k].identity && converted_as[k] != nullptr) {
        converted_files.Insert(*taken[k].identity);
      }
    }
  };
  auto worker = [&] {
    // A worker's batches hand their journals on to each other; the last ones go at its end.
    TJournalPool pool;
    TTally mine;
    std::deque<TBatchLines> batches;  // whose lines are not printed yet
    auto print_final = [&] {
      for (; !batches.empty() && batches.front().waiting == 0; batches.pop_front()) {
        for (const auto& [order, text] : batches.front().lines) {
          if (!text.empty()) output.Err(text);
        }
      }
    };
    for (bool more = true; more;) {
      std::vector<TGroup> taken;
      std::map<std::size_t, std::string> lines;
      {
        std::unique_lock<std::mutex> lock(mutex);
        // With nothing left to take but names that wait for a batch still running: they are
        // taken, or skipped, once it ends.
        for (;;) {
          take(++takers, taken, lines, mine);
          if (!taken.empty() || stopped || waiting == 0) break;
          settled.wait(lock);
        }
      }
      more = !taken.empty();
      batches.push_back({std::move(lines), {}, 0});
      if (more) convert_groups(taken, batches.back(), mine, pool);
      print_final();
    }
    pool.Settle();
    take_final(pool, mine);
    print_final();
    std::lock_guard<std::mutex> lock(mutex);
    tally.converted += mine.converted;
    tally.failed += mine.failed;
    tally.skipped += mine.skipped;
    tally.before += mine.before;
  };
  // The calling thread is one of the workers. A thread that cannot be started (the system's
  // limit on a user's processes, RLIMIT_NPROC, counts threads too) leaves its share to those that
  // were: the names are taken by whichever worker asks, so fewer only take longer.
  std::vector<std::thread> threads;
  std::string not_started;
  for (std::size_t started = 1; started < jobs; ++started) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error& e) {
      not_started = std::string(kProgram) + ": warning: " + std::to_string(jobs - started) +
                    " of " + std::to_string(jobs) + " jobs could not be started (" +
                    e.code().message() + "): converting with " + std::to_string(started) + "\n";
      break;
    }
  }
  if (!not_started.empty()) output.Err(not_started);
  worker();
  for (std::thread& thread : threads) thread.join();
  for (const std::string& file : walker.wrong_case()) {
    TCliSink(output, file, false)
        .Report(file, "not converted: file extension must be LAY, IMI or IMG (in lower case)");
    ++tally.skipped;
  }
  tally.skipped += walker.skipped();
  if (walker.count() > 1 && !options.quiet) {
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.2f", took.count());
    output.Err(std::string(kProgram) + ": " + std::to_string(tally.converted) + " converted, " +
               std::to_string(tally.failed) + " failed, " + std::to_string(tally.skipped) +
               " skipped, " +
               (tally.before > 0 ? std::to_string(tally.before) + " converted before, " : "") +
               "in " + seconds + " s\n");
  }
  // Files not started because a signal stopped the command count as not converted.
  return walker.ok() && !stopped && tally.failed == 0 && tally.skipped == 0;
}

}  // namespace

void TCliOutput::Out(const std::string& text) {
  Write(streams_.out, text, "standard output", out_broken_);
}

void TCliOutput::Err(const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  ClearBarLocked();
  WriteLocked(streams_.err, text, "standard error", err_broken_);
}

void TCliOutput::DrawBar(std::string line) {
  std::lock_guard<std::mutex> lock(mutex_);
  // What a longer line before left behind is rubbed out: with the escape where the terminal
  // takes it, with blanks otherwise.
  std::size_t width = line.size();
  if (width < bar_width_) {
    if (streams_.err_takes_escapes) {
      line += "\033[K";
    } else {
      line.append(bar_width_ - width, ' ');
    }
  }
  WriteLocked(streams_.err, "\r" + line, "standard error", err_broken_);
  bar_width_ = std::max(bar_width_, width);
}

void TCliOutput::ClearBar() {
  std::lock_guard<std::mutex> lock(mutex_);
  ClearBarLocked();
}

void TCliOutput::ClearBarLocked() {
  if (bar_width_ == 0) return;
  if (streams_.err_takes_escapes) {
    WriteLocked(streams_.err, "\r\033[K", "standard error", err_broken_);
  } else {
    // Back to the line's start, blanks over the widest line drawn, and back again.
    std::string blanks(bar_width_ + 2, ' ');
    blanks.front() = blanks.back() = '\r';
    WriteLocked(streams_.err, blanks, "standard error", err_broken_);
  }
  bar_width_ = 0;
}

void TCliOutput::Write(std::ostream& stream, const std::string& text, const char* name,
                       bool& broken) {
  // One message, one write under the lock: runs side by side never mix within a line.
  std::lock_guard<std::mutex> lock(mutex_);
  WriteLocked(stream, text, name, broken);
}

void TCliOutput::WriteLocked(std::ostream& stream, const std::string& text, const char* name,
                             bool& broken) {
  if (broken) return;  // failed before, and said so then
  errno = 0;
  stream << text << std::flush;
  if (stream) return;
  broken = true;
  failed_ = true;
  int error = errno;
  // Said on standard error when that still works; the exit status says it in any case.
  if (&stream != &streams_.err && !err_broken_) {
    streams_.err << kProgram << ": " << name << ": write failed"
                 << (error != 0 ? ": " + SystemErrorReason(error) : std::string()) << "\n"
                 << std::flush;
  }
}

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
