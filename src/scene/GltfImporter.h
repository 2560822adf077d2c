// The level importer: turns one parsed glTF document into entities and components of a qs::Scene.
// One importer is made for each Load, LoadGltf or Instantiate and dies at its end, with every map
// below; sharing across files goes through the texture registry (scene/TextureRegistry.h).
//
// Its work, in the order Import does it: the scene extras and the world settings
// (WorldSettingsImport.cpp), the node walk (NodeImport.cpp) with meshes and skins (MeshImport.cpp),
// materials (MaterialImport.cpp) and textures (TextureImport.cpp). The node walk reads each family of
// node keys in a function of its own; the families that other files add join the walk at the places
// NodeImport.cpp names.
//
// Main thread only: it writes the scene.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "scene/Registry.h"
#include "scene/SceneComponents.h"
#include "scene/TextureCache.h"

namespace tinygltf {
class Model;
class Node;
struct Image;
struct Primitive;
}  // namespace tinygltf

namespace qs {

class Scene;
struct Mesh;
struct Vertex;
struct Material;
struct Texture;
struct PreparedGltf;
struct PreparedImage;
class SpriteImages;

// A node's `qs_model`: the entity that receives the referenced file and the file's resolved path.
struct ModelReference {
  Entity entity = NullEntity;
  std::string path;
};

// What the family imports of one node see: the node, its parsed extras and its entity.
struct NodeContext {
  int32_t index = -1;
  const tinygltf::Node* node = nullptr;
  const nlohmann::json* extras = nullptr;
  Entity entity = NullEntity;
  Entity parent = NullEntity;  // null for a root
  bool has_mesh = false;
  bool sprite = false;  // `qs_sprite`
  bool decal = false;   // `qs_decal` on a node with a mesh
};

class GltfImporter {
 public:
  // The document must outlive the importer; the table is taken over; prepared may be null.
  GltfImporter(Scene& scene, const tinygltf::Model& document, std::string levelFolder, TextureCache::Table table,
               const PreparedGltf* prepared);
  ~GltfImporter();
  GltfImporter(const GltfImporter&) = delete;
  GltfImporter& operator=(const GltfImporter&) = delete;

  // Imports the document's scene (its default scene, else its first; nothing without one): the scene
  // extras, the world settings unless skipped, every root node under parent (null for scene roots),
  // then the skins of every imported node.
  void Import(bool skipWorldSettings, Entity parent);
  // From now on each node brings only its mesh and morph weights (skins and clips come as ever):
  // what Scene::LoadModel wants.
  void SetModelOnly() { m_modelOnly = true; }

  // Results of the import.
  const std::vector<Entity>& RootEntities() const { return m_roots; }
  const std::vector<ModelReference>& ModelReferences() const { return m_modelReferences; }
  int32_t CookedTextureCount() const { return m_cookedTextures; }
  // The scene extras as compact JSON: "null" when the scene had none or no scene was imported.
  std::string SceneExtrasText() const;

  // Empty for an empty text; the text itself when it is absolute; else the level folder joined with it.
  std::string ResolvePath(const std::string& text) const;
  // The image's file as the registry knows it: the level folder joined with the percent-decoded URI,
  // normalised; empty for an image in a buffer view, without a URI or with a "data:" URI.
  std::string ImagePath(const tinygltf::Image& image) const;
  // True when an ancestor of the node (not the node itself) is a joint of any skin of the document.
  bool HasJointAncestor(int32_t node) const;

  // ---- world settings (WorldSettingsImport.cpp) ----
  // Writes the scene's world settings and its three scene texts from the scene extras.
  void ImportWorldSettings(const nlohmann::json& sceneExtras);
  // True when the level's settings name a lightmap, or any streaming cell a lightmap or probes.
  bool UsesLightmaps() const;

  // ---- nodes (NodeImport.cpp) ----
  // Imports the node and, depth first, parents first, its children; a node already imported (a
  // child listed twice, or a cycle in a hostile file) is not imported again.
  void ImportNode(int32_t node, Entity parent);

