// Clips from builder levels: every path and interpolation through the importer, the level start's
// autoplay, hostile key times dropped at import, and the test humanoid with its swing clips.
#include <tiny_gltf.h>

#include <cmath>
#include <limits>

#include "anim/anim_fixture.h"
#include "render/GlObjects.h"
#include "support/Humanoid.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

namespace qs::test {
namespace {

// Comparisons with NaN are false, so a test for "next key before the previous one" alone would let
// such a key time through.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Levels are written to a real file and read back, so the tests go through the importer and the
// level start, not through clips built in memory.
class LevelClips : public ::testing::Test {
 protected:
  void SetUp() override { glObjectsEnabled = false; }
  bool Load(LevelBuilder& level) {
    // EXPECT is used because ASSERT returns without a value and can't stand in a function
    // returning bool. A failed write is recorded and the load is still tried.
    EXPECT_TRUE(level.Write(dir / "clips.glb"));
    return scene.Load((dir / "clips.glb").string());
  }
  Entity Named(const std::string& name) const { return scene.FindByName(name); }
  // The fourth column of the world matrix is the translation.
  glm::vec3 WorldPosition(Entity e) const { return glm::vec3(scene.WorldMatrix(e)[3]); }

  TempDir dir;
  Scene scene;
};

TEST_F(LevelClips, EveryPathAndInterpolationPlaysFromTheFileAndAutoplayStartsEveryClip) {
  LevelBuilder level;
  PrimitiveSpec face = CubePrimitive();
  // Two morph targets give two weights per key. The shape of the targets doesn't matter, as only
  // the weights are checked.
  face.target_positions = {face.positions, face.positions};
  const int mesh = level.AddMesh({face}, {0.0, 0.0});
  const int slider = level.AddNode({.name = "Slider"});
  const int face_node = level.AddNode({.name = "Face", .mesh = mesh});
  const glm::quat quarter = glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0));
  level.AddAnimation({"slide", {{slider, "translation", "LINEAR", {0, 1}, {0, 0, 0, 2, 0, 0}}}});
  // Quaternions are listed x, y, z, w, the glTF order, so the first key 0, 0, 0, 1 is no rotation.
  level.AddAnimation({"turn", {{slider, "rotation", "STEP", {0, 0.5f}, {0, 0, 0, 1, quarter.x, quarter.y, quarter.z, quarter.w}}}});
  level.AddAnimation({"grow", {{slider, "scale", "CUBICSPLINE", {0, 1}, {1, 1, 1, 3, 3, 3}}}});
  level.AddAnimation({"smile", {{face_node, "weights", "LINEAR", {0, 1}, {0, 1, 1, 0}}}});
  ASSERT_TRUE(Load(level));

  ASSERT_EQ(scene.clips.size(), 4u);
  EXPECT_EQ(scene.clips[1].channels[0].step, true);
  EXPECT_EQ(scene.clips[2].channels[0].values[1], glm::vec4(3, 3, 3, 1)) << "a cubic key keeps its value only";
  // slide, turn and grow share the slider: each start cuts the one before to weight 0 at once.
  ASSERT_EQ(scene.playing.size(), 4u);
  const std::vector<float> weights = {0, 0, 1, 1};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(scene.playing[i].clip, int32_t(i));
    EXPECT_TRUE(scene.playing[i].loop);
    EXPECT_EQ(scene.playing[i].speed, 1.0f);
    EXPECT_EQ(scene.playing[i].weight, weights[i]) << "clip " << i;
  }
  // At 0.5 s the scale is halfway from 1 to 3, so 2. The weights cross over from 0, 1 to 1, 0 and
  // meet at 0.5 each.
  scene.UpdateClips(0.5f);
  EXPECT_EQ(scene.playing.size(), 2u) << "the cut records go at the first update";
  EXPECT_NEAR(scene.registry.Get<Transform>(Named("Slider")).scale.x, 2.0f, 1e-5f);
  const MorphWeights& morphs = scene.registry.Get<MorphWeights>(Named("Face"));
  ASSERT_EQ(morphs.weights.size(), 2u);
  EXPECT_NEAR(morphs.weights[0], 0.5f, 1e-5f);
  EXPECT_NEAR(morphs.weights[1], 0.5f, 1e-5f);

  scene.PlayAnimation("slide", Looping(), NullEntity);
  // A quarter of the way from 0 to 2 along x is 0.5. The restarted clip counts from its own
  // beginning, not from the time already played.
  scene.UpdateClips(0.25f);
  EXPECT_NEAR(scene.registry.Get<Transform>(Named("Slider")).position.x, 0.5f, 1e-5f);
  scene.PlayAnimation("turn", Once(), NullEntity);  // held on its last key, past the step at 0.5
  // The clip ends at 0.5 s. Wrapped round, 0.6 s would fall at 0.1 s, before the step, and give 0
  // degrees instead of 90.
  scene.UpdateClips(0.6f);
  EXPECT_NEAR(glm::degrees(glm::angle(scene.registry.Get<Transform>(Named("Slider")).rotation)), 90.0f, 0.01f);
}

