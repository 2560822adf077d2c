#include "render/Renderer.h"

#include "app/GlLoader.h"
#include "app/Log.h"

#include <algorithm>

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
  cached_shadow_resolution = 0;
  m_uploadedModelCount = 0;
  m_keptPixels.clear();
}

void Renderer::Render(Scene&, const Camera&, glm::ivec2 size, float) {
  m_stats = RenderStats{};
  ClampToLimits();  // scripts and menus may have raised them since the last frame
  EnsureTargets(size, size);
  m_profiler.BeginFrame();
  glBindFramebuffer(GL_FRAMEBUFFER, 0);
  glViewport(0, 0, size.x, size.y);
  glClearColor(0.35f, 0.5f, 0.7f, 1.0f);  // the sky's colour until the scene is drawn
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  m_profiler.Mark("clear");
  if (screenshot_requested && size.x > 0 && size.y > 0) {
    m_keptSize = size;
    m_keptPixels.resize(static_cast<size_t>(size.x) * size.y * 4);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, size.x, size.y, GL_RGBA, GL_UNSIGNED_BYTE, m_keptPixels.data());
  }
  screenshot_requested = false;
}

void Renderer::NewLevel() {
  if (startup.cascade_atlas == 0) return;  // no OpenGL objects (a Vulkan run)
  for (GlReadbackRing* ring : {&m_particleRing, &m_fluidRing, &m_vrsRing, &m_vgRing}) ring->DropFences();
  history_valid = false;
  exposure_frames = 0;
}

void Renderer::InvalidateRayScene() {}

bool Renderer::ReadBack(glm::vec2 point, glm::vec4& colour) const {
  if (m_keptPixels.empty() || m_keptSize.x <= 0 || m_keptSize.y <= 0) return false;
  int x = std::min(m_keptSize.x - 1, std::max(0, static_cast<int>(point.x * m_keptSize.x)));
  int y = std::min(m_keptSize.y - 1, std::max(0, static_cast<int>((1.0f - point.y) * m_keptSize.y)));
  const unsigned char* p = &m_keptPixels[(static_cast<size_t>(y) * m_keptSize.x + x) * 4];
  colour = glm::vec4(p[0], p[1], p[2], p[3]) / 255.0f;
  return true;
}

}  // namespace qs
