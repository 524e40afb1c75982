// SPDX-License-Identifier: MIT
#include "commands.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "cancel.h"
#include "conversion.h"
#include "converted_files.h"
#include "file_kinds.h"
#include "file_names.h"
#include "json_lines.h"
#include "manifest.h"
#include "messages.h"
#include "record.h"
#include "sha256.h"
#include "sink.h"
#include "status_line.h"

namespace kvt::cli_detail {
namespace {

// How the run on one file ended.
enum class TOutcome {
  kConverted,
  kFailed,
  kLooksConverted,  // left as it was: it holds its checksum already (--again converts it)
  kBefore,          // its target held its conversion already, from a command cut off
  kPutBack,         // stopped by a signal, and left as it was
};

// The words --json gives an outcome.
const char* OutcomeWords(TOutcome outcome) {
  switch (outcome) {
    case TOutcome::kConverted:
      return "converted";
    case TOutcome::kFailed:
      return "failed";
    case TOutcome::kLooksConverted:
      return "looks converted";
    case TOutcome::kBefore:
      return "converted before";
    case TOutcome::kPutBack:
      return "put back";
  }
  return "failed";
}

// --manifest: the SHA-256 of each source of `items` before its run (empty where it cannot be
// read: its run meets the same failure). A conversion cut off is put back first, as the run
// would put it back, so that the hash is the original's.
std::vector<std::string> HashesBefore(const std::vector<TBatchItem>& items, TFileSystem& fs) {
  std::vector<std::string> hashes(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    try {
      if (!items[i].into_target && items[i].target == items[i].source &&
          fs.IdentityOf(JournalPath(items[i].source)) &&
          RecoverFile(items[i].source, *items[i].sink, fs) == TRecovery::kRefused) {
        continue;
      }
      hashes[i] = Sha256Of(fs, items[i].source);
    } catch (const TIoError&) {
    }
  }
  return hashes;
}

// Adds to `manifest` the lines of each file of `items` that its run converted, and flushes them,
// before the file is told converted; a file whose lines cannot be written is told converted with
// a warning that says why.
void AddToManifest(const std::vector<TBatchItem>& items, const TConvertOptions& options,
                   TFileSystem& fs, const std::vector<std::string>& hashes,
                   std::vector<std::exception_ptr>& results, TManifest& manifest) {
  std::vector<std::size_t> added;
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto* sink = static_cast<TCliSink*>(items[i].sink);
    if (results[i] || sink->failed() || hashes[i].empty()) continue;
    const bool in_place = !items[i].into_target && items[i].target == items[i].source;
    // The name that holds the original bytes after the run.
    const std::string original = in_place && !options.backup_suffix.empty()
                                     ? BackupPath(items[i].source, options)
                                     : items[i].source;
    try {
      std::string after = Sha256Of(fs, items[i].target);
      manifest.Add(items[i].target, after, original, hashes[i]);
      sink->hash_before = hashes[i];
      sink->hash_after = std::move(after);
      added.push_back(i);
    } catch (const TIoError&) {
      // Converted all the same: said so, with what failed (a file converted is never told
      // failed, which would invite converting it again).
      sink->Incomplete(std::current_exception());
    }
  }
  if (added.empty()) return;
  try {
    manifest.Flush();
  } catch (const TIoError&) {
    for (std::size_t i : added) {
      auto* sink = static_cast<TCliSink*>(items[i].sink);
      sink->hash_before.clear();
      sink->hash_after.clear();
      sink->Incomplete(std::current_exception());
    }
  }
}

// Converts the files of `items` as one batch (TBatchItem::sink is set here); returns how each
// ended. With `status`, each file moves the status line, as large as its size
// in `sizes`.
// With `deferred`, each item's lines are kept in the string given for it. With `manifest`, the
// lines of each file converted are on stable storage before it is told converted (AddToManifest).
std::vector<TOutcome> ConvertItems(std::vector<TBatchItem>& items, const TConvertOptions& options,
                                   TCliOutput& output, TFileSystem& fs, bool bar,
                                   const std::vector<std::string*>& deferred = {},
                                   TStatusLine* status = nullptr,
                                   const std::vector<std::uint64_t>& sizes = {},
                                   TManifest* manifest = nullptr) {
  std::vector<std::unique_ptr<TCliSink>> sinks;
  for (std::size_t i = 0; i < items.size(); ++i) {
    sinks.push_back(std::make_unique<TCliSink>(output, items[i].source, bar,
                                               deferred.empty() ? nullptr : deferred[i]));
    sinks.back()->target = items[i].target;
    if (status != nullptr) {
      sinks.back()->status = status;
      sinks.back()->size = sizes[i];
    }
    items[i].sink = sinks.back().get();
  }
  std::vector<std::string> hashes;  // --manifest: each source's, before its run
  if (manifest != nullptr) hashes = HashesBefore(items, fs);
  std::vector<std::exception_ptr> results;
  try {
    results = ConvertBatch(items, fs, options);
  } catch (...) {
    // Out of memory before any run started: none was.
    results.assign(items.size(), std::current_exception());
  }
  if (manifest != nullptr) AddToManifest(items, options, fs, hashes, results, *manifest);
  std::vector<TOutcome> converted(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (results[i]) sinks[i]->ReportFailure(results[i]);
    sinks[i]->Finish();
    converted[i] = sinks[i]->looks_converted()     ? TOutcome::kLooksConverted
                   : sinks[i]->put_back()          ? TOutcome::kPutBack
                   : sinks[i]->failed()            ? TOutcome::kFailed
                   : sinks[i]->already_converted() ? TOutcome::kBefore
                                                   : TOutcome::kConverted;
    const TCliSink& sink = *sinks[i];
    TJsonConversion details;
    // The row of its extension, in whatever case it was taken (--ignore-case).
    std::string extension = items[i].source.substr(
        std::min(items[i].source.size(), items[i].source.find_last_of('.') == std::string::npos
                                             ? items[i].source.size()
                                             : items[i].source.find_last_of('.')));
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (const TFileKind* row = FileKindOf(extension)) details.kind = row->extension.substr(1);
    if (sink.scanned) {
      details.size = sink.scanned->size;
      details.blocks = sink.scanned->blocks;
    }
    details.sha256_before = sink.hash_before;
    details.sha256_after = sink.hash_after;
    JsonOutcome(output, items[i].source, OutcomeWords(converted[i]), sink.reason(), &details);
  }
  return converted;
}

// What the engine is asked to do for each file of the command.
TConvertOptions EngineOptions(const TOptions& options) {
  TConvertOptions engine;
  // A source converted into a target is only read: it may be read-only (a CD, a share, another
  // user's file).
  engine.read_only_source = true;
  engine.refuse_converted = !options.again;
  // Run again after a cut, -O finds the targets that the cut-off command completed.
  engine.keep_complete_target = options.output_dir.has_value();
  if (options.backup) {
    engine.backup_suffix = *options.backup;
    engine.replace_backup = options.force;
  }
  engine.keep_times = options.keep_times;
  // -j N: N threads at most, also where fewer files than N are converted and a large one could
  // be read by the threads left idle.
  engine.threads_at_most = static_cast<unsigned>(options.jobs);
  return engine;
}

// Converts one file; returns whether it was converted.
TOutcome ConvertOne(const std::string& source, const std::string& target, TCliOutput& output,
                    TFileSystem& fs, const TOptions& options, TManifest* manifest) {
  std::vector<TBatchItem> items{
      {source, target, nullptr, std::nullopt, true, KindOf(source, options.ignore_case)}};
  return ConvertItems(items, EngineOptions(options), output, fs,
                      output.err_is_terminal() && !options.quiet, {}, nullptr, {}, manifest)
      .front();  // -o keeps no target as it is: only kConverted is converted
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

// How many files the command's workers may hold open at once: three for each file of a batch,
// and some for the program itself (its streams, the folders walked).
std::size_t OpenFilesAtMost(std::size_t jobs) { return 64 + 3 * BatchLimit(jobs) * jobs; }

// Grows the process's table of descriptors to hold `count` of them, while one thread runs. The
// system grows the table by doubling as descriptors are opened, and while threads share it each
// growth waits until every processor has left what it was reading of the old table: 20 ms to
// 40 ms each, seen on a machine of 15 cores, a wait that the thread opening a file pays and the
// others with it (a table is shared by all threads), and that one thread alone never sees. Done
// before the workers start, the growth costs microseconds; the table is only memory (8 bytes a
// descriptor).
void ReserveDescriptors(std::size_t count) {
#if !defined(_WIN32)
  struct rlimit limit;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    count = std::min<std::size_t>(count, static_cast<std::size_t>(limit.rlim_cur));
  }
  if (count <= 256) return;
  // A copy of any descriptor open at the highest number wanted, closed again at once.
  for (int fd = 0; fd <= 2; ++fd) {
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, static_cast<int>(count - 1));
    if (high >= 0) {
      ::close(high);
      return;
    }
  }
#else
  (void)count;  // Windows handles have no such table
#endif
}

