// The Entity body members over a real physics world: velocity, spin and impulses in the script
// frame, lock modes, taking a body out of the simulation and back, buoyancy factors, break
// requests, shape-key weights, and numbers that are not finite kept out of the world.
#include "script_physics_fixture.h"

#include "anim/AnimComponents.h"
#include "render/RenderComponents.h"

#include <cmath>
#include <limits>
#include <vector>

namespace qs::test {
namespace {

using Lines = std::vector<std::string>;

// Each test starts from the same scene: a floor, a dynamic crate already at rest and a static
// wall. Scripts find them by name, while the C++ side uses the stored handles to read the world
// directly and check what the script did.
class BodyMembers : public PhysicsScriptTest {
 protected:
  void SetUp() override {
    AddFloor();
    // At 50 kg the numbers in the tests divide cleanly: an impulse of 100 changes the velocity by
    // 100 / 50 = 2.
    crate = AddBody("Crate", glm::vec3(0, 0.5f, 0), BodyKind::Dynamic, 50.0f);
    wall = AddBody("Wall", glm::vec3(5, 0.5f, 0), BodyKind::Static);
    Build();
    Steps(30);  // settled on the floor
  }
  Entity crate = NullEntity, wall = NullEntity;
};

TEST_F(BodyMembers, VelocitySpinAndImpulsesCrossInTheScriptFrame) {
  // Adding 0.0 before formatting turns a negative zero into plain zero. Flipping an axis sign can
  // produce one, and it would otherwise print as -0.00 and fail the comparison.
  Run(R"(
local crate, wall = find('Crate'), find('Wall')
local function v(p) return string.format('(%.2f %.2f %.2f)', p.x + 0.0, p.y + 0.0, p.z + 0.0) end
crate.velocity = vec3(0, 0, 0)
crate:impulse(0, 0, 100)
print('impulse', v(crate.velocity))
crate:impulse(vec3(0, 0, 10))
print('vector', v(crate.velocity))
crate:impulse('50', 0, 0)
print('string', v(crate.velocity))
crate.velocity = vec3(0, 0, 5)
print('set', v(crate.velocity))
crate.spin = vec3(0, 0, 90)
print('spin', v(crate.spin))
wall:impulse(0, 0, 100)
wall.velocity = vec3(1, 2, 3)
print('static', v(wall.velocity), v(wall.spin))
crate:push(vec3(0, 50, 0), vec3(1, 2, 3))
print('push', v(crate.velocity))
)");
  // The second line still reads 2.00 because impulse takes three numbers, so a vec3 adds nothing.
  // The string '50' is converted and adds 50 / 50 = 1 on x. A static wall keeps zero velocity
  // whatever it is given. The push of 50 along script y adds 1 and leaves the 5 on z alone.
  EXPECT_EQ(Printed(), (Lines{"impulse  (0.00 0.00 2.00)", "vector  (0.00 0.00 2.00)", "string  (1.00 0.00 2.00)",
                              "set  (0.00 0.00 5.00)", "spin  (0.00 0.00 90.00)", "static  (0.00 0.00 0.00)  (0.00 0.00 0.00)",
                              "push  (0.00 1.00 5.00)"}))
      << FirstError();
  // Script z is engine y; script y is engine -z; spin about script up is about engine y, in rad/s.
  const glm::vec3 engine = world.GetVelocity(crate);
  EXPECT_NEAR(engine.y, 5.0f, 1e-4f);
  EXPECT_NEAR(engine.z, -1.0f, 1e-4f);
  // Read after the push, so this also shows that its second vector did not alter the spin about
  // the up axis. 90 degrees per second is about 1.5708 rad/s.
  EXPECT_NEAR(world.GetSpin(crate).y, 90.0f * 0.017453292f, 1e-4f);
}

TEST_F(BodyMembers, NumbersThatAreNotFiniteLeaveTheBodyAsItWasAndWarnOncePerMember) {
  Run(R"(
local crate = find('Crate')
crate.velocity = vec3(1, 0, 0)
crate.spin = vec3(0, 0, 45)
local nan = 0 / 0
crate:impulse(nan, 0, 0)
crate:impulse(0, math.huge, 0)
crate.velocity = vec3(0, 0, nan)
crate.spin = vec3(-math.huge, 0, 0)
crate:push(vec3(nan, 0, 0))
crate:push(vec3(1, 0, 0), vec3(0, 0, math.huge))
crate:buoyancy(nan)
crate:buoyancy(2)
crate:buoyancy(1e39)
)");
  // Bad numbers are warnings, not script errors, so the script runs on to its last line.
  EXPECT_TRUE(Errors().empty()) << FirstError();
  EXPECT_NEAR(world.GetVelocity(crate).x, 1.0f, 1e-4f);
  // With x at 1, a total length of 1 leaves no room for motion on the other two axes.
  EXPECT_NEAR(glm::length(world.GetVelocity(crate)), 1.0f, 1e-4f);
  EXPECT_NEAR(world.GetSpin(crate).y, 45.0f * 0.017453292f, 1e-4f);
  // 1e39 is finite as a Lua double but above the largest float, about 3.4e38, so it is refused
  // like an infinity and the 2 set just before stays.
  EXPECT_EQ(world.buoyancy.at(crate), 2.0f) << "1e39 is no finite float either";
  // Impulse, push and buoyancy each get two bad calls but give one line each, in the order in
  // which the members first met a bad value.
  EXPECT_EQ(Warnings(), (Lines{"Script impulse: ignored a value that is not a finite number",
                               "Script velocity: ignored a value that is not a finite number",
                               "Script spin: ignored a value that is not a finite number",
                               "Script push: ignored a value that is not a finite number",
                               "Script buoyancy: ignored a value that is not a finite number"}));
  // Stepping on brings out a bad value that the velocity checks above could miss, since it would
  // spread into the position once the world integrates it.
  Steps(5);
  const glm::vec3 p = scene.registry.Get<Transform>(crate).position;
  EXPECT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z));

