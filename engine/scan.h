// SPDX-License-Identifier: MIT
// The scan of one run: one pass over a file's 16-bit words that finds each "MH" "GO" marker,
// rewrites the header block behind it, feeds the checksum and reports progress. Internal to the
// engine.
#ifndef KVT_ENGINE_SCAN_H_
#define KVT_ENGINE_SCAN_H_

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <span>

#include "cancel.h"
#include "checksum.h"
#include "conversion.h"
#include "header_block.h"
#include "journal.h"
#include "progress.h"

namespace kvt {

// The files are read as 16-bit words from offset 0: a marker counts only at an even offset, and
// after a rewritten block the scan stands on an even offset again (the block is 82 bytes).
constexpr std::size_t kMarkerSize = 4;
constexpr std::size_t kLookahead = kMarkerSize + HeaderBlockSize;  // a marker and its block

inline std::uint16_t WordAt(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

// The first even offset q in [from, end) whose word is MarkerFirst; when there is none, the first
// even offset at or after `end`. `from` is even; the words at offsets below `end` must lie in
// the buffer. The words of [from, q) are gathered into `lanes` (see FoldLanes).
std::size_t FindMarker(const std::uint8_t* buf, std::size_t from, std::size_t end,
                       std::uint64_t& lanes);

// What follows a word "MH" where a scan stands, from the bytes there: `avail` of them, fewer than
// a marker and its block only where the file ends. The one set of rules for every scan.
enum class TMarkerStep {
  kCutOff,      // the file ends within the marker: its bytes are copied as they are, the scan ends
  kNoMarker,    // the second word is not "GO": both words are passed ("MH" "MH" "GO" is no marker)
  kShortBlock,  // a marker whose block the end of the file cuts short: the block is left as it
                // is, its bytes scanned as words like any others (a marker in them is cut short)
  kBlock,       // a marker and its whole block: the block is rewritten, the scan goes on after it
};

inline TMarkerStep StepAtMarkerFirst(const std::uint8_t* at, std::size_t avail) {
  if (avail < kMarkerSize) return TMarkerStep::kCutOff;
  if (WordAt(at + 2) != MarkerSecond) return TMarkerStep::kNoMarker;
  if (avail < kLookahead) return TMarkerStep::kShortBlock;
  return TMarkerStep::kBlock;
}

// Where a scan may spread over several cores: a file of `from` bytes or more is read and searched
// in chunks side by side, by `threads` threads besides the one scanning, or, with 0, by as many as
// there are cores idle (none on a machine of one or two cores, nor while other scans keep the
// cores busy, nor into a target). The output is the same either way.
// `at_most`, when not 0, bounds the cores counted, the scans' own included.
struct TScanSpread {
  std::uint64_t from = std::uint64_t{64} << 20;
  unsigned threads = 0;
  unsigned at_most = 0;
};

inline TScanSpread SpreadOf(const TConvertOptions& options) {
  return {options.spread_scan_from, options.spread_scan_threads, options.threads_at_most};
}

// Counts the scan in progress on the calling thread as a core taken, for as long as it lives: a
// scan spreads only over the cores that no other scan has.
class TScanning {
 public:
  TScanning();
  ~TScanning();
  TScanning(const TScanning&) = delete;
  TScanning& operator=(const TScanning&) = delete;
};

// Whether the markers of a file lie far apart, judged by its first `chunk` bytes, read into
// `buffer` at offset 0 (the position is left where it was): at most one word "MH" for each 64 KiB.
// Where markers are close together, the steps taken in order are most of a scan, each reading its
// block from a slot that another core wrote, and a spread scan is slower than one thread
// (measured: 1.07x with a marker every 4 KiB), while one with a marker every MiB or none is
// faster. The chunk is read again by the scan that follows, a fraction of a millisecond for a
// file large enough to spread.
constexpr std::size_t kSparseSpacing = 64 * 1024;
bool MarkersFarApart(TFile& file, std::uint8_t* buffer, std::size_t chunk);

class TChunkReader;
class TSpreadWalk;
// Ends a TChunkReader where its type is known (scan.cc).
struct TChunkReaderDelete {
  void operator()(TChunkReader* reader) const;
};

// The scan of one run. Bytes pass through one buffer: [0, len_) holds the file's bytes from
// offset base_ on (always even); [0, scan_) has been scanned. Before more is read, the scanned
// part is delivered (written to the target) and the rest moved to the front. In place the scan
// writes nothing: it streams the original bytes of each block it will rewrite into the journal,
// and the file is rewritten from the journal once that is on stable storage.
class TRun {
 public:
  TRun(TConversionSink& sink, TFile& source, TFile* target, TJournalWriter* journal,
       TSourceKind kind, std::uint64_t size, std::size_t chunk_size, TScanSpread spread = {})
      : sink_(sink),
        source_(source),
        target_(target),
        journal_(journal),
        kind_(kind),
        size_(size),
        chunk_size_(ChunkFor(chunk_size, size)),
        spread_(spread),
        buffer_(std::make_unique_for_overwrite<std::uint8_t[]>(chunk_size_ + kLookahead)),
        held_(buffer_.get()) {}
  TRun(const TRun&) = delete;
  TRun& operator=(const TRun&) = delete;

  void Scan() {
    TScanning scanning;
    if (EveryBlock(kind_)) {
      // A large file on idle cores: the same steps, with the reading and searching spread.
      if (ScanSpread()) return;
      ScanAll();
    } else {
      ScanFirstStep();
    }
    ReportProgress();
    Deliver(len_);
  }

  const TChecksumAccumulator& checksum() const { return checksum_; }

  // Makes the scan only look: no block is rewritten, nothing written, the checksum taken over the
  // file's own words. For looking at a file (ExamineFile) by the very rules a conversion follows.
  void LookOnly() { rewrite_ = false; }
  // The header blocks found whole behind a marker, rewritten or not.
  std::uint64_t blocks() const { return blocks_; }
  // Once the scan is over: whether the file as it was, before any block was rewritten, held its
  // checksum in its last whole word, as a converted .img or .imi file does. The words the
  // checksum gathered differ from the file's own only in the blocks rewritten, whose difference
  // the scan keeps; so the verdict costs no second look at the bytes. Always false for a kind
  // without a checksum, and for a file of no whole word.
  bool ChecksumHeld() const {
    return HasChecksum(kind_) && checksum_.word_count() > 0 &&
           (checksum_.all() ^ rewritten_difference_) == 0;
  }
  // The bytes the scan read, once it is over.
  std::uint64_t bytes_read() const { return base_ + len_; }

  // Copies the file's original bytes [at, at + n) to `out` when the buffer still holds them (no
  // block was rewritten in them); false when it does not.
  bool Original(std::uint64_t at, std::size_t n, std::uint8_t* out) const {
    if (at < base_ || at < rewritten_end_ || at + n > base_ + len_) return false;
    std::memcpy(out, held_ + (at - base_), n);
    return true;
  }

 private:
  friend class TSpreadWalk;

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

  // The scan of ScanAll with the file read and searched by several threads (scan.cc); false, with
  // nothing read, where it does not spread: a file too small, no cores idle, a file that cannot
  // be read at a position.
  bool ScanSpread();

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
      std::size_t q = FindMarker(buf(), scan_, end, gathered_);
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
      Pass(len_);
      Refill();
    }
  }

