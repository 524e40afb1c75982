// SPDX-License-Identifier: MIT
#include "conversion.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "cancel.h"
#include "checksum.h"
#include "header_block.h"
#include "journal.h"
#include "progress.h"

namespace kvt {
namespace {

// The files are read as 16-bit words from offset 0: a marker counts only at an even offset, and
// after a rewritten block the scan stands on an even offset again (the block is 82 bytes).
constexpr std::size_t kMarkerSize = 4;
constexpr std::size_t kLookahead = kMarkerSize + HeaderBlockSize;  // a marker and its block

std::uint16_t WordAt(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// The first even offset q in [from, end) whose word is MarkerFirst; when there is none, the first
// even offset at or after `end`. `from` is even; the words at offsets below `end` must lie in
// the buffer.
std::size_t FindMarker(const std::uint8_t* buf, std::size_t from, std::size_t end) {
  std::size_t q = from;
#if defined(__GNUC__)
  // Thirty-two words per round, compared all at once.
  using TWords = std::uint16_t __attribute__((vector_size(16)));
  using TLanes = std::uint64_t __attribute__((vector_size(16)));
  const TWords marker = {MarkerFirst, MarkerFirst, MarkerFirst, MarkerFirst,
                         MarkerFirst, MarkerFirst, MarkerFirst, MarkerFirst};
  for (; q + 64 <= end; q += 64) {
    TWords v0, v1, v2, v3;
    std::memcpy(&v0, buf + q, 16);
    std::memcpy(&v1, buf + q + 16, 16);
    std::memcpy(&v2, buf + q + 32, 16);
    std::memcpy(&v3, buf + q + 48, 16);
    auto hits = (v0 == marker) | (v1 == marker) | (v2 == marker) | (v3 == marker);
    TLanes lanes;
    std::memcpy(&lanes, &hits, 16);
    if ((lanes[0] | lanes[1]) != 0) break;
  }
#endif
  for (; q < end; q += 2) {
    if (WordAt(buf + q) == MarkerFirst) return q;
  }
  return q;
}

// The scan of one run. Bytes pass through one buffer: [0, len_) holds the file's bytes from
// offset base_ on (always even); [0, scan_) has been scanned. Before more is read, the scanned
// part is delivered (written to the target) and the rest moved to the front. In place the scan
// writes nothing: it streams the original bytes of each block it will rewrite into the journal,
// and the file is rewritten from the journal once that is on stable storage.
class TRun {
 public:
  TRun(TConversionSink& sink, TFile& source, TFile* target, TJournalWriter* journal,
       TSourceKind kind, std::uint64_t size, std::size_t chunk_size)
      : sink_(sink),
        source_(source),
        target_(target),
        journal_(journal),
        kind_(kind),
        size_(size),
        chunk_size_(std::max<std::size_t>(chunk_size, 2)),
        buffer_(chunk_size_ + kLookahead) {}

  void Scan() {
    if (kind_ == skImg) {
      ScanAll();
    } else {
      ScanFirstStep();
    }
    ReportProgress();
    Deliver(len_);
  }

  const TChecksumAccumulator& checksum() const { return checksum_; }

 private:
  bool in_place() const { return journal_ != nullptr; }
  std::uint8_t* buf() { return buffer_.data(); }

  // Every word from offset 0 to the end of the file.
  void ScanAll() {
    for (;;) {
      if (!eof_ && len_ - scan_ < kLookahead) {
        Refill();
        continue;
      }
      if (len_ - scan_ < 2) {
        // The last step reads the final odd byte, or nothing, and the scan ends.
        NoteStep(base_ + len_);
        return;
      }
      // Words that may start a marker must have their block in the buffer, unless the file ends.
      std::size_t end = eof_ ? len_ - 1 : len_ - kLookahead + 1;
      std::size_t q = FindMarker(buf(), scan_, end);
      if (q > scan_) {
        NoteStep(base_ + q);
        scan_ = q;
      }
      if (q >= end) continue;
      if (!StepAtMarker()) return;
    }
  }

  // A .lay file: only the first word is a step; the rest is copied unchanged.
  void ScanFirstStep() {
    while (!eof_ && len_ < kLookahead) Refill();
    if (len_ < 2) {
      NoteStep(len_);
    } else {
      NoteStep(2);
      if (WordAt(buf()) == MarkerFirst) StepAtMarker();
    }
    if (in_place()) return;  // nothing else changes
    while (!eof_) {
      scan_ = len_;
      Refill();
    }
  }

  // The step at a word "MH" at scan_. Returns false when the file ends within the marker.
  bool StepAtMarker() {
    NoteStep(base_ + scan_ + 2);
    std::size_t avail = len_ - scan_;
    if (avail < kMarkerSize) {
      // The second half is cut off by the end of the file: its bytes are copied as they are.
      scan_ = len_;
      return false;
    }
    if (WordAt(buf() + scan_ + 2) != MarkerSecond) {
      // Not a marker; the second word was consumed with the first ("MH" "MH" "GO" is no marker).
      scan_ += kMarkerSize;
      return true;
    }
    if (avail < kLookahead) {
      // A block cut short by the end of the file is left as it is; its bytes are scanned as words
      // like any others, so a marker inside them is cut short too.
      scan_ += kMarkerSize;
      return true;
    }
    std::size_t block = scan_ + kMarkerSize;
    if (in_place()) {
      journal_->Add(base_ + block, TJournalRecordKind::kHeaderBlock,
                    std::span<const std::uint8_t>(buf() + block, HeaderBlockSize));
    }
    RewriteHeaderBlock(std::span<std::uint8_t, HeaderBlockSize>(buf() + block, HeaderBlockSize));
    scan_ += kLookahead;
    return true;
  }

  void NoteStep(std::uint64_t pos) {
    step_pos_ = pos;
    has_step_ = true;
  }

  // Reports the position after the latest step when it differs from the last one reported. An
  // empty file has no position to report.
  void ReportProgress() {
    if (!has_step_ || size_ == 0) return;
    int position = ProgressPosition(step_pos_, size_);
    if (reported_ && position == last_reported_) return;
    sink_.SetProgress(position);
    reported_ = true;
    last_reported_ = position;
  }

  // Delivers [0, end) and moves the rest to the front, then reads the next chunk.
  void Refill() {
    ThrowIfCancelled();
    ReportProgress();
    Deliver(scan_);
    std::memmove(buf(), buf() + scan_, len_ - scan_);
    base_ += scan_;
    len_ -= scan_;
    scan_ = 0;
    std::size_t got = ReadFully(source_, buf() + len_, chunk_size_);
    len_ += got;
    if (got < chunk_size_) eof_ = true;
  }

  void Deliver(std::size_t end) {
    std::span<const std::uint8_t> bytes(buf(), end);
    if (kind_ == skImg) checksum_.Add(bytes);
    if (!in_place()) WriteFully(*target_, bytes.data(), bytes.size());
  }

  TConversionSink& sink_;
  TFile& source_;
  TFile* target_;            // null in place
  TJournalWriter* journal_;  // in place only
  TSourceKind kind_;
  std::uint64_t size_;
  std::size_t chunk_size_;
  std::vector<std::uint8_t> buffer_;

  std::uint64_t base_ = 0;
  std::size_t len_ = 0;
  std::size_t scan_ = 0;
  bool eof_ = false;

  std::uint64_t step_pos_ = 0;
  bool has_step_ = false;
  int last_reported_ = 0;
  bool reported_ = false;

  TChecksumAccumulator checksum_;
};

}  // namespace

std::optional<TSourceKind> SourceKindOf(const std::string& path) {
  std::size_t name = path.find_last_of("\\/:");
  std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (name != std::string::npos && dot < name)) return std::nullopt;
  std::string ext = path.substr(dot);
  if (ext == ".lay") return skLay;
  if (ext == ".img" || ext == ".imi") return skImg;
  return std::nullopt;
}

std::string TemporaryPath(const std::string& target) { return target + "-kvtpartial"; }

namespace {

// A refusal found before anything was written. It is shown once every file of the run is closed,
// so it travels as an exception up to ConvertFile, past the closers of the run's files.
struct TRefused {
  TNotice notice;
};

TRefused CannotOpen(const std::string& path, TFileOperation operation = TFileOperation::kOpen,
                    const TOpenResult& result = {}) {
  return {{TNoticeKind::nkCannotOpen, path, operation, result.error, result.refusal}};
}

// The result of a call on a name (rename, remove, flush of a folder) as an I/O error.
void ThrowIfError(int error, const std::string& path, TFileOperation operation) {
  if (error != 0) throw std::move(SystemIoError(error).At(path, operation));
}

// Rolls back what an interrupted in-place run left in `file`, the file at `path`, held by this run.
TRecovery RollBackLeftJournal(TFileSystem& fs, const std::string& path, TFile& file,
                              TConversionSink& sink) {
  std::string journal_path = JournalPath(path);
  TOpenResult opened = fs.OpenExisting(journal_path);
  if (!opened.file) {
    if (IsNotFound(opened.error)) return TRecovery::kNothing;
    // A journal that cannot be read may hold what the file needs: nothing is done to either.
    throw CannotOpen(path, TFileOperation::kOpen, opened);
  }
  TFileCloser journal(std::move(opened.file));
  std::optional<TFileIdentity> identity = file.Identity();
  if (!identity) throw CannotOpen(path);
  TJournalCheck check = CheckJournal(*journal, identity->index, SizeOrThrow(file));
  switch (check.state) {
    case TJournalState::kUnsealed:
      // Cut off before the file was touched: nothing to undo. Should removing it fail, the next
      // in-place run takes the name over all the same.
      journal.Reset();
      fs.Remove(journal_path);
      return TRecovery::kNothing;
    case TJournalState::kForeign:
      throw TRefused{{TNoticeKind::nkForeignJournal, path}};
    case TJournalState::kValid:
      break;
  }
  RollBack(*journal, check, file);
  // Closed before it is removed: Windows removes no file that is held open without sharing.
  journal.CloseOrThrow();
  ThrowIfError(fs.Remove(journal_path), journal_path, TFileOperation::kRemove);
  ThrowIfError(fs.FlushFolder(journal_path), journal_path, TFileOperation::kFlush);
  sink.RolledBack(path);
  return TRecovery::kRolledBack;
}

// In place, in two passes over the file. The first reads it and writes nothing to it: the
// original bytes of each block it will rewrite, and of the checksum word, go to the journal, which
// is flushed and sealed. The second rewrites the blocks from the journal's bytes and stamps the
// checksum word, then flushes the file; only then is the journal removed. Memory stays the same
// for any size of file, and a crash at any point leaves either a journal that was never sealed
// (the file untouched) or a sealed one that puts the file back.
class TInPlace {
 public:
  TInPlace(TFileSystem& fs, const std::string& path, TFile& file, TSourceKind kind,
           TConversionSink& sink, const TConvertOptions& options)
      : fs_(fs),
        path_(path),
        journal_path_(JournalPath(path)),
        file_(file),
        kind_(kind),
        sink_(sink),
        options_(options) {}

