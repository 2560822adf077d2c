// Volumetric height fog: a half-size march through the fog lit by the sun through its cascades, by
// the lamps of each pixel's cluster and by the sky or the probes, then an apply pass that puts the
// picture behind through the fog's transmittance and adds its light.
#include "render/RendererCore.h"

#include "app/core/Camera.h"
#include "app/core/GlLoader.h"
#include "scene/WorldSettings.h"

#include <algorithm>

#include <glm/matrix.hpp>

namespace qs {

void Renderer::Core::VolumetricFog(const FogInputs& in, uint32_t applyFramebuffer) {
  const WorldSettings& world = *in.world;
  if (!(m_settings.volumetrics && world.fog_volumetric && world.fog > 0.0f)) return;
  const Camera& camera = *in.camera;
  const glm::ivec2 half = HalfSize(in.render_size);

  glBindFramebuffer(GL_FRAMEBUFFER, m_targets.fog.framebuffer);
  glViewport(0, 0, half.x, half.y);
  Shader& march = m_programs.volumetric;
  march.Use();
  march.SetMat4("uInvViewProj", glm::inverse(in.jittered));
  march.SetVec3("uCameraPos", camera.position);
  march.SetVec3("uCameraForward", camera.Forward());
  march.SetInt("uOrtho", camera.ortho ? 1 : 0);
  march.SetInt("uFrame", static_cast<int32_t>(m_frameCounter & 1023));
  march.SetInt("uStill", in.taa ? 0 : 1);
  march.SetInt("uHasSun", in.sun.present ? 1 : 0);
  march.SetVec3("uSunDir", in.sun.direction);
  march.SetVec3("uSunColor", in.sun.color);
  glUniformMatrix4fv(march.Location("uCascadeMatrix"), 4, GL_FALSE, &m_cascades.view_projection[0][0][0]);
  march.SetVec4("uCascadeSplits", m_cascades.splits);
  march.SetVec3("uAmbient", 0.282095f * m_sky.sh.Coefficient(0) * m_ambientStrength);
  march.SetFloat("uDensity", world.fog);
  march.SetFloat("uBaseHeight", world.fog_height);
  march.SetFloat("uFalloff", world.fog_falloff);
  march.SetFloat("uAnisotropy", std::clamp(world.fog_anisotropy, -0.95f, 0.95f));
  march.SetFloat("uMaxDistance", world.fog_distance);
  march.SetFloat("uLightScale", world.fog_lamps);
  BindProbes(march);
  m_clusters.Bind();
  glUniform3i(march.Location("uClusterDims"), LightClusters::kColumns, LightClusters::kRows, LightClusters::kSlices);
  march.SetFloat("uClusterNear", m_clusters.near);
  march.SetFloat("uClusterScale", m_clusters.slice_scale);
  glActiveTexture(GL_TEXTURE0);
  glBindSampler(0, 0);
  glBindTexture(GL_TEXTURE_2D, in.not_msaa ? m_targets.scene_depth : m_targets.prepass_depth);
  glActiveTexture(GL_TEXTURE0 + 5);
  glBindSampler(5, 0);
  glBindTexture(GL_TEXTURE_2D, m_startup.cascade_atlas);
  glBindVertexArray(m_startup.empty_vertex_array);
  glDrawArrays(GL_TRIANGLES, 0, 3);

  glBindFramebuffer(GL_FRAMEBUFFER, applyFramebuffer);
  glViewport(0, 0, in.render_size.x, in.render_size.y);
  glEnable(GL_BLEND);
  glBlendFunc(GL_ONE, GL_SRC_ALPHA);  // picture x transmittance + in-scattered light
  Shader& apply = m_programs.volumetric_apply;
  apply.Use();
  apply.SetInt("uBlur", in.taa ? 0 : 1);
  glActiveTexture(GL_TEXTURE0);
  glBindTexture(GL_TEXTURE_2D, m_targets.fog.texture);
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glDisable(GL_BLEND);
}

}  // namespace qs
