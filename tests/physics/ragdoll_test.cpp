// The ragdoll system on a physics world: starting and finding ragdolls, pushes, the built bodies
// and joints, blends, getting up, the budget of simulated ragdolls and the network pose.
#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

#include <BulletDynamics/ConstraintSolver/btConeTwistConstraint.h>
#include <BulletDynamics/ConstraintSolver/btHingeConstraint.h>
#include <glm/gtc/quaternion.hpp>

#include "ragdoll_fixture.h"
#include "nav/NavComponents.h"
#include "support/LogCapture.h"

namespace qs {
namespace {

using test::AddFigure;
using test::HumanoidBones;
using test::RagdollLevel;
using test::TwoPartRagdoll;

// The same step as the default of RagdollLevel::Frame. Tests that pass it straight to Update run
// no physics step, so what they read off a newly built body is what the build gave it, before
// gravity or contacts act.
constexpr float kDt = 1.0f / 60.0f;

// The turn in degrees, whatever its axis. A quaternion and its negative are the same rotation,
// hence the absolute value; the min keeps a w rounded to just above 1 from making acos return NaN.
// A quarter turn has w = 0.7071 and gives 90.
float AngleOf(glm::quat q) { return glm::degrees(2.0f * std::acos(std::min(1.0f, std::fabs(q.w)))); }

TEST(Ragdolls, AStartedRagdollIsFoundByEntityOwnerArmatureAndPartBones) {
  RagdollLevel level;
  const test::Figure f = AddFigure(level.scene, HumanoidBones());
  const Entity prop = level.scene.CreateEntity("Prop");
  const Entity propChild = level.scene.CreateEntity("PropChild");
  level.scene.registry.Emplace<Parent>(prop, Parent{f["hand.R"]});
  level.scene.registry.Emplace<Parent>(propChild, Parent{prop});
  // Only the prop is drawn. Its child carries no renderer, so the count below shows that the walk
  // over the skeleton stops at the drawn node and doesn't merely skip it.
  level.scene.registry.Emplace<MeshRenderer>(prop);
  level.Build();
  const Entity character = f.armature;
  EXPECT_EQ(level.ragdolls.State(character), 0);
  // Started from a bone, not from the armature: the system has to find the character by itself,
  // and the lookups below must reach the same instance.
  ASSERT_TRUE(level.ragdolls.Start(level.scene, level.world, f["Head"], {}));
  EXPECT_EQ(level.Instance(f["Head"])->entity, f.armature) << "walked up to the armature, which has no parent";
  for (const char* bone : {"Hips", "Head", "shin.R", "hand.L"}) EXPECT_EQ(level.ragdolls.State(f[bone]), 1) << bone;
  EXPECT_EQ(level.ragdolls.State(f.armature), 1);
  EXPECT_EQ(level.ragdolls.State(f["index1.L"]), 0) << "a finger has no part";
  EXPECT_EQ(level.ragdolls.State(f.mesh), 0);
  EXPECT_TRUE(level.scene.registry.AllOf<Ragdolled>(f.armature));
  EXPECT_EQ(level.ragdolls.Bones(level.scene, f.mesh).front(), "Hips");
  const std::vector<Entity>& nodes = level.Instance(f.armature)->nodes;
  // The 20 bones include the finger, which has no part but is still posed with the rest.
  EXPECT_EQ(nodes.size(), HumanoidBones().size()) << "every bone, no mesh";
  EXPECT_EQ(std::count(nodes.begin(), nodes.end(), prop) + std::count(nodes.begin(), nodes.end(), propChild), 0)
      << "a drawn node and what hangs below it are not posed";

  EXPECT_TRUE(level.ragdolls.Start(level.scene, level.world, f["Hips"], {})) << "a limp one is only pushed";
  EXPECT_EQ(level.ragdolls.Internals().instances.size(), 1u);
  // Start only registers the ragdoll. The bodies come with the next Update, and until then there
  // is nothing that could rest or lie on its back.
  EXPECT_FALSE(level.ragdolls.IsSettled(f.armature)) << "pending";
  EXPECT_FALSE(level.ragdolls.IsFaceUp(f.armature)) << "pending";
}

TEST(Ragdolls, AStartOnACharacterRootWalksDownAndABoneOnAStreamingCellKeepsItsArmature) {
  RagdollLevel level;
  const Entity hero = level.scene.CreateEntity("Hero");
  test::Figure f = AddFigure(level.scene, HumanoidBones());
  // With a parent above the armature, the instance belongs to that parent, unlike in the test
  // before, where the armature itself was the topmost entity.
  level.scene.registry.Emplace<Parent>(f.armature, Parent{hero});
  const Entity cell = level.scene.CreateEntity("Cell");
  level.scene.registry.Emplace<StreamCellRoot>(cell);
  test::Figure g = AddFigure(level.scene, HumanoidBones(), "", {3, 0, 0}, 1.0f, "Other");
  // The same layout as under the hero, apart from the StreamCellRoot on the parent. That component
  // alone makes the walk stop at the armature.
  level.scene.registry.Emplace<Parent>(g.armature, Parent{cell});
  level.scene.UpdateWorldTransforms();
  level.Build();
  ASSERT_TRUE(level.ragdolls.Start(level.scene, level.world, f["Spine"], {}));
  EXPECT_EQ(level.Instance(hero)->entity, hero) << "the armature's parent stands for the character";
  EXPECT_EQ(level.Instance(hero)->owner, hero);
  ASSERT_TRUE(level.ragdolls.Start(level.scene, level.world, g["Spine"], {}));
  EXPECT_EQ(level.Instance(g.armature)->owner, g.armature) << "a streaming cell is no character";
}

TEST(Ragdolls, AMissingBoneOrNoSkeletonStartsNothing) {
  test::LogCapture log;
  RagdollLevel level;
  // The first part is fine and the second names a bone the humanoid doesn't have, so one bad part
  // must refuse the whole ragdoll.
  const std::string tail = R"({"parts": [{"bone": "Hips"}, {"bone": "tail", "parent": "Hips"}]})";
  const test::Figure f = AddFigure(level.scene, HumanoidBones(), tail);
  const Entity lone = level.scene.CreateEntity("Lone");
  level.Build();
  EXPECT_FALSE(level.ragdolls.Start(level.scene, level.world, f.armature, {}));
  EXPECT_TRUE(log.Has("warn ", "Ragdoll: no bone 'tail' in this skeleton"));
  EXPECT_FALSE(level.ragdolls.Start(level.scene, level.world, lone, {}));
  EXPECT_FALSE(level.ragdolls.Start(level.scene, level.world, NullEntity, {}));
  EXPECT_TRUE(level.ragdolls.Internals().instances.empty());
  // A refused start leaves no marker behind, so nothing that looks for Ragdolled takes the
  // character for limp.
  EXPECT_FALSE(level.scene.registry.AllOf<Ragdolled>(f.armature));

  // A cycle of parents above a bone ends the walk.
  level.scene.registry.Emplace<Parent>(lone, Parent{lone});
  // The entity is its own parent here, so a walk without a limit would hang the test instead of
  // failing it.
  EXPECT_FALSE(level.ragdolls.Start(level.scene, level.world, lone, {}));
}

TEST(Ragdolls, PushesAddUpBeforeTheBuildAndSpreadOverTheMassWithoutAPart) {
  RagdollLevel level;
  const test::Figure f = AddFigure(level.scene, HumanoidBones(), TwoPartRagdoll("{}", "{}", 70), {0, 0, 0});
  const test::Figure light = AddFigure(level.scene, HumanoidBones(), TwoPartRagdoll("{}", "{}", 0.5f), {3, 0, 0}, 1, "Light");
  level.Build();
  ASSERT_TRUE(level.ragdolls.Start(level.scene, level.world, f.armature, {}));
  EXPECT_TRUE(level.ragdolls.Push(f["Spine"], {1, 0, 0}));
  EXPECT_TRUE(level.ragdolls.Push(f.armature, {1, 0, 0}));
  // Before the build there are no bodies to push, so the impulses collect in the start options: 1
  // + 1 = 2. The bone of the first push stays, although the second one named the armature, which
  // has no part.
  EXPECT_EQ(level.Instance(f.armature)->options.impulse, glm::vec3(2, 0, 0));
  EXPECT_EQ(level.Instance(f.armature)->options.bone, "Spine");
  EXPECT_FALSE(level.ragdolls.Push(f["index1.L"], {1, 0, 0})) << "no ragdoll covers a finger";

  ASSERT_TRUE(level.ragdolls.Start(level.scene, level.world, light.armature, {}));
  // Builds the bodies of both figures; from here on a push changes velocities at once.
  level.ragdolls.Update(level.scene, level.world, kDt);
  for (const test::Figure* fig : {&f, &light}) {
    const float mass = fig == &f ? 70.0f : 0.5f;
    std::vector<glm::vec3> before;
    // The first figure already moves from the impulses collected before the build, so the push is
    // measured as a difference.
    for (size_t i = 0; i < 2; ++i) before.push_back(ToGlm(level.Body(fig->armature, i)->getLinearVelocity()));
    ASSERT_TRUE(level.ragdolls.Push(fig->armature, {0, 0, 7}));
    for (size_t i = 0; i < 2; ++i) {
      const glm::vec3 dv = ToGlm(level.Body(fig->armature, i)->getLinearVelocity()) - before[i];
      // Without a part bone each body gets the same change in velocity, impulse over total mass,
      // with the mass taken as at least 1 kg. For 70 kg that is 7 / 70 = 0.1 m/s; for 0.5 kg it is
      // 7 / 1 = 7 m/s and not 14.
      EXPECT_NEAR(dv.z, 7.0f / std::max(1.0f, mass), 1e-4f) << "part " << i << " of a " << mass << " kg ragdoll";
    }
  }
  const glm::vec3 spineBefore = ToGlm(level.Body(f.armature, 1)->getLinearVelocity());
  ASSERT_TRUE(level.ragdolls.Push(f["Spine"], {0, 0, 10}));
  // Spine is part 1 of the definition, so only that body's own mass counts here, not the mass of
  // the whole figure.
  EXPECT_NEAR(ToGlm(level.Body(f.armature, 1)->getLinearVelocity()).z - spineBefore.z,
              10.0f * level.Body(f.armature, 1)->getInvMass(), 1e-4f)
      << "a part bone takes the whole impulse";
}

// One ragdoll built from a two-part definition with the overrides; the build's bodies and joints.
struct Built {
  // Declared before the figure because the constructor builds the figure into this level's scene.
  RagdollLevel level;
  test::Figure f;
  Built(const std::string& lower, const std::string& upper, float scale = 1.0f, float mass = 70.0f) {
    f = AddFigure(level.scene, HumanoidBones(), TwoPartRagdoll(lower, upper, mass), {}, scale);
    level.Build();
    EXPECT_TRUE(level.ragdolls.Start(level.scene, level.world, f.armature, {}));
    // Update alone, without a world step: the checks see shapes, masses and joints as they were
    // built.
    level.ragdolls.Update(level.scene, level.world, kDt);
  }
  btRigidBody& Body(size_t i) { return *level.Body(f.armature, i); }
  // Joints are indexed like the parts. Part 1 is the upper one, so this is the joint that ties it
  // to the root.
  btTypedConstraint* Joint() { return level.Instance(f.armature)->ragdoll->joints.at(1).get(); }
};

TEST(RagdollBuild, ShapesMassesAndJointLimitsFollowTheDefinitionWithTheirFloors) {
  {
    SCOPED_TRACE("an armature scaled by 2 doubles the radii");
    Built b("{}", "{}", 2.0f);
    auto* capsule = static_cast<btCapsuleShape*>(b.Body(0).getCollisionShape());
    // The definition says 0.1 m, and the armature's scale of 2 makes it 0.2 m in the world.
    EXPECT_NEAR(capsule->getRadius(), 0.2f, 1e-5f);
    EXPECT_NEAR(b.level.Instance(b.f.armature)->radii[0], 0.2f, 1e-5f);
  }
  {
    SCOPED_TRACE("radius 0.001 still gives 0.01; a sphere");
    Built b(R"({"radius": 0.001, "shape": "sphere"})", "{}");
    auto* sphere = static_cast<btSphereShape*>(b.Body(0).getCollisionShape());
    // The cast above checks nothing. This assertion has to come before the first use of the
    // pointer, as a capsule read as a sphere would give a meaningless radius.
    ASSERT_EQ(b.Body(0).getCollisionShape()->getShapeType(), SPHERE_SHAPE_PROXYTYPE);
    EXPECT_NEAR(sphere->getRadius(), 0.01f, 1e-6f);
  }
  {
    SCOPED_TRACE("a 0.3 m capsule of radius 0.05 has the half height 0.125");
    Built b(R"({"radius": 0.05})", "{}");
    auto* capsule = static_cast<btCapsuleShape*>(b.Body(0).getCollisionShape());
    // Bullet's half height leaves out the round caps. The expected value is (0.3 - 0.05) / 2 =
    // 0.125, so with its radius of 0.05 each cap reaches 0.025 m beyond the part's end.
    EXPECT_NEAR(capsule->getHalfHeight(), 0.125f, 1e-5f);
    EXPECT_NEAR(capsule->getRadius(), 0.05f, 1e-6f);
  }
  {
    SCOPED_TRACE("a share of 0.002 of 70 kg weighs 0.2 kg; its neighbour at most five times as much");
    // 0.002 * 70 = 0.14 kg is raised to the floor of 0.2 kg. The other part would weigh 0.998 * 70
    // = 69.86 kg and is cut to 5 * 0.2 = 1 kg, so the finished ragdoll weighs far less than the 70
    // kg in its definition.
    Built b(R"({"mass": 0.002})", R"({"mass": 0.998})");
    EXPECT_NEAR(1.0f / b.Body(0).getInvMass(), 0.2f, 1e-4f);
    EXPECT_NEAR(1.0f / b.Body(1).getInvMass(), 1.0f, 1e-4f);
  }
  {
    SCOPED_TRACE("swing 200 gives 170 degrees, twist either way");
    Built b("{}", R"({"swing": 200, "twist": 15})");
    // The dynamic cast also checks the default joint type: this definition names no joint, and
    // anything but a cone twist gives null.
    auto* cone = dynamic_cast<btConeTwistConstraint*>(b.Joint());
    ASSERT_NE(cone, nullptr);
    EXPECT_NEAR(glm::degrees(cone->getSwingSpan1()), 170.0f, 1e-3f);
    EXPECT_NEAR(glm::degrees(cone->getSwingSpan2()), 170.0f, 1e-3f);
    EXPECT_NEAR(glm::degrees(cone->getTwistSpan()), 15.0f, 1e-3f);
  }
  {
    SCOPED_TRACE("a hinge from 10 to 200 gets 0 and 179 degrees, and joint friction");
    // Both ends are out of range on purpose: the lower limit of 10 comes down to 0 and the upper
    // one of 200 to 179.
    Built b("{}", R"({"joint": "hinge", "min": 10, "max": 200})");
    auto* hinge = dynamic_cast<btHingeConstraint*>(b.Joint());
    ASSERT_NE(hinge, nullptr);
    EXPECT_NEAR(glm::degrees(hinge->getLowerLimit()), 0.0f, 1e-3f);
    EXPECT_NEAR(glm::degrees(hinge->getUpperLimit()), 179.0f, 1e-3f);
    EXPECT_TRUE(hinge->getEnableAngularMotor());
    // The motor is what holds the hinge back. Its largest impulse per step comes to 0.5 * 35 / 60,
    // about 0.29.
    EXPECT_NEAR(hinge->getMaxMotorImpulse(), 0.5f * 35.0f / 60.0f, 1e-4f);
  }
}

TEST(RagdollBuild, BodiesStartWhereTheBonesAreMovingAsTheyMovedAtMostTwentyMetresASecond) {
  RagdollLevel level;
  const test::Figure f = AddFigure(level.scene, HumanoidBones(), TwoPartRagdoll());
  const test::Figure g = AddFigure(level.scene, HumanoidBones(), TwoPartRagdoll(), {4, 0, 0}, 1, "Second");
  level.Build();
  ASSERT_TRUE(level.ragdolls.Start(level.scene, level.world, f.armature, {}));
  // Moved between Start and the build, so the build can tell the speed from where the bones were
  // and where they are now: 0.5 m in 1/60 s.
  level.scene.registry.Get<Transform>(f.armature).position.x += 0.5f;  // 30 m/s over one frame
  level.ragdolls.Update(level.scene, level.world, kDt);
  for (size_t i = 0; i < 2; ++i) {
    const glm::vec3 v = ToGlm(level.Body(f.armature, i)->getLinearVelocity());
    EXPECT_NEAR(glm::length(v), 20.0f, 1e-3f);
    // Together with the length check above, this shows that the cap shortens the velocity without
    // turning it.
    EXPECT_NEAR(v.x, 20.0f, 1e-3f);
  }
  const glm::vec3 centre = ToGlm(level.Body(f.armature, 0)->getCenterOfMassPosition());
  // The root part runs from y = 1.0 to y = 1.3, which puts its centre at 1.15; x = 0.5 shows that
  // the body was built at the moved place, not where the start found it.
  EXPECT_NEAR(glm::length(centre - glm::vec3(0.5f, 1.15f, 0.0f)), 0.0f, 1e-4f) << "between the part's ends";

  const uint32_t first = level.Instance(f.armature)->ragdoll->group;
  ASSERT_TRUE(level.ragdolls.Start(level.scene, level.world, g.armature, {}));
  level.ragdolls.Update(level.scene, level.world, kDt);
  // Each built ragdoll takes the next group number, so two figures never share one here.
  EXPECT_EQ(level.Instance(g.armature)->ragdoll->group, first + 1);

  // The ray comes straight down on the moved figure, where the upper part is the first thing in
  // its way.
  const Entity hit = level.world.Raycast({0.5f, 3, 0}, {0, -1, 0}, 5, NullEntity).entity;
  EXPECT_EQ(hit, f["Spine"]) << "a ray names the bone of the part it hits";
}

TEST(RagdollUpdate, BonesBlendIntoTheRagdollOverTheBlendAndNodesWithoutPartsKeepTheirStartPose) {
  for (const float blend : {0.1f, 0.0f}) {
    SCOPED_TRACE(blend);
    RagdollLevel level;
    const test::Figure f = AddFigure(level.scene, HumanoidBones());
    level.Build();
    RagdollOptions options;
    options.blend = blend;
    ASSERT_TRUE(level.ragdolls.Start(level.scene, level.world, f.armature, options));
    Transform& finger = level.scene.registry.Get<Transform>(f["index1.L"]);
    const glm::quat animated = glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 0, 1));
    for (int frame = 1; frame <= 6; ++frame) {
      // Frame begins with ResetBonesToRest, yet the check after the first frame expects most of
      // this rotation to be still there: the reset must leave the bones of a limp ragdoll alone.
      finger.rotation = animated;  // what an animation would leave
      level.Frame();
      // One frame is 1/60 of the 0.1 s blend, a weight of 1/6, which leaves 90 * 5/6 = 75 degrees.
      // A blend of zero has full weight at once, with no division by the zero length.
      if (frame == 1) EXPECT_NEAR(AngleOf(finger.rotation), blend > 0 ? 75.0f : 0.0f, 0.5f);
    }
    EXPECT_LT(AngleOf(finger.rotation), 0.5f) << "at the start pose 0.1 s after the start";
  }
}

