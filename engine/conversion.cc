// SPDX-License-Identifier: MIT
#include "conversion.h"

namespace kvt {

std::optional<TSourceKind> SourceKindOf(const std::string& path) {
  std::size_t name = path.find_last_of("\\/:");
  std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || (name != std::string::npos && dot < name)) return std::nullopt;
  std::string ext = path.substr(dot);
  if (ext == ".lay") return skLay;
  if (ext == ".img" || ext == ".imi") return skImg;
  return std::nullopt;
}

}  // namespace kvt
