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

#include "app/Camera.h"
#include "render/CameraCut.h"
#include "render/Environment.h"
#include "render/WhiteBalance.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"
#include "vk/FrameMath.h"
#include "vk/FsrUpscaler.h"
#include "vk/GradeInPass.h"
#include "vk/MemoryBarrier.h"
#include "vk/PresentMath.h"
#include "vk/VkRendererCore.h"

namespace qs {

namespace {
constexpr VkPipelineStageFlags2 kAll = VK_PIPELINE_STAGE_2_ALL_COMMANDS_BIT;
constexpr VkAccessFlags2 kAnyAccess = VK_ACCESS_2_MEMORY_READ_BIT | VK_ACCESS_2_MEMORY_WRITE_BIT;
constexpr VkPipelineStageFlags2 kFragment = VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT;
constexpr VkPipelineStageFlags2 kColorOut = VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT;
constexpr VkAccessFlags2 kColorWrite = VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT;
constexpr VkPipelineStageFlags2 kDepthStages =
    VK_PIPELINE_STAGE_2_EARLY_FRAGMENT_TESTS_BIT | VK_PIPELINE_STAGE_2_LATE_FRAGMENT_TESTS_BIT;
constexpr VkAccessFlags2 kDepthWrite =
    VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_READ_BIT | VK_ACCESS_2_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;

// Folds the frame's CPU time into the smoothed figure on every way out, an exception included.
class CpuClock {
 public:
  CpuClock(VkRenderer::Core::FrameHistory& history, RenderStats& stats)
      : m_history(history), m_stats(stats), m_start(std::chrono::steady_clock::now()) {}
  ~CpuClock() {
    float ms = std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - m_start).count();
    m_history.cpuMs = m_history.cpuTimed ? 0.95f * m_history.cpuMs + 0.05f * ms : ms;
    m_history.cpuTimed = true;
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
  void In(VkRenderer::Core::ScenePipelines& set, int mode, VkFormat format) {
    m_set = &set;
    m_renderer.SwapPipelineSet(set, mode, format);
  }
  void Back() {
    if (m_set) m_renderer.SwapPipelineSet(*m_set, 0, VK_FORMAT_UNDEFINED);
    m_set = nullptr;
  }

 private:
  VkRenderer::Core& m_renderer;
  VkRenderer::Core::ScenePipelines* m_set = nullptr;
};

void ColorBarrier(VkCommandBuffer cmd, VkImage image, bool toAttachment, uint32_t layers = VK_REMAINING_ARRAY_LAYERS) {
  if (!image) return;
  if (toAttachment)
    vk::ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                     kFragment, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, kColorOut, kColorWrite,
                     VK_IMAGE_ASPECT_COLOR_BIT, 0, layers);
  else
    vk::ImageBarrier(cmd, image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     kColorOut, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT, kFragment,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, layers);
}

void DepthBarrier(VkCommandBuffer cmd, VkImage image, VkImageLayout from, VkImageLayout to) {
  if (!image) return;
  // the depth pyramid's compute pass reads it too
  vk::ImageBarrier(cmd, image, from, to, kDepthStages | kFragment | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                   kDepthWrite | VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                   kDepthStages | kFragment, kDepthWrite | VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                   VK_IMAGE_ASPECT_DEPTH_BIT);
}

void SetViewport(VkCommandBuffer cmd, VkExtent2D extent, bool flip) {
  VkViewport v{0.0f, 0.0f, float(extent.width), float(extent.height), 0.0f, 1.0f};
  if (flip) {
    v.y = float(extent.height);
    v.height = -float(extent.height);
  }
  VkRect2D scissor{{0, 0}, extent};
  vkCmdSetViewport(cmd, 0, 1, &v);
  vkCmdSetScissor(cmd, 0, 1, &scissor);
}

}  // namespace

