// The decals of one frame packed for the lit shaders of both renderers (decals.glsl): their
// records, and a 16 x 9 x 24 grid of view clusters (logarithmic depth slices) each listing up to
// 32 of the decals that may touch it, so a pixel walks only its cluster's short list.
//
//   grid.Build(scene, view, slopes, offsets, near, far, slotOf, normalMaps);   // once a frame
//   upload grid.Records() (binding "Decals") and grid.Lists() ("DecalLists"), and
//   (near, slice scale, decals in view, normal maps) as the grid constant
//
// Main thread, inside the renderer's frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <memory>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec4.hpp>

namespace qs {

class Scene;
struct Texture;

// One decal as decals.glsl reads it (nine vec4s; the slots as integer bits).
struct GpuDecal {
  glm::mat4 toLocal;    // world to the decal's box [-1, 1]^3, projected along its +Y
  glm::vec4 color;      // tint x base colour; opacity x base alpha x age fade
  glm::vec4 tangent;    // the picture's +u in the world; w the normal map strength
  glm::vec4 bitangent;  // the picture's +v in the world; w roughness, -1 to keep the surface's
  glm::ivec4 tex;       // slots of base colour, normal map, metallic-roughness (-1 none), 0
  glm::vec4 params;     // angle fade start, metallic (-1 to keep the surface's), 0, 0
};
static_assert(sizeof(GpuDecal) == 144);
static_assert(offsetof(GpuDecal, color) == 64 && offsetof(GpuDecal, tangent) == 80 &&
              offsetof(GpuDecal, bitangent) == 96 && offsetof(GpuDecal, tex) == 112 &&
              offsetof(GpuDecal, params) == 128);

class DecalGrid {
 public:
  static constexpr int kColumns = 16, kRows = 9, kSlices = 24;
  static constexpr int kClusters = kColumns * kRows * kSlices;  // 3456
  static constexpr uint32_t kListStart = 2 * kClusters;         // 6912: the (first, count) pairs come first
  static constexpr size_t kMaxDecals = 2048;
  static constexpr uint32_t kMaxPerCluster = 32;

  // A texture's slot in the renderer's pictures; -1 for none.
  using TextureSlot = std::function<int32_t(const std::shared_ptr<Texture>&)>;

  // Rebuilds the frame's records and lists from the scene's visible decals. view: world to view
  // (looking down -Z); the view's half width at depth d is d slopes.x + offsets.x, its half height
  // d slopes.y + offsets.y. Decals beyond 2048, faded out, out of the depth range or with a world
  // matrix that can't be inverted are left out; an empty frame gets one placeholder record.
  void Build(Scene& scene, const glm::mat4& view, glm::vec2 slopes, glm::vec2 offsets, float near, float far,
             const TextureSlot& textureSlot, bool normalMaps);

  // The records (1 for an empty frame: the placeholder).
  size_t Count() const { return m_records.size(); }
  const std::vector<GpuDecal>& Records() const { return m_records; }
  const std::vector<uint32_t>& Lists() const { return m_lists; }
  float DecalsInView() const { return m_inView; }
  float Near() const { return m_near; }
  float SliceScale() const { return m_sliceScale; }

  // The cluster of a column (left to right), row (bottom to top) and slice (near to far).
  static constexpr uint32_t ClusterIndex(int column, int row, int slice) {
    return static_cast<uint32_t>(column + kColumns * row + kColumns * kRows * slice);
  }

 private:
  std::vector<GpuDecal> m_records;
  std::vector<uint32_t> m_lists;
  std::vector<std::pair<uint32_t, uint32_t>> m_pairs;  // (cluster, record) in the order added
  float m_inView = 0.0f;
  float m_near = 0.05f;
  float m_sliceScale = 0.0f;
};

}  // namespace qs
