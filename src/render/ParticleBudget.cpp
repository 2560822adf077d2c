// The particle budget's limits and warnings.
#include "render/ParticleBudget.h"

#include <algorithm>

#include "app/core/Log.h"

namespace qs {

// Both inputs are raised to the floors first, so zeros give the least device: 2^27 / 48 = 2796202
// slots in the buffer and, as a quarter of that is below 65535 x 64, 699050 in a ring. On a CPU
// device an ordinary ring then stops at 4096.
void ParticleBudget::SetLimits(uint64_t maxGroupsX, uint64_t maxStorageBytes, bool cpuDevice) {
  const uint64_t groups = std::max<uint64_t>(maxGroupsX, kLeastGroups);
  const uint64_t bytes = std::max(maxStorageBytes, kLeastStorageBytes);
  m_maxBuffer = std::min<uint64_t>(bytes / kParticleBytes, UINT32_MAX);
  // A quarter of the buffer at most, so one greedy emitter leaves room for the others.
  m_maxRing = static_cast<uint32_t>(std::min<uint64_t>({groups * 64, m_maxBuffer / 4, UINT32_MAX}));
  m_maxOrdinary = cpuDevice ? std::min(m_maxRing, kMostOnCpu) : m_maxRing;
}

uint32_t ParticleBudget::RingSlots(uint32_t emitter, const char* name, uint64_t wanted, bool ordinary) {
  const uint32_t most = MaxRingSlots(ordinary);
  if (wanted <= most) return static_cast<uint32_t>(wanted);
  // insert answers true just for an emitter not yet in the set, so a call every frame logs once
  // until Reset.
  if (m_capped.insert(emitter).second) {
    Log("warn ", "Particles: '%s' asks for %llu particles (qs_p_max); this renderer runs at most %u", name,
        static_cast<unsigned long long>(wanted), most);
  }
  return most;
}

void ParticleBudget::SwitchOff(uint32_t emitter, const char* name, uint64_t slots) {
  if (!m_off.insert(emitter).second) return;
  Log("warn ", "Particles: '%s' is switched off: its %llu particles don't fit in the GPU's memory", name,
      static_cast<unsigned long long>(slots));
}

void ParticleBudget::Reset() {
  m_capped.clear();
  m_off.clear();
}

}  // namespace qs
