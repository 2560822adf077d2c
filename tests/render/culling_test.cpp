// Culling, sun cascades, lamp shadow tiles, draw lists and sprite frames on scenes built in code.
// No OpenGL.
#include "app/core/Camera.h"
#include "render/Frustum.h"
#include "render/GlObjects.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "render/RendererCore.h"
#include "render/SpriteMath.h"
#include "scene/Scene.h"
#include "scene/SceneComponents.h"
#include "scene/Transform.h"
#include "anim/AnimComponents.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <glm/gtc/matrix_transform.hpp>

namespace qs {
namespace {

// Runs the renderer core's CPU-side visibility work on small scenes and compares the results with
// values worked out by hand. A scene passes through Gather, which fills the draw items, then
// CullFrustum, which sets their visibility bits, then CullOcclusion, which can take the camera bit
// away; the list builders read those bits and append to shared arrays. Cascade setup and shadow
// tile allocation are tested on a bare core, and sprite frames through free functions. Bit 0 of a
// visibility mask is the camera and bit 1 + c is cascade c.
class CullingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    glObjectsEnabled = false;
    cube = MakeBoxMesh(glm::vec3(0.5f), 1.0f);
    camera.position = glm::vec3(0.0f);  // looking along -Z
  }
  Entity Add(const glm::vec3& at, const glm::vec3& scale = glm::vec3(1.0f), std::shared_ptr<Material> material = nullptr) {
    const Entity e = scene.CreateEntity("Box");
    MeshRenderer renderer;
    renderer.primitives.push_back({cube, material});
    scene.registry.Emplace<MeshRenderer>(e, renderer);
    // The world matrix is written directly, as no transform update runs here. Scale applies before
    // translation, so a box keeps its centre at the given point whatever its size.
    scene.registry.EmplaceOrReplace<WorldTransform>(e).world =
        glm::scale(glm::translate(glm::mat4(1.0f), at), scale);
    return e;
  }
  // Entities made by Add have one primitive, so the first match is enough. The reference points
  // into the item vector, so don't hold it across another Gather.
  const Renderer::Core::DrawItem& Item(Entity e) const {
    for (const auto& item : renderer.m_drawItems)
      if (item.entity == static_cast<uint32_t>(e)) return item;
    throw std::runtime_error("no item");
  }
  // Computed from the camera at each call, so the frustum and occlusion steps agree as long as the
  // camera isn't moved between them.
  glm::mat4 ViewProjection() const { return camera.Projection(4.0f / 3.0f) * camera.View(); }
  // Gather, the frustum job without a sun and the occlusion step.
  void Cull(bool occlusion = true) {
    // The order matters: the frustum step needs gathered items, and the occlusion step works on
    // the camera bits the frustum step has just set.
    ++renderer.m_frameCounter;
    renderer.Gather(scene, camera);
    renderer.CullFrustum(FrustumPlanes(ViewProjection()), false, {});
    if (occlusion) renderer.CullOcclusion(ViewProjection(), camera);
  }

  Scene scene;
  Renderer::Core renderer;
  Camera camera;
  std::shared_ptr<Mesh> cube;
};

TEST_F(CullingTest, FrustumPlanesFaceInwardAndAreNormalised) {
  const glm::mat4 ortho = glm::ortho(-2.0f, 2.0f, -1.0f, 1.0f, 1.0f, 10.0f);
  const auto planes = FrustumPlanes(ortho);
  // The order is left, right, bottom, top, near, far, and a point is inside where the plane gives
  // zero or more. The near plane (0, 0, -1, -1) gives 0 at z = -1 and 4 at z = -5.
  const glm::vec4 expected[6] = {{1, 0, 0, 2}, {-1, 0, 0, 2}, {0, 1, 0, 1}, {0, -1, 0, 1}, {0, 0, -1, -1}, {0, 0, 1, 10}};
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    for (int k = 0; k < 4; ++k) EXPECT_NEAR(planes[i][k], expected[i][k], 1e-5f);
  }
  // With a half size of 0.5 this box spans x from 1.4 to 2.4 and crosses the plane at 2. The next
  // one starts at 2.1 and lies wholly outside.
  EXPECT_TRUE(BoxInFrustum(planes.data(), {1.9f, 0, -5}, glm::vec3(0.5f))) << "across a plane is inside";
  EXPECT_FALSE(BoxInFrustum(planes.data(), {2.6f, 0, -5}, glm::vec3(0.5f)));
}

