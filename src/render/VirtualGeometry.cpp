// meshoptimizer here is 0.18: its simplifier offers only the lock-border option and measures errors
// relative to the mesh's extent over its whole vertex list. The absolute target (the mesh's scale)
// therefore becomes a relative 1, and the error reached is scaled back by `meshopt_simplifyScale`;
// without the sparse option each group's simplification walks the whole vertex list, which costs
// time but not correctness, since the border is found from the group's own triangles.
#include "render/VirtualGeometry.h"

#include <meshoptimizer.h>

#include <algorithm>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <glm/common.hpp>
#include <glm/geometric.hpp>

#include "render/Mesh.h"

namespace qs {

namespace {

constexpr size_t kMaxVertices = 64;
// meshopt_buildMeshlets wants a triangle limit divisible by four, which 124 is.
constexpr size_t kMaxTriangles = 124;
constexpr float kConeWeight = 0.25f;
constexpr int32_t kMaxLevels = 24;
// 248 triangles, as many as two full clusters hold; BuildVirtualGeometry gives smaller meshes an
// empty result.
constexpr size_t kMinIndices = 744;
constexpr size_t kGroupSize = 4;
constexpr size_t kCandidates = 24;
// ToRecord takes a parent error at or above this as "no parent", so real errors have to stay below
// it.
constexpr float kNoParentError = 1e30f;

// Higher bits are cut off. For example 5 (binary 101) becomes 65 (001000001), which leaves two
// free bits after each one for the other axes.
uint32_t SpreadBits(uint32_t v) {  // 10 bits to every third bit of 30
  v &= 0x3ff;
  v = (v | (v << 16)) & 0x030000ff;
  v = (v | (v << 8)) & 0x0300f00f;
  v = (v | (v << 4)) & 0x030c30c3;
  v = (v | (v << 2)) & 0x09249249;
  return v;
}

// Orders the clusters along a Z-shaped curve through their centres, so that neighbours in the list
// are mostly neighbours in space. GroupVgClusters relies on this to search only a short stretch of
// it.
std::vector<uint32_t> MortonOrder(const std::vector<VgBuildCluster>& clusters) {
  glm::vec3 lo(1e30f), hi(-1e30f);
  for (const VgBuildCluster& c : clusters) {
    lo = glm::min(lo, c.culling.center);
    hi = glm::max(hi, c.culling.center);
  }
  std::vector<std::pair<uint32_t, uint32_t>> keyed(clusters.size());
  for (size_t i = 0; i < clusters.size(); ++i) {
    uint32_t q[3];
    for (int a = 0; a < 3; ++a) {
      // The lower limit on the extent avoids 0 / 0 when all centres share a coordinate; that axis
      // then gives 0.
      const float t = std::clamp((clusters[i].culling.center[a] - lo[a]) / std::max(hi[a] - lo[a], 1e-6f), 0.0f, 1.0f);
      q[a] = static_cast<uint32_t>(t * 1023.0f);
    }
    keyed[i] = {SpreadBits(q[0]) | (SpreadBits(q[1]) << 1) | (SpreadBits(q[2]) << 2), static_cast<uint32_t>(i)};
  }
  // Equal codes fall back to the cluster's index, so the order is the same on every run.
  std::sort(keyed.begin(), keyed.end());
  std::vector<uint32_t> order(keyed.size());
  for (size_t i = 0; i < keyed.size(); ++i) order[i] = keyed[i].second;
  return order;
}

// Merges the clusters' self spheres in order into one sphere around them all.
VgSphere MergeSpheres(const std::vector<VgBuildCluster>& clusters, const std::vector<size_t>& group) {
  // The group must hold at least one cluster.
  VgSphere merged = clusters[group[0]].self;
  for (size_t g = 1; g < group.size(); ++g) {
    const VgSphere& other = clusters[group[g]].self;
    // A negative radius marks an empty sphere, which adds nothing.
    if (other.radius < 0.0f) continue;
    const float d = glm::length(other.center - merged.center);
    if (merged.radius >= other.radius + d) continue;
    if (other.radius >= merged.radius + d) {
      merged = other;
      continue;
    }
    // Neither sphere holds the other, so the new one spans both far ends. Radii 1 and 1 at
    // distance 4 give radius 3, and the centre moves (3 - 1) / 4 of the way, to the middle.
    const float radius = (merged.radius + d + other.radius) * 0.5f;
    merged.center += (other.center - merged.center) * ((radius - merged.radius) / std::max(d, 1e-12f));
    merged.radius = radius;
  }
  return merged;
}

// Copies the bits unchanged, so that the errors can travel in the integer vector `info` without
// being rounded.
uint32_t FloatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof(bits));
  return bits;
}

