// SPDX-License-Identifier: MIT
// Files past 4 GiB, where 32-bit sizes and positions would wrap: a sparse source with header
// blocks just before, across and just after the 4 GiB boundary, converted into a target (which
// writes more than 4 GiB of real data) and in place. Skipped where the disk lacks the room.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <iostream>
#include <numeric>

#include "checksum.h"
#include "header_block.h"
#include "test_files.h"

namespace kvt {
namespace {

using test::TBytes;
using test::Text;

constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;
// Odd, so that a final byte stands behind the checksum word and must be left alone.
constexpr std::uint64_t kSize = k4GiB + 8192 + 1;
constexpr std::uint64_t kSumAt = kSize - 3;  // the last whole word

// Non-zero bytes at known places; everything else is a hole that reads as zeros, in which no
// marker can stand.
struct TPiece {
  std::uint64_t at;
  TBytes bytes;
};

TBytes MarkerAndBlock(std::uint8_t first) {
  TBytes b = Text("MHGO");
  for (std::size_t i = 0; i < HeaderBlockSize; ++i)
    b.push_back(static_cast<std::uint8_t>(first + i));
  return b;
}

std::vector<TPiece> SourcePieces() {
  return {
      {0, MarkerAndBlock(1)},
      {k4GiB - 200, MarkerAndBlock(101)},  // a block just before the boundary
      {k4GiB - 40, MarkerAndBlock(151)},   // a block across it
      {k4GiB + 100, MarkerAndBlock(201)},  // a block just after it
      {k4GiB + 301, MarkerAndBlock(31)},   // at an odd offset: no marker
      {kSize - 1, {0x77}},                 // the odd final byte
  };
}

// The pieces as a conversion leaves them: blocks at even offsets rewritten, and the checksum word
// (the exclusive-or of every word before it; the holes add nothing).
std::vector<TPiece> ConvertedPieces() {
  std::vector<TPiece> pieces = SourcePieces();
  std::uint16_t sum = 0;
  for (TPiece& p : pieces) {
    if (p.at % 2 == 0 && p.bytes.size() == 4 + HeaderBlockSize) {
      RewriteHeaderBlock(std::span<std::uint8_t, HeaderBlockSize>(&p.bytes[4], HeaderBlockSize));
    }
    if (p.at + p.bytes.size() <= kSumAt) {
      TBytes aligned = p.bytes;
      if (p.at % 2 == 1) aligned.insert(aligned.begin(), 0);
      if (aligned.size() % 2 == 1) aligned.push_back(0);
      sum ^= XorWords(aligned);
    }
  }
  pieces.push_back(
      {kSumAt, {static_cast<std::uint8_t>(sum & 0xFF), static_cast<std::uint8_t>(sum >> 8)}});
  return pieces;
}

void MakeSparseFile(const std::string& path, const std::vector<TPiece>& pieces) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path;
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kSize)), 0);
  for (const TPiece& p : pieces) {
    ASSERT_EQ(::pwrite(fd, p.bytes.data(), p.bytes.size(), static_cast<off_t>(p.at)),
              static_cast<ssize_t>(p.bytes.size()));
  }
  ::close(fd);
}

