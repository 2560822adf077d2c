// A texture cache whose header lies about its sizes, beside a level, on both renderers: refused as
// damaged before anything is allocated or uploaded, and the level drawn as it is without a cache.
#include "scene/TextureCache.h"
#include "support/LevelBuilder.h"
#include "support/ScreenshotRun.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace qs {
namespace {

namespace fs = std::filesystem;

// One entry claiming a 2147483647-pixel square chain of 31 levels, each of 0 bytes: some 400 bytes.
std::vector<uint8_t> LyingLevelCache(uint64_t stamp) {
  std::vector<uint8_t> b;
  TextureCache::AppendHeader(b, false, stamp, 1);
  auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(0);          // the level's first image
  b.push_back(1);  // sRGB
  put(31);
  for (uint32_t side = 2147483647u, i = 0; i < 31; ++i, side = std::max(side / 2, 1u)) {
    put(side);
    put(side);
    put(0);
  }
  return b;
}

TEST(TextureCacheRun, ALyingCacheIsRefusedAsDamagedAndTheLevelDrawnWithoutIt) {
  QS_SKIP_WITHOUT_DISPLAY();
  test::TempDir dir;
  test::LevelBuilder builder;
  test::MaterialSpec red;
  red.base_color = {0.8f, 0.1f, 0.1f, 1.0f};
  red.metallic = 0.0f;
  const int material = builder.AddMaterial(red);
  builder.AddNode({.name = "Box", .mesh = builder.AddMesh({test::CubePrimitive(1.0f, material)})});
  const fs::path level = dir / "boxed.glb";
  ASSERT_TRUE(builder.Write(level));
  const fs::path cache = TextureCache::LevelCachePath(level.string(), false);

  for (const bool vulkan : {false, true}) {
    SCOPED_TRACE(vulkan ? "Vulkan" : "OpenGL");
    test::ScreenshotOptions options;
    options.vulkan = vulkan;
    options.frames = 4;
    options.camera = {0, 1, 5, -90, -10};
    fs::remove(cache);
    const test::ScreenshotRun plain = test::TakeScreenshot(dir, vulkan ? "vk-plain" : "gl-plain", level, options);
    const std::vector<uint8_t> lie = LyingLevelCache(TextureCache::SourceStamp(level.string()));
    test::WriteText(cache, std::string(lie.begin(), lie.end()));
    const test::ScreenshotRun lied = test::TakeScreenshot(dir, vulkan ? "vk-lied" : "gl-lied", level, options);
    EXPECT_EQ(lied.run.exitCode, 0) << lied.run.standardError;
    EXPECT_NE(lied.run.log.find("warn  Texture cache " + cache.string() + " is damaged (entry 0: the first level is "
                                "larger than any texture the device takes (16384 pixels a side))"),
              std::string::npos)
        << lied.run.log;
    ASSERT_GT(plain.picture.width, 0);
    const auto centre = test::MeanAround(lied.picture, lied.picture.width / 2, lied.picture.height / 2, 3);
    EXPECT_GT(centre[0], centre[1] + 40) << "the red box stands in the middle";
    EXPECT_LE(test::LargestDifference(plain.picture, lied.picture), 24) << "drawn as without the cache";
  }
}

}  // namespace
}  // namespace qs
