// The room-scale body's steps: the eye calibration over time, sitting in and leaving seats, the play
// space under the feet or the anchor, the hand offsets, the eye cameras and the body's arms.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <glm/gtc/matrix_transform.hpp>

#include "app/core/GameContext.h"
#include "app/core/Log.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "xr/VrBody.h"

namespace qs {
namespace {

constexpr float kPi = 3.14159265f;

// Every "VR: eyes at" line while alive.
struct EyeLines {
  // The hook keeps a raw pointer to this object, so it must stay at one address while it lives; a
  // copy would not receive lines.
  EyeLines() {
    SetLogHook(
        [](const char*, const char* message, void* user) {
          const std::string text = message;
          if (text.find("VR: eyes at") != std::string::npos) static_cast<EyeLines*>(user)->lines.push_back(text);
        },
        this);
  }
  // Without this, a later log call would write into a destroyed object. It clears the hook rather
  // than restoring an earlier one, so two of these must not overlap.
  ~EyeLines() { SetLogHook(nullptr, nullptr); }
  std::vector<std::string> lines;
};

// Frames at 90 Hz with the head at one height for a while; returns the last game height.
struct Headset {
  VrBody body;
  double now = 100.0;
  float last = 0.0f;
  // The clock moves on before each call and keeps its value between calls, so successive Holds
  // form one unbroken session. A Hold runs whole frames: 0.95 seconds is 86 frames, or about 0.956
  // seconds.
  float Hold(float height, double seconds, bool focused = true, bool roomScale = true) {
    for (double t = 0.0; t < seconds; t += 1.0 / 90.0) {
      now += 1.0 / 90.0;
      last = CalibrateVrEyes(body, height, {roomScale, focused, now, 1.7f});
    }
    return last;
  }
};

TEST(VrEyeCalibration, StandingPlayerIsMappedToTheGameEyeAfterASecond) {
  EyeLines log;
  Headset h;
  // Sets the body's clock to the headset's, so the first frame is an ordinary step of 1/90 second.
  h.body.last_time = h.now;
  EXPECT_FLOAT_EQ(h.Hold(1.62f, 0.95), 1.62f) << "nothing before a second of focus";
  EXPECT_TRUE(log.lines.empty());
  // Takes the total past one second. The offset becomes 1.70 - 1.62 = 0.08 m and is added to the
  // room height from then on.
  EXPECT_NEAR(h.Hold(1.62f, 0.2), 1.7f, 1e-5f) << "the camera 1.7 m above the feet";
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "VR: eyes at 1.62 m in the room, 1.70 m in the game");
  h.Hold(1.62f, 5.0);
  EXPECT_EQ(log.lines.size(), 1u) << "logged once";
}

TEST(VrEyeCalibration, SittingThenStandingFollowsUpwardOnlyAndSaysSo) {
  EyeLines log;
  Headset h;
  // Calibrating while seated gives an offset of 0.5 m; kept unchanged, it would put the standing
  // player's eyes at 2.12 m.
  h.Hold(1.2f, 2.0);
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "VR: eyes at 1.20 m in the room, 1.70 m in the game");
  EXPECT_NEAR(h.last, 1.7f, 1e-5f);

  const float standing = h.Hold(1.62f, 10.0);
  EXPECT_GE(standing, 1.7f - 1e-4f);
  EXPECT_LT(standing, 1.72f + 1e-4f) << "re-mapped to within the 2 cm step";
  // The eyes rise through the smoothing: a line each time they are 10 cm above the last one told.
  ASSERT_GE(log.lines.size(), 2u);
  // The rise is 42 cm and a line needs 10 cm, so at most four lines can follow the first.
  ASSERT_LE(log.lines.size(), 5u) << "not one line per 2 cm step";
  float told = 1.2f;
  for (size_t i = 1; i < log.lines.size(); ++i) {
    float room = 0.0f;
    ASSERT_EQ(std::sscanf(log.lines[i].c_str(), "VR: eyes at %f m", &room), 1) << log.lines[i];
    // The heights are read back from text with two decimals, so a step may look slightly shorter
    // than 10 cm; the 6 mm allows for that rounding.
    EXPECT_GT(room, told + 0.1f - 0.006f) << log.lines[i];
    told = room;
    EXPECT_NE(log.lines[i].find("1.70 m in the game (the player stood up)"), std::string::npos) << log.lines[i];
  }
  const size_t linesStanding = log.lines.size();

