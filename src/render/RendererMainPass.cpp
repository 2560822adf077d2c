// The main scene pass: the main target, the sky, the lit program's variants and frame uniforms, the
// opaque list with the material-graph programs, glass and blended surfaces far to near, and the
// motion capture.
#include "render/Renderer.h"
#include "render/ParticleState.h"

#include "app/core/Camera.h"
#include "app/core/GlLoader.h"
#include "render/Environment.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "render/SkyRenderer.h"
#include "scene/Ocean.h"
#include "scene/Scene.h"
#include "scene/Texture.h"
#include "scene/WorldSettings.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <glm/ext/matrix_clip_space.hpp>
#include <glm/ext/matrix_transform.hpp>
#include <glm/geometric.hpp>
#include <glm/matrix.hpp>
#include <glm/trigonometric.hpp>

namespace qs {
namespace {

constexpr int kSkyWidth = 64;
constexpr int kSkyHeight = 32;
constexpr uint32_t kOceanBinding = 8;
constexpr uint32_t kDecalBinding = 6;
constexpr uint32_t kDecalListBinding = 7;
constexpr int kDecalAtlasUnit = 20;

bool Blended(const Material* material) {
  return material != nullptr && (material->alpha_mode == 2 || material->transmission > 0.0f);
}

// The gradient sky as an equirectangular image and its ambient light, for the frames before the
// sky renderer gives its own. The SH holds a sky term and an up-down term only.
void GradientSkyLight(const WorldSettings& world, uint32_t& texture, std::array<glm::vec3, 9>& sh) {
  std::vector<float> rgb(static_cast<size_t>(kSkyWidth) * kSkyHeight * 3);
  for (int y = 0; y < kSkyHeight; ++y) {
    for (int x = 0; x < kSkyWidth; ++x) {
      const glm::vec3 d = Environment::UVToDir((x + 0.5f) / kSkyWidth, (y + 0.5f) / kSkyHeight);
      const glm::vec3 c = SkyTint(world, d);
      float* p = &rgb[(static_cast<size_t>(y) * kSkyWidth + x) * 3];
      p[0] = c.r, p[1] = c.g, p[2] = c.b;
    }
  }
  if (texture == 0) {
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  glBindTexture(GL_TEXTURE_2D, texture);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // rows top to bottom, as the lit shader's lookup has them
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGB16F, kSkyWidth, kSkyHeight, 0, GL_RGB, GL_FLOAT, rgb.data());
  const glm::vec3 up = SkyTint(world, glm::vec3(0, 1, 0));
  const glm::vec3 down = SkyTint(world, glm::vec3(0, -1, 0));
  const glm::vec3 side = SkyTint(world, glm::vec3(1, 0, 0));
  sh.fill(glm::vec3(0.0f));
  sh[0] = (0.5f * side + 0.25f * (up + down)) / 0.886227f;
  sh[1] = 0.5f * (up - down) / 1.023328f;
}

}  // namespace

bool Renderer::TransparentNeedsRefraction() const {
  for (const DrawItem& item : draw_items) {
    if (!(item.visibility & 1u) || !item.transparent || item.primitives == nullptr) continue;
    for (const MeshPrimitive& primitive : *item.primitives) {
      if (primitive.second && primitive.second->transmission > 0.0f) return true;
    }
  }
  return false;
}

void Renderer::BindDecals(Shader& lit, const glm::mat4& unjittered) {
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kDecalBinding, decal_buffers[0]);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kDecalListBinding, decal_buffers[1]);
  glActiveTexture(GL_TEXTURE0 + kDecalAtlasUnit);
  glBindTexture(GL_TEXTURE_2D_ARRAY, decal_atlas.texture);
  glActiveTexture(GL_TEXTURE0);
  lit.SetMat4("uDecalViewProj", unjittered);
  lit.SetVec4("uDecalGrid", decal_constant);
}

