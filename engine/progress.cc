// SPDX-License-Identifier: MIT
#include "progress.h"

#include <bit>
#include <climits>

namespace kvt {
namespace {

// A positive number sig x 2^exp with sig normalised to 64 significant bits (bit 63 set).
struct TExtended {
  std::uint64_t sig;
  int exp;
};

// Rounds sig (plus a guard bit and a sticky flag for the bits below it) to nearest, halves to
// even; carries into a new top bit by renormalising.
TExtended Round(std::uint64_t sig, int exp, bool guard, bool sticky) {
  if (guard && (sticky || (sig & 1) != 0)) {
    ++sig;
    if (sig == 0) return {std::uint64_t{1} << 63, exp + 1};
  }
  return {sig, exp};
}

// Next bit of the binary fraction rem / den (rem < den), advancing rem. 2 x rem may not fit in
// 64 bits; then it exceeds den and the wrapped difference is still exact.
unsigned NextFractionBit(std::uint64_t& rem, std::uint64_t den) {
  bool carry = (rem >> 63) != 0;
  rem <<= 1;
  if (carry || rem >= den) {
    rem -= den;
    return 1;
  }
  return 0;
}

// num / den rounded to 64 significant bits; num > 0, den > 0.
TExtended Divide(std::uint64_t num, std::uint64_t den) {
  std::uint64_t sig = num / den;
  std::uint64_t rem = num % den;
  int exp = 0;
  int bits = sig == 0 ? 0 : std::bit_width(sig);
  while (bits < 64) {
    sig = (sig << 1) | NextFractionBit(rem, den);
    --exp;
    if (sig != 0) ++bits;
  }
  bool guard = NextFractionBit(rem, den) != 0;
  return Round(sig, exp, guard, rem != 0);
}

// x x 100 rounded to 64 significant bits.
TExtended TimesHundred(TExtended x) {
  // The exact product has up to 71 bits: hi:lo.
  std::uint64_t low_part = (x.sig & 0xFFFFFFFFu) * 100;
  std::uint64_t high_part = (x.sig >> 32) * 100;
  std::uint64_t lo = low_part + (high_part << 32);
  std::uint64_t hi = (high_part >> 32) + (lo < low_part ? 1 : 0);
  int shift = std::bit_width(hi);  // bits above the 64 kept
  if (shift == 0) return {lo, x.exp};
  std::uint64_t sig = (lo >> shift) | (hi << (64 - shift));
  bool guard = ((lo >> (shift - 1)) & 1) != 0;
  bool sticky = (lo & ((std::uint64_t{1} << (shift - 1)) - 1)) != 0;
  return Round(sig, x.exp + shift, guard, sticky);
}

// x to the nearest integer, halves to even, saturating at INT_MAX.
int ToInteger(TExtended x) {
  if (x.exp >= 0) return INT_MAX;  // at least 2^63
  int frac_bits = -x.exp;
  if (frac_bits > 64) return 0;  // below one half
  if (frac_bits == 64) {
    // x = sig / 2^64 lies in [1/2, 1): a half goes to the even 0.
    return x.sig > (std::uint64_t{1} << 63) ? 1 : 0;
  }
  std::uint64_t whole = x.sig >> frac_bits;
  std::uint64_t frac = x.sig & ((std::uint64_t{1} << frac_bits) - 1);
  std::uint64_t half = std::uint64_t{1} << (frac_bits - 1);
  if (frac > half || (frac == half && (whole & 1) != 0)) ++whole;
  return whole > INT_MAX ? INT_MAX : static_cast<int>(whole);
}

}  // namespace

int ProgressPosition(std::uint64_t pos, std::uint64_t size) {
  if (pos == 0) return 0;
  return ToInteger(TimesHundred(Divide(pos, size)));
}

}  // namespace kvt
