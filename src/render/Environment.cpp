/*
 * Turns sky settings and environment images into directions, colours and ambient light
 * coefficients. UVToDir and DirToUV share one mapping with +Y up, and ProjectEnvironmentSh repeats
 * the same angles inline, so a change to the mapping has to be made in all three. SkyTint blends a
 * plain gradient, while SunTransmittance marches a ray through a spherical atmosphere. The
 * functions keep no state between calls.
 */
#include "render/Environment.h"

#include <algorithm>
#include <cmath>

#include "scene/WorldSettings.h"

namespace qs {

namespace {
constexpr float kPi = 3.1415927f;

// The nine real spherical harmonics of bands 0 to 2 for a unit direction. The order matters:
// ProjectEnvironmentSh picks the band's factor by index, 0, then 1 to 3, then 4 to 8.
void Basis(float x, float y, float z, float out[9]) {
  out[0] = 0.282095f;
  out[1] = 0.488603f * y;
  out[2] = 0.488603f * z;
  out[3] = 0.488603f * x;
  out[4] = 1.092548f * x * y;
  out[5] = 1.092548f * y * z;
  out[6] = 0.315392f * (3.0f * z * z - 1.0f);
  out[7] = 1.092548f * x * z;
  out[8] = 0.546274f * (x * x - y * y);
}
}  // namespace

glm::vec3 Environment::UVToDir(float u, float v) {
  float phi = (0.5f - u) * 2.0f * kPi;
  float theta = ((1.0f - v) - 0.5f) * kPi;
  return {std::cos(phi) * std::cos(theta), std::sin(theta), -std::sin(phi) * std::cos(theta)};
}

glm::vec2 Environment::DirToUV(const glm::vec3& e) {
  // Swaps to a frame with z up, where atan2 gives back the phi and theta of UVToDir.
  glm::vec3 b(e.x, -e.z, e.y);
  float u = -std::atan2(b.y, b.x) / (2.0f * kPi) + 0.5f;
  float v = std::atan2(b.z, std::sqrt(b.x * b.x + b.y * b.y)) / kPi + 0.5f;
  return {u, 1.0f - v};
}

glm::vec3 SkyTint(const WorldSettings& s, const glm::vec3& d) {
  float y = d.y;
  if (y >= 0.0f) {
    float b = std::pow(y, 0.6f);
    return b * s.sky_zenith + (1.0f - b) * s.sky_horizon;
  }
  // The ground colour is reached in full at y = -0.25; at y = -0.0625 the blend is half and half.
  float b = std::sqrt(std::min(1.0f, -4.0f * y));
  return (1.0f - b) * s.sky_horizon + b * s.ground;
}

glm::vec3 SunTransmittance(const WorldSettings& s, const glm::vec3& towardsSun) {
  constexpr double kGround = 6360000.0, kTop = 6460000.0;
  // At least 1 m above the ground sphere, so that the ray starts outside it and the hit test below
  // holds.
  const double r0 = std::max(1.0, static_cast<double>(s.sky_altitude)) + kGround;
  const double length = std::sqrt(double(towardsSun.x) * towardsSun.x + double(towardsSun.y) * towardsSun.y +
                                  double(towardsSun.z) * towardsSun.z);
  if (!(length > 0.0)) return glm::vec3(0.0f);
  const double dx = towardsSun.x / length, dy = towardsSun.y / length, dz = towardsSun.z / length;
  const double h = r0 * dy;
  // Discriminant of the ray against the ground sphere. The planet blocks the sun only if the
  // nearer root, -h - sqrt(ground), lies ahead of the start.
  const double ground = h * h - (r0 * r0 - kGround * kGround);
  if (ground >= 0.0 && -h - std::sqrt(ground) > 0.0) return glm::vec3(0.0f);
  const double top = std::sqrt(std::max(0.0, h * h - (r0 * r0 - kTop * kTop))) - h;
  const double step = top / 32.0;
  const double kR[3] = {5.802e-6, 1.3558e-5, 3.31e-5}, kO[3] = {6.5e-7, 1.881e-6, 8.5e-8};
  double depth[3] = {0.0, 0.0, 0.0};
  for (int i = 0; i < 32; ++i) {
    // Samples the middle of each of the 32 steps; density falls with height z, except ozone, which
    // peaks at 25 km and is gone 15 km to either side.
    const double t = (i + 0.5) * step;
    const double px = dx * t, py = r0 + dy * t, pz = dz * t;
    const double z = std::sqrt(px * px + py * py + pz * pz) - kGround;
    const double rayleigh = std::exp(-z / 8000.0), mie = std::exp(-z / 1200.0);
    const double ozone = std::max(0.0, 1.0 - std::fabs(z - 25000.0) / 15000.0);
    for (int ch = 0; ch < 3; ++ch)
      depth[ch] += (s.sky_air * kR[ch] * rayleigh + s.sky_dust * 4.4e-6 * mie + s.sky_ozone * kO[ch] * ozone) * step;
  }
  return {static_cast<float>(std::exp(-depth[0])), static_cast<float>(std::exp(-depth[1])),
          static_cast<float>(std::exp(-depth[2]))};
}

void ProjectEnvironmentSh(const float* rgb, int width, int height, Sh9& out) {
  out.c.fill(0.0f);
  if (!rgb || width < 1 || height < 1) return;
  // Skips texels in wide images: a width of 2048 gives a stride of 8, so 256 columns are read.
  const int stride = std::max(1, width / 256);
  double sums[27] = {};
  double total = 0.0;
  float basis[9];
  for (int r = 0; r < height; r += stride) {
    float theta = (1.0f - (r + 0.5f) / height - 0.5f) * kPi;
    float w = std::cos(theta), y = std::sin(theta);
    for (int j = 0; j < width; j += stride) {
      float phi = (0.5f - (j + 0.5f) / width) * 2.0f * kPi;
      float x = std::cos(phi) * w, z = -std::sin(phi) * w;
      const float* p = rgb + (static_cast<size_t>(r) * width + j) * 3;
      Basis(x, y, z, basis);
      for (int k = 0; k < 9; ++k)
        for (int ch = 0; ch < 3; ++ch) sums[k * 3 + ch] += std::min(p[ch], 64.0f) * basis[k] * w;
      total += w;
    }
  }
  if (total <= 0.0) return;
  // Scales the summed weights to the full sphere's 4 pi, whatever the stride.
  const double area = 4.0 * kPi / total;
  for (int k = 0; k < 9; ++k) {
    // Convolution with the cosine lobe, divided by pi: 1, 2/3 and 1/4 for bands 0, 1 and 2.
    double lobe = k == 0 ? 1.0 : k < 4 ? (2.0 * kPi / 3.0) / kPi : (kPi / 4.0) / kPi;
    for (int ch = 0; ch < 3; ++ch) out.c[k * 3 + ch] = static_cast<float>(sums[k * 3 + ch] * area * lobe);
  }
}

}  // namespace qs
