// The particle buffer's slot ranges, the emitters' draw order and sort jobs, the sort's dispatches
// and one frame's fluid records, all without a GPU.
#include "render/ParticlePlan.h"
#include "render/RenderComponents.h"

#include <gtest/gtest.h>

#include <array>

namespace qs {
namespace {

// Being in the unnamed namespace, this operator isn't found by argument-dependent lookup from
// inside gtest's templates. That is why the tests write EXPECT_TRUE(a == b) and not EXPECT_EQ for
// ranges.
bool operator==(const SlotRange& a, const SlotRange& b) { return a.first == b.first && a.count == b.count; }

// Follows one buffer through a first growth, two fits and a second growth; each step depends on
// the free list the one before it left.
TEST(ParticleSlots, AnEmptyBufferGrowsAndTheRestBecomesFree) {
  std::vector<SlotRange> free;
  // 99 is a marker: AllocSlots writes the old capacity here when it grows and leaves the value
  // alone when the request fits.
  uint32_t capacity = 0, grewFrom = 99;
  EXPECT_EQ(AllocSlots(free, capacity, 100, &grewFrom), 0u);
  // The 100 slots asked for plus 4096 spare ones.
  EXPECT_EQ(capacity, 4196u);
  EXPECT_EQ(grewFrom, 0u);
  ASSERT_EQ(free.size(), 1u);
  EXPECT_TRUE(free[0] == (SlotRange{100, 4096}));

  // First fit from the front of the first range large enough.
  grewFrom = 99;
  EXPECT_EQ(AllocSlots(free, capacity, 4000, &grewFrom), 100u);
  EXPECT_EQ(grewFrom, 99u) << "fitted: no growth";
  // 100 + 4000 = 4100, and the 96 slots from there to 4196 are taken exactly, so no empty range
  // may stay in the list.
  EXPECT_EQ(AllocSlots(free, capacity, 96, &grewFrom), 4100u);
  EXPECT_TRUE(free.empty()) << "a used-up range is dropped";
  // Nothing fits: double the buffer, the new space past the request is free.
  EXPECT_EQ(AllocSlots(free, capacity, 10, &grewFrom), 4196u);
  EXPECT_EQ(grewFrom, 4196u);
  EXPECT_EQ(capacity, 8392u);
  ASSERT_EQ(free.size(), 1u);
  // The request takes 4196 to 4205 of the new space, which leaves 4186 slots.
  EXPECT_TRUE(free[0] == (SlotRange{4206, 8392 - 4206}));
}

// Resizing must reuse space, or an emitter whose maximum is animated would grow the shared buffer
// without end.
TEST(ParticleSlots, FreedNeighboursJoinSoResizedRingsDoNotGrowTheBuffer) {
  std::vector<SlotRange> free;
  uint32_t capacity = 0;
  // An emitter whose maximum keeps changing re-makes its ring every frame.
  uint32_t size = 100;
  uint32_t first = AllocSlots(free, capacity, size);
  const uint32_t start = capacity;
  for (uint32_t wanted : {200u, 150u, 300u, 120u, 400u, 100u, 1000u, 64u}) {
    // Freeing before allocating lets the old ring join the free space behind it. The whole buffer
    // is then one range from slot 0, and first fit hands out slot 0 again for every size in the
    // list.
    FreeSlots(free, {first, size});
    first = AllocSlots(free, capacity, wanted);
    size = wanted;
  }
  EXPECT_EQ(capacity, start) << "the buffer never grew";
  ASSERT_EQ(free.size(), 1u);
  EXPECT_TRUE(free[0] == (SlotRange{64, start - 64}));

  // Ranges freed apart stay apart until the one between them comes back.
  std::vector<SlotRange> list{{0, 10}, {20, 10}};
  // Slots 10 to 19 touch both neighbours, so three ranges become one.
  FreeSlots(list, {10, 10});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_TRUE(list[0] == (SlotRange{0, 30}));
  FreeSlots(list, {40, 5});
  // 35 to 39 borders the range at 40 but not the one ending at 30; the gap from 30 to 34 keeps two
  // ranges in the list.
  FreeSlots(list, {35, 5});
  ASSERT_EQ(list.size(), 2u);
  EXPECT_TRUE(list[1] == (SlotRange{35, 10})) << "joined to the range after it";
}

// Each entry gives the emitter, its entity, the first slot and size of its ring, and its distance.
// The blended ones go 4 (400) before 2 (4), then the additive ones 3 (900) before 1 (1), whatever
// order they came in.
TEST(ParticleDraws, AdditiveEmittersDrawAfterBlendedOnesAndBlendedOnesAreSortedFarToNear) {
  ParticleEmitter additiveNear, additiveFar, blendedNear, blendedFar;
  additiveNear.additive = additiveFar.additive = true;
  blendedNear.additive = blendedFar.additive = false;
  std::vector<ParticleSortEntry> entries{{&additiveNear, 1, 0, 10, 1.0f},
                                         {&blendedNear, 2, 10, 100, 4.0f},
                                         {&additiveFar, 3, 110, 20, 900.0f},
                                         {&blendedFar, 4, 130, 50, 400.0f}};
  const ParticleDrawPlan plan = PlanParticleDraws(entries);
  ASSERT_EQ(plan.draws.size(), 4u);
  const uint32_t order[4] = {4, 2, 3, 1};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(plan.draws[i].entity, order[i]) << i;
  EXPECT_TRUE(plan.draws[0].sorted && plan.draws[1].sorted);
  EXPECT_FALSE(plan.draws[2].sorted || plan.draws[3].sorted);
  EXPECT_EQ(plan.draws[0].first, 0u) << "a sorted draw starts at its order offset";
  // The farther blended emitter's 50 slots come first in the order buffer, so this draw begins
  // behind them.
  EXPECT_EQ(plan.draws[1].first, 50u);
  EXPECT_EQ(plan.draws[2].first, 110u) << "an unsorted draw starts at its ring";
  ASSERT_EQ(plan.jobs.size(), 2u);
  // A job is laid out as the keys shader reads it: first slot, capacity, offset in the order
  // buffer, rank.
  EXPECT_EQ(plan.jobs[0], glm::uvec4(130, 50, 0, 0));
  EXPECT_EQ(plan.jobs[1], glm::uvec4(10, 100, 50, 1));
  // 50 + 100; additive rings take no room in the order buffer.
  EXPECT_EQ(plan.sorted_total, 150u);
  EXPECT_EQ(plan.largest_sorted, 100u);
}

// The distance falls as i rises, so the draws keep the order of the entries and the two nearest
// emitters are the ones left without a job.
TEST(ParticleDraws, BeyondTheSortJobLimitBlendedEmittersDrawUnsorted) {
  // Sized up front because the entries keep pointers to the elements; growing the vector in the
  // loop would leave them dangling.
  std::vector<ParticleEmitter> emitters(kMaxSortJobs + 2);
  std::vector<ParticleSortEntry> entries;
  for (uint32_t i = 0; i < emitters.size(); ++i) {
    emitters[i].additive = false;
    entries.push_back({&emitters[i], i, i * 2, 2, static_cast<float>(emitters.size() - i)});
  }
  const ParticleDrawPlan plan = PlanParticleDraws(entries);
  EXPECT_EQ(plan.jobs.size(), kMaxSortJobs);
  EXPECT_TRUE(plan.draws[kMaxSortJobs - 1].sorted);
  EXPECT_FALSE(plan.draws[kMaxSortJobs].sorted);
  EXPECT_FALSE(plan.draws[kMaxSortJobs + 1].sorted);
  EXPECT_EQ(plan.draws[kMaxSortJobs].first, kMaxSortJobs * 2) << "its own ring";
}

// The buffer is rounded up to a power of two, with 1024 as the least, even for no particles at
// all. The steps are mode, k and j, and for 4096 they must match the passes that Sort in the
// compute tests issues by hand.
TEST(ParticleSort, TheOrderBufferAndItsDispatches) {
  EXPECT_EQ(OrderBufferPairs(0), 1024u);
  EXPECT_EQ(OrderBufferPairs(1024), 1024u);
  EXPECT_EQ(OrderBufferPairs(1025), 2048u);
  EXPECT_EQ(OrderBufferPairs(3000), 4096u);
  const std::vector<SortStep> steps = BitonicSteps(4096);
  const std::vector<std::array<uint32_t, 3>> expected = {
      {0, 0, 0}, {1, 2048, 1024}, {2, 2048, 0}, {1, 4096, 2048}, {1, 4096, 1024}, {2, 4096, 0}};
  ASSERT_EQ(steps.size(), expected.size());
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(static_cast<uint32_t>(steps[i].mode), expected[i][0]) << i;
    EXPECT_EQ(steps[i].k, expected[i][1]) << i;
    EXPECT_EQ(steps[i].j, expected[i][2]) << i;
  }
  EXPECT_EQ(BitonicSteps(1024).size(), 1u) << "one block sorts itself";
}

// Records and dispatches have different orders. The records hold the two last sub-steps at 0 and 1
// and the rest behind them, while the dispatches run each fluid in time order: records 2, 3, 4, 0
// for the first and 5, 1 for the second.
TEST(FluidFrames, TwoFluidsLieOneAfterTheOtherAndEachLastSubStepIsUploadedFirst) {
  ParticleEmitter small, large;
  small.fluid = large.fluid = true;
  small.fluid_collide = large.fluid_collide = true;  // a fluid that collides names its pushes record
  small.max_substeps = 4;
  large.max_substeps = 2;
  // 0.05 s over 4 sub-steps is 0.0125 s, and 0.02 s over 2 is 0.01 s, so both fluids use their
  // full max_substeps.
  std::vector<FluidJob> jobs{{7, &small, glm::mat4(1.0f), 100, 10, 0.05f}, {9, &large, glm::mat4(1.0f), 500, 600, 0.02f}};
  const FluidFrame frame = BuildFluidFrame(jobs, {0, -9.81f, 0});
  ASSERT_EQ(frame.records.size(), 6u) << "4 sub-steps of 0.0125 s, then 2 of 0.01 s";
  ASSERT_EQ(frame.dispatches.size(), 6u);
  EXPECT_EQ(frame.fluids, (std::vector<uint32_t>{7, 9}));

  // 10 slots: a 1024-cell table, 2 x 1024 + 1 + 10 grid words; the second fluid starts after them.
  const GpuFluid& first = frame.records[0];
  const GpuFluid& second = frame.records[1];
  EXPECT_EQ(first.range, glm::uvec4(100, 10, 1024, 0));
  EXPECT_EQ(first.offs.x, 0u);
  EXPECT_EQ(second.range, glm::uvec4(500, 600, 2048, 2 * 1024 + 1 + 10));
  EXPECT_EQ(second.offs.x, 4u * 10u) << "4 n vec4s of state";
  // 2059 + 4697 = 6756 words: sub-steps of one fluid share its grid, so each fluid counts once and
  // not once per sub-step.
  EXPECT_EQ(frame.grid_words, (2 * 1024 + 1 + 10) + (2 * 2048 + 1 + 600));
  EXPECT_EQ(frame.state_vec4s, 4u * 610u);

  // Every sub-step pushes into its fluid's read-back record, and only the last is read back.
  int lastCount = 0;
  for (size_t i = 0; i < frame.dispatches.size(); ++i) {
    const FluidDispatch& d = frame.dispatches[i];
    // Look the record up through the dispatch; index i would give another sub-step's record.
    const GpuFluid& r = frame.records[d.record];
    const bool firstFluid = i < 4;
    EXPECT_EQ(r.shapes.w, firstFluid ? 0u : 1u) << i;
    EXPECT_FLOAT_EQ(r.sim.z, firstFluid ? 0.0125f : 0.01f) << i;
    EXPECT_EQ(d.last, i == 3 || i == 5) << i;
    if (d.last) {
      ++lastCount;
      EXPECT_EQ(d.record, firstFluid ? 0u : 1u) << "the last sub-step sits at its fluid's index";
    }
    EXPECT_EQ(d.table, r.range.z);
    EXPECT_EQ(d.slots, r.range.y);
  }
  EXPECT_EQ(lastCount, 2);
  EXPECT_EQ(frame.dispatches[0].record, 2u) << "the other sub-steps follow in build order";
  EXPECT_EQ(frame.dispatches[4].record, 5u);
}

// Iterations are held to 1 to 10, so 40 becomes 10 and 0 becomes 1. Of 70 colliders the first 64
// are kept in their order, which makes entity 63 the last.
TEST(FluidFrames, TheIterationsAreClampedAndPackedCollidersAreListed) {
  ParticleEmitter e;
  e.fluid = true;
  e.fluid_collide = true;
  e.iterations = 40;
  for (uint32_t i = 0; i < 70; ++i) {
    FluidCollider c;
    c.entity = Entity{i};
    c.size = glm::vec3(0.5f);
    e.fluid_colliders.push_back(c);
  }
  const FluidFrame frame = BuildFluidFrame({{3, &e, glm::mat4(1.0f), 0, 64, 1.0f / 120.0f}}, {0, -9.81f, 0});
  ASSERT_EQ(frame.dispatches.size(), 1u);
  EXPECT_EQ(frame.dispatches[0].iterations, 10);
  ASSERT_EQ(frame.colliders.size(), 1u);
  EXPECT_EQ(frame.colliders[0].size(), 64u);
  EXPECT_EQ(frame.colliders[0][63], Entity{63});
  e.iterations = 0;
  EXPECT_EQ(BuildFluidFrame({{3, &e, glm::mat4(1.0f), 0, 64, 0.01f}}, {}).dispatches[0].iterations, 1);
}

}  // namespace
}  // namespace qs
