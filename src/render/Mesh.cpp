// Meshes, their pool ranges and GPU side buffers, the primitive shapes and tangents.
#include "render/Mesh.h"

#include <cmath>
#include <cstring>
#include <utility>

#include <glm/geometric.hpp>

#include "app/core/GlLoader.h"
#include "render/GlObjects.h"
#include "render/MeshPool.h"

namespace qs {

namespace {

constexpr float kPi = 3.14159265358979323846f;
// The shapes' v grows along cross(n, t) while a normal map's green axis points to smaller v (glTF's
// image-down v), so their bitangent is cross(n, t) x -1, as ComputeTangents gives them.
constexpr float kShapeHandedness = -1.0f;

// Creates the shader-storage buffer on first use, else replaces its contents.
void UploadStorage(uint32_t& buffer, const void* data, size_t bytes, GLenum usage) {
  if (buffer == 0) glGenBuffers(1, &buffer);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
  // glBufferData gives the buffer new storage, so the size may differ from the previous call.
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(bytes), data, usage);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
}

// Two triangles per quad between consecutive rows of segments + 1 vertices each.
std::vector<uint32_t> RowIndices(uint32_t rowPairs, uint32_t segments) {
  std::vector<uint32_t> indices;
  indices.reserve(static_cast<size_t>(rowPairs) * segments * 6);
  const uint32_t stride = segments + 1;
  for (uint32_t row = 0; row < rowPairs; ++row) {
    const uint32_t b = row * stride;
    for (uint32_t k = 0; k < segments; ++k) {
      // Both triangles share the edge from b + k + 1 to b + k + stride. With 4 segments the stride
      // is 5, and row 1, k = 0 gives 5, 6, 10 and 10, 6, 11. k + 1 needs no wrapping, because each
      // row ends with its own copy of the first vertex.
      indices.insert(indices.end(), {b + k, b + k + 1, b + k + stride, b + k + stride, b + k + 1, b + k + stride + 1});
    }
  }
  return indices;
}

}  // namespace

// Takes over both arrays and computes the bounds in every case. With GL objects enabled it also
// reserves ranges in the shared pools and uploads into them; otherwise the mesh stays on the CPU
// and m_pooled keeps Draw, the destructor and the update paths away from GL.
Mesh::Mesh(std::vector<Vertex> v, std::vector<uint32_t> i) : vertices(std::move(v)), indices(std::move(i)) {
  ComputeBounds();
  if (!glObjectsEnabled) return;
  MeshPools& pools = MeshPools::Get();
  pools.EnsureBuffers();
  bool grew = false;
  // Offsets count elements, not bytes: Draw turns index_offset into bytes itself and passes
  // vertex_offset as the base vertex.
  vertex_offset = pools.vertices.Allocate(vertices.size(), grew);
  index_offset = pools.indices.Allocate(indices.size(), grew);
  // The vertex array is shared by the pooled meshes. It is set up for the first mesh and again
  // when a pool has grown.
  if (pools.vertex_array == 0 || grew) pools.SetupVertexArray();
  pools.vertices.Upload(vertex_offset, vertices.size(), vertices.data());
  pools.indices.Upload(index_offset, indices.size(), indices.data());
  m_pooled = true;
}

Mesh::~Mesh() {
  if (!m_pooled) return;
  MeshPools& pools = MeshPools::Get();
  // The sizes must equal those allocated. That holds as long as the arrays keep their length,
  // which is why UpdateVertices refuses another vertex count.
  pools.vertices.Free(vertex_offset, vertices.size());
  pools.indices.Free(index_offset, indices.size());
  pools.indices.Free(cluster_index_offset, cluster_index_count);
  if (morph_buffer != 0) glDeleteBuffers(1, &morph_buffer);
  if (previous_positions_buffer != 0) glDeleteBuffers(1, &previous_positions_buffer);
}

void Mesh::ComputeBounds() {
  // Starts inside out so that the first vertex sets both corners. A mesh without vertices keeps
  // min at 1e30 and max at -1e30, which callers can recognise by min > max.
  bounds_min = glm::vec3(1e30f);
  bounds_max = glm::vec3(-1e30f);
  for (const Vertex& v : vertices) {
    bounds_min = glm::min(bounds_min, v.position);
    bounds_max = glm::max(bounds_max, v.position);
  }
}

