// Breakables on a small world: which impacts break an object, what its pieces weigh, how fast they
// fly, how they age away, and the warning for an object without pieces.
#include <gtest/gtest.h>

#include <memory>
#include <set>

#include "app/core/GameContext.h"
#include "physics/Breakables.h"
#include "physics_fixture.h"
#include "render/Mesh.h"
#include "script/ScriptSystem.h"
#include "support/LogCapture.h"

namespace qs {
namespace {

using test::PhysicsLevel;

// A box mesh of half extents `half` (eight corners, twelve triangles), its bounds set.
std::shared_ptr<Mesh> BoxMesh(glm::vec3 half) {
  // The corners are shared between the faces, so the mesh is closed and its volume can be worked
  // out from the triangles.
  const ColliderGeometry g = test::BoxGeometry(-half, half);
  std::vector<Vertex> vertices;
  // Only the position is given; the other vertex fields keep their defaults, as nothing here is
  // drawn.
  for (glm::vec3 p : g.points) vertices.push_back(Vertex{p});
  return std::make_shared<Mesh>(std::move(vertices), g.indices);
}

struct BreakWorld {
  // Declared first, so it is already capturing while the level is made and is the last to be
  // destroyed.
  test::LogCapture log;
  PhysicsLevel level;
  GameContext context;
  ScriptSystem scripts;

