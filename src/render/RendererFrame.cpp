// One OpenGL frame: statistics, sizes, camera memory, matrices and jitter, the lights and the sky's
// light, shadow faces, light clusters and decals, gathering and culling, draw lists, shadows, the
// depth pre-pass and ambient occlusion, the main scene pass and the post chain.
#include "render/Renderer.h"

#include "app/Camera.h"
#include "app/GlLoader.h"
#include "render/CameraCut.h"
#include "render/DecalGrid.h"
#include "render/Environment.h"
#include "render/Frustum.h"
#include "render/Halton.h"
#include "render/Material.h"
#include "render/SkyRenderer.h"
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

constexpr float kClusterFar = 400.0f;

}  // namespace

void Renderer::Render(Scene& scene, const Camera& camera, glm::ivec2 displaySize, float dt) {
  const auto cpuStart = std::chrono::steady_clock::now();
  m_stats = RenderStats{};
  if (displaySize.x < 1 || displaySize.y < 1) return;
  const WorldSettings& world = scene.settings;
  ClampToLimits();  // scripts and menus may have raised them since the last frame
  if (settings.shadow_resolution != cached_shadow_resolution || shadow_reset_pending) {
    // Before anything of this frame is built, so the reset drops nothing the frame still uses and
    // every face of the new atlas is drawn this frame.
    glBindTexture(GL_TEXTURE_2D, startup.cascade_atlas);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_DEPTH_COMPONENT32F, 2 * settings.shadow_resolution, 2 * settings.shadow_resolution, 0,
                 GL_DEPTH_COMPONENT, GL_FLOAT, nullptr);
    glBindTexture(GL_TEXTURE_2D, 0);
    cached_shadow_resolution = settings.shadow_resolution;
    shadow_reset_pending = false;
    NewLevel();
  }

  // 2-3: sizes and camera memory
  const bool taa = settings.aa == kAaTaa;
  const bool notMsaa = settings.aa != kAaMsaa;
  const float scale = taa ? std::clamp(settings.render_scale, 0.5f, 1.0f) : 1.0f;
  const glm::ivec2 renderSize = RenderSize(displaySize, settings.aa, settings.render_scale);
  EnsureTargets(displaySize, renderSize);
  if (camera.ortho != last_ortho || IsCameraCut(camera, last_camera_position, last_camera_forward)) history_valid = false;
  last_ortho = camera.ortho;
  last_camera_position = camera.position;
  last_camera_forward = camera.Forward();
  m_stats.render_width = static_cast<uint32_t>(renderSize.x);
  m_stats.render_height = static_cast<uint32_t>(renderSize.y);
  m_stats.upscaler = taa ? "taa" : "off";
  m_profiler.BeginFrame();

  // 5: matrices
  const float aspect = static_cast<float>(displaySize.x) / static_cast<float>(displaySize.y);
  const glm::mat4 projection = camera.Projection(aspect);
  const glm::mat4 view = camera.View();
  const glm::mat4 unjittered = projection * view;
  jitter = glm::vec2(0.0f);
  glm::mat4 jitteredProjection = projection;
  if (taa) {
    const auto n = static_cast<uint32_t>(frame_counter & 7) + 1;
    jitter = glm::vec2(Halton(n, 2) - 0.5f, Halton(n, 3) - 0.5f);
  }
  if (taa) {
    jitteredProjection = glm::translate(glm::mat4(1.0f), glm::vec3(-2.0f * jitter.x / renderSize.x,
                                                                   -2.0f * jitter.y / renderSize.y, 0.0f)) *
                         projection;
  }
  const glm::mat4 jittered = jitteredProjection * view;
  const glm::mat4 previous = history_valid ? previous_view_projection : unjittered;
  const std::array<glm::vec4, 6> cameraPlanes = FrustumPlanes(jittered);

  // 6: lights
  FrameLights frame = GatherFrameLights(scene, cameraPlanes, camera.position, settings.shadows, settings.light_cutoff);
  const FrameSun& sun = frame.sun;
  m_stats.lights = static_cast<uint32_t>(frame.lights.size()) + (sun.present ? 1u : 0u);

  // 7-8: the sky's light (the sky renderer makes its image and SH here); the main pass draws it
  const SkyLight skyLight = UpdateSky(sky, world, sun.present, sun.direction, sun.color);
  const glm::vec3 skyDirection = skyLight.towards_sun;
  const float skyIntensity = skyLight.intensity;
  ambient_strength = skyLight.ambient;
  sky_intensity = skyIntensity;
  PrepareClouds(world);  // 8: clouds
  if (sun.present) {
    m_stats.sun_direction[0] = -sun.direction.x;
    m_stats.sun_direction[1] = -sun.direction.y;
    m_stats.sun_direction[2] = -sun.direction.z;
  }

  // 9: probe GI
  const bool giOn = settings.gi && !settings.path_tracing && !camera.ortho && GiFrame(scene, sun, skyLight);

  // 10: the path tracer's picture stands in for the whole raster frame once it has one
  if (settings.path_tracing && !camera.ortho && PathTraceFrame(scene, camera, displaySize, sun, skyLight)) {
    PostProcess(path_tracer.output, displaySize, world, dt, 0.0f);
    glBindVertexArray(0);
    EndFrame(displaySize);
    m_stats.render_cpu_ms =
        std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - cpuStart).count();
    return;
  }

  // 11-12: shadow faces, light clusters
  ShadowFaces faces;
  ScheduleShadowFaces(frame, faces);
  const glm::vec2 tanHalf = camera.ortho ? glm::vec2(0.0f) : camera.HalfExtents(1.0f, aspect);
  const glm::vec2 orthoHalf = camera.ortho ? camera.HalfExtents(1.0f, aspect) : glm::vec2(0.0f);
  m_clusters.Build(frame.lights, view, tanHalf, orthoHalf, camera.near_plane, std::min(camera.far_plane, kClusterFar));
  PrepareDecals(scene, view, tanHalf, orthoHalf, camera.near_plane, std::min(camera.far_plane, kClusterFar));
  m_profiler.Mark("light clusters");

  // 13: gathering and culling
  const bool drawCascades = sun.present && settings.sun_shadows && sun.casts_shadows;
  std::array<glm::vec4, 24> cascadePlanes{};
  if (sun.present) {
    SetupCascades(cascades, sun.direction, camera, aspect);
    for (int c = 0; c < 4; ++c) {
      const std::array<glm::vec4, 6> planes = FrustumPlanes(cascades.view_projection[c]);
      std::copy(planes.begin(), planes.end(), cascadePlanes.begin() + c * 6);
    }
  }
  Gather(scene, camera);
  CullFrustum(cameraPlanes, sun.present, cascadePlanes);
  if (settings.occlusion) CullOcclusion(unjittered, camera);

  // 14-15: draw lists and the faces to redraw
  ClearDrawLists();
  std::array<DrawList, 4> cascadeLists{};
  if (drawCascades) {
    for (int c = 0; c < 4; ++c) cascadeLists[c] = CascadeList(c);
  }
  const DrawList opaque = CameraList();
  bool ownPrePass = false;
  for (const DrawItem& item : draw_items) {
    if ((item.visibility & 1u) && (item.camera_cutout || ItemHasOcean(item))) ownPrePass = true;
  }
  const DrawList prePass = ownPrePass ? PrePassList() : opaque;
  const std::vector<FaceRedraw> redraws = CacheShadowFaces(faces);
  // 16: the mirror
  MirrorChoice mirror;
  reflected_mirrors.clear();
  if ((settings.ssr || settings.mirrors) && !camera.ortho) mirror = ChooseMirror(scene, camera, cameraPlanes, unjittered);

  // 17: the per-frame instance data; the cluster jobs take their instance slots before the upload
  // and their culling reads the uploaded matrices
  const bool clustered = !cluster_instances.empty();
  if (clustered) {
    BuildClusterJobs(drawCascades ? 4 : 0, redraws.empty() ? std::vector<uint8_t>{} : face_items, mirror);
  } else {
    cluster_groups.clear();
    cluster_jobs.clear();
  }
  UploadInstances();
  if (clustered) {
    CullClusters(camera, {jittered, cascades.view_projection[0], cascades.view_projection[1],
                          cascades.view_projection[2], cascades.view_projection[3]},
                 static_cast<float>(renderSize.y), mirror);
  }
  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LEQUAL);
  glDepthMask(GL_TRUE);
  glDisable(GL_BLEND);

  // 18: shadows; the sea's grid moves by this frame's waves in every view
  UploadOcean(world);
  programs.shadow.Use();
  glUniform4fv(programs.shadow.Location("uOcean"), 2, &ocean_uniforms[0][0]);
  programs.shadow.SetVec3("uCameraPos", camera.position);
  DrawShadows(scene, sun.present, drawCascades, cascadeLists, faces, redraws);
  m_profiler.Mark("shadows");

  // 19: depth pre-pass and ambient occlusion
  const bool fogOn = settings.volumetrics && world.fog_volumetric && world.fog > 0.0f;
  const bool dofOn = settings.dof && world.dof && !camera.ortho;
  if (settings.ssao || ((fogOn || dofOn) && !notMsaa)) {
    glBindFramebuffer(GL_FRAMEBUFFER, targets.prepass_framebuffer);
    glViewport(0, 0, renderSize.x, renderSize.y);
    glClear(GL_DEPTH_BUFFER_BIT);
    Shader& depth = programs.shadow;
    depth.Use();
    depth.SetMat4("uLightViewProj", jittered);
    depth.SetVec4("uClipPlane", glm::vec4(0, 0, 0, 1));
    depth.SetVec4("uUVTransform", glm::vec4(1, 1, 0, 0));
    depth.SetInt("uAlphaTest", 0);
    DrawItems(depth, prePass, false, true, 0, false);
    if (settings.ssao) AmbientOcclusion(jitteredProjection);
    glEnable(GL_DEPTH_TEST);
  }
  m_profiler.Mark("depth pre-pass + AO");
  // 20: shading rates from last frame's picture
  const bool shadingRates = settings.vrs && glHasVariableRateShading && taa && renderSize == displaySize && history_valid &&
                            ShadingRates(renderSize, world.exposure);
  if (shadingRates) m_profiler.Mark("shading rates");
  m_stats.vrs = shadingRates;
  m_stats.vrs_supported = glHasVariableRateShading;

  // 21: the main scene pass, with the level's baked lighting kept in step
  LoadLightmap(world.lightmap);
  LoadLightProbes(world.light_probes);
  UploadCellLighting();
  MainPassInputs inputs;
  inputs.gi = giOn;
  inputs.camera = &camera;
  inputs.world = &world;
  inputs.render_size = renderSize;
  inputs.display_aspect = aspect;
  inputs.jittered = jittered;
  inputs.unjittered = unjittered;
  inputs.previous = previous;
  inputs.sun = sun;
  if (sun.present) inputs.sun.color = skyLight.sun_color;  // through the atmosphere when it is on
  inputs.area_lights = frame.area_lights;
  inputs.sky_direction = skyDirection;
  inputs.sky_intensity = skyIntensity;
  inputs.fog_on = fogOn;
  inputs.not_msaa = notMsaa;
  inputs.opaque = opaque;
  inputs.dt = dt;
  inputs.shading_rates = shadingRates;
  inputs.lights = &frame.lights;
  inputs.mirror = &mirror;
  MainPass(scene, inputs);

  // 22-23: screen-space passes (their owners draw them once they exist)
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glDisable(GL_BLEND);
  uint32_t current = targets.resolve.texture;
  TemporalInputs temporal;
  temporal.camera = &camera;
  temporal.world = &world;
  temporal.display_size = displaySize;
  temporal.render_size = renderSize;
  temporal.jitter = jitter;
  temporal.unjittered = unjittered;
  temporal.previous = previous;
  temporal.depth = notMsaa ? targets.scene_depth : targets.prepass_depth;
  temporal.dt = dt;
  temporal.taa = taa;
  temporal.dof = dofOn;
  FogInputs fog;
  fog.camera = &camera;
  fog.world = &world;
  fog.render_size = renderSize;
  fog.jittered = jittered;
  fog.taa = taa;
  fog.sun = inputs.sun;
  fog.not_msaa = notMsaa;
  if (notMsaa) {
    const GLenum first = GL_COLOR_ATTACHMENT0;
    glBindFramebuffer(GL_FRAMEBUFFER, targets.scene_framebuffer);
    glDrawBuffers(1, &first);
    current = targets.scene_colour;
    if (subsurface_on) {
      SubsurfacePass(camera, renderSize, aspect);
      m_profiler.Mark("subsurface");
    }
    bool reflected = false;
    if (settings.ssr && taa) {
      current = ReflectionsPass(jittered, camera, renderSize);
      reflected = true;
      m_profiler.Mark("reflections");
    }
    // fog goes over the reflections' composite when they ran, so TAA resolves both
    VolumetricFog(fog, reflected ? targets.full_scratch.framebuffer : targets.scene_framebuffer);
    if (fogOn) m_profiler.Mark("volumetric fog");
    if (taa) {
      current = TemporalAa(current, temporal);
      m_profiler.Mark("TAA");
    }
  } else {
    glBindFramebuffer(GL_READ_FRAMEBUFFER, targets.msaa_framebuffer);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, targets.resolve.framebuffer);
    glBlitFramebuffer(0, 0, renderSize.x, renderSize.y, 0, 0, renderSize.x, renderSize.y, GL_COLOR_BUFFER_BIT,
                      GL_NEAREST);
    if (fogOn || dofOn) {
      glBindFramebuffer(GL_DRAW_FRAMEBUFFER, targets.prepass_framebuffer);
      glBlitFramebuffer(0, 0, renderSize.x, renderSize.y, 0, 0, renderSize.x, renderSize.y, GL_DEPTH_BUFFER_BIT,
                        GL_NEAREST);
    }
    VolumetricFog(fog, targets.resolve.framebuffer);
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
  }
  current = MotionBlurAndDepthOfField(current, temporal);
  previous_view_projection = unjittered;
  m_profiler.Mark("motion blur + DOF");

  // 24: post
  const float sharpenAmount = taa ? std::min(0.6f, (1.0f - scale) * 0.6f + settings.sharpen) : 0.0f;
  PostProcess(current, displaySize, world, dt, sharpenAmount);
  glBindVertexArray(0);
  EndFrame(displaySize);
  m_stats.render_cpu_ms =
      std::chrono::duration<float, std::milli>(std::chrono::steady_clock::now() - cpuStart).count();
}

