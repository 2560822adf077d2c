// The particle compute shaders run on the GPU: the bitonic sort orders any power-of-two length,
// the keys put emitters in job order and far particles first, and the simulation spawns a frame's
// particles where the emitter stands and counts them.
#include "render/RendererCore.h"
#include "render/renderer_gl_context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

namespace qs {
namespace {

// Three vec4s make 48 bytes a slot. The tests read the position from posAge.xyz and the age from
// posAge.w, the velocity from velLife.xyz and the lifetime from velLife.w. A particle counts as
// alive while its age is below its lifetime, so a zeroed slot is dead (0 < 0 is false).
struct Particle {
  glm::vec4 posAge, velLife, misc;
};

// The emitter record as particle_sim.comp reads it (std430).
struct Emitter {
  // Column 3 carries the emitter's position; the identity default leaves an emitter at the origin.
  glm::mat4 matrix{1.0f};
  glm::vec4 box{0.0f}, motion{0.0f}, forces{0.0f};
  glm::uvec4 range{0u};
  glm::vec4 step{0.0f}, shape{0.0f}, swirl{0.0f}, floorHit{0.0f};
  glm::uvec4 burst{0u};
};
// 64 bytes of matrix, 48 for box, motion and forces, 16 for range, 64 for step to floorHit and 16
// for burst. Every member is a multiple of 16 bytes, so std430 adds no padding; a new member must
// keep it that way and be added to the shader's record too.
static_assert(sizeof(Emitter) == 208);

class ParticleComputeTest : public test::RendererGlTest {
 protected:
  void SetUp() override {
    test::RendererGlTest::SetUp();
    // A fatal failure in SetUp makes gtest skip the test body, so no test dispatches a program
    // that didn't compile.
    ASSERT_TRUE(renderer.CompilePrograms());
  }
  void TearDown() override {
    // The GL names go first and the base fixture's TearDown comes last, because deleting buffers
    // needs the context to be current.
    for (uint32_t b : buffers) glDeleteBuffers(1, &b);
    renderer.Shutdown();
    test::RendererGlTest::TearDown();
  }
  // Uploads data into a new storage buffer and leaves it bound at the given binding, where later
  // dispatches find it. The returned name is for reading the results back; the fixture keeps
  // ownership and deletes the buffer in TearDown.
  template <typename T>
  uint32_t Storage(uint32_t binding, const std::vector<T>& data) {
    uint32_t buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_SHADER_STORAGE_BUFFER, buffer);
    glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(data.size() * sizeof(T)), data.data(), GL_DYNAMIC_DRAW);
    glBindBufferBase(GL_SHADER_STORAGE_BUFFER, binding, buffer);
    buffers.push_back(buffer);
    return buffer;
  }
  // Sorts the n pairs bound at 15 by their x; n must be a power of two and at least 1024, as n /
  // 1024 groups would be none below that. Mode 0 sorts blocks of 1024, then each round doubles the
  // merged length k. For n = 4096: mode 0; k 2048 with j 1024, then mode 2; k 4096 with j 2048 and
  // 1024, then mode 2.
  void Sort(Shader& sort, uint32_t n) {
    sort.Use();
    sort.SetInt("uMode", 0);
    glDispatchCompute(n / 1024, 1, 1);
    // Each pass reads what the one before it wrote, so a barrier has to stand between any two
    // dispatches.
    glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
    for (uint32_t k = 2048; k <= n; k *= 2) {
      // uK stays set for the whole round: the mode 2 pass that closes it uses the same k as the
      // mode 1 passes.
      sort.SetInt("uK", static_cast<int32_t>(k));
      sort.SetInt("uMode", 1);
      for (uint32_t j = k / 2; j >= 1024; j /= 2) {
        sort.SetInt("uJ", static_cast<int32_t>(j));
        glDispatchCompute(n / 1024, 1, 1);
        glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
      }
      sort.SetInt("uMode", 2);
      glDispatchCompute(n / 1024, 1, 1);
      glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
    }
  }
  Renderer::Core renderer;
  std::vector<uint32_t> buffers;
};

