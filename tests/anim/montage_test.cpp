// Montages: their blend weights over a clip, ends and interruptions, events, masks, speed 0, and
// what a cleared scene and vanished entities leave.
#include "anim/anim_fixture.h"

namespace qs::test {
namespace {

// Sets the two blend lengths in seconds and leaves the other options at their defaults.
MontageOptions Blend(float in, float out) {
  MontageOptions o;
  o.blend_in = in;
  o.blend_out = out;
  return o;
}

class Montages : public ::testing::Test {
 protected:
  Scene scene;
  Rig rig = MakeRig(scene, {0, 0, 0});
  // "bow": 1 s, the bone from x 0 to 10 and the tip from x 0 to 5, events at 0 and 0.5.
  int32_t bow = AddClip(scene, "bow", {SlideX(rig.bone, 0, 10), SlideX(rig.tip, 0, 5)},
                        {{0.0f, "begin"}, {0.5f, "middle"}});
  // A second copy of bow's bone channel, sampled by the tests to work out the expected pose
  // without going through the montage.
  AnimationChannel boneChannel = SlideX(rig.bone, 0, 10);

  std::vector<MontageEnd> Ends() const { return scene.montage_ends; }
};

TEST_F(Montages, TheWeightRisesOverTheBlendInAndFallsOverTheBlendOut) {
  ASSERT_EQ(scene.PlayMontage(rig.root, "bow", Blend(0.15f, 0.2f)), 1);
  // Starting a montage gives it no weight yet; the first update does.
  EXPECT_EQ(scene.montages[0].weight, 0.0f);
  struct Step {
    float time;
    float weight;
  };
  // With bow 1 s long, the weight is time / 0.15 while rising and (1 - time) / 0.2 while falling:
  // 0.05 / 0.15 = 1/3 at the start, and 0.1 / 0.2 = 0.5 at 0.9 s.
  const std::vector<Step> steps = {{0.05f, 1.0f / 3.0f}, {0.1f, 2.0f / 3.0f}, {0.15f, 1.0f}, {0.5f, 1.0f},
                                   {0.8f, 1.0f},         {0.9f, 0.5f},        {0.95f, 0.25f}};
  float now = 0.0f;
  for (const Step& s : steps) {
    // The montage blends from whatever pose it finds, so x must be put back before each update, or
    // the last result would be blended again. At 0.05 s this gives 1/3 * 0.5 + 2/3 * 100, about
    // 66.8.
    scene.registry.Get<Transform>(rig.bone).position.x = 100.0f;  // what the clips wrote this frame
    // The table holds absolute times and UpdateMontages takes a step, hence the difference.
    scene.UpdateMontages(s.time - now);
    now = s.time;
    ASSERT_EQ(scene.montages.size(), 1u) << "t " << s.time;
    EXPECT_NEAR(scene.montages[0].weight, s.weight, 1e-4f) << "t " << s.time;
    EXPECT_NEAR(Local(scene, rig.bone).position.x, s.weight * boneChannel.Sample(s.time).x + (1 - s.weight) * 100.0f,
                1e-3f)
        << "t " << s.time;
  }
  EXPECT_TRUE(Ends().empty());
  scene.registry.Get<Transform>(rig.bone).position.x = 100.0f;
  scene.UpdateMontages(0.1f);  // reaches 1 s: ends, and writes no pose on that frame
  EXPECT_TRUE(scene.montages.empty());
  ASSERT_EQ(Ends().size(), 1u);
  EXPECT_EQ(Ends()[0].clip_name, "bow");
  EXPECT_EQ(Ends()[0].entity, rig.root);
  EXPECT_FALSE(Ends()[0].interrupted);
  EXPECT_EQ(Local(scene, rig.bone).position.x, 100.0f);
  EXPECT_EQ(EventNames(scene), std::vector<std::string>{"middle"}) << "an event at the start time never fires";
}

TEST_F(Montages, StartTimesClampIntoTheClip) {
  struct Case {
    float start;
    float time;
    bool endsOnFirstUpdate;
  };
  // A start past the end is cut to the clip's length of 1 s, so the first step of 0.01 s already
  // ends it. The other two are then at 0.01 s and 0.41 s and play on.
  for (const Case& c : {Case{5.0f, 1.0f, true}, Case{-3.0f, 0.0f, false}, Case{0.4f, 0.4f, false}}) {
    Scene s;
    const Rig r = MakeRig(s);
    AddClip(s, "bow", {SlideX(r.bone, 0, 10)});
    MontageOptions o;
    o.start = c.start;
    ASSERT_NE(s.PlayMontage(r.root, "bow", o), 0);
    EXPECT_EQ(s.montages[0].time, c.time) << "start " << c.start;
    s.UpdateMontages(0.01f);
    EXPECT_EQ(s.montage_ends.size(), c.endsOnFirstUpdate ? 1u : 0u) << "start " << c.start;
  }
}

TEST_F(Montages, ANewMontageInterruptsARelatedOneOverItsBlendIn) {
  struct Case {
    float blendIn;
    float fadeLength;  // of the first montage
  };
  // The first montage fades out over the second one's blend-in, not over its own blend-out, which
  // is 0 here. A blend-in of 0 still leaves a fade of 0.001 s.
  for (const Case& c : {Case{0.1f, 0.1f}, Case{0.0f, 0.001f}}) {
    Scene s;
    const Rig r = MakeRig(s);
    AddClip(s, "bow", {SlideX(r.bone, 0, 10)});
    AddClip(s, "nod", {SlideX(r.tip, 0, 10)});
    const int32_t first = s.PlayMontage(r.root, "bow", Blend(0.0f, 0.0f));
    s.UpdateMontages(0.3f);
    ASSERT_EQ(s.montages[0].weight, 1.0f);
    // Started on a node below the first montage's entity: related, so the first stops.
    const int32_t second = s.PlayMontage(r.bone, "nod", Blend(c.blendIn, 0.2f));
    EXPECT_EQ(second, first + 1);
    // PlayMontage itself marks the first one, before any update runs. Until its fade is over it
    // keeps its place at index 0.
    EXPECT_TRUE(s.montages[0].stopping);
    EXPECT_TRUE(s.montages[0].interrupted);
    EXPECT_FLOAT_EQ(s.montages[0].blend_out_length, c.fadeLength);
    ASSERT_NE(s.FindMontage(r.root), nullptr);
    EXPECT_EQ(s.FindMontage(r.root)->id, second) << "a stopping montage is not found";
    s.UpdateMontages(c.fadeLength / 2);
    EXPECT_NEAR(s.montages[0].weight, 0.5f, 1e-3f);
    // The extra 1e-4 s carries the fade past its end despite rounding. By then bow has played only
    // about 0.4 s of its 1 s, so the end comes from the interruption and not from the clip running
    // out.
    s.UpdateMontages(c.fadeLength / 2 + 1e-4f);
    ASSERT_EQ(s.montage_ends.size(), 1u);
    EXPECT_EQ(s.montage_ends[0].clip_name, "bow");
    EXPECT_TRUE(s.montage_ends[0].interrupted);
    ASSERT_EQ(s.montages.size(), 1u);
    EXPECT_EQ(s.montages[0].id, second);
  }
}

TEST_F(Montages, StopWithBlendZeroEndsOnTheNextUpdate) {
  scene.PlayMontage(rig.root, "bow", Blend(0.0f, 0.2f));
  scene.UpdateMontages(0.3f);
  scene.StopMontage(rig.tip, 0.0f);  // a descendant: related
  // FindMontage passes over the montage as soon as it is stopping, although its entry stays in the
  // list.
  EXPECT_EQ(scene.FindMontage(rig.root), nullptr);
  EXPECT_EQ(scene.montages.size(), 1u) << "still there until the next update";
  scene.UpdateMontages(0.016f);
  EXPECT_TRUE(scene.montages.empty());
  ASSERT_EQ(Ends().size(), 1u);
  EXPECT_TRUE(Ends()[0].interrupted);
  // An unrelated entity stops nothing.
  const Entity stranger = scene.CreateEntity("Stranger");
  scene.PlayMontage(rig.root, "bow", MontageOptions{});
  scene.StopMontage(stranger, 0.0f);
  EXPECT_FALSE(scene.montages[0].stopping);
}

TEST_F(Montages, SpeedZeroFiresNothingAndNeverEnds) {
  for (float speed : {0.0f, -1.0f}) {
    Scene s;
    const Rig r = MakeRig(s);
    AddClip(s, "bow", {SlideX(r.bone, 0, 10)}, {{0.0f, "a"}, {0.5f, "b"}, {1.0f, "c"}});
    MontageOptions o;
    o.speed = speed;
    o.start = 0.4f;
    s.PlayMontage(r.root, "bow", o);
    // Ten seconds in all, ten times the clip's length. At speed -1, playing backwards from 0.4 s
    // would have passed the event at 0, so a negative speed does not run the clip in reverse.
    for (int f = 0; f < 200; ++f) s.UpdateMontages(0.05f);
    EXPECT_EQ(s.montages.size(), 1u) << "speed " << speed;
    EXPECT_TRUE(s.anim_events.empty()) << "speed " << speed;
    EXPECT_TRUE(s.montage_ends.empty()) << "speed " << speed;
  }
}

TEST_F(Montages, MasksSelectNodesByNameAndOptionallyTheirChildren) {
  struct Case {
    const char* what;
    std::vector<std::string> names;
    bool children;
    // The mask has one flag for each channel of the clip, in the order the channels were given to
    // AddClip, not one for each node.
    std::vector<bool> mask;  // bone channel, tip channel
  };
  const std::vector<Case> cases = {
      {"no mask", {}, true, {true, true}},
      {"bone and below", {"Bone"}, true, {true, true}},
      {"bone only", {"Bone"}, false, {true, false}},
      {"tip only", {"Tip"}, true, {false, true}},
      {"the entity's own name", {"Rig"}, true, {true, true}},
      {"a node the clip does not animate", {"Nowhere"}, true, {false, false}},
  };
  for (const Case& c : cases) {
    MontageOptions o;
    o.mask = c.names;
    o.children = c.children;
    // Emptying the list directly keeps montages of earlier cases from being interrupted by the
    // next one, and leaves no end records.
    scene.montages.clear();
    scene.PlayMontage(rig.root, "bow", o);
    EXPECT_EQ(scene.montages.back().mask, c.mask) << c.what;
  }
  // Names above the montage's entity select nothing: its entity is the highest node that counts.
  MontageOptions above;
  above.mask = {"Rig"};
  scene.montages.clear();
  scene.PlayMontage(rig.bone, "bow", above);
  // The inner parentheses are needed: the preprocessor would take the comma between the braces for
  // a separator of macro arguments.
  EXPECT_EQ(scene.montages.back().mask, (std::vector<bool>{false, false}));
}

TEST_F(Montages, AMaskSelectingNothingRunsFiresAndEndsButMovesNothing) {
  MontageOptions o = Blend(0.0f, 0.0f);
  o.mask = {"Nowhere"};
  scene.PlayMontage(rig.root, "bow", o);
  // Eleven steps of 0.1 s make 1.1 s, so the clip's end is passed even if the sum of ten falls
  // slightly short of 1 s.
  for (int f = 0; f < 11; ++f) scene.UpdateMontages(0.1f);
  EXPECT_EQ(Local(scene, rig.bone).position.x, 0.0f);
  EXPECT_EQ(Local(scene, rig.tip).position.x, 0.0f);
  EXPECT_EQ(EventNames(scene), std::vector<std::string>{"middle"});
  ASSERT_EQ(Ends().size(), 1u);
  EXPECT_FALSE(Ends()[0].interrupted);
}

TEST_F(Montages, RotationsSlerpFromTheCurrentPoseAndMorphChannelsAreLeftAlone) {
  const glm::quat quarter = glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0));
  AnimationChannel morph;
  morph.target = rig.tip;
  morph.path = 3;
  morph.times = {0, 1};
  morph.weights_per_key = 1;
  // The channel asks for 1 while the node holds 0.25. Blended at weight 0.5 it would become 0.625,
  // so the unchanged 0.25 below shows that the channel was skipped.
  morph.weights = {1, 1};
  scene.registry.Emplace<MorphWeights>(rig.tip, MorphWeights{{0.25f}, {}});
  // Both keys hold the same quarter turn, so the sample is 90 degrees at any time and the angle
  // below depends on the weight alone.
  AddClip(scene, "turn", {Channel(rig.bone, 1, {0, 1}, {Quat(quarter), Quat(quarter)}), morph});
  scene.PlayMontage(rig.root, "turn", Blend(1.0f, 0.0f));
  scene.UpdateMontages(0.5f);  // weight 0.5 from the identity
  EXPECT_NEAR(glm::degrees(glm::angle(Local(scene, rig.bone).rotation)), 45.0f, 0.01f);
  EXPECT_NEAR(glm::length(Local(scene, rig.bone).rotation), 1.0f, 1e-5f);
  EXPECT_EQ(scene.registry.Get<MorphWeights>(rig.tip).weights, std::vector<float>{0.25f});
}

