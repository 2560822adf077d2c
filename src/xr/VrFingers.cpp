// Finger curls, the holding pose and the aim hand (see VrHands.h).
#include <algorithm>
#include <cmath>

#include "app/core/GameContext.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "xr/HeldItems.h"
#include "xr/VrHands.h"

namespace qs {

namespace {

// Holding pose per finger and joint, degrees.
constexpr float kHoldAngles[kFingerCount][3] = {{0, 70, 26}, {10, 85, 0}, {10, 75, 5}, {5, 30, 60}, {25, 8, 8}};
// What a pulled trigger adds to the holding index finger, times its curl.
constexpr float kTriggerExtra[3] = {4, 10, 8};

// Both glove joints and the thumb's two poses use this turn about local X, and a positive angle
// swings +Y toward +Z.
glm::quat RotX(float degrees) { return glm::angleAxis(glm::radians(degrees), glm::vec3(1.0f, 0.0f, 0.0f)); }

// An entity without a mesh renderer is left as it is, so callers need not check for one.
void SetVisible(Registry& registry, Entity e, bool visible) {
  if (MeshRenderer* renderer = registry.TryGet<MeshRenderer>(e)) renderer->visible = visible;
}

}  // namespace

// Builds a frame with +Y along the finger and +Z toward the side it bends to, so a positive RotX
// curls it. The table is for the right hand, and the left mirrors by negating x before the frame
// is built, because a rotation can't hold a reflection.
Transform FingerBaseTransform(int hand, int finger, bool holding) {
  const float s = hand == 1 ? 1.0f : -1.0f;
  const FingerSpec& row = kFingerTable[finger];
  const glm::vec3 d = glm::normalize(glm::vec3(s * row.direction.x, row.direction.y, row.direction.z));
  glm::vec3 r(0.0f, 0.0f, 1.0f);
  if (finger == kThumb) r = holding ? glm::vec3(-0.95f * s, 0.0f, 0.3f) : glm::vec3(-0.25f * s, 0.0f, 0.97f);
  // Takes out the part of r that lies along d, so the two axes are perpendicular. With X as
  // cross(d, o), the three columns form a right-handed rotation, which quat_cast needs.
  const glm::vec3 o = glm::normalize(r - d * glm::dot(d, r));
  const glm::quat local = glm::quat_cast(glm::mat3(glm::cross(d, o), d, o));
  const glm::quat grip = GripRotation(s);
  Transform t;
  // The palm mesh has kPalmOffset and the grip rotation baked into its vertices while the hand
  // entity has neither, so the finger base must apply both itself to stay on the palm.
  t.position = grip * glm::vec3(s * row.base.x, row.base.y + kPalmOffset.y, row.base.z + kPalmOffset.z);
  t.rotation = grip * local;
  return t;
}

// An entry whose entity has been destroyed is skipped, and so is a hidden item, so neither puts
// the hand into the holding pose.
bool HandHoldsItem(const Registry& registry, const HeldItems& held, int hand) {
  for (const HeldItem& item : held.items) {
    if (item.hand != hand || !registry.Valid(item.item)) continue;
    const MeshRenderer* renderer = registry.TryGet<MeshRenderer>(item.item);
    if (renderer && renderer->visible) return true;
  }
  return false;
}

void UpdateVrFingers(VrHands& hands, Scene& scene, const HeldItems& held, int h, const FingerInput& input,
                     double now, bool climbingAllowed) {
  Registry& registry = scene.registry;
  const Entity hand = hands.hands[h];
  if (!registry.Valid(hand)) return;
  const MeshRenderer* palm = registry.TryGet<MeshRenderer>(hand);
  // Besides lost tracking, the vr_hidden flag on the hand entity's own renderer hides the whole
  // hand, fingers and model parts included.
  const bool shown = input.valid && !(palm && palm->vr_hidden);
  SetVisible(registry, hand, shown);

  // The clamp keeps a clock that steps back from reversing the easing and limits a long pause.
  // last_update starts at 0, so the first step normally counts as 0.1 s.
  const float dt = static_cast<float>(std::clamp(now - hands.last_update[h], 0.0, 0.1));
  hands.last_update[h] = now;
  // The share of the remaining distance covered this step: 1/90 s gives about 0.22, and 0.05 s or
  // more gives 1, which lands on the target without overshooting.
  const float a = std::min(20.0f * dt, 1.0f);

  // In finger table order: the trigger drives the index, the squeeze the next three, and the thumb
  // has only a button, so it switches between two fixed curls.
  float targets[kFingerCount] = {input.trigger, input.squeeze, input.squeeze, input.squeeze, input.button ? 0.85f : 0.3f};
  // A relaxed hand keeps this much curl even with nothing pressed. Climbing has to lower it as
  // well as the targets, or the fingers could not go flat.
  float least = 0.15f;
  if (climbingAllowed && (hands.climbing[h] || hands.touching[h])) {
    std::fill(std::begin(targets), std::end(targets), 0.0f);
    least = 0.0f;
  }
  float& blend = hands.holding_blend[h];
  blend += ((HandHoldsItem(registry, held, h) ? 1.0f : 0.0f) - blend) * a;
  const bool model = registry.Valid(hands.models[h].root);

  float angles[kFingerCount * 3];
  for (int i = 0; i < kFingerCount; ++i) {
    float& curl = hands.curls[h][i];
    curl += (std::max(least, targets[i]) - curl) * a;
    for (int j = 0; j < 3; ++j) {
      // Index 0 is the index finger, whose curl was eased a few lines above, so the trigger still
      // moves that finger while an item is held.
      const float extra = i == 0 ? kTriggerExtra[j] * hands.curls[h][0] : 0.0f;
      // Mixes the free curl with the holding pose. For the index finger's second joint at curl 1,
      // the free angle is 95 and the held one 70 + 10 = 80 degrees, so a blend of 0.5 gives 87.5.
      const float angle = kFingerTable[i].curl[j] * curl * (1.0f - blend) + (extra + kHoldAngles[i][j]) * blend;
      angles[3 * i + j] = angle;
      const Entity joint = hands.joints[h][i][j];
      // The angle is stored before this check because a model hand needs all fifteen, even where a
      // glove joint is gone.
      if (!registry.Valid(joint)) continue;
      registry.Patch<Transform>(joint, [&](Transform& t) {
        // The outer joints only rotate. Their positions, one segment length up the parent, were
        // set when the hand was made and must be kept.
        if (j > 0) {
          t.rotation = RotX(angle);
          return;
        }
        const Transform base = FingerBaseTransform(h, i, false);
        t.position = base.position;
        t.rotation = base.rotation * RotX(angle);
        // The thumb's base frame itself differs between the open and the holding pose, so mixing
        // angles is not enough. The two complete rotations are blended instead, replacing the one
        // set just above.
        if (i == kThumb && blend > 0.0f) {
          const Transform holding = FingerBaseTransform(h, i, true);
          // glm's slerp takes the shorter way round and mixes plainly when the two all but agree.
          t.rotation = glm::slerp(base.rotation * RotX(kFingerTable[i].curl[0] * curl),
                                  holding.rotation * RotX(extra + kHoldAngles[i][0]), blend);
        }
      });
      SetVisible(registry, joint, shown && !model);
    }
  }
  if (model) {
    // The hand entity's own mesh is the glove's palm, shown further up. It must go off again here,
    // or it would be drawn together with the model.
    SetVisible(registry, hand, false);
    PoseModelHand(hands, scene, h, angles, shown);
  }
}

void PoseModelHand(VrHands& hands, Scene& scene, int h, const float angles[kFingerCount * 3], bool shown) {
  Registry& registry = scene.registry;
  VrHandModel& model = hands.models[h];
  for (int i = 0; i < kFingerCount; ++i) {
    for (int j = 0; j < 3; ++j) {
      const Entity bone = model.joints[i][j];
      if (!registry.Valid(bone)) continue;
      const int slot = 3 * i + j;
      registry.Patch<Transform>(bone, [&](Transform& t) {
        // Starts from the loaded rest rotation each time, so bends don't add up over frames. The
        // bend is multiplied on the right because the axis is given in the bone's own frame.
        t.rotation = model.rest[slot] * glm::angleAxis(glm::radians(angles[slot]), model.axes[slot]);
      });
    }
  }
  for (Entity part : model.parts) {
    if (!registry.Valid(part)) continue;
    if (MeshRenderer* renderer = registry.TryGet<MeshRenderer>(part)) renderer->visible = shown && !renderer->vr_hidden;
  }
}

void UpdateVrAimHand(VrHands& hands, const Registry& registry, const HeldItems& held, GameContext& context,
                     float leftTrigger, float rightTrigger) {
  const float triggers[2] = {leftTrigger, rightTrigger};
  bool holding[2];
  for (int h = 0; h < 2; ++h) {
    holding[h] = HandHoldsItem(registry, held, h);
    context.vr.vr_hands[h].holding = holding[h];
    const bool pressed = triggers[h] > 0.5f;
    // Only the moment of pressing counts, and only for a hand with an item. If both triggers pass
    // 0.5 in the same frame, the right hand wins, being handled last.
    if (pressed && !hands.trigger_pressed[h] && holding[h]) context.vr.vr_aim_hand = h;
    // Stored for empty hands too, so a trigger already held down when an item is picked up does
    // not count as a new press.
    hands.trigger_pressed[h] = pressed;
  }
  // A single holding hand overrides any press, and with both hands empty the aim returns to the
  // right. With both full, neither branch runs and the last press stands.
  if (holding[0] != holding[1]) context.vr.vr_aim_hand = holding[0] ? 0 : 1;
  else if (!holding[0]) context.vr.vr_aim_hand = 1;
}

}  // namespace qs
