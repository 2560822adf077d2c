// The Vulkan renderer: one object owned by the application. Init builds every long-lived GPU object
// (samplers, set 0 and the other layouts, pools, the two frame slots, shadow, environment and
// placeholder images, default textures, shared buffers, every pipeline); Shutdown destroys them.
// A frame (VkRendererFrame.cpp) records its passes in one fixed order into the window's image or an
// eye target and leaves the window's image ready for the UI. Main thread only.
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

class VkRenderer {
 public:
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

  // Defaults only; no Vulkan call.
  VkRenderer();
  ~VkRenderer();
  VkRenderer(const VkRenderer&) = delete;
  VkRenderer& operator=(const VkRenderer&) = delete;

  // Builds every long-lived GPU object on the started context; false (logged) when set 0, a set,
  // a created object or a required pipeline is missing; Shutdown then cleans up.
  bool Init(vk::Context& context);
  // Why the last Init failed, as the start-up message says it ("its shader vk_taa.frag didn't
  // compile"); empty after a successful Init or before any.
  const std::string& InitFailure() const { return m_initFailure; }
  // Waits for the device and destroys all that Init made; harmless when Init failed or never ran.
  void Shutdown();
  // Renders the scene for the game camera into the frame the context began.
  void Render(Scene& scene, const Camera& camera, float dt);
  // Waits for the device and drops the level's GPU meshes, textures, materials and histories; keeps
  // what belongs to the renderer. Nothing without a context; a second call changes nothing.
  void NewLevel();
  // Records the UI onto the window's image through the callback.
  void DrawOverlay(const std::function<void(VkCommandBuffer)>& record);

  // ---- the frame ----
  // An image the renderer draws a picture into without owning it (a VR eye's layer).
  struct Target {
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;  // the layer drawn, linear format
    VkExtent2D extent{0, 0};
    uint32_t layer = 0;
    VkImageView srgbView = VK_NULL_HANDLE;   // the same layer through the sRGB twin, or null
    VkImageView arrayView = VK_NULL_HANDLE;  // both layers in the sRGB format, or null
    VkFormat srgbFormat = VK_FORMAT_UNDEFINED;
  };
  // The SpaceWarp pass's motion and depth target.
  struct WarpTarget {
    VkImage motion = VK_NULL_HANDLE, depth = VK_NULL_HANDLE;
    VkImageView motionView = VK_NULL_HANDLE, depthView = VK_NULL_HANDLE;
    VkFormat motionFormat = VK_FORMAT_UNDEFINED, depthFormat = VK_FORMAT_UNDEFINED;
    VkExtent2D extent{0, 0};
    uint32_t baseLayer = 0, layerCount = 1;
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

  // Both VR eyes in one multiview pass into the two eye targets.
  void RenderStereo(Scene& scene, const Camera cameras[2], const Target eyes[2], float dt);
  // What the last frame kept; its frame block; the GPU time names it marked in order.
  const FrameHistory& History() const { return m_history; }
  const vk::GpuFrameBlock& LastFrameBlock() const { return m_frameBlock; }
  const std::vector<const char*>& GpuMarks() const { return m_marks; }
  const Targets& RenderTargets() const { return m_targets; }
  const DepthPyramids& Pyramids() const { return m_hzb; }
  // The environment's key (empty before the first map) and the frame number it was last remade at.
  const std::string& EnvironmentKeyText() const { return m_envKey; }
  uint64_t EnvironmentChangeFrame() const { return m_envChangeFrame; }
  bool EnvironmentIsPhysical() const { return m_envPhysical; }
  // Remakes the environment map and the sky light when the key changed (the frame calls it).
  void UpdateEnvironment(VkCommandBuffer cmd, const WorldSettings& world, const glm::vec3& sunDirection,
                         const glm::vec3& sunLight);
  // Builds levels 1..mips-1 of a colour image from level 0 (in the given layout, stages and
  // accesses) by linear blits; every level ends shader-read.
  void GenerateMips(VkCommandBuffer cmd, VkImage image, uint32_t width, uint32_t height, uint32_t mips,
                    VkImageLayout layout, VkPipelineStageFlags2 stages, VkAccessFlags2 access);
  // Makes the frame's targets for the sizes when any of them changed (waits for the device first).
  void EnsureTargets(VkExtent2D outputSize, VkExtent2D renderSize, uint32_t views);
  // Makes both depth pyramids for a render size (the old ones go through deferred clean-up).
  void EnsureHzb(VkExtent2D renderSize);
  // Records this frame's pyramid from sceneDepth (depth-read-only); false when a level's set couldn't be had.
  bool BuildHzb(VkCommandBuffer cmd, VkExtent2D depthSize);

  // ---- post-processing (VkRendererPost.cpp) ----
  // A fullscreen pass's input: an image view and the layout it rests in.
  using PostInput = std::pair<VkImageView, VkImageLayout>;
  // A set of the post inputs layout from the slot's pool with bindings 0-3 in order (without
  // descriptor indexing all four, missing ones repeating the last); null when none could be had.
  VkDescriptorSet PostInputs(const std::vector<PostInput>& inputs, bool nearest);
  // One fullscreen triangle into the target view (colour-attachment layout) at the extent.
  void DrawFullscreen(VkCommandBuffer cmd, VkPipeline pipeline, VkImageView target, VkExtent2D extent,
                      VkDescriptorSet inputs, const void* push, uint32_t pushSize, bool load);
  // Auto-exposure, bloom, the tonemap with grading and the spatial upscale, into `output`, the HDR
  // picture or the window's image.
  void PostProcess(VkCommandBuffer cmd, const vk::Image& input, const WorldSettings& world, float dt, float sharpen);
  // Loads the level's 256 x 16 grading strip when the path changed (warns and uses none otherwise).
  void SetGradingLut(const std::string& path);
  bool HasGradingLut() const { return m_gradingLut.image != VK_NULL_HANDLE; }
  // The adapted exposure read back two frames late (1 without auto-exposure).
  float CurrentExposure() const { return m_exposureValue; }
  // The post chain wrote the HDR picture this frame (the overlay composes it).
  bool HdrFrame() const { return m_hdrFrame; }

  // ---- screen-space passes (VkRendererScreen.cpp) ----
  // Ambient occlusion from sceneDepth (depth-read-only) into aoRaw, blurred into ao.
  void RecordAmbientOcclusion(VkCommandBuffer cmd, const glm::mat4& projection, bool ortho, VkExtent2D render);
  // Screen-space reflections traced, blurred and composited over the picture into scratchColor
  // (the new current picture; null when a pipeline is missing).
  const vk::Image* RecordReflections(VkCommandBuffer cmd, const vk::Image& current, VkExtent2D render);
  // The reflections blurred and composited over the picture into scratchColor (the new current picture).
  const vk::Image* ComposeReflections(VkCommandBuffer cmd, const vk::Image& current, PostInput reflected,
                                      VkExtent2D render);
  // Volumetric fog into `fog` and blended over the picture.
  void RecordFog(VkCommandBuffer cmd, const WorldSettings& world, const vk::Image& current, VkExtent2D render,
                 const glm::vec3& ambient);
  // TAA into the other history image; the new current picture.
  const vk::Image* RecordTaa(VkCommandBuffer cmd, const vk::Image& current, VkExtent2D render, VkExtent2D out,
                             glm::vec2 jitterUv, bool upscaling);