// Reads the whole file and compares it with zeros overlaid by `pieces`.
::testing::AssertionResult HoldsPieces(const std::string& path, const std::vector<TPiece>& pieces) {
  int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0) return ::testing::AssertionFailure() << "cannot open " << path;
  struct stat st;
  ::fstat(fd, &st);
  if (static_cast<std::uint64_t>(st.st_size) != kSize) {
    ::close(fd);
    return ::testing::AssertionFailure() << "size " << st.st_size << ", not " << kSize;
  }
  constexpr std::size_t kChunk = std::size_t{4} << 20;
  TBytes got(kChunk), want(kChunk);
  for (std::uint64_t base = 0; base < kSize; base += kChunk) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, kSize - base));
    std::size_t have = 0;
    while (have < n) {
      ssize_t r = ::pread(fd, got.data() + have, n - have, static_cast<off_t>(base + have));
      if (r <= 0) {
        ::close(fd);
        return ::testing::AssertionFailure() << "read failed at " << base + have;
      }
      have += static_cast<std::size_t>(r);
    }
    std::fill_n(want.begin(), n, 0);
    for (const TPiece& p : pieces) {
      for (std::size_t i = 0; i < p.bytes.size(); ++i) {
        if (p.at + i >= base && p.at + i < base + n) want[p.at + i - base] = p.bytes[i];
      }
    }
    if (std::memcmp(got.data(), want.data(), n) != 0) {
      std::size_t i = static_cast<std::size_t>(
          std::mismatch(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(n), want.begin())
              .first -
          got.begin());
      ::close(fd);
      return ::testing::AssertionFailure()
             << "byte " << base + i << " is " << int{got[i]} << ", expected " << int{want[i]};
    }
  }
  ::close(fd);
  return ::testing::AssertionSuccess();
}

class TProgressSink : public TConversionSink {
 public:
  void SetProgress(int position) override { progress.push_back(position); }
  void ShowNotice(const TNotice& notice) override { notices.push_back(notice.path); }
  std::vector<int> progress;
  std::vector<std::string> notices;
};

void ExpectCompleted(const TProgressSink& sink) {
  EXPECT_TRUE(sink.notices.empty());
  ASSERT_GE(sink.progress.size(), 2u);
  EXPECT_EQ(sink.progress.back(), 1);
  EXPECT_EQ(sink.progress[sink.progress.size() - 2], 100);
  EXPECT_TRUE(std::is_sorted(sink.progress.begin(), sink.progress.end() - 1));
}

double SecondsSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

TEST(LargeFileTest, PastFourGiBIntoATargetAndInPlace) {
  test::TTempDir dir;
  struct statvfs fs;
  ASSERT_EQ(::statvfs(dir.path().c_str(), &fs), 0);
  const std::uint64_t free_bytes = std::uint64_t{fs.f_bavail} * fs.f_frsize;
  const std::uint64_t needed = kSize + (std::uint64_t{512} << 20);
  if (free_bytes < needed) {
    GTEST_SKIP() << "a target of " << kSize << " bytes needs " << (needed >> 20) << " MiB free in "
                 << dir.path() << ", which has " << (free_bytes >> 20) << " MiB";
  }
  std::string source = dir.Path("big.img"), target = dir.Path("big-out.img");
  MakeSparseFile(source, SourcePieces());

  {
    SCOPED_TRACE("into a target");
    TProgressSink sink;
    auto t0 = std::chrono::steady_clock::now();
    ConvertFile(source, target, sink);
    double seconds = SecondsSince(t0);
    ExpectCompleted(sink);
    EXPECT_TRUE(HoldsPieces(target, ConvertedPieces()));
    EXPECT_TRUE(HoldsPieces(source, SourcePieces())) << "the source changed";
    std::cout << "[ large    ] into a target: " << seconds << " s\n";
    std::filesystem::remove(target);
  }
  {
    SCOPED_TRACE("in place");
    struct stat before, after;
    ::stat(source.c_str(), &before);
    TProgressSink sink;
    auto t0 = std::chrono::steady_clock::now();
    ConvertFile(source, source, sink);
    double seconds = SecondsSince(t0);
    ExpectCompleted(sink);
    EXPECT_TRUE(HoldsPieces(source, ConvertedPieces()));
    ::stat(source.c_str(), &after);
    // Only the blocks and the checksum word are written back: the holes stay holes.
    EXPECT_LE(after.st_blocks, before.st_blocks + 64) << "in place wrote more than it changed";
    std::cout << "[ large    ] in place: " << seconds << " s\n";
  }
}

}  // namespace
}  // namespace kvt
