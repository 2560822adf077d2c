// One OpenGL frame: statistics, sizes, camera memory, matrices and jitter, the lights and the sky's
// light, shadow faces, light clusters and decals, gathering and culling, draw lists, shadows, the
// depth pre-pass and ambient occlusion, the main scene pass and the post chain.
#include "render/RendererCore.h"

#include "app/core/Camera.h"
#include "app/core/GlLoader.h"
#include "render/CameraCut.h"
#include "render/DecalGrid.h"
#include "render/Environment.h"
#include "render/Frustum.h"
#include "render/Halton.h"
#include "render/Material.h"
#include "render/SkyRenderer.h"
#include "render/Temporal.h"
#include "scene/Scene.h"
#include "scene/Texture.h"
#include "scene/WorldSettings.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include <glm/ext/matrix_transform.hpp>
#include <glm/geometric.hpp>

namespace qs {
namespace {

// Runs one frame in the fixed order that Render spells out: view and targets, lights, sky, shadow
// tiles, clusters, item lists, instance upload, then the GL passes. FrameView, FrameLights,
// FrameLists and FrameFlags are filled by the earlier steps and read by the later ones, while
// targets, settings, history and statistics live in Core. The order carries data: tile numbers go
// into the lights before the cluster build, and items are gathered before the shadow cache is
// checked. The camera pose and the unjittered matrix are kept for the next frame, where they
// decide how history is used.
constexpr float kClusterFar = 400.0f;

}  // namespace

// PathTraceFrame may return false, and the raster path then runs with the same view, lights and
// sky. An empty display size returns after the statistics are reset but before FinishFrame, so a
// requested screenshot stays pending until a frame has a real size.
void Renderer::Core::Render(Scene& scene, const Camera& camera, glm::ivec2 displaySize, float dt) {
  const auto cpuStart = std::chrono::steady_clock::now();
  m_stats = RenderStats{};
  if (displaySize.x < 1 || displaySize.y < 1) return;
  const WorldSettings& world = scene.settings;
  ClampToLimits();  // scripts and menus may have raised them since the last frame
  ApplyShadowResolution();
  const FrameView view = BeginView(camera, displaySize);
  FrameLights frame = GatherFrameLights(scene, view.camera_planes, camera.position, m_settings.shadows,
                                        m_settings.light_cutoff);
  // The sun is held apart from frame.lights and has to be added here: three lamps and a sun give
  // 4.
  m_stats.lights = static_cast<uint32_t>(frame.lights.size()) + (frame.sun.present ? 1u : 0u);
  const SkyLight skyLight = LightSky(world, frame.sun);
  const bool giOn = m_settings.gi && !m_settings.path_tracing && !camera.ortho && GiFrame(scene, frame.sun, skyLight);
  // the path tracer's picture stands in for the whole raster frame once it has one
  if (m_settings.path_tracing && !camera.ortho && PathTraceFrame(scene, camera, displaySize, frame.sun, skyLight)) {
    PostProcess(m_pathTracer.output, displaySize, world, dt, 0.0f);
    FinishFrame(displaySize, cpuStart);
    return;
  }
  ShadowFaces faces;
  // This step advances m_frameCounter, so the jitter in BeginView uses the old count and the
  // motion stamps in Gather use the new one. It also writes tile numbers into frame.lights, which
  // is why it comes before the cluster build that takes those lights.
  ScheduleShadowFaces(frame, faces);
  BuildClustersAndDecals(scene, view, frame);
  const FrameLists lists = GatherAndCull(scene, view, frame.sun, faces);
  MirrorChoice mirror;
  // Cleared even when no mirror is chosen below, so an earlier frame's mirrors do not linger after
  // the settings are turned off or the camera becomes orthographic.
  m_reflectedMirrors.clear();
  if ((m_settings.ssr || m_settings.mirrors) && !camera.ortho) {
    mirror = ChooseMirror(scene, camera, view.camera_planes, view.unjittered);
  }
  UploadFrameInstances(view, lists, mirror);
  ShadowPass(scene, view, frame.sun, lists, faces);
  const FrameFlags flags = DepthPrePass(world, view, lists);
  const bool shadingRates = ShadingRatePass(world, view);
  LoadLightmap(world.lightmap);  // the level's baked lighting, kept in step before the main pass
  LoadLightProbes(world.light_probes);
  UploadCellLighting();
  const MainPassInputs inputs = MainInputs(scene, view, frame, skyLight, flags, lists.opaque, dt, shadingRates,
                                           mirror, giOn);
  MainPass(scene, inputs);
  // The sun comes from inputs and not from frame, because MainInputs has replaced its colour with
  // the sky's sun_color and the fog must be lit by the same sun as the main pass.
  const uint32_t current = ScreenSpacePasses(world, view, inputs.sun, flags, dt);
  PostProcess(current, displaySize, world, dt, view.sharpen);
  FinishFrame(displaySize, cpuStart);
}

// Returns at once unless the resolution changed or a reset is pending. Otherwise it gives the
// cascade atlas new storage under the same texture name.
void Renderer::Core::ApplyShadowResolution() {
  if (m_settings.shadow_resolution == m_cachedShadowResolution && !m_shadowResetPending) return;
  // Before anything of this frame is built, so the reset drops nothing the frame still uses and
  // every face of the new atlas is drawn this frame.
  glBindTexture(GL_TEXTURE_2D, m_startup.cascade_atlas);
  // The four cascades lie in a two by two grid, so each side is twice the setting: 2048 gives 4096
  // by 4096 texels. The null pointer leaves the texels undefined until DrawShadows clears them.
  glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT32F, 2 * m_settings.shadow_resolution, 2 * m_settings.shadow_resolution, 0,
               GL_DEPTH_COMPONENT, GL_FLOAT, nullptr);
  glBindTexture(GL_TEXTURE_2D, 0);
  // DrawShadows takes its viewports from this value and not from the setting, so it must change
  // together with the texture's storage.
  m_cachedShadowResolution = m_settings.shadow_resolution;
  m_shadowResetPending = false;
  NewLevel();
}

