// The frame: every pass of one picture in its fixed order, from the slot's reset to the picture in
// the window's image (or a VR eye's). Passes whose features aren't built into this program are
// skipped as with their switch off; the GPU time names are marked all the same.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

#include <glm/geometric.hpp>
#include <glm/gtc/matrix_transform.hpp>
#include <glm/matrix.hpp>

#include "app/core/Camera.h"
#include "render/CameraCut.h"
#include "render/Environment.h"
#include "render/WhiteBalance.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"
#include "vk/BarrierMasks.h"
#include "vk/FrameMath.h"
#include "vk/FsrUpscaler.h"
#include "vk/GradeInPass.h"
#include "vk/MemoryBarrier.h"
#include "vk/PresentMath.h"
#include "vk/VkRendererCore.h"

namespace qs {

namespace {
using namespace vk::barrier;

// Folds the frame's CPU time into the smoothed figure on every way out, an exception included.
class CpuClock {
 public:
  // Keeps references only, so the history and the stats must outlive the clock.
  CpuClock(VkRenderer::Core::FrameHistory& history, RenderStats& stats)
      : m_history(history), m_stats(stats), m_start(std::chrono::steady_clock::now()) {}
  ~CpuClock() {
    float ms = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - m_start).count();
    // The first frame is taken as it is, and later ones move the figure by a twentieth: 10 ms
    // smoothed and a 30 ms frame give 9.5 + 1.5 = 11 ms.
    m_history.cpuMs = m_history.cpuTimed ? 0.95f * m_history.cpuMs + 0.05f * ms : ms;
    m_history.cpuTimed = true;
    // Written at the very end because StartFrame resets the stats in the middle of the timed span.
    m_stats.render_cpu_ms = m_history.cpuMs;
  }
  CpuClock(const CpuClock&) = delete;
  CpuClock& operator=(const CpuClock&) = delete;

 private:
  VkRenderer::Core::FrameHistory& m_history;
  RenderStats& m_stats;
  std::chrono::steady_clock::time_point m_start;
};

// Swaps the scene pass's set in and, on every way out (an exception included), back.
class SetSwap {
 public:
  explicit SetSwap(VkRenderer::Core& renderer) : m_renderer(renderer) {}
  ~SetSwap() { Back(); }
  SetSwap(const SetSwap&) = delete;
  SetSwap& operator=(const SetSwap&) = delete;
  // Remembers the set so that Back can undo exactly this swap.
  void In(VkRenderer::Core::ScenePipelines& set, int mode, VkFormat format) {
    m_set = &set;
    m_renderer.SwapPipelineSet(set, mode, format);
  }
  // Calling the swap again on the same set with mode 0 and no format puts the ordinary pipelines
  // back. Clearing m_set makes a second call harmless, so the destructor does nothing after an
  // explicit Back.
  void Back() {
    if (m_set) m_renderer.SwapPipelineSet(*m_set, 0, VK_FORMAT_UNDEFINED);
    m_set = nullptr;
  }

 private:
  VkRenderer::Core& m_renderer;
  VkRenderer::Core::ScenePipelines* m_set = nullptr;
};

}  // namespace
// Records one frame for one camera, or for two when views is 2, and cameras must hold that many.
// FramePlan carries each step's decisions to the later ones, so a step may only read fields that
// an earlier one has set.
void VkRenderer::Core::RenderViews(Scene& scene, const Camera* cameras, uint32_t views, float dt) {
  CpuClock clock(m_history, m_stats);
  FramePlan f;
  f.cameras = cameras;
  f.world = &scene.settings;
  f.views = views;
  f.stereo = views == 2;
  f.dt = dt;
  StartFrame(f);
  PlanCamera(f);
  LightLevel(scene, f);
  FillFrameBlock(scene, f);
  // A path-traced frame is already complete here, so none of the raster steps below run.
  if (PathTraceFrame(scene, f)) return;
  GatherAndUpload(scene, f);
  RecordSimulation(scene, f);
  RecordShadows(f);
  ChooseScenePipelines(f);
  SetSwap swap(*this);
  // A null set means the ordinary pipelines stay in place.
  if (f.sceneSet) swap.In(*f.sceneSet, f.setMode, f.setFormat);
  RecordDepthPrepass(scene, f);
  RecordBeforeScene(f);
  RecordScene(f);
  RecordParticlesOverScene(f);
  // Put back before the passes after transparency, which expect the ordinary pipelines.
  swap.Back();
  RecordAfterTransparency(f);
  const vk::Image* current = RecordScreenEffects(scene, f);
  current = RecordResolve(f, *current);
  RecordPicture(f, *current);
  // Stored last, because PlanCamera and the passes above still needed the previous frame's matrix.
  // It is the matrix without jitter, so motion doesn't include the jitter.
  m_history.prevViewProj = f.viewProj;
  m_history.prevValid = true;
}

