// SPDX-License-Identifier: MIT
// Where the windows go on the screen: the main window at the design's place, whole on the screen
// at every scale, and each message box where it covers no box that is open already. Both windows
// place theirs with these, in the pixels of the screen.
#ifndef KVT_UI_COMMON_SCREEN_PLACE_H_
#define KVT_UI_COMMON_SCREEN_PLACE_H_

#include <vector>

namespace kvt::ui {

struct TScreenPoint {
  int x;
  int y;
  bool operator==(const TScreenPoint&) const = default;
};

struct TScreenRect {
  int left;
  int top;
  int width;
  int height;
  int Right() const { return left + width; }
  int Bottom() const { return top + height; }
  bool Intersects(const TScreenRect& other) const;
  bool Contains(const TScreenRect& other) const;
};

// The top left corner of the main window's frame, `width` x `height` screen pixels with its
// frame, on a screen whose work area is `work`. The design's place (kFormLeft, kFormTop) is in
// the screen's pixels whatever its scale, as Windows places a window: the window grows with the
// scale, its corner stays. Where the window would then reach past the work area's right or bottom
// edge it moves left or up just enough to be whole on it, never past the work area's top left
// corner.
TScreenPoint FormPlace(int width, int height, const TScreenRect& work);

// Where a message box goes. A box of a toolkit shows at the place the toolkit chose, `wanted`;
// one opened while others are open would come out right over them, where both toolkits leave it
// unpainted. So the box keeps `wanted` while it covers none of the `open` boxes; otherwise it
// goes to the place nearest to `wanted` where it lies whole in `work` and covers none of them;
// when there is no such place, a step below and right of `wanted` for each box open, kept in
// `work`.
TScreenPoint BoxPlace(const TScreenRect& wanted, const std::vector<TScreenRect>& open,
                      const TScreenRect& work);

}  // namespace kvt::ui

#endif  // KVT_UI_COMMON_SCREEN_PLACE_H_
