// SPDX-License-Identifier: MIT
#include "header_block.h"

#include <algorithm>

namespace kvt {
namespace {

// Copies fields in file order, advancing through the block.
template <typename Byte>
class TCursor {
 public:
  explicit TCursor(Byte* at) : at_(at) {}
  template <std::size_t N>
  void Get(std::array<std::uint8_t, N>& field) {
    std::copy_n(at_, N, field.begin());
    // Nothing checks for the block's end here: the fields must add up to 82 bytes, as 19 of 4
    // bytes and 3 of 2 do.
    at_ += N;
  }
  template <std::size_t N>
  void Put(const std::array<std::uint8_t, N>& field) {
    std::copy_n(field.begin(), N, at_);
    at_ += N;
  }

 private:
  Byte* at_;
};

}  // namespace

THeaderBlock ReadHeaderBlock(std::span<const std::uint8_t, HeaderBlockSize> source) {
  THeaderBlock b;
  TCursor in(source.data());
  in.Get(b.lead);
  for (auto& f : b.block) in.Get(f);
  for (auto& f : b.group) in.Get(f);
  in.Get(b.mid);
  for (auto& f : b.tail) in.Get(f);
  in.Get(b.word1);
  in.Get(b.word2);
  in.Get(b.word3);
  return b;
}

void WriteHeaderBlock(const THeaderBlock& block, std::span<std::uint8_t, HeaderBlockSize> target) {
  THeaderBlock b = block;
  b.lead = {};
  TCursor out(target.data());
  out.Put(b.lead);
  // The order differs from here on: word2 moves from offset 78 to 4, so group starts at 6 instead
  // of 44.
  out.Put(b.word2);
  for (const auto& f : b.group) out.Put(f);
  out.Put(b.word1);
  out.Put(b.mid);
  for (const auto& f : b.block) out.Put(f);
  out.Put(b.word3);
  for (const auto& f : b.tail) out.Put(f);
}

void RewriteHeaderBlock(std::span<std::uint8_t, HeaderBlockSize> bytes) {
  // The read copies every field before the first write, so both may use the same bytes. Calling
  // this twice scrambles the block: block[0] would take word2 and half of group[0].
  WriteHeaderBlock(ReadHeaderBlock(bytes), bytes);
}

}  // namespace kvt
