// SPDX-License-Identifier: MIT
#include "scan.h"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define KVT_SCAN_AVX2 1
#endif

namespace kvt {
namespace {

#if defined(KVT_SCAN_AVX2)
// The search below, thirty-two words per round in two 256-bit registers, on processors that have
// them (AVX2, most x86 processors since 2013): about a third of the instructions per byte of the
// 128-bit search, which matters where a file has few markers and the scan is most of the run's
// work besides the read. Stops before the first round that holds a marker word; the caller goes
// on from there.
__attribute__((target("avx2"))) std::size_t SkipWithoutMarker(const std::uint8_t* buf,
                                                              std::size_t q, std::size_t end,
                                                              std::uint64_t& lanes) {
  const __m256i marker = _mm256_set1_epi16(static_cast<short>(MarkerFirst));
  __m256i sum = _mm256_setzero_si256();
  for (; q + 64 <= end; q += 64) {
    __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + q));
    __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + q + 32));
    __m256i hits = _mm256_or_si256(_mm256_cmpeq_epi16(v0, marker), _mm256_cmpeq_epi16(v1, marker));
    if (!_mm256_testz_si256(hits, hits)) break;
    sum = _mm256_xor_si256(sum, _mm256_xor_si256(v0, v1));
  }
  __m128i half = _mm_xor_si128(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  std::uint64_t folded[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(folded), half);
  lanes ^= folded[0] ^ folded[1];
  return q;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

// The first even offset q in [from, end) whose word is MarkerFirst; when there is none, the first
// even offset at or after `end`. `from` is even; the words at offsets below `end` must lie in
// the buffer. The words before q are gathered into `lanes` (FoldLanes) on the way, so that the
// checksum costs no pass of its own over data the search has just read.
std::size_t FindMarker(const std::uint8_t* buf, std::size_t from, std::size_t end,
                       std::uint64_t& lanes) {
  std::size_t q = from;
#if defined(KVT_SCAN_AVX2)
  if (HasAvx2()) q = SkipWithoutMarker(buf, q, end, lanes);
#endif
  std::uint16_t words = 0;
#if defined(__GNUC__)
  // Thirty-two words per round, compared all at once.
  using TWords = std::uint16_t __attribute__((vector_size(16)));
  using TLanes = std::uint64_t __attribute__((vector_size(16)));
  const TWords marker = {MarkerFirst, MarkerFirst, MarkerFirst, MarkerFirst,
                         MarkerFirst, MarkerFirst, MarkerFirst, MarkerFirst};
  TWords sum = {0, 0, 0, 0, 0, 0, 0, 0};
  for (; q + 64 <= end; q += 64) {
    TWords v0, v1, v2, v3;
    std::memcpy(&v0, buf + q, 16);
    std::memcpy(&v1, buf + q + 16, 16);
    std::memcpy(&v2, buf + q + 32, 16);
    std::memcpy(&v3, buf + q + 48, 16);
    auto hits = (v0 == marker) | (v1 == marker) | (v2 == marker) | (v3 == marker);
    TLanes hit_lanes;
    std::memcpy(&hit_lanes, &hits, 16);
    if ((hit_lanes[0] | hit_lanes[1]) != 0) break;
    sum ^= v0 ^ v1 ^ v2 ^ v3;
  }
  TLanes sum_lanes;
  std::memcpy(&sum_lanes, &sum, 16);
  lanes ^= sum_lanes[0] ^ sum_lanes[1];
#endif
  for (; q < end; q += 2) {
    std::uint16_t word = WordAt(buf + q);
    if (word == MarkerFirst) break;
    words ^= word;
  }
  lanes ^= words;
  return q;
}

}  // namespace kvt

namespace kvt {
namespace {

// The cores this process may run on: those of its affinity mask where the system tells (taskset,
// a container's cpuset), else all the machine has.
int CoresOfProcess() {
#if defined(__linux__)
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::max(CPU_COUNT(&set), 1);
#endif
  return std::max(static_cast<int>(std::thread::hardware_concurrency()), 1);
}

int Cores() {
  static const int cores = CoresOfProcess();
  return cores;
}

// The cores taken, process-wide: one for each scan in progress (TScanning), and those a spread
// scan borrowed for its threads.
std::atomic<int> cores_taken{0};

// Takes up to `want` of the cores not taken, of `cores` at most, when at least two are free; else
// none.
int BorrowCores(int want, int cores) {
  int taken = cores_taken.load(std::memory_order_relaxed);
  for (;;) {
    int get = std::min(want, cores - taken);
    if (get < 2) return 0;
    if (cores_taken.compare_exchange_weak(taken, taken + get, std::memory_order_relaxed)) {
      return get;
    }
  }
}

// Cores borrowed for a spread scan, given back when it ends.
class TCoreLoan {
 public:
  TCoreLoan(int want, int cores) : count_(BorrowCores(want, cores)) {}
  ~TCoreLoan() { cores_taken.fetch_sub(count_, std::memory_order_relaxed); }
  TCoreLoan(const TCoreLoan&) = delete;
  TCoreLoan& operator=(const TCoreLoan&) = delete;
  int count() const { return count_; }