  void Convert() {
    std::optional<TFileIdentity> identity = file_.Identity();
    if (!identity) throw CannotOpen(path_);
    index_ = identity->index;
    std::uint64_t size = SizeOrThrow(file_);
    TOpenResult created = fs_.CreateScratch(journal_path_, file_.Permissions());
    if (!created.file) {
      if (!IsPermissionError(created.error))
        throw CannotOpen(path_, TFileOperation::kOpen, created);
      // The folder may not be written: no journal can be kept beside the file. One kept in
      // memory still lets a failure or a cancel put the file back.
      created.file = MemoryJournal();
      on_disk_ = false;
      sink_.Unprotected(path_);
    }
    journal_.Reset(std::move(created.file));
    try {
      Passes(size);
    } catch (...) {
      if (!removed_) PutBack();
      throw;
    }
  }

 private:
  void Passes(std::uint64_t size) {
    TJournalWriter writer(*journal_);
    TRun run(sink_, file_, nullptr, &writer, kind_, size, options_.chunk_size);
    run.Scan();
    if (kind_ == skImg && size > 0) {
      // The checksum word replaces the last whole word, or the single byte of a one-byte file.
      std::size_t n = size >= 2 ? 2 : 1;
      std::uint64_t at = size >= 2 ? (size / 2 - 1) * 2 : 0;
      std::uint8_t word[2];
      SeekOrThrow(file_, static_cast<std::int64_t>(at), TSeekOrigin::kBegin);
      if (ReadFully(file_, word, n) != n) {
        throw std::move(OwnIoError(kReadBeyondEnd).At(path_, TFileOperation::kRead));
      }
      writer.Add(at, TJournalRecordKind::kChecksumWord, {word, n});
    }
    if (kind_ == skLay && writer.record_count() == 0) {
      // Nothing changes: a .lay file without a marker at its start.
      Finish();
      return;
    }
    writer.Seal(size, index_);
    // The journal's name must survive a power cut as surely as its bytes.
    if (on_disk_) {
      ThrowIfError(fs_.FlushFolder(journal_path_), journal_path_, TFileOperation::kFlush);
    }
    sealed_ = true;

    TJournalReader reader(*journal_, writer.records_length());
    TJournalRecord record;
    while (reader.Next(record)) {
      ThrowIfCancelled();
      if (record.kind != TJournalRecordKind::kHeaderBlock) continue;
      RewriteHeaderBlock(
          std::span<std::uint8_t, HeaderBlockSize>(record.bytes.data(), HeaderBlockSize));
      SeekOrThrow(file_, static_cast<std::int64_t>(record.offset), TSeekOrigin::kBegin);
      WriteFully(file_, record.bytes.data(), record.bytes.size());
    }
    if (kind_ == skImg) WriteChecksum(file_, &run.checksum());
    FlushOrThrow(file_);
    ThrowIfCancelled();
    Finish();
  }