TEST_F(CullingTest, TheFrustumJobSetsCameraAndCascadeBits) {
  const Entity seen = Add({0, 0, -10});
  const Entity behind = Add({0, 0, 10});
  const Entity quiet = Add({0, 0, -10});
  scene.registry.Get<MeshRenderer>(quiet).cast_shadows = false;
  const Entity skinned = Add({0, 0, 10});
  scene.registry.Emplace<Skin>(skinned);
  ++renderer.m_frameCounter;
  renderer.Gather(scene, camera);
  // Four cascades with six planes each, stored one after another, so cascade c starts at c * 6.
  std::array<glm::vec4, 24> cascades{};
  // cascades 0 and 2 see everything; 1 and 3 nothing
  const auto all = FrustumPlanes(glm::ortho(-100.0f, 100.0f, -100.0f, 100.0f, -100.0f, 100.0f));
  const auto none = FrustumPlanes(glm::ortho(500.0f, 600.0f, 500.0f, 600.0f, -100.0f, 100.0f));
  for (int c = 0; c < 4; ++c) std::copy(all.begin(), all.end(), cascades.begin() + c * 6);
  for (int c : {1, 3}) std::copy(none.begin(), none.end(), cascades.begin() + c * 6);
  renderer.CullFrustum(FrustumPlanes(ViewProjection()), true, cascades);
  // 1 is the camera, 2 is cascade 0 and 8 is cascade 2. Bits 4 and 16 stay clear because cascades
  // 1 and 3 look at a far-off volume.
  EXPECT_EQ(Item(seen).visibility, 1u | 2u | 8u);
  EXPECT_EQ(Item(behind).visibility, 2u | 8u) << "behind the camera but in the sun's view";
  EXPECT_EQ(Item(quiet).visibility, 1u) << "no shadow, no cascade bits";
  EXPECT_EQ(Item(skinned).visibility, 0xFFFFFFFFu) << "no box: every bit";
  // Of the two items behind the camera, only the one with a box counts as culled; the skinned one
  // keeps its camera bit.
  EXPECT_EQ(renderer.Stats().culled, 1u);
  // Runs on the same items without a new Gather, so the old cascade bits must be overwritten
  // rather than added to.
  renderer.CullFrustum(FrustumPlanes(ViewProjection()), false, cascades);
  EXPECT_EQ(Item(behind).visibility, 0u) << "without a sun no cascade bits";
}