// A humanoid lying on the floor: the hips turned so the head points along headward, front up or down.
struct Lying {
  RagdollLevel level;
  test::Figure f;
  explicit Lying(glm::quat turn) {
    f = AddFigure(level.scene, HumanoidBones());
    Transform& hips = level.scene.registry.Get<Transform>(f["Hips"]);
    hips.position = {0, 0.2f, 0};
    hips.rotation = turn;
    // RagdollLevel::Build hands the scene to the world before it updates the transforms, so the
    // new hip pose has to reach the world matrices here.
    level.scene.UpdateWorldTransforms();
    level.Build();
    EXPECT_TRUE(level.ragdolls.Start(level.scene, level.world, f.armature, {}));
    // Half a second for the bodies to be built and to drop onto the floor. IsFaceUp and the get-up
    // need a body that really lies there.
    level.Frames(30);
  }
  // The way the character's front faces (the figure's front is -Z).
  glm::vec3 OwnerForward() { return glm::mat3(level.scene.WorldMatrix(f.armature)) * glm::vec3(0, 0, -1); }
};

TEST(RagdollGetUp, TurnsTheCharacterToStandUpTheWayItLies) {
  // The two turns about Y bring both heads to +X: +90 degrees takes +Z there for the figure on its
  // back, -90 degrees takes -Z there for the one on its front.
  const glm::quat yNeg = glm::angleAxis(glm::radians(-90.0f), glm::vec3(0, 1, 0));
  const glm::quat yPos = glm::angleAxis(glm::radians(90.0f), glm::vec3(0, 1, 0));
  // The figure faces -Z: a quarter turn about +X lays it on its back, head to +Z.
  const glm::quat back = glm::angleAxis(glm::radians(90.0f), glm::vec3(1, 0, 0));
  const glm::quat front = glm::angleAxis(glm::radians(-90.0f), glm::vec3(1, 0, 0));  // on its front, head to -Z
  struct Case {
    const char* name;
    glm::quat turn;
    bool faceUp;
    glm::vec3 facing;
  };
  // In each product the right-hand rotation acts first: the figure is laid down, then turned on
  // the floor. The head points the same way in both cases, yet the expected facings are opposite,
  // so only the side it lies on decides.
  const Case cases[] = {
      {"face up, head to +X: faces from the head to the pelvis", yPos * back, true, {-1, 0, 0}},
      {"face down, head to +X: faces from the pelvis to the head", yNeg * front, false, {1, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lying lying(c.turn);
    RagdollLevel& level = lying.level;
    EXPECT_EQ(level.ragdolls.IsFaceUp(lying.f.armature), c.faceUp);
    // Called with a bone, while the start it reports below names the armature: the get-up belongs
    // to the character as a whole.
    ASSERT_TRUE(level.ragdolls.BeginGetUp(level.scene, lying.f["Head"], "", 0.6f));
    EXPECT_NEAR(glm::length(lying.OwnerForward() - c.facing), 0.0f, 0.05f);
    const glm::vec3 at = level.WorldPosition(lying.f.armature);
    EXPECT_NEAR(at.y, 0.0f, 0.05f) << "stood on the ground under the body";
    EXPECT_EQ(level.ragdolls.State(lying.f.armature), 2);
    EXPECT_EQ(level.Instance(lying.f.armature)->ragdoll, nullptr) << "the bodies went";
    const std::vector<Ragdolls::GetUpStart> starts = level.ragdolls.TakeGetUpStarts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].entity, lying.f.armature);
    EXPECT_FALSE(level.ragdolls.BeginGetUp(level.scene, lying.f.armature, "", 0.6f)) << "already getting up";
  }
}

