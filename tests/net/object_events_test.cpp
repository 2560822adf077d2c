// Object events on a client: every kind the host sends moves the client's copy of a small skinned
// figure the way the host's own call moved the host's, frame by frame, where a third copy that
// missed the last event stands otherwise; events with a field of the wrong type change nothing.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "anim/AnimComponents.h"
#include "anim/AnimGraphDef.h"
#include "anim/AnimationOptions.h"
#include "anim/anim_fixture.h"
#include "net/NetComponents.h"
#include "net/NetworkImpl.h"
#include "physics/ragdoll_fixture.h"
#include "support/LogCapture.h"

namespace qs::test {
namespace {

using Json = nlohmann::json;
// Frame numbers in the cases convert through this step: 60 frames are one second, so a one-second
// clip at speed 1 ends at frame 60, and a case of 90 frames covers 1.5 s.
constexpr float kDt = 1.0f / 60.0f;
// Goes both into the client's hostLevelSeq and into the level field of every event sent by
// ClientStage::Event, so the two agree.
constexpr uint32_t kLevelSeq = 3;

glm::vec4 TurnZ(float degrees) { return Quat(glm::angleAxis(glm::radians(degrees), glm::vec3(0, 0, 1))); }

// The figure's clips: "raise" lifts the left arm by 80 degrees over 1 s and holds it there, "swing"
// swings it up to 60 degrees and back every second, "reach" lifts the right arm, "still" holds
// the head at rest (the graph's idle state).
void AddClips(Scene& scene, const Figure& f) {
  AddClip(scene, "raise", {Channel(f["upper_arm.L"], 1, {0.0f, 1.0f}, {TurnZ(0), TurnZ(-80)})});
  // The arm is at its 60 degree top at 0.5 s, frame 30, and down again at frame 60. The case that
  // stops the clip at frame 40 catches it about 40 degrees up, on the way down, so a stopped arm
  // and a swinging one soon stand apart.
  AddClip(scene, "swing", {Channel(f["upper_arm.L"], 1, {0.0f, 0.5f, 1.0f}, {TurnZ(0), TurnZ(-60), TurnZ(0)})});
  AddClip(scene, "reach", {Channel(f["upper_arm.R"], 1, {0.0f, 1.0f}, {TurnZ(0), TurnZ(70)})});
  // Both keys hold the same rotation and only the head has a channel, so the graph's idle state
  // leaves the arms alone and a hand that moves has been moved by something else.
  AddClip(scene, "still", {Channel(f["Head"], 1, {0.0f, 1.0f}, {TurnZ(0), TurnZ(0)})});
}

// Idle at rest; "lift" above 0.5 raises the arm, the trigger "wave" swings it from any state, and
// the weightless layer "Upper" reaches with the right arm.
const char* kGraph = R"({
  "params": [{"name": "lift"}, {"name": "wave", "type": "trigger"}],
  "layers": [
    {"name": "Base",
     "states": [{"name": "idle", "motion": {"clip": "still"}}, {"name": "up", "motion": {"clip": "raise"}},
                {"name": "waving", "motion": {"clip": "swing"}}],
     "transitions": [{"from": "idle", "to": "up", "duration": 0.1,
                      "conditions": [{"param": "lift", "op": ">", "value": 0.5}]},
                     {"from": "*", "to": "waving", "duration": 0.1,
                      "conditions": [{"param": "wave", "op": "trigger"}]}]},
    {"name": "Upper", "weight": 0, "mask": ["upper_arm.R"],
     "states": [{"name": "hold", "motion": {"clip": "reach"}}]}]})";

// What drives the figure before the first step: nothing, the graph kGraph, or a CharacterAnimation
// whose idle clip is "swing".
enum class Setup { Plain, Graph, Animator };

