// Teleporters on a small physics level driven by hand-made sensor events: who is moved and when
// (arrivals stay put, cooldowns wait, a pad switched on takes who stands in it), where and how
// bodies land, the player's turn and the seat, and level changes that move nothing.
#include <gtest/gtest.h>

#include <glm/glm.hpp>

#include "anim/AnimComponents.h"
#include "anim/Teleporters.h"
#include "app/core/Camera.h"
#include "app/core/GameContext.h"
#include "physics/physics_fixture.h"
#include "support/LogCapture.h"

namespace qs {
namespace {

using test::BoxGeometry;

// A yaw (degrees, atan2(z, x)) as the rotation that turns -Z onto that heading.
glm::quat Facing(float yaw) { return glm::angleAxis(glm::radians(-(yaw + 90.0f)), glm::vec3(0, 1, 0)); }

// Pads, markers and crates go in first, Start then builds the world from them, and Player comes
// after Start. No sensor runs here: a test passes enter and leave events to Update itself and sets
// context.game_time by hand, so each wait is exact.
struct TeleportLevel {
  test::PhysicsLevel level;
  Camera camera;
  GameContext context;
  Teleporters teleporters;

  // The context holds plain pointers into this same struct, so a copied or moved TeleportLevel
  // would still point at the old one's scene, world and camera.
  TeleportLevel() {
    level.AddFloor();
    context.scene = &level.scene;
    context.physics = &level.world;
    context.camera = &camera;
  }
  Scene& scene() { return level.scene; }
  // A 2 x 2 x 2 pad standing on the floor.
  Entity Pad(const std::string& name, glm::vec3 at, Teleporter t) {
    // The box reaches 1 m each way from its entity, so lifting the entity by 1 puts the pad's
    // bottom at `at.y`: a pad at height 0 fills 0 to 2.
    const Entity e = level.Add(name, at + glm::vec3(0, 1, 0), BodyKind::Trigger, ColliderShape::Box,
                               BoxGeometry(glm::vec3(-1), glm::vec3(1)));
    scene().registry.Emplace<Teleporter>(e, std::move(t));
    return e;
  }
  // A bare named entity for a pad to target, with no body of its own. Yaw 0 faces +X and yaw 90
  // faces +Z.
  Entity Marker(const std::string& name, glm::vec3 at, float yaw) {
    Transform t;
    t.position = at;
    t.rotation = Facing(yaw);
    return scene().CreateEntity(name, t);
  }
  // Call it once everything a pad may touch or target exists. The world matrices are worked out
  // before the teleporters get the context, and At reads those same matrices.
  void Start() {
    level.world.Build(scene());
    scene().UpdateWorldTransforms();
    teleporters.Reset(context);
  }
  // The player with its character standing there; after Start, which builds the world.
  Entity Player(glm::vec3 feet) {
    const Entity player = scene().CreateEntity("Player");
    context.player = player;
    level.world.CreateCharacter(feet, player);
    return player;
  }
  // The last field tells entering (true) from leaving (false); one call is one update holding one
  // event.
  void Enter(Entity pad, Entity other) { teleporters.Update({{pad, other, true}}); }
  glm::vec3 At(Entity e) { return glm::vec3(scene().WorldMatrix(e)[3]); }
};

// The cooldown is in seconds and is how long a moved entity stays busy before it may be moved
// again.
Teleporter To(const std::string& target, float cooldown = 0.5f) {
  Teleporter t;
  t.target = target;
  t.cooldown = cooldown;
  return t;
}

TEST(TeleportersTest, AnArrivalDoesNotBounceBackUntilTheArrivalPadsGraceHasPassed) {
  TeleportLevel t;
  const Entity a = t.Pad("PadA", {0, 0, 0}, To("PadB"));
  const Entity b = t.Pad("PadB", {10, 0, 0}, To("PadA", 0.5f));
  const Entity crate = t.level.AddCrate("Crate", {0, 1, 0});
  t.Start();

  t.Enter(a, crate);
  EXPECT_NEAR(t.At(crate).x, 10.0f, 1e-4f);
  // Moves within the level are recorded here as well as level changes. Taking the records empties
  // the list, so the later checks see only what happened since.
  std::vector<TeleportEvent> made = t.teleporters.TakeLevelChanges();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].entity, crate);
  EXPECT_EQ(made[0].teleporter, a);
  EXPECT_EQ(made[0].destination, b);

