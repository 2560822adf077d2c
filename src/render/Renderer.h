// The OpenGL 4.5 renderer, drawn with where Vulkan does not start. It holds the process's graphics
// settings (`settings`), which menus, scripts and the settings file edit in place.
// Construction makes no OpenGL call (a Vulkan run builds and destroys it too); CompilePrograms makes
// every object that lives as long as the renderer, Shutdown deletes them. A frame takes the level's
// lights, schedules and draws their shadows and the sun's cascades, draws the depth pre-pass and
// ambient occlusion, the sky and the lit surfaces, then exposes, blooms and tone-maps the picture.
// Main thread only, with the window's OpenGL context current.
#pragma once

#include "render/Clouds.h"
#include "render/DecalGrid.h"
#include "render/FrameLights.h"
#include "render/GlDdgi.h"
#include "render/GlPathTracer.h"
#include "render/GlReadbackRing.h"
#include "render/GpuProfiler.h"
#include "render/GraphicsSettings.h"
#include "render/LightClusters.h"
#include "render/LightProbeGrid.h"
#include "render/OcclusionBuffer.h"
#include "render/RenderStats.h"
#include "render/RenderTargets.h"
#include "render/RendererRecords.h"
#include "render/Shader.h"
#include "render/SkyRenderer.h"
#include "render/VirtualGeometry.h"
#include "render/VulkanHooks.h"
#include "app/core/Entity.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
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
struct WorldSettings;
class CellLighting;
class RayScene;
struct Material;
struct Mesh;
struct MeshRenderer;
struct Texture;
struct ParticleGpuState;
struct FluidJob;
struct ParticleEmitter;
struct ParticleRing;
struct WorldTransform;
class Registry;

using MeshPrimitive = std::pair<std::shared_ptr<Mesh>, std::shared_ptr<Material>>;

class Renderer {
 public:
  // The process's graphics settings; the frame reads them at its start.
  GraphicsSettings settings;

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

  // What Gather keeps of an entity between frames, indexed by its entity index.
  struct MotionRecord {
    uint32_t entity = 0xFFFFFFFFu;  // all ones: free
    glm::mat4 last{0.0f};
    int32_t still_frames = 0;  // 0 to 30
    uint32_t still_id = 0;     // 0 until it has been still for 30 frames
    uint64_t stamp = 0;        // the frame counter when last seen
  };
  // One tuple's drawing identity; two frames with equal lists keep their batches.
  struct ItemSignature {
    uint32_t entity = 0;
    const std::vector<MeshPrimitive>* primitives = nullptr;  // null when not shown
    uint64_t hash = 0;
    uint8_t flags = 0;  // 1 shown, 2 dynamic, 4 transparent
    bool operator==(const ItemSignature&) const = default;
  };
  // The instances of one (mesh, material) pair: [first, first + count) of the batch instance list.
  struct Batch {
    const Mesh* mesh = nullptr;
    const Material* material = nullptr;
    uint32_t first = 0;
    uint32_t count = 0;
  };
  struct BatchSlot {
    const Mesh* mesh = nullptr;
    const Material* material = nullptr;
    uint32_t number = 0;  // batch index + 1; 0 for an empty slot
  };
  // A static primitive drawn as virtual-geometry clusters; the reference keeps its mesh alive.
  struct ClusterInstance {
    std::shared_ptr<Mesh> mesh;
    const Material* material = nullptr;
    uint32_t item = 0;
  };
  struct VisibleBatch {
    uint32_t batch = 0;
    uint32_t first = 0;  // first instance slot
    uint32_t count = 0;
  };
  // One view's ranges in the shared visible-batch and dynamic-slot lists.
  struct DrawList {
    uint64_t first_visible = 0;
    uint64_t end_visible = 0;
    uint64_t first_dynamic = 0;
    uint64_t end_dynamic = 0;
  };
  // The sun's four cascades, filled each frame.
  struct Cascades {
    std::array<glm::mat4, 4> view_projection{};
    glm::vec4 splits{0.0f};  // each cascade's far distance from the camera
    glm::vec4 texel{0.0f};   // world size of one shadow-map texel
    glm::vec4 depth{0.0f};   // metres covered by each cascade's depth range
  };
  // A lamp's run of tiles in the lamp shadow atlas.
  struct ShadowAllocation {
    uint64_t key = 0;  // the lamp's entity handle x 8
    uint32_t first = 0;
    uint32_t count = 0;  // 6 for point and area lamps, 1 for spot lamps
    uint64_t stamp = 0;
  };
  static constexpr int kShadowTiles = 64;
  // The joints a skinned entity drew with, for its motion vectors.
  struct JointHistory {
    uint64_t stamp = 0;
    std::vector<glm::mat4> last;
    std::vector<glm::mat4> upload;  // this frame's previous joints
  };
  // Whether a mesh whose vertices are rewritten changed this frame.
  struct MeshMotion {
    uint32_t revision = 0;
    uint64_t stamp = 0;
    bool changed = false;
  };

