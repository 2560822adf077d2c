// The GPU particles and fluids in whole Vulkan frames on SwiftShader with validation (the fixture
// fails on any message): rings and their growth, the emitter records and curve rows the frame
// packs, sub-emitters, the live counts read back two frames late, the sort keys, and the fluids'
// records, offsets and sub-steps.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "app/core/Camera.h"
#include "render/Fluids.h"
#include "render/GlObjects.h"
#include "render/ParticleRecords.h"
#include "render/RenderComponents.h"
#include "scene/Scene.h"
#include "support/LogCapture.h"
#include "vk/ParticleSlots.h"
#include "vk/VkRendererCore.h"
#include "renderer_fixture.h"

namespace qs::vk::test {
namespace {

// Vulkan wants a push constant update to name all stages of the layout range it touches, so the
// sort key test passes this whole mask although it dispatches compute alone.
constexpr VkShaderStageFlags kPushStages = VK_SHADER_STAGE_ALL_GRAPHICS | VK_SHADER_STAGE_COMPUTE_BIT;

// Tests add emitters, set the fields the spawn bookkeeping would normally fill (pending, elapsed),
// run Frame and then read what was packed from the mapped buffers of the slot it answered. A
// record has to be read before that slot comes round again and is overwritten.
class ParticlesGpuTest : public RendererGpuTest {
 protected:
  void SetUp() override {
    RendererGpuTest::SetUp();
    // A fatal assertion in the base SetUp leaves just that function, so without this check the
    // set-up would carry on here.
    if (HasFatalFailure()) return;
    camera.position = {0.0f, 0.0f, 5.0f};
  }
  void TearDown() override {
    // The buffers need a live ctx to be destroyed, so they go before the base class tears down.
    for (Buffer& b : buffers) ctx.DestroyBuffer(b);
    RendererGpuTest::TearDown();
  }
  // One frame; answers the frame slot it used.
  int Frame() {
    EXPECT_TRUE(ctx.BeginFrame(true));
    // Read between BeginFrame and EndFrame, so it names the slot Render packed into even if ending
    // the frame moves on to the next.
    const int slot = ctx.currentFrame;
    renderer.Render(scene, camera, 1.0f / 60.0f);
    ctx.EndFrame();
    return slot;
  }
  // Emitters at the positions, in creation order; their components are fetched once all exist.
  std::vector<ParticleEmitter*> AddEmitters(const std::vector<std::pair<std::string, glm::vec3>>& list) {
    for (const auto& [name, at] : list) {
      Transform t;
      t.position = at;
      Entity e = scene.CreateEntity(name, t);
      entities.push_back(e);
      scene.registry.Emplace<ParticleEmitter>(e).maximum = 64;
    }
    std::vector<ParticleEmitter*> emitters;
    // Walks the fixture's whole list, so a second call in one test also answers the emitters of
    // earlier calls, ahead of the new ones.
    for (Entity e : entities) emitters.push_back(&scene.registry.Get<ParticleEmitter>(e));
    return emitters;
  }
  ParticleEmitter& AddEmitter(const std::string& name, glm::vec3 at = glm::vec3(0.0f)) {
    // The last pointer is the new emitter's, whatever was added before it.
    return *AddEmitters({{name, at}}).back();
  }
  // The record the slot's last frame packed for the entity.
  GpuEmitter RecordOf(int slot, Entity e) {
    // Records lie in the mapped buffer in the order of this list, so the entity's position in it
    // is the index of its record.
    const std::vector<Entity>& order = renderer.ParticleReadBacks(slot).emitters;
    auto at = std::find(order.begin(), order.end(), e);
    EXPECT_NE(at, order.end());
    GpuEmitter record{};
    // EXPECT_NE notes the failure but goes on, so a missing entity answers a zeroed record here
    // instead of reading past the packed ones.
    if (at == order.end()) return record;
    std::memcpy(&record, static_cast<const uint8_t*>(renderer.Slot(slot).emitters.mapped) +
                             (at - order.begin()) * sizeof(GpuEmitter), sizeof record);
    return record;
  }
  // Takes a record index, not an entity, because a fluid has one record per sub-step. The records
  // of the last sub-steps come first, in fluid order, followed by those of the earlier ones.
  GpuFluid FluidRecord(int slot, size_t i) {
    GpuFluid record{};
    std::memcpy(&record, static_cast<const uint8_t*>(renderer.Slot(slot).fluids.mapped) + i * sizeof(GpuFluid),
                sizeof record);
    return record;
  }