 private:
  int count_;
};

// The smallest chunk a scan spreads with: more than a marker and its block, so that the bytes a
// step needs lie in at most two chunks that follow each other.
constexpr std::size_t kLeastSpreadChunk = 256;
// Chunk offsets are kept in 32 bits.
constexpr std::size_t kMostSpreadChunk = std::size_t{1} << 30;
// Room in front of the first slot for what is left of the last one when the slots start over:
// less than a marker and its block.
constexpr std::size_t kSlack = 128;
// How many times the scan looks for the chunk it needs before it waits to be woken.
constexpr int kLooks = 256;
static_assert(kSlack >= kLookahead);

}  // namespace

TScanning::TScanning() { cores_taken.fetch_add(1, std::memory_order_relaxed); }
TScanning::~TScanning() { cores_taken.fetch_sub(1, std::memory_order_relaxed); }

bool MarkersFarApart(TFile& file, std::uint8_t* buffer, std::size_t chunk) {
  // A read at an offset moves the position on Windows: the scan on one thread reads on from it.
  const std::uint64_t position = SeekOrThrow(file, 0, TSeekOrigin::kCurrent);
  std::size_t got = ReadFullyAt(file, buffer, chunk, 0);
  SeekOrThrow(file, static_cast<std::int64_t>(position), TSeekOrigin::kBegin);
  std::size_t end = got & ~std::size_t{1};
  std::size_t most = got / kSparseSpacing;
  std::uint64_t lanes = 0;
  std::size_t found = 0;
  for (std::size_t q = 0;; q += 2) {
    q = FindMarker(buffer, q, end, lanes);
    if (q >= end) return true;
    if (++found > most) return false;
  }
}

// Reads a file's chunks ahead of the scan on several threads, each chunk with a read at its offset
// into a slot of one ring of slots, and searches it there: the exclusive-or of its whole words and
// the offsets of its words "MH" (at even offsets, as the chunks start at even offsets). The scan
// takes the chunks in order (Wait) and frees their slots once it no longer needs their bytes
// (Release). The slots lie one after the other, with room in front of the first, so that bytes
// that straddle two chunks lie together, as in the buffer of a scan on one thread.
//
// Chunk i, in slot i % slots, goes through four states, each told by the counters alone:
// - waiting: i >= next_; no thread has it, and none may take it while i >= free_below_ + slots
//   (its slot still holds a chunk the scan needs);
// - reading: next_ > i and its slot's index is not i; one thread reads and searches it, and
//   nobody else touches the slot;
// - ready: its slot's index is i (stored last); the scan may take it, and from then on it is
//   the scan's, read by it alone;
// - done: i < free_below_; the slot may take chunk i + slots.
// A chunk short of a whole one, or whose read failed, sets last_: no chunk after it is read, and
// asking for one is a fault of the scan's own. Stop ends the threads in any state.
class TChunkReader {
 public:
  static constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

  struct TChunk {
    // The chunk the slot holds, once read and searched; set last, under the lock, after the rest.
    std::atomic<std::uint64_t> index{kNone};
    std::size_t length = 0;            // less than a chunk at the end of the file
    std::uint16_t words = 0;           // the exclusive-or of its whole words
    std::vector<std::uint32_t> marks;  // offsets in the chunk of its words MarkerFirst
    std::exception_ptr error;          // the read's, raised where the scan reaches the chunk
  };

  // Reads no further than `limit`; `threads` threads, `slots` slots of `chunk` bytes.
  TChunkReader(TFile& file, std::size_t chunk, std::uint64_t limit, unsigned threads,
               std::size_t slots)
      : file_(file),
        chunk_(chunk),
        limit_(limit),
        slots_(slots),
        ring_(std::make_unique_for_overwrite<std::uint8_t[]>(kSlack + slots * chunk)),
        chunks_(slots) {
    for (unsigned i = 0; i < threads; ++i) {
      try {
        threads_.emplace_back([this] { Work(); });
      } catch (const std::system_error&) {
        break;  // the system's limit on threads: those started share the work
      }
    }
  }
  ~TChunkReader() { Stop(); }
  TChunkReader(const TChunkReader&) = delete;
  TChunkReader& operator=(const TChunkReader&) = delete;

