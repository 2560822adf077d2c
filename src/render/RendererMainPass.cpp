// The main scene pass: the main target, the sky, the lit program's variants and frame uniforms, the
// opaque list with the material-graph programs, glass and blended surfaces far to near, and the
// motion capture.
#include "render/RendererCore.h"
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

// 64 by 32 keeps the 2:1 shape of an equirectangular map, and one fill computes 2048 texels, 6144
// floats, on the CPU.
constexpr int kSkyWidth = 64;
constexpr int kSkyHeight = 32;
constexpr uint32_t kOceanBinding = 8;
constexpr uint32_t kDecalBinding = 6;
constexpr uint32_t kDecalListBinding = 7;
// Unit 20 stays clear of units 5 to 8 and 12 to 14, which the main pass binds for itself, so
// binding the decals does not replace a shadow atlas or the sky.
constexpr int kDecalAtlasUnit = 20;

// Alpha mode 2 or any transmission makes a material blended. A primitive without a material counts
// as opaque, and TransparentPass relies on that: it skips what fails this test before it
// dereferences the material.
bool Blended(const Material* material) {
  return material != nullptr && (material->alpha_mode == 2 || material->transmission > 0.0f);
}

// The gradient sky as an equirectangular image and its ambient light, for the frames before the
// sky renderer gives its own. The SH holds a sky term and an up-down term only.
void GradientSkyLight(const WorldSettings& world, uint32_t& texture, std::array<glm::vec3, 9>& sh) {
  std::vector<float> rgb(static_cast<size_t>(kSkyWidth) * kSkyHeight * 3);
  for (int y = 0; y < kSkyHeight; ++y) {
    for (int x = 0; x < kSkyWidth; ++x) {
      // The half-texel offset samples texel centres: x = 0 gives u = 0.0078 and y = 31 gives v =
      // 0.984, so no row lands exactly on a pole.
      const glm::vec3 d = Environment::UVToDir((x + 0.5f) / kSkyWidth, (y + 0.5f) / kSkyHeight);
      const glm::vec3 c = SkyTint(world, d);
      float* p = &rgb[(static_cast<size_t>(y) * kSkyWidth + x) * 3];
      p[0] = c.r, p[1] = c.g, p[2] = c.b;
    }
  }
  // The texture is made on the first call and kept through the caller's reference; later calls
  // only replace its image. S repeats because longitude wraps round, and T clamps so that
  // filtering does not mix the top row with the bottom one.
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
  // The constant term weighs the side tint by a half and up and down by a quarter each. With side
  // 0.4, up 0.8 and down 0.2 that is 0.45 before the division, and the up-down term is 0.3. A sky
  // equal above and below leaves sh[1] at zero.
  sh[0] = (0.5f * side + 0.25f * (up + down)) / 0.886227f;
  sh[1] = 0.5f * (up - down) / 1.023328f;
}

}  // namespace

// Looks through the visible transparent items and stops at the first transmissive material.
// TransparentPass asks this before it copies the scene colour, so a frame with plain blended
// surfaces alone pays for neither the copy nor its mipmaps.
bool Renderer::Core::TransparentNeedsRefraction() const {
  for (const DrawItem& item : m_drawItems) {
    if (!(item.visibility & 1u) || !item.transparent || item.primitives == nullptr) continue;
    for (const MeshPrimitive& primitive : *item.primitives) {
      if (primitive.second && primitive.second->transmission > 0.0f) return true;
    }
  }
  return false;
}

// The lit program draws with the jittered matrix, but the decal lookup gets the unjittered one, so
// it does not shift with the jitter from frame to frame. The active unit goes back to 0 so that a
// later bind does not replace the decal atlas.
void Renderer::Core::BindDecals(Shader& lit, const glm::mat4& unjittered) {
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kDecalBinding, m_decalBuffers[0]);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kDecalListBinding, m_decalBuffers[1]);
  glActiveTexture(GL_TEXTURE0 + kDecalAtlasUnit);
  glBindTexture(GL_TEXTURE_2D_ARRAY, m_decalAtlas.texture);
  glActiveTexture(GL_TEXTURE0);
  lit.SetMat4("uDecalViewProj", unjittered);
  lit.SetVec4("uDecalGrid", m_decalConstant);
}