  // ---- subsurface scattering (VkRendererSubsurface.cpp) ----
  // A visible opaque draw's material scatters light under its surface.
  bool DrawnSubsurface() const;
  // The two separable passes over sceneColor (through scratchColor); false when one can't run.
  bool RecordSubsurface(VkCommandBuffer cmd, const Camera& camera, const glm::mat4& projection, VkExtent2D render);

  // ---- the reflections' denoiser (VkRendererDenoise.cpp) ----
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
  // The four passes over `reflections`; the result is reflPingA (general layout).
  void DenoiseReflections(VkCommandBuffer cmd, VkExtent2D size, const glm::vec4& proj);
  // One dispatch; skipped when its set can't be allocated.
  void DenoisePass(const DenoiseState& state, int mode, VkImageView input, VkImageLayout inputLayout,
                   VkImageView output);
  const Denoiser& DenoiserImages() const { return m_denoiser; }

  // ---- motion blur and depth of field (VkRendererLens.cpp) ----
  // The picture smeared along each pixel's motion into motionBlurColor (the new current picture;
  // null when a target or the pipeline is missing).
  const vk::Image* RecordMotionBlur(VkCommandBuffer cmd, const vk::Image& current, VkExtent2D out);
  // The eased focus distance, the half-size blur and the composite into dofColor (the new current
  // picture; null when a target or a pipeline is missing).
  const vk::Image* RecordDepthOfField(VkCommandBuffer cmd, const vk::Image& current, VkExtent2D out,
                                      const WorldSettings& world, const Camera& camera, float dt);

  // ---- presentation (VkRendererPresent.cpp) ----
  // The target's layer on the window's image, cropped to the window's shape.
  void ShowImage(const Target& target);
  // Both eyes side by side on the window, the left eye in the left half.
  void ShowEyes(const Target eyes[2]);
  // Before drawing an eye in a pass of its own: swaps in that eye's histories.
  void SelectEye(int eye);
  int CurrentEye() const { return m_eye; }
  // Two layers of a test image behind two targets, made again for another size.
  const Target* TestEyes(VkExtent2D size);
  // SpaceWarp's test motion and depth (both layers, layer 0, layer 1), made again for another size;
  // a frame drawn with one of them copies it for ReadBackEyePixel (VkSpaceWarp.cpp).
  const WarpTarget* TestWarp(VkExtent2D size);
  // The density map's bytes as last built (both eyes) and whether foveation was on (VkShadingRate.cpp).
  struct DensityState {
    vk::Image map;
    VkImageView layers[2] = {};
    VkExtent2D size{0, 0};
    bool on = false;
    glm::vec2 builtLens[2] = {glm::vec2(0.5f), glm::vec2(0.5f)};
  };
  glm::vec2 lensCentre[2] = {glm::vec2(0.5f), glm::vec2(0.5f)};  // per eye, set by the frame
  const DensityState& Density() const { return m_density; }

  Target output;  // null image: the frame goes to the window
  Target eyeTargets[2];
  WarpTarget warp;
  bool second_eye = false;         // the second eye of a pair reuses the first eye's cascades
  bool readback_requested = false;  // one-shot depth and normal read-back

  // ---- set 0 ----
  // One descriptor write into one set: an image write for samplers and storage images, else the
  // whole buffer. Texture elements past the set's array are left alone.
  void WriteDescriptor(VkDescriptorSet set, uint32_t binding, VkDescriptorType type, VkBuffer buffer,
                       VkImageView view, VkSampler sampler, VkImageLayout layout, uint32_t element = 0);
  // The same write into both sets of a slot, or queued while the slot may be in flight.
  void WriteFrameDescriptor(int slot, uint32_t binding, VkDescriptorType type, VkBuffer buffer, VkImageView view,
                            VkSampler sampler, VkImageLayout layout, uint32_t element = 0);
  // Applies and empties the slot's queue when it is the slot being prepared; else nothing.
  void FlushSlotWrites(int slot);
  // Marks the slot as being prepared and resets its own pool (the start of a frame).
  void BeginSlot(int slot);
  // The slot being prepared, -1 outside a frame.
  int PreparingSlot() const { return m_preparing; }
  // Frame slot 0 or 1, as the frame and the tests read it.
  const PerFrame& Slot(int slot) const { return m_slots[slot]; }

  // ---- pipelines ----
  // A graphics pipeline from two shaders and the record; null (logged) on failure.
  VkPipeline CreateGraphicsPipeline(const char* vertex, const char* fragment, const PipelineDesc& desc,
                                    VkPipelineLayout layout);
  // A compute pipeline (the particle compute layout when none is given); null (logged) on failure.
  VkPipeline CreateComputePipeline(const char* shader, bool openGlStyle, VkPipelineLayout layout = VK_NULL_HANDLE,
                                   const std::string& defines = {});
  // vk_fullscreen.vert with the fragment shader into one attachment of the format; post layout.
  VkPipeline CreateFullscreenPipeline(const char* fragment, VkFormat format, int blendMode, bool openGlStyle);
  // A whole scene set like Init's with the multiview flag and, when not 0, one graded eye format.
  bool BuildScenePipelines(ScenePipelines& set, bool multiview, VkFormat eyeFormat);
  // Destroys the set's pipelines and zeroes them.
  void DestroyScenePipelines(ScenePipelines& set);
  // The graded set for one view or both eyes in that format; false (at once for a failed format).
  bool EnsureGradedPipelines(bool bothEyes, VkFormat eyeFormat);
  // Builds the both-eyes set when the tier and the settings allow it; false otherwise.
  bool EnableMultiview(const Scene& scene);
  // The graph's record position, -1 when its shaders failed (now or before).
  int GraphIndex(const std::string& graph);
  // Builds one variant of a graph's pipelines; true when lit and solid exist.
  bool BuildGraphPipelines(GraphPipelines& record, int variant, VkFormat eyeFormat);
  // The material-extras variant of a scene pipeline (itself when it has none).
  VkPipeline Twin(VkPipeline pipeline) const;
  // The scene set Init made; the graded set of one view or both eyes (zeroed until built).
  const ScenePipelines& CurrentScene() const { return m_scene; }
  const ScenePipelines& GradedSet(bool bothEyes) const { return m_graded[bothEyes ? 1 : 0].set; }
  // Every pipeline outside the scene sets; null where not made.
  const FixedPipelines& Fixed() const { return m_fixed; }
  // True once the both-eyes set was built.
  bool MultiviewOn() const { return m_multiviewOn; }
  // Exchanges the scene pipelines with the set and notes its mode (graded x 2 + stereo) and colour
  // format; called again with the same set, swaps it back and clears the mode.
  void SwapPipelineSet(ScenePipelines& set, int mode, VkFormat format);
  // 0 ordinary, 1 multiview, 2 graded for an eye, 3 graded for both eyes (a graph's variant too).
  int PipelineSetMode() const { return m_setMode; }

