#pragma once
// Turning a picture as a track's display matrix shows it: quarter turns and
// mirrors. In the matrix of a track header (ISO/IEC 14496-12, 8.3.2; FFmpeg's
// display matrix has the same layout) a picture point (x, y) is shown at
// (a*x + c*y + tx, b*x + d*y + ty), with a, b, c, d the matrix's numbers 0,
// 1, 3 and 4.
#include <cstdint>

// a, b, c and d reduced to -1, 0 or 1.
struct PictureTurn {
  int a = 1, b = 0, c = 0, d = 1;
  bool Identity() const { return a == 1 && b == 0 && c == 0 && d == 1; }
  // A quarter turn: the shown picture's width is the coded picture's height.
  bool SwapsSides() const { return a == 0; }
};

// The turn of a display matrix; false when it turns by other than quarter
// turns (or holds no picture at all).
bool TurnOfDisplayMatrix(const int32_t matrix[9], PictureTurn& turn);

// Writes the `width` x `height` plane of bytes `from` (rows `fromStride`
// apart) into `to` as it is shown: there it is `height` x `width` bytes when
// the turn swaps the sides, else `width` x `height`.
void TurnPlane(const uint8_t* from, int fromStride, int width, int height, uint8_t* to, int toStride,
               const PictureTurn& turn);