TEST(RagdollGetUp, TheBlendLastsAtLeastAFifthOfATenthAndEndsTheRagdoll) {
  Lying lying(glm::angleAxis(glm::radians(-90.0f), glm::vec3(1, 0, 0)));
  RagdollLevel& level = lying.level;
  Registry& reg = level.scene.registry;
  ASSERT_TRUE(level.ragdolls.BeginGetUp(level.scene, lying.f.armature, "", 0.01f));
  // The 0.01 s asked for is raised to the shortest blend, 0.05 s, which is why the two updates
  // below take 0.025 s each.
  EXPECT_FLOAT_EQ(level.Instance(lying.f.armature)->getUpBlend, 0.05f);
  // A copy, because the instance is gone once the blend has ended. Node 0 is the hips, the first
  // bone of the skeleton.
  const Transform from = level.Instance(lying.f.armature)->getUpFrom[0];
  Transform& hips = reg.Get<Transform>(lying.f["Hips"]);
  // Stands in for a frame's work before the ragdoll update: bones back to rest, then the clip's
  // pose on top. It has to run before each Update, which overwrites the hips with the blended
  // pose.
  auto animate = [&] {
    level.ragdolls.ResetBonesToRest(level.scene);
    EXPECT_EQ(hips.position, glm::vec3(0, 1, 0)) << "the get-up plays over the rest pose";
    hips.position = {0, 0.9f, 0};  // what a get-up clip would leave
  };
  animate();
  level.ragdolls.Update(level.scene, level.world, 0.025f);
  const glm::vec3 half = (from.position + glm::vec3(0, 0.9f, 0)) * 0.5f;
  EXPECT_NEAR(glm::length(hips.position - half), 0.0f, 1e-4f) << "weight 0.5 at half the blend";
  EXPECT_TRUE(level.ragdolls.TakeGotUp().empty());

  animate();
  // The second half brings the time to the full 0.05 s. The pose is then the clip's alone, and the
  // same update ends the ragdoll and reports it.
  level.ragdolls.Update(level.scene, level.world, 0.025f);
  EXPECT_NEAR(glm::length(hips.position - glm::vec3(0, 0.9f, 0)), 0.0f, 1e-5f);
  EXPECT_EQ(level.ragdolls.State(lying.f.armature), 0);
  EXPECT_EQ(level.ragdolls.TakeGotUp(), std::vector<Entity>{lying.f.armature});
  EXPECT_FALSE(reg.AllOf<Ragdolled>(lying.f.armature));
}

