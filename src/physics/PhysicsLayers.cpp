// The layer table and its filters; the group and mask are derived from the same filters so the
// broad phase can never disagree with them.
#include "physics/PhysicsLayers.h"

namespace qs {

uint32_t BroadPhaseLayerOf(ObjectLayer layer) { return layer == kLayerStatic ? 0u : 1u; }

const char* BroadPhaseLayerName(uint32_t broadPhaseLayer) {
  return broadPhaseLayer == 0 ? "Static" : "Moving";
}

bool ObjectMeetsBroadPhase(ObjectLayer layer, uint32_t broadPhaseLayer) {
  if (layer == kLayerNothing) return false;
  if (layer == kLayerMoving) return true;
  return broadPhaseLayer == 1;  // static meets only moving
}

bool ObjectLayersCollide(ObjectLayer a, ObjectLayer b) {
  if (a == kLayerNothing || b == kLayerNothing) return false;
  if (a != kLayerMoving && b != kLayerMoving) return false;  // two static bodies
  return ObjectMeetsBroadPhase(a, BroadPhaseLayerOf(b)) && ObjectMeetsBroadPhase(b, BroadPhaseLayerOf(a));
}

int CollisionGroupOf(ObjectLayer layer) { return layer < kObjectLayerCount ? 1 << layer : 0; }

int CollisionMaskOf(ObjectLayer layer) {
  int mask = 0;
  for (ObjectLayer other = 0; other < kObjectLayerCount; ++other) {
    if (ObjectLayersCollide(layer, other)) mask |= CollisionGroupOf(other);
  }
  return mask;
}

}  // namespace qs
