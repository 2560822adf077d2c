// Animation clips from a level's glTF animations: names, channels and their keys (linear, step and
// cubic-spline rows, morph weights), the root channel, rest poses and the clip events.
#include <tiny_gltf.h>

#include <glm/gtc/quaternion.hpp>

#include "anim/AnimComponents.h"
#include "scene/level_fixture.h"

namespace qs::test {
namespace {

class AnimationImportTest : public LevelTest {
 protected:
  // Adds an animation with one sampler per channel: (target node, path, interpolation, times, values).
  struct ChannelSpec {
    // Index of the node in the glTF model; -1 stands for a channel without a target.
    int node;
    std::string path;
    std::string interpolation;
    std::vector<float> times;
    // Flat list, key after key. It holds times x components floats, three times that for
    // CUBICSPLINE, and for weights also times the number of morph targets.
    std::vector<float> values;
    // Floats per accessor element: 3 for translation and scale, 4 for rotation, 1 for morph
    // weights, which glTF stores as scalars.
    int components;
  };
  // Every channel gets a sampler of its own, so within an animation channel i uses sampler i. An
  // empty channel list gives an animation with no samplers at all.
  void AddAnimation(LevelBuilder& level, const std::string& name, const std::vector<ChannelSpec>& channels) {
    tinygltf::Animation animation;
    animation.name = name;
    for (const ChannelSpec& c : channels) {
      tinygltf::AnimationSampler sampler;
      sampler.input = level.AddFloatAccessor(c.times, 1);
      sampler.output = level.AddFloatAccessor(c.values, c.components);
      sampler.interpolation = c.interpolation;
      tinygltf::AnimationChannel channel;
      // Read before the push_back below, so the size is the index the new sampler is about to get.
      channel.sampler = static_cast<int>(animation.samplers.size());
      channel.target_node = c.node;
      channel.target_path = c.path;
      animation.samplers.push_back(sampler);
      animation.channels.push_back(channel);
    }
    level.Model().animations.push_back(animation);
  }

