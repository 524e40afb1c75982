// SPDX-License-Identifier: MIT
// Looking at a file: the blocks counted must be exactly those a conversion rewrites (the
// word-at-a-time model's), and the checksum must hold after a conversion and not before.
#include "examine.h"

#include <gtest/gtest.h>

#include "header_block.h"
#include "memory_file_system.h"
#include "test_files.h"
#include "word_model.h"

namespace kvt {
namespace {

using test::Join;
using test::TBytes;
using test::Text;

// Checks ExamineFile against the word model and against sums small enough to work out by hand.
// Examine puts the bytes into a file system in memory, opens them and returns what was seen, so
// nothing here touches the disk. One test compares block counts and sizes as both source kinds;
// the other asks whether the checksum holds in the model's converted output. The real conversion
// is not run, so a mismatch means that ExamineFile and the model disagree.
TExamination Examine(const TBytes& bytes, TSourceKind kind) {
  test::TMemoryFileSystem fs;
  fs.Put("f", bytes);
  TOpenResult opened = fs.OpenForReading("f");
  EXPECT_TRUE(opened.file);
  return ExamineFile(*opened.file, kind);
}

TEST(ExamineTest, CountsTheBlocksAConversionRewrites) {
  const TBytes block = test::Noise(HeaderBlockSize, 3);
  struct {
    const char* name;
    TBytes bytes;
  } cases[] = {
      {"empty", {}},
      {"one byte", Text("M")},
      {"a block at the start", Join({Text("MHGO"), block, Text("tail")})},
      {"a block at an odd offset", Join({Text("xMHGO"), block})},
      {"MH MH GO is no marker", Join({Text("MHMHGO"), block})},
      {"GO without MH", Join({Text("GO"), block})},
      {"a block cut short",
       Join({Text("ab"), Text("MHGO"), TBytes(block.begin(), block.end() - 1)})},
      {"MH as the last word", Text("abMH")},
      {"MH and one byte", Text("abMHG")},
      {"blocks back to back",
       Join({Text("MHGO"), block, Text("MHGO"), block, Text("MHGO"), block})},
      {"a marker inside a block",
       Join({Text("MHGO"), Text("MHGO"), test::Noise(78, 4), Text("MHGO"), block})},
      {"noise", test::Noise(5000, 9)},
  };
  for (const auto& c : cases) {
    for (TSourceKind kind : {skImg, skLay}) {
      std::size_t expected = test::RunWordModel(c.bytes, kind, true).blocks.size();
      TExamination seen = Examine(c.bytes, kind);
      EXPECT_EQ(seen.blocks, expected) << c.name << (kind == skImg ? " as .img" : " as .lay");
      EXPECT_EQ(seen.size, c.bytes.size()) << c.name;
    }
  }
  // Files of many markers, large enough to cross the reads of a MiB.
  TBytes dense;
  // The bytes added behind each block go from 0 to 12 and start over: i = 1 adds 2, i = 6 adds 12,
  // i = 7 none. This shifts where markers and blocks fall against the read boundaries, and being
  // even it does not itself move a marker to an odd offset.
  for (int i = 0; dense.size() < (3u << 20); ++i) {
    TBytes piece = Join({Text("MHGO"), test::Noise(HeaderBlockSize + 2 * (i % 7), i)});
    dense.insert(dense.end(), piece.begin(), piece.end());
  }
  EXPECT_EQ(Examine(dense, skImg).blocks, test::RunWordModel(dense, skImg, true).blocks.size());
}

TEST(ExamineTest, TheChecksumHoldsAfterAConversion) {
  struct {
    const char* name;
    TBytes bytes;
  } cases[] = {
      {"a block and noise", Join({Text("MHGO"), test::Noise(HeaderBlockSize + 100, 1)})},
      {"odd length", test::Noise(999, 2)},
      {"one byte", Text("x")},
      {"empty", {}},
  };
  for (const auto& c : cases) {
    TBytes converted = test::RunWordModel(c.bytes, skImg, true).target;
    // The empty case relies on the model giving an empty source a checksum word, since an empty
    // file is itself expected not to hold.
    EXPECT_TRUE(Examine(converted, skImg).checksum_holds) << c.name;
    EXPECT_FALSE(Examine(converted, skLay).checksum_holds) << c.name << ": .lay has none";
  }
  // Not converted: the last word differs from the sum of those before it.
  EXPECT_FALSE(
      Examine(Text(std::string("\x01\x00\x02\x00\x04\x00\xFF\xFF", 8)), skImg).checksum_holds);
  // As little-endian words, 1 + 2 + 4 gives the stored 7. The length 8 is passed because the text
  // would otherwise end at its first zero byte.
  EXPECT_TRUE(
      Examine(Text(std::string("\x01\x00\x02\x00\x04\x00\x07\x00", 8)), skImg).checksum_holds);
  EXPECT_FALSE(Examine({}, skImg).checksum_holds) << "an empty file has no checksum word";
}

}  // namespace
}  // namespace kvt