  Scene scene;
  Camera camera;
  // In creation order, so entities[i] belongs to the i-th emitter a test listed. The frame packs
  // them in a different order.
  std::vector<Entity> entities;
  std::vector<Buffer> buffers;
};

TEST_F(ParticlesGpuTest, GrowingTheBufferKeepsTheOldSlotsAndFreesTheTail) {
  ASSERT_EQ(renderer.AllocParticles(4096), 0u);
  // The first ring filled the buffer, so this one starts at the old end, 4,096, and runs to
  // 14,096, leaving the last 4,096 of the 18,192 slots free.
  EXPECT_EQ(renderer.AllocParticles(10000), 4096u);
  EXPECT_EQ(renderer.ParticleFreeList().Capacity(), 18192u);
  ASSERT_EQ(renderer.ParticleFreeList().Ranges().size(), 1u);
  EXPECT_EQ(renderer.ParticleFreeList().Ranges()[0].first, 14096u);
  EXPECT_EQ(renderer.ParticleFreeList().Ranges()[0].count, 4096u);
  Frame();  // the grown buffer is bound where the frame reads it
}

TEST_F(ParticlesGpuTest, RingsFollowTheEmittersMaximumAndStayBoundedWhenItAlternates) {
  std::vector<ParticleEmitter*> e = AddEmitters({{"Zero", {}}, {"Changing", {}}});
  ParticleEmitter& zero = *e[0];
  ParticleEmitter& changing = *e[1];
  zero.maximum = 0;
  std::vector<uint32_t> capacities;
  // Both maxima within what a CPU device's ring holds (ParticleBudget::kMostOnCpu), so the ring is the emitter's.
  for (int frame = 0; frame < 8; ++frame) {
    changing.maximum = frame % 2 ? 4000 : 3000;
    Frame();
    capacities.push_back(renderer.ParticleFreeList().Capacity());
    EXPECT_EQ(renderer.EmitterSlots().at(entities[1]).capacity, uint32_t(changing.maximum));
  }
  EXPECT_EQ(renderer.EmitterSlots().at(entities[0]).capacity, 1u) << "qs_p_max 0 gets a one-slot ring";
  // Index 1 is the first frame with the 4,000-slot ring; later swaps between 3,000 and 4,000 have
  // to find room in what was there by then.
  EXPECT_EQ(capacities.back(), capacities[1]) << "the buffer stops growing";
  scene.registry.Destroy(entities[1]);
  Frame();
  EXPECT_EQ(renderer.EmitterSlots().count(entities[1]), 0u) << "a removed emitter's ring goes back";
}

TEST_F(ParticlesGpuTest, TheRecordCarriesTheStepSeedAndResetAndAPausedWorldStepsNothing) {
  ParticleEmitter& e = AddEmitter("Fire", {1.0f, 2.0f, 3.0f});
  // Stands in for the spawn bookkeeping: ten births and 0.02 s to step. The frame moves both into
  // the record and clears them, which is why the second frame, with nothing set, acts as a paused
  // world.
  e.pending = 10;
  e.elapsed = 0.02f;
  int slot = Frame();
  GpuEmitter first = RecordOf(slot, entities[0]);
  EXPECT_FLOAT_EQ(first.step.x, 0.02f);
  EXPECT_EQ(first.step.z, 1.0f) << "a new ring is reset";
  EXPECT_EQ(first.range.w, 10u);
  EXPECT_EQ(first.matrix[3], glm::vec4(1.0f, 2.0f, 3.0f, 1.0f));
  EXPECT_EQ(e.pending, 0);
  EXPECT_EQ(e.elapsed, 0.0f);
  // no spawn bookkeeping since (a paused world): nothing ages, moves or is born
  slot = Frame();
  GpuEmitter paused = RecordOf(slot, entities[0]);
  EXPECT_EQ(paused.step.x, 0.0f);
  EXPECT_EQ(paused.step.z, 0.0f);
  EXPECT_EQ(paused.range.z, 10u) << "births start after the last ones";
  EXPECT_EQ(paused.range.w, 0u);
  // Compared as bits because a NaN differs from itself as a float, which would let an unchanged
  // seed pass.
  EXPECT_NE(std::bit_cast<uint32_t>(paused.step.y), std::bit_cast<uint32_t>(first.step.y)) << "a new seed a frame";
}

TEST_F(ParticlesGpuTest, OnlyASizeCurveStillGivesBothRowsAndTheColourLerps) {
  std::vector<ParticleEmitter*> e = AddEmitters({{"Plain", {}}, {"Curved", {}}});
  ParticleEmitter& plain = *e[0];
  ParticleEmitter& curved = *e[1];
  // Two keys, 0 and 2, make the size a straight ramp over the row's 16 samples: sample i holds 2 x
  // i / 15, so sample 3 is 0.4.
  curved.size_curve = {0.0f, 2.0f};
  curved.start_color = {1.0f, 0.0f, 0.0f, 1.0f};
  curved.end_color = {0.0f, 0.0f, 1.0f, 0.0f};
  const int slot = Frame();
  // Starts at -2 so that an emitter missing from the draws can't be mistaken for one without
  // curves, which has row -1.
  int32_t plainRow = -2, curvedRow = -2;
  for (const VkRenderer::Core::ParticleDraw& d : renderer.m_particleDraws) {
    if (d.emitter == &plain) plainRow = d.curveRow;
    if (d.emitter == &curved) curvedRow = d.curveRow;
  }
  EXPECT_EQ(plainRow, -1);
  ASSERT_EQ(curvedRow, 0);
  // The colour row fills entries 0 to 15 and the size row 16 to 31. Reading from the start of the
  // buffer is right because the curved emitter was just asserted to have row 0.
  const glm::vec4* rows = static_cast<const glm::vec4*>(renderer.Slot(slot).curves.mapped);
  EXPECT_EQ(rows[0], curved.start_color);
  EXPECT_EQ(rows[15], curved.end_color);
  EXPECT_NEAR(rows[5].r, 1.0f - 5.0f / 15.0f, 1e-6f);
  EXPECT_NEAR(rows[16].x, 0.0f, 1e-6f);
  EXPECT_NEAR(rows[16 + 15].x, 2.0f, 1e-6f);
  EXPECT_NEAR(rows[16 + 3].x, 2.0f * 3.0f / 15.0f, 1e-6f);
}

TEST_F(ParticlesGpuTest, ASubEmitterBurstsFromItsParentsRingOnceTheParentHasOne) {
  std::vector<ParticleEmitter*> e = AddEmitters({{"Gun", {}}, {"Sparks", {}}, {"Orphan", {}}});
  ParticleEmitter& parent = *e[0];
  ParticleEmitter& sparks = *e[1];
  ParticleEmitter& orphan = *e[2];
  // 4,000 parent slots x 100 sparks a burst would be 400,000, so the sparks' ring is held at the
  // 200,000 cap.
  parent.maximum = 4000;
  sparks.burst_source = "Gun";
  sparks.burst_count = 100;
  sparks.burst_on_hit = true;
  sparks.elapsed = 1.0f / 60.0f;
  orphan.burst_source = "Nobody";
  qs::test::LogCapture log;
  int slot = Frame();
  EXPECT_EQ(renderer.EmitterSlots().at(entities[1]).capacity, 200000u);
  EXPECT_EQ(renderer.EmitterSlots().count(entities[2]), 0u) << "naming no emitter: skipped";
  const vk::EmitterSlot parentRing = renderer.EmitterSlots().at(entities[0]);
  // the views walk the newest entity first, so the sparks were packed before the gun had a ring
  GpuEmitter before = RecordOf(slot, entities[1]);
  EXPECT_EQ(before.step.x, 0.0f);
  EXPECT_EQ(before.range.w, 0u) << "a sub-emitter never spawns by count";
  // Gives the sparks time to step again. The gun's ring has existed since the first frame, so this
  // time the record can point at it.
  sparks.elapsed = 1.0f / 60.0f;
  slot = Frame();
  GpuEmitter after = RecordOf(slot, entities[1]);
  EXPECT_FLOAT_EQ(after.step.x, 1.0f / 60.0f);
  // The parent ring's first slot and size, the sparks per burst, and 2 for a burst on hit.
  EXPECT_EQ(after.burst, glm::uvec4(parentRing.first, 4000u, 100u, 2u));
  EXPECT_EQ(renderer.EmitterSlots().count(entities[2]), 0u);
  // The orphan is skipped in both frames, and that has to happen without a log line naming its
  // missing source.
  for (const qs::test::LogCapture::Line& line : log.Lines()) EXPECT_EQ(line.text.find("Nobody"), std::string::npos) << line.text;
}

TEST_F(ParticlesGpuTest, LiveCountsArriveTwoFramesAfterTheBirths) {
  ParticleEmitter& e = AddEmitter("Smoke");
  // A life of 100 s without random spread keeps the 40 particles alive through the three short
  // frames, so the count read back equals the births.
  e.life = 100.0f;
  e.life_random = 0.0f;
  e.pending = 40;
  e.elapsed = 1.0f / 60.0f;
  Frame();
  EXPECT_EQ(e.live, 0);
  e.elapsed = 1.0f / 60.0f;
  Frame();
  EXPECT_EQ(e.live, 0) << "the other slot had nothing pending";
  e.elapsed = 1.0f / 60.0f;
  // The third frame uses the first one's slot again and reads the count that frame left there; the
  // second frame used the other slot.
  Frame();
  EXPECT_EQ(e.live, 40);
  EXPECT_EQ(renderer.Stats().particles, 40u) << "the frame's total follows the read-back";
}

TEST_F(ParticlesGpuTest, NoEmittersRecordNoComputeWorkAndLeaveNothingPending) {
  const int slot = Frame();
  EXPECT_EQ(renderer.ParticleDispatches(), 0u);
  EXPECT_FALSE(renderer.Slot(slot).particlesReady);
  EXPECT_TRUE(renderer.ParticleReadBacks(slot).emitters.empty());
  EXPECT_TRUE(renderer.m_particleDraws.empty());
  // With an emitter the dispatch count rises, which shows that the zero above came from the empty
  // scene.
  AddEmitter("One");
  Frame();
  EXPECT_GT(renderer.ParticleDispatches(), 0u);
}

TEST_F(ParticlesGpuTest, BlendedEmittersAreSortedFarthestFirstAndAdditiveOnesDrawnAsTheyLie) {
  std::vector<ParticleEmitter*> e =
      AddEmitters({{"Near", {0.0f, 0.0f, 3.0f}}, {"Far", {0.0f, 0.0f, -20.0f}}, {"Glow", {}}});
  ParticleEmitter& nearBlend = *e[0];
  ParticleEmitter& farBlend = *e[1];
  ParticleEmitter& glow = *e[2];
  nearBlend.additive = false;
  farBlend.additive = false;
  farBlend.maximum = 3000;
  // Every slot born at once: draws and sorts cover the slots ever born into, here whole rings.
  farBlend.pending = 3000;
  nearBlend.pending = 64;
  Frame();
  ASSERT_EQ(renderer.m_particleDraws.size(), 3u);
  const VkRenderer::Core::ParticleDraw& a = renderer.m_particleDraws[0];
  const VkRenderer::Core::ParticleDraw& b = renderer.m_particleDraws[1];
  const VkRenderer::Core::ParticleDraw& c = renderer.m_particleDraws[2];
  EXPECT_EQ(a.emitter, &farBlend);
  EXPECT_TRUE(a.sorted);
  EXPECT_EQ(a.first, 0u);
  EXPECT_EQ(b.emitter, &nearBlend);
  EXPECT_EQ(b.first, 3000u) << "the near run follows the far one in the order buffer";
  EXPECT_EQ(c.emitter, &glow);
  EXPECT_FALSE(c.sorted);
  // An unsorted draw starts at its ring's own first slot in the particle buffer, whereas first of
  // a sorted draw counts entries of the order buffer.
  EXPECT_EQ(c.first, renderer.EmitterSlots().at(entities[2]).first);
  EXPECT_EQ(renderer.ParticleOrderEntries(), 4096u) << "3,064 sorted slots";
}

TEST_F(ParticlesGpuTest, SortKeysPutRankThenDistanceAndDeadSlotsLast) {
  // particle 0 lives 1,024 m from the camera, particle 1 is dead
  auto host = [&](uint64_t bytes) -> Buffer& {
    buffers.push_back(ctx.CreateBuffer(bytes, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, true));
    return buffers.back();
  };
  // host answers references into this vector, so it must not reallocate while the three are in
  // use; room for them is made before the first call.
  buffers.reserve(3);
  Buffer& jobs = host(16);
  Buffer& particles = host(2 * sizeof(GpuParticle));
  Buffer& order = host(2 * 8);
  // One job that covers two slots from slot 0.
  const glm::uvec4 job{0, 2, 0, 0};
  std::memcpy(jobs.mapped, &job, sizeof job);
  GpuParticle p[2] = {};
  p[0].posAge = {1024.0f, 0.0f, 0.0f, 1.0f};
  p[0].velLife = {0.0f, 0.0f, 0.0f, 5.0f};
  // Its age of 6 is past its life of 5, which makes it dead; particle 0 has age 1 of 5. It lies
  // closer to the camera, so distance alone would not put it after particle 0.
  p[1].posAge = {1.0f, 0.0f, 0.0f, 6.0f};
  p[1].velLife = {0.0f, 0.0f, 0.0f, 5.0f};
  std::memcpy(particles.mapped, p, sizeof p);
  // Host memory need not be coherent, so the writes are flushed before the shader reads them; the
  // keys are invalidated for the same reason before the CPU reads them.
  for (Buffer* b : {&jobs, &particles}) vmaFlushAllocation(ctx.allocator, b->allocation, 0, VK_WHOLE_SIZE);

  renderer.BeginSlot(0);
  VkDescriptorSetLayout layout = renderer.LayoutSet().particleCompute;
  VkDescriptorSetAllocateInfo alloc{VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO};
  alloc.descriptorPool = renderer.Slot(0).pool;
  alloc.descriptorSetCount = 1;
  alloc.pSetLayouts = &layout;
  VkDescriptorSet set = VK_NULL_HANDLE;
  ASSERT_EQ(vkAllocateDescriptorSets(ctx.device, &alloc, &set), VK_SUCCESS);
  for (auto [binding, buffer] : {std::pair{11u, jobs.buffer}, {12u, particles.buffer}, {15u, order.buffer}})
    renderer.WriteDescriptor(set, binding, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, buffer, VK_NULL_HANDLE, VK_NULL_HANDLE,
                             VK_IMAGE_LAYOUT_UNDEFINED);
  const VkPipelineLayout pipe = renderer.LayoutSet().particleComputePipe;
  ctx.Immediate([&](VkCommandBuffer cmd) {
    vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, renderer.Fixed().particleKeys);
    vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, pipe, 0, 1, &set, 0, nullptr);
    // The origin, not the fixture's camera, so that particle 0 is exactly 1,024 m away.
    const glm::vec3 cameraPos(0.0f);
    vkCmdPushConstants(cmd, pipe, kPushStages, 0, sizeof cameraPos, &cameraPos);
    vkCmdDispatch(cmd, 1, 1, 1);
  });
  vmaInvalidateAllocation(ctx.allocator, order.allocation, 0, VK_WHOLE_SIZE);
  const uint32_t* keys = static_cast<const uint32_t*>(order.mapped);
  // Each slot yields a pair, the key and then the slot number. The dead slot's key is the larger
  // one, so an ascending sort puts it behind the living.
  EXPECT_EQ(keys[0], 0x7FFFFu);
  EXPECT_EQ(keys[1], 0u) << "the slot";
  EXPECT_EQ(keys[2], 0xFFFFFu);
  EXPECT_EQ(keys[3], 1u);
}

