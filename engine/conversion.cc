// SPDX-License-Identifier: MIT
#include "conversion.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include "cancel.h"
#include "checksum.h"
#include "header_block.h"
#include "journal.h"
#include "progress.h"
#include "trust.h"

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
        chunk_size_(ChunkFor(chunk_size, size)),
        buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(chunk_size_ + kLookahead)) {}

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

  // Copies the file's original bytes [at, at + n) to `out` when the buffer still holds them (no
  // block was rewritten in them); false when it does not.
  bool Original(std::uint64_t at, std::size_t n, std::uint8_t* out) const {
    if (at < base_ || at < rewritten_end_ || at + n > base_ + len_) return false;
    std::memcpy(out, buffer_.get() + (at - base_), n);
    return true;
  }

 private:
  bool in_place() const { return journal_ != nullptr; }
  std::uint8_t* buf() { return buffer_.get(); }

  // No more than the file needs, and even: most files of an archive are small, and a buffer of
  // the full chunk for each would cost more than the file itself. Two bytes more than the size
  // let the first read see the end of the file.
  static std::size_t ChunkFor(std::size_t chunk_size, std::uint64_t size) {
    std::uint64_t need = (size + 2) & ~std::uint64_t{1};
    return std::max<std::size_t>(
        static_cast<std::size_t>(std::min<std::uint64_t>(chunk_size, need)), 2);
  }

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
    rewritten_end_ = base_ + block + HeaderBlockSize;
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
    std::size_t want = chunk_size_;
    // In place the run holds the file, and reads it up to the size it had once held, no further:
    // its last read needs no other one to see the end.
    if (in_place())
      want = static_cast<std::size_t>(
          std::min<std::uint64_t>(want, size_ - std::min(size_, base_ + len_)));
    std::size_t got = want == 0 ? 0 : ReadFully(source_, buf() + len_, want);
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
  std::unique_ptr<std::uint8_t[]> buffer_;

  std::uint64_t base_ = 0;
  std::size_t len_ = 0;
  std::uint64_t rewritten_end_ = 0;  // the end of the last block rewritten in the buffer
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
// so it travels as an exception up to the batch, past the closers of the run's files.
struct TRefused {
  TNotice notice;
};

TRefused CannotOpen(const std::string& path, TFileOperation operation = TFileOperation::kOpen,
                    const TOpenResult& result = {}) {
  return {{TNoticeKind::nkCannotOpen, path, operation, result.error, result.refusal}};
}

// Whether a refusal concerns a name found beside the file rather than the file itself.
bool IsDistrust(TRefusal refusal) {
  switch (refusal) {
    case TRefusal::kUntrustedLink:
    case TRefusal::kUntrustedType:
    case TRefusal::kUntrustedLinks:
    case TRefusal::kUntrustedOwner:
    case TRefusal::kUntrustedWritable:
      return true;
    default:
      return false;
  }
}

// A file of the run's own at `made` could not be made, or one found there not trusted: the run on
// the file at `path` is refused, naming `made` when it was found there and not trusted.
TRefused CannotMake(const std::string& path, const std::string& made, TFileOperation operation,
                    const TOpenResult& result) {
  TRefused refused = CannotOpen(path, operation, result);
  if (IsDistrust(result.refusal)) refused.notice.leftover = made;
  return refused;
}

// Fails the run when the file it holds, `held`, changed under it: its size is not `size`, or its
// name `path` leads to another file (it was replaced by a rename). Another program that ignores
// the run's hold could do either; the run must not report such a file converted.
void ThrowIfChanged(TFileSystem& fs, const std::string& path, TFile& file, std::uint64_t size,
                    const TFileIdentity& held) {
  TIoResult now;
  do {
    now = file.CurrentSize();
  } while (now.interrupted);
  // A name that cannot be looked up tells nothing: only another file found there does.
  std::optional<TFileIdentity> named = fs.IdentityOf(path);
  const char* what = nullptr;
  if (now.error == 0 && now.value != size) {
    what = "it changed size during the conversion (another program wrote to it)";
  } else if (named && *named != held) {
    what = "its name no longer leads to the file converted (it was replaced or moved meanwhile)";
  }
  if (what == nullptr) return;
  throw std::move(
      TIoError(kFileChanged, IoErrorText(kFileChanged), what).At(path, TFileOperation::kRead));
}

// The journal of a file of `permissions`: readable as the file is, so that it shows nobody what
// the file would not, and writable by its owner alone, so that a later run can trust it.
std::optional<std::uint32_t> JournalPermissions(std::optional<std::uint32_t> permissions) {
  if (!permissions) return std::nullopt;
  return *permissions & 0644;
}

// The owner of `file` as the file system tells it; empty where it cannot.
std::string OwnerOf(TFile& file) {
  std::optional<TFileOwnership> ownership = file.Ownership();
  return ownership ? ownership->owner : std::string();
}

// The folder part of a path, its separator included; empty for a bare name.
std::string FolderPart(const std::string& path) {
  std::size_t end = path.find_last_of("/\\");
  return end == std::string::npos ? std::string() : path.substr(0, end + 1);
}

// A file reached under another name than the one it was opened by: a journal taken over, renamed
// to its new file's journal name, reports its failures under that name.
class TRenamedFile : public TFileWrapper {
 public:
  TRenamedFile(std::unique_ptr<TFile> file, std::string path)
      : TFileWrapper(std::move(file)), path_(std::move(path)) {}
  const std::string& Path() const override { return path_; }

 private:
  std::string path_;
};

// The result of a call on a name (rename, remove, flush of a folder) as an I/O error.
void ThrowIfError(int error, const std::string& path, TFileOperation operation) {
  if (error != 0) throw std::move(SystemIoError(error).At(path, operation));
}

