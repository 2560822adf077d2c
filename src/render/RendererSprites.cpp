// The sprite pass: visible sprites as 192-byte instances, drawn in runs of one picture and one set
// of flags as instanced quads with the lit program.
#include "render/RendererCore.h"

#include "app/core/Camera.h"
#include "app/core/GlLoader.h"
#include "render/Frustum.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "render/ParticleState.h"
#include "render/SpriteMath.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"

#include <cmath>

#include <glm/geometric.hpp>

namespace qs {

// Culls the visible sprites against the view, sorts them, uploads one instance each and draws
// every run of compatible neighbours with one instanced call. Records, instances and the
// uSpriteBase offset share one index, so the order must not change after sorting. The records
// point at the Sprite components, which must stay in place until the last run is drawn.
// drawBuffers is called whenever drawing switches between cutout and blended sprites.
void Renderer::Core::DrawSprites(Scene& scene, const Camera& camera, const glm::mat4& viewProjection,
                           const std::function<void(bool)>& drawBuffers) {
  ParticleGpuState& ps = *m_particles;
  const std::array<glm::vec4, 6> planes = FrustumPlanes(viewProjection);
  const glm::vec3 forward = camera.Forward();
  ps.sprite_records.clear();
  const Registry& registry = scene.registry;
  scene.registry.View<Sprite, WorldTransform>().Each([&](Entity e, Sprite& sprite, WorldTransform& wt) {
    if (!sprite.visible || !(sprite.color.a > 0.0f) || registry.AllOf<Template>(e)) return;
    const glm::mat4 model = SpriteMatrix(sprite, wt.world);
    const glm::vec3 centre(model[3]);
    glm::vec3 half;
    // Half the summed absolute axes give the world box of a turned unit quad; the 0.001 keeps a
    // flat one from having no thickness.
    for (int k = 0; k < 3; ++k) half[k] = (std::abs(model[0][k]) + std::abs(model[1][k])) * 0.5f + 0.001f;
    if (!BoxInFrustum(planes.data(), centre, half)) return;
    ParticleGpuState::SpriteMotion& motion = ps.sprite_motion[static_cast<uint32_t>(e)];
    // The old matrix counts only if stored in the frame just before: at frame 42 a stamp of 41
    // uses it, while 40 falls back to the current matrix, so a sprite coming back into view shows
    // no false motion.
    const glm::mat4 previous = motion.stamp + 1 == m_frameCounter && m_frameCounter > 0 ? motion.last : model;
    motion.last = model;
    motion.stamp = m_frameCounter;
    ps.sprite_records.push_back({&sprite, model, previous, glm::dot(centre - camera.position, forward)});
  });
  if (m_frameCounter % 120 == 0) {
    // Entries not stamped this frame could no longer supply a previous matrix, so dropping them
    // loses nothing and bounds the map.
    std::erase_if(ps.sprite_motion, [&](const auto& entry) { return entry.second.stamp != m_frameCounter; });
    std::erase_if(m_jointHistories, [&](const auto& entry) { return entry.second.stamp + 1 < m_frameCounter; });
  }
  m_stats.sprites = static_cast<uint32_t>(ps.sprite_records.size());
  if (ps.sprite_records.empty() || !m_startup.unit_quad) return;

  SortSprites(ps.sprite_records);
  ps.sprite_instances.resize(ps.sprite_records.size());
  for (size_t i = 0; i < ps.sprite_records.size(); ++i) ps.sprite_instances[i] = MakeSpriteInstance(ps.sprite_records[i]);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, m_startup.sprite_buffer);
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(ps.sprite_instances.size() * sizeof(SpriteInstance)),
               ps.sprite_instances.data(), GL_STREAM_DRAW);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 11, m_startup.sprite_buffer);

  Shader& lit = m_programs.lit;
  lit.Use();
  // Uniforms keep their values between draws, so settings left by earlier mesh draws are cleared
  // here.
  lit.SetInt("uUseSSAO", 0);
  lit.SetInt("uContactShadows", 0);
  lit.SetInt("uInstanced", 0);
  lit.SetInt("uSkinned", 0);
  lit.SetInt("uMorphCount", 0);
  lit.SetInt("uSpriteBatch", 1);
  Material material;
  material.metallic = 0.0f;
  material.roughness = 0.9f;
  material.double_sided = true;
  material.base_color = glm::vec4(1.0f);
  // Matches neither 0 nor 1, so the first run sets the blend state.
  int lastBlended = -1;
  for (size_t i = 0; i < ps.sprite_records.size();) {
    const size_t j = SpriteRunEnd(ps.sprite_records, i);
    const Sprite& sprite = *ps.sprite_records[i].sprite;
    const bool blended = !sprite.cutout;
    if (static_cast<int>(blended) != lastBlended) {
      drawBuffers(blended);
      if (blended) {
        glEnable(GL_BLEND);
        // Blended sprites leave depth alone, so their see-through parts don't hide what is drawn
        // later.
        glDepthMask(GL_FALSE);
      } else {
        glDisable(GL_BLEND);
        glDepthMask(GL_TRUE);
      }
      glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
      lastBlended = blended;
    }
    material.base_color_texture = sprite.texture;
    material.alpha_mode = sprite.cutout ? 1 : 2;
    BindMaterial(lit, material);
    glBindSampler(0, m_startup.samplers[sprite.pixelated ? 1 : 0]);
    // Instance numbers restart at 0 in each draw. For runs [0, 3) and [3, 5) the second passes
    // base 3 and draws 2 instances.
    lit.SetInt("uSpriteBase", static_cast<int32_t>(i));
    m_startup.unit_quad->DrawInstancedNoIds(static_cast<int32_t>(j - i));
    ++m_stats.draws;
    i = j;
  }
  glBindSampler(0, 0);
  // The lit program is shared, so sprite mode must not stay on for later draws.
  lit.SetInt("uSpriteBatch", 0);
  glDisable(GL_BLEND);
  glDepthMask(GL_TRUE);
}

}  // namespace qs