void Renderer::UploadOcean(const WorldSettings& world) {
  if (ocean_buffer == 0) {
    const float placeholder[4] = {};
    glGenBuffers(1, &ocean_buffer);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, ocean_buffer);
    glBufferData(GL_SHADER_STORAGE_BUFFER, sizeof placeholder, placeholder, GL_STATIC_DRAW);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  }
  const bool sea = settings.ocean && world.ocean && settings.ocean->enabled && !settings.ocean->data.empty();
  if (sea) {
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, ocean_buffer);
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(settings.ocean->data.size() * sizeof(glm::vec4)),
                 settings.ocean->data.data(), GL_STREAM_DRAW);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  }
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kOceanBinding, ocean_buffer);
  ocean_uniforms[0] = glm::vec4(500.0f, 97.0f, 19.0f, sea ? settings.ocean->level : 0.0f);
  ocean_uniforms[1] = sea ? glm::vec4(world.ocean_foam, 1.0f, 0.0f, 0.0f) : glm::vec4(0.0f);
}

void Renderer::MainPass(Scene& scene, const MainPassInputs& in) {
  MainPassVariants variants = ScanMaterialExtras(in);
  const bool ssrOn = settings.ssr && settings.aa == kAaTaa;
  frame_uses_screen_space = ssrOn || variants.screen_sss;
  subsurface_on = variants.screen_sss;
  m_stats.sss = 0;

  std::array<glm::vec3, 9> sh{};
  const uint32_t mainFramebuffer = ClearMainTarget(in, sh);
  const SkyDraw skyDraw = SkyPass(in);
  // the lit program's variants for this frame
  variants.area = in.area_lights;
  if (variants.extras) {
    programs.lit.Swap(programs.lit_extras);
    programs.lit_area.Swap(programs.lit_area_extras);
  }
  if (variants.area) programs.lit.Swap(programs.lit_area);
  const float time = SetLitFrameUniforms(in, sh, variants.screen_sss);
  if (in.mirror != nullptr && in.mirror->chosen) MirrorPass(in, *in.mirror, skyDraw);
  OpaquePass(in, time);
  TransparentPass(mainFramebuffer, in.render_size);
  SpritesParticlesAndFluids(scene, in, sh, variants, mainFramebuffer);
  if (settings.capture_motion && in.not_msaa) CaptureMotion(in.render_size);
  for (uint32_t unit : {12u, 13u}) glBindSampler(unit, 0);
  glActiveTexture(GL_TEXTURE0);
  m_profiler.Mark("transparent + particles");
}

MainPassVariants Renderer::ScanMaterialExtras(const MainPassInputs& in) const {
  MainPassVariants out;
  if (settings.material_extras) {
    for (const DrawItem& item : draw_items) {
      if (!(item.visibility & 1u) || item.primitives == nullptr) continue;
      for (const MeshPrimitive& primitive : *item.primitives) {
        const Material* m = primitive.second.get();
        if (m == nullptr || !m->HasExtras()) continue;
        out.extras = true;
        if (m->subsurface_weight > 0.0f && settings.sss && in.not_msaa && !Lean()) out.screen_sss = true;
      }
    }
  }
  return out;
}

uint32_t Renderer::ClearMainTarget(const MainPassInputs& in, std::array<glm::vec3, 9>& sh) {
  const WorldSettings& world = *in.world;
  const glm::ivec2 size = in.render_size;
  const uint32_t mainFramebuffer = in.not_msaa ? targets.scene_framebuffer : targets.msaa_framebuffer;
  glBindFramebuffer(GL_FRAMEBUFFER, mainFramebuffer);
  glViewport(0, 0, size.x, size.y);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  glDepthMask(GL_TRUE);
  if (in.not_msaa) {
    const GLenum all[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2, GL_COLOR_ATTACHMENT3};
    glDrawBuffers(4, all);
  }
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  SetDrawBuffers(false);
  // The sky renderer's image and SH light the surfaces; the gradient stands in before it has one.
  if (sky.texture != 0) {
    for (int k = 0; k < 9; ++k) sh[k] = sky.sh.Coefficient(k);
  } else {
    GradientSkyLight(world, sky_environment, sh);
  }
  glActiveTexture(GL_TEXTURE0 + 6);
  glBindTexture(GL_TEXTURE_2D, sky.texture != 0 ? sky.texture : sky_environment);
  return mainFramebuffer;
}