TEST_F(Montages, UnknownClipsGiveIdZeroAndVanishedEntitiesOrClipsEndSilently) {
  const Entity stranger = scene.CreateEntity("Stranger");
  EXPECT_EQ(scene.PlayMontage(rig.root, "nothing", MontageOptions{}), 0);
  EXPECT_EQ(scene.PlayMontage(stranger, "bow", MontageOptions{}), 0) << "bow does not animate the stranger";
  EXPECT_TRUE(scene.montages.empty());
  // A refused montage uses up no id.
  EXPECT_EQ(scene.next_montage, 0);

  const Entity puppet = AddChild(scene, "Puppet", rig.root);
  scene.PlayMontage(puppet, "bow", MontageOptions{});  // the bone's sibling: no channel of bow is at or below it
  EXPECT_TRUE(scene.montages.empty());
  scene.PlayMontage(rig.bone, "bow", MontageOptions{});
  ASSERT_EQ(scene.montages.size(), 1u);
  // The montage loses the entity it was started on. The next update drops it and adds no end
  // record, unlike a stop or an interruption.
  scene.registry.Destroy(rig.bone);
  scene.UpdateMontages(0.1f);
  EXPECT_TRUE(scene.montages.empty());
  EXPECT_TRUE(Ends().empty());
}