  // The step at a word "MH" at scan_. Returns false when the file ends within the marker.
  bool StepAtMarker() {
    NoteStep(base_ + scan_ + 2);
    switch (StepAtMarkerFirst(buf() + scan_, len_ - scan_)) {
      case TMarkerStep::kCutOff:
        Pass(len_);
        return false;
      case TMarkerStep::kNoMarker:
      case TMarkerStep::kShortBlock:
        Pass(scan_ + kMarkerSize);
        return true;
      case TMarkerStep::kBlock:
        break;
    }
    std::size_t block = scan_ + kMarkerSize;
    RewriteBlock(base_ + block,
                 std::span<std::uint8_t, HeaderBlockSize>(buf() + block, HeaderBlockSize));
    Pass(scan_ + kLookahead);
    return true;
  }

  // A header block found whole behind a marker, at `at` in the file and `bytes` in memory: counted,
  // and unless the scan only looks, its original bytes journalled (in place) and the block
  // rewritten where it lies. Returns the exclusive-or of its words before and after, which the
  // checksum of what the scan read differs by (0 for a kind without a checksum).
  std::uint16_t RewriteBlock(std::uint64_t at, std::span<std::uint8_t, HeaderBlockSize> bytes) {
    ++blocks_;
    if (!rewrite_) return 0;
    if (in_place()) journal_->Add(at, TJournalRecordKind::kHeaderBlock, bytes);
    std::uint16_t difference = 0;
    // The block starts at an even offset: its words are the file's words.
    if (HasChecksum(kind_)) difference = XorWords(bytes);
    RewriteHeaderBlock(bytes);
    if (HasChecksum(kind_)) difference ^= XorWords(bytes);
    rewritten_difference_ ^= difference;
    rewritten_end_ = at + HeaderBlockSize;
    return difference;
  }

  // Moves the scan on to `to`, over bytes as they will be delivered, gathering their words for
  // the checksum. (The search for markers gathers those it passes itself.)
  void Pass(std::size_t to) {
    if (HasChecksum(kind_)) gathered_ ^= XorWords({buf() + scan_, to - scan_});
    scan_ = to;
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

  // Delivers [0, end): the words of [0, scan_) were gathered as the scan passed them; those of
  // the rest, when the scan ends before the bytes do, are gathered here.
  void Deliver(std::size_t end) {
    std::span<const std::uint8_t> bytes(buf(), end);
    if (HasChecksum(kind_)) {
      if (end > scan_) gathered_ ^= XorWords({buf() + scan_, end - scan_});
      checksum_.AddGathered(FoldLanes(gathered_), bytes);
      gathered_ = 0;
    }
    if (!in_place() && target_ != nullptr) WriteFully(*target_, bytes.data(), bytes.size());
  }

  TConversionSink& sink_;
  TFile& source_;
  TFile* target_;            // null in place
  TJournalWriter* journal_;  // in place only
  TSourceKind kind_;
  std::uint64_t size_;
  std::size_t chunk_size_;
  TScanSpread spread_;
  std::unique_ptr<std::uint8_t[]> buffer_;
  // Where the bytes from base_ on are held: the buffer, or the chunks of a spread scan.
  const std::uint8_t* held_;
  std::unique_ptr<TChunkReader, TChunkReaderDelete> chunks_;  // a spread scan's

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
  std::uint64_t gathered_ = 0;  // the words of [0, scan_) not yet delivered (FoldLanes)
  // The exclusive-or of the words of every block rewritten, before and after.
  std::uint16_t rewritten_difference_ = 0;
  bool rewrite_ = true;
  std::uint64_t blocks_ = 0;
};

}  // namespace kvt

#endif  // KVT_ENGINE_SCAN_H_
