// What the pause menu's graphics block may offer on this machine: each item's enabled state, its
// tooltip (and whether that tooltip shows over the disabled item too), the ranges of the sliders
// and the rows of the controls table. One pure function of the graphics settings and the
// machine's capabilities, so the rules read as a table in tests and the menu only draws them.
// No state; any thread.
#pragma once

#include <string>
#include <vector>

#include "app/core/GameContext.h"

namespace qs {

struct GraphicsSettings;

// What the renderer and the devices can do, as the menu asks it.
struct MenuCapabilities {
  bool vulkan = false;
  bool fsr = false;   // qs::vk::FsrAvailable
  bool xess = false;  // qs::vk::XessAvailable
  bool dlss = false;  // the Streamline object reports DLSS
  bool reflex = false;
  bool anti_lag = false;
  bool present_wait = false;
  bool hdr10 = false;
  bool scrgb = false;
  bool single_target = false;
  bool frame_generation = false;  // the game context's "frame generation available"
  bool shading_rate_images = false;
  bool vr_running = false;
  bool vr_session = false;
};

// One item: enabled or not, and what its tooltip says (empty: no tooltip).
struct MenuItemRule {
  bool enabled = true;
  std::string tooltip;
  bool tooltip_when_disabled = false;  // the tooltip shows over the disabled item too
};

struct GraphicsMenuRules {
  bool taa = false;  // anti-aliasing is TAA
  MenuItemRule reflections, motion_blur;
  bool upscaling_group = false;  // the upscaler, its quality and the render scale
  MenuItemRule upscaler;          // the combo's own tooltip
  MenuItemRule upscaler_entries[4];  // taa, fsr, xess, dlss
  bool quality_entries[5] = {};      // native .. ultra performance
  int render_scale_min = 50;         // per cent
  int render_scale_max = 100;
  bool sharp_upscaling_shown = false;
  MenuItemRule frame_generation;
  MenuItemRule low_latency;
  bool low_latency_boost = false;  // the third entry is offered
  MenuItemRule hdr_output;
  bool hdr_entries[3] = {true, false, false};  // off, HDR10, scRGB
  bool hdr_sliders_shown = false;
  MenuItemRule vrs;
};

// The rules of the graphics block for these settings on this machine.
GraphicsMenuRules PauseMenuRules(const GraphicsSettings& settings, const MenuCapabilities& caps);

// The frame-rate limit the slider stores for the value it shows: 1 to 9 store 0 (off).
float StoredFrameRateLimit(int shown);
// The slider's format for the value it shows: "Off" for 0, else "%d fps".
const char* FrameRateLimitFormat(int shown);

// One row of the controls table.
struct ControlRow {
  std::string label;
  int action = 0;
};

// The controls table's rows: the script's list when it has entries (unknown actions left out),
// else actions 0 to 15 with their names as labels, fly_up only with "fly" on, fly and fly_down only
// with "fly" or "flight" on, and "Grapple" when the grapple is enabled.
std::vector<ControlRow> ControlRows(const std::vector<HudControl>& scriptControls, bool fly, bool flight,
                                    bool grappleEnabled);

// An action name as a label: the first letter in capitals and every '_' a blank ("Fly up").
std::string ActionLabel(const std::string& name);

}  // namespace qs
