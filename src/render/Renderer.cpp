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
  for (uint32_t* name : {&grading_lut, &sky_environment, &shading_rate_image}) {
    if (*name != 0) glDeleteTextures(1, name);
    *name = 0;
  }
  grading_path.clear();
  if (ocean_buffer != 0) glDeleteBuffers(1, &ocean_buffer);
  ocean_buffer = 0;
  shadow_query_pending.fill(false);
  if (decal_atlas.texture != 0) glDeleteTextures(1, &decal_atlas.texture);
  decal_atlas = DecalAtlas{};
  m_graphPrograms.clear();
  programs = RendererPrograms{};
  m_clusters.Release();
  for (GlReadbackRing* ring : {&m_particleRing, &m_fluidRing, &m_vrsRing, &m_vgRing}) ring->Destroy();
  m_profiler.Release();
  ReleaseStartupObjects();
  sky.Release();
  ReleaseBakedLighting();
  cloud_texture.reset();
  sky.atmosphere.Release();
  cached_shadow_resolution = 0;
  m_uploadedModelCount = 0;
  m_keptPixels.clear();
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
  focus_valid = false;
  exposure_frames = 0;
  grading_path = "?";  // the next frame loads the level's table again
  lightmap_path = "?";
  probe_path = "?";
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
