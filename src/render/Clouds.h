// The level's cloud layer: one procedural 256 x 256 noise tile and three vec4s of parameters that
// both renderers' sky shaders march (clouds.glsl), that the lit shaders shade sunlight with, and that
// scripts ask at a point through the CPU twins of the shader functions. The drift offsets live in
// the level's settings and move once a frame.
//
// The tile is built once per process on first use (thread-safe) and kept; everything else runs on
// the main thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/vec3.hpp>

namespace qs {

struct WorldSettings;
struct Texture;

// The shaders' CLOUDS0..CLOUDS2 (OpenGL "uClouds[3]", Vulkan clouds0..clouds2).
struct CloudUniforms {
  float cover = 0.0f;            // 0..1
  float bottom = 0.0f;           // metres, y up
  float thickness = 10.0f;       // at least 10
  float extinction = 0.0f;       // per metre
  float drift_x = 0.0f;          // metres
  float drift_z = 0.0f;
  float mode = 0.0f;             // 0 off, 1 raymarched, 2 one flat layer
  float inverse_repeat = 0.0f;   // 1 / metres the noise repeats over
  float jitter_seed = 0.0f;      // frame index modulo 64
  float shadow_strength = 0.0f;  // 0..1
  float detail = 0.0f;           // 0..1
  float texture_index = 0.0f;    // the noise texture's bindless index (Vulkan); 0 on OpenGL

  const float* Data() const { return &cover; }
};
static_assert(sizeof(CloudUniforms) == 48);
static_assert(offsetof(CloudUniforms, drift_x) == 16);
static_assert(offsetof(CloudUniforms, jitter_seed) == 32);
static_assert(offsetof(CloudUniforms, texture_index) == 44);

constexpr int kCloudTileSize = 256;

// The effective mode: 0 when the level's mode is 0 or its cover is at most 0; else 2 when
// forceLayer (lean shading has only the flat layer), else the level's mode clamped to 0..2.
int CloudModeFor(const WorldSettings& settings, bool forceLayer);
// The frame's cloud parameters for the settings.
CloudUniforms MakeCloudUniforms(const WorldSettings& settings, bool forceLayer, uint64_t frameIndex,
                                uint32_t textureIndex);
// Moves the drift offsets by the cloud wind over dt seconds, wrapping a drift past four noise repeats
// back towards 0 so the noise stays seamless. Nothing without clouds.
void AdvanceClouds(WorldSettings& settings, float dt);

// Value noise of the tile at texel (x, y) with `period` lattice cells across it; wraps every period.
float TileNoise(int x, int y, int period, uint32_t seed);
// A 256 x 256 field of octaves of TileNoise (ridged: folded about 0.5), rank-equalised so its values
// spread evenly over (0, 1).
std::vector<float> CloudNoiseField(const std::vector<int>& periods, uint32_t seed, bool ridged);
// The tile's RGBA8 texels, rows in order: 16-bit cover in red (high byte) and alpha, two detail
// noises in green and blue.
std::vector<uint8_t> BuildCloudNoiseTile();
// The process's tile, built by the first call from any thread.
const std::vector<uint8_t>& CloudNoiseTile();
// A texture of the tile (linear colour, mipmapped, repeating); null when no texture can be made.
std::shared_ptr<Texture> MakeCloudNoiseTexture();

// How high the cloud over (x, z) reaches as a part of the layer's thickness, 0..1 (clouds.glsl's
// CloudColumn).
float CloudCoverAt(const WorldSettings& settings, float x, float z);
// The part of sunlight that reaches `point` through the clouds, 0..1; 1 without clouds, with the sun
// at most 0.02 up, or above the layer's lower quarter (clouds.glsl's CloudShadow).
float CloudShadowAt(const WorldSettings& settings, const glm::vec3& point, const glm::vec3& towardSun);

}  // namespace qs