  // Removes the journal of a completed run.
  void Finish() {
    if (!on_disk_) return;
    journal_.CloseOrThrow();
    ThrowIfError(fs_.Remove(journal_path_), journal_path_, TFileOperation::kRemove);
    // From here on the run is complete: the file was flushed before its journal went. A failure
    // to flush the folder is reported, but the file is not put back, since its journal may be gone
    // already and a rollback cut off then could not be finished.
    removed_ = true;
    ThrowIfError(fs_.FlushFolder(journal_path_), journal_path_, TFileOperation::kFlush);
  }

  // After a failure or a cancel: the file as it was, then no journal. When that fails too, the
  // journal stays for the next run to roll back.
  void PutBack() noexcept {
    try {
      if (sealed_) {
        if (journal_.get() == nullptr) {
          TOpenResult opened = fs_.OpenExisting(journal_path_);
          if (!opened.file) return;
          journal_.Reset(std::move(opened.file));
        }
        TJournalCheck check = CheckJournal(*journal_, index_, SizeOrThrow(file_));
        if (check.state != TJournalState::kValid) return;
        RollBack(*journal_, check, file_);
      }
      journal_.Reset();
      if (on_disk_ && fs_.Remove(journal_path_) == 0) fs_.FlushFolder(journal_path_);
    } catch (const std::exception&) {
      // What is left is rolled back by the next run that opens the file.
    }
  }