TEST_F(Montages, ClearKeepsMontagesQueuesAndTheCounterSoIdsNeverRestart) {
  EXPECT_EQ(scene.PlayMontage(rig.root, "bow", MontageOptions{}), 1);
  // This interrupts the first montage, but with no update in between both are still listed when
  // the scene is cleared.
  EXPECT_EQ(scene.PlayMontage(rig.root, "bow", MontageOptions{}), 2);
  scene.anim_events.push_back({rig.root, "e", "bow"});
  scene.montage_ends.push_back({rig.root, "bow", true});
  scene.Clear();
  EXPECT_EQ(scene.montages.size(), 2u);
  EXPECT_EQ(scene.anim_events.size(), 1u);
  EXPECT_EQ(scene.montage_ends.size(), 1u);
  EXPECT_TRUE(scene.clips.empty());
  scene.UpdateMontages(0.1f);
  EXPECT_TRUE(scene.montages.empty()) << "their entities and clips are gone";
  EXPECT_EQ(scene.montage_ends.size(), 1u) << "and they end without a record";

  const Rig again = MakeRig(scene);
  AddClip(scene, "bow", {SlideX(again.bone, 0, 1)});
  // The counter goes on from 2, so an id kept from before the clear cannot match a montage started
  // after it.
  EXPECT_EQ(scene.PlayMontage(again.root, "bow", MontageOptions{}), 3);
}

