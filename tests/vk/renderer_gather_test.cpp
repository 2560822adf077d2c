// Whole frames of the Vulkan renderer with mesh renderers, mirrors and sprites in the scene, on
// SwiftShader with validation: what the gathering puts in the frame lists (culling, levels of detail,
// static ids, skinned spheres, the mirror's own material records, sprites) and how the recorded
// draws collapse into instanced runs.
#include <gtest/gtest.h>

#include <cstring>

#include <glm/gtc/matrix_transform.hpp>

#include "anim/AnimComponents.h"
#include "app/core/Camera.h"
#include "render/GlObjects.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"
#include "vk/VkRendererCore.h"
#include "context_fixture.h"

namespace qs::vk::test {
namespace {

// Tests fill a scene with boxes, run whole frames and then read what the renderer keeps of the
// last one: its draw lists, statistics, sun, mirror and frame blocks. Scene, camera and renderer
// are new for each test, while the context is shared by the suite. The renderer also carries state
// from frame to frame, so several tests run Frame more than once and compare the results.
// Tear-down shuts the renderer down before it releases the context and compares the validation
// count last.
class RendererGatherTest : public ::testing::Test {
 protected:
  static void TearDownTestSuite() { SharedContext::Close(); }
  void SetUp() override {
    glObjectsEnabled = false;
    UseDriver(kSwiftShader, true);
    unsetenv("QS_VK_LEGACY");
    ASSERT_TRUE(SharedContext::Open({64, 48}));
    ASSERT_TRUE(renderer.Init(ctx));
    // The mirror tests switch this on again together with ssr.
    renderer.Settings().taa = false;
    camera.position = {0.0f, 0.0f, 5.0f};  // looking along -Z at the origin
    box = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
    material = std::make_shared<Material>();
  }
  void TearDown() override {
    renderer.Shutdown();
    SharedContext::Release();
    EXPECT_EQ(ValidationMessageCount(), m_messages);
  }
  void Frame() {
    // gtest's ASSERT leaves only this helper, so after a failed BeginFrame nothing is rendered but
    // the calling test goes on.
    ASSERT_TRUE(ctx.BeginFrame(true));
    renderer.Render(scene, camera, 1.0f / 60.0f);
    ctx.EndFrame();
  }
  Entity Box(const glm::vec3& at, std::shared_ptr<Material> m = nullptr, std::shared_ptr<Mesh> mesh = nullptr) {
    Entity e = scene.registry.Create();
    // The world matrix is set directly, since the tests run no transform update of their own.
    scene.registry.Emplace<WorldTransform>(e).world = glm::translate(glm::mat4(1.0f), at);
    MeshRenderer& r = scene.registry.Emplace<MeshRenderer>(e);
    // Boxes made with the defaults share one mesh and one material, which is what lets their draws
    // merge into an instanced run.
    r.primitives.push_back({mesh ? mesh : box, m ? m : material});
    return e;
  }
  // Gives the first record of the entity, or null when it was not listed. The pointer leads into
  // the renderer's own list, so look the record up again after each Frame instead of keeping it.
  const VkRenderer::Core::DrawRecord* DrawOf(Entity e) {
    for (const auto& d : renderer.Lists().opaque)
      if (d.entity == uint32_t(e)) return &d;
    return nullptr;
  }

