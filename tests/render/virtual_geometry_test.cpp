// The virtual-geometry cluster hierarchy: the size threshold, meshlets and their bounds, grouping
// (Morton order, shared vertices, the candidate window, ties), the hierarchy's links and errors,
// groups that cannot simplify, welding, the back-face cone flag and the record layout.
#include "render/VirtualGeometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <map>
#include <set>
#include <vector>

#include <glm/geometric.hpp>

#include "render/Mesh.h"

namespace qs {
namespace {

// Checks the cluster hierarchy on the CPU, stage by stage: BuildVgClusters cuts an index list into
// meshlets, GroupVgClusters gathers up to four clusters at a time, and BuildVirtualGeometry runs
// the whole build. The shape makers each supply one property the tests need: a field that
// simplifies, loose triangles that can't, cubes without a cone, and a sphere with repeated
// positions. Triangle lists are compared as multisets of rotated triples, so order is free while
// winding and repeats count. ExpectConsistentHierarchy gathers the rules a finished hierarchy must
// keep.
static_assert(sizeof(VgCluster) == 96);
// Six fields of 16 bytes back to back make the 96 bytes, with no padding between them. Moving or
// adding a field shifts the ones after it for whatever reads the raw records.
static_assert(offsetof(VgCluster, bounds) == 0 && offsetof(VgCluster, coneApex) == 16 &&
              offsetof(VgCluster, coneAxis) == 32 && offsetof(VgCluster, self) == 48 &&
              offsetof(VgCluster, parent) == 64 && offsetof(VgCluster, info) == 80);

struct Geometry {
  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;

