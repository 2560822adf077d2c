// The ways into the level importer: Scene::Load (a whole level), Scene::LoadGltf (a file added under
// an entity), PrepareGltf on a worker and Scene::Instantiate on the main thread; and the importer's
// own frame: construction, Import and the path rules every step shares.
#include <tiny_gltf.h>

#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "anim/AnimationOptions.h"
#include "app/Log.h"
#include "scene/Extras.h"
#include "scene/GameplayKeyImport.h"
#include "scene/GltfFiles.h"
#include "scene/GltfImporter.h"
#include "scene/EffectKeyImport.h"
#include "scene/GltfIndex.h"
#include "scene/PreparedGltf.h"
#include "scene/Scene.h"
#include "scene/Texture.h"
#include "scene/TextureRegistry.h"
#include "script/ScriptComponent.h"

namespace qs {
namespace fs = std::filesystem;

namespace {

std::string ParentFolder(const std::string& path) { return fs::path(path).parent_path().string(); }

GltfParse ParseFile(const std::string& path, tinygltf::Model& model) {
  std::vector<uint8_t> bytes;
  if (!ReadFileBytes(path, bytes)) return GltfParse::NotGltf;
  return ParseGltf(bytes.data(), bytes.size(), ParentFolder(path), model);
}

template <typename T>
size_t CountOf(const Registry& registry) {
  const Storage<T>* storage = registry.FindStorage<T>();
  return storage ? storage->Size() : 0;
}

// Runs the import; false when it threw (out of memory for what a file claims, mostly), so no
// exception leaves the loader.
bool ImportSafely(GltfImporter& importer, bool skipWorldSettings, Entity parent) {
  try {
    importer.Import(skipWorldSettings, parent);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// ---- Scene's ways in ----

bool Scene::Load(const std::string& path) {
  Clear();
  tinygltf::Model document;
  switch (ParseFile(path, document)) {
    case GltfParse::NotGltf:
      Log("error", "Could not parse %s", path.c_str());
      return false;
    case GltfParse::BuffersMissing:
      Log("error", "Could not load buffers for %s", path.c_str());
      return false;
    case GltfParse::Ok:
      break;
  }
  level_folder = ParentFolder(path);
  TextureCache::Table table;
  TextureCache::ReadLevel(path, &document, table, &TextureRegistry::IsLoaded);
  {
    GltfImporter importer(*this, document, level_folder, std::move(table), nullptr);
    if (!ImportSafely(importer, false, NullEntity)) {
      Clear();
      Log("error", "Could not parse %s", path.c_str());
      return false;
    }
    cooked_textures = importer.CookedTextureCount();
    // The importer's model references load here once model references have their loader.
    ResolveModelReferences(*this, importer.ModelReferences());
    if (importer.CookedTextureCount() > 0)
      Log("info ", "Using %d cooked (%s) textures", importer.CookedTextureCount(),
          TextureCache::useBC7 ? "BC7" : "ASTC");
  }
  name = fs::path(path).stem().string();
  UpdateWorldTransforms();
  if (settings.autoplay) PlayAutoplayClips(*this);
  Log("info ", "Loaded %s: %zu meshes, %zu lights, %zu animations, %zu scripts", path.c_str(),
      CountOf<MeshRenderer>(registry), CountOf<Light>(registry), clips.size(), CountOf<Script>(registry));
  return true;
}

std::vector<Entity> Scene::LoadGltf(const std::string& path, Entity parent, std::string* extrasText) {
  tinygltf::Model document;
  if (ParseFile(path, document) != GltfParse::Ok) return {};
  TextureCache::Table table;
  TextureCache::ReadLevel(path, &document, table, &TextureRegistry::IsLoaded);
  GltfImporter importer(*this, document, ParentFolder(path), std::move(table), nullptr);
  if (!ImportSafely(importer, true, parent)) return {};
  cooked_textures += importer.CookedTextureCount();
  if (extrasText) *extrasText = importer.SceneExtrasText();
  ResolveModelReferences(*this, importer.ModelReferences());
  UpdateWorldTransforms();
  return importer.RootEntities();
}

std::vector<Entity> Scene::Instantiate(const PreparedGltf& prepared, Entity parent, std::string* extrasText) {
  if (!prepared.document) return {};
  GltfImporter importer(*this, *prepared.document, ParentFolder(prepared.path), TextureCache::Table{}, &prepared);
  if (!ImportSafely(importer, true, parent)) return {};
  cooked_textures += importer.CookedTextureCount();
  if (extrasText) *extrasText = importer.SceneExtrasText();
  UpdateWorldTransforms();
  return importer.RootEntities();
}

// ---- preparation ----

PreparedGltf::PreparedGltf() = default;
PreparedGltf::~PreparedGltf() = default;

namespace {

std::shared_ptr<PreparedGltf> Prepare(const std::string& path) {
  auto prepared = std::make_shared<PreparedGltf>();
  prepared->path = path;
  prepared->document = std::make_unique<tinygltf::Model>();
  if (ParseFile(path, *prepared->document) != GltfParse::Ok) return nullptr;
  const tinygltf::Model& document = *prepared->document;
  const std::string folder = ParentFolder(path);

  for (const tinygltf::Image& image : document.images) {
    const std::string p = TextureCache::ImageFilePath(image, folder);
    if (p.empty()) continue;
    for (const bool srgb : {true, false})
      if (std::shared_ptr<Texture> live = TextureRegistry::Find(p, srgb)) prepared->shared_textures[{p, srgb}] = live;
  }
  TextureCache::ReadLevel(path, &document, prepared->textures, [&](const std::string& p, bool srgb) {
    return prepared->shared_textures.count({p, srgb}) > 0;
  });

  for (size_t i = 0; i < document.images.size(); ++i) {
    const int32_t index = static_cast<int32_t>(i);
    if (prepared->textures.count({index, false}) || prepared->textures.count({index, true})) continue;
    const tinygltf::Image& image = document.images[i];
    const std::string p = TextureCache::ImageFilePath(image, folder);
    if (!p.empty() && (prepared->shared_textures.count({p, true}) || prepared->shared_textures.count({p, false})))
      continue;
    std::vector<uint8_t> bytes;
    if (image.bufferView >= 0) {
      bytes = ImageViewBytes(document, image.bufferView);
    } else if (!image.image.empty()) {
      bytes = image.image;
    } else if (!image.uri.empty()) {
      ReadFileBytes((fs::path(folder) / TextureCache::PercentDecode(image.uri)).string(), bytes);
    }
    PreparedImage decoded;
    if (!bytes.empty() && DecodeImageRgba8(bytes.data(), bytes.size(), decoded.pixels, decoded.width, decoded.height))
      prepared->images[index] = std::move(decoded);
  }
  return prepared;
}

}  // namespace

std::shared_ptr<PreparedGltf> PrepareGltf(const std::string& path) {
  try {
    return Prepare(path);
  } catch (const std::exception&) {  // out of memory for what a file claims
    return nullptr;
  }
}

// ---- the importer's frame ----

GltfImporter::GltfImporter(Scene& scene, const tinygltf::Model& document, std::string levelFolder,
                           TextureCache::Table table, const PreparedGltf* prepared)
    : m_scene(scene),
      m_document(document),
      m_levelFolder(std::move(levelFolder)),
      m_textureTable(std::move(table)),
      m_prepared(prepared),
      m_sceneExtras(std::make_unique<nlohmann::json>()),
      m_visited(document.nodes.size(), false),
      m_spriteImages(std::make_unique<SpriteImages>()) {}

GltfImporter::~GltfImporter() = default;

void GltfImporter::Import(bool skipWorldSettings, Entity parent) {
  const tinygltf::Scene* found = GltfAt(m_document.scenes, m_document.defaultScene);
  if (!found) found = GltfAt(m_document.scenes, 0);
  if (!found) return;
  const tinygltf::Scene& scene = *found;
  *m_sceneExtras = ParseExtras(scene.extras_json_string);
  if (!skipWorldSettings) ImportWorldSettings(*m_sceneExtras);

  for (const int node : scene.nodes) {
    ImportNode(node, parent);
    const auto made = m_nodeEntities.find(node);
    if (made != m_nodeEntities.end()) m_roots.push_back(made->second);
  }
  // Skins come after all nodes, so every joint has its entity.
  for (const auto& [node, entity] : m_nodeEntities) ImportSkin(node, entity);
  ImportAnimations(m_scene, m_document, m_nodeEntities, *m_sceneExtras);
}

std::string GltfImporter::SceneExtrasText() const {
  return m_sceneExtras->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string GltfImporter::ResolvePath(const std::string& text) const {
  if (text.empty()) return {};
  const fs::path path(text);
  const bool driveLetter = text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
                           (text[2] == '/' || text[2] == '\\');
  if (driveLetter || path.is_absolute() || path.has_root_name()) return path.string();
  return (fs::path(m_levelFolder) / path).string();
}

std::string GltfImporter::ImagePath(const tinygltf::Image& image) const {
  return TextureCache::ImageFilePath(image, m_levelFolder);
}

bool GltfImporter::HasJointAncestor(int32_t node) const {
  const size_t count = m_document.nodes.size();
  std::vector<int32_t> parentOf(count, -1);
  for (size_t i = 0; i < count; ++i)
    for (const int child : m_document.nodes[i].children)
      if (child >= 0 && static_cast<size_t>(child) < count && parentOf[static_cast<size_t>(child)] < 0)
        parentOf[static_cast<size_t>(child)] = static_cast<int32_t>(i);
  std::vector<bool> joint(count, false);
  for (const tinygltf::Skin& skin : m_document.skins)
    for (const int j : skin.joints)
      if (j >= 0 && static_cast<size_t>(j) < count) joint[static_cast<size_t>(j)] = true;
  if (node < 0 || static_cast<size_t>(node) >= count) return false;
  int32_t at = parentOf[static_cast<size_t>(node)];
  for (size_t steps = 0; at >= 0 && steps < count; ++steps) {  // the step limit ends a cycle
    if (joint[static_cast<size_t>(at)]) return true;
    at = parentOf[static_cast<size_t>(at)];
  }
  return false;
}

}  // namespace qs
