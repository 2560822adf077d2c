// Variable-rate shading through NVIDIA's shading-rate image: from last frame's TAA history, vrs.comp
// picks per 16 x 16 tile whether one shading result covers 1, 2 or 4 pixels, and counts how many
// pixels that saves through the read-back ring.
#include "render/Renderer.h"

#include "app/core/GlLoader.h"

#include <cstring>

namespace qs {
namespace {

constexpr int kTile = 16;

}  // namespace

bool Renderer::ShadingRates(glm::ivec2 renderSize, float exposure) {
  if (startup.shading_rate_texel != kTile || programs.vrs.program == 0) return false;
  const glm::ivec2 tiles = (renderSize + (kTile - 1)) / kTile;
  if (tiles != shading_rate_tiles || shading_rate_image == 0) {
    if (shading_rate_image != 0) glDeleteTextures(1, &shading_rate_image);
    glGenTextures(1, &shading_rate_image);
    glBindTexture(GL_TEXTURE_2D, shading_rate_image);
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_R8UI, tiles.x, tiles.y);
    glBindTexture(GL_TEXTURE_2D, 0);
    shading_rate_tiles = tiles;
  }

  // the newest finished count; the last one stays while none has arrived
  const int ready = m_vrsRing.NewestReady();
  if (ready >= 0) {
    uint32_t saved = 0;
    std::memcpy(&saved, m_vrsRing.Data(ready), sizeof(saved));
    vrs_saved_last = static_cast<float>(saved) / 256.0f / static_cast<float>(tiles.x * tiles.y);
    for (int slot = 0; slot < GlReadbackRing::kSlots; ++slot)
      if (m_vrsRing.Ready(slot)) m_vrsRing.Free(slot);
  }
  m_stats.vrs_saved = vrs_saved_last;
  const int slot = m_vrsRing.Acquire(sizeof(uint32_t));

  Shader& vrs = programs.vrs;
  vrs.Use();
  vrs.SetVec2("uSize", glm::vec2(renderSize));
  vrs.SetFloat("uExposure", exposure);
  vrs.SetFloat("uThreshold", settings.vrs_threshold);
  vrs.SetInt("uCount", slot >= 0 ? 1 : 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, targets.taa_history[taa_history_index & 1].texture);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, targets.scene_normal_motion);
  glBindImageTexture(0, shading_rate_image, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R8UI);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 11, slot >= 0 ? m_vrsRing.source.buffer : startup.scratch_buffer);
  glDispatchCompute(static_cast<GLuint>(tiles.x), static_cast<GLuint>(tiles.y), 1);
  glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R8UI);
  if (slot >= 0) m_vrsRing.Submit(slot);
  return true;
}

void Renderer::BeginShadingRates() {
  const GLenum palette[4] = {GL_SHADING_RATE_1_INVOCATION_PER_PIXEL_NV, GL_SHADING_RATE_1_INVOCATION_PER_1X2_PIXELS_NV,
                             GL_SHADING_RATE_1_INVOCATION_PER_2X1_PIXELS_NV,
                             GL_SHADING_RATE_1_INVOCATION_PER_2X2_PIXELS_NV};
  glBindShadingRateImageNV(shading_rate_image);
  glShadingRateImagePaletteNV(0, 0, 4, palette);
  glEnable(GL_SHADING_RATE_IMAGE_NV);
}

}  // namespace qs