  // OpenGL's DrawElementsIndirectCommand.
  struct IndirectCommand {
    uint32_t count = 0;
    uint32_t instance_count = 0;
    uint32_t first_index = 0;
    int32_t base_vertex = 0;
    uint32_t base_instance = 0;
  };

  Renderer();
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Builds every program of the table in order, then the start-up objects; false at the first program
  // that fails (its compile or link error logged, nothing later made, the earlier ones deleted). Logs
  // "OpenGL renderer: %d programs linked (%s shading)" when all are built.
  bool CompilePrograms(ShaderLibrary table = ShaderTable);
  // Deletes every OpenGL object; safe when nothing was made, and makes no OpenGL call then.
  void Shutdown();
  // One OpenGL frame into output_framebuffer at the display size; nothing drawn for an empty size.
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

  // The frame's steps, called in this order by Render (and by the tests and the benchmark). None but
  // DrawItems, DrawPrimitive, the material and transform set-up and the sprite shadows calls OpenGL.
  //
  // Turns the scene's shown entities into this frame's draw items, their matrices and, when the set
  // of items changed, the batches.
  void Gather(Scene& scene, const Camera& camera);
  // The batch table's slot holding the pair, or the empty slot where it belongs.
  uint32_t FindBatchSlot(const Mesh* mesh, const Material* material) const;
  // Sets every draw item's camera and cascade bits (cascadePlanes: four cascades' six planes, read
  // only when hasSun) and "culled"; on the worker pool.
  void CullFrustum(const std::array<glm::vec4, 6>& cameraPlanes, bool hasSun,
                   const std::array<glm::vec4, 24>& cascadePlanes);
  // Clears the camera bit of items hidden behind the largest visible occluders.
  void CullOcclusion(const glm::mat4& viewProjection, const Camera& camera);
  // Fills the cascade set for a sun whose light travels along sunDirection.
  void SetupCascades(Cascades& out, const glm::vec3& sunDirection, const Camera& camera, float aspect) const;
  int32_t FindShadowTiles(uint64_t key, uint32_t count);
  int32_t AllocShadowTiles(uint64_t key, uint32_t count);
  // Draws every shadow-casting sprite into the bound shadow view with the depth program.
  void DrawSpriteShadows(Scene& scene, const glm::mat4& viewProjection);

  // Empties the four per-frame lists the views share; the draw-list builders append to them.
  void ClearDrawLists();
  DrawList CameraList();
  DrawList PrePassList();
  DrawList FlagList(const std::vector<uint8_t>& flags);
  // mirrorEntity: the mirror's own entity; planes: the mirror view's frustum; plane: the mirror plane.
  DrawList MirrorList(uint32_t mirrorEntity, const std::array<glm::vec4, 6>& planes, const glm::vec4& plane);
  // Whether the mirror's reflection draws the item (its list's test).
  bool MirrorTakes(uint32_t item, uint32_t mirrorEntity, const std::array<glm::vec4, 6>& planes,
                   const glm::vec4& plane) const;
  DrawList CascadeList(int cascade);
  // The newest finished slot of a read-back ring, every finished slot freed (the older ones unread);
  // -1 when none has finished. The slot's mapped bytes stay readable until its next use.
  static int CollectReadback(GlReadbackRing& ring);

  // Draws a list with the bound program: dynamic items one primitive at a time, then runs of
  // compatible batches as one indirect multi-draw each. The frame binds the indirect buffer, the
  // instance slots and the matrix buffers first (UploadInstances does).
  void DrawItems(Shader& shader, const DrawList& list, bool withMaterials, bool cullBackFaces, int vgSet,
                 bool skipAlphaMask);
  // The object's uniforms (plain or skinned); returns the matrix for its normals.
  glm::mat4 SetObjectTransform(Shader& shader, uint32_t entity, const glm::mat4& world, const glm::mat4& previous);
  // The morph or previous-position uniforms of the mesh, then one draw.
  void DrawPrimitive(Shader& shader, uint32_t entity, const Mesh& mesh);
  void BindMaterial(Shader& shader, const Material& material);
  void BindProbes(Shader& shader);
  void BindCellLighting(Shader& shader);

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
  // Uploads this frame's ocean waves (binding 8) and keeps their uniforms in ocean_uniforms; the
  // shadow views and the lit pass read both.
  void UploadOcean(const WorldSettings& world);
  // The motion capture's record under a point (x from the left, y from the top): motion x, -motion y,
  // 0, depth; false when there is no capture.
  bool SampleMotionCapture(glm::vec2 point, std::array<float, 4>& record) const;
  // The newest adapted exposure read back from the GPU (1.0 before one has arrived, and while the
  // last frame had auto exposure off); starts the next read-back. Never waits for the GPU. The
  // frame polls it once after each adaptation.
  float AdaptedLuminance();

