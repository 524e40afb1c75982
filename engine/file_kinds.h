// SPDX-License-Identifier: MIT
// The kinds of file the program converts, one row each: the extension that names the kind, which
// header blocks a conversion rewrites, and whether the last whole word becomes the checksum. The
// engine, --check and the walk of a folder all take a file's kind from here; a new kind is a new
// row (and, when it converts differently from both kinds, a new TSourceKind).
#ifndef KVT_ENGINE_FILE_KINDS_H_
#define KVT_ENGINE_FILE_KINDS_H_

#include <optional>
#include <string>
#include <string_view>

namespace kvt {

// .lay files: only a block at the very start is rewritten, no checksum. .img and .imi files:
// every block is rewritten, then the checksum word is stamped.
enum class TSourceKind { skLay, skImg };
using enum TSourceKind;

struct TFileKind {
  std::string_view extension;  // with its dot, compared byte for byte
  TSourceKind kind;
  bool every_block;  // every header block behind a marker; else only one at offset 0
  bool checksum;     // the last whole word becomes the exclusive-or of the words before it
};

inline constexpr TFileKind kFileKinds[] = {
    {".img", skImg, true, true},
    {".imi", skImg, true, true},
    {".lay", skLay, false, false},
};

// The row of the extension of `path`: the text from the last "." after the last "\", "/" or ":",
// compared byte for byte (".IMG" is no .img file). Null for any other extension.
const TFileKind* FileKindOf(std::string_view path);

// The kind given by the extension of `path`; empty for any other extension.
std::optional<TSourceKind> SourceKindOf(const std::string& path);

// What a conversion of a file of kind `kind` does.
bool EveryBlock(TSourceKind kind);
bool HasChecksum(TSourceKind kind);

}  // namespace kvt

#endif  // KVT_ENGINE_FILE_KINDS_H_
