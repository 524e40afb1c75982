// SPDX-License-Identifier: MIT
// Every file a run makes beside another, its stages and flushes: docs/PROTOCOL.md.
// The rollback journal of an in-place conversion. Before the first byte of a file is rewritten in
// place, the original bytes of every region the run will change go into a journal beside the
// file, which is flushed. A run that is cut off (a crash, a kill, a power cut) leaves the journal
// behind, and the next run that opens the file writes those bytes back first, so that the file is
// again exactly what it was.
//
// Layout, all numbers little-endian:
//   0  8 bytes  "KVTJRNL2"
//   8  8 bytes  the seal: kJournalSeal while the journal may be needed, zero once its file is
//               converted and on stable storage
//  16  u64      the file's size before the run
//  24  u64      the file's index (inode, or the file index on Windows)
//  32  u64      the journal's own index when it was written (0: not known)
//  40  u64      FNV-1a of the name it was written under (its last part, ASCII in lower case)
//  48  u64      the length of the records that follow
//  56  u64      FNV-1a of the records and then of bytes 16 to 56
//  64  records: u64 offset, u32 kind, u32 length, then that many original bytes
//  Bytes after the records are ignored (release 1.1.0 reused journal files, and left bytes of an
//  earlier use there).
//
// The header goes out sealed, with the records, and the file is not touched until all of it is
// on stable storage. A power cut before that may leave the header without all of its records
// (the disk writes pages in any order); their hash then does not match, which says that the file
// was not touched yet, so such a journal is discarded like one that is not sealed. The header
// lies in the journal's first sector, which a disk writes whole or not at all.
//
// Once its file is converted and on stable storage, a journal's seal is written over and then its
// name removed: found later under any name, it is discarded.
//
// Release 1.1.0 handed a journal on from a file converted to a file of a later batch, which wrote
// its own header and records into it under its old name and renamed it to its own journal's name,
// in one stage. A power cut may have kept one of the two and not the other: such a journal lies,
// sealed, under one file's name with the other file's header, and neither file needs it. The
// journal's own index and the name it was written under tell so: the same file, found under
// another name. Any other journal of another file's index (a copy, which has an index of its own)
// is never applied.
//
// Journals of the first layout ("KVTJRNL1": no field "taken from", so the records at 48) were
// sealed by a write of their own, after the rest was flushed: one of those that does not match
// its hash is damage, and is never applied.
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

#include "file_kinds.h"
#include "file_names.h"
#include "file_system.h"

namespace kvt {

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
  // The hash of the records added, as the header's hash starts (before its fields).
  std::uint64_t records_hash() const { return hash_; }
  // Writes what is buffered and the sealed header of a file of `size` bytes and index `index`.
  // Nothing is flushed: the caller makes the journal durable before the file changes.
  // `name` is the journal's name, and `own_index` its own index (0: a journal kept in memory).
  void WriteHeader(std::uint64_t size, std::uint64_t index, const std::string& name,
                   std::uint64_t own_index);
  // Once WriteHeader wrote them: the records, where they were few enough to be kept in memory,
  // so that the file is rewritten without reading them back; else empty.
  std::span<const std::uint8_t> records() const;

 private:
  void WriteBuffered();

  TFile& journal_;
  std::vector<std::uint8_t> buffer_;
  std::uint64_t records_length_ = 0;
  std::uint64_t record_count_ = 0;
  TJournalRecord first_changed_;
  std::uint64_t hash_;
  bool written_ = false;  // whether any of the buffer went to the journal yet
  bool kept_ = false;     // whether the buffer holds the whole journal, written
};

// Reads the records of a journal back in order, from the start; raises TIoError on failure and
// kReadBeyondEnd for records that run past the length the header gives.
class TJournalReader {
 public:
  TJournalReader(TFile& journal, std::uint64_t records_length, std::uint64_t records_at = 64);
  // Records kept in memory (TJournalWriter::records).
  explicit TJournalReader(std::span<const std::uint8_t> records);
  // False after the last record.
  bool Next(TJournalRecord& record);

  // Reads the records of a journal written by this run once more and tells whether they still
  // hash to `hash` (TJournalWriter::records_hash): what the run reads back from the disk is
  // applied only when it is what the run wrote.
  static bool Unchanged(TFile& journal, std::uint64_t records_length, std::uint64_t hash);

 private:
  bool Fill(std::size_t need);

  TFile* journal_;           // none for records in memory
  std::uint64_t remaining_;  // record bytes not yet read from the journal
  std::vector<std::uint8_t> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

enum class TJournalState {
  kUnsealed,  // cut off before the file was touched (or not sealed at all): to be discarded
  kForeign,   // sealed, but for another file, another size, or damaged: never applied
  kValid,     // to be rolled back
};

struct TJournalCheck {
  TJournalState state = TJournalState::kUnsealed;
  std::uint64_t size = 0;            // the file's size before the run
  std::uint64_t records_at = 0;      // kValid only
  std::uint64_t records_length = 0;  // kValid only
};

// Writes over the seal of a journal whose file is converted and on stable storage: found after a
// crash, it is discarded, as one that was never sealed.
void Unseal(TFile& journal);

// Reads the whole journal and tells whether it belongs to the file of index `index` whose size is
// now `size`: the size before the run, or that of the converted file (a file of fewer than two
// bytes is grown to two by its checksum word). A journal is applied only where a conversion
// writes for a file of kind `kind`, so every record must lie at such a place of the file as it
// was: a header block of 82 bytes right behind a marker at an even offset (for a .lay file, only
// the marker at its start; the marker, never rewritten, is read from `file`), or, for a kind with
// a checksum, the checksum word where the file's last whole word was. Anything else is foreign:
// a journal that another user forged could otherwise write chosen bytes anywhere in the file.
TJournalCheck CheckJournal(TFile& journal, std::uint64_t index, std::uint64_t size,
                           TSourceKind kind, TFile& file);

// Writes the original bytes of a valid journal back into `file`, cuts the file to its size before
// the run, and flushes it. Doing it twice gives the same file, so a rollback that is cut off is
// simply done again.
void RollBack(TFile& journal, const TJournalCheck& check, TFile& file);

// A journal kept in memory, for a file whose folder may not be written: it still lets a run that
// fails or is cancelled put the file back, but it does not survive a crash.
std::unique_ptr<TFile> MemoryJournal();

}  // namespace kvt

#endif  // KVT_ENGINE_JOURNAL_H_