// Opens the slot and settles the upscaler, the sizes and the targets. The order matters: the
// upscaler affects the render scale, the scale gives the render size, and the targets are made
// from both sizes.
void VkRenderer::Core::StartFrame(FramePlan& f) {
  vk::Context& c = *m_context;
  f.slot = c.currentFrame;
  f.cmd = c.frames[f.slot].commands;
  BeginSlot(f.slot);
  m_history.frame += 1;
  m_marks.clear();
  TakeGpuTimes(c.frames[f.slot].timing.serial);
  // every write before anything after
  if (m_output.image) vk::MemoryBarrier(f.cmd, kAll, VK_ACCESS_2_MEMORY_WRITE_BIT, kAll, kAnyAccess);
  // An eye or other output image sets the size when there is one, otherwise the window does.
  f.out = m_output.image ? m_output.extent : c.swapchainExtent;

  // the vendor upscaler (TAA stays when none can be made) and frame generation
  f.upscalerKind = ChooseVendorUpscaler(f.out);
  // An upscaler's history is of no use to another one, nor after frames without any, so a change
  // drops it.
  if (f.upscalerKind == 0 || f.upscalerKind != m_history.upscalerKind) m_history.vendorValid = false;
  m_history.upscalerKind = f.upscalerKind;
  f.vendor = f.upscalerKind != 0;
  ChooseFrameGeneration(f.fsrFrameGen, f.dlssFrameGen);

  // the single-target tier keeps its temporal resolve even with `taa` off, except into an eye image
  const bool temporal = m_settings.taa || (m_config.tiers.singleTarget && !m_output.image);
  f.scale = vk::FrameRenderScale(m_settings.render_scale, temporal, f.vendor);
  vk::Extent r = vk::RenderExtent({f.out.width, f.out.height}, f.scale);
  f.render = {r.width, r.height};
  // True for any difference in size, so a render scale above 1 counts as well.
  f.upscaling = f.render.width != f.out.width || f.render.height != f.out.height;

  EnsureTargets(f.out, f.render, f.views);
  if (f.vendor || f.fsrFrameGen || f.dlssFrameGen)
    EnsureFsrTargets(f.out, f.render, f.vendor, f.fsrFrameGen || f.dlssFrameGen);

  // The figures start afresh each frame; the smoothed CPU time survives in m_history and is
  // written back by CpuClock.
  m_stats = RenderStats{};
  m_stats.render_width = f.render.width;
  m_stats.render_height = f.render.height;
  const bool spatial =
      !m_settings.taa && f.upscaling && m_settings.spatial_upscale && !m_output.image && m_fixed.spatialUpscale;
  // Indexed by upscalerKind, so the order must follow its values 1, 2 and 3. Kind 0 never reads
  // the table because f.vendor is false then.
  static const char* const kVendorNames[] = {"", "fsr", "xess", "dlss"};
  m_stats.upscaler = f.vendor ? kVendorNames[f.upscalerKind] : m_settings.taa ? "taa" : spatial ? "spatial" : "off";
  m_stats.frame_generation = f.fsrFrameGen || f.dlssFrameGen;
  m_stats.frame_generator = f.dlssFrameGen ? "dlss" : f.fsrFrameGen ? "fsr" : "off";
  m_stats.multiview = f.stereo;
  m_stats.async_compute = c.asyncCompute;
  m_stats.lean = c.leanShading;
  m_stats.half = c.leanShading && c.shaderHalf;

  ReadSkyBack(f.slot);
  ReadExposureBack(f.slot);
}

