// Turning a picture as a display matrix shows it.
#include "pressova/quicktime/picture_turn.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr int32_t kOne = 1 << 16;  // 1.0 in 16.16

// A matrix with the numbers a, b, c and d and no translation.
struct Matrix {
  int32_t m[9];
  Matrix(int32_t a, int32_t b, int32_t c, int32_t d) : m{a, b, 0, c, d, 0, 0, 0, 1 << 30} {}
};

// The plane "abc/def" (3 wide, 2 high) as it is shown, row by row.
std::string Shown(const PictureTurn& turn) {
  const uint8_t from[] = {'a', 'b', 'c', 'd', 'e', 'f'};
  int width = turn.SwapsSides() ? 2 : 3, height = turn.SwapsSides() ? 3 : 2;
  uint8_t to[6] = {};
  TurnPlane(from, 3, 3, 2, to, width, turn);
  std::string rows;
  for (int y = 0; y < height; ++y)
    rows += std::string(reinterpret_cast<char*>(to) + y * width, size_t(width)) + "/";
  return rows;
}

TEST(PressovaPictureTurnTest, QuarterTurnsAndMirrors) {
  struct Case {
    const char* name;
    Matrix matrix;
    const char* shown;
  } cases[] = {
      {"as coded", {kOne, 0, 0, kOne}, "abc/def/"},
      // What ffmpeg writes for rotate=90 and shows turned a quarter to the
      // left: the right column on top.
      {"a quarter to the left", {0, -kOne, kOne, 0}, "cf/be/ad/"},
      {"a quarter to the right", {0, kOne, -kOne, 0}, "da/eb/fc/"},
      {"a half turn", {-kOne, 0, 0, -kOne}, "fed/cba/"},
      {"mirrored left to right", {-kOne, 0, 0, kOne}, "cba/fed/"},
      {"mirrored top to bottom", {kOne, 0, 0, -kOne}, "def/abc/"},
      {"turned and mirrored", {0, kOne, kOne, 0}, "ad/be/cf/"},
      // A turn written in fixed point keeps rounding in the zeros.
      {"a quarter with rounding", {3, -kOne, kOne, -2}, "cf/be/ad/"},
      {"twice the size", {2 * kOne, 0, 0, 2 * kOne}, "abc/def/"},
  };
  for (const Case& c : cases) {
    PictureTurn turn;
    ASSERT_TRUE(TurnOfDisplayMatrix(c.matrix.m, turn)) << c.name;
    EXPECT_EQ(Shown(turn), c.shown) << c.name;
  }
}

TEST(PressovaPictureTurnTest, OtherThanQuarterTurnsAreNoTurn) {
  const int32_t eighth = 46341;  // cos 45 degrees in 16.16
  for (const Matrix& m :
       {Matrix(eighth, eighth, -eighth, eighth), Matrix(0, 0, 0, 0), Matrix(kOne, kOne, 0, kOne)}) {
    PictureTurn turn;
    EXPECT_FALSE(TurnOfDisplayMatrix(m.m, turn));
    EXPECT_TRUE(turn.Identity());
  }
}

}  // namespace
