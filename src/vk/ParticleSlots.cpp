// First-fit slot allocation that leaves growing to the caller, and the ring and fluid buffer sizes.
#include "vk/ParticleSlots.h"

#include <algorithm>

namespace qs::vk {

void ParticleSlots::Reset(uint32_t capacity) {
  m_capacity = capacity;
  m_free.clear();
  if (capacity > 0) m_free.push_back({0, capacity});
}

std::optional<uint32_t> ParticleSlots::Take(uint32_t n) {
  // only a fit: growing waits until the caller has the bigger buffer
  std::vector<SlotRange> free = m_free;
  uint32_t capacity = m_capacity, grewFrom = 0xFFFFFFFFu;
  const uint32_t first = AllocSlots(free, capacity, n, &grewFrom);
  if (grewFrom != 0xFFFFFFFFu) return std::nullopt;
  m_free = std::move(free);
  return first;
}

uint32_t EmitterRingSlots(int32_t maximum) { return uint32_t(std::max(1, maximum)); }

uint32_t SubEmitterRingSlots(int32_t burstCount, int32_t parentMaximum) {
  const int64_t slots = int64_t(std::max(1, burstCount)) * int64_t(parentMaximum);
  return uint32_t(std::clamp<int64_t>(slots, 1, kMaxSubEmitterSlots));
}

uint64_t FluidStateBufferBytes(uint64_t vec4s) { return vec4s < 2731 ? 65536 : 24 * vec4s; }
uint64_t FluidGridBufferBytes(uint64_t words) { return words < 10923 ? 65536 : 6 * words; }

}  // namespace qs::vk