struct TTally {
  std::size_t converted = 0;
  std::size_t failed = 0;
  std::size_t skipped = 0;
  std::size_t before = 0;             // converted by an earlier command, as --record shows
  std::size_t looked_converted = 0;   // left as they were, holding their checksum already
  std::size_t put_back = 0;           // stopped by a signal, left as they were
  std::vector<std::string> failures;  // the lines that said why, for the end of the command

  // A file failed, as `line` says.
  void Failed(std::string line) {
    ++failed;
    failures.push_back(std::move(line));
  }
};

// The names of one file that a worker tries in turn, until one is converted.
struct TGroup {
  std::vector<TName> names;
  std::optional<TFileIdentity> identity;
  bool remembered = false;  // a file of more names, or named: see TRemembered
  std::uint64_t size = 0;   // as found, for the status line (0 without one)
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
  std::uint64_t size = 0;      // kTaken: the file's, for the status line
};

// The state that a command's workers share while they convert its names, batch after batch.
//
// Nothing marks a converted file, and converting one again would permute its header blocks once
// more: a file named a second time, by any name, is skipped. Files are told apart by identity,
// since names differ in many ways (./a.img, links). A file is remembered as converted only once it
// was, so that a later name still converts a file refused under an earlier one.
//
// The names of one file form a group, in the order they were found; a group is converted by one
// worker, name after name until one is converted, so that files can be converted side by side
// (-j) with the same result as one after another. A name found while another worker's batch holds
// its file waits for that batch: skipped when the file was converted, tried when it was not.
//
// A file of one name is found once (no folder is walked twice), unless it is also named as an
// argument: those files, and files of more names, are the ones remembered with their names. Of
// the other files only the identities of those converted are kept, against a file moved while the
// command runs.
class TConvertAll {
 public:
  TConvertAll(const TOptions& options, TCliOutput& output, TFileSystem& fs, TWalker& walker,
              TStatusLine* status, std::size_t jobs, const TConvertOptions& engine,
              TCliRecord* record, TManifest* manifest)
      : options_(options),
        output_(output),
        fs_(fs),
        walker_(walker),
        status_(status),
        // Progress bars of files converted side by side would overwrite each other: only one at
        // a time, and none under the status line.
        bar_(output.err_is_terminal() && !options.quiet && jobs == 1 && status == nullptr),
        batch_limit_(BatchLimit(jobs)),
        engine_(engine),
        record_(record),
        manifest_(manifest),
        may_share_(options.files.size(), false) {
    for (const std::string& file : options.files) {
      if (std::optional<TFileIdentity> identity = fs.IdentityOf(file)) named_.insert(*identity);
    }
    // With --output-dir each file has a target of its own below DIR. Two sources can share one
    // only when two arguments have the same last name; the targets of those are remembered, and
    // a source whose target another one took is not converted there.
    if (options.output_dir) {
      std::unordered_map<std::string, std::size_t> first_with;
      for (std::size_t i = 0; i < options.files.size(); ++i) {
        auto [it, fresh] = first_with.emplace(TopName(options.files[i]), i);
        if (!fresh) may_share_[i] = may_share_[it->second] = true;
      }
    }
  }

