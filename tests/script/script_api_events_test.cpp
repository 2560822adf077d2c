// Game events fed to the host as the frame loop feeds them: triggers and interaction to the
// entity's own script, animation events up the parent chain, every-script events, and what a
// failing hook does to its script.
#include "script_system_fixture.h"

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

// Builds the event by hand, so the tests can send enter and exit in a chosen order without running
// a physics simulation.
PhysicsWorld::SensorEvent Overlap(Entity sensor, Entity other, bool entered) {
  PhysicsWorld::SensorEvent event;
  event.sensor = sensor;
  event.other = other;
  event.entered = entered;
  return event;
}

TEST_F(ScriptSystemTest, TriggerEventsReachTheTriggersOwnScript) {
  const Entity pad = AddScripted("pad",
                                 "function on_trigger_enter(self, other) print('enter', self.name, other.name) end\n"
                                 "function on_trigger_exit(self, other) print('exit', self.name, other.name) end");
  const Entity bare = scene.CreateEntity("bare");
  const Entity ball = scene.CreateEntity("ball");
  scripts.OnTrigger(Overlap(pad, ball, true));  // dropped while scripting is stopped
  scripts.Start(context);
  scripts.OnTrigger(Overlap(pad, ball, true));
  // A sensor without a script is passed over quietly: nothing is printed and no error is logged.
  scripts.OnTrigger(Overlap(bare, ball, true));
  scripts.OnTrigger(Overlap(pad, ball, false));
  EXPECT_EQ(Printed(), (Lines{"enter  pad  ball", "exit  pad  ball"}));
  EXPECT_TRUE(Errors().empty());
}

TEST_F(ScriptSystemTest, AFailingTriggerHookIsReportedOnceAndSilencesItsScript) {
  const Entity pad = AddScripted("pad",
                                 "function on_trigger_enter() error('bad pad') end\n"
                                 "function on_update() print('update') end\n"
                                 "function on_interact() print('used') end");
  const Entity ball = scene.CreateEntity("ball");
  scripts.Start(context);
  scripts.OnTrigger(Overlap(pad, ball, true));
  // The second overlap proves the silence: the first error switches the script off, so the hook is
  // not run again and there is still one error. Interact and the frame then try the two other
  // hooks.
  scripts.OnTrigger(Overlap(pad, ball, true));
  scripts.Interact(pad);
  Frame();
  EXPECT_EQ(Errors().size(), 1u);
  EXPECT_TRUE(Printed().empty()) << "neither on_update nor another hook runs again";
  // A silenced script no longer offers interaction, although it defines on_interact. The prompt
  // pointer may be null when only the answer is wanted.
  EXPECT_FALSE(scripts.Interactable(pad, nullptr));
}

TEST_F(ScriptSystemTest, InteractionPromptsAndTheUseAction) {
  const Entity door = AddScripted("door",
                                  "prompt = 'Open'\n"
                                  "function on_interact(self, player) print('open', tostring(player)) self:destroy() end");
  // The prompt is read from a global of the entity's script. A script without on_interact, like
  // the rock's, can't be used at all.
  const Entity lever = AddScripted("lever", "prompt = 5 function on_interact() end");
  const Entity rock = AddScripted("rock", "function on_update() end");
  scripts.Start(context);
  std::string prompt;
  EXPECT_TRUE(scripts.Interactable(door, &prompt));
  EXPECT_EQ(prompt, "Open");
  EXPECT_TRUE(scripts.Interactable(lever, &prompt));
  EXPECT_EQ(prompt, "Use") << "a prompt that is not a string reads Use";
  EXPECT_FALSE(scripts.Interactable(rock, &prompt));
  scripts.Interact(door);
  EXPECT_EQ(Printed(), Lines{"open  nil"}) << "no player in this level";
  // This differs from a destroy asked for in on_update, which waits until that update ends.
  EXPECT_FALSE(scene.registry.Valid(door)) << "destroys asked for inside on_interact run before Interact returns";
}

