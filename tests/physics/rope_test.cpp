// The rope builder: how a path is cut into links, what is made for each (mesh, body, joints) and
// under which names, and how a built rope hangs in the physics world.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <glm/gtc/quaternion.hpp>

#include "physics/Joints.h"
#include "physics/Rope.h"
#include "physics_fixture.h"
#include "render/Material.h"
#include "render/Mesh.h"
#include "support/LogCapture.h"

namespace qs::test {
namespace {

// One rope in a scene of its own, with the count BuildRope returned for it. Component() gives null
// when no Rope was put on the entity, so tests of refused paths can ask for it; JointNamed() is
// for joints that must exist.
struct Built {
  Scene scene;
  Entity rope = NullEntity;
  size_t links = 0;
  const Rope* Component() const { return scene.registry.TryGet<Rope>(rope); }
  const Joint& JointNamed(const std::string& name) { return scene.registry.Get<Joint>(scene.FindByName(name)); }
};

// The entity gets its name before BuildRope runs, because links, joints, material and log line are
// all named after it. The whole result lives on the heap, so the scene stays at one address while
// it is handed back.
std::unique_ptr<Built> Build(const RopeDesc& desc, const std::string& name = "Rope") {
  auto b = std::make_unique<Built>();
  b->rope = b->scene.CreateEntity(name);
  b->links = BuildRope(b->scene, b->rope, desc);
  return b;
}

// A level path along +X at a height of 5 m. Everything not set here keeps the RopeDesc default,
// which the expected numbers in the tests below rely on.
RopeDesc Straight(float length, bool chain = false) {
  RopeDesc d;
  d.points = {glm::vec3(0, 5, 0), glm::vec3(length, 5, 0)};
  d.chain = chain;
  return d;
}

TEST(RopeTest, LinkCountsLengthsAndJoints) {
  struct Case {
    const char* what;
    RopeDesc desc;
    size_t links;
    const char* line;
  };
  RopeDesc longPath = Straight(50.0f);
  RopeDesc unpinned = Straight(2.0f);
  unpinned.pin_start = false;
  RopeDesc bothEnds = Straight(0.1f, true);
  bothEnds.pin_end = true;
  RopeDesc corner;
  // The repeated first point adds no length: 0 + 1.5 + 0.5 = 2.0 m. At 0.3 m a segment that is
  // 6.67, rounded up to 7 links of 2.0 / 7 = 0.29 m, so links come out no longer than asked.
  corner.points = {glm::vec3(0), glm::vec3(0), glm::vec3(0, -1.5f, 0), glm::vec3(0.5f, -1.5f, 0)};
  corner.segment_length = 0.3f;
  // With n links, a rope pinned at its start has n - 1 joints between neighbours, one pin and n
  // reaches: 13 + 1 + 14 = 28. Without the pin the reaches go too, leaving 13. One link pinned at
  // both ends has no neighbour: two pins and one reach make 3. At the cap of 200 links, 50 m gives
  // longer links of 0.25 m instead of more of them.
  const Case cases[] = {
      {"default segment", Straight(2.0f), 14, "Rope R: 14 pieces of 0.14 m (2.0 m), 28 joints"},
      {"a chain", Straight(2.0f, true), 14, "Rope R: 14 links of 0.14 m (2.0 m), 28 joints"},
      {"200 links at most", longPath, 200, "Rope R: 200 pieces of 0.25 m (50.0 m), 400 joints"},
      {"no start pin, no reach", unpinned, 14, "Rope R: 14 pieces of 0.14 m (2.0 m), 13 joints"},
      {"one link pinned at both ends", bothEnds, 1, "Rope R: 1 links of 0.10 m (0.1 m), 3 joints"},
      {"a corner and a repeated point", corner, 7, "Rope R: 7 pieces of 0.29 m (2.0 m), 14 joints"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The capture has to stand before Build, or the line logged while building would be missed.
    LogCapture log;
    auto b = Build(c.desc, "R");
    EXPECT_EQ(b->links, c.links);
    // Exactly one line is expected, and the assert also stops the test before Lines()[0] is read
    // from an empty list.
    ASSERT_EQ(log.Lines().size(), 1u);
    EXPECT_EQ(log.Lines()[0].text, c.line);
    ASSERT_NE(b->Component(), nullptr);
    EXPECT_EQ(b->Component()->links.size(), c.links);
  }
}

TEST(RopeTest, APathWithoutLengthBuildsNothing) {
  // No points, a single point, two points about 0.00001 m apart, and lengths that come out as NaN
  // or infinite: all must be refused alike.
  const std::vector<std::vector<glm::vec3>> paths = {
      {}, {glm::vec3(1, 2, 3)}, {glm::vec3(1), glm::vec3(1.00001f, 1, 1)}, {glm::vec3(0), glm::vec3(NAN, 0, 0)},
      {glm::vec3(0), glm::vec3(INFINITY, 0, 0)}};
  for (const auto& path : paths) {
    SCOPED_TRACE(path.size());
    LogCapture log;
    RopeDesc d;
    d.points = path;
    auto b = Build(d);
    EXPECT_EQ(b->links, 0u);
    EXPECT_TRUE(log.Has("warn ", "Rope Rope: its path has no length"));
    EXPECT_EQ(b->Component(), nullptr);
    // A refused path must leave nothing behind: no link or joint entities made before the build
    // gave up.
    EXPECT_EQ(b->scene.registry.Alive(), 1u) << "only the rope entity";
  }
}

TEST(RopeTest, LinksStandAlongThePathWithTheirBodies) {
  RopeDesc d;
  d.points = {glm::vec3(0, 0, 0), glm::vec3(0, -1.5f, 0), glm::vec3(0.5f, -1.5f, 0)};
  d.segment_length = 0.3f;
  auto b = Build(d);
  const Rope& rope = *b->Component();
  ASSERT_EQ(rope.links.size(), 7u);
  EXPECT_NEAR(rope.length, 2.0f, 1e-5f);
  EXPECT_FALSE(rope.chain);
  // Links are cut by distance along the whole path, not leg by leg, so a corner can fall inside
  // one.
  const float h = 2.0f / 7.0f;
  // The point at distance s along the path: down the first leg up to 1.5 m, then along +X.
  auto at = [](float s) { return s <= 1.5f ? glm::vec3(0, -s, 0) : glm::vec3(s - 1.5f, -1.5f, 0); };
  for (size_t k = 0; k < rope.links.size(); ++k) {
    SCOPED_TRACE(k);
    const Entity link = rope.links[k];
    char name[16];
    std::snprintf(name, sizeof name, "Rope.%03zu", k);
    EXPECT_EQ(b->scene.registry.Get<NameComponent>(link).name, name);
    const Transform& t = b->scene.registry.Get<Transform>(link);
    // Link 5 runs from s = 1.429 to 1.714 and so spans the corner at 1.5. It lies on the straight
    // line between (0, -1.429) and (0.214, -1.5), shorter than h, yet its mass below is still
    // reckoned from h.
    const glm::vec3 from = at(h * float(k)), to = at(h * float(k + 1));
    EXPECT_NEAR(glm::distance(t.position, (from + to) * 0.5f), 0.0f, 1e-5f);
    // A link's long axis is its local +Y, so its rotation must carry +Y onto the direction of
    // travel.
    EXPECT_NEAR(glm::distance(t.rotation * glm::vec3(0, 1, 0), glm::normalize(to - from)), 0.0f, 1e-5f);
    const PhysicsBody& body = b->scene.registry.Get<PhysicsBody>(link);
    EXPECT_EQ(body.kind, uint32_t(BodyKind::Dynamic));
    EXPECT_EQ(body.shape, uint32_t(ColliderShape::Capsule));
    // Mass goes by length, at a default of 0.4 kg per metre: 0.286 m gives 0.114 kg.
    EXPECT_NEAR(body.mass, h * 0.4f, 1e-6f);
    EXPECT_FLOAT_EQ(body.friction, 0.8f);
    EXPECT_FLOAT_EQ(body.damping, 0.05f) << "damped as any body";
    EXPECT_TRUE(body.nav_ignore);
  }
  // Straight down, the link turns +Y onto -Y: half a turn.
  const glm::quat down = b->scene.registry.Get<Transform>(rope.links[0]).rotation;
  // Any level axis would turn +Y onto -Y; the test fixes it as X. The absolute value is taken
  // because a quaternion and its negative are the same rotation.
  EXPECT_NEAR(std::abs(down.x), 1.0f, 1e-5f);
}

TEST(RopeTest, JointsAreNamedAfterTheRopeAndStandAtTheirAnchors) {
  auto b = Build(Straight(2.0f));
  const Rope& rope = *b->Component();
  ASSERT_EQ(rope.joints.size(), 28u);
  const float h = 2.0f / 14.0f;
  const Joint& first = b->JointNamed("Rope.joint000");
  EXPECT_EQ(first.type, uint32_t(JointType::Cone));
  EXPECT_EQ(first.entity_a, rope.links[0]);
  EXPECT_EQ(first.entity_b, rope.links[1]);
  EXPECT_EQ(first.body_b, "Rope.001");
  // Joint k stands where links k and k + 1 meet, so the first is one link length h from the start.
  EXPECT_NEAR(glm::distance(first.position, glm::vec3(h, 5, 0)), 0.0f, 1e-5f);
  EXPECT_FLOAT_EQ(first.swing, 60.0f);
  EXPECT_FLOAT_EQ(first.twist, 20.0f);
  EXPECT_EQ(first.solver_steps, 12);
  EXPECT_FALSE(first.frame_from_entity);
  EXPECT_NEAR(glm::dot(first.axis, first.normal), 0.0f, 1e-6f);
  EXPECT_NEAR(glm::distance(b->scene.registry.Get<Transform>(b->scene.FindByName("Rope.joint000")).position,
                            first.position), 0.0f, 1e-6f)
      << "the joint's entity stands at its anchor";

  const Joint& start = b->JointNamed("Rope.start");
  EXPECT_EQ(start.type, uint32_t(JointType::Point));
  EXPECT_EQ(start.chain_index, -1);
  EXPECT_TRUE(start.body_b.empty()) << "tied to the world";

  // A reach limits how far a link's centre may get from the start pin. For link 13 the rope up to
  // there measures 13.5 h = 1.929 m, and with 2 % to spare the limit is 1.967 m.
  const Joint& reach = b->JointNamed("Rope.reach013");
  EXPECT_EQ(reach.type, uint32_t(JointType::Distance));
  EXPECT_TRUE(reach.reach);
  EXPECT_TRUE(reach.collide);
  EXPECT_EQ(reach.chain_index, 13);
  EXPECT_EQ(reach.entity_a, rope.links[13]);
  EXPECT_NEAR(reach.linear_high, 13.5f * h * 1.02f, 1e-5f);
  // Joints of all three kinds point back to the rope entity they belong to.
  for (Entity e : rope.joints) EXPECT_EQ(b->scene.registry.Get<Joint>(e).chain, b->rope);
}

TEST(RopeTest, AnEndTiedToABodyGetsAnEndReach) {
  // Put together by hand instead of through Build, so that the weight is already in the scene when
  // BuildRope looks for the end object and its position.
  Built b;
  Transform weight;
  weight.position = glm::vec3(3, 5, 0);
  b.scene.CreateEntity("Weight", weight);
  b.rope = b.scene.CreateEntity("Line");
  RopeDesc d = Straight(2.0f);
  d.end_object = "Weight";
  d.break_strength = 7.0f;
  BuildRope(b.scene, b.rope, d);
  const Joint& end = b.JointNamed("Line.end");
  EXPECT_EQ(end.body_b, "Weight");
  EXPECT_EQ(end.chain_index, 13);
  EXPECT_FLOAT_EQ(end.break_strength, 7.0f);
  // The number is one past the last link's, 14 for links 0 to 13, as this reach ends at the tied
  // body and not at a link.
  const Joint& endReach = b.JointNamed("Line.reach014");
  EXPECT_EQ(endReach.chain_index, 14);
  EXPECT_EQ(endReach.body_a, "Weight");
  // The path ends at x = 2 and the weight's centre is at x = 3, so the limit is 1 m more than the
  // 2 m of rope, plus 2 %: 3.06 m. The break strength stays on the end joint alone; the reach has
  // 0.
  EXPECT_NEAR(endReach.linear_high, (1.0f + 2.0f) * 1.02f, 1e-5f);
  EXPECT_FLOAT_EQ(endReach.break_strength, 0.0f);
}

TEST(RopeTest, MeshesAndMaterial) {
  auto rope = Build(Straight(2.0f));
  auto chain = Build(Straight(2.0f, true), "Chain");
  // The first primitive of link k, as a pair of mesh and material. The meshes are compared by
  // pointer, so equal means shared and not merely alike.
  auto meshOf = [](Built& b, size_t k) {
    return b.scene.registry.Get<MeshRenderer>(b.Component()->links[k]).primitives.at(0);
  };
  EXPECT_EQ(meshOf(*rope, 0).first, meshOf(*rope, 1).first) << "a rope's links share one capsule";
  EXPECT_EQ(meshOf(*rope, 0).first->indices.size(), 216u * 3u);
  EXPECT_EQ(meshOf(*rope, 0).second->name, "Rope rope");
  EXPECT_FLOAT_EQ(meshOf(*rope, 0).second->roughness, 0.85f);
  EXPECT_NE(meshOf(*chain, 0).first, meshOf(*chain, 1).first) << "a chain's rings alternate";
  EXPECT_EQ(meshOf(*chain, 0).first, meshOf(*chain, 2).first);
  EXPECT_EQ(meshOf(*chain, 0).second->name, "Chain chain");
  EXPECT_FLOAT_EQ(meshOf(*chain, 0).second->metallic, 1.0f);
  EXPECT_FLOAT_EQ(chain->JointNamed("Chain.joint000").twist, 170.0f);

  // A capsule's straight part is 2 s long between its caps; a ring is h + 3.8 R long and turned
  // rings stand across each other.
  const auto capsule = MakeRopeLinkMesh(0.03f, 0.07f);
  EXPECT_NEAR(capsule->bounds_max.y - capsule->bounds_min.y, 2 * 0.07f + 2 * 0.03f, 1e-5f);
  EXPECT_NEAR(capsule->bounds_max.x, 0.03f, 1e-5f);
  const float h = 0.25f, r = 0.03f;
  // The third argument is half the oval's length along the middle of its wire: 0.027 + 0.125 =
  // 0.152 m. The wire's radius adds 0.03, and twice 0.182 is the 0.364 m of h + 3.8 R. Across, 1.5
  // R + R gives 2.5 R.
  const auto ring = MakeChainLinkMesh(r, 1.5f * r, 0.9f * r + 0.5f * h, false);
  const auto turned = MakeChainLinkMesh(r, 1.5f * r, 0.9f * r + 0.5f * h, true);
  EXPECT_EQ(ring->indices.size(), 512u * 3u);
  EXPECT_NEAR(ring->bounds_max.y - ring->bounds_min.y, h + 3.8f * r, 1e-3f) << "33 samples round the oval";
  EXPECT_NEAR(ring->bounds_max.x, 2.5f * r, 1e-4f);
  EXPECT_NEAR(ring->bounds_max.z, r, 1e-4f);
  EXPECT_NEAR(turned->bounds_max.z, 2.5f * r, 1e-4f);
  EXPECT_NEAR(turned->bounds_max.x, r, 1e-4f);
}

TEST(RopeTest, ARopeAndAChainHangFromTheirPins) {
  for (const bool chain : {false, true}) {
    SCOPED_TRACE(chain ? "chain" : "rope");
    PhysicsLevel level;
    const Entity rope = level.scene.CreateEntity("Rope");
    RopeDesc d = Straight(2.0f, chain);
    if (chain) d.segment_length = 0.25f;
    const size_t n = BuildRope(level.scene, rope, d);
    level.world.Build(level.scene);
    // n - 1 joints between links, the start pin and n reaches make 2n, so each joint described in
    // the scene was really made in the physics world.
    EXPECT_EQ(level.world.Internals().joints->MadeCount(), 2 * n);
    level.Frames(480);
    // This is the centre of the last link, half a link short of the rope's end: about 1.93 m from
    // the pin for the rope when taut. The bounds leave room for a swing still going on after 8 s.
    const glm::vec3 last = level.Position(level.scene.registry.Get<Rope>(rope).links.back());
    EXPECT_GT(5.0f - last.y, 1.4f) << "it swung down";
    EXPECT_LT(glm::distance(last, glm::vec3(0, 5, 0)), 2.05f) << "it did not stretch";
  }
}

// The sag of a catenary of length `length` hanging between two points `span` apart at one height.
float CatenarySag(float length, float span) {
  // length = 2 a sinh(span / 2a): solve for a by bisection (the left side falls as a grows).
  float lo = 0.01f, hi = 1000.0f;
  // Needs length > span: otherwise the left side stays above length and lo just climbs to 1000. A
  // hundred halvings are more than a float can resolve.
  for (int i = 0; i < 100; ++i) {
    const float a = 0.5f * (lo + hi);
    (2.0f * a * std::sinh(span / (2.0f * a)) > length ? lo : hi) = a;
  }
  const float a = 0.5f * (lo + hi);
  // The curve is y = a cosh(x / a), lowest at x = 0 with the ends at half the span. For 5.657 m
  // over 4 m, a is about 1.34 and the sag about 1.79 m.
  return a * (std::cosh(span / (2.0f * a)) - 1.0f);
}

// Ropes pinned at both ends, slack or nearly taut, up to the most links a rope gets: each keeps its
// length at every frame and hangs at its catenary's sag after ten seconds.
TEST(RopeTest, PinnedAtBothEndsItKeepsItsLengthAndHangsAsACatenary) {
  struct Case {
    const char* what;
    bool chain;
    float mass;  // kg per metre
    float length, span;
    int links;
  };
  const Case cases[] = {
      {"a light rope", false, 0.4f, 5.657f, 4.0f, 57},  {"a heavy rope", false, 4.0f, 5.657f, 4.0f, 57},
      {"a chain", true, 2.0f, 5.657f, 4.0f, 57},        {"10 m over 8 m in 100 links", false, 0.4f, 10.0f, 8.0f, 100},
      {"30 m over 20 m in 120 links", false, 0.4f, 30.0f, 20.0f, 120},
      {"2 m over 1.9 m in 40 links", false, 0.4f, 2.0f, 1.9f, 40},
      {"a chain of 20 m over 16 m in 200 links", true, 2.0f, 20.0f, 16.0f, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PhysicsLevel level;
    const Entity rope = level.scene.CreateEntity("Rope");
    RopeDesc d;
    // The rope starts as a V. Half the length is the slanted side and half the span the level one,
    // so Pythagoras gives the depth: 2.0 m for 5.657 m over 4 m, deeper than the catenary it must
    // settle into.
    const float drop = std::sqrt(0.25f * c.length * c.length - 0.25f * c.span * c.span);
    d.points = {glm::vec3(0, 5, 0), glm::vec3(0.5f * c.span, 5 - drop, 0), glm::vec3(c.span, 5, 0)};
    // The link count is rounded up, so a quotient a hair above 57 would give 58 links. The factor
    // brings it to about 56.99, which rounds up to the 57 wanted.
    d.segment_length = c.length / c.links * 1.0001f;
    d.pin_end = true;
    d.chain = c.chain;
    d.mass = c.mass;
    ASSERT_EQ(BuildRope(level.scene, rope, d), static_cast<size_t>(c.links));
    level.world.Build(level.scene);
    const Rope& built = level.scene.registry.Get<Rope>(rope);
    // The rope's centre line: from the start pin through every link's centre to the end pin.
    auto centreLength = [&]() {
      float length = 0.0f;
      glm::vec3 from = d.points.front();
      for (Entity link : built.links) {
        length += glm::distance(from, level.Position(link));
        from = level.Position(link);
      }
      return length + glm::distance(from, d.points.back());
    };
    const float rest = centreLength();
    // Lines between centres cut the corner at the bottom of the V, so the sum may fall a little
    // short of the path's length.
    EXPECT_NEAR(rest, built.length, 0.02f * built.length) << "the centre line follows the path as built";
    float longest = 0.0f, lowestMean = 0.0f;
    const int frames = 10 * 60, last = 60;
    for (int i = 0; i < frames; ++i) {
      level.Frames(1);
      // The worst frame counts, not the last, so a brief stretch during the fall is caught too.
      longest = std::max(longest, centreLength());
      if (i >= frames - last) {
        float lowest = 5.0f;
        for (Entity link : built.links) lowest = std::min(lowest, level.Position(link).y);
        // The lowest link is averaged over the last second, which evens out swaying that has not
        // yet died down.
        lowestMean += lowest / last;
      }
    }
    EXPECT_LT(longest, rest * 1.02f) << "stretched at worst by " << (longest / rest - 1.0f) * 100.0f << " %";
    EXPECT_NEAR(5.0f - lowestMean, CatenarySag(built.length, c.span), 0.1f) << "the sag of its catenary";
  }
}

// A rope hanging from its pin, let go 30 degrees out, swings as a pendulum does: each swing reaches
// nearly as far as the last (its links are damped only as any body is), and it still swings at 5 s.
TEST(RopeTest, AFreeRopeSwingsOnWithItsDampingOnly) {
  for (const bool chain : {false, true}) {
    SCOPED_TRACE(chain ? "chain" : "rope");
    PhysicsLevel level;
    const Entity rope = level.scene.CreateEntity("Rope");
    const float a = 30.0f * 3.14159265f / 180.0f;
    RopeDesc d;
    // A straight rope 30 degrees from the vertical, so it starts as a pendulum held out and not as
    // a falling loop.
    d.points = {glm::vec3(0, 5, 0), glm::vec3(0, 5, 0) + 2.0f * glm::vec3(std::sin(a), -std::cos(a), 0)};
    d.chain = chain;
    BuildRope(level.scene, rope, d);
    level.world.Build(level.scene);
    const Entity tip = level.scene.registry.Get<Rope>(rope).links.back();
    std::vector<float> xs;
    for (int f = 0; f < 330; ++f) {
      level.Frames(1);
      xs.push_back(level.Position(tip).x);
    }
    std::vector<float> turns;  // the tip's farthest reach at each turning point
    for (size_t f = 1; f + 1 < xs.size(); ++f) {
      const float m = std::abs(xs[f]);
      // A turning point is a sample no nearer the middle than either neighbour. Those within 0.1 m
      // of the middle are left out as ripples of the links.
      if (m >= std::abs(xs[f - 1]) && m >= std::abs(xs[f + 1]) && m > 0.1f) turns.push_back(m);
    }
    // Without enough turning points the loop below would compare little or nothing and still pass.
    ASSERT_GE(turns.size(), 4u) << "it swings back and forth";
    for (size_t k = 1; k < turns.size(); ++k) {
      EXPECT_GT(turns[k], 0.8f * turns[k - 1]) << "swing " << k << " reaches " << turns[k] << " m after " << turns[k - 1];
    }
    float fastest = 0.0f;
    // Sample 300 is about 5 s in. The step between frames times 60 is the speed in m/s, and the
    // largest is taken because the tip is slow near a turning point.
    for (size_t f = 300; f + 1 < xs.size(); ++f) fastest = std::max(fastest, std::abs(xs[f + 1] - xs[f]) * 60.0f);
    EXPECT_GT(fastest, 0.5f) << "still swinging at 5 s";
  }
}

}  // namespace
}  // namespace qs::test
