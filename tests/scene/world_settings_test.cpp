// World settings and scene texts from the scene extras: defaults, key rules, clamps and turns.
#include <cmath>

#include "scene/level_fixture.h"

namespace qs::test {
namespace {

// Builds a level around one piece of scene extras JSON, loads it, and lets the tests read the
// result from scene.settings and the text members of scene. Vectors come out turned: (x, y, z) in
// the JSON is expected as (x, z, -y), so [1, 2, 3] becomes (1, 3, -2). Relative file names come
// out joined to dir.path().
class WorldSettingsTest : public LevelTest {
 protected:
  // The returned reference points at the fixture's scene, not at a copy, so the next call changes
  // what an earlier reference shows. Finish checking one load before starting another.
  const WorldSettings& LoadWith(const std::string& sceneExtras) {
    LevelBuilder level;
    level.SetSceneExtras(sceneExtras);
    // EXPECT, because gtest's ASSERT macros return without a value and do not compile in a
    // function that returns one. After a failed load the caller still runs its own checks.
    EXPECT_TRUE(LoadLevel(level));
    return scene.settings;
  }
};

TEST_F(WorldSettingsTest, NoExtrasLeaveEveryDefault) {
  // Comparing with a freshly constructed object lets these checks follow a default changed in the
  // struct; the literals below pin theirs.
  const WorldSettings defaults;
  for (const char* extras : {"", R"({})", R"([1, 2])"}) {
    const WorldSettings& s = LoadWith(extras);
    EXPECT_EQ(s.sky_zenith, defaults.sky_zenith);
    EXPECT_EQ(s.gravity, defaults.gravity);
    EXPECT_EQ(s.wind_direction, defaults.wind_direction);
    EXPECT_EQ(s.cloud_wind, defaults.cloud_wind);
    EXPECT_EQ(s.ocean_direction, 0.0f);
    EXPECT_EQ(s.camera_target, defaults.camera_target);
    EXPECT_FALSE(s.camera_given);
    EXPECT_TRUE(s.player);
    EXPECT_TRUE(s.filmic_tonemap);
    EXPECT_EQ(s.default_reverb, "none");
    EXPECT_TRUE(s.sound_cues.empty());
    EXPECT_TRUE(scene.scene_script.empty() && scene.strings_json.empty() && scene.cinematics_json.empty());
  }
}

TEST_F(WorldSettingsTest, KeyRules) {
  // Each row gets its own load, so rows do not depend on their order. holds is a std::function
  // because some of the predicates capture near or dir.
  struct Case {
    const char* extras;
    std::function<bool(const WorldSettings&)> holds;
    const char* what;
  };
  // For values that go through degrees and radians: the cosine of 90 degrees in floats is not
  // exactly 0. The other rows compare exactly.
  const auto near = [](float a, float b) { return std::fabs(a - b) < 1e-5f; };
  // In the short cloud wind row, == cannot tell -0 from 0, so signbit is what shows that the zero
  // vector had its y negated like a given one.
  const Case cases[] = {
      {R"({"qs_gravity": 3})", [](auto& s) { return s.gravity == glm::vec3(0, -3, 0); }, "gravity 3 pulls down"},
      {R"({"qs_gravity": -3})", [](auto& s) { return s.gravity == glm::vec3(0, -3, 0); }, "gravity -3 pulls down"},
      {R"({"qs_gravity": "x"})", [](auto& s) { return s.gravity.y == -9.81f; }, "wrong type keeps gravity"},
      {R"({"qs_tonemap": "standard"})", [](auto& s) { return !s.filmic_tonemap; }, "standard turns filmic off"},
      {R"({"qs_tonemap": "Standard"})", [](auto& s) { return s.filmic_tonemap; }, "names match case"},
      {R"({"qs_clouds": "layer"})", [](auto& s) { return s.cloud_mode == 2; }, "layer clouds"},
      {R"({"qs_clouds": "volumetric"})", [](auto& s) { return s.cloud_mode == 1; }, "volumetric clouds"},
      {R"({"qs_clouds": "fluffy"})", [](auto& s) { return s.cloud_mode == 0; }, "other cloud text"},
      {R"({"qs_wind_direction": 90})",
       [&](auto& s) { return near(s.wind_direction.x, 0) && near(s.wind_direction.y, -1); }, "wind 90 degrees"},
      {R"({"qs_ocean_direction": 90})", [&](auto& s) { return near(s.ocean_direction, -1.5707963f); },
       "ocean direction negated radians"},
      {R"({"qs_cloud_wind": [3, 4, 0]})", [](auto& s) { return s.cloud_wind == glm::vec2(3, -4); }, "cloud wind"},
      {R"({"qs_cloud_wind": [3, 4]})",
       [](auto& s) { return s.cloud_wind == glm::vec2(0, 0) && std::signbit(s.cloud_wind.y); }, "short cloud wind"},
      {R"({"qs_sky_sun_dir": [0, 1, 2]})", [](auto& s) { return s.sun_direction == glm::vec3(0, 2, -1); }, "sun"},
      {R"({"qs_net_ids": -4})", [](auto& s) { return s.network_ids == 0; }, "negative network ids"},
      {R"({"qs_player": "none", "qs_player_view": "third", "qs_view_switch": false})",
       [](auto& s) { return !s.player && s.third_person && !s.view_switch; }, "player keys"},
      {R"({"qs_player_flight": {"speed": 0.1, "boost": 0.2}})",
       [](auto& s) { return s.flight && s.flight_speed == 0.5f && s.flight_boost == 1.0f; }, "flight clamps"},
      {R"({"qs_player_flight": true})", [](auto& s) { return !s.flight; }, "flight needs an object"},
      {R"({"qs_grapple": {"width": 5}})",
       [](auto& s) {
         return s.grapple && s.grapple_width == 0.5f && s.grapple_range == 40.0f && s.grapple_mode == "swing" &&
                s.grapple_vr_button == "trigger";
       },
       "grapple width clamp"},
      {R"({"qs_grapple": {"mode": "pull", "range": 0, "speed": -1, "vr_button": "grip", "fire_sound": "f.wav"}})",
       [&](auto& s) {
         // Range and speed have different floors: 0 is raised to 1, while -1 is raised only to 0.
         return s.grapple_mode == "pull" && s.grapple_range == 1.0f && s.grapple_speed == 0.0f &&
                s.grapple_vr_button == "grip" && s.grapple_fire_sound == (dir.path() / "f.wav").string();
       },
       "grapple keys"},
      {R"({"qs_camera_position": [1, 2, 3]})",
       [](auto& s) {
         // The target is a fixed point, not one relative to the camera: moving the camera to (1,
         // 3, -2) leaves it at (0, 0, -1).
         return s.camera_given && s.camera_position == glm::vec3(1, 3, -2) && s.camera_target == glm::vec3(0, 0, -1);
       },
       "camera position turned, default target"},
      {R"({"qs_camera_position": [0, 0, 0], "qs_camera_target": [4, 5, 6], "qs_camera_ortho": -2})",
       [](auto& s) { return s.camera_target == glm::vec3(4, 6, -5) && s.camera_ortho == 0.0f; }, "camera target"},
      {R"({"qs_vr_hands": ""})", [](auto& s) { return s.vr_hands.empty(); }, "empty hands path"},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.holds(LoadWith(c.extras))) << c.what << ": " << c.extras;
}

TEST_F(WorldSettingsTest, SoundCuesInKeyOrderWithoutEmptyOnes) {
  const WorldSettings& s = LoadWith(R"({"qs_sound_cues": {
      "zap": {"clips": [{"file": "zap.wav", "layer": 0}, {"file": "", "weight": 2}], "bus": "ui", "max_instances": 3},
      "alarm": {"clips": [{"file": "/snd/a.wav", "layer": 3}], "pick": "cycle", "radius": 4},
      "quiet": {"clips": []}}})");
  // Stops here on a wrong count, since the checks below index the list. Of the three cues "quiet"
  // has no clips and is dropped; "alarm" precedes "zap" although it is written after it.
  ASSERT_EQ(s.sound_cues.size(), 2u);
  EXPECT_EQ(s.sound_cues[0].name, "alarm");
  EXPECT_EQ(s.sound_cues[0].pick, "cycle");
  EXPECT_EQ(s.sound_cues[0].radius, 4.0f);
  // A path from the root stays as written, unlike zap.wav below.
  EXPECT_EQ(s.sound_cues[0].clips.at(0).file, "/snd/a.wav");
  EXPECT_EQ(s.sound_cues[0].clips.at(0).layer, 3);
  const SoundCue& zap = s.sound_cues[1];
  EXPECT_EQ(zap.bus, "ui");
  EXPECT_EQ(zap.max_instances, 3);
  ASSERT_EQ(zap.clips.size(), 2u);
  EXPECT_EQ(zap.clips[0].file, (dir.path() / "zap.wav").string());
  EXPECT_EQ(zap.clips[0].layer, 1) << "layer at least 1";
  // A clip without a file name keeps its place and its weight, and its name is not joined to the
  // level's directory.
  EXPECT_EQ(zap.clips[1].file, "");
  EXPECT_EQ(zap.clips[1].weight, 2.0f);
}

