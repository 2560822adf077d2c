// The binned SAH builder: 12 bins on each of three axes, an explicit task stack and in-place
// partitioning of one index list. Two guards the plain algorithm lacks: a depth budget (past it,
// median splits by count keep the tree within the tracers' stacks) and non-finite boxes, which
// join no bounds and fall into a clamped bin instead of an undefined one.
#include "render/Bvh.h"

#include <algorithm>
#include <cmath>

namespace qs {
namespace {

constexpr int kBins = 12;
constexpr float kBig = 1e30f;

// Starts inside out, which stands for empty: growing another box by an empty one changes nothing,
// and HalfArea clamps its extents to 0.
struct Box {
  glm::vec3 min{kBig};
  glm::vec3 max{-kBig};
  void Grow(const glm::vec3& lo, const glm::vec3& hi) {
    min = glm::min(min, lo);
    max = glm::max(max, hi);
  }
  void Grow(const glm::vec3& p) { Grow(p, p); }
};

bool Finite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Levels a median split needs below a node of c primitives, the node included.
int MedianLevels(uint32_t c, int leafSize) {
  int levels = 1;
  // Rounding up follows the larger half: 100 primitives with leafSize 4 go 50, 25, 13, 7, 4, which
  // makes 6 levels. leafSize must be at least 1, or the count would stick at 1 and the loop never
  // end.
  while (c > static_cast<uint32_t>(leafSize)) {
    c = (c + 1) / 2;
    ++levels;
  }
  return levels;
}

struct Task {
  uint32_t node, first, count;
  int level;  // 1 for the root
};

}  // namespace

// Half a box's surface, enough for comparing costs because the factor 2 cancels: a 2 x 3 x 4 box
// gives 6 + 12 + 8 = 26.
float HalfArea(const glm::vec3& bmin, const glm::vec3& bmax) {
  const glm::vec3 d = glm::max(bmax - bmin, glm::vec3(0.0f));
  return d.x * d.y + d.y * d.z + d.x * d.z;
}

// Each task owns one range of order. It becomes a leaf, or its range is partitioned in place and
// the two parts become new tasks, so no range overlaps another. With no primitives the root is a
// leaf with count 0.
uint32_t BuildBvh(std::vector<BvhNode>& nodes, std::vector<uint32_t>& order, const std::vector<glm::vec3>& minima,
                  const std::vector<glm::vec3>& maxima, int leafSize, uint32_t firstOffset) {
  const uint32_t n = static_cast<uint32_t>(std::min(minima.size(), maxima.size()));
  order.resize(n);
  std::vector<glm::vec3> centroids(n);
  std::vector<uint8_t> finite(n);
  for (uint32_t i = 0; i < n; ++i) {
    order[i] = i;
    centroids[i] = (minima[i] + maxima[i]) * 0.5f;
    finite[i] = Finite(minima[i]) && Finite(maxima[i]);
  }
  const uint32_t root = static_cast<uint32_t>(nodes.size());
  nodes.push_back(BvhNode{});
  std::vector<Task> stack{{root, 0, n, 1}};
  while (!stack.empty()) {
    const Task task = stack.back();
    stack.pop_back();
    Box bounds, centres;
    for (uint32_t i = task.first; i < task.first + task.count; ++i) {
      const uint32_t p = order[i];
      if (!finite[p]) continue;
      bounds.Grow(minima[p], maxima[p]);
      centres.Grow(centroids[p]);
    }
    // Nodes are reached by index, since growing the vector may move them.
    auto makeLeaf = [&] { nodes[task.node] = BvhNode{bounds.min, firstOffset + task.first, bounds.max, task.count}; };
    const uint32_t c = task.count;
    if (c <= static_cast<uint32_t>(leafSize)) {
      makeLeaf();
      continue;
    }

    float bestCost = kBig;
    int bestAxis = -1, bestSplit = 0;
    float binScale[3] = {0, 0, 0};
    for (int axis = 0; axis < 3; ++axis) {
      const float extent = centres.max[axis] - centres.min[axis];
      // Also skips the axis when no primitive in the range is finite, as centres is then still
      // inside out and the extent negative.
      if (!(extent >= 1e-6f)) continue;
      binScale[axis] = kBins / extent;
      uint32_t counts[kBins] = {};
      Box boxes[kBins];
      for (uint32_t i = task.first; i < task.first + c; ++i) {
        const uint32_t p = order[i];
        float f = (centroids[p][axis] - centres.min[axis]) * binScale[axis];
        // The negated test sends NaN to bin 0. The upper clamp is needed for the furthest
        // centroid: extent 6 gives scale 2, so offset 6 gives 12, which goes to bin 11.
        const int b = !(f >= 0.0f) ? 0 : f >= kBins - 1 ? kBins - 1 : static_cast<int>(f);
        ++counts[b];
        if (finite[p]) boxes[b].Grow(minima[p], maxima[p]);
      }
      // Split s puts bins 0 to s on the left and the rest on the right, so 12 bins offer 11
      // splits.
      for (int s = 0; s < kBins - 1; ++s) {
        Box left, right;
        uint32_t nl = 0, nr = 0;
        for (int b = 0; b <= s; ++b) nl += counts[b], left.Grow(boxes[b].min, boxes[b].max);
        for (int b = s + 1; b < kBins; ++b) nr += counts[b], right.Grow(boxes[b].min, boxes[b].max);
        if (nl == 0 || nr == 0) continue;
        const float cost = nl * HalfArea(left.min, left.max) + nr * HalfArea(right.min, right.max);
        if (cost < bestCost) bestCost = cost, bestAxis = axis, bestSplit = s;
      }
    }
    // Staying whole is priced in the same unit, count times half area. A larger range is split
    // even when that doesn't pay, which bounds leaf size as long as some split was found.
    if (bestAxis < 0 || (c * HalfArea(bounds.min, bounds.max) <= bestCost && c <= 4u * leafSize)) {
      makeLeaf();
      continue;
    }

    uint32_t m = 0;
    // An uneven split may only go ahead while even its worst child fits in the levels left.
    if (task.level + MedianLevels(c - 1, leafSize) <= kMaxBvhLevels) {
      // Must match the binning above exactly, or the partition would disagree with the counts that
      // chose the split.
      auto binOf = [&](uint32_t p) {
        const float f = (centroids[p][bestAxis] - centres.min[bestAxis]) * binScale[bestAxis];
        return !(f >= 0.0f) ? 0 : f >= kBins - 1 ? kBins - 1 : static_cast<int>(f);
      };
      uint32_t front = task.first, back = task.first + c;
      // Everything before front belongs left and everything from back on belongs right. When the
      // last unsettled entry belongs right, the loop stops with front on the boundary.
      while (front < back) {
        if (binOf(order[front]) <= bestSplit) {
          ++front;
          continue;
        }
        while (back > front + 1 && binOf(order[back - 1]) > bestSplit) --back;
        if (back <= front + 1) break;
        std::swap(order[front], order[back - 1]);
        --back;
        ++front;
      }
      m = front - task.first;
      // An empty side would hand a child its parent's whole range again, so halve the range
      // instead.
      if (m == 0 || m == c) m = c / 2;
    } else {
      // Out of depth budget: halve by count along the widest centroid axis.
      int axis = 0;
      const glm::vec3 ext = centres.max - centres.min;
      if (ext.y > ext[axis]) axis = 1;
      if (ext.z > ext[axis]) axis = 2;
      m = c / 2;
      std::nth_element(order.begin() + task.first, order.begin() + task.first + m, order.begin() + task.first + c,
                       [&](uint32_t a, uint32_t b) {
                         // NaN would break the strict ordering nth_element relies on, so
                         // non-finite centroids sort as very large.
                         const float ca = std::isfinite(centroids[a][axis]) ? centroids[a][axis] : kBig;
                         const float cb = std::isfinite(centroids[b][axis]) ? centroids[b][axis] : kBig;
                         return ca < cb;
                       });
    }
    const uint32_t left = static_cast<uint32_t>(nodes.size());
    // The children are added as a pair because a node stores just the left index and the right is
    // implied as the next one.
    nodes.push_back(BvhNode{});
    nodes.push_back(BvhNode{});
    nodes[task.node] = BvhNode{bounds.min, left, bounds.max, 0};
    stack.push_back({left, task.first, m, task.level + 1});
    stack.push_back({left + 1, task.first + m, c - m, task.level + 1});
  }
  return root;
}

int BvhDepth(const std::vector<BvhNode>& nodes, uint32_t root) {
  int deepest = 0;
  std::vector<std::pair<uint32_t, int>> stack{{root, 1}};
  while (!stack.empty()) {
    const auto [node, level] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, level);
    // An empty leaf also has count 0, so the index checks decide too. Children are appended after
    // their parent, and requiring a larger index keeps the walk from looping.
    if (nodes[node].count == 0 && nodes[node].leftFirst != 0 && nodes[node].leftFirst + 1 < nodes.size() &&
        nodes[node].leftFirst > node) {
      stack.push_back({nodes[node].leftFirst, level + 1});
      stack.push_back({nodes[node].leftFirst + 1, level + 1});
    }
  }
  return deepest;
}

}  // namespace qs
