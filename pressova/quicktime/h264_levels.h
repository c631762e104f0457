#pragma once
// The levels of H.264's Baseline profiles (Rec. ITU-T H.264, Table A-1): the
// limits a decoder of each level is built for.
#include <cstdint>

struct H264Level {
  int idc;           // as the encoder takes it; 9 stands for level 1b
  const char* name;  // "1", "1b", "1.1", ...
  uint32_t maxMacroblocksPerSecond;
  uint32_t maxFrameMacroblocks;
  uint32_t maxDecodedPictureMacroblocks;
  uint32_t maxBitRate;             // 1000 bit/s, for the video coding layer of the Baseline profile
  uint32_t maxCodedPictureBuffer;  // 1000 bits
};

// The lowest level that holds pictures of `width` x `height` at
// `framesPerSecond`, coded at `bitRate` bits per second; null when no level
// does.
const H264Level* LowestBaselineLevel(int width, int height, double framesPerSecond, uint32_t bitRate);
// How many reference frames the level's decoded picture buffer holds at that
// picture size (at least 1).
int ReferenceFramesAt(const H264Level& level, int width, int height);
