// Driving, once every fixed step: the control inputs of each vehicle's component become the
// constraint's driver input and gear for wheeled and tracked vehicles, and velocities for horses
// (gaits, leaps) and for planes and rockets (fuel, thrust, drag, lift, stall, ground roll).
#include <algorithm>
#include <cmath>

#include <glm/glm.hpp>

#include "anim/AnimComponents.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorldImpl.h"
#include "physics/VehicleRecords.h"
#include "scene/Scene.h"

namespace qs {

namespace {

constexpr float kDt = kFixedStep;
using namespace vehicle_kind;

// Inputs that are not finite count as 0: nothing of them may reach the bodies.
float In(float v) { return std::isfinite(v) ? v : 0.0f; }

// Gives null when the body is out of the simulation or cannot move, and the callers then skip the
// entity for this step.
btRigidBody* DynamicBody(PhysicsWorld::Impl& w, Entity e) {
  const PhysicsWorld::BodyRecord* r = w.RecordOf(e);
  if (!r || !r->inSimulation || r->kind != static_cast<uint32_t>(BodyKind::Dynamic)) return nullptr;
  btRigidBody* body = w.ids.Body(r->body);
  return body && !body->isStaticOrKinematicObject() ? body : nullptr;
}

void Bounds(const btRigidBody& body, glm::vec3& lo, glm::vec3& hi) {
  btVector3 a, b;
  body.getCollisionShape()->getAabb(body.getWorldTransform(), a, b);
  lo = ToGlm(a);
  hi = ToGlm(b);
}

// Only stores inputs, gear and handbrake; the constraint turns them into forces when Bullet calls
// its action.
void StepWheeled(PhysicsWorld::Impl& w, Registry& reg) {
  for (auto& rp : w.vehicles) {
    PhysicsWorld::VehicleRecord& r = *rp;
    if (!r.active || !reg.Valid(r.entity)) continue;
    Vehicle* v = reg.TryGet<Vehicle>(r.entity);
    btRigidBody* body = DynamicBody(w, r.entity);
    if (!v || !body) continue;
    VehicleConstraint& c = *r.constraint;
    const float throttle = In(v->throttle), steer = In(v->steer), brake = In(v->brake), handbrake = In(v->handbrake);
    if (r.kind == kTracked) {
      float fwd = std::clamp(throttle, -1.0f, 1.0f);
      const float right = std::clamp(steer, -1.0f, 1.0f);
      float ratios[2] = {1.0f, 1.0f};
      // The track on the inside of the turn is the one that slows. With no steering the left is
      // picked, but its ratio then comes out as 1.
      float& turned = right > 0.0f ? ratios[1] : ratios[0];
      // The transpose of a rotation is its inverse, so this is the velocity in the vehicle's own
      // frame, with z along its length.
      const btVector3 local = body->getWorldTransform().getBasis().transpose() * body->getLinearVelocity();
      // Turning on the spot needs almost no throttle and a lengthwise speed below 1.5 m/s. Above
      // that the track would be thrown into reverse while rolling.
      if (std::abs(fwd) < 0.05f && std::abs(right) > 0.05f && std::abs(local.z()) < 1.5f) {
        fwd = std::abs(right) * 0.6f;  // on the spot: that side's track runs backwards
        turned = -1.0f;
      } else {
        // Full steering leaves the inner track at 0.3 of the drive and half steering at 0.65, so
        // it never reverses while driving.
        turned = 1.0f - std::abs(right) * 0.7f;
      }
      c.SetTrackInput(fwd, ratios[0], ratios[1], std::clamp(std::max(brake, handbrake), 0.0f, 1.0f));
    } else {
      float right = std::clamp(steer, -1.0f, 1.0f);
      if (r.steerLimit > 0.0f && r.maxSteer > 0.0f) {
        // Steer no further than a lateral acceleration the tyres hold at this speed.
        const float v2 = body->getLinearVelocity().length2();
        // At 10 m/s a steerLimit of 10.5 allows atan(0.105), about 0.105 rad; with a maxSteer of
        // 0.6 that scales the input to 0.175. Near standstill the ratio passes 1 and the cap
        // leaves the input whole, while the small floor avoids dividing by zero.
        right *= std::min(1.0f, std::atan(r.steerLimit / std::max(0.0001f, v2)) / r.maxSteer);
      }
      c.SetDriverInput(std::clamp(throttle, -1.0f, 1.0f), right, std::clamp(brake, 0.0f, 1.0f),
                       std::clamp(handbrake, 0.0f, 1.0f));
    }
    VehicleTransmission& gearbox = c.Transmission();
    if (v->gear == kAutomaticGear) {
      gearbox.mode = TransmissionMode::Auto;
    } else {
      const int32_t forward = static_cast<int32_t>(gearbox.gearRatios.size());
      const int32_t reverse = static_cast<int32_t>(gearbox.reverseGearRatios.size());
      // With six forward gears and one reverse, 9 becomes 6 and -3 becomes -1.
      const int32_t gear = std::clamp(v->gear, -reverse, forward);
      // This has to run before the mode is set below, or going from automatic to manual in the
      // same gear would not restart the clutch timer.
      if (gearbox.mode != TransmissionMode::Manual || gear != gearbox.currentGear) r.gearTimer = 0.0f;
      gearbox.mode = TransmissionMode::Manual;
      r.gearTimer += kDt;
      // The clutch opens for 0.15 s after a change and closes over the next 0.15 s.
      gearbox.Set(gear, std::clamp((r.gearTimer - 0.15f) / 0.15f, 0.0f, 1.0f));
    }
    *r.sharedHandbrake = handbrake;
    // A sleeping body would not answer the driver, so any input wakes it; without input it may
    // fall asleep.
    if (throttle != 0.0f || steer != 0.0f || brake != 0.0f || handbrake != 0.0f) body->activate(true);
  }
}

void StepHorses(PhysicsWorld& world, PhysicsWorld::Impl& w, Registry& reg) {
  for (auto& hp : w.horses) {
    PhysicsWorld::HorseRecord& h = *hp;
    if (!reg.Valid(h.entity)) continue;
    Vehicle* v = reg.TryGet<Vehicle>(h.entity);
    btRigidBody* body = DynamicBody(w, h.entity);
    if (!v || !body) continue;
    const float top = v->gaits.empty() ? 8.0f : v->gaits.back().speed;
    const float fwd = std::clamp(In(v->throttle), -1.0f, 1.0f);
    // Backwards the horse only walks, at 1.2 m/s at most.
    float target = fwd >= 0.0f ? top * fwd : fwd * 1.2f;
    const glm::quat q = ToGlm(body->getWorldTransform().getRotation());
    glm::vec3 d = q * glm::vec3(0.0f, 0.0f, -1.0f);
    d.y = 0.0f;
    // Pointing straight up or down there is no heading to normalise, so the step is skipped.
    if (glm::dot(d, d) < 0.000001f) continue;
    d = glm::normalize(d);
    const float braking = std::clamp(std::max(In(v->brake), In(v->handbrake)), 0.0f, 1.0f);
    target *= 1.0f - braking;
    const glm::vec3 lin = ToGlm(body->getLinearVelocity());
    const float fs = glm::dot(d, lin);
    float vy = lin.y;

    glm::vec3 lo, hi;
    Bounds(*body, lo, hi);
    const glm::vec3 c = (lo + hi) * 0.5f;
    // The ray starts 0.3 above the lowest point and is 0.45 long, so ground up to 0.15 below the
    // feet counts.
    const bool onGround = world.Raycast(glm::vec3(c.x, lo.y + 0.3f, c.z), glm::vec3(0, -1, 0), 0.45f, h.entity).hit;

    const float request = In(v->jump);
    // The request is used up whether or not the horse can leap, so one made in mid-air is not
    // saved for the landing.
    v->jump = 0.0f;
    if (h.airTime > 0.0f) {
      h.airTime += kDt;
      // airTime doubles as the airborne flag, with 0 meaning on the ground. Just after take-off
      // the ray still meets the ground, so landing also needs 0.2 s in the air and no real upward
      // speed.
      if (h.airTime > 0.2f && vy < 0.5f && onGround) {
        h.airTime = 0.0f;
      } else if (h.airTime > 6.0f) {
        h.airTime = 0.0f;
      }
    } else if (request > 0.0f && onGround) {
      // The request is a height in metres, at most 2.5, and the speed that reaches it is the root
      // of 2gh: 1 m under 9.81 needs about 4.43 m/s.
      h.jumpSpeed = std::sqrt(2.0f * std::max(0.1f, -w.gravity.y) * std::min(2.5f, request));
      h.airTime = kDt;
      vy = h.jumpSpeed;
    }
    const bool inAir = h.airTime > 0.0f;

    if (!inAir) {
      // Gaining speed in the present direction runs at 3 m/s per second, slowing or turning back
      // at 7, and braking makes either half as fast again. In the air the speed is left as it was.
      const bool sameWay = std::abs(target) > std::abs(h.speed) && target * h.speed >= 0.0f;
      const float rate = sameWay ? 3.0f : 7.0f;
      const float k = braking > 0.0f ? 1.5f : 1.0f;
      h.speed += std::clamp(target - h.speed, -k * rate * kDt, k * rate * kDt);
    }
    // Staying within 1.5 m/s of the real speed stops the wish from building up against a wall and
    // shooting the horse off once it is free.
    h.speed = std::clamp(h.speed, fs - 1.5f, fs + 1.5f);
    h.steer = std::clamp(In(v->steer), -1.0f, 1.0f);
    const float spread = std::clamp(std::abs(h.speed) / std::max(0.1f, top), 0.0f, 1.0f);
    // The turn rate falls from 110 degrees per second at rest to 40 at top speed, 75 at half, and
    // to a quarter of that in the air.
    const float omega = (110.0f + (40.0f - 110.0f) * spread) * 0.017453292f * h.steer * (inAir ? 0.25f : 1.0f);
    // On the ground the upward speed is capped so that bumps do not launch the horse; falling is
    // untouched.
    const float vyOut = inAir ? vy : std::min(3.0f, vy);
    body->setLinearVelocity(ToBt(d * h.speed + glm::vec3(0.0f, vyOut, 0.0f)));
    if (GaitAnimation* gait = reg.TryGet<GaitAnimation>(h.entity)) {
      gait->driven_speed = fs;
      gait->time_since_driven = 0.0f;
      gait->airborne = inAir ? std::clamp(vy / std::max(0.1f, h.jumpSpeed), -1.0f, 1.0f) : 0.0f;
    }
    // Replacing the whole spin also removes pitch and roll each step. A turn to the right is
    // negative about +Y.
    body->setAngularVelocity(btVector3(0.0f, -omega, 0.0f));
    if (std::abs(h.speed) > 0.001f || std::abs(omega) > 0.001f || std::abs(target) > 0.001f) body->activate(true);
  }
}

// Works on copies of the body's velocities and writes them back at the end, so the order matters:
// thrust, drag, then lift and steering.
void StepFlyers(PhysicsWorld& world, PhysicsWorld::Impl& w, Registry& reg) {
  for (auto& fp : w.flyers) {
    PhysicsWorld::FlyerRecord& f = *fp;
    if (!reg.Valid(f.entity)) continue;
    Vehicle* vc = reg.TryGet<Vehicle>(f.entity);
    btRigidBody* body = DynamicBody(w, f.entity);
    if (!vc || !body) continue;
    const bool plane = vc->kind == kPlane;
    const float request = In(vc->fuelRequest);
    if (request >= 0.0f) {
      // A positive request sets the fuel, 0 refills to the component's amount, and a negative one
      // asks for nothing.
      f.fuel = request > 0.0f ? request : (vc->fuel > 0.0f ? vc->fuel : -1.0f);
      vc->fuelRequest = -1.0f;
    }
    float T = std::clamp(In(vc->throttle), 0.0f, 1.0f);
    if (f.fuel >= 0.0f) {
      if (f.fuel <= 0.0f) T = 0.0f;
      // Fuel is counted in seconds of full throttle, so 60 lasts two minutes at half.
      f.fuel = std::max(0.0f, f.fuel - T * kDt);
    }
    f.throttle = T;
    const float P = std::clamp(In(vc->pitch), -1.0f, 1.0f);
    const float R = std::clamp(In(vc->steer), -1.0f, 1.0f);
    const float Y = std::clamp(In(vc->yaw), -1.0f, 1.0f);
    const float B = std::max(In(vc->brake), In(vc->handbrake));

    const glm::quat q = ToGlm(body->getWorldTransform().getRotation());
    const glm::vec3 F = q * glm::vec3(0, 0, -1), U = q * glm::vec3(0, 1, 0), Rt = q * glm::vec3(1, 0, 0);
    glm::vec3 v = ToGlm(body->getLinearVelocity());
    glm::vec3 wv = ToGlm(body->getAngularVelocity());
    glm::vec3 lo, hi;
    Bounds(*body, lo, hi);
    const glm::vec3 p = ToGlm(body->getCenterOfMassPosition());
    f.grounded = world.Raycast(p, glm::vec3(0, -1, 0), (p.y - lo.y) + 0.3f, f.entity).hit;
    const float turn = vc->turn_rate * 0.017453292f;

    const float a = vc->thrust * 9.81f;
    v += a * T * kDt * (plane ? F : U);
    const float top = std::max(1.0f, vc->top_speed / 3.6f);
    const float s = glm::length(v);
    if (s > 0.001f) {
      // Drag grows with the square of speed and equals the thrust at top speed, so full throttle
      // settles there. The floor of half a g keeps drag on weakly powered craft, which then level
      // off slower.
      const float k = std::max(4.905f, a) / (top * top);
      // Taking away no more than the present speed keeps drag from reversing the motion.
      v -= v * std::min(s, k * s * s * kDt) / s;
    }

    if (plane) {
      const float vTake = std::max(1.0f, vc->takeoff_speed / 3.6f);
      const float fs = glm::dot(v, F);
      // Lift is a share from 0 to 1: a quarter at half the take-off speed, full from that speed
      // on, and none when moving backwards.
      const float L = fs > 0.0f ? std::min(1.0f, fs * fs / (vTake * vTake)) : 0.0f;
      f.stalled = !f.grounded && L < 0.8f;
      // Full lift cancels gravity along the plane's own up, so level flight holds its height and a
      // banked plane sinks unless it pulls up.
      v -= glm::dot(w.gravity, U) * L * kDt * U;
      const glm::vec3 side = v - fs * F;
      const float k2 = 1.0f - std::exp(-4.0f * L * kDt);
      // Motion across the nose fades, and 90% of what is removed comes back as forward speed, so
      // the path bends after the nose with little loss.
      v += glm::length(side) * 0.9f * k2 * F - side * k2;
      if (f.grounded) {
        v -= glm::dot(v, Rt) / 6.0f * Rt;
        const float fr = glm::dot(v, F);
        if (T < 0.02f && std::abs(fr) < 0.5f) {
          v -= fr * F;
        } else {
          const float b = (std::min(1.0f, std::max(0.0f, B)) * 6.0f + 0.3f) * kDt;
          // The clamp lets rolling drag and brakes stop the plane but not push it the other way.
          v -= std::clamp(fr, -b, b) * F;
        }
        glm::vec3 wl = glm::inverse(q) * wv;
        // Ground steering grows with speed up to 0.698 rad/s at 4 m/s, is zero at rest, and swaps
        // sides in reverse as a steered wheel does.
        const float targetYaw = std::min(1.0f, std::max(0.0f, std::abs(fs) * 0.25f)) * 0.6981317f *
                                (fs < 0.0f ? -1.0f : 1.0f) * -std::clamp(Y + R, -1.0f, 1.0f);
        wl.y += (targetYaw - wl.y) * (1.0f - std::exp(-6.0f * kDt));
        wl.z *= 0.8f;
        // The nose answers the pitch input only above 60% of take-off speed.
        if (fs > 0.6f * vTake) wl.x += (turn * P * 0.6f - wl.x) * (1.0f - std::exp(-6.0f * kDt));
        wv = q * wl;
      } else {
        glm::vec3 target = q * glm::vec3(turn * P * 0.6f, -Y * turn * 0.3f, -R * turn) *
                           std::min(1.0f, std::max(0.25f, fs / vTake));
        // A banked plane turns at g times the tangent of the bank over its speed: 30 degrees at 50
        // m/s with full lift gives about 0.113 rad/s. The floors keep the divisor from vanishing
        // in steep banks or at low speed.
        target += glm::vec3(0.0f, 9.81f * L * Rt.y / (std::max(0.35f, std::abs(U.y)) * std::max(0.5f * vTake, fs)), 0.0f);
        // Missing lift drops the nose, until it already points steeply down.
        if (F.y > -0.8f) target -= (1.0f - L) * 0.8f * Rt;
        wv += (target - wv) * (1.0f - std::exp(-6.0f * kDt));
      }
    } else {
      f.stalled = false;
      // A rocket standing with its engine off is left to the physics; otherwise its spin is
      // steered towards the inputs, which also damps it when there are none.
      if (!(f.grounded && T <= 0.05f)) {
        const glm::vec3 target = q * glm::vec3(turn * P, -Y * turn, -R * turn);
        wv += (target - wv) * (1.0f - std::exp(-4.0f * kDt));
      }
    }
    // A value that is not finite would spread through the simulation, so the body keeps its old
    // velocities.
    if (!Finite(v) || !Finite(wv)) continue;
    body->setLinearVelocity(ToBt(v));
    body->setAngularVelocity(ToBt(wv));
    if (!(T <= 0.0f && P == 0.0f && R == 0.0f && Y == 0.0f && f.grounded)) body->activate(true);
  }
}

}  // namespace

void StepVehicles(PhysicsWorld& world, PhysicsWorld::Impl& w, Scene& scene) {
  if (w.vehicles.empty() && w.horses.empty() && w.flyers.empty()) return;
  StepWheeled(w, scene.registry);
  StepHorses(world, w, scene.registry);
  StepFlyers(world, w, scene.registry);
}

// Meant for after the physics step: it turns each wheel's world pose back into the local Transform
// its entity needs.
void PoseVehicleWheels(PhysicsWorld::Impl& w, Scene& scene) {
  Registry& reg = scene.registry;
  for (auto& rp : w.vehicles) {
    PhysicsWorld::VehicleRecord& r = *rp;
    if (!r.active || !reg.Valid(r.entity)) continue;
    const Transform* own = reg.TryGet<Transform>(r.entity);
    if (!own) continue;
    const PhysicsWorld::BodyRecord* record = w.RecordOf(r.entity);
    if (!record) continue;
    Transform present;
    w.ReadPose(record->body, present.position, present.rotation);
    // The wheel is a child of the scaled vehicle, so the inverse must include that scale for the
    // wheel to keep its own size.
    present.scale = own->scale;
    const glm::mat4 mi = glm::inverse(present.Matrix());
    for (size_t i = 0; i < r.wheelEntities.size() && i < r.constraint->WheelCount(); ++i) {
      const Entity wheel = r.wheelEntities[i];
      Transform* t = reg.Valid(wheel) ? reg.TryGet<Transform>(wheel) : nullptr;
      if (!t) continue;
      const btTransform wt = r.constraint->WheelWorldTransform(i, btVector3(1, 0, 0), btVector3(0, 1, 0));
      glm::mat4 m(1.0f);
      const btMatrix3x3& b = wt.getBasis();
      // Bullet indexes its matrix by row and glm by column, so the elements are swapped here; a
      // plain copy would turn the wheel the wrong way.
      for (int col = 0; col < 3; ++col) m[col] = glm::vec4(b[0][col], b[1][col], b[2][col], 0.0f);
      m[3] = glm::vec4(ToGlm(wt.getOrigin()), 1.0f);
      *t = Transform::FromMatrix(mi * m * glm::mat4(glm::vec4(r.wheelScales[i].x, 0, 0, 0), glm::vec4(0, r.wheelScales[i].y, 0, 0),
                                                    glm::vec4(0, 0, r.wheelScales[i].z, 0), glm::vec4(0, 0, 0, 1)));
    }
  }
}

}  // namespace qs
