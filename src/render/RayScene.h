// The level as the ray tracers see it: bottom-level trees per static mesh (built once) and per
// deforming primitive (refit or rebuilt each call), one instance per drawn primitive, a top-level
// tree over the instances, and the material and texture tables. Both renderers own one and upload
// its arrays as they are; the GPU records are declared once here and once in the shader library.
//
// Use: Build(scene) once in a frame that traces; read the arrays; Clear at a new level. Main thread
// only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/Bvh.h"
#include "render/Shader.h"
#include "scene/Registry.h"

namespace qs {

class Scene;
struct Mesh;
struct Vertex;
struct Material;
struct Texture;
struct MeshRenderer;
struct HairGroom;
struct MorphWeights;

// One drawn primitive (144 bytes).
struct RtInstance {
  glm::mat4 worldToObject{1.0f};
  glm::mat4 objectToWorld{1.0f};
  uint32_t blasRoot = 0;
  uint32_t material = 0;
  uint32_t firstTri = 0;
  uint32_t triCount = 0;
};
static_assert(sizeof(RtInstance) == 144 && offsetof(RtInstance, objectToWorld) == 64 &&
              offsetof(RtInstance, blasRoot) == 128 && offsetof(RtInstance, triCount) == 140);

// One material (64 bytes): params = (metallic, roughness, colour layer, alpha mode), flags =
// (double-sided, metallic-roughness layer, camera cutout, transmission); layers -1 for none.
struct RtMaterial {
  glm::vec4 baseColor{0.0f};
  glm::vec4 emissive{0.0f};  // rgb emissive, w alpha cutoff
  glm::vec4 params{0.0f};
  glm::vec4 flags{0.0f};
};
static_assert(sizeof(RtMaterial) == 64 && offsetof(RtMaterial, params) == 32 && offsetof(RtMaterial, flags) == 48);

// One triangle (48 bytes) in its tree's space: the first corner and the two edges from it.
struct RtTri {
  glm::vec4 v0{0.0f};
  glm::vec4 e1{0.0f};
  glm::vec4 e2{0.0f};
};
static_assert(sizeof(RtTri) == 48 && offsetof(RtTri, e2) == 32);

// A triangle's corner normals (unnormalised) and texture coordinates (64 bytes): n0.w u0, n1.w v0,
// n2.w u1, uv = (v1, u2, v2, 0).
struct RtTriAttr {
  glm::vec4 n0{0.0f};
  glm::vec4 n1{0.0f};
  glm::vec4 n2{0.0f};
  glm::vec4 uv{0.0f};
};
static_assert(sizeof(RtTriAttr) == 64 && offsetof(RtTriAttr, uv) == 48);

// One bottom-level tree in the shared arrays.
struct BlasInfo {
  uint32_t root = 0;
  glm::vec3 bmin{0.0f};
  glm::vec3 bmax{0.0f};
  uint32_t firstTri = 0;
  uint32_t triCount = 0;
};

// The mixing of quantised floats into a change stamp: llround(value x scale), 8 bytes low first.
uint64_t RtHashFloats(uint64_t state, const float* values, size_t count, float scale);

class RayScene {
 public:
  // A deforming tree kept between calls: refit while its boxes stay near those it was built with.
  struct RefitEntry {
    std::vector<uint32_t> order;
    std::vector<BvhNode> nodes;  // relative to the cached tree, root 0
    const void* source = nullptr;
    std::weak_ptr<const void> sourceAlive;  // the source's life, so a reused address is not taken for it
    float builtHalfArea = 0.0f;
    bool seen = false;
  };
  // What a cloth or hair item looked like on the last call.
  struct KeptEntry {
    const Mesh* mesh = nullptr;
    uint32_t version = 0;
    glm::mat4 transform{1.0f};
  };
  // An entity whose triangles are made again in world space on every call.
  struct Source {
    enum Kind { Hair, Cloth, Skinned, Morphed } kind = Cloth;
    const MeshRenderer* renderer = nullptr;
    Entity entity = NullEntity;
    std::vector<glm::mat4> joints;  // skinned
    glm::mat4 transform{1.0f};      // cloth or morph transform
    const HairGroom* groom = nullptr;
    const MorphWeights* morph = nullptr;
  };
  struct DynamicItem {
    size_t source = 0;
    size_t primitive = 0;
    uint64_t key = 0;
    bool kept = false;
  };