  // The lamp shadow faces scheduled for a frame: per atlas tile its camera, clip plane and key, and
  // the tiles in scheduling order.
  struct ShadowFaces {
    std::array<glm::mat4, kShadowTiles> matrices;
    std::array<glm::vec4, kShadowTiles> planes;
    std::array<uint64_t, kShadowTiles> keys{};
    std::vector<uint32_t> scheduled;
    ShadowFaces() {
      matrices.fill(glm::mat4(1.0f));
      planes.fill(glm::vec4(0.0f, 0.0f, 0.0f, 1.0f));
    }
  };
  // What a tile's depth was drawn with, so an unchanged face keeps it (valid: shadow_tile_valid).
  struct FaceCacheRecord {
    uint64_t key = 0;
    glm::mat4 matrix{1.0f};
    glm::vec4 plane{0.0f};
    uint64_t hash = 0;
    bool dynamic = false;
  };
  struct FaceRedraw {
    uint32_t tile = 0;
    DrawList list;
    uint64_t hash = 0;
    bool dynamic = false;
  };

  struct MirrorChoice;
  // What the frame hands the main scene pass.
  struct MainPassInputs {
    const Camera* camera = nullptr;
    const WorldSettings* world = nullptr;
    glm::ivec2 render_size{1, 1};
    float display_aspect = 1.0f;
    glm::mat4 jittered{1.0f}, unjittered{1.0f}, previous{1.0f};
    FrameSun sun;
    bool area_lights = false;
    glm::vec3 sky_direction{0.0f, 1.0f, 0.0f};
    float sky_intensity = 1.0f;
    bool fog_on = false;
    bool not_msaa = true;
    DrawList opaque;
    float dt = 0.0f;
    bool shading_rates = false;  // the opaque pass draws with this frame's rate image
    const std::vector<GpuLight>* lights = nullptr;  // the frame's light list
    const MirrorChoice* mirror = nullptr;            // the mirror to reflect first, when chosen
    bool gi = false;                                 // the probe volume lights the lit programs
  };
  // The sky, the lit opaque and transparent surfaces and the motion capture into the main target.
  void MainPass(Scene& scene, const MainPassInputs& in);
  // The main pass's steps, in the order MainPass calls them.
  MainPassVariants ScanMaterialExtras(const MainPassInputs& in) const;
  // Binds and clears the main target and fills the sky's SH; returns the main framebuffer.
  uint32_t ClearMainTarget(const MainPassInputs& in, std::array<glm::vec3, 9>& sh);
  SkyDraw SkyPass(const MainPassInputs& in);
  // Every frame uniform of the lit program; returns the shader time.
  float SetLitFrameUniforms(const MainPassInputs& in, const std::array<glm::vec3, 9>& sh, bool screenSss);
  // The opaque list, then each material graph's program on its own materials.
  void OpaquePass(const MainPassInputs& in, float time);
  // Glass and blended surfaces far to near, with the refraction copy when some needs it.
  void TransparentPass(uint32_t mainFramebuffer, glm::ivec2 size);
  // Sprites with the frame's lit program, the variants given back, then particles and fluid surfaces.
  void SpritesParticlesAndFluids(Scene& scene, const MainPassInputs& in, const std::array<glm::vec3, 9>& sh,
                                 const MainPassVariants& variants, uint32_t mainFramebuffer);
  // Reads the motion and depth of the main target into motion_capture (a one-frame request).
  void CaptureMotion(glm::ivec2 size);
  // The refraction copy of the main target's colour; true when some visible transparent item has glass.
  bool TransparentNeedsRefraction() const;