  // One worker: takes batches of names until none is left, converts them, and prints their lines
  // once each batch is done.
  void Work();

  const TTally& tally() const { return tally_; }
  // How many lines the files' messages took.
  std::size_t lines_said() const { return lines_said_; }
  // Whether a signal stopped the command before every name was taken.
  bool stopped() const { return stopped_; }

 private:
  void Take(std::size_t taker, std::vector<TGroup>& taken,
            std::map<std::size_t, std::string>& lines, TTally& mine);
  void Settle(const TGroup& group, const std::string* converted_as, bool before, TTally& mine);
  void ConvertGroups(std::vector<TGroup>& taken, std::map<std::size_t, std::string>& lines,
                     TTally& mine);
  bool Prepare(const TGroup& group, std::size_t& at, std::string& said, TTally& mine,
               const std::string*& converted_as, bool& before, std::string& target);

  std::string TargetOf(const TName& name) const {
    return options_.output_dir ? *options_.output_dir + kSeparator + name.relative : name.path;
  }
  std::string SkippedLine(const TName& name, const std::string& converted_as) const {
    const std::string text = "skipped: the same file as '" + converted_as +
                             "', which this command converted already (converting it again "
                             "would rewrite its header blocks once more)";
    JsonOutcome(output_, name.path, "skipped", text);
    return std::string(kProgram) + ": " + Printable(name.path) + ": " + Printable(text) + "\n";
  }
  // Prints lines of the files' messages.
  void Say(const std::string& text) {
    output_.Err(text);
    lines_said_ += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
  }

