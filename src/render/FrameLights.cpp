/*
 * Turns the scene's light components into a sun, a list of GPU records and shadow requests, and
 * builds the view-projections for lamp shadow faces. A local light that passes its checks gets a
 * range, which both culls it against the frustum and sets its shadow key. A request refers to its
 * record by index, so the list must keep its order after gathering. The matrix functions hold no
 * state and share one near distance.
 */
#include "render/FrameLights.h"

#include "scene/LampLimits.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"

#include <algorithm>
#include <cmath>

#include <glm/ext/matrix_clip_space.hpp>
#include <glm/ext/matrix_transform.hpp>
#include <glm/geometric.hpp>
#include <glm/trigonometric.hpp>

namespace qs {
namespace {

constexpr float kFaceNear = 0.05f;

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

bool BoxInFrustum(const std::array<glm::vec4, 6>& planes, const glm::vec3& centre, float half) {
  for (const glm::vec4& p : planes) {
    const float reach = half * (std::abs(p.x) + std::abs(p.y) + std::abs(p.z));
    // Half 5 against a plane facing +x gives reach 5: a centre 4 behind the plane stays, one 6
    // behind is culled.
    if (glm::dot(glm::vec3(p), centre) + p.w < -reach) return false;
  }
  return true;
}

}  // namespace

float LightRange(float range, const glm::vec3& color, float cutoff) {
  if (range > 0.0f) return range;
  const float peak = std::max({color.r, color.g, color.b, 0.0f});
  // Solves peak / d² = cutoff for d: peak 4 and cutoff 0.01 give sqrt(400) = 20 m. A black lamp
  // still gets 1 m.
  return std::clamp(std::sqrt(peak / std::max(cutoff, 1e-9f)), 1.0f, 150.0f);
}

FrameLights GatherFrameLights(Scene& scene, const std::array<glm::vec4, 6>& frustum, const glm::vec3& cameraPosition,
                              bool shadows, float cutoff) {
  FrameLights out;
  scene.registry.View<Light, WorldTransform>().Each([&](Entity e, Light& light, WorldTransform& wt) {
    // Levels and scripts set these numbers; one bad lamp must not poison every pixel it reaches.
    if (!LampUsable(light)) return;
    const glm::vec3 axis(wt.world * glm::vec4(0.0f, 0.0f, -1.0f, 0.0f));
    // Normalising a zero axis would give NaN. Point lamps with a collapsed z axis are dropped here
    // too.
    if (!Finite(axis) || glm::dot(axis, axis) <= 0.0f) return;
    const glm::vec3 direction = glm::normalize(axis);
    if (light.kind == 0) {
      // The sun leaves before the position, range and frustum steps, and its colour skips
      // LampDivisor.
      if (out.sun.present) return;
      out.sun = {true, direction, LampPower(light), light.sun_angle, light.cast_shadows};
      return;
    }
    const glm::vec3 position(wt.world[3]);
    if (!Finite(position)) return;
    const bool area = light.kind == 3;
    const glm::vec3 color = LampPower(light) / LampDivisor(light);
    const float range = LightRange(light.range, color, cutoff);
    if (!BoxInFrustum(frustum, position, range)) return;
    GpuLight record;
    record.posRange = glm::vec4(position, range);
    record.color = glm::vec4(color, 0.0f);
    record.dir = glm::vec4(direction, 0.0f);
    if (area) {
      const glm::vec3 x(wt.world[0]);
      const glm::vec3 widthAxis = glm::dot(x, x) > 0.0f ? glm::normalize(x) : glm::vec3(1, 0, 0);
      record.params = glm::vec4(std::max(light.area_width * 0.5f, 0.001f), std::max(light.area_height * 0.5f, 0.001f),
                                -1.0f, 2.0f);
      record.axis = glm::vec4(widthAxis, light.disk ? 1.0f : 0.0f);
      out.area_lights = true;
    } else {
      record.params = glm::vec4(std::cos(light.outer_cone), std::cos(light.inner_cone), -1.0f,
                                light.kind == 2 ? 1.0f : 0.0f);
    }
    if (light.cast_shadows && shadows) {
      // The size is this record's index only because the push follows. A camera 10 m from a lamp
      // of range 15 gets key -5.
      out.requests.push_back({static_cast<uint32_t>(e), out.lights.size(), light.kind == 2, glm::distance(cameraPosition, position) - range,
                              light.outer_cone});
    }
    out.lights.push_back(record);
  });
  return out;
}

glm::mat4 SpotFaceMatrix(const glm::vec3& position, const glm::vec3& direction, float outer, float range) {
  // An outer angle of 30 degrees gives 64. The cap stays below 180, where the projection breaks
  // down.
  const float fov = std::min(glm::radians(170.0f), 2.0f * outer + glm::radians(4.0f));
  // lookAt needs an up vector that isn't parallel to the view, so steep lamps use x.
  const glm::vec3 up = std::abs(direction.y) > 0.99f ? glm::vec3(1, 0, 0) : glm::vec3(0, 1, 0);
  return glm::perspectiveRH_NO(fov, 1.0f, kFaceNear, range) * glm::lookAtRH(position, position + direction, up);
}

glm::mat4 CubeFaceMatrix(const glm::vec3& position, int face, float range) {
  static const glm::vec3 kDirection[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  static const glm::vec3 kUp[6] = {{0, -1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}, {0, -1, 0}, {0, -1, 0}};
  // About 90.7 degrees, so neighbouring faces overlap slightly at their edges.
  const float fov = 2.0f * std::atan(1.0117188f);
  return glm::perspectiveRH_NO(fov, 1.0f, kFaceNear, range) *
         glm::lookAtRH(position, position + kDirection[face], kUp[face]);
}

}  // namespace qs
