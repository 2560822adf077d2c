// The bottom-level trees of the ray-tracing scene (static meshes once, deforming primitives refit
// or rebuilt) and the top level over the instances.
#include "render/RayScene.h"

#include "render/Mesh.h"

#include <algorithm>

namespace qs {
namespace {

// Two weak pointers are equivalent here when neither owner sorts before the other, so this is true
// for a pointer that was given no owner at all. expired() can't tell that case from an owner that
// has died, and BuildCachedBlas treats the two differently.
bool HasNoLife(const std::weak_ptr<const void>& w) {
  const std::weak_ptr<const void> empty;
  return !w.owner_before(empty) && !empty.owner_before(w);
}

// Boxes come out in index-list order, one per three indices, and a remainder of one or two indices
// is ignored. Positions are read without a range check, so callers put the list through
// IndicesInRange first.
void TriangleBoxes(const std::vector<uint32_t>& indices, const std::vector<glm::vec3>& positions,
                   std::vector<glm::vec3>& minima, std::vector<glm::vec3>& maxima) {
  const size_t n = indices.size() / 3;
  minima.resize(n);
  maxima.resize(n);
  for (size_t t = 0; t < n; ++t) {
    const glm::vec3& a = positions[indices[t * 3]];
    const glm::vec3& b = positions[indices[t * 3 + 1]];
    const glm::vec3& c = positions[indices[t * 3 + 2]];
    minima[t] = glm::min(a, glm::min(b, c));
    maxima[t] = glm::max(a, glm::max(b, c));
  }
}

// Triangles are written in the tree's own order, so a leaf can name its triangles as one
// contiguous run. Both output arrays grow together: entry k of one belongs to entry k of the
// other.
void AppendTriangles(const std::vector<uint32_t>& order, const std::vector<uint32_t>& indices,
                     const std::vector<glm::vec3>& p, const std::vector<glm::vec3>& normals,
                     const std::vector<Vertex>* records, std::vector<RtTri>& triangles,
                     std::vector<RtTriAttr>& attributes) {
  // Absent records (hair passes null) or a short normal list give zeros instead of an out-of-range
  // read.
  auto uv = [records](uint32_t i) { return records && i < records->size() ? (*records)[i].uv : glm::vec2(0.0f); };
  auto normal = [&normals](uint32_t i) { return i < normals.size() ? normals[i] : glm::vec3(0.0f); };
  for (uint32_t k : order) {
    const uint32_t i0 = indices[3 * k], i1 = indices[3 * k + 1], i2 = indices[3 * k + 2];
    triangles.push_back(RtTri{glm::vec4(p[i0], 0.0f), glm::vec4(p[i1] - p[i0], 0.0f), glm::vec4(p[i2] - p[i0], 0.0f)});
    const glm::vec2 t0 = uv(i0), t1 = uv(i1), t2 = uv(i2);
    attributes.push_back(RtTriAttr{glm::vec4(normal(i0), t0.x), glm::vec4(normal(i1), t0.y),
                                   glm::vec4(normal(i2), t1.x), glm::vec4(t1.y, t2.x, t2.y, 0.0f)});
  }
}

// Indices that name a missing vertex make the triangle list unusable as it is.
bool IndicesInRange(const std::vector<uint32_t>& indices, size_t vertexCount) {
  return std::all_of(indices.begin(), indices.end(), [vertexCount](uint32_t i) { return i < vertexCount; });
}

}  // namespace

// One index out of range drops the whole list, not just its triangle; the mesh then gets an empty
// tree with triCount 0. The root is read straight after the build, so BuildBvh must leave a node
// there even for no triangles.
BlasInfo RayScene::AppendMeshBlas(const std::vector<uint32_t>& indices, const std::vector<glm::vec3>& positions,
                                  const std::vector<glm::vec3>& normals, const std::vector<Vertex>* records) {
  static const std::vector<uint32_t> kNone;
  const std::vector<uint32_t>& usable = IndicesInRange(indices, positions.size()) ? indices : kNone;
  TriangleBoxes(usable, positions, m_boxMin, m_boxMax);
  const uint32_t first = static_cast<uint32_t>(triangles.size());
  std::vector<uint32_t> order;
  const uint32_t root = BuildBvh(blasNodes, order, m_boxMin, m_boxMax, 4, first);
  AppendTriangles(order, usable, positions, normals, records, triangles, attributes);
  return BlasInfo{root, blasNodes[root].bmin, blasNodes[root].bmax, first, static_cast<uint32_t>(order.size())};
}

BlasInfo RayScene::StaticBlas(const std::shared_ptr<Mesh>& mesh) {
  auto it = m_staticCache.find(mesh.get());
  // A freed mesh whose address was reused has an expired entry: the new mesh gets its own tree.
  if (it != m_staticCache.end() && !it->second.alive.expired()) return it->second.value;
  // Static trees fill the front of the shared arrays. Whatever lies past them is the last call's
  // deforming trees, cut off here so the new tree joins the static part. Static trees must
  // therefore be built before the deforming ones in a call.
  blasNodes.resize(staticNodeCount);
  triangles.resize(staticTriangleCount);
  attributes.resize(staticTriangleCount);
  m_positions.resize(mesh->vertices.size());
  m_normals.resize(mesh->vertices.size());
  for (size_t i = 0; i < mesh->vertices.size(); ++i) {
    m_positions[i] = mesh->vertices[i].position;
    m_normals[i] = mesh->vertices[i].normal;
  }
  const BlasInfo info = AppendMeshBlas(mesh->indices, m_positions, m_normals, &mesh->vertices);
  staticNodeCount = blasNodes.size();
  staticTriangleCount = triangles.size();
  // A new generation tells AddDynamicInstances that the kept trees behind the static part were cut
  // off.
  ++staticGeneration;
  m_staticCache[mesh.get()] = {mesh, info};
  return info;
}

BlasInfo RayScene::BuildCachedBlas(uint64_t key, const void* source, const std::weak_ptr<const void>& sourceAlive,
                                   const std::vector<uint32_t>& indices, const std::vector<glm::vec3>& positions,
                                   const std::vector<glm::vec3>& normals, const std::vector<Vertex>* records,
                                   uint32_t& counter) {
  static const std::vector<uint32_t> kNone;
  const std::vector<uint32_t>& usable = IndicesInRange(indices, positions.size()) ? indices : kNone;
  const size_t n = usable.size() / 3;
  // Returns before touching m_refit, so an older entry under this key stays unseen and is dropped
  // at the end of the pass.
  if (n == 0) return AppendMeshBlas(kNone, positions, normals, records);
  TriangleBoxes(usable, positions, m_boxMin, m_boxMax);
  RefitEntry& entry = m_refit[key];
  entry.seen = true;

  // A source without a life is compared by address alone; one with a life must also still be
  // alive.
  const bool sameSource =
      entry.source == source && (HasNoLife(entry.sourceAlive) || !entry.sourceAlive.expired());
  bool rebuild = entry.order.size() != n || entry.nodes.empty() || !sameSource;
  if (!rebuild) {
    float sum = 0.0f;
    // Walking backwards visits children before their parent, because a node's children sit at
    // higher positions; a forward walk would merge last call's child boxes.
    for (size_t i = entry.nodes.size(); i-- > 0;) {
      BvhNode& node = entry.nodes[i];
      glm::vec3 lo(1e30f), hi(-1e30f);
      if (node.count > 0) {
        for (uint32_t k = node.leftFirst; k < node.leftFirst + node.count; ++k) {
          lo = glm::min(lo, m_boxMin[entry.order[k]]);
          hi = glm::max(hi, m_boxMax[entry.order[k]]);
        }
      } else {
        lo = glm::min(entry.nodes[node.leftFirst].bmin, entry.nodes[node.leftFirst + 1].bmin);
        hi = glm::max(entry.nodes[node.leftFirst].bmax, entry.nodes[node.leftFirst + 1].bmax);
      }
      node.bmin = lo;
      node.bmax = hi;
      sum += HalfArea(lo, hi);
    }
    // The summed half areas measure how loose the refit tree has become. With 200 at the build,
    // 290 is kept and 310 passes the limit of 300. The reference stays that of the last build, so
    // slow drift adds up.
    rebuild = sum > 1.5f * entry.builtHalfArea;
  }
  if (rebuild) {
    entry.nodes.clear();
    BuildBvh(entry.nodes, entry.order, m_boxMin, m_boxMax, 4, 0);
    entry.source = source;
    entry.sourceAlive = sourceAlive;
    float sum = 0.0f;
    for (const BvhNode& node : entry.nodes) sum += HalfArea(node.bmin, node.bmax);
    entry.builtHalfArea = sum;
    ++counter;
  }

  const uint32_t base = static_cast<uint32_t>(blasNodes.size());
  const uint32_t first = static_cast<uint32_t>(triangles.size());
  for (BvhNode node : entry.nodes) {
    // A leaf's leftFirst is a triangle number and an inner node's is a child's node number, so
    // they shift by different amounts. With base 100 and first 500, a leaf at 8 becomes 508 and
    // children at 1 become 101. The loop works on copies, so the cached nodes stay relative.
    node.leftFirst += node.count > 0 ? first : base;
    blasNodes.push_back(node);
  }
  AppendTriangles(entry.order, usable, positions, normals, records, triangles, attributes);
  return BlasInfo{base, entry.nodes[0].bmin, entry.nodes[0].bmax, first, static_cast<uint32_t>(n)};
}

void RayScene::BuildTlas(const std::vector<glm::vec3>& minima, const std::vector<glm::vec3>& maxima) {
  tlasNodes.clear();
  if (minima.empty()) {
    // With no instances the tree still has one default node.
    tlasNodes.push_back(BvhNode{});
    tlasIndex.clear();
    return;
  }
  BuildBvh(tlasNodes, tlasIndex, minima, maxima, 2, 0);
}

}  // namespace qs
