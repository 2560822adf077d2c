// The level builder: a tinygltf document grown one mesh, material, node ... at a time, one buffer
// for all data, written with tinygltf's writer.
#include "support/LevelBuilder.h"

#include <stb_image_write.h>
#include <tiny_gltf.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <fstream>
#include <iterator>
#include <sstream>

#include <glm/geometric.hpp>
#include <nlohmann/json.hpp>

namespace qs::test {

namespace {

// Grows a glTF document in memory and writes it as GLB, as text, or as text with a .bin beside it.
// The Add methods for items append one and return its index for use in later items, so what is
// referred to comes first: material before mesh, mesh before node, parent before child. Binary
// data goes through AddView into buffer 0. Extras and extensions arrive as JSON text, and ToValue
// turns the parsed JSON into tinygltf's own value type, calling itself for nested objects and
// arrays. Bytes and Write leave the document unchanged, so building can go on afterwards.
tinygltf::Value ToValue(const nlohmann::json& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::object: {
      tinygltf::Value::Object object;
      for (const auto& [key, value] : j.items()) object.emplace(key, ToValue(value));
      return tinygltf::Value(std::move(object));
    }
    case nlohmann::json::value_t::array: {
      tinygltf::Value::Array array;
      for (const nlohmann::json& value : j) array.push_back(ToValue(value));
      return tinygltf::Value(std::move(array));
    }
    case nlohmann::json::value_t::string: return tinygltf::Value(j.get<std::string>());
    case nlohmann::json::value_t::boolean: return tinygltf::Value(j.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return tinygltf::Value(j.get<int>());
    case nlohmann::json::value_t::number_float: return tinygltf::Value(j.get<double>());
    default: return tinygltf::Value();
  }
}

tinygltf::Value ParseValue(const std::string& text) {
  // Empty text means no value and is kept from the parser, which would throw on it as it does on
  // malformed JSON.
  return text.empty() ? tinygltf::Value() : ToValue(nlohmann::json::parse(text));
}

// The extensions of an object, each also declared in the document's extensionsUsed.
tinygltf::ExtensionMap ParseExtensions(const std::string& text, tinygltf::Model& model) {
  tinygltf::ExtensionMap map;
  if (text.empty()) return map;
  const nlohmann::json parsed = nlohmann::json::parse(text);
  for (const auto& [key, value] : parsed.items()) {
    map[key] = ToValue(value);
    // The list is searched first so that two materials with the same extension declare it once.
    if (std::find(model.extensionsUsed.begin(), model.extensionsUsed.end(), key) == model.extensionsUsed.end())
      model.extensionsUsed.push_back(key);
  }
  return map;
}

void AppendPng(void* context, void* data, int size) {
  // stb passes the context pointer back with each piece of output; appending keeps the pieces in
  // order however many there are.
  auto* out = static_cast<std::vector<uint8_t>*>(context);
  out->insert(out->end(), static_cast<uint8_t*>(data), static_cast<uint8_t*>(data) + size);
}

// Images are written as they are given: by URI or buffer view, never re-encoded.
bool KeepImageAsGiven(const std::string*, const std::string*, const tinygltf::Image*, bool, std::string*, void*) {
  return false;
}

}  // namespace

// Buffer 0 and scene 0 exist from the start, because AddView writes to the one and AddNode lists
// root nodes in the other without making them.
LevelBuilder::LevelBuilder() : m_model(std::make_unique<tinygltf::Model>()) {
  m_model->asset.version = "2.0";
  m_model->asset.generator = "Emberwell test level builder";
  m_model->buffers.emplace_back();
  m_model->scenes.emplace_back();
  m_model->scenes[0].name = "Scene";  // tinygltf writes a scene with no member as null
  m_model->defaultScene = 0;
}

LevelBuilder::~LevelBuilder() = default;

// Gives the live document for changes the builder has no method for, such as retyping an accessor.
// A reference to one of its items lasts only until the next item of that kind is added, since the
// vector may move.
tinygltf::Model& LevelBuilder::Model() { return *m_model; }

int LevelBuilder::AddView(const void* data, size_t size, int target) {
  // Each view starts at a multiple of 4, which glTF asks of float and 32-bit data: after 6 bytes,
  // two zeros go in and the next view begins at 8.
  std::vector<unsigned char>& buffer = m_model->buffers[0].data;
  while (buffer.size() % 4 != 0) buffer.push_back(0);
  tinygltf::BufferView view;
  view.buffer = 0;
  view.byteOffset = buffer.size();
  view.byteLength = size;
  view.target = target;
  const auto* bytes = static_cast<const unsigned char*>(data);
  buffer.insert(buffer.end(), bytes, bytes + size);
  m_model->bufferViews.push_back(view);
  return static_cast<int>(m_model->bufferViews.size() - 1);
}

// data has to hold count * elementSize bytes, packed without gaps, as no stride is set on the
// view. The caller keeps elementSize in step with componentType and type: three floats are a VEC3
// of 12 bytes.
int LevelBuilder::AddAccessor(const void* data, size_t count, int componentType, int type, size_t elementSize,
                              int target) {
  tinygltf::Accessor accessor;
  accessor.bufferView = AddView(data, count * elementSize, target);
  accessor.componentType = componentType;
  accessor.type = type;
  accessor.count = count;
  m_model->accessors.push_back(accessor);
  return static_cast<int>(m_model->accessors.size() - 1);
}

// Records the least and greatest value of each component, which glTF requires for POSITION. values
// has to be the data the accessor was made from, as its count decides how much is read.
void LevelBuilder::AddBounds(int accessor, const float* values, int components) {
  tinygltf::Accessor& a = m_model->accessors[static_cast<size_t>(accessor)];
  std::vector<double> low(static_cast<size_t>(components), 0.0);
  std::vector<double> high(static_cast<size_t>(components), 0.0);
  for (size_t i = 0; i < a.count; ++i) {
    for (size_t k = 0; k < static_cast<size_t>(components); ++k) {
      const float v = values[i * static_cast<size_t>(components) + k];
      // JSON has no NaN or infinity, so one such value leaves the accessor without bounds
      // altogether.
      if (!std::isfinite(v)) return;
      // The first element sets both bounds; starting from 0 would stretch them to the origin for a
      // mesh that lies away from it.
      low[k] = i == 0 ? v : std::min(low[k], static_cast<double>(v));
      high[k] = i == 0 ? v : std::max(high[k], static_cast<double>(v));
    }
  }
  if (a.count == 0) return;
  a.minValues = low;
  a.maxValues = high;
}

int LevelBuilder::AddFloatAccessor(const std::vector<float>& values, int components) {
  // Indexed by the number of components, 1 to 4; entry 0 only fills the place. Twelve floats with
  // 3 components make 4 VEC3 elements.
  static const int kTypes[] = {0, TINYGLTF_TYPE_SCALAR, TINYGLTF_TYPE_VEC2, TINYGLTF_TYPE_VEC3, TINYGLTF_TYPE_VEC4};
  return AddAccessor(values.data(), values.size() / static_cast<size_t>(components), TINYGLTF_COMPONENT_TYPE_FLOAT,
                     kTypes[components], sizeof(float) * static_cast<size_t>(components), 0);
}

int LevelBuilder::AddMesh(const std::vector<PrimitiveSpec>& primitives, const std::vector<double>& weights) {
  tinygltf::Mesh mesh;
  mesh.weights = weights;
  for (const PrimitiveSpec& spec : primitives) {
    tinygltf::Primitive p;
    p.mode = spec.mode;
    p.material = spec.material;
    const auto add = [&](const char* semantic, const void* data, size_t count, int componentType, int type,
                         size_t elementSize) {
      // An empty list writes no attribute, so a spec may fill in just what its test needs.
      if (count > 0)
        p.attributes[semantic] =
            AddAccessor(data, count, componentType, type, elementSize, TINYGLTF_TARGET_ARRAY_BUFFER);
    };
    add("POSITION", spec.positions.data(), spec.positions.size(), TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC3, 12);
    if (!spec.positions.empty()) AddBounds(p.attributes["POSITION"], &spec.positions[0].x, 3);
    add("NORMAL", spec.normals.data(), spec.normals.size(), TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC3, 12);
    add("TANGENT", spec.tangents.data(), spec.tangents.size(), TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC4, 16);
    add("TEXCOORD_0", spec.uv0.data(), spec.uv0.size(), TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC2, 8);
    add("TEXCOORD_1", spec.uv1.data(), spec.uv1.size(), TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC2, 8);
    add("JOINTS_0", spec.joints.data(), spec.joints.size(), TINYGLTF_COMPONENT_TYPE_UNSIGNED_SHORT, TINYGLTF_TYPE_VEC4, 8);
    add("WEIGHTS_0", spec.weights.data(), spec.weights.size(), TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC4, 16);
    if (!spec.indices.empty())
      p.indices = AddAccessor(spec.indices.data(), spec.indices.size(), TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT,
                              TINYGLTF_TYPE_SCALAR, 4, TINYGLTF_TARGET_ELEMENT_ARRAY_BUFFER);
    // The longer list sets the number of targets: two position lists and one normal list give two
    // targets, the second without NORMAL.
    const size_t targets = std::max(spec.target_positions.size(), spec.target_normals.size());
    for (size_t t = 0; t < targets; ++t) {
      std::map<std::string, int> target;
      if (t < spec.target_positions.size()) {
        target["POSITION"] = AddAccessor(spec.target_positions[t].data(), spec.target_positions[t].size(),
                                         TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC3, 12, 0);
        if (!spec.target_positions[t].empty()) AddBounds(target["POSITION"], &spec.target_positions[t][0].x, 3);
      }
      if (t < spec.target_normals.size())
        target["NORMAL"] = AddAccessor(spec.target_normals[t].data(), spec.target_normals[t].size(),
                                       TINYGLTF_COMPONENT_TYPE_FLOAT, TINYGLTF_TYPE_VEC3, 12, 0);
      p.targets.push_back(target);
    }
    mesh.primitives.push_back(std::move(p));
  }
  m_model->meshes.push_back(std::move(mesh));
  return static_cast<int>(m_model->meshes.size() - 1);
}

int LevelBuilder::AddMaterial(const MaterialSpec& spec) {
  tinygltf::Material m;
  m.name = spec.name;
  // Without pbr the metallic-roughness block keeps tinygltf's defaults, and the spec's base
  // colour, factors and their two textures are ignored.
  if (spec.pbr) {
    m.pbrMetallicRoughness.baseColorFactor = {spec.base_color.r, spec.base_color.g, spec.base_color.b,
                                              spec.base_color.a};
    m.pbrMetallicRoughness.metallicFactor = spec.metallic;
    m.pbrMetallicRoughness.roughnessFactor = spec.roughness;
    m.pbrMetallicRoughness.baseColorTexture.index = spec.base_color_texture;
    m.pbrMetallicRoughness.metallicRoughnessTexture.index = spec.metallic_roughness_texture;
  }
  m.normalTexture.index = spec.normal_texture;
  m.occlusionTexture.index = spec.occlusion_texture;
  m.emissiveTexture.index = spec.emissive_texture;
  m.emissiveFactor = {spec.emissive.r, spec.emissive.g, spec.emissive.b};
  m.alphaMode = spec.alpha_mode;
  m.alphaCutoff = spec.alpha_cutoff;
  m.doubleSided = spec.double_sided;
  m.extensions = ParseExtensions(spec.extensions, *m_model);
  m.extras = ParseValue(spec.extras);
  m_model->materials.push_back(std::move(m));
  return static_cast<int>(m_model->materials.size() - 1);
}

int LevelBuilder::AddNode(const NodeSpec& spec) {
  tinygltf::Node n;
  n.name = spec.name;
  n.mesh = spec.mesh;
  n.skin = spec.skin;
  n.weights = spec.weights;
  // A part of the transform is stored only when it differs from the identity, so a plain node
  // carries none. glm's quaternion constructor takes w first, while the glTF array has w last.
  if (spec.translation != glm::vec3(0.0f)) n.translation = {spec.translation.x, spec.translation.y, spec.translation.z};
  if (spec.rotation != glm::quat(1.0f, 0.0f, 0.0f, 0.0f))
    n.rotation = {spec.rotation.x, spec.rotation.y, spec.rotation.z, spec.rotation.w};
  if (spec.scale != glm::vec3(1.0f)) n.scale = {spec.scale.x, spec.scale.y, spec.scale.z};
  n.extras = ParseValue(spec.extras);
  n.extensions = ParseExtensions(spec.extensions, *m_model);
  m_model->nodes.push_back(std::move(n));
  const int index = static_cast<int>(m_model->nodes.size() - 1);
  // The node goes under its parent or in the scene's root list, not both. The parent must be in
  // the document already, as its index is used at once. After RemoveScene a node without a parent
  // is listed nowhere.
  if (spec.parent >= 0)
    m_model->nodes[static_cast<size_t>(spec.parent)].children.push_back(index);
  else if (!m_model->scenes.empty())
    m_model->scenes[0].nodes.push_back(index);
  return index;
}

int LevelBuilder::AddImageTexture(const std::string& uri) {
  tinygltf::Image image;
  image.uri = uri;
  m_model->images.push_back(std::move(image));
  return AddTexture(static_cast<int>(m_model->images.size() - 1));
}

int LevelBuilder::AddEmbeddedImageTexture(const std::vector<uint8_t>& encoded, const std::string& mimeType) {
  tinygltf::Image image;
  // The encoded file goes into the shared buffer as it is, so the MIME type has to say what the
  // bytes are.
  image.bufferView = AddView(encoded.data(), encoded.size(), 0);
  image.mimeType = mimeType;
  m_model->images.push_back(std::move(image));
  return AddTexture(static_cast<int>(m_model->images.size() - 1));
}

int LevelBuilder::AddTexture(int image) {
  tinygltf::Texture texture;
  texture.source = image;
  m_model->textures.push_back(texture);
  return static_cast<int>(m_model->textures.size() - 1);
}

int LevelBuilder::AddSkin(const std::vector<int>& joints, bool inverseBindMatrices) {
  tinygltf::Skin skin;
  skin.joints = joints;
  if (inverseBindMatrices) {
    std::vector<float> matrices;
    for (size_t i = 0; i < joints.size(); ++i) {
      // Matrix i moves by -i along X, the inverse of a joint standing at x = i: joint 2 gets -2.
      const float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, -static_cast<float>(i), 0, 0, 1};
      matrices.insert(matrices.end(), m, m + 16);
    }
    skin.inverseBindMatrices = AddAccessor(matrices.data(), joints.size(), TINYGLTF_COMPONENT_TYPE_FLOAT,
                                           TINYGLTF_TYPE_MAT4, 64, 0);
  }
  m_model->skins.push_back(std::move(skin));
  return static_cast<int>(m_model->skins.size() - 1);
}

