// The OpenGL renderer's own records: the frame's draw items, batches and lists, the shadow
// schedules, the pass inputs and the GPU records of virtual geometry and particles, with its program
// set and start-up objects. Only the renderer's files and its tests read these; callers use Renderer.h.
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

// What a material binding adds in the pass that draws: the main pass's mirror image, screen copies
// and contact shadows, and the shading-rate image. The default is any other pass (shadows, pre-pass,
// the mirror's reflection, sprites).
struct PassFlags {
  bool main_pass = false;
  bool contact_shadows = false;  // this frame's sun casts screen-space contact shadows
  bool shading_rates = false;    // the pass uses an NVIDIA shading-rate image
};

// The records the renderer's passes hand each other, nested so that they read Renderer::Core::DrawList.
struct RendererRecords {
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
    bool mirrored = false;  // its items' matrices turn the winding round
    uint32_t first = 0;
    uint32_t count = 0;
  };
  struct BatchSlot {
    const Mesh* mesh = nullptr;
    const Material* material = nullptr;
    bool mirrored = false;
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
  // What a tile's depth was drawn with, so an unchanged face keeps it (valid: m_shadowTileValid).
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
    float texture_lod_bias = 0.0f;  // below 0 when TAA upscales: textures keep the display's detail
    glm::mat4 jittered{1.0f}, unjittered{1.0f}, previous{1.0f};
    FrameSun sun;
    bool area_lights = false;
    glm::vec3 sky_direction{0.0f, 1.0f, 0.0f};
    float sky_intensity = 1.0f;
    bool fog_on = false;
    bool not_msaa = true;
    DrawList opaque;
    float dt = 0.0f;
    PassFlags pass;  // the opaque pass's; the transparent pass draws without the rate image
    const std::vector<GpuLight>* lights = nullptr;  // the frame's light list
    const MirrorChoice* mirror = nullptr;            // the mirror to reflect first, when chosen
    bool gi = false;                                 // the probe volume lights the lit programs
  };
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
  // face the camera, and what its reflection draws. Empties and refills m_reflectedMirrors.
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
  // A clustered mesh's first record in m_clusterRecords; the reference keeps the mesh alive.
  struct ClusterMesh {
    uint32_t first_cluster = 0;
    std::shared_ptr<Mesh> mesh;
  };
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
  struct GatherTuple {
    uint32_t entity = 0;
    const glm::mat4* world = nullptr;
    const MeshRenderer* renderer = nullptr;
  };
};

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
