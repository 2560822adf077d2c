// The pause menu's enable rules, ranges and tooltips, and the controls table's rows.
#include "ui/MenuRules.h"

#include "app/core/InputMap.h"
#include "render/GraphicsSettings.h"
#include "render/QualityPreset.h"

#include <cctype>
#include <cmath>

namespace qs {
namespace {

constexpr const char* kVulkanOnly = "Vulkan only (this is OpenGL)";

MenuItemRule Rule(bool enabled, std::string tooltip, bool evenDisabled) {
  return MenuItemRule{enabled, std::move(tooltip), evenDisabled};
}

// Reads rules.taa, so the caller must have set it. The combo as a whole depends on TAA, its
// entries only on the machine.
void UpscalerRules(const MenuCapabilities& caps, GraphicsMenuRules& rules) {
  rules.upscaler = Rule(rules.taa,
                        "What builds the full-size picture from smaller, jittered frames. FSR 3.1 works on any GPU, "
                        "XeSS on most, DLSS on NVIDIA RTX",
                        true);
  rules.upscaler_entries[kUpscalerTaa] = Rule(true, "", false);
  // This array and the next are indexed by the upscaler constants, so their order must follow
  // them: TAA, FSR, XeSS, DLSS.
  const bool available[4] = {true, caps.vulkan && caps.fsr, caps.vulkan && caps.xess, caps.vulkan && caps.dlss};
  const char* missing[4] = {"", "Needs amd_fidelityfx_vk.dll next to the game",
                            "Needs libxess.dll next to the game, and a GPU that runs it",
                            "Needs an NVIDIA RTX GPU, and Streamline's DLLs next to the game"};
  for (int kind = kUpscalerFsr; kind <= kUpscalerDlss; ++kind) {
    const bool on = available[kind];
    // Without Vulkan that is the reason given, even if the library is there, because adding a file
    // wouldn't help. An available entry has no tooltip.
    rules.upscaler_entries[kind] = Rule(on, on ? "" : (caps.vulkan ? missing[kind] : kVulkanOnly), true);
  }
}

void LowLatencyRules(const MenuCapabilities& caps, GraphicsMenuRules& rules) {
  // The first match wins, so a machine with both Reflex and present wait names Reflex. Null means
  // there is no mechanism and the item is disabled.
  const char* mechanism = nullptr;
  if (caps.vulkan) {
    if (caps.reflex) mechanism = "NVIDIA Reflex";
    else if (caps.anti_lag) mechanism = "AMD Anti-Lag 2";
    else if (caps.present_wait) mechanism = "waiting for each frame to be shown";
  }
  if (mechanism) {
    rules.low_latency = Rule(true,
                             std::string("Starts each frame as late as it can, so what you do shows sooner (") + mechanism +
                                 "). Boost keeps the GPU's clocks up. Not with frame generation, nor in VR",
                             true);
  } else {
    rules.low_latency = Rule(false, caps.vulkan ? "This GPU's driver has no low latency mode" : kVulkanOnly, true);
  }
  // Depends on Reflex alone: with Anti-Lag 2 or present wait the item is enabled, but its third
  // entry isn't offered.
  rules.low_latency_boost = caps.vulkan && caps.reflex;
}

void HdrRules(const GraphicsSettings& settings, const MenuCapabilities& caps, GraphicsMenuRules& rules) {
  const bool hdr10 = caps.vulkan && caps.hdr10;
  const bool scrgb = caps.vulkan && caps.scrgb;
  const bool offered = hdr10 || scrgb;
  std::string tip;
  // The tooltip explains the nearest cause: what HDR does when a format is offered, else the
  // missing Vulkan, else the display's setting.
  if (offered)
    tip = "For an HDR display: brighter highlights, the rest as before. HDR10 is the usual choice; scRGB is 16-bit. "
          "Not with frame generation, nor in VR";
  else if (!caps.vulkan)
    tip = kVulkanOnly;
  else
    tip = "Turn on HDR for this display in Windows' display settings first";
  rules.hdr_output = Rule(offered, tip, true);
  rules.hdr_entries[0] = true;
  rules.hdr_entries[1] = hdr10;
  rules.hdr_entries[2] = scrgb;
  // A stored HDR choice isn't enough: on a display that offers neither format the sliders stay
  // hidden.
  rules.hdr_sliders_shown = offered && settings.hdr != kHdrOff;
}

}  // namespace

GraphicsMenuRules PauseMenuRules(const GraphicsSettings& settings, const MenuCapabilities& caps) {
  GraphicsMenuRules rules;
  // Comes first because the rules below and the helpers read it. Enabled states that depend on TAA
  // follow the chosen setting, not the machine.
  rules.taa = settings.aa == kAaTaa;
  rules.reflections = Rule(rules.taa, "Screen-space reflections on shiny surfaces (needs TAA)", true);
  rules.motion_blur = Rule(rules.taa, "Needs TAA", true);
  rules.upscaling_group = rules.taa;
  UpscalerRules(caps, rules);

  // The smallest scale comes from the chosen upscaler, and limits both the quality entries and the
  // slider.
  const float minimum = MinRenderScale(settings.upscaler);
  // The tolerance keeps a mode whose scale equals the minimum from being disabled by float
  // rounding.
  for (int mode = kUpscaleNative; mode <= kUpscaleUltraPerformance; ++mode)
    rules.quality_entries[mode] = UpscaleModeScale(mode) >= minimum - 0.001f;
  // Rounds up so the slider can't go below the minimum: 0.334 gives 34. The small subtraction
  // stops rounding noise from adding a step, so 50.00001 gives 50 and not 51.
  rules.render_scale_min = static_cast<int>(std::ceil(100.0f * minimum - 1e-4f));
  rules.render_scale_max = 100;
  rules.sharp_upscaling_shown = caps.vulkan && caps.single_target;

  const bool frameGeneration = caps.vulkan && caps.frame_generation && rules.taa;
  std::string frameTip;
  // When only TAA is missing the item is disabled with the middle text, which names that need; the
  // other two cover a missing Vulkan and a missing library.
  if (!caps.vulkan)
    frameTip = "AMD FSR 3 frame generation: Vulkan only (this is OpenGL)";
  else if (caps.frame_generation)
    frameTip = "AMD FSR 3: a frame made between each two rendered, for a smoother picture (needs TAA; adds a frame of "
               "latency). Not in VR";
  else
    frameTip = "AMD FSR 3 frame generation: needs amd_fidelityfx_vk.dll next to the game (Windows)";
  rules.frame_generation = Rule(frameGeneration, frameTip, true);

  LowLatencyRules(caps, rules);
  HdrRules(settings, caps, rules);
  // Goes by the shading-rate capability without asking for Vulkan here. With the capability but no
  // TAA the item is disabled, and its tooltip says what it needs.
  rules.vrs = Rule(caps.shading_rate_images && rules.taa,
                   caps.shading_rate_images ? "Shades flat parts of the picture at a coarser rate (needs TAA)"
                                            : "Needs an NVIDIA RTX / GTX 16 series or newer GPU",
                   true);
  return rules;
}

// The smallest limit that can be stored is 10. A slider showing 5 reads "5 fps" through
// FrameRateLimitFormat, yet stores 0.
float StoredFrameRateLimit(int shown) { return shown > 9 ? static_cast<float>(shown) : 0.0f; }

const char* FrameRateLimitFormat(int shown) { return shown == 0 ? "Off" : "%d fps"; }

std::string ActionLabel(const std::string& name) {
  std::string label = name;
  for (char& c : label)
    if (c == '_') c = ' ';
  // The cast to unsigned char is needed because toupper is undefined for negative values, which a
  // plain char can hold. An empty name stays empty.
  if (!label.empty()) label[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(label[0])));
  return label;
}

std::vector<ControlRow> ControlRows(const std::vector<HudControl>& scriptControls, bool fly, bool flight,
                                    bool grappleEnabled) {
  std::vector<ControlRow> rows;
  // A script's list replaces the standard rows entirely, the grapple's included. If none of its
  // actions is known the table is empty rather than falling back.
  if (!scriptControls.empty()) {
    for (const HudControl& control : scriptControls)
      if (std::optional<int> action = InputMap::ActionIndex(control.action)) rows.push_back({control.text, *action});
    return rows;
  }
  // Relies on the action constants from kForward to kCrouch being consecutive. With fly off and
  // flight on, the fly and fly_down rows are kept and fly_up is left out.
  for (int action = InputMap::kForward; action <= InputMap::kCrouch; ++action) {
    if (action == InputMap::kFlyUp && !fly) continue;
    if ((action == InputMap::kFly || action == InputMap::kFlyDown) && !fly && !flight) continue;
    rows.push_back({ActionLabel(InputMap::ActionName(action)), action});
  }
  if (grappleEnabled) rows.push_back({"Grapple", InputMap::kGrapple});
  return rows;
}

}  // namespace qs