  // The picture size drawn for a display: render_scale (0.5..1) only under TAA, at least 1 x 1.
  static glm::ivec2 RenderSize(glm::ivec2 display, int aa, float renderScale);
  // Sorts the requests, accepts at most 64 faces, finds or allocates their tiles (starting over from
  // an empty atlas when an allocation fails), writes each light's first tile and fills the faces.
  // Advances the frame counter.
  void ScheduleShadowFaces(FrameLights& frame, ShadowFaces& faces);
  // The scheduled faces whose casters moved or whose camera changed, each with the list of its items;
  // face_items marks the draw items any of them includes.
  std::vector<FaceRedraw> CacheShadowFaces(const ShadowFaces& faces);
  // The shadow pass: the timer, the cascades (when cascadeLists), the redrawn faces, the face matrices.
  void DrawShadows(Scene& scene, bool hasSun, bool cascadeLists, const std::array<DrawList, 4>& cascadeDrawLists,
                   const ShadowFaces& faces, const std::vector<FaceRedraw>& redraws);
  // What the temporal passes read of the frame (GlTemporal.cpp).
  struct TemporalInputs {
    const Camera* camera = nullptr;
    const WorldSettings* world = nullptr;
    glm::ivec2 display_size{1, 1}, render_size{1, 1};
    glm::vec2 jitter{0.0f};  // render pixels
    glm::mat4 unjittered{1.0f}, previous{1.0f};
    uint32_t depth = 0;  // the scene depth, or the pre-pass depth with MSAA
    float dt = 0.0f;
    bool taa = false;
    bool dof = false;
  };
  // This frame's mirror (GlMirror.cpp): the nearest visible one by its box centre, its plane turned to
  // face the camera, and what its reflection draws. Empties and refills reflected_mirrors.
  struct MirrorChoice {
    bool chosen = false;
    uint32_t entity = 0;
    glm::vec4 plane{0.0f};  // unit normal towards the camera, d
    glm::mat4 reflection{1.0f};
    glm::mat4 view_projection{1.0f};  // the reflected view's, unjittered
    std::array<glm::vec4, 6> planes{};  // its frustum
    glm::vec3 camera{0.0f};  // the reflected camera position
    DrawList list;
  };
  MirrorChoice ChooseMirror(Scene& scene, const Camera& camera, const std::array<glm::vec4, 6>& planes,
                            const glm::mat4& unjittered);
  // Draws the reflection at half the render size inside the main pass, then gives the lit program and
  // the clusters back to the camera and binds the main target again.
  void MirrorPass(const MainPassInputs& in, const MirrorChoice& mirror, const SkyDraw& cameraSky);
  // Screen-space subsurface scattering of the scene colour in place (GlReflections.cpp); sets stats `sss`.
  void SubsurfacePass(const Camera& camera, glm::ivec2 renderSize, float displayAspect);
  // Screen-space reflections composited into the full scratch target, which it returns.
  uint32_t ReflectionsPass(const glm::mat4& jittered, const Camera& camera, glm::ivec2 renderSize);
  bool subsurface_on = false;  // set by the main pass: this frame scatters skin on screen
  // TAA of the current image into the next history texture, which it returns; sets history_valid.
  uint32_t TemporalAa(uint32_t current, const TemporalInputs& in);
  // Motion blur (under TAA with a shutter) and depth of field on the post pair; returns the current
  // image. Without depth of field the focus restarts next time.
  uint32_t MotionBlurAndDepthOfField(uint32_t current, const TemporalInputs& in);
  int taa_history_index = 0;
  int taa_history_frames = 0;  // frames since the history's reset
  int focus_index = 0;
  bool focus_valid = false;
  // This frame's shading-rate image from last frame's picture (GlShadingRates.cpp); false, making
  // nothing, unless the driver's rate texel is 16 x 16.
  bool ShadingRates(glm::ivec2 renderSize, float exposure);
  // Binds the rate image with its four-rate palette and turns it on for the draws that follow.
  void BeginShadingRates();
  uint32_t shading_rate_image = 0;  // GL_R8UI, a texel per 16 x 16 tile
  glm::ivec2 shading_rate_tiles{0, 0};
  float vrs_saved_last = 0.0f;

  // The path-traced frame (RendererPathTrace.cpp): one more sample through the path tracer, its
  // statistics and mark; true when it has a picture for the post chain (the raster frame is then
  // skipped), false when the raster frame must draw (no picture yet, or its shader failed).
  bool PathTraceFrame(Scene& scene, const Camera& camera, glm::ivec2 displaySize, const FrameSun& sun,
                      const SkyLight& skyLight);
  GlPathTracer path_tracer;
  // The probe-GI step (RendererGi.cpp): uploads the ray scene and lamps, updates the volume and fills
  // the gi_ statistics; true when the lit programs sample it this frame.
  bool GiFrame(Scene& scene, const FrameSun& sun, const SkyLight& skyLight);
  // The ray tracers' sun and sky inputs from the frame's.
  PathTraceInputs SkyInputs(const FrameSun& sun, const SkyLight& skyLight) const;
  // The ray scene's seven rt_ counters into the statistics.
  void TakeRayStats(const RayScene& rays);
  GlDdgi ddgi;

  // Exposure, bloom, tone mapping and grading of the current image into output_framebuffer.
  void PostProcess(uint32_t image, glm::ivec2 displaySize, const WorldSettings& world, float dt, float sharpen);
  void Bloom(uint32_t source);
  void AmbientOcclusion(const glm::mat4& projection);
  // Keeps the grading table in step with the path; a strip that isn't N x N wide and N high is
  // logged and gives no table.
  void LoadGradingLut(const std::string& path);

