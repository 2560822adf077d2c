// A wheeled vehicle on one rigid body, stepped inside every Bullet step as an action: each wheel
// sweeps a cylinder down its suspension, springs push the body up by frequency and damping, and
// tyres grip within limits a callback sets per wheel and step. A controller turns the driver's
// inputs into wheel torques: the wheeled one (engine, gearbox, differentials, anti-roll bars),
// the motorcycle (the wheeled one leaning into turns) and the tracked one (two tracks). Vectors
// in settings are in the body's centre-of-mass frame; the body's up is +Y and forward -Z.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <LinearMath/btTransform.h>
#include <BulletDynamics/Dynamics/btActionInterface.h>

#include "physics/VehiclePowertrain.h"

class btRigidBody;
class btCollisionObject;
class btCollisionWorld;

namespace qs {

struct VehicleWheelSettings {
  btVector3 position{0, 0, 0};  // the suspension's attachment point
  btVector3 suspensionDirection{0, -1, 0};
  btVector3 steeringAxis{0, 1, 0};
  btVector3 wheelUp{0, 1, 0};
  btVector3 wheelForward{0, 0, -1};
  float suspensionMinLength = 0.3f;
  float suspensionMaxLength = 0.5f;
  float suspensionFrequency = 1.5f;  // Hz
  float suspensionDamping = 0.5f;
  float radius = 0.3f;
  float width = 0.1f;
  // Wheeled vehicles.
  float inertia = 0.9f;  // kg m^2
  float angularDamping = 0.2f;
  float maxSteerAngle = 1.2217305f;  // 70 degrees
  float maxBrakeTorque = 1500.0f;
  float maxHandBrakeTorque = 4000.0f;
  LinearCurve longitudinalFriction{{{0.0f, 0.0f}, {0.06f, 1.2f}, {0.2f, 1.0f}}};  // over slip ratio
  LinearCurve lateralFriction{{{0.0f, 0.0f}, {3.0f, 1.2f}, {20.0f, 1.0f}}};      // over slip degrees
  // Tracked vehicles: fixed friction coefficients.
  float trackLongitudinalFriction = 4.0f;
  float trackLateralFriction = 2.0f;
};

struct VehicleWheel {
  VehicleWheelSettings settings;
  bool contact = false;
  const btCollisionObject* contactObject = nullptr;
  btVector3 contactPoint{0, 0, 0};
  btVector3 contactNormal{0, 1, 0};
  float suspensionLength = 0.0f;
  float angularVelocity = 0.0f;  // rad/s, positive rolls forward
  float angle = 0.0f;            // rotation about the axle
  float steerAngle = 0.0f;       // radians, positive turns left
  float brakeTorque = 0.0f;      // this step's, from the controller
  float driveTorque = 0.0f;
  float suspensionImpulse = 0.0f;  // the last step's, N s
  float longitudinalImpulse = 0.0f;
  float lateralImpulse = 0.0f;
  float longitudinalSlip = 0.0f;
  float lateralSlipDegrees = 0.0f;
};

// Limits on one wheel's tyre impulses for this step: given the wheel index, the tyre's friction
// coefficients and the suspension impulse, set the longitudinal and lateral limits (N s).
using TyreLimitFn = std::function<void(size_t wheel, float longitudinalFriction, float lateralFriction,
                                       float suspensionImpulse, float& longitudinal, float& lateral)>;

struct VehicleAntiRollBar {
  int32_t leftWheel = 0;
  int32_t rightWheel = 1;
  float stiffness = 1000.0f;
};

// One side's track of a tracked vehicle.
struct VehicleTrack {
  std::vector<int32_t> wheels;
  int32_t drivenWheel = 0;
  float inertia = 10.0f;
  float angularDamping = 0.5f;
  float maxBrakeTorque = 15000.0f;
  float differentialRatio = 6.0f;
  float angularVelocity = 0.0f;  // of the driven wheel
};

enum class VehicleControllerKind : uint8_t { Wheeled, Motorcycle, Tracked };

struct VehicleSettings {
  btVector3 up{0, 1, 0};
  btVector3 forward{0, 0, -1};
  float maxPitchRollAngle = 3.1415927f;
  VehicleControllerKind controller = VehicleControllerKind::Wheeled;
  std::vector<VehicleWheelSettings> wheels;
  VehicleEngine engine;
  VehicleTransmission transmission;
  std::vector<VehicleDifferential> differentials;  // wheeled
  std::vector<VehicleAntiRollBar> antiRollBars;
  VehicleTrack tracks[2];  // tracked
  // Motorcycle lean: a spring about forward towards the direction the ground must push the bike
  // (upright when standing or riding straight, into a turn as far as speed and turn rate ask).
  float maxLeanAngle = 0.7853982f;
  float leanSpringConstant = 5000.0f;
  float leanSpringDamping = 1000.0f;
  float leanSmoothingFactor = 0.8f;
};

// Finds what a wheel stands on: a cylinder of the wheel's size swept from the suspension's
// attachment point down its whole travel, against what the given collision group meets. One
// tester serves every vehicle of a world.
class VehicleCollisionTester {
 public:
  struct Hit {
    const btCollisionObject* object = nullptr;
    btVector3 point{0, 0, 0};
    btVector3 normal{0, 1, 0};
    float fraction = 1.0f;
  };
  VehicleCollisionTester(int group, int mask, float convexRadiusFraction)
      : m_group(group), m_mask(mask), m_radiusFraction(convexRadiusFraction) {}
  // `rotation` turns the cylinder's X axis onto the wheel's axle. False when nothing is hit.
  bool Collide(btCollisionWorld& world, const btRigidBody& self, const btQuaternion& rotation,
               const btVector3& origin, const btVector3& direction, float length, float radius, float width,
               Hit& hit) const;
  float ConvexRadiusFraction() const { return m_radiusFraction; }