// Keeps a buffer with storage on the ocean binding whether or not there is a sea. The first call
// makes it with a 16-byte placeholder, one vec4, and a sea replaces that with its wave data.
// SetLitFrameUniforms later sends the two vectors filled here.
void Renderer::Core::UploadOcean(const WorldSettings& world) {
  if (m_oceanBuffer == 0) {
    const float placeholder[4] = {};
    glGenBuffers(1, &m_oceanBuffer);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, m_oceanBuffer);
    glBufferData(GL_SHADER_STORAGE_BUFFER, sizeof placeholder, placeholder, GL_STATIC_DRAW);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  }
  // The ocean pointer is tested before its fields are read. Empty wave data counts as no sea, so
  // the upload below is not given a size of zero.
  const bool sea = m_settings.ocean && world.ocean && m_settings.ocean->enabled && !m_settings.ocean->data.empty();
  if (sea) {
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, m_oceanBuffer);
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(m_settings.ocean->data.size() * sizeof(glm::vec4)),
                 m_settings.ocean->data.data(), GL_STREAM_DRAW);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  }
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kOceanBinding, m_oceanBuffer);
  m_oceanUniforms[0] = glm::vec4(500.0f, 97.0f, 19.0f, sea ? m_settings.ocean->level : 0.0f);
  // The second component is 1 exactly when there is a sea. Level and foam can't tell, since both
  // may be 0 with a sea, and without one the buffer may still hold an earlier frame's waves.
  m_oceanUniforms[1] = sea ? glm::vec4(world.ocean_foam, 1.0f, 0.0f, 0.0f) : glm::vec4(0.0f);
}

// The steps depend on each other's order. The material scan picks the program variants, these are
// swapped into m_programs.lit, and only then are the frame uniforms set on it.
// SpritesParticlesAndFluids swaps the programs back, so a return between the two would leave the
// wrong program in place for the next frame.
void Renderer::Core::MainPass(Scene& scene, const MainPassInputs& in) {
  MainPassVariants variants = ScanMaterialExtras(in);
  // Reflections count only together with TAA. With another antialiasing mode the setting is
  // ignored here, and screen-space subsurface alone can raise the flag below.
  const bool ssrOn = m_settings.ssr && m_settings.aa == kAaTaa;
  m_frameUsesScreenSpace = ssrOn || variants.screen_sss;
  m_subsurfaceOn = variants.screen_sss;
  m_stats.sss = 0;

  std::array<glm::vec3, 9> sh{};
  const uint32_t mainFramebuffer = ClearMainTarget(in, sh);
  const SkyDraw skyDraw = SkyPass(in);
  // the lit program's variants for this frame
  variants.area = in.area_lights;
  // Swapping lets the passes below use m_programs.lit without knowing the variant. With extras and
  // area lights both on, the first swap puts lit_extras in lit, the second puts lit_area_extras in
  // lit_area, and the area swap after this block then moves lit_area_extras into lit.
  if (variants.extras) {
    m_programs.lit.Swap(m_programs.lit_extras);
    m_programs.lit_area.Swap(m_programs.lit_area_extras);
  }
  if (variants.area) m_programs.lit.Swap(m_programs.lit_area);
  const float time = SetLitFrameUniforms(in, sh, variants.screen_sss);
  // The mirror pass takes the sky parameters that SkyPass filled, so it can't come before that
  // pass.
  if (in.mirror != nullptr && in.mirror->chosen) MirrorPass(in, *in.mirror, skyDraw);
  OpaquePass(in, time);
  TransparentPass(in, mainFramebuffer);
  SpritesParticlesAndFluids(scene, in, sh, variants, mainFramebuffer);
  // glReadPixels can't read a multisampled framebuffer, so with MSAA the request stays pending:
  // the flag is cleared inside CaptureMotion. The capture reads whatever is bound, which is the
  // main framebuffer because the step before binds it last.
  if (m_settings.capture_motion && in.not_msaa) CaptureMotion(in.render_size);
  // A sampler object overrides the parameters of whatever texture is on its unit, so one left on
  // 12 or 13 would change how later passes sample there.
  for (uint32_t unit : {12u, 13u}) glBindSampler(unit, 0);
  glActiveTexture(GL_TEXTURE0);
  m_profiler.Mark("transparent + particles");
}

