// SPDX-License-Identifier: MIT
// The checksum pass: stamps the checksum word (checksum.h) into a file, through the file
// interface.
#ifndef KVT_ENGINE_CHECKSUM_PASS_H_
#define KVT_ENGINE_CHECKSUM_PASS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "checksum.h"
#include "file_system.h"

namespace kvt {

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

#endif  // KVT_ENGINE_CHECKSUM_PASS_H_