  // A new level's bindings warn again.
  scripts.Stop();
  Run("find('Crate'):impulse(0 / 0, 0, 0)");
  // The five earlier warnings are still in the list, and the repeated impulse warning makes six.
  EXPECT_EQ(Warnings().size(), 6u);
}

TEST_F(BodyMembers, ThePlayersEntityMovesItsCharacterAtTheNextStep) {
  const Entity me = scene.CreateEntity("Player");
  context.player = me;
  world.CreateCharacter(glm::vec3(-3, 0.02f, 0), me);
  // The character starts slightly above the floor, so it needs these steps to land before
  // on_ground can read true.
  Steps(20);
  Run(R"(
print(tostring(player.on_ground), tostring(find('Crate').on_ground))
player.velocity = vec3(0, 3, 0)
local s = player.spin
print(s.x + 0.0, s.y + 0.0, s.z + 0.0)
)");
  // The velocity set by the script reaches the character during a step, so one has to run before
  // it is read back.
  Steps(1);
  // The crate rests on the floor too, yet reads false: on_ground answers for the player's
  // character, not for an ordinary body.
  EXPECT_EQ(Printed(), (Lines{"true  false", "0.0  0.0  0.0"})) << FirstError();
  const glm::vec3 v = world.CharacterVelocity();
  EXPECT_NEAR(v.z, -3.0f, 1e-3f) << "script y is engine -z";
  EXPECT_NEAR(v.x, 0.0f, 1e-3f);
}

