// The cooker and the loader together, as a person uses them: cook a level, play it with its cooked
// textures, re-export it and see the stale cache passed over.
#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"

#include <gtest/gtest.h>

namespace qs {
namespace {
namespace fs = std::filesystem;

void WriteTexturedLevel(const fs::path& path, uint8_t red) {
  test::LevelBuilder level;
  const int image = level.AddEmbeddedImageTexture(test::SolidPng(16, 16, red, 90, 40));
  test::MaterialSpec material;
  material.name = "Painted";
  material.base_color_texture = level.AddTexture(image);
  const int materialIndex = level.AddMaterial(material);
  test::PrimitiveSpec cube = test::CubePrimitive();
  cube.material = materialIndex;
  level.AddNode({.name = "Box", .mesh = level.AddMesh({cube})});
  ASSERT_TRUE(level.Write(path));
}

TEST(CookedLevel, CookedTexturesAreUsedUntilTheLevelIsExportedAgain) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  const fs::path level = dir / "yard.glb";
  WriteTexturedLevel(level, 200);

  test::PlayerRunOptions cook;
  cook.args = {"--cook", level.string()};
  test::PlayerRun cooked = test::RunPlayer(cook);
  ASSERT_EQ(cooked.exitCode, 0) << cooked.standardError;
  EXPECT_EQ(test::ReadText(dir / "yard.qscache").substr(0, 4), "QSC1");

  test::PlayerRunOptions play;
  play.args = {"--opengl", "--size", "160", "120", "--timeout", "1", level.string()};
  play.env["QS_AUDIO_NULL"] = "1";
  test::PlayerRun first = test::RunPlayer(play);
  EXPECT_EQ(first.exitCode, 0) << first.standardError;
  EXPECT_NE(first.log.find("Using 1 cooked (BC7) textures"), std::string::npos) << first.log;

  WriteTexturedLevel(level, 30);  // a re-export: same names, other bytes
  test::PlayerRun second = test::RunPlayer(play);
  EXPECT_EQ(second.exitCode, 0) << second.standardError;
  EXPECT_NE(second.log.find("Texture cache is out of date (level re-exported) - decoding textures instead"),
            std::string::npos)
      << second.log;
  EXPECT_EQ(second.log.find("Using 1 cooked"), std::string::npos);
}

}  // namespace
}  // namespace qs
