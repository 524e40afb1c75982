// SPDX-License-Identifier: MIT
#include "progress.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <random>

namespace kvt {
namespace {

TEST(ProgressTest, WorkedExamples) {
  struct {
    std::uint64_t pos, size;
    int expected;
  } cases[] = {
      // A 1000-byte source: 0 after the first and second words, 1 after the third, 100 at the end.
      {2, 1000, 0},
      {4, 1000, 0},
      {6, 1000, 1},
      {1000, 1000, 100},
      // A 400-byte source: halves go to the even neighbour.
      {2, 400, 0},
      {4, 400, 1},
      {6, 400, 2},
      {8, 400, 2},
      {10, 400, 2},
      {12, 400, 3},
      {14, 400, 4},
      // The quotient rounded down in 64 bits leaves the product just short of 29.5.
      {118, 400, 29},
      // The product is exactly 57.5 in extended precision.
      {46, 80, 58},
      // A one-byte source.
      {1, 1, 100},
      {0, 5, 0},
      // Past 4 GiB.
      {std::uint64_t{1} << 32, std::uint64_t{1} << 33, 50},
      {UINT64_MAX, UINT64_MAX, 100},
      {1, UINT64_MAX, 0},
      // A position past the size (a file that grew during the run) is not capped at 100.
      {3, 2, 150},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ProgressPosition(c.pos, c.size), c.expected) << c.pos << " / " << c.size;
  }
}

TEST(ProgressTest, SaturatesFarPastTheSize) { EXPECT_EQ(ProgressPosition(UINT64_MAX, 1), INT_MAX); }

#if (defined(__x86_64__) || defined(__i386__)) && LDBL_MANT_DIG == 64
// The same formula on the x87 unit, which rounds each step to 64 bits, to nearest, halves to even.
int X87Position(std::uint64_t pos, std::uint64_t size) {
  volatile long double quotient = static_cast<long double>(pos) / static_cast<long double>(size);
  volatile long double product = quotient * 100.0L;
  return static_cast<int>(std::nearbyintl(product));
}

TEST(ProgressTest, MatchesX87ExtendedPrecision) {
  std::mt19937_64 gen(20261215);
  std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs;
  // Small files, every position.
  for (std::uint64_t size = 1; size <= 600; ++size) {
    for (std::uint64_t pos = 0; pos <= size; ++pos) pairs.emplace_back(pos, size);
  }
  // Random sizes of every width, positions anywhere up to the size.
  for (int i = 0; i < 200000; ++i) {
    int bits = 1 + static_cast<int>(gen() % 64);
    std::uint64_t size = gen() >> (64 - bits);
    if (size == 0) size = 1;
    pairs.emplace_back(gen() % size + 1, size);
  }
  // Edges: around powers of two and the 32-bit limit, positions next to the halves.
  for (int bits = 1; bits < 64; ++bits) {
    std::uint64_t p2 = std::uint64_t{1} << bits;
    for (std::uint64_t size : {p2 - 1, p2, p2 + 1, UINT64_MAX - p2}) {
      for (std::uint64_t pos :
           {std::uint64_t{1}, size / 2, size / 2 + 1, size / 200, size / 200 * 3, size - 1, size}) {
        if (pos <= size && size > 0) pairs.emplace_back(pos, size);
      }
    }
  }
  for (auto [pos, size] : pairs) {
    ASSERT_EQ(ProgressPosition(pos, size), X87Position(pos, size)) << pos << " / " << size;
  }
}
#endif

}  // namespace
}  // namespace kvt
