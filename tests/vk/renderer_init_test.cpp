// The renderer's set-up on SwiftShader with validation (any message fails the test): Init and
// Shutdown on each tier, the descriptor write queue of the older path, the texture table's
// pixel-sampler twins, the read-backs before any copy and the on-demand pipeline families.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>

#include <glm/gtc/packing.hpp>

#include "render/GlObjects.h"
#include "scene/Scene.h"
#include "support/LogCapture.h"
#include "support/PlayerRunner.h"
#include "vk/FrameRecords.h"
#include "vk/VkRendererCore.h"
#include "context_fixture.h"

namespace qs::vk::test {
namespace {

// Tests fill this by position, so the field order matters: {false, false, true, 4} is the
// single-target tier with four samples, {true} is the older path, and {} is the desktop tier.
// Swapping two fields would still compile and test the wrong tier.
struct Tier {
  bool legacy = false;
  bool lean = false;
  bool singleTarget = false;
  uint32_t msaa = 1;
};

// A headless SwiftShader context of the tier and a renderer made on it.
class RendererTest : public ::testing::Test {
 protected:
  // Runs once after the suite's last test, while TearDown runs after each of them.
  static void TearDownTestSuite() { SharedContext::Close(); }
  // The ASSERT in here only leaves Start, not the test that called it. Each test therefore checks
  // started next, which stays false when the context didn't open or Init refused.
  void Start(const Tier& tier) {
    glObjectsEnabled = false;  // meshes stay on the CPU side, as in a Vulkan run
    UseDriver(kSwiftShader, true);
    // Decided before the context is opened. The unset branch matters too: a value left in the
    // shell would turn the desktop tests into tests of the older path.
    if (tier.legacy) setenv("QS_VK_LEGACY", "1", 1);
    else unsetenv("QS_VK_LEGACY");
    ASSERT_TRUE(SharedContext::Open({64, 64}));
    // The context object is shared between tests, so all three fields are written each time,
    // defaults included; otherwise one test's tier would carry over into the next. They must be in
    // place before Init, which gets its tier from the context.
    ctx.leanShading = tier.lean;
    ctx.singleTarget = tier.singleTarget;
    ctx.msaaSamples = tier.msaa;
    started = renderer.Init(ctx);
  }
  // The renderer goes first because its objects were made on the context. The message count is
  // compared last, so that messages raised while shutting down fail the test as well.
  void TearDown() override {
    renderer.Shutdown();
    SharedContext::Release();
    unsetenv("QS_VK_LEGACY");
    EXPECT_EQ(ValidationMessageCount(), m_messages) << "the validation layer reported messages";
  }

