// The player controller's movement request, look, modes and camera placement.
#include <gtest/gtest.h>

#include <glm/geometric.hpp>

#include "anim/PlayerController.h"
#include "app/core/Camera.h"
#include "app/core/InputMap.h"
#include "physics/PhysicsWorld.h"
#include "scene/Scene.h"

namespace qs {
namespace {

constexpr float kEps = 1e-4f;

void ExpectNear(glm::vec3 actual, glm::vec3 expected) {
  EXPECT_NEAR(actual.x, expected.x, kEps);
  EXPECT_NEAR(actual.y, expected.y, kEps);
  EXPECT_NEAR(actual.z, expected.z, kEps);
}

// Holds an action this frame; `fresh` makes it a press (it wasn't down in the previous frame).
void Hold(InputMap& input, int action, bool fresh = true) {
  input.down[action] = true;
  input.prev_down[action] = !fresh;
}

TEST(PlayerController, WalkingRequest) {
  // In move, x is to the right and y is forward, so {0, -1} walks backward along +Z. Crouching
  // wins over both sprint and jump: the speed is 2.2 m/s instead of 8.0, and the press gives no
  // jump request.
  const struct {
    const char* what;
    glm::vec2 move;
    bool sprint;
    bool crouched;
    bool jumpPressed;
    glm::vec3 velocity;
    bool jump;
  } cases[] = {
      {"forward", {0, 1}, false, false, false, {0, 0, -4.5f}, false},
      {"right", {1, 0}, false, false, false, {4.5f, 0, 0}, false},
      {"sprint", {0, 1}, true, false, true, {0, 0, -8.0f}, true},
      {"crouched, sprint ignored", {0, -1}, true, true, true, {0, 0, 2.2f}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    InputMap input;
    if (c.jumpPressed) Hold(input, InputMap::kJump);
    Camera camera;  // yaw -90: looking along -Z
    camera.pitch = -40.0f;  // looking down doesn't slow walking
    PlayerController player;
    // Set directly, since this is the state the physics world reports back and not the player's
    // wish to crouch.
    player.crouched = c.crouched;
    PhysicsWorld::CharacterInput request = player.Update(input, camera, 0.016f, c.move, c.sprint);
    ExpectNear(request.desiredVelocity, c.velocity);
    EXPECT_EQ(request.jumpRequest, c.jump);
    EXPECT_FALSE(request.flyMode);
    // The jump speed is filled in even when no jump is requested.
    EXPECT_EQ(request.jumpSpeed, 5.5f);
  }
}

// A full second at full stick turns far enough to reach the limit in one update. Pushing the axis
// to +1 looks down. The limit stops one degree short of vertical, where the view would have no
// horizontal direction left to walk along.
TEST(PlayerController, LookClampsPitch) {
  for (float stick : {1.0f, -1.0f}) {
    InputMap input;
    input.pad.connected = true;
    input.pad.axes[3] = stick;
    Camera camera;
    PlayerController player;
    player.Update(input, camera, 1.0f, glm::vec2(0.0f));
    EXPECT_EQ(camera.pitch, stick > 0 ? -89.0f : 89.0f);
  }
}

TEST(PlayerController, FreeCameraMovesTheCameraAndRequestsNothing) {
  InputMap input;
  // Held from the frame before, not newly pressed: rising depends on the action being down.
  Hold(input, InputMap::kFlyUp, false);
  Camera camera;  // at (0, 1.7, 5)
  PlayerController player;
  player.free_camera = true;
  PhysicsWorld::CharacterInput request = player.Update(input, camera, 0.5f, glm::vec2(0.0f, 1.0f), true);
  // forward -Z plus up, not normalised, at 12 m/s times 3 with sprint, for 0.5 s
  ExpectNear(camera.position, {0.0f, 1.7f + 18.0f, 5.0f - 18.0f});
  ExpectNear(request.desiredVelocity, {0, 0, 0});
}

TEST(PlayerController, TheFlyActionSwitchesFreeCameraOrFlight) {
  {
    InputMap input;
    Hold(input, InputMap::kFly);
    Camera camera;
    PlayerController player;  // no flight in this level
    player.Update(input, camera, 0.016f, glm::vec2(0.0f));
    EXPECT_TRUE(player.free_camera);
    // The input is never advanced, so the next update sees a fresh press again. Were the switch
    // not blocked, it would turn the free camera back off.
    player.free_camera_allowed = false;
    player.Update(input, camera, 0.016f, glm::vec2(0.0f));
    EXPECT_TRUE(player.free_camera) << "the free camera stays as it is while not allowed";
  }
  {
    InputMap input;
    Hold(input, InputMap::kFly);
    Camera camera;
    PlayerController player;
    player.flight_allowed = true;
    player.free_camera = true;
    // A single press leaves the free camera and starts flight within the same update, so this
    // request already moves the character, at 10 m/s.
    PhysicsWorld::CharacterInput request = player.Update(input, camera, 0.016f, glm::vec2(0.0f, 1.0f));
    EXPECT_TRUE(player.flying);
    EXPECT_FALSE(player.free_camera);
    EXPECT_TRUE(request.flyMode);
    ExpectNear(request.desiredVelocity, {0, 0, -10.0f});
  }
}

TEST(PlayerController, SwimmingHasHysteresis) {
  InputMap input;
  Camera camera;
  PlayerController player;
  // The steps run in order on one player, since the answer depends on the state before: 1.0 m is
  // not swimming on the way in, but still swimming after 1.3. Swimming starts above 1.2 m and ends
  // below 0.9 m.
  const struct {
    float depth;
    bool swimming;
  } steps[] = {{1.0f, false}, {1.3f, true}, {1.0f, true}, {0.85f, false}, {-1.0f, false}};
  for (const auto& s : steps) {
    player.water_depth = s.depth;
    PhysicsWorld::CharacterInput request = player.Update(input, camera, 0.016f, glm::vec2(0.0f));
    EXPECT_EQ(player.swimming, s.swimming) << "depth " << s.depth;
    EXPECT_EQ(request.flyMode, s.swimming);
  }
  // Not steering up or down, a swimmer rises toward the float depth: (1.3 - 1.45) x 2.5 = -0.375.
  player.water_depth = 1.3f;
  // The last step ended swimming, so this update has to start it again before the float speed
  // applies. At 1.3 m the swimmer is less deep than the float depth, so the speed points down.
  PhysicsWorld::CharacterInput request = player.Update(input, camera, 0.016f, glm::vec2(0.0f));
  EXPECT_NEAR(request.desiredVelocity.y, -0.375f, kEps);
}

TEST(PlayerController, CrouchLowersTheEyeAtFourMetresPerSecond) {
  InputMap input;
  Hold(input, InputMap::kCrouch);
  Camera camera;
  PlayerController player;
  // This update only records the request. The eye stays up until crouched is set, which is why the
  // offset after the next update is 0.4 and not already at its limit.
  player.Update(input, camera, 0.1f, glm::vec2(0.0f));
  EXPECT_TRUE(player.crouch_requested);
  player.crouched = true;  // the physics world let the capsule shrink
  player.Update(input, camera, 0.1f, glm::vec2(0.0f));
  EXPECT_NEAR(player.crouch_offset, 0.4f, kEps);
  // Another 4 x 0.1 would make 0.8, which is cut to 0.65.
  player.Update(input, camera, 0.1f, glm::vec2(0.0f));
  EXPECT_NEAR(player.crouch_offset, 0.65f, kEps) << "stops at the crouched eye height";

  Scene scene;  // an empty level: the character needs a world to stand in
  PhysicsWorld physics;
  physics.Build(scene);
  physics.CreateCharacter({1.0f, 0.0f, 2.0f}, NullEntity);
  // The feet are at y = 0, so the eye is at 1.65 - 0.65 = 1.0.
  ExpectNear(player.EyePosition(physics), {1.0f, 1.0f, 2.0f});
}

TEST(PlayerController, CameraPositionFirstAndThirdPerson) {
  Scene scene;  // an empty level: the character needs a world to stand in
  PhysicsWorld physics;
  physics.Build(scene);
  physics.CreateCharacter({1.0f, 0.0f, 2.0f}, NullEntity);
  Camera camera;  // forward -Z, right +X
  PlayerController player;
  player.CameraPosition(camera, physics);
  ExpectNear(camera.position, {1.0f, 1.65f, 2.0f});

  player.third_person = true;
  player.CameraPosition(camera, physics);
  // From the eye, 0.35 m to the right (1 + 0.35) and 3.5 m back (2 + 3.5). The level has no walls,
  // so nothing pulls the camera in.
  ExpectNear(camera.position, {1.35f, 1.65f, 5.5f});

  // Third person is still on, so this also shows that the free camera takes precedence and keeps
  // its own position.
  player.free_camera = true;
  camera.position = {9.0f, 9.0f, 9.0f};
  player.CameraPosition(camera, physics);
  ExpectNear(camera.position, {9.0f, 9.0f, 9.0f});
}

}  // namespace
}  // namespace qs
