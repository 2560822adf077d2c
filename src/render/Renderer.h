// The OpenGL 4.5 renderer, drawn with where Vulkan does not start. Its head is the process's
// graphics settings, which menus, scripts and the settings file edit in place.
// Construction makes no OpenGL call (a Vulkan run builds and destroys it too); CompilePrograms makes
// every object that lives as long as the renderer, Shutdown deletes them. Until the frame's passes
// land, a frame makes the targets, starts the GPU timers and clears.
// Main thread only, with the window's OpenGL context current.
#pragma once

#include "render/GlReadbackRing.h"
#include "render/GpuProfiler.h"
#include "render/GraphicsSettings.h"
#include "render/LightClusters.h"
#include "render/RenderStats.h"
#include "render/RenderTargets.h"
#include "render/Shader.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

struct __GLsync;

namespace qs {

class Scene;
struct Camera;
class CellLighting;
struct Material;
struct Mesh;
struct MeshRenderer;
struct Texture;

using MeshPrimitive = std::pair<std::shared_ptr<Mesh>, std::shared_ptr<Material>>;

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

class Renderer : public GraphicsSettings {
 public:
  // A program compiled for one material graph's function text.
  struct GraphProgram {
    std::string text;
    Shader program;
    bool failed = false;
  };

  // One shown entity of a frame, in gathering order; the draw-item index is its place in the list.
  struct DrawItem {
    uint32_t entity = 0;
    const glm::mat4* world = nullptr;
    const MeshRenderer* mesh_renderer = nullptr;
    const std::vector<MeshPrimitive>* primitives = nullptr;  // the list chosen for drawing
    glm::vec3 box_centre{0.0f};
    glm::vec3 box_half{0.0f};
    float camera_distance_squared = 0.0f;
    uint32_t visibility = 0;
    uint8_t has_box = 0;
    uint8_t dynamic = 0;
    uint8_t casts_shadows = 0;
    uint8_t transparent = 0;
    uint8_t shown = 0;
    uint8_t camera_cutout = 0;
    uint8_t lod = 0;
  };

  // OpenGL's DrawElementsIndirectCommand.
  struct IndirectCommand {
    uint32_t count = 0;
    uint32_t instance_count = 0;
    uint32_t first_index = 0;
    int32_t base_vertex = 0;
    uint32_t base_instance = 0;
  };

  Renderer() = default;
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Builds every program of the table in order, then the start-up objects; false at the first program
  // that fails (its compile or link error logged, nothing later made, the earlier ones deleted). Logs
  // "OpenGL renderer: %d programs linked (%s shading)" when all are built.
  bool CompilePrograms(ShaderLibrary table = ShaderTable);
  // Deletes every OpenGL object; safe when nothing was made, and makes no OpenGL call then.
  void Shutdown();
  // One OpenGL frame into the default framebuffer of that size.
  void Render(Scene& scene, const Camera& camera, glm::ivec2 framebufferSize, float dt);
  // Drops per-level GPU data at level start.
  void NewLevel();
  void InvalidateRayScene();
  // The last frame's colour at a normalised point (x from the left, y from the top); false when no
  // picture was kept.
  bool ReadBack(glm::vec2 point, glm::vec4& colour) const;

  // The index of the material's graph program, compiled on first use; -1 when it has no graph, the
  // extras are off or its program failed ("A material graph's shaders failed to build: it's drawn
  // without it", logged once per text).
  int GraphProgramFor(const Material& material);
  const GraphProgram& GraphProgramAt(int index) const { return *m_graphPrograms[static_cast<size_t>(index)]; }
  size_t GraphProgramCount() const { return m_graphPrograms.size(); }
  // Uploads the model matrices (only the dirty range when the batches are unchanged), the instance
  // slots and the indirect commands, and binds the matrices to storage bindings 5 and 9.
  void UploadInstances();

  // Settings files and scripts can ask for more than the driver has: the shadow resolution whose
  // cascade atlas (twice as wide) fits the largest texture, and at most the driver's MSAA samples,
  // each with a warning when it had to be lowered; at least 1 either way.
  static int LimitShadowResolution(int requested, int maxTextureSize);
  static int LimitSamples(int requested, int maxSamples);

