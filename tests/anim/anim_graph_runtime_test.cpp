// The animation graph runtime: blend-space weights, cross-fades and cuts into them, conditions and
// triggers, motion parameters, state times, layer composition, events and the graph lookup.
#include "anim/anim_fixture.h"

#include <cmath>

#include "anim/AnimGraphDef.h"

namespace qs::test {
namespace {

// Steps graphs by hand and reads the result from numbers small enough to work out on paper. The
// first test calls BlendSpaceWeights directly on motions built in code. The others load a graph
// from text onto a rig, set parameters or triggers, call UpdateAnimGraphs with a chosen time step
// and check the layer state or Bone's x. Since the clips hold Bone at fixed places, that x tells
// how much of each clip is in the pose.
AnimGraphDef::Motion Blend(AnimMotionType type, std::vector<AnimGraphDef::BlendPoint> points) {
  AnimGraphDef::Motion m;
  m.type = type;
  m.x_param = 0;
  m.y_param = type == AnimMotionType::Blend2D ? 1 : -1;
  m.points = std::move(points);
  return m;
}

TEST(BlendSpaceWeights, OneAndTwoDimensions) {
  // Only the values are filled in; the weights need no loaded definition.
  AnimGraph graph;
  const auto line = Blend(AnimMotionType::Blend1D, {{"a", 0, 0}, {"b", 1, 0}, {"c", 3, 0}});
  // The points lie at 0, 1 and 3. A value of 2 is halfway between b and c, 0.25 is a quarter of
  // the way from a to b, and -1 and 5 lie outside, where the nearest end takes all the weight.
  struct Case {
    float p;
    std::vector<float> weights;
  } cases[] = {{2, {0, 0.5f, 0.5f}}, {-1, {1, 0, 0}}, {5, {0, 0, 1}}, {0.25f, {0.75f, 0.25f, 0}}};
  // One vector serves all the calls, so each must replace what the last one left; the comparison
  // covers its length too.
  std::vector<float> w;
  for (const Case& c : cases) {
    graph.values = {c.p};
    BlendSpaceWeights(line, graph, w);
    EXPECT_EQ(w, c.weights) << c.p;
  }
  const auto plane = Blend(AnimMotionType::Blend2D, {{"a", 0, 0}, {"b", 1, 0}, {"c", 0, 1}});
  // Right on a point, that point takes the whole weight.
  graph.values = {1, 0};
  BlendSpaceWeights(plane, graph, w);
  EXPECT_EQ(w, (std::vector<float>{0, 1, 0}));
  // The expected numbers match gradient-band weighting. Each point scores 1 less the share of the
  // way toward another point, taking the smallest: a gets 0.75, b and c 0.25 each. Divided by
  // their sum 1.25, that is 0.6, 0.2 and 0.2.
  graph.values = {0.25f, 0.25f};
  BlendSpaceWeights(plane, graph, w);
  ASSERT_EQ(w.size(), 3u);
  EXPECT_NEAR(w[0], 0.6f, 1e-6f);
  EXPECT_NEAR(w[1], 0.2f, 1e-6f);
  EXPECT_NEAR(w[2], 0.2f, 1e-6f);
}

// A rig whose root carries a graph; clips hold Bone at one x (a at 0, b at 10, c at 20, d slides).
class GraphRun : public ::testing::Test {
 protected:
  Scene scene;
  // Bone rests at 0 here, which the additive test relies on. The scene must come before the rig,
  // and the rig before the clips that target its bone.
  Rig rig = MakeRig(scene, {0, 0, 0});
  int32_t a = AddClip(scene, "a", {SlideX(rig.bone, 0, 0)}, {{0.0f, "a0"}, {0.5f, "a-half"}});
  int32_t b = AddClip(scene, "b", {SlideX(rig.bone, 10, 10)});
  int32_t c = AddClip(scene, "c", {SlideX(rig.bone, 20, 20)});
  int32_t longer = AddClip(scene, "long", {SlideX(rig.bone, 0, 0, 2.0f)});

