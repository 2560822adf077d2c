// Animation graph text: parsing the format with its defaults and errors, and loading a graph onto
// a rig (the warnings, clip binding, masks, start states, and the level's loops it stops).
#include "anim/anim_fixture.h"

#include <nlohmann/json.hpp>

#include "anim/AnimGraphDef.h"
#include "support/LogCapture.h"

namespace qs::test {
namespace {

using nlohmann::json;

// Covers the graph parser on its own and then loading onto a rig. Two helpers split the parser
// tests: one expects a refusal and hands back its reason, the other expects success and hands back
// the definition for field checks. The loading tests put an AnimGraph on a node of a small rig,
// call LoadAnimGraph directly or let UpdateAnimGraphs reach it, and then read what was bound, what
// was logged and what the scene still plays.
std::string Reason(const std::string& text) {
  AnimGraphDef def;
  // The marker shows that a refusal writes the reason even when it has nothing to say: the [1, 2]
  // case expects an empty string, which a reason left alone would not give.
  std::string reason = "untouched";
  // json::parse throws on malformed text, so the texts passed here must be valid JSON that is
  // wrong only as a graph. Malformed text is tested through LoadAnimGraph further down.
  EXPECT_FALSE(ParseAnimGraph(json::parse(text), def, &reason)) << text;
  return reason;
}

AnimGraphDef Parse(const std::string& text) {
  AnimGraphDef def;
  std::string reason;
  EXPECT_TRUE(ParseAnimGraph(json::parse(text), def, &reason)) << text << ": " << reason;
  return def;
}

TEST(AnimGraphFormat, ErrorsGiveTheirReasons) {
  // Each row is meant to fail for a single reason, compared word for word. A layer without a name
  // is reported as 'Layer', and an object where the layer list belongs counts as no layers. The
  // blend2d row has a good x but no y, so both axes need a known parameter; the last row names a
  // known parameter and fails only because it has no points.
  struct Case {
    const char* text;
    const char* reason;
  } cases[] = {
      {R"({"params": []})", "no layers"},
      {R"({"layers": {}})", "no layers"},
      {R"({"layers": []})", "no layers"},
      {R"([1, 2])", ""},
      {R"({"layers": [{"name": "Top"}]})", "layer 'Top' has no states"},
      {R"({"layers": [{"states": [{"name": "a"}], "transitions": [{"to": "b"}]}]})",
       "a transition in layer 'Layer' goes from or to a state it doesn't have"},
      {R"({"layers": [{"states": [{"name": "a"}], "transitions": [{"from": "c", "to": "a"}]}]})",
       "a transition in layer 'Layer' goes from or to a state it doesn't have"},
      {R"({"layers": [{"states": [{"name": "a"}], "transitions": [{"to": "a", "conditions": [{"param": "go"}]}]}]})",
       "a condition reads 'go', which isn't one of the graph's parameters"},
      {R"({"layers": [{"states": [{"motion": {"type": "blend", "points": [{"clip": "w"}]}}]}]})",
       "a blend space's parameter isn't one of the graph's"},
      {R"({"params": [{"name": "x"}], "layers": [{"states": [{"motion": {"type": "blend2d", "x": "x", "points": [{}]}}]}]})",
       "a blend space's parameter isn't one of the graph's"},
      {R"({"params": [{"name": "s"}], "layers": [{"states": [{"motion": {"type": "blend", "param": "s"}}]}]})",
       "a blend space has no clips"},
  };
  for (const Case& c : cases) EXPECT_EQ(Reason(c.text), c.reason) << c.text;
}

TEST(AnimGraphFormat, DefaultsDuplicatesAndFallbacks) {
  const AnimGraphDef def = Parse(R"({
    "params": [{"name": "speed", "source": "speed", "default": true}, {"name": "speed", "type": "bool"},
               {"name": ""}, {"name": "go", "type": "trigger", "source": "nowhere", "default": "x"}],
    "layers": [{"blend": "additive", "weight": 3, "start": "b",
                "states": [{"name": "a"}, {"name": "b", "loop": false}, {"name": "b", "speed": 2}],
                "transitions": [{"to": "a", "duration": -1,
                                 "conditions": [{"param": "speed", "op": "~", "value": true}]}]}]})");
  // Four parameters are written and two kept: the second "speed" and the one with an empty name
  // are dropped. For parameters the first of a repeated name wins, which is why the type below is
  // still Float and not Bool.
  ASSERT_EQ(def.params.size(), 2u);
  EXPECT_EQ(def.params[0].type, AnimParamType::Float);
  // A boolean default is read as a number, true as 1. The "x" default of "go" is no number and
  // becomes 0.
  EXPECT_EQ(def.params[0].default_value, 1.0f);
  EXPECT_EQ(def.params[0].source, AnimParamSource::Speed);
  EXPECT_EQ(def.params[1].type, AnimParamType::Trigger);
  // The unknown source "nowhere" is read as Script, so the value is left for a script to set.
  EXPECT_EQ(def.params[1].source, AnimParamSource::Script);
  EXPECT_EQ(def.params[1].default_value, 0.0f);
  const AnimGraphDef::Layer& layer = def.layers[0];
  EXPECT_EQ(layer.name, "Layer");
  EXPECT_TRUE(layer.additive);
  EXPECT_EQ(layer.weight, 3.0f) << "stored unclamped";
  // The states are a (0), b (1) and b (2), so start "b" gives 2, the opposite of the rule for
  // repeated parameters.
  EXPECT_EQ(layer.start, 2) << "a repeated state name means the later state";
  EXPECT_EQ(layer.states[0].motion.type, AnimMotionType::Clip);
  // A state without a motion still gets a clip motion with one point whose clip name is empty, so
  // code that reads points[0] of a clip motion finds an entry.
  ASSERT_EQ(layer.states[0].motion.points.size(), 1u);
  EXPECT_EQ(layer.states[0].motion.points[0].clip, "");
  const AnimGraphDef::Transition& t = layer.transitions[0];
  EXPECT_EQ(t.from, -1);
  // A negative duration is raised to 0, while a missing exit time is stored as -1.
  EXPECT_EQ(t.duration, 0.0f);
  EXPECT_EQ(t.exit_time, -1.0f);
  // The unknown operator "~" is read as Greater, and the condition's value true as 1.
  EXPECT_EQ(t.conditions[0].op, AnimConditionOp::Greater);
  EXPECT_EQ(t.conditions[0].value, 1.0f);
}

TEST(AnimGraphFormat, PointsArePlacedAndSorted) {
  const AnimGraphDef def = Parse(R"({"params": [{"name": "s"}, {"name": "t"}], "layers": [{"states": [
      {"motion": {"type": "blend", "param": "s", "points": [
        {"clip": "c", "pos": 1}, {"clip": "a", "pos": [0]}, {"clip": "b", "pos": [0.5, 7, 9]}]}},
      {"motion": {"type": "blend2d", "x": "s", "y": "t", "points": [
        {"clip": "p", "pos": 0.5}, {"clip": "q", "pos": [0.5]}, {"clip": "r", "pos": [0.5, 0]}, {"clip": "z"},
        {"clip": "w", "pos": "far"}]}}]}]})");
  // The 1D points are written c, a, b at 1, 0 and 0.5 and come out ordered by x. A position may be
  // a number or an array: b takes x 0.5 and y 7 from its array, and the 9 is ignored.
  const auto& blend = def.layers[0].states[0].motion;
  EXPECT_EQ(blend.type, AnimMotionType::Blend1D);
  ASSERT_EQ(blend.points.size(), 3u);
  EXPECT_EQ(blend.points[0].clip, "a");
  EXPECT_EQ(blend.points[1].clip, "b");
  EXPECT_EQ(blend.points[1].y, 7.0f);
  EXPECT_EQ(blend.points[2].clip, "c");
  const auto& plane = def.layers[0].states[1].motion;
  EXPECT_EQ(plane.type, AnimMotionType::Blend2D);
  EXPECT_EQ(plane.y_param, 1);
  // A bare number, a one-element array and a full pair all give (0.5, 0). These points stay in
  // written order: sorted by x, the two at 0 would come before them.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(glm::vec2(plane.points[i].x, plane.points[i].y), glm::vec2(0.5f, 0.0f)) << i;
  EXPECT_EQ(glm::vec2(plane.points[3].x, plane.points[3].y), glm::vec2(0.0f));
  EXPECT_EQ(glm::vec2(plane.points[4].x, plane.points[4].y), glm::vec2(0.0f));
}