// Works out the matrices, the jitter and the previous frame's view. LightLevel and FillFrameBlock
// depend on the results, so it comes before both.
void VkRenderer::Core::PlanCamera(FramePlan& f) {
  const Camera& camera = f.cameras[0];
  const VkExtent2D render = f.render;
  f.aspect = float(render.width) / float(std::max(render.height, 1u));
  f.view = camera.View();
  f.projection = camera.Projection(f.aspect);
  f.viewProj = f.projection * f.view;
  if (m_settings.taa) {
    m_history.jitterCounter += 1;
    if (f.vendor) {
      const uint32_t phases = vk::JitterPhaseCount(render.width, f.out.width);
      // The remainder keeps the counter within a signed 32-bit integer, so the cast can't turn
      // negative.
      vk::HaltonJitter(static_cast<int32_t>(m_history.jitterCounter % 0x7fffffff), static_cast<int32_t>(phases),
                       f.jitter.x, f.jitter.y);
    } else {
      f.jitter = vk::TaaJitter(m_history.jitterCounter);
    }
  }
  // Turns a jitter in pixels into a clip-space shift. The screen is 2 units wide, so 0.25 pixel at
  // a width of 1000 moves x by 0.0005. Y is negated because pixel rows run down and clip space
  // runs up. As a translation it is scaled by w and survives the perspective divide.
  glm::mat4 shift(1.0f);
  shift[3][0] = 2.0f * f.jitter.x / float(render.width);
  shift[3][1] = -2.0f * f.jitter.y / float(render.height);
  f.jittered = shift * f.viewProj;
  // After a jump of the camera no earlier picture matches, so the denoiser, depth pyramid,
  // upscaler and TAA histories are dropped together. A new temporal effect has to be added here
  // too.
  if (IsCameraCut(camera, m_history.prevPosition, m_history.prevForward)) {
    m_history.denoiserValid = false;
    m_hzb.complete = false;
    m_history.vendorValid = m_history.taaValid = m_history.prevValid = false;
  }
  m_history.prevPosition = camera.position;
  m_history.prevForward = camera.Forward();
  // Without a valid previous frame the current matrix stands in, which makes the camera's motion
  // zero.
  f.prevViewProj = m_history.prevValid ? m_history.prevViewProj : f.viewProj;
  if (!f.stereo)
    SetStreamlineConstants(camera, f.view, f.projection, f.viewProj, f.prevViewProj, f.aspect, f.jitter, render);
  // With one view the second eye's fields repeat the first's, so FillFrameBlock can copy them
  // without a test.
  f.viewProjR = f.jittered;
  f.invViewProjR = glm::inverse(f.viewProj);
  f.positionR = camera.position;
  if (f.stereo) {
    f.viewProjR = f.cameras[1].Projection(f.aspect) * f.cameras[1].View();
    f.invViewProjR = glm::inverse(f.viewProjR);
    f.positionR = f.cameras[1].position;
  }
  NoteLensCentres(f.cameras, f.views, f.aspect);
}

// Brings lights, sky and ray tracing up to date for the frame. GatherLights must run before the
// sun is copied from m_sun, and the environment update needs the sun's direction.
void VkRenderer::Core::LightLevel(Scene& scene, FramePlan& f) {
  const WorldSettings& world = *f.world;
  const Camera& camera = f.cameras[0];
  UpdateBakedLighting(world);
  UpdateCellLighting();
  SetGradingLut(world.grade_lut);
  f.volumetric = m_settings.volumetrics && world.fog_volumetric && world.fog > 0.0f;

  // lights, lamp tiles and the sun
  const vk::Planes cameraPlanes[2] = {vk::FrustumPlanes(f.viewProj),
                                      vk::FrustumPlanes(f.stereo ? f.viewProjR : f.viewProj)};
  // Set before the lights are gathered; FillFrameBlock reads it again to decide whether lamp lists
  // are used.
  m_perVertexLamps = m_config.tier.vertexLamps;
  GatherLights(scene, camera, cameraPlanes, f.views);
  f.haveSun = m_sun.present;
  f.sunShadows = m_sun.shadowed;
  f.sunAngle = m_sun.angle;
  f.sunDir = m_sun.direction;
  f.sunLight = m_sun.light;
  FitSunCascades(camera, f.aspect);
  // the sky always gets a sun: towards it, and its light
  glm::vec3 skySunLight = f.sunLight;
  if (f.haveSun) {
    f.towardsSun = -f.sunDir;
  } else {
    // Normalizing a zero vector would give NaN, so a level without a direction falls back to a
    // fixed one.
    f.towardsSun = glm::length(world.sun_direction) > 0.0f ? glm::normalize(world.sun_direction)
                                                           : glm::normalize(glm::vec3(0.4f, 0.7f, 0.6f));
    // This light is for the sky only: f.sunLight is left alone, and ray tracing below gets black
    // when there is no sun.
    skySunLight = glm::vec3(3.0f);
  }
  UpdateEnvironment(f.cmd, world, f.towardsSun, skySunLight);
  // the sky was made from the light above the air; what reaches the ground has crossed it
  if (f.haveSun && m_envPhysical) f.sunLight *= SunTransmittance(world, f.towardsSun);
  // a sky image that didn't load shows the gradient, so it takes the gradient's strengths
  const bool imageOrPhysical = m_envImage || m_envPhysical;
  // The gradient has a floor: an ambient of 0.1 is raised to 0.2 and gives 0.24. For an image or
  // physical sky an ambient of 0.6 is neutral, so the next line then yields sky_strength itself.
  f.skyBrightness = imageOrPhysical ? world.sky_strength : std::max(0.2f, world.ambient) * 1.2f;
  f.iblStrength = imageOrPhysical ? world.sky_strength * world.ambient / 0.6f : world.ambient;
  m_skyStrength = f.skyBrightness;  // sky_light scales by the sky intensity, as on OpenGL
  PrepareRayTracing({f.towardsSun, f.haveSun ? f.sunLight : glm::vec3(0.0f), f.sunAngle, f.skyBrightness,
                     f.iblStrength},
                    f.render, !camera.ortho, f.stereo);
}

