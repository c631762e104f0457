#include "pressova/quicktime/picture_turn.h"

#include <algorithm>
#include <cstdlib>

namespace {

// Numbers of the matrix smaller than this share of its largest are rounding
// left over from a turn written in fixed point, not a slant.
constexpr int32_t kRoundingShare = 1024;

int SignOf(int32_t value, int32_t largest) {
  if (std::abs(int64_t(value)) * kRoundingShare < largest) return 0;
  return value < 0 ? -1 : 1;
}

}  // namespace

bool TurnOfDisplayMatrix(const int32_t matrix[9], PictureTurn& turn) {
  int32_t largest = 0;
  for (int i : {0, 1, 3, 4}) largest = int32_t(std::max<int64_t>(largest, std::abs(int64_t(matrix[i]))));
  if (largest == 0) return false;
  PictureTurn t{SignOf(matrix[0], largest), SignOf(matrix[1], largest), SignOf(matrix[3], largest),
                SignOf(matrix[4], largest)};
  bool straight = t.a != 0 && t.d != 0 && t.b == 0 && t.c == 0;
  bool quarter = t.a == 0 && t.d == 0 && t.b != 0 && t.c != 0;
  if (!straight && !quarter) return false;
  turn = t;
  return true;
}

void TurnPlane(const uint8_t* from, int fromStride, int width, int height, uint8_t* to, int toStride,
               const PictureTurn& turn) {
  // Where the point (x, y) is shown, moved so that the shown picture starts
  // at (0, 0): a negative step counts from the far side.
  auto shown = [&](int along, int across, int x, int y) {
    int position = along * x + across * y;
    if (along < 0) position += width - 1;
    if (across < 0) position += height - 1;
    return position;
  };
  for (int y = 0; y < height; ++y) {
    const uint8_t* row = from + int64_t(y) * fromStride;
    for (int x = 0; x < width; ++x)
      to[int64_t(shown(turn.b, turn.d, x, y)) * toStride + shown(turn.a, turn.c, x, y)] = row[x];
  }
}