// Decides from the visible items which variants the frame needs. The loop does not stop at the
// first material with extras, because a later one may be the first with subsurface weight.
// Screen-space subsurface also needs its setting, a target without MSAA and a renderer that is not
// Lean.
MainPassVariants Renderer::Core::ScanMaterialExtras(const MainPassInputs& in) const {
  MainPassVariants out;
  if (m_settings.material_extras) {
    for (const DrawItem& item : m_drawItems) {
      if (!(item.visibility & 1u) || item.primitives == nullptr) continue;
      for (const MeshPrimitive& primitive : *item.primitives) {
        const Material* m = primitive.second.get();
        if (m == nullptr || !m->HasExtras()) continue;
        out.extras = true;
        if (m->subsurface_weight > 0.0f && m_settings.sss && in.not_msaa && !Lean()) out.screen_sss = true;
      }
    }
  }
  return out;
}

// Clears the main target, fills the caller's nine ambient coefficients and returns the framebuffer
// that the later passes draw to and bind again.
uint32_t Renderer::Core::ClearMainTarget(const MainPassInputs& in, std::array<glm::vec3, 9>& sh) {
  const WorldSettings& world = *in.world;
  const glm::ivec2 size = in.render_size;
  const uint32_t mainFramebuffer = in.not_msaa ? m_targets.scene_framebuffer : m_targets.msaa_framebuffer;
  glBindFramebuffer(GL_FRAMEBUFFER, mainFramebuffer);
  glViewport(0, 0, size.x, size.y);
  glClearColor(0.0f, 0.0f, 0.0f, 1.0f);
  // glClear obeys the depth mask, so depth writes must be on before it or the old depth would
  // stay.
  glDepthMask(GL_TRUE);
  // glClear reaches only the enabled draw buffers. All four colour attachments are opened for it,
  // so that none keeps the last frame's values, and SetDrawBuffers then makes the choice for the
  // pass.
  if (in.not_msaa) {
    const GLenum all[4] = {GL_COLOR_ATTACHMENT0, GL_COLOR_ATTACHMENT1, GL_COLOR_ATTACHMENT2, GL_COLOR_ATTACHMENT3};
    glDrawBuffers(4, all);
  }
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  SetDrawBuffers(false);
  // The sky renderer's image and SH light the surfaces; the gradient stands in before it has one.
  if (m_sky.texture != 0) {
    for (int k = 0; k < 9; ++k) sh[k] = m_sky.sh.Coefficient(k);
  } else {
    GradientSkyLight(world, m_skyEnvironment, sh);
  }
  glActiveTexture(GL_TEXTURE0 + 6);
  // The image goes by the same test as the coefficients above, so the two come from the same sky.
  glBindTexture(GL_TEXTURE_2D, m_sky.texture != 0 ? m_sky.texture : m_skyEnvironment);
  return mainFramebuffer;
}

// Draws the sky with depth writes, culling and blending off, so it leaves the cleared depth for
// the opaque pass. The filled SkyDraw is returned because the mirror pass needs the same sky.
SkyDraw Renderer::Core::SkyPass(const MainPassInputs& in) {
  const Camera& camera = *in.camera;
  SetDrawBuffers(true);
  glDepthMask(GL_FALSE);
  glDisable(GL_CULL_FACE);
  glDisable(GL_BLEND);
  SkyDraw skyDraw;
  glm::mat4 skyMatrix = in.jittered;
  // An orthographic camera's rays are parallel, so its own matrix would give the whole screen one
  // sky direction. A perspective matrix from the same position and axes, with the camera's field
  // of view, spreads the directions out again.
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
  // The copy is by raw bytes, so the clouds member of SkyDraw has to match CloudUniforms in size
  // and layout; the compiler does not check it.
  std::memcpy(&skyDraw.clouds[0][0], m_cloudUniforms.Data(), sizeof(CloudUniforms));
  DrawSky(m_programs.sky, m_sky, skyDraw);
  glEnable(GL_DEPTH_TEST);
  glDepthMask(GL_TRUE);
  SetDrawBuffers(false);
  return skyDraw;
}