// Packs the targets one after another, each with two vec4 per vertex: position delta, then normal
// delta. With 100 vertices, vertex 3 of target 1 has its position delta at 1 * 200 + 6 = 206 and
// its normal delta at 207.
void Mesh::SetMorphTargets(const std::vector<std::vector<glm::vec3>>& positionDeltas,
                           const std::vector<std::vector<glm::vec3>>& normalDeltas) {
  const size_t targets = positionDeltas.size();
  morph_target_count = static_cast<int32_t>(targets);
  // Without targets only the count changes; deltas set earlier stay in place, so
  // morph_target_count decides whether they apply.
  if (targets == 0) return;
  const size_t count = vertices.size();
  std::vector<glm::vec4> deltas(targets * count * 2, glm::vec4(0.0f));
  for (size_t t = 0; t < targets; ++t) {
    glm::vec4* out = deltas.data() + t * count * 2;
    const std::vector<glm::vec3>& positions = positionDeltas[t];
    // A list shorter than the mesh leaves zero deltas for the remaining vertices, and surplus
    // entries are ignored. A target without a normal list keeps its normals unmorphed in the same
    // way.
    for (size_t v = 0; v < count && v < positions.size(); ++v) out[v * 2] = glm::vec4(positions[v], 0.0f);
    if (t >= normalDeltas.size()) continue;
    const std::vector<glm::vec3>& normals = normalDeltas[t];
    for (size_t v = 0; v < count && v < normals.size(); ++v) out[v * 2 + 1] = glm::vec4(normals[v], 0.0f);
  }
  morph_deltas = std::move(deltas);
  if (glObjectsEnabled) {
    UploadStorage(morph_buffer, morph_deltas.data(), morph_deltas.size() * sizeof(glm::vec4), GL_STATIC_DRAW);
  }
}

// Replaces the cluster records and the index list ordered by cluster. A pooled mesh moves the
// indices into the index pool and keeps just their range; a CPU-only mesh keeps the list itself.
void Mesh::SetClusters(std::shared_ptr<const std::vector<VgCluster>> records, size_t recordCount,
                       std::vector<uint32_t> clusterOrderedIndices) {
  clusters = std::move(records);
  cluster_count = recordCount;
  if (!m_pooled) {
    cluster_indices = std::move(clusterOrderedIndices);
    return;
  }
  MeshPools& pools = MeshPools::Get();
  // The old range goes back before the new one is requested, so the pool may reuse it. Offset and
  // count are then reset, so an empty list doesn't leave the freed range to be freed again by the
  // destructor.
  pools.indices.Free(cluster_index_offset, cluster_index_count);
  cluster_index_offset = 0;
  cluster_index_count = clusterOrderedIndices.size();
  if (cluster_index_count == 0) return;
  bool grew = false;
  cluster_index_offset = pools.indices.Allocate(cluster_index_count, grew);
  if (grew) pools.SetupVertexArray();
  pools.indices.Upload(cluster_index_offset, cluster_index_count, clusterOrderedIndices.data());
}

// Replaces the vertices in place, for meshes deformed on the CPU. The pool range has a fixed size,
// so a different vertex count is ignored without a message; the indices stay as they are.
void Mesh::UpdateVertices(const std::vector<Vertex>& newVertices) {
  if (newVertices.size() != vertices.size()) return;
  // Has to run before `vertices` is overwritten, since it saves the positions that are about to be
  // replaced. The saved copy is one update old, whatever the number of frames between updates.
  if (m_pooled && keep_previous_positions && !vertices.empty()) {
    std::vector<glm::vec4> previous(vertices.size());
    for (size_t i = 0; i < vertices.size(); ++i) previous[i] = glm::vec4(vertices[i].position, 1.0f);
    const size_t bytes = previous.size() * sizeof(glm::vec4);
    if (previous_positions_buffer == 0) {
      UploadStorage(previous_positions_buffer, previous.data(), bytes, GL_DYNAMIC_DRAW);
    } else {
      glBindBuffer(GL_SHADER_STORAGE_BUFFER, previous_positions_buffer);
      // Rewriting without reallocation fits because the vertex count, and so the byte size, never
      // changes after the first upload.
      glBufferSubData(GL_SHADER_STORAGE_BUFFER, 0, static_cast<GLsizeiptr>(bytes), previous.data());
      glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    }
  }
  vertices = newVertices;
  ComputeBounds();
  // Only an accepted update moves the revision on; a refused call returns before it.
  ++revision;
  if (m_pooled) MeshPools::Get().vertices.Upload(vertex_offset, vertices.size(), vertices.data());
}

