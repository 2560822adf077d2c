// What scripts ask of the camera: a scripted camera, a mount on an entity, a follow, look kicks
// and turns. The World stage's camera mount and look request serve them. Main thread only.
#pragma once

#include <glm/vec3.hpp>

#include "app/core/Entity.h"

namespace qs {

struct CameraRequests {
  bool camera_scripted = false;
  Entity camera_mount = NullEntity;
  glm::vec3 mount_offset{0.0f};  // script coordinates, Z up
  float mount_lean = 1.0f;       // how much of the mount's roll the view follows
  float mount_pitch = 0.0f;      // degrees
  float mount_fov = 0.0f;        // degrees added to the field of view
  float mount_shake = 0.0f;
  bool mount_look = true;        // look input turns the mounted view
  Entity camera_follow = NullEntity;
  glm::vec3 camera_follow_from{0.0f};
  float kick_recover[2] = {0.0f, 0.0f};  // what camera kicks give back, degrees
  float look_request[2] = {0.0f, 0.0f};
  float yaw_request = 0.0f;
  bool has_yaw_request = false;
};

}  // namespace qs
