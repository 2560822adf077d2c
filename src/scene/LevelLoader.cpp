// The ways into the level importer: Scene::Load (a whole level), Scene::LoadGltf (a file added under
// an entity), PrepareGltf on a worker and Scene::Instantiate on the main thread; and the importer's
// own frame: construction, Import and the path rules every step shares.
#include <tiny_gltf.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "app/core/FiniteGate.h"
#include "app/core/JobPool.h"
#include "app/core/Log.h"
#include "render/Mesh.h"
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
#include "script/ScriptComponents.h"

namespace qs {
namespace fs = std::filesystem;

namespace {

// Turns glTF files into entities of a Scene along two routes. The prepared route parses the file,
// gathers live and cooked textures and decodes the remaining images into a PreparedGltf, which
// Scene::Load or Scene::Instantiate later hands to a GltfImporter. LoadGltf and LoadModel parse
// and import in a single call instead. On both routes the importer's results, such as the roots,
// the extras text and the cooked count, are read after Import has returned. Exceptions from an
// import end in ImportSafely, those from a preparation in PrepareGltf, and callers see a false,
// null or empty result.
std::string ParentFolder(const std::string& path) { return fs::path(path).parent_path().string(); }

// The parser's text on one line: its messages joined by "; ".
std::string OneLine(const std::string& text) {
  std::string line;
  size_t start = 0;
  // Blank lines vanish and trailing white space, a carriage return included, is cut: "a\r\n\nb\n"
  // becomes "a; b".
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(start, end - start);
    while (!part.empty() && std::isspace(static_cast<unsigned char>(part.back()))) part.pop_back();
    if (!part.empty()) line += (line.empty() ? "" : "; ") + part;
    // For a last line without a newline this steps past the end of the text, which ends the loop.
    start = end + 1;
  }
  return line;
}

// A file that can't be read reports NotGltf with the reader's own reason. `why` is written only on
// failure; text the parser leaves beside an Ok is dropped.
GltfParse ParseFile(const std::string& path, tinygltf::Model& model, std::string* why = nullptr) {
  std::vector<uint8_t> bytes;
  if (std::string failure; !ReadFileBytes(path, bytes, &failure)) {
    if (why) *why = failure;
    return GltfParse::NotGltf;
  }
  std::string text;
  const GltfParse parse = ParseGltf(bytes.data(), bytes.size(), ParentFolder(path), model, &text, path);
  if (why && parse != GltfParse::Ok) *why = OneLine(text);
  return parse;
}

template <typename T>
size_t CountOf(const Registry& registry) {
  // A null storage means no component of that type to count, so it gives 0.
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
    // What the import had made before it threw is not undone here; Scene::Load clears the scene
    // when it gets false.
    return false;
  }
}

}  // namespace

// ---- Scene's ways in ----

bool Scene::Load(const std::string& path) {
  GltfParse parse = GltfParse::Ok;
  std::string why;
  const std::shared_ptr<PreparedGltf> prepared = PrepareGltf(path, &parse, &why);
  if (!prepared) {
    // The old level goes even when the new file can't be prepared, so a failed load leaves an
    // empty scene.
    Clear();
    LogGltfFailure(path, parse, why);
    return false;
  }
  return Load(*prepared);
}

bool Scene::Load(const PreparedGltf& prepared) {
  Clear();
  LevelNumbers().Reset();
  const std::string& path = prepared.path;
  if (!prepared.document) {
    Log("error", "Could not parse %s", path.c_str());
    return false;
  }
  level_folder = ParentFolder(path);
  {
    // The texture table stays empty because the prepared file carries its own. Import is then told
    // not to skip the world settings, and its roots get no parent.
    GltfImporter importer(*this, *prepared.document, level_folder, TextureCache::Table{}, &prepared);
    if (!ImportSafely(importer, false, NullEntity)) {
      Clear();
      Log("error", "Could not parse %s", path.c_str());
      return false;
    }
    // Assigned, not added: the scene was just cleared. LoadFile and Instantiate add to the count
    // because they extend a level.
    cooked_textures = importer.CookedTextureCount();
    // The importer's model references load here once model references have their loader.
    ResolveModelReferences(*this, importer.ModelReferences());
    if (importer.CookedTextureCount() > 0)
      Log("info ", "Using %d cooked (%s) textures", importer.CookedTextureCount(),
          TextureCache::useBC7 ? "BC7" : "ASTC");
  }
  // "levels/town.glb" names the scene "town".
  name = fs::path(path).stem().string();
  UpdateWorldTransforms();
  if (settings.autoplay) PlayAutoplayClips();
  Log("info ", "Loaded %s: %zu meshes, %zu lights, %zu animations, %zu scripts", path.c_str(),
      CountOf<MeshRenderer>(registry), CountOf<Light>(registry), clips.size(), CountOf<Script>(registry));
  return true;
}

