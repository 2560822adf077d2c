// The particle budget both renderers share: a ring is held to the device's work groups, to a
// quarter of the largest storage binding and on a CPU driver to a few thousand, the buffer to that
// binding, and an emitter switched off stays off until the next level; each warning names the
// emitter and the key once.
#include "render/ParticleBudget.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qs {
namespace {

TEST(ParticleBudget, RingsAreHeldToTheDevicesLimitsWithOneWarningAnEmitter) {
  test::LogCapture log;
  const struct {
    uint64_t groups, bytes;
    bool cpu;
    uint32_t ring, ordinary;
  } devices[] = {{65535, uint64_t{1} << 31, false, 65535u * 64u, 65535u * 64u},  // the dispatch decides
                 {1u << 20, uint64_t{1} << 27, false, (uint32_t{1} << 27) / 48 / 4,
                  (uint32_t{1} << 27) / 48 / 4},  // the binding decides
                 {0, 0, false, (uint32_t{1} << 27) / 48 / 4,
                  (uint32_t{1} << 27) / 48 / 4},  // unknown: the least of all devices
                 // a CPU driver: an ordinary emitter gets what it draws in time, sub-emitters and
                 // liquids their own ranges
                 {65535, uint64_t{1} << 31, true, 65535u * 64u, 4096}};
  for (const auto& d : devices) {
    ParticleBudget budget;
    budget.SetLimits(d.groups, d.bytes, d.cpu);
    EXPECT_EQ(budget.MaxRingSlots(), d.ordinary);
    EXPECT_EQ(budget.MaxRingSlots(false), d.ring);
    EXPECT_EQ(budget.RingSlots(7, "Sparks", 400), 400u);
    EXPECT_EQ(budget.RingSlots(9, "Sub", 200000, false), 200000u);
    EXPECT_EQ(budget.RingSlots(8, "Flood", 2000000000), d.ordinary);
    EXPECT_EQ(budget.RingSlots(8, "Flood", 2000000000), d.ordinary);
    const uint64_t slots = std::max(d.bytes, uint64_t{1} << 27) / 48;
    EXPECT_TRUE(budget.BufferFits(slots));
    EXPECT_FALSE(budget.BufferFits(slots + 1)) << "one storage binding holds the whole buffer";
  }
  EXPECT_EQ(log.Count("Particles: 'Flood' asks for 2000000000 particles (qs_p_max); this renderer runs at most " +
                      std::to_string(65535u * 64u)),
            1)
      << "once per emitter";
  EXPECT_EQ(log.Count("Particles: 'Flood' asks for 2000000000 particles (qs_p_max); this renderer runs at most 4096"),
            1);
  EXPECT_FALSE(log.Contains("'Sparks'"));
}

TEST(ParticleBudget, AnEmitterWhoseRingCantBeMadeStaysOffUntilTheNextLevel) {
  test::LogCapture log;
  ParticleBudget budget;
  budget.SetLimits(65535, uint64_t{1} << 28);
  EXPECT_FALSE(budget.IsOff(3));
  budget.SwitchOff(3, "Flood", 1398101);
  budget.SwitchOff(3, "Flood", 1398101);
  EXPECT_TRUE(budget.IsOff(3));
  EXPECT_FALSE(budget.IsOff(4)) << "the others go on";
  EXPECT_EQ(log.Count("Particles: 'Flood' is switched off: its 1398101 particles don't fit in the GPU's memory"), 1);
  budget.Reset();
  EXPECT_FALSE(budget.IsOff(3));
  budget.SwitchOff(3, "Flood", 1398101);
  EXPECT_EQ(log.Count("Particles: 'Flood' is switched off: its 1398101 particles don't fit in the GPU's memory"), 2);
}

}  // namespace
}  // namespace qs