// Sets up everything later passes need to know about the camera. It must run once per frame, since
// it compares the camera with the remembered pose and then overwrites that pose.
Renderer::Core::FrameView Renderer::Core::BeginView(const Camera& camera, glm::ivec2 displaySize) {
  FrameView v;
  v.camera = &camera;
  v.display_size = displaySize;
  v.taa = m_settings.aa == kAaTaa;
  v.not_msaa = m_settings.aa != kAaMsaa;
  // The same clamp as in RenderSize, repeated because the sharpening below needs the factor
  // itself. Without TAA the factor stays 1 whatever the setting says.
  const float scale = v.taa ? std::clamp(m_settings.render_scale, 0.5f, 1.0f) : 1.0f;
  v.render_size = RenderSize(displaySize, m_settings.aa, m_settings.render_scale);
  EnsureTargets(displaySize, v.render_size);
  // Must come before the three assignments below, which overwrite the pose it compares with. A
  // switch between perspective and orthographic counts as a cut too.
  if (camera.ortho != m_lastOrtho || IsCameraCut(camera, m_lastCameraPosition, m_lastCameraForward)) m_historyValid = false;
  m_lastOrtho = camera.ortho;
  m_lastCameraPosition = camera.position;
  m_lastCameraForward = camera.Forward();
  m_stats.render_width = static_cast<uint32_t>(v.render_size.x);
  m_stats.render_height = static_cast<uint32_t>(v.render_size.y);
  m_stats.upscaler = v.taa ? "taa" : "off";
  m_profiler.BeginFrame();

  v.aspect = static_cast<float>(displaySize.x) / static_cast<float>(displaySize.y);
  const glm::mat4 projection = camera.Projection(v.aspect);
  v.view = camera.View();
  v.unjittered = projection * v.view;
  m_jitter = glm::vec2(0.0f);
  v.jittered_projection = projection;
  if (v.taa) {
    // Cycles through Halton points 1 to 8; point 0 is left out because it is zero in both bases.
    // Count 1 gives n = 2, so the points are 0.25 and 2/3 and the jitter is (-0.25, 0.167) pixels.
    const auto n = static_cast<uint32_t>(m_frameCounter & 7) + 1;
    m_jitter = glm::vec2(Halton(n, 2) - 0.5f, Halton(n, 3) - 0.5f);
    // Translating after the projection adds a multiple of w, so the shift is the same on screen at
    // every depth. Clip space is 2 units wide, hence 2 / size for one pixel: a jitter of -0.25 at
    // 1920 pixels shifts x by +0.00026.
    v.jittered_projection = glm::translate(glm::mat4(1.0f), glm::vec3(-2.0f * m_jitter.x / v.render_size.x,
                                                                      -2.0f * m_jitter.y / v.render_size.y, 0.0f)) *
                            projection;
  }
  v.jittered = v.jittered_projection * v.view;
  // Without valid history the current matrix stands in for the previous one, so the camera adds no
  // motion. Both are unjittered, which keeps the jitter from being taken for movement.
  v.previous = m_historyValid ? m_previousViewProjection : v.unjittered;
  v.camera_planes = FrustumPlanes(v.jittered);
  // Lower render scales get more sharpening: scale 0.5 adds 0.3 to the setting, scale 1 adds
  // nothing, and the sum stops at 0.6.
  v.sharpen = v.taa ? std::min(0.6f, (1.0f - scale) * 0.6f + m_settings.sharpen) : 0.0f;
  return v;
}