// Fills the block from the plan, uploads it once near the end, and settles a few choices the later
// passes read, such as contact shadows and lamp lists.
void VkRenderer::Core::FillFrameBlock(Scene& scene, FramePlan& f) {
  vk::Context& c = *m_context;
  const WorldSettings& world = *f.world;
  const Camera& camera = f.cameras[0];
  vk::GpuFrameBlock& fb = m_frameBlock;
  // Cleared first, so a feature that writes nothing, such as the cascades when there are none,
  // reads as zero.
  fb = vk::GpuFrameBlock{};
  fb.viewProj = f.jittered;
  // Inverse of the matrix without jitter; invViewProjJ below inverts the jittered one the scene is
  // drawn with. A shader must use the one that matches its depth.
  fb.invViewProj = glm::inverse(f.viewProj);
  fb.curViewProj = f.viewProj;
  fb.prevViewProj = f.prevViewProj;
  fb.invViewProjJ = glm::inverse(f.jittered);
  fb.cameraPos = glm::vec4(camera.position, camera.ortho ? 1.0f : 0.0f);
  // they march through the pre-pass's depth copy, which MSAA (no separate pre-pass) doesn't make
  f.contactShadows = m_settings.contact_shadows && f.haveSun && m_settings.ssao && c.msaaSamples <= 1;
  // Many of these vectors carry a switch or a number in w, here whether contact shadows are on.
  fb.cameraForward = glm::vec4(camera.Forward(), f.contactShadows ? 1.0f : 0.0f);
  fb.camRight = glm::vec4(camera.Right(), 0.0f);
  fb.camUp = glm::vec4(camera.Up(), 0.0f);
  // Without a sun the vector still holds the sky's direction, and w = 0 says that there is none.
  fb.sunDir = glm::vec4(f.haveSun ? f.sunDir : -f.towardsSun, f.haveSun ? 1.0f : 0.0f);
  fb.sunColor = glm::vec4(f.sunLight, f.sunShadows ? 1.0f : 0.0f);
  for (int k = 0; k < 9; ++k) fb.sh[k] = glm::vec4(m_skySh[k], 0.0f);
  // Plain fog is zero when volumetric fog is on, so the scene isn't fogged twice. The last value
  // is the index of the smallest mip: 9 levels give 8.
  fb.params = {f.iblStrength, f.volumetric ? 0.0f : world.fog, f.skyBrightness,
               float(m_environment.mipLevels) - 1.0f};
  fb.params2 = {0.0f, 1.0f / float(std::max(m_config.tier.shadowSize, 1)), f.skyBrightness,
                m_envPhysical ? 1.0f : 0.0f};
  fb.params3 = {m_settings.ssao ? 1.0f : 0.0f, float(f.render.width), float(f.render.height),
                float(vk::kLampTilesPerRow)};
  // Tangent of half the sun's angle, which is clamped to 30 degrees first, so the result is at
  // most about 0.268.
  f.sunSize = std::tan(std::clamp(f.sunAngle, 0.0f, glm::radians(30.0f)) * 0.5f);
  // The frame number wraps at 1024 to stay small and exact as a float.
  fb.params4 = {HasLevelLightmap() ? 1.0f : 0.0f, float(m_history.frame % 1024), float(m_settings.debug_view),
                c.leanShading || m_settings.fast_shadows ? 0.0f : f.sunSize};
  fb.params2.x = float(m_lights.size());
  fb.params2.y = 1.0f / float(std::max(m_config.tier.shadowSize, 1));
  if (m_cascadeCount > 0) {
    for (int k = 0; k < 4; ++k) fb.cascades[k] = m_cascades.matrices[size_t(k)];
    fb.cascadeFar = m_cascades.far;
    fb.cascadeSpan = m_cascades.span;
  }
  const vk::ProbeGridData& probes = m_levelProbeGrid;
  fb.probeOrigin = glm::vec4(probes.origin, probes.spacing);
  fb.probeDims = {float(probes.nx), float(probes.ny), float(probes.nz),
                  probes.Loaded() && m_settings.light_probes ? 1.0f : 0.0f};
  FillCellLighting(fb);
  // the lamp clusters share the decal grid's depth slices
  const glm::vec2 clusterDepths = vk::ClusterDepthRange(camera.near_plane, camera.far_plane);
  // Default depth slices for the lamp clusters. This has to precede FillLevelFeatures, which
  // replaces the near depth and slice scale only when it builds the decal grid.
  fb.decalGrid = {clusterDepths.x, clusterDepths.y, 0.0f, 0.0f};
  f.lampLists = m_settings.lamp_tiles && m_config.switches.lampTiles && !f.stereo && !m_perVertexLamps &&
                m_fixed.lampCull && !m_lights.empty();
  m_stats.lamp_tiles = f.lampLists;
  const float lastTime = m_history.frame == 1 ? 0.0f : m_time;
  // Time wraps each hour to keep float precision: 3599.99 plus 0.02 becomes about 0.01. A negative
  // step counts as zero.
  m_time = std::fmod(m_time + std::max(f.dt, 0.0f), 3600.0f);
  f.screenSubsurface = m_settings.sss && m_settings.material_extras && !m_config.tiers.singleTarget &&
                       !c.leanShading && !f.stereo && c.msaaSamples <= 1;
  fb.materialFlags = {f.screenSubsurface ? 1.0f : 0.0f, m_settings.material_extras ? 1.0f : 0.0f, m_time,
                      f.lampLists ? 1.0f : 0.0f};
  fb.wind0 = {world.wind_direction.x, world.wind_direction.y, world.wind_strength, m_time};
  // The previous frame's time, for the wind's motion. The first frame has none and repeats the
  // current time, so nothing seems to have moved.
  fb.wind1 = {m_history.frame == 1 ? m_time : lastTime, 0.0f, 0.0f, 0.0f};
  FillLevelFeatures(scene, camera, f.view, f.aspect);
  fb.viewProjR = f.viewProjR;
  fb.invViewProjR = f.invViewProjR;
  fb.cameraPosR = glm::vec4(f.positionR, camera.ortho ? 1.0f : 0.0f);
  fb.gradeWB = glm::vec4(WhiteBalanceGains(world.temperature, world.tint), world.exposure);
  fb.grade = {world.saturation, world.contrast, world.vignette, world.filmic_tonemap ? 1.0f : 0.0f};
  PerFrame& slot = m_slots[f.slot];
  // The copy comes after the last field is set; a later change to m_frameBlock wouldn't reach this
  // frame's buffer. The flush makes the write visible on memory that isn't coherent.
  if (slot.frame.mapped) {
    std::memcpy(slot.frame.mapped, &fb, sizeof fb);
    vmaFlushAllocation(c.allocator, slot.frame.allocation, 0, VK_WHOLE_SIZE);
  }
  if (f.haveSun) {  // towards the sun, as cloud_shadow reads it
    m_stats.sun_direction[0] = -f.sunDir.x, m_stats.sun_direction[1] = -f.sunDir.y,
    m_stats.sun_direction[2] = -f.sunDir.z;
  }
}

