// Engine torque, the automatic gearbox's shifting and the limited-slip split.
#include "physics/VehiclePowertrain.h"

#include <algorithm>
#include <cmath>

namespace qs {

// Works out drive torque in separate steps that the caller joins up. The engine scales its peak
// torque by a curve over rpm, the gearbox supplies a ratio and a clutch friction, and the
// differential returns left and right fractions. No step calls another, so rpm, torque and wheel
// speeds pass between them through the caller. The gearbox timers count down only in Update, one
// stage per call.
float LinearCurve::Value(float x) const {
  if (points.empty()) return 0.0f;
  if (x <= points.front().x) return points.front().y;
  if (x >= points.back().x) return points.back().y;
  for (size_t i = 1; i < points.size(); ++i) {
    if (x <= points[i].x) {
      const Point& a = points[i - 1];
      const Point& b = points[i];
      const float span = b.x - a.x;
      return span > 0.0f ? a.y + (b.y - a.y) * (x - a.x) / span : b.y;
    }
  }
  return points.back().y;
}

float VehicleEngine::Torque(float throttle) const {
  if (rpm >= maxRPM) return 0.0f;  // the limiter cuts the fuel
  // With the default curve, 3000 of 6000 rpm reads 0.8 + 0.2 * 0.5 / 0.66, about 0.95, so full
  // throttle gives roughly 476 N m.
  return maxTorque * normalizedTorque.Value(rpm / maxRPM) * std::clamp(throttle, 0.0f, 1.0f);
}

void VehicleEngine::FreeRev(float torque, float dt) {
  constexpr float kToRPM = 60.0f / 6.2831853f;
  float w = rpm / kToRPM;
  w += torque / inertia * dt;
  // The floor at zero keeps a long dt from turning the damping into reverse spin.
  w *= std::max(0.0f, 1.0f - angularDamping * dt);
  rpm = w * kToRPM;
  // An idling engine settles back to its lowest rpm.
  if (torque <= 0.0f) rpm += (minRPM - rpm) * std::min(1.0f, 2.0f * dt);
  ClampRPM();
}

void VehicleEngine::ClampRPM() { rpm = std::clamp(rpm, minRPM, maxRPM); }

void VehicleTransmission::Update(float dt, float rpm, float forwardInput, bool canShiftUp) {
  if (mode != TransmissionMode::Auto) return;
  const int32_t oldGear = currentGear;
  const int32_t forwardGears = static_cast<int32_t>(gearRatios.size());
  const int32_t reverseGears = static_cast<int32_t>(reverseGearRatios.size());
  // Neutral, or input against the gear's sign, skips both the latency and the rpm tests: third
  // gear with input -1 goes straight to -1.
  if (currentGear == 0 || forwardInput * static_cast<float>(currentGear) < 0.0f) {
    currentGear = forwardInput > 0.0f ? 1 : (forwardInput < 0.0f ? -1 : 0);
  } else if (latencyTimeLeft == 0.0f) {
    if (canShiftUp && rpm > shiftUpRPM) {
      if (currentGear < 0 && currentGear > -reverseGears) --currentGear;
      if (currentGear > 0 && currentGear < forwardGears) ++currentGear;
    } else if (rpm < shiftDownRPM) {
      // With input held, downshifts stop at first gear of either direction; without input they run
      // on into neutral.
      if (currentGear < 0 && currentGear < (forwardInput != 0.0f ? -1 : 0)) ++currentGear;
      if (currentGear > 0 && currentGear > (forwardInput != 0.0f ? 1 : 0)) --currentGear;
    }
  }

  if (oldGear != currentGear) {
    // Leaving neutral has no gear to disengage, so the clutch starts closing on the next update.
    switchTimeLeft = oldGear != 0 ? switchTime : 0.0f;
    releaseTimeLeft = clutchReleaseTime;
    latencyTimeLeft = switchLatency;
    clutchFriction = 0.0f;
  } else if (switchTimeLeft > 0.0f) {
    switchTimeLeft = std::max(0.0f, switchTimeLeft - dt);
    clutchFriction = 0.0f;
  } else if (releaseTimeLeft > 0.0f) {
    releaseTimeLeft = std::max(0.0f, releaseTimeLeft - dt);
    clutchFriction = clutchReleaseTime > 0.0f ? 1.0f - releaseTimeLeft / clutchReleaseTime : 1.0f;
  } else {
    clutchFriction = 1.0f;
    // Latency runs only once the clutch is closed, so by default 0.5 + 0.3 + 0.5 s pass between
    // shifts. The clamp lands on exactly zero, which the equality test above relies on.
    latencyTimeLeft = std::max(0.0f, latencyTimeLeft - dt);
  }
}

void VehicleTransmission::Set(int32_t gear, float clutch) {
  currentGear = gear;
  clutchFriction = std::clamp(clutch, 0.0f, 1.0f);
}

float VehicleTransmission::CurrentRatio() const {
  // Gears count from 1 and the lists from 0; a gear beyond its list gives 0, as neutral does.
  if (currentGear > 0 && currentGear <= static_cast<int32_t>(gearRatios.size())) return gearRatios[currentGear - 1];
  if (currentGear < 0 && -currentGear <= static_cast<int32_t>(reverseGearRatios.size())) {
    return reverseGearRatios[-currentGear - 1];
  }
  return 0.0f;
}

void VehicleDifferential::Split(float leftSpeed, float rightSpeed, float& left, float& right) const {
  left = leftWheel >= 0 ? leftRightSplit : 0.0f;
  right = rightWheel >= 0 ? 1.0f - leftRightSplit : 0.0f;
  if (leftWheel < 0 || rightWheel < 0) {
    // One wheel takes it all.
    left = leftWheel >= 0 ? 1.0f : 0.0f;
    right = rightWheel >= 0 ? 1.0f : 0.0f;
    return;
  }
  const float l = std::abs(leftSpeed), r = std::abs(rightSpeed);
  const float fast = std::max(l, r), slow = std::min(l, r);
  if (limitedSlipRatio > 1.0f && fast > slow * limitedSlipRatio && fast > 1e-3f) {
    // Past the limit the slower wheel takes over in proportion to how far past it the pair is.
    const float over = std::clamp((fast / std::max(slow, 1e-3f) - limitedSlipRatio) / limitedSlipRatio, 0.0f, 1.0f);
    // Speeds 20 and 10 at limit 1.4 give over = (2 - 1.4) / 1.4, about 0.43, so an even split
    // becomes roughly 0.29 and 0.71. The sum stays 1.
    const float shift = over * (l > r ? left : right);
    if (l > r) {
      left -= shift;
      right += shift;
    } else {
      right -= shift;
      left += shift;
    }
  }
}

}  // namespace qs