// Uniforms belong to a program object, so this must run after the variant is swapped into
// m_programs.lit. OpaquePass later copies these values to the graph programs, and the returned
// time lets it give them the same clock.
float Renderer::Core::SetLitFrameUniforms(const MainPassInputs& in, const std::array<glm::vec3, 9>& sh, bool screenSss) {
  const Camera& camera = *in.camera;
  const WorldSettings& world = *in.world;
  const glm::ivec2 size = in.render_size;
  Shader& lit = m_programs.lit;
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
  lit.SetFloat("uTextureLodBias", in.texture_lod_bias);
  lit.SetFloat("uIBL", m_ambientStrength);
  lit.SetFloat("uEnvMaxLod", 0.0f);
  glUniform3fv(lit.Location("uSH"), 9, &sh[0][0]);
  // The flag works the other way round from what one may expect here: with in.fog_on set the
  // density is 0, and the world's fog value reaches the surfaces only when it is off.
  lit.SetFloat("uFogDensity", in.fog_on ? 0.0f : world.fog);
  lit.SetFloat("uFogIntensity", in.sky_intensity);
  BindLightmap(lit);
  BindProbes(lit);
  BindCellLighting(lit);
  m_ddgi.Bind(lit, in.gi);
  lit.SetInt("uExtrasOn", m_settings.material_extras ? 1 : 0);
  m_elapsedTime += in.dt;
  // The time wraps each hour, so 3601.5 becomes 1.5 and the float keeps its fine steps however
  // long the program runs.
  const float time = static_cast<float>(std::fmod(m_elapsedTime, 3600.0));
  lit.SetFloat("uTime", time);
  lit.SetInt("uSssScreen", screenSss ? 1 : 0);
  BindDecals(lit, in.unjittered);
  // binding 8 is shared with the clusters' commands, the GI rays and the fluids: the waves again here
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, kOceanBinding, m_oceanBuffer);
  glUniform4fv(lit.Location("uOcean"), 2, &m_oceanUniforms[0][0]);
  // The wind gets the current time and the last frame's. A negative m_lastWindTime marks that
  // there was no earlier frame, and both are then equal. After a frame at 0.016, one at 0.033
  // sends 0.033 and 0.016, so the member must be read before it is updated below.
  const float windTime = m_lastWindTime < 0.0f ? time : m_lastWindTime;
  const glm::vec4 wind[2] = {glm::vec4(world.wind_direction.x, world.wind_direction.y, world.wind_strength, time),
                             glm::vec4(windTime, 0.0f, 0.0f, 0.0f)};
  m_lastWindTime = time;
  glUniform4fv(lit.Location("uWind"), 2, &wind[0][0]);
  lit.SetInt("uUseSSAO", m_settings.ssao ? 1 : 0);
  glActiveTexture(GL_TEXTURE0 + 7);
  // With SSAO off, the white texture stands in on unit 7, and a read of 1 darkens nothing.
  glBindTexture(GL_TEXTURE_2D, m_settings.ssao ? m_targets.ambient_occlusion[1].texture : (m_startup.white ? m_startup.white->gl_name : 0));
  lit.SetInt("uContactShadows", in.pass.contact_shadows ? 1 : 0);
  lit.SetVec2("uNearFar", glm::vec2(camera.near_plane, camera.far_plane));
  glActiveTexture(GL_TEXTURE0 + 14);
  glBindTexture(GL_TEXTURE_2D, m_targets.prepass_depth);
  lit.SetInt("uDebugView", m_settings.debug_view);
  lit.SetInt("uHasSun", in.sun.present ? 1 : 0);
  lit.SetVec3("uSunDir", in.sun.direction);
  lit.SetVec3("uSunColor", in.sun.color);
  glUniform4fv(lit.Location("uClouds"), 3, m_cloudUniforms.Data());
  glUniformMatrix4fv(lit.Location("uCascadeMatrix"), 4, GL_FALSE, &m_cascades.view_projection[0][0][0]);
  lit.SetVec4("uCascadeSplits", m_cascades.splits);
  lit.SetVec4("uCascadeTexel", m_cascades.texel);
  lit.SetVec4("uCascadeDepth", m_cascades.depth);
  // The resolution is held to at least 1, so the division is defined before any cascade has been
  // rendered.
  lit.SetFloat("uShadowTexel", 1.0f / static_cast<float>(std::max(m_cachedShadowResolution, 1)));
  // The angle is clamped to 0.5235988 radians, 30 degrees, and halved, so the tangent is at most
  // that of 15 degrees, about 0.268.
  lit.SetFloat("uSunTanHalf", std::tan(std::clamp(in.sun.angular_size, 0.0f, 0.5235988f) * 0.5f));
  lit.SetInt("uFastShadows", m_settings.fast_shadows ? 1 : 0);
  glActiveTexture(GL_TEXTURE0 + 5);
  glBindTexture(GL_TEXTURE_2D, m_startup.cascade_atlas);
  // The cascade atlas is bound twice, on unit 5 with the texture's own parameters and on 13 with a
  // sampler object over them, so the shader can sample the same depths in two ways. Units 8 and 12
  // do the same for the local lights.
  glActiveTexture(GL_TEXTURE0 + 13);
  glBindTexture(GL_TEXTURE_2D, m_startup.cascade_atlas);
  glBindSampler(13, m_startup.depth_sampler);
  m_clusters.Bind();
  glUniform3i(lit.Location("uClusterDims"), LightClusters::kColumns, LightClusters::kRows, LightClusters::kSlices);
  lit.SetFloat("uClusterNear", m_clusters.near);
  lit.SetFloat("uClusterScale", m_clusters.slice_scale);
  lit.SetFloat("uLocalShadowTexel", 1.0f / 4096.0f);
  lit.SetFloat("uLocalShadowPerRow", 8.0f);
  glActiveTexture(GL_TEXTURE0 + 8);
  glBindTexture(GL_TEXTURE_2D, m_startup.local_atlas);
  glActiveTexture(GL_TEXTURE0 + 12);
  glBindTexture(GL_TEXTURE_2D, m_startup.local_atlas);
  glBindSampler(12, m_startup.depth_sampler);
  lit.SetInt("uMirror", 0);
  lit.SetFloat("uTransmission", 0.0f);
  lit.SetVec4("uClipPlane", glm::vec4(0, 0, 0, 1));
  lit.SetInt("uSpriteBatch", 0);
  return time;
}

