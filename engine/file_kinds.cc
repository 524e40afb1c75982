// SPDX-License-Identifier: MIT
#include "file_kinds.h"

namespace kvt {
namespace {

// Looks kinds up in one table, by extension or by kind. Both .img and .imi are skImg, and a lookup
// by kind stops at the first matching row, so their flags must agree.
const TFileKind& RowOf(TSourceKind kind) {
  for (const TFileKind& row : kFileKinds) {
    if (row.kind == kind) return row;
  }
  return kFileKinds[0];
}

}  // namespace

const TFileKind* FileKindOf(std::string_view path) {
  std::size_t name = path.find_last_of("\\/:");
  std::size_t dot = path.rfind('.');
  // In `a.b/c` the dot at 1 precedes the separator at 3, so there is no extension.
  if (dot == std::string_view::npos || (name != std::string_view::npos && dot < name)) {
    return nullptr;
  }
  for (const TFileKind& row : kFileKinds) {
    if (path.substr(dot) == row.extension) return &row;
  }
  return nullptr;
}

std::optional<TSourceKind> SourceKindOf(const std::string& path) {
  const TFileKind* row = FileKindOf(path);
  if (row == nullptr) return std::nullopt;
  return row->kind;
}

bool EveryBlock(TSourceKind kind) { return RowOf(kind).every_block; }
bool HasChecksum(TSourceKind kind) { return RowOf(kind).checksum; }

}  // namespace kvt
