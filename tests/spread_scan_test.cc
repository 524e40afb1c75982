// SPDX-License-Identifier: MIT
// The scan spread over several threads against the scan on one: for the same file, the same disk
// changes in the same order (the converted bytes, the journal, the flushes), the same progress
// positions, the same verdict on a file converted already, the same error where a read fails.
// Chunks of 256 bytes and a spread from the smallest size put markers and blocks across the
// chunks' ends and across the end of the ring of slots the threads read into.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <random>
#include <sstream>
#include <thread>

#include "conversion.h"
#include "file_system.h"
#include "memory_file_system.h"
#include "scan.h"
#include "test_files.h"

namespace kvt {
namespace {

using test::TBytes;

constexpr std::size_t kChunk = 256;

// Bytes without an "M", so that no marker stands where a case puts none.
TBytes Filler(std::size_t size, std::uint32_t seed = 7) {
  TBytes bytes = test::Noise(size, seed);
  for (auto& b : bytes) {
    if (b == 'M') b = 'N';
  }
  return bytes;
}

struct TPlace {
  std::size_t at;
  std::string text;
};

TBytes Layout(std::size_t size, std::initializer_list<TPlace> places) {
  TBytes bytes = Filler(size);
  for (const TPlace& p : places) {
    for (std::size_t i = 0; i < p.text.size() && p.at + i < size; ++i) {
      bytes[p.at + i] = static_cast<std::uint8_t>(p.text[i]);
    }
  }
  return bytes;
}

TBytes Repeated(const std::string& piece, std::size_t size) {
  TBytes bytes(size);
  for (std::size_t i = 0; i < size; ++i)
    bytes[i] = static_cast<std::uint8_t>(piece[i % piece.size()]);
  return bytes;
}

// The files of "a.img" seen through a wrapper that counts the reads at a position and fails every
// read, at a position or not, that would return the byte at `bad`.
class TWatchedFileSystem : public TFileSystemWrapper {
 public:
  TWatchedFileSystem(TFileSystem& target, std::optional<std::uint64_t> bad)
      : TFileSystemWrapper(target), bad_(bad) {}
  TOpenResult OpenExisting(const std::string& path) override {
    return Watch(path, target().OpenExisting(path));
  }
  TOpenResult OpenSource(const std::string& path) override {
    return Watch(path, target().OpenSource(path));
  }
  TOpenResult OpenForReading(const std::string& path) override {
    return Watch(path, target().OpenForReading(path));
  }
  int reads_at() const { return reads_at_; }

 private:
  class TFile : public TFileWrapper {
   public:
    TFile(std::unique_ptr<kvt::TFile> file, TWatchedFileSystem& fs)
        : TFileWrapper(std::move(file)), fs_(fs) {}
    TIoResult Read(void* data, std::size_t size) override {
      if (Bad(pos_, size)) return TIoResult::Failed(5);
      TIoResult r = target().Read(data, size);
      pos_ += r.value;
      return r;
    }
    std::optional<TIoResult> ReadAt(void* data, std::size_t size, std::uint64_t offset) override {
      ++fs_.reads_at_;
      if (Bad(offset, size)) return TIoResult::Failed(5);
      return target().ReadAt(data, size, offset);
    }
    TIoResult Seek(std::int64_t offset, TSeekOrigin origin) override {
      TIoResult r = target().Seek(offset, origin);
      if (r.ok()) pos_ = r.value;
      return r;
    }

