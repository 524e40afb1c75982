// SPDX-License-Identifier: MIT
// A run written literally as the file format's rules put it: two-byte reads and writes, one
// handle moved back and forth in place. Slow and plain, it is the reference that the buffered
// engine must match byte for byte.
#ifndef KVT_TESTS_WORD_MODEL_H_
#define KVT_TESTS_WORD_MODEL_H_

#include <gtest/gtest.h>

#include <vector>

#include "conversion.h"
#include "test_files.h"

namespace kvt::test {

struct TModelRun {
  TBytes target;                    // the target after the run (the source itself in place)
  TBytes source;                    // the source after the run
  std::vector<int> progress;        // every position reported, the final 1 included
  std::vector<std::size_t> blocks;  // offsets of the header blocks rewritten, in file order
};

TModelRun RunWordModel(const TBytes& source, TSourceKind kind, bool in_place);

// Whether `reported` is what a run may report given the model's steps: the model's values in the
// same order, each value only when it changes, ending with the model's last scan value and then 1.
::testing::AssertionResult IsThinnedProgress(const std::vector<int>& reported,
                                             const std::vector<int>& model);

// Whether `result` is what an in-place run cut off before its end (by an I/O error, a kill) may
// leave of `original`, given the complete run's result `converted` and its rewritten `blocks`:
// every byte outside the header blocks and the checksum word as it was; each block's bytes as
// they were or as rewritten (all of a block one or the other when `whole_blocks`; byte by byte
// otherwise, for writes that a kill can tear); for skImg, the checksum word also as stamped.
::testing::AssertionResult IsCutOffInPlaceResult(const TBytes& original, const TBytes& converted,
                                                 const std::vector<std::size_t>& blocks,
                                                 TSourceKind kind, const TBytes& result,
                                                 bool whole_blocks);

}  // namespace kvt::test

#endif  // KVT_TESTS_WORD_MODEL_H_
