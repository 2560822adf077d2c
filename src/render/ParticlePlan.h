// The CPU bookkeeping of the GPU particles and fluids that needs no OpenGL: the particle buffer's
// slot ranges, the emitters' draw order and sort jobs, the bitonic sort's dispatches, and one
// frame's fluid records in upload order. Main thread.
#pragma once

#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/Fluids.h"

namespace qs {

struct ParticleEmitter;

// A run of particle slots.
struct SlotRange {
  uint32_t first = 0;
  uint32_t count = 0;
};

// First fit over the free ranges in list order. When none fits, the buffer grows to
// max(2 x capacity, capacity + n + 4096), the slots from the old end are returned and the rest of
// the new space becomes free; grewFrom then holds the old capacity (else it is left alone).
uint32_t AllocSlots(std::vector<SlotRange>& free, uint32_t& capacity, uint32_t n, uint32_t* grewFrom = nullptr);
// Returns a range to the free list, joined with the free ranges it touches, so rings re-made at a
// new size reuse their old space instead of growing the buffer.
void FreeSlots(std::vector<SlotRange>& free, SlotRange range);

// An emitter simulated this frame, as the draw order sees it.
struct ParticleSortEntry {
  ParticleEmitter* emitter = nullptr;
  uint32_t entity = 0;
  uint32_t first = 0;     // ring's first slot
  uint32_t capacity = 0;  // the ring's slots drawn and sorted: those ever born into
  float distance2 = 0.0f;  // squared distance from the camera
};
// One emitter's draw: first is a slot, or an entry of the order buffer when sorted.
struct ParticleDrawEntry {
  ParticleEmitter* emitter = nullptr;
  uint32_t entity = 0;
  uint32_t first = 0;
  uint32_t count = 0;
  bool sorted = false;
};
inline constexpr uint32_t kMaxSortJobs = 4096;
struct ParticleDrawPlan {
  std::vector<ParticleDrawEntry> draws;
  std::vector<glm::uvec4> jobs;  // first slot, capacity, order offset, rank
  uint32_t sorted_total = 0;     // order-buffer pairs the jobs fill
  uint32_t largest_sorted = 0;   // largest sorted capacity
};
// Blended emitters first and additive ones after, each group far to near; blended emitters are
// sorted per particle while fewer than 4096 jobs exist, the rest drawn unsorted. Reorders entries.
ParticleDrawPlan PlanParticleDraws(std::vector<ParticleSortEntry>& entries);
// Pairs of the order buffer for a sorted total: the power of two at or above it, at least 1024.
uint32_t OrderBufferPairs(uint32_t sortedTotal);

// One dispatch of particle_sort.comp.
struct SortStep {
  int32_t mode = 0;
  uint32_t k = 0;
  uint32_t j = 0;
};
std::vector<SortStep> BitonicSteps(uint32_t pairs);

// One fluid emitter that steps this frame.
struct FluidJob {
  uint32_t entity = 0;
  ParticleEmitter* emitter = nullptr;
  glm::mat4 matrix{1.0f};  // the container's transform
  uint32_t first = 0;
  uint32_t slots = 0;
  float seconds = 0.0f;
};
// One sub-step to dispatch: its record's uploaded position.
struct FluidDispatch {
  uint32_t record = 0;
  uint32_t slots = 0;
  uint32_t table = 0;  // hash table size T
  int32_t iterations = 1;
  bool last = false;  // the fluid's last sub-step: the one read back
};
struct FluidFrame {
  std::vector<GpuFluid> records;  // in upload order: every fluid's last sub-step first, in fluid order
  std::vector<FluidDispatch> dispatches;  // in build order
  std::vector<glm::vec4> shapes;
  std::vector<uint32_t> fluids;  // the fluids' entities, in order
  std::vector<std::vector<Entity>> colliders;  // per fluid, the entities of its packed colliders
  uint32_t state_vec4s = 0;
  uint32_t grid_words = 0;
};
// Packs a frame's fluids: sub-steps, shapes and one record a sub-step, laid out one fluid after the
// other in the state and grid buffers.
FluidFrame BuildFluidFrame(const std::vector<FluidJob>& jobs, glm::vec3 gravity);

}  // namespace qs
