// The last screen-space passes before exposure: temporal anti-aliasing (the renderer's only
// upscaler) into the display-size history, then motion blur and depth of field on the post pair.
#include "render/RendererCore.h"
#include "render/Temporal.h"

#include "app/core/Camera.h"
#include "app/core/GlLoader.h"
#include "scene/WorldSettings.h"

#include <algorithm>
#include <cmath>

#include <glm/matrix.hpp>

namespace qs {
namespace {

void FullscreenTriangle(uint32_t vertexArray) {
  glBindVertexArray(vertexArray);
  glDrawArrays(GL_TRIANGLES, 0, 3);
}

void BindUnit(uint32_t unit, uint32_t texture) {
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(GL_TEXTURE_2D, texture);
}

}  // namespace

// Treats the picture as 0.024 high, so half of it, 0.012, over the tangent of half the field of
// view is the focal length. At 60 degrees, f/2 and 1080 lines, focal is 0.0208, aperture 0.0104,
// lens about 9.72 pixels and max_coc 21.6. The 0.1 floor keeps an fstop of 0 from dividing by
// zero.
DofLens MakeDofLens(float fovDegrees, float fstop, int displayHeight) {
  DofLens lens;
  lens.focal = 0.012f / std::tan(fovDegrees * 3.14159265f / 180.0f / 2.0f);
  lens.aperture = lens.focal / std::max(0.1f, fstop);
  lens.lens = lens.focal * lens.aperture / 0.024f * static_cast<float>(displayHeight);
  lens.max_coc = static_cast<float>(displayHeight) * 0.02f;
  return lens;
}

float MotionBlurMaxPixels(int displayHeight) { return static_cast<float>(displayHeight) * 0.04f; }

// Negative when upscaling, so textures are sampled as sharply as the display size deserves: 960 to
// 1920 gives log2(0.5) = -1. Only widths are compared, and empty sizes or a render width no
// smaller than the display's give 0.
float TextureLodBias(glm::ivec2 renderSize, glm::ivec2 displaySize) {
  if (renderSize.x <= 0 || displaySize.x <= 0 || renderSize.x >= displaySize.x) return 0.0f;
  return std::log2(static_cast<float>(renderSize.x) / static_cast<float>(displaySize.x));
}

// Reads one history texture and writes the other, then swaps them. The returned texture is also
// the history the next call reads, so later passes mustn't draw into it.
uint32_t Renderer::Core::TemporalAa(uint32_t current, const TemporalInputs& in) {
  const int from = m_taaHistoryIndex & 1;
  const int to = 1 - from;
  const bool upscaling = in.render_size != in.display_size;
  glBindFramebuffer(GL_FRAMEBUFFER, m_targets.taa_history[to].framebuffer);
  glViewport(0, 0, in.display_size.x, in.display_size.y);
  Shader& taa = m_programs.taa;
  taa.Use();
  taa.SetVec2("uTexel", 1.0f / glm::vec2(in.display_size));
  taa.SetVec2("uCurTexel", 1.0f / glm::vec2(in.render_size));
  // The jitter is turned from pixels into a fraction of the render size: 0.25 pixels at a width of
  // 960 becomes about -0.00026. Without upscaling the shader gets none.
  taa.SetVec2("uJitter", upscaling ? glm::vec2(-in.jitter.x / static_cast<float>(in.render_size.x),
                                               -in.jitter.y / static_cast<float>(in.render_size.y))
                                   : glm::vec2(0.0f));
  taa.SetInt("uUpscale", upscaling ? 1 : 0);
  taa.SetMat4("uInvCurViewProj", glm::inverse(in.unjittered));
  taa.SetMat4("uPrevViewProj", in.previous);
  taa.SetInt("uReset", m_historyValid ? 0 : 1);
  // An invalid history restarts the count at 0, and the following frames send 1, 2 and so on up to
  // 64.
  m_taaHistoryFrames = m_historyValid ? std::min(m_taaHistoryFrames + 1, 64) : 0;  // past 10 uBlend is larger
  taa.SetInt("uFrames", m_taaHistoryFrames);
  taa.SetFloat("uBlend", 0.1f);
  BindUnit(0, current);
  BindUnit(1, m_targets.taa_history[from].texture);
  BindUnit(2, m_targets.scene_normal_motion);
  BindUnit(3, m_targets.scene_depth);
  FullscreenTriangle(m_startup.empty_vertex_array);
  BindUnit(0, 0);
  glActiveTexture(GL_TEXTURE0);
  // The swap comes after the draw; ShadingRates uses the same index to find the newest history.
  m_taaHistoryIndex = to;
  m_historyValid = true;
  return m_targets.taa_history[to].texture;
}

// Chains the enabled effects, each reading the previous one's result, and returns current
// unchanged when neither runs.
uint32_t Renderer::Core::MotionBlurAndDepthOfField(uint32_t current, const TemporalInputs& in) {
  int post = 0;
  // Motion blur also waits for TAA to be on, and a shutter of 0 would smear nothing.
  if (m_settings.motion_blur && in.taa && m_settings.shutter > 0.0f) {
    Shader& blur = m_programs.motion_blur;
    const uint32_t written = BeginPostPass(blur, post, in.display_size, current);
    blur.SetMat4("uInvCurViewProj", glm::inverse(in.unjittered));
    blur.SetMat4("uPrevViewProj", in.previous);
    blur.SetFloat("uShutter", m_settings.shutter);
    blur.SetVec2("uTexel", 1.0f / glm::vec2(in.display_size));
    blur.SetFloat("uMaxPixels", MotionBlurMaxPixels(in.display_size.y));
    blur.SetInt("uFrame", static_cast<int32_t>(m_frameCounter & 1023));
    BindUnit(1, m_targets.scene_normal_motion);
    BindUnit(2, in.depth);
    FullscreenTriangle(m_startup.empty_vertex_array);
    current = written;
    // The next post pass must write the other texture of the pair, since it now reads this one.
    post = 1 - post;
  }
  if (!in.dof) {
    // Forgets the eased distance, so when depth of field returns it starts from a fresh focus
    // instead of drifting from an old one.
    m_focusValid = false;
    glActiveTexture(GL_TEXTURE0);
    return current;
  }
  const Camera& camera = *in.camera;
  const WorldSettings& world = *in.world;

  // the focus distance, eased in a 1 x 1 target
  const int from = m_focusIndex & 1;
  const int to = 1 - from;
  glBindFramebuffer(GL_FRAMEBUFFER, m_startup.focus_framebuffers[to]);
  glViewport(0, 0, 1, 1);
  Shader& focus = m_programs.focus;
  focus.Use();
  focus.SetFloat("uNear", camera.near_plane);
  focus.SetFloat("uFar", camera.far_plane);
  focus.SetFloat("uFixed", world.focus_distance);
  // Caps the easing step after a hitch: a frame of 0.5 seconds counts as 0.1.
  focus.SetFloat("uDt", std::clamp(in.dt, 0.0f, 0.1f));
  focus.SetInt("uReset", m_focusValid ? 0 : 1);
  BindUnit(0, in.depth);
  BindUnit(1, m_startup.focus_textures[from]);
  FullscreenTriangle(m_startup.empty_vertex_array);
  // Index and flag change together, so the next frame eases from the distance just written.
  m_focusIndex = to;
  m_focusValid = true;

  // the blur at half size, then the composite
  const DofLens lens = MakeDofLens(camera.fov + camera.fov_offset, world.fstop, in.display_size.y);
  glBindFramebuffer(GL_FRAMEBUFFER, m_targets.depth_of_field.framebuffer);
  glViewport(0, 0, std::max(1, in.display_size.x / 2), std::max(1, in.display_size.y / 2));
  Shader& dofBlur = m_programs.dof;
  dofBlur.Use();
  dofBlur.SetFloat("uNear", camera.near_plane);
  dofBlur.SetFloat("uFar", camera.far_plane);
  dofBlur.SetFloat("uLens", lens.lens);
  dofBlur.SetFloat("uFocal", lens.focal);
  dofBlur.SetFloat("uMaxCoc", lens.max_coc);
  dofBlur.SetVec2("uTexel", 1.0f / glm::vec2(in.display_size));
  BindUnit(0, current);
  BindUnit(1, in.depth);
  // The target written just above, so the blur uses this frame's focus.
  BindUnit(2, m_startup.focus_textures[to]);
  FullscreenTriangle(m_startup.empty_vertex_array);

  Shader& composite = m_programs.dof_composite;
  // Starts from the sharp picture and adds the half-size blur on unit 1. post is 1 here if motion
  // blur ran and 0 otherwise, which keeps source and target apart.
  const uint32_t written = BeginPostPass(composite, post, in.display_size, current);
  BindUnit(1, m_targets.depth_of_field.texture);
  FullscreenTriangle(m_startup.empty_vertex_array);
  glActiveTexture(GL_TEXTURE0);
  return written;
}

}  // namespace qs