TEST(RagdollUpdate, AThirteenthSimulatedRagdollFreezesTheOneThatRestedLongest) {
  RagdollLevel level;
  std::vector<test::Figure> figures;
  for (int i = 0; i < 13; ++i)
    figures.push_back(AddFigure(level.scene, HumanoidBones(), TwoPartRagdoll(), {2.0f * i, 0, 0}, 1, "F" + std::to_string(i)));
  level.Build();
  ASSERT_TRUE(level.ragdolls.Start(level.scene, level.world, figures[0].armature, {}));
  // At most 15 s, which leaves room for the rule that counts a ragdoll as at rest after 12 s even
  // if its bodies never sleep.
  for (int frame = 0; frame < 900 && !level.ragdolls.IsSettled(figures[0].armature); ++frame) level.Frame();
  ASSERT_TRUE(level.ragdolls.IsSettled(figures[0].armature));
  // Twelve more make thirteen, one over the budget. Only figure 0 has rested by now, so it is the
  // one to give up its bodies.
  for (int i = 1; i < 13; ++i) ASSERT_TRUE(level.ragdolls.Start(level.scene, level.world, figures[size_t(i)].armature, {}));
  level.Frame();
  const Ragdolls::Instance& rested = *level.Instance(figures[0].armature);
  EXPECT_TRUE(rested.frozen);
  EXPECT_EQ(rested.ragdoll, nullptr);
  // With both poses equal, nothing between two steps can make the frozen figure move.
  EXPECT_EQ(rested.prevPositions, rested.positions) << "frozen in its pose";
  EXPECT_EQ(level.ragdolls.State(figures[0].armature), 1);
  for (int i = 1; i < 13; ++i) EXPECT_NE(level.Instance(figures[size_t(i)].armature)->ragdoll, nullptr) << i;
  EXPECT_TRUE(level.ragdolls.BeginGetUp(level.scene, figures[0].armature, "", 0.2f)) << "a frozen ragdoll can get up";
}

