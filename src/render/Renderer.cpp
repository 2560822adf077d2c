#include "render/Renderer.h"

#include "app/core/Camera.h"
#include "app/core/GlLoader.h"
#include "app/core/Log.h"
#include "render/Frustum.h"
#include "render/ParticleState.h"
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
  ReleaseTargets();
  sky.Release();
  path_tracer.Release();
  path_tracer.program.Release();
  ddgi.Release();
  ddgi.ReleasePrograms();
  // A new scene object: the old one takes its texture-copy program with it while OpenGL is here.
  m_rayScene->Clear();
  m_rayScene = std::make_unique<RayScene>();
  m_vgRing.Destroy();
  ReleaseClusterBuffers();
  shadow_query_pending.fill(false);
  ReleaseParticles();
  ReleaseStartupObjects();  // shadow and draw buffers, vertex arrays, particle buffers, samplers, defaults
  m_profiler.Release();
  for (GlReadbackRing* ring : {&m_particleRing, &m_fluidRing, &m_vrsRing}) ring->Destroy();
  if (ocean_buffer != 0) glDeleteBuffers(1, &ocean_buffer);
  ocean_buffer = 0;
  for (uint32_t& buffer : decal_buffers) {
    if (buffer != 0) glDeleteBuffers(1, &buffer);
    buffer = 0;
  }
  if (m_luminanceFence != nullptr) glDeleteSync(m_luminanceFence);
  m_luminanceFence = nullptr;
  if (m_luminanceBuffer != 0) glDeleteBuffers(1, &m_luminanceBuffer);
  m_luminanceBuffer = 0;
  ReleaseBakedLighting();
  for (uint32_t* name : {&grading_lut, &sky_environment, &shading_rate_image}) {
    if (*name != 0) glDeleteTextures(1, name);
    *name = 0;
  }
  grading_path.clear();
  if (decal_atlas.texture != 0) glDeleteTextures(1, &decal_atlas.texture);
  decal_atlas = DecalAtlas{};
  m_clusters.Release();
  cloud_texture.reset();
  sky.atmosphere.Release();
  // The programs go here too, not in the members' destructors: those run after the window and its
  // context are gone, and no OpenGL call may come after that.
  if (programs.lit.program != 0 || programs.shadow.program != 0) glUseProgram(0);  // else the current one lives on
  m_graphPrograms.clear();
  programs = RendererPrograms{};
  cached_shadow_resolution = 0;
  m_uploadedModelCount = 0;
  m_keptPixels.clear();
}

void Renderer::NewLevel() {
  m_rayScene->Clear();
  ddgi.Release();  // the old level's light and probe offsets mean nothing here
  ForgetClusters();
  last_signatures.clear();
  // Rings still in flight belong to the old level; their results are never read.
  for (GlReadbackRing* ring : {&m_particleRing, &m_fluidRing, &m_vrsRing, &m_vgRing}) ring->DropFences();
  history_valid = false;
  focus_valid = false;
  grading_path = "?";  // no path equals it: the next use loads the level's file again
  lightmap_path = "?";
  probe_path = "?";
  exposure_frames = 0;
  face_cache.fill(FaceCacheRecord{0, glm::mat4(0.0f), glm::vec4(0.0f), 0, false});
  shadow_tile_valid.fill(0);
  shadow_allocations.clear();
  motion_table.clear();
  ResetParticleRings();
  m_particles->sprite_motion.clear();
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
