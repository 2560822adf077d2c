// The level's settings for the world as a whole, read from the scene's `qs_` extras when a level
// loads and reset to these defaults with the scene. Colours are linear RGB; positions and
// directions are in the engine's Y-up frame.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <glm/vec2.hpp>
#include <glm/vec3.hpp>

namespace qs {

// The ranges the world carries for what a level or a script sets: past them a body or a wave runs
// off the world's reach within seconds. Metres per second squared; metres per second; factors.
inline constexpr float kMostGravity = 100.0f;      // ten times the Earth's
inline constexpr float kMostOceanWind = 100.0f;    // past the strongest storm
inline constexpr float kMostOceanWaves = 20.0f;    // twenty times the sea the wind makes
inline constexpr float kMostOceanChoppiness = 10.0f;

struct SoundCueClip {
  std::string file;  // resolved path; may be empty
  int32_t layer = 1;
  float weight = 1.0f;
};

struct SoundCue {
  std::string name;
  std::vector<SoundCueClip> clips;
  std::string pick = "shuffle";
  float volume = 1.0f;
  float volume_variance = 0.0f;
  float pitch = 1.0f;
  float pitch_variance = 0.0f;
  float cooldown = 0.0f;  // seconds
  int32_t max_instances = 0;
  std::string bus = "effects";
  float radius = 10.0f;  // metres
};

struct StreamCellEntry {
  std::string file;  // resolved path of the cell's glTF file
  glm::vec3 box_min{0.0f};
  glm::vec3 box_max{0.0f};
  int32_t grid_x = 0;
  int32_t grid_y = 0;
  std::string lightmap;
  std::string probes;
};

struct WorldSettings {
  // sky, light and camera image
  glm::vec3 sky_zenith{0.22f, 0.42f, 0.78f};
  glm::vec3 sky_horizon{0.7f, 0.8f, 0.92f};
  glm::vec3 ground{0.3f, 0.27f, 0.24f};
  float ambient = 0.6f;
  float exposure = 1.0f;
  glm::vec3 gravity{0.0f, -9.81f, 0.0f};
  float bloom = 0.6f;
  float fog = 0.004f;  // density
  bool autoplay = true;
  std::string sky_texture;
  float sky_strength = 1.0f;
  bool sky_physical = false;
  float sky_air = 1.0f;
  float sky_dust = 1.0f;
  float sky_ozone = 1.0f;
  float sky_altitude = 0.0f;
  glm::vec3 sun_direction{0.0f, 0.0f, 0.0f};
  std::string lightmap;
  std::string light_probes;
  bool fog_volumetric = false;
  float fog_height = 0.0f;
  float fog_falloff = 10.0f;
  float fog_anisotropy = 0.6f;
  float fog_lamps = 1.0f;
  float fog_distance = 150.0f;
  int32_t cloud_mode = 0;  // 0 none, 1 volumetric, 2 layer
  float cloud_cover = 0.45f;
  float cloud_altitude = 1500.0f;
  float cloud_thickness = 1200.0f;
  float cloud_density = 1.0f;
  float cloud_scale = 1.0f;
  float cloud_shadows = 0.8f;
  float cloud_detail = 0.6f;
  glm::vec2 cloud_wind{6.0f, 2.0f};  // drift over the ground plane (x, z)
  glm::vec2 cloud_offset{0.0f, 0.0f};  // no key sets it
  glm::vec2 wind_direction{1.0f, 0.0f};
  float wind_strength = 0.4f;
  bool ocean = false;
  float ocean_level = 0.0f;
  float ocean_wind = 7.0f;
  float ocean_direction = 0.0f;  // radians
  float ocean_waves = 1.0f;
  float ocean_choppiness = 1.0f;
  float ocean_foam = 1.0f;
  glm::vec3 ocean_color{0.01f, 0.05f, 0.08f};
  std::vector<SoundCue> sound_cues;
  std::string default_reverb = "none";
  bool auto_exposure = false;
  float exposure_bias = 0.0f;
  float exposure_range = 2.0f;
  bool dof = false;
  float focus_distance = 0.0f;
  float fstop = 2.8f;
  float saturation = 1.0f;
  float contrast = 1.0f;
  float temperature = 6500.0f;  // kelvin
  float tint = 0.0f;
  float vignette = 0.35f;
  bool filmic_tonemap = true;
  std::string grade_lut;
  std::string vr_hands;

  // level camera
  bool camera_given = false;
  glm::vec3 camera_position{0.0f, 0.0f, 0.0f};
  glm::vec3 camera_target{0.0f, 0.0f, -1.0f};
  float camera_ortho = 0.0f;  // 0: perspective

  // player
  bool player = true;
  bool third_person = false;
  bool view_switch = true;

  // grapple
  bool grapple = false;
  std::string grapple_mode = "swing";  // "swing" or "pull"
  float grapple_range = 40.0f;
  float grapple_speed = 15.0f;
  float grapple_extra = 150.0f;  // no level key sets it; its readers give it meaning
  float grapple_pull_mass = 40.0f;
  float grapple_width = 0.02f;
  glm::vec3 grapple_color{0.3f, 0.24f, 0.17f};
  float grapple_hop = 4.0f;
  bool grapple_hook = true;
  std::string grapple_fire_sound;
  std::string grapple_catch_sound;
  float grapple_volume = 0.8f;
  std::string grapple_vr_button = "trigger";  // "trigger" or "grip"

  // player abilities
  bool flight = false;
  float flight_speed = 10.0f;
  float flight_boost = 2.5f;
  bool climb = false;
  bool glide = false;

  // streaming
  std::vector<StreamCellEntry> cells;
  float stream_distance = 150.0f;  // metres
  float cell_size = 64.0f;
  int32_t grid_min_x = 0;
  int32_t grid_min_y = 0;
  int32_t grid_width = 0;
  int32_t grid_height = 0;

  // network
  int32_t network_ids = 0;
};

}  // namespace qs
