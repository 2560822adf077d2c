// Levels as a glTF size optimiser writes them: buffer views compressed with EXT_meshopt_compression
// in every mode and filter, with and without the fallback buffer's data, import as their plain twins
// do; streams that don't decode fall back or are named, and a required extension nothing here reads
// is named in the load failure.
#include <algorithm>
#include <cmath>

#include <glm/gtc/quaternion.hpp>

#include "render/Mesh.h"
#include "scene/SceneAnimation.h"
#include "scene/level_fixture.h"
#include "support/MeshoptLevel.h"

namespace qs::test {
namespace {

// Loads one small level plain and then compressed, and compares what the importer made of both.
// PlainLevel builds the same level at each call, a test passes its bytes through CompressLevel,
// LoadBytes writes and loads them, and Read copies out the parts to compare. Read must run before
// the next load, as it takes its data from the fixture's current scene; its result owns its
// vectors, so the plain twin stays at hand while the compressed ones are loaded.
class CompressedLevelTest : public LevelTest {
 protected:
  // A ball and a box turned by a two-key rotation.
  static std::vector<uint8_t> PlainLevel() {
    LevelBuilder level;
    level.AddNode({.name = "Ball", .mesh = level.AddMesh({SpherePrimitive(12, 8)}), .translation = {0, 1, -3}});
    const int box = level.AddNode({.name = "Box", .mesh = level.AddMesh({CubePrimitive()}), .translation = {2, 0, -3}});
    const glm::quat a = glm::angleAxis(0.5f, glm::vec3(0, 1, 0)), b = glm::angleAxis(2.0f, glm::normalize(glm::vec3(1, 1, 0)));
    // glTF stores quaternions as x, y, z, w, so the parts are listed by name and not in the
    // w-first order of glm's constructor.
    level.AddAnimation({.name = "Turn",
                        .channels = {{.node = box, .path = "rotation", .times = {0, 1},
                                      .values = {a.x, a.y, a.z, a.w, b.x, b.y, b.z, b.w}}}});
    return level.Bytes();
  }

  bool LoadBytes(const std::vector<uint8_t>& bytes, const std::string& name) {
    WriteBinary(dir / name, bytes);
    return scene.Load((dir / name).string());
  }

