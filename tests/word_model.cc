// SPDX-License-Identifier: MIT
#include "word_model.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <span>

#include "header_block.h"
#include "progress.h"

namespace kvt::test {
namespace {

// A file in memory with a position. Reads stop at the end; writes extend the file.
struct TModelFile {
  // Points at the vector, not at its data, because Write may resize it and move the bytes.
  TBytes* bytes;
  std::size_t pos = 0;

  std::size_t Read(std::uint8_t* out, std::size_t n) {
    // At or past the end this gives 0, which also keeps the unsigned subtraction from wrapping.
    std::size_t got = pos < bytes->size() ? std::min(n, bytes->size() - pos) : 0;
    std::copy_n(bytes->begin() + static_cast<std::ptrdiff_t>(pos), got, out);
    pos += got;
    return got;
  }
  void Write(const std::uint8_t* in, std::size_t n) {
    if (pos + n > bytes->size()) bytes->resize(pos + n);
    std::copy_n(in, n, bytes->begin() + static_cast<std::ptrdiff_t>(pos));
    pos += n;
  }
};

// Low byte first, whatever the host's byte order: the bytes 34 12 give 0x1234.
std::uint16_t Word(const std::uint8_t* w) { return static_cast<std::uint16_t>(w[0] | w[1] << 8); }

// The last whole word receives the XOR of the whole words before it. In a file of 7 bytes the
// words at 0 and 2 are summed, the sum goes to 4, and the odd byte at 6 is neither summed nor
// changed.
void StampChecksum(TBytes& file) {
  std::size_t count = file.size() / 2;
  std::uint16_t sum = 0;
  // Written as i + 1 < count because count - 1 would wrap for a file without a whole word.
  for (std::size_t i = 0; i + 1 < count; ++i) sum ^= Word(&file[2 * i]);
  // With fewer than two bytes the sum is 0 and goes to offset 0, so an empty or one-byte file
  // becomes two zero bytes.
  std::size_t at = count == 0 ? 0 : 2 * (count - 1);
  if (file.size() < at + 2) file.resize(at + 2);
  file[at] = static_cast<std::uint8_t>(sum & 0xFF);
  file[at + 1] = static_cast<std::uint8_t>(sum >> 8);
}

}  // namespace

// Copies the source word by word, rewriting the blocks found behind markers, and stamps the
// checksum last so that it covers the rewritten blocks. In place, source and target of the result
// end up equal.
TModelRun RunWordModel(const TBytes& source, TSourceKind kind, bool in_place) {
  TModelRun run;
  run.source = source;
  TModelFile src{&run.source};
  TModelFile separate{&run.target};
  TModelFile& tgt = in_place ? src : separate;  // in place, one handle serves both
  const std::uint64_t size = run.source.size();

  std::uint8_t word[2];
  for (;;) {
    std::size_t n = src.Read(word, 2);
    // One value per pass, taken before the marker's second word and the block are read. An empty
    // source reports nothing but the closing 1.
    if (size > 0) run.progress.push_back(ProgressPosition(src.pos, size));
    // The shared position already stands behind the bytes just read, so it steps back by that
    // count to overwrite them.
    if (in_place) tgt.pos -= n;
    // Comes before the end check so that a single last byte still reaches a separate target.
    tgt.Write(word, n);
    if (n != 2) break;
    if (Word(word) == MarkerFirst) {
      // This word is used up even when it does not complete the marker. In the sequence first,
      // first, second, the middle word is taken here and no block is found.
      n = src.Read(word, 2);
      if (in_place) tgt.pos -= n;
      tgt.Write(word, n);
      // A block cut short by the end of the file is not a block: its bytes stay words.
      if (n == 2 && Word(word) == MarkerSecond && size - src.pos >= HeaderBlockSize) {
        std::uint8_t block[HeaderBlockSize];
        // The offset of the block's first byte, just behind the four marker bytes.
        run.blocks.push_back(src.pos);
        src.Read(block, HeaderBlockSize);
        if (in_place) tgt.pos -= HeaderBlockSize;
        RewriteHeaderBlock(std::span<std::uint8_t, HeaderBlockSize>(block));
        tgt.Write(block, HeaderBlockSize);
      }
    }
    // A .lay source gets a single pass, so only a marker at its very start counts.
    if (kind == skLay || n != 2) break;
  }
  if (kind == skLay && !in_place) {
    // A separate .lay target receives the rest of the file unchanged.
    run.target.insert(run.target.end(), run.source.begin() + static_cast<std::ptrdiff_t>(src.pos),
                      run.source.end());
  }
  if (in_place) run.target = run.source;
  if (kind == skImg) {
    StampChecksum(run.target);
    if (in_place) run.source = run.target;
  }
  run.progress.push_back(1);
  return run;
}

::testing::AssertionResult IsThinnedProgress(const std::vector<int>& reported,
                                             const std::vector<int>& model) {
  auto show = [](const std::vector<int>& v) {
    std::string s;
    for (int x : v) s += std::to_string(x) + " ";
    return s;
  };
  auto fail = [&](const std::string& why) {
    return ::testing::AssertionFailure()
           << why << "\n  reported: " << show(reported) << "\n  model: " << show(model);
  };
  // The closing 1 is checked here and left out of the comparisons below, on both sides.
  if (reported.empty() || reported.back() != 1) return fail("the run must end with 1");
  if (model.size() >= 2 &&
      (reported.size() < 2 || reported[reported.size() - 2] != model[model.size() - 2])) {
    return fail("the last scan value differs");
  }
  // The reported values must appear in the model in the same order, with gaps allowed. The index
  // stays on a match, so a repeated value would match the same entry twice; the check for repeats
  // rules that out. A model of 5 5 8 1 accepts 5 8 1 but not 8 5 1.
  std::size_t at = 0;
  for (std::size_t i = 0; i + 1 < reported.size(); ++i) {
    if (i > 0 && reported[i] == reported[i - 1]) return fail("a value repeated");
    while (at + 1 < model.size() && model[at] != reported[i]) ++at;
    if (at + 1 >= model.size()) return fail("a value the model never reached, or out of order");
  }
  return ::testing::AssertionSuccess();
}

::testing::AssertionResult IsCutOffInPlaceResult(const TBytes& original, const TBytes& converted,
                                                 const std::vector<std::size_t>& blocks,
                                                 TSourceKind kind, const TBytes& result,
                                                 bool whole_blocks) {
  // The two lengths differ only when stamping the checksum had to extend a file of less than two
  // bytes.
  if (result.size() != original.size() && result.size() != converted.size()) {
    return ::testing::AssertionFailure() << "length " << result.size() << ", neither "
                                         << original.size() << " nor " << converted.size();
  }
  // The blocks rewritten, the checksum not yet stamped.
  TBytes rewritten = original;
  for (std::size_t at : blocks) {
    RewriteHeaderBlock(std::span<std::uint8_t, HeaderBlockSize>(&rewritten[at], HeaderBlockSize));
  }
  // The same place that StampChecksum computes, from the original length.
  std::size_t words = original.size() / 2;
  std::size_t sum_at = words == 0 ? 0 : 2 * (words - 1);
  auto in_sum = [&](std::size_t i) { return kind == skImg && i >= sum_at && i < sum_at + 2; };
  // Each byte is judged by itself, so old and new bytes may be mixed at this point.
  for (std::size_t i = 0; i < result.size(); ++i) {
    bool as_was = i < original.size() && result[i] == original[i];
    bool as_rewritten = i < rewritten.size() && result[i] == rewritten[i];
    bool as_stamped = in_sum(i) && result[i] == converted[i];
    if (!as_was && !as_rewritten && !as_stamped) {
      return ::testing::AssertionFailure()
             << "byte " << i << " is " << int{result[i]} << ": neither as it was nor converted";
    }
  }
  if (whole_blocks) {
    for (std::size_t at : blocks) {
      bool all_was = true, all_rewritten = true;
      for (std::size_t i = at; i < at + HeaderBlockSize; ++i) {
        // A block that ends the file overlaps the checksum word, whose bytes may be stamped
        // independently of the block.
        if (in_sum(i)) continue;
        // Bytes that the rewrite leaves unchanged fit both states, so only those that differ
        // decide whether the block is old or new.
        all_was = all_was && result[i] == original[i];
        all_rewritten = all_rewritten && result[i] == rewritten[i];
      }
      if (!all_was && !all_rewritten) {
        return ::testing::AssertionFailure() << "the block at " << at << " is half rewritten";
      }
    }
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kvt::test
