// Character IK on the builder humanoid over real colliders: feet on flat ground, steps, holes and
// slopes, the rays through the character's own colliders, the weight ramps, chains, the full-body
// solve, the look-at, hands following a turning target, and the range and rig skips.
#include <gtest/gtest.h>

#include <glm/gtc/quaternion.hpp>

#include "anim/CharacterIK.h"
#include "anim/anim_fixture.h"
#include "physics/PhysicsWorld.h"
#include "physics/SoftBodyComponents.h"
#include "render/GlObjects.h"
#include "scene/Scene.h"
#include "support/Humanoid.h"
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

namespace qs::test {
namespace {

// Builds small .glb levels of boxes and a humanoid, loads them into a Scene and a PhysicsWorld,
// and steps UpdateCharacterIK by hand. A test adds its geometry first, then calls Load, and
// touches the IK component or the bones only afterwards, because Load sets the hero entity. Goals
// are switched on through fields of the CharacterIK component, often with the current weight
// written as 1 so that no ramp blurs the numbers. Results come from bone world matrices and from
// the offsets and weights that the component keeps between frames. Tests that loop over geometries
// build a separate level, scene and world for each case.
constexpr float kDt = 1.0f / 60.0f;
// The builder humanoid's rest: feet 0.06 above its root, toes 0.01.
constexpr float kFootHeight = 0.06f;

// GoogleTest makes a new instance for each test, so the level, the scene and the cube index start
// fresh every time.
class CharacterIk : public ::testing::Test {
 protected:
  // Set in the constructor so that it holds before a test body loads a scene; no window or GL
  // context is created here.
  CharacterIk() { glObjectsEnabled = false; }

  // A box collider: a unit cube mesh node scaled to `size`, its centre at `centre`.
  void Box(const std::string& name, glm::vec3 centre, glm::vec3 size, glm::quat rotation = glm::quat(1, 0, 0, 0),
           int parent = -1) {
    // -1 means the mesh isn't in the level yet. The first box adds it and later boxes share its
    // index, so the size of a box lives in its node scale alone.
    if (cube < 0) cube = level.AddMesh({CubePrimitive(0.5f)});
    level.AddNode({.name = name, .mesh = cube, .parent = parent, .translation = centre, .rotation = rotation, .scale = size});
  }
  // A floor whose top is y = 0, minus whatever the test adds.
  void Floor(glm::vec3 centre = {0, -0.5f, 0}, glm::vec3 size = {20, 1, 20}) { Box("Floor", centre, size); }
  // Turns the collected nodes into a running scene, so boxes added after this call have no effect.
  // World transforms are updated before the physics world is built from the scene. An ASSERT that
  // fails in here leaves only this function, not the test that called it.
  void Load() {
    ASSERT_TRUE(level.Write(dir / "ik.glb"));
    ASSERT_TRUE(scene.Load((dir / "ik.glb").string()));
    scene.UpdateWorldTransforms();
    physics.Build(scene);
    hero = scene.FindByName("Hero");
    ASSERT_NE(hero, NullEntity);
  }
  // The component is created on first use, so a test that never sets a field still gets one with
  // default values. Needs the hero entity that Load finds.
  CharacterIK& Ik() { return scene.registry.AllOf<CharacterIK>(hero) ? scene.registry.Get<CharacterIK>(hero)
                                                                      : scene.registry.Emplace<CharacterIK>(hero); }
  // Starts the feet at full weight, past the 0.25 s ramp, so the first frame already shows the
  // whole correction.
  void Feet(float maxStep = 0.5f) {
    Ik().feet_enabled = true;
    Ik().feet_current_weight = 1.0f;
    Ik().max_step = maxStep;
  }
  // One frame of IK followed by the world transform update, so the checks see the solved pose. The
  // result is true when at least one character was processed; 60 is the camera distance beyond
  // which a character is skipped.
  bool Frame(float dt = kDt) {
    const bool processed = UpdateCharacterIK(scene, &physics, camera, dt, 60.0f);
    scene.UpdateWorldTransforms();
    return processed;
  }
  void Frames(int n) {
    for (int i = 0; i < n; ++i) Frame();
  }
  // EXPECT and not ASSERT, since ASSERT can't be used in a function that returns a value; a
  // missing bone is reported by name and the caller goes on.
  Entity Bone(const std::string& name) const {
    const Entity e = scene.FindByName(name);
    EXPECT_NE(e, NullEntity) << name;
    return e;
  }
  // The translation is the fourth column of the world matrix.
  glm::vec3 At(const std::string& bone) const { return glm::vec3(scene.WorldMatrix(Bone(bone))[3]); }
  glm::quat Turn(const std::string& bone) const { return RotationOf(scene.WorldMatrix(Bone(bone))); }
  void MoveHero(glm::vec3 to) { scene.registry.Get<Transform>(hero).position = to; }

