// Command-line and environment overrides of the graphics settings.
#include "render/GraphicsOverrides.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "app/core/Log.h"
#include "render/GraphicsSettings.h"
#include "render/QualityPreset.h"

namespace qs {
namespace {

// The variable's text, or null when it is unset.
const char* Env(const char* name) { return std::getenv(name); }

// A whole, finite number from the variable into `field`; other text is reported and ignored.
void ReadNumberOverride(const char* name, float& field) {
  const char* text = Env(name);
  if (text == nullptr) return;
  const std::string value(text);
  float number = 0.0f;
  // Parses without regard to the locale, so the decimal sign is a point. It stops at the first
  // character that doesn't fit: "1.5x" ends before the "x", and the test below refuses it because
  // the end wasn't reached.
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), number);
  // The finite test is needed as well, since from_chars accepts "inf" and "nan".
  if (error != std::errc() || end != value.data() + value.size() || !std::isfinite(number)) {
    Log("warn ", "%s is not a number: \"%s\"", name, text);
    return;
  }
  field = number;
}

}  // namespace

void ApplyGraphicsOverrides(const AppOptions& options, GraphicsSettings& s, VrGraphicsChoice& vr) {
  if (!options.aa.empty()) s.aa = ParseAntiAliasing(options.aa);
  if (const char* v = Env("QS_VRS")) s.vrs = std::string(v) != "0";
  ReadNumberOverride("QS_RENDER_SCALE", s.render_scale);
  if (const char* v = Env("QS_UPSCALER")) ParseUpscaler(v, s.upscaler);
  if (const char* v = Env("QS_FRAME_GENERATION")) s.frame_generation = std::string(v) != "0";
  if (const char* v = Env("QS_LOW_LATENCY")) ParseLowLatency(v, s.low_latency);
  ReadNumberOverride("QS_FPS_LIMIT", s.fps_limit);
  if (const char* v = Env("QS_HDR")) ParseHdrMode(v, s.hdr);
  // A negative value means the option wasn't given; 1 turns reflections on and 0 turns them off.
  if (options.ssr >= 0) s.ssr = options.ssr == 1;
  // Zero or less leaves the scale from the settings in place.
  if (options.vr_scale > 0.0f) vr.vr_scale = options.vr_scale;
  if (!options.vr_graphics.empty()) vr.light = options.vr_graphics != "full";
}

// The two variables count by being set, whatever they hold: a QS_RENDER_SCALE refused as no number
// still stops the save.
bool SettingsSaveSkipped(const AppOptions& options) {
  return !options.scripts.empty() || options.benchmark || !options.aa.empty() || options.ssr >= 0 ||
         Env("QS_VRS") != nullptr || Env("QS_RENDER_SCALE") != nullptr;
}

}  // namespace qs
