// Triangle geometry as both renderers draw it: 88-byte vertices and 32-bit indices, always held by
// shared ownership. While OpenGL draws (qs::glObjectsEnabled), a mesh keeps a copy of its vertices
// and indices in the shared mesh pools (render/MeshPool.h) from construction to destruction, so every
// mesh draws from one vertex array object; while Vulkan draws, the Vulkan renderer uploads the lists
// itself. Also here: the box, capsule and sphere builders and the tangent computation.
//
// Main thread only (with OpenGL, the thread that owns the context).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace qs {

// One vertex, fields back to back; every shader that reads vertices shares this layout.
struct Vertex {
  glm::vec3 position{0.0f};
  glm::vec3 normal{0.0f};
  glm::vec2 uv{0.0f};
  glm::vec4 tangent{0.0f};   // direction, then handedness +1 or -1
  glm::vec4 joints{0.0f};    // skin joint numbers stored as floats
  glm::vec4 weights{0.0f};
  glm::vec2 lightmap_uv{-1.0f, -1.0f};  // (-1, -1): none
};

static_assert(sizeof(Vertex) == 88, "the vertex layout is shared with the shaders");

// The virtual-geometry builder's GPU cluster record; meshes only store and hand them on.
struct VgCluster;

struct Mesh {
  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;  // three per triangle, counter-clockwise seen from the front
  glm::vec3 bounds_min{1e30f};    // (1e30, ...) and (-1e30, ...) without vertices
  glm::vec3 bounds_max{-1e30f};
  uint64_t vertex_offset = 0;  // first element of the mesh's range in the vertex pool (OpenGL)
  uint64_t index_offset = 0;   // the same in the index pool
  uint32_t morph_buffer = 0;   // OpenGL shader-storage buffer of the morph deltas; 0 for none
  int32_t morph_target_count = 0;
  std::vector<glm::vec4> morph_deltas;  // target by target, vertex by vertex: (position delta, 0), (normal delta, 0)
  // Virtual geometry, written by SetClusters: the records, made by the builder (which holds their full
  // type); the number of records; with OpenGL the index-pool range of the cluster-ordered indices,
  // with Vulkan the indices themselves.
  std::shared_ptr<const std::vector<VgCluster>> clusters;
  size_t cluster_count = 0;
  uint64_t cluster_index_offset = 0;
  uint64_t cluster_index_count = 0;
  std::vector<uint32_t> cluster_indices;
  bool keep_previous_positions = false;  // set by code that animates the vertices
  uint32_t revision = 0;                 // raised by every UpdateVertices
  uint32_t previous_positions_buffer = 0;  // OpenGL shader-storage buffer; 0 for none

  // Takes both lists over and computes the bounds; with OpenGL also copies them into the mesh pools.
  Mesh(std::vector<Vertex> vertices, std::vector<uint32_t> indices);
  // With OpenGL gives the pool ranges back and deletes the morph and previous-positions buffers.
  ~Mesh();
  Mesh(const Mesh&) = delete;
  Mesh& operator=(const Mesh&) = delete;

  // Replaces the morph deltas with one (position, normal) pair per vertex and target; missing or short
  // lists leave zeros. The target count is the number of position lists; with none nothing else changes.
  void SetMorphTargets(const std::vector<std::vector<glm::vec3>>& positionDeltas,
                       const std::vector<std::vector<glm::vec3>>& normalDeltas);
  // Stores the cluster records and the cluster-ordered indices (with OpenGL in an index-pool range,
  // the old range given back first; an empty list takes no range).
  void SetClusters(std::shared_ptr<const std::vector<VgCluster>> records, size_t recordCount,
                   std::vector<uint32_t> clusterOrderedIndices);
  // True when the mesh holds virtual-geometry cluster records.
  bool HasClusters() const { return cluster_count > 0; }
  // Replaces the vertices, recomputes the bounds and raises the revision; a list of another length than
  // the vertex count is ignored. With OpenGL keeps the old positions first when asked to and rewrites
  // the mesh's pool range.
  void UpdateVertices(const std::vector<Vertex>& newVertices);

  // OpenGL: draws the triangles from the pools (index offset, base vertex). Nothing with Vulkan.
  void Draw() const;
  // OpenGL: like Draw, count instances, with the per-instance id attribute held at 0 for the call.
  void DrawInstancedNoIds(int32_t count) const;
  // OpenGL: feeds the buffer as per-instance 32-bit ids into attribute 6; nothing before the pools'
  // vertex array exists.
  void SetInstanceIdBuffer(uint32_t buffer) const;
  // OpenGL: binds the pools' vertex array object.
  void BindPools() const;
  // OpenGL: binds the morph buffer to that shader-storage binding; nothing when the mesh has none.
  void BindMorphBuffer(uint32_t binding) const;
  // OpenGL: the same for the previous-positions buffer.
  void BindPreviousPositions(uint32_t binding) const;

 private:
  void ComputeBounds();
  bool m_pooled = false;  // holds pool ranges (made while OpenGL drew)
};

// A box centred on the origin: 24 vertices, 36 indices; texture coordinates scale with the box's size
// times textureScale, so a texture keeps its size in world units.
std::shared_ptr<Mesh> MakeBoxMesh(const glm::vec3& halfExtents, float textureScale);
// A capsule standing on the origin along +Y up to height (for height >= 2 x radius); rings is rounded
// up to an even number. Segments and rings must be positive.
std::shared_ptr<Mesh> MakeCapsuleMesh(float radius, float height, int32_t segments, int32_t rings);
// A UV sphere centred on the origin; segments and rings must be positive.
std::shared_ptr<Mesh> MakeSphereMesh(float radius, int32_t segments, int32_t rings);

// Fills every vertex's tangent from the texture coordinates of its triangles; a vertex without usable
// coordinates gets an axis perpendicular to its normal. Triangles naming a missing vertex are skipped.
void ComputeTangents(std::vector<Vertex>& vertices, const std::vector<uint32_t>& indices);

}  // namespace qs