TEST_F(ScriptSystemTest, AnimationEventsClimbToTheNearestScriptThatListens) {
  const Entity body = AddScripted("body",
                                  "function on_anim_event(self, event, clip) print('event', self.name, event, clip) end\n"
                                  "function on_anim_state(self, state, layer) print('state', self.name, state, layer) end\n"
                                  "function on_montage_end(self, clip, stopped) print('montage', self.name, clip, stopped) end");
  const Entity arm = AddScripted("arm", "function on_update() end");
  const Entity hand = scene.CreateEntity("hand");
  scene.registry.Emplace<Parent>(arm, Parent{body});
  scene.registry.Emplace<Parent>(hand, Parent{arm});
  scripts.Start(context);
  // The climb from hand to arm to body passes over the arm, because its script has no such hook.
  // The hook's self is the body whose script answered, not the hand where the event began.
  scripts.OnAnimEvent(hand, "grip", "wave");
  scripts.OnMontageEnd(hand, "wave", true);
  scripts.OnAnimState(hand, "idle", "base");  // arm's running script takes it and does not listen
  // Sent to the body itself, the state event does arrive. The silence of the call before it is
  // therefore due to the arm and not to the hook.
  scripts.OnAnimState(body, "run", "legs");
  EXPECT_EQ(Printed(), (Lines{"event  body  grip  wave", "montage  body  wave  true", "state  body  run  legs"}));
}

TEST_F(ScriptSystemTest, AnAnimationHookThatFailsOnlyReports) {
  const Entity body = AddScripted("body",
                                  "function on_anim_event() error('oops') end\n"
                                  "function on_update() print('alive') end");
  scripts.Start(context);
  // A failing animation hook costs only that one call: the error is logged and on_update still
  // runs in the next frame. A failing trigger hook, by contrast, silences its whole script.
  scripts.OnAnimEvent(body, "step", "walk");
  Frame();
  EXPECT_EQ(Errors().size(), 1u);
  EXPECT_EQ(Printed(), Lines{"alive"});
}

TEST_F(ScriptSystemTest, EveryScriptEventsPassSelfOnlyToEntityScripts) {
  const Entity joint = scene.CreateEntity("hinge");
  // Destroyed after scripting starts and before the teleport event, so its handle is stale by then
  // and the script receives nil in its place.
  const Entity gone = scene.CreateEntity("gone");
  const Entity pad = scene.CreateEntity("pad");
  // A file belongs to no entity, so its hooks begin directly with the event's values, while the
  // door's hooks get self first. The file also runs before the door, so the mark it sets in data
  // is there for the door to read.
  AddFile("scene.lua",
          "function on_joint_break(j) print('scene', tostring(j)) end\n"
          "function on_teleport(a, b, c) print('teleport', tostring(a), tostring(b), c) end\n"
          "function on_net_message(name, data, from) print(name, tostring(data.at), data.list[2], from) data.seen = true end");
  AddScripted("door",
              "function on_joint_break(self, j) print('door', self.name, tostring(j)) end\n"
              "function on_net_message(self, name, data) print('door', name, data.seen) end");
  scripts.Start(context);
  scene.registry.Destroy(gone);
  scripts.OnJointBreak(joint);
  scripts.OnTeleport(pad, joint, gone);
  // The elements of the outer array become the hook's arguments in order. A list made up only of
  // pairs that start with a string turns into a JSON object, while {1, 2} stays an array and is
  // read from index 1 in Lua, so list[2] is 2.
  scripts.Broadcast("on_net_message",
                    nlohmann::json::array({"hello", {{"at", {{"x", 1}, {"y", 2}, {"z", 3}}}, {"list", {1, 2}}}, 4}));
  EXPECT_EQ(Printed(), (Lines{"scene  Entity(hinge)", "door  door  Entity(hinge)", "teleport  Entity(pad)  Entity(hinge)  nil",
                              "hello  vec3(1.000, 2.000, 3.000)  2  4", "door  hello  true"}))
      << "the broadcast's values are converted once, so the change reaches the later script";
}

}  // namespace
}  // namespace qs::test