  // Makes the frame-size targets when the render size, display size or `aa` changed ("MSAA
  // framebuffer incomplete", "Scene framebuffer incomplete", "Framebuffer incomplete" logged for a
  // framebuffer that isn't complete; making goes on).
  void EnsureTargets(glm::ivec2 displaySize, glm::ivec2 renderSize);
  // Deletes every target, the fluid targets included; the next EnsureTargets makes all again.
  void ReleaseTargets();
  // Deletes the fluid passes' targets.
  void ReleaseFluidTargets();
  // The scene framebuffer's draw buffers for the sprite pass: attachment 0 alone, else all four (or
  // 0 and 3 when the frame runs no screen-space reflections or subsurface). Nothing with MSAA.
  void SetDrawBuffers(bool one);
  // The decal atlas layer holding the texture's picture (copied in on first use, the atlas grown when
  // full); -1 for no texture or when the copy program failed.
  int32_t DecalAtlasLayer(const std::shared_ptr<Texture>& texture);

  // Starts a display-size post pass: binds post target `index`, the viewport, the program and the
  // current image on unit 0; returns the post texture it writes.
  uint32_t BeginPostPass(Shader& program, int index, glm::ivec2 displaySize, uint32_t currentImage);
  // True when a primitive of the item's chosen list has the ocean's motion kind (1).
  static bool ItemHasOcean(const DrawItem& item);
  // The motion capture's record under a point (x from the left, y from the top): motion x, -motion y,
  // 0, depth; false when there is no capture.
  bool SampleMotionCapture(glm::vec2 point, std::array<float, 4>& record) const;
  // The newest adapted luminance read back from the GPU (1.0 before one has arrived); starts the
  // next read-back. Never waits for the GPU.
  float AdaptedLuminance();

  bool lean_shading = false;
  bool Lean() const { return lean || lean_shading; }
  // What the overlays, the benchmark and the script API read; aimed at the Vulkan renderer's records
  // in a Vulkan run.
  RenderStats* stats = &m_stats;
  const GpuPassTimes* gpu_times = &m_profiler.times;
  const void* renderer_record = nullptr;
  std::function<float()> float_getter;  // the Vulkan renderer's current luminance while it draws
  std::function<glm::vec3(glm::vec3)> map_point;
  CellLighting* cell_lighting = nullptr;
  bool screenshot_requested = false;  // one frame

  // Read by the frame's passes and by the tests.
  RendererPrograms programs;
  StartupObjects startup;
  RenderTargets targets;
  FluidTargets fluid_targets;
  DecalAtlas decal_atlas;
  GpuProfiler& Profiler() { return m_profiler; }
  LightClusters& Clusters() { return m_clusters; }
  int cached_shadow_resolution = 0;
  bool history_valid = false;
  bool frame_uses_screen_space = true;  // the frame runs reflections or subsurface
  int exposure_index = 0;
  int exposure_frames = 0;
  // the per-frame instance data that UploadInstances sends
  std::vector<glm::mat4> model_matrices;
  std::vector<glm::mat4> previous_model_matrices;
  std::vector<uint32_t> instance_slots;
  std::vector<IndirectCommand> indirect_commands;
  bool items_unchanged = false;
  uint64_t dirty_first = UINT64_MAX;
  uint64_t dirty_end = 0;

 private:
  void ClampToLimits();
  bool MakeStartupObjects();
  void ReleaseStartupObjects();
  void CopyIntoAtlas(const std::vector<int32_t>& layers);

  ShaderLibrary m_table = ShaderTable;
  std::vector<std::unique_ptr<GraphProgram>> m_graphPrograms;
  int m_materialProgramKey = -2;
  size_t m_uploadedModelCount = 0;
  GpuProfiler m_profiler;
  GlReadbackRing m_particleRing, m_fluidRing, m_vrsRing, m_vgRing;
  LightClusters m_clusters;
  float m_lastWindTime = -1.0f;
  int32_t m_maxTextureSize = 0;  // driver limits, read by CompilePrograms
  int32_t m_maxSamples = 0;
  uint32_t m_luminanceBuffer = 0;  // the adapted luminance's fenced read-back
  __GLsync* m_luminanceFence = nullptr;
  float m_luminance = 1.0f;
  RenderStats m_stats;
  glm::ivec2 m_keptSize{0, 0};
  std::vector<unsigned char> m_keptPixels;  // RGBA, rows bottom-up
};

// The scene's adapted luminance for scripts: the luminance source the application handed over (the
// Vulkan renderer's while it draws), else the renderer's newest read-back (1.0 before the first).
float CurrentLuminance(Renderer& renderer);

}  // namespace qs
