// Deforming geometry for the ray tracers: morphed, cloth and skinned vertices put into world space,
// and hair traced as two crossed ribbons along at most about 4,000 of its segments.
#include "render/RayScene.h"

#include "anim/AnimComponents.h"
#include "physics/SoftBodyComponents.h"
#include "render/Mesh.h"
#include "scene/ChangeStamp.h"
#include "scene/SceneComponents.h"

#include <glm/geometric.hpp>
#include <glm/mat3x3.hpp>

#include <cmath>

namespace qs {
namespace {

uint64_t MixWord(uint64_t state, uint64_t word) { return (state ^ word) * kChangeStampPrime; }
// Rounding to 1/10000 hides tiny changes: 0.12341 and 0.12344 both mix in as 1234.
uint64_t MixScaled(uint64_t state, float x) {
  return MixWord(state, static_cast<uint64_t>(std::llround(static_cast<double>(x) * 10000.0)));
}

// A zero vector comes back unchanged instead of being divided by zero.
glm::vec3 Normalised(const glm::vec3& v) {
  const float length = glm::length(v);
  return length > 0.0f ? v / length : v;
}

}  // namespace

// Puts the vertices into world space in the scratch lists, then lets BuildCachedBlas refit or
// rebuild the tree. On the way it feeds the morph or cloth hash, which ContentHash reads later.
BlasInfo RayScene::BuildDynamicBlas(const DynamicItem& item) {
  const Source& source = m_sources[item.source];
  const MeshPrimitive& primitive = source.renderer->primitives[item.primitive];
  const Mesh& mesh = *primitive.first;
  if (source.kind == Source::Hair) return BuildHairBlas(*source.groom, mesh, item.key);

  const size_t count = mesh.vertices.size();
  m_positions.resize(count);
  m_normals.resize(count);
  int index[8];
  float weight[8];
  int chosen = 0;
  // Two records per vertex and target: a position delta, then a normal delta. Three targets of 100
  // vertices need 600 records; with fewer, chosen stays 0 and the mesh is used unmorphed.
  const size_t morphRecords = static_cast<size_t>(std::max(mesh.morph_target_count, 0)) * count * 2;
  if (source.morph && mesh.morph_target_count >= 1 && !mesh.morph_deltas.empty() &&
      mesh.morph_deltas.size() >= morphRecords) {
    chosen = source.morph->Strongest(mesh.morph_target_count, index, weight);
    for (int i = 0; i < chosen; ++i) {
      m_morphHash = MixWord(m_morphHash, static_cast<uint64_t>(static_cast<uint32_t>(index[i])));
      m_morphHash = MixWord(m_morphHash, static_cast<uint64_t>(std::llround(static_cast<double>(weight[i]) * 10000.0)));
    }
  }
  auto morphed = [&](size_t v, glm::vec3& p, glm::vec3& n) {
    p = mesh.vertices[v].position;
    n = mesh.vertices[v].normal;
    for (int i = 0; i < chosen; ++i) {
      // Target 2, vertex 5 of 100 gives (200 + 5) * 2 = 410 for the position delta and 411 for the
      // normal's.
      const size_t record = (static_cast<size_t>(index[i]) * count + v) * 2;
      p += weight[i] * glm::vec3(mesh.morph_deltas[record]);
      n += weight[i] * glm::vec3(mesh.morph_deltas[record + 1]);
    }
  };

  uint32_t* counter = &rt_skinned_built;
  if (source.kind == Source::Morphed || source.kind == Source::Cloth) {
    const glm::mat4& m = source.transform;
    // The inverse transpose keeps normals perpendicular to the surface under uneven scaling; their
    // length is left as it comes out.
    const glm::mat3 normalMatrix = glm::transpose(glm::inverse(glm::mat3(m)));
    for (size_t v = 0; v < count; ++v) {
      glm::vec3 p = mesh.vertices[v].position, n = mesh.vertices[v].normal;
      if (source.kind == Source::Morphed) morphed(v, p, n);
      m_positions[v] = glm::vec3(m * glm::vec4(p, 1.0f));
      m_normals[v] = normalMatrix * n;
    }
    if (source.kind == Source::Morphed) {
      // The instance of a world-space tree has an identity matrix, so the entity's movement
      // reaches the change hash through these values.
      for (int c = 0; c < 4; ++c)
        for (int r = 0; r < 4; ++r) m_morphHash = MixScaled(m_morphHash, m[c][r]);
      counter = &rt_morph_built;
    } else {
      for (size_t v = 0; v < count; ++v)
        for (int k = 0; k < 3; ++k) m_clothHash = MixScaled(m_clothHash, m_positions[v][k]);
      counter = &rt_cloth_built;
    }
  } else {
    const std::vector<glm::mat4>& joints = source.joints;
    for (size_t v = 0; v < count; ++v) {
      glm::vec3 p, n;
      morphed(v, p, n);
      glm::mat4 blend(0.0f);
      float sum = 0.0f;
      for (int k = 0; k < 4; ++k) {
        const float w = mesh.vertices[v].weights[k];
        const float j = mesh.vertices[v].joints[k];
        // The negated tests also reject NaN, and they come before the cast so that the joint
        // number is in range.
        if (!(w > 0.0f) || !(j >= 0.0f) || !(j < static_cast<float>(joints.size()))) continue;
        const glm::mat4& joint = joints[static_cast<size_t>(j)];
        for (int c = 0; c < 4; ++c) blend[c] += w * glm::vec4(glm::vec3(joint[c]), 0.0f);
        sum += w;
      }
      // A vertex with no usable weight follows joint 0, which exists because an entity becomes a
      // skinned source only with a non-empty joint list.
      if (!(sum > 0.0f)) blend = joints[0];
      blend[0].w = blend[1].w = blend[2].w = 0.0f;
      blend[3].w = 1.0f;  // the bottom row is not blended
      m_positions[v] = glm::vec3(blend * glm::vec4(p, 1.0f));
      m_normals[v] = glm::mat3(blend) * n;
    }
  }
  return BuildCachedBlas(item.key, primitive.first.get(), primitive.first, mesh.indices, m_positions, m_normals,
                         &mesh.vertices, *counter);
}

// Recovers the strands from the render mesh's indices, takes every stride-th one and builds its
// ribbons from the groom's points, which are used as world positions.
BlasInfo RayScene::BuildHairBlas(const HairGroom& groom, const Mesh& renderMesh, uint64_t key) {
  const std::vector<glm::vec3>& points = groom.points;
  struct Run {
    uint32_t first, count;
  };
  std::vector<Run> runs;
  uint32_t segments = 0;
  const std::vector<uint32_t>& indices = renderMesh.indices;
  // Six indices make one segment, and the first of them halved is the segment's starting point, so
  // the render mesh must hold two vertices per point in point order.
  for (size_t g = 0; g + 6 <= indices.size(); g += 6) {
    const uint32_t b = indices[g] / 2;
    if (!(static_cast<size_t>(b) + 1 < points.size())) continue;
    // A segment that starts at the run's last point extends it: a run of points 10 and 11 followed
    // by b = 11 becomes 10 to 12.
    if (!runs.empty() && runs.back().first + runs.back().count == b + 1) ++runs.back().count;
    else runs.push_back({b, 2});
    ++segments;
  }
  // Rounds up: 10,000 segments give a stride of 3. The ribbons then widen by the square root,
  // about 1.73, which makes up for part of the lost coverage.
  const uint32_t stride = std::max(1u, (segments + 3999) / 4000);
  const float widthScale = std::sqrt(static_cast<float>(stride));
  glm::vec3 centroid(0.0f);
  for (const glm::vec3& p : points) centroid += p;
  centroid /= static_cast<float>(std::max<size_t>(1, points.size()));

  m_hairPositions.clear();
  m_hairNormals.clear();
  m_hairIndices.clear();
  for (size_t r = 0; r < runs.size(); r += stride) {
    const uint32_t n = runs[r].count;
    if (n < 1) continue;
    const uint32_t firstVertex = static_cast<uint32_t>(m_hairPositions.size());
    glm::vec3 side(0.0f);
    for (uint32_t i = 0; i < n; ++i) {
      const glm::vec3& P = points[runs[r].first + i];
      // The direction runs from the previous point to the next, clamped to the point itself at the
      // strand's ends.
      const glm::vec3 diff = points[runs[r].first + std::min(i + 1, n - 1)] - points[runs[r].first + (i > 0 ? i - 1 : 0)];
      const glm::vec3 tangent = glm::length(diff) > 1e-9f ? glm::normalize(diff) : glm::vec3(0, -1, 0);
      // Carrying the last side vector along and removing its part along the tangent keeps the
      // ribbon from twisting between points. The first point, or a side that collapses, takes a
      // fresh axis that isn't nearly parallel to the tangent.
      side -= tangent * glm::dot(side, tangent);
      if (glm::dot(side, side) < 1e-8f) {
        const glm::vec3 up = std::fabs(tangent.y) < 0.9f ? glm::vec3(0, 1, 0) : glm::vec3(1, 0, 0);
        side = glm::cross(tangent, up);
      }
      side = Normalised(side);
      const glm::vec3 binormal = Normalised(glm::cross(tangent, side));
      const float t = n < 2 ? 0.0f : static_cast<float>(i) / static_cast<float>(n - 1);
      // Full width at the root, narrowing to the tip fraction: with width 0.002, tip 0.2 and t =
      // 0.5 the half width is 0.6 * 0.001 = 0.0006 before widthScale.
      const float halfWidth = (t * groom.tip + (1.0f - t)) * (groom.width * 0.5f) * widthScale;
      glm::vec3 normalA = binormal, normalB = side;
      const glm::vec3 d = P - centroid;
      if (glm::dot(d, d) > 1e-12f) {
        const glm::vec3 out = glm::normalize(d);
        // Facing normals are flipped away from the groom's centre before blending, so both ribbons
        // shade as part of the outer hair surface.
        const glm::vec3 b = glm::dot(binormal, d) < 0.0f ? -binormal : binormal;
        const glm::vec3 s = glm::dot(side, d) < 0.0f ? -side : side;
        normalA = Normalised(out * 0.6f + b * 0.4f);
        normalB = Normalised(out * 0.6f + s * 0.4f);
      }
      // Four vertices a point: the first pair spans the ribbon along side, the second the one
      // along binormal. The index pattern below depends on this order.
      m_hairPositions.insert(m_hairPositions.end(),
                             {P - halfWidth * side, P + halfWidth * side, P - halfWidth * binormal, P + halfWidth * binormal});
      m_hairNormals.insert(m_hairNormals.end(), {normalA, normalA, normalB, normalB});
    }
    for (uint32_t j = 0; j + 1 < n; ++j) {
      const uint32_t g = firstVertex + 4 * j;
      m_hairIndices.insert(m_hairIndices.end(),
                           {g, g + 4, g + 1, g + 1, g + 4, g + 5, g + 2, g + 6, g + 3, g + 3, g + 6, g + 7});
    }
  }
  // The empty life means the groom is recognised by its address; a changed triangle count still
  // forces a rebuild.
  return BuildCachedBlas(key, &groom, {}, m_hairIndices, m_hairPositions, m_hairNormals, nullptr, rt_hair_built);
}

}  // namespace qs
