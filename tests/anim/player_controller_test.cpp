// The controller's edge cases against a real physics world: the flat forward of a camera looking
// straight down, flight started in mid-air but never stopped by a jump, the depth at which
// swimming ends, standing up at 4 m/s, the third-person camera pulled in before a wall, and the
// character left where it stands while the free camera flies.
#include <gtest/gtest.h>

#include <glm/geometric.hpp>

#include "anim/PlayerController.h"
#include "app/core/Camera.h"
#include "app/core/InputMap.h"
#include "physics/physics_fixture.h"

namespace qs::test {
namespace {

void Press(InputMap& input, int action) {
  input.down[action] = true;
  input.prev_down[action] = false;
}

TEST(PlayerControllerEdges, ACameraLookingStraightUpOrDownWalksAlongMinusZ) {
  for (float vertical : {-1.0f, 1.0f}) {
    InputMap input;
    Camera camera;
    camera.override_on = true;  // a cinematic's stored view, which no pitch clamp reaches
    camera.override_forward = {0.0f, vertical, 0.0f};
    PlayerController player;
    const PhysicsWorld::CharacterInput request = player.Update(input, camera, 0.016f, glm::vec2(0.0f, 1.0f));
    EXPECT_NEAR(glm::length(request.desiredVelocity - glm::vec3(0, 0, -4.5f)), 0.0f, 1e-5f) << vertical;
  }
}

TEST(PlayerControllerEdges, AJumpInMidAirStartsFlightButNeverStopsIt) {
  InputMap input;
  Camera camera;
  PlayerController player;
  player.flight_allowed = true;
  player.airborne = true;
  Press(input, InputMap::kJump);
  player.Update(input, camera, 0.016f, glm::vec2(0.0f));
  EXPECT_TRUE(player.flying);
  player.Update(input, camera, 0.016f, glm::vec2(0.0f));
  EXPECT_TRUE(player.flying) << "a second jump keeps flying";
  player.airborne = false;
  player.flying = false;
  player.Update(input, camera, 0.016f, glm::vec2(0.0f));
  EXPECT_FALSE(player.flying) << "a jump on the ground is a jump";

  InputMap fly;
  Press(fly, InputMap::kFly);
  player.Update(fly, camera, 0.016f, glm::vec2(0.0f));
  EXPECT_TRUE(player.flying);
  EXPECT_FALSE(player.free_camera) << "the fly action never switches the free camera while flight is allowed";
}

TEST(PlayerControllerEdges, SwimmingEndsOnlyBelowPointNineMetres) {
  InputMap input;
  Camera camera;
  PlayerController player;
  const struct {
    float depth;
    bool swimming;
  } steps[] = {{1.21f, true}, {0.9f, true}, {1.2f, true}, {0.899f, false}, {1.2f, false}, {0.95f, false}};
  for (const auto& s : steps) {
    player.water_depth = s.depth;
    player.Update(input, camera, 0.016f, glm::vec2(0.0f));
    EXPECT_EQ(player.swimming, s.swimming) << s.depth;
  }
}

TEST(PlayerControllerEdges, StandingUpRaisesTheEyeAtFourMetresPerSecond) {
  InputMap input;
  Camera camera;
  PlayerController player;
  player.crouched = true;
  for (int i = 0; i < 3; ++i) player.Update(input, camera, 0.1f, glm::vec2(0.0f));
  EXPECT_NEAR(player.crouch_offset, 0.65f, 1e-5f);
  player.crouched = false;  // the physics let the capsule stand
  player.Update(input, camera, 0.1f, glm::vec2(0.0f));
  EXPECT_NEAR(player.crouch_offset, 0.25f, 1e-5f);
  player.Update(input, camera, 0.1f, glm::vec2(0.0f));
  EXPECT_NEAR(player.crouch_offset, 0.0f, 1e-5f);
}

TEST(PlayerControllerEdges, AWallCloseBehindTheEyeHoldsTheThirdPersonCameraAtATenthOfAMetre) {
  const struct {
    float gap;  // from the eye to the wall behind it
    float distance;
  } cases[] = {{0.3f, 0.1f}, {0.25f, 0.1f}, {1.0f, 1.0f * 3.5174f / 3.5f - 0.2f}, {10.0f, 3.5174f}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gap);
    PhysicsLevel level;
    level.AddFloor();
    level.AddBox("Wall", {0.0f, 1.5f, c.gap + 0.5f}, {5.0f, 1.5f, 0.5f});  // its face c.gap behind the eye
    level.scene.UpdateWorldTransforms();
    level.world.Build(level.scene);
    level.world.CreateCharacter({0.0f, 0.0f, 0.0f}, NullEntity);
    Camera camera;  // looking along -Z: behind is +Z
    PlayerController player;
    player.third_person = true;
    player.CameraPosition(camera, level.world);
    const glm::vec3 eye = player.EyePosition(level.world);
    EXPECT_NEAR(glm::length(camera.position - eye), c.distance, 0.01f);
  }
}

TEST(PlayerControllerEdges, TheFreeCameraLeavesTheCharacterWhereItStands) {
  PhysicsLevel level;
  level.AddFloor();
  level.scene.UpdateWorldTransforms();
  level.world.Build(level.scene);
  level.world.CreateCharacter({0.0f, 0.0f, 0.0f}, NullEntity);
  InputMap input;
  Press(input, InputMap::kJump);
  Camera camera;
  PlayerController player;
  player.free_camera = true;
  const glm::vec3 cameraStart = camera.position;
  for (int frame = 0; frame < 30; ++frame) {
    level.input = player.Update(input, camera, 1.0f / 60.0f, glm::vec2(0.0f, 1.0f), true);
    EXPECT_FALSE(level.input.jumpRequest);
    EXPECT_EQ(level.input.jumpSpeed, 5.5f);
    EXPECT_EQ(level.input.desiredVelocity, glm::vec3(0.0f));
    level.Frames(1);
  }
  EXPECT_LT(glm::length(level.world.CharacterPosition()), 0.01f);
  EXPECT_NEAR(glm::length(camera.position - cameraStart), 36.0f * 0.5f, 0.01f) << "12 m/s x 3 for half a second";
}

}  // namespace
}  // namespace qs::test