  std::size_t threads() const { return threads_.size(); }
  std::size_t slots() const { return slots_; }
  // The first slot; the room in front of it is the scan's own.
  std::uint8_t* front() { return ring_.get() + kSlack; }

  // Chunk `index`, once read and searched; its bytes are in its slot. The scan never asks for one
  // past the end of the file: that would be a fault of its own, raised rather than waited for.
  const TChunk& Wait(std::uint64_t index) {
    TChunk& chunk = chunks_[index % slots_];
    // The threads together finish a chunk every few microseconds: looking again a few times costs
    // less than going to sleep and being woken for each one.
    for (int round = 0; round < kLooks; ++round) {
      if (chunk.index.load(std::memory_order_acquire) == index) return chunk;
      std::this_thread::yield();
    }
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return chunk.index == index || index > last_; });
    if (chunk.index != index) throw std::logic_error("a chunk past the end of the file");
    return chunk;
  }

  // A chunk that Wait has returned, and that is not released yet.
  const TChunk& Taken(std::uint64_t index) const { return chunks_[index % slots_]; }

  // The chunks before `index` are done with: their slots may take others.
  void Release(std::uint64_t index) {
    std::uint64_t freed;
    {
      std::lock_guard lock(mutex_);
      if (index <= free_below_) return;
      freed = index - free_below_;
      free_below_ = index;
    }
    // A thread for each slot freed: waking them all would have all but one wait again.
    if (freed == 1) {
      room_.notify_one();
    } else {
      room_.notify_all();
    }
  }

  // Ends the threads; the slots stay as they are.
  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    room_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  void Work() {
    for (;;) {
      std::uint64_t index;
      {
        std::unique_lock lock(mutex_);
        room_.wait(lock, [&] { return stop_ || next_ > last_ || next_ < free_below_ + slots_; });
        if (stop_ || next_ > last_) return;
        index = next_++;
      }
      TChunk& chunk = chunks_[index % slots_];
      std::uint8_t* bytes = front() + (index % slots_) * chunk_;
      std::uint64_t at = index * chunk_;
      std::size_t want =
          at >= limit_ ? 0 : static_cast<std::size_t>(std::min<std::uint64_t>(chunk_, limit_ - at));
      chunk.error = nullptr;
      chunk.length = 0;
      chunk.marks.clear();
      try {
        if (want > 0) chunk.length = ReadFullyAt(file_, bytes, want, at);
        Search(chunk, bytes);
      } catch (...) {
        chunk.error = std::current_exception();
      }
      bool ends = false;
      {
        std::lock_guard lock(mutex_);
        chunk.index.store(index, std::memory_order_release);
        // A chunk that ends the file, or that failed, is the last one the scan can reach.
        if (chunk.error || chunk.length < chunk_) {
          ends = index < last_;
          last_ = std::min(last_, index);
        }
      }
      // Only the scan waits for chunks; the other threads wait for room, and for the end.
      ready_.notify_one();
      if (ends) room_.notify_all();
    }
  }

  static void Search(TChunk& chunk, const std::uint8_t* bytes) {
    std::size_t end = chunk.length & ~std::size_t{1};
    std::uint64_t lanes = 0;
    for (std::size_t q = 0;; q += 2) {
      q = FindMarker(bytes, q, end, lanes);
      if (q >= end) break;
      chunk.marks.push_back(static_cast<std::uint32_t>(q));
      lanes ^= MarkerFirst;
    }
    chunk.words = FoldLanes(lanes);
  }

  TFile& file_;
  const std::size_t chunk_;
  const std::uint64_t limit_;
  const std::size_t slots_;
  std::unique_ptr<std::uint8_t[]> ring_;
  std::vector<TChunk> chunks_;
  std::vector<std::thread> threads_;

  std::mutex mutex_;
  std::condition_variable ready_;  // a chunk was read
  std::condition_variable room_;   // a slot was freed, or the threads are to stop
  std::uint64_t next_ = 0;         // the next chunk to read
  std::uint64_t free_below_ = 0;   // chunks before it are done with
  std::uint64_t last_ = kNone;     // the first chunk short of a whole one, or failed
  bool stop_ = false;
};

