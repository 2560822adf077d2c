// Texture import: sharing through the registry, cooked caches, prepared pixels, decoding and the
// missing-file report; PrepareGltf on a worker with two instantiations, and a level read once.
#include <filesystem>
#include <future>

#include <tiny_gltf.h>

#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Cook.h"
#include "scene/PreparedGltf.h"
#include "scene/Texture.h"
#include "scene/TextureRegistry.h"
#include "scene/level_fixture.h"

namespace qs::test {
namespace {

// Builds small glTF levels in the fixture's directory, loads them through the scene, and reads the
// outcome from the texture pointers held by the loaded materials. Sharing shows as two materials
// holding the same pointer, and decoding as a texture with the expected width. Image files have to
// be on disk before the load or preparation that reads them, except where a test wants the
// failure. The scene, the captured log and the directory come from the fixture, so a test clears
// the log before it counts messages from one particular load.
class TextureTest : public LevelTest {
 protected:
  // Returns a reference into the scene's own data, so it is good only while that material lives.
  // The at() throws if the mesh has fewer primitives than asked for.
  const Material& MaterialOf(Entity e, size_t primitive = 0) {
    return *Get<MeshRenderer>(e)->primitives.at(primitive).second;
  }
};

// A level whose first material uses bark.png as colour twice and as normals, and an embedded image.
void BarkLevel(LevelBuilder& level, const std::string& name) {
  const int bark = level.AddImageTexture("bark.png");
  // Reuses the image index of the first texture, which gives two glTF textures over one image.
  // Sharing therefore has to go by the image and not by the texture index.
  const int barkAgain = level.AddTexture(level.Model().textures[static_cast<size_t>(bark)].source);
  const int embedded = level.AddEmbeddedImageTexture(SolidPng(4, 4, 0, 0, 255));
  const int colour = level.AddMaterial({.name = "Colour", .base_color_texture = bark, .emissive_texture = embedded});
  const int again = level.AddMaterial({.name = "Again", .base_color_texture = barkAgain, .normal_texture = bark});
  // Primitive order matters to the tests: MaterialOf(e, 0) is "Colour" and MaterialOf(e, 1) is
  // "Again".
  level.AddNode({.name = name, .mesh = level.AddMesh({QuadPrimitive(0.5f, colour), QuadPrimitive(0.5f, again)})});
}

TEST_F(TextureTest, OneTexturePerImageFileAndColourSpace) {
  WriteBinary(dir / "bark.png", SolidPng(8, 8, 120, 80, 40));
  LevelBuilder level;
  BarkLevel(level, "Tree");
  ASSERT_TRUE(LoadLevel(level));
  const Entity tree = One("Tree");
  const auto& colour = MaterialOf(tree, 0);
  const auto& again = MaterialOf(tree, 1);
  // Checked before the comparison, because two failed loads would leave two null pointers that
  // also compare equal.
  ASSERT_NE(colour.base_color_texture, nullptr);
  EXPECT_EQ(colour.base_color_texture, again.base_color_texture) << "two textures of one image share";
  ASSERT_NE(again.normal_texture, nullptr);
  EXPECT_NE(again.normal_texture, again.base_color_texture) << "linear data is a second texture";
  EXPECT_TRUE(colour.base_color_texture->srgb);
  EXPECT_FALSE(again.normal_texture->srgb);
  EXPECT_EQ(again.normal_scale, 1.0f);
  // The registry is looked up by normalized path plus the colour-space flag, so the test has to
  // spell the path the same way.
  const std::string bark = (dir.path() / "bark.png").lexically_normal().string();
  EXPECT_EQ(TextureRegistry::Find(bark, true), colour.base_color_texture);
  ASSERT_NE(colour.emissive_texture, nullptr) << "decoded from the buffer view";
  // The embedded image is 4 wide and bark.png is 8, so the width tells which one was decoded.
  EXPECT_EQ(colour.emissive_texture->width, 4);

  // A model loaded while the level holds bark.png shares its textures; once every holder is gone
  // the next load makes a new one.
  LevelBuilder model;
  BarkLevel(model, "Sapling");
  ASSERT_TRUE(model.Write(dir / "sapling.glb"));
  const auto roots = scene.LoadGltf((dir / "sapling.glb").string());
  EXPECT_EQ(MaterialOf(roots.at(0)).base_color_texture, colour.base_color_texture);
  EXPECT_NE(MaterialOf(roots.at(0)).emissive_texture, colour.emissive_texture) << "embedded images aren't shared";
  const Texture* before = colour.base_color_texture.get();
  // Clearing the scene drops the last holders. The lookup after it must give null, which shows
  // that the registry itself keeps no texture alive.
  scene.Clear();
  EXPECT_EQ(TextureRegistry::Find(bark, true), nullptr);
  const auto again2 = scene.LoadGltf((dir / "sapling.glb").string());
  EXPECT_NE(MaterialOf(again2.at(0)).base_color_texture, nullptr);
  EXPECT_EQ(TextureRegistry::Find(bark, true), MaterialOf(again2.at(0)).base_color_texture);
  (void)before;
}

TEST_F(TextureTest, AMissingImageFileIsReportedOncePerImportAndColourSpace) {
  LevelBuilder level;
  BarkLevel(level, "Tree");  // bark.png is never written
  ASSERT_TRUE(LoadLevel(level));
  // Three material slots ask for bark.png, two as colour and one as normals. The two colour uses
  // share one report, which makes 2 and not 3.
  EXPECT_EQ(log.Count("Missing texture file: bark.png"), 2) << "once as colour, once as data";
  EXPECT_EQ(MaterialOf(One("Tree")).base_color_texture, nullptr);
  // Without this the second count would include the first import's two lines and come to 4.
  log.Clear();
  ASSERT_TRUE(LoadLevel(level));
  EXPECT_EQ(log.Count("Missing texture file: bark.png"), 2) << "and again in the next import";
}

TEST_F(TextureTest, AnImageThatDoesNotDecodeIsNamedByItsFileOrItsPlaceInTheLevel) {
  // Plain text with no image signature. The file does exist, so the import gets past the
  // missing-file check and fails in decoding.
  const std::vector<uint8_t> junk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
  WriteBinary(dir / "bark.png", junk);
  LevelBuilder level;
  const int file = level.AddImageTexture("bark.png");
  const int stored = level.AddEmbeddedImageTexture(junk);
  const int named = level.AddEmbeddedImageTexture(junk);
  // Image 0 is bark.png, image 1 stays unnamed and image 2 gets a name, which covers the three
  // ways the warning can identify an image.
  level.Model().images[2].name = "Moss";
  const int material = level.AddMaterial({.base_color_texture = file, .normal_texture = stored, .emissive_texture = named});
  level.AddNode({.name = "Tree", .mesh = level.AddMesh({QuadPrimitive(0.5f, material)})});
  ASSERT_TRUE(LoadLevel(level));
  for (const char* origin : {"bark.png", "image #1 stored in the level", "image 'Moss' stored in the level"}) {
    bool found = false;
    // The line must be a warning that starts with the expected text. What follows the last colon,
    // the reason for the failure, is left open.
    for (const LogCapture::Line& line : log.Lines())
      found = found || (line.level == "warn " && line.text.rfind(std::string("Could not decode image: ") + origin + ": ", 0) == 0);
    EXPECT_TRUE(found) << origin;
  }
  EXPECT_EQ(MaterialOf(One("Tree")).base_color_texture, nullptr) << "the material draws without it";
}

TEST_F(TextureTest, PercentEncodedUrisAndDataUris) {
  // The name on disk has a real space while the URI below says %20, so the file is found only if
  // the loader decodes the URI first.
  WriteBinary(dir / "my bark.png", SolidPng(2, 2, 1, 2, 3));
  LevelBuilder level;
  const int spaced = level.AddImageTexture("my%20bark.png");
  level.Model().images.emplace_back();
  level.Model().images.back().uri = "data:image/png;base64,";  // replaced below with real bytes
  const std::vector<uint8_t> png = SolidPng(3, 3, 9, 9, 9);
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string b64;
  // Base64: three bytes make a 24-bit number that is cut into four 6-bit indices. A PNG starts
  // with 89 50 4E in hex, which splits into 34, 21, 1 and 14 and so gives "iVBO".
  for (size_t i = 0; i < png.size(); i += 3) {
    // Bytes past the end count as zero, so the last group never reads beyond the vector.
    const uint32_t n = uint32_t(png[i]) << 16 | (i + 1 < png.size() ? uint32_t(png[i + 1]) << 8 : 0) |
                       (i + 2 < png.size() ? png[i + 2] : 0);
    b64 += kAlphabet[(n >> 18) & 63];
    b64 += kAlphabet[(n >> 12) & 63];
    // One leftover byte ends the text in "==", two end it in a single "=".
    b64 += i + 1 < png.size() ? kAlphabet[(n >> 6) & 63] : '=';
    b64 += i + 2 < png.size() ? kAlphabet[n & 63] : '=';
  }
  level.Model().images.back().uri += b64;
  const int data = level.AddTexture(static_cast<int>(level.Model().images.size() - 1));
  const int m = level.AddMaterial({.base_color_texture = spaced, .emissive_texture = data});
  level.AddNode({.name = "Q", .mesh = level.AddMesh({QuadPrimitive(0.5f, m)})});
  ASSERT_TRUE(LoadLevel(level, "level.gltf", LevelFormat::Text));
  ASSERT_NE(MaterialOf(One("Q")).base_color_texture, nullptr);
  ASSERT_NE(MaterialOf(One("Q")).emissive_texture, nullptr) << "a data URI image decodes from its bytes";
  EXPECT_EQ(MaterialOf(One("Q")).emissive_texture->width, 3);
}

TEST_F(TextureTest, CookedImageCachesAreUsedAndCounted) {
  WriteBinary(dir / "bark.png", SolidPng(8, 8, 120, 80, 40));
  LevelBuilder level;
  BarkLevel(level, "Tree");
  // Cooking works on the file and not on the builder, so the level must be written first, then
  // cooked, then loaded.
  ASSERT_TRUE(level.Write(dir / "forest.glb"));
  std::string error;
  ASSERT_TRUE(cook::CookLevel((dir / "forest.glb").string(), &error)) << error;
  log.Clear();
  ASSERT_TRUE(scene.Load((dir / "forest.glb").string()));
  EXPECT_EQ(scene.cooked_textures, 3) << "bark as colour, bark as data, and the embedded image";
  EXPECT_TRUE(log.Has("info ", "Using 3 cooked (BC7) textures"));
  const Material& m = MaterialOf(One("Tree"), 1);
  ASSERT_NE(m.base_color_texture, nullptr);
  EXPECT_FALSE(m.base_color_texture->levels.empty()) << "BC7 levels, not pixels";

  // A model sharing the level's live, cooked textures counts them too.
  LevelBuilder model;
  BarkLevel(model, "Sapling");
  ASSERT_TRUE(model.Write(dir / "sapling.glb"));
  scene.LoadGltf((dir / "sapling.glb").string());
  // LoadGltf adds to the count of the level already in the scene instead of starting again, hence
  // 5.
  EXPECT_EQ(scene.cooked_textures, 3 + 2) << "the two shared bark textures; its own embedded image is decoded";
}

TEST_F(TextureTest, PreparedOnAWorkerAndInstantiatedTwice) {
  WriteBinary(dir / "bark.png", SolidPng(8, 8, 120, 80, 40));
  LevelBuilder level;
  BarkLevel(level, "Tree");
  level.SetSceneExtras(R"({"cell": 7})");
  ASSERT_TRUE(level.Write(dir / "cell_0_0.glb"));
  const std::string path = (dir / "cell_0_0.glb").string();
  // The get() waits for the worker, so capturing path by reference is sound and the scene is not
  // used until the preparation has finished.
  std::shared_ptr<PreparedGltf> prepared = std::async(std::launch::async, [&] { return PrepareGltf(path); }).get();
  ASSERT_NE(prepared, nullptr);
  // bark.png is needed in two colour spaces but is decoded once; the second image is the embedded
  // one.
  EXPECT_EQ(prepared->images.size(), 2u) << "both images decoded on the worker";

  const Entity cellA = scene.CreateEntity("A");
  const Entity cellB = scene.CreateEntity("B");
  std::string extras;
  const auto a = scene.Instantiate(*prepared, cellA, &extras);
  const auto b = scene.Instantiate(*prepared, cellB);
  // The extras come back written out anew as compact JSON, so the space after the colon is gone.
  EXPECT_EQ(extras, R"({"cell":7})");
  ASSERT_EQ(a.size(), 1u);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_NE(a[0], b[0]);
  EXPECT_EQ(Get<Parent>(b[0])->parent, cellB);
  const MeshRenderer& ra = *Get<MeshRenderer>(a[0]);
  const MeshRenderer& rb = *Get<MeshRenderer>(b[0]);
  EXPECT_NE(ra.primitives[0].first, rb.primitives[0].first) << "each copy has its own meshes";
  EXPECT_NE(ra.primitives[0].second, rb.primitives[0].second) << "and materials";
  EXPECT_EQ(ra.primitives[0].second->base_color_texture, rb.primitives[0].second->base_color_texture)
      << "image files are shared through the registry";
  ASSERT_NE(ra.primitives[0].second->emissive_texture, nullptr);
  EXPECT_NE(ra.primitives[0].second->emissive_texture, rb.primitives[0].second->emissive_texture)
      << "embedded images give new textures from the same pixels";

  // A cell prepared while those textures live holds them instead of decoding bark.png again.
  const auto again = PrepareGltf(path);
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->images.size(), 1u) << "only the embedded image is decoded";
  // The two are bark.png as colour and as linear data, both still held by cells A and B.
  EXPECT_EQ(again->shared_textures.size(), 2u);
  EXPECT_EQ(PrepareGltf((dir / "nothing.glb").string()), nullptr);
}

TEST_F(TextureTest, ALevelsFilesAreReadOnceAndItsPreparationSaysWhyItFailed) {
  WriteBinary(dir / "bark.png", SolidPng(8, 8, 120, 80, 40));
  LevelBuilder level;
  BarkLevel(level, "Tree");
  ASSERT_TRUE(level.Write(dir / "level.glb"));
  // Starts at a failure value, so the Ok below can only have been set by PrepareGltf.
  GltfParse parse = GltfParse::NotGltf;
  const auto prepared = PrepareGltf((dir / "level.glb").string(), &parse);
  ASSERT_NE(prepared, nullptr);
  EXPECT_EQ(parse, GltfParse::Ok);
  // Everything was read while preparing: the picture's file can go before the scene takes the level.
  std::filesystem::remove(dir / "bark.png");
  log.Clear();
  ASSERT_TRUE(scene.Load(*prepared));
  EXPECT_EQ(scene.name, "level");
  EXPECT_FALSE(log.Contains("Missing texture file"));
  const std::shared_ptr<Texture> bark = MaterialOf(One("Tree")).base_color_texture;
  ASSERT_NE(bark, nullptr);
  EXPECT_EQ(bark->width, 8);

  // Why a preparation failed, for the caller's log line; a scene that was never touched keeps its level.
  std::filesystem::create_directories(dir / "split");
  // This format keeps the buffer in a separate level.bin, which is then deleted: the JSON still
  // parses but its buffer can't be read.
  ASSERT_TRUE(level.Write(dir / "split" / "level.gltf", LevelFormat::TextWithBin));
  std::filesystem::remove(dir / "split" / "level.bin");
  EXPECT_EQ(PrepareGltf((dir / "split" / "level.gltf").string(), &parse), nullptr);
  EXPECT_EQ(parse, GltfParse::BuffersMissing);
  // The magic and version 2 are right, but 8 bytes are fewer than the 12 of a GLB header.
  WriteBinary(dir / "broken.glb", {'g', 'l', 'T', 'F', 2, 0, 0, 0});
  EXPECT_EQ(PrepareGltf((dir / "broken.glb").string(), &parse), nullptr);
  EXPECT_EQ(parse, GltfParse::NotGltf);
  // The two failed preparations came after the level was loaded, and its tree must still be there.
  EXPECT_NE(scene.FindByName("Tree"), NullEntity);
}

}  // namespace
}  // namespace qs::test