// One machine's level: the figure on a floor, its clips, and the frame in the application's order.
struct Stage {
  explicit Stage(Setup setup) {
    figure = AddFigure(level.scene, HumanoidBones());
    AddClips(level.scene, figure);
    Registry& registry = level.scene.registry;
    if (setup == Setup::Graph) registry.Emplace<AnimGraph>(figure.armature).source = kGraph;
    if (setup == Setup::Animator) registry.Emplace<CharacterAnimation>(figure.armature).idle_clip = "swing";
    level.Build();
  }
  // The order matters: animation and montages advance first and the world transforms follow, so
  // the physics step sees this frame's pose. Ragdolls update after the step; when that reports a
  // change the transforms are computed again, or At would return positions from before it.
  void Frame() {
    Scene& scene = level.scene;
    level.ragdolls.ResetBonesToRest(scene);
    UpdateCharacterAnimation(scene, kDt);
    UpdateAnimGraphs(scene, kDt);
    scene.UpdateClips(kDt);
    scene.UpdateMontages(kDt);
    scene.UpdateWorldTransforms();
    level.world.Step(kDt, scene, level.input);
    if (level.ragdolls.Update(scene, level.world, kDt)) scene.UpdateWorldTransforms();
  }
  // Reads the world position as of the last transform update, so call it after Frame, or after
  // construction for the starting pose.
  glm::vec3 At(const std::string& bone) { return level.WorldPosition(figure[bone]); }
  Entity Figure() const { return figure.armature; }
  // Dereferences the lookup without a check, so it is for stages built with Setup::Graph only.
  AnimGraph& Graph() { return *FindAnimGraph(level.scene, figure.armature); }

  RagdollLevel level;
  // The method Figure above hides the type of the same name inside this class, so the type needs
  // its namespace here.
  test::Figure figure;
};

// The client's copy: the figure is replicated object 1 and events reach it as "obj" messages.
struct ClientStage : Stage {
  // Puts the client state together by hand instead of joining a session, so events reach
  // HandleMessage directly and in the very frame the test chooses. The pointers refer to the level
  // in the base class, which outlives impl.
  explicit ClientStage(Setup setup) : Stage(setup) {
    level.scene.registry.Emplace<Replicated>(figure.armature, Replicated{1, "Figure", {}, false});
    impl.connected = true;
    impl.localId = 2;
    impl.scene = &level.scene;
    impl.physics = &level.world;
    impl.ragdolls = &level.ragdolls;
    // The id 1 must match the Replicated component above and the id that Event writes, since this
    // map leads from a message's id to the entity.
    impl.replicated[1] = figure.armature;
    impl.hostLevelSeq = kLevelSeq;
  }
  void Event(const Json& ev) { impl.HandleMessage(1, {{"t", "obj"}, {"id", 1}, {"level", kLevelSeq}, {"ev", ev}}); }
  Network::Impl impl;  // after the level: it goes first
};

PlayOptions Options(bool loop, float speed, float fade) {
  PlayOptions options;
  options.loop = loop;
  options.speed = speed;
  options.fade = fade;
  return options;
}

RagdollOptions RagdollBlend(float blend) {
  RagdollOptions options;
  options.blend = blend;
  return options;
}

// At `frame`, the host's own call on its copy and the event it sends for it (none: null).
struct Step {
  int frame = 0;
  // Takes any Stage because the same call is also made on the copy that misses only the last step.
  std::function<void(Stage&)> host;
  Json ev;
};

// The last step of a case is the one under test. Choose a bone which that step moves: the client's
// must stay within the tolerance of the host's, and must at some frame be more than 0.1 m from the
// one on the copy without the step.
struct Case {
  const char* name;
  Setup setup;
  std::vector<Step> steps;
  const char* bone;
  int frames;
  int compareFrom;   // the frames before may differ (a mirrored ragdoll closes on the host's pose)
  float tolerance;   // metres between the host's bone and the client's
};

