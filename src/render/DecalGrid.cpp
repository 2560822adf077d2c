// The clustered decal grid.
#include "render/DecalGrid.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/matrix.hpp>

#include "render/Material.h"
#include "scene/Scene.h"

namespace qs {

namespace {

// One NaN or infinity anywhere in the matrix rejects it.
bool AllFinite(const glm::mat4& m) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r)
      if (!std::isfinite(m[c][r])) return false;
  return true;
}

// The clamp comes before the cast because converting a float beyond int's range is undefined.
int Floor(float v) { return static_cast<int>(std::floor(std::clamp(v, -1e6f, 1e6f))); }

// A lifetime of 0 or less never fades. Otherwise opacity falls over the last `fade` seconds:
// lifetime 10, fade 2 and age 9 give 0.5. The 0.001 floor avoids dividing by zero.
float AgeFade(const Decal& decal) {
  if (decal.lifetime <= 0.0f) return 1.0f;
  return std::clamp((decal.lifetime - decal.age) / std::max(0.001f, decal.fade), 0.0f, 1.0f);
}

}  // namespace

// Works in two stages: each surviving decal becomes a record plus one (cluster, record) pair per
// cluster it may touch, then the pairs are packed into m_lists as per-cluster offsets, counts and
// record indices.
void DecalGrid::Build(Scene& scene, const glm::mat4& view, glm::vec2 slopes, glm::vec2 offsets, float near,
                      float far, const TextureSlot& textureSlot, bool normalMaps) {
  const float nearClamped = std::max(0.05f, near);
  const float farClamped = std::max(2.0f * nearClamped, far);
  m_near = nearClamped;
  // Slices are spaced by the logarithm of depth, so each spans the same ratio of far to near and
  // close slices are thinner. Keeping far at twice near or more keeps the logarithm positive.
  m_sliceScale = static_cast<float>(kSlices) / std::log(farClamped / nearClamped);
  m_records.clear();
  m_pairs.clear();
  // glm stores columns first, so a row of the view matrix is gathered across all four columns.
  const glm::vec4 row0(view[0][0], view[1][0], view[2][0], view[3][0]);
  const glm::vec4 row1(view[0][1], view[1][1], view[2][1], view[3][1]);
  const glm::vec4 row2(view[0][2], view[1][2], view[2][2], view[3][2]);
  auto slot = [&](const std::shared_ptr<Texture>& texture) { return texture ? textureSlot(texture) : -1; };
  auto sliceOf = [&](float depth) {
    return std::clamp(Floor(std::log(std::max(nearClamped, depth) / nearClamped) * m_sliceScale), 0, kSlices - 1);
  };

  scene.registry.View<Decal, WorldTransform>().Each([&](Decal& decal, WorldTransform& placed) {
    if (!decal.visible || !decal.material || m_records.size() >= kMaxDecals) return;
    const Material& material = *decal.material;
    const float alpha = decal.color.a * material.base_color.a * AgeFade(decal);
    if (!(alpha > 0.0f)) return;
    const glm::mat4& world = placed.world;
    // A singular or non-finite box would give a NaN toLocal, which passes the shader's box test.
    const glm::mat4 toLocal = glm::inverse(world);
    if (!AllFinite(world) || !AllFinite(toLocal) || !std::isfinite(glm::determinant(world)) ||
        glm::determinant(world) == 0.0f)
      return;

    const glm::vec4 centre(glm::vec3(world[3]), world[3][3]);
    // A bounding sphere from the box's three axes: perpendicular axes of length 3, 4 and 12 give
    // radius 13. It stays the same however the box is turned.
    const float radius = std::sqrt(glm::dot(glm::vec3(world[0]), glm::vec3(world[0])) +
                                   glm::dot(glm::vec3(world[1]), glm::vec3(world[1])) +
                                   glm::dot(glm::vec3(world[2]), glm::vec3(world[2])));
    // View space looks down negative z, so the sign is flipped to make depth positive in front of
    // the camera.
    const float depth = -glm::dot(row2, centre);
    if (depth + radius < nearClamped || depth - radius > farClamped || !(radius > 0.0f)) return;

    const float x = glm::dot(row0, centre), y = glm::dot(row1, centre);
    int bottom = kRows, top = -1, left = kColumns, right = -1;
    // The view's half size changes linearly with depth, so the sphere's extent is projected at
    // both its nearest and farthest depth and the union is kept. The bounds start inverted, so the
    // first pass replaces them.
    for (float d : {std::max(nearClamped, depth - radius), std::min(farClamped, depth + radius)}) {
      const float hy = d * slopes.y + offsets.y, hx = d * slopes.x + offsets.x;
      // Maps -hy..hy to the rows: v = 0 falls in the middle, and anything outside the view clamps
      // to an edge row.
      auto rowAt = [&](float v) { return std::clamp(Floor((v / hy * 0.5f + 0.5f) * kRows), 0, kRows - 1); };
      auto columnAt = [&](float v) { return std::clamp(Floor((v / hx * 0.5f + 0.5f) * kColumns), 0, kColumns - 1); };
      bottom = std::min(bottom, rowAt(y - radius));
      top = std::max(top, rowAt(y + radius));
      left = std::min(left, columnAt(x - radius));
      right = std::max(right, columnAt(x + radius));
    }
    const int firstSlice = sliceOf(depth - radius);
    const int lastSlice = sliceOf(std::min(farClamped, depth + radius));
    // The index the record will get when pushed below; no early return may come between this and
    // push_back, or the pairs would point at the wrong record.
    const uint32_t index = static_cast<uint32_t>(m_records.size());
    for (int slice = firstSlice; slice <= lastSlice; ++slice)
      for (int r = bottom; r <= top; ++r)
        for (int c = left; c <= right; ++c) m_pairs.emplace_back(ClusterIndex(c, r, slice), index);

    GpuDecal record;
    record.toLocal = toLocal;
    record.color = glm::vec4(glm::vec3(decal.color) * glm::vec3(material.base_color), alpha);
    record.tangent = glm::vec4(glm::normalize(glm::vec3(world[0])), material.normal_scale);
    // A roughness of -1, like the -1 metallic and texture slots below, marks a decal that leaves
    // the surface properties alone.
    record.bitangent = glm::vec4(-glm::normalize(glm::vec3(world[2])), decal.surface ? material.roughness : -1.0f);
    record.tex = glm::ivec4(slot(material.base_color_texture), normalMaps ? slot(material.normal_texture) : -1,
                            decal.surface ? slot(material.metallic_roughness_texture) : -1, 0);
    record.params = glm::vec4(decal.angle, decal.surface ? material.metallic : -1.0f, 0.0f, 0.0f);
    m_records.push_back(record);
  });

  // Taken before the placeholder is added, so an empty view reports 0 while m_records still has
  // one element.
  m_inView = static_cast<float>(m_records.size());
  if (m_records.empty()) {
    GpuDecal placeholder{};
    placeholder.toLocal = glm::mat4(1.0f);
    placeholder.tex = glm::ivec4(-1, -1, -1, 0);
    m_records.push_back(placeholder);
  }

  // The list opens with two words per cluster, offset then count; this pass fills in the counts.
  m_lists.assign(kListStart, 0u);
  for (const auto& [cluster, record] : m_pairs) ++m_lists[2 * cluster + 1];
  uint32_t offset = kListStart;
  for (uint32_t c = 0; c < static_cast<uint32_t>(kClusters); ++c) {
    // Capping before the running sum reserves room only for indices that will be written. Counts
    // 2, 0 and 3 give offsets kListStart, +2 and +2.
    m_lists[2 * c + 1] = std::min(m_lists[2 * c + 1], kMaxPerCluster);
    m_lists[2 * c] = offset;
    offset += m_lists[2 * c + 1];
  }
  m_lists.resize(offset + 1, 0u);
  std::vector<uint32_t> cursor(kClusters, 0u);
  for (const auto& [cluster, record] : m_pairs) {
    // Pairs were added in record order, so a full cluster keeps its earliest decals and drops the
    // later ones. The same capped count bounds the write, which keeps it out of the next cluster's
    // range.
    if (cursor[cluster] >= m_lists[2 * cluster + 1]) continue;
    m_lists[m_lists[2 * cluster] + cursor[cluster]++] = record;
  }
}

}  // namespace qs