// Keeps the ambient and intensity in members as well as in the returned SkyLight. UpdateSky is
// called without a sun too, so the sky's values are refreshed either way.
SkyLight Renderer::Core::LightSky(const WorldSettings& world, const FrameSun& sun) {
  // the sky renderer makes its image and SH here; the main pass draws it
  const SkyLight skyLight = UpdateSky(m_sky, world, sun.present, sun.direction, sun.color);
  m_ambientStrength = skyLight.ambient;
  m_skyIntensity = skyLight.intensity;
  PrepareClouds(world);
  if (sun.present) {
    m_stats.sun_direction[0] = -sun.direction.x;
    m_stats.sun_direction[1] = -sun.direction.y;
    m_stats.sun_direction[2] = -sun.direction.z;
  }
  return skyLight;
}

void Renderer::Core::BuildClustersAndDecals(Scene& scene, const FrameView& v, const FrameLights& frame) {
  const Camera& camera = *v.camera;
  // A half extent at distance 1 is the tangent of the half angle in perspective, but a fixed size
  // in an orthographic view. One of the two vectors is therefore zero, and both grids can use one
  // formula of offset plus slope times depth.
  const glm::vec2 tanHalf = camera.ortho ? glm::vec2(0.0f) : camera.HalfExtents(1.0f, v.aspect);
  const glm::vec2 orthoHalf = camera.ortho ? camera.HalfExtents(1.0f, v.aspect) : glm::vec2(0.0f);
  // Lights and decals get the same near and far, so their grids span the same depths. A camera far
  // plane of 1000 is cut to 400, while one of 100 stays.
  m_clusters.Build(frame.lights, v.view, tanHalf, orthoHalf, camera.near_plane, std::min(camera.far_plane, kClusterFar));
  PrepareDecals(scene, v.view, tanHalf, orthoHalf, camera.near_plane, std::min(camera.far_plane, kClusterFar));
  m_profiler.Mark("light clusters");
}

// Gather fills m_drawItems, the culling steps then set their visibility, and only after that are
// the lists built from them. Swapping these steps would build lists from the last frame's items or
// from items not yet culled.
Renderer::Core::FrameLists Renderer::Core::GatherAndCull(Scene& scene, const FrameView& v, const FrameSun& sun,
                                             const ShadowFaces& faces) {
  const Camera& camera = *v.camera;
  FrameLists lists;
  lists.draw_cascades = sun.present && m_settings.sun_shadows && sun.casts_shadows;
  std::array<glm::vec4, 24> cascadePlanes{};
  // The cascades are set up for any sun, even one that casts no shadows; draw_cascades alone
  // decides whether they get lists.
  if (sun.present) {
    SetupCascades(m_cascades, sun.direction, camera, v.aspect);
    for (int c = 0; c < 4; ++c) {
      const std::array<glm::vec4, 6> planes = FrustumPlanes(m_cascades.view_projection[c]);
      // Six planes per cascade, back to back: cascade 2 fills entries 12 to 17.
      std::copy(planes.begin(), planes.end(), cascadePlanes.begin() + c * 6);
    }
  }
  Gather(scene, camera);
  CullFrustum(v.camera_planes, sun.present, cascadePlanes);
  if (m_settings.occlusion) CullOcclusion(v.unjittered, camera);

  ClearDrawLists();
  if (lists.draw_cascades) {
    for (int c = 0; c < 4; ++c) lists.cascades[c] = CascadeList(c);
  }
  lists.opaque = CameraList();
  bool ownPrePass = false;
  for (const DrawItem& item : m_drawItems) {
    // Bit 0 of visibility is the camera's. One visible cutout or ocean item is enough to need a
    // separate pre-pass list; otherwise the pre-pass shares the opaque list and no second one is
    // built.
    if ((item.visibility & 1u) && (item.camera_cutout || ItemHasOcean(item))) ownPrePass = true;
  }
  lists.pre_pass = ownPrePass ? PrePassList() : lists.opaque;
  // Needs this frame's items and motion records, so it cannot run before Gather. It also fills
  // m_faceItems, which UploadFrameInstances hands to the cluster jobs.
  lists.redraws = CacheShadowFaces(faces);
  return lists;
}