SkyDraw Renderer::SkyPass(const MainPassInputs& in) {
  const Camera& camera = *in.camera;
  SetDrawBuffers(true);
  glDepthMask(GL_FALSE);
  glDisable(GL_CULL_FACE);
  glDisable(GL_BLEND);
  SkyDraw skyDraw;
  glm::mat4 skyMatrix = in.jittered;
  if (camera.ortho) {
    skyMatrix = glm::perspectiveRH_NO(glm::radians(camera.fov + camera.fov_offset), in.display_aspect, 0.1f, 100.0f) *
                glm::lookAtRH(camera.position, camera.position + camera.Forward(), camera.Up());
  }
  skyDraw.inverse_view_projection = glm::inverse(skyMatrix);
  skyDraw.camera_position = camera.position;
  skyDraw.intensity = in.sky_intensity;
  skyDraw.has_sun = in.sun.present;
  skyDraw.sun_direction = in.sun.direction;
  skyDraw.sun_color = in.sun.color;
  std::memcpy(&skyDraw.clouds[0][0], cloud_uniforms.Data(), sizeof(CloudUniforms));
  DrawSky(programs.sky, sky, skyDraw);
  glEnable(GL_DEPTH_TEST);
  glDepthMask(GL_TRUE);
  SetDrawBuffers(false);
  return skyDraw;
}

float Renderer::SetLitFrameUniforms(const MainPassInputs& in, const std::array<glm::vec3, 9>& sh, bool screenSss) {
  const Camera& camera = *in.camera;
  const WorldSettings& world = *in.world;
  const glm::ivec2 size = in.render_size;
  Shader& lit = programs.lit;
  lit.Use();
  lit.SetMat4("uViewProj", in.jittered);
  lit.SetMat4("uCurViewProj", in.unjittered);
  lit.SetMat4("uPrevViewProj", in.previous);
  lit.SetMat4("uPrevModel", glm::mat4(1.0f));
  lit.SetVec3("uCameraPos", camera.position);
  lit.SetVec3("uCameraForward", camera.Forward());
  lit.SetInt("uOrtho", camera.ortho ? 1 : 0);
  lit.SetVec4("uUVTransform", glm::vec4(1, 1, 0, 0));
  lit.SetVec4("uUVClamp", glm::vec4(-1e6f, -1e6f, 1e6f, 1e6f));
  lit.SetFloat("uUnlit", 0.0f);
  lit.SetVec2("uScreenSize", glm::vec2(size));
  lit.SetFloat("uIBL", ambient_strength);
  lit.SetFloat("uEnvMaxLod", 0.0f);
  glUniform3fv(lit.Location("uSH"), 9, &sh[0][0]);
  lit.SetFloat("uFogDensity", in.fog_on ? 0.0f : world.fog);
  lit.SetFloat("uFogIntensity", in.sky_intensity);
  BindLightmap(lit);
  BindProbes(lit);
  BindCellLighting(lit);
  ddgi.Bind(lit, in.gi);
  lit.SetInt("uExtrasOn", settings.material_extras ? 1 : 0);
  elapsed_time += in.dt;
  const float time = static_cast<float>(std::fmod(elapsed_time, 3600.0));
  lit.SetFloat("uTime", time);
  lit.SetInt("uSssScreen", screenSss ? 1 : 0);
  BindDecals(lit, in.unjittered);
  // binding 8 is shared with the clusters' commands, the GI rays and the fluids: the waves again here
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kOceanBinding, ocean_buffer);
  glUniform4fv(lit.Location("uOcean"), 2, &ocean_uniforms[0][0]);
  const float windTime = last_wind_time < 0.0f ? time : last_wind_time;
  const glm::vec4 wind[2] = {glm::vec4(world.wind_direction.x, world.wind_direction.y, world.wind_strength, time),
                             glm::vec4(windTime, 0.0f, 0.0f, 0.0f)};
  last_wind_time = time;
  glUniform4fv(lit.Location("uWind"), 2, &wind[0][0]);
  lit.SetInt("uUseSSAO", settings.ssao ? 1 : 0);
  glActiveTexture(GL_TEXTURE0 + 7);
  glBindTexture(GL_TEXTURE_2D, settings.ssao ? targets.ambient_occlusion[1].texture : (startup.white ? startup.white->gl_name : 0));
  contact_shadows_on = settings.contact_shadows && in.sun.present && settings.ssao;
  lit.SetInt("uContactShadows", contact_shadows_on ? 1 : 0);
  lit.SetVec2("uNearFar", glm::vec2(camera.near_plane, camera.far_plane));
  glActiveTexture(GL_TEXTURE0 + 14);
  glBindTexture(GL_TEXTURE_2D, targets.prepass_depth);
  lit.SetInt("uDebugView", settings.debug_view);
  lit.SetInt("uHasSun", in.sun.present ? 1 : 0);
  lit.SetVec3("uSunDir", in.sun.direction);
  lit.SetVec3("uSunColor", in.sun.color);
  glUniform4fv(lit.Location("uClouds"), 3, cloud_uniforms.Data());
  glUniformMatrix4fv(lit.Location("uCascadeMatrix"), 4, GL_FALSE, &cascades.view_projection[0][0][0]);
  lit.SetVec4("uCascadeSplits", cascades.splits);
  lit.SetVec4("uCascadeTexel", cascades.texel);
  lit.SetVec4("uCascadeDepth", cascades.depth);
  lit.SetFloat("uShadowTexel", 1.0f / static_cast<float>(std::max(cached_shadow_resolution, 1)));
  lit.SetFloat("uSunTanHalf", std::tan(std::clamp(in.sun.angular_size, 0.0f, 0.5235988f) * 0.5f));
  lit.SetInt("uFastShadows", settings.fast_shadows ? 1 : 0);
  glActiveTexture(GL_TEXTURE0 + 5);
  glBindTexture(GL_TEXTURE_2D, startup.cascade_atlas);
  glActiveTexture(GL_TEXTURE0 + 13);
  glBindTexture(GL_TEXTURE_2D, startup.cascade_atlas);
  glBindSampler(13, startup.depth_sampler);
  m_clusters.Bind();
  glUniform3i(lit.Location("uClusterDims"), LightClusters::kColumns, LightClusters::kRows, LightClusters::kSlices);
  lit.SetFloat("uClusterNear", m_clusters.near);
  lit.SetFloat("uClusterScale", m_clusters.slice_scale);
  lit.SetFloat("uLocalShadowTexel", 1.0f / 4096.0f);
  lit.SetFloat("uLocalShadowPerRow", 8.0f);
  glActiveTexture(GL_TEXTURE0 + 8);
  glBindTexture(GL_TEXTURE_2D, startup.local_atlas);
  glActiveTexture(GL_TEXTURE0 + 12);
  glBindTexture(GL_TEXTURE_2D, startup.local_atlas);
  glBindSampler(12, startup.depth_sampler);
  lit.SetInt("uMirror", 0);
  lit.SetFloat("uTransmission", 0.0f);
  lit.SetVec4("uClipPlane", glm::vec4(0, 0, 0, 1));
  lit.SetInt("uSpriteBatch", 0);
  return time;
}