  uint32_t Add(const glm::vec3& p) {
    Vertex v;
    v.position = p;
    vertices.push_back(v);
    return uint32_t(vertices.size() - 1);
  }
};

// A bumpy height field of nx x nz quads, two triangles each, so that simplification has an error.
Geometry Terrain(int nx, int nz, const glm::vec3& origin = glm::vec3(0)) {
  Geometry g;
  const uint32_t first = uint32_t(g.vertices.size());
  for (int z = 0; z <= nz; ++z)
    for (int x = 0; x <= nx; ++x)
      g.Add(origin + glm::vec3(x, 0.4f * std::sin(0.7f * x) * std::cos(0.5f * z) + 0.05f * ((x * 7 + z * 3) % 5), z));
  for (int z = 0; z < nz; ++z)
    for (int x = 0; x < nx; ++x) {
      // Rows hold nx + 1 vertices: with nx = 4, quad x = 2, z = 1 has corners 7, 8, 12 and 13.
      // Both triangles are wound to face up, which the cone test on this field relies on.
      const uint32_t a = first + uint32_t(z * (nx + 1) + x), b = a + 1, c = a + uint32_t(nx + 1), d = c + 1;
      g.indices.insert(g.indices.end(), {a, c, b, b, c, d});
    }
  return g;
}

// Triangles that share no vertex: every edge is a border, so a locked border keeps them all.
void AddConfetti(Geometry& g, int count, const glm::vec3& origin) {
  for (int t = 0; t < count; ++t) {
    // Sixteen triangles to a row, 2 apart with sides of 1, so neighbours don't touch: triangle 17
    // stands at x = 2, z = 2.
    const glm::vec3 p = origin + glm::vec3(float(t % 16) * 2.0f, 0.0f, float(t / 16) * 2.0f);
    // A braced list is evaluated left to right, so the three new vertices get rising indices and
    // the winding stays as written.
    g.indices.insert(g.indices.end(), {g.Add(p), g.Add(p + glm::vec3(0, 0, 1)), g.Add(p + glm::vec3(1, 0, 0))});
  }
}

// Closed cubes of 8 shared corners each: any cluster holding one faces every way.
Geometry Cubes(int count) {
  Geometry g;
  for (int c = 0; c < count; ++c) {
    const uint32_t base = uint32_t(g.vertices.size());
    // The bits of k are the corner's x, y and z: k = 5 is (1, 0, 1). Cubes stand 3 apart, so none
    // shares a position with the next.
    for (int k = 0; k < 8; ++k) g.Add(glm::vec3(float(c) * 3.0f + (k & 1), (k >> 1) & 1, (k >> 2) & 1));
    const uint32_t faces[12][3] = {{0, 2, 1}, {1, 2, 3}, {4, 5, 6}, {5, 7, 6}, {0, 1, 4}, {1, 5, 4},
                                   {2, 6, 3}, {3, 6, 7}, {0, 4, 2}, {2, 4, 6}, {1, 3, 5}, {3, 7, 5}};
    for (const auto& f : faces) g.indices.insert(g.indices.end(), {base + f[0], base + f[1], base + f[2]});
  }
  return g;
}

// A UV sphere as exporters write it: the seam column and each pole's fan repeat positions exactly.
Geometry SeamedSphere(int segments, int rings) {
  Geometry g;
  auto at = [&](int ring, int segment) {
    // The poles are returned as constants because the computed sine of pi is not exactly 0, which
    // would scatter the points that must coincide.
    if (ring == 0) return glm::vec3(0, 2, 0);
    if (ring == rings) return glm::vec3(0, -2, 0);
    const float p = float(ring) * 3.14159265f / float(rings);
    // The remainder turns the last column's angle into exactly 0, so its positions equal the first
    // column's bit for bit instead of nearly.
    const float q = float(segment % segments) * 6.2831853f / float(segments);
    return 2.0f * glm::vec3(std::sin(p) * std::cos(q), std::cos(p), std::sin(p) * std::sin(q));
  };
  for (int ring = 0; ring <= rings; ++ring)
    for (int segment = 0; segment <= segments; ++segment) g.Add(at(ring, segment));
  auto index = [&](int ring, int segment) { return uint32_t(ring * (segments + 1) + segment); };
  for (int ring = 0; ring < rings; ++ring)
    for (int k = 0; k < segments; ++k) {
      const uint32_t a = index(ring, k), b = index(ring, k + 1), c = index(ring + 1, k), d = index(ring + 1, k + 1);
      // Next to a pole two corners of a quad coincide, so the triangle without area is left out
      // there. A 48 x 24 sphere has 2 x 48 x 24 - 2 x 48 = 2208 triangles.
      if (ring != 0) g.indices.insert(g.indices.end(), {a, b, c});
      if (ring != rings - 1) g.indices.insert(g.indices.end(), {b, d, c});
    }
  return g;
}

float BitsToFloat(uint32_t bits) {
  float f;
  // Copies the bits, since the records keep their errors as floats inside an integer vector; a
  // numeric conversion would give a huge number instead.
  std::memcpy(&f, &bits, sizeof(f));
  return f;
}

// info holds the first index, the index count, the cluster's own error and its parent's error, in
// that order.
float SelfError(const VgCluster& c) { return BitsToFloat(c.info.z); }
float ParentError(const VgCluster& c) { return BitsToFloat(c.info.w); }

// A triangle rotated so its smallest corner comes first, keeping the winding.
std::array<uint32_t, 3> Canonical(uint32_t a, uint32_t b, uint32_t c) {
  // Rotates instead of sorting, as sorting could flip the winding: (7, 2, 5) becomes (2, 5, 7),
  // and its mirror image (7, 5, 2) becomes (2, 7, 5).
  if (b < a && b < c) return {b, c, a};
  if (c < a && c < b) return {c, a, b};
  return {a, b, c};
}

std::multiset<std::array<uint32_t, 3>> Triangles(const std::vector<uint32_t>& indices, size_t first, size_t count) {
  std::multiset<std::array<uint32_t, 3>> out;
  for (size_t i = first; i + 2 < first + count; i += 3) out.insert(Canonical(indices[i], indices[i + 1], indices[i + 2]));
  return out;
}

// Points into g's vertices with a stride of one Vertex, so g needs at least one vertex and must
// neither grow nor go away while the view is used.
VgPositions PositionsOf(const Geometry& g) { return {&g.vertices[0].position.x, g.vertices.size(), sizeof(Vertex)}; }

TEST(VirtualGeometryTest, MeshesBelow248TrianglesOrWithBrokenListsGetNone) {
  Geometry strip = Terrain(4, 31);  // 248 triangles, 744 indices
  ASSERT_EQ(strip.indices.size(), 744u);
  EXPECT_FALSE(BuildVirtualGeometry(strip.vertices, strip.indices).clusters.empty()) << "744 indices build";

  std::vector<uint32_t> fewer(strip.indices.begin(), strip.indices.end() - 3);
  EXPECT_TRUE(BuildVirtualGeometry(strip.vertices, fewer).clusters.empty()) << "741 indices give none";
  EXPECT_TRUE(BuildVirtualGeometry({}, strip.indices).clusters.empty()) << "no vertices";
  std::vector<uint32_t> pastTheEnd = strip.indices;
  // The vertex count itself is the smallest index that is out of range.
  pastTheEnd[100] = uint32_t(strip.vertices.size());
  EXPECT_TRUE(BuildVirtualGeometry(strip.vertices, pastTheEnd).clusters.empty()) << "an index past the vertices";
  std::vector<uint32_t> ragged = strip.indices;
  ragged.push_back(0);
  EXPECT_TRUE(BuildVirtualGeometry(strip.vertices, ragged).clusters.empty()) << "745 indices: not whole triangles";
}

TEST(VirtualGeometryTest, MeshletsHoldEveryTriangleOnceWithinTheLimitsAndTheirBounds) {
  const Geometry g = Terrain(30, 30);
  const std::vector<VgBuildCluster> clusters = BuildVgClusters(g.indices, PositionsOf(g));
  ASSERT_GE(clusters.size(), 1800u / 124u);
  std::multiset<std::array<uint32_t, 3>> seen;
  for (const VgBuildCluster& c : clusters) {
    ASSERT_EQ(c.indices.size() % 3, 0u);
    EXPECT_LE(c.indices.size(), 124u * 3u);
    const std::set<uint32_t> corners(c.indices.begin(), c.indices.end());
    EXPECT_LE(corners.size(), 64u);
    // A meshlet that has not been simplified is culled by its own bounding sphere.
    EXPECT_EQ(c.culling.center, c.bounds.center);
    EXPECT_EQ(c.culling.radius, c.bounds.radius);
    for (const uint32_t v : corners)
      EXPECT_LE(glm::distance(g.vertices[v].position, c.culling.center), c.culling.radius * 1.0001f + 1e-5f)
          << "the culling sphere holds the cluster";
    // A cutoff below 1 means the triangles face similar enough ways for a cone to reject the whole
    // cluster from behind.
    EXPECT_LT(c.bounds.cone_cutoff, 1.0f) << "a smooth height field has a back-face cone";
    EXPECT_GT(c.bounds.cone_axis.y, 0.5f) << "pointing the way the ground faces";
    for (const auto& t : Triangles(c.indices, 0, c.indices.size())) seen.insert(t);
  }
  EXPECT_EQ(seen, Triangles(g.indices, 0, g.indices.size()));
}

// Clusters with culling centres and index lists given; positions stay unused by grouping.
std::vector<VgBuildCluster> HandMade(const std::vector<glm::vec3>& centres, const std::vector<std::vector<uint32_t>>& indices) {
  std::vector<VgBuildCluster> clusters(centres.size());
  for (size_t i = 0; i < centres.size(); ++i) {
    clusters[i].culling = {centres[i], 1.0f};
    // Clusters past the end of the index lists keep an empty list and so share nothing with the
    // others.
    if (i < indices.size()) clusters[i].indices = indices[i];
  }
  return clusters;
}

TEST(VirtualGeometryTest, FourClustersOrFewerAreOneGroupInOrder) {
  for (size_t n : {1u, 2u, 4u}) {
    const std::vector<VgBuildCluster> clusters = HandMade(std::vector<glm::vec3>(n, glm::vec3(0)), {});
    std::vector<size_t> all(n);
    for (size_t i = 0; i < n; ++i) all[i] = i;
    EXPECT_EQ(GroupVgClusters(clusters), std::vector<std::vector<size_t>>{all}) << n;
  }
  EXPECT_EQ(GroupVgClusters(HandMade(std::vector<glm::vec3>(5, glm::vec3(0)), {})).size(), 2u);
}

TEST(VirtualGeometryTest, GroupsFollowTheMortonOrderWithXInTheLowestBit) {
  // The corners of a cube, listed out of order; nothing shared, so each group takes the next four.
  const std::vector<glm::vec3> centres{{1, 1, 1}, {0, 0, 1}, {1, 0, 0}, {0, 1, 1},
                                       {0, 0, 0}, {1, 1, 0}, {0, 1, 0}, {1, 0, 1}};
  // The order value is x + 2y + 4z here, so the corners as listed have 7, 4, 1, 6, 0, 3, 2 and 5.
  // Sorted, that is 4, 2, 6, 5 and then 1, 7, 3, 0; with z in the lowest bit the first group would
  // differ.
  const std::vector<std::vector<size_t>> expected{{4, 2, 6, 5}, {1, 7, 3, 0}};
  EXPECT_EQ(GroupVgClusters(HandMade(centres, {})), expected);
}

TEST(VirtualGeometryTest, GroupsTakeTheCandidateSharingMostWithinTwentyFourAfterTheSeed) {
  // Thirty clusters along x, so the sorted order is the list order.
  std::vector<glm::vec3> centres;
  std::vector<std::vector<uint32_t>> indices;
  for (uint32_t i = 0; i < 30; ++i) {
    centres.emplace_back(float(i), 0, 0);
    indices.push_back({1000 + i * 3, 1001 + i * 3, 1002 + i * 3});  // shares nothing
  }
  indices[0] = {1, 2, 3};
  indices[3] = {1, 2, 103};            // two shared entries
  indices[5] = {1, 1, 1, 100, 101, 102};  // three shared entries of one vertex: every occurrence counts
  indices[25] = {1, 2, 3, 1, 2, 3};    // the most, but 25th after the seed until a nearer one is taken
  indices[1] = {200};
  indices[6] = {200, 301};  // ties with 8 for the seed 1: the earlier wins
  indices[8] = {200, 300};
  const std::vector<std::vector<size_t>> groups = GroupVgClusters(HandMade(centres, indices));
  ASSERT_GE(groups.size(), 3u);
  // Seed 0 sees clusters 1 to 24 and takes 5, with three shared entries. That lets 25 into the
  // window, where its six entries win, and 3 follows with two.
  EXPECT_EQ(groups[0], (std::vector<size_t>{0, 5, 25, 3}));
  // Seed 1 shares one entry with both 6 and 8. With those taken nothing else matches, so the
  // nearest one left, 2, fills the group.
  EXPECT_EQ(groups[1], (std::vector<size_t>{1, 6, 8, 2})) << "a candidate sharing nothing is still taken";
  EXPECT_EQ(groups[2], (std::vector<size_t>{4, 7, 9, 10}));
  std::vector<size_t> all;
  for (const auto& g : groups) {
    EXPECT_LE(g.size(), 4u);
    all.insert(all.end(), g.begin(), g.end());
  }
  std::sort(all.begin(), all.end());
  std::vector<size_t> expected(30);
  for (size_t i = 0; i < 30; ++i) expected[i] = i;
  EXPECT_EQ(all, expected) << "every cluster in exactly one group";
}

// The links the GPU's cut relies on: the clusters a group made carry its sphere and error as their own.
void ExpectConsistentHierarchy(const Geometry& g, const VirtualGeometry& vg) {
  ASSERT_FALSE(vg.clusters.empty());
  EXPECT_LE(vg.levels, 24);
  // Links are looked up by exact float equality, so a group must hand the same sphere and error to
  // its members as parent and to its new clusters as self. The cut compares these numbers on each
  // side separately; if they differed, both versions or neither could be drawn.
  std::map<std::pair<std::array<float, 4>, float>, int> madeBy;  // (self sphere, self error) -> clusters
  for (const VgCluster& c : vg.clusters)
    ++madeBy[{{c.self.x, c.self.y, c.self.z, c.self.w}, SelfError(c)}];
  uint32_t expectedFirst = 0;
  for (size_t i = 0; i < vg.clusters.size(); ++i) {
    SCOPED_TRACE(i);
    const VgCluster& c = vg.clusters[i];
    // Each start is the sum of the counts before it: after clusters of 372 and 360 indices the
    // third starts at 732. The final sum must equal the list's length, so there are no gaps or
    // leftovers.
    EXPECT_EQ(c.info.x, expectedFirst) << "clusters lie back to back in the index list";
    expectedFirst += c.info.y;
    ASSERT_LE(size_t(c.info.x) + c.info.y, vg.indices.size());
    EXPECT_EQ(c.info.y % 3, 0u);
    EXPECT_LE(c.info.y, 124u * 3u);
    const std::set<uint32_t> corners(vg.indices.begin() + c.info.x, vg.indices.begin() + c.info.x + c.info.y);
    EXPECT_LE(corners.size(), 64u);
    for (const uint32_t v : corners) ASSERT_LT(v, g.vertices.size());
    EXPECT_EQ(c.coneApex.w, c.coneAxis.w < 1.0f ? 1.0f : 0.0f);
    const float self = SelfError(c), parent = ParentError(c);
    // 1e30 is stored as a marker and not computed, so comparing exactly is right. A root has no
    // replacement, and the checks on its parent below don't apply.
    if (parent == 1e30f) {
      EXPECT_EQ(c.parent, c.self) << "a root's parent sphere is its own";
      continue;
    }
    EXPECT_GE(parent, self) << "errors never fall toward the roots";
    // Keeps real errors clear of the range that stands for a root.
    EXPECT_LT(parent, 1e29f);
    EXPECT_EQ(madeBy.count({{c.parent.x, c.parent.y, c.parent.z, c.parent.w}, parent}), 1u)
        << "the clusters that replace this one exist";
    // The child sphere must lie inside the parent's: a radius of 1 at a distance of 2 needs a
    // parent radius of at least 3. The slack covers float rounding at large and small sizes.
    EXPECT_LE(glm::distance(glm::vec3(c.self), glm::vec3(c.parent)) + c.self.w, c.parent.w * 1.0001f + 1e-4f)
        << "the group's sphere holds each member's";
  }
  EXPECT_EQ(expectedFirst, vg.indices.size());
}

TEST(VirtualGeometryTest, AHeightFieldBuildsLinkedLevelsOverEveryTriangle) {
  const Geometry g = Terrain(40, 40);
  const VirtualGeometry vg = BuildVirtualGeometry(g.vertices, g.indices);
  ExpectConsistentHierarchy(g, vg);
  EXPECT_GE(vg.levels, 3);
  // The field has 40 x 40 x 2 = 3200 triangles, so at 124 a cluster level 0 needs at least 25 of
  // them.
  EXPECT_GE(vg.base_clusters, 3200 / 124);
  // Nothing fails here, so the first clusters are level 0: each triangle once, self error 0.
  std::multiset<std::array<uint32_t, 3>> base;
  for (int i = 0; i < vg.base_clusters; ++i) {
    const VgCluster& c = vg.clusters[i];
    EXPECT_EQ(SelfError(c), 0.0f);
    EXPECT_EQ(glm::vec4(c.self), c.bounds) << "level 0's self sphere is its culling sphere";
    EXPECT_EQ(c.coneApex.w, 1.0f);
    for (const auto& t : Triangles(vg.indices, c.info.x, c.info.y)) base.insert(t);
  }
  EXPECT_EQ(base, Triangles(g.indices, 0, g.indices.size()));
  EXPECT_GT(SelfError(vg.clusters.back()), 0.0f) << "the roots were simplified";
  size_t roots = 0;
  // The comparison adds 1 for a root and 0 otherwise.
  for (const VgCluster& c : vg.clusters) roots += ParentError(c) == 1e30f;
  EXPECT_LT(roots, size_t(vg.base_clusters) / 4);
}

TEST(VirtualGeometryTest, AClosedMeshEndsInOneRootAndSimplifiesOverWeldedVertices) {
  const Geometry g = SeamedSphere(48, 24);
  const VirtualGeometry vg = BuildVirtualGeometry(g.vertices, g.indices);
  ExpectConsistentHierarchy(g, vg);
  ASSERT_GE(vg.levels, 2);
  size_t roots = 0;
  for (const VgCluster& c : vg.clusters) roots += ParentError(c) == 1e30f;
  EXPECT_EQ(roots, 1u);
  EXPECT_EQ(vg.clusters.back().info.w, 0x7149f2caU) << "the root's parent error is the bits of 1e30";
  std::map<std::array<float, 3>, uint32_t> first;
  for (uint32_t i = 0; i < g.vertices.size(); ++i) {
    const glm::vec3& p = g.vertices[i].position;
    // emplace keeps the entry already there, so the lowest index wins. Ring 1's last column is
    // vertex 49 + 48 = 97 and maps to 49, and the 49 vertices of the top pole map to 0.
    first.emplace(std::array<float, 3>{p.x, p.y, p.z}, i);
  }
  // Starts after level 0, whose clusters still use the mesh's own indices, seam copies included.
  for (int i = vg.base_clusters; i < int(vg.clusters.size()); ++i) {
    const VgCluster& c = vg.clusters[i];
    for (uint32_t k = c.info.x; k < c.info.x + c.info.y; ++k) {
      const glm::vec3& p = g.vertices[vg.indices[k]].position;
      ASSERT_EQ(vg.indices[k], first.at({p.x, p.y, p.z})) << "simplified clusters use the first vertex at a position";
    }
  }
}

TEST(VirtualGeometryTest, GroupsThatCannotSimplifyWaitAndALevelWhereNoneCanEndsAsRoots) {
  // Only separate triangles: no group simplifies, so level 0 is all roots.
  Geometry confetti;
  // 300 triangles lie above the 248 a build needs, so a single level comes from failed
  // simplification and not from the size threshold.
  AddConfetti(confetti, 300, glm::vec3(0));
  const VirtualGeometry flat = BuildVirtualGeometry(confetti.vertices, confetti.indices);
  ExpectConsistentHierarchy(confetti, flat);
  EXPECT_EQ(flat.levels, 1);
  EXPECT_EQ(int(flat.clusters.size()), flat.base_clusters);
  for (const VgCluster& c : flat.clusters) EXPECT_EQ(ParentError(c), 1e30f);

  // A height field beside them: its groups simplify, the separate triangles' groups keep everything
  // and are carried to the next level, placed after clusters made there.
  Geometry mixed = Terrain(30, 30);
  AddConfetti(mixed, 252, glm::vec3(1000, 0, 0));
  const VirtualGeometry vg = BuildVirtualGeometry(mixed.vertices, mixed.indices);
  ExpectConsistentHierarchy(mixed, vg);
  EXPECT_GE(vg.levels, 2);
  std::multiset<std::array<uint32_t, 3>> level0;
  bool simplifiedSeen = false, carriedLate = false;
  for (const VgCluster& c : vg.clusters) {
    // Carried clusters may come after simplified ones, so here an own error of 0 tells level 0
    // apart, not the position in the list.
    if (SelfError(c) > 0.0f) {
      simplifiedSeen = true;
      continue;
    }
    const auto triangles = Triangles(vg.indices, c.info.x, c.info.y);
    level0.insert(triangles.begin(), triangles.end());
    // The field ends at x = 30 and the loose triangles begin at 1000, so one vertex is enough to
    // tell which part a cluster came from.
    const bool confettiCluster = mixed.vertices[vg.indices[c.info.x]].position.x >= 999.0f;
    if (confettiCluster && simplifiedSeen) carriedLate = true;
  }
  EXPECT_EQ(level0, Triangles(mixed.indices, 0, mixed.indices.size())) << "every level-0 triangle once";
  EXPECT_TRUE(carriedLate) << "a group that kept its triangles waited for a later level";
}

TEST(VirtualGeometryTest, OnlyClustersWithABackFaceConeAreMarkedForConeCulling) {
  const Geometry cubes = Cubes(24);  // 288 triangles
  const VirtualGeometry vg = BuildVirtualGeometry(cubes.vertices, cubes.indices);
  ASSERT_FALSE(vg.clusters.empty());
  for (int i = 0; i < vg.base_clusters; ++i) {
    // A cutoff of 1 or more means there is no usable cone, and the 0 in coneApex.w records that.
    // Culling by such a cone would drop triangles that face the camera.
    EXPECT_GE(vg.clusters[i].coneAxis.w, 1.0f) << "a cluster facing every way has no cone";
    EXPECT_EQ(vg.clusters[i].coneApex.w, 0.0f);
  }
}

}  // namespace
}  // namespace qs
