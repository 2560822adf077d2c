// Making vehicles from the level: wheels found among the vehicle's children and put in axle
// order, each kind's suspension, engine, gearbox and tyre limits; and the operations that remove,
// switch and describe vehicles.
#include <algorithm>
#include <cmath>

#include <glm/glm.hpp>

#include "app/core/Log.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorldImpl.h"
#include "physics/VehicleRecords.h"
#include "render/Mesh.h"
#include "scene/Scene.h"

namespace qs {

namespace {

using namespace vehicle_kind;
// Multiplying degrees by this gives radians, so 30 degrees becomes about 0.524.
constexpr float kDegrees = 0.017453292f;

// The default radius and width stay in force for a wheel that has no mesh to measure.
struct WheelCandidate {
  Entity entity = NullEntity;
  glm::vec3 position{0.0f};  // in the vehicle's frame, without its scale
  glm::vec3 scale{1.0f};
  float radius = 0.35f;
  float width = 0.25f;
};

// The returned pointer belongs to the name component, so use it at once, as the log calls here do,
// and do not store it.
const char* NameOf(const Registry& reg, Entity e) {
  const NameComponent* n = reg.TryGet<NameComponent>(e);
  return n ? n->name.c_str() : "";
}

// Takes only the vehicle's direct children, in whatever order the registry yields them, so the
// caller has to sort the result before using positions in the list as axle order.
std::vector<WheelCandidate> FindWheels(Scene& scene, Entity vehicle) {
  Registry& reg = scene.registry;
  const Transform& own = reg.Get<Transform>(vehicle);
  // The frame leaves out the vehicle's scale, so the offsets found below are true world distances
  // even when the vehicle is scaled.
  Transform frame;
  frame.position = own.position;
  frame.rotation = own.rotation;
  const glm::mat4 mi = glm::inverse(frame.Matrix());
  std::vector<WheelCandidate> found;
  reg.View<Wheel, Parent>().Each([&](Entity e, Wheel&, Parent& parent) {
    if (parent.parent != vehicle) return;
    WheelCandidate c;
    c.entity = e;
    const glm::mat4 w = scene.WorldMatrix(e);
    const glm::mat4 local = mi * w;
    c.position = glm::vec3(local[3]);
    c.scale = glm::vec3(glm::length(glm::vec3(w[0])), glm::length(glm::vec3(w[1])), glm::length(glm::vec3(w[2])));
    if (const MeshRenderer* mr = reg.TryGet<MeshRenderer>(e)) {
      // The box starts inside out so that the first mesh sets both corners. If no primitive has a
      // mesh it stays that way, and the hi.x >= lo.x test below keeps the defaults.
      glm::vec3 lo(1e30f), hi(-1e30f);
      for (const MeshPrimitive& p : mr->primitives) {
        if (!p.first) continue;
        lo = glm::min(lo, p.first->bounds_min);
        hi = glm::max(hi, p.first->bounds_max);
      }
      if (hi.x >= lo.x) {
        // The axle lies along X, so the radius is half of the larger extent across Y and Z. A mesh
        // 0.6 high and 0.7 long at scale 1 gives 0.35.
        c.radius = 0.5f * std::max((hi.z - lo.z) * c.scale.z, (hi.y - lo.y) * c.scale.y);
        c.width = (hi.x - lo.x) * c.scale.x;
        // The wheel's centre is the middle of its mesh box, which need not be the entity's origin.
        // The local matrix already holds the scale, so the box corners go in unscaled.
        c.position = glm::vec3(local * glm::vec4((lo + hi) * 0.5f, 1.0f));
      }
    }
    found.push_back(c);
  });
  return found;
}

// Front axle first, each axle from left to right; wheels within 0.2 m along Z share an axle.
bool AxleOrder(const WheelCandidate& a, const WheelCandidate& b) {
  if (std::abs(a.position.z - b.position.z) > 0.2f) return a.position.z < b.position.z;
  return a.position.x < b.position.x;
}

btVector3 Bt(glm::vec3 v) { return btVector3(v.x, v.y, v.z); }

// Settings shared by all three kinds of vehicle. The floors keep travel, frequency, radius and
// width above zero when the component or the mesh gives nothing usable.
VehicleWheelSettings CommonWheel(const Vehicle& v, const WheelCandidate& c, glm::vec3 com) {
  VehicleWheelSettings s;
  const float travel = std::max(0.05f, v.suspension);
  s.suspensionMinLength = 0.0f;
  s.suspensionMaxLength = travel;
  s.suspensionFrequency = std::max(0.1f, v.stiffness);
  s.suspensionDamping = std::max(0.0f, v.damping);
  s.radius = std::max(0.05f, c.radius);
  s.width = std::max(0.02f, c.width);
  // The attachment point sits half the travel above the modelled wheel, so the modelled place is
  // the middle of the suspension's range. With a travel of 0.3 the point is 0.15 higher and the
  // length runs from 0 to 0.3.
  s.position = Bt(c.position - com) - s.suspensionDirection * (0.5f * travel);
  return s;
}

// The shift points follow the engine's top speed: at 6000 rpm the gearbox shifts up at 5100 and
// down at 2400, and the wide gap keeps it from hunting between two gears.
void SetEngine(const Vehicle& v, VehicleSettings& s) {
  s.engine.maxTorque = v.torque;
  s.engine.maxRPM = std::max(2000.0f, v.max_rpm);
  s.transmission.shiftUpRPM = 0.85f * s.engine.maxRPM;
  s.transmission.shiftDownRPM = 0.4f * s.engine.maxRPM;
  s.transmission.switchTime = 0.2f;
  s.transmission.clutchReleaseTime = 0.15f;
  s.transmission.switchLatency = 0.3f;
}

// The list must not be empty, and its first and last entries are taken as left and right, which
// relies on the sort in CreateVehicle. The share is this differential's part of the engine's
// torque, so the shares of one car should add up to 1.
VehicleDifferential AxleDifferential(const std::vector<int32_t>& wheels, float share) {
  VehicleDifferential d;
  d.leftWheel = wheels.front();
  d.rightWheel = wheels.back();
  d.differentialRatio = 3.42f;
  d.leftRightSplit = 0.5f;
  d.limitedSlipRatio = 1.4f;
  d.engineTorqueRatio = share;
  return d;
}

// A car's wheels (the front half steers, the rear half holds the handbrake), its differentials
// and anti-roll bars; the answer is its tyres' grip, the rear's loosened by the handbrake.
TyreLimitFn SetUpCar(const Vehicle& v, const std::vector<WheelCandidate>& wheels, glm::vec3 com, float grip, float steer,
                     const std::shared_ptr<float>& handbrake, VehicleSettings& s) {
  s.controller = VehicleControllerKind::Wheeled;
  // A larger gearing value makes every forward gear taller: 2 halves each ratio, which trades pull
  // for speed at the same rpm. The reverse ratios are left alone.
  for (float& ratio : s.transmission.gearRatios) ratio /= std::max(0.1f, v.gearing);
  // The mean Z divides front from rear, and forward is -Z, so smaller values are in front. The
  // division needs at least one wheel, and CreateVehicle has already asked for two.
  float meanZ = 0.0f;
  for (const WheelCandidate& c : wheels) meanZ += c.position.z;
  meanZ /= static_cast<float>(wheels.size());
  std::vector<int32_t> front, rear;
  // The flags are shared because the returned callback goes on reading them for every wheel and
  // step after this function has ended.
  auto rearFlags = std::make_shared<std::vector<bool>>();
  for (size_t i = 0; i < wheels.size(); ++i) {
    VehicleWheelSettings ws = CommonWheel(v, wheels[i], com);
    const bool isFront = wheels[i].position.z < meanZ;
    ws.maxSteerAngle = isFront ? steer : 0.0f;
    ws.maxHandBrakeTorque = isFront ? 0.0f : 4000.0f;
    (isFront ? front : rear).push_back(static_cast<int32_t>(i));
    rearFlags->push_back(!isFront);
    s.wheels.push_back(ws);
  }
  // A half of the car needs two wheels to get a differential. Without four wheel drive the rear is
  // preferred, so a three-wheeler with a single rear wheel is driven by its front pair.
  if (v.four_wheel_drive) {
    if (front.size() >= 2) s.differentials.push_back(AxleDifferential(front, 0.5f));
    if (rear.size() >= 2) s.differentials.push_back(AxleDifferential(rear, 0.5f));
  } else if (rear.size() >= 2) {
    s.differentials.push_back(AxleDifferential(rear, 1.0f));
  } else if (front.size() >= 2) {
    s.differentials.push_back(AxleDifferential(front, 1.0f));
  }
  if (front.size() >= 2) s.antiRollBars.push_back({front.front(), front.back(), 1000.0f});
  if (rear.size() >= 2) s.antiRollBars.push_back({rear.front(), rear.back(), 1000.0f});
  // Each limit is friction times suspension load, so a wheel off the ground, with no load, grips
  // nothing. The factor of 10 lets drive and brake torque through long before the tyre gives way
  // lengthwise.
  return [grip, handbrake, rearFlags](size_t i, float fLo, float fLa, float load, float& lo, float& la) {
    lo = 10.0f * grip * fLo * load;
    la = grip * fLa * load;
    if (i < rearFlags->size() && (*rearFlags)[i]) {
      // Rear tyres hold 20% more sideways, so under equal load and friction the front lets go
      // first and the car runs wide instead of spinning.
      la *= 1.2f;
      const float e = std::min(1.0f, *handbrake);
      if (e > 0.0f) {
        // The handbrake blends the rear's grip down. Fully pulled, the lengthwise factor falls
        // from 10 to 0.8 and the sideways one from 1.2 to 0.36; half pulled they are 5.4 and 0.78.
        lo = 0.8f * grip * fLo * load * e + (1.0f - e) * lo;
        la *= 1.0f - 0.7f * e;
      }
    }
  };
}

// A motorbike on its front and back wheels: the raked fork steers, the back wheel drives; the
// record gets its steering limit. The answer is its tyres' grip.
TyreLimitFn SetUpMotorbike(const Vehicle& v, const std::vector<WheelCandidate>& wheels, glm::vec3 com, float grip,
                           float steer, VehicleSettings& s, PhysicsWorld::VehicleRecord& made) {
  s.controller = VehicleControllerKind::Motorcycle;
  s.transmission.gearRatios = {2.27f, 1.63f, 1.3f, 1.09f, 0.96f, 0.88f};
  s.transmission.reverseGearRatios = {-4.0f};
  s.transmission.clutchStrength = 2.0f;
  VehicleWheelSettings front = CommonWheel(v, wheels[0], com);
  // The fork points down and forward, 30 degrees off vertical, about (0, -0.866, -0.5). Its
  // opposite serves as steering axis and wheel up, so the wheel turns about the fork itself.
  const btVector3 fork = btVector3(0.0f, -1.0f, -std::tan(30.0f * kDegrees)).normalized();
  front.suspensionDirection = fork;
  front.steeringAxis = -fork;
  front.wheelUp = -fork;
  // CommonWheel placed the attachment point for a vertical suspension, so it is worked out again
  // along the fork; otherwise the wheel would not pass through its modelled place.
  front.position = Bt(wheels[0].position - com) - fork * (0.5f * front.suspensionMaxLength);
  front.maxSteerAngle = steer;
  front.maxBrakeTorque = 500.0f;
  front.maxHandBrakeTorque = 0.0f;
  VehicleWheelSettings back = CommonWheel(v, wheels[1], com);
  back.maxSteerAngle = 0.0f;
  back.maxBrakeTorque = 250.0f;
  back.maxHandBrakeTorque = 1000.0f;
  s.wheels = {front, back};
  VehicleDifferential d;
  // No wheel takes the left side: -1 cannot be an index, and 1 is the back wheel in the order the
  // wheels were just added.
  d.leftWheel = -1;
  d.rightWheel = 1;
  d.differentialRatio = 4.825f;
  d.leftRightSplit = 0.5f;
  d.limitedSlipRatio = 1.4f;
  d.engineTorqueRatio = 1.0f;
  s.differentials.push_back(d);
  made.maxSteer = steer;
  // For a wheelbase L and speed v, steering by an angle gives a sideways acceleration of v squared
  // times its tangent over L. StepWheeled inverts that, so this stores L times the allowed
  // acceleration, 7.5 at a grip of 1. A wheelbase of 1.4 gives 10.5.
  made.steerLimit = std::abs(wheels[0].position.z - wheels[1].position.z) * 7.5f * std::max(0.1f, grip);
  return [grip](size_t, float fLo, float fLa, float load, float& lo, float& la) {
    lo = grip * fLo * load;
    la = grip * fLa * load;
  };
}

// A tracked vehicle's two tracks from the wheels on each side, in the order the wheels are added;
// false, after logging, when one side has none.
bool SetUpTracks(const Vehicle& v, const std::vector<WheelCandidate>& wheels, glm::vec3 com, float grip,
                 const char* name, VehicleSettings& s, std::vector<WheelCandidate>& order) {
  s.controller = VehicleControllerKind::Tracked;
  std::vector<WheelCandidate> sides[2];
  // Side 0 is the left track and side 1 the right, as StepWheeled passes its ratios. A wheel
  // exactly on the centre line counts as right.
  for (const WheelCandidate& c : wheels) sides[c.position.x < 0.0f ? 0 : 1].push_back(c);
  if (sides[0].empty() || sides[1].empty()) {
    Log("warn ", "Tracked vehicle '%s' has no wheels on one side", name);
    return false;
  }
  // Wheels are added track by track, not in axle order, so the list is rebuilt to match.
  // CreateVehicle pairs entities with the constraint's wheels by index and would otherwise pose
  // the wrong ones.
  order.clear();
  for (int side = 0; side < 2; ++side) {
    VehicleTrack& track = s.tracks[side];
    for (const WheelCandidate& c : sides[side]) {
      VehicleWheelSettings ws = CommonWheel(v, c, com);
      // Tracked wheels do not steer; the vehicle turns by the difference between its tracks'
      // speeds.
      ws.maxSteerAngle = 0.0f;
      ws.trackLongitudinalFriction = 4.0f * grip;
      ws.trackLateralFriction = 2.0f * grip;
      track.wheels.push_back(static_cast<int32_t>(s.wheels.size()));
      s.wheels.push_back(ws);
      order.push_back(c);
    }
    // The side keeps the front-to-rear order of the sort, so the last wheel is the one at the
    // rear.
    track.drivenWheel = track.wheels.back();
    track.differentialRatio = 12.0f;
  }
  return true;
}

}  // namespace

// Horses, planes and rockets only get a record here, since StepVehicles moves their bodies
// directly. Everything else gets wheels, settings and a constraint that Bullet steps. An entity
// that fails a check is left without a vehicle.
void PhysicsWorld::CreateVehicle(Scene& scene, Entity e) {
  Impl& w = *m_impl;
  Registry& reg = scene.registry;
  if (!reg.Valid(e)) return;
  const Vehicle* vehicle = reg.TryGet<Vehicle>(e);
  if (!vehicle) return;
  const Vehicle v = *vehicle;
  const BodyRecord* record = w.RecordOf(e);
  if (!record || record->kind != static_cast<uint32_t>(BodyKind::Dynamic)) {
    Log("warn ", "Vehicle '%s' needs a Dynamic body", NameOf(reg, e));
    return;
  }
  if (v.kind == kHorse) {
    // Asking again for the same horse changes nothing, so its speed and leap carry on.
    for (const auto& h : w.horses) if (h->entity == e) return;
    auto horse = std::make_unique<HorseRecord>();
    horse->entity = e;
    w.horses.push_back(std::move(horse));
    return;
  }
  if (v.kind == kPlane || v.kind == kRocket) {
    for (const auto& f : w.flyers) if (f->entity == e) return;
    auto flyer = std::make_unique<FlyerRecord>();
    flyer->entity = e;
    // A negative amount means fuel that never runs out, as StepFlyers burns it only from zero up.
    // A component with fuel 0 therefore flies without limit.
    flyer->fuel = v.fuel > 0.0f ? v.fuel : -1.0f;
    w.flyers.push_back(std::move(flyer));
    return;
  }

  std::vector<WheelCandidate> wheels = FindWheels(scene, e);
  if (wheels.size() < 2) {
    Log("warn ", "Vehicle '%s' has %zu wheels (tick Wheel on its wheel children)", NameOf(reg, e), wheels.size());
    return;
  }
  // The set-up functions depend on this order: the motorbike takes entry 0 as its front wheel, and
  // each axle takes its first and last entries as left and right.
  std::sort(wheels.begin(), wheels.end(), AxleOrder);
  const uint32_t kind = v.kind == kMotorbike || v.kind == kTracked ? v.kind : kCar;
  if (kind == kMotorbike && wheels.size() != 2) {
    Log("warn ", "Motorbike '%s' has %zu wheels: it rides on the front and back ones", NameOf(reg, e), wheels.size());
    wheels = {wheels.front(), wheels.back()};
  }

  BodyIdTable::Slot* slot = w.ids.Find(record->body);
  if (!slot || !slot->body) return;  // no body to hold the constraint: no vehicle, no message
  // Wheel positions are measured from the entity's origin, while the constraint works from the
  // centre of mass, so this offset is subtracted from each.
  const glm::vec3 com = slot->shape->centerOfMass;
  const float grip = std::max(0.0f, v.grip);
  const float steer = std::clamp(v.steer_angle, 0.0f, 80.0f) * kDegrees;

  VehicleSettings s;
  s.maxPitchRollAngle = (kind == kCar ? 30.0f : 60.0f) * kDegrees;
  SetEngine(v, s);
  auto made = std::make_unique<VehicleRecord>();
  made->entity = e;
  made->kind = kind;
  // The record and the car's tyre callback share this one value: StepWheeled writes it and the
  // callback reads it during the Bullet step.
  std::shared_ptr<float> handbrake = made->sharedHandbrake;
  TyreLimitFn tyres;
  std::vector<WheelCandidate> order = wheels;

  if (kind == kCar) {
    tyres = SetUpCar(v, wheels, com, grip, steer, handbrake, s);
  } else if (kind == kMotorbike) {
    tyres = SetUpMotorbike(v, wheels, com, grip, steer, s, *made);
  } else if (!SetUpTracks(v, wheels, com, grip, NameOf(reg, e), s, order)) {
    return;
  }

  // The constraint keeps a reference to the body, so the vehicle has to be removed before its body
  // is destroyed.
  auto constraint = std::make_shared<VehicleConstraint>(*slot->body, s);
  if (!w.vehicleTester) {
    w.vehicleTester = std::make_shared<VehicleCollisionTester>(CollisionGroupOf(kLayerMoving),
                                                               CollisionMaskOf(kLayerMoving), 0.1f);
  }
  constraint->SetCollisionTester(w.vehicleTester);
  if (tyres) constraint->SetTyreLimits(std::move(tyres));
  // Bullet keeps only the raw pointer. The record owns the constraint, so the action must leave
  // the world before the record goes.
  if (w.system) w.system->addAction(constraint.get());
  made->constraint = std::move(constraint);
  for (const WheelCandidate& c : order) {
    made->wheelEntities.push_back(c.entity);
    made->wheelScales.push_back(c.scale);
  }
  w.vehicles.push_back(std::move(made));
}

// NullEntity removes everything. An inactive vehicle is already out of the world, so only active
// ones are taken out, and this happens before the erase frees the constraint.
void PhysicsWorld::Impl::RemoveVehicles(Entity e) {
  for (auto it = vehicles.begin(); it != vehicles.end();) {
    if (e != NullEntity && (*it)->entity != e) {
      ++it;
      continue;
    }
    if ((*it)->active && system) system->removeAction((*it)->constraint.get());
    it = vehicles.erase(it);
  }
  std::erase_if(horses, [e](const auto& h) { return e == NullEntity || h->entity == e; });
  std::erase_if(flyers, [e](const auto& f) { return e == NullEntity || f->entity == e; });
}

void PhysicsWorld::RemoveVehicle(Entity e) { m_impl->RemoveVehicles(e); }

size_t PhysicsWorld::VehicleCount() const { return m_impl->vehicles.size(); }

void PhysicsWorld::SetVehicleActive(Entity e, bool on) {
  Impl& w = *m_impl;
  for (auto& r : w.vehicles) {
    // Skipping a vehicle already in the wanted state keeps its action from being added twice,
    // which would step it twice per Bullet step.
    if (r->entity != e || r->active == on) continue;
    if (w.system) {
      if (on) {
        w.system->addAction(r->constraint.get());
      } else {
        w.system->removeAction(r->constraint.get());
      }
    }
    r->active = on;
  }
}

PhysicsWorld::VehicleInfo PhysicsWorld::GetVehicleInfo(Entity e) const {
  const Impl& w = *m_impl;
  VehicleInfo info;
  const BodyRecord* record = w.RecordOf(e);
  const btRigidBody* body = record ? w.ids.Body(record->body) : nullptr;
  const auto forwardOf = [&]() {
    return body ? ToGlm(quatRotate(body->getWorldTransform().getRotation(), btVector3(0, 0, -1))) : glm::vec3(0, 0, -1);
  };
  const auto velocityOf = [&]() {
    return body && !body->isStaticObject() ? ToGlm(body->getLinearVelocity()) : glm::vec3(0.0f);
  };
  for (const auto& h : w.horses) {
    if (h->entity != e || !body) continue;
    info.present = true;
    const glm::vec3 v = velocityOf();
    info.speed = glm::dot(v, forwardOf());
    info.wheels = 4;
    info.airborne = h->airTime > 0.0f;
    // A horse that falls or rises at 2 m/s or more without having leapt is not airborne here, yet
    // shows no feet on the ground.
    info.wheelsOnGround = info.airborne || std::abs(v.y) >= 2.0f ? 0 : 4;
    // Steering input is positive to the right but angles are positive to the left, hence the sign:
    // full right reads -0.5.
    info.steerAngle = -0.5f * h->steer;
    return info;
  }
  for (const auto& f : w.flyers) {
    if (f->entity != e || !body) continue;
    info.present = true;
    const glm::vec3 v = velocityOf();
    // In the air the whole velocity counts, on the ground only the part along the nose, which is
    // negative when rolling backwards.
    info.speed = f->grounded ? glm::dot(v, forwardOf()) : glm::length(v);
    info.airborne = !f->grounded;
    info.wheelsOnGround = f->grounded ? 1 : 0;
    info.throttle = f->throttle;
    info.fuel = f->fuel;
    info.stalled = f->stalled;
    return info;
  }
  for (const auto& r : w.vehicles) {
    if (r->entity != e) continue;
    const VehicleConstraint& c = *r->constraint;
    info.present = true;
    info.speed = glm::dot(velocityOf(), forwardOf());
    info.rpm = c.Engine().rpm;
    info.gear = c.Transmission().currentGear;
    if (r->kind != kTracked) {
      info.gears = static_cast<int32_t>(c.Transmission().gearRatios.size());
      info.manual = c.Transmission().mode == TransmissionMode::Manual;
    }
    info.wheels = static_cast<int32_t>(c.WheelCount());
    for (size_t i = 0; i < c.WheelCount(); ++i) {
      const VehicleWheel& wheel = c.Wheel(i);
      if (wheel.contact) ++info.wheelsOnGround;
      // Reports the wheel turned furthest and keeps its sign, so -0.4 wins over 0.1.
      if (std::abs(wheel.steerAngle) > std::abs(info.steerAngle)) info.steerAngle = wheel.steerAngle;
    }
    return info;
  }
  return info;
}

}  // namespace qs
