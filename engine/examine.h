// SPDX-License-Identifier: MIT
// Looking at a file without changing it: how many header blocks a conversion would rewrite, and
// whether its last whole word already holds the checksum of the words before it.
#ifndef KVT_ENGINE_EXAMINE_H_
#define KVT_ENGINE_EXAMINE_H_

#include <cstdint>

#include "conversion.h"
#include "file_system.h"

namespace kvt {

struct TExamination {
  std::uint64_t size = 0;
  // The header blocks a conversion would rewrite: every complete "MH" "GO" block at an even
  // offset of an .img or .imi file, the one at offset 0 of a .lay file.
  std::uint64_t blocks = 0;
  // .img and .imi: whether the file has a last whole word and it equals the exclusive-or of all
  // whole words before it, as a conversion leaves it. Always false for .lay files, which get no
  // checksum.
  bool checksum_holds = false;
};

// Reads `file` from its start to its end. A converted .img or .imi file always holds its
// checksum; an unconverted one almost never does (one in 65,536 by chance), and nothing else marks
// a converted file. Failures raise TIoError.
TExamination ExamineFile(TFile& file, TSourceKind kind);

}  // namespace kvt

#endif  // KVT_ENGINE_EXAMINE_H_