  const float offset = h.body.eye_offset;
  // With the offset fixed, the game height falls exactly as far as the head: 1.62 - 1.20 = 0.42 m.
  const float sitting = h.Hold(1.2f, 10.0);
  EXPECT_FLOAT_EQ(h.body.eye_offset, offset) << "sitting down never moves the offset";
  EXPECT_NEAR(sitting, standing - 0.42f, 1e-4f) << "the view lowers by the difference";
  EXPECT_EQ(log.lines.size(), linesStanding);
}

TEST(VrEyeCalibration, WhatNeverCalibrates) {
  struct Case {
    const char* name;
    float height;
    bool focused, roomScale;
    float expected;  // the game height after three seconds
  };
  // Three seconds is well past the one second that calibration needs, so each row fails to
  // calibrate for its own reason. The first two return the room height unchanged; the seated one
  // returns 0.1 + 1.7 = 1.8.
  const Case cases[] = {
      {"headset on the floor", 0.4f, true, true, 0.4f},
      {"not focused", 1.62f, false, true, 1.62f},
      {"seated space: the game eye is added", 0.1f, true, false, 1.8f},
  };
  for (const Case& c : cases) {
    EyeLines log;
    Headset h;
    EXPECT_NEAR(h.Hold(c.height, 3.0, c.focused, c.roomScale), c.expected, 1e-5f) << c.name;
    EXPECT_FALSE(h.body.calibrated) << c.name;
    EXPECT_TRUE(log.lines.empty()) << c.name;
  }
}

TEST(VrEyeCalibration, SwitchingVrOnCalibratesAgain) {
  EyeLines log;
  Headset h;
  h.Hold(1.62f, 2.0);
  h.body.Restart(30.0f);
  EXPECT_FLOAT_EQ(h.body.yaw, 30.0f);
  // Lower than before on purpose: following only goes upward, so a second line at 1.30 m can come
  // only from a fresh calibration after Restart.
  h.Hold(1.3f, 2.0);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[1], "VR: eyes at 1.30 m in the room, 1.70 m in the game");
}

// A positive turn about +Y takes -Z toward -X, which is left. Camera yaw runs the other way: a
// left turn lowers it, from 0 (east) to -90 (north).
glm::quat TurnLeft(float degrees) { return glm::angleAxis(glm::radians(degrees), glm::vec3(0, 1, 0)); }

// A vehicle whose -Z points along the camera's yaw, at a place.
VrSeat Vehicle(float yawDegrees, glm::vec3 at) {
  VrSeat seat;
  // No scene is involved; the value only has to differ from NullEntity, which stands for no seat.
  seat.entity = static_cast<Entity>(7);
  seat.world = glm::translate(glm::mat4(1.0f), at) * glm::mat4_cast(VrYawRotation(yawDegrees));
  seat.eye_offset = {0.0f, -0.2f, 1.1f};  // Z-up: 0.2 m back, 1.1 m up
  return seat;
}

// The shorter way round the circle, so equal directions written differently match: 180 and -180
// give 0, while 350 and 10 give 340 and then 20.
float YawGap(float a, float b) {
  const float d = std::fmod(std::fabs(a - b), 360.0f);
  return std::min(d, 360.0f - d);
}