  // Counts names done on the status line.
  void Done(std::uint64_t files, std::uint64_t size) const {
    if (status_ != nullptr) status_->Done(files, files * size);
  }

  const TOptions& options_;
  TCliOutput& output_;
  TFileSystem& fs_;
  TWalker& walker_;
  TStatusLine* const status_;
  const bool bar_;
  const std::size_t batch_limit_;
  const TConvertOptions engine_;
  TCliRecord* const record_;
  TManifest* const manifest_;
  std::unordered_set<TFileIdentity, TIdentityHash> named_;  // the files named as arguments
  std::vector<bool> may_share_;                             // by argument

  std::mutex mutex_;  // guards what follows, and the walker
  std::unordered_map<std::string, std::string>
      source_of_;  // target -> source, where they may share
  std::unordered_map<TFileIdentity, TRemembered, TIdentityHash> remembered_;
  TConvertedFiles converted_files_;  // the files of one name converted
  // The files of one name that a batch holds, by identity: the batch that took each.
  std::unordered_map<TFileIdentity, std::size_t, TIdentityHash> in_flight_;
  std::vector<TGroup> retry_;  // names whose file the batch that held it did not convert
  std::size_t waiting_ = 0;    // remembered files with names that wait
  std::condition_variable settled_;
  std::size_t takers_ = 0;
  bool stopped_ = false;
  TTally tally_;
  std::atomic<std::size_t> lines_said_{0};
};

// Takes up to `batch_limit_` groups for the batch `taker`; their lines go to `lines`, by the
// place of their names.
void TConvertAll::Take(std::size_t taker, std::vector<TGroup>& taken,
                       std::map<std::size_t, std::string>& lines, TTally& mine) {
  std::unordered_map<TFileIdentity, std::size_t, TIdentityHash> in_taken;
  auto add = [&](TGroup group) {
    if (group.identity) in_taken[*group.identity] = taken.size();
    taken.push_back(std::move(group));
  };
  while (taken.size() < batch_limit_) {
    if (CancelRequested()) {
      stopped_ = true;
      return;
    }
    if (!retry_.empty()) {
      TGroup group = std::move(retry_.back());
      retry_.pop_back();
      remembered_[*group.identity].taker = taker;
      add(std::move(group));
      continue;
    }
    TName name;
    if (!walker_.Next(name, &lines)) {
      // The totals are known once the walk has ended: the line counts the files as they are
      // found, while they are converted.
      if (status_ != nullptr) status_->Walked();
      return;
    }
    std::uint64_t links = 0;
    std::optional<TFileIdentity> identity = fs_.IdentityAndLinksOf(name.path, links);
    // One look more at each file, made only for the line.
    const std::uint64_t size = status_ != nullptr ? FileSizeOf(fs_, name.path) : 0;
    if (status_ != nullptr) status_->Found(size);
    if (identity && record_ != nullptr && record_->identity() == identity) {
      std::string line = std::string(kProgram) + ": " + Printable(name.path) +
                         ": not converted: it is this command's record, " +
                         Printable(record_->path()) + "\n";
      lines[name.order] += line;
      mine.Failed(std::move(line));
      Done(1, size);
      continue;
    }
    if (!identity || (links == 1 && !name.named && !named_.contains(*identity))) {
      if (identity && converted_files_.Contains(*identity)) {
        const std::string text =
            "skipped: this command converted the file already, under another name (it was "
            "moved while the command ran)";
        lines[name.order] +=
            std::string(kProgram) + ": " + Printable(name.path) + ": " + Printable(text) + "\n";
        JsonOutcome(output_, name.path, "skipped", text);
        ++mine.skipped;
        Done(1, size);
        continue;
      }
      // A file is claimed when its name is taken: another name of it found meanwhile (the file
      // moved from a folder walked already into one not walked yet) waits for the batch that
      // holds it, from then on as a remembered file.
      auto flight = identity ? in_flight_.find(*identity) : in_flight_.end();
      if (!identity || (flight == in_flight_.end() && !remembered_.contains(*identity))) {
        if (identity) in_flight_.emplace(*identity, taker);
        add({{std::move(name)}, identity, false, size});
        continue;
      }
      if (flight != in_flight_.end() && !remembered_.contains(*identity)) {
        TRemembered& held = remembered_[*identity];
        held.taker = flight->second;
        held.size = size;
      }
    }
    auto [it, fresh] = remembered_.try_emplace(*identity);
    TRemembered& file = it->second;
    if (fresh || file.state == TRemembered::TState::kFailed) {
      file.state = TRemembered::TState::kTaken;
      file.taker = taker;
      file.size = size;
      add({{std::move(name)}, identity, true, size});
    } else if (file.state == TRemembered::TState::kConverted) {
      if (file.before) {
        JsonOutcome(output_, name.path, "converted before");
        ++mine.before;
      } else {
        lines[name.order] += SkippedLine(name, file.converted_as);
        ++mine.skipped;
      }
      Done(1, size);
    } else if (file.taker == taker) {
      taken[in_taken.at(*identity)].names.push_back(std::move(name));
    } else {
      if (file.waiting.empty()) ++waiting_;
      file.waiting.push_back(std::move(name));
    }
  }
}