  std::array<FaceCacheRecord, kShadowTiles> face_cache{};
  std::vector<uint8_t> face_items;  // per draw item: some redrawn face draws it
  uint32_t grading_lut = 0;         // 3D texture, 0 for none
  std::string grading_path;
  int32_t grading_size = 0;
  bool auto_exposure_last = false;
  bool bloom_ran = false;
  std::array<bool, 3> shadow_query_pending{};
  float shadow_ms_last = 0.0f;
  double elapsed_time = 0.0;
  float last_wind_time = -1.0f;
  bool last_ortho = false;
  glm::vec3 last_camera_position{0.0f};
  glm::vec3 last_camera_forward{0.0f, 0.0f, -1.0f};
  glm::mat4 previous_view_projection{1.0f};
  glm::vec2 jitter{0.0f};  // this frame's Halton offset in render pixels under TAA
  float ambient_strength = 0.6f;
  bool shadow_reset_pending = false;  // shadow_resolution changed: reset at the next frame's start
  uint32_t ocean_buffer = 0;
  glm::vec4 ocean_uniforms[2] = {glm::vec4(500.0f, 97.0f, 19.0f, 0.0f), glm::vec4(0.0f)};
  uint32_t sky_environment = 0;  // the gradient sky as an environment image until the sky renderer draws one
  bool refraction_copied = false;  // this frame's transparent pass copied the scene behind glass

  bool lean_shading = false;
  float texture_anisotropy = 8.0f;  // the material sampler's; set before CompilePrograms
  bool Lean() const { return settings.lean || lean_shading; }
  // The renderer that draws, as the overlays, the benchmark and the script API read it: the Vulkan
  // renderer's records while the application has set `vulkan`, else this renderer's own.
  VulkanHooks vulkan;
  const RenderStats& ActiveStats() const { return vulkan.stats ? *vulkan.stats : m_stats; }
  const GpuPassTimes& ActiveGpuTimes() const { return vulkan.gpu_times ? *vulkan.gpu_times : m_profiler.times; }
  const RecentPassTimes& ActiveRecentPasses() const {
    return vulkan.recent_passes ? *vulkan.recent_passes : m_profiler.recent;
  }
  uint64_t ActiveFrameSerial() const { return vulkan.frame_serial ? *vulkan.frame_serial : m_profiler.serial; }
  const LightProbeGrid& ActiveProbeGrid() const { return vulkan.probe_grid ? *vulkan.probe_grid : probe_grid; }
  // This renderer's own statistics (the OpenGL frame's), whoever draws.
  RenderStats& Stats() { return m_stats; }
  CellLighting* cell_lighting = nullptr;
  bool screenshot_requested = false;  // one frame

  // Read by the frame's passes and by the tests.
  RendererPrograms programs;
  StartupObjects startup;
  RenderTargets targets;
  FluidTargets fluid_targets;
  DecalAtlas decal_atlas;
  // This frame's decals: the grid, its records and cell lists in storage buffers 6 and 7 (made on
  // first use) and the lit program's grid constant (near, slice scale, decals in view, normal maps).
  DecalGrid decal_grid;
  std::array<uint32_t, 2> decal_buffers{};
  glm::vec4 decal_constant{0.0f};
  // Builds and uploads the grid for the camera's view (slopes and offsets as DecalGrid::Build takes
  // them), regenerates the atlas's mips when new pictures went in, and sets stats `decals`.
  void PrepareDecals(Scene& scene, const glm::mat4& view, glm::vec2 slopes, glm::vec2 offsets, float near, float far);
  // The grid's buffers, the atlas on unit 20 and the uniforms, for the lit program in use.
  void BindDecals(Shader& lit, const glm::mat4& unjittered);
  SkyRenderer sky;  // the environment behind the scene and its ambient light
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

  // What Gather builds; pointers into the registry and meshes hold for the frame that stored them.
  uint64_t frame_counter = 0;  // advanced once a frame by Render
  std::vector<DrawItem> draw_items;
  std::vector<uint8_t> moving;  // per draw item: its matrix is re-uploaded this frame
  std::vector<MotionRecord> motion_table;
  std::vector<ItemSignature> signatures, last_signatures;
  std::vector<BatchSlot> batch_table;
  std::vector<Batch> batches;
  std::vector<uint32_t> batch_order;
  std::vector<uint32_t> batch_instances;
  std::vector<uint32_t> dynamic_items;
  std::vector<ClusterInstance> cluster_instances;
  uint32_t still_id_counter = 0;
  // The lists of this frame's views (DrawList ranges point into them).
  std::vector<VisibleBatch> visible_batches;
  std::vector<uint32_t> dynamic_slots;
  std::vector<float> projected_sizes;  // this frame's occluder scores
  Cascades cascades;
  std::vector<ShadowAllocation> shadow_allocations;
  std::array<uint8_t, kShadowTiles> shadow_tile_valid{};  // the face cache's valid flags
  std::unordered_map<uint32_t, JointHistory> joint_histories;
  std::unordered_map<const Mesh*, MeshMotion> mesh_motion;
  // Set by the frame for its passes.
  int material_program_key = -2;  // -2: every material is drawn
  bool main_pass = false;
  bool contact_shadows_on = false;
  bool shading_rate_pass = false;  // the pass uses an NVIDIA shading-rate image
  std::vector<const Material*> reflected_mirrors;  // mirrors whose reflection this frame rendered
  uint32_t behind_copy_texture = 0;
  uint32_t mirror_image = 0;
  RayScene& Rays() { return *m_rayScene; }
  OcclusionBuffer& Occlusion() { return m_occlusion; }

