// The cloud tile, parameters, drift and the CPU twins of clouds.glsl's column and shadow.
#include "render/Clouds.h"

#include "scene/Texture.h"
#include "scene/WorldSettings.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace qs {
namespace {

// Metres one tile covers at cloud scale 1.
constexpr float kRepeatMetres = 8000.0f;

// The floor keeps the repeat at 80 m or more, so its inverse stays finite for a zero or negative
// scale.
float RepeatMetres(float scale) { return std::max(0.01f, scale) * kRepeatMetres; }

float Smoothstep(float edge0, float edge1, float x) {
  const float t = std::clamp((x - edge0) / (edge1 - edge0), 0.0f, 1.0f);
  return t * t * (3.0f - 2.0f * t);
}

// C++'s % keeps the sign of a, so -1 % 4 is -1; adding n and reducing again gives 3.
int PositiveModulo(int a, int n) { return ((a % n) + n) % n; }

// pcg3d's first component after its second round, scaled to [0, 1).
float Lattice(int i, int j, int period, uint32_t seed) {
  // Wrapping the coordinates before hashing is what makes the noise tile: column `period` hashes
  // the same as column 0. The unsigned arithmetic wraps on overflow by design of the hash.
  uint32_t x = static_cast<uint32_t>(PositiveModulo(i, period)) * 1664525u + 1013904223u;
  uint32_t y = static_cast<uint32_t>(PositiveModulo(j, period)) * 1664525u + 1013904223u;
  uint32_t z = seed * 1664525u + 1013904223u;
  x += y * z;
  y += z * x;
  z += x * y;
  x ^= x >> 16;
  y ^= y >> 16;
  z ^= z >> 16;
  x += y * z;
  // Keeps the top 24 bits, which a float holds exactly, so the result can't round up to 1.
  return static_cast<float>(x >> 8) / 16777216.0f;
}

float CoverTexel(const std::vector<uint8_t>& tile, int x, int y) {
  // Masking with 255 wraps coordinates one step outside the tile (-1 becomes 255, 256 becomes 0)
  // and relies on a tile size of 256.
  const uint8_t* t = &tile[(static_cast<size_t>(y & 255) * kCloudTileSize + (x & 255)) * 4];
  return static_cast<float>(t[0] * 256 + t[3]) / 65535.0f;
}

}  // namespace

int CloudModeFor(const WorldSettings& s, bool forceLayer) {
  const int mode = std::clamp(s.cloud_mode, 0, 2);
  // Written as a negated comparison so that a NaN cover counts as no clouds.
  if (mode == 0 || !(s.cloud_cover > 0.0f)) return 0;
  return forceLayer ? 2 : mode;
}

CloudUniforms MakeCloudUniforms(const WorldSettings& s, bool forceLayer, uint64_t frameIndex, uint32_t textureIndex) {
  CloudUniforms u;
  u.cover = std::clamp(s.cloud_cover, 0.0f, 1.0f);
  u.bottom = s.cloud_altitude;
  u.thickness = std::max(10.0f, s.cloud_thickness);
  u.extinction = std::max(0.0f, s.cloud_density) * 0.02f;
  u.drift_x = s.cloud_offset.x;
  u.drift_z = s.cloud_offset.y;
  u.mode = static_cast<float>(CloudModeFor(s, forceLayer));
  u.inverse_repeat = 1.0f / RepeatMetres(s.cloud_scale);
  // The frame index is reduced while still an integer; a large 64-bit count would lose its low
  // bits as a float.
  u.jitter_seed = static_cast<float>(frameIndex % 64);
  u.shadow_strength = std::clamp(s.cloud_shadows, 0.0f, 1.0f);
  u.detail = std::clamp(s.cloud_detail, 0.0f, 1.0f);
  u.texture_index = static_cast<float>(textureIndex);
  return u;
}

