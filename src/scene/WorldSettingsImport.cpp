// The level's world settings and scene texts from the `qs_` keys of the scene extras. Each key keeps
// the field's current value (the default, right after the scene was cleared) when it is absent or of
// the wrong type; the rules beyond a plain read are the engine's: gravity always pulls down, angles
// arrive in degrees, Blender's Z-up vectors are turned Y-up.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>
#include <tiny_gltf.h>

#include "app/core/FiniteGate.h"
#include "scene/Extras.h"
#include "scene/GameplayKeyImport.h"
#include "scene/GltfImporter.h"
#include "scene/GltfIndex.h"
#include "scene/Scene.h"

namespace qs {

namespace {

// Fills the scene's WorldSettings and several scene texts from one JSON object.
// ImportWorldSettings passes the same settings object through the Read helpers in turn, and those
// that meet file names also get the importer to resolve them. Many reads hand in the field's
// current value as the fallback, so the settings must hold their defaults beforehand; others fall
// back to a constant and overwrite whatever was there. UsesLightmaps looks at the finished
// settings, so its answer counts only after the import.
constexpr float kRadiansPerDegree = 0.017453292f;
constexpr float kDegreesPerRadian = 57.29578f;

// Returns a reference into extras, or to one shared null value when extras isn't an object or
// lacks the key. Callers can then test the type straight away without a separate check for
// absence; the reference must not outlive extras.
const nlohmann::json& Member(const nlohmann::json& extras, const char* key) {
  static const nlohmann::json kNull;
  if (!extras.is_object()) return kNull;
  const auto it = extras.find(key);
  return it == extras.end() ? kNull : *it;
}

void ReadSky(const nlohmann::json& x, WorldSettings& s) {
  s.sky_zenith = ExtraVec3(x, "qs_sky_zenith", s.sky_zenith);
  s.sky_horizon = ExtraVec3(x, "qs_sky_horizon", s.sky_horizon);
  s.ground = ExtraVec3(x, "qs_ground", s.ground);
  s.ambient = ExtraFloat(x, "qs_ambient", s.ambient);
  s.exposure = ExtraFloat(x, "qs_exposure", s.exposure);
  // The sign is dropped on both the key and the fallback, as the stored y is negative. 9.81 and
  // -9.81 therefore both end as y = -9.81.
  const float gravity = std::fabs(ExtraFloat(x, "qs_gravity", std::fabs(s.gravity.y)));
  s.gravity = glm::vec3(0.0f, -LevelNumbers().Clamp("qs_gravity", gravity, 0.0, kMostGravity), 0.0f);
  s.bloom = ExtraFloat(x, "qs_bloom", s.bloom);
  s.fog = ExtraFloat(x, "qs_fog", s.fog);
  s.autoplay = ExtraBool(x, "qs_autoplay", s.autoplay);
}

void ReadGrading(const nlohmann::json& x, WorldSettings& s) {
  s.dof = ExtraBool(x, "qs_dof", s.dof);
  s.focus_distance = ExtraFloat(x, "qs_dof_focus", s.focus_distance);
  s.fstop = ExtraFloat(x, "qs_dof_fstop", s.fstop);
  s.saturation = ExtraFloat(x, "qs_saturation", s.saturation);
  s.contrast = ExtraFloat(x, "qs_contrast", s.contrast);
  s.temperature = ExtraFloat(x, "qs_temperature", s.temperature);
  s.tint = ExtraFloat(x, "qs_tint", s.tint);
  s.vignette = ExtraFloat(x, "qs_vignette", s.vignette);
}

void ReadSkyModel(const nlohmann::json& x, WorldSettings& s) {
  // Only "standard" turns the filmic curve off; an absent key or another word turns it on,
  // whatever the field held.
  s.filmic_tonemap = ExtraString(x, "qs_tonemap", "filmic") != "standard";
  s.sky_strength = ExtraFloat(x, "qs_sky_strength", s.sky_strength);
  s.sky_physical = ExtraBool(x, "qs_sky_physical", s.sky_physical);
  s.sky_air = ExtraFloat(x, "qs_sky_air", s.sky_air);
  s.sky_dust = ExtraFloat(x, "qs_sky_dust", s.sky_dust);
  s.sky_ozone = ExtraFloat(x, "qs_sky_ozone", s.sky_ozone);
  s.sky_altitude = ExtraFloat(x, "qs_sky_altitude", s.sky_altitude);
  // The guard leaves the stored direction alone when the key is absent; otherwise the zero
  // fallback would replace it.
  if (HasExtra(x, "qs_sky_sun_dir")) s.sun_direction = BlenderPoint(ExtraVec3(x, "qs_sky_sun_dir", glm::vec3(0.0f)));
}

void ReadFogAndClouds(const nlohmann::json& x, WorldSettings& s) {
  s.fog_volumetric = ExtraBool(x, "qs_fog_volumetric", s.fog_volumetric);
  s.fog_height = ExtraFloat(x, "qs_fog_height", s.fog_height);
  s.fog_falloff = ExtraFloat(x, "qs_fog_falloff", s.fog_falloff);
  s.fog_anisotropy = ExtraFloat(x, "qs_fog_anisotropy", s.fog_anisotropy);
  s.fog_lamps = ExtraFloat(x, "qs_fog_lamps", s.fog_lamps);
  s.fog_distance = ExtraFloat(x, "qs_fog_distance", s.fog_distance);
  const std::string clouds = ExtraString(x, "qs_clouds", "");
  // An absent or empty key keeps the current mode, while an unknown word such as "none" sets 0.
  if (!clouds.empty()) s.cloud_mode = clouds == "volumetric" ? 1 : clouds == "layer" ? 2 : 0;
  s.cloud_cover = ExtraFloat(x, "qs_cloud_cover", s.cloud_cover);
  s.cloud_altitude = ExtraFloat(x, "qs_cloud_altitude", s.cloud_altitude);
  s.cloud_thickness = ExtraFloat(x, "qs_cloud_thickness", s.cloud_thickness);
  s.cloud_density = ExtraFloat(x, "qs_cloud_density", s.cloud_density);
  s.cloud_scale = ExtraFloat(x, "qs_cloud_scale", s.cloud_scale);
  s.cloud_shadows = ExtraFloat(x, "qs_cloud_shadows", s.cloud_shadows);
  s.cloud_detail = ExtraFloat(x, "qs_cloud_detail", s.cloud_detail);
  s.wind_strength = ExtraFloat(x, "qs_wind_strength", s.wind_strength);
  if (HasExtra(x, "qs_wind_direction")) {
    // The angle runs counter-clockwise in Blender's ground plane, whose +Y is the engine's -Z,
    // hence the minus: 0 degrees gives (1, 0) and 90 gives (0, -1).
    const float a = ExtraFloat(x, "qs_wind_direction", 0.0f) * kRadiansPerDegree;
    s.wind_direction = glm::vec2(std::cos(a), -std::sin(a));
  }
}

void ReadOcean(const nlohmann::json& x, WorldSettings& s) {
  s.ocean = ExtraBool(x, "qs_ocean", s.ocean);
  s.ocean_level = LevelNumbers().Clamp("qs_ocean_level", ExtraFloat(x, "qs_ocean_level", s.ocean_level),
                                       -kWorldReach, kWorldReach);
  s.ocean_wind = LevelNumbers().Clamp("qs_ocean_wind", ExtraFloat(x, "qs_ocean_wind", s.ocean_wind), 0.0, kMostOceanWind);
  // The key is in degrees and turns the opposite way to the field, so 90 is stored as about
  // -1.571. The fallback is converted backwards first, so that the outer conversion restores it:
  // 0.5 radians goes in as about -28.65 degrees and comes out as 0.5.
  s.ocean_direction =
      -(ExtraFloat(x, "qs_ocean_direction", s.ocean_direction * -kDegreesPerRadian) * kRadiansPerDegree);
  s.ocean_waves = LevelNumbers().Clamp("qs_ocean_waves", ExtraFloat(x, "qs_ocean_waves", s.ocean_waves), 0.0,
                                       kMostOceanWaves);
  s.ocean_choppiness = LevelNumbers().Clamp("qs_ocean_choppy", ExtraFloat(x, "qs_ocean_choppy", s.ocean_choppiness),
                                            0.0, kMostOceanChoppiness);
  s.ocean_foam = ExtraFloat(x, "qs_ocean_foam", s.ocean_foam);
  s.ocean_color = ExtraVec3(x, "qs_ocean_color", s.ocean_color);
  if (HasExtra(x, "qs_cloud_wind")) {
    const glm::vec3 wind = ExtraVec3(x, "qs_cloud_wind", glm::vec3(0.0f));
    // Blender's ground vector (x, y) becomes the engine's (x, z) with y negated: (3, 4) is stored
    // as (3, -4). The third component is ignored.
    s.cloud_wind = glm::vec2(wind.x, -wind.y);
  }
}

// Members in key order (the JSON object keeps them sorted); cues without a clip are dropped.
void ReadSoundCues(const nlohmann::json& x, const GltfImporter& importer, WorldSettings& s) {
  // Cleared before the type check, so a level without the key ends with no cues instead of keeping
  // older ones.
  s.sound_cues.clear();
  const nlohmann::json& cues = Member(x, "qs_sound_cues");
  if (!cues.is_object()) return;
  for (const auto& [name, c] : cues.items()) {
    // A fresh cue supplies the fallbacks, so values never carry over from one cue to the next.
    SoundCue cue;
    cue.name = name;
    cue.pick = ExtraString(c, "pick", cue.pick);
    cue.volume = ExtraFloat(c, "volume", cue.volume);
    cue.volume_variance = ExtraFloat(c, "volume_variance", cue.volume_variance);
    cue.pitch = ExtraFloat(c, "pitch", cue.pitch);
    cue.pitch_variance = ExtraFloat(c, "pitch_variance", cue.pitch_variance);
    cue.cooldown = ExtraFloat(c, "cooldown", cue.cooldown);
    cue.max_instances = ExtraInt(c, "max_instances", cue.max_instances);
    cue.bus = ExtraString(c, "bus", cue.bus);
    cue.radius = ExtraFloat(c, "radius", cue.radius);
    const nlohmann::json& clips = Member(c, "clips");
    if (clips.is_array()) {
      for (const nlohmann::json& k : clips) {
        SoundCueClip clip;
        // A clip without a file name is still added, and so is enough to keep its cue.
        clip.file = importer.ResolvePath(ExtraString(k, "file", ""));
        // Layers count from 1; 0 and negative numbers become 1.
        clip.layer = std::max(1, ExtraInt(k, "layer", 1));
        clip.weight = ExtraFloat(k, "weight", 1.0f);
        cue.clips.push_back(std::move(clip));
      }
    }
    if (!cue.clips.empty()) s.sound_cues.push_back(std::move(cue));
  }
}

// The strings and switches here fall back to constants, not to the current fields. Any word but
// "none" gives a player, and only the exact word "third" selects third person.
void ReadPlayer(const nlohmann::json& x, WorldSettings& s) {
  s.player = ExtraString(x, "qs_player", "first_person") != "none";
  s.third_person = ExtraString(x, "qs_player_view", "first") == "third";
  s.view_switch = ExtraBool(x, "qs_view_switch", true);
  const nlohmann::json& flight = Member(x, "qs_player_flight");
  if (flight.is_object()) {
    // The object's presence is the switch: an empty one enables flight with the current speed and
    // boost. The floors turn a speed of 0 into 0.5 and a boost of 0.4 into 1.
    s.flight = true;
    s.flight_speed = std::max(0.5f, ExtraFloat(flight, "speed", s.flight_speed));
    s.flight_boost = std::max(1.0f, ExtraFloat(flight, "boost", s.flight_boost));
  }
  s.climb = ExtraBool(x, "qs_player_climb", false);
  s.glide = ExtraBool(x, "qs_player_glide", false);
}

// Without a qs_grapple object nothing changes; with one, even empty, the grapple is on and each
// missing member keeps its current value.
void ReadGrapple(const nlohmann::json& x, const GltfImporter& importer, WorldSettings& s) {
  const nlohmann::json& g = Member(x, "qs_grapple");
  if (!g.is_object()) return;
  s.grapple = true;
  // The mode is reduced to one of two words, so an unknown one becomes "swing" and readers never
  // meet a third; the VR button below is treated alike, with "trigger" as its default.
  s.grapple_mode = ExtraString(g, "mode", s.grapple_mode) == "pull" ? "pull" : "swing";
  s.grapple_range = std::max(1.0f, ExtraFloat(g, "range", s.grapple_range));
  s.grapple_speed = std::max(0.0f, ExtraFloat(g, "speed", s.grapple_speed));
  s.grapple_pull_mass = std::max(0.0f, ExtraFloat(g, "pull_mass", s.grapple_pull_mass));
  s.grapple_width = std::clamp(ExtraFloat(g, "width", s.grapple_width), 0.002f, 0.5f);
  s.grapple_color = ExtraVec3(g, "color", s.grapple_color);
  s.grapple_hook = ExtraBool(g, "hook", s.grapple_hook);
  s.grapple_vr_button = ExtraString(g, "vr_button", s.grapple_vr_button) == "grip" ? "grip" : "trigger";
  const std::string fire = ExtraString(g, "fire_sound", "");
  // Resolved only when a name is given, so a missing member keeps the current sound.
  if (!fire.empty()) s.grapple_fire_sound = importer.ResolvePath(fire);
  const std::string caught = ExtraString(g, "catch_sound", "");
  if (!caught.empty()) s.grapple_catch_sound = importer.ResolvePath(caught);
}

// Reads the streaming distances and cells, then derives the grid's bounds from the cells' names.
// Cells are appended to the list, not replaced, so the list must be empty beforehand for it to
// hold this level's cells alone.
void ReadStreaming(const nlohmann::json& x, const GltfImporter& importer, WorldSettings& s) {
  const nlohmann::json& stream = Member(x, "qs_stream");
  if (!stream.is_object()) return;
  s.stream_distance = ExtraFloat(stream, "distance", s.stream_distance);
  s.cell_size = ExtraFloat(stream, "cell", s.cell_size);
  const nlohmann::json& cells = Member(stream, "cells");
  if (cells.is_array()) {
    for (const nlohmann::json& c : cells) {
      StreamCellEntry cell;
      const glm::vec3 a = ExtraVec3(c, "min", glm::vec3(0.0f));
      const glm::vec3 b = ExtraVec3(c, "max", glm::vec3(0.0f));
      // The corners are sorted after the turn to Y-up, because negating Blender's y swaps which
      // end is smaller. Corners (0, 0, 0) and (64, 32, 10) give a box from (0, 0, -32) to (64, 10,
      // 0).
      cell.box_min = glm::vec3(std::min(a.x, b.x), std::min(a.z, b.z), std::min(-a.y, -b.y));
      cell.box_max = glm::vec3(std::max(a.x, b.x), std::max(a.z, b.z), std::max(-a.y, -b.y));
      cell.file = importer.ResolvePath(ExtraString(c, "file", ""));
      const std::string stem = std::filesystem::path(cell.file).stem().string();
      // The grid position comes from the file name without its extension: "cell_3_-2.glb" gives 3
      // and -2. A name of another form leaves both at 0.
      std::sscanf(stem.c_str(), "cell_%d_%d", &cell.grid_x, &cell.grid_y);
      const std::string lightmap = ExtraString(c, "lightmap", "");
      if (!lightmap.empty()) cell.lightmap = importer.ResolvePath(lightmap);
      const std::string probes = ExtraString(c, "probes", "");
      if (!probes.empty()) cell.probes = importer.ResolvePath(probes);
      s.cells.push_back(std::move(cell));
    }
  }
  // The bounds below start from the first cell, so there must be one; without cells the grid
  // fields stay as they were.
  if (s.cells.empty()) return;
  // Both ends count towards the size: cells from -1 to 2 give a minimum of -1 and a width of 4.
  int32_t minX = s.cells[0].grid_x, maxX = minX, minY = s.cells[0].grid_y, maxY = minY;
  for (const StreamCellEntry& cell : s.cells) {
    minX = std::min(minX, cell.grid_x);
    maxX = std::max(maxX, cell.grid_x);
    minY = std::min(minY, cell.grid_y);
    maxY = std::max(maxY, cell.grid_y);
  }
  s.grid_min_x = minX;
  s.grid_min_y = minY;
  // Cell names come from the file: far-apart ones must not overflow the sides (kept at most INT32_MAX).
  const int64_t across = int64_t(maxX) - minX + 1, down = int64_t(maxY) - minY + 1;
  s.grid_width = static_cast<int32_t>(std::min<int64_t>(across, INT32_MAX));
  s.grid_height = static_cast<int32_t>(std::min<int64_t>(down, INT32_MAX));
}

// The position key decides whether the level has a camera at all; a target or ortho value without
// it is ignored.
void ReadCamera(const nlohmann::json& x, WorldSettings& s) {
  if (!HasExtra(x, "qs_camera_position")) return;
  s.camera_given = true;
  s.camera_position = BlenderPoint(ExtraVec3(x, "qs_camera_position", glm::vec3(0.0f)));
  // The fallback target is written in Blender's axes, one unit along +Y, and so is turned like a
  // value from the file.
  s.camera_target = BlenderPoint(ExtraVec3(x, "qs_camera_target", glm::vec3(0.0f, 1.0f, 0.0f)));
  // Negative sizes become 0, which means perspective.
  s.camera_ortho = std::max(0.0f, ExtraFloat(x, "qs_camera_ortho", 0.0f));
}

}  // namespace

// Runs the whole import on the scene extras x. The paths and texts assigned here directly are
// overwritten even when their key is absent, except the VR hands, which keep their value unless a
// name is given.
void GltfImporter::ImportWorldSettings(const nlohmann::json& x) {
  const tinygltf::Scene* scene = GltfAt(m_document.scenes, m_document.defaultScene);
  // A file may name no valid default scene; its first scene then supplies the name.
  if (!scene) scene = GltfAt(m_document.scenes, 0);
  // A named local, so the scope lasts until the method returns and covers every read below; as a
  // temporary it would end on this line.
  const FiniteGate::NodeScope reading(scene && !scene->name.empty() ? scene->name : "Scene");
  WorldSettings& s = m_scene.settings;
  ReadSky(x, s);
  s.sky_texture = ResolvePath(ExtraString(x, "qs_sky_texture", ""));
  s.lightmap = ResolvePath(ExtraString(x, "qs_lightmap", ""));
  s.light_probes = ResolvePath(ExtraString(x, "qs_light_probes", ""));
  ReadGrading(x, s);
  s.grade_lut = ResolvePath(ExtraString(x, "qs_grade_lut", ""));
  const std::string hands = ExtraString(x, "qs_vr_hands", "");
  if (!hands.empty()) s.vr_hands = ResolvePath(hands);
  ReadSkyModel(x, s);
  ReadFogAndClouds(x, s);
  ReadOcean(x, s);
  s.default_reverb = ExtraString(x, "qs_reverb_default", "none");
  ReadSoundCues(x, *this, s);
  s.auto_exposure = ExtraBool(x, "qs_auto_exposure", s.auto_exposure);
  s.exposure_bias = ExtraFloat(x, "qs_exposure_bias", s.exposure_bias);
  s.exposure_range = ExtraFloat(x, "qs_exposure_range", s.exposure_range);
  // Negative counts are stored as 0.
  s.network_ids = std::max(0, ExtraInt(x, "qs_net_ids", 0));
  m_scene.scene_script = ExtraString(x, "qs_scene_script", "");
  m_scene.strings_json = ExtraString(x, "qs_strings", "");
  m_scene.cinematics_json = ExtraString(x, "qs_cinematics", "");
  // Must follow the assignment of scene_script, since it is handed that text.
  CheckScriptCopy(m_levelFolder, ExtraString(x, "qs_scene_script_name", ""), m_scene.scene_script);
  ReadPlayer(x, s);
  ReadGrapple(x, *this, s);
  ReadStreaming(x, *this, s);
  ReadCamera(x, s);
}

// True when the level has a lightmap or any streaming cell has a lightmap or probes. The level's
// own light_probes alone don't count.
bool GltfImporter::UsesLightmaps() const {
  const WorldSettings& s = m_scene.settings;
  if (!s.lightmap.empty()) return true;
  return std::any_of(s.cells.begin(), s.cells.end(),
                     [](const StreamCellEntry& c) { return !c.lightmap.empty() || !c.probes.empty(); });
}

}  // namespace qs
