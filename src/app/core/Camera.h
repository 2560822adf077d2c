// The one game camera: a plain record of position, angles in degrees and lens, from which the axes
// and matrices are computed on demand. Y up, right-handed, yaw -90 looks along -Z; matrices are
// column-major with OpenGL's clip depth -1..1 (the Vulkan renderer converts). The override replaces
// every result by stored vectors and matrices (cinematics, scripts and VR set the view directly).
// Main thread only, like everything that moves it.
#pragma once

#include <glm/mat4x4.hpp>
#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace qs {

struct Camera {
  glm::vec3 position{0.0f, 1.7f, 5.0f};
  float yaw = -90.0f;  // degrees
  float pitch = 0.0f;  // degrees
  float roll = 0.0f;   // degrees
  float fov = 70.0f;   // vertical field of view, degrees
  float fov_offset = 0.0f;  // degrees added to fov (a mounted camera sets it)
  bool cut = false;  // this frame starts a new shot; the frame loop clears it after rendering
  float near_plane = 0.05f;
  float far_plane = 1000.0f;
  bool ortho = false;
  float ortho_size = 10.0f;  // full height of the orthographic view
  bool override_on = false;
  glm::mat4 override_view{1.0f};
  glm::mat4 override_projection{1.0f};
  glm::vec3 override_forward{0.0f, 0.0f, -1.0f};
  glm::vec3 override_up{0.0f, 1.0f, 0.0f};

  // The unit view direction from yaw and pitch; the stored forward while overridden.
  glm::vec3 Forward() const;
  // The right axis, turned by roll about the view direction; forward x up while overridden.
  glm::vec3 Right() const;
  // Right x forward (roll included); the stored up while overridden.
  glm::vec3 Up() const;
  // The right-handed look-at matrix from position along Forward with Up; the stored one while
  // overridden. Degenerate at pitch +-90 (callers clamp pitch to +-89).
  glm::mat4 View() const;
  // Perspective from fov + fov_offset, or orthographic of height ortho_size; the stored one while
  // overridden.
  glm::mat4 Projection(float aspect) const;
  // Half the width and half the height of the view at that distance (the distance is ignored when
  // orthographic).
  glm::vec2 HalfExtents(float distance, float aspect) const;
  // The full height of the view at that distance: ortho_size when orthographic, else from
  // fov + fov_offset. Both renderers' screen-size tests use it.
  float ViewHeightAt(float distance) const;
};

}  // namespace qs
