// SPDX-License-Identifier: MIT
#include "screen_place.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "form_design.h"

namespace kvt::ui {

namespace {

// The cascade's step where no free place is left: about a caption bar's height.
constexpr int kCascadeStep = 24;

// The corner that keeps `length` whole between `low` and `high`, as near to `wanted` as it can;
// the low end wins where it does not fit at all.
int KeepBetween(int wanted, int length, int low, int high) {
  return std::max(low, std::min(wanted, high - length));
}

}  // namespace

bool TScreenRect::Intersects(const TScreenRect& other) const {
  return left < other.Right() && other.left < Right() && top < other.Bottom() &&
         other.top < Bottom();
}

bool TScreenRect::Contains(const TScreenRect& other) const {
  return left <= other.left && other.Right() <= Right() && top <= other.top &&
         other.Bottom() <= Bottom();
}

TScreenPoint FormPlace(int width, int height, const TScreenRect& work) {
  return {KeepBetween(kFormLeft, width, work.left, work.Right()),
          KeepBetween(kFormTop, height, work.top, work.Bottom())};
}

TScreenPoint BoxPlace(const TScreenRect& wanted, const std::vector<TScreenRect>& open,
                      const TScreenRect& work) {
  auto free = [&open](const TScreenRect& place) {
    return std::none_of(open.begin(), open.end(),
                        [&place](const TScreenRect& box) { return box.Intersects(place); });
  };
  if (free(wanted)) return {wanted.left, wanted.top};

  // A free place, if there is one, has its left edge where the wanted one has it or against a
  // side of an open box (and likewise its top edge): every other free place can slide towards
  // `wanted` until it meets one of those.
  std::vector<int> lefts = {wanted.left};
  std::vector<int> tops = {wanted.top};
  for (const TScreenRect& box : open) {
    lefts.push_back(box.Right());
    lefts.push_back(box.left - wanted.width);
    tops.push_back(box.Bottom());
    tops.push_back(box.top - wanted.height);
  }
  bool found = false;
  TScreenPoint best = {};
  std::int64_t best_distance = std::numeric_limits<std::int64_t>::max();
  for (int left : lefts) {
    for (int top : tops) {
      const TScreenRect place = {left, top, wanted.width, wanted.height};
      if (!work.Contains(place) || !free(place)) continue;
      const std::int64_t dx = left - wanted.left;
      const std::int64_t dy = top - wanted.top;
      if (dx * dx + dy * dy < best_distance) {
        best_distance = dx * dx + dy * dy;
        best = {left, top};
        found = true;
      }
    }
  }
  if (found) return best;
  const int step = kCascadeStep * static_cast<int>(open.size());
  return {KeepBetween(wanted.left + step, wanted.width, work.left, work.Right()),
          KeepBetween(wanted.top + step, wanted.height, work.top, work.Bottom())};
}

}  // namespace kvt::ui
