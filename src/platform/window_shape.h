#pragma once
#include <vector>

namespace platform {

struct ShapeRect {
  int x, y, width, height;
  bool operator==(const ShapeRect&) const = default;
};

// A width by height rectangle with its corners rounded to radius, as the rectangles of a window
// shape: a pixel belongs to it when its centre lies inside. Rows of equal extent make one rectangle.
std::vector<ShapeRect> rounded_rect_shape(int width, int height, int radius);

}  // namespace platform
