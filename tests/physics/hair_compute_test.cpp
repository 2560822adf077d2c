// The compute interface on its CPU back end, and the soft bodies' GPU hair path driven through a
// handed compute system (the CPU back end standing in for the device): read-backs one frame
// late, nothing submitted without work, a recorded failure sending the hair back to the CPU, and a
// new system rebuilding only the hair that ran on the old one.
#include <cstring>

#include <gtest/gtest.h>

#include "hair_fixture.h"
#include "physics/ComputeSystemCpu.h"
#include "physics/HairStages.h"
#include "support/LogCapture.h"

namespace qs {
namespace {

using test::HairLevel;

// The first two tests use the compute system directly: stages are found by name, and a queue
// records buffers, constants and dispatches until Execute runs them. The others pass GpuHair's
// system and queue to the world through HandOver and check on which side each groom's hair runs.
// HandOver comes before Start so that the first build can use the system. Handing it over again,
// or a failure, drops the GPU hair at once, and a later frame rebuilds it. The failure text is a
// global shared by these tests.
TEST(HairCompute, TheStagesAreFifteenSortedByNameAndFoundByName) {
  const auto& stages = hair::Stages();
  // Strictly less, so two stages with the same name fail as well as a wrong order.
  for (size_t i = 1; i < stages.size(); ++i) EXPECT_LT(std::strcmp(stages[i - 1].name, stages[i].name), 0) << stages[i].name;
  EXPECT_STREQ(stages.front().name, "HairApplyDeltaTransform");
  EXPECT_STREQ(stages.back().name, "HairUpdateVelocityIntegrate");
  // Compares addresses: the lookup must return the table's own entry, not a copy or another stage.
  for (const auto& stage : stages) EXPECT_EQ(hair::FindStage(stage.name), &stage);
  // A real name with one more letter must not match on its beginning.
  EXPECT_EQ(hair::FindStage("HairTeleportX"), nullptr);
  EXPECT_EQ(hair::FindStage(""), nullptr);

  const std::shared_ptr<compute::System> system = compute::CreateCpuSystem();
  std::string error;
  EXPECT_NE(system->CreateShader("HairTeleport", error), nullptr);
  EXPECT_EQ(system->CreateShader("HairShave", error), nullptr);
  EXPECT_EQ(error, "no CPU stage HairShave");
}

TEST(HairCompute, AQueueRunsItsDispatchesAndReadBacksInOrderAndSubmitsOnlyWork) {
  const std::shared_ptr<compute::System> system = compute::CreateCpuSystem();
  std::string error;
  const std::shared_ptr<compute::Queue> queue = system->CreateQueue(error);
  const std::shared_ptr<compute::Shader> teleport = system->CreateShader("HairTeleport", error);
  queue->Execute();
  EXPECT_EQ(queue->Submissions(), 0u) << "nothing recorded, nothing submitted";

  const std::vector<glm::vec4> points = {{1, 2, 3, 1}, {4, 5, 6, 0}};
  const std::vector<glm::vec4> velocities = {{9, 9, 9, 0}, {9, 9, 9, 0}};
  auto x = system->CreateBuffer(compute::BufferKind::ReadWrite, 2, 16, points.data(), error);
  auto previous = system->CreateBuffer(compute::BufferKind::ReadWrite, 2, 16, nullptr, error);
  auto v = system->CreateBuffer(compute::BufferKind::ReadWrite, 2, 16, velocities.data(), error);
  auto back = x->ReadBackTwin();
  EXPECT_EQ(back, x->ReadBackTwin()) << "one twin per buffer";
  EXPECT_EQ(back->Bytes(), 32u);
  hair::HairConstants c{};
  c.delta = glm::mat4(1.0f);
  // The fourth column of the matrix is its translation, here 10 along x.
  c.delta[3] = glm::vec4(10, 0, 0, 1);
  queue->SetBuffer(hair::kPositions, x);
  queue->SetBuffer(hair::kPrevious, previous);
  queue->SetBuffer(hair::kVelocities, v);
  queue->SetConstants(&c, sizeof c);
  queue->Dispatch(*teleport, 2);
  // Recorded after the dispatch, so the twin receives the moved points; the other way round it
  // would hold the original ones.
  queue->ScheduleReadback(back, x);
  c.delta[3] = glm::vec4(0, 100, 0, 1);  // changes after recording don't reach the recorded dispatch
  queue->SetConstants(&c, sizeof c);
  // Mapped once and read again after Execute, so the same memory must show zeros first and the
  // results later.
  const auto* read = static_cast<const glm::vec4*>(back->Map());
  EXPECT_EQ(read[0], glm::vec4(0.0f)) << "not run before Execute";
  queue->Execute();
  queue->Wait();
  EXPECT_EQ(queue->Submissions(), 1u);
  // x went from 1 to 11 and y stayed 2, so the dispatch used the constants it was recorded with
  // and not the later shift of 100 along y.
  EXPECT_EQ(read[0], glm::vec4(11, 2, 3, 1));
  // This point's w is 0, yet it moves from 4 to 14. Multiplying the whole vector by the matrix
  // would lose the translation, so w has to be carried through separately.
  EXPECT_EQ(read[1], glm::vec4(14, 5, 6, 0));
  EXPECT_EQ(static_cast<const glm::vec4*>(v->Map())[1], glm::vec4(0.0f)) << "teleported points stop";
  EXPECT_EQ(static_cast<const glm::vec4*>(previous->Map())[0], glm::vec4(11, 2, 3, 1));
}

// The recorded failure the stand-in device reports, as the application's failure text would.
const char* g_failure = nullptr;
// Handed over as a plain function pointer, which cannot capture a level, so the text sits in a
// global. Null means no failure.
const char* FailureText() { return g_failure; }
// The buffer's own address serves as its handle, which lets a test recognise the buffer in a
// ribbon's record.
void* BufferHandle(const void* buffer) { return const_cast<void*>(buffer); }

// Handing over is a separate call, so a test can choose when it happens and can repeat it. The
// destructor clears the failure text so that it cannot leak into the next test.
struct GpuHair : HairLevel {
  std::shared_ptr<compute::System> system = compute::CreateCpuSystem();
  std::shared_ptr<compute::Queue> queue;
  GpuHair() {
    std::string error;
    queue = system->CreateQueue(error);
    g_failure = nullptr;
  }
  ~GpuHair() { g_failure = nullptr; }
  void HandOver() { world.SetComputeSystem(system, queue, &BufferHandle, &FailureText); }
};

TEST(HairCompute, GpuHairIsReadBackOneFrameLate) {
  test::LogCapture log;
  GpuHair level;
  level.HandOver();
  const Entity e = level.AddGroom("Head", glm::vec3(0, 2, 0), test::StraightGroom(2, 6, 0.05f));
  HairGroom cpu = test::StraightGroom(1, 4, 0.05f);
  cpu.gpu = false;
  const Entity c = level.AddGroom("Cpu", glm::vec3(1, 2, 0), cpu);
  level.LookFrom(glm::vec3(0.5f, 2, 1));
  level.Start();
  EXPECT_TRUE(log.Has("info ", "Hair on Head: 2 strands (2 simulated), 12 points, on the GPU"));
  EXPECT_TRUE(log.Has("info ", "Hair on Cpu: 1 strands (1 simulated), 4 points, on the CPU")) << "its groom says no";
  HairInstance* h = level.Instance(e);
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(h->onGpu);
  EXPECT_TRUE(level.Groom(e).gpu_in_use);
  const HairRibbonsGpu& record = level.scene.registry.Get<HairRibbonsGpu>(h->ribbon);
  // The record holds the handle that BufferHandle gave, so it must be the address of the
  // instance's point buffer.
  EXPECT_EQ(record.buffer, reinterpret_cast<uint64_t>(h->gpuPoints.get()));
  EXPECT_EQ(record.count, 12u);
  ASSERT_EQ(record.along.size(), 12u);
  float last;
  // The fraction is stored as the bits of a float in another type, so it is copied bytewise; a
  // conversion would turn the bit pattern into a number. Point 5 is the first strand's tip, hence
  // 1.
  std::memcpy(&last, &record.along[5].fraction, 4);
  EXPECT_EQ(last, 1.0f);
  EXPECT_EQ(record.along[0].before, 0u);
  // A tip is its own after, so neighbours never reach into the next strand.
  EXPECT_EQ(record.along[5].after, 5u);
  EXPECT_EQ(record.along[6].before, 6u) << "a strand's root is its own before";
  EXPECT_FALSE(level.Soft().gpuInFlight) << "a frame without a step schedules nothing";

  // Taken after Start, so whatever the build itself submitted is not counted.
  const uint64_t before = level.queue->Submissions();
  level.Frames(1);
  EXPECT_TRUE(level.Soft().gpuInFlight);
  EXPECT_TRUE(level.Instance(e)->readbackPending);
  EXPECT_EQ(level.queue->Submissions(), before + 1);
  // A copy, because the next frame writes the points that were read back over the old ones.
  const std::vector<glm::vec3> stale = level.Instance(e)->points;
  // A frame without a step still collects the pending read-back but records no new work, which
  // separates taking results from submitting.
  level.Frames(1, 0.0f);
  EXPECT_FALSE(level.Soft().gpuInFlight) << "taken at the next frame";
  EXPECT_NE(level.Instance(e)->points, stale) << "the first step's points arrived";
  EXPECT_EQ(level.queue->Submissions(), before + 1) << "no work, no submission";
  EXPECT_EQ(level.scene.registry.Get<HairRibbonsGpu>(h->ribbon).toWorld[3], glm::vec4(0, 2, 0, 1));
  EXPECT_FALSE(level.Instance(c)->onGpu);
}

TEST(HairCompute, TheSameSystemAgainRebuildsOnlyGpuHair) {
  GpuHair level;
  level.HandOver();
  HairGroom cpu = test::StraightGroom(1, 4, 0.05f);
  cpu.gpu = false;
  const Entity g = level.AddGroom("Gpu", glm::vec3(0, 2, 0), test::StraightGroom(1, 4, 0.05f));
  const Entity c = level.AddGroom("Cpu", glm::vec3(1, 2, 0), cpu);
  level.Start();
  const Entity gpuRibbon = level.Groom(g).render_entity, cpuRibbon = level.Groom(c).render_entity;
  // The same system and queue count as a new handover, so hair on the device is dropped even
  // though nothing about them changed.
  level.HandOver();
  EXPECT_EQ(level.Instance(g), nullptr) << "out of the list at once";
  ASSERT_NE(level.Instance(c), nullptr);
  level.Frames(1);
  // The old ribbon entity is gone by the end of the frame that rebuilds the hair, so an entity
  // kept from before must not be used.
  EXPECT_FALSE(level.scene.registry.Valid(gpuRibbon));
  ASSERT_NE(level.Instance(g), nullptr);
  EXPECT_TRUE(level.Instance(g)->onGpu) << "rebuilt on the system";
  EXPECT_EQ(level.Groom(c).render_entity, cpuRibbon) << "the CPU hair kept";

  level.Groom(g).gpu = false;  // a script's hair_gpu = false
  level.Frames(1);
  ASSERT_NE(level.Instance(g), nullptr);
  EXPECT_FALSE(level.Instance(g)->onGpu) << "moved to the CPU";
}

TEST(HairCompute, ARecordedGpuFailureSendsTheHairBackToTheCpu) {
  test::LogCapture log;
  GpuHair level;
  level.HandOver();
  const Entity e = level.AddGroom("Head", glm::vec3(0, 2, 0), test::StraightGroom(2, 4, 0.05f));
  level.Start();
  // Two stepped frames leave a read-back pending, so the failure arrives in the middle of normal
  // running.
  level.Frames(2);
  ASSERT_TRUE(level.Instance(e)->onGpu);
  g_failure = "vkQueueSubmit: -4";
  level.Frames(1);
  EXPECT_TRUE(log.Has("warn ", "GPU hair: Vulkan compute failed (vkQueueSubmit: -4); its hair goes back to the CPU"));
  EXPECT_FALSE(level.Soft().gpuCompute.Ready());
  // The frame that notices the failure only drops the hair; it takes the next one to build it on
  // the CPU, so the groom has no instance in between.
  EXPECT_EQ(level.Instance(e), nullptr);
  level.Frames(1);
  ASSERT_NE(level.Instance(e), nullptr);
  EXPECT_FALSE(level.Instance(e)->onGpu);
  EXPECT_TRUE(log.Has("info ", "Hair on Head: 2 strands (2 simulated), 8 points, on the CPU"));
  EXPECT_FALSE(level.Groom(e).gpu_in_use);
}

TEST(HairCompute, GpuHairForbiddenByTheEnvironmentStaysOnTheCpu) {
  setenv("QS_GPU_HAIR", "0", 1);
  {
    GpuHair level;
    level.world.Build(level.scene);  // the soft bodies read the variable when they are made
    level.HandOver();
    const Entity e = level.AddGroom("Head", glm::vec3(0, 2, 0), test::StraightGroom(1, 4, 0.05f));
    level.Start();
    ASSERT_NE(level.Instance(e), nullptr);
    EXPECT_FALSE(level.Instance(e)->onGpu);
    // The system itself was turned away, so no groom could use it, rather than this one groom
    // being kept off it.
    EXPECT_FALSE(level.Soft().gpuCompute.Ready());
  }
  // The variable belongs to the whole process, so left set it would keep the hair of later tests
  // on the CPU. The level is destroyed first, at the end of the inner block.
  unsetenv("QS_GPU_HAIR");
}

}  // namespace
}  // namespace qs
