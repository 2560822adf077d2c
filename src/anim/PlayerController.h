// The player's desktop controls: walking, running, crouching, swimming, flight and the free
// camera, the mouse and stick look, and the first- or third-person camera placement. A plain
// record of settings and state (lengths in metres, speeds in m/s) with the three operations the
// frame loop calls. Main thread only.
#pragma once

#include <optional>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

#include "physics/PhysicsWorld.h"

namespace qs {

class InputMap;
struct Camera;

class PlayerController {
 public:
  float walk_speed = 4.5f;
  float run_speed = 8.0f;  // while sprint is held
  float free_camera_speed = 12.0f;  // times 3 while sprint is held
  float eye_height = 1.65f;  // above the character's feet
  float crouch_speed = 2.2f;
  float crouched_eye_height = 1.0f;
  bool free_camera = false;  // the fly mode: "--camera" turns it on
  bool free_camera_allowed = true;  // the fly action may switch the free camera
  float water_depth = -1.0f;  // feet below the ocean surface; -1 without water
  float swim_depth = 1.2f;  // swimming starts deeper than this
  float float_depth = 1.45f;  // a swimmer not steering up or down floats at this depth
  float swim_speed = 3.0f;
  bool swimming = false;
  bool flight_allowed = false;  // the level grants flight
  bool flying = false;
  float flight_speed = 10.0f;
  float flight_boost = 2.5f;  // factor while sprint is held
  bool airborne = false;
  bool crouch_allowed = true;
  bool crouch_requested = false;  // written by Update
  bool crouched = false;
  float crouch_offset = 0.0f;  // how far the eye is lowered now
  bool third_person = false;
  bool view_switch_allowed = true;
  float third_person_distance = 3.5f;  // behind the eye
  float third_person_side = 0.35f;  // to the right of the eye

  // Reads the actions, turns the camera (pitch clamped to +-89 degrees), moves it in the free
  // camera and returns the movement request. A given move vector (x right, y forward, length <= 1)
  // and sprint flag replace the input map's.
  PhysicsWorld::CharacterInput Update(const InputMap& input, Camera& camera, float dt,
                                      std::optional<glm::vec2> move = std::nullopt, bool sprint = false);
  // Places the camera for the player: at the eye, or behind it in third person (pulled in before
  // a wall); leaves it alone in the free camera.
  void CameraPosition(Camera& camera, const PhysicsWorld& physics) const;
  // The eye point: the character's interpolated position raised by the eye height.
  glm::vec3 EyePosition(const PhysicsWorld& physics) const;
};

}  // namespace qs
