// SPDX-License-Identifier: MIT
// The transaction of a conversion in place. Internal to the engine.
#ifndef KVT_ENGINE_IN_PLACE_H_
#define KVT_ENGINE_IN_PLACE_H_

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "cancel.h"
#include "checksum.h"
#include "checksum_pass.h"
#include "conversion.h"
#include "header_block.h"
#include "journal.h"
#include "run_support.h"
#include "scan.h"
#include "trust.h"

namespace kvt {

// In place, in two passes over the file, each a stage of its own:
// - Prepare reads the file and writes nothing to it: the original bytes of each block it will
//   rewrite, and of the checksum word, go to the journal, sealed.
// - NameBackup, with a backup only: the backup, on stable storage with the journal, takes its
//   name.
// - Rewrite rewrites the blocks from the journal's bytes and stamps the checksum word, once the
//   journal is on stable storage.
// - Finish, once the file is on stable storage, writes over the journal's seal; the batch then
//   closes it and removes its name, with the flush that follows (TDurable::removals). Dead before
//   its name goes, a journal that someone kept a second name for can never put a converted file
//   back.
// Memory stays the same for any size of file, and a crash at any point leaves either a journal
// cut off before it was whole (the file untouched) or a whole one that puts the file back.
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

  // Returns false when nothing changes (a .lay file without a marker at its start): the run
  // goes on to Finish.
  bool Prepare(TDurable& durable) {
    std::optional<TFileIdentity> identity = file_.Identity();
    if (!identity) throw CannotOpen(path_);
    index_ = identity->index;
    device_ = identity->device;
    size_ = SizeOrThrow(file_);
    // Before anything reads the file, which may move its time of access.
    if (options_.keep_times) times_ = file_.Times();
    seen_ = TSeen::Of(file_, size_);
    TOpenResult created =
        CreateBeside(fs_, journal_path_, JournalPermissions(file_.Permissions()), &file_);
    if (!created.file) {
      const bool too_long = IsNameTooLong(created.error);
      if (!IsPermissionError(created.error) && !too_long)
        throw CannotMake(path_, journal_path_, TFileOperation::kOpen, created);
      // The folder may not be written, or the file's name is too long for a journal's: no
      // journal can be kept beside the file. One kept in memory still lets a failure or a
      // cancel put the file back.
      created.file = MemoryJournal();
      on_disk_ = false;
      sink_.Unprotected(path_, too_long ? TUnprotected::kNameTooLong : TUnprotected::kNotWritable);
    }
    journal_.Reset(std::move(created.file));
    To(TJournalStep::kOpen);
    if (!options_.backup_suffix.empty()) {
      WriteBackup(durable);
      SeekOrThrow(file_, 0, TSeekOrigin::kBegin);
    }
    SeekOrThrow(*journal_, 0, TSeekOrigin::kBegin);
    writer_ = std::make_unique<TJournalWriter>(*journal_);
    TRun run(sink_, file_, nullptr, writer_.get(), kind_, size_, options_.chunk_size,
             SpreadOf(options_));
    run.Scan();
    if (options_.refuse_converted && run.ChecksumHeld()) {
      throw TRefused{{TNoticeKind::nkLooksConverted, path_}};
    }
    sink_.Scanned(size_, run.blocks());
    checksum_ = run.checksum();
    if (HasChecksum(kind_) && size_ > 0) {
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
    if (options_.record != nullptr) options_.record->Add(path_, Change());
    if (!HasChecksum(kind_) && writer_->record_count() == 0) return false;  // nothing changes
    std::uint64_t own_index = 0;
    if (on_disk_) {
      std::optional<TFileIdentity> own = journal_->Identity();
      if (!own) throw CannotOpen(path_);
      own_index = own->index;
    }
    // From here on the journal may be whole on disk: a failure puts the file back from it, which
    // rewrites bytes that are still the same until the file is rewritten.
    To(TJournalStep::kSealed);
    writer_->WriteHeader(size_, index_, journal_path_, own_index);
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
    backup_step_ = TBackupStep::kNamed;
    durable.folders.push_back(backup_path_);
  }

  void Rewrite(TDurable& durable) {
    // Nothing may have written to the file since the scan began: the journal holds its bytes as
    // the scan saw them.
    seen_.ThrowIfWritten(file_, path_);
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
          // Before the last write: a file that another program cut meanwhile is shorter than
          // seen, until a write near its end would grow it back.
          if (!more) seen_.ThrowIfWritten(file_, path_, true);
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
    if (HasChecksum(kind_) && !word_with_blocks) {
      seen_.ThrowIfWritten(file_, path_, true);
      WriteChecksum(file_, &checksum_, size_);
    }
    ThrowIfChanged(fs_, path_, file_, HasChecksum(kind_) && size_ < 2 ? 2 : size_,
                   {device_, index_});
    SetTimesOrThrow(file_, times_, path_);
    durable.files.push_back(&file_);
  }

  // The checksum word of a .img or .imi file of two bytes or more, as it will be, at its place:
  // the last whole word; none when the scan did not see every word of the file.
  std::optional<TJournalRecord> ChecksumWord() const {
    if (!HasChecksum(kind_) || size_ < 2 || checksum_.word_count() != size_ / 2)
      return std::nullopt;
    std::uint16_t sum = checksum_.sum();
    return TJournalRecord{
        (size_ / 2 - 1) * 2,
        TJournalRecordKind::kChecksumWord,
        {static_cast<std::uint8_t>(sum & 0xFF), static_cast<std::uint8_t>(sum >> 8)}};
  }

  // Ends the journal of a run whose file is converted and on stable storage. A sealed one is
  // written over where its seal is; the batch then closes it and removes its name, flushing the
  // journal first where each file is flushed on its own (TDurable::removals). From the seal's
  // writing on the run is complete: whatever fails now, the file is converted and is not put
  // back.
  void Finish(TDurable& durable) {
    ThrowIfCancelled();
    if (backup_.get() != nullptr) {
      // A file that nothing changes still gets its backup, as every file named does.
      if (backup_step_ == TBackupStep::kWritten) NameBackup(durable);
      backup_.CloseOrThrow();
    }
    if (!on_disk_) {
      journal_.Reset();
      To(TJournalStep::kRemoved);
      return;
    }
    if (step_ == TJournalStep::kOpen) {
      // Never sealed (nothing changed): found after a crash, it would be discarded all the same.
      journal_.CloseOrThrow();
      ThrowIfError(fs_.Remove(journal_path_), journal_path_, TFileOperation::kRemove);
      To(TJournalStep::kRemoved);
      durable.folders.push_back(journal_path_);
      return;
    }
    // Should the seal not be written over, the file is put back from the journal, still sealed.
    Unseal(*journal_);
    To(TJournalStep::kUnsealed);
    durable.files.push_back(journal_.get());
    durable.removals.push_back([this] {
      journal_.CloseOrThrow();
      ThrowIfError(fs_.Remove(journal_path_), journal_path_, TFileOperation::kRemove);
      To(TJournalStep::kRemoved);
    });
    durable.folders.push_back(journal_path_);
  }

  // Whether the file is converted and on stable storage (or needed no change): what fails from
  // here on leaves it converted.
  bool complete() const {
    return step_ == TJournalStep::kUnsealed || step_ == TJournalStep::kRemoved;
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

  // After a failure or a cancel: the file as it was, then no journal. When that fails too, the
  // journal stays for the next run to roll back.
  void PutBack() noexcept {
    try {
      writer_.reset();
      switch (step_) {
        case TJournalStep::kUnsealed:
        case TJournalStep::kRemoved:
          return;  // the run is complete
        case TJournalStep::kNone:
          break;  // no journal of this run's: whatever has its name is not touched
        case TJournalStep::kSealed:
          if (!PutBackFromJournal()) return;
          [[fallthrough]];
        case TJournalStep::kOpen:
          journal_.Reset();
          if (on_disk_ && fs_.Remove(journal_path_) == 0) fs_.FlushFolder(journal_path_);
          break;
      }
      // The file is as it was: a backup made by this run goes too. Only a run that holds the
      // file makes its backup, so the name is still this run's own, held or not.
      if (backup_step_ != TBackupStep::kNone) {
        backup_.Reset();
        fs_.Remove(backup_step_ == TBackupStep::kNamed ? backup_path_
                                                       : TemporaryPath(backup_path_));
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
    change.size_after = HasChecksum(kind_) && size_ < 2 ? 2 : size_;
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
    if (HasChecksum(kind_) && size_ >= 2) {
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

  // Copies the file, still unchanged, under a temporary name beside the backup's; it takes the
  // backup's name once it is on stable storage. A file of that name is refused, unless it may be
  // replaced, or it is this file's own backup already: one that a run cut off after naming it
  // left, trusted as any leftover and holding exactly the bytes the file holds now.
  void WriteBackup(TDurable& durable) {
    backup_path_ = BackupPath(path_, options_);
    if (!options_.replace_backup && fs_.IdentityOf(backup_path_) && !IsOwnBackup()) {
      throw TRefused{
          {TNoticeKind::nkCannotOpen, backup_path_, TFileOperation::kCreate, 0, TRefusal::kExists}};
    }
    std::string temp_path = TemporaryPath(backup_path_);
    TOpenResult created = CreateBeside(fs_, temp_path, WhileWritten(file_.Permissions()), &file_);
    if (!created.file) throw CannotMake(backup_path_, temp_path, TFileOperation::kCreate, created);
    backup_.Reset(std::move(created.file));
    backup_step_ = TBackupStep::kWriting;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(
        std::min<std::uint64_t>(size_ + 1, std::max<std::size_t>(options_.chunk_size, 2))));
    SeekOrThrow(file_, 0, TSeekOrigin::kBegin);
    for (;;) {
      ThrowIfCancelled();
      std::size_t got = ReadFully(file_, buffer.data(), buffer.size());
      WriteFully(*backup_, buffer.data(), got);
      if (got < buffer.size()) break;
    }
    SetFinalPermissions(*backup_, file_.Permissions());
    // Last: writing sets the time of the last change.
    SetTimesOrThrow(*backup_, file_.Times(), backup_path_);
    durable.files.push_back(backup_.get());
    backup_step_ = TBackupStep::kWritten;
  }

  // Whether the file at the backup's name is a trusted copy of the file as it is now.
  bool IsOwnBackup() {
    TOpenResult opened = OpenTrustedLeftover(fs_, backup_path_, false, &file_);
    if (!opened.file) return false;
    TFileCloser backup(std::move(opened.file));
    if (SizeOrThrow(*backup) != size_) return false;
    std::vector<std::uint8_t> mine(std::min<std::size_t>(options_.chunk_size, 1 << 16));
    std::vector<std::uint8_t> theirs(mine.size());
    SeekOrThrow(file_, 0, TSeekOrigin::kBegin);
    for (std::uint64_t left = size_; left > 0;) {
      std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, mine.size()));
      if (ReadFully(file_, mine.data(), n) != n || ReadFully(*backup, theirs.data(), n) != n ||
          !std::equal(mine.begin(), mine.begin() + static_cast<std::ptrdiff_t>(n),
                      theirs.begin())) {
        return false;
      }
      left -= n;
    }
    return true;
  }

  // Once the journal may have been sealed on the disk: puts the file back from it. False when
  // the journal must stay (it cannot be read, or does not belong to the file: a seal that did not
  // reach it means the file was not touched yet, but that is not known).
  bool PutBackFromJournal() {
    if (journal_.get() == nullptr) {
      TOpenResult opened = OpenTrustedLeftover(fs_, journal_path_, false, &file_);
      if (!opened.file) return false;
      journal_.Reset(std::move(opened.file));
    }
    TJournalCheck check = CheckJournal(*journal_, index_, SizeOrThrow(file_), kind_, file_);
    if (check.state == TJournalState::kForeign) return false;
    if (check.state == TJournalState::kValid) RollBack(*journal_, check, file_);
    return true;
  }

  // The journal's life in a run, one step after another; a step out of order is a fault of the
  // program, never of the files.
  enum class TJournalStep {
    kNone,      // none made yet: a name found there is not this run's
    kOpen,      // made or taken over, not sealed: the file is untouched
    kSealed,    // its header may be on the disk: the file may change from here on
    kUnsealed,  // the file is converted and the seal written over: to be closed and removed
    kRemoved,   // the run is complete, and the journal gone (or in memory)
  };
  void To(TJournalStep next) {
    static constexpr struct {
      TJournalStep from, to;
    } kAllowed[] = {
        {TJournalStep::kNone, TJournalStep::kOpen},
        {TJournalStep::kOpen, TJournalStep::kSealed},
        {TJournalStep::kOpen, TJournalStep::kRemoved},
        {TJournalStep::kSealed, TJournalStep::kUnsealed},
        {TJournalStep::kSealed, TJournalStep::kRemoved},
        {TJournalStep::kUnsealed, TJournalStep::kRemoved},
    };
    for (const auto& allowed : kAllowed) {
      if (allowed.from == step_ && allowed.to == next) {
        step_ = next;
        return;
      }
    }
    throw std::logic_error("in-place run: journal step out of order");
  }

  // The backup's: being copied, complete under its temporary name, then named.
  enum class TBackupStep { kNone, kWriting, kWritten, kNamed };

  TFileSystem& fs_;
  const std::string& path_;
  std::string journal_path_;
  TFile& file_;
  TSourceKind kind_;
  TConversionSink& sink_;
  const TConvertOptions& options_;

  TFileCloser journal_;
  std::vector<std::uint8_t> last_word_;  // the checksum word's original bytes
  std::uint64_t device_ = 0;
  std::optional<TFileTimes> times_;  // with keep_times: the file's, as the run found it
  TFileCloser backup_;
  std::string backup_path_;
  TBackupStep backup_step_ = TBackupStep::kNone;
  std::unique_ptr<TJournalWriter> writer_;
  TChecksumAccumulator checksum_;
  std::uint64_t index_ = 0;
  std::uint64_t size_ = 0;
  TSeen seen_;  // the file before the run changed anything
  TJournalStep step_ = TJournalStep::kNone;
  bool on_disk_ = true;  // the journal is a file beside this one, not kept in memory
};

}  // namespace kvt

#endif  // KVT_ENGINE_IN_PLACE_H_
