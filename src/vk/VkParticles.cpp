// The GPU particles: the shared particle buffer and its rings, the per-frame packing of emitters
// into records, the back-to-front sort jobs, the simulation and sort dispatches, the live counts
// read back two frames late, and the sprite draws of the transparent pass.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "render/ParticleRecords.h"
#include "render/RenderComponents.h"
#include "scene/Scene.h"
#include "vk/BarrierMasks.h"
#include "vk/MemoryBarrier.h"
#include "vk/VkRendererCore.h"

namespace qs {
namespace {

// Simulates particles on the GPU and draws them as sprites. Each emitter owns a ring, a range of
// one shared particle buffer. SimulateParticles reads back older counts, packs the emitters into
// records, orders the draws, then records the compute work; RecordParticlePass later draws from
// the list this leaves in m_particleDraws. That list holds pointers to the emitters, so they must
// stay in place between the two calls. The compute work goes to the async queue when a command
// buffer is available there, otherwise into the frame's own.
constexpr uint32_t kNoSlot = 0xFFFFFFFFu;

using namespace vk::barrier;
constexpr VkAccessFlags2 kStorageRW = VK_ACCESS_2_SHADER_STORAGE_READ_BIT | VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT;
using vk::MemoryBarrier;

void Copy(vk::Context& c, vk::Buffer& buffer, const void* data, size_t bytes) {
  // Skips silently when the buffer is unmapped or too small, as after a failed Grow, so callers
  // that depend on the data check the size themselves.
  if (!buffer.mapped || bytes == 0 || bytes > buffer.size) return;
  std::memcpy(buffer.mapped, data, bytes);
  vmaFlushAllocation(c.allocator, buffer.allocation, 0, VK_WHOLE_SIZE);
}

// The 96-byte push block of vk_particle.vert and .frag.
struct SpritePush {
  // A start in the particle buffer, or in the order buffer when sorted is 1.
  uint32_t first;
  uint32_t sorted;
  // Minus one means no curve here, and no texture in the next field.
  int32_t curveRow;
  int32_t texture;
  glm::vec4 colorStart, colorEnd, size, flipbook, extra;
};
// Four 4-byte values and five vec4s: 16 + 80 = 96.
static_assert(sizeof(SpritePush) == 96);

// One emitter as the frame gathered it.
struct Gathered {
  Entity entity;
  ParticleEmitter* emitter;
  // Points into m_emitterSlots. ReleaseUnseenRings erases only rings not stamped this frame, so a
  // gathered ring survives it.
  vk::EmitterSlot* ring;
  // Squared, since it is used only for comparison and needs no square root.
  float distance2;
  int32_t curveRow;
};

}  // namespace

// Returns the first particle of a free range of n, growing the shared buffer when no range fits,
// or kNoSlot on failure. The growth is tried on a copy of the allocator, so a failure leaves the
// real one and the old buffer as they were.
uint32_t VkRenderer::Core::AllocParticles(uint32_t n) {
  if (std::optional<uint32_t> first = m_particleSlots.Take(n)) return *first;
  vk::Context& c = *m_context;
  // The old buffer is destroyed at once and both slots' sets are rewritten below, so no submitted
  // work may still be using them.
  vkDeviceWaitIdle(c.device);
  const uint32_t old = m_particleSlots.Capacity();
  vk::ParticleSlots grown = m_particleSlots;
  const uint32_t first = grown.TakeGrowing(n);
  if (!m_particleBudget.BufferFits(grown.Capacity())) return kNoSlot;  // past one storage binding
  constexpr VkBufferUsageFlags usage =
      VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  vk::Buffer buffer = c.CreateBuffer(uint64_t(grown.Capacity()) * sizeof(GpuParticle), usage, false);
  if (!buffer.buffer) return kNoSlot;  // logged by the context; the old buffer and its rings stay
  if (m_particles.buffer) {
    c.Immediate([&](VkCommandBuffer cmd) {
      // The whole old range is copied, because rings may lie anywhere in it and keep their
      // offsets.
      VkBufferCopy region{0, 0, uint64_t(old) * sizeof(GpuParticle)};
      vkCmdCopyBuffer(cmd, m_particles.buffer, buffer.buffer, 1, &region);
    });
  }
  c.DestroyBuffer(m_particles);
  m_particles = buffer;
  for (PerFrame& slot : m_slots)
    for (VkDescriptorSet set : {slot.setA, slot.setB})
      WriteDescriptor(set, vk::kBindParticles, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, m_particles.buffer, VK_NULL_HANDLE,
                      VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED);
  // Committed last, when the buffer it describes is in place.
  m_particleSlots = grown;
  return first;
}

// Takes the counts written at this slot's last use and stores them in the emitters. The flag is
// cleared first, so one set of counts is consumed once.
void VkRenderer::Core::ReadParticlesBack(Scene& scene, int s) {
  PerFrame& slot = m_slots[s];
  vk::ParticleReadBack& back = m_particleReadBack[s];
  if (!slot.particlesReady) return;
  slot.particlesReady = false;
  if (!slot.liveCounts.mapped) return;
  vmaInvalidateAllocation(m_context->allocator, slot.liveCounts.allocation, 0, VK_WHOLE_SIZE);
  const uint32_t* counts = static_cast<const uint32_t*>(slot.liveCounts.mapped);
  // Bounded by both the entity list and the buffer's 4-byte entries.
  const size_t n = std::min<size_t>(back.emitters.size(), slot.liveCounts.size / 4);
  for (size_t i = 0; i < n; ++i) {
    // Entities may have been destroyed since the counts were requested, so each is checked before
    // use.
    if (!scene.registry.Valid(back.emitters[i])) continue;
    if (ParticleEmitter* e = scene.registry.TryGet<ParticleEmitter>(back.emitters[i])) e->live = int32_t(counts[i]);
  }
}

// What one frame's simulation packs and orders: the emitters' records, the rings gathered with
// their distances, the fluids stepped, and the sort's jobs over the order buffer.
struct VkRenderer::Core::ParticlePack {
  // Filled in step with gathered, so equal indices mean the same emitter until OrderParticleDraws
  // sorts gathered; records keeps its order.
  std::vector<GpuEmitter> records;
  std::vector<Gathered> gathered;
  std::vector<vk::FluidEntry> fluids;
  uint32_t largest = 0;  // the most live particles of one ring
  glm::vec3 gravity{0.0f}, cameraPos{0.0f};
  // One entry per sorted ring: first particle, particle count, offset in the order buffer, job
  // index.
  std::vector<glm::uvec4> jobs;
  uint32_t length = 0, largestSorted = 0;  // the order buffer's pairs; the longest sorted run
};

// The order of the steps matters: the read-back must come before this slot's buffers are reused,
// packing before unseen rings are released, and the read-back list before the draws are sorted.
// Failures along the way skip the simulation for this frame without stopping the rendering.
void VkRenderer::Core::SimulateParticles(VkCommandBuffer cmd, Scene& scene, const glm::vec3& cameraPos) {
  vk::Context& c = *m_context;
  const int s = c.currentFrame;
  PerFrame& slot = m_slots[s];
  m_particleDispatches = 0;
  m_particleDraws.clear();
  m_curveRows.clear();
  ReadParticlesBack(scene, s);
  ReadFluidsBack(scene, s);
  scene.registry.View<ParticleEmitter>().Each([&](ParticleEmitter& e) { m_stats.particles += uint32_t(std::max(0, e.live)); });
  // The clock moves a fixed sixtieth of a second per call, whatever the real frame time was.
  m_particleClock += 1.0 / 60.0;
  ++m_particleFrame;

  // ---- gather and pack ----
  ParticlePack p;
  std::vector<GpuEmitter>& records = p.records;
  std::vector<Gathered>& gathered = p.gathered;
  std::vector<vk::FluidEntry>& fluids = p.fluids;
  const glm::vec3 gravity = scene.settings.gravity;
  p.gravity = gravity;
  p.cameraPos = cameraPos;
  scene.registry.View<ParticleEmitter, WorldTransform>(Exclude<Template>{}).Each(
      [&](Entity entity, ParticleEmitter& emitter, WorldTransform& wt) { PackEmitter(p, scene, entity, emitter, wt); });
  // Must follow the packing, which stamps the rings still in use.
  ReleaseUnseenRings();

  // At least one row is asked for, so the curve binding has a buffer even when no emitter has
  // curves.
  const size_t curveBytes = std::max<size_t>(1, m_curveRows.size()) * sizeof(glm::vec4);
  Grow(slot.curves, curveBytes, vk::kBindCurves);
  if (!m_curveRows.empty()) Copy(c, slot.curves, m_curveRows.data(), m_curveRows.size() * sizeof(glm::vec4));

  if (gathered.empty()) {
    // With nothing simulated there is no entity to match to a later count.
    m_particleReadBack[s].emitters.clear();
    return;
  }
  VkCommandBuffer compute = c.ComputeCommands();
  const bool async = compute != VK_NULL_HANDLE;
  if (!async) compute = cmd;

  const uint32_t emitters = uint32_t(records.size());
  // All ones: the buffer is bound through the compute set below and has no binding in set 0.
  Grow(slot.emitters, uint64_t(emitters) * sizeof(GpuEmitter), 0xFFFFFFFFu);
  Copy(c, slot.emitters, records.data(), records.size() * sizeof(GpuEmitter));
  Grow(slot.liveCounts, uint64_t(emitters) * 4, 0xFFFFFFFFu);
  if (!slot.emitters.mapped || slot.emitters.size < emitters * sizeof(GpuEmitter) ||
      slot.liveCounts.size < emitters * 4u)
    return;  // the tables couldn't grow (logged): no simulation this frame
  vkCmdFillBuffer(compute, slot.liveCounts.buffer, 0, uint64_t(emitters) * 4, 0);
  vk::ParticleReadBack& back = m_particleReadBack[s];
  back.emitters.clear();
  // Taken before OrderParticleDraws sorts the list, so entry i still belongs to record i and to
  // the i-th count.
  for (const Gathered& g : gathered) back.emitters.push_back(g.entity);
  slot.particlesReady = true;

  OrderParticleDraws(p);
  const std::vector<glm::uvec4>& jobs = p.jobs;
  Grow(slot.sortJobs, std::max<size_t>(1, jobs.size()) * sizeof(glm::uvec4), 0xFFFFFFFFu);
  if (!jobs.empty()) Copy(c, slot.sortJobs, jobs.data(), jobs.size() * sizeof(glm::uvec4));

  // ---- the compute set ----
  VkDescriptorSetLayout layout = m_layouts.particleCompute;
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = slot.pool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &layout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  if (vkAllocateDescriptorSets(c.device, &alloc, &set) != VK_SUCCESS) {
    // no set, no simulation this frame: the rings are drawn as they lie and nothing is read back
    slot.particlesReady = false;
    // Both lists are in sorted order by now, so index i names the same emitter in each. The draws
    // are pointed back at the rings themselves, since no sorted order will be computed.
    for (size_t i = 0; i < m_particleDraws.size(); ++i)
      m_particleDraws[i] = {gathered[i].emitter, gathered[i].ring->first, gathered[i].ring->used, false,
                          gathered[i].curveRow};
    return;
  }
  const std::pair<uint32_t, VkBuffer> buffers[] = {{11, slot.sortJobs.buffer},
                                                   {12, m_particles.buffer},
                                                   {13, slot.emitters.buffer},
                                                   {14, slot.liveCounts.buffer},
                                                   {15, m_particleOrder.buffer}};
  for (const auto& [binding, buffer] : buffers)
    WriteDescriptor(set, binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffer, VK_NULL_HANDLE, VK_NULL_HANDLE,
                    VK_IMAGE_LAYOUT_UNDEFINED);
  std::vector<glm::vec4> shapes;
  std::vector<FluidShapeRefs> headers;
  // Remembers which entity each fluid's collider entries stood for, so that a later read-back can
  // match them up. The count is capped by both the packed number and the list's length.
  m_particleReadBack[s].colliders.assign(fluids.size(), {});
  for (size_t k = 0; k < fluids.size(); ++k) {
    headers.push_back(PackFluidShapes(*fluids[k].emitter, uint32_t(k), shapes));
    std::vector<Entity>& colliders = m_particleReadBack[s].colliders[k];
    const std::vector<FluidCollider>& list = fluids[k].emitter->fluid_colliders;
    const size_t n = std::min<size_t>(headers.back().shapes.y, list.size());
    for (size_t i = 0; i < n; ++i) colliders.push_back(list[i].entity);
  }
  // Cleared even without fluids, since RecordParticleCompute steps fluids whenever this list isn't
  // empty.
  m_fluidSubsteps.clear();
  if (!fluids.empty()) PrepareFluids(set, fluids, headers, shapes, gravity);

  RecordParticleCompute(cmd, compute, async, set, p);
}

// Gives one emitter a ring of the right size and appends its record and its gathered entry
// together. A return before lastSeen is stamped lets ReleaseUnseenRings take back a ring the
// emitter held; this happens when a sub-emitter's parent is missing or the budget has switched the
// emitter off.
void VkRenderer::Core::PackEmitter(ParticlePack& p, Scene& scene, Entity entity, ParticleEmitter& emitter,
                                   WorldTransform& wt) {
  const bool sub = !emitter.burst_source.empty();
  const ParticleEmitter* parent = nullptr;
  Entity parentEntity = NullEntity;
  if (sub) {
    parentEntity = scene.FindByName(emitter.burst_source);
    if (parentEntity != NullEntity) parent = scene.registry.TryGet<ParticleEmitter>(parentEntity);
    if (!parent) return;  // names no emitter: skipped, quietly, every frame
  }
  if (m_particleBudget.IsOff(uint32_t(entity))) return;
  const uint32_t wanted =
      sub ? vk::SubEmitterRingSlots(emitter.burst_count, parent->maximum) : vk::EmitterRingSlots(emitter.maximum);
  const NameComponent* named = scene.registry.TryGet<NameComponent>(entity);
  const char* name = named ? named->name.c_str() : "emitter";
  const uint32_t capacity = m_particleBudget.RingSlots(uint32_t(entity), name, wanted, !sub && !emitter.fluid);
  vk::EmitterSlot& ring = m_emitterSlots[entity];
  ring.lastSeen = m_particleFrame;
  // A change of size drops the ring's particles. The old range is freed before the new one is
  // requested, so it can be reused, and capacity is zeroed so that a failed request can't lead to
  // freeing it twice.
  if (capacity != ring.capacity) {
    if (ring.capacity > 0) m_particleSlots.Free(ring.first, ring.capacity);
    ring.capacity = 0;
    ring.head = 0;
    const uint32_t first = AllocParticles(capacity);
    if (first == kNoSlot) {  // the emitter goes dark for the level; the frame goes on
      m_particleBudget.SwitchOff(uint32_t(entity), name, capacity);
      return;
    }
    ring.first = first;
    ring.capacity = capacity;
    // Tells the next record that the range holds another ring's leftovers.
    ring.reset = true;
  }
  if (emitter.fluid && !sub) {
    emitter.fluid_stepped = TakeParticleStep(emitter);
    // A fluid that takes no step this frame is left out of the list but still gets a record and is
    // drawn.
    if (emitter.fluid_stepped > 0.0f)
      p.fluids.push_back({entity, &emitter, wt.world, ring.first, ring.capacity, emitter.fluid_stepped});
  }
  ParticleRing gpuRing{ring.first, ring.capacity, ring.head, ring.reset, ring.used};
  // a sub-emitter whose parent has no ring yet is packed with an empty parent: nothing is born
  ParticleRing parentRing{};
  // Depends on the parent already holding a ring; a parent visited later in its first frame counts
  // as having none.
  if (sub) {
    auto found = m_emitterSlots.find(parentEntity);
    if (found != m_emitterSlots.end() && found->second.capacity > 0)
      parentRing = {found->second.first, found->second.capacity, 0, false};
  }
  GpuEmitter record = MakeGpuEmitter(emitter, uint32_t(entity), wt.world, p.gravity, gpuRing,
                                     sub ? &parentRing : nullptr, uint32_t(m_particleFrame), float(m_particleClock));
  if (sub && parentRing.capacity == 0) record.step.x = 0.0f;
  // The cursor and counts come back through gpuRing and are stored for the next frame; the reset
  // flag is dropped because this record has carried it.
  ring.head = gpuRing.cursor;
  ring.used = gpuRing.used;
  ring.active = gpuRing.active;
  ring.reset = false;
  int32_t curveRow = -1;
  if (!emitter.color_curve.empty() || !emitter.size_curve.empty()) curveRow = AppendCurveRows(emitter, m_curveRows);
  p.records.push_back(record);
  // The fourth column of the world matrix is the emitter's position.
  const glm::vec3 d = glm::vec3(wt.world[3]) - p.cameraPos;
  p.gathered.push_back({entity, &emitter, &ring, glm::dot(d, d), curveRow});
  // The fullest ring sets the width of the simulation dispatch for every emitter.
  p.largest = std::max(p.largest, ring.active);
}

void VkRenderer::Core::ReleaseUnseenRings() {
  // rings of emitters not packed this frame go back
  for (auto it = m_emitterSlots.begin(); it != m_emitterSlots.end();) {
    // The stamp equals the current frame exactly when PackEmitter got as far as the ring this
    // frame.
    if (it->second.lastSeen == m_particleFrame) {
      ++it;
      continue;
    }
    // A ring whose allocation failed has zero capacity and no range to give back.
    if (it->second.capacity > 0) m_particleSlots.Free(it->second.first, it->second.capacity);
    it = m_emitterSlots.erase(it);
  }
}

void VkRenderer::Core::OrderParticleDraws(ParticlePack& p) {
  vk::Context& c = *m_context;
  // ---- back to front: alpha-blended first, the farther first; sorted runs and jobs ----
  std::stable_sort(p.gathered.begin(), p.gathered.end(), [](const Gathered& a, const Gathered& b) {
    if (bool(a.emitter->additive) != bool(b.emitter->additive)) return !a.emitter->additive;
    return a.distance2 > b.distance2;
  });
  // the sorted emitters' run lengths fix the order buffer's length first
  uint32_t e = 0, sortedCount = 0;
  // Uses the same test and limit as the job loop below, so the lengths summed here cover every
  // offset handed out there.
  for (const Gathered& g : p.gathered)
    if (!g.emitter->additive && sortedCount < kMaxSortJobs) e += g.ring->used, ++sortedCount;
  p.length = OrderBufferPairs(e);
  const uint32_t length = p.length;
  // Eight bytes a pair. The wait comes first because the old buffer is destroyed at once and every
  // slot's sets are rewritten.
  if (m_particleOrder.size < uint64_t(length) * 8) {
    vkDeviceWaitIdle(c.device);
    vk::Buffer order = c.CreateBuffer(uint64_t(length) * 8,
                                      VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_DST_BIT, false);
    if (order.buffer) {
      c.DestroyBuffer(m_particleOrder);
      m_particleOrder = order;
      for (PerFrame& other : m_slots)
        for (VkDescriptorSet set : {other.setA, other.setB})
          WriteDescriptor(set, vk::kBindOrder, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, m_particleOrder.buffer,
                          VK_NULL_HANDLE, VK_NULL_HANDLE, VK_IMAGE_LAYOUT_UNDEFINED);
    }
  }
  // without room to sort (the context logged why) every ring is drawn as it lies
  const bool canSort = m_particleOrder.size >= uint64_t(length) * 8;
  std::vector<glm::uvec4>& jobs = p.jobs;
  uint32_t offset = 0;
  for (const Gathered& g : p.gathered) {
    const vk::EmitterSlot& ring = *g.ring;
    // Past the job limit, blended rings are drawn unsorted in ring order.
    if (canSort && !g.emitter->additive && jobs.size() < kMaxSortJobs) {
      jobs.push_back({ring.first, ring.used, offset, uint32_t(jobs.size())});
      // A sorted draw starts at its offset in the order buffer, an unsorted one at its ring. Two
      // rings of 300 and 200 get offsets 0 and 300, and the next would start at 500.
      m_particleDraws.push_back({g.emitter, offset, ring.used, true, g.curveRow});
      offset += ring.used;
      p.largestSorted = std::max(p.largestSorted, ring.used);
    } else {
      m_particleDraws.push_back({g.emitter, ring.first, ring.used, false, g.curveRow});
    }
  }
}

void VkRenderer::Core::RecordParticleCompute(VkCommandBuffer cmd, VkCommandBuffer compute, bool async,
                                             VkDescriptorSet set, const ParticlePack& p) {
  // ---- record ----
  const FixedPipelines& f = m_fixed;
  const uint32_t emitters = uint32_t(p.records.size());
  const VkPipelineLayout pipe = m_layouts.particleComputePipe;
  // The async queue may not name the vertex stage, so only the frame's own buffer waits for
  // earlier sprite draws to finish reading.
  const VkPipelineStageFlags2 before =
      async ? VK_PIPELINE_STAGE_2_TRANSFER_BIT | kCompute
            : VK_PIPELINE_STAGE_2_TRANSFER_BIT | VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT;
  MemoryBarrier(compute, before, VK_ACCESS_2_TRANSFER_WRITE_BIT | VK_ACCESS_2_SHADER_STORAGE_READ_BIT, kCompute,
          kStorageRW);
  vkCmdBindDescriptorSets(compute, VK_PIPELINE_BIND_POINT_COMPUTE, pipe, 0, 1, &set, 0, nullptr);
  // Each dispatch is followed by a storage barrier because the next one reads what it wrote.
  auto dispatch = [&](uint32_t x, uint32_t y) {
    vkCmdDispatch(compute, x, y, 1);
    ++m_particleDispatches;
    vk::ComputeStorageBarrier(compute);
  };
  if (f.particleSim) {
    vkCmdBindPipeline(compute, VK_PIPELINE_BIND_POINT_COMPUTE, f.particleSim);
    // a dispatch holds at most 65535 rows of work groups
    for (int32_t pass = 0; pass < 2; ++pass)
      for (uint32_t row = 0; row < emitters; row += 65535) {
        const int32_t values[3] = {pass, 1, int32_t(row)};  // uPass, uCount, uFirstRow
        vkCmdPushConstants(compute, pipe, vk::kPushStages, 0, sizeof values, values);
        // Groups take 64 particles: a largest ring of 1000 needs 16. Every row gets this width,
        // including emitters with fewer particles.
        dispatch((p.largest + 63) / 64, std::min(emitters - row, 65535u));
      }
  }
  if (!m_fluidSubsteps.empty()) StepFluids(compute);
  // Comes after the simulation and the fluid steps, so the keys are made from this frame's
  // positions.
  if (!p.jobs.empty() && f.particleKeys && f.particleSort) {
    const VkPipelineStageFlags2 readers = async ? kCompute : kCompute | VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT;
    MemoryBarrier(compute, readers, VK_ACCESS_2_SHADER_STORAGE_READ_BIT, VK_PIPELINE_STAGE_2_TRANSFER_BIT,
            VK_ACCESS_2_TRANSFER_WRITE_BIT);
    // Overwrites all pairs first, so keys from an earlier frame can't remain beyond this frame's
    // runs.
    vkCmdFillBuffer(compute, m_particleOrder.buffer, 0, uint64_t(p.length) * 8, 0xFFFFFFFFu);
    MemoryBarrier(compute, VK_PIPELINE_STAGE_2_TRANSFER_BIT, VK_ACCESS_2_TRANSFER_WRITE_BIT, kCompute, kStorageRW);
    vkCmdBindPipeline(compute, VK_PIPELINE_BIND_POINT_COMPUTE, f.particleKeys);
    vkCmdPushConstants(compute, pipe, vk::kPushStages, 0, sizeof(glm::vec3), &p.cameraPos);
    // The longest run sets the width, and each job is a row.
    dispatch((p.largestSorted + 63) / 64, uint32_t(p.jobs.size()));
    vkCmdBindPipeline(compute, VK_PIPELINE_BIND_POINT_COMPUTE, f.particleSort);
    // The steps cover the whole buffer, all the runs together, and must run in this order, since
    // each compares pairs the previous one arranged.
    for (const SortStep& step : BitonicSteps(p.length)) {
      const uint32_t values[3] = {uint32_t(step.mode), step.k, step.j};  // uMode, uK, uJ
      vkCmdPushConstants(compute, pipe, vk::kPushStages, 0, sizeof values, values);
      // The division rounds down, so the length must be a multiple of 1024 to be fully covered:
      // 4096 pairs give 4 groups.
      dispatch(p.length / 1024, 1);
    }
  }
  // Makes the results visible to the sprite vertex shader. The async buffer can't name that stage,
  // so this is recorded only when both share the frame's buffer.
  if (!async)
    MemoryBarrier(cmd, kCompute, VK_ACCESS_2_SHADER_STORAGE_WRITE_BIT, VK_PIPELINE_STAGE_2_VERTEX_SHADER_BIT,
            VK_ACCESS_2_SHADER_STORAGE_READ_BIT);
}

// Draws in list order, which carries the back-to-front sorting, so the loop must not be regrouped.
// It expects rendering to have begun and m_drawSet to be set.
void VkRenderer::Core::DrawParticles(VkCommandBuffer cmd, bool soft) {
  if (m_particleDraws.empty()) return;
  const ScenePipelines& set = m_scene;
  // both eyes at once draw no fluid surface: their liquids stay sprites
  const bool surfaces = m_drawViews != 2 && HasFluidSurfaces();
  // Both faces are drawn, so a sprite's winding doesn't matter.
  vkCmdSetCullMode(cmd, VK_CULL_MODE_NONE);
  VkPipeline bound = VK_NULL_HANDLE;
  for (const ParticleDraw& p : m_particleDraws) {
    const ParticleEmitter& e = *p.emitter;
    if (surfaces && e.fluid && e.surface) continue;
    const VkPipeline pipeline = e.additive ? set.particlesAdditive : set.particles;
    if (!pipeline || p.count == 0) continue;
    // Blended emitters come before additive ones, so the pipeline is bound at most twice.
    if (pipeline != bound) {
      vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, pipeline);
      vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_layouts.scene, 0, 1, &m_drawSet, 0, nullptr);
      bound = pipeline;
    }
    // A negative setting means automatic: blended sprites are lit and additive ones are not. Zero
    // or a positive value decides it outright.
    const bool lit = e.lit < 0 ? !e.additive : e.lit != 0;
    SpritePush push{};
    push.first = p.first;
    push.sorted = p.sorted ? 1u : 0u;
    push.curveRow = p.curveRow;
    push.texture = e.texture ? TextureIndex(e.texture, false) : -1;
    push.colorStart = e.start_color;
    push.colorEnd = e.end_color;
    push.size = {e.start_size, e.end_size, e.brightness, e.stretch};
    // At least one column and one row, so a sheet left at zero counts as a single picture.
    push.flipbook = {float(std::max(1, e.flipbook_columns)), float(std::max(1, e.flipbook_rows)), e.flipbook_fps,
                     lit ? 1.0f : 0.0f};
    push.extra = {soft ? 1.0f : 0.0f, m_particleClip.x, m_particleClip.y, 0.0f};
    vkCmdPushConstants(cmd, m_layouts.scene, vk::kPushStages, 0, sizeof push, &push);
    // Two triangles per particle, one instance each, with no vertex buffer bound here.
    vkCmdDraw(cmd, 6, p.count, 0, 0);
    m_stats.draws += 1;
  }
}

}  // namespace qs