// Draws the opaque list once with the lit program and once more for each material-graph program in
// use. The program indices are gathered first, because the key for the first draw depends on
// whether there are any.
void Renderer::Core::OpaquePass(const MainPassInputs& in, float time) {
  Shader& lit = m_programs.lit;
  if (in.pass.shading_rates) BeginShadingRates();
  std::vector<int> graphs;
  if (m_settings.material_extras) {
    for (const DrawItem& item : m_drawItems) {
      if (!(item.visibility & 1u) || item.primitives == nullptr) continue;
      for (const MeshPrimitive& primitive : *item.primitives) {
        const Material* m = primitive.second.get();
        if (m == nullptr || Blended(m)) continue;
        const int index = GraphProgramFor(*m);
        if (index >= 0) graphs.push_back(index);
      }
    }
    // Sorting before unique leaves each program once, as unique drops only neighbouring
    // duplicates: 3, 1, 3 becomes 1, 3 and gives two extra draws.
    std::sort(graphs.begin(), graphs.end());
    graphs.erase(std::unique(graphs.begin(), graphs.end()), graphs.end());
  }
  // The key is -2 when the frame has no graph, -1 for the lit draw when it has some, and the
  // program's index for each graph draw. It is set back to -2 after the loop, so later draws don't
  // inherit the last index.
  m_materialProgramKey = graphs.empty() ? -2 : -1;
  DrawItems(lit, in.opaque, true, true, 0, false, in.pass);
  for (int index : graphs) {
    Shader& graph = m_graphPrograms[static_cast<size_t>(index)]->program;
    // A graph program has its own uniforms and knows nothing of what SetLitFrameUniforms set, so
    // the values are copied over before its draw.
    Shader::CopyUniforms(graph, lit);
    graph.SetFloat("uTime", time);
    m_materialProgramKey = index;
    DrawItems(graph, in.opaque, true, true, 0, false, in.pass);
  }
  lit.Use();
  m_materialProgramKey = -2;
  if (in.pass.shading_rates) glDisable(GL_SHADING_RATE_IMAGE_NV);
  m_profiler.Mark("sky + opaque");
}