void Renderer::OpaquePass(const MainPassInputs& in, float time) {
  Shader& lit = programs.lit;
  main_pass = true;
  shading_rate_pass = in.shading_rates;
  if (shading_rate_pass) BeginShadingRates();
  std::vector<int> graphs;
  if (settings.material_extras) {
    for (const DrawItem& item : draw_items) {
      if (!(item.visibility & 1u) || item.primitives == nullptr) continue;
      for (const MeshPrimitive& primitive : *item.primitives) {
        const Material* m = primitive.second.get();
        if (m == nullptr || Blended(m)) continue;
        const int index = GraphProgramFor(*m);
        if (index >= 0) graphs.push_back(index);
      }
    }
    std::sort(graphs.begin(), graphs.end());
    graphs.erase(std::unique(graphs.begin(), graphs.end()), graphs.end());
  }
  material_program_key = graphs.empty() ? -2 : -1;
  DrawItems(lit, in.opaque, true, true, 0, false);
  for (int index : graphs) {
    Shader& graph = m_graphPrograms[static_cast<size_t>(index)]->program;
    Shader::CopyUniforms(graph, lit);
    graph.SetFloat("uTime", time);
    material_program_key = index;
    DrawItems(graph, in.opaque, true, true, 0, false);
  }
  lit.Use();
  material_program_key = -2;
  if (shading_rate_pass) glDisable(GL_SHADING_RATE_IMAGE_NV);
  shading_rate_pass = false;
  m_profiler.Mark("sky + opaque");
}

