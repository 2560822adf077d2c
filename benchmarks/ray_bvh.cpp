// The tree builder against a plain median split and against no tree, on a level-like soup of
// triangles: build time, the surface-area cost of the trees, and rays per second through the same
// walk (the scene's CPU trace). The figures to read are the ratios within one run.
#include "render/Bvh.h"
#include "render/RayScene.h"
#include "render/RayTrace.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>

namespace {

using namespace qs;

// lo and hi hold one box per triangle: triangle t has corners 3t to 3t + 2 and the box lo[t],
// hi[t].
struct Soup {
  std::vector<glm::vec3> corners;  // three per triangle
  std::vector<glm::vec3> lo, hi;
};

// A floor grid and dense clusters, as in a level.
Soup MakeSoup(int triangles) {
  // A fixed seed, so the builders are compared on the same triangles.
  Soup s;
  std::mt19937 random(17);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  for (int z = 0; z < 100; ++z)
    for (int x = 0; x < 100; ++x) {
      // 100 x 100 cells of 2 m make 20,000 floor triangles from -100 to 100.
      const glm::vec3 a(x * 2.0f - 100, 0, z * 2.0f - 100);
      s.corners.insert(s.corners.end(), {a, a + glm::vec3(2, 0, 0), a + glm::vec3(2, 0, 2), a, a + glm::vec3(2, 0, 2), a + glm::vec3(0, 0, 2)});
    }
  std::vector<glm::vec3> centres;
  for (int i = 0; i < 200; ++i) centres.push_back(glm::vec3(unit(random) * 180 - 90, unit(random) * 20, unit(random) * 180 - 90));
  // The floor counts towards the total: of 1,000,000 triangles 980,000 come from the clusters.
  while (static_cast<int>(s.corners.size()) < triangles * 3) {
    // Up to 4 m from a cluster centre on each axis, with the corners in a cube of 0.05 to 0.45 m.
    const glm::vec3 c = centres[random() % centres.size()] + glm::vec3(unit(random) - 0.5f, unit(random) - 0.5f, unit(random) - 0.5f) * 8.0f;
    const float size = 0.05f + unit(random) * 0.4f;
    for (int k = 0; k < 3; ++k) s.corners.push_back(c + glm::vec3(unit(random) - 0.5f, unit(random) - 0.5f, unit(random) - 0.5f) * size);
  }
  // Cuts the floor short when fewer than 20,000 triangles are asked for; otherwise the size
  // already fits.
  s.corners.resize(static_cast<size_t>(triangles) * 3);
  for (int t = 0; t < triangles; ++t) {
    const glm::vec3 &a = s.corners[t * 3], &b = s.corners[t * 3 + 1], &c = s.corners[t * 3 + 2];
    s.lo.push_back(glm::min(a, glm::min(b, c)));
    s.hi.push_back(glm::max(a, glm::max(b, c)));
  }
  return s;
}

// The plain builder to compare with: split at the median along the widest centroid axis.
uint32_t BuildMedian(std::vector<BvhNode>& nodes, std::vector<uint32_t>& order, const Soup& s) {
  const uint32_t n = static_cast<uint32_t>(s.lo.size());
  order.resize(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  nodes.assign(1, BvhNode{});
  // A node still to be filled, covering order[first] up to but not including order[first + count].
  struct Task {
    uint32_t node, first, count;
  };
  std::vector<Task> stack{{0, 0, n}};
  while (!stack.empty()) {
    const Task t = stack.back();
    stack.pop_back();
    // The boxes start inside out, so the first triangle sets them. lo and hi bound whole triangles
    // and go into the node; clo and chi bound only the centres and choose the split axis.
    glm::vec3 lo(1e30f), hi(-1e30f), clo(1e30f), chi(-1e30f);
    for (uint32_t i = t.first; i < t.first + t.count; ++i) {
      const uint32_t p = order[i];
      lo = glm::min(lo, s.lo[p]), hi = glm::max(hi, s.hi[p]);
      const glm::vec3 c = (s.lo[p] + s.hi[p]) * 0.5f;
      clo = glm::min(clo, c), chi = glm::max(chi, c);
    }
    // A leaf stores its first place in order and a count above 0.
    if (t.count <= 4) {
      nodes[t.node] = BvhNode{lo, t.first, hi, t.count};
      continue;
    }
    const glm::vec3 e = chi - clo;
    // Ties go to x, then y: extents (3, 3, 1) split along x.
    const int axis = e.x >= e.y && e.x >= e.z ? 0 : e.y >= e.z ? 1 : 2;
    // Splitting by count leaves neither half empty, even if all centres coincide: 5 triangles
    // become 2 and 3. So the loop always ends.
    const uint32_t m = t.count / 2;
    // Only the two sides of the median need separating, which is cheaper than a full sort. lo + hi
    // is twice the centre and orders the same.
    std::nth_element(order.begin() + t.first, order.begin() + t.first + m, order.begin() + t.first + t.count,
                     [&](uint32_t a, uint32_t b) { return s.lo[a][axis] + s.hi[a][axis] < s.lo[b][axis] + s.hi[b][axis]; });
    // The children are always neighbours, so the parent stores just the left index, and its count
    // of 0 marks it as an inner node. Nodes are addressed by index because push_back may move the
    // array.
    const uint32_t left = static_cast<uint32_t>(nodes.size());
    nodes.push_back({}), nodes.push_back({});
    nodes[t.node] = BvhNode{lo, left, hi, 0};
    stack.push_back({left, t.first, m});
    stack.push_back({left + 1, t.first + m, t.count - m});
  }
  // The root is always node 0.
  return 0;
}

// Surface-area cost: inner nodes cost 1 per visit, leaves 1 per triangle, relative to the root.
double SahCost(const std::vector<BvhNode>& nodes) {
  const double root = HalfArea(nodes[0].bmin, nodes[0].bmax);
  double cost = 0;
  // A leaf of 4 triangles with half the root's area adds 2; an inner node of that size adds 0.5.
  for (const BvhNode& n : nodes) cost += HalfArea(n.bmin, n.bmax) / root * (n.count ? n.count : 1);
  return cost;
}

// A scene of one instance over the tree, for the shared walk.
void Fill(RayScene& scene, const std::vector<BvhNode>& nodes, const std::vector<uint32_t>& order, const Soup& s) {
  scene.blasNodes = nodes;
  scene.triangles.clear();
  scene.attributes.assign(order.size(), RtTriAttr{});
  // Triangles are written in the tree's order, so a leaf's range indexes them directly. Each is
  // stored as one corner and the two edges leaving it.
  for (uint32_t k : order) {
    const glm::vec3& a = s.corners[k * 3];
    scene.triangles.push_back(RtTri{glm::vec4(a, 0), glm::vec4(s.corners[k * 3 + 1] - a, 0), glm::vec4(s.corners[k * 3 + 2] - a, 0)});
  }
  scene.materials.assign(1, RtMaterial{});
  scene.instances.assign(1, RtInstance{});
  scene.instances[0].triCount = static_cast<uint32_t>(order.size());
  scene.instanceCount = 1;
  // The top tree is a single leaf whose one entry leads through tlasIndex to instance 0. Its box
  // is the root's, widened slightly.
  scene.tlasNodes.assign(1, BvhNode{nodes[0].bmin - glm::vec3(1e-4f), 0, nodes[0].bmax + glm::vec3(1e-4f), 1});
  scene.tlasIndex.assign(1, 0);
}

std::vector<RayQuery> Rays(int count) {
  std::mt19937 random(5);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<RayQuery> rays(count);
  for (RayQuery& q : rays) {
    // Origins lie between 0 and 20 m up. The shift of -0.5 puts the direction's y between -1.5 and
    // 0.5 before normalizing, so about three rays in four point down.
    q.origin = glm::vec3(unit(random) * 90, 10 + unit(random) * 10, unit(random) * 90);
    q.direction = glm::normalize(glm::vec3(unit(random), unit(random) - 0.5f, unit(random)));
  }
  return rays;
}

// Made on first use and then shared, so the large cases pay for it once, outside their timed
// loops.
const Soup& Million() {
  static const Soup soup = MakeSoup(1000000);
  return soup;
}

void BM_BuildSah(benchmark::State& state) {
  const Soup& s = Million();
  std::vector<BvhNode> nodes;
  std::vector<uint32_t> order;
  for (auto _ : state) {
    // Each build starts with no nodes, but the vector keeps its memory, so later builds need fewer
    // allocations.
    nodes.clear();
    BuildBvh(nodes, order, s.lo, s.hi, 4, 0);
  }
  // Measured after the loop on the last tree built, so it adds nothing to the build time.
  state.counters["sah_cost"] = SahCost(nodes);
  state.counters["levels"] = BvhDepth(nodes, 0);
}
BENCHMARK(BM_BuildSah)->Unit(benchmark::kMillisecond);

void BM_BuildMedian(benchmark::State& state) {
  const Soup& s = Million();
  std::vector<BvhNode> nodes;
  std::vector<uint32_t> order;
  // BuildMedian resets both vectors itself.
  for (auto _ : state) BuildMedian(nodes, order, s);
  state.counters["sah_cost"] = SahCost(nodes);
}
BENCHMARK(BM_BuildMedian)->Unit(benchmark::kMillisecond);

// The flag changes only the builder; triangles, rays and walk stay the same, so a difference in
// speed comes from the tree.
template <bool kSah>
void BM_Trace(benchmark::State& state) {
  const Soup& s = Million();
  std::vector<BvhNode> nodes;
  std::vector<uint32_t> order;
  if (kSah) BuildBvh(nodes, order, s.lo, s.hi, 4, 0);
  else BuildMedian(nodes, order, s);
  RayScene scene;
  Fill(scene, nodes, order, s);
  const std::vector<RayQuery> rays = Rays(10000);
  size_t i = 0, hits = 0;
  // The rays are reused in turn. Summing the hits gives each trace a result that is used, so it
  // can't be optimized away.
  for (auto _ : state) hits += TraceRay(scene, rays[i++ % rays.size()]).hit;
  // kIsRate divides the count by the elapsed time.
  state.counters["rays_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_Trace<true>)->Name("BM_TraceSahTree");
BENCHMARK(BM_Trace<false>)->Name("BM_TraceMedianTree");

template <bool kTree>
void BM_SmallScene(benchmark::State& state) {
  const Soup s = MakeSoup(100000);
  std::vector<BvhNode> nodes;
  std::vector<uint32_t> order;
  if (kTree) {
    BuildBvh(nodes, order, s.lo, s.hi, 4, 0);
  } else {  // no tree: one leaf of every triangle
    order.resize(s.lo.size());
    for (uint32_t k = 0; k < order.size(); ++k) order[k] = k;
    // The box is so large that no ray misses it, so every ray meets the full list of 100,000
    // triangles.
    nodes.assign(1, BvhNode{glm::vec3(-1e30f), 0, glm::vec3(1e30f), static_cast<uint32_t>(order.size())});
  }
  RayScene scene;
  Fill(scene, nodes, order, s);
  const std::vector<RayQuery> rays = Rays(1000);
  size_t i = 0, hits = 0;
  for (auto _ : state) hits += TraceRay(scene, rays[i++ % rays.size()]).hit;
  state.counters["rays_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  benchmark::DoNotOptimize(hits);
}
BENCHMARK(BM_SmallScene<true>)->Name("BM_Trace100kSahTree");
BENCHMARK(BM_SmallScene<false>)->Name("BM_Trace100kBruteForce");

}  // namespace
