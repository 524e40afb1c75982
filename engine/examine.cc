// SPDX-License-Identifier: MIT
#include "examine.h"

#include <cstring>
#include <vector>

#include "checksum.h"
#include "header_block.h"

namespace kvt {
namespace {

constexpr std::size_t kMarkerSize = 4;
constexpr std::size_t kChunk = std::size_t{1} << 20;

std::uint16_t WordAt(const std::uint8_t* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

TExamination ExamineFile(TFile& file, TSourceKind kind) {
  TExamination result;
  TChecksumAccumulator checksum;
  SeekOrThrow(file, 0, TSeekOrigin::kBegin);
  // [0, len) holds the file's bytes from offset base on; the scan stands at `at`, always even.
  // Bytes before `at` have been added to the checksum.
  std::vector<std::uint8_t> buffer(kChunk + kMarkerSize + HeaderBlockSize);
  std::size_t len = 0;
  std::size_t at = 0;
  std::uint64_t base = 0;
  bool eof = false;
  bool scanning = true;  // a .lay file looks at its first word only
  for (;;) {
    // Words scanned here have their marker and block whole in the buffer, or the file ends.
    std::size_t need = kMarkerSize + HeaderBlockSize;
    if (!eof && len - at < need) {
      checksum.Add({buffer.data(), at});
      std::memmove(buffer.data(), buffer.data() + at, len - at);
      base += at;
      len -= at;
      at = 0;
      std::size_t got = ReadFully(file, buffer.data() + len, kChunk);
      len += got;
      if (got < kChunk) eof = true;
      continue;
    }
    if (len - at < 2) break;
    const std::uint8_t* p = buffer.data() + at;
    std::size_t step = 2;
    if (scanning && WordAt(p) == MarkerFirst && len - at >= kMarkerSize) {
      // "MH" "MH" "GO" is no marker: the second word is taken with the first either way.
      step = kMarkerSize;
      if (WordAt(p + 2) == MarkerSecond && len - at >= need) {
        ++result.blocks;
        step = need;
      }
    }
    if (kind == skLay) scanning = false;
    at += step;
  }
  checksum.Add({buffer.data(), len});
  result.size = base + len;
  result.checksum_holds =
      kind == skImg && checksum.word_count() > 0 && checksum.sum() == checksum.last_word();
  return result;
}

}  // namespace kvt
