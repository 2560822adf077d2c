// The `cinematic` table: scripts start, skip and stop the level's cinematics and read what runs.
// Every function looks the player up at call time and gives the neutral value without one.
#include <algorithm>

#include "anim/Cinematics.h"
#include "app/core/FiniteGate.h"
#include "app/core/GameContext.h"
#include "script/ScriptSystemImpl.h"

namespace qs {

namespace {

// The index is tested for a negative value before the cast and against the size after it, so a
// stale index gives null. The pointer leads into the player's vector, so use it within the call
// and do not keep it.
const Cinematic* RunningOf(const Cinematics& player) {
  return player.playing >= 0 && static_cast<size_t>(player.playing) < player.cinematics.size()
             ? &player.cinematics[player.playing]
             : nullptr;
}

// Copies everything into new tables, so a script may change the result without touching the
// cinematic.
LuaRef InfoTable(LuaArgs& a, const Cinematic& c) {
  LuaRef info = a.NewTable();
  info.Set("duration", static_cast<double>(c.duration));
  info.Set("skippable", c.skippable);
  info.Set("hide_hud", c.hide_hud);
  info.Set("letterbox", static_cast<double>(c.letterbox));
  LuaRef cuts = a.NewTable();
  long long i = 1;
  for (const CinematicCut& cut : c.cuts) {
    LuaRef row = a.NewTable();
    row.Set("time", static_cast<double>(cut.time));
    row.Set("camera", cut.camera);
    row.Set("fov", static_cast<double>(cut.fov));
    cuts.RawSet(i++, row);
  }
  info.Set("cuts", cuts);
  LuaRef tracks = a.NewTable();
  // The counter starts again at 1 for each list, as Lua sequences do; carrying it on would leave
  // holes at the front.
  i = 1;
  for (const CinematicTrack& track : c.tracks) {
    LuaRef row = a.NewTable();
    row.Set("object", track.object);
    row.Set("clip", track.clip);
    row.Set("start", static_cast<double>(track.start));
    row.Set("end", static_cast<double>(track.end));
    tracks.RawSet(i++, row);
  }
  info.Set("tracks", tracks);
  LuaRef events = a.NewTable();
  i = 1;
  for (const CinematicEvent& event : c.events) {
    LuaRef row = a.NewTable();
    row.Set("time", static_cast<double>(event.time));
    row.Set("name", event.name);
    events.RawSet(i++, row);
  }
  info.Set("events", events);
  return info;
}

}  // namespace

void BindCinematics(LuaState& lua, GameContext& context) {
  // The closures keep this pointer, so the context has to outlive the Lua state.
  GameContext* c = &context;
  LuaRef table = lua.NewTable();
  lua.Globals().Set("cinematic", table);

  std::shared_ptr<FiniteGate> gate = std::make_shared<FiniteGate>();
  table.Set("play", lua.Function([c, gate](LuaArgs& a) {
    const std::string name = a.String(1);
    float from = 0.0f;
    const LuaRef options = a.OptTable(2);
    // An empty options reference is caught first, so no member is looked up in a table that was
    // not given.
    std::optional<double> start = options.Empty() ? std::nullopt : options.Get("from").ToNumber();
    // A start that is missing or not finite leaves from at 0, and the cinematic still plays from
    // its beginning.
    if (start && gate->Check("cinematic.play", {*start})) from = static_cast<float>(*start);
    // The null test comes first, so without a player Play is not called and the script gets false.
    return a.Return(c->cinematics != nullptr && c->cinematics->Play(name, *c, from));
  }));
  table.Set("skip", lua.Function([c](LuaArgs&) {
    if (c->cinematics) c->cinematics->Skip();
  }));
  table.Set("stop", lua.Function([c](LuaArgs&) {
    if (c->cinematics) c->cinematics->Stop();
  }));
  table.Set("playing", lua.Function([c](LuaArgs& a) {
    const Cinematic* running = c->cinematics ? RunningOf(*c->cinematics) : nullptr;
    if (!running) return a.Return(kLuaNil);
    return a.Return(running->name);
  }));
  table.Set("time", lua.Function([c](LuaArgs& a) {
    // True only when there is a player, which the clock read below depends on.
    const bool running = c->cinematics && RunningOf(*c->cinematics);
    // Play starts the clock a hair early; scripts never see a time before the start.
    return a.Return(running ? std::max(0.0, static_cast<double>(c->cinematics->clock)) : 0.0);
  }));
  table.Set("camera", lua.Function([c](LuaArgs& a) {
    // Nil covers both a missing player and a player with no current cut.
    const CinematicCut* cut = c->cinematics ? c->cinematics->CurrentCut() : nullptr;
    if (!cut) return a.Return(kLuaNil);
    return a.Return(cut->camera);
  }));
  table.Set("list", lua.Function([c](LuaArgs& a) {
    // Made before the player is looked up, so a script can loop over the result without a nil
    // check.
    LuaRef list = a.NewTable();
    if (!c->cinematics) return a.Return(list);
    long long i = 1;
    for (const Cinematic& cinematic : c->cinematics->cinematics) list.RawSet(i++, cinematic.name);
    return a.Return(list);
  }));
  table.Set("info", lua.Function([c](LuaArgs& a) {
    const std::string name = a.String(1);
    // Looks the cinematic up by name, so it need not be running; an unknown name gives nil.
    const Cinematic* found = c->cinematics ? c->cinematics->Find(name) : nullptr;
    if (!found) return a.Return(kLuaNil);
    return a.Return(InfoTable(a, *found));
  }));
}

}  // namespace qs