// One flush of the whole file system that `anchor` lies on, tried again while a signal interrupts
// it; none where the platform has none.
std::optional<TIoResult> FlushFileSystemOf(TFile& anchor) {
  std::optional<TIoResult> flushed;
  do {
    flushed = anchor.FlushFileSystem();
  } while (flushed && flushed->interrupted);
  return flushed;
}

// Rolls back what an interrupted in-place run left in `file`, the file at `path`, held by this run.
TRecovery RollBackLeftJournal(TFileSystem& fs, const std::string& path, TFile& file,
                              TConversionSink& sink) {
  std::string journal_path = JournalPath(path);
  // A journal that another user could have written is never applied nor removed: it could
  // write chosen bytes into a file they cannot write.
  TOpenResult opened = OpenTrustedLeftover(fs, journal_path, false, &file);
  if (!opened.file) {
    if (IsNotFound(opened.error)) return TRecovery::kNothing;
    // A journal that cannot be read may hold what the file needs: nothing is done to either.
    throw CannotMake(path, journal_path, TFileOperation::kOpen, opened);
  }
  TFileCloser journal(std::move(opened.file));
  std::optional<TFileIdentity> identity = file.Identity();
  if (!identity) throw CannotOpen(path);
  TJournalCheck check = CheckJournal(*journal, identity->index, SizeOrThrow(file), file);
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

// What a stage of a run wrote that must be on stable storage before its next stage starts: files
// to flush, and folders (by a path in each) whose names to flush. All of it lies on the file
// system of the run's anchor, a file the run holds.
struct TDurable {
  std::vector<TFile*> files;
  std::vector<std::string> folders;
};

// In place, in two passes over the file, each a stage of its own:
// - Prepare reads the file and writes nothing to it: the original bytes of each block it will
//   rewrite, and of the checksum word, go to the journal, sealed.
// - NameBackup, with a backup only: the backup, on stable storage with the journal, takes its
//   name.
// - Rewrite rewrites the blocks from the journal's bytes and stamps the checksum word, once the
//   journal is on stable storage.
// - Finish unseals or removes the journal, once the file is on stable storage.
// Memory stays the same for any size of file, and a crash at any point leaves either a journal
// cut off before it was whole (the file untouched) or a whole one that puts the file back.
class TInPlace {
 public:
  TInPlace(TFileSystem& fs, const std::string& path, TFile& file, TSourceKind kind,
           TConversionSink& sink, const TConvertOptions& options, TJournalPool* pool)
      : fs_(fs),
        path_(path),
        journal_path_(JournalPath(path)),
        file_(file),
        kind_(kind),
        sink_(sink),
        options_(options),
        pool_(pool) {}

  // Returns false when nothing changes (a .lay file without a marker at its start): the run
  // goes on to Finish.
  bool Prepare(TDurable& durable) {
    std::optional<TFileIdentity> identity = file_.Identity();
    if (!identity) throw CannotOpen(path_);
    index_ = identity->index;
    device_ = identity->device;
    size_ = SizeOrThrow(file_);
    permissions_ = file_.Permissions();
    owner_ = OwnerOf(file_);
    TOpenResult created = TakeKeptJournal();
    if (!created.file) {
      created = CreateBeside(fs_, journal_path_, JournalPermissions(permissions_), &file_);
    }
    if (!created.file) {
      if (!IsPermissionError(created.error))
        throw CannotMake(path_, journal_path_, TFileOperation::kOpen, created);
      // The folder may not be written: no journal can be kept beside the file. One kept in
      // memory still lets a failure or a cancel put the file back.
      created.file = MemoryJournal();
      on_disk_ = false;
      sink_.Unprotected(path_);
    }
    journal_.Reset(std::move(created.file));
    if (!options_.backup_suffix.empty()) {
      WriteBackup(durable);
      SeekOrThrow(file_, 0, TSeekOrigin::kBegin);
    }
    writer_ = std::make_unique<TJournalWriter>(*journal_);
    TRun run(sink_, file_, nullptr, writer_.get(), kind_, size_, options_.chunk_size);
    run.Scan();
    checksum_ = run.checksum();
    if (kind_ == skImg && size_ > 0) {
      // The checksum word replaces the last whole word, or the single byte of a one-byte file.
      std::size_t n = size_ >= 2 ? 2 : 1;
      std::uint64_t at = size_ >= 2 ? (size_ / 2 - 1) * 2 : 0;
      std::uint8_t word[2];
      if (!run.Original(at, n, word)) {
        SeekOrThrow(file_, static_cast<std::int64_t>(at), TSeekOrigin::kBegin);
        if (ReadFully(file_, word, n) != n) {
          throw std::move(OwnIoError(kReadBeyondEnd).At(path_, TFileOperation::kRead));
        }
      }
      writer_->Add(at, TJournalRecordKind::kChecksumWord, {word, n});
      last_word_.assign(word, word + n);
    }
    // Read while the run held the file; another program that ignores the hold may have changed
    // it meanwhile, and the journal would not put such a file back.
    ThrowIfChanged(fs_, path_, file_, size_, {device_, index_});
    if (options_.record != nullptr) options_.record->Add(path_, Change());
    if (kind_ == skLay && writer_->record_count() == 0) return false;
    std::uint64_t own_index = 0;
    if (on_disk_) {
      std::optional<TFileIdentity> own = journal_->Identity();
      if (!own) throw CannotOpen(path_);
      own_index = own->index;
    }
    // From here on the journal may be whole on disk: a failure puts the file back from it, which
    // rewrites bytes that are still the same until the file is rewritten. A journal taken over
    // keeps what lay beyond its records; the header says where they end.
    sealed_ = true;
    writer_->WriteHeader(size_, index_, journal_path_, own_index);
    // A journal taken over is cut to its own length, so that no byte of the file it served
    // before is left in it, beside a file that others may read.
    if (taken_) TruncateOrThrow(*journal_, SeekOrThrow(*journal_, 0, TSeekOrigin::kCurrent));
    // The journal's name must survive a power cut as surely as its bytes.
    if (on_disk_) {
      durable.files.push_back(journal_.get());
      durable.folders.push_back(journal_path_);
    }
    return true;
  }

  bool has_backup() const { return backup_.get() != nullptr; }

  // The backup is complete on stable storage: it takes its name, which is made durable before
  // the file changes.
  void NameBackup(TDurable& durable) {
    ThrowIfError(fs_.Rename(TemporaryPath(backup_path_), backup_path_), backup_path_,
                 TFileOperation::kRename);
    backup_named_ = true;
    durable.folders.push_back(backup_path_);
  }

  void Rewrite(TDurable& durable) {
    // Records too many to keep in memory are read back from the journal, and applied only when
    // they are still the bytes written.
    if (writer_->records().empty() &&
        !TJournalReader::Unchanged(*journal_, writer_->records_length(), writer_->records_hash())) {
      throw std::move(TIoError(kFileChanged, IoErrorText(kFileChanged),
                               "the journal changed under the run; the file was not touched")
                          .At(journal_path_, TFileOperation::kRead));
    }
    TJournalReader reader = writer_->records().empty()
                                ? TJournalReader(*journal_, writer_->records_length())
                                : TJournalReader(writer_->records());
    writer_.reset();
    // Blocks close together (within a page of each other) are rewritten as one: the stretch they
    // lie in is read, the blocks put in, and the stretch written back with one write, the bytes
    // between the blocks as they were (the run holds the file alone). Blocks apart are written
    // one by one, so that no page without a block is written. The checksum word comes last, with
    // the blocks before it when it is near them.
    constexpr std::uint64_t kNear = 4096;
    constexpr std::uint64_t kLongest = 256 * 1024;
    std::optional<TJournalRecord> word = ChecksumWord();
    const bool word_with_blocks = word.has_value();
    std::vector<TJournalRecord> near;
    std::vector<std::uint8_t> stretch;  // blocks rewritten together, and the bytes between them
    TJournalRecord record;
    for (;;) {
      bool more = reader.Next(record);
      if (more && record.kind != TJournalRecordKind::kHeaderBlock) continue;
      bool is_word = !more && word;
      if (is_word) {
        record = *std::exchange(word, std::nullopt);
        more = true;
      }
      if (!near.empty()) {
        std::uint64_t end = near.back().offset + near.back().bytes.size();
        if (!more || record.offset < end || record.offset - end > kNear ||
            record.offset + record.bytes.size() - near.front().offset > kLongest) {
          WriteBlocks(near, stretch);
          near.clear();
        }
      }
      if (!more) break;
      ThrowIfCancelled();
      if (!is_word) {
        RewriteHeaderBlock(
            std::span<std::uint8_t, HeaderBlockSize>(record.bytes.data(), HeaderBlockSize));
      }
      near.push_back(std::move(record));
    }
    // The run holds the file, and the rewrite stays within it: its size is the one read. A file
    // of fewer than two bytes grows to the two of its checksum word.
    if (kind_ == skImg && !word_with_blocks) WriteChecksum(file_, &checksum_, size_);
    ThrowIfChanged(fs_, path_, file_, kind_ == skImg && size_ < 2 ? 2 : size_, {device_, index_});
    durable.files.push_back(&file_);
  }

  // The checksum word of a .img or .imi file of two bytes or more, as it will be, at its place:
  // the last whole word; none when the scan did not see every word of the file.
  std::optional<TJournalRecord> ChecksumWord() const {
    if (kind_ != skImg || size_ < 2 || checksum_.word_count() != size_ / 2) return std::nullopt;
    std::uint16_t sum = checksum_.sum();
    return TJournalRecord{
        (size_ / 2 - 1) * 2,
        TJournalRecordKind::kChecksumWord,
        {static_cast<std::uint8_t>(sum & 0xFF), static_cast<std::uint8_t>(sum >> 8)}};
  }

  // Removes the journal of a run whose file is converted and on stable storage.
  void Finish(TDurable& durable) {
    ThrowIfCancelled();
    if (backup_.get() != nullptr) {
      // A file that nothing changes still gets its backup, as every file named does.
      if (!backup_named_) {
        ThrowIfError(fs_.Rename(TemporaryPath(backup_path_), backup_path_), backup_path_,
                     TFileOperation::kRename);
        backup_named_ = true;
        durable.folders.push_back(backup_path_);
      }
      backup_.CloseOrThrow();
    }
    if (!on_disk_) {
      journal_.Reset();
      return;
    }
    if (pool_ != nullptr) {
      // To be kept for a file of a later batch. Still sealed, it goes to the pool, which unseals
      // it with the next batch's first flush; the file is final only then (HandOn).
      removed_ = true;
      hand_on_ = true;
      return;
    }
    journal_.CloseOrThrow();
    ThrowIfError(fs_.Remove(journal_path_), journal_path_, TFileOperation::kRemove);
    // From here on the run is complete. A failure to flush the folder is reported, but the file
    // is not put back, since its journal may be gone already and a rollback cut off then could
    // not be finished.
    removed_ = true;
    durable.folders.push_back(journal_path_);
  }

  // Writes rewritten blocks (and the checksum word) that lie in order within one stretch of the
  // file.
  void WriteBlocks(const std::vector<TJournalRecord>& blocks, std::vector<std::uint8_t>& stretch) {
    std::uint64_t at = blocks.front().offset;
    SeekOrThrow(file_, static_cast<std::int64_t>(at), TSeekOrigin::kBegin);
    if (blocks.size() == 1) {
      WriteFully(file_, blocks.front().bytes.data(), blocks.front().bytes.size());
      return;
    }
    std::size_t length =
        static_cast<std::size_t>(blocks.back().offset + blocks.back().bytes.size() - at);
    stretch.resize(length);
    if (ReadFully(file_, stretch.data(), length) != length) {
      throw std::move(OwnIoError(kReadBeyondEnd).At(path_, TFileOperation::kRead));
    }
    for (const TJournalRecord& block : blocks) {
      std::copy(block.bytes.begin(), block.bytes.end(),
                stretch.begin() + static_cast<std::ptrdiff_t>(block.offset - at));
    }
    SeekOrThrow(file_, static_cast<std::int64_t>(at), TSeekOrigin::kBegin);
    WriteFully(file_, stretch.data(), length);
  }

  // Once the run is complete and on stable storage: its journal goes to the pool, sealed when the
  // file was rewritten. Returns whether the file becomes final only once the pool has unsealed
  // the journal.
  bool HandOn() {
    if (!hand_on_) return false;
    TJournalPool::TPlace place{device_, FolderPart(path_), owner_, permissions_};
    if (!sealed_) {
      pool_->Keep(journal_.Release(), journal_path_, fs_, place);
      return false;
    }
    pool_->KeepSealed(journal_.Release(), journal_path_, fs_, place, sink_);
    return true;
  }

  // After a failure or a cancel: the file as it was, then no journal. When that fails too, the
  // journal stays for the next run to roll back.
  void PutBack() noexcept {
    if (removed_) return;
    try {
      writer_.reset();
      if (sealed_) {
        if (journal_.get() == nullptr) {
          TOpenResult opened = OpenTrustedLeftover(fs_, journal_path_, false, &file_);
          if (!opened.file) return;
          journal_.Reset(std::move(opened.file));
        }
        TJournalCheck check = CheckJournal(*journal_, index_, SizeOrThrow(file_), file_);
        // A seal that did not reach the journal: the file was not touched yet.
        if (check.state == TJournalState::kForeign) return;
        if (check.state == TJournalState::kValid) RollBack(*journal_, check, file_);
      }
      journal_.Reset();
      if (on_disk_ && fs_.Remove(journal_path_) == 0) fs_.FlushFolder(journal_path_);
      // The file is as it was: a backup made by this run goes too. Only a run that holds the
      // file makes its backup, so the name is still this run's own, held or not.
      if (backup_created_) {
        backup_.Reset();
        fs_.Remove(backup_named_ ? backup_path_ : TemporaryPath(backup_path_));
      }
    } catch (const std::exception&) {
      // What is left is rolled back by the next run that opens the file.
    }
  }

 private:
  // One stretch that the conversion changes, to tell afterwards whether it was converted: the
  // first header block whose bytes change, else the checksum word.
  TChange Change() const {
    TChange change;
    change.size_before = size_;
    change.size_after = kind_ == skImg && size_ < 2 ? 2 : size_;
    change.index = index_;
    const TJournalRecord& block = writer_->first_changed_block();
    if (!block.bytes.empty()) {
      change.offset = block.offset;
      change.before = block.bytes;
      change.after = block.bytes;
      RewriteHeaderBlock(
          std::span<std::uint8_t, HeaderBlockSize>(change.after.data(), HeaderBlockSize));
      // In a file that ends within a few bytes of the block (86 bytes: a marker and one block),
      // the checksum word is the block's last word, and the converted file holds the sum there.
      if (std::optional<TJournalRecord> word = ChecksumWord();
          word && word->offset >= change.offset &&
          word->offset + word->bytes.size() <= change.offset + change.after.size()) {
        std::copy(word->bytes.begin(), word->bytes.end(),
                  change.after.begin() + static_cast<std::ptrdiff_t>(word->offset - change.offset));
      }
      return change;
    }
    if (kind_ == skImg && size_ >= 2) {
      std::uint16_t sum = checksum_.sum();
      std::vector<std::uint8_t> after = {static_cast<std::uint8_t>(sum & 0xFF),
                                         static_cast<std::uint8_t>(sum >> 8)};
      if (after != last_word_) {
        change.offset = (size_ / 2 - 1) * 2;
        change.before = last_word_;
        change.after = std::move(after);
      }
    }
    return change;
  }

  // A journal kept from an earlier batch, renamed to this file's journal and written over from
  // its start; none when there is none or the rename fails.
  TOpenResult TakeKeptJournal() {
    if (pool_ == nullptr) return {};
    std::string kept_path;
    std::unique_ptr<TFile> kept =
        pool_->Take({device_, FolderPart(path_), owner_, permissions_}, kept_path);
    if (!kept) return {};
    // The journal's name is this run's to make: a name planted there meanwhile is not replaced.
    if (fs_.IdentityOf(journal_path_) || fs_.Rename(kept_path, journal_path_) != 0) {
      kept->Close();
      fs_.Remove(kept_path);
      return {};
    }
    taken_ = true;
    SeekOrThrow(*kept, 0, TSeekOrigin::kBegin);
    return {std::make_unique<TRenamedFile>(std::move(kept), journal_path_), 0};
  }

  // Copies the file, still unchanged, under a temporary name beside the backup's; it takes the
  // backup's name once it is on stable storage. A file of that name is refused, unless it may be
  // replaced.
  void WriteBackup(TDurable& durable) {
    backup_path_ = BackupPath(path_, options_);
    if (!options_.replace_backup && fs_.IdentityOf(backup_path_)) {
      throw TRefused{
          {TNoticeKind::nkCannotOpen, backup_path_, TFileOperation::kCreate, 0, TRefusal::kExists}};
    }
    std::string temp_path = TemporaryPath(backup_path_);
    TOpenResult created = CreateBeside(fs_, temp_path, file_.Permissions(), &file_);
    if (!created.file) throw CannotMake(backup_path_, temp_path, TFileOperation::kCreate, created);
    backup_.Reset(std::move(created.file));
    backup_created_ = true;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(
        std::min<std::uint64_t>(size_ + 1, std::max<std::size_t>(options_.chunk_size, 2))));
    SeekOrThrow(file_, 0, TSeekOrigin::kBegin);
    for (;;) {
      ThrowIfCancelled();
      std::size_t got = ReadFully(file_, buffer.data(), buffer.size());
      WriteFully(*backup_, buffer.data(), got);
      if (got < buffer.size()) break;
    }
    // Last: writing sets the time of the last change.
    if (std::optional<TFileTimes> times = file_.Times()) {
      TIoResult set = backup_->SetTimes(*times);
      if (!set.ok()) {
        throw std::move(SystemIoError(set.error).At(backup_path_, TFileOperation::kWrite));
      }
    }
    durable.files.push_back(backup_.get());
  }

  TFileSystem& fs_;
  const std::string& path_;
  std::string journal_path_;
  TFile& file_;
  TSourceKind kind_;
  TConversionSink& sink_;
  const TConvertOptions& options_;
  TJournalPool* pool_;

  TFileCloser journal_;
  std::vector<std::uint8_t> last_word_;  // the checksum word's original bytes
  std::uint64_t device_ = 0;
  std::optional<std::uint32_t> permissions_;
  std::string owner_;
  TFileCloser backup_;
  std::string backup_path_;
  bool backup_created_ = false;
  bool backup_named_ = false;
  std::unique_ptr<TJournalWriter> writer_;
  TChecksumAccumulator checksum_;
  std::uint64_t index_ = 0;
  std::uint64_t size_ = 0;
  bool on_disk_ = true;
  bool hand_on_ = false;  // the journal, unsealed, goes to the pool once that is durable
  bool sealed_ = false;   // the file may have changed from here on
  bool taken_ = false;    // the journal was taken over from another file
  bool removed_ = false;  // the run is complete
};