TEST(VrSeats, SeatedTheViewFacesTheVehicleAndLeavingKeepsItsWay) {
  struct Case {
    const char* name;
    float vehicle_yaw;  // camera convention: 0 east, -90 north (-Z), 180 west
    float head_turn;    // degrees to the left when sitting down
  };
  const Case cases[] = {
      {"east, head straight", 0.0f, 0.0f},
      {"east, head 30 left", 0.0f, 30.0f},
      {"north, head 30 left", -90.0f, 30.0f},
      {"west, head 45 right", 180.0f, -45.0f},
  };
  for (const Case& c : cases) {
    VrBody body;
    const glm::vec3 head(0.3f, 1.2f, -0.4f);
    const glm::quat turned = TurnLeft(c.head_turn);
    const glm::vec3 at(5.0f, 1.0f, -3.0f);
    const VrSeat seat = Vehicle(c.vehicle_yaw, at);
    // The order matters: the seat change takes in how the head is turned at that moment, placing
    // the play space uses it, and the camera is worked out from the placed space.
    ChangeVrSeat(body, seat, head, turned);
    PlaceVrPlaySpace(body, seat, {}, head);
    VrView view = VrCameraFromHead(body, head, turned, true);
    EXPECT_LT(YawGap(view.yaw, c.vehicle_yaw), 1e-3f) << c.name << ": facing the vehicle's forward";
    // The seat's eye offset (0, -0.2, 1.1) is Z-up. In the Y-up world, up becomes y and forward
    // becomes -z, so 0.2 m back turns into z = +0.2.
    const glm::vec3 eyePoint = at + VrYawRotation(c.vehicle_yaw) * glm::vec3(0.0f, 1.1f, 0.2f);
    EXPECT_LT(glm::length(view.position - eyePoint), 1e-4f) << c.name << ": the head at the eye point";

    // Looking back toward the way the head faced: the seat keeps cancelling the turn.
    view = VrCameraFromHead(body, head, TurnLeft(c.head_turn + 90.0f), true);
    // Only the turn at the moment of sitting down is cancelled. A head that sat down 30 degrees
    // left and is now 120 left must look 90 left of the vehicle.
    EXPECT_LT(YawGap(view.yaw, c.vehicle_yaw - 90.0f), 1e-3f) << c.name;

    ChangeVrSeat(body, {}, head, turned);
    // View yaw is the play space's yaw minus the head's left turn, so the space must keep the sum.
    // For east with the head 30 left, the yaw stays 30 and the view is 30 - 30 = 0. Resetting it
    // to the vehicle's yaw would swing the view as the player gets out.
    EXPECT_LT(YawGap(body.yaw, c.vehicle_yaw + c.head_turn), 1e-3f) << c.name << ": the play space keeps its way";
    PlaceVrPlaySpace(body, {}, {view.position, 1.7f, glm::vec3(1, 0, 1)}, head);
    view = VrCameraFromHead(body, head, turned, true);
    EXPECT_LT(YawGap(view.yaw, c.vehicle_yaw), 1e-3f) << c.name << ": the head still faces the vehicle's way";
  }
}

TEST(VrSeats, LeavingAVehicleFacingEastMakesTheVrYawEast) {
  VrBody body;
  const glm::vec3 head(0.0f, 1.2f, 0.0f);
  ChangeVrSeat(body, Vehicle(0.0f, glm::vec3(0.0f)), head, glm::quat(1, 0, 0, 0));
  PlaceVrPlaySpace(body, Vehicle(0.0f, glm::vec3(0.0f)), {}, head);
  // An empty seat means leaving. The head is unturned, so the VR yaw must equal the vehicle's own.
  ChangeVrSeat(body, {}, head, glm::quat(1, 0, 0, 0));
  EXPECT_LT(YawGap(body.yaw, 0.0f), 1e-3f) << body.yaw;
  EXPECT_EQ(body.last_seat, NullEntity);
}

TEST(VrPlaySpace, TheHeadStandsAboveTheFeetOrTheAnchor) {
  VrBody body;
  body.yaw = 0.0f;  // facing east
  const glm::vec3 head(0.4f, 1.6f, -0.3f);

  // With a character: the camera is right above the feet at the head's height.
  VrPlacement withFeet{{9, 9, 9}, 1.7f, glm::vec3(2.0f, 0.5f, 3.0f)};
  PlaceVrPlaySpace(body, {}, withFeet, head);
  VrView view = VrCameraFromHead(body, head, glm::quat(1, 0, 0, 0), true);
  // The head's sideways offset in the room cancels out, leaving the feet's x and z; the height is
  // 0.5 + 1.6 = 2.1.
  EXPECT_LT(glm::length(view.position - glm::vec3(2.0f, 2.1f, 3.0f)), 1e-5f);
  EXPECT_LT(YawGap(view.yaw, 0.0f), 1e-3f) << "an unturned head looks along the VR yaw";
  EXPECT_EQ(body.anchor, view.position);

  // Without a character the anchor stays while the camera is where this update left it...
  VrBody free;
  // Without feet, the floor is taken as the camera height less the game eye height: 1.7 - 1.7 = 0.
  // The head at 1.6 m then puts the view at y = 1.6.
  PlaceVrPlaySpace(free, {}, {{1.0f, 1.7f, 1.0f}, 1.7f, std::nullopt}, head);
  view = VrCameraFromHead(free, head, glm::quat(1, 0, 0, 0), false);
  EXPECT_LT(glm::length(view.position - glm::vec3(1.0f, 1.6f, 1.0f)), 1e-5f) << "the first update takes the camera";
  // The camera passed in is the one the last update produced, so the floor must stay at 0 and the
  // raised head gives 1.7. Working the floor out again from 1.6 would lower it by 10 cm and
  // swallow the head's movement.
  PlaceVrPlaySpace(free, {}, {view.position, 1.7f, std::nullopt}, head + glm::vec3(0, 0.1f, 0));
  view = VrCameraFromHead(free, head + glm::vec3(0, 0.1f, 0), glm::quat(1, 0, 0, 0), false);
  EXPECT_LT(glm::length(view.position - glm::vec3(1.0f, 1.7f, 1.0f)), 1e-5f);
  // ...and jumps with a camera a script teleported.
  PlaceVrPlaySpace(free, {}, {{-20.0f, 5.0f, 4.0f}, 1.7f, std::nullopt}, head);
  view = VrCameraFromHead(free, head, glm::quat(1, 0, 0, 0), false);
  // A camera that is not where the update left it sets a new floor: 5.0 - 1.7 = 3.3, and 3.3 + 1.6
  // = 4.9.
  EXPECT_LT(glm::length(view.position - glm::vec3(-20.0f, 4.9f, 4.0f)), 1e-5f);
}

