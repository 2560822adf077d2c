// The Vulkan particle buffer's slot bookkeeping and the sizes derived from it, without a GPU: first
// fit, growth only when asked, merging of freed rings, ring capacities, fluid buffer sizes.
#include <gtest/gtest.h>

#include <vector>

#include "vk/ParticleSlots.h"

namespace qs::vk::test {
namespace {

using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;

// Turns the free list into plain pairs in the list's own order, so a test that compares it fixes
// the order of the ranges as well as their extent.
Ranges Of(const ParticleSlots& slots) {
  Ranges out;
  for (const SlotRange& r : slots.Ranges()) out.push_back({r.first, r.count});
  return out;
}

TEST(ParticleSlots, TenThousandSlotsInAFullBufferGrowItAndLeaveTheRestFree) {
  ParticleSlots slots(4096);
  // This first ring takes the whole buffer, so the free list is empty and the next fit has to
  // fail.
  ASSERT_EQ(slots.Take(4096), 0u);
  EXPECT_TRUE(slots.Ranges().empty());
  EXPECT_FALSE(slots.Take(10000).has_value());
  EXPECT_EQ(slots.Capacity(), 4096u) << "a fit that fails leaves the buffer alone";
  EXPECT_EQ(slots.TakeGrowing(10000), 4096u);
  // The old 4,096 slots, the 10,000 asked for and 4,096 spare make 18,192, more than twice the old
  // size. The spare slots start at 4,096 + 10,000 = 14,096.
  EXPECT_EQ(slots.Capacity(), 18192u);
  EXPECT_EQ(Of(slots), (Ranges{{14096, 4096}}));
  ASSERT_EQ(slots.Take(4096), 14096u);
  EXPECT_EQ(slots.TakeGrowing(10), 18192u);
  EXPECT_EQ(slots.Capacity(), 36384u) << "doubling when that is more";
}

TEST(ParticleSlots, FirstFitTakesTheEarliestRangeAndAnExactFitRemovesIt) {
  ParticleSlots slots(4096);
  ASSERT_EQ(slots.Take(100), 0u);
  ASSERT_EQ(slots.Take(200), 100u);
  // 100 + 200 + 3,796 fills the 4,096 slots, so the two rings freed next are the free list's
  // entire content, with the 200-slot ring keeping them apart.
  ASSERT_EQ(slots.Take(3796), 300u);
  slots.Free(0, 100);
  slots.Free(300, 3796);
  ASSERT_EQ(Of(slots), (Ranges{{0, 100}, {300, 3796}}));
  EXPECT_EQ(slots.Take(50), 0u) << "the earlier range fits, the larger later one is not preferred";
  EXPECT_EQ(Of(slots), (Ranges{{50, 50}, {300, 3796}}));
  EXPECT_EQ(slots.Take(50), 50u);
  EXPECT_EQ(Of(slots), (Ranges{{300, 3796}})) << "an exact fit removes its range";
}

TEST(ParticleSlots, AFreedRingMergesWithTheFreeRangesOnBothSides) {
  ParticleSlots slots(4096);
  ASSERT_EQ(slots.Take(100), 0u);
  ASSERT_EQ(slots.Take(200), 100u);
  ASSERT_EQ(slots.Take(300), 300u);
  slots.Free(0, 100);
  slots.Free(300, 300);
  // The list isn't sorted by offset: the tail was there first and grows downwards from 600 to 300
  // in place, while the range at 0 was added after it.
  EXPECT_EQ(Of(slots), (Ranges{{300, 3796}, {0, 100}})) << "the last ring joined the tail";
  slots.Free(100, 200);
  EXPECT_EQ(Of(slots), (Ranges{{0, 4096}}));
  slots.Free(4096, 0);
  EXPECT_EQ(Of(slots), (Ranges{{0, 4096}})) << "an empty ring changes nothing";
}

TEST(ParticleSlots, ARingWhoseSizeAlternatesStopsGrowingTheBuffer) {
  // what the frame does for an emitter whose maximum keeps changing: free the old ring, take the new
  ParticleSlots slots(4096);
  // An empty ring at the start makes the first Free a no-op, so the loop needs no special case for
  // frame 0.
  uint32_t first = 0, count = 0;
  std::vector<uint32_t> capacities;
  for (int frame = 0; frame < 40; ++frame) {
    const uint32_t n = frame % 2 ? 5000 : 3000;
    slots.Free(first, count);
    first = slots.TakeGrowing(n);
    count = n;
    capacities.push_back(slots.Capacity());
  }
  // Frame 1 gives back the 3,000 slots but 5,000 exceed the 4,096 there are, so the buffer grows
  // to 4,096 + 5,000 + 4,096. From then on freeing the single ring leaves one merged range that
  // holds either size.
  EXPECT_EQ(capacities[1], 13192u);
  EXPECT_EQ(capacities.back(), capacities[1]) << "no growth after the larger ring first fitted";
}

TEST(ParticleSlots, SizesDerivedFromTheRings) {
  struct Case {
    uint32_t got, want;
    const char* what;
  };
  // The fluid rows sit on both sides of a 65,536-byte minimum: 2,730 x 24 = 65,520 is raised to it
  // and 2,731 x 24 = 65,544 is not; likewise 10,922 x 6 = 65,532 and 10,923 x 6 = 65,538.
  const Case cases[] = {
      {OrderBufferPairs(0), 1024, "no sorted slots"},
      {OrderBufferPairs(1024), 1024, "1,024 sorted slots"},
      {OrderBufferPairs(3000), 4096, "3,000 sorted slots"},
      {EmitterRingSlots(0), 1, "qs_p_max 0 still gets one slot"},
      {EmitterRingSlots(-3), 1, "a negative maximum too"},
      {EmitterRingSlots(64), 64, "an ordinary maximum"},
      {SubEmitterRingSlots(100, 5000), 200000, "capped at 200,000"},
      {SubEmitterRingSlots(3, 10), 30, "burst count x parent maximum"},
      {SubEmitterRingSlots(0, 10), 10, "a burst count below 1 counts as 1"},
      {SubEmitterRingSlots(8, 0), 1, "a parent without slots still gives one"},
      {uint32_t(FluidStateBufferBytes(2730)), 65536, "2,730 state vec4s"},
      {uint32_t(FluidStateBufferBytes(2731)), 65544, "2,731 state vec4s"},
      {uint32_t(FluidGridBufferBytes(10922)), 65536, "10,922 grid words"},
      {uint32_t(FluidGridBufferBytes(10923)), 65538, "10,923 grid words"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

}  // namespace
}  // namespace qs::vk::test
