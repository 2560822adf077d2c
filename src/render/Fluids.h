// The GPU fluid's records and the CPU set-up both renderers share: one record a fluid and sub-step
// (storage binding 9), the packed collider shapes, bins and level field (binding 16), the grid's
// size, the sub-steps, the read-back of statistics and body forces, and the surface's uniforms.
//
// One fluid emitter in one frame:
//   float t = TakeParticleStep(emitter);                 // 0: not this frame
//   float step;  int32_t n = FluidSubsteps(t, emitter.max_substeps, step);
//   FluidShapeRefs refs = PackFluidShapes(emitter, pushesEntry, shapes);
//   for (i < n) records.push_back(MakeGpuFluid(emitter, matrix, first, slots, grid, state, step, gravity, refs));
//   grid += FluidGridWords(slots);  state += kFluidStateVec4s * slots;
//   ... later, when its read-back is ready: UnpackFluidStats(record, emitter, entities);
// Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <glm/mat4x4.hpp>
#include <glm/vec3.hpp>
#include <glm/vec4.hpp>

#include "render/RenderComponents.h"

namespace qs {

struct ParticleEmitter;

// What the fluid did to one body over a frame: the fluid coupling's report.
using FluidBodyForce = FluidReport;

inline constexpr uint32_t kFluidMaxColliders = 64;
inline constexpr uint32_t kFluidStateVec4s = 4;  // FluidState vec4s a slot

// Where one fluid's shapes lie in the frame's FluidShapes array.
struct FluidShapeRefs {
  glm::uvec4 shapes{0u};     // colliders' first vec4, collider count, level field's first vec4, pushes' entry
  glm::uvec4 fieldDims{0u};  // level field's cells along x, y, z (0: none), bins' first vec4
  glm::vec4 fieldLo{0.0f};   // level field's world minimum, cell size
};

// One fluid sub-step as fluid_sph.comp reads it (the GLSL struct Fluid).
struct GpuFluid {
  glm::uvec4 range;      // first slot, slots n, hash table size T, grid offset (words)
  glm::uvec4 offs;       // state offset (vec4s), 1 when walls count as fluid at rest, 0, 0
  glm::vec4 sim;         // smoothing radius h, rest density, sub-step dt, relaxation
  glm::vec4 sim2;        // viscosity, tensile coefficient, tensile power, damping per second
  glm::vec4 gravity;     // acceleration, bounce
  glm::vec4 box;         // container half extents (x <= 0: none), 1 when open at the top
  glm::uvec4 shapes;     // as FluidShapeRefs
  glm::uvec4 fieldDims;  // as FluidShapeRefs
  glm::vec4 fieldLo;     // as FluidShapeRefs
  glm::vec4 coll;        // particle radius, particle mass, 0, 0
  glm::mat4 toLocal;     // world to container
  glm::mat4 toWorld;     // container to world
  uint32_t stats[12];    // minimum (ordered), count, maximum (ordered), not finite, height mm, outside, above, touching
  int32_t pushes[384];   // per collider: impulse, angular impulse, thousandths of N s
  float window[128];     // per collider: bottom of its lowest slab, one slab's height
  uint32_t around[1028]; // per collider 8 slabs x (+x | -x << 16, +z | -z << 16), 4 spare
  int32_t flow[256];     // per collider: velocity sum about it, thousandths of m/s, spare
};
static_assert(sizeof(GpuFluid) == 7520);
static_assert(offsetof(GpuFluid, offs) == 16 && offsetof(GpuFluid, sim) == 32 && offsetof(GpuFluid, sim2) == 48 &&
              offsetof(GpuFluid, gravity) == 64 && offsetof(GpuFluid, box) == 80 &&
              offsetof(GpuFluid, shapes) == 96 && offsetof(GpuFluid, fieldDims) == 112 &&
              offsetof(GpuFluid, fieldLo) == 128 && offsetof(GpuFluid, coll) == 144 &&
              offsetof(GpuFluid, toLocal) == 160 && offsetof(GpuFluid, toWorld) == 224 &&
              offsetof(GpuFluid, stats) == 288 && offsetof(GpuFluid, pushes) == 336 &&
              offsetof(GpuFluid, window) == 1872 && offsetof(GpuFluid, around) == 2384 &&
              offsetof(GpuFluid, flow) == 6496);

// The uniforms of fluid_surface.frag (Vulkan: its push constants).
struct FluidSurfaceParams {
  glm::vec4 uProjTerms;  // projection [0][0], [1][1], [2][2], [3][2]
  glm::vec4 uRight;      // camera x axis; w 1 when images run top down
  glm::vec4 uUp;         // camera y axis; w 1 for an orthographic camera
  glm::vec4 uBack;       // camera z axis; w the glow of an additive emitter
  glm::vec4 uColor;      // start colour, alpha the cloudiness
  glm::vec4 uAmbient;    // sky light x strength; w the strength
  glm::vec4 uSunDir;     // direction sunlight travels; w 1 with a sun
  glm::vec4 uSunColor;   // w 0
};
static_assert(sizeof(FluidSurfaceParams) == 128);
static_assert(offsetof(FluidSurfaceParams, uBack) == 48 && offsetof(FluidSurfaceParams, uSunColor) == 112);

// The integer that sorts like the float, so the shader keeps minima and maxima with integer atomics.
uint32_t OrderedFromFloat(float value);
float FloatFromOrdered(uint32_t ordered);

// FluidGrid words a fluid of n slots owns: cell starts, cursors and sorted indices.
uint32_t FluidGridWords(uint32_t n);
// How many sub-steps dt seconds take (at least 1, at most max(maxSubsteps, 1)); step gets each one's length.
int32_t FluidSubsteps(float dt, int32_t maxSubsteps, float& step);
// The seconds the fluid steps this frame from its pending time; 0 while less than 1/240 s built up.
float TakeParticleStep(ParticleEmitter& emitter);

// Whether walls count as fluid at rest: off only when QS_FLUID_BOUNDARY is exactly "0" (read once).
bool FluidBoundaryOn();
bool FluidBoundaryFrom(const char* value);

// Appends one fluid's colliders, their bins and its level field to the frame's shapes; all zero
// references for a fluid that does not collide.
FluidShapeRefs PackFluidShapes(const ParticleEmitter& emitter, uint32_t pushesEntry, std::vector<glm::vec4>& shapes);
// One sub-step's record of the fluid.
GpuFluid MakeGpuFluid(const ParticleEmitter& emitter, const glm::mat4& containerMatrix, uint32_t firstSlot,
                      uint32_t slots, uint32_t gridOffset, uint32_t stateOffset, float dt, glm::vec3 gravity,
                      const FluidShapeRefs& refs);
// Reads the frame's last sub-step record as the GPU left it into the emitter: its statistics, and
// a body force for every one of the first 64 colliders that was pushed or is surrounded.
void UnpackFluidStats(const GpuFluid& readBack, ParticleEmitter& emitter, const std::vector<Entity>& colliderEntities);

FluidSurfaceParams MakeFluidSurfaceParams(const ParticleEmitter& emitter, const glm::mat4& projection,
                                          const glm::mat4& cameraToWorld, bool orthographic, bool topDown,
                                          glm::vec3 ambient, float skyStrength, bool hasSun, glm::vec3 sunDir,
                                          glm::vec3 sunColor);

}  // namespace qs
