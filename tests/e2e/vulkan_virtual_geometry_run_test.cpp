// A clustered level in the real player on SwiftShader with validation: the importer builds the
// 40,000-triangle sphere's clusters, SwiftShader has no counted draws, so the sphere is drawn
// through the ordinary lists, in its colour where it stands, beside a one-triangle clustered mesh.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/Png.h"
#include "support/SwiftShader.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qs {
namespace {

// A UV sphere of 200 x 100 quads: 40,000 triangles.
test::PrimitiveSpec Sphere(int material) {
  // A unit sphere around the origin, built ring by ring from the +Y pole down, so each position is
  // also its own normal. A ring has 201 vertices, the last repeating the first's place to close
  // the seam, which makes 101 * 201 = 20,301 in all.
  test::PrimitiveSpec p;
  p.material = material;
  constexpr int kSegments = 200, kRings = 100;
  for (int r = 0; r <= kRings; ++r) {
    const float theta = 3.14159265f * float(r) / kRings;
    for (int s = 0; s <= kSegments; ++s) {
      const float phi = 6.2831853f * float(s) / kSegments;
      const glm::vec3 n(std::sin(theta) * std::cos(phi), std::cos(theta), std::sin(theta) * std::sin(phi));
      p.positions.push_back(n);
      p.normals.push_back(n);
    }
  }
  for (int r = 0; r < kRings; ++r)
    for (int s = 0; s < kSegments; ++s) {
      // a is a corner on this ring and b the one below it: r = 1, s = 2 gives 203 and 404, and the
      // triangles 203, 204, 404 and 204, 405, 404. This order is counter-clockwise from outside,
      // glTF's front side. At the poles one triangle of each quad shrinks to nothing but still
      // counts towards the 40,000.
      const uint32_t a = uint32_t(r * (kSegments + 1) + s), b = a + kSegments + 1;
      p.indices.insert(p.indices.end(), {a, a + 1, b, a + 1, b + 1, b});
    }
  return p;
}

TEST(VulkanVirtualGeometryRun, AClusteredSphereWithoutCountedDrawsIsDrawnThroughTheOrdinaryLists) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  test::LevelBuilder level;
  // Black base colours with emission give both meshes their colour without any light in the level.
  const int red = level.AddMaterial({.name = "Red", .base_color = {0, 0, 0, 1}, .emissive = {1.0f, 0.1f, 0.1f}});
  const int blue = level.AddMaterial({.name = "Blue", .base_color = {0, 0, 0, 1}, .emissive = {0.1f, 0.2f, 1.0f},
                                      .double_sided = true});
  level.AddNode({.name = "Ball", .mesh = level.AddMesh({Sphere(red)}), .extras = R"({"qs_virtual": true})"});
  test::PrimitiveSpec triangle;
  triangle.material = blue;
  // Starts at x = 1.6, clear of the sphere's edge at x = 1, and faces the camera at z = 4.
  triangle.positions = {{1.6f, 0.8f, 0}, {2.4f, 0.8f, 0}, {2.0f, 1.5f, 0}};
  triangle.normals = {{0, 0, 1}, {0, 0, 1}, {0, 0, 1}};
  triangle.indices = {0, 1, 2};
  level.AddNode({.name = "Tiny", .mesh = level.AddMesh({triangle}), .extras = R"({"qs_virtual": true})"});
  // A black sky and no ambient light leave the meshes as the only source of colour, which the
  // corner check at the end relies on.
  level.SetSceneExtras(R"({"qs_sky_zenith": [0, 0, 0], "qs_sky_horizon": [0, 0, 0], "qs_ambient": 0})");
  ASSERT_TRUE(level.Write(dir / "clustered.glb"));

  test::TempDir user;
  test::PlayerRunOptions run;
  const std::string png = (dir / "clustered.png").string();
  run.args = {"--vulkan", "--size", "320", "240", "--aa", "off", "--camera", "0", "0", "4", "-90", "0",
              "--screenshot", png, "--frames", "6", (dir / "clustered.glb").string()};
  run.env = {{"VK_ICD_FILENAMES", qs::test::kSwiftShaderIcd}, {"QS_VK_VALIDATION", "1"},
             {"QS_AUDIO_NULL", "1"}};
  // Removes settings inherited from the tester's shell that could change how the level is drawn.
  run.unsetEnv = {"QS_VK_LEGACY", "QS_SINGLE_TARGET", "QS_MSAA", "QS_VG_ERROR"};
  run.userDir = user.path();
  run.timeLimitSeconds = 240;
  const test::PlayerRun result = test::RunPlayer(run);
  ASSERT_EQ(result.exitCode, 0) << result.standardError << result.log;
  EXPECT_FALSE(result.timedOut);
  const std::string& log = result.log;
  // Stops at the arrow, so the cluster figures after it may change without failing the test.
  EXPECT_NE(log.find("info  Virtual geometry: 40000 triangles -> "), std::string::npos) << log;
  EXPECT_NE(log.find("goes without draws counted on the GPU: no virtual geometry"), std::string::npos) << log;
  // Shows that validation really ran; without this line the absence of messages below would prove
  // nothing. The colon in the next search keeps it from matching this line.
  EXPECT_NE(log.find("info  Vulkan validation on"), std::string::npos);
  EXPECT_EQ(log.find("Vulkan validation: "), std::string::npos) << log;
  // A fallback to OpenGL could draw the right picture too, so the log has to rule it out.
  EXPECT_EQ(log.find("drawing with OpenGL instead"), std::string::npos) << log;

  test::Picture shot;
  ASSERT_TRUE(test::ReadPicture(png, shot)) << log;
  // the sphere fills the middle in red; the one-triangle mesh shows blue up and to the right
  const std::array<int, 3> middle = shot.At(shot.width / 2, shot.height / 2);
  EXPECT_GT(middle[0], 120);
  EXPECT_GT(middle[0], middle[1] + 60);
  EXPECT_GT(middle[0], middle[2] + 60);
  // Searches the upper right part only, x from 240 and y below 120, and adds 1 for each bluish
  // pixel.
  int blueSeen = 0;
  for (int y = 0; y < shot.height / 2; ++y)
    for (int x = shot.width * 3 / 4; x < shot.width; ++x) {
      const std::array<int, 3> p = shot.At(x, y);
      blueSeen += p[2] > 100 && p[2] > p[0] + 50;
    }
  EXPECT_GT(blueSeen, 20) << "the one-triangle clustered mesh draws";
  // Near the lower left corner, away from both meshes; red close to green means that the sphere's
  // colour doesn't reach here.
  const std::array<int, 3> corner = shot.At(4, shot.height - 5);
  EXPECT_LT(std::abs(corner[0] - corner[1]), 30) << "no red away from the sphere";
}

}  // namespace
}  // namespace qs
