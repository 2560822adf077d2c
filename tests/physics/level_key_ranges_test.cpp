// Level keys that would add energy or speed without end: a restitution above 1 (each bounce higher
// than the drop), negative friction, a gravity of 1e30. Each is held to what the world carries,
// warned once naming the node and the key, and the box they act on moves as a real one would,
// followed frame by frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "physics_fixture.h"
#include "support/LevelBuilder.h"
#include "support/LogCapture.h"

namespace qs {
namespace {

struct Loaded {
  test::PhysicsLevel w;
  Entity box = NullEntity;
};

// A floor and one box, its bottom 2 m above it, with the box's keys; the scene's keys too.
void LoadBoxLevel(Loaded& out, const test::TempDir& dir, const std::string& boxKeys, const std::string& sceneKeys = "") {
  test::LevelBuilder level;
  const int cube = level.AddMesh({test::CubePrimitive()});
  level.AddNode({.name = "Floor", .mesh = cube, .translation = {0, -0.5f, 0}, .scale = {20, 1, 20},
                 .extras = R"({"qs_body": "static", "qs_shape": "box"})"});
  level.AddNode({.name = "Box", .mesh = cube, .translation = {0, 2.5f, 0},
                 .extras = R"({"qs_body": "dynamic", "qs_shape": "box")" + boxKeys + "}"});
  if (!sceneKeys.empty()) level.SetSceneExtras("{" + sceneKeys + "}");
  ASSERT_TRUE(level.Write(dir.path() / "keys.glb"));
  ASSERT_TRUE(out.w.scene.Load((dir.path() / "keys.glb").string()));
  out.w.world.Build(out.w.scene);
  out.box = out.w.scene.FindByName("Box");
  ASSERT_NE(out.w.Body(out.box), nullptr);
}

TEST(LevelKeyRanges, NoBounceRisesAboveItsDrop) {
  for (const char* restitution : {"1.2", "2", "1e30"}) {
    test::LogCapture log;
    test::TempDir dir;
    Loaded level;
    LoadBoxLevel(level, dir, std::string(R"(, "qs_restitution": )") + restitution);
    EXPECT_EQ(log.Count(std::string("Level: key qs_restitution of 'Box' is ") +
                        (std::string(restitution) == "1.2" ? "1.2" : std::string(restitution) == "2" ? "2" : "1e+30") +
                        ", outside 0 to 1; using 1"),
              1)
        << restitution;
    // Bottom height frame by frame for 4 s; after the first touch it never passes the drop.
    bool touched = false;
    float highest = 0.0f;
    for (int frame = 0; frame < 240; ++frame) {
      level.w.Frames(1);
      const float bottom = level.w.Position(level.box).y - 0.5f;
      ASSERT_TRUE(std::isfinite(bottom)) << restitution << " frame " << frame;
      if (bottom < 0.05f) touched = true;
      if (touched) highest = std::max(highest, bottom);
    }
    EXPECT_TRUE(touched) << restitution;
    EXPECT_LE(highest, 2.02f) << "restitution " << restitution << " bounced above its 2 m drop";
    EXPECT_GT(highest, 1.0f) << "restitution " << restitution << " held to 1 still bounces";
  }
}

TEST(LevelKeyRanges, NegativeFrictionIsHeldAndTheBoxSlidesToRest) {
  test::LogCapture log;
  test::TempDir dir;
  Loaded level;
  LoadBoxLevel(level, dir, R"(, "qs_friction": -5)");
  EXPECT_EQ(log.Count("Level: key qs_friction of 'Box' is -5, outside 0 to 100; using 0"), 1);
  level.w.Frames(60);
  level.w.SetVelocity(level.box, {3, 0, 0});
  float previousX = level.w.Position(level.box).x;
  for (int frame = 0; frame < 120; ++frame) {
    level.w.Frames(1);
    const float x = level.w.Position(level.box).x;
    EXPECT_GE(x, previousX - 1e-4f) << "frame " << frame;
    previousX = x;
    EXPECT_LE(glm::length(glm::vec3(level.w.Body(level.box)->getLinearVelocity().x(), 0, 0)), 3.01f)
        << "frame " << frame << ": friction never speeds it up";
  }
}

TEST(LevelKeyRanges, AHugeGravityIsHeldAndWarnedNamingTheScene) {
  test::LogCapture log;
  test::TempDir dir;
  Loaded level;
  LoadBoxLevel(level, dir, "", R"("qs_gravity": 1e30)");
  EXPECT_EQ(log.Count("Level: key qs_gravity of 'Scene' is 1e+30, outside 0 to 100; using 100"), 1);
  EXPECT_EQ(level.w.scene.settings.gravity, glm::vec3(0, -100, 0));
  // 2 m at 100 m/s^2: down in 0.2 s, and then it rests on the floor instead of falling through it.
  float previous = level.w.Position(level.box).y;
  for (int frame = 0; frame < 60; ++frame) {
    level.w.Frames(1);
    const float y = level.w.Position(level.box).y;
    ASSERT_TRUE(std::isfinite(y));
    EXPECT_GT(y, 0.3f) << "frame " << frame << ": it never falls through the floor";
    previous = y;
  }
  EXPECT_NEAR(previous, 0.5f, 0.05f);
}

}  // namespace
}  // namespace qs