   private:
    bool Bad(std::uint64_t at, std::size_t size) const {
      return fs_.bad_ && *fs_.bad_ >= at && *fs_.bad_ < at + size;
    }
    TWatchedFileSystem& fs_;
    std::uint64_t pos_ = 0;
  };
  TOpenResult Watch(const std::string& path, TOpenResult opened) {
    if (opened.file && path == "a.img") {
      opened.file = std::make_unique<TFile>(std::move(opened.file), *this);
    }
    return opened;
  }
  std::optional<std::uint64_t> bad_;
  std::atomic<int> reads_at_{0};
};

std::string OpText(const test::TDiskOp& op) {
  std::ostringstream text;
  text << op.kind << " file " << op.index << " " << op.name << " " << op.to << " at " << op.offset
       << ":";
  for (std::uint8_t b : op.bytes) text << ' ' << int{b};
  return text.str();
}

struct TOutcome {
  std::vector<std::string> disk;  // every change and flush, in order
  TBytes source, target;          // "a.img" and "b.img" afterwards
  std::vector<int> progress;
  std::vector<std::string> notices;
  std::string error;  // a TIoError: its code, file and operation
  int reads_at = 0;
};

// Converts `source` as "a.img", in place or into "b.img", the scan spread over `threads` threads
// (0: on one thread); refuses a file converted already.
TOutcome Convert(const TBytes& source, bool in_place, unsigned threads,
                 std::optional<std::uint64_t> bad = std::nullopt) {
  test::TMemoryFileSystem fs;
  fs.Put("a.img", source);
  fs.StartRecording();
  TWatchedFileSystem watched(fs, bad);
  test::TRecordingSink sink;
  TConvertOptions options{
      .chunk_size = kChunk,
      .spread_scan_from = threads > 0 ? 0 : std::numeric_limits<std::uint64_t>::max(),
      .spread_scan_threads = threads,
      .refuse_converted = true,
  };
  TOutcome out;
  try {
    ConvertFile("a.img", in_place ? "a.img" : "b.img", sink, watched, options);
  } catch (const TIoError& e) {
    out.error = std::to_string(e.code()) + " " + e.path() + " " +
                std::to_string(static_cast<int>(e.operation()));
  }
  for (const test::TDiskOp& op : fs.recorded()) out.disk.push_back(OpText(op));
  out.source = fs.Get("a.img");
  if (fs.Exists("b.img")) out.target = fs.Get("b.img");
  out.progress = sink.progress;
  for (const auto& notice : sink.notices) out.notices.push_back(notice.first);
  out.reads_at = watched.reads_at();
  EXPECT_EQ(fs.open_count(), 0);
  return out;
}

// Both ways, with one thread and with three beside the scan: the same as on one thread.
void ExpectSameSpread(const std::string& name, const TBytes& source,
                      std::optional<std::uint64_t> bad = std::nullopt) {
  for (bool in_place : {true, false}) {
    TOutcome one = Convert(source, in_place, 0, bad);
    EXPECT_EQ(one.reads_at, 0);
    for (unsigned threads : {1u, 3u}) {
      SCOPED_TRACE(name + (in_place ? ", in place" : ", into a target") + ", " +
                   std::to_string(threads) + " threads");
      TOutcome spread = Convert(source, in_place, threads, bad);
      EXPECT_GT(spread.reads_at, 0) << "the scan did not spread";
      EXPECT_EQ(spread.disk, one.disk);
      EXPECT_EQ(spread.source, one.source);
      EXPECT_EQ(spread.target, one.target);
      EXPECT_EQ(spread.progress, one.progress);
      EXPECT_EQ(spread.notices, one.notices);
      EXPECT_EQ(spread.error, one.error);
    }
  }
}

// Chunks end at multiples of 256; the ring of slots starts over every 1024 bytes with one thread
// (four slots) and every 2048 with three (eight). A scan on one thread refills its buffer once
// fewer than 86 bytes (a marker and its block) are left in it: markers just before and at that
// point are taken before and after a refill.
TEST(SpreadScanTest, LayoutsGiveWhatOneThreadGives) {
  const std::string block_piece = "MHGO" + std::string(82, 'x');
  struct {
    const char* name;
    TBytes source;
  } cases[] = {
      {"no marker", Layout(5000, {})},
      {"marker across a chunk's end", Layout(5000, {{254, "MHGO"}, {766, "MHGO"}})},
      {"marker across the end of the slots",
       Layout(5000, {{1022, "MHGO"}, {2046, "MHGO"}, {4094, "MHGO"}})},
      {"MH MH GO across a chunk's end",
       Layout(5000, {{252, "MHMHGO"}, {1020, "MHMHGO"}, {2044, "MHMHGO"}})},
      {"MH at a chunk's last word, no GO", Layout(5000, {{510, "MHMN"}, {1534, "MH"}})},
      {"block across a chunk's end", Layout(5000, {{200, "MHGO"}, {1000, "MHGO"}, {2000, "MHGO"}})},
      {"marker inside a rewritten block",
       Layout(5000, {{200, "MHGO"}, {240, "MHGO"}, {2010, "MHGO"}, {2050, "MHGO"}})},
      {"markers where the buffer is refilled", Layout(5000, {{3 * 256 - 86, "MHGO"},
                                                             {5 * 256 - 84, "MHGO"},
                                                             {7 * 256 - 88, "MHGO"},
                                                             {8 * 256 - 84, "MHGO"}})},
      {"marker at an odd offset", Layout(5000, {{255, "MHGO"}, {1025, "MHGO"}})},
      {"block cut short by the end", Layout(5000, {{4950, "MHGO"}, {4990, "MHGO"}})},
      {"block two bytes short of the end", Layout(5000, {{4916, "MHGO"}})},
      {"block a byte short of the end", Layout(4999, {{4914, "MHGO"}})},
      {"marker cut short by the end", Layout(4999, {{4996, "MH"}})},
      {"MH the last whole word", Layout(5000, {{4998, "MH"}})},
      {"odd size, block ending at the odd byte", Layout(4999, {{4912, "MHGO"}})},
      {"whole number of chunks, block at the end", Layout(4096, {{4010, "MHGO"}})},
      {"one chunk and a byte", Layout(257, {{170, "MHGO"}})},
      {"markers everywhere", Repeated(block_piece, 5161)},
      {"every word MH", Repeated("MH", 5001)},
      {"MH GO over and over", Repeated("MHGO", 5000)},
  };
  for (const auto& c : cases) ExpectSameSpread(c.name, c.source);
}

// Files of random sizes, thick with "MH", "GO" and whole markers at even and odd offsets.
TEST(SpreadScanTest, RandomFilesGiveWhatOneThreadGives) {
  std::mt19937 random(33);
  const char* pieces[] = {"MH", "GO", "MHGO", "MHMHGO", "MHGOMHGO"};
  for (int round = 0; round < 40; ++round) {
    std::size_t size = 256 + random() % 6000;
    TBytes source = Filler(size, static_cast<std::uint32_t>(round));
    std::size_t count = random() % 80;
    for (std::size_t i = 0; i < count; ++i) {
      std::string piece = pieces[random() % std::size(pieces)];
      std::size_t at = random() % size;
      for (std::size_t k = 0; k < piece.size() && at + k < size; ++k) {
        source[at + k] = static_cast<std::uint8_t>(piece[k]);
      }
    }
    std::string name = "random file ";
    name += std::to_string(round);
    ExpectSameSpread(name, source);
  }
}

// A source converted already holds its checksum: refused by both, nothing written.
TEST(SpreadScanTest, ConvertedAlreadyIsRefusedAsByOneThread) {
  TBytes source = Layout(5000, {{200, "MHGO"}, {2046, "MHGO"}, {4900, "MHGO"}});
  TOutcome converted = Convert(source, false, 0);
  ASSERT_FALSE(converted.target.empty());
  TOutcome refused = Convert(converted.target, true, 3);
  EXPECT_EQ(refused.source, converted.target);
  EXPECT_EQ(refused.notices.size(), 1u);
  ExpectSameSpread("converted already", converted.target);
}

// A read that fails in the first chunk, in a later one and in the last: the same error, raised at
// the same point, with the file as it was.
TEST(SpreadScanTest, ReadFailureIsTheErrorOfOneThread) {
  TBytes source = Layout(5000, {{200, "MHGO"}, {2046, "MHGO"}, {4900, "MHGO"}});
  for (std::uint64_t bad : {0u, 7 * 256 + 10u, 4990u}) {
    ExpectSameSpread("bad byte at " + std::to_string(bad), source, bad);
    TOutcome failed = Convert(source, true, 3, bad);
    EXPECT_EQ(failed.error, "5 a.img " + std::to_string(static_cast<int>(TFileOperation::kRead)));
    EXPECT_EQ(failed.source, source);
  }
}

// The scan that only looks, as ExamineFile makes it: the same blocks counted and the same verdict
// on the checksum, with the file unchanged.
TEST(SpreadScanTest, LookingOnlyCountsAsOneThread) {
  TBytes plain = Layout(5000, {{200, "MHGO"}, {240, "MHGO"}, {2046, "MHGO"}, {4950, "MHGO"}});
  TBytes converted = Convert(plain, false, 0).target;
  for (bool is_converted : {false, true}) {
    const TBytes& source = is_converted ? converted : plain;
    struct TLook {
      std::uint64_t blocks;
      bool held;
      std::uint16_t sum;
      std::uint64_t read;
      std::vector<int> progress;
      bool operator==(const TLook&) const = default;
    };
    auto look = [&](unsigned threads) {
      test::TMemoryFileSystem fs;
      fs.Put("a.img", source);
      TOpenResult opened = fs.OpenForReading("a.img");
      test::TRecordingSink sink;
      TRun run(sink, *opened.file, nullptr, nullptr, skImg, source.size(), kChunk,
               {threads > 0 ? 0 : std::numeric_limits<std::uint64_t>::max(), threads});
      run.LookOnly();
      run.Scan();
      EXPECT_EQ(fs.Get("a.img"), source);
      return TLook{run.blocks(), run.ChecksumHeld(), run.checksum().sum(), run.bytes_read(),
                   sink.progress};
    };
    TLook one = look(0);
    EXPECT_EQ(look(3), one);
    EXPECT_EQ(one.blocks, 2u);
    EXPECT_EQ(one.held, is_converted);
  }
}

// On its own a scan spreads over the cores idle, no more than the threads a command may use (its
// -j) allow: with one, never. Needs a machine with cores to spare.
TEST(SpreadScanTest, OnItsOwnSpreadsOnlyWithinTheThreadsAllowed) {
  if (std::thread::hardware_concurrency() < 4) GTEST_SKIP() << "fewer than four cores";
  const TBytes source = Filler(64 * kChunk);
  auto reads_at = [&](unsigned at_most) {
    test::TMemoryFileSystem fs;
    fs.Put("a.img", source);
    TWatchedFileSystem watched(fs, std::nullopt);
    TOpenResult opened = watched.OpenForReading("a.img");
    test::TRecordingSink sink;
    TRun run(sink, *opened.file, nullptr, nullptr, skImg, source.size(), kChunk, {0, 0, at_most});
    run.LookOnly();
    run.Scan();
    opened.file->Close();
    return watched.reads_at();
  };
  // The first chunk is read once to judge the markers' spacing, then by the threads.
  EXPECT_GT(reads_at(0), 1) << "the scan did not spread over idle cores";
  EXPECT_GT(reads_at(3), 1);
  // Two: the scan's own and one beside it, too few to spread.
  for (unsigned at_most : {1u, 2u}) EXPECT_EQ(reads_at(at_most), 0) << at_most;
}

// Whether a file's first chunk shows markers far enough apart to spread its scan: at most one
// word "MH" for each 64 KiB, counted whether or not "GO" follows. The position is left where it
// was, also where a read at an offset moves it (as on Windows): the scan on one thread that
// follows a verdict against spreading reads on from there.
TEST(SpreadScanTest, OnlyMarkersFarApartSpreadOnTheirOwn) {
  constexpr std::size_t kFirst = 1 << 20;  // the chunk a scan reads first
  auto every = [](std::size_t spacing, const std::string& word) {
    TBytes bytes = Filler(kFirst + 4096);
    for (std::size_t at = 0; at + word.size() <= bytes.size(); at += spacing) {
      std::copy(word.begin(), word.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at));
    }
    return bytes;
  };
  struct {
    const char* name;
    TBytes source;
    bool far_apart;
  } cases[] = {
      {"no marker", Filler(kFirst), true},
      {"a marker every MiB", every(kFirst, "MHGO"), true},
      {"sixteen in the first MiB", every(64 * 1024 + 2, "MHGO"), true},
      {"eighteen in the first MiB", every(60 * 1024, "MHGO"), false},
      {"a marker every 4 KiB", every(4096, "MHGO"), false},
      {"a word MH every 4 KiB, no marker", every(4096, "MHMN"), false},
      {"a file shorter than its first chunk, two markers", every(4096, "MHGO"), false},
  };
  cases[6].source.resize(5000);
  // A read at an offset that moves the position, as ReadFile with an offset does on Windows.
  class TMovingFile : public TFileWrapper {
   public:
    using TFileWrapper::TFileWrapper;
    std::optional<TIoResult> ReadAt(void* data, std::size_t size, std::uint64_t offset) override {
      std::optional<TIoResult> r = target().ReadAt(data, size, offset);
      if (r && r->ok())
        target().Seek(static_cast<std::int64_t>(offset + r->value), TSeekOrigin::kBegin);
      return r;
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TMemoryFileSystem fs;
    fs.Put("a.img", c.source);
    TMovingFile file(fs.OpenExisting("a.img").file);
    ASSERT_TRUE(file.CanReadAt());
    SeekOrThrow(file, 6, TSeekOrigin::kBegin);
    std::vector<std::uint8_t> buffer(kFirst);
    EXPECT_EQ(MarkersFarApart(file, buffer.data(), kFirst), c.far_apart);
    EXPECT_EQ(SeekOrThrow(file, 0, TSeekOrigin::kCurrent), 6u);
    file.Close();
  }
}

}  // namespace
}  // namespace kvt
