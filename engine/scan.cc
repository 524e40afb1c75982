// SPDX-License-Identifier: MIT
#include "scan.h"

namespace kvt {

// The first even offset q in [from, end) whose word is MarkerFirst; when there is none, the first
// even offset at or after `end`. `from` is even; the words at offsets below `end` must lie in
// the buffer.
std::size_t FindMarker(const std::uint8_t* buf, std::size_t from, std::size_t end) {
  std::size_t q = from;
#if defined(__GNUC__)
  // Thirty-two words per round, compared all at once.
  using TWords = std::uint16_t __attribute__((vector_size(16)));
  using TLanes = std::uint64_t __attribute__((vector_size(16)));
  const TWords marker = {MarkerFirst, MarkerFirst, MarkerFirst, MarkerFirst,
                         MarkerFirst, MarkerFirst, MarkerFirst, MarkerFirst};
  for (; q + 64 <= end; q += 64) {
    TWords v0, v1, v2, v3;
    std::memcpy(&v0, buf + q, 16);
    std::memcpy(&v1, buf + q + 16, 16);
    std::memcpy(&v2, buf + q + 32, 16);
    std::memcpy(&v3, buf + q + 48, 16);
    auto hits = (v0 == marker) | (v1 == marker) | (v2 == marker) | (v3 == marker);
    TLanes lanes;
    std::memcpy(&lanes, &hits, 16);
    if ((lanes[0] | lanes[1]) != 0) break;
  }
#endif
  for (; q < end; q += 2) {
    if (WordAt(buf + q) == MarkerFirst) return q;
  }
  return q;
}

}  // namespace kvt
