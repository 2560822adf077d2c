// The `cinematic` table over a loaded cinematics player and without one, and the `teleport`
// function's targets and options.
#include "anim/Cinematics.h"
#include "anim/Teleporters.h"
#include "script_tables_fixture.h"

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

// Holds a player and a set of teleporters but hands neither to the scripts. A test that needs one
// points the context at it, so a test that leaves the pointer alone runs the functions without
// that service.
class ScriptCinematicTest : public ScriptTablesTest {
 protected:
  Cinematics cinematics;
  Teleporters teleporters;
};

TEST_F(ScriptCinematicTest, TheTableStartsReadsAndDescribesCinematics) {
  // The track gives a start but no end, and the script reads 1.0 back as its end, the same as its
  // start. The list comes out as alpha, walk although walk stands first in the JSON.
  cinematics.Load(R"({"walk": {"duration": 4, "letterbox": 0.1, "skippable": false,
      "cuts": [{"time": 0, "camera": "Cam", "fov": 50}],
      "tracks": [{"object": "Door", "clip": "open", "start": 1}],
      "events": [{"time": 2, "name": "knock"}]},
    "alpha": {"duration": 1}})");
  context.cinematics = &cinematics;
  // The word end is reserved in Lua, so the track's end needs the bracket form. The done flag
  // makes on_update act a single time, in the first frame in which a cut has set a camera.
  Run(R"(
print(cinematic.playing(), cinematic.time(), cinematic.camera())
print(table.concat(cinematic.list(), ","), cinematic.info("nope"))
local i = cinematic.info("walk")
print(i.duration, i.skippable, i.hide_hud, string.format("%.2f", i.letterbox), i.cuts[1].camera, i.cuts[1].fov,
      i.tracks[1].clip, i.tracks[1]["end"], i.events[1].name)
print(cinematic.play("nope"), cinematic.play("walk", {from = '4'}), cinematic.time())
print(cinematic.play("walk", {from = 3}), string.format("%.3f", cinematic.time()), cinematic.playing())
local done = false
function on_update()
  if done or not cinematic.camera() then return end
  done = true
  print(cinematic.camera())
  cinematic.skip()
  cinematic.stop()
end
)");
  // This update comes before the frame because the hook returns early while no camera is set.
  // Playback goes from 3.0 to 3.1 s, past the knock at 2 s, so the only signal is the end of the
  // playback that the second play replaced.
  const std::vector<CinematicSignal> replaced = cinematics.Update(0.1f, scene, context);
  ASSERT_EQ(replaced.size(), 1u) << "the start at 4 s, replaced, ended; no event is due after 3 s";
  EXPECT_TRUE(replaced[0].ended);
  Frame();
  EXPECT_EQ(Printed(), (Lines{"nil  0.0  nil", "alpha,walk  nil", "4.0  false  true  0.10  Cam  50.0  open  1.0  knock",
                              "false  true  0.0", "true  3.000  walk", "Cam"}))
      << "a text start counts as no start";
  // Skip and stop were both called in the frame, yet one end arrives. It carries the skipped flag
  // as well, so that flag also marks a playback cut short, here at about 3.1 of its 4 seconds.
  const std::vector<CinematicSignal> end = cinematics.Update(0.1f, scene, context);
  ASSERT_EQ(end.size(), 1u) << "stopped, not skipped: it isn't skippable";
  EXPECT_TRUE(end[0].ended);
  EXPECT_TRUE(end[0].skipped);
}

TEST_F(ScriptCinematicTest, WithoutACinematicsPlayerEveryFunctionGivesItsNeutralValue) {
  scene.CreateEntity("Box");
  // The bare skip and stop come first because an error in either would end the script before
  // anything is printed. The list has to be an empty table rather than nil, or taking its length
  // would raise.
  Run(R"(
cinematic.skip() cinematic.stop()
print(cinematic.play("x"), cinematic.playing(), cinematic.time(), cinematic.camera(), #cinematic.list(), cinematic.info("x"))
print(teleport(find("Box"), vec3(0, 0, 0)))
)");
  EXPECT_EQ(Printed(), (Lines{"false  nil  0.0  nil  0  nil", "false"}));
}

TEST_F(ScriptCinematicTest, TeleportTakesAnEntityANameOrAScriptPointWithItsYaw) {
  Transform at;
  at.position = {4, 0, -6};
  scene.CreateEntity("Mark", at);
  const Entity box = scene.CreateEntity("Box");
  context.teleporters = &teleporters;
  teleporters.Reset(context);
  // A name that no entity has and a plain number both give false and leave the box where it was.
  // Mark stands at engine (4, 0, -6), which a script reads as (x, -z, y) = (4, 6, 0).
  Run(R"(
local box = find("Box")
print(teleport(box, "Nowhere"), teleport(box, 5))
print(teleport(box, "Mark"))
local p = box.position print(p.x, p.y, p.z)
print(teleport(box, vec3(1, 2, 3), {yaw = 90}))
p = box.position print(p.x, p.y, p.z)
)");
  EXPECT_EQ(Printed(), (Lines{"false  false", "true", "4.0  6.0  0.0", "true", "1.0  2.0  3.0"}));
  // The script's yaw 90 faces its -X, the engine's -X: the box turned from -Z a quarter to the left.
  const glm::vec3 forward = glm::mat3_cast(scene.registry.Get<Transform>(box).rotation) * glm::vec3(0, 0, -1);
  EXPECT_NEAR(forward.x, -1.0f, 1e-4f);
  // Four calls were made but only the two that succeeded are recorded, in call order. A jump to a
  // bare point has no destination entity, so its event holds the null entity there.
  const std::vector<TeleportEvent> made = teleporters.TakeLevelChanges();
  ASSERT_EQ(made.size(), 2u);
  EXPECT_EQ(made[0].destination, scene.FindByName("Mark"));
  EXPECT_EQ(made[1].teleporter, NullEntity);
  EXPECT_EQ(made[1].destination, NullEntity);
}

}  // namespace
}  // namespace qs::test