TEST_F(CullingTest, ABoxBehindAWallIsOccludedAndOneBesideItIsNot) {
  struct Case {
    const char* name;
    int alphaMode;
    float transmission;
    bool hidden;
  } cases[] = {{"opaque wall", 0, 0, true}, {"masked wall", 1, 0, false}, {"blended wall", 2, 0, false},
               {"glass wall", 0, 0.5f, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    scene.registry.Clear();
    auto material = std::make_shared<Material>();
    material->alpha_mode = c.alphaMode;
    material->transmission = c.transmission;
    // The wall reaches 3 m to each side at a distance of 10, which covers about 6 m to each side
    // at 20. The box at x = 0 is therefore hidden, while the one at x = 12 sticks out.
    Add({0, 0, -10}, {6, 6, 0.5f}, material);
    const Entity behind = Add({0, 0, -20});
    const Entity beside = Add({12, 0, -20});
    // The registry was cleared and refilled, so the core has to drop what it kept for the previous
    // case before it gathers again.
    renderer.InvalidateRayScene();
    Cull();
    EXPECT_EQ(renderer.Stats().occluders, c.hidden ? 1u : 0u);
    // Occlusion is judged from the camera, so bit 0 alone is compared.
    EXPECT_EQ((Item(behind).visibility & 1u) == 0, c.hidden);
    EXPECT_EQ(Item(beside).visibility & 1u, 1u);
    EXPECT_EQ(renderer.Stats().occluded, c.hidden ? 1u : 0u);
  }
}

TEST_F(CullingTest, SmallItemsNeverOccludeAndSkinnedItemsAreNeverHidden) {
  Add({0, 0, -50});  // far too small to occlude
  Cull();
  EXPECT_EQ(renderer.Stats().occluders, 0u);
  EXPECT_EQ(renderer.Stats().occluded, 0u);

  scene.registry.Clear();
  // Large and near enough to occlude, and it covers the skinned item completely. The item still
  // keeps every bit, because without a box there is nothing to test against the wall.
  Add({0, 0, -5}, {10, 10, 0.5f});
  const Entity skinned = Add({0, 0, -20});
  scene.registry.Emplace<Skin>(skinned);
  renderer.InvalidateRayScene();
  Cull();
  EXPECT_EQ(renderer.Stats().occluders, 1u);
  EXPECT_EQ(Item(skinned).visibility, 0xFFFFFFFFu);
  EXPECT_EQ(renderer.Stats().occluded, 0u);
}

TEST_F(CullingTest, OccludersAboveFourThousandTrianglesAreSkipped) {
  auto dense = MakeSphereMesh(0.5f, 80, 60);  // well above 4096 triangles
  // 12288 indices are 4096 triangles of three. The check guards the test itself: a coarser sphere
  // would be under the limit and prove nothing.
  ASSERT_GT(dense->indices.size(), 12288u);
  const Entity wall = Add({0, 0, -10}, {10, 10, 10});
  // Scaled by 10 the sphere is 10 m across at a distance of 10, so its triangle count and not its
  // size on screen keeps it from occluding.
  scene.registry.Get<MeshRenderer>(wall).primitives[0].first = dense;
  Add({0, 0, -40});
  Cull();
  EXPECT_EQ(renderer.Stats().occluders, 0u);
  EXPECT_EQ(renderer.Stats().occluded, 0u);
}

class CascadeTest : public ::testing::Test {
 protected:
  Renderer::Core renderer;
  Camera camera;
  Renderer::Core::Cascades Setup(const glm::vec3& sun) {
    Renderer::Core::Cascades out;
    // The direction is normalised here, so tests can pass a sun vector of any length but zero.
    renderer.SetupCascades(out, glm::normalize(sun), camera, 16.0f / 9.0f);
    return out;
  }
};

TEST_F(CascadeTest, SplitsBlendLogarithmicAndUniformWithinTheShadowDistance) {
  camera.near_plane = 0.1f;
  camera.far_plane = 1000.0f;
  renderer.Settings().shadow_distance = 100.0f;
  const auto c = Setup({0.3f, -1.0f, 0.2f});
  for (int i = 1; i <= 4; ++i) {
    const float t = i / 4.0f;
    // Each split is 0.8 of the logarithmic distance plus 0.2 of the uniform one. For i = 2 that is
    // 0.8 * 3.16 + 0.2 * 50.05, about 12.5 m; for i = 4 both terms reach 100 m.
    EXPECT_NEAR(c.splits[i - 1], 0.8f * 0.1f * std::pow(1000.0f, t) + 0.2f * (0.1f + 99.9f * t), 1e-3f);
  }
  camera.far_plane = 40.0f;
  EXPECT_NEAR(Setup({0.3f, -1.0f, 0.2f}).splits[3], 40.0f, 1e-3f) << "a nearer far plane limits the cascades";
  for (int i = 0; i < 4; ++i) {
    // A texel is the map's width in metres over its resolution, and the width is twice the radius,
    // so this recovers the radius. These checks still use the first setup, with the 100 m
    // distance.
    const float l = c.texel[i] * renderer.Settings().shadow_resolution / 2.0f;
    EXPECT_NEAR(l * 16.0f, std::round(l * 16.0f), 1e-3f) << "the radius is a whole number of 1/16 m";
    EXPECT_NEAR(c.depth[i], 2.0f * l + 150.0f, 1e-3f);
  }
}

TEST_F(CascadeTest, RollingTheCameraInPlaceKeepsTheMatricesBitIdentical) {
  camera.position = {3.3f, 1.7f, -2.1f};
  camera.yaw = -60.0f;
  camera.pitch = -10.0f;
  const glm::vec3 sun(0.4f, -0.8f, 0.3f);
  const auto first = Setup(sun);
  for (float roll : {15.0f, 90.0f, 180.0f, 271.0f}) {
    camera.roll = roll;
    const auto again = Setup(sun);
    // Compared byte by byte without tolerance, so a change in the last bit of one float fails.
    // Rolling turns a slice of the view about its own axis, which leaves a sphere centred on that
    // axis where it was.
    EXPECT_EQ(std::memcmp(&first.view_projection, &again.view_projection, sizeof first.view_projection), 0) << roll;
  }
}

TEST_F(CascadeTest, ASunStraightDownUsesZAsTheLightsUp) {
  // This direction is parallel to Y. With Y as the up vector their cross product would be zero and
  // the matrix could not be finite, which the loop below looks for.
  const auto c = Setup({0.0f, -1.0f, 0.0f});
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 16; ++k) ASSERT_TRUE(std::isfinite(c.view_projection[i][k / 4][k % 4]));
  // World +Z is the light view's up: it moves up the shadow map, not sideways.
  const glm::vec4 up = c.view_projection[0] * glm::vec4(0, 0, 1, 0);
  // The vector has w = 0, so the translation drops out and only the direction counts.
  EXPECT_GT(up.y, 0.0f);
  EXPECT_NEAR(up.x, 0.0f, 1e-6f);
}