TEST_F(ParticlesGpuTest, FluidsShareTheStateAndGridBuffersAtOffsetsWithOneRecordASubstep) {
  // created in reverse so the 1,000-slot fluid is packed first
  std::vector<ParticleEmitter*> e = AddEmitters({{"Big", {}}, {"Small", {}}, {"Idle", {}}});
  ParticleEmitter& big = *e[0];
  ParticleEmitter& small = *e[1];
  ParticleEmitter& idle = *e[2];
  struct Setup {
    ParticleEmitter* e;
    int32_t maximum, iterations;
    float elapsed;
  };
  // Big asks for 25 iterations and Small for 0 to reach both ends of the allowed 1 to 10. Idle's
  // 1/480 s is half the shortest time that makes a step.
  for (const Setup& s : {Setup{&big, 3000, 25, 1.0f / 60.0f}, Setup{&small, 1000, 0, 1.0f / 60.0f},
                         Setup{&idle, 500, 3, 1.0f / 480.0f}}) {
    s.e->fluid = true;
    s.e->maximum = s.maximum;
    s.e->iterations = s.iterations;
    s.e->max_substeps = 4;
    s.e->elapsed = s.elapsed;
  }
  const int slot = Frame();
  const std::vector<Entity>& fluids = renderer.ParticleReadBacks(slot).fluids;
  ASSERT_EQ(fluids, (std::vector<Entity>{entities[1], entities[0]})) << "below 1/240 s: no step, no record";
  // 1/60 s makes two sub-steps each: the last sub-steps' records come first, in fluid order
  const std::vector<vk::FluidSubstep>& steps = renderer.FluidSubstepList();
  ASSERT_EQ(steps.size(), 4u);
  EXPECT_EQ(steps[0].iterations, 1) << "qs_p_fluid_iterations 0";
  EXPECT_EQ(steps[2].iterations, 10) << "qs_p_fluid_iterations 25";
  EXPECT_EQ(std::vector<bool>({steps[0].last, steps[1].last, steps[2].last, steps[3].last}),
            std::vector<bool>({false, true, false, true}));
  // Maps steps in running order to records: Small's two steps use records 2 and 0, Big's use 3 and
  // 1. Keeping the last steps at 0 and 1 lets a fluid's index find its final record.
  EXPECT_EQ(renderer.FluidRemap(), (std::vector<uint32_t>{2, 0, 3, 1}));
  const GpuFluid first = FluidRecord(slot, 0), second = FluidRecord(slot, 1);
  EXPECT_EQ(first.range.y, 1000u);
  EXPECT_EQ(first.offs.x, 0u);
  EXPECT_EQ(first.range.w, 0u);
  EXPECT_EQ(second.range.y, 3000u);
  // State takes four vec4s a slot, so Big starts after Small's 4 x 1,000. Its grid likewise starts
  // after Small's 5,097 words.
  EXPECT_EQ(second.offs.x, 4000u);
  EXPECT_EQ(second.range.w, 5097u);
  EXPECT_EQ(FluidRecord(slot, 3).offs.x, 4000u) << "the earlier sub-step of the same fluid";
  EXPECT_NEAR(first.sim.z, 1.0f / 120.0f, 1e-6f);
  // 4 x (1,000 + 3,000) slots make the 16,000 vec4s; Idle adds nothing as it made no step.
  EXPECT_EQ(renderer.FluidStateBytes(), 24u * 16000u);
  EXPECT_EQ(renderer.FluidGridBytes(), 6u * (5097u + FluidGridWords(3000)));
  EXPECT_EQ(small.fluid_stepped, 1.0f / 60.0f);
  EXPECT_EQ(idle.fluid_stepped, 0.0f);
  // its statistics come back when the slot comes round
  Frame();
  Frame();
  EXPECT_TRUE(small.fluid_stats.valid);
  EXPECT_FALSE(idle.fluid_stats.valid);
}

}  // namespace
}  // namespace qs::vk::test