  // ---- meshes and skins (MeshImport.cpp) ----
  // The primitive list of a mesh for a lightmap coordinate set (-1 none), made once per import.
  // An empty list for a mesh index out of range. A primitive dropped for data the file doesn't
  // hold is warned about: "Mesh '%s': primitive %zu dropped: %s" with the mesh's name (or
  // "Mesh #%d" with its index) and the reason.
  const std::vector<MeshPrimitive>& MeshPrimitives(int32_t mesh, int32_t lightmapSet);
  // A triangle-list primitive as a mesh; null for other modes, without positions, or with positions
  // or indices that the file's data doesn't hold (dropped then gets the reason). With a mesh,
  // dropped says what was mended in it ("has normals that are not finite numbers; ..."), if anything.
  std::shared_ptr<Mesh> ImportMesh(const tinygltf::Primitive& primitive, int32_t lightmapSet, std::string& dropped);
  // A primitive's vertices and indices, as ImportMesh makes them; false where it gives null. Reads
  // only the document, so it may run on the worker pool.
  struct MeshData {
    std::vector<Vertex> vertices;
    std::vector<uint32_t> indices;
    bool ok = false;
    bool failed = false;  // threw; made again on the walk
    std::string dropped;  // why it isn't ok, when the file's data doesn't hold it
    std::string mended;   // what was repaired in an ok one, for the warning
  };
  bool ReadMeshData(const tinygltf::Primitive& primitive, int32_t lightmapSet, MeshData& out) const;
  // Reads every used primitive's data on the worker pool ahead of the node walk, for ImportMesh to
  // take; nothing on a serial pool, for a few primitives, or where nodes choose lightmap sets.
  void PrepareMeshData();
  // Emplaces the node's skin on the entity; nothing for a node without a skin. Warns "Skin on '%s'
  // has %zu joints; only 128 are supported" above 128 joints and keeps them all.
  void ImportSkin(int32_t node, Entity entity);

  // ---- materials (MaterialImport.cpp) ----
  // The material record, one per glTF material and import; null for -1 or an index out of range.
  std::shared_ptr<Material> ImportMaterial(int32_t material);
  // An image file named in material extras, read and decoded on each use; null, logging
  // "Missing image: %s", when the file gives no bytes.
  std::shared_ptr<Texture> LoadExtrasImage(const std::string& text, bool srgb);

  // ---- textures (TextureImport.cpp) ----
  // The texture of a glTF texture index as sRGB or linear data: shared, cooked, prepared or decoded;
  // null when there is none. "Missing texture file: %s" once per import and colour space.
  std::shared_ptr<Texture> LoadTexture(int32_t texture, bool srgb);
  // The pixels the prepared file decoded for the image, or null.
  const PreparedImage* FindPreparedImage(int32_t image) const;

 private:
  // Node walk steps (NodeImport.cpp), in their order.
  bool ImportAsLod(const tinygltf::Node& node, Entity parent, const nlohmann::json& extras);
  Entity MakeNodeEntity(int32_t index, const tinygltf::Node& node, Entity parent);
  void ImportDecal(const NodeContext& ctx);
  void ImportRenderer(const NodeContext& ctx);
  void ImportMirror(const NodeContext& ctx, MeshRenderer& renderer);
  void ImportMorphWeights(const NodeContext& ctx);
  void ImportInstancing(const NodeContext& ctx);
  void ImportLight(const NodeContext& ctx);
  void ImportPlayerAndModelKeys(const NodeContext& ctx);
  void ImportTemplateAndCellKeys(const NodeContext& ctx);
  void ImportCustomProperties(const NodeContext& ctx);
  int32_t LightmapSet(const nlohmann::json& extras) const;

  Scene& m_scene;
  const tinygltf::Model& m_document;
  std::string m_levelFolder;
  TextureCache::Table m_textureTable;
  const PreparedGltf* m_prepared;
  bool m_modelOnly = false;

  int32_t m_cookedTextures = 0;
  std::unique_ptr<nlohmann::json> m_sceneExtras;  // null JSON until Import sets it
  std::vector<Entity> m_roots;
  std::vector<ModelReference> m_modelReferences;
  std::map<std::pair<int32_t, bool>, std::shared_ptr<Texture>> m_textures;  // may hold null
  std::unordered_map<int32_t, std::shared_ptr<Material>> m_materials;
  std::map<std::pair<int32_t, int32_t>, std::vector<MeshPrimitive>> m_primitiveLists;
  std::map<int32_t, Entity> m_nodeEntities;
  std::unordered_map<const tinygltf::Primitive*, MeshData> m_meshData;  // PrepareMeshData's, taken once
  std::vector<bool> m_visited;  // nodes the walk has reached, LOD nodes included
  // Each node's first parent and whether it is a skin's joint, built on the first ancestry question.
  mutable std::vector<int32_t> m_parentOf;
  mutable std::vector<bool> m_isJoint;
  std::unique_ptr<SpriteImages> m_spriteImages;  // each sprite image read and warned about once
};

}  // namespace qs