TEST(VrHandOffsets, AreTurnedByTheVrYawAtTheAdjustedHeight) {
  struct Case {
    float yaw;
    glm::vec3 expected;
  };
  // The grip 0.5 m ahead (-Z), 0.3 m right and 0.4 m below a head at (1, 1.5, 2) of the play space.
  const glm::vec3 head(1.0f, 1.5f, 2.0f), grip(1.3f, 1.1f, 1.5f);
  // Only x and z are relative to the head. The height is the grip's own above the play space's
  // floor plus the adjustment, 1.1 + 0.25 = 1.35, and it is the same for every yaw.
  const Case cases[] = {
      {-90.0f, {0.3f, 1.1f + 0.25f, -0.5f}},  // north: the play space's own axes
      {0.0f, {0.5f, 1.35f, 0.3f}},           // east: ahead is +X, right is +Z
      {90.0f, {-0.3f, 1.35f, 0.5f}},         // south
  };
  for (const Case& c : cases) {
    const glm::vec3 got = VrHandOffset(c.yaw, head, grip, 0.25f);
    EXPECT_LT(glm::length(got - c.expected), 1e-5f) << c.yaw << ": " << got.x << " " << got.y << " " << got.z;
  }
}

TEST(VrEyeCameras, TakeTheEyePoseAndItsFieldOfView) {
  VrBody body;
  // The origin and rotation are set by hand, so this test doesn't depend on PlaceVrPlaySpace.
  body.origin = {10.0f, 0.0f, 0.0f};
  body.rotation = VrYawRotation(0.0f);  // the play space's -Z is east
  Camera game;
  game.near_plane = 0.1f;
  game.far_plane = 500.0f;
  Xr::Eye eye;
  eye.position[0] = -0.03f;
  eye.position[1] = 1.6f;
  const glm::quat down = glm::angleAxis(glm::radians(-20.0f), glm::vec3(1, 0, 0));
  // The eye stores its quaternion as x, y, z, w, whereas glm's constructor takes w first, so the
  // parts are copied by name.
  eye.orientation[0] = down.x;
  eye.orientation[1] = down.y;
  eye.orientation[2] = down.z;
  eye.orientation[3] = down.w;
  const float fov[4] = {-0.8f, 0.7f, 0.6f, -0.9f};
  for (int i = 0; i < 4; ++i) eye.fov[i] = fov[i];

  const Camera c = VrEyeCamera(game, body, eye, 0.1f);
  EXPECT_TRUE(c.override_on);
  // Facing east, the play space's right is +Z, so an eye 3 cm to the left lands at z = -0.03. The
  // height is 1.6 plus the 0.1 adjustment.
  EXPECT_LT(glm::length(c.position - glm::vec3(10.0f, 1.7f, -0.03f)), 1e-5f);
  const glm::vec3 expected(std::cos(glm::radians(20.0f)), -std::sin(glm::radians(20.0f)), 0.0f);
  EXPECT_LT(glm::length(c.Forward() - expected), 1e-5f) << "east and 20 degrees down";
  // The camera's single angle is the vertical one: from 0.6 up to 0.9 down is 1.5 radians, about
  // 85.9 degrees.
  EXPECT_NEAR(c.fov, 1.5f * 180.0f / kPi, 1e-3f);
  const glm::vec4 eyeSpace = c.View() * glm::vec4(c.position + 2.0f * expected, 1.0f);
  EXPECT_LT(glm::length(glm::vec3(eyeSpace) - glm::vec3(0, 0, -2)), 1e-4f) << "the view looks along its -Z";
  float projection[16];
  Xr::Projection(fov, 0.1f, 500.0f, projection);
  // The eye's angles are lopsided, which one angle and an aspect ratio can't express, so the
  // matrix must match the runtime's element by element. glm indexes by column first, hence i / 4
  // and then i % 4.
  for (int i = 0; i < 16; ++i) EXPECT_FLOAT_EQ(c.Projection(1.0f)[i / 4][i % 4], projection[i]) << i;
}