std::vector<Case> Cases() {
  // The returned function outlives this call, so it captures the options by value; the clip name
  // is kept as a pointer and has to be a string literal.
  auto play = [](const char* clip, PlayOptions options) {
    return [=](Stage& s) { s.level.scene.PlayAnimation(clip, options, s.Figure()); };
  };
  auto ragdoll = [](Stage& s) {
    ASSERT_TRUE(s.level.ragdolls.Start(s.level.scene, s.level.world, s.Figure(), RagdollBlend(0.1f)));
  };
  MontageOptions montage;
  montage.mask = {"upper_arm.L"};
  montage.blend_in = 0.1f;
  montage.blend_out = 0.3f;
  montage.speed = 0.5f;
  montage.start = 0.2f;
  // Repeats the option values set above under the event's own keys, such as "in" for blend_in and
  // "out" for blend_out. Change both together, or the client's arm leaves the host's by more than
  // the 1e-4 the montage cases allow.
  const Json montageEvent = {{"montage", "raise"}, {"mask", {"upper_arm.L"}}, {"children", true}, {"in", 0.1},
                             {"out", 0.3},         {"speed", 0.5},           {"start", 0.2}};
  return {
      {"a clip plays with the host's options", Setup::Plain,
       {{0, play("raise", Options(false, 1.5f, 0.1f)),
         {{"anim", "raise"}, {"loop", false}, {"speed", 1.5}, {"fade", 0.1}}}},
       "hand.L", 90, 0, 1e-4f},
      {"a clip plays at the receiver's defaults", Setup::Plain,
       {{0, play("raise", Options(false, 1.0f, 0.0f)), {{"anim", "raise"}}}}, "hand.L", 90, 0, 1e-4f},
      {"an event with a clip to play and one to stop only plays", Setup::Plain,
       {{0, play("swing", Options(true, 1.0f, 0.0f)), {{"anim", "swing"}, {"stop", "swing"}, {"loop", true}}}},
       "hand.L", 75, 0, 1e-4f},
      {"a playing clip stops", Setup::Plain,
       {{0, play("swing", Options(true, 1.0f, 0.0f)), {{"anim", "swing"}, {"loop", true}}},
        {40, [](Stage& s) { s.level.scene.StopAnimation("swing", 0.2f, s.Figure()); },
         {{"stop", "swing"}, {"fade", 0.2}}}},
       "hand.L", 100, 0, 1e-4f},
      {"a graph parameter moves the graph to its state", Setup::Graph,
       {{10, [](Stage& s) { s.Graph().SetParam("lift", 1.0f); }, {{"aset", "lift"}, {"v", 1.0}}}}, "hand.L", 90, 0,
       1e-4f},
      {"a graph trigger fires its transition", Setup::Graph,
       {{10, [](Stage& s) { s.Graph().Trigger("wave"); }, {{"atrig", "wave"}}}}, "hand.L", 90, 0, 1e-4f},
      {"a graph layer goes to a state", Setup::Graph,
       {{10, [](Stage& s) { s.Graph().GoTo("up", 0.2f, 0); }, {{"agoto", "up"}}}}, "hand.L", 90, 0, 1e-4f},
      {"parameter, trigger and state change of one event apply in that order", Setup::Graph,
       {{10,
         [](Stage& s) {
           // The host makes its calls in the order the client has to apply the keys. That order
           // can't come from the message, because nlohmann::json keeps object keys sorted by name,
           // which puts "agoto" before "aset" and "atrig".
           s.Graph().SetParam("lift", 1.0f);
           s.Graph().Trigger("wave");
           s.Graph().GoTo("up", 0.1f, 0);
         },
         {{"aset", "lift"}, {"v", 1.0}, {"atrig", "wave"}, {"agoto", "up"}, {"fade", 0.1}}}},
       "hand.L", 90, 0, 1e-4f},
      {"a layer weight without a layer name weighs the layer it names", Setup::Graph,
       {{10, [](Stage& s) { s.Graph().layers[1].weight = 1.0f; }, {{"aweight", "Upper"}}}}, "hand.R", 90, 0, 1e-4f},
      {"a montage plays with the host's mask and blends", Setup::Plain,
       {{0, [montage](Stage& s) { s.level.scene.PlayMontage(s.Figure(), "raise", montage); }, montageEvent}}, "hand.L",
       150, 0, 1e-4f},
      {"a montage stops", Setup::Plain,
       {{0, [montage](Stage& s) { s.level.scene.PlayMontage(s.Figure(), "raise", montage); }, montageEvent},
        {60, [](Stage& s) { s.level.scene.StopMontage(s.Figure(), 0.1f); }, {{"stop_montage", 0.1}}}},
       "hand.L", 110, 0, 1e-4f},
      {"automatic animation switched off picks no clip", Setup::Animator,
       {{0,
         [](Stage& s) {
           // This step comes before the first Frame, so the host's figure is switched off before
           // its idle clip is picked, while the copy that misses the step goes on to swing its
           // arm.
           CharacterAnimation& a = s.level.scene.registry.Get<CharacterAnimation>(s.Figure());
           a.auto_animate = false;
           a.current.clear();
         },
         {{"auto", false}}}},
       "hand.L", 60, 0, 1e-4f},
      {"a ragdoll goes limp and lies where the host's lies", Setup::Plain,
       {{0, ragdoll, {{"ragdoll", {{"blend", 0.1}}}}}},
       "Head", 200, 170, 0.03f},
      {"the host's limp poses alone make the copy go limp", Setup::Plain, {{0, ragdoll, nullptr}}, "Head", 200, 170,
       0.03f},
      {"a ragdoll gets up where the host's gets up", Setup::Plain,
       {{0, ragdoll, {{"ragdoll", {{"blend", 0.1}}}}},
        {170, [](Stage& s) { ASSERT_TRUE(s.level.ragdolls.BeginGetUp(s.level.scene, s.Figure(), "raise", 0.3f)); },
         {{"get_up", "raise"}, {"blend", 0.3}}}},
       "Head", 260, 240, 0.03f},
  };
}