// Records how the group of a remembered file ended; names that waited for it are skipped, or
// tried by a later batch.
void TConvertAll::Settle(const TGroup& group, const std::string* converted_as, bool before,
                         TTally& mine) {
  TRemembered& file = remembered_.at(*group.identity);
  if (!file.waiting.empty()) {
    --waiting_;
    settled_.notify_all();
  }
  if (converted_as != nullptr) {
    file.state = TRemembered::TState::kConverted;
    file.converted_as = *converted_as;
    file.before = before;
    for (const TName& name : file.waiting) {
      if (before) {
        JsonOutcome(output_, name.path, "converted before");
        ++mine.before;
      } else {
        Say(SkippedLine(name, *converted_as));
        ++mine.skipped;
      }
    }
    Done(file.waiting.size(), file.size);
    file.waiting.clear();
  } else if (!file.waiting.empty()) {
    file.state = TRemembered::TState::kTaken;
    retry_.push_back({std::move(file.waiting), group.identity, true, file.size});
    file.waiting.clear();
  } else {
    file.state = TRemembered::TState::kFailed;
  }
}

// Readies the name of `group` at `at` for the batch: true, with its `target`, when it is to be
// converted; false when it is settled without a conversion (skipped, failed, or converted by an
// earlier command as the record shows: then `converted_as`, `before` and `at` say so for the whole
// group). What it says goes to `said`.
bool TConvertAll::Prepare(const TGroup& group, std::size_t& at, std::string& said, TTally& mine,
                          const std::string*& converted_as, bool& before, std::string& target) {
  const TName& name = group.names[at - 1];
  const std::string& file = name.path;
  target = TargetOf(name);
  std::string shared;
  if (may_share_[name.argument]) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [it, fresh] = source_of_.emplace(target, file);
    if (!fresh && it->second != file) shared = it->second;
  }
  if (!shared.empty()) {
    const std::string text = "skipped: its target " + target + " is that of '" + shared + "'";
    TCliSink(output_, file, false, &said).Report(file, text);
    JsonOutcome(output_, file, "skipped", text);
    ++mine.skipped;
    Done(1, group.size);
    return false;
  }
  if (options_.output_dir && !MakeFoldersFor(target, *options_.output_dir, fs_, said)) {
    JsonOutcome(output_, file, "failed", "cannot create the folder of its target");
    ++mine.failed;
    Done(1, group.size);
    return false;
  }
  TCliRecord::TState state = TCliRecord::TState::kUnknown;
  TCliSink sink(output_, file, false, &said);
  if (record_ != nullptr) state = record_->StateOf(file, sink);
  switch (state) {
    case TCliRecord::TState::kConverted: {
      // Converted by an earlier command: as good as converted by this one, under each of its
      // names. A temporary backup that the command cut off may have left beside it goes.
      if (options_.backup) {
        RemoveOwnLeftover(fs_, TemporaryPath(BackupPath(file, engine_)), file);
      }
      const std::size_t names = 1 + group.names.size() - at;
      for (std::size_t k = at - 1; k < group.names.size(); ++k) {
        JsonOutcome(output_, group.names[k].path, "converted before");
      }
      mine.before += names;
      Done(names, group.size);
      at = group.names.size();
      converted_as = &file;
      before = true;
      return false;
    }
    case TCliRecord::TState::kRefused:
      JsonOutcome(output_, file, "failed", sink.reason());
      ++mine.failed;
      Done(1, group.size);
      return false;
    case TCliRecord::TState::kChanged:
      sink.Report(
          file, "not converted: it changed since " + record_->path() + " recorded its conversion");
      JsonOutcome(output_, file, "failed", sink.reason());
      ++mine.failed;
      Done(1, group.size);
      return false;
    default:
      return true;
  }
}

