// The lamp rule shared by the renderers and the importer.
#include "scene/LampLimits.h"

#include <algorithm>
#include <cmath>

#include <glm/common.hpp>

#include "scene/SceneComponents.h"

namespace qs {

namespace {

// The three lamp functions build on each other: LampPower clamps to MaxLampIntensity, which takes
// its ceiling from LampDivisor, so a change to the divisor moves both limits.
constexpr float kPi = 3.14159265358979f;

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

}  // namespace

bool LampUsable(const Light& light) {
  return Finite(light.color) && std::isfinite(light.intensity) && std::isfinite(light.range) &&
         std::isfinite(light.inner_cone) && std::isfinite(light.outer_cone) && std::isfinite(light.area_width) &&
         std::isfinite(light.area_height) && std::isfinite(light.sun_angle);
}

float LampDivisor(const Light& light) {
  if (light.kind == 0) return 1.0f;
  return light.kind == 3 ? kPi : 4.0f * kPi;
}

float MaxLampIntensity(const Light& light) {
  const glm::vec3 color = glm::max(light.color, glm::vec3(0.0f));
  const float brightest = std::max({color.r, color.g, color.b});
  // The negated test sends black here, where dividing by the brightest channel would be a division
  // by zero.
  if (!(brightest > 0.0f)) return kMaxLampRadiance * LampDivisor(light);
  // A sun whose brightest channel is 2 gets 65504 * 1 / 2 = 32752.
  return kMaxLampRadiance * LampDivisor(light) / brightest;
}

glm::vec3 LampPower(const Light& light) {
  const float intensity = std::clamp(light.intensity, 0.0f, MaxLampIntensity(light));
  return glm::max(light.color, glm::vec3(0.0f)) * intensity;
}

}  // namespace qs
