// The settings panel's graphics block: quality preset, lighting switches, anti-aliasing and
// upscaling, frame generation, low latency, the frame-rate limit, HDR output and variable rate
// shading. Items the machine can't serve stay visible but disabled, with a tooltip that says why.
#include "render/GraphicsSettings.h"
#include "render/QualityPreset.h"
#include "ui/PauseMenu.h"
#include "ui/PauseMenuInternal.h"

#include <cmath>

#include <imgui.h>

namespace qs {
namespace {

bool Checkbox(const char* label, bool& value) { return ImGui::Checkbox(label, &value); }

void Disabled(bool disabled, void (*draw)(GraphicsSettings&, const GraphicsMenuRules&), GraphicsSettings& s,
              const GraphicsMenuRules& r) {
  ImGui::BeginDisabled(disabled);
  draw(s, r);
  ImGui::EndDisabled();
}

void QualityAndLighting(GraphicsSettings& s) {
  static const char* presets[] = {"Low (integrated graphics)", "Medium", "High", "Ultra", "Custom"};
  int preset = DetectQualityPreset(s);
  ImGui::SetNextItemWidth(220.0f);
  if (ImGui::Combo("Quality", &preset, presets, 5)) ApplyQualityPreset(s, preset);
  ItemTooltip("Sets everything below at once. Custom: changed by hand.");
  Checkbox("Real-time GI", s.gi);
  ItemTooltip("Light bouncing off walls and floors, traced every frame (on in Ultra). Costs a few ms.");
  ImGui::SameLine();
  Checkbox("Path tracing (reference)", s.path_tracing);
  ItemTooltip("Every light bounce traced: the true picture, clearing up while the view holds still");
  Checkbox("Ambient occlusion", s.ssao);
  ImGui::SameLine();
  Checkbox("Bloom", s.bloom);
  ImGui::SameLine();
  Checkbox("Lamp shadows", s.shadows);
}

void AntiAliasingAndEffects(GraphicsSettings& s, const GraphicsMenuRules& r) {
  static const char* entries[] = {"TAA (temporal)", "MSAA 4x", "Off"};
  int entry = s.aa == kAaTaa ? 0 : (s.aa == kAaMsaa ? 1 : 2);
  ImGui::SetNextItemWidth(180.0f);
  if (ImGui::Combo("Anti-aliasing", &entry, entries, 3)) s.aa = entry == 0 ? kAaTaa : (entry == 1 ? kAaMsaa : kAaOff);
  ImGui::SameLine();
  ImGui::BeginDisabled(!r.reflections.enabled);
  Checkbox("Reflections", s.ssr);
  ImGui::EndDisabled();
  ItemTooltip(r.reflections);

  Checkbox("Volumetric fog", s.volumetrics);
  ItemTooltip("Light shafts and glowing fog in levels that have them");
  ImGui::SameLine();
  ImGui::BeginDisabled(!r.motion_blur.enabled);
  Checkbox("Motion blur", s.motion_blur);
  ImGui::EndDisabled();
  ItemTooltip(r.motion_blur);
  ImGui::SameLine();
  Checkbox("Depth of field", s.dof);
  ItemTooltip("Lens blur in levels and cutscenes that use it");
}

void Upscaling(GraphicsSettings& s, const GraphicsMenuRules& r) {
  static const char* upscalers[] = {"TAA (built in)", "AMD FSR 3.1", "Intel XeSS", "NVIDIA DLSS"};
  static const char* modes[] = {"Native AA", "Quality", "Balanced", "Performance", "Ultra Performance", "Custom"};
  const int current = s.upscaler >= kUpscalerTaa && s.upscaler <= kUpscalerDlss ? s.upscaler : kUpscalerTaa;
  ImGui::SetNextItemWidth(180.0f);
  if (ImGui::BeginCombo("Upscaler", upscalers[current])) {
    for (int kind = kUpscalerTaa; kind <= kUpscalerDlss; ++kind) {
      const MenuItemRule& entry = r.upscaler_entries[kind];
      const ImGuiSelectableFlags flags = entry.enabled ? 0 : ImGuiSelectableFlags_Disabled;
      if (ImGui::Selectable(upscalers[kind], kind == current, flags)) s.upscaler = kind;
      ItemTooltip(entry);
    }
    ImGui::EndCombo();
  }
  ItemTooltip(r.upscaler);

  ImGui::SameLine();
  ImGui::SetNextItemWidth(160.0f);
  if (ImGui::BeginCombo("Quality##upscale", modes[UpscaleModeFromScale(s.render_scale)])) {
    for (int mode = kUpscaleNative; mode <= kUpscaleUltraPerformance; ++mode) {
      const ImGuiSelectableFlags flags = r.quality_entries[mode] ? 0 : ImGuiSelectableFlags_Disabled;
      if (ImGui::Selectable(modes[mode], UpscaleModeFromScale(s.render_scale) == mode, flags))
        s.render_scale = UpscaleModeScale(mode);
    }
    ImGui::EndCombo();
  }

  int percent = static_cast<int>(std::lround(s.render_scale * 100.0f));
  ImGui::SetNextItemWidth(180.0f);
  if (ImGui::SliderInt("Render scale", &percent, r.render_scale_min, r.render_scale_max, "%d%%"))
    s.render_scale = static_cast<float>(percent) / 100.0f;
  ItemTooltip(MenuItemRule{false, "Renders fewer pixels and lets the upscaler rebuild the full picture: faster, a little softer", true});
}

void FramePacing(GraphicsSettings& s, const GraphicsMenuRules& r) {
  ImGui::BeginDisabled(!r.frame_generation.enabled);
  Checkbox("Frame generation", s.frame_generation);
  ImGui::EndDisabled();
  ItemTooltip(r.frame_generation);

  const char* latency[] = {"Off", "On", "On + boost"};
  const int shownEntries = r.low_latency_boost ? 3 : 2;
  int mode = s.low_latency >= 0 && s.low_latency < shownEntries ? s.low_latency : 0;
  ImGui::SetNextItemWidth(130.0f);
  ImGui::BeginDisabled(!r.low_latency.enabled);
  if (ImGui::Combo("Low latency", &mode, latency, shownEntries)) s.low_latency = mode;
  ImGui::EndDisabled();
  ItemTooltip(r.low_latency);

  ImGui::SameLine();
  int limit = static_cast<int>(std::lround(s.fps_limit));
  ImGui::SetNextItemWidth(160.0f);
  if (ImGui::SliderInt("Frame rate limit", &limit, 0, 240, FrameRateLimitFormat(limit)))
    s.fps_limit = StoredFrameRateLimit(limit);
  ItemTooltip("Frames a second at most (Off: as many as the GPU and vsync allow)");
}

void HdrAndShading(GraphicsSettings& s, const GraphicsMenuRules& r) {
  static const char* entries[] = {"Off (SDR)", "HDR10", "scRGB"};
  const int current = s.hdr >= kHdrOff && s.hdr <= kHdrScRgb ? s.hdr : kHdrOff;
  ImGui::SetNextItemWidth(130.0f);
  ImGui::BeginDisabled(!r.hdr_output.enabled);
  if (ImGui::BeginCombo("HDR output", entries[current])) {
    for (int mode = kHdrOff; mode <= kHdrScRgb; ++mode) {
      const ImGuiSelectableFlags flags = r.hdr_entries[mode] ? 0 : ImGuiSelectableFlags_Disabled;
      if (ImGui::Selectable(entries[mode], mode == current, flags)) s.hdr = mode;
    }
    ImGui::EndCombo();
  }
  ImGui::EndDisabled();
  ItemTooltip(r.hdr_output);

  if (r.hdr_sliders_shown) {
    int paper = static_cast<int>(s.hdr_paper_white);
    ImGui::SetNextItemWidth(160.0f);
    if (ImGui::SliderInt("Paper white", &paper, 80, 500, "%d nits")) s.hdr_paper_white = static_cast<float>(paper);
    ItemTooltip("How bright white paper, and the SDR picture's white, look");
    ImGui::SameLine();
    int peak = static_cast<int>(s.hdr_peak);
    ImGui::SetNextItemWidth(160.0f);
    if (ImGui::SliderInt("Peak brightness", &peak, 400, 4000, "%d nits")) s.hdr_peak = static_cast<float>(peak);
    ItemTooltip("The display's brightest: the highlights roll off to it");
    ImGui::SameLine();
    int hud = static_cast<int>(std::lround(s.hud_brightness * 100.0f));
    ImGui::SetNextItemWidth(140.0f);
    if (ImGui::SliderInt("HUD brightness", &hud, 50, 200, "%d%%")) s.hud_brightness = static_cast<float>(hud) / 100.0f;
  }

  ImGui::SameLine();
  ImGui::BeginDisabled(!r.vrs.enabled);
  Checkbox("Variable rate shading", s.vrs);
  ImGui::EndDisabled();
  ItemTooltip(r.vrs);
}

}  // namespace

void ItemTooltip(const MenuItemRule& rule) {
  if (rule.tooltip.empty()) return;
  const ImGuiHoveredFlags flags = rule.tooltip_when_disabled ? ImGuiHoveredFlags_AllowWhenDisabled : 0;
  if (ImGui::IsItemHovered(flags)) ImGui::SetTooltip("%s", rule.tooltip.c_str());
}

void ItemTooltip(const char* text) {
  if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}

void DrawGraphicsBlock(GraphicsSettings& settings, const MenuCapabilities& caps) {
  const GraphicsMenuRules rules = PauseMenuRules(settings, caps);
  SeparatorText("Graphics");
  QualityAndLighting(settings);
  AntiAliasingAndEffects(settings, rules);
  Disabled(!rules.upscaling_group, &Upscaling, settings, rules);
  if (rules.sharp_upscaling_shown) {
    Checkbox("Sharp upscaling", settings.spatial_upscale);
    ItemTooltip("Below a render scale of 100%: a sharpened bicubic up to the screen, not a plain stretch");
  }
  FramePacing(settings, rules);
  HdrAndShading(settings, rules);
}

}  // namespace qs
