// The "graphics" object of "settings.json": writing it from the settings (a fixed key order, then
// "vr_scale", "vr_graphics" and the informational "preset") and reading it back. The settings file
// itself (reading, saving, the first-run preset) belongs to the application. Main thread only.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "render/VrGraphics.h"

namespace qs {

struct GraphicsSettings;

// The "graphics" object for the settings and VR choice, keys in their written order; the read-only
// keys ("multiview", "texture_streaming", ...) and script-only ones ("path_tracing") are left out.
nlohmann::ordered_json WriteGraphicsObject(const GraphicsSettings& settings, const VrGraphicsChoice& vr);

// Reads a "graphics" object into the settings and VR choice. A missing key keeps the current value,
// except the named ones, which fall back to "taa", "auto", "off", "off", "taa" and "light"; an
// unknown upscaler, low-latency or HDR name keeps the value. A value of the wrong JSON type counts as
// missing and logs "warn " "Settings: \"graphics\" key \"%s\" is not a %s; using its default". A
// value that is no object reads nothing. "preset" is never read.
void ReadGraphicsObject(const nlohmann::json& graphics, GraphicsSettings& settings, VrGraphicsChoice& vr);

}  // namespace qs