  // ---- textures ----
  // The table position that shows the same image through the pixel sampler; made on first use.
  int32_t ClampedIndex(int32_t position);
  // Entries of the texture table (9 built in after Init).
  size_t TextureCount() const { return m_textures.size(); }
  // The view at a table position; null outside the table or before its owner made it.
  VkImageView TextureView(int32_t position) const {
    return position >= 0 && static_cast<size_t>(position) < m_textures.size() ? m_textures[position].view
                                                                              : VK_NULL_HANDLE;
  }

  // ---- GPU meshes (VkMeshes.cpp) ----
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
  // Makes sure the buffer exists with at least size bytes (a new one holds max(size + size / 2,
  // 4096)); the old one goes through deferred clean-up; never copies. Empty (logged) on failure.
  void EnsureBuffer(vk::Buffer& buffer, uint64_t size, uint32_t usage, bool hostVisible);
  // Makes sure a host-visible storage buffer holds size bytes (a new one exactly 2 x size) and
  // points set 0 of the current frame slot at it when a binding is given (0xFFFFFFFF: none).
  void Grow(vk::Buffer& buffer, uint64_t size, uint32_t binding);
  // Copies 80-byte light records into a host-visible storage buffer (one record of zeros for none).
  void UploadRecords(vk::Buffer& buffer, const std::vector<vk::GpuLight>& records);
  // The mesh's place in the pools, copied there on first use; null (the context's error logged)
  // for a null mesh or when a pool can't grow.
  GpuMesh* MeshFor(const std::shared_ptr<Mesh>& mesh);
  // Records the copies that bring deforming meshes up to date; nothing when none changed.
  void UploadDeforming(VkCommandBuffer cmd, PerFrame& slot);
  PoolCounts MeshPoolCounts() const { return {m_vertexCount, m_indexCount, m_morphCount}; }
  const vk::Buffer& VertexPool() const { return m_vertices; }
  const vk::Buffer& IndexPool() const { return m_indices; }
  const vk::Buffer& MorphPool() const { return m_morphs; }
  size_t GpuMeshCount() const { return m_meshes.size(); }
  const PreviousPositions* PreviousOf(const Mesh* mesh) const {
    auto found = m_previous.find(mesh);
    return found == m_previous.end() ? nullptr : &found->second;
  }

  // ---- virtual geometry and GPU hair ribbons (VkVirtualGeometry*.cpp, VkHairRibbons.cpp) ----
  // Step 6 of MeshFor: the mesh's clusters into the list, their indices after its own in the pool.
  void RegisterClusters(GpuMesh& record, const Mesh& mesh);
  // The gathering's routing: true when the primitive was taken as a virtual-geometry draw.
  bool TakeVirtual(const vk::DrawRecord& d, const Mesh& mesh, const GpuMesh& gpu, bool stereo, bool deforms);
  // Reads the slot's statistics, uploads changed clusters, builds the jobs and runs the first culling.
  void StartVirtualGeometry(VkCommandBuffer cmd, int slot, const Camera& camera, const glm::mat4& viewProj,
                            const glm::mat4& jittered, VkExtent2D render, bool prepass);
  // The changed cluster data to the GPU; chooses the frame's path (mesh shaders or indirect draws).
  void UploadVirtualClusters();
  // One culling dispatch over this frame's jobs (phase 0 none, 1 or 2 occlusion); pyramids may be null.
  void CullVirtual(VkCommandBuffer cmd, uint32_t phase, const vk::VgParams& params, VkBuffer objects,
                   VkImageView lastPyramid, VkImageView pyramid);
  // With occlusion, after the depth pre-pass: this frame's pyramid, phase 2 and the second pre-pass.
  void OccludeVirtual(VkCommandBuffer cmd, VkExtent2D render);
  // Records a set's draws (runs: 1 first, 2 second, 3 both; entries: a subset of the set's).
  void DrawVirtual(VkCommandBuffer cmd, int set, uint32_t view, bool noCulling, int runs,
                   const std::vector<uint32_t>* entries = nullptr);
  // A lamp tile's virtual-geometry casters (entries of the lamp set).
  void DrawVirtualCasters(VkCommandBuffer cmd, const std::vector<uint32_t>& entries, uint32_t view);
  // The GPU hair's ribbon vertices, early in the frame.
  void RecordHairRibbons(VkCommandBuffer cmd, Scene& scene, int slot, const glm::vec3& eye);
  // The cut's threshold in pixels this frame.
  float VirtualThreshold() const;
  // Drops the level's clusters and their buffers (all: the per-slot buffers too).
  void ClearVirtualGeometry(bool all);
  vk::VgState& VirtualGeometry() { return m_vg; }

  // ---- textures (VkTextures.cpp) ----
  // The texture's table position, made on first use; -1 for none, a full table or a texture that
  // could not be made.
  int32_t TextureIndex(const std::shared_ptr<Texture>& texture, bool streamed);
  // The texture as an image from that level on; recorded into cmd (staging through Defer) or
  // submitted and waited for without one. The empty image when it can't be made.
  vk::Image MakeTexture(const Texture& texture, int32_t firstLevel, VkCommandBuffer cmd);
  // Puts a new image in a table position; the old one is destroyed once no frame can read it.
  void SwapTexture(int32_t slot, vk::Image image);
  // Notes the on-screen demand of a material's textures for this frame's streaming.
  void NoteTextureUse(const Material& material, float demand);
  // The mesh's object-space size per UV unit (0 when nothing is measurable); cached per mesh.
  float UvDensity(const Mesh& mesh);
  static int32_t StreamedMip(const vk::StreamState& state) { return vk::StreamedMip(state); }
  // Once a frame: brings streamed textures to the levels their demand and the budget allow.
  void StreamTextures(VkCommandBuffer cmd);
  // A streamed position's state, null for one that isn't streamed.
  const vk::StreamState* TextureStream(int32_t slot) const {
    auto found = m_streams.find(slot);
    return found == m_streams.end() ? nullptr : &found->second;
  }
  uint64_t TextureBytes() const { return m_textureBytes; }
  const vk::Image& TextureImage(int32_t slot) const { return m_textures[slot]; }

  // ---- gathering (VkGather.cpp) ----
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
  // The material's position in the frame's material records, made on first use; 0 for none.
  int32_t MaterialIndex(const std::shared_ptr<Material>& material);
  static vk::Planes FrustumPlanes(const glm::mat4& viewProjection) { return vk::FrustumPlanes(viewProjection); }
  // The frame's mesh draws: culling, levels of detail, static ids, joints, shape keys, sorting, occlusion.
  void GatherMeshes(Scene& scene, const GatherView& view);
  // The nearest planar mirror in view, when screen reflections allow one.
  void ChooseMirror(Scene& scene, const GatherView& view);
  // The visible sprites, sorted, with their object slots.
  void GatherSprites(Scene& scene, const GatherView& view);
  // The GPU material records, the mirror's copies and the sprites' records after them.
  void BuildMaterialRecords();
  // All of the frame's gathering in order, the camera's visible lists and the current slot's uploads.
  void GatherFrame(Scene& scene, const GatherView& view);
  // The camera's opaque draws in view and not occluded, in the opaque order.
  const std::vector<DrawRecord>& VisibleOpaque() const { return m_visible; }
  // Sets the set 0 and the pipeline set later draws bind (the frame does this itself).
  void UseDrawSet(VkDescriptorSet set, uint32_t views) {
    m_drawSet = set;
    m_drawViews = views;
  }
  const FrameLists& Lists() const { return m_lists; }
  // The mirror's draws: other entities' opaque draws in its view and not wholly behind it.
  std::vector<DrawRecord> MirrorList() const;
  // The mirror's frame block of the last frame that chose a mirror.
  const vk::GpuFrameBlock& MirrorBlock() const { return m_mirrorBlock; }
  FrameLists& MutableLists() { return m_lists; }
  std::vector<ParticleDraw> particleDraws;
  glm::vec2 particle_clip{0.05f, 1000.0f};  // the camera's near and far planes, for soft particles