// The tests run from left to right, so the path tracer is tried only for a single perspective
// view. If it returns false the raster frame goes on.
bool VkRenderer::Core::PathTraceFrame(Scene& scene, FramePlan& f) {
  const Camera& camera = f.cameras[0];
  return m_settings.path_tracing && !camera.ortho && !f.stereo &&
         RecordPathTracedFrame(f.cmd, scene, camera, f.render, *f.world, f.dt);
}

// Collects the visible draws and uploads what they need. It runs before FlushSlotWrites, so
// bindings that change here can still reach this slot's sets before they are bound.
void VkRenderer::Core::GatherAndUpload(Scene& scene, FramePlan& f) {
  vk::Context& c = *m_context;
  const Camera& camera = f.cameras[0];
  PerFrame& slot = m_slots[f.slot];
  m_drawSet = slot.setA;
  m_drawViews = f.views;
  StreamTextures(f.cmd);
  GatherView gather;
  gather.camera = &camera;
  gather.viewProj[0] = f.viewProj;
  // Repeats the first view when there is only one, so both entries are valid.
  gather.viewProj[1] = f.stereo ? f.cameras[1].Projection(f.aspect) * f.cameras[1].View() : f.viewProj;
  gather.views = f.views;
  gather.renderHeight = float(f.render.height);
  gather.cascades = m_cascadePlanes;
  // Cuts the planes to the cascades in use, which may be none.
  gather.cascades.resize(size_t(m_cascadeCount));
  gather.shadowedLamps = m_lampShadowSpheres;
  GatherFrame(scene, gather);
  const bool rtSunShadows = m_settings.rt_shadows && f.haveSun && f.sunShadows && m_settings.ssao && !camera.ortho;
  f.giOnCompute = RecordGi(f.cmd, scene, !camera.ortho, rtSunShadows);
  Mark("GI probes");
  WriteMirrorBlock(slot, f.view, f.projection, f.render);
  // the sun's virtual shadow maps, before the lamp matrices that carry their levels go up
  f.vsmOn = m_settings.virtual_shadows && f.sunShadows && m_settings.ssao && !f.stereo &&
            !(m_secondEye && m_cascadesValid) && !c.leanShading && !m_config.tiers.singleTarget;
  UpdateVsm(f.cmd, f.vsmOn, camera, f.sunDir, m_cascades.far[3],
            2.0f * camera.HalfExtents(1.0f, f.aspect).y / float(std::max(f.render.height, 1u)));
  // the lights and the lamp tiles' matrices of this slot
  const vk::GpuLight none{};
  // An empty list still uploads one zeroed light, so the upload is never empty; the count in
  // params2.x stays 0.
  UploadList(slot.lights, m_lights.empty() ? &none : static_cast<const void*>(m_lights.data()),
             std::max<size_t>(m_lights.size(), 1) * sizeof(vk::GpuLight), vk::kBindLights);
  const std::vector<glm::mat4> matrices = LampMatrices();
  UploadList(slot.lampMatrices, matrices.data(), matrices.size() * sizeof(glm::mat4), vk::kBindLampMatrices);
  UploadDeforming(f.cmd, slot);
  RecordHairRibbons(f.cmd, scene, f.slot, camera.position);
  StartVirtualGeometry(f.cmd, f.slot, camera, f.viewProj, f.jittered, f.render,
                       !(c.msaaSamples > 1 && m_targets.msaaColor.image) && (m_settings.ssao || m_settings.prepass));
}