// Converts the groups `taken` as batches: first the first name of each, then, for a group whose
// name failed, its next name, until each group is converted or has no name left.
//
// Their lines are printed once the groups are done, in the order of the names, so that with -j 1
// they come in the order the files were named.
void TConvertAll::ConvertGroups(std::vector<TGroup>& taken,
                                std::map<std::size_t, std::string>& lines, TTally& mine) {
  std::vector<std::size_t> at(taken.size(), 0);  // the next name of each group to try
  std::vector<const std::string*> converted_as(taken.size(), nullptr);
  std::vector<bool> before(taken.size(), false);  // converted by an earlier command
  for (bool more = true; more && !CancelRequested();) {
    std::vector<TBatchItem> items;
    std::vector<std::size_t> owner;
    std::vector<std::string*> deferred;
    std::vector<std::uint64_t> sizes;
    for (std::size_t k = 0; k < taken.size(); ++k) {
      while (at[k] < taken[k].names.size()) {
        const TName& name = taken[k].names[at[k]++];
        std::string& said = lines[name.order];
        std::string target;
        bool was_before = false;
        const std::size_t from = said.size(), failed = mine.failed;
        if (!Prepare(taken[k], at[k], said, mine, converted_as[k], was_before, target)) {
          if (was_before) before[k] = true;
          if (mine.failed > failed) mine.failures.push_back(said.substr(from));
          continue;
        }
        // Into DIR a target is never the source, also where the texts are the same (-O .
        // ./a.img): that is no conversion in place.
        items.push_back({name.path, std::move(target), nullptr, name.expected,
                         options_.output_dir.has_value(), KindOf(name.path, options_.ignore_case)});
        owner.push_back(k);
        deferred.push_back(&said);
        sizes.push_back(taken[k].size);
        break;
      }
    }
    more = !items.empty();
    if (!more) break;
    std::vector<std::size_t> said_before;
    for (const std::string* said : deferred) said_before.push_back(said->size());
    std::vector<TOutcome> converted =
        ConvertItems(items, engine_, output_, fs_, bar_, deferred, status_, sizes, manifest_);
    for (std::size_t n = 0; n < items.size(); ++n) {
      if (converted[n] == TOutcome::kLooksConverted) {
        ++mine.looked_converted;
        continue;
      }
      if (converted[n] == TOutcome::kPutBack) {
        ++mine.put_back;
        continue;
      }
      if (converted[n] == TOutcome::kFailed) {
        mine.Failed(deferred[n]->substr(said_before[n]));
        continue;
      }
      if (converted[n] == TOutcome::kBefore) {
        ++mine.before;
        before[owner[n]] = true;
      } else {
        ++mine.converted;
      }
      std::size_t k = owner[n];
      const std::vector<TName>& group = taken[k].names;
      converted_as[k] = &group[at[k] - 1].path;
      for (std::size_t& a = at[k]; a < group.size(); ++a) {
        lines[group[a].order] += SkippedLine(group[a], *converted_as[k]);
        ++mine.skipped;
        Done(1, taken[k].size);
      }
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t k = 0; k < taken.size(); ++k) {
    if (!taken[k].identity) continue;
    if (!taken[k].remembered) {
      in_flight_.erase(*taken[k].identity);
      if (converted_as[k] != nullptr) converted_files_.Insert(*taken[k].identity);
    }
    // A file of one name found under another while it was held is remembered by then.
    if (taken[k].remembered || remembered_.contains(*taken[k].identity)) {
      Settle(taken[k], converted_as[k], before[k], mine);
    }
  }
}

void TConvertAll::Work() {
  TTally mine;
  for (bool more = true; more;) {
    std::vector<TGroup> taken;
    std::map<std::size_t, std::string> lines;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // With nothing left to take but names that wait for a batch still running: they are
      // taken, or skipped, once it ends.
      for (;;) {
        Take(++takers_, taken, lines, mine);
        if (!taken.empty() || stopped_ || waiting_ == 0) break;
        settled_.wait(lock);
      }
    }
    more = !taken.empty();
    if (more) ConvertGroups(taken, lines, mine);
    for (const auto& [order, text] : lines) {
      if (!text.empty()) Say(text);
    }
  }
  std::lock_guard<std::mutex> lock(mutex_);
  tally_.converted += mine.converted;
  tally_.failed += mine.failed;
  tally_.skipped += mine.skipped;
  tally_.before += mine.before;
  tally_.looked_converted += mine.looked_converted;
  tally_.put_back += mine.put_back;
  tally_.failures.insert(tally_.failures.end(), mine.failures.begin(), mine.failures.end());
}

