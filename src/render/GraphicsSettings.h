// The graphics settings: every switch and number that decides how a frame is drawn. One record per
// process, at the head of the OpenGL renderer; menus, scripts, presets, VR and "settings.json" edit it
// in place, both renderers read it at the start of each frame. Main thread only.
// Members are named like the keys the script function `graphics` takes.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace qs {

class Ocean;

// Anti-aliasing modes of `aa`.
enum AntiAliasing : int { kAaOff = 0, kAaMsaa = 1, kAaTaa = 2 };
// HDR output modes of `hdr`.
enum HdrMode : int { kHdrOff = 0, kHdrHdr10 = 1, kHdrScRgb = 2 };
// Low-latency modes of `low_latency`.
enum LowLatencyMode : int { kLowLatencyOff = 0, kLowLatencyOn = 1, kLowLatencyBoost = 2 };
// Frame generators of `frame_generator`.
enum FrameGenerator : int { kFrameGeneratorAuto = 0, kFrameGeneratorFsr = 1, kFrameGeneratorDlss = 2 };

// The start value of `texture_streaming`: true when QS_TEXTURE_STREAMING is set and does not start
// with '0'; false when it is unset.
bool TextureStreamingFromEnvironment();

struct GraphicsSettings {
  int aa = kAaTaa;
  int msaa_samples = 4;
  float sharpen = 0.25f;
  bool ssr = true;
  bool mirrors = false;  // planar mirrors even with `ssr` off; the VR-only switch
  bool volumetrics = true;
  bool motion_blur = true;
  float shutter = 0.5f;
  bool dof = true;
  bool occlusion = true;
  bool lods = true;
  bool skip_unseen = true;
  bool lamp_tiles = true;
  bool virtual_geometry = true;
  float vg_error = 1.0f;
  bool mesh_shaders = true;
  bool vg_occlusion = true;
  bool light_probes = true;
  bool vrs = true;
  float vrs_threshold = 0.01f;
  float render_scale = 1.0f;
  int upscaler = 0;  // qs::UpscalerKind
  bool frame_generation = false;
  int frame_generator = kFrameGeneratorAuto;
  bool spatial_upscale = true;
  float spatial_sharpness = 0.5f;
  int low_latency = kLowLatencyOff;
  float fps_limit = 0.0f;  // 0: no limit
  int hdr = kHdrOff;
  float hdr_paper_white = 200.0f;
  float hdr_peak = 1000.0f;
  float hud_brightness = 1.0f;
  unsigned int output_framebuffer = 0;  // per frame (per eye in VR): 0 is the window
  bool path_tracing = false;
  bool gi = false;
  bool gi_relocation = true;
  bool rt_shadows = false;
  bool rt_reflections = false;
  bool rt_hardware = true;
  bool rt_lamp_shadows = false;
  bool virtual_shadows = false;
  bool rt_denoise = true;
  bool glossy_gi = true;
  int path_bounces = 4;
  int debug_view = 0;  // 0 off, 1 ambient occlusion, 2 albedo, 3 lighting, 4 normals
  bool contact_shadows = false;
  bool decals = true;
  bool fluid_surfaces = true;
  bool capture_motion = false;  // per frame: a one-frame read-back request, cleared when served
  std::vector<std::array<float, 4>> motion_capture;  // motion x, -motion y, 0, depth; row by row
  std::array<int, 2> motion_capture_size = {0, 0};
  bool physics_lods = true;
  Ocean* ocean = nullptr;  // per frame: the level's ocean, set before rendering
  bool material_extras = true;
  bool sss = true;
  bool fast_shadows = false;
  bool multiview = true;
  bool foveation = true;
  bool spacewarp = false;
  bool grade_in_pass = true;
  bool texture_streaming = TextureStreamingFromEnvironment();
  int texture_budget_mb = 0;  // below 1: derived from the device's memory budget
  bool lean = false;          // chosen once at start-up
  float light_cutoff = 0.003f;
  float lod_bias = 1.0f;
  int shadow_resolution = 2048;
  float shadow_distance = 120.0f;
  bool ssao = true;
  float ssao_radius = 0.6f;
  float ssao_intensity = 1.4f;
  bool bloom = true;
  bool shadows = true;
  bool sun_shadows = true;
  bool shadow_cache = true;
};

// ---- value names of the named settings (settings file, overrides, scripts) ----

// "taa" (2), "msaa" (1), else "off".
const char* AntiAliasingName(int aa);
// "msaa" gives 1, "off" 0, any other text 2 (exact comparison).
int ParseAntiAliasing(const std::string& text);

// "hdr10" (1), "scrgb" (2), else "off".
const char* HdrModeName(int mode);
// "off" and "sdr" give 0, "hdr10" 1, "scrgb" 2; true on a match; any other text leaves `out` alone.
bool ParseHdrMode(const std::string& text, int& out);

// "on" (1), "boost" (2), else "off".
const char* LowLatencyName(int mode);
// "off" 0, "on" 1, "boost" 2; true on a match; any other text leaves `out` alone.
bool ParseLowLatency(const std::string& text, int& out);

// "fsr" (1), "dlss" (2), else "auto".
const char* FrameGeneratorName(int generator);
// "fsr" gives 1, "dlss" 2, any other text 0 (automatic).
int ParseFrameGenerator(const std::string& text);

}  // namespace qs