// Records the particle simulation, the last step before the sets are settled.
void VkRenderer::Core::RecordSimulation(Scene& scene, FramePlan& f) {
  const Camera& camera = f.cameras[0];
  m_particleClip = {camera.near_plane, camera.far_plane};
  SimulateParticles(f.cmd, scene, camera.position);
  Mark("particles + fluids");
  // From here on passes bind the slot's sets, so the waiting writes have to be in them first.
  FlushSlotWrites(f.slot);
  m_slots[f.slot].inFlight = true;
}

void VkRenderer::Core::RecordShadows(FramePlan& f) {
  VkCommandBuffer cmd = f.cmd;
  if (f.lampLists) {
    std::vector<glm::vec4> spheres;
    spheres.reserve(m_lights.size());
    // Only the position goes to view space, with w = 1 so that the camera's translation applies.
    // The view matrix doesn't scale, so the range in w stays valid as the radius.
    for (const vk::GpuLight& l : m_lights)
      spheres.push_back(glm::vec4(glm::vec3(f.view * glm::vec4(glm::vec3(l.posRange), 1.0f)), l.posRange.w));
    CullLamps(cmd, f.cameras[0], f.aspect, spheres);
  }
  m_drawSet = m_slots[f.slot].setA;
  DrawCascades(cmd);
  DrawLampTiles(cmd);
  Mark("shadows");
  // The time mark is set only if virtual shadows were really drawn.
  if (RenderVirtualShadows(cmd, [&](VkPipeline p) { BindPipeline(cmd, p); })) Mark("virtual shadows");
}

