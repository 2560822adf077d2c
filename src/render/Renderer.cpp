#include "render/Renderer.h"

#include "app/Camera.h"
#include "app/GlLoader.h"
#include "app/Log.h"
#include "render/Frustum.h"
#include "render/RayScene.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"

#include <algorithm>

#include <glm/geometric.hpp>

namespace qs {

Renderer::~Renderer() { Shutdown(); }

void Renderer::Shutdown() {
  // A Vulkan run never made an OpenGL object: every name below is 0 and nothing calls OpenGL.
  if (m_luminanceFence != nullptr) glDeleteSync(m_luminanceFence);
  m_luminanceFence = nullptr;
  if (m_luminanceBuffer != 0) glDeleteBuffers(1, &m_luminanceBuffer);
  m_luminanceBuffer = 0;
  ReleaseTargets();
  if (decal_atlas.texture != 0) glDeleteTextures(1, &decal_atlas.texture);
  decal_atlas = DecalAtlas{};
  m_graphPrograms.clear();
  programs = RendererPrograms{};
  m_clusters.Release();
  for (GlReadbackRing* ring : {&m_particleRing, &m_fluidRing, &m_vrsRing, &m_vgRing}) ring->Destroy();
  m_profiler.Release();
  ReleaseStartupObjects();
  sky.Release();
  sky.atmosphere.Release();
  cached_shadow_resolution = 0;
  m_uploadedModelCount = 0;
  m_keptPixels.clear();
}

void Renderer::Render(Scene& scene, const Camera& camera, glm::ivec2 size, float) {
  m_stats = RenderStats{};
  ClampToLimits();  // scripts and menus may have raised them since the last frame
  EnsureTargets(size, size);
  m_profiler.BeginFrame();
  ++frame_counter;
  const float aspect = size.y > 0 ? static_cast<float>(size.x) / static_cast<float>(size.y) : 1.0f;
  const glm::mat4 viewProjection = camera.Projection(aspect) * camera.View();

  Gather(scene, camera);
  bool hasSun = false;
  glm::vec3 sunDirection(0.0f, -1.0f, 0.0f);
  scene.registry.View<Light, WorldTransform>().Each([&](Entity, Light& light, WorldTransform& wt) {
    if (hasSun || light.kind != 0) return;
    const glm::vec3 axis = -glm::vec3(wt.world[2]);
    if (glm::dot(axis, axis) <= 0.0f) return;
    sunDirection = glm::normalize(axis);
    hasSun = true;
  });
  hasSun = hasSun && shadows && sun_shadows;
  std::array<glm::vec4, 24> cascadePlanes{};
  if (hasSun) {
    SetupCascades(cascades, sunDirection, camera, aspect);
    for (int c = 0; c < 4; ++c) {
      const std::array<glm::vec4, 6> planes = FrustumPlanes(cascades.view_projection[c]);
      std::copy(planes.begin(), planes.end(), cascadePlanes.begin() + c * 6);
    }
  }
  CullFrustum(FrustumPlanes(viewProjection), hasSun, cascadePlanes);
  if (occlusion) CullOcclusion(viewProjection, camera);
  ClearDrawLists();
  const DrawList cameraList = CameraList();
  if (hasSun) {
    for (int c = 0; c < 4; ++c) CascadeList(c);
  }
  UploadInstances();
  m_profiler.Mark("gather");

  // Until the frame's passes land, the camera list fills the pre-pass depth with the depth program.
  glBindFramebuffer(GL_FRAMEBUFFER, targets.prepass_framebuffer);
  glViewport(0, 0, size.x, size.y);
  glEnable(GL_DEPTH_TEST);
  glDepthMask(GL_TRUE);
  glDepthFunc(GL_LESS);
  glClear(GL_DEPTH_BUFFER_BIT);
  programs.shadow.Use();
  programs.shadow.SetMat4("uLightViewProj", viewProjection);
  programs.shadow.SetVec4("uClipPlane", glm::vec4(0, 0, 0, 1));
  programs.shadow.SetVec4("uUVTransform", glm::vec4(1, 1, 0, 0));
  programs.shadow.SetInt("uAlphaTest", 0);
  DrawItems(programs.shadow, cameraList, false, true, -1, false);
  glDisable(GL_CULL_FACE);
  glDisable(GL_DEPTH_TEST);
  glBindVertexArray(0);
  m_profiler.Mark("depth pre-pass");

  const SkyDraw skyDraw = SkyStep(sky, scene, camera, aspect);
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, size.x, size.y);
  glClearColor(0.35f, 0.5f, 0.7f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  DrawSky(programs.sky, sky, skyDraw);
  m_profiler.Mark("clear");
  if (screenshot_requested && size.x > 0 && size.y > 0) {
    m_keptSize = size;
    m_keptPixels.resize(static_cast<size_t>(size.x) * size.y * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, size.x, size.y, GL_RGBA, GL_UNSIGNED_BYTE, m_keptPixels.data());
  }
  screenshot_requested = false;
  m_frameScene = nullptr;
}

void Renderer::NewLevel() {
  last_signatures.clear();
  cluster_instances.clear();
  motion_table.clear();
  shadow_allocations.clear();
  shadow_tile_valid.fill(0);
  if (startup.cascade_atlas == 0) return;  // no OpenGL objects (a Vulkan run)
  for (GlReadbackRing* ring : {&m_particleRing, &m_fluidRing, &m_vrsRing, &m_vgRing}) ring->DropFences();
  history_valid = false;
  exposure_frames = 0;
}

bool Renderer::ReadBack(glm::vec2 point, glm::vec4& colour) const {
  if (m_keptPixels.empty() || m_keptSize.x <= 0 || m_keptSize.y <= 0) return false;
  int x = std::min(m_keptSize.x - 1, std::max(0, static_cast<int>(point.x * m_keptSize.x)));
  int y = std::min(m_keptSize.y - 1, std::max(0, static_cast<int>((1.0f - point.y) * m_keptSize.y)));
  const unsigned char* p = &m_keptPixels[(static_cast<size_t>(y) * m_keptSize.x + x) * 4];
  colour = glm::vec4(p[0], p[1], p[2], p[3]) / 255.0f;
  return true;
}

}  // namespace qs
