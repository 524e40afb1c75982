// SPDX-License-Identifier: MIT
// The rollback journal of an in-place conversion. Before the first byte of a file is rewritten in
// place, the original bytes of every region the run will change go into a journal beside the
// file, which is flushed and then sealed. A run that is cut off (a crash, a kill, a power cut)
// leaves the journal behind, and the next run that opens the file writes those bytes back first,
// so that the file is again exactly what it was. A journal that was never sealed was cut off
// before any byte of the file changed, and is simply discarded.
//
// Layout, all numbers little-endian:
//   0  8 bytes  "KVTJRNL1"
//   8  8 bytes  the seal: kJournalSeal once everything before and after it is on stable storage,
//               zero until then; written last, on its own
//  16  u64      the file's size before the run
//  24  u64      the file's index (inode, or the file index on Windows)
//  32  u64      the length of the records that follow
//  40  u64      FNV-1a of bytes 16 to 40 and of the records
//  48  records: u64 offset, u32 kind, u32 length, then that many original bytes
//
// Only the file's index identifies it, not its device: device numbers may change from one start
// of the system to the next (a disk plugged in elsewhere), and the journal lies beside the file,
// on its file system. The size must be the one before the run or the converted one.
#ifndef KVT_ENGINE_JOURNAL_H_
#define KVT_ENGINE_JOURNAL_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "file_system.h"

namespace kvt {

// The journal of the file at `path`: beside it, named after it.
std::string JournalPath(const std::string& path);

enum class TJournalRecordKind : std::uint32_t {
  kHeaderBlock = 0,   // a header block's 82 bytes in the source layout
  kChecksumWord = 1,  // the last whole word (or the one byte of a one-byte file)
};

struct TJournalRecord {
  std::uint64_t offset = 0;
  TJournalRecordKind kind = TJournalRecordKind::kHeaderBlock;
  std::vector<std::uint8_t> bytes;
};

// Streams records into an empty journal the run holds; raises TIoError on failure.
class TJournalWriter {
 public:
  explicit TJournalWriter(TFile& journal);
  void Add(std::uint64_t offset, TJournalRecordKind kind, std::span<const std::uint8_t> bytes);
  std::uint64_t record_count() const { return record_count_; }
  // The first header block added that a conversion changes, in its original bytes, and where it
  // lies; empty while there is none.
  const TJournalRecord& first_changed_block() const { return first_changed_; }
  std::uint64_t records_length() const { return records_length_; }
  // Writes what is buffered and the header of a file of `size` bytes and index `index`, still
  // unsealed. Nothing is flushed: the caller makes it durable before it calls WriteSeal.
  void WriteHeader(std::uint64_t size, std::uint64_t index);
  // Writes the seal, on its own; the journal must be flushed afterwards before the file changes.
  void WriteSeal();
  // The journal's length once WriteHeader wrote it.
  std::uint64_t length() const;

 private:
  void WriteBuffered();

  TFile& journal_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t records_length_ = 0;
  std::uint64_t record_count_ = 0;
  TJournalRecord first_changed_;
  std::uint64_t hash_;
  bool written_ = false;  // whether any of the buffer went to the journal yet
};

// Reads the records of a journal back in order, from the start; raises TIoError on failure and
// kReadBeyondEnd for records that run past the length the header gives.
class TJournalReader {
 public:
  TJournalReader(TFile& journal, std::uint64_t records_length);
  // False after the last record.
  bool Next(TJournalRecord& record);

 private:
  bool Fill(std::size_t need);

  TFile& journal_;
  std::uint64_t remaining_;  // record bytes not yet read from the journal
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

enum class TJournalState {
  kUnsealed,  // cut off before the file was touched: to be discarded
  kForeign,   // sealed, but for another file, another size, or damaged: never applied
  kValid,     // to be rolled back
};

struct TJournalCheck {
  TJournalState state = TJournalState::kUnsealed;
  std::uint64_t size = 0;            // the file's size before the run
  std::uint64_t records_length = 0;  // kValid only
};

// Writes over the seal of a journal whose file is converted and on stable storage: found after a
// crash, it is discarded, as one that was never sealed.
void Unseal(TFile& journal);

// Whether the journal is sealed, so that its file may be anything between the original and the
// converted file. A journal that is not sealed says that its file is whole.
bool IsSealed(TFile& journal);

// Reads the whole journal and tells whether it belongs to the file of index `index` whose size is
// now `size`: the size before the run, or that of the converted file (a file of fewer than two
// bytes is grown to two by its checksum word).
TJournalCheck CheckJournal(TFile& journal, std::uint64_t index, std::uint64_t size);

// Writes the original bytes of a valid journal back into `file`, cuts the file to its size before
// the run, and flushes it. Doing it twice gives the same file, so a rollback that is cut off is
// simply done again.
void RollBack(TFile& journal, const TJournalCheck& check, TFile& file);

// A journal kept in memory, for a file whose folder may not be written: it still lets a run that
// fails or is cancelled put the file back, but it does not survive a crash.
std::unique_ptr<TFile> MemoryJournal();

}  // namespace kvt

#endif  // KVT_ENGINE_JOURNAL_H_
