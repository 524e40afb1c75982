// SPDX-License-Identifier: MIT
// The progress bar position of a scan: pos / size x 100 taken in extended floating point (a
// 64-bit significand, each operation rounded to nearest, halves to even), then rounded to the
// nearest integer, halves to even. The releases that wrote these files computed it on the x87
// unit; this reproduces those values exactly on any platform, with integers only.
#ifndef KVT_ENGINE_PROGRESS_H_
#define KVT_ENGINE_PROGRESS_H_

#include <cstdint>

namespace kvt {

// `size` must not be 0. Values above INT32_MAX (a position far past the size) saturate.
int ProgressPosition(std::uint64_t pos, std::uint64_t size);

}  // namespace kvt

#endif  // KVT_ENGINE_PROGRESS_H_
