// The GPU particles: rings in one growing buffer, one emitter record a frame each, particle_sim.comp
// in two passes, live counts through the read-back ring, the per-particle sort of blended emitters,
// and the camera-facing sprites.
#include "render/RendererCore.h"

#include "app/core/Camera.h"
#include "app/core/GlLoader.h"
#include "render/ParticleState.h"
#include "render/RenderComponents.h"
#include "scene/Texture.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"

#include <algorithm>
#include <cmath>

#include <glm/geometric.hpp>

namespace qs {
namespace {

constexpr uint32_t kMaxCountedEmitters = 16384;  // the scratch buffer's u32s
constexpr uint32_t kMaxSubEmitterSlots = 200000;
// OpenGL guarantees 65535 work groups along each axis and no more, so RunParticleSimulation splits
// longer emitter lists into several dispatches.
constexpr uint32_t kMaxRowsPerDispatch = 65535;

// Rounds up, so a partly filled group still runs: 64 items in groups of 64 need 1 and 65 need 2.
// Zero items give zero groups, a dispatch that does nothing.
uint32_t Groups(uint32_t n, uint32_t size) { return (n + size - 1) / size; }

// AllocParticles' answer when the buffer can't grow.
constexpr uint32_t kNoParticleSlots = UINT32_MAX;

// The pointer belongs to the name component, so it holds only while that component stays
// unchanged.
const char* EmitterName(const Registry& registry, Entity e) {
  const NameComponent* name = registry.TryGet<NameComponent>(e);
  return name ? name->name.c_str() : "emitter";
}

}  // namespace

// Takes n slots from the free list and returns the first. If AllocSlots had to raise the capacity,
// the GPU buffer is replaced by a larger one with the old particles copied across. A refusal
// returns kNoParticleSlots and leaves the free list, the capacity and the buffer as they were.
uint32_t Renderer::Core::AllocParticles(uint32_t n) {
  ParticleGpuState& ps = *m_particles;
  uint32_t old = ps.capacity;
  // AllocSlots changes both the list and the capacity, so both are saved before the call for
  // refuse to put back.
  const std::vector<SlotRange> oldFree = ps.free;
  uint32_t grewFrom = UINT32_MAX;
  const uint32_t first = AllocSlots(ps.free, ps.capacity, n, &grewFrom);
  // grewFrom keeps its starting value unless the capacity was raised, and without growth the
  // present buffer already holds the slots.
  if (grewFrom == UINT32_MAX) return first;
  // The grown buffer must fit one storage binding and the device's memory; else nothing changes.
  auto refuse = [&] {
    ps.free = oldFree;
    ps.capacity = old;
    return kNoParticleSlots;
  };
  if (!ps.budget.BufferFits(ps.capacity)) return refuse();
  GLenum earlier = glGetError();
  while (earlier != GL_NO_ERROR) earlier = glGetError();  // so the check below sees only this allocation
  GLuint grown = 0;
  glGenBuffers(1, &grown);
  glBindBuffer(GL_COPY_WRITE_BUFFER, grown);
  glBufferData(GL_COPY_WRITE_BUFFER, static_cast<GLsizeiptr>(uint64_t{ps.capacity} * sizeof(GpuParticle)), nullptr,
               GL_DYNAMIC_DRAW);
  // glBufferData reports failed storage only through glGetError. The old buffer is still untouched
  // at this point, so the existing rings carry on after a refusal.
  if (glGetError() == GL_OUT_OF_MEMORY) {
    glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
    glDeleteBuffers(1, &grown);
    return refuse();
  }
  uint32_t& buffer = m_startup.particle_buffers[0];
  // Old particles keep their offsets, so the first slot of each existing ring stays right. Growing
  // from 1000 to 3000 slots copies 0 to 999 and leaves the rest undefined, which is why
  // EmitterRing marks a new ring for reset.
  if (buffer != 0 && old > 0) {
    glBindBuffer(GL_COPY_READ_BUFFER, buffer);
    glCopyBufferSubData(GL_COPY_READ_BUFFER, GL_COPY_WRITE_BUFFER, 0, 0,
                        static_cast<GLsizeiptr>(uint64_t{old} * sizeof(GpuParticle)));
    glBindBuffer(GL_COPY_READ_BUFFER, 0);
  }
  glBindBuffer(GL_COPY_WRITE_BUFFER, 0);
  if (buffer != 0) glDeleteBuffers(1, &buffer);
  // The buffer's name changes here, so any binding made earlier is stale. RunParticleSimulation
  // binds it after the packing, when no more rings are allocated in the frame.
  buffer = grown;
  return first;
}

// Forgets the rings but keeps the buffer: its whole capacity returns as a single free range.
// Emitters get new rings, marked for reset, the next time they are packed.
void Renderer::Core::ResetParticleRings() {
  ParticleGpuState& ps = *m_particles;
  ps.budget.Reset();
  ps.rings.clear();
  ps.free.clear();
  if (ps.capacity > 0) ps.free.push_back({0, ps.capacity});
}

void Renderer::Core::ReleaseParticles() {
  ParticleGpuState& ps = *m_particles;
  for (uint32_t* name : {&ps.fluid_state, &ps.fluid_records, &ps.fluid_grid, &ps.fluid_shapes}) {
    if (*name != 0) glDeleteBuffers(1, name);
    *name = 0;
  }
  ps.fluid_state_bytes = ps.fluid_grid_bytes = 0;
  if (ps.curves_texture != 0) glDeleteTextures(1, &ps.curves_texture);
  ps.curves_texture = 0;
  ps.curve_row_count = 0;
  ps.order_pairs = 0;
  // The capacity must be zero before the reset below, or that would list free slots in a buffer
  // that is going away.
  ps.capacity = 0;  // the particle buffer itself goes with the start-up objects
  ResetParticleRings();
  ps.plan = ParticleDrawPlan{};
  ps.fluid_jobs.clear();
  // The loops in TakeParticleAnswers run over these lists, so with them empty a late read-back
  // writes to no emitter.
  for (auto& list : ps.counted) list.clear();
  for (auto& list : ps.fluid_entities) list.clear();
  for (auto& list : ps.fluid_colliders) list.clear();
}

// Packs the emitters on the CPU, then simulates and sorts on the GPU. The packing may grow or move
// rings, so it must be finished before the buffers are bound. The plan is emptied first, so a
// return without records leaves DrawParticles nothing to draw.
void Renderer::Core::SimulateParticles(Scene& scene, const Camera& camera, const glm::mat4& viewProjection) {
  (void)viewProjection;
  ParticleGpuState& ps = *m_particles;
  Registry& registry = scene.registry;
  ps.plan = ParticleDrawPlan{};
  ps.fluid_jobs.clear();

  // 1: last frames' answers
  TakeParticleAnswers(registry);

  // 2-3
  registry.View<ParticleEmitter>().Each(
      [&](Entity, ParticleEmitter& emitter) { m_stats.particles += static_cast<uint32_t>(std::max(emitter.live, 0)); });
  ps.curve_rows.clear();
  ps.curve_row.clear();
  // The clock moves by a fixed sixtieth per call, not by measured time. It wraps at 1000 when
  // packed below, so 1000.5 is sent as 0.5 and the float keeps its fine steps.
  ps.clock += 1.0 / 60.0;

  // 4: the emitters
  ps.records.clear();
  ps.sort_entries.clear();
  EmitterPack pack;
  pack.gravity = scene.settings.gravity;
  pack.frame = static_cast<uint32_t>(m_frameCounter);
  pack.clock = static_cast<float>(std::fmod(ps.clock, 1000.0));
  registry.View<ParticleEmitter, WorldTransform>().Each([&](Entity e, ParticleEmitter& emitter, WorldTransform& wt) {
    PackEmitter(scene, camera, e, emitter, wt, pack);
  });

  // 5: rings not simulated this frame go back
  ReleaseUnseenRings();
  // The unseen rings are released before this return, so the slots of the last emitter also go
  // back when it disappears.
  if (ps.records.empty()) return;

  // 6: the simulation
  RunParticleSimulation(scene, pack);

  // 7-9: the draw order and the per-particle sort
  ps.plan = PlanParticleDraws(ps.sort_entries);
  // No jobs means nothing needs a per-particle sort; the plan's draws still stand and are drawn in
  // stored order.
  if (ps.plan.jobs.empty()) return;
  SortParticles(camera);
}

// Brings live counts and fluid results from an earlier frame back to the emitters. An answer is
// matched with the entity list saved for its own slot, because this frame's emitters may differ.
// While no answer is ready, the emitters keep their last values.
void Renderer::Core::TakeParticleAnswers(Registry& registry) {
  ParticleGpuState& ps = *m_particles;
  if (const int slot = CollectReadback(m_particleRing); slot >= 0) {
    const auto* counts = static_cast<const uint32_t*>(m_particleRing.Data(slot));
    const std::vector<uint32_t>& listed = ps.counted[static_cast<size_t>(slot)];
    for (size_t i = 0; i < listed.size(); ++i) {
      const Entity e{listed[i]};
      // The entity may have been destroyed since the counts were asked for. Its place in the list
      // is skipped but not removed, as i also indexes the counts.
      if (!registry.Valid(e)) continue;
      if (ParticleEmitter* emitter = registry.TryGet<ParticleEmitter>(e)) emitter->live = static_cast<int32_t>(counts[i]);
    }
  }
  if (const int slot = CollectReadback(m_fluidRing); slot >= 0) {
    const auto* records = static_cast<const GpuFluid*>(m_fluidRing.Data(slot));
    const std::vector<uint32_t>& listed = ps.fluid_entities[static_cast<size_t>(slot)];
    const auto& colliders = ps.fluid_colliders[static_cast<size_t>(slot)];
    for (size_t i = 0; i < listed.size(); ++i) {
      const Entity e{listed[i]};
      if (!registry.Valid(e)) continue;
      ParticleEmitter* emitter = registry.TryGet<ParticleEmitter>(e);
      if (emitter == nullptr) continue;
      // The collider lists may be fewer than the fluids, and those without one get an empty list.
      UnpackFluidStats(records[i], *emitter, i < colliders.size() ? colliders[i] : std::vector<Entity>{});
    }
  }
}

// Finds or makes the ring for an emitter, with the slot count the budget grants rather than the
// one wanted. It returns null when the particle buffer can't grow.
ParticleRing* Renderer::Core::EmitterRing(uint32_t handle, const char* name, uint64_t wanted) {
  ParticleGpuState& ps = *m_particles;
  const uint32_t slots = ps.budget.RingSlots(handle, name, wanted);
  ParticleGpuState::Ring& record = ps.rings[handle];
  ParticleRing& ring = record.ring;
  // A changed size means a new ring, and the old particles are not carried over. The old range is
  // freed first so that the new one may reuse it. The reset flag and zero cursor make the
  // simulation start afresh in slots that may hold another emitter's data.
  if (ring.capacity != slots) {
    if (ring.capacity > 0) FreeSlots(ps.free, {ring.first, ring.capacity});
    ring.capacity = 0;
    const uint32_t first = AllocParticles(slots);
    if (first == kNoParticleSlots) {
      // The record is erased so that no ring without slots is left behind. Switching the emitter
      // off makes PackEmitter skip it at IsOff, instead of trying the failed allocation again each
      // frame.
      ps.rings.erase(handle);
      ps.budget.SwitchOff(handle, name, slots);
      return nullptr;
    }
    ring.first = first;
    ring.capacity = slots;
    ring.cursor = 0;
    ring.reset = true;
  }
  // The stamp marks the ring as used this frame; ReleaseUnseenRings takes back rings with another
  // stamp.
  record.stamp = m_frameCounter;
  return &ring;
}

// Adds one emitter to the frame's lists: its GPU record, its entity for the read-back, its draw
// entry and, where needed, a fluid job and curve rows. An early return comes before the ring is
// stamped, so an emitter that is skipped also loses its slots this frame.
void Renderer::Core::PackEmitter(Scene& scene, const Camera& camera, Entity e, ParticleEmitter& emitter,
                           const WorldTransform& wt, EmitterPack& pack) {
  ParticleGpuState& ps = *m_particles;
  Registry& registry = scene.registry;
  if (registry.AllOf<Template>(e)) return;
  const uint32_t handle = static_cast<uint32_t>(e);
  if (ps.budget.IsOff(handle)) return;
  const bool sub = !emitter.burst_source.empty();
  uint64_t wanted = static_cast<uint64_t>(std::max(1, emitter.maximum));
  Entity parentEntity = NullEntity;
  if (sub) {
    parentEntity = scene.FindByName(emitter.burst_source);
    const ParticleEmitter* parent =
        parentEntity != NullEntity && registry.Valid(parentEntity) ? registry.TryGet<ParticleEmitter>(parentEntity) : nullptr;
    if (parent == nullptr) return;
    // A sub-emitter needs room for a burst from each of its parent's particles. A burst of 50 with
    // 1000 parents asks for 50000 slots, and 500 with 1000 is cut from 500000 to 200000. The
    // product is taken in 64 bits so that large settings don't overflow.
    const int64_t slots = int64_t{std::max(1, emitter.burst_count)} * std::max(0, parent->maximum);
    wanted = static_cast<uint64_t>(std::clamp<int64_t>(slots, 1, kMaxSubEmitterSlots));
  }
  ParticleRing* found = EmitterRing(handle, EmitterName(registry, e), wanted);
  if (found == nullptr) return;
  ParticleRing& ring = *found;

  const bool fluid = emitter.fluid && !sub;
  float fluidStep = 0.0f;
  if (fluid) {
    fluidStep = TakeParticleStep(emitter);  // reads the pending time the record is about to take
    emitter.fluid_stepped = fluidStep;
  }
  const ParticleRing* parentRing = nullptr;
  ParticleRing orphan;  // a parent without a ring yet: no births, no time
  bool parentMissing = false;
  if (sub) {
    // A new parent may come later in the walk than its child and have no ring yet. The lookup uses
    // find, since indexing would create an empty record for the parent.
    auto parentFound = ps.rings.find(static_cast<uint32_t>(parentEntity));
    parentRing = parentFound != ps.rings.end() ? &parentFound->second.ring : nullptr;
    if (parentRing == nullptr) {
      parentRing = &orphan;
      parentMissing = true;
    }
  }
  GpuEmitter gpu = MakeGpuEmitter(emitter, handle, wt.world, pack.gravity, ring, parentRing, pack.frame, pack.clock);
  if (parentMissing) gpu.step.x = 0.0f;
  // A fluid with no time to step gets no job, but its record and draw entry are still added, so it
  // stays visible.
  if (fluid && fluidStep > 0.0f)
    ps.fluid_jobs.push_back({handle, &emitter, wt.world, ring.first, ring.capacity, fluidStep});
  if (!emitter.color_curve.empty() || !emitter.size_curve.empty())
    ps.curve_row[handle] = AppendCurveRows(emitter, ps.curve_rows);
  // Records and entities are pushed together and must stay in step: the count read back at index i
  // belongs to entity i.
  ps.records.push_back(gpu);
  pack.entities.push_back(handle);
  // The squared distance from the camera to the emitter's origin is enough to order the emitters.
  const glm::vec3 offset = glm::vec3(wt.world[3]) - camera.position;
  ps.sort_entries.push_back({&emitter, handle, ring.first, ring.used, glm::dot(offset, offset)});
  pack.largest = std::max(pack.largest, ring.active);
}

// Returns the slots of rings that were not stamped this frame, whether the emitter was destroyed,
// switched off or lost its parent. It relies on the packing having run first. After an erase the
// loop goes on from the returned iterator, so no ring is passed over.
void Renderer::Core::ReleaseUnseenRings() {
  ParticleGpuState& ps = *m_particles;
  for (auto it = ps.rings.begin(); it != ps.rings.end();) {
    if (it->second.stamp == m_frameCounter) {
      ++it;
      continue;
    }
    if (it->second.ring.capacity > 0) FreeSlots(ps.free, {it->second.ring.first, it->second.ring.capacity});
    it = ps.rings.erase(it);
  }
}

// Uploads the records and dispatches a grid: one row for each emitter, and across it enough groups
// of 64 for the largest ring. Smaller emitters share that width.
void Renderer::Core::RunParticleSimulation(Scene& scene, const EmitterPack& pack) {
  ParticleGpuState& ps = *m_particles;
  const uint32_t count = static_cast<uint32_t>(ps.records.size());
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, m_startup.particle_buffers[1]);
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(count * sizeof(GpuEmitter)), ps.records.data(),
               GL_STREAM_DRAW);
  // The slot stays -1 when there are too many emitters or no read-back slot is free. The
  // simulation then runs without counting, and the emitters keep their earlier live counts.
  int slot = -1;
  if (count <= kMaxCountedEmitters) {
    slot = m_particleRing.Acquire(uint64_t{count} * sizeof(uint32_t));
    // The answer arrives in a later frame, so the slot keeps its own copy of the entity list.
    if (slot >= 0) ps.counted[static_cast<size_t>(slot)] = pack.entities;
  }
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 12, m_startup.particle_buffers[0]);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 13, m_startup.particle_buffers[1]);
  // Binding 14 gets the scratch buffer when nothing is counted, so the shader still has a buffer
  // there.
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 14, slot >= 0 ? m_particleRing.source.buffer : m_startup.scratch_buffer);
  Shader& sim = m_programs.particle_sim;
  sim.Use();
  sim.SetInt("uCount", slot >= 0 ? 1 : 0);
  // The first pass covers all rows before the second begins, and the barrier after each dispatch
  // lets the next one see its writes.
  for (int pass = 0; pass < 2; ++pass) {
    sim.SetInt("uPass", pass);
    // With 70000 emitters the first dispatch takes 65535 rows and the second the other 4465,
    // starting at row 65535. The shader needs uFirstRow because work group numbers start at 0 in
    // each dispatch.
    for (uint32_t row = 0; row < count; row += kMaxRowsPerDispatch) {
      sim.SetInt("uFirstRow", static_cast<int32_t>(row));
      glDispatchCompute(Groups(pack.largest, 64), std::min(kMaxRowsPerDispatch, count - row), 1);
      glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
    }
  }
  if (!ps.fluid_jobs.empty()) SimulateFluids(scene, ps.fluid_jobs);
  if (!ps.curve_rows.empty()) UploadCurveRows();
  // The read-back is submitted after the dispatches that write the counts.
  if (slot >= 0) m_particleRing.Submit(slot);
}