// Runs `work` on `jobs` threads, the calling one among them. A thread that cannot be started (the
// system's limit on a user's processes, RLIMIT_NPROC, counts threads too) leaves its share to
// those that were: the names are taken by whichever worker asks, so fewer only take longer.
void RunWorkers(std::size_t jobs, TCliOutput& output, const std::function<void()>& work) {
  if (jobs > 1) ReserveDescriptors(OpenFilesAtMost(jobs));
  std::vector<std::thread> threads;
  std::string not_started;
  for (std::size_t started = 1; started < jobs; ++started) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error& e) {
      not_started = std::string(kProgram) + ": warning: " + std::to_string(jobs - started) +
                    " of " + std::to_string(jobs) + " jobs could not be started (" +
                    e.code().message() + "): converting with " + std::to_string(started) + "\n";
      break;
    }
  }
  if (!not_started.empty()) output.Err(not_started);
  work();
  for (std::thread& thread : threads) thread.join();
}

// Opens --manifest's files, when it is given; says why when they cannot be opened.
std::unique_ptr<TManifest> OpenManifest(const TOptions& options, TCliOutput& output,
                                        TFileSystem& fs, bool& failed) {
  failed = false;
  if (!options.manifest) return nullptr;
  std::string error;
  std::unique_ptr<TManifest> manifest = TManifest::Open(*options.manifest, fs, error);
  if (!manifest) {
    output.Err(std::string(kProgram) + ": " + error + "\n");
    failed = true;
  }
  return manifest;
}

// The line that ends a command over more than one file.
std::string SummaryLine(const TTally& tally, std::chrono::steady_clock::time_point start) {
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  char seconds[32];
  std::snprintf(seconds, sizeof seconds, "%.2f", took.count());
  return std::string(kProgram) + ": " + std::to_string(tally.converted) + " converted, " +
         std::to_string(tally.failed) + " failed, " + std::to_string(tally.skipped) + " skipped, " +
         (tally.before > 0 ? std::to_string(tally.before) + " converted before, " : "") +
         (tally.looked_converted > 0
              ? std::to_string(tally.looked_converted) + " looked converted, "
              : "") +
         (tally.put_back > 0 ? std::to_string(tally.put_back) + " put back, " : "") + "in " +
         seconds + " s\n";
}

}  // namespace

