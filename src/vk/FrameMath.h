// The frame's sizing and keying rules as pure functions: the render extent, the bloom chain, the
// depth pyramid's size, the TAA jitter, the environment key and the sky image's resampling.
// Any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace qs {
struct WorldSettings;
}

namespace qs::vk {

struct Extent {
  uint32_t width = 0, height = 0;
  bool operator==(const Extent& o) const { return width == o.width && height == o.height; }
};

// The scale the scene is drawn at: render_scale clamped to 1/3..1 (vendor upscaler) or 0.5..1
// when temporal, else 1.
float FrameRenderScale(float renderScale, bool temporal, bool vendorUpscaler);
// Output size times the scale, rounded half away from zero, at least 1 on each side.
Extent RenderExtent(Extent output, float scale);
// The bloom down chain for an output size and the configured level count (the up chain is one
// shorter, image i the size of down level i); empty under 16 pixels on a side.
std::vector<Extent> BloomChain(Extent output, int levels);
// A depth pyramid's level 0 (largest powers of two not above each side) and its level count.
Extent PyramidExtent(Extent render);
uint32_t PyramidLevels(Extent render);
// Halton radical inverse of index in base.
float Halton(uint32_t index, uint32_t base);
// TAA's jitter in pixels for the jitter counter (the 8-phase sequence).
glm::vec2 TaaJitter(uint64_t counter);
// What the environment map is made from; equal keys mean the map stays.
std::string EnvironmentKey(const WorldSettings& settings, const glm::vec3& sunDirection, const glm::vec3& sunLight);
// Whether the settings ask for the physical sky (a sky image wins over it).
bool PhysicalSky(const WorldSettings& settings);
// An RGB float image resampled to width x height by nearest texels (texel centres).
std::vector<float> ResampleNearest(const float* rgb, int width, int height, int toWidth, int toHeight);

}  // namespace qs::vk