// The steps of TRun::ScanAll over the chunks of a TChunkReader, in offsets from the start of the
// file: the same markers found, blocks rewritten and journalled, bytes delivered in the same
// pieces, progress reported and cancels noticed at the same points, since each chunk read is a
// refill of the buffer there. What the search did on the way (the words between markers gathered,
// the words "MH" found) the threads did before; the words of a piece delivered are the
// exclusive-or of the original words up to its end and up to its start, and of the difference of
// each block rewritten in it.
class TSpreadWalk {
 public:
  TSpreadWalk(TRun& run, TChunkReader& reader)
      : run_(run), reader_(reader), chunk_(run.chunk_size_), slots_(reader.slots()) {}

  void Walk() {
    for (;;) {
      if (!eof_ && loaded_ - pos_ < kLookahead) {
        Refill();
        continue;
      }
      if (loaded_ - pos_ < 2) {
        run_.NoteStep(loaded_);
        break;
      }
      std::uint64_t end = eof_ ? loaded_ - 1 : loaded_ - kLookahead + 1;
      std::uint64_t q = Next(end);
      if (q > pos_) {
        run_.NoteStep(q);
        pos_ = q;
      }
      if (q >= end) continue;
      if (!StepAtMarker()) break;
    }
    run_.ReportProgress();
    Deliver(loaded_);
    // What the buffer would hold at the end, for TRun::Original: the bytes from the last refill's
    // delivery on.
    run_.base_ = held_from_;
    run_.len_ = static_cast<std::size_t>(loaded_ - held_from_);
    run_.scan_ = run_.len_;
    run_.held_ = At(held_from_);
  }

  std::uint64_t loaded() const { return loaded_; }

 private:
  // Where the byte at `offset` lies: in the slots' present round, or, for what was left of the
  // last round, in the room in front of the first slot.
  std::uint8_t* At(std::uint64_t offset) {
    return reader_.front() +
           static_cast<std::ptrdiff_t>(static_cast<std::int64_t>(offset - round_));
  }

  // The first word "MH" at or after pos_ and before `end`; when there is none, the first even
  // offset at or after `end` (pos_ where that lies before it), as FindMarker.
  std::uint64_t Next(std::uint64_t end) {
    SkipMarks();
    if (mark_chunk_ < chunks_loaded_) {
      std::uint64_t q = MarkAt();
      if (q < end) return q;
    }
    return std::max(pos_, (end + 1) & ~std::uint64_t{1});
  }

  std::uint64_t MarkAt() { return mark_chunk_ * chunk_ + reader_.Taken(mark_chunk_).marks[mark_]; }

  // Moves past the words "MH" before pos_: those passed, and those inside a step taken.
  void SkipMarks() {
    while (mark_chunk_ < chunks_loaded_) {
      const std::vector<std::uint32_t>& marks = reader_.Taken(mark_chunk_).marks;
      while (mark_ < marks.size() && mark_chunk_ * chunk_ + marks[mark_] < pos_) ++mark_;
      if (mark_ < marks.size()) return;
      ++mark_chunk_;
      mark_ = 0;
    }
  }

  // As TRun::Refill: a cancel noticed, the progress reported, what was scanned delivered; then
  // the next chunk.
  void Refill() {
    ThrowIfCancelled();
    run_.ReportProgress();
    Deliver(pos_);
    held_from_ = delivered_;
    SkipMarks();
    reader_.Release(delivered_ / chunk_);
    std::uint64_t index = chunks_loaded_;
    if (index % slots_ == 0 && index > 0) {
      // The slots start over: what is left of the last one goes in front of the first.
      std::size_t rest = static_cast<std::size_t>(loaded_ - pos_);
      std::memcpy(reader_.front() - rest, At(pos_), rest);
      round_ = index * chunk_;
    }
    const TChunkReader::TChunk& chunk = reader_.Wait(index);
    if (chunk.error) std::rethrow_exception(chunk.error);
    ++chunks_loaded_;
    loaded_ += chunk.length;
    loaded_words_ ^= chunk.words;
    if (chunk.length < chunk_) eof_ = true;
  }

  // As TRun::StepAtMarker, at pos_.
  bool StepAtMarker() {
    std::uint64_t q = pos_;
    run_.NoteStep(q + 2);
    switch (StepAtMarkerFirst(
        At(q), static_cast<std::size_t>(std::min<std::uint64_t>(loaded_ - q, kLookahead)))) {
      case TMarkerStep::kCutOff:
        pos_ = loaded_;
        return false;
      case TMarkerStep::kNoMarker:
      case TMarkerStep::kShortBlock:
        pos_ = q + kMarkerSize;
        return true;
      case TMarkerStep::kBlock:
        break;
    }
    std::uint64_t block = q + kMarkerSize;
    pos_ = q + kLookahead;
    piece_difference_ ^= run_.RewriteBlock(
        block, std::span<std::uint8_t, HeaderBlockSize>(At(block), HeaderBlockSize));
    return true;
  }