void VkRenderer::Core::RenderViews(Scene& scene, const Camera* cameras, uint32_t views, float dt) {
  vk::Context& c = *m_context;
  const bool stereo = views == 2;
  const WorldSettings& world = scene.settings;
  CpuClock clock(m_history, m_stats);

  // ---- start ----
  const int s = c.currentFrame;
  PerFrame& slot = m_slots[s];
  VkCommandBuffer cmd = c.frames[s].commands;
  BeginSlot(s);
  m_history.frame += 1;
  m_marks.clear();
  TakeGpuTimes(c.frames[s].timing.serial);
  // every write before anything after
  if (m_output.image) vk::MemoryBarrier(cmd, kAll, VK_ACCESS_2_MEMORY_WRITE_BIT, kAll, kAnyAccess);
  const VkExtent2D outExtent = m_output.image ? m_output.extent : c.swapchainExtent;

  // the vendor upscaler (TAA stays when none can be made) and frame generation
  const int upscalerKind = ChooseVendorUpscaler(outExtent);
  if (upscalerKind == 0 || upscalerKind != m_history.upscalerKind) m_history.vendorValid = false;
  m_history.upscalerKind = upscalerKind;
  const bool vendor = upscalerKind != 0;
  bool fsrFrameGen = false, dlssFrameGen = false;
  ChooseFrameGeneration(fsrFrameGen, dlssFrameGen);

  // the single-target tier keeps its temporal resolve even with `taa` off, except into an eye image
  const bool temporal = m_settings.taa || (m_config.tiers.singleTarget && !m_output.image);
  const float scale = vk::FrameRenderScale(m_settings.render_scale, temporal, vendor);
  vk::Extent r = vk::RenderExtent({outExtent.width, outExtent.height}, scale);
  const VkExtent2D render{r.width, r.height};
  const bool upscaling = render.width != outExtent.width || render.height != outExtent.height;

  EnsureTargets(outExtent, render, views);
  if (vendor || fsrFrameGen || dlssFrameGen) EnsureFsrTargets(outExtent, render, vendor, fsrFrameGen || dlssFrameGen);

  m_stats = RenderStats{};
  m_stats.render_width = render.width;
  m_stats.render_height = render.height;
  const bool spatial = !m_settings.taa && upscaling && m_settings.spatial_upscale && !m_output.image && m_fixed.spatialUpscale;
  static const char* const kVendorNames[] = {"", "fsr", "xess", "dlss"};
  m_stats.upscaler = vendor ? kVendorNames[upscalerKind] : m_settings.taa ? "taa" : spatial ? "spatial" : "off";
  m_stats.frame_generation = fsrFrameGen || dlssFrameGen;
  m_stats.frame_generator = dlssFrameGen ? "dlss" : fsrFrameGen ? "fsr" : "off";
  m_stats.multiview = stereo;
  m_stats.async_compute = c.asyncCompute;
  m_stats.lean = c.leanShading;
  m_stats.half = c.leanShading && c.shaderHalf;

  ReadSkyBack(s);
  ReadExposureBack(s);

  // ---- camera ----
  const Camera& camera = cameras[0];
  const float aspect = float(render.width) / float(std::max(render.height, 1u));
  const glm::mat4 view = camera.View();
  const glm::mat4 projection = camera.Projection(aspect);
  const glm::mat4 viewProj = projection * view;
  glm::vec2 jitter(0.0f);
  if (m_settings.taa) {
    m_history.jitterCounter += 1;
    if (vendor) {
      const uint32_t phases = vk::JitterPhaseCount(render.width, outExtent.width);
      vk::HaltonJitter(static_cast<int32_t>(m_history.jitterCounter % 0x7fffffff), static_cast<int32_t>(phases),
                       jitter.x, jitter.y);
    } else {
      jitter = vk::TaaJitter(m_history.jitterCounter);
    }
  }
  glm::mat4 shift(1.0f);
  shift[3][0] = 2.0f * jitter.x / float(render.width);
  shift[3][1] = -2.0f * jitter.y / float(render.height);
  const glm::mat4 jittered = shift * viewProj;
  if (IsCameraCut(camera, m_history.prevPosition, m_history.prevForward)) {
    m_history.denoiserValid = false;
    m_hzb.complete = false;
    m_history.vendorValid = m_history.taaValid = m_history.prevValid = false;
  }
  m_history.prevPosition = camera.position;
  m_history.prevForward = camera.Forward();
  const glm::mat4 prevViewProj = m_history.prevValid ? m_history.prevViewProj : viewProj;
  if (!stereo) SetStreamlineConstants(camera, view, projection, viewProj, prevViewProj, aspect, jitter, render);
  glm::mat4 viewProjR = jittered, invViewProjR = glm::inverse(viewProj);
  glm::vec3 positionR = camera.position;
  if (stereo) {
    viewProjR = cameras[1].Projection(aspect) * cameras[1].View();
    invViewProjR = glm::inverse(viewProjR);
    positionR = cameras[1].position;
  }
  NoteLensCentres(cameras, views, aspect);

  // ---- level lighting ----
  UpdateBakedLighting(world);
  UpdateCellLighting();
  SetGradingLut(world.grade_lut);
  const bool volumetric = m_settings.volumetrics && world.fog_volumetric && world.fog > 0.0f;

  // ---- scene data: lights, lamp tiles and the sun ----
  const vk::Planes cameraPlanes[2] = {vk::FrustumPlanes(viewProj), vk::FrustumPlanes(stereo ? viewProjR : viewProj)};
  m_perVertexLamps = m_config.tier.vertexLamps;
  GatherLights(scene, camera, cameraPlanes, views);
  const bool haveSun = m_sun.present, sunShadows = m_sun.shadowed;
  const float sunAngle = m_sun.angle;
  const glm::vec3 sunDir = m_sun.direction;
  glm::vec3 sunLight = m_sun.light;
  FitSunCascades(camera, aspect);
  // the sky always gets a sun: towards it, and its light
  glm::vec3 towardsSun, skySunLight = sunLight;
  if (haveSun) {
    towardsSun = -sunDir;
  } else {
    towardsSun = glm::length(world.sun_direction) > 0.0f ? glm::normalize(world.sun_direction)
                                                         : glm::normalize(glm::vec3(0.4f, 0.7f, 0.6f));
    skySunLight = glm::vec3(3.0f);
  }
  UpdateEnvironment(cmd, world, towardsSun, skySunLight);
  // the sky was made from the light above the air; what reaches the ground has crossed it
  if (haveSun && m_envPhysical) sunLight *= SunTransmittance(world, towardsSun);
  // a sky image that didn't load shows the gradient, so it takes the gradient's strengths
  const bool imageOrPhysical = m_envImage || m_envPhysical;
  const float skyBrightness = imageOrPhysical ? world.sky_strength : std::max(0.2f, world.ambient) * 1.2f;
  const float iblStrength = imageOrPhysical ? world.sky_strength * world.ambient / 0.6f : world.ambient;
  m_skyStrength = skyBrightness;  // sky_light scales by the sky intensity, as on OpenGL
  PrepareRayTracing({towardsSun, haveSun ? sunLight : glm::vec3(0.0f), sunAngle, skyBrightness, iblStrength}, render,
                    !camera.ortho, stereo);

  // ---- the frame block ----
  vk::GpuFrameBlock& fb = m_frameBlock;
  fb = vk::GpuFrameBlock{};
  fb.viewProj = jittered;
  fb.invViewProj = glm::inverse(viewProj);
  fb.curViewProj = viewProj;
  fb.prevViewProj = prevViewProj;
  fb.invViewProjJ = glm::inverse(jittered);
  fb.cameraPos = glm::vec4(camera.position, camera.ortho ? 1.0f : 0.0f);
  // they march through the pre-pass's depth copy, which MSAA (no separate pre-pass) doesn't make
  const bool contactShadows = m_settings.contact_shadows && haveSun && m_settings.ssao && c.msaaSamples <= 1;
  fb.cameraForward = glm::vec4(camera.Forward(), contactShadows ? 1.0f : 0.0f);
  fb.camRight = glm::vec4(camera.Right(), 0.0f);
  fb.camUp = glm::vec4(camera.Up(), 0.0f);
  fb.sunDir = glm::vec4(haveSun ? sunDir : -towardsSun, haveSun ? 1.0f : 0.0f);
  fb.sunColor = glm::vec4(sunLight, sunShadows ? 1.0f : 0.0f);
  for (int k = 0; k < 9; ++k) fb.sh[k] = glm::vec4(m_skySh[k], 0.0f);
  fb.params = {iblStrength, volumetric ? 0.0f : world.fog, skyBrightness, float(m_environment.mipLevels) - 1.0f};
  fb.params2 = {0.0f, 1.0f / float(std::max(m_config.tier.shadowSize, 1)), skyBrightness,
                m_envPhysical ? 1.0f : 0.0f};
  fb.params3 = {m_settings.ssao ? 1.0f : 0.0f, float(render.width), float(render.height), float(vk::kLampTilesPerRow)};
  const float sunSize = std::tan(std::clamp(sunAngle, 0.0f, glm::radians(30.0f)) * 0.5f);
  fb.params4 = {HasLevelLightmap() ? 1.0f : 0.0f, float(m_history.frame % 1024), float(m_settings.debug_view),
                c.leanShading || m_settings.fast_shadows ? 0.0f : sunSize};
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
  fb.decalGrid = {clusterDepths.x, clusterDepths.y, 0.0f, 0.0f};
  static const bool lampTilesAllowed = [] {
    const char* value = std::getenv("QS_LAMP_TILES");
    return !(value && std::string(value) == "0");
  }();
  m_lampListsOn = m_settings.lamp_tiles && lampTilesAllowed && !stereo && !m_perVertexLamps && m_fixed.lampCull &&
                  !m_lights.empty();
  m_stats.lamp_tiles = m_lampListsOn;
  const float lastTime = m_history.frame == 1 ? 0.0f : m_time;
  m_time = std::fmod(m_time + std::max(dt, 0.0f), 3600.0f);
  const bool screenSubsurface = m_settings.sss && m_settings.material_extras && !m_config.tiers.singleTarget &&
                                !c.leanShading && !stereo && c.msaaSamples <= 1;
  fb.materialFlags = {screenSubsurface ? 1.0f : 0.0f, m_settings.material_extras ? 1.0f : 0.0f, m_time,
                      m_lampListsOn ? 1.0f : 0.0f};
  fb.wind0 = {world.wind_direction.x, world.wind_direction.y, world.wind_strength, m_time};
  fb.wind1 = {m_history.frame == 1 ? m_time : lastTime, 0.0f, 0.0f, 0.0f};
  FillLevelFeatures(scene, camera, view, aspect);
  fb.viewProjR = viewProjR;
  fb.invViewProjR = invViewProjR;
  fb.cameraPosR = glm::vec4(positionR, camera.ortho ? 1.0f : 0.0f);
  fb.gradeWB = glm::vec4(WhiteBalanceGains(world.temperature, world.tint), world.exposure);
  fb.grade = {world.saturation, world.contrast, world.vignette, world.filmic_tonemap ? 1.0f : 0.0f};
  if (slot.frame.mapped) {
    std::memcpy(slot.frame.mapped, &fb, sizeof fb);
    vmaFlushAllocation(c.allocator, slot.frame.allocation, 0, VK_WHOLE_SIZE);
  }
  if (haveSun) {  // towards the sun, as cloud_shadow reads it
    m_stats.sun_direction[0] = -sunDir.x, m_stats.sun_direction[1] = -sunDir.y, m_stats.sun_direction[2] = -sunDir.z;
  }
  if (m_settings.path_tracing && !camera.ortho && !stereo && RecordPathTracedFrame(cmd, scene, camera, render, world, dt))
    return;

  // ---- the scene's lists ----
  m_drawSet = slot.setA;
  m_drawViews = views;
  StreamTextures(cmd);
  GatherView gather;
  gather.camera = &camera;
  gather.viewProj[0] = viewProj;
  gather.viewProj[1] = stereo ? cameras[1].Projection(aspect) * cameras[1].View() : viewProj;
  gather.views = views;
  gather.renderHeight = float(render.height);
  gather.cascades = m_cascadePlanes;
  gather.cascades.resize(size_t(m_cascadeCount));
  gather.shadowedLamps = m_lampShadowSpheres;
  GatherFrame(scene, gather);
  const bool rtSunShadows = m_settings.rt_shadows && haveSun && sunShadows && m_settings.ssao && !camera.ortho;
  const bool giOnCompute = RecordGi(cmd, scene, !camera.ortho, rtSunShadows);
  Mark("GI probes");
  WriteMirrorBlock(slot, view, projection, render);
  // the sun's virtual shadow maps, before the lamp matrices that carry their levels go up
  const bool vsmOn = m_settings.virtual_shadows && sunShadows && m_settings.ssao && !stereo &&
                     !(m_secondEye && m_cascadesValid) && !c.leanShading && !m_config.tiers.singleTarget;
  UpdateVsm(cmd, vsmOn, camera, sunDir, m_cascades.far[3],
            2.0f * camera.HalfExtents(1.0f, aspect).y / float(std::max(render.height, 1u)));
  {
    // the lights and the lamp tiles' matrices of this slot
    auto put = [this](vk::Buffer& buffer, const void* data, uint64_t bytes, uint32_t binding) {
      UploadList(buffer, data, bytes, binding);
    };
    const vk::GpuLight none{};
    put(slot.lights, m_lights.empty() ? &none : static_cast<const void*>(m_lights.data()),
        std::max<size_t>(m_lights.size(), 1) * sizeof(vk::GpuLight), vk::kBindLights);
    const std::vector<glm::mat4> matrices = LampMatrices();
    put(slot.lampMatrices, matrices.data(), matrices.size() * sizeof(glm::mat4), vk::kBindLampMatrices);
  }
  UploadDeforming(cmd, slot);
  RecordHairRibbons(cmd, scene, s, camera.position);
  StartVirtualGeometry(cmd, s, camera, viewProj, jittered, render, !(c.msaaSamples > 1 && m_targets.msaaColor.image) && (m_settings.ssao || m_settings.prepass));

  // ---- shadows and culling ----
  m_particleClip = {camera.near_plane, camera.far_plane};
  SimulateParticles(cmd, scene, camera.position);
  Mark("particles + fluids");
  FlushSlotWrites(s);
  slot.inFlight = true;
  if (m_lampListsOn) {
    std::vector<glm::vec4> spheres;
    spheres.reserve(m_lights.size());
    for (const vk::GpuLight& l : m_lights) spheres.push_back(glm::vec4(glm::vec3(view * glm::vec4(glm::vec3(l.posRange), 1.0f)), l.posRange.w));
    CullLamps(cmd, camera, aspect, spheres);
  }
  m_drawSet = slot.setA;
  DrawCascades(cmd);
  DrawLampTiles(cmd);
  Mark("shadows");
  if (RenderVirtualShadows(cmd, [&](VkPipeline p) { BindPipeline(cmd, p); })) Mark("virtual shadows");

  // ---- graded in the scene pass, and the scene pass's pipeline set ----
  const bool msaa = c.msaaSamples > 1 && m_targets.msaaColor.image;
  const bool transmissive = std::any_of(m_visibleBlended.begin(), m_visibleBlended.end(),
                                        [](const DrawRecord& d) { return d.transmissive; });
  static const bool gradeForbidden = vk::GradeInPassForbidden(std::getenv("QS_GRADE_IN_PASS"));
  vk::GradeInPassFrame gradeFrame;
  gradeFrame.setting = m_settings.grade_in_pass;
  gradeFrame.forbidden = gradeForbidden;
  gradeFrame.singleTarget = m_config.tiers.singleTarget;
  gradeFrame.eyeOutput = m_output.image != VK_NULL_HANDLE;
  // both eyes graded at once need both layers of one image behind the two-layer view
  gradeFrame.srgbView = m_output.srgbFormat != VK_FORMAT_UNDEFINED &&
                        (stereo ? m_output.arrayView && m_eyeTargets[1].image == m_output.image : m_output.srgbView != nullptr);
  gradeFrame.taa = m_settings.taa;
  gradeFrame.vendorUpscaler = vendor;
  gradeFrame.fsrFrameGeneration = fsrFrameGen;
  gradeFrame.screenReflections = m_settings.ssr && m_settings.taa;
  gradeFrame.volumetricFog = volumetric;
  gradeFrame.depthOfField = m_settings.dof && world.dof && !camera.ortho;
  gradeFrame.bloom = m_settings.bloom && world.bloom > 0.0f;
  gradeFrame.autoExposure = world.auto_exposure;
  gradeFrame.gradingStrip = m_gradingLut.image != VK_NULL_HANDLE;
  gradeFrame.transmissiveDrawn = transmissive;
  gradeFrame.fluidSurfaceDrawn = !stereo && HasFluidSurfaces();
  gradeFrame.debugView = m_settings.debug_view != 0;
  gradeFrame.extentDiffers = upscaling;
  const bool graded = vk::GradeInPass(gradeFrame) && EnsureGradedPipelines(stereo, m_output.srgbFormat) &&
                      (!msaa || EnsureGradedMsaa(render, views, m_output.srgbFormat));
  m_stats.graded = graded;
  SetSwap swap(*this);
  if (graded)
    swap.In(m_graded[stereo ? 1 : 0].set, 2 + (stereo ? 1 : 0), m_output.srgbFormat);
  else if (stereo && m_multiviewOn)
    swap.In(m_multiview, 1, VK_FORMAT_UNDEFINED);
  // both eyes are drawn only by a multiview set
  const bool drawn = !stereo || (m_setMode & 1) != 0;

  // ---- depth pre-pass ----
  vk::Image& depth = m_targets.sceneDepth;
  DepthBarrier(cmd, depth.image, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL);
  bool depthFilled = false;
  if (!msaa && (m_settings.ssao || m_settings.prepass) && depth.view) {
    VkRenderingAttachmentInfo d{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
    d.imageView = stereo ? m_targets.sceneDepthArray : depth.view;
    d.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
    d.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
    d.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
    d.clearValue.depthStencil = {1.0f, 0};
    VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
    info.renderArea = {{0, 0}, render};
    info.layerCount = 1;
    info.viewMask = stereo ? 0b11u : 0u;
    info.pDepthAttachment = &d;
    vkCmdBeginRendering(cmd, &info);
    if (drawn) DrawCameraDepth(cmd, render);
    vkCmdEndRendering(cmd);
    depthFilled = true;
    OccludeVirtual(cmd, render);
  }
  if (m_settings.ssao && depthFilled) {
    DepthBarrier(cmd, depth.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL);
    if (vsmOn) MarkVsmPages(cmd, render, fb.invViewProjJ, camera, !m_settings.fast_shadows && sunSize > 0.0001f);
    if (!stereo) RecordAmbientOcclusion(cmd, projection, camera.ortho, render);
    if (contactShadows) CopyDepthForContactShadows(cmd, render);
    DepthBarrier(cmd, depth.image, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL);
  }
  if (depthFilled && !stereo) RecordRtShadows(cmd, scene, render, fb.invViewProjJ, camera);
  Mark("depth pre-pass + AO");
  if (giOnCompute) cmd = c.FlushCommands();
  if (m_warpTarget.motion && m_warpTarget.depth && m_warpTarget.extent.width && m_warpTarget.extent.height) {
    RenderSpaceWarp(cmd, stereo, m_visible, [&](VkPipeline p) { BindPipeline(cmd, p); });
    Mark("SpaceWarp");
  }
  RecordMirrorPass(cmd, slot.setB);
  Mark("mirror");
  ShadingRatesStep(cmd, render, world, !vendor && !upscaling);
  Mark("shading rates");
  if (msaa) cmd = c.FlushCommands();

  // ---- the scene pass ----
  const bool depthReadLater = !m_particleDraws.empty() || (m_settings.ssr && m_settings.taa) || volumetric ||
                              m_settings.taa || (m_settings.dof && world.dof && !camera.ortho) || vendor || fsrFrameGen;
  // with MSAA the samples' depth is the attachment: the scene depth is only sampled (binding 16) by
  // the sprites drawn inside the pass, so it must be in its read layout there
  if (msaa)
    DepthBarrier(cmd, depth.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL);
  RecordScenePass(cmd, render, views, slot.setA, depthFilled, depthReadLater);
  Mark("sky + opaque");

  if (m_instanceIds) vmaFlushAllocation(c.allocator, slot.instanceIds.allocation, 0, VK_WHOLE_SIZE);

  // ---- after the scene pass ----
  cmd = c.FlushCommands();
  if (!msaa)
    DepthBarrier(cmd, depth.image, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL);
  const VkImageView gradedEye = graded ? (stereo ? m_output.arrayView : m_output.srgbView) : VK_NULL_HANDLE;
  if (!msaa && !stereo) RecordParticlePass(cmd, render, slot.setA, gradedEye);
  swap.Back();
  if (!stereo && !graded && HasFluidSurfaces())
    DrawFluidSurfaces(cmd, slot.setA, depth.view, render, camera, glm::vec3(fb.sh[0]) * 0.282095f, iblStrength, haveSun,
                      sunDir, sunLight);
  if (m_readbackRequested && !stereo) RecordDepthReadBack(cmd, render, s);
  m_readbackRequested = false;
  Mark("transparent + particles");
  if (screenSubsurface && DrawnSubsurface() && RecordSubsurface(cmd, camera, projection, render)) {
    m_stats.sss += 1;
    Mark("subsurface");
  }
  const vk::Image* current = &m_targets.sceneColor;
  if (m_settings.ssr && m_settings.taa && !stereo && !m_config.tiers.singleTarget) {
    const vk::Image* reflected = m_settings.rt_reflections
                                     ? RecordRtReflections(cmd, scene, *current, render, fb.invViewProjJ, projection, camera)
                                     : RecordReflections(cmd, *current, render);
    if (reflected) current = reflected;
  }
  Mark("reflections");
  if (volumetric && !stereo) {
    const glm::vec3 ambient = glm::vec3(fb.sh[0]) * 0.282095f * skyBrightness;
    RecordFog(cmd, world, *current, render, ambient);
  }
  Mark("volumetric fog");
  if ((vendor || fsrFrameGen || dlssFrameGen) && !stereo) RecordMotionVectors(cmd, render);
  if (vendor && !stereo) {
    const vk::Image* upscaled = RecordVendorUpscale(cmd, upscalerKind, *current, render, outExtent, jitter, dt,
                                                    camera, scale);
    if (upscaled) current = upscaled;
    else m_stats.upscaler = "off";
  }
  if (dlssFrameGen && !TagForFrameGeneration(cmd, render, outExtent, true)) {
    dlssFrameGen = false;
    m_stats.frame_generation = false;
    m_stats.frame_generator = "off";
  }
  if (fsrFrameGen && !PrepareFrameGeneration(cmd, render, jitter, dt, camera)) {
    fsrFrameGen = false;
    m_stats.frame_generation = false;
    m_stats.frame_generator = "off";
  }
  if (vendor) {
    m_history.taaValid = false;
  } else if (m_settings.taa && !stereo) {
    const glm::vec2 jitterUv(jitter.x / float(render.width), jitter.y / float(render.height));
    const vk::Image* resolved = RecordTaa(cmd, *current, render, outExtent, jitterUv, upscaling);
    if (resolved) current = resolved;
    else m_history.taaValid = false;
  } else {
    m_history.taaValid = false;
  }
  Mark("TAA");
  if (m_settings.motion_blur && m_settings.taa && m_settings.shutter > 0.0f && !stereo) {
    if (const vk::Image* blurred = RecordMotionBlur(cmd, *current, outExtent)) current = blurred;
  }
  const vk::Image* focused = m_settings.dof && world.dof && !camera.ortho && !stereo
                                 ? RecordDepthOfField(cmd, *current, outExtent, world, camera, dt)
                                 : nullptr;
  if (focused) current = focused;
  else m_history.focusValid = false;
  Mark("motion blur + DOF");

  // ---- the picture ----
  if (graded) {
    // the scene pass drew the finished picture into the eye image
  } else if (stereo) {
    const Target first = m_output;
    for (uint32_t eye = 0; eye < 2; ++eye) {
      m_output = m_eyeTargets[eye];
      vk::Image layer = m_targets.sceneColor;
      layer.view = eye == 0 ? m_targets.sceneColor.view : m_targets.sceneColorLayer1;
      m_postSecondEye = eye == 1;
      if (m_output.image && m_output.view && layer.view) PostProcess(cmd, layer, world, eye == 0 ? dt : 0.0f, 0.0f);
    }
    m_postSecondEye = false;
    m_output = first;
  } else {
    const float sharpen = vk::PostSharpen(scale, m_settings.sharpen, m_settings.taa, vendor);
    PostProcess(cmd, *current, world, dt, sharpen);
    if (fsrFrameGen || dlssFrameGen) CopyHudless(cmd, outExtent, dlssFrameGen);
  }

  // ---- end of the frame ----
  m_history.prevViewProj = viewProj;
  m_history.prevValid = true;
}

void VkRenderer::Core::GatherFrame(Scene& scene, const GatherView& view) {
  GatherMeshes(scene, view);
  ChooseMirror(scene, view);
  GatherSprites(scene, view);
  BuildMaterialRecords();
  SelectVisible(view);
  UploadLists(m_slots[m_context->currentFrame]);
}

void VkRenderer::Core::SelectVisible(const GatherView& view) {
  const bool stereo = view.views == 2;
  const vk::Planes planes[2] = {vk::FrustumPlanes(view.viewProj[0]), vk::FrustumPlanes(view.viewProj[stereo ? 1 : 0])};
  auto inView = [&](const DrawRecord& d) {
    return vk::SphereInPlanes(planes[0], 6, d.centre, d.radius) ||
           (stereo && vk::SphereInPlanes(planes[1], 6, d.centre, d.radius));
  };
  m_visible.clear();
  m_visibleBlended.clear();
  for (const DrawRecord& d : m_lists.opaque) {
    if (d.hiddenFromCamera) continue;
    if (!inView(d)) {
      m_stats.culled += 1;
      continue;
    }
    if (!d.occluded) m_visible.push_back(d);
  }
  for (const DrawRecord& d : m_lists.blended)
    if (!d.hiddenFromCamera && inView(d)) m_visibleBlended.push_back(d);
}

void VkRenderer::Core::RecordDepthReadBack(VkCommandBuffer cmd, VkExtent2D render, int slot) {
  vk::Context& c = *m_context;
  Targets& t = m_targets;
  if (!t.normalMotion.image || !t.sceneDepth.image) return;
  const bool depth16 = m_config.depthFormat == VK_FORMAT_D16_UNORM;
  const uint64_t texels = uint64_t(render.width) * render.height;
  const uint64_t need = texels * (8 + (depth16 ? 2 : 4));
  vk::Buffer& buffer = m_readBack[slot & 1];
  if (buffer.size < need) {
    vkDeviceWaitIdle(c.device);
    c.DestroyBuffer(buffer);
    buffer = c.CreateBuffer(need, VK_BUFFER_USAGE_TRANSFER_DST_BIT, true);
    if (!buffer.buffer) return;
  }
  vk::ImageBarrier(cmd, t.normalMotion.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                   VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kColorOut | kFragment,
                   VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT | VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                   VK_PIPELINE_STAGE_2_COPY_BIT, VK_ACCESS_2_TRANSFER_READ_BIT);
  vk::ImageBarrier(cmd, t.sceneDepth.image, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL,
                   VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kDepthStages | kFragment,
                   kDepthWrite | VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_PIPELINE_STAGE_2_COPY_BIT,
                   VK_ACCESS_2_TRANSFER_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
  VkBufferImageCopy copy{};
  copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  copy.imageExtent = {render.width, render.height, 1};
  vkCmdCopyImageToBuffer(cmd, t.normalMotion.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer.buffer, 1, &copy);
  copy.bufferOffset = texels * 8;
  copy.imageSubresource.aspectMask = VK_IMAGE_ASPECT_DEPTH_BIT;
  vkCmdCopyImageToBuffer(cmd, t.sceneDepth.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, buffer.buffer, 1, &copy);
  vk::ImageBarrier(cmd, t.normalMotion.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                   VK_ACCESS_2_TRANSFER_READ_BIT, kFragment, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT);
  vk::ImageBarrier(cmd, t.sceneDepth.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_COPY_BIT,
                   VK_ACCESS_2_TRANSFER_READ_BIT, kDepthStages | kFragment, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                   VK_IMAGE_ASPECT_DEPTH_BIT);
  m_lastReadBack = ReadBackCopy{true, render.width, render.height, depth16, slot & 1};
}

void VkRenderer::Core::CopyDepthForContactShadows(VkCommandBuffer cmd, VkExtent2D render) {
  Targets& t = m_targets;
  if (!t.depthCopy.image || !t.sceneDepth.image) return;
  const VkPipelineStageFlags2 copy = VK_PIPELINE_STAGE_2_COPY_BIT;
  vk::ImageBarrier(cmd, t.sceneDepth.image, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL,
                   VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kDepthStages | kFragment,
                   kDepthWrite | VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, copy, VK_ACCESS_2_TRANSFER_READ_BIT,
                   VK_IMAGE_ASPECT_DEPTH_BIT);
  vk::ImageBarrier(cmd, t.depthCopy.image, VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kFragment, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, copy,
                   VK_ACCESS_2_TRANSFER_WRITE_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
  VkImageCopy region{};
  region.srcSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
  region.dstSubresource = {VK_IMAGE_ASPECT_DEPTH_BIT, 0, 0, 1};
  region.extent = {render.width, render.height, 1};
  vkCmdCopyImage(cmd, t.sceneDepth.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t.depthCopy.image,
                 VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  vk::ImageBarrier(cmd, t.depthCopy.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                   VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, copy, VK_ACCESS_2_TRANSFER_WRITE_BIT, kFragment,
                   VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
  vk::ImageBarrier(cmd, t.sceneDepth.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL, copy, VK_ACCESS_2_TRANSFER_READ_BIT,
                   kDepthStages | kFragment, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_DEPTH_BIT);
}

void VkRenderer::Core::RecordScenePass(VkCommandBuffer cmd, VkExtent2D render, uint32_t views, VkDescriptorSet set,
                                 bool loadDepth, bool depthReadLater) {
  vk::Context& c = *m_context;
  Targets& t = m_targets;
  const bool stereo = views == 2;
  const bool single = m_config.tiers.singleTarget;
  const bool msaa = c.msaaSamples > 1 && t.msaaColor.image;
  vk::Image* colors[4] = {&t.sceneColor, &t.normalMotion, &t.specular, &t.reflectionWeight};
  const uint32_t colorCount = single ? 1 : 4;
  if (!t.sceneColor.image || !t.sceneDepth.image) return;
  const bool drawn = !stereo || (m_setMode & 1) != 0;
  // graded, the eye image (its layer, or both layers) is the colour attachment and sceneColor rests
  const bool graded = m_setMode >= 2;
  const VkImageView eyeView = stereo ? m_output.arrayView : m_output.srgbView;
  const bool glass = drawn && !graded && t.transmissionCopy.image &&
                     std::any_of(m_visibleBlended.begin(), m_visibleBlended.end(),
                                 [](const DrawRecord& d) { return d.transmissive; });
  for (uint32_t i = graded ? 1 : 0; i < colorCount; ++i) ColorBarrier(cmd, colors[i]->image, true);
  if (graded)
    vk::ImageBarrier(cmd, m_output.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, kAll,
                     VK_ACCESS_2_NONE, kColorOut, kColorWrite, VK_IMAGE_ASPECT_COLOR_BIT, stereo ? 0 : m_output.layer,
                     stereo ? 2 : 1);
  vk::Image& samples = graded ? t.gradedMsaa : t.msaaColor;
  if (msaa) {
    vk::ImageBarrier(cmd, samples.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                     kColorOut, VK_ACCESS_2_NONE, kColorOut, kColorWrite);
    vk::ImageBarrier(cmd, t.msaaDepth.image, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL,
                     kDepthStages, VK_ACCESS_2_NONE, kDepthStages, kDepthWrite, VK_IMAGE_ASPECT_DEPTH_BIT);
  }
  VkRenderingAttachmentInfo a[4] = {};
  for (uint32_t i = 0; i < colorCount; ++i) {
    a[i].sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    a[i].imageView = (i == 0 && graded) ? eyeView : (i == 0 && stereo) ? t.sceneColorArray : colors[i]->view;
    a[i].imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    a[i].loadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  }
  if (msaa) {
    a[0].resolveImageView = a[0].imageView;
    a[0].resolveImageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    a[0].resolveMode = VK_RESOLVE_MODE_AVERAGE_BIT;
    a[0].imageView = samples.view;
    // the glass pass goes on from the samples after the copy
    a[0].storeOp = glass ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
  }
  VkRenderingAttachmentInfo d{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  d.imageView = msaa ? t.msaaDepth.view : (stereo ? t.sceneDepthArray : t.sceneDepth.view);
  d.imageLayout = VK_IMAGE_LAYOUT_DEPTH_ATTACHMENT_OPTIMAL;
  d.loadOp = loadDepth && !msaa ? VK_ATTACHMENT_LOAD_OP_LOAD : VK_ATTACHMENT_LOAD_OP_CLEAR;
  d.clearValue.depthStencil = {1.0f, 0};
  // the single-target tier keeps depth in the tile unless a later pass reads it; with MSAA only
  // the glass pass's second half reads the samples' depth
  const bool storeDepth = msaa ? glass : (glass || depthReadLater || !single || m_readbackRequested);
  d.storeOp = storeDepth ? VK_ATTACHMENT_STORE_OP_STORE : VK_ATTACHMENT_STORE_OP_DONT_CARE;
  m_stats.depth_stored = storeDepth;
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, render};
  info.layerCount = 1;
  info.viewMask = stereo ? 0b11u : 0u;
  info.colorAttachmentCount = colorCount;
  info.pColorAttachments = a;
  info.pDepthAttachment = &d;
  info.pNext = SceneRateAttachment(stereo);
  vkCmdBeginRendering(cmd, &info);
  SetViewport(cmd, render, true);
  vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
  m_drawSet = set;
  if (drawn && msaa && (m_settings.ssao || m_settings.prepass) && m_scene.inPassPrepass) {
    // the samples' depth first, so the lit pass shades each pixel once
    std::vector<DrawRecord> solid, cutouts;
    for (const DrawRecord& r : m_visible) {
      if (!r.alphaTested) solid.push_back(r);
      else if (!r.transmissive) cutouts.push_back(r);
    }
    BindPipeline(cmd, m_scene.inPassPrepass);
    DrawOpaque(cmd, solid, 0, false);
    DrawVirtual(cmd, 0, 0, false, 3);
    if (!cutouts.empty() && m_scene.inPassPrepassCutout) {
      BindPipeline(cmd, m_scene.inPassPrepassCutout);
      RecordDraws(cmd, cutouts, 0, false);
    }
    m_cutoutsDrawn = true;
  }
  VkPipeline sky = m_scene.sky;
  if (sky && drawn && !SkipPass("sky")) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, sky);
    if (c.variableRateShading) {
      VkExtent2D rate{1, 1};
      VkFragmentShadingRateCombinerOpKHR ops[2] = {VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR,
                                                   VK_FRAGMENT_SHADING_RATE_COMBINER_OP_KEEP_KHR};
      vkCmdSetFragmentShadingRateKHR(cmd, &rate, ops);
    }
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_layouts.scene, 0, 1, &set, 0, nullptr);
    vkCmdDraw(cmd, 3, 1, 0, 0);
  }
  if (drawn) {
    // opaque, then the blended surfaces back to front in runs of one kind, then the sprites
    BindPipeline(cmd, m_scene.lit);
    DrawOpaque(cmd, m_visible, 0, false);
    DrawVirtual(cmd, 0, 0, false, 3);
    m_cutoutsDrawn = m_perDrawRate = false;
    if (glass) {
      // glass refracts what the opaque pass drew: a copy with its mip chain, then the pass goes on
      vkCmdEndRendering(cmd);
      CopyForGlass(cmd, render, views);
      for (uint32_t i = 0; i < colorCount; ++i) a[i].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
      d.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
      if (msaa) a[0].storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
      vkCmdBeginRendering(cmd, &info);
      SetViewport(cmd, render, true);
      vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
    }
    if (!SkipPass("blend")) {
      const std::vector<DrawRecord>& blended = m_visibleBlended;
      for (size_t i = 0; i < blended.size();) {
        size_t end = i + 1;
        while (end < blended.size() && blended[end].transmissive == blended[i].transmissive) ++end;
        BindPipeline(cmd, blended[i].transmissive ? m_scene.glass : m_scene.blended);
        DrawOpaque(cmd, std::vector<DrawRecord>(blended.begin() + long(i), blended.begin() + long(end)), 0, false);
        i = end;
      }
    }
    DrawSprites(cmd);
    // with MSAA (and for both eyes at once) the sprites go in this pass, without the depth fade
    if ((msaa || stereo) && !SkipPass("particles")) DrawParticles(cmd, false);
  }
  vkCmdEndRendering(cmd);
  for (uint32_t i = graded ? 1 : 0; i < colorCount; ++i) ColorBarrier(cmd, colors[i]->image, false);
}

bool VkRenderer::Core::EnsureGradedMsaa(VkExtent2D render, uint32_t views, VkFormat format) {
  vk::Context& c = *m_context;
  vk::Image& image = m_targets.gradedMsaa;
  if (image.image && image.format == format && image.width == render.width && image.height == render.height &&
      image.samples == c.msaaSamples && image.layers == views)
    return true;
  vkDeviceWaitIdle(c.device);
  c.DestroyImage(image);
  image = MakeTarget(render.width, render.height, format,
                     VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSIENT_ATTACHMENT_BIT, views, 1,
                     static_cast<VkSampleCountFlagBits>(c.msaaSamples));
  return image.image != VK_NULL_HANDLE;
}

void VkRenderer::Core::CopyForGlass(VkCommandBuffer cmd, VkExtent2D render, uint32_t views) {
  Targets& t = m_targets;
  const VkPipelineStageFlags2 copy = VK_PIPELINE_STAGE_2_COPY_BIT;
  vk::ImageBarrier(cmd, t.sceneColor.image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                   VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, kColorOut, kColorWrite, copy, VK_ACCESS_2_TRANSFER_READ_BIT);
  vk::ImageBarrier(cmd, t.transmissionCopy.image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, kFragment, VK_ACCESS_2_SHADER_SAMPLED_READ_BIT,
                   VK_PIPELINE_STAGE_2_ALL_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT);  // the copy and the blits
  // each view's layer side by side
  for (uint32_t v = 0; v < views; ++v) {
    VkImageCopy region{};
    region.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, v, 1};
    region.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    region.dstOffset = {int32_t(v * render.width), 0, 0};
    region.extent = {render.width, render.height, 1};
    vkCmdCopyImage(cmd, t.sceneColor.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, t.transmissionCopy.image,
                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &region);
  }
  GenerateMips(cmd, t.transmissionCopy.image, t.transmissionCopy.width, t.transmissionCopy.height,
               t.transmissionCopy.mipLevels, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, copy,
               VK_ACCESS_2_TRANSFER_WRITE_BIT);
  vk::ImageBarrier(cmd, t.sceneColor.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, copy, VK_ACCESS_2_TRANSFER_READ_BIT, kColorOut,
                   kColorWrite);
  vk::MemoryBarrier(cmd, kAll, VK_ACCESS_2_MEMORY_WRITE_BIT, kAll, kAnyAccess);
}

}  // namespace qs