 private:
  int m_group;
  int m_mask;
  float m_radiusFraction;
};

class VehicleConstraint : public btActionInterface {
 public:
  VehicleConstraint(btRigidBody& body, const VehicleSettings& settings);
  ~VehicleConstraint() override;

  // The driver's inputs. Wheeled: forward -1..1, right -1..1, brake and hand brake 0..1.
  // Tracked: forward, the two tracks' ratios (-1..1) and brake.
  void SetDriverInput(float forward, float right, float brake, float handBrake);
  void SetTrackInput(float forward, float leftRatio, float rightRatio, float brake);
  float ForwardInput() const { return m_forward; }
  float RightInput() const { return m_right; }
  float LeftTrackRatio() const { return m_leftRatio; }
  float RightTrackRatio() const { return m_rightRatio; }
  void SetTyreLimits(TyreLimitFn fn) { m_tyreLimits = std::move(fn); }
  void SetCollisionTester(std::shared_ptr<const VehicleCollisionTester> tester) { m_tester = std::move(tester); }

  void updateAction(btCollisionWorld* world, btScalar dt) override;
  void debugDraw(btIDebugDraw*) override {}

  btRigidBody& Body() const { return m_body; }
  const VehicleSettings& Settings() const { return m_settings; }
  VehicleEngine& Engine() { return m_settings.engine; }
  const VehicleEngine& Engine() const { return m_settings.engine; }
  VehicleTransmission& Transmission() { return m_settings.transmission; }
  const VehicleTransmission& Transmission() const { return m_settings.transmission; }
  size_t WheelCount() const { return m_wheels.size(); }
  const VehicleWheel& Wheel(size_t i) const { return m_wheels[i]; }
  VehicleWheel& Wheel(size_t i) { return m_wheels[i]; }
  const VehicleTrack& Track(int side) const { return m_settings.tracks[side]; }
  float LeanAngle() const { return m_lean; }
  // The wheel's world transform: local wheelRight and wheelUp map onto the steered, rolled
  // wheel's right and up; its origin is the wheel's centre.
  btTransform WheelWorldTransform(size_t wheel, const btVector3& wheelRight, const btVector3& wheelUp) const;

 private:
  void CastWheels(btCollisionWorld& world);
  void UpdateWheeled(float dt);
  void UpdateTracked(float dt);
  // The lean this step's speed and turn rate ask for, smoothed and clamped.
  void UpdateLeanTarget();
  // One solver pass of the lean spring: the impulse about forward so far is topped up to the
  // spring's. A torque only: the tyres keep the contacts in place, and rewriting the body's
  // velocity to do it instead fed speed into every turn.
  void SolveLean(float dt);
  void LimitPitchRoll();
  void Solve(float dt);
  btVector3 WheelRight(const VehicleWheel& w) const;  // world
  btVector3 WheelForward(const VehicleWheel& w) const;
  float& SpinOf(size_t wheel);
  float SpinInertia(size_t wheel) const;
  // A brake's angular impulse this step: how much it may give and how much it gave.
  struct BrakeRow {
    float budget = 0.0f;
    float impulse = 0.0f;
  };
  // The brake of a wheel's spinning part: its own, or its track's after every wheel's.
  size_t BrakeIndex(size_t wheel) const {
    return m_trackOf[wheel] >= 0 ? m_wheels.size() + static_cast<size_t>(m_trackOf[wheel]) : wheel;
  }

  btRigidBody& m_body;
  VehicleSettings m_settings;
  std::vector<VehicleWheel> m_wheels;
  std::vector<int8_t> m_trackOf;  // per wheel: 0 or 1 for tracked vehicles, -1 otherwise
  std::shared_ptr<const VehicleCollisionTester> m_tester;
  TyreLimitFn m_tyreLimits;
  float m_forward = 0.0f, m_right = 0.0f, m_brake = 0.0f, m_handBrake = 0.0f;
  float m_leftRatio = 1.0f, m_rightRatio = 1.0f;
  float m_lean = 0.0f;
  btVector3 m_targetLean{0, 1, 0};  // world
  float m_leanImpulse = 0.0f;       // this step's so far
};

}  // namespace qs
