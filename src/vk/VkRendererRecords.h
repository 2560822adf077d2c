// The records of the Vulkan renderer's private part: the frame slots, pipeline sets, layouts,
// targets, histories and the lists a frame gathers, shared by the renderer's files and the tests
// that look inside it. VkRendererCore.h holds the state built from them.
#pragma once

#include "render/DecalGrid.h"
#include "render/GpuProfiler.h"
#include "render/ParticleBudget.h"
#include "render/RenderStats.h"
#include "render/VulkanHooks.h"
#include "vk/Context.h"
#include "vk/DescriptorQueue.h"
#include "vk/DrawLists.h"
#include "vk/FrameGenerator.h"
#include "vk/FsrUpscaler.h"
#include "vk/XessUpscaler.h"
#include "vk/BakedLighting.h"
#include "vk/FrameRecords.h"
#include "vk/LampShadows.h"
#include "vk/ParticleSlots.h"
#include "vk/ParticleState.h"
#include "vk/RendererSettings.h"
#include "vk/VirtualGeometryState.h"
#include "vk/RtRecords.h"

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include "vk/VkRenderer.h"

namespace qs::vk {
struct RtState;
}

namespace qs {

class Scene;
struct Camera;
struct Material;
struct Mesh;
struct Texture;
class CellLighting;
class Ocean;
class VirtualShadowMaps;
struct VsmCaster;
struct ParticleEmitter;
struct WorldSettings;
struct MeshRenderer;
struct WorldTransform;
using MeshPrimitive = std::pair<std::shared_ptr<Mesh>, std::shared_ptr<Material>>;

// Plain records only; the renderer's core inherits them so they read as its own names.
struct VkRendererRecords {
  using Target = VkRenderer::Target;
  using WarpTarget = VkRenderer::WarpTarget;

