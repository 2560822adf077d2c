// The player functions and the `camera` table: the fields they write, their clamps and defaults,
// and the few reports they make.
#include "physics/PhysicsWorld.h"
#include "script_tables_fixture.h"

#include <glm/vec3.hpp>

#include <string>
#include <vector>

namespace qs::test {
namespace {

using CameraTable = ScriptTablesTest;

// Script yaw 0 faces script +Y, which is engine yaw -90, and script yaw counts the other way:
// look(90, 0) gives -90 - 90 = -180. A kick gives back 0.6 of itself by default, so 5 records 3,
// and a share of 2 is limited to 1.
TEST_F(CameraTable, LookFacesTheScriptAxesAndKicksRecordTheirGiveBack) {
  struct Case {
    const char* code;
    float yaw, pitch, recoverPitch, recoverYaw;
  };
  const Case cases[] = {
      {"look(0, 0)", -90.0f, 0.0f, 0.0f, 0.0f},
      {"look(90, 0)", -180.0f, 0.0f, 0.0f, 0.0f},
      {"look(0, 0) camera.kick(5)", -90.0f, 5.0f, 3.0f, 0.0f},
      {"look(0, 0) camera.kick(5, 0, 0)", -90.0f, 5.0f, 0.0f, 0.0f},
      {"look(0, 0) camera.kick(5, 2, 1)", -92.0f, 5.0f, 5.0f, -2.0f},
      {"look(0, 85) camera.kick(10, 0, 2)", -90.0f, 89.0f, 10.0f, 0.0f},  // the clamp cuts, the give-back counts all
  };
  for (const Case& c : cases) {
    // The give-back lives in the context and outlasts a script, so it is cleared for each case.
    // The angles need no reset, because each case begins with look.
    context.camera_requests.kick_recover[0] = context.camera_requests.kick_recover[1] = 0.0f;
    context.script_files.clear();
    Run(c.code);
    EXPECT_FLOAT_EQ(camera.yaw, c.yaw) << c.code;
    EXPECT_FLOAT_EQ(camera.pitch, c.pitch) << c.code;
    // Compared with a tolerance because the default share of 0.6 is not exact in binary.
    EXPECT_NEAR(context.camera_requests.kick_recover[0], c.recoverPitch, 1e-5f) << c.code;
    EXPECT_NEAR(context.camera_requests.kick_recover[1], c.recoverYaw, 1e-5f) << c.code;
  }
  EXPECT_TRUE(Errors().empty());
}

TEST_F(CameraTable, ForwardPositionAndToScreenUseTheScriptFrame) {
  // The helper r rounds to three decimals through an integer, which also removes a negative zero
  // that would print as "-0.000". The first point lies 10 units straight ahead and lands in the
  // middle of the screen; a point behind the camera and the camera's own position have no place on
  // it, so both coordinates are nil.
  Run("local function r(v) return math.floor(v * 1000 + 0.5) / 1000 end\n"
      "look(0, 0)\n"
      "camera.set(vec3(1, 2, 3))\n"
      "local f, p = camera.forward(), camera.position()\n"
      "print(string.format('%.3f %.3f %.3f / %.1f %.1f %.1f', r(f.x), r(f.y), r(f.z), p.x, p.y, p.z))\n"
      "local x, y = camera.to_screen(vec3(1, 12, 3))\n"
      "print(string.format('%.3f %.3f', x, y))\n"
      "print(camera.to_screen(vec3(1, -5, 3)))\n"
      "print(camera.to_screen(vec3(1, 2, 3)))\n"
      "local o, d = camera.aim('left')\n"
      "print(string.format('%.1f %.1f %.1f / %.3f %.3f', o.x, o.y, o.z, r(d.x), r(d.y)))\n");
  EXPECT_EQ(Printed(), (std::vector<std::string>{"0.000 1.000 0.000 / 1.0 2.0 3.0", "0.500 0.500", "nil  nil",
                                                 "nil  nil", "1.0 2.0 3.0 / 0.000 1.000"}));
  // camera.set marks the camera as held by the script; release is what clears this.
  EXPECT_TRUE(context.camera_requests.camera_scripted);
}

TEST_F(CameraTable, SetAimsAtTheTargetAndKeepsTheAnglesWhenTheTargetIsThePosition) {
  // Unusual starting values, so that an angle that was kept can be told from one reset to a
  // default.
  camera.yaw = 12.0f;
  camera.pitch = 7.0f;
  camera.fov_offset = 9.0f;
  // The target equals the position, so there is no direction to aim along and both angles stay.
  // The roll is still applied and the field of view offset cleared.
  Run("camera.set(vec3(0, 0, 0), vec3(0, 0, 0), 15)\n");
  EXPECT_FLOAT_EQ(camera.yaw, 12.0f);
  EXPECT_FLOAT_EQ(camera.pitch, 7.0f);
  EXPECT_FLOAT_EQ(camera.roll, 15.0f);
  EXPECT_FLOAT_EQ(camera.fov_offset, 0.0f);
  context.script_files.clear();
  Run("camera.set(vec3(0, 0, 0), vec3(1, 0, 1))\n");  // up and to script +X: engine +X and +Y
  EXPECT_NEAR(camera.pitch, 45.0f, 1e-3f);
  EXPECT_NEAR(camera.yaw, 0.0f, 1e-3f);
  // The roll of 15 from the call before does not carry over: a call without a roll sets it to 0.
  EXPECT_FLOAT_EQ(camera.roll, 0.0f);
  context.script_files.clear();
  Run("camera.set(vec3(0, 0, 0), vec3(0, 0, -3))\n");  // straight down
  // Aiming may reach the full -90, beyond the 89 at which a kick was stopped.
  EXPECT_NEAR(camera.pitch, -90.0f, 1e-3f);
  // Straight down has no heading. The yaw was 0 before this call, so -90 is the default facing and
  // not a kept value.
  EXPECT_FLOAT_EQ(camera.yaw, -90.0f);
}

TEST_F(CameraTable, SetTakesAFollowedEntityWithItsCachedPosition) {
  Transform at;
  at.position = glm::vec3(1.0f, 2.0f, 3.0f);
  const Entity rig = scene.CreateEntity("rig", at);
  // The follow start is taken from the cached world position, which must be computed before the
  // script runs.
  scene.UpdateWorldTransforms();
  context.camera_requests.camera_mount = rig;
  // The two nils keep the target and roll slots empty, so the entity lands in the fourth.
  Run("camera.set(vec3(0, 0, 0), nil, nil, find('rig'))\n");
  EXPECT_EQ(context.camera_requests.camera_follow, rig);
  EXPECT_EQ(context.camera_requests.camera_follow_from, glm::vec3(1.0f, 2.0f, 3.0f));
  EXPECT_EQ(context.camera_requests.camera_mount, NullEntity) << "setting the camera ends a mount";
  context.script_files.clear();
  Run("camera.set(vec3(0, 0, 0), nil, nil, 'not an entity')\n");
  // A value that is no entity ends the earlier follow without raising an error.
  EXPECT_EQ(context.camera_requests.camera_follow, NullEntity);
  EXPECT_TRUE(Errors().empty());
}

TEST_F(CameraTable, MountClampsItsOptionsAndIgnoresAnInvalidEntity) {
  const Entity cart = scene.CreateEntity("cart");
  const Entity gone = scene.CreateEntity("gone");
  Run("cart, gone = find('cart'), find('gone')\n"
      "camera.mount(cart, vec3(0, -2, 1), {lean = 2, pitch = 100, fov = -50, shake = -1, look = false})\n");
  EXPECT_EQ(context.camera_requests.camera_mount, cart);
  // The offset is stored in script axes as given. A position would have been turned into (0, 1, 2)
  // here.
  EXPECT_EQ(context.camera_requests.mount_offset, glm::vec3(0.0f, -2.0f, 1.0f));
  // The options were all out of range: a lean of 2 is cut to 1, a pitch of 100 to 80, a field of
  // view of -50 to -40, and a shake of -1 is raised to 0.
  EXPECT_FLOAT_EQ(context.camera_requests.mount_lean, 1.0f);
  EXPECT_FLOAT_EQ(context.camera_requests.mount_pitch, 80.0f);
  EXPECT_FLOAT_EQ(context.camera_requests.mount_fov, -40.0f);
  EXPECT_FLOAT_EQ(context.camera_requests.mount_shake, 0.0f);
  EXPECT_FALSE(context.camera_requests.mount_look);
  EXPECT_TRUE(context.camera_requests.camera_scripted);

  // Cleared by hand, so that the second mount has to set its fields again and cannot pass on what
  // the first one left.
  context.camera_requests.camera_scripted = false;
  context.camera_requests.camera_mount = NullEntity;
  scene.registry.Destroy(gone);
  context.script_files.clear();
  AddFile("u.lua", "camera.mount(find('cart'), nil, {lean = -1, pitch = -100, fov = 50, shake = 0.5})\n");
  scripts.Start(context);
  EXPECT_FLOAT_EQ(context.camera_requests.mount_lean, 0.0f);
  EXPECT_FLOAT_EQ(context.camera_requests.mount_pitch, -80.0f);
  EXPECT_FLOAT_EQ(context.camera_requests.mount_fov, 40.0f);
  EXPECT_FLOAT_EQ(context.camera_requests.mount_shake, 0.5f);
  // Options left out go back to their defaults and are not inherited: the first mount had turned
  // look off.
  EXPECT_TRUE(context.camera_requests.mount_look);
  EXPECT_EQ(context.camera_requests.mount_offset, glm::vec3(0.0f));

  // A handle whose entity is gone changes nothing.
  context.camera_requests.camera_scripted = false;
  context.camera_requests.camera_mount = NullEntity;
  context.script_files.clear();
  const Entity again = scene.CreateEntity("again");
  // The handle is taken while the entity lives, and after(0) puts the mount off until the next
  // frame. That leaves room to destroy the entity in between.
  Run("local e = find('again')\n"
      "after(0, function() camera.mount(e) print('mounted') end)\n");
  scene.registry.Destroy(again);
  Frame();
  EXPECT_EQ(context.camera_requests.camera_mount, NullEntity);
  EXPECT_FALSE(context.camera_requests.camera_scripted);
  // The callback ran to its end, so the dead handle was ignored and did not stop the script.
  EXPECT_EQ(Printed().back(), "mounted");
}

TEST_F(CameraTable, ViewOrthoAndViewSizeFollowTheirRules) {
  Run("print(camera.view('side'))\n"
      "print(camera.view({mode = 'third', distance = 0.1, shoulder = -0.7, switch = false}))\n"
      "print(camera.view(42))\n"
      "print(camera.ortho(0), camera.ortho(false), camera.ortho({size = 0.001}), camera.ortho('x'))\n"
      "camera.ortho(true)\n"
      "print(camera.ortho({}))\n"
      "print(camera.view_size(100))\n"
      "camera.perspective(90)\n"
      "print(string.format('%.3f %.3f', camera.view_size(3)))\n"
      "print(camera.view('first'))\n");
  // Only the unknown name is reported. The number 42 passes silently, and in both cases the view
  // stays what it was.
  EXPECT_EQ(Errors(), std::vector<std::string>{"Script camera.view: use \"first\" or \"third\", not \"side\""});
  const std::vector<std::string> printed = Printed();
  // Ten calls to the camera are not ten lines: ortho(true) and perspective print nothing, and four
  // ortho results share one line.
  ASSERT_EQ(printed.size(), 8u);
  EXPECT_EQ(printed[0], "first");
  EXPECT_EQ(printed[1], "third");
  EXPECT_EQ(printed[2], "third");
  // The distance of 0.1 is raised to the minimum of 0.5, while the shoulder may be negative.
  EXPECT_FLOAT_EQ(controller.third_person_distance, 0.5f);
  EXPECT_FLOAT_EQ(controller.third_person_side, -0.7f);
  EXPECT_FALSE(controller.view_switch_allowed);
  // Sizes of 0 and 0.001 are both raised to 0.01. As a float that is slightly less and prints as
  // 0.0099 and more digits, so only the first six characters are compared.
  EXPECT_EQ(printed[3].substr(0, 6), "0.0099") << printed[3];
  EXPECT_NE(printed[3].find("  nil  0.0099"), std::string::npos) << printed[3];
  EXPECT_EQ(printed[4].substr(0, 6), "0.0099") << "a table without size keeps the size";
  EXPECT_EQ(printed[5].substr(0, 6), "0.0099") << "orthographic: the distance is ignored";
  // A field of view of 90 at distance 3 shows a height of 2 * 3 * tan(45) = 6, and the width is
  // the same.
  EXPECT_EQ(printed[6], "6.000 6.000") << "without a window the aspect is 1";
  EXPECT_EQ(printed[7], "first");
  EXPECT_FALSE(camera.ortho);
}

TEST_F(CameraTable, ReleaseGivesTheCameraBack) {
  camera.roll = 20.0f;
  camera.fov_offset = 5.0f;
  context.camera_requests.camera_scripted = true;
  // The release comes first, and the field of view set after it stays: releasing clears the roll
  // and the offset but does not lock the camera's own value.
  Run("camera.release() camera.fov(200) camera.cut()\n");
  EXPECT_FALSE(context.camera_requests.camera_scripted);
  EXPECT_FLOAT_EQ(camera.roll, 0.0f);
  EXPECT_FLOAT_EQ(camera.fov_offset, 0.0f);
  EXPECT_FLOAT_EQ(camera.fov, 200.0f) << "no clamp";
  EXPECT_TRUE(camera.cut);
}

using PlayerFunctions = ScriptTablesTest;

// The first script runs with flight forbidden and without a character, the second with flight
// allowed, so each switch is seen both ways.
TEST_F(PlayerFunctions, RequestsAndSwitchesLandInTheContext) {
  context.player_switches.allow_flight = false;
  Run("print(tostring(player_flying(true)), tostring(player_flying()))\n"
      "pause_game()\n"
      "player_aim(true, 'torch') player_aim(false)\n"
      "move_player(0, 1, true)\n"
      "print(tostring(player_seated(true)), tostring(player_seated(false)))\n");
  // The player cannot fly or sit here, so each call answers false, whatever it asked for.
  EXPECT_EQ(Printed(), (std::vector<std::string>{"false  false", "false  false"}));
  // The request is recorded although flight is not allowed and the answer was false.
  EXPECT_EQ(context.player_switches.flying_request, 1);
  EXPECT_EQ(context.level.pause_request, 1);
  EXPECT_FALSE(context.player_switches.aim_requested);
  EXPECT_EQ(context.player_switches.aim_item, "torch") << "an absent item keeps the last";
  EXPECT_TRUE(context.player_switches.script_move);
  EXPECT_FLOAT_EQ(context.player_switches.script_move_vector[1], 1.0f);
  EXPECT_TRUE(context.player_switches.script_move_run);

  context.player_switches.allow_flight = true;
  context.script_files.clear();
  Run("print(tostring(player_flying(true)))\n"
      "pause_game(true)\n"
      "move_player(nil)\n"
      "player_options({flight_speed = 0.1, flight_boost = 0.5, crouch = false, fly = 'yes', respawn_key = false})\n");
  EXPECT_EQ(Printed().back(), "true");
  // pause_game without an argument stored 1, with true it stores 2.
  EXPECT_EQ(context.level.pause_request, 2);
  EXPECT_FALSE(context.player_switches.script_move);
  EXPECT_FALSE(context.player_switches.script_move_run);
  // move_player(nil) ends the scripted walk completely, clearing the vector and the run flag along
  // with the switch.
  EXPECT_FLOAT_EQ(context.player_switches.script_move_vector[1], 0.0f);
  // Raised from 0.1 to the lowest speed; the boost of 0.5 is likewise raised to 1, so boosting
  // cannot slow the player down.
  EXPECT_FLOAT_EQ(context.player_switches.flight_speed, 0.5f);
  EXPECT_FLOAT_EQ(context.player_switches.flight_boost, 1.0f);
  EXPECT_FALSE(context.player_switches.allow_crouch);
  EXPECT_TRUE(context.player_switches.allow_fly) << "a value of the wrong type keeps the setting";
  EXPECT_FALSE(context.player_switches.respawn_key_enabled);
}

TEST_F(PlayerFunctions, CheckpointTakesTheGivenPointOrThePlayersPosition) {
  Transform at;
  at.position = glm::vec3(1.0f, 2.0f, 3.0f);
  context.player = scene.CreateEntity("player", at);
  Run("set_checkpoint(vec3(5, -10, 0))\n");
  EXPECT_TRUE(context.level.checkpoint_set);
  // The given point is in script axes and is stored in engine axes: (5, -10, 0) becomes (5, 0,
  // 10).
  EXPECT_EQ(context.level.checkpoint, glm::vec3(5.0f, 0.0f, 10.0f));
  context.script_files.clear();
  Run("set_checkpoint()\nrespawn()\n");
  // Without an argument the player's own position is stored. It is in engine axes already, so
  // nothing is swapped.
  EXPECT_EQ(context.level.checkpoint, glm::vec3(1.0f, 2.0f, 3.0f));
  EXPECT_TRUE(context.level.respawn_requested);
}

}  // namespace
}  // namespace qs::test

namespace qs::test {
namespace {

// With a character in the world, the seat reaches it: seated by an entity, stood up by false.
TEST_F(ScriptTablesTest, PlayerSeatedSeatsTheCharacter) {
  PhysicsWorld physics;
  physics.Build(scene);
  const Entity player = scene.CreateEntity("Player");
  physics.CreateCharacter(glm::vec3(0.0f), player);
  // This pointer lets player_seated reach the character; with none set, it answers false even when
  // asked to sit.
  context.physics = &physics;
  scene.CreateEntity("Seat");
  Run("print(tostring(player_seated(find('Seat'))))\n"
      "print(tostring(player_seated()))\n"
      "print(tostring(player_seated(false)))\n");
  // The second call has no argument and only asks, so it repeats true without changing the seat.
  EXPECT_EQ(Printed(), (std::vector<std::string>{"true", "true", "false"}));
  EXPECT_FALSE(physics.IsSeated());
  // Standing up also forgets the seat, not just the seated state in the physics world.
  EXPECT_EQ(context.player_switches.seat_entity, NullEntity);
}

}  // namespace
}  // namespace qs::test
