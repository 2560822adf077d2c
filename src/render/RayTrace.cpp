// The CPU twin of the shader library's trace: top level through its index list, each instance's
// tree in its own space (nearest child first), Moeller-Trumbore with the shaders' limits, opacity.
#include "render/RayTrace.h"

#include "render/RayScene.h"
#include "scene/Texture.h"

#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>

#include <algorithm>
#include <cmath>

namespace qs {
namespace {

// Both walks in TraceRay use this limit, each with its own stack; nodes that no longer fit are
// skipped, not written past the end.
constexpr int kStack = 32;

// Slab test: the entry distance is the largest near-plane t, clamped to 0, so an origin inside the
// box gives 0. Passing the nearest hit so far as `best` also culls boxes that start behind it. A
// miss returns 1e30, which callers detect by comparing with 1e29.
float BoxDistance(const BvhNode& node, const glm::vec3& o, const glm::vec3& inv, float best) {
  const glm::vec3 t0 = (node.bmin - o) * inv, t1 = (node.bmax - o) * inv;
  const glm::vec3 lo = glm::min(t0, t1), hi = glm::max(t0, t1);
  const float tn = std::max(std::max(lo.x, lo.y), std::max(lo.z, 0.0f));
  const float tf = std::min(std::min(hi.x, hi.y), std::min(hi.z, best));
  return tn <= tf ? tn : 1e30f;  // NaN compares false: a miss
}

// Reads the nearest texel with repeat wrapping: u = -0.25 becomes 0.75, which in a texture 4 wide
// is column 3. A negative layer, an absent texture or too few pixels gives 1, leaving the
// material's own alpha unchanged.
float TextureAlpha(const RayScene& scene, float layer, float u, float v) {
  const int index = static_cast<int>(layer);
  if (layer < 0.0f || index >= static_cast<int>(scene.textures.size()) || !scene.textures[index]) return 1.0f;
  const Texture& texture = *scene.textures[index];
  if (texture.pixels.size() < static_cast<size_t>(texture.width) * texture.height * 4) return 1.0f;
  const float fu = u - std::floor(u), fv = v - std::floor(v);
  // The fraction can round up to 1.0 for a tiny negative u, which would index one past the last
  // column without the clamp.
  const int x = std::clamp(static_cast<int>(fu * texture.width), 0, texture.width - 1);
  const int y = std::clamp(static_cast<int>(fv * texture.height), 0, texture.height - 1);
  return texture.pixels[(static_cast<size_t>(y) * texture.width + x) * 4 + 3] / 255.0f;
}

bool Opaque(const RayScene& scene, const RayQuery& q, const RtInstance& instance, uint32_t tri, float b1, float b2,
            const glm::vec3& worldPoint) {
  if (instance.material >= scene.materials.size()) return true;
  const RtMaterial& m = scene.materials[instance.material];
  if (q.eyeRay && m.flags.z > 0.0f && glm::distance(worldPoint, q.eye) < m.flags.z) return false;
  if (q.anyHit && m.flags.w > 0.0f) return false;
  if (m.params.w < 0.5f) return true;
  float a = m.baseColor.a;
  if (m.params.z >= 0.0f) {
    const RtTriAttr& at = scene.attributes[tri];
    const float b0 = 1.0f - b1 - b2;
    // The corner weights are b0, b1 and b2; the three u values sit in n0.w, n2.w and uv.y, the
    // three v values in n1.w, uv.x and uv.z.
    const float u = at.n0.w * b0 + at.n2.w * b1 + at.uv.y * b2;
    const float v = at.n1.w * b0 + at.uv.x * b1 + at.uv.z * b2;
    a *= TextureAlpha(scene, m.params.z, u, v);
  }
  return m.params.w < 1.5f ? a >= m.emissive.w : a >= 0.5f;
}

}  // namespace

RayHit TraceRay(const RayScene& scene, const RayQuery& q) {
  RayHit best;
  // Starting at the query's limit lets one value serve as both range check and pruning bound; it
  // only shrinks as hits are accepted.
  best.t = q.maxDistance;
  if (scene.instanceCount == 0 || scene.tlasNodes.empty()) return RayHit{};
  const glm::vec3 worldInv = 1.0f / q.direction;
  uint32_t top[kStack];
  int topSize = 0;
  top[topSize++] = 0;
  bool done = false;
  while (topSize > 0 && !done) {
    const BvhNode& node = scene.tlasNodes[top[--topSize]];
    if (BoxDistance(node, q.origin, worldInv, best.t) >= 1e29f) continue;
    if (node.count == 0) {
      if (topSize + 2 > kStack) continue;  // deeper than the tracers walk
      top[topSize++] = node.leftFirst;
      top[topSize++] = node.leftFirst + 1;
      continue;
    }
    for (uint32_t k = node.leftFirst; k < node.leftFirst + node.count && !done; ++k) {
      const uint32_t instanceIndex = scene.tlasIndex[k];
      const RtInstance& instance = scene.instances[instanceIndex];
      // An empty tree's root is a leaf of no triangles that reads as an inner node.
      if (instance.triCount == 0) continue;
      const glm::vec3 o = glm::vec3(instance.worldToObject * glm::vec4(q.origin, 1.0f));
      // With w = 0 the translation is left out. The direction is deliberately not normalized: if
      // the matrix halves lengths, d halves too, so t stays the same as in world space and best.t
      // compares across instances.
      const glm::vec3 d = glm::vec3(instance.worldToObject * glm::vec4(q.direction, 0.0f));
      const glm::vec3 inv = 1.0f / d;
      uint32_t stack[kStack];
      int size = 0;
      stack[size++] = instance.blasRoot;
      while (size > 0 && !done) {
        const BvhNode& n = scene.blasNodes[stack[--size]];
        if (n.count == 0) {
          const float dl = BoxDistance(scene.blasNodes[n.leftFirst], o, inv, best.t);
          const float dr = BoxDistance(scene.blasNodes[n.leftFirst + 1], o, inv, best.t);
          const bool leftNearer = dl <= dr;
          const uint32_t nearChild = leftNearer ? n.leftFirst : n.leftFirst + 1;
          const float nearT = leftNearer ? dl : dr, farT = leftNearer ? dr : dl;
          // The far child is pushed first so that the near one is popped first and can shorten
          // best.t before the far subtree is opened.
          if (farT < 1e29f && size < kStack) stack[size++] = leftNearer ? n.leftFirst + 1 : n.leftFirst;
          if (nearT < 1e29f && size < kStack) stack[size++] = nearChild;
          continue;
        }
        for (uint32_t t = n.leftFirst; t < n.leftFirst + n.count; ++t) {
          const RtTri& tri = scene.triangles[t];
          const glm::vec3 e1(tri.e1), e2(tri.e2), v0(tri.v0);
          const glm::vec3 p = glm::cross(d, e2);
          const float det = glm::dot(e1, p);
          // The negated comparisons here and below also reject NaN; fabs accepts triangles from
          // both sides.
          if (!(std::fabs(det) >= 1e-12f)) continue;
          const glm::vec3 s = o - v0;
          const float u = glm::dot(s, p) / det;
          if (!(u >= 0.0f && u <= 1.0f)) continue;
          const glm::vec3 qv = glm::cross(s, e1);
          const float v = glm::dot(d, qv) / det;
          if (!(v >= 0.0f && u + v <= 1.0f)) continue;
          const float dist = glm::dot(e2, qv) / det;
          if (!(dist > 1e-4f && dist < best.t)) continue;
          // Opacity comes last because it may read a texture. A rejected hit leaves best.t alone,
          // so surfaces behind it can still be found.
          if (!Opaque(scene, q, instance, t, u, v, q.origin + q.direction * dist)) continue;
          best = RayHit{true, dist, instanceIndex, t, u, v};
          if (q.anyHit) {
            // The break leaves only the triangle loop; the flag stops the three loops around it.
            done = true;
            break;
          }
        }
      }
    }
  }
  // On a miss best.t still holds maxDistance, so a default record is returned instead.
  if (!best.hit) return RayHit{};
  return best;
}

}  // namespace qs