// Into a target, in two stages: Prepare writes the converted file under a temporary name beside
// the target; once that is on stable storage, Commit renames it over the target.
class TIntoTarget {
 public:
  TIntoTarget(TFileSystem& fs, const std::string& source_path, TFile& source,
              const std::string& target_path, TSourceKind kind, TConversionSink& sink,
              const TConvertOptions& options)
      : fs_(fs),
        source_path_(source_path),
        source_(source),
        target_path_(target_path),
        kind_(kind),
        sink_(sink),
        options_(options) {}

  // Returns false when the target was written where it is (a device, or a file in a folder
  // that may not be written), with nothing to commit.
  bool Prepare(TDurable& durable) {
    // Without the source's identity a target that names the source under another name could
    // not be told apart: such a target is not opened.
    std::optional<TFileIdentity> identity = source_.Identity();
    if (!identity) throw CannotOpen(target_path_, TFileOperation::kCreate);
    // A link at the target that another user made could send the converted file anywhere the
    // runner may write: followed only when it is the runner's or root's.
    if (TRefusal links = fs_.CheckLinks(target_path_); links != TRefusal::kNone) {
      TOpenResult refused;
      refused.refusal = links;
      throw CannotMake(target_path_, target_path_, TFileOperation::kCreate, refused);
    }
    // An existing target is held from here on, unchanged, so that every refusal comes before a
    // byte is written and no other run starts on it.
    TOpenResult opened = fs_.OpenTarget(target_path_, identity);
    if (!opened.file && opened.error != 0) {
      throw CannotOpen(target_path_, TFileOperation::kCreate, opened);
    }
    old_.Reset(std::move(opened.file));
    std::uint64_t size = SizeOrThrow(source_);

    if (old_.get() != nullptr && !opened.regular) {
      // A device such as /dev/null cannot be replaced: it takes the bytes as they come.
      WriteInto(*old_, size);
      return false;
    }

    // A symbolic link stays a link: the file it names is the one replaced.
    final_path_ = fs_.FinalPath(target_path_);
    temp_path_ = TemporaryPath(final_path_);
    // A target that exists keeps its permissions; a new one gets the source's, less the umask,
    // as cp gives them: a private source does not become a copy readable by all.
    std::optional<std::uint32_t> permissions;
    if (old_.get() != nullptr) {
      permissions = old_->Permissions();
    } else if (std::optional<std::uint32_t> source = source_.Permissions()) {
      permissions = *source & 0777 & ~fs_.CreationMask();
    }
    TOpenResult created = CreateBeside(fs_, temp_path_, permissions, old_.get());
    if (!created.file) {
      if (old_.get() == nullptr || !IsPermissionError(created.error)) {
        throw CannotMake(target_path_, temp_path_, TFileOperation::kCreate, created);
      }
      // A target in a folder that may not be written can only be rewritten where it is.
      sink_.Unprotected(target_path_);
      TruncateOrThrow(*old_, 0);
      WriteInto(*old_, size);
      durable.files.push_back(old_.get());
      return false;
    }
    temp_.Reset(std::move(created.file));
    // A folder seen through another mount (a FUSE view such as bindfs, an overlay) shows its
    // files with other device and inode numbers, so a target that is the source seen that way
    // is not told apart by identity. It is told here: with the source's name, in a folder where
    // the temporary file just made shows up beside the source, the target is the source, and
    // renaming over it would replace the source.
    std::string final_name = final_path_.substr(FolderPart(final_path_).size());
    std::string source_name = source_path_.substr(FolderPart(source_path_).size());
    std::string probe = FolderPart(source_path_) + final_name + TemporaryPath("");
    if (final_name == source_name && probe != temp_path_ && fs_.IdentityOf(probe)) {
      throw TRefused{{TNoticeKind::nkCannotOpen, target_path_, TFileOperation::kCreate, 0,
                      TRefusal::kSameAsSource}};
    }
    WriteInto(*temp_, size);
    ThrowIfChanged(fs_, source_path_, source_, size, *identity);
    durable.files.push_back(temp_.get());
    return true;
  }

