// The cut the culling program chooses through a built hierarchy is closed wherever its levels
// meet: seen from near and far, every edge of the drawn triangles is met by a triangle on its other
// side. Checked on the CPU reference, which the GPU tests hold the program to.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <tuple>
#include <cmath>

#include "vg_reference.h"

namespace qs::vk::test {
namespace {

using Point = std::tuple<int, int, int>;

// Positions to a micrometre: the sphere's seam closes where its sines round differently.
Point Key(const glm::vec3& v) {
  return {int(std::lround(v.x * 1e6f)), int(std::lround(v.y * 1e6f)), int(std::lround(v.z * 1e6f))};
}

TEST(VirtualGeometryCut, TheCutIsClosedWhereItsLevelsMeetFromNearAndFar) {
  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;
  UvSphere(64, 32, vertices, indices);
  const VirtualGeometry built = BuildVirtualGeometry(vertices, indices);
  ASSERT_GT(built.levels, 2);
  VgJob job;
  job.a = glm::uvec4(0, uint32_t(built.clusters.size()), 0, 0);
  const std::vector<glm::mat4> objects = {glm::mat4(1.0f)};
  size_t mixed = 0;
  for (float distance : {1.2f, 1.6f, 2.5f, 4.0f, 8.0f, 30.0f}) {
    for (float threshold : {0.5f, 1.0f, 4.0f}) {
      SCOPED_TRACE(testing::Message() << "distance " << distance << ", threshold " << threshold);
      VgParams p{};
      for (glm::vec4& plane : p.planes) plane = glm::vec4(0.0f, 0.0f, 0.0f, 1.0f);  // the cut alone
      p.camera = glm::vec4(0.3f, 0.2f, distance, 0.05f);
      p.viewDir = glm::vec4(0.0f, 0.0f, -1.0f, 720.0f / 1.15f);
      p.misc = glm::vec4(0.0f, threshold, 0.0f, 0.0f);
      const RefRun run = RefCull(built.clusters, {job}, objects, p, kVgPhaseAll, 1.0f, 1.0f);
      std::set<uint32_t> levels;
      std::map<std::pair<Point, Point>, int> edges;  // directed, by position
      for (uint32_t c : run.drawn[0]) {
        const VgCluster& cluster = built.clusters[c];
        levels.insert(cluster.info.z);
        for (uint32_t t = 0; t < cluster.info.y; t += 3) {
          Point corner[3];
          for (int k = 0; k < 3; ++k) corner[k] = Key(vertices[built.indices[cluster.info.x + t + uint32_t(k)]].position);
          if (corner[0] == corner[1] || corner[1] == corner[2] || corner[2] == corner[0]) continue;  // at a pole
          for (int k = 0; k < 3; ++k) edges[{corner[k], corner[(k + 1) % 3]}] += 1;
        }
      }
      ASSERT_FALSE(run.drawn[0].empty());
      mixed += levels.size() > 1;
      size_t open = 0;
      for (const auto& [edge, count] : edges) {
        auto back = edges.find({edge.second, edge.first});
        open += back == edges.end() || back->second != count;
      }
      EXPECT_EQ(open, 0u) << levels.size() << " levels in the cut, " << edges.size() << " edges";
    }
  }
  EXPECT_GT(mixed, 0u) << "some cuts meet levels";
}

}  // namespace
}  // namespace qs::vk::test