TEST(ShadowTiles, TenPointAndFourSpotLampsFillTheSixtyFourTiles) {
  Renderer::Core renderer;
  // The counter stays at 5 throughout, so no lamp's tiles turn stale and none may be taken over.
  renderer.m_frameCounter = 5;
  std::array<int, 64> owner;
  owner.fill(-1);
  for (uint64_t lamp = 0; lamp < 14; ++lamp) {
    // Ten lamps of 6 tiles and four of 1 make exactly 64, so even a single further tile must be
    // refused.
    const uint32_t count = lamp < 10 ? 6 : 1;
    const int32_t first = renderer.AllocShadowTiles(lamp * 8, count);
    ASSERT_GE(first, 0) << lamp;
    for (uint32_t t = first; t < first + count; ++t) {
      EXPECT_EQ(owner[t], -1) << "tiles are never shared";
      owner[t] = static_cast<int>(lamp);
    }
  }
  EXPECT_EQ(renderer.AllocShadowTiles(99 * 8, 1), -1) << "every tile is in use this frame";
  // Runs are handed out from the front, so lamp 3 follows three runs of 6 and starts at tile 18.
  EXPECT_EQ(renderer.FindShadowTiles(3 * 8, 6), 18);
  EXPECT_EQ(renderer.FindShadowTiles(3 * 8, 1), -1) << "the count must match too";
}

TEST(ShadowTiles, StaleTilesAreTakenOnlyWhenNoFreeRunExists) {
  Renderer::Core renderer;
  renderer.m_frameCounter = 1;
  ASSERT_EQ(renderer.AllocShadowTiles(8, 6), 0);
  // Every tile is marked as drawn, so a cleared flag later shows which tiles changed hands.
  renderer.m_shadowTileValid.fill(1);
  renderer.m_frameCounter = 2;  // lamp 1 was not seen this frame: its tiles are stale
  EXPECT_EQ(renderer.AllocShadowTiles(16, 6), 6) << "a free run comes first";
  EXPECT_EQ(renderer.m_shadowTileValid[0], 1);
  for (uint64_t k = 3; k < 11; ++k) ASSERT_GE(renderer.AllocShadowTiles(k * 8, 6), 0);  // tiles 12 to 59
  // Tiles 60 to 63 are the last free ones. From here on, a request can only be met from the stale
  // run at 0.
  EXPECT_EQ(renderer.AllocShadowTiles(100 * 8, 4), 60);
  EXPECT_EQ(renderer.AllocShadowTiles(101 * 8, 6), 0) << "no free run: the stale one is taken over";
  EXPECT_EQ(renderer.FindShadowTiles(8, 6), -1) << "its old owner lost it";
  for (int t = 0; t < 6; ++t) EXPECT_EQ(renderer.m_shadowTileValid[t], 0) << "handed-over tiles are redrawn";
  // The run at 0 now belongs to a lamp of this frame, like all the others, so nothing stale is
  // left.
  EXPECT_EQ(renderer.AllocShadowTiles(102 * 8, 1), -1);
}

