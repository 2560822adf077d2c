// What the Vulkan renderer lends the OpenGL renderer object while it draws. Scripts, the overlays
// and the benchmark reach "the renderer" through the OpenGL object (the game context's settings
// head), so these hooks are the one place that decides whose statistics, pass times, probe grid,
// exposure and sky light they read. All empty while OpenGL draws. Main thread only.
#pragma once

#include <cstdint>
#include <functional>

#include <glm/vec3.hpp>

#include "render/GpuProfiler.h"

namespace qs {

struct RenderStats;
class LightProbeGrid;

struct VulkanHooks {
  const RenderStats* stats = nullptr;
  const GpuPassTimes* gpu_times = nullptr;       // smoothed, for overlays and `render_stats`
  const RecentPassTimes* recent_passes = nullptr;  // each read-back frame's own times
  const uint64_t* frame_serial = nullptr;          // the serial of the frame drawn last
  const LightProbeGrid* probe_grid = nullptr;      // the level's grid as the Vulkan renderer loaded it
  std::function<float()> exposure;                 // the adapted exposure its picture uses
  std::function<glm::vec3(const glm::vec3&)> sky_irradiance;  // unit direction in

  bool Set() const { return stats != nullptr; }
};

}  // namespace qs
