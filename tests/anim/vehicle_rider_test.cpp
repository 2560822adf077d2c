// Riders on vehicles: the seat place and lean per kind, the steering part's search and turn, the
// hands on the wheel's rim, the pull toward short arms, legs per kind, grip frames and the finger
// curl that holds its angle however many frames it runs.
#include <gtest/gtest.h>

#include <cmath>

#include <glm/geometric.hpp>

#include "anim/IkMath.h"
#include "anim/rider_fixture.h"

namespace qs::test {
namespace {

// Radians in one degree: multiply by it to get radians, divide by it to get degrees.
constexpr float kDegree = 3.14159265f / 180.0f;

// The angle in degrees of the single turn that leads from a to b. The product is normalised first
// so that rounding in either input doesn't upset the angle.
float AngleBetween(const glm::quat& a, const glm::quat& b) {
  return anim::TurnAngle(anim::NormalisedOrIdentity(glm::inverse(a) * b)) / kDegree;
}

TEST(SeatPose, EachKindLeansItsWayAndTheBodySitsBelowAndBehindTheEye) {
  const struct {
    uint32_t kind;
    // Kind 99 stands for a number outside the known kinds, which must sit upright instead of
    // failing.
    float degrees;
  } cases[] = {{0, 8}, {1, -30}, {2, 0}, {3, -6}, {4, 8}, {5, 0}, {99, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    Scene scene;
    // The vehicle is turned on purpose: with no turn, a lean or an eye offset applied in the wrong
    // order would give the same result.
    const glm::quat turn = glm::angleAxis(0.5f, glm::vec3(0, 1, 0));
    Transform placed;
    placed.position = {1, 2, 3};
    placed.rotation = turn;
    const Entity car = scene.CreateEntity("Car", placed);
    Vehicle v;
    v.kind = c.kind;
    v.driver_eye = {0.1f, 0.4f, 1.2f};  // Z up: right, forward, up
    scene.registry.Emplace<Vehicle>(car, v);
    scene.UpdateWorldTransforms();

    EXPECT_NEAR(SeatLean(c.kind), c.degrees * kDegree, 1e-6f);
    glm::vec3 position;
    glm::quat rotation;
    scene.SeatPose(car, 1.65f, position, rotation);
    // The lean comes after the vehicle's turn, so it is about the vehicle's own X axis and not the
    // world's.
    const glm::quat expected = turn * glm::angleAxis(c.degrees * kDegree, glm::vec3(1, 0, 0));
    // q and -q are the same rotation, hence the absolute value of the dot product.
    EXPECT_NEAR(std::fabs(glm::dot(rotation, expected)), 1.0f, 1e-5f);
    // The eye is stored as right, forward, up. In the scene's axes that is (right, up, -forward),
    // so (0.1, 0.4, 1.2) becomes (0.1, 1.2, -0.4).
    const glm::vec3 eye = glm::vec3(1, 2, 3) + turn * glm::vec3(0.1f, 1.2f, -0.4f);
    // The eye is 1.65 m above the body's origin and 0.22 m in front of it along -Z. Taking that
    // leaned offset away from the eye gives the place of the body.
    const glm::vec3 back = eye - expected * glm::vec3(0.0f, 1.65f, -0.22f);
    EXPECT_NEAR(glm::length(position - back), 0.0f, 1e-5f);
  }
}

class RiderTest : public RiderScene {};

TEST_F(RiderTest, OnlyANameStartingWithSeatMovesTheBodyThere) {
  for (const char* name : {"Seat", "SeatDriver", "CarSeat", "seat"}) {
    SCOPED_TRACE(name);
    Load({.seat = false, .extra_children = {name}});
    const Entity marker = scene.FindByName(name);
    LocalOf(marker).position = {0.4f, 0.9f, 0.3f};
    scene.UpdateWorldTransforms();
    PoseRiderSteered(scene, 0.0f, car, rig, {});  // the first pose on a vehicle finds its markers
    // rfind with start 0 can match only at the very beginning, and case counts, so "CarSeat" and
    // "seat" are both turned down.
    const bool counts = std::string(name).rfind("Seat", 0) == 0;
    EXPECT_EQ(scene.registry.Get<Vehicle>(car).seat == marker, counts);
    glm::vec3 position;
    glm::quat rotation;
    scene.SeatPose(car, 1.65f, position, rotation);
    // Without a seat marker the eye goes 1.2 m above the vehicle's origin.
    const glm::vec3 seatPoint = counts ? kVehicleAt + glm::vec3(0.4f, 0.9f, 0.3f) : kVehicleAt + glm::vec3(0, 1.2f, 0);
    EXPECT_NEAR(glm::length(position - (seatPoint - rotation * glm::vec3(0, 1.65f, -0.22f))), 0.0f, 1e-5f);
  }
}

TEST_F(RiderTest, SteeringPartsAreSearchedOnceAndTurnByTheirFactor) {
  Load({.steering_wheel = false, .extra_children = {"STEERING_wheel"}});
  const Entity wheel = scene.FindByName("STEERING_wheel");
  const glm::quat rest = glm::angleAxis(0.3f, glm::vec3(1, 0, 0));
  // Set before the first update, because the part's steering turn is added on top of the rest
  // rotation it is found with.
  LocalOf(wheel).rotation = rest;
  // The callback gives the steering angle in radians for a vehicle. 0.1 becomes a 0.4 turn of the
  // wheel, and the result is true because a part was turned.
  EXPECT_TRUE(UpdateVehicleParts(scene, [](Entity) { return 0.1f; }));
  EXPECT_NEAR(AngleBetween(rest, LocalOf(wheel).rotation), 0.4f / kDegree, 1e-3f) << "four times the steering";
  EXPECT_NEAR(std::fabs(glm::dot(LocalOf(wheel).rotation, rest * glm::angleAxis(0.4f, glm::vec3(0, 1, 0)))), 1.0f,
              1e-6f) << "about its own Y axis, after its rest rotation";

  Scene bike;
  const Entity frame = bike.CreateEntity("Bike");
  bike.registry.Emplace<Vehicle>(frame, Vehicle{.kind = 1});
  const Entity fork = bike.CreateEntity("Fork");
  bike.registry.Emplace<Parent>(fork, Parent{frame});
  const Entity bar = bike.CreateEntity("Handlebar");
  bike.registry.Emplace<Parent>(bar, Parent{fork});  // a grandchild counts
  const Entity stray = bike.CreateEntity("Handlebar.001");  // not below the bike
  EXPECT_TRUE(UpdateVehicleParts(bike, [](Entity) { return 0.25f; }));
  // A handlebar turns by the steering itself, 0.25 for 0.25, without the wheel's factor of four.
  EXPECT_NEAR(AngleBetween(glm::quat(1, 0, 0, 0), bike.registry.Get<Transform>(bar).rotation), 0.25f / kDegree, 1e-3f);
  EXPECT_EQ(bike.registry.Get<Transform>(stray).rotation, glm::quat(1, 0, 0, 0));

  Scene bare;
  const Entity cart = bare.CreateEntity("Cart");
  bare.registry.Emplace<Vehicle>(cart);
  EXPECT_FALSE(UpdateVehicleParts(bare, [](Entity) { return 0.2f; }));
  // The flag is set even when the search finds nothing, which is what keeps later updates from
  // walking the children again.
  EXPECT_TRUE(bare.registry.Get<Vehicle>(cart).steering_searched);
  const Entity late = bare.CreateEntity("SteeringWheel");
  bare.registry.Emplace<Parent>(late, Parent{cart});
  EXPECT_FALSE(UpdateVehicleParts(bare, [](Entity) { return 0.2f; })) << "searched once, never again";
  EXPECT_EQ(bare.registry.Get<Transform>(late).rotation, glm::quat(1, 0, 0, 0));
}

TEST(SteeringWheel, TurnsFourTimesTheSteeringUpToTwoPointSixRadians) {
  const struct {
    // The wheel's angle has the opposite sign to the steering and is held within 2.6 either way:
    // 0.3 gives -1.2, 0.65 just reaches -2.6, and -3 would give 12 but stops at 2.6.
    float steer, wheel;
  } cases[] = {{0.0f, 0.0f}, {0.3f, -1.2f}, {-0.5f, 2.0f}, {0.65f, -2.6f}, {1.2f, -2.6f}, {-3.0f, 2.6f}};
  for (const auto& c : cases) EXPECT_NEAR(SteeringWheelAngle(c.steer), c.wheel, 1e-6f) << c.steer;
}

TEST_F(RiderTest, BothHandsHoldTheWheelRimAndTurnWithItUpToItsLimit) {
  Load();
  // Several frames are needed because each pose starts from the bones the last one left: the first
  // meets the straight arms of the T-pose and makes no grip frames yet.
  for (int frame = 0; frame < 5; ++frame) PoseFrame();
  const glm::vec3 centre = At("SteeringWheel");
  const glm::vec3 left = At("LeftHand"), right = At("RightHand");
  EXPECT_NEAR(glm::length(left - centre), 0.17f, 0.01f);
  EXPECT_NEAR(glm::length(right - centre), 0.17f, 0.01f);
  EXPECT_LT(left.x, right.x) << "the left hand on the left of the rim";
  EXPECT_LE(glm::length(last_pull), 0.35f + 1e-5f);
  EXPECT_TRUE(rig.grips[0].valid && rig.grips[1].valid) << "bent arms give grip frames";

  // Past the limit the hands stay where the limit puts them.
  for (int frame = 0; frame < 5; ++frame) PoseFrame(0.7f);
  const glm::vec3 atLimit = At("LeftHand");
  for (int frame = 0; frame < 5; ++frame) PoseFrame(2.0f);
  EXPECT_NEAR(glm::length(At("LeftHand") - atLimit), 0.0f, 1e-3f);
  // Without this check, hands that never followed the wheel would pass the comparison above.
  EXPECT_GT(glm::length(atLimit - left), 0.05f) << "turning the wheel moves the hands";
}

TEST_F(RiderTest, ArmsTooShortPullTheBodyAtMostThirtyFiveCentimetresAFrame) {
  Load();
  SeatHero();
  LocalOf(hero).position.y -= 1.0f;  // sunk a metre below its seat: the wheel is out of reach
  scene.UpdateWorldTransforms();
  const glm::vec3 before = LocalOf(hero).position;
  glm::vec3 pull(0.0f);
  int calls = 0;
  // The rider code only reports the pull; the callback has to move the body, as this one does.
  PoseRiderSteered(scene, 0.0f, car, rig, [&](glm::vec3 offset) {
    pull = offset;
    ++calls;
    LocalOf(hero).position += offset;
  });
  EXPECT_EQ(calls, 1);
  // The missing reach is larger than the limit, so the length is exactly the 0.35 m cap, and the
  // rest is left for later frames.
  EXPECT_NEAR(glm::length(pull), 0.35f, 1e-5f);
  EXPECT_GT(pull.y, 0.0f) << "toward the hands";
  EXPECT_NEAR(glm::length(LocalOf(hero).position - before), 0.35f, 1e-5f);
}

TEST_F(RiderTest, ATPosedRigGetsNoGripFrameAndKeepsItsHands) {
  Load();
  // Copies taken before posing: arms[0] is the left arm, arms[1] the right, and joint 2 of each is
  // the hand.
  const glm::quat leftHand = LocalOf(rig.arms[0][2]).rotation, rightHand = LocalOf(rig.arms[1][2]).rotation;
  PoseFrame();
  EXPECT_FALSE(rig.grips[0].valid);
  EXPECT_FALSE(rig.grips[1].valid);
  // Compared exactly, since without a grip frame the hand's rotation must not be written at all.
  EXPECT_EQ(LocalOf(rig.arms[0][2]).rotation, leftHand);
  EXPECT_EQ(LocalOf(rig.arms[1][2]).rotation, rightHand);
}

TEST_F(RiderTest, ATrackedVehiclePosesLegsOnlyWithFootMarkers) {
  Load({.kind = "tracked"});
  ASSERT_EQ(scene.registry.Get<Vehicle>(car).kind, 2u);
  const glm::quat thigh = LocalOf(rig.legs[0][0]).rotation, shin = LocalOf(rig.legs[0][1]).rotation;
  for (int frame = 0; frame < 3; ++frame) PoseFrame();
  EXPECT_EQ(LocalOf(rig.legs[0][0]).rotation, thigh);
  EXPECT_EQ(LocalOf(rig.legs[0][1]).rotation, shin);
  // Shows that the pose really ran, so the untouched legs above are a choice and not a skipped
  // frame.
  EXPECT_NE(LocalOf(rig.arms[0][0]).rotation, glm::quat(1, 0, 0, 0)) << "the arms still reach the levers";

  // Loading again starts from a fresh scene and rig, so the joints have to be looked up anew and
  // not kept from the first half.
  Load({.kind = "tracked", .extra_children = {"Foot.L"}});
  LocalOf(scene.FindByName("Foot.L")).position = {-0.15f, 0.2f, -0.5f};
  scene.UpdateWorldTransforms();
  for (int frame = 0; frame < 3; ++frame) PoseFrame();
  EXPECT_NEAR(glm::length(At("LeftFoot") - At("Foot.L")), 0.0f, 0.02f) << "the foot on its marker";
}

TEST_F(RiderTest, FingersCurlFromTheirOwnPoseAndNeverSpin) {
  Load();
  std::vector<glm::quat> own;
  // The rotations before the first pose are the base that the curl is measured from.
  for (const FingerSegment& s : rig.fingers[0]) own.push_back(LocalOf(s.joint).rotation);
  ASSERT_FALSE(own.empty());
  // If each frame curled on from the last result, 300 frames would wind the fingers round many
  // times; the angle has to stay at 25 degrees for a thumb joint and 55 for the others.
  for (int frame = 0; frame < 300; ++frame) PoseFrame();
  for (size_t i = 0; i < own.size(); ++i) {
    const FingerSegment& s = rig.fingers[0][i];
    EXPECT_NEAR(AngleBetween(own[i], LocalOf(s.joint).rotation), s.thumb ? 25.0f : 55.0f, 0.01f) << i;
  }
  // A finger whose pose something else rewrote curls from the new pose.
  const FingerSegment& first = rig.fingers[0][0];
  const glm::quat rewritten = glm::angleAxis(0.2f, glm::vec3(0, 0, 1));
  // This differs from what the last curl wrote, which marks it as someone else's pose. It becomes
  // the new base and the old one is forgotten.
  LocalOf(first.joint).rotation = rewritten;
  PoseFrame();
  EXPECT_NEAR(AngleBetween(rewritten, LocalOf(first.joint).rotation), first.thumb ? 25.0f : 55.0f, 0.01f);
}

}  // namespace
}  // namespace qs::test