int LevelBuilder::AddLight(const std::string& type, const glm::vec3& color, double intensity, double range) {
  tinygltf::Light light;
  light.type = type;
  light.color = {color.r, color.g, color.b};
  light.intensity = intensity;
  light.range = range;
  m_model->lights.push_back(std::move(light));
  return static_cast<int>(m_model->lights.size() - 1);
}

void LevelBuilder::SetSceneExtras(const std::string& json) {
  if (!m_model->scenes.empty()) m_model->scenes[0].extras = ParseValue(json);
}

void LevelBuilder::RemoveScene() {
  m_model->scenes.clear();
  m_model->defaultScene = -1;
}

std::vector<uint8_t> LevelBuilder::Bytes(LevelFormat format) {
  // The writing works on a copy, because an empty buffer is dropped from it and later AddView
  // calls still need buffer 0 in the original.
  tinygltf::Model model = *m_model;
  if (model.buffers[0].data.empty()) model.buffers.clear();
  tinygltf::TinyGLTF writer;
  writer.SetImageWriter(&KeepImageAsGiven, nullptr);
  std::ostringstream out;
  // A failed write gives an empty vector, which Write takes as its sign to stop.
  if (!writer.WriteGltfSceneToStream(&model, out, false, format == LevelFormat::Binary)) return {};
  const std::string text = out.str();
  return std::vector<uint8_t>(text.begin(), text.end());
}