  // One of the two frames in flight: its buffers, its two set-0 sets and its own pool.
  struct PerFrame {
    vk::Buffer frame;  // two frame blocks: set A at 0, set B at 2048
    vk::Buffer objects, prevObjects, materials, lights, joints, prevJoints, lampMatrices, curves, instanceIds;
    vk::Buffer decals, decalLists, oceanWaves, emitters, fluids, fluidShapes, sortJobs, liveCounts;
    vk::Buffer counters;  // device-local, transfer source
    vk::Buffer countersReadBack;
    VkDescriptorSet setA = VK_NULL_HANDLE;
    VkDescriptorSet setB = VK_NULL_HANDLE;
    VkDescriptorPool pool = VK_NULL_HANDLE;
    std::vector<vk::QueuedWrite> queued;
    vk::Buffer deformStaging;  // host-visible, the deforming meshes' uploads
    vk::Buffer lampSpheres;    // host-visible, the lamp clusters' view-space spheres
    bool particlesReady = false;
    bool inFlight = false;  // a frame bound the sets since the device was last idle
  };
  // Everything that tells two graphics pipelines apart.
  struct PipelineDesc {
    std::vector<VkFormat> colorFormats;
    std::vector<VkColorComponentFlags> writeMasks;  // attachments past the end write all four channels
    VkFormat depthFormat = VK_FORMAT_UNDEFINED;
    bool depthTest = false;
    bool depthWrite = false;
    bool shadowBias = false;
    bool vertexInput = false;
    int blendMode = 0;
    bool openGlFragment = false;
    bool shadingRate = false;
    bool densityMap = false;
    bool multiview = false;
    bool depthEqual = false;
    bool meshShader = false;
    bool graded = false;
    std::string defines;
    std::string vertexDefines;
    uint32_t samples = 1;
  };
  // Sixteen scene pipelines by role.
  struct ScenePipelines {
    VkPipeline lit = VK_NULL_HANDLE, solid = VK_NULL_HANDLE, blended = VK_NULL_HANDLE;
    VkPipeline spriteBatch = VK_NULL_HANDLE, blendedSpriteBatch = VK_NULL_HANDLE, glass = VK_NULL_HANDLE;
    VkPipeline sky = VK_NULL_HANDLE, depthPrepass = VK_NULL_HANDLE, particles = VK_NULL_HANDLE;
    VkPipeline particlesAdditive = VK_NULL_HANDLE, inPassPrepass = VK_NULL_HANDLE;
    VkPipeline inPassPrepassCutout = VK_NULL_HANDLE, litEqual = VK_NULL_HANDLE, litExtras = VK_NULL_HANDLE;
    VkPipeline solidExtras = VK_NULL_HANDLE, litEqualExtras = VK_NULL_HANDLE;
  };
  // A material graph's pipelines: variants 0 one view, 1 both eyes, 2 graded for an eye image,
  // 3 graded for both eyes; roles lit, solid, lit-equal.
  struct GraphPipelines {
    std::string function;
    VkPipeline pipelines[4][3] = {};
    bool failed = false;
    bool built[4] = {};
    VkFormat eyeFormat[4] = {};
  };
  // The fixed (non-scene) pipelines, null when not made.
  struct FixedPipelines {
    VkPipeline shadowCaster = VK_NULL_HANDLE, litSingle = VK_NULL_HANDLE, solidSingle = VK_NULL_HANDLE;
    VkPipeline shadowCasterSolid = VK_NULL_HANDLE;
    VkPipeline skySingle = VK_NULL_HANDLE;
    VkPipeline vgShadowCaster = VK_NULL_HANDLE, vgDepthPrepass = VK_NULL_HANDLE, vgLit = VK_NULL_HANDLE;
    VkPipeline vgInPassPrepass = VK_NULL_HANDLE;  // with MSAA only
    VkPipeline tonemap = VK_NULL_HANDLE, tonemapFloat = VK_NULL_HANDLE, spatialUpscale = VK_NULL_HANDLE;
    VkPipeline hdrComposeHdr10 = VK_NULL_HANDLE, hdrComposeScRgb = VK_NULL_HANDLE, mirror = VK_NULL_HANDLE;
    VkPipeline ssao = VK_NULL_HANDLE, aoBlur = VK_NULL_HANDLE, bloomDown = VK_NULL_HANDLE, bloomUp = VK_NULL_HANDLE;
    VkPipeline taa = VK_NULL_HANDLE, motion = VK_NULL_HANDLE, ssr = VK_NULL_HANDLE, ssrBlur = VK_NULL_HANDLE;
    VkPipeline ssrComposite = VK_NULL_HANDLE, sss = VK_NULL_HANDLE, volumetric = VK_NULL_HANDLE;
    VkPipeline volumetricApply = VK_NULL_HANDLE, focus = VK_NULL_HANDLE, dof = VK_NULL_HANDLE;
    VkPipeline dofComposite = VK_NULL_HANDLE, motionBlur = VK_NULL_HANDLE, luminance = VK_NULL_HANDLE;
    VkPipeline reduce = VK_NULL_HANDLE, adapt = VK_NULL_HANDLE, atmosphere = VK_NULL_HANDLE;
    VkPipeline particleSim = VK_NULL_HANDLE, particleKeys = VK_NULL_HANDLE, particleSort = VK_NULL_HANDLE;
    VkPipeline fluidSph = VK_NULL_HANDLE, lampCull = VK_NULL_HANDLE, vgCull = VK_NULL_HANDLE;
    VkPipeline hairRibbons = VK_NULL_HANDLE, hzb = VK_NULL_HANDLE, reflDenoise = VK_NULL_HANDLE;
    VkPipeline vrs = VK_NULL_HANDLE;
    VkPipeline fluidSplat = VK_NULL_HANDLE, fluidSmooth = VK_NULL_HANDLE, fluidSurface = VK_NULL_HANDLE;
  };
  // What Init fixed from the tiers, the switches and the device.
  struct Config {
    RendererTiers tiers;
    TierConfig tier;
    VkFormat sceneColorFormat = VK_FORMAT_R16G16B16A16_SFLOAT;
    VkFormat depthFormat = VK_FORMAT_D32_SFLOAT;
    bool meshShaderVg = false;
    FrameSwitches switches;
  };
  // The sampler of each kind.
  struct Samplers {
    VkSampler texture = VK_NULL_HANDLE, environment = VK_NULL_HANDLE, linearClamp = VK_NULL_HANDLE;
    VkSampler nearestClamp = VK_NULL_HANDLE, pixel = VK_NULL_HANDLE, shadowCompare = VK_NULL_HANDLE;
  };
  // The descriptor-set and pipeline layouts.
  struct Layouts {
    VkDescriptorSetLayout setZero = VK_NULL_HANDLE, postInputs = VK_NULL_HANDLE, particleCompute = VK_NULL_HANDLE;
    VkDescriptorSetLayout vgCull = VK_NULL_HANDLE, depthPyramid = VK_NULL_HANDLE, vgMesh = VK_NULL_HANDLE;
    VkDescriptorSetLayout hairRibbons = VK_NULL_HANDLE, reflDenoise = VK_NULL_HANDLE, shadingRates = VK_NULL_HANDLE;
    VkDescriptorSetLayout lampCull = VK_NULL_HANDLE;
    VkPipelineLayout scene = VK_NULL_HANDLE, post = VK_NULL_HANDLE, particleComputePipe = VK_NULL_HANDLE;
    VkPipelineLayout vgCullPipe = VK_NULL_HANDLE, hairRibbonsPipe = VK_NULL_HANDLE, depthPyramidPipe = VK_NULL_HANDLE;
    VkPipelineLayout reflDenoisePipe = VK_NULL_HANDLE, shadingRatesPipe = VK_NULL_HANDLE;
    VkPipelineLayout atmosphere = VK_NULL_HANDLE, lampCullPipe = VK_NULL_HANDLE, vgMeshPipe = VK_NULL_HANDLE;
  };
  // Every image a frame draws into, reads back or carries to the next frame.
  struct Targets {
    vk::Image sceneColor, normalMotion, specular, reflectionWeight, sceneDepth, depthCopy, scratchColor;
    vk::Image rtSunShadow, msaaColor, msaaDepth, transmissionCopy;
    vk::Image mirrorColor, mirrorNormalMotion, mirrorSpecular, mirrorWeight, mirrorDepth;
    vk::Image aoRaw, ao, reflections, reflectionsBlurred, fog;
    vk::Image taaHistory[2], otherEyeHistory[2], motionBlurColor, dofColor, dofBlur, focus[2];
    vk::Image logLuminance, luminanceMeans, exposure[2];
    std::vector<vk::Image> bloomDown, bloomUp;
    vk::Image motionVectors, upscaledColor, hudlessCopy;
    vk::Image gradedMsaa;  // the samples of a graded eye image, in its sRGB format
    VkImageView sceneColorArray = VK_NULL_HANDLE, sceneColorLayer1 = VK_NULL_HANDLE;
    VkImageView sceneDepthArray = VK_NULL_HANDLE;
    uint32_t views = 0;
    bool msaaLazy = false;  // the MSAA images live in lazily allocated memory
  };
  // The two depth pyramids of occlusion culling.
  struct DepthPyramids {
    vk::Image image[2];
    std::vector<VkImageView> levels[2];
    int index = 0;         // which holds the last completed pyramid
    bool complete = false;
    bool occlusion = false;
    glm::mat4 viewProj{1.0f};
    VkExtent2D size{0, 0};
  };
  // What a frame carries to the next.
  struct FrameHistory {
    uint64_t frame = 0, jitterCounter = 0;
    glm::vec3 prevPosition{0.0f}, prevForward{0.0f, 0.0f, -1.0f};
    glm::mat4 prevViewProj{1.0f};
    bool prevValid = false;
    bool taaValid = false, otherEyeTaaValid = false, focusValid = false;
    bool vendorValid = false, denoiserValid = false;
    int upscalerKind = 0;  // 0 none, 1 FSR, 2 XeSS, 3 DLSS
    int taaIndex = 0, focusIndex = 0, exposureIndex = 0;
    int32_t taaFrames = 0;  // frames the TAA history holds since its reset
    uint32_t exposureFrames = 0;
    bool cpuTimed = false;  // a CPU time was folded in
    float cpuMs = 0.0f;
    bool perEye = false;
  };
  // A fullscreen pass's input: an image view and the layout it rests in.
  using PostInput = std::pair<VkImageView, VkImageLayout>;
  // Its images, all at the reflections' size in general layout.
  struct Denoiser {
    vk::Image history[2], moments[2], pingA, pingB, guide;
    int index = 0;           // which history and moments hold last frame's
    uint64_t lastFrame = 0;  // the frame it last ran in
  };
  // What the four passes of one frame share.
  struct DenoiseState {
    VkCommandBuffer cmd;
    VkExtent2D size;
    glm::vec4 proj;  // (P00, P11, P22, P32)
    int last, next;
    bool reset;
  };
  // The density map's bytes as last built (both eyes) and whether foveation was on (VkShadingRate.cpp).
  struct DensityState {
    vk::Image map;
    VkImageView layers[2] = {};
    VkExtent2D size{0, 0};
    bool on = false;
    glm::vec2 builtLens[2] = {glm::vec2(0.5f), glm::vec2(0.5f)};
  };
  // Where a mesh lies in the shared pools.
  struct GpuMesh {
    uint32_t firstIndex = 0;
    uint32_t indexCount = 0;
    int32_t baseVertex = 0;
    std::shared_ptr<Mesh> mesh;  // keeps the mesh alive while the pools hold its data
    uint32_t firstCluster = 0;
    uint32_t morphBase = 0;
    uint32_t revision = 0;
    int32_t prevBase = -1;  // -1: the mesh does not deform
  };
  // A deforming mesh's previous positions on the CPU.
  struct PreviousPositions {
    std::vector<glm::vec4> positions;
    bool pending = false;
  };
  // How many elements each pool uses.
  struct PoolCounts {
    uint64_t vertices = 0, indices = 0, morphs = 0;
  };
  using DrawRecord = vk::DrawRecord;
  // What the gathering needs of the frame.
  struct GatherView {
    const Camera* camera = nullptr;
    glm::mat4 viewProj[2] = {glm::mat4(1.0f), glm::mat4(1.0f)};  // unjittered
    uint32_t views = 1;
    float renderHeight = 1.0f;
    std::vector<vk::Planes> cascades;           // the sun cascades drawn this frame
    std::vector<vk::LampSphere> shadowedLamps;  // position and shadow radius
  };
  struct Occluder {
    float fraction = 0.0f;
    uint32_t entity = 0;
    int32_t object = 0;
  };
  // The lists one frame draws.
  struct FrameLists {
    std::vector<glm::mat4> objects, prevObjects, joints, prevJoints;
    std::vector<vk::MorphRecord> morphs;
    std::vector<DrawRecord> opaque, blended;
    // The draws virtual geometry took, as whole meshes: the mirror draws these, since the clusters are
    // cut and culled for the camera alone.
    std::vector<DrawRecord> virtualWhole;
    std::vector<vk::SpriteRecord> sprites;
    std::vector<vk::GpuMaterial> materials;
    std::vector<Occluder> occluders;
    bool mirror = false;
    uint32_t mirrorEntity = 0;
    glm::vec4 mirrorPlane{0.0f};
    std::vector<int32_t> mirrorMaterials;
    int32_t firstSpriteMaterial = 0;  // the sprites' records follow the materials from here
  };
  // One emitter's sprites this frame (SimulateParticles fills the list).
  struct ParticleDraw {
    ParticleEmitter* emitter = nullptr;  // valid for the frame
    uint32_t first = 0;  // the ring's first slot, or its run's first entry in the order buffer when sorted
    uint32_t count = 0;  // the ring's capacity
    bool sorted = false;
    int32_t curveRow = -1;
  };
  // The frame's sun, as the light gathering found it.
  struct SunLight {
    bool present = false, shadowed = false;
    glm::vec3 direction{0.0f}, light{0.0f};
    float angle = 0.0f;
  };
  // One lamp shadow tile of this frame's list.
  struct ShadowTile {
    int tile = 0;
    vk::TileView view;
  };
  // What the baked lighting has done so far: device waits, lightmap and probe loads, cell slot uploads.
  struct BakedCounts {
    uint32_t waits = 0, lightmapLoads = 0, probeLoads = 0, cellUploads = 0;
    std::vector<int32_t> lastCellSlots;
  };
  using RtParams = vk::RtParams;
  // The sun and sky the ray-traced passes light with, filled by the frame.
  struct RtInputs {
    glm::vec3 toSun{0.0f, 1.0f, 0.0f};
    glm::vec3 sunColor{0.0f};  // zero: no sun light
    float sunAngle = 0.0f;     // the disc's angular diameter
    float skyIntensity = 1.0f, ibl = 1.0f;
  };
  // One pass's set: null members take the placeholder, the slot's lamps or its GI counters.
  struct RtBindings {
    VkImageView irradiance = VK_NULL_HANDLE, distance = VK_NULL_HANDLE, out0 = VK_NULL_HANDLE, out1 = VK_NULL_HANDLE;
    VkBuffer probeRays = VK_NULL_HANDLE;
    uint32_t paramsSlot = 0;
    VkImageView offsets = VK_NULL_HANDLE, depth = VK_NULL_HANDLE, normals = VK_NULL_HANDLE, specular = VK_NULL_HANDLE;
    VkBuffer counters = VK_NULL_HANDLE, lamps = VK_NULL_HANDLE;
  };
  // Where the frame's last read-back copy lies (the frame fills it): motion texels (four
  // half floats each) then depth texels (a float each, a 16-bit value with 16-bit depth).
  struct ReadBackCopy {
    bool valid = false;
    uint32_t width = 0, height = 0;
    bool depth16 = false;
    int buffer = 0;  // which of the two large read-back buffers
  };
  struct GradedEntry {
    ScenePipelines set;
    VkFormat builtFor = VK_FORMAT_UNDEFINED;
    VkFormat failedFor = VK_FORMAT_UNDEFINED;
  };
  struct WarpState {
    VkPipeline pipelines[2] = {};  // one view, both eyes
    VkFormat motionFormat = VK_FORMAT_UNDEFINED, depthFormat = VK_FORMAT_UNDEFINED;
    vk::Image motion, depth;
    VkImageView layerViews[2][2] = {};  // [motion, depth][layer]
    vk::Buffer readBack;
    bool pending = false;
    WarpTarget targets[3];
  };
  struct RateState {
    vk::Image image;  // one texel a 16 x 16 tile
    vk::Buffer counters[2];
    uint32_t tiles[2] = {0, 0};
    float saving = 0.0f;
    bool onThisFrame = false;
    VkRenderingFragmentShadingRateAttachmentInfoKHR rateInfo{};
    VkRenderingFragmentDensityMapAttachmentInfoEXT densityInfo{};
  };
  // What the other eye carries to its next frame (per-eye mode).
  struct EyeStash {
    int taaIndex = 0;
    int32_t taaFrames = 0;
    bool taaValid = false, prevValid = false;
    glm::mat4 prevViewProj{1.0f};
    glm::vec3 prevPosition{0.0f}, prevForward{0.0f, 0.0f, -1.0f};
  };
  struct TextureEntry {
    int32_t slot = -1;
    std::shared_ptr<Texture> texture;  // lives as long as its slot
  };
  // gathering
  // What one frame decided before recording: its slot and command buffer, the sizes, the upscaler
  // and frame generation, the cameras' matrices, the sun and the sky, and which optional passes
  // run. The frame's first steps fill it; every later pass reads it.
  struct FramePlan {
    int slot = 0;
    VkCommandBuffer cmd = VK_NULL_HANDLE;  // the graphics command buffer now (a flush replaces it)
    const Camera* cameras = nullptr;
    const WorldSettings* world = nullptr;
    uint32_t views = 1;
    bool stereo = false;
    float dt = 0.0f;
    // sizes, the upscaler and frame generation
    VkExtent2D out{0, 0}, render{0, 0};
    int upscalerKind = 0;  // 0 none, 1 FSR, 2 XeSS, 3 DLSS
    bool vendor = false, fsrFrameGen = false, dlssFrameGen = false, upscaling = false;
    float scale = 1.0f;
    // the camera (R: the right eye's, or the camera's again)
    float aspect = 1.0f;
    glm::mat4 view{1.0f}, projection{1.0f}, viewProj{1.0f}, jittered{1.0f}, prevViewProj{1.0f};
    glm::mat4 viewProjR{1.0f}, invViewProjR{1.0f};
    glm::vec3 positionR{0.0f};
    glm::vec2 jitter{0.0f};
    // the sun and the sky
    bool haveSun = false, sunShadows = false;
    float sunAngle = 0.0f, sunSize = 0.0f, skyBrightness = 0.0f, iblStrength = 0.0f;
    glm::vec3 sunDir{0.0f}, sunLight{0.0f}, towardsSun{0.0f};
    // which optional passes run, and how the scene pass draws
    bool volumetric = false, contactShadows = false, screenSubsurface = false, giOnCompute = false, vsmOn = false;
    bool msaa = false, graded = false, drawn = false, depthFilled = false;
    bool lampLists = false;  // the pixels read the clusters' lamp lists
    ScenePipelines* sceneSet = nullptr;  // swapped in for the scene pass; null keeps the current set
    int setMode = 0;
    VkFormat setFormat = VK_FORMAT_UNDEFINED;
  };
  // What the gathering keeps per primitive of a cached entity: its identity and its GPU places.
  struct PrimitiveCache {
    const Mesh* mesh = nullptr;
    const Material* material = nullptr;
    GpuMesh* gpu = nullptr;
    int32_t materialIndex = 0;
    vk::WorldBounds bounds;
  };
  // Per entity index: the bounds cache (reused while entity, matrix and primitive list stay).
  struct BoundsEntry {
    uint32_t entity = 0xFFFFFFFFu;
    glm::mat4 world{1.0f};
    const void* list = nullptr;
    size_t length = 0;
    vk::WorldBounds bounds;
    uint64_t lastDrawn = 0;
    std::vector<PrimitiveCache> primitives;  // of the list drawn last, checked by identity
    const void* primitiveList = nullptr;  // null: the boxes are made again
  };
  // Per entity index: the static tracker's entry and the stored previous matrix.
  struct StaticEntry {
    uint32_t entity = 0xFFFFFFFFu;  // the entry belongs to this entity; another one starts afresh
    glm::mat4 matrix{1.0f};
    int32_t stillFrames = 0;
    int32_t id = 0;
    uint64_t stamp = 0;
    bool hasPrevious = false;
    glm::mat4 previous{1.0f};
  };
  struct StoredSprite {
    glm::mat4 matrix{1.0f};
    uint64_t frame = 0;
  };
};

}  // namespace qs
