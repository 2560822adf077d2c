// What scripts reach of the plug-ins: `require` over the plug-ins' and the level's folders,
// `plugins`, one global table per plug-in with native functions, and the bridge that runs Lua
// for a native plug-in.
#include "app/core/Files.h"
#include "app/core/GameContext.h"
#include "app/core/OutsideJson.h"
#include "scene/Scene.h"
#include "script/LuaError.h"
#include "script/PluginManager.h"
#include "script/ScriptSystemImpl.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>

namespace fs = std::filesystem;

namespace qs {

namespace {

// The module file for a name: the plug-ins first, then the level's scripts folder, then the
// level folder; a name that could leave those folders finds nothing.
fs::path FindModuleFile(const GameContext& context, const std::string& name) {
  if (!IsSafeModuleName(name)) return {};
  if (context.plugins) {
    if (fs::path found = context.plugins->FindModule(name); !found.empty()) return found;
  }
  if (!context.scene || context.scene->level_folder.empty()) return {};
  const fs::path level = fs::u8path(context.scene->level_folder);
  if (fs::path found = FindModuleIn(level / "scripts", name, level); !found.empty()) return found;
  return FindModuleIn(level, name, level);
}

// Compact JSON with the UTF-8 left as it is; throws on text that isn't UTF-8.
std::string CompactJson(const nlohmann::json& value) { return value.dump(-1, ' ', false); }

}  // namespace

void ScriptSystem::Impl::BindPlugins() {
  modules = lua->NewTable();
  LuaRef globals = lua->Globals();
  Impl* host = this;

  globals.Set("require", lua->Function([host](LuaArgs& args) {
    const std::string name = args.String(1);
    return args.Return(host->RequireModule(name));
  }));

  globals.Set("plugins", lua->Function([host](LuaArgs& args) {
    LuaRef list = args.NewTable();
    if (host->context->plugins) {
      long long index = 0;
      for (const Plugin& plugin : host->context->plugins->Plugins()) {
        LuaRef record = args.NewTable();
        record.Set("id", plugin.id);
        record.Set("name", plugin.name);
        record.Set("version", plugin.version);
        record.Set("description", plugin.description);
        record.Set("native", plugin.module != nullptr);
        list.RawSet(++index, record);
      }
    }
    return args.Return(list);
  }));

  if (!context->plugins) return;
  for (const Plugin& plugin : context->plugins->Plugins()) {
    if (plugin.natives.empty()) continue;
    LuaRef table = globals.Get(plugin.id);
    if (table.Type() != LuaType::Table && table.Type() != LuaType::Userdata) {
      table = lua->NewTable();
      globals.Set(plugin.id, table);
    }
    for (const PluginNative& native : plugin.natives) {
      const PluginNativeFunction fn = native.fn;
      void* const user = native.user;
      const std::string origin = "Plug-in " + plugin.id + " function " + native.name;
      table.Set(native.name, lua->Function([host, fn, user, origin](LuaArgs& args) {
        nlohmann::json array = nlohmann::json::array();
        for (int i = 1; i <= args.Count(); ++i) array.push_back(host->LuaToJson(args.Any(i), 0));
        const std::string text = CompactJson(array);  // throws, before the call, on text that isn't UTF-8
        const char* answer = fn(text.c_str(), user);
        if (!answer) return args.Return(LuaRef());
        const std::string copy = answer;
        const nlohmann::json parsed = ParseOutsideJson(copy, origin);
        if (parsed.is_discarded()) return args.Return(copy);
        return args.Return(host->JsonToLua(parsed));
      }));
    }
  }
}

LuaRef ScriptSystem::Impl::RequireModule(const std::string& name) {
  LuaRef cached = modules.RawGet(name);
  if (!cached.IsNil()) return cached;

  const fs::path file = FindModuleFile(*context, name);
  if (file.empty()) throw LuaError("module '" + name + "' not found (in plugins or the level's scripts folder)");

  std::string source;
  if (std::string why; !ReadOutsideFile(file, kScriptFileLimit, source, &why)) {
    throw LuaError("module '" + name + "' can't be read (" + file.string() + ": " + why + ")");
  }
  const LuaRef env = lua->NewEnvironment();
  LuaResult loaded = lua->Load(source, "@" + file.filename().string(), env);
  if (!loaded.ok) throw LuaError(loaded.error);
  LuaResult run = LuaFunction(loaded.First(), LuaRef()).Call();  // no handler: the message alone
  if (!run.ok) throw LuaError(run.error);

  LuaRef value = run.First();
  if (value.IsNil()) value = lua->Make(true);
  modules.RawSet(name, value);
  return value;
}

std::string ScriptSystem::Impl::RunLuaForPlugin(const std::string& source) {
  if (!lua) return "null";
  std::string json = "null";
  std::string error;
  bool ran = false;
  // A result JSON can't hold (a key neither string nor integer, text that isn't UTF-8) throws
  // out of the block and is reported like a failed chunk.
  const bool guarded = lua->Protected([&] {
    LuaRunBudget budget(*lua, "run_lua");
    LuaResult run = lua->Run(source, "@plugin");
    if (!run.ok) {
      error = run.error;
      return;
    }
    json = CompactJson(LuaToJson(run.First(), 0));
    ran = true;
  }, &error);
  if (guarded && ran) return json;
  ReportScriptError("plugin run_lua", error.empty() ? "Unknown exception" : error);
  return "null";
}

}  // namespace qs