// Runs three copies side by side: the host takes the calls, the client takes only the events, and
// the third takes all calls but the last. Two measures guard each other: closeness to the host
// alone would also pass for an event with no visible effect, so the client must stand apart from
// the third copy too.
TEST(NetObjectEvents, EveryEventMovesTheClientsCopyAsTheHostsCallMovedTheHosts) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    Stage host(c.setup), missed(c.setup);  // `missed` gets every step but the last
    ClientStage client(c.setup);
    float apart = 0.0f, differs = 0.0f;
    for (int frame = 0; frame < c.frames; ++frame) {
      for (size_t i = 0; i < c.steps.size(); ++i) {
        const Step& step = c.steps[i];
        // A step applies before the Frame of the same number, on the host and the client alike, so
        // both animate it from the same frame on.
        if (step.frame != frame) continue;
        step.host(host);
        // With a single step this copy gets nothing. With two, as in the stop case, it starts the
        // clip at frame 0 but is never told to stop at frame 40.
        if (i + 1 < c.steps.size()) step.host(missed);
        // A null event leaves the client with nothing but the ragdoll_pose events below, which is
        // how the case of the limp poses alone works.
        if (!step.ev.is_null()) client.Event(step.ev);
        // Asked before the client's next Frame, so the event itself has to make the figure limp.
        // On a null event contains returns false and the check is skipped.
        if (step.ev.contains("ragdoll")) EXPECT_EQ(client.level.ragdolls.State(client.Figure()), 1) << "limp at once";
      }
      for (Stage* s : {&host, &missed, static_cast<Stage*>(&client)}) s->Frame();
      // The host's upkeep mirrors a limp ragdoll's pose.
      Json pose;
      // Sent after all copies have run the frame, so the client has the host's pose for its next
      // frame at the earliest. The ragdoll cases allow for this with a late compareFrom and a
      // tolerance of 3 cm.
      if (host.level.ragdolls.WritePose(host.level.scene, host.Figure(), pose)) client.Event({{"ragdoll_pose", pose}});
      // Keeps the worst frame, not the last one: with compareFrom 170 and 200 frames, each of the
      // final 30 frames has to be close.
      if (frame >= c.compareFrom) apart = std::max(apart, glm::length(client.At(c.bone) - host.At(c.bone)));
      // Counts from frame 0 whatever compareFrom is, as one clearly different frame is enough.
      differs = std::max(differs, glm::length(client.At(c.bone) - missed.At(c.bone)));
    }
    EXPECT_LT(apart, c.tolerance) << "the client's " << c.bone << " strays from the host's";
    EXPECT_GT(differs, 0.1f) << "the event changed nothing a player sees";
  }
}

