// Plug-ins: folders with a "plugin.json" that bring Lua scripts for every level and optionally a
// native library with script functions and frame and level callbacks.
//
// Finding them is real: LoadAll walks the plug-in paths as the game's layout defines them. Not
// built yet is the loading: each plug-in found is named in the log as not loaded, and no script
// or library of it runs. Main thread only.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace qs {

class PluginManager {
 public:
  PluginManager();
  ~PluginManager();
  PluginManager(const PluginManager&) = delete;
  PluginManager& operator=(const PluginManager&) = delete;

  // For each path in order: a path holding "plugin.json" is one plug-in; otherwise each direct
  // sub-folder holding "plugin.json" is one, in sorted path order; a missing path or a file is
  // skipped silently. Each plug-in found is loaded in turn; one that fails is logged and skipped.
  void LoadAll(const std::vector<std::filesystem::path>& paths);
  // Loads one plug-in folder; the first plug-in of an id (the folder's last component) wins and
  // later ones are skipped silently.
  void Load(const std::filesystem::path& folder);
  // Calls every native plug-in's frame callbacks with the scaled frame time.
  void Update(float dt);
  // Calls every native plug-in's level callbacks with the level's name.
  void OnLevelLoaded(const std::string& level);

 private:
  std::vector<std::string> m_ids;  // of the plug-ins found, in load order
};

}  // namespace qs