TEST_F(ParticleComputeTest, TheBitonicSortOrdersEveryPowerOfTwoLength) {
  std::mt19937 random(7);
  for (uint32_t n : {1024u, 2048u, 8192u}) {
    SCOPED_TRACE(n);
    std::vector<glm::uvec2> pairs(n);
    // Keys below 5000 make ties certain at 8192 pairs. The y holds the pair's original index, so
    // that a lost or doubled pair shows up afterwards.
    for (uint32_t i = 0; i < n; ++i) pairs[i] = {random() % 5000u, i};
    pairs[n / 3].x = 0xFFFFFFFFu;  // padding sorts last
    const uint32_t order = Storage(15, pairs);
    Sort(renderer.m_programs.particle_sort, n);
    std::vector<glm::uvec2> sorted = ReadBuffer<glm::uvec2>(order, 0, n);
    for (uint32_t i = 1; i < n; ++i) ASSERT_LE(sorted[i - 1].x, sorted[i].x) << "at " << i;
    // The random keys stay under 5000, so this key is unique and its pair must come last with its
    // own index still attached.
    EXPECT_EQ(sorted.back(), glm::uvec2(0xFFFFFFFFu, n / 3));
    std::vector<uint32_t> slots;
    for (const glm::uvec2& p : sorted) slots.push_back(p.y);
    std::sort(slots.begin(), slots.end());
    for (uint32_t i = 0; i < n; ++i) ASSERT_EQ(slots[i], i) << "every pair survives";
  }
}

// Job 0 holds slots 0 to 3 at distances 10, 30, 20 and a dead one, which gives 1, 2, 0, 3. Job 1
// holds slots 4 to 7 at 5, 100, 50 and 1, which gives 5, 6, 4, 7. Slot 5 is the farthest of all
// and still follows job 0's dead slot: the job's rank outweighs the distance.
TEST_F(ParticleComputeTest, KeysDrawJobsInOrderAndFarParticlesFirst) {
  std::vector<Particle> particles(8);
  const float distances[8] = {10, 30, 20, 0, 5, 100, 50, 1};
  for (int i = 0; i < 8; ++i) particles[i] = {{distances[i], 0, 0, 0.0f}, {0, 0, 0, 1.0f}, {}};
  particles[3].velLife.w = 0.0f;  // dead
  Storage(12, particles);
  Storage(11, std::vector<glm::uvec4>{{0, 4, 0, 0}, {4, 4, 4, 1}});  // first slot, capacity, offset, rank
  // 1024 pairs are the shortest length the sort takes. The 1016 that no particle fills keep the
  // largest key and so end up behind the eight real ones.
  const uint32_t order = Storage(15, std::vector<glm::uvec2>(1024, glm::uvec2(0xFFFFFFFFu)));
  Shader& keys = renderer.m_programs.particle_keys;
  keys.Use();
  keys.SetVec3("uCameraPos", {0, 0, 0});
  // One row of work groups for each of the two jobs.
  glDispatchCompute(1, 2, 1);
  glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
  Sort(renderer.m_programs.particle_sort, 1024);
  std::vector<glm::uvec2> sorted = ReadBuffer<glm::uvec2>(order, 0, 8);
  std::vector<uint32_t> slots;
  for (const glm::uvec2& p : sorted) slots.push_back(p.y);
  EXPECT_EQ(slots, (std::vector<uint32_t>{1, 2, 0, 3, 5, 6, 4, 7})) << "job 0 then job 1, far to near, dead last";
}

