// The end of the frame and one early step: automatic exposure, bloom, tone mapping with sharpening,
// white balance, grading and vignette; the colour-grading table; screen-space ambient occlusion.
#include "render/RendererCore.h"

#include "app/core/GlLoader.h"
#include "app/core/Log.h"
#include "render/WhiteBalance.h"
#include "scene/Texture.h"
#include "scene/WorldSettings.h"

#include <algorithm>
#include <vector>

#include <glm/matrix.hpp>
#include <stb_image.h>

namespace qs {
namespace {

// Turns the rendered image into the final picture by a chain of full-screen passes. PostProcess
// measures and adapts exposure, runs Bloom, brings the grading table up to date and then combines
// the results in the output framebuffer. AmbientOcclusion stands apart and works from the prepass
// depth alone. The passes share the empty vertex array and GL's global state, and leave texture
// unit 0 active for whoever draws next. The exposure index and frame count carry the adaptation
// from one frame to the next.
constexpr int kLuminanceSize = 64;
// The first eight adaptation passes after automatic exposure comes on run with uReset set.
constexpr int kResetFrames = 8;

// No vertex data is bound, so the vertex shader has to make the three corners from the vertex
// index.
void FullscreenTriangle(uint32_t vertexArray) {
  glBindVertexArray(vertexArray);
  glDrawArrays(GL_TRIANGLES, 0, 3);
}

}  // namespace

void Renderer::Core::PostProcess(uint32_t image, glm::ivec2 displaySize, const WorldSettings& world, float dt, float sharpenAmount) {
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glDisable(GL_BLEND);
  m_autoExposureLast = world.auto_exposure;
  if (world.auto_exposure) {
    glBindFramebuffer(GL_FRAMEBUFFER, m_startup.luminance_framebuffer);
    glViewport(0, 0, kLuminanceSize, kLuminanceSize);
    Shader& luminance = m_programs.luminance;
    luminance.Use();
    luminance.SetVec2("uCell", glm::vec2(1.0f / kLuminanceSize));
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, image);
    FullscreenTriangle(m_startup.empty_vertex_array);
    glBindTexture(GL_TEXTURE_2D, m_startup.luminance_texture);
    // Six halvings take 64 texels down to 1, so level 6, the uTopLevel below, holds the average of
    // the whole picture.
    glGenerateMipmap(GL_TEXTURE_2D);

    // Two one-texel textures take turns: one is read as the last state while the other is written,
    // since a pass can't sample the texture it draws into.
    const int written = 1 - m_exposureIndex;
    glBindFramebuffer(GL_FRAMEBUFFER, m_startup.exposure_framebuffers[static_cast<size_t>(written)]);
    glViewport(0, 0, 1, 1);
    Shader& adapt = m_programs.adapt;
    adapt.Use();
    adapt.SetFloat("uTopLevel", 6.0f);
    // A long hitch counts as a tenth of a second at most: dt 0.5 adapts as 0.1, and a negative dt
    // as 0.
    adapt.SetFloat("uDt", std::min(std::max(dt, 0.0f), 0.1f));
    adapt.SetFloat("uBias", world.exposure_bias);
    adapt.SetFloat("uRange", std::max(world.exposure_range, 0.0f));
    adapt.SetInt("uReset", m_exposureFrames < kResetFrames ? 1 : 0);
    glActiveTexture(GL_TEXTURE1);
    glBindTexture(GL_TEXTURE_2D, m_startup.exposure_textures[static_cast<size_t>(m_exposureIndex)]);
    FullscreenTriangle(m_startup.empty_vertex_array);
    ++m_exposureFrames;
    // Flipped only after the draw, so the tone mapping below reads the value written this frame.
    m_exposureIndex = written;
    AdaptedLuminance();  // polled every frame, so a script's read is as fresh as the GPU allows
  } else {
    // Starting the count again makes the next switch to automatic exposure reset instead of
    // adapting from a stale value.
    m_exposureFrames = 0;
  }

  m_bloomRan = m_settings.bloom && world.bloom > 0.0f && !m_targets.bloom_textures.empty();
  if (m_bloomRan) Bloom(image);
  m_profiler.Mark("exposure + bloom");