TEST_F(LevelClips, AutoplayOffStartsNothingAndAClipOnADeadTargetIsSkipped) {
  LevelBuilder level;
  const int slider = level.AddNode({.name = "Slider"});
  level.AddAnimation({"slide", {{slider, "translation", "LINEAR", {0, 1}, {0, 0, 0, 2, 0, 0}}}});
  level.SetSceneExtras(R"({"qs_autoplay": false})");
  ASSERT_TRUE(Load(level));
  // The scene setting holds back only the start: the clip itself is still imported and can be
  // played by name.
  ASSERT_EQ(scene.clips.size(), 1u);
  EXPECT_TRUE(scene.playing.empty());

  // With the target gone, autoplay plays the clip on the null entity; it then writes nothing.
  scene.registry.Destroy(Named("Slider"));
  // Called directly, this starts the clip even though the level has autoplay off; the setting acts
  // at the level start.
  scene.PlayAutoplayClips();
  ASSERT_EQ(scene.playing.size(), 1u);
  // Nothing is checked afterwards: the test passes if the update gets through a record whose
  // target is null.
  scene.UpdateClips(0.5f);
}

TEST_F(LevelClips, ChannelsWithUnusableKeyTimesAreDroppedAtImport) {
  struct Case {
    const char* what;
    std::vector<float> times;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"ascending", {0, 1, 2}, true},
      {"equal times", {1, 1, 1}, true},
      {"backwards", {0, 2, 1}, false},
      {"NaN", {0, kNaN, 2}, false},
      {"infinite", {0, 1, std::numeric_limits<float>::infinity()}, false},
  };
  for (const Case& c : cases) {
    Scene s;
    LevelBuilder level;
    const int node = level.AddNode({.name = "Node"});
    const int other = level.AddNode({.name = "Other"});
    // The first clip pairs the tested channel with a good one, the second has the tested channel
    // only. Bad times therefore leave one clip with one channel, usable times two clips, the first
    // with two channels.
    level.AddAnimation({"clip",
                        {{node, "translation", "LINEAR", c.times, {0, 0, 0, 1, 1, 1, 2, 2, 2}},
                         {other, "translation", "LINEAR", {0, 1}, {0, 0, 0, 1, 0, 0}}}});
    level.AddAnimation({"alone", {{node, "scale", "STEP", c.times, {1, 1, 1, 2, 2, 2, 3, 3, 3}}}});
    ASSERT_TRUE(level.Write(dir / "hostile.glb"));
    ASSERT_TRUE(s.Load((dir / "hostile.glb").string())) << c.what;
    // Guards the index into clips below, which would be out of range if the importer had dropped
    // both.
    ASSERT_GE(s.clips.size(), 1u) << c.what;
    EXPECT_EQ(s.clips[0].channels.size(), c.kept ? 2u : 1u) << c.what;
    EXPECT_EQ(s.clips.size(), c.kept ? 2u : 1u) << c.what << ": a clip left without channels is no clip";
    // The steps reach 0.3, 1.0 and 2.5 s, so they fall between keys, on a key and past the end.
    // With three keys all at 1 s the span between keys is zero, and dividing by it would show up
    // as a value that isn't finite.
    for (float dt : {0.3f, 0.7f, 1.5f}) s.UpdateClips(dt);
    for (const char* name : {"Node", "Other"}) {
      const Transform& t = s.registry.Get<Transform>(s.FindByName(name));
      EXPECT_TRUE(std::isfinite(t.position.x) && std::isfinite(t.scale.x)) << c.what << " " << name;
    }
  }
}

