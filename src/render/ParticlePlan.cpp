/*
 * Hands out slots of a growing particle buffer, orders emitters for drawing, lists the dispatches
 * of a bitonic sort and packs fluid sub-steps into GPU records. Nothing is kept here between
 * calls: the caller owns the free list and capacity that the slot functions edit, and the others
 * return their plans by value. A draw plan's sorted total can go through OrderBufferPairs to get
 * the power of two that the doubling in BitonicSteps works up to.
 */
#include "render/ParticlePlan.h"

#include <algorithm>

#include "render/RenderComponents.h"

namespace qs {

// From an empty buffer, n = 100 grows the capacity to max(0, 4196) = 4196, returns slot 0 and
// frees slots 100 to 4195.
uint32_t AllocSlots(std::vector<SlotRange>& free, uint32_t& capacity, uint32_t n, uint32_t* grewFrom) {
  for (size_t i = 0; i < free.size(); ++i) {
    if (free[i].count < n) continue;
    // Copied out first, because the entry moves on by n and may be erased.
    const uint32_t first = free[i].first;
    free[i].first += n;
    free[i].count -= n;
    if (free[i].count == 0) free.erase(free.begin() + static_cast<std::ptrdiff_t>(i));
    return first;
  }
  const uint32_t old = capacity;
  const uint64_t grown = std::max<uint64_t>(uint64_t{2} * old, uint64_t{old} + n + 4096);
  capacity = static_cast<uint32_t>(std::min<uint64_t>(grown, UINT32_MAX));
  if (grewFrom != nullptr) *grewFrom = old;
  if (capacity > old + n) FreeSlots(free, {old + n, capacity - old - n});
  return old;
}

// With {0, 10} and {20, 10} free, returning {10, 10} extends the first to {0, 20}, then takes in
// the second for {0, 30}. The range must not overlap a free one; nothing here checks that.
void FreeSlots(std::vector<SlotRange>& free, SlotRange range) {
  if (range.count == 0) return;
  // Join with the free range that ends where this one starts, then with one starting where it ends.
  for (size_t i = 0; i < free.size(); ++i) {
    if (free[i].first + free[i].count != range.first) continue;
    free[i].count += range.count;
    const uint32_t end = free[i].first + free[i].count;
    for (size_t j = 0; j < free.size(); ++j) {
      if (j == i || free[j].first != end) continue;
      free[i].count += free[j].count;
      // This may shift entry i, so i is not used after it.
      free.erase(free.begin() + static_cast<std::ptrdiff_t>(j));
      break;
    }
    return;
  }
  for (SlotRange& r : free) {
    if (r.first != range.first + range.count) continue;
    r.first = range.first;
    r.count += range.count;
    return;
  }
  free.push_back(range);
}

ParticleDrawPlan PlanParticleDraws(std::vector<ParticleSortEntry>& entries) {
  // Stable, so emitters at equal distance keep the order they came in.
  std::stable_sort(entries.begin(), entries.end(), [](const ParticleSortEntry& a, const ParticleSortEntry& b) {
    const bool aAdd = a.emitter->additive, bAdd = b.emitter->additive;
    if (aAdd != bAdd) return !aAdd;
    return a.distance2 > b.distance2;
  });
  ParticleDrawPlan plan;
  for (const ParticleSortEntry& e : entries) {
    // Additive blending gives the same sum in any order, so those emitters need no sort job.
    if (e.emitter->additive || plan.jobs.size() >= kMaxSortJobs) {
      plan.draws.push_back({e.emitter, e.entity, e.first, e.capacity, false});
      continue;
    }
    // Sorted draws sit back to back in the order buffer: capacities 100 and 50 start at entries 0
    // and 100, with ranks 0 and 1, and leave a total of 150.
    plan.draws.push_back({e.emitter, e.entity, plan.sorted_total, e.capacity, true});
    plan.jobs.emplace_back(e.first, e.capacity, plan.sorted_total, static_cast<uint32_t>(plan.jobs.size()));
    plan.sorted_total += e.capacity;
    plan.largest_sorted = std::max(plan.largest_sorted, e.capacity);
  }
  return plan;
}

uint32_t OrderBufferPairs(uint32_t sortedTotal) {
  uint32_t n = 1024;
  while (n < sortedTotal) n *= 2;
  return n;
}

// For 4096 pairs the steps are {0,0,0}, {1,2048,1024}, {2,2048,0}, {1,4096,2048}, {1,4096,1024},
// {2,4096,0}. Distances below 1024 get no step of their own; one mode 2 step closes each k.
std::vector<SortStep> BitonicSteps(uint32_t pairs) {
  std::vector<SortStep> steps{{0, 0, 0}};
  for (uint32_t k = 2048; k <= pairs; k *= 2) {
    for (uint32_t j = k / 2; j >= 1024; j /= 2) steps.push_back({1, k, j});
    steps.push_back({2, k, 0});
  }
  return steps;
}

FluidFrame BuildFluidFrame(const std::vector<FluidJob>& jobs, glm::vec3 gravity) {
  FluidFrame frame;
  std::vector<GpuFluid> built;
  std::vector<uint8_t> last;
  uint32_t grid = 0, state = 0;
  for (size_t k = 0; k < jobs.size(); ++k) {
    const FluidJob& job = jobs[k];
    const ParticleEmitter& emitter = *job.emitter;
    float step = 0.0f;
    const int32_t count = FluidSubsteps(job.seconds, emitter.max_substeps, step);
    const FluidShapeRefs refs = PackFluidShapes(emitter, static_cast<uint32_t>(k), frame.shapes);
    std::vector<Entity> colliders;
    if (emitter.fluid_collide) {
      const size_t packed = std::min<size_t>(emitter.fluid_colliders.size(), kFluidMaxColliders);
      for (size_t c = 0; c < packed; ++c) colliders.push_back(emitter.fluid_colliders[c].entity);
    }
    // Pushed even when the fluid ignores colliders, so index k means the same fluid here as in
    // frame.fluids.
    frame.colliders.push_back(std::move(colliders));
    const int32_t iterations = std::clamp(emitter.iterations, 1, 10);
    for (int32_t i = 0; i < count; ++i) {
      GpuFluid record = MakeGpuFluid(emitter, job.matrix, job.first, job.slots, grid, state, step, gravity, refs);
      // The record index counts in build order for now; it is remapped once the upload order is
      // known.
      frame.dispatches.push_back({static_cast<uint32_t>(built.size()), job.slots, record.range.z, iterations,
                                  i == count - 1});
      built.push_back(record);
      last.push_back(i == count - 1);
    }
    frame.fluids.push_back(job.entity);
    // Moved on after the sub-step loop, so all sub-steps of one fluid share its grid and state
    // space.
    grid += FluidGridWords(job.slots);
    state += kFluidStateVec4s * job.slots;
  }
  // The last sub-steps go first: fluid k's pushes collect in record k, which is read back.
  std::vector<uint32_t> position(built.size());
  // Fluids A and B with 2 and 3 sub-steps are built as A0 A1 B0 B1 B2 and uploaded as A1 B2 A0 B0
  // B1. Dispatches still run in build order, through records 2, 0, 3, 4, 1. Record k belongs to
  // fluid k as long as each job yields at least one sub-step.
  uint32_t next = 0;
  for (size_t i = 0; i < built.size(); ++i)
    if (last[i]) position[i] = next++;
  for (size_t i = 0; i < built.size(); ++i)
    if (!last[i]) position[i] = next++;
  frame.records.resize(built.size());
  for (size_t i = 0; i < built.size(); ++i) frame.records[position[i]] = built[i];
  for (FluidDispatch& d : frame.dispatches) d.record = position[d.record];
  frame.state_vec4s = state;
  frame.grid_words = grid;
  return frame;
}

}  // namespace qs