namespace {

// Shared by LoadGltf and LoadModel. An empty result can mean a failure or a file without roots;
// only `failure`, written on failure alone, tells them apart. The file's world settings are
// skipped, so those of the running level stay.
std::vector<Entity> LoadFile(Scene& scene, const std::string& path, Entity parent, std::string* extrasText,
                             std::string* failure, bool modelOnly) {
  tinygltf::Model document;
  std::string why;
  if (const GltfParse parse = ParseFile(path, document, &why); parse != GltfParse::Ok) {
    if (failure) *failure = DescribeGltfFailure(parse, why);
    return {};
  }
  TextureCache::Table table;
  TextureCache::ReadLevel(path, &document, table, &TextureRegistry::IsLoaded);
  GltfImporter importer(scene, document, ParentFolder(path), std::move(table), nullptr);
  // Has to be set before Import runs, since that call does the whole import.
  if (modelOnly) importer.SetModelOnly();
  if (!ImportSafely(importer, true, parent)) {
    if (failure) *failure = kImportFailure;
    return {};
  }
  scene.cooked_textures += importer.CookedTextureCount();
  if (extrasText) *extrasText = importer.SceneExtrasText();
  ResolveModelReferences(scene, importer.ModelReferences());
  scene.UpdateWorldTransforms();
  return importer.RootEntities();
}

}  // namespace

std::vector<Entity> Scene::LoadGltf(const std::string& path, Entity parent, std::string* extrasText,
                                    std::string* failure) {
  return LoadFile(*this, path, parent, extrasText, failure, false);
}

std::vector<Entity> Scene::LoadModel(const std::string& path, Entity parent, std::string* extrasText) {
  return LoadFile(*this, path, parent, extrasText, nullptr, true);
}

// Main-thread half of a prepared load: parsing and image decoding are already done, so just the
// import and the transform update remain. A missing document and an import that threw both give an
// empty list.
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
// Defined here, where tinygltf::Model is a complete type, as destroying the document requires.
PreparedGltf::~PreparedGltf() = default;