  struct Imported {
    std::vector<Vertex> ball;
    std::vector<uint32_t> ballIndices, boxIndices;
    std::vector<glm::vec4> rotations;
  };
  Imported Read() {
    Imported out;
    // A missing node, renderer or primitive leaves the vectors empty, so a failed import shows as
    // a size mismatch and not as a crash.
    if (Entity e = One("Ball"); e != NullEntity && Get<MeshRenderer>(e) && !Get<MeshRenderer>(e)->primitives.empty()) {
      out.ball = Get<MeshRenderer>(e)->primitives[0].first->vertices;
      out.ballIndices = Get<MeshRenderer>(e)->primitives[0].first->indices;
    }
    if (Entity e = One("Box"); e != NullEntity && Get<MeshRenderer>(e) && !Get<MeshRenderer>(e)->primitives.empty())
      out.boxIndices = Get<MeshRenderer>(e)->primitives[0].first->indices;
    // The level has one clip with one channel, the box's rotation, so the first of each is the
    // right one.
    if (!scene.clips.empty() && !scene.clips[0].channels.empty()) out.rotations = scene.clips[0].channels[0].values;
    return out;
  }
};

std::string Text(const LogCapture& log) {
  std::string text;
  for (const LogCapture::Line& line : log.Lines()) text += line.level + " " + line.text + "\n";
  return text;
}

// Levels are padded to five characters, hence the space after warn. Lines of level error are not
// counted.
bool AnyWarning(const LogCapture& log) {
  for (const LogCapture::Line& line : log.Lines())
    if (line.level == "warn ") return true;
  return false;
}

// The triangles each started at their lowest index: the index codec keeps every triangle and its
// winding but may start it at another corner.
std::vector<uint32_t> Triangles(std::vector<uint32_t> indices) {
  // Turns (5, 2, 9) into (2, 9, 5): rotating keeps the cyclic order and so the winding, where
  // sorting would hide a flipped triangle. The order of the triangles themselves is still
  // compared. Equal indices don't count as lower, so a degenerate triangle ends the loop too.
  for (size_t t = 0; t + 2 < indices.size(); t += 3)
    while (indices[t] > indices[t + 1] || indices[t] > indices[t + 2]) std::rotate(&indices[t], &indices[t + 1], &indices[t + 3]);
  return indices;
}

// A tolerance of 0 demands equal values, which is what the lossless cases pass.
void ExpectNear(const glm::vec4& a, const glm::vec4& b, float tolerance, const std::string& what) {
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(a[k], b[k], tolerance) << what << " component " << k;
}

TEST_F(CompressedLevelTest, EveryModeAndFilterImportsAsThePlainTwin) {
  ASSERT_TRUE(LoadBytes(PlainLevel(), "plain.glb"));
  const Imported plain = Read();
  // 12 by 8 segments give 13 x 9 = 117 vertices, the seam and poles being repeated. Checking the
  // plain twin first keeps two empty imports from passing as equal.
  ASSERT_EQ(plain.ball.size(), 13u * 9u);
  ASSERT_EQ(plain.rotations.size(), 2u);

  struct Case {
    const char* what;
    MeshoptOptions options;
    float tolerance;  // what the filter's quantisation costs
  };
  const Case cases[] = {
      {"plain streams, a fallback without data", {}, 0.0f},
      {"plain streams, the fallback's data beside them", {.fallbackData = true}, 0.0f},
      {"index sequences", {.indexSequence = true}, 0.0f},
      {"octahedral normals, exponential positions, quaternion rotations", {.filters = true}, 0.02f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Without this a warning from an earlier load would fail the cases after it.
    log.Clear();
    ASSERT_TRUE(LoadBytes(CompressLevel(PlainLevel(), c.options), "compressed.glb")) << Text(log);
    EXPECT_FALSE(AnyWarning(log)) << Text(log);
    const Imported got = Read();
    ASSERT_EQ(got.ball.size(), plain.ball.size());
    EXPECT_EQ(Triangles(got.ballIndices), Triangles(plain.ballIndices));
    EXPECT_EQ(Triangles(got.boxIndices), Triangles(plain.boxIndices));
    // Vertices are compared by position in the list, so the compressed level must keep their order
    // as well as their values.
    for (size_t i = 0; i < plain.ball.size(); ++i) {
      ExpectNear(glm::vec4(got.ball[i].position, 0), glm::vec4(plain.ball[i].position, 0), c.tolerance, "position");
      ExpectNear(glm::vec4(got.ball[i].normal, 0), glm::vec4(plain.ball[i].normal, 0), c.tolerance, "normal");
      ExpectNear(glm::vec4(got.ball[i].uv, 0, 0), glm::vec4(plain.ball[i].uv, 0, 0), c.tolerance, "uv");
    }
    ASSERT_EQ(got.rotations.size(), 2u);
    for (size_t k = 0; k < 2; ++k) {
      // a quaternion and its negation are one rotation
      const float sign = glm::dot(got.rotations[k], plain.rotations[k]) < 0.0f ? -1.0f : 1.0f;
      // Rotations get at least 1e-6 even in the lossless cases, unlike the vertices.
      ExpectNear(sign * got.rotations[k], plain.rotations[k], std::max(c.tolerance, 1e-6f), "rotation key");
    }
  }
}

// Cuts the compressed streams short, first with the uncompressed data present and then without it.
// Both levels still load; what differs is whether the ball has anything to draw.
TEST_F(CompressedLevelTest, StreamsThatDoNotDecodeFallBackToTheirDataOrAreNamed) {
  ASSERT_TRUE(LoadBytes(PlainLevel(), "plain.glb"));
  const Imported plain = Read();

  log.Clear();
  ASSERT_TRUE(LoadBytes(CompressLevel(PlainLevel(), {.fallbackData = true, .cutStreams = true}), "fallback.glb"));
  const std::string path = (dir / "fallback.glb").string();
  EXPECT_TRUE(log.Contains("Could not decode compressed buffer view 0 of " + path)) << Text(log);
  EXPECT_TRUE(log.Contains("its uncompressed fallback is used")) << Text(log);
  const Imported fallen = Read();
  ASSERT_EQ(fallen.ball.size(), plain.ball.size()) << "the fallback's bytes are the plain data";
  // Exact equality, since the fallback bytes went through no filter.
  EXPECT_EQ(fallen.ball[5].position, plain.ball[5].position);
  EXPECT_EQ(Triangles(fallen.ballIndices), Triangles(plain.ballIndices));

  log.Clear();
  ASSERT_TRUE(LoadBytes(CompressLevel(PlainLevel(), {.cutStreams = true}), "nothing.glb"));
  EXPECT_TRUE(log.Contains("Could not decode compressed buffer view 0 of " + (dir / "nothing.glb").string()))
      << Text(log);
  // With no data behind the fallback buffer, the log must not claim that it was used.
  EXPECT_FALSE(log.Contains("fallback is used")) << Text(log);
  EXPECT_TRUE(log.Contains("primitive 0 dropped: its POSITION claims")) << "the ball is named, never drawn from garbage\n"
                                                                              << Text(log);
  // Accepts a ball with no renderer as well as one whose renderer is empty.
  EXPECT_EQ(Get<MeshRenderer>(One("Ball")) ? Get<MeshRenderer>(One("Ball"))->primitives.size() : 0u, 0u);
}

// The failure depends on what a level requires, not on what it uses: KHR_texture_transform is
// listed as used only and is absent from the message.
TEST_F(CompressedLevelTest, ARequiredExtensionNothingReadsIsNamedInTheFailure) {
  LevelBuilder level;
  level.AddNode({.name = "Ball", .mesh = level.AddMesh({SpherePrimitive(6, 4)})});
  level.Model().extensionsUsed = {"KHR_draco_mesh_compression", "KHR_texture_transform"};
  level.Model().extensionsRequired = {"KHR_draco_mesh_compression"};
  EXPECT_FALSE(LoadLevel(level, "draco.glb"));
  EXPECT_TRUE(log.Has("error", "Could not parse " + (dir / "draco.glb").string() +
                                   ": it requires the glTF extension KHR_draco_mesh_compression, which this player "
                                   "doesn't read"))
      << Text(log);

  // merely used extensions, and the required ones that are read, load
  log.Clear();
  // The used list still names the Draco extension from above, so this load also shows that an
  // unread extension is no obstacle until it is required.
  level.Model().extensionsRequired = {"KHR_mesh_quantization", "EXT_meshopt_compression"};
  EXPECT_TRUE(LoadLevel(level, "used.glb")) << Text(log);
}

}  // namespace
}  // namespace qs::test