  Context& ctx = SharedContext::Object();
  // Taken as the fixture is constructed, which gtest does anew for each test, so the comparison in
  // TearDown counts this test's messages and not those of earlier ones.
  uint64_t m_messages = ValidationMessageCount();
  VkRenderer owner;
  // A reference into owner, so owner has to stay declared above it: members are initialised in the
  // order of declaration.
  VkRenderer::Core& renderer = owner.Internals();
  bool started = false;
};

TEST_F(RendererTest, TheDesktopTierMakesEveryPipelineButTheMsaaOnes) {
  Start({});
  ASSERT_TRUE(started);
  const auto& scene = renderer.CurrentScene();
  // Pipeline handles are used as booleans here: a null handle reads as false and means the
  // pipeline wasn't made.
  EXPECT_TRUE(scene.lit && scene.solid && scene.blended && scene.glass && scene.sky && scene.depthPrepass);
  EXPECT_TRUE(scene.particles && scene.particlesAdditive && scene.spriteBatch && scene.blendedSpriteBatch);
  EXPECT_FALSE(scene.litEqual || scene.inPassPrepass || scene.inPassPrepassCutout || scene.litEqualExtras)
      << "the in-pass pre-pass and depth-equal pipelines exist only with MSAA";
  const auto& fixed = renderer.Fixed();
  EXPECT_EQ(fixed.litSingle, scene.lit) << "without MSAA the single-sample twins are the pipelines themselves";
  EXPECT_EQ(fixed.skySingle, scene.sky);
  EXPECT_TRUE(fixed.tonemap && fixed.atmosphere && fixed.particleSort && fixed.fluidSph && fixed.vgCull);
  EXPECT_FALSE(fixed.vgLit) << "SwiftShader has no mesh shaders";
  EXPECT_FALSE(renderer.Configuration().meshShaderVg);
  EXPECT_EQ(renderer.TextureCount(), kBuiltInTextures);
  // Twin maps a pipeline to its variant with extras. One without such a variant comes back
  // unchanged, as blended does, so the result can be bound without a null check.
  EXPECT_EQ(renderer.Twin(scene.lit), scene.litExtras);
  EXPECT_EQ(renderer.Twin(scene.blended), scene.blended);
}

// With four samples the scene pipelines can't be used in a single-sample pass, since Vulkan wants
// a pipeline's sample count to match its pass. Here litSingle must therefore be an object of its
// own, where the desktop test expects the same handle twice.
TEST_F(RendererTest, MsaaOnTheSingleTargetTierAddsTheTwinsAndTheInPassPrepass) {
  Start({false, false, true, 4});
  ASSERT_TRUE(started);
  const auto& scene = renderer.CurrentScene();
  EXPECT_TRUE(scene.inPassPrepass && scene.inPassPrepassCutout && scene.litEqual && scene.litEqualExtras);
  const auto& fixed = renderer.Fixed();
  EXPECT_TRUE(fixed.litSingle && fixed.solidSingle && fixed.skySingle);
  EXPECT_NE(fixed.litSingle, scene.lit);
  // No switch is set here, so this is the single-target tier's own cascade count.
  EXPECT_EQ(renderer.Configuration().tier.cascades, 2);
  EXPECT_EQ(renderer.Twin(scene.litEqual), scene.litEqualExtras);
}

// The switches are set before Start because Init reads them. Two of the three requests aren't
// taken as given: 9 cascades are cut to 4, and 16-bit depth is ignored on this tier.
TEST_F(RendererTest, TheSwitchesReachInit) {
  setenv("QS_SHADOW_SIZE", "256", 1);
  setenv("QS_CASCADES", "9", 1);
  setenv("QS_DEPTH16", "1", 1);
  Start({});
  // Cleared before the first ASSERT of this test body. An early return with the switches still set
  // would hand a 256 shadow map to the tests that follow.
  unsetenv("QS_SHADOW_SIZE");
  unsetenv("QS_CASCADES");
  unsetenv("QS_DEPTH16");
  ASSERT_TRUE(started);
  EXPECT_EQ(renderer.Configuration().tier.shadowSize, 256);
  EXPECT_EQ(renderer.Configuration().tier.cascades, 4);
  EXPECT_EQ(renderer.Configuration().depthFormat, VK_FORMAT_D32_SFLOAT) << "16-bit depth is for single target only";
}

// Works on a context of its own rather than the fixture's, with no check of validation messages,
// so it has to shut down the renderer and then the context itself.
TEST(RendererInitFailure, AnImageThatCantBeMadeEndsInitAndShutdownCleansUp) {
  // a sun shadow map of 60000 x 60000 x 4 layers can't be had; the driver says so (validation off:
  // the layer would rightly call the request itself out of range)
  glObjectsEnabled = false;
  UseDriver(kSwiftShader, true, false);
  unsetenv("QS_VK_LEGACY");
  setenv("QS_SHADOW_SIZE", "60000", 1);
  Context ctx;
  ctx.headlessSize = {64, 64};
  ASSERT_TRUE(ctx.Init(nullptr, true));
  qs::test::LogCapture log;
  VkRenderer owner;
  VkRenderer::Core& renderer = owner.Internals();
  EXPECT_FALSE(renderer.Init(ctx));
  // Cleared ahead of the checks, so the huge size can't reach another test's Init.
  unsetenv("QS_SHADOW_SIZE");
  EXPECT_TRUE(log.Contains("creating an image")) << "the context names the failed creation";
  EXPECT_FALSE(renderer.CurrentScene().lit) << "Init stops before the pipelines";
  // Shutdown meets a renderer whose Init stopped half way: some objects exist and the pipelines
  // don't. It has to release the former and accept the null handles of the latter.
  renderer.Shutdown();
  EXPECT_EQ(renderer.TextureCount(), 0u);
  ctx.Shutdown();
}

// Without descriptor indexing a set may not be updated while the GPU can read it. A write to a
// bound slot therefore waits in that slot's queue until the slot is prepared again.
TEST_F(RendererTest, TheOlderPathQueuesTextureWritesForASlotInFlight) {
  Start({true});
  ASSERT_TRUE(started);
  // Makes sure the switch really turned the feature off; with it on, writes wouldn't be queued and
  // the checks below would say nothing about the queue.
  ASSERT_FALSE(ctx.groups[static_cast<int>(FeatureGroup::DescriptorIndexing)]);
  EXPECT_TRUE(renderer.Slot(0).queued.empty()) << "Init writes an idle slot at once";
  EXPECT_TRUE(renderer.Slot(1).queued.empty());

  // a frame prepares slot 0 and binds its sets: the GPU may now read them
  renderer.BeginSlot(0);
  renderer.FlushSlotWrites(0);
  const auto& samplers = renderer.SamplerSet();
  const VkImageView white = renderer.TextureView(kTexWhite);
  // Each write uses the same view and binding and varies only slot, element and sampler, so
  // element and sampler are enough to recognise an entry in the queue.
  auto write = [&](int slot, uint32_t element, VkSampler sampler) {
    renderer.WriteFrameDescriptor(slot, kBindTextures, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE,
                                  white, sampler, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, element);
  };
  // Four writes leave three entries: 200 with texture, 200 with pixel, then 5 with pixel. The
  // second write to element 5 replaces the waiting one in place, while the second to element 200
  // is added behind the first.
  write(0, 200, samplers.texture);
  write(0, 200, samplers.pixel);
  write(0, 5, samplers.texture);
  write(0, 5, samplers.pixel);
  const auto& queue = renderer.Slot(0).queued;
  ASSERT_EQ(queue.size(), 3u) << "element 200 twice queues two, element 5 twice one";
  EXPECT_EQ(queue[0].element, 200u);
  EXPECT_EQ(queue[0].sampler, samplers.texture);
  EXPECT_EQ(queue[1].element, 200u);
  EXPECT_EQ(queue[1].sampler, samplers.pixel) << "applied in order, the last one wins";
  EXPECT_EQ(queue[2].element, 5u);
  EXPECT_EQ(queue[2].sampler, samplers.pixel);

  // an idle slot (never bound) takes the write at once; another slot's flush leaves this queue alone
  write(1, 7, samplers.texture);
  // Slot 1 hasn't been through BeginSlot and FlushSlotWrites, so nothing can be reading its set
  // and the write needn't wait.
  EXPECT_TRUE(renderer.Slot(1).queued.empty());
  renderer.FlushSlotWrites(1);
  EXPECT_EQ(renderer.Slot(0).queued.size(), 3u);

  // the slot comes round again: the writes go in before the frame binds it
  renderer.BeginSlot(0);
  // BeginSlot and FlushSlotWrites bracket the preparation: in between, PreparingSlot names the
  // slot, and after the flush it is -1 again.
  EXPECT_EQ(renderer.PreparingSlot(), 0);
  renderer.FlushSlotWrites(0);
  EXPECT_TRUE(renderer.Slot(0).queued.empty());
  EXPECT_EQ(renderer.PreparingSlot(), -1);
}

// Slot 0 is prepared and bound just as in the older-path test, yet its queue stays empty:
// descriptor indexing allows updates to a set after it was bound.
TEST_F(RendererTest, WithDescriptorIndexingEveryWriteGoesStraightIn) {
  Start({});
  ASSERT_TRUE(started);
  renderer.BeginSlot(0);
  renderer.FlushSlotWrites(0);
  renderer.WriteFrameDescriptor(0, kBindTextures, VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, VK_NULL_HANDLE,
                                renderer.TextureView(kTexWhite), renderer.SamplerSet().texture,
                                VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, 300);
  EXPECT_TRUE(renderer.Slot(0).queued.empty());
}

TEST_F(RendererTest, ClampedIndexMakesOneTwinAPositionUpToTheTableLimit) {
  Start({});
  ASSERT_TRUE(started);
  // -1 stands for no texture and passes through without making a twin.
  EXPECT_EQ(renderer.ClampedIndex(-1), -1);
  const int32_t white = renderer.ClampedIndex(kTexWhite);
  // The built-in textures hold positions 0 to kBuiltInTextures - 1, so the first twin is appended
  // right behind them.
  EXPECT_EQ(white, static_cast<int32_t>(kBuiltInTextures));
  EXPECT_EQ(renderer.ClampedIndex(kTexWhite), white) << "made on first use only";
  EXPECT_EQ(renderer.ClampedIndex(kTexFlatNormal), white + 1);
  EXPECT_EQ(renderer.TextureCount(), kBuiltInTextures + 2);
  // twins of twins fill the table; a full table gives the position itself
  for (int32_t p = white; renderer.TextureCount() < kMaxTextures; ++p) renderer.ClampedIndex(p);
  EXPECT_EQ(renderer.TextureCount(), kMaxTextures);
  // With 9 built-ins the loop starts at p = 9 with 11 textures and adds one a step, so it ends
  // after p = 4093 with 4096. The last position, 4095, thus has no twin yet and no room for one.
  const int32_t unmapped = static_cast<int32_t>(kMaxTextures) - 1;
  EXPECT_EQ(renderer.ClampedIndex(unmapped), unmapped);
  EXPECT_EQ(renderer.TextureCount(), kMaxTextures);
}

TEST_F(RendererTest, ReadBacksBeforeAnyCopyAnswerFalse) {
  Start({});
  ASSERT_TRUE(started);
  // Filled with 7 so that a write would show: a read-back that answers false must leave the
  // caller's values as they were.
  float out[4] = {7, 7, 7, 7};
  EXPECT_FALSE(renderer.ReadBackPixel(0.5f, 0.5f, out));
  EXPECT_FALSE(renderer.ReadBackEyePixel(0, 0.5f, 0.5f, out));
  EXPECT_EQ(out[0], 7.0f) << "nothing is written without a copy";
}

// Fills the large read-back buffer as the frame copies it: 2 x 2 motion texels, then the depths.
void FillReadBack(VkRenderer::Core& renderer, Context& ctx, bool depth16) {
  // Laid out as 32 bytes of motion, four texels of four half floats, followed by the depths from
  // byte 32 on, each 2 or 4 bytes wide depending on depth16.
  Buffer& buffer = renderer.ReadBackBuffer(0);
  auto* bytes = static_cast<uint8_t*>(buffer.mapped);
  for (uint32_t t = 0; t < 4; ++t) {
    // The first two channels hold 9 as a decoy, and the motion sits in the last two. A reader that
    // took the wrong pair would return 9 in every case.
    uint16_t motion[4] = {glm::packHalf1x16(9.0f), glm::packHalf1x16(9.0f), glm::packHalf1x16(0.25f * float(t + 1)),
                          glm::packHalf1x16(-0.5f * float(t + 1))};
    std::memcpy(bytes + t * 8, motion, 8);
    if (depth16) {
      // Texel 1 gets 65535 * 2 / 4 = 32767 in whole numbers, which reads back as 0.49999; hence
      // the tolerance on depth in the test below.
      uint16_t depth = static_cast<uint16_t>(65535u * (t + 1) / 4);
      std::memcpy(bytes + 32 + t * 2, &depth, 2);
    } else {
      float depth = 0.1f * float(t + 1);
      std::memcpy(bytes + 32 + t * 4, &depth, 4);
    }
  }
  // Mapped memory needn't be coherent. Without the flush, a reader that invalidates the range
  // first could lose what was just written.
  vmaFlushAllocation(ctx.allocator, buffer.allocation, 0, VK_WHOLE_SIZE);
  // Poses as the record of a finished 2 x 2 copy. Without it the renderer would answer false, as
  // it does before any copy.
  renderer.m_lastReadBack = {true, 2, 2, depth16, 0};
}

TEST_F(RendererTest, ReadBackPixelTakesTheTexelUnderThePointClampedToTheEdges) {
  Start({});
  ASSERT_TRUE(started);
  // The point runs from 0 to 1 across the image. (0.99, 0) is column 1, row 0, so texel 1. (-3, 7)
  // clamps to column 0, row 1, so texel 2 with motion 0.75, -1.5. (1, 1) would land on column 2
  // and is held at texel 3.
  struct Case {
    float x, y;
    bool depth16;
    float motionX, motionY, depth;
  } cases[] = {
      {0.0f, 0.0f, false, 0.25f, -0.5f, 0.1f},   {0.99f, 0.0f, false, 0.5f, -1.0f, 0.2f},
      {0.5f, 0.5f, false, 1.0f, -2.0f, 0.4f},    {-3.0f, 7.0f, false, 0.75f, -1.5f, 0.3f},
      {1.0f, 1.0f, false, 1.0f, -2.0f, 0.4f},    {0.7f, 0.2f, true, 0.5f, -1.0f, 0.5f},
  };
  for (const Case& c : cases) {
    // Refilled for each case because the depth width changes both the stride and the record.
    FillReadBack(renderer, ctx, c.depth16);
    float out[4] = {};
    ASSERT_TRUE(renderer.ReadBackPixel(c.x, c.y, out)) << c.x << ", " << c.y;
    EXPECT_FLOAT_EQ(out[0], c.motionX) << c.x << ", " << c.y;
    EXPECT_FLOAT_EQ(out[1], c.motionY) << c.x << ", " << c.y;
    EXPECT_EQ(out[2], 0.0f);
    EXPECT_NEAR(out[3], c.depth, 1e-4) << c.x << ", " << c.y;
  }
}

TEST(RendererObject, TheConstructorMakesNoGpuObjectAndServicesAnswerNeutrally) {
  VkRenderer owner;  // no context: every call returns at once
  VkRenderer::Core& renderer = owner.Internals();
  float out[4] = {};
  EXPECT_FALSE(renderer.ReadBackPixel(0.5f, 0.5f, out));
  // With no table to add to, the position itself comes back, the same answer as from a full table.
  // The count is 0 since the built-in textures are made by Init, not by the constructor.
  EXPECT_EQ(renderer.ClampedIndex(3), 3);
  EXPECT_EQ(renderer.TextureCount(), 0u);
  EXPECT_EQ(renderer.PresentedFrames(), 0u);
  Scene scene;
  EXPECT_FALSE(renderer.EnableMultiview(scene));
  renderer.Shutdown();
}

// Needs no context: the coefficients are set by hand and evaluated on the CPU. Dividing by the
// basis constants 0.282095 and 0.488603 cancels them, which leaves 1 + 0.5 * y for red and 1 for
// green, before the strength.
TEST(RendererObject, SkyIrradianceEvaluatesTheLastFramesShTimesItsStrength) {
  VkRenderer owner;
  VkRenderer::Core& renderer = owner.Internals();
  renderer.m_skySh[0] = glm::vec3(1.0f / 0.282095f);  // 1 everywhere
  renderer.m_skySh[1] = glm::vec3(0.5f / 0.488603f, 0.0f, 0.0f);  // +0.5 red towards +y
  renderer.m_skyStrength = 2.0f;
  // Red is (1 + 0.5) * 2 = 3. Had the length of 5 been left in, it would be (1 + 2.5) * 2 = 7.
  glm::vec3 up = renderer.SkyIrradiance({0.0f, 5.0f, 0.0f});  // not unit: normalised first
  EXPECT_NEAR(up.r, 3.0f, 1e-4);
  EXPECT_NEAR(up.g, 2.0f, 1e-4);
  glm::vec3 down = renderer.SkyIrradiance({0.0f, -1.0f, 0.0f});
  EXPECT_NEAR(down.r, 1.0f, 1e-4);
  renderer.m_skySh[0] = glm::vec3(0.0f);
  // With the constant term gone, red towards -y would be -0.5 * 2 = -1.
  EXPECT_EQ(renderer.SkyIrradiance({0.0f, -1.0f, 0.0f}).r, 0.0f) << "clamped at 0";
  // A direction of zero length can't be normalised. The answer has to be black, as a NaN would
  // fail this comparison and spread through any lighting built on it.
  EXPECT_EQ(renderer.SkyIrradiance({0.0f, 0.0f, 0.0f}), glm::vec3(0.0f));
}

TEST_F(RendererTest, AGradedFormatThatFailedIsRefusedAtOnceWhileAnotherIsTried) {
  Start({});
  ASSERT_TRUE(started);
  qs::test::LogCapture log;
  ASSERT_TRUE(renderer.EnsureGradedPipelines(false, VK_FORMAT_R8G8B8A8_SRGB));
  EXPECT_TRUE(log.Contains("Vulkan: graded in the scene pass (an eye; its pipelines took "));
  EXPECT_TRUE(renderer.GradedSet(false).lit);
  EXPECT_TRUE(renderer.EnsureGradedPipelines(false, VK_FORMAT_R8G8B8A8_SRGB)) << "built for this format already";

  // a broken scene shader read from the shader folder makes the next format fail
  qs::test::TempDir dir;
  // The folder is switched on only after the first format was built from good shaders, so the
  // failure that follows comes from this file alone.
  qs::test::WriteText(dir / "vk_mesh.frag", "#version 450\nvoid main() { this is not glsl }\n");
  setenv("QS_SHADER_DIR", dir.path().c_str(), 1);
  EXPECT_FALSE(renderer.EnsureGradedPipelines(false, VK_FORMAT_B8G8R8A8_SRGB));
  EXPECT_TRUE(log.Has("warn ", "Vulkan: the graded scene pipelines failed: graded by the tonemapper as before"));
  // The failed attempt also leaves the set empty: the pipelines of the format that worked before
  // are gone, and the last call of this test has to build them again.
  EXPECT_FALSE(renderer.GradedSet(false).lit);
  const int32_t compiledBefore = ctx.shadersCompiled;
  // Cleared so that the search for "compiling" covers only the repeated call, not the two builds
  // before it.
  log.Clear();
  EXPECT_FALSE(renderer.EnsureGradedPipelines(false, VK_FORMAT_B8G8R8A8_SRGB));
  EXPECT_FALSE(log.Contains("compiling")) << "a failed format is not built again";
  EXPECT_EQ(ctx.shadersCompiled, compiledBefore);
  // Must come before the last call, which would otherwise read the broken shader too. The checks
  // since setenv are EXPECTs, so this line is reached even when one fails.
  unsetenv("QS_SHADER_DIR");
  EXPECT_TRUE(renderer.EnsureGradedPipelines(false, VK_FORMAT_R8G8B8A8_SRGB)) << "another format is tried";
}

// GraphIndex looks a graph up by its source text. Positions start at 0, and -1 means it couldn't
// be built. The failure is remembered as well, or a broken graph would cost a compile and a
// warning at every use.
TEST_F(RendererTest, MaterialGraphsShareARecordAndAFailedGraphIsNeverBuiltAgain) {
  Start({});
  ASSERT_TRUE(started);
  qs::test::LogCapture log;
  const std::string graph = "vec3 Graph(vec3 c) { return c * 0.5; }";
  const int first = renderer.GraphIndex(graph);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(renderer.GraphIndex(graph), first);
  const int broken = renderer.GraphIndex("vec3 Graph(vec3 c) { return c * ; }");
  EXPECT_EQ(broken, -1);
  EXPECT_EQ(log.Count("A material graph's shaders failed to build: it's drawn without it"), 1);
  const int32_t compiledBefore = ctx.shadersCompiled;
  // A new string with the same text: the lookup goes by content, not by the object passed in.
  EXPECT_EQ(renderer.GraphIndex("vec3 Graph(vec3 c) { return c * ; }"), -1);
  EXPECT_EQ(ctx.shadersCompiled, compiledBefore);
  EXPECT_EQ(log.Count("A material graph's shaders failed to build: it's drawn without it"), 1);
}

TEST_F(RendererTest, MultiviewIsRefusedOnADesktopContextWithoutBuilding) {
  Start({});
  ASSERT_TRUE(started);
  Scene scene;
  // The three effects are turned off first because they alone would be a reason to refuse; what
  // remains is the desktop context itself.
  renderer.Settings().taa = false;
  renderer.Settings().ssr = false;
  renderer.Settings().ssao = false;
  const int32_t compiledBefore = ctx.shadersCompiled;
  EXPECT_FALSE(renderer.EnableMultiview(scene));
  // An unchanged counter shows that the refusal comes before any shader work.
  EXPECT_EQ(ctx.shadersCompiled, compiledBefore);
  EXPECT_FALSE(renderer.MultiviewOn());
}

TEST_F(RendererTest, MultiviewOnTheSingleTargetTierBuildsOnce) {
  Start({false, false, true, 1});
  ASSERT_TRUE(started);
  Scene scene;
  qs::test::LogCapture log;
  EXPECT_FALSE(renderer.EnableMultiview(scene)) << "TAA, SSR and SSAO are on by default";
  renderer.Settings().taa = renderer.Settings().ssr = renderer.Settings().ssao = false;
  ASSERT_TRUE(renderer.EnableMultiview(scene));
  EXPECT_TRUE(log.Contains("Vulkan: multiview on (both eyes in one scene pass; its pipelines took "));
  // Taken after the first successful call, so the comparison below shows that the second call
  // finds the pipelines ready and compiles nothing.
  const int32_t compiledBefore = ctx.shadersCompiled;
  EXPECT_TRUE(renderer.EnableMultiview(scene));
  EXPECT_EQ(ctx.shadersCompiled, compiledBefore);
}

}  // namespace
}  // namespace qs::vk::test