  // EmplaceOrReplace lets a test load over an earlier graph. Loading binds the clips, but Bone is
  // posed only by the next update.
  AnimGraph& Load(const std::string& text) {
    AnimGraph& g = scene.registry.EmplaceOrReplace<AnimGraph>(rig.root, AnimGraph{text});
    EXPECT_TRUE(LoadAnimGraph(scene, rig.root, g));
    return g;
  }
  AnimGraph& Graph() { return scene.registry.Get<AnimGraph>(rig.root); }
  float BoneX() { return Local(scene, rig.bone).position.x; }
};

// The second transition has no "from", so it leaves from any state. Both parameters are plain
// floats, yet they work with Trigger() and the "trigger" operator.
constexpr const char* kThreeStates = R"({"params": [{"name": "go"}, {"name": "cut"}],
  "layers": [{"name": "Base", "states": [{"name": "a", "motion": {"clip": "a"}}, {"name": "b", "motion": {"clip": "b"}},
                                         {"name": "c", "motion": {"clip": "c"}}],
              "transitions": [{"from": "a", "to": "b", "duration": 0.2, "conditions": [{"param": "go", "op": "trigger"}]},
                              {"to": "c", "duration": 0.2, "conditions": [{"param": "cut", "op": "trigger"}]}]}]})";

TEST_F(GraphRun, CrossFadeFollowsTheSmoothstepAndACutFadesFromTheMixedPose) {
  AnimGraph& g = Load(kThreeStates);
  UpdateAnimGraphs(scene, 0.05f);
  EXPECT_EQ(BoneX(), 0.0f);
  g.Trigger("go");
  // Each step of 0.05 s is a quarter of the 0.2 s fade. Smoothstep 3t² - 2t³ at t = 0.25 is 0.1875
  // - 0.03125 = 0.15625, and Bone goes from 0 to 10, so it stands at 1.5625 after the first step.
  const float steps[] = {0.15625f, 0.5f, 0.84375f, 1.0f};
  for (float s : steps) {
    UpdateAnimGraphs(scene, 0.05f);
    EXPECT_NEAR(BoneX(), 10.0f * s, 1e-4f) << s;
  }
  EXPECT_EQ(g.GetParam("go"), 0.0f) << "a trigger tested with \"trigger\" is consumed";

  // A fade of 0 cuts straight back to a, so the second fade starts from x 0. Two steps then bring
  // it halfway, to 5.
  g.GoTo("a", 0.0f, 0);
  UpdateAnimGraphs(scene, 0.05f);
  g.Trigger("go");
  UpdateAnimGraphs(scene, 0.05f);
  UpdateAnimGraphs(scene, 0.05f);
  ASSERT_NEAR(BoneX(), 5.0f, 1e-4f);
  g.Trigger("cut");
  UpdateAnimGraphs(scene, 0.05f);
  // The new fade starts from the pose as it was shown and not from a state, so there is no
  // previous state to sample. From 5 toward c's 20, the first step gives 5 + 15 × 0.15625 = 7.34.
  EXPECT_EQ(g.layers[0].previous, -1);
  EXPECT_NEAR(BoneX(), 5.0f + 15.0f * 0.15625f, 1e-4f) << "from the shown pose, not from a or b alone";
}

TEST_F(GraphRun, ConditionsAndTriggers) {
  AnimGraph& g = Load(R"({"params": [{"name": "p"}, {"name": "t", "type": "trigger"}, {"name": "u", "type": "trigger"}, {"name": "q"}],
    "layers": [{"states": [{"name": "a", "motion": {"clip": "a"}}, {"name": "b", "motion": {"clip": "b"}}],
      "transitions": [{"from": "a", "to": "b", "duration": 0, "conditions": [{"param": "p", "op": "==", "value": 0.5}]},
                      {"from": "a", "to": "b", "duration": 0, "conditions": [{"param": "u", "op": "true"}]},
                      {"from": "b", "to": "a", "duration": 0, "conditions": [{"param": "t", "op": "trigger"}]},
                      {"to": "b", "duration": 0, "conditions": [{"param": "q", "op": ">"}]}]}]})");
  UpdateAnimGraphs(scene, 0.05f);
  // Drops the entry for the start state, so the count below covers only the move to b.
  g.state_changes.clear();
  // The two values bracket the tolerance of "==": a difference of 0.0001 is too much, 0.00009 is
  // still equal.
  g.SetParam("p", 0.5001f);
  UpdateAnimGraphs(scene, 0.05f);
  EXPECT_EQ(g.layers[0].current, 0) << "0.5001 is not == 0.5";
  g.SetParam("p", 0.50009f);
  UpdateAnimGraphs(scene, 0.05f);
  EXPECT_EQ(g.layers[0].current, 1);
  EXPECT_EQ(BoneX(), 10.0f);
  // A condition without a value compares with 0, so q = 1 makes the transition from any state to b
  // true while b is already current.
  g.SetParam("q", 1);
  UpdateAnimGraphs(scene, 0.05f);
  EXPECT_EQ(g.state_changes.size(), 1u) << "\"*\" never re-enters the current state";

  // Both must go back to 0. Otherwise a would return to b by itself, and the last check couldn't
  // show that u caused it.
  g.SetParam("p", 0);
  g.SetParam("q", 0);
  g.Trigger("t");
  UpdateAnimGraphs(scene, 0.05f);
  EXPECT_EQ(g.layers[0].current, 0);
  EXPECT_EQ(g.GetParam("t"), 0.0f);
  g.Trigger("u");
  UpdateAnimGraphs(scene, 0.05f);
  EXPECT_EQ(g.layers[0].current, 1);
  EXPECT_EQ(g.GetParam("u"), 1.0f) << "a trigger tested with \"true\" stays set";
}

