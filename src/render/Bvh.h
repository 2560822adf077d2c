// The one tree builder of the ray-tracing scene: a binned surface-area-heuristic BVH over boxes,
// written straight into the GPU node format that both renderers' tracers walk.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/common.hpp>
#include <glm/vec3.hpp>

namespace qs {

// One node, 32 bytes as the shaders read it: an inner node's leftFirst is its left child (the right
// is leftFirst + 1), a leaf's is its first primitive; count is 0 for an inner node.
struct BvhNode {
  glm::vec3 bmin{0.0f};
  uint32_t leftFirst = 0;
  glm::vec3 bmax{0.0f};
  uint32_t count = 0;
};
static_assert(sizeof(BvhNode) == 32, "the node layout is shared with the shaders");
static_assert(offsetof(BvhNode, leftFirst) == 12 && offsetof(BvhNode, bmax) == 16 && offsetof(BvhNode, count) == 28);

// The deepest tree the tracers' 32-entry stacks can walk.
constexpr int kMaxBvhLevels = 31;

// Appends a tree over the primitives' boxes to `nodes` and returns its root. `order` gets the
// primitive indices in leaf order; a leaf stores firstOffset + its first position in `order`.
// Leaves hold up to leafSize primitives (up to 4 x leafSize when splitting doesn't pay, any number
// when their centres coincide). Trees stay within kMaxBvhLevels levels; boxes with a non-finite
// corner join no node's bounds.
uint32_t BuildBvh(std::vector<BvhNode>& nodes, std::vector<uint32_t>& order, const std::vector<glm::vec3>& minima,
                  const std::vector<glm::vec3>& maxima, int leafSize, uint32_t firstOffset);

// dx*dy + dy*dz + dx*dz, each extent clamped at 0.
float HalfArea(const glm::vec3& bmin, const glm::vec3& bmax);

// The number of levels of the tree under the root (1 for a single leaf).
int BvhDepth(const std::vector<BvhNode>& nodes, uint32_t root);

}  // namespace qs
