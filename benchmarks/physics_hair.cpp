// Hair on the CPU and on SwiftShader's Vulkan device: a groom of 1,000 strands of 16 points (100
// simulated) on a moving head for 600 frames through the physics world, timed per frame
// (simulation and ribbons; on the device the recording, submission and the last frame's
// read-back); and our solver's 100
// simulated strands against 100 Bullet soft-body ropes of 16 nodes with the same iterations (6 a
// 1/60 s step) stepped bare. ours_per_bare is the figure to report.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include <BulletSoftBody/btSoftBodyHelpers.h>
#include <BulletSoftBody/btSoftBodyRigidBodyCollisionConfiguration.h>
#include <BulletSoftBody/btSoftRigidDynamicsWorld.h>

#include "physics/ComputeSystemCpu.h"
#include "physics/ComputeSystemVulkan.h"
#include "physics/HairCompute.h"
#include "physics/hair_fixture.h"
#include "support/SwiftShader.h"
#include "vk/Context.h"

namespace {

// Measures hair in two ways. HairFrames runs a whole level with a swinging head and averages the
// simulation and write times the level reports, either with no compute system given or on the
// Vulkan one. The last benchmark leaves the level out and races OurStrands against BareRopes,
// which hold strands of the same count, length and root layout. Groom supplies the strands for
// both HairFrames and OurStrands.
constexpr int kFrames = 600;
constexpr int kPoints = 16;
constexpr float kSpacing = 0.02f;

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Strands on a 40 x 25 patch, out sideways.
qs::HairGroom Groom(int strands, float simulated) {
  qs::HairGroom groom;
  for (int s = 0; s < strands; ++s) {
    // Strand 85 falls in row 2, column 5, so its root is (0.1, 0.02, 0.05).
    const glm::vec3 root(0.1f, 0.01f * float(s / 40), 0.01f * float(s % 40));
    // Points are stored strand after strand, so point j of strand s is at s * kPoints + j;
    // OurStrands indexes them that way.
    for (int j = 0; j < kPoints; ++j) groom.root_points.push_back(root + glm::vec3(kSpacing * float(j), 0, 0));
    groom.strand_points.push_back(kPoints);
  }
  groom.simulated_share = simulated;
  groom.collide = false;
  return groom;
}

// The frames of the groom on a moving head; with a system, the hair runs on it.
void HairFrames(benchmark::State& state, std::shared_ptr<qs::compute::System> system,
                std::shared_ptr<qs::compute::Queue> queue) {
  double simMs = 0, writeMs = 0;
  for (auto _ : state) {
    qs::test::HairLevel level;
    // The system is handed over before the groom is added and the level started. A null one leaves
    // the world as it was made.
    if (system) level.world.SetComputeSystem(system, queue, &qs::HairCompute::BufferHandle, &qs::HairCompute::FailureText);
    const qs::Entity head = level.AddGroom("Head", glm::vec3(0, 1.6f, 0), Groom(1000, 0.1f));
    level.LookFrom(glm::vec3(0.3f, 1.6f, 1.0f));
    level.Start();
    // Cleared on every pass, so the counters below describe the last pass alone, and dividing by
    // kFrames is enough.
    simMs = writeMs = 0;
    for (int i = 0; i < kFrames; ++i) {
      // Swings the head 0.2 to either side, 0.05 radians a frame; 600 frames make 30 radians,
      // nearly five swings.
      level.scene.registry.Get<qs::Transform>(head).position.x = 0.2f * std::sin(float(i) * 0.05f);
      level.Frames(1);
      simMs += level.Soft().hairSimMs;
      writeMs += level.Soft().hairWriteMs;
    }
    // Shows where the hair really ran: a missing instance or one not on the device reports 0.
    state.counters["on_gpu"] = level.Instance(head) && level.Instance(head)->onGpu ? 1 : 0;
  }
  state.counters["sim_ms_per_frame"] = simMs / kFrames;
  state.counters["write_ms_per_frame"] = writeMs / kFrames;
}

void BM_HairFrameOnTheCpu(benchmark::State& state) { HairFrames(state, nullptr, nullptr); }
BENCHMARK(BM_HairFrameOnTheCpu)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_HairFrameOnSwiftShader(benchmark::State& state) {
  // Must be set before Init, because the Vulkan loader reads this variable to choose its driver.
  setenv("VK_ICD_FILENAMES", qs::test::kSwiftShaderIcd, 1);
  setenv("QS_VK_HEADLESS", "1", 1);
  qs::vk::Context context;
  context.headlessSize = {64, 64};
  if (!context.Init(nullptr, false)) {
    state.SkipWithError("no Vulkan context on SwiftShader");
    return;
  }
  {
    // The inner scope destroys the compute object before the context it was started on is shut
    // down.
    qs::HairCompute compute;
    if (!compute.Start(context)) {
      state.SkipWithError("no Vulkan compute");
    } else {
      HairFrames(state, compute.System(), compute.Queue());
      compute.Stop();
    }
  }
  context.Shutdown();
}
BENCHMARK(BM_HairFrameOnSwiftShader)->Unit(benchmark::kMillisecond)->Iterations(1);

// 100 simulated strands through our solver on the CPU compute set.
struct OurStrands {
  // Declared before the hair, so it is destroyed after it.
  qs::HairComputeSet set;
  std::unique_ptr<qs::Hair> hair;
  OurStrands() {
    set.system = qs::compute::CreateCpuSystem();
    std::string error;
    set.queue = set.system->CreateQueue(error);
    set.LoadShaders(error);
    const qs::HairGroom groom = Groom(100, 1.0f);
    std::vector<qs::HairSettings::SVertex> vertices;
    std::vector<qs::HairSettings::SStrand> strands;
    for (int s = 0; s < 100; ++s) {
      // The range is half open and must be taken before the strand's points are pushed: strand 2
      // gets 32 and 48.
      strands.push_back({uint32_t(vertices.size()), uint32_t(vertices.size() + kPoints), 0});
      // The value after the position is 0 for the root point and 1 for the rest.
      for (int j = 0; j < kPoints; ++j) vertices.push_back({groom.root_points[s * kPoints + j], j == 0 ? 0.0f : 1.0f});
    }
    auto settings = std::make_shared<qs::HairSettings>();
    settings->mMaterials.push_back(qs::HairMaterial(groom));
    settings->InitRenderAndSimulationStrands(vertices, strands);
    hair = std::make_unique<qs::Hair>(settings, glm::vec3(0, 1.6f, 0), glm::quat(1, 0, 0, 0));
    hair->Initialize(set, error);
  }
  // One frame takes two executions of the queue, one after the update and one after the read-back
  // is asked for, so the read-back is part of the measured time.
  void Frame() {
    hair->Update(1.0f / 60.0f, glm::vec3(0, -9.81f, 0), nullptr, set);
    set.queue->Execute();
    hair->ReadBackGpuState(*set.queue);
    set.queue->Execute();
  }
};

// The world uses the members declared above it, so their order matters: it is built last of them
// and destroyed first.
struct BareRopes {
  btSoftBodyRigidBodyCollisionConfiguration config;
  btCollisionDispatcher dispatcher{&config};
  btDbvtBroadphase broadphase;
  btSequentialImpulseConstraintSolver solver;
  btSoftRigidDynamicsWorld world{&dispatcher, &broadphase, &solver, &config, nullptr};
  std::vector<btSoftBody*> ropes;
  BareRopes() {
    world.setGravity(btVector3(0, -9.81f, 0));
    // Bullet's soft bodies take gravity from the world info, not from the world's own setting, so
    // both are set.
    world.getWorldInfo().m_gravity = btVector3(0, -9.81f, 0);
    for (int s = 0; s < 100; ++s) {
      const btVector3 root(0.1f, 1.6f + 0.01f * float(s / 40), 0.01f * float(s % 40));
      // CreateRope adds two end nodes to the resolution it is given, so 14 makes 16 nodes, 0.3
      // long in all. The last argument, 1, fixes the first end only.
      btSoftBody* rope = btSoftBodyHelpers::CreateRope(world.getWorldInfo(), root,
                                                       root + btVector3(kSpacing * (kPoints - 1), 0, 0), kPoints - 2, 1);
      rope->m_cfg.piterations = 6;
      // The 15 free nodes share a mass of 15, which is 1 each; the fixed root takes none.
      rope->setTotalMass(float(kPoints - 1));
      // A rope that fell asleep would cost nothing to step and spoil the comparison.
      rope->setActivationState(DISABLE_DEACTIVATION);
      world.addSoftBody(rope);
      ropes.push_back(rope);
    }
  }
  // The world does not own the ropes, so each is taken out of it and then deleted while the world
  // still exists.
  ~BareRopes() {
    for (btSoftBody* rope : ropes) {
      world.removeSoftBody(rope);
      delete rope;
    }
  }
};

// Ours and bare in alternating rounds; the best round of each counts.
void BM_HairSolverAgainstBareRopes(benchmark::State& state) {
  // Larger than any real time, so the first round replaces it.
  double ours = 1e30, bare = 1e30;
  for (auto _ : state) {
    for (int round = 0; round < 3; ++round) {
      {
        // Built before the clock starts, so setup is not counted; the ropes below are treated the
        // same way.
        OurStrands strands;
        const auto start = std::chrono::steady_clock::now();
        for (int i = 0; i < kFrames; ++i) strands.Frame();
        ours = std::min(ours, Seconds(start));
        benchmark::DoNotOptimize(strands.hair->LockReadBackPositions());
      }
      {
        BareRopes ropes;
        const auto start = std::chrono::steady_clock::now();
        // With zero substeps Bullet takes exactly one step of the time given, so each side
        // advances 600 steps of 1/60 s.
        for (int i = 0; i < kFrames; ++i) ropes.world.stepSimulation(1.0f / 60.0f, 0, 1.0f / 60.0f);
        bare = std::min(bare, Seconds(start));
        benchmark::DoNotOptimize(ropes.ropes[0]->m_nodes[kPoints - 1].m_x);
      }
    }
  }
  state.counters["ours_ms"] = ours * 1e3;
  state.counters["bare_ms"] = bare * 1e3;
  // The two best times may come from different rounds. 0.3 s against 0.2 s gives 1.5, so a figure
  // above 1 means ours is slower.
  state.counters["ours_per_bare"] = ours / bare;
}
BENCHMARK(BM_HairSolverAgainstBareRopes)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
