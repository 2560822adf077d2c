// The Z-up script frame against the engine's Y-up frame: vectors, the meaning of the Euler
// angles, and the round trip between Euler angles and engine rotations.
#include "script/ScriptFrame.h"

#include <gtest/gtest.h>

#include <glm/gtc/quaternion.hpp>

namespace qs {
namespace {

void ExpectNear(const glm::vec3& actual, const glm::vec3& expected, float tolerance = 1e-4f) {
  EXPECT_NEAR(actual.x, expected.x, tolerance);
  EXPECT_NEAR(actual.y, expected.y, tolerance);
  EXPECT_NEAR(actual.z, expected.z, tolerance);
}

TEST(ScriptFrame, VectorsSwapUpAxesBothWays) {
  EXPECT_EQ(ZUpToYUp({1, 2, 3}), glm::vec3(1, 3, -2));
  EXPECT_EQ(YUpToZUp({1, 3, -2}), glm::vec3(1, 2, 3)) << "an entity at engine (1, 3, -2) is at script (1, 2, 3)";
  EXPECT_EQ(YUpToZUp(ZUpToYUp({-4, 0.5f, 7})), glm::vec3(-4, 0.5f, 7));
}

struct TurnCase {
  glm::vec3 euler;     // script degrees
  glm::vec3 from;      // script-frame vector
  glm::vec3 expected;  // where the rotation takes it, script frame
};

TEST(ScriptFrame, EulerAnglesTurnAboutTheScriptAxes) {
  const TurnCase cases[] = {
      {{0, 0, 90}, {1, 0, 0}, {0, 1, 0}},   // about up: +X to +Y
      {{90, 0, 0}, {0, 1, 0}, {0, 0, 1}},   // about X: +Y to +Z
      {{0, 90, 0}, {1, 0, 0}, {0, 0, -1}},  // about Y: +X to -Z
      {{90, 0, 90}, {0, 1, 0}, {0, 0, 1}},  // X first, then Z: +Y goes up and stays up
      {{0, 0, 0}, {0.3f, -2, 5}, {0.3f, -2, 5}},
  };
  for (const TurnCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "euler " << c.euler.x << " " << c.euler.y << " " << c.euler.z);
    const glm::quat q = EulerZUpToRotation(c.euler);
    EXPECT_NEAR(glm::length(q), 1.0f, 1e-6f);
    ExpectNear(YUpToZUp(q * ZUpToYUp(c.from)), c.expected);
  }
  // The same turn in engine terms: engine +X to engine -Z.
  ExpectNear(EulerZUpToRotation({0, 0, 90}) * glm::vec3(1, 0, 0), {0, 0, -1});
}

TEST(ScriptFrame, EulerRoundTripAwayFromStraightUpPitch) {
  const glm::vec3 cases[] = {{10, 20, 30}, {-45, 60, 170}, {120, -30, -100}, {0, 0, 0}, {0, 89, 0}, {-179, 5, 179}};
  for (const glm::vec3& euler : cases) {
    SCOPED_TRACE(testing::Message() << euler.x << " " << euler.y << " " << euler.z);
    ExpectNear(RotationToEulerZUp(EulerZUpToRotation(euler)), euler, 2e-3f);
  }
  ExpectNear(RotationToEulerZUp(glm::quat(1, 0, 0, 0)), {0, 0, 0}, 1e-6f);
}

TEST(ScriptFrame, ZUpQuaternionsBecomeTheSameTurnInTheEngineFrame) {
  // A quarter turn about the Z-up frame's up axis is a quarter turn about the engine's up axis.
  const float h = std::sqrt(0.5f);
  const glm::quat zUp(h, 0, 0, h);  // w, x, y, z: 90 degrees about Z
  const glm::quat engine = ZUpToYUpRotation(zUp);
  ExpectNear(engine * glm::vec3(1, 0, 0), ZUpToYUp({0, 1, 0}));
  ExpectNear(engine * glm::vec3(0, 1, 0), {0, 1, 0});
}

}  // namespace
}  // namespace qs