  // Every layer of the OpenGL texture array is this many texels a side.
  static constexpr int kTextureSize = 512;

  RayScene() = default;
  // Deletes the OpenGL objects that exist (a Vulkan renderer's scene has none and calls no OpenGL).
  ~RayScene();
  RayScene(const RayScene&) = delete;
  RayScene& operator=(const RayScene&) = delete;

  // Gathers the scene; true when its content changed since the last call (the first call after
  // construction or Clear compares with 0).
  bool Build(Scene& scene);
  // Forgets every tree, instance, material and texture and deletes the OpenGL buffers and array
  // (the rebuild counters, the copy program and what the last upload saw stay).
  void Clear();

  // ---- the OpenGL copies (RaySceneGl.cpp); main thread, with the context current ----
  // Builds and uploads: the static part of buffers 4 to 6 once, then only the tail past it; the
  // per-call lists whole; the texture array when the texture count changed. Returns Build's result.
  // A scene a buffer of which would pass the driver's largest storage block logs "Ray tracing:
  // the scene is too large for this GPU (%s needs %llu bytes, at most %lld); nothing is traced"
  // once and uploads no mesh data until it fits again.
  bool UploadGl(Scene& scene);
  // Binds buffers 1 to 7, the texture array on unit 10 (leaving unit 0 active) and sets
  // uRtInstanceCount on the program, which must be in use (0 while the scene is too large).
  void BindGl(Shader& program);
  // Remakes the texture array, one layer a texture copied by tex_to_layer.comp on the GPU; without
  // the copy program (its link failed, logged by the program) there is no array.
  void BuildTextureArrayGl();

  // The material's record index, its record refreshed from the material.
  int MaterialIndex(const std::shared_ptr<Material>& material);
  // The texture's layer, -1 for none; the texture is kept alive from its first use.
  int TextureLayer(const std::shared_ptr<Texture>& texture);

  // The cached tree of a static mesh, built on first use.
  BlasInfo StaticBlas(const std::shared_ptr<Mesh>& mesh);
  // Builds a tree over the triangles straight into the shared arrays.
  BlasInfo AppendMeshBlas(const std::vector<uint32_t>& indices, const std::vector<glm::vec3>& positions,
                          const std::vector<glm::vec3>& normals, const std::vector<Vertex>* vertexRecords);
  // The refit or rebuilt tree of a deforming primitive; the counter rises on a rebuild only. A
  // source with a life (not empty) that has ended since the tree was built counts as a new source.
  BlasInfo BuildCachedBlas(uint64_t key, const void* source, const std::weak_ptr<const void>& sourceAlive,
                           const std::vector<uint32_t>& indices, const std::vector<glm::vec3>& positions,
                           const std::vector<glm::vec3>& normals, const std::vector<Vertex>* vertexRecords,
                           uint32_t& counter);
  // The top-level tree over the instances' world boxes.
  void BuildTlas(const std::vector<glm::vec3>& minima, const std::vector<glm::vec3>& maxima);
  // A deforming primitive's world-space tree.
  BlasInfo BuildDynamicBlas(const DynamicItem& item);
  // The traced stand-in of a groom: two crossed ribbons along about 4,000 segments at most.
  BlasInfo BuildHairBlas(const HairGroom& groom, const Mesh& renderMesh, uint64_t key);

