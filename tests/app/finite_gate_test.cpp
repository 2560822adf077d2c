// The gate on numbers from outside: what it refuses (a float's infinity too), what it clamps, and
// that each kind of warning comes once per name until it is reset, in each border's words.
#include "app/core/FiniteGate.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>

namespace qs {
namespace {

TEST(FiniteGate, RefusesWhatIsNotFiniteOnceItIsAFloat) {
  test::LogCapture log;
  FiniteGate gate;
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  EXPECT_TRUE(gate.Check("a", {0.0, -1e30, 3.4e38}));
  for (double bad : {nan, inf, -inf, 1e39, -1e39}) EXPECT_FALSE(gate.Check("a", {1.0, bad})) << bad;
  EXPECT_FALSE(gate.Check("b", glm::vec3(0.0f, std::numeric_limits<float>::quiet_NaN(), 0.0f)));
  EXPECT_EQ(log.Count("Script a: ignored a value that is not a finite number"), 1) << "once per name";
  EXPECT_EQ(log.Count("Script b: ignored a value that is not a finite number"), 1);
}

TEST(FiniteGate, ClampsToTheRangeAndSaysWhatItUsed) {
  test::LogCapture log;
  FiniteGate gate(FiniteGate::Border::Level);
  EXPECT_FLOAT_EQ(gate.Clamp("qs_mass", 3.0, 1e-6, 1e6), 3.0f);
  EXPECT_FLOAT_EQ(gate.Clamp("qs_mass", 1e30, 1e-6, 1e6), 1e6f);
  EXPECT_FLOAT_EQ(gate.Clamp("qs_mass", -5.0, 1e-6, 1e6), 1e-6f);
  EXPECT_FLOAT_EQ(gate.Clamp("other", std::nan(""), 0.02, 4.0), 0.02f) << "a NaN takes the low end";
  EXPECT_EQ(log.Count("Level: key qs_mass is 1e+30, outside 1e-06 to 1e+06; using 1e+06"), 1);
  EXPECT_FALSE(log.Contains("Level: key qs_mass is -5")) << "one clamp warning per name";
  const glm::vec3 held = gate.Clamp("v", glm::vec3(-9.0f, 0.5f, 9.0f), -1.0, 1.0);
  EXPECT_EQ(held, glm::vec3(-1.0f, 0.5f, 1.0f));
}

TEST(FiniteGate, AResetWarnsAgainInEachBordersWords) {
  test::LogCapture log;
  FiniteGate level(FiniteGate::Border::Level), settings(FiniteGate::Border::Settings);
  level.Check("qs_fog", {1e39});
  level.Check("qs_fog", {1e39});
  level.Reset();
  level.Check("qs_fog", {1e39});
  settings.Check("fov", {1e39});
  EXPECT_EQ(log.Count("Level: key qs_fog holds a number that is not finite; using its default"), 2);
  EXPECT_EQ(log.Count("Settings: key \"fov\" is not a finite number; using its default"), 1);
}

// Level warnings name the node being read, once per node and key; another thread reads its own
// node, and the node is forgotten when its scope ends.
TEST(FiniteGate, LevelWarningsNameTheNodeBeingRead) {
  test::LogCapture log;
  FiniteGate level(FiniteGate::Border::Level), script;
  {
    const FiniteGate::NodeScope crate("Crate");
    level.Clamp("qs_restitution", 2.0, 0.0, 1.0);
    level.Clamp("qs_restitution", 5.0, 0.0, 1.0);
    script.Check("velocity", {1e39});  // scripts name their member, not a node
    std::thread other([&] { level.Check("qs_fog", {1e39}); });
    other.join();
  }
  {
    const FiniteGate::NodeScope box("Box");
    level.Clamp("qs_restitution", 2.0, 0.0, 1.0);
  }
  level.Check("qs_gravity", {1e39});
  EXPECT_EQ(log.Count("Level: key qs_restitution of 'Crate' is 2, outside 0 to 1; using 1"), 1);
  EXPECT_FALSE(log.Contains("of 'Crate' is 5")) << "once per node and key";
  EXPECT_EQ(log.Count("Level: key qs_restitution of 'Box' is 2, outside 0 to 1; using 1"), 1);
  EXPECT_EQ(log.Count("Level: key qs_fog holds a number that is not finite; using its default"), 1);
  EXPECT_EQ(log.Count("Level: key qs_gravity holds a number that is not finite; using its default"), 1);
  EXPECT_EQ(log.Count("Script velocity: ignored a value that is not a finite number"), 1);
}

TEST(FiniteGate, TheReachIsOneBoxAroundTheOrigin) {
  EXPECT_TRUE(WithinReach(glm::vec3(static_cast<float>(kWorldReach), -1e6f, 0.0f)));
  for (const glm::vec3 p : {glm::vec3(1.1e6f, 0, 0), glm::vec3(0, -1e13f, 0), glm::vec3(0, 0, INFINITY),
                            glm::vec3(std::nanf(""), 0, 0)})
    EXPECT_FALSE(WithinReach(p)) << p.x << " " << p.y << " " << p.z;
}

}  // namespace
}  // namespace qs
