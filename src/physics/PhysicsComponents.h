// The physics component records that the level importer and the test level fill: rigid bodies,
// vehicles, joints, breakables, wheels and ropes. Records only; the physics world gives them life.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

namespace qs {

// The values of PhysicsBody's kind, shape and plane_lock fields.
enum class BodyKind : uint32_t { Static = 0, Dynamic = 1, Kinematic = 2, Trigger = 3, None = 4 };
enum class ColliderShape : uint32_t { Mesh = 0, Convex = 1, Box = 2, Sphere = 3, Capsule = 4 };
enum class Lock2D : uint8_t { None = 0, Plane = 1, Fixed = 2, Top = 3, TopFixed = 4 };

struct PhysicsBody {
  uint32_t kind = 0;   // 0 static, 1 dynamic, 2 kinematic, 3 trigger, 4 none
  uint32_t shape = 0;  // 0 mesh, 1 convex, 2 box, 3 sphere, 4 capsule
  float mass = 1.0f;
  float friction = 0.6f;
  float restitution = 0.1f;
  uint8_t grabbable = true;
  uint8_t nav_ignore = false;
  uint8_t on_bone = false;  // kinematic body hanging below a skin joint
  uint8_t extra_flag = false;
  uint8_t plane_lock = 0;  // 0 none, 1 plane, 2 fixed, 3 top, 4 top_fixed
  int32_t body_id = -1;    // -1 until physics makes the body (the bits of 0xFFFFFFFF)
  uint8_t piece = false;   // a piece of a broken object: shrunk a little, no continuous collision
};

// One gait of a legged vehicle: the clip it plays from a speed on, and the clip's rate.
struct VehicleGait {
  std::string clip;
  float speed = 0.0f;
  float rate = 1.0f;
};

struct Vehicle {
  uint32_t kind = 0;  // 0 car, 1 motorbike, 2 tracked, 3 horse, 4 plane, 5 rocket
  float torque = 500.0f;
  float max_rpm = 6000.0f;
  float gearing = 1.0f;
  float steer = 30.0f;
  uint8_t four_wheel_drive = false;
  float suspension = 0.3f;
  float stiffness = 1.5f;
  float damping = 0.5f;
  float grip = 1.0f;
  float thrust = 0.5f;
  float top_speed = 300.0f;
  float takeoff_speed = 120.0f;
  float turn_rate = 90.0f;
  float fuel = 0.0f;
  uint8_t drivable = false;
  glm::vec3 driver_eye{0.0f, 0.0f, 1.2f};
  uint8_t ai = false;  // computer-driven
  float ai_speed = 0.0f;
  uint8_t route_loop = true;
  std::vector<glm::vec3> route;
  std::vector<VehicleGait> gaits;  // sorted by speed
};

struct Joint {
  uint32_t type = 1;  // 0 fixed, 1 point, 2 hinge, 3 slider, 4 piston, 5 cone, 6 generic, 7 motor, 8 distance
  std::string body_a;
  std::string body_b;
  uint8_t has_angular_range = false;
  float angular_low = 0.0f;
  float angular_high = 0.0f;
  uint8_t has_linear_range = false;
  float linear_low = 0.0f;
  float linear_high = 0.0f;
  float swing = 45.0f;
  float twist = 0.0f;
  glm::vec3 linear_lower{0.0f};
  glm::vec3 linear_upper{0.0f};
  glm::vec3 angular_lower{0.0f};
  glm::vec3 angular_upper{0.0f};
  glm::vec3 spring_stiffness{0.0f};
  glm::vec3 spring_damping{0.0f};
  float motor_target = 0.0f;
  float motor_max = 0.0f;
  float break_strength = 0.0f;
  uint8_t collide = false;  // the two bodies collide with each other
  uint8_t enabled = true;
};

struct Breakable {
  float strength = 80.0f;
  float piece_lifetime = 10.0f;  // seconds
  uint8_t broken = false;
};

// Tag on a piece of a breakable object.
struct BreakablePiece {};

// Tag on a vehicle's wheel node; such nodes get no rigid body of their own.
struct Wheel {};

// On the entities of a rope or chain; physics adds its own fields.
struct Rope {};

}  // namespace qs
