// glTF triangle-list primitives as qs::Mesh objects in the 88-byte vertex layout (with lightmap
// coordinates, joints, weights and morph targets), their per-import sharing, and skins.
#include <tiny_gltf.h>

#include <cmath>
#include <cstring>

#include <glm/geometric.hpp>
#include <glm/gtc/type_ptr.hpp>

#include "anim/AnimComponents.h"
#include "app/core/JobPool.h"
#include "app/core/Log.h"
#include "render/Mesh.h"
#include "scene/Accessors.h"
#include "scene/GltfImporter.h"
#include "scene/GltfIndex.h"
#include "scene/Scene.h"

namespace qs {

namespace {

// Turns one glTF primitive at a time into vertices and indices, then into a Mesh, and keeps the
// finished lists for later nodes. MeshPrimitives is the way in: on a miss in m_primitiveLists it
// calls ImportMesh for each primitive, which takes data left in m_meshData or calls ReadMeshData
// itself. PrepareMeshData may fill m_meshData on worker threads, and helps only if it runs before
// those calls. Problems travel back as text, and MeshPrimitives logs them with the mesh's name.
// ImportSkin stands apart: it needs the joints' entities in m_nodeEntities.
constexpr size_t kMaxSkinJoints = 128;

int Attribute(const tinygltf::Primitive& primitive, const std::string& semantic) {
  const auto it = primitive.attributes.find(semantic);
  return it == primitive.attributes.end() ? -1 : it->second;
}

bool IsJointType(int type) {
  // Float components are refused because ReadJoints reads whole numbers. This list also takes the
  // signed types, which IsIndexType does not.
  return type == TINYGLTF_COMPONENT_TYPE_BYTE || type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE ||
         type == TINYGLTF_COMPONENT_TYPE_SHORT || type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT ||
         type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT;
}

bool IsIndexType(int type) {
  return type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_BYTE || type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT ||
         type == TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT;
}

// Reads the accessor's elements into one field of every vertex; an absent accessor leaves them.
template <typename Field>
void ReadVertices(const tinygltf::Model& model, int accessor, std::vector<Vertex>& vertices, Field field, int n) {
  if (accessor < 0) return;
  // The field callback returns the address of the first float of one vertex member, and ReadFloats
  // is asked for n floats from there. So n must not exceed that member's size: 2 for uv, 3 for a
  // normal, 4 for a tangent or the weights.
  const AccessorReader reader(model, accessor);
  for (size_t i = 0; i < vertices.size(); ++i) reader.ReadFloats(i, field(vertices[i]), n);
}

void ReadJoints(const tinygltf::Model& model, int accessor, std::vector<Vertex>& vertices) {
  const AccessorReader reader(model, accessor);
  // An accessor of another component type, a matrix or one with more than four components is
  // passed over, and the vertices keep the joints they were created with.
  if (!IsJointType(reader.ComponentType()) || reader.IsMatrix() || reader.Components() > 4) return;
  for (size_t i = 0; i < vertices.size(); ++i) {
    int64_t joints[4] = {0, 0, 0, 0};
    reader.ReadIntegers(i, joints, 4);
    // Joint numbers are held as floats in the vertex. A float keeps whole numbers exact up to
    // 2^24, far above kMaxSkinJoints.
    vertices[i].joints = glm::vec4(float(joints[0]), float(joints[1]), float(joints[2]), float(joints[3]));
  }
}

// Indices, or 0 .. count - 1 without an index accessor; false, with the reason, when the accessor
// claims more elements than the file holds or an index names a vertex that doesn't exist.
bool ReadIndices(const tinygltf::Model& model, int accessor, size_t vertexCount, std::vector<uint32_t>& indices,
                 std::string& dropped) {
  // Without an index accessor the vertices are taken in file order, so 6 vertices give 0 to 5,
  // which is two triangles.
  if (accessor < 0) {
    indices.resize(vertexCount);
    for (size_t i = 0; i < vertexCount; ++i) indices[i] = static_cast<uint32_t>(i);
    return true;
  }
  const AccessorReader reader(model, accessor);
  // This test comes before the assign below because the list is allocated by the claimed count.
  if (!reader.Covered()) {
    dropped = "its indices claim " + std::to_string(reader.Count()) + " elements, more than their buffer holds";
    return false;
  }
  indices.assign(reader.Count(), 0);
  if (!IsIndexType(reader.ComponentType())) return true;
  for (size_t i = 0; i < indices.size(); ++i) {
    int64_t value = 0;
    reader.ReadIntegers(i, &value, 1);
    // The renderers would read past the vertices for an index that names none.
    if (value < 0 || static_cast<uint64_t>(value) >= vertexCount) {
      // With 3 vertices the valid indices are 0, 1 and 2, so an index of 3 fails here. One bad
      // index drops the whole primitive, since ReadMeshData passes the false on.
      dropped = "index " + std::to_string(value) + " (element " + std::to_string(i) + ") names no vertex: it has " +
                std::to_string(vertexCount);
      return false;
    }
    indices[i] = static_cast<uint32_t>(value);
  }
  return true;
}

std::string ModeName(int mode) {
  static const char* const kNames[] = {"points", "lines", "a line loop", "a line strip", "triangles",
                                       "a triangle strip", "a triangle fan"};
  // Mode 5 gives "a triangle strip (5)". The names stand in the order of glTF's mode numbers, so
  // an entry's position is its meaning.
  if (mode >= 0 && mode < 7) return std::string(kNames[mode]) + " (" + std::to_string(mode) + ")";
  return std::to_string(mode) + ", which glTF doesn't define";
}

void FlatNormals(std::vector<Vertex>& vertices, const std::vector<uint32_t>& indices) {
  // Writing the test as k + 2 < size, not k < size - 2, keeps the unsigned size from wrapping on a
  // list shorter than 2. Indices left over at the end are ignored: with 7 of them k takes 0 and 3,
  // and the last one is unused.
  for (size_t k = 0; k + 2 < indices.size(); k += 3) {
    const uint32_t a = indices[k], b = indices[k + 1], c = indices[k + 2];
    if (a >= vertices.size() || b >= vertices.size() || c >= vertices.size()) continue;
    // The order a, b, c decides the side the normal points to. For (0,0,0), (1,0,0), (0,1,0) the
    // cross product of (1,0,0) and (0,1,0) is (0,0,1), so a counter-clockwise triangle faces the
    // viewer.
    const glm::vec3 n = glm::cross(vertices[b].position - vertices[a].position,
                                   vertices[c].position - vertices[a].position);
    const float length = glm::length(n);
    // A triangle without area has no direction of its own: its vertices keep what they have.
    if (!(length > 0.0f)) continue;
    // The normal is assigned, not summed, so a vertex shared by several triangles ends with the
    // direction of the last one that has an area.
    vertices[a].normal = vertices[b].normal = vertices[c].normal = n / length;
  }
}

void ReadMorphTargets(const tinygltf::Model& model, const tinygltf::Primitive& primitive, Mesh& mesh) {
  const size_t vertexCount = mesh.vertices.size();
  const size_t targets = primitive.targets.size();
  // Both lists have an entry for every vertex of every target, zero at first. A target without
  // POSITION or NORMAL therefore moves nothing, and the two lists stay the same shape.
  std::vector<std::vector<glm::vec3>> positions(targets, std::vector<glm::vec3>(vertexCount, glm::vec3(0.0f)));
  std::vector<std::vector<glm::vec3>> normals(targets, std::vector<glm::vec3>(vertexCount, glm::vec3(0.0f)));
  for (size_t t = 0; t < targets; ++t) {
    const auto read = [&](const char* semantic, std::vector<glm::vec3>& deltas) {
      const auto it = primitive.targets[t].find(semantic);
      if (it == primitive.targets[t].end()) return;
      const AccessorReader reader(model, it->second);
      // An accessor longer than the vertex list is cut off, and a shorter one leaves the remaining
      // deltas at zero.
      const size_t n = std::min(vertexCount, reader.Count());
      for (size_t i = 0; i < n; ++i) reader.ReadFloats(i, &deltas[i].x, 3);
    };
    read("POSITION", positions[t]);
    read("NORMAL", normals[t]);
  }
  mesh.SetMorphTargets(positions, normals);
}

bool AllFinite(const glm::vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

// Normals that are not finite draw black and light nothing: each such vertex takes the sum of its
// triangles' directions, or +Y without any. True when one was replaced.
bool ReplaceBadNormals(std::vector<Vertex>& vertices, const std::vector<uint32_t>& indices) {
  std::vector<char> bad(vertices.size(), 0);
  bool any = false;
  for (size_t i = 0; i < vertices.size(); ++i) {
    const glm::vec3 n = vertices[i].normal;
    if (AllFinite(n)) continue;
    bad[i] = 1;
    any = true;
    // The bad normal is cleared because the loop below adds to it: a NaN left in place would
    // swallow every sum.
    vertices[i].normal = glm::vec3(0.0f);
  }
  if (!any) return false;
  for (size_t k = 0; k + 2 < indices.size(); k += 3) {
    const uint32_t t[3] = {indices[k], indices[k + 1], indices[k + 2]};
    if (t[0] >= vertices.size() || t[1] >= vertices.size() || t[2] >= vertices.size()) continue;
    // Only triangles touching a bad vertex need the cross product, and within them only the bad
    // vertices are changed. Finite normals from the file stay as they are.
    if (!bad[t[0]] && !bad[t[1]] && !bad[t[2]]) continue;
    // The cross product isn't normalised, so its length, twice the triangle's area, weighs each
    // triangle. Directions (0,0,1) and (0,3,0) sum to (0,3,1), which becomes about (0, 0.95, 0.32)
    // and leans to the larger triangle.
    const glm::vec3 n = glm::cross(vertices[t[1]].position - vertices[t[0]].position,
                                   vertices[t[2]].position - vertices[t[0]].position);
    if (!AllFinite(n)) continue;
    for (uint32_t v : t)
      if (bad[v]) vertices[v].normal += n;
  }
  for (size_t i = 0; i < vertices.size(); ++i) {
    if (!bad[i]) continue;
    const float length = glm::length(vertices[i].normal);
    // The sum is zero when no triangle uses the vertex or when its triangles cancel out, and it
    // can overflow to infinity. Each of these cases takes +Y.
    vertices[i].normal = length > 0.0f && std::isfinite(length) ? vertices[i].normal / length : glm::vec3(0, 1, 0);
  }
  return true;
}

}  // namespace

const std::vector<MeshPrimitive>& GltfImporter::MeshPrimitives(int32_t mesh, int32_t lightmapSet) {
  // The lightmap set is part of the key because it changes the vertices: two nodes showing one
  // mesh with different sets need separate Mesh objects. Nodes with equal keys share meshes and
  // materials.
  const auto key = std::make_pair(mesh, lightmapSet);
  const auto found = m_primitiveLists.find(key);
  if (found != m_primitiveLists.end()) return found->second;
  // An index that names no mesh leaves this list empty, and the empty list is stored like any
  // other. Since results are kept, the warnings below appear once per key and not once per node.
  std::vector<MeshPrimitive> list;
  if (const tinygltf::Mesh* gltfMesh = GltfAt(m_document.meshes, mesh)) {
    for (size_t p = 0; p < gltfMesh->primitives.size(); ++p) {
      const tinygltf::Primitive& primitive = gltfMesh->primitives[p];
      std::string dropped;
      std::shared_ptr<Mesh> made = ImportMesh(primitive, lightmapSet, dropped);
      if (made) {
        // Dropped primitives leave no gap, so a position in this list can be lower than the
        // primitive's number in the file. The log uses the file's number p.
        list.emplace_back(std::move(made), ImportMaterial(primitive.material));
        if (dropped.empty()) continue;  // else what was mended in it
        if (gltfMesh->name.empty()) Log("warn ", "Mesh #%d: primitive %zu %s", mesh, p, dropped.c_str());
        else Log("warn ", "Mesh '%s': primitive %zu %s", gltfMesh->name.c_str(), p, dropped.c_str());
      } else if (!dropped.empty()) {
        if (gltfMesh->name.empty()) Log("warn ", "Mesh #%d: primitive %zu dropped: %s", mesh, p, dropped.c_str());
        else Log("warn ", "Mesh '%s': primitive %zu dropped: %s", gltfMesh->name.c_str(), p, dropped.c_str());
      }
    }
  }
  return m_primitiveLists.emplace(key, std::move(list)).first->second;
}

bool GltfImporter::ReadMeshData(const tinygltf::Primitive& primitive, int32_t lightmapSet, MeshData& out) const {
  // A mode of -1 is read as a triangle list too.
  if (primitive.mode != TINYGLTF_MODE_TRIANGLES && primitive.mode != -1) {
    out.dropped = "its mode is " + ModeName(primitive.mode) + "; only triangle lists are drawn";
    return false;
  }
  const auto found = primitive.attributes.find("POSITION");
  if (found == primitive.attributes.end()) {
    out.dropped = "it has no POSITION";
    return false;
  }
  const int position = found->second;
  const AccessorReader positions(m_document, position);
  // Vertices are allocated by count, so the count must be backed by the file's bytes.
  if (!positions.Valid()) {
    out.dropped = "its POSITION names accessor " + std::to_string(position) +
                  (GltfAt(m_document.accessors, position) ? ", of a type glTF doesn't have" : ", which the file doesn't have");
    return false;
  }
  if (!positions.Covered()) {
    out.dropped = "its POSITION claims " + std::to_string(positions.Count()) + " vertices, more than its buffer holds";
    return false;
  }

  std::vector<Vertex>& vertices = out.vertices;
  // POSITION alone sets the number of vertices, and the other attributes are read for that many
  // elements.
  vertices.assign(positions.Count(), Vertex{});
  for (Vertex& v : vertices) {
    // These defaults remain where the file gives no value. A primitive with no NORMAL and fewer
    // than 3 indices, for example, keeps +Y.
    v.normal = glm::vec3(0.0f, 1.0f, 0.0f);
    v.tangent = glm::vec4(1.0f, 0.0f, 0.0f, 1.0f);
  }
  const int normal = Attribute(primitive, "NORMAL");
  const int tangent = Attribute(primitive, "TANGENT");
  ReadVertices(m_document, position, vertices, [](Vertex& v) { return &v.position.x; }, 3);
  ReadVertices(m_document, normal, vertices, [](Vertex& v) { return &v.normal.x; }, 3);
  ReadVertices(m_document, Attribute(primitive, "TEXCOORD_0"), vertices, [](Vertex& v) { return &v.uv.x; }, 2);
  if (lightmapSet >= 0) {
    // Set 1 reads TEXCOORD_1. The scene's offset is added only when the primitive has that set, so
    // others keep the lightmap coordinates of a new Vertex.
    const int lightmap = Attribute(primitive, "TEXCOORD_" + std::to_string(lightmapSet));
    if (lightmap >= 0) {
      ReadVertices(m_document, lightmap, vertices, [](Vertex& v) { return &v.lightmap_uv.x; }, 2);
      for (Vertex& v : vertices) v.lightmap_uv += m_scene.lightmap_offset;
    }
  }
  ReadVertices(m_document, tangent, vertices, [](Vertex& v) { return &v.tangent.x; }, 4);
  const int joints = Attribute(primitive, "JOINTS_0");
  const int weights = Attribute(primitive, "WEIGHTS_0");
  // Joints and weights are read only as a pair, since neither means anything to a skinned vertex
  // without the other.
  if (joints >= 0 && weights >= 0) {
    ReadJoints(m_document, joints, vertices);
    ReadVertices(m_document, weights, vertices, [](Vertex& v) { return &v.weights.x; }, 4);
  }

  // One such position drops the primitive even if no triangle uses it. The check stands before the
  // normals and tangents, which are computed from positions.
  for (const Vertex& v : vertices) {
    if (AllFinite(v.position)) continue;
    out.dropped = "its POSITION holds a number that is not finite";
    return false;
  }
  if (!ReadIndices(m_document, primitive.indices, vertices.size(), out.indices, out.dropped)) return false;
  if (normal < 0 && out.indices.size() >= 3) FlatNormals(vertices, out.indices);
  if (normal >= 0 && ReplaceBadNormals(vertices, out.indices))
    out.mended = "has normals that are not finite numbers; they are made from its triangles";
  // Tangents come last, after the normals have been read, built or mended, so ComputeTangents gets
  // the final vertices.
  if (tangent < 0) ComputeTangents(vertices, out.indices);
  return true;
}

void GltfImporter::PrepareMeshData() {
  // Mesh objects upload as they are made, so only the vertex work runs on the pool; a lightmap
  // coordinate set is a node's choice, so levels with lightmaps keep to the walk.
  JobPool& pool = JobPool::Instance();
  if (!pool.Parallel() || UsesLightmaps()) return;
  // Marks each mesh that a node names, so a mesh used by ten nodes is prepared once and an unused
  // one not at all. A mesh index outside the file is ignored.
  std::vector<char> used(m_document.meshes.size(), 0);
  for (const tinygltf::Node& node : m_document.nodes)
    if (node.mesh >= 0 && static_cast<size_t>(node.mesh) < used.size()) used[static_cast<size_t>(node.mesh)] = 1;
  std::vector<const tinygltf::Primitive*> primitives;
  for (size_t m = 0; m < used.size(); ++m)
    if (used[m])
      for (const tinygltf::Primitive& primitive : m_document.meshes[m].primitives) primitives.push_back(&primitive);
  if (primitives.size() < 16) return;
  // Sized before the workers start, so each can write its own element without a lock and nothing
  // moves meanwhile. ReadMeshData is const and writes only to the element it is given.
  std::vector<MeshData> made(primitives.size());
  pool.ParallelFor(primitives.size(), 8, [&](size_t begin, size_t end) {
    for (size_t i = begin; i < end; ++i) {
      try {
        made[i].ok = ReadMeshData(*primitives[i], -1, made[i]);
      } catch (const std::exception&) {  // out of memory: the walk tries that one again
        made[i] = MeshData{};
        made[i].ok = false;
        made[i].failed = true;
      }
    }
  });
  // The map is filled after the parallel part, by the calling thread alone. Primitives that were
  // refused go in as well, so that ImportMesh can report the reason without reading them again.
  // The keys are addresses inside m_document, so its meshes must not be moved or copied before
  // ImportMesh looks them up.
  for (size_t i = 0; i < primitives.size(); ++i)
    if (!made[i].failed) m_meshData.emplace(primitives[i], std::move(made[i]));
}

std::shared_ptr<Mesh> GltfImporter::ImportMesh(const tinygltf::Primitive& primitive, int32_t lightmapSet,
                                              std::string& dropped) {
  MeshData data;
  // Prepared data was read with lightmap set -1, so it only fits a request without one.
  const auto ready = lightmapSet < 0 ? m_meshData.find(&primitive) : m_meshData.end();
  if (ready != m_meshData.end()) {
    // Prepared data is used once: it is moved out and its entry erased, which frees the map of
    // large vertex arrays. A later request for the mesh is answered from m_primitiveLists.
    data = std::move(ready->second);
    m_meshData.erase(ready);
  } else {
    data.ok = ReadMeshData(primitive, lightmapSet, data);
  }
  if (!data.ok) {
    dropped = std::move(data.dropped);
    return nullptr;
  }
  dropped = std::move(data.mended);
  auto mesh = std::make_shared<Mesh>(std::move(data.vertices), std::move(data.indices));
  // Morph targets are added to the finished Mesh because ReadMorphTargets takes the vertex count
  // from it.
  if (!primitive.targets.empty()) ReadMorphTargets(m_document, primitive, *mesh);
  return mesh;
}

void GltfImporter::ImportSkin(int32_t node, Entity entity) {
  const tinygltf::Node* found = GltfAt(m_document.nodes, node);
  const tinygltf::Skin* foundSkin = found ? GltfAt(m_document.skins, found->skin) : nullptr;
  if (!foundSkin) return;
  const tinygltf::Node& gltfNode = *found;
  const tinygltf::Skin& skin = *foundSkin;

  Skin made;
  made.joints.reserve(skin.joints.size());
  made.inverse_bind_matrices.reserve(skin.joints.size());
  const AccessorReader matrices(m_document, skin.inverseBindMatrices);
  for (size_t i = 0; i < skin.joints.size(); ++i) {
    const auto joint = m_nodeEntities.find(skin.joints[i]);
    // A joint whose node has no entity still takes a place as NullEntity. Vertices name joints by
    // their position in this list, so skipping one would shift all that follow.
    made.joints.push_back(joint == m_nodeEntities.end() ? NullEntity : joint->second);
    // The identity stands when the skin has no inverse bind matrices, which is glTF's default.
    // Joints and matrices are pushed together and keep equal lengths.
    glm::mat4 m(1.0f);
    if (skin.inverseBindMatrices >= 0) matrices.ReadFloats(i, glm::value_ptr(m), 16);
    made.inverse_bind_matrices.push_back(m);
  }
  // A longer skin is only reported, and the component still holds every joint. The 128 in the
  // message is plain text and has to be changed along with kMaxSkinJoints.
  if (skin.joints.size() > kMaxSkinJoints)
    Log("warn ", "Skin on '%s' has %zu joints; only 128 are supported", gltfNode.name.c_str(), skin.joints.size());
  m_scene.registry.EmplaceOrReplace<Skin>(entity, std::move(made));
}

}  // namespace qs