bool LevelBuilder::Write(const std::filesystem::path& path, LevelFormat format) {
  // A level with a .bin starts as plain text with the data inside the JSON; the buffer's uri is
  // swapped below.
  std::vector<uint8_t> bytes = Bytes(format == LevelFormat::Binary ? LevelFormat::Binary : LevelFormat::Text);
  if (bytes.empty()) return false;
  // Without data Bytes has dropped the buffer, so there is no buffers[0] to point at a file.
  if (format == LevelFormat::TextWithBin && !m_model->buffers[0].data.empty()) {
    nlohmann::json json = nlohmann::json::parse(bytes.begin(), bytes.end());
    const std::string bin = path.stem().string() + ".bin";
    // The bare name is enough because the .bin lies beside the level: level.gltf gets level.bin.
    json["buffers"][0]["uri"] = bin;
    WriteBinary(path.parent_path() / bin, m_model->buffers[0].data);
    const std::string text = json.dump();
    bytes.assign(text.begin(), text.end());
  }
  WriteBinary(path, bytes);
  return true;
}

// Six faces of four vertices each make 24 vertices and 36 indices. Corners are not shared between
// faces, so each face keeps its own flat normal and UVs.
PrimitiveSpec CubePrimitive(float half, int material) {
  PrimitiveSpec p;
  p.material = material;
  const glm::vec3 normals[6] = {{1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}, {0, 0, 1}, {0, 0, -1}};
  for (const glm::vec3& n : normals) {
    // cross(u, v) = n, so the corners run counter-clockwise seen from outside
    const glm::vec3 u = std::abs(n.y) > 0.5f ? glm::vec3(1, 0, 0) : glm::vec3(0, 1, 0);
    // For the top face n is +Y and u is +X, so v comes out as -Z. With half 0.5 its first corner
    // (-1, -1) then lands at (-0.5, 0.5, 0.5).
    const glm::vec3 v = glm::cross(n, u);
    const uint32_t base = static_cast<uint32_t>(p.positions.size());
    const glm::vec2 corners[4] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
    for (const glm::vec2& c : corners) {
      p.positions.push_back((n + u * c.x + v * c.y) * half);
      p.normals.push_back(n);
      p.uv0.push_back((c + 1.0f) * 0.5f);
    }
    for (uint32_t i : {0u, 1u, 2u, 0u, 2u, 3u}) p.indices.push_back(base + i);
  }
  return p;
}

