// The `ui` table's HUD setters: the message, named texts, the title, the fade, bars, the cursor
// and the control hints. They only write the game context's HUD fields, which the HUD draws every
// frame, so they work at any time, on_start included. The immediate-mode items are in
// ScriptUiItems.cpp.
#include "app/core/GameContext.h"
#include "app/core/InputMap.h"
#include "script/ScriptFinite.h"
#include "script/ScriptSystemImpl.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace qs {

// Creates the global `ui` table and fills it with closures that store script values in the HUD
// struct, then calls BindUiItems, which fetches the same table from the globals and so needs it
// registered first. Setters that take numbers pass them through one shared FiniteGate before
// writing, so a refused call leaves the HUD as it was. The closures keep raw pointers to the
// context and the host, which must outlive every call from Lua.
void ScriptSystem::Impl::BindUi() {
  Impl* host = this;
  std::shared_ptr<FiniteGate> gate = NewFiniteGate();
  GameContext* c = context;
  LuaRef ui = lua->NewTable();
  lua->Globals().Set("ui", ui);

  ui.Set("message", lua->Function([c, gate](LuaArgs& a) {
    const std::string text = a.String(1);
    const double seconds = a.OptNumber(2).value_or(3.0);
    if (!gate->Check("ui.message", {seconds})) return;
    c->hud.hud_message = text;
    c->hud.hud_message_time = static_cast<float>(seconds);
  }));
  ui.Set("set", lua->Function([c](LuaArgs& a) {
    const std::string name = a.String(1);
    const std::optional<std::string> text = a.OptString(2);
    if (text && !text->empty()) {
      c->hud.hud_texts[name] = *text;
    } else {
      // Nil and the empty string both remove the entry; an unknown name is no error.
      c->hud.hud_texts.erase(name);
    }
  }));
  ui.Set("title", lua->Function([c, gate](LuaArgs& a) {
    const std::string title = a.String(1);
    const double seconds = a.OptNumber(3).value_or(4.0);
    if (!gate->Check("ui.title", {seconds})) return;
    c->hud.hud_title = title;
    // An omitted subtitle clears the old one, so it cannot linger under a new title.
    c->hud.hud_subtitle = a.OptString(2).value_or(std::string());
    c->hud.hud_title_time = static_cast<float>(seconds);
  }));
  ui.Set("fade", lua->Function([c, gate](LuaArgs& a) {
    const double target = a.Number(1);
    const std::optional<double> seconds = a.OptNumber(2);
    if (!gate->Check("ui.fade", {target, seconds.value_or(0.0)})) return;
    c->hud.fade_target = std::clamp(static_cast<float>(target), 0.0f, 1.0f);
    if (!seconds) {
      c->hud.fade_rate = 2.0f;
    } else if (*seconds > 0.0) {
      // The rate is the reciprocal of the duration: 4 seconds give 0.25, and 0.5 seconds give 2.0,
      // the same as the default.
      c->hud.fade_rate = static_cast<float>(1.0 / *seconds);
    } else {
      // Zero or less cannot be inverted into a usable rate, so a very high one stands in.
      c->hud.fade_rate = 1000.0f;
    }
  }));
  ui.Set("fading", lua->Function([c](LuaArgs& a) { return a.Return(std::fabs(c->hud.fade_level - c->hud.fade_target) > 0.001f); }));
  ui.Set("bar", lua->Function([c, gate](LuaArgs& a) {
    const std::string name = a.String(1);
    const std::optional<double> value = a.OptNumber(2);
    const double r = a.OptNumber(3).value_or(0.0), g = a.OptNumber(4).value_or(0.0), b = a.OptNumber(5).value_or(0.0);
    if (!gate->Check("ui.bar", {value.value_or(0.0), r, g, b})) return;
    if (!value) {
      c->hud.hud_bars.erase(name);
      return;
    }
    auto found = c->hud.hud_bars.find(name);
    if (found == c->hud.hud_bars.end()) found = c->hud.hud_bars.emplace(name, HudBar{1.0f, 0.9f, 0.2f, 0.2f}).first;
    HudBar& bar = found->second;
    bar.value = std::clamp(static_cast<float>(*value), 0.0f, 1.0f);
    // Read again as an optional, because the values checked above turned a missing channel into 0;
    // here a missing channel keeps the bar's colour.
    if (std::optional<double> r = a.OptNumber(3)) bar.r = static_cast<float>(*r);
    if (std::optional<double> g = a.OptNumber(4)) bar.g = static_cast<float>(*g);
    if (std::optional<double> b = a.OptNumber(5)) bar.b = static_cast<float>(*b);
  }));
  ui.Set("cursor", lua->Function([c](LuaArgs& a) { c->hud.show_cursor = a.Bool(1); }));
  ui.Set("controls", lua->Function([host, c](LuaArgs& a) {
    // Cleared first, so each call replaces the whole list and a call with nil just empties it.
    c->hud.hud_controls.clear();
    const LuaRef entries = a.OptTable(1);
    if (entries.IsNil()) return;
    // A list in order; other tables in their traversal order.
    std::vector<LuaRef> list;
    const long long length = entries.Length();
    if (length > 0) {
      for (long long i = 1; i <= length; ++i) list.push_back(entries.Get(i));
    } else {
      // Lua leaves the traversal order unspecified, so hints under string keys may come out in any
      // order.
      entries.ForEach([&](const LuaRef&, const LuaRef& value) {
        list.push_back(value);
        return true;
      });
    }
    for (const LuaRef& entry : list) {
      if (entry.Type() != LuaType::Table) continue;
      const std::optional<std::string> label = entry.Get(1).ToString();
      const std::optional<std::string> action = entry.Get(2).ToString();
      if (label && action && InputMap::ActionIndex(*action)) {
        // The order flips here: an entry {"Jump", "jump"} is stored with the action "jump" first.
        c->hud.hud_controls.push_back({*action, *label});
        continue;
      }
      // A bad entry is reported and skipped; the loop goes on, so the valid ones still appear.
      host->ReportScriptError("ui.controls", "each entry is {\"Label\", \"action\"}; unknown action \"" +
                                                 action.value_or("?") + "\"");
    }
  }));

  BindUiItems();
}

}  // namespace qs
