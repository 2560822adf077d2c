// When a path tracer's running sum starts over, when its old samples only fade, and which frame
// seeds the shader: the one rule both renderers' path tracers follow. A moved camera or a changed
// set of instances restarts the sum; a change of light (lamps, sun, sky, bounce count) or of the
// ray scene's content cuts it to 16 samples, so the old picture fades over about 16 frames.
// No OpenGL or Vulkan here; main thread.
#pragma once

#include <cstdint>
#include <span>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "render/GpuLight.h"

namespace qs {

class PathTraceAccumulator {
 public:
  // The most samples a light change keeps.
  static constexpr int kLightHistory = 16;

  struct Result {
    bool reset = false;          // the sum starts over this frame
    bool lightChanged = false;   // the sum keeps at most kLightHistory samples
    // The shader's uHistoryCap for this frame.
    float HistoryCap() const { return lightChanged && !reset ? static_cast<float>(kLightHistory) : 1.0e9f; }
  };

  // Once a path-traced frame, before the shader's values are set (read `frame` first: it seeds
  // uFrame). bounces: the bounce count the shader is given.
  Result Update(bool restart, bool sceneChanged, uint64_t instanceCount, const glm::mat4& viewProjection,
                std::span<const GpuLight> lamps, const glm::vec3& sunDirection, const glm::vec3& sunColor,
                float skyIntensity, float ibl, int32_t bounces);

  int32_t samples = 0;  // shown as path_samples
  int32_t frame = 0;
  uint64_t view_stamp = 0;
  uint64_t light_stamp = 0;
  uint64_t instance_count = 0;
};

}  // namespace qs
