// The level's clouds, ocean and decals as the frame block and the slot's buffers carry them.
#include <algorithm>
#include <cstring>

#include "app/core/Camera.h"
#include "render/Clouds.h"
#include "render/DecalGrid.h"
#include "scene/Ocean.h"
#include "scene/Texture.h"
#include "scene/Scene.h"
#include "scene/WorldSettings.h"
#include "vk/VkRendererCore.h"

namespace qs {

void VkRenderer::Core::FillLevelFeatures(Scene& scene, const Camera& camera, const glm::mat4& view, float aspect) {
  vk::Context& c = *m_context;
  vk::GpuFrameBlock& fb = m_frameBlock;
  const WorldSettings& world = scene.settings;

  // the noise tile is made the first time a level has clouds
  uint32_t noise = 0;
  if (CloudModeFor(world, c.leanShading) > 0) {
    if (!m_cloudNoise) m_cloudNoise = MakeCloudNoiseTexture();
    const int32_t index = m_cloudNoise ? TextureIndex(m_cloudNoise, false) : -1;
    noise = index > 0 ? static_cast<uint32_t>(index) : 0u;
  }
  CloudUniforms clouds = MakeCloudUniforms(world, c.leanShading, m_history.frame, noise);
  // without its tile the shaders would read the white default and cover the whole sky
  if (noise == 0) clouds.mode = 0.0f;
  std::memcpy(&fb.clouds0, clouds.Data(), sizeof clouds);
  m_stats.clouds = static_cast<int>(clouds.mode);

  // the waves go up only whole: a grid of another size would be read out of step
  PerFrame& slot = m_slots[c.currentFrame];
  constexpr uint64_t kWaveBytes = 393216;
  const bool sea = m_ocean && m_ocean->enabled && m_ocean->data.size() * sizeof(glm::vec4) == kWaveBytes;
  fb.ocean0 = {500.0f, 97.0f, 19.0f, sea ? m_ocean->level : 0.0f};
  fb.ocean1 = sea ? glm::vec4(world.ocean_foam, 1.0f, 0.0f, 0.0f) : glm::vec4(0.0f);
  if (sea) UploadList(slot.oceanWaves, m_ocean->data.data(), kWaveBytes, vk::kBindOceanWaves);

  // without descriptor indexing the decals' pictures can't be reached per pixel
  const bool normalMaps = !c.leanShading;
  fb.decalGrid.z = 0.0f;
  fb.decalGrid.w = normalMaps ? 1.0f : 0.0f;
  m_stats.decals = 0;
  if (!m_settings.decals || c.fixedTextures != 0) return;
  const glm::vec2 halves = camera.HalfExtents(1.0f, aspect);
  const glm::vec2 slopes = camera.ortho ? glm::vec2(0.0f) : halves;
  const glm::vec2 offsets = camera.ortho ? halves : glm::vec2(0.0f);
  m_decalGrid.Build(scene, view, slopes, offsets, camera.near_plane, std::min(400.0f, camera.far_plane),
                    [this](const std::shared_ptr<Texture>& texture) { return TextureIndex(texture, false); },
                    normalMaps);
  fb.decalGrid = {m_decalGrid.Near(), m_decalGrid.SliceScale(), m_decalGrid.DecalsInView(), fb.decalGrid.w};
  m_stats.decals = static_cast<uint32_t>(m_decalGrid.DecalsInView());

  UploadList(slot.decals, m_decalGrid.Records().data(), m_decalGrid.Records().size() * sizeof(GpuDecal),
             vk::kBindDecals);
  UploadList(slot.decalLists, m_decalGrid.Lists().data(), m_decalGrid.Lists().size() * sizeof(uint32_t),
      vk::kBindDecalLists);
}

}  // namespace qs
