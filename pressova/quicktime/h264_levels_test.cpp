// The lowest H.264 Baseline level for a picture size, frame rate and bit rate.
#include "pressova/quicktime/h264_levels.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(PressovaH264LevelsTest, LowestLevelThatHoldsThePicture) {
  struct Case {
    int width, height;
    double framesPerSecond;
    uint32_t bitRate;
    const char* level;  // "-" for none
    int referenceFrames;
  } cases[] = {
      {176, 144, 15, 64000, "1", 4},   // QCIF: 99 macroblocks, 1485 a second, at the limits of 1
      {176, 144, 15, 64001, "1b", 4},  // a bit more than level 1 carries
      {176, 144, 15, 128001, "1.1", 9},
      {176, 144, 30, 64000, "1.1", 9},   // 2970 macroblocks a second
      {128, 96, 30, 64000, "1", 8},      // sub-QCIF: 48 macroblocks
      {320, 240, 15, 384000, "1.2", 7},  // QVGA: 300 macroblocks
      {352, 288, 30, 384000, "1.3", 6},  // CIF
      {640, 480, 30, 2000000, "3", 6},   // 1200 macroblocks, 36000 a second: past 2.2
      {1280, 720, 30, 4000000, "3.1", 5},
      {1920, 1080, 30, 8000000, "4", 4},  // 8160 macroblocks (1088 lines)
      {1920, 1080, 60, 8000000, "4.2", 4},
      {3840, 2160, 60, 40000000, "5.2", 5},
      // 128 macroblocks across, 1 down: few enough for level 1.1's frame,
      // but a side longer than any level's below 3.1 (sqrt(8 * 1620) = 113).
      {2048, 16, 15, 64000, "3.1", 16},
      {4096, 4096, 120, 100000000, "6.1", 10},
      {8192, 8192, 30, 64000, "-", 0},  // 262144 macroblocks: more than any level's frame
      {176, 144, 15, 900000000, "-", 0},
  };
  for (const Case& c : cases) {
    std::string name = std::to_string(c.width) + "x" + std::to_string(c.height) + "@" +
                       std::to_string(c.framesPerSecond) + " " + std::to_string(c.bitRate);
    const H264Level* level = LowestBaselineLevel(c.width, c.height, c.framesPerSecond, c.bitRate);
    EXPECT_EQ(level ? level->name : "-", std::string(c.level)) << name;
    if (level) {
      EXPECT_EQ(ReferenceFramesAt(*level, c.width, c.height), c.referenceFrames) << name;
    }
  }
}

}  // namespace