TEST_F(GraphRun, ZeroTimeStepChangesNothing) {
  AnimGraph& g = Load(kThreeStates);
  // Clip a would put Bone at 0, so 7 surviving shows that nothing was sampled.
  scene.registry.Get<Transform>(rig.bone).position = {7, 0, 0};
  UpdateAnimGraphs(scene, 0.0f);
  UpdateAnimGraphs(scene, -1.0f);
  EXPECT_EQ(BoneX(), 7.0f);
  EXPECT_FALSE(g.has_motion_sample);
}

TEST_F(GraphRun, MotionSourcesSpeedAndTurnAcrossTheWrap) {
  AnimGraph& g = Load(R"({"params": [{"name": "speed", "source": "speed"}, {"name": "turn", "source": "turn"},
    {"name": "fwd", "source": "forward"}], "layers": [{"states": [{"motion": {"clip": "a"}}]}]})");
  Transform& root = scene.registry.Get<Transform>(rig.root);
  const float dt = 1.0f / 60.0f;
  // The heading begins at 3.0, just short of pi, so the wrap comes within the first few frames.
  float angle = -3.0f;  // the heading is minus the turn about +Y, so it grows past +pi and wraps
  root.rotation = glm::angleAxis(angle, glm::vec3(0, 1, 0));
  UpdateAnimGraphs(scene, dt);
  angle -= 0.1f;
  root.rotation = glm::angleAxis(angle, glm::vec3(0, 1, 0));
  UpdateAnimGraphs(scene, dt);
  // The first update only records a heading. The second sees 0.1 radians in 1/60 s, which is
  // 343.77 degrees a second, and the smoothed rate takes 0.1333 of it, about 45.8.
  EXPECT_NEAR(g.turn_rate, 343.77468f * 0.13333f, 0.05f);
  // 200 frames turn the root by 20 radians and cross the wrap four times. Read without wrapping,
  // each crossing would look like nearly a full turn the other way and pull the rate down.
  for (int i = 0; i < 200; ++i) {
    angle -= 0.1f;
    root.rotation = glm::angleAxis(angle, glm::vec3(0, 1, 0));
    UpdateAnimGraphs(scene, dt);
    ASSERT_GT(g.turn_rate, 0.0f) << "the wrap at +-pi is a small turn, frame " << i;
  }
  EXPECT_NEAR(g.GetParam("turn"), 343.77468f, 0.1f);

  root.rotation = glm::quat(1, 0, 0, 0);
  // Four seconds at a steady speed let the smoothing settle, so the values can be compared closely
  // with 3.
  for (int i = 0; i < 240; ++i) {
    root.position.z -= 3.0f * dt;  // facing -z: forward
    UpdateAnimGraphs(scene, dt);
  }
  EXPECT_NEAR(g.GetParam("speed"), 3.0f, 0.01f);
  EXPECT_NEAR(g.GetParam("fwd"), 3.0f, 0.01f);
  // Taken as motion, 100 units in one frame would be 6000 units a second.
  root.position.x += 100.0f;  // a teleport keeps last frame's velocity
  UpdateAnimGraphs(scene, dt);
  EXPECT_NEAR(g.GetParam("speed"), 3.0f, 0.01f);
}

