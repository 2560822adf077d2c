// Hostile level files: damaged, truncated or lying about their data. None may crash or hang the
// loader; each loads what it can or is refused. The corpus run mutates the builder's files
// deterministically (seeded, support/Corpus.h) and feeds each one to LoadGltf and to PrepareGltf
// with Instantiate.
#include <cctype>
#include <cstring>
#include <functional>
#include <random>
#include <string>

#include <tiny_gltf.h>

#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/GltfFiles.h"
#include "scene/PreparedGltf.h"
#include "scene/level_fixture.h"
#include "support/Corpus.h"

namespace qs::test {
namespace {

// The tests damage a level in one of two ways, either its bytes after writing or the builder's
// model before writing, and then load the result. The scene is shared by all loads within one
// test, so a test that looks entities up by name has to clear it first.
class HostileTest : public LevelTest {
 protected:
  // A level that touches every importer: meshes with indices, skin, morph targets, textures,
  // instancing, lights, extras on scene and nodes.
  void RichLevel(LevelBuilder& level) {
    const int embedded = level.AddEmbeddedImageTexture(SolidPng(4, 4, 200, 100, 50));
    const int file = level.AddImageTexture("rock.png");
    const int m = level.AddMaterial({.name = "M", .base_color_texture = embedded, .normal_texture = file,
                                     .extensions = R"({"KHR_materials_ior": {"ior": 1.4}})",
                                     .extras = R"({"qs_wind": [1, 2, 3]})"});
    PrimitiveSpec cube = CubePrimitive(0.5f, m);
    // Each vertex hangs half on joint 0 and half on joint 1. The skin below therefore needs two
    // joints.
    cube.joints.assign(cube.positions.size(), glm::u16vec4(0, 1, 0, 0));
    cube.weights.assign(cube.positions.size(), glm::vec4(0.5f, 0.5f, 0, 0));
    // One morph target with an offset for each vertex; the single weight on the Skinned node
    // belongs to it.
    cube.target_positions = {std::vector<glm::vec3>(cube.positions.size(), glm::vec3(0, 1, 0))};
    // The second primitive has neither skin data nor morph targets, so one mesh mixes both kinds.
    const int mesh = level.AddMesh({cube, QuadPrimitive()});
    const int root = level.AddNode({.name = "Root", .extras = R"({"qs_template": true, "hp": 3})"});
    const int j0 = level.AddNode({.name = "J0", .parent = root});
    const int j1 = level.AddNode({.name = "J1", .parent = j0});
    const int skin = level.AddSkin({j0, j1}, true);
    level.AddNode({.name = "Skinned", .mesh = mesh, .parent = root, .skin = skin, .weights = {0.5}});
    // Six floats taken by threes are two translations, so the node has two instances. The
    // accessor's index is spliced into the extension's JSON below.
    const int t = level.AddFloatAccessor({0, 0, 0, 1, 0, 0}, 3);
    level.AddNode({.name = "Many", .mesh = mesh,
                   .extensions = R"({"EXT_mesh_gpu_instancing": {"attributes": {"TRANSLATION": )" + std::to_string(t) + "}}}"});
    level.AddLight("point", {1, 1, 1}, 5);
    level.AddNode({.name = "Lamp", .extensions = R"({"KHR_lights_punctual": {"light": 0}})"});
    level.SetSceneExtras(R"({"qs_gravity": 4, "qs_stream": {"cells": [{"file": "cell_1_1.glb"}]}})");
    // The material's file texture is looked up beside the level, so the image must be there before
    // any load.
    WriteBinary(dir / "rock.png", SolidPng(2, 2, 9, 9, 9));
  }