TEST(NetObjectEvents, AnEventWithAMistypedFieldChangesNothing) {
  LogCapture log;
  // Most of these pair a usable key with one bad field, such as a valid clip with a text speed.
  // The usable part must not take effect either, so the fields have to be checked before anything
  // is applied.
  const Json events[] = {
      {{"anim", "raise"}, {"speed", "fast"}},
      {{"anim", 7}},
      {{"aset", "lift"}, {"v", true}},
      {{"agoto", "up"}, {"layer", 1}},
      {{"montage", "raise"}, {"mask", {"upper_arm.L", 3}}},
      {{"ragdoll", 0.1}},
      {{"ragdoll", {{"blend", "slow"}}}},
      {{"get_up", "raise"}, {"blend", nullptr}},
      {{"auto", "off"}},
  };
  for (const Json& ev : events) {
    SCOPED_TRACE(ev.dump());
    // A fresh client for each event, so that nothing carries over from the one before.
    ClientStage client(Setup::Graph);
    const glm::vec3 rest = client.At("hand.L");
    client.Event(ev);
    // One second is long enough for "raise" to lift the arm its full 80 degrees, had the event
    // played it or set "lift".
    for (int frame = 0; frame < 60; ++frame) client.Frame();
    EXPECT_LT(glm::length(client.At("hand.L") - rest), 1e-4f);
    EXPECT_EQ(client.level.ragdolls.State(client.Figure()), 0);
  }
  EXPECT_TRUE(
      log.Contains("Multiplayer: dropped a packet from player 1: an object event has a field of the wrong type"));
}

TEST(NetObjectEvents, AnEventsBreakIsHeldToTheReachAndItsForceBounded) {
  // Each value fits in a float, whose largest is about 3.4e38, but its square does not: 1e30
  // squared is 1e60, so a single-precision squared distance becomes infinite.
  for (const double extreme : {3.3e38, -3.3e38, 1e30, -1e30}) {
    ClientStage client(Setup::Plain);
    client.Event({{"break", {extreme, 1.0, 0.0}}});
    EXPECT_TRUE(client.impl.breakRequests.empty()) << extreme << ": a break far away";
    // The same break within reach is accepted, and only its force is extreme. Negative values test
    // the lower bound of 0, positive ones the upper bound of 10000.
    client.Event({{"break", {0.0, 1.0, 0.0}}, {"force", extreme}});
    // Exactly one request also shows that the far break added none, and makes the index below
    // valid.
    ASSERT_EQ(client.impl.breakRequests.size(), 1u);
    EXPECT_GE(client.impl.breakRequests[0].force, 0.0f);
    EXPECT_LE(client.impl.breakRequests[0].force, 10000.0f) << "as a client's request is held";
  }
}

TEST(NetObjectEvents, WithoutARagdollSystemARagdollEventFallsThroughToTheLaterKeys) {
  ClientStage client(Setup::Plain);
  // Only the network's pointer is cleared; the level keeps its ragdoll system, so Frame still runs
  // it and State can still be asked below.
  client.impl.ragdolls = nullptr;
  client.Event({{"ragdoll", {{"blend", 0.1}}}, {"break", {0.0, 1.0, 0.0}}, {"force", 50.0}});
  client.Frame();
  EXPECT_EQ(client.level.ragdolls.State(client.Figure()), 0);
  ASSERT_EQ(client.impl.breakRequests.size(), 1u);
  EXPECT_EQ(client.impl.breakRequests[0].entity, client.Figure());
  EXPECT_FLOAT_EQ(client.impl.breakRequests[0].force, 50.0f);
}

}  // namespace
}  // namespace qs::test