  void Commit(TDurable& durable) {
    ThrowIfCancelled();
    // Windows replaces no file that is held open. The temporary file stays held until it has
    // the target's name.
    if (old_.get() != nullptr) old_.CloseOrThrow();
    ThrowIfError(fs_.Rename(temp_path_, final_path_), target_path_, TFileOperation::kRename);
    renamed_ = true;
    durable.folders.push_back(final_path_);
  }

  void Close() {
    if (temp_.get() != nullptr) temp_.CloseOrThrow();
    if (old_.get() != nullptr) old_.CloseOrThrow();
  }

  // After a failure or a cancel: the temporary file is removed while still held, so that it
  // cannot be another run's file by then.
  void Discard() noexcept {
    if (temp_.get() != nullptr && !renamed_) fs_.Remove(temp_path_);
  }

  // The file written, on the file system of all the run writes.
  TFile* anchor() const { return temp_.get() != nullptr ? temp_.get() : old_.get(); }

 private:
  void WriteInto(TFile& target, std::uint64_t size) {
    TRun run(sink_, source_, &target, nullptr, kind_, size, options_.chunk_size);
    run.Scan();
    if (kind_ == skImg) WriteChecksum(target, &run.checksum());
  }

  TFileSystem& fs_;
  const std::string& source_path_;
  TFile& source_;
  const std::string& target_path_;
  TSourceKind kind_;
  TConversionSink& sink_;
  const TConvertOptions& options_;

