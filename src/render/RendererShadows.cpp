// The sun's cascades, the lamp shadow atlas's tile allocator and the sprites' shadows.
#include "render/RendererCore.h"

#include "app/core/Camera.h"
#include "app/core/GlLoader.h"
#include "render/Frustum.h"
#include "render/Mesh.h"
#include "render/SpriteMath.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Texture.h"
#include "scene/Transform.h"

#include <algorithm>
#include <cmath>

#include <glm/ext/matrix_clip_space.hpp>
#include <glm/ext/matrix_transform.hpp>
#include <glm/geometric.hpp>
#include <glm/trigonometric.hpp>

namespace qs {
namespace {

// Fits the sun's four cascades to slices of the camera's view, hands out runs of lamp shadow tiles
// and draws sprites into a shadow map. Lookup and allocation share m_shadowAllocations: a lookup
// stamps a run with the current frame, and the allocator evicts only runs without that stamp. So
// look up the lamps still in use before allocating for new ones, or their tiles can be taken.
constexpr float kTowardsSun = 150.0f;  // metres the depth range reaches beyond the fitted sphere

}  // namespace

// Bounds each slice with a sphere, whose size holds as the camera turns, and fits a square box
// round it in light space. The near plane must be above 0, as the splits divide by it.
void Renderer::Core::SetupCascades(Cascades& out, const glm::vec3& sunDirection, const Camera& camera, float aspect) const {
  const float nearPlane = camera.near_plane;
  const float farPlane = std::min(camera.far_plane, m_settings.shadow_distance);
  for (int i = 1; i <= 4; ++i) {
    const float t = static_cast<float>(i) / 4.0f;
    // 80% logarithmic, 20% even spacing. With near 0.1 and far 100 the first split is 0.8 x 0.56 +
    // 0.2 x 25.08, about 5.5; at i = 4 both terms give the far plane.
    out.splits[i - 1] = 0.8f * nearPlane * std::pow(farPlane / nearPlane, t) + 0.2f * (nearPlane + (farPlane - nearPlane) * t);
  }
  // A near-vertical sun is almost parallel to the y axis, which would leave lookAt no sideways
  // axis.
  const glm::vec3 up = std::abs(sunDirection.y) > 0.99f ? glm::vec3(0, 0, 1) : glm::vec3(0, 1, 0);
  const glm::mat4 lightView = glm::lookAtRH(glm::vec3(0.0f), sunDirection, up);
  const glm::vec3 forward = camera.Forward();
  const glm::vec3 right = camera.Right();
  const glm::vec3 cameraUp = glm::cross(right, forward);
  const float tanHalf = std::tan(glm::radians(camera.fov + camera.fov_offset) * 0.5f);
  const float resolution = static_cast<float>(std::max(m_settings.shadow_resolution, 1));
  for (int c = 0; c < 4; ++c) {
    const float ends[2] = {c == 0 ? nearPlane : out.splits[c - 1], out.splits[c]};
    glm::vec3 corners[8];
    int k = 0;
    for (float a : ends) {
      const float b = camera.ortho ? camera.ortho_size * 0.5f : tanHalf * a;
      const float w = b * aspect;
      for (float sx : {-1.0f, 1.0f}) {
        for (float sy : {-1.0f, 1.0f}) corners[k++] = camera.position + forward * a + right * (sx * w) + cameraUp * (sy * b);
      }
    }
    glm::vec3 centre(0.0f);
    for (const glm::vec3& corner : corners) centre += corner;
    centre /= 8.0f;
    float radius = 0.0f;
    for (const glm::vec3& corner : corners) radius = std::max(radius, glm::length(corner - centre));
    // Rounding up to 1/16 hides float noise in the radius, which would make the texel size
    // flicker: 10.03 becomes 10.0625.
    const float l = std::ceil(radius * 16.0f) / 16.0f;
    const float texel = 2.0f * l / resolution;
    const glm::vec3 inLight(lightView * glm::vec4(centre, 1.0f));
    // Snapping to whole texels makes a moving camera shift the map in texel steps, so shadow edges
    // don't crawl.
    const float x = std::floor(inLight.x / texel) * texel;
    const float y = std::floor(inLight.y / texel) * texel;
    const float depth = inLight.z;
    // The view looks down negative z, hence -depth. The extra reach is on the near side, to catch
    // casters between the slice and the sun.
    const glm::mat4 projection = glm::orthoRH_NO(x - l, x + l, y - l, y + l, -depth - l - kTowardsSun, l - depth);
    out.view_projection[c] = projection * lightView;
    out.texel[c] = texel;
    out.depth[c] = 2.0f * l + kTowardsSun;
  }
}

// The count must match too: a lamp going from one tile to six misses and needs a new run.
int32_t Renderer::Core::FindShadowTiles(uint64_t key, uint32_t count) {
  for (ShadowAllocation& allocation : m_shadowAllocations) {
    if (allocation.key == key && allocation.count == count) {
      allocation.stamp = m_frameCounter;
      return static_cast<int32_t>(allocation.first);
    }
  }
  return -1;
}

// Returns -1 when no gap is wide enough. It doesn't check whether the key already has a run, so
// call FindShadowTiles first.
int32_t Renderer::Core::AllocShadowTiles(uint64_t key, uint32_t count) {
  std::array<uint8_t, kShadowTiles> inUse{}, stale{};
  for (const ShadowAllocation& allocation : m_shadowAllocations) {
    auto& row = allocation.stamp == m_frameCounter ? inUse : stale;
    for (uint32_t t = allocation.first; t < allocation.first + allocation.count && t < kShadowTiles; ++t) row[t] = 1;
  }
  auto firstFit = [&](bool takeStale) -> int32_t {
    for (uint32_t i = 0; i + count <= kShadowTiles; ++i) {
      bool free = true;
      for (uint32_t t = i; t < i + count && free; ++t) free = !inUse[t] && (takeStale || !stale[t]);
      if (free) return static_cast<int32_t>(i);
    }
    return -1;
  };
  if (count == 0 || count > kShadowTiles) return -1;
  int32_t first = firstFit(false);
  // Stale runs go only when no unused gap fits, since a returning lamp can still find its old run.
  if (first < 0) first = firstFit(true);
  if (first < 0) return -1;
  const auto begin = static_cast<uint32_t>(first), end = begin + count;
  // Any overlap drops the whole old run: taking tile 0 of a stale run 0 to 5 also frees 1 to 5.
  std::erase_if(m_shadowAllocations, [&](const ShadowAllocation& a) { return a.first < end && begin < a.first + a.count; });
  // These tiles still hold depth from earlier use, which must not pass for a cached face.
  for (uint32_t t = begin; t < end; ++t) m_shadowTileValid[t] = 0;
  m_shadowAllocations.push_back({key, begin, count, m_frameCounter});
  return first;
}

void Renderer::Core::DrawSpriteShadows(Scene& scene, const glm::mat4& viewProjection) {
  Shader& shader = m_programs.shadow;
  bool first = true;
  const Registry& registry = scene.registry;
  scene.registry.View<Sprite, WorldTransform>().Each([&](Entity e, Sprite& sprite, WorldTransform& wt) {
    if (!sprite.shadows || !sprite.visible || !(sprite.color.a > 0.0f) || registry.AllOf<Template>(e)) return;
    if (!m_startup.unit_quad) return;
    if (first) {
      shader.SetMat4("uLightViewProj", viewProjection);
      shader.SetInt("uInstanced", 0);
      shader.SetInt("uSkinned", 0);
      shader.SetInt("uMorphCount", 0);
      shader.SetInt("uAlphaTest", 1);
      shader.SetInt("uBaseColorTex", 0);
      first = false;
    }
    const SpriteFrameUv frame = SpriteFrame(sprite);
    shader.SetMat4("uModel", SpriteMatrix(sprite, wt.world));
    shader.SetVec4("uUVTransform", frame.transform);
    shader.SetVec4("uUVClamp", frame.clamp);
    shader.SetFloat("uAlpha", sprite.color.a);
    const std::shared_ptr<Texture>& picture = sprite.texture ? sprite.texture : m_startup.white_srgb;
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, picture ? picture->gl_name : 0);
    glBindSampler(0, m_startup.samplers[sprite.pixelated ? 1 : 0]);
    m_startup.unit_quad->Draw();
    ++m_stats.draws;
  });
  // If first is still true, no sprite set the shared program's state and there is nothing to put
  // back.
  if (!first) {
    shader.SetInt("uAlphaTest", 0);
    shader.SetVec4("uUVTransform", glm::vec4(1, 1, 0, 0));
    glBindSampler(0, 0);
  }
}

}  // namespace qs
