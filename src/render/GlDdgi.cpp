/*
 * Keeps a grid of light probes up to date on the GPU and binds its textures for shaders that
 * sample them. Each Update traces rays for one slice of probes into a shared ray buffer, runs
 * relocation over the whole grid, then blends the rays into the irradiance and distance atlases.
 * The slice moves on at the end, so every pass of one Update sees the same frame, first probe and
 * sweep count. A changed level box reallocates the volume and starts the sweeps again.
 */
#include "render/GlDdgi.h"

#include "app/core/GlLoader.h"
#include "app/core/Log.h"
#include "render/RayScene.h"
#include "render/RenderTargets.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>
#include <glm/mat4x4.hpp>

namespace qs {
namespace {

constexpr uint64_t kCounterBytes = 8;  // moved, off
// The sun disc's angular radius is never taken below this.
constexpr float kSmallestSunRadius = 0.0047f;
constexpr float kSettledHysteresis = 0.97f;
constexpr uint32_t kReplacingSweeps = 8;  // sweeps that replace the probes' light outright

// Zeroing the name makes a second call harmless, so Allocate can use this on its first run as
// well.
void DeleteTexture(uint32_t& name) {
  if (name != 0) glDeleteTextures(1, &name);
  name = 0;
}

void DeleteBuffer(uint32_t& name) {
  if (name != 0) glDeleteBuffers(1, &name);
  name = 0;
}

}  // namespace

// Tries once: after a failure the flag stops any further compiling. The trace program's name
// stands for all four, which holds because a partial build is released.
bool GlDdgi::EnsurePrograms() {
  if (failed) return false;
  if (trace.program != 0) return true;
  const bool built = trace.LinkCompute("ddgi_trace.comp", table) &&
                     irradiance_blend.LinkCompute("ddgi_irradiance.comp", table) &&
                     distance_blend.LinkCompute("ddgi_distance.comp", table) &&
                     relocation.LinkCompute("ddgi_relocate.comp", table);
  if (built) return true;
  ReleasePrograms();
  failed = true;
  Log("error", "Global illumination isn't available (its shaders didn't compile)");
  return false;
}

void GlDdgi::Allocate(glm::vec3 lower, glm::vec3 upper) {
  fitted_lower = lower;
  fitted_upper = upper;
  grid = FitDdgiGrid(lower, upper, requested_spacing, maximum_probes);
  DeleteTexture(irradiance);
  DeleteTexture(distance);
  DeleteTexture(probe_data);
  DeleteBuffer(ray_buffer);
  irradiance = MakeTexture2D(GL_RGBA16F, GL_RGBA, GL_FLOAT, grid.irradiance_size, GL_LINEAR);
  distance = MakeTexture2D(GL_RG16F, GL_RG, GL_FLOAT, grid.distance_size, GL_LINEAR);
  probe_data = MakeTexture2D(GL_RGBA32F, GL_RGBA, GL_FLOAT,
                             glm::ivec2(grid.columns, grid.irradiance_size.y / kDdgiIrradianceTile), GL_LINEAR);
  glBindTexture(GL_TEXTURE_2D, 0);
  const float zero[4] = {0.0f, 0.0f, 0.0f, 0.0f};
  // The second value is the square of the first, 10000² = 1e8, so the two agree as a mean distance
  // and a mean squared distance.
  const float far[4] = {10000.0f, 1.0e8f, 0.0f, 0.0f};  // nothing seen yet: everything far away
  glClearTexImage(irradiance, 0, GL_RGBA, GL_FLOAT, zero);
  glClearTexImage(distance, 0, GL_RGBA, GL_FLOAT, far);
  glClearTexImage(probe_data, 0, GL_RGBA, GL_FLOAT, zero);
  // At least one probe and at most the whole grid. A budget of 65536 rays at 128 a probe gives 512
  // probes, and at 16 bytes a ray the buffer below takes 1 MiB. The rays per probe must not be 0.
  probes_per_frame = std::min(grid.total, std::max(1, ray_budget / rays_per_probe));
  glGenBuffers(1, &ray_buffer);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, ray_buffer);
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(probes_per_frame) * rays_per_probe * 16, nullptr,
               GL_DYNAMIC_COPY);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
  first_probe = 0;
  // Starting from 0 makes the new, empty probes take their light outright again, instead of fading
  // in from black.
  sweeps = 0;
  Log("info ", "GI: %d x %d x %d probes, %.1f m apart, %d updated a frame", grid.counts.x, grid.counts.y, grid.counts.z,
      grid.spacing.x, probes_per_frame);
}

