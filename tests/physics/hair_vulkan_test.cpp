// The Vulkan back end of the hair compute on SwiftShader (validation on): each stage agrees with
// the CPU back end over the same buffers, a hair simulated on both agrees over many frames, the
// soft bodies run hair on it, and the embedded SPIR-V, buffers and call bookkeeping behave.
//
// Tolerances: one stage is a handful of float operations per value, so both back ends differ by
// rounding only (grid sums are also added in another order): 1e-5 relative to the value's size.
// Over frames the differences are damped, not amplified (limp strands settle under gravity and
// damping), so a hair a few metres across stays within 1e-4 m of the CPU's.
#include <cmath>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "hair_fixture.h"
#include "physics/ComputeSystemCpu.h"
#include "physics/ComputeSystemVulkan.h"
#include "physics/HairCompute.h"
#include "physics/HairSpirv.h"
#include "physics/HairStages.h"
#include "physics/VulkanComputeCalls.h"
#include "support/LogCapture.h"
#include "vk/context_fixture.h"

namespace qs {
namespace {

using compute::BufferKind;
using hair::HairConstants;
using hair::HairStageMaterial;

// Gives each test a Vulkan compute system on the test context and one queue of it. Both are shared
// pointers, so a test can hand them on to a physics world or a HairComputeSet.
class HairVulkan : public vk::test::GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it has to be checked
    // here before ctx is used.
    if (HasFatalFailure()) return;
    std::string error;
    gpu = compute::CreateVulkanSystem(ctx, error);
    ASSERT_NE(gpu, nullptr) << error;
    gpuQueue = gpu->CreateQueue(error);
    ASSERT_NE(gpuQueue, nullptr) << error;
  }
  // The order matters: the queue goes first, then deferred freeing is switched off so that buffers
  // no longer wait for later frames, then the system goes, all while the base class still holds
  // the context. The null check covers a SetUp that stopped early.
  void TearDown() override {
    gpuQueue.reset();
    if (gpu) gpu->StopDeferring();
    gpu.reset();
    GpuTest::TearDown();
  }

  std::shared_ptr<compute::VulkanSystem> gpu;
  std::shared_ptr<compute::Queue> gpuQueue;
};

// A buffer's contents after the queue's work: read back through its twin.
std::vector<uint8_t> Contents(compute::Queue& queue, const std::shared_ptr<compute::Buffer>& buffer) {
  // The twin receives the copy. It may be mapped only after Execute and Wait, when the copy has
  // finished, and the bytes are taken out before Unmap ends the pointer's use.
  auto back = buffer->ReadBackTwin();
  queue.ScheduleReadback(back, buffer);
  queue.Execute();
  queue.Wait();
  const auto* bytes = static_cast<const uint8_t*>(back->Map());
  std::vector<uint8_t> out(bytes, bytes + buffer->Bytes());
  back->Unmap();
  return out;
}

// Three strands of 6 points bent and moving, on a 4 x 4 x 4 grid, with planes under some points.
struct StageFixture {
  // kPoints counts per strand, so there are 18 points in all. kCells must stay equal to the
  // product of the grid size set below, 4 x 4 x 4.
  static constexpr uint32_t kStrands = 3, kPoints = 6, kCells = 64;
  std::array<std::vector<uint8_t>, hair::kSlotCount> data;
  std::array<size_t, hair::kSlotCount> stride{};
  HairConstants constants{};

  template <typename T>
  void Put(hair::Slot slot, const std::vector<T>& values) {
    // Keeps the values as raw bytes, so that one set of inputs can be uploaded to either back end
    // and compared with the result.
    data[slot].resize(values.size() * sizeof(T));
    std::memcpy(data[slot].data(), values.data(), data[slot].size());
    // Render positions are given as single floats but bound as packed triples of 12 bytes: 54
    // floats are 216 bytes, or 18 elements. A 256-byte type keeps its own size, and other slots
    // use 16.
    stride[slot] = slot == hair::kRenderPositions ? 12 : sizeof(T) == 256 ? 256 : 16;
  }