  // Landing in B stays put, however long it waits there.
  t.context.game_time = 0.2f;
  // 0.2 s is inside the grace of 1 s plus B's 0.5 s, so this entry counts as the arrival and does
  // not arm the pad.
  t.Enter(b, crate);
  t.context.game_time = 3.0f;
  // At 3 s the grace is long over. An update without events would move the crate now if the
  // arrival had only been delayed instead of dropped.
  t.teleporters.Update({});
  EXPECT_NEAR(t.At(crate).x, 10.0f, 1e-4f);
  EXPECT_TRUE(t.teleporters.TakeLevelChanges().empty());

  // Only the arrival is spared: leaving and coming back in goes back.
  t.teleporters.Update({{b, crate, false}, {b, crate, true}});
  EXPECT_NEAR(t.At(crate).x, 0.0f, 1e-4f);
  EXPECT_EQ(t.teleporters.TakeLevelChanges().size(), 1u);
}

TEST(TeleportersTest, AnArrivalAfterTheGraceIsArmedAgain) {
  TeleportLevel t;
  const Entity a = t.Pad("PadA", {0, 0, 0}, To("PadB"));
  const Entity b = t.Pad("PadB", {10, 0, 0}, To("PadA", 0.5f));
  const Entity crate = t.level.AddCrate("Crate", {0, 1, 0});
  t.Start();
  t.Enter(a, crate);
  t.context.game_time = 1.6f;  // more than 1 s + B's 0.5 s since the jump
  // The same entry as in the bounce case, only later: 1.6 s is past the 1.5 s limit, so B treats
  // the crate as a newcomer and sends it back to x = 0.
  t.Enter(b, crate);
  EXPECT_NEAR(t.At(crate).x, 0.0f, 1e-4f);
}

TEST(TeleportersTest, APadSwitchedOnUnderAStandingPlayerTakesHimAtItsNextUpdate) {
  TeleportLevel t;
  Teleporter off = To("Exit");
  off.enabled = false;
  const Entity pad = t.Pad("Pad", {0, 0, 0}, off);
  t.Marker("Exit", {20, 0, 5}, 0.0f);
  t.Start();
  const Entity player = t.Player(glm::vec3(0, 0, 0));

  // This is the only entry event the pad gets. The pad must remember who is inside even while it
  // is off, because switching it on brings no new event.
  t.Enter(pad, player);
  EXPECT_TRUE(t.teleporters.TakeLevelChanges().empty()) << "a switched-off pad takes nobody";
  t.scene().registry.Get<Teleporter>(pad).enabled = true;
  // No events are passed, so the move can only come from the remembered entry.
  t.teleporters.Update({});
  const std::vector<TeleportEvent> made = t.teleporters.TakeLevelChanges();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].entity, player);
  // The character's position is read after one stepped frame, while the record above is there as
  // soon as Update returns.
  t.level.Frames(1);
  EXPECT_NEAR(t.level.world.CharacterPosition().x, 20.0f, 0.05f);
  EXPECT_NEAR(t.level.world.CharacterPosition().z, 5.0f, 0.05f);
}

