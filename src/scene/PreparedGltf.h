// A glTF file prepared off the main thread: parsed with its buffers, its texture caches read, its
// images decoded, and the textures of its image files that were alive when the preparation began
// held, so that qs::Scene::Instantiate only builds entities, meshes and texture objects.
//
//   std::shared_ptr<qs::PreparedGltf> cell = qs::PrepareGltf(path);   // any thread
//   if (cell) scene.Instantiate(*cell, parent, nullptr);               // main thread, any number of times
//
// A prepared file is never changed after PrepareGltf returns; it may be read by one thread at a time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "scene/GltfFiles.h"
#include "scene/TextureCache.h"

namespace tinygltf {
class Model;
}  // namespace tinygltf

namespace qs {

struct Texture;

// One image decoded to RGBA8 rows (4 bytes a pixel).
struct PreparedImage {
  std::vector<uint8_t> pixels;
  int32_t width = 0;
  int32_t height = 0;
};

struct PreparedGltf {
  std::unique_ptr<tinygltf::Model> document;  // with its buffers loaded
  std::string path;                           // as given
  std::unordered_map<int32_t, PreparedImage> images;  // by the image's index in the document
  TextureCache::Table textures;                       // cooked textures from the texture caches
  // The registry's live textures of the file's images, by (image file path, sRGB), kept alive here
  // until the prepared file is dropped.
  std::map<std::pair<std::string, bool>, std::shared_ptr<Texture>> shared_textures;

  PreparedGltf();
  ~PreparedGltf();
  PreparedGltf(const PreparedGltf&) = delete;
  PreparedGltf& operator=(const PreparedGltf&) = delete;
};

// Does all the file work of a load: parse, buffers, texture caches, shared textures and image
// decoding; each file the level names is read once. Null, silently, when the file can't be read,
// parsed or its buffers loaded; parse (optional) receives which, why (optional) the words for it:
// the system's reason for a file it can't read, else the parser's own text. Any thread: touches
// no scene, only the files, the texture registry and the texture cache reader.
std::shared_ptr<PreparedGltf> PrepareGltf(const std::string& path, GltfParse* parse = nullptr,
                                          std::string* why = nullptr);

// A failed preparation as a message's reason: "its buffers didn't load (<why>)" for missing
// buffers, else why itself ("it isn't glTF" when that is empty).
std::string DescribeGltfFailure(GltfParse parse, const std::string& why);

// Logs the loader's own line for a failed preparation: "Could not load buffers for %s: %s" with
// the parser's text, or "Could not parse %s".
void LogGltfFailure(const std::string& path, GltfParse parse, const std::string& why);

// The reason for a file that parsed but whose contents the import couldn't take.
inline constexpr const char* kImportFailure = "its contents couldn't be imported";

}  // namespace qs