TEST_F(LevelClips, TheHumanoidLoadsWithItsBonesSkinAndSwingClips) {
  LevelBuilder level;
  // The root is placed away from the origin so that the checks below have to take its position
  // into account.
  AddHumanoid(level, {.name = "Hero", .position = {3, 0, -2}, .clips = {WaveClip(), BowClip(), NodClip()}});
  ASSERT_TRUE(Load(level));
  for (const std::string& bone : HumanoidBoneNames()) EXPECT_NE(Named(bone), NullEntity) << bone;
  EXPECT_EQ(HumanoidBoneNames().size(), 33u);

  // True inverse bind matrices: joint world x inverse bind is the identity in the bind pose.
  const Entity body = Named("HeroBody");
  ASSERT_NE(body, NullEntity);
  const Skin* skin = scene.registry.TryGet<Skin>(body);
  ASSERT_NE(skin, nullptr);
  ASSERT_EQ(skin->joints.size(), HumanoidBoneNames().size());
  // Takes the root's placement out of the joint matrices, since the inverse binds are relative to
  // the root. This has to come before any UpdateClips: the autoplay clips have started but not yet
  // moved a bone, so the joints are still in the bind pose.
  const glm::mat4 rootInverse = glm::inverse(scene.WorldMatrix(Named("Hero")));
  for (size_t j = 0; j < skin->joints.size(); ++j) {
    const glm::mat4 product = rootInverse * scene.WorldMatrix(skin->joints[j]) * skin->inverse_bind_matrices[j];
    for (int c = 0; c < 4; ++c)
      for (int r = 0; r < 4; ++r) EXPECT_NEAR(product[c][r], c == r ? 1.0f : 0.0f, 1e-5f) << "joint " << j;
  }
  // Feet at the root, the head near 1.7 m, facing -Z: the toes lie ahead of the feet.
  const glm::vec3 root = WorldPosition(Named("Hero"));
  EXPECT_NEAR(WorldPosition(Named("LeftToeBase")).y - root.y, 0.0f, 0.05f);
  EXPECT_NEAR(WorldPosition(Named("Head")).y - root.y, 1.5f, 0.1f);
  EXPECT_LT(WorldPosition(Named("LeftToeBase")).z, WorldPosition(Named("LeftFoot")).z);
  EXPECT_LT(WorldPosition(Named("LeftHand")).x, root.x) << "the left hand is on the -X side";

  // The three clips drive different bones, so autoplay keeps all three.
  EXPECT_EQ(scene.playing.size(), 3u);
  // Drops the autoplay records so that only the two clips started below move the bones. The hand's
  // rest height is also read before the first update.
  scene.playing.clear();
  const float handRest = WorldPosition(Named("LeftHand")).y;
  scene.PlayAnimation("wave", Once(), Named("Hero"));
  scene.PlayAnimation("nod", Once(), Named("Hero"));
  // One update moves both clips to 0.5 s. They drive different bones, so starting the nod doesn't
  // cut the wave.
  scene.UpdateClips(0.5f);
  EXPECT_GT(WorldPosition(Named("LeftHand")).y - handRest, 0.3f);
  // Column 1 is the joint's up axis in world space. For a unit axis, a z below -0.3 means a tilt
  // of more than about 17 degrees.
  EXPECT_LT(scene.WorldMatrix(Named("Head"))[1].z, -0.3f) << "the nod tips the head's up axis forward (-Z)";
}

}  // namespace
}  // namespace qs::test