namespace {

// Runs decode(0 .. count-1) on threads of its own: preparation may itself run on any thread, so
// it can't borrow the process's pool. QS_JOBS="0" keeps it on the caller.
template <typename Fn>
void DecodeAll(size_t count, Fn&& decode) {
  // The count includes the caller: 3 images on 8 CPUs make 3 threads, two helpers and the caller
  // itself. With no images it is 0, no helper starts and the caller's own run ends at once.
  const size_t threads = JobPool::ParallelFromEnv(std::getenv("QS_JOBS"))
                             ? std::min<size_t>(count, JobPool::UsableCpus())
                             : 1;
  // The shared counter hands each index to exactly one thread, so decode needs no lock as long as
  // it touches nothing but its own item.
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  const auto work = [&] {
    try {
      for (size_t k; (k = next.fetch_add(1)) < count;) decode(k);
    } catch (const std::exception&) {  // out of memory: the whole preparation fails, once all are joined
      // An exception that left a thread's function would end the process, so it becomes a flag.
      // The thread that failed stops; the others go on through the remaining indices.
      failed = true;
    }
  };
  std::vector<std::thread> helpers;
  // Reserved up front so that adding a helper never has to grow the vector while earlier threads
  // are running.
  helpers.reserve(threads);
  try {
    for (size_t t = 1; t < threads; ++t) helpers.emplace_back(work);
  } catch (const std::system_error&) {  // no more threads: fewer do the work
  }
  work();
  // The helpers use this function's locals by reference, so they must all be joined before it
  // returns or throws.
  for (std::thread& helper : helpers) helper.join();
  if (failed) throw std::bad_alloc();
}

// Returns null just for a failed parse; anything thrown further down passes to PrepareGltf.
// `parse` may already be Ok by then.
std::shared_ptr<PreparedGltf> Prepare(const std::string& path, GltfParse& parse, std::string& why) {
  auto prepared = std::make_shared<PreparedGltf>();
  prepared->path = path;
  prepared->document = std::make_unique<tinygltf::Model>();
  parse = ParseFile(path, *prepared->document, &why);
  if (parse != GltfParse::Ok) return nullptr;
  tinygltf::Model& document = *prepared->document;
  const std::string folder = ParentFolder(path);

  // Textures that are already live are collected before ReadLevel, whose callback looks them up in
  // shared_textures. The sRGB and linear forms of one file are separate entries.
  for (const tinygltf::Image& image : document.images) {
    const std::string p = TextureCache::ImageFilePath(image, folder);
    if (p.empty()) continue;
    for (const bool srgb : {true, false})
      if (std::shared_ptr<Texture> live = TextureRegistry::Find(p, srgb)) prepared->shared_textures[{p, srgb}] = live;
  }
  TextureCache::ReadLevel(path, &document, prepared->textures, [&](const std::string& p, bool srgb) {
    return prepared->shared_textures.count({p, srgb}) > 0;
  });

  struct Pending {
    int32_t index;
    std::vector<uint8_t> bytes;
    PreparedImage decoded;
    bool ok = false;
  };
  std::vector<Pending> pending;
  for (size_t i = 0; i < document.images.size(); ++i) {
    const int32_t index = static_cast<int32_t>(i);
    // One entry in either colour space is enough to leave the image out of the decoding; the same
    // goes for the live textures below.
    if (prepared->textures.count({index, false}) || prepared->textures.count({index, true})) continue;
    tinygltf::Image& image = document.images[i];
    const std::string p = TextureCache::ImageFilePath(image, folder);
    if (!p.empty() && (prepared->shared_textures.count({p, true}) || prepared->shared_textures.count({p, false})))
      continue;
    std::vector<uint8_t> bytes;
    // The encoded bytes come from one of three places, tried in this order: a buffer view, the
    // bytes the parser kept in the image, or a file beside the level. A URI is percent-decoded
    // first, so "my%20tex.png" opens "my tex.png".
    if (image.bufferView >= 0) {
      bytes = ImageViewBytes(document, image.bufferView);
    } else if (!image.image.empty()) {
      bytes.swap(image.image);  // the decoded pixels stand in for them from here on
    } else if (!image.uri.empty()) {
      ReadFileBytes((fs::path(folder) / TextureCache::PercentDecode(image.uri)).string(), bytes, nullptr,
                    kImageFileLimit);
    }
    // An image without bytes isn't queued and gets no entry in prepared->images.
    if (!bytes.empty()) pending.push_back({index, std::move(bytes), {}, false});
  }
  // Each call writes to its own Pending alone, and the vector keeps its size until all threads are
  // joined, so the references stay valid.
  DecodeAll(pending.size(), [&](size_t k) {
    Pending& p = pending[k];
    p.ok = DecodeImageRgba8(p.bytes.data(), p.bytes.size(), p.decoded.pixels, p.decoded.width, p.decoded.height);
  });
  for (Pending& p : pending) {
    if (p.ok) {
      prepared->images[p.index] = std::move(p.decoded);
    } else {
      // Bytes from a buffer view are still in the document, so only those from the image or a file
      // are put back.
      tinygltf::Image& image = document.images[static_cast<size_t>(p.index)];
      if (image.bufferView < 0) image.image.swap(p.bytes);  // the import decodes them again and says why not
    }
  }
  return prepared;
}

}  // namespace

// Both out parameters are optional. `why` is emptied on success, so old text in the caller's
// string can't pass for an error.
std::shared_ptr<PreparedGltf> PrepareGltf(const std::string& path, GltfParse* parse, std::string* why) {
  GltfParse status = GltfParse::NotGltf;
  std::string text;
  std::shared_ptr<PreparedGltf> prepared;
  try {
    prepared = Prepare(path, status, text);
  } catch (const std::exception&) {  // out of memory for what a file claims
    prepared = nullptr;
    // Memory can run out after the parse has succeeded; without this the caller would get a null
    // result together with Ok.
    if (status == GltfParse::Ok) status = GltfParse::NotGltf;
    text = "it claims more than memory holds";
  }
  if (parse) *parse = status;
  if (why) *why = prepared ? std::string() : text;
  return prepared;
}