  TFileCloser old_;
  TFileCloser temp_;
  std::string final_path_;
  std::string temp_path_;
  bool renamed_ = false;
};

// One file of a batch, run stage by stage. Each call of Next does one stage and says what must
// be on stable storage before the next one starts; the batch makes it so between the calls.
class TItemRun {
 public:
  TItemRun(const TBatchItem& item, TSourceKind kind, TFileSystem& fs,
           const TConvertOptions& options, TJournalPool* pool)
      : item_(item), kind_(kind), fs_(fs), options_(options), pool_(pool) {}

  // Runs the next stage; false once the run is complete.
  bool Next(TDurable& durable) {
    switch (step_) {
      case TStep::kOpen:
        Open();
        if (in_place_) {
          step_ = !in_place_->Prepare(durable) ? TStep::kFinish
                  : in_place_->has_backup()    ? TStep::kNameBackup
                                               : TStep::kRewrite;
        } else {
          step_ = into_->Prepare(durable) ? TStep::kCommit : TStep::kClose;
        }
        return true;
      case TStep::kNameBackup:
        in_place_->NameBackup(durable);
        step_ = TStep::kRewrite;
        return true;
      case TStep::kRewrite:
        in_place_->Rewrite(durable);
        step_ = TStep::kFinish;
        return true;
      case TStep::kFinish:
        in_place_->Finish(durable);
        step_ = TStep::kClose;
        return true;
      case TStep::kCommit:
        into_->Commit(durable);
        step_ = TStep::kClose;
        return true;
      case TStep::kClose:
        if (in_place_) final_later_ = in_place_->HandOn();
        if (into_) into_->Close();
        source_.CloseOrThrow();
        step_ = TStep::kDone;
        return false;
      case TStep::kDone:
        break;
    }
    return false;
  }

