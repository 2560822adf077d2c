/*
 * Turns a colour temperature and a tint into RGB gains: a fitted black-body colour is divided by
 * the one at 6500 K, green is scaled by the tint, and the result is divided by its luminance.
 */
#include "render/WhiteBalance.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

namespace qs {

namespace {
// A black body's colour (0..1 per channel), the usual fit of the Planckian locus in sRGB.
glm::vec3 BlackBody(float kelvin) {
  const float t = std::clamp(kelvin, 1000.0f, 40000.0f) / 100.0f;
  float r, g, b;
  if (t <= 66.0f) {
    r = 255.0f;
    g = 99.4708025861f * std::log(t) - 161.1195681661f;
    b = t <= 19.0f ? 0.0f : 138.5177312231f * std::log(t - 10.0f) - 305.0447927307f;
  } else {
    r = 329.698727446f * std::pow(t - 60.0f, -0.1332047592f);
    g = 288.1221695283f * std::pow(t - 60.0f, -0.0755148492f);
    b = 255.0f;
  }
  // The floor keeps every channel above zero; at 1900 K and below the fit gives blue as exactly 0.
  return glm::clamp(glm::vec3(r, g, b) / 255.0f, glm::vec3(0.001f), glm::vec3(1.0f));
}
}  // namespace

glm::vec3 WhiteBalanceGains(float kelvin, float tint) {
  glm::vec3 gains = BlackBody(kelvin) / BlackBody(6500.0f);
  // Tint 100 scales green by 0.8, tint -100 by 1.2.
  gains.g *= 1.0f - std::clamp(tint, -100.0f, 100.0f) * 0.002f;
  const float luminance = glm::dot(gains, glm::vec3(0.2126f, 0.7152f, 0.0722f));
  return gains / std::max(luminance, 1e-4f);
}

}  // namespace qs
