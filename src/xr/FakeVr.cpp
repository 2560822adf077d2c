// The desktop stand-in for a headset: the hands held before the game camera (see VrHands.h).
#include <cctype>
#include <cmath>
#include <cstdlib>

#include "app/core/Camera.h"
#include "app/core/GameContext.h"
#include "scene/Scene.h"
#include "xr/VrHands.h"

namespace qs {

// Fakes a tracked headset from the desktop camera. A tilt in degrees is parsed from a text
// setting, then the camera's axes give the head and two hand poses, written into the context's VR
// state and onto the hand entities still in the scene.
float FakeVrTilt(const char* fakeVrEnv) {
  if (!fakeVrEnv) return 0.0f;
  char* end = nullptr;
  const double value = std::strtod(fakeVrEnv, &end);
  while (end && std::isspace(static_cast<unsigned char>(*end))) ++end;
  // Text after the number, apart from spaces, rejects the whole value: "12 " gives 12, "12abc"
  // gives 0.
  if (end == fakeVrEnv || *end != '\0' || !std::isfinite(value)) return 0.0f;
  return static_cast<float>(value);
}

void PlaceFakeVrHands(VrHands& hands, Scene& scene, GameContext& context, const Camera& camera, float tiltDegrees) {
  const glm::vec3 f = camera.Forward();
  const glm::vec3 r = camera.Right();
  const glm::vec3 u = glm::cross(r, f);
  context.vr.vr_active = true;
  context.vr.vr_head_position = camera.position;
  context.vr.vr_head_forward = f;

  // The grip's +Z points back and down toward the player; its X stays the camera's right.
  const glm::vec3 n = -glm::normalize(0.94f * u + 0.34f * f);
  // The columns are X, Y = Z cross X, and Z, a right-handed basis that quat_cast can turn into a
  // rotation.
  const glm::quat q = glm::quat_cast(glm::mat3(r, glm::cross(n, r), n));
  const float tilt = glm::radians(tiltDegrees);
  for (int i = 0; i < 2; ++i) {
    const float side = i == 0 ? -0.15f : 0.15f;
    VrHandState& hand = context.vr.vr_hands[i];
    hand.active = true;
    hand.position = camera.position - 0.25f * u + 0.45f * f + side * r;
    hand.aim_position = hand.position + 0.05f * f;
    // 0 degrees aims along the view, 90 along the camera's up.
    hand.aim_forward = glm::normalize(std::cos(tilt) * f + std::sin(tilt) * u);
    hand.forward = q * glm::vec3(0.0f, 0.0f, -1.0f);
    hand.up = q * glm::vec3(0.0f, 1.0f, 0.0f);
    if (scene.registry.Valid(hands.hands[i]))
      scene.registry.Patch<Transform>(hands.hands[i], [&](Transform& t) {
        t.position = hand.position;
        t.rotation = q;
      });
  }
}

}  // namespace qs
