// tinygltf set-up shared by level loading and the texture cooker: file callbacks, the image loader
// that keeps images encoded, and the checks that keep hostile files away from tinygltf's weak spots.
#include "scene/GltfFiles.h"

#include <tiny_gltf.h>

#include <climits>
#include <cstring>
#include <filesystem>

#include "app/core/OutsideJson.h"
#include "scene/CompressedViews.h"
#include "scene/GltfIndex.h"

namespace qs {
namespace fs = std::filesystem;

namespace {

// tinygltf tries each external file beside the level and then in the working folder; only the
// first is a level's file, so candidates outside the level's folder are refused.
struct FileAccess {
  std::string prefix;  // what tinygltf puts before a URI joined to the level's folder
};

bool InLevelFolder(const std::string& path, void* user) {
  const std::string& prefix = static_cast<const FileAccess*>(user)->prefix;
  return path.compare(0, prefix.size(), prefix) == 0;
}

bool FileExists(const std::string& path, void* user) {
  std::error_code ec;
  return InLevelFolder(path, user) && fs::is_regular_file(path, ec);
}

std::string ExpandFilePath(const std::string& path, void*) { return path; }

bool ReadWholeFile(std::vector<unsigned char>* out, std::string* err, const std::string& path, void* user) {
  std::vector<uint8_t> bytes;
  if (!InLevelFolder(path, user) || !ReadFileBytes(path, bytes)) {
    if (err) *err += "cannot open " + path + "\n";
    return false;
  }
  *out = std::move(bytes);
  return true;
}

bool RefuseWrite(std::string* err, const std::string&, const std::vector<unsigned char>&, void*) {
  if (err) *err += "glTF files are never written here\n";
  return false;
}

// Images stay encoded. Those outside the buffers (a "data:" URI, or a file tinygltf has just read)
// keep their bytes in image, so the texture import doesn't read the file a second time.
bool KeepImageEncoded(tinygltf::Image* image, const int, std::string*, std::string*, int, int,
                      const unsigned char* bytes, int size, void*) {
  if (image->bufferView < 0 && bytes && size > 0) image->image.assign(bytes, bytes + size);
  return true;
}

uint32_t LoadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The JSON chunk of a GLB whose chunks all lie inside the file; tinygltf's own check lets the binary
// chunk end up to 8 bytes past the file.
bool GlbJsonChunk(const uint8_t* bytes, size_t size, const char*& json, size_t& jsonSize) {
  if (size < 20 || size > UINT32_MAX) return false;
  const uint64_t length = LoadU32(bytes + 8);
  const uint64_t jsonLength = LoadU32(bytes + 12);
  if (length > size || 20 + jsonLength > length) return false;
  if (20 + jsonLength < length) {
    if (20 + jsonLength + 8 > length) return false;
    const uint64_t binLength = LoadU32(bytes + 20 + jsonLength);
    if (20 + jsonLength + 8 + binLength > length) return false;
  }
  json = reinterpret_cast<const char*>(bytes + 20);
  jsonSize = static_cast<size_t>(jsonLength);
  return true;
}

bool IsBufferFailure(const std::string& err) {
  static const char* const kMarkers[] = {"File not found", "File read error", "File is empty",
                                         "File size mismatch", "in Buffer", "`Buffer'",
                                         "binary size", "empty BIN chunk"};
  for (const char* marker : kMarkers)
    if (err.find(marker) != std::string::npos) return true;
  return false;
}

}  // namespace

bool JsonDepthWithin(const char* text, size_t size, int maxDepth) { return JsonNestingDepth(text, size) <= maxDepth; }

std::vector<uint8_t> ImageViewBytes(const tinygltf::Model& model, int viewIndex) {
  const tinygltf::BufferView* found = GltfAt(model.bufferViews, viewIndex);
  const tinygltf::Buffer* buffer = found ? GltfAt(model.buffers, found->buffer) : nullptr;
  if (!buffer) return {};
  const tinygltf::BufferView& view = *found;
  const std::vector<unsigned char>& data = buffer->data;
  if (view.byteOffset > data.size() || view.byteLength > data.size() - view.byteOffset) return {};
  const auto begin = data.begin() + static_cast<std::ptrdiff_t>(view.byteOffset);
  return std::vector<uint8_t>(begin, begin + static_cast<std::ptrdiff_t>(view.byteLength));
}

bool ReadFileBytes(const std::string& path, std::vector<uint8_t>& out, std::string* why, uint64_t limit) {
  return ReadOutsideFile(path, limit, out, why);
}

GltfParse ParseGltf(const uint8_t* bytes, size_t size, const std::string& folder, tinygltf::Model& model,
                    std::string* error, const std::string& origin) {
  std::vector<uint8_t> standIn;
  if (StandInForFallbackBuffers(bytes, size, standIn)) {
    bytes = standIn.data();
    size = standIn.size();
  }
  const bool binary = size >= 4 && std::memcmp(bytes, "glTF", 4) == 0;
  const char* json = reinterpret_cast<const char*>(bytes);
  size_t jsonSize = size;
  if (binary && !GlbJsonChunk(bytes, size, json, jsonSize)) return GltfParse::NotGltf;
  if (size > UINT32_MAX || !JsonDepthWithin(json, jsonSize, kMaxGltfJsonDepth)) return GltfParse::NotGltf;

  FileAccess access;
  access.prefix = folder.empty() ? std::string() : (folder.back() == '/' ? folder : folder + "/");
  tinygltf::TinyGLTF loader;
  loader.SetImageLoader(&KeepImageEncoded, nullptr);
  loader.SetFsCallbacks(tinygltf::FsCallbacks{&FileExists, &ExpandFilePath, &ReadWholeFile, &RefuseWrite, &access});
  loader.SetStoreOriginalJSONForExtrasAndExtensions(true);
  std::string err, warn;
  bool ok = false;
  try {
    if (binary)
      ok = loader.LoadBinaryFromMemory(&model, &err, &warn, bytes, static_cast<unsigned>(size), folder);
    else
      ok = loader.LoadASCIIFromString(&model, &err, &warn, json, static_cast<unsigned>(size), folder);
  } catch (const std::exception& e) {  // a number that doesn't fit, or no memory for a huge value
    err += e.what();
    ok = false;
  }
  if (error) *error = err;
  if (ok) {
    if (std::string needed = UnknownRequiredExtension(model); !needed.empty()) {
      if (error) *error = std::move(needed);
      return GltfParse::NeedsExtension;
    }
    DecodeCompressedViews(model, origin);
    return GltfParse::Ok;
  }
  return IsBufferFailure(err) ? GltfParse::BuffersMissing : GltfParse::NotGltf;
}

}  // namespace qs
