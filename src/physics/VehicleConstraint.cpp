// The vehicle constraint's step: wheel sweeps, the controller's torques, then a few sequential
// impulse passes over suspension, tyres, a motorcycle's lean and anti-roll bars; the tilt limit last.
#include "physics/VehicleConstraint.h"

#include <algorithm>
#include <cmath>

#include <btBulletDynamicsCommon.h>

namespace qs {

namespace {

constexpr int kIterations = 4;
constexpr float kToRPM = 60.0f / 6.2831853f;
constexpr float kMaxSlopeCos = 0.17364818f;  // contacts steeper than 80 degrees don't carry a wheel

// The velocity of a point on another object; zero for static ones.
btVector3 GroundVelocity(const btCollisionObject* object, const btVector3& point) {
  const btRigidBody* body = btRigidBody::upcast(object);
  if (!body || body->isStaticObject()) return btVector3(0, 0, 0);
  return body->getVelocityInLocalPoint(point - body->getCenterOfMassPosition());
}

btRigidBody* DynamicGround(const btCollisionObject* object) {
  btRigidBody* body = const_cast<btRigidBody*>(btRigidBody::upcast(object));
  return body && !body->isStaticOrKinematicObject() ? body : nullptr;
}

// Impulse along `dir` at world `point` on the body and, opposite, on a dynamic ground body.
void ApplyPair(btRigidBody& body, btRigidBody* ground, const btVector3& point, const btVector3& impulse) {
  body.applyImpulse(impulse, point - body.getCenterOfMassPosition());
  if (ground) {
    ground->applyImpulse(-impulse, point - ground->getCenterOfMassPosition());
    ground->activate(true);
  }
}

float Denominator(const btRigidBody& body, btRigidBody* ground, const btVector3& point, const btVector3& dir) {
  float k = body.computeImpulseDenominator(point, dir);
  if (ground) k += ground->computeImpulseDenominator(point, dir);
  return k;
}

}  // namespace

VehicleConstraint::VehicleConstraint(btRigidBody& body, const VehicleSettings& settings)
    : m_body(body), m_settings(settings) {
  m_wheels.resize(settings.wheels.size());
  m_trackOf.assign(settings.wheels.size(), -1);
  for (size_t i = 0; i < m_wheels.size(); ++i) {
    m_wheels[i].settings = settings.wheels[i];
    m_wheels[i].suspensionLength = settings.wheels[i].suspensionMaxLength;
  }
  if (settings.controller == VehicleControllerKind::Tracked) {
    for (int side = 0; side < 2; ++side) {
      for (int32_t w : settings.tracks[side].wheels) {
        if (w >= 0 && static_cast<size_t>(w) < m_trackOf.size()) m_trackOf[w] = static_cast<int8_t>(side);
      }
    }
  }
  m_settings.engine.rpm = m_settings.engine.minRPM;
}

VehicleConstraint::~VehicleConstraint() = default;

void VehicleConstraint::SetDriverInput(float forward, float right, float brake, float handBrake) {
  m_forward = std::clamp(forward, -1.0f, 1.0f);
  m_right = std::clamp(right, -1.0f, 1.0f);
  m_brake = std::clamp(brake, 0.0f, 1.0f);
  m_handBrake = std::clamp(handBrake, 0.0f, 1.0f);
}

void VehicleConstraint::SetTrackInput(float forward, float leftRatio, float rightRatio, float brake) {
  m_forward = std::clamp(forward, -1.0f, 1.0f);
  m_leftRatio = std::clamp(leftRatio, -1.0f, 1.0f);
  m_rightRatio = std::clamp(rightRatio, -1.0f, 1.0f);
  m_brake = std::clamp(brake, 0.0f, 1.0f);
  m_handBrake = 0.0f;
}

btVector3 VehicleConstraint::WheelForward(const VehicleWheel& w) const {
  const btQuaternion steer(w.settings.steeringAxis, w.steerAngle);
  return quatRotate(m_body.getWorldTransform().getRotation(), quatRotate(steer, w.settings.wheelForward));
}

btVector3 VehicleConstraint::WheelRight(const VehicleWheel& w) const {
  const btQuaternion steer(w.settings.steeringAxis, w.steerAngle);
  const btVector3 forward = quatRotate(steer, w.settings.wheelForward);
  const btVector3 up = quatRotate(steer, w.settings.wheelUp);
  return quatRotate(m_body.getWorldTransform().getRotation(), forward.cross(up).normalized());
}

float& VehicleConstraint::SpinOf(size_t wheel) {
  const int side = m_trackOf[wheel];
  return side >= 0 ? m_settings.tracks[side].angularVelocity : m_wheels[wheel].angularVelocity;
}

float VehicleConstraint::SpinInertia(size_t wheel) const {
  const int side = m_trackOf[wheel];
  return std::max(0.01f, side >= 0 ? m_settings.tracks[side].inertia : m_wheels[wheel].settings.inertia);
}

btTransform VehicleConstraint::WheelWorldTransform(size_t index, const btVector3& wheelRight,
                                                   const btVector3& wheelUp) const {
  const VehicleWheel& w = m_wheels[index];
  const VehicleWheelSettings& s = w.settings;
  const btQuaternion steer(s.steeringAxis, w.steerAngle);
  const btVector3 up = quatRotate(steer, s.wheelUp);
  const btVector3 forward = quatRotate(steer, s.wheelForward);
  const btVector3 right = forward.cross(up).normalized();
  const btQuaternion roll(right, -w.angle);
  // Basis of the wheel in the body: its right, its up rolled about the axle.
  const btVector3 upRolled = quatRotate(roll, up);
  const btVector3 thirdWheel = right.cross(upRolled);
  const btVector3 thirdLocal = wheelRight.cross(wheelUp);
  const btMatrix3x3 wheelBasis(right.x(), upRolled.x(), thirdWheel.x(), right.y(), upRolled.y(), thirdWheel.y(),
                               right.z(), upRolled.z(), thirdWheel.z());
  const btMatrix3x3 localBasis(wheelRight.x(), wheelUp.x(), thirdLocal.x(), wheelRight.y(), wheelUp.y(),
                               thirdLocal.y(), wheelRight.z(), wheelUp.z(), thirdLocal.z());
  const btMatrix3x3 local = wheelBasis * localBasis.transpose();
  const btVector3 centre = s.position + s.suspensionDirection * w.suspensionLength;
  const btTransform& body = m_body.getWorldTransform();
  return btTransform(body.getBasis() * local, body * centre);
}

void VehicleConstraint::CastWheels(btCollisionWorld& world) {
  const btTransform& t = m_body.getWorldTransform();
  const btQuaternion bodyRotation = t.getRotation();
  const btVector3 worldUp = quatRotate(bodyRotation, m_settings.up);
  for (VehicleWheel& w : m_wheels) {
    const VehicleWheelSettings& s = w.settings;
    const btVector3 origin = t * s.position;
    const btVector3 direction = quatRotate(bodyRotation, s.suspensionDirection);
    // The cylinder's X axis along the steered axle.
    const btVector3 right = WheelRight(w);
    const btVector3 bodyRight = quatRotate(bodyRotation, btVector3(1, 0, 0));
    btQuaternion rotation = bodyRotation;
    const float c = std::clamp(bodyRight.dot(right), -1.0f, 1.0f);
    const btVector3 axis = bodyRight.cross(right);
    if (axis.length2() > 1e-12f) rotation = btQuaternion(axis.normalized(), std::acos(c)) * bodyRotation;
    VehicleCollisionTester::Hit hit;
    w.contact = m_tester && m_tester->Collide(world, m_body, rotation, origin, direction, s.suspensionMaxLength,
                                              s.radius, s.width, hit) &&
                hit.normal.dot(worldUp) > kMaxSlopeCos;
    if (w.contact) {
      w.contactObject = hit.object;
      w.contactPoint = hit.point;
      w.contactNormal = hit.normal;
      w.suspensionLength = std::max(0.0f, s.suspensionMaxLength * hit.fraction);
    } else {
      w.contactObject = nullptr;
      w.suspensionLength = s.suspensionMaxLength;
      w.suspensionImpulse = 0.0f;
    }
  }
}

void VehicleConstraint::UpdateWheeled(float dt) {
  VehicleEngine& engine = m_settings.engine;
  VehicleTransmission& gearbox = m_settings.transmission;

  // Steering: positive right input turns the wheels right, a negative angle about up.
  for (VehicleWheel& w : m_wheels) {
    w.steerAngle = -m_right * w.settings.maxSteerAngle;
    w.brakeTorque = m_brake * w.settings.maxBrakeTorque + m_handBrake * w.settings.maxHandBrakeTorque;
    w.driveTorque = 0.0f;
  }

  // The engine's speed where the clutch ties it to the driven wheels.
  float wheelSide = 0.0f, weight = 0.0f;
  bool canShiftUp = true;
  for (const VehicleDifferential& d : m_settings.differentials) {
    for (int32_t i : {d.leftWheel, d.rightWheel}) {
      if (i < 0 || static_cast<size_t>(i) >= m_wheels.size()) continue;
      wheelSide += std::abs(m_wheels[i].angularVelocity) * d.differentialRatio * d.engineTorqueRatio;
      weight += d.engineTorqueRatio;
      if (!m_wheels[i].contact) canShiftUp = false;
    }
  }
  const float ratio = std::abs(gearbox.CurrentRatio());
  const float tiedRPM = weight > 0.0f ? wheelSide / weight * ratio * kToRPM : engine.minRPM;
  gearbox.Update(dt, engine.rpm, m_forward, canShiftUp);

  const float throttle = std::abs(m_forward);
  const float clutch = gearbox.clutchFriction;
  const float gearRatio = gearbox.CurrentRatio();
  if (gearRatio == 0.0f || clutch <= 1e-3f) {
    engine.FreeRev(engine.Torque(throttle), dt);
  } else {
    // A slipping clutch blends the free-running engine with the wheels' speed.
    VehicleEngine free = engine;
    free.FreeRev(engine.Torque(throttle), dt);
    engine.rpm = free.rpm + (std::max(engine.minRPM, tiedRPM) - free.rpm) * clutch;
    engine.ClampRPM();
    const float torque = engine.Torque(throttle) * clutch;
    for (const VehicleDifferential& d : m_settings.differentials) {
      const float ls = d.leftWheel >= 0 ? m_wheels[d.leftWheel].angularVelocity : 0.0f;
      const float rs = d.rightWheel >= 0 ? m_wheels[d.rightWheel].angularVelocity : 0.0f;
      float left = 0.0f, right = 0.0f;
      d.Split(ls, rs, left, right);
      const float axle = torque * gearRatio * d.differentialRatio * d.engineTorqueRatio;
      if (d.leftWheel >= 0) m_wheels[d.leftWheel].driveTorque += axle * left;
      if (d.rightWheel >= 0) m_wheels[d.rightWheel].driveTorque += axle * right;
    }
  }
}

void VehicleConstraint::UpdateTracked(float dt) {
  VehicleEngine& engine = m_settings.engine;
  VehicleTransmission& gearbox = m_settings.transmission;
  for (VehicleWheel& w : m_wheels) {
    w.steerAngle = 0.0f;
    w.driveTorque = 0.0f;
    w.brakeTorque = 0.0f;
  }
  float tied = 0.0f;
  for (const VehicleTrack& t : m_settings.tracks) tied += std::abs(t.angularVelocity) * t.differentialRatio * 0.5f;
  // A track running backwards turns the tank on the spot: that is no time to change up.
  gearbox.Update(dt, engine.rpm, m_forward, m_leftRatio > 0.0f && m_rightRatio > 0.0f);
  const float gearRatio = gearbox.CurrentRatio();
  const float clutch = gearbox.clutchFriction;
  const float throttle = std::abs(m_forward);
  const float tiedRPM = tied * std::abs(gearRatio) * kToRPM;
  if (gearRatio == 0.0f || clutch <= 1e-3f) {
    engine.FreeRev(engine.Torque(throttle), dt);
    return;
  }
  VehicleEngine free = engine;
  free.FreeRev(engine.Torque(throttle), dt);
  engine.rpm = free.rpm + (std::max(engine.minRPM, tiedRPM) - free.rpm) * clutch;
  engine.ClampRPM();
  const float torque = engine.Torque(throttle) * clutch * gearRatio;
  const float ratios[2] = {m_leftRatio, m_rightRatio};
  for (int side = 0; side < 2; ++side) {
    VehicleTrack& t = m_settings.tracks[side];
    const float trackTorque = torque * t.differentialRatio * ratios[side];
    t.angularVelocity += trackTorque / std::max(0.01f, t.inertia) * dt;
  }
}

void VehicleConstraint::Solve(float dt) {
  btRigidBody& body = m_body;
  const btQuaternion bodyRotation = body.getWorldTransform().getRotation();

  // Drive torques first. Brakes are not applied here: a brake is a torque on the wheel that the
  // tyre solve below works against, so a held wheel holds the car instead of the car spinning it
  // back up. Each spinning part (a wheel, or a whole track) has its own brake budget.
  std::vector<BrakeRow> brakes(m_wheels.size() + 2);
  if (m_settings.controller != VehicleControllerKind::Tracked) {
    for (size_t i = 0; i < m_wheels.size(); ++i) {
      VehicleWheel& w = m_wheels[i];
      w.angularVelocity += w.driveTorque / SpinInertia(i) * dt;
      w.angularVelocity *= std::max(0.0f, 1.0f - w.settings.angularDamping * dt);
      brakes[i].budget = std::max(0.0f, w.brakeTorque) * dt;
    }
  } else {
    for (int side = 0; side < 2; ++side) {
      VehicleTrack& t = m_settings.tracks[side];
      t.angularVelocity *= std::max(0.0f, 1.0f - t.angularDamping * dt);
      brakes[m_wheels.size() + side].budget = m_brake * std::max(0.0f, t.maxBrakeTorque) * dt;
    }
  }

  struct Row {
    btVector3 normal, forward, right;
    btRigidBody* ground;
    float softness, bias, massNormal;
    float longLimit, latLimit;
  };
  std::vector<Row> rows(m_wheels.size());
  for (size_t i = 0; i < m_wheels.size(); ++i) {
    VehicleWheel& w = m_wheels[i];
    w.suspensionImpulse = w.longitudinalImpulse = w.lateralImpulse = 0.0f;
    if (!w.contact) continue;
    Row& r = rows[i];
    r.ground = DynamicGround(w.contactObject);
    r.normal = w.contactNormal;
    btVector3 right = WheelRight(w);
    right -= r.normal * right.dot(r.normal);
    r.right = right.length2() > 1e-8f ? right.normalized() : quatRotate(bodyRotation, btVector3(1, 0, 0));
    r.forward = r.normal.cross(r.right).normalized();
    // Spring by frequency and damping: a soft constraint towards full extension.
    const float k = Denominator(body, r.ground, w.contactPoint, r.normal);
    const float omega = 6.2831853f * w.settings.suspensionFrequency;
    const float zeta = w.settings.suspensionDamping;
    const float denom = dt * (2.0f * zeta * omega + dt * omega * omega);
    r.softness = denom > 0.0f ? k / denom : 0.0f;
    const float beta = denom > 0.0f ? dt * omega * omega / (2.0f * zeta * omega + dt * omega * omega) : 0.0f;
    r.bias = beta / dt * (w.suspensionLength - w.settings.suspensionMaxLength);
    r.massNormal = 1.0f / (k + r.softness);
    // Slip for the friction curves.
    const btVector3 v = body.getVelocityInLocalPoint(w.contactPoint - body.getCenterOfMassPosition()) -
                        GroundVelocity(w.contactObject, w.contactPoint);
    const float vLong = v.dot(r.forward), vLat = v.dot(r.right);
    // The slip the brake leaves: a wheel its brake can stop slides fully, standing or moving, so
    // a parked car's tyres grip with their sliding friction rather than none.
    const float spin = SpinOf(i), inertia = SpinInertia(i);
    const float budget = brakes[BrakeIndex(i)].budget;
    const bool locked = budget > 0.0f && std::abs(spin) * inertia <= budget;
    const float rim = locked ? 0.0f : (spin - std::copysign(budget / inertia, spin)) * w.settings.radius;
    w.longitudinalSlip = locked ? 1.0f
                                : std::abs(rim - vLong) / std::max(std::abs(vLong), std::max(std::abs(rim), 0.5f));
    w.lateralSlipDegrees = std::atan2(std::abs(vLat), std::max(std::abs(vLong), 0.5f)) * 57.29578f;
  }

  for (int iteration = 0; iteration < kIterations; ++iteration) {
    // The tilt limit is one more row, ahead of the wheels': after them, it would undo the tyres'
    // hold on a slope as steep as the limit.
    if (m_settings.maxPitchRollAngle < 3.1f) LimitPitchRoll();
    for (size_t i = 0; i < m_wheels.size(); ++i) {
      VehicleWheel& w = m_wheels[i];
      if (!w.contact) continue;
      Row& r = rows[i];
      const btVector3 rel = w.contactPoint - body.getCenterOfMassPosition();
      auto relVel = [&]() { return body.getVelocityInLocalPoint(rel) - GroundVelocity(w.contactObject, w.contactPoint); };

      // Suspension: pushes only.
      const float jv = relVel().dot(r.normal);
      float lambda = -r.massNormal * (jv + r.bias + r.softness * w.suspensionImpulse);
      const float total = std::max(0.0f, w.suspensionImpulse + lambda);
      lambda = total - w.suspensionImpulse;
      w.suspensionImpulse = total;
      ApplyPair(body, r.ground, w.contactPoint, r.normal * lambda);

      // Tyre limits from the friction coefficients and the load.
      float fLong, fLat;
      if (m_trackOf[i] >= 0) {
        fLong = w.settings.trackLongitudinalFriction;
        fLat = w.settings.trackLateralFriction;
      } else {
        fLong = w.settings.longitudinalFriction.Value(w.longitudinalSlip);
        fLat = w.settings.lateralFriction.Value(w.lateralSlipDegrees);
      }
      // Tyre and ground friction combine as their geometric mean.
      const float ground = w.contactObject ? std::max(0.0f, w.contactObject->getFriction()) : 1.0f;
      fLong = std::sqrt(fLong * ground);
      fLat = std::sqrt(fLat * ground);
      float longLimit = fLong * w.suspensionImpulse, latLimit = fLat * w.suspensionImpulse;
      if (m_tyreLimits) m_tyreLimits(i, fLong, fLat, w.suspensionImpulse, longLimit, latLimit);

      // Longitudinal: the contact patch moves with the rim; the wheel (or track) takes the reaction
      // and its brake holds it, up to the brake's torque.
      float& spin = SpinOf(i);
      BrakeRow& brake = brakes[BrakeIndex(i)];
      const float inertia = SpinInertia(i);
      const float radius = w.settings.radius;
      const float kBody = Denominator(body, r.ground, w.contactPoint, r.forward);
      const float u = relVel().dot(r.forward);
      // Held still: the tyre stops the patch on the ground and the brake takes all of it. The
      // wheel's inertia is tiny beside the car's, so the two are solved together, not in turn.
      float dP = std::clamp(w.longitudinalImpulse - u / kBody, -longLimit, longLimit) - w.longitudinalImpulse;
      float dQ = dP * radius - inertia * spin;
      if (std::abs(brake.impulse + dQ) > brake.budget) {
        // The brake slips: its whole torque against the turn, the tyre rolling the wheel on.
        dQ = std::copysign(brake.budget, brake.impulse + dQ) - brake.impulse;
        const float kLong = kBody + radius * radius / inertia;
        const float slip = u - spin * radius;
        dP = std::clamp(w.longitudinalImpulse + (dQ * radius / inertia - slip) / kLong, -longLimit, longLimit) -
             w.longitudinalImpulse;
      }
      w.longitudinalImpulse += dP;
      brake.impulse += dQ;
      ApplyPair(body, r.ground, w.contactPoint, r.forward * dP);
      spin += (dQ - dP * radius) / inertia;

      // Lateral.
      const float kLat = Denominator(body, r.ground, w.contactPoint, r.right);
      const float side = relVel().dot(r.right);
      const float latTotal = std::clamp(w.lateralImpulse - side / kLat, -latLimit, latLimit);
      const float latLambda = latTotal - w.lateralImpulse;
      w.lateralImpulse = latTotal;
      ApplyPair(body, r.ground, w.contactPoint, r.right * latLambda);
    }
    if (m_settings.controller == VehicleControllerKind::Motorcycle) SolveLean(dt);
  }

  // Anti-roll bars press the more extended side down and the other up.
  for (const VehicleAntiRollBar& bar : m_settings.antiRollBars) {
    if (bar.leftWheel < 0 || bar.rightWheel < 0 || static_cast<size_t>(std::max(bar.leftWheel, bar.rightWheel)) >= m_wheels.size()) continue;
    VehicleWheel& l = m_wheels[bar.leftWheel];
    VehicleWheel& r = m_wheels[bar.rightWheel];
    const float impulse = bar.stiffness * (l.suspensionLength - r.suspensionLength) * dt;
    if (l.contact) ApplyPair(body, DynamicGround(l.contactObject), l.contactPoint, l.contactNormal * -impulse);
    if (r.contact) ApplyPair(body, DynamicGround(r.contactObject), r.contactPoint, r.contactNormal * impulse);
  }

  // Spin and roll the wheels; a track's wheels turn with it.
  for (size_t i = 0; i < m_wheels.size(); ++i) {
    VehicleWheel& w = m_wheels[i];
    const int side = m_trackOf[i];
    if (side >= 0) {
      const VehicleTrack& t = m_settings.tracks[side];
      const float drivenRadius = t.drivenWheel >= 0 && static_cast<size_t>(t.drivenWheel) < m_wheels.size()
                                     ? m_wheels[t.drivenWheel].settings.radius
                                     : w.settings.radius;
      w.angularVelocity = t.angularVelocity * drivenRadius / std::max(0.01f, w.settings.radius);
    }
    w.angle = std::fmod(w.angle + w.angularVelocity * dt, 6.2831853f);
  }
}

namespace {

// The signed angle about `axis` that turns `from` onto `to`, both perpendicular to it.
float AngleAbout(const btVector3& from, const btVector3& to, const btVector3& axis) {
  const float c = std::clamp(from.dot(to), -1.0f, 1.0f);
  return std::copysign(std::acos(c), from.cross(to).dot(axis));
}

btVector3 NormalizedOr(const btVector3& v, const btVector3& fallback) {
  const float len = v.length();
  return len > 1e-6f ? v / len : fallback;
}

}  // namespace

void VehicleConstraint::UpdateLeanTarget() {
  const btQuaternion q = m_body.getWorldTransform().getRotation();
  const btVector3 forward = quatRotate(q, m_settings.forward);
  const btVector3 worldUp(0, 1, 0);
  // The ground's push a steady turn needs: against gravity, and towards the turn's centre by the
  // forward speed times the turn rate. (The tyres' last impulses would say the same in a turn,
  // but standing still they answer the bike's own rocking and keep it rocking.)
  const float speed = m_body.getLinearVelocity().dot(forward);
  const btVector3 turn = worldUp * m_body.getAngularVelocity().dot(worldUp);
  const btVector3 centripetal = turn.cross(forward * speed);
  const float gravity = std::max(0.1f, -m_body.getGravity().dot(worldUp));
  const btVector3 push = worldUp * gravity + centripetal;
  const float s = m_settings.leanSmoothingFactor;
  m_targetLean = s * m_targetLean + (1.0f - s) * NormalizedOr(push, worldUp);
  m_targetLean = NormalizedOr(m_targetLean - forward * m_targetLean.dot(forward), worldUp);
  // No further from upright than the largest lean.
  const btVector3 upright = NormalizedOr(worldUp - forward * worldUp.dot(forward), worldUp);
  const float angle = AngleAbout(upright, m_targetLean, forward);
  if (std::abs(angle) > m_settings.maxLeanAngle) {
    m_targetLean = quatRotate(btQuaternion(forward, std::copysign(m_settings.maxLeanAngle, angle)), upright);
  }
  const btVector3 up = quatRotate(q, m_settings.up);
  m_lean = AngleAbout(upright, NormalizedOr(up - forward * up.dot(forward), worldUp), forward);
  m_leanImpulse = 0.0f;
}

void VehicleConstraint::SolveLean(float dt) {
  // Only with both wheels pressed onto the ground: in the air the spring would spin the bike.
  for (const VehicleWheel& w : m_wheels) {
    if (!w.contact || w.suspensionImpulse <= 0.0f) return;
  }
  const float k = m_settings.leanSpringConstant, c = m_settings.leanSpringDamping;
  const float soft = dt * (c + dt * k);
  btRigidBody& body = m_body;
  const btQuaternion q = body.getWorldTransform().getRotation();
  const btVector3 forward = quatRotate(q, m_settings.forward);
  const float inverseInertia = forward.dot(body.getInvInertiaTensorWorld() * forward);
  if (soft <= 0.0f || inverseInertia <= 0.0f) return;
  // The spring and damper as a soft constraint on the roll rate, stable for any inertia (an
  // explicit damper overshoots on a light bike and rolls it over).
  const float gamma = 1.0f / soft, beta = dt * k / (c + dt * k);
  const float behind = -AngleAbout(quatRotate(q, m_settings.up), m_targetLean, forward);
  const float rate = body.getAngularVelocity().dot(forward);
  const float impulse = -(rate + beta / dt * behind + gamma * m_leanImpulse) / (inverseInertia + gamma);
  m_leanImpulse += impulse;
  body.applyTorqueImpulse(forward * impulse);
}

void VehicleConstraint::LimitPitchRoll() {
  // Past the tilt limit the body may only turn back towards upright.
  const btQuaternion q = m_body.getWorldTransform().getRotation();
  const btVector3 up = quatRotate(q, m_settings.up);
  const btVector3 worldUp(0, 1, 0);
  const float c = std::clamp(up.dot(worldUp), -1.0f, 1.0f);
  if (c >= std::cos(m_settings.maxPitchRollAngle)) return;
  btVector3 axis = up.cross(worldUp);
  if (axis.length2() < 1e-8f) return;
  axis.normalize();
  btVector3 w = m_body.getAngularVelocity();
  const float towards = w.dot(axis);
  if (towards < 0.0f) w -= axis * towards;
  m_body.setAngularVelocity(w);
}

void VehicleConstraint::updateAction(btCollisionWorld* world, btScalar dt) {
  if (!world || !m_body.isActive() || m_body.isStaticOrKinematicObject()) return;
  CastWheels(*world);
  if (m_settings.controller == VehicleControllerKind::Motorcycle) UpdateLeanTarget();
  if (m_settings.controller == VehicleControllerKind::Tracked) {
    UpdateTracked(dt);
  } else {
    UpdateWheeled(dt);
  }
  // Bullet runs actions after it has moved the bodies with velocities the wheels had no say in:
  // gravity's pull down a slope, a brake's or the engine's push. The body is moved on by what
  // the wheels changed, as if they had acted before the move; else a parked car creeps g dt^2
  // downhill every step.
  const btVector3 linear = m_body.getLinearVelocity(), angular = m_body.getAngularVelocity();
  Solve(dt);
  btTransform moved;
  btTransformUtil::integrateTransform(m_body.getCenterOfMassTransform(), m_body.getLinearVelocity() - linear,
                                      m_body.getAngularVelocity() - angular, dt, moved);
  m_body.setCenterOfMassTransform(moved);
}

}  // namespace qs
