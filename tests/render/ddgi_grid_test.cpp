// The probe grid's fit, its refit rule and the rays' per-frame rotation.
#include "render/DdgiGrid.h"

#include <gtest/gtest.h>

#include <cmath>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

namespace qs {
namespace {

// Checks the pure arithmetic behind the probe volume, without OpenGL: how a box and a spacing
// become probe counts and atlas sizes, when a changed box calls for a new fit, and how the rays
// turn from frame to frame. Expected values are computed separately or follow from geometry, such
// as a rotation's determinant and trace.
TEST(DdgiGrid, FitsTheBoxWithinTheProbeLimit) {
  struct Case {
    const char* what;
    glm::vec3 lower, upper;
    // Zero leaves the choice to the fit. A spacing of 2 on a 10 by 4 by 6 box gives 5, 2 and 3
    // intervals, and one probe more than that on each axis.
    float spacing;
    glm::ivec3 counts;  // 0 where only the limit is checked
  };
  const Case cases[] = {
      {"a level under 1 m still gets two probes a side", {0, 0, 0}, {0.2f, 0.5f, 0.01f}, 0.0f, {2, 2, 2}},
      {"a flat box: 1 m extent on the thin axis", {-5, 0, -5}, {5, 0, 5}, 0.0f, {8, 2, 8}},
      {"a requested spacing", {0, 0, 0}, {10, 4, 6}, 2.0f, {6, 3, 4}},
      {"a large level grows its spacing", {0, 0, 0}, {1000, 100, 1000}, 0.0f, {0, 0, 0}},
  };
  for (const Case& c : cases) {
    const DdgiGrid g = FitDdgiGrid(c.lower, c.upper, c.spacing, kDdgiMaxProbes);
    SCOPED_TRACE(c.what);
    if (c.counts.x > 0) EXPECT_EQ(g.counts, c.counts);
    EXPECT_GE(glm::min(g.counts.x, glm::min(g.counts.y, g.counts.z)), 2);
    EXPECT_EQ(g.total, g.counts.x * g.counts.y * g.counts.z);
    EXPECT_LE(g.total, kDdgiMaxProbes);
    EXPECT_EQ(g.origin, c.lower);
    // The probes span the box exactly (an axis under 1 m spans 1 m).
    const glm::vec3 extent = glm::max(glm::vec3(1.0f), c.upper - c.lower);
    // There is one interval fewer than there are probes, so the final spacing can differ per axis
    // and be smaller than requested.
    for (int a = 0; a < 3; ++a) EXPECT_NEAR(g.spacing[a] * float(g.counts[a] - 1), extent[a], 1e-3f * extent[a]);
    EXPECT_EQ(g.columns, std::min(g.total, 128));
    // Rounds up, so a partly filled last row still gets its space. The 72 probes of the 6 by 3 by
    // 4 grid fit in one row, which makes the atlases 720 by 10 and 1296 by 18.
    const int rows = (g.total + g.columns - 1) / g.columns;
    EXPECT_EQ(g.irradiance_size, glm::ivec2(g.columns * 10, rows * 10));
    EXPECT_EQ(g.distance_size, glm::ivec2(g.columns * 18, rows * 18));
  }
}

TEST(DdgiGrid, ALargeLevelStartsNearTwentyThreeMetresAndGrowsByTenthsToFit) {
  const glm::vec3 extent(1000.0f, 100.0f, 1000.0f);
  // The box's volume shared among 8192 probes gives each a cube of this side. Rounding up and the
  // extra probe per axis push the real count over the limit.
  const float start = std::cbrt(1.0e8f / 8192.0f);
  EXPECT_NEAR(start, 23.0f, 0.1f);
  // The first spacing that fits among start x 1.1^k gives the counts.
  float s = start;
  glm::ivec3 expected;
  // At 23.0 m the grid is 45 by 6 by 45, or 12150 probes. At 25.3 m it is 41 by 5 by 41, or 8405,
  // still too many. At 27.9 m it is 37 by 5 by 37, or 6845, which fits.
  for (;;) {
    expected = glm::ivec3(glm::ceil(extent / s)) + 1;
    if (expected.x * expected.y * expected.z <= 8192) break;
    s *= 1.1f;
  }
  EXPECT_GT(s, start) << "23 m alone gives too many probes";
  const DdgiGrid g = FitDdgiGrid(glm::vec3(0.0f), extent, 0.0f, kDdgiMaxProbes);
  EXPECT_EQ(g.counts, expected);
  EXPECT_LE(g.total, 8192);
  // One 10 % step less would not have fitted.
  const glm::ivec3 tighter = glm::ivec3(glm::ceil(extent / (s / 1.1f))) + 1;
  EXPECT_GT(tighter.x * tighter.y * tighter.z, 8192);
}

TEST(DdgiGrid, TheGridIsFittedAgainOnlyPastTwoMetres) {
  const glm::vec3 lo(-10, 0, -10), hi(10, 5, 10);
  struct Case {
    glm::vec3 lower, upper;
    bool refit;
  };
  // Values of 1.9 and 2.1 stay clear of rounding at the limit. Either corner alone can trigger a
  // refit, and the last case slides the box without changing its size.
  const Case cases[] = {
      {lo, hi, false},
      {lo + glm::vec3(1.9f, 0, 0), hi, false},
      {lo, hi - glm::vec3(0, 0, 1.9f), false},
      {lo + glm::vec3(2.1f, 0, 0), hi, true},
      {lo, hi + glm::vec3(0, 2.1f, 0), true},
      {lo - glm::vec3(0, 0, 2.1f), hi - glm::vec3(0, 0, 2.1f), true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(DdgiBoundsMoved(lo, hi, c.lower, c.upper), c.refit) << c.lower.x << " " << c.upper.y << " " << c.upper.z;
}

TEST(DdgiGrid, TheRayRotationIsARotationThatChangesEveryFrame) {
  glm::mat3 previous(1.0f);
  for (uint32_t frame : {0u, 1u, 2u, 7u, 100u, 12345u}) {
    const glm::mat3 r = DdgiRayRotation(frame);
    // The transpose times the matrix is the identity only if the axes are unit length and at right
    // angles. A reflection passes that too, so the determinant is checked as well.
    const glm::mat3 identity = glm::transpose(r) * r;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) EXPECT_NEAR(identity[i][j], i == j ? 1.0f : 0.0f, 1e-5f) << frame;
    EXPECT_NEAR(glm::determinant(r), 1.0f, 1e-5f) << "no mirror, frame " << frame;
    // Frame 0 turns by a zero angle and has no earlier frame to compare with.
    if (frame > 0) {
      float change = 0.0f;
      for (int i = 0; i < 3; ++i) change += glm::length(r[i] - previous[i]);
      EXPECT_GT(change, 0.01f) << "frame " << frame << " turns the rays";
    }
    previous = r;
  }
  // Frame t turns by t x the golden angle about its axis: the trace of R is 1 + 2 cos(angle).
  const float angle = 5.0f * 2.39996f;
  EXPECT_NEAR(glm::determinant(DdgiRayRotation(5)), 1.0f, 1e-5f);
  const glm::mat3 r5 = DdgiRayRotation(5);
  // The trace depends on the angle and not on the axis, so the axis needn't be known here. For
  // about 12 radians it is close to 2.69.
  EXPECT_NEAR(r5[0][0] + r5[1][1] + r5[2][2], 1.0f + 2.0f * std::cos(angle), 1e-4f);
}

}  // namespace
}  // namespace qs
