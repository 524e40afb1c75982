// SPDX-License-Identifier: MIT
#include "walker.h"

#include <string>

namespace kvt::cli_detail {

// The last part of a path, trailing separators left out.
std::string LastName(std::string path) {
  while (path.size() > 1 && (path.back() == '/' || path.back() == kSeparator)) path.pop_back();
  std::size_t slash = path.find_last_of(kSeparator == '/' ? "/" : "/\\");
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The name a folder or file named keeps below DIR: its last name, or none for a folder that has
// none of its own ("." or "/").
std::string TopName(const std::string& file) {
  std::string last = LastName(file);
  if (last == "." || last == ".." || last == "/") last.clear();
  return last;
}

}  // namespace kvt::cli_detail
