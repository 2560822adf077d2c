// The player's movement request from the actions, and the camera placement.
#include "anim/PlayerController.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

#include "app/core/Camera.h"
#include "app/core/InputMap.h"

namespace qs {

namespace {

// Turns a frame's input into either a moved free camera or a movement request for the physics
// character, then places the camera from that character's position. Update settles the modes and
// turns the camera before it builds any direction, so movement follows this frame's look. The
// first of free camera, swimming, flying and walking that applies decides the result. The
// airborne, crouched and water_depth fields are only read here, while the crouch_offset that
// Update eases is what EyePosition later subtracts.
constexpr float kCrouchOffsetSpeed = 4.0f;  // m/s the eye moves while crouching or standing up

// The camera's forward without its vertical part; -Z when it looks straight up or down.
glm::vec3 FlatForward(const Camera& camera) {
  glm::vec3 f = camera.Forward();
  f.y = 0.0f;
  float lengthSquared = glm::dot(f, f);
  if (lengthSquared <= 1e-6f) return glm::vec3(0.0f, 0.0f, -1.0f);
  return f / std::sqrt(lengthSquared);
}

// Shortens only vectors longer than 1, so combined directions gain no speed, a half-pushed stick
// keeps its half speed and a zero vector is never divided.
glm::vec3 AtMostUnit(glm::vec3 v) {
  float length = glm::length(v);
  return length > 1.0f ? v / length : v;
}

}  // namespace

PhysicsWorld::CharacterInput PlayerController::Update(const InputMap& input, Camera& camera, float dt,
                                                      std::optional<glm::vec2> move, bool sprint) {
  PhysicsWorld::CharacterInput request;

  // Losing the flight grant ends flight at once, and the fly action then switches the free camera
  // instead.
  if (!flight_allowed) {
    flying = false;
    if (free_camera_allowed && input.Pressed(InputMap::kFly)) free_camera = !free_camera;
  } else if (input.Pressed(InputMap::kFly) || (!flying && airborne && input.Pressed(InputMap::kJump))) {
    // A jump press in the air can only start flight; ending it takes the fly action, because jump
    // means climbing while flying.
    free_camera = false;
    flying = !flying;
  }

  crouch_requested = crouch_allowed && !free_camera && !flying && input.Down(InputMap::kCrouch);

  float offsetTarget = crouched ? eye_height - crouched_eye_height : 0.0f;
  float offsetStep = kCrouchOffsetSpeed * dt;
  // The clamp lands exactly on the target without overshoot; the default 0.65 m drop takes about
  // 0.16 s.
  crouch_offset += std::clamp(offsetTarget - crouch_offset, -offsetStep, offsetStep);

  if (view_switch_allowed && input.Pressed(InputMap::kView)) third_person = !third_person;

  glm::vec2 look = input.LookVector(dt);
  camera.yaw += look.x;
  camera.pitch = std::clamp(camera.pitch - look.y, -89.0f, 89.0f);

  glm::vec2 m = move ? *move : input.MoveVector();
  bool fast = move ? sprint : input.Down(InputMap::kSprint);
  bool jumpHeld = input.Down(InputMap::kJump);
  bool downHeld = input.Down(InputMap::kCrouch) || input.Down(InputMap::kFlyDown);

  if (free_camera) {
    glm::vec3 direction = camera.Right() * m.x + camera.Forward() * m.y;
    if (input.Down(InputMap::kFlyUp)) direction.y += 1.0f;
    if (input.Down(InputMap::kFlyDown)) direction.y -= 1.0f;
    camera.position += direction * free_camera_speed * (fast ? 3.0f : 1.0f) * dt;
    return request;
  }

  // Between 0.9 and swim_depth neither branch runs and the last state holds, so waves around one
  // depth don't flip swimming on and off.
  if (flying || water_depth < 0.9f) {
    swimming = false;
  } else if (water_depth > swim_depth) {
    swimming = true;
  }

  if (swimming) {
    glm::vec3 forward = camera.Forward();
    // Diving needs forward input and a view more than about 20 degrees below level; otherwise the
    // swimmer moves along the flat heading.
    bool diving = m.y > 0.1f && forward.y < -0.35f;
    glm::vec3 basis = diving ? forward : FlatForward(camera);
    glm::vec3 direction = AtMostUnit(camera.Right() * m.x + basis * m.y);
    glm::vec3 velocity = direction * swim_speed * (fast ? 1.7f : 1.0f);
    if (jumpHeld) {
      velocity.y = std::max(velocity.y, 2.0f);
    } else if (downHeld) {
      velocity.y = std::min(velocity.y, -2.0f);
    } else if (!diving) {
      // Replaces the vertical speed with a pull toward float_depth: 0.2 m too deep gives 0.5 m/s
      // upward.
      velocity.y = std::clamp((water_depth - float_depth) * 2.5f, -1.5f, 1.5f);
    }
    request.desiredVelocity = velocity;
    request.flyMode = true;
    return request;
  }

  if (flying) {
    glm::vec3 direction = camera.Right() * m.x + camera.Forward() * m.y;
    if (jumpHeld) direction.y += 1.0f;
    if (downHeld) direction.y -= 1.0f;
    direction = AtMostUnit(direction);
    request.desiredVelocity = direction * flight_speed * (fast ? flight_boost : 1.0f);
    request.flyMode = true;
    return request;
  }

  glm::vec3 f = FlatForward(camera);
  glm::vec3 flatRight = glm::normalize(glm::vec3(-f.z, 0.0f, f.x));
  float speed = crouched ? crouch_speed : (fast ? run_speed : walk_speed);
  request.desiredVelocity = (f * m.y + flatRight * m.x) * speed;
  request.jumpRequest = input.Pressed(InputMap::kJump) && !crouched;
  return request;
}

void PlayerController::CameraPosition(Camera& camera, const PhysicsWorld& physics) const {
  if (free_camera) return;
  glm::vec3 eye = EyePosition(physics);
  if (!third_person) {
    camera.position = eye;
    return;
  }
  glm::vec3 offset = camera.Right() * third_person_side - camera.Forward() * third_person_distance;
  float length = glm::length(offset);
  if (length <= 0.0f) {
    camera.position = eye;
    return;
  }
  glm::vec3 direction = offset / length;
  // The ray runs 0.2 m past the camera's place so that a wall just behind it counts too: with
  // length 3.5 and a hit at 3.6, the camera moves in to 3.4.
  PhysicsWorld::RayHit hit = physics.Raycast(eye, direction, length + 0.2f, NullEntity);
  if (hit.hit) length = std::max(0.1f, hit.distance - 0.2f);
  camera.position = eye + direction * length;
}

glm::vec3 PlayerController::EyePosition(const PhysicsWorld& physics) const {
  return physics.CharacterPosition() + glm::vec3(0.0f, eye_height - crouch_offset, 0.0f);
}

}  // namespace qs
