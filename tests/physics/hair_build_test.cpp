// Building hair grooms: what becomes a strand, the bone a groom follows, the scale of its parent,
// the simulation's material, and the ribbon entity with its mesh.
#include <cmath>

#include <gtest/gtest.h>

#include "hair_fixture.h"
#include "render/Material.h"
#include "support/LogCapture.h"

namespace qs {
namespace {

using test::HairLevel;

// Most tests fill a HairGroom, add it to a HairLevel and call Start, which builds the world and
// runs one frame without a step, in which the hair is made. They then compare the resulting
// HairInstance, the log and the ribbon entity with the groom. Whatever the build reads, such as a
// Skin, a Parent or a MeshRenderer, has to be on the entity before Start. Instance gives null when
// a groom has no hair, so it is checked before use. The material test needs no level and calls
// HairMaterial directly.
TEST(HairBuild, StrandsOfTwoOrMorePointsBecomeTheHair) {
  struct Case {
    const char* what;
    std::vector<uint32_t> counts;
    size_t strands, points;
    // These differ from the built indices once a strand is dropped: with counts {1, 3} the dropped
    // strand uses up point 0, so the only strand built starts at groom point 1.
    std::vector<uint32_t> firstPoints;  // the groom point each built strand starts at
  };
  const std::vector<Case> cases = {
      {"three strands", {3, 2, 4}, 3, 9, {0, 3, 5}},
      {"a one-point strand consumes its point", {1, 3}, 1, 3, {1}},
      {"an empty strand consumes nothing", {3, 0, 5}, 2, 8, {0, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture log;
    HairLevel level;
    HairGroom groom;
    uint32_t total = 0;
    for (uint32_t n : c.counts) total += n;
    // Each point gets its own x, so a built position tells exactly which groom point it came from.
    for (uint32_t i = 0; i < total; ++i) groom.root_points.push_back(glm::vec3(0.1f * float(i), 1.0f, 0.0f));
    groom.strand_points = c.counts;
    // With every strand simulated, the log's two strand counts are the same number.
    groom.simulated_share = 1.0f;
    const Entity e = level.AddGroom("Head", glm::vec3(0), groom);
    level.Start();
    const HairInstance* h = level.Instance(e);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->settings->mRenderStrands.size(), c.strands);
    EXPECT_EQ(h->points.size(), c.points);
    for (size_t s = 0; s < c.strands; ++s) {
      const uint32_t start = h->settings->mRenderStrands[s].mStartVtx;
      // Exact comparison works because the groom sits unscaled at the origin and follows no bone,
      // so its points are not transformed.
      EXPECT_EQ(h->settings->mRenderVertices[start].mPosition, groom.root_points[c.firstPoints[s]]);
      EXPECT_EQ(h->settings->mRenderVertices[start].mInvMass, 0.0f) << "the root is fixed";
      // An inverse mass of 0 pins a point, while 1 leaves it free to move, so the strand hangs
      // from its first point alone.
      EXPECT_EQ(h->settings->mRenderVertices[start + 1].mInvMass, 1.0f);
    }
    EXPECT_TRUE(log.Has("info ", "Hair on Head: " + std::to_string(c.strands) + " strands (" + std::to_string(c.strands) +
                                     " simulated), " + std::to_string(c.points) + " points, on the CPU"));
  }
}

TEST(HairBuild, AGroomWithoutStrandsWarnsAndBuildsOnce) {
  test::LogCapture log;
  HairLevel level;
  HairGroom groom;
  groom.root_points = {{0, 0, 0}, {1, 0, 0}};
  groom.strand_points = {1, 1, 0};
  const Entity e = level.AddGroom("Bald", glm::vec3(0), groom);
  level.Start();
  EXPECT_TRUE(log.Has("warn ", "Hair on Bald: no strands of two or more points"));
  EXPECT_TRUE(level.Soft().hairs.empty());
  // Built means that the build was tried, not that it gave hair; the groom is marked even when
  // nothing could be made.
  EXPECT_TRUE(level.Groom(e).built);
  EXPECT_EQ(level.Groom(e).render_entity, NullEntity) << "no ribbon entity";
  log.Clear();
  level.Frames(3);
  EXPECT_FALSE(log.Contains("Bald")) << "not tried again";
  level.world.Build(level.scene);
  level.Frames(1, 0.0f);
  // The log was cleared after the first warning, so this one comes from the rebuild alone.
  EXPECT_EQ(log.Count("Hair on Bald: no strands of two or more points"), 1) << "a new physics build tries again";
}

TEST(HairBuild, TheBoneItFollows) {
  test::LogCapture log;
  HairLevel level;
  const Entity neck = level.scene.CreateEntity("Neck", Transform{.position = {0, 2, 0}});
  const Entity other = level.scene.CreateEntity("Spine", Transform{.position = {0, 1, 0}});
  Skin skin;
  // Joints pair with the inverse bind matrices by index. The neck is last, behind a null joint and
  // another bone, so the name search must get past both and then take matrix 2.
  skin.joints = {NullEntity, other, neck};
  glm::mat4 bind(1.0f);
  bind[3] = glm::vec4(0, -2, 0, 1);  // the neck's inverse bind: hair space is 2 m below the groom's
  skin.inverse_bind_matrices = {glm::mat4(1.0f), glm::mat4(1.0f), bind};

  HairGroom groom = test::StraightGroom(1, 3, 0.1f);
  // The points are raised to the neck's height: the inverse bind takes 2 + (-2) to 0 in hair
  // space, and the neck at y = 2 brings them back to 2 in the world.
  for (glm::vec3& p : groom.root_points) p.y += 2.0f;
  groom.bone = "Neck";
  const Entity head = level.AddGroom("Head", glm::vec3(0), groom);
  level.scene.registry.Emplace<Skin>(head, skin);
  groom.bone = "Neck";
  // The wig names the same bone but gets no Skin, so the lookup fails and the hair falls back to
  // its own entity.
  const Entity wig = level.AddGroom("Wig", glm::vec3(5, 0, 0), groom);
  level.Start();

  const HairInstance* h = level.Instance(head);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(h->attach, neck);
  EXPECT_NEAR(h->settings->mRenderVertices[0].mPosition.y, 0.0f, 1e-6f) << "the inverse bind moved the points";
  EXPECT_NEAR(h->worldPoints[0].y, 2.0f, 1e-5f) << "drawn at the neck";
  EXPECT_TRUE(log.Has("warn ", "Hair on Wig: no bone Neck in its skin (it follows the object)"));
  EXPECT_FALSE(log.Contains("Hair on Head: no bone"));
  EXPECT_EQ(level.Instance(wig)->attach, wig);
}

TEST(HairBuild, AScaledParentScalesThePointsNotTheFrame) {
  HairLevel level;
  const Entity parent = level.scene.CreateEntity("Parent", Transform{.position = {1, 0, 0}, .scale = {2, 2, 2}});
  const Entity e = level.AddGroom("Head", glm::vec3(0, 1, 0), test::StraightGroom(1, 4, 0.1f));
  // The parent is set before Start, which updates the world transforms that the build then works
  // from.
  level.scene.registry.Emplace<Parent>(e, Parent{parent});
  level.Start();
  const HairInstance* h = level.Instance(e);
  ASSERT_NE(h, nullptr);
  EXPECT_NEAR(h->settings->mRenderVertices[3].mPosition.x, 0.6f, 1e-5f) << "scale 2 times 0.3";
  EXPECT_NEAR(h->position.y, 2.0f, 1e-5f);
  // The frame's origin is (1, 0, 0) + 2 x (0, 1, 0) = (1, 2, 0), and the last point is 0.6 along x
  // from it. Were the scale left in the frame as well, it would count twice and give 2.2.
  EXPECT_NEAR(h->worldPoints[3].x, 1.6f, 1e-5f);
  EXPECT_NEAR(h->worldPoints[3].y, 2.0f, 1e-5f);
}

TEST(HairBuild, TheMaterialTable) {
  HairGroom groom;
  groom.width = 0.004f;
  groom.tip = 0.5f;
  groom.damping = 3.0f;
  groom.gravity_factor = 2.0f;
  groom.simulated_share = 0.25f;
  groom.collide = false;
  // The compliance runs evenly in its exponent, from 1e-4 at stiffness 0 to 1e-9 at 1, so halfway
  // is 10^-6.5 = 3.16228e-7.
  for (const auto& [stiffness, compliance] : std::vector<std::pair<float, float>>{{0.0f, 1e-4f}, {1.0f, 1e-9f}, {0.5f, 3.16228e-7f}}) {
    groom.stiffness = stiffness;
    const HairSettings::Material m = HairMaterial(groom);
    // Compared as a ratio, since any fixed tolerance loose enough for 1e-4 would hide an error in
    // 1e-9.
    EXPECT_NEAR(m.mBendCompliance / compliance, 1.0f, 1e-4f) << stiffness;
  }
  const HairSettings::Material m = HairMaterial(groom);
  EXPECT_FALSE(m.mEnableCollision);
  EXPECT_EQ(m.mLinearDamping, 3.0f);
  // Gravity starts at a tenth of the groom's factor at the root and grows linearly to all of it at
  // the tip: 0.2, 1.1, 2.0.
  EXPECT_FLOAT_EQ(m.mGravityFactor.At(0.0f), 0.2f);
  EXPECT_FLOAT_EQ(m.mGravityFactor.At(0.5f), 1.1f);
  EXPECT_FLOAT_EQ(m.mGravityFactor.At(1.0f), 2.0f);
  // The radius is half the width, 0.004 / 2 = 0.002, and the tip share of 0.5 halves it again at
  // the end.
  EXPECT_FLOAT_EQ(m.mHairRadius.At(0.0f), 0.002f);
  EXPECT_FLOAT_EQ(m.mHairRadius.At(1.0f), 0.001f);
  EXPECT_FLOAT_EQ(m.BendMultiplierAt(0.0f), 1.0f);
  // The middle must be sampled too, because both ends give 1 and would look the same without the
  // rise between them.
  EXPECT_FLOAT_EQ(m.BendMultiplierAt(0.5f), 100.0f);
  EXPECT_FLOAT_EQ(m.BendMultiplierAt(1.0f), 1.0f);
  EXPECT_FLOAT_EQ(m.mGlobalPose.At(0.15f), 0.005f);
  EXPECT_EQ(m.mSimulationStrandsFraction, 0.25f);
}

TEST(HairBuild, SimulatedStrandsAreSpreadAndTheOthersFollowTheNearest) {
  struct Case {
    float share;
    size_t simulated;
  };
  // Of 8 strands, a share of 0.01 asks for 0.08 and still gets one, while 0.3 asks for 2.4 and
  // gets two.
  for (const Case& c : std::vector<Case>{{0.01f, 1}, {0.25f, 2}, {0.3f, 2}, {1.0f, 8}}) {
    SCOPED_TRACE(c.share);
    test::LogCapture log;
    HairLevel level;
    HairGroom groom = test::StraightGroom(8, 5, 0.05f);
    groom.simulated_share = c.share;
    const Entity e = level.AddGroom("Head", glm::vec3(0), groom);
    level.Start();
    const HairInstance* h = level.Instance(e);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->settings->mSimStrands.size(), c.simulated);
    EXPECT_TRUE(log.Has("info ", "Hair on Head: 8 strands (" + std::to_string(c.simulated) + " simulated), 40 points, on the CPU"));
    if (c.simulated == 2) {
      EXPECT_EQ(h->settings->mSimulatedRender, (std::vector<uint32_t>{0, 4}));
      const std::vector<uint32_t>& of = h->settings->mSimStrandOf;
      // The values index the simulated strands, not the drawn ones, so 1 means strand 4. Strand 2
      // is left out because its root is equally far from strands 0 and 4.
      EXPECT_EQ(std::vector<uint32_t>({of[0], of[1], of[3], of[4], of[5], of[7]}), std::vector<uint32_t>({0, 0, 1, 1, 1, 1}));
    }
  }
}

TEST(HairBuild, TheRibbonEntity) {
  HairLevel level;
  HairGroom groom = test::StraightGroom(2, 3, 0.1f);
  groom.color = {0.5f, 0.25f, 0.125f};
  groom.roughness = 0.7f;
  const Entity e = level.AddGroom("Head", glm::vec3(0), groom);
  MeshRenderer own;
  own.cast_shadows = false;
  level.scene.registry.Emplace<MeshRenderer>(e, own);
  level.Start();
  const Entity ribbon = level.Groom(e).render_entity;
  ASSERT_NE(ribbon, NullEntity);
  EXPECT_EQ(level.scene.registry.Get<NameComponent>(ribbon).name, "Head_hair");
  EXPECT_TRUE(level.scene.registry.AllOf<Deforming>(ribbon));
  EXPECT_FALSE(level.scene.registry.AllOf<HairRibbonsGpu>(ribbon)) << "CPU hair";
  const MeshRenderer& r = level.scene.registry.Get<MeshRenderer>(ribbon);
  EXPECT_FALSE(r.cast_shadows) << "as the groom's own mesh";
  ASSERT_EQ(r.primitives.size(), 1u);
  const Mesh& mesh = *r.primitives[0].first;
  const Material& material = *r.primitives[0].second;
  EXPECT_EQ(material.name, "Head hair");
  EXPECT_EQ(material.base_color, glm::vec4(0.5f, 0.25f, 0.125f, 1.0f));
  EXPECT_EQ(material.roughness, 0.7f);
  EXPECT_TRUE(material.double_sided);
  EXPECT_TRUE(mesh.keep_previous_positions);
  // Two strands of three points, with two vertices for each point to give the ribbon its width.
  EXPECT_EQ(mesh.vertices.size(), 12u);
  // Each segment is two triangles over the vertex pairs of its ends. The second strand starts
  // afresh at vertex 6, and no triangle joins 5 to 6, which would draw a band between the strands.
  EXPECT_EQ(mesh.indices, (std::vector<uint32_t>{0, 2, 1, 1, 2, 3, 2, 4, 3, 3, 4, 5,  //
                                                 6, 8, 7, 7, 8, 9, 8, 10, 9, 9, 10, 11}));
}

}  // namespace
}  // namespace qs