  // After a failure in any stage: the files as they were, then closed.
  void Abandon() noexcept {
    if (in_place_) in_place_->PutBack();
    if (into_) into_->Discard();
    in_place_.reset();
    into_.reset();
    source_.Reset();
  }

  // A file the run holds on the file system of all it writes.
  TFile* anchor() const { return into_ ? into_->anchor() : source_.get(); }

  // Once the run is complete: whether its file is final only once its journal, in the pool, is
  // unsealed.
  bool final_later() const { return final_later_; }

 private:
  enum class TStep { kOpen, kNameBackup, kRewrite, kFinish, kCommit, kClose, kDone };

  void Open() {
    const std::string& source_path = item_.source;
    const std::string& target_path = item_.target;
    TConversionSink& sink = *item_.sink;
    if (item_.into_target && target_path == source_path) {
      throw TRefused{{TNoticeKind::nkCannotOpen, target_path, TFileOperation::kCreate, 0,
                      TRefusal::kSameAsSource}};
    }
    if (options_.read_only_source && target_path != source_path) {
      TOpenResult opened = fs_.OpenSource(source_path);
      if (!opened.file) throw CannotOpen(source_path, TFileOperation::kOpen, opened);
      source_.Reset(std::move(opened.file));
      ThrowIfNotExpected();
      // While the source is held so, no run in place can start on it; a journal seen now was
      // left by one that was cut off, and the file must be put back first, which needs it
      // writable: it is opened as a run in place would open it.
      if (!fs_.IdentityOf(JournalPath(source_path))) {
        into_ = std::make_unique<TIntoTarget>(fs_, source_path, *source_, target_path, kind_, sink,
                                              options_);
        return;
      }
      source_.Reset();
    }
    TOpenResult opened = fs_.OpenExisting(source_path);
    if (!opened.file) throw CannotOpen(source_path, TFileOperation::kOpen, opened);
    source_.Reset(std::move(opened.file));
    ThrowIfNotExpected();
    RollBackLeftJournal(fs_, source_path, *source_, sink);
    SeekOrThrow(*source_, 0, TSeekOrigin::kBegin);
    if (target_path == source_path) {
      in_place_ =
          std::make_unique<TInPlace>(fs_, source_path, *source_, kind_, sink, options_, pool_);
    } else {
      into_ = std::make_unique<TIntoTarget>(fs_, source_path, *source_, target_path, kind_, sink,
                                            options_);
    }
  }