// A body facing north with two arms: shoulder > elbow (0.3 m) > hand (0.3 m), straight out sideways.
struct Arms {
  Arms() {
    root = scene.CreateEntity("Body");
    for (int s = 0; s < 2; ++s) {
      const float side = s == 0 ? -1.0f : 1.0f;
      Transform t;
      // Positions are relative to the parent, so the shoulder at 0.2 m leads to an elbow at 0.5 m
      // and a hand at 0.8 m from the middle. Arm 0 is on -X, the left of a body facing north.
      t.position = {0.2f * side, 1.4f, 0.0f};
      arms[s][0] = Child("Upper", root, t);
      t.position = {0.3f * side, 0.0f, 0.0f};
      arms[s][1] = Child("Fore", arms[s][0], t);
      arms[s][2] = Child("Hand", arms[s][1], t);
    }
    // Needed before the first At, which reads the world matrix and not the local transform.
    scene.UpdateWorldTransforms();
  }
  Entity Child(const char* name, Entity parent, const Transform& t) {
    const Entity e = scene.CreateEntity(name, t);
    scene.registry.Emplace<Parent>(e, parent);
    return e;
  }
  glm::vec3 At(Entity e) const { return glm::vec3(scene.WorldMatrix(e)[3]); }

  Scene scene;
  Entity root;
  std::array<Entity, 3> arms[2];
};

TEST(VrBodyArms, ReachTheTrackedHandsWithTheElbowsOutAndDown) {
  Arms body;
  VrHandState hands[2];
  for (int s = 0; s < 2; ++s) {
    hands[s].active = true;
    // About 0.41 m from the shoulder and so within the arm's 0.6 m: the hand can be reached
    // exactly, but only with a bent elbow.
    hands[s].position = {(s == 0 ? -0.25f : 0.25f), 1.2f, -0.35f};
  }
  ASSERT_TRUE(PoseVrBodyArms(body.scene, body.arms, -90.0f, hands));
  for (int s = 0; s < 2; ++s) {
    EXPECT_LT(glm::length(body.At(body.arms[s][2]) - hands[s].position), 1e-3f) << s;
    const glm::vec3 elbow = body.At(body.arms[s][1]);
    EXPECT_LT(elbow.y, 1.4f) << s << ": down";
    EXPECT_GT(elbow.z, -0.35f) << s << ": behind the hand";
  }
}

TEST(VrBodyArms, ABrokenArmOrAnUntrackedHandIsLeftToTheAnimation) {
  struct Case {
    const char* name;
    bool left_valid;
    bool drop_left_forearm;
    bool solved;
  };
  const Case cases[] = {
      {"left hand not tracked", false, false, true},
      {"left forearm missing", true, true, true},
  };
  for (const Case& c : cases) {
    Arms body;
    // Kept as the reference: an arm that can't be posed must leave its hand where it was, not
    // merely miss the target.
    const glm::vec3 leftBefore = body.At(body.arms[0][2]);
    VrHandState hands[2];
    hands[0].active = c.left_valid;
    hands[0].position = {-0.25f, 1.2f, -0.35f};
    hands[1].active = true;
    hands[1].position = {0.25f, 1.2f, -0.35f};
    // Takes the forearm out of the arm's list only; the entity stays in the scene, so the hand's
    // position can still be read.
    if (c.drop_left_forearm) body.arms[0][1] = NullEntity;
    // One solved arm is enough for true, and a failure on the left must not stop the right hand
    // from reaching its target.
    EXPECT_EQ(PoseVrBodyArms(body.scene, body.arms, -90.0f, hands), c.solved) << c.name;
    EXPECT_LT(glm::length(body.At(body.arms[0][2]) - leftBefore), 1e-6f) << c.name;
    EXPECT_LT(glm::length(body.At(body.arms[1][2]) - hands[1].position), 1e-3f) << c.name;
  }
  Arms none;
  VrHandState untracked[2];
  // With neither hand tracked, no arm is solved and the result is false.
  EXPECT_FALSE(PoseVrBodyArms(none.scene, none.arms, -90.0f, untracked));
}

}  // namespace
}  // namespace qs
