/*
 * Picks the lowest H.264 Baseline level whose limits hold a picture size, frame rate and bit rate,
 * scanning the level table from the lowest level up. It also works out how many reference frames
 * that level's decoded picture buffer fits at that size. Sizes are counted in 16-pixel
 * macroblocks, rounded up.
 */
#include "pressova/quicktime/h264_levels.h"

#include <algorithm>
#include <cmath>

namespace {

// Table A-1, in increasing order; level 1b lies between 1 and 1.1.
const H264Level kLevels[] = {
    {10, "1", 1485, 99, 396, 64, 175},
    {9, "1b", 1485, 99, 396, 128, 350},
    {11, "1.1", 3000, 396, 900, 192, 500},
    {12, "1.2", 6000, 396, 2376, 384, 1000},
    {13, "1.3", 11880, 396, 2376, 768, 2000},
    {20, "2", 11880, 396, 2376, 2000, 2000},
    {21, "2.1", 19800, 792, 4752, 4000, 4000},
    {22, "2.2", 20250, 1620, 8100, 4000, 4000},
    {30, "3", 40500, 1620, 8100, 10000, 10000},
    {31, "3.1", 108000, 3600, 18000, 14000, 14000},
    {32, "3.2", 216000, 5120, 20480, 20000, 20000},
    {40, "4", 245760, 8192, 32768, 20000, 25000},
    {41, "4.1", 245760, 8192, 32768, 50000, 62500},
    {42, "4.2", 522240, 8704, 34816, 50000, 62500},
    {50, "5", 589824, 22080, 110400, 135000, 135000},
    {51, "5.1", 983040, 36864, 184320, 240000, 240000},
    {52, "5.2", 2073600, 36864, 184320, 240000, 240000},
    {60, "6", 4177920, 139264, 696320, 240000, 240000},
    {61, "6.1", 8355840, 139264, 696320, 480000, 480000},
    {62, "6.2", 16711680, 139264, 696320, 800000, 800000},
};

// Rounds up to whole macroblocks: 1080 lines give (1080+15)/16 = 68, so 1088 lines are coded, and
// 176 pixels give 11.
int64_t Macroblocks(int pixels) { return (int64_t(pixels) + 15) / 16; }

}  // namespace

const H264Level* LowestBaselineLevel(int width, int height, double framesPerSecond, uint32_t bitRate) {
  int64_t across = Macroblocks(width), down = Macroblocks(height);
  int64_t frame = across * down;
  for (const H264Level& level : kLevels) {
    // A side may be no longer than the square root of eight frames' worth
    // (A.3.1), so that a level's frame size is not spent on one long row.
    double longestSide = std::sqrt(8.0 * level.maxFrameMacroblocks);
    // 2048x16 is 128 x 1 macroblocks. That fits level 1.1's 396 macroblocks, but 128 is longer
    // than sqrt(8*396) = 56.3, so levels are skipped until 3.1, where sqrt(8*3600) = 169.7.
    if (frame > level.maxFrameMacroblocks || double(across) > longestSide || double(down) > longestSide)
      continue;
    // QCIF at 30 frames a second is 99*30 = 2970 macroblocks a second, past the 1485 of levels 1
    // and 1b, so 1.1 is chosen.
    if (double(frame) * framesPerSecond > double(level.maxMacroblocksPerSecond)) continue;
    // The table's rate is in units of 1000 bit/s and is widened to 64 bits before it is
    // multiplied. 64000 fits level 1 exactly, while 64001 moves on to 1b.
    if (uint64_t(bitRate) > uint64_t(level.maxBitRate) * 1000) continue;
    return &level;
  }
  return nullptr;
}

int ReferenceFramesAt(const H264Level& level, int width, int height) {
  // The floor of 1 keeps the division below from dividing by zero for a zero size.
  int64_t frame = std::max<int64_t>(1, Macroblocks(width) * Macroblocks(height));
  // Division rounds down and the result is clamped to 1..16: level 4 at 1920x1080 gives 32768/8160
  // = 4.
  return int(std::clamp<int64_t>(level.maxDecodedPictureMacroblocks / frame, 1, 16));
}
