// The sky's shared pieces: the equirectangular mapping, the gradient colour, the sun's way through
// the atmosphere and the SH projection of an environment image.
#include "render/Environment.h"
#include "scene/WorldSettings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace qs {
namespace {

void ExpectVec(const glm::vec3& got, const glm::vec3& want, float tolerance, const char* what) {
  EXPECT_NEAR(got.x, want.x, tolerance) << what;
  EXPECT_NEAR(got.y, want.y, tolerance) << what;
  EXPECT_NEAR(got.z, want.z, tolerance) << what;
}

TEST(SkyMapping, UvToDirPutsTheZenithOnRowZeroAndWrapsAcross) {
  struct Case {
    float u, v;
    glm::vec3 dir;
  } cases[] = {
      {0.5f, 0.5f, {1, 0, 0}},    // the middle looks along +X
      {0.5f, 0.0f, {0, 1, 0}},    // row 0 is the zenith
      {0.5f, 1.0f, {0, -1, 0}},   // the last row the nadir
      {0.0f, 0.5f, {-1, 0, 0}},   // both edges look along -X
      {1.0f, 0.5f, {-1, 0, 0}},
      {0.25f, 0.5f, {0, 0, -1}},  // a quarter turn
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "u " << c.u << " v " << c.v);
    ExpectVec(Environment::UVToDir(c.u, c.v), c.dir, 1e-5f, "direction");
  }
  for (float u : {0.1f, 0.37f, 0.8f}) {
    for (float v : {0.2f, 0.5f, 0.9f}) {
      const glm::vec2 back = Environment::DirToUV(Environment::UVToDir(u, v));
      EXPECT_NEAR(back.x, u, 1e-5f);
      EXPECT_NEAR(back.y, v, 1e-5f);
    }
  }
}

TEST(SkyTint, BlendsZenithHorizonAndGround) {
  WorldSettings s;
  s.sky_zenith = {0, 0, 1};
  s.sky_horizon = {0, 1, 0};
  s.ground = {1, 0, 0};
  struct Case {
    float y;
    glm::vec3 colour;
  } cases[] = {
      {1.0f, {0, 0, 1}},
      {0.0f, {0, 1, 0}},
      {-0.25f, {1, 0, 0}},  // ground from 14.5 degrees down
      {-0.9f, {1, 0, 0}},
      {0.5f, {0, 1 - std::pow(0.5f, 0.6f), std::pow(0.5f, 0.6f)}},
      {-0.0625f, {0.5f, 0.5f, 0}},  // sqrt(0.25) of the way to the ground
  };
  for (const Case& c : cases) {
    const glm::vec3 d(std::sqrt(1 - c.y * c.y), c.y, 0);
    ExpectVec(SkyTint(s, d), c.colour, 1e-5f, "tint");
  }
}

TEST(SunTransmittance, DimsTheSunByItsPathThroughTheAir) {
  WorldSettings earth;
  WorldSettings noAir;
  noAir.sky_air = noAir.sky_dust = noAir.sky_ozone = 0.0f;
  struct Case {
    const char* name;
    const WorldSettings* s;
    glm::vec3 toSun;
    glm::vec3 want;
    float tolerance;
  } cases[] = {
      {"zenith", &earth, {0, 1, 0}, {0.942f, 0.869f, 0.765f}, 0.002f},
      {"horizon", &earth, {1, 0, 0}, {0.107f, 0.0096f, 0.00005f}, 0.003f},
      {"below the horizon", &earth, {std::sqrt(1 - 0.0001f), -0.01f, 0}, {0, 0, 0}, 0.0f},
      {"no air", &noAir, {0.3f, 0.5f, 0.2f}, {1, 1, 1}, 1e-6f},
      {"no air at the horizon", &noAir, {0, 0, 1}, {1, 1, 1}, 1e-6f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectVec(SunTransmittance(*c.s, c.toSun), c.want, c.tolerance, c.name);
  }
  // the horizontal blue is small but still light, not the planet's shadow
  EXPECT_GT(SunTransmittance(earth, {1, 0, 0}).b, 0.0f);
  ExpectVec(SunTransmittance(earth, {0, 5, 0}), SunTransmittance(earth, {0, 1, 0}), 1e-6f, "any length");
}

TEST(ProjectEnvironmentSh, AUniformSkyGivesOnlyTheConstantTermAndBrightPixelsAreClamped) {
  const int w = 64, h = 32;
  std::vector<float> uniform(w * h * 3, 1.0f);
  Sh9 sh;
  ProjectEnvironmentSh(uniform.data(), w, h, sh);
  for (int ch = 0; ch < 3; ++ch) EXPECT_NEAR(sh.c[ch], 4.0f * 3.1415927f * 0.282095f, 0.01f);
  for (int k = 3; k < 27; ++k) EXPECT_NEAR(sh.c[k], 0.0f, 0.01f) << "coefficient float " << k;

  std::vector<float> bright(w * h * 3, 1000.0f);
  Sh9 clamped;
  ProjectEnvironmentSh(bright.data(), w, h, clamped);
  EXPECT_NEAR(clamped.c[0], 64.0f * sh.c[0], 0.05f) << "a pixel of 1000 counts as 64";

  // a sky lit from above only: the constant and the y term, nothing along x or z
  std::vector<float> upper(w * h * 3, 0.0f);
  for (int r = 0; r < h / 2; ++r)
    for (int j = 0; j < w * 3; ++j) upper[r * w * 3 + j] = 1.0f;
  Sh9 top;
  ProjectEnvironmentSh(upper.data(), w, h, top);
  EXPECT_GT(top.Coefficient(1).r, 0.5f);
  EXPECT_NEAR(top.Coefficient(2).r, 0.0f, 0.01f);
  EXPECT_NEAR(top.Coefficient(3).r, 0.0f, 0.01f);

  Sh9 none;
  none.c.fill(5.0f);
  ProjectEnvironmentSh(nullptr, w, h, none);
  EXPECT_EQ(none.c[0], 0.0f) << "no pixels give zeros";
}

TEST(ProjectEnvironmentSh, ALargeImageIsReadEverySixteenthRowAndColumn) {
  // 4096 x 2048: only rows and columns that are multiples of 16 count, so bright pixels elsewhere
  // change nothing and one on the lattice does.
  const int w = 4096, h = 2048;
  std::vector<float> image(static_cast<size_t>(w) * h * 3, 0.5f);
  Sh9 plain;
  ProjectEnvironmentSh(image.data(), w, h, plain);
  for (int r = 1; r < h; r += 16)
    for (int j = 0; j < w; ++j)
      for (int ch = 0; ch < 3; ++ch) image[(static_cast<size_t>(r) * w + j) * 3 + ch] = 50.0f;
  Sh9 offLattice;
  ProjectEnvironmentSh(image.data(), w, h, offLattice);
  EXPECT_EQ(offLattice.c, plain.c);
  for (int ch = 0; ch < 3; ++ch) image[(static_cast<size_t>(1024) * w + 2048) * 3 + ch] = 50.0f;
  Sh9 onLattice;
  ProjectEnvironmentSh(image.data(), w, h, onLattice);
  EXPECT_GT(onLattice.c[0], plain.c[0]);
}

}  // namespace
}  // namespace qs
