// The room-scale body's steps (see VrBody.h).
#include "xr/VrBody.h"

#include <algorithm>
#include <cmath>

#include <glm/gtc/matrix_transform.hpp>

#include "app/core/GameContext.h"
#include "app/core/Log.h"
#include "scene/Scene.h"

namespace qs {
namespace {

// Turns tracked head, eye and hand poses into world poses through one shared state, VrBody.
// Calibration fixes the height, the seat or feet then fix the play space's rotation and origin,
// and the later steps map points through those two. The camera written at the end of one update is
// compared at the start of the next placement, so the order of calls matters.
const glm::vec3 kUp(0.0f, 1.0f, 0.0f);
const glm::vec3 kAhead(0.0f, 0.0f, -1.0f);

}  // namespace

// The old eye_offset stays in use until about a second of focused frames has produced a new one.
void VrBody::Restart(float cameraYaw) {
  calibrated = false;
  calibration_start = -1.0;
  yaw = cameraYaw;
}

// Yaw 0 turns by -90 degrees, which takes -Z to +X, the direction the camera's yaw 0 has.
glm::quat VrYawRotation(float yawDegrees) { return glm::angleAxis(glm::radians(-(yawDegrees + 90.0f)), kUp); }

glm::vec3 ToVec3(const float v[3]) { return {v[0], v[1], v[2]}; }

// The array holds x, y, z, w, while glm's constructor takes w first.
glm::quat ToQuat(const float q[4]) { return glm::quat(q[3], q[0], q[1], q[2]); }

float VrHeightAdjustment(const VrBody& body, bool roomScale, float gameEye) {
  return roomScale ? body.eye_offset : gameEye;
}

float CalibrateVrEyes(VrBody& body, float headY, const VrEyeFrame& frame) {
  if (!frame.room_scale) return headY + frame.game_eye;
  if (frame.focused) {
    // The cap keeps a long gap between focused frames from pulling the smoothed height over in one
    // step.
    const double dt = std::clamp(frame.now - body.last_time, 0.0, 0.1);
    body.last_time = frame.now;
    if (body.calibration_start < 0.0) {
      body.calibration_start = frame.now;
      body.smoothed_eye = headY;
    }
    body.smoothed_eye += (headY - body.smoothed_eye) * static_cast<float>(std::min(dt, 1.0));
    const float eyes = body.smoothed_eye;
    // The offset only follows the eyes upward: crouching in the room lowers the view, standing
    // up again maps the standing height anew. A headset on the floor calibrates nothing.
    if (frame.now - body.calibration_start > 1.0 && eyes > 0.5f) {
      if (!body.calibrated) {
        // Game eyes at 1.65 and room eyes at 1.50 give an offset of 0.15, added to every tracked
        // height.
        body.eye_offset = frame.game_eye - eyes;
        body.applied_eye = eyes;
        Log("info ", "VR: eyes at %.2f m in the room, %.2f m in the game%s", eyes, frame.game_eye, "");
        body.logged_eye = body.applied_eye;
        body.calibrated = true;
      } else if (eyes > body.applied_eye + 0.02f) {
        // Rises of 2 cm or less are ignored as noise. With room eyes now at 1.70 the offset falls
        // from 0.15 to -0.05.
        body.eye_offset = frame.game_eye - eyes;
        body.applied_eye = eyes;
        if (eyes > body.logged_eye + 0.1f) {
          Log("info ", "VR: eyes at %.2f m in the room, %.2f m in the game%s", eyes, frame.game_eye,
              " (the player stood up)");
          body.logged_eye = body.applied_eye;
        }
      }
    }
  }
  return headY + body.eye_offset;
}

void ChangeVrSeat(VrBody& body, const VrSeat& seat, glm::vec3 head, glm::quat headRotation) {
  if (seat.entity == body.last_seat) return;
  if (body.last_seat != NullEntity) {
    const glm::vec3 v = body.rotation * kAhead;
    // The inverse of VrYawRotation, so leaving the seat doesn't turn the view. A play space facing
    // almost straight up or down has no usable heading and keeps the old yaw.
    if (std::hypot(v.x, v.z) > 0.001f) body.yaw = -glm::degrees(std::atan2(-v.x, -v.z)) - 90.0f;
  }
  body.last_seat = seat.entity;
  if (seat.entity != NullEntity) {
    body.seat_head = head;
    const glm::vec3 h = headRotation * kAhead;
    // The opposite of the head's own yaw, so whichever way the player faces on sitting down
    // becomes the seat's forward.
    body.seat_yaw = glm::angleAxis(-std::atan2(-h.x, -h.z), kUp);
  }
}

void PlaceVrPlaySpace(VrBody& body, const VrSeat& seat, const VrPlacement& placement, glm::vec3 head) {
  if (seat.entity == NullEntity) {
    body.rotation = VrYawRotation(body.yaw);
    // NaN never equals, so the first update takes the camera too.
    if (!(placement.camera == body.last_camera)) body.anchor = placement.camera;
    const glm::vec3 feet = placement.feet ? *placement.feet : body.anchor - glm::vec3(0.0f, placement.game_eye, 0.0f);
    // Only the head's horizontal offset is taken away. Feet at (5, 0, 5) and a head at (0.3, 1.6,
    // 0.2) with no rotation give origin (4.7, 0, 4.8), which puts the camera at (5, 1.6, 5).
    body.origin = feet - body.rotation * glm::vec3(head.x, 0.0f, head.z);
    return;
  }
  const glm::quat r = RotationOf(seat.world);
  const glm::vec3 f = r * kAhead;
  const glm::vec3 right = glm::cross(f, kUp);
  const float length = glm::length(right);
  // A seat pointing straight up or down has no horizontal right axis, so the last rotation is
  // kept. Otherwise the seat's pitch carries over but its roll does not, because right is always
  // level.
  if (length > 0.001f) {
    const glm::vec3 x = right / length;
    body.rotation = glm::normalize(glm::quat_cast(glm::mat3(x, glm::cross(x, f), -f)) * body.seat_yaw);
  }
  // Z-up to Y-up: an eye point of (0, 0, 1.2) becomes (0, 1.2, 0).
  const glm::vec3 offset(seat.eye_offset.x, seat.eye_offset.z, -seat.eye_offset.y);
  body.origin = glm::vec3(seat.world[3]) + r * offset - body.rotation * body.seat_head;
}

VrView VrCameraFromHead(VrBody& body, glm::vec3 head, glm::quat headRotation, bool anchorFollows) {
  VrView view;
  view.position = body.origin + body.rotation * head;
  // PlaceVrPlaySpace moves the anchor when the camera no longer equals this, meaning something
  // else moved it. Head movement alone leaves the anchor where it is.
  body.last_camera = view.position;
  if (anchorFollows) body.anchor = view.position;
  const glm::quat q = body.rotation * headRotation;
  view.forward = q * kAhead;
  view.up = q * kUp;
  view.yaw = glm::degrees(std::atan2(view.forward.z, view.forward.x));
  // Rounding can push the component just past 1, where asin gives NaN.
  view.pitch = glm::degrees(std::asin(std::clamp(view.forward.y, -1.0f, 1.0f)));
  return view;
}

glm::vec3 VrWorldPoint(const VrBody& body, glm::vec3 p, float adjustment) {
  return body.origin + body.rotation * glm::vec3(p.x, p.y + adjustment, p.z);
}

glm::vec3 VrHandOffset(float vrYaw, glm::vec3 head, glm::vec3 grip, float adjustment) {
  return VrYawRotation(vrYaw) * glm::vec3(grip.x - head.x, grip.y + adjustment, grip.z - head.z);
}

Camera VrEyeCamera(const Camera& game, const VrBody& body, const Xr::Eye& eye, float adjustment) {
  Camera c = game;
  c.position = VrWorldPoint(body, ToVec3(eye.position), adjustment);
  const glm::quat q = body.rotation * ToQuat(eye.orientation);
  c.override_on = true;
  c.override_forward = q * kAhead;
  c.override_up = q * kUp;
  c.override_view = glm::inverse(glm::translate(glm::mat4(1.0f), c.position) * glm::mat4_cast(q));
  float projection[16];
  Xr::Projection(eye.fov, game.near_plane, game.far_plane, projection);
  // glm matrices are indexed by column first, so element 5 goes to column 1, row 1.
  for (int i = 0; i < 16; ++i) c.override_projection[i / 4][i % 4] = projection[i];
  c.fov = glm::degrees(eye.fov[2] - eye.fov[3]);
  return c;
}

bool PoseVrBodyArms(Scene& scene, const std::array<Entity, 3> arms[2], float bodyYaw, const VrHandState hands[2]) {
  const float yaw = glm::radians(bodyYaw);
  const glm::vec3 forward(std::cos(yaw), 0.0f, std::sin(yaw));
  const glm::vec3 right(-std::sin(yaw), 0.0f, std::cos(yaw));
  bool solved = false;
  for (int i = 0; i < 2; ++i) {
    if (!hands[i].active) continue;
    const std::array<Entity, 3>& arm = arms[i];
    if (std::any_of(arm.begin(), arm.end(), [&](Entity e) { return e == NullEntity || !scene.registry.Valid(e); }))
      continue;
    const WorldTransform* upper = scene.registry.TryGet<WorldTransform>(arm[0]);
    if (!upper) continue;
    const glm::vec3 shoulder(upper->world[3]);
    const float side = i == 0 ? -1.0f : 1.0f;
    // The elbow points out, back and down.
    const glm::vec3 pole = shoulder + 0.4f * side * right - 0.2f * forward - glm::vec3(0.0f, 0.6f, 0.0f);
    scene.SolveTwoBoneIk(arm[0], arm[1], arm[2], hands[i].position, pole);
    solved = true;
  }
  // One update after both arms is enough, since each solve starts from its own shoulder.
  if (solved) scene.UpdateWorldTransforms();
  return solved;
}

}  // namespace qs
