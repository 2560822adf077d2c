// The physics component records that the level importer and the test level fill: rigid bodies,
// vehicles, joints, breakables, wheels and ropes. Records only; the physics world gives them life.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <glm/gtc/quaternion.hpp>
#include <glm/vec3.hpp>

#include "scene/Registry.h"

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
  float damping = 0.05f;   // per second, of both the linear and the angular velocity
};

// A vehicle: car, motorbike, tracked, horse, plane or rocket. The settings come from the level;
// the control inputs below them are written by the player's controls, computer drivers and
// scripts, and read by every fixed step (the two requests are consumed there).
struct Vehicle {
  // One gait of a legged vehicle: its clip name, the speed from which it takes over (m/s) and
  // the speed at which its clip plays at rate 1.
  struct Gait {
    std::string name;
    float speed = 0.0f;
    float second_speed = 0.0f;
  };

  uint32_t kind = 0;  // 0 car, 1 motorbike, 2 tracked, 3 horse, 4 plane, 5 rocket
  float torque = 500.0f;
  float max_rpm = 6000.0f;
  float gearing = 1.0f;
  float steer_angle = 30.0f;  // degrees at the front wheels; 0..80 is used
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
  std::vector<Gait> gaits;  // sorted by speed
  // Kept by the rider pose and the steering turn (anim/VehicleRider.h), not by the level.
  Entity seat = NullEntity;           // a descendant named "Seat...": the rider sits there
  Entity steering_part = NullEntity;  // the descendant named like a steering wheel or handlebar
  glm::quat steering_rest{1.0f, 0.0f, 0.0f, 0.0f};  // its local rotation when found
  float steering_factor = 1.0f;  // 4 for a steering wheel, 1 for a handlebar
  uint8_t steering_searched = false;

  // Control inputs.
  float throttle = 0.0f;   // forward -1..1 (planes and rockets 0..1)
  float steer = 0.0f;      // right -1..1 (planes and rockets: roll)
  float brake = 0.0f;      // 0..1
  float handbrake = 0.0f;  // 0..1
  float pitch = 0.0f;      // -1..1, planes and rockets
  float yaw = 0.0f;        // -1..1, planes and rockets
  float fuelRequest = -1.0f;  // -1 none, 0 fill the tank, above 0 that much fuel
  float jump = 0.0f;          // a horse's leap in metres, 0 none
  int32_t gear = 1000;        // 1000 automatic, else the gear asked for (-9..99)
};
inline constexpr int32_t kAutomaticGear = 1000;

// The kinds of joint, as qs::Joint::type stores them.
enum class JointType : uint32_t {
  Fixed = 0, Point = 1, Hinge = 2, Slider = 3, Piston = 4, Cone = 5, Generic = 6, Motor = 7, Distance = 8
};

// A joint between two bodies' entities, or one and the world, on an entity of its own. Angles in
// degrees, lengths in metres, vectors in world space (Y up). The level importer fills the fields
// down to `enabled`; the rope builder and scripts may set the rest; the physics world's joints
// write `built`, `broken`, `impulse` and `waits`.
struct Joint {
  uint32_t type = 1;  // a JointType value; outside 0..8 nothing is made
  std::string body_a;  // entity name of end A
  std::string body_b;  // entity name of end B; empty: the world
  uint8_t has_angular_range = false;
  float angular_low = 0.0f;  // hinge and piston rotation
  float angular_high = 0.0f;
  uint8_t has_linear_range = false;
  float linear_low = 0.0f;  // slider, piston and distance
  float linear_high = 0.0f;
  float swing = 45.0f;  // cone half angle
  float twist = 0.0f;   // cone twist, plus and minus
  // Generic per-axis limits (X axis, Y normal, Z their cross); lower above upper frees the axis,
  // so the defaults constrain nothing.
  glm::vec3 linear_lower{1.0f};
  glm::vec3 linear_upper{0.0f};
  glm::vec3 angular_lower{1.0f};
  glm::vec3 angular_upper{0.0f};
  glm::vec3 spring_stiffness{0.0f};  // soft linear limits of the generic joint
  glm::vec3 spring_damping{0.0f};
  float motor_target = 0.0f;  // degrees/s (hinge, motor) or m/s (slider); 0 off
  float motor_max = 0.0f;     // torque or force limit; 0 unlimited
  float break_strength = 0.0f;  // impulse (N s) above which it breaks; 0 never
  uint8_t collide = false;  // the two bodies collide with each other
  uint8_t enabled = true;

  Entity entity_a = NullEntity;  // end A once resolved (or set directly)
  Entity entity_b = NullEntity;  // end B once resolved; null with an empty body_b: the world
  uint8_t frame_from_entity = true;  // take position and axes from the joint entity when made
  glm::vec3 position{0.0f};             // the anchor
  glm::vec3 axis{1.0f, 0.0f, 0.0f};     // slider direction, twist axis, motor axis
  glm::vec3 normal{0.0f, 0.0f, -1.0f};  // perpendicular to axis
  glm::vec3 binormal{0.0f, 1.0f, 0.0f};  // cross(axis, normal): the hinge's axis
  int32_t solver_steps = 0;  // above 0: the constraint's own solver iterations
  Entity chain = NullEntity;  // the rope this joint belongs to
  int32_t chain_index = 0;    // its place along the rope
  uint8_t reach = false;      // a rope's reach joint: breaks when an earlier link breaks
  uint8_t built = false;      // made in this level (kept while its constraint is out)
  uint8_t broken = false;     // broke or given up: never made again
  float impulse = 0.0f;       // N s carried in the last fixed step
  int32_t waits = 0;          // failed attempts for lack of bodies
};

struct Breakable {
  float strength = 80.0f;
  float piece_lifetime = 10.0f;  // seconds
  uint8_t broken = false;
};

// On a piece of a breakable object: the game time (s) at which it starts to shrink away once its
// object broke; -1 while it never does.
struct BreakablePiece {
  float expiry = -1.0f;
};

// Tag on a vehicle's wheel node; such nodes get no rigid body of their own.
struct Wheel {};

// On a rope's own entity: what the rope builder made for it.
struct Rope {
  std::vector<Entity> links;   // in path order
  std::vector<Entity> joints;  // every joint entity, in the order made
  float length = 0.0f;         // the path's length, metres
  bool chain = false;
};

// A rope or chain as the level importer reads it from a rope node: the description
// qs::BuildRope (physics/Rope.h) lays its links out from.
struct RopeDesc {
  std::vector<glm::vec3> points;  // the path in world space, Y up
  uint8_t chain = false;          // a chain of rings rather than a rope of capsules
  float radius = 0.03f;           // link radius, metres
  float segment_length = 0.15f;   // wanted link length, metres
  float mass = 0.4f;              // kg per metre
  float bend_angle = 60.0f;       // the link joints' cone half angle, degrees
  std::string start_object;  // the body the start is tied to; empty: the world when pin_start
  std::string end_object;    // the body the end is tied to; empty: the world when pin_end
  uint8_t pin_start = true;
  uint8_t pin_end = false;
  float break_strength = 0.0f;  // impulse (N s) that breaks a link or pin; 0: never
  glm::vec3 color{0.55f, 0.42f, 0.25f};
};

}  // namespace qs
