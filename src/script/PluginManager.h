// Plug-ins: folders with a "plugin.json" that bring Lua scripts for every level and optionally a
// native library (a shared object) with script functions and frame and level callbacks.
//
// The manager finds and loads them once at start-up, calls their callbacks, and unloads the
// libraries when it is destroyed. Ids and paths are UTF-8 bytes. Main thread only.
#pragma once

#include "script/PluginHostApi.h"
#include "script/ScriptComponents.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace qs {

struct PluginNative {
  std::string name;
  PluginNativeFunction fn = nullptr;
  void* user = nullptr;
};

template <class F>
struct PluginCallback {
  F fn = nullptr;
  void* user = nullptr;
};

struct Plugin {
  std::string id;  // the folder's last named component; unique among the loaded plug-ins
  std::string name;
  std::string version;
  std::string description;
  std::filesystem::path folder;  // as given to the loader
  std::vector<Script> scripts;  // name: id + "/" + the entry as written
  std::vector<PluginNative> natives;
  std::vector<PluginCallback<PluginFrameCallback>> frame_callbacks;
  std::vector<PluginCallback<PluginLevelCallback>> level_callbacks;
  void* module = nullptr;  // the library, only once its qs_plugin_load accepted
};

class PluginManager {
 public:
  // Runs Lua source in the running level and gives its first result as JSON text.
  using LuaBridge = std::function<std::string(const std::string& source)>;

  PluginManager();
  // Calls each accepted library's qs_plugin_unload, then closes it. Scripting must have stopped.
  ~PluginManager();
  PluginManager(const PluginManager&) = delete;
  PluginManager& operator=(const PluginManager&) = delete;

  // For each path in order: a path holding "plugin.json" is one plug-in; otherwise each direct
  // sub-folder holding "plugin.json" is one, in byte order; a missing path or a file is skipped
  // silently. Makes this the manager the host functions' run_lua uses.
  void LoadAll(const std::vector<std::filesystem::path>& paths);
  // Loads one plug-in folder, or logs why not; the first plug-in of an id wins, later ones are
  // skipped silently.
  void Load(const std::filesystem::path& folder);
  // The first existing <folder>/lua/<name>.lua or <folder>/<name>.lua over the plug-ins in load
  // order, never outside those folders; empty when none.
  std::filesystem::path FindModule(const std::string& name) const;
  // Calls every plug-in's frame callbacks with the scaled frame time.
  void Update(float dt);
  // Calls every plug-in's level callbacks with the level's name.
  void OnLevelLoaded(const std::string& level);

  const std::vector<Plugin>& Plugins() const { return m_plugins; }
  // Set by the script host while a level's scripts run, emptied when they stop.
  void SetLuaBridge(LuaBridge bridge) { m_bridge = std::move(bridge); }
  const LuaBridge& Bridge() const { return m_bridge; }

 private:
  void LoadNative(Plugin& plugin, const std::string& native);

  std::vector<Plugin> m_plugins;  // in load order
  LuaBridge m_bridge;
};

// True when a `require` name may become a file name: not empty, not absolute, without a ".."
// element, a backslash or a NUL byte.
bool IsSafeModuleName(const std::string& name);
// The real path of the candidate <folder>/<name>.lua when it exists and, once symlinks are
// resolved, lies inside root (the level's or the plug-in's folder, holding folder); empty otherwise.
std::filesystem::path FindModuleIn(const std::filesystem::path& folder, const std::string& name,
                                   const std::filesystem::path& root);

}  // namespace qs
