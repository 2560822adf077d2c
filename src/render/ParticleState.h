// What the OpenGL renderer keeps for its GPU particles, fluids and sprites between and within
// frames (Renderer::Core::Particles()). Main thread.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

#include "render/GlReadbackRing.h"
#include "render/ParticleBudget.h"
#include "render/ParticlePlan.h"
#include "render/ParticleRecords.h"
#include "render/SpriteBatch.h"

namespace qs {

struct ParticleGpuState {
  // Particle buffer (binding 12) bookkeeping; its name is the start-up objects' particle_buffers[0].
  uint32_t capacity = 0;  // slots
  std::vector<SlotRange> free;
  ParticleBudget budget;  // the device's limits on rings and the buffer
  struct Ring {
    ParticleRing ring;
    uint64_t stamp = 0;  // the frame that last simulated it
  };
  std::unordered_map<uint32_t, Ring> rings;  // by emitter entity
  double clock = 0.0;  // advanced 1/60 s a simulation
  std::vector<glm::vec4> curve_rows;
  std::unordered_map<uint32_t, int32_t> curve_row;  // by emitter entity: its colour row
  int32_t curve_row_count = 0;   // rows of the curves texture
  uint32_t curves_texture = 0;   // RGBA32F, 16 wide
  uint32_t order_pairs = 0;      // the order buffer's length
  std::vector<GpuEmitter> records;
  std::vector<ParticleSortEntry> sort_entries;
  ParticleDrawPlan plan;         // this frame's draw list and sort jobs
  std::vector<FluidJob> fluid_jobs;
  std::array<std::vector<uint32_t>, GlReadbackRing::kSlots> counted;  // per ring slot: the records' entities
  bool surfaces_on = false;      // this frame draws fluid surfaces rather than fluid sprites
  std::array<glm::vec3, 9> sh{};  // the frame's sky light, set by the main pass

  // Fluid buffers (bindings 8, 9, 10, 16) and the fluids' read-back lists.
  uint32_t fluid_state = 0, fluid_records = 0, fluid_grid = 0, fluid_shapes = 0;
  uint64_t fluid_state_bytes = 0, fluid_grid_bytes = 0;
  std::array<std::vector<uint32_t>, GlReadbackRing::kSlots> fluid_entities;
  std::array<std::vector<std::vector<Entity>>, GlReadbackRing::kSlots> fluid_colliders;

  // Sprites.
  std::vector<SpriteDrawRecord> sprite_records;
  std::vector<SpriteInstance> sprite_instances;
  struct SpriteMotion {
    uint64_t stamp = 0;
    glm::mat4 last{1.0f};
  };
  std::unordered_map<uint32_t, SpriteMotion> sprite_motion;
};

}  // namespace qs
