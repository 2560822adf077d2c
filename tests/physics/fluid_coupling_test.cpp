// The fluid coupling on a small world: the field's cell and bake against brute force, the
// switches' readings, the world queries (colliders, the static stamp and triangles), the pushes
// and floating records, and a background rebake held on a latch while frames go on.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "physics/FluidCoupling.h"
#include "physics/FluidField.h"
#include "physics_fixture.h"
#include "render/RenderComponents.h"
#include "support/LogCapture.h"

namespace qs {
namespace {

using test::PhysicsLevel;

// The nearest point of a triangle without the region tests: the plane's foot when it lies inside,
// else the nearest of the three edges.
glm::vec3 NearestByBruteForce(glm::vec3 x, glm::vec3 p, glm::vec3 q, glm::vec3 r) {
  // Projects onto the edge's line and clamps to its ends, so a point beyond an end gets the
  // corner. The edge must have a length, or the division has no result.
  auto onSegment = [](glm::vec3 x, glm::vec3 a, glm::vec3 b) {
    const float t = glm::clamp(glm::dot(x - a, b - a) / glm::dot(b - a, b - a), 0.0f, 1.0f);
    return a + t * (b - a);
  };
  // Needs a triangle with an area: a zero cross product cannot be normalised, so callers leave
  // degenerate triangles out.
  const glm::vec3 n = glm::normalize(glm::cross(q - p, r - p));
  const glm::vec3 foot = x - glm::dot(x - p, n) * n;
  // The foot is inside when it lies on the inner side of the three edges. The normal comes from
  // the same winding, so the test holds for either winding.
  const bool inside = glm::dot(glm::cross(q - p, foot - p), n) >= 0 && glm::dot(glm::cross(r - q, foot - q), n) >= 0 &&
                      glm::dot(glm::cross(p - r, foot - r), n) >= 0;
  if (inside) return foot;
  glm::vec3 best = onSegment(x, p, q);
  for (glm::vec3 c : {onSegment(x, q, r), onSegment(x, r, p)}) {
    if (glm::length(x - c) < glm::length(x - best)) best = c;
  }
  return best;
}

// Unrolls the indexed box into plain corners, three in a row per triangle, which is the form the
// bake takes.
void AppendBox(std::vector<glm::vec3>& out, glm::vec3 lo, glm::vec3 hi) {
  const ColliderGeometry g = test::BoxGeometry(lo, hi);
  for (uint32_t i : g.indices) out.push_back(g.points[i]);
}

TEST(FluidField, ClosestPointMatchesBruteForceInEveryRegion) {
  // A fixed seed, so a failing case number can be run again.
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  for (int i = 0; i < 4000; ++i) {
    const glm::vec3 p(u(rng), u(rng), u(rng)), q(u(rng), u(rng), u(rng)), r(u(rng), u(rng), u(rng));
    // Skips slivers of less than 0.005 square metres, where the brute force's normal is too poorly
    // defined to judge by.
    if (glm::length(glm::cross(q - p, r - p)) < 1e-2f) continue;
    // Query points reach twice as far as the triangles' corners, so that the nearest point often
    // falls on an edge or corner and not just on the face.
    const glm::vec3 x(2 * u(rng), 2 * u(rng), 2 * u(rng));
    // Distances are compared and not points, with a tolerance that grows with the distance to
    // allow for float rounding.
    const float got = glm::length(x - ClosestPointOnTriangle(x, p, q, r));
    const float want = glm::length(x - NearestByBruteForce(x, p, q, r));
    ASSERT_NEAR(got, want, 1e-4f * (1.0f + want)) << "case " << i;
  }
  // The corners, an edge and the face themselves.
  const glm::vec3 p(0, 0, 0), q(1, 0, 0), r(0, 1, 0);
  // Known answers on a right triangle. For example (1, 1, -1) projects onto QR at its middle, t =
  // 0.5, which is (0.5, 0.5, 0).
  struct Case {
    glm::vec3 x, nearest;
  } cases[] = {
      {glm::vec3(-1, -1, 0.5f), p}, {glm::vec3(2, -0.5f, 0), q}, {glm::vec3(-0.5f, 3, 0), r},
      {glm::vec3(0.5f, -1, 1), glm::vec3(0.5f, 0, 0)},     // edge PQ
      {glm::vec3(-2, 0.25f, 0), glm::vec3(0, 0.25f, 0)},   // edge PR
      {glm::vec3(1, 1, -1), glm::vec3(0.5f, 0.5f, 0)},     // edge QR
      {glm::vec3(0.2f, 0.2f, 3), glm::vec3(0.2f, 0.2f, 0)},  // the face
  };
  for (const Case& c : cases) {
    EXPECT_LT(glm::length(ClosestPointOnTriangle(c.x, p, q, r) - c.nearest), 1e-6f) << c.x.x << " " << c.x.y << " " << c.x.z;
  }
}

// Works out each sample again by brute force and compares distance, sign and the count of inside
// samples with the bake.
TEST(FluidField, BakeMatchesTheNearestOfEveryTriangle) {
  std::vector<glm::vec3> tris;
  AppendBox(tris, glm::vec3(-0.3f, -0.2f, -0.25f), glm::vec3(0.2f, 0.15f, 0.3f));  // a closed box, outward wound
  tris.insert(tris.end(), {glm::vec3(-1, -0.5f, -1), glm::vec3(-1, -0.5f, 1), glm::vec3(1, -0.45f, 1)});  // a tilted floor
  tris.insert(tris.end(), {glm::vec3(0, 0, 0), glm::vec3(0, 0, 0), glm::vec3(1, 1, 1)});  // degenerate: skipped
  tris.push_back(glm::vec3(5, 5, 5));  // a trailing incomplete one: ignored
  const glm::vec3 low(-0.6f), high(0.6f);
  const float cell = 0.07f, band = 0.3f;
  const FluidField f = BakeFluidField(tris, low, high, cell, band);
  ASSERT_EQ(f.nx, 19);  // ceil(1.2 / 0.07) + 1
  // Samples sit on the cell corners, so each axis has one more of them than it has cells.
  ASSERT_EQ(f.distances.size(), size_t(f.nx) * f.ny * f.nz);

  int inside = 0;
  for (int z = 0; z < f.nz; ++z) {
    for (int y = 0; y < f.ny; ++y) {
      for (int x = 0; x < f.nx; ++x) {
        const glm::vec3 s = low + cell * glm::vec3(x, y, z);
        // The nearest distance, and the sign of every triangle about as near: the sign is
        // asserted where they agree (where they don't, the most squarely facing one decides).
        std::vector<std::pair<float, float>> near;  // distance, signed facing
        // Starts at the band, so a sample with no triangle nearer than that must hold exactly the
        // band, as a positive distance.
        float best = band;
        // There are 43 points: 36 of the box, 3 of the floor, 3 degenerate and 1 left over.
        // Stopping below 40 ends with the floor at 36 to 38; the degenerate one would give a
        // normal that is not a number.
        for (size_t t = 0; t + 2 < tris.size() - 3; t += 3) {  // the degenerate one adds nothing
          const glm::vec3 c = NearestByBruteForce(s, tris[t], tris[t + 1], tris[t + 2]);
          const float d = glm::length(s - c);
          if (d >= band) continue;
          const glm::vec3 n = glm::normalize(glm::cross(tris[t + 1] - tris[t], tris[t + 2] - tris[t]));
          // The cosine between the triangle's normal and the way to the sample: negative means
          // behind the face. A sample on the surface has no such direction and counts as in front.
          near.push_back({d, d > 1e-6f ? glm::dot((s - c) / d, n) : 1.0f});
          best = std::min(best, d);
        }
        int negative = 0, positive = 0;
        for (auto [d, facing] : near) {
          // Triangles within 1 mm of the nearest get a vote on the sign, since on a shared edge or
          // corner several are equally near.
          if (d <= best + 1e-3f) (facing < 0 ? negative : positive) += 1;
        }
        // x runs fastest, then y, then z.
        const float got = f.distances[x + f.nx * (y + f.ny * z)];
        ASSERT_NEAR(std::abs(got), best, 1e-4f) << s.x << " " << s.y << " " << s.z;
        if (negative == 0 || positive == 0) {
          ASSERT_EQ(got < 0, negative > 0) << s.x << " " << s.y << " " << s.z;
        }
        const bool inBox = s.x > -0.3f && s.x < 0.2f && s.y > -0.2f && s.y < 0.15f && s.z > -0.25f && s.z < 0.3f;
        // This holds without a look at the votes. The box is 0.35 high, so an inner sample is at
        // most 0.175 from a face: within the band, and nearer than the floor, which is at least
        // 0.25 away.
        if (inBox) EXPECT_LT(got, 0.0f) << "inside the box is behind its faces";
        // Also counts the samples below the tilted floor, whose normal points up.
        inside += got < 0;
      }
    }
  }
  EXPECT_EQ(f.CellsInside(), inside);
  EXPECT_GT(inside, 0);

  // With no triangles the samples keep the band, so none is inside.
  const FluidField empty = BakeFluidField({}, low, high, cell, band);
  EXPECT_EQ(empty.CellsInside(), 0);
  EXPECT_EQ(empty.distances.front(), band);
}

TEST(FluidCoupling, TheFieldCellGrowsToAbout200000Samples) {
  // At the asked 0.02 m a 2 m cube would take 101 samples a side, over a million. About 0.0345 m
  // gives 59 a side, some 205,000.
  EXPECT_NEAR(FluidFieldCell(glm::vec3(2.0f), 0.02f), 0.0345f, 0.0001f);
  EXPECT_FLOAT_EQ(FluidFieldCell(glm::vec3(1.0f), 0.05f), 0.05f);  // 21^3 samples: as it is
  EXPECT_FLOAT_EQ(FluidFieldCell(glm::vec3(0.01f), 0.0f), 0.005f);  // the spacing's floor
}

TEST(FluidCoupling, SwitchesReadTheirValues) {
  struct Colliders {
    const char* value;
    int cap;
  } colliders[] = {{nullptr, 64}, {"0", 0}, {"100", 64}, {"-1", 64}, {"12", 12}, {"64", 64}};
  // Unset means 64, which is also the upper limit, so 100 is brought down to it. A negative value
  // ends at 64 as well, while 0 is taken as it is.
  for (const auto& c : colliders) EXPECT_EQ(FluidColliderCapFrom(c.value), c.cap) << (c.value ? c.value : "unset");
  struct Flag {
    const char* value;
    bool on;
  } tilt[] = {{nullptr, true}, {"abc", false}, {"0", false}, {"1", true}, {"2x", true}},
    rebake[] = {{nullptr, true}, {"0", false}, {"00", true}, {"1", true}};
  // The two switches read text differently. Tilt goes by the leading number, so "2x" is on and
  // "abc" off; the rebake is off for exactly "0" and stays on for "00".
  for (const auto& c : tilt) EXPECT_EQ(FluidTiltFrom(c.value), c.on) << (c.value ? c.value : "unset");
  for (const auto& c : rebake) EXPECT_EQ(FluidRebakeFrom(c.value), c.on) << (c.value ? c.value : "unset");
}

// The set-up the coupling tests share. The log is declared first, so it is there before the level
// is built and outlives it.
struct FluidWorld {
  test::LogCapture log;
  PhysicsLevel level;
  void Start() {
    level.scene.UpdateWorldTransforms();
    level.world.Build(level.scene);
  }
  // A colliding fluid of the given half extents around `at`.
  Entity AddPool(glm::vec3 at, glm::vec3 half, float spacing = 0.05f) {
    Transform t;
    t.position = at;
    const Entity e = level.scene.CreateEntity("Pool", t);
    ParticleEmitter& p = level.scene.registry.Emplace<ParticleEmitter>(e);
    p.fluid = true;
    p.fluid_collide = true;
    p.fluid_spacing = spacing;
    p.container = half;
    return e;
  }
  // Looks the emitter up afresh on each call, so a test need not hold a reference while the
  // registry changes.
  ParticleEmitter& Emitter(Entity e) { return level.scene.registry.Get<ParticleEmitter>(e); }
  // Runs the coupling alone, without a physics step. Tests put reports on an emitter, call this to
  // take them in, then step the level with Frames to see the effect.
  void Couple() {
    level.scene.UpdateWorldTransforms();
    UpdateFluidCoupling(level.scene, level.world);
  }
};

TEST(FluidCoupling, QueriesSeeStaticTrianglesAndMovingColliders) {
  FluidWorld w;
  w.level.AddFloor();
  w.level.AddBox("Wall", glm::vec3(0, 1, 0), glm::vec3(0.5f));
  const Entity ball = w.level.AddBall("Ball", glm::vec3(3, 1, 0));
  const Entity crate = w.level.AddCrate("Crate", glm::vec3(1, 1, 0));
  const Entity pill = w.level.Add("Pill", glm::vec3(0, 1, 2), BodyKind::Kinematic, ColliderShape::Capsule,
                                  test::BoxGeometry(glm::vec3(-0.25f, -0.5f, -0.25f), glm::vec3(0.25f, 0.5f, 0.25f)));
  w.level.AddCrate("Far", glm::vec3(30, 1, 0));
  const Entity player = w.level.scene.CreateEntity("Player");
  w.Start();
  // The player is no body from the scene: it is created in the built world and given an entity to
  // be reported under.
  w.level.world.CreateCharacter(glm::vec3(-2, 0, 0), player);

  std::vector<glm::vec3> tris;
  w.level.world.FluidTriangles(glm::vec3(-1, -0.5f, -1), glm::vec3(1, 2, 1), tris);
  ASSERT_EQ(tris.size() % 3, 0u);
  int wallFaces = 0;
  for (size_t i = 0; i < tris.size(); i += 3) {
    const glm::vec3 c = (tris[i] + tris[i + 1] + tris[i + 2]) / 3.0f;
    const glm::vec3 n = glm::cross(tris[i + 1] - tris[i], tris[i + 2] - tris[i]);
    // Tells the wall from the floor by height: the wall's underside is at y = 0.5, so its
    // triangles' centres lie well above the floor's top at 0.
    if (c.y > 0.01f) {
      ++wallFaces;
      // The winding matters because the bake takes its sign from it: a face wound inwards would
      // turn solid into open space.
      EXPECT_GT(glm::dot(n, c - glm::vec3(0, 1, 0)), 0.0f) << "the wall's faces look out";
    }
    for (int k = 0; k < 3; ++k) EXPECT_LT(std::abs(tris[i + k].x), 25.0f) << "no moving body's triangles";
  }
  // Six faces of two triangles each, none missing and none given twice.
  EXPECT_EQ(wallFaces, 12);
  EXPECT_GT(tris.size() / 3, 12u) << "the floor's triangles too";

  std::vector<FluidCollider> colliders;
  w.level.world.FluidColliders(glm::vec3(-3, -1, -3), glm::vec3(4, 3, 3), colliders);
  ASSERT_EQ(colliders.size(), 4u) << "ball, crate, pill and the player; no static body, nothing far";
  // The middle of the queried box, from which nearness is measured. The crate is 0.5 m from it and
  // the pill about 2.06 m, so the crate comes before the pill.
  const glm::vec3 middle(0.5f, 1, 0);
  for (size_t i = 1; i < colliders.size(); ++i) {
    EXPECT_LE(glm::length(colliders[i - 1].centre - middle), glm::length(colliders[i].centre - middle)) << "nearest first";
  }
  // The kinds are 0 for a sphere, 1 for a box and 2 for a capsule. The size holds the radius for a
  // sphere and half extents for a box.
  for (const FluidCollider& c : colliders) {
    if (c.entity == ball) {
      EXPECT_EQ(c.kind, 0u);
      EXPECT_NEAR(c.size.x, 0.5f, 0.02f);
    } else if (c.entity == crate) {
      EXPECT_EQ(c.kind, 1u);
      EXPECT_NEAR(c.size.y, 0.5f, 0.02f);
      EXPECT_NEAR(c.centre.x, 1.0f, 1e-3f);
    } else if (c.entity == pill) {
      EXPECT_EQ(c.kind, 2u);
      EXPECT_GT(c.size.x, 0.1f);
    } else {
      EXPECT_EQ(c.entity, player);
      EXPECT_EQ(c.kind, 2u) << "the player is a capsule";
      EXPECT_GT(c.size.y, 0.0f);
    }
  }
}

// The stamp tells the coupling whether a field is out of date, so it must hold still for what the
// field does not contain and change for what it does.
TEST(FluidCoupling, TheStaticStampChangesOnlyWithTheStaticLevel) {
  FluidWorld w;
  w.level.AddFloor();
  const Entity wall = w.level.AddBox("Wall", glm::vec3(0, 1, 0), glm::vec3(0.5f));
  const Entity crate = w.level.AddCrate("Crate", glm::vec3(1, 3, 0));
  w.Start();
  const glm::vec3 lo(-2, -1, -2), hi(2, 3, 2);
  const uint64_t first = w.level.world.StaticGeometryStamp(lo, hi);
  EXPECT_EQ(w.level.world.StaticGeometryStamp(lo, hi), first);
  // Sends the crate down through the box, so that a moving body really changes place between the
  // two stamps.
  w.level.SetVelocity(crate, glm::vec3(0, -3, 0));
  w.level.Frames(10);
  EXPECT_EQ(w.level.world.StaticGeometryStamp(lo, hi), first) << "a moving body is no static geometry";

  const Entity far = w.level.AddBox("Far", glm::vec3(40, 1, 0), glm::vec3(0.5f));
  w.level.scene.UpdateWorldTransforms();
  // Added to the world after it was built, at x = 40, far beyond the box's edge at 2.
  ASSERT_TRUE(w.level.world.AddEntity(w.level.scene, far));
  EXPECT_EQ(w.level.world.StaticGeometryStamp(lo, hi), first) << "outside the box";

  const Entity near = w.level.AddBox("Near", glm::vec3(1.5f, 1, 0), glm::vec3(0.2f));
  w.level.scene.UpdateWorldTransforms();
  ASSERT_TRUE(w.level.world.AddEntity(w.level.scene, near));
  const uint64_t added = w.level.world.StaticGeometryStamp(lo, hi);
  EXPECT_NE(added, first);
  // Compared with the stamp that includes Near, so the difference comes from the wall's 0.1 m
  // alone.
  w.level.world.SetBodyTransform(wall, glm::vec3(0, 1.1f, 0), glm::quat(1, 0, 0, 0));
  EXPECT_NE(w.level.world.StaticGeometryStamp(lo, hi), added) << "a moved static body";
  w.level.world.RemoveEntity(near);
  w.level.world.SetBodyTransform(wall, glm::vec3(0, 1, 0), glm::quat(1, 0, 0, 0));
  // The stamp returns to its first value, so it follows from the static bodies now in the box and
  // is no running count of changes.
  EXPECT_EQ(w.level.world.StaticGeometryStamp(lo, hi), first) << "back as it was";
}

TEST(FluidCoupling, AFloatingBodyIsOnlyPushedDownAndNotTurned) {
  FluidWorld w;
  const Entity crate = w.level.AddCrate("Crate", glm::vec3(0, 5, 0), 10.0f);
  w.Start();
  // The crate is 10 kg in about one cubic metre, so its density is 10 and the fluid's 1000 is a
  // hundred times that.
  w.level.world.CoupleFluidTilt(crate, 5.0f, glm::vec3(0), 1000.0f, glm::vec3(0, 1, 0));
  ASSERT_EQ(w.level.world.Internals().fluidContacts.count(crate), 1u);
  EXPECT_NEAR(w.level.world.Internals().fluidContacts.at(crate).buoyancy, 100.0f, 0.5f) << "1000 over 10 kg/m^3";

  // The push up and the turn are both dropped, because the record made above is fresh and buoyancy
  // already does the lifting.
  w.level.world.ApplyFluidForces(crate, glm::vec3(0, 5, 0), glm::vec3(3, 0, 0), glm::vec3(0));
  EXPECT_FLOAT_EQ(w.level.world.GetVelocity(crate).y, 0.0f) << "no upward push while floating";
  EXPECT_EQ(w.level.world.GetSpin(crate), glm::vec3(0)) << "no turn while floating";
  w.level.world.ApplyFluidForces(crate, glm::vec3(0, -5, 0), glm::vec3(0), glm::vec3(0));
  // 5 N s on 10 kg is 0.5 m/s, so the limit of 0.4 leaves a little room.
  EXPECT_LT(w.level.world.GetVelocity(crate).y, -0.4f) << "a downward push still counts";

  w.level.world.SetVelocity(crate, glm::vec3(0));
  // Stamps the record as of now, then moves the step counter on by hand. The body stays where it
  // is and only the record's age changes.
  w.level.world.Internals().fluidContacts.at(crate).stamp = w.level.world.StepCount();
  w.level.world.Internals().stepCount += 21;  // 21 steps without a report
  w.level.world.ApplyFluidForces(crate, glm::vec3(0, 5, 0), glm::vec3(3, 0, 0), glm::vec3(0));
  // With the record out of date the same push counts in full: 5 N s on 10 kg gives 0.5 m/s, and
  // the turn acts too.
  EXPECT_GT(w.level.world.GetVelocity(crate).y, 0.4f);
  EXPECT_GT(glm::length(w.level.world.GetSpin(crate)), 0.0f);

  const glm::vec3 nan(std::nanf(""), 0, 0);
  w.level.world.SetVelocity(crate, glm::vec3(0));
  w.level.world.ApplyFluidForces(crate, nan, glm::vec3(0), glm::vec3(0));
  // An exact comparison also catches a velocity spoilt by the push, as a NaN is equal to nothing.
  EXPECT_EQ(w.level.world.GetVelocity(crate), glm::vec3(0)) << "values that are not finite never reach the body";
}

TEST(FluidCoupling, FastFluidGivesAHeavyBodyAtMostOneMetrePerSecondPlusItsClosingSpeed) {
  struct Case {
    glm::vec3 velocity, flow;
    float gain;  // the most the push may add along it
  } cases[] = {
      {glm::vec3(0), glm::vec3(20, 0, 0), 1.0f},
      {glm::vec3(-3, 0, 0), glm::vec3(20, 0, 0), 4.0f},  // moving into the push: its 3 m/s more
      {glm::vec3(-30, 0, 0), glm::vec3(0), 31.0f},        // capped at its own speed
      {glm::vec3(5, 0, 0), glm::vec3(0), 1.0f},           // moving away: nothing more
  };
  // The rule traced: 1 m/s plus the closing speed, the latter limited to the body's own speed. At
  // -3 against a flow of 20 the two close at 23, but only 3 of it counts, giving 4. At rest the
  // flow adds nothing, giving 1.
  for (const Case& c : cases) {
    FluidWorld w;
    const Entity heavy = w.level.AddCrate("Heavy", glm::vec3(0, 5, 0), 1000.0f);
    w.Start();
    w.level.world.SetVelocity(heavy, c.velocity);
    // Unlimited, a million N s would give 1000 kg a thousand m/s, so the limit decides in each
    // case.
    w.level.world.ApplyFluidForces(heavy, glm::vec3(1e6f, 0, 0), glm::vec3(0), c.flow);
    // No step runs between the two readings, so the change in speed is the push and nothing else.
    EXPECT_NEAR(w.level.world.GetVelocity(heavy).x - c.velocity.x, c.gain, 1e-3f) << c.velocity.x;
  }
}

TEST(FluidCoupling, ThePlayerIsAColliderButNeverPushed) {
  FluidWorld w;
  w.level.AddFloor();
  const Entity player = w.level.scene.CreateEntity("Player");
  const Entity pool = w.AddPool(glm::vec3(0, 0.5f, 0), glm::vec3(1, 0.5f, 1));
  w.Start();
  w.level.world.CreateCharacter(glm::vec3(0, 0, 0), player);
  // Lets the character come to rest on the floor, so that its velocity is steady before it is
  // compared.
  w.level.Frames(2);
  w.Couple();
  const auto& colliders = w.Emitter(pool).fluid_colliders;
  // The floor lies under the pool but is static, so it belongs to the field and not to the
  // colliders.
  ASSERT_EQ(colliders.size(), 1u);
  EXPECT_EQ(colliders[0].entity, player);
  EXPECT_EQ(colliders[0].kind, 2u);

  const glm::vec3 before = w.level.world.CharacterVelocity();
  // A report as the fluid would send it, with a strong push and a surface at 1 m, which would make
  // a floating record for an ordinary body.
  w.Emitter(pool).fluid_reports.push_back({player, glm::vec3(500, 500, 0), glm::vec3(0), 10, 1.0f});
  w.Couple();
  w.level.Frames(1);
  EXPECT_NEAR(glm::length(w.level.world.CharacterVelocity() - before), 0.0f, 0.01f);
  EXPECT_EQ(w.level.world.Internals().fluidContacts.count(player), 0u) << "no floating record for the player";
}

TEST(FluidCoupling, ACrateFedReportsFloatsAcrossTheSurface) {
  // The same crate fed the same floating reports for 10 s, once with upward and turning pushes in
  // them and once without: buoyancy alone carries it, so both end exactly alike.
  struct End {
    glm::vec3 lo, hi, velocity, spin;
  };
  // Each run builds its own world, so nothing carries over and the pushes are the only difference
  // between the two.
  auto run = [](bool pushes) {
    FluidWorld w;
    w.level.AddFloor();
    // 500 kg in about one cubic metre is half the fluid's density, so the crate should float about
    // half under, with its underside near y = 0.5.
    const Entity crate = w.level.AddCrate("Crate", glm::vec3(0, 2, 0), 500.0f);
    const Entity pool = w.AddPool(glm::vec3(0, 0.5f, 0), glm::vec3(2, 0.5f, 2));
    w.Start();
    for (int frame = 0; frame < 600; ++frame) {
      FluidReport r;
      r.entity = crate;
      r.impulse = pushes ? glm::vec3(0, 40, 0) : glm::vec3(0);
      r.angular_impulse = pushes ? glm::vec3(20, 0, 0) : glm::vec3(0);
      r.count = 10;
      r.surface_height = 1.0f;
      r.density = 1000.0f;
      w.Emitter(pool).fluid_reports.push_back(r);
      // A second report for the same crate with an infinite surface height and a far larger push.
      // It goes into both runs, and the bounds checked at the end show that it has not thrown the
      // crate off.
      FluidReport broken = r;
      broken.surface_height = std::numeric_limits<float>::infinity();
      broken.impulse = glm::vec3(0, 1e4f, 0);
      w.Emitter(pool).fluid_reports.push_back(broken);
      w.Couple();
      // Reports must be used once: left in the list, they would be applied again on the next
      // frame.
      EXPECT_TRUE(w.Emitter(pool).fluid_reports.empty()) << "the reports are taken";
      w.level.Frames(1);
    }
    End end;
    EXPECT_TRUE(w.level.world.GetBounds(crate, end.lo, end.hi));
    end.velocity = w.level.world.GetVelocity(crate);
    end.spin = w.level.world.GetSpin(crate);
    return end;
  };
  const End pushed = run(true), still = run(false);
  EXPECT_LT(pushed.lo.y, 1.0f);
  EXPECT_GT(pushed.hi.y, 1.0f) << "floating across the surface";
  EXPECT_GT(pushed.lo.y, 0.05f) << "off the floor";
  // Exact equality is meant: the same steps from the same start must give the same bits, so even a
  // trace of the pushes would show.
  EXPECT_EQ(pushed.lo, still.lo);
  EXPECT_EQ(pushed.hi, still.hi);
  EXPECT_EQ(pushed.velocity, still.velocity);
  EXPECT_EQ(pushed.spin, still.spin) << "no upward or turning push while its record is fresh";
}

TEST(FluidCoupling, ABadContainerGetsNoFieldAndTheFirstBakeIsLogged) {
  struct Case {
    glm::vec3 half;
    bool field;
  } cases[] = {{glm::vec3(0.5f), true}, {glm::vec3(0.5f, 0, 0.5f), false}, {glm::vec3(0.5f, -1, 0.5f), false},
               {glm::vec3(std::nanf(""), 0.5f, 0.5f), false}, {glm::vec3(std::numeric_limits<float>::infinity()), false}};
  for (const Case& c : cases) {
    FluidWorld w;
    w.level.AddFloor();
    const Entity pool = w.AddPool(glm::vec3(0, 0.5f, 0), c.half);
    // Sits inside the good container and gives it one collider. The bad containers get none
    // although the crate is there.
    w.level.AddCrate("Crate", glm::vec3(0, 0.5f, 0));
    w.Start();
    w.Couple();
    EXPECT_EQ(w.Emitter(pool).fluid_field != nullptr, c.field) << c.half.x << " " << c.half.y;
    EXPECT_EQ(w.Emitter(pool).fluid_colliders.size(), c.field ? 1u : 0u);
    if (!c.field) continue;
    const FluidField& f = *w.Emitter(pool).fluid_field;
    // 1 m is 20 cells, the margin makes it 24, and the samples at both ends make it 25.
    EXPECT_EQ(f.nx, 25);  // 1 m + 4 cells of 0.05 m
    EXPECT_GT(f.CellsInside(), 0) << "the floor's inside";
    bool logged = false;
    for (const auto& line : w.log.Lines()) {
      // Searching backwards from position 0 can match only at the very start, so this tests for a
      // prefix.
      if (line.text.rfind("Fluid Pool: the level as a 25x25x25 field (0.050 m cells) from ", 0) == 0) {
        logged = line.level == "info " && line.text.find(" cells inside, ") != std::string::npos &&
                 line.text.find("rebaked") == std::string::npos;
      }
    }
    EXPECT_TRUE(logged);
  }
}

TEST(FluidCoupling, ARebakeRunsBehindWhileFramesKeepTheOldField) {
  FluidWorld w;
  w.level.AddFloor();
  const Entity pool = w.AddPool(glm::vec3(0, 0.5f, 0), glm::vec3(0.5f));
  w.Start();
  w.Couple();
  // Holding the pointer keeps the old field alive, so it can be compared with the new one after
  // the swap. It is there as soon as Couple returns, so the first bake is not left to the
  // background.
  const std::shared_ptr<const FluidField> first = w.Emitter(pool).fluid_field;
  ASSERT_TRUE(first);
  w.Couple();
  EXPECT_EQ(w.Emitter(pool).fluid_bake, nullptr) << "an unchanged level bakes nothing";

  std::mutex m;
  std::condition_variable cv;
  bool open = false, waiting = false;
  // The baking thread calls this. It reports that it has arrived, then blocks until the test opens
  // the latch. It uses the test's locals by reference, so the test must not end while a bake is in
  // it.
  fluidBakeHold = [&] {
    std::unique_lock<std::mutex> lock(m);
    waiting = true;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  };
  const Entity wall = w.level.AddBox("Wall", glm::vec3(0.5f, 0.5f, 0), glm::vec3(0.1f, 0.5f, 0.5f));
  w.level.scene.UpdateWorldTransforms();
  // A static body inside the pool's field changes the stamp, which is what makes the next Couple
  // start a bake.
  ASSERT_TRUE(w.level.world.AddEntity(w.level.scene, wall));
  // Coupling and stepping both go on while the bake is blocked. If either waited for it, the test
  // would hang here, as the latch opens only after the loop.
  for (int frame = 0; frame < 20; ++frame) {
    w.Couple();
    w.level.Frames(1);
    EXPECT_EQ(w.Emitter(pool).fluid_field, first) << "the old field stays while the bake is held";
  }
  {
    std::unique_lock<std::mutex> lock(m);
    // Makes sure that the thread has really reached the latch before it is opened. The flag covers
    // the case where it arrived before this wait began.
    cv.wait(lock, [&] { return waiting; });
    open = true;
    cv.notify_all();
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The new field is handed over inside Couple, so it has to be called until the version moves
  // from 0. The minute is only there to end a run that would hang.
  while (w.Emitter(pool).fluid_field_version == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    w.Couple();
  }
  fluidBakeHold = nullptr;
  ASSERT_EQ(w.Emitter(pool).fluid_field_version, 1u);
  EXPECT_NE(w.Emitter(pool).fluid_field, first);
  EXPECT_GT(w.Emitter(pool).fluid_field->CellsInside(), first->CellsInside()) << "the wall is in the new field";
  int rebaked = 0;
  for (const auto& line : w.log.Lines()) {
    const std::string suffix = " (rebaked: the level changed)";
    // The length is checked first: the subtraction is unsigned and would wrap round for a line
    // shorter than the suffix.
    rebaked += line.text.rfind("Fluid Pool: the level as a ", 0) == 0 && line.text.size() > suffix.size() &&
               line.text.compare(line.text.size() - suffix.size(), suffix.size(), suffix) == 0;
  }
  EXPECT_EQ(rebaked, 1);
  w.Couple();
  EXPECT_EQ(w.Emitter(pool).fluid_bake, nullptr) << "the handed-over field carries the stamp: no second bake";
}

// The latch is opened only after the emitter is gone, so a Destroy that waited for the bake would
// never return.
TEST(FluidCoupling, AnEmitterDroppedMidBakeDoesNotWait) {
  FluidWorld w;
  w.level.AddFloor();
  const Entity pool = w.AddPool(glm::vec3(0, 0.5f, 0), glm::vec3(0.5f));
  w.Start();
  w.Couple();
  std::mutex m;
  std::condition_variable cv;
  bool open = false;
  fluidBakeHold = [&] {
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return open; });
  };
  const Entity wall = w.level.AddBox("Wall", glm::vec3(0.5f, 0.5f, 0), glm::vec3(0.1f, 0.5f, 0.5f));
  w.level.scene.UpdateWorldTransforms();
  ASSERT_TRUE(w.level.world.AddEntity(w.level.scene, wall));
  w.Couple();
  // A weak pointer, so the test does not keep the record alive itself. It expires once both the
  // emitter and the baking thread have let go.
  std::weak_ptr<FluidBake> bake = w.Emitter(pool).fluid_bake;
  ASSERT_FALSE(bake.expired());
  w.level.scene.registry.Destroy(pool);  // returns at once though the bake is held
  fluidBakeHold = nullptr;
  {
    // Set under the lock, so the thread cannot miss the change between checking the flag and going
    // to sleep.
    std::lock_guard<std::mutex> lock(m);
    open = true;
  }
  cv.notify_all();
  // Waits for the thread to finish before the test returns, because the held bake still uses the
  // mutex, the condition and the flag on this stack.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!bake.expired() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_TRUE(bake.expired()) << "the bake's thread lets go of its record when done";
}

}  // namespace
}  // namespace qs