  glBindFramebuffer(GL_FRAMEBUFFER, m_settings.output_framebuffer);
  glViewport(0, 0, displaySize.x, displaySize.y);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  Shader& tonemap = m_programs.tonemap;
  tonemap.Use();
  tonemap.SetFloat("uExposure", world.exposure);
  // World bloom is scaled down before use: 0.5 gives a strength of 0.03.
  tonemap.SetFloat("uBloomStrength", m_bloomRan ? world.bloom * 0.06f : 0.0f);
  tonemap.SetFloat("uSharpen", sharpenAmount);
  tonemap.SetVec2("uTexel", glm::vec2(1.0f / displaySize.x, 1.0f / displaySize.y));
  tonemap.SetVec3("uWhiteBalance", WhiteBalanceGains(world.temperature, world.tint));
  tonemap.SetFloat("uSaturation", world.saturation);
  tonemap.SetFloat("uContrast", world.contrast);
  tonemap.SetFloat("uVignette", world.vignette);
  tonemap.SetInt("uFilmic", world.filmic_tonemap ? 1 : 0);
  // Has to come before uUseLut is set, because it may replace or drop the table.
  LoadGradingLut(world.grade_lut);
  tonemap.SetInt("uUseLut", m_gradingLut != 0 ? 1 : 0);
  m_stats.graded = m_gradingLut != 0;
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, image);
  glActiveTexture(GL_TEXTURE1);
  // Without bloom the black texture fills the unit, so the pass has nothing to add.
  glBindTexture(GL_TEXTURE_2D, m_bloomRan ? m_targets.bloom_textures[0] : (m_startup.black ? m_startup.black->gl_name : 0));
  glActiveTexture(GL_TEXTURE2);
  // With automatic exposure off, the white texture supplies a constant 1 in place of the adapted
  // value.
  glBindTexture(GL_TEXTURE_2D, world.auto_exposure ? m_startup.exposure_textures[static_cast<size_t>(m_exposureIndex)]
                                                   : (m_startup.white ? m_startup.white->gl_name : 0));
  glActiveTexture(GL_TEXTURE3);
  glBindTexture(GL_TEXTURE_3D, m_gradingLut);
  FullscreenTriangle(m_startup.empty_vertex_array);
  m_profiler.Mark("tonemap");
  glActiveTexture(GL_TEXTURE0);
}

// Shrinks the source step by step through the chain, then adds each smaller level back onto the
// next larger one, so the result ends up in bloom_textures[0].
void Renderer::Core::Bloom(uint32_t source) {
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glDisable(GL_BLEND);
  glActiveTexture(GL_TEXTURE0);
  const size_t n = m_targets.bloom_textures.size();
  Shader& down = m_programs.bloom_down;
  down.Use();
  for (size_t i = 0; i < n; ++i) {
    glBindFramebuffer(GL_FRAMEBUFFER, m_targets.bloom_framebuffers[i]);
    const glm::ivec2 size = m_targets.bloom_sizes[i];
    glViewport(0, 0, size.x, size.y);
    const glm::ivec2 from = i == 0 ? m_targets.display_size : m_targets.bloom_sizes[i - 1];
    // The texel size is that of the image being read, not of the level being written.
    down.SetVec2("uTexel", 1.0f / glm::vec2(from));
    down.SetInt("uFirst", i == 0 ? 1 : 0);
    glBindTexture(GL_TEXTURE_2D, i == 0 ? source : m_targets.bloom_textures[i - 1]);
    FullscreenTriangle(m_startup.empty_vertex_array);
  }
  Shader& up = m_programs.bloom_up;
  up.Use();
  up.SetFloat("uRadius", 1.0f);
  glEnable(GL_BLEND);
  // Additive blending keeps what the downward pass left in each level; without it the upward pass
  // would overwrite that detail.
  glBlendFunc(GL_ONE, GL_ONE);
  // The test comes before the decrement: with five levels the body sees i = 4, 3, 2, 1 and draws
  // into i - 1. A single level gets no upward pass.
  for (size_t i = n; i-- > 1;) {
    glBindFramebuffer(GL_FRAMEBUFFER, m_targets.bloom_framebuffers[i - 1]);
    const glm::ivec2 size = m_targets.bloom_sizes[i - 1];
    glViewport(0, 0, size.x, size.y);
    up.SetVec2("uTexel", 1.0f / glm::vec2(m_targets.bloom_sizes[i]));
    glBindTexture(GL_TEXTURE_2D, m_targets.bloom_textures[i]);
    FullscreenTriangle(m_startup.empty_vertex_array);
  }
  glDisable(GL_BLEND);
}