// Six spawns from cursor 4 fill slots 4 to 9, and the other ten stay dead. The matrix puts the
// emitter at x 10 and the box reaches 1 to each side, so a newborn's x lies between 9 and 11.
TEST_F(ParticleComputeTest, TheSimulationSpawnsThisFramesParticlesInTheBoxAndCountsThem) {
  Emitter e;
  e.matrix[3] = glm::vec4(10, 0, 0, 1);
  e.box = {1, 1, 1, 1.0f};  // cone of 0 degrees: straight up
  // The checks below find x again as the upward speed and z as the lifetime.
  e.motion = {2.0f, 0.0f, 5.0f, 0.0f};
  e.range = {0, 16, 4, 6};  // ring of 16 from slot 0, spawn 6 starting at the cursor 4
  e.step = {0.1f, 0.0f, 1.0f, 0.0f};  // reset: every slot starts dead
  std::vector<Particle> initial(16, Particle{{0, 0, 0, 0}, {0, 0, 0, 0}, {}});
  const uint32_t particles = Storage(12, initial);
  Storage(13, std::vector<Emitter>{e});
  const uint32_t alive = Storage(14, std::vector<uint32_t>{0});
  Shader& sim = renderer.m_programs.particle_sim;
  sim.Use();
  sim.SetInt("uCount", 1);
  for (int pass : {0, 1}) {
    sim.SetInt("uPass", pass);
    glDispatchCompute(1, 1, 1);
    glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
  }
  EXPECT_EQ(ReadBuffer<uint32_t>(alive, 0, 1)[0], 6u);
  const auto result = ReadBuffer<Particle>(particles, 0, 16);
  for (uint32_t i = 0; i < 16; ++i) {
    const bool born = i >= 4 && i < 10;
    const Particle& p = result[i];
    EXPECT_EQ(p.posAge.w < p.velLife.w, born) << "slot " << i;
    if (!born) continue;
    EXPECT_NEAR(p.posAge.x, 10.0f, 1.0f + 1e-4f) << "inside the box around the emitter, slot " << i;
    EXPECT_NEAR(p.velLife.y, 2.0f, 1e-4f) << "up at the emitter's speed, slot " << i;
    EXPECT_FLOAT_EQ(p.velLife.w, 5.0f);
    EXPECT_LE(p.posAge.w, 0.1f + 1e-6f) << "born within this step";
  }
}

// Runs both passes of particle_sim.comp over the records with the given first row.
void Simulate(Renderer::Core& renderer, uint32_t rows, int firstRow = 0) {
  Shader& sim = renderer.m_programs.particle_sim;
  sim.Use();
  sim.SetInt("uCount", 1);
  sim.SetInt("uFirstRow", firstRow);
  for (int pass : {0, 1}) {
    sim.SetInt("uPass", pass);
    // One row per record, with uFirstRow added to pick the record; four groups across are for the
    // rings of up to 100 slots used below.
    glDispatchCompute(4, rows, 1);
    glMemoryBarrier(GL_SHADER_STORAGE_BARRIER_BIT);
  }
}

// Ten spawns from cursor 95 take slots 95 to 99 and then 0 to 4. A cursor that ran past the ring's
// end would leave the low slots dead and the count short of 10.
TEST_F(ParticleComputeTest, SpawnsWrapAroundTheRingFromTheCursor) {
  Emitter e;
  e.box = {0, 0, 0, 1.0f};
  e.motion = {1.0f, 0.0f, 5.0f, 0.0f};
  e.range = {0, 100, 95, 10};  // cursor 95 in a ring of 100, 10 new
  e.step = {0.01f, 0.0f, 1.0f, 0.0f};
  const uint32_t particles = Storage(12, std::vector<Particle>(100));
  Storage(13, std::vector<Emitter>{e});
  const uint32_t alive = Storage(14, std::vector<uint32_t>{0});
  Simulate(renderer, 1);
  const auto result = ReadBuffer<Particle>(particles, 0, 100);
  for (uint32_t i = 0; i < 100; ++i) {
    const bool born = i >= 95 || i < 5;
    EXPECT_EQ(result[i].posAge.w < result[i].velLife.w, born) << "slot " << i;
  }
  EXPECT_EQ(ReadBuffer<uint32_t>(alive, 0, 1)[0], 10u);
}

