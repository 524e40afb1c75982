// SPDX-License-Identifier: MIT
// The checksum word of .img and .imi files: the last whole 16-bit little-endian word of the file
// holds the exclusive-or of all whole words before it. A final odd byte belongs to no word.
// Arithmetic on bytes in memory only; checksum_pass.h stamps the word into a file.
#ifndef KVT_ENGINE_CHECKSUM_H_
#define KVT_ENGINE_CHECKSUM_H_

#include <cstddef>
#include <cstdint>
#include <span>

namespace kvt {

// Exclusive-or of the whole little-endian words of `bytes`; a final odd byte is left out.
std::uint16_t XorWords(std::span<const std::uint8_t> bytes);

// Words folded into one: exclusive-or works lane by lane, so the words of a file may be gathered
// in the lanes of wider loads, at any even offsets, and folded into one word at the end.
inline std::uint16_t FoldLanes(std::uint64_t lanes) {
  lanes ^= lanes >> 32;
  lanes ^= lanes >> 16;
  return static_cast<std::uint16_t>(lanes);
}

// Accumulates the checksum of a file fed in order, in pieces that each start at an even offset.
class TChecksumAccumulator {
 public:
  void Add(std::span<const std::uint8_t> bytes);
  // As Add, for bytes whose words were already gathered (FoldLanes) by a pass that read them.
  void AddGathered(std::uint16_t words_xor, std::span<const std::uint8_t> bytes);
  // Number of whole words seen so far.
  std::uint64_t word_count() const { return word_count_; }
  // The checksum word for a file made of what was added: all whole words but the last.
  std::uint16_t sum() const { return static_cast<std::uint16_t>(all_ ^ last_); }
  // The last whole word seen.
  std::uint16_t last_word() const { return last_; }
  // The exclusive-or of every whole word seen, the last one included: zero exactly when the last
  // word holds the checksum of the words before it.
  std::uint16_t all() const { return all_; }

 private:
  std::uint16_t all_ = 0;
  std::uint16_t last_ = 0;
  std::uint64_t word_count_ = 0;
};

}  // namespace kvt

#endif  // KVT_ENGINE_CHECKSUM_H_