void Renderer::TransparentPass(uint32_t mainFramebuffer, glm::ivec2 size) {
  Shader& lit = programs.lit;
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < draw_items.size(); ++i) {
    if ((draw_items[i].visibility & 1u) && draw_items[i].transparent) order.push_back(i);
  }
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return draw_items[a].camera_distance_squared > draw_items[b].camera_distance_squared;
  });
  refraction_copied = false;
  if (!order.empty() && TransparentNeedsRefraction()) {
    glBindFramebuffer(GL_READ_FRAMEBUFFER, mainFramebuffer);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, targets.refraction.framebuffer);
    glBlitFramebuffer(0, 0, size.x, size.y, 0, 0, size.x, size.y, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, mainFramebuffer);
    glBindTexture(GL_TEXTURE_2D, targets.refraction.texture);
    glGenerateMipmap(GL_TEXTURE_2D);
    behind_copy_texture = targets.refraction.texture;
    refraction_copied = true;
  }
  if (!order.empty()) {
    SetDrawBuffers(true);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glDepthMask(GL_FALSE);
    for (uint32_t i : order) {
      const DrawItem& item = draw_items[i];
      const glm::mat4 model = SetObjectTransform(lit, item.entity, *item.world, previous_model_matrices[i]);
      lit.SetMat4("uNormalMatrix", glm::transpose(glm::inverse(model)));
      for (const MeshPrimitive& primitive : *item.primitives) {
        const Material* m = primitive.second.get();
        if (!primitive.first || !Blended(m)) continue;
        BindMaterial(lit, *m);
        glDepthMask(m->transmission > 0.0f ? GL_TRUE : GL_FALSE);
        DrawPrimitive(lit, item.entity, *primitive.first);
      }
    }
    glDepthMask(GL_TRUE);
    glDisable(GL_BLEND);
    SetDrawBuffers(false);
  }
  main_pass = false;
  glActiveTexture(GL_TEXTURE0 + 14);
  glBindTexture(GL_TEXTURE_2D, targets.prepass_depth);
  lit.SetInt("uContactShadows", contact_shadows_on ? 1 : 0);
  lit.SetInt("uMirror", 0);
  lit.SetFloat("uTransmission", 0.0f);
}

void Renderer::SpritesParticlesAndFluids(Scene& scene, const MainPassInputs& in, const std::array<glm::vec3, 9>& sh,
                                         const MainPassVariants& variants, uint32_t mainFramebuffer) {
  const Camera& camera = *in.camera;
  m_particles->sh = sh;
  DrawSprites(scene, camera, in.jittered, [this](bool one) { SetDrawBuffers(one); });
  if (variants.area) programs.lit.Swap(programs.lit_area);
  if (variants.extras) {
    programs.lit_area.Swap(programs.lit_area_extras);
    programs.lit.Swap(programs.lit_extras);
  }
  m_particles->surfaces_on = in.not_msaa && settings.fluid_surfaces;
  SetDrawBuffers(true);
  DrawParticles(scene, camera, in.jittered, in.sun.present, in.sun.direction, in.sun.color);
  SetDrawBuffers(false);
  const glm::mat4 view = camera.View();
  DrawFluidSurfaces(camera, view, in.jittered * glm::inverse(view), in.unjittered, in.previous, in.sun.present,
                    in.sun.direction, in.sun.color);
  glBindFramebuffer(GL_FRAMEBUFFER, mainFramebuffer);
  SetDrawBuffers(false);
}

void Renderer::CaptureMotion(glm::ivec2 size) {
  settings.capture_motion = false;
  std::vector<glm::vec4> normalMotion(static_cast<size_t>(size.x) * size.y);
  std::vector<float> depth(static_cast<size_t>(size.x) * size.y);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadBuffer(GL_COLOR_ATTACHMENT3);
  glReadPixels(0, 0, size.x, size.y, GL_RGBA, GL_FLOAT, normalMotion.data());
  glReadPixels(0, 0, size.x, size.y, GL_DEPTH_COMPONENT, GL_FLOAT, depth.data());
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  settings.motion_capture.resize(normalMotion.size());
  for (size_t i = 0; i < normalMotion.size(); ++i)
    settings.motion_capture[i] = {normalMotion[i].z, -normalMotion[i].w, 0.0f, depth[i]};
  settings.motion_capture_size = {size.x, size.y};
}

}  // namespace qs
