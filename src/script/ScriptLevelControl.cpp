// Level control and save data for scripts: restart, load_level and level_name leave requests in
// the game context for the frame loop to serve; save, load and delete_save keep one JSON object in
// "save.json" in the game's user data folder, read and written whole at every call.
#include "app/core/Files.h"
#include "app/core/GameContext.h"
#include "scene/Scene.h"
#include "script/ScriptSystemImpl.h"

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

namespace qs {

namespace {

std::filesystem::path SavePath(const GameContext& context) { return UserFolder(context.title) / "save.json"; }

}  // namespace

void ScriptSystem::Impl::BindLevelControl() {
  Impl* host = this;
  LuaRef globals = lua->Globals();

  globals.Set("restart", lua->Function([host](LuaArgs&) { host->context->level.restart_requested = true; }));
  globals.Set("load_level", lua->Function([host](LuaArgs& a) {
    host->context->level.next_level = a.String(1);
    host->context->level.next_spawn = a.OptString(2).value_or(std::string());
  }));
  globals.Set("level_name", lua->Function([host](LuaArgs& a) {
    return a.Return(host->context->scene ? host->context->scene->name : std::string("Untitled"));
  }));

  // A value the JSON library refuses (a member of a non-object, text that is not UTF-8) throws
  // here, before the file is touched, and reaches the script as a Lua error.
  globals.Set("save", lua->Function([host](LuaArgs& a) {
    const std::string key = a.String(1);
    const LuaRef value = a.Any(2);
    const std::filesystem::path path = SavePath(*host->context);
    nlohmann::json data = ReadFileKeepingDamaged(path);
    if (value.IsNil()) {
      data.erase(key);
    } else {
      data[key] = host->LuaToJson(value, 0);
    }
    (void)data.dump(2, ' ', false, nlohmann::json::error_handler_t::strict);
    WriteFileAtomic(path, data);
  }));
  globals.Set("load", lua->Function([host](LuaArgs& a) {
    const std::string key = a.String(1);
    const nlohmann::json data = ReadFileKeepingDamaged(SavePath(*host->context));
    if (data.is_object()) {
      auto found = data.find(key);
      if (found != data.end()) return a.Return(host->JsonToLua(*found));
    }
    return a.Return(a.Any(2));
  }));
  globals.Set("delete_save", lua->Function([host](LuaArgs&) { DeleteOrEmptyFile(SavePath(*host->context)); }));
}

}  // namespace qs