  // ---- draw recording (VkDraws.cpp) ----
  // Binds a graphics pipeline with the frame's set 0 and the two pools.
  void BindPipeline(VkCommandBuffer cmd, VkPipeline pipeline);
  // Records a list with the bound pipeline: instanced runs, the push block, the cull mode.
  void RecordDraws(VkCommandBuffer cmd, const std::vector<DrawRecord>& list, uint32_t view, bool noCulling);
  // Per pixel or at the shading-rate image's rate for the draw's material, when that differs from
  // the last draw's (-1: nothing set yet).
  void SetDrawShadingRate(VkCommandBuffer cmd, int32_t material, int& lastCoarse) const;
  // Records an opaque list in its plain, equal and masked groups, then binds the current pipeline again.
  void DrawOpaque(VkCommandBuffer cmd, const std::vector<DrawRecord>& list, uint32_t view, bool noCulling);
  // Records a group with its pipeline, graph and extras draws split off.
  void DrawGroup(VkCommandBuffer cmd, VkPipeline pipeline, const std::vector<DrawRecord>& list, uint32_t view,
                 bool noCulling);
  // Pushes the run's per-vertex lamp list.
  void PickVertexLamps(VkCommandBuffer cmd, const DrawRecord* run, size_t count);
  // True when QS_SKIP names the pass (read once).
  static bool SkipPass(const char* name);
  // The sun cascade c's casters into its layer (nothing unless the sun's shadows are drawn).
  void DrawCascade(VkCommandBuffer cmd, int cascade);
  // Shadow casters into the bound depth view: plain ones through the solid caster pipeline, masked
  // ones through the cut-out one.
  void DrawCasters(VkCommandBuffer cmd, const std::vector<DrawRecord>& casters, uint32_t view);
  // The camera's depth pre-pass draws.
  void DrawCameraDepth(VkCommandBuffer cmd, VkExtent2D extent);
  // The particle sprites of the frame's particle list.
  void DrawParticles(VkCommandBuffer cmd, bool soft);
  // The sprites: cut-out ones, then blended ones, each as one batch.
  void DrawSprites(VkCommandBuffer cmd);
  bool front_face_cull = false;   // cull front faces (a mirrored view)
  bool per_draw_rate = false;     // draws may take the shading-rate image's rate
  bool per_vertex_lamps = false;  // the single-target path's lamp lists
  bool cutouts_drawn = false;     // an in-pass pre-pass drew the cut-outs
  std::vector<vk::LampSphere> lamp_spheres;

  // ---- GPU particles (VkParticles.cpp) and fluids (VkFluids.cpp) ----
  // The first of n consecutive free particle slots, growing the buffer when none fit; 0xFFFFFFFF
  // (the context's error logged) when the grown buffer couldn't be made: the old one stays.
  uint32_t AllocParticles(uint32_t n);
  // Once a frame: the read-backs, the emitters' records and rings, the sort, the simulation and
  // fluid dispatches; leaves the draw list.
  void SimulateParticles(VkCommandBuffer cmd, Scene& scene, const glm::vec3& cameraPos);
  // The frame's fluid records, sub-steps and buffers; bindings 8, 9, 10 and 16 of the compute set.
  void PrepareFluids(VkDescriptorSet computeSet, const std::vector<vk::FluidEntry>& fluids,
                     const std::vector<FluidShapeRefs>& headers, const std::vector<glm::vec4>& shapes,
                     const glm::vec3& gravity);
  // Every sub-step's solver passes (the compute set bound).
  void StepFluids(VkCommandBuffer cmd);
  // The sprites after the scene pass over its colour targets (loaded), fading against sceneDepth
  // (read-only); the targets rest in shader-read layout before and after.
  // Into the scene targets, or into the eye image's view when the scene pass graded into it.
  void RecordParticlePass(VkCommandBuffer cmd, VkExtent2D render, VkDescriptorSet set,
                          VkImageView gradedEye = VK_NULL_HANDLE);
  // A fluid emitter with its surface on has sprites in this frame's draw list.
  bool HasFluidSurfaces() const;
  // The screen-space surfaces of the frame's fluids over sceneColor, normalMotion and sceneDepth.
  void DrawFluidSurfaces(VkCommandBuffer cmd, VkDescriptorSet set, VkImageView depthView, VkExtent2D extent,
                         const Camera& camera, const glm::vec3& ambient, float iblStrength, bool sun,
                         const glm::vec3& sunDir, const glm::vec3& sunColor);
  const vk::ParticleSlots& ParticleFreeList() const { return m_particleSlots; }
  const std::unordered_map<Entity, vk::EmitterSlot>& EmitterSlots() const { return m_emitterSlots; }
  const std::vector<vk::FluidSubstep>& FluidSubstepList() const { return m_fluidSubsteps; }
  const std::vector<uint32_t>& FluidRemap() const { return m_fluidRemap; }
  const vk::ParticleReadBack& ParticleReadBacks(int slot) const { return m_particleReadBack[slot & 1]; }
  uint32_t ParticleOrderEntries() const { return uint32_t(m_particleOrder.size / 8); }
  uint64_t FluidStateBytes() const { return m_fluidState.size; }
  uint64_t FluidGridBytes() const { return m_fluidGrid.size; }
  uint32_t ParticleDispatches() const { return m_particleDispatches; }