void Renderer::Core::UploadFrameInstances(const FrameView& v, const FrameLists& lists, const MirrorChoice& mirror) {
  // the cluster jobs take their instance slots before the upload and their culling reads the
  // uploaded matrices
  const bool clustered = !m_clusterInstances.empty();
  if (clustered) {
    BuildClusterJobs(lists.draw_cascades ? 4 : 0, lists.redraws.empty() ? std::vector<uint8_t>{} : m_faceItems, mirror);
  } else {
    // Without cluster instances the jobs of an earlier frame must go, or they would still be there
    // for this frame's draws.
    m_clusterGroups.clear();
    m_clusterJobs.clear();
  }
  UploadInstances();
  if (clustered) {
    // The camera comes first and the cascades follow as 1 to 4, the same numbers that DrawShadows
    // passes to DrawItems.
    CullClusters(*v.camera, {v.jittered, m_cascades.view_projection[0], m_cascades.view_projection[1],
                             m_cascades.view_projection[2], m_cascades.view_projection[3]},
                 static_cast<float>(v.render_size.y), mirror);
  }
  // The cascade part of DrawShadows does not enable the depth test itself and relies on the state
  // set here.
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LEQUAL);
  glDepthMask(GL_TRUE);
  glDisable(GL_BLEND);
}

void Renderer::Core::ShadowPass(Scene& scene, const FrameView& v, const FrameSun& sun, const FrameLists& lists,
                          const ShadowFaces& faces) {
  // the sea's grid moves by this frame's waves in every view
  UploadOcean(scene.settings);
  m_programs.shadow.Use();
  // Uniforms stay with their program, and the depth pre-pass draws with this same program without
  // setting the waves or the camera position again. Both must therefore be set here even when no
  // shadow is drawn.
  glUniform4fv(m_programs.shadow.Location("uOcean"), 2, &m_oceanUniforms[0][0]);
  m_programs.shadow.SetVec3("uCameraPos", v.camera->position);
  DrawShadows(scene, sun.present, lists.draw_cascades, lists.cascades, faces, lists.redraws);
  m_profiler.Mark("shadows");
}

// Decides fog and depth of field for the rest of the frame and draws the pre-pass only when
// something reads it. Ambient occlusion needs it in every mode; fog and depth of field need it
// only under MSAA, where ScreenSpacePasses takes its depth from the pre-pass target.
FrameFlags Renderer::Core::DepthPrePass(const WorldSettings& world, const FrameView& v, const FrameLists& lists) {
  FrameFlags flags;
  flags.fog = m_settings.volumetrics && world.fog_volumetric && world.fog > 0.0f;
  flags.dof = m_settings.dof && world.dof && !v.camera->ortho;
  if (m_settings.ssao || ((flags.fog || flags.dof) && !v.not_msaa)) {
    glBindFramebuffer(GL_FRAMEBUFFER, m_targets.prepass_framebuffer);
    glViewport(0, 0, v.render_size.x, v.render_size.y);
    glClear(GL_DEPTH_BUFFER_BIT);
    Shader& depth = m_programs.shadow;
    depth.Use();
    depth.SetMat4("uLightViewProj", v.jittered);
    // With a zero normal and a distance of 1 the plane equation is positive everywhere, so it cuts
    // nothing off.
    depth.SetVec4("uClipPlane", glm::vec4(0, 0, 0, 1));
    depth.SetVec4("uUVTransform", glm::vec4(1, 1, 0, 0));
    depth.SetInt("uAlphaTest", 0);
    DrawItems(depth, lists.pre_pass, false, true, 0, false);
    // Takes the jittered projection because the depth it reads was drawn with the jittered matrix.
    if (m_settings.ssao) AmbientOcclusion(v.jittered_projection);
    glEnable(GL_DEPTH_TEST);
  }
  m_profiler.Mark("depth pre-pass + AO");
  return flags;
}

// ShadingRates stands last in the condition, so it runs only when the setting, the driver, TAA at
// full resolution and valid history all allow it. Its own result can still turn the rates off.
bool Renderer::Core::ShadingRatePass(const WorldSettings& world, const FrameView& v) {
  // from last frame's picture
  const bool shadingRates = m_settings.vrs && glHasVariableRateShading && v.taa && v.render_size == v.display_size &&
                            m_historyValid && ShadingRates(v.render_size, world.exposure);
  if (shadingRates) m_profiler.Mark("shading rates");
  m_stats.vrs = shadingRates;
  m_stats.vrs_supported = glHasVariableRateShading;
  return shadingRates;
}