TEST(TeleportersTest, ASecondTeleportWithinTheCooldownWaitsArmedUntilItHasPassed) {
  TeleportLevel t;
  // The 2 s belong to the pad that made the jump and bind the crate wherever it goes next, so
  // Second's own 0.5 s plays no part in the wait.
  const Entity first = t.Pad("First", {0, 0, 0}, To("Middle", 2.0f));
  const Entity second = t.Pad("Second", {10, 0, 0}, To("Far"));
  // The marker stands inside Second, but the crate was sent to the marker and not to that pad. The
  // entry at 1 s is therefore no spared arrival, though it comes before 1.5 s.
  t.Marker("Middle", {10, 0, 0}, 0.0f);
  t.Marker("Far", {0, 0, 15}, 0.0f);
  const Entity crate = t.level.AddCrate("Crate", {0, 1, 0});
  t.Start();
  t.Enter(first, crate);
  ASSERT_NEAR(t.At(crate).x, 10.0f, 1e-4f);
  t.context.game_time = 1.0f;
  t.Enter(second, crate);
  EXPECT_NEAR(t.At(crate).x, 10.0f, 1e-4f) << "busy for 2 s";
  t.context.game_time = 1.9f;
  // 1.9 s is just short of the 2 s and 2.1 s just past it. Neither update brings an event, so the
  // entry from 1 s has to stay armed in between.
  t.teleporters.Update({});
  EXPECT_NEAR(t.At(crate).x, 10.0f, 1e-4f);
  t.context.game_time = 2.1f;
  t.teleporters.Update({});
  EXPECT_NEAR(t.At(crate).z, 15.0f, 1e-4f) << "the waiting record went once the time had passed";
}

TEST(TeleportersTest, ACrateLandsTwoCentimetresAboveThePointTurnedToItsFacing) {
  // Both settings share the landing place and the turn of the crate; they differ only in what
  // becomes of its velocity and spin.
  for (bool keep : {true, false}) {
    TeleportLevel t;
    Teleporter pad = To("Exit");
    pad.keep_velocity = keep;
    const Entity p = t.Pad("Pad", {0, 0, 0}, pad);
    t.Marker("Exit", {5, 3, 5}, 90.0f);  // facing +Z
    const Entity crate = t.level.AddCrate("Crate", {0, 1, 0});
    t.Start();
    // The turn is measured from the direction of travel: +X is yaw 0 and the exit is yaw 90, so
    // everything turns by 90 degrees. The crate's own -Z is at yaw -90 and would have given a half
    // turn.
    t.level.SetVelocity(crate, {3, 0, 0});  // heading +X
    t.level.Body(crate)->setAngularVelocity(btVector3(0, 0, 2));
    t.Enter(p, crate);
    const glm::vec3 at = t.At(crate);
    glm::vec3 lo, hi;
    // The height is checked on the bounds because the 2 cm gap is kept under the body's lowest
    // point, not under its centre.
    ASSERT_TRUE(t.level.world.GetBounds(crate, lo, hi));
    EXPECT_NEAR(lo.y, 3.02f, 1e-4f) << "the bottom 2 cm above the point";
    EXPECT_NEAR(at.x, 5.0f, 1e-4f);
    EXPECT_NEAR(at.y, 3.5f, 0.06f);
    const glm::vec3 v = t.level.world.GetVelocity(crate);
    const glm::vec3 spin = t.level.world.GetSpin(crate);
    if (keep) {
      EXPECT_NEAR(v.x, 0.0f, 1e-4f);
      EXPECT_NEAR(v.z, 3.0f, 1e-4f) << "the velocity turns a quarter with the heading";
      // A quarter turn from +X to +Z takes +Z to -X, so a spin of 2 about +Z becomes 2 about -X.
      EXPECT_NEAR(spin.x, -2.0f, 1e-4f) << "and so does the spin";
      EXPECT_NEAR(spin.z, 0.0f, 1e-4f);
    } else {
      // Compared exactly: without keep_velocity both are set to zero, not merely turned or damped.
      EXPECT_EQ(v, glm::vec3(0.0f));
      EXPECT_EQ(spin, glm::vec3(0.0f));
    }
    // The crate itself turned a quarter: its +X now points along +Z.
    const glm::vec3 side = glm::vec3(t.scene().WorldMatrix(crate)[0]);
    EXPECT_NEAR(side.z, 1.0f, 1e-4f);
  }
}

