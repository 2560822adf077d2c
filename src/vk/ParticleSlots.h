// The particle buffer's bookkeeping, free of Vulkan: which runs of slots the emitters' rings hold,
// first-fit allocation over a list of free ranges, how much the buffer grows when nothing fits,
// and the sizes the frame derives from the rings (ring capacities, the order buffer's length).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace qs::vk {

// A run of free slots.
struct SlotRange {
  uint32_t first = 0;
  uint32_t count = 0;
  bool operator==(const SlotRange&) const = default;
};

// The free list over a buffer of `capacity` slots. Ranges keep the order in which they were added
// or split; a freed ring merges with the free ranges touching it, so rings that keep changing
// size reuse the same slots instead of growing the buffer.
class ParticleSlots {
 public:
  explicit ParticleSlots(uint32_t capacity = 4096) { Reset(capacity); }
  // Every slot free again, in one range.
  void Reset(uint32_t capacity);
  // First fit: the first slot of n consecutive free ones, or none when no range holds n.
  std::optional<uint32_t> Take(uint32_t n);
  // The capacity the buffer must grow to when n slots fit nowhere.
  static uint32_t GrownCapacity(uint32_t capacity, uint32_t n);
  // The buffer now holds `capacity` slots (more than before): the n slots at the old end are taken
  // and what lies past them is free. Answers the first of the n.
  uint32_t Extend(uint32_t capacity, uint32_t n);
  // Gives a ring back; empty rings are ignored.
  void Free(uint32_t first, uint32_t count);
  uint32_t Capacity() const { return m_capacity; }
  const std::vector<SlotRange>& Ranges() const { return m_free; }

 private:
  uint32_t m_capacity = 0;
  std::vector<SlotRange> m_free;
};

// At most this many alpha-blended emitters are sorted: the rank has 12 bits in a sort key.
inline constexpr uint32_t kMaxSortJobs = 4096;
// The most slots one sub-emitter's ring may take.
inline constexpr uint32_t kMaxSubEmitterSlots = 200000;

// The order buffer's entries for this many sorted slots: a power of two, at least 1024.
uint32_t ParticleOrderLength(uint32_t sortedSlots);
// An emitter's ring: max(1, its maximum).
uint32_t EmitterRingSlots(int32_t maximum);
// A sub-emitter's ring: max(1, burst count) slots for each of the parent's, within 1..200,000.
uint32_t SubEmitterRingSlots(int32_t burstCount, int32_t parentMaximum);

}  // namespace qs::vk

namespace qs::vk {

// Bytes of the fluid state buffer made for this many vec4s: 64 KiB for small needs, else room for
// half as many again.
uint64_t FluidStateBufferBytes(uint64_t vec4s);
// Bytes of the neighbour grid buffer made for this many words, by the same rule.
uint64_t FluidGridBufferBytes(uint64_t words);

}  // namespace qs::vk
