// Occlusion on the offline device with scripted ray worlds: walls counted along the ray, the
// shared ray budget and its rotating cursor, the smoothed gain and cutoff (and what they do to a
// tone), switching it off, no rays; and once through a real physics world.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>

#include "SoundWorld.h"
#include "physics/ColliderGeometry.h"
#include "physics/PhysicsComponents.h"
#include "physics/PhysicsWorld.h"

namespace qs::audiotest {
namespace {

// Voices are placed around a listener at the origin with boxes in between, and frames are run to
// see how many walls a voice is given and what that does to its sound. The scripted rays answer
// from a list of boxes and log what was cast, so the number, origin and length of the rays can be
// checked too. In a voice's occlusion, y is the target wall count, x the smoothed count that
// follows it, z the volume and w the cutoff. The target can be read after one frame, while x needs
// many to settle.
constexpr double kPi = 3.14159265358979323846;

// A wall across the x axis between x0 and x1.
void Slab(ScriptedRays& rays, Entity e, float x0, float x1, bool dynamic = false) {
  // Ten units high and wide around the axis, so a ray along x cannot miss it.
  rays.Add(e, glm::vec3(x0, -5.0f, -5.0f), glm::vec3(x1, 5.0f, 5.0f), dynamic);
}

TEST(AudioOcclusion, WallsAlongTheRayByTheTable) {
  // Rows list their things from the nearest to the farthest, because the checks on the second ray
  // take the first thing as the first hit.
  struct Thing {
    float x0, x1;
    bool dynamic;
    bool own;       // the voice's own entity
    bool nameless;  // a body without an entity
  };
  const struct {
    const char* what;
    float at;  // the voice on the x axis; the listener at the origin
    std::vector<Thing> things;
    bool oneShot;
    float walls;
    // A ray that hits something is followed by another from just behind the hit, so one wall with
    // a clear way beyond costs two rays. Static bodies add a wall and dynamic ones do not, yet
    // both use up a ray. The walk ends at two walls or after four rays.
    int rays;
  } cases[] = {
      {"nothing in the way", 10.0f, {}, false, 0.0f, 1},
      {"nearer than 0.3", 0.25f, {{0.1f, 0.15f, false, false, false}}, false, 0.0f, 0},
      {"beyond its maximum distance of 40", 41.0f, {{5.0f, 6.0f, false, false, false}}, false, 0.0f, 0},
      {"just inside its maximum distance", 39.0f, {{5.0f, 6.0f, false, false, false}}, false, 1.0f, 2},
      {"a dynamic crate, then a static wall",
       10.0f,
       {{3.0f, 4.0f, true, false, false}, {6.0f, 7.0f, false, false, false}},
       false,
       1.0f,
       3},
      {"three static walls",
       10.0f,
       {{2.0f, 2.5f, false, false, false}, {4.0f, 4.5f, false, false, false}, {6.0f, 6.5f, false, false, false}},
       false,
       2.0f,
       2},
      {"a crate, then the voice's own body",
       10.0f,
       {{3.0f, 4.0f, true, false, false}, {8.0f, 12.0f, false, true, false}},
       false,
       0.0f,
       2},
      {"four crates end the walk before the wall",
       10.0f,
       {{1.0f, 1.5f, true, false, false},
        {2.0f, 2.5f, true, false, false},
        {3.0f, 3.5f, true, false, false},
        {4.0f, 4.5f, true, false, false},
        {6.0f, 6.5f, false, false, false}},
       false,
       0.0f,
       4},
      {"a one-shot behind a wall without an entity", 10.0f, {{5.0f, 6.0f, false, false, true}}, true, 1.0f, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SoundWorld world;
    // A one-shot has no entity, so it has no body to skip and its voice is looked up in the list
    // of one-shots instead.
    const Entity voice = c.oneShot ? NullEntity : world.AddSource("Voice", glm::vec3(c.at, 0.0f, 0.0f));
    world.Start();
    const glm::vec3 at(c.at, 0.0f, 0.0f);
    if (c.oneShot) world.audio.PlayOneShot(world.tone, 1.0f, &at, Bus::Effects);
    ScriptedRays rays;
    for (const Thing& t : c.things) {
      const Entity e = t.own ? voice : t.nameless ? NullEntity : world.AddThing("Thing");
      Slab(rays, e, t.x0, t.x1, t.dynamic);
    }
    world.Frame(kFrame, &rays);
    const Voice& v = c.oneShot ? AudioTestHook::OneShots(world.audio).at(0) : world.VoiceOf(voice);
    EXPECT_EQ(v.occlusion.y, c.walls) << "target walls";
    EXPECT_EQ(world.audio.occlusion.rays_used, c.rays);
    EXPECT_EQ(rays.rays.size(), size_t(c.rays));
    if (!rays.rays.empty()) EXPECT_EQ(rays.rays[0].skip, voice) << "the first ray passes the voice's own body";
    if (rays.rays.size() > 1) {
      EXPECT_NEAR(rays.rays[1].origin.x, c.things[0].x0 + 0.02f, 1e-4f) << "the next ray starts just past the hit";
      // The second ray covers what is left of the way: for the crate at 3 and the voice at 10 it
      // starts at 3.02 and is 6.98 long.
      EXPECT_NEAR(rays.rays[1].length, c.at - c.things[0].x0 - 0.02f, 1e-4f);
    }
  }
}

TEST(AudioOcclusion, TwentyVoicesShareABudgetOfSixteenAndAllAreRefreshedInTwoFrames) {
  SoundWorld world;
  ScriptedRays rays;
  std::vector<Entity> voices;
  for (int i = 0; i < 20; ++i) {
    // Each sits just inside a small wall of its own, so one ray finds the wall and ends.
    const float angle = float(i) * float(2.0 * kPi / 20.0);
    // Neighbours on the circle are 18 degrees or about 1.56 units apart, so no ray meets another
    // voice's wall. Past the hit, at most about 0.005 units are left to the voice, too little for
    // a second ray.
    const glm::vec3 at(5.0f * std::cos(angle), 0.0f, 5.0f * std::sin(angle));
    voices.push_back(world.AddSource("Voice", at));
    rays.Add(world.AddThing("Wall"), at - glm::vec3(0.02f), at + glm::vec3(0.02f));
  }
  world.Start();
  EXPECT_EQ(world.audio.occlusion.rays, 16) << "the default budget";

  auto occluded = [&world, &voices] {
    int n = 0;
    // Counts targets rather than smoothed values, since a target is complete in the frame that
    // casts for it.
    for (Entity v : voices) n += world.VoiceOf(v).occlusion.y == 1.0f;
    return n;
  };
  world.Frame(kFrame, &rays);
  EXPECT_EQ(world.audio.occlusion.rays_used, 16);
  EXPECT_EQ(rays.rays.size(), 16u);
  EXPECT_EQ(occluded(), 16);
  EXPECT_EQ(AudioTestHook::OcclusionCursor(world.audio), 16u);
  world.Frame(kFrame, &rays);
  EXPECT_EQ(world.audio.occlusion.rays_used, 16);
  // The log keeps growing over both frames, whereas rays_used starts again in each.
  EXPECT_EQ(rays.rays.size(), 32u);
  EXPECT_EQ(occluded(), 20) << "every voice was cast for within two frames";
  // The second frame serves voices 16 to 19 and then 0 to 11, so the cursor stands at 32 mod 20 =
  // 12. Voices 12 to 15 keep the target from the first frame.
  EXPECT_EQ(AudioTestHook::OcclusionCursor(world.audio), 12u);
}

// The steady magnitude of the voice filter's two one-pole stages at the cutoff, for a tone.
double TwoStageResponse(double cutoff, double hz) {
  // Each stage computes y += k * (x - y), whose response is k / (1 - (1 - k) / z); the variable z
  // below already holds the inverse. It is 1 at 0 Hz, and for tones far below the sample rate the
  // two stages together come near 1 / (1 + (hz / cutoff)^2), about 0.94 for 300 Hz at a cutoff of
  // 1200.
  const double k = 1.0 - std::exp(-2.0 * kPi * cutoff / kRate);
  const std::complex<double> z = std::polar(1.0, -2.0 * kPi * hz / kRate);
  const double stage = std::abs(k / (1.0 - (1.0 - k) * z));
  return stage * stage;
}

TEST(AudioOcclusion, WallsSettleAtTheirGainAndCutoffAndFilterTheTone) {
  const struct {
    int walls;
    float volume, cutoff;
  } cases[] = {{0, 1.0f, 20000.0f}, {1, 0.45f, 1200.0f}, {2, 0.2025f, 600.0f}};
  double clear = 0.0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.walls);
    SoundWorld world(300.0);
    const Entity voice = world.AddSource("Voice", glm::vec3(0.0f, 0.0f, -2.0f));  // inside its full-level radius
    world.Start();
    ScriptedRays rays;
    // The walls stand at z from -1.5 to -1.3 and from -1.0 to -0.8, both between the listener and
    // the voice at -2.
    for (int i = 0; i < c.walls; ++i) rays.Add(world.AddThing("Wall"), glm::vec3(-5, -5, -1.5f + 0.5f * i), glm::vec3(5, 5, -1.3f + 0.5f * i));
    std::vector<float> out;
    for (int frame = 0; frame < 120; ++frame) {
      world.Frame(kFrame, &rays);
      out = world.Render(kRate / 60);
    }
    const Voice& v = world.VoiceOf(voice);
    EXPECT_NEAR(v.occlusion.x, float(c.walls), 1e-4f);
    EXPECT_NEAR(v.lowpass->TargetGain(), c.volume, 1e-4f);
    EXPECT_NEAR(v.lowpass->TargetCutoff(), c.cutoff, 0.05f);
    const OcclusionState state = world.audio.VoiceOcclusion(world.VoiceId(voice));
    EXPECT_EQ(state.volume, v.occlusion.z);
    EXPECT_EQ(state.cutoff, v.occlusion.w);

    const std::vector<float> settled = world.Render(kRate / 2);
    const double level = Rms(settled, 0, settled.size() / 2, 0);
    if (c.walls == 0) {
      clear = level;
      continue;
    }
    if (c.walls == 1) {
      // Dividing by the clear level cancels the tone's own amplitude and its placement in the
      // stereo field, leaving the wall's gain times the filter's response, about 0.45 * 0.94 =
      // 0.42.
      const double expected = 0.45 * TwoStageResponse(1200.0, 300.0);
      EXPECT_NEAR(Db(level / clear), Db(expected), 0.3) << "a 300 Hz tone behind one wall";
    }
  }
}

TEST(AudioOcclusion, SwitchedOffTheWallsFallBackWithTheSmoothingTime) {
  SoundWorld world;
  const Entity voice = world.AddSource("Voice", glm::vec3(10.0f, 0.0f, 0.0f));
  world.Start();
  ScriptedRays rays;
  Slab(rays, world.AddThing("Wall"), 5.0f, 6.0f);
  for (int i = 0; i < 120; ++i) world.Frame(kFrame, &rays);
  ASSERT_NEAR(world.VoiceOf(voice).occlusion.x, 1.0f, 1e-4f);

  world.audio.occlusion.enabled = false;
  // One frame as long as the smoothing time leaves exp(-1), about 0.37, of the single wall, while
  // the target drops to 0 at once.
  world.Frame(world.audio.occlusion.smoothing, &rays);
  EXPECT_EQ(world.VoiceOf(voice).occlusion.y, 0.0f);
  EXPECT_NEAR(world.VoiceOf(voice).occlusion.x, std::exp(-1.0f), 1e-3f) << "one smoothing time later";
  EXPECT_EQ(world.audio.occlusion.rays_used, 0);
  for (int i = 0; i < 120; ++i) world.Frame(kFrame, &rays);
  const OcclusionState state = world.audio.VoiceOcclusion(world.VoiceId(voice));
  // These comparisons are exact, so the smoothed count has to arrive at 0 and not merely come
  // close to it.
  EXPECT_EQ(state.walls, 0.0f);
  EXPECT_EQ(state.volume, 1.0f);
  EXPECT_EQ(state.cutoff, 20000.0f);
}

TEST(AudioOcclusion, WithoutRaysTheTargetsStay) {
  const struct {
    const char* what;
    int32_t budget;
    bool world;
  } cases[] = {{"a budget of 0", 0, true}, {"no world", 16, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SoundWorld world;
    const Entity voice = world.AddSource("Voice", glm::vec3(10.0f, 0.0f, 0.0f));
    world.Start();
    ScriptedRays rays;
    Slab(rays, world.AddThing("Wall"), 5.0f, 6.0f);
    for (int i = 0; i < 60; ++i) world.Frame(kFrame, &rays);
    rays.boxes.clear();  // a ray now would find the way clear
    // Emptying the log as well lets the check below see only rays cast after the budget or the
    // world was taken away.
    rays.rays.clear();
    world.audio.occlusion.rays = c.budget;
    for (int i = 0; i < 60; ++i) world.Frame(kFrame, c.world ? &rays : nullptr);
    EXPECT_TRUE(rays.rays.empty());
    EXPECT_EQ(world.audio.occlusion.rays_used, 0);
    EXPECT_EQ(world.VoiceOf(voice).occlusion.y, 1.0f);
    EXPECT_NEAR(world.VoiceOf(voice).occlusion.x, 1.0f, 1e-4f) << "the smoothing goes on towards the kept target";
  }
}

TEST(AudioOcclusion, ThePhysicsWorldsStaticWallOccludesAndItsCrateDoesNot) {
  SoundWorld world;
  auto body = [&world](const char* name, glm::vec3 at, BodyKind kind) {
    Transform t;
    t.position = at;
    const Entity e = world.scene.CreateEntity(name, t);
    PhysicsBody b;
    b.kind = static_cast<uint32_t>(kind);
    b.shape = static_cast<uint32_t>(ColliderShape::Box);
    world.scene.registry.Emplace<PhysicsBody>(e, b);
    ColliderGeometry g;
    // The three low bits of i choose the signs of x, y and z, giving the eight corners of a box of
    // 1 by 4 by 4; i = 5 gives (0.5, -2, 2).
    for (int i = 0; i < 8; ++i) g.points.push_back(glm::vec3(i & 1 ? 0.5f : -0.5f, i & 2 ? 2.0f : -2.0f, i & 4 ? 2.0f : -2.0f));
    world.scene.registry.Emplace<ColliderGeometry>(e, g);
  };
  body("Wall", glm::vec3(5.0f, 0.0f, 0.0f), BodyKind::Static);
  body("Crate", glm::vec3(0.0f, 0.0f, 5.0f), BodyKind::Dynamic);
  const Entity behindWall = world.AddSource("BehindWall", glm::vec3(10.0f, 0.0f, 0.0f));
  const Entity behindCrate = world.AddSource("BehindCrate", glm::vec3(0.0f, 0.0f, 10.0f));
  PhysicsWorld physics;
  // The bodies must be in the scene before the physics world is built from it. No physics step
  // follows, so the dynamic crate stays where it was put.
  physics.Build(world.scene);
  world.Start();
  world.scene.UpdateWorldTransforms();
  world.audio.Update(world.scene, glm::vec3(0.0f), glm::vec3(0.0f, 0.0f, -1.0f), kFrame, &physics);
  EXPECT_EQ(world.VoiceOf(behindWall).occlusion.y, 1.0f);
  EXPECT_EQ(world.VoiceOf(behindCrate).occlusion.y, 0.0f);
  EXPECT_EQ(world.audio.occlusion.rays_used, 4) << "wall and beyond; crate and beyond";
}

}  // namespace
}  // namespace qs::audiotest
