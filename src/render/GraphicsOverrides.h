// The start-up overrides of the graphics settings, applied after the settings file: the command-line
// "--aa", "--ssr", "--vr-scale" and "--vr-graphics" and the environment switches QS_VRS,
// QS_RENDER_SCALE, QS_UPSCALER, QS_FRAME_GENERATION, QS_LOW_LATENCY, QS_FPS_LIMIT and QS_HDR.
// Main thread only (reads the environment).
#pragma once

#include "app/core/AppOptions.h"
#include "render/VrGraphics.h"

namespace qs {

struct GraphicsSettings;

// Applies every override that is given, in the start-up order. QS_VRS and QS_FRAME_GENERATION turn
// their switch off only for "0"; an unknown upscaler, low-latency or HDR name keeps the value; a
// QS_RENDER_SCALE or QS_FPS_LIMIT that is no number keeps the value and logs
// "warn " "%s is not a number: \"%s\"" with the variable and its text.
void ApplyGraphicsOverrides(const AppOptions& options, GraphicsSettings& settings, VrGraphicsChoice& vr);

// True when the run must not write the settings file, so that overrides never become stored
// settings: scripts on the command line, a benchmark, "--aa" or "--ssr" given, QS_VRS or
// QS_RENDER_SCALE set.
bool SettingsSaveSkipped(const AppOptions& options);

}  // namespace qs
