// SPDX-License-Identifier: MIT
#include "checksum.h"

#include <bit>
#include <cstring>
#include <utility>
#include <vector>

namespace kvt {

// On a big-endian machine the folded sum would come out with its two bytes swapped, and would not
// match the words that the tail loop builds low byte first.
static_assert(std::endian::native == std::endian::little,
              "words are folded out of native 64-bit loads");

std::uint16_t XorWords(std::span<const std::uint8_t> bytes) {
  const std::uint8_t* p = bytes.data();
  // Clearing the low bit drops a final odd byte: 7 bytes give n = 6, which also keeps p[i + 1] in
  // the last loop within the span.
  std::size_t n = bytes.size() & ~std::size_t{1};
  // Many 16-bit lanes at a time; exclusive-or works lane by lane, so folding the lanes at the end
  // gives the same result as word by word.
  std::uint64_t acc = 0;
  std::size_t i = 0;
#if defined(__GNUC__)
  using TLanes = std::uint64_t __attribute__((vector_size(16)));
  TLanes a = {0, 0}, b = {0, 0}, c = {0, 0}, d = {0, 0};
  for (; i + 64 <= n; i += 64) {
    TLanes v0, v1, v2, v3;
    std::memcpy(&v0, p + i, 16);
    std::memcpy(&v1, p + i + 16, 16);
    std::memcpy(&v2, p + i + 32, 16);
    std::memcpy(&v3, p + i + 48, 16);
    a ^= v0;
    b ^= v1;
    c ^= v2;
    d ^= v3;
  }
  TLanes all = a ^ b ^ c ^ d;
  acc = all[0] ^ all[1];
#endif
  for (; i + 8 <= n; i += 8) {
    std::uint64_t v;
    std::memcpy(&v, p + i, 8);
    acc ^= v;
  }
  std::uint16_t sum = FoldLanes(acc);
  for (; i < n; i += 2) sum ^= static_cast<std::uint16_t>(p[i] | (p[i + 1] << 8));
  return sum;
}

void TChecksumAccumulator::Add(std::span<const std::uint8_t> bytes) {
  AddGathered(XorWords(bytes), bytes);
}

// The last word goes into both all_ and last_, so that sum() can cancel it: words 1, 2, 4 give
// all_ = 7, last_ = 4 and a sum of 3.
void TChecksumAccumulator::AddGathered(std::uint16_t words_xor,
                                       std::span<const std::uint8_t> bytes) {
  std::size_t words = bytes.size() / 2;
  // Without a whole word the last_ of an earlier piece must stand, and words - 1 would wrap
  // around.
  if (words == 0) return;
  all_ ^= words_xor;
  const std::uint8_t* last = bytes.data() + 2 * (words - 1);
  last_ = static_cast<std::uint16_t>(last[0] | (last[1] << 8));
  word_count_ += words;
}

}  // namespace kvt