TEST(AnimGraphFormat, WrongJsonTypesCountAsMissing) {
  const AnimGraphDef def = Parse(R"({"params": [7, {"name": 3}, {"name": "ok", "type": 1, "source": []}],
    "layers": [{"name": 5, "weight": "heavy", "mask": "Bone", "mask_children": 1,
                "states": [{"name": "a", "speed": "fast", "loop": "no", "motion": "walk"}, 4],
                "transitions": [{"to": "a", "duration": "long", "exit_time": null, "conditions": [{"param": "ok", "op": 8}]}]}]})");
  // The 7 is no object and the name 3 is no string, so only "ok" remains. Its type and source are
  // of the wrong kind too, but they only fall back to defaults and don't cost the parameter its
  // place.
  ASSERT_EQ(def.params.size(), 1u);
  EXPECT_EQ(def.params[0].type, AnimParamType::Float);
  const AnimGraphDef::Layer& layer = def.layers[0];
  EXPECT_EQ(layer.name, "Layer");
  EXPECT_EQ(layer.weight, 1.0f);
  // A mask has to be a list, so the plain string "Bone" leaves it empty. The 1 for mask_children
  // isn't taken as a boolean either, and the default true stays.
  EXPECT_TRUE(layer.mask.empty());
  EXPECT_TRUE(layer.mask_children);
  // The bare 4 still counts as a state, unlike the bare 7 among the parameters, which is dropped.
  ASSERT_EQ(layer.states.size(), 2u);
  EXPECT_EQ(layer.states[0].speed, 1.0f);
  EXPECT_TRUE(layer.states[0].loop);
  EXPECT_EQ(layer.states[0].motion.type, AnimMotionType::Clip);
  // A duration that isn't a number gives the default 0.2, whereas the negative number in the
  // earlier test gives 0.
  EXPECT_EQ(layer.transitions[0].duration, 0.2f);
  EXPECT_EQ(layer.transitions[0].conditions[0].op, AnimConditionOp::Greater);
}