  // Delivers [delivered_, to): its words fed to the checksum, its bytes written to the target.
  void Deliver(std::uint64_t to) {
    if (to == delivered_) return;
    std::span<const std::uint8_t> bytes(At(delivered_), static_cast<std::size_t>(to - delivered_));
    if (HasChecksum(run_.kind_)) {
      // The original words before `to`: those of the chunks read, less those after it, which
      // nothing has rewritten yet.
      std::uint16_t before =
          loaded_words_ ^ XorWords({At(to), static_cast<std::size_t>(loaded_ - to)});
      run_.checksum_.AddGathered(before ^ delivered_before_ ^ piece_difference_, bytes);
      delivered_before_ = before;
      piece_difference_ = 0;
    }
    if (!run_.in_place() && run_.target_ != nullptr) {
      WriteFully(*run_.target_, bytes.data(), bytes.size());
    }
    delivered_ = to;
  }

  TRun& run_;
  TChunkReader& reader_;
  const std::uint64_t chunk_;
  const std::size_t slots_;

  std::uint64_t pos_ = 0;        // the scan's offset
  std::uint64_t loaded_ = 0;     // the end of the chunks read
  std::uint64_t delivered_ = 0;  // the end of the bytes delivered
  std::uint64_t held_from_ = 0;  // delivered_ at the last refill
  std::uint64_t round_ = 0;      // the offset of the first slot's chunk in this round
  std::uint64_t chunks_loaded_ = 0;
  bool eof_ = false;
  std::uint64_t mark_chunk_ = 0;  // the next word "MH" not passed: its chunk and place
  std::size_t mark_ = 0;

  std::uint16_t loaded_words_ = 0;      // the original words of the chunks read
  std::uint16_t delivered_before_ = 0;  // the original words before delivered_
  std::uint16_t piece_difference_ = 0;  // of the blocks rewritten since delivered_
};

void TChunkReaderDelete::operator()(TChunkReader* reader) const { delete reader; }

bool TRun::ScanSpread() {
  if (size_ < spread_.from || chunk_size_ < kLeastSpreadChunk || chunk_size_ > kMostSpreadChunk ||
      chunk_size_ % 2 != 0 || !source_.CanReadAt()) {
    return false;
  }
  // One chunk more than the size holds: the read that finds the end.
  std::uint64_t chunks = size_ / chunk_size_ + 1;
  // The reads share the memory's speed: on a machine of 15 cores, eight threads read a file of
  // 512 MiB without markers in 18 ms, fourteen in 21 ms (each more a slot of its own to fault in,
  // and one more waiting for room), four in 19 ms.
  constexpr std::uint64_t kMostThreads = 8;
  int want = static_cast<int>(std::min(chunks, kMostThreads));
  std::optional<TCoreLoan> loan;
  unsigned threads = spread_.threads;
  // Into a target this thread writes every byte, in order, and that bounds the run: the reads
  // spread only add a pass through another core's cache (measured: slower). Unless told to.
  if (threads == 0 && target_ != nullptr) return false;
  if (threads == 0) {
    int cores = Cores();
    if (spread_.at_most > 0) cores = std::min(cores, static_cast<int>(spread_.at_most));
    loan.emplace(want, cores);
    if (loan->count() == 0 || !MarkersFarApart(source_, buf(), chunk_size_)) return false;
    threads = static_cast<unsigned>(loan->count());
  }
  // A slot for each thread, two for the chunks the scan stands in, one to spare: more would let
  // the threads read further ahead, but the bytes would leave the processor's cache before the
  // scan comes to them (measured: slower with twice as many).
  chunks_.reset(new TChunkReader(source_, chunk_size_,
                                 in_place() ? size_ : std::numeric_limits<std::uint64_t>::max(),
                                 threads, static_cast<std::size_t>(threads) + 3));
  if (chunks_->threads() == 0) {
    chunks_.reset();
    return false;
  }
  // The threads end before the cores go back, also when the scan fails or is cancelled.
  struct TStop {
    TChunkReader& reader;
    ~TStop() { reader.Stop(); }
  } stop{*chunks_};
  TSpreadWalk walk(*this, *chunks_);
  walk.Walk();
  // Where a scan on one thread leaves the file's position: after the bytes it read.
  SeekOrThrow(source_, static_cast<std::int64_t>(walk.loaded()), TSeekOrigin::kBegin);
  return true;
}

}  // namespace kvt
