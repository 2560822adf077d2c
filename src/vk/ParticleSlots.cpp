// First-fit slot allocation with merging of freed rings.
#include "vk/ParticleSlots.h"

#include <algorithm>

namespace qs::vk {

void ParticleSlots::Reset(uint32_t capacity) {
  m_capacity = capacity;
  m_free.assign(1, {0, capacity});
  if (capacity == 0) m_free.clear();
}

std::optional<uint32_t> ParticleSlots::Take(uint32_t n) {
  for (auto it = m_free.begin(); it != m_free.end(); ++it) {
    if (it->count < n) continue;
    const uint32_t first = it->first;
    it->first += n;
    it->count -= n;
    if (it->count == 0) m_free.erase(it);
    return first;
  }
  return std::nullopt;
}

uint32_t ParticleSlots::GrownCapacity(uint32_t capacity, uint32_t n) {
  const uint64_t grown = std::max<uint64_t>(2ull * capacity, uint64_t(capacity) + n + 4096u);
  return uint32_t(std::min<uint64_t>(grown, 0xFFFFFFFFu));
}

uint32_t ParticleSlots::Extend(uint32_t capacity, uint32_t n) {
  const uint32_t old = m_capacity;
  m_capacity = capacity;
  if (capacity - old > n) Free(old + n, capacity - old - n);
  return old;
}

void ParticleSlots::Free(uint32_t first, uint32_t count) {
  if (count == 0) return;
  // the range ending where this one starts takes it in, then the one starting where it ends
  auto before = std::find_if(m_free.begin(), m_free.end(), [&](const SlotRange& r) { return r.first + r.count == first; });
  auto after = std::find_if(m_free.begin(), m_free.end(), [&](const SlotRange& r) { return r.first == first + count; });
  if (before != m_free.end()) {
    before->count += count;
    if (after != m_free.end()) {
      before->count += after->count;
      m_free.erase(after);
    }
    return;
  }
  if (after != m_free.end()) {
    after->first = first;
    after->count += count;
    return;
  }
  m_free.push_back({first, count});
}

uint32_t ParticleOrderLength(uint32_t sortedSlots) {
  uint32_t length = 1024;
  while (length < sortedSlots) length *= 2;
  return length;
}

uint32_t EmitterRingSlots(int32_t maximum) { return uint32_t(std::max(1, maximum)); }

uint32_t SubEmitterRingSlots(int32_t burstCount, int32_t parentMaximum) {
  const int64_t slots = int64_t(std::max(1, burstCount)) * int64_t(parentMaximum);
  return uint32_t(std::clamp<int64_t>(slots, 1, kMaxSubEmitterSlots));
}

}  // namespace qs::vk

namespace qs::vk {

uint64_t FluidStateBufferBytes(uint64_t vec4s) { return vec4s < 2731 ? 65536 : 24 * vec4s; }
uint64_t FluidGridBufferBytes(uint64_t words) { return words < 10923 ? 65536 : 6 * words; }

}  // namespace qs::vk
