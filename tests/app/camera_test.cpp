// The camera's axes and matrices against values worked out by hand: yaw -90 looks along -Z, roll
// turns the right axis, the view is right-handed, the projections map depth to -1..1, and the
// override replaces every result.
#include "app/core/Camera.h"

#include <gtest/gtest.h>

#include <glm/geometric.hpp>
#include <glm/vec4.hpp>

#include <cmath>

namespace qs {
namespace {

// Wide enough for the rounding of single-precision sines and cosines, since the expected values
// are exact.
constexpr float kEps = 1e-5f;

void ExpectVec(const glm::vec3& actual, const glm::vec3& expected, const char* what) {
  EXPECT_NEAR(actual.x, expected.x, kEps) << what;
  EXPECT_NEAR(actual.y, expected.y, kEps) << what;
  EXPECT_NEAR(actual.z, expected.z, kEps) << what;
}

// glm stores columns first, so [c][r] is column c, row r; the matrices written out below are
// filled a column at a time.
void ExpectMat(const glm::mat4& actual, const glm::mat4& expected) {
  for (int c = 0; c < 4; ++c)
    for (int r = 0; r < 4; ++r) EXPECT_NEAR(actual[c][r], expected[c][r], kEps) << "column " << c << " row " << r;
}

// Clip-space depth after the perspective divide.
float NdcDepth(const glm::mat4& projection, float viewZ) {
  // The point lies on the view axis, where x and y play no part in the depth. In front of the
  // camera viewZ is negative.
  glm::vec4 clip = projection * glm::vec4(0.0f, 0.0f, viewZ, 1.0f);
  return clip.z / clip.w;
}

TEST(Camera, TheDefaultLooksAlongMinusZ) {
  Camera camera;
  ExpectVec(camera.position, {0.0f, 1.7f, 5.0f}, "position");
  ExpectVec(camera.Forward(), {0.0f, 0.0f, -1.0f}, "forward");
  ExpectVec(camera.Right(), {1.0f, 0.0f, 0.0f}, "right");
  ExpectVec(camera.Up(), {0.0f, 1.0f, 0.0f}, "up");
  // The eye maps to the origin and a point ahead to -Z.
  glm::vec4 eye = camera.View() * glm::vec4(camera.position, 1.0f);
  ExpectVec(glm::vec3(eye), {0.0f, 0.0f, 0.0f}, "eye in view space");
  // The camera is at z = 5 and this point at z = 2 at the same height, so it is 3 ahead, which
  // view space counts as -3.
  glm::vec4 ahead = camera.View() * glm::vec4(0.0f, 1.7f, 2.0f, 1.0f);
  ExpectVec(glm::vec3(ahead), {0.0f, 0.0f, -3.0f}, "a point 3 ahead");
}

TEST(Camera, ForwardFromYawAndPitch) {
  struct Case {
    float yaw, pitch;
    glm::vec3 forward;
  };
  // Forward is (cos pitch cos yaw, sin pitch, cos pitch sin yaw). At yaw -45 both level parts have
  // the size sqrt(0.5), and at pitch 90 they vanish, which leaves +Y for any yaw.
  const float s = std::sqrt(0.5f);
  const Case cases[] = {
      {0.0f, 0.0f, {1.0f, 0.0f, 0.0f}},
      {90.0f, 0.0f, {0.0f, 0.0f, 1.0f}},
      {180.0f, 0.0f, {-1.0f, 0.0f, 0.0f}},
      {-45.0f, 0.0f, {s, 0.0f, -s}},
      {-90.0f, 30.0f, {0.0f, 0.5f, -std::sqrt(0.75f)}},
      {-90.0f, 90.0f, {0.0f, 1.0f, 0.0f}},
      {37.0f, 90.0f, {0.0f, 1.0f, 0.0f}},  // straight up whatever the yaw
  };
  for (const Case& c : cases) {
    Camera camera;
    camera.yaw = c.yaw;
    camera.pitch = c.pitch;
    ExpectVec(camera.Forward(), c.forward, "forward");
    EXPECT_NEAR(glm::length(camera.Forward()), 1.0f, kEps);
  }
}

TEST(Camera, PitchTiltsUpButNotRight) {
  Camera camera;
  camera.pitch = 30.0f;
  ExpectVec(camera.Right(), {1.0f, 0.0f, 0.0f}, "right stays level");
  // Up stays square to forward: with forward at (0, 0.5, -0.87), up is (0, 0.87, 0.5), leaning
  // toward +Z, which is behind the camera.
  ExpectVec(camera.Up(), {0.0f, std::sqrt(0.75f), 0.5f}, "up leans back");
}

TEST(Camera, RollTurnsRightIntoMinusUp) {
  Camera camera;
  camera.roll = 90.0f;
  ExpectVec(camera.Right(), {0.0f, -1.0f, 0.0f}, "right at roll 90 is the unrolled -up");
  ExpectVec(camera.Up(), {1.0f, 0.0f, 0.0f}, "up at roll 90 is the unrolled right");
  ExpectVec(camera.Forward(), {0.0f, 0.0f, -1.0f}, "roll leaves forward");

  camera.roll = 30.0f;
  // Right becomes cos(roll) times the level right minus sin(roll) times the level up: 0.87 along
  // +X and -0.5 along +Y at 30 degrees.
  ExpectVec(camera.Right(), {std::sqrt(0.75f), -0.5f, 0.0f}, "right at roll 30");
  // A point one unit along the rolled right must land on (1, 0, 0), so the view matrix has to use
  // the roll as well and not just Right().
  glm::vec4 rightPoint = camera.View() * glm::vec4(camera.position + camera.Right(), 1.0f);
  ExpectVec(glm::vec3(rightPoint), {1.0f, 0.0f, 0.0f}, "the view's x axis follows the rolled right");
}

TEST(Camera, ViewIsTheRightHandedLookAt) {
  Camera camera;
  camera.position = {1.0f, 2.0f, 3.0f};
  camera.yaw = 0.0f;  // looking along +X: s = (0, 0, 1), u = (0, 1, 0), -f = (-1, 0, 0)
  // The rows are s, u and -f, so the first column collects their x parts: (0, 0, -1).
  glm::mat4 expected(0.0f);
  expected[0] = {0.0f, 0.0f, -1.0f, 0.0f};
  expected[1] = {0.0f, 1.0f, 0.0f, 0.0f};
  expected[2] = {1.0f, 0.0f, 0.0f, 0.0f};
  // The last column is (-s·eye, -u·eye, f·eye). With the eye at (1, 2, 3) that gives -3, -2 and 1.
  expected[3] = {-3.0f, -2.0f, 1.0f, 1.0f};
  ExpectMat(camera.View(), expected);
}

TEST(Camera, PerspectiveMapsNearAndFarToMinusOneAndOne) {
  Camera camera;
  camera.fov = 60.0f;
  camera.fov_offset = 30.0f;  // 90 in all: tan(45) = 1
  camera.near_plane = 1.0f;
  camera.far_plane = 3.0f;
  // With near 1 and far 3 the depth terms are -(3 + 1) / (3 - 1) = -2 and -2 * 3 * 1 / (3 - 1) =
  // -3. The -1 puts the distance into w for the divide.
  glm::mat4 expected(0.0f);
  expected[0][0] = 0.5f;  // aspect 2
  expected[1][1] = 1.0f;
  expected[2][2] = -2.0f;
  expected[2][3] = -1.0f;
  expected[3][2] = -3.0f;
  glm::mat4 projection = camera.Projection(2.0f);
  ExpectMat(projection, expected);
  // At the near plane the depth is (2 - 3) / 1 = -1, and at the far plane (6 - 3) / 3 = 1.
  EXPECT_NEAR(NdcDepth(projection, -1.0f), -1.0f, kEps);
  EXPECT_NEAR(NdcDepth(projection, -3.0f), 1.0f, kEps);

  // At distance 3 the half height is 3 * tan(45) = 3, and the aspect of 2 makes the half width 6.
  // The offset counts here too: 60 degrees alone would give about 1.73.
  glm::vec2 half = camera.HalfExtents(3.0f, 2.0f);
  EXPECT_NEAR(half.x, 6.0f, kEps);
  EXPECT_NEAR(half.y, 3.0f, kEps);
}

TEST(Camera, OrthographicIgnoresTheFieldOfViewAndTheDistance) {
  Camera camera;
  camera.ortho = true;
  camera.ortho_size = 4.0f;  // h = 2, w = 4 at aspect 2
  camera.near_plane = 1.0f;
  camera.far_plane = 3.0f;
  // The scales are 1 / w = 0.25 and 1 / h = 0.5, and the depth terms -2 / (3 - 1) = -1 and -(3 +
  // 1) / (3 - 1) = -2. The last 1 keeps w at 1, so distance doesn't shrink anything.
  glm::mat4 expected(0.0f);
  expected[0][0] = 0.25f;
  expected[1][1] = 0.5f;
  expected[2][2] = -1.0f;
  expected[3][2] = -2.0f;
  expected[3][3] = 1.0f;
  ExpectMat(camera.Projection(2.0f), expected);
  // Both parts of the field of view change, and the same matrix is expected again.
  camera.fov = 20.0f;
  camera.fov_offset = 15.0f;
  ExpectMat(camera.Projection(2.0f), expected);
  EXPECT_NEAR(NdcDepth(expected, -1.0f), -1.0f, kEps);
  EXPECT_NEAR(NdcDepth(expected, -3.0f), 1.0f, kEps);

  // The half height is half of ortho_size at any distance: 2, and 4 wide at aspect 2.
  for (float distance : {0.5f, 10.0f, 500.0f}) {
    glm::vec2 half = camera.HalfExtents(distance, 2.0f);
    EXPECT_NEAR(half.x, 4.0f, kEps);
    EXPECT_NEAR(half.y, 2.0f, kEps);
  }
}

TEST(Camera, TheOverrideReplacesEveryResult) {
  Camera camera;
  camera.override_on = true;
  camera.override_forward = {1.0f, 0.0f, 0.0f};
  camera.override_up = {0.0f, 0.0f, 1.0f};
  // Matrices that no real camera would give, so a result worked out from the fields can't match
  // them by chance.
  camera.override_view = glm::mat4(2.0f);
  camera.override_projection = glm::mat4(3.0f);
  const glm::vec3 right = glm::normalize(glm::cross(camera.override_forward, camera.override_up));

  // The second pass repeats the checks after yaw, pitch, roll, position and ortho have changed,
  // none of which may show through while the override is on.
  for (int change = 0; change < 2; ++change) {
    ExpectVec(camera.Forward(), {1.0f, 0.0f, 0.0f}, "stored forward");
    ExpectVec(camera.Up(), {0.0f, 0.0f, 1.0f}, "stored up");
    ExpectVec(camera.Right(), right, "forward x up");
    ExpectMat(camera.View(), glm::mat4(2.0f));
    ExpectMat(camera.Projection(1.5f), glm::mat4(3.0f));
    camera.yaw = 10.0f;
    camera.pitch = 40.0f;
    camera.roll = 25.0f;
    camera.position = {9.0f, 9.0f, 9.0f};
    camera.ortho = true;
  }
  // Checks the expected right itself against a value worked out by hand, since the loop compares
  // with a cross product computed here.
  ExpectVec(right, {0.0f, -1.0f, 0.0f}, "(1,0,0) x (0,0,1)");
}

}  // namespace
}  // namespace qs
