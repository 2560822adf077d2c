// The probe volume's rules on the Vulkan side that need no device: this frame's parameters, the
// slice's walk over the grid with its sweeps, and the frame block's GI values.
#include <gtest/gtest.h>

#include <cmath>

#include <glm/geometric.hpp>

#include "vk/VkGi.h"

namespace qs::vk::test {
namespace {

GiState Volume(int total, int perFrame) {
  GiState gi;
  gi.allocated = true;
  gi.grid.total = total;
  gi.grid.counts = glm::ivec3(total, 1, 1);
  gi.grid.spacing = glm::vec3(2.0f, 1.0f, 2.0f);
  gi.grid.origin = glm::vec3(-3.0f, 0.5f, 1.0f);
  gi.grid.columns = std::min(total, 128);
  gi.grid.irradiance_size = glm::ivec2(gi.grid.columns * 10, 10);
  gi.grid.distance_size = glm::ivec2(gi.grid.columns * 18, 18);
  gi.probesPerFrame = perFrame;
  return gi;
}

TEST(GiVolume, TheSliceWalksTheGridAndCountsSweeps) {
  // 4000 probes, 1536 a frame: 0, 1536, 3072, then wrapped to 608 (one sweep), 2144, 3680, 1216 ...
  GiState gi = Volume(4000, 1536);
  const int firsts[] = {1536, 3072, 608, 2144, 3680, 1216};
  const int sweeps[] = {0, 0, 1, 1, 1, 2};
  for (int i = 0; i < 6; ++i) {
    AdvanceGiSlice(gi);
    EXPECT_EQ(gi.firstProbe, firsts[i]) << i;
    EXPECT_EQ(gi.sweeps, sweeps[i]) << i;
    EXPECT_EQ(gi.frame, uint32_t(i + 1));
  }
  // a grid updated whole every frame sweeps every frame
  GiState whole = Volume(300, 300);
  for (int i = 0; i < 3; ++i) AdvanceGiSlice(whole);
  EXPECT_EQ(whole.firstProbe, 0);
  EXPECT_EQ(whole.sweeps, 3);
}

TEST(GiVolume, ParametersFollowTheGridAndTheSweeps) {
  GiState gi = Volume(4000, 1536);
  gi.firstProbe = 608;
  gi.frame = 5;
  for (const auto& [sweeps, hysteresis] : {std::pair{0, 0.0f}, {7, 0.0f}, {8, 0.97f}, {30, 0.97f}}) {
    gi.sweeps = sweeps;
    const RtParams p = GiParams(gi, true, 3, 2);
    EXPECT_FLOAT_EQ(p.uHysteresis, hysteresis) << sweeps;
  }
  const RtParams p = GiParams(gi, false, 3, 2);
  EXPECT_FLOAT_EQ(p.uMaxDistance, 1.5f * 3.0f) << "1.5 x |(2, 1, 2)|";
  EXPECT_EQ(p.uFrame, 5u);
  EXPECT_EQ(p.uFirstProbe, 608);
  EXPECT_EQ(p.uProbeCount, 4000);
  EXPECT_EQ(p.uProbesPerFrame, 1536);
  EXPECT_EQ(p.uRaysPerProbe, 128);
  EXPECT_EQ(p.uRelocate, 0);
  EXPECT_EQ(GiParams(gi, true, 3, 2).uRelocate, 1);
  EXPECT_EQ(p.uRtInstanceCount, 3);
  EXPECT_EQ(p.uLightCount, 2);
  EXPECT_EQ(p.uDdgi, 1);
  EXPECT_EQ(p.uDdgiCounts, glm::ivec3(4000, 1, 1));
  EXPECT_EQ(p.uDdgiColumns, 128);
  EXPECT_EQ(p.uDdgiIrrSize, glm::vec2(1280.0f, 10.0f));
  EXPECT_EQ(p.uDdgiDistSize, glm::vec2(2304.0f, 18.0f));
  EXPECT_EQ(p.uDdgiOrigin, gi.grid.origin);
  // the rays' turn is this frame's rotation, a rotation with the last column (0, 0, 0, 1)
  const glm::mat3 turn(p.uRayRotation);
  EXPECT_NEAR(glm::determinant(turn), 1.0f, 1e-4f);
  EXPECT_EQ(p.uRayRotation[3], glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
  gi.frame = 6;
  EXPECT_NE(GiParams(gi, true, 3, 2).uRayRotation, p.uRayRotation) << "the rays turn every frame";
}

TEST(GiVolume, TheFrameBlockCarriesTheGridAndWhetherItLights) {
  const GiState gi = Volume(200, 200);
  GpuFrameBlock block{};
  FillGiFrameBlock(block, gi, true);
  EXPECT_EQ(block.ddgiOrigin, glm::vec4(-3.0f, 0.5f, 1.0f, 1.0f));
  EXPECT_EQ(block.ddgiSpacing, glm::vec4(2.0f, 1.0f, 2.0f, 128.0f));
  EXPECT_EQ(glm::ivec3(block.ddgiCounts), glm::ivec3(200, 1, 1));
  EXPECT_EQ(block.ddgiSizes, glm::vec4(1280.0f, 10.0f, 2304.0f, 18.0f));
  FillGiFrameBlock(block, gi, false);
  EXPECT_EQ(block.ddgiOrigin.w, 0.0f);
}

}  // namespace
}  // namespace qs::vk::test