// The image is sent again in full because the rows are rebuilt each frame. In a frame without
// curves this is not called and the old image stays, but curve_row is empty then, so DrawParticles
// sends -1 for each emitter.
void Renderer::Core::UploadCurveRows() {
  ParticleGpuState& ps = *m_particles;
  if (ps.curves_texture == 0) {
    glGenTextures(1, &ps.curves_texture);
    glBindTexture(GL_TEXTURE_2D, ps.curves_texture);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  ps.curve_row_count = static_cast<int32_t>(ps.curve_rows.size() / kCurveRowLength);
  glBindTexture(GL_TEXTURE_2D, ps.curves_texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA32F, kCurveRowLength, ps.curve_row_count, 0, GL_RGBA, GL_FLOAT,
               ps.curve_rows.data());
  glBindTexture(GL_TEXTURE_2D, 0);
}

// Sorts the particles of the emitters in the plan's jobs in three steps: fill the pair buffer with
// ones, let one shader write the keys, then run the bitonic steps over the whole buffer.
void Renderer::Core::SortParticles(const Camera& camera) {
  ParticleGpuState& ps = *m_particles;
  const uint32_t pairs = OrderBufferPairs(ps.plan.sorted_total);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, m_startup.particle_buffers[3]);
  // The buffer only grows; a smaller frame uses its front part.
  if (ps.order_pairs < pairs) {
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(uint64_t{pairs} * 8), nullptr, GL_DYNAMIC_DRAW);
    ps.order_pairs = pairs;
  }
  // Pairs that no job writes then hold a fixed value rather than the last frame's entries.
  const GLuint ones = 0xFFFFFFFFu;
  glClearBufferSubData(GL_SHADER_STORAGE_BUFFER, GL_R32UI, 0, static_cast<GLsizeiptr>(uint64_t{pairs} * 8),
                       GL_RED_INTEGER, GL_UNSIGNED_INT, &ones);
  glBindBuffer(GL_SHADER_STORAGE_BUFFER, m_startup.particle_buffers[2]);
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(ps.plan.jobs.size() * sizeof(glm::uvec4)),
               ps.plan.jobs.data(), GL_STREAM_DRAW);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 15, m_startup.particle_buffers[3]);
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 11, m_startup.particle_buffers[2]);
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT | GL_BUFFER_UPDATE_BARRIER_BIT);
  Shader& keys = m_programs.particle_keys;
  keys.Use();
  keys.SetVec3("uCameraPos", camera.position);
  glDispatchCompute(Groups(ps.plan.largest_sorted, 64), static_cast<GLuint>(ps.plan.jobs.size()), 1);
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
  Shader& sort = m_programs.particle_sort;
  sort.Use();
  // Each bitonic step compares what the step before has moved, so the order of the steps and the
  // barrier after each one are both needed.
  for (const SortStep& step : BitonicSteps(pairs)) {
    sort.SetInt("uMode", step.mode);
    sort.SetInt("uK", static_cast<int32_t>(step.k));
    sort.SetInt("uJ", static_cast<int32_t>(step.j));
    // The division drops any remainder, so the pair count has to be a multiple of 1024: 4096 pairs
    // give 4 groups, while 1000 would give none and stay unsorted.
    glDispatchCompute(pairs / 1024, 1, 1);
    glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
  }
}

