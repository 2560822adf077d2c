// The OpenGL 4.5 renderer, drawn with where Vulkan does not start: the one object that turns the
// running level into a picture each frame with OpenGL. It keeps the process's graphics settings,
// which menus, scripts and the settings file edit in place, for both renderers.
//
// What it does not do: it owns no window or context (the application does), loads no level, and
// draws no UI. While Vulkan draws, it still holds the settings and lends the Vulkan renderer's
// statistics and sky to scripts and overlays (SetVulkanHooks), and makes no OpenGL call.
//
// Use, on the main thread only, with the window's OpenGL context current:
//   1. Construct it (no OpenGL call). Before CompilePrograms: SetLeanShading for devices that ask
//      for it and SetTextureAnisotropy for the material sampler. SetCellLighting (streamed cells)
//      and SetVulkanHooks (while Vulkan draws) hold until changed.
//   2. CompilePrograms makes every program and every object that lives as long as the renderer; a
//      false return has logged why (the player then stops with its start-up message).
//   3. Each frame: edit Settings() as the menus and scripts ask, then Render with the game camera
//      into Settings().output_framebuffer. ReadBack and SampleMotionCapture read what it kept.
//   4. NewLevel when a level starts (InvalidateRayScene when a script changes what rays see);
//      Shutdown deletes every OpenGL object (the destructor calls it too).
//
// The frame's passes, in order (RendererFrame.cpp): the driver's limits and the shadow size, the
// view, the level's lights and the sky, probe GI (or the path-traced picture, which then stands for
// the frame), the lamps' shadow faces, clusters and decals, gathering and culling, the mirror, the
// instance upload, shadows, the depth pre-pass and ambient occlusion, shading rates, baked lighting,
// the main pass (sky, lit opaque and transparent surfaces, sprites, particles, fluids), the
// screen-space passes (reflections, subsurface, fog, TAA, motion blur, depth of field) and the post
// chain (exposure, bloom, tone mapping, grading).
//
// Statistics: ActiveStats() and the other Active* calls give the records of the renderer that draws
// (Vulkan's while SetVulkanHooks has lent them, else this one's); Stats() always this one's.
//
// Everything else (programs, targets, buffers, the frame's lists and the passes) is the private
// part, Renderer::Core in RendererCore.h, for the renderer's own files and the tests that look inside.
#pragma once

#include "render/GraphicsSettings.h"
#include "render/RenderStats.h"
#include "render/Shader.h"
#include "render/VulkanHooks.h"

#include <array>
#include <memory>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace qs {

class Scene;
struct Camera;
class CellLighting;
class LightProbeGrid;

class Renderer {
 public:
  // The private part (RendererCore.h).
  class Core;

  // Defaults only; no OpenGL call.
  Renderer();
  // Shutdown.
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // ---- set-up and shut-down ----
  // Builds every program of the table in order, then the start-up objects; false at the first program
  // that fails (its compile or link error logged, nothing later made, the earlier ones deleted). Logs
  // "OpenGL renderer: %d programs linked (%s shading)" when all are built.
  bool CompilePrograms(ShaderLibrary table = ShaderTable);
  // Deletes every OpenGL object; safe when nothing was made, and makes no OpenGL call then.
  void Shutdown();
  // Drops per-level GPU data at level start.
  void NewLevel();
  // Forgets the ray scene and the clustered meshes, so the next frame builds them again.
  void InvalidateRayScene();
  // The device's lean shading (fewer, cheaper programs); set before CompilePrograms.
  void SetLeanShading(bool lean);
  // The material sampler's anisotropy; set before CompilePrograms.
  void SetTextureAnisotropy(float anisotropy);
  // The streamed cells' baked lighting the frame uploads and samples (null for none).
  void SetCellLighting(CellLighting* cellLighting);
  // The Vulkan renderer's records while it draws (empty hooks: this renderer's own).
  void SetVulkanHooks(const VulkanHooks& hooks);

  // ---- the frame ----
  // One OpenGL frame into output_framebuffer at the display size; nothing drawn for an empty size.
  void Render(Scene& scene, const Camera& camera, glm::ivec2 framebufferSize, float dt);
  // Keeps the next frame's finished picture for ReadBack (one frame).
  void RequestScreenshot();
  // The last kept picture's colour at a normalised point (x from the left, y from the top); false
  // when no picture was kept.
  bool ReadBack(glm::vec2 point, glm::vec4& colour) const;
  // The motion capture's record under a point (x from the left, y from the top): motion x, -motion y,
  // 0, depth; false when there is no capture.
  bool SampleMotionCapture(glm::vec2 point, std::array<float, 4>& record) const;

  // ---- settings and statistics ----
  // The process's graphics settings; the frame reads them at its start.
  GraphicsSettings& Settings();
  const GraphicsSettings& Settings() const;
  // Whether the frame draws with the lean programs (the setting or the device's choice).
  bool Lean() const;
  // The drawing renderer's statistics, GPU pass times, recent pass times, frame serial and level
  // probe grid: the Vulkan renderer's while its hooks are lent, else this renderer's own.
  const RenderStats& ActiveStats() const;
  const GpuPassTimes& ActiveGpuTimes() const;
  const RecentPassTimes& ActiveRecentPasses() const;
  // The smoothed times of just the passes the newest read-back frame timed (what scripts read: a
  // pass switched off leaves it); empty before any frame came back.
  GpuPassTimes ActiveFrameGpuTimes() const;
  uint64_t ActiveFrameSerial() const;
  const LightProbeGrid& ActiveProbeGrid() const;
  // This renderer's own statistics (the OpenGL frame's), whoever draws.
  RenderStats& Stats();

  // The private part, for the renderer's own files and the tests that look inside it.
  Core& Internals() { return *m_core; }
  const Core& Internals() const { return *m_core; }

 private:
  std::unique_ptr<Core> m_core;
};

// The exposure the drawing renderer's picture uses for scripts: the Vulkan renderer's adapted
// exposure while it draws, else this renderer's newest read-back (1.0 before the first).
float CurrentLuminance(Renderer& renderer);

// The sky's light arriving from a direction: the Vulkan renderer's answer while it draws, else the
// sky's SH in that direction times the frame's sky intensity. A zero or non-finite direction gets
// the sky's average.
glm::vec3 SkyIrradiance(const Renderer& renderer, const glm::vec3& direction);

}  // namespace qs