// Draws the blended primitives of the visible transparent items far to near. An item may mix
// opaque and blended primitives, and the opaque ones are skipped here. The order list holds
// indices, because the previous model matrices are looked up by the item's place in m_drawItems.
void Renderer::Core::TransparentPass(const MainPassInputs& in, uint32_t mainFramebuffer) {
  Shader& lit = m_programs.lit;
  const glm::ivec2 size = in.render_size;
  PassFlags pass = in.pass;
  pass.shading_rates = false;  // the opaque pass has put the rate image away
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < m_drawItems.size(); ++i) {
    if ((m_drawItems[i].visibility & 1u) && m_drawItems[i].transparent) order.push_back(i);
  }
  // Squared distances sort just as distances do: 4, 25, 9 is drawn as 25, 9, 4. The stable sort
  // keeps items at equal distance in list order, so they don't change places between frames.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    return m_drawItems[a].camera_distance_squared > m_drawItems[b].camera_distance_squared;
  });
  m_refractionCopied = false;
  if (!order.empty() && TransparentNeedsRefraction()) {
    // The copy is taken once, before any blended surface is drawn, so refraction shows the scene
    // without the other blended surfaces. Source and destination rectangles are equal, as a blit
    // from a multisampled framebuffer requires.
    glBindFramebuffer(GL_READ_FRAMEBUFFER, mainFramebuffer);
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_targets.refraction.framebuffer);
    glBlitFramebuffer(0, 0, size.x, size.y, 0, 0, size.x, size.y, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    glBindFramebuffer(GL_FRAMEBUFFER, mainFramebuffer);
    glBindTexture(GL_TEXTURE_2D, m_targets.refraction.texture);
    // The blit fills the base level alone; without this the smaller levels would still show an
    // earlier copy.
    glGenerateMipmap(GL_TEXTURE_2D);
    m_behindCopyTexture = m_targets.refraction.texture;
    m_refractionCopied = true;
  }
  if (!order.empty()) {
    SetDrawBuffers(true);
    glEnable(GL_BLEND);
    glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
    glDepthMask(GL_FALSE);
    int winding = -1;
    for (uint32_t i : order) {
      const DrawItem& item = m_drawItems[i];
      SetWinding(winding, Mirrored(*item.world));
      const glm::mat4 model = SetObjectTransform(lit, item.entity, *item.world, m_previousModelMatrices[i]);
      // The inverse transpose keeps normals perpendicular under uneven scale: a scale of 2 along x
      // becomes 0.5 for the normals.
      lit.SetMat4("uNormalMatrix", glm::transpose(glm::inverse(model)));
      for (const MeshPrimitive& primitive : *item.primitives) {
        const Material* m = primitive.second.get();
        if (!primitive.first || !Blended(m)) continue;
        BindMaterial(lit, *m, pass);
        // Transmissive surfaces write depth and plain blended ones don't. This is set for each
        // primitive, since one item can hold both kinds.
        glDepthMask(m->transmission > 0.0f ? GL_TRUE : GL_FALSE);
        DrawPrimitive(lit, item.entity, *primitive.first);
      }
    }
    SetWinding(winding, false);
    glDepthMask(GL_TRUE);
    glDisable(GL_BLEND);
    SetDrawBuffers(false);
  }
  // The material draws may have changed unit 14 and these uniforms, so they return to their frame
  // values before the sprites use the lit program.
  glActiveTexture(GL_TEXTURE0 + 14);
  glBindTexture(GL_TEXTURE_2D, m_targets.prepass_depth);
  lit.SetInt("uContactShadows", pass.contact_shadows ? 1 : 0);
  lit.SetInt("uMirror", 0);
  lit.SetFloat("uTransmission", 0.0f);
}

