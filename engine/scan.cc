// SPDX-License-Identifier: MIT
#include "scan.h"

#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
#include <immintrin.h>
#define KVT_SCAN_AVX2 1
#endif

namespace kvt {
namespace {

#if defined(KVT_SCAN_AVX2)
// The search below, thirty-two words per round in two 256-bit registers, on processors that have
// them (AVX2, most x86 processors since 2013): about a third of the instructions per byte of the
// 128-bit search, which matters where a file has few markers and the scan is most of the run's
// work besides the read. Stops before the first round that holds a marker word; the caller goes
// on from there.
__attribute__((target("avx2"))) std::size_t SkipWithoutMarker(const std::uint8_t* buf,
                                                              std::size_t q, std::size_t end,
                                                              std::uint64_t& lanes) {
  const __m256i marker = _mm256_set1_epi16(static_cast<short>(MarkerFirst));
  __m256i sum = _mm256_setzero_si256();
  for (; q + 64 <= end; q += 64) {
    __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + q));
    __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(buf + q + 32));
    __m256i hits = _mm256_or_si256(_mm256_cmpeq_epi16(v0, marker), _mm256_cmpeq_epi16(v1, marker));
    if (!_mm256_testz_si256(hits, hits)) break;
    sum = _mm256_xor_si256(sum, _mm256_xor_si256(v0, v1));
  }
  __m128i half = _mm_xor_si128(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  std::uint64_t folded[2];
  _mm_storeu_si128(reinterpret_cast<__m128i*>(folded), half);
  lanes ^= folded[0] ^ folded[1];
  return q;
}

bool HasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

}  // namespace

// The first even offset q in [from, end) whose word is MarkerFirst; when there is none, the first
// even offset at or after `end`. `from` is even; the words at offsets below `end` must lie in
// the buffer. The words before q are gathered into `lanes` (FoldLanes) on the way, so that the
// checksum costs no pass of its own over data the search has just read.
std::size_t FindMarker(const std::uint8_t* buf, std::size_t from, std::size_t end,
                       std::uint64_t& lanes) {
  std::size_t q = from;
#if defined(KVT_SCAN_AVX2)
  if (HasAvx2()) q = SkipWithoutMarker(buf, q, end, lanes);
#endif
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