  // ---- lights and shadows (VkRendererLights.cpp) ----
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
  // The lights of the level in view: the light list (lamps), the sun, the shadow requests, their
  // atlas tiles and views, and the lamp spheres the gathering tests casters against.
  void GatherLights(Scene& scene, const Camera& camera, const vk::Planes planes[2], uint32_t views);
  // The allocation of this key and tile count, stamped this frame: its first tile, or -1.
  int FindLampTiles(uint64_t key, int count) { return m_tileAtlas.Find(key, count); }
  // A new run of tiles for the key: its first tile, or -1.
  int AllocLampTiles(uint64_t key, int count) { return m_tileAtlas.Alloc(key, count); }
  // Fits the sun's cascades (or reuses the first eye's for the second eye of a pair).
  void FitSunCascades(const Camera& camera, float aspect);
  // Draws the cascades into the sun's shadow array (nothing without a shadowed sun).
  void DrawCascades(VkCommandBuffer cmd);
  // Draws the lamp tiles whose views or casters changed into the lamp atlas.
  void DrawLampTiles(VkCommandBuffer cmd);
  // Sorts the lamps' view-space spheres into the clusters' lists (compute); false when it recorded nothing.
  bool CullLamps(VkCommandBuffer cmd, const Camera& camera, float aspect, const std::vector<glm::vec4>& spheres);
  // The lamp matrices of this frame's tiles (202: views, clip planes, virtual shadow levels).
  std::vector<glm::mat4> LampMatrices() const;
  const std::vector<vk::GpuLight>& LightList() const { return m_lights; }
  const SunLight& Sun() const { return m_sun; }
  const std::vector<ShadowTile>& ShadowTiles() const { return m_shadowTiles; }
  const vk::LampTileAtlas& TileAtlas() const { return m_tileAtlas; }
  const vk::Cascades& SunCascades() const { return m_cascades; }
  // The lamp lists of the clusters (the renderer's buffer; device-local).
  vk::Buffer& LampListBuffer() { return m_lampLists; }
  bool lamp_lists_on = false;  // this frame's pixels read the clusters' lists

  // ---- baked lighting (VkRendererBaked.cpp) ----
  // Loads and uploads the level's lightmap and probe grid when their paths changed.
  void UpdateBakedLighting(const WorldSettings& world);
  // Uploads the streamed cells' changed lightmaps and probe grids into their layers.
  void UpdateCellLighting();
  // The same from a view of the cell lighting (UpdateCellLighting reads the application's through
  // vk::ViewCellLighting).
  void UpdateCellLighting(vk::CellLightingView& view);
  // What the baked lighting has done so far: device waits, lightmap and probe loads, cell slot uploads.
  struct BakedCounts {
    uint32_t waits = 0, lightmapLoads = 0, probeLoads = 0, cellUploads = 0;
    std::vector<int32_t> lastCellSlots;
  };
  const BakedCounts& BakedLightingCounts() const { return m_bakedCounts; }
  bool HasLevelLightmap() const { return m_levelLightmap.image != VK_NULL_HANDLE; }
  // The frame block's cellGrid, cellProbe and cellProbeDims from the last cell-lighting update: all
  // zero without cell lighting; the probes light only with `light_probes` on.
  void FillCellLighting(vk::GpuFrameBlock& fb) const;
  const vk::ProbeGridData& LevelProbes() const { return m_levelProbeGrid; }

  // ---- read-backs and services ----
  // Motion and depth under a point (0..1 across and down) of the last read-back copy: the
  // normalMotion texel's third and fourth channels, 0 and the depth. False before any copy.
  bool ReadBackPixel(float x, float y, float out[4]);
  // The same for eye 0 or 1 of the warp test's read-back; false when it has none.
  bool ReadBackEyePixel(int eye, float x, float y, float out[4]);
  // The sky's ambient light towards the direction from the last frame's SH and sky strength.
  glm::vec3 SkyIrradiance(const glm::vec3& direction) const;
  // What the OpenGL renderer object lends scripts, overlays and the benchmark while this renderer
  // draws: its statistics, pass times, level probe grid, exposure and sky light.
  VulkanHooks Hooks() const;
  // The context's pass times as this frame (the given serial) finds them: the smoothed list, and the
  // newest read-back frame's own into recent_passes.
  void TakeGpuTimes(uint64_t serial);
  // Frames actually presented by frame generation: Streamline's count while DLSS frame generation
  // drives presentation, else the FSR 3 generator's.
  uint64_t PresentedFrames() const;
  // The game context's count: the generator's when frame generation presents, else the frames given.
  uint64_t PresentedFrames(uint64_t frames) const;
  // Whether FSR 3 or DLSS frame generation is available.
  bool CanGenerateFrames() const;

  // ---- ray tracing (VkRayTracing*.cpp) ----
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
  // The device offers ray queries and every ray-tracing shader's ray-query variant built (false
  // before Init and without ray queries).
  bool HasHardwareRt() const;
  void InitRayTracing();
  void DestroyRayTracing();
  // The new level's part: the ray scene cleared, cached structures dropped, everything re-uploaded.
  void NewLevelRayTracing();
  // Builds and uploads the ray scene at most once a frame; true when its content changed.
  bool UploadRayScene(VkCommandBuffer cmd, Scene& scene);
  void UploadRtTextures();
  // A set from the slot's pool; null when the pool is exhausted.
  VkDescriptorSet WriteRtSet(PerFrame& slot, const RtBindings& bindings);
  // The path-traced picture at the extent (shader-read-only), or null: the raster frame runs.
  const vk::Image* PathTrace(VkCommandBuffer cmd, Scene& scene, const Camera& camera, VkExtent2D extent,
                             const RtInputs& inputs);
  void TraceSunShadows(VkCommandBuffer cmd, Scene& scene, const RtInputs& inputs, VkExtent2D extent,
                       const glm::mat4& invViewProj, const Camera& camera);
  void TraceLampShadows(VkCommandBuffer cmd, Scene& scene, VkExtent2D extent, const glm::mat4& invViewProj,
                        const Camera& camera, uint32_t lampCount);
  void TraceReflections(VkCommandBuffer cmd, Scene& scene, const RtInputs& inputs, VkExtent2D half,
                        const glm::mat4& invViewProj, const Camera& camera);
  // The frame's side (VkRayTracingFrame.cpp): lamp slots after the lights are gathered, the traced
  // shadows after the depth pre-pass (depth in attachment layout before and after), and traced
  // reflections denoised, blurred and composited (null: the screen-space ones stay).
  void PrepareRayTracing(const RtInputs& inputs, VkExtent2D render, bool perspective, bool stereo);
  void RecordRtShadows(VkCommandBuffer cmd, Scene& scene, VkExtent2D render, const glm::mat4& invViewProj,
                       const Camera& camera);
  const vk::Image* RecordRtReflections(VkCommandBuffer cmd, Scene& scene, const vk::Image& current, VkExtent2D render,
                                       const glm::mat4& invViewProj, const glm::mat4& projection, const Camera& camera);
  // The path-traced picture through the post chain when the frame is path traced; false lets the raster frame run.
  bool RecordPathTracedFrame(VkCommandBuffer cmd, Scene& scene, const Camera& camera, VkExtent2D render,
                             const WorldSettings& world, float dt);
  // ---- probe GI (VkGi.cpp) ----
  // One GI frame into cmd; true when the probes were updated (and light this frame).
  bool UpdateGi(VkCommandBuffer cmd, Scene& scene, const RtInputs& inputs);
  // A new grid for the box, its images cleared in cmd and bound to every slot's scene sets; false
  // (no volume) when they couldn't be made.
  bool RefitGi(VkCommandBuffer cmd, const glm::vec3& low, const glm::vec3& high);
  // The frame's GI step: the command buffer chosen, the statistics and the frame block's GI values.
  // rtSunShadows: the frame would trace sun shadows (given their pipeline). True when it recorded
  // on the async-compute queue (the frame then submits after its pre-pass).
  bool RecordGi(VkCommandBuffer frameCmd, Scene& scene, bool perspective, bool rtSunShadows);
  vk::RtState* RayTracing() const { return m_rt.get(); }

