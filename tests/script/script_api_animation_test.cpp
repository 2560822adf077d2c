// The Entity clip, IK and graph members as a script sees them: how the play options are read, the
// IK goals they fill, the graph members over a built definition, and the events the host sends
// (captured by a stand-in for a hosting network).
#include "script_system_fixture.h"

#include "anim/AnimComponents.h"
#include "anim/AnimGraphDef.h"
#include "anim/CharacterIK.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

// Runs short Lua scripts against a small animated scene and checks what the Entity animation
// members leave behind. MakeRig, and AddGraph in the derived fixture, build the scene;
// scripts.Start then runs on_start, and the tests compare the printed lines, the clip, IK,
// animator and graph state in the scene, and the events collected in sent. CaptureEvents has to be
// called before Start, because the members send their events while on_start runs. Printed
// arguments are joined by two blanks, which the expected lines repeat.
class AnimationMembers : public ScriptSystemTest {
 protected:
  // "Rig" (scripted) -> "Bone"; the clip "spin" (1 s) moves the bone, and "other" (2 s) too.
  Entity MakeRig(const std::string& script) {
    rig = AddScripted("Rig", script);
    bone = scene.CreateEntity("Bone");
    // Puts the bone below the rig, so calls on "Rig" have to find clips and graphs that belong to
    // a descendant.
    scene.registry.Emplace<Parent>(bone, rig);
    for (const auto& [name, duration] : {std::pair<const char*, float>{"spin", 1.0f}, {"other", 2.0f}}) {
      AnimationClip clip;
      clip.name = name;
      clip.duration = duration;
      AnimationChannel c;
      c.target = bone;
      c.times = {0, duration};
      c.values = {glm::vec4(0), glm::vec4(1, 0, 0, 0)};
      clip.channels.push_back(c);
      // Both clips get the same two events, in time order, as anim_events lists them.
      clip.events = {{0.25f, "quarter"}, {0.5f, "half"}};
      scene.clips.push_back(clip);
    }
    return rig;
  }
  // Every entity event the host would send, as (entity, event) in order.
  void CaptureEvents() {
    // The sink captures this and copies each event into sent, so the fixture must outlive its use.
    scripts.SetEntityEventSink([this](Entity e, const nlohmann::json& event) { sent.emplace_back(e, event); });
  }
  // Gives the first running entry of that clip name, or null. The pointer goes into scene.playing
  // and holds only until that vector changes.
  const PlayingClip* Playing(const std::string& name) const {
    for (const PlayingClip& p : scene.playing)
      if (scene.clips[size_t(p.clip)].name == name) return &p;
    return nullptr;
  }

  Entity rig = NullEntity;
  Entity bone = NullEntity;
  std::vector<std::pair<Entity, nlohmann::json>> sent;
};

TEST_F(AnimationMembers, PlayOptionsAreReadOnlyAsTheirTypesAllow) {
  struct Case {
    const char* call;
    bool loop;
    float speed;
    float fade;
  };
  // A value of the wrong type leaves the default: loop = 1 is true in Lua but no boolean, so loop
  // stays false. The defaults differ by member: play_animation has no loop and no fade, crossfade
  // loops and fades over 0.3 s.
  const Case cases[] = {
      {"self:play_animation('spin', nil, 2)", false, 1.0f, 0.0f},  // the speed is read only after a boolean
      {"self:play_animation('spin', true, 2)", true, 2.0f, 0.0f},
      {"self:play_animation('spin', {loop = 1, speed = 3, fade = 0.5})", false, 3.0f, 0.5f},
      {"self:play_animation('spin', {loop = true, speed = 'x'})", true, 1.0f, 0.0f},
      {"self:play_animation('spin', 5, 2)", false, 1.0f, 0.0f},
      {"self:crossfade('spin')", true, 1.0f, 0.3f},
      {"self:crossfade('spin', 0.5, false)", false, 1.0f, 0.5f},
      {"play_animation('spin', true, 2)", true, 2.0f, 0.0f},
      {"crossfade('spin')", true, 1.0f, 0.3f},
  };
  for (const Case& c : cases) {
    // MakeRig adds two clips per call, and the entries in scene.playing refer to clips by index,
    // so both lists are emptied together. The log is cleared so that Printed holds one line per
    // case.
    scene.clips.clear();
    scene.playing.clear();
    log.Clear();
    MakeRig(std::string("function on_start(self) print(") + c.call + ") end");
    scripts.Start(context);
    EXPECT_EQ(Printed(), (Lines{"true"})) << c.call;
    const PlayingClip* p = Playing("spin");
    ASSERT_NE(p, nullptr) << c.call;
    EXPECT_EQ(p->loop, c.loop) << c.call;
    EXPECT_FLOAT_EQ(p->speed, c.speed) << c.call;
    // The fade is kept as a rate per second: 0.5 s gives 2, and no fade gives 0 instead of a
    // division by zero.
    EXPECT_FLOAT_EQ(p->fade_rate, c.fade > 0.0f ? 1.0f / c.fade : 0.0f) << c.call;
    // Scripting stops while its entities still exist. They are then destroyed, so the next case's
    // "Rig" and "Bone" are the only ones of their names.
    scripts.Stop();
    scene.registry.Destroy(rig);
    scene.registry.Destroy(bone);
  }
}

