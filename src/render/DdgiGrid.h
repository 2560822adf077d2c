// The probe volume's grid arithmetic that both renderers' probe GI share: fitting a grid of at
// most a given number of probes over the level's box, when a moved box asks for a new fit, and the
// per-frame turn of the probes' ray pattern. Pure functions; any thread.
#pragma once

#include <cstdint>

#include <glm/mat3x3.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace qs {

class RayScene;

struct DdgiGrid {
  glm::vec3 origin{0.0f};   // probe (0, 0, 0): the fitted box's lower corner
  glm::vec3 spacing{1.0f};  // between neighbouring probes, per axis
  glm::ivec3 counts{0};     // probes per axis, at least 2 each once fitted
  int32_t total = 0;
  int32_t columns = 1;             // probes per atlas row
  glm::ivec2 irradiance_size{0};   // columns x 10 by rows x 10 texels
  glm::ivec2 distance_size{0};     // columns x 18 by rows x 18 texels
};

constexpr int32_t kDdgiRaysPerProbe = 128;
constexpr int32_t kDdgiMaxProbes = 8192;
constexpr int32_t kDdgiIrradianceTile = 10;  // 8 x 8 and its border
constexpr int32_t kDdgiDistanceTile = 18;    // 16 x 16 and its border
// The box may drift this far (metres, along any axis, either corner) before the grid is fitted again.
constexpr float kDdgiRefitDistance = 2.0f;

// A grid spanning the box exactly with at most `maximum` probes; spacing <= 0 picks one from the
// box's volume, growing by 10 % until the count fits. An axis under 1 m counts as 1 m.
DdgiGrid FitDdgiGrid(glm::vec3 lower, glm::vec3 upper, float spacing, int32_t maximum);

// The rotation of frame `frame`'s probe rays, so successive frames sample between last frame's rays.
glm::mat3 DdgiRayRotation(uint32_t frame);

// True when either corner moved past kDdgiRefitDistance along some axis since the fit.
bool DdgiBoundsMoved(glm::vec3 fittedLower, glm::vec3 fittedUpper, glm::vec3 lower, glm::vec3 upper);

// The volume's box: the ray scene's top-level root grown by 0.5 m a side; a unit box round the
// origin when the scene has no top level.
void DdgiVolumeBounds(const RayScene& rays, glm::vec3& lower, glm::vec3& upper);

}  // namespace qs
