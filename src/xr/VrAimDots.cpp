// The aim dots: a small glowing sphere where each hand's aim ray meets the world (see VrHands.h).
#include <algorithm>

#include "app/core/GameContext.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "xr/HeldItems.h"
#include "xr/VrHands.h"

namespace qs {

// Places each hand's dot where its aim ray ends, or hides it. Every update starts from hidden, and
// a dot shows again only after the hand has passed all the conditions and its position and scale
// are set.
void UpdateVrAimDots(VrHands& hands, Scene& scene, const HeldItems& held, const GameContext& context,
                     const AimDotFrame& frame) {
  Registry& registry = scene.registry;
  for (int i = 0; i < 2; ++i) {
    const Entity dot = hands.aim_dots[i];
    if (!registry.Valid(dot)) continue;
    MeshRenderer* renderer = registry.TryGet<MeshRenderer>(dot);
    if (renderer) renderer->visible = false;

    const VrHandState& hand = context.vr.vr_hands[i];
    const bool holds = HandHoldsItem(registry, held, i);
    // A hand that holds an item is never blocked by climbing or by touching a climbable surface.
    const bool blocked = !holds && (hands.climbing[i] || (frame.climbing_allowed && hands.touching[i]));
    const bool aims = i == context.vr.vr_aim_hand || holds || frame.grapple_enabled;
    if (!context.vr.vr_active || !hand.active || !aims || blocked || frame.paused || frame.ui_cursor ||
        !frame.player_control || !frame.controls_on)
      continue;

    const glm::vec3 forward = hand.aim_forward;
    std::optional<float> hit;
    if (frame.ray) hit = frame.ray(hand.aim_position + 0.05f * forward, forward, 150.0f);
    // The ray starts 0.05 ahead of the aim point, so that is added back: a hit at 2 gives 2.05. A
    // miss puts the dot at 60.
    const float d = hit ? 0.05f + *hit : 60.0f;
    const glm::vec3 p = hand.aim_position + d * forward;
    // Scale grows with distance to keep the apparent size steady: 0.04 at 10 units, and no less
    // than 0.0012 close up.
    const float size = 0.004f * std::max(0.3f, glm::length(frame.camera - p));
    registry.Patch<Transform>(dot, [&](Transform& t) {
      t.position = p - 0.02f * forward;
      t.scale = glm::vec3(size);
    });
    if (renderer) renderer->visible = true;
  }
}

}  // namespace qs
