// The room-scale body: where the headset's play space lies in the world and which way it faces,
// the player's real eye height mapped to the game's, the camera moved to the head, and the arms of
// the player's body bent toward the tracked hands. The application gathers what the world says
// (the seat, the character's feet, the camera) and these steps work on the state below, in order:
//
//   y = CalibrateVrEyes(body, head.y, frame);      // height adjusted, calibration advanced
//   ChangeVrSeat(body, seat, head, headRotation);  // only acts when the seat changed
//   PlaceVrPlaySpace(body, seat, placement, head);
//   VrView view = VrCameraFromHead(body, head, headRotation, anchorFollows);
//
// Main thread only.
#pragma once

#include <array>
#include <limits>
#include <optional>

#include <glm/gtc/quaternion.hpp>
#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>

#include "app/core/Camera.h"
#include "scene/Registry.h"
#include "xr/Xr.h"

namespace qs {

class Scene;
struct VrHandState;

// Kept by the application for the whole run: the calibration, the VR yaw and the anchor carry
// over from one level to the next.
struct VrBody {
  float yaw = -90.0f;  // the way the play space faces, in the camera's yaw convention
  float eye_offset = 0.0f;  // game eye height minus room eye height
  double calibration_start = -1.0;  // seconds; negative until the first focused room-scale frame
  double last_time = 0.0;
  float smoothed_eye = 0.0f;
  float applied_eye = 0.0f;  // the room eye height the offset was made from
  float logged_eye = 0.0f;
  bool calibrated = false;
  glm::vec3 origin{0.0f};  // the play space's origin in the world
  glm::vec3 anchor{0.0f};  // where the play space stays without a character
  // Not a number at first, so the first update takes the camera as the anchor.
  glm::vec3 last_camera{std::numeric_limits<float>::quiet_NaN()};
  glm::quat rotation{1.0f, 0.0f, 0.0f, 0.0f};  // the play space's world rotation
  Entity last_seat = NullEntity;
  glm::vec3 seat_head{0.0f};  // the head in the play space when the player sat down
  glm::quat seat_yaw{1.0f, 0.0f, 0.0f, 0.0f};  // cancels the head's yaw at that moment

  // Switching VR on: calibrate again and face the way the camera faces.
  void Restart(float cameraYaw);
};

// The rotation about +Y by -(yaw + 90) degrees: yaw -90 is the identity, -Z points along the yaw.
glm::quat VrYawRotation(float yawDegrees);
glm::vec3 ToVec3(const float v[3]);
glm::quat ToQuat(const float xyzw[4]);

// What the height added to a tracked height in the play space is: the eye offset in room-scale
// mode, else the game's eye height.
float VrHeightAdjustment(const VrBody& body, bool roomScale, float gameEye);

struct VrEyeFrame {
  bool room_scale = false;
  bool focused = false;
  double now = 0.0;      // seconds
  float game_eye = 1.65f;  // the player controller's standing eye height
};
// The head's height in the game for this frame, advancing the room-scale calibration when focused;
// logs "VR: eyes at ..." when the offset is first made and when the player stood up.
float CalibrateVrEyes(VrBody& body, float headY, const VrEyeFrame& frame);

// The seat or vehicle the player's view sits in: its world matrix and the eye point in its own
// frame, in the level's Z-up axes.
struct VrSeat {
  Entity entity = NullEntity;
  glm::mat4 world{1.0f};
  glm::vec3 eye_offset{0.0f};
};
// Sitting down remembers the head and cancels its yaw; standing up keeps facing the seat's way.
void ChangeVrSeat(VrBody& body, const VrSeat& seat, glm::vec3 head, glm::quat headRotation);

struct VrPlacement {
  glm::vec3 camera{0.0f};  // the camera's position before this update
  float game_eye = 1.65f;
  std::optional<glm::vec3> feet;  // the character's feet when the player controls one
};
// The play space's rotation and origin: the head straight above the feet (or the anchor), or at
// the seat's eye point at the moment of sitting.
void PlaceVrPlaySpace(VrBody& body, const VrSeat& seat, const VrPlacement& placement, glm::vec3 head);

struct VrView {
  glm::vec3 position{0.0f};
  glm::vec3 forward{0.0f, 0.0f, -1.0f};
  glm::vec3 up{0.0f, 1.0f, 0.0f};
  float yaw = -90.0f;  // degrees
  float pitch = 0.0f;
};
// The camera at the head; the anchor follows it when the feet came from the character or a seat.
VrView VrCameraFromHead(VrBody& body, glm::vec3 head, glm::quat headRotation, bool anchorFollows);

// A tracked point of the play space (height adjusted by `adjustment`) in the world.
glm::vec3 VrWorldPoint(const VrBody& body, glm::vec3 playSpacePoint, float adjustment);

// The grip relative to the head, horizontally, at the adjusted height, turned by the VR yaw.
glm::vec3 VrHandOffset(float vrYaw, glm::vec3 head, glm::vec3 grip, float adjustment);

// One eye's camera: the game camera overridden with the eye's pose and projection.
Camera VrEyeCamera(const Camera& game, const VrBody& body, const Xr::Eye& eye, float adjustment);

// Bends each side's arm (upper arm, forearm, hand) toward its valid hand's grip, the elbow out,
// back and down from a body facing bodyYaw; true when an arm was solved.
bool PoseVrBodyArms(Scene& scene, const std::array<Entity, 3> arms[2], float bodyYaw, const VrHandState hands[2]);

}  // namespace qs