// The program must already be in use, since glUniform3i writes to the current one. Without a
// volume only uDdgi is set and the other uniforms keep their old values. Leaves texture unit 0
// active.
void GlDdgi::Bind(Shader& program, bool enabled) {
  if (!enabled || grid.total <= 0 || irradiance == 0) {
    program.SetInt("uDdgi", 0);
    return;
  }
  program.SetInt("uDdgi", 1);
  program.SetVec3("uDdgiOrigin", grid.origin);
  program.SetVec3("uDdgiSpacing", grid.spacing);
  glUniform3i(program.Location("uDdgiCounts"), grid.counts.x, grid.counts.y, grid.counts.z);
  program.SetInt("uDdgiColumns", grid.columns);
  program.SetVec2("uDdgiIrrSize", glm::vec2(grid.irradiance_size));
  program.SetVec2("uDdgiDistSize", glm::vec2(grid.distance_size));
  glActiveTexture(GL_TEXTURE9);
  glBindTexture(GL_TEXTURE_2D, irradiance);
  glActiveTexture(GL_TEXTURE15);
  glBindTexture(GL_TEXTURE_2D, distance);
  glActiveTexture(GL_TEXTURE16);
  glBindTexture(GL_TEXTURE_2D, probe_data);
  glActiveTexture(GL_TEXTURE0);
}

void GlDdgi::SetSliceUniforms(Shader& program) {
  const glm::mat4 rotation(DdgiRayRotation(frame));
  program.SetMat4("uRayRotation", rotation);
  program.SetInt("uRaysPerProbe", rays_per_probe);
  program.SetInt("uFirstProbe", first_probe);
  program.SetInt("uProbeCount", grid.total);
  program.SetInt("uProbesPerFrame", probes_per_frame);
  program.SetFloat("uHysteresis", sweeps < kReplacingSweeps ? 0.0f : kSettledHysteresis);
  // One and a half cell diagonals: a spacing of 2 m on each axis gives 1.5 x 3.46 = 5.2 m.
  program.SetFloat("uMaxDistance", 1.5f * glm::length(grid.spacing));
  program.SetInt("uRelocate", relocate ? 1 : 0);
  Bind(program, true);
}

void GlDdgi::Relocate(uint32_t counters) {
  relocation.Use();
  SetSliceUniforms(relocation);
  glBindImageTexture(0, probe_data, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA32F);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 8, ray_buffer);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 1, counters);
  // Rounds up so that a remainder still gets a group: 65 probes dispatch 2.
  glDispatchCompute(static_cast<GLuint>((grid.total + 63) / 64), 1, 1);
}

// Runs one work group for each probe in the slice. The format must suit the atlas's own, as set in
// Allocate.
void GlDdgi::Blend(Shader& program, uint32_t atlas, uint32_t format) {
  program.Use();
  SetSliceUniforms(program);
  glBindImageTexture(0, atlas, 0, GL_FALSE, 0, GL_READ_WRITE, format);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 8, ray_buffer);
  glDispatchCompute(static_cast<GLuint>(probes_per_frame), 1, 1);
}

