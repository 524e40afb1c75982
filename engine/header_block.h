// SPDX-License-Identifier: MIT
// The 82-byte header block that follows each "MH" "GO" marker, and its rewrite from the layout
// that KVT 1.10 and 2.00 write to the one that Magellan reads.
#ifndef KVT_ENGINE_HEADER_BLOCK_H_
#define KVT_ENGINE_HEADER_BLOCK_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kvt {

// The marker, read as two little-endian 16-bit words: the bytes 4D 48 ("MH") and 47 4F ("GO").
inline constexpr std::uint16_t MarkerFirst = 0x484D;
inline constexpr std::uint16_t MarkerSecond = 0x4F47;
inline constexpr std::size_t HeaderBlockSize = 82;

// The block's fields as raw little-endian bytes: values are opaque bit patterns, only `lead` is
// ever changed.
struct THeaderBlock {
  using Field32 = std::array<std::uint8_t, 4>;
  using Field16 = std::array<std::uint8_t, 2>;

  Field32 lead{};
  std::array<Field32, 10> block{};
  std::array<Field32, 4> group{};
  Field32 mid{};
  std::array<Field32, 3> tail{};
  Field16 word1{};
  Field16 word2{};
  Field16 word3{};
};

// Reads a block in the source layout:
//   lead, block[0..9], group[0..3], mid, tail[0..2], word1, word2, word3.
THeaderBlock ReadHeaderBlock(std::span<const std::uint8_t, HeaderBlockSize> source);

// Writes a block in the target layout, `lead` set to zero:
//   lead (0), word2, group[0..3], word1, mid, block[0..9], word3, tail[0..2].
// Both layouts are 82 bytes, so the rewrite never moves anything behind the block.
void WriteHeaderBlock(const THeaderBlock& block, std::span<std::uint8_t, HeaderBlockSize> target);

// Rewrites the block at `bytes` from the source to the target layout, in place.
void RewriteHeaderBlock(std::span<std::uint8_t, HeaderBlockSize> bytes);

}  // namespace kvt

#endif  // KVT_ENGINE_HEADER_BLOCK_H_
