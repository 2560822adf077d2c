// The renderer's particle bookkeeping on the GPU: rings in the shared buffer, re-made when an
// emitter's maximum changes and freed when it goes, live counts coming back a few frames later,
// and sub-emitters whose parent is missing left out.
#include "app/core/Camera.h"
#include "render/ParticleState.h"
#include "render/RenderComponents.h"
#include "render/RendererCore.h"
#include "render/renderer_gl_context.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"

#include <gtest/gtest.h>

namespace qs {
namespace {

// Drives the simulation directly, without the rest of a rendered frame, so Frame has to do the
// per-frame bookkeeping itself.
class ParticleRingsTest : public test::RendererGlTest {
 protected:
  void SetUp() override {
    test::RendererGlTest::SetUp();
    ASSERT_TRUE(renderer.CompilePrograms());
  }
  void TearDown() override {
    // The renderer shuts down before the base fixture does, while the GL context is still there.
    renderer.Shutdown();
    test::RendererGlTest::TearDown();
  }
  // A life of 50 s against steps of 0.01 s means that nothing dies of age during a test, so a live
  // count changes through spawns and re-made rings alone.
  Entity AddEmitter(int32_t maximum, int32_t pending) {
    const Entity e = scene.registry.Create();
    ParticleEmitter& emitter = scene.registry.Emplace<ParticleEmitter>(e);
    emitter.maximum = maximum;
    emitter.pending = pending;
    emitter.elapsed = 0.01f;
    emitter.life = 50.0f;
    scene.registry.Emplace<WorldTransform>(e);
    return e;
  }
  void Frame() {
    ++renderer.m_frameCounter;
    // Cleared each time, so that the particle count checked afterwards is the one this frame
    // reported and not a sum.
    renderer.Stats() = RenderStats{};
    renderer.SimulateParticles(scene, camera, glm::mat4(1.0f));
    Finish();
  }
  Renderer::Core renderer;
  Scene scene;
  Camera camera;
};

// One emitter goes through creation, a new maximum and destruction, while the buffer stays at the
// 4196 slots of its first growth (100 + 4096).
TEST_F(ParticleRingsTest, RingsAreRemadeWithTheirMaximumAndGiveTheirSpaceBack) {
  const Entity e = AddEmitter(100, 10);
  Frame();
  ParticleGpuState& ps = renderer.Particles();
  const uint32_t handle = static_cast<uint32_t>(e);
  // Checked before the indexing below, since operator[] on a standard map would add a missing ring
  // and hide the failure.
  ASSERT_EQ(ps.rings.count(handle), 1u);
  EXPECT_EQ(ps.rings[handle].ring.capacity, 100u);
  EXPECT_EQ(ps.rings[handle].ring.cursor, 10u);
  EXPECT_EQ(ps.capacity, 4196u);
  ASSERT_EQ(ps.records.size(), 1u);
  EXPECT_EQ(ps.records[0].step.z, 1.0f) << "a new ring kills its slots first";

  Frame();  // the first frame's live count arrives by now
  Frame();
  EXPECT_EQ(scene.registry.Get<ParticleEmitter>(e).live, 10);
  EXPECT_EQ(renderer.Stats().particles, 10u);
  EXPECT_EQ(ps.records[0].step.z, 0.0f);

  // The change is picked up by the next simulated frame: the old 100 slots are freed first, so 300
  // fit again from slot 0.
  scene.registry.Get<ParticleEmitter>(e).maximum = 300;
  Frame();
  EXPECT_EQ(ps.rings[handle].ring.capacity, 300u);
  EXPECT_EQ(ps.rings[handle].ring.first, 0u) << "the old range joined the free space it bordered";
  EXPECT_EQ(ps.capacity, 4196u) << "no growth";
  EXPECT_EQ(ps.records[0].step.z, 1.0f);
  Frame();
  Frame();
  // The ten particles went with the old ring, and nothing is pending to refill the new one.
  EXPECT_EQ(scene.registry.Get<ParticleEmitter>(e).live, 0) << "the new ring starts empty";

  scene.registry.Destroy(e);
  Frame();
  EXPECT_TRUE(ps.rings.empty());
  // One range over the whole buffer shows that no slot leaked and that the freed pieces were
  // joined.
  ASSERT_EQ(ps.free.size(), 1u);
  EXPECT_EQ(ps.free[0].first, 0u);
  EXPECT_EQ(ps.free[0].count, 4196u);
}

// A sub-emitter finds its parent by name, and its ring is sized from the parent's maximum times
// burst_count, not from its own maximum of 10.
TEST_F(ParticleRingsTest, SubEmittersNeedTheirParentAndAreCappedAt200000Slots) {
  const Entity parent = AddEmitter(50000, 0);
  scene.registry.Emplace<NameComponent>(parent, NameComponent{"Rocket"});
  // The orphan and the child both have 5 particles pending, which an ordinary emitter would spawn.
  const Entity orphan = AddEmitter(10, 5);
  scene.registry.Get<ParticleEmitter>(orphan).burst_source = "Nobody";
  const Entity child = AddEmitter(10, 5);
  scene.registry.Get<ParticleEmitter>(child).burst_source = "Rocket";
  scene.registry.Get<ParticleEmitter>(child).burst_count = 8;
  Frame();
  ParticleGpuState& ps = renderer.Particles();
  EXPECT_EQ(ps.rings.count(static_cast<uint32_t>(orphan)), 0u) << "no parent: not simulated";
  ASSERT_EQ(ps.rings.count(static_cast<uint32_t>(child)), 1u);
  EXPECT_EQ(ps.rings[static_cast<uint32_t>(child)].ring.capacity, 200000u) << "8 x 50000 capped";
  // Parent and child; the orphan adds no record.
  EXPECT_EQ(ps.records.size(), 2u);
  for (const GpuEmitter& r : ps.records)
    if (r.burst.w != 0u) EXPECT_EQ(r.range.w, 0u) << "a sub-emitter spawns only from its parent's events";
}

}  // namespace
}  // namespace qs