TEST_F(GraphRun, BlendSpaceTimeRunsAtTheWeightedClipLength) {
  AnimGraph& g = Load(R"({"params": [{"name": "s"}], "layers": [{"states": [{"motion": {"type": "blend", "param": "s",
    "points": [{"clip": "a", "pos": 0}, {"clip": "long", "pos": 1}]}}]}]})");
  g.SetParam("s", 0.5f);
  UpdateAnimGraphs(scene, 0.15f);
  // At equal weights the length is 0.5 × 1 + 0.5 × 2 = 1.5 s. The layer's time is a share of that
  // length, so 0.15 s advances it by 0.1.
  EXPECT_NEAR(g.layers[0].time, 0.1f, 1e-6f);
  ASSERT_EQ(g.layers[0].sampled_clips.size(), 2u);
  EXPECT_EQ(g.layers[0].sampled_clips[1].clip, "long");
  EXPECT_EQ(g.layers[0].sampled_clips[1].weight, 0.5f);
}

TEST_F(GraphRun, AdditiveRestChangesNothingAndOverrideAtHalfLandsHalfway) {
  // This clip holds Bone and Tip at 0, which is where both rest, so its difference from the rest
  // pose is zero.
  AddClip(scene, "rest", {SlideX(rig.bone, 0, 0), Channel(rig.tip, 0, {0, 1}, {glm::vec4(0), glm::vec4(0)})});
  AnimGraph& g = Load(R"({"layers": [
    {"states": [{"motion": {"clip": "b"}}]},
    {"blend": "additive", "states": [{"motion": {"clip": "rest"}}]},
    {"weight": 0.5, "states": [{"motion": {"clip": "c"}}]}]})");
  UpdateAnimGraphs(scene, 0.1f);
  // The layers apply in order: b gives 10, the additive layer adds 0, and the last goes half of
  // the way from 10 to 20.
  EXPECT_NEAR(BoneX(), 15.0f, 1e-4f);
  g.layers[2].weight = 0;
  UpdateAnimGraphs(scene, 0.1f);
  EXPECT_NEAR(BoneX(), 10.0f, 1e-4f) << "an additive layer at its rest pose adds nothing";
}

TEST_F(GraphRun, OnlyHeavyLayersFireEvents) {
  AnimGraph& g = Load(R"({"layers": [{"weight": 0, "states": [{"loop": false, "motion": {"clip": "a"}}]},
                                     {"weight": 0.4, "states": [{"motion": {"clip": "a"}}]}]})");
  // The step of 0.6 s passes both events of a, at 0 and 0.5. Layer 1 plays the same clip at weight
  // 0.4, so if it fired too, there would be four names.
  UpdateAnimGraphs(scene, 0.6f);
  EXPECT_EQ(EventNames(scene), (std::vector<std::string>{"a0", "a-half"})) << "the first layer, whatever its weight";
  scene.anim_events.clear();
  // A weight of exactly 0.5 is enough to fire.
  g.layers[1].weight = 0.5f;
  // The state has no name, so the empty name finds it, and the goto restarts it ahead of both
  // events. Layer 0 doesn't loop and runs from 0.6 to its end without meeting another event; if it
  // looped, it would pass a0 again.
  ASSERT_TRUE(g.GoTo("", 0, 1));
  UpdateAnimGraphs(scene, 0.6f);
  EXPECT_EQ(EventNames(scene), (std::vector<std::string>{"a0", "a-half"})) << "layer 1 from its new start";
}

TEST_F(GraphRun, FindAnimGraphSearchesDownward) {
  Load(kThreeStates);
  const Entity top = scene.CreateEntity("Top");
  // Top carries no graph itself, so the search has to go down to its child, and found gives the
  // node that holds the graph.
  scene.registry.Emplace<Parent>(rig.root, top);
  Entity found = NullEntity;
  EXPECT_EQ(FindAnimGraph(scene, top, &found), &Graph());
  EXPECT_EQ(found, rig.root);
  // Tip lies below the node with the graph, and the search doesn't climb to parents.
  EXPECT_EQ(FindAnimGraph(scene, rig.tip), nullptr);
  EXPECT_EQ(FindAnimGraph(scene, NullEntity), nullptr);
}

}  // namespace
}  // namespace qs::test
