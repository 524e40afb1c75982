// SPDX-License-Identifier: MIT
// One conversion run: copies a source to a target (or rewrites it in place), rewriting the header
// block behind every "MH" "GO" marker into Magellan's layout and, for .img and .imi files,
// stamping the checksum word.
#ifndef KVT_ENGINE_CONVERSION_H_
#define KVT_ENGINE_CONVERSION_H_

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "file_kinds.h"
#include "file_names.h"
#include "file_system.h"

namespace kvt {

// A run's refusal to start: what it refused, the file concerned, and why. The front-ends choose
// the words.
enum class TNoticeKind {
  nkBadExtension,  // the source's extension is none of .img, .imi, .lay; nothing was opened
  nkCannotOpen,    // the source could not be opened, or the target not created
  // A sealed rollback journal lies beside the file but does not belong to it (another file, a
  // size that the run it stands for could not have left, or damage): neither is touched.
  nkForeignJournal,
  // With TConvertOptions::refuse_converted: an .img or .imi source whose last whole word holds
  // the checksum of the words before it, as a converted file's does; nothing was written.
  nkLooksConverted,
};

struct TNotice {
  TNoticeKind kind = TNoticeKind::nkBadExtension;
  std::string path;  // the file concerned: the source, or the target that could not be created
  TFileOperation operation = TFileOperation::kOpen;  // kOpen (the source) or kCreate (the target)
  int error = 0;                                     // the system's error code, 0 for none
  TRefusal refusal = TRefusal::kNone;                // a refusal of the file layer's own
  // For a name found beside the file that is not trusted (TRefusal::kUntrusted...), or a journal
  // found there that could not be opened (`error`): that name, a journal, a temporary file or a
  // link; empty when the refusal concerns `path` itself.
  std::string leftover{};
};

// Why a file is converted without protection against a crash (TConversionSink::Unprotected).
enum class TUnprotected {
  kNotWritable,  // its folder may not be written
  kNameTooLong,  // its name, with the journal's suffix, is too long for the file system
};

// What a run reports to: the window, or the command line.
class TConversionSink {
 public:
  virtual ~TConversionSink() = default;
  // A position for a bar ranging from 1 to 100. Reported only when it changes, and once more with
  // 1 when the run completed.
  virtual void SetProgress(int position) = 0;
  // One of the run's refusals; always the run's last act, made once no file is held.
  virtual void ShowNotice(const TNotice& notice) = 0;
  // The file at `path` held what an interrupted run had left, and was put back as it was before
  // that run; this run then goes on. The windows say nothing of it.
  virtual void RolledBack(const std::string& /*path*/) {}
  // `path` is converted without protection against a crash: its folder may not be written, so
  // neither a journal (in place) nor a temporary file (into a target) can be made there, or its
  // name is too long for its journal's (in place). A failure or a cancel still puts the file
  // back in place; a crash or a kill may leave it in part converted.
  virtual void Unprotected(const std::string& /*path*/, TUnprotected /*why*/) {}
  // The file is converted, and everything of it (the file, its new name, its journal's removal)
  // is on stable storage: the run's last report of a success, right after the progress returns
  // to 1, at the end of the file's own batch.
  virtual void Converted() {}
  // The source was read to its end: its size, and the header blocks its conversion rewrites.
  virtual void Scanned(std::uint64_t /*size*/, std::uint64_t /*blocks*/) {}
  // Into a target, with TConvertOptions::keep_complete_target: the target holds this conversion
  // of the source already, and is kept as it is; Converted() follows once it is on stable
  // storage.
  virtual void AlreadyConverted() {}
  // Right after Converted(): the file is converted and on stable storage, but what the run did
  // after that failed (`error`, a TIoError: the journal's end, its flush, a close). The journal
  // may be left beside the file; a later run on it finds it, and one still sealed puts the file
  // back as it was before that run converts it again.
  virtual void Incomplete(std::exception_ptr /*error*/) {}
};

// Where a command keeps, for each file it converts in place, one stretch that the conversion
// changes, with its bytes before and after, and the file's size before and after. It is on stable
// storage before the file changes; since a file is always wholly the original or wholly the
// converted one, the stretch tells afterwards which it is, so that a command cut off by a crash or
// a kill can be run again without converting a file twice.
struct TChange {
  std::uint64_t size_before = 0;
  std::uint64_t size_after = 0;
  std::uint64_t offset = 0;
  // The file's index (inode, or the file index on Windows): with it a record knows the file under
  // another spelling of its path. Not its device, whose number may change from one start of the
  // system to the next.
  std::uint64_t index = 0;
  std::vector<std::uint8_t> before;  // empty, as `after`, where only the size tells
  std::vector<std::uint8_t> after;
};

class TChangeRecord {
 public:
  virtual ~TChangeRecord() = default;
  // What the conversion of the file at `path` will change; called by the runs of a batch, one
  // after another, before any of them changes its file.
  virtual void Add(const std::string& path, const TChange& change) = 0;
  // Makes what was added durable, before any file of the batch changes; raises TIoError.
  virtual void Flush() = 0;
};

struct TConvertOptions {
  // Bytes read from the source per call; tests make it small so that markers and blocks straddle
  // the reads. Must be at least 2.
  std::size_t chunk_size = std::size_t{1} << 20;
  // A file of this many bytes or more is read and searched on several cores side by side, in
  // place, where cores are idle: a command converting several files at once keeps them busy itself,
  // and a machine of one or two cores has none to spare. The converted bytes, the journal and the
  // progress reported are the same as from one thread. Tests lower it, with a small chunk_size,
  // to spread the scan of small files.
  std::uint64_t spread_scan_from = std::uint64_t{64} << 20;
  // The threads that read and search such a file besides the one converting it; 0: as many as
  // there are cores idle, none where fewer than two are, and none into a target, whose writing
  // in order bounds the run. More than 0 spreads into a target too.
  unsigned spread_scan_threads = 0;
  // The most threads that may convert at once, the scans' own and those they spread over (a
  // command's -j); 0: as many as there are cores.
  unsigned threads_at_most = 0;
  // Into a target, the source is opened for reading only (TFileSystem::OpenSource), so that a
  // file that may not be written (read-only media, another user's file) can be converted into a
  // file of one's own. Off, a source must be writable even when a target is named.
  bool read_only_source = false;
  // In place: before the file changes, its original bytes are kept beside it, under its name with
  // this added (a backup), with its permissions and times. Empty: no backup is kept.
  std::string backup_suffix{};
  // Whether the backup replaces a file of its name; otherwise such a run is refused.
  bool replace_backup = false;
  // In place, in a batch: where each file's change is recorded before the file changes.
  TChangeRecord* record = nullptr;
  // Refuses (nkLooksConverted) an .img or .imi source that holds its checksum already: converting
  // it again would rewrite its header blocks once more, and a converted file cannot be turned
  // back. One unconverted file in 65,536 holds it by chance. Not for a target that is a device,
  // which takes the bytes as they come.
  bool refuse_converted = false;
  // Into a target: a target that holds exactly the conversion of its source already (left by a
  // run cut off after the target took its name) is kept, flushed, rather than written again.
  bool keep_complete_target = false;
  // The converted file keeps the modification and access times its source had when the run
  // opened it (in place, its own); otherwise it has the time of its conversion.
  bool keep_times = false;
};

// The name of the backup of `path` kept with `options`.
inline std::string BackupPath(const std::string& path, const TConvertOptions& options) {
  return path + options.backup_suffix;
}

// Converts `source_path` into `target_path`; the same text converts in place. Either way the run
// is all or nothing, also across a crash or a power cut:
// - In place, the original bytes of every region about to change are first written to a journal
//   beside the file (JournalPath) and flushed; then the file is rewritten and flushed, and the
//   journal removed. A journal left by an interrupted run is rolled back first, by this run or by
//   any later one that opens the file, also as a source.
// - Into a target, the converted file is written under a temporary name beside the target
//   (TemporaryPath), flushed, and renamed over the target; an existing target is held from the
//   start, so that no other run can start on it. A target that is no regular file (/dev/null) is
//   written directly.
// Refusals (unknown extension, a source or target that cannot be opened, a journal that does not
// belong to the file) go to sink.ShowNotice and leave every file untouched. An I/O error, or a
// cancel (TCancelled), ends the run once the files are as they were before it; when even that
// fails, the journal stays, and the next run puts the file back. The progress position then stays
// where it was. Success is reported only once everything is on stable storage.
void ConvertFile(const std::string& source_path, const std::string& target_path,
                 TConversionSink& sink);
void ConvertFile(const std::string& source_path, const std::string& target_path,
                 TConversionSink& sink, TFileSystem& fs, const TConvertOptions& options = {});

// One file of a batch: converted from `source` into `target` (the same text: in place), reporting
// to `sink`.
struct TBatchItem {
  std::string source;
  std::string target;
  TConversionSink* sink = nullptr;
  // What the source was when it was listed (a walk): a source that is another file by the time
  // it is opened (replaced, or a link put in its place) is refused with TRefusal::kChanged.
  std::optional<TFileIdentity> expected{};
  // Never in place: a target of the source's text is refused as the source itself, rather than
  // taken for a conversion in place (a target computed from a folder, as -O does).
  bool into_target = false;
  // The kind the caller takes the source for (an extension in another case, which the caller
  // was told to accept); none: the kind its extension gives, or a refusal.
  std::optional<TSourceKind> kind{};
};

// Converts the files of a batch side by side, stage by stage, each all or nothing exactly as
// ConvertFile converts it, but with the flushes shared: between two stages, where several runs
// wrote to one file system and the platform can (syncfs), that file system is flushed once in
// place of each run's files and folders one by one. A crash in the middle of a batch leaves each
// file as ConvertFile would have left it: in place, a journal that puts it back; into a target,
// the old target or the whole converted file. Each file is reported done (Converted()) only
// once its last stage is on stable storage.
//
// The items must be different files: a file named twice in one batch is refused the second time
// as held by another run. Returns, for each item, what ended its run: null for a file converted,
// or refused (the refusal went to its sink), else the exception that ConvertFile would have
// raised (TIoError, TCancelled, ...), once its files were put back and closed.
std::vector<std::exception_ptr> ConvertBatch(std::span<const TBatchItem> items, TFileSystem& fs,
                                             const TConvertOptions& options = {});

enum class TRecovery {
  kNothing,     // there was no interrupted conversion
  kRolledBack,  // one was rolled back (sink.RolledBack was called)
  kRefused,     // the file could not be opened, or its journal does not belong to it: a notice
};

// Opens for reading and writing the command's own file at `path` (a record of its changes), made
// new (`made` set) when there is none, never through a link. One found there is used only when
// it is a regular file of one name, of the runner or root, that nobody else may write: else no
// file, with the refusal (error 0), or the error that kept it from being opened or made.
TOpenResult OpenOwnFile(TFileSystem& fs, const std::string& path, bool& made);

// Removes `leftover`, a file that a run cut off may have made beside the file at `file` (its
// temporary backup, say), when it is trusted as any leftover is (a regular file of one name, of
// the file's owner, the runner or root, that nobody else may write); leaves anything else as it
// is. Returns whether it removed one.
bool RemoveOwnLeftover(TFileSystem& fs, const std::string& leftover, const std::string& file);

// What a look beside a file finds of a conversion of it.
struct TLeftovers {
  enum TState {
    kNone,     // none was cut off: the file is whole (a journal there would be discarded)
    kCutOff,   // one was cut off: a journal that a rollback would apply, or refuse, or not read
    kNotRead,  // the journal there is not trusted, or held by another run (`refusal`): not read
  };
  TState state = kNone;
  TRefusal refusal = TRefusal::kNone;
};

// Tells, changing nothing, whether a conversion of the file at `path` of kind `kind` (open as
// `file`) was cut off, judging what lies beside it as a conversion or RecoverFile would.
TLeftovers InspectLeftovers(const std::string& path, TFile& file, TSourceKind kind,
                            TFileSystem& fs);

// Rolls back an interrupted in-place conversion of `path`, converting nothing (a file of no kind
// is refused: no conversion left anything beside it). Raises TIoError when the rollback fails;
// the journal then stays for the next try.
TRecovery RecoverFile(const std::string& path, TConversionSink& sink, TFileSystem& fs);
TRecovery RecoverFile(const std::string& path, TConversionSink& sink);

}  // namespace kvt

#endif  // KVT_ENGINE_CONVERSION_H_