// Collects what the main pass reads. The result points at the caller's frame lights, mirror,
// camera and settings, so it must not outlive the frame.
Renderer::Core::MainPassInputs Renderer::Core::MainInputs(Scene& scene, const FrameView& v, const FrameLights& frame,
                                              const SkyLight& skyLight, const FrameFlags& flags,
                                              const DrawList& opaque, float dt, bool shadingRates,
                                              const MirrorChoice& mirror, bool giOn) const {
  MainPassInputs inputs;
  inputs.gi = giOn;
  inputs.camera = v.camera;
  inputs.world = &scene.settings;
  inputs.render_size = v.render_size;
  inputs.display_aspect = v.aspect;
  inputs.texture_lod_bias = TextureLodBias(v.render_size, v.display_size);
  inputs.jittered = v.jittered;
  inputs.unjittered = v.unjittered;
  inputs.previous = v.previous;
  inputs.sun = frame.sun;
  if (frame.sun.present) inputs.sun.color = skyLight.sun_color;  // through the atmosphere when it is on
  inputs.area_lights = frame.area_lights;
  inputs.sky_direction = skyLight.towards_sun;
  inputs.sky_intensity = skyLight.intensity;
  inputs.fog_on = flags.fog;
  inputs.not_msaa = v.not_msaa;
  inputs.opaque = opaque;
  inputs.dt = dt;
  inputs.pass.main_pass = true;
  // Ssao is required here because it is the setting that makes DepthPrePass draw in every
  // anti-aliasing mode.
  inputs.pass.contact_shadows = m_settings.contact_shadows && frame.sun.present && m_settings.ssao;
  inputs.pass.shading_rates = shadingRates;
  inputs.lights = &frame.lights;
  inputs.mirror = &mirror;
  return inputs;
}

// Without MSAA the passes work on the scene colour in the order subsurface, reflections, fog, TAA.
// With MSAA the samples are first resolved and only fog follows. The variable current names the
// newest picture throughout, and both branches end in motion blur and depth of field.
uint32_t Renderer::Core::ScreenSpacePasses(const WorldSettings& world, const FrameView& v, const FrameSun& sun,
                                     const FrameFlags& flags, float dt) {
  const Camera& camera = *v.camera;
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glDisable(GL_BLEND);
  uint32_t current = m_targets.resolve.texture;
  TemporalInputs temporal;
  temporal.camera = &camera;
  temporal.world = &world;
  temporal.display_size = v.display_size;
  temporal.render_size = v.render_size;
  temporal.jitter = m_jitter;
  temporal.unjittered = v.unjittered;
  temporal.previous = v.previous;
  // Under MSAA the scene's depth is multisampled, so the single-sample pre-pass depth is used
  // instead.
  temporal.depth = v.not_msaa ? m_targets.scene_depth : m_targets.prepass_depth;
  temporal.dt = dt;
  temporal.taa = v.taa;
  temporal.dof = flags.dof;
  FogInputs fog;
  fog.camera = &camera;
  fog.world = &world;
  fog.render_size = v.render_size;
  fog.jittered = v.jittered;
  fog.taa = v.taa;
  fog.sun = sun;
  fog.not_msaa = v.not_msaa;
  const glm::ivec2 size = v.render_size;
  if (v.not_msaa) {
    const GLenum first = GL_COLOR_ATTACHMENT0;
    glBindFramebuffer(GL_FRAMEBUFFER, m_targets.scene_framebuffer);
    // Limits drawing to the first colour attachment, so the passes below leave the framebuffer's
    // other attachments alone.
    glDrawBuffers(1, &first);
    current = m_targets.scene_colour;
    if (m_subsurfaceOn) {
      SubsurfacePass(camera, size, v.aspect);
      m_profiler.Mark("subsurface");
    }
    bool reflected = false;
    if (m_settings.ssr && v.taa) {
      current = ReflectionsPass(v.jittered, camera, size);
      reflected = true;
      m_profiler.Mark("reflections");
    }
    // fog goes over the reflections' composite when they ran, so TAA resolves both
    VolumetricFog(fog, reflected ? m_targets.full_scratch.framebuffer : m_targets.scene_framebuffer);
    if (flags.fog) m_profiler.Mark("volumetric fog");
    if (v.taa) {
      current = TemporalAa(current, temporal);
      m_profiler.Mark("TAA");
    }
  } else {
    glBindFramebuffer(GL_READ_FRAMEBUFFER, m_targets.msaa_framebuffer);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_targets.resolve.framebuffer);
    // OpenGL resolves samples only between rectangles of equal size, which holds because the
    // render size equals the display size without TAA.
    glBlitFramebuffer(0, 0, size.x, size.y, 0, 0, size.x, size.y, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    if (flags.fog || flags.dof) {
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_targets.prepass_framebuffer);
      // Replaces the pre-pass depth with the depth of the finished scene. OpenGL accepts only
      // GL_NEAREST for a depth blit.
      glBlitFramebuffer(0, 0, size.x, size.y, 0, 0, size.x, size.y, GL_DEPTH_BUFFER_BIT, GL_NEAREST);
    }
    VolumetricFog(fog, m_targets.resolve.framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  current = MotionBlurAndDepthOfField(current, temporal);
  // Stored for BeginView of the next frame, without jitter. The passes above use their own copy of
  // the old matrix.
  m_previousViewProjection = v.unjittered;
  m_profiler.Mark("motion blur + DOF");
  return current;
}

// Shared end of the path-traced and the raster frame. The time is taken after EndFrame, so a
// screenshot's readback counts as CPU time.
void Renderer::Core::FinishFrame(glm::ivec2 displaySize, std::chrono::steady_clock::time_point cpuStart) {
  glBindVertexArray(0);
  EndFrame(displaySize);
  m_stats.render_cpu_ms =
      std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - cpuStart).count();
}