// Works at half the render size: the first pass writes raw occlusion to target 0, and the second
// blurs it into target 1 with the depth at hand.
void Renderer::Core::AmbientOcclusion(const glm::mat4& projection) {
  const glm::ivec2 render = m_targets.render_size;
  const glm::ivec2 half = glm::max(render / 2, glm::ivec2(1));
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_CULL_FACE);
  glBindFramebuffer(GL_FRAMEBUFFER, m_targets.ambient_occlusion[0].framebuffer);
  glViewport(0, 0, half.x, half.y);
  Shader& ao = m_programs.ssao;
  ao.Use();
  ao.SetMat4("uProj", projection);
  ao.SetMat4("uInvProj", glm::inverse(projection));
  ao.SetVec2("uTexel", 1.0f / glm::vec2(render));
  ao.SetFloat("uRadius", m_settings.ssao_radius);
  ao.SetFloat("uIntensity", m_settings.ssao_intensity);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, m_targets.prepass_depth);
  FullscreenTriangle(m_startup.empty_vertex_array);
  // The viewport isn't set again, so both targets must have the same half size.
  glBindFramebuffer(GL_FRAMEBUFFER, m_targets.ambient_occlusion[1].framebuffer);
  Shader& blur = m_programs.blur;
  blur.Use();
  blur.SetVec2("uTexel", 1.0f / glm::vec2(half));
  blur.SetMat4("uInvProj", glm::inverse(projection));
  glBindTexture(GL_TEXTURE_2D, m_targets.ambient_occlusion[0].texture);
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, m_targets.prepass_depth);
  FullscreenTriangle(m_startup.empty_vertex_array);
  glActiveTexture(GL_TEXTURE0);
}

void Renderer::Core::LoadGradingLut(const std::string& path) {
  if (path == m_gradingPath) return;
  // Remembered before loading, so a file that fails isn't read and warned about again on each
  // frame.
  m_gradingPath = path;
  if (m_gradingLut != 0) glDeleteTextures(1, &m_gradingLut);
  m_gradingLut = 0;
  m_gradingSize = 0;
  if (path.empty()) return;
  int width = 0, height = 0, channels = 0;
  unsigned char* pixels = LoadOutsideImage(path, &width, &height, &channels, 4);
  const int n = pixels != nullptr ? height : 0;
  // The strip must be n squares of n by n side by side: a height of 16 asks for a width of 256.
  // Anything else leaves the table at 0 and the picture ungraded.
  if (pixels == nullptr || n < 1 || width != n * n) {
    Log("warn ", "Colour grading LUT %s must be a %dx%d strip", path.c_str(), n * n, n);
    if (pixels != nullptr) stbi_image_free(pixels);
    return;
  }
  // Square k of the strip is the slice for blue k: red along x, green along y.
  std::vector<unsigned char> volume(static_cast<size_t>(n) * n * n * 4);
  for (int b = 0; b < n; ++b) {
    for (int g = 0; g < n; ++g) {
      for (int r = 0; r < n; ++r) {
        // With n = 16, red 1, green 2, blue 3 is strip pixel 2 * 256 + 3 * 16 + 1 = 561 and goes
        // to volume entry (3 * 16 + 2) * 16 + 1 = 801.
        const unsigned char* from = pixels + (static_cast<size_t>(g) * width + b * n + r) * 4;
        unsigned char* to = &volume[((static_cast<size_t>(b) * n + g) * n + r) * 4];
        std::copy(from, from + 4, to);
      }
    }
  }
  stbi_image_free(pixels);
  glGenTextures(1, &m_gradingLut);
  glBindTexture(GL_TEXTURE_3D, m_gradingLut);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage3D(GL_TEXTURE_3D, 0, GL_RGBA8, n, n, n, 0, GL_RGBA, GL_UNSIGNED_BYTE, volume.data());
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  // There is only level 0, so the filter mustn't ask for mipmaps or the texture would be
  // incomplete.
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_3D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  // Clamping stops full red, green or blue from blending with the opposite end of the table.
  for (GLenum axis : {GL_TEXTURE_WRAP_S, GL_TEXTURE_WRAP_T, GL_TEXTURE_WRAP_R})
    glTexParameteri(GL_TEXTURE_3D, axis, GL_CLAMP_TO_EDGE);
  glBindTexture(GL_TEXTURE_3D, 0);
  m_gradingSize = n;
}

}  // namespace qs