// The bound counts the starting entity too, so 63 links up is the farthest ancestor that can be
// found. From chain[69] that is chain[6], and chain[5] is already out of reach.
TEST(AncestorOrSelf, WalksAtMost64EntitiesOfTheChain) {
  Scene scene;
  std::vector<Entity> chain = {scene.CreateEntity("N0")};
  for (int i = 1; i < 70; ++i) chain.push_back(AddChild(scene, "N" + std::to_string(i), chain.back()));
  const Entity deepest = chain.back();  // 69 links below chain[0]
  struct Case {
    const char* what;
    Entity a;
    Entity b;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"self", deepest, deepest, true},
      {"parent", chain[68], deepest, true},
      {"63 links up: the 64th entity", chain[69 - 63], deepest, true},
      {"64 links up: past the bound", chain[69 - 64], deepest, false},
      {"a descendant is no ancestor", deepest, chain[0], false},
      {"null and null", NullEntity, NullEntity, true},
  };
  for (const Case& c : cases) EXPECT_EQ(scene.IsAncestorOrSelf(c.a, c.b), c.expected) << c.what;

  const Entity a = scene.CreateEntity("A");
  const Entity b = AddChild(scene, "B", a);
  // Now a is under b and b under a. The stranger is in neither place, so no match can end the
  // walk.
  scene.registry.Emplace<Parent>(a, b);
  const Entity stranger = scene.CreateEntity("Stranger");
  EXPECT_FALSE(scene.IsAncestorOrSelf(stranger, a)) << "a cycle ends";
  scene.registry.Destroy(chain[30]);
  // chain[29] is 69 - 29 = 40 links above the deepest, well within the bound, so the missing
  // entity at 30 is what makes this false.
  EXPECT_FALSE(scene.IsAncestorOrSelf(chain[29], deepest)) << "the walk stops at a dead link";
}

}  // namespace
}  // namespace qs::test
