// The OpenGL renderer's own records: its program set, the objects CompilePrograms makes, and the
// per-frame values its passes hand each other. Only the renderer's files and its tests read these;
// callers use Renderer.h.
#pragma once

#include "render/Shader.h"

#include <array>
#include <cstdint>
#include <memory>

namespace qs {

struct Mesh;
struct Texture;

// The scene pass's lit programs and every screen-space, post and compute program of the frame.
struct RendererPrograms {
  Shader lit, lit_area, lit_extras, lit_area_extras;
  Shader shadow, sky, tonemap, ssao, blur, bloom_down, bloom_up, particle, atmosphere;
  Shader particle_sim, particle_keys, particle_sort, fluid_sph;
  Shader vg_cull, vrs;
  Shader taa, ssr, ssr_composite, sss, ssr_blur, volumetric, volumetric_apply, luminance, adapt;
  Shader motion_blur, focus, dof, dof_composite, fluid_splat, fluid_smooth, fluid_surface;
  Shader tex_to_layer;  // the decal atlas's copy program, made on first use
};

// The objects CompilePrograms makes after the programs.
struct StartupObjects {
  uint32_t luminance_texture = 0;  // 64 x 64 R16F, seven levels
  uint32_t luminance_framebuffer = 0;
  std::array<uint32_t, 2> exposure_textures{};  // 1 x 1 RG32F: exposure, reference log luminance
  std::array<uint32_t, 2> exposure_framebuffers{};
  std::array<uint32_t, 2> focus_textures{};  // 1 x 1 R32F, metres
  std::array<uint32_t, 2> focus_framebuffers{};
  uint32_t quad_vertex_array = 0;
  uint32_t quad_vertex_buffer = 0;
  std::shared_ptr<Mesh> unit_quad;
  std::array<uint32_t, 2> samplers{};  // trilinear with anisotropy 8, nearest
  std::array<uint32_t, 4> particle_buffers{};
  uint32_t scratch_buffer = 0;  // 65,536 bytes for passes whose read-back ring is full
  uint32_t depth_sampler = 0;
  int32_t shading_rate_texel = 0;
  std::shared_ptr<Texture> white_srgb, white, flat_normal, black;
  uint32_t empty_vertex_array = 0;
  uint32_t cascade_atlas = 0;  // 2 x shadow_resolution a side
  uint32_t cascade_framebuffer = 0;
  uint32_t local_atlas = 0;  // 4096 a side
  uint32_t local_framebuffer = 0;
  std::array<uint32_t, 3> shadow_queries{};
  uint32_t shadow_face_buffer = 0;
  uint32_t sprite_buffer = 0;
  uint32_t bone_buffer = 0;
  uint32_t model_buffer = 0;
  uint32_t previous_model_buffer = 0;
  uint32_t instance_buffer = 0;
  uint32_t indirect_buffer = 0;
};

// The lit program variants a main pass swaps in: the material extras, screen-space subsurface
// and the area lights.
struct MainPassVariants {
  bool extras = false;
  bool screen_sss = false;
  bool area = false;
};

// The frame's switches that the later passes share.
struct FrameFlags {
  bool fog = false;
  bool dof = false;
};

}  // namespace qs