void Renderer::PrepareDecals(Scene& scene, const glm::mat4& view, glm::vec2 slopes, glm::vec2 offsets, float near,
                             float far) {
  const bool normalMaps = !Lean();
  decal_grid.Build(scene, view, slopes, offsets, near, far,
                   [this](const std::shared_ptr<Texture>& texture) { return DecalAtlasLayer(texture); }, normalMaps);
  const float inView = settings.decals ? decal_grid.DecalsInView() : 0.0f;
  decal_constant = glm::vec4(decal_grid.Near(), decal_grid.SliceScale(), inView, normalMaps ? 1.0f : 0.0f);
  m_stats.decals = static_cast<uint32_t>(inView);
  const std::pair<const void*, size_t> arrays[2] = {
      {decal_grid.Records().data(), decal_grid.Records().size() * sizeof(GpuDecal)},
      {decal_grid.Lists().data(), decal_grid.Lists().size() * sizeof(uint32_t)}};
  for (int i = 0; i < 2; ++i) {
    if (decal_buffers[i] == 0) glGenBuffers(1, &decal_buffers[i]);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, decal_buffers[i]);
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(arrays[i].second), arrays[i].first, GL_STREAM_DRAW);
  }
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  if (decal_atlas.mips_stale && decal_atlas.texture != 0) {
    glBindTexture(GL_TEXTURE_2D_ARRAY, decal_atlas.texture);
    glGenerateMipmap(GL_TEXTURE_2D_ARRAY);
    glBindTexture(GL_TEXTURE_2D_ARRAY, 0);
    decal_atlas.mips_stale = false;
  }
}

void Renderer::EndFrame(glm::ivec2 displaySize) {
  if (screenshot_requested) {
    m_keptSize = displaySize;
    m_keptPixels.resize(static_cast<size_t>(displaySize.x) * displaySize.y * 4);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, settings.output_framebuffer);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, displaySize.x, displaySize.y, GL_RGBA, GL_UNSIGNED_BYTE, m_keptPixels.data());
  }
  screenshot_requested = false;
  m_frameScene = nullptr;
}

}  // namespace qs