namespace qs {

// Draws the sprites over the finished scene colour, either into the scene's own targets or into an
// already graded eye image. The scene targets are expected in the shader-read layout and are
// returned to it at the end.
void VkRenderer::Core::RecordParticlePass(VkCommandBuffer cmd, VkExtent2D render, VkDescriptorSet set,
                                    VkImageView gradedEye) {
  Targets& t = m_targets;
  if (m_particleDraws.empty() || SkipPass("particles") || !t.sceneColor.image || !t.sceneDepth.image) return;
  vk::Image* colors[4] = {&t.sceneColor, &t.normalMotion, &t.specular, &t.reflectionWeight};
  // a graded eye image stays a colour attachment from the scene pass on
  const uint32_t count = gradedEye || m_config.tiers.singleTarget ? 1 : 4;
  // How many images need a layout change: none for a graded eye, otherwise each one attached.
  const uint32_t moved = gradedEye ? 0 : count;
  VkRenderingAttachmentInfo a[4] = {};
  for (uint32_t i = 0; i < count; ++i) {
    a[i].sType = VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO;
    a[i].imageView = gradedEye ? gradedEye : colors[i]->view;
    a[i].imageLayout = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
    // Loading keeps the scene already in the image, which the sprites are blended over.
    a[i].loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
    a[i].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  }
  // With no layout change to order the work, this barrier makes the scene pass's colour writes
  // visible before blending reads them.
  if (gradedEye)
    MemoryBarrier(cmd, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT, VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                  VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                  VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT);
  for (uint32_t i = 0; i < moved; ++i) {
    vk::ImageBarrier(cmd, colors[i]->image, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                     VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL, VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                     VK_ACCESS_2_COLOR_ATTACHMENT_READ_BIT | VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, 0, 1);
  }
  VkRenderingAttachmentInfo d{VK_STRUCTURE_TYPE_RENDERING_ATTACHMENT_INFO};
  d.imageView = t.sceneDepth.view;
  // Read-only depth lets sprites be hidden by the scene without changing it, and the store
  // operation below leaves the contents as they are.
  d.imageLayout = VK_IMAGE_LAYOUT_DEPTH_READ_ONLY_OPTIMAL;
  d.loadOp = VK_ATTACHMENT_LOAD_OP_LOAD;
  d.storeOp = VK_ATTACHMENT_STORE_OP_NONE;
  VkRenderingInfo info{VK_STRUCTURE_TYPE_RENDERING_INFO};
  info.renderArea = {{0, 0}, render};
  info.layerCount = 1;
  info.colorAttachmentCount = count;
  info.pColorAttachments = a;
  info.pDepthAttachment = &d;
  vkCmdBeginRendering(cmd, &info);
  // The negative height turns y upwards: at 1080 rows the viewport starts at 1080 and extends by
  // -1080.
  VkViewport v{0.0f, float(render.height), float(render.width), -float(render.height), 0.0f, 1.0f};
  VkRect2D scissor{{0, 0}, render};
  vkCmdSetViewport(cmd, 0, 1, &v);
  vkCmdSetScissor(cmd, 0, 1, &scissor);
  // DrawParticles takes its descriptor set from this member, so it must be set before the call.
  m_drawSet = set;
  DrawParticles(cmd, true);
  vkCmdEndRendering(cmd);
  // The images go back to the sampled layout for both fragment and compute readers in later
  // passes.
  for (uint32_t i = 0; i < moved; ++i)
    vk::ImageBarrier(cmd, colors[i]->image, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL,
                     VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_PIPELINE_STAGE_2_COLOR_ATTACHMENT_OUTPUT_BIT,
                     VK_ACCESS_2_COLOR_ATTACHMENT_WRITE_BIT,
                     VK_PIPELINE_STAGE_2_FRAGMENT_SHADER_BIT | VK_PIPELINE_STAGE_2_COMPUTE_SHADER_BIT,
                     VK_ACCESS_2_SHADER_SAMPLED_READ_BIT, VK_IMAGE_ASPECT_COLOR_BIT, 0, 1);
}

}  // namespace qs
