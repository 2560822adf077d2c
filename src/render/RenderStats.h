// The per-frame statistics of whichever renderer draws. Each renderer owns one, assigns a fresh
// record at the start of every frame and lets its passes fill it; overlays, the script function
// `render_stats` and the benchmark read it between frames. Main thread only.
#pragma once

#include <cstdint>
#include <string>

namespace qs {

struct RenderStats {
  uint32_t draws = 0;
  uint32_t gpu_waits = 0;
  uint32_t culled = 0;
  uint32_t lights = 0;
  uint32_t shadow_faces = 0;
  uint32_t shadow_redraws = 0;
  float shadow_ms = 0.0f;
  uint32_t instanced = 0;
  uint32_t occluded = 0;
  uint32_t occluders = 0;
  float occlusion_ms = 0.0f;
  float render_cpu_ms = 0.0f;
  uint32_t lod_reduced = 0;
  uint32_t particles = 0;
  uint32_t sprites = 0;
  uint32_t sss = 0;
  uint32_t decals = 0;
  uint32_t fluid_surfaces = 0;
  bool vrs = false;
  bool vrs_supported = false;
  bool multiview = false;
  bool spacewarp = false;
  bool graded = false;
  bool depth_stored = true;
  bool half = false;
  bool async_compute = false;
  bool lamp_tiles = false;
  bool texture_streaming = false;
  float texture_mb = 0.0f;
  float texture_budget_mb = 0.0f;
  uint32_t textures_reduced = 0;
  bool memory_budget = false;
  std::string foveation;
  uint32_t path_samples = 0;
  uint32_t gi_probes = 0;
  bool rt_hardware = false;
  uint32_t rt_cloth_kept = 0;
  uint32_t rt_hair_tris = 0;
  float rt_gather_ms = 0.0f;
  uint32_t rt_hair_built = 0;
  uint32_t rt_cloth_built = 0;
  uint32_t rt_skinned_built = 0;
  uint32_t rt_morph_built = 0;
  bool rt_shadows = false;
  bool rt_reflections = false;
  int rt_lamp_shadows = 0;
  bool rt_denoised = false;
  bool lean = false;
  bool glossy_gi = false;
  bool virtual_shadows = false;
  uint32_t vsm_pages = 0;
  uint32_t vsm_drawn = 0;
  uint32_t vsm_requested = 0;
  uint32_t vsm_waiting = 0;
  bool rt_reflection_lamps = false;
  uint32_t gi_probes_moved = 0;
  uint32_t gi_probes_off = 0;
  uint32_t vg_instances = 0;
  uint32_t vg_clusters = 0;
  uint32_t vg_triangles = 0;
  bool vg_mesh_shaders = false;
  bool vg_mesh_supported = false;
  uint32_t vg_occluded = 0;
  bool vg_occlusion = false;
  float vrs_saved = 0.0f;
  uint32_t render_width = 0;
  uint32_t render_height = 0;
  const char* upscaler = "off";  // a constant name
  bool frame_generation = false;
  int clouds = 0;  // 0 off, 1 volumetric, 2 layer
  float sun_direction[3] = {0.0f, 0.0f, 0.0f};  // towards the sun; zero without a directional light
  const char* frame_generator = "off";  // a constant name
};

}  // namespace qs