// firstIndex is where the cluster's indices start in the shared index list. The w of coneApex is 1
// only when the cone can be used: meshoptimizer gives a cutoff of 1 when the triangles face too
// many ways for a cone to cull them.
VgCluster ToRecord(const VgBuildCluster& c, uint32_t firstIndex) {
  VgCluster r;
  r.bounds = glm::vec4(c.culling.center, c.culling.radius);
  r.coneApex = glm::vec4(c.bounds.cone_apex, c.bounds.cone_cutoff < 1.0f ? 1.0f : 0.0f);
  r.coneAxis = glm::vec4(c.bounds.cone_axis, c.bounds.cone_cutoff);
  r.self = glm::vec4(c.self.center, std::max(c.self.radius, 0.0f));
  const bool hasParent = c.parent_error < kNoParentError;
  // A root repeats its own sphere, so the field holds usable numbers; its parent error still tells
  // it apart.
  r.parent = hasParent ? glm::vec4(c.parent.center, std::max(c.parent.radius, 0.0f)) : r.self;
  r.info = glm::uvec4(firstIndex, static_cast<uint32_t>(c.indices.size()), FloatBits(c.self_error),
                      FloatBits(c.parent_error));
  return r;
}

// remap[i] = the first vertex at vertex i's exact position, so simplified groups weld across seams.
std::vector<uint32_t> WeldPositions(const std::vector<Vertex>& vertices) {
  struct Key {
    float x, y, z;
    bool operator==(const Key& o) const { return x == o.x && y == o.y && z == o.z; }
  };
  struct Hash {
    size_t operator()(const Key& k) const {
      uint32_t b[3];
      std::memcpy(b, &k, sizeof(b));
      return (static_cast<size_t>(b[0]) * 73856093u) ^ (static_cast<size_t>(b[1]) * 19349663u) ^
             (static_cast<size_t>(b[2]) * 83492791u);
    }
  };
  std::vector<uint32_t> remap(vertices.size());
  std::unordered_map<Key, uint32_t, Hash> first;
  first.reserve(vertices.size());
  for (size_t i = 0; i < vertices.size(); ++i) {
    const glm::vec3& p = vertices[i].position;
    // emplace leaves an existing entry alone, so the earliest vertex wins: 0, 5 and 9 at one
    // position all map to 0.
    remap[i] = first.emplace(Key{p.x, p.y, p.z}, static_cast<uint32_t>(i)).first->second;
  }
  return remap;
}

// When no group succeeded, `next` is empty and the level's clusters are unchanged.
struct LevelResult {
  std::vector<VgBuildCluster> next;  // the new clusters, then those of failed groups
  bool anySucceeded = false;
};

