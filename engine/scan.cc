// SPDX-License-Identifier: MIT
#include "scan.h"

namespace kvt {

// The first even offset q in [from, end) whose word is MarkerFirst; when there is none, the first
// even offset at or after `end`. `from` is even; the words at offsets below `end` must lie in
// the buffer. The words before q are gathered into `lanes` (FoldLanes) on the way, so that the
// checksum costs no pass of its own over data the search has just read.
std::size_t FindMarker(const std::uint8_t* buf, std::size_t from, std::size_t end,
                       std::uint64_t& lanes) {
  std::size_t q = from;
  std::uint16_t words = 0;
#if defined(__GNUC__)
  // Thirty-two words per round, compared all at once.
  using TWords = std::uint16_t __attribute__((vector_size(16)));
  using TLanes = std::uint64_t __attribute__((vector_size(16)));
  const TWords marker = {MarkerFirst, MarkerFirst, MarkerFirst, MarkerFirst,
                         MarkerFirst, MarkerFirst, MarkerFirst, MarkerFirst};
  TWords sum = {0, 0, 0, 0, 0, 0, 0, 0};
  for (; q + 64 <= end; q += 64) {
    TWords v0, v1, v2, v3;
    std::memcpy(&v0, buf + q, 16);
    std::memcpy(&v1, buf + q + 16, 16);
    std::memcpy(&v2, buf + q + 32, 16);
    std::memcpy(&v3, buf + q + 48, 16);
    auto hits = (v0 == marker) | (v1 == marker) | (v2 == marker) | (v3 == marker);
    TLanes hit_lanes;
    std::memcpy(&hit_lanes, &hits, 16);
    if ((hit_lanes[0] | hit_lanes[1]) != 0) break;
    sum ^= v0 ^ v1 ^ v2 ^ v3;
  }
  TLanes sum_lanes;
  std::memcpy(&sum_lanes, &sum, 16);
  lanes ^= sum_lanes[0] ^ sum_lanes[1];
#endif
  for (; q < end; q += 2) {
    std::uint16_t word = WordAt(buf + q);
    if (word == MarkerFirst) break;
    words ^= word;
  }
  lanes ^= words;
  return q;
}

}  // namespace kvt
