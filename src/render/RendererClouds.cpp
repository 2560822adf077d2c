// The frame's cloud step: this frame's cloud parameters and the noise tile on unit 22, where the sky
// and the lit programs read it.
#include "render/RendererCore.h"

#include "app/core/GlLoader.h"
#include "scene/Texture.h"

namespace qs {

void Renderer::Core::PrepareClouds(const WorldSettings& world) {
  // Lean shaders hold only the flat layer.
  m_cloudUniforms = MakeCloudUniforms(world, Lean(), m_frameCounter, 0);
  m_stats.clouds = static_cast<int>(m_cloudUniforms.mode);
  const bool made = !m_cloudTexture;
  if (made) m_cloudTexture = MakeCloudNoiseTexture();
  glActiveTexture(GL_TEXTURE0 + 22);
  glBindTexture(GL_TEXTURE_2D, m_cloudTexture ? m_cloudTexture->gl_name : 0);
  // Every read is at mip 0; anisotropic filtering would only cost (llvmpipe stalls on it for
  // far-off hits near the horizon).
  if (made && m_cloudTexture && m_cloudTexture->gl_name) glTexParameterf(GL_TEXTURE_2D, GL_TEXTURE_MAX_ANISOTROPY, 1.0f);
  glActiveTexture(GL_TEXTURE0);
}

}  // namespace qs