  TFileSystem& fs_;
  const std::string& path_;
  std::string journal_path_;
  TFile& file_;
  TSourceKind kind_;
  TConversionSink& sink_;
  const TConvertOptions& options_;

  TFileCloser journal_;
  std::uint64_t index_ = 0;
  bool on_disk_ = true;
  bool sealed_ = false;   // the file may have changed from here on
  bool removed_ = false;  // the run is complete
};

// The folder part of a path, its separator included; empty for a bare name.
std::string FolderPart(const std::string& path) {
  std::size_t end = path.find_last_of("/\\");
  return end == std::string::npos ? std::string() : path.substr(0, end + 1);
}

// Into a target: written under a temporary name beside it, flushed, and renamed over it.
void ConvertIntoTarget(TFileSystem& fs, const std::string& source_path, TFile& source,
                       const std::string& target_path, TSourceKind kind, TConversionSink& sink,
                       const TConvertOptions& options) {
  // Without the source's identity a target that names the source under another name could not
  // be told apart: such a target is not opened.
  std::optional<TFileIdentity> identity = source.Identity();
  if (!identity) throw CannotOpen(target_path, TFileOperation::kCreate);
  // An existing target is held from here on, unchanged, so that every refusal comes before a
  // byte is written and no other run starts on it.
  TOpenResult opened = fs.OpenTarget(target_path, identity);
  if (!opened.file && opened.error != 0) {
    throw CannotOpen(target_path, TFileOperation::kCreate, opened);
  }
  TFileCloser old(std::move(opened.file));
  std::uint64_t size = SizeOrThrow(source);

  if (old.get() != nullptr && !opened.regular) {
    // A device such as /dev/null cannot be replaced: it takes the bytes as they come.
    TRun run(sink, source, old.get(), nullptr, kind, size, options.chunk_size);
    run.Scan();
    if (kind == skImg) WriteChecksum(*old, &run.checksum());
    old.CloseOrThrow();
    return;
  }

  // A symbolic link stays a link: the file it names is the one replaced.
  std::string final_path = fs.FinalPath(target_path);
  std::string temp_path = TemporaryPath(final_path);
  std::optional<std::uint32_t> permissions;
  if (old.get() != nullptr) permissions = old->Permissions();
  TOpenResult created = fs.CreateScratch(temp_path, permissions);
  if (!created.file) {
    if (old.get() == nullptr || !IsPermissionError(created.error)) {
      throw CannotOpen(target_path, TFileOperation::kCreate, created);
    }
    // A target in a folder that may not be written can only be rewritten where it is.
    sink.Unprotected(target_path);
    TruncateOrThrow(*old, 0);
    TRun run(sink, source, old.get(), nullptr, kind, size, options.chunk_size);
    run.Scan();
    if (kind == skImg) WriteChecksum(*old, &run.checksum());
    FlushOrThrow(*old);
    old.CloseOrThrow();
    return;
  }
  TFileCloser temp(std::move(created.file));
  // A folder seen through another mount (a FUSE view such as bindfs, an overlay) shows its
  // files with other device and inode numbers, so a target that is the source seen that way is
  // not told apart by identity. It is told here: with the source's name, in a folder where the
  // temporary file just made shows up beside the source, the target is the source, and renaming
  // over it would replace the source.
  std::string final_name = final_path.substr(FolderPart(final_path).size());
  std::string source_name = source_path.substr(FolderPart(source_path).size());
  std::string probe = FolderPart(source_path) + final_name + TemporaryPath("");
  if (final_name == source_name && probe != temp_path && fs.IdentityOf(probe)) {
    fs.Remove(temp_path);
    throw TRefused{{TNoticeKind::nkCannotOpen, target_path, TFileOperation::kCreate, 0,
                    TRefusal::kSameAsSource}};
  }
  bool renamed = false;
  try {
    TRun run(sink, source, temp.get(), nullptr, kind, size, options.chunk_size);
    run.Scan();
    if (kind == skImg) WriteChecksum(*temp, &run.checksum());
    FlushOrThrow(*temp);
    ThrowIfCancelled();
    // Windows replaces no file that is held open. The temporary file stays held until it has
    // the target's name.
    if (old.get() != nullptr) old.CloseOrThrow();
    ThrowIfError(fs.Rename(temp_path, final_path), target_path, TFileOperation::kRename);
    renamed = true;
    ThrowIfError(fs.FlushFolder(final_path), target_path, TFileOperation::kFlush);
    temp.CloseOrThrow();
  } catch (...) {
    // Removed while still held, so that it cannot be another run's file by then.
    if (!renamed) fs.Remove(temp_path);
    throw;
  }
}

void Convert(const std::string& source_path, const std::string& target_path, TSourceKind kind,
             TConversionSink& sink, TFileSystem& fs, const TConvertOptions& options) {
  if (options.read_only_source && target_path != source_path) {
    TOpenResult opened = fs.OpenSource(source_path);
    if (!opened.file) throw CannotOpen(source_path, TFileOperation::kOpen, opened);
    TFileCloser source(std::move(opened.file));
    // While the source is held so, no run in place can start on it; a journal seen now was left
    // by one that was cut off, and the file must be put back first, which needs it writable:
    // it is opened as a run in place would open it.
    if (!fs.IdentityOf(JournalPath(source_path))) {
      ConvertIntoTarget(fs, source_path, *source, target_path, kind, sink, options);
      source.CloseOrThrow();
      return;
    }
  }
  TOpenResult opened = fs.OpenExisting(source_path);
  if (!opened.file) throw CannotOpen(source_path, TFileOperation::kOpen, opened);
  TFileCloser source(std::move(opened.file));
  RollBackLeftJournal(fs, source_path, *source, sink);
  SeekOrThrow(*source, 0, TSeekOrigin::kBegin);
  if (target_path == source_path) {
    TInPlace(fs, source_path, *source, kind, sink, options).Convert();
  } else {
    ConvertIntoTarget(fs, source_path, *source, target_path, kind, sink, options);
  }
  source.CloseOrThrow();
}

}  // namespace

void ConvertFile(const std::string& source_path, const std::string& target_path,
                 TConversionSink& sink, TFileSystem& fs, const TConvertOptions& options) {
  std::optional<TSourceKind> kind = SourceKindOf(source_path);
  if (!kind) {
    sink.ShowNotice({TNoticeKind::nkBadExtension, source_path});
    return;
  }
  try {
    Convert(source_path, target_path, *kind, sink, fs, options);
  } catch (const TRefused& refused) {
    // Every file of the run is closed by now: the message box is the run's last act.
    sink.ShowNotice(refused.notice);
    return;
  }
  sink.SetProgress(1);
}

void ConvertFile(const std::string& source_path, const std::string& target_path,
                 TConversionSink& sink) {
  ConvertFile(source_path, target_path, sink, DefaultFileSystem());
}

TRecovery RecoverFile(const std::string& path, TConversionSink& sink, TFileSystem& fs) {
  try {
    TOpenResult opened = fs.OpenExisting(path);
    if (!opened.file) throw CannotOpen(path, TFileOperation::kOpen, opened);
    TFileCloser file(std::move(opened.file));
    TRecovery recovery = RollBackLeftJournal(fs, path, *file, sink);
    file.CloseOrThrow();
    return recovery;
  } catch (const TRefused& refused) {
    sink.ShowNotice(refused.notice);
    return TRecovery::kRefused;
  }
}

TRecovery RecoverFile(const std::string& path, TConversionSink& sink) {
  return RecoverFile(path, sink, DefaultFileSystem());
}

}  // namespace kvt
