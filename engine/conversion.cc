#include "conversion.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "checksum.h"
#include "header_block.h"
#include "progress.h"

namespace kvt {
namespace {

// The files are read as 16-bit words from offset 0: a marker counts only at an even offset, and
// after a rewritten block the scan stands on an even offset again (the block is 82 bytes).
constexpr std::size_t kMarkerSize = 4;
constexpr std::size_t kLookahead = kMarkerSize + HeaderBlockSize;  // a marker and its block

// In place, rewritten blocks closer together than this are written back in one call together
// with the (unchanged) bytes between them: fewer calls for files dense with markers.
constexpr std::size_t kCoalesceGap = 4096;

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

// The state of one run. Bytes pass through one buffer: [0, len_) holds the file's bytes from
// offset base_ on (always even); [0, scan_) has been scanned. Before more is read, the scanned
// part is delivered (written to the target, or its rewritten blocks written back in place) and
// the rest moved to the front.
class TRun {
 public:
  TRun(TConversionSink& sink, TFile& source, TFile* target, TSourceKind kind, std::uint64_t size,
       std::size_t chunk_size)
      : sink_(sink),
        source_(source),
        target_(target),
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
  bool in_place() const { return target_ == nullptr; }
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
    RewriteHeaderBlock(std::span<std::uint8_t, HeaderBlockSize>(buf() + block, HeaderBlockSize));
    NoteChanged(block, block + HeaderBlockSize);
    scan_ += kLookahead;
    return true;
  }

  void NoteStep(std::uint64_t pos) {
    step_pos_ = pos;
    has_step_ = true;
  }

  void NoteChanged(std::size_t from, std::size_t to) {
    if (!in_place()) return;
    if (!changed_.empty() && from - changed_.back().second < kCoalesceGap) {
      changed_.back().second = to;
    } else {
      changed_.emplace_back(from, to);
    }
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
    if (!in_place()) {
      WriteFully(*target_, bytes.data(), bytes.size());
      return;
    }
    if (changed_.empty()) return;
    for (const auto& [from, to] : changed_) {
      SeekOrThrow(source_, static_cast<std::int64_t>(base_ + from), TSeekOrigin::kBegin);
      WriteFully(source_, buf() + from, to - from);
    }
    changed_.clear();
    // Back to where the next read continues.
    SeekOrThrow(source_, static_cast<std::int64_t>(base_ + len_), TSeekOrigin::kBegin);
  }

  TConversionSink& sink_;
  TFile& source_;
  TFile* target_;  // null in place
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

  std::vector<std::pair<std::size_t, std::size_t>> changed_;  // in place: ranges to write back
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

void ConvertFile(const std::string& source_path, const std::string& target_path,
                 TConversionSink& sink, TFileSystem& fs, const TConvertOptions& options) {
  std::optional<TSourceKind> kind = SourceKindOf(source_path);
  if (!kind) {
    sink.ShowNotice({TNoticeKind::nkBadExtension, source_path});
    return;
  }
  TOpenResult opened = fs.OpenExisting(source_path);
  if (!opened.file) {
    sink.ShowNotice({TNoticeKind::nkCannotOpen, source_path, TFileOperation::kOpen, opened.error,
                     opened.refusal});
    return;
  }
  TFileCloser source(std::move(opened.file));
  SeekOrThrow(*source, 0, TSeekOrigin::kBegin);

  bool in_place = target_path == source_path;
  TFileCloser target;
  if (!in_place) {
    // Without the source's identity a target that names the source under another name could not
    // be told apart, and creating it would empty the source: such a target is not opened.
    std::optional<TFileIdentity> identity = source->Identity();
    TOpenResult created = identity ? fs.Create(target_path, identity) : TOpenResult{};
    if (!created.file) {
      // The message box is the run's last act: nothing may stay held while it is open.
      source.Reset();
      sink.ShowNotice({TNoticeKind::nkCannotOpen, target_path, TFileOperation::kCreate,
                       created.error, created.refusal});
      return;
    }
    target.Reset(std::move(created.file));
  }

  TRun run(sink, *source, in_place ? nullptr : target.get(), *kind, SizeOrThrow(*source),
           options.chunk_size);
  run.Scan();
  if (!in_place) target.CloseOrThrow();
  source.CloseOrThrow();

  if (*kind == skImg) WriteChecksum(fs, target_path, &run.checksum());
  sink.SetProgress(1);
}

void ConvertFile(const std::string& source_path, const std::string& target_path,
                 TConversionSink& sink) {
  ConvertFile(source_path, target_path, sink, DefaultFileSystem());
}

}  // namespace kvt
