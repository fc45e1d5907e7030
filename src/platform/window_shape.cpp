#include "platform/window_shape.h"

#include <algorithm>
#include <cmath>

namespace platform {

std::vector<ShapeRect> rounded_rect_shape(int width, int height, int radius) {
  std::vector<ShapeRect> rects;
  if (width <= 0 || height <= 0) return rects;
  const int r = std::clamp(radius, 0, std::min(width, height) / 2);
  // How many pixels of row y lie outside the rounding at each side.
  auto inset = [&](int y) {
    const int row = std::min(y, height - 1 - y);  // counted from the nearer edge
    if (row >= r) return 0;
    const double dy = r - (row + 0.5);
    const double dx = std::sqrt(double(r) * r - dy * dy);
    return std::max(0, static_cast<int>(std::ceil(r - dx - 0.5)));
  };
  for (int y = 0; y < height;) {
    const int in = inset(y);
    int end = y + 1;
    while (end < height && inset(end) == in) ++end;
    if (width > 2 * in) rects.push_back({in, y, width - 2 * in, end - y});
    y = end;
  }
  return rects;
}

}  // namespace platform
