/*
 * Turns the scene's lamps into flat GpuLight records and, for OpenGL, puts them in a
 * shader-storage buffer. The upload builds the list afresh on each call and replaces the buffer's
 * whole contents, so nothing is carried over between calls except the buffer name the caller
 * holds.
 */
#include "render/GpuLights.h"

#include "app/core/GlLoader.h"
#include "scene/LampLimits.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

namespace qs {
namespace {

constexpr uint32_t kSun = 0, kSpot = 2, kArea = 3;
// The intensity at which a lamp's reach ends, and the reach's bounds in metres.
constexpr float kFaintest = 0.003f;
constexpr float kShortestReach = 1.0f, kLongestReach = 150.0f;

}  // namespace

std::vector<GpuLight> BuildGpuLights(Scene& scene) {
  std::vector<GpuLight> lights;
  scene.registry.View<Light, WorldTransform>().Each([&](Entity, Light& light, WorldTransform& wt) {
    if (light.kind == kSun || !LampUsable(light)) return;
    const glm::vec3 position(wt.world[3]);
    // A position that is NaN or infinite drops the lamp before a record is made.
    if (!std::isfinite(position.x) || !std::isfinite(position.y) || !std::isfinite(position.z)) return;
    GpuLight g;
    const glm::vec3 color = LampPower(light) / LampDivisor(light);
    float radius = light.range;
    // Written as a negation so that a NaN range also takes the derived reach.
    if (!(radius > 0.0f)) {
      const float peak = std::max(color.r, std::max(color.g, color.b));
      // Solves peak / reach² = 0.003 for the reach: a peak of 30 gives sqrt(10000) = 100 m, 300
      // gives about 316 and is cut to 150, and 0 is raised to 1.
      radius = std::clamp(std::sqrt(std::max(peak, 0.0f) / kFaintest), kShortestReach, kLongestReach);
    }
    g.posRange = glm::vec4(position, radius);
    g.color = glm::vec4(color, 0.0f);
    const glm::vec3 back(wt.world[2]);
    const float length = glm::length(back);
    // Dividing by the length removes the transform's scale; an axis scaled to zero would divide by
    // zero, so it gets -Z.
    g.dir = glm::vec4(length > 0.0f ? -back / length : glm::vec3(0.0f, 0.0f, -1.0f), 0.0f);
    const float type = light.kind == kArea ? 2.0f : light.kind == kSpot ? 1.0f : 0.0f;
    g.params = glm::vec4(std::cos(light.outer_cone), std::cos(light.inner_cone), -1.0f, type);
    g.axis = glm::vec4(0.0f);
    lights.push_back(g);
  });
  return lights;
}

int UploadGpuLightsGl(Scene& scene, uint32_t& buffer, std::vector<GpuLight>* built) {
  std::vector<GpuLight> lights = BuildGpuLights(scene);
  const int count = static_cast<int>(lights.size());
  if (buffer == 0) glGenBuffers(1, &buffer);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
  const GpuLight zero{};
  // With no lamps the buffer still gets one zeroed record, but the returned count stays 0.
  const GpuLight* data = lights.empty() ? &zero : lights.data();
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(std::max(count, 1) * sizeof(GpuLight)), data,
               GL_DYNAMIC_DRAW);
  // Moved only after glBufferData has copied from it, since `data` points into this list.
  if (built) *built = std::move(lights);
  return count;
}

}  // namespace qs
