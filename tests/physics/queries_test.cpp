// Rays, velocities, impulses, bounds, teleports, 2D locks, grabbing and the kinematic switch, on
// small worlds; the player entity's velocity and impulse reach the character.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <glm/gtc/quaternion.hpp>

#include "physics_fixture.h"

namespace qs::test {
namespace {

// Every ordered comparison with NaN is false, so a check written as "length <= 0" lets it through.
// That is why NaN gets its own cases below, beside infinity.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

// The wall's centre is at z = -5 and it is 1 m deep to each side, so its near face is at z = -4
// and a ray from the origin meets it after 4 m.
TEST(PhysicsQueriesTest, RayOfLengthTenHitsAWallAtFourWhateverTheDirectionsLength) {
  PhysicsLevel level;
  const Entity wall = level.Add("Wall", glm::vec3(0.0f, 0.0f, -5.0f), BodyKind::Static, ColliderShape::Box,
                                BoxGeometry(glm::vec3(-2, -2, -1), glm::vec3(2, 2, 1)));
  // The ray starts inside a trigger, which it passes through.
  level.Add("Zone", glm::vec3(0.0f), BodyKind::Trigger, ColliderShape::Box, CubeGeometry(1.0f));
  level.world.Build(level.scene);
  // The second direction is five times as long as the first. If the distance were counted in
  // direction lengths it would come out as 4 / 5 = 0.8, so both passes expect the same 4 m.
  for (const glm::vec3 direction : {glm::vec3(0, 0, -1), glm::vec3(0, 0, -5)}) {
    const PhysicsWorld::RayHit hit = level.world.Raycast(glm::vec3(0.0f), direction, 10.0f, NullEntity);
    ASSERT_TRUE(hit.hit);
    EXPECT_EQ(hit.entity, wall);
    EXPECT_NEAR(hit.distance, 4.0f, 1e-3f);
    EXPECT_NEAR(hit.point.z, -4.0f, 1e-3f);
    EXPECT_NEAR(hit.normal.z, 1.0f, 1e-3f);
  }
  // The reach ends at z = -3.9, 0.1 m short of the face, so length is a hard limit in metres.
  EXPECT_FALSE(level.world.Raycast(glm::vec3(0.0f), glm::vec3(0, 0, -1), 3.9f, NullEntity).hit);
  // With the wall excluded only the trigger is left on the ray's path, and triggers don't count as
  // hits.
  EXPECT_FALSE(level.world.Raycast(glm::vec3(0.0f), glm::vec3(0, 0, -1), 10.0f, wall).hit) << "excluded";

  struct Bad {
    glm::vec3 origin, direction;
    float length;
  };
  // Each row spoils one value of the ray that hits the wall above, so it is the spoilt value that
  // has to turn the answer into a miss.
  const Bad bad[] = {{glm::vec3(0.0f), glm::vec3(0.0f), 10.0f},
                     {glm::vec3(0.0f), glm::vec3(0, 0, -1), 0.0f},
                     {glm::vec3(0.0f), glm::vec3(0, 0, -1), -10.0f},
                     {glm::vec3(0.0f), glm::vec3(0, 0, -1), kInf},
                     {glm::vec3(0.0f), glm::vec3(0, 0, kNaN), 10.0f},
                     {glm::vec3(kNaN, 0, 0), glm::vec3(0, 0, -1), 10.0f},
                     {glm::vec3(0.0f), glm::vec3(0, 0, -kInf), 10.0f}};
  for (const Bad& b : bad) EXPECT_FALSE(level.world.Raycast(b.origin, b.direction, b.length, NullEntity).hit);
}

// Where a floor meets a ramp the ray touches both at one point. Bullet visits them in the order of
// its broadphase tree, which it reorganises as the world steps and crates move; the answer must
// not follow that order: the squarely met floor, every time.
TEST(PhysicsQueriesTest, ARayOnASeamOfTwoSurfacesAlwaysAnswersTheSquarerOne) {
  // The setup makes an exact tie: the floor's top is at y = -0.5 + 0.5 = 0 and the ramp's top
  // crosses that height along the line z = 0.
  PhysicsLevel level;
  // Level boxes are triangle meshes, as the importer makes them.
  const Entity floor = level.Add("Floor", glm::vec3(5.0f, -0.5f, 0.0f), BodyKind::Static, ColliderShape::Mesh,
                                 BoxGeometry(glm::vec3(-5.0f, -0.5f, -10.0f), glm::vec3(5.0f, 0.5f, 10.0f)));
  // Turning by +20 degrees about X lifts the side towards -Z. The ramp's top is then at y = -z *
  // tan(20), above the floor for negative z and below it for positive z.
  const glm::quat tilt = glm::angleAxis(glm::radians(20.0f), glm::vec3(1, 0, 0));
  // The ramp's top centre is 0.5 m above its middle along its own tilted up axis. Moving the
  // middle by the turned (0, -0.5, 0) puts that top centre at exactly (3, 0, 0), on the seam.
  const Entity ramp = level.Add("Ramp", tilt * glm::vec3(0.0f, -0.5f, 0.0f) + glm::vec3(3, 0, 0), BodyKind::Static,
                                ColliderShape::Mesh, BoxGeometry(glm::vec3(-1.0f, -0.5f, -1.0f), glm::vec3(1.0f, 0.5f, 1.0f)));
  // Add takes a position but no rotation, so the tilt is written afterwards, and before Build
  // makes the bodies.
  level.scene.registry.Get<Transform>(ramp).rotation = tilt;
  // The crates start at x = -4, -2.5, -1, 0.5, 2 and 3.5. The floor begins at x = 0, so the first
  // three fall past it while the others land, which keeps boxes moving in the broadphase. At z = 6
  // they stay clear of the rays at z = 0.
  for (int i = 0; i < 6; ++i) level.AddCrate("Crate" + std::to_string(i), glm::vec3(-4.0f + 1.5f * i, 3.0f, 6.0f));
  level.world.Build(level.scene);
  int floorHits = 0;
  for (int frame = 0; frame < 240; ++frame) {
    level.Frames(1);
    // The ramp's top face is two triangles whose shared diagonal runs through x = 3 on the seam.
    // One ray on each side of it tests both triangles.
    for (const float x : {2.9f, 3.1f}) {
      const PhysicsWorld::RayHit hit = level.world.Raycast(glm::vec3(x, 0.8f, 0.0f), glm::vec3(0, -1, 0), 1.3f, NullEntity);
      ASSERT_TRUE(hit.hit);
      ASSERT_NE(hit.entity, ramp) << "frame " << frame << ": the ramp, met at 20 degrees, won the tie";
      EXPECT_EQ(hit.entity, floor);
      EXPECT_NEAR(hit.point.y, 0.0f, 1e-3f);
      // The ramp's normal has y = cos(20) = 0.94, so this check tells the two surfaces apart as
      // well as the entity does.
      EXPECT_NEAR(hit.normal.y, 1.0f, 1e-4f);
      floorHits += hit.entity == floor;
    }
  }
  // 240 frames with two rays each.
  EXPECT_EQ(floorHits, 480);
  // Just up the ramp it is the ramp, nearer by far more than any tie.
  const PhysicsWorld::RayHit up = level.world.Raycast(glm::vec3(3.0f, 0.8f, -0.1f), glm::vec3(0, -1, 0), 1.3f, NullEntity);
  ASSERT_TRUE(up.hit);
  EXPECT_EQ(up.entity, ramp);
  // At z = -0.1 the ramp stands 0.1 * tan(20) = 0.036 m above the floor, so plain distance decides
  // here and the tie rule must not step in.
  EXPECT_NEAR(up.point.y, 0.1f * std::tan(glm::radians(20.0f)), 1e-3f);
  EXPECT_NEAR(up.normal.z, std::sin(glm::radians(20.0f)), 1e-3f);
}

// The player entity has no PhysicsBody, so calls that name it can only work by being passed on to
// the character that CreateCharacter tied to it.
TEST(PhysicsQueriesTest, ThePlayersVelocityAndImpulseGoToTheCharacter) {
  PhysicsLevel level;
  level.AddFloor();
  const Entity player = level.scene.CreateEntity("Player", Transform{});
  level.world.Build(level.scene);
  level.world.CreateCharacter(glm::vec3(0.0f, 0.02f, 0.0f), player);
  // Half a second lets the character settle from its 0.02 m start height before its speed is
  // measured.
  level.Frames(30);

  level.world.AddImpulse(player, glm::vec3(80.0f, 0.0f, 0.0f));
  level.Frames(1);
  EXPECT_NEAR(level.world.GetVelocity(player).x, 1.0f, 1e-3f) << "80 N s on 80 kg";

  level.world.SetVelocity(player, glm::vec3(0.0f, 0.0f, 3.0f));
  level.Frames(1);
  // The x of 1 m/s left by the impulse must be gone: SetVelocity replaces the velocity and doesn't
  // add to it.
  const glm::vec3 v = level.world.GetVelocity(player);
  EXPECT_NEAR(v.x, 0.0f, 1e-4f);
  EXPECT_NEAR(v.z, 3.0f, 1e-3f);
  EXPECT_EQ(level.world.GetSpin(player), glm::vec3(0.0f));
  EXPECT_FALSE(level.world.HasBody(player));
}

// Every call that takes a vector or a number gets a bad one. One NaN let into the simulation would
// spread through later steps, so the final checks are on where things come to rest.
TEST(PhysicsQueriesTest, NonFiniteValuesAreIgnoredAndTheWorldStaysFinite) {
  PhysicsLevel level;
  level.AddFloor();
  const Entity crate = level.AddCrate("Crate", glm::vec3(0.0f, 2.0f, 0.0f), 5.0f);
  const Entity player = level.scene.CreateEntity("Player", Transform{});
  level.world.Build(level.scene);
  level.world.CreateCharacter(glm::vec3(4.0f, 0.02f, 0.0f), player);
  // Only one component is bad in each, and a different one, so a check of x alone would miss the
  // infinity in y.
  const glm::vec3 nan(kNaN, 0.0f, 0.0f), inf(0.0f, kInf, 0.0f);
  for (const glm::vec3 bad : {nan, inf}) {
    level.world.SetVelocity(crate, bad);
    level.world.AddImpulse(crate, bad);
    level.world.SetSpin(crate, bad);
    // The position and the rotation are spoilt in separate calls, as either one must be enough to
    // have the whole transform ignored.
    level.world.SetBodyTransform(crate, bad, glm::quat(1, 0, 0, 0));
    level.world.SetBodyTransform(crate, glm::vec3(0, 2, 0), glm::quat(kNaN, 0, 0, 0));
    level.world.SetVelocity(player, bad);
    level.world.AddImpulse(player, bad);
    level.world.SetCharacterVelocity(bad);
    level.world.AddCharacterVelocity(bad);
    level.world.TeleportCharacter(bad);
    level.world.AttachGrapple(bad, 10.0f, NullEntity);
    level.world.SetGrappleLength(kNaN);
    level.world.SetGrappleReel(kInf);
    // The input is read on each step, so the bad wish stays in force for all ten frames and not
    // just for one call.
    level.input.desiredVelocity = bad;
    level.Frames(10);
  }
  // Without this the infinity from the last pass would still be fed in during the settling frames.
  level.input.desiredVelocity = glm::vec3(0.0f);
  // With the 20 frames above this makes 80, or 1.33 s. The crate's 1.5 m fall takes about 0.55 s,
  // so it has time to come to rest.
  level.Frames(60);
  EXPECT_TRUE(Finite(level.Position(crate)));
  EXPECT_NEAR(level.Position(crate).y, 0.5f, 0.05f) << "the crate fell and rests on the floor";
  EXPECT_TRUE(Finite(level.world.CharacterPosition()));
  EXPECT_NEAR(level.world.CharacterPosition().x, 4.0f, 1e-3f);
  EXPECT_FALSE(level.world.IsGrappling());
}

TEST(PhysicsQueriesTest, GrabbingTakesOnlyDynamicBodiesInTheSimulation) {
  PhysicsLevel level;
  level.AddFloor();
  const Entity crate = level.AddCrate("Crate", glm::vec3(0.0f, 0.5f, 0.0f));
  const Entity platform = level.Add("Platform", glm::vec3(3.0f, 1.0f, 0.0f), BodyKind::Kinematic, ColliderShape::Box,
                                    CubeGeometry(0.5f));
  const Entity disabled = level.AddCrate("Disabled", glm::vec3(-3.0f, 0.5f, 0.0f));
  level.world.Build(level.scene);
  // This has to come after Build, since there is no body to take out of the simulation before it.
  level.world.SetBodyEnabled(disabled, false);
  // The refusals are tried while nothing is held, so each one is down to the body itself:
  // kinematic, disabled, then static.
  EXPECT_FALSE(level.world.Grab(platform));
  EXPECT_FALSE(level.world.Grab(disabled));
  EXPECT_FALSE(level.world.Grab(level.scene.FindByName("Floor")));
  EXPECT_TRUE(level.world.Grab(crate));
  EXPECT_EQ(level.world.HeldEntity(), crate);
  level.world.Drop(glm::vec3(0.0f, 4.0f, 0.0f));
  EXPECT_EQ(level.world.HeldEntity(), NullEntity);
  // No frame runs between Drop and this check. A single step of gravity would take about 0.16 m/s
  // off and fail the tolerance.
  EXPECT_NEAR(level.world.GetVelocity(crate).y, 4.0f, 1e-4f);
}

TEST(PhysicsQueriesTest, ATeleportedCrateStopsDeadAKinematicPlatformKeepsItsMotion) {
  PhysicsLevel level;
  const Entity crate = level.AddCrate("Crate", glm::vec3(0.0f, 10.0f, 0.0f));
  const Entity platform = level.Add("Platform", glm::vec3(5.0f, 0.0f, 0.0f), BodyKind::Kinematic, ColliderShape::Box,
                                    CubeGeometry(0.5f));
  level.world.Build(level.scene);
  level.Frames(30);
  // Half a second of falling gives about -4.9 m/s, which makes sure there is a speed for the
  // teleport to cancel.
  ASSERT_LT(level.world.GetVelocity(crate).y, -3.0f);
  // This is written straight to Bullet's body, and no step runs before it is read back, so only
  // SetBodyTransform could change it.
  level.Body(platform)->setLinearVelocity(btVector3(1, 0, 0));
  level.world.SetBodyTransform(crate, glm::vec3(2.0f, 20.0f, 0.0f), glm::quat(1, 0, 0, 0));
  level.world.SetBodyTransform(platform, glm::vec3(5.0f, 1.0f, 0.0f), glm::quat(1, 0, 0, 0));
  EXPECT_EQ(level.world.GetVelocity(crate), glm::vec3(0.0f));
  EXPECT_EQ(level.world.GetVelocity(platform), glm::vec3(1.0f, 0.0f, 0.0f));
  glm::vec3 lo, hi;
  // The bounds are read before the next step, so the teleport must move the body at once.
  ASSERT_TRUE(level.world.GetBounds(crate, lo, hi));
  EXPECT_NEAR((lo.y + hi.y) * 0.5f, 20.0f, 1e-4f);
  level.Frames(1);
  EXPECT_NEAR(level.Position(crate).x, 2.0f, 1e-4f);
  // One frame of gravity drops the crate by only about 0.003 m. A blend with the old place, near y
  // = 8.8, would show as a much lower value.
  EXPECT_GT(level.Position(crate).y, 19.9f) << "no interpolation from the old place";
}

TEST(PhysicsQueriesTest, BoundsOfARotatedBoxAreItsWorldBox) {
  PhysicsLevel level;
  Transform t;
  t.position = glm::vec3(1.0f, 2.0f, 3.0f);
  t.rotation = glm::angleAxis(glm::radians(45.0f), glm::vec3(0, 1, 0));
  const Entity box = level.scene.CreateEntity("Box", t);
  PhysicsBody body;
  body.kind = static_cast<uint32_t>(BodyKind::Static);
  body.shape = static_cast<uint32_t>(ColliderShape::Box);
  level.scene.registry.Emplace<PhysicsBody>(box, body);
  level.scene.registry.Emplace<ColliderGeometry>(box, BoxGeometry(glm::vec3(-1.0f, -0.5f, -0.25f), glm::vec3(1.0f, 0.5f, 0.25f)));
  level.world.Build(level.scene);
  // The starting value 7 is a marker: it shows whether a failed GetBounds wrote to its outputs.
  glm::vec3 lo(7.0f), hi(7.0f);
  EXPECT_FALSE(level.world.GetBounds(NullEntity, lo, hi));
  EXPECT_EQ(lo, glm::vec3(7.0f)) << "untouched without a body";
  ASSERT_TRUE(level.world.GetBounds(box, lo, hi));
  // Half extents 1 and 0.25 both project onto world X by cos(45), giving 1.25 * 0.707 = 0.884. The
  // turn is about Y, so the half height stays at 0.5.
  const float e = (1.0f + 0.25f) * std::sqrt(0.5f);  // a 2 x 0.5 footprint turned 45 degrees
  EXPECT_NEAR(hi.x - 1.0f, e, 2e-3f);
  EXPECT_NEAR(1.0f - lo.x, e, 2e-3f);
  EXPECT_NEAR(hi.z - 3.0f, e, 2e-3f);
  EXPECT_NEAR(hi.y - 2.0f, 0.5f, 2e-3f);
}

TEST(PhysicsQueriesTest, Lock2DCutsTheLockedVelocitiesAndSpinsAtOnce) {
  struct Case {
    Lock2D mode;
    glm::vec3 velocity, spin;  // what remains of (1, 2, 3) and (1, 1, 1)
  };
  // Fixed and Plane stop movement along Z, Top and TopFixed along Y. Plane and Top still let the
  // body spin about the axis they lock, and the two fixed modes allow no spin.
  const Case cases[] = {{Lock2D::Fixed, {1, 2, 0}, {0, 0, 0}},
                        {Lock2D::Plane, {1, 2, 0}, {0, 0, 1}},
                        {Lock2D::Top, {1, 0, 3}, {0, 1, 0}},
                        {Lock2D::TopFixed, {1, 0, 3}, {0, 0, 0}},
                        {Lock2D::None, {1, 2, 3}, {1, 1, 1}}};
  for (const Case& c : cases) {
    // A new level for each mode keeps one lock from leaking into the next case.
    PhysicsLevel level;
    const Entity crate = level.AddCrate("Crate", glm::vec3(0.0f, 10.0f, 0.0f), 3.0f);
    level.world.Build(level.scene);
    level.world.SetVelocity(crate, glm::vec3(1, 2, 3));
    level.world.SetSpin(crate, glm::vec3(1, 1, 1));
    // The lock comes after the velocities, and they are read before any step, so SetLock2D itself
    // must do the cutting.
    level.world.SetLock2D(level.scene, crate, c.mode);
    EXPECT_EQ(level.world.GetVelocity(crate), c.velocity) << int(c.mode);
    EXPECT_EQ(level.world.GetSpin(crate), c.spin) << int(c.mode);
    EXPECT_EQ(level.scene.registry.Get<PhysicsBody>(crate).plane_lock, static_cast<uint8_t>(c.mode));
    // Locking must leave the mass alone, so the inverse mass still answers to the 3 kg given
    // above.
    EXPECT_NEAR(1.0f / level.Body(crate)->getInvMass(), 3.0f, 1e-4f);
    // Pushed sideways and spun, a locked body stays in its plane.
    level.Body(crate)->applyImpulse(btVector3(0, 0, 5), btVector3(0.3f, 0.3f, 0));
    // Unlocked, 5 N s on 3 kg is 1.67 m/s, a drift of 0.28 m along Z over these ten frames. The
    // push is off centre, so it also tries to turn the body about X and Y.
    level.Frames(10);
    if (c.mode == Lock2D::Fixed || c.mode == Lock2D::Plane) EXPECT_NEAR(level.Position(crate).z, 0.0f, 1e-5f);
    if (c.mode == Lock2D::Fixed) EXPECT_EQ(level.world.GetSpin(crate), glm::vec3(0.0f));
  }
}

TEST(PhysicsQueriesTest, MakeKinematicFollowsTheEntityAndRestoreDynamicFallsAgain) {
  PhysicsLevel level;
  const Entity crate = level.AddCrate("Crate", glm::vec3(0.0f, 10.0f, 0.0f), 2.0f);
  const Entity platform = level.Add("Platform", glm::vec3(5.0f, 0.0f, 0.0f), BodyKind::Kinematic, ColliderShape::Box,
                                    CubeGeometry(0.5f));
  level.world.Build(level.scene);
  // The crate is held first so that MakeKinematic has a grab to release.
  ASSERT_TRUE(level.world.Grab(crate));
  level.world.MakeKinematic(crate);
  EXPECT_FALSE(level.world.IsDynamic(crate));
  EXPECT_EQ(level.world.HeldEntity(), NullEntity);
  level.scene.registry.Get<Transform>(crate).position = glm::vec3(1.0f, 10.0f, 0.0f);  // the remote peer's pose
  level.Frames(30);
  glm::vec3 lo, hi;
  ASSERT_TRUE(level.world.GetBounds(crate, lo, hi));
  EXPECT_NEAR((lo.x + hi.x) * 0.5f, 1.0f, 1e-3f);
  // A dynamic body would have dropped about 1.2 m in these 30 frames.
  EXPECT_NEAR((lo.y + hi.y) * 0.5f, 10.0f, 1e-3f) << "a kinematic body does not fall";

  level.world.RestoreDynamic(crate);
  // RestoreDynamic only undoes MakeKinematic, so calling it on a body the level made kinematic has
  // no effect.
  level.world.RestoreDynamic(platform);  // the level made it kinematic: stays so
  EXPECT_TRUE(level.world.IsDynamic(crate));
  EXPECT_FALSE(level.world.IsDynamic(platform));
  level.Frames(30);
  EXPECT_LT(level.Position(crate).y, 9.0f);
  // The inverse mass of a body that can't be pushed is zero, so this also shows that the 2 kg came
  // back with the switch.
  EXPECT_NEAR(1.0f / level.Body(crate)->getInvMass(), 2.0f, 1e-4f);
}

}  // namespace
}  // namespace qs::test
