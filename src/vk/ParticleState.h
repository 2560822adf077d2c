// What the renderer keeps about the GPU particles and fluids between frames and per frame slot:
// each emitter's ring, the slots' read-back lists, the frame's fluids and their sub-steps.
#pragma once

#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>

#include "render/Fluids.h"
#include "scene/Registry.h"

namespace qs {
struct ParticleEmitter;
}

namespace qs::vk {

// An emitter's ring in the particle buffer.
struct EmitterSlot {
  uint32_t first = 0;
  uint32_t capacity = 0;  // 0: no ring
  uint32_t head = 0;      // where this frame's births start
  bool reset = false;     // the GPU marks the whole ring dead first
  uint32_t used = 0;      // slots ever born into since the reset: those drawn (ParticleRing::used)
  uint32_t active = 0;    // the slots this frame simulates (ParticleRing::active)
  uint64_t lastSeen = 0;  // the particle frame that last packed the emitter
};

// One fluid of the frame, in packing order.
struct FluidEntry {
  Entity entity = NullEntity;
  ParticleEmitter* emitter = nullptr;
  glm::mat4 world{1.0f};
  uint32_t first = 0, capacity = 0;
  float step = 0.0f;
};

// One sub-step to dispatch.
struct FluidSubstep {
  uint32_t record = 0;  // in creation order
  uint32_t slots = 0;
  int32_t iterations = 1;
  bool last = false;
};

// What a frame slot reads back when it comes round again.
struct ParticleReadBack {
  std::vector<Entity> emitters;  // live counts, in packing order
  std::vector<Entity> fluids;    // a record each, in fluid order
  bool fluidPending = false;
  std::vector<std::vector<Entity>> colliders;  // per fluid of that frame
};

}  // namespace qs::vk
