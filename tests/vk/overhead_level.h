// The small overhead view the Vulkan player runs share: a floor with a box on it (and a wall behind
// it) under a sun low behind the box, so that its shadow runs 4 m towards +z, seen from 12 m above
// the origin at 160 x 90; where a point of the floor lands in the picture, and the screenshots a run
// saved.
#pragma once

#include <array>
#include <cmath>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#define GLM_ENABLE_EXPERIMENTAL
#include <glm/gtx/quaternion.hpp>

#include "support/LevelBuilder.h"
#include "support/PlayerRunner.h"
#include "support/Png.h"
#include "support/ScriptLog.h"

namespace qs::vk::test {

// engine (x, 0, z) lands at pixel (80 + x k, 45 + z k)
constexpr float kOverheadPixelsPerMetre = 45.0f / (12.0f * 0.70020754f);
inline glm::ivec2 Pixel(float x, float z) {
  return {int(std::lround(80.0f + x * kOverheadPixelsPerMetre)), int(std::lround(45.0f + z * kOverheadPixelsPerMetre))};
}

// A 3 x 3 mean, so one grid line of the floor doesn't decide.
inline float Brightness(const qs::test::Picture& p, glm::ivec2 at) { return qs::test::BrightnessAround(p, at.x, at.y); }

struct OverheadLevel {
  bool sun = true;
  bool wall = true;
  float sunAngle = 0.0f;  // radians across; above 0 the sun casts soft shadows
};

// Without a sun the level is lit by the sky alone.
inline void WriteOverheadLevel(const std::filesystem::path& path, const OverheadLevel& spec) {
  qs::test::LevelBuilder level;
  qs::test::MaterialSpec grey;
  grey.base_color = glm::vec4(0.8f, 0.8f, 0.8f, 1.0f);
  grey.roughness = 1.0f;
  const int white = level.AddMaterial(grey);
  level.AddNode({.name = "Floor", .mesh = level.AddMesh({qs::test::QuadPrimitive(12.0f, white)})});
  level.AddNode({.name = "Box", .mesh = level.AddMesh({qs::test::CubePrimitive(1.0f, white)}),
                 .translation = {0.0f, 1.0f, 0.0f}});
  if (spec.wall)
    level.AddNode({.name = "Wall", .mesh = level.AddMesh({qs::test::CubePrimitive(0.5f, white)}),
                   .translation = {0.0f, 2.0f, -6.0f}, .scale = {12.0f, 4.0f, 0.5f}});
  if (spec.sun) {
    qs::test::NodeSpec node;
    node.name = "Sun";
    node.translation = {0.0f, 10.0f, 0.0f};
    node.rotation = glm::rotation(glm::vec3(0.0f, 0.0f, -1.0f), glm::normalize(glm::vec3(0.0f, -0.5f, 1.0f)));
    node.extensions = R"({"KHR_lights_punctual": {"light": )" +
                      std::to_string(level.AddLight("directional", glm::vec3(1.0f), 4.0)) + "}}";
    if (spec.sunAngle > 0.0f) node.extras = "{\"qs_sun_angle\": " + std::to_string(spec.sunAngle) + "}";
    level.AddNode(node);
  }
  level.SetSceneExtras(spec.sun ? R"({"qs_ambient":0.2,"qs_fog":0})" : R"({"qs_ambient":0.8,"qs_fog":0})");
  ASSERT_TRUE(level.Write(path));
}

// Where the run saved the screenshot of that name (its user folder); empty when it didn't.
inline std::string SavedScreenshot(const qs::test::PlayerRun& run, const std::string& name) {
  return qs::test::SavedScreenshot(run.log, name);
}

}  // namespace qs::vk::test