TEST(RagdollUpdate, ADeadCharacterOrAWorldResetDropsTheRagdollAndItsBodies) {
  RagdollLevel level;
  const test::Figure f = AddFigure(level.scene, HumanoidBones(), TwoPartRagdoll());
  const test::Figure g = AddFigure(level.scene, HumanoidBones(), TwoPartRagdoll(), {3, 0, 0}, 1, "G");
  level.Build();
  const size_t bodies = level.world.Internals().ids.Size();
  ASSERT_TRUE(level.ragdolls.Start(level.scene, level.world, f.armature, {}));
  ASSERT_TRUE(level.ragdolls.Start(level.scene, level.world, g.armature, {}));
  level.Frame();
  // Two figures with two parts each. The count taken before the starts already holds the floor.
  EXPECT_EQ(level.world.Internals().ids.Size(), bodies + 4);
  // One lost bone is enough: the whole ragdoll goes at the next update with both its bodies, while
  // the other figure keeps its two.
  level.scene.registry.Destroy(f["Spine"]);
  EXPECT_TRUE(level.ragdolls.Update(level.scene, level.world, kDt));
  EXPECT_EQ(level.ragdolls.State(f.armature), 0);
  EXPECT_EQ(level.world.Internals().ids.Size(), bodies + 2);
  level.Build();
  // The rebuild resets the world, and the hook set by Attach empties the list, so no instance is
  // left holding bodies of the old world.
  EXPECT_TRUE(level.ragdolls.Internals().instances.empty());
  // Nothing was posed. Frame relies on this result to decide whether the world matrices need
  // another update.
  EXPECT_FALSE(level.ragdolls.Update(level.scene, level.world, kDt));
}

