// Ropes and chains laid along a path: the builder that turns a rope's description
// (physics/PhysicsComponents.h) into a row of small dynamic links (capsules for a rope, rings for
// a chain) joined by cone joints, pinned at their ends and kept from stretching by reach joints
// back to the start. All of it is ordinary components: the physics world gives the links their
// bodies and makes the joints when it builds.
//
// Main thread only: it writes the scene.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <glm/vec3.hpp>

#include "physics/PhysicsComponents.h"
#include "scene/Registry.h"

namespace qs {

class Scene;
struct Mesh;

// The most links one rope is cut into; a longer path gets longer links.
inline constexpr size_t kMaxRopeLinks = 200;

// Cuts the path into equal links no longer than the segment (at most kMaxRopeLinks), makes an
// entity with a mesh and a capsule body for each ("<rope>.000" ..), their cone joints
// ("<rope>.joint000" ..), the pins ("<rope>.start", "<rope>.end") and, with a start pin, the reach
// joints ("<rope>.reach000" ..); puts a qs::Rope on the rope entity and logs
// "Rope %s: %zu %s of %.2f m (%.1f m), %zu joints". Returns the number of links; 0 after
// "Rope %s: its path has no length" (fewer than two points, no length or not finite numbers) or
// for a rope entity that isn't valid.
size_t BuildRope(Scene& scene, Entity rope, const RopeDesc& desc);

// A rope link: a capsule of radius r whose straight part runs from -s to s along Y.
std::shared_ptr<Mesh> MakeRopeLinkMesh(float r, float s);
// A chain ring: a tube of radius r round an oval in the XY plane, its straight sides at x = +-b
// and its length 2 (max(0, c - b) + b); turned a quarter about Y when `turned`.
std::shared_ptr<Mesh> MakeChainLinkMesh(float r, float b, float c, bool turned);

}  // namespace qs
