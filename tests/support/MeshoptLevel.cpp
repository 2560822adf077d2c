/*
 * Turns a GLB into one whose mesh and rotation data is held as EXT_meshopt_compression streams.
 * CompressLevel parses the JSON, learns the role of the accessors from AccessorUses and walks the
 * buffer views once: MakeStream picks mode and filter and rewrites the accessor, then Encode packs
 * the bytes. Streams and unchanged views gather in one byte array, the streams' unpacked layout in
 * a second. The first becomes the new BIN chunk, the second a fallback buffer with or without its
 * bytes.
 */
#include "support/MeshoptLevel.h"

#include <meshoptimizer.h>

#include <cstring>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace qs::test {
namespace {

using nlohmann::json;

// Assembles the value byte by byte, so it reads little-endian, as GLB stores it, on any host and
// at any alignment.
uint32_t LoadU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void StoreU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(uint8_t(v >> (8 * i)));
}

// Pads with zeros to the next multiple of four: 10 bytes become 12, and 12 stay 12.
void Align(std::vector<uint8_t>& bytes) {
  while (bytes.size() % 4 != 0) bytes.push_back(0);
}

// Missing bytes of the last group count as zero and their digits become '='. A lone 0x4D gives n =
// 0x4D0000 and so "TQ==".
std::string Base64(const std::vector<uint8_t>& bytes) {
  static const char* const kDigits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t n = uint32_t(bytes[i]) << 16 | (i + 1 < bytes.size() ? uint32_t(bytes[i + 1]) << 8 : 0) |
                       (i + 2 < bytes.size() ? uint32_t(bytes[i + 2]) : 0);
    out += kDigits[(n >> 18) & 63];
    out += kDigits[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? kDigits[(n >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kDigits[n & 63] : '=';
  }
  return out;
}

// What an accessor is for, which picks its stream's mode and filter.
enum class Use { Other, Indices, Position, Normal, Tangent, Attribute, Rotation };

// Maps accessor index to role. Accessors used only as morph targets, animation times or
// non-rotation outputs get no entry, which makes CompressLevel copy their views unchanged.
std::map<int, Use> AccessorUses(const json& document) {
  std::map<int, Use> uses;
  for (const json& mesh : document.value("meshes", json::array()))
    for (const json& primitive : mesh.value("primitives", json::array())) {
      if (primitive.contains("indices")) uses[primitive["indices"].get<int>()] = Use::Indices;
      const json attributes = primitive.value("attributes", json::object());
      for (const auto& [name, accessor] : attributes.items())
        uses[accessor.get<int>()] = name == "POSITION" ? Use::Position
                                    : name == "NORMAL" ? Use::Normal
                                    : name == "TANGENT" ? Use::Tangent
                                                        : Use::Attribute;
    }
  for (const json& animation : document.value("animations", json::array())) {
    const json samplers = animation.value("samplers", json::array());
    for (const json& channel : animation.value("channels", json::array())) {
      if (channel["target"].value("path", "") != "rotation") continue;
      uses[samplers[channel["sampler"].get<size_t>()]["output"].get<int>()] = Use::Rotation;
    }
  }
  return uses;
}

// In glTF's component codes 5120 and 5121 are bytes, 5122 and 5123 are 16-bit; the rest count as
// four bytes.
size_t ComponentSize(int type) { return type == 5120 || type == 5121 ? 1 : type == 5122 || type == 5123 ? 2 : 4; }

size_t Components(const std::string& type) {
  return type == "SCALAR" ? 1 : type == "VEC2" ? 2 : type == "VEC3" ? 3 : type == "VEC4" ? 4 : 16;
}

struct Stream {
  std::vector<uint8_t> raw;  // what the decoder gives back (the filtered form when filtered)
  size_t count = 0, stride = 0;
  std::string mode = "ATTRIBUTES", filter = "NONE";
};

std::vector<float> Floats(const uint8_t* p, size_t n) {
  std::vector<float> out(n);
  std::memcpy(out.data(), p, n * 4);
  return out;
}

// The stream of one accessor, filtered as asked; the accessor is changed to the filtered form.
Stream MakeStream(json& accessor, Use use, const uint8_t* data, bool filters, bool sequence) {
  Stream s;
  s.count = accessor["count"].get<size_t>();
  const size_t components = Components(accessor["type"].get<std::string>());
  const size_t element = components * ComponentSize(accessor["componentType"].get<int>());
  if (use == Use::Indices) {
    s.mode = sequence ? "INDICES" : "TRIANGLES";
    s.stride = 4;
    s.raw.assign(data, data + s.count * 4);  // the builder writes 32-bit indices
    return s;
  }
  const bool floats = accessor["componentType"].get<int>() == 5126;
  std::vector<float> in = floats ? Floats(data, s.count * components) : std::vector<float>();
  if (filters && floats && (use == Use::Normal || use == Use::Tangent)) {
    // four floats per vector, the handedness (or nothing) last
    std::vector<float> four(s.count * 4, 1.0f);
    // A normal fills three of the four floats and leaves the last at 1; a tangent overwrites it
    // with its handedness.
    for (size_t i = 0; i < s.count; ++i)
      for (size_t k = 0; k < components; ++k) four[i * 4 + k] = in[i * components + k];
    s.filter = "OCTAHEDRAL";
    // Normals shrink to four bytes and tangents to four 16-bit values, so 24 float normals go from
    // 288 bytes to 96. A normal's accessor stays VEC3; the stride of 4 steps over the extra byte.
    s.stride = use == Use::Normal ? 4 : 8;
    s.raw.resize(s.count * s.stride);
    meshopt_encodeFilterOct(s.raw.data(), s.count, s.stride, use == Use::Normal ? 8 : 16, four.data());
    accessor["componentType"] = use == Use::Normal ? 5120 : 5122;
    accessor["normalized"] = true;
    return s;
  }
  if (filters && floats && use == Use::Rotation) {
    s.filter = "QUATERNION";
    // Four 16-bit components take the place of four floats, halving 16 bytes to 8.
    s.stride = 8;
    s.raw.resize(s.count * 8);
    meshopt_encodeFilterQuat(s.raw.data(), s.count, 8, 12, in.data());
    accessor["componentType"] = 5122;
    accessor["normalized"] = true;
    return s;
  }
  if (filters && floats && use == Use::Position) {
    s.filter = "EXPONENTIAL";
    // The filtered components are still 32 bits wide and the accessor keeps its float type, so the
    // stride doesn't change.
    s.stride = element;
    s.raw.resize(s.count * s.stride);
    meshopt_encodeFilterExp(s.raw.data(), s.count, s.stride, 20, in.data());
    return s;
  }
  s.stride = element;
  s.raw.assign(data, data + s.count * element);
  return s;
}

// Sizes the output for the worst case first, then trims it to the byte count the encoder returns.
std::vector<uint8_t> Encode(const Stream& s) {
  std::vector<uint8_t> out;
  if (s.mode == "ATTRIBUTES") {
    out.resize(meshopt_encodeVertexBufferBound(s.count, s.stride));
    out.resize(meshopt_encodeVertexBuffer(out.data(), out.size(), s.raw.data(), s.count, s.stride));
    return out;
  }
  std::vector<unsigned> indices(s.count);
  std::memcpy(indices.data(), s.raw.data(), s.count * 4);
  if (s.mode == "TRIANGLES") {
    // The bound's second argument is a vertex count; the index count serves for it, as 36 does for
    // a cube of 24 vertices.
    out.resize(meshopt_encodeIndexBufferBound(s.count, s.count));
    out.resize(meshopt_encodeIndexBuffer(out.data(), out.size(), indices.data(), s.count));
  } else {
    out.resize(meshopt_encodeIndexSequenceBound(s.count, s.count));
    out.resize(meshopt_encodeIndexSequence(out.data(), out.size(), indices.data(), s.count));
  }
  return out;
}

// Adds the name unless it is already listed. Indexing an absent list creates a null value, which
// is then made an array.
void AddExtension(json& document, const char* name, bool required) {
  for (const std::string list : {"extensionsUsed", "extensionsRequired"}) {
    if (list == "extensionsRequired" && !required) continue;
    json& names = document[list];
    if (!names.is_array()) names = json::array();
    bool found = false;
    for (const json& n : names) found = found || n == name;
    if (!found) names.push_back(name);
  }
}

}  // namespace

std::vector<uint8_t> CompressLevel(const std::vector<uint8_t>& glb, const MeshoptOptions& options) {
  // 28 bytes are the 12-byte header and two 8-byte chunk headers, the least a GLB with JSON and
  // BIN chunks can hold.
  if (glb.size() < 28 || std::memcmp(glb.data(), "glTF", 4) != 0) return {};
  const uint32_t jsonLength = LoadU32(glb.data() + 12);
  json document = json::parse(glb.begin() + 20, glb.begin() + 20 + jsonLength, nullptr, false);
  if (document.is_discarded()) return {};
  // Expects the BIN chunk right after the JSON and skips its length and type.
  const uint8_t* bin = glb.data() + 20 + jsonLength + 8;

  // A view is taken to hold one accessor starting at its first byte; if two share a view, the
  // higher index wins.
  std::map<int, int> viewAccessor;
  json& accessors = document["accessors"];
  for (size_t a = 0; a < accessors.size(); ++a)
    if (accessors[a].contains("bufferView")) viewAccessor[accessors[a]["bufferView"].get<int>()] = int(a);
  const std::map<int, Use> uses = AccessorUses(document);

  std::vector<uint8_t> chunk, fallback;
  bool quantized = false;
  json& views = document["bufferViews"];
  for (size_t v = 0; v < views.size(); ++v) {
    json& view = views[v];
    // Read before the view's offset is overwritten below, and it points into the input, which
    // doesn't change.
    const uint8_t* data = bin + view.value("byteOffset", size_t(0));
    const auto found = viewAccessor.find(int(v));
    const auto use = found == viewAccessor.end() ? uses.end() : uses.find(found->second);
    Align(chunk);
    if (use == uses.end()) {  // images, times and matrices stay as they are
      const size_t length = view["byteLength"].get<size_t>();
      view["byteOffset"] = chunk.size();
      chunk.insert(chunk.end(), data, data + length);
      continue;
    }
    json& accessor = accessors[size_t(found->second)];
    const Stream s = MakeStream(accessor, use->second, data, options.filters, options.indexSequence);
    // Must follow MakeStream, which may have just changed the component type. Joints stored as
    // 16-bit integers also set it, without any filter.
    quantized = quantized || (accessor["componentType"].get<int>() != 5126 && use->second != Use::Indices);
    std::vector<uint8_t> encoded = Encode(s);
    // Cut before the extension object is built, so byteLength matches the bytes stored and later
    // offsets stay right.
    if (options.cutStreams) encoded.resize(encoded.size() / 2);
    json ext = {{"buffer", 0}, {"byteOffset", chunk.size()}, {"byteLength", encoded.size()},
                {"byteStride", s.stride}, {"count", s.count}, {"mode", s.mode}};
    if (s.filter != "NONE") ext["filter"] = s.filter;
    chunk.insert(chunk.end(), encoded.begin(), encoded.end());
    Align(fallback);
    // The view itself describes the unpacked bytes in buffer 1, while its extension points to the
    // packed ones in buffer 0. For 36 indices byteLength is 144 here, whatever the stream's size.
    view["buffer"] = 1;
    view["byteOffset"] = fallback.size();
    view["byteLength"] = s.raw.size();
    // glTF allows byteStride only on views of vertex attributes, so indices and rotations go
    // without.
    if (s.mode == "ATTRIBUTES" && use->second != Use::Rotation) view["byteStride"] = s.stride;
    view["extensions"]["EXT_meshopt_compression"] = ext;
    fallback.insert(fallback.end(), s.raw.begin(), s.raw.end());
  }
  Align(chunk);
  Align(fallback);
  json fallbackBuffer = {{"byteLength", fallback.size()}};
  // Without the data URI, buffer 1 is only a length with no bytes behind it, which is why the
  // extension is then listed as required too.
  if (options.fallbackData)
    fallbackBuffer["uri"] = "data:application/octet-stream;base64," + Base64(fallback);
  else
    fallbackBuffer["extensions"]["EXT_meshopt_compression"]["fallback"] = true;
  // Buffer 0 has no URI, which in a GLB means the BIN chunk.
  document["buffers"] = json::array({{{"byteLength", chunk.size()}}, fallbackBuffer});
  AddExtension(document, "EXT_meshopt_compression", !options.fallbackData);
  if (quantized) AddExtension(document, "KHR_mesh_quantization", true);

  std::string text = document.dump();
  while (text.size() % 4 != 0) text.push_back(' ');
  // Keeps the magic and version; the total length is written anew. With 1000 bytes of JSON and 400
  // of binary it is 12 + 8 + 1000 + 8 + 400 = 1428.
  std::vector<uint8_t> out(glb.begin(), glb.begin() + 8);
  StoreU32(out, uint32_t(12 + 8 + text.size() + 8 + chunk.size()));
  StoreU32(out, uint32_t(text.size()));
  StoreU32(out, 0x4E4F534Au);  // "JSON"
  out.insert(out.end(), text.begin(), text.end());
  StoreU32(out, uint32_t(chunk.size()));
  StoreU32(out, 0x004E4942u);  // "BIN"
  out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

}  // namespace qs::test