// `why` is read according to the status: for NeedsExtension it is set into the sentence as the
// extension's name, otherwise it is the reason itself.
std::string DescribeGltfFailure(GltfParse parse, const std::string& why) {
  if (parse == GltfParse::BuffersMissing) return "its buffers didn't load (" + why + ")";
  if (parse == GltfParse::NeedsExtension) return "it requires the glTF extension " + why + ", which this player doesn't read";
  return why.empty() ? "it isn't glTF" : why;
}

void LogGltfFailure(const std::string& path, GltfParse parse, const std::string& why) {
  if (parse == GltfParse::BuffersMissing) Log("error", "Could not load buffers for %s: %s", path.c_str(), why.c_str());
  else if (parse == GltfParse::NeedsExtension)
    Log("error", "Could not parse %s: %s", path.c_str(), DescribeGltfFailure(parse, why).c_str());
  else Log("error", "Could not parse %s", path.c_str());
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

// Defined here rather than inline, where the types held by unique_ptr can be complete.
GltfImporter::~GltfImporter() = default;

void GltfImporter::Import(bool skipWorldSettings, Entity parent) {
  const tinygltf::Scene* found = GltfAt(m_document.scenes, m_document.defaultScene);
  if (!found) found = GltfAt(m_document.scenes, 0);
  // With neither a default scene nor a first one nothing is imported: the roots stay empty and
  // SceneExtrasText gives "null".
  if (!found) return;
  const tinygltf::Scene& scene = *found;
  *m_sceneExtras = ParseExtras(scene.extras_json_string);
  if (!skipWorldSettings) ImportWorldSettings(*m_sceneExtras);
  PrepareMeshData();

  // Only the scene's top nodes become roots, and one for which ImportNode recorded no entity is
  // left out.
  for (const int node : scene.nodes) {
    ImportNode(node, parent);
    const auto made = m_nodeEntities.find(node);
    if (made != m_nodeEntities.end()) m_roots.push_back(made->second);
  }
  // Skins come after all nodes, so every joint has its entity.
  for (const auto& [node, entity] : m_nodeEntities) ImportSkin(node, entity);
  // Animations get the node-to-entity map, so they too must wait until every node has been
  // imported.
  ImportAnimations(m_scene, m_document, m_nodeEntities, *m_sceneExtras);
}

std::string GltfImporter::SceneExtrasText() const {
  // Compact output; bytes that aren't valid UTF-8 are replaced, where the default handler would
  // throw.
  return m_sceneExtras->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string GltfImporter::ResolvePath(const std::string& text) const {
  if (text.empty()) return {};
  const fs::path path(text);
  // Checked by hand because std::filesystem sees no root in "C:/art/a.png" outside Windows and
  // would join it to the folder. With the folder "levels", "tex/a.png" becomes "levels/tex/a.png".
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
  // The parent and joint tables are built on the first call, and their size marks them as built.
  // When several nodes list the same child, the first one stays its parent.
  if (m_parentOf.size() != count) {
    m_parentOf.assign(count, -1);
    for (size_t i = 0; i < count; ++i)
      for (const int child : m_document.nodes[i].children)
        if (child >= 0 && static_cast<size_t>(child) < count && m_parentOf[static_cast<size_t>(child)] < 0)
          m_parentOf[static_cast<size_t>(child)] = static_cast<int32_t>(i);
    m_isJoint.assign(count, false);
    for (const tinygltf::Skin& skin : m_document.skins)
      for (const int j : skin.joints)
        if (j >= 0 && static_cast<size_t>(j) < count) m_isJoint[static_cast<size_t>(j)] = true;
  }
  if (node < 0 || static_cast<size_t>(node) >= count) return false;
  // The walk starts at the parent, so a joint doesn't count as its own ancestor. In a chain 0, 1,
  // 2 with node 0 the only joint, node 2 climbs over 1 to 0 and gives true, while node 0 gives
  // false.
  int32_t at = m_parentOf[static_cast<size_t>(node)];
  for (size_t steps = 0; at >= 0 && steps < count; ++steps) {  // the step limit ends a cycle
    if (m_isJoint[static_cast<size_t>(at)]) return true;
    at = m_parentOf[static_cast<size_t>(at)];
  }
  return false;
}

}  // namespace qs
