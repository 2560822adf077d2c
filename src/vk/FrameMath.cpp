/*
 * Derives a frame's image sizes, jitter and environment key from its arguments alone, with no
 * state kept between calls. PyramidLevels builds on PyramidExtent, TaaJitter on Halton and
 * EnvironmentKey on PhysicalSky, so a change to one of these helpers also changes its caller's
 * result.
 */
#include "vk/FrameMath.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <glm/geometric.hpp>

#include "scene/WorldSettings.h"

namespace qs::vk {

float FrameRenderScale(float renderScale, bool temporal, bool vendorUpscaler) {
  if (!temporal) return 1.0f;
  float lowest = vendorUpscaler ? 1.0f / 3.0f : 0.5f;
  return std::clamp(renderScale, lowest, 1.0f);
}

Extent RenderExtent(Extent output, float scale) {
  // For example, 1921 at scale 0.5 is 960.5 and becomes 961.
  auto side = [scale](uint32_t v) { return std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(v * scale))); };
  return {side(output.width), side(output.height)};
}

std::vector<Extent> BloomChain(Extent output, int levels) {
  std::vector<Extent> chain;
  uint32_t w = std::max<uint32_t>(output.width / 2, 1), h = std::max<uint32_t>(output.height / 2, 1);
  while (w >= 8 && h >= 8 && static_cast<int>(chain.size()) < levels) {
    chain.push_back({w, h});
    // Only the width needs this test, as the loop condition catches the height. 1920x1080 starts
    // at 960x540 and ends at 15x8, seven levels if allowed.
    if (w < 16) break;  // the next level would fall under 8
    w /= 2;
    h /= 2;
  }
  return chain;
}

Extent PyramidExtent(Extent render) {
  auto floorPow2 = [](uint32_t v) {
    uint32_t p = 1;
    while (p * 2 <= v && p < (1u << 31)) p *= 2;
    return p;
  };
  return {floorPow2(std::max<uint32_t>(render.width, 1)), floorPow2(std::max<uint32_t>(render.height, 1))};
}

// 1920x1080 gives a 1024x1024 level 0 and so 11 levels, down to 1x1.
uint32_t PyramidLevels(Extent render) {
  Extent p = PyramidExtent(render);
  uint32_t side = std::max(p.width, p.height), levels = 1;
  while (side > 1) side >>= 1, ++levels;
  return levels;
}

// Mirrors the digits of index behind the point: index 3 in base 2 gives 0.5 + 0.25 = 0.75. The
// base must be at least 2, or the loop doesn't end.
float Halton(uint32_t index, uint32_t base) {
  float f = 1.0f, r = 0.0f;
  while (index > 0) {
    f /= static_cast<float>(base);
    r += f * static_cast<float>(index % base);
    index /= base;
  }
  return r;
}

glm::vec2 TaaJitter(uint64_t counter) {
  uint32_t i = static_cast<uint32_t>(counter % 8);
  // Starts at index 1 because index 0 gives 0 in both bases.
  return {Halton(i + 1, 2) - 0.5f, -(Halton(i + 1, 3) - 0.5f)};
}

bool PhysicalSky(const WorldSettings& s) { return s.sky_physical && s.sky_texture.empty(); }

std::string EnvironmentKey(const WorldSettings& s, const glm::vec3& sunDirection, const glm::vec3& sunLight) {
  char key[321];
  if (PhysicalSky(s)) {
    // A zero direction stays zero, since normalizing it would divide by zero.
    glm::vec3 d = glm::length(sunDirection) > 0.0f ? glm::normalize(sunDirection) : glm::vec3(0.0f);
    std::snprintf(key, sizeof key, "phys:%.3f,%.3f,%.3f|%.3f,%.3f,%.3f|%.2f,%.2f,%.2f,%.0f|%.2f,%.2f,%.2f", d.x, d.y,
                  d.z, sunLight.x, sunLight.y, sunLight.z, s.sky_air, s.sky_dust, s.sky_ozone, s.sky_altitude,
                  s.ground.x, s.ground.y, s.ground.z);
  } else {
    // The sun is left out, so moving it doesn't change this key.
    std::snprintf(key, sizeof key, "%s|%.3f,%.3f,%.3f|%.3f,%.3f,%.3f|%.3f,%.3f,%.3f", s.sky_texture.c_str(),
                  s.sky_zenith.x, s.sky_zenith.y, s.sky_zenith.z, s.sky_horizon.x, s.sky_horizon.y, s.sky_horizon.z,
                  s.ground.x, s.ground.y, s.ground.z);
  }
  return key;
}

std::vector<float> ResampleNearest(const float* rgb, int width, int height, int toWidth, int toHeight) {
  std::vector<float> out(static_cast<size_t>(toWidth) * toHeight * 3);
  for (int y = 0; y < toHeight; ++y) {
    // Samples at texel centres: 4 rows to 2 picks rows 1 and 3. The source sides must be at least
    // 1.
    int sy = std::min(static_cast<int>((y + 0.5) / toHeight * height), height - 1);
    for (int x = 0; x < toWidth; ++x) {
      int sx = std::min(static_cast<int>((x + 0.5) / toWidth * width), width - 1);
      const float* p = rgb + (static_cast<size_t>(sy) * width + sx) * 3;
      float* q = out.data() + (static_cast<size_t>(y) * toWidth + x) * 3;
      q[0] = p[0], q[1] = p[1], q[2] = p[2];
    }
  }
  return out;
}

}  // namespace qs::vk