bool ConvertAll(const TOptions& options, TCliOutput& output, TFileSystem& fs) {
  if (options.output) {
    const std::string& source = options.files.front();
    if (*options.output == source) {
      // The engine would take the same text for an in-place run; -o promises to leave SOURCE as
      // it was, so the target is refused as any other spelling of the source would be.
      TCliSink(output, source, false).Report(source, std::string("cannot create: ") + kIsTheSource);
      JsonOutcome(output, source, "failed", std::string("cannot create: ") + kIsTheSource);
      JsonConvertSummary(output, 0, 1, 0, 0, 0, 0, 0);
      return false;
    }
    const auto began = std::chrono::steady_clock::now();
    bool failed_to_open = false;
    std::unique_ptr<TManifest> manifest = OpenManifest(options, output, fs, failed_to_open);
    if (failed_to_open) return false;
    const TOutcome outcome =
        ConvertOne(source, *options.output, output, fs, options, manifest.get());
    JsonConvertSummary(
        output, outcome == TOutcome::kConverted, outcome == TOutcome::kFailed, 0, 0,
        outcome == TOutcome::kLooksConverted, outcome == TOutcome::kPutBack,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count());
    return outcome == TOutcome::kConverted;
  }
  const auto start = std::chrono::steady_clock::now();
  TWalker walker(options, fs, output);
  std::optional<TFileIdentity> avoided;
  if (options.output_dir) {
    // DIR is made first, and the walk does not enter it: below a folder walked (-r -O tree/out
    // tree), the files converted into it would be found again, and converted into it once more.
    if (std::string line = MakeFolder(*options.output_dir, fs); !line.empty()) {
      output.Err(line);
      return false;
    }
    avoided = fs.IdentityOf(*options.output_dir);
    if (avoided) walker.Avoid(*avoided);
  }
  // On a terminal, a command over more than one file, or over folders, draws one line for the
  // whole of it, whatever its jobs: the files found, then the files and bytes done of those.
  std::optional<TStatusLine> status_line;
  std::optional<TStatusDrawer> drawer;
  if (output.err_is_terminal() && !options.quiet &&
      (options.recursive || options.files.size() > 1)) {
    status_line.emplace(output, [&output] { return output.err_columns(); });
    drawer.emplace(*status_line);
  }
  TStatusLine* const status = status_line ? &*status_line : nullptr;
  if (options.check) {
    TCheckTally checked;
    bool all_hold = CheckAll(walker, output, fs, status, checked, options.ignore_case);
    drawer.reset();  // the summary takes the line's place
    if (walker.count() > 1 && !options.quiet) output.Err(CheckSummaryLine(checked, start));
    JsonCheckSummary(
        output, checked,
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return all_hold;
  }

  // Names are taken as the walk finds them. A command's jobs may be more than one, and the
  // files few: a worker more than there are names would only wait.
  const std::size_t jobs =
      options.recursive ? options.jobs : std::min(options.jobs, options.files.size());
  TConvertOptions engine = EngineOptions(options);
  bool failed_to_open = false;
  std::unique_ptr<TManifest> manifest = OpenManifest(options, output, fs, failed_to_open);
  if (failed_to_open) return false;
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

  TConvertAll run(options, output, fs, walker, status, jobs, engine, record.get(), manifest.get());
  RunWorkers(jobs, output, [&run] { run.Work(); });
  drawer.reset();  // the summary takes the line's place
  TTally tally = run.tally();
  for (const std::string& file : walker.wrong_case()) {
    TCliSink(output, file, false).Report(file, "not converted: " + WrongCaseWords(file));
    JsonOutcome(output, file, "skipped", "not converted: " + WrongCaseWords(file));
    ++tally.skipped;
  }
  tally.skipped += walker.skipped();
  if (walker.count() > 1 && !options.quiet) {
    output.Err(SummaryLine(tally, start));
    // On a terminal, failures among more lines than a screen holds have scrolled away.
    constexpr std::size_t kScreen = 24;
    if (output.err_is_terminal() && run.lines_said() > kScreen && !tally.failures.empty()) {
      output.Err(std::string(kProgram) + ": " + std::to_string(tally.failures.size()) +
                 " failed:\n");
      for (const std::string& line : tally.failures) output.Err(line);
    }
  }
  if (run.stopped() || tally.put_back > 0) {
    output.Err(std::string(kProgram) + ": interrupted: " + std::to_string(tally.converted) +
               " converted, " + std::to_string(tally.put_back) +
               " put back as they were; run the same command again to go on\n");
  }
  JsonConvertSummary(
      output, tally.converted, tally.failed, tally.skipped, tally.before, tally.looked_converted,
      tally.put_back,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  // Files not started because a signal stopped the command count as not converted.
  return walker.ok() && !run.stopped() && tally.failed == 0 && tally.skipped == 0 &&
         tally.looked_converted == 0 && tally.put_back == 0;
}

}  // namespace kvt::cli_detail
