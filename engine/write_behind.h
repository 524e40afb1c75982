// SPDX-License-Identifier: MIT
// Write-behind: when to ask the system to start writing a file's new bytes to the disk while the
// run goes on producing more.
//
// A run makes what it wrote durable with one flush at the end. Left alone, the system keeps the
// written pages in memory until then, and the flush has to write them all while the run waits:
// for a large file that wait is as long as the disk takes for the whole file. Started every few
// MiB instead, the writing overlaps the reading and scanning of the next MiBs, and the final
// flush finds little left to do. Starting writeback is only a hint: it makes nothing durable and
// changes no byte, so every promise still rests on that flush.
#ifndef KVT_ENGINE_WRITE_BEHIND_H_
#define KVT_ENGINE_WRITE_BEHIND_H_

#include <algorithm>
#include <cstdint>
#include <optional>

namespace kvt {

class TWriteBehind {
 public:
  struct TSpan {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
  };

  // Enough to keep a disk busy between two hints, small enough that the flush at the end finds
  // at most this much left (measured: 2 to 16 MiB do equally well; 64 MiB loses most of the gain).
  static constexpr std::uint64_t kEvery = std::uint64_t{8} << 20;

  // Notes `length` bytes written at `offset`. Once kEvery bytes were written since the last hint,
  // returns the span they lie in, for the system to start writing (its pages not written are
  // skipped by the system); the count starts again.
  std::optional<TSpan> Wrote(std::uint64_t offset, std::uint64_t length) {
    if (length == 0) return std::nullopt;
    if (pending_ == 0) {
      begin_ = offset;
      end_ = offset + length;
    } else {
      begin_ = std::min(begin_, offset);
      end_ = std::max(end_, offset + length);
    }
    pending_ += length;
    if (pending_ < kEvery) return std::nullopt;
    pending_ = 0;
    return TSpan{begin_, end_ - begin_};
  }

 private:
  std::uint64_t begin_ = 0;
  std::uint64_t end_ = 0;
  std::uint64_t pending_ = 0;  // bytes written since the last hint
};

}  // namespace kvt

#endif  // KVT_ENGINE_WRITE_BEHIND_H_
