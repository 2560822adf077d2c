// What the aim offers: reach from the eye, the third-person cone and its ties, use before pick-up
// up the parent chain, the weight and kind limits, drop and throw while holding, and the ledge
// climb's limits.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include <glm/glm.hpp>
#include <glm/gtc/quaternion.hpp>

#include "anim/PickUp.h"
#include "physics/physics_fixture.h"

namespace qs::test {
namespace {

const glm::vec3 kEye(0.0f, 1.7f, 0.0f);
const glm::vec3 kAhead(0.0f, 0.0f, -1.0f);

PickUpAim FirstPerson(glm::vec3 eye = kEye, glm::vec3 forward = kAhead) {
  PickUpAim aim;
  aim.origin = aim.reference = eye;
  aim.direction = aim.camera_forward = forward;
  return aim;
}

PickUpAim ThirdPerson(float behind) {
  PickUpAim aim = FirstPerson();
  aim.origin = kEye - kAhead * behind;
  aim.pull_back = behind;
  aim.third_person = true;
  return aim;
}

PickUpInput Labels() {
  PickUpInput in;
  in.grab_label = "[G] ";
  in.throw_label = "[T] ";
  in.use_label = "[E] ";
  return in;
}

// Scripts that answer "on_interact" with a prompt, as the script host would.
struct FakeScripts {
  std::set<Entity> interactable;
  std::vector<Entity> interacted;
  UseHooks Hooks() {
    return {[this](Entity e, std::string* prompt) {
              if (!interactable.count(e)) return false;
              if (prompt) *prompt = "Open %s%n";
              return true;
            },
            [this](Entity e) { interacted.push_back(e); }};
  }
};

struct AimLevel : PhysicsLevel {
  FakeScripts scripts;
  void Ready() {
    world.Build(scene);
    scene.UpdateWorldTransforms();
  }
};

TEST(PickUpTest, TheRayOffersWhatLiesWithinReachOfTheEye) {
  // The camera 2 m to the right of the eye looks straight ahead, so its ray passes the eye by and
  // meets the crate's face 2 m to the side of the eye's line.
  for (float reach : {3.0f, 3.29f, 3.31f, 3.6f}) {
    AimLevel level;
    const float ahead = std::sqrt(reach * reach - 4.0f);
    const Entity crate = level.Add("Crate", glm::vec3(2.0f, 1.7f, -ahead - 0.5f), BodyKind::Dynamic,
                                   ColliderShape::Box, BoxGeometry(glm::vec3(-3, -3, -0.5f), glm::vec3(3, 3, 0.5f)), 5.0f);
    level.Ready();
    PickUpAim aim = ThirdPerson(0.0f);
    aim.origin = kEye + glm::vec3(2.0f, 0.0f, 0.0f);
    aim.pull_back = 2.0f;
    const Entity aimed = FindAimedEntity(level.scene, level.world, aim, level.scripts.Hooks());
    EXPECT_EQ(aimed, reach <= kReachFromEye ? crate : NullEntity) << reach;
  }
}

TEST(PickUpTest, ThirdPersonIgnoresHitsBehindTheEyeAndFallsBackToTheCone) {
  AimLevel level;
  // Between the camera (3.5 m behind the eye) and the eye, right on the camera's ray.
  level.Add("Post", glm::vec3(0.0f, 1.7f, 2.0f), BodyKind::Static, ColliderShape::Mesh, CubeGeometry(0.2f));
  // Below the ray and ahead of the eye, 20 degrees off the view: only the cone sees it.
  const Entity crate = level.AddCrate("Crate", glm::vec3(0.4f, 1.0f, -2.0f), 5.0f);
  level.Ready();
  EXPECT_EQ(FindAimedEntity(level.scene, level.world, ThirdPerson(3.5f), level.scripts.Hooks()), crate);

  PickUpAim firstPerson = FirstPerson(kEye - kAhead * 3.5f);  // the same ray from the same camera
  EXPECT_NE(FindAimedEntity(level.scene, level.world, firstPerson, level.scripts.Hooks()), crate)
      << "the cone is a third-person help only";
}

TEST(PickUpTest, TheConeKeepsTheFirstOfTwoAtTheSameAngleAndNeedsSight) {
  AimLevel level;
  const Entity first = level.AddCrate("Left", glm::vec3(-0.8f, 1.2f, -2.0f));
  const Entity last = level.AddCrate("Right", glm::vec3(0.8f, 1.2f, -2.0f));
  level.Ready();
  // Bodies are visited from the last made to the first, so the later crate is met first.
  EXPECT_EQ(FindAimedEntity(level.scene, level.world, ThirdPerson(3.5f), level.scripts.Hooks()), last);
  (void)first;

  AimLevel hidden;
  hidden.AddCrate("Crate", glm::vec3(0.8f, 1.2f, -2.5f));
  hidden.Add("Screen", glm::vec3(0.4f, 1.45f, -1.25f), BodyKind::Static, ColliderShape::Mesh,
             BoxGeometry(glm::vec3(-0.3f, -0.3f, -0.05f), glm::vec3(0.3f, 0.3f, 0.05f)));
  hidden.Ready();
  EXPECT_EQ(FindAimedEntity(hidden.scene, hidden.world, ThirdPerson(3.5f), hidden.scripts.Hooks()), NullEntity)
      << "a crate behind a screen is not offered";
}

TEST(PickUpTest, UseBeatsPickUpAndIsFoundUpToSixteenEntitiesUp) {
  AimLevel level;
  const Entity crate = level.AddCrate("Crate", glm::vec3(0.0f, 1.7f, -1.5f), 5.0f);
  level.scripts.interactable.insert(crate);
  level.Ready();
  PickUpInput in = Labels();
  in.grab = in.use = true;
  const PickUpOutcome out = UpdatePickUp(level.scene, level.world, FirstPerson(), in, level.scripts.Hooks());
  EXPECT_EQ(out.aimed, crate);
  EXPECT_EQ(out.prompt, "[E] Open %s%n") << "the script's text is shown as it is";
  EXPECT_EQ(level.scripts.interacted, std::vector<Entity>{crate});
  EXPECT_EQ(level.world.HeldEntity(), NullEntity) << "no pick-up beside the use";

  // A chain leaf -> ... -> root; only the root is interactable.
  for (int depth : {15, 16}) {
    Scene scene;
    FakeScripts scripts;
    Entity root = scene.CreateEntity("Root");
    Entity leaf = root;
    for (int i = 0; i < depth; ++i) {
      const Entity child = scene.CreateEntity("Link");
      scene.registry.Emplace<Parent>(child, leaf);
      leaf = child;
    }
    scripts.interactable.insert(root);
    std::string prompt;
    EXPECT_EQ(InteractableUpChain(scene, leaf, scripts.Hooks(), &prompt), depth < kUseParentDepth ? root : NullEntity)
        << depth << " links up";
  }
}

TEST(PickUpTest, OnlyGrabbableDynamicBodiesUpTo150KgArePickedUp) {
  struct Case {
    BodyKind kind;
    float mass;
    bool grabbable;
    bool offered;
  };
  const Case cases[] = {
      {BodyKind::Dynamic, 150.0f, true, true},   {BodyKind::Dynamic, 150.5f, true, false},
      {BodyKind::Dynamic, 5.0f, false, false},   {BodyKind::Kinematic, 5.0f, true, false},
      {BodyKind::Static, 5.0f, true, false},
  };
  for (const Case& c : cases) {
    AimLevel level;
    const Entity e = level.Add("Crate", glm::vec3(0.0f, 1.7f, -1.5f), c.kind, ColliderShape::Box, CubeGeometry(0.5f),
                               c.mass);
    level.scene.registry.Get<PhysicsBody>(e).grabbable = c.grabbable;
    level.Ready();
    PickUpInput in = Labels();
    in.grab = true;
    const PickUpOutcome out = UpdatePickUp(level.scene, level.world, FirstPerson(), in, level.scripts.Hooks());
    EXPECT_EQ(out.aimed, e) << c.mass;
    EXPECT_EQ(out.prompt, c.offered ? "[G] Pick up" : "") << c.mass;
    EXPECT_EQ(level.world.HeldEntity(), c.offered ? e : NullEntity) << c.mass;
  }

  AimLevel notAllowed;
  notAllowed.AddCrate("Crate", glm::vec3(0.0f, 1.7f, -1.5f), 5.0f);
  notAllowed.Ready();
  PickUpInput in = Labels();
  in.grab = true;
  in.pick_up_allowed = false;
  EXPECT_EQ(UpdatePickUp(notAllowed.scene, notAllowed.world, FirstPerson(), in, notAllowed.scripts.Hooks()).prompt, "");
  EXPECT_EQ(notAllowed.world.HeldEntity(), NullEntity);
}

TEST(PickUpTest, WhileHoldingNothingIsAimedAndThrowSendsTheBodyAlongTheAim) {
  AimLevel level;
  const Entity crate = level.AddCrate("Crate", glm::vec3(0.0f, 1.7f, -1.5f), 5.0f);
  level.Ready();
  ASSERT_TRUE(level.world.Grab(crate));
  const PickUpOutcome held = UpdatePickUp(level.scene, level.world, FirstPerson(), Labels(), level.scripts.Hooks());
  EXPECT_EQ(held.aimed, NullEntity);
  EXPECT_EQ(held.prompt, "[G] Drop    [T] Throw");

  PickUpInput in = Labels();
  in.throw_pressed = true;
  in.throw_direction = glm::vec3(0.0f, 0.0f, -2.0f);  // not unit: only the direction counts
  UpdatePickUp(level.scene, level.world, FirstPerson(), in, level.scripts.Hooks());
  EXPECT_EQ(level.world.HeldEntity(), NullEntity);
  const glm::vec3 v = level.world.GetVelocity(crate);
  EXPECT_NEAR(v.z, -kThrowSpeed, 1e-3f);
  EXPECT_NEAR(glm::length(glm::vec2(v.x, v.y)), 0.0f, 1e-3f);
}

TEST(PickUpTest, LedgeClimbFindsWalkableLedgesWithinReachAndNeverSlowsARise) {
  struct Case {
    const char* what;
    float top;       // the ledge's height above the feet
    float normalY;   // of its top face
    glm::vec3 velocity;
    bool climbs;
  };
  const Case cases[] = {
      {"a ledge at 1 m", 1.0f, 1.0f, glm::vec3(0.0f), true},
      {"a rise past 2.6 m", 2.31f, 1.0f, glm::vec3(0.0f), false},
      {"a rise just under it", 2.29f, 1.0f, glm::vec3(0.0f), true},
      {"a slope of normal y 0.69", 1.0f, 0.69f, glm::vec3(0.0f), false},
      {"a faster rise kept", 1.0f, 1.0f, glm::vec3(0.0f, 20.0f, 0.0f), true},
  };
  for (const Case& c : cases) {
    AimLevel level;
    // Its top face is tilted about z so its normal has the given y; the edge faces the player at x = 1.
    const float angle = std::acos(c.normalY);
    level.AddBox("Ledge", glm::vec3(2.0f, c.top - 0.5f, 0.0f), glm::vec3(1.0f, 0.5f, 1.0f), BodyKind::Static,
                 glm::angleAxis(angle, glm::vec3(0.0f, 0.0f, 1.0f)));
    level.Ready();
    glm::vec3 v = c.velocity;
    float height = -1.0f;
    const bool climbed = TryClimbLedge(level.world, glm::vec3(1.0f, c.top, 0.0f), glm::vec3(0.0f), v, &height);
    EXPECT_EQ(climbed, c.climbs) << c.what;
    if (!climbed) {
      EXPECT_EQ(v, c.velocity) << c.what;
      continue;
    }
    EXPECT_NEAR(height, c.top, 0.02f) << c.what;
    EXPECT_NEAR(v.x, 3.0f, 1e-4f) << c.what;
    EXPECT_NEAR(v.y, std::max(c.velocity.y, std::sqrt(2.0f * 9.81f * (height + 0.3f))), 1e-3f) << c.what;
  }
  AimLevel flat;
  flat.Ready();
  glm::vec3 v(0.0f);
  EXPECT_FALSE(TryClimbLedge(flat.world, glm::vec3(0.0f, 1.0f, 0.0f), glm::vec3(0.0f), v)) << "straight above";
}

}  // namespace
}  // namespace qs::test