// A rig with a graph on its root: "bend" and "sway" move Bone and Tip.
class GraphLoading : public ::testing::Test {
 protected:
  // The order of these members matters: the rig is built in the scene, so the scene has to be
  // constructed first.
  Scene scene;
  Rig rig = MakeRig(scene, {1, 0, 0});
  LogCapture log;

  AnimGraph& Give(Entity e, const std::string& text) {
    return scene.registry.EmplaceOrReplace<AnimGraph>(e, AnimGraph{text});
  }
};

TEST_F(GraphLoading, ObjectAndStringGiveTheSameGraph) {
  const char* text = R"({"layers": [{"states": [{"name": "a", "motion": {"clip": "bend"}}]}]})";
  AddClip(scene, "bend", {SlideX(rig.bone, 0, 10)});
  // dump() writes the graph without spaces and with sorted keys, so the two nodes get different
  // text with the same meaning.
  AnimGraph& a = Give(rig.root, json::parse(text).dump());
  ASSERT_TRUE(LoadAnimGraph(scene, rig.root, a));
  const Entity other = AddChild(scene, "Other", rig.root);
  AnimGraph& b = Give(other, text);
  ASSERT_TRUE(LoadAnimGraph(scene, other, b));
  // Read from the registry again and not through a, which was taken before the second AnimGraph
  // was added.
  EXPECT_EQ(scene.registry.Get<AnimGraph>(rig.root).definition->layers[0].states[0].name, "a");
  EXPECT_EQ(b.definition->layers[0].states[0].motion.points[0].clip, "bend");
}

