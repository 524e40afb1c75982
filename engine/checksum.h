// SPDX-License-Identifier: MIT
// The checksum word of .img and .imi files: the last whole 16-bit little-endian word of the file
// holds the exclusive-or of all whole words before it. A final odd byte belongs to no word.
#ifndef KVT_ENGINE_CHECKSUM_H_
#define KVT_ENGINE_CHECKSUM_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "file_system.h"

namespace kvt {

// Exclusive-or of the whole little-endian words of `bytes`; a final odd byte is left out.
std::uint16_t XorWords(std::span<const std::uint8_t> bytes);

// Accumulates the checksum of a file fed in order, in pieces that each start at an even offset.
class TChecksumAccumulator {
 public:
  void Add(std::span<const std::uint8_t> bytes);
  // Number of whole words seen so far.
  std::uint64_t word_count() const { return word_count_; }
  // The checksum word for a file made of what was added: all whole words but the last.
  std::uint16_t sum() const { return static_cast<std::uint16_t>(all_ ^ last_); }
  // The last whole word seen.
  std::uint16_t last_word() const { return last_; }

 private:
  std::uint16_t all_ = 0;
  std::uint16_t last_ = 0;
  std::uint64_t word_count_ = 0;
};

// Stamps the checksum into the file at `path`: reads all whole words but the last, writes their
// exclusive-or over the last whole word (over offset 0 when the file holds no whole word, so an
// empty or one-byte file becomes 00 00). The file is opened shared and must exist.
//
// `known` may carry the sum already computed over the file's words while they were written; it is
// used when the file still holds the same number of whole words, which saves reading the file
// again. Every failure raises TIoError, after the file is closed: the system's code, or
// kReadBeyondEnd for a read that comes back short.
void WriteChecksum(TFileSystem& fs, const std::string& path,
                   const TChecksumAccumulator* known = nullptr);
void WriteChecksum(const std::string& path);

// The same pass through a file the caller holds, from any position; the file stays open. A run
// stamps its file this way, so that no other run can open the file between its scan and its
// checksum word, and the word goes to the file converted, whatever its name names by then.
// `size` is the file's size where the caller knows it.
void WriteChecksum(TFile& file, const TChecksumAccumulator* known = nullptr,
                   std::optional<std::uint64_t> size = std::nullopt);

}  // namespace kvt

#endif  // KVT_ENGINE_CHECKSUM_H_