bool GlDdgi::Update(RayScene& rays, const GiInputs& in) {
  // 1-2: programs, something to trace
  if (!EnsurePrograms()) return false;
  if (rays.instanceCount == 0) return false;

  // 3: the volume, fitted again once the level's box drifts
  glm::vec3 lower, upper;
  DdgiVolumeBounds(rays, lower, upper);
  // Also true on the first run and after Release, which empties the grid.
  if (grid.total <= 0 || irradiance == 0 || DdgiBoundsMoved(fitted_lower, fitted_upper, lower, upper))
    Allocate(lower, upper);

  // 4-5: this frame's rays
  trace.Use();
  rays.BindGl(trace);
  SetSliceUniforms(trace);
  const float toSunLength = glm::length(in.to_sun);
  trace.SetUint("uFrame", frame);
  trace.SetVec3("uToSun", toSunLength > 0.0f ? in.to_sun / toSunLength : glm::vec3(0.0f, 1.0f, 0.0f));
  trace.SetVec3("uSunColor", in.sun_color);
  // The angle is halved to a radius before the cosine: 0.02 becomes 0.01, above the floor, while
  // an angle of 0 uses the floor.
  trace.SetFloat("uSunCosAngle", std::cos(std::max(kSmallestSunRadius, in.sun_angle * 0.5f)));
  trace.SetFloat("uIBL", in.ibl);
  trace.SetInt("uLightCount", in.lamp_buffer != 0 ? in.lamp_count : 0);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 0, in.lamp_buffer);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 8, ray_buffer);
  glActiveTexture(GL_TEXTURE6);
  glBindTexture(GL_TEXTURE_2D, in.environment);
  glActiveTexture(GL_TEXTURE0);
  // Groups of 32 rays along x, rounded up, and one row for each probe: 144 rays take 5 groups.
  glDispatchCompute(static_cast<GLuint>((rays_per_probe + 31) / 32), static_cast<GLuint>(probes_per_frame), 1);
  // Relocation and both blends read the ray buffer, so the trace's writes must be visible first.
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);

  // 6: the counters go to a ring slot, or to the spare buffer when none is free
  ring.Collect(*this);
  const int slot = ring.Acquire(kCounterBytes);
  // Relocation needs a counter buffer bound even when the ring is full. The spare is created on
  // the first such frame, and its counts aren't submitted for reading.
  uint32_t counters = slot >= 0 ? ring.source.buffer : spare_counters;
  if (slot < 0 && spare_counters == 0) {
    glGenBuffers(1, &spare_counters);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, spare_counters);
    glBufferData(GL_SHADER_STORAGE_BUFFER, kCounterBytes, nullptr, GL_DYNAMIC_COPY);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, 0);
    counters = spare_counters;
  }

  // 7: relocation over the whole grid
  Relocate(counters);
  if (slot >= 0) ring.Submit(slot);
  // The blends sample the probe data that relocation has just written through an image, so this
  // barrier must stand between them.
  glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);

  // 8: the blends
  Blend(irradiance_blend, irradiance, GL_RGBA16F);
  Blend(distance_blend, distance, GL_RG16F);
  glMemoryBarrier(GL_TEXTURE_FETCH_BARRIER_BIT | GL_SHADER_IMAGE_ACCESS_BARRIER_BIT);
  glBindImageTexture(0, 0, 0, GL_FALSE, 0, GL_READ_WRITE, GL_RGBA16F);

  // 9: the next slice
  first_probe = (first_probe + probes_per_frame) % grid.total;
  // With 1000 probes and 300 a frame the start goes 0, 300, 600, 900, 200; falling below 300 shows
  // that it wrapped, and a sweep is counted. When a slice is the whole grid, each frame is a
  // sweep.
  if (first_probe < probes_per_frame || probes_per_frame == grid.total) ++sweeps;
  ++frame;
  return true;
}

// Frees the volume but keeps the programs and the failed flag. The empty grid makes Bind switch
// the lighting off and the next successful Update allocate afresh.
void GlDdgi::Release() {
  // Every name is 0 in a run that never had an OpenGL context, so nothing here calls OpenGL then.
  DeleteTexture(irradiance);
  DeleteTexture(distance);
  DeleteTexture(probe_data);
  DeleteBuffer(ray_buffer);
  DeleteBuffer(spare_counters);
  ring.Destroy();
  grid = DdgiGrid{};
  fitted_lower = fitted_upper = glm::vec3(0.0f);
  probes_per_frame = 0;
  first_probe = 0;
  sweeps = 0;
  probes_moved = probes_off = 0;
}

void GlDdgi::ReleasePrograms() {
  for (Shader* program : {&trace, &irradiance_blend, &distance_blend, &relocation}) program->Release();
}

}  // namespace qs
