// The headset's controls (see VrControls.h).
#include "xr/VrControls.h"

#include <algorithm>
#include <cmath>

#include "app/core/InputMap.h"

namespace qs {
namespace {

// Turns controller and head poses into game input: action flags, turn steps, a steadied aim, and a
// menu panel with the point a ray hits on it. The functions share no globals; what must last
// between frames sits in the structure the caller passes in, so each hand's aim needs its own
// filter.
constexpr float kPi = 3.14159265358979f;

bool Pulled(float value) { return value > 0.5f; }
bool Squeezed(float value) { return value > 0.6f; }

}  // namespace

// Flags are only set here, never cleared, so presses from other devices survive.
void PressVrActions(const Xr::Hand& l, const Xr::Hand& r, const VrActionRules& rules, bool* flags) {
  const bool someHolds = rules.holds[0] || rules.holds[1];
  if (r.primary) flags[InputMap::kJump] = true;
  if (l.stick_click) flags[InputMap::kSprint] = true;
  if (rules.climbing) {
    // Grips climb, so respawn and use move to what the hands hold and aim at.
    if ((rules.holds[0] && Squeezed(l.squeeze)) || (rules.holds[1] && Squeezed(r.squeeze)))
      flags[InputMap::kRespawn] = true;
    const int aim = rules.aim_hand == 0 ? 0 : 1;
    const Xr::Hand& aimHand = aim == 0 ? l : r;
    if (rules.use_target_interactable && !rules.holds[aim] && Pulled(aimHand.trigger)) flags[InputMap::kUse] = true;
  } else {
    if (Squeezed(r.squeeze)) flags[InputMap::kUse] = true;
    if (Squeezed(l.squeeze)) flags[InputMap::kRespawn] = true;
  }
  // With empty hands the right trigger grabs and the left throws. If only the left hand holds
  // something, the left grabs and the right throws; if both hold, either grabs and neither throws.
  if (someHolds ? (rules.holds[0] && Pulled(l.trigger)) || (rules.holds[1] && Pulled(r.trigger)) : Pulled(r.trigger))
    flags[InputMap::kGrab] = true;
  if ((!rules.holds[0] && Pulled(l.trigger)) || (someHolds && !rules.holds[1] && Pulled(r.trigger)))
    flags[InputMap::kThrow] = true;
  if (l.secondary) flags[InputMap::kPause] = true;
  if (r.secondary) flags[InputMap::kCrouch] = true;
  if (l.primary) flags[InputMap::kHolster] = true;
  if (r.stick_click) flags[InputMap::kSwitchWeapon] = true;
}

float VrTurnStep(VrTurning& turning, float x, double now, bool smooth, float degreesPerSecond) {
  const float dt = static_cast<float>(std::clamp(now - turning.last_time, 0.0, 0.1));
  turning.last_time = now;
  float turn = 0.0f;
  if (smooth) {
    // The first 0.15 of the stick is dead and the rest is squared for fine control: x = 0.575
    // gives o = 0.5, a quarter of full speed.
    const float o = (std::fabs(x) - 0.15f) / 0.85f;
    if (o > 0.0f) turn += (x > 0.0f ? 1.0f : -1.0f) * o * o * degreesPerSecond * dt;
    return turn;
  }
  // One push makes one 30 degree turn. The stick must come back below 0.3 to arm the next, so
  // hovering near 0.7 can't repeat it.
  if (std::fabs(x) > 0.7f && turning.armed) {
    turn = x > 0.0f ? 30.0f : -30.0f;
    turning.armed = false;
  } else if (std::fabs(x) < 0.3f) {
    turning.armed = true;
  }
  return turn;
}

void SmoothAimStep(VrAimFilter& f, glm::quat target, float dt) {
  if (!f.started) {
    f.last_raw = f.smoothed = target;
    f.speed = 0.0f;
    f.started = true;
    return;
  }
  // The absolute value treats q and -q as the same rotation, which they are.
  const float d = std::clamp(std::fabs(glm::dot(target, f.last_raw)), 0.0f, 1.0f);
  f.last_raw = target;
  // Turning speed in radians per second; dt must be above zero.
  const float rate = 2.0f * std::acos(d) / dt;
  const float a = 1.0f / (1.0f + 1.0f / (2.0f * kPi * 1.0f * dt));
  f.speed += (rate - f.speed) * a;
  // Slow hands are steadied hard; fast turns follow almost at once.
  const float cutoff = 1.2f + 2.0f * f.speed;
  // At 90 frames a second a still hand moves about 8% of the way to the target each step, and one
  // turning at 5 rad/s about 44%.
  const float alpha = 1.0f / (1.0f + 1.0f / (2.0f * kPi * cutoff * dt));
  float cosine = glm::dot(target, f.smoothed);
  if (cosine < 0.0f) {
    // Flipping the sign makes the blend take the shorter way round.
    target = -target;
    cosine = -cosine;
  }
  glm::quat result;
  // Nearly equal rotations are blended linearly, as sin(th) would be close to zero below.
  if (cosine > 0.9999999f) {
    result = f.smoothed * (1.0f - alpha) + target * alpha;
  } else {
    const float th = std::acos(std::min(cosine, 1.0f));
    result = (std::sin((1.0f - alpha) * th) * f.smoothed + std::sin(alpha * th) * target) / std::sin(th);
  }
  const float length = glm::length(result);
  f.smoothed = length > 0.0f ? result / length : glm::quat(1.0f, 0.0f, 0.0f, 0.0f);
}

bool PlaceVrPanel(VrPanel& panel, glm::vec3 head, glm::quat headRotation) {
  glm::vec3 f = headRotation * glm::vec3(0.0f, 0.0f, -1.0f);
  f.y = 0.0f;
  const float fl = glm::length(f);
  f = fl > 0.001f ? f / fl : glm::vec3(0.0f, 0.0f, -1.0f);
  glm::vec3 t(panel.position.x - head.x, 0.0f, panel.position.z - head.z);
  const float tl = glm::length(t);
  t = tl > 0.001f ? t / tl : f;
  const float dist = glm::length(panel.position - head);
  // The panel stays put until it is over 50 degrees (0.87 rad) off the view's heading, more than
  // 0.35 off its height, or outside 0.8 to 2.2 from the head. That way it doesn't swim with small
  // head movements.
  const bool move = !panel.shown || !panel.placed || glm::dot(f, t) < std::cos(0.87266463f) ||
                    std::fabs(panel.position.y - (head.y - 0.15f)) > 0.35f || dist < 0.8f || dist > 2.2f;
  if (!move) return false;
  panel.position = head + 1.4f * f;
  panel.position.y = head.y - 0.15f;
  // Turns the panel's +Z back toward the head.
  panel.orientation = glm::angleAxis(std::atan2(-f.x, -f.z), glm::vec3(0.0f, 1.0f, 0.0f));
  panel.placed = true;
  return true;
}

std::optional<glm::vec2> VrPanelHit(const VrPanel& panel, glm::vec3 origin, glm::vec3 direction) {
  const glm::vec3 n = panel.orientation * glm::vec3(0.0f, 0.0f, 1.0f);
  const float t = glm::dot(direction, n);
  if (std::fabs(t) < 0.0001f) return std::nullopt;
  const float s = glm::dot(panel.position - origin, n) / t;
  // Rejects a panel behind the ray's start, and NaN as well.
  if (!(s > 0.0f)) return std::nullopt;
  // In the panel's own axes its centre is the zero point, which maps to (0.5, 0.5); v runs
  // downward from the top edge.
  const glm::vec3 q = glm::inverse(panel.orientation) * (origin + s * direction - panel.position);
  const float u = q.x / kVrPanelWidth + 0.5f;
  if (!(u >= 0.0f && u <= 1.0f)) return std::nullopt;
  const float v = 0.5f - q.y / kVrPanelHeight;
  if (!(v >= 0.0f && v <= 1.0f)) return std::nullopt;
  return glm::vec2(u, v);
}

}  // namespace qs
