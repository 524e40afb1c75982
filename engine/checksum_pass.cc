// SPDX-License-Identifier: MIT
#include "checksum_pass.h"

#include <utility>
#include <vector>

namespace kvt {

// Holds the file only for the pass below; the explicit close at the end lets a failure to close
// reach the caller.
void WriteChecksum(TFileSystem& fs, const std::string& path, const TChecksumAccumulator* known) {
  TOpenResult opened = fs.OpenShared(path);
  if (!opened.file) throw std::move(SystemIoError(opened.error).At(path, TFileOperation::kOpen));
  TFileCloser file(std::move(opened.file));
  WriteChecksum(*file, known);
  file.CloseOrThrow();
}

void WriteChecksum(TFile& file, const TChecksumAccumulator* known,
                   std::optional<std::uint64_t> size) {
  std::uint64_t count = (size ? *size : SizeOrThrow(file)) / 2;
  std::uint16_t sum = 0;
  // The word count is all that is compared; a caller whose file changed at the same length must
  // not pass `known`.
  if (known != nullptr && known->word_count() == count) {
    sum = known->sum();
    SeekOrThrow(file, static_cast<std::int64_t>(count == 0 ? 0 : 2 * (count - 1)),
                TSeekOrigin::kBegin);
  } else {
    // Words 0 to count - 2, in order; the position then stands on the last whole word.
    SeekOrThrow(file, 0, TSeekOrigin::kBegin);
    // Seven bytes give count = 3: four bytes are summed, the word goes to offset 4 and byte 6
    // stays. With count 0 or 1 nothing is read and the sum is 0.
    std::uint64_t remaining = count < 2 ? 0 : 2 * (count - 1);
    std::vector<std::uint8_t> buffer(std::size_t{1} << 16);
    while (remaining > 0) {
      // Both sizes are even, so no word is split between two chunks.
      std::size_t chunk =
          remaining < buffer.size() ? static_cast<std::size_t>(remaining) : buffer.size();
      if (ReadFully(file, buffer.data(), chunk) != chunk) {
        throw std::move(OwnIoError(kReadBeyondEnd).At(file.Path(), TFileOperation::kRead));
      }
      sum ^= XorWords({buffer.data(), chunk});
      remaining -= chunk;
    }
  }
  const std::uint8_t record[2] = {static_cast<std::uint8_t>(sum & 0xFF),
                                  static_cast<std::uint8_t>(sum >> 8)};
  // Either branch has left the position where the word belongs, so no seek is needed.
  WriteFully(file, record, sizeof record);
}

void WriteChecksum(const std::string& path) { WriteChecksum(DefaultFileSystem(), path); }

}  // namespace kvt
