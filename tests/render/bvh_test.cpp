// The tree builder on its own: the shapes the node format promises, its edge cases, the depth
// budget and non-finite boxes.
#include "render/Bvh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>

namespace qs {
namespace {

struct Boxes {
  std::vector<glm::vec3> lo, hi;
  void Add(glm::vec3 a, glm::vec3 b) { lo.push_back(a), hi.push_back(b); }
};

// Every leaf's box holds its primitives, every parent's its children, each primitive is in one leaf.
void ExpectWellFormed(const std::vector<BvhNode>& nodes, uint32_t root, const std::vector<uint32_t>& order,
                      const Boxes& boxes, uint32_t offset) {
  std::vector<int> seen(order.size(), 0);
  std::vector<uint32_t> stack{root};
  while (!stack.empty()) {
    const BvhNode& n = nodes[stack.back()];
    const uint32_t index = stack.back();
    stack.pop_back();
    if (n.count == 0 && !order.empty() && n.leftFirst > index) {
      for (uint32_t child : {n.leftFirst, n.leftFirst + 1}) {
        const bool empty = nodes[child].bmin.x > nodes[child].bmax.x;  // only non-finite boxes in it
        EXPECT_TRUE(empty || glm::all(glm::lessThanEqual(n.bmin, nodes[child].bmin)) &&
                    glm::all(glm::greaterThanEqual(n.bmax, nodes[child].bmax)));
        stack.push_back(child);
      }
      continue;
    }
    for (uint32_t k = n.leftFirst - offset; k < n.leftFirst - offset + n.count; ++k) {
      const uint32_t p = order[k];
      ++seen[k];
      const glm::vec3 lo = boxes.lo[p], hi = boxes.hi[p];
      if (!std::isfinite(lo.x + lo.y + lo.z + hi.x + hi.y + hi.z)) continue;  // joins no bounds
      EXPECT_TRUE(glm::all(glm::lessThanEqual(n.bmin, boxes.lo[p])) && glm::all(glm::greaterThanEqual(n.bmax, boxes.hi[p])));
    }
  }
  EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](int s) { return s == 1; }));
  std::vector<uint32_t> sorted = order;
  std::sort(sorted.begin(), sorted.end());
  for (uint32_t i = 0; i < sorted.size(); ++i) ASSERT_EQ(sorted[i], i);
}

TEST(Bvh, EdgeCasesOfTheBuilder) {
  {  // no primitives: one empty leaf
    std::vector<BvhNode> nodes;
    std::vector<uint32_t> order;
    const uint32_t root = BuildBvh(nodes, order, {}, {}, 4, 7);
    ASSERT_EQ(nodes.size(), 1u);
    EXPECT_EQ(root, 0u);
    EXPECT_EQ(nodes[0].count, 0u);
    EXPECT_EQ(nodes[0].bmin, glm::vec3(1e30f));
    EXPECT_EQ(nodes[0].bmax, glm::vec3(-1e30f));
  }
  struct Case {
    const char* what;
    int count;
    std::function<void(Boxes&, int)> make;
    size_t nodes;      // nodes in the tree
    uint32_t rootCount;  // the root's count (0: inner)
  } cases[] = {
      {"four primitives: one leaf", 4, [](Boxes& b, int i) { b.Add(glm::vec3(i * 3.0f), glm::vec3(i * 3.0f + 1)); }, 1, 4},
      {"20 with one centroid: one leaf", 20,
       [](Boxes& b, int i) { b.Add(glm::vec3(-1.0f - i), glm::vec3(1.0f + i)); }, 1, 20},
      {"16 on a line, no split pays: one leaf", 16,
       [](Boxes& b, int i) { b.Add(glm::vec3(float(i), 0, 0), glm::vec3(float(i), 0, 0)); }, 1, 16},
      {"17 on a line: split all the same", 17,
       [](Boxes& b, int i) { b.Add(glm::vec3(float(i), 0, 0), glm::vec3(float(i), 0, 0)); }, 0, 0},
  };
  for (const Case& c : cases) {
    Boxes boxes;
    for (int i = 0; i < c.count; ++i) c.make(boxes, i);
    std::vector<BvhNode> nodes(3);  // the tree goes after what is there
    std::vector<uint32_t> order;
    const uint32_t root = BuildBvh(nodes, order, boxes.lo, boxes.hi, 4, 100);
    EXPECT_EQ(root, 3u) << c.what;
    if (c.nodes) EXPECT_EQ(nodes.size() - 3, c.nodes) << c.what;
    else EXPECT_GT(nodes.size() - 3, 1u) << c.what;
    EXPECT_EQ(nodes[root].count, c.rootCount) << c.what;
    ExpectWellFormed(nodes, root, order, boxes, 100);
  }
}

TEST(Bvh, SkewedInputStaysWithinTheTracersStacks) {
  // Centroids that run geometrically: each split peels off the far end, so unbounded the tree
  // grows past what a 32-entry stack walks.
  Boxes boxes;
  for (int i = 0; i < 100000; ++i) {
    const float x = std::exp(static_cast<float>(i) * 50.0f / 100000.0f);  // 1 to 5e21: 34 levels unbounded
    boxes.Add(glm::vec3(x - 1, -1, -1), glm::vec3(x + 1, 1, 1));
  }
  std::vector<BvhNode> nodes;
  std::vector<uint32_t> order;
  const uint32_t root = BuildBvh(nodes, order, boxes.lo, boxes.hi, 4, 0);
  EXPECT_LE(BvhDepth(nodes, root), kMaxBvhLevels);
  ExpectWellFormed(nodes, root, order, boxes, 0);
}

TEST(Bvh, NonFiniteBoxesJoinNoBounds) {
  Boxes boxes;
  std::mt19937 random(3);
  std::uniform_real_distribution<float> place(-10, 10);
  for (int i = 0; i < 500; ++i) {
    const glm::vec3 p(place(random), place(random), place(random));
    boxes.Add(p, p + glm::vec3(0.1f));
  }
  const float nan = std::nanf(""), inf = INFINITY;
  boxes.lo[17] = glm::vec3(nan, 0, 0);
  boxes.hi[42] = glm::vec3(0, inf, 0);
  boxes.lo[99] = glm::vec3(-inf);
  std::vector<BvhNode> nodes;
  std::vector<uint32_t> order;
  const uint32_t root = BuildBvh(nodes, order, boxes.lo, boxes.hi, 4, 0);
  for (const BvhNode& n : nodes) {
    EXPECT_TRUE(std::isfinite(n.bmin.x) && std::isfinite(n.bmax.y) && std::isfinite(n.bmin.z));
    EXPECT_LE(std::fabs(n.bmax.x), 20.0f);
  }
  ExpectWellFormed(nodes, root, order, boxes, 0);
}

}  // namespace
}  // namespace qs