  StageFixture() {
    // A fixed seed, so a failure can be repeated with the same numbers.
    std::mt19937 random(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    const uint32_t n = kStrands * kPoints;
    std::vector<glm::vec4> x(n), prev(n), v(n), rest(n), info(n), turn(n), turnQ(n), planes(n), skinned(n),
        contacts(2 * n), turnWorld(n), gridVelocity(n), grid(kCells), renderRest(n);
    std::vector<glm::uvec4> sim, render;
    for (uint32_t s = 0; s < kStrands; ++s) {
      // Ranges are half open: strand 1 covers points 6 up to but not including 12.
      sim.emplace_back(s * kPoints, (s + 1) * kPoints, 0, 0);
      render.emplace_back(s * kPoints, (s + 1) * kPoints, s, 0);
      for (uint32_t j = 0; j < kPoints; ++j) {
        const uint32_t i = s * kPoints + j;
        const glm::vec3 r(0.1f * float(j), 0.0f, 0.05f * float(s));
        // The fourth component is the fraction along the strand, 0 at the root and 5 / 5 = 1 at
        // the tip.
        rest[i] = glm::vec4(r, float(j) / float(kPoints - 1));
        // Each point is shifted by up to 0.02 per axis so the strands start out of their rest
        // shape. A fourth component of 0 pins the root.
        x[i] = glm::vec4(r + 0.02f * glm::vec3(u(random), u(random), u(random)), j == 0 ? 0.0f : 1.0f);
        prev[i] = x[i] - glm::vec4(0.01f * glm::vec3(u(random), u(random), u(random)), 0.0f);
        v[i] = glm::vec4(u(random), u(random), u(random), 0.0f);
        // The first two values must match the rest positions above: the distance to the previous
        // point, 0 at the root, and the distance from the root, so point 3 has 0.1 and 0.3.
        info[i] = glm::vec4(j ? 0.1f : 0.0f, 0.1f * float(j), 0.0f, 1e-6f * (1.0f + float(j)));
        turn[i] = glm::vec4(1, 0, 0, 0);
        const glm::quat q = glm::normalize(glm::quat(1.0f, 0.1f * u(random), 0.1f * u(random), 0.1f * u(random)));
        // Quaternions are stored as x, y, z, w, while the glm::quat constructor takes w first.
        turnQ[i] = glm::vec4(q.x, q.y, q.z, q.w);
        turnWorld[i] = turnQ[i];
        skinned[i] = glm::vec4(r + glm::vec3(0, 0.01f, 0), 1.0f);
        renderRest[i] = glm::vec4(r + glm::vec3(0, 0.001f * float(s), 0), 0.0f);
        const bool touching = j % 2 == 1;
        contacts[2 * i] = glm::vec4(0, 1, 0, touching ? 1.0f : 0.0f);
        contacts[2 * i + 1] = glm::vec4(x[i].x, x[i].y - 0.001f, x[i].z, 1.0f);  // a plane unlike the one held
        // The plane is normal and offset, so a touching point lies at x.y - x.y + 0.0005, that is
        // 0.0005 above it. An infinite offset stands for no plane, which is why infinities turn up
        // in the comparison.
        planes[i] = touching ? glm::vec4(0, 1, 0, -x[i].y + 0.0005f) : glm::vec4(0, 0, 0, INFINITY);
        gridVelocity[i] = glm::vec4(u(random), u(random), u(random), 0.5f);
      }
    }
    for (glm::vec4& c : grid) c = glm::vec4(u(random), u(random), u(random), std::abs(u(random)));
    HairStageMaterial m{};
    m.gravity = glm::vec4(1.0f, 0.5f, 0.0f, 1.0f);
    m.radius = glm::vec4(0.001f, 0.002f, 0.0f, 1.0f);
    m.influence = glm::vec4(0.0f, 1.0f, 0.0f, 1.0f);
    m.gridFactor = glm::vec4(0.05f, 0.01f, 0.0f, 1.0f);
    m.globalPose = glm::vec4(0.01f, 0.0f, 0.0f, 0.3f);
    m.skinPose = glm::vec4(1.0f, 0.0f, 0.0f, 0.1f);
    m.bendMultiplier = glm::vec4(1.0f);
    m.compliance = glm::vec4(1e-8f, 1e-6f, 0.2f, 2.0f);
    m.limits = glm::vec4(1.5f, 1.0f, 1.0f, 0.0f);  // a low cap so it bites
    Put(hair::kPositions, x);
    Put(hair::kPrevious, prev);
    Put(hair::kVelocities, v);
    Put(hair::kRest, rest);
    Put(hair::kInfo, info);
    Put(hair::kRestTurn, turn);
    Put(hair::kRestTurnQ, turnQ);
    Put(hair::kPlanes, planes);
    Put(hair::kGrid, grid);
    Put(hair::kSimStrands, sim);
    Put(hair::kMaterials, std::vector<HairStageMaterial>{m});
    Put(hair::kRenderStrands, render);
    Put(hair::kRenderRest, renderRest);
    // Starts as zeros, so a stage that writes the drawn points shows up as a change.
    Put(hair::kRenderPositions, std::vector<float>(3 * n, 0.0f));
    Put(hair::kSkinned, skinned);
    Put(hair::kContacts, contacts);
    Put(hair::kTurnWorld, turnWorld);
    Put(hair::kGridVelocity, gridVelocity);

    const glm::quat rotation = glm::angleAxis(0.3f, glm::normalize(glm::vec3(0.2f, 1.0f, 0.1f)));
    constants.frame = glm::translate(glm::mat4(1.0f), glm::vec3(0.5f, 1.0f, -0.2f)) * glm::mat4_cast(rotation);
    constants.delta = glm::translate(glm::mat4(1.0f), glm::vec3(0.03f, -0.01f, 0.02f)) *
                      glm::mat4_cast(glm::angleAxis(0.05f, glm::vec3(0, 1, 0)));
    // frame, toHair and rotation describe one pose in three forms. Changing one alone would give
    // the stages inputs that contradict each other.
    constants.toHair = glm::inverse(constants.frame);
    constants.rotation = glm::vec4(rotation.x, rotation.y, rotation.z, rotation.w);
    constants.gravity = glm::vec4(0.0f, -9.81f, 0.0f, 1.0f / 360.0f);
    constants.gridMin = glm::vec4(-0.2f, -0.2f, -0.2f, 0.0f);
    constants.gridCell = glm::vec4(0.2f, 0.1f, 0.1f, 0.0f);
    constants.gridSize = glm::uvec4(4, 4, 4, n);
    constants.counts = glm::uvec4(kStrands, n, kStrands, 0);
  }

  // The thread count follows the word in the stage's table entry: 18 for "point", 64 for "cell",
  // and 3, one per strand, for anything else. It becomes a std::string so that == compares the
  // text and not the pointers.
  uint32_t Threads(const hair::StageEntry& stage) const {
    const std::string t = stage.threads;
    return t == "point" ? kStrands * kPoints : t == "cell" ? kCells : kStrands;
  }

  // Every slot's contents after running the stage once on the system.
  std::array<std::vector<uint8_t>, hair::kSlotCount> Run(compute::System& system, const hair::StageEntry& stage) {
    std::string error;
    auto queue = system.CreateQueue(error);
    auto shader = system.CreateShader(stage.name, error);
    EXPECT_NE(shader, nullptr) << error;
    std::array<std::shared_ptr<compute::Buffer>, hair::kSlotCount> buffers;
    for (uint32_t s = 0; s < hair::kSlotCount; ++s) {
      // Buffers are made afresh from the fixture's data on each run, so a stage's output can't
      // become the input of the next stage or of the other back end.
      buffers[s] = system.CreateBuffer(BufferKind::ReadWrite, data[s].size() / stride[s], stride[s], data[s].data(), error);
      queue->SetBuffer(s, buffers[s]);
    }
    queue->SetConstants(&constants, sizeof constants);
    queue->Dispatch(*shader, Threads(stage));
    std::array<std::vector<uint8_t>, hair::kSlotCount> out;
    // The first call submits the recorded dispatch together with its copy; the later ones submit
    // only their own copies.
    for (uint32_t s = 0; s < hair::kSlotCount; ++s) out[s] = Contents(*queue, buffers[s]);
    return out;
  }
};

// Floats of two buffers agree to 1e-5 of their size; the same infinities where there are any.
void ExpectSameFloats(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b, const std::string& what) {
  ASSERT_EQ(a.size(), b.size()) << what;
  for (size_t i = 0; i + 4 <= a.size(); i += 4) {
    float x, y;
    // memcpy reads the bytes as a float without breaking alignment or aliasing rules.
    std::memcpy(&x, &a[i], 4);
    std::memcpy(&y, &b[i], 4);
    // Infinities need their own exact check: the difference of two equal ones is NaN, which fails
    // a near comparison, and an infinite x would make the tolerance infinite and accept any finite
    // y.
    if (std::isinf(x) || std::isinf(y)) {
      EXPECT_EQ(x, y) << what << " float " << i / 4;
      continue;
    }
    // Absolute up to a size of 1 and relative above it: values near 200 may differ by 0.002,
    // values near 0.01 still by 1e-5.
    EXPECT_NEAR(x, y, 1e-5f * std::max(1.0f, std::abs(x))) << what << " float " << i / 4;
  }
}

TEST_F(HairVulkan, EveryStageAgreesWithTheCpuOverTheSameBuffers) {
  StageFixture fixture;
  const std::shared_ptr<compute::System> cpu = compute::CreateCpuSystem();
  for (const hair::StageEntry& stage : hair::Stages()) {
    SCOPED_TRACE(stage.name);
    const auto expected = fixture.Run(*cpu, stage);
    const auto got = fixture.Run(*gpu, stage);
    bool changed = false;
    for (uint32_t s = 0; s < hair::kSlotCount; ++s) {
      // Compares the CPU's result with the input. Two back ends that both did nothing would agree
      // as well, so each stage must alter at least one slot.
      changed = changed || expected[s] != fixture.data[s];
      // Integer slots are never written; they compare as floats just as well.
      ExpectSameFloats(expected[s], got[s], "slot " + std::to_string(s));
    }
    EXPECT_TRUE(changed) << "the fixture makes every stage do something";
  }
}

// Hairs on both back ends, their frame swinging, over 120 frames: a stiff one of 4 strands (2
// simulated) and a limp groom of 12, every strand simulated, whose strands share the velocity grid.
TEST_F(HairVulkan, AHairSimulatedOnBothBackEndsStaysTogetherOverFrames) {
  struct Case {
    const char* what;
    uint32_t strands;
    float simulated;  // fraction
    // Compliance is the inverse of stiffness, so 1e-6 is the stiff hair and 1e-2 the limp one.
    float bendCompliance;
  };
  const Case cases[] = {{"4 stiff strands", 4, 0.5f, 1e-6f}, {"a limp groom of 12", 12, 1.0f, 1e-2f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<HairSettings::SVertex> vertices;
    std::vector<HairSettings::SStrand> strands;
    for (uint32_t s = 0; s < c.strands; ++s) {
      const uint32_t start = static_cast<uint32_t>(vertices.size());
      for (int j = 0; j < 8; ++j) {
        HairSettings::SVertex v;
        v.mPosition = glm::vec3(0.05f * float(j), 0.0f, 0.02f * float(s));
        // No inverse mass means the root can't be moved by the simulation and only follows the
        // hair's frame.
        v.mInvMass = j == 0 ? 0.0f : 1.0f;
        vertices.push_back(v);
      }
      strands.push_back({start, static_cast<uint32_t>(vertices.size()), 0});
    }
    auto settings = std::make_shared<HairSettings>();
    HairSettings::Material material;
    material.mSimulationStrandsFraction = c.simulated;
    material.mBendCompliance = c.bendCompliance;
    // The material goes in before the strands are initialised, because they refer to it by index 0
    // and its fraction decides how many are simulated.
    settings->mMaterials.push_back(material);
    settings->InitRenderAndSimulationStrands(vertices, strands);
    // 4 x 0.5 gives 2 and 12 x 1.0 gives 12.
    ASSERT_EQ(settings->mSimStrands.size(), static_cast<size_t>(std::lround(c.strands * c.simulated)));

    HairComputeSet cpuSet, gpuSet;
    std::string error;
    cpuSet.system = compute::CreateCpuSystem();
    cpuSet.queue = cpuSet.system->CreateQueue(error);
    gpuSet.system = gpu;
    gpuSet.queue = gpuQueue;
    ASSERT_TRUE(cpuSet.LoadShaders(error)) << error;
    ASSERT_TRUE(gpuSet.LoadShaders(error)) << error;
    // Both hairs share one settings object and start in the same pose, so only the back end
    // differs.
    Hair onCpu(settings, glm::vec3(0, 2, 0), glm::quat(1, 0, 0, 0)), onGpu(settings, glm::vec3(0, 2, 0), glm::quat(1, 0, 0, 0));
    ASSERT_TRUE(onCpu.Initialize(cpuSet, error)) << error;
    ASSERT_TRUE(onGpu.Initialize(gpuSet, error)) << error;

    float largest = 0.0f, travelled = 0.0f, tips = 0.0f;
    // The last simulated position is the tip of the last strand, taken before any update as the
    // reference for how far it travels.
    const glm::vec3 start = onGpu.SimPositions().back();
    for (int frame = 0; frame < 120; ++frame) {
      const float t = float(frame) / 60.0f;
      for (Hair* hair : {&onCpu, &onGpu}) {
        HairComputeSet& set = hair == &onCpu ? cpuSet : gpuSet;
        hair->SetPosition(glm::vec3(0.3f * std::sin(3.0f * t), 2.0f, 0.0f));
        hair->SetRotation(glm::angleAxis(0.5f * std::sin(2.0f * t), glm::vec3(0, 1, 0)));
        // One teleport, and one update of zero length at frame 30, put those two paths into the
        // comparison as well.
        if (frame == 45) hair->SetTeleported();
        hair->Update(frame == 30 ? 0.0f : 1.0f / 60.0f, glm::vec3(0, -9.81f, 0), nullptr, set);
        // Two rounds per frame: the update has to finish before its results are copied back, and
        // the copy has to finish before the positions are read on the host.
        set.queue->Execute();
        set.queue->Wait();
        hair->ReadBackGpuState(*set.queue);
        set.queue->Execute();
        set.queue->Wait();
      }
      const std::vector<glm::vec4> a = onCpu.SimPositions(), b = onGpu.SimPositions();
      ASSERT_EQ(a.size(), b.size());
      for (size_t i = 0; i < a.size(); ++i) largest = std::max(largest, glm::distance(glm::vec3(a[i]), glm::vec3(b[i])));
      for (size_t s = 0; s < settings->mSimStrands.size(); ++s) {
        // mEndVtx is exclusive, so the tip is the point before it.
        const size_t tip = settings->mSimStrands[s].mEndVtx - 1;
        tips = std::max(tips, glm::distance(glm::vec3(a[tip]), glm::vec3(b[tip])));
      }
      const float* ra = onCpu.LockReadBackPositions();
      const float* rb = onGpu.LockReadBackPositions();
      // Drawn points are packed as three floats each and compared axis by axis. The pointers are
      // used only between the lock and the unlock.
      for (size_t i = 0; i < 3 * settings->mRenderVertices.size(); ++i) largest = std::max(largest, std::abs(ra[i] - rb[i]));
      onCpu.UnlockReadBackPositions();
      onGpu.UnlockReadBackPositions();
      travelled = std::max(travelled, glm::distance(glm::vec3(b.back()), start));
    }
    // Two hairs that stayed still would agree trivially, so real motion is required first.
    EXPECT_GT(travelled, 0.1f) << "the tips really moved";
    // The tighter bound below covers the tips too; this one reports their own gap in its message.
    EXPECT_LT(tips, 0.005f) << "the tips part by " << tips << " m";
    EXPECT_LT(largest, 1e-4f);
  }
}

TEST_F(HairVulkan, SoftBodiesRunHairOnTheVulkanSystem) {
  test::LogCapture log;
  test::HairLevel level;
  // Besides the system and queue the world gets two callbacks: one yields a buffer's device
  // handle, the other the recorded failure text, which is null while nothing has failed.
  level.world.SetComputeSystem(gpu, gpuQueue, &HairCompute::BufferHandle, &HairCompute::FailureText);
  const Entity e = level.AddGroom("Head", glm::vec3(0, 2, 0), test::StraightGroom(12, 8, 0.05f));
  level.Start();
  EXPECT_TRUE(log.Has("info ", "Hair on Head: 12 strands (12 simulated), 96 points, on the GPU"));
  HairInstance* h = level.Instance(e);
  ASSERT_NE(h, nullptr);
  const HairRibbonsGpu& record = level.scene.registry.Get<HairRibbonsGpu>(h->ribbon);
  // The ribbon's record must carry the device handle of the very buffer that holds this hair's
  // points, widened to 64 bits.
  EXPECT_EQ(record.buffer, reinterpret_cast<uint64_t>(compute::VulkanBufferHandle(h->gpuPoints.get())));
  EXPECT_NE(record.buffer, 0u);
  level.Frames(60);
  const glm::vec3 tips = test::HairLevel::MeanAt(*level.Instance(e), true);
  const glm::vec3 roots = test::HairLevel::MeanAt(*level.Instance(e), false);
  EXPECT_GT(roots.y - tips.y, 0.1f) << "hangs on the GPU as on the CPU";
  EXPECT_EQ(HairCompute::FailureText(), nullptr);
  // Takes the world off the fixture's system and queue while both still exist.
  level.world.SetComputeSystem(nullptr, nullptr, nullptr, nullptr);
}

TEST(HairSpirvTable, HoldsTheFifteenStagesByNameAsSpirv) {
  // Fatal on a mismatch, because the loop below indexes both tables with the same i.
  ASSERT_EQ(hair::SpirvTable.size(), hair::Stages().size());
  for (size_t i = 0; i < hair::SpirvTable.size(); ++i) {
    EXPECT_EQ(hair::SpirvTable[i].Name(), std::string(hair::Stages()[i].name) + ".spv") << "sorted like the stages";
  }
  std::vector<uint32_t> words;
  std::string error;
  ASSERT_TRUE(hair::LoadEmbeddedSpirv("HairTeleport.spv", words, error));
  ASSERT_FALSE(words.empty());
  // The magic number that opens a SPIR-V module; finding it in this form also shows that the words
  // were not byte-swapped.
  EXPECT_EQ(words[0], 0x07230203u);
  // Lookup is by exact file name: a missing extension, an unknown stage and a different case each
  // fail, and the message repeats the name that was asked for.
  for (const char* name : {"HairTeleport", "HairShave.spv", "hairteleport.spv", ""}) {
    EXPECT_FALSE(hair::LoadEmbeddedSpirv(name, words, error)) << name;
    EXPECT_EQ(error, "no embedded SPIR-V " + std::string(name) + " (cmake/HairSpirv.cmake)");
  }
}

TEST_F(HairVulkan, BuffersShadersAndQueuesOnTheDevice) {
  std::string error;
  // A buffer of no bytes is a real (4-byte) device buffer that a dispatch can bind.
  auto empty = gpu->CreateBuffer(BufferKind::ReadWrite, 0, 16, nullptr, error);
  ASSERT_NE(empty, nullptr) << error;
  EXPECT_EQ(empty->Bytes(), 0u);
  EXPECT_NE(compute::VulkanBufferHandle(empty.get()), VK_NULL_HANDLE);
  // Asking for the handle of a CPU buffer is allowed and gives the null handle.
  EXPECT_EQ(compute::VulkanBufferHandle(compute::CreateCpuSystem()->CreateBuffer(BufferKind::ReadWrite, 1, 16, nullptr, error).get()),
            VK_NULL_HANDLE);
  // The shader is asked for by stage name; the system adds the .spv extension itself, as the
  // message shows.
  EXPECT_EQ(gpu->CreateShader("HairShave", error), nullptr);
  EXPECT_EQ(error, "no embedded SPIR-V HairShave.spv (cmake/HairSpirv.cmake)");

  // Nothing recorded: no submission, and waiting returns at once (no fence was submitted).
  gpuQueue->Execute();
  gpuQueue->Wait();
  EXPECT_EQ(gpuQueue->Submissions(), 0u);

  // A write through Map reaches the device before the next work; recording again without a Wait
  // first waits for the running submission.
  const std::vector<glm::vec4> points = {{1, 2, 3, 1}, {4, 5, 6, 1}};
  auto x = gpu->CreateBuffer(BufferKind::ReadWrite, 2, 16, points.data(), error);
  auto previous = gpu->CreateBuffer(BufferKind::ReadWrite, 2, 16, nullptr, error);
  auto v = gpu->CreateBuffer(BufferKind::ReadWrite, 2, 16, nullptr, error);
  auto teleport = gpu->CreateShader("HairTeleport", error);
  ASSERT_NE(teleport, nullptr) << error;
  HairConstants c{};
  c.delta = glm::translate(glm::mat4(1.0f), glm::vec3(10, 0, 0));
  gpuQueue->SetBuffer(hair::kPositions, x);
  gpuQueue->SetBuffer(hair::kPrevious, previous);
  gpuQueue->SetBuffer(hair::kVelocities, v);
  // The buffer of no bytes is bound here, so the dispatches below also show that it works as a
  // binding.
  gpuQueue->SetBuffer(hair::kGrid, empty);
  gpuQueue->SetConstants(&c, sizeof c);
  gpuQueue->Dispatch(*teleport, 2);
  gpuQueue->Execute();
  auto* host = static_cast<glm::vec4*>(x->Map());
  // Only the second point is written, but the whole host copy goes up again. It still holds (1, 2,
  // 3) for the first point, so the first dispatch's move is overwritten and one move leaves x =
  // 11, not 21.
  host[1] = glm::vec4(0, 0, 0, 1);
  x->Unmap();
  // Nothing is bound again: the buffers and constants set before the first Execute still apply.
  gpuQueue->Dispatch(*teleport, 2);
  const std::vector<uint8_t> bytes = Contents(*gpuQueue, x);
  glm::vec4 got[2];
  std::memcpy(got, bytes.data(), 32);
  EXPECT_EQ(got[0], glm::vec4(11, 2, 3, 1)) << "its host copy went up, then one move";
  EXPECT_EQ(got[1], glm::vec4(10, 0, 0, 1));
  // One submission for the first Execute and one inside Contents, which carries the second
  // dispatch together with the copy.
  EXPECT_EQ(gpuQueue->Submissions(), 2u);
}

uint32_t LiveAllocations(vk::Context& ctx) {
  // Room for the largest number of heaps Vulkan allows. The entries start at zero, so heaps the
  // device doesn't have add nothing to the sum.
  std::vector<VmaBudget> budgets(VK_MAX_MEMORY_HEAPS);
  vmaGetHeapBudgets(ctx.allocator, budgets.data());
  uint32_t n = 0;
  for (const VmaBudget& b : budgets) n += b.statistics.allocationCount;
  return n;
}

TEST_F(HairVulkan, FreesWaitForTheFrameWhileRunningAndAreImmediateAfterStop) {
  std::string error;
  const uint32_t before = LiveAllocations(ctx);
  auto buffer = gpu->CreateBuffer(BufferKind::ReadWrite, 100, 16, nullptr, error);
  ASSERT_NE(buffer, nullptr) << error;
  const uint32_t made = LiveAllocations(ctx);
  EXPECT_GT(made, before);
  buffer.reset();
  EXPECT_EQ(LiveAllocations(ctx), made) << "a frame in flight may still read it";
  ASSERT_TRUE(ctx.BeginFrame(false));
  ctx.EndFrame();
  ASSERT_TRUE(ctx.BeginFrame(false));  // the slot it was freed in, waited for again
  ctx.EndFrame();
  EXPECT_EQ(LiveAllocations(ctx), before);

  // Creating buffers still works after the stop; only the way they are freed changes. TearDown
  // calls this a second time, so it has to stand being repeated.
  gpu->StopDeferring();
  buffer = gpu->CreateBuffer(BufferKind::ReadWrite, 100, 16, nullptr, error);
  ASSERT_NE(buffer, nullptr) << error;
  buffer.reset();
  EXPECT_EQ(LiveAllocations(ctx), before) << "freed at once after the stop";
}

TEST(HairVulkanCalls, DescriptorSetsPastHalfThePoolAreWarnedAboutWhenMostSoFar) {
  test::LogCapture log;
  hair::vulkan::NoteDescriptorPoolReset();  // the count of work run before in this process
  struct Case {
    uint32_t sets;
    bool warns;
  };
  // The order of the cases matters, as the largest count so far is remembered. 1024 is exactly
  // half of 2048 and not past it, 1025 is past it and new, its repeat is no new maximum, 900 is
  // under half, and 1100 sets a new maximum.
  for (const Case& c : std::vector<Case>{{1024, false}, {1025, true}, {1025, false}, {900, false}, {1100, true}}) {
    log.Clear();
    hair::vulkan::CountDescriptorSets(c.sets);
    // The reset closes the submission's count, so the next case starts from zero.
    hair::vulkan::NoteDescriptorPoolReset();
    const std::string line =
        "GPU hair: " + std::to_string(c.sets) + " descriptor sets in one submission (our pool here holds 2048)";
    EXPECT_EQ(log.Has("warn ", line), c.warns) << c.sets;
  }
}

TEST(HairVulkanCalls, TheFirstFailureIsRecordedAndLoggedOnce) {
  test::LogCapture log;
  // The record lasts for the whole process, so this holds only if no failure was recorded before
  // this test.
  EXPECT_EQ(hair::vulkan::FailureText(), nullptr);
  EXPECT_EQ(hair::vulkan::Check("vkQueueSubmit", VK_SUCCESS), VK_SUCCESS);
  EXPECT_EQ(hair::vulkan::Check("vkWaitForFences", VK_TIMEOUT), VK_TIMEOUT) << "not negative: no failure";
  EXPECT_EQ(hair::vulkan::FailureText(), nullptr);
  // Check hands the result back unchanged, so a call can be wrapped where it stands. Negative
  // results are the errors; VK_ERROR_DEVICE_LOST is -4, the number in the text below.
  EXPECT_EQ(hair::vulkan::Check("vkQueueSubmit", VK_ERROR_DEVICE_LOST), VK_ERROR_DEVICE_LOST);
  EXPECT_EQ(hair::vulkan::Check("vkEndCommandBuffer", VK_ERROR_OUT_OF_HOST_MEMORY), VK_ERROR_OUT_OF_HOST_MEMORY);
  ASSERT_NE(hair::vulkan::FailureText(), nullptr);
  EXPECT_STREQ(hair::vulkan::FailureText(), "vkQueueSubmit: -4");
  EXPECT_STREQ(HairCompute::FailureText(), "vkQueueSubmit: -4");
  EXPECT_TRUE(log.Has("error", "GPU hair: vkQueueSubmit failed (-4)"));
  EXPECT_FALSE(log.Contains("vkEndCommandBuffer")) << "the second failure isn't logged";
}

TEST(HairVulkanCalls, CommandBuffersBegunWhileRunningAreWarnedAboutAtPowersOfTen) {
  test::LogCapture log;
  for (int k = 0; k < 120; ++k) {
    log.Clear();
    // The count may already be above zero here, so the expectation uses the returned number and
    // not k. From a fresh start 120 calls pass 1, 10 and 100.
    const uint32_t n = hair::vulkan::NoteBegunWhileRunning();  // counted for the whole run
    const bool warned = log.Has("warn ", "GPU hair: a command buffer was begun again while still running (" +
                                             std::to_string(n) + " times); waiting for it first");
    EXPECT_EQ(warned, n == 1 || n == 10 || n == 100 || n == 1000) << n;
  }
}

TEST_F(HairVulkan, TheHolderStartsOnTheContextAndStartsAfreshAfterStop) {
  test::LogCapture log;
  HairCompute holder;
  ASSERT_TRUE(holder.Start(ctx));
  EXPECT_TRUE(log.Has("info ", "GPU hair: Vulkan compute on the renderer's device (15 shaders embedded)"));
  const auto first = holder.System();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(holder.Queue(), nullptr);
  // A second Start succeeds without building anything: the system stays the same one.
  EXPECT_TRUE(holder.Start(ctx)) << "already started";
  EXPECT_EQ(holder.System(), first);
  holder.Stop();
  EXPECT_EQ(holder.System(), nullptr);
  EXPECT_EQ(holder.Queue(), nullptr);
  ASSERT_TRUE(holder.Start(ctx));
  EXPECT_NE(holder.System(), nullptr);
  holder.Stop();
}

// A suite of its own, last in the file, so that it runs last: the failure stays recorded for the
// rest of the process.
class HairVulkanFailure : public HairVulkan {};

TEST_F(HairVulkanFailure, AFailingCallSendsTheHairBackToTheCpu) {
  // With a failure already recorded the hair could not start on the GPU, and the first text would
  // not be replaced, so there would be nothing to observe.
  if (HairCompute::FailureText()) GTEST_SKIP() << "a failure was recorded earlier in this process (ctest runs it alone)";
  test::LogCapture log;
  test::HairLevel level;
  level.world.SetComputeSystem(gpu, gpuQueue, &HairCompute::BufferHandle, &HairCompute::FailureText);
  const Entity e = level.AddGroom("Head", glm::vec3(0, 2, 0), test::StraightGroom(3, 8, 0.05f));
  level.Start();
  level.Frames(5);
  // Makes sure the hair really ran on the GPU first; otherwise the later check for the CPU would
  // prove nothing.
  ASSERT_TRUE(level.Instance(e)->onGpu);
  // Reports an error code directly, so the device itself keeps working. The world learns of it
  // through the failure callback during the next frames.
  hair::vulkan::Check("vkQueueSubmit", VK_ERROR_DEVICE_LOST);
  level.Frames(2);
  EXPECT_TRUE(log.Has("warn ", "GPU hair: Vulkan compute failed (vkQueueSubmit: -4); its hair goes back to the CPU"));
  // The instance is looked up again after the frames, since the hair was set up anew on the CPU,
  // as the second log line shows: 3 strands of 8 points, 24 in all.
  ASSERT_NE(level.Instance(e), nullptr);
  EXPECT_FALSE(level.Instance(e)->onGpu);
  EXPECT_TRUE(log.Has("info ", "Hair on Head: 3 strands (3 simulated), 24 points, on the CPU"));
  const glm::vec3 tips = test::HairLevel::MeanAt(*level.Instance(e), true);
  level.Frames(30);
  // The tips must sink at least another 0.01, which a hair that was kept but no longer simulated
  // would not do.
  EXPECT_LT(test::HairLevel::MeanAt(*level.Instance(e), true).y, tips.y - 0.01f) << "simulated on the CPU now";
}

}  // namespace
}  // namespace qs