TEST(RagdollPose, WritesFourDecimalsAndReadsOnlyWellFormedPoses) {
  RagdollLevel level;
  const test::Figure f = AddFigure(level.scene, HumanoidBones(), TwoPartRagdoll());
  const test::Figure m = AddFigure(level.scene, HumanoidBones(), TwoPartRagdoll(), {3, 0, 0}, 1, "Mirror");
  level.Build();
  nlohmann::json pose;
  ASSERT_TRUE(level.ragdolls.Start(level.scene, level.world, f.armature, {}));
  EXPECT_FALSE(level.ragdolls.WritePose(level.scene, f.armature, pose)) << "pending";
  level.Frame();
  // Written straight into the instance so that the rounding can be checked on known numbers:
  // 0.123456 becomes 0.1235. -1.03125 has an exact float value and is a true tie at four decimals,
  // where rounding to even would give -1.0312.
  level.Instance(f.armature)->rotations[0].x = 0.123456f;
  level.Instance(f.armature)->positions[0].y = -1.03125f;
  ASSERT_TRUE(level.ragdolls.WritePose(level.scene, f.armature, pose));
  // Four numbers for each of the two parts, in the order x, y, z, w.
  EXPECT_EQ(pose["q"].size(), 8u);
  EXPECT_DOUBLE_EQ(pose["q"][0].get<double>(), 0.1235);
  EXPECT_DOUBLE_EQ(pose["p"][1].get<double>(), -1.0313) << "half away from zero";
  EXPECT_EQ(pose["s"], false);

  RagdollOptions mirror;
  mirror.mirror = true;
  ASSERT_TRUE(level.ragdolls.Start(level.scene, level.world, m.armature, mirror));
  level.Frame();
  Ragdolls::Instance& r = *level.Instance(m.armature);
  EXPECT_EQ(r.ragdoll, nullptr) << "a mirror has no bodies";
  // Copies, to compare with after each bad pose: a pose is taken whole or not at all, so a good
  // "p" beside a bad "q" must change nothing either.
  const auto targets = r.targetPositions;
  const auto rotations = r.targetRotations;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // In order: a position with two numbers, rotations for one part instead of two, rotations that
  // are no array, a settled flag that is no boolean, a NaN, a number too large for a float, a
  // position too far out, and no object at all.
  const nlohmann::json bad[] = {
      {{"p", {1, 2}}, {"q", {0, 0, 0, 1, 0, 0, 0, 1}}},
      {{"p", {1, 2, 3}}, {"q", {0, 0, 0, 1}}},
      {{"p", {1, 2, 3}}, {"q", "x"}},
      {{"p", {1, 2, 3}}, {"q", {0, 0, 0, 1, 0, 0, 0, 1}}, {"s", 1}},
      {{"p", {nan, 2, 3}}, {"q", {0, 0, 0, 1, 0, 0, 0, 1}}},
      {{"p", {1, 2, 3}}, {"q", {0, 0, 0, 1, 0, 0, 0, 1e300}}},
      {{"p", {2e5, 2, 3}}, {"q", {0, 0, 0, 1, 0, 0, 0, 1}}},
      nlohmann::json::array(),
  };
  for (const nlohmann::json& b : bad) {
    level.ragdolls.ReadPose(m.armature, b);
    EXPECT_EQ(r.targetPositions, targets) << b.dump();
    EXPECT_EQ(r.targetRotations, rotations) << b.dump();
  }
  level.ragdolls.ReadPose(m.armature, {{"p", {3, 1, 0.5}}, {"q", {0, 0, 0, 0, 0, 0, 2, 0}}, {"s", true}});
  EXPECT_EQ(r.targetPositions[0], glm::vec3(3, 1, 0.5f));
  // glm's constructor takes w first, so this is the identity. Four zeros have no length to divide
  // by and need this case of their own; the second rotation, z = 2, is scaled to z = 1.
  EXPECT_EQ(r.targetRotations[0], glm::quat(1, 0, 0, 0)) << "all zeros: the identity";
  EXPECT_EQ(r.targetRotations[1], glm::quat(0, 0, 0, 1)) << "normalised";
  EXPECT_TRUE(r.remoteSettled);
  level.ragdolls.ReadPose(f.armature, {{"p", {3, 1, 0.5}}, {"q", {0, 0, 0, 1, 0, 0, 0, 1}}});
  EXPECT_NE(level.Instance(f.armature)->targetPositions[0], glm::vec3(3, 1, 0.5f)) << "only a mirror takes poses";
  // A pose only sets targets. One second of frames brings the shown position to within a
  // centimetre of them.
  level.Frames(60);
  EXPECT_NEAR(glm::length(r.positions[0] - glm::vec3(3, 1, 0.5f)), 0.0f, 0.01f) << "the mirror closes on the pose";
  // A mirror has no bodies that could fall asleep, so its rest comes from the "s" flag in the
  // pose.
  EXPECT_TRUE(level.ragdolls.IsSettled(m.armature));
}

}  // namespace
}  // namespace qs

