// The preset table, the upscaler and upscale-mode names, and the render-scale limits.
#include "render/QualityPreset.h"

#include <cmath>

#include "render/GraphicsSettings.h"

namespace qs {
namespace {

// The table fills these fields by position, so a field added or moved here must be added or moved
// in each row. It also needs its line in Matches and ApplyQualityPreset, or detection and
// application drift apart.
struct PresetRow {
  bool ssao, ssr, volumetrics, motion_blur, dof, shadows, vrs, contact_shadows, gi;
  int shadow_resolution;
  float shadow_distance;
  float render_scale;
};

// Indexed directly by the preset number, so the rows must follow the order of the quality
// constants, as must kPresetNames.
constexpr PresetRow kPresets[4] = {
    {false, false, false, false, false, false, false, false, false, 1024, 60.0f, 0.67f},  // low
    {true, false, true, false, true, true, true, false, false, 1536, 90.0f, 0.85f},       // medium
    {true, true, true, true, true, true, true, false, false, 2048, 120.0f, 1.0f},         // high
    {true, true, true, true, true, true, true, true, true, 2048, 200.0f, 1.0f},           // ultra
};

constexpr const char* kPresetNames[4] = {"low", "medium", "high", "ultra"};

// The render scale has a tolerance, so 0.672 still counts as low's 0.67, while the shadow
// distances are compared exactly. The last three tests are the values ApplyQualityPreset sets
// alike for every preset.
bool Matches(const GraphicsSettings& s, const PresetRow& row) {
  return s.ssao == row.ssao && s.ssr == row.ssr && s.volumetrics == row.volumetrics &&
         s.motion_blur == row.motion_blur && s.dof == row.dof && s.shadows == row.shadows && s.vrs == row.vrs &&
         s.contact_shadows == row.contact_shadows && s.gi == row.gi &&
         s.shadow_resolution == row.shadow_resolution && s.shadow_distance == row.shadow_distance &&
         std::fabs(s.render_scale - row.render_scale) <= 0.005f && s.aa == kAaTaa && s.bloom && s.sun_shadows;
}

struct ModeRow {
  const char* name;
  float scale;
};

// Indexed by upscale mode. The custom row's scale is just what UpscaleModeScale answers for it;
// UpscaleModeFromScale never compares with it.
constexpr ModeRow kModes[6] = {
    {"native", 1.0f},
    {"quality", 2.0f / 3.0f},
    {"balanced", 1.0f / 1.7f},
    {"performance", 0.5f},
    {"ultra_performance", 1.0f / 3.0f},
    {"custom", 1.0f},
};

}  // namespace

// A number outside low to ultra changes nothing. No two rows are equal, so detection right after
// this finds the same preset.
void ApplyQualityPreset(GraphicsSettings& s, int preset) {
  if (preset < kQualityLow || preset > kQualityUltra) return;
  const PresetRow& row = kPresets[preset];
  s.ssao = row.ssao;
  s.ssr = row.ssr;
  s.volumetrics = row.volumetrics;
  s.motion_blur = row.motion_blur;
  s.dof = row.dof;
  s.shadows = row.shadows;
  s.vrs = row.vrs;
  s.contact_shadows = row.contact_shadows;
  s.gi = row.gi;
  s.shadow_resolution = row.shadow_resolution;
  s.shadow_distance = row.shadow_distance;
  s.render_scale = row.render_scale;
  s.aa = kAaTaa;
  s.bloom = true;
  s.sun_shadows = true;
}

// Changing a single compared setting, such as turning bloom off, is enough to make the answer
// custom.
int DetectQualityPreset(const GraphicsSettings& settings) {
  for (int preset = kQualityLow; preset <= kQualityUltra; ++preset) {
    if (Matches(settings, kPresets[preset])) return preset;
  }
  return kQualityCustom;
}

const char* QualityPresetName(int preset) {
  if (preset < kQualityLow || preset > kQualityUltra) return "custom";
  return kPresetNames[preset];
}

// Ignores ASCII case and writes out on a match alone; "custom" is refused.
bool ParseQualityPreset(const std::string& text, int& out) {
  const std::string lower = ToLower(text);
  for (int preset = kQualityLow; preset <= kQualityUltra; ++preset) {
    if (lower == kPresetNames[preset]) {
      out = preset;
      return true;
    }
  }
  return false;
}

const char* UpscalerName(int kind) {
  switch (kind) {
    case kUpscalerFsr: return "fsr";
    case kUpscalerXess: return "xess";
    case kUpscalerDlss: return "dlss";
    default: return "taa";
  }
}

// Case matters here, unlike in ParseQualityPreset. "fsr3" is accepted too, but UpscalerName gives
// it back as "fsr".
bool ParseUpscaler(const std::string& text, int& out) {
  if (text == "taa") {
    out = kUpscalerTaa;
  } else if (text == "fsr" || text == "fsr3") {
    out = kUpscalerFsr;
  } else if (text == "xess") {
    out = kUpscalerXess;
  } else if (text == "dlss") {
    out = kUpscalerDlss;
  } else {
    return false;
  }
  return true;
}

// TAA's floor of 0.5 lies above the ultra_performance scale of one third.
float MinRenderScale(int upscaler) { return upscaler == kUpscalerTaa ? 0.5f : 1.0f / 3.0f; }

// 0.67 is within 0.005 of 2/3 and gives quality; 0.6 is 0.012 from balanced and gives custom. The
// scales lie more than 0.01 apart, so at most one can match.
int UpscaleModeFromScale(float scale) {
  for (int mode = kUpscaleNative; mode <= kUpscaleUltraPerformance; ++mode) {
    if (std::fabs(scale - kModes[mode].scale) < 0.005f) return mode;
  }
  return kUpscaleCustom;
}

float UpscaleModeScale(int mode) {
  if (mode < kUpscaleNative || mode > kUpscaleCustom) return 1.0f;
  return kModes[mode].scale;
}

const char* UpscaleModeName(int mode) {
  if (mode < kUpscaleNative || mode > kUpscaleCustom) return "custom";
  return kModes[mode].name;
}

// The loop stops before the custom row, so "custom" fails and leaves out untouched.
bool ParseUpscaleMode(const std::string& text, int& out) {
  for (int mode = kUpscaleNative; mode <= kUpscaleUltraPerformance; ++mode) {
    if (text == kModes[mode].name) {
      out = mode;
      return true;
    }
  }
  return false;
}

// Changes A to Z alone, whatever the locale, so the bytes of other UTF-8 characters pass through.
std::string ToLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

}  // namespace qs
