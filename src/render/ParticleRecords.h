// The GPU records of the particle simulation that both renderers upload as they are (std430):
// the particle slots, one record per simulated emitter a frame, and the colour and size curve rows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

namespace qs {

struct ParticleEmitter;

// One slot of the particle buffer (storage binding 12).
struct GpuParticle {
  glm::vec4 posAge;   // world position, age in seconds
  glm::vec4 velLife;  // velocity (m/s), lifetime; the slot is dead when age >= lifetime
  glm::vec4 misc;     // rotation, spin, size scale, this step's events (1 died, 2 hit the floor, 3 both)
};
static_assert(sizeof(GpuParticle) == 48);
static_assert(offsetof(GpuParticle, velLife) == 16 && offsetof(GpuParticle, misc) == 32);

// One simulated emitter of the frame (storage binding 13), in dispatch order.
struct GpuEmitter {
  glm::mat4 matrix;    // the spawn transform
  glm::vec4 box;       // half extents, cosine of the cone's half-angle
  glm::vec4 motion;    // speed, speed randomness, lifetime, lifetime randomness
  glm::vec4 forces;    // acceleration (gravity factor x level gravity), drag
  glm::uvec4 range;    // ring's first slot, capacity, spawn start, spawn count
  glm::vec4 step;      // seconds, seed bits, 1 when the ring was just made, clock
  glm::vec4 shape;     // shape code, radius (lattice spacing), turbulence strength, its size
  glm::vec4 swirl;     // vortex, attraction, 1 for a fluid, 0
  glm::vec4 floorHit;  // collide code, floor height, bounce, friction
  glm::uvec4 burst;    // parent's first slot, its capacity, per parent particle, 2 on hit else 1; 0 for none
};
static_assert(sizeof(GpuEmitter) == 208);
static_assert(offsetof(GpuEmitter, box) == 64 && offsetof(GpuEmitter, motion) == 80 &&
              offsetof(GpuEmitter, forces) == 96 && offsetof(GpuEmitter, range) == 112 &&
              offsetof(GpuEmitter, step) == 128 && offsetof(GpuEmitter, shape) == 144 &&
              offsetof(GpuEmitter, swirl) == 160 && offsetof(GpuEmitter, floorHit) == 176 &&
              offsetof(GpuEmitter, burst) == 192);

// An emitter's run of particle slots, kept by the renderer between frames.
struct ParticleRing {
  uint32_t first = 0;
  uint32_t capacity = 0;
  uint32_t cursor = 0;  // where the next spawn starts
  bool reset = false;   // just (re)allocated: the shader kills every slot first
  // The slots ever born into since the reset, which the draws and sorts cover: the others are dead
  // (every slot for a sub-emitter, whose births the GPU decides). A ring of millions that holds a
  // few hundred particles draws a few hundred.
  uint32_t used = 0;
  uint32_t active = 0;  // the slots this frame's simulation covers: the whole ring when it resets, else `used`
};

// The emitter's record for this frame's simulation; parent is the ring of the emitter it bursts
// from (null for an emitter of its own, which alone spawns its pending count). Afterwards the
// ring's cursor has moved past the spawns, its reset flag is clear, and the emitter's pending
// count and time are 0.
GpuEmitter MakeGpuEmitter(ParticleEmitter& emitter, uint32_t entityHandle, const glm::mat4& world, glm::vec3 gravity,
                          ParticleRing& ring, const ParticleRing* parent, uint32_t frameCounter, float clock);

// Entries in one curve row: the values at t = k / 15 over a particle's life.
inline constexpr int kCurveRowLength = 16;

// Appends the emitter's colour row (its colour curve, else start to end colour) and then its size
// row (size in x) to rows; answers the colour row's index.
int32_t AppendCurveRows(const ParticleEmitter& emitter, std::vector<glm::vec4>& rows);

// A curve of evenly spaced points sampled at t in 0..1, linearly between points; 0 for no points.
glm::vec4 SampleCurve(const std::vector<glm::vec4>& points, float t);
float SampleCurve(const std::vector<float>& points, float t);

}  // namespace qs
