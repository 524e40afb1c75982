// SPDX-License-Identifier: MIT
#include "screen_place.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kvt::ui {
namespace {

TEST(ScreenPlaceTest, FormKeepsItsCornerAndStaysWholeOnTheScreen) {
  struct {
    const char* name;
    int width;  // the frame, in screen pixels
    int height;
    TScreenRect work;
    TScreenPoint expected;
  } cases[] = {
      {"96 dpi", 332, 140, {0, 0, 1024, 738}, {370, 135}},
      {"200 % on 1280 pixels", 664, 280, {0, 0, 1280, 994}, {370, 135}},
      {"200 % on 1024 pixels: moved left", 664, 280, {0, 0, 1024, 738}, {360, 135}},
      {"300 % on a work area 500 high: moved left and up", 996, 420, {0, 0, 1024, 500}, {28, 80}},
      {"wider than the screen: at its left edge", 1100, 140, {0, 0, 1024, 738}, {0, 135}},
      {"work area beside a taskbar on the left", 332, 140, {400, 0, 880, 1024}, {400, 135}},
      {"work area below a panel at the top", 332, 140, {0, 200, 1280, 824}, {370, 200}},
  };
  for (const auto& c : cases) {
    const TScreenPoint place = FormPlace(c.width, c.height, c.work);
    EXPECT_EQ(place, c.expected) << c.name << ": " << place.x << "," << place.y;
  }
}

TEST(ScreenPlaceTest, BoxCoversNoOpenBox) {
  const TScreenRect work = {0, 0, 1024, 738};
  const TScreenRect centred = {377, 333, 270, 72};
  struct {
    const char* name;
    TScreenRect wanted;
    std::vector<TScreenRect> open;
    TScreenPoint expected;
  } cases[] = {
      {"no box open: where the toolkit put it", centred, {}, {377, 333}},
      {"an open box elsewhere", centred, {{0, 0, 200, 100}}, {377, 333}},
      // The same box again: under the open one is nearer than beside it.
      {"over a box of its size", centred, {centred}, {377, 405}},
      // A wider box around it: above it is nearest.
      {"over a wider box", centred, {{300, 300, 427, 142}}, {377, 228}},
      {"over a column of two", centred, {centred, {377, 405, 270, 72}}, {377, 261}},
      {"near the bottom edge: goes above", {377, 660, 270, 72}, {{377, 660, 270, 72}}, {377, 588}},
  };
  for (const auto& c : cases) {
    const TScreenPoint place = BoxPlace(c.wanted, c.open, work);
    EXPECT_EQ(place, c.expected) << c.name << ": " << place.x << "," << place.y;
    const TScreenRect placed = {place.x, place.y, c.wanted.width, c.wanted.height};
    for (const TScreenRect& box : c.open) EXPECT_FALSE(placed.Intersects(box)) << c.name;
  }
}

TEST(ScreenPlaceTest, BoxesOpenedOneAfterAnotherStayApartAndOnTheScreen) {
  // Boxes of one size opened one over the other, as a user opens them from the window, each
  // placed among those open before it. The first dozen find free places; once the screen is
  // full they are cascaded, still whole on it.
  const TScreenRect work = {0, 0, 1024, 738};
  const TScreenRect centred = {377, 333, 270, 72};
  std::vector<TScreenRect> open;
  for (int i = 0; i < 40; ++i) {
    const TScreenPoint place = BoxPlace(centred, open, work);
    const TScreenRect placed = {place.x, place.y, centred.width, centred.height};
    EXPECT_TRUE(work.Contains(placed)) << i;
    if (i < 12) {
      for (const TScreenRect& box : open) EXPECT_FALSE(placed.Intersects(box)) << i;
    }
    open.push_back(placed);
  }
}

}  // namespace
}  // namespace kvt::ui