  // Baked lighting (RendererBaked.cpp), kept in step by the frame before drawing.
  //
  // Loads the level's lightmap when the path differs from the last one (an empty path leaves none);
  // one that doesn't load logs "Could not load lightmap %s" and leaves none.
  void LoadLightmap(const std::string& path);
  // Loads the level's probe grid when the path differs from the last one; a file that doesn't load
  // leaves an empty grid (the grid's loader says why).
  void LoadLightProbes(const std::string& path);
  // Uploads the streamed cells' changed slots and then their table; a new cell layout remakes both
  // arrays and uploads every resident slot. Nothing without cell lighting.
  void UploadCellLighting();
  // The lightmap's uniforms and unit 10 for a lit program (the default black texture without one).
  void BindLightmap(Shader& shader);
  void ReleaseBakedLighting();
  uint32_t lightmap_texture = 0;  // 2D RGB16F, 0 for none
  std::string lightmap_path;
  LightProbeGrid probe_grid;
  uint32_t probe_texture = 0;  // 3D RGBA16F of (nx x 9) x ny x nz, 0 for none
  std::string probe_path;
  int64_t cell_layout_seen = -1;  // the cell lighting's generation the arrays were made for
  uint32_t cell_lightmap_array = 0;
  int32_t cell_lightmap_size = 0;
  uint32_t cell_probe_array = 0;
  glm::ivec3 cell_probe_counts{0};
  uint32_t cell_slot_table = 0;
  float sky_intensity = 1.0f;  // the frame's, for SkyIrradiance

  // Clouds: the frame's parameters and the noise tile on unit 22 (RendererClouds.cpp).
  void PrepareClouds(const WorldSettings& world);
  CloudUniforms cloud_uniforms;
  std::shared_ptr<Texture> cloud_texture;

  // Volumetric fog (RendererFog.cpp): the half-size march and its apply pass into applyFramebuffer.
  // Nothing unless fogOn.
  struct FogInputs {
    const Camera* camera = nullptr;
    const WorldSettings* world = nullptr;
    glm::ivec2 render_size{1, 1};
    glm::mat4 jittered{1.0f};
    bool taa = false;
    FrameSun sun;
    bool not_msaa = true;
  };
  void VolumetricFog(const FogInputs& in, uint32_t applyFramebuffer);