  // ---- virtual shadow maps (VkVirtualShadowsGpu.cpp) ----
  // The mark pipeline, the slots' buffers and the pool's size; the maps stay off without them.
  void InitVsm();
  // Each frame before the shadow passes: read-back, pages, the table's upload and the level matrices.
  void UpdateVsm(VkCommandBuffer cmd, bool enabled, const Camera& camera, const glm::vec3& sunDirection,
                 float maxDistance, float pixelSize);
  // Draws this frame's pages into the pool; false when there were none.
  bool RenderVirtualShadows(VkCommandBuffer cmd, const std::function<void(VkPipeline)>& bind);
  // Marks the pages the depth pre-pass (depth-read-only) needs, for the slot's next update.
  void MarkVsmPages(VkCommandBuffer cmd, VkExtent2D extent, const glm::mat4& invViewProj, const Camera& camera,
                    bool penumbra);
  void DestroyVsm();
  // The levels' view-projections into lamp matrices 128 to 137 when the maps are on this frame.
  void FillVsmMatrices(std::vector<glm::mat4>& matrices) const;
  // The frame's shadow casters as the maps track them.
  std::vector<VsmCaster> VsmCasters() const;
  VirtualShadowMaps* VirtualShadows() const { return m_vsm.get(); }

  // What Init fixed, its samplers and its layouts.
  const Config& Configuration() const { return m_config; }
  const Samplers& SamplerSet() const { return m_samplers; }
  const Layouts& LayoutSet() const { return m_layouts; }

  RenderStats stats;
  GpuPassTimes gpu_times;  // the context's named GPU times as this frame found them (two frames late)
  RecentPassTimes recent_passes;  // the read-back frames' own times, by the context's frame serials
  uint64_t frame_serial = 0;      // the context's serial of the frame drawn last
  VkRendererSettings settings;  // overwritten by the application before every frame
  CellLighting* cell_lighting = nullptr;
  const Ocean* ocean = nullptr;  // the level's waves, when the application has an ocean
  bool screenshot_requested = false;  // one frame

  // Where the frame's last read-back copy lies (the frame fills it): motion texels (four
  // half floats each) then depth texels (a float each, a 16-bit value with 16-bit depth).
  struct ReadBackCopy {
    bool valid = false;
    uint32_t width = 0, height = 0;
    bool depth16 = false;
    int buffer = 0;  // which of the two large read-back buffers
  };
  ReadBackCopy lastReadBack;
  // The host-visible buffer (0 or 1) the frame copies a read-back into; empty before Init.
  vk::Buffer& ReadBackBuffer(int which) { return m_readBack[which & 1]; }
  std::array<glm::vec3, 9> skySh{};  // the last frame's sky SH (irradiance / pi)
  float skyStrength = 1.0f;  // the last frame's sky intensity, which SkyIrradiance scales by

 private:
  struct GradedEntry {
    ScenePipelines set;
    VkFormat builtFor = VK_FORMAT_UNDEFINED;
    VkFormat failedFor = VK_FORMAT_UNDEFINED;
  };

  bool CreateSamplers();
  bool CreateSetZeroLayout();
  bool CreateOtherLayouts();
  bool CreateGlobalPool();
  bool CreateShadowAndEnvironment();
  bool CreatePlaceholders();
  bool CreateSharedBuffers();
  bool CreateFrameSlot(PerFrame& slot);
  bool CreateDefaultTextures();
  void ChooseFormats();
  bool BuildPipelines();
  bool BuildFixedPipelines();
  bool RequiredPipelinesExist() const;
  PipelineDesc BaseSceneRecord() const;
  bool BuildSceneSet(ScenePipelines& set, bool multiview, VkFormat eyeFormat, bool current);
  void DestroyPipelines();
  void DestroyGpuObjects();
  void WriteSlotBindings(PerFrame& slot);
  vk::Buffer MakeBuffer(uint64_t size, VkBufferUsageFlags usage, bool hostVisible);
  vk::Image MakeImage(uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage, uint32_t mips,
                      uint32_t layers, VkImageViewType viewType);
  uint32_t TextureArrayLength() const;

  // ---- the frame (VkRendererFrame*.cpp, VkRendererTargets.cpp, VkRendererSky.cpp) ----
  void RenderViews(Scene& scene, const Camera* cameras, uint32_t views, float dt);
  void Mark(const char* name) {
    m_marks.push_back(name);
    if (m_context) m_context->MarkGpuTime(name);
  }
  void EnsureFsrTargets(VkExtent2D outputSize, VkExtent2D renderSize, bool upscaled, bool hudless);
  // ---- vendor upscalers and frame generation ----
  // The vendor upscaler this frame (0 none, 1 FSR, 2 XeSS, 3 DLSS), its context made for the size.
  int ChooseVendorUpscaler(VkExtent2D outputSize);
  // Which frame generation runs this frame; hands the context its provider (the FSR 3 generator or none).
  void ChooseFrameGeneration(bool& fsr, bool& dlss);
  // The frame's motion vectors at render size, from depth and the two view-projections.
  void RecordMotionVectors(VkCommandBuffer cmd, VkExtent2D renderSize);
  // The vendor upscale of the colour into upscaledColor; null (history invalid) on failure.
  const vk::Image* RecordVendorUpscale(VkCommandBuffer cmd, int kind, const vk::Image& color, VkExtent2D renderSize,
                                       VkExtent2D outputSize, glm::vec2 jitter, float dt, const Camera& camera,
                                       float scale);
  // DLSS frame generation's depth and motion tags; false leaves generation off for the frame.
  bool TagForFrameGeneration(VkCommandBuffer cmd, VkExtent2D renderSize, VkExtent2D outputSize, bool wanted);
  // FSR 3 frame generation's inputs for this frame; false leaves generation off for the frame.
  bool PrepareFrameGeneration(VkCommandBuffer cmd, VkExtent2D renderSize, glm::vec2 jitter, float dt,
                              const Camera& camera);
  // The window's picture before the HUD into hudlessCopy (tagged for DLSS frame generation).
  void CopyHudless(VkCommandBuffer cmd, VkExtent2D outputSize, bool dlss);
  // The frame's camera for Streamline (nothing unless it started).
  void SetStreamlineConstants(const Camera& camera, const glm::mat4& view, const glm::mat4& projection,
                              const glm::mat4& viewProj, const glm::mat4& prevViewProj, float aspect, glm::vec2 jitter,
                              VkExtent2D renderSize);
  // The upscalers' contexts and the generator's swapchain go; before the GPU objects.
  void ShutdownVendor();
  void DestroyTargets();
  void DestroyFrameObjects();
  void ReadSkyBack(int slot);
  void RecordDepthReadBack(VkCommandBuffer cmd, VkExtent2D render, int slot);
  // The multisampled twin of a graded eye image: made again when its format, size or samples change.
  bool EnsureGradedMsaa(VkExtent2D render, uint32_t views, VkFormat format);
  void RecordScenePass(VkCommandBuffer cmd, VkExtent2D render, uint32_t views, VkDescriptorSet set, bool loadDepth,
                       bool depthReadLater);
  // sceneDepth (depth-read-only) into depthCopy, which the contact shadows march through.
  void CopyDepthForContactShadows(VkCommandBuffer cmd, VkExtent2D render);
  // sceneColor (colour-attachment layout) into transmissionCopy with its mips, for the glass draws.
  void CopyForGlass(VkCommandBuffer cmd, VkExtent2D render, uint32_t views);
  // The clouds', the ocean's and the decal grid's part of the frame block, and the slot's wave and
  // decal buffers.
  void FillLevelFeatures(Scene& scene, const Camera& camera, const glm::mat4& view, float aspect);
  // Grows a slot buffer (rewriting its binding), copies the list in and flushes it.
  void UploadList(vk::Buffer& buffer, const void* data, uint64_t bytes, uint32_t binding);
  // The mirror's block into the slot's frame buffer at set B's offset; false without a mirror.
  bool WriteMirrorBlock(PerFrame& slot, const glm::mat4& view, const glm::mat4& projection, VkExtent2D render);
  // The mirror pass into the half-size mirror targets with set B (nothing without a mirror).
  void RecordMirrorPass(VkCommandBuffer cmd, VkDescriptorSet set);
  vk::Image MakeTarget(uint32_t width, uint32_t height, VkFormat format, VkImageUsageFlags usage,
                       uint32_t layers = 1, uint32_t mips = 1, VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT);

