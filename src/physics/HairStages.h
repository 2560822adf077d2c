// The hair simulation's compute stages: the buffer slots they share, their constant block, and
// their CPU implementations, one C++ function per stage name. A GPU back end runs stages of the
// same names over the same slots and layouts.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <glm/mat4x4.hpp>
#include <glm/vec4.hpp>

namespace qs::hair {

// Buffer slots, every element 16 bytes unless said otherwise.
enum Slot : uint32_t {
  kPositions,       // simulated points: world xyz, inverse mass
  kPrevious,        // their positions before the substep
  kVelocities,      // xyz
  kRest,            // rest position (hair space) xyz, strand fraction
  kInfo,            // rest length to the point before, rest length from the root, material, bend compliance
  kRestTurn,        // rest direction of the segment ending at the point
  kRestTurnQ,       // rest turn (quaternion x, y, z, w) from the segment before the point to the one after
  kPlanes,          // collision plane (n, d; n.x + d >= 0 outside; d infinite: none)
  kGrid,            // velocity grid cells: velocity sum (normalised: mean), weight
  kSimStrands,      // start, end (exclusive), material, 0
  kMaterials,       // HairStageMaterial records
  kRenderStrands,   // start, end (exclusive), simulated strand, 0
  kRenderRest,      // rest position of each drawn point (hair space)
  kRenderPositions, // drawn points, hair space, three floats each (12 bytes)
  kSkinned,         // where each simulated point's rest pose is in the world now
  kContacts,        // two per simulated point: the nearest surface's normal (w 1: found) and point
  kTurnWorld,       // kRestTurnQ turned into the world by the frame (refreshed every update)
  kGridVelocity,    // the grid's velocity at each simulated point at the start of the update (w: weight)
  kSlotCount
};

// The material as the stages read it (16 vec4).
struct HairStageMaterial {
  glm::vec4 gravity;      // gradient: min, max, min fraction, max fraction
  glm::vec4 radius;       // gradient
  glm::vec4 influence;    // world-transform influence gradient
  glm::vec4 gridFactor;   // grid velocity factor gradient
  glm::vec4 globalPose;   // gradient
  glm::vec4 skinPose;     // gradient
  glm::vec4 bendMultiplier;
  glm::vec4 compliance;   // stretch, bend, friction, linear damping
  glm::vec4 limits;       // max linear velocity, collision on (1/0), long-range attachments on (1/0), 0
  glm::vec4 unused[7];
};
static_assert(sizeof(HairStageMaterial) == 256, "16 vec4");

struct HairConstants {
  glm::mat4 frame;    // hair space to world
  glm::mat4 delta;    // this frame's move of the frame: new frame x inverse(old)
  glm::mat4 toHair;   // world to hair space
  glm::vec4 rotation; // of the frame (quaternion x, y, z, w)
  glm::vec4 gravity;  // xyz, w: the substep in seconds
  glm::vec4 gridMin;  // xyz
  glm::vec4 gridCell; // xyz
  glm::uvec4 gridSize;  // xyz, w: simulated point count
  glm::uvec4 counts;    // simulated strands, drawn points, drawn strands, 0
};
static_assert(sizeof(HairConstants) == 288, "the constant block layout is shared with the GPU stages");

// What a stage sees: the bound buffers' contents and the constants.
struct HairBindings {
  std::array<void*, kSlotCount> slots{};
  const HairConstants* constants = nullptr;
  template <typename T>
  T* At(Slot slot) const {
    return static_cast<T*>(slots[slot]);
  }
};

// A stage's CPU implementation: the work of the threads begin .. end - 1, in order.
using StageFn = void (*)(const HairBindings& bindings, uint32_t begin, uint32_t end);

struct StageEntry {
  const char* name;
  StageFn fn;
  // What one thread stands for: a simulated point, a simulated strand, a grid cell or a drawn strand.
  const char* threads;
};

// The 15 stages sorted by name.
const std::array<StageEntry, 15>& Stages();
// The stage of that name, or null.
const StageEntry* FindStage(const std::string& name);

}  // namespace qs::hair
