// The VR block of the game context while a session runs: head and controllers as the runtime
// last tracked them, the aim hand, and the haptic pulses scripts and the game queued. This is the
// plain form without the room-scale body: poses stay in the play space.
#include "app/Application.h"

#include <glm/gtc/quaternion.hpp>

namespace qs {
namespace {

glm::quat Orientation(const Xr::Pose& pose) {
  return glm::quat(pose.orientation[3], pose.orientation[0], pose.orientation[1], pose.orientation[2]);
}

glm::vec3 Position(const Xr::Pose& pose) { return {pose.position[0], pose.position[1], pose.position[2]}; }

}  // namespace

void Application::PublishVrState() {
  // Sent (felt only with input focus) or dropped: the queue never outlives the frame.
  for (const VrHaptic& pulse : context.vr_haptics) xr.Haptic(pulse.hand, pulse.amplitude, pulse.duration);
  context.vr_haptics.clear();

  context.vr_active = xr.Running();
  if (!context.vr_active) return;
  const Xr::Pose head = xr.Head();
  if (head.valid) {
    const glm::quat q = Orientation(head);
    context.vr_head_position = Position(head);
    context.vr_head_forward = q * glm::vec3(0.0f, 0.0f, -1.0f);
    context.vr_head_up = q * glm::vec3(0.0f, 1.0f, 0.0f);
  }
  for (int i = 0; i < 2; ++i) {
    const Xr::Hand& in = xr.GetHand(i);
    VrHandState& out = context.vr_hands[i];
    const bool wasPulled = out.trigger > 0.5f;
    out.active = in.grip.valid;
    if (in.grip.valid) {
      const glm::quat q = Orientation(in.grip);
      out.position = Position(in.grip);
      out.forward = q * glm::vec3(0.0f, 0.0f, -1.0f);
      out.up = q * glm::vec3(0.0f, 1.0f, 0.0f);
    }
    if (in.aim.valid) {
      out.aim_position = Position(in.aim);
      out.aim_forward = Orientation(in.aim) * glm::vec3(0.0f, 0.0f, -1.0f);
    }
    out.trigger = in.trigger;
    out.grip = in.squeeze;
    out.primary = in.primary;
    out.secondary = in.secondary;
    out.stick_click = in.stick_click;
    out.stick_x = in.stick[0];
    out.stick_y = in.stick[1];
    if (out.active && out.trigger > 0.5f && !wasPulled) context.vr_aim_hand = i;
  }
  if (context.vr_hands[0].active != context.vr_hands[1].active) context.vr_aim_hand = context.vr_hands[0].active ? 0 : 1;
}

}  // namespace qs
