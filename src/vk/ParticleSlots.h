// The Vulkan particle buffer's bookkeeping, free of Vulkan: which runs of slots the emitters'
// rings hold (first fit over the shared free-range list of render/ParticlePlan.h), and the sizes
// the frame derives from the rings and the fluids.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "render/ParticlePlan.h"

namespace qs::vk {

// The free list over a buffer of `capacity` slots. A freed ring merges with the free ranges
// touching it, so rings that keep changing size reuse their slots instead of growing the buffer.
class ParticleSlots {
 public:
  explicit ParticleSlots(uint32_t capacity = 4096) { Reset(capacity); }
  // Every slot free again, in one range.
  void Reset(uint32_t capacity);
  // First fit: the first slot of n consecutive free ones, or none when no range holds n.
  std::optional<uint32_t> Take(uint32_t n);
  // The same, growing the capacity when nothing fits: the n slots at the old end, the rest free.
  uint32_t TakeGrowing(uint32_t n) { return AllocSlots(m_free, m_capacity, n); }
  // Gives a ring back; empty rings are ignored.
  void Free(uint32_t first, uint32_t count) { FreeSlots(m_free, {first, count}); }
  uint32_t Capacity() const { return m_capacity; }
  const std::vector<SlotRange>& Ranges() const { return m_free; }

 private:
  uint32_t m_capacity = 0;
  std::vector<SlotRange> m_free;
};

// The most slots one sub-emitter's ring may take.
inline constexpr uint32_t kMaxSubEmitterSlots = 200000;

// An emitter's ring: max(1, its maximum).
uint32_t EmitterRingSlots(int32_t maximum);
// A sub-emitter's ring: max(1, burst count) slots for each of the parent's, within 1..200,000.
uint32_t SubEmitterRingSlots(int32_t burstCount, int32_t parentMaximum);
// Bytes of the fluid state buffer made for this many vec4s: 64 KiB for small needs, else room for
// half as many again.
uint64_t FluidStateBufferBytes(uint64_t vec4s);
// Bytes of the neighbour grid buffer made for this many words, by the same rule.
uint64_t FluidGridBufferBytes(uint64_t words);

}  // namespace qs::vk