TEST_F(WorldSettingsTest, StreamingCellsAndTheirGrid) {
  const WorldSettings& s = LoadWith(R"({"qs_stream": {"distance": 90, "cell": 32, "cells": [
      {"file": "cells/cell_2_-1.glb", "min": [0, 10, -1], "max": [5, 2, 4], "lightmap": "lm.png"},
      {"file": "cells/cell_5_1.glb"},
      {"file": "hall.glb", "probes": "p.bin"}]}})");
  EXPECT_EQ(s.stream_distance, 90.0f);
  EXPECT_EQ(s.cell_size, 32.0f);
  ASSERT_EQ(s.cells.size(), 3u);
  EXPECT_EQ(s.cells[0].file, (dir.path() / "cells/cell_2_-1.glb").string());
  EXPECT_EQ(s.cells[0].grid_x, 2);
  EXPECT_EQ(s.cells[0].grid_y, -1);
  // Each corner is turned by itself: (0, 10, -1) gives (0, -1, -10). The JSON's y runs from 10
  // down to 2 because the turn negates it, giving z from -10 up to -2.
  EXPECT_EQ(s.cells[0].box_min, glm::vec3(0, -1, -10));
  EXPECT_EQ(s.cells[0].box_max, glm::vec3(5, 4, -2));
  EXPECT_EQ(s.cells[0].lightmap, (dir.path() / "lm.png").string());
  // A file name without grid numbers puts the cell at 0, 0.
  EXPECT_EQ(s.cells[2].grid_x, 0);
  EXPECT_EQ(s.cells[2].grid_y, 0);
  // The least x is the 0 of hall.glb, not the 2 of the first cell.
  EXPECT_EQ(s.grid_min_x, 0);
  EXPECT_EQ(s.grid_min_y, -1);
  // Both ends count: columns 0 to 5 make 6, and rows -1 to 1 make 3.
  EXPECT_EQ(s.grid_width, 6);
  EXPECT_EQ(s.grid_height, 3);
}

TEST_F(WorldSettingsTest, SceneTextsAndAFreshLoadResetsThem) {
  // The delimiter j is needed because the script text contains a bracket followed by a quote,
  // which would end a plain raw string.
  LoadWith(R"j({"qs_scene_script": "print('hi')", "qs_strings": "{\"a\": 1}", "qs_cinematics": "[]"})j");
  EXPECT_EQ(scene.scene_script, "print('hi')");
  EXPECT_EQ(scene.strings_json, R"({"a": 1})");
  EXPECT_EQ(scene.cinematics_json, "[]");
  // None of the text keys are given this time, so anything left in the texts would come from the
  // load before.
  LoadWith(R"({"qs_gravity": 1})");
  EXPECT_TRUE(scene.scene_script.empty());
  EXPECT_TRUE(scene.strings_json.empty());
  EXPECT_EQ(scene.settings.gravity.y, -1.0f);
}

}  // namespace
}  // namespace qs::test