void Mesh::Draw() const {
  if (!m_pooled) return;
  glBindVertexArray(MeshPools::Get().vertex_array);
  // The base vertex is added to each index, so a mesh's indices can start at 0 wherever its
  // vertices lie in the pool. An index_offset of 300 becomes byte offset 1200.
  glDrawElementsBaseVertex(GL_TRIANGLES, static_cast<GLsizei>(indices.size()), GL_UNSIGNED_INT,
                           reinterpret_cast<const void*>(index_offset * sizeof(uint32_t)),
                           static_cast<GLint>(vertex_offset));
}

// Draws instances without reading the id buffer: with the array switched off, each instance gets
// the constant id 0 set below. The vertex array is shared, so its state has to be restored
// afterwards.
void Mesh::DrawInstancedNoIds(int32_t count) const {
  if (!m_pooled) return;
  const MeshPools& pools = MeshPools::Get();
  glBindVertexArray(pools.vertex_array);
  glDisableVertexAttribArray(MeshPools::kInstanceIdLocation);
  glVertexAttribI1ui(MeshPools::kInstanceIdLocation, 0);
  glDrawElementsInstancedBaseVertex(GL_TRIANGLES, static_cast<GLsizei>(indices.size()), GL_UNSIGNED_INT,
                                    reinterpret_cast<const void*>(index_offset * sizeof(uint32_t)), count,
                                    static_cast<GLint>(vertex_offset));
  // An enabled array without a buffer would fail later draws, so only a fed attribute is switched back.
  if (pools.instance_id_buffer != 0) glEnableVertexAttribArray(MeshPools::kInstanceIdLocation);
}

// Changes the shared vertex array, so the buffer feeds the ids of the other pooled meshes too, not
// just this one. Before a vertex array exists the call does nothing and the buffer isn't
// remembered.
void Mesh::SetInstanceIdBuffer(uint32_t buffer) const {
  if (!glObjectsEnabled) return;
  MeshPools& pools = MeshPools::Get();
  if (pools.vertex_array == 0) return;
  GLint previous = 0;
  // The caller's vertex array is put back at the end, so this can be called between draws.
  glGetIntegerv(GL_VERTEX_ARRAY_BINDING, &previous);
  glBindVertexArray(pools.vertex_array);
  glBindBuffer(GL_ARRAY_BUFFER, buffer);
  glVertexAttribIPointer(MeshPools::kInstanceIdLocation, 1, GL_UNSIGNED_INT, 4, nullptr);
  glEnableVertexAttribArray(MeshPools::kInstanceIdLocation);
  // Advances once per instance rather than once per vertex, reading one 4-byte id each time.
  glVertexAttribDivisor(MeshPools::kInstanceIdLocation, 1);
  glBindVertexArray(static_cast<GLuint>(previous));
  // DrawInstancedNoIds reads this to decide whether the attribute may be switched on again.
  pools.instance_id_buffer = buffer;
}

void Mesh::BindPools() const {
  if (!glObjectsEnabled) return;
  glBindVertexArray(MeshPools::Get().vertex_array);
}

void Mesh::BindMorphBuffer(uint32_t binding) const {
  // Without a morph buffer the binding point keeps whatever was bound there before.
  if (morph_buffer != 0) glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding, morph_buffer);
}

void Mesh::BindPreviousPositions(uint32_t binding) const {
  if (previous_positions_buffer != 0) glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding, previous_positions_buffer);
}

