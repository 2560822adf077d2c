// Virtual geometry: the cluster hierarchy that meshes of `qs_virtual` nodes are drawn with. Level 0
// is the mesh cut into meshlets; each coarser level merges neighbouring clusters in groups of four
// and simplifies each group to half its triangles. Errors are absolute, in the mesh's units, and
// never shrink from a cluster to its parent, so the GPU can pick one cut through the hierarchy.
//
// meshoptimizer here is 0.18: its simplifier has only the lock-border option and works with errors
// relative to the mesh's extent, so the absolute target and result are scaled by the mesh's
// simplification scale; without the sparse option it works over the mesh's whole vertex list.
#include <meshoptimizer.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <unordered_map>

#include <glm/common.hpp>
#include <glm/geometric.hpp>

#include "app/Log.h"
#include "render/Mesh.h"
#include "scene/GameplayKeyImport.h"

namespace qs {

namespace {

// Cuts an indexed mesh into small clusters, builds coarser levels over them and flattens all
// levels into records over one index list. MakeVirtualGeometry attaches the result to a mesh;
// BuildVirtualGeometry runs the level loop, in which GroupVgClusters picks neighbours,
// MergeSpheres bounds them and BuildVgClusters cuts the simplified group again. A group's sphere
// and error are written twice, as parent values on its members and as self values on the clusters
// that replace them, so both sides of a switch between levels are judged by identical numbers.
constexpr size_t kMaxVertices = 64;
constexpr size_t kMaxTriangles = 124;
constexpr float kConeWeight = 0.25f;
constexpr int32_t kMaxLevels = 24;
// 744 indices are 248 triangles, two full clusters of 124; a mesh below that gets no hierarchy.
constexpr size_t kMinIndices = 744;
// Stays on a cluster that no coarser one replaces; ToRecord compares against it to tell whether
// the parent sphere was ever set.
constexpr float kNoParentError = 1e30f;

// A negative radius means no sphere: MergeSpheres skips such a member and ToRecord writes the
// radius as 0.
struct Sphere {
  glm::vec3 center{0.0f};
  float radius = -1.0f;
};

// The culling sphere and bounds fit this cluster's own triangles, while self goes with self_error
// for choosing a level. The two spheres are the same at level 0 only; above it, self is the merged
// sphere of the group the cluster was made from.
struct VgBuildCluster {
  std::vector<uint32_t> indices;
  Sphere culling;
  meshopt_Bounds bounds{};
  Sphere self;
  Sphere parent;
  float self_error = 0.0f;
  float parent_error = kNoParentError;
};

// A view into the vertex array: data points at the first vertex's position and the stride steps
// over whole vertices. It owns nothing, so the array must outlive it and not be resized.
struct Positions {
  const float* data = nullptr;
  size_t count = 0;
  static constexpr size_t kStride = sizeof(Vertex);
};

// The buffers are sized for meshoptimizer's worst case; count is the number of meshlets really
// made.
std::vector<VgBuildCluster> BuildVgClusters(const std::vector<uint32_t>& indices, const Positions& positions) {
  const size_t bound = meshopt_buildMeshletsBound(indices.size(), kMaxVertices, kMaxTriangles);
  std::vector<meshopt_Meshlet> meshlets(bound);
  std::vector<unsigned int> meshletVertices(bound * kMaxVertices);
  std::vector<unsigned char> meshletTriangles(bound * kMaxTriangles * 3);
  const size_t count = meshopt_buildMeshlets(meshlets.data(), meshletVertices.data(), meshletTriangles.data(),
                                             indices.data(), indices.size(), positions.data, positions.count,
                                             Positions::kStride, kMaxVertices, kMaxTriangles, kConeWeight);
  std::vector<VgBuildCluster> clusters(count);
  for (size_t m = 0; m < count; ++m) {
    const meshopt_Meshlet& meshlet = meshlets[m];
    VgBuildCluster& cluster = clusters[m];
    cluster.indices.reserve(meshlet.triangle_count * 3);
    // Meshlet triangles are small offsets into the meshlet's own vertex list. Resolving them to
    // mesh-wide indices here lets clusters be compared, merged and simplified together later.
    for (size_t c = 0; c < meshlet.triangle_count * 3; ++c)
      cluster.indices.push_back(meshletVertices[meshlet.vertex_offset + meshletTriangles[meshlet.triangle_offset + c]]);
    cluster.bounds = meshopt_computeClusterBounds(cluster.indices.data(), cluster.indices.size(), positions.data,
                                                  positions.count, Positions::kStride);
    cluster.culling.center = glm::vec3(cluster.bounds.center[0], cluster.bounds.center[1], cluster.bounds.center[2]);
    cluster.culling.radius = cluster.bounds.radius;
  }
  return clusters;
}

// Leaves two free bits after each input bit, so three spread values can be interleaved by shifts
// of 0, 1 and 2. For example 5 (bits 0 and 2) becomes 65 (bits 0 and 6).
uint32_t SpreadBits(uint32_t v) {  // 10 bits to every third of 30
  v &= 0x3ff;
  v = (v | (v << 16)) & 0x030000ff;
  v = (v | (v << 8)) & 0x0300f00f;
  v = (v | (v << 4)) & 0x030c30c3;
  v = (v | (v << 2)) & 0x09249249;
  return v;
}

// Puts each cluster in exactly one group of at most four. Clusters are sorted along a Morton curve
// through their centres, then each ungrouped one in turn seeds a group and takes in the nearby
// clusters that share most vertices with it.
std::vector<std::vector<size_t>> GroupVgClusters(const std::vector<VgBuildCluster>& clusters) {
  std::vector<std::vector<size_t>> groups;
  if (clusters.size() <= 4) {
    std::vector<size_t> all(clusters.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    groups.push_back(std::move(all));
    return groups;
  }
  glm::vec3 lo(1e30f), hi(-1e30f);
  for (const VgBuildCluster& c : clusters) {
    lo = glm::min(lo, c.culling.center);
    hi = glm::max(hi, c.culling.center);
  }
  std::vector<std::pair<uint32_t, size_t>> order;
  order.reserve(clusters.size());
  for (size_t i = 0; i < clusters.size(); ++i) {
    uint32_t q[3];
    for (int a = 0; a < 3; ++a) {
      // The floor of 1e-6 avoids a division by zero when all centres agree on an axis; they then
      // all get 0 there. Halfway along an axis gives 511.
      const float t = std::clamp((clusters[i].culling.center[a] - lo[a]) / std::max(hi[a] - lo[a], 1e-6f), 0.0f, 1.0f);
      q[a] = static_cast<uint32_t>(t * 1023.0f);
    }
    order.emplace_back(SpreadBits(q[0]) | (SpreadBits(q[1]) << 1) | (SpreadBits(q[2]) << 2), i);
  }
  std::sort(order.begin(), order.end());

  std::vector<bool> grouped(clusters.size(), false);
  for (size_t s = 0; s < order.size(); ++s) {
    const size_t seed = order[s].second;
    if (grouped[seed]) continue;
    std::vector<size_t> group{seed};
    grouped[seed] = true;
    std::unordered_map<uint32_t, bool> members;
    for (const uint32_t v : clusters[seed].indices) members[v] = true;
    while (group.size() < 4) {
      size_t best = SIZE_MAX;
      size_t bestShared = 0;
      size_t examined = 0;
      // Everything before s is already grouped, so the search only looks forward, and it stops
      // after 24 ungrouped candidates to bound the cost.
      for (size_t k = s + 1; k < order.size() && examined < 24; ++k) {
        const size_t candidate = order[k].second;
        if (grouped[candidate]) continue;
        ++examined;
        size_t shared = 0;
        // Counts index uses, not distinct vertices: a vertex that three of the candidate's
        // triangles use adds three.
        for (const uint32_t v : clusters[candidate].indices) shared += members.count(v);
        // The first candidate is taken even with nothing shared, so a group falls short of four
        // only when no ungrouped cluster is left. On a tie the earlier one in curve order stays.
        if (best == SIZE_MAX || shared > bestShared) {
          best = candidate;
          bestShared = shared;
        }
      }
      if (best == SIZE_MAX) break;
      group.push_back(best);
      grouped[best] = true;
      for (const uint32_t v : clusters[best].indices) members[v] = true;
    }
    groups.push_back(std::move(group));
  }
  return groups;
}

// Grows one sphere over the members' self spheres, pair by pair; the group must not be empty. Two
// spheres of radius 1 whose centres are 4 apart give radius (1 + 4 + 1) / 2 = 3, with the centre
// moved 2, halfway.
Sphere MergeSpheres(const std::vector<VgBuildCluster>& clusters, const std::vector<size_t>& group) {
  Sphere merged = clusters[group[0]].self;
  for (size_t g = 1; g < group.size(); ++g) {
    const Sphere& other = clusters[group[g]].self;
    if (other.radius < 0.0f) continue;
    const float d = glm::length(other.center - merged.center);
    if (merged.radius >= other.radius + d) continue;
    if (other.radius >= merged.radius + d) {
      merged = other;
      continue;
    }
    const float radius = (merged.radius + d + other.radius) * 0.5f;
    // The centre moves first because the step needs the old radius, which the next line
    // overwrites.
    merged.center += (other.center - merged.center) * ((radius - merged.radius) / std::max(d, 1e-12f));
    merged.radius = radius;
  }
  return merged;
}

// Copies the bit pattern, since the record keeps the errors in an integer vector; a reader must
// reinterpret those bits, not convert the number.
uint32_t FloatBits(float f) {
  uint32_t bits;
  std::memcpy(&bits, &f, sizeof(bits));
  return bits;
}

VgCluster ToRecord(const VgBuildCluster& c, uint32_t firstIndex) {
  VgCluster r;
  r.bounds = glm::vec4(c.culling.center, c.culling.radius);
  // The w component flags a usable cone: meshoptimizer reports a cutoff of 1 when the normals
  // spread too widely for the cone to reject the cluster.
  r.cone_apex = glm::vec4(c.bounds.cone_apex[0], c.bounds.cone_apex[1], c.bounds.cone_apex[2],
                          c.bounds.cone_cutoff < 1.0f ? 1.0f : 0.0f);
  r.cone_axis = glm::vec4(c.bounds.cone_axis[0], c.bounds.cone_axis[1], c.bounds.cone_axis[2], c.bounds.cone_cutoff);
  r.self = glm::vec4(c.self.center, std::max(c.self.radius, 0.0f));
  // Without a parent the cluster's own sphere fills the slot, and the parent error of 1e30 marks
  // it as a root.
  r.parent = c.parent_error < kNoParentError ? glm::vec4(c.parent.center, std::max(c.parent.radius, 0.0f)) : r.self;
  r.info = glm::uvec4(firstIndex, static_cast<uint32_t>(c.indices.size()), FloatBits(c.self_error),
                      FloatBits(c.parent_error));
  return r;
}

}  // namespace

// Returns a result without clusters when the mesh is too small or an index is out of range; the
// caller takes that as nothing to attach. The range check must come first, as the later steps
// index the vertices without checking.
VirtualGeometry BuildVirtualGeometry(const std::vector<Vertex>& vertices, const std::vector<uint32_t>& indices) {
  VirtualGeometry result;
  if (indices.size() < kMinIndices || vertices.empty()) return result;
  for (const uint32_t i : indices)
    if (i >= vertices.size()) return result;  // a broken index list is drawn the ordinary way
  const Positions positions{&vertices[0].position.x, vertices.size()};
  // The factor from meshoptimizer's relative errors to mesh units. It depends only on the
  // positions, so one value serves every level.
  const float scale = meshopt_simplifyScale(positions.data, positions.count, Positions::kStride);

  // Simplified clusters refer to the first vertex at each position, so groups weld across seams.
  std::vector<uint32_t> remap(vertices.size());
  {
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
    std::unordered_map<Key, uint32_t, Hash> first;
    first.reserve(vertices.size());
    for (size_t i = 0; i < vertices.size(); ++i) {
      const glm::vec3& p = vertices[i].position;
      // emplace keeps an existing entry, so vertices 0, 5 and 9 at one position all map to 0.
      remap[i] = first.emplace(Key{p.x, p.y, p.z}, static_cast<uint32_t>(i)).first->second;
    }
  }

  std::vector<VgBuildCluster> current = BuildVgClusters(indices, positions);
  // Level 0 is the exact mesh: each cluster is judged by its own sphere, and self_error stays 0.
  for (VgBuildCluster& c : current) c.self = c.culling;
  result.levels = 1;
  result.base_clusters = static_cast<uint32_t>(current.size());
  std::vector<VgBuildCluster> output;

  while (current.size() >= 2 && result.levels < kMaxLevels) {
    const std::vector<std::vector<size_t>> groups = GroupVgClusters(current);
    std::vector<VgBuildCluster> next;
    std::vector<bool> failed(current.size(), false);
    bool anySucceeded = false;
    for (const std::vector<size_t>& group : groups) {
      std::vector<uint32_t> merged;
      float childError = 0.0f;
      for (const size_t c : group) {
        for (const uint32_t v : current[c].indices) merged.push_back(remap[v]);
        childError = std::max(childError, current[c].self_error);
      }
      const Sphere sphere = MergeSpheres(current, group);
      std::vector<uint32_t> simplified(merged.size());
      float relativeError = 0.0f;
      // Half the triangles, rounded down to whole ones: four full clusters hold 1488 indices and
      // give a target of 744, while 21 indices give 9.
      const size_t target = (merged.size() / 6) * 3;
      // The error limit of 1.0 is the mesh's whole extent, so the index target and the locked
      // border decide where simplification ends. Locking the group's border keeps its outer edges
      // in place, so it still meets neighbours drawn at another level without cracks.
      simplified.resize(meshopt_simplify(simplified.data(), merged.data(), merged.size(), positions.data,
                                         positions.count, Positions::kStride, target, 1.0f,
                                         meshopt_SimplifyLockBorder, &relativeError));
      // A group that keeps over 85 percent of its indices, more than 1264 of 1488, isn't worth a
      // level; its clusters are marked to try again in other company.
      if (simplified.empty() || simplified.size() > merged.size() * 85 / 100) {
        for (const size_t c : group) failed[c] = true;
        continue;
      }
      anySucceeded = true;
      // Taking the larger of the two keeps errors from shrinking upwards: a relative 0.01 at scale
      // 20 is 0.2, but a child error of 0.3 makes it 0.3.
      const float error = std::max(relativeError * scale, childError);
      for (const size_t c : group) {
        current[c].parent = sphere;
        current[c].parent_error = error;
      }
      for (VgBuildCluster& made : BuildVgClusters(simplified, positions)) {
        made.self = sphere;
        made.self_error = error;
        next.push_back(std::move(made));
      }
    }
    // Leaving before anything is moved keeps current whole, so its clusters become the roots
    // below.
    if (!anySucceeded) break;
    // Moving waits until every group is done, because the groups read current by index. Replaced
    // clusters are final and go to the output; failed ones join the next level with their own self
    // values and still no parent.
    for (size_t c = 0; c < current.size(); ++c)
      if (!failed[c]) output.push_back(std::move(current[c]));
    for (size_t c = 0; c < current.size(); ++c)
      if (failed[c]) next.push_back(std::move(current[c]));
    ++result.levels;
    current = std::move(next);
  }
  for (VgBuildCluster& root : current) output.push_back(std::move(root));

  result.clusters.reserve(output.size());
  for (const VgBuildCluster& c : output) {
    // The record takes the list's size before the cluster's indices are appended, which is where
    // they will start.
    result.clusters.push_back(ToRecord(c, static_cast<uint32_t>(result.indices.size())));
    result.indices.insert(result.indices.end(), c.indices.begin(), c.indices.end());
  }
  return result;
}

// Meshes that already have clusters or have morph targets are left alone, as are those for which
// no hierarchy is built.
void MakeVirtualGeometry(Mesh& mesh) {
  if (mesh.HasClusters() || mesh.morph_target_count > 0) return;
  const auto start = std::chrono::steady_clock::now();
  VirtualGeometry built = BuildVirtualGeometry(mesh.vertices, mesh.indices);
  if (built.clusters.empty()) return;
  // Read before the records are moved out, which leaves built.clusters without them. The level and
  // base cluster counts in built are plain numbers and remain usable for the log line.
  const size_t recordCount = built.clusters.size();
  auto records = std::make_shared<const std::vector<VgCluster>>(std::move(built.clusters));
  mesh.SetClusters(std::move(records), recordCount, std::move(built.indices));
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start).count();
  const uint32_t triangles = static_cast<uint32_t>(mesh.indices.size()) / 3u;
  Log("info ", "Virtual geometry: %zu triangles -> %u clusters, %d levels (%zu clusters in all) in %.0f ms",
      static_cast<size_t>(triangles), built.base_clusters, built.levels, mesh.cluster_count,
      static_cast<double>(ns) / 1000000.0);
}

}  // namespace qs