// Builds the decal grid for this view and uploads its records and lists. The grid is built even
// with decals turned off; only the count given to the shaders becomes zero.
void Renderer::Core::PrepareDecals(Scene& scene, const glm::mat4& view, glm::vec2 slopes, glm::vec2 offsets, float near,
                             float far) {
  const bool normalMaps = !Lean();
  m_decalGrid.Build(scene, view, slopes, offsets, near, far,
                   [this](const std::shared_ptr<Texture>& texture) { return DecalAtlasLayer(texture); }, normalMaps);
  const float inView = m_settings.decals ? m_decalGrid.DecalsInView() : 0.0f;
  m_decalConstant = glm::vec4(m_decalGrid.Near(), m_decalGrid.SliceScale(), inView, normalMaps ? 1.0f : 0.0f);
  m_stats.decals = static_cast<uint32_t>(inView);
  const std::pair<const void*, size_t> arrays[2] = {
      {m_decalGrid.Records().data(), m_decalGrid.Records().size() * sizeof(GpuDecal)},
      {m_decalGrid.Lists().data(), m_decalGrid.Lists().size() * sizeof(uint32_t)}};
  for (int i = 0; i < 2; ++i) {
    if (m_decalBuffers[i] == 0) glGenBuffers(1, &m_decalBuffers[i]);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, m_decalBuffers[i]);
    // New storage each frame lets the driver keep the old one for draws that still read it,
    // instead of waiting for them.
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(arrays[i].second), arrays[i].first, GL_STREAM_DRAW);
  }
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  // Checked after Build, whose callback asks for atlas layers, so all textures placed this frame
  // share one mipmap update.
  if (m_decalAtlas.mips_stale && m_decalAtlas.texture != 0) {
    glBindTexture(GL_TEXTURE_2D_ARRAY, m_decalAtlas.texture);
    glGenerateMipmap(GL_TEXTURE_2D_ARRAY);
    glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
    m_decalAtlas.mips_stale = false;
  }
}

void Renderer::Core::EndFrame(glm::ivec2 displaySize) {
  if (m_screenshotRequested) {
    m_keptSize = displaySize;
    // The cast makes the whole product size_t; 3840 by 2160 needs 33,177,600 bytes, four per
    // pixel.
    m_keptPixels.resize(static_cast<size_t>(displaySize.x) * displaySize.y * 4);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, m_settings.output_framebuffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // Waits until the GPU has finished the picture. OpenGL delivers the bottom row first.
    glReadPixels(0, 0, displaySize.x, displaySize.y, GL_RGBA, GL_UNSIGNED_BYTE, m_keptPixels.data());
  }
  m_screenshotRequested = false;
  // Set by Gather; cleared so that no scene pointer outlives the frame.
  m_frameScene = nullptr;
}

}  // namespace qs
