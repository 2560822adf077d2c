// The `profiler` table: scripts switch stage timing and its overlay on, read the zones and the
// renderer's GPU pass times, and time blocks of their own as zones.
#include "app/core/GameContext.h"
#include "app/core/Log.h"
#include "app/core/Profiler.h"
#include "render/GpuProfiler.h"
#include "render/Renderer.h"
#include "script/ScriptRendering.h"
#include "script/ScriptSystemImpl.h"

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace qs {

namespace {

// The most zones scripts may hold open on the main thread at once; a script that opens zones in a
// loop without finishing them would otherwise grow the thread's zone stack without end.
constexpr int kMaxOpenScriptZones = 64;

struct ScriptZones {
  int open = 0;
  bool warned = false;
};

void StartTiming() {
  if (!profiler::Enabled()) profiler::SetEnabled(true);
}

std::vector<profiler::SnapshotEntry> SortedZones() {
  std::vector<profiler::SnapshotEntry> zones = profiler::Snapshot(0);
  std::stable_sort(zones.begin(), zones.end(), [](const auto& a, const auto& b) { return a.ms > b.ms; });
  return zones;
}

}  // namespace

void BindProfiler(LuaState& lua, GameContext& context) {
  GameContext* c = &context;
  auto zones = std::make_shared<ScriptZones>();  // the level's scripts' open zones
  LuaRef table = lua.NewTable();
  lua.Globals().Set("profiler", table);

  table.Set("enable", lua.Function([c](LuaArgs& a) {
    const bool on = a.OptBool(1).value_or(true);
    c->hud.profiler_wanted = on;
    if (on) StartTiming();
  }));
  table.Set("overlay", lua.Function([c](LuaArgs& a) {
    const bool on = a.OptBool(1).value_or(true);
    c->hud.profiler_overlay_wanted = on;
    if (on) StartTiming();
  }));
  table.Set("enabled", lua.Function([](LuaArgs& a) { return a.Return(profiler::Enabled()); }));
  table.Set("zones", lua.Function([](LuaArgs& a) {
    const long long limit = a.OptInteger(1).value_or(0);
    std::vector<profiler::SnapshotEntry> entries = SortedZones();
    if (limit > 0 && static_cast<size_t>(limit) < entries.size()) entries.resize(static_cast<size_t>(limit));
    LuaRef list = a.NewTable();
    long long i = 1;
    for (const profiler::SnapshotEntry& entry : entries) {
      LuaRef row = a.NewTable();
      row.Set("name", std::string(entry.name ? entry.name : ""));
      row.Set("ms", static_cast<double>(entry.ms));
      row.Set("max", static_cast<double>(entry.max_ms));
      row.Set("calls", static_cast<long long>(entry.calls));
      list.RawSet(i++, row);
    }
    return a.Return(list);
  }));
  table.Set("zone", lua.Function([](LuaArgs& a) {
    const std::string name = a.String(1);
    for (const profiler::SnapshotEntry& entry : profiler::Snapshot(0))
      if (entry.name && name == entry.name) return a.Return(static_cast<double>(entry.ms));
    return a.Return(kLuaNil);
  }));
  table.Set("gpu", lua.Function([c](LuaArgs& a) {
    LuaRef list = a.NewTable();
    const Renderer* renderer = ContextRenderer(*c);
    if (!renderer) return a.Return(list);
    GpuPassTimes passes = renderer->ActiveGpuTimes();
    std::stable_sort(passes.begin(), passes.end(), [](const auto& x, const auto& y) { return x.second > y.second; });
    long long i = 1;
    for (const auto& [name, ms] : passes) {
      LuaRef row = a.NewTable();
      row.Set("name", name);
      row.Set("ms", static_cast<double>(ms));
      list.RawSet(i++, row);
    }
    return a.Return(list);
  }));
  table.Set("begin", lua.Function([zones](LuaArgs& a) {
    const std::string name = a.String(1);
    if (zones->open >= kMaxOpenScriptZones) {
      if (!zones->warned) Log("warn ", "profiler.begin: %d zones are open already; finish some first", zones->open);
      zones->warned = true;
      return;
    }
    ++zones->open;
    profiler::BeginZone(profiler::InternName(name));
  }));
  table.Set("finish", lua.Function([zones](LuaArgs&) {
    // Only zones a script opened: an extra finish must not close the frame's own stage zone.
    if (zones->open == 0) return;
    --zones->open;
    profiler::EndZone();
  }));
  table.Set("tracy", lua.Function([](LuaArgs& a) { return a.Return(std::string("off")); }));
}

}  // namespace qs
