// How many particles the renderers give an emitter, one rule for both. An emitter's simulation and
// sort dispatch one work group of 64 per 64 ring slots along x, and every ring lives in the one
// particle buffer the shaders bind whole; a ring past the device's group count raises an error in
// every dispatch and simulates nothing, and a buffer past its memory stalls the frame. So a ring is
// held to the device's group count times 64 and to a quarter of the buffer, the buffer to the
// device's largest storage binding, and an emitter whose ring can't be made is switched off, never
// the frame. A device that is the CPU itself simulates and draws a few thousand particles in the
// time a GPU takes for millions, so there an ordinary emitter's ring is held to what keeps a frame
// within a second; sub-emitters and liquids keep the ranges of their own.
//
//   budget.SetLimits(maxGroupsX, maxStorageBytes, cpu);     // once the device is known
//   const uint32_t slots = budget.RingSlots(e, name, wanted); // each emitter, each frame
//
// Main thread only.
#pragma once

#include <cstdint>
#include <unordered_set>

namespace qs {

class ParticleBudget {
 public:
  // Every device takes at least this many groups along x and binds at least 128 MiB.
  static constexpr uint32_t kLeastGroups = 65535;
  static constexpr uint64_t kLeastStorageBytes = uint64_t{1} << 27;
  static constexpr uint64_t kParticleBytes = 48;  // one GpuParticle
  static constexpr uint32_t kMostOnCpu = 4096;

  // The device's work groups along x and bytes in one storage binding (0: the least every device
  // has), and whether it is a CPU driver.
  void SetLimits(uint64_t maxGroupsX, uint64_t maxStorageBytes, bool cpuDevice = false);
  // The most slots one ring may have (`ordinary`: an emitter that is neither a sub-emitter nor a
  // liquid).
  uint32_t MaxRingSlots(bool ordinary = true) const { return ordinary ? m_maxOrdinary : m_maxRing; }
  // The ring slots for an emitter whose keys ask for `wanted`: at most MaxRingSlots, logged once per
  // emitter and level: "Particles: '<name>' asks for <n> particles (qs_p_max); this renderer runs at
  // most <m>".
  uint32_t RingSlots(uint32_t emitter, const char* name, uint64_t wanted, bool ordinary = true);
  // True when the particle buffer may grow to `slots` in all.
  bool BufferFits(uint64_t slots) const { return slots <= m_maxBuffer; }
  // Switches the emitter off for the level after its ring could not be made, logged once: "Particles:
  // '<name>' is switched off: its <n> particles don't fit in the GPU's memory".
  void SwitchOff(uint32_t emitter, const char* name, uint64_t slots);
  bool IsOff(uint32_t emitter) const { return m_off.count(emitter) > 0; }
  // A new level: every emitter may try again, and warns again.
  void Reset();

 private:
  uint32_t m_maxRing = kLeastStorageBytes / kParticleBytes / 4;
  uint32_t m_maxOrdinary = m_maxRing;
  uint64_t m_maxBuffer = kLeastStorageBytes / kParticleBytes;
  std::unordered_set<uint32_t> m_capped, m_off;
};

}  // namespace qs