void AdvanceClouds(WorldSettings& s, float dt) {
  if (std::clamp(s.cloud_mode, 0, 2) == 0) return;
  s.cloud_offset += dt * s.cloud_wind;
  // Four repeats, so the detail noise drifting 1.25 times as fast wraps seamlessly too.
  const float period = RepeatMetres(s.cloud_scale) * 4.0f;
  // At scale 1 the period is 32000 m, so a drift of -32010 becomes -10: copysign makes the
  // subtraction move either sign towards 0. Over that distance the detail noise passes 4 x 1.25 =
  // 5 whole repeats. Only one period is taken off per call.
  for (int k = 0; k < 2; ++k) {
    float& drift = s.cloud_offset[k];
    if (std::abs(drift) > period) drift -= std::copysign(period, drift);
  }
}

// Blends the four lattice values around the texel's centre with smoothed weights. With period 4 a
// lattice cell is 64 texels wide, so x = 255 gives u = 3.99 and blends columns 3 and 4; Lattice
// wraps 4 to 0, which joins the tile's edges.
float TileNoise(int x, int y, int period, uint32_t seed) {
  const float cellTexels = static_cast<float>(kCloudTileSize) / static_cast<float>(period);
  const float u = (static_cast<float>(x) + 0.5f) / cellTexels;
  const float v = (static_cast<float>(y) + 0.5f) / cellTexels;
  const int cx = static_cast<int>(std::floor(u));
  const int cy = static_cast<int>(std::floor(v));
  const float fx = u - static_cast<float>(cx), fy = v - static_cast<float>(cy);
  const float sx = fx * fx * (3.0f - 2.0f * fx), sy = fy * fy * (3.0f - 2.0f * fy);
  const float a = Lattice(cx, cy, period, seed), b = Lattice(cx + 1, cy, period, seed);
  const float c = Lattice(cx, cy + 1, period, seed), d = Lattice(cx + 1, cy + 1, period, seed);
  const float bottom = a + (b - a) * sx, top = c + (d - c) * sx;
  return bottom + (top - bottom) * sy;
}

std::vector<float> CloudNoiseField(const std::vector<int>& periods, uint32_t seed, bool ridged) {
  constexpr size_t kTexels = static_cast<size_t>(kCloudTileSize) * kCloudTileSize;
  std::vector<float> field(kTexels);
  for (int y = 0; y < kCloudTileSize; ++y) {
    for (int x = 0; x < kCloudTileSize; ++x) {
      float sum = 0.0f, weights = 0.0f, w = 1.0f;
      uint32_t octaveSeed = seed;
      for (int period : periods) {
        const float n = TileNoise(x, y, period, octaveSeed);
        // Ridged noise peaks where n is 0.5 and falls to 0 at both ends: n = 0.25 and n = 0.75
        // both give 0.5.
        sum += w * (ridged ? 1.0f - std::abs(2.0f * n - 1.0f) : n);
        weights += w;
        w *= 0.5f;
        octaveSeed += 1;
      }
      // Dividing by the summed weights keeps the range whatever the octave count; an empty period
      // list gives 0.
      field[static_cast<size_t>(y) * kCloudTileSize + x] = weights > 0.0f ? sum / weights : 0.0f;
    }
  }
  // Rank equalisation: the k-th smallest becomes (k + 0.5) / texels, ties kept in texel order.
  std::vector<uint32_t> order(kTexels);
  std::iota(order.begin(), order.end(), 0u);
  // order[k] is the texel holding the k-th smallest value. Because the ranks spread evenly, about
  // 40 % of the texels lie above 1 - 0.4, so a cover setting acts as a share of the sky.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return field[a] < field[b]; });
  std::vector<float> ranked(kTexels);
  for (size_t k = 0; k < kTexels; ++k) ranked[order[k]] = (static_cast<float>(k) + 0.5f) / static_cast<float>(kTexels);
  return ranked;
}