namespace qs {
namespace {

TEST(RagdollGetUp, GetsUpByItselfAfterItsRestAndGivesBackWhatItTook) {
  struct Case {
    float delay;
    bool getsUp;
  };
  for (const Case c : {Case{0.0f, true}, Case{-1.0f, false}}) {
    SCOPED_TRACE(c.delay);
    RagdollLevel level;
    Registry& reg = level.scene.registry;
    const test::Figure f = AddFigure(level.scene, HumanoidBones(), TwoPartRagdoll());
    // A kinematic blade in the hand, a body hanging on a bone and a navigation agent below the figure.
    const Entity blade = level.AddBox("Blade", {0, 0, 0}, {0.02f, 0.4f, 0.02f}, BodyKind::Kinematic);
    const Entity hanging = level.AddBox("Hanging", {0, 0, 0}, {0.05f, 0.05f, 0.05f}, BodyKind::Kinematic);
    // The only difference from the blade, which is also a kinematic box under the same hand: this
    // flag keeps the body in the simulation.
    reg.Get<PhysicsBody>(hanging).on_bone = true;
    const Entity agent = level.scene.CreateEntity("Agent");
    for (const Entity e : {blade, hanging, agent}) reg.Emplace<Parent>(e, Parent{f["hand.R"]});
    reg.Emplace<NavAgent>(agent);
    level.scene.UpdateWorldTransforms();
    level.Build();
    RagdollOptions options;
    options.getUpDelay = c.delay;
    options.getUpFront = "front";
    options.getUpBack = "back";
    ASSERT_TRUE(level.ragdolls.Start(level.scene, level.world, f.armature, options));
    // Checked before any Update: Start itself takes the blade out, although the bodies of the
    // ragdoll don't exist yet.
    EXPECT_FALSE(level.world.Internals().bodies.at(blade).inSimulation);
    EXPECT_TRUE(level.world.Internals().bodies.at(hanging).inSimulation) << "bodies on bones stay";
    EXPECT_TRUE(reg.AllOf<Ragdolled>(agent));

    int frames = 0;
    // Ends when the figure starts to get up or, with the negative delay, once it rests. The 900
    // frames are 15 s, longer than the 12 s after which it counts as at rest in any case.
    while (frames < 900 && level.ragdolls.State(f.armature) == 1 && !(c.delay < 0 && level.ragdolls.IsSettled(f.armature))) {
      level.Frame();
      ++frames;
    }
    if (!c.getsUp) {
      EXPECT_TRUE(level.ragdolls.IsSettled(f.armature));
      level.Frames(120);
      EXPECT_EQ(level.ragdolls.State(f.armature), 1) << "-1 never gets up by itself";
      continue;
    }
    ASSERT_EQ(level.ragdolls.State(f.armature), 2);
    const std::vector<Ragdolls::GetUpStart> starts = level.ragdolls.TakeGetUpStarts();
    ASSERT_EQ(starts.size(), 1u);
    // The clip goes by the side the body lies on: face up plays the clip for the back.
    EXPECT_EQ(starts[0].clip, level.ragdolls.IsFaceUp(f.armature) ? "back" : "front");
    EXPECT_FLOAT_EQ(starts[0].blend, 0.6f);

    // Starting again while getting up drops the get-up and goes limp afresh.
    ASSERT_TRUE(level.ragdolls.Start(level.scene, level.world, f.armature, {}));
    EXPECT_EQ(level.ragdolls.State(f.armature), 1);
    EXPECT_TRUE(level.Instance(f.armature)->pending);
    EXPECT_FALSE(level.world.Internals().bodies.at(blade).inSimulation) << "switched off again by the new start";
    // The new start is pending again; these frames build its bodies before it is told to get up.
    level.Frames(2);
    ASSERT_TRUE(level.ragdolls.GetUp(level.scene, f.armature));
    // 40 frames are 0.67 s, a little more than the default blend of 0.6 s seen above, so the
    // get-up has ended by the checks.
    level.Frames(40);
    EXPECT_EQ(level.ragdolls.State(f.armature), 0);
    EXPECT_TRUE(level.world.Internals().bodies.at(blade).inSimulation) << "given back at the end";
    EXPECT_FALSE(reg.AllOf<Ragdolled>(agent));
    EXPECT_FALSE(reg.AllOf<Ragdolled>(f.armature));
  }
}

TEST(RagdollUpdate, BodiesThatNeverSleepCountAsAtRestAfterTwelveSecondsButNeverForLong) {
  RagdollLevel level;
  const test::Figure f = AddFigure(level.scene, HumanoidBones(), TwoPartRagdoll());
  level.Build();
  RagdollOptions options;
  options.getUpDelay = 1.5f;
  ASSERT_TRUE(level.ragdolls.Start(level.scene, level.world, f.armature, options));
  // The bodies exist only after this frame; before it, Body would return null.
  level.Frame();
  // Bullet never puts such a body to sleep, so only the 12 s rule can make this ragdoll count as
  // at rest.
  for (size_t i = 0; i < 2; ++i) level.Body(f.armature, i)->setActivationState(DISABLE_DEACTIVATION);
  int firstRest = -1;
  for (int frame = 1; frame < 60 * 14; ++frame) {
    level.Frame();
    if (firstRest < 0 && level.ragdolls.IsSettled(f.armature)) firstRest = frame;
  }
  EXPECT_NEAR(firstRest / 60.0f, 12.0f, 0.05f);
  // The rest time starts over each frame instead of adding up, so it stays at 1/60 s and never
  // reaches the delay of 1.5 s.
  EXPECT_FLOAT_EQ(level.Instance(f.armature)->settledTime, kDt) << "the frame time, frame after frame";
  EXPECT_EQ(level.ragdolls.State(f.armature), 1) << "never resting 1.5 s, it doesn't get up";
}

TEST(RagdollBuild, AWorldWithoutRoomFreezesTheRagdollAndSaysSoOnce) {
  test::LogCapture log;
  RagdollLevel level;
  const test::Figure f = AddFigure(level.scene, HumanoidBones(), TwoPartRagdoll());
  const test::Figure g = AddFigure(level.scene, HumanoidBones(), TwoPartRagdoll(), {3, 0, 0}, 1, "G");
  level.Build();
  BodyIdTable& ids = level.world.Internals().ids;
  // Bullet bodies only point to their shape, so this one has to outlive the fillers, which are
  // removed further down.
  btSphereShape dot(0.1f);
  std::vector<BodyId> fillers;
  // Stops with one place left. The two-part ragdoll needs two, so its creation fails partway
  // through, not at the first body.
  while (ids.Size() + 1 < kMaxBodies) {
    btRigidBody::btRigidBodyConstructionInfo info(0.0f, nullptr, &dot);
    fillers.push_back(ids.Add(std::make_unique<btRigidBody>(info), nullptr, kLayerStatic, false));
  }
  ASSERT_TRUE(level.ragdolls.Start(level.scene, level.world, f.armature, {}));
  level.Frames(3);
  // Three frames and one message: the frozen ragdoll isn't built again on every update.
  EXPECT_EQ(log.Count("Ragdoll: out of physics bodies"), 1);
  const Ragdolls::Instance& frozen = *level.Instance(f.armature);
  EXPECT_TRUE(frozen.frozen);
  EXPECT_EQ(frozen.ragdoll, nullptr);
  EXPECT_EQ(level.ragdolls.State(f.armature), 1);
  EXPECT_FALSE(level.ragdolls.Push(f.armature, {1, 0, 0})) << "nothing to push";
  EXPECT_TRUE(level.ragdolls.IsSettled(f.armature)) << "counts as at rest";

  // Makes room again, so the second figure shows that a failed creation doesn't spoil the next
  // one.
  for (BodyId id : fillers) ids.Remove(id);
  ASSERT_TRUE(level.ragdolls.Start(level.scene, level.world, g.armature, {}));
  level.Frame();
  ASSERT_NE(level.Instance(g.armature)->ragdoll, nullptr);
  EXPECT_EQ(level.Instance(g.armature)->ragdoll->group, 2u) << "the failed creation's id is not reused";
}

}  // namespace
}  // namespace qs