class DrawListTest : public CullingTest {};

TEST_F(DrawListTest, BuildersTakeTheirItemsAndSkipEmptyBatches) {
  auto cutout = std::make_shared<Material>();
  cutout->camera_cutout = 2.0f;
  auto sea = std::make_shared<Material>();
  sea->motion.x = 1.0f;
  auto other = MakeBoxMesh(glm::vec3(0.25f), 1.0f);
  const Entity a = Add({0, 0, -5});
  const Entity b = Add({1, 0, -5});
  const Entity cut = Add({2, 0, -5}, glm::vec3(1.0f), cutout);
  const Entity wave = Add({3, 0, -5}, glm::vec3(1.0f), sea);
  const Entity hiddenOnly = Add({0, 0, 20});
  scene.registry.Get<MeshRenderer>(hiddenOnly).primitives[0].first = other;  // its own batch, not seen
  const Entity skinned = Add({0, 0, 30});
  scene.registry.Emplace<Skin>(skinned);
  scene.registry.Get<MeshRenderer>(skinned).cast_shadows = false;
  // The occlusion step is skipped, so the boxes standing side by side can't affect the counts.
  // Lists are appended to, so they are cleared before the first builder.
  Cull(false);
  renderer.ClearDrawLists();
  const Renderer::Core::DrawList camera = renderer.CameraList();
  // The three batches are the plain cube with a and b, the cut-out cube and the sea cube, which
  // makes four instances. The box at z = 20 has its own mesh and would be a fourth batch.
  EXPECT_EQ(camera.end_visible - camera.first_visible, 3u) << "the unseen batch gives no command";
  EXPECT_EQ(renderer.m_indirectCommands.size(), 3u);
  uint32_t instances = 0;
  for (uint64_t i = camera.first_visible; i < camera.end_visible; ++i) {
    const auto& command = renderer.m_indirectCommands[i];
    EXPECT_EQ(command.count, 36u);
    // One index serves both arrays: command i draws batch i, and its base instance is where the
    // batch starts in the instance slots.
    EXPECT_EQ(command.base_instance, renderer.m_visibleBatches[i].first);
    EXPECT_EQ(command.instance_count, renderer.m_visibleBatches[i].count);
    instances += command.instance_count;
  }
  EXPECT_EQ(instances, 4u);
  EXPECT_EQ(camera.end_dynamic - camera.first_dynamic, 1u) << "no box: taken by every visibility test";

  const Renderer::Core::DrawList pre = renderer.PrePassList();
  uint32_t preInstances = 0;
  for (uint64_t i = pre.first_visible; i < pre.end_visible; ++i) preInstances += renderer.m_visibleBatches[i].count;
  EXPECT_EQ(preInstances, 2u) << "no camera cut-out, no ocean";
  EXPECT_EQ(pre.first_visible, camera.end_visible) << "views share the lists";

  std::vector<uint8_t> flags(renderer.m_drawItems.size(), 0);
  for (size_t d = 0; d < renderer.m_drawItems.size(); ++d)
    if (renderer.m_drawItems[d].entity == static_cast<uint32_t>(b)) flags[d] = 1;
  const Renderer::Core::DrawList face = renderer.FlagList(flags);
  ASSERT_EQ(face.end_visible - face.first_visible, 1u);
  // Goes from batch to first slot, from slot to draw item, and from there to the entity.
  EXPECT_EQ(renderer.m_drawItems[renderer.m_instanceSlots[renderer.m_visibleBatches[face.first_visible].first]].entity,
            static_cast<uint32_t>(b));

  // A mirror facing +Z at z = -4.5 standing on a: a and everything behind the plane are left out.
  const auto planes = FrustumPlanes(ViewProjection());
  // This plane is zero at z = -5.5, so box centres at z = -5 lie 0.5 in front of it. The box at z
  // = 20 is also in front but outside the view planes, and a is left out by its entity.
  const Renderer::Core::DrawList mirror =
      renderer.MirrorList(static_cast<uint32_t>(a), planes, glm::vec4(0, 0, 1, 5.5f));
  uint32_t mirrored = 0;
  for (uint64_t i = mirror.first_visible; i < mirror.end_visible; ++i) mirrored += renderer.m_visibleBatches[i].count;
  EXPECT_EQ(mirrored, 3u) << "b, cut and wave lie in front of the plane";
  EXPECT_EQ(mirror.end_dynamic - mirror.first_dynamic, 1u);
  const Renderer::Core::DrawList behindMirror =
      renderer.MirrorList(static_cast<uint32_t>(a), planes, glm::vec4(0, 0, 1, 0.0f));
  EXPECT_EQ(behindMirror.end_visible, behindMirror.first_visible) << "every box lies behind z = 0";
  (void)cut;
  (void)wave;

  for (auto& item : renderer.m_drawItems) item.visibility |= item.has_box ? 4u : 0u;  // cascade 1
  const Renderer::Core::DrawList cascade = renderer.CascadeList(1);
  // The skinned item has the bit for cascade 1, as it has every bit, so it is the shadow flag that
  // keeps it out.
  EXPECT_EQ(cascade.end_dynamic - cascade.first_dynamic, 0u) << "the skinned item casts no shadow";
  EXPECT_EQ(cascade.end_visible - cascade.first_visible, 4u) << "the camera's unseen batch casts into the cascade";
}