// Picks the pipelines for the scene pass: graded ones that draw the finished picture directly if
// possible, else the multiview set for two eyes, else the ordinary ones. The visible draws must be
// known, as a transmissive surface counts in the choice.
void VkRenderer::Core::ChooseScenePipelines(FramePlan& f) {
  vk::Context& c = *m_context;
  const WorldSettings& world = *f.world;
  const bool stereo = f.stereo;
  f.msaa = c.msaaSamples > 1 && m_targets.msaaColor.image;
  const bool transmissive = std::any_of(m_visibleBlended.begin(), m_visibleBlended.end(),
                                        [](const DrawRecord& d) { return d.transmissive; });
  vk::GradeInPassFrame gradeFrame;
  gradeFrame.setting = m_settings.grade_in_pass;
  gradeFrame.forbidden = m_config.switches.gradeForbidden;
  gradeFrame.singleTarget = m_config.tiers.singleTarget;
  gradeFrame.eyeOutput = m_output.image != VK_NULL_HANDLE;
  // both eyes graded at once need both layers of one image behind the two-layer view
  gradeFrame.srgbView = m_output.srgbFormat != VK_FORMAT_UNDEFINED &&
                        (stereo ? m_output.arrayView && m_eyeTargets[1].image == m_output.image
                                : m_output.srgbView != nullptr);
  gradeFrame.taa = m_settings.taa;
  gradeFrame.vendorUpscaler = f.vendor;
  gradeFrame.fsrFrameGeneration = f.fsrFrameGen;
  gradeFrame.screenReflections = m_settings.ssr && m_settings.taa;
  gradeFrame.volumetricFog = f.volumetric;
  gradeFrame.depthOfField = m_settings.dof && world.dof && !f.cameras[0].ortho;
  gradeFrame.bloom = m_settings.bloom && world.bloom > 0.0f;
  gradeFrame.autoExposure = world.auto_exposure;
  gradeFrame.gradingStrip = m_gradingLut.image != VK_NULL_HANDLE;
  gradeFrame.transmissiveDrawn = transmissive;
  gradeFrame.fluidSurfaceDrawn = !stereo && HasFluidSurfaces();
  gradeFrame.debugView = m_settings.debug_view != 0;
  gradeFrame.extentDiffers = f.upscaling;
  // Evaluated in order, so pipelines are made only once the rules allow grading in the pass, and
  // the multisampled target only with MSAA. If any part fails, the frame is graded by PostProcess
  // instead.
  f.graded = vk::GradeInPass(gradeFrame) && EnsureGradedPipelines(stereo, m_output.srgbFormat) &&
             (!f.msaa || EnsureGradedMsaa(f.render, f.views, m_output.srgbFormat));
  m_stats.graded = f.graded;
  f.sceneSet = nullptr;
  if (f.graded) {
    f.sceneSet = &m_graded[stereo ? 1 : 0].set;
    // Bit 0 of the mode stands for two views and bit 1 for grading: 1 is multiview, 2 graded for
    // one view, 3 graded for both eyes. The test of f.drawn below relies on bit 0.
    f.setMode = 2 + (stereo ? 1 : 0);
    f.setFormat = m_output.srgbFormat;
  } else if (stereo && m_multiviewOn) {
    f.sceneSet = &m_multiview;
    f.setMode = 1;
    f.setFormat = VK_FORMAT_UNDEFINED;
  }
  // both eyes are drawn only by a multiview set
  f.drawn = !stereo || (f.sceneSet && (f.setMode & 1) != 0);
}

// Runs reflections and then fog, and returns the image that now holds the scene. A reflection pass
// that returns null leaves the input in use, so the fog goes onto whichever image is current.
const vk::Image* VkRenderer::Core::RecordScreenEffects(Scene& scene, FramePlan& f) {
  VkCommandBuffer cmd = f.cmd;
  const Camera& camera = f.cameras[0];
  const vk::Image* current = &m_targets.sceneColor;
  if (m_settings.ssr && m_settings.taa && !f.stereo && !m_config.tiers.singleTarget) {
    const vk::Image* reflected =
        m_settings.rt_reflections
            ? RecordRtReflections(cmd, scene, *current, f.render, m_frameBlock.invViewProjJ, f.projection, camera)
            : RecordReflections(cmd, *current, f.render);
    if (reflected) current = reflected;
  }
  Mark("reflections");
  if (f.volumetric && !f.stereo) {
    // The factor is the constant first spherical harmonic; multiplied by the first coefficient it
    // gives the sky's average light.
    const glm::vec3 ambient = glm::vec3(m_frameBlock.sh[0]) * 0.282095f * f.skyBrightness;
    RecordFog(cmd, *f.world, *current, f.render, ambient);
  }
  Mark("volumetric fog");
  return current;
}