// Simplifies every group of the level; clusters of succeeded groups get their parent, and the level
// keeps them in place for the output.
LevelResult SimplifyLevel(std::vector<VgBuildCluster>& current, const std::vector<uint32_t>& remap,
                          const VgPositions& positions, float scale) {
  LevelResult result;
  std::vector<bool> failed(current.size(), false);
  for (const std::vector<size_t>& group : GroupVgClusters(current)) {
    std::vector<uint32_t> merged;
    float childError = 0.0f;
    for (const size_t c : group) {
      // Without the welding, a seam in normals or UVs would look like an open border to the
      // simplifier and be locked in place.
      for (const uint32_t v : current[c].indices) merged.push_back(remap[v]);
      childError = std::max(childError, current[c].self_error);
    }
    const VgSphere sphere = MergeSpheres(current, group);
    std::vector<uint32_t> simplified(merged.size());
    float relativeError = 0.0f;
    // Half the indices, rounded down to whole triangles: 1488 gives 744, 375 gives 186.
    const size_t target = (merged.size() / 6) * 3;
    // The relative error limit of 1 leaves the index count as the goal. Locking the border keeps
    // the group's outline, so it still meets neighbouring groups that are simplified on their own
    // or not at all.
    simplified.resize(meshopt_simplify(simplified.data(), merged.data(), merged.size(), positions.data,
                                       positions.count, positions.stride, target, 1.0f, meshopt_SimplifyLockBorder,
                                       &relativeError));
    // A group must lose at least about 15 % of its indices to be worth a level: of 1488, up to
    // 1264 may remain. The clusters of a group that fails go on to the next level, where they can
    // be grouped with others.
    if (simplified.empty() || simplified.size() > merged.size() * 85 / 100) {
      for (const size_t c : group) failed[c] = true;
      continue;
    }
    result.anySucceeded = true;
    // The simplifier measures only this step, from already simplified triangles. Taking the larger
    // value means that the error never falls from a cluster to its parent.
    const float error = std::max(relativeError * scale, childError);
    // The old clusters' parent values and the new clusters' own values are the same sphere and
    // error. A test on one side therefore agrees with the test on the other, and the whole group
    // changes level together. Give both sides the same numbers in any change here.
    for (const size_t c : group) {
      current[c].parent = sphere;
      current[c].parent_error = error;
    }
    for (VgBuildCluster& made : BuildVgClusters(simplified, positions)) {
      made.self = sphere;
      made.self_error = error;
      result.next.push_back(std::move(made));
    }
  }
  // Leaves `current` whole, so the caller can write its clusters out as roots.
  if (!result.anySucceeded) return result;
  std::vector<VgBuildCluster> parented;
  // Sorts the level in two: clusters with a parent stay in `current` for the output, failed ones
  // join the new clusters in `next`.
  for (size_t c = 0; c < current.size(); ++c)
    (failed[c] ? result.next : parented).push_back(std::move(current[c]));
  current = std::move(parented);
  return result;
}

}  // namespace

// Cuts a triangle list into meshlets and turns each into a cluster with plain vertex indices and
// its bounds. The self and parent values are left for the caller to fill in.
std::vector<VgBuildCluster> BuildVgClusters(const std::vector<uint32_t>& indices, const VgPositions& positions) {
  // The bound is a worst case used to size the arrays; the count returned by the build says how
  // many meshlets are real.
  const size_t bound = meshopt_buildMeshletsBound(indices.size(), kMaxVertices, kMaxTriangles);
  std::vector<meshopt_Meshlet> meshlets(bound);
  std::vector<unsigned int> meshletVertices(bound * kMaxVertices);
  std::vector<unsigned char> meshletTriangles(bound * kMaxTriangles * 3);
  const size_t count = meshopt_buildMeshlets(meshlets.data(), meshletVertices.data(), meshletTriangles.data(),
                                             indices.data(), indices.size(), positions.data, positions.count,
                                             positions.stride, kMaxVertices, kMaxTriangles, kConeWeight);
  std::vector<VgBuildCluster> clusters(count);
  for (size_t m = 0; m < count; ++m) {
    const meshopt_Meshlet& meshlet = meshlets[m];
    VgBuildCluster& cluster = clusters[m];
    cluster.indices.reserve(meshlet.triangle_count * 3);
    // Two look-ups: the triangle byte is a number within the meshlet, and the vertex list turns it
    // into an index of the mesh. With vertex_offset 64, byte 3 reads entry 67.
    for (size_t c = 0; c < meshlet.triangle_count * 3; ++c)
      cluster.indices.push_back(meshletVertices[meshlet.vertex_offset + meshletTriangles[meshlet.triangle_offset + c]]);
    const meshopt_Bounds b = meshopt_computeClusterBounds(cluster.indices.data(), cluster.indices.size(),
                                                          positions.data, positions.count, positions.stride);
    VgBounds& out = cluster.bounds;
    out.center = glm::vec3(b.center[0], b.center[1], b.center[2]);
    out.radius = b.radius;
    out.cone_apex = glm::vec3(b.cone_apex[0], b.cone_apex[1], b.cone_apex[2]);
    out.cone_axis = glm::vec3(b.cone_axis[0], b.cone_axis[1], b.cone_axis[2]);
    out.cone_cutoff = b.cone_cutoff;
    for (int a = 0; a < 3; ++a) out.cone_axis_s8[a] = b.cone_axis_s8[a];
    out.cone_cutoff_s8 = b.cone_cutoff_s8;
    cluster.culling.center = out.center;
    cluster.culling.radius = out.radius;
  }
  return clusters;
}

