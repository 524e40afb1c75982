// SPDX-License-Identifier: MIT
#include "write_behind.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace kvt {
namespace {

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;

// The runs' ways of writing a file, and the spans whose writeback they start: the spans must
// cover every byte written since the last one, and only a few MiB at a time.
TEST(WriteBehindTest, EachFewMiBWrittenAreHandedOnce) {
  using TSpan = TWriteBehind::TSpan;
  struct TWrite {
    std::uint64_t offset, length;
  };
  struct TCase {
    std::string name;
    std::vector<TWrite> writes;
    std::vector<TSpan> spans;  // in order, one per write that reached kEvery
  };
  std::vector<TCase> cases;
  {
    TCase c{"a target written a MiB at a time", {}, {{0, 8 * kMiB}, {8 * kMiB, 8 * kMiB}}};
    for (std::uint64_t i = 0; i < 20; ++i) c.writes.push_back({i * kMiB, kMiB});
    cases.push_back(c);
  }
  cases.push_back({"one write larger than the step", {{0, 20 * kMiB}}, {{0, 20 * kMiB}}});
  {
    // A block every MiB of a 512 MiB file rewritten in place: a few pages, left to the flush.
    TCase c{"sparse blocks", {}, {}};
    for (std::uint64_t i = 0; i < 512; ++i) c.writes.push_back({i * kMiB + 4, 82});
    cases.push_back(c);
  }
  {
    // Stretches of 256 KiB written backwards: the span reaches from the lowest to the highest.
    TCase c{"backwards", {}, {{kMiB * 96, 8 * kMiB}}};
    for (std::uint64_t i = 0; i < 32; ++i)
      c.writes.push_back({kMiB * 104 - (i + 1) * kMiB / 4, kMiB / 4});
    cases.push_back(c);
  }
  cases.push_back({"nothing written", {{5 * kMiB, 0}, {0, 0}}, {}});
  cases.push_back({"the count starts again after each span",
                   {{0, 7 * kMiB}, {7 * kMiB, 2 * kMiB}, {100 * kMiB, 7 * kMiB}, {0, kMiB}},
                   {{0, 9 * kMiB}, {0, 107 * kMiB}}});
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    TWriteBehind behind;
    std::vector<TSpan> spans;
    for (const TWrite& w : c.writes) {
      if (std::optional<TSpan> span = behind.Wrote(w.offset, w.length)) spans.push_back(*span);
    }
    ASSERT_EQ(spans.size(), c.spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) {
      EXPECT_EQ(spans[i].offset, c.spans[i].offset) << i;
      EXPECT_EQ(spans[i].length, c.spans[i].length) << i;
    }
  }
}

}  // namespace
}  // namespace kvt