  TempDir dir;
  LevelBuilder level;
  Scene scene;
  PhysicsWorld physics;
  glm::vec3 camera{0.0f, 1.6f, 5.0f};
  Entity hero = NullEntity;
  int cube = -1;
};

// The angle between two rotations, in degrees. The dot product of unit quaternions is the cosine
// of half the angle: 0.819 gives 35, doubled to 70. The absolute value is needed because q and -q
// are the same rotation, and the cap at 1 keeps rounding from handing acos a value it answers with
// NaN.
float Degrees(const glm::quat& a, const glm::quat& b) {
  return glm::degrees(2.0f * std::acos(std::min(1.0f, std::fabs(glm::dot(a, b)))));
}

// The pelvis offset must be exactly 0, while the foot bone gets a small tolerance because the leg
// solve still runs on flat ground and may shift it a little.
TEST_F(CharacterIk, FlatGroundKeepsTheAnimatedPose) {
  Floor();
  AddHumanoid(level, {.name = "Hero"});
  Load();
  Feet();
  const glm::vec3 foot = At("LeftFoot"), hips = At("Hips");
  Frames(5);
  EXPECT_EQ(Ik().pelvis_offset, 0.0f);
  EXPECT_NEAR(Ik().foot_offsets[0], 0.0f, 1e-5f);
  EXPECT_NEAR(Ik().foot_offsets[1], 0.0f, 1e-5f);
  EXPECT_LT(glm::length(At("LeftFoot") - foot), 1e-3f);
  EXPECT_LT(glm::length(At("Hips") - hips), 1e-5f);
}

TEST_F(CharacterIk, AStepLiftsOneFootAndLeavesThePelvisAndATooHighStepIsClamped) {
  struct Case {
    float height, maxStep, lift;
  };
  for (const Case c : {Case{0.3f, 0.5f, 0.3f}, Case{0.7f, 0.5f, 0.5f}}) {
    TempDir d;
    LevelBuilder lvl;
    Scene sc;
    PhysicsWorld world;
    const int mesh = lvl.AddMesh({CubePrimitive(0.5f)});
    lvl.AddNode({.name = "Floor", .mesh = mesh, .translation = {0, -0.5f, 0}, .scale = {20, 1, 20}});
    // Centred at half its height, so its top is at c.height. It spans x from -0.25 to -0.05 and so
    // lies under the left foot only; the right one stays on the floor.
    lvl.AddNode({.name = "Step", .mesh = mesh, .translation = {-0.15f, c.height / 2, 0}, .scale = {0.2f, c.height, 1}});
    AddHumanoid(lvl, {.name = "Hero"});
    ASSERT_TRUE(lvl.Write(d / "step.glb"));
    ASSERT_TRUE(sc.Load((d / "step.glb").string()));
    sc.UpdateWorldTransforms();
    world.Build(sc);
    const Entity h = sc.FindByName("Hero");
    CharacterIK& ik = sc.registry.Emplace<CharacterIK>(h);
    ik.feet_enabled = true;
    ik.feet_current_weight = 1.0f;
    ik.max_step = c.maxStep;
    auto at = [&](const char* n) { return glm::vec3(sc.WorldMatrix(sc.FindByName(n))[3]); };
    const glm::vec3 left = at("LeftFoot"), right = at("RightFoot"), hips = at("Hips");
    // The first correction is applied in full, so three frames aren't there to wait for easing.
    // They show that the lift doesn't add up from frame to frame.
    for (int i = 0; i < 3; ++i) {
      UpdateCharacterIK(sc, &world, camera, kDt, 60.0f);
      sc.UpdateWorldTransforms();
    }
    EXPECT_NEAR(at("LeftFoot").y - left.y, c.lift, 2e-3f) << "step " << c.height;
    EXPECT_NEAR(at("RightFoot").y, right.y, 1e-3f);
    EXPECT_NEAR(at("Hips").y, hips.y, 1e-5f) << "the pelvis only drops";
    EXPECT_EQ(sc.registry.Get<CharacterIK>(h).pelvis_offset, 0.0f);
  }
}

// The two floors end at x = 3 and begin again at x = 3.2, and the pit between them has its top at
// -0.8 + 0.5 = -0.3. The right foot of a hero at x = 3 is over that gap and the left foot is on
// the floor.
TEST_F(CharacterIk, AHoleDropsFootAndPelvisAtOnceThenEasesAt12PerSecondAndNeverSinks) {
  // Floor everywhere but a pit 0.3 deep around x = 3 under the right foot.
  Floor({-3.5f, -0.5f, 0}, {13, 1, 20});
  Box("FloorRight", {7.1f, -0.5f, 0}, {7.8f, 1, 20});
  Box("Pit", {3.1f, -0.8f, 0}, {0.2f, 1, 20});
  AddHumanoid(level, {.name = "Hero", .position = {3, 0, 0}});
  Load();
  Feet();
  const glm::vec3 right = At("RightFoot"), hips = At("Hips");
  Frame();
  EXPECT_NEAR(Ik().foot_offsets[1], -0.3f, 1e-4f) << "the first correction in full";
  EXPECT_NEAR(Ik().pelvis_offset, -0.3f, 1e-4f);
  // Two seconds on the same spot. If a frame started from the already lowered hips, they would
  // sink by a further 0.3 each time.
  for (int i = 0; i < 120; ++i) Frame();
  EXPECT_NEAR(At("RightFoot").y - right.y, -0.3f, 2e-3f);
  EXPECT_NEAR(At("Hips").y - hips.y, -0.3f, 1e-4f) << "the correction is undone before each solve";

  MoveHero({-2, 0, 0});  // flat ground: ease back at 12 per second
  Frame();
  // One easing step toward 0 covers 12 / 60 = 0.2 of the distance, so -0.3 becomes -0.24. An
  // exponential decay would give about -0.2456, which is outside the tolerance.
  EXPECT_NEAR(Ik().pelvis_offset, -0.3f * (1.0f - 12.0f * kDt), 1e-4f);
  EXPECT_NEAR(Ik().foot_offsets[1], -0.3f * (1.0f - 12.0f * kDt), 1e-4f);
}

// Three plates use up three casts and the fourth reaches the pit, giving -0.3. With four plates
// the last cast is spent on a plate, no ground is found for the left foot and its offset stays 0.
TEST_F(CharacterIk, FootRaysPassThroughTheOwnCollidersForAtMostFourCasts) {
  for (int own : {3, 4}) {
    TempDir d;
    LevelBuilder lvl;
    Scene sc;
    PhysicsWorld world;
    const int mesh = lvl.AddMesh({CubePrimitive(0.5f)});
    // A pit 0.3 deep under the left foot: found ground there means an offset of -0.3.
    lvl.AddNode({.name = "Floor", .mesh = mesh, .translation = {5, -0.5f, 0}, .scale = {10, 1, 20}});
    lvl.AddNode({.name = "Floor2", .mesh = mesh, .translation = {-5.15f, -0.5f, 0}, .scale = {9.7f, 1, 20}});
    lvl.AddNode({.name = "Pit", .mesh = mesh, .translation = {-0.15f, -0.8f, 0}, .scale = {0.3f, 1, 20}});
    // The root is needed as the parent of the plates below: that is what makes them colliders of
    // this character and not ground to stand on.
    const Humanoid h = AddHumanoid(lvl, {.name = "Hero"});
    // Plates of the character's own body above the left foot, thinner than the 0.01 step below a hit.
    for (int k = 0; k < own; ++k)
      lvl.AddNode({.name = "Own" + std::to_string(k), .mesh = mesh, .parent = h.root,
                   .translation = {-0.1f, 0.7f - 0.15f * float(k), 0}, .scale = {0.1f, 0.004f, 0.1f}});
    ASSERT_TRUE(lvl.Write(d / "own.glb"));
    ASSERT_TRUE(sc.Load((d / "own.glb").string()));
    sc.UpdateWorldTransforms();
    world.Build(sc);
    CharacterIK& ik = sc.registry.Emplace<CharacterIK>(sc.FindByName("Hero"));
    ik.feet_enabled = true;
    ik.feet_current_weight = 1.0f;
    UpdateCharacterIK(sc, &world, camera, kDt, 60.0f);
    // The pelvis follows the lower foot. With four plates only the right foot finds ground, at
    // height 0, so nothing pulls the pelvis down.
    EXPECT_NEAR(ik.foot_offsets[0], own == 3 ? -0.3f : 0.0f, 1e-4f) << own << " own colliders";
    EXPECT_NEAR(ik.pelvis_offset, own == 3 ? -0.3f : 0.0f, 1e-4f) << own << " own colliders";
  }
}

TEST_F(CharacterIk, BothFeetInTheAirChangeNothingAndKeepTheOffsets) {
  Floor();
  Box("Step", {-0.15f, 0.1f, 0}, {0.2f, 0.2f, 1});
  AddHumanoid(level, {.name = "Hero"});
  Load();
  Feet();
  Frames(2);
  // A precondition: there has to be a lift in place before the jump can show that it is kept.
  ASSERT_NEAR(Ik().foot_offsets[0], 0.2f, 1e-4f);
  MoveHero({0, 5, 0});  // a jump: the rays reach nothing
  // Read after the move but before the frame, so it still contains the 0.2 lift of the last solve.
  // That is why 0.2 is taken off again in the comparison.
  const glm::vec3 foot = At("LeftFoot");
  Frame();
  // Kept, not eased: one easing step toward 0 would already have brought it down to 0.16.
  EXPECT_NEAR(Ik().foot_offsets[0], 0.2f, 1e-4f);
  EXPECT_TRUE(Ik().feet_settled);
  EXPECT_LT(glm::length(At("LeftFoot") - (foot - glm::vec3(0, 0.2f, 0))), 2e-3f)
      << "the pose is animation's own: last frame's lift was put back";
}

// The expected tilt is the slope limited to 35 degrees and then multiplied by the fade: 20 gives
// 14, and 45 gives 24.5.
TEST_F(CharacterIk, ASlopeTiltsThePlantedFootUpTo35DegreesFadedByItsLift) {
  struct Case {
    float slope, tilt;
  };
  // 1 - 0.06 / 0.2 = 0.7. The fade is 1 for an ankle at ground height and would reach 0 at 0.2
  // above it.
  const float fade = 1.0f - kFootHeight / 0.2f;
  // Flat ground first: the legs never straighten fully, so the solve itself turns the foot a little.
  glm::quat flat(1, 0, 0, 0);
  float flatToe = 0.0f;
  // The flat case has to stay first, because the other two are measured against the rotation and
  // toe height it stores.
  for (const Case c : {Case{0.0f, 0.0f}, Case{20.0f, 20.0f * fade}, Case{45.0f, 35.0f * fade}}) {
    TempDir d;
    LevelBuilder lvl;
    Scene sc;
    PhysicsWorld world;
    const int mesh = lvl.AddMesh({CubePrimitive(0.5f)});
    const glm::quat tilt = glm::angleAxis(glm::radians(c.slope), glm::vec3(1, 0, 0));
    // Moving the box down along its own tilted axis keeps its top face passing through the origin
    // at every angle, so the ground height under the ankle hardly changes. A positive turn about X
    // makes it rise toward -Z, the way the humanoid faces.
    lvl.AddNode({.name = "Ramp", .mesh = mesh, .translation = tilt * glm::vec3(0, -0.5f, 0), .rotation = tilt,
                 .scale = {4, 1, 4}});
    AddHumanoid(lvl, {.name = "Hero"});
    ASSERT_TRUE(lvl.Write(d / "ramp.glb"));
    ASSERT_TRUE(sc.Load((d / "ramp.glb").string()));
    sc.UpdateWorldTransforms();
    world.Build(sc);
    CharacterIK& ik = sc.registry.Emplace<CharacterIK>(sc.FindByName("Hero"));
    ik.feet_enabled = true;
    ik.feet_current_weight = 1.0f;
    const Entity foot = sc.FindByName("LeftFoot");
    UpdateCharacterIK(sc, &world, camera, kDt, 60.0f);
    const glm::quat turn = RotationOf(sc.WorldMatrix(foot));
    const float toe = sc.WorldMatrix(sc.FindByName("LeftToeBase"))[3].y - sc.WorldMatrix(foot)[3].y;
    EXPECT_NEAR(ik.foot_offsets[0], 0.0f, 2e-3f) << "the ramp passes under the ankle";
    if (c.slope == 0.0f) {
      flat = turn;
      flatToe = toe;
      continue;
    }
    EXPECT_NEAR(Degrees(turn, flat), c.tilt, 0.2f) << "slope " << c.slope;
    EXPECT_GT(toe - flatToe, 0.015f) << "the toe lifts toward the rising ground";
  }
}

// The feet gain 4 per second and the look-at 5 per second. After 0.125 s that is 0.5 and 0.625;
// another 0.075 s brings 0.8 and 1; the last 0.05 s fills the feet.
TEST_F(CharacterIk, FeetRampIn025SecondsOtherGoalsIn02AndAFarCharacterKeepsItsWeights) {
  Floor();
  AddHumanoid(level, {.name = "Hero"});
  Load();
  Ik().feet_enabled = true;
  Ik().look_target.enabled = true;
  Ik().look_target.target_point = {0, 1.6f, -5};
  Frame(0.125f);
  EXPECT_NEAR(Ik().feet_current_weight, 0.5f, 1e-5f);
  EXPECT_NEAR(Ik().look_target.current_weight, 0.625f, 1e-5f);
  Frame(0.075f);
  EXPECT_NEAR(Ik().look_target.current_weight, 1.0f, 1e-5f) << "0.2 s in all";
  EXPECT_NEAR(Ik().feet_current_weight, 0.8f, 1e-5f);
  Frame(0.05f);
  EXPECT_NEAR(Ik().feet_current_weight, 1.0f, 1e-5f) << "0.25 s in all";

  // Both goals are switched off before the far frame, so a frame that was processed by mistake
  // would show as falling weights.
  Ik().feet_enabled = false;
  Ik().look_target.enabled = false;
  camera = {0, 0, 61};
  EXPECT_FALSE(Frame(0.1f)) << "61 m away: skipped";
  EXPECT_EQ(Ik().feet_current_weight, 1.0f);
  EXPECT_EQ(Ik().look_target.current_weight, 1.0f);
  camera = {0, 0, 59};
  EXPECT_TRUE(Frame(0.1f));
  // Ramping down runs at the same rate as up: 1 - 0.1 / 0.25 = 0.6.
  EXPECT_NEAR(Ik().feet_current_weight, 0.6f, 1e-5f);
}

// Two bones above the hand are the arm and the forearm; the third is the shoulder. The target is
// about 0.47 from the arm joint, which both chains can reach.
TEST_F(CharacterIk, ChainsOfTwoAndThreeBonesReachAndOneOutOfReachLiesStraight) {
  Floor();
  AddHumanoid(level, {.name = "Hero"});
  Load();
  const glm::vec3 shoulder = At("LeftShoulder");
  const glm::vec3 target = At("LeftArm") + glm::vec3(0.1f, -0.3f, -0.35f);
  for (int bones : {2, 3}) {
    IkChain chain;
    chain.bone_name = "LeftHand";
    chain.bone_count = bones;
    chain.target.enabled = true;
    chain.target.current_weight = 1.0f;
    chain.target.target_point = target;
    // Replaces the whole list, so the chain of the previous pass doesn't pull on the same hand.
    Ik().chains = {chain};
    const glm::quat shoulderTurn = Turn("LeftShoulder");
    Frame();
    EXPECT_LT(glm::length(At("LeftHand") - target), 2e-3f) << bones << " bones";
    // Compares two booleans, so it checks both ways: the shoulder must turn with three bones and
    // must keep still with two.
    EXPECT_EQ(Degrees(Turn("LeftShoulder"), shoulderTurn) > 0.5f, bones == 3) << "only the longer chain turns the shoulder";
    EXPECT_LT(glm::length(At("LeftShoulder") - shoulder), 1e-5f);
  }

  // About 3.7 away, far beyond the arm. The three-bone chain of the last pass is still in place,
  // so the straight line starts at the shoulder.
  const glm::vec3 far = At("LeftShoulder") + glm::vec3(-3, 1, -2);
  Ik().chains[0].target.target_point = far;
  Frame();
  const glm::vec3 line = glm::normalize(far - shoulder);
  for (const char* joint : {"LeftArm", "LeftForeArm", "LeftHand"})
    EXPECT_GT(glm::dot(glm::normalize(At(joint) - shoulder), line), 0.9999f) << joint << " on the line";
}

// The first frame has no goal enabled and must leave the pose alone; only then is the hand goal
// added, so a shift of the feet afterwards comes from the hand.
TEST_F(CharacterIk, FullBodyWithPinnedFeetAndNoGoalKeepsThePoseAndAHandGoalKeepsTheFeet) {
  Floor();
  AddHumanoid(level, {.name = "Hero"});
  Load();
  Ik().full_body_enabled = true;
  Ik().full_body_current_weight = 1.0f;
  // The order matters: the checks below use index 1 and 2 for the feet and 4 for the left hand.
  const std::vector<std::string> watched = {"Hips", "LeftFoot", "RightFoot", "Head", "LeftHand", "Spine1"};
  std::vector<glm::vec3> before;
  for (const std::string& b : watched) before.push_back(At(b));
  Frame();
  for (size_t i = 0; i < watched.size(); ++i) EXPECT_LT(glm::length(At(watched[i]) - before[i]), 1e-4f) << watched[i];

  IkTarget& hand = Ik().effectors[1];
  hand.enabled = true;
  hand.current_weight = 1.0f;
  // Mirroring the left hand in x gives the place of the right hand on a symmetric body. The goal
  // is about 0.41 away from there.
  hand.target_point = before[4] * glm::vec3(-1, 1, 1) + glm::vec3(-0.2f, -0.2f, -0.3f);  // right hand forward, in
  const float handGap = glm::length(At("RightHand") - hand.target_point);
  Frame();
  // The goal needn't be reached in a single frame; the gap only has to shrink to less than half.
  EXPECT_LT(glm::length(At("RightHand") - hand.target_point), 0.5f * handGap) << "the right hand moves toward its goal";
  EXPECT_LT(glm::length(At("LeftFoot") - before[1]), 0.02f) << "pinned";
  EXPECT_LT(glm::length(At("RightFoot") - before[2]), 0.02f) << "pinned";
}

TEST_F(CharacterIk, ALookBehindTurnsTheHeadAtMost70DegreesSharedOverSpineNeckAndHead) {
  Floor();
  AddHumanoid(level, {.name = "Hero"});
  Load();
  IkTarget& look = Ik().look_target;
  look.enabled = true;
  look.current_weight = 1.0f;
  // The 0.4 to the side puts the target about 172 degrees from straight ahead, so there is a
  // definite shorter way round; at exactly 180 either side would do.
  look.target_point = At("Head") + glm::vec3(0.4f, 0.0f, 3.0f);  // behind: the humanoid faces -Z
  const glm::quat head0 = Turn("Head"), spine0 = Turn("Spine1"), neck0 = Turn("Neck");
  Frames(120);  // eased at 10 per second: long settled
  // These are world rotations, so each joint includes the turn of those below it. The totals of
  // 14, 35 and 70 degrees mean that the joints themselves add 14, 21 and 35.
  EXPECT_NEAR(Degrees(Turn("Spine1"), spine0), 0.2f * 70.0f, 0.5f);
  EXPECT_NEAR(Degrees(Turn("Neck"), neck0), 0.5f * 70.0f, 0.5f);
  EXPECT_NEAR(Degrees(Turn("Head"), head0), 70.0f, 0.5f);
  EXPECT_EQ(Turn("Spine"), glm::quat(1, 0, 0, 0)) << "the lower spine is not the upper";

  look.enabled = false;
  for (int i = 0; i < 60; ++i) Frame();
  EXPECT_LT(Degrees(Turn("Head"), head0), 0.5f) << "back to the animated pose";
}

TEST_F(CharacterIk, AHandFollowingARotatingTargetKeepsItsRotationRelativeToIt) {
  Floor();
  AddHumanoid(level, {.name = "Hero"});
  Load();
  Transform at;
  at.position = At("RightShoulder") + glm::vec3(0.3f, -0.3f, -0.3f);
  const Entity cup = scene.CreateEntity("Cup", at);
  IkTarget& hand = Ik().hand_targets[1];
  hand.enabled = true;
  hand.current_weight = 1.0f;
  hand.target_entity = cup;
  hand.rotate = true;
  Frame();
  ASSERT_TRUE(hand.rotation_captured);
  // The hand's rotation seen from the cup, taken after the frame that captured it. It must stay
  // the same however the cup turns.
  const glm::quat relative = glm::inverse(RotationOf(scene.WorldMatrix(cup))) * Turn("RightHand");
  EXPECT_LT(glm::length(At("RightHand") - at.position), 2e-3f);

  Transform& moved = scene.registry.Get<Transform>(cup);
  moved.position += glm::vec3(0.05f, 0.1f, 0.0f);
  // A tilted axis, so that multiplying the rotations in the wrong order would show up as a
  // different relative rotation.
  moved.rotation = glm::angleAxis(glm::radians(60.0f), glm::normalize(glm::vec3(1, 1, 0)));
  Frame();
  EXPECT_LT(glm::length(At("RightHand") - moved.position), 2e-3f);
  EXPECT_LT(Degrees(glm::inverse(RotationOf(scene.WorldMatrix(cup))) * Turn("RightHand"), relative), 0.05f);

  hand.enabled = false;
  // Set by hand because the ramp down takes 0.2 s: after one frame the weight would still be about
  // 0.92 and the hand still active.
  hand.current_weight = 0.0f;
  Frame();
  EXPECT_FALSE(hand.rotation_captured) << "an inactive hand takes the offset again next time";
}

TEST_F(CharacterIk, NoSkinRagdolledOrADeadRigJointMeansNoIk) {
  Floor();
  AddHumanoid(level, {.name = "Hero"});
  AddHumanoid(level, {.name = "Statue", .position = {2, 0, 0}, .mesh = false});
  Load();
  const Entity statue = scene.FindByName("Statue");
  scene.registry.Emplace<CharacterIK>(statue);
  Feet();
  // True thanks to the hero alone; the statue has no mesh, so its rig is looked up once and found
  // invalid.
  EXPECT_TRUE(Frame());
  const CharacterIK& still = scene.registry.Get<CharacterIK>(statue);
  EXPECT_TRUE(still.rig_looked_up);
  EXPECT_FALSE(still.rig_valid);

  scene.registry.Emplace<Ragdolled>(hero);
  EXPECT_FALSE(Frame()) << "an ancestor of the hips is ragdolled";
  scene.registry.Remove<Ragdolled>(hero);
  // Removes a joint that the cached rig still refers to. The next frame has to notice that and
  // mark the rig invalid instead of using the dead entity.
  scene.registry.Destroy(Ik().rig.legs[0][1]);
  EXPECT_FALSE(Frame());
  EXPECT_FALSE(Ik().rig_valid) << "never looked up again";
  EXPECT_FALSE(UpdateCharacterIK(scene, nullptr, camera, kDt, 60.0f));
}

}  // namespace
}  // namespace qs::test