  // Returns the first clip of that name, or null. The pointer refers into scene.clips, so it is
  // good only until that vector changes, for example at the next load.
  const AnimationClip* Clip(const std::string& name) const {
    for (const AnimationClip& clip : scene.clips)
      if (clip.name == name) return &clip;
    return nullptr;
  }
};

TEST_F(AnimationImportTest, AnAnimatedNodeLoadsWithItsClipAndRestPose) {
  LevelBuilder level;
  const int cube = level.AddMesh({CubePrimitive()});
  const int door = level.AddNode({.name = "Door", .mesh = cube, .translation = {1, 2, 3}, .scale = {2, 2, 2}});
  AddAnimation(level, "Open", {{door, "translation", "LINEAR", {0.0f, 1.5f}, {1, 2, 3, 4, 2, 3}, 3},
                               {door, "scale", "STEP", {0.0f, 0.5f, 2.5f}, {2, 2, 2, 1, 1, 1, 3, 3, 3}, 3}});
  ASSERT_TRUE(LoadLevel(level));
  EXPECT_TRUE(log.Has("info ", "Loaded " + (dir / "level.glb").string() + ": 1 meshes, 0 lights, 1 animations, 0 scripts"));

  ASSERT_EQ(scene.clips.size(), 1u);
  const AnimationClip& clip = scene.clips[0];
  EXPECT_EQ(clip.name, "Open");
  EXPECT_FLOAT_EQ(clip.duration, 2.5f) << "the latest key of any channel";
  ASSERT_EQ(clip.channels.size(), 2u);
  const Entity e = One("Door");
  const AnimationChannel& move = clip.channels[0];
  EXPECT_EQ(move.target, e);
  // Channels carry their path as a number: 0 here is translation, 2 below is scale, and morph
  // weights come out as 3.
  EXPECT_EQ(move.path, 0);
  EXPECT_FALSE(move.step);
  EXPECT_EQ(move.times, (std::vector<float>{0.0f, 1.5f}));
  EXPECT_EQ(move.values, (std::vector<glm::vec4>{{1, 2, 3, 1}, {4, 2, 3, 1}})) << "three floats over (0, 0, 0, 1)";
  EXPECT_EQ(clip.channels[1].path, 2);
  EXPECT_TRUE(clip.channels[1].step);
  // An index into clip.channels, not a node. The scale channel does not compete, so the
  // translation channel at 0 is chosen.
  EXPECT_EQ(clip.root_channel, 0);
  EXPECT_TRUE(clip.events.empty());

  // Comes from the node's own translation and scale, which here equal the first keys of both
  // channels.
  const RestPose* rest = Get<RestPose>(e);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(rest->position, glm::vec3(1, 2, 3));
  EXPECT_EQ(rest->scale, glm::vec3(2, 2, 2));
}

// An unnamed clip takes its number from its place in the file, dropped clips included. The third
// animation is therefore Animation2 although it ends up second in scene.clips.
TEST_F(AnimationImportTest, UnnamedClipsAreNumberedAndClipsWithoutUsableChannelsAreDropped) {
  LevelBuilder level;
  const int cube = level.AddMesh({CubePrimitive()});
  const int body = level.AddNode({.name = "Body", .mesh = cube});
  const int lod = level.AddNode({.name = "BodyLod", .mesh = cube, .parent = body, .extras = R"({"qs_lod": 1})"});
  const std::vector<float> t{0.0f, 1.0f};
  const std::vector<float> v{0, 0, 0, 1, 1, 1};
  AddAnimation(level, "Named", {{body, "translation", "LINEAR", t, v, 3}});
  AddAnimation(level, "", {{lod, "translation", "LINEAR", t, v, 3}});       // its only target has no entity
  AddAnimation(level, "", {{body, "translation", "LINEAR", t, v, 3},        // third: Animation2
                           {body, "pointer", "LINEAR", t, v, 3},            // a path of another kind
                           {-1, "translation", "LINEAR", t, v, 3}});        // no target node
  AddAnimation(level, "Empty", {});
  // "Empty" was added without samplers, so index 5 points past the end. The importer has to skip
  // such a channel rather than read it, and the clip, left with no channels, is dropped.
  level.Model().animations.back().channels.push_back([] {
    tinygltf::AnimationChannel bad;
    bad.sampler = 5;  // no such sampler
    bad.target_node = 0;
    bad.target_path = "translation";
    return bad;
  }());
  ASSERT_TRUE(LoadLevel(level));

  ASSERT_EQ(scene.clips.size(), 2u);
  EXPECT_EQ(scene.clips[0].name, "Named");
  EXPECT_EQ(scene.clips[1].name, "Animation2");
  // Of its three channels only the translation of Body is usable; the unknown path and the missing
  // target are left out without losing the clip.
  EXPECT_EQ(scene.clips[1].channels.size(), 1u);
  EXPECT_EQ(Clip("Animation1"), nullptr);
  EXPECT_EQ(Clip("Empty"), nullptr);
}

// A cubic-spline key stores three rows, and the import keeps the middle one. For key k that is row
// 3k + 1, so rows 1, 4, 7 and 10 out of the twelve remain.
TEST_F(AnimationImportTest, CubicSplineChannelsKeepTheValueRowOfEachKey) {
  LevelBuilder level;
  const int cube = level.AddMesh({CubePrimitive()});
  const int node = level.AddNode({.name = "Spinner", .mesh = cube});
  std::vector<float> rotation;  // 4 keys x (in tangent, value, out tangent) x 4 floats: element e holds e, e, e, e
  for (int e = 0; e < 12; ++e) rotation.insert(rotation.end(), {float(e), float(e), float(e), float(e)});
  AddAnimation(level, "Spin", {{node, "rotation", "CUBICSPLINE", {0, 1, 2, 3}, rotation, 4}});
  ASSERT_TRUE(LoadLevel(level));
  const AnimationClip* clip = Clip("Spin");
  ASSERT_NE(clip, nullptr);
  const AnimationChannel& c = clip->channels.at(0);
  // The tangents are gone after import, but the keys must still be blended and not held like STEP
  // keys.
  EXPECT_FALSE(c.step) << "a cubic spline is not stepped";
  EXPECT_EQ(c.values, (std::vector<glm::vec4>{{1, 1, 1, 1}, {4, 4, 4, 4}, {7, 7, 7, 7}, {10, 10, 10, 10}}));
}

TEST_F(AnimationImportTest, MorphWeightChannelsCountTheirWeightsPerKey) {
  LevelBuilder level;
  PrimitiveSpec face = QuadPrimitive();
  // Two morph targets, so each key needs two weights; the two zeros given to the mesh are its
  // default weights.
  face.target_positions = {std::vector<glm::vec3>(4, glm::vec3(0, 1, 0)), std::vector<glm::vec3>(4, glm::vec3(1, 0, 0))};
  const int mesh = level.AddMesh({face}, {0.0, 0.0});
  const int node = level.AddNode({.name = "Face", .mesh = mesh});
  // The weight count is not stored in the accessor and follows from the sizes: 6 scalars over 3
  // keys make 2 per key.
  AddAnimation(level, "Smile", {{node, "weights", "LINEAR", {0, 1, 2}, {0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}, 1}});
  // With three rows per key the sum is 12 / (2 * 3) = 2 weights. The value rows start at scalars 2
  // and 8.
  std::vector<float> cubic;  // 2 keys x 3 rows x 2 weights; the value rows are 10, 11 and 40, 41
  for (const float base : {0.0f, 10.0f, 20.0f, 30.0f, 40.0f, 50.0f}) cubic.insert(cubic.end(), {base, base + 1});
  AddAnimation(level, "Frown", {{node, "weights", "CUBICSPLINE", {0, 1}, cubic, 1}});
  ASSERT_TRUE(LoadLevel(level));

  const AnimationChannel& linear = Clip("Smile")->channels.at(0);
  EXPECT_EQ(linear.path, 3);
  EXPECT_EQ(linear.weights_per_key, 2);
  EXPECT_EQ(linear.weights, (std::vector<float>{0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f}));
  // Weights have their own flat list, so the vec4 list stays empty for this path.
  EXPECT_TRUE(linear.values.empty());
  const AnimationChannel& spline = Clip("Frown")->channels.at(0);
  EXPECT_EQ(spline.weights_per_key, 2);
  EXPECT_EQ(spline.weights, (std::vector<float>{10, 11, 40, 41}));
}

// Armature is at depth 0, Arm and Hips at 1, Hand at 2. The channels are listed out of depth order
// on purpose, so taking the first translation channel would fail: in Walk that is the hand at
// index 1, but the armature at index 3 is right.
TEST_F(AnimationImportTest, TheShallowestTranslationChannelIsTheRootChannel) {
  LevelBuilder level;
  const int cube = level.AddMesh({CubePrimitive()});
  const int armature = level.AddNode({.name = "Armature"});
  const int arm = level.AddNode({.name = "Arm", .parent = armature});
  const int hand = level.AddNode({.name = "Hand", .mesh = cube, .parent = arm});
  const int hips = level.AddNode({.name = "Hips", .parent = armature});
  const std::vector<float> t{0, 1};
  const std::vector<float> v{0, 0, 0, 0, 0, 1};
  // Two keys of the identity rotation; glTF stores quaternions as x, y, z, w.
  const std::vector<float> q{0, 0, 0, 1, 0, 0, 0, 1};
  AddAnimation(level, "Walk", {{armature, "rotation", "LINEAR", t, q, 4},
                               {hand, "translation", "LINEAR", t, v, 3},
                               {hips, "translation", "LINEAR", t, v, 3},
                               {armature, "translation", "LINEAR", t, v, 3},
                               {arm, "translation", "LINEAR", t, v, 3}});
  AddAnimation(level, "Wave", {{hand, "translation", "LINEAR", t, v, 3}, {hips, "translation", "LINEAR", t, v, 3}});
  AddAnimation(level, "Turn", {{hand, "rotation", "LINEAR", t, q, 4}});
  ASSERT_TRUE(LoadLevel(level));
  EXPECT_EQ(Clip("Walk")->root_channel, 3) << "the armature root";
  EXPECT_EQ(Clip("Wave")->root_channel, 1) << "hips lie shallower than the hand";
  EXPECT_EQ(Clip("Turn")->root_channel, -1) << "no translation channel";
  // All four nodes are animated by some clip, and each gets a rest pose, including the three that
  // have no mesh.
  for (const char* name : {"Armature", "Arm", "Hand", "Hips"})
    EXPECT_NE(Get<RestPose>(One(name)), nullptr) << name;
}

// One bad entry costs only itself, while unreadable text or a value of the wrong type gives no
// events; the level loads in every case. Clip names are matched with case.
TEST_F(AnimationImportTest, ClipEventsAreSortedAndMalformedOnesSkipped) {
  struct Case {
    const char* label;
    const char* sceneExtras;
    std::vector<std::pair<float, std::string>> expected;
  };
  // In the first case three of seven entries survive. The others have text for a time, one
  // element, three elements, or are no array at all. Equal times are ordered by name, so "dust"
  // comes before "land" at 0.5. The second case passes the same kind of table as a JSON string.
  const Case cases[] = {
      {"object",
       R"({"qs_anim_events": {"Run": [[1.0, "step"], [0.5, "land"], [0.5, "dust"], ["late", 2.0], [3], [1, "a", 2], 7],
                              "Other": [[0.1, "no"]]}})",
       {{0.5f, "dust"}, {0.5f, "land"}, {1.0f, "step"}}},
      {"text", R"({"qs_anim_events": "{\"Run\": [[2, \"b\"], [1, \"a\"]]}"})", {{1.0f, "a"}, {2.0f, "b"}}},
      {"bad text", R"({"qs_anim_events": "{\"Run\": [[2, "})", {}},
      {"not an array", R"({"qs_anim_events": {"Run": {"0.5": "step"}}})", {}},
      {"case differs", R"({"qs_anim_events": {"run": [[1, "step"]]}})", {}},
      {"absent", R"({"qs_other": 1})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    LevelBuilder level;
    const int node = level.AddNode({.name = "Runner"});
    AddAnimation(level, "Run", {{node, "translation", "LINEAR", {0, 1}, {0, 0, 0, 1, 0, 0}, 3}});
    level.SetSceneExtras(c.sceneExtras);
    // Cleared each round so that the check for "event" below sees only the messages of this load.
    log.Clear();
    ASSERT_TRUE(LoadLevel(level));
    // All rounds load into the same scene, so a count of one also shows that a load replaces the
    // clips of the level before it.
    ASSERT_EQ(scene.clips.size(), 1u);
    std::vector<std::pair<float, std::string>> got;
    // Copied into plain pairs so that the whole list, order included, is compared in one check.
    for (const AnimationEvent& e : scene.clips[0].events) got.emplace_back(e.time, e.name);
    EXPECT_EQ(got, c.expected);
    EXPECT_FALSE(log.Contains("event")) << "malformed events are skipped silently";
  }
}

}  // namespace
}  // namespace qs::test