TEST(TeleportersTest, ThePlayersCameraTurnsByTheWrappedDifferenceAndOnlyWithATargetYaw) {
  struct Case {
    float camera;
    bool has_yaw;
    float yaw;
    float turn;
  };
  // From 170 to -170 the plain difference is -340, which wraps to +20; from -90 to 180 it is 270,
  // which wraps to -90. Without a target yaw the turn is 0, whatever the yaw field holds.
  const Case cases[] = {{170.0f, true, -170.0f, 20.0f}, {-90.0f, true, 180.0f, -90.0f}, {30.0f, false, 0.0f, 0.0f}};
  for (const Case& c : cases) {
    TeleportLevel t;
    t.Start();
    const Entity player = t.Player(glm::vec3(0, 0, 0));
    t.camera.yaw = c.camera;
    TeleportTarget target;
    target.valid = true;
    target.position = {4, 0, 4};
    target.has_yaw = c.has_yaw;
    target.yaw = c.yaw;
    ASSERT_TRUE(t.teleporters.Teleport(player, target, NullEntity, false, 0.0f));
    // The turn is added to the camera's yaw and the sum is not wrapped: 170 + 20 gives 190, not
    // -170.
    EXPECT_NEAR(t.camera.yaw, c.camera + c.turn, 1e-3f) << c.camera << " to " << c.yaw;
    // The same turn is also left in the context's camera requests, so the two must agree.
    EXPECT_NEAR(t.context.camera_requests.yaw_request, c.turn, 1e-3f);
    EXPECT_TRUE(t.camera.cut);
    // The player's feet land exactly on the point, without the 2 cm gap a crate gets.
    EXPECT_EQ(t.scene().registry.Get<Transform>(player).position, glm::vec3(4, 0, 4));
  }
}

TEST(TeleportersTest, ThePlayerCarriesTheHeldObjectAlongTurned) {
  TeleportLevel t;
  const Entity crate = t.level.AddCrate("Crate", {1, 1, 0});
  t.Start();
  const Entity player = t.Player(glm::vec3(0, 0, 0));
  t.level.Frames(1);
  ASSERT_TRUE(t.level.world.Grab(crate));
  const glm::vec3 feet = t.level.world.CharacterPosition();
  // Measured just before the jump, as the frame and the grab may have shifted the crate or the
  // character from where they were placed.
  const glm::vec3 offset = t.At(crate) - feet;
  t.camera.yaw = 0.0f;
  TeleportTarget target;
  target.valid = true;
  target.position = {10, 0, 10};
  target.has_yaw = true;
  target.yaw = 90.0f;
  ASSERT_TRUE(t.teleporters.Teleport(player, target, NullEntity, false, 0.0f));
  // A quarter turn: what was 1 m along +X of the feet is now 1 m along +Z.
  const glm::vec3 at = t.At(crate);
  // Turning from yaw 0 to 90 takes an offset (x, y, z) to (-z, y, x), which is then added to the
  // target point.
  EXPECT_NEAR(at.x, 10.0f - offset.z, 1e-3f);
  EXPECT_NEAR(at.z, 10.0f + offset.x, 1e-3f);
  EXPECT_NEAR(at.y, offset.y, 1e-3f);
  ASSERT_EQ(t.teleporters.Cooldowns().count(crate), 1u);
  // The cooldown passed in is 0, yet the held crate is busy until 0.5 s. It gets an entry of its
  // own, so a pad at the landing place can't take it at once.
  EXPECT_NEAR(t.teleporters.Cooldowns().at(crate).busy_until, 0.5f, 1e-6f) << "at least half a second";
}

TEST(TeleportersTest, ASeatedPlayerTravelsByTheSeat) {
  TeleportLevel t;
  const Entity pad = t.Pad("Pad", {0, 0, 0}, To("Exit"));
  t.Marker("Exit", {0, 0, -30}, -90.0f);
  const Entity car = t.level.AddCrate("Car", {0, 1, 0});
  t.Start();
  // The player's character stands at z = 3, outside the pad, while the car is inside it. The event
  // still names the player, and the seat is what gets moved.
  const Entity player = t.Player(glm::vec3(0, 0, 3));
  t.context.player_switches.seat_entity = car;
  // Cleared first, so that finding it set afterwards proves this jump set it.
  t.camera.cut = false;
  t.Enter(pad, player);
  const std::vector<TeleportEvent> made = t.teleporters.TakeLevelChanges();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].entity, car) << "the record names the seat";
  EXPECT_NEAR(t.At(car).z, -30.0f, 1e-4f);
  EXPECT_TRUE(t.camera.cut);
  EXPECT_NEAR(t.level.world.CharacterPosition().z, 3.0f, 0.01f) << "the character itself is not moved";
}