TEST(SpriteFrame, CellsFlipsAndInsets) {
  Sprite sprite;
  sprite.image_size = {64, 32};
  // A transform holds scale in xy and offset in zw; a clamp holds the lowest and highest uv. In a
  // 4 by 2 grid, frame 5 is column 1, row 1, so its offset is (0.25, 0.5), and frame 99 is limited
  // to the last cell, 7. A flip negates the x scale and starts from the cell's right edge. Without
  // pixelation the clamp moves in by half a texel.
  struct Case {
    glm::ivec2 grid;
    int frame;
    bool flipX, pixelated;
    glm::vec4 transform, clamp;
  } cases[] = {
      {{0, 0}, 3, false, false, {1, 1, 0, 0}, {0.5f / 64, 0.5f / 32, 1 - 0.5f / 64, 1 - 0.5f / 32}},
      {{4, 2}, 5, false, true, {0.25f, 0.5f, 0.25f, 0.5f}, {0.25f, 0.5f, 0.5f, 1.0f}},
      {{4, 2}, 99, false, true, {0.25f, 0.5f, 0.75f, 0.5f}, {0.75f, 0.5f, 1.0f, 1.0f}},
      {{4, 2}, 1, true, true, {-0.25f, 0.5f, 0.5f, 0.0f}, {0.25f, 0.0f, 0.5f, 0.5f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    sprite.grid = c.grid;
    sprite.current_frame = c.frame;
    sprite.flip_x = c.flipX;
    sprite.pixelated = c.pixelated;
    const SpriteFrameUv uv = SpriteFrame(sprite);
    for (int k = 0; k < 4; ++k) {
      EXPECT_NEAR(uv.transform[k], c.transform[k], 1e-6f);
      EXPECT_NEAR(uv.clamp[k], c.clamp[k], 1e-6f);
    }
  }
  sprite.size = {2, 3};
  sprite.center = {1, 0, 0};
  const glm::mat4 m = SpriteMatrix(sprite, glm::translate(glm::mat4(1.0f), glm::vec3(0, 5, 0)));
  // The corner (0.5, 0.5) scales to (1, 1.5), the centre moves it to (2, 1.5) and the world matrix
  // to (2, 6.5). These values are exact in floats, so equality is fine.
  EXPECT_EQ(glm::vec3(m * glm::vec4(0.5f, 0.5f, 0, 1)), glm::vec3(2, 6.5f, 0));
}

}  // namespace
}  // namespace qs
