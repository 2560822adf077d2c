// EXT_meshopt_compression decoding and the required-extension list (see CompressedViews.h).
#include "scene/CompressedViews.h"

#include <tiny_gltf.h>

#include <meshoptimizer.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "app/core/Log.h"
#include "app/core/OutsideJson.h"
#include "scene/GltfIndex.h"

namespace qs {
namespace {

// Works in two stages around the glTF parse. StandInForFallbackBuffers edits the raw file so that
// fallback buffers without data get a one-byte URI the parser can load. DecodeCompressedViews then
// runs on the parsed model, unpacks each compressed view into a new buffer and points the view at
// it, so later readers see plain data. The placeholder URI links the stages: it tells the second
// that such a buffer can't serve as the uncompressed fallback. UnknownRequiredExtension is a
// separate check on the model.
constexpr const char* kMeshopt = "EXT_meshopt_compression";
// One zero byte: what a fallback buffer without data holds once tinygltf has read it.
constexpr const char* kPlaceholderUri = "data:application/octet-stream;base64,AA==";
// No level holds a view this large; a claim past it is a hostile count, not data.
constexpr uint64_t kMaxDecodedView = uint64_t(1) << 30;

uint32_t LoadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void StoreU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Each level is tested for its type before it is searched, since the JSON comes from outside and
// may have any shape. A buffer with a URI is left alone, whatever its fallback flag says.
bool IsFallbackWithoutData(const nlohmann::json& buffer) {
  if (!buffer.is_object() || buffer.contains("uri")) return false;
  const auto extensions = buffer.find("extensions");
  if (extensions == buffer.end() || !extensions->is_object()) return false;
  const auto meshopt = extensions->find(kMeshopt);
  if (meshopt == extensions->end() || !meshopt->is_object()) return false;
  const auto fallback = meshopt->find("fallback");
  return fallback != meshopt->end() && fallback->is_boolean() && fallback->get<bool>();
}

// Asks for the extension as well as the URI, so a genuine one-byte buffer with the same content
// isn't taken for a placeholder.
bool IsPlaceholder(const tinygltf::Buffer& buffer) {
  return buffer.uri == kPlaceholderUri && buffer.extensions.count(kMeshopt) > 0;
}

// Only a missing key gives the fallback. A value of the wrong type gives -1, which DecodeView's
// range checks refuse, even for the optional byteOffset.
int IntMember(const tinygltf::Value& object, const char* key, int fallback) {
  if (!object.Has(key)) return fallback;
  const tinygltf::Value& v = object.Get(key);
  return v.IsNumber() || v.IsInt() ? v.GetNumberAsInt() : -1;
}

// A value that isn't text gives an empty string, which matches no mode and no filter, so
// DecodeView reports it instead of using the default.
std::string TextMember(const tinygltf::Value& object, const char* key, const char* fallback) {
  if (!object.Has(key)) return fallback;
  const tinygltf::Value& v = object.Get(key);
  return v.IsString() ? v.Get<std::string>() : std::string();
}

// The view's decoded bytes, or the reason there are none.
bool DecodeView(const tinygltf::Model& model, const tinygltf::Value& ext, std::vector<unsigned char>& out,
                std::string& why) {
  const int source = IntMember(ext, "buffer", -1);
  const int offset = IntMember(ext, "byteOffset", 0);
  const int length = IntMember(ext, "byteLength", -1);
  const int stride = IntMember(ext, "byteStride", -1);
  const int count = IntMember(ext, "count", -1);
  const std::string mode = TextMember(ext, "mode", "");
  const std::string filter = TextMember(ext, "filter", "NONE");
  const tinygltf::Buffer* buffer = GltfAt(model.buffers, source);
  // The offset is checked first so that the subtraction can't wrap. For a buffer of 100 bytes,
  // offset 90 with length 20 fails because 20 > 10.
  if (!buffer || offset < 0 || length < 0 || size_t(offset) > buffer->data.size() ||
      size_t(length) > buffer->data.size() - size_t(offset)) {
    why = "its compressed bytes lie outside their buffer";
    return false;
  }
  // Multiplied in 64 bits, where two positive ints can't overflow, and checked before the
  // allocation below. A count of 0 passes and gives an empty view.
  if (count < 0 || stride <= 0 || uint64_t(count) * uint64_t(stride) > kMaxDecodedView) {
    why = "count " + std::to_string(count) + " of stride " + std::to_string(stride) + " is no size of data";
    return false;
  }
  const unsigned char* bytes = buffer->data.data() + offset;
  out.assign(size_t(count) * size_t(stride), 0);
  int result = -1;
  if (mode == "ATTRIBUTES") {
    // meshoptimizer takes the strides and the triangle count as preconditions, which it only
    // asserts, so each mode tests its own before the call.
    if (stride % 4 != 0 || stride > 256) {
      why = "attributes of stride " + std::to_string(stride);
      return false;
    }
    result = meshopt_decodeVertexBuffer(out.data(), size_t(count), size_t(stride), bytes, size_t(length));
  } else if (mode == "TRIANGLES" || mode == "INDICES") {
    if (stride != 2 && stride != 4) {
      why = "indices of stride " + std::to_string(stride);
      return false;
    }
    if (mode == "TRIANGLES" && count % 3 != 0) {
      why = "a triangle list of " + std::to_string(count) + " indices";
      return false;
    }
    result = mode == "TRIANGLES" ? meshopt_decodeIndexBuffer(out.data(), size_t(count), size_t(stride), bytes, size_t(length))
                                 : meshopt_decodeIndexSequence(out.data(), size_t(count), size_t(stride), bytes, size_t(length));
  } else {
    why = "mode \"" + mode + "\" is none the extension defines";
    return false;
  }
  if (result != 0) {
    why = "meshoptimizer refused its bytes (" + std::to_string(result) + ")";
    return false;
  }
  if (filter == "NONE") return true;
  // the filters only follow attribute decoding, each on the element sizes it was made for
  const bool attributes = mode == "ATTRIBUTES";
  // Filters rewrite the decoded bytes in place, so they must run after the decoder has succeeded.
  // On a refused filter out still holds unfiltered bytes, which the caller must not use.
  if (attributes && filter == "OCTAHEDRAL" && (stride == 4 || stride == 8)) {
    meshopt_decodeFilterOct(out.data(), size_t(count), size_t(stride));
  } else if (attributes && filter == "QUATERNION" && stride == 8) {
    meshopt_decodeFilterQuat(out.data(), size_t(count), size_t(stride));
  } else if (attributes && filter == "EXPONENTIAL" && stride % 4 == 0) {
    meshopt_decodeFilterExp(out.data(), size_t(count), size_t(stride));
  } else {
    why = "filter \"" + filter + "\" on " + mode + " of stride " + std::to_string(stride);
    return false;
  }
  return true;
}

// True when the view's own buffer holds its whole range with real data.
bool HoldsOwnData(const tinygltf::Model& model, const tinygltf::BufferView& view) {
  // The placeholder is ruled out by name because its single byte would pass the range test for a
  // view of length 0 or 1.
  const tinygltf::Buffer* buffer = GltfAt(model.buffers, view.buffer);
  return buffer && !IsPlaceholder(*buffer) && view.byteOffset <= buffer->data.size() &&
         view.byteLength <= buffer->data.size() - view.byteOffset;
}

}  // namespace

// Returns true only when out holds a changed file. On false out is left as it was and the caller's
// own bytes still stand.
bool StandInForFallbackBuffers(const uint8_t* bytes, size_t size, std::vector<uint8_t>& out) {
  // A binary file has a 12-byte header, then the JSON chunk's length at 12, its type at 16 and its
  // text at 20, so 20 bytes must exist before the length is read.
  const bool binary = size >= 20 && std::memcmp(bytes, "glTF", 4) == 0;
  const char* json = reinterpret_cast<const char*>(bytes);
  size_t jsonSize = size;
  if (binary) {
    jsonSize = LoadU32(bytes + 12);
    // Summed in 64 bits so that a huge chunk length can't wrap past the test where size_t has 32.
    if (20 + uint64_t(jsonSize) > size) return false;
    json = reinterpret_cast<const char*>(bytes + 20);
  }
  // cheap refusal first: most files never name the extension
  if (std::string_view(json, jsonSize).find(kMeshopt) == std::string_view::npos) return false;
  nlohmann::json document = ParseOutsideJson(std::string_view(json, jsonSize), "glTF");
  if (!document.is_object() || !document.contains("buffers") || !document["buffers"].is_array()) return false;
  bool changed = false;
  for (nlohmann::json& buffer : document["buffers"]) {
    if (!IsFallbackWithoutData(buffer)) continue;
    buffer["uri"] = kPlaceholderUri;
    // Must match the single byte the URI decodes to.
    buffer["byteLength"] = 1;
    changed = true;
  }
  if (!changed) return false;
  std::string text = document.dump();
  out.clear();
  if (!binary) {
    out.assign(text.begin(), text.end());
    return true;
  }
  while (text.size() % 4 != 0) text.push_back(' ');
  // Can't go below zero, as the chunk was found to fit above.
  const size_t rest = size - 20 - jsonSize;  // the binary chunk and whatever follows, as they were
  out.insert(out.end(), bytes, bytes + 8);
  // The new total covers the file header, the chunk header, the padded text and the rest. Text of
  // 101 bytes is padded to 104; with 48 bytes after it the total is 12 + 8 + 104 + 48 = 172.
  StoreU32(out, uint32_t(12 + 8 + text.size() + rest));
  StoreU32(out, uint32_t(text.size()));
  StoreU32(out, 0x4E4F534Au);  // "JSON"
  out.insert(out.end(), text.begin(), text.end());
  out.insert(out.end(), bytes + 20 + jsonSize, bytes + size);
  return true;
}

void DecodeCompressedViews(tinygltf::Model& model, const std::string& origin) {
  for (size_t v = 0; v < model.bufferViews.size(); ++v) {
    tinygltf::BufferView& view = model.bufferViews[v];
    const auto found = view.extensions.find(kMeshopt);
    if (found == view.extensions.end()) continue;
    std::vector<unsigned char> decoded;
    std::string why;
    // When the extension is no object DecodeView isn't called, so why stays empty and is filled in
    // below.
    if (!found->second.IsObject() || !DecodeView(model, found->second, decoded, why)) {
      if (why.empty()) why = "its extension is no object";
      const bool fallback = HoldsOwnData(model, view);
      Log("warn ", "Could not decode compressed buffer view %zu of %s (%s)%s", v, origin.c_str(), why.c_str(),
          fallback ? "; its uncompressed fallback is used" : "");
      if (!fallback) view.byteLength = 0;  // its accessors then name no data, and their primitives say so
      continue;
    }
    tinygltf::Buffer plain;
    plain.data = std::move(decoded);
    // Taken before the push, when the buffer count equals the index the new buffer will get.
    // Appending leaves the existing indices valid, but may move the buffers, so no pointer to one
    // may be kept across it.
    view.buffer = static_cast<int>(model.buffers.size());
    view.byteOffset = 0;
    view.byteLength = plain.data.size();
    model.buffers.push_back(std::move(plain));
  }
}

// Gives the first required name that isn't in the list, or an empty string when all are. Names
// must match exactly, including case.
std::string UnknownRequiredExtension(const tinygltf::Model& model) {
  static const char* const kRead[] = {
      "KHR_lights_punctual",           "KHR_materials_anisotropy",  "KHR_materials_clearcoat",
      "KHR_materials_diffuse_transmission", "KHR_materials_emissive_strength", "KHR_materials_ior",
      "KHR_materials_sheen",           "KHR_materials_transmission", "KHR_mesh_quantization",
      "EXT_mesh_gpu_instancing",       kMeshopt};
  for (const std::string& name : model.extensionsRequired) {
    bool known = false;
    for (const char* read : kRead) known = known || name == read;
    if (!known) return name;
  }
  return {};
}

}  // namespace qs
