/*
 * Builds two small levels in memory through LevelBuilder and writes each to the given path, both
 * with the same scene extras. Each writer ends in ASSERT_TRUE, so a failed write marks the running
 * test as failed but only returns from the writer; its caller goes on.
 */
#include "support/PictureLevels.h"

#include "support/LevelBuilder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace qs::test {
namespace {

constexpr const char* kSkyLit = R"({"qs_ambient": 0.8, "qs_fog": 0})";

int Matte(LevelBuilder& level, glm::vec4 colour, int texture = -1) {
  MaterialSpec m;
  m.base_color = colour;
  m.metallic = 0.0f;
  m.roughness = 1.0f;
  m.base_color_texture = texture;
  return level.AddMaterial(m);
}

}  // namespace

void WriteOpenFloorLevel(const std::filesystem::path& path) {
  LevelBuilder level;
  const int grey = Matte(level, glm::vec4(0.7f, 0.7f, 0.7f, 1.0f));
  level.AddNode({.name = "Floor", .mesh = level.AddMesh({QuadPrimitive(30.0f, grey)})});
  level.AddNode({.name = "Box", .mesh = level.AddMesh({CubePrimitive(0.5f, grey)}), .translation = {1.5f, 0.5f, 1.0f}});
  level.SetSceneExtras(kSkyLit);
  ASSERT_TRUE(level.Write(path));
}

void WriteNoiseFloorLevel(const std::filesystem::path& path) {
  constexpr int kTexels = 256;
  // The seed is fixed and std::mt19937 gives the same sequence for it on every run, so with one
  // standard library the noise, and every measure taken of it, repeats.
  std::mt19937 random(7);
  std::uniform_int_distribution<int> level8(40, 230);
  std::vector<uint8_t> rgba;
  for (int i = 0; i < kTexels * kTexels; ++i) {
    const auto v = static_cast<uint8_t>(level8(random));
    rgba.insert(rgba.end(), {v, v, v, 255});
  }
  LevelBuilder level;
  const int noise = level.AddEmbeddedImageTexture(EncodePng(kTexels, kTexels, rgba));
  const int floor = Matte(level, glm::vec4(1.0f), noise);
  level.AddNode({.name = "Floor", .mesh = level.AddMesh({QuadPrimitive(6.4f, floor)})});
  level.SetSceneExtras(kSkyLit);
  ASSERT_TRUE(level.Write(path));
}

}  // namespace qs::test
