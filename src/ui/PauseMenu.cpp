// The pause window's frame: its placement and size, the top buttons, the settings panel's sound,
// view, language, input and VR rows, the controls table and Quit. The graphics block is in
// PauseMenuGraphics.cpp.
#include "ui/PauseMenu.h"

#include "app/core/InputMap.h"
#include "ui/Localisation.h"
#include "ui/PauseMenuInternal.h"
#include "ui/Rtl.h"

#include <cfloat>
#include <string>

#include <imgui.h>
#include <imgui_internal.h>

namespace qs {
namespace {

constexpr float kButtonHeight = 34.0f;

bool FullWidthButton(const char* label) { return ImGui::Button(label, ImVec2(-FLT_MIN, kButtonHeight)); }

void LanguageCombo(Localisation& localisation) {
  std::string preview = localisation.shown_language;
  for (const auto& [code, name] : localisation.languages)
    if (code == localisation.shown_language) preview = name;
  if (!ImGui::BeginCombo("Language", rtl::ToVisualOrder(preview, -1).c_str())) return;
  std::string chosen;
  for (const auto& [code, name] : localisation.languages) {
    const std::string label = rtl::ToVisualOrder(name, -1) + "##" + code;
    if (ImGui::Selectable(label.c_str(), code == localisation.shown_language)) chosen = code;
  }
  ImGui::EndCombo();
  if (!chosen.empty()) localisation.TrySetLanguage(chosen);
}

void SoundAndView(const PauseMenuTargets& t, PauseMenuResult& result) {
  SeparatorText("Settings");
  if (t.volumes[0]) ImGui::SliderFloat("Volume", t.volumes[0], 0.0f, 1.0f, "%.3f");
  if (ImGui::TreeNode("Sound")) {
    const char* names[4] = {"Music", "Effects", "Voices", "Ambience"};
    for (int i = 0; i < 4; ++i)
      if (t.volumes[i + 1]) ImGui::SliderFloat(names[i], t.volumes[i + 1], 0.0f, 1.0f, "%.3f");
    ImGui::TreePop();
  }
  if (!t.scripted_test_run) {
    bool fullscreen = t.fullscreen;
    if (ImGui::Checkbox("Fullscreen (F11)", &fullscreen)) result.toggle_fullscreen = true;
  }
  if (t.fov) ImGui::SliderFloat("Field of view", t.fov, 50.0f, 110.0f, "%.0f");
  if (t.localisation && t.localisation->languages.size() >= 2) LanguageCombo(*t.localisation);
}

void InputAndVr(const PauseMenuTargets& t, const MenuCapabilities& caps) {
  if (t.has_player && t.input) {
    ImGui::SliderFloat("Mouse speed", &t.input->mouse_sensitivity, 0.02f, 0.4f, "%.3f");
    ImGui::SliderFloat("Stick speed", &t.input->stick_sensitivity, 40.0f, 400.0f, "%.0f");
    ImGui::Checkbox("Invert look", &t.input->invert_y);
    if (t.view_switch_allowed && t.third_person) {
      ImGui::SameLine();
      ImGui::Checkbox("Third person", t.third_person);
    }
  }
  if (caps.vr_session && t.vr_smooth_turn) {
    ImGui::TextUnformatted("Turning");
    ImGui::SameLine();
    if (ImGui::RadioButton("Snap", !*t.vr_smooth_turn)) *t.vr_smooth_turn = false;
    ImGui::SameLine();
    if (ImGui::RadioButton("Smooth", *t.vr_smooth_turn)) *t.vr_smooth_turn = true;
    if (*t.vr_smooth_turn && t.vr_turn_speed)
      ImGui::SliderFloat("Turn speed", t.vr_turn_speed, 30.0f, 360.0f, "%.0f deg/s");
  }
}

void ControlsTable(PauseMenuState& state, const PauseMenuTargets& t, const MenuCapabilities& caps) {
  InputMap& input = *t.input;
  SeparatorText(input.pad.connected ? "Controls (gamepad connected)" : "Controls");
  if (ImGui::BeginTable("bindings", 3, ImGuiTableFlags_SizingStretchProp)) {
    for (size_t row = 0; row < t.controls.size(); ++row) {
      const ControlRow& control = t.controls[row];
      ImGui::PushID(static_cast<int>(row));
      ImGui::TableNextRow();
      ImGui::TableNextColumn();
      ImGui::TextUnformatted(control.label.c_str());
      ImGui::TableNextColumn();
      if (caps.vr_running) {
        ImGui::TextUnformatted(InputMap::VrControlName(control.action).c_str());
        ImGui::TableNextColumn();
      } else {
        const bool capturing = input.rebind_action == control.action;
        const std::string keys =
            capturing && !state.rebinding_pad ? std::string("press a key...") : input.KeyBindingLabel(control.action);
        if (ImGui::Button((keys + "##key").c_str(), ImVec2(-FLT_MIN, 0.0f))) {
          input.BeginRebind(control.action, false);
          state.rebinding_pad = false;
        }
        ImGui::TableNextColumn();
        const std::string pad =
            capturing && state.rebinding_pad ? std::string("press a button...") : input.PadButtonName(control.action);
        if (ImGui::Button((pad + "##pad").c_str(), ImVec2(-FLT_MIN, 0.0f))) {
          input.BeginRebind(control.action, true);
          state.rebinding_pad = true;
        }
      }
      ImGui::PopID();
    }
    ImGui::EndTable();
  }
  if (FullWidthButton("Reset controls")) input.ResetDefaults();
}

}  // namespace

void SeparatorText(const char* text) {
  ImGui::TextUnformatted(text);
  ImGui::Separator();
}

PauseMenuResult DrawPauseMenu(PauseMenuState& state, const PauseMenuTargets& targets, const MenuCapabilities& caps) {
  PauseMenuResult result;
  const bool opening = !state.open_last_frame;
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  ImGui::SetNextWindowPos(ImVec2(display.x * 0.5f, display.y * 0.5f), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(state.settings_shown ? 460.0f : 280.0f, 0.0f), ImGuiCond_Always);  // 0: fitted
  if (opening) ImGui::SetNextWindowFocus();
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse;
  if (ImGui::Begin("Paused", nullptr, flags)) {
    if (FullWidthButton("Resume")) result.action = PauseMenuAction::Resume;
    if (opening) ImGui::SetFocusID(ImGui::GetItemID(), ImGui::GetCurrentWindow());  // the keys start here
    if (FullWidthButton("Restart level")) result.action = PauseMenuAction::Restart;
    if (FullWidthButton(state.settings_shown ? "Hide controls###settings" : "Settings & controls###settings"))
      state.settings_shown = !state.settings_shown;

    if (state.settings_shown) {
      SoundAndView(targets, result);
      InputAndVr(targets, caps);
      if (targets.graphics) DrawGraphicsBlock(*targets.graphics, caps);
      if (targets.input) ControlsTable(state, targets, caps);
    }

    ImGui::Separator();
    if (FullWidthButton("Quit")) result.action = PauseMenuAction::Quit;
  }
  ImGui::End();
  state.open_last_frame = true;
  return result;
}

}  // namespace qs
