// The levels the tests' level builder writes are valid glTF by the Khronos validator (errors fail,
// warnings are allowed), so what the importer tests load is what an exporter could write; and a
// level with a broken accessor is caught by the same check.
#include <gtest/gtest.h>

#include <tiny_gltf.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/GltfValidator.h"
#include "support/Humanoid.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

namespace qs::test {
namespace {

namespace fs = std::filesystem;

// What the validator printed, its error and warning lines among it, for the message of a failed expectation.
std::string Errors(const GltfReport& report) {
  // The whole output goes in beside the exit code, since one run covers many files and the line
  // that matters may belong to another of them.
  return "validator exit " + std::to_string(report.exitCode) + "\n" + report.output;
}

// Fails instead of skipping when the validator couldn't start, so a machine without it can't pass
// these tests unnoticed. Call it before looking at the report's counts, which mean nothing without
// a run.
void ExpectValidatorRan(const GltfReport& report) {
  ASSERT_TRUE(report.ran) << "the glTF validator must run here (make deps installs nodejs, npm and "
                             "tools/gltf_check's packages): "
                          << report.output;
}

// One level of each kind the builder makes, each written in the format named.
struct Sample {
  std::string name;
  LevelFormat format;
  std::vector<std::string> sideFiles;  // written beside the level (image files)
};

// Puts indexed and unindexed primitives, a second UV set, tangents, a child node and nested scene
// extras into one level.
void BuildMeshes(LevelBuilder& level) {
  const int red = level.AddMaterial({.name = "Red", .base_color = {1, 0, 0, 1}});
  const int cube = level.AddMesh({CubePrimitive(0.5f, red)});
  const int sphere = level.AddMesh({SpherePrimitive(12, 8, red)});
  PrimitiveSpec strip = QuadPrimitive(2.0f);
  // The quad serves as a starting point only. With the indices gone its vertices are drawn in
  // order, so they are replaced by the three corners of one triangle, and the attributes set below
  // need three entries to match, as glTF wants equal counts within a primitive.
  strip.indices.clear();  // drawn without indices
  strip.positions = {{-1, 0, 1}, {1, 0, 1}, {1, 0, -1}};
  strip.normals.assign(3, glm::vec3(0, 1, 0));
  strip.uv0 = {{0, 0}, {1, 0}, {1, 1}};
  strip.uv1 = strip.uv0;
  strip.tangents.assign(3, glm::vec4(1, 0, 0, 1));
  // One mesh holds both the unindexed triangle and an indexed quad, so the two forms are written
  // side by side.
  const int loose = level.AddMesh({strip, QuadPrimitive(0.25f)});
  const int parent = level.AddNode({.name = "Box", .mesh = cube, .translation = {0, 1, 0}, .extras = R"({"qs_visible": 1})"});
  level.AddNode({.name = "Ball", .mesh = sphere, .parent = parent, .rotation = glm::angleAxis(0.5f, glm::vec3(0, 1, 0)),
                 .scale = {2, 2, 2}});
  level.AddNode({.name = "Floor", .mesh = loose});
  level.SetSceneExtras(R"({"qs_gravity": 9.81, "qs_sky": {"turbidity": 3}})");
}

// Covers an image inside the level, one in a file beside it, and two textures that share an image.
// The sample must name at least one side file, or at(0) throws.
void BuildMaterials(LevelBuilder& level, const Sample& sample) {
  const int embedded = level.AddEmbeddedImageTexture(SolidPng(4, 4, 200, 100, 50));
  const int file = level.AddImageTexture(sample.sideFiles.at(0));
  // A second texture on the embedded image's source: the image is stored once but referred to
  // twice.
  const int again = level.AddTexture(level.Model().textures[static_cast<size_t>(embedded)].source);
  const int all = level.AddMaterial({.name = "Textured",
                                     .metallic = 0.2f,
                                     .roughness = 0.7f,
                                     .emissive = {0.1f, 0.1f, 0.1f},
                                     .base_color_texture = embedded,
                                     .metallic_roughness_texture = again,
                                     .normal_texture = file,
                                     .occlusion_texture = again,
                                     .emissive_texture = file});
  const int glass = level.AddMaterial({.name = "Glass",
                                       .base_color = {1, 1, 1, 0.3f},
                                       .alpha_mode = "BLEND",
                                       .double_sided = true,
                                       .extensions = R"({"KHR_materials_ior": {"ior": 1.3}})"});
  // A cutoff of 0.4 differs from glTF's default of 0.5, so the value has to be written out to
  // survive.
  const int leaves = level.AddMaterial({.name = "Leaves", .pbr = false, .alpha_mode = "MASK", .alpha_cutoff = 0.4});
  level.AddNode({.name = "A", .mesh = level.AddMesh({CubePrimitive(0.5f, all)})});
  level.AddNode({.name = "B", .mesh = level.AddMesh({QuadPrimitive(0.5f, glass), QuadPrimitive(0.3f, leaves)})});
}

// Two joints a unit apart drive one mesh that two nodes share through different skins.
void BuildSkin(LevelBuilder& level) {
  const int root = level.AddNode({.name = "Rig"});
  const int hip = level.AddNode({.name = "Hip", .parent = root});
  const int knee = level.AddNode({.name = "Knee", .parent = hip, .translation = {1, 0, 0}});
  PrimitiveSpec leg = CubePrimitive(0.5f);
  for (const glm::vec3& p : leg.positions) {
    // Vertices on the +x side follow the knee by 0.75 and the hip by 0.25, the others the reverse.
    // The two weights sum to 1, which the validator checks.
    const float w = p.x > 0 ? 0.75f : 0.25f;
    // Joint numbers are places in the skin's joint list, {hip, knee}, and not node indices; the
    // unused slots have weight 0.
    leg.joints.push_back({0, 1, 0, 0});
    leg.weights.push_back({1 - w, w, 0, 0});
  }
  const int mesh = level.AddMesh({leg});
  // The two skins differ just in AddSkin's last argument, so both of its forms reach the
  // validator.
  level.AddNode({.name = "Leg", .mesh = mesh, .parent = root, .skin = level.AddSkin({hip, knee}, true)});
  level.AddNode({.name = "Leg2", .mesh = mesh, .parent = root, .skin = level.AddSkin({hip, knee}, false)});
}

// Covers the four animated paths of glTF and its three interpolations, on a plain node and on one
// with morph targets.
void BuildAnimations(LevelBuilder& level) {
  PrimitiveSpec blob = QuadPrimitive(0.5f);
  // Two targets with one offset for each of the quad's four vertices; a target must have as many
  // entries as the base mesh. The two weights on the mesh and on the node match the two targets.
  blob.target_positions = {std::vector<glm::vec3>(4, glm::vec3(0, 1, 0)), std::vector<glm::vec3>(4, glm::vec3(1, 0, 0))};
  blob.target_normals = {std::vector<glm::vec3>(4, glm::vec3(0)), std::vector<glm::vec3>(4, glm::vec3(0))};
  const int morph = level.AddMesh({blob}, {0.0, 0.0});
  const int node = level.AddNode({.name = "Mover", .mesh = level.AddMesh({CubePrimitive()})});
  const int face = level.AddNode({.name = "Face", .mesh = morph, .weights = {0.0, 0.0}});
  // sin and cos of 45°, so the second rotation key, (0, s, 0, s) in x, y, z, w order, is a quarter
  // turn about y.
  const float s = std::sqrt(0.5f);
  level.AddAnimation({.name = "move",
                      .channels = {{.node = node, .path = "translation", .times = {0, 1, 2}, .values = {0, 0, 0, 1, 0, 0, 1, 1, 0}},
                                   {.node = node,
                                    .path = "rotation",
                                    .interpolation = "STEP",
                                    .times = {0, 1},
                                    .values = {0, 0, 0, 1, 0, s, 0, s}},
                                   {.node = node,
                                    .path = "scale",
                                    .interpolation = "CUBICSPLINE",
                                    .times = {0, 0.5f, 1},
                                    .values = {1, 1, 1, 2, 2, 2, 1, 1, 1}}}});
  // A weights channel has one value per target at each key: 2 keys with 2 targets make 4 values,
  // ending at 1 and 0.5.
  level.AddAnimation(
      {.name = "smile", .channels = {{.node = face, .path = "weights", .times = {0, 1}, .values = {0, 0, 1, 0.5f}}}});
}

// Makes one lamp of each punctual type. The light itself lives in a list of the model, and the
// node's extension points to it by the index AddLight returned.
void BuildLights(LevelBuilder& level) {
  const struct {
    const char* type;
    double range;
  } lights[] = {{"point", 10.0}, {"spot", 0.0}, {"directional", 0.0}};
  for (const auto& l : lights) {
    const int light = level.AddLight(l.type, {1, 0.9f, 0.8f}, 5.0, l.range);
    level.AddNode({.name = std::string("Lamp ") + l.type,
                   .translation = {0, 3, 0},
                   .extensions = R"({"KHR_lights_punctual": {"light": )" + std::to_string(light) + "}}"});
  }
}

void BuildInstances(LevelBuilder& level) {
  // Nine floats in threes are three instances, at x = 0, 2 and 4. The accessor's index is spliced
  // into the node's extension, so the accessor has to be added first.
  const int translations = level.AddFloatAccessor({0, 0, 0, 2, 0, 0, 4, 0, 0}, 3);
  level.AddNode({.name = "Row",
                 .mesh = level.AddMesh({CubePrimitive()}),
                 .extensions = R"({"EXT_mesh_gpu_instancing": {"attributes": {"TRANSLATION": )" +
                               std::to_string(translations) + "}}}"});
}

void BuildHumanoid(LevelBuilder& level) {
  AddHumanoid(level, {.name = "Hero", .extras = R"({"qs_anim_idle": "wave"})", .clips = {WaveClip(), BowClip(), NodClip()}});
}

// Writes 14 levels into one folder and validates them in a single run, then looks at each file's
// count so that a failure names its level.
TEST(BuilderLevels, EveryKindOfLevelPassesTheGltfValidator) {
  TempDir dir;
  std::vector<fs::path> files;
  // A failed write returns from the lambda before the path is added, so the list holds only levels
  // that were written.
  const auto write = [&](const std::string& name, LevelFormat format, const std::function<void(LevelBuilder&)>& build) {
    LevelBuilder level;
    build(level);
    ASSERT_TRUE(level.Write(dir / name, format)) << name;
    files.push_back(dir / name);
  };
  const Sample textured{"materials.gltf", LevelFormat::TextWithBin, {"wood.png"}};
  // The materials levels refer to this image by its bare name, so it must lie in the same folder
  // under the name listed in sideFiles.
  WriteBinary(dir / "wood.png", SolidPng(8, 8, 120, 80, 40));
  const LevelFormat formats[] = {LevelFormat::Binary, LevelFormat::Text, LevelFormat::TextWithBin};
  // Matched to the formats by position. The two text formats share an extension, so without the
  // different endings one would overwrite the other.
  const char* suffixes[] = {".glb", "_text.gltf", "_bin.gltf"};
  for (size_t f = 0; f < 3; ++f) {
    write(std::string("meshes") + suffixes[f], formats[f], BuildMeshes);
    write(std::string("materials") + suffixes[f], formats[f], [&](LevelBuilder& l) { BuildMaterials(l, textured); });
  }
  write("skin.glb", LevelFormat::Binary, BuildSkin);
  write("animations.glb", LevelFormat::Binary, BuildAnimations);
  write("animations.gltf", LevelFormat::TextWithBin, BuildAnimations);
  write("lights.glb", LevelFormat::Binary, BuildLights);
  write("instances.glb", LevelFormat::Binary, BuildInstances);
  write("humanoid.glb", LevelFormat::Binary, BuildHumanoid);
  write("empty.glb", LevelFormat::Binary, [](LevelBuilder&) {});
  // A mesh that no node uses, and no scene at all, which glTF allows for a file that is a library
  // of parts.
  write("no_scene.gltf", LevelFormat::Text, [](LevelBuilder& l) {
    l.AddMesh({CubePrimitive()});
    l.RemoveScene();
  });

  const GltfReport report = ValidateGltf(files);
  ExpectValidatorRan(report);
  for (const fs::path& f : files) EXPECT_EQ(report.errors.at(f), 0) << f.filename() << "\n" << Errors(report);
  EXPECT_EQ(report.exitCode, 0) << Errors(report);
}

// Levels broken one way each: the check reports an error for each, with the validator's code.
TEST(BuilderLevels, ABrokenAccessorFailsTheValidatorCheck) {
  // Each case damages a fresh copy of the same one-cube level between building and writing, so the
  // error found can come from that damage alone. An undamaged copy goes through the same run as a
  // control.
  TempDir dir;
  const struct {
    const char* name;
    const char* code;
    void (*breakIt)(tinygltf::Model&);
  } cases[] = {
      {"count_past_view.glb", "ACCESSOR_TOO_LONG",
       [](tinygltf::Model& m) { m.accessors[0].count += 100; }},  // POSITION runs past its buffer view
      {"index_past_vertices.glb", "ACCESSOR_INDEX_OOB",
       [](tinygltf::Model& m) {
         // Overwrites the start of the index data with 1000, far past the cube's vertices. The
         // view's offset is needed because the buffer holds the vertex attributes too.
         auto& buffer = m.buffers[0].data;
         const auto& view = m.bufferViews[static_cast<size_t>(m.accessors[3].bufferView)];
         const uint32_t far = 1000;
         std::memcpy(buffer.data() + view.byteOffset, &far, sizeof far);  // the first index
       }},
      {"missing_accessor.glb", "UNRESOLVED_REFERENCE",
       [](tinygltf::Model& m) { m.meshes[0].primitives[0].attributes["NORMAL"] = 99; }},
  };
  std::vector<fs::path> files;
  for (const auto& c : cases) {
    LevelBuilder level;
    level.AddNode({.name = "Box", .mesh = level.AddMesh({CubePrimitive()})});
    // The index case relies on accessor 3 being the indices. Scalar type tells them from the
    // vector attributes, so a change in the builder's order stops the test here and not in a
    // puzzling validator result.
    ASSERT_EQ(level.Model().accessors[3].type, TINYGLTF_TYPE_SCALAR) << "the cube's index accessor";
    c.breakIt(level.Model());
    ASSERT_TRUE(level.Write(dir / c.name)) << c.name;
    files.push_back(dir / c.name);
  }
  LevelBuilder sound;
  sound.AddNode({.name = "Box", .mesh = sound.AddMesh({CubePrimitive()})});
  ASSERT_TRUE(sound.Write(dir / "sound.glb"));
  files.push_back(dir / "sound.glb");

  const GltfReport report = ValidateGltf(files);
  ExpectValidatorRan(report);
  // One broken file is enough to turn the exit code to 1, although the sound level is in the run.
  EXPECT_EQ(report.exitCode, 1) << Errors(report);
  for (const auto& c : cases) {
    const fs::path f = dir / c.name;
    // At least one and not exactly one, as a single break may be reported in several ways; the
    // code looked for next shows that the intended one was found.
    EXPECT_GE(report.errors.at(f), 1) << c.name << "\n" << Errors(report);
    EXPECT_NE(report.output.find("ERROR " + f.string() + " " + c.code), std::string::npos) << c.name << "\n"
                                                                                           << Errors(report);
  }
  EXPECT_EQ(report.errors.at(dir / "sound.glb"), 0) << Errors(report);
}

}  // namespace
}  // namespace qs::test
