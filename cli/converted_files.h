// SPDX-License-Identifier: MIT
// What tells files apart once each: their identity, and the files of one name a command converted.
#ifndef KVT_CLI_CONVERTED_FILES_H_
#define KVT_CLI_CONVERTED_FILES_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "file_system.h"

namespace kvt::cli_detail {

struct TIdentityHash {
  std::size_t operator()(const TFileIdentity& id) const {
    return std::hash<std::uint64_t>()(id.index * 0x9E3779B97F4A7C15ull ^ id.device);
  }
};

// The files of one name that a command converted, 16 bytes each, so that memory stays small
// however many there are. Such a file is reached once by the walk, unless another program moves
// it, while the command runs, from a folder walked already into one not walked yet: converted
// again there, its header blocks would be rewritten once more.
class TConvertedFiles {
 public:
  void Insert(const TFileIdentity& identity) {
    recent_.push_back(Key(identity));
    // Merged when the recent part grows to an eighth of the rest: few merges, short scans.
    if (recent_.size() > 256 + sorted_.size() / 8) {
      std::sort(recent_.begin(), recent_.end());
      std::size_t middle = sorted_.size();
      sorted_.insert(sorted_.end(), recent_.begin(), recent_.end());
      std::inplace_merge(sorted_.begin(), sorted_.begin() + static_cast<std::ptrdiff_t>(middle),
                         sorted_.end());
      recent_.clear();
    }
  }
  bool Contains(const TFileIdentity& identity) const {
    TKey key = Key(identity);
    return std::binary_search(sorted_.begin(), sorted_.end(), key) ||
           std::find(recent_.begin(), recent_.end(), key) != recent_.end();
  }

 private:
  using TKey = std::pair<std::uint64_t, std::uint64_t>;
  static TKey Key(const TFileIdentity& identity) { return {identity.device, identity.index}; }
  std::vector<TKey> sorted_;
  std::vector<TKey> recent_;
};

}  // namespace kvt::cli_detail

#endif  // KVT_CLI_CONVERTED_FILES_H_