TEST_F(AnimationMembers, ClipListsStopsAndTheAnimator) {
  MakeRig(R"(
function on_start(self)
  print(#self:animations(), self:animations()[1], self:animations()[2], #animations())
  print(#find('Bone'):animations(), #find('Nobody'):animations())
  local ev = self:anim_events('spin')
  print(#ev, ev[1].time, ev[1].name, ev[2].name, #self:anim_events('none'))
  print(self:play_animation('spin', true), self:play_animation('nothing'))
  print(self:is_playing('spin'), is_playing('spin'))
  self:stop_animation('spin', 1)
  print(self:is_playing('spin'))
  print(self.auto_animate)
  self.auto_animate = true
  self:animate_character({idle = 'spin', walk = 7, run_speed = 6})
  print(self.auto_animate)
  self.auto_animate = false
  print(self.auto_animate)
end)");
  // Created after the script text is set but before Start, which is early enough because find runs
  // inside on_start. No clip moves this entity, hence its 0 animations.
  scene.CreateEntity("Nobody");
  scripts.Start(context);
  // Unknown clip names give an empty event list and false from play_animation. After the stop with
  // a 1 s fade, is_playing is false at once, although the entry checked below is still there.
  EXPECT_EQ(Printed(), (Lines{"2  spin  other  2", "2  0", "2  0.25  quarter  half  0", "true  false", "true  true",
                              "false", "false", "true", "false"}))
      << (Errors().empty() ? "" : Errors()[0]);
  const PlayingClip* spin = Playing("spin");
  ASSERT_NE(spin, nullptr) << "a stopping clip still shows during its fade";
  EXPECT_FLOAT_EQ(spin->target_weight, 0.0f);
  EXPECT_FLOAT_EQ(spin->fade_rate, 1.0f);
  const CharacterAnimation& animator = scene.registry.Get<CharacterAnimation>(rig);
  EXPECT_EQ(animator.idle_clip, "spin");
  EXPECT_EQ(animator.walk_clip, "") << "not a string";
  // The script's table has no walk_speed, so this is the value that stays when a key is absent.
  EXPECT_FLOAT_EQ(animator.walk_speed, 1.4f);
  EXPECT_FLOAT_EQ(animator.run_speed, 6.0f);
}

TEST_F(AnimationMembers, IkGoalsAsTheMembersFillThem) {
  // The calls cover the target kinds: nil, a point, an entity and, with 5, something that is
  // neither.
  MakeRig(R"(
function on_start(self)
  local other = find('Bone')
  print(self:look_at(nil), self:hand_ik('Right', vec3(1, 2, 3), {weight = 0.5, instant = true}))
  print(self:hand_ik('right', other, {rotate = true, pole = vec3(0, 0, 1)}))
  print(self:ik_chain('Tail', vec3(0, 1, 0), {bones = 40}), self:ik_chain('Tail', other), self:ik_chain('Ear', 5, {}))
  self:full_body_ik({head = vec3(0, 0, 2), iterations = 500, weight = 0.25, instant = true})
end)");
  scripts.Start(context);
  EXPECT_EQ(Printed(), (Lines{"false  true", "true", "true  true  false"})) << (Errors().empty() ? "" : Errors()[0]);
  const CharacterIK& ik = scene.registry.Get<CharacterIK>(rig);
  EXPECT_FALSE(ik.look_target.enabled) << "look_at(nil) switches off but leaves the component";
  const IkTarget& left = ik.hand_targets[0];
  EXPECT_TRUE(left.enabled) << "\"Right\" is not \"right\": the left hand";
  // Traced: (1, 2, 3) becomes x = 1, y = 3, z = -2.
  EXPECT_EQ(left.target_point, glm::vec3(1, 3, -2)) << "script (x, y, z) is engine (x, z, -y)";
  EXPECT_FLOAT_EQ(left.current_weight, 0.5f) << "instant";
  const IkTarget& right = ik.hand_targets[1];
  EXPECT_EQ(right.target_entity, bone);
  EXPECT_TRUE(right.rotate);
  EXPECT_TRUE(right.has_pole);
  EXPECT_EQ(right.pole, glm::vec3(0, 1, 0));
  // Without instant the weight starts at 0, unlike the left hand's, which was set to 0.5 directly.
  EXPECT_FLOAT_EQ(right.current_weight, 0.0f);
  // Two chains in all: "Tail", and "Ear", which is added although its call returned false for the
  // target 5.
  ASSERT_EQ(ik.chains.size(), 2u) << "the second Tail call changes the same chain";
  EXPECT_EQ(ik.chains[0].bone_name, "Tail");
  // 40 is cut to 16, and the second Tail call, which has no options table, leaves that count as it
  // is while it replaces the point with an entity.
  EXPECT_EQ(ik.chains[0].bone_count, 16) << "bones 40";
  EXPECT_EQ(ik.chains[0].target.target_entity, bone);
  EXPECT_EQ(ik.chains[1].bone_count, 2) << "a table without bones gives 2";
  EXPECT_FALSE(ik.chains[1].target.enabled);
  EXPECT_TRUE(ik.full_body_enabled);
  EXPECT_EQ(ik.iterations, 64) << "iterations 500";
  EXPECT_FLOAT_EQ(ik.full_body_current_weight, 0.25f);
  for (size_t i = 0; i < 4; ++i) EXPECT_FALSE(ik.effectors[i].enabled) << "absent effector " << i;
  EXPECT_TRUE(ik.effectors[4].enabled) << "the head";
  EXPECT_EQ(ik.effectors[4].target_point, glm::vec3(0, 2, 0));

  struct Case {
    const char* call;
    int iterations;
    bool on;
  };
  // The cases build on each other, as the bone keeps its component between runs. 0 is raised to 1;
  // 2.5 is no whole number and gives 12, not the 1 left by the case before; false leaves the 7
  // alone and only switches off.
  for (const Case& c : {Case{"{iterations = 0}", 1, true}, Case{"{iterations = 2.5}", 12, true},
                        Case{"{iterations = 7}", 7, true}, Case{"false", 7, false}}) {
    AddFile("fb.lua", std::string("find('Bone'):full_body_ik(") + c.call + ")");
    // A restart is what runs the new file. The rig's on_start runs again as well, but it fills the
    // rig's component and not the bone's, which is read here.
    scripts.Stop();
    scripts.Start(context);
    // Emptied once the file has run, so that the next round doesn't start it again beside its own.
    context.script_files.clear();
    const CharacterIK& now = scene.registry.Get<CharacterIK>(bone);
    EXPECT_EQ(now.iterations, c.iterations) << c.call;
    EXPECT_EQ(now.full_body_enabled, c.on) << c.call;
    if (!c.on)
      for (const IkTarget& effector : now.effectors) EXPECT_FALSE(effector.enabled) << "false switches all five off";
  }
}

// A graph on "Bone", below the scripted "Rig": a float, a bool and a trigger, and two layers.
class GraphMembers : public AnimationMembers {
 protected:
  // With built false the component has no definition, the state a script can meet before the graph
  // is ready. With built true it gets a definition with two layers, of which one is running.
  AnimGraph& AddGraph(bool built) {
    AnimGraph& graph = scene.registry.Emplace<AnimGraph>(bone);
    if (!built) return graph;
    auto def = std::make_shared<AnimGraphDef>();
    def->params = {{"speed", AnimParamType::Float, 0.5f}, {"armed", AnimParamType::Bool, 1.0f},
                   {"jump", AnimParamType::Trigger, 0.0f}};
    AnimGraphDef::Layer base;
    base.name = "Base";
    base.states.resize(2);
    base.states[0].name = "Idle";
    base.states[1].name = "Run";
    // Copied once the states are filled in, so "Arms" has the same Idle and Run as "Base".
    AnimGraphDef::Layer arms = base;
    arms.name = "Arms";
    def->layers = {base, arms};
    graph.definition = def;
    graph.layers.resize(1);  // the second layer is not running yet
    // "spin" is listed twice on purpose for anim_info, which adds the weights up by name: 0.25 +
    // 0.125 = 0.375.
    graph.layers[0].sampled_clips = {{"spin", 0.25f}, {"other", 0.5f}, {"spin", 0.125f}};
    return graph;
  }
};

TEST_F(GraphMembers, BeforeTheDefinitionIsBuiltEveryMemberIsNeutral) {
  MakeRig(R"(
function on_start(self)
  print(self.anim_graph, self:anim_set('speed', 1), self:anim_get('speed'), self:anim_trigger('jump'))
  print('[' .. self:anim_state() .. ']', self:anim_goto('Run'), self:anim_layer_weight('Base', 1), self:anim_info())
  print(find('Nobody').anim_graph, find('Nobody'):anim_get('x'))
end)");
  scene.CreateEntity("Nobody");
  AddGraph(false);
  scripts.Start(context);
  // The enabled flag reads true even without a definition, while changes return false and reads
  // give nil, an empty text or 0.0. An entity with no graph component reads false and nil.
  EXPECT_EQ(Printed(), (Lines{"true  false  nil  false", "[]  false  0.0  nil", "false  nil"}))
      << (Errors().empty() ? "" : Errors()[0]);
}

TEST_F(GraphMembers, ParametersStatesLayersAndTheirHostEvents) {
  MakeRig(R"(
function on_start(self)
  print(self:anim_get('speed'), self:anim_get('armed'), self:anim_get('jump'), self:anim_get('x'))
  print(self:anim_set('speed', true), self:anim_get('speed'), self:anim_set('armed', 'yes'), self:anim_get('armed'))
  print(self:anim_set('x', 1), self:anim_trigger('jump'), self:anim_get('jump'), self:anim_trigger('x'))
  print(self:anim_goto('Run', 0.5), self:anim_state(), self:anim_state('Base'), self:anim_goto('Fly'))
  print(self:anim_goto('Run', 0.5, 'Arms'), self:anim_state('Arms'), self:anim_goto('Run', 0.5, 'Legs'))
  print(self:anim_layer_weight('Arms', 3), self:anim_layer_weight('Arms'), self:anim_layer_weight('Legs', 1))
  local info = self:anim_info()
  print(info.state, info.time, info.blend, info.weight, info.from, info.weights.spin, info.weights.other)
  self.anim_graph = false
  print(self.anim_graph)
end)");
  AnimGraph& graph = AddGraph(true);
  CaptureEvents();
  scripts.Start(context);
  // Values are converted to the parameter's type: true becomes 1.0 for the float, while 'yes' is
  // no boolean and turns the bool off. The four blanks in "true    false" enclose an empty text,
  // the state of "Arms", whose layer isn't running yet. The weight 3 is cut to 1.0.
  EXPECT_EQ(Printed(), (Lines{"0.5  true  false  nil", "true  1.0  true  false", "false  true  true  false",
                              "true  Run  Run  false", "true    false", "1.0  1.0  0.0",
                              "Run  0.0  0.0  1.0  Idle  0.375  0.5", "false"}))
      << (Errors().empty() ? "" : Errors()[0]);
  EXPECT_FALSE(graph.enabled);
  ASSERT_EQ(graph.layers.size(), 2u) << "anim_layer_weight brings the running layers to the definition's";
  EXPECT_FLOAT_EQ(graph.layers[1].weight, 1.0f);

  // Only accepted changes are sent, with the value after conversion: 'yes' as 0.0, the weight 3 as
  // 1.0. The unknown parameter, state and layer names send nothing, and neither does switching
  // anim_graph off. A goto without a layer carries an empty layer name.
  const std::vector<nlohmann::json> events = {
      {{"aset", "speed"}, {"v", 1.0}}, {{"aset", "armed"}, {"v", 0.0}}, {{"atrig", "jump"}},
      {{"agoto", "Run"}, {"fade", 0.5}, {"layer", ""}},
      {{"agoto", "Run"}, {"fade", 0.5}, {"layer", "Arms"}},  // a state of a layer not running yet
      {{"aweight", "Arms"}, {"v", 1.0}}};
  // Stops on a differing count, since the loop indexes both lists with one counter.
  ASSERT_EQ(sent.size(), events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    // The script calls on the rig, but the event names the bone, because that is where the graph
    // component sits.
    EXPECT_EQ(sent[i].first, bone) << "for the graph's holder";
    EXPECT_EQ(sent[i].second, events[i]) << sent[i].second.dump();
  }
}

TEST_F(AnimationMembers, TheHostSendsEachChangeWithItsMembersWhenThePartSays) {
  MakeRig(R"(
function on_start(self)
  self:play_animation('nothing', true, 2)
  self:crossfade('spin')
  self:stop_animation('spin')
  self.auto_animate = true
  self:animate_character({idle = 'spin'})
  self.auto_animate = false
  self:play_montage('nothing')
  self:play_montage('spin', {mask = {'Bone'}, blend_in = 0.1, start = 0.2})
  self:stop_montage()
  self:stop_montage()
  self:foot_ik(true)
  self:look_at(vec3(0, 1, 0))
end)");
  CaptureEvents();
  scripts.Start(context);
  // GoogleTest evaluates the streamed text only when the check fails, so Errors()[0] is read only
  // if there is an error.
  EXPECT_TRUE(Errors().empty()) << Errors()[0];
  // An unknown clip is still sent by play_animation but not by play_montage. Values such as 0.3f
  // keep the float suffix because JSON stores them widened to double, where 0.3f and 0.3 differ.
  // The montage's children, out and speed are defaults, as the script doesn't give them.
  // animate_character, foot_ik and look_at add no event.
  const std::vector<nlohmann::json> events = {
      {{"anim", "nothing"}, {"loop", true}, {"speed", 2.0}, {"fade", 0.0}},  // sent before the clip is looked up
      {{"anim", "spin"}, {"loop", true}, {"speed", 1.0}, {"fade", 0.3f}},
      {{"stop", "spin"}, {"fade", 0.0}},
      {{"auto", false}},  // only once an animator exists
      {{"montage", "spin"}, {"mask", {"Bone"}}, {"children", true}, {"in", 0.1f}, {"out", 0.2f}, {"speed", 1.0},
       {"start", 0.2f}},
      {{"stop_montage", 0.2f}},
      {{"stop_montage", 0.2f}},  // with no montage running as well
  };
  ASSERT_EQ(sent.size(), events.size());
  for (size_t i = 0; i < events.size(); ++i) {
    // Clip events name the entity the script called on, here the rig, even though the clip moves
    // the bone.
    EXPECT_EQ(sent[i].first, rig);
    EXPECT_EQ(sent[i].second, events[i]) << "event " << i << ": " << sent[i].second.dump();
  }
}

}  // namespace
}  // namespace qs::test