  // Virtual geometry on the GPU (RendererVirtualGeometry.cpp). Sets: 0 the camera, 1 to 4 the sun's
  // cascades, 5 the lamps' shadow faces, 6 the mirror's reflected view (a cut and culling of its own,
  // since the camera's set leaves out what only the mirror sees).
  static constexpr int kClusterSets = 7;
  static constexpr int kMirrorClusterSet = 6;
  static constexpr uint32_t kMaxJobsPerDispatch = 65535;
  // One run of cluster instances with the same mesh and material.
  struct ClusterGroup {
    const Material* material = nullptr;
    std::array<uint32_t, kClusterSets> first_command{};
    std::array<uint32_t, kClusterSets> command_count{};
  };
  // One instance of a group in one set (binding 7, two uvec4).
  struct ClusterJob {
    uint32_t first_cluster = 0;
    uint32_t cluster_count = 0;
    uint32_t item = 0;
    int32_t base_vertex = 0;
    uint32_t first_command = 0;
    uint32_t instance_slot = 0;
    uint32_t flags = 0;  // bit 0: cull back faces
    uint32_t run = 0;    // group x kClusterSets + set
  };
  // A clustered mesh's first record in cluster_records; the reference keeps the mesh alive.
  struct ClusterMesh {
    uint32_t first_cluster = 0;
    std::shared_ptr<Mesh> mesh;
  };
  // The groups, jobs and instance slots of this frame from Gather's cluster instances. lampVisible has
  // a byte per draw item (some lamp face draws it), or is empty when no lamp face is drawn; the mirror
  // set takes what the chosen mirror's reflection draws.
  void BuildClusterJobs(int cascadeCount, const std::vector<uint8_t>& lampVisible, const MirrorChoice& mirror);
  // Uploads the jobs and dispatches the culling for the camera and the cascades' view-projections,
  // and for the mirror's reflected view when one was chosen.
  void CullClusters(const Camera& camera, const std::array<glm::mat4, 5>& views, float renderHeight,
                    const MirrorChoice& mirror);
  // Draws the set's groups, one multi-draw each; perMaterial sets the face culling of a group.
  void DrawClusterGroups(Shader& shader, int set, bool withMaterials, bool skipAlphaMask,
                         const std::function<void(const Material*)>& perMaterial);
  // Forgets the cluster records, the mesh map and the cluster instances (their mesh references).
  void ForgetClusters();
  // Deletes the virtual-geometry buffers and forgets the clusters.
  void ReleaseClusterBuffers();
  std::unordered_map<const Mesh*, ClusterMesh> cluster_meshes;
  std::vector<VgCluster> cluster_records;
  bool cluster_records_dirty = false;
  std::vector<ClusterGroup> cluster_groups;
  std::vector<ClusterJob> cluster_jobs;
  uint32_t cluster_command_count = 0;
  uint32_t largest_cluster_count = 0;
  uint32_t vg_cluster_buffer = 0;  // binding 6
  uint32_t vg_job_buffer = 0;      // binding 7
  uint32_t vg_command_buffer = 0;  // binding 8, the draws' indirect buffer
  uint32_t vg_count_buffer = 0;    // binding 11, the count-driven draws' parameter buffer
  uint64_t vg_command_capacity = 0;  // bytes
  uint32_t vg_clusters_last = 0;
  uint32_t vg_triangles_last = 0;
  bool vg_compact = false;  // this frame's jobs append densely (count-driven draws)

  // Sprites, GPU particles, fluids and the fluid surface (RendererSprites.cpp, RendererParticles.cpp,
  // RendererFluids.cpp), drawn by the main pass after the blended surfaces.
  //
  // The sprites as batched quads with the lit program; drawBuffers(true) limits the scene target to
  // its colour output for blended runs, drawBuffers(false) gives the outputs back.
  void DrawSprites(Scene& scene, const Camera& camera, const glm::mat4& viewProjection,
                   const std::function<void(bool)>& drawBuffers);
  // Rings, emitter records, particle_sim.comp, the fluids, the live counts and the sort; fills the
  // draw list.
  void SimulateParticles(Scene& scene, const Camera& camera, const glm::mat4& viewProjection);
  void DrawParticles(Scene& scene, const Camera& camera, const glm::mat4& viewProjection, bool hasSun,
                     const glm::vec3& sunDir, const glm::vec3& sunColor);
  // The first of n consecutive free slots of the particle buffer, grown (contents kept) when needed;
  // UINT32_MAX, nothing changed, when the grown buffer would pass one storage binding or memory.
  uint32_t AllocParticles(uint32_t n);
  void SimulateFluids(Scene& scene, const std::vector<FluidJob>& jobs);
  // SimulateParticles' steps, in its order: the read-back counts and fluid statistics of earlier
  // frames; each emitter's ring and record (its ring made or regrown first: null when switched off);
  // the rings no emitter used this frame freed; the two simulation passes, fluids and curves; the
  // per-particle sort of the planned jobs.
  struct EmitterPack {
    std::vector<uint32_t> entities;  // per record: its emitter
    uint32_t largest = 0;            // the most slots one emitter's simulation covers
    glm::vec3 gravity{0.0f};
    uint32_t frame = 0;
    float clock = 0.0f;
  };
  void TakeParticleAnswers(Registry& registry);
  ParticleRing* EmitterRing(uint32_t handle, const char* name, uint64_t wanted);
  void PackEmitter(Scene& scene, const Camera& camera, Entity e, ParticleEmitter& emitter, const WorldTransform& wt,
                   EmitterPack& pack);
  void ReleaseUnseenRings();
  void RunParticleSimulation(Scene& scene, const EmitterPack& pack);
  void UploadCurveRows();
  void SortParticles(const Camera& camera);
  void DrawFluidSurfaces(const Camera& camera, const glm::mat4& view, const glm::mat4& projection,
                         const glm::mat4& unjittered, const glm::mat4& previous, bool hasSun,
                         const glm::vec3& sunDir, const glm::vec3& sunColor);
  // Deletes the particles' and fluids' own buffers and the curves texture and forgets every ring.
  void ReleaseParticles();
  // Forgets every ring; the whole particle buffer becomes one free range (it stays).
  void ResetParticleRings();
  ParticleGpuState& Particles() { return *m_particles; }
  GlReadbackRing& ParticleReadback() { return m_particleRing; }
  GlReadbackRing& FluidReadback() { return m_fluidRing; }