// Takes the scene from render size towards output size and then applies motion blur and depth of
// field. Each pass returns its image or null, and null keeps the image before it.
const vk::Image* VkRenderer::Core::RecordResolve(FramePlan& f, const vk::Image& input) {
  VkCommandBuffer cmd = f.cmd;
  const Camera& camera = f.cameras[0];
  const VkExtent2D render = f.render;
  const vk::Image* current = &input;
  // Recorded first, because the upscaler and both kinds of frame generation depend on it.
  if ((f.vendor || f.fsrFrameGen || f.dlssFrameGen) && !f.stereo) RecordMotionVectors(cmd, render);
  if (f.vendor && !f.stereo) {
    const vk::Image* upscaled =
        RecordVendorUpscale(cmd, f.upscalerKind, *current, render, f.out, f.jitter, f.dt, camera, f.scale);
    if (upscaled) current = upscaled;
    else m_stats.upscaler = "off";
  }
  // If tagging fails, the plan is changed too, so RecordPicture doesn't make a copy for frame
  // generation. The same holds for the FSR case below.
  if (f.dlssFrameGen && !TagForFrameGeneration(cmd, render, f.out, true)) {
    f.dlssFrameGen = false;
    m_stats.frame_generation = false;
    m_stats.frame_generator = "off";
  }
  if (f.fsrFrameGen && !PrepareFrameGeneration(cmd, render, f.jitter, f.dt, camera)) {
    f.fsrFrameGen = false;
    m_stats.frame_generation = false;
    m_stats.frame_generator = "off";
  }
  if (f.vendor) {
    // TAA doesn't run this frame, so its history would be out of date when it next does.
    m_history.taaValid = false;
  } else if (m_settings.taa && !f.stereo) {
    // The jitter as a fraction of the picture rather than in pixels: 0.25 pixel at a width of 1000
    // is 0.00025.
    const glm::vec2 jitterUv(f.jitter.x / float(render.width), f.jitter.y / float(render.height));
    const vk::Image* resolved = RecordTaa(cmd, *current, render, f.out, jitterUv, f.upscaling);
    if (resolved) current = resolved;
    else m_history.taaValid = false;
  } else {
    m_history.taaValid = false;
  }
  Mark("TAA");
  if (m_settings.motion_blur && m_settings.taa && m_settings.shutter > 0.0f && !f.stereo) {
    if (const vk::Image* blurred = RecordMotionBlur(cmd, *current, f.out)) current = blurred;
  }
  const vk::Image* focused = m_settings.dof && f.world->dof && !camera.ortho && !f.stereo
                                 ? RecordDepthOfField(cmd, *current, f.out, *f.world, camera, f.dt)
                                 : nullptr;
  // When depth of field didn't run, the remembered focus is dropped so that it starts afresh next
  // time.
  if (focused) current = focused;
  else m_history.focusValid = false;
  Mark("motion blur + DOF");
  return current;
}

// Writes the finished picture to the output: nothing more for a graded frame, once per eye in
// stereo, once otherwise.
void VkRenderer::Core::RecordPicture(FramePlan& f, const vk::Image& current) {
  VkCommandBuffer cmd = f.cmd;
  if (f.graded) {
    // the scene pass drew the finished picture into the eye image
  } else if (f.stereo) {
    // PostProcess draws into m_output, so each eye's target takes its place for one turn and the
    // first is restored afterwards.
    const Target first = m_output;
    for (uint32_t eye = 0; eye < 2; ++eye) {
      m_output = m_eyeTargets[eye];
      // A copy of the image's handles, not its pixels; only the view changes, to the layer of this
      // eye.
      vk::Image layer = m_targets.sceneColor;
      layer.view = eye == 0 ? m_targets.sceneColor.view : m_targets.sceneColorLayer1;
      m_postSecondEye = eye == 1;
      // The second eye gets a time step of 0, so anything that adapts over time advances once per
      // frame and not twice.
      if (m_output.image && m_output.view && layer.view) PostProcess(cmd, layer, *f.world, eye == 0 ? f.dt : 0.0f, 0.0f);
    }
    m_postSecondEye = false;
    m_output = first;
  } else {
    const float sharpen = vk::PostSharpen(f.scale, m_settings.sharpen, m_settings.taa, f.vendor);
    PostProcess(cmd, current, *f.world, f.dt, sharpen);
    // Taken after PostProcess, so the copy holds the finished picture.
    if (f.fsrFrameGen || f.dlssFrameGen) CopyHudless(cmd, f.out, f.dlssFrameGen);
  }
}

}  // namespace qs