// Simulates first, even if nothing is drawn afterwards, then draws the plan's entries into the
// framebuffer the caller has bound. The ambient coefficients in ps.sh have to be set by the caller
// beforehand.
void Renderer::Core::DrawParticles(Scene& scene, const Camera& camera, const glm::mat4& viewProjection, bool hasSun,
                             const glm::vec3& sunDir, const glm::vec3& sunColor) {
  SimulateParticles(scene, camera, viewProjection);
  ParticleGpuState& ps = *m_particles;
  if (ps.plan.draws.empty()) return;
  Shader& shader = m_programs.particle;
  shader.Use();
  shader.SetMat4("uViewProj", viewProjection);
  shader.SetVec3("uCamRight", camera.Right());
  shader.SetVec3("uCamUp", camera.Up());
  shader.SetVec2("uScreenSize", glm::vec2(m_targets.render_size));
  shader.SetFloat("uNear", camera.near_plane);
  shader.SetFloat("uFar", camera.far_plane);
  shader.SetInt("uOrtho", camera.ortho ? 1 : 0);
  shader.SetVec3("uCameraPos", camera.position);
  shader.SetVec3("uCameraForward", camera.Forward());
  shader.SetInt("uSoft", m_settings.ssao ? 1 : 0);
  glUniform3fv(shader.Location("uSH"), 9, &ps.sh[0][0]);
  shader.SetFloat("uIBL", m_ambientStrength);
  shader.SetInt("uHasSun", hasSun ? 1 : 0);
  shader.SetVec3("uSunDir", sunDir);
  shader.SetVec3("uSunColor", sunColor);
  glUniform3i(shader.Location("uClusterDims"), LightClusters::kColumns, LightClusters::kRows, LightClusters::kSlices);
  shader.SetFloat("uClusterNear", m_clusters.near);
  shader.SetFloat("uClusterScale", m_clusters.slice_scale);
  m_clusters.Bind();
  BindProbes(shader);

  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 12, m_startup.particle_buffers[0]);
  // Before the first sort there is no order buffer, and the scratch buffer fills the binding.
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 15, m_startup.particle_buffers[3] != 0 && ps.order_pairs > 0
                                                     ? m_startup.particle_buffers[3]
                                                     : m_startup.scratch_buffer);
  glActiveTexture(GL_TEXTURE0 + 1);
  glBindTexture(GL_TEXTURE_2D, m_targets.scene_depth != 0 ? m_targets.scene_depth : m_targets.prepass_depth);
  glActiveTexture(GL_TEXTURE0 + 2);
  glBindTexture(GL_TEXTURE_2D, ps.curves_texture != 0 ? ps.curves_texture : (m_startup.white ? m_startup.white->gl_name : 0));
  glEnable(GL_BLEND);
  glDepthMask(GL_FALSE);
  glDisable(GL_CULL_FACE);
  glBindVertexArray(m_startup.quad_vertex_array);
  // The entries are drawn in the plan's order. Grouping them by texture or blend mode would save
  // state changes but put blended emitters over each other wrongly.
  for (const ParticleDrawEntry& draw : ps.plan.draws) {
    const ParticleEmitter& e = *draw.emitter;
    // These emitters are left to DrawFluidSurfaces. Sub-emitters are still drawn here, as
    // PackEmitter does not treat them as fluids.
    if (ps.surfaces_on && e.fluid && e.surface && e.burst_source.empty()) continue;
    // Additive particles keep the full background and add to it, so their order doesn't matter;
    // the others cover it by their alpha.
    glBlendFunc(GL_SRC_ALPHA, e.additive ? GL_ONE : GL_ONE_MINUS_SRC_ALPHA);
    shader.SetInt("uHasTexture", e.texture ? 1 : 0);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, e.texture ? e.texture->gl_name : 0);
    shader.SetInt("uFirst", static_cast<int32_t>(draw.first));
    shader.SetInt("uSorted", draw.sorted ? 1 : 0);
    shader.SetVec4("uColorStart", e.start_color);
    shader.SetVec4("uColorEnd", e.end_color);
    auto row = ps.curve_row.find(draw.entity);
    // A row of -1 tells the shader that the emitter has no curves.
    shader.SetFloat("uCurveRow", row != ps.curve_row.end() ? static_cast<float>(row->second) : -1.0f);
    shader.SetFloat("uCurveRows", static_cast<float>(std::max(1, ps.curve_row_count)));
    shader.SetVec3("uFlipbook", glm::vec3(std::max(1, e.flipbook_columns), std::max(1, e.flipbook_rows), e.flipbook_fps));
    shader.SetFloat("uStretch", e.stretch);
    shader.SetVec2("uSize", glm::vec2(e.start_size, e.end_size));
    shader.SetFloat("uBrightness", e.brightness);
    // A negative setting lets the blend mode decide: additive particles are unlit and the others
    // lit. A value of 0 or more is passed on as it is.
    shader.SetInt("uLit", e.lit >= 0 ? e.lit : (e.additive ? 0 : 1));
    // Four strip vertices make one quad, and each instance is one particle.
    glDrawArraysInstanced(GL_TRIANGLE_STRIP, 0, 4, static_cast<GLsizei>(draw.count));
    ++m_stats.draws;
  }
  glBindVertexArray(0);
  // Depth writes go back on because a later depth clear obeys the mask.
  glDepthMask(GL_TRUE);
  glDisable(GL_BLEND);
  glActiveTexture(GL_TEXTURE0);
}

}  // namespace qs