 private:
  // What every pass of a frame reads of its view, filled once by BeginView.
  struct FrameView {
    const Camera* camera = nullptr;
    glm::ivec2 display_size{1, 1}, render_size{1, 1};
    float aspect = 1.0f;
    bool taa = false;
    bool not_msaa = true;
    glm::mat4 view{1.0f}, unjittered{1.0f}, jittered_projection{1.0f}, jittered{1.0f}, previous{1.0f};
    std::array<glm::vec4, 6> camera_planes{};
    float sharpen = 0.0f;  // the post chain's, from render scale and `sharpen` under TAA
  };
  // The frame's draw lists from gathering and culling, and the shadow faces to redraw.
  struct FrameLists {
    bool draw_cascades = false;
    std::array<DrawList, 4> cascades{};
    DrawList opaque, pre_pass;
    std::vector<FaceRedraw> redraws;
  };
  // The frame's passes, in the order Render calls them.
  void ApplyShadowResolution();
  FrameView BeginView(const Camera& camera, glm::ivec2 displaySize);
  SkyLight LightSky(const WorldSettings& world, const FrameSun& sun);
  void BuildClustersAndDecals(Scene& scene, const FrameView& view, const FrameLights& frame);
  FrameLists GatherAndCull(Scene& scene, const FrameView& view, const FrameSun& sun, const ShadowFaces& faces);
  void UploadFrameInstances(const FrameView& view, const FrameLists& lists, const MirrorChoice& mirror);
  void ShadowPass(Scene& scene, const FrameView& view, const FrameSun& sun, const FrameLists& lists,
                  const ShadowFaces& faces);
  FrameFlags DepthPrePass(const WorldSettings& world, const FrameView& view, const FrameLists& lists);
  bool ShadingRatePass(const WorldSettings& world, const FrameView& view);
  MainPassInputs MainInputs(Scene& scene, const FrameView& view, const FrameLights& frame, const SkyLight& skyLight,
                            const FrameFlags& flags, const DrawList& opaque, float dt, bool shadingRates,
                            const MirrorChoice& mirror, bool giOn) const;
  uint32_t ScreenSpacePasses(const WorldSettings& world, const FrameView& view, const FrameSun& sun,
                             const FrameFlags& flags, float dt);
  void FinishFrame(glm::ivec2 displaySize, std::chrono::steady_clock::time_point cpuStart);

  std::unique_ptr<ParticleGpuState> m_particles;
  void ClampToLimits();
  // Keeps the finished picture for ReadBack when a screenshot was asked for, and ends the frame.
  void EndFrame(glm::ivec2 displaySize);
  bool MakeStartupObjects();
  void ReleaseStartupObjects();
  void CopyIntoAtlas(const std::vector<int32_t>& layers);

  ShaderLibrary m_table = ShaderTable;
  std::vector<std::unique_ptr<GraphProgram>> m_graphPrograms;
  struct GatherTuple {
    uint32_t entity = 0;
    const glm::mat4* world = nullptr;
    const MeshRenderer* renderer = nullptr;
  };
  void GatherTuples(Scene& scene, const Camera& camera, size_t begin, size_t end, float lodScale);
  void InsertBatch(const Mesh* mesh, const Material* material);
  template <typename Take>
  DrawList BuildList(Take&& take);
  bool PassesMaterialKey(const Material* material);
  void SetCulling(int& cache, bool wanted);

  std::vector<GatherTuple> m_tuples;
  std::vector<DrawItem> m_candidates;
  std::vector<glm::mat4> m_tuplePrevious;
  std::vector<uint8_t> m_tupleMoving;
  std::vector<uint64_t> m_pairs;  // (draw item, batch << 32)
  std::vector<std::pair<float, uint32_t>> m_occluders;
  std::vector<glm::mat4> m_joints;
  std::unique_ptr<RayScene> m_rayScene;
  Scene* m_frameScene = nullptr;  // the scene Gather read, for this frame's draws
  OcclusionBuffer m_occlusion;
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

// The reflection in a plane (unit normal, d): I - 2 n n^T with translation -2 d n.
glm::mat4 ReflectionMatrix(const glm::vec4& plane);

// Returns counter + n after adding n to the counter atomically (sequentially consistent).
uint32_t AtomicAddFetch(uint32_t& counter, uint32_t n);

// The exposure the drawing renderer's picture uses for scripts: the Vulkan renderer's adapted
// exposure while it draws, else this renderer's newest read-back (1.0 before the first).
float CurrentLuminance(Renderer& renderer);

// The sky's light arriving from a direction: the Vulkan renderer's answer while it draws, else the
// sky's SH in that direction times the frame's sky intensity. A zero or non-finite direction gets
// the sky's average.
glm::vec3 SkyIrradiance(const Renderer& renderer, const glm::vec3& direction);

}  // namespace qs