  // A source found by a walk must be the file listed: a link or another file put in its place
  // since (by another user of the folder, say) is not converted.
  void ThrowIfNotExpected() {
    if (!item_.expected) return;
    std::optional<TFileIdentity> identity = source_->Identity();
    if (identity && *identity == *item_.expected) return;
    throw TRefused{
        {TNoticeKind::nkCannotOpen, item_.source, TFileOperation::kOpen, 0, TRefusal::kChanged}};
  }

  const TBatchItem& item_;
  TSourceKind kind_;
  TFileSystem& fs_;
  const TConvertOptions& options_;
  TJournalPool* pool_;
  TStep step_ = TStep::kOpen;
  bool final_later_ = false;
  TFileCloser source_;
  std::unique_ptr<TInPlace> in_place_;
  std::unique_ptr<TIntoTarget> into_;
};

// The files of one batch, run side by side stage by stage.
class TBatch {
 public:
  TBatch(std::span<const TBatchItem> items, TFileSystem& fs, const TConvertOptions& options,
         TJournalPool* pool)
      : items_(items), results_(items.size()), fs_(fs), record_(options.record), pool_(pool) {
    runs_.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
      std::optional<TSourceKind> kind = SourceKindOf(items[i].source);
      if (!kind) {
        items[i].sink->ShowNotice({TNoticeKind::nkBadExtension, items[i].source});
        continue;
      }
      runs_[i] = std::make_unique<TItemRun>(items[i], *kind, fs, options, pool);
    }
  }

  std::vector<std::exception_ptr> Run() {
    bool first_round = true;
    for (;;) {
      std::vector<TDurable> durable(items_.size());
      bool any = false;
      for (std::size_t i = 0; i < items_.size(); ++i) {
        if (!runs_[i]) continue;
        try {
          if (runs_[i]->Next(durable[i])) {
            any = true;
          } else {
            if (!runs_[i]->final_later()) items_[i].sink->SetProgress(1);
            runs_[i].reset();
          }
        } catch (...) {
          Fail(i, std::current_exception());
        }
      }
      // The journals that the earlier batch left sealed are unsealed with this batch's first
      // flush, which then makes its files final.
      std::map<std::uint64_t, std::size_t> sealed;
      if (first_round && pool_ != nullptr) sealed = pool_->Unseal();
      if (!any && sealed.empty()) break;
      std::map<std::uint64_t, int> flushed = MakeDurable(durable, sealed);
      if (first_round && pool_ != nullptr) pool_->Unsealed(flushed);
      if (!any) break;
      if (first_round && record_ != nullptr) FlushRecord();
      first_round = false;
    }
    return std::move(results_);
  }

 private:
  // The changes that the runs recorded are made durable before any file changes; should that
  // fail, no file of the batch may change.
  void FlushRecord() {
    try {
      record_->Flush();
    } catch (...) {
      std::exception_ptr error = std::current_exception();
      for (std::size_t i = 0; i < runs_.size(); ++i) {
        if (runs_[i]) Fail(i, error);
      }
    }
  }

  // Ends the run of item `i` with the failure `error`, once its files are put back and closed. A
  // refusal goes to the item's sink.
  void Fail(std::size_t i, std::exception_ptr error) {
    if (runs_[i]->final_later()) pool_->Forget(*items_[i].sink);
    runs_[i]->Abandon();
    runs_[i].reset();
    try {
      std::rethrow_exception(error);
    } catch (const TRefused& refused) {
      items_[i].sink->ShowNotice(refused.notice);
    } catch (...) {
      results_[i] = error;
    }
  }

  // Flushes what each run's stage wrote: where more than one run wrote to one file system (with
  // `others`, by device, the journals that the pool wrote) and the platform can, with one flush of
  // that file system; else each file and folder on its own. Returns the result of each flush of a
  // whole file system, by device.
  std::map<std::uint64_t, int> MakeDurable(std::vector<TDurable>& durable,
                                           const std::map<std::uint64_t, std::size_t>& others) {
    std::map<std::uint64_t, int> flushed_devices;
    std::vector<std::size_t> writers;
    for (std::size_t i = 0; i < durable.size(); ++i) {
      if (runs_[i] && (!durable[i].files.empty() || !durable[i].folders.empty())) {
        writers.push_back(i);
      }
    }
    std::map<std::uint64_t, std::vector<std::size_t>> by_device;
    std::vector<std::size_t> alone;
    for (std::size_t i : writers) {
      // A run without a known file system flushes on its own, as does a run alone.
      std::optional<TFileIdentity> identity;
      TFile* anchor = runs_[i]->anchor();
      if (writers.size() + others.size() > 1 && anchor != nullptr) identity = anchor->Identity();
      if (identity) {
        by_device[identity->device].push_back(i);
      } else {
        alone.push_back(i);
      }
    }
    for (auto& [device, group] : by_device) {
      auto other = others.find(device);
      if (group.size() + (other == others.end() ? 0 : other->second) < 2) {
        alone.insert(alone.end(), group.begin(), group.end());
        continue;
      }
      std::optional<TIoResult> flushed = FlushFileSystemOf(*runs_[group.front()]->anchor());
      if (!flushed) {
        alone.insert(alone.end(), group.begin(), group.end());
        continue;
      }
      flushed_devices[device] = flushed->error;
      if (flushed->error == 0) continue;
      for (std::size_t i : group) {
        const TDurable& d = durable[i];
        std::string path = d.files.empty() ? d.folders.front() : d.files.front()->Path();
        Fail(i, std::make_exception_ptr(
                    std::move(SystemIoError(flushed->error).At(path, TFileOperation::kFlush))));
      }
    }
    for (std::size_t i : alone) {
      try {
        for (TFile* file : durable[i].files) FlushOrThrow(*file);
        for (const std::string& folder : durable[i].folders) {
          ThrowIfError(fs_.FlushFolder(folder), folder, TFileOperation::kFlush);
        }
      } catch (...) {
        Fail(i, std::current_exception());
      }
    }
    return flushed_devices;
  }

  std::span<const TBatchItem> items_;
  std::vector<std::exception_ptr> results_;
  TFileSystem& fs_;
  TChangeRecord* record_;
  TJournalPool* pool_;
  std::vector<std::unique_ptr<TItemRun>> runs_;
};

}  // namespace

