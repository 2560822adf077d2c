// The OpenGL 4.5 renderer, drawn with where Vulkan does not start. Its head is the process's
// graphics settings, which menus, scripts and the settings file edit in place.
// For now it compiles one program (so a driver that can't build programs fails the start) and clears
// the framebuffer each frame; the scene passes come with the OpenGL renderer's own work.
// Main thread only, with the window's OpenGL context current.
#pragma once

#include "render/GraphicsSettings.h"
#include "render/RenderStats.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace qs {

class Scene;
struct Camera;
class CellLighting;

// GPU time of one pass, in milliseconds.
using GpuPassTimes = std::vector<std::pair<std::string, float>>;

class Renderer : public GraphicsSettings {
 public:
  Renderer() = default;
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Compiles every OpenGL program; false (with the driver's message logged) when one fails.
  bool CompilePrograms();
  // Deletes every OpenGL object; safe when nothing was made.
  void Shutdown();
  // One OpenGL frame into the default framebuffer of that size.
  void Render(Scene& scene, const Camera& camera, glm::ivec2 framebufferSize, float dt);
  // Drops per-level GPU data at level start.
  void NewLevel();
  void InvalidateRayScene();
  // The last frame's colour at a normalised point (x from the left, y from the top); false when no
  // picture was kept.
  bool ReadBack(glm::vec2 point, glm::vec4& colour) const;

  bool lean_shading = false;
  // What the overlays, the benchmark and the script API read; aimed at the Vulkan renderer's records
  // in a Vulkan run.
  RenderStats* stats = &m_stats;
  const GpuPassTimes* gpu_times = &m_gpuTimes;
  const void* renderer_record = nullptr;
  std::function<float()> float_getter;
  std::function<glm::vec3(glm::vec3)> map_point;
  CellLighting* cell_lighting = nullptr;
  bool screenshot_requested = false;  // one frame

 private:
  RenderStats m_stats;
  GpuPassTimes m_gpuTimes;
  unsigned m_clearProgram = 0;
  glm::ivec2 m_keptSize{0, 0};
  std::vector<unsigned char> m_keptPixels;  // RGBA, rows bottom-up
};

}  // namespace qs
