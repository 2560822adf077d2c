// Variable-rate shading through NVIDIA's shading-rate image: from last frame's TAA history, vrs.comp
// picks per 16 x 16 tile whether one shading result covers 1, 2 or 4 pixels, and counts how many
// pixels that saves through the read-back ring.
#include "render/RendererCore.h"

#include "app/core/GlLoader.h"

#include <cstring>

namespace qs {
namespace {

// Both the tile edge in pixels and the texel size the hardware must report for this pass to run.
constexpr int kTile = 16;

}  // namespace

// Returns false before touching anything when the hardware's tile size differs or the program is
// missing; BeginShadingRates should follow only a true result, since it binds the image made here.
bool Renderer::Core::ShadingRates(glm::ivec2 renderSize, float exposure) {
  if (m_startup.shading_rate_texel != kTile || m_programs.vrs.program == 0) return false;
  // Rounds up so that partial tiles at the edges get a rate: 1920 x 1080 gives 120 x 68, the last
  // row covering only 8 pixels.
  const glm::ivec2 tiles = (renderSize + (kTile - 1)) / kTile;
  if (tiles != m_shadingRateTiles || m_shadingRateImage == 0) {
    if (m_shadingRateImage != 0) glDeleteTextures(1, &m_shadingRateImage);
    glGenTextures(1, &m_shadingRateImage);
    glBindTexture(GL_TEXTURE_2D, m_shadingRateImage);
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_R8UI, tiles.x, tiles.y);
    glBindTexture(GL_TEXTURE_2D, 0);
    m_shadingRateTiles = tiles;
  }

  // the newest finished count; the last one stays while none has arrived
  const int ready = m_vrsRing.NewestReady();
  if (ready >= 0) {
    uint32_t saved = 0;
    std::memcpy(&saved, m_vrsRing.Data(ready), sizeof(saved));
    // Turns saved pixels into a share of the screen, with 256 pixels to a tile. At 120 x 68 tiles
    // a count of 522240 is 2040 tiles' worth, and 2040 / 8160 = 0.25.
    m_vrsSavedLast = static_cast<float>(saved) / 256.0f / static_cast<float>(tiles.x * tiles.y);
    // Older finished counts are out of date once the newest is read, and slots left fenced would
    // soon make Acquire return -1.
    for (int slot = 0; slot < GlReadbackRing::kSlots; ++slot)
      if (m_vrsRing.Ready(slot)) m_vrsRing.Free(slot);
  }
  m_stats.vrs_saved = m_vrsSavedLast;
  const int slot = m_vrsRing.Acquire(sizeof(uint32_t));

  Shader& vrs = m_programs.vrs;
  vrs.Use();
  vrs.SetVec2("uSize", glm::vec2(renderSize));
  vrs.SetFloat("uExposure", exposure);
  vrs.SetFloat("uThreshold", m_settings.vrs_threshold);
  vrs.SetInt("uCount", slot >= 0 ? 1 : 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, m_targets.taa_history[m_taaHistoryIndex & 1].texture);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, m_targets.scene_normal_motion);
  glBindImageTexture(0, m_shadingRateImage, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R8UI);
  // With no free slot the shader is told not to count, and the scratch buffer keeps binding 11
  // filled, so the rates are still made.
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 11, slot >= 0 ? m_vrsRing.source.buffer : m_startup.scratch_buffer);
  glDispatchCompute(static_cast<GLuint>(tiles.x), static_cast<GLuint>(tiles.y), 1);
  glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
  glBindTexture(GL_TEXTURE_2D, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, 0);
  glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_WRITE_ONLY, GL_R8UI);
  // Must follow the dispatch, as it copies what the shader has just counted.
  if (slot >= 0) m_vrsRing.Submit(slot);
  return true;
}

// Each tile's value indexes the palette: 0 shades every pixel, 1 and 2 share a result between two,
// and 3 between four. The order must match what vrs.comp writes. The rate image stays enabled on
// return, so the caller has to disable it after the passes it is meant for.
void Renderer::Core::BeginShadingRates() {
  const GLenum palette[4] = {GL_SHADING_RATE_1_INVOCATION_PER_PIXEL_NV, GL_SHADING_RATE_1_INVOCATION_PER_1X2_PIXELS_NV,
                             GL_SHADING_RATE_1_INVOCATION_PER_2X1_PIXELS_NV,
                             GL_SHADING_RATE_1_INVOCATION_PER_2X2_PIXELS_NV};
  glBindShadingRateImageNV(m_shadingRateImage);
  glShadingRateImagePaletteNV(0, 0, 4, palette);
  glEnable(GL_SHADING_RATE_IMAGE_NV);
}

}  // namespace qs
