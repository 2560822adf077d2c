#include "render/RendererCore.h"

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

Renderer::Core::~Core() { Shutdown(); }

void Renderer::Core::Shutdown() {
  // A Vulkan run never made an OpenGL object: every name below is 0 and nothing calls OpenGL.
  ReleaseTargets();
  m_sky.Release();
  m_pathTracer.Release();
  m_pathTracer.program.Release();
  m_ddgi.Release();
  m_ddgi.ReleasePrograms();
  // A new scene object: the old one takes its texture-copy program with it while OpenGL is here.
  m_rayScene->Clear();
  m_rayScene = std::make_unique<RayScene>();
  m_vgRing.Destroy();
  ReleaseClusterBuffers();
  m_shadowQueryPending.fill(false);
  ReleaseParticles();
  ReleaseStartupObjects();  // shadow and draw buffers, vertex arrays, particle buffers, samplers, defaults
  m_profiler.Release();
  for (GlReadbackRing* ring : {&m_particleRing, &m_fluidRing, &m_vrsRing}) ring->Destroy();
  if (m_oceanBuffer != 0) glDeleteBuffers(1, &m_oceanBuffer);
  m_oceanBuffer = 0;
  for (uint32_t& buffer : m_decalBuffers) {
    if (buffer != 0) glDeleteBuffers(1, &buffer);
    buffer = 0;
  }
  if (m_luminanceFence != nullptr) glDeleteSync(m_luminanceFence);
  m_luminanceFence = nullptr;
  if (m_luminanceBuffer != 0) glDeleteBuffers(1, &m_luminanceBuffer);
  m_luminanceBuffer = 0;
  ReleaseBakedLighting();
  for (uint32_t* name : {&m_gradingLut, &m_skyEnvironment, &m_shadingRateImage}) {
    if (*name != 0) glDeleteTextures(1, name);
    *name = 0;
  }
  m_gradingPath.clear();
  if (m_decalAtlas.texture != 0) glDeleteTextures(1, &m_decalAtlas.texture);
  m_decalAtlas = DecalAtlas{};
  m_clusters.Release();
  m_cloudTexture.reset();
  m_sky.atmosphere.Release();
  // The programs go here too, not in the members' destructors: those run after the window and its
  // context are gone, and no OpenGL call may come after that.
  if (m_programs.lit.program != 0 || m_programs.shadow.program != 0) glUseProgram(0);  // else the current one lives on
  m_graphPrograms.clear();
  m_programs = RendererPrograms{};
  m_cachedShadowResolution = 0;
  m_uploadedModelCount = 0;
  m_keptPixels.clear();
}

void Renderer::Core::NewLevel() {
  m_rayScene->Clear();
  m_ddgi.Release();  // the old level's light and probe offsets mean nothing here
  ForgetClusters();
  m_lastSignatures.clear();
  // Rings still in flight belong to the old level; their results are never read.
  for (GlReadbackRing* ring : {&m_particleRing, &m_fluidRing, &m_vrsRing, &m_vgRing}) ring->DropFences();
  m_historyValid = false;
  m_focusValid = false;
  m_gradingPath = "?";  // no path equals it: the next use loads the level's file again
  m_lightmapPath = "?";
  m_probePath = "?";
  m_exposureFrames = 0;
  m_faceCache.fill(FaceCacheRecord{0, glm::mat4(0.0f), glm::vec4(0.0f), 0, false});
  m_shadowTileValid.fill(0);
  m_shadowAllocations.clear();
  m_motionTable.clear();
  ResetParticleRings();
  m_particles->sprite_motion.clear();
}

bool Renderer::Core::ReadBack(glm::vec2 point, glm::vec4& colour) const {
  if (m_keptPixels.empty() || m_keptSize.x <= 0 || m_keptSize.y <= 0) return false;
  int x = std::min(m_keptSize.x - 1, std::max(0, static_cast<int>(point.x * m_keptSize.x)));
  int y = std::min(m_keptSize.y - 1, std::max(0, static_cast<int>((1.0f - point.y) * m_keptSize.y)));
  const unsigned char* p = &m_keptPixels[(static_cast<size_t>(y) * m_keptSize.x + x) * 4];
  colour = glm::vec4(p[0], p[1], p[2], p[3]) / 255.0f;
  return true;
}

}  // namespace qs

// ---- the public face: each call goes to the private part ----

namespace qs {

Renderer::Renderer() : m_core(std::make_unique<Core>()) {}
Renderer::~Renderer() = default;

bool Renderer::CompilePrograms(ShaderLibrary table) { return m_core->CompilePrograms(table); }
void Renderer::Shutdown() { m_core->Shutdown(); }
void Renderer::NewLevel() { m_core->NewLevel(); }
void Renderer::InvalidateRayScene() { m_core->InvalidateRayScene(); }
void Renderer::SetLeanShading(bool lean) { m_core->m_leanShading = lean; }
void Renderer::SetTextureAnisotropy(float anisotropy) { m_core->m_textureAnisotropy = anisotropy; }
void Renderer::SetCellLighting(CellLighting* cellLighting) { m_core->m_cellLighting = cellLighting; }
void Renderer::SetVulkanHooks(const VulkanHooks& hooks) { m_core->m_vulkan = hooks; }

void Renderer::Render(Scene& scene, const Camera& camera, glm::ivec2 framebufferSize, float dt) {
  m_core->Render(scene, camera, framebufferSize, dt);
}
void Renderer::RequestScreenshot() { m_core->m_screenshotRequested = true; }
bool Renderer::ReadBack(glm::vec2 point, glm::vec4& colour) const { return m_core->ReadBack(point, colour); }
bool Renderer::SampleMotionCapture(glm::vec2 point, std::array<float, 4>& record) const {
  return m_core->SampleMotionCapture(point, record);
}

GraphicsSettings& Renderer::Settings() { return m_core->m_settings; }
const GraphicsSettings& Renderer::Settings() const { return m_core->m_settings; }
bool Renderer::Lean() const { return m_core->Lean(); }
const RenderStats& Renderer::ActiveStats() const { return m_core->ActiveStats(); }
const GpuPassTimes& Renderer::ActiveGpuTimes() const { return m_core->ActiveGpuTimes(); }
const RecentPassTimes& Renderer::ActiveRecentPasses() const { return m_core->ActiveRecentPasses(); }
GpuPassTimes Renderer::ActiveFrameGpuTimes() const {
  const RecentPassTimes& recent = ActiveRecentPasses();
  GpuPassTimes out;
  if (recent.empty()) return out;
  const GpuPassTimes& frame = recent.back().passes;
  for (const auto& [name, ms] : ActiveGpuTimes()) {
    const bool timed = std::any_of(frame.begin(), frame.end(), [&](const auto& pass) { return pass.first == name; });
    if (timed) out.emplace_back(name, ms);
  }
  return out;
}

uint64_t Renderer::ActiveFrameSerial() const { return m_core->ActiveFrameSerial(); }
const LightProbeGrid& Renderer::ActiveProbeGrid() const { return m_core->ActiveProbeGrid(); }
RenderStats& Renderer::Stats() { return m_core->Stats(); }

}  // namespace qs
