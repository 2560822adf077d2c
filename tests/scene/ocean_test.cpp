// The ocean: its FFT against a plain DFT, the spectrum's reproducibility and rebuilds, the wave grid's
// wrapping and period, the queries with the ocean off or asked at strange positions, and the mesh.
#include "scene/Ocean.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <random>

#include <glm/geometric.hpp>

#include "render/GlObjects.h"
#include "render/Mesh.h"
#include "scene/WorldSettings.h"

namespace qs {
namespace {

// Checks the ocean on the CPU by reading its public grids and point queries. The spectrum, wave
// and query tests take the settings made here, hand them to Update with an absolute time in
// seconds, then read h0, data or the queries. Update keeps state between calls: dt is the gap to
// the previous time and VelocityAt needs two steps, so the order and times of the calls matter.
// Fft and BuildMesh are static and are checked without any Update. The level of 2 is the height
// that still water must answer.
WorldSettings Sea(float wind = 7.0f) {
  WorldSettings s;
  s.ocean = true;
  s.ocean_level = 2.0f;
  s.ocean_wind = wind;
  s.ocean_direction = 0.3f;
  return s;
}

TEST(OceanFft, MatchesAPlainInverseDft) {
  std::mt19937 random(7);
  std::uniform_real_distribution<float> value(-1.0f, 1.0f);
  for (int n : {2, 8, 64}) {
    SCOPED_TRACE(n);
    std::vector<std::complex<float>> in(n * 3);  // every third value, to check the stride
    for (auto& v : in) v = {value(random), value(random)};
    // The transform works in place, so the input is kept apart for the reference sum and for the
    // untouched values.
    std::vector<std::complex<float>> out = in;
    Ocean::Fft(out.data(), n, 3);
    for (int k = 0; k < n; ++k) {
      std::complex<double> sum = 0.0;
      // The exponent is positive and nothing divides by n, so this is the unscaled inverse: for n
      // = 2, out[3] must be in[0] - in[3]. Summing in double keeps the reference's own rounding
      // well below the tolerance.
      for (int j = 0; j < n; ++j) sum += std::complex<double>(in[j * 3]) * std::polar(1.0, 2.0 * M_PI * j * k / n);
      EXPECT_NEAR(out[k * 3].real(), sum.real(), 1e-4);
      EXPECT_NEAR(out[k * 3].imag(), sum.imag(), 1e-4);
      EXPECT_EQ(out[k * 3 + 1], in[k * 3 + 1]) << "values between the strided ones stay";
    }
  }
}

TEST(OceanSpectrum, IsTheSameEveryRunAndRebuildsOnlyWhenItsInputsChange) {
  Ocean a, b;
  a.Update(Sea(), 1.0);
  b.Update(Sea(), 1.0);
  EXPECT_EQ(a.h0, b.h0) << "the noise is hashed from each wave vector";
  EXPECT_EQ(a.data, b.data);
  Ocean calm, still;
  calm.Update(Sea(0.5f), 1.0);
  still.Update(Sea(0.0f), 1.0);
  EXPECT_EQ(calm.h0, still.h0) << "wind 0 is taken as 0.5 m/s";
  EXPECT_NE(calm.h0, a.h0);

  // The second update is 1 s after the first, so dt comes out near 1; that makes the 0 after the
  // rebuild below a real change.
  a.Update(Sea(), 2.0);
  EXPECT_GT(a.dt, 0.9f);
  WorldSettings choppier = Sea();
  choppier.ocean_choppiness = 1.5f;
  a.Update(choppier, 3.0);
  EXPECT_EQ(a.dt, 0.0f) << "a rebuilt spectrum starts with no previous step";
  EXPECT_EQ(a.choppy, 1.5f);
  // The step counter shows whether an update did any work, which the grids alone could not, since
  // the same time gives the same waves.
  const uint64_t steps = a.steps;
  a.Update(choppier, 3.0);
  EXPECT_EQ(a.steps, steps) << "the same time twice makes no step";
}

TEST(OceanSpectrum, ASettingThatIsNotFiniteKeepsTheWavesInUse) {
  Ocean ocean;
  ocean.Update(Sea(), 1.0);
  const std::vector<std::complex<float>> before = ocean.h0;
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (int field = 0; field < 5; ++field) {
    SCOPED_TRACE(field);
    WorldSettings s = Sea();
    // The pointers lead into this round's own settings, so exactly one field is bad each time: NaN
    // for even fields, infinity for odd ones.
    float* values[] = {&s.ocean_wind, &s.ocean_direction, &s.ocean_waves, &s.ocean_choppiness, &s.ocean_level};
    *values[field] = field % 2 ? inf : nan;
    // The times run from 2 to 6, so every round is a new step and not a repeated time that would
    // be skipped.
    ocean.Update(s, 2.0 + field);
    EXPECT_EQ(ocean.h0, before);
    EXPECT_EQ(ocean.level, 2.0f);
    EXPECT_TRUE(std::isfinite(ocean.HeightAt(3.0f, 4.0f)));
    // One sum covers all four parts: a NaN or an infinity in any of them leaves the sum not
    // finite.
    for (const glm::vec4& texel : ocean.data) ASSERT_TRUE(std::isfinite(texel.x + texel.y + texel.z + texel.w));
  }
  Ocean fresh;  // no spectrum yet: the defaults stand in
  WorldSettings s = Sea();
  s.ocean_wind = nan;
  fresh.Update(s, 1.0);
  EXPECT_EQ(fresh.wind, WorldSettings{}.ocean_wind);
}

TEST(OceanWaves, RepeatInTimeWrapInSpaceAndFoldOnlyWhereThereAreWaves) {
  Ocean zero, period;
  zero.Update(Sea(), 0.0);
  period.Update(Sea(), 100000.0);
  EXPECT_EQ(zero.data, period.data) << "t = 100000 s is t = 0";

  // cascade 2 (19 m): x = -0.001 lies between texel 63 and texel 0 of row 0
  const float texel = 19.0f / 64.0f, g = -0.001f / texel, t = g - std::floor(g);
  // The grid holds two vec4 per texel, cascade after cascade and row after row, hence the factor
  // 2. Here g is about -0.0034, its floor is -1 and t is about 0.9966, so the result is nearly all
  // texel 0 with 0.34% of texel 63. Truncating towards zero instead of flooring would give a
  // negative t.
  const glm::vec4 want = zero.data[(2 * 64 * 64 + 63) * 2] * (1.0f - t) + zero.data[(2 * 64 * 64 + 0) * 2] * t;
  const glm::vec4 got = zero.Sample(2, 0, -0.001f, 0.0f);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(got[k], want[k], 1e-6f);
  // Seven tiles one way and three the other test both signs. Near x = 3623 neighbouring floats lie
  // about 0.00024 m apart, so the two samples can't be expected to match exactly.
  const glm::vec4 far = zero.Sample(0, 1, 123.4f + 500.0f * 7, -56.7f - 500.0f * 3);
  const glm::vec4 near = zero.Sample(0, 1, 123.4f, -56.7f);
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(far[k], near[k], 1e-4f) << "the 500 m cascade tiles every 500 m";

  WorldSettings flat = Sea();
  flat.ocean_waves = 0.0f;
  Ocean calm;
  calm.Update(flat, 5.0);
  float most = 0.0f;
  // Stepping by 2 visits the first vec4 of each texel, whose w holds the folding. The absolute
  // value also catches a negative one on the flat sea.
  for (size_t i = 0; i < calm.data.size(); i += 2) most = std::max(most, std::fabs(calm.data[i].w));
  EXPECT_EQ(most, 0.0f) << "a flat sea doesn't fold";
  WorldSettings storm = Sea(20.0f);
  storm.ocean_choppiness = 2.0f;
  Ocean rough;
  rough.Update(storm, 5.0);
  most = 0.0f;
  for (size_t i = 0; i < rough.data.size(); i += 2) most = std::max(most, rough.data[i].w);
  EXPECT_GT(most, 0.05f) << "choppy waves fold somewhere";
  EXPECT_NEAR(calm.HeightAt(10, 10), 2.0f, 1e-6f) << "a flat sea is at its level";
}

TEST(OceanQueries, AnswerAsWithoutAnOceanWhenOffOrAskedAtStrangePositions) {
  Ocean ocean;
  WorldSettings off = Sea();
  off.ocean = false;
  ocean.Update(off, 1.0);
  EXPECT_EQ(ocean.HeightAt(0, 0), -1e9f);
  EXPECT_EQ(ocean.NormalAt(0, 0), glm::vec3(0, 1, 0));
  EXPECT_EQ(ocean.VelocityAt(0, 0), glm::vec3(0));
  ocean.Update(Sea(), 1.0);
  // Two updates give the ocean filled grids and a previous step, so there is something that could
  // leak into the answers once it is switched off.
  ocean.Update(Sea(), 1.1);
  ocean.Update(off, 1.2);
  EXPECT_EQ(ocean.HeightAt(0, 0), -1e9f) << "switched off: the grids stay but nothing answers";
  EXPECT_EQ(ocean.DisplacementAt(0, 0), glm::vec3(0));

  ocean.Update(Sea(), 1.3);
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  for (glm::vec2 p : {glm::vec2(nan, 0), glm::vec2(0, inf), glm::vec2(-inf, nan)}) {
    EXPECT_EQ(ocean.HeightAt(p.x, p.y), -1e9f);
    EXPECT_EQ(ocean.NormalAt(p.x, p.y), glm::vec3(0, 1, 0));
    EXPECT_EQ(ocean.VelocityAt(p.x, p.y), glm::vec3(0));
    EXPECT_EQ(ocean.Sample(0, 0, p.x, p.y), glm::vec4(0));
  }
  EXPECT_TRUE(std::isfinite(ocean.HeightAt(1e30f, -1e30f))) << "far away is still somewhere on the sea";
}

TEST(OceanQueries, HeightUndoesTheSidewaysMotionAndVelocityFollowsTheSteps) {
  Ocean ocean;
  WorldSettings s = Sea(12.0f);
  ocean.Update(s, 4.0);
  for (glm::vec2 p : {glm::vec2(3, 7), glm::vec2(-40, 12), glm::vec2(250, -310)}) {
    // the undisplaced point whose wave lands at p
    glm::vec2 q = p;
    // Fixed-point search: start at p, ask how far the wave there moves sideways, and step back
    // from p by that much. If the water at p moves 0.4 m along x, the next guess is p.x - 0.4.
    // HeightAt must agree with the point found here to 1e-5, so a different number of rounds there
    // can fail this test.
    for (int i = 0; i < 4; ++i) {
      const glm::vec3 d = ocean.DisplacementAt(q.x, q.y);
      q = p - glm::vec2(d.x, d.z);
    }
    const glm::vec3 d = ocean.DisplacementAt(q.x, q.y);
    EXPECT_NEAR(q.x + d.x, p.x, 0.05f);
    EXPECT_NEAR(q.y + d.z, p.y, 0.05f);
    EXPECT_NEAR(ocean.HeightAt(p.x, p.y), d.y + 2.0f, 1e-5f);
    const glm::vec3 n = ocean.NormalAt(p.x, p.y);
    EXPECT_NEAR(glm::length(n), 1.0f, 1e-5f);
    // An upward part above 0.5 keeps the normal within 60 degrees of vertical.
    EXPECT_GT(n.y, 0.5f);
  }
  EXPECT_EQ(ocean.VelocityAt(3, 7), glm::vec3(0)) << "no previous step yet";
  // This has to be read before the next update, which replaces the displacements.
  const glm::vec3 before = ocean.DisplacementAt(3, 7);
  ocean.Update(s, 4.05);
  const glm::vec3 v = ocean.VelocityAt(3, 7);
  // The velocity belongs to the undisplaced point (3, 7): its displacement now minus the one
  // before, over the 0.05 s between the updates. It is not searched for as the height is.
  const glm::vec3 want = (ocean.DisplacementAt(3, 7) - before) / 0.05f;
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(v[k], want[k], 1e-3f);
  EXPECT_GT(glm::length(v), 0.0f);
}

TEST(OceanMesh, CrowdsItsVerticesTowardsTheCentre) {
  // The test has no GL context, so the mesh must be built without GL objects.
  glObjectsEnabled = false;
  const int n = 16;
  const float extent = 200.0f;
  const std::shared_ptr<Mesh> mesh = Ocean::BuildMesh(n, extent);
  ASSERT_EQ(mesh->vertices.size(), size_t((n + 1) * (n + 1)));
  ASSERT_EQ(mesh->indices.size(), size_t(n * n * 6));
  const Vertex& corner = mesh->vertices[0];
  EXPECT_NEAR(corner.position.x, -extent, 1e-3f);
  EXPECT_NEAR(corner.position.z, -extent, 1e-3f);
  EXPECT_NEAR(mesh->vertices.back().position.x, extent, 1e-3f);
  // With n = 16 there are 17 vertices a row, so the middle one is 8 * 17 + 8 = 144 and the next
  // index is its neighbour along x.
  const Vertex& centre = mesh->vertices[(n / 2) * (n + 1) + n / 2];
  EXPECT_NEAR(centre.position.x, 0.0f, 1e-4f);
  const float central = mesh->vertices[(n / 2) * (n + 1) + n / 2 + 1].position.x - centre.position.x;
  EXPECT_NEAR(central, Ocean::SinhFalloff(n, extent), 1e-3f);
  const float outer = mesh->vertices[n].position.x - mesh->vertices[n - 1].position.x;
  EXPECT_GT(outer, central * 20.0f);
  EXPECT_EQ(centre.uv, glm::vec2(centre.position.x, centre.position.z));
  EXPECT_EQ(centre.normal, glm::vec3(0, 1, 0));
  EXPECT_EQ(centre.tangent, glm::vec4(1, 0, 0, 1));
  EXPECT_EQ(centre.lightmap_uv, glm::vec2(-1));
  // The first cell gives the triangles 0, 17, 1 and 1, 17, 18. Going along z before x makes both
  // face up.
  EXPECT_EQ((std::vector<uint32_t>(mesh->indices.begin(), mesh->indices.begin() + 6)),
            (std::vector<uint32_t>{0, uint32_t(n + 1), 1, 1, uint32_t(n + 1), uint32_t(n + 2)}));
}

}  // namespace
}  // namespace qs
