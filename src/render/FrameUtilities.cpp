// The frame utilities: white balance's black-body colour and the renderer's small per-frame helpers.
#include "render/FrameUtilities.h"

#include "app/core/GlLoader.h"
#include "render/Material.h"
#include "render/RendererCore.h"

#include <algorithm>
#include <cmath>

namespace qs {

// Works in hundreds of kelvin with a separate curve for each channel on either side of 66. At 6600
// K red and blue are 255 and green comes to about 255.6, which the clamp brings to 1, hence white.
// Blue is set to 0 up to 1900 K, which also keeps the logarithm away from t = 10, where its
// argument would be 0.
glm::vec3 KelvinToRgb(float kelvin) {
  const float t = std::clamp(kelvin, 1000.0f, 40000.0f) / 100.0f;
  const float red = t <= 66.0f ? 255.0f : 329.69873f * std::pow(t - 60.0f, -0.13320476f);
  const float green =
      t <= 66.0f ? 99.4708f * std::log(t) - 161.11957f : 288.12216f * std::pow(t - 60.0f, -0.075514846f);
  const float blue = t >= 66.0f ? 255.0f : t <= 19.0f ? 0.0f : 138.51773f * std::log(t - 10.0f) - 305.0448f;
  auto linear = [](float c) { return std::pow(std::clamp(c / 255.0f, 0.001f, 1.0f), 2.2f); };
  return {linear(red), linear(green), linear(blue)};
}

// Prepares a pass but leaves the drawing to the caller. The lowest bit of index picks one of two
// targets; currentImage must not be that target's own texture, since OpenGL leaves sampling the
// texture being drawn to undefined. The returned texture can be the next pass's input.
uint32_t Renderer::Core::BeginPostPass(Shader& program, int index, glm::ivec2 displaySize, uint32_t currentImage) {
  const ColourTarget& post = m_targets.post[static_cast<size_t>(index & 1)];
  glBindFramebuffer(GL_FRAMEBUFFER, post.framebuffer);
  glViewport(0, 0, displaySize.x, displaySize.y);
  program.Use();
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, currentImage);
  return post.texture;
}

bool Renderer::Core::ItemHasOcean(const DrawItem& item) {
  if (item.primitives == nullptr) return false;
  for (const MeshPrimitive& primitive : *item.primitives) {
    if (primitive.second && primitive.second->motion.x == 1.0f) return true;
  }
  return false;
}

// Leaves record untouched when it returns false. Point runs 0..1 with y upwards while rows run
// downwards: in a 4 x 4 capture (0.5, 1) reads column 2, row 0, and x = 1 is clamped from column 4
// to 3.
bool Renderer::Core::SampleMotionCapture(glm::vec2 point, std::array<float, 4>& record) const {
  const int width = m_settings.motion_capture_size[0];
  const int height = m_settings.motion_capture_size[1];
  if (m_settings.motion_capture.empty() || width <= 0 || height <= 0 ||
      m_settings.motion_capture.size() < static_cast<size_t>(width) * static_cast<size_t>(height))
    return false;
  const int column = std::clamp(static_cast<int>(static_cast<float>(width) * point.x), 0, width - 1);
  const int row = std::clamp(static_cast<int>((1.0f - point.y) * static_cast<float>(height)), 0, height - 1);
  record = m_settings.motion_capture[static_cast<size_t>(row) * static_cast<size_t>(width) + static_cast<size_t>(column)];
  return true;
}

float Renderer::Core::AdaptedLuminance() {
  const uint32_t exposure = m_startup.exposure_textures[static_cast<size_t>(m_exposureIndex & 1)];
  if (exposure == 0) return 1.0f;
  if (!m_autoExposureLast) return m_luminance = 1.0f;  // the picture takes no adapted value
  // The texel goes through a fenced buffer: a read answers the newest copy that has arrived and
  // starts the next one, so scripts never stall the GPU.
  if (m_luminanceFence != nullptr) {
    // A zero timeout only polls; until the copy has arrived the previous value is returned.
    GLenum state = glClientWaitSync(m_luminanceFence, 0, 0);
    if (state != GL_ALREADY_SIGNALED && state != GL_CONDITION_SATISFIED) return m_luminance;
    float texel[2] = {1.0f, 0.0f};
    glBindBuffer(GL_PIXEL_PACK_BUFFER, m_luminanceBuffer);
    glGetBufferSubData(GL_PIXEL_PACK_BUFFER, 0, sizeof texel, texel);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
    glDeleteSync(m_luminanceFence);
    m_luminanceFence = nullptr;
    m_luminance = texel[0];
  }
  if (m_luminanceBuffer == 0) {
    glGenBuffers(1, &m_luminanceBuffer);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, m_luminanceBuffer);
    glBufferData(GL_PIXEL_PACK_BUFFER, 2 * sizeof(float), nullptr, GL_STREAM_READ);
  }
  glBindBuffer(GL_PIXEL_PACK_BUFFER, m_luminanceBuffer);
  glBindTexture(GL_TEXTURE_2D, exposure);
  // With a pack buffer bound, the null pointer means offset 0 in that buffer, so the call doesn't
  // write to client memory. The binding is cleared afterwards, or later pixel reads would land
  // there too.
  glGetTexImage(GL_TEXTURE_2D, 0, GL_RG, GL_FLOAT, nullptr);
  glBindBuffer(GL_PIXEL_PACK_BUFFER, 0);
  m_luminanceFence = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  return m_luminance;
}

float CurrentLuminance(Renderer& owner) {
  Renderer::Core& renderer = owner.Internals();
  if (renderer.m_vulkan.exposure) return renderer.m_vulkan.exposure();
  return renderer.AdaptedLuminance();
}

}  // namespace qs
