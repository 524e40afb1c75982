// SPDX-License-Identifier: MIT
#include "file_names.h"

namespace kvt {

// Both suffixes follow the extension, so `a.img-kvtjournal` matches no row of kFileKinds.
std::string JournalPath(const std::string& path) { return path + "-kvtjournal"; }

std::string TemporaryPath(const std::string& target) { return target + "-kvtpartial"; }

}  // namespace kvt
