// The `input` table: the player's controls as scripts read them, and input pressed on the
// player's behalf. Reads go to the input map's actions, then to the window's mouse buttons and
// keys; simulate writes the window's injected state, which the next poll merges.
#include <algorithm>

#include "app/core/GameContext.h"
#include "app/core/InputMap.h"
#include "app/core/Window.h"
#include "script/ScriptFinite.h"
#include "script/ScriptSystemImpl.h"

#include <cctype>
#include <optional>
#include <string>

namespace qs {

namespace {

std::string Upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// 0 for "MOUSE1", 1 for "MOUSE2" (any case), else -1.
int MouseButtonName(const std::string& name) {
  const std::string upper = Upper(name);
  if (upper == "MOUSE1") return 0;
  if (upper == "MOUSE2") return 1;
  return -1;
}

std::optional<int> Action(const GameContext& context, const std::string& name) {
  if (!context.input) return std::nullopt;
  return InputMap::ActionIndex(name);
}

// Held (pressed false) or went down this frame (pressed true); false for a name no rule knows.
bool ReadName(const GameContext& context, const std::string& name, bool pressed) {
  if (std::optional<int> action = Action(context, name))
    return pressed ? context.input->Pressed(*action) : context.input->Down(*action);
  if (!context.window) return false;
  const Window& window = *context.window;
  if (int button = MouseButtonName(name); button >= 0)
    return pressed ? window.MousePressed(button) : window.MouseDown(button);
  const int key = ScriptSystem::Impl::ParseKeyName(name);
  if (key < 0) return false;
  return pressed ? window.KeyPressed(key) : window.KeyDown(key);
}

}  // namespace

void ScriptSystem::Impl::BindInput() {
  Impl* host = this;
  std::shared_ptr<FiniteGate> gate = NewFiniteGate();
  LuaRef input = lua->NewTable();
  lua->Globals().Set("input", input);

  input.Set("down", lua->Function([host](LuaArgs& a) { return a.Return(ReadName(*host->context, a.String(1), false)); }));
  input.Set("pressed", lua->Function([host](LuaArgs& a) { return a.Return(ReadName(*host->context, a.String(1), true)); }));
  input.Set("move", lua->Function([host](LuaArgs& a) {
    const glm::vec2 move = host->context->input ? host->context->input->MoveVector() : glm::vec2(0.0f);
    return a.Return(static_cast<double>(move.x), static_cast<double>(move.y));
  }));
  input.Set("pointer", lua->Function([host](LuaArgs& a) {
    const Window* window = host->context->window;
    return a.Return(window ? window->cursor_x : 0.0, window ? window->cursor_y : 0.0);
  }));
  input.Set("gamepad", lua->Function([host](LuaArgs& a) {
    return a.Return(host->context->input != nullptr && host->context->input->pad.connected);
  }));
  input.Set("label", lua->Function([host](LuaArgs& a) {
    const std::string name = a.String(1);
    if (std::optional<int> action = Action(*host->context, name))
      return a.Return(host->context->input->BindingLabel(*action, host->context->vr.vr_active));
    return a.Return(std::string("?"));
  }));
  input.Set("simulate", lua->Function([host, gate](LuaArgs& a) {
    // A look that is not finite would turn the camera into NaN for good.
    if (a.IsString(1) && a.String(1) == "look") {
      const double dx = a.IsNumber(2) ? a.Number(2) : 0.0, dy = a.IsNumber(3) ? a.Number(3) : 0.0;
      if (!gate->Check("input.simulate", {dx, dy})) return;
    }
    host->SimulateInput(a);
  }));
}

void ScriptSystem::Impl::SimulateInput(LuaArgs& a) {
  const std::string name = a.String(1);
  Window* window = context->window;
  if (name == "look") {
    // No farther than a mouse moves in a frame: the look adds these up.
    const double dx = std::clamp(a.IsNil(2) ? 0.0 : a.Number(2), -kScriptMouseMove, kScriptMouseMove);
    const double dy = std::clamp(a.IsNil(3) ? 0.0 : a.Number(3), -kScriptMouseMove, kScriptMouseMove);
    if (window) {
      window->injected_dx += static_cast<float>(dx);
      window->injected_dy += static_cast<float>(dy);
    }
    return;
  }
  const bool down = a.IsNil(2) ? true : a.Bool(2);
  if (std::optional<int> action = Action(*context, name)) {
    // Only the first binding record: its key, else its mouse button; a pad-only action is left alone.
    const InputMap::Binding& binding = context->input->bindings[*action];
    if (!window) return;
    if (binding.key >= 0) {
      window->InjectKey(binding.key, down);
    } else if (binding.mouse >= 0) {
      window->InjectMouseButton(binding.mouse, down);
    }
    return;
  }
  if (int button = MouseButtonName(name); button >= 0) {
    if (window) window->InjectMouseButton(button, down);
    return;
  }
  const int key = ParseKeyName(name);
  if (key < 0) {
    ReportScriptError("input.simulate", "unknown key \"" + name + "\"");
    return;
  }
  if (window) window->InjectKey(key, down);
}

}  // namespace qs
