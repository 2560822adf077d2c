// Writes small glTF levels for tests through tinygltf's writer, so a test shows its level in a few
// lines:
//
//   qs::test::LevelBuilder level;
//   const int cube = level.AddMesh({qs::test::CubePrimitive()});
//   level.AddNode({.name = "Box", .mesh = cube, .extras = R"({"qs_visible": 0})"});
//   level.SetSceneExtras(R"({"qs_gravity": 3})");
//   level.Write(dir / "box.glb");                       // or LevelFormat::Text / TextWithBin
//
// Extras and extensions are given as JSON text. Every index returned is the glTF index of what was
// added. Model() reaches the tinygltf document itself, for the edits a hostile file needs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace tinygltf {
class Model;
}  // namespace tinygltf

namespace qs::test {

// One mesh primitive; empty lists are left out of the file.
struct PrimitiveSpec {
  std::vector<glm::vec3> positions;
  std::vector<glm::vec3> normals;
  std::vector<glm::vec4> tangents;
  std::vector<glm::vec2> uv0;
  std::vector<glm::vec2> uv1;
  std::vector<glm::u16vec4> joints;  // written as unsigned 16-bit
  std::vector<glm::vec4> weights;
  std::vector<uint32_t> indices;  // written as unsigned 32-bit; empty: no index accessor
  std::vector<std::vector<glm::vec3>> target_positions;  // one list per morph target
  std::vector<std::vector<glm::vec3>> target_normals;
  int mode = 4;  // triangles
  int material = -1;
};

struct MaterialSpec {
  std::string name;
  bool pbr = true;  // false: no pbrMetallicRoughness object
  glm::vec4 base_color{1.0f};
  float metallic = 1.0f;
  float roughness = 1.0f;
  glm::vec3 emissive{0.0f};
  int base_color_texture = -1;  // texture indices, -1 none
  int metallic_roughness_texture = -1;
  int normal_texture = -1;
  int occlusion_texture = -1;
  int emissive_texture = -1;
  std::string alpha_mode = "OPAQUE";
  double alpha_cutoff = 0.5;
  bool double_sided = false;
  std::string extensions;  // JSON object text, e.g. {"KHR_materials_ior": {"ior": 1.3}}
  std::string extras;
};

struct NodeSpec {
  std::string name;
  int mesh = -1;
  int parent = -1;  // -1: a root of the scene
  glm::vec3 translation{0.0f};
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};
  glm::vec3 scale{1.0f};
  std::string extensions;  // JSON object text
  std::string extras;      // JSON text (any JSON value)
  int skin = -1;
  std::vector<double> weights;  // morph weights
};

// One animated property of a node. path is "translation", "rotation", "scale" or "weights";
// values hold one element per key (3 floats, 4 for a rotation x, y, z, w, the morph target count
// for weights). A CUBICSPLINE key is written with zero in and out tangents around its value.
struct ChannelSpec {
  int node = -1;
  std::string path;
  std::string interpolation = "LINEAR";  // or "STEP", "CUBICSPLINE"
  std::vector<float> times;
  std::vector<float> values;
};

struct AnimationSpec {
  std::string name;
  std::vector<ChannelSpec> channels;  // one sampler each
};

enum class LevelFormat {
  Binary,       // .glb with its buffer in the BIN chunk
  Text,         // .gltf with its buffer as a data URI
  TextWithBin,  // .gltf with its buffer in "<stem>.bin" beside it
};

class LevelBuilder {
 public:
  LevelBuilder();
  ~LevelBuilder();
  LevelBuilder(const LevelBuilder&) = delete;
  LevelBuilder& operator=(const LevelBuilder&) = delete;

  int AddMesh(const std::vector<PrimitiveSpec>& primitives, const std::vector<double>& weights = {});
  int AddMaterial(const MaterialSpec& material);
  // A node; roots join the scene in the order they are added, children their parent's list.
  int AddNode(const NodeSpec& node);
  // A texture of an image file named by URI (relative to the level); the test writes the file.
  int AddImageTexture(const std::string& uri);
  // A texture of an image stored in the level's buffer.
  int AddEmbeddedImageTexture(const std::vector<uint8_t>& encoded, const std::string& mimeType = "image/png");
  // A texture of an existing image index (another texture of the same image).
  int AddTexture(int image);
  // A skin over the joint nodes; with inverse bind matrices (each a translation by -joint index on X)
  // when asked.
  int AddSkin(const std::vector<int>& joints, bool inverseBindMatrices);
  // A KHR_lights_punctual light ("point", "spot" or "directional"); the node names it in its
  // extensions: {"KHR_lights_punctual": {"light": index}}.
  int AddLight(const std::string& type, const glm::vec3& color, double intensity, double range = 0.0);
  // A glTF animation (LevelBuilderAnimation.cpp).
  int AddAnimation(const AnimationSpec& animation);
  // A float accessor of VEC2/3/4 or SCALAR elements (components 1 to 4), packed.
  int AddFloatAccessor(const std::vector<float>& values, int components);
  void SetSceneExtras(const std::string& json);
  // Writes a document with no scene at all.
  void RemoveScene();

  tinygltf::Model& Model();

  // Writes the level; false when tinygltf couldn't.
  bool Write(const std::filesystem::path& path, LevelFormat format = LevelFormat::Binary);
  // The bytes of a binary or text (data URI) level.
  std::vector<uint8_t> Bytes(LevelFormat format = LevelFormat::Binary);

 private:
  int AddView(const void* data, size_t size, int target);
  int AddAccessor(const void* data, size_t count, int componentType, int type, size_t elementSize, int target);
  // The min and max of a float accessor's components, which glTF requires of positions and
  // animation times; none when a value is not finite.
  void AddBounds(int accessor, const float* values, int components);
  std::unique_ptr<tinygltf::Model> m_model;
  bool m_scene = true;
};

// A cube of 24 vertices (normals and texture coordinates per face) and 36 indices.
PrimitiveSpec CubePrimitive(float half = 0.5f, int material = -1);
// A square in the XZ plane facing +Y, 4 vertices, 6 indices.
PrimitiveSpec QuadPrimitive(float half = 0.5f, int material = -1);
// A UV sphere of radius 1 with segments x rings quads (2 x segments x rings triangles).
PrimitiveSpec SpherePrimitive(int segments, int rings, int material = -1);
// A PNG of the given RGBA pixels, rows top to bottom.
std::vector<uint8_t> EncodePng(int width, int height, const std::vector<uint8_t>& rgba);
// A PNG of one colour.
std::vector<uint8_t> SolidPng(int width, int height, uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255);
void WriteBinary(const std::filesystem::path& path, const std::vector<uint8_t>& bytes);
std::vector<uint8_t> ReadBinary(const std::filesystem::path& path);

}  // namespace qs::test