  // Build's steps, in their order (RayScene.cpp).
  // Adds an instance of the tree and its world box (padded by 1e-4) for the top level.
  void AddInstance(const glm::mat4& world, const BlasInfo& info, int material, bool worldSpace);
  // The static instances and the deforming sources, in view order.
  void GatherStaticAndSources(Scene& scene);
  // Every usable primitive of the sources, the cloth and hair ones marked kept when unchanged since
  // the last call (their keys added to keptKeys).
  std::vector<DynamicItem> ListDynamicItems(std::vector<uint64_t>& keptKeys);
  // The sources' world-space instances: the kept ones first (their trees reused when the kept set
  // and the static part are as last time), then the rest.
  void AddDynamicInstances(const std::vector<DynamicItem>& items, const std::vector<uint64_t>& keptKeys);
  // The change hash over the instances, the joints, the deforming hashes and the materials.
  uint64_t ContentHash() const;

  // ---- what the renderers read after Build ----
  std::vector<BvhNode> blasNodes;
  std::vector<RtTri> triangles;
  std::vector<RtTriAttr> attributes;
  std::vector<BvhNode> tlasNodes;
  std::vector<uint32_t> tlasIndex;
  std::vector<RtInstance> instances;
  std::vector<RtMaterial> materials;
  std::vector<std::shared_ptr<Texture>> textures;
  uint32_t instanceCount = 0;
  uint32_t textureCount = 0;
  uint32_t staticGeneration = 0;
  uint64_t staticNodeCount = 0;
  uint64_t staticTriangleCount = 0;
  uint64_t changeHash = 0;

  // Statistics.
  uint32_t rt_cloth_kept = 0;
  uint32_t rt_hair_tris = 0;
  float rt_gather_ms = 0.0f;
  uint32_t rt_hair_built = 0;
  uint32_t rt_cloth_built = 0;
  uint32_t rt_skinned_built = 0;
  uint32_t rt_morph_built = 0;

  // The OpenGL objects: buffers for bindings 1 to 7 (index 0 is binding 1), the texture array.
  std::array<uint32_t, 7> gl_buffers{};
  uint32_t gl_texture_array = 0;
  int32_t gl_layers = 0;
  uint64_t gl_node_capacity = 0;      // buffer 4, in nodes
  uint64_t gl_triangle_capacity = 0;  // buffers 5 and 6, in triangles
  uint32_t gl_uploaded_generation = 0;
  uint32_t gl_array_texture_count = 0;  // the texture count at the last array build
  int64_t gl_max_block_bytes = 0;       // the driver's largest storage block; asked on first upload when 0
  bool gl_too_large = false;
  ShaderLibrary gl_table = ShaderTable;  // where tex_to_layer.comp comes from

 private:
  void DeleteGlObjects();
  bool FitsStorageBlocks();
  // A cache entry for something the scene doesn't own: valid only while the thing it names lives.
  template <typename Value>
  struct Weak {
    std::weak_ptr<const void> alive;
    Value value;
  };
  std::unordered_map<const void*, Weak<BlasInfo>> m_staticCache;
  std::unordered_map<const void*, Weak<int>> m_materialIndex;
  std::unordered_map<const void*, int> m_textureLayer;
  std::unordered_map<uint64_t, RefitEntry> m_refit;
  std::unordered_map<uint64_t, KeptEntry> m_kept;
  std::vector<uint64_t> m_keptKeys;
  std::vector<BlasInfo> m_keptBlas;
  uint64_t m_keptNodeEnd = 0;
  uint64_t m_keptTriangleEnd = 0;
  uint32_t m_keptGeneration = 0;
  uint64_t m_keptStaticNodes = 0;
  // Hashes of the current call, fed by the deforming builds.
  uint64_t m_clothHash = 0;
  uint64_t m_morphHash = 0;
  uint64_t m_hairHash = 0;
  // Scratch lists reused between calls.
  std::vector<glm::vec3> m_boxMin, m_boxMax;
  std::vector<glm::vec3> m_instanceMin, m_instanceMax;  // the instances' world boxes, for the top level
  std::vector<glm::vec3> m_positions, m_normals;
  std::vector<glm::vec3> m_hairPositions, m_hairNormals;
  std::vector<uint32_t> m_hairIndices;
  std::vector<Source> m_sources;
  Shader m_copyProgram;
  bool m_copyFailed = false;
};

}  // namespace qs
