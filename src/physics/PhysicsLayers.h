// What collides with what: the three object layers, the two broad-phase layers and the filters
// between them, with the collision group and mask that carry them into the physics library.
#pragma once

#include <cstdint>

namespace qs {

using ObjectLayer = uint16_t;

inline constexpr ObjectLayer kLayerStatic = 0;   // static bodies and static triggers
inline constexpr ObjectLayer kLayerMoving = 1;   // dynamic and kinematic bodies, moving triggers
inline constexpr ObjectLayer kLayerNothing = 2;  // collides with nothing (bodies hanging on bones)
inline constexpr uint32_t kObjectLayerCount = 3;
inline constexpr uint32_t kBroadPhaseLayerCount = 2;

// The broad-phase layer of an object layer: 0 for layer 0, else 1.
uint32_t BroadPhaseLayerOf(ObjectLayer layer);
// "Static" for broad-phase layer 0, "Moving" otherwise.
const char* BroadPhaseLayerName(uint32_t broadPhaseLayer);
// Whether bodies of the object layer may meet those of the broad-phase layer.
bool ObjectMeetsBroadPhase(ObjectLayer layer, uint32_t broadPhaseLayer);
// Whether two object layers collide: never with layer 2, never two static layers.
bool ObjectLayersCollide(ObjectLayer a, ObjectLayer b);

// The collision group (one bit per layer) and the mask of the layers it collides with.
int CollisionGroupOf(ObjectLayer layer);
int CollisionMaskOf(ObjectLayer layer);

}  // namespace qs