std::vector<uint8_t> BuildCloudNoiseTile() {
  const std::vector<float> a = CloudNoiseField({4, 8, 16, 32, 64}, 11, false);
  const std::vector<float> b = CloudNoiseField({16, 32, 64}, 37, true);
  const std::vector<float> c = CloudNoiseField({8, 16, 32, 64}, 71, true);
  std::vector<uint8_t> tile(a.size() * 4);
  for (size_t i = 0; i < a.size(); ++i) {
    // Cover is split over two bytes for finer steps than 8 bits allow: 0.5 rounds to 32768, stored
    // as 128 in red and 0 in alpha. CoverTexel joins them again.
    const long cover = std::clamp(std::lround(65535.0f * a[i]), 0L, 65535L);
    tile[i * 4 + 0] = static_cast<uint8_t>(cover >> 8);
    tile[i * 4 + 1] = static_cast<uint8_t>(std::clamp(std::lround(255.0f * b[i]), 0L, 255L));
    tile[i * 4 + 2] = static_cast<uint8_t>(std::clamp(std::lround(255.0f * c[i]), 0L, 255L));
    tile[i * 4 + 3] = static_cast<uint8_t>(cover & 255);
  }
  return tile;
}

const std::vector<uint8_t>& CloudNoiseTile() {
  static const std::vector<uint8_t> tile = BuildCloudNoiseTile();  // a thread-safe first use
  return tile;
}

std::shared_ptr<Texture> MakeCloudNoiseTexture() {
  return Texture::FromRgba8(CloudNoiseTile().data(), kCloudTileSize, kCloudTileSize, false);
}

float CloudCoverAt(const WorldSettings& s, float x, float z) {
  const CloudUniforms u = MakeCloudUniforms(s, false, 0, 0);
  const auto frac = [](float v) { return v - std::floor(v); };
  // Subtracting half a texel puts the samples at texel centres. The result runs from -0.5 to
  // 255.5, so x0 can be -1 and x0 + 1 can be 256; CoverTexel wraps both.
  const float tu = frac((x + u.drift_x) * u.inverse_repeat) * kCloudTileSize - 0.5f;
  const float tv = frac((z + u.drift_z) * u.inverse_repeat) * kCloudTileSize - 0.5f;
  const int x0 = static_cast<int>(std::floor(tu)), y0 = static_cast<int>(std::floor(tv));
  const float fx = tu - static_cast<float>(x0), fy = tv - static_cast<float>(y0);
  const std::vector<uint8_t>& tile = CloudNoiseTile();
  const float bottom = CoverTexel(tile, x0, y0) * (1.0f - fx) + CoverTexel(tile, x0 + 1, y0) * fx;
  const float top = CoverTexel(tile, x0, y0 + 1) * (1.0f - fx) + CoverTexel(tile, x0 + 1, y0 + 1) * fx;
  const float n = bottom * (1.0f - fy) + top * fy;
  // Cover slides the threshold: at 0.5 the ramp runs from 0.5 to 0.8, so n = 0.65 gives 0.5. At
  // cover 0 it starts at 1, which n can't exceed, and the result is 0. The cloud mode isn't looked
  // at here.
  return Smoothstep(1.0f - u.cover, 1.3f - u.cover, n);
}

float CloudShadowAt(const WorldSettings& s, const glm::vec3& p, const glm::vec3& towardSun) {
  // The lower limit on the sun's height also keeps the division for `reach` from blowing up.
  if (CloudModeFor(s, false) == 0 || towardSun.y <= 0.02f) return 1.0f;
  const CloudUniforms u = MakeCloudUniforms(s, false, 0, 0);
  const float mid = u.bottom + u.thickness * 0.25f;
  if (p.y > mid) return 1.0f;
  // Follows the sun direction up to a plane a quarter into the layer and samples cover there: a
  // 1600 m climb with towardSun.y = 0.5 gives a reach of 3200.
  const float reach = (mid - p.y) / towardSun.y;
  const float tau = CloudCoverAt(s, p.x + towardSun.x * reach, p.z + towardSun.z * reach) * u.thickness *
                    u.extinction * 0.6f;
  // Exponential absorption, weakened by the shadow strength. Cover 0.5, thickness 400 and
  // extinction 0.02 give tau = 2.4 and exp(-tau) = 0.09; at strength 0.5 about 0.55 of the light
  // remains.
  return 1.0f + (std::exp(-tau) - 1.0f) * u.shadow_strength;
}

}  // namespace qs