void Renderer::Core::SpritesParticlesAndFluids(Scene& scene, const MainPassInputs& in, const std::array<glm::vec3, 9>& sh,
                                         const MainPassVariants& variants, uint32_t mainFramebuffer) {
  const Camera& camera = *in.camera;
  m_particles->sh = sh;
  DrawSprites(scene, camera, in.jittered, [this](bool one) { SetDrawBuffers(one); });
  // The swaps are undone in the reverse of the order MainPass made them. Restoring the extras
  // first would leave programs in each other's places.
  if (variants.area) m_programs.lit.Swap(m_programs.lit_area);
  if (variants.extras) {
    m_programs.lit_area.Swap(m_programs.lit_area_extras);
    m_programs.lit.Swap(m_programs.lit_extras);
  }
  // This must be set before DrawParticles, which leaves out the fluid emitters that are drawn as
  // surfaces. With MSAA it is off, and those emitters are drawn as particles instead.
  m_particles->surfaces_on = in.not_msaa && m_settings.fluid_surfaces;
  SetDrawBuffers(true);
  DrawParticles(scene, camera, in.jittered, in.sun.present, in.sun.direction, in.sun.color);
  SetDrawBuffers(false);
  const glm::mat4 view = camera.View();
  // The jittered matrix is projection times view, so multiplying by the inverse view leaves the
  // jittered projection.
  DrawFluidSurfaces(camera, view, in.jittered * glm::inverse(view), in.unjittered, in.previous, in.sun.present,
                    in.sun.direction, in.sun.color);
  glBindFramebuffer(GL_FRAMEBUFFER, mainFramebuffer);
  SetDrawBuffers(false);
}

// Serves one request: the flag is cleared first, so the next frame does not read back again. Both
// reads make the CPU wait for the GPU to finish the frame.
void Renderer::Core::CaptureMotion(glm::ivec2 size) {
  m_settings.capture_motion = false;
  std::vector<glm::vec4> normalMotion(static_cast<size_t>(size.x) * size.y);
  std::vector<float> depth(static_cast<size_t>(size.x) * size.y);
  glPixelStorei(GL_PACK_ALIGNMENT, 4);
  glReadBuffer(GL_COLOR_ATTACHMENT3);
  glReadPixels(0, 0, size.x, size.y, GL_RGBA, GL_FLOAT, normalMotion.data());
  glReadPixels(0, 0, size.x, size.y, GL_DEPTH_COMPONENT, GL_FLOAT, depth.data());
  glReadBuffer(GL_COLOR_ATTACHMENT0);
  m_settings.motion_capture.resize(normalMotion.size());
  // Motion comes from the third and fourth channels, with y negated, and depth goes last: a pixel
  // of (0.1, 0.2, 0.01, 0.02) at depth 0.5 becomes (0.01, -0.02, 0, 0.5). Rows stay in OpenGL's
  // order, so index 0 is the bottom left pixel.
  for (size_t i = 0; i < normalMotion.size(); ++i)
    m_settings.motion_capture[i] = {normalMotion[i].z, -normalMotion[i].w, 0.0f, depth[i]};
  m_settings.motion_capture_size = {size.x, size.y};
}

}  // namespace qs