TEST(TeleportersTest, ALevelChangeIsQueuedForThePlayerOnlyAndMovesNothing) {
  TeleportLevel t;
  Teleporter away;
  away.level = "cave.glb";
  // With a level named, the target is a spawn point in that next level and is not looked up in
  // this one.
  away.target = "Mouth";
  const Entity pad = t.Pad("Pad", {0, 0, 0}, away);
  const Entity crate = t.level.AddCrate("Crate", {0.5f, 1, 0});
  t.Start();
  const Entity player = t.Player(glm::vec3(0, 0, 0));
  // The crate's event comes first in the batch. It must neither ask for the level nor use up the
  // pad before the player's turn.
  t.teleporters.Update({{pad, crate, true}, {pad, player, true}});
  const std::vector<TeleportEvent> made = t.teleporters.TakeLevelChanges();
  ASSERT_EQ(made.size(), 1u);
  EXPECT_EQ(made[0].entity, player);
  EXPECT_EQ(made[0].teleporter, pad);
  // There is no destination entity to name, since the spawn point belongs to a level that isn't
  // loaded yet.
  EXPECT_EQ(made[0].destination, NullEntity);
  EXPECT_EQ(t.context.level.next_level, "cave.glb");
  EXPECT_EQ(t.context.level.next_spawn, "Mouth");
  EXPECT_NEAR(t.At(crate).x, 0.5f, 1e-5f) << "a crate can't change level";
  EXPECT_NEAR(t.level.world.CharacterPosition().x, 0.0f, 1e-5f);
}

TEST(TeleportersTest, AMissingDestinationWarnsOncePerEntryAndMovesNothing) {
  test::LogCapture log;
  TeleportLevel t;
  const Entity pad = t.Pad("Pad2", {0, 0, 0}, To("Nowhere"));
  const Entity crate = t.level.AddCrate("Crate", {0, 1, 0});
  t.Start();
  t.Enter(pad, crate);
  // The entry is dropped after the failed lookup; were it kept armed, this second update would
  // warn again.
  t.teleporters.Update({});
  const std::string warning = "Teleporter Pad2: its destination \"Nowhere\" isn't in the level";
  EXPECT_EQ(log.Count(warning), 1);
  EXPECT_NEAR(t.At(crate).y, 1.0f, 1e-5f);
  EXPECT_TRUE(t.teleporters.TakeLevelChanges().empty());
}

TEST(TeleportersTest, DestinationsAreATriggersFloorAndAFacingFromEitherAxis) {
  TeleportLevel t;
  const Entity pad = t.Pad("Pad", {3, 0, 4}, To(""));
  t.Start();
  // A trigger used as a destination gives the bottom of its box, so whoever arrives stands on the
  // floor and not at the pad's centre 1 m up.
  const TeleportTarget floor = t.teleporters.Destination(pad);
  EXPECT_TRUE(floor.valid);
  EXPECT_NEAR(floor.position.y, 0.0f, 1e-4f) << "the bottom of the 2 m box centred 1 m up";
  EXPECT_NEAR(floor.position.x, 3.0f, 1e-4f);
  EXPECT_FALSE(t.teleporters.Destination(NullEntity).valid);

  const YawResult flat = FacingYaw(Facing(45.0f));
  EXPECT_TRUE(flat.has_yaw);
  EXPECT_NEAR(flat.yaw, 45.0f, 1e-3f);
  // Tipped onto its back, +Y lies flat and gives the heading.
  const YawResult tipped = FacingYaw(glm::angleAxis(glm::radians(-90.0f), glm::vec3(1, 0, 0)));
  EXPECT_TRUE(tipped.has_yaw);
  EXPECT_NEAR(tipped.yaw, -90.0f, 1e-3f);
  // The level part is only 0.0005 long, too short to give a steady heading, so none is reported.
  EXPECT_FALSE(YawOfDirection({0.0f, 1.0f, 0.0005f}).has_yaw);
}

}  // namespace
}  // namespace qs