  BreakWorld() {
    // The context keeps pointers to this object's own members, so a BreakWorld has to stay where
    // it was made.
    context.scene = &level.scene;
    context.physics = &level.world;
  }
  // Builds the world and starts the scripts (which destroy the aged pieces).
  void Start() {
    // Pieces are placed relative to their object, so world transforms must be up to date before
    // the bodies are built from them. Objects, pieces and scripts all have to be added before
    // Start.
    level.scene.UpdateWorldTransforms();
    level.world.Build(level.scene);
    scripts.Start(context);
  }
  // A breakable box of half size 0.5; static unless mass > 0.
  Entity AddObject(const std::string& name, glm::vec3 at, float strength, float lifetime, float mass = 0.0f) {
    const Entity e = mass > 0.0f ? level.AddCrate(name, at, mass)
                                 : level.AddBox(name, at, glm::vec3(0.5f));
    // The mesh has the same size as the box collider, half a metre each way.
    level.scene.registry.Emplace<MeshRenderer>(e).primitives.push_back({BoxMesh(glm::vec3(0.5f)), nullptr});
    Breakable b;
    b.strength = strength;
    b.piece_lifetime = lifetime;
    level.scene.registry.Emplace<Breakable>(e, b);
    return e;
  }
  // A hidden piece under the object, `offset` from it; no mesh when half is zero.
  Entity AddPiece(Entity object, glm::vec3 offset, glm::vec3 half = glm::vec3(0.1f)) {
    Transform t;
    t.position = offset;
    const Entity p = level.scene.CreateEntity("Piece", t);
    level.scene.registry.Emplace<Parent>(p, Parent{object});
    level.scene.registry.Emplace<BreakablePiece>(p);
    if (half != glm::vec3(0.0f)) {
      MeshRenderer& mr = level.scene.registry.Emplace<MeshRenderer>(p);
      mr.primitives.push_back({BoxMesh(half), nullptr});
      // A piece stays out of sight until its object breaks.
      mr.visible = false;
    } else {
      // Without a mesh there is no volume to weigh, but this geometry still lets the piece have a
      // body.
      level.scene.registry.Emplace<ColliderGeometry>(p, test::CubeGeometry(0.05f));
    }
    return p;
  }
  std::vector<BreakRecord> Impacts(const std::vector<PhysicsWorld::Impact>& impacts, float now = 1.0f) {
    // The empty function at the end means that nobody vetoes a break. The call also ages the
    // pieces, so a test can pass an empty list just to move time on.
    return FindBreaks(level.scene, level.world, scripts, impacts, now, {});
  }
  bool Break(Entity e, glm::vec3 point, float impulse, float now = 1.0f) {
    // Goes around the strength, the hold and the veto, all of which belong to the search through
    // the impacts.
    return BreakObject(level.scene, level.world, scripts, e, point, impulse, now);
  }
  bool Broken(Entity e) { return level.scene.registry.Get<Breakable>(e).broken; }
};

TEST(Breakables, AnImpactOfAtLeastTheStrengthBreaksAndZeroStrengthNeverDoes) {
  struct Case {
    float strength, impulse;
    bool breaks;
  } cases[] = {
      {40.0f, 40.0f, true},     // exactly the strength
      {40.0f, 39.99f, false},   // just below
      {40.0f, 400.0f, true},
      {0.0f, 10000.0f, false},  // never by impact
      {-5.0f, 10000.0f, false},
  };
  for (const Case& c : cases) {
    BreakWorld w;
    const Entity vase = w.AddObject("Vase", glm::vec3(0, 1, 0), c.strength, 2.0f);
    w.Start();
    // An impact names two entities, the point and the impulse. One side may be null, and then only
    // the other one is considered.
    const auto broke = w.Impacts({{vase, NullEntity, glm::vec3(0, 1.5f, 0), c.impulse}});
    EXPECT_EQ(w.Broken(vase), c.breaks) << "strength " << c.strength << " impulse " << c.impulse;
    EXPECT_EQ(broke.size(), c.breaks ? 1u : 0u);
    EXPECT_EQ(w.level.world.HasBody(vase), !c.breaks) << "the intact body goes with the break";
    // Such an object ignores impacts but isn't unbreakable: a direct call breaks it even with an
    // impulse of zero.
    if (!c.breaks && c.strength <= 0.0f) {
      EXPECT_TRUE(w.Break(vase, glm::vec3(0), 0.0f)) << "a direct break works at any strength";
    }
  }
}

TEST(Breakables, BreaksOnceAndHidesTheObjectAndCallsOnBreakOnce) {
  BreakWorld w;
  const Entity jar = w.AddObject("Jar", glm::vec3(0, 1, 0), 10.0f, 2.0f);
  w.level.scene.registry.Emplace<Script>(jar, Script{"jar.lua", "function on_break(self) print('broke ' .. self.name) end"});
  const Entity other = w.AddObject("Other", glm::vec3(3, 1, 0), 10.0f, 2.0f);
  w.Start();
  // The same pair comes twice with its sides swapped, as can happen when two objects touch at
  // several points in a step. The records follow the order of the sides in the first impact and
  // carry its impulse of 50, not the later 60.
  const auto broke = w.Impacts({{jar, other, glm::vec3(1.5f, 1, 0), 50.0f}, {other, jar, glm::vec3(1.5f, 1, 0), 60.0f}});
  ASSERT_EQ(broke.size(), 2u) << "both ends of the first impact break; the second finds them broken";
  EXPECT_EQ(broke[0].entity, jar);
  EXPECT_EQ(broke[1].entity, other);
  EXPECT_FLOAT_EQ(broke[0].impulse, 50.0f);
  EXPECT_FALSE(w.level.scene.registry.Get<MeshRenderer>(jar).visible);
  // The refusal comes before any effect, so neither the script call nor the warning is repeated,
  // as the counts below show.
  EXPECT_FALSE(w.Break(jar, glm::vec3(0), 100.0f)) << "an object breaks only once";
  EXPECT_EQ(w.log.Count("lua: broke Jar"), 1);
  EXPECT_EQ(w.log.Count("'Jar' broke, but it has no pieces (was it exported with Breakable on?)"), 1);
  EXPECT_TRUE(w.log.Has("warn ", "'Other' broke, but it has no pieces (was it exported with Breakable on?)"));
}

TEST(Breakables, TheHeldObjectAndItsPartnerDoNotBreakNorDoDeadEntities) {
  BreakWorld w;
  // The mass makes this one dynamic, so that it can be picked up; the other two are static.
  const Entity held = w.AddObject("Held", glm::vec3(0, 1, 0), 10.0f, 2.0f, 2.0f);
  const Entity wall = w.AddObject("Wall", glm::vec3(2, 1, 0), 10.0f, 2.0f);
  const Entity gone = w.AddObject("Gone", glm::vec3(-2, 1, 0), 10.0f, 2.0f);
  w.Start();
  ASSERT_TRUE(w.level.world.Grab(held));
  // Only the entity is destroyed, after the world was built, so an impact can still name it. It
  // has to be found dead before its components are read.
  w.level.scene.registry.Destroy(gone);
  // The held object stands once on each side, since the rule must not depend on the order within
  // an impact. Its partner is spared too, so carrying something against a wall breaks neither.
  EXPECT_TRUE(w.Impacts({{held, wall, glm::vec3(1, 1, 0), 500.0f},
                         {wall, held, glm::vec3(1, 1, 0), 500.0f},
                         {gone, NullEntity, glm::vec3(-2, 1, 0), 500.0f}})
                  .empty());
  EXPECT_FALSE(w.Broken(held));
  EXPECT_FALSE(w.Broken(wall));
  w.level.world.Drop(glm::vec3(0));
  // The same impact now breaks both, so it was the hold and nothing else that protected them.
  EXPECT_EQ(w.Impacts({{held, wall, glm::vec3(1, 1, 0), 500.0f}}).size(), 2u) << "once let go both break";
}

TEST(Breakables, TheVetoKeepsAnObjectWhole) {
  BreakWorld w;
  const Entity vase = w.AddObject("Vase", glm::vec3(0, 1, 0), 10.0f, 2.0f);
  w.Start();
  int asked = 0;
  // The impulse of 50 is well above the strength of 10, so the veto alone decides. It is asked
  // once, for the vase, and not for the null side.
  const auto broke = FindBreaks(w.level.scene, w.level.world, w.scripts, {{vase, NullEntity, glm::vec3(0), 50.0f}}, 1.0f,
                                [&](Entity e) { ++asked; return e != vase; });
  EXPECT_TRUE(broke.empty());
  EXPECT_EQ(asked, 1);
  EXPECT_FALSE(w.Broken(vase));
}

TEST(Breakables, PiecesWeighByVolumeShareOrByDensityWithAFloor) {
  struct Case {
    float objectMass;  // 0: a static object
    // Half extents of 0.5 make 1 m^3 and so 400 kg; 0.05 makes 0.001 m^3 and 0.4 kg. At 0.02 the
    // density would give only 0.0256 kg, so the floor of 0.2 kg applies.
    std::vector<glm::vec3> halves;  // zero: a piece without a mesh
    // A dynamic object hands its own mass down by volume: pieces of 0.008 and 0.024 m^3 get a
    // quarter and three quarters of it. A piece without a mesh takes no share but still gets the
    // floor, so the last row adds up to 1.2 kg from an object of 1 kg.
    std::vector<float> masses;
  } cases[] = {
      {0.0f, {glm::vec3(0.5f), glm::vec3(0.05f)}, {400.0f, 0.4f}},                       // 400 kg/m^3
      {0.0f, {glm::vec3(0.02f), glm::vec3(0.0f)}, {0.2f, 0.2f}},                         // the floor
      {10.0f, {glm::vec3(0.1f), glm::vec3(0.1f, 0.3f, 0.1f)}, {2.5f, 7.5f}},             // by share
      {1.0f, {glm::vec3(0.1f), glm::vec3(0.1f, 0.1f, 0.3f), glm::vec3(0.0f)}, {0.25f, 0.75f, 0.2f}},
  };
  for (const Case& c : cases) {
    BreakWorld w;
    const Entity object = w.AddObject("Object", glm::vec3(0, 5, 0), 10.0f, 0.0f, c.objectMass);
    std::vector<Entity> pieces;
    for (size_t i = 0; i < c.halves.size(); ++i) {
      pieces.push_back(w.AddPiece(object, glm::vec3(0.3f * float(i), 0, 0), c.halves[i]));
    }
    w.Start();
    ASSERT_TRUE(w.Break(object, glm::vec3(0, 5, 0), 20.0f));
    for (size_t i = 0; i < pieces.size(); ++i) {
      const PhysicsBody& body = w.level.scene.registry.Get<PhysicsBody>(pieces[i]);
      // The tolerance grows with the mass, as the expected values range from 0.2 to 400 kg.
      EXPECT_NEAR(body.mass, c.masses[i], c.masses[i] * 1e-4f) << "object mass " << c.objectMass << " piece " << i;
      EXPECT_EQ(body.kind, static_cast<uint32_t>(BodyKind::Dynamic));
      EXPECT_TRUE(body.piece);
      EXPECT_TRUE(w.level.world.IsDynamic(pieces[i])) << "the piece has a body of its own";
      EXPECT_FALSE(w.level.scene.registry.AllOf<Parent>(pieces[i])) << "released from the object";
      // A negative expiry marks a piece that never ages; it comes from the object's lifetime of
      // zero.
      EXPECT_FLOAT_EQ(w.level.scene.registry.Get<BreakablePiece>(pieces[i]).expiry, -1.0f) << "no lifetime: stays";
    }
  }
}

TEST(Breakables, LaunchSpeedFallsWithDistanceWithinItsBounds) {
  struct Case {
    // The speed is three times impulse over mass, held between 2.5 and 25, and then lowered with
    // distance. 10 / 10 gives 3; 400 / 10 would give 120 and is capped. The bounds apply before
    // the distance does, so a weak hit 2 m away yields 1.25, below the lower bound.
    float impulse, mass, r, speed;
  } cases[] = {
      {400.0f, 10.0f, 0.0f, 25.0f},  // at the point, capped
      {400.0f, 10.0f, 2.0f, 12.5f},  // 2 m away: half
      {10.0f, 10.0f, 0.0f, 3.0f},
      {10.0f, 10.0f, 2.0f, 1.5f},
      {1.0f, 100.0f, 0.0f, 2.5f},    // the lower bound
      {1.0f, 100.0f, 2.0f, 1.25f},
      {2.0f, 0.0f, 0.0f, 6.0f},      // the mass counts as at least 1
  };
  for (const Case& c : cases) {
    EXPECT_FLOAT_EQ(PieceLaunchSpeed(c.impulse, c.mass, c.r), c.speed) << c.impulse << " " << c.mass << " " << c.r;
  }

  // Two pieces of a static object: one at the point, one 2 m along +x. The jitter adds at most
  // 0.75 to each axis (only upwards on y).
  BreakWorld w;
  const Entity object = w.AddObject("Object", glm::vec3(0, 5, 0), 10.0f, 0.0f);
  const Entity atPoint = w.AddPiece(object, glm::vec3(0), glm::vec3(0.1f));
  const Entity away = w.AddPiece(object, glm::vec3(2, 0, 0), glm::vec3(0.1f));
  w.Start();
  ASSERT_TRUE(w.Break(object, glm::vec3(0, 5, 0), 1000.0f));
  // Read before any frame has run, so gravity and contacts haven't changed the launch yet.
  const glm::vec3 a = w.level.world.GetVelocity(atPoint);
  const glm::vec3 b = w.level.world.GetVelocity(away);
  // This piece lies right at the point, so there is no direction away from it, and it is sent
  // straight up instead.
  EXPECT_GE(a.y, 25.0f - 1e-3f);
  EXPECT_LE(a.y, 25.75f + 1e-3f);
  EXPECT_LE(std::abs(a.x), 0.75f + 1e-4f);
  // At 2 m the speed of 25 is halved, and it points from the break towards the piece, along x.
  EXPECT_GE(b.x, 12.5f - 0.75f - 1e-3f);
  EXPECT_LE(b.x, 12.5f + 0.75f + 1e-3f);
  EXPECT_GE(b.y, -1e-4f);
}

TEST(Breakables, TheSameBreakAtTheSameTimeScattersTheSameWay) {
  auto velocities = [](float now) {
    // Each call builds a new world, so the entities get the same ids and nothing random is carried
    // over from the call before.
    BreakWorld w;
    const Entity object = w.AddObject("Object", glm::vec3(0, 5, 0), 10.0f, 10.0f);
    std::vector<Entity> pieces;
    for (int i = 0; i < 3; ++i) pieces.push_back(w.AddPiece(object, glm::vec3(0.2f * i, 0, 0)));
    w.Start();
    EXPECT_TRUE(w.Break(object, glm::vec3(0, 5, 0), 30.0f, now));
    std::vector<float> out;
    for (Entity p : pieces) {
      const glm::vec3 v = w.level.world.GetVelocity(p);
      // The expiry is drawn from the same random numbers, so it has to repeat along with the
      // velocity.
      out.insert(out.end(), {v.x, v.y, v.z, w.level.scene.registry.Get<BreakablePiece>(p).expiry});
    }
    return out;
  };
  // Compared exactly: the same time and entity must give the same numbers, not merely close ones.
  // Another time alone has to scatter the pieces differently.
  EXPECT_EQ(velocities(3.25f), velocities(3.25f));
  EXPECT_NE(velocities(3.25f), velocities(3.5f));

  BreakRandom r(1.5f, static_cast<Entity>(7));
  std::set<float> seen;
  for (int i = 0; i < 100; ++i) {
    const float u = r.Next();
    EXPECT_GE(u, 0.0f);
    EXPECT_LT(u, 1.0f);
    seen.insert(u);
  }
  // A few repeats among a hundred floats are allowed; many would mean that the sequence runs in a
  // short circle.
  EXPECT_GT(seen.size(), 95u);
}

TEST(Breakables, PiecesShrinkFromTheirExpiryAndGoASecondLater) {
  BreakWorld w;
  const Entity object = w.AddObject("Object", glm::vec3(0, 5, 0), 10.0f, 10.0f);
  std::vector<Entity> pieces;
  for (int i = 0; i < 4; ++i) pieces.push_back(w.AddPiece(object, glm::vec3(0.2f * i - 0.3f, 0, 0)));
  w.Start();
  ASSERT_TRUE(w.Break(object, glm::vec3(0, 5, 0), 30.0f, 0.0f));
  std::vector<float> expiry;
  for (Entity p : pieces) {
    expiry.push_back(w.level.scene.registry.Get<BreakablePiece>(p).expiry);
    // The object broke at time 0 with a lifetime of 10 s, to which each piece adds up to 2 s of
    // its own, so they don't all vanish at once.
    EXPECT_GE(expiry.back(), 10.0f);
    EXPECT_LE(expiry.back(), 12.0f);
  }
  // The last piece can expire at 12 and is gone by 13, so this span covers every piece from full
  // size to its end.
  for (float now = 9.0f; now < 13.5f; now += 0.05f) {
    w.Impacts({}, now);
    for (size_t i = 0; i < pieces.size(); ++i) {
      const bool alive = w.level.scene.registry.Valid(pieces[i]);
      // An assertion that stops the test, because the scale below can't be read from a piece that
      // has gone too early.
      ASSERT_EQ(alive, now - expiry[i] < 1.0f) << "piece " << i << " at " << now << ", expiry " << expiry[i];
      if (!alive) continue;
      const float s = w.level.scene.registry.Get<Transform>(pieces[i]).scale.x;
      if (now < expiry[i]) {
        EXPECT_FLOAT_EQ(s, 1.0f);
      } else {
        // The scale falls by 1 per second: 0.4 s after the expiry it is 0.6. It stops at 0.02 for
        // the last moments, so it never reaches zero while the piece still has a body.
        EXPECT_NEAR(s, std::max(0.02f, 1.0f - (now - expiry[i])), 1e-5f);
      }
    }
  }
  EXPECT_FALSE(w.level.world.HasBody(pieces[0])) << "the destroyed piece's body went with it";
}

}  // namespace
}  // namespace qs
