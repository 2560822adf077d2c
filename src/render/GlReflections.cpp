// The screen-space passes that read the lit shader's extra outputs (without MSAA): subsurface
// scattering blurs skin's diffuse light across then down the screen, and screen-space reflections
// march the depth at half size, blur by roughness and replace the environment's reflection.
#include "render/RendererCore.h"

#include "app/core/Camera.h"
#include "app/core/GlLoader.h"

#include <algorithm>

#include <glm/matrix.hpp>

namespace qs {
namespace {

// There is no vertex data: the vertex shader has to place the three corners from the vertex index.
// A vertex array must still be bound for a core-profile draw.
void FullscreenTriangle(uint32_t vertexArray) {
  glBindVertexArray(vertexArray);
  glDrawArrays(GL_TRIANGLES, 0, 3);
}

// Leaves the given unit active, so the passes return to unit 0 when they finish.
void BindUnit(uint32_t unit, uint32_t texture) {
  glActiveTexture(GL_TEXTURE0 + unit);
  glBindTexture(GL_TEXTURE_2D, texture);
}

}  // namespace

// Splits the blur into a horizontal and a vertical pass, because a pass can't read the texture it
// writes. The first goes to full_scratch, the second reads that and writes back into the scene's
// colour.
void Renderer::Core::SubsurfacePass(const Camera& camera, glm::ivec2 renderSize, float displayAspect) {
  const glm::mat4 projection = camera.Projection(displayAspect);
  Shader& sss = m_programs.sss;
  sss.Use();
  sss.SetFloat("uNear", camera.near_plane);
  sss.SetFloat("uFar", camera.far_plane);
  // For a perspective camera this is the pixels covered by one unit at distance one: a height of
  // 1080 with projection[1][1] = 1.732 (a 60 degree field of view) gives about 935.
  sss.SetFloat("uScale", static_cast<float>(renderSize.y) * projection[1][1] * 0.5f);
  sss.SetFloat("uOrtho", camera.ortho ? 1.0f : 0.0f);
  sss.SetInt("uFinal", 0);
  sss.SetVec2("uDir", glm::vec2(1.0f / static_cast<float>(renderSize.x), 0.0f));
  glBindFramebuffer(GL_FRAMEBUFFER, m_targets.full_scratch.framebuffer);
  glViewport(0, 0, renderSize.x, renderSize.y);
  BindUnit(0, m_targets.scene_colour);
  BindUnit(1, m_targets.scene_specular);
  BindUnit(2, m_targets.scene_depth);
  FullscreenTriangle(m_startup.empty_vertex_array);

  sss.SetInt("uFinal", 1);
  sss.SetVec2("uDir", glm::vec2(0.0f, 1.0f / static_cast<float>(renderSize.y)));
  // Only unit 0 changes for the second pass; the specular and depth textures stay bound from the
  // first.
  glBindFramebuffer(GL_FRAMEBUFFER, m_targets.scene_colour_framebuffer);
  BindUnit(0, m_targets.full_scratch.texture);
  FullscreenTriangle(m_startup.empty_vertex_array);
  glActiveTexture(GL_TEXTURE0);
  m_stats.sss = 1;
}

// Marches at half size, blurs, then composites at full size. The result is in full_scratch, not in
// the scene's colour, so the caller has to carry on with the returned texture. SubsurfacePass uses
// the same scratch target and would overwrite the picture if it ran afterwards.
uint32_t Renderer::Core::ReflectionsPass(const glm::mat4& jittered, const Camera& camera, glm::ivec2 renderSize) {
  const glm::ivec2 half(std::max(1, renderSize.x / 2), std::max(1, renderSize.y / 2));
  glBindFramebuffer(GL_FRAMEBUFFER, m_targets.half[0].framebuffer);
  glViewport(0, 0, half.x, half.y);
  Shader& march = m_programs.ssr;
  march.Use();
  march.SetMat4("uViewProj", jittered);
  march.SetMat4("uInvViewProj", glm::inverse(jittered));
  march.SetVec3("uCameraPos", camera.position);
  march.SetVec3("uCameraForward", camera.Forward());
  march.SetInt("uOrtho", camera.ortho ? 1 : 0);
  // Keeps the number in 0 to 1023, so frame 1024 sends 0 again and the value stays small however
  // long the run lasts.
  march.SetInt("uFrame", static_cast<int32_t>(m_frameCounter & 1023));
  BindUnit(0, m_targets.scene_colour);
  BindUnit(1, m_targets.scene_depth);
  BindUnit(2, m_targets.scene_normal_motion);
  BindUnit(3, m_targets.scene_specular);
  FullscreenTriangle(m_startup.empty_vertex_array);

  // The viewport is still the half size set for the march, and both half targets share that size.
  glBindFramebuffer(GL_FRAMEBUFFER, m_targets.half[1].framebuffer);
  m_programs.ssr_blur.Use();
  BindUnit(0, m_targets.half[0].texture);
  BindUnit(1, m_targets.scene_specular);
  FullscreenTriangle(m_startup.empty_vertex_array);

  // The composite reads the scene's colour, so it can't write there too.
  glBindFramebuffer(GL_FRAMEBUFFER, m_targets.full_scratch.framebuffer);
  glViewport(0, 0, renderSize.x, renderSize.y);
  m_programs.ssr_composite.Use();
  BindUnit(0, m_targets.scene_colour);
  BindUnit(1, m_targets.half[1].texture);
  BindUnit(2, m_targets.scene_specular);
  BindUnit(3, m_targets.scene_weight);
  FullscreenTriangle(m_startup.empty_vertex_array);
  glActiveTexture(GL_TEXTURE0);
  return m_targets.full_scratch.texture;
}

}  // namespace qs