  // Loads the bytes both ways; true when LoadGltf gave entities.
  bool Survives(const std::vector<uint8_t>& bytes, const std::string& name = "hostile.glb") {
    WriteBinary(dir / name, bytes);
    const std::string path = (dir / name).string();
    const bool loaded = !scene.LoadGltf(path).empty();
    // A refused file gives a null pointer and is skipped. Instantiating twice checks that the
    // first pass leaves the prepared data usable for a second.
    if (std::shared_ptr<PreparedGltf> prepared = PrepareGltf(path)) {
      scene.Instantiate(*prepared);
      scene.Instantiate(*prepared);
    }
    return loaded;
  }
};

TEST_F(HostileTest, TruncatedGlbAtEveryCut) {
  LevelBuilder level;
  RichLevel(level);
  const std::vector<uint8_t> whole = level.Bytes(LevelFormat::Binary);
  // The whole file has to load first; otherwise the refusals below would prove nothing about the
  // cuts.
  ASSERT_TRUE(Survives(whole));
  // Starts with an empty file. As 7 and 4 share no factor, the cuts fall on every offset within a
  // four-byte word: 0, 7, 14 and 21 leave remainders 0, 3, 2 and 1.
  for (size_t cut = 0; cut < whole.size(); cut += 7) {
    const std::vector<uint8_t> part(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(cut));
    EXPECT_FALSE(Survives(part)) << "cut at " << cut;
  }
}

TEST_F(HostileTest, GlbChunksThatRunPastTheFileAreRefused) {
  LevelBuilder level;
  level.AddNode({.name = "Cube", .mesh = level.AddMesh({CubePrimitive()})});
  std::vector<uint8_t> bytes = level.Bytes(LevelFormat::Binary);
  // A GLB file has a 12-byte header, then chunks with a four-byte length and a four-byte type
  // before their data. The JSON length is thus at 12, its data at 20, and the binary chunk's
  // length at 20 + jsonLength. memcpy reads these without needing an aligned address.
  uint32_t jsonLength;
  std::memcpy(&jsonLength, &bytes[12], 4);
  // tinygltf's own check lets a binary chunk end 8 bytes past the file; ours doesn't.
  uint32_t binLength;
  std::memcpy(&binLength, &bytes[20 + jsonLength], 4);
  binLength += 8;
  std::memcpy(&bytes[20 + jsonLength], &binLength, 4);
  tinygltf::Model model;
  // Parses straight from memory, so the answer comes from the chunk check and not from reading a
  // file.
  EXPECT_EQ(ParseGltf(bytes.data(), bytes.size(), dir.path().string(), model), GltfParse::NotGltf);
}

// Each edit changes the finished model before it is written, so the file is well-formed JSON whose
// numbers don't fit its data. Whether such a file loads is left open; what does load must hold
// valid indices.
TEST_F(HostileTest, AccessorsThatLieAboutTheirData) {
  struct Case {
    const char* what;
    std::function<void(tinygltf::Model&)> edit;
  };
  const Case cases[] = {
      {"position offset far out", [](tinygltf::Model& m) { m.accessors[0].byteOffset = 1ull << 60; }},
      {"position count huge", [](tinygltf::Model& m) { m.accessors[0].count = 1ull << 40; }},
      {"index count huge", [](tinygltf::Model& m) { m.accessors.back().count = 4000000000u; }},
      {"index names no vertex", [](tinygltf::Model& m) {
         auto& data = m.buffers[0].data;
         const auto& view = m.bufferViews[static_cast<size_t>(m.accessors.back().bufferView)];
         // Overwrites the start of the index data. Read as one 32-bit index it is 1000000, and as
         // 16-bit little-endian indices it begins with 16960; both are far beyond the cube's 24
         // vertices.
         const uint32_t bad = 1000000;
         std::memcpy(&data[view.byteOffset], &bad, 4);
       }},
      {"view past its buffer", [](tinygltf::Model& m) { m.bufferViews[0].byteOffset = m.buffers[0].data.size() + 100; }},
      {"accessor of no view", [](tinygltf::Model& m) { m.accessors[0].bufferView = 77; }},
      {"unknown component type", [](tinygltf::Model& m) { m.accessors[0].componentType = 5130; }},
      {"sparse with huge count", [](tinygltf::Model& m) {
         m.accessors[0].sparse.isSparse = true;
         // Both sparse parts name view 0, which exists, so only the count lies: 2^30 indices of
         // four bytes would need 4 GiB.
         m.accessors[0].sparse.count = 1 << 30;
         m.accessors[0].sparse.indices = {0, 0, TINYGLTF_COMPONENT_TYPE_UNSIGNED_INT};
         m.accessors[0].sparse.values = {0, 0};
       }},
      {"skin matrices of no accessor", [](tinygltf::Model& m) { m.skins.emplace_back().joints = {0, 99, -5}; m.skins.back().inverseBindMatrices = 999; m.nodes[0].skin = 0; }},
      {"mesh, material and texture of no index", [](tinygltf::Model& m) {
         // Three separate broken references: the node's mesh, the primitive's material, and the
         // texture of a newly added material.
         m.nodes[0].mesh = 55;
         m.meshes[0].primitives[0].material = 12;
         m.materials.emplace_back().normalTexture.index = 40;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LevelBuilder level;
    const int mat = level.AddMaterial({.name = "M"});
    level.AddNode({.name = "Cube", .mesh = level.AddMesh({CubePrimitive(0.5f, mat)})});
    c.edit(level.Model());
    const std::vector<uint8_t> bytes = level.Bytes(LevelFormat::Binary);
    if (bytes.empty()) continue;  // tinygltf wouldn't write it
    // The result is ignored on purpose, as refusing the file and loading part of it are both
    // acceptable.
    Survives(bytes);
    // Whatever loaded holds only indices that name vertices.
    scene.registry.View<MeshRenderer>().Each([](MeshRenderer& r) {
      for (const MeshPrimitive& p : r.primitives)
        for (uint32_t i : p.first->indices) ASSERT_LT(i, p.first->vertices.size());
    });
  }
}

// Must stay equal to the text "1000000" that ReplaceIndex looks for and to the number written in
// the light case.
constexpr int kNowhere = 1000000;
// This and kNoRenderer share the keeps field with real primitive counts, which go up to 2 here, so
// they must stay outside that range.
constexpr size_t kRefused = 99;
constexpr size_t kNoRenderer = 98;

// The text of a level with every number `from` that stands as a JSON value (not inside the
// base64 buffer) written as `to`.
std::string ReplaceIndex(std::string text, const std::string& from, const std::string& to) {
  // The search goes on behind the text just written, so replacing a number by itself, as the
  // past-the-end round does, still comes to an end.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    size_t before = at;
    while (before > 0 && text[before - 1] == ' ') --before;
    // The characters on both sides decide whether the match is a whole number. In "mesh":1000000}
    // the lead is a colon and the next a brace, so it is replaced; in 10000000 the next is a
    // digit, so it stays.
    const char lead = before > 0 ? text[before - 1] : '\0';
    const char next = at + from.size() < text.size() ? text[at + from.size()] : '\0';
    if ((lead == ':' || lead == '[' || lead == ',') && !std::isalnum(static_cast<unsigned char>(next)))
      text.replace(at, from.size(), to);
  }
  return text;
}

// Every kind of index a level gives, naming an element past its list (1,000,000) or a negative one
// (-2), on a node beside one that is whole: the whole node loads as before and the other loses only
// what its index named.
TEST_F(HostileTest, IndicesOfNothingArePassedOver) {
  using Edit = std::function<void(tinygltf::Model&, tinygltf::Mesh& mesh, tinygltf::Node& node)>;
  struct Case {
    const char* what;
    Edit edit;  // on the broken node and its mesh
    // What the broken node keeps with the index past the end, then negative: a primitive count,
    // kNoRenderer, or kRefused when tinygltf refuses the file.
    size_t keeps[2];
  };
  // The cases that use this lambda hold it by reference, so it has to be declared before them and
  // live as long as they do.
  auto accessor = [](tinygltf::Model& m, int index) -> tinygltf::Accessor& { return m.accessors[static_cast<size_t>(index)]; };
  const Case cases[] = {
      {"position view", [&](tinygltf::Model& m, tinygltf::Mesh& mesh, tinygltf::Node&) {
         accessor(m, mesh.primitives[0].attributes["POSITION"]).bufferView = kNowhere; }, {1, 1}},
      {"position buffer", [&](tinygltf::Model& m, tinygltf::Mesh& mesh, tinygltf::Node&) {
         m.bufferViews[static_cast<size_t>(accessor(m, mesh.primitives[0].attributes["POSITION"]).bufferView)].buffer = kNowhere;
       }, {1, 1}},
      {"position accessor", [](tinygltf::Model&, tinygltf::Mesh& mesh, tinygltf::Node&) {
         mesh.primitives[0].attributes["POSITION"] = kNowhere; }, {1, 1}},
      // A negative index accessor is no index accessor: the vertices in order.
      {"index accessor", [](tinygltf::Model&, tinygltf::Mesh& mesh, tinygltf::Node&) { mesh.primitives[0].indices = kNowhere; },
       {kRefused, 2}},
      {"index view", [&](tinygltf::Model& m, tinygltf::Mesh& mesh, tinygltf::Node&) {
         accessor(m, mesh.primitives[0].indices).bufferView = kNowhere; }, {kRefused, kRefused}},
      {"normal view", [&](tinygltf::Model& m, tinygltf::Mesh& mesh, tinygltf::Node&) {
         accessor(m, mesh.primitives[0].attributes["NORMAL"]).bufferView = kNowhere; }, {2, 2}},
      {"material", [](tinygltf::Model&, tinygltf::Mesh& mesh, tinygltf::Node&) { mesh.primitives[0].material = kNowhere; }, {2, 2}},
      {"texture", [](tinygltf::Model& m, tinygltf::Mesh&, tinygltf::Node&) { m.materials[1].normalTexture.index = kNowhere; }, {2, 2}},
      {"image", [](tinygltf::Model& m, tinygltf::Mesh&, tinygltf::Node&) { m.textures[1].source = kNowhere; }, {2, 2}},
      {"sampler", [](tinygltf::Model& m, tinygltf::Mesh&, tinygltf::Node&) { m.textures[1].sampler = kNowhere; }, {2, 2}},
      {"skin", [](tinygltf::Model&, tinygltf::Mesh&, tinygltf::Node& node) { node.skin = kNowhere; }, {2, 2}},
      {"skin matrices", [](tinygltf::Model& m, tinygltf::Mesh&, tinygltf::Node&) { m.skins[0].inverseBindMatrices = kNowhere; }, {2, 2}},
      {"skin joint", [](tinygltf::Model& m, tinygltf::Mesh&, tinygltf::Node&) { m.skins[0].joints.push_back(kNowhere); }, {2, 2}},
      {"camera", [](tinygltf::Model&, tinygltf::Mesh&, tinygltf::Node& node) { node.camera = kNowhere; }, {2, 2}},
      {"light", [](tinygltf::Model&, tinygltf::Mesh&, tinygltf::Node& node) {
         // The extension is raw JSON text, so the index is spelled out here; ReplaceIndex turns it
         // into -2 like the others.
         node.extensions_json_string = R"({"KHR_lights_punctual": {"light": 1000000}})"; }, {2, 2}},
      {"mesh", [](tinygltf::Model&, tinygltf::Mesh&, tinygltf::Node& node) { node.mesh = kNowhere; }, {0, kNoRenderer}},
      {"child node", [](tinygltf::Model&, tinygltf::Mesh&, tinygltf::Node& node) { node.children.push_back(kNowhere); }, {2, 2}},
      {"root node", [](tinygltf::Model& m, tinygltf::Mesh&, tinygltf::Node&) { m.scenes[0].nodes.push_back(kNowhere); }, {2, 2}},
      {"default scene", [](tinygltf::Model& m, tinygltf::Mesh&, tinygltf::Node&) { m.defaultScene = kNowhere; }, {2, 2}},
  };
  // Picks both the index text and the matching entry of keeps: 0 is past the end, 1 is negative.
  for (const int which : {0, 1}) {
    // The negative index is -2 because tinygltf itself uses -1 for an index that isn't given.
    const std::string index = which == 0 ? "1000000" : "-2";
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + " " + index);
      LevelBuilder level;
      // The order of adding matters: the cases edit materials[1] and textures[1], and the expected
      // warning names mesh #1, so the broken node's parts have to come second.
      const int rock = level.AddImageTexture("rock.png");
      const int bark = level.AddImageTexture("bark.png");
      const int whole = level.AddMaterial({.name = "Whole", .base_color_texture = rock});
      const int broken = level.AddMaterial({.name = "Broken", .normal_texture = bark});
      const int wholeMesh = level.AddMesh({CubePrimitive(0.5f, whole)});
      // Two primitives, so losing the first one still leaves the node a renderer with one.
      const int target = level.AddMesh({CubePrimitive(0.5f, broken), QuadPrimitive(0.5f, broken)});
      level.AddNode({.name = "Whole", .mesh = wholeMesh});
      const int joint = level.AddNode({.name = "Joint"});
      const int node = level.AddNode({.name = "Broken", .mesh = target, .skin = level.AddSkin({joint}, true)});
      level.AddLight("point", {1, 1, 1}, 5);
      WriteBinary(dir / "rock.png", SolidPng(2, 2, 9, 9, 9));
      WriteBinary(dir / "bark.png", SolidPng(2, 2, 7, 7, 7));
      tinygltf::Model& model = level.Model();
      // The references are taken only after the last Add call, since growing the model's lists
      // could move their elements.
      c.edit(model, model.meshes[static_cast<size_t>(target)], model.nodes[static_cast<size_t>(node)]);
      const std::vector<uint8_t> bytes = level.Bytes(LevelFormat::Text);
      ASSERT_FALSE(bytes.empty());
      // The edit always writes 1000000 into the model, and the negative variant is made in the
      // text. In the first round this replaces the number by itself and changes nothing.
      WriteText(dir / "broken.gltf", ReplaceIndex(std::string(bytes.begin(), bytes.end()), "1000000", index));
      // Without this, One would find the nodes of earlier cases too, and old warnings would be
      // counted below.
      scene.Clear();
      log.Clear();
      const bool loaded = scene.Load((dir / "broken.gltf").string());
      const size_t keeps = c.keeps[which];
      if (keeps == kRefused) {
        EXPECT_FALSE(loaded);
        EXPECT_TRUE(log.Has("error", "Could not parse " + (dir / "broken.gltf").string()));
        continue;
      }
      EXPECT_TRUE(loaded);
      // The nodes are looked up only after a successful load, so a failed one isn't reported again
      // for each name.
      const MeshRenderer* kept = loaded ? Get<MeshRenderer>(One("Whole")) : nullptr;
      const MeshRenderer* other = loaded ? Get<MeshRenderer>(One("Broken")) : nullptr;
      // A recorded failure and continue let the remaining cases run, where an ASSERT would end the
      // whole test.
      if (!kept) {
        ADD_FAILURE() << "the whole node has its renderer";
        continue;
      }
      // Only the negative mesh index ends here: the node then counts as having no mesh. The index
      // past the end gives a renderer with no primitives instead. In the else branch a missing
      // renderer becomes 98, which fails the comparison without touching a null pointer.
      if (keeps == kNoRenderer)
        EXPECT_EQ(other, nullptr);
      else
        EXPECT_EQ(other ? other->primitives.size() : kNoRenderer, keeps);
      EXPECT_EQ(kept->primitives.size(), 1u);
      for (const MeshPrimitive& p : kept->primitives) {
        EXPECT_EQ(p.first->vertices.size(), 24u);
        EXPECT_TRUE(p.second && p.second->base_color_texture) << "the whole node keeps its texture";
      }
      // A primitive lost for what its index named is named in a warning; the rest passes in silence.
      int dropped = 0;
      for (const LogCapture::Line& line : log.Lines()) {
        // The level names are padded to five characters, hence the blank after "warn". Any line
        // other than the expected warning must be plain information.
        if (line.level == "warn " && line.text.rfind("Mesh #1: primitive 0 dropped: ", 0) == 0) ++dropped;
        else EXPECT_EQ(line.level, "info ") << "passed over without a message: " << line.text;
      }
      // A count of 1 means the cube was dropped and the quad kept, which calls for exactly one
      // warning. The cases that keep 0 or 2 primitives, or no renderer, call for none.
      EXPECT_EQ(dropped, keeps == 1 ? 1 : 0);
    }
  }
}

// The player on a one-node text level whose mesh's first primitive has its positions in a buffer
// view the file doesn't have: that primitive is dropped and the level plays.
TEST_F(HostileTest, ThePlayerPlaysALevelWithAPrimitiveOfNoData) {
  QS_SKIP_WITHOUT_DISPLAY();
  LevelBuilder level;
  // No node uses this mesh. It makes the damaged one meshes[1], and the log line expected below
  // still counts one mesh.
  level.AddMesh({QuadPrimitive()});
  const int mesh = level.AddMesh({CubePrimitive(), QuadPrimitive()});
  level.AddNode({.name = "Cube", .mesh = mesh});
  tinygltf::Model& m = level.Model();
  // Goes from the primitive to its position accessor and breaks only that accessor's view, so the
  // quad beside it stays whole.
  m.accessors[static_cast<size_t>(m.meshes[1].primitives[0].attributes["POSITION"])].bufferView = 1000000;
  ASSERT_TRUE(level.Write(dir / "broken.gltf", LevelFormat::Text));
  PlayerRunOptions options;
  options.args = {"--opengl", "--size", "320", "240", "--timeout", "1", "broken.gltf"};
  options.workingDir = dir.path();
  options.timeLimitSeconds = 120;
  const PlayerRun run = RunPlayer(options);
  // Checked apart from the exit code, so a player that hangs is told from one that fails.
  EXPECT_FALSE(run.timedOut);
  EXPECT_EQ(run.exitCode, 0) << run.standardError;
  EXPECT_NE(run.log.find("Loaded broken.gltf: 1 meshes"), std::string::npos) << run.log;
}

TEST_F(HostileTest, ABufferUriPointingNowhere) {
  // A missing file, a path that climbs out of the folder, a device that reads as empty, a folder,
  // and a data URI without a payload.
  for (const char* uri : {"nowhere.bin", "../../../../../../no/such/file.bin", "/dev/null", ".", "data:bogus"}) {
    SCOPED_TRACE(uri);
    LevelBuilder level;
    level.AddNode({.name = "Cube", .mesh = level.AddMesh({CubePrimitive()})});
    // This format puts the buffer in far.bin beside the level. That file stays on disk, so the
    // refusal can only come from the changed URI.
    ASSERT_TRUE(level.Write(dir / "far.gltf", LevelFormat::TextWithBin));
    std::string text = ReadText(dir / "far.gltf");
    const size_t at = text.find("far.bin");
    ASSERT_NE(at, std::string::npos);
    // 7 is the length of "far.bin".
    text.replace(at, 7, uri);
    WriteText(dir / "far.gltf", text);
    log.Clear();
    EXPECT_FALSE(scene.Load((dir / "far.gltf").string()));
    EXPECT_TRUE(log.Contains("Could not")) << "reported, not crashed";
  }
}

TEST_F(HostileTest, DeeplyNestedExtras) {
  // The arrays already sit inside the root object, the node list, the node and its extras, so 200
  // of them reach a depth of 204. The depths tried need to keep well away from kMaxGltfJsonDepth
  // for the comparison below to hold.
  for (const int depth : {200, 5000, 200000}) {
    SCOPED_TRACE(depth);
    LevelBuilder level;
    level.AddNode({.name = "Deep", .extras = "{}"});
    std::vector<uint8_t> bytes = level.Bytes(LevelFormat::Text);
    std::string text(bytes.begin(), bytes.end());
    // The brackets balance, so the text is valid JSON and only its depth can be refused.
    const std::string nested = "{\"qs_x\": " + std::string(static_cast<size_t>(depth), '[') + std::string(static_cast<size_t>(depth), ']') + "}";
    const size_t at = text.find("\"name\":\"Deep\"");
    ASSERT_NE(at, std::string::npos);
    // Placed before the name inside the same node; the trailing comma keeps the object well
    // formed.
    text.insert(at, "\"extras\":" + nested + ",");
    bytes.assign(text.begin(), text.end());
    const bool loaded = Survives(bytes, "deep.gltf");
    EXPECT_EQ(loaded, depth < kMaxGltfJsonDepth) << "refused only when deeper than any level";
  }
}

TEST_F(HostileTest, MutatedCorpusNeverCrashes) {
  LevelBuilder level;
  RichLevel(level);
  const std::vector<std::vector<uint8_t>> corpus = {level.Bytes(LevelFormat::Binary), level.Bytes(LevelFormat::Text)};
  // 300 rounds unless the environment asks for something else.
  const Corpus run = Corpus::FromEnvironment(300);
  int loaded = 0;
  for (int round = 0; round < run.files; ++round) {
    SCOPED_TRACE(run.Name(round));
    // Each round draws from a generator of its own, so the round named in the trace can be
    // repeated without the ones before it.
    std::mt19937 random = run.Random(round);
    // Even rounds take the binary file and odd ones the text. The file names given to Survives
    // follow the same rule, so this order and that test must change together.
    std::vector<uint8_t> bytes = corpus[static_cast<size_t>(round) % corpus.size()];
    const int edits = 1 + static_cast<int>(random() % 8);
    for (int e = 0; e < edits; ++e) {
      // Takes the remainder by the size, so bytes may never be empty here; the refill at the end
      // of the loop sees to that after an erase.
      const size_t at = random() % bytes.size();
      switch (random() % 4) {
        case 0: bytes[at] = static_cast<uint8_t>(random()); break;                         // one byte
        // The string has 19 characters, so the terminating zero is never picked.
        case 1: bytes[at] = static_cast<uint8_t>("0123456789-.e[]{},\""[random() % 19]); break;  // a JSON token
        case 2: bytes.erase(bytes.begin() + static_cast<std::ptrdiff_t>(at)); break;       // a byte less
        default: {  // a run of digits: offsets and counts that grow
          // Covers up to three bytes and changes only digits: from its first digit, 1234 becomes
          // 9994, and a count of 24 becomes 99.
          for (size_t k = at; k < std::min(bytes.size(), at + 3); ++k)
            if (bytes[k] >= '0' && bytes[k] <= '9') bytes[k] = '9';
        }
      }
      if (bytes.empty()) bytes.push_back('{');
    }
    loaded += Survives(bytes, round % 2 ? "mutant.gltf" : "mutant.glb") ? 1 : 0;
    // Keeps the entities of surviving mutants from piling up over hundreds of rounds.
    scene.Clear();
  }
  EXPECT_GT(loaded, 0) << "some mutants still load, so the importer ran on damaged data";
}

}  // namespace
}  // namespace qs::test
