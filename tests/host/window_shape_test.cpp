#include "platform/window_shape.h"

#include <gtest/gtest.h>

namespace {

using platform::ShapeRect;

TEST(WindowShape, RoundedRectangleRows) {
  struct Case {
    int width, height, radius;
    std::vector<ShapeRect> want;
  };
  const Case cases[] = {
      {6, 4, 0, {{0, 0, 6, 4}}},
      {6, 6, 2, {{1, 0, 4, 1}, {0, 1, 6, 4}, {1, 5, 4, 1}}},
      // The radius never passes half the shorter side.
      {4, 2, 9, {{0, 0, 4, 2}}},
      {0, 5, 2, {}},
      {5, -1, 2, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(platform::rounded_rect_shape(c.width, c.height, c.radius), c.want)
        << c.width << "x" << c.height << " r" << c.radius;
}

TEST(WindowShape, CardCornerKeepsPixelsWhoseCentreIsInside) {
  const auto rects = platform::rounded_rect_shape(440, 340, 14);
  auto covered = [&](int x, int y) {
    for (const ShapeRect& r : rects)
      if (x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height) return true;
    return false;
  };
  // Row 0 of a 14-pixel corner: the circle's edge crosses it 10.29 pixels in.
  EXPECT_FALSE(covered(9, 0));
  EXPECT_TRUE(covered(10, 0));
  EXPECT_FALSE(covered(439 - 9, 0));
  EXPECT_TRUE(covered(439 - 10, 339));
  // The first column comes in at row 10, where the edge is under half a pixel from it.
  EXPECT_FALSE(covered(0, 9));
  EXPECT_TRUE(covered(0, 10));
  EXPECT_TRUE(covered(0, 329));
  EXPECT_FALSE(covered(0, 330));
  // Symmetric, and no row is given twice.
  int rows = 0;
  for (const ShapeRect& r : rects) {
    EXPECT_EQ(r.x + r.width, 440 - r.x);
    rows += r.height;
  }
  EXPECT_EQ(rows, 340);
}

}  // namespace
