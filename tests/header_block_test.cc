// SPDX-License-Identifier: MIT
#include "header_block.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>

namespace kvt {
namespace {

using TBlock = std::array<std::uint8_t, HeaderBlockSize>;

// Where each field stands in the two layouts.
struct TField {
  const char* name;
  std::size_t width;
  // Offset 0 belongs to the lead alone, and Expected relies on that to know which field to zero.
  std::size_t source_offset;
  std::size_t target_offset;
};
// The widths add up to 82 bytes. A field moves whole: block[0..9] goes from bytes 4 to 43 to bytes
// 28 to 67.
constexpr TField kFields[] = {
    {"lead", 4, 0, 0},   {"block[0..9]", 40, 4, 28}, {"group[0..3]", 16, 44, 6},
    {"mid", 4, 60, 24},  {"tail[0..2]", 12, 64, 70}, {"word1", 2, 76, 22},
    {"word2", 2, 78, 4}, {"word3", 2, 80, 68},
};

// The target block built field by field from the layout table, lead zeroed.
TBlock Expected(const TBlock& source) {
  TBlock target{};
  for (const TField& f : kFields) {
    for (std::size_t i = 0; i < f.width; ++i) {
      target[f.target_offset + i] = f.source_offset == 0 ? 0 : source[f.source_offset + i];
    }
  }
  return target;
}

// Takes the block by value, so the caller's source stays unchanged for comparison.
TBlock Rewritten(TBlock block) {
  RewriteHeaderBlock(block);
  return block;
}

// Guards the table that Expected is built from: a gap would count 0 and an overlap 2.
TEST(HeaderBlockTest, LayoutTableCoversEveryByteOnce) {
  std::array<int, HeaderBlockSize> source_uses{};
  std::array<int, HeaderBlockSize> target_uses{};
  for (const TField& f : kFields) {
    for (std::size_t i = 0; i < f.width; ++i) {
      ++source_uses[f.source_offset + i];
      ++target_uses[f.target_offset + i];
    }
  }
  for (std::size_t i = 0; i < HeaderBlockSize; ++i) {
    EXPECT_EQ(source_uses[i], 1) << i;
    EXPECT_EQ(target_uses[i], 1) << i;
  }
}

TEST(HeaderBlockTest, DistinctBytesMoveToTheirTargetPlaces) {
  TBlock source;
  // The values run from 1 to 82, all different and none zero, so a misplaced byte cannot pass for
  // another or for the cleared lead.
  std::iota(source.begin(), source.end(), std::uint8_t{1});
  EXPECT_EQ(Rewritten(source), Expected(source));
  // Spot checks in plain terms: word2 (78, 79) follows the zero lead; block[0] starts at 28.
  TBlock target = Rewritten(source);
  EXPECT_EQ(target[0], 0);
  EXPECT_EQ(target[3], 0);
  EXPECT_EQ(target[4], source[78]);
  EXPECT_EQ(target[28], source[4]);
  // The last byte of the tail, 64 + 11 in the source, ends the target at 70 + 11.
  EXPECT_EQ(target[81], source[75]);
}

TEST(HeaderBlockTest, LeadBecomesZeroWhateverItHeld) {
  for (std::uint8_t lead : {0x00, 0x01, 0x80, 0xFF}) {
    TBlock source;
    std::iota(source.begin(), source.end(), std::uint8_t{100});
    source[0] = source[1] = source[2] = source[3] = lead;
    TBlock target = Rewritten(source);
    EXPECT_EQ(target, Expected(source)) << int{lead};
  }
}

TEST(HeaderBlockTest, ReadFieldsAndWriteThemBack) {
  TBlock source;
  // Each byte holds its own offset, so the expected values can be read as positions: block[9]
  // starts at 4 + 9 * 4 = 40.
  std::iota(source.begin(), source.end(), std::uint8_t{0});
  THeaderBlock fields = ReadHeaderBlock(source);
  EXPECT_EQ(fields.block[9], (THeaderBlock::Field32{40, 41, 42, 43}));
  EXPECT_EQ(fields.group[0], (THeaderBlock::Field32{44, 45, 46, 47}));
  EXPECT_EQ(fields.word3, (THeaderBlock::Field16{80, 81}));
  TBlock target{};
  WriteHeaderBlock(fields, target);
  EXPECT_EQ(target, Expected(source));
}

// The rewrite neither undoes itself nor settles. Byte 28 holds source[4] after one pass, and after
// two it holds what the first pass put at 4, which is source[78].
TEST(HeaderBlockTest, ConvertingTwicePermutesAgain) {
  TBlock source;
  std::iota(source.begin(), source.end(), std::uint8_t{1});
  TBlock once = Rewritten(source);
  EXPECT_EQ(Rewritten(once), Expected(once));
  EXPECT_NE(Rewritten(once), once);
}

}  // namespace
}  // namespace kvt