  Context& ctx = SharedContext::Object();
  // Taken before the renderer is initialised, so messages from Init count against the test too.
  uint64_t m_messages = ValidationMessageCount();
  VkRenderer owner;
  VkRenderer::Core& renderer = owner.Internals();
  Scene scene;
  Camera camera;
  std::shared_ptr<Mesh> box;
  std::shared_ptr<Material> material;
};

TEST_F(RendererGatherTest, IdenticalDrawsBecomeOneInstancedDrawAndDoubleSidedOnesStayApart) {
  renderer.Settings().ssao = renderer.Settings().prepass = false;  // the scene pass alone draws the boxes
  Box({-1.0f, 0.0f, 0.0f});
  Box({1.0f, 0.0f, 0.0f});
  Frame();
  EXPECT_EQ(renderer.Stats().draws, 1u);
  EXPECT_EQ(renderer.Stats().instanced, 2u);

  auto twoSided = std::make_shared<Material>();
  twoSided->double_sided = true;
  Entity third = Box({0.0f, 1.0f, 0.0f}, twoSided);
  Frame();
  EXPECT_EQ(renderer.Stats().draws, 2u);
  // A run of one does not count as instanced: three boxes now take two draws, yet the number stays
  // at 2.
  EXPECT_EQ(renderer.Stats().instanced, 2u);

  // The third box gets the shared material back, so the skin is all that sets it apart from the
  // other two.
  scene.registry.Get<MeshRenderer>(third).primitives[0].second = material;
  scene.registry.Emplace<Skin>(third).joints = {third};
  Frame();
  EXPECT_EQ(renderer.Stats().draws, 2u) << "the skinned box is drawn on its own";
  ASSERT_EQ(renderer.Lists().opaque.size(), 3u);
  EXPECT_GE(renderer.Lists().opaque.back().jointBase, 0) << "skinned draws sort last";
}

TEST_F(RendererGatherTest, UnseenMeshesAreCulledButSkinnedOnesNever) {
  // The camera stands at z 5 and looks along -Z, so the boxes at 20 and 30 are both behind it.
  // Only the one without a skin may count as culled.
  Entity ahead = Box({0.0f, 0.0f, 0.0f});
  Entity behind = Box({0.0f, 0.0f, 20.0f});
  Entity skinned = Box({0.0f, 0.0f, 30.0f});
  scene.registry.Emplace<Skin>(skinned).joints = {skinned};
  Frame();
  EXPECT_NE(DrawOf(ahead), nullptr);
  EXPECT_EQ(DrawOf(behind), nullptr);
  EXPECT_EQ(renderer.Stats().culled, 1u);
  const VkRenderer::Core::DrawRecord* s = DrawOf(skinned);
  ASSERT_NE(s, nullptr);
  // Joints can carry the vertices far from the mesh's own bounds, so the record gets a radius that
  // passes any frustum test; the sphere around the joints is kept apart in jointRadius.
  EXPECT_EQ(s->radius, 1e9f);
  EXPECT_GT(s->jointRadius, 0.0f);
  EXPECT_TRUE(s->jointsMoved) << "no joint list was stored before";
  Frame();
  // The joints stood still between the two frames, so the stored list now matches.
  EXPECT_FALSE(DrawOf(skinned)->jointsMoved);

  renderer.Settings().skip_unseen = false;
  Frame();
  EXPECT_NE(DrawOf(behind), nullptr) << "with culling off everything is listed";
}

TEST_F(RendererGatherTest, AStillMeshGetsAStaticIdOnItsThirtiethFrameAndLosesItWhenMoved) {
  Entity e = Box({0.0f, 0.0f, 0.0f});
  // Frames 1 to 29 must give 0, which means no static id; the frame after the loop is the
  // thirtieth.
  for (int frame = 1; frame < 30; ++frame) {
    Frame();
    ASSERT_EQ(DrawOf(e)->staticId, 0) << frame;
  }
  Frame();
  const int32_t id = DrawOf(e)->staticId;
  EXPECT_GT(id, 0);
  Frame();
  EXPECT_EQ(DrawOf(e)->staticId, id);
  // A shift of 0.1 is enough, and the id is gone in the very next frame.
  scene.registry.Get<WorldTransform>(e).world = glm::translate(glm::mat4(1.0f), glm::vec3(0.1f, 0.0f, 0.0f));
  Frame();
  EXPECT_EQ(DrawOf(e)->staticId, 0);
}

TEST_F(RendererGatherTest, LevelsOfDetailReplaceThePrimitivesBelowTheirThreshold) {
  std::shared_ptr<Mesh> coarse = MakeBoxMesh(glm::vec3(0.5f), 2.0f);
  Entity e = Box({0.0f, 0.0f, 0.0f});
  MeshRenderer& r = scene.registry.Get<MeshRenderer>(e);
  r.lods.push_back({{{coarse, material}}, 0.0f});
  Frame();
  // The first vertex tells which mesh was drawn, since the two boxes have the same shape and
  // differ only in their mesh objects.
  const int32_t own = DrawOf(e)->baseVertex;
  EXPECT_EQ(renderer.Stats().lod_reduced, 0u) << "a threshold of 0 is never taken";

  // The threshold now lies above the box's size on screen, so the coarse mesh has to take over.
  scene.registry.Get<MeshRenderer>(e).lods[0].screen_size = 10.0f;
  Frame();
  EXPECT_NE(DrawOf(e)->baseVertex, own);
  EXPECT_EQ(renderer.Stats().lod_reduced, 1u);
}

TEST_F(RendererGatherTest, AMirrorsDrawsGetTheirOwnMaterialRecords) {
  renderer.Settings().ssr = renderer.Settings().taa = true;  // screen reflections need both
  Entity mirror = Box({0.0f, 0.0f, 0.0f});
  scene.registry.Emplace<Mirror>(mirror);
  Entity other = Box({1.5f, 0.0f, 0.0f});
  Frame();
  const VkRenderer::Core::FrameLists& lists = renderer.Lists();
  ASSERT_TRUE(lists.mirror);
  EXPECT_EQ(lists.mirrorEntity, uint32_t(mirror));
  EXPECT_NEAR(lists.mirrorPlane.z, 1.0f, 1e-5f) << "the normal faces the camera";
  const int32_t mine = DrawOf(mirror)->material, theirs = DrawOf(other)->material;
  // Both boxes use the same Material object. They still need separate records, because the flag
  // for the mirror picture sits in the record and would otherwise show up on the other box too.
  ASSERT_NE(mine, theirs);
  ASSERT_LT(size_t(mine), lists.materials.size());
  EXPECT_EQ(lists.materials[size_t(mine)].params3.z, 1.0f);
  EXPECT_EQ(lists.materials[size_t(theirs)].params3.z, 0.0f) << "the shared material shows no mirror picture";
}

TEST_F(RendererGatherTest, AMirrorDrawsWhatStandsBeforeItThroughItsOwnReflectedCamera) {
  renderer.Settings().ssr = renderer.Settings().taa = true;
  renderer.Settings().occlusion = false;  // the mirror would hide the box behind it
  Entity mirror = Box({0.0f, 0.0f, 0.0f}, nullptr, MakeBoxMesh(glm::vec3(3.0f, 3.0f, 0.05f), 1.0f));
  scene.registry.Emplace<Mirror>(mirror);
  Entity before = Box({0.5f, 0.0f, 2.0f});
  Entity behind = Box({0.0f, 0.0f, -3.0f});
  ASSERT_TRUE(ctx.BeginFrame(true));
  // The frame is written out instead of calling Frame because the slot number has to be read
  // before EndFrame, which may move on to the next slot.
  const int slot = ctx.currentFrame;
  renderer.Render(scene, camera, 1.0f / 60.0f);
  ctx.EndFrame();
  ASSERT_TRUE(renderer.Lists().mirror);
  const std::vector<VkRenderer::Core::DrawRecord> list = renderer.MirrorList();
  ASSERT_EQ(list.size(), 1u) << "neither the mirror itself nor what lies behind it";
  EXPECT_EQ(list[0].entity, uint32_t(before));
  ASSERT_NE(DrawOf(behind), nullptr);

  // set B reads the reflected camera from the second block of the slot's frame buffer
  const GpuFrameBlock& m = renderer.MirrorBlock();
  // The reflection is taken about the plane through the entity's origin: z 5 becomes -5. A plane
  // on the box's front face would miss the tolerance of 1e-4.
  EXPECT_NEAR(m.cameraPos.z, -5.0f, 1e-4f);
  EXPECT_EQ(m.cameraPos.w, 0.0f);
  // The mirror picture is half the 64 x 48 window in each direction, hence 32 x 24.
  EXPECT_EQ(m.params3, glm::vec4(0.0f, 32.0f, 24.0f, 8.0f));
  GpuFrameBlock stored{};
  std::memcpy(&stored, static_cast<const char*>(renderer.Slot(slot).frame.mapped) + kFrameBlockSetBOffset,
              sizeof stored);
  EXPECT_EQ(std::memcmp(&stored, &m, sizeof stored), 0);
  GpuFrameBlock first{};
  std::memcpy(&first, renderer.Slot(slot).frame.mapped, sizeof first);
  EXPECT_NEAR(first.cameraPos.z, 5.0f, 1e-4f) << "set A keeps the camera";
  const uint32_t withMirror = renderer.Stats().draws;

  scene.registry.Remove<Mirror>(mirror);
  Frame();
  EXPECT_FALSE(renderer.Lists().mirror);
  // Without the component the entity is still drawn as a plain box, so the only draw that goes
  // away is the one in the mirror pass.
  EXPECT_EQ(renderer.Stats().draws + 1, withMirror) << "the mirror pass drew the box before it";
}

TEST_F(RendererGatherTest, TheLevelsDecalsCloudsGlassAndSunReachTheFrame) {
  Box({0.0f, 0.0f, 0.0f});
  auto glass = std::make_shared<Material>();
  glass->transmission = 0.8f;
  Box({0.8f, 0.0f, 1.5f}, glass);  // the scene pass copies itself for the glass and goes on
  Entity decal = scene.registry.Create();
  scene.registry.Emplace<WorldTransform>(decal).world = glm::scale(glm::mat4(1.0f), glm::vec3(0.6f));
  scene.registry.Emplace<Decal>(decal).material = std::make_shared<Material>();
  Entity sun = scene.registry.Create();
  // Inverting the view matrix gives a world matrix whose -Z axis points along the light. The up
  // vector is +Z because the direction is close to vertical, and a Y up would be nearly parallel
  // to it.
  scene.registry.Emplace<WorldTransform>(sun).world =
      glm::inverse(glm::lookAt(glm::vec3(0.0f), glm::vec3(-0.3f, -1.0f, -0.4f), glm::vec3(0.0f, 0.0f, 1.0f)));
  scene.registry.Emplace<Light>(sun).kind = 0;
  scene.settings.cloud_mode = 2;
  renderer.Settings().contact_shadows = true;
  Frame();
  ASSERT_TRUE(renderer.Sun().present);
  const GpuFrameBlock& fb = renderer.LastFrameBlock();
  EXPECT_TRUE(renderer.Stats().depth_stored);
  EXPECT_EQ(renderer.Stats().decals, 1u);
  EXPECT_EQ(fb.decalGrid.z, 1.0f);
  EXPECT_EQ(renderer.Stats().clouds, 2);
  EXPECT_EQ(fb.clouds1.z, 2.0f) << "the mode";
  EXPECT_GT(fb.clouds2.w, 0.0f) << "the noise tile's table position";
  EXPECT_EQ(fb.cameraForward.w, 1.0f) << "contact shadows march the pre-pass's copy";
  EXPECT_EQ(glm::vec3(fb.sunColor), renderer.Sun().light) << "the gradient sky takes nothing off";

  // The second half turns the features off in the same renderer, so a value left over from the
  // first frame would show up.
  scene.settings.sky_physical = true;
  scene.settings.cloud_mode = 0;
  renderer.Settings().decals = false;
  // Contact shadows stay switched on in the settings, yet cameraForward.w must drop to 0, because
  // there is no depth copy to march through.
  renderer.Settings().ssao = false;  // no pre-pass: nothing to march through
  Frame();
  ASSERT_TRUE(renderer.EnvironmentIsPhysical());
  const glm::vec3 light = renderer.Sun().light, reaching = glm::vec3(renderer.LastFrameBlock().sunColor);
  for (int ch = 0; ch < 3; ++ch) EXPECT_LT(reaching[ch], light[ch]) << "the air takes its share";
  // Compares the shares that get through, not the amounts, so the sun's own colour does not
  // matter.
  EXPECT_LT(reaching.b / light.b, reaching.r / light.r) << "blue is scattered most";
  EXPECT_EQ(renderer.Stats().decals, 0u);
  EXPECT_EQ(renderer.LastFrameBlock().decalGrid.z, 0.0f);
  EXPECT_EQ(renderer.Stats().clouds, 0);
  EXPECT_EQ(renderer.LastFrameBlock().cameraForward.w, 0.0f);
}

TEST_F(RendererGatherTest, OnTheMsaaTierDepthIsStoredOnlyForGlass) {
  // The renderer is shut down before the context's tier is changed and started again afterwards,
  // so that Init sees the new values.
  renderer.Shutdown();
  ctx.singleTarget = true;
  ctx.msaaSamples = 4;
  ASSERT_TRUE(renderer.Init(ctx));
  renderer.Settings().ssr = renderer.Settings().taa = true;  // a mirror too, drawn by the one-sample twins
  Entity mirror = Box({0.0f, 0.0f, -1.0f}, nullptr, MakeBoxMesh(glm::vec3(3.0f, 3.0f, 0.05f), 1.0f));
  scene.registry.Emplace<Mirror>(mirror);
  Box({0.0f, 0.0f, 0.0f});
  Frame();
  EXPECT_TRUE(renderer.Lists().mirror);
  EXPECT_FALSE(renderer.Stats().depth_stored) << "the samples' depth stays in the tile";
  auto glass = std::make_shared<Material>();
  glass->transmission = 0.8f;
  Box({0.8f, 0.0f, 1.5f}, glass);
  Frame();
  EXPECT_TRUE(renderer.Stats().depth_stored) << "the glass half of the pass reads it";
}

TEST_F(RendererGatherTest, AWallHidesWhatStandsBehindItAndTheTestRunsInChunks) {
  // 600 small boxes behind a wall: more than two chunks of 256 for the pool's jobs
  Entity wall = Box({0.0f, 0.0f, 0.0f}, nullptr, MakeBoxMesh(glm::vec3(6.0f, 6.0f, 0.2f), 1.0f));
  std::shared_ptr<Mesh> small = MakeBoxMesh(glm::vec3(0.05f), 1.0f);
  // A grid of 25 columns and 24 rows, from -2 to 1.84 across and -2 to 1.68 up. Seen from z 5, the
  // boxes at z -5 are twice as far away as the wall, so they cover only about -1 to 0.92 of it and
  // lie well inside its edges.
  for (int i = 0; i < 600; ++i) Box({-2.0f + 0.16f * float(i % 25), -2.0f + 0.16f * float(i / 25), -5.0f}, nullptr, small);
  Entity aside = Box({-1.0f, 0.0f, 2.0f}, nullptr, small);  // before the wall, seen
  Frame();
  // Only the wall is large enough to hide others; the small boxes are tested but hide nothing.
  EXPECT_EQ(renderer.Stats().occluders, 1u);
  EXPECT_EQ(renderer.Stats().occluded, 600u);
  ASSERT_EQ(renderer.VisibleOpaque().size(), 2u);
  for (const auto& d : renderer.VisibleOpaque()) EXPECT_TRUE(d.entity == uint32_t(wall) || d.entity == uint32_t(aside));

  renderer.Settings().occlusion = false;
  Frame();
  EXPECT_EQ(renderer.Stats().occluded, 0u);
  // The 600 small boxes, the wall and the one in front of it.
  EXPECT_EQ(renderer.VisibleOpaque().size(), 602u);
}

TEST_F(RendererGatherTest, SpritesWithoutAlphaTakeNoObjectSlot) {
  Box({0.0f, 0.0f, 0.0f});
  for (float alpha : {1.0f, 0.0f}) {
    Entity e = scene.registry.Create();
    // Both sprites stand at the same place in view, so alpha alone decides which one is dropped.
    scene.registry.Emplace<WorldTransform>(e).world = glm::translate(glm::mat4(1.0f), glm::vec3(0.0f, 1.0f, 0.0f));
    scene.registry.Emplace<Sprite>(e).color = {1.0f, 1.0f, 1.0f, alpha};
  }
  Frame();
  const VkRenderer::Core::FrameLists& lists = renderer.Lists();
  ASSERT_EQ(lists.sprites.size(), 1u);
  EXPECT_EQ(renderer.Stats().sprites, 1u);
  EXPECT_EQ(lists.objects.size(), 2u) << "the box and one sprite";
  // The box holds object 0, so the visible sprite follows at 1 and the clear one leaves no gap.
  EXPECT_EQ(lists.sprites[0].object, 1);
  // Sprite records come after the meshes' materials, and with one sprite the first is also the
  // last.
  EXPECT_EQ(size_t(lists.firstSpriteMaterial) + 1, lists.materials.size());
  EXPECT_EQ(lists.materials.back().params.w, 2.0f) << "a blended sprite";
}

}  // namespace
}  // namespace qs::vk::test
