// SPDX-License-Identifier: MIT
// --json: what a command did, as JSON Lines on standard output, one object per file and a
// summary object last, for scripts:
//   {"path":"a.img","outcome":"converted","kind":"img","size":4096,"blocks":2,
//    "sha256_before":"...","sha256_after":"..."}     (the hashes with --manifest)
//   {"path":"b.img","outcome":"failed","message":"cannot open: Permission denied"}
//   {"path":"a.img","outcome":"checked","kind":"img","size":4096,"blocks":2,"checksum":"holds"}
//   {"summary":{"converted":1,"failed":1,"skipped":0,"converted_before":0,"looked_converted":0,
//               "put_back":0,"seconds":0.01}}
// "outcome" is converted, failed, skipped, converted before, looks converted (left as it was:
// it holds its checksum already) or put back (by a signal) when converting, checked or not
// checked (--check); "checksum" is holds, no or null (a .lay file has none). Every object is one
// line of ASCII: other characters are written as \uXXXX escapes, so that no reader splits it.
// A name that is UTF-8 is given as it is; one that is not (a byte that no UTF-8 text holds) is
// given in "path" as the messages show it (with \xHH escapes) and exactly, as hexadecimal bytes,
// in "path_bytes", so that two names never come out alike.
#ifndef KVT_CLI_JSON_LINES_H_
#define KVT_CLI_JSON_LINES_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "cli.h"

namespace kvt::cli_detail {

struct TCheckTally;

// What a run told of a file it converted, or tried to: each part where it is known.
struct TJsonConversion {
  std::string_view kind;                    // img, imi or lay
  std::optional<std::uint64_t> size;        // as read
  std::optional<std::uint64_t> blocks;      // the header blocks rewritten
  std::string sha256_before, sha256_after;  // with --manifest
};

// A file's outcome; with a message where one was said, and for a conversion what is known of it.
void JsonOutcome(TCliOutput& output, const std::string& path, const char* outcome,
                 const std::string& message = "", const TJsonConversion* conversion = nullptr);

// A file --check looked at. `checksum` is "holds", "no", or empty for none.
void JsonChecked(TCliOutput& output, const std::string& path, const std::string& kind,
                 std::uint64_t size, std::uint64_t blocks, const std::string& checksum);

void JsonConvertSummary(TCliOutput& output, std::size_t converted, std::size_t failed,
                        std::size_t skipped, std::size_t before, std::size_t looked_converted,
                        std::size_t put_back, double seconds);
void JsonCheckSummary(TCliOutput& output, const TCheckTally& tally, double seconds);

}  // namespace kvt::cli_detail

#endif  // KVT_CLI_JSON_LINES_H_