TEST_F(BodyMembers, LockModesReadBackAndAMisspeltOneIsReportedAndUnlocks) {
  Transform t;
  const Entity bodiless = scene.CreateEntity("Bodiless", t);
  scene.registry.Emplace<PhysicsBody>(bodiless);  // a body component the world never made
  Run(R"(
local crate, bodiless, wall = find('Crate'), find('Bodiless'), find('Wall')
for _, mode in ipairs({'plane', 'fixed', 'top', 'top_fixed', 'off'}) do
  crate.lock_2d = mode
  print(mode, tostring(crate.lock_2d))
end
crate.lock_2d = true
print('true', tostring(crate.lock_2d))
crate.lock_2d = 'top'
crate.lock_2d = 3
print('number', tostring(crate.lock_2d))
crate.lock_2d = 'Plane'
print('Plane', tostring(crate.lock_2d))
bodiless.lock_2d = 'fixed'
print('bodiless', tostring(bodiless.lock_2d))
print('player', tostring(player.lock_2d))
)");
  // True is shorthand for 'plane', and 'off' reads back as false. The number 3 clears the 'top'
  // set just before it. The bodiless entity still reads back 'fixed', so the mode does not depend
  // on a body in the world.
  EXPECT_EQ(Printed(), (Lines{"plane  plane", "fixed  fixed", "top  top", "top_fixed  top_fixed", "off  false",
                              "true  plane", "number  false", "Plane  false", "bodiless  fixed", "player  false"}));
  // Only the misspelt string is reported, as names are case-sensitive; the number unlocks
  // silently.
  EXPECT_EQ(Errors(), (Lines{"Script lock_2d: use \"plane\", \"fixed\", \"top\", \"top_fixed\" or false, not \"Plane\""}));
}

TEST_F(BodyMembers, ATopLockClearsTheMotionOffTheGroundPlane) {
  Run(R"(
local crate = find('Crate')
crate.velocity = vec3(1, 2, 3)
crate.lock_2d = 'top'
)");
  // The script velocity (1, 2, 3) is (1, 3, -2) in the engine, and the lock removes only the
  // engine y part.
  const glm::vec3 v = world.GetVelocity(crate);
  EXPECT_NEAR(v.y, 0.0f, 1e-4f) << "script z, which the mode forbids, is cleared";
  EXPECT_NEAR(v.x, 1.0f, 1e-4f);
  EXPECT_NEAR(v.z, -2.0f, 1e-4f);
}

TEST_F(BodyMembers, SetPhysicsTakesABodyOutAndPutsItBackByTruthiness) {
  const Entity box = AddBody("Box", glm::vec3(0, 10, 5), BodyKind::Dynamic);
  // The box is added after Build, so its body has to be made by hand.
  ASSERT_TRUE(world.AddEntity(scene, box));
  auto height = [&] { return scene.registry.Get<Transform>(box).position.y; };
  // A missing argument is nil, which Lua counts as false, so this call takes the body out.
  Run("find('Box'):set_physics()");
  Steps(30);
  EXPECT_NEAR(height(), 10.0f, 1e-3f) << "out of the simulation, it does not fall";
  for (const char* on : {"1", "'yes'"}) {
    scripts.Stop();
    // Taking the body out first means the second call must really put it back for the box to fall.
    Run(std::string("local b = find('Box') b:set_physics(false) b:set_physics(") + on + ")");
    const float before = height();
    Steps(20);
    EXPECT_LT(height(), before - 0.1f) << on << " puts it back, falling";
  }
}

TEST_F(BodyMembers, BreakApartQueuesARequestAndReadsItsArgumentsByPlace) {
  Transform t;
  t.position = glm::vec3(2, 1, -3);
  const Entity vase = scene.CreateEntity("Vase", t);
  scene.registry.Emplace<Breakable>(vase);
  scene.UpdateWorldTransforms();
  Run(R"(
local vase, crate = find('Vase'), find('Crate')
print(tostring(vase:break_apart(300)), tostring(vase:break_apart(nil, 500)),
      tostring(vase:break_apart(vec3(1, 2, 3), 7)), tostring(crate:break_apart()), tostring(vase.broken))
print(tostring(vase:break_apart(vec3(0 / 0, 0, 0))), tostring(vase:break_apart(nil, math.huge)))
)");
  // The crate has no Breakable, so it gets false. The vase's broken still reads false after three
  // accepted calls, because they only queue requests.
  EXPECT_EQ(Printed(), (Lines{"true  true  true  false  false", "false  false"})) << FirstError();
  const std::vector<BreakRequest>& r = context.break_requests;
  // The two calls with numbers that are not finite returned false and queued nothing. The assert
  // also guards the indexing below.
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0].entity, vase);
  EXPECT_EQ(r[0].point, glm::vec3(2, 1, -3)) << "300 stands in the point's place: no point, the object's position";
  // With no force given in the second place, the default of 200 is used.
  EXPECT_EQ(r[0].force, 200.0f);
  EXPECT_EQ(r[1].force, 500.0f);
  // The script point (1, 2, 3) becomes (1, 3, -2) in the engine frame.
  EXPECT_EQ(r[2].point, glm::vec3(1, 3, -2));
  EXPECT_EQ(r[2].force, 7.0f);
}

