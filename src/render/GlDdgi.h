// The OpenGL renderer's probe GI: a grid of probes over the level whose slice of this frame traces
// 128 rays each through the ray scene (ddgi_trace.comp), is moved out of walls or switched off
// (ddgi_relocate.comp) and blended into the irradiance and distance atlases (ddgi_irradiance.comp,
// ddgi_distance.comp) that the lit programs sample through ddgi.glsl. The grid arithmetic is
// DdgiGrid's, shared with the Vulkan renderer. Main thread, with the OpenGL context current.
#pragma once

#include "render/DdgiGrid.h"
#include "render/GlReadbackRing.h"
#include "render/Shader.h"

#include <cstdint>

#include <glm/vec3.hpp>

namespace qs {

class RayScene;

// What the frame hands the probe GI of its sun, sky and lamps.
struct GiInputs {
  glm::vec3 to_sun{0.0f, 1.0f, 0.0f};  // towards the sun
  glm::vec3 sun_color{0.0f};           // zero: no sun
  float sun_angle = 0.0f;              // the disc's angular diameter in radians
  uint32_t environment = 0;            // the sky's equirectangular texture
  float ibl = 1.0f;
  uint32_t lamp_buffer = 0;  // GpuLight records
  int32_t lamp_count = 0;
};

class GlDdgi {
 public:
  GlDdgi() = default;
  ~GlDdgi() { Release(); }
  GlDdgi(const GlDdgi&) = delete;
  GlDdgi& operator=(const GlDdgi&) = delete;

  // One frame of GI over the ray scene, already uploaded this frame; false when nothing ran (no
  // instances, or the programs failed: then "Global illumination isn't available (its shaders didn't
  // compile)" is logged at "error" once and GI stays off for the run).
  bool Update(RayScene& rays, const GiInputs& in);
  // The uDdgi uniforms and the three atlases (units 9, 15, 16) for a program in use; only uDdgi = 0
  // when not enabled or there is no volume. Leaves unit 0 active.
  void Bind(Shader& program, bool enabled);
  // Fits the grid to the box and makes the volume anew (cleared atlases, a fresh sweep).
  void Allocate(glm::vec3 lower, glm::vec3 upper);
  // Links the four programs the first time; false (logged once) when any fails.
  bool EnsurePrograms();
  // The relocation pass over the whole grid, counting into the 8-byte buffer.
  void Relocate(uint32_t counters);
  // One blend pass of this frame's rays into an atlas of the given internal format.
  void Blend(Shader& program, uint32_t atlas, uint32_t format);
  // Deletes every texture and buffer and the ring's objects; the next Update fits a new volume.
  void Release();
  // Deletes the four programs too (renderer shut-down).
  void ReleasePrograms();

  float requested_spacing = 0.0f;  // 0 fits it automatically
  int32_t maximum_probes = kDdgiMaxProbes;
  int32_t ray_budget = 196608;  // rays a frame
  bool relocate = true;
  Shader trace, irradiance_blend, distance_blend, relocation;
  bool failed = false;
  uint32_t irradiance = 0;  // GL_RGBA16F atlas
  uint32_t distance = 0;    // GL_RG16F atlas
  uint32_t ray_buffer = 0;  // vec4 a ray of this frame's slice
  uint32_t probe_data = 0;  // GL_RGBA32F, xyz a probe's offset
  GlReadbackRing ring;
  uint32_t spare_counters = 0;  // 8 bytes, for frames when every ring slot is busy
  uint32_t probes_moved = 0, probes_off = 0;
  DdgiGrid grid;
  glm::vec3 fitted_lower{0.0f}, fitted_upper{0.0f};
  int32_t rays_per_probe = kDdgiRaysPerProbe;
  int32_t probes_per_frame = 0;
  int32_t first_probe = 0;
  uint32_t frame = 0;
  uint32_t sweeps = 0;
  ShaderLibrary table = ShaderTable;  // where the four programs come from

 private:
  void SetSliceUniforms(Shader& program);
};

}  // namespace qs