  // ---- post-processing and presentation state ----
  void ToAttachment(VkCommandBuffer cmd, VkImage image, uint32_t layer = 0, uint32_t layers = 1);
  void ToSampled(VkCommandBuffer cmd, VkImage image, uint32_t layer = 0, uint32_t layers = 1);
  void RecordExposure(VkCommandBuffer cmd, VkImageView input, const WorldSettings& world, float dt);
  VkImageView RecordBloom(VkCommandBuffer cmd, VkImageView input, VkExtent2D inputSize);
  void ReadExposureBack(int slot);
  VkPipeline HdrComposePipeline() const;
  void EnsureHdrImages(VkExtent2D size);
  void DestroyPostObjects();
  // ---- SpaceWarp and shading rates (VkSpaceWarp.cpp, VkShadingRate.cpp) ----
  void RenderSpaceWarp(VkCommandBuffer cmd, bool multiview, const std::vector<DrawRecord>& draws,
                       const std::function<void(VkPipeline)>& bind);
  void UpdateDensity(VkExtent2D size);
  bool PrepareVrs(VkCommandBuffer cmd, VkExtent2D size, const WorldSettings& world);
  // With `output` set: each drawn eye's lens centre from its projection, then the density map.
  void NoteLensCentres(const Camera* cameras, uint32_t views, float aspect);
  // The frame's shading-rate step: PrepareVrs when allowed and its statistics.
  void ShadingRatesStep(VkCommandBuffer cmd, VkExtent2D render, const WorldSettings& world, bool allowed);
  // The scene pass's shading-rate image (when on this frame) or density map; null for neither.
  const void* SceneRateAttachment(bool stereo);
  void DestroyWarpAndRates();
  void DestroyTestWarp();
  struct WarpState {
    VkPipeline pipelines[2] = {};  // one view, both eyes
    VkFormat motionFormat = VK_FORMAT_UNDEFINED, depthFormat = VK_FORMAT_UNDEFINED;
    vk::Image motion, depth;
    VkImageView layerViews[2][2] = {};  // [motion, depth][layer]
    vk::Buffer readBack;
    bool pending = false;
    WarpTarget targets[3];
  };
  WarpState m_warp;
  DensityState m_density;
  struct RateState {
    vk::Image image;  // one texel a 16 x 16 tile
    vk::Buffer counters[2];
    uint32_t tiles[2] = {0, 0};
    float saving = 0.0f;
    bool onThisFrame = false;
    VkRenderingFragmentShadingRateAttachmentInfoKHR rateInfo{};
    VkRenderingFragmentDensityMapAttachmentInfoEXT densityInfo{};
  };
  RateState m_rates;
  vk::Image m_gradingLut, m_hdrPicture, m_hudImage, m_spatialInput;
  Denoiser m_denoiser;
  void MakeDenoiserImages(VkCommandBuffer cmd, VkExtent2D size);
  void DestroyDenoiser();
  std::string m_gradingPath;
  bool m_gradingSet = false;
  vk::Buffer m_exposureReadBack[2];
  bool m_exposurePending[2] = {false, false};
  float m_exposureValue = 1.0f;
  bool m_hdrFrame = false;
  bool m_postSecondEye = false;  // the second eye's post chain reads the first eye's exposure
  // What the other eye carries to its next frame (per-eye mode).
  struct EyeStash {
    int taaIndex = 0;
    int32_t taaFrames = 0;
    bool taaValid = false, prevValid = false;
    glm::mat4 prevViewProj{1.0f};
    glm::vec3 prevPosition{0.0f}, prevForward{0.0f, 0.0f, -1.0f};
  };
  EyeStash m_otherEye;
  int m_eye = 0;
  vk::Image m_testEyes;
  VkImageView m_testEyeViews[2] = {}, m_testEyeSrgbViews[2] = {}, m_testEyeArray = VK_NULL_HANDLE;
  Target m_testEyeTargets[2];

  Targets m_targets;
  DepthPyramids m_hzb;
  FrameHistory m_history;
  // the vendor upscalers and frame generation
  vk::FrameGenerator m_frameGenerator;
  vk::FsrUpscaler m_fsr;
  vk::XessUpscaler m_xess;
  bool m_dlssFrameGeneration = false;
  VkPipeline m_motionPipeline = VK_NULL_HANDLE;
  bool m_motionTried = false;
  vk::GpuFrameBlock m_frameBlock{};
  vk::GpuFrameBlock m_mirrorBlock{};
  DecalGrid m_decalGrid;
  std::shared_ptr<Texture> m_cloudNoise;
  std::vector<const char*> m_marks;
  std::string m_envKey;
  uint64_t m_envChangeFrame = 0;
  bool m_envPhysical = false;
  bool m_envMade = false;
  bool m_envImage = false;  // the map came from a sky image that loaded
  vk::Buffer m_skyReadBack[2];
  bool m_skyPending[2] = {false, false};
  float m_time = 0.0f;  // the shaders' clock: seconds mod 3600

  vk::Context* m_context = nullptr;
  bool m_madeAll = true;  // false once a created object came back empty
  std::string m_initFailure;
  bool InitObjects(vk::Context& context);
  Config m_config;
  Samplers m_samplers;
  Layouts m_layouts;
  VkDescriptorPool m_globalPool = VK_NULL_HANDLE;
  PerFrame m_slots[2];
  int m_preparing = -1;

  vk::Image m_sunShadow;
  VkImageView m_sunShadowLayers[4] = {};
  vk::Image m_lampAtlas;
  vk::Image m_environment;
  vk::Image m_lightmap, m_probeGrid, m_cellLightmaps, m_cellProbes, m_cellSlots;