TEST_F(BodyMembers, ShapeKeysByIndexAndByName) {
  Transform t;
  const Entity face = scene.CreateEntity("Face", t);
  MorphWeights& w = scene.registry.Emplace<MorphWeights>(face);
  w.weights = {0.1f, 0.2f, 0.3f};
  // The name 'smile' appears twice on purpose, to pin down which entry a name reaches.
  w.names = {"smile", "blink", "smile"};
  Run(R"(
local face, crate = find('Face'), find('Crate')
local function r(x) return string.format('%.2f', x) end
print(tostring(face:set_shape(2, 0.5)), r(face:get_shape(2)), r(face:get_shape('blink')))
print(tostring(face:set_shape(2)), r(face:get_shape(2)))
print(tostring(face:set_shape(4, 1)), tostring(face:set_shape(2.0, 1)), tostring(face:set_shape(0, 1)),
      r(face:get_shape(2.0)), r(face:get_shape('frown')))
print(tostring(face:set_shape('smile', 0.9)), r(face:get_shape('smile')), r(face:get_shape(3)))
print(tostring(crate:set_shape(1, 1)), r(crate:get_shape(1)))
)");
  // Indices start at 1. Leaving out the value drops the override, so key 2 returns to its own
  // 0.20. Index 4, index 0 and the float 2.0 are all refused, and an unknown name reads 0. Setting
  // 'smile' writes the third key, while reading 'smile' gives the first, still 0.10.
  EXPECT_EQ(Printed(), (Lines{"true  0.50  0.50", "true  0.20", "false  false  false  0.00  0.00",
                              "true  0.10  0.90", "false  0.00"}))
      << FirstError();
  ASSERT_EQ(w.overrides.size(), 3u);
  // NaN marks a key without an override: the first was never set and the second was cleared.
  EXPECT_TRUE(std::isnan(w.overrides[0]) && std::isnan(w.overrides[1]));
}

TEST_F(BodyMembers, AFluidReadsItsStatisticsInTheScriptFrame) {
  Transform t;
  const Entity water = scene.CreateEntity("Water", t);
  scene.registry.Emplace<ParticleEmitter>(scene.CreateEntity("Sparks", t));
  // This reference is taken after the other emitter is added, so no later insertion can disturb it
  // while the test fills in the statistics.
  ParticleEmitter& p = scene.registry.Emplace<ParticleEmitter>(water);
  p.fluid = true;
  Run(R"(
local function v(p) return string.format('(%g %g %g)', p.x + 0.0, p.y + 0.0, p.z + 0.0) end
local f = find('Water').fluid
print(f.particles, v(f.min), v(f.max), tostring(find('Sparks').fluid), tostring(find('Crate').fluid))
)");
  FluidStats& s = p.fluid_stats;
  s.valid = true;
  s.counted = 40;
  s.minimum = glm::vec3(1, 2, 3);
  s.maximum = glm::vec3(4, 5, 6);
  s.touching = 7;
  p.fluid_colliders.resize(2);
  scripts.Stop();
  Run(R"(
local function v(p) return string.format('(%g %g %g)', p.x + 0.0, p.y + 0.0, p.z + 0.0) end
local f = find('Water').fluid
print(f.particles, v(f.min), v(f.max), f.touching, f.colliders)
)");
  // Script y is engine -z, so the ends of that axis swap: engine z from 3 to 6 becomes script y
  // from -6 to -3. Fluid is nil for an emitter that is not a fluid and for an entity with no
  // emitter.
  EXPECT_EQ(Printed(), (Lines{"0  (0 0 0)  (0 0 0)  nil  nil", "40  (1 -6 2)  (4 -3 5)  7  2"})) << FirstError();
}

}  // namespace
}  // namespace qs::test