TEST_F(ParticleComputeTest, FloorEventsDieOrBounceAndSubEmittersBurstFromThem) {
  // Record 0: two particles falling through the floor at y 0, one emitter dying there, one
  // bouncing; record 1 bursts 3 children per parent particle that hit the floor.
  Emitter die, bounce, children;
  // The rings lie one after the other: slots 0 and 1 die on the floor, 2 and 3 bounce, 4 to 9 are
  // for children. A spawn count of 0 leaves just the seeded particles.
  for (Emitter* e : {&die, &bounce}) {
    e->range = {static_cast<uint32_t>(e == &die ? 0 : 2), 2, 0, 0};
    // z is 0 here, unlike in the tests above: a reset would kill the seeded particles before they
    // fall.
    e->step = {0.1f, 0.0f, 0.0f, 0.0f};
    e->floorHit = {e == &die ? 2.0f : 1.0f, 0.0f, 0.5f, 0.0f};
  }
  children.range = {4, 6, 0, 0};
  children.motion = {1.0f, 0.0f, 1.0f, 0.0f};
  children.step = {0.1f, 0.0f, 1.0f, 0.0f};
  // Two parents with three children each need the six slots of the children's ring.
  children.burst = {2, 2, 3, 2};  // from the bouncing emitter's ring, on a hit
  std::vector<Particle> initial(10);
  // From y 0.05 at speed -2, a step of 0.1 would end at -0.15, so the particle crosses the floor.
  // The ones raised to 5 below end near 4.8 and don't.
  for (int i = 0; i < 4; ++i) initial[i] = {{0, 0.05f, 0, 0}, {0, -2, 0, 10}, {0, 0, 1, 0}};
  initial[1].posAge.y = initial[3].posAge.y = 5.0f;  // these stay in the air
  const uint32_t particles = Storage(12, initial);
  Storage(13, std::vector<Emitter>{die, bounce, children});
  const uint32_t alive = Storage(14, std::vector<uint32_t>{0, 0, 0});
  Simulate(renderer, 3);
  const auto result = ReadBuffer<Particle>(particles, 0, 10);
  EXPECT_EQ(result[0].misc.w, 3.0f) << "hit the floor and died in the same step";
  EXPECT_GE(result[0].posAge.w, result[0].velLife.w);
  EXPECT_EQ(result[0].posAge.y, 0.0f);
  EXPECT_EQ(result[1].misc.w, 0.0f);
  EXPECT_EQ(result[2].misc.w, 2.0f) << "a bounce is a hit only";
  EXPECT_NEAR(result[2].velLife.y, 1.0f, 1e-5f) << "reflected at half its speed";
  // The last three slots belong to the parent in slot 3, which never reached the floor, so they
  // stay dead.
  for (int i = 4; i < 10; ++i) {
    const bool born = i < 7;  // the first parent's three children
    EXPECT_EQ(result[i].posAge.w < result[i].velLife.w, born) << "child " << i;
    if (born) EXPECT_NEAR(result[i].posAge.y, 0.0f, 0.15f) << "born where the parent hit";
  }
  // One of the dying pair is left in the air, both bouncers live on, and one hit bore three
  // children.
  EXPECT_EQ(ReadBuffer<uint32_t>(alive, 0, 3), (std::vector<uint32_t>{1, 2, 3}));
}

// Both records ask for four spawns, so a wrong first row would fill slots 0 to 3. The live count
// must land at the record's own index, 1, and not at the row's, 0.
TEST_F(ParticleComputeTest, TheFirstRowUniformPicksTheRecordsOfABatch) {
  Emitter skipped, run;
  skipped.range = {0, 4, 0, 4};
  run.range = {4, 4, 0, 4};
  for (Emitter* e : {&skipped, &run}) {
    e->motion = {1.0f, 0.0f, 5.0f, 0.0f};
    e->step = {0.01f, 0.0f, 1.0f, 0.0f};
  }
  const uint32_t particles = Storage(12, std::vector<Particle>(8));
  Storage(13, std::vector<Emitter>{skipped, run});
  const uint32_t alive = Storage(14, std::vector<uint32_t>{0, 0});
  Simulate(renderer, 1, 1);
  const auto result = ReadBuffer<Particle>(particles, 0, 8);
  for (uint32_t i = 0; i < 8; ++i) EXPECT_EQ(result[i].velLife.w > 0.0f, i >= 4) << "slot " << i;
  EXPECT_EQ(ReadBuffer<uint32_t>(alive, 0, 2), (std::vector<uint32_t>{0, 4}));
}

}  // namespace
}  // namespace qs
