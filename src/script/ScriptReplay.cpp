// The `replay` table: scripts record their input from a fresh start of the level, play a recording
// back, leave notes that playback compares, and read how the run goes.
#include "app/core/Files.h"
#include "app/core/GameContext.h"
#include "app/core/Log.h"
#include "bench/Replay.h"
#include "script/ScriptPaths.h"
#include "script/ScriptSystemImpl.h"

#include <filesystem>
#include <optional>
#include <string>

namespace qs {

namespace {

bool HasParentStep(const std::string& path) {
  size_t start = 0;
  while (start <= path.size()) {
    const size_t end = path.find_first_of("/\\", start);
    const size_t stop = end == std::string::npos ? path.size() : end;
    if (path.compare(start, stop - start, "..") == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// Where a script's recording goes: a relative path inside the user folder; nothing (warned) for an
// absolute path or one that climbs out with "..", so a level's script can't write anywhere else.
std::optional<std::filesystem::path> RecordingPath(const GameContext& c, const std::string& path) {
  if (path.empty() || IsAbsoluteAnywhere(path) || HasParentStep(path)) {
    Log("warn ", "Replay: replay.record writes only inside the user folder; '%s' is refused", path.c_str());
    return std::nullopt;
  }
  return UserFolder(c.title) / std::filesystem::path(path);
}

// One run's status as the table's members.
void FillStatus(const LuaRef& t, const Replay::RunStatus& s) {
  t.Set("frame", static_cast<long long>(s.frame));
  t.Set("frames", static_cast<long long>(s.frames));
  t.Set("total_frames", static_cast<long long>(s.total_frames));
  t.Set("levels", static_cast<long long>(s.levels));
  if (s.desync_frame >= 0) t.Set("desync_frame", static_cast<long long>(s.desync_frame));
  t.Set("notes_checked", static_cast<long long>(s.notes_checked));
  t.Set("note_mismatches", static_cast<long long>(s.note_mismatches));
  if (!s.first_mismatch.empty()) t.Set("first_mismatch", s.first_mismatch);
  t.Set("finished", s.finished);
  t.Set("runs", static_cast<long long>(s.runs));
  if (s.seed >= 0) t.Set("seed", static_cast<long long>(s.seed));
  t.Set("path", s.path);
}

}  // namespace

void BindReplay(LuaState& lua, GameContext& context) {
  GameContext* c = &context;
  const LuaState* state = &lua;
  LuaRef table = lua.NewTable();
  lua.Globals().Set("replay", table);

  table.Set("record", lua.Function([c](LuaArgs& a) {
    const std::string path = a.String(1);
    if (!c->replay) return a.Return(false);
    const std::optional<std::filesystem::path> file = RecordingPath(*c, path);
    if (!file || !c->replay->Record(file->string())) return a.Return(false);
    // The recording starts with the level: load it again from its file, or restart it.
    if (!c->replay->LevelPath().empty()) {
      c->level.next_level = c->replay->LevelPath();
      c->level.next_spawn.clear();
    } else {
      c->level.restart_requested = true;
    }
    return a.Return(true);
  }));
  table.Set("play", lua.Function([c](LuaArgs& a) {
    const std::string path = a.String(1);
    const LuaRef options = a.OptTable(2);
    const long long seed = options.Empty() ? -1 : options.Get("seed").ToInteger().value_or(-1);
    if (!c->replay || !c->replay->Play(path, seed)) return a.Return(false);
    c->level.next_level = c->replay->FirstLevelPath();
    c->level.next_spawn.clear();
    return a.Return(true);
  }));
  table.Set("stop", lua.Function([c](LuaArgs&) {
    if (c->replay) c->replay->Stop();
  }));
  table.Set("recording", lua.Function([c](LuaArgs& a) {
    return a.Return(c->replay != nullptr && c->replay->Mode() == Replay::kRecording && !c->replay->Armed());
  }));
  table.Set("playing", lua.Function([c](LuaArgs& a) {
    return a.Return(c->replay != nullptr && c->replay->Mode() == Replay::kPlaying && !c->replay->Armed());
  }));
  table.Set("note", lua.Function([c, state](LuaArgs& a) {
    const std::string key = a.String(1);
    if (!c->replay) return;
    const LuaFunction tostring(state->Globals().Get("tostring"), LuaRef());
    LuaResult text = tostring.Call(a.Any(2));
    c->replay->Note(key, text.ok ? text.First().ToString().value_or("?") : "?");
  }));
  table.Set("status", lua.Function([c](LuaArgs& a) {
    if (!c->replay) return a.Return(a.NewTable());
    const Replay& r = *c->replay;
    LuaRef t = a.NewTable();
    if (!r.History().empty()) {
      LuaRef previous = a.NewTable();
      FillStatus(previous, r.History().back());
      t.Set("previous", previous);
    }
    t.Set("mode", std::string(r.StateName()));
    FillStatus(t, r.Status());
    t.Set("level_seed", static_cast<long long>(c->level.level_seed));
    return a.Return(t);
  }));
}

}  // namespace qs