  struct TextureEntry {
    int32_t slot = -1;
    std::shared_ptr<Texture> texture;  // lives as long as its slot
  };
  std::vector<vk::Image> m_textures;       // bindless table; position = element of binding 31
  std::vector<bool> m_textureOwned;        // whether the table entry owns its image
  std::unordered_map<const Texture*, TextureEntry> m_textureIds;
  std::map<int32_t, int32_t> m_clamped;    // position -> its pixel-sampler twin
  std::vector<uint64_t> m_slotBytes;       // per position, the GPU bytes of its levels
  uint64_t m_textureBytes = 0;
  std::unordered_map<int32_t, vk::StreamState> m_streams;
  std::unordered_map<const Texture*, float> m_demand;
  std::unordered_map<const Mesh*, float> m_uvDensity;

  std::vector<std::shared_ptr<Material>> m_materials;
  std::unordered_map<const Material*, int32_t> m_materialIds;
  std::vector<bool> m_extrasMaterial;
  std::vector<int32_t> m_graphIndex;
  std::shared_ptr<Mesh> m_spriteQuad;

  // meshes
  bool GrowPool(vk::Buffer& pool, uint64_t used, uint64_t adding, uint64_t stride, VkBufferUsageFlags usage,
                bool setZeroBinding);
  int64_t AppendMorphs(const std::vector<glm::vec4>& records);
  vk::Buffer m_vertices, m_indices;
  uint64_t m_vertexCount = 0, m_indexCount = 0, m_morphCount = 0;
  std::unordered_map<const Mesh*, GpuMesh> m_meshes;
  std::vector<const Mesh*> m_deforming;
  std::unordered_map<const Mesh*, PreviousPositions> m_previous;

  // gathering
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
  void OcclusionTest(const GatherView& view, const vk::Planes& planes);
  FrameLists m_lists;
  Scene* m_gatherScene = nullptr;
  std::vector<BoundsEntry> m_bounds;
  std::vector<StaticEntry> m_static;  // by entity index
  std::vector<StaticEntry> m_otherEyeStatic;  // the other eye's previous matrices, in per-eye mode
  vk::OpaqueSorter m_opaqueSorter;
  int32_t m_staticCounter = 0;
  uint64_t m_lastPrune = ~0ull;
  std::unordered_map<uint32_t, std::vector<glm::mat4>> m_prevJoints;
  std::unordered_map<uint32_t, StoredSprite> m_prevSprites;
  std::unordered_map<uint32_t, std::vector<glm::mat4>> m_otherEyeJoints;  // the other eye's, in per-eye mode
  std::unordered_map<uint32_t, StoredSprite> m_otherEyeSprites;
  uint64_t m_visibility = 0;  // +1 a gathered frame
  std::vector<std::shared_ptr<Material>> m_spriteMaterialKeep;

  // recording
  void UploadLists(PerFrame& slot);
  // The slot's instance-id list for the frame's draws and this many virtual shadow page draws.
  void SizeInstanceIds(PerFrame& slot, uint64_t vsmPageDraws);
  bool CreateVsmImages(VkCommandBuffer cmd);
  void UploadVsmTable(VkCommandBuffer cmd, int slot);
  void SelectVisible(const GatherView& view);
  VkDescriptorSet m_drawSet = VK_NULL_HANDLE;  // the set the frame draws with now
  uint32_t m_drawViews = 1;
  // the set swapped into m_scene for the scene pass, and its mode: graded x 2 + stereo
  ScenePipelines* m_swappedSet = nullptr;
  int m_setMode = 0;
  VkFormat m_setFormat = VK_FORMAT_UNDEFINED;
  std::vector<DrawRecord> m_visible, m_visibleBlended;  // in view, not occluded, not hidden
  VkPipeline m_currentPipeline = VK_NULL_HANDLE;
  VkDescriptorSet m_currentSet = VK_NULL_HANDLE;
  uint32_t m_instanceCounter = 0;
  uint32_t m_instanceCapacity = 0;
  uint32_t* m_instanceIds = nullptr;
  int m_cascadeCount = 0;  // sun cascades drawn this frame (none until the sun's cascades are built)
  std::vector<vk::Planes> m_cascadePlanes;

  // lights and shadows
  std::vector<vk::GpuLight> m_lights;
  std::vector<vk::ShadowRequest> m_requests;
  std::vector<ShadowTile> m_shadowTiles;
  std::vector<vk::LampSphere> m_lampShadowSpheres;  // the shadowed lamps' caster spheres
  SunLight m_sun;
  vk::LampTileAtlas m_tileAtlas;
  vk::Cascades m_cascades;
  bool m_cascadesValid = false;  // the first eye's cascades, for the second eye

  // baked lighting
  std::string m_lightmapPath = "?", m_probePath = "?";
  vk::Image m_levelLightmap, m_levelProbes;
  vk::ProbeGridData m_levelProbeGrid;
  uint32_t m_cellGeneration = 0xFFFFFFFFu;
  vk::Image m_cellLightmapArray, m_cellProbeArray, m_cellSlotTable;
  glm::ivec3 m_cellProbeCounts{0};
  glm::ivec4 m_cellGrid{0};          // lowest cell x, y, cells across, down; 0 across without cell lighting
  glm::vec3 m_cellShape{0.0f};       // cell size, probe spacing, the grids' bottom
  BakedCounts m_bakedCounts;
  void BindBakedImages();

  vk::VgState m_vg;
  vk::Buffer m_lampLists, m_particles, m_particleOrder, m_morphs;
  vk::ParticleSlots m_particleSlots;
  ParticleBudget m_particleBudget;  // the device's limits on rings and the particle buffer
  // the GPU particles and fluids
  std::unordered_map<Entity, vk::EmitterSlot> m_emitterSlots;
  double m_particleClock = 0.0;
  uint64_t m_particleFrame = 0;
  uint32_t m_particleDispatches = 0;  // dispatches recorded by the last SimulateParticles
  std::vector<glm::vec4> m_curveRows;
  vk::ParticleReadBack m_particleReadBack[2];
  std::vector<GpuFluid> m_fluidRecords;
  std::vector<vk::FluidSubstep> m_fluidSubsteps;
  std::vector<uint32_t> m_fluidRemap;
  vk::Buffer m_fluidState, m_fluidGrid;
  vk::Image m_fluidDepth, m_fluidThickness, m_fluidMotion, m_fluidSmooth[2];
  void ReadParticlesBack(Scene& scene, int slot);
  void ReadFluidsBack(Scene& scene, int slot);
  void DestroyFluidTargets();
  vk::Buffer m_readBack[2];
  vk::Buffer m_readBackSmall[2];

  ScenePipelines m_scene;
  PipelineDesc m_baseScene;
  FixedPipelines m_fixed;
  GradedEntry m_graded[2];
  ScenePipelines m_multiview;
  bool m_multiviewOn = false;
  bool m_multiviewFailed = false;
  std::vector<GraphPipelines> m_graphs;
  std::shared_ptr<vk::RtState> m_rt;
  RtInputs m_rtInputs;
  std::shared_ptr<VirtualShadowMaps> m_vsm;  // null unless the tier allows the maps
};

}  // namespace qs