PrimitiveSpec QuadPrimitive(float half, int material) {
  PrimitiveSpec p;
  p.material = material;
  // The quad lies in the plane y = 0, and its corners run counter-clockwise seen from above, so it
  // faces +Y like its normals.
  p.positions = {{-half, 0, half}, {half, 0, half}, {half, 0, -half}, {-half, 0, -half}};
  p.normals.assign(4, glm::vec3(0, 1, 0));
  p.uv0 = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
  p.indices = {0, 1, 2, 0, 2, 3};
  return p;
}

// A unit sphere of (segments + 1) * (rings + 1) vertices, 45 for 8 by 4. The seam's column is
// there twice, with u at 0 and at 1, so the texture does not run backwards across it. Both counts
// must be at least 1, as they are divisors.
PrimitiveSpec SpherePrimitive(int segments, int rings, int material) {
  PrimitiveSpec p;
  p.material = material;
  for (int r = 0; r <= rings; ++r) {
    const float theta = 3.14159265f * static_cast<float>(r) / static_cast<float>(rings);
    for (int s = 0; s <= segments; ++s) {
      const float phi = 6.2831853f * static_cast<float>(s) / static_cast<float>(segments);
      const glm::vec3 n(std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi));
      p.positions.push_back(n);
      p.normals.push_back(n);
      p.uv0.emplace_back(static_cast<float>(s) / static_cast<float>(segments), static_cast<float>(r) / static_cast<float>(rings));
    }
  }
  for (int r = 0; r < rings; ++r)
    for (int s = 0; s < segments; ++s) {
      // b is the vertex below a, a row of segments + 1 further on: with 8 segments, r = 1 and s =
      // 2 give a = 11 and b = 20. At the poles a row collapses to one point, so one triangle of
      // each pair there has practically no area.
      const auto a = static_cast<uint32_t>(r * (segments + 1) + s), b = a + static_cast<uint32_t>(segments) + 1;
      p.indices.insert(p.indices.end(), {a, a + 1, b, a + 1, b + 1, b});
    }
  return p;
}

std::vector<uint8_t> EncodePng(int width, int height, const std::vector<uint8_t>& rgba) {
  std::vector<uint8_t> png;
  // The last argument is the length of a row, so rgba has to hold width * height * 4 bytes without
  // gaps between rows.
  stbi_write_png_to_func(&AppendPng, &png, width, height, 4, rgba.data(), width * 4);
  return png;
}

std::vector<uint8_t> SolidPng(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  std::vector<uint8_t> pixels;
  for (int i = 0; i < width * height; ++i) pixels.insert(pixels.end(), {r, g, b, a});
  return EncodePng(width, height, pixels);
}

void WriteBinary(const std::filesystem::path& path, const std::vector<uint8_t>& bytes) {
  // A bare file name has no folder to make, so it skips this step.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<uint8_t> ReadBinary(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty vector, just as an empty file does.
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace qs::test
