// Quality presets, upscaler names and upscale modes: small pure functions over the graphics
// settings that menus, scripts, the settings file, the benchmark and both renderers share.
// No state of their own; any thread.
#pragma once

#include <string>

namespace qs {

struct GraphicsSettings;

// The settings match no preset: kQualityCustom.
enum QualityPreset : int { kQualityLow = 0, kQualityMedium = 1, kQualityHigh = 2, kQualityUltra = 3, kQualityCustom = 4 };

// Values of `GraphicsSettings::upscaler`.
enum UpscalerKind : int { kUpscalerTaa = 0, kUpscalerFsr = 1, kUpscalerXess = 2, kUpscalerDlss = 3 };

// Render-scale steps; kUpscaleCustom is any other scale.
enum UpscaleMode : int {
  kUpscaleNative = 0,
  kUpscaleQuality = 1,
  kUpscaleBalanced = 2,
  kUpscalePerformance = 3,
  kUpscaleUltraPerformance = 4,
  kUpscaleCustom = 5,
};

// Copies preset 0..3's values into the settings (with TAA, bloom and sun shadows on); custom, or any
// other value, changes nothing.
void ApplyQualityPreset(GraphicsSettings& settings, int preset);
// The first preset (low to ultra) the settings match, render scale within 0.005; else custom.
int DetectQualityPreset(const GraphicsSettings& settings);
// "low", "medium", "high", "ultra"; any other value gives "custom".
const char* QualityPresetName(int preset);
// A preset name in any letter case; true and `out` set on a match, false ("custom" too) leaving it.
bool ParseQualityPreset(const std::string& text, int& out);

// "fsr", "xess", "dlss"; anything else "taa".
const char* UpscalerName(int kind);
// "taa", "fsr" (also "fsr3"), "xess", "dlss", case-sensitive; false leaving `out` on any other text.
bool ParseUpscaler(const std::string& text, int& out);
// The lowest render scale the upscaler allows: 0.5 for TAA, 1/3 for the others.
float MinRenderScale(int upscaler);

// The first mode 0..4 whose scale is less than 0.005 from `scale`; else custom.
int UpscaleModeFromScale(float scale);
// The mode's render scale; 1.0 for custom or an unknown mode.
float UpscaleModeScale(int mode);
// "native", "quality", "balanced", "performance", "ultra_performance", "custom" (also unknown modes).
const char* UpscaleModeName(int mode);
// A mode name 0..4, case-sensitive ("custom" is refused); false leaving `out` otherwise.
bool ParseUpscaleMode(const std::string& text, int& out);

// The text with every ASCII letter lower-cased (the "C" locale); other bytes unchanged.
std::string ToLower(std::string text);

}  // namespace qs