TEST_F(GraphLoading, AFailedGraphWarnsOnceAndKeepsThePose) {
  AnimGraph& g = Give(rig.root, R"({"params": []})");
  // Bone rests at x 1, so x 3 would show a reset to the rest pose as well as a sampled clip.
  scene.registry.Get<Transform>(rig.bone).position = {3, 0, 0};
  // The first update tries to load and sets load_tried; the later two must not try again, or the
  // warning would be counted three times.
  for (int i = 0; i < 3; ++i) UpdateAnimGraphs(scene, 0.1f);
  EXPECT_EQ(log.Count("Animation graph on 'Rig' can't be read: no layers"), 1);
  EXPECT_TRUE(g.load_tried);
  EXPECT_EQ(g.definition, nullptr);
  EXPECT_EQ(Local(scene, rig.bone).position, glm::vec3(3, 0, 0));
  // With no definition loaded, the parameter and layer calls still answer, with 0, false and -1.
  EXPECT_EQ(g.GetParam("x"), 0.0f);
  EXPECT_FALSE(g.SetParam("x", 1));
  EXPECT_EQ(g.FindLayer(""), -1);

  AnimGraph& broken = Give(rig.tip, "{not json");
  EXPECT_FALSE(LoadAnimGraph(scene, rig.tip, broken));
  EXPECT_TRUE(log.Has("warn ", "Animation graph on 'Tip' can't be read: "));
}

TEST_F(GraphLoading, BindsTheLastClipOnItsOwnRigAndStopsItsLoops) {
  // The second rig has the same node names, and its "bend" is added after this rig's. Picking the
  // last clip by name alone would therefore bind the wrong rig's clip.
  const Rig other = MakeRig(scene);
  const int32_t mine = AddClip(scene, "bend", {SlideX(rig.bone, 0, 10), SlideX(rig.tip, 0, 1)});
  AddClip(scene, "bend", {SlideX(other.bone, 0, 10)});
  const int32_t once = AddClip(scene, "wave", {SlideX(rig.tip, 0, 2)});
  // The two entries differ in their clip and in the fourth value, true for the loop that binding
  // must stop and false for the one-shot.
  scene.playing.push_back(PlayingClip{mine, 0, 1, true, 1, 1, 0, false});
  scene.playing.push_back(PlayingClip{once, 0, 1, false, 1, 1, 0, false});
  AnimGraph& g = Give(rig.root, R"({"layers": [
      {"name": "Base", "states": [{"name": "a", "motion": {"clip": "bend"}}, {"name": "w", "motion": {"clip": "wave"}},
                                  {"name": "f", "motion": {"clip": "fly"}}]},
      {"name": "Arm", "mask": ["Bone"], "mask_children": false, "start": "w", "states": [{"motion": {"clip": "wave"}}]},
      {"name": "Tree", "mask": ["Bone"], "states": [{"motion": {"clip": "wave"}}]}]})");
  ASSERT_TRUE(LoadAnimGraph(scene, rig.root, g));
  EXPECT_EQ(log.Count("Animation graph on 'Rig': no clip 'fly'"), 1);
  EXPECT_EQ(g.clip_names, (std::vector<std::string>{"bend", "wave", "fly"}));
  // The missing clip keeps its slot with index -1 and an empty channel list, so names, indexes and
  // channel nodes stay in step.
  EXPECT_EQ(g.clip_index, (std::vector<int32_t>{mine, once, -1}));
  // Only nodes moved by the bound clips are listed, each once: "wave" moves Tip again, and the
  // root, which no clip moves, is absent.
  EXPECT_EQ(g.nodes, (std::vector<Entity>{rig.bone, rig.tip}));
  EXPECT_EQ(g.channel_nodes[0], (std::vector<int32_t>{0, 1}));
  EXPECT_TRUE(g.channel_nodes[2].empty());
  EXPECT_EQ(g.rest_pose[0].position, glm::vec3(1, 0, 0));
  EXPECT_TRUE(scene.registry.AllOf<GraphPosed>(rig.tip));
  // A mask holds one weight for each entry of nodes. With mask_children false only Bone is in; the
  // Tree layer leaves it at true, so Tip, a child of Bone, is in as well.
  EXPECT_EQ(g.layers[1].mask, (std::vector<float>{1, 0}));
  EXPECT_EQ(g.layers[2].mask, (std::vector<float>{1, 1}));
  EXPECT_EQ(g.layers[1].current, 0) << "an unknown start is the first state";
  // Entering the start state counts as a change, so three layers give three entries before any
  // update has run.
  ASSERT_EQ(g.state_changes.size(), 3u);
  ASSERT_EQ(scene.playing.size(), 1u);
  EXPECT_EQ(scene.playing[0].clip, once) << "a one-shot the level started keeps playing";
}

}  // namespace
}  // namespace qs::test