std::vector<std::exception_ptr> ConvertBatch(std::span<const TBatchItem> items, TFileSystem& fs,
                                             const TConvertOptions& options, TJournalPool* pool) {
  return TBatch(items, fs, options, pool).Run();
}

void TJournalPool::Keep(std::unique_ptr<TFile> file, std::string path, TFileSystem& fs,
                        const TPlace& place) {
  kept_.push_back({std::move(file), std::move(path), &fs, place, nullptr, {}});
}

void TJournalPool::KeepSealed(std::unique_ptr<TFile> file, std::string path, TFileSystem& fs,
                              const TPlace& place, TConversionSink& sink) {
  sealed_.push_back({std::move(file), std::move(path), &fs, place, &sink, {}});
}

std::unique_ptr<TFile> TJournalPool::Take(const TPlace& place, std::string& path) {
  // A journal goes only to a file of the same folder, owner and permissions: it shows nobody
  // what the file would not, and a name in another folder could mean another file.
  for (std::size_t i = kept_.size(); i-- > 0;) {
    if (kept_[i].place != place) continue;
    std::unique_ptr<TFile> file = std::move(kept_[i].file);
    path = std::move(kept_[i].path);
    kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
    return file;
  }
  // A sealed one stays listed without its file: its own file is final once the taker's first
  // stage is on stable storage, its old name gone with it.
  for (TKept& kept : sealed_) {
    if (!kept.file || kept.place != place) continue;
    path = kept.path;
    return std::move(kept.file);
  }
  return nullptr;
}

void TJournalPool::Forget(const TConversionSink& sink) {
  for (TKept& kept : sealed_) {
    if (kept.sink == &sink) kept.sink = nullptr;
  }
}

std::map<std::uint64_t, std::size_t> TJournalPool::Unseal() {
  std::map<std::uint64_t, std::size_t> devices;
  for (TKept& kept : sealed_) {
    try {
      if (kept.file) kvt::Unseal(*kept.file);
      ++devices[kept.place.device];
    } catch (...) {
      kept.error = std::current_exception();
    }
  }
  return devices;
}

void TJournalPool::Unsealed(const std::map<std::uint64_t, int>& flushed) {
  // What the batch's flush did not cover: each device's journals with one flush of their own
  // where there are several, else each on its own: a journal unsealed, or the folder of one
  // taken over, whose old name went.
  std::map<std::uint64_t, int> results = flushed;
  std::map<std::uint64_t, TFile*> anchors;
  std::map<std::uint64_t, std::size_t> count;
  for (const TKept& kept : sealed_) {
    if (kept.error) continue;
    ++count[kept.place.device];
    if (kept.file) anchors.emplace(kept.place.device, kept.file.get());
  }
  for (TKept& kept : sealed_) {
    if (kept.error) continue;
    auto result = results.find(kept.place.device);
    if (result == results.end() && count[kept.place.device] > 1 &&
        anchors.count(kept.place.device) != 0) {
      if (std::optional<TIoResult> whole = FlushFileSystemOf(*anchors[kept.place.device])) {
        result = results.emplace(kept.place.device, whole->error).first;
      }
    }
    try {
      if (result != results.end()) {
        ThrowIfError(result->second, kept.path, TFileOperation::kFlush);
      } else if (kept.file) {
        FlushOrThrow(*kept.file);
      } else {
        ThrowIfError(kept.fs->FlushFolder(kept.path), kept.path, TFileOperation::kFlush);
      }
    } catch (...) {
      kept.error = std::current_exception();
    }
  }
  for (TKept& kept : sealed_) {
    TConversionSink* sink = kept.sink;
    if (kept.error) {
      // It may still be sealed on the disk: it stays beside its file, converted, where the next
      // run on the file finds it.
      if (kept.file) kept.file->Close();
      if (sink != nullptr) final_.push_back({sink, kept.error});
      continue;
    }
    if (kept.file) {
      kept.sink = nullptr;
      kept_.push_back(std::move(kept));
    }
    if (sink == nullptr) continue;
    final_.push_back({sink, nullptr});
    sink->SetProgress(1);
  }
  sealed_.clear();
}

void TJournalPool::Settle() {
  Unseal();
  Unsealed({});
}

std::vector<TJournalPool::TFinal> TJournalPool::TakeFinal() { return std::exchange(final_, {}); }

std::vector<TConversionSink*> TJournalPool::Waiting() const {
  std::vector<TConversionSink*> sinks;
  for (const TKept& kept : sealed_) {
    if (kept.sink != nullptr) sinks.push_back(kept.sink);
  }
  return sinks;
}

void TJournalPool::Release() noexcept {
  // Unsealed, a journal left by a failure here is discarded by the next run on its file. A sealed
  // one belongs to a file converted and on stable storage, which was never reported final.
  for (std::vector<TKept>* journals : {&kept_, &sealed_}) {
    for (TKept& kept : *journals) {
      if (!kept.file) continue;  // taken over
      kept.file->Close();
      kept.fs->Remove(kept.path);
    }
    journals->clear();
  }
}

void ConvertFile(const std::string& source_path, const std::string& target_path,
                 TConversionSink& sink, TFileSystem& fs, const TConvertOptions& options) {
  TBatchItem item{source_path, target_path, &sink};
  std::vector<std::exception_ptr> results = ConvertBatch({&item, 1}, fs, options);
  if (results.front()) std::rethrow_exception(results.front());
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