// Splits a level into groups of up to four clusters, each cluster in exactly one group. It starts
// from the first free cluster on the curve and keeps adding the one that shares most with the
// group, because shared edges become inner edges that the simplifier may remove.
std::vector<std::vector<size_t>> GroupVgClusters(const std::vector<VgBuildCluster>& clusters) {
  std::vector<std::vector<size_t>> groups;
  if (clusters.size() <= kGroupSize) {
    std::vector<size_t> all(clusters.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    groups.push_back(std::move(all));
    return groups;
  }
  const std::vector<uint32_t> order = MortonOrder(clusters);
  std::vector<bool> grouped(clusters.size(), false);
  for (size_t s = 0; s < order.size(); ++s) {
    const size_t seed = order[s];
    if (grouped[seed]) continue;
    std::vector<size_t> group{seed};
    grouped[seed] = true;
    std::unordered_set<uint32_t> members(clusters[seed].indices.begin(), clusters[seed].indices.end());
    while (group.size() < kGroupSize) {
      size_t best = SIZE_MAX;
      size_t bestShared = 0;
      size_t examined = 0;
      // Everything before the seed is already grouped, so the search starts after it. Only free
      // clusters count towards the limit of 24.
      for (size_t k = s + 1; k < order.size() && examined < kCandidates; ++k) {
        const size_t candidate = order[k];
        if (grouped[candidate]) continue;
        ++examined;
        size_t shared = 0;
        // Counts index entries and not distinct vertices, so a shared vertex used by three
        // triangles adds three.
        for (const uint32_t v : clusters[candidate].indices) shared += members.count(v);
        // The first free cluster is taken even if it shares nothing, which keeps groups full; on a
        // tie the earlier one on the curve stays.
        if (best == SIZE_MAX || shared > bestShared) {
          best = candidate;
          bestShared = shared;
        }
      }
      // No free clusters remain, so the last group may be smaller than four.
      if (best == SIZE_MAX) break;
      group.push_back(best);
      grouped[best] = true;
      // Later picks are compared with the whole group and not just with its seed.
      members.insert(clusters[best].indices.begin(), clusters[best].indices.end());
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

// Builds the finest clusters, then repeatedly groups and simplifies them into coarser levels, and
// finally writes all levels into one cluster list and one index list. An input it can't use gives
// an empty result.
VirtualGeometry BuildVirtualGeometry(const std::vector<Vertex>& vertices, const std::vector<uint32_t>& indices) {
  VirtualGeometry result;
  if (indices.size() < kMinIndices || vertices.empty() || indices.size() % 3 != 0) return result;
  for (const uint32_t i : indices)
    if (i >= vertices.size()) return result;  // a broken index list is drawn the ordinary way
  // A view into the caller's vertices with the stride of a whole Vertex; nothing is copied.
  const VgPositions positions{&vertices[0].position.x, vertices.size(), sizeof(Vertex)};
  // Turns the simplifier's relative errors into the mesh's own units.
  const float scale = meshopt_simplifyScale(positions.data, positions.count, positions.stride);
  const std::vector<uint32_t> remap = WeldPositions(vertices);

  std::vector<VgBuildCluster> current = BuildVgClusters(indices, positions);
  // Only the finest clusters use their culling sphere as their own; SimplifyLevel gives coarser
  // ones their group's merged sphere.
  for (VgBuildCluster& c : current) c.self = c.culling;
  result.levels = 1;
  result.base_clusters = static_cast<int32_t>(current.size());
  std::vector<VgBuildCluster> output;
  // Stops at a single cluster, at 24 levels, or when no group of a level could be simplified.
  while (current.size() >= 2 && result.levels < kMaxLevels) {
    LevelResult level = SimplifyLevel(current, remap, positions, scale);
    if (!level.anySucceeded) break;
    // SimplifyLevel has cut `current` down to the clusters that got a parent, so none is written
    // twice.
    for (VgBuildCluster& c : current) output.push_back(std::move(c));
    ++result.levels;
    current = std::move(level.next);
  }
  // What remains never got a parent: these are the roots, and there may be several.
  for (VgBuildCluster& root : current) output.push_back(std::move(root));

  result.clusters.reserve(output.size());
  for (const VgBuildCluster& c : output) {
    // The record must be made before the indices are appended, since the list's present size is
    // the cluster's first index. Clusters of 372, 300 and 90 indices start at 0, 372 and 672.
    result.clusters.push_back(ToRecord(c, static_cast<uint32_t>(result.indices.size())));
    result.indices.insert(result.indices.end(), c.indices.begin(), c.indices.end());
  }
  return result;
}

}  // namespace qs