// `h` holds half extents, so the box spans -h to h. Each face has four vertices of its own, 24 in
// all, because a shared corner would need three different normals and tangents.
std::shared_ptr<Mesh> MakeBoxMesh(const glm::vec3& h, float textureScale) {
  const glm::vec3 normals[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  const glm::vec2 corners[4] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
  std::vector<Vertex> vertices;
  std::vector<uint32_t> indices;
  vertices.reserve(24);
  indices.reserve(36);
  for (const glm::vec3& n : normals) {
    // The face's vertical direction. The top and bottom faces take z, since y would be parallel to
    // their normal and the cross product would vanish.
    const glm::vec3 a = std::fabs(n.y) > 0.5f ? glm::vec3(0, 0, 1) : glm::vec3(0, 1, 0);
    const glm::vec3 t = glm::cross(a, n);
    // Texture coordinates follow the face's real size, so the texture isn't stretched. For h = (2,
    // 1, 0.5) and scale 1 the +x face runs from -0.5 to 0.5 in u and from -1 to 1 in v.
    const float uSize = glm::length(h * t) * textureScale;
    const float vSize = glm::length(h * a) * textureScale;
    const uint32_t b = static_cast<uint32_t>(vertices.size());
    for (const glm::vec2& c : corners) {
      Vertex v;
      v.position = (n + c.x * t + c.y * a) * h;
      v.normal = n;
      v.uv = {c.x * uSize, c.y * vSize};
      v.tangent = glm::vec4(t, kShapeHandedness);
      vertices.push_back(v);
    }
    indices.insert(indices.end(), {b, b + 1, b + 2, b, b + 2, b + 3});
  }
  return std::make_shared<Mesh>(std::move(vertices), std::move(indices));
}

// Builds rows of vertices from the top pole to the bottom one and joins them with RowIndices. The
// capsule stands on y = 0 when the height is at least 2r. Segments and rings must be positive, as
// both are divisors.
std::shared_ptr<Mesh> MakeCapsuleMesh(float r, float height, int32_t segments, int32_t rings) {
  const uint32_t S = static_cast<uint32_t>(segments);
  // An odd ring count is rounded up, 5 to 6, so that a ring lies exactly on the equator, where the
  // hemispheres part.
  const uint32_t N = static_cast<uint32_t>(rings + (rings & 1));
  // Half the straight part's length. Height 2 and r 0.5 give 0.5, so y runs from -0.5 + 1 - 0.5 =
  // 0 to 0.5 + 1 + 0.5 = 2. A height below 2r gives 0: a sphere of radius r around height / 2.
  const float c = std::max(0.0f, height * 0.5f - r);
  std::vector<Vertex> vertices;
  vertices.reserve(static_cast<size_t>(N + 2) * (S + 1));
  uint32_t row = 0;
  auto emitRow = [&](uint32_t i, float shift) {
    const float p = static_cast<float>(i) * kPi / static_cast<float>(N);
    // k = S repeats the position of k = 0 with u = 1, so the texture closes at the seam instead of
    // running backwards across the last segment.
    for (uint32_t k = 0; k <= S; ++k) {
      const float q = static_cast<float>(k) * 2.0f * kPi / static_cast<float>(S);
      Vertex v;
      v.normal = {std::cos(q) * std::sin(p), std::cos(p), std::sin(p) * std::sin(q)};
      v.position = {r * std::cos(q) * std::sin(p), shift + height * 0.5f + r * std::cos(p),
                    r * std::sin(p) * std::sin(q)};
      // v counts rows rather than angle. The doubled equator makes N + 2 rows, numbered 0 to N +
      // 1, so the straight part takes one equal step of v.
      v.uv = {static_cast<float>(k) / static_cast<float>(S), static_cast<float>(row) / static_cast<float>(N + 1)};
      v.tangent = {-std::sin(q), 0.0f, std::cos(q), kShapeHandedness};
      vertices.push_back(v);
    }
    ++row;
  };
  // The middle ring twice: the top hemisphere's last row and the bottom one's first, with the straight
  // part between them.
  for (uint32_t i = 0; i <= N / 2; ++i) emitRow(i, c);
  for (uint32_t i = N / 2; i <= N; ++i) emitRow(i, -c);
  return std::make_shared<Mesh>(std::move(vertices), RowIndices(N + 1, S));
}

// Unlike the capsule, the sphere is centred on the origin. 16 segments and 8 rings give 9 x 17 =
// 153 vertices and 8 x 16 x 6 = 768 indices; both counts must be positive.
std::shared_ptr<Mesh> MakeSphereMesh(float r, int32_t segments, int32_t rings) {
  const uint32_t S = static_cast<uint32_t>(segments);
  const uint32_t N = static_cast<uint32_t>(rings);
  std::vector<Vertex> vertices;
  vertices.reserve(static_cast<size_t>(N + 1) * (S + 1));
  for (uint32_t i = 0; i <= N; ++i) {
    const float p = static_cast<float>(i) * kPi / static_cast<float>(N);
    for (uint32_t k = 0; k <= S; ++k) {
      const float q = static_cast<float>(k) * 2.0f * kPi / static_cast<float>(S);
      Vertex v;
      v.normal = {std::sin(p) * std::cos(q), std::cos(p), std::sin(p) * std::sin(q)};
      v.position = r * v.normal;
      v.uv = {static_cast<float>(k) / static_cast<float>(S), static_cast<float>(i) / static_cast<float>(N)};
      // The direction of growing q, taken from q alone, so it keeps unit length at the poles,
      // where the ring shrinks to a point.
      v.tangent = {-std::sin(q), 0.0f, std::cos(q), kShapeHandedness};
      vertices.push_back(v);
    }
  }
  return std::make_shared<Mesh>(std::move(vertices), RowIndices(N, S));
}

// Adds up each triangle's u and v directions on its three vertices, then makes one tangent per
// vertex that is perpendicular to its normal. Normals must be of unit length and set beforehand;
// existing tangents are overwritten.
void ComputeTangents(std::vector<Vertex>& vertices, const std::vector<uint32_t>& indices) {
  std::vector<glm::vec3> sSum(vertices.size(), glm::vec3(0.0f));
  std::vector<glm::vec3> tSum(vertices.size(), glm::vec3(0.0f));
  const size_t count = vertices.size();
  for (size_t i = 0; i + 2 < indices.size(); i += 3) {
    const uint32_t i0 = indices[i], i1 = indices[i + 1], i2 = indices[i + 2];
    // Skips a triangle with an index outside the vertex array, which would otherwise read and
    // write out of bounds. One or two leftover indices at the end are passed over by the loop
    // condition.
    if (i0 >= count || i1 >= count || i2 >= count) continue;
    const Vertex& v0 = vertices[i0];
    const glm::vec3 e1 = vertices[i1].position - v0.position;
    const glm::vec3 e2 = vertices[i2].position - v0.position;
    const glm::vec2 d1 = vertices[i1].uv - v0.uv;
    const glm::vec2 d2 = vertices[i2].uv - v0.uv;
    // Twice the triangle's signed area in texture space. Near zero the coordinates give no
    // direction, and 1 / d would explode.
    const float d = d1.x * d2.y - d2.x * d1.y;
    if (std::fabs(d) < 1e-12f) continue;
    const float f = 1.0f / d;
    // Solves e1 = d1.x * s + d1.y * t and e2 = d2.x * s + d2.y * t for s and t. With e1 = (1, 0,
    // 0), e2 = (0, 1, 0), d1 = (1, 0) and d2 = (0, 1), d is 1, s is (1, 0, 0) and t is (0, 1, 0).
    const glm::vec3 sdir = (e1 * d2.y - e2 * d1.y) * f;
    const glm::vec3 tdir = (e2 * d1.x - e1 * d2.x) * f;
    for (uint32_t index : {i0, i1, i2}) {
      sSum[index] += sdir;
      tSum[index] += tdir;
    }
  }
  for (size_t i = 0; i < count; ++i) {
    const glm::vec3 n = vertices[i].normal;
    // Removes the part along the normal, leaving the tangent in the surface plane.
    glm::vec3 t = sSum[i] - n * glm::dot(n, sSum[i]);
    // Nothing usable is left when no valid triangle touched the vertex or the directions cancelled
    // out. A perpendicular built from y, or from x when the normal is nearly vertical, keeps
    // normalize from dividing by zero.
    if (glm::dot(t, t) < 1e-12f) {
      t = std::fabs(n.y) < 0.99f ? glm::cross(glm::vec3(0, 1, 0), n) : glm::cross(glm::vec3(1, 0, 0), n);
    }
    // glTF's v runs down the image, so a normal map's green axis points along -dp/dv: the handedness
    // is the one that makes cross(n, t) x w point that way (MikkTSpace's sign).
    const float handedness = glm::dot(glm::cross(n, t), tSum[i]) > 0.0f ? -1.0f : 1.0f;
    // A vertex without texture directions has a zero tSum, so its dot product is 0 and the
    // handedness is 1.
    vertices[i].tangent = glm::vec4(glm::normalize(t), handedness);
  }
}

}  // namespace qs
